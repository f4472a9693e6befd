/*
 * Breaks a pod into three flying parts, moves them in fixed 1/120 s steps with the pod riding its
 * cockpit part, and puts the pod back on the road when the crash time runs out. It also lifts
 * stuck AI pods forward and wrecks pods that fall into deadly set-pieces or far below a raised
 * road. `crash_left` on DvPod is the shared state: dv_pod_wreck sets it and only acts while it is
 * 0, dv_pod_wreck_update counts it down and respawns at 0, and dv_pod_falls only pins a respawn
 * while it is 0. A pinned respawn (respawn_pinned, respawn_s) is read and cleared by the respawn.
 */
#include "dravella/dv_car_wreck.h"
#include <math.h>
#include "dravella/dv_car_ground.h"
#include "dravella/dv_car_step.h"
#include "dravella/dv_world.h"
#include "lib/random.h"

// One call of dv_pod_wreck_update always advances the crash by this much, whatever the caller's
// clock, so the countdown and the part physics assume one call per 120 Hz step.
static const f32 kDvWreckStep = 1.0f / 120.0f;
// Height above the ground used by both the wreck respawn and the AI rescue.
static const f32 kDvHover = 1.9f;  // m above the ground

static f32 dv_car_wreck_clampf(f32 v, f32 lo, f32 hi) { return v < lo ? lo : v > hi ? hi : v; }

// A non-negative float as a seed term: truncated, and held inside u32 so that a pod flung far
// outside the world (or a NaN) cannot overflow the conversion.
static u64 dv_seed_term(f32 v) {
    // The negated test also sends NaN to 0, since every comparison with NaN is false. Example: 5e9
    // gives 0xFFFFFFFF and 42.7 gives 42.
    if (!(v > 0.0f)) return 0;
    if (v >= 4294967295.0f) return 0xFFFFFFFFull;
    return (u64)v;
}

static v3 dv_car_wreck_v3(const f32 a[3]) { return v3{a[0], a[1], a[2]}; }
static void dv_store(f32 out[3], v3 v) { out[0] = v.x, out[1] = v.y, out[2] = v.z; }

void dv_pod_wreck(DvCar* car, DvPod* pod, DvCarEvents* events, const f32 source[3]) {
    // NaN damage fails the first test. A pod already in a crash (crash_left > 0) or under respawn
    // protection ignores further blows, so a second hit during the flight changes nothing.
    if (!(pod->damage >= 1.0f) || pod->crash_left > 0.0f || pod->protection > 0.0f) return;
    const u32 slot = pod->rival;
    // The seed mixes where the blow came from, the event's wreck count, the pod's slot and its age
    // in milliseconds. The same blow at the same moment repeats the same fling, and wreck_count is
    // raised only at the end, so the next wreck draws differently. Example: a source at x 1, z 2
    // gives a first term of 137 + 622 = 759.
    const u64 seed = dv_seed_term(fabsf(source[0]) * 137.0f + fabsf(source[2]) * 311.0f) +
                     (u64)events->wreck_count * 7919u + (u64)slot * 2971u + dv_seed_term(pod->age * 1000.0f);
    Rng rng;
    rng_init(&rng, (u32)splitmix64(seed));

    // This 2 to 2.6 s countdown is also the pod's "wrecked" state for the other functions.
    pod->crash_left = rng_range(&rng, 2.0f, 2.6f);
    car->wrecked = 1;
    for (u32 k = 0; k < 3; ++k) pod->crash_origin[k] = car->position[k];

    // Away from the blow; a blow from the pod's own position sends the parts back along its heading.
    v3 u = {car->position[0] - source[0], 0.0f, car->position[2] - source[2]};
    // A blow within 0.1 m horizontally (squared distance under 0.01) has no usable direction, so
    // the reversed heading is used. If the heading is also vertical, the fallback on the next
    // lines is -Z.
    if (u.x * u.x + u.z * u.z < 0.01f) u = v3{-car->forward[0], 0.0f, -car->forward[2]};
    const f32 ul = sqrtf(u.x * u.x + u.z * u.z);
    u = ul > 1e-6f ? v3{u.x / ul, 0.0f, u.z / ul} : v3{0.0f, 0.0f, -1.0f};
    // Example: 100 m/s gives 4.5. Under about 66.7 m/s the value is held at 3 and over about 222
    // m/s at 10.
    const f32 fling = dv_car_wreck_clampf(car->speed * 0.045f, 3.0f, 10.0f);

    const quat rot = quat{car->rotation[0], car->rotation[1], car->rotation[2], car->rotation[3]};
    const v3 pos = dv_car_wreck_v3(car->position), vel = dv_car_wreck_v3(car->velocity);
    // Parts 0 and 1 are the engines, placed at their offsets. Part 2 is the cockpit, left at the
    // pod's centre with a zero offset.
    for (u32 k = 0; k < 3; ++k) {
        DvWreckPart* part = &pod->wreck[k];
        f32 offset[3] = {0.0f, 0.0f, 0.0f};
        if (k < 2) dv_pod_engine_offset(pod, k, offset);
        const v3 turned = quat_rotate(rot, dv_car_wreck_v3(offset));
        const v3 at = v3_add(pos, turned);
        dv_store(part->position, at);
        // previous is set equal to position so interpolation does not streak from a stale position
        // on the first frame.
        dv_store(part->previous, at);
        for (u32 i = 0; i < 4; ++i) part->rotation[i] = part->previous_rotation[i] = car->rotation[i];
        // The cockpit is pushed half along the fling direction. The engines are pushed outward
        // along their own offsets, and a zero offset gives no outward push.
        v3 d = v3_scale(u, 0.5f);
        if (k < 2) {
            const f32 l = v3_length(turned);
            d = l > 1e-6f ? v3_scale(turned, 1.0f / l) : v3{0.0f, 0.0f, 0.0f};
        }
        // Heavier parts fly slower: the engines weigh 1.0, 1.16 or 1.32 by slot % 3, and the
        // cockpit weighs 1.3. The mass divides the push, the fling and the upward launch, but not
        // the carried share of the pod's velocity.
        const f32 m = k < 2 ? 1.0f + 0.16f * (f32)(slot % 3) : 1.3f;
        const f32 push = rng_range(&rng, 3.0f, 8.0f);
        const f32 carry = rng_range(&rng, 0.12f, 0.22f);
        v3 v = v3_add(v3_add(v3_scale(d, push / m), v3_scale(u, fling / m)), v3_scale(vel, carry));
        // The vertical component is replaced, so any vertical speed carried from the pod is
        // dropped.
        v.y = rng_range(&rng, 8.0f, 15.0f) / m;
        dv_store(part->velocity, v);
        const f32 sx = rng_range(&rng, -8.0f, 8.0f);
        const f32 sy = rng_range(&rng, -5.0f, 5.0f);
        const f32 sz = rng_range(&rng, -10.0f, 10.0f);
        // The cockpit's d is parallel to u, so its cross term is zero and its spin is only the
        // random part.
        dv_store(part->spin, v3_add(v3_scale(v3_cross(d, u), 0.8f), v3{sx, sy, sz}));
        // Used by dv_part_step as ground clearance.
        part->radius = k < 2 ? 1.7f : 2.2f;
    }

    pod->boost_charge = 0.0f;
    pod->turbo = 0.0f;
    pod->hook_time = 0.0f;
    pod->repairing = 0;
    pod->drifting = 0;
    pod->boosting = 0;
    // The pod takes the cockpit's velocity at once, as dv_pod_wreck_update keeps the pod on the
    // cockpit from then on.
    for (u32 k = 0; k < 3; ++k) car->velocity[k] = pod->wreck[2].velocity[k];
    car->speed = car->forward_speed = v3_length(dv_car_wreck_v3(car->velocity));
    events->wreck_count += 1;
    events->impact_strength = 1.0f;
}

// The rotation that turns +Z onto `f` (unit) keeping +Y up.
static quat dv_look_rotation(v3 f) {
    // A forward that is straight up or down makes the cross product zero, so +X is used as the
    // side axis.
    v3 x = v3_cross(v3{0.0f, 1.0f, 0.0f}, f);
    const f32 xl = v3_length(x);
    x = xl > 1e-6f ? v3_scale(x, 1.0f / xl) : v3{1.0f, 0.0f, 0.0f};
    const v3 y = v3_cross(f, x);
    // Rotation matrix columns x, y, f to a quaternion.
    const f32 m00 = x.x, m11 = y.y, m22 = f.z, trace = m00 + m11 + m22;
    quat q;
    if (trace > 0.0f) {
        const f32 s = sqrtf(trace + 1.0f) * 2.0f;
        q = quat{(y.z - f.y) / s, (f.x - x.z) / s, (x.y - y.x) / s, 0.25f * s};
    } else if (m00 > m11 && m00 > m22) {
        const f32 s = sqrtf(1.0f + m00 - m11 - m22) * 2.0f;
        q = quat{0.25f * s, (y.x + x.y) / s, (f.x + x.z) / s, (y.z - f.y) / s};
    } else if (m11 > m22) {
        const f32 s = sqrtf(1.0f + m11 - m00 - m22) * 2.0f;
        q = quat{(y.x + x.y) / s, 0.25f * s, (f.y + y.z) / s, (f.x - x.z) / s};
    } else {
        const f32 s = sqrtf(1.0f + m22 - m00 - m11) * 2.0f;
        q = quat{(f.x + x.z) / s, (f.y + y.z) / s, 0.25f * s, (x.y - y.x) / s};
    }
    return quat_normalize_or_identity(q);
}

static void dv_wreck_respawn(DvCar* car, DvPod* pod, const DvHeightfield* hf, const DvTrack* track) {
    DvTrackSample s;
    f32 x, z;
    // A pinned respawn uses the exact lap distance on the centreline. Otherwise the pod goes 6 m
    // behind the route point nearest its crash origin, shifted by its racing lane clamped to ±3 m.
    if (pod->respawn_pinned) {
        s = dv_track_sample(track, pod->respawn_s);
        x = s.x, z = s.z;
    } else {
        const DvRouteHit hit = dv_route_nearest(track, pod->crash_origin[0], pod->crash_origin[2], -1);
        s = dv_route_sample(track, hit.lap_distance - 6.0f, hit.route);
        const f32 lane = dv_car_wreck_clampf(pod->racing_lane, -3.0f, 3.0f);
        x = s.x + lane * s.side_x, z = s.z + lane * s.side_z;
    }
    // The pin lasts for one respawn only.
    pod->respawn_pinned = 0;
    const f32 y = dv_ground_height(hf, x, z, nullptr) + kDvHover;
    // prev_position and prev_rotation match the new pose so the render interpolation does not
    // sweep from the wreck site.
    car->position[0] = car->prev_position[0] = x;
    car->position[1] = car->prev_position[1] = y;
    car->position[2] = car->prev_position[2] = z;
    // Forward follows the road's tangent and slope. If they are degenerate, +Z is used.
    v3 f = {s.tangent_x, s.slope, s.tangent_z};
    const f32 fl = v3_length(f);
    f = fl > 1e-6f ? v3_scale(f, 1.0f / fl) : v3{0.0f, 0.0f, 1.0f};
    dv_store(car->forward, f);
    const quat q = dv_look_rotation(f);
    const f32 qa[4] = {q.x, q.y, q.z, q.w};
    for (u32 i = 0; i < 4; ++i) car->rotation[i] = car->prev_rotation[i] = qa[i];
    for (u32 k = 0; k < 3; ++k) car->body_accel[k] = car->prev_velocity[k] = car->velocity[k] = 0.0f;
    car->forward_speed = car->lateral_speed = car->speed = 0.0f;
    car->wrecked = 0;
    // Bumping the serial lets anything holding the last serial it saw notice the respawn.
    car->respawn_serial += 1;
    pod->yaw = atan2f(s.tangent_x, s.tangent_z);
    // Engine health is raised to at least 0.65, and a higher value is kept.
    pod->left_health = fmaxf(pod->left_health, 0.65f);
    pod->right_health = fmaxf(pod->right_health, 0.65f);
    pod->road_gap = pod->ion_left = pod->ion_right = pod->freeze_time = 0.0f;
    pod->stall = pod->heat = pod->damage = pod->pitch = pod->bank = 0.0f;
    // Three seconds in which dv_pod_wreck refuses to break the pod again.
    pod->protection = 3.0f;
    pod->track_hint = -1;
}

static void dv_part_step(DvWreckPart* part, const DvHeightfield* hf, f32 dt) {
    // The previous pose is stored before moving, for the interpolation between steps.
    for (u32 i = 0; i < 4; ++i) part->previous_rotation[i] = part->rotation[i];
    for (u32 k = 0; k < 3; ++k) part->previous[k] = part->position[k];
    const f32 drag = expf(-0.85f * dt);
    part->velocity[0] *= drag;
    part->velocity[2] *= drag;
    part->velocity[1] -= 20.0f * dt;
    for (u32 k = 0; k < 3; ++k) part->position[k] += part->velocity[k] * dt;
    v3 n = {0.0f, 1.0f, 0.0f};
    const f32 ground = dv_ground_height(hf, part->position[0], part->position[2], &n) + part->radius;
    if (part->position[1] < ground) {
        part->position[1] = ground;
        const f32 w = part->velocity[0] * n.x + part->velocity[1] * n.y + part->velocity[2] * n.z;
        if (w < 0.0f) {
            part->velocity[0] -= 1.28f * w * n.x;
            part->velocity[1] -= 1.28f * w * n.y;
            part->velocity[2] -= 1.28f * w * n.z;
        }
        const f32 rub = expf(-4.0f * dt), calm = expf(-6.0f * dt);
        for (u32 k = 0; k < 3; ++k) part->velocity[k] *= rub, part->spin[k] *= calm;
    }
    const v3 spin = dv_car_wreck_v3(part->spin);
    const f32 rate = v3_length(spin);
    // Spin under 0.001 rad/s leaves the rotation as it is. Otherwise the rotation turns by rate x
    // dt about the spin axis, applied on the left, so spin is a world-space rate.
    if (rate > 0.001f) {
        const v3 axis = v3_scale(spin, 1.0f / rate);
        const f32 h = 0.5f * rate * dt, sh = sinf(h);
        const quat turn = {axis.x * sh, axis.y * sh, axis.z * sh, cosf(h)};
        const quat r = quat_normalize_or_identity(
            quat_mul(turn, quat{part->rotation[0], part->rotation[1], part->rotation[2], part->rotation[3]}));
        part->rotation[0] = r.x, part->rotation[1] = r.y, part->rotation[2] = r.z, part->rotation[3] = r.w;
    }
}

b32 dv_pod_wreck_update(DvCar* car, DvPod* pod, const DvHeightfield* hf, const DvTrack* track) {
    // Also returns 0 for a NaN countdown. The clamp to 0 on the next line makes the respawn happen
    // exactly once.
    if (!(pod->crash_left > 0.0f)) return 0;
    const f32 dt = kDvWreckStep;
    pod->crash_left = fmaxf(pod->crash_left - dt, 0.0f);
    // Inputs, grounding and probe contacts are cleared each step, so the handling sees no drive or
    // contact while the pod is wrecked.
    car->throttle = car->brake = car->steer = car->shown_throttle = 0.0f;
    car->grounded = 0;
    car->air_time = 0.0f;
    for (u32 k = 0; k < 4; ++k) car->probes[k].contact = 0;
    for (u32 k = 0; k < 3; ++k) dv_part_step(&pod->wreck[k], hf, dt);
    const DvWreckPart* cockpit = &pod->wreck[2];
    for (u32 k = 0; k < 3; ++k) car->position[k] = cockpit->position[k], car->velocity[k] = cockpit->velocity[k];
    for (u32 i = 0; i < 4; ++i) car->rotation[i] = cockpit->rotation[i];
    car->forward_speed = car->velocity[0] * car->forward[0] + car->velocity[1] * car->forward[1] +
                         car->velocity[2] * car->forward[2];
    car->speed = v3_length(dv_car_wreck_v3(car->velocity));
    car->engine_load = 0.08f;
    // With no track the countdown still ends but no respawn happens, and the pod stays where its
    // cockpit came to rest. This step still returns 1.
    if (pod->crash_left <= 0.0f && track) dv_wreck_respawn(car, pod, hf, track);
    return 1;
}

b32 dv_pod_rescue_update(DvCar* car, DvPod* pod, const DvHeightfield* hf, const DvTrack* track, f32 progress,
                         b32 finished, f32 dt) {
    // The stuck timer runs only while the pod is free, under 3 m/s with throttle above 0.1, and
    // neither frozen nor stalled. Any other step resets it.
    if (!car->held && car->speed < 3.0f && car->throttle > 0.1f && pod->freeze_time == 0.0f && pod->stall == 0.0f) {
        pod->stuck_time += dt;
    } else {
        pod->stuck_time = 0.0f;
    }
    const f32 p = progress;
    // The jam reference resets when the pod is held, finished, has gained more than 60 m or
    // dropped more than 200 m behind it. Example: from 500, progress 540 keeps the jam timer
    // running and 561 resets it.
    if (car->held || finished || p > pod->jam_progress + 60.0f || p < pod->jam_progress - 200.0f) {
        pod->jam_progress = p;
        pod->jam_time = 0.0f;
    } else {
        pod->jam_time += dt;
    }
    pod->rescue_age += dt;
    // A rescue fires after 3 s stuck or 4 s without 60 m of progress. Without a track the pod is
    // never moved.
    if (!(pod->stuck_time > 3.0f || pod->jam_time > 4.0f) || !track) return 0;

    f32 s = dv_route_nearest(track, car->position[0], car->position[2], -1).lap_distance;
    // Rescues less than 15 s apart build a streak. From the second one on, the pod is placed by
    // its standings progress (at least 0) instead of the nearest lap distance.
    if (pod->rescue_age >= 15.0f) {
        pod->rescue_streak = 0;
    } else {
        pod->rescue_streak += 1;
        if (pod->rescue_streak >= 2) s = fmaxf(p, 0.0f);
    }
    // Streak 0 drops the pod 12 m back. Each further streak step moves it 40 m further ahead, up
    // to 160 m: streak 1 is 40 m, 2 is 80 m, and 4 or more is 160 m.
    const f32 ahead = fminf(40.0f * (f32)pod->rescue_streak, 160.0f);
    const DvTrackSample at = dv_track_sample(track, pod->rescue_streak == 0 ? s - 12.0f : s + ahead);
    // Four lanes by rival & 3: -9, -3, 3 and 9 m from the centre.
    const f32 lane = ((f32)(pod->rival & 3) - 1.5f) * 6.0f;
    const f32 x = at.x + lane * at.side_x, z = at.z + lane * at.side_z;
    const f32 y = dv_ground_height(hf, x, z, nullptr) + kDvHover;
    car->position[0] = car->prev_position[0] = x;
    car->position[1] = car->prev_position[1] = y;
    car->position[2] = car->prev_position[2] = z;
    // Only position and velocity are reset here. Rotation and the other motion fields keep their
    // values, and the yaw is set from the road below.
    for (u32 k = 0; k < 3; ++k) car->velocity[k] = 0.0f;
    car->respawn_serial += 1;
    pod->yaw = atan2f(at.tangent_x, at.tangent_z);
    // At least 2 s of protection, and a longer one already running is kept.
    pod->protection = fmaxf(pod->protection, 2.0f);
    pod->jam_progress = p;
    pod->jam_time = 0.0f;
    pod->stuck_time = 0.0f;
    pod->rescues += 1;
    pod->rescue_age = 0.0f;
    return 1;
}

// Wrecks the pod on the spot with its respawn pinned to lap distance `respawn_s`; the parts fly
// forward.
static void dv_wreck_pinned(DvCar* car, DvPod* pod, DvCarEvents* events, f32 respawn_s) {
    // The callers only come here with crash_left 0, so with protection cleared and damage at 1,
    // dv_pod_wreck always breaks the pod. The source one metre behind the pod sends the parts
    // forward.
    pod->protection = 0.0f;
    pod->damage = 1.0f;
    const f32 source[3] = {car->position[0] - car->forward[0], car->position[1] - car->forward[1],
                           car->position[2] - car->forward[2]};
    dv_pod_wreck(car, pod, events, source);
    pod->respawn_pinned = 1;
    pod->respawn_s = respawn_s;
}

void dv_pod_falls(DvCar* car, DvPod* pod, DvCarEvents* events, const DvHeightfield* hf, const DvTrack* track) {
    if (track && pod->crash_left == 0.0f) {
        const f32 x = car->position[0], z = car->position[2];
        const f32 lap = dv_ground_lap_distance(hf, track, x, z);
        const DvSetpiece* sp = dv_track_setpiece_at(track, lap, 4.0f);
        // A set-piece of kind 3 or 4 within 4 m of the pod's lap distance kills a pod that is less
        // than 2.5 m above its top.
        if (sp && (sp->kind == 3 || sp->kind == 4) && car->position[1] < dv_setpiece_top(sp) + 2.5f) {
            // Kind 3 pins the respawn 30 m past the set-piece's end. Kind 4 pins it 10 m ahead of
            // the later of its start and the pod, capped at 20 m past its end. Example: start 100,
            // end 200, lap 150 gives min(max(110, 160), 220) = 160.
            const f32 s = sp->kind == 3 ? sp->end + 30.0f : fminf(fmaxf(sp->start + 10.0f, lap + 10.0f), sp->end + 20.0f);
            dv_wreck_pinned(car, pod, events, s);
            pod->melt_deaths += 1;
        } else if (dv_ground_road_distance(hf, x, z) > track->half_width + 25.0f &&
                   dv_track_sample(track, lap).y > car->position[1] + 30.0f) {
            dv_wreck_pinned(car, pod, events, lap - 10.0f);
        }
    }
    // This check runs even after a pinned wreck above. It then returns at once, because crash_left
    // is already set.
    dv_pod_wreck(car, pod, events, events->impact_point);
}
