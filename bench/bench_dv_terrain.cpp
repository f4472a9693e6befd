// World terrain on a full-size world: KESH DUNES' circuit in a 3200 m playable square of 4 m cells
// (801 points a side) with a 180 m band.
//
// - Heightfield sample: dv_heightfield_sample of 1M points of the road distance grid against a
//   plain bilinear loop over the same grid. Target: within 1.2x.
// - Stage work, on 1 and 4 lanes from one timing thread, each against a one-lane plain loop doing
//   the same arithmetic (ratios below 1: faster). Target: 4 lanes at least 2.5x faster than 1.
//   - stamping and road field, in three runs of the lanes as in a world build: each lane resets
//     its share of the rows, then dv_route_stamp_lane (the lanes claim blocks of rows), then each
//     lane fields its share;
//   - Terrain rows: dv_terrain_row over the lane's share of rows; the peer computes each point's
//     height from the public height functions in one loop.
#include <math.h>

#include <vector>

#include "bench_common.h"
#include "bench_dv_track.h"
#include "dravella/dv_world_terrain.h"
#include "lib/allocator_arena_native.h"
#include "lib/log.h"
#include "lib/random.h"

namespace {

// 1 << 20 gives 1,048,576 sample points, and both heightfield sample benchmarks walk all of them
// on every iteration.
enum { SAMPLE_POINTS = 1 << 20 };

// terrain_scene builds this once, and every benchmark below shares it. The stage benchmarks write
// into gen, hf and heights in place, so whichever benchmark ran last leaves its results there.
struct TerrainScene {
    DvTrack track;
    DvTerrainConfig config;
    DvTerrainGen gen;
    DvHeightfield hf;
    std::vector<f32> x, z;  // sample points
    // heights holds one value per grid point, and the terrain rows benchmarks write into it row by
    // row.
    std::vector<f32> heights;
};

// The benchmarks' full-size terrain with far mesas, a plateau and two buttes.
DvTerrainConfig full_size_terrain(void) {
    // Starts from the shared benchmark terrain, which has no plateaus, buttes or far mesas, and
    // adds those features.
    DvTerrainConfig t = bench_kesh_dunes_terrain();
    t.far_mesas = 1;
    t.far_inner_radius = 1900.0f;
    t.far_scale = 0.002f;
    t.far_threshold = 0.2f;
    t.far_height = 220.0f;
    // These are static because the returned config keeps pointers to the outline, the plateau and
    // the buttes, and those must stay valid after the function returns.
    static v2 outline[] = {{600, 500}, {900, 520}, {880, 800}, {620, 760}};
    static DvTerrainPlateau plateau = {};
    plateau.height = 70.0f, plateau.apron = 60.0f, plateau.cliff = 14.0f, plateau.top_noise = 6.0f;
    plateau.polygon.data = outline, plateau.polygon.count = plateau.polygon.capacity = 4;
    // Each butte is filled positionally, in the order of DvTerrainButte's fields.
    static DvTerrainButte buttes[] = {{-700, -900, 60, 80, 40, 10}, {1100, -300, 45, 60, 30, 8}};
    t.plateaus.data = &plateau, t.plateaus.count = t.plateaus.capacity = 1;
    t.buttes.data = buttes, t.buttes.count = t.buttes.capacity = 2;
    return t;
}

// Sets rows [a, b) back to unstamped. It covers point indices a*dimension up to b*dimension, so
// with dimension 801 and rows 0 to 2 it resets points 0 to 1601. The u64 index keeps the product
// from overflowing.
void reset_rows(DvTerrainGen* g, const DvHeightfield* hf, u32 a, u32 b) {
    for (u64 p = (u64)a * hf->dimension; p < (u64)b * hf->dimension; ++p) {
        g->near_d2[p] = g->second_d2[p] = DV_TERRAIN_UNSTAMPED;
        g->near_lap[p] = g->near_side[p] = g->second_lap[p] = g->second_side[p] = 0.0f;
        g->near_route[p] = g->second_route[p] = 0;
    }
}

// Builds the scene on the first call and returns the same one afterwards. The scene is allocated
// on the heap and never freed. A private thread context is installed for the build, and the
// previous one is put back afterwards.
TerrainScene& terrain_scene() {
    static TerrainScene* s = nullptr;
    if (s) return *s;
    s = new TerrainScene();
    static ThreadContext context;
    ThreadContext* before = tctx_get();
    tctx_create(&context, 0, 1, nullptr, nullptr, KX_MB(64), KX_KB(64));
    tctx_install(&context);
    Arena* world_arena = arena_create(KX_MB(256), 0);
    Arena* build_arena = arena_create(KX_GB(1), 0);
    static Allocator world, build;
    allocator_from_arena(&world, world_arena);
    allocator_from_arena(&build, build_arena);
    bench_kesh_dunes_track(&s->track, &world);
    s->config = full_size_terrain();
    // A full stamp and road field over all rows runs here, so the sample and terrain row
    // benchmarks find filled grids whichever benchmark runs first.
    dv_terrain_gen_init(&s->gen, &s->track, &s->config, &s->hf, &world, &build, 0);
    dv_route_stamp_rows(&s->gen, &s->track, &s->hf, 0, s->hf.dimension);
    dv_road_field_rows(&s->gen, &s->hf, 0, s->hf.dimension);
    tctx_install(before);

    // The fixed seed gives the same sample points on every run.
    u32 state = 99;
    // The sample box starts 100 m before each origin and spans extent plus 200 m, so some points
    // fall outside the grid and go through the clamping.
    f32 lo = s->hf.origin_x - 100.0f, span = s->hf.extent + 200.0f;
    for (u32 i = 0; i < SAMPLE_POINTS; ++i) {
        s->x.push_back(lo + span * (f32)rng_mulberry32(&state));
        s->z.push_back(s->hf.origin_z - 100.0f + span * (f32)rng_mulberry32(&state));
    }
    s->heights.resize((size_t)s->hf.dimension * s->hf.dimension);
    return *s;
}

// ---------------------------------------------------------------------------------------------
// Heightfield sample

void BM_HeightfieldSample(benchmark::State& state) {
    const TerrainScene& s = terrain_scene();
    f32 sink = 0.0f;
    BenchWall wall;
    // Adding every sample into sink, and passing sink to DoNotOptimize, keeps the compiler from
    // dropping the calls.
    for (auto _ : state)
        for (u32 i = 0; i < SAMPLE_POINTS; ++i) sink += dv_heightfield_sample(&s.hf, DV_HEIGHTFIELD_ROAD_DISTANCE, s.x[i], s.z[i]);
    benchmark::DoNotOptimize(sink);
    bench_ratio(state, "heightfield_sample", BENCH_OURS, wall.seconds_per_iteration(state));
}

void BM_HeightfieldSamplePeer(benchmark::State& state) {
    const TerrainScene& s = terrain_scene();
    const f32* grid = s.hf.road_distance;
    const u32 dim = s.hf.dimension;
    // hi keeps the cell index at most cells - 1. With 800 cells and 801 points, u is at most
    // 799.9999, so a is 799 and r[1] and r[dim + 1] reach column 800, the last column.
    const f32 ox = s.hf.origin_x, oz = s.hf.origin_z, inv = 1.0f / s.hf.cell, hi = (f32)s.hf.cells - 0.0001f;
    f32 sink = 0.0f;
    BenchWall wall;
    for (auto _ : state)
        for (u32 i = 0; i < SAMPLE_POINTS; ++i) {
            // A point outside the grid is clamped onto its edge.
            f32 u = fminf(fmaxf((s.x[i] - ox) * inv, 0.0f), hi), v = fminf(fmaxf((s.z[i] - oz) * inv, 0.0f), hi);
            u32 a = (u32)u, b = (u32)v;
            f32 fu = u - (f32)a, fv = v - (f32)b;
            const f32* r = grid + (size_t)b * dim + a;
            // The first lerp in u runs along row b. r[dim] is the same column one row further in
            // z, and the result lerps between those two rows in v.
            f32 top = r[0] + (r[1] - r[0]) * fu, bottom = r[dim] + (r[dim + 1] - r[dim]) * fu;
            sink += top + (bottom - top) * fv;
        }
    benchmark::DoNotOptimize(sink);
    bench_ratio(state, "heightfield_sample", BENCH_PEER, wall.seconds_per_iteration(state));
}

// ---------------------------------------------------------------------------------------------
// Stamping and road field

void reset_lane(void* user, u32 lane, u32 lanes) {
    TerrainScene* s = (TerrainScene*)user;
    // The start row is taken from the low 32 bits of the range and the end row from the high 32
    // bits.
    u64 r = lane_range(lane, lanes, s->hf.dimension);
    reset_rows(&s->gen, &s->hf, (u32)r, (u32)(r >> 32));
}

// The lane and lane count are ignored here because dv_route_stamp_lane hands out the rows itself.
void stamp_lane(void* user, u32, u32) {
    TerrainScene* s = (TerrainScene*)user;
    dv_route_stamp_lane(&s->gen, &s->track, &s->hf);
}

void field_lane(void* user, u32 lane, u32 lanes) {
    TerrainScene* s = (TerrainScene*)user;
    u64 r = lane_range(lane, lanes, s->hf.dimension);
    dv_road_field_rows(&s->gen, &s->hf, (u32)r, (u32)(r >> 32));
}

void BM_StampAndRoadField(benchmark::State& state) {
    TerrainScene& s = terrain_scene();
    // state.range(0) is the lane count, 1 or 4, set at registration.
    BenchLaneGroup* g = bench_lanes((u32)state.range(0));
    BenchWall wall;
    for (auto _ : state) {
        bench_lanes_run(g, reset_lane, &s);
        // This runs on the timing thread between the reset run and the stamp run, on every
        // iteration.
        dv_route_stamp_restart(&s.gen);
        bench_lanes_run(g, stamp_lane, &s);
        bench_lanes_run(g, field_lane, &s);
    }
    char key[64];
    // The key carries the lane count, so each lane count is paired with the peer's entry of the
    // same name.
    snprintf(key, sizeof key, "stamp_road_field/%d", (int)state.range(0));
    bench_ratio(state, key, BENCH_OURS, wall.seconds_per_iteration(state));
}

// Gives the distance between two lap positions on a loop of length L. For L = 1000, a = 950 and b
// = 30, d is 920, which is over 500, so the result is 80.
f32 lap_gap(f32 a, f32 b, f32 L) {
    f32 d = fabsf(a - b);
    return d > 0.5f * L ? L - d : d;
}

// The peer: the same stamping written as one loop nest per route over the whole grid, then the road
// field, on one thread.
void peer_stamp_segment(TerrainScene* s, u32 route, u32 m, u32 u, u32 k) {
    DvTerrainGen* g = &s->gen;
    const DvHeightfield* hf = &s->hf;
    const DvTrack* t = &s->track;
    DvTrackSample A = dv_route_sample(t, (f32)m * t->spacing, route), B = dv_route_sample(t, (f32)u * t->spacing, route);
    f32 dx = B.x - A.x, dz = B.z - A.z, q = dx * dx + dz * dz;
    // For a zero-length segment, q = 1 avoids a division by zero. dx and dz are then zero, so
    // every point measures to A.
    if (q == 0.0f) q = 1.0f;
    f32 band = g->config.band, cell = hf->cell, inv = 1.0f / sqrtf(q), L = t->lap_length;
    i64 last = (i64)hf->dimension - 1;
    // The box is the segment's bounds grown by band and turned into cell indices clamped to [0,
    // last]. With band 180 and cell 4, it reaches 45 cells past the segment on each side.
    i64 j0 = (i64)fmax(floor((fmin(A.z, B.z) - band - hf->origin_z) / cell), 0.0);
    i64 j1 = (i64)fmin(ceil((fmax(A.z, B.z) + band - hf->origin_z) / cell), (f64)last);
    i64 i0 = (i64)fmax(floor((fmin(A.x, B.x) - band - hf->origin_x) / cell), 0.0);
    i64 i1 = (i64)fmin(ceil((fmax(A.x, B.x) + band - hf->origin_x) / cell), (f64)last);
    for (i64 j = j0; j <= j1; ++j)
        for (i64 i = i0; i <= i1; ++i) {
            f32 px = hf->origin_x + (f32)i * cell, pz = hf->origin_z + (f32)j * cell;
            u64 p = (u64)i + (u64)j * hf->dimension;
            // tt is the point's projection onto the segment, clamped to its ends.
            f32 tt = fminf(fmaxf(((px - A.x) * dx + (pz - A.z) * dz) / q, 0.0f), 1.0f);
            f32 cx = A.x + tt * dx, cz = A.z + tt * dz, e = (cx - px) * (cx - px) + (cz - pz) * (cz - pz);
            f32 near = g->near_d2[p];
            // A point is skipped unless it is closer than either its nearest or its second stamp.
            if (!(e < near || e < g->second_d2[p])) continue;
            // lap is the position along the route: with spacing 2, m = 10, k = 2 and tt = 0.5, it
            // is (10 + 1) * 2 = 22. side is the cross product divided by the segment length, so
            // its sign tells which side of the segment the point lies on.
            f32 lap = ((f32)m + tt * (f32)k) * t->spacing, side = ((cx - px) * dz - (cz - pz) * dx) * inv;
            // has counts a nearest below 1e11 as stamped. same is true when the new lap lies
            // within section_gap of that nearest lap.
            bool has = near < 1e11f, same = has && lap_gap(lap, g->near_lap[p], L) < g->config.section_gap;
            if (e < near) {
                // A displaced nearest moves to second only if it belongs to another section.
                // Otherwise it is simply overwritten.
                if (has && !same)
                    g->second_d2[p] = near, g->second_lap[p] = g->near_lap[p], g->second_side[p] = g->near_side[p],
                    g->second_route[p] = g->near_route[p];
                g->near_d2[p] = e, g->near_lap[p] = lap, g->near_side[p] = side, g->near_route[p] = (u8)route;
                // If the second lies in the same section as the new nearest, it is cleared. This
                // keeps the second stamp always in a different section from the nearest.
                if (same && g->second_d2[p] < 1e11f && lap_gap(lap, g->second_lap[p], L) < g->config.section_gap)
                    g->second_d2[p] = 1e12f, g->second_lap[p] = g->second_side[p] = 0.0f, g->second_route[p] = 0;
            } else if (!same) {
                g->second_d2[p] = e, g->second_lap[p] = lap, g->second_side[p] = side, g->second_route[p] = (u8)route;
            }
        }
}

void BM_StampAndRoadFieldPeer(benchmark::State& state) {
    TerrainScene& s = terrain_scene();
    const DvTrack* t = &s.track;
    // step is about 4 m of samples and at least 1. At a spacing of 2 m it is 2.
    u32 n = t->count, step = (u32)fmax(1.0, floor(4.0 / t->spacing + 0.5)), dim = s.hf.dimension;
    BenchWall wall;
    for (auto _ : state) {
        reset_rows(&s.gen, &s.hf, 0, dim);
        for (u32 m = 0; m < n; m += step) {
            // The last segment is clamped to n, and u % n wraps it to sample 0 to close the loop,
            // while u - m keeps its real length. With n = 1001 and m = 1000, the end is sample 0
            // and k is 1.
            u32 u = m + step < n ? m + step : n;
            peer_stamp_segment(&s, 0, m, u % n, u - m);
        }
        // Routes 1 and up are the shortcuts. Each is stamped from its first to its last sample,
        // with no wrap.
        for (u32 r = 1; r <= t->shortcut_count; ++r)
            for (u32 m = t->shortcuts[r - 1].first; m < t->shortcuts[r - 1].last; m += step) {
                u32 u = m + step < t->shortcuts[r - 1].last ? m + step : t->shortcuts[r - 1].last;
                peer_stamp_segment(&s, r, m, u, u - m);
            }
        for (u64 p = 0; p < (u64)dim * dim; ++p) {
            // The road field clamps the distance to 255, then stores it as f32, copies the nearest
            // lap, and keeps a half-precision copy.
            f32 d = fminf(sqrtf(s.gen.near_d2[p]), 255.0f);
            s.hf.road_distance[p] = d;
            s.hf.lap_distance[p] = s.gen.near_lap[p];
            s.gen.road_distance16[p] = dv_half_truncate(d);
        }
    }
    // The peer runs once on one thread and is reported under both lane keys, so each lane count
    // gets a peer ratio.
    for (i64 lanes : {1, 4}) {
        char key[64];
        snprintf(key, sizeof key, "stamp_road_field/%d", (int)lanes);
        bench_ratio(state, key, BENCH_PEER, wall.seconds_per_iteration(state));
    }
}

// ---------------------------------------------------------------------------------------------
// Terrain rows

void rows_lane(void* user, u32 lane, u32 lanes) {
    TerrainScene* s = (TerrainScene*)user;
    u64 r = lane_range(lane, lanes, s->hf.dimension);
    // Each lane writes only the row slices of heights inside its own range.
    for (u32 j = (u32)r; j < (u32)(r >> 32); ++j)
        dv_terrain_row(&s->gen, &s->track, &s->hf, j, s->heights.data() + (size_t)j * s->hf.dimension);
}

void BM_TerrainRows(benchmark::State& state) {
    TerrainScene& s = terrain_scene();
    BenchLaneGroup* g = bench_lanes((u32)state.range(0));
    BenchWall wall;
    // The iteration count is fixed at 3 at registration.
    for (auto _ : state) bench_lanes_run(g, rows_lane, &s);
    char key[64];
    snprintf(key, sizeof key, "terrain_rows/%d", (int)state.range(0));
    bench_ratio(state, key, BENCH_OURS, wall.seconds_per_iteration(state));
}

// The peer: every point's height from the public height functions in one loop (the strip left out).
void BM_TerrainRowsPeer(benchmark::State& state) {
    TerrainScene& s = terrain_scene();
    const DvTerrainGen* g = &s.gen;
    const DvHeightfield* hf = &s.hf;
    const DvTerrainConfig* c = &g->config;
    u32 dim = hf->dimension;
    BenchWall wall;
    for (auto _ : state)
        for (u32 j = 0; j < dim; ++j)
            for (u32 i = 0; i < dim; ++i) {
                u64 p = (u64)i + (u64)j * dim;
                f64 x = (f64)hf->origin_x + (f64)i * hf->cell, z = (f64)hf->origin_z + (f64)j * hf->cell;
                // b is the base height and n the ridged height built on b. Outside the band, the
                // height stays n.
                f64 d1 = sqrt((f64)g->near_d2[p]), b = dv_terrain_height(g, x, z), n = dv_terrain_ridges(g, x, z, b), h = n;
                if (d1 <= c->band) {
                    f64 c1 = dv_road_height(g, &s.track, x, z, d1, g->near_lap[p], g->near_side[p], b, g->near_route[p]);
                    // s1 ramps from 0 to 1 over the last 20 m of the band, and s*s*(3 - 2s)
                    // smooths that ramp. With band 180 and d1 = 170, s1 is 0.5, so the height is
                    // halfway between the road height and n.
                    f64 s1 = fmin(fmax((d1 - (c->band - 20.0)) / 20.0, 0.0), 1.0);
                    h = c1 + (n - c1) * s1 * s1 * (3.0 - 2.0 * s1);
                    // sep measures how far the second stamp lies beyond the nearest, relative to
                    // section_blend. With a blend of 30 and a gap of 15, sep is 0.5.
                    f64 d2 = sqrt((f64)g->second_d2[p]), sep = fmin(fmax((d2 - d1) / c->section_blend, 0.0), 1.0);
                    // E ramps from 0 to 1 over the 6 m past the road half-width plus the shoulder.
                    f64 E = fmin(fmax((d1 - (hf->road_half_width + c->shoulder)) / 6.0, 0.0), 1.0);
                    // F weights the second section's height and is at most 0.5. With E = 1 and sep
                    // = 0, two equidistant sections mix half and half. F is zero on the road and
                    // when the second stamp is far.
                    f64 F = E * E * (3.0 - 2.0 * E) * 0.5 * (1.0 - sep * sep * (3.0 - 2.0 * sep));
                    if (F > 0.0) {
                        f64 g2 = n;
                        // A second stamp inside the band gets the same road blend. Outside the
                        // band, its height is n.
                        if (d2 < c->band) {
                            f64 c2 = dv_road_height(g, &s.track, x, z, d2, g->second_lap[p], g->second_side[p], b,
                                                    g->second_route[p]);
                            f64 s2 = fmin(fmax((d2 - (c->band - 20.0)) / 20.0, 0.0), 1.0);
                            g2 = c2 + (n - c2) * s2 * s2 * (3.0 - 2.0 * s2);
                        }
                        h += (g2 - h) * F;
                    }
                }
                s.heights[p] = (f32)h;
            }
    for (i64 lanes : {1, 4}) {
        char key[64];
        snprintf(key, sizeof key, "terrain_rows/%d", (int)lanes);
        bench_ratio(state, key, BENCH_PEER, wall.seconds_per_iteration(state));
    }
}

}  // namespace

// Each peer is registered before its own benchmark. Wall-clock time is used because the lane runs
// do their work off the timing thread.
BENCHMARK(BM_HeightfieldSamplePeer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HeightfieldSample)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StampAndRoadFieldPeer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StampAndRoadField)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
// The terrain rows pair is held to three iterations each.
BENCHMARK(BM_TerrainRowsPeer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TerrainRows)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
