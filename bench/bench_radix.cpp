// Radix sort of 32-bit keys with 32-bit payloads against std::stable_sort of the same pairs.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "bench_common.h"
#include "lib/radix_sort.h"
#include "lib/thread_context.h"

namespace {

// The 11-bit histograms of large sorts live on the calling thread's scratch arena.
void bench_radix_install_context() {
    static ThreadContext context;
    if (tctx_get()) return;
    tctx_create(&context, 0, 1, nullptr, nullptr, KX_MB(64), KX_KB(64));
    tctx_install(&context);
}

std::vector<u32> bench_radix_keys(u32 count) {
    std::mt19937 rng(1234);
    std::vector<u32> keys(count);
    for (u32& k : keys) k = rng();
    return keys;
}

typedef std::chrono::steady_clock Clock;

// The input is restored outside the timed section on both sides; only the sorts are timed. The
// peer sorts the same pairs held as one array of pairs (the layout std::stable_sort needs) where
// the radix sort keeps keys and values apart; both sorts are stable, so the orders are equal
// (checked once before the loop).
void BM_RadixSortPairs32(benchmark::State& state) {
    bench_radix_install_context();
    const u32 count = (u32)state.range(0);
    const std::vector<u32> input = bench_radix_keys(count);
    std::vector<u32> keys(count), values(count), scratch_keys(count), scratch_values(count);
    RadixSortOptions options = {};
    {
        keys = input;
        for (u32 i = 0; i < count; ++i) values[i] = i;
        RadixSortResult r;
        radix_sort_pairs32(&r, keys.data(), values.data(), scratch_keys.data(), scratch_values.data(), count, &options);
        std::vector<std::pair<u32, u32>> expect(count);
        for (u32 i = 0; i < count; ++i) expect[i] = {input[i], i};
        std::stable_sort(expect.begin(), expect.end(),
                         [](const std::pair<u32, u32>& a, const std::pair<u32, u32>& b) { return a.first < b.first; });
        for (u32 i = 0; i < count; ++i)
            if (((const u32*)r.keys)[i] != expect[i].first || r.values[i] != expect[i].second) {
                state.SkipWithError("the radix sort and std::stable_sort disagree");
                return;
            }
    }
    double seconds = 0;
    for (auto _ : state) {
        keys = input;
        for (u32 i = 0; i < count; ++i) values[i] = i;
        const Clock::time_point t = Clock::now();
        RadixSortResult r;
        radix_sort_pairs32(&r, keys.data(), values.data(), scratch_keys.data(), scratch_values.data(), count, &options);
        benchmark::DoNotOptimize(r.keys);
        const double s = std::chrono::duration<double>(Clock::now() - t).count();
        seconds += s;
        state.SetIterationTime(s);
    }
    char key[48];
    snprintf(key, sizeof key, "radix/pairs32/%u", count);
    if (state.iterations()) bench_ratio(state, key, BENCH_OURS, seconds / (double)state.iterations());
    state.SetItemsProcessed(state.iterations() * count);
}

void BM_StdStableSortPairs32(benchmark::State& state) {
    const u32 count = (u32)state.range(0);
    const std::vector<u32> input = bench_radix_keys(count);
    std::vector<std::pair<u32, u32>> pairs(count);
    double seconds = 0;
    for (auto _ : state) {
        for (u32 i = 0; i < count; ++i) pairs[i] = {input[i], i};
        const Clock::time_point t = Clock::now();
        std::stable_sort(pairs.begin(), pairs.end(),
                         [](const std::pair<u32, u32>& a, const std::pair<u32, u32>& b) { return a.first < b.first; });
        benchmark::DoNotOptimize(pairs.data());
        const double s = std::chrono::duration<double>(Clock::now() - t).count();
        seconds += s;
        state.SetIterationTime(s);
    }
    char key[48];
    snprintf(key, sizeof key, "radix/pairs32/%u", count);
    if (state.iterations()) bench_ratio(state, key, BENCH_PEER, seconds / (double)state.iterations());
    state.SetItemsProcessed(state.iterations() * count);
}

BENCHMARK(BM_RadixSortPairs32)->Arg(1 << 20)->Arg(4096)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdStableSortPairs32)->Arg(1 << 20)->Arg(4096)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
