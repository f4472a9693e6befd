/*
 * Decides where each prop of a world stands, and appends one ScatterPlacement per prop to a
 * growing list held in DvPropsContext. dv_props_context_init seeds the random state, sizes a
 * spacing grid over the heightfield and allocates the list. The four passes then each read the
 * track and heightfield and add to that same list and grid. Signs, shoulder rocks and spires take
 * positions, turns, sizes and tints from the context's sequential random state, so the number and
 * order of draws fix the result. The procedural pass instead hands six table entries to
 * pg_scatter_species. Its band weight and accept callbacks, defined here, filter each candidate by
 * road distance and size it from its own hash.
 */
#include "dravella/dv_prop_placement.h"

#include <math.h>
#include <string.h>

#include "dravella/dv_prop_meshes.h"
#include "dravella/dv_props.h"
#include "dravella/dv_world_terrain.h"
#include "engine/rendering/terrain/terrain_heightfield.h"
#include "lib/random.h"

// Yaws are 2 * DV_PROPS_PI times a draw, so a draw's range covers one full turn.
static const f64 DV_PROPS_PI = 3.14159265358979323846;
// The value written to collider_override to ask for a capsule; dv_props_build counts any nonzero
// override as a collider.
static const u32 DV_PROPS_CAPSULE = 1;

// One entry of the procedural species table; `from_edge` bits: 1 the minimum, 2 the maximum
// counts from the road's edge rather than from the route line.
struct DvPropsEntry {
    u32 species;
    // Props per world at density 1 before scaling; dv_props_scatter_species divides it by the
    // entry's area to get a density per square metre.
    u32 count;
    f32 min_distance, max_distance;
    u32 from_edge;
    // min_normal_y, align and spacing pass unchanged into PgScatterSpecies min_up, align and
    // radius.
    f32 min_normal_y, align, spacing;
};

// Row order matters: the row index is both the pg_scatter_species slot and the band index, while
// `species` is the species id the instances become. Small rocks are the only row with bit 2 set,
// so only they get a strip area instead of the square.
static const DvPropsEntry dv_props_entries[DV_PROPS_PROCEDURAL_ENTRIES] = {
    {0, 1500, 9.0f, 150.0f, 0, 0.55f, 0.6f, 1.0f},   // boulders
    {3, 900, 0.8f, 8.0f, 3, 0.7f, 0.6f, 0.0f},       // small rocks at the road edge
    {4, 260, 9.0f, 120.0f, 0, 0.9f, 0.0f, 1.4f},     // cacti
    {5, 220, 2.0f, 60.0f, 1, 0.85f, 0.0f, 0.0f},     // barrel cacti
    {6, 2600, 1.5f, 170.0f, 1, 0.8f, 0.0f, 0.0f},    // shrubs
    {7, 120, 8.0f, 100.0f, 0, 0.88f, 0.0f, 1.0f},    // ocotillo
};

// Every call advances ctx->rng, which is why the passes below draw in a fixed order even where a
// draw ends up unused.
static f64 dv_props_u(DvPropsContext* ctx) { return rng_mulberry32(&ctx->rng); }

// A null heightfield counts as not ready.
static b32 dv_props_ready(const DvHeightfield* hf) { return hf && hf->ready; }

// Falls back to 0 so callers never sample an unready terrain.
static f32 dv_props_height(const DvHeightfield* hf, f32 x, f32 z) {
    return dv_props_ready(hf) ? terrain_height_at(&hf->terrain, x, z) : 0.0f;
}

// Returns DV_HEIGHTFIELD_FAR instead of sampling when the heightfield is null or unready.
static f32 dv_props_road_distance(const DvHeightfield* hf, f32 x, f32 z) {
    return dv_props_ready(hf) ? dv_heightfield_sample(hf, DV_HEIGHTFIELD_ROAD_DISTANCE, x, z) : DV_HEIGHTFIELD_FAR;
}

// Cubic ease 3g² - 2g³; callers clamp g to [0, 1] first. For example g = 0.5 gives 0.5 and g =
// 0.25 gives 0.15625.
static f64 dv_props_smoothstep(f64 g) { return g * g * (3.0 - 2.0 * g); }

// Sets the capsule kind, the vertical offset, the radius and the height; the other collider fields
// are left as they are.
static void dv_props_set_capsule(ScatterPlacement* p, f32 offset_y, f32 radius, f32 height) {
    p->collider_override = DV_PROPS_CAPSULE;
    p->collider_offset[1] = offset_y;
    p->collider_radius = radius;
    p->collider_height = height;
}

// Copies in x, y, z, w order.
static void dv_props_set_rotation(ScatterPlacement* p, quat q) {
    p->rotation[0] = q.x, p->rotation[1] = q.y, p->rotation[2] = q.z, p->rotation[3] = q.w;
}

// Equal RGB gives an uncoloured brightness factor; alpha is always 1.
static void dv_props_set_grey(ScatterPlacement* p, f32 b) {
    p->tint[0] = p->tint[1] = p->tint[2] = b;
    p->tint[3] = 1.0f;
}

void dv_props_context_init(DvPropsContext* ctx, Allocator* a, const DvTrack* track, const DvHeightfield* hf,
                           f64 density, u32 world_seed) {
    memset(ctx, 0, sizeof *ctx);
    // u32 arithmetic wraps, so any seed gives a state. scatter_seed keeps the starting value
    // because the sequential passes advance rng before the procedural pass reads its seed.
    ctx->rng = world_seed * 7919u + 17u;
    ctx->scatter_seed = ctx->rng;
    ctx->track = track;
    ctx->heightfield = hf;
    ctx->density = density;
    ctx->road_half_width = track->half_width;
    const f32 lo_x = hf->origin_x - 64.0f, lo_z = hf->origin_z - 64.0f;
    const f32 hi_x = hf->origin_x + hf->extent + 64.0f, hi_z = hf->origin_z + hf->extent + 64.0f;
    ctx->grid = pg_scatter_grid_create(a, v2{lo_x, lo_z}, v2{hi_x, hi_z}, 8.0f);
    ctx->capacity = 4096;
    // 16-byte aligned; it grows only through dv_props_push, using the same allocator.
    ctx->placements = (ScatterPlacement*)allocator_alloc(a, sizeof(ScatterPlacement) * ctx->capacity, 16, 0);
    ctx->allocator = a;
}

void dv_props_push(DvPropsContext* ctx, const ScatterPlacement* p) {
    // Doubling keeps appends amortised constant: 4096, 8192, 16384 and so on. A pointer taken into
    // placements before a push can go stale after the realloc.
    if (ctx->count == ctx->capacity) {
        ctx->capacity *= 2;
        ctx->placements = (ScatterPlacement*)allocator_realloc(ctx->allocator, ctx->placements,
                                                               sizeof(ScatterPlacement) * ctx->capacity, 0);
    }
    ctx->placements[ctx->count++] = *p;
}

// ---------------------------------------------------------------------------------------------
// Corner signs

static f64 dv_props_abs_curvature(const DvTrack* t, f64 d) { return fabs((f64)dv_track_sample(t, (f32)d).curvature); }

// Walks the lap in 2 m steps. A corner starts where |curvature| reaches 1/55 and lasts while it
// stays at or above 0.8/55; the lower exit threshold keeps a wavering curvature from splitting one
// corner into several.
void dv_props_place_corner_signs(DvPropsContext* ctx) {
    const DvTrack* t = ctx->track;
    const f64 enter = 1.0 / 55.0, stay = 0.8 / 55.0;
    f64 s = 0.0;
    while (s < (f64)t->lap_length) {
        if (dv_props_abs_curvature(t, s) < enter) {
            s += 2.0;
            continue;
        }
        const f64 s0 = s;
        f64 end = s0, best = s0, best_c = -1.0;
        // A corner is scanned for at most 250 m. best keeps the sample of sharpest curvature,
        // which is where the sign group is centred.
        for (; end < s0 + 250.0; end += 2.0) {
            const f64 c = dv_props_abs_curvature(t, end);
            if (c < stay) break;
            if (c > best_c) best_c = c, best = end;
        }
        // Signs go on the side given by the curvature's sign at the sharpest point; zero counts as
        // positive.
        const f64 side = dv_track_sample(t, (f32)best).curvature < 0.0f ? -1.0 : 1.0;
        // One sign per 8 m of corner, rounded and clamped to 2..6. Example: a 30 m corner gives
        // floor(3.75 + 0.5) = 4 signs at best - 9.75, -3.25, +3.25 and +9.75 m, which places them
        // 6.5 m apart and centred on best.
        f64 n = floor((end - s0) / 8.0 + 0.5);
        n = n < 2.0 ? 2.0 : (n > 6.0 ? 6.0 : n);
        for (u32 k = 0; k < (u32)n; ++k) dv_prop_place_sign(ctx, best + ((f64)k - (n - 1.0) / 2.0) * 6.5, side);
        // Skipping 20 m past the corner's end keeps the next group from starting on this corner's
        // tail.
        s = end + 20.0;
    }
}

// Places at most one sign; the guard returns can leave the call placing nothing. A placed sign
// draws exactly one random number, for its variant.
void dv_prop_place_sign(DvPropsContext* ctx, f64 lap_distance, f64 side) {
    const DvHeightfield* hf = ctx->heightfield;
    const f64 hw = ctx->road_half_width;
    const DvTrackSample P = dv_track_sample(ctx->track, (f32)lap_distance);
    // 3.2 m past the road's half width. The position subtracts the side vector times this offset,
    // so side +1 stands toward -side_x, -side_z.
    const f64 off = (hw + 3.2) * side;
    const f32 x = (f32)((f64)P.x - (f64)P.side_x * off), z = (f32)((f64)P.z - (f64)P.side_z * off);
    if (!dv_props_ready(hf) || !terrain_contains_xz(&hf->terrain, x, z, 6.0f)) return;
    const f32 h = terrain_height_at(&hf->terrain, x, z);
    // The road's own height across at that point: a sign beside a cutting or a drop is not placed.
    const f64 reach = hw + 2.0;
    // Because |off| = hw + 3.2 always exceeds reach = hw + 2, the clamp always yields -side *
    // reach: the banked road surface is extended to 2 m past its edge on the sign's side.
    const f64 lateral = -off < -reach ? -reach : (-off > reach ? reach : -off);
    const f64 road = (f64)P.y + lateral * (f64)P.bank;
    // Example: a road centre at y 10 with bank 0.05 and reach 7 gives a road height of 10 ± 0.35,
    // so terrain at 13 fails the 2.5 m limit.
    if (fabs((f64)h - road) > 2.5) return;
    // Yaw from atan2 of the x and z differences turns the sign toward the track point 25 m earlier
    // in lap distance.
    const DvTrackSample Q = dv_track_sample(ctx->track, (f32)(lap_distance - 25.0));
    const f64 yaw = atan2((f64)Q.x - (f64)x, (f64)Q.z - (f64)z);
    ScatterPlacement p = {};
    // Species 8 for side > 0 and 9 otherwise, one per sign mesh.
    p.species = side > 0.0 ? 8u : 9u;
    p.position[0] = x, p.position[1] = h - 0.05f, p.position[2] = z;
    dv_props_set_rotation(&p, quat{0.0f, (f32)sin(yaw / 2.0), 0.0f, (f32)cos(yaw / 2.0)});
    p.scale[0] = p.scale[1] = p.scale[2] = 1.0f;
    p.variant_column = (u32)floor((f64)dv_props_species_variant_count(p.species) * dv_props_u(ctx));
    dv_props_set_grey(&p, 1.0f);
    dv_props_push(ctx, &p);
}

// ---------------------------------------------------------------------------------------------
// Shoulder rocks

void dv_props_scatter_shoulder_rocks(DvPropsContext* ctx) {
    const DvHeightfield* hf = ctx->heightfield;
    const f64 hw = ctx->road_half_width;
    // Spacing of the sample slots along the lap. Density is floored at 0.3, so density 1 gives a
    // slot every 5 m, 0.5 every 10 m, and anything under 0.3 every 16.7 m.
    const f64 step = 5.0 / (ctx->density > 0.3 ? ctx->density : 0.3);
    for (u32 k = 0;; ++k) {
        const f64 s = (f64)k * step;
        if (!(s < (f64)ctx->track->lap_length)) break;
        for (i32 sd = -1; sd <= 1; sd += 2) {
            const f64 side = (f64)sd;
            // Each side of each slot gets a rock candidate with probability 0.28, before the later
            // checks.
            if (dv_props_u(ctx) >= 0.28) continue;
            // Moves the slot by up to ±2 m along the lap.
            const f64 at = s + 4.0 * dv_props_u(ctx) - 2.0;
            const DvTrackSample P = dv_track_sample(ctx->track, (f32)at);
            // These two draws come before the readiness check, so a slot consumes them whether or
            // not the terrain is ready.
            const f64 a = dv_props_u(ctx), b = dv_props_u(ctx);
            if (!dv_props_ready(hf)) continue;
            // Offset from the route line: 2.95 m past the half width, plus up to 0.75 m tied to
            // size through a, plus 9b². Squaring a uniform draw crowds most rocks near the
            // shoulder; b = 0.5 adds only 2.25 m.
            const f64 off = (hw + 2.95 + 0.75 * a + 9.0 * b * b) * side;
            const f32 x = (f32)((f64)P.x + (f64)P.side_x * off), z = (f32)((f64)P.z + (f64)P.side_z * off);
            if (!terrain_contains_xz(&hf->terrain, x, z, 8.0f)) continue;
            v3 n;
            terrain_height_normal_at(&hf->terrain, x, z, &n);
            if (n.y < 0.6f) continue;
            const f32 size = (f32)(0.75 * a + 0.35);
            // size stands in for the rock's radius, which must stay 2.2 m clear of the road edge.
            // Example: hw 5 and size 1.1 need a road distance of at least 8.3 m.
            if (!((f64)dv_props_road_distance(hf, x, z) - size >= hw + 2.2)) continue;
            // Reserves the spot in the shared grid. A clash with an earlier sign or rock drops
            // this rock, and the species draw below is then not taken.
            if (!pg_scatter_grid_try_add(ctx->grid, x, z, 0.9f * size)) continue;
            // One rock in five is species 1, which draws the smaller rock variants 5 and 6; the
            // rest are species 0.
            const u32 species = dv_props_u(ctx) < 0.2 ? 1u : 0u;
            dv_prop_align_to_terrain(ctx, species, x, z, size, n, 1);
        }
    }
}

// Builds and appends one rock that follows the ground. It draws six numbers in a fixed order: yaw,
// height scale, x scale, z scale, brightness and variant.
void dv_prop_align_to_terrain(DvPropsContext* ctx, u32 species, f32 x, f32 z, f32 size, v3 n, b32 with_collider) {
    // Uses the lowest ground under the footprint so that no edge of the rock hangs above a slope.
    const f32 h = dv_props_footprint_height(ctx->heightfield, x, z, size);
    // Lean the rock 40 % of the way from the ground's normal back to straight up.
    const v3 lean = v3_normalize_or_zero(v3{n.x * 0.6f, n.y + (1.0f - n.y) * 0.4f, n.z * 0.6f});
    // Shortest-arc turn from +y to lean: the axis is up × lean = (lean.z, 0, -lean.x) and w = 1 +
    // lean.y, normalized. Straight down has no unique axis and gets a half turn about z. Example:
    // n = (0.6, 0.8, 0) gives a lean of (0.379, 0.925, 0), a tilt of about 22° against the
    // ground's 37°.
    quat tilt = quat_identity();
    if (lean.y <= -1.0f + 1e-6f) {
        tilt = quat{0.0f, 0.0f, 1.0f, 0.0f};
    } else if (!(lean.x == 0.0f && lean.z == 0.0f)) {
        tilt = quat_normalize_or_identity(quat{lean.z, 0.0f, -lean.x, 1.0f + lean.y});
    }
    const f64 yaw = 2.0 * DV_PROPS_PI * dv_props_u(ctx);
    const quat turn = {0.0f, (f32)sin(yaw / 2.0), 0.0f, (f32)cos(yaw / 2.0)};
    const f64 uy = dv_props_u(ctx);
    // The same draw uy sets both height and sink depth, so taller rocks sit deeper: sy spans
    // 0.75..1.1 times size and the sink spans 0.135..0.198 times size.
    const f32 sy = (f32)((0.75 + 0.35 * uy) * size);
    const f32 sx = (f32)((0.85 + 0.4 * dv_props_u(ctx)) * size);
    const f32 sz = (f32)((0.85 + 0.4 * dv_props_u(ctx)) * size);
    const f32 b = (f32)(0.92 + 0.16 * dv_props_u(ctx));
    ScatterPlacement p = {};
    p.species = species;
    p.variant_column = (u32)floor((f64)dv_props_species_variant_count(species) * dv_props_u(ctx));
    p.position[0] = x, p.position[1] = (f32)((f64)h - (0.135 + 0.063 * uy) * size), p.position[2] = z;
    dv_props_set_rotation(&p, quat_mul(tilt, turn));
    p.scale[0] = sx, p.scale[1] = sy, p.scale[2] = sz;
    dv_props_set_grey(&p, b);
    // Rocks of size 0.3 or less get no collider. The capsule radius follows the narrower
    // horizontal scale.
    if (with_collider && size > 0.3f) dv_props_set_capsule(&p, 0.18f * sy - 0.3f, 0.85f * fminf(sx, sz), 1.1f * sy);
    dv_props_push(ctx, &p);
}

// ---------------------------------------------------------------------------------------------
// Spires

static quat dv_props_axis_turn(u32 axis, f64 angle) {
    const f32 s = (f32)sin(angle / 2.0), c = (f32)cos(angle / 2.0);
    return axis == 0 ? quat{s, 0.0f, 0.0f, c} : (axis == 1 ? quat{0.0f, s, 0.0f, c} : quat{0.0f, 0.0f, s, c});
}

void dv_props_scatter_spires(DvPropsContext* ctx) {
    const DvHeightfield* hf = ctx->heightfield;
    // The target count is rounded: density 1 gives 26 spires and 0.5 gives 13. The cap of 900
    // attempts ends the pass early on terrain with few valid spots.
    const u32 target = (u32)floor(ctx->density * 26.0 + 0.5);
    u32 placed = 0;
    for (u32 attempt = 0; attempt < 900 && placed < target; ++attempt) {
        // Drawn before the readiness check, so every attempt consumes them.
        const f64 q1 = dv_props_u(ctx), q2 = dv_props_u(ctx);
        if (!dv_props_ready(hf)) continue;
        // Positions are uniform over the heightfield square inset 30 m on each side.
        const f64 span = (f64)hf->extent - 60.0;
        const f32 x = (f32)(span * q1 + (f64)hf->origin_x + 30.0), z = (f32)(span * q2 + (f64)hf->origin_z + 30.0);
        const f32 r = dv_props_road_distance(hf, x, z);
        // Spires are kept only 16 to 140 m from the road, and only on ground whose normal has a y
        // of at least 0.9.
        if (!(r >= 16.0f && r <= 140.0f)) continue;
        v3 n;
        const f32 height = terrain_height_normal_at(&hf->terrain, x, z, &n);
        if (n.y < 0.9f) continue;
        const f64 q3 = dv_props_u(ctx);
        // Spires within 30 m of the road are scaled by 0.7, so the tallest draw gives 10.5 m
        // instead of 15 m.
        const b32 near = r < 30.0f;
        const f64 shrink = near ? 0.7 : 1.0;
        const f64 tall = (9.0 * q3 + 6.0) * shrink;
        // The grid radius is 0.32 of the height, so a 15 m spire keeps others 4.8 m away. The
        // rotation and width draws happen only after this check succeeds.
        if (!pg_scatter_grid_try_add(ctx->grid, x, z, (f32)(0.32 * (9.0 * q3 + 6.0) * shrink))) continue;
        // A lean of at most ±0.05 rad about x and about z, around a yaw drawn over a full turn.
        const quat tx = dv_props_axis_turn(0, 0.1 * dv_props_u(ctx) - 0.05);
        const quat ty = dv_props_axis_turn(1, 2.0 * DV_PROPS_PI * dv_props_u(ctx));
        const quat tz = dv_props_axis_turn(2, 0.1 * dv_props_u(ctx) - 0.05);
        // Width is 0.9..1.2 times the unshrunk height range, times shrink. The x and z scales are
        // 0.2 of it and the capsule radius is 0.23 of it.
        const f64 w = (9.0 * q3 + 6.0) * (0.3 * dv_props_u(ctx) + 0.9) * shrink;
        const f32 b = (f32)(0.94 + 0.12 * dv_props_u(ctx));
        ScatterPlacement p = {};
        p.species = 2;
        // Species 2 has three variants, so floor(3u) picks 0..2.
        p.variant_column = (u32)floor(3.0 * dv_props_u(ctx));
        p.position[0] = x, p.position[1] = height - 0.4f, p.position[2] = z;
        dv_props_set_rotation(&p, quat_mul(quat_mul(tx, ty), tz));
        p.scale[0] = p.scale[2] = (f32)(0.2 * w);
        p.scale[1] = (f32)tall;
        dv_props_set_grey(&p, b);
        dv_props_set_capsule(&p, -0.1f, (f32)(0.23 * w), (f32)tall);
        dv_props_push(ctx, &p);
        placed += 1;
    }
}

// ---------------------------------------------------------------------------------------------
// Procedural species

DvPropsBand dv_props_band(const DvHeightfield* hf, u32 entry, f32 half_width) {
    // Example with half width 5: shrubs (entry 4, bit 1) get a band of 6.5 to 170 m, and small
    // rocks (bits 1 and 2) get 5.8 to 13 m.
    const DvPropsEntry* e = &dv_props_entries[entry];
    DvPropsBand band = {};
    band.heightfield = hf;
    band.species = e->species;
    band.min_distance = e->min_distance + ((e->from_edge & 1) ? half_width : 0.0f);
    band.max_distance = e->max_distance + ((e->from_edge & 2) ? half_width : 0.0f);
    band.half_width = half_width;
    return band;
}

// A hard 0/1 weight: points inside the band count fully and all others are dropped.
f32 dv_props_road_band_weight(void* user, const PgScatterInstance* point) {
    const DvPropsBand* band = (const DvPropsBand*)user;
    const f32 c = dv_props_road_distance(band->heightfield, point->position.x, point->position.z);
    return c >= band->min_distance && c <= band->max_distance ? 1.0f : 0.0f;
}

// Takes five samples; with size 1 the arms reach 0.7 m, and the lowest sample wins.
f32 dv_props_footprint_height(const DvHeightfield* hf, f32 x, f32 z, f32 size) {
    const f32 r = 0.7f * size;
    f32 h = dv_props_height(hf, x, z);
    h = fminf(h, dv_props_height(hf, x + r, z));
    h = fminf(h, dv_props_height(hf, x - r, z));
    h = fminf(h, dv_props_height(hf, x, z + r));
    h = fminf(h, dv_props_height(hf, x, z - r));
    return h;
}

// For hash floats h, x spans 0.85 + 0.4h, y 0.75 + 0.35h and z 0.85 + 0.4h times size. These are
// the same ranges dv_prop_align_to_terrain draws sequentially.
v3 dv_props_size_jitter(const PgScatterInstance* point, f32 size) {
    const u32 hash = point->hash;
    return v3{size * (0.85f + 0.4f * pg_hash_float(hash, 4)), size * (0.75f + 0.35f * pg_hash_float(hash, 3)),
              size * (0.85f + 0.4f * pg_hash_float(hash, 5))};
}

// Only species 0 can be rejected; every other species is accepted and only resized and lowered.
b32 dv_props_accept_point(void* user, const PgScatterInstance* point) {
    const DvPropsBand* band = (const DvPropsBand*)user;
    // The scatter pass hands the candidate it is about to keep; the contract lets this callback set
    // its height, scale and spacing radius, so the record is written through.
    PgScatterInstance* p = (PgScatterInstance*)point;
    const f32 x = p->position.x, z = p->position.z;
    const f32 c = dv_props_road_distance(band->heightfield, x, z);
    const u32 hash = p->hash;
    switch (band->species) {
        case 0: {
            // Boulder size grows with road distance: g runs from 0 at 12 m to 1 at 90 m. Example:
            // c = 51 gives g = 0.5 and a smoothstep of 0.5. With both hash floats at 0.5, size =
            // 1.6 * 0.5 + 0.95 = 1.75.
            const f64 g0 = ((f64)c - 12.0) / 78.0;
            const f64 g = g0 < 0.0 ? 0.0 : (g0 > 1.0 ? 1.0 : g0);
            const f32 size = (f32)((2.4 * pg_hash_float(hash, 1) + 0.4) * dv_props_smoothstep(g) +
                                   0.9 * pg_hash_float(hash, 0) + 0.5);
            // Rejects a boulder whose edge would come within 3 m of the road's edge.
            if (c - size < band->half_width + 3.0f) return 0;
            // Half of the candidates on near-flat ground (normal y above 0.97) are dropped, chosen
            // by hash channel 2.
            if (p->normal.y > 0.97f && pg_hash_float(hash, 2) < 0.5f) return 0;
            // The spacing radius is 0.9 of the boulder's own size.
            p->radius = 0.9f * size;
            p->scale = dv_props_size_jitter(p, size);
            p->position.y = dv_props_footprint_height(band->heightfield, x, z, size) - 0.18f * p->scale.y;
            break;
        }
        case 3: {
            // Small rocks take sizes of 0.12 + 0.22h.
            const f32 size = 0.22f * pg_hash_float(hash, 0) + 0.12f;
            p->scale = dv_props_size_jitter(p, size);
            p->position.y = dv_props_footprint_height(band->heightfield, x, z, size) - 0.18f * p->scale.y;
            break;
        }
        case 4: {
            const f32 s = 0.65f * pg_hash_float(hash, 0) + 0.7f;
            p->scale = v3{s, s * (0.85f + 0.3f * pg_hash_float(hash, 1)), s};
            p->position.y -= 0.1f;
            break;
        }
        case 5: {
            const f32 s = 0.65f * pg_hash_float(hash, 0) + 0.6f;
            p->scale = v3{s, s * (0.8f + 0.4f * pg_hash_float(hash, 1)), s};
            p->position.y -= 0.05f;
            break;
        }
        case 6: {
            f32 base = 0.64f * pg_hash_float(hash, 0) + 0.44f;
            // Shrubs closer than 14 m to the route line are 20 % smaller.
            if (c < 14.0f) base *= 0.8f;
            p->scale = v3{base * (1.0f + 0.5f * pg_hash_float(hash, 2)), base * (0.875f + 0.5f * pg_hash_float(hash, 3)),
                          base * (1.0f + 0.5f * pg_hash_float(hash, 4))};
            p->position.y -= 0.1f * base;
            break;
        }
        case 7: {
            const f32 s = 0.55f * pg_hash_float(hash, 0) + 0.75f;
            p->scale = v3{s, s, s};
            p->position.y -= 0.05f;
            break;
        }
        default: break;
    }
    return 1;
}

// The user pointer is the heightfield; an unready one gives height 0.
f32 dv_props_height_fn(void* user, f32 x, f32 z) { return dv_props_height((const DvHeightfield*)user, x, z); }

v3* dv_props_normal_fn(v3* out, void* user, f32 x, f32 z) {
    const DvHeightfield* hf = (const DvHeightfield*)user;
    *out = v3{0.0f, 1.0f, 0.0f};
    if (dv_props_ready(hf)) terrain_height_normal_at(&hf->terrain, x, z, out);
    return out;
}

// The variant comes from scatter_species_variant over the species' variant grid. Only species 0
// and 4 get capsules, and species 0 uses the same formula as dv_prop_align_to_terrain.
ScatterPlacement dv_props_point_to_placement(const PgScatterInstance* point, u32 species, const ScatterSpeciesDesc* desc) {
    ScatterPlacement p;
    const ScatterVariantGrid grid = {desc->variant_columns, desc->variant_rows};
    scatter_species_variant(&p, point, &grid);
    p.species = species;
    const f32 sx = point->scale.x, sy = point->scale.y, sz = point->scale.z;
    f32 spread = 0.08f;
    v4 base = {1.0f, 1.0f, 1.0f, 1.0f};
    switch (species) {
        case 0: dv_props_set_capsule(&p, 0.18f * sy - 0.3f, 0.85f * fminf(sx, sz), 1.1f * sy); break;
        case 4:
            // The cactus capsule is 4.5 times the x scale tall, with a radius of 0.34 times it.
            dv_props_set_capsule(&p, -0.1f, 0.34f * sx, 4.5f * sx);
            spread = 0.12f;
            break;
        case 5: spread = 0.1f; break;
        case 6: {
            spread = 0.1f;
            const f32 r2 = point->random[2];
            // Shrubs take one of three base colours by random[2]: below 0.5, below 0.82, or the
            // rest, which gives shares of 50 %, 32 % and 18 %.
            base = dv_prop_mesh_color(r2 < 0.5f ? 0x8C9460u : (r2 < 0.82f ? 0xB09E66u : 0x6C8456u));
            break;
        }
        default: break;
    }
    // Brightness factor of 1 ± spread from random[1]; with the default 0.08 it ranges over
    // 0.92..1.08.
    const f32 k = 1.0f + (2.0f * point->random[1] - 1.0f) * spread;
    p.tint[0] = base.x * k, p.tint[1] = base.y * k, p.tint[2] = base.z * k, p.tint[3] = 1.0f;
    return p;
}

void dv_props_scatter_species(DvPropsContext* ctx, Allocator* a, const ScatterSpeciesDesc* species, f64 density) {
    const DvHeightfield* hf = ctx->heightfield;
    // Places nothing on a null or unready heightfield.
    if (!dv_props_ready(hf)) return;
    const f32 hw = (f32)ctx->road_half_width;
    // The bands must stay in place while pg_scatter_species calls back through pg[i].user.
    DvPropsBand* bands = (DvPropsBand*)allocator_alloc(a, sizeof(DvPropsBand) * DV_PROPS_PROCEDURAL_ENTRIES, 16, 1);
    PgScatterSpecies pg[DV_PROPS_PROCEDURAL_ENTRIES] = {};
    // Side length of the scatter region, the heightfield square inset 12 m on each side as desc
    // sets below.
    const f64 square = (f64)hf->extent - 24.0;
    for (u32 i = 0; i < DV_PROPS_PROCEDURAL_ENTRIES; ++i) {
        const DvPropsEntry* e = &dv_props_entries[i];
        bands[i] = dv_props_band(hf, i, hw);
        // Strip entries spread their count over both sides of the lap; the others spread over the
        // whole square. Example: small rocks with hw 5 on a 3000 m lap give (13 - 5.8) * 2 * 3000
        // = 43200 m², so 900 props make about 0.0208 per m² at density 1.
        const f64 area = (e->from_edge & 2) ? ((f64)bands[i].max_distance - (f64)bands[i].min_distance) * 2.0 *
                                                  (f64)ctx->track->lap_length
                                            : square * square;
        pg[i].density = (f32)((f64)e->count / area * density);
        pg[i].min_up = e->min_normal_y;
        pg[i].align = e->align;
        pg[i].radius = e->spacing;
        pg[i].weight_fn = dv_props_road_band_weight;
        pg[i].accept_fn = dv_props_accept_point;
        pg[i].user = &bands[i];
    }
    PgScatterDesc desc = {};
    desc.region_min = v2{hf->origin_x + 12.0f, hf->origin_z + 12.0f};
    desc.region_max = v2{hf->origin_x + hf->extent - 12.0f, hf->origin_z + hf->extent - 12.0f};
    // Uses the saved starting seed, so this pass does not depend on how many draws the earlier
    // passes took.
    desc.seed = ctx->scatter_seed;
    desc.species = pg;
    desc.species_count = DV_PROPS_PROCEDURAL_ENTRIES;
    desc.height_fn = dv_props_height_fn;
    desc.normal_fn = dv_props_normal_fn;
    desc.user = (void*)hf;
    // The same grid that the signs, shoulder rocks and spires filled.
    desc.grid = ctx->grid;
    PgScatterResult result;
    pg_scatter_species(&desc, a, &result);
    for (u32 i = 0; i < DV_PROPS_PROCEDURAL_ENTRIES; ++i) {
        const u32 s = dv_props_entries[i].species;
        // species_start holds each slot's begin offset plus one extra end entry, so slot i's
        // instances are [start[i], start[i+1]).
        for (u32 k = result.species_start[i]; k < result.species_start[i + 1]; ++k) {
            // The row's species id indexes `species`, which must therefore hold an entry for every
            // id in the table, up to 7.
            const ScatterPlacement p = dv_props_point_to_placement(&result.instances[k], s, &species[s]);
            dv_props_push(ctx, &p);
        }
    }
}
