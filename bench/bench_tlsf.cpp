// TLSF heap against glibc malloc/free on the same sequence of random sizes from 16 B to 64 KB.
//
// alloc_free_at_fill: each iteration frees one live block and allocates the next size of the
// sequence in its place, so the heap holds `live` blocks throughout (on average 32 KB each) and
// every one of them takes part; as `live` grows, the headers touched spread over more memory.
// churn_over_resident: the same churn over a fixed 256 blocks, on top of `resident` blocks that
// stay allocated: the heap fills while the working set stays the same, so any rise in cost comes
// from the allocator's own structures.
// Before the timed loop each heap runs the first 16,384 operations of the churn untimed, so that the
// loop meets both at their working size rather than one still taking the first faults of its
// pages (with transparent huge pages a first fault clears 2 MiB) while the other does not.
// faults_per_op counts the page faults of the timed loop only, grown_MB what a TLSF heap committed
// during it: a heap that has reached its size should take no fault, and one that keeps growing
// in the loop (fragmentation) shows it there.
//
// Pairs: the TLSF heap called directly (alignment 8) and through the Allocator interface (the code
// base's alignment of 16) are each paired with a malloc run of their own on the same sequence, so
// each has its own `ratio` (TLSF time per operation over malloc's). glibc's malloc aligns to 16.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <random>
#include <vector>

#include "bench_common.h"

#include "lib/allocator_tlsf.h"

namespace {

enum { kSequenceLength = 1 << 16, kWarmUp = 1 << 14 };

long minor_faults() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

const std::vector<u32>& random_sizes() {
    static std::vector<u32> sizes = [] {
        std::mt19937 rng(12345);
        std::uniform_int_distribution<u32> pick(16, 65536);
        std::vector<u32> v(kSequenceLength);
        for (u32& s : v) s = pick(rng);
        return v;
    }();
    return sizes;
}

// Slot order for the frees: a fixed random permutation, so blocks die in no particular order.
const std::vector<u32>& random_slots(u32 live) {
    static std::vector<std::vector<u32>> cache(1 << 16);
    std::vector<u32>& v = cache[live];
    if (v.empty()) {
        std::mt19937 rng(live);
        v.resize(kSequenceLength);
        for (u32& s : v) s = rng() % live;
    }
    return v;
}

// glibc gives the top of its heap back to the system whenever more than its trim threshold lies free
// there, and raises that threshold only once the program has freed a large mapped block. Until then
// (early in a process) it trims and grows the heap again on almost every free and allocation of
// these sizes, which a TLSF heap never does in the loop; malloc's figure would then depend on which
// benchmarks ran before. The peer frees one 4 MiB block first, as any program that has run a
// while has done, so that glibc keeps its heap as TLSF keeps its own.
struct MallocPeer {
    MallocPeer() {
        static bool settled = [] {
            void* volatile block = malloc(KX_MB(4));  // volatile: the pair is kept
            ::free(block);
            return true;
        }();
        (void)settled;
    }
    void* alloc(u64 size) { return malloc(size); }
    void free(void* p) { ::free(p); }
    u64 committed() const { return 0; }
};
struct MallocForDirect : MallocPeer {
    static constexpr const char* pair = "direct";
    static constexpr BenchRole role = BENCH_PEER;
};
struct MallocForInterface : MallocPeer {
    static constexpr const char* pair = "interface";
    static constexpr BenchRole role = BENCH_PEER;
};

struct TlsfDirect {
    static constexpr const char* pair = "direct";
    static constexpr BenchRole role = BENCH_OURS;
    TlsfAllocator* t = tlsf_create(KX_GB(4), KX_MB(1));
    ~TlsfDirect() { tlsf_destroy(t); }
    void* alloc(u64 size) { return tlsf_alloc(t, size, 8, 0); }
    void free(void* p) { tlsf_free(t, p); }
    u64 committed() const { return t->committed; }
};

// Through the Allocator interface with the code base's alignment of 16.
struct TlsfInterface {
    static constexpr const char* pair = "interface";
    static constexpr BenchRole role = BENCH_OURS;
    TlsfAllocator* t = tlsf_create(KX_GB(4), KX_MB(1));
    Allocator a;
    TlsfInterface() { allocator_from_tlsf(&a, t); }
    ~TlsfInterface() { tlsf_destroy(t); }
    void* alloc(u64 size) { return a.alloc(a.user, size, 16, 0); }
    void free(void* p) { a.free(a.user, p); }
    u64 committed() const { return t->committed; }
};

template <typename Heap>
void alloc_free_at_fill(benchmark::State& state) {
    const u32 live = (u32)state.range(0);
    const std::vector<u32>& sizes = random_sizes();
    const std::vector<u32>& slots = random_slots(live);
    Heap heap;
    std::vector<void*> blocks(live);
    for (u32 i = 0; i < live; ++i) blocks[i] = heap.alloc(sizes[i % kSequenceLength]);
    u32 pos = 0;
    for (; pos < kWarmUp; ++pos) {
        u32 slot = slots[pos];
        heap.free(blocks[slot]);
        blocks[slot] = heap.alloc(sizes[pos]);
    }
    const long faults = minor_faults();
    const u64 committed = heap.committed();
    BenchWall wall;
    for (auto _ : state) {
        u32 slot = slots[pos];
        heap.free(blocks[slot]);
        void* const p = heap.alloc(sizes[pos]);
        benchmark::DoNotOptimize(p);  // read only: the form that may rewrite p misbehaves under ASan
        blocks[slot] = p;
        pos = (pos + 1) & (kSequenceLength - 1);
    }
    char key[64];
    snprintf(key, sizeof key, "tlsf/%s/%s/%u", "fill", Heap::pair, live);
    bench_ratio(state, key, Heap::role, wall.seconds_per_iteration(state));
    state.counters["faults_per_op"] = (double)(minor_faults() - faults) / (double)state.iterations();
    state.counters["grown_MB"] = (double)(heap.committed() - committed) / (1024.0 * 1024.0);
    for (void* p : blocks) heap.free(p);
    state.SetItemsProcessed(state.iterations());
    state.counters["live_MB"] = (double)live * 32.8 / 1024.0;
}

template <typename Heap>
void churn_over_resident(benchmark::State& state) {
    const u32 resident = (u32)state.range(0);
    const u32 live = 256;
    const std::vector<u32>& sizes = random_sizes();
    const std::vector<u32>& slots = random_slots(live);
    Heap heap;
    std::vector<void*> kept;
    std::vector<void*> blocks(live);
    // Interleaved, so the churned blocks sit among the resident ones rather than after them.
    const u32 stride = resident / live + 1;
    u32 churned = 0;
    for (u32 i = 0; i < resident + live; ++i) {
        void* p = heap.alloc(sizes[(i * 7) % kSequenceLength]);
        if (churned < live && i % stride == 0) blocks[churned++] = p;
        else kept.push_back(p);
    }
    u32 pos = 0;
    for (; pos < kWarmUp; ++pos) {
        u32 slot = slots[pos];
        heap.free(blocks[slot]);
        blocks[slot] = heap.alloc(sizes[pos]);
    }
    const long faults = minor_faults();
    const u64 committed = heap.committed();
    BenchWall wall;
    for (auto _ : state) {
        u32 slot = slots[pos];
        heap.free(blocks[slot]);
        void* const p = heap.alloc(sizes[pos]);
        benchmark::DoNotOptimize(p);  // read only: the form that may rewrite p misbehaves under ASan
        blocks[slot] = p;
        pos = (pos + 1) & (kSequenceLength - 1);
    }
    char key[64];
    snprintf(key, sizeof key, "tlsf/%s/%s/%u", "churn", Heap::pair, resident);
    bench_ratio(state, key, Heap::role, wall.seconds_per_iteration(state));
    state.counters["faults_per_op"] = (double)(minor_faults() - faults) / (double)state.iterations();
    state.counters["grown_MB"] = (double)(heap.committed() - committed) / (1024.0 * 1024.0);
    for (void* p : blocks) heap.free(p);
    for (void* p : kept) heap.free(p);
    state.SetItemsProcessed(state.iterations());
    state.counters["resident_MB"] = (double)resident * 32.8 / 1024.0;
}

void fill_levels(benchmark::internal::Benchmark* b) {
    for (int live : {16, 256, 4096, 16384}) b->Arg(live);
}

}  // namespace

BENCHMARK_TEMPLATE(alloc_free_at_fill, MallocForDirect)->Apply(fill_levels)->UseRealTime();
BENCHMARK_TEMPLATE(alloc_free_at_fill, TlsfDirect)->Apply(fill_levels)->UseRealTime();
BENCHMARK_TEMPLATE(alloc_free_at_fill, MallocForInterface)->Apply(fill_levels)->UseRealTime();
BENCHMARK_TEMPLATE(alloc_free_at_fill, TlsfInterface)->Apply(fill_levels)->UseRealTime();
BENCHMARK_TEMPLATE(churn_over_resident, MallocForDirect)->Apply(fill_levels)->UseRealTime();
BENCHMARK_TEMPLATE(churn_over_resident, TlsfDirect)->Apply(fill_levels)->UseRealTime();
BENCHMARK_TEMPLATE(churn_over_resident, MallocForInterface)->Apply(fill_levels)->UseRealTime();
BENCHMARK_TEMPLATE(churn_over_resident, TlsfInterface)->Apply(fill_levels)->UseRealTime();
