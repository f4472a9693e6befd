// Radix sort of 32-bit keys with 32-bit payloads against std::stable_sort of the same pairs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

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

void BM_RadixSortPairs32(benchmark::State& state) {
    bench_radix_install_context();
    const u32 count = (u32)state.range(0);
    const std::vector<u32> input = bench_radix_keys(count);
    std::vector<u32> keys(count), values(count), scratch_keys(count), scratch_values(count);
    RadixSortOptions options = {};
    for (auto _ : state) {
        state.PauseTiming();
        keys = input;
        for (u32 i = 0; i < count; ++i) values[i] = i;
        state.ResumeTiming();
        RadixSortResult r;
        radix_sort_pairs32(&r, keys.data(), values.data(), scratch_keys.data(), scratch_values.data(), count, &options);
        benchmark::DoNotOptimize(r.keys);
    }
    state.SetItemsProcessed(state.iterations() * count);
}

void BM_StdStableSortPairs32(benchmark::State& state) {
    const u32 count = (u32)state.range(0);
    const std::vector<u32> input = bench_radix_keys(count);
    std::vector<std::pair<u32, u32>> pairs(count);
    for (auto _ : state) {
        state.PauseTiming();
        for (u32 i = 0; i < count; ++i) pairs[i] = {input[i], i};
        state.ResumeTiming();
        std::stable_sort(pairs.begin(), pairs.end(),
                         [](const std::pair<u32, u32>& a, const std::pair<u32, u32>& b) { return a.first < b.first; });
        benchmark::DoNotOptimize(pairs.data());
    }
    state.SetItemsProcessed(state.iterations() * count);
}

BENCHMARK(BM_RadixSortPairs32)->Arg(1 << 20)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdStableSortPairs32)->Arg(1 << 20)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace
