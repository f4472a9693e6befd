// Draw templates against std::unordered_map, in one run: 10,000 instances on 100 geometry ranges
// switch from material A to material B and back, as renderer_set_submesh_instance_material does
// it (acquire the new template, release the old). The peer inserts and erases the same keys in a
// map of reference counts. The second of the two to run reports `ratio` = template time / map time.
#include <benchmark/benchmark.h>

#include <unordered_map>
#include <vector>

#include "bench_common.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_buckets.h"
#include "lib/allocator_arena_native.h"

namespace {

enum { INSTANCES = 10000, RANGES = 100 };

const u64 kMaterials[2] = {0x0000000100000003ull, 0x0000000100000004ull};

struct Key {
    u64 material;
    u32 first_index, index_count;
    bool operator==(const Key& o) const {
        return material == o.material && first_index == o.first_index && index_count == o.index_count;
    }
};
struct KeyHash {
    size_t operator()(const Key& k) const { return (size_t)(k.material * 0x9E3779B97F4A7C15ull ^ ((u64)k.first_index << 20) ^ k.index_count); }
};

void BM_DrawTemplateSwitch(benchmark::State& state) {
    RendererState r = {};
    Arena* arena = arena_create(KX_MB(4), 0);
    allocator_from_arena(&r.allocator, arena);
    renderer_draw_tables_init(&r);
    RendererDrawTemplateMaterial m = {0, 7, -1, 0};
    std::vector<u16> held(INSTANCES);
    for (u32 i = 0; i < INSTANCES; ++i) held[i] = renderer_draw_template_acquire(&r, kMaterials[0], &m, (i % RANGES) * 36, 36);
    u32 side = 0;
    BenchWall wall;
    for (auto _ : state) {
        side ^= 1;
        for (u32 i = 0; i < INSTANCES; ++i) {
            u16 next = renderer_draw_template_acquire(&r, kMaterials[side], &m, (i % RANGES) * 36, 36);
            renderer_draw_template_release(&r, held[i]);
            held[i] = next;
        }
    }
    bench_ratio(state, "draw_template_switch", BENCH_OURS, wall.seconds_per_iteration(state));
    state.SetItemsProcessed(state.iterations() * INSTANCES);
    renderer_draw_tables_destroy(&r);
    arena_destroy(arena);
}
BENCHMARK(BM_DrawTemplateSwitch);

void BM_UnorderedMapSwitch(benchmark::State& state) {
    std::unordered_map<Key, u32, KeyHash> refs;
    for (u32 i = 0; i < INSTANCES; ++i) refs[Key{kMaterials[0], (i % RANGES) * 36, 36}]++;
    u32 side = 0;
    BenchWall wall;
    for (auto _ : state) {
        side ^= 1;
        for (u32 i = 0; i < INSTANCES; ++i) {
            refs[Key{kMaterials[side], (i % RANGES) * 36, 36}]++;
            auto old = refs.find(Key{kMaterials[side ^ 1], (i % RANGES) * 36, 36});
            if (--old->second == 0) refs.erase(old);
        }
    }
    bench_ratio(state, "draw_template_switch", BENCH_PEER, wall.seconds_per_iteration(state));
    state.SetItemsProcessed(state.iterations() * INSTANCES);
}
BENCHMARK(BM_UnorderedMapSwitch);

}  // namespace
