/*
 * Picks where each world's set-pieces go along a built track, reshapes the road heights for them,
 * and then lays the turbo pads on corner exits. dv_setpiece_place walks the world's table in
 * order. For each entry, dv_setpiece_search tries starts in 20 m steps near the nominal lap
 * fraction. dv_setpiece_clear refuses windows near the lap ends, checkpoints, pads, shortcuts,
 * other stretches of road or set-pieces already placed. dv_setpiece_apply then bends t->y and
 * records the road height, level and rise, and tangents, curvature and bank are recomputed before
 * the next entry. Pads are placed last, so dv_turbo_pad_fits can steer clear of every set-piece.
 */
#include "dravella/dv_setpiece.h"

#include <math.h>
#include <string.h>

#include "lib/log.h"
#include "lib/thread_context.h"

static const f32 kDvSetpiecePi = 3.14159265358979323846f;

// Cubic ease 3u^2 - 2u^3: 0 at u = 0, 1 at u = 1, flat at both ends; u = 0.5 gives 0.5. Callers
// clamp u or keep it inside [0, 1].
static f32 dv_setpiece_smoothstep(f32 u) { return u * u * (3.0f - 2.0f * u); }
static f32 dv_setpiece_clampf(f32 v, f32 lo, f32 hi) { return v < lo ? lo : v > hi ? hi : v; }
// Maps any d into [0, L): -30 with L = 1000 gives 970. The outer fmodf turns the L left after
// adding to a zero remainder back into 0.
static f32 dv_setpiece_wrap(f32 d, f32 L) { return fmodf(fmodf(d, L) + L, L); }

// One entry of a world's table: kind, nominal lap fraction, length and ramp height in metres.
struct DvSetpieceSpec {
    u32 kind;
    // Fraction of the lap the search is centred on; 0.17 on a 4000 m lap is 680 m.
    f32 at;
    // 0 for kinds 0 and 5, whose start and end then coincide.
    f32 length;
    // Only kind 0 reads it; 0 there picks the default height in dv_setpiece_apply.
    f32 height;
};

struct DvSetpieceRow {
    u32 count;
    DvSetpieceSpec entries[DV_TRACK_MAX_SETPIECES];
};

// Per world, in placement order.
static const DvSetpieceRow kDvSetpieceTable[7] = {
    {8, {{0, 0.17f, 0, 6.5f}, {1, 0.27f, 200, 0}, {2, 0.38f, 340, 0}, {0, 0.5f, 0, 4.5f}, {5, 0.58f, 0, 0}, {0, 0.66f, 0, 0},
         {0, 0.8f, 0, 5.5f}, {0, 0.92f, 0, 0}}},
    {7, {{0, 0.17f, 0, 0}, {1, 0.27f, 170, 0}, {2, 0.38f, 300, 0}, {3, 0.5f, 40, 0}, {5, 0.6f, 0, 0}, {0, 0.7f, 0, 0},
         {0, 0.88f, 0, 0}}},
    {7, {{0, 0.17f, 0, 0}, {1, 0.27f, 190, 0}, {2, 0.4f, 280, 0}, {0, 0.52f, 0, 0}, {5, 0.6f, 0, 0}, {1, 0.68f, 160, 0},
         {0, 0.86f, 0, 0}}},
    {7, {{0, 0.17f, 0, 0}, {2, 0.3f, 320, 0}, {3, 0.46f, 46, 0}, {4, 0.64f, 180, 0}, {5, 0.55f, 0, 0}, {0, 0.78f, 0, 0},
         {3, 0.9f, 36, 0}}},
    {6, {{0, 0.17f, 0, 0}, {2, 0.32f, 300, 0}, {3, 0.48f, 42, 0}, {5, 0.58f, 0, 0}, {0, 0.66f, 0, 0}, {0, 0.86f, 0, 0}}},
    {6, {{1, 0.18f, 200, 0}, {0, 0.32f, 0, 2.6f}, {4, 0.46f, 200, 0}, {5, 0.58f, 0, 0}, {1, 0.66f, 180, 0},
         {0, 0.86f, 0, 2.6f}}},
    {6, {{0, 0.17f, 0, 0}, {2, 0.32f, 300, 0}, {3, 0.48f, 44, 0}, {5, 0.58f, 0, 0}, {0, 0.66f, 0, 0}, {0, 0.86f, 0, 0}}},
};

// Clear road a set-piece of kind k keeps before and after its span.
static f32 dv_setpiece_before(u32 k) { return k == 3 ? 95.0f : k == 0 ? 75.0f : 55.0f; }
// Kind 0 keeps 75 m before and 65 m after, kind 3 95 m and 55 m, the rest 55 m each;
// dv_setpiece_clear adds 80 m more around each placed set-piece.
static f32 dv_setpiece_after(u32 k) { return k == 0 ? 65.0f : 55.0f; }

// e brought into (-L/2, L/2].
static f32 dv_half_lap(f32 e, f32 L) {
    // Needs e in (-L, 1.5L], which callers meet by passing i * spacing - s with both terms in [0,
    // L). With L = 3000, 2900 becomes -100.
    if (e > 0.5f * L) e -= L;
    if (e <= -0.5f * L) e += L;
    return e;
}

// Lap distances a and b apart, measured the short way round the lap.
static f32 dv_lap_gap(f32 a, f32 b, f32 L) {
    // With L = 3000, 100 and 2900 are 200 apart, not 2800.
    f32 d = fmodf(fabsf(a - b), L);
    return d > 0.5f * L ? L - d : d;
}

static f32 dv_horizontal2(f32 ax, f32 az, f32 bx, f32 bz) { return (bx - ax) * (bx - ax) + (bz - az) * (bz - az); }

// ---------------------------------------------------------------------------------------------
// Reshaping

void dv_setpiece_ramp(DvTrack* t, f32 at, f32 height, f32 rise, f32 fall, f32 dip, f32 dip_length) {
    // Adds to y a profile in signed lap distance e from `at`. From e = -(rise + dip_length) a sine
    // dip sinks to -dip at e = -rise. A smoothstep then climbs to +height at e = 0, and another
    // falls back to 0 at e = fall. Neighbouring pieces meet at equal heights (-dip at -rise,
    // height at 0). Rise, fall and dip_length divide, so they must be nonzero.
    f32 L = t->lap_length;
    f32 r = rise, f = fall, d = dip, q = dip_length;
    for (u32 i = 0; i < t->count; ++i) {
        f32 e = dv_half_lap((f32)i * t->spacing - at, L);
        f32 dh = 0.0f;
        if (e <= -(r + q) || e >= f) dh = 0.0f;
        else if (e < -r) dh = -d * sinf(0.5f * kDvSetpiecePi * (e + r + q) / q);
        else if (e < 0.0f) dh = dv_setpiece_smoothstep((e + r) / r) * (d + height) - d;
        else dh = (1.0f - dv_setpiece_smoothstep(e / f)) * height;
        t->y[i] += dh;
    }
}

void dv_setpiece_flatten(DvTrack* t, f32 s0, f32 s1, f32 target, f32 blend) {
    // Pulls y toward target. The weight climbs from 0 at blend metres before s0 to 1 at s0, stays
    // 1 up to s1 and drops to 0 at s1 + blend. s1 - s0 must stay under half a lap for the signed
    // distance to hold.
    f32 L = t->lap_length;
    for (u32 i = 0; i < t->count; ++i) {
        f32 e = dv_half_lap((f32)i * t->spacing - s0, L);
        f32 w = (1.0f - dv_setpiece_smoothstep(dv_setpiece_clampf((e - (s1 - s0)) / blend, 0.0f, 1.0f))) *
                dv_setpiece_smoothstep(dv_setpiece_clampf((blend + e) / blend, 0.0f, 1.0f));
        if (w > 0.0f) t->y[i] += (target - t->y[i]) * w;
    }
}

void dv_setpiece_embank(DvTrack* t, const DvSetpiece* p, f32 margin, f32 target) {
    // Works like flatten, with fixed 40 m blends outside a full-weight band reaching margin metres
    // beyond each end of the span. It only raises: where y is already above target, KX_MAX keeps
    // y.
    f32 L = t->lap_length;
    f32 span = p->end - p->start;
    for (u32 i = 0; i < t->count; ++i) {
        f32 e = dv_half_lap((f32)i * t->spacing - p->start, L);
        if (p->kind == 3 && e >= 0.0f && e <= span) continue;  // the gap stays open
        f32 w = (1.0f - dv_setpiece_smoothstep(dv_setpiece_clampf((e - (span + margin)) * 0.025f, 0.0f, 1.0f))) *
                dv_setpiece_smoothstep(dv_setpiece_clampf((e + margin + 40.0f) * 0.025f, 0.0f, 1.0f));
        if (w > 0.0f) t->y[i] = KX_MAX(t->y[i], t->y[i] + (target - t->y[i]) * w);
    }
}

static f32 dv_road_y(const DvTrack* t, f32 d) { return dv_track_sample(t, d).y; }

void dv_setpiece_apply(DvTrack* t, DvSetpiece* p) {
    // Heights are read through dv_track_sample, so each read sees any reshaping done earlier in
    // the same case.
    f32 s0 = p->start, s1 = p->end, c = 0.5f * (s0 + s1);
    switch (p->kind) {
        case 0: {
            // 3.0 m on world 1, 3.6 m elsewhere. With h = 6.5 the climb starts 49.5 m before s0
            // (71.5 m counting the 22 m, 1.4 m dip), and the landing ends 39 m after it.
            f32 h = p->height > 0.0f ? p->height : t->world == 1 ? 3.0f : 3.6f;
            dv_setpiece_ramp(t, s0, h, 3.0f * h + 30.0f, 2.0f * h + 26.0f, 1.4f, 22.0f);
            // Read after the ramp, so it is the lip's height.
            p->road_height = dv_road_y(t, s0);
            break;
        }
        case 1:
            p->road_height = dv_road_y(t, c);
            // The span drops 1.7 m below its centre height, so level sits 0.95 m above the new
            // road and level + rise 2.15 m above it.
            dv_setpiece_flatten(t, s0, s1, p->road_height - 1.7f, 45.0f);
            p->level = p->road_height - 0.75f;
            p->rise = 1.2f;
            break;
        case 2:
            p->road_height = dv_road_y(t, c);
            break;
        case 3: {
            // This read and lowest are both taken before the ramp; lowest is the lowest road point
            // across the gap at sample spacing.
            p->road_height = dv_road_y(t, s0);
            f32 lowest = dv_road_y(t, s0);
            for (f32 s = s0 + t->spacing; s <= s1; s += t->spacing) lowest = KX_MIN(lowest, dv_road_y(t, s));
            // Builds 4.8 m over 55 m up to s0 with a 0.01 m fall, so the lip ends at once instead
            // of easing down.
            dv_setpiece_ramp(t, s0, 4.8f, 55.0f, 0.01f, 0.0f, 1.0f);
            p->rise = 12.0f;
            // level + rise ends 10 m below the lowest gap point. The embank target, lowest - 9,
            // lies 1 m above that, and dv_setpiece_log_clearance reports the result.
            p->level = lowest - 22.0f;
            dv_setpiece_embank(t, p, 8.0f, lowest - 9.0f);
            break;
        }
        case 4: {
            // World 5 uses shallower numbers, but the embank target stays 1 m above level + rise
            // either way: 3.4 - 2.4 on world 5, 12.5 - 11.5 elsewhere.
            b32 marsh = t->world == 5;
            p->road_height = dv_road_y(t, c);
            dv_setpiece_flatten(t, s0, s1, p->road_height, 40.0f);
            p->level = p->road_height - (marsh ? 4.0f : 15.0f);
            p->rise = marsh ? 2.4f : 11.5f;
            dv_setpiece_embank(t, p, 30.0f, p->level + (marsh ? 3.4f : 12.5f));
            break;
        }
        default:  // 5, the beast's lair: a mark only
            break;
    }
}

// ---------------------------------------------------------------------------------------------
// The search

f32 dv_setpiece_window_max(const DvTrack* t, const f32* values, f32 from, f32 to) {
    // Largest absolute value over the window, stepping by spacing and wrapping each point onto the
    // lap, so windows reaching below 0 or past L read from the other end. Returns 0 for an empty
    // window or track.
    if (from > to || t->count == 0) return 0.0f;
    f32 best = 0.0f;
    for (f32 s = from; s <= to; s += t->spacing) {
        u32 i = (u32)(dv_setpiece_wrap(s, t->lap_length) / t->spacing) % t->count;
        best = KX_MAX(best, fabsf(values[i]));
    }
    return best;
}

// A point of the window at lap distance s that lies on or near a shortcut, or near another stretch
// of the main road (one at least 520 m of lap away).
static b32 dv_setpiece_crowded(const DvTrack* t, f32 s) {
    // Tests s against each shortcut's lap range widened by 40 m, every fourth shortcut sample
    // within 150 m, and every eighth main-road sample within 230 m.
    DvTrackSample p = dv_track_sample(t, s);
    for (u32 k = 0; k < t->shortcut_count; ++k) {
        const DvTrackShortcut* sc = &t->shortcuts[k];
        if (s > sc->start - 40.0f && s < sc->end + 40.0f) return 1;
        for (u32 r = 0; r <= sc->last - sc->first; r += 4)
            if (dv_horizontal2(p.x, p.z, sc->samples[r].x, sc->samples[r].z) < 150.0f * 150.0f) return 1;
    }
    for (u32 i = 0; i < t->count; i += 8) {
        // Samples nearer than 520 m round the lap are skipped; they are the window's own road.
        if (dv_lap_gap((f32)i * t->spacing, s, t->lap_length) < 520.0f) continue;
        if (dv_horizontal2(p.x, p.z, t->x[i], t->z[i]) < 230.0f * 230.0f) return 1;
    }
    return 0;
}

b32 dv_setpiece_clear(const DvTrack* t, f32 a, f32 b) {
    f32 L = t->lap_length;
    // Windows within 160 m of either lap end are refused, so a placed set-piece never straddles
    // the wrap.
    if (a < 160.0f || b > L - 160.0f) return 0;
    for (u32 i = 0; i < t->checkpoint_count; ++i) {
        f32 d = t->checkpoints[i].lap_distance;
        if (a - 70.0f < d && d < b + 70.0f) return 0;
    }
    for (u32 i = 0; i < KX_MIN(t->turbo_count, (u32)DV_TRACK_MAX_TURBO_PADS); ++i) {
        f32 e = t->turbo_distance[i];
        if (a - 60.0f < e && e < b + 60.0f) return 0;
    }
    for (u32 i = 0; i < KX_MIN(t->setpiece_count, (u32)DV_TRACK_MAX_SETPIECES); ++i) {
        const DvSetpiece* q = &t->setpieces[i];
        // A window passes only if it begins at least after(q) + 80 m past q's end, or ends at
        // least before(q) + 80 m before q's start. After a kind 0 ending at 1000 m, a new window
        // may begin at 1145 m.
        b32 after = a >= q->end + dv_setpiece_after(q->kind) + 80.0f;
        if (!after && b > q->start - dv_setpiece_before(q->kind) - 80.0f) return 0;
    }
    // Every 10 m point of the window is tested, up to b or the last step before it.
    if (a <= b)
        for (u32 k = 0; a + 10.0f * (f32)k <= b; ++k)
            if (dv_setpiece_crowded(t, a + 10.0f * (f32)k)) return 0;
    return 1;
}

// Score of a window for kind k from its curvature c and slope g; negative when it is refused.
static f32 dv_setpiece_score(u32 k, f32 c, f32 g) {
    // Lower is better. Kind 1 refuses slopes above 0.1, and kinds 3 and 4 weigh curvature most.
    // Kind 0 with c = 0.004 and g = 0.05 scores 0.85. Kinds 2 and 5 take the default.
    switch (k) {
        case 0: return c > 0.006f ? -1.0f : 200.0f * c + g;
        case 1: return g > 0.1f ? -1.0f : 20.0f * g + 40.0f * c;
        case 3: return c > 0.0035f || g > 0.08f ? -1.0f : 10.0f * g + 400.0f * c;
        case 4: return c > 0.0045f ? -1.0f : 6.0f * g + 300.0f * c;
        default: return c > 0.009f ? -1.0f : 100.0f * c + g;
    }
}

// The best start within S laps of the nominal position, or -1 when no window is clear.
static f32 dv_setpiece_search(const DvTrack* t, const DvSetpieceSpec* e, f32 S) {
    f32 L = t->lap_length;
    // With at = 0.17, S = 0.1 and L = 4000, starts Z run from 280 to 1080 m in 20 m steps, 41 in
    // all, around 680 m.
    f32 nominal = e->at * L, lo = (e->at - S) * L, hi = (e->at + S) * L;
    f32 best_total = 0.0f, best = -1.0f;
    for (u32 n = 0; lo + 20.0f * (f32)n <= hi; ++n) {
        f32 Z = lo + 20.0f * (f32)n;
        f32 a = Z - dv_setpiece_before(e->kind), b = Z + e->length + dv_setpiece_after(e->kind);
        if (!dv_setpiece_clear(t, a, b)) continue;
        // Curvature is judged from 120 m before the window to 60 m after it, so the approach
        // counts too.
        f32 c = dv_setpiece_window_max(t, t->curvature, a - 120.0f, b + 60.0f);
        f32 g = dv_setpiece_window_max(t, t->slope, a, b);
        f32 score = dv_setpiece_score(e->kind, c, g);
        if (score < 0.0f) continue;
        // Distance from the nominal spot breaks near-ties: 100 m away adds 0.04.
        f32 total = score + 0.0004f * fabsf(Z - nominal);
        if (best < 0.0f || total < best_total) {
            best_total = total;
            best = dv_setpiece_wrap(Z, L);
        }
    }
    return best;
}

// Tangents, curvature and bank again after a reshaping; the main road stays unbanked where the
// shortcuts leave and rejoin it.
static void dv_setpiece_refresh(DvTrack* t) {
    // Scratch holds count floats for the two passes and is released at temp_end.
    TempScope scope;
    temp_begin(&scope, tctx_scratch(nullptr));
    f32* scratch = (f32*)arena_alloc(scope.arena, (u64)t->count * sizeof(f32), 16, 0);
    dv_track_tangents(t, scratch);
    dv_track_bank(t, scratch);
    temp_end(&scope);
    // Zeroed after dv_track_bank so it overrides it; j wraps with % count because a shortcut's
    // first..last may run past the last sample.
    for (u32 k = 0; k < t->shortcut_count; ++k)
        for (u32 j = t->shortcuts[k].first; j <= t->shortcuts[k].last; ++j) t->bank[j % t->count] = 0.0f;
}

// How far the road just outside a gap or causeway stays above the sheet at its last-lap height.
static void dv_setpiece_log_clearance(const DvTrack* t, const DvSetpiece* p) {
    // m matches the embank margin this kind was given in dv_setpiece_apply.
    f32 m = p->kind == 3 ? 8.0f : 30.0f;
    f32 span = p->end - p->start;
    f32 v = 3.4028235e38f;
    for (f32 u = -m; u <= span + m; u += t->spacing)
        if (u < 0.0f || u > span) v = KX_MIN(v, dv_road_y(t, p->start + u));
    LOG_INFO("dravella", "set-piece %: road under the sheet clears the last-lap melt by % m", fa_u32(p->kind),
             fa_f32(v - (p->level + p->rise)));
}

void dv_setpiece_place(DvTrack* t, u32 world) {
    f32 L = t->lap_length;
    // Stored first, since dv_setpiece_apply reads t->world for its defaults.
    t->world = world;
    t->setpiece_count = 0;
    memset(t->setpieces, 0, sizeof(t->setpieces));
    memset(t->turbo_distance, 0, sizeof(t->turbo_distance));
    memset(t->turbo_offset, 0, sizeof(t->turbo_offset));
    // Pad 0 goes in now so dv_setpiece_clear keeps set-pieces 60 m from it; the other pads wait
    // for dv_track_turbo_pads.
    t->turbo_count = 1;
    t->turbo_distance[0] = 0.06f * L;

    // Worlds outside 1 to 6 use world 0's row.
    const DvSetpieceRow* row = &kDvSetpieceTable[world >= 1 && world <= 6 ? world : 0];
    for (u32 i = 0; i < row->count; ++i) {
        const DvSetpieceSpec* e = &row->entries[i];
        // Searches within a tenth of a lap first, then within half a lap. An entry with no window
        // is skipped, and the later entries still run.
        f32 P = dv_setpiece_search(t, e, 0.1f);
        if (P < 0.0f) P = dv_setpiece_search(t, e, 0.5f);
        if (P < 0.0f) {
            LOG_WARN("dravella", "set-piece %: no clear stretch near lap % (circuit %)", fa_u32(e->kind), fa_f32(e->at),
                     fa_u32(world));
            continue;
        }
        KX_ASSERT(t->setpiece_count < DV_TRACK_MAX_SETPIECES);
        DvSetpiece* p = &t->setpieces[t->setpiece_count++];
        memset(p, 0, sizeof(*p));
        p->kind = e->kind;
        p->start = P;
        // Start and end both lie inside the lap, since dv_setpiece_clear refused windows near the
        // wrap.
        p->end = P + e->length;
        p->height = e->height;
        dv_setpiece_apply(t, p);
        dv_setpiece_refresh(t);
        LOG_INFO("dravella", "set-piece %: % - % m (level %)", fa_u32(p->kind), fa_f32(p->start), fa_f32(p->end),
                 fa_f32(p->level));
        if (p->kind == 3 || p->kind == 4) dv_setpiece_log_clearance(t, p);
    }
    // Runs after all set-pieces are in, so the pads avoid each one.
    dv_track_turbo_pads(t);
}

// ---------------------------------------------------------------------------------------------
// Turbo pads

static f32 dv_kappa(const DvTrack* t, f32 s) { return fabsf(dv_track_sample(t, s).curvature); }

// 1 when a pad at lap distance e keeps clear of the lap's ends, the other pads, the shortcuts and
// the set-pieces.
static b32 dv_turbo_pad_fits(const DvTrack* t, f32 e) {
    // A pad needs 300 m from the lap start and 200 m from its end, 450 m round the lap from every
    // other pad, and 60 m outside each shortcut's range. dv_track_setpiece_at must also find no
    // set-piece within 60 m.
    f32 L = t->lap_length;
    if (e < 300.0f || e > L - 200.0f) return 0;
    for (u32 i = 0; i < t->turbo_count; ++i)
        if (dv_lap_gap(e, t->turbo_distance[i], L) < 450.0f) return 0;
    for (u32 k = 0; k < t->shortcut_count; ++k)
        if (e > t->shortcuts[k].start - 60.0f && e < t->shortcuts[k].end + 60.0f) return 0;
    return dv_track_setpiece_at(t, e, 60.0f) == nullptr;
}

void dv_track_turbo_pads(DvTrack* t) {
    f32 L = t->lap_length;
    // Rebuilt from scratch on each call: pad 0 sits at 6% of the lap, centred.
    t->turbo_distance[0] = 0.06f * L;
    t->turbo_offset[0] = 0.0f;
    t->turbo_count = 1;
    // Curvature ceiling. Each round takes only corners strictly gentler than the last pad's, so no
    // corner is picked twice and pads come sharpest first.
    f32 bound = 3.4028235e38f;
    while (t->turbo_count < DV_TRACK_MAX_TURBO_PADS && L > 0.0f) {
        b32 found = 0;
        f32 best_e = 0.0f, best_side = 0.0f, best_kappa = 0.0f;
        for (u32 n = 0; 10.0f * (f32)n < L; ++n) {
            f32 s = 10.0f * (f32)n;
            f32 k = dv_kappa(t, s);
            // A corner qualifies from curvature 0.0023809525 up (radius 420 m or less) and must
            // beat this round's best so far.
            if (!(k >= 0.0023809525f && k < bound && k > best_kappa)) continue;
            // Only local peaks count: neither neighbour 10 m away may be sharper.
            if (dv_kappa(t, s - 10.0f) > k || dv_kappa(t, s + 10.0f) > k) continue;
            f32 x = s;
            while (dv_kappa(t, x) > 0.35f * k && x < s + 260.0f) x += 5.0f;
            f32 e = dv_setpiece_wrap(x + 10.0f, L);
            if (!dv_turbo_pad_fits(t, e)) continue;
            found = 1;
            best_e = e;
            best_side = dv_track_sample(t, s).curvature > 0.0f ? 1.0f : -1.0f;
            best_kappa = k;
        }
        // When no corner fits under the ceiling, the loop ends early with fewer pads.
        if (!found) break;
        u32 i = t->turbo_count;
        t->turbo_distance[i] = best_e;
        // Offsets the pad half_width - 9 m from centre, toward the side opposite the curvature's
        // sign when half_width exceeds 9. With half_width 14 and positive curvature the offset is
        // -5.
        t->turbo_offset[i] = (9.0f - t->half_width) * best_side;
        bound = best_kappa;
        LOG_INFO("dravella", "turbo pad %: corner exit at % m (lap %), radius % m", fa_u32(i), fa_f32(best_e),
                 fa_f32(best_e / L), fa_f32(1.0f / best_kappa));
        t->turbo_count += 1;
    }
}
