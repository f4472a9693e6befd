// Arena allocation of small blocks against malloc/free of the same sizes, in one run.
//
// Each iteration allocates a batch of 1024 blocks of 16 to 256 bytes (a fixed pseudo-random
// sequence), writes one byte into each, and gives them all back: the arena by a reset, malloc by
// a free of every block. The ratio is the arena's time per batch over malloc's.
#include "lib/allocator_arena_native.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "bench_common.h"

namespace {

enum { BATCH = 1024 };

struct Sizes {
    u32 values[BATCH];
    Sizes() {
        u32 x = 2463534242u;
        for (u32 i = 0; i < BATCH; ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            values[i] = 16 + x % 241;  // 16 to 256
        }
    }
};
const Sizes sizes;

void BM_ArenaAllocReset(benchmark::State& state) {
    Arena* a = arena_create(KX_MB(64), 0);
    BenchWall wall;
    for (auto _ : state) {
        for (u32 i = 0; i < BATCH; ++i) {
            u8* p = (u8*)arena_alloc(a, sizes.values[i], 16, 0);
            p[0] = (u8)i;
            benchmark::DoNotOptimize(p);
        }
        arena_reset(a);
    }
    bench_ratio(state, "arena/batch_1024_blocks", BENCH_OURS, wall.seconds_per_iteration(state));
    state.SetItemsProcessed(state.iterations() * BATCH);
    arena_destroy(a);
}
BENCHMARK(BM_ArenaAllocReset)->UseRealTime();

void BM_MallocFree(benchmark::State& state) {
    static u8* blocks[BATCH];
    BenchWall wall;
    for (auto _ : state) {
        for (u32 i = 0; i < BATCH; ++i) {
            u8* p = (u8*)malloc(sizes.values[i]);
            p[0] = (u8)i;
            benchmark::DoNotOptimize(p);
            blocks[i] = p;
        }
        for (u32 i = 0; i < BATCH; ++i) free(blocks[i]);
        benchmark::ClobberMemory();
    }
    bench_ratio(state, "arena/batch_1024_blocks", BENCH_PEER, wall.seconds_per_iteration(state));
    state.SetItemsProcessed(state.iterations() * BATCH);
}
BENCHMARK(BM_MallocFree)->UseRealTime();

}  // namespace
