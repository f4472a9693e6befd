/*
 * Places every drawn piece of a pod each frame from its simulated state: the wobbling engines and
 * their cables, the cockpit and pilot, the breakable panels that peel, detach and fly, and the
 * five arcs between and behind the engines. Per-pod inputs are gathered once into an arc frame
 * (engine centres, a basis across the engine axis, time-driven phases), and per-point trig comes
 * from fixed tables, so a main arc point costs a few multiply-adds. Three ECS systems walk parts,
 * panels and arc segments, caching the owning pod's pose, DvPod and DvCar across runs of the same
 * pod. dv_pod_arcs fills one point table per pod and writes transforms through a four-wide SSE
 * path built from the same sums as dv_arc_segment_from. Each placement also reports whether the
 * piece is shown, which the systems write to EcsVisibility.
 */
#include "dravella/dv_car_visuals.h"

#include <math.h>
#include <stddef.h>
#include <string.h>
#include <xmmintrin.h>

#include "dravella/dv_flow.h"
#include "dravella/dv_world.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_query.h"
#include "engine/ecs/ecs_system.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/rendering/terrain/terrain_heightfield.h"
#include "lib/random.h"

static const f32 kDvCarVisualsPi = 3.14159265358979f;
static const f32 kDvCarVisualsHalfPi = 1.57079632679490f;

// ---- Small rotation helpers ----

static quat dv_q(const f32 q[4]) { return quat{q[0], q[1], q[2], q[3]}; }
static void dv_q_store(quat q, f32 out[4]) { out[0] = q.x, out[1] = q.y, out[2] = q.z, out[3] = q.w; }
static v3 dv_v(const f32 v[3]) { return v3{v[0], v[1], v[2]}; }
static void dv_v_store(v3 v, f32 out[3]) { out[0] = v.x, out[1] = v.y, out[2] = v.z; }

// Half-angle unit quaternions for a turn of a radians about one axis, in the (x, y, z, w) order
// dv_q reads.
static quat dv_q_x(f32 a) { return quat{sinf(0.5f * a), 0.0f, 0.0f, cosf(0.5f * a)}; }
static quat dv_q_y(f32 a) { return quat{0.0f, sinf(0.5f * a), 0.0f, cosf(0.5f * a)}; }
static quat dv_q_z(f32 a) { return quat{0.0f, 0.0f, sinf(0.5f * a), cosf(0.5f * a)}; }

// Spherical interpolation from a at t = 0 to b_in at t = 1; b is copied so the caller's array
// stays untouched when its sign is flipped. The result is not renormalised.
void dv_pose_slerp(const f32 a[4], const f32 b_in[4], f32 t, f32 out[4]) {
    f32 b[4] = {b_in[0], b_in[1], b_in[2], b_in[3]};
    f32 d = a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
    // q and -q are the same rotation; flipping b when the dot is negative keeps the path under a
    // half turn.
    if (d < 0.0f) {
        d = -d;
        for (u32 k = 0; k < 4; ++k) b[k] = -b[k];
    }
    // Equal quaternions, or a dot rounded past 1 where acosf would fail, return a unchanged.
    if (d >= 1.0f) {
        for (u32 k = 0; k < 4; ++k) out[k] = a[k];
        return;
    }
    const f32 angle = acosf(d);
    const f32 s = sinf(angle);
    f32 wa = 1.0f - t, wb = t;
    // Below a sine of 0.001 the sine weights would divide by almost zero, so the linear weights 1
    // - t and t stand. Example: quaternions at right angles (d = 0), t = 0.5: angle pi/2, s = 1,
    // both weights sin(pi/4) ≈ 0.707.
    if (s >= 0.001f) {
        wa = sinf((1.0f - t) * angle) / s;
        wb = sinf(t * angle) / s;
    }
    for (u32 k = 0; k < 4; ++k) out[k] = wa * a[k] + wb * b[k];
}

// The shortest rotation taking +Y onto v of length `len`: identity along +Y (or for a zero v), a
// half turn about x when v points down. The half-way quaternion (v.z, 0, -v.x, len + v.y) has
// length sqrt(2 len (len + v.y)).
static quat dv_q_from_up_len(v3 v, f32 len) {
    // The negated test also turns a NaN length into the identity.
    if (!(len > 0.0f)) return quat_identity();
    const f32 w = len + v.y;
    if (v.y >= len * (1.0f - 1e-6f)) return quat_identity();
    // Pointing straight down makes w, and so the half-way quaternion, vanish; any half turn about
    // a horizontal axis works, and x is used.
    if (w <= len * 1e-6f) return quat{1.0f, 0.0f, 0.0f, 0.0f};
    // Example v = (1, 0, 0), len 1: w = 1, k = 1/sqrt 2, giving (0, 0, -0.707, 0.707), a quarter
    // turn about z taking +Y onto +X.
    const f32 k = 1.0f / sqrtf(2.0f * len * w);
    return quat{v.z * k, 0.0f, -v.x * k, w * k};
}

static quat dv_q_from_up(v3 v) { return dv_q_from_up_len(v, v3_length(v)); }

// ---- Geometry rules ----

DvEngineLook dv_engine_look(u32 engine_id, b32 model_ready) {
    static const DvEngineLook kLooks[DV_POD_ENGINE_MODELS] = {
        {0, 2.0f, -kDvCarVisualsHalfPi}, {3, 2.4f, kDvCarVisualsHalfPi}, {2, 1.6f, -kDvCarVisualsHalfPi}, {1, 2.4f, -kDvCarVisualsHalfPi}, {4, 2.3f, kDvCarVisualsHalfPi},
        {5, 2.0f, 0.0f},     {6, 1.6f, 0.0f},    {7, 2.2f, 1.5708f},  {8, 1.4f, 0.0f},     {9, 1.5f, 0.0f},
        {10, 3.2f, 0.0f},    {11, 2.6f, 1.5708f}, {12, 3.3f, 1.5708f},
    };
    // Unknown ids and engines whose model is not ready fall back to entry 0, so the caller always
    // gets a valid look.
    if (!model_ready || engine_id >= DV_POD_ENGINE_MODELS) return kLooks[0];
    return kLooks[engine_id];
}

// Uniform in [-1, 1) from a xorshift stream.
static f32 dv_signed_draw(Rng* r) { return rng_range(r, -1.0f, 1.0f); }

// The arcs' fixed per-point terms: bump sin(pi u), the helix phase 5 pi u and the pulse 17 u of the
// 33 points of the main arcs, the bump of the 13 points of the sparks, and the ripple 0.8 m of each
// segment. Made once; read-only afterwards.
struct DvArcTables {
    f32 bump[DV_ARC_MAIN_SEGMENTS + 1], helix_sin[DV_ARC_MAIN_SEGMENTS + 1], helix_cos[DV_ARC_MAIN_SEGMENTS + 1];
    f32 pulse_sin[DV_ARC_MAIN_SEGMENTS + 1], pulse_cos[DV_ARC_MAIN_SEGMENTS + 1];
    f32 spark_bump[DV_ARC_SPARK_SEGMENTS + 1];
    f32 ripple_sin[DV_ARC_MAIN_SEGMENTS], ripple_cos[DV_ARC_MAIN_SEGMENTS];
    // u runs 0..1 over the points, so each bump is 0 at both ends of its arc and 1 in the middle.
    DvArcTables() {
        for (u32 i = 0; i <= DV_ARC_MAIN_SEGMENTS; ++i) {
            const f32 u = (f32)i / (f32)DV_ARC_MAIN_SEGMENTS;
            bump[i] = sinf(kDvCarVisualsPi * u);
            helix_sin[i] = sinf(5.0f * kDvCarVisualsPi * u), helix_cos[i] = cosf(5.0f * kDvCarVisualsPi * u);
            pulse_sin[i] = sinf(17.0f * u), pulse_cos[i] = cosf(17.0f * u);
        }
        for (u32 i = 0; i <= DV_ARC_SPARK_SEGMENTS; ++i) spark_bump[i] = sinf(kDvCarVisualsPi * (f32)i / (f32)DV_ARC_SPARK_SEGMENTS);
        for (u32 m = 0; m < DV_ARC_MAIN_SEGMENTS; ++m) ripple_sin[m] = sinf(0.8f * (f32)m), ripple_cos[m] = cosf(0.8f * (f32)m);
    }
};

static const DvArcTables* dv_arc_tables(void) {
    // A function-local static: built once on the first call, which C++ makes race-free across
    // threads, then shared by every pod.
    static const DvArcTables tables;
    return &tables;
}

// Gathers everything that depends on the pod and time but not on the point; dv_arc_frame_point and
// dv_arc_frame_thickness read only this frame and the tables.
void dv_arc_frame(const DvPod* pod, DvArcFrame* f) {
    dv_pod_engine_offset(pod, 0, f->e0);
    dv_pod_engine_offset(pod, 1, f->e1);
    const v3 a = dv_v(f->e0), b = dv_v(f->e1);
    // d is the unit axis from the left engine to the right.
    const v3 d = v3_normalize_or_zero(v3_sub(b, a));
    // side is the horizontal perpendicular to that axis (x and z swapped, one negated), and lift =
    // side × d completes a right-angled basis, so the arcs coil in the plane across the axis.
    // Engines stacked vertically would zero both and flatten the arcs onto the axis.
    const v3 side = v3_normalize_or_zero(v3{a.z - b.z, 0.0f, b.x - a.x});
    dv_v_store(side, f->side);
    dv_v_store(v3_cross(side, d), f->lift);
    f->boost = pod->boosting != 0;
    f->stalled = pod->stall > 0.0f;
    f->shield = pod->shield != 0;
    const f32 age = pod->age;
    // Helix spin in radians: 7 per second of age, 15 while boosting.
    const f32 spin = (f->boost ? 15.0f : 7.0f) * age;
    f->spin_sin = sinf(spin), f->spin_cos = cosf(spin);
    for (u32 arc = 0; arc < 3; ++arc) {
        // Each arc's pulse phase is offset by 2 radians so the three do not throb together.
        const f32 pulse = 31.0f * age + 2.0f * (f32)arc;
        f->pulse_sin[arc] = sinf(pulse), f->pulse_cos[arc] = cosf(pulse);
    }
    f->ripple_sin = sinf(43.0f * age), f->ripple_cos = cosf(43.0f * age);
    // The sparks' jitter, renewed 24 times a second and eased from one tick's draw to the next.
    const f32 t = 24.0f * age;
    const f32 kf = floorf(t);
    f32 g = t - kf;
    // Rounding in t - floor(t) is clamped into [0, 1].
    g = g < 0.0f ? 0.0f : (g > 1.0f ? 1.0f : g);
    f->jitter_tick = (u64)(i64)kf;
    // jitter_ease is the smoothstep 3g² - 2g³; e.g. age 1.02 gives t = 24.48, tick 24, g = 0.48,
    // ease ≈ 0.47.
    f->jitter_ease = (3.0f - 2.0f * g) * g * g;
    // Spark jitter amplitude: 0.077 m while boosting, 0.176 m otherwise.
    f->jitter_size = (f->boost ? 0.14f : 0.32f) * 0.55f;
    // Without boost the sparks flicker: one draw per arc, renewed nine times a second.
    for (u32 k = 0; k < 2; ++k) {
        // The seed mixes the ninth-of-a-second tick, the spark (3 or 4) and the rival slot, so
        // pods and the two sparks flicker apart while every call within one tick agrees.
        const u64 seed = (u64)(i64)floorf(9.0f * age) * 7919u + (u64)(3 + k) * 313u + (u64)pod->rival * 97u;
        Rng flicker;
        rng_init(&flicker, (u32)splitmix64(seed));
        // Boosting keeps both sparks on; otherwise a spark shows when its draw falls below 0.45.
        f->spark_on[k] = f->boost || rng_next_float(&flicker) < 0.45f;
    }
}

// Point i (at most the last) of main arc `arc` (0..2).
__attribute__((always_inline)) static inline void dv_arc_main_point(const DvArcFrame* f, const DvArcTables* t, u32 i, u32 arc,
                                                                    f32 out[3]) {
    // u is the fraction along the engine axis; i must lie in 0..DV_ARC_MAIN_SEGMENTS because the
    // tables are read unclamped.
    const f32 u = (f32)i / (f32)DV_ARC_MAIN_SEGMENTS;
    const f32 bump = t->bump[i];
    // J = 5 pi u - spin + arc pi: the half turns of arc pi flip the sign.
    const f32 flip = (arc & 1) ? -1.0f : 1.0f;
    // sin and cos of 5 pi u - spin by the angle-difference rule from table and frame terms, so no
    // trig runs per point.
    const f32 sin_j = flip * (t->helix_sin[i] * f->spin_cos - t->helix_cos[i] * f->spin_sin);
    const f32 cos_j = flip * (t->helix_cos[i] * f->spin_cos + t->helix_sin[i] * f->spin_sin);
    f32 radius;
    // Arc 0 is a thin core that pinches onto the axis at both ends; arcs 1 and 2 keep a floor of
    // 0.05 m (0.06 m boosting) so they stand off the axis even at the engines. Mid-arc without
    // boost: radius 0.35.
    if (arc == 0) radius = 0.03f * bump;
    else radius = f->boost ? 0.36f * bump + 0.06f : 0.3f * bump + 0.05f;
    // k = 1 + 0.12 sin(pulse + 17 u) by the angle-sum rule: a ±12% throb travelling along the arc.
    const f32 k = 1.0f + 0.12f * (f->pulse_sin[arc] * t->pulse_cos[i] + f->pulse_cos[arc] * t->pulse_sin[i]);
    const f32 fk = radius * k;
    // The straight line from e0 to e1 plus the radial offset turned by J in the side/lift plane.
    for (u32 c = 0; c < 3; ++c)
        out[c] = f->e0[c] + u * (f->e1[c] - f->e0[c]) + fk * (sin_j * f->side[c] + cos_j * f->lift[c]);
}

// Arcs 0..2 are the main helices; any higher arc is a spark, arc 3 from the left engine and the
// rest from the right.
void dv_arc_frame_point(const DvArcFrame* f, u32 i, u32 arc, f32 out[3]) {
    const DvArcTables* t = dv_arc_tables();
    // Points past an arc's end are its end point.
    const u32 last = arc < 3 ? (u32)DV_ARC_MAIN_SEGMENTS : (u32)DV_ARC_SPARK_SEGMENTS;
    if (i > last) i = last;
    if (arc < 3) {
        dv_arc_main_point(f, t, i, arc, out);
        return;
    }
    const f32* e = arc == 3 ? f->e0 : f->e1;
    const f32 u = (f32)i / (f32)DV_ARC_SPARK_SEGMENTS;
    const f32 m = f->jitter_size * t->spark_bump[i];
    // A spark runs from its engine to (0, -0.1, -2.9) in the pod's frame; the target x is 0, so x
    // only scales down.
    out[0] = e[0] * (1.0f - u);
    out[1] = e[1] + u * (-0.1f - e[1]);
    out[2] = e[2] + u * (-2.9f - e[2]);
    // spark_bump is 0 at both ends, so a spark's endpoints never jitter and skip the draws.
    if (m == 0.0f) return;
    // The tick is multiplied by 3737, so sum + 3737 is exactly the seed the next tick uses for
    // cur; easing from cur to next therefore keeps the jitter continuous across ticks.
    const u64 sum = f->jitter_tick * 3737u + (u64)arc * 971u + (u64)i * 131u;
    Rng cur, next;
    rng_init(&cur, (u32)splitmix64(sum));
    rng_init(&next, (u32)splitmix64(sum + 3737u));
    for (u32 k = 0; k < 3; ++k) {
        const f32 c = dv_signed_draw(&cur);
        const f32 n = dv_signed_draw(&next);
        // Each axis moves from this tick's draw toward the next by jitter_ease, scaled by the
        // bump-weighted amplitude m.
        out[k] += (c + (n - c) * f->jitter_ease) * m;
    }
}

// The thickness of an arc's segment from its ripple r = sin(43 age - 0.8 m).
static inline f32 dv_arc_thickness_of(const DvArcFrame* f, f32 r, u32 arc) {
    // Main arcs: a base swinging about ±30% with the ripple, half again thicker while boosting and
    // a fifth as thick while stalled, then scaled 0.034 for the core and 0.022 for the outer arcs.
    // Not stalled, no boost, r = 1: 1.5 × 0.034 = 0.051.
    if (arc < 3) {
        f32 base;
        if (f->stalled) base = f->boost ? 0.345f + 0.105f * r : 0.23f + 0.07f * r;
        else base = f->boost ? 1.725f + 0.525f * r : 1.15f + 0.35f * r;
        return base * (arc == 0 ? 0.034f : 0.022f);
    }
    // Zero thickness hides a spark segment: under a shield, or in a flicker window where its draw
    // failed.
    if (f->shield || !f->spark_on[arc == 3 ? 0 : 1]) return 0.0f;
    return 0.00315f * r + 0.01125f;
}

static inline f32 dv_arc_ripple(const DvArcFrame* f, const DvArcTables* t, u32 m) {
    // sin(43 age - 0.8 m) by the angle-difference rule from the frame's and table's terms.
    return f->ripple_sin * t->ripple_cos[m] - f->ripple_cos * t->ripple_sin[m];
}

f32 dv_arc_frame_thickness(const DvArcFrame* f, u32 m, u32 arc) {
    // Segments past the last reuse the last segment's ripple, keeping the table read in range.
    const u32 mi = m < DV_ARC_MAIN_SEGMENTS ? m : DV_ARC_MAIN_SEGMENTS - 1;
    return dv_arc_thickness_of(f, dv_arc_ripple(f, dv_arc_tables(), mi), arc);
}

// Builds a full frame per call, trig and draws included; for many points build one frame and call
// dv_arc_frame_point.
void dv_arc_point(const DvPod* pod, u32 i, u32 arc, f32 out[3]) {
    DvArcFrame f;
    dv_arc_frame(pod, &f);
    dv_arc_frame_point(&f, i, arc, out);
}

f32 dv_arc_thickness(const DvPod* pod, u32 m, u32 arc) {
    DvArcFrame f;
    dv_arc_frame(pod, &f);
    return dv_arc_frame_thickness(&f, m, arc);
}

// Benched pods without a live ghost are always hidden; with one they vanish in one of every five
// eighth-second slots of age. Otherwise odd eighth-second slots of the remaining protection hide
// the pod: protection 0.3 is slot 2 (shown), 0.2 is slot 1 (hidden).
b32 dv_pod_blinked_out(const DvPod* pod) {
    if (pod->benched) {
        if (!pod->ghost_live) return 1;
        return ((i64)floorf(8.0f * pod->age)) % 5 == 0;
    }
    return pod->protection > 0.0f && ((i64)floorf(8.0f * pod->protection)) % 2 != 0;
}

// Stretches a unit piece along +Y between a and b: centred at the midpoint, turned from +Y onto b
// - a, with the length on y and the thickness across; the result is in the frame of a and b.
void dv_cable_transform(const f32 a[3], const f32 b[3], f32 thickness, LocalTransform* out) {
    const v3 pa = dv_v(a), pb = dv_v(b);
    const v3 d = v3_sub(pb, pa);
    out->position = v3_scale(v3_add(pa, pb), 0.5f);
    out->rotation = dv_q_from_up(d);
    out->scale = v3{thickness, v3_length(d), thickness};
}

// The two ends of a cable: the cockpit end a and the engine end b.
static void dv_cable_ends(const DvPod* pod, u32 kind, f32 a[3], f32 b[3]) {
    // kind must be one of the two cable kinds, the right one directly after the left, so side is 0
    // (left, s = +1) or 1.
    const u32 side = kind - DV_PART_LEFT_CABLE;
    const f32 s = side == 0 ? 1.0f : -1.0f;
    // The cockpit end shifts by the same -0.8 bank as the cockpit and pilot, so the cable stays on
    // them.
    a[0] = 0.5f * s - 0.8f * pod->bank, a[1] = -0.3f, a[2] = -1.6f;
    dv_pod_engine_offset(pod, side, b);
    // The engine end follows the wobbling engine centre, lowered 0.15 and moved 1.7 along -z.
    b[1] -= 0.15f;
    b[2] -= 1.7f;
}

// Starts from the part's authored local transform and replaces or offsets it for parts that move
// with the pod's state; other kinds keep it as authored.
void dv_pod_part_local(const DvPodPart* part, const DvPod* pod, LocalTransform* out) {
    out->position = dv_v(part->local_position);
    out->rotation = dv_q(part->local_rotation);
    out->scale = dv_v(part->local_scale);
    switch (part->kind) {
    case DV_PART_LEFT_ENGINE:
    case DV_PART_RIGHT_ENGINE: {
        const u32 side = part->kind - DV_PART_LEFT_ENGINE;
        f32 p[3];
        dv_pod_engine_offset(pod, side, p);
        const f32 h = side == 0 ? pod->left_health : pod->right_health;
        // The wobble grows with the worse of this engine's lost health and the pod's damage.
        const f32 loss = 1.0f - h > pod->damage ? 1.0f - h : pod->damage;
        // w maps loss 0.25..1 onto 0..1; loss 0.625 gives w = 0.5.
        f32 w = (loss - 0.25f) * 1.3333334f;
        w = w < 0.0f ? 0.0f : (w > 1.0f ? 1.0f : w);
        // The shake runs at 31 rad/s, 9 while stalled, offset by kind so the two engines move out
        // of step.
        const f32 phase = (pod->stall > 0.0f ? 9.0f : 31.0f) * pod->age + 2.0f * (f32)part->kind;
        const f32 w2 = w * w;
        // (0.195 - 0.13 w) w² is 0.065 × smoothstep(w): a bob of up to 0.065 m, 0.0325 at w = 0.5;
        // tilts a and b likewise peak at 0.035 and 0.045 rad.
        p[1] += (0.195f - 0.13f * w) * w2 * sinf(phase);
        const f32 a = (0.105f - 0.07f * w) * w2 * sinf(0.73f * phase);
        const f32 b = (0.135f - 0.09f * w) * w2 * sinf(phase);
        out->position = dv_v(p);
        // Both tilts apply in the part's own frame, after its authored rotation.
        out->rotation = quat_mul(quat_mul(out->rotation, dv_q_x(a)), dv_q_z(-b));
        break;
    }
    case DV_PART_COCKPIT:
    case DV_PART_PILOT:
        out->position.x += -0.8f * pod->bank;
        break;
    case DV_PART_LEFT_CABLE:
    case DV_PART_RIGHT_CABLE: {
        f32 a[3], b[3];
        dv_cable_ends(pod, part->kind, a, b);
        dv_cable_transform(a, b, part->local_scale[0], out);
        break;
    }
    default:
        break;
    }
}

// Always fills out and returns whether the part is shown; alpha blends the wreck parts between
// their previous and current step.
b32 dv_pod_part_place(const DvPodPart* part, const DvCarPose* pose, const DvPod* pod, f32 alpha, WorldTransform* out) {
    LocalTransform l;
    dv_pod_part_local(part, pod, &l);
    const quat pr = dv_q(pose->rotation);
    const b32 wrecked = pod->crash_left > 0.0f;
    const b32 engine = part->kind == DV_PART_LEFT_ENGINE || part->kind == DV_PART_RIGHT_ENGINE;
    // A flying engine takes its world position and turn from its wreck part alone; its
    // pose-relative position is dropped, its local rotation kept.
    if (wrecked && engine) {
        // The engines fly with their wreck parts.
        const DvWreckPart* wp = &pod->wreck[part->kind - DV_PART_LEFT_ENGINE];
        for (u32 k = 0; k < 3; ++k) v3_set_at(&out->position, k, wp->previous[k] + (wp->position[k] - wp->previous[k]) * alpha);
        f32 r[4];
        dv_pose_slerp(wp->previous_rotation, wp->rotation, alpha, r);
        out->rotation = quat_mul(dv_q(r), l.rotation);
    } else {
        out->position = v3_add(dv_v(pose->position), quat_rotate(pr, l.position));
        out->rotation = quat_mul(pr, l.rotation);
    }
    out->scale = l.scale;
    const b32 cable = part->kind == DV_PART_LEFT_CABLE || part->kind == DV_PART_RIGHT_CABLE;
    // Hidden while blinked out; cables also hide for the whole wreck, since their engine end flies
    // off.
    return !(dv_pod_blinked_out(pod) || (cable && wrecked));
}

// Mounting point of panel j in the pod's frame.
static v3 dv_panel_mount(const DvBreakablePanel* panel, const DvPod* pod) {
    // Indices 0..3 sit beside the engines: even ones at the left engine shifted +0.85 x, odd ones
    // at the right shifted -0.85 x, 0 and 1 at -0.55 z, 2 and 3 at +0.65 z; other indices keep
    // their authored position.
    const u32 j = panel->index;
    if (j > 3) return dv_v(panel->local_position);
    const f32 s = (j & 1) == 0 ? 1.0f : -1.0f;
    f32 e[3];
    dv_pod_engine_offset(pod, j & 1, e);
    return v3{e[0] + 0.85f * s, e[1] + 0.35f, e[2] + (j < 2 ? -0.55f : 0.65f)};
}

static f32 dv_ground_under(const DvHeightfield* hf, f32 x, f32 z) {
    // A missing, unready or under-sampled heightfield reads as flat ground at y = 0.
    const b32 built = hf && hf->ready && hf->terrain.heights && hf->terrain.res >= 2;
    return built ? terrain_height_at(&hf->terrain, x, z) : 0.0f;
}

// For panel j the damage thresholds rise by 0.1 per index: it starts peeling at 0.25, peels fully
// and detaches at 0.1 j + 0.35, and snaps back on a respawn or when damage drops under 0.1 j +
// 0.2. Example j = 2: peels over 0.25..0.55, detaches at 0.55, restored below 0.4.
b32 dv_breakable_panel_step(DvBreakablePanel* panel, const DvCarPose* pose, const DvPod* pod, const DvCar* car, f32 sim_dt,
                            const DvHeightfield* ground, WorldTransform* out) {
    const u32 j = panel->index;
    const f32 jf = (f32)j;
    const f32 s = (j & 1) == 0 ? 1.0f : -1.0f;
    // The reset runs first so a respawned or repaired pod has its panel back within the same
    // frame.
    if (panel->respawn_seen != car->respawn_serial || pod->damage < 0.1f * jf + 0.2f) {
        panel->detached = 0;
        panel->flight_time = 0.0f;
        panel->respawn_seen = car->respawn_serial;
    }
    const quat pr = dv_q(pose->rotation);
    if (!panel->detached) {
        // peel = s (0.28 + 0.12 sin(24 age + j)) smoothstep(n) radians about z: a flap that opens
        // with damage and flutters, mirrored by side.
        f32 n = (pod->damage - 0.25f) / (0.1f * jf + 0.1f);
        n = n < 0.0f ? 0.0f : (n > 1.0f ? 1.0f : n);
        const f32 n2 = n * n;
        const f32 peel = s * ((0.84f - 0.56f * n) * n2 + (0.36f - 0.24f * n) * n2 * sinf(24.0f * pod->age + jf));
        const v3 p = v3_add(dv_v(pose->position), quat_rotate(pr, dv_panel_mount(panel, pod)));
        // The attached pose is stored every frame, so a detach starts its flight from where the
        // panel was.
        dv_v_store(p, panel->position);
        dv_q_store(quat_mul(pr, quat_mul(dv_q(panel->local_rotation), dv_q_z(peel))), panel->rotation);
        if (pod->damage >= 0.1f * jf + 0.35f) {
            panel->detached = 1;
            // Launch: (3 + 0.3 j) m/s along x mirrored by side, 4 up and 2 along -z in the pod's
            // frame, plus the car's own velocity.
            const v3 v = v3_add(quat_rotate(pr, v3{(0.3f * jf + 3.0f) * s, 4.0f, -2.0f}), dv_v(car->velocity));
            dv_v_store(v, panel->velocity);
        }
    }
    if (panel->detached && panel->flight_time < 3.0f) {
        // At most a tenth of a second per frame, in steps of at most 1/60 s.
        const f32 h = sim_dt < 0.1f ? sim_dt : 0.1f;
        panel->flight_time += h;
        // h = 0.05 gives 3 substeps of 1/60 s; h = 0 still runs one empty substep.
        f32 steps = ceilf(60.0f * h);
        const u32 n = steps < 1.0f ? 1u : (u32)steps;
        const f32 dt = h / (f32)n;
        f32* p = panel->position;
        f32* v = panel->velocity;
        for (u32 k = 0; k < n; ++k) {
            // Gravity 18 m/s²; a panel below ground + 0.14 is set onto it, bounces with a quarter
            // of its vertical speed and keeps 70% of its horizontal speed.
            v[1] -= 18.0f * dt;
            for (u32 c = 0; c < 3; ++c) p[c] += v[c] * dt;
            const f32 floor_y = dv_ground_under(ground, p[0], p[2]) + 0.14f;
            if (floor_y > p[1]) {
                p[1] = floor_y;
                v[1] = fabsf(v[1]) * 0.25f;
                v[0] *= 0.7f;
                v[2] *= 0.7f;
            }
        }
        // Tumble grows with elapsed time at 5, 3 and 7 rad/s about x, y and z, mirrored by side.
        const quat tumble = quat_mul(quat_mul(dv_q_x(5.0f * h * s), dv_q_y(3.0f * h * s)), dv_q_z(7.0f * h * s));
        dv_q_store(quat_mul(dv_q(panel->rotation), tumble), panel->rotation);
    }
    out->position = dv_v(panel->position);
    out->rotation = dv_q(panel->rotation);
    out->scale = dv_v(panel->size);
    // A detached panel ignores the pod's blink, shows for 3 s of flight, then stays hidden until a
    // reset.
    if (panel->detached) return panel->flight_time < 3.0f;
    return !dv_pod_blinked_out(pod);
}

// A segment from its two points in the pod's frame.
static void dv_arc_segment_from(const f32 p[3], const f32 q[3], f32 thickness, const DvCarPose* pose, WorldTransform* out) {
    // p and q are in the pod's frame; the pose moves the centre into the world and turns the
    // segment's rotation.
    const quat pr = dv_q(pose->rotation);
    const v3 d = v3{q[0] - p[0], q[1] - p[1], q[2] - p[2]};
    const v3 centre = v3{0.5f * (p[0] + q[0]), 0.5f * (p[1] + q[1]), 0.5f * (p[2] + q[2])};
    const f32 len = v3_length(d);
    out->position = v3_add(dv_v(pose->position), quat_rotate(pr, centre));
    out->rotation = quat_mul(pr, dv_q_from_up_len(d, len));
    out->scale = v3{thickness, len, thickness};
}

// Builds a whole arc frame per segment; arcs hide while the pod is wrecked or blinked out.
b32 dv_arc_segment_place(const DvArcSegment* seg, const DvCarPose* pose, const DvPod* pod, WorldTransform* out) {
    DvArcFrame f;
    dv_arc_frame(pod, &f);
    f32 p[3], q[3];
    dv_arc_frame_point(&f, seg->segment, seg->arc, p);
    dv_arc_frame_point(&f, seg->segment + 1, seg->arc, q);
    dv_arc_segment_from(p, q, dv_arc_frame_thickness(&f, seg->segment, seg->arc), pose, out);
    return !(pod->crash_left > 0.0f) && !dv_pod_blinked_out(pod);
}

// ---- Systems ----

// The records of the pod a run of parts belongs to; parts of one pod lie next to each other, so
// the last pod looked up is kept.
struct DvPodLookup {
    EcsWorld* w;
    EcsComponentId pose_id, pod_id, car_id;
    // The entity last looked up; pose, pod and car are its records, null where it lacks one.
    EcsEntity entity;
    const DvCarPose* pose;
    const DvPod* pod;
    const DvCar* car;
};

static void dv_pod_lookup_init(DvPodLookup* l, EcsWorld* w) {
    // Zeroing leaves pod null, so the first lookup always fetches.
    memset(l, 0, sizeof *l);
    l->w = w;
    l->pose_id = ECS_COMPONENT_REGISTER(w, DvCarPose);
    l->pod_id = ECS_COMPONENT_REGISTER(w, DvPod);
    l->car_id = ECS_COMPONENT_REGISTER(w, DvCar);
}

// False when the pod has no pose or race state (a part whose pod is gone is left alone).
static b32 dv_pod_lookup(DvPodLookup* l, EcsEntity pod, b32 with_car) {
    // Refetches on a new entity or after a failed lookup; car is fetched only on a refetch, so
    // each system keeps one with_car setting for its lookup.
    if (pod != l->entity || !l->pod) {
        l->entity = pod;
        l->pose = (const DvCarPose*)ecs_get(l->w, pod, l->pose_id);
        l->pod = (const DvPod*)ecs_get(l->w, pod, l->pod_id);
        l->car = with_car ? (const DvCar*)ecs_get(l->w, pod, l->car_id) : nullptr;
    }
    return l->pose && l->pod && (!with_car || l->car);
}

static void dv_set_visible(EcsVisibility* v, b32 visible) {
    const b32 want = visible ? 1u : 0u;
    // Writes only when the value changes.
    if (v->visible != want) v->visible = want;
}

// Terms: DvPodPart (r), WorldTransform (rw), EcsVisibility (rw); DvPhysicsClock.
void dv_pod_parts(EcsIter* it) {
    const DvPodPart* parts = (const DvPodPart*)ecs_iter_column(it, 0);
    WorldTransform* transforms = (WorldTransform*)ecs_iter_column(it, 1);
    EcsVisibility* vis = (EcsVisibility*)ecs_iter_column(it, 2);
    // alpha is the physics clock's blend between the last two fixed steps, used for wrecked
    // engines.
    const f32 alpha = physics_clock_alpha((const PhysicsClock*)it->singletons[0]);
    DvPodLookup l;
    dv_pod_lookup_init(&l, it->world);
    for (u32 i = 0; i < it->count; ++i) {
        // Parts whose pod lacks a pose or race state keep their last transform and visibility.
        if (!dv_pod_lookup(&l, parts[i].pod, 0)) continue;
        dv_set_visible(&vis[i], dv_pod_part_place(&parts[i], l.pose, l.pod, alpha, &transforms[i]));
    }
}

// Terms: DvBreakablePanel, WorldTransform, EcsVisibility (rw); DvHeightfield, DvFlow.
void dv_breakable_panels(EcsIter* it) {
    DvBreakablePanel* panels = (DvBreakablePanel*)ecs_iter_column(it, 0);
    WorldTransform* transforms = (WorldTransform*)ecs_iter_column(it, 1);
    EcsVisibility* vis = (EcsVisibility*)ecs_iter_column(it, 2);
    const DvHeightfield* hf = (const DvHeightfield*)it->singletons[0];
    // Panel flight advances by the flow's sim_dt, so it follows simulated time.
    const DvFlow* flow = (const DvFlow*)it->singletons[1];
    DvPodLookup l;
    dv_pod_lookup_init(&l, it->world);
    for (u32 i = 0; i < it->count; ++i) {
        if (!dv_pod_lookup(&l, panels[i].pod, 1)) continue;
        dv_set_visible(&vis[i], dv_breakable_panel_step(&panels[i], l.pose, l.pod, l.car, flow->sim_dt, hf, &transforms[i]));
    }
}

// The points of a pod's five arcs, all made with its arc frame: segment m of an arc runs from its
// point m to its point m + 1.
struct DvArcPoints {
    f32 main[3][DV_ARC_MAIN_SEGMENTS + 1][3];
    f32 spark[2][DV_ARC_SPARK_SEGMENTS + 1][3];
    f32 thick[DV_POD_ARCS][DV_ARC_MAIN_SEGMENTS];  // by arc and segment (the last for any past it)
};

// Main points come straight from the helix (no clamp needed), sparks through dv_arc_frame_point
// for their jitter, and each segment's ripple is computed once and shared by all arcs.
static void dv_arc_points_fill(const DvArcFrame* f, DvArcPoints* pts) {
    const DvArcTables* t = dv_arc_tables();
    for (u32 arc = 0; arc < 3; ++arc)
        for (u32 i = 0; i <= DV_ARC_MAIN_SEGMENTS; ++i) dv_arc_main_point(f, t, i, arc, pts->main[arc][i]);
    for (u32 k = 0; k < 2; ++k)
        for (u32 i = 0; i <= DV_ARC_SPARK_SEGMENTS; ++i) dv_arc_frame_point(f, i, 3 + k, pts->spark[k][i]);
    for (u32 m = 0; m < DV_ARC_MAIN_SEGMENTS; ++m) {
        const f32 r = dv_arc_ripple(f, t, m);
        for (u32 arc = 0; arc < DV_POD_ARCS; ++arc) pts->thick[arc][m] = dv_arc_thickness_of(f, r, arc);
    }
}

// Point i of an arc as dv_arc_frame_point gives it: from the pod's table for the five arcs.
static const f32* dv_arc_points_at(const DvArcPoints* pts, const DvArcFrame* f, u32 i, u32 arc, f32 spare[3]) {
    // Same clamping as dv_arc_frame_point, so table reads match direct calls; arcs beyond the
    // table are computed into spare.
    if (arc < 3) return pts->main[arc][i < (u32)DV_ARC_MAIN_SEGMENTS ? i : (u32)DV_ARC_MAIN_SEGMENTS];
    if (arc < (u32)DV_POD_ARCS) return pts->spark[arc - 3][i < (u32)DV_ARC_SPARK_SEGMENTS ? i : (u32)DV_ARC_SPARK_SEGMENTS];
    dv_arc_frame_point(f, i, arc, spare);
    return spare;
}

// A run of one pod's segments, each from its two points in the pod's frame, placed four at a time:
// the same sums in the same order as dv_arc_segment_from, so each transform comes out the same.
enum { DV_ARC_BATCH = 64 };
// Structure of arrays: direction d = q - p, centre c, thickness, and out, the segment's row in the
// iterated transforms; the arrays are 16-byte aligned for the aligned four-wide loads.
struct DvArcBatch {
    alignas(16) f32 dx[DV_ARC_BATCH], dy[DV_ARC_BATCH], dz[DV_ARC_BATCH];
    alignas(16) f32 cx[DV_ARC_BATCH], cy[DV_ARC_BATCH], cz[DV_ARC_BATCH];
    alignas(16) f32 thick[DV_ARC_BATCH];
    u32 out[DV_ARC_BATCH];
    u32 count;
};

// The stores write ten floats per transform at fixed offsets: position at 0, rotation at 3, scale
// at 7.
static_assert(sizeof(WorldTransform) == 40 && offsetof(WorldTransform, rotation) == 12 && offsetof(WorldTransform, scale) == 28,
              "a world transform is ten packed floats");

// Places the batch's segments under pose (at, pr) and empties it; it must run before the pose
// changes, which dv_pod_arcs keeps by flushing on each pod switch.
static void dv_arc_batch_place(DvArcBatch* b, v3 at, quat pr, WorldTransform* transforms) {
    const u32 n = b->count;
    b->count = 0;
    // Zeroes the lanes that round count up to four so the last group loads defined values; a zero
    // length falls in the identity case and those lanes are never stored.
    for (u32 j = n; j < ((n + 3u) & ~3u); ++j)
        b->dx[j] = b->dy[j] = b->dz[j] = b->cx[j] = b->cy[j] = b->cz[j] = b->thick[j] = 0.0f;
    // quat_rotate's terms that hang on the pose only.
    const f32 uu = pr.x * pr.x + pr.y * pr.y + pr.z * pr.z;
    const __m128 keep_v = _mm_set1_ps(pr.w * pr.w - uu), two_w = _mm_set1_ps(2.0f * pr.w);
    const __m128 ux = _mm_set1_ps(pr.x), uy = _mm_set1_ps(pr.y), uz = _mm_set1_ps(pr.z), uw = _mm_set1_ps(pr.w);
    const __m128 ax = _mm_set1_ps(at.x), ay = _mm_set1_ps(at.y), az = _mm_set1_ps(at.z);
    const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f), two = _mm_set1_ps(2.0f);
    const __m128 sign = _mm_set1_ps(-0.0f);
    const __m128 near_up = _mm_set1_ps(1.0f - 1e-6f), near_down = _mm_set1_ps(1e-6f);
    for (u32 j = 0; j < n; j += 4) {
        const __m128 dx = _mm_load_ps(b->dx + j), dy = _mm_load_ps(b->dy + j), dz = _mm_load_ps(b->dz + j);
        const __m128 cx = _mm_load_ps(b->cx + j), cy = _mm_load_ps(b->cy + j), cz = _mm_load_ps(b->cz + j);
        // The turn onto the segment (dv_q_from_up_len).
        const __m128 len =
            _mm_sqrt_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)), _mm_mul_ps(dz, dz)));
        const __m128 w = _mm_add_ps(len, dy);
        const __m128 k = _mm_div_ps(one, _mm_sqrt_ps(_mm_mul_ps(_mm_mul_ps(two, len), w)));
        // Masks mirror dv_q_from_up_len: ident for a non-positive length or an up-pointing
        // segment, half for a down-pointing one. The bitwise selects take fixed 0/1 components
        // there, so infinities from dividing by a zero length never reach a stored lane.
        const __m128 ident = _mm_or_ps(_mm_cmpngt_ps(len, zero), _mm_cmpge_ps(dy, _mm_mul_ps(len, near_up)));
        const __m128 half = _mm_andnot_ps(ident, _mm_cmple_ps(w, _mm_mul_ps(len, near_down)));
        const __m128 plain = _mm_or_ps(ident, half);
        const __m128 bx = _mm_or_ps(_mm_andnot_ps(plain, _mm_mul_ps(dz, k)), _mm_and_ps(half, one));
        const __m128 by = zero;
        // XOR with -0 flips the sign of dx for the -v.x term.
        const __m128 bz = _mm_andnot_ps(plain, _mm_mul_ps(_mm_xor_ps(dx, sign), k));
        const __m128 bw = _mm_or_ps(_mm_andnot_ps(plain, _mm_mul_ps(w, k)), _mm_and_ps(ident, one));
        // quat_mul(pr, turn).
        const __m128 rx = _mm_sub_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(uw, bx), _mm_mul_ps(ux, bw)), _mm_mul_ps(uy, bz)),
                                     _mm_mul_ps(uz, by));
        const __m128 ry = _mm_add_ps(_mm_add_ps(_mm_sub_ps(_mm_mul_ps(uw, by), _mm_mul_ps(ux, bz)), _mm_mul_ps(uy, bw)),
                                     _mm_mul_ps(uz, bx));
        const __m128 rz = _mm_add_ps(_mm_sub_ps(_mm_add_ps(_mm_mul_ps(uw, bz), _mm_mul_ps(ux, by)), _mm_mul_ps(uy, bx)),
                                     _mm_mul_ps(uz, bw));
        const __m128 rw = _mm_sub_ps(_mm_sub_ps(_mm_sub_ps(_mm_mul_ps(uw, bw), _mm_mul_ps(ux, bx)), _mm_mul_ps(uy, by)),
                                     _mm_mul_ps(uz, bz));
        // at + quat_rotate(pr, centre): 2(u.c)u + (w^2 - u.u)c + 2w(u x c).
        const __m128 dot2 =
            _mm_mul_ps(two, _mm_add_ps(_mm_add_ps(_mm_mul_ps(ux, cx), _mm_mul_ps(uy, cy)), _mm_mul_ps(uz, cz)));
        const __m128 crx = _mm_sub_ps(_mm_mul_ps(uy, cz), _mm_mul_ps(uz, cy));
        const __m128 cry = _mm_sub_ps(_mm_mul_ps(uz, cx), _mm_mul_ps(ux, cz));
        const __m128 crz = _mm_sub_ps(_mm_mul_ps(ux, cy), _mm_mul_ps(uy, cx));
        const __m128 px = _mm_add_ps(
            ax, _mm_add_ps(_mm_add_ps(_mm_mul_ps(ux, dot2), _mm_mul_ps(cx, keep_v)), _mm_mul_ps(crx, two_w)));
        const __m128 py = _mm_add_ps(
            ay, _mm_add_ps(_mm_add_ps(_mm_mul_ps(uy, dot2), _mm_mul_ps(cy, keep_v)), _mm_mul_ps(cry, two_w)));
        const __m128 pz = _mm_add_ps(
            az, _mm_add_ps(_mm_add_ps(_mm_mul_ps(uz, dot2), _mm_mul_ps(cz, keep_v)), _mm_mul_ps(crz, two_w)));
        // Each transform is ten floats: position, rotation, scale (thickness, length, thickness).
        __m128 head0 = px, head1 = py, head2 = pz, head3 = rx;
        _MM_TRANSPOSE4_PS(head0, head1, head2, head3);
        const __m128 th = _mm_load_ps(b->thick + j);
        __m128 tail0 = ry, tail1 = rz, tail2 = rw, tail3 = th;
        _MM_TRANSPOSE4_PS(tail0, tail1, tail2, tail3);
        const __m128 lo = _mm_unpacklo_ps(len, th), hi = _mm_unpackhi_ps(len, th);  // (len, th) per lane
        const __m128 heads[4] = {head0, head1, head2, head3}, tails[4] = {tail0, tail1, tail2, tail3};
        // The last group may be partial; only its real lanes are stored, each through out to its
        // segment's row.
        const u32 lanes = n - j < 4 ? n - j : 4;
        for (u32 l = 0; l < lanes; ++l) {
            f32* t = (f32*)&transforms[b->out[j + l]];
            _mm_storeu_ps(t, heads[l]);
            _mm_storeu_ps(t + 4, tails[l]);
            const __m128 end = l < 2 ? lo : hi;
            // Odd lanes take the high pair of their vector, even lanes the low pair.
            if (l & 1) _mm_storeh_pi((__m64*)(t + 8), end);
            else _mm_storel_pi((__m64*)(t + 8), end);
        }
    }
}

// Terms: DvArcSegment (r), WorldTransform (rw), EcsVisibility (rw). The arc frame and the arcs'
// points are made once per pod; its segments are then placed in runs.
void dv_pod_arcs(EcsIter* it) {
    const DvArcSegment* segs = (const DvArcSegment*)ecs_iter_column(it, 0);
    WorldTransform* transforms = (WorldTransform*)ecs_iter_column(it, 1);
    EcsVisibility* vis = (EcsVisibility*)ecs_iter_column(it, 2);
    DvPodLookup l;
    dv_pod_lookup_init(&l, it->world);
    DvArcFrame frame;
    DvArcPoints pts;
    DvArcBatch batch;
    batch.count = 0;
    // shown, framed, at and pr describe the pod whose segments are being gathered; framed 0 means
    // none yet.
    b32 shown = 0;
    EcsEntity framed = 0;
    v3 at = {};
    quat pr = quat_identity();
    for (u32 i = 0; i < it->count; ++i) {
        const DvArcSegment* seg = &segs[i];
        if (!dv_pod_lookup(&l, seg->pod, 0)) continue;
        // On a new pod the pending batch is placed first with the old pose, then frame, point
        // table, visibility and pose are rebuilt; adjacent segments of one pod share all of it.
        if (seg->pod != framed) {
            if (batch.count) dv_arc_batch_place(&batch, at, pr, transforms);
            framed = seg->pod;
            dv_arc_frame(l.pod, &frame);
            dv_arc_points_fill(&frame, &pts);
            shown = !(l.pod->crash_left > 0.0f) && !dv_pod_blinked_out(l.pod);
            at = dv_v(l.pose->position);
            pr = dv_q(l.pose->rotation);
        }
        f32 spare_p[3], spare_q[3];
        const f32* p = dv_arc_points_at(&pts, &frame, seg->segment, seg->arc, spare_p);
        const f32* q = dv_arc_points_at(&pts, &frame, seg->segment + 1, seg->arc, spare_q);
        // Direction and centre come from the table exactly as dv_arc_segment_from takes them from
        // dv_arc_frame_point.
        const u32 j = batch.count++;
        batch.dx[j] = q[0] - p[0], batch.dy[j] = q[1] - p[1], batch.dz[j] = q[2] - p[2];
        batch.cx[j] = 0.5f * (p[0] + q[0]), batch.cy[j] = 0.5f * (p[1] + q[1]), batch.cz[j] = 0.5f * (p[2] + q[2]);
        // The thickness index clamps like dv_arc_frame_thickness; arcs past the table fall back to
        // that call.
        const u32 m = seg->segment < (u32)DV_ARC_MAIN_SEGMENTS ? seg->segment : (u32)DV_ARC_MAIN_SEGMENTS - 1;
        batch.thick[j] = seg->arc < (u32)DV_POD_ARCS ? pts.thick[seg->arc][m]
                                                     : dv_arc_frame_thickness(&frame, seg->segment, seg->arc);
        batch.out[j] = i;
        // A full batch is placed at once, so count never passes 64.
        if (batch.count == DV_ARC_BATCH) dv_arc_batch_place(&batch, at, pr, transforms);
        // Visibility is set now; the transform is written at the next flush, still within this
        // call.
        dv_set_visible(&vis[i], shown);
    }
    // Places the last partial run.
    if (batch.count) dv_arc_batch_place(&batch, at, pr, transforms);
}
