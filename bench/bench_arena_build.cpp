// The arena's build on KESH DUNES' circuit (no heightfield: every spot counts as clear of the road,
// so every candidate structure is made), per world:
// - one slice (slice 0, the start with its grandstands): the structure families into a fresh mesh
//   builder, the stone and crust texture passes, and the finish (upload of every used slot to the
//   descriptor store renderer); counters: triangles, ms per slice and triangles per ms;
// - its peer: the same finished slot meshes copied into fresh meshes and uploaded whole, the floor
//   of any generator that ends in these meshes. `ratio` is the slice's time over the peer's: the
//   share of generation on top of the bare output.
// - the whole arena of world 0 (twelve slices and their finishes) on a full-size world (a 3200 m
//   playable square of 4 m cells with its heights and road distance grid), against that world's
//   terrain work on one lane (the road stamping, the road field and the terrain rows of every row:
//   the world build's heaviest stage work, without its noise textures and uploads). `ratio` is the
//   arena's time over the world's.
#include <benchmark/benchmark.h>
#include <math.h>

#include <vector>


#include "bench_common.h"
#include "bench_dv_track.h"
#include "dravella/dv_arena_kit.h"
#include "dravella/dv_world.h"
#include "dravella/dv_world_terrain.h"
#include "engine/procgen/pg_geo.h"
#include "engine/rendering/models/renderer_submesh.h"
#include "engine/rendering/renderer.h"
#include "lib/allocator_arena_native.h"
#include "lib/log.h"
#include "lib/thread_context.h"

namespace {

struct Setup {
    ThreadContext context = {};
    Arena* persistent;   // the build context, placements and prop meshes
    Arena* scratch;      // the slice's builder
    Arena* store_arena;  // the renderer's copies and the finish allocator
    Arena* peer_arena;
    DvTrack track = {};
    DvHeightfield hf = {};
    Setup() {
        tctx_install(tctx_create(&context, 0, 1, nullptr, nullptr, KX_GB(2), 0));
        persistent = arena_create(KX_GB(1), 0);
        scratch = arena_create(KX_GB(2), 0);
        store_arena = arena_create(KX_GB(4), 0);
        peer_arena = arena_create(KX_GB(2), 0);
        log_set_min_level(LOG_WARN);  // every upload logs a line at INFO
        Allocator a;
        allocator_from_arena(&a, arena_create(KX_MB(256), 0));
        bench_kesh_dunes_track(&track, &a);
    }
};
Setup& setup() {
    static Setup s;
    return s;
}

struct Store {
    RendererState renderer = {};
    RendererSubmeshStore store = {};
    Allocator allocator = {};
};

void store_reset(Store* s) {
    arena_reset(setup().store_arena);
    s->renderer = RendererState{};
    s->store = RendererSubmeshStore{};
    allocator_from_arena(&s->allocator, setup().store_arena);
    renderer_submesh_store_init(&s->renderer, &s->store, &s->allocator, 1024, 0);
}

DvArenaBuild* build_begin(u32 world) {
    Setup& st = setup();
    arena_reset(st.persistent);
    Allocator* a = (Allocator*)arena_alloc(st.persistent, sizeof(Allocator), 16, 1);
    allocator_from_arena(a, st.persistent);
    DvArenaBuild* b = (DvArenaBuild*)allocator_alloc(a, sizeof(DvArenaBuild), 16, 1);
    dv_arena_build_init(b, a, &st.track, &st.hf, world);
    dv_arena_build_meshes(b, st.persistent);
    return b;
}

u32 slice_finish(DvArenaBuild* b, u32 s, Store* store) {
    dv_arena_build_slice(b, s, setup().scratch);
    MeshBuilderFinishDesc f = {};
    f.renderer = &store->renderer;
    f.allocator = &store->allocator;
    MeshBuilderResult r;
    mesh_builder_finish(&r, &b->builder, &f);
    u32 triangles = 0;
    for (u32 k = 0; k < r.slot_count; ++k) triangles += r.slots[k].triangle_count;
    return triangles;
}

void BM_ArenaSlice(benchmark::State& state) {
    const u32 world = (u32)state.range(0);
    Store store;
    DvArenaBuild* b = build_begin(world);
    store_reset(&store);
    u32 triangles = slice_finish(b, 0, &store);  // first touch of the pages
    BenchWall wall;
    for (auto _ : state) {
        store_reset(&store);
        triangles = slice_finish(b, 0, &store);
    }
    const double sec = wall.seconds_per_iteration(state);
    state.counters["triangles"] = triangles;
    state.counters["ms"] = sec * 1e3;
    state.counters["tri_per_ms"] = (double)triangles / (sec * 1e3);
    char key[64];
    snprintf(key, sizeof key, "arena_slice/world_%u", world);
    bench_ratio(state, key, BENCH_OURS, sec);
}

void BM_ArenaSlicePeer(benchmark::State& state) {
    const u32 world = (u32)state.range(0);
    Setup& st = setup();
    DvArenaBuild* b = build_begin(world);
    dv_arena_build_slice(b, 0, st.scratch);
    Store store;
    BenchWall wall;
    for (auto _ : state) {
        store_reset(&store);
        arena_reset(st.peer_arena);
        u32 parts = 0;
        for (u32 k = 0; k < DV_ARENA_SLOTS; ++k) {
            if (!b->builder.used[k]) continue;
            const PgMesh* src = mesh_builder_slot(&b->builder, k);
            PgMesh m;
            pg_mesh_init(&m, st.peer_arena, src->positions.count, src->indices.count);
            pg_mesh_append(&m, src);
            parts += pg_mesh_upload_whole(&store.renderer, &m, 1.0f).submesh_count;
        }
        benchmark::DoNotOptimize(parts);
    }
    char key[64];
    snprintf(key, sizeof key, "arena_slice/world_%u", world);
    bench_ratio(state, key, BENCH_PEER, wall.seconds_per_iteration(state));
}

BENCHMARK(BM_ArenaSlice)->DenseRange(0, 6)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ArenaSlicePeer)->DenseRange(0, 6)->Unit(benchmark::kMillisecond)->UseRealTime();

// A full-size world 0: the track, its terrain generator and a ready heightfield.
struct WorldScene {
    DvTrack track;
    DvTerrainConfig config;
    DvTerrainGen gen;
    DvHeightfield hf;
    std::vector<f32> heights;
    std::vector<u16> packed;
};

void world_terrain(WorldScene* s) {
    DvTerrainGen* g = &s->gen;
    const u64 n = (u64)s->hf.dimension * s->hf.dimension;
    for (u64 p = 0; p < n; ++p) {
        g->near_d2[p] = g->second_d2[p] = DV_TERRAIN_UNSTAMPED;
        g->near_lap[p] = g->near_side[p] = g->second_lap[p] = g->second_side[p] = 0.0f;
        g->near_route[p] = g->second_route[p] = 0;
    }
    dv_route_stamp_rows(g, &s->track, &s->hf, 0, s->hf.dimension);
    dv_road_field_rows(g, &s->hf, 0, s->hf.dimension);
    for (u32 row = 0; row < s->hf.dimension; ++row)
        dv_terrain_row(g, &s->track, &s->hf, row, s->heights.data() + (size_t)row * s->hf.dimension);
}

WorldScene& world_scene(void) {
    static WorldScene* s = nullptr;
    if (s) return *s;
    setup();
    s = new WorldScene();
    static Allocator world, build;
    allocator_from_arena(&world, arena_create(KX_MB(256), 0));
    allocator_from_arena(&build, arena_create(KX_GB(1), 0));
    bench_kesh_dunes_track(&s->track, &world);
    s->config = bench_kesh_dunes_terrain();
    dv_terrain_gen_init(&s->gen, &s->track, &s->config, &s->hf, &world, &build, 0);
    const u32 dim = s->hf.dimension;
    s->heights.resize((size_t)dim * dim);
    world_terrain(s);
    f32 lo = s->heights[0], hi = s->heights[0];
    for (f32 h : s->heights) lo = fminf(lo, h), hi = fmaxf(hi, h);
    const f32 span = fmaxf(hi - lo, 1.0f);
    s->packed.resize(s->heights.size());
    for (size_t i = 0; i < s->heights.size(); ++i) s->packed[i] = (u16)lrintf((s->heights[i] - lo) / span * 65535.0f);
    s->hf.terrain = TerrainHeightfield{s->packed.data(), dim, s->hf.origin_x, s->hf.origin_z, s->hf.extent, s->hf.extent, lo, span};
    s->hf.ready = 1;
    return *s;
}

// All twelve slices of world 0 with their finishes on the full-size world: one arena build
// without the scatter rows.
void BM_ArenaWhole(benchmark::State& state) {
    WorldScene& w = world_scene();
    Setup& st = setup();
    Store store;
    u32 triangles = 0;
    BenchWall wall;
    for (auto _ : state) {
        arena_reset(st.persistent);
        Allocator* a = (Allocator*)arena_alloc(st.persistent, sizeof(Allocator), 16, 1);
        allocator_from_arena(a, st.persistent);
        DvArenaBuild* b = (DvArenaBuild*)allocator_alloc(a, sizeof(DvArenaBuild), 16, 1);
        dv_arena_build_init(b, a, &w.track, &w.hf, 0);
        dv_arena_build_meshes(b, st.persistent);
        store_reset(&store);
        triangles = 0;
        for (u32 s = 0; s < DV_ARENA_SLICES; ++s) triangles += slice_finish(b, s, &store);
    }
    const double sec = wall.seconds_per_iteration(state);
    state.counters["triangles"] = triangles;
    state.counters["ms"] = sec * 1e3;
    state.counters["tri_per_ms"] = (double)triangles / (sec * 1e3);
    bench_ratio(state, "arena_whole/world_build", BENCH_OURS, sec);
}
BENCHMARK(BM_ArenaWhole)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ArenaWholeWorldPeer(benchmark::State& state) {
    WorldScene& w = world_scene();
    BenchWall wall;
    for (auto _ : state) world_terrain(&w);
    const double sec = wall.seconds_per_iteration(state);
    state.counters["ms"] = sec * 1e3;
    bench_ratio(state, "arena_whole/world_build", BENCH_PEER, sec);
}
BENCHMARK(BM_ArenaWholeWorldPeer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
