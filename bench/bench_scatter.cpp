// Scatter fields against their peers in the same run.
//
// scatter_cull: the cull system over 100,000 rows of one static field (four species of two levels
// each, rows spread over a 1 km square), run by the world's flush on 1 and 4 lanes, against a plain
// loop doing the same band tests over arrays (x, z, band index, visibility) split into as many
// ranges on the same lanes. The cull centre moves between two points each iteration, so the rows
// near a band edge change visibility every time on both sides. One `ratio` per lane count: the
// flush's time over the plain loop's.
//
// scatter_endless_refill: one refill of an endless field of radius 1 (3 x 3 cells of 64 m, two
// procedural species, no fill hook, no pools drawn) against pg_scatter_species alone on the same
// region with the same species and seed. The `ratio` is the refill's time over the procedural
// pass's; `block_share` is the part of the refill that is the block's own (grouping, copies into
// the placement table, the variant and tint pass), 1 − 1 / ratio.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "bench_common.h"
#include "bench_types.h"
#include "bench_world.h"
#include "engine/ecs/ecs_query.h"
#include "engine/ecs/ecs_schedule.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/ecs/ecs_system.h"
#include "gameplay/scatter/scatter.h"
#include "lib/log.h"

namespace {

const u32 kRows = 100000, kSpecies = 4;

const EcsTerm kCullTerms[] = {ECS_TERM(ScatterRow, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                              ECS_TERM(EcsVisibility, ECS_ACCESS_READ_WRITE, ECS_TERM_REQUIRED),
                              ECS_SINGLETON_TERM("ScatterState", ECS_ACCESS_READ)};

// Row i: species i % 4, level (i / 4) % 2, a point of a fixed sequence over [-500, 500)².
ScatterRow row(u32 i) {
    u32 h = i * 2654435761u + 12345u;
    const f32 x = (f32)(h % 100000u) * 0.01f - 500.0f;
    h = h * 1664525u + 1013904223u;
    const f32 z = (f32)(h % 100000u) * 0.01f - 500.0f;
    return ScatterRow{x, z, 0, i % kSpecies, (i / kSpecies) % 2};
}

// The cull centre of iteration n.
void centre(u32 n, f32* out) {
    out[0] = (n & 1) ? 37.0f : 0.0f;
    out[1] = (n & 1) ? 11.0f : 0.0f;
}

struct CullWorld {
    EcsWorld* w;
    ScatterField* field;
    u32 system;
};

// A world with the field's rows, their visibility and the cull system, made on lane 0 of `g`.
CullWorld cull_world(BenchLaneGroup* g) {
    bench_type_tables();
    ThreadContext* before = bench_lanes_install_main(g);
    CullWorld c = {};
    c.w = bench_world();
    scatter_init(c.w);
    ScatterSpeciesDesc species[kSpecies] = {};
    for (u32 s = 0; s < kSpecies; ++s) {
        species[s].lod_count = 2;
        for (u32 q = 0; q < 4; ++q) {
            species[s].lod0_distance[q] = 60.0f + 30.0f * (f32)s;
            species[s].lod1_distance[q] = 250.0f + 50.0f * (f32)s;
        }
        species[s].lod_overlap = 5.0f;
    }
    ScatterFieldDesc d = {};
    d.species = species;
    d.species_count = kSpecies;
    d.quality = 2;
    const u32 index = scatter_field_create(c.w, nullptr, &d);
    c.field = scatter_field_get(scatter_state_get(c.w), index);
    std::vector<ScatterRow> rows(kRows);
    for (u32 i = 0; i < kRows; ++i) rows[i] = row(i);
    std::vector<EcsVisibility> visible(kRows);
    EcsSpawnColumn columns[2] = {{ECS_COMPONENT_REGISTER(c.w, ScatterRow), rows.data(), 0, nullptr, nullptr},
                                 {ECS_COMPONENT_REGISTER(c.w, EcsVisibility), visible.data(), 0, nullptr, nullptr}};
    EcsSpawnDesc spawn = {0, kRows, columns, 2};
    ecs_spawn(c.w, &spawn);
    c.system = ecs_system_register(c.w, scatter_cull_system, kCullTerms, 3, ECS_MODE_WIDE, 0, "scatter_cull_system")->index;
    tctx_install(before);
    return c;
}

void flush_on_lane(void* user, u32, u32) { ecs_flush_dt((EcsWorld*)user, 0.016f); }

void scatter_cull(benchmark::State& state) {
    const u32 lanes = (u32)state.range(0);
    BenchLaneGroup* g = bench_lanes(lanes);
    CullWorld c = cull_world(g);
    ThreadContext* before = bench_lanes_install_main(g);
    u32 n = 0;
    BenchWall wall;
    for (auto _ : state) {
        centre(n++, c.field->cull_centre);
        c.field->cull_now = 1;
        ecs_system_enqueue(c.w, c.system);
        bench_lanes_run(g, flush_on_lane, c.w);
    }
    char key[64];
    snprintf(key, sizeof key, "scatter_cull/%u", lanes);
    bench_ratio(state, key, BENCH_OURS, wall.seconds_per_iteration(state));
    state.counters["rows"] = benchmark::Counter((double)kRows);
    tctx_install(before);
    bench_world_release(c.w);
}

// The peer's arrays: the same rows, band index 2 × species + level, the same band tables.
struct PlainRows {
    std::vector<f32> x, z;
    std::vector<u32> band;
    std::vector<u8> visible;
    f32 near_sq[2 * kSpecies], far_sq[2 * kSpecies];
    f32 centre[2];
};

void plain_range(void* user, u32 lane, u32 lanes) {
    PlainRows* p = (PlainRows*)user;
    const u32 begin = (u32)((u64)kRows * lane / lanes), end = (u32)((u64)kRows * (lane + 1) / lanes);
    u32 changed = 0;
    for (u32 i = begin; i < end; ++i) {
        const f32 dx = p->x[i] - p->centre[0], dz = p->z[i] - p->centre[1];
        const f32 d2 = dx * dx + dz * dz;
        const u32 k = p->band[i];
        const u8 visible = p->near_sq[k] <= d2 && d2 < p->far_sq[k];
        if (p->visible[i] != visible) {
            p->visible[i] = visible;
            changed = 1;
        }
    }
    benchmark::DoNotOptimize(changed);
}

void scatter_cull_plain(benchmark::State& state) {
    const u32 lanes = (u32)state.range(0);
    BenchLaneGroup* g = bench_lanes(lanes);
    CullWorld c = cull_world(g);  // for the same band tables
    PlainRows p;
    p.x.resize(kRows);
    p.z.resize(kRows);
    p.band.resize(kRows);
    p.visible.assign(kRows, 0);
    for (u32 i = 0; i < kRows; ++i) {
        const ScatterRow r = row(i);
        p.x[i] = r.x;
        p.z[i] = r.z;
        p.band[i] = 2 * r.species + r.lod;
    }
    memcpy(p.near_sq, c.field->near_sq, sizeof p.near_sq);
    memcpy(p.far_sq, c.field->far_sq, sizeof p.far_sq);
    u32 n = 0;
    BenchWall wall;
    for (auto _ : state) {
        centre(n++, p.centre);
        bench_lanes_run(g, plain_range, &p);
    }
    char key[64];
    snprintf(key, sizeof key, "scatter_cull/%u", lanes);
    bench_ratio(state, key, BENCH_PEER, wall.seconds_per_iteration(state));
    ThreadContext* before = bench_lanes_install_main(g);
    bench_world_release(c.w);
    tctx_install(before);
}

// ---------------------------------------------------------------------------------------------
// Endless refills

f32 flat_height(void*, f32, f32) { return 0.0f; }
v3* flat_normal(v3* out, void*, f32, f32) {
    *out = v3{0.0f, 1.0f, 0.0f};
    return out;
}

const f32 kCell = 64.0f;
const u32 kSeed = 11;

void endless_species(PgScatterSpecies* pg) {
    pg[0] = PgScatterSpecies{};
    pg[0].density = 0.02f;
    pg[0].radius = 0.5f;
    pg[1] = PgScatterSpecies{};
    pg[1].density = 0.01f;
    pg[1].radius = 1.0f;
}

void scatter_endless_refill(benchmark::State& state) {
    bench_type_tables();
    BenchLaneGroup* g = bench_lanes(1);
    ThreadContext* before = bench_lanes_install_main(g);
    EcsWorld* w = bench_world();
    scatter_init(w);
    ScatterSpeciesDesc species[2] = {};
    PgScatterSpecies pg[2];
    endless_species(pg);
    const u32 pools[2] = {4096, 4096};
    ScatterFieldDesc d = {};
    d.endless = 1;
    d.species = species;
    d.species_count = 2;
    d.quality = 2;
    d.cell_size = kCell;
    d.radius_cells = 1;
    d.seed = kSeed;
    d.pg_species = pg;
    d.pool_sizes = pools;
    d.height_fn = flat_height;
    d.normal_fn = flat_normal;
    ScatterField* f = scatter_field_get(scatter_state_get(w), scatter_field_create(w, nullptr, &d));
    BenchWall wall;
    for (auto _ : state) scatter_endless_fill(f, 0, 0);
    const double seconds = wall.seconds_per_iteration(state);
    state.counters["placements"] = benchmark::Counter((double)f->endless_state->offsets[2]);
    bench_ratio(state, "scatter_endless_refill", BENCH_OURS, seconds);
    if (state.counters.count("ratio")) state.counters["block_share"] = benchmark::Counter(1.0 - 1.0 / state.counters["ratio"].value);
    tctx_install(before);
    bench_world_release(w);
}

// The same region (cell (0, 0) with one cell around it), species and seed through the procedural
// pass alone.
void scatter_endless_refill_pg_alone(benchmark::State& state) {
    BenchLaneGroup* g = bench_lanes(1);
    ThreadContext* before = bench_lanes_install_main(g);
    Arena* arena = arena_create(KX_MB(256), 0);
    Allocator a;
    allocator_from_arena(&a, arena);
    PgScatterSpecies pg[2];
    endless_species(pg);
    PgScatterDesc d = {};
    d.region_min = v2{0.5f * kCell - 1.5f * kCell, 0.5f * kCell - 1.5f * kCell};
    d.region_max = v2{2.0f * kCell, 2.0f * kCell};
    d.seed = kSeed;
    d.species = pg;
    d.species_count = 2;
    d.height_fn = flat_height;
    d.normal_fn = flat_normal;
    u32 placed = 0;
    BenchWall wall;
    for (auto _ : state) {
        arena_reset(arena);
        PgScatterResult result = {};
        pg_scatter_species(&d, &a, &result);
        placed = result.species_start[2];
    }
    state.counters["placements"] = benchmark::Counter((double)placed);
    bench_ratio(state, "scatter_endless_refill", BENCH_PEER, wall.seconds_per_iteration(state));
    arena_destroy(arena);
    tctx_install(before);
}

}  // namespace

BENCHMARK(scatter_cull_plain)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(scatter_cull)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(scatter_endless_refill_pg_alone)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(scatter_endless_refill)->UseRealTime()->Unit(benchmark::kMicrosecond);
