// The undo history against the plain loop that moves the same bytes in the same run: 10k
// single-value edits of a 64-byte plain value (snapshot before, change, snapshot after, compare,
// push) against copying the before and after bytes into a plain byte ring by hand. The case
// reports the ratio history time / peer time (below 1 is faster).
#include <benchmark/benchmark.h>
#include <string.h>

#include <chrono>
#include <vector>

#include "bench_common.h"
#include "lib/reflect.h"
#include "lib/undo.h"

namespace {

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Value64 {
    u8 bytes[64];
};
// A plain value: no strings, arrays or blob header, so it is snapshotted by size.
const TypeDesc Value64_type = {"BenchValue64", 64, 1, 0, 1, nullptr, reflect_name_hash("BenchValue64"), nullptr};

void undo_single_edits(benchmark::State& state) {
    const u32 edits = 10000;
    UndoHistoryDesc d = {};
    d.max_entries = edits;
    d.data_bytes = (u64)edits * 2 * (64 + 4);
    std::vector<u8> ring(d.data_bytes);
    double undo_s = 0, peer_s = 0;
    for (auto _ : state) {
        UndoHistory* h = undo_create(&d);
        Value64 v = {};
        UndoTarget t = {};
        t.direct = &v;
        double t0 = now_seconds();
        for (u32 i = 0; i < edits; ++i) {
            undo_begin_edit(h, &t, &Value64_type, &v);
            v.bytes[i & 63]++;
            undo_end_edit(h);
        }
        double t1 = now_seconds();
        benchmark::DoNotOptimize(h->count);
        undo_destroy(h);

        Value64 w = {};
        u64 at = 0;
        double t2 = now_seconds();
        for (u32 i = 0; i < edits; ++i) {
            u32 len = 64;
            if (at + 2 * 68 > ring.size()) at = 0;
            memcpy(&ring[at], &len, 4);
            memcpy(&ring[at + 4], &w, 64);
            w.bytes[i & 63]++;
            memcpy(&ring[at + 68], &len, 4);
            memcpy(&ring[at + 72], &w, 64);
            at += 136;
        }
        double t3 = now_seconds();
        benchmark::DoNotOptimize(ring.data());
        benchmark::ClobberMemory();
        undo_s += t1 - t0;
        peer_s += t3 - t2;
        state.SetIterationTime(t1 - t0);
    }
    if (state.iterations() && undo_s > 0 && peer_s > 0) {
        bench_ratio(state, "undo/10k_single_edits", BENCH_PEER, peer_s / (double)state.iterations());
        bench_ratio(state, "undo/10k_single_edits", BENCH_OURS, undo_s / (double)state.iterations());
    }
    state.counters["ns_per_edit"] = benchmark::Counter(undo_s / state.iterations() / edits * 1e9);
}

}  // namespace

BENCHMARK(undo_single_edits)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20);
