// Props on a full-size world: KESH DUNES' circuit in a 3200 m playable square of 4 m cells with its
// terrain heights and road distance grid.
//
// - Procedural pass: dv_props_scatter_species (six species with their road bands, boulder and
//   shrub rules, footprints and the shared spacing grid) against pg_scatter_species over the same
//   region with the same densities, slopes, alignments, radii and terrain callbacks but callbacks
//   that accept every candidate. The ratio (ours over the peer's) less 1 is what the placement
//   rules cost on top of the scatter itself.
#include <math.h>

#include <vector>

#include "bench_common.h"
#include "bench_dv_track.h"
#include "dravella/dv_prop_placement.h"
#include "dravella/dv_props.h"
#include "dravella/dv_world_terrain.h"
#include "lib/allocator_arena_native.h"

namespace {

// Built once and shared by both benchmarks: the circuit, the terrain generator and heightfield,
// the 16-bit heights the heightfield points into, the species descriptions, and an arena that each
// iteration resets for its placements.
struct PropsScene {
    DvTrack track;
    DvTerrainConfig config;
    DvTerrainGen gen;
    DvHeightfield hf;
    std::vector<u16> heights;
    ScatterSpeciesDesc species[DV_PROPS_SPECIES];
    Arena* arena;
    Allocator allocator;
};


// Created on the heap and never freed. It is built under its own thread context, and the caller's
// context is restored before returning. The world and build allocators are static, so they outlive
// this call.
PropsScene& props_scene(void) {
    static PropsScene* s = nullptr;
    if (s) return *s;
    s = new PropsScene();
    static ThreadContext context;
    ThreadContext* before = tctx_get();
    tctx_create(&context, 0, 1, nullptr, nullptr, KX_MB(256), KX_KB(64));
    tctx_install(&context);
    Arena* world_arena = arena_create(KX_MB(256), 0);
    Arena* build_arena = arena_create(KX_GB(1), 0);
    static Allocator world, build;
    allocator_from_arena(&world, world_arena);
    allocator_from_arena(&build, build_arena);
    bench_kesh_dunes_track(&s->track, &world);
    s->config = bench_kesh_dunes_terrain();
    dv_terrain_gen_init(&s->gen, &s->track, &s->config, &s->hf, &world, &build, 0);
    // The route stamp and road distance field run over all rows, [0, dimension), before any height
    // row is read.
    dv_route_stamp_rows(&s->gen, &s->track, &s->hf, 0, s->hf.dimension);
    dv_road_field_rows(&s->gen, &s->hf, 0, s->hf.dimension);
    // The terrain view: the generator's heights packed into 16 bits as the terrain module keeps them.
    const u32 dim = s->hf.dimension;
    std::vector<f32> heights((size_t)dim * dim);
    for (u32 row = 0; row < dim; ++row) dv_terrain_row(&s->gen, &s->track, &s->hf, row, heights.data() + (size_t)row * dim);
    // The minimum and maximum over every height set the packing range. span is at least 1, so flat
    // terrain does not divide by zero. For example, lo = 10 and hi = 110 pack h = 60 to
    // lrintf(32767.5) = 32768.
    f32 lo = heights[0], hi = heights[0];
    for (f32 h : heights) lo = fminf(lo, h), hi = fmaxf(hi, h);
    const f32 span = fmaxf(hi - lo, 1.0f);
    s->heights.resize(heights.size());
    for (size_t i = 0; i < heights.size(); ++i) s->heights[i] = (u16)lrintf((heights[i] - lo) / span * 65535.0f);
    // The values are given positionally, so they depend on TerrainHeightfield's member order. lo
    // and span sit in the last two places.
    s->hf.terrain = TerrainHeightfield{s->heights.data(), dim, s->hf.origin_x, s->hf.origin_z, s->hf.extent, s->hf.extent, lo, span};
    s->hf.ready = 1;
    // Only variant_columns is set. The other fields keep the zeros from the value-initialised new
    // PropsScene().
    for (u32 k = 0; k < DV_PROPS_SPECIES; ++k) s->species[k].variant_columns = dv_props_species_variant_count(k);
    // Placements come from this arena, which every iteration of both benchmarks resets.
    s->arena = arena_create(KX_GB(1), 0);
    allocator_from_arena(&s->allocator, s->arena);
    tctx_install(before);
    return *s;
}

// The peer's callbacks give every candidate full weight and accept all of them.
f32 accept_all_weight(void*, const PgScatterInstance*) { return 1.0f; }
b32 accept_all(void*, const PgScatterInstance*) { return 1; }

void BM_PropsProceduralPass(benchmark::State& state) {
    PropsScene& s = props_scene();
    ThreadContext context;
    // Each run creates and installs its own context, restores the caller's context afterwards, and
    // destroys the context's two temp arenas.
    tctx_create(&context, 0, 1, nullptr, nullptr, KX_MB(256), KX_KB(64));
    ThreadContext* before = tctx_get();
    tctx_install(&context);
    u32 placed = 0;
    BenchWall wall;
    for (auto _ : state) {
        // The reset drops the previous iteration's placements, so every pass allocates from an
        // empty arena.
        arena_reset(s.arena);
        DvPropsContext ctx;
        dv_props_context_init(&ctx, &s.allocator, &s.track, &s.hf, 1.0, 5);
        dv_props_scatter_species(&ctx, &s.allocator, s.species, 1.0);
        placed = ctx.count;
        benchmark::DoNotOptimize(ctx.placements);
    }
    bench_ratio(state, "props procedural pass", BENCH_OURS, wall.seconds_per_iteration(state));
    state.counters["placed"] = placed;
    tctx_install(before);
    arena_destroy(context.temp[0]);
    arena_destroy(context.temp[1]);
}

// The same six species with the same settings, every candidate accepted.
void BM_PropsProceduralPassPeer(benchmark::State& state) {
    PropsScene& s = props_scene();
    ThreadContext context;
    tctx_create(&context, 0, 1, nullptr, nullptr, KX_MB(256), KX_KB(64));
    ThreadContext* before = tctx_get();
    tctx_install(&context);
    static const struct {
        u32 count;
        f32 min_distance, max_distance;
        b32 edge_band;
        f32 min_up, align, radius;
    } entries[DV_PROPS_PROCEDURAL_ENTRIES] = {
        {1500, 9.0f, 150.0f, 0, 0.55f, 0.6f, 1.0f}, {900, 0.8f, 8.0f, 1, 0.7f, 0.6f, 0.0f},
        {260, 9.0f, 120.0f, 0, 0.9f, 0.0f, 1.4f},   {220, 2.0f, 60.0f, 0, 0.85f, 0.0f, 0.0f},
        {2600, 1.5f, 170.0f, 0, 0.8f, 0.0f, 0.0f},  {120, 8.0f, 100.0f, 0, 0.88f, 0.0f, 1.0f},
    };
    PgScatterSpecies pg[DV_PROPS_PROCEDURAL_ENTRIES] = {};
    const f64 square = (f64)s.hf.extent - 24.0;
    for (u32 i = 0; i < DV_PROPS_PROCEDURAL_ENTRIES; ++i) {
        // Edge-band species spread over a strip on both sides of the road, (max - min) * 2 *
        // lap_length in area. The others cover the square less a 12 m margin on each side. If
        // extent were 3200, that square would be 3176^2, about 10.09 million m^2, and 1500 would
        // give about 1.49e-4 per m^2.
        const f64 area = entries[i].edge_band ? (f64)(entries[i].max_distance - entries[i].min_distance) * 2.0 * s.track.lap_length
                                              : square * square;
        pg[i].density = (f32)(entries[i].count / area);
        pg[i].min_up = entries[i].min_up;
        pg[i].align = entries[i].align;
        pg[i].radius = entries[i].radius;
        pg[i].weight_fn = accept_all_weight;
        pg[i].accept_fn = accept_all;
    }
    u32 placed = 0;
    BenchWall wall;
    for (auto _ : state) {
        arena_reset(s.arena);
        DvPropsContext ctx;
        dv_props_context_init(&ctx, &s.allocator, &s.track, &s.hf, 1.0, 5);
        PgScatterDesc desc = {};
        // The region is the same square less the 12 m margins that the densities above assume.
        desc.region_min = v2{s.hf.origin_x + 12.0f, s.hf.origin_z + 12.0f};
        desc.region_max = v2{s.hf.origin_x + s.hf.extent - 12.0f, s.hf.origin_z + s.hf.extent - 12.0f};
        // The peer takes its seed and spacing grid from the freshly initialised context, as the
        // project's pass does.
        desc.seed = ctx.scatter_seed;
        desc.species = pg;
        desc.species_count = DV_PROPS_PROCEDURAL_ENTRIES;
        desc.height_fn = dv_props_height_fn;
        desc.normal_fn = dv_props_normal_fn;
        desc.user = &s.hf;
        desc.grid = ctx.grid;
        PgScatterResult result;
        pg_scatter_species(&desc, &s.allocator, &result);
        placed = result.count;
        benchmark::DoNotOptimize(result.instances);
    }
    bench_ratio(state, "props procedural pass", BENCH_PEER, wall.seconds_per_iteration(state));
    state.counters["placed"] = placed;
    tctx_install(before);
    arena_destroy(context.temp[0]);
    arena_destroy(context.temp[1]);
}

}  // namespace

// Registration order only decides which of the pair runs first.
BENCHMARK(BM_PropsProceduralPassPeer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PropsProceduralPass)->Unit(benchmark::kMillisecond)->UseRealTime();
