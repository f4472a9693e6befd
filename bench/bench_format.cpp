// The "%" formatter against snprintf writing the same text, in the same run. Each pair first
// checks that both sides produce identical bytes; the ratio is the formatter's time per line over
// snprintf's.
#include "lib/format.h"

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include "bench_common.h"

namespace {

// Indexing with i & 7 walks all eight entries in turn; the largest u64 value makes both sides
// print the full unsigned range.
const u64 k_values[8] = {0, 7, 4096, 65535, 1234567, 987654321, 18446744073709551615ull, 31337};
const char* const k_names[8] = {"pod", "assets/models/vehicle_frame.kxa", "lane", "", "renderer",
                                "cooked/shaders/tonemap_d3d12.kxa", "x", "telemetry"};

typedef u64 (*LineFn)(char* out, u64 size, u64 i);

u64 kx_integers(char* out, u64 size, u64 i) {
    // b is taken three slots ahead of a, so for i = 5, a is k_values[5] and b is k_values[(5 + 3)
    // & 7] = k_values[0].
    u64 a = k_values[i & 7], b = k_values[(i + 3) & 7];
    // Shifting b right by one keeps it below 2^63 before the cast to i64, so negating it cannot
    // overflow.
    KX_FORMAT_ARGS(args, fa_u64(a), fa_i64(-(i64)(b >> 1)), fa_u32((u32)i), fa_u64(a ^ b));
    return format_text_simple(out, size, "id % delta % frame % key %", &args);
}

u64 c_integers(char* out, u64 size, u64 i) {
    u64 a = k_values[i & 7], b = k_values[(i + 3) & 7];
    // The casts match each conversion to the type snprintf expects, so both sides format the same
    // values.
    return (u64)snprintf(out, size, "id %llu delta %lld frame %u key %llu", (unsigned long long)a,
                         (long long)-(i64)(b >> 1), (u32)i, (unsigned long long)(a ^ b));
}

u64 kx_strings(char* out, u64 size, u64 i) {
    KX_FORMAT_ARGS(args, fa_cstr(k_names[i & 7]), fa_cstr(k_names[(i + 1) & 7]), fa_cstr(k_names[(i + 5) & 7]));
    return format_text_simple(out, size, "asset % of % loaded from %", &args);
}

u64 c_strings(char* out, u64 size, u64 i) {
    return (u64)snprintf(out, size, "asset %s of %s loaded from %s", k_names[i & 7], k_names[(i + 1) & 7],
                         k_names[(i + 5) & 7]);
}

// A log-like line: strings with an unsigned and a signed integer.
u64 kx_mixed(char* out, u64 size, u64 i) {
    // (i64)i - 500 is negative while i is below 500, so the early lines print a minus sign.
    KX_FORMAT_ARGS(args, fa_cstr(k_names[i & 7]), fa_u32((u32)k_values[(i + 2) & 7]), fa_i64((i64)i - 500),
                   fa_cstr(k_names[(i + 5) & 7]));
    return format_text_simple(out, size, "%:%: slot % moved by %", &args);
}

u64 c_mixed(char* out, u64 size, u64 i) {
    return (u64)snprintf(out, size, "%s:%u: slot %lld moved by %s", k_names[i & 7], (u32)k_values[(i + 2) & 7],
                         (long long)((i64)i - 500), k_names[(i + 5) & 7]);
}

// Each index from 0 to 63 is checked, so every table rotation is seen eight times; it returns
// false at the first index whose length or bytes differ.
bool same_text(LineFn kx, LineFn c) {
    for (u64 i = 0; i < 64; ++i) {
        char a[256], b[256];
        u64 na = kx(a, sizeof(a), i), nb = c(b, sizeof(b), i);
        // Only the returned length is compared with memcmp, so the terminating zero is not part of
        // the check.
        if (na != nb || memcmp(a, b, na) != 0) return false;
    }
    return true;
}

// Only fn is timed and peer serves only the check, so each pair of rows calls this with the two
// functions swapped.
void run_lines(benchmark::State& state, const char* key, BenchRole role, LineFn fn, LineFn peer) {
    if (!same_text(fn, peer)) {
        state.SkipWithError("the two sides write different text");
        return;
    }
    char out[256];
    u64 i = 0;
    u64 bytes = 0;
    BenchWall wall;
    for (auto _ : state) {
        // i advances every iteration, so the timed calls cycle through the same rotations that
        // same_text compared.
        u64 n = fn(out, sizeof(out), i++);
        bytes += n;
        // Passing both the length and the buffer to DoNotOptimize keeps the formatting from being
        // dropped as unused.
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(out);
    }
    // Both rows of a pair pass the same key with opposite roles, which is how the ratio pairs
    // them.
    bench_ratio(state, key, role, wall.seconds_per_iteration(state));
    // Bytes are summed from the returned lengths, so throughput counts the text each side reports
    // writing.
    state.SetBytesProcessed((int64_t)bytes);
}

void BM_FormatText_Integers(benchmark::State& s) { run_lines(s, "format/integers", BENCH_OURS, kx_integers, c_integers); }
void BM_Snprintf_Integers(benchmark::State& s) { run_lines(s, "format/integers", BENCH_PEER, c_integers, kx_integers); }
void BM_FormatText_Strings(benchmark::State& s) { run_lines(s, "format/strings", BENCH_OURS, kx_strings, c_strings); }
void BM_Snprintf_Strings(benchmark::State& s) { run_lines(s, "format/strings", BENCH_PEER, c_strings, kx_strings); }
void BM_FormatText_Mixed(benchmark::State& s) { run_lines(s, "format/mixed", BENCH_OURS, kx_mixed, c_mixed); }
void BM_Snprintf_Mixed(benchmark::State& s) { run_lines(s, "format/mixed", BENCH_PEER, c_mixed, kx_mixed); }

// UseRealTime reports wall-clock time rather than CPU time for these rows.
BENCHMARK(BM_FormatText_Integers)->UseRealTime();
BENCHMARK(BM_Snprintf_Integers)->UseRealTime();
BENCHMARK(BM_FormatText_Strings)->UseRealTime();
BENCHMARK(BM_Snprintf_Strings)->UseRealTime();
BENCHMARK(BM_FormatText_Mixed)->UseRealTime();
BENCHMARK(BM_Snprintf_Mixed)->UseRealTime();

}  // namespace
