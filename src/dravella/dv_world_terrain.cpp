/*
 * Builds the height of every grid point of the playable square and of the backdrop around it, from
 * noise terrain carved along the track's routes. dv_terrain_gen_init lays out the grids and the
 * per-point records. The lanes then stamp the 4 m route segments into row blocks they claim,
 * keeping a nearest and a second-nearest route record per grid point. dv_road_field_rows turns the
 * nearest records into the road and lap distance grids. dv_terrain_row blends natural and carved
 * height per point and fills the strip of low heights that dv_terrain_backdrop_row reads, so the
 * playable rows a backdrop row reads must be finished first.
 */
#include "dravella/dv_world_terrain.h"

#include <math.h>
#include <string.h>

#include "lib/random.h"
#include "lib/thread_context.h"

// Route records that exist: a stamped squared distance is far below the initial 1e12.
static const f32 kDvStampedBelow = 1e11f;
// How far the backdrop strip looks for the lowest playable height, metres.
static const f64 kDvStripReach = 96.0;

// Smoothstep 3t² − 2t³ with no clamp of its own: callers clamp first, and then 0, 0.5 and 1 map to
// themselves.
static f64 dv_s(f64 t) { return t * t * (3.0 - 2.0 * t); }
static f64 dv_clamp01(f64 v) { return v > 0.0 ? (v < 1.0 ? v : 1.0) : 0.0; }
static f64 dv_clampd(f64 v, f64 lo, f64 hi) { return v < lo ? lo : v > hi ? hi : v; }
// Rises as a goes from 0 to 1 and falls as b does: a = 1 with b = 0 gives 1, and b = 1 gives 0
// whatever a is.
static f64 dv_bump(f64 a, f64 b) { return dv_s(a) * (1.0 - dv_s(b)); }
static f64 dv_lerp(f64 a, f64 b, f64 t) { return a + (b - a) * t; }
static i64 dv_rnd(f64 v) { return (i64)round(v); }
// Floor of v as a grid index limited to [lo, hi] (v may be huge or negative).
static i64 dv_index_floor(f64 v, i64 lo, i64 hi) { return (i64)dv_clampd(floor(v), (f64)lo, (f64)hi); }
// Ceiling counterpart of dv_index_floor; together they give the outer grid indices of a box,
// clamped before the cast so huge or negative values stay in range.
static i64 dv_index_ceil(f64 v, i64 lo, i64 hi) { return (i64)dv_clampd(ceil(v), (f64)lo, (f64)hi); }

// Every generator buffer is 16-byte aligned; `zero` asks for cleared memory, and buffers allocated
// without it are filled by their callers.
static void* dv_gen_alloc(Allocator* a, u64 count, u64 elem, b32 zero) {
    return allocator_alloc(a, count * elem, 16, zero);
}

// Four doubles per plateau (x0, x1, z0, z1): the polygon's bounds grown by apron + 40 m. A polygon
// from x 100 to 200 with a 20 m apron gives x 40 to 260. A polygon with no points keeps inverted
// bounds, so no point falls inside. At least one box is allocated even with no plateaus.
static void dv_gen_plateau_boxes(DvTerrainGen* g, Allocator* build) {
    u32 n = g->config.plateaus.count;
    g->plateau_boxes = (f64*)dv_gen_alloc(build, (u64)KX_MAX(n, 1u) * 4, sizeof(f64), 1);
    const DvTerrainPlateau* p = (const DvTerrainPlateau*)g->config.plateaus.data;
    for (u32 i = 0; i < n; ++i) {
        f64 x0 = 1e30, x1 = -1e30, z0 = 1e30, z1 = -1e30;
        const v2* pts = (const v2*)p[i].polygon.data;
        for (u32 k = 0; k < p[i].polygon.count; ++k) {
            x0 = KX_MIN(x0, (f64)pts[k].x), x1 = KX_MAX(x1, (f64)pts[k].x);
            z0 = KX_MIN(z0, (f64)pts[k].y), z1 = KX_MAX(z1, (f64)pts[k].y);
        }
        f64 grow = (f64)p[i].apron + 40.0;
        f64* box = &g->plateau_boxes[4 * i];
        box[0] = x0 - grow, box[1] = x1 + grow, box[2] = z0 - grow, box[3] = z1 + grow;
    }
}

// Floor, wall and fill values at each track sample, k * spacing along the lap. dv_canyon_carve
// lerps them between samples i0 and i1.
static void dv_gen_sections(DvTerrainGen* g, const DvTrack* t, Allocator* build) {
    u32 n = t->count;
    g->section_floor = (f32*)dv_gen_alloc(build, KX_MAX(n, 1u), sizeof(f32), 1);
    g->section_wall = (f32*)dv_gen_alloc(build, KX_MAX(n, 1u), sizeof(f32), 1);
    g->section_fill = (f32*)dv_gen_alloc(build, KX_MAX(n, 1u), sizeof(f32), 1);
    for (u32 k = 0; k < n; ++k) {
        DvTrackSectionValues v = dv_track_section_at(t, (f32)k * t->spacing);
        g->section_floor[k] = v.floor, g->section_wall[k] = v.wall, g->section_fill[k] = v.fill;
    }
}

// The playable grid: cells = round(size / cell), with one more point than cells per side, centred
// on the config centre. Size 1000 with cell 4 gives 250 cells, 251 points and an origin 500 m
// before the centre. Road and lap distance go to the world allocator and outlive the build; the
// stamping records go to the build allocator. Squared distances start at DV_TERRAIN_UNSTAMPED
// rather than zero, so the first segment always wins.
static void dv_gen_playable(DvTerrainGen* g, const DvTrack* t, DvHeightfield* hf, Allocator* world, Allocator* build) {
    const DvTerrainConfig* c = &g->config;
    hf->cell = c->cell;
    hf->cells = (u32)dv_rnd((f64)c->size / (f64)c->cell);
    hf->dimension = hf->cells + 1;
    hf->extent = (f32)hf->cells * c->cell;
    hf->origin_x = c->center_x - 0.5f * hf->extent;
    hf->origin_z = c->center_z - 0.5f * hf->extent;
    hf->road_half_width = t->half_width;
    u64 n = (u64)hf->dimension * hf->dimension;
    hf->road_distance = (f32*)dv_gen_alloc(world, n, sizeof(f32), 1);
    hf->lap_distance = (f32*)dv_gen_alloc(world, n, sizeof(f32), 1);

    g->near_d2 = (f32*)dv_gen_alloc(build, n, sizeof(f32), 0);
    g->second_d2 = (f32*)dv_gen_alloc(build, n, sizeof(f32), 0);
    for (u64 p = 0; p < n; ++p) g->near_d2[p] = g->second_d2[p] = DV_TERRAIN_UNSTAMPED;
    g->near_lap = (f32*)dv_gen_alloc(build, n, sizeof(f32), 1);
    g->near_side = (f32*)dv_gen_alloc(build, n, sizeof(f32), 1);
    g->second_lap = (f32*)dv_gen_alloc(build, n, sizeof(f32), 1);
    g->second_side = (f32*)dv_gen_alloc(build, n, sizeof(f32), 1);
    g->near_route = (u8*)dv_gen_alloc(build, n, 1, 1);
    g->second_route = (u8*)dv_gen_alloc(build, n, 1, 1);
}

// backdrop_extent is a half size: cells = 2 * ceil(extent / cell). With 3000 m and 32 m cells this
// gives 94 * 2 = 188 cells and 189 points. Both grids share one centre, so strip_first is the
// first backdrop column, and also row, inside the playable square. The strip holds strip_count
// values per playable row.
static void dv_gen_backdrop(DvTerrainGen* g, const DvHeightfield* hf, Allocator* build) {
    const DvTerrainConfig* c = &g->config;
    g->backdrop_cell = c->backdrop_cell;
    g->backdrop_cells = (u32)dv_rnd(2.0 * ceil((f64)c->backdrop_extent / (f64)c->backdrop_cell));
    g->backdrop_dimension = g->backdrop_cells + 1;
    g->backdrop_extent = (f32)g->backdrop_cells * c->backdrop_cell;
    g->backdrop_origin_x = c->center_x - 0.5f * g->backdrop_extent;
    g->backdrop_origin_z = c->center_z - 0.5f * g->backdrop_extent;
    g->strip_first = (u32)KX_MAX(dv_rnd(((f64)hf->origin_x - g->backdrop_origin_x) / c->backdrop_cell) + 1, (i64)0);
    // A playable square narrower than one and a half backdrop cells has no backdrop cell inside it.
    g->strip_count = (u32)KX_MAX(dv_rnd((f64)hf->extent / c->backdrop_cell) - 1, (i64)0);
    g->strip = (f32*)dv_gen_alloc(build, KX_MAX((u64)g->strip_count * hf->dimension, (u64)1), sizeof(f32), 1);
}

// Each slot holds 16 floats as four groups of four, started as empty ranges (lows at 1e30, highs
// at −1e30), so the first value stored sets both ends.
static void dv_gen_noise_ranges(DvTerrainGen* g, Allocator* build) {
    g->noise_ranges = (f32*)dv_gen_alloc(build, DV_NOISE_RANGE_SLOTS * DV_NOISE_RANGE_FLOATS, sizeof(f32), 0);
    for (u32 s = 0; s < DV_NOISE_RANGE_SLOTS; ++s) {
        f32* r = &g->noise_ranges[s * DV_NOISE_RANGE_FLOATS];
        for (u32 k = 0; k < 4; ++k) r[k] = 1e30f, r[4 + k] = -1e30f, r[8 + k] = 1e30f, r[12 + k] = -1e30f;
    }
}

// Fills `count` floats from a mulberry32 sequence started at `state`, so the same seed gives the
// same table.
static f32* dv_gen_points(Allocator* build, u32 count, u32 state) {
    f32* out = (f32*)dv_gen_alloc(build, count, sizeof(f32), 0);
    for (u32 i = 0; i < count; ++i) out[i] = (f32)rng_mulberry32(&state);
    return out;
}

// Three permutations each for the 3D and 2D noise, from fixed seeds. The 2D texels hold every mip
// from 256 down to 1. The loop stops when s halves from 1 to 0, covering nine levels: 4 × (65536 +
// 16384 + … + 1) = 349524 bytes.
static void dv_gen_textures(DvTerrainGen* g, Allocator* build) {
    for (i32 k = 0; k < 3; ++k) {
        noise_perm_init(&g->noise3d_perm[k], 1337 + k, build);
        noise_perm_init(&g->noise2d_perm[k], 1344 + k, build);
    }
    g->cells3d = 8;
    g->cells2d = 16;
    g->points3d = dv_gen_points(build, 8 * 8 * 8 * 3, 1340);
    g->points2d = dv_gen_points(build, 16 * 16 * 16 * 3, 1347);
    g->planes3d = (f32*)dv_gen_alloc(build, 4 * 64 * 64 * 64, sizeof(f32), 1);
    g->planes2d = (f32*)dv_gen_alloc(build, 4 * 256 * 256, sizeof(f32), 1);
    g->texels3d = (u8*)dv_gen_alloc(build, 64 * 64 * 64 * 4, 1, 1);
    u64 mips = 0;
    for (u32 s = 256; s >= 1; s /= 2) mips += (u64)s * s * 4;
    g->texels2d = (u8*)dv_gen_alloc(build, mips, 1, 1);
    g->mip_count2d = 9;
}

// The order matters. The memset leaves every pointer not set here null, and the row and stamp
// functions test for that. dv_gen_backdrop reads the origin and extent that dv_gen_playable writes
// into hf. road_distance16 needs hf->dimension. The three terrain permutations use seeds seed,
// seed + 101 and seed + 202.
void dv_terrain_gen_init(DvTerrainGen* g, const DvTrack* t, const DvTerrainConfig* config, DvHeightfield* hf,
                         Allocator* world, Allocator* build, u32 make_textures) {
    memset(g, 0, sizeof(*g));
    g->config = *config;
    g->make_textures = make_textures;
    for (i32 k = 0; k < 3; ++k) noise_perm_init(&g->perm[k], (i32)(config->seed + 101u * (u32)k), build);
    dv_gen_plateau_boxes(g, build);
    dv_gen_sections(g, t, build);
    dv_gen_playable(g, t, hf, world, build);
    dv_gen_backdrop(g, hf, build);
    dv_gen_noise_ranges(g, build);
    u64 n = (u64)hf->dimension * hf->dimension;
    g->road_distance16 = (u16*)dv_gen_alloc(build, n, sizeof(u16), 1);
    if (make_textures) dv_gen_textures(g, build);
}

// ---------------------------------------------------------------------------------------------
// Stamping and the road field

// A 4 m segment of a route, the route record it gives a point, and the grid points within `band`
// of its bounding box (rows j0 to j1 and columns i0 to i1, inclusive; empty when j0 > j1).
struct DvStampSegment {
    // q is the squared length, set to 1 for a zero-length segment so the projection never divides
    // by zero.
    f32 x0, z0, dx, dz, q;
    f32 m, k;  // first sample index and samples covered
    u32 route;
    i32 i0, i1, j0, j1;
};

// Lap-distance difference folded into [0, L / 2].
static f32 dv_lap_gap(f32 a, f32 b, f32 L) {
    // With L = 1000, laps 990 and 10 are 980 apart, which folds to 20.
    f32 d = fabsf(a - b);
    return d > 0.5f * L ? L - d : d;
}

// The segment from route sample m to route sample u, covering k samples.
static DvStampSegment dv_stamp_make_segment(const DvTerrainGen* g, const DvTrack* t, const DvHeightfield* hf, u32 route,
                                            u32 m, u32 u, u32 k) {
    DvTrackSample a = dv_route_sample(t, (f32)m * t->spacing, route);
    DvTrackSample b = dv_route_sample(t, (f32)u * t->spacing, route);
    // A shortcut segment's sample index m is measured like the main road's, so lap = (m + tt * k)
    // * spacing below gives a lap distance for any route.
    DvStampSegment s = {a.x, a.z, b.x - a.x, b.z - a.z, 0.0f, (f32)m, (f32)k, route, 0, 0, 0, 0};
    s.q = s.dx * s.dx + s.dz * s.dz;
    if (s.q == 0.0f) s.q = 1.0f;
    const f32 band = g->config.band, cell = hf->cell;
    f32 x1 = s.x0 + s.dx, z1 = s.z0 + s.dz;
    f64 minx = KX_MIN(s.x0, x1), maxx = KX_MAX(s.x0, x1), minz = KX_MIN(s.z0, z1), maxz = KX_MAX(s.z0, z1);
    i64 last = (i64)hf->dimension - 1;
    // Indices are clamped to −1 and last + 1 before the min and max with the grid. A box wholly
    // outside the grid therefore ends with j0 > j1 (for example j0 = 0, j1 = −1) and is skipped.
    s.j0 = (i32)KX_MAX((i64)0, dv_index_floor((minz - band - hf->origin_z) / cell, -1, last + 1));
    s.j1 = (i32)KX_MIN(last, dv_index_ceil((maxz + band - hf->origin_z) / cell, -1, last + 1));
    s.i0 = (i32)KX_MAX((i64)0, dv_index_floor((minx - band - hf->origin_x) / cell, -1, last + 1));
    s.i1 = (i32)KX_MIN(last, dv_index_ceil((maxx + band - hf->origin_x) / cell, -1, last + 1));
    return s;
}

// Stamps segment s into the rows [first, end).
static void dv_stamp_segment(DvTerrainGen* g, const DvTrack* t, const DvHeightfield* hf, const DvStampSegment* s,
                             u32 first, u32 end) {
    const f32 cell = hf->cell;
    // Only rows in [first, end) are written. Lanes that hold different row blocks never write the
    // same grid point, so the records need no locking.
    const i64 j0 = KX_MAX((i64)first, (i64)s->j0), j1 = KX_MIN((i64)end - 1, (i64)s->j1);
    const i64 i0 = s->i0, i1 = s->i1;
    const f32 L = t->lap_length, gap = g->config.section_gap, inv_len = 1.0f / sqrtf(s->q);
    for (i64 j = j0; j <= j1; ++j) {
        f32 pz = hf->origin_z + (f32)j * cell;
        for (i64 i = i0; i <= i1; ++i) {
            f32 px = hf->origin_x + (f32)i * cell;
            u64 p = (u64)i + (u64)j * hf->dimension;
            // Projection of the grid point onto the segment, clamped to [0, 1], gives the closest
            // point on the segment and its squared distance e.
            f32 tt = ((px - s->x0) * s->dx + (pz - s->z0) * s->dz) / s->q;
            tt = tt > 0.0f ? (tt < 1.0f ? tt : 1.0f) : 0.0f;
            f32 cx = s->x0 + tt * s->dx, cz = s->z0 + tt * s->dz;
            f32 e = (cx - px) * (cx - px) + (cz - pz) * (cz - pz);
            f32 near = g->near_d2[p];
            // A segment farther than both records changes nothing.
            if (!(e < near || e < g->second_d2[p])) continue;
            f32 lap = (s->m + tt * s->k) * t->spacing;
            // Signed distance across the segment (cross product over its length); the sign tells
            // which side of the route the point is on.
            f32 side = ((cx - px) * s->dz - (cz - pz) * s->dx) * inv_len;
            b32 has = near < kDvStampedBelow;
            // A record within section_gap of lap distance counts as the same stretch. Only a
            // different stretch may become the second record, so the two records describe, for
            // example, the two legs of a hairpin rather than two neighbouring segments of one leg.
            b32 same = has && dv_lap_gap(lap, g->near_lap[p], L) < gap;
            if (e < near) {
                if (has && !same) {
                    g->second_d2[p] = near, g->second_lap[p] = g->near_lap[p];
                    g->second_side[p] = g->near_side[p], g->second_route[p] = g->near_route[p];
                }
                g->near_d2[p] = e, g->near_lap[p] = lap, g->near_side[p] = side, g->near_route[p] = (u8)s->route;
                // The nearest record moves along its stretch as closer segments arrive; a second
                // record taken while it lay farther along may now be the same stretch: drop it.
                if (same && g->second_d2[p] < kDvStampedBelow && dv_lap_gap(lap, g->second_lap[p], L) < gap) {
                    g->second_d2[p] = DV_TERRAIN_UNSTAMPED;
                    g->second_lap[p] = g->second_side[p] = 0.0f, g->second_route[p] = 0;
                }
            } else if (!same) {
                // Closer than the second record only: it replaces the second unless it is the
                // nearest record's own stretch.
                g->second_d2[p] = e, g->second_lap[p] = lap, g->second_side[p] = side, g->second_route[p] = (u8)s->route;
            }
        }
    }
}

// Walks every segment of every route in one order: the main road, then each shortcut. A grid point
// sees the segments in this sequence however the rows are shared out, so its records come out the
// same.
struct DvSegmentWalk {
    u32 route;  // 0 main road, r shortcut r
    u32 m;      // next segment's first sample
    u32 step;   // samples per segment
};

static DvSegmentWalk dv_segment_walk(const DvTrack* t) {
    // About 4 m per segment: spacing 1.5 gives floor(2.67 + 0.5) = 3 samples, or 4.5 m. Spacing
    // over 8 m still steps one sample.
    DvSegmentWalk w = {0, 0, (u32)KX_MAX(1.0, floor(4.0 / (f64)t->spacing + 0.5))};
    return w;
}

static b32 dv_segment_next(const DvTerrainGen* g, const DvTrack* t, const DvHeightfield* hf, DvSegmentWalk* w,
                           DvStampSegment* out) {
    // Shortcut routes beyond DV_TRACK_MAX_SHORTCUTS are never walked.
    const u32 n = t->count, shortcuts = KX_MIN(t->shortcut_count, (u32)DV_TRACK_MAX_SHORTCUTS);
    for (;;) {
        if (w->route == 0) {
            if (w->m < n) {
                u32 m = w->m, u = KX_MIN(m + w->step, n);
                w->m = u;
                *out = dv_stamp_make_segment(g, t, hf, 0, m, u % n, u - m);
                return 1;
            }
        } else if (w->route <= shortcuts) {
            const DvTrackShortcut* sc = &t->shortcuts[w->route - 1];
            // A shortcut runs from its first sample to its last without wrapping; last ≤ first
            // gives it no segments.
            if (w->m < sc->first) w->m = sc->first;
            if (w->m < sc->last) {
                u32 m = w->m, u = KX_MIN(m + w->step, sc->last);
                w->m = u;
                *out = dv_stamp_make_segment(g, t, hf, w->route, m, u, u - m);
                return 1;
            }
        } else {
            return 0;
        }
        w->route += 1;
        w->m = 0;
    }
}

// Must give exactly the number of segments dv_segment_next yields, since the lane's table is sized
// by it: ceil(n / step) for the main road plus ceil((last − first) / step) per shortcut.
static u32 dv_segment_count(const DvTrack* t) {
    const u32 step = dv_segment_walk(t).step;
    u32 count = (t->count + step - 1) / step;
    for (u32 r = 1; r <= KX_MIN(t->shortcut_count, (u32)DV_TRACK_MAX_SHORTCUTS); ++r) {
        const DvTrackShortcut* sc = &t->shortcuts[r - 1];
        if (sc->last > sc->first) count += (sc->last - sc->first + step - 1) / step;
    }
    return count;
}

void dv_route_stamp_rows(DvTerrainGen* g, const DvTrack* t, const DvHeightfield* hf, u32 first, u32 end) {
    // No samples, an empty row range or an uninitialised generator (null records) stamps nothing.
    if (t->count == 0 || first >= end || !g->near_d2) return;
    DvSegmentWalk w = dv_segment_walk(t);
    DvStampSegment s;
    while (dv_segment_next(g, t, hf, &w, &s))
        if (s.j0 < (i32)end && s.j1 >= (i32)first) dv_stamp_segment(g, t, hf, &s, first, end);
}

// Must run before each stamping pass. Otherwise the cursor is already past the last block and
// every claim returns 0. The release store orders it after earlier writes.
void dv_route_stamp_restart(DvTerrainGen* g) {
    __atomic_store_n(&g->stamp_cursor, 0u, __ATOMIC_RELEASE);
}

b32 dv_route_stamp_claim(DvTerrainGen* g, const DvHeightfield* hf, u32* first, u32* end) {
    // The last block may be short: 251 rows in blocks of 16 give 16 blocks, the last covering rows
    // 240 to 250. After the blocks run out, the cursor keeps rising and every claim returns 0.
    const u32 blocks = (hf->dimension + DV_STAMP_BLOCK_ROWS - 1) / DV_STAMP_BLOCK_ROWS;
    // Relaxed: the count only has to hand each block out once; the rows written reach the next
    // stage through the barrier that ends the stamping.
    const u32 block = __atomic_fetch_add(&g->stamp_cursor, 1u, __ATOMIC_RELAXED);
    if (block >= blocks) return 0;
    *first = block * DV_STAMP_BLOCK_ROWS;
    *end = KX_MIN(*first + DV_STAMP_BLOCK_ROWS, hf->dimension);
    return 1;
}

// Making a segment (two route samples and its grid box) costs far more than testing its rows, and
// every block would make every segment again: the lane makes them all once, in its scratch arena,
// before it claims. The table is the same whichever blocks the lane then gets. A thread whose
// scratch cannot hold it (no thread context) makes the segments per block instead.
void dv_route_stamp_lane(DvTerrainGen* g, const DvTrack* t, const DvHeightfield* hf) {
    if (t->count == 0 || !g->near_d2) return;
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    const u32 count = dv_segment_count(t);
    const u64 bytes = (u64)count * sizeof(DvStampSegment);
    DvStampSegment* table = nullptr;
    // The check leaves room for the alignment padding, so a table that would not fit takes the
    // per-block path instead.
    if (arena_remaining(scratch) >= bytes + alignof(DvStampSegment))
        table = (DvStampSegment*)arena_alloc(scratch, bytes, alignof(DvStampSegment), 0);
    if (table) {
        DvSegmentWalk w = dv_segment_walk(t);
        u32 made = 0;
        while (made < count && dv_segment_next(g, t, hf, &w, &table[made])) ++made;
        u32 first, end;
        while (dv_route_stamp_claim(g, hf, &first, &end))
            for (u32 k = 0; k < made; ++k)
                if (table[k].j0 < (i32)end && table[k].j1 >= (i32)first) dv_stamp_segment(g, t, hf, &table[k], first, end);
    } else {
        u32 first, end;
        while (dv_route_stamp_claim(g, hf, &first, &end)) dv_route_stamp_rows(g, t, hf, first, end);
    }
    temp_end(&scope);
}

// Converts to a half-precision bit pattern by truncation. The exponent is rebiased from 127 to 15
// and only the top 10 mantissa bits are kept, with no rounding. Values too small for a normal half
// give signed zero, values too large give infinity, and NaN stays NaN. For example, 1.0 gives
// 0x3C00 and 255.0 gives 0x5BF8 exactly.
u16 dv_half_truncate(f32 v) {
    u32 bits;
    memcpy(&bits, &v, 4);
    u16 sign = (u16)((bits >> 16) & 0x8000u);
    u32 exp = (bits >> 23) & 0xFFu, mant = bits & 0x7FFFFFu;
    if (exp == 0xFFu) return (u16)(sign | 0x7C00u | (mant ? 0x200u : 0u));
    i32 e = (i32)exp - 127 + 15;
    if (e <= 0) return sign;
    if (e >= 31) return (u16)(sign | 0x7C00u);
    return (u16)(sign | ((u32)e << 10) | (mant >> 13));
}

// Runs after all stamping has finished. Distances are capped at 255 m, so unstamped points read
// 255, and their lap distance is the zeroed 0. The half copy carries the same capped distance.
void dv_road_field_rows(DvTerrainGen* g, DvHeightfield* hf, u32 first, u32 end) {
    if (!g->near_d2 || !hf->road_distance) return;
    u32 dim = hf->dimension;
    end = KX_MIN(end, dim);
    for (u64 p = (u64)first * dim; p < (u64)end * dim; ++p) {
        f32 d = KX_MIN(sqrtf(g->near_d2[p]), 255.0f);
        hf->road_distance[p] = d;
        hf->lap_distance[p] = g->near_lap[p];
        g->road_distance16[p] = dv_half_truncate(d);
    }
}

// ---------------------------------------------------------------------------------------------
// Heightfield sample

// The grid cell under world (x, z), coordinates clamped to the grid: its first point's index in
// the grid and the fractions across it.
struct DvHeightfieldCell {
    u64 first;
    f32 fu, fw;
};

static DvHeightfieldCell dv_heightfield_cell(const DvHeightfield* hf, f32 x, f32 z) {
    // u is clamped just below `cells`, so i is at most cells − 1 and the i + 1 and next-row reads
    // stay inside the grid. A point past the far edge reads i = cells − 1 with fu ≈ 1.
    f32 hi = (f32)hf->cells - 0.0001f;
    f32 u = (x - hf->origin_x) / hf->cell, w = (z - hf->origin_z) / hf->cell;
    u = u > 0.0f ? (u < hi ? u : hi) : 0.0f;  // NaN reads as the first column
    w = w > 0.0f ? (w < hi ? w : hi) : 0.0f;
    u32 i = (u32)u, j = (u32)w;
    return DvHeightfieldCell{(u64)j * hf->dimension + i, u - (f32)i, w - (f32)j};
}

static f32 dv_bilinear(f32 v00, f32 v10, f32 v01, f32 v11, f32 fu, f32 fw) {
    f32 a = v00 + (v10 - v00) * fu;
    f32 b = v01 + (v11 - v01) * fu;
    return a + (b - a) * fw;
}

f32 dv_heightfield_sample(const DvHeightfield* hf, u32 grid, f32 x, f32 z) {
    // Any grid id other than the lap distance reads the road distance.
    const f32* v = grid == DV_HEIGHTFIELD_LAP_DISTANCE ? hf->lap_distance : hf->road_distance;
    // Pods and props read the heightfield every step, also while a rebuild has zeroed it.
    if (!v || hf->cells == 0) return grid == DV_HEIGHTFIELD_LAP_DISTANCE ? 0.0f : DV_HEIGHTFIELD_FAR;
    const DvHeightfieldCell c = dv_heightfield_cell(hf, x, z);
    const f32* r0 = v + c.first;
    const f32* r1 = r0 + hf->dimension;
    return dv_bilinear(r0[0], r0[1], r1[0], r1[1], c.fu, c.fw);
}

f32 dv_heightfield_lap_distance(const DvHeightfield* hf, f32 x, f32 z, f32 lap_length) {
    // A zero, negative or NaN lap length takes the plain blend, with no wrap handling.
    if (!(lap_length > 0.0f)) return dv_heightfield_sample(hf, DV_HEIGHTFIELD_LAP_DISTANCE, x, z);
    if (!hf->lap_distance || hf->cells == 0) return 0.0f;
    const DvHeightfieldCell c = dv_heightfield_cell(hf, x, z);
    const f32* r0 = hf->lap_distance + c.first;
    const f32* r1 = r0 + hf->dimension;
    f32 v[4] = {r0[0], r0[1], r1[0], r1[1]};
    // Lap distance drops from the lap length to 0 at the start line: grid points on the far side of
    // the line from the nearest one are read one lap on or back, so the two sides never blend.
    const f32 nearest = v[(c.fu >= 0.5f ? 1 : 0) + (c.fw >= 0.5f ? 2 : 0)];
    const f32 half = 0.5f * lap_length;
    // With L = 1000 and corners 995, 998, 3 and 6 where 998 is nearest, 3 and 6 become 1003 and
    // 1006. A blend of 1001 then wraps to 1.
    for (f32& value : v) {
        if (value - nearest > half) value -= lap_length;
        else if (nearest - value > half) value += lap_length;
    }
    f32 d = dv_bilinear(v[0], v[1], v[2], v[3], c.fu, c.fw);
    d -= lap_length * floorf(d / lap_length);
    return d < lap_length ? d : 0.0f;  // a value a rounding below 0 lands on the lap length
}

// ---------------------------------------------------------------------------------------------
// Natural height

static f64 dv_fbm(const NoisePerm* p, f64 x, f64 z, i32 k) { return noise_simplex2_fbm(p, x, z, k); }

// Each plateau is tested in the warped coordinates its box was grown for. Its height falls from
// the noisy top to the floor over the apron and cliff by distance to the polygon. Taking the max
// means plateaus only raise the ground, and where they overlap the highest wins.
static f64 dv_plateaus(const DvTerrainGen* g, f64 x, f64 z, f64 wx, f64 wz, f64 h) {
    const DvTerrainConfig* c = &g->config;
    const DvTerrainPlateau* p = (const DvTerrainPlateau*)c->plateaus.data;
    for (u32 i = 0; i < c->plateaus.count; ++i) {
        const f64* box = &g->plateau_boxes[4 * i];
        if (wx < box[0] || wx > box[1] || wz < box[2] || wz > box[3]) continue;
        // The top follows the unwarped ground; only the outline wanders with the warp.
        f64 top = (f64)p[i].height + (f64)p[i].top_noise * dv_fbm(&g->perm[2], x / 70.0, z / 70.0, 3);
        f64 d = polygon_distance(wx, wz, (const v2*)p[i].polygon.data, p[i].polygon.count);
        f64 v = (f64)c->floor_height + noise_radial_falloff(d, top - c->floor_height, p[i].apron, p[i].cliff);
        h = KX_MAX(h, v);
    }
    return h;
}

static f64 dv_buttes(const DvTerrainGen* g, f64 wx, f64 wz, f64 h) {
    const DvTerrainConfig* c = &g->config;
    const DvTerrainButte* b = (const DvTerrainButte*)c->buttes.data;
    for (u32 i = 0; i < c->buttes.count; ++i) {
        // The reach box skips buttes whose apron cannot reach the point without computing the
        // angle.
        f64 bx = b[i].x, bz = b[i].z, reach = (f64)b[i].apron + b[i].radius + 30.0;
        if (fabs(wx - bx) > reach || fabs(wz - bz) > reach) continue;
        f64 a = atan2(wz - bz, wx - bx), r = sqrt((wx - bx) * (wx - bx) + (wz - bz) * (wz - bz));
        // The radius wobbles with the angle between 0.85 and 1.15 times the butte radius, with a
        // different pattern per butte position.
        f64 wobble = 1.0 + 0.1 * sin(0.1 * bx + 3.0 * a) + 0.05 * sin(0.13 * bz + 5.0 * a);
        f64 v = (f64)c->floor_height +
                noise_radial_falloff(r - wobble * b[i].radius, (f64)b[i].height - c->floor_height, b[i].apron, b[i].cliff);
        h = KX_MAX(h, v);
    }
    return h;
}

static f64 dv_far_mesas(const DvTerrainGen* g, f64 x, f64 z, f64 wx, f64 wz, f64 h) {
    const DvTerrainConfig* c = &g->config;
    f64 dx = x - c->center_x, dz = z - c->center_z;
    // Mesas start at far_inner_radius from the centre (unwarped) and reach full height 250 m
    // beyond it (0.004 = 1/250).
    f64 q = (sqrt(dx * dx + dz * dz) - c->far_inner_radius) * 0.004;
    if (q < 0.0) return h;
    f64 e = dv_s(KX_MIN(q, 1.0));
    if (e <= 0.0) return h;
    f64 gv = 0.5 + 0.5 * dv_fbm(&g->perm[1], c->far_scale * wx, c->far_scale * wz, 4);
    // K ramps over the 0.1 below the threshold and J over the 0.05 above it, so a low skirt (30%)
    // leads into the mesa body (70%).
    f64 J = dv_clamp01((gv - c->far_threshold) * 20.0), K = dv_clamp01((gv - c->far_threshold + 0.1) * 10.0);
    f64 m = dv_fbm(&g->perm[2], 0.0015 * x, 0.0015 * z, 2);
    f64 mesa = (f64)c->floor_height + (0.75 + 0.5 * m) * c->far_height * e * (0.3 * dv_s(K) + 0.7 * dv_s(J));
    return KX_MAX(h, mesa);
}

// Dunes noise on the floor height, then a warp of the coordinates by two noise fields. Plateaus,
// buttes and the optional far mesas each take the max with the running height, so they only raise
// the dunes. The result is the base height that dv_canyon_carve clamps and dv_terrain_ridges
// details.
f64 dv_terrain_height(const DvTerrainGen* g, f64 x, f64 z) {
    const DvTerrainConfig* c = &g->config;
    f64 ds = c->dunes_scale, ws = c->warp_scale;
    f64 h = (f64)c->floor_height + c->dunes_amplitude * dv_fbm(&g->perm[0], x / ds, z / ds, 3);
    f64 wx = x + c->warp_amplitude * dv_fbm(&g->perm[1], x / ws, z / ws, 3);
    f64 wz = z + c->warp_amplitude * dv_fbm(&g->perm[2], x / ws + 31.7, z / ws - 12.1, 3);
    h = dv_plateaus(g, x, z, wx, wz, h);
    h = dv_buttes(g, wx, wz, h);
    if (c->far_mesas) h = dv_far_mesas(g, x, z, wx, wz, h);
    return h;
}

// Pulls y toward a staircase whose step varies by ±12% with noise. With step 10 and sharpness 0.2,
// the rise happens between 0.4 and 0.6 of each step: y = 33 goes to 30 and y = 37 to 40. Strength
// 0.5 would give 38.5 instead of 40.
f64 dv_terrain_terrace(const DvTerrainGen* g, f64 y, f64 x, f64 z) {
    const DvTerrainConfig* c = &g->config;
    f64 step = c->terrace_step * (1.0 + 0.12 * noise_simplex2(&g->perm[2], 0.004 * x, 0.004 * z));
    f64 sharp = c->terrace_sharpness;
    f64 q = y / step, n = floor(q);
    f64 t = dv_clamp01((q - n - (0.5 - 0.5 * sharp)) / sharp);
    return y + ((n + dv_s(t)) * step - y) * c->terrace_strength;
}

f64 dv_terrain_ridges(const DvTerrainGen* g, f64 x, f64 z, f64 base) {
    const DvTerrainConfig* c = &g->config;
    // Ridge detail is absent up to 3 m above the floor and full from 20 m above, so the lowland
    // stays smooth.
    f64 fade = dv_s(dv_clamp01((base - c->floor_height - 3.0) / 17.0));
    return dv_terrain_terrace(g, base, x, z) + c->rock_detail * noise_ridged2(&g->perm[1], 0.02 * x, 0.02 * z, 3) * fade;
}

// ---------------------------------------------------------------------------------------------
// Canyon carving

f64 dv_canyon_carve(const DvTerrainGen* g, const DvTrack* t, f64 x, f64 z, f64 c, f64 lap, f64 e, f64 base, u32 route) {
    const DvTerrainConfig* cf = &g->config;
    u32 n = t->count;
    // The lap is wrapped into a sample index in [0, n), including negative laps, with f the
    // fraction toward the next sample.
    f64 u = lap / t->spacing, fu = floor(u);
    u32 i0 = (u32)fmod(fmod(fu, (f64)n) + n, (f64)n), i1 = (i0 + 1) % n;
    f64 f = u - fu;
    f64 yc, bank;
    if (route == 0) {
        yc = dv_lerp(t->y[i0], t->y[i1], f);
        bank = dv_lerp(t->bank[i0], t->bank[i1], f);
    } else {
        DvTrackSample s = dv_route_sample(t, (f32)lap, route);
        yc = s.y, bank = s.bank;
    }
    // w12 wanders the floor width by up to ±7 m along the lap.
    f64 w = t->half_width, w12 = 4.0 * sin(0.008 * lap) + 3.0 * sin(0.019 * lap);
    f64 flat = w + 5.0 + w12, edge = flat + cf->shoulder;
    // Bank tilts the road across its width; beyond the edge the tilt holds its edge value.
    f64 yr = yc + dv_clampd(e, -edge, edge) * bank;
    // Inside the flat width: road height plus a crown from full at the centre line to zero at the
    // edge. With flat 15 and crown 0.2, c = 7.5 gives 0.15.
    if (c < flat) return yr + cf->crown * (1.0 - (c / flat) * (c / flat));

    f64 fw = KX_MAX(dv_lerp(g->section_floor[i0], g->section_floor[i1], f) + 5.0 + w12, edge);
    f64 gw = c - fw, cut = 0.0, fill = 0.0;
    if (gw > 0.0) {
        cut = (0.75 + 0.25 * dv_s(dv_clamp01(gw / 18.0))) * gw * dv_lerp(g->section_wall[i0], g->section_wall[i1], f);
        fill = gw * dv_lerp(g->section_fill[i0], g->section_fill[i1], f);
    }
    // The natural ground is clamped into [yr − fill, yr + cut]. Inside the floor width both are 0,
    // giving a flat floor at road height. With wall slope 2, 18 m out the ground can stand at most
    // (0.75 + 0.25) × 18 × 2 = 36 m above the road.
    f64 y = dv_clampd(base, yr - fill, yr + cut);

    f64 K = dv_s(dv_clamp01((c - (fw + 1.0)) / 7.0));
    // The rock treatment applies only to ground standing over 1.5 m above the road, and from 1 m
    // to 8 m past the floor width (K). M and O ramp the terrace and the rock detail in with
    // height.
    if (K > 0.0 && y > yr + 1.5) {
        f64 P = dv_terrain_terrace(g, y, x, z);
        f64 R = 0.35 * dv_fbm(&g->perm[0], 0.08 * x, 0.08 * z, 2);
        f64 S = noise_ridged2(&g->perm[1], 0.02 * x, 0.02 * z, 3);
        f64 M = dv_s(dv_clamp01((y - yr - 1.5) / 4.5)), O = dv_s(dv_clamp01((y - yr - 3.0) / 9.0));
        y += (O * (R + S) * cf->rock_detail + P - y) * M * K;
    }
    if (cf->ledge > 0.0f) {
        f64 m = sin(0.0011 * lap + 0.6);
        // Q runs smoothly from −1 to 1 as m rises from −0.25 to 0.25; it is 0 at m = 0. Its sign
        // flips about every 2860 m along the lap.
        f64 Q = 2.0 * dv_s(dv_clamp01(2.0 * m + 0.5)) - 1.0;
        f64 R2 = dv_s(dv_clamp01((c - edge) / 28.0)), a = fabs(Q) * cf->ledge;
        // The side matching Q's sign is cut down to a ledge below the road, and the other side is
        // raised 1.6 times as much, both ramping in over 28 m past the edge.
        if (Q * e >= 0.0)
            y = KX_MIN(y, yr - a * R2);
        else
            y = KX_MAX(y, yr + 1.6 * a * R2);
    }
    f64 gb = (c - flat - cf->berm_offset) / cf->berm_width;
    f64 G = exp(-gb * gb), B = dv_s(dv_clamp01((c - flat - 0.5) / 5.5));
    // A gaussian berm at berm_offset past the flat width, plus floor noise ramping in from 0.5 to
    // 6 m. Both are weighted by 1 − K, so they stay off the rock walls.
    return y + (1.0 - K) * (cf->berm_height * G + cf->floor_noise * B * dv_fbm(&g->perm[0], 0.05 * x, 0.05 * z, 2));
}

// Lifts the ground beside the road to at least `target` along a set-piece's stretch.
static f64 dv_setpiece_raise(const DvTrack* t, f64 y, f64 c, f64 rho, f64 len, f64 fl, f64 target) {
    f64 w = t->half_width;
    // a ramps in from 70 to 50 m before the start, and b ramps out from 50 to 70 m past the end.
    // rr spreads from w + 4 to w + 10 across, and o fades out 40 to 60 m beyond the floor half
    // width.
    f64 a = dv_s(dv_clamp01((rho + 70.0) * 0.05)), b = dv_s(dv_clamp01((rho - (len + 50.0)) * 0.05));
    f64 rr = dv_s(dv_clamp01((c - (w + 4.0)) / 6.0)), o = dv_s(dv_clamp01((c - (fl + 40.0)) * 0.05));
    // Only raises: ground already above the target is unchanged.
    return y + (1.0 - o) * (1.0 - b) * a * rr * (KX_MAX(y, target) - y);
}

f64 dv_road_height(const DvTerrainGen* g, const DvTrack* t, f64 x, f64 z, f64 c, f64 lap, f64 e, f64 base, u32 route) {
    f64 y0 = dv_canyon_carve(g, t, x, z, c, lap, e, base, route);
    // Set-pieces shape the main road only; shortcuts keep the plain carve.
    if (route != 0) return y0;
    const DvSetpiece* sp = dv_track_setpiece_at(t, (f32)lap, 75.0f);
    if (!sp || sp->kind < 1 || sp->kind > 4) return y0;
    u32 n = t->count;
    f64 L = t->lap_length, w = t->half_width, v = sp->level, q = sp->rise;
    f64 fl = dv_track_floor_half_width(t, (f32)lap);
    // ys is the track height at the sample at or below the lap, not interpolated.
    f64 ys = t->y[(u32)fmod(floor(lap / t->spacing), (f64)n)];
    // rho is the lap distance from the set-piece start, wrapped into (−L/2, L/2]. With L = 1000,
    // start 980 and lap 10, rho = −970 + 1000 = 30.
    f64 rho = lap - sp->start;
    if (rho > 0.5 * L) rho -= L;
    if (rho <= -0.5 * L) rho += L;
    f64 len = (f64)sp->end - sp->start;
    f64 tn = dv_fbm(&g->perm[0], 0.06 * x, 0.06 * z, 3);
    switch (sp->kind) {
        case 1: {  // fluid crossing: a basin beside the road
            f64 T = dv_setpiece_raise(t, y0, c, rho, len, fl, v + q + 1.5 + tn);
            f64 P = dv_bump(dv_clamp01((rho + 35.0) / 40.0), dv_clamp01((rho - (len - 5.0)) / 40.0));
            f64 k = dv_clamp01((c - 0.42 * w) / (w + 4.0 - 0.42 * w)), j = dv_clamp01((c - (fl - 2.0)) / 16.0);
            // The basin deepens from 0.42 w across to the road edge, by 4.6 + 1.2 tn below ys, and
            // shallows again from fl − 2 over 16 m.
            f64 low = ys - dv_bump(k, j) * (1.2 * tn + 4.6);
            return T + (KX_MIN(low, T) - T) * P;
        }
        case 2: {  // canyon passage: high walls
            f64 a = w + 9.0;
            f64 high = ys + dv_bump(dv_clamp01((c - a) / 7.0), dv_clamp01((c - (a + 70.0)) / 80.0)) * (6.0 * tn + 34.0);
            f64 along = dv_bump(dv_clamp01((rho + 8.0) / 14.0), dv_clamp01((rho - (len - 6.0)) / 14.0));
            return y0 + (KX_MAX(high, y0) - y0) * along;
        }
        case 3: {  // gap crossing: a pit under the jump
            f64 T = dv_setpiece_raise(t, y0, c, rho, len, fl, v + q + 3.0 + 2.0 * tn);
            f64 K = dv_bump(dv_clamp01((rho + 1.6) / 2.8), dv_clamp01((rho - (len - 1.2)) / 2.8));
            f64 low = v - 7.0 + 2.5 * tn;
            return T + (1.0 - dv_s(dv_clamp01((c - (fl + 6.0)) / 8.0))) * K * (KX_MIN(low, T) - T);
        }
        default: {  // 4, causeway: low ground either side of the raised road
            f64 T = dv_setpiece_raise(t, y0, c, rho, len, fl, v + q + 3.0 + 2.0 * tn);
            f64 low = v - 6.0 + 2.5 * tn;
            f64 across = dv_bump(dv_clamp01((c - 11.5) / 4.0), dv_clamp01((c - (fl + 6.0)) / 8.0));
            f64 along = dv_bump(dv_clamp01((rho + 22.0) / 24.0), dv_clamp01((rho - (len - 2.0)) / 24.0));
            return T + across * along * (KX_MIN(low, T) - T);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Rows

// Carved height of one route record, blended into the natural height over the band's last 20 m.
static f64 dv_carved_blend(const DvTerrainGen* g, const DvTrack* t, f64 x, f64 z, f64 d, f64 lap, f64 side, f64 base,
                           u32 route, f64 natural) {
    f64 band = g->config.band;
    // The carve gets the unterraced base, while the blend target is the ridged natural height.
    // With band 60, d = 40 is all carved, d = 50 half and d = 60 all natural.
    f64 carved = dv_road_height(g, t, x, z, d, lap, side, base, route);
    return carved + (natural - carved) * dv_s(dv_clamp01((d - (band - 20.0)) / 20.0));
}

static f64 dv_point_height(const DvTerrainGen* g, const DvTrack* t, const DvHeightfield* hf, u64 p, f64 x, f64 z) {
    const DvTerrainConfig* c = &g->config;
    f64 d1 = sqrt((f64)g->near_d2[p]);
    f64 base = dv_terrain_height(g, x, z), natural = dv_terrain_ridges(g, x, z, base);
    // Beyond the band, and for points no segment stamped, the height is natural only.
    if (d1 > c->band) return natural;
    f64 g1 = dv_carved_blend(g, t, x, z, d1, g->near_lap[p], g->near_side[p], base, g->near_route[p], natural);
    f64 d2 = sqrt((f64)g->second_d2[p]);
    f64 sep = dv_clamp01((d2 - d1) / c->section_blend);
    f64 E = dv_clamp01((d1 - ((f64)hf->road_half_width + c->shoulder)) / 6.0);
    // The second record blends in only past the road edge plus shoulder (E over 6 m) and when both
    // stretches are about as near (sep). F is at most 0.5, halfway between the two carves. A
    // missing second record keeps its large initial distance, so sep reaches 1 and F is 0.
    f64 F = dv_s(E) * 0.5 * (1.0 - dv_s(sep));
    if (F <= 0.0) return g1;
    f64 g2 = natural;
    if (d2 < c->band)
        g2 = dv_carved_blend(g, t, x, z, d2, g->second_lap[p], g->second_side[p], base, g->second_route[p], natural);
    return g1 + (g2 - g1) * F;
}

// Lowest of out[c - w .. c + w] clipped to the row; 1e30 when the window misses the row.
static f32 dv_window_min(const f32* v, i64 centre, i64 w, i64 count) {
    i64 a = KX_MAX(centre - w, (i64)0), b = KX_MIN(centre + w, count - 1);
    f32 m = 1e30f;
    for (i64 i = a; i <= b; ++i) m = KX_MIN(m, v[i]);
    return m;
}

// Each call writes its own row and its own strip row only, so rows can run on any lanes. It reads
// the stamped records, so it runs after stamping.
void dv_terrain_row(const DvTerrainGen* g, const DvTrack* t, const DvHeightfield* hf, u32 row, f32* out) {
    u32 dim = hf->dimension;
    f64 z = (f64)hf->origin_z + (f64)row * hf->cell;
    for (u32 i = 0; i < dim; ++i) {
        f64 x = (f64)hf->origin_x + (f64)i * hf->cell;
        out[i] = (f32)dv_point_height(g, t, hf, (u64)i + (u64)row * dim, x, z);
    }
    // The strip is null only on a generator that init has not filled.
    if (!g->strip) return;
    // The window reaches 96 m each side: with 4 m cells, 24 points. Each strip value is the lowest
    // height in that window around the playable column nearest the backdrop column.
    i64 w = (i64)ceil(kDvStripReach / hf->cell);
    u32 L = g->strip_count;
    for (u32 k = 0; k < L; ++k) {
        f64 bx = (f64)(k + g->strip_first) * g->backdrop_cell + g->backdrop_origin_x;
        i64 c = dv_rnd((bx - hf->origin_x) / hf->cell);
        g->strip[k + (u64)row * L] = dv_window_min(out, c, w, dim);
    }
}

// Backdrop rows and columns inside the strip range read the strip; every other point is natural
// ridged height, with no carving. Both grids share one centre, so strip_first serves for rows as
// for columns.
void dv_terrain_backdrop_row(const DvTerrainGen* g, const DvHeightfield* hf, u32 row, f32* out) {
    u32 f0 = g->strip_first, L = g->strip_count;
    f64 z = (f64)g->backdrop_origin_z + (f64)row * g->backdrop_cell;
    b32 row_inside = row >= f0 && row < f0 + L;
    i64 w = (i64)ceil(kDvStripReach / hf->cell);
    i64 jr = dv_rnd((z - hf->origin_z) / hf->cell);
    // q0 to q1 are the playable rows within 96 m of this backdrop row, so with the column windows
    // each value is the minimum over about a 192 m square. Those playable rows must be finished
    // before this row runs.
    i64 q0 = KX_MAX(jr - w, (i64)0), q1 = KX_MIN(jr + w, (i64)hf->dimension - 1);
    for (u32 k = 0; k < g->backdrop_dimension; ++k) {
        f64 x = (f64)g->backdrop_origin_x + (f64)k * g->backdrop_cell;
        if (!row_inside || k < f0 || k >= f0 + L) {
            out[k] = (f32)dv_terrain_ridges(g, x, z, dv_terrain_height(g, x, z));
            continue;
        }
        // Under the playable square the backdrop hides 4 m below the lowest playable height near it.
        f32 m = 1e30f;
        for (i64 q = q0; q <= q1; ++q) m = KX_MIN(m, g->strip[(k - f0) + (u64)q * L]);
        // 1e30 is kept only if the row window misses the grid.
        out[k] = m - 4.0f;
    }
}
