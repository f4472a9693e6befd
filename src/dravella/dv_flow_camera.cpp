/*
 * Creates the one race camera entity and drives it each frame from the player snapshot and the
 * race flow. `dv_camera_view` keeps the rear-view flag, `dv_camera_drive` either hands the generic
 * follow rig a target through the `CameraRigInput` singleton (chase, miniature) or places the
 * camera itself (hood, attract spots), and `dv_camera_post` applies the developer camera overrides
 * and measures the player distance. `DvCameraRig.changed` is the shared cut flag: a view switch, a
 * new `DvFlow.camera_cuts` value or a rear-view toggle sets it, and the drive step clears it once
 * the cut has snapped the pose. `dv_camera_create` makes the entity and `dv_camera_rig_bind` then
 * adds the rig and follow components to it.
 */
#include "dravella/dv_flow_camera.h"

#include <math.h>
#include <string.h>

#include "dravella/dv_car_ground.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_track.h"
#include "dravella/dv_world.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_entity_name.h"
#include "engine/ecs/ecs_query.h"
#include "engine/ecs/ecs_table.h"
#include "engine/rendering/camera.h"
#include "gameplay/camera_rig/camera_rig.h"
#include "gameplay/camera_rig/camera_shake.h"
#include "lib/memory.h"
#include "lib/noise.h"
#include "lib/transform.h"

// Radians-to-degrees factor (180/pi); the attract field of view is computed in radians and stored
// in degrees.
static const f32 kDvFlowCameraDegrees = 57.29577951f;

// The start shot: where the camera stands until the rig first moves it.
static const v3 kStartPosition = {-89.6f, 2.7f, 238.17f};
static const quat kStartRotation = {0.0460195f, 0.7101594f, -0.0466217f, 0.7009866f};
// Seed of the noise table and of the follow camera's shake.
static const u32 kShakeSeed = 4242;

// A NaN `v` fails both comparisons and comes back unchanged.
static f32 dv_cam_clamp(f32 v, f32 lo, f32 hi) { return v < lo ? lo : (v > hi ? hi : v); }
// Only meaningful for u in [0, 1]; every caller clamps first.
static f32 dv_cam_smoothstep(f32 u) { return u * u * (3.0f - 2.0f * u); }
static v3 dv_cam_v3(const f32 p[3]) { return v3{p[0], p[1], p[2]}; }
static quat dv_cam_quat(const f32 q[4]) { return quat{q[0], q[1], q[2], q[3]}; }

// Lap distance `d` wrapped into [0, L).
static f32 dv_cam_wrap_lap(f32 d, f32 lap) {
    // The negated test also catches a NaN lap length, returning `d` untouched.
    if (!(lap > 0.0f)) return d;
    // fmodf keeps the sign of `d`, so d = -5 with lap 100 gives -5 here and 95 after the next
    // line.
    d = fmodf(d, lap);
    return d < 0.0f ? d + lap : d;
}

// A lap-distance difference wrapped into (-L/2, L/2].
static f32 dv_cam_wrap_half(f32 d, f32 lap) {
    if (!(lap > 0.0f)) return d;
    d = fmodf(d, lap);
    // With lap 100: d = 60 becomes -40, and d = -50 becomes +50, so the exact half lap lands on
    // the positive side.
    if (d > 0.5f * lap) d -= lap;
    else if (d <= -0.5f * lap) d += lap;
    return d;
}

// The rotation whose local -Z looks from `pos` at `target` with local +Y towards `up`; the
// fallback when the two points meet or the up vector runs along the view.
static quat dv_cam_look_rotation(v3 pos, v3 target, v3 up, quat fallback) {
    // Local +Z points from the target back to the camera, so local -Z looks at the target.
    const v3 z = v3_normalize_or_zero(v3_sub(pos, target));
    const v3 x = v3_normalize_or_zero(v3_cross(up, z));
    if (v3_length_sq(z) == 0.0f || v3_length_sq(x) == 0.0f) return fallback;
    const v3 y = v3_cross(z, x);
    // Converts the orthonormal basis with columns x, y, z to a quaternion, branching on the
    // largest diagonal term so the divisor `s` never gets close to zero.
    const f32 trace = x.x + y.y + z.z;
    quat q;
    if (trace > 0.0f) {
        const f32 s = sqrtf(trace + 1.0f) * 2.0f;
        q = quat{(y.z - z.y) / s, (z.x - x.z) / s, (x.y - y.x) / s, 0.25f * s};
    } else if (x.x > y.y && x.x > z.z) {
        const f32 s = sqrtf(1.0f + x.x - y.y - z.z) * 2.0f;
        q = quat{0.25f * s, (y.x + x.y) / s, (z.x + x.z) / s, (y.z - z.y) / s};
    } else if (y.y > z.z) {
        const f32 s = sqrtf(1.0f + y.y - x.x - z.z) * 2.0f;
        q = quat{(y.x + x.y) / s, 0.25f * s, (z.y + y.z) / s, (z.x - x.z) / s};
    } else {
        const f32 s = sqrtf(1.0f + z.z - x.x - y.y) * 2.0f;
        q = quat{(z.x + x.z) / s, (z.y + y.z) / s, 0.25f * s, (x.y - y.x) / s};
    }
    return quat_normalize_or_identity(q);
}

// ---------------------------------------------------------------------------------------------
// The entity, the rig and the presets

EcsEntity dv_camera_create(EcsWorld* w) {
    const EcsEntity e = ecs_entity_new(w);
    EntityName name = {};
    fixed_string64_set(&name.name, "Camera");
    ecs_set(w, e, ECS_COMPONENT_REGISTER(w, EntityName), &name);
    const LocalTransform local = {kStartPosition, kStartRotation, v3{1.0f, 1.0f, 1.0f}};
    ecs_set(w, e, ECS_COMPONENT_REGISTER(w, LocalTransform), &local);
    const WorldTransform world = {kStartPosition, kStartRotation, v3{1.0f, 1.0f, 1.0f}};
    ecs_set(w, e, ECS_COMPONENT_REGISTER(w, WorldTransform), &world);
    // The camera's own pose is the transform's too: nothing syncs it from the transform, and the
    // rig does not move it before a player pod exists.
    Camera camera = {};
    // Camera pose, transform pose and the rig's first frames all agree until a player pod exists.
    camera.pos = kStartPosition;
    camera.rot = kStartRotation;
    // 55 degrees matches the rig's initial `fov` and the chase preset's base fov.
    camera.fov = 55.0f;
    camera.near_plane = 0.1f;
    camera.far_plane = 5000.0f;
    camera.aspect = 1.777778f;
    ecs_set(w, e, ECS_COMPONENT_REGISTER(w, Camera), &camera);
    return e;
}

// Every view other than miniature gets the chase values. The pitch is pinned (min = max) and the
// distance is the hypotenuse of up and back: chase gives sqrt(2.8² + 10.5²) ≈ 10.87 m at about
// 14.9 degrees, miniature sqrt(14.5² + 23²) ≈ 27.19 m at about 32.2 degrees.
void dv_camera_follow_preset(CameraFollow* out, i32 view) {
    const b32 mini = view == DV_CAMERA_MINIATURE;
    CameraFollow f = {};
    f.focus_height = mini ? 0.5f : 0.8f;
    f.look_forward = mini ? 5.0f : 2.0f;
    const f32 up = mini ? 14.5f : 2.8f, back = mini ? 23.0f : 10.5f;
    f.pitch = f.min_pitch = f.max_pitch = atan2f(up, back);
    f.yaw_mode = CAMERA_FOLLOW_YAW_VELOCITY;
    f.yaw_lambda = mini ? 3.5f : 5.5f;
    f.velocity_align = mini ? 0.55f : 0.35f;
    f.velocity_min_speed = 3.0f;
    f.distance = sqrtf(up * up + back * back);
    f.min_distance = 1.0f;
    f.max_distance = 0.0f;
    f.position_lambda = mini ? 5.0f : 15.0f;
    f.speed_lo = 10.0f;
    f.speed_hi = 215.0f;
    f.speed_pull = mini ? 0.04f : 0.018f;
    f.boom_radius = mini ? 0.0f : 0.3f;
    f.boom_mask = 2;
    f.ground_mask = 2;
    f.ground_clearance = 0.9f;
    f.fov = mini ? 36.0f : 55.0f;
    f.fov_kick = mini ? 5.4f : 18.0f;
    f.fov_lambda = 3.0f;
    f.near_plane = 0.1f;
    f.far_plane = 5000.0f;
    f.shake_tuning = CameraShakeTuning{1.5f, 2.0f, 17.0f, 0.02105263f, 0.03f, 0.05f, 0.05f};
    *out = f;
}

// `changed` starts at 1 so the first drive update snaps rather than eases, and `route_hint` -1
// means no cached route sample yet. The noise table comes from `allocator` and stays held by the
// rig; when the allocation fails `noise` stays null and the attract view simply skips its
// hand-held jitter.
void dv_camera_rig_bind(EcsWorld* w, EcsEntity camera, u32 seed, Allocator* allocator) {
    DvCameraRig rig = {};
    rig.changed = 1;
    rig.fov = 55.0f;
    rig.player_distance = 8.0f;
    rig.route_hint = -1;
    rng_init(&rig.rng, seed);
    rig.noise = (u8*)allocator_alloc(allocator, NOISE_PERM_BYTES, 16, true);
    if (rig.noise) noise_perm_shuffle(rig.noise, (i32)kShakeSeed);
    ecs_set(w, camera, ECS_COMPONENT_REGISTER(w, DvCameraRig), &rig);
    CameraFollow follow;
    // The preset zero-fills the whole follow record, shake included, so the shake seed has to be
    // written after it.
    dv_camera_follow_preset(&follow, DV_CAMERA_CHASE);
    follow.shake.seed = kShakeSeed;
    ecs_set(w, camera, ECS_COMPONENT_REGISTER(w, CameraFollow), &follow);
}

// ---------------------------------------------------------------------------------------------
// Line of sight and attract spots

b32 dv_camera_sight(const DvHeightfield* hf, const f32 a[3], const f32 b[3], f32 margin) {
    // Marches from `a` towards `b` in 1 m steps and finds where the height above ground first
    // turns negative, interpolating between the last two steps: prev 0.5 and h -1.5 at s = 5 give
    // a crossing at 4.25. The segment counts as visible when no crossing is found, or when it lies
    // within the last `margin` metres. If `a` is already below ground the crossing stays 0, so
    // only a segment shorter than `margin` passes.
    const v3 from = dv_cam_v3(a), delta = v3_sub(dv_cam_v3(b), from);
    const f32 length = v3_length(delta);
    if (length < 0.001f) return 1;
    const v3 dir = v3_scale(delta, 1.0f / length);
    f32 crossing = 0.0f;
    f32 prev = from.y - dv_ground_height(hf, from.x, from.z, nullptr);
    if (prev > 0.0f) {
        crossing = length;  // no step below the ground before the end
        // The final fraction of a metre past the last whole step is never sampled.
        for (f32 s = 1.0f; s <= length; s += 1.0f) {
            const v3 p = v3_madd(from, dir, s);
            const f32 h = p.y - dv_ground_height(hf, p.x, p.z, nullptr);
            if (h < 0.0f) {
                crossing = s - 1.0f + prev / (prev - h);
                break;
            }
            prev = h;
        }
        if (crossing >= length) return 1;
    }
    return crossing > length - margin;
}

// 1 when lap distance d lies within 14 m of a checkpoint along the closed lap.
static b32 dv_camera_near_checkpoint(const DvTrack* t, f32 d) {
    // A zero count or a null checkpoint list yields 0.
    for (u32 i = 0; i < t->checkpoint_count && t->checkpoints; ++i) {
        const f32 gap = dv_cam_wrap_half(d - t->checkpoints[i].lap_distance, t->lap_length);
        if (fabsf(gap) <= 14.0f) return 1;
    }
    return 0;
}

// Looks ahead of the player by 35 m plus 1.1 s of speed (capped at 40) plus up to 15 m at random;
// at speed 20 that is 57 to 72 m. Up to eight candidates 7 m apart are tried, skipping any near a
// checkpoint. The first that can see both the road 30 m before it and the road beside it is kept;
// otherwise the last candidate that was written stays. An empty track, or all eight near
// checkpoints, leaves the rig's spot as it was.
void dv_camera_pick_spot(DvCameraRig* rig, f32 lap_distance, f32 speed, const DvTrack* t, const DvHeightfield* hf) {
    if (!t->count) return;
    const f32 base = lap_distance + 35.0f + 1.1f * fminf(speed, 40.0f) + 15.0f * rng_next_float(&rig->rng);
    for (u32 k = 0; k < 8; ++k) {
        const f32 d = dv_cam_wrap_lap(base + 7.0f * (f32)k, t->lap_length);
        if (dv_camera_near_checkpoint(t, d)) continue;
        const DvTrackSample s = dv_track_sample(t, d);
        // The side vector points right: left is -1. Outside the bend is against the curvature.
        f32 side;
        // A bend sharper than 0.008 puts the spot on its outside; on near-straight road the side
        // is random.
        if (fabsf(s.curvature) > 0.008f) side = s.curvature > 0.0f ? -1.0f : 1.0f;
        else side = rng_next_float(&rig->rng) < 0.5f ? -1.0f : 1.0f;
        // Odd candidates swap sides, so a blocked side is followed by a try on the other.
        if (k & 1u) side = -side;
        // Stands 4 to 11 m beyond the road's half width.
        const f32 lateral = side * (7.0f * rng_next_float(&rig->rng) + t->half_width + 4.0f);
        const f32 x = s.x + s.side_x * lateral, z = s.z + s.side_z * lateral;
        // Height is 1 to 3.5 m above whichever is higher, the terrain or the road.
        const f32 y = fmaxf(dv_ground_height(hf, x, z, nullptr), s.y) + 1.0f + 2.5f * rng_next_float(&rig->rng);
        rig->spot[0] = x, rig->spot[1] = y, rig->spot[2] = z;
        rig->spot_distance = d;
        rig->spot_valid = 1;
        const DvTrackSample before = dv_track_sample(t, dv_cam_wrap_lap(d - 30.0f, t->lap_length));
        const f32 road_before[3] = {before.x, before.y + 1.0f, before.z};
        const f32 road_here[3] = {s.x, s.y + 1.0f, s.z};
        if (dv_camera_sight(hf, rig->spot, road_before, 0.5f) && dv_camera_sight(hf, rig->spot, road_here, 0.5f)) return;
    }
}

// ---------------------------------------------------------------------------------------------
// View, drive and post

void dv_camera_view_update(DvCameraRig* rig, const DvActions* actions, const DvFlow* flow) {
    // Rear view only holds during the countdown and the race; leaving those states drops it, and
    // any change triggers a cut.
    const u32 rear = actions->rear_view && (flow->state == DV_FLOW_COUNTDOWN || flow->state == DV_FLOW_RACING) ? 1u : 0u;
    if (rear == rig->rear_view) return;
    rig->rear_view = rear;
    rig->changed = 1;
}

// The attract view: the spot, the look target and the target fov of the frame. Returns 1 when a
// new spot was taken (the pose then snaps).
static b32 dv_camera_attract(DvCameraRig* rig, const DvPlayer* p, const DvTrack* t, const DvHeightfield* hf, f32 dt,
                             v3* out_pos, v3* out_look, f32* out_fov) {
    const DvRouteHit hit = dv_route_nearest(t, p->position[0], p->position[2], rig->route_hint);
    rig->route_hint = (i32)hit.sample;
    // Positive when the player has passed the spot along the lap; more than 22 m past forces a new
    // spot.
    const f32 past = dv_cam_wrap_half(hit.lap_distance - rig->spot_distance, t->lap_length);
    if (rig->spot_valid) {
        if (dv_camera_sight(hf, rig->spot, p->position, 1.0f)) rig->occluded_time = 0.0f;
        else rig->occluded_time += dt;
    }
    const v3 player = dv_cam_v3(p->position);
    // 16900 is 130 m squared.
    const b32 far = v3_length_sq(v3_sub(dv_cam_v3(rig->spot), player)) > 16900.0f;
    // A new spot is taken on a cut, with no spot yet, once passed, beyond 130 m, or after more
    // than half a second without sight of the player.
    const b32 fresh = rig->changed || !rig->spot_valid || past > 22.0f || far || rig->occluded_time > 0.5f;
    if (fresh) {
        dv_camera_pick_spot(rig, hit.lap_distance, p->car.speed, t, hf);
        // A new spot gets its own half second before being given up as hidden.
        rig->occluded_time = 0.0f;
    }
    v3 pos = dv_cam_v3(rig->spot);
    if (rig->noise) {
        pos.x += 0.12f * noise_simplex2_f32(rig->noise, 0.35f * rig->time, 5.1f);
        pos.y += 0.08f * noise_simplex2_f32(rig->noise, 0.35f * rig->time, 9.7f);
    }
    // Aims 0.12 s ahead along the pod's velocity and 0.45 m above it.
    const v3 aim = v3_add(v3_madd(player, dv_cam_v3(p->car.velocity), 0.12f), v3{0.0f, 0.45f, 0.0f});
    v3 look = dv_cam_v3(rig->look);
    if (fresh) look = aim;
    else look = v3_madd(look, v3_sub(aim, look), 1.0f - expf(-9.0f * dt));
    rig->look[0] = look.x, rig->look[1] = look.y, rig->look[2] = look.z;
    const f32 distance = v3_length(v3_sub(player, pos));
    *out_fov = dv_cam_clamp(2.0f * atanf(6.0f / fmaxf(distance, 1.0f)) * kDvFlowCameraDegrees, 12.0f, 58.0f);
    *out_pos = pos;
    *out_look = look;
    // Each new spot counts as a cut.
    if (fresh) rig->cut_count += 1;
    return fresh;
}

// The Hood and attract views place the camera themselves, with the follow camera's shake.
static void dv_camera_custom(DvCameraRig* rig, CameraFollow* follow, Camera* camera, const DvPlayer* p,
                             const DvTrack* t, const DvHeightfield* hf, f32 dt) {
    v3 pos, target, up = v3{0.0f, 1.0f, 0.0f};
    f32 fov;
    b32 snap = rig->changed;
    if (rig->view == DV_CAMERA_HOOD) {
        const quat q = quat_normalize_or_identity(dv_cam_quat(p->rotation));
        // Rear view flips the seat offset and the look direction along the pod's local Z.
        const f32 back = rig->rear_view ? -1.0f : 1.0f;
        pos = v3_add(dv_cam_v3(p->position), quat_rotate(q, v3{0.0f, 1.05f, 0.35f * back}));
        target = v3_madd(pos, quat_rotate(q, v3{0.0f, 0.0f, 1.0f}), 20.0f * back);
        const v3 pod_up = quat_rotate(q, v3{0.0f, 1.0f, 0.0f});
        // Blends 60% of the way from the pod's up toward world up, damping the roll on tilted
        // pods; a zero result makes the look rotation keep the previous orientation.
        up = v3_normalize_or_zero(v3_madd(pod_up, v3_sub(v3{0.0f, 1.0f, 0.0f}, pod_up), 0.6f));
        // Widens from 63 degrees at 12 m/s or less to 81 degrees at 46 m/s or more.
        fov = 63.0f + 18.0f * dv_cam_smoothstep(dv_cam_clamp((p->car.speed - 12.0f) / 34.0f, 0.0f, 1.0f));
    } else {
        // The attract call comes first so the short-circuit never skips it; it must run every
        // frame.
        snap = dv_camera_attract(rig, p, t, hf, dt, &pos, &target, &fov) || snap;
    }
    // A cut or a jump of more than 30 degrees snaps the fov; otherwise it eases at rate 3.
    if (snap || fabsf(fov - rig->fov) > 30.0f) rig->fov = fov;
    else rig->fov += (1.0f - expf(-3.0f * dt)) * (fov - rig->fov);
    rig->position[0] = pos.x, rig->position[1] = pos.y, rig->position[2] = pos.z;
    // Leaving the flag set would cut again every frame.
    rig->changed = 0;

    follow->shake_tuning.translation = 0.12f;
    CameraShakeOffsets offsets;
    camera_shake_eval(&offsets, &follow->shake, &follow->shake_tuning, dt, 1.0f);
    camera->pos = pos;
    // On a degenerate view the camera's current rotation is kept.
    camera->rot = dv_cam_look_rotation(pos, target, up, camera->rot);
    camera->fov = rig->fov;
    camera->near_plane = 0.1f;
    camera->far_plane = 5000.0f;
    // The shake offset goes on after the pose so it jitters around the computed view.
    camera_apply_offset(camera, &offsets);
}

// The follow target's rotation: the pod's pose, or only its heading while wrecked (a tumbling
// wreck would roll the camera), turned half round in rear view.
static quat dv_camera_target_rotation(const DvPlayer* p, b32 rear) {
    // A forward vector too short to use falls back to the pose's +Z axis; if that is vertical too
    // the yaw is 0.
    quat q = dv_cam_quat(p->rotation);
    if (p->car.wrecked) {
        f32 fx = p->car.forward[0], fz = p->car.forward[2];
        if (fx * fx + fz * fz < 1e-8f) {
            const v3 f = quat_rotate(quat_normalize_or_identity(q), v3{0.0f, 0.0f, 1.0f});
            fx = f.x, fz = f.z;
        }
        // atan2(fx, fz) makes a pod facing +Z give yaw 0.
        const f32 yaw = (fx * fx + fz * fz < 1e-8f) ? 0.0f : atan2f(fx, fz);
        q = quat{0.0f, sinf(0.5f * yaw), 0.0f, cosf(0.5f * yaw)};
    }
    // Composes a half turn about Y so the follow rig trails the pod from the front.
    if (rear) q = quat_mul(quat{0.0f, 1.0f, 0.0f, 0.0f}, q);
    return q;
}

void dv_camera_drive_update(DvCameraRig* rig, CameraFollow* follow, Camera* camera, CameraRigInput* input,
                            const DvPlayer* player, const DvFlow* flow, const DvTrack* track, const DvHeightfield* hf) {
    // `sim_dt` is 0 while loading, paused or held, so smoothing factors and the rig's time stand
    // still then.
    const f32 dt = flow->sim_dt;
    *input = CameraRigInput{};
    // A spectator follows the pilot written by online play whenever that snapshot is present.
    const DvPlayer* p = (flow->net_follow && flow->followed.present) ? &flow->followed : player;
    if (!p->present) return;
    const f32 f6 = 1.0f - expf(-6.0f * dt), f4 = 1.0f - expf(-4.0f * dt);

    rig->time += dt;
    b32 view_changed = 0;
    if (flow->camera_view != rig->view) {
        rig->view = flow->camera_view;
        rig->changed = 1;
        view_changed = 1;
    }
    // The flow's cut counter only grows; any difference from the last seen value is one cut
    // request.
    if (flow->camera_cuts != rig->cuts_seen) {
        rig->cuts_seen = flow->camera_cuts;
        rig->changed = 1;
    }

    f32 kick = 0.0f;
    // Impact and landing pulses kick the shake once per new event stamp, not every frame.
    if (p->events.frame_stamp != rig->events_seen) {
        rig->events_seen = p->events.frame_stamp;
        kick = 0.9f * p->events.impact_pulse + 0.75f * p->events.landing_pulse;
    }

    const f32 speed = p->car.speed;
    f32 rumble = 0.0f;
    if (p->car.grounded) {
        // The rumble weight ramps from 6 to 35 m/s: at 35 m/s fully off road the target is 0.05 ×
        // 1.25 = 0.0625.
        const f32 w = dv_cam_clamp((speed - 6.0f) / 29.0f, 0.0f, 1.0f);
        rumble = (0.15f - 0.1f * w) * w * w * (p->car.off_road + 0.25f);
    }
    rig->rumble += f6 * (rumble - rig->rumble);

    rig->speed_fx = rig->view == DV_CAMERA_CHASE ? dv_cam_smoothstep(dv_cam_clamp((speed - 60.0f) / 165.0f, 0.0f, 1.0f)) : 0.0f;
    rig->mini_blend += f4 * ((rig->view == DV_CAMERA_MINIATURE ? 1.0f : 0.0f) - rig->mini_blend);

    const f32 trauma = follow->shake.trauma;
    const f32 floor = sqrtf(fmaxf(rig->rumble, 0.0f));
    // Either lifts trauma to the rumble floor or adds the kick: rumble 0.0625 gives floor 0.25, so
    // trauma 0.1 with no kick gets 0.15 added.
    const f32 add = trauma + kick < floor ? floor - trauma : kick;

    if (rig->changed) rig->cut_count += 1;

    // These views bypass the follow rig and feed the shake trauma themselves.
    if (rig->view == DV_CAMERA_HOOD || rig->view == DV_CAMERA_ATTRACT) {
        follow->shake.trauma = dv_cam_clamp(trauma + add, 0.0f, 1.0f);
        follow->disabled = 1;
        dv_camera_custom(rig, follow, camera, p, track, hf, dt);
        return;
    }

    // Re-applying the preset would wipe the running shake, so it is saved and restored around it.
    if (view_changed || !follow->placed) {
        const CameraShake shake = follow->shake;
        dv_camera_follow_preset(follow, rig->view);
        follow->shake = shake;
        follow->snap = 1;
    }
    follow->snap |= rig->changed;
    follow->disabled = 0;
    // Translation shake shrinks as the boom lengthens beyond 1.
    follow->shake_tuning.translation = 0.12f / fmaxf(follow->boom, 1.0f);

    input->trauma_add = add;
    input->has_target = 1;
    // In rear view the velocity is negated too, so velocity-aligned yaw swings the camera to the
    // front as well.
    const f32 sign = rig->rear_view ? -1.0f : 1.0f;
    for (u32 k = 0; k < 3; ++k) {
        input->target_position[k] = p->position[k];
        input->target_velocity[k] = sign * p->car.velocity[k];
    }
    input->has_rotation = 1;
    const quat q = dv_camera_target_rotation(p, rig->rear_view);
    input->target_rotation[0] = q.x, input->target_rotation[1] = q.y;
    input->target_rotation[2] = q.z, input->target_rotation[3] = q.w;
    rig->changed = 0;
}

// With the debug camera on, art views 9, 10 and 11 use fixed pod-relative offsets and any other
// non-zero view a wide three-quarter offset; view 1 looks at the pod's centre, the others at a
// point 2.9 m behind it. Art view 0, or no player, uses the console's fixed position and look
// point. The player distance is measured after any override.
void dv_camera_post_update(DvCameraRig* rig, Camera* camera, const DvPlayer* player, const DvFlow* flow) {
    const DvDevSwitches* d = &flow->dev;
    if (d->debug_camera) {
        if (d->art_view != 0 && player->present) {
            const quat q = quat_normalize_or_identity(dv_cam_quat(player->rotation));
            const v3 pod = dv_cam_v3(player->position);
            v3 offset;
            switch (d->art_view) {
                case 9: offset = v3{0.4f, 0.45f, 3.0f}; break;
                case 10: offset = v3{0.4f, 0.45f, -3.0f}; break;
                case 11: offset = v3{3.0f, 0.45f, 0.0f}; break;
                default: offset = v3{8.0f, 4.0f, -9.0f}; break;
            }
            camera->pos = v3_add(pod, quat_rotate(q, offset));
            const v3 target = d->art_view == 1 ? pod : v3_madd(pod, quat_rotate(q, v3{0.0f, 0.0f, 1.0f}), -2.9f);
            camera_look_at(camera, target);
        } else {
            camera->pos = v3{d->campos_x, d->campos_y, d->campos_z};
            camera_look_at(camera, v3{d->camlook_x, d->camlook_y, d->camlook_z});
        }
    }
    if (player->present) rig->player_distance = v3_length(v3_sub(camera->pos, dv_cam_v3(player->position)));
}

// ---------------------------------------------------------------------------------------------
// Systems: one camera row each; the bodies run once per table of cameras.

void dv_camera_view(EcsIter* it) {
    // Columns and singletons are read by index, so their order has to match how the system was
    // registered.
    DvCameraRig* rigs = (DvCameraRig*)ecs_iter_column(it, 0);
    const DvActions* actions = (const DvActions*)it->singletons[0];
    const DvFlow* flow = (const DvFlow*)it->singletons[1];
    for (u32 i = 0; i < it->count; ++i) dv_camera_view_update(&rigs[i], actions, flow);
}

void dv_camera_drive(EcsIter* it) {
    // Column order rig, follow, camera and singleton order player, flow, track, heightfield, rig
    // input are fixed by the registration.
    DvCameraRig* rigs = (DvCameraRig*)ecs_iter_column(it, 0);
    CameraFollow* follows = (CameraFollow*)ecs_iter_column(it, 1);
    Camera* cameras = (Camera*)ecs_iter_column(it, 2);
    const DvPlayer* player = (const DvPlayer*)it->singletons[0];
    const DvFlow* flow = (const DvFlow*)it->singletons[1];
    const DvTrack* track = (const DvTrack*)it->singletons[2];
    const DvHeightfield* hf = (const DvHeightfield*)it->singletons[3];
    CameraRigInput* input = (CameraRigInput*)it->singletons[4];
    for (u32 i = 0; i < it->count; ++i)
        dv_camera_drive_update(&rigs[i], &follows[i], &cameras[i], input, player, flow, track, hf);
}

void dv_camera_post(EcsIter* it) {
    // Each camera row is handled independently; the rig keeps the measured player distance for
    // later readers.
    DvCameraRig* rigs = (DvCameraRig*)ecs_iter_column(it, 0);
    Camera* cameras = (Camera*)ecs_iter_column(it, 1);
    const DvPlayer* player = (const DvPlayer*)it->singletons[0];
    const DvFlow* flow = (const DvFlow*)it->singletons[1];
    for (u32 i = 0; i < it->count; ++i) dv_camera_post_update(&rigs[i], &cameras[i], player, flow);
}
