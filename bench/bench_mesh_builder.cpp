// The mesh builder against its peer in the same run: 10,000 primitives (boxes, spheres, cylinders,
// rounded boxes, each under its own transform and colour) built into 12 slots and finished (one
// upload per slot), against the same pg_mesh_add_* calls into one mesh with the same transform and
// colour passes and one upload. One `ratio`: the builder's time over the peer's.
// What differs: the builder generates every primitive into its scratch mesh and copies it into its
// slot (the per-vertex colour, shade and tag rules included), and uploads 12 meshes; the peer
// appends in place and uploads one mesh, split at the 16-bit limit. Both upload to the descriptor
// store renderer, made afresh each iteration on both sides. No colliders (the peer has none).
#include <benchmark/benchmark.h>

#include "bench_common.h"
#include "engine/procgen/pg_geo.h"
#include "engine/rendering/models/renderer_submesh.h"
#include "engine/rendering/renderer.h"
#include "gameplay/mesh_builder/mesh_builder.h"
#include "lib/log.h"
#include "lib/thread_context.h"

namespace {

const u32 kPrimitives = 10000, kSlots = 12;

struct Setup {
    ThreadContext context = {};
    Arena* arena;        // the build's
    Arena* store_arena;  // the renderer's copies and the finish allocator
    Setup() {
        tctx_install(tctx_create(&context, 0, 1, nullptr, nullptr, KX_GB(2), 0));
        arena = arena_create(KX_GB(4), 0);
        store_arena = arena_create(KX_GB(4), 0);
        log_set_min_level(LOG_WARN);  // every upload logs a line at INFO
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
    renderer_submesh_store_init(&s->renderer, &s->store, &s->allocator, 64, 0);
}

mat4 placement(u32 i) {
    f32 s = 0.5f + (f32)(i % 7) * 0.25f;
    return mat4{{s, 0, 0, 0, 0, s, 0, 0, 0, 0, s, 0, (f32)(i % 100) * 3.0f, (f32)(i % 13), (f32)(i / 100) * 3.0f, 1}};
}

ColorF32 colour(u32 i) { return mesh_builder_color_srgb(0x102030u * (i % 8 + 1)); }

const PgCylinderDesc kCylinder = {0.5f, 0.75f, 2.0f, 8, 1, 0, 0, 0};

// Primitive i into a mesh, as the peer makes it.
void peer_add(PgMesh* m, u32 i) {
    u32 first = m->positions.count;
    v3 size = {1.0f, 2.0f, 1.5f};
    switch (i % 4) {
    case 0: pg_mesh_add_box(m, &size, 1, 1, 1); break;
    case 1: {
        PgSphereDesc d = {};
        d.radius = 1.0f;
        d.width_segments = 8;
        d.height_segments = 6;
        pg_mesh_add_sphere(m, &d);
        break;
    }
    case 2: pg_mesh_add_cylinder(m, &kCylinder); break;
    default: pg_mesh_add_round_box(m, &size, 2, 0.2f); break;
    }
    mat4 t = placement(i);
    pg_mesh_transform(m, &t, first);
    ColorF32 c = colour(i);
    v4 c4 = {c.r, c.g, c.b, c.a};
    pg_mesh_set_colors(m, first, &c4);
}

void builder_add(MeshBuilder* b, u32 i) {
    MeshBuilderPrim p = {};
    p.slot = i % kSlots;
    p.color = colour(i);
    mat4 t = placement(i);
    v3 size = {1.0f, 2.0f, 1.5f};
    switch (i % 4) {
    case 0: mesh_builder_add_box(b, &p, &t, size); break;
    case 1: mesh_builder_add_sphere(b, &p, &t, 8, 6); break;
    case 2: mesh_builder_add_cylinder(b, &p, &t, &kCylinder); break;
    default: mesh_builder_add_round_box(b, &p, &t, size, 0.2f); break;
    }
}

u32 builder_run(Store* s) {
    arena_reset(setup().arena);
    store_reset(s);
    MeshBuilder b;
    MeshBuilderDesc d = {};
    d.slot_count = kSlots;
    mesh_builder_begin(&b, setup().arena, &d);
    for (u32 i = 0; i < kPrimitives; ++i) builder_add(&b, i);
    MeshBuilderFinishDesc f = {};
    f.renderer = &s->renderer;
    f.allocator = &s->allocator;
    MeshBuilderResult r;
    mesh_builder_finish(&r, &b, &f);
    benchmark::DoNotOptimize(r.submesh_count);
    return r.vertex_count;
}

u32 peer_run(Store* s) {
    arena_reset(setup().arena);
    store_reset(s);
    PgMesh m;
    pg_mesh_init(&m, setup().arena, 1024, 4096);
    for (u32 i = 0; i < kPrimitives; ++i) peer_add(&m, i);
    PgMeshUpload up = pg_mesh_upload_whole(&s->renderer, &m, 1.0f);
    benchmark::DoNotOptimize(up.submesh_count);
    return m.positions.count;
}

// One untimed run first on both sides: the arenas' first touch of their pages is not the work.
void BM_MeshBuilderFinish(benchmark::State& state) {
    Store s;
    u32 vertices = builder_run(&s);
    BenchWall wall;
    for (auto _ : state) vertices = builder_run(&s);
    bench_ratio(state, "mesh_builder/10k_prims_12_slots", BENCH_OURS, wall.seconds_per_iteration(state));
    state.counters["vertices"] = vertices;
    state.SetItemsProcessed(state.iterations() * kPrimitives);
}
BENCHMARK(BM_MeshBuilderFinish)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PgMeshOneUpload(benchmark::State& state) {
    Store s;
    u32 vertices = peer_run(&s);
    BenchWall wall;
    for (auto _ : state) vertices = peer_run(&s);
    bench_ratio(state, "mesh_builder/10k_prims_12_slots", BENCH_PEER, wall.seconds_per_iteration(state));
    state.counters["vertices"] = vertices;
    state.SetItemsProcessed(state.iterations() * kPrimitives);
}
BENCHMARK(BM_PgMeshOneUpload)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
