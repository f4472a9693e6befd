// The arena's build on KESH DUNES' circuit (no heightfield: every spot counts as clear of the road,
// so every candidate structure is made), per world:
// - one slice (slice 0, the start with its grandstands): the structure families into a fresh mesh
//   builder, the stone and crust texture passes, and the finish (upload of every used slot to the
//   descriptor store renderer); counters: triangles, ms per slice and triangles per ms;
// - its peer: the same finished slot meshes copied into fresh meshes and uploaded whole, the floor
//   of any generator that ends in these meshes. `ratio` is the slice's time over the peer's: the
//   share of generation on top of the bare output.
// - the whole arena of world 0 (twelve slices and their finishes) as one figure, ms per build.
#include <benchmark/benchmark.h>

#include "bench_common.h"
#include "bench_dv_track.h"
#include "dravella/dv_arena_kit.h"
#include "dravella/dv_world.h"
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

// All twelve slices of world 0 with their finishes: one arena build without the scatter rows.
void BM_ArenaWhole(benchmark::State& state) {
    Store store;
    u32 triangles = 0;
    BenchWall wall;
    for (auto _ : state) {
        DvArenaBuild* b = build_begin(0);
        store_reset(&store);
        triangles = 0;
        for (u32 s = 0; s < DV_ARENA_SLICES; ++s) triangles += slice_finish(b, s, &store);
    }
    const double sec = wall.seconds_per_iteration(state);
    state.counters["triangles"] = triangles;
    state.counters["ms"] = sec * 1e3;
    state.counters["tri_per_ms"] = (double)triangles / (sec * 1e3);
}
BENCHMARK(BM_ArenaWhole)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
