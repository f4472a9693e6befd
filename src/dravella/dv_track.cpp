/*
 * Builds a closed race track from a config and answers queries about positions along it.
 * dv_track_config_validate must pass before dv_track_build is called. The build fits a closed
 * centripetal Catmull-Rom curve through the control points and resamples it at equal arc-length
 * spacing into parallel per-sample arrays. It then runs jumps, tangents and curvature, bank,
 * optional shortcuts and checkpoints, in that order, because each step reads what the one before
 * it wrote. Queries work on the built DvTrack, where lap distance is sample index times spacing.
 * They cover sampling by lap distance on the main road or a shortcut, nearest-point search,
 * section blending and set-piece lookup.
 */
#include "dravella/dv_track.h"

#include <float.h>
#include <math.h>
#include <string.h>

#include "engine/procgen/pg_curve.h"
#include "lib/log.h"
#include "lib/thread_context.h"

static const f32 kDvTrackPi = 3.14159265358979323846f;

// Cubic ease with zero slope at both ends: 0 maps to 0, 0.5 to 0.5 and 1 to 1. Callers clamp u to
// [0, 1] wherever it could stray.
static f32 dv_track_smoothstep(f32 u) { return u * u * (3.0f - 2.0f * u); }
static f32 dv_track_clampf(f32 v, f32 lo, f32 hi) { return v < lo ? lo : v > hi ? hi : v; }
// Wraps any lap distance into [0, L), negatives included: d = -10 with L = 1000 gives 990. The
// second fmodf is needed because fmodf keeps the sign of d.
static f32 dv_track_wrap(f32 d, f32 L) { return fmodf(fmodf(d, L) + L, L); }
// Integer counterpart for sample indices: i = -1 with n = 100 gives 99, and i = 103 gives 3.
static u32 dv_index(i64 i, u32 n) { return (u32)(((i % (i64)n) + (i64)n) % (i64)n); }
// Returns false for NaN and infinities as well as for magnitudes above limit.
static b32 dv_finite_within(f32 v, f32 limit) { return isfinite(v) && fabsf(v) <= limit; }

// Limits that keep a config from scene files or the editor inside what a build can hold: positions
// and profile values (metres), and the counts of the arrays a build walks for every sample.
static const f32 kDvMaxCoordinate = 100000.0f;
static const f32 kDvMinPointGap = 0.001f;  // consecutive control points closer than this count as equal
// Smallest requested spacing between samples, in metres, that validation accepts.
static const f32 kDvMinSampleSpacing = 0.1f;
static const u32 kDvMaxJumps = 64;
static const u32 kDvMaxSections = 256;
// Grid points per side allowed for both the terrain grid and the backdrop grid.
static const u32 kDvMaxGridDimension = 2049;

// ---------------------------------------------------------------------------------------------
// Centre curve and arc length

// Arc-length table of the closed centre curve through the points: n + 1 entries of 200 steps per
// control point, from the calling thread's scratch arena (the caller's scope).
static f64* dv_track_arc_table(Arena* scratch, const PgCurve3* g, u32 n) {
    // Entry i is the sum of chord lengths up to parameter i / n, so a[n] is the lap length. Chords
    // cut corners, so the total slightly undershoots the true arc. Example: 10 control points give
    // n = 2000 chords and 2001 entries.
    f64* a = (f64*)arena_alloc(scratch, (u64)(n + 1) * sizeof(f64), 16, 0);
    v3 prev;
    pg_curve_point_at(&prev, g, 0.0f);
    a[0] = 0.0;
    for (u32 i = 1; i <= n; ++i) {
        v3 p;
        pg_curve_point_at(&p, g, (f32)((f64)i / (f64)n));
        f64 dx = (f64)p.x - (f64)prev.x, dy = (f64)p.y - (f64)prev.y, dz = (f64)p.z - (f64)prev.z;
        a[i] = a[i - 1] + sqrt(dx * dx + dy * dy + dz * dz);
        prev = p;
    }
    return a;
}

// Rounds to the nearest count and never returns fewer than 8. Example: a 1234.5 m lap at 2 m gives
// 617 samples, and dv_track_build then sets the spacing to 1234.5 / 617 ≈ 2.0008 m so the samples
// close the loop evenly.
static u32 dv_track_sample_count(f64 lap, f32 sample_spacing) {
    f64 n = round(lap / (f64)sample_spacing);
    return n < 8.0 ? 8u : (u32)n;
}

// ---------------------------------------------------------------------------------------------
// Validation

static b32 dv_track_refuse(const DvTrackConfig* t, const char* reason) {
    // Logs the name cut to 63 characters and returns 0, so each check can return this call's
    // result directly.
    LOG_ERROR("dravella", "track '%': bad %; the world keeps its last build", fa_str(t->name.value, KX_MIN(t->name.len, 63u)),
              fa_cstr(reason));
    return 0;
}

static b32 dv_track_points_ok(const DvTrackConfig* t, const char** reason) {
    const v3* p = (const v3*)t->points.data;
    u32 n = t->points.count;
    // Each failed check stores a static reason string through the comma expression and returns 0.
    // The caller passes that string to dv_track_refuse.
    if (n < 4 || !p) return *reason = "points (at least 4)", 0;
    if (n > DV_TRACK_MAX_POINTS) return *reason = "points (at most 1024)", 0;
    for (u32 i = 0; i < n; ++i)
        if (!dv_finite_within(p[i].x, kDvMaxCoordinate) || !dv_finite_within(p[i].y, kDvMaxCoordinate) ||
            !dv_finite_within(p[i].z, kDvMaxCoordinate))
            return *reason = "points (coordinates within 100 km)", 0;
    // The loop includes the pair from the last point back to the first, because the curve is built
    // closed.
    for (u32 i = 0; i < n; ++i) {
        const v3* a = &p[i];
        const v3* b = &p[(i + 1) % n];
        f32 dx = b->x - a->x, dy = b->y - a->y, dz = b->z - a->z;
        // Compares squared lengths to avoid a square root. Two consecutive points closer than 1 mm
        // are refused.
        if (dx * dx + dy * dy + dz * dz < kDvMinPointGap * kDvMinPointGap) return *reason = "points (two in a row are equal)", 0;
    }
    return 1;
}

// The lap the build would make must fit the sample limit.
static b32 dv_track_lap_fits(const DvTrackConfig* t) {
    PgCurve3 g;
    // Builds the same closed curve and the same 200-steps-per-point table as dv_track_build, so
    // the lap checked here matches the lap a build would measure.
    pg_catmull_rom_curve(&g, (const v3*)t->points.data, t->points.count, 1, PG_CATMULL_ROM_CENTRIPETAL, 0.5f);
    TempScope scope;
    temp_begin(&scope, tctx_scratch(nullptr));
    u32 n = 200 * t->points.count;
    f64 lap = dv_track_arc_table(scope.arena, &g, n)[n];
    // The table lives only inside this temp scope, so the lap is read out before temp_end releases
    // it.
    temp_end(&scope);
    // Compares the unrounded ratio against DV_TRACK_MAX_SAMPLES; the build rounds it.
    return lap / (f64)t->sample_spacing <= (f64)DV_TRACK_MAX_SAMPLES;
}

static b32 dv_track_arrays_ok(const DvTrackConfig* t, const char** reason) {
    const f32* cps = (const f32*)t->checkpoints.data;
    for (u32 i = 0; i < t->checkpoints.count; ++i)
        if (!(cps[i] >= 0.0f && cps[i] <= 1.0f)) return *reason = "checkpoints (fractions 0 to 1)", 0;
    if (!isfinite(t->bank_factor)) return *reason = "bank_factor", 0;
    if (!(t->max_bank >= 0.0f && t->max_bank <= kDvMaxCoordinate)) return *reason = "max_bank", 0;
    if (!isfinite(t->start_offset)) return *reason = "start_offset", 0;

    const DvTrackJump* j = (const DvTrackJump*)t->jumps.data;
    // A non-zero count with a null array is refused under the same reason as too many entries.
    if (t->jumps.count > kDvMaxJumps || (t->jumps.count && !j)) return *reason = "jumps (at most 64)", 0;
    for (u32 i = 0; i < t->jumps.count; ++i) {
        // at must be a lap fraction, and all five profile values must be finite and within 100 km.
        const f32 v[5] = {j[i].height, j[i].rise, j[i].fall, j[i].dip, j[i].dip_length};
        b32 ok = j[i].at >= 0.0f && j[i].at <= 1.0f;
        for (f32 x : v) ok = ok && dv_finite_within(x, kDvMaxCoordinate);
        if (!ok) return *reason = "jumps (at 0 to 1, values within 100 km)", 0;
    }

    const DvTrackSection* s = (const DvTrackSection*)t->sections.data;
    if (t->sections.count > kDvMaxSections || (t->sections.count && !s)) return *reason = "sections (at most 256)", 0;
    for (u32 i = 0; i < t->sections.count; ++i) {
        b32 ok = s[i].at >= 0.0f && s[i].at <= 1.0f && dv_finite_within(s[i].floor, kDvMaxCoordinate) &&
                 dv_finite_within(s[i].wall, kDvMaxCoordinate) && dv_finite_within(s[i].fill, kDvMaxCoordinate);
        if (!ok) return *reason = "sections (at 0 to 1, values within 100 km)", 0;
    }
    return 1;
}

// Grid points per side of a square of half side `half` at spacing `cell` (rounded cells + 1), or
// above the limit when it does not fit.
static f64 dv_track_grid_dimension(f64 cells) { return isfinite(cells) ? round(cells) + 1.0 : 1e30; }

static b32 dv_track_terrain_ok(const DvTerrainConfig* tr, const char** reason) {
    // The negated positive tests also catch NaN. Example: size 2048 at cell 1 gives 2049 points
    // per side and passes; cell 0.5 gives 4097 and is refused.
    if (!(tr->size > 0.0f && tr->cell > 0.0f) ||
        dv_track_grid_dimension((f64)tr->size / (f64)tr->cell) > (f64)kDvMaxGridDimension)
        return *reason = "terrain size/cell", 0;
    // The backdrop must reach beyond half the terrain size. Its grid counts 2 * ceil(extent /
    // cell) + 1 points, so extent 3000 at cell 4 gives 1501.
    if (!(tr->backdrop_cell > 0.0f && tr->backdrop_extent > 0.5f * tr->size) ||
        dv_track_grid_dimension(2.0 * ceil((f64)tr->backdrop_extent / (f64)tr->backdrop_cell)) > (f64)kDvMaxGridDimension)
        return *reason = "terrain backdrop_cell/backdrop_extent", 0;
    const DvTerrainPlateau* p = (const DvTerrainPlateau*)tr->plateaus.data;
    // A null array with a non-zero count is reported under the polygon reason.
    if (tr->plateaus.count && !p) return *reason = "plateau polygon (at least 3 points)", 0;
    for (u32 i = 0; i < tr->plateaus.count; ++i)
        if (p[i].polygon.count < 3 || !p[i].polygon.data) return *reason = "plateau polygon (at least 3 points)", 0;
    // Each of these divides a height term: zero or less gives no terrain at all.
    struct Scale { f32 value; const char* reason; };
    const Scale scales[] = {
        {tr->dunes_scale, "terrain dunes_scale"},         {tr->warp_scale, "terrain warp_scale"},
        {tr->terrace_step, "terrain terrace_step"},       {tr->terrace_sharpness, "terrain terrace_sharpness"},
        {tr->section_blend, "terrain section_blend"},     {tr->berm_width, "terrain berm_width"},
    };
    // !(value > 0) catches zero, negatives and NaN; isfinite catches +infinity.
    for (const Scale& s : scales)
        if (!(s.value > 0.0f) || !isfinite(s.value)) return *reason = s.reason, 0;
    return 1;
}

b32 dv_track_config_validate(const DvTrackConfig* track, const DvTerrainConfig* terrain) {
    const char* reason = nullptr;
    // Points are checked first because the lap check builds a curve from them. sample_spacing
    // comes before the lap check because it is the divisor there. Only the first failure in this
    // order is logged.
    if (!dv_track_points_ok(track, &reason)) return dv_track_refuse(track, reason);
    if (!(track->sample_spacing >= kDvMinSampleSpacing) || !isfinite(track->sample_spacing))
        return dv_track_refuse(track, "sample_spacing");
    if (!dv_track_lap_fits(track)) return dv_track_refuse(track, "sample_spacing (more than 65536 samples a lap)");
    if (!(track->road_width > 0.0f) || !isfinite(track->road_width)) return dv_track_refuse(track, "road_width");
    if (track->checkpoints.count < 1 || track->checkpoints.count > DV_TRACK_MAX_CHECKPOINTS || !track->checkpoints.data)
        return dv_track_refuse(track, "checkpoints (1..16)");
    if (!dv_track_terrain_ok(terrain, &reason)) return dv_track_refuse(track, reason);
    if (!dv_track_arrays_ok(track, &reason)) return dv_track_refuse(track, reason);
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Build steps

void dv_track_box_filter(const f32* src, f32* dst, u32 count, u32 h) {
    // Circular moving average of 2h + 1 samples that wraps across the lap seam through dv_index.
    // src and dst must be different arrays, since dst[i] is written while later sums still read
    // src. Example h = 2: dst[0] averages src[n-2], src[n-1], src[0], src[1] and src[2].
    for (u32 i = 0; i < count; ++i) {
        f32 sum = 0.0f;
        for (i64 o = -(i64)h; o <= (i64)h; ++o) sum += src[dv_index((i64)i + o, count)];
        dst[i] = sum / (f32)(2 * h + 1);
    }
}

// Samples of `metres` at the track's spacing, rounded half away from zero.
static u32 dv_track_window(const DvTrack* t, f32 metres) { return (u32)roundf(metres / t->spacing); }

void dv_track_apply_jumps(DvTrack* t) {
    const DvTrackJump* jumps = (const DvTrackJump*)t->config.jumps.data;
    f32 L = t->lap_length;
    for (u32 k = 0; k < t->config.jumps.count; ++k) {
        const DvTrackJump* J = &jumps[k];
        f32 r = J->rise, f = J->fall, d = J->dip, q = J->dip_length;
        for (u32 i = 0; i < t->count; ++i) {
            // e is the signed distance of sample i from the jump point at J->at * L. It is folded
            // into [-L/2, L/2] so that a jump near the seam shapes samples on both sides of it.
            f32 e = (f32)i * t->spacing - L * J->at;
            if (e < -0.5f * L) e += L;
            if (e > 0.5f * L) e -= L;
            f32 dh = 0.0f;
            // The profile has four pieces. Outside [-(r+q), f) nothing is added. Over the q metres
            // before the ramp a quarter sine dips to -d. Over the rise r a smoothstep climbs from
            // -d to height, and over the fall f a smoothstep returns to 0. Example r = 10, q = 5,
            // d = 1, height = 3: e = -15 gives 0, e = -10 gives -1, e = -5 gives 1 and e = 0 gives
            // 3.
            if (e <= -(r + q) || e >= f) dh = 0.0f;
            else if (-(r + q) < e && e < -r) dh = -d * sinf(0.5f * kDvTrackPi * (e + r + q) / q);
            else if (-r <= e && e < 0.0f) dh = dv_track_smoothstep((e + r) / r) * (d + J->height) - d;
            else if (0.0f <= e && e < f) dh = (1.0f - dv_track_smoothstep(e / f)) * J->height;
            // Height offsets are added, so overlapping jumps sum.
            t->y[i] += dh;
        }
    }
}

void dv_track_tangents(DvTrack* t, f32* scratch) {
    u32 n = t->count;
    for (u32 i = 0; i < n; ++i) {
        // Central differences over neighbours i-1 and i+1, wrapping at the seam. The tangent is
        // normalised in x-z only.
        u32 a = dv_index((i64)i - 1, n), b = dv_index((i64)i + 1, n);
        f32 dx = t->x[b] - t->x[a], dz = t->z[b] - t->z[a];
        f32 h = sqrtf(dx * dx + dz * dz);
        // Coincident neighbours would divide by zero; h = 1 leaves a zero tangent instead.
        if (h == 0.0f) h = 1.0f;
        t->tangent_x[i] = dx / h;
        t->tangent_z[i] = dz / h;
        // Rise over the 2 * spacing between the neighbours. It reads y, so jumps must already be
        // applied.
        t->slope[i] = (t->y[b] - t->y[a]) * 0.5f / t->spacing;
    }
    // Curvature compares tangents m samples apart on each side, about 3 m and at least 1 sample.
    // It takes the cross product of tangent i with the tangent change and divides by the 2m *
    // spacing between them. Example spacing 1: m = 3 and den = 6.
    u32 m = KX_MAX(1u, dv_track_window(t, 3.0f));
    f32 den = 2.0f * (f32)m * t->spacing;
    for (u32 i = 0; i < n; ++i) {
        u32 a = dv_index((i64)i - (i64)m, n), b = dv_index((i64)i + (i64)m, n);
        scratch[i] = t->tangent_x[i] * (t->tangent_z[b] - t->tangent_z[a]) / den -
                     t->tangent_z[i] * (t->tangent_x[b] - t->tangent_x[a]) / den;
    }
    // Raw curvature is smoothed over about ±6 m into the curvature array, which leaves scratch
    // free for dv_track_bank.
    dv_track_box_filter(scratch, t->curvature, n, dv_track_window(t, 6.0f));
}

void dv_track_bank(DvTrack* t, f32* scratch) {
    for (u32 i = 0; i < t->count; ++i)
        scratch[i] = dv_track_clampf(-t->curvature[i] * t->config.bank_factor, -t->config.max_bank, t->config.max_bank);
    dv_track_box_filter(scratch, t->bank, t->count, dv_track_window(t, 12.0f));
}

static f32 dv_horizontal(f32 ax, f32 az, f32 bx, f32 bz) { return sqrtf((bx - ax) * (bx - ax) + (bz - az) * (bz - az)); }

// Shortcut k: leaves the main road where it comes back closest, 13 % of a lap further on.
static void dv_track_shortcut_build(DvTrack* t, u32 k, Allocator* a) {
    f32 L = t->lap_length;
    // Shortcut 0 tries exits at 0.14 to 0.26 of the lap, paired with rejoins at 0.27 to 0.39. Any
    // other k uses 0.60 to 0.72 with 0.73 to 0.85. Each pair is 0.13 of a lap apart along the
    // road.
    f32 W = k == 0 ? 0.14f : 0.6f, Y = k == 0 ? 0.27f : 0.73f;
    f32 start = 0.0f, best = 0.0f;
    for (u32 c = 0; c <= 12; ++c) {
        f32 at = (W + 0.01f * (f32)c) * L;
        DvTrackSample p = dv_track_sample(t, at), q = dv_track_sample(t, (Y + 0.01f * (f32)c) * L);
        // The score is the along-road span minus the straight gap, so the highest score is the
        // pair with the smallest horizontal gap. c == 0 seeds best.
        f32 score = 0.13f * L - dv_horizontal(p.x, p.z, q.x, q.z);
        if (c == 0 || score > best) {
            best = score;
            start = at;
        }
    }
    DvTrackShortcut* s = &t->shortcuts[t->shortcut_count];
    // Both ends snap down to whole main-road sample indices. The shortcut gets one sample per main
    // sample from first to last, n + 1 in all. Example: spacing 2 and start 281.3 give first 140
    // and start 280.
    s->first = (u32)(start / t->spacing);
    s->last = (u32)((start + 0.13f * L) / t->spacing);
    s->start = (f32)s->first * t->spacing;
    s->end = (f32)s->last * t->spacing;
    s->half_width = 18.0f;
    u32 n = s->last - s->first;
    s->samples = (DvTrackSample*)allocator_alloc(a, (u64)(n + 1) * sizeof(DvTrackSample), 16, 1);

    DvTrackSample A = dv_track_sample(t, s->start), B = dv_track_sample(t, s->end);
    f32 w = dv_horizontal(A.x, A.z, B.x, B.z);
    v3 p0 = {A.x, 0.0f, A.z}, p3 = {B.x, 0.0f, B.z};
    // The inner points p1 and p2 sit 0.27 of the straight gap out along A's tangent and back along
    // B's tangent. y stays 0 because height is computed separately.
    v3 p1 = {p0.x + 0.27f * w * A.tangent_x, 0.0f, p0.z + 0.27f * w * A.tangent_z};
    v3 p2 = {p3.x - 0.27f * w * B.tangent_x, 0.0f, p3.z - 0.27f * w * B.tangent_z};
    PgCurve3 plan;
    pg_curve_segment_cubic(&plan, &p0, &p1, &p2, &p3);
    for (u32 j = s->first; j <= s->last; ++j) {
        f32 u = (f32)(j - s->first) / (f32)n;
        v3 b;
        pg_curve_point_at(&b, &plan, u);
        // The target height blends from A.y to B.y and adds a 6 m sine hump that peaks mid-way. g
        // ramps in over the first 18 % of u and fade ramps out over the last 18 %, so both ends
        // keep the main road's height my. At u = 0.5 both are 1 and y is the target.
        f32 base = A.y + dv_track_smoothstep(dv_track_clampf(u, 0.0f, 1.0f)) * (B.y - A.y);
        f32 target = base + 6.0f * sinf(kDvTrackPi * u);
        f32 g = dv_track_smoothstep(dv_track_clampf(u * (1.0f / 0.18f), 0.0f, 1.0f));
        f32 fade = 1.0f - dv_track_smoothstep(dv_track_clampf((u - 0.82f) * (1.0f / 0.18f), 0.0f, 1.0f));
        f32 my = t->y[j];
        DvTrackSample* r = &s->samples[j - s->first];
        r->x = b.x;
        r->y = my + (target - my) * fade * g;
        r->z = b.z;
        r->slope = t->slope[j];
        r->curvature = t->curvature[j];
        // Bank is zero on the shortcut and is also cleared on the main road over the same samples.
        r->bank = 0.0f;
        t->bank[j] = 0.0f;
    }
    DvTrackSample* R = s->samples;
    // Tangent, side and slope come from differences over the shortcut's own samples, one-sided at
    // both ends, with the horizontal span floored at 1 mm. length sums 3D chord lengths.
    for (u32 r = 0; r <= n; ++r) {
        const DvTrackSample* P = &R[r > 0 ? r - 1 : 0];
        const DvTrackSample* Q = &R[KX_MIN(r + 1, n)];
        f32 dx = Q->x - P->x, dy = Q->y - P->y, dz = Q->z - P->z;
        f32 h = KX_MAX(0.001f, sqrtf(dx * dx + dz * dz));
        R[r].tangent_x = dx / h;
        R[r].tangent_z = dz / h;
        R[r].side_x = -dz / h;
        R[r].side_z = dx / h;
        R[r].slope = dy / h;
        if (r > 0) {
            f32 ex = R[r].x - R[r - 1].x, ey = R[r].y - R[r - 1].y, ez = R[r].z - R[r - 1].z;
            s->length += sqrtf(ex * ex + ey * ey + ez * ez);
        }
    }
    // Replaces the curvature copied from the main road with the tangent change across neighbours
    // over their horizontal distance. It needs the tangents from the first pass.
    for (u32 r = 0; r <= n; ++r) {
        const DvTrackSample* P = &R[r > 0 ? r - 1 : 0];
        const DvTrackSample* Q = &R[KX_MIN(r + 1, n)];
        f32 h = KX_MAX(0.001f, dv_horizontal(P->x, P->z, Q->x, Q->z));
        R[r].curvature = ((Q->tangent_z - P->tangent_z) * R[r].tangent_x - (Q->tangent_x - P->tangent_x) * R[r].tangent_z) / h;
    }
    t->shortcut_count += 1;
    LOG_INFO("dravella", "shortcut %: % m versus % m main road", fa_u32(k + 1), fa_f32(s->length), fa_f32(s->end - s->start));
}

void dv_track_shortcuts_build(DvTrack* t, Allocator* a) {
    // Each call fills the slot at shortcut_count and increments it.
    for (u32 k = 0; k < DV_TRACK_MAX_SHORTCUTS; ++k) dv_track_shortcut_build(t, k, a);
}

static f32* dv_track_array(Allocator* a, u32 count) { return (f32*)allocator_alloc(a, (u64)count * sizeof(f32), 16, 1); }

DvTrack* dv_track_build(DvTrack* out, const DvTrackConfig* config, Allocator* a) {
    // Zeroing resets shortcut_count and the shortcut lengths, which later steps accumulate from
    // zero.
    memset(out, 0, sizeof(*out));
    out->start_offset = config->start_offset;
    out->half_width = 0.5f * config->road_width;
    // Later steps read points, jumps, bank settings and sections from out->config, not from
    // config.
    dv_track_config_copy(&out->config, config, a);

    PgCurve3 g;
    pg_catmull_rom_curve(&g, (const v3*)out->config.points.data, out->config.points.count, 1, PG_CATMULL_ROM_CENTRIPETAL, 0.5f);
    TempScope scope;
    // The arc table and scratch come from this temp scope, which ends before shortcuts are built.
    // Anything the track keeps is allocated from a.
    temp_begin(&scope, tctx_scratch(a));
    i64 N = 200 * (i64)out->config.points.count;
    const f64* arc = dv_track_arc_table(scope.arena, &g, (u32)N);
    out->lap_length = (f32)arc[N];
    out->count = dv_track_sample_count(arc[N], config->sample_spacing);
    // Spacing is recomputed from the rounded count, so count * spacing equals the lap exactly.
    out->spacing = out->lap_length / (f32)out->count;

    u32 n = out->count;
    out->x = dv_track_array(a, n);
    out->y = dv_track_array(a, n);
    out->z = dv_track_array(a, n);
    out->tangent_x = dv_track_array(a, n);
    out->tangent_z = dv_track_array(a, n);
    out->slope = dv_track_array(a, n);
    out->curvature = dv_track_array(a, n);
    out->bank = dv_track_array(a, n);

    for (u32 i = 0; i < n; ++i) {
        // Target distance s is resampled by equal arc length. The binary search ends with hi at
        // the last entry below s when there is no exact match, so arc[k] <= s < arc[k+1].
        // Interpolating within that chord gives the curve parameter. Example N = 2000, k = 40,
        // arc[40] = 10, arc[41] = 10.5, s = 10.2: t = 40.4 / 2000 = 0.0202.
        f64 s = arc[N] * (f64)i / (f64)n;
        i64 lo = 0, hi = N, k = -1;
        while (lo <= hi) {
            i64 mid = lo + (hi - lo) / 2;
            if (arc[mid] < s) lo = mid + 1;
            else if (arc[mid] > s) hi = mid - 1;
            else {
                k = mid;
                break;
            }
        }
        if (k < 0) k = KX_MAX(hi, (i64)0);
        f64 t = arc[k] == s ? (f64)k / (f64)N : ((f64)k + (s - arc[k]) / (arc[k + 1] - arc[k])) / (f64)N;
        v3 p;
        pg_curve_point_at(&p, &g, (f32)t);
        out->x[i] = p.x;
        out->y[i] = p.y;
        out->z[i] = p.z;
    }

    f32* scratch = (f32*)arena_alloc(scope.arena, (u64)n * sizeof(f32), 16, 0);
    // Jumps change y before slope is taken. Tangents produce the curvature that bank reads, and
    // both use scratch in turn.
    dv_track_apply_jumps(out);
    dv_track_tangents(out, scratch);
    dv_track_bank(out, scratch);
    temp_end(&scope);
    // Shortcuts come after bank because they clear bank over their spans and copy slope and
    // curvature.
    if (config->shortcuts) dv_track_shortcuts_build(out, a);

    KX_ASSERTF(config->checkpoints.count <= DV_TRACK_MAX_CHECKPOINTS,
               "assert triggered: dv_track_build: more gates than DV_TRACK_MAX_CHECKPOINTS");
    // The array always has room for at least one entry.
    out->checkpoint_count = config->checkpoints.count;
    out->checkpoints = (DvTrackCheckpoint*)allocator_alloc(
        a, (u64)KX_MAX(out->checkpoint_count, 1u) * sizeof(DvTrackCheckpoint), 16, 1);
    const f32* fractions = (const f32*)config->checkpoints.data;
    f32 L = out->lap_length;
    for (u32 i = 0; i < out->checkpoint_count; ++i) {
        // A fraction of 1.0 wraps to 0: with L = 1000, fmodf(1000, 1000) = 0, so every checkpoint
        // lies in [0, L).
        f32 d = fmodf(fmodf(L * fractions[i], L) + L, L);
        DvTrackSample s = dv_track_sample(out, d);
        DvTrackCheckpoint* c = &out->checkpoints[i];
        c->index = i;
        c->lap_distance = d;
        c->x = s.x;
        c->y = s.y;
        c->z = s.z;
        c->tangent_x = s.tangent_x;
        c->tangent_z = s.tangent_z;
        c->side_x = s.side_x;
        c->side_z = s.side_z;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Route queries

DvTrackSample dv_track_sample(const DvTrack* t, f32 d) {
    u32 n = t->count;
    if (n == 0) return DvTrackSample{};
    // b is a fractional sample index. % n covers b equal to n when the wrapped distance rounds up
    // to L, and j wraps to 0 so interpolation crosses the seam. Example spacing 2, d = 5: i = 2, j
    // = 3, f = 0.5.
    f32 b = dv_track_wrap(d, t->lap_length) / t->spacing;
    f32 fl = floorf(b);
    u32 i = (u32)fl % n, j = (i + 1) % n;
    f32 f = b - fl;
    DvTrackSample s = {};
    s.x = t->x[i] + (t->x[j] - t->x[i]) * f;
    s.y = t->y[i] + (t->y[j] - t->y[i]) * f;
    s.z = t->z[i] + (t->z[j] - t->z[i]) * f;
    s.slope = t->slope[i] + (t->slope[j] - t->slope[i]) * f;
    s.bank = t->bank[i] + (t->bank[j] - t->bank[i]) * f;
    s.curvature = t->curvature[i] + (t->curvature[j] - t->curvature[i]) * f;
    f32 tx = t->tangent_x[i] + (t->tangent_x[j] - t->tangent_x[i]) * f;
    f32 tz = t->tangent_z[i] + (t->tangent_z[j] - t->tangent_z[i]) * f;
    f32 len = sqrtf(tx * tx + tz * tz);
    // The interpolated tangent is renormalised. If opposite neighbours cancel, len is set to 1 and
    // a zero tangent is returned.
    if (len == 0.0f) len = 1.0f;
    s.tangent_x = tx / len;
    s.tangent_z = tz / len;
    // Side is the tangent turned a quarter turn in the x-z plane.
    s.side_x = -s.tangent_z;
    s.side_z = s.tangent_x;
    return s;
}

DvTrackSample dv_route_sample(const DvTrack* t, f32 d, u32 route) {
    f32 c = dv_track_wrap(d, t->lap_length);
    // Route 0, or any route above shortcut_count, means the main road. Route r uses shortcuts[r-1]
    // only between its start and end, so every route covers the whole lap.
    if (route < 1 || route > t->shortcut_count) return dv_track_sample(t, c);
    const DvTrackShortcut* sc = &t->shortcuts[route - 1];
    if (!(sc->start <= c && c <= sc->end)) return dv_track_sample(t, c);
    u32 last = sc->last - sc->first;
    // u counts shortcut samples from start at the main-road spacing and is clamped to the last
    // one.
    f32 u = dv_track_clampf((c - sc->start) / t->spacing, 0.0f, (f32)last);
    u32 k = (u32)floorf(u);
    f32 f = u - (f32)k;
    const DvTrackSample* P = &sc->samples[k];
    const DvTrackSample* Q = &sc->samples[KX_MIN(k + 1, last)];
    DvTrackSample s = {};
    s.x = P->x + (Q->x - P->x) * f;
    s.y = P->y + (Q->y - P->y) * f;
    s.z = P->z + (Q->z - P->z) * f;
    s.slope = P->slope + (Q->slope - P->slope) * f;
    s.curvature = P->curvature + (Q->curvature - P->curvature) * f;
    // Bank is not interpolated; every shortcut sample has bank 0.
    s.bank = P->bank;
    f32 tx = P->tangent_x + (Q->tangent_x - P->tangent_x) * f;
    f32 tz = P->tangent_z + (Q->tangent_z - P->tangent_z) * f;
    f32 len = sqrtf(tx * tx + tz * tz);
    // A zero-length tangent yields zero tangent and side vectors.
    s.tangent_x = len == 0.0f ? 0.0f : tx / len;
    s.tangent_z = len == 0.0f ? 0.0f : tz / len;
    s.side_x = -s.tangent_z;
    s.side_z = s.tangent_x;
    return s;
}

static f32 dv_dist2(const DvTrack* t, u32 i, f32 x, f32 z) {
    f32 dx = x - t->x[i], dz = z - t->z[i];
    return dx * dx + dz * dz;
}

// Projection of (x, z) onto the main-road segment [a, b]: parameter and squared distance.
static f32 dv_project(const DvTrack* t, u32 a, u32 b, f32 x, f32 z, f32* out_t) {
    f32 sx = t->x[b] - t->x[a], sz = t->z[b] - t->z[a];
    f32 s2 = sx * sx + sz * sz;
    if (s2 == 0.0f) s2 = 1.0f;
    // u is the clamped segment parameter; forcing s2 to 1 avoids a divide when both ends coincide.
    f32 u = dv_track_clampf(((x - t->x[a]) * sx + (z - t->z[a]) * sz) / s2, 0.0f, 1.0f);
    f32 px = t->x[a] + u * sx - x, pz = t->z[a] + u * sz - z;
    *out_t = u;
    return px * px + pz * pz;
}

static u32 dv_track_closest_sample(const DvTrack* t, f32 x, f32 z, i32 hint) {
    u32 n = t->count;
    u32 k = 0;
    // Without a hint, a coarse pass checks every sixth sample. A fine pass then checks the 13
    // samples from e-6 to e+6, wrapping at the seam.
    if (hint < 0) {
        f32 best = dv_dist2(t, 0, x, z);
        for (u32 i = 6; i < n; i += 6) {
            f32 d = dv_dist2(t, i, x, z);
            if (d < best) {
                best = d;
                k = i;
            }
        }
        u32 e = k;
        for (u32 o = 0, i = dv_index((i64)e - 6, n); o <= 12; ++o, i = i + 1 == n ? 0 : i + 1) {
            f32 d = dv_dist2(t, i, x, z);
            if (d < best) {
                best = d;
                k = i;
            }
        }
        return k;
    }
    // With a hint, which is a main-road sample index, the search scans ±ceil(40 / spacing) samples
    // around it. Example spacing 2: 20 each side, 41 samples.
    i64 w = (i64)ceilf(40.0f / t->spacing);
    f32 best = FLT_MAX;
    u32 i = dv_index((i64)hint - w, n);
    k = i;
    for (i64 o = -w; o <= w; ++o, i = i + 1 == n ? 0 : i + 1) {
        f32 d = dv_dist2(t, i, x, z);
        if (d < best) {
            best = d;
            k = i;
        }
    }
    return k;
}

static DvRouteHit dv_route_hit(const DvTrack* t, u32 route, u32 sample, f32 lap, f32 x, f32 z, f32 d2) {
    DvTrackSample S = dv_route_sample(t, lap, route);
    DvRouteHit h = {};
    h.route = route;
    h.sample = sample;
    h.lap_distance = lap;
    h.lap_fraction = lap / t->lap_length;
    // lateral is the signed offset along the route's side vector. distance comes from the caller's
    // squared projection, and height from the route sample.
    h.lateral = (x - S.x) * S.side_x + (z - S.z) * S.side_z;
    h.distance = sqrtf(d2);
    h.height = S.y;
    h.tangent_x = S.tangent_x;
    h.tangent_z = S.tangent_z;
    return h;
}

DvRouteHit dv_track_nearest(const DvTrack* t, f32 x, f32 z, i32 hint) {
    u32 n = t->count;
    if (n == 0) {
        DvRouteHit none = {};
        none.distance = FLT_MAX;
        return none;
    }
    u32 k = dv_track_closest_sample(t, x, z, hint);
    u32 prev = dv_index((i64)k - 1, n), next = dv_index((i64)k + 1, n);
    f32 tp, tn;
    f32 dp = dv_project(t, prev, k, x, z, &tp);
    f32 dn = dv_project(t, k, next, x, z, &tn);
    u32 a = prev;
    f32 u = tp, d2 = dp;
    // The point is projected onto both segments touching k and the closer one is kept. Lap
    // distance is (segment start + u) * spacing, wrapped. Example: k = 10, spacing 2, closer
    // segment 9 to 10 at u = 0.4 gives 18.8 m.
    if (dn < dp) {
        a = k;
        u = tn;
        d2 = dn;
    }
    f32 lap = dv_track_wrap(((f32)a + u) * t->spacing, t->lap_length);
    return dv_route_hit(t, 0, k, lap, x, z, d2);
}

DvRouteHit dv_shortcut_nearest(const DvTrack* t, f32 x, f32 z, i32 hint, u32 route) {
    if (route == 0 || route > t->shortcut_count) return dv_track_nearest(t, x, z, hint);
    const DvTrackShortcut* sc = &t->shortcuts[route - 1];
    // The range is in main-road sample indices. With a hint it narrows to ±ceil(75 / spacing)
    // around it, clamped to the span.
    i64 lo = sc->first, hi = sc->last;
    if (hint >= 0) {
        i64 w = (i64)ceilf(75.0f / t->spacing);
        lo = KX_MAX((i64)sc->first, (i64)hint - w);
        hi = KX_MIN((i64)sc->last, (i64)hint + w);
    }
    // lo >= hi happens when the hint window misses the span. FLT_MAX distance means
    // dv_route_nearest never picks this result.
    if (lo >= hi) {
        DvRouteHit none = {};
        none.route = route;
        none.distance = FLT_MAX;
        return none;
    }
    f32 best = FLT_MAX, best_t = 0.0f, best_len = 0.0f;
    i64 best_i = lo;
    for (i64 i = lo; i < hi; ++i) {
        const DvTrackSample* P = &sc->samples[i - sc->first];
        const DvTrackSample* Q = &sc->samples[i + 1 - sc->first];
        f32 sx = Q->x - P->x, sz = Q->z - P->z;
        f32 s2 = sx * sx + sz * sz;
        f32 u = s2 == 0.0f ? 0.0f : dv_track_clampf(((x - P->x) * sx + (z - P->z) * sz) / s2, 0.0f, 1.0f);
        f32 px = P->x + u * sx - x, pz = P->z + u * sz - z;
        f32 d = px * px + pz * pz;
        // i == lo seeds best on the first segment.
        if (d < best || i == lo) {
            best = d;
            best_i = i;
            best_t = u;
            best_len = sqrtf(s2);
        }
    }
    f32 along = best_len * best_t / KX_MAX(best_len, 0.001f);
    // best_i is a main-road index, so lap is a main-road distance inside the span, and
    // dv_route_hit samples the shortcut there.
    f32 lap = ((f32)best_i + along) * t->spacing;
    return dv_route_hit(t, route, (u32)best_i, lap, x, z, best);
}

DvRouteHit dv_route_nearest(const DvTrack* t, f32 x, f32 z, i32 hint) {
    DvRouteHit best = dv_track_nearest(t, x, z, hint);
    for (u32 r = 1; r <= t->shortcut_count; ++r) {
        DvRouteHit h = dv_shortcut_nearest(t, x, z, hint, r);
        // Strict less-than keeps the main road on ties.
        if (h.distance < best.distance) best = h;
    }
    // A hinted result farther than 60 m triggers one retry without the hint; that retry has hint
    // -1 and cannot recurse again.
    if (hint >= 0 && best.distance > 60.0f) return dv_route_nearest(t, x, z, -1);
    return best;
}

DvTrackSectionValues dv_track_section_at(const DvTrack* t, f32 d) {
    u32 n = t->config.sections.count;
    const DvTrackSection* s = (const DvTrackSection*)t->config.sections.data;
    // With no sections the defaults are floor 14, wall 1.2 and fill 0.6.
    if (n == 0 || !s || t->count == 0) return DvTrackSectionValues{14.0f, 1.2f, 0.6f};
    f32 a = dv_track_wrap(d, t->lap_length) / t->lap_length;
    u32 r = 0, q = n - 1;
    // r is the first section with at > a and q is the one before it, wrapping. With no section
    // beyond a, r = 0 and q = last, blending across the seam. This brackets a correctly when
    // sections are listed in ascending at.
    for (u32 i = 0; i < n; ++i)
        if (s[i].at > a) {
            r = i;
            q = (i + n - 1) % n;
            break;
        }
    f32 num = a - s[q].at;
    if (num < 0.0f) num += 1.0f;
    f32 den = s[r].at - s[q].at;
    // Example: sections at 0.2 and 0.8 with a = 0.9 give r = 0, q = 1, num = 0.1, den = -0.6 + 1 =
    // 0.4 and k = smoothstep(0.25) = 0.15625. With a single section den becomes 1 and both ends
    // share values.
    if (den <= 0.0f) den += 1.0f;
    f32 k = dv_track_smoothstep(dv_track_clampf(num / den, 0.0f, 1.0f));
    return DvTrackSectionValues{s[q].floor + (s[r].floor - s[q].floor) * k, s[q].wall + (s[r].wall - s[q].wall) * k,
                                s[q].fill + (s[r].fill - s[q].fill) * k};
}

f32 dv_track_floor_half_width(const DvTrack* t, f32 d) {
    // The two sines add between -2 m and 12 m to the section's floor value, varying along d.
    return dv_track_section_at(t, d).floor + 5.0f + 4.0f * sinf(0.008f * d) + 3.0f * sinf(0.019f * d);
}

// Lap distance d relative to the set-piece's start, brought to the nearer side of the lap.
static f32 dv_setpiece_offset(const DvTrack* t, const DvSetpiece* p, f32 d) {
    f32 L = t->lap_length;
    // e ends in (-L/2, L/2]. Example: L = 1000, start 950, d = 20 gives e = -930, which becomes
    // 70.
    f32 e = d - p->start;
    if (e > 0.5f * L) e -= L;
    if (e <= -0.5f * L) e += L;
    return e;
}

const DvSetpiece* dv_track_setpiece_at(const DvTrack* t, f32 d, f32 margin) {
    // Returns the first set-piece whose span, widened by margin on both sides, contains d, so list
    // order decides overlaps. The count read is capped at DV_TRACK_MAX_SETPIECES.
    for (u32 i = 0; i < KX_MIN(t->setpiece_count, (u32)DV_TRACK_MAX_SETPIECES); ++i) {
        const DvSetpiece* p = &t->setpieces[i];
        f32 e = dv_setpiece_offset(t, p, d);
        if (-margin <= e && e <= (p->end - p->start) + margin) return p;
    }
    return nullptr;
}

const DvSetpiece* dv_track_setpiece_near(const DvTrack* t, f32 d, f32 x, f32 z) {
    for (u32 i = 0; i < KX_MIN(t->setpiece_count, (u32)DV_TRACK_MAX_SETPIECES); ++i) {
        const DvSetpiece* p = &t->setpieces[i];
        // Only kinds 1, 3 and 4 have margins (45, 8 and 30 m); all other kinds are skipped.
        f32 margin = p->kind == 1 ? 45.0f : p->kind == 3 ? 8.0f : p->kind == 4 ? 30.0f : -1.0f;
        if (margin < 0.0f) continue;
        f32 e = dv_setpiece_offset(t, p, d);
        if (!(-margin <= e && e <= (p->end - p->start) + margin)) continue;
        DvTrackSample P = dv_track_sample(t, d);
        // (x, z) must also lie within radius R of the road centre at d. R is the floor half width
        // at the set-piece's midpoint plus 30 m.
        f32 R = dv_track_floor_half_width(t, 0.5f * (p->start + p->end)) + 30.0f;
        if ((x - P.x) * (x - P.x) + (z - P.z) * (z - P.z) <= R * R) return p;
    }
    return nullptr;
}
