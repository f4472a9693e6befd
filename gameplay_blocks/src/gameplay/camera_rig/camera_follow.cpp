// The follow camera: trails a target from behind and above with a collision-aware boom.
#include <math.h>

#include "engine/ecs/ecs_table.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/physics/physics_query.h"
#include "engine/physics/physics_sweep.h"
#include "engine/rendering/camera.h"
#include "gameplay/camera_rig/camera_rig_internal.h"
#include "gameplay/camera_rig/camera_shake.h"

// Runs a chase camera behind a target, read from an entity's transform or from explicit input.
// Each frame it gets the target velocity, then sets boom distance, yaw and pitch, and smooths a
// focus point. It builds a boom from a pivot offset to the shoulder, shortens it with a sphere
// cast against physics, lifts the result above the ground, aims at the pivot and adds shake. On
// the first frame or after a snap, focus, yaw, boom and position jump straight to their goals
// instead of smoothing. follow_wrap maps an angle into [-pi, pi), so 4 becomes about -2.283, and
// it returns 0 for magnitudes above 1e6.
static f32 follow_wrap(f32 a) {
    if (a > 1e6f || a < -1e6f) return 0.0f;
    return a - floorf((a + 3.14159265f) * 0.15915494f) * 6.2831855f;
}

// The mask goes in the upper 32 bits with the low bit set, and a zero mask gives a zero filter.
static u64 follow_filter(u32 mask) { return mask ? ((u64)mask << 32) + 1u : 0u; }

// Look rotation from `pos` towards `look` with world up +Y and no roll (local +Z points away from
// the look point, as the camera looks down its local -Z).
static quat follow_look_rotation(v3 pos, v3 look, quat fallback) {
    const f32 eps = 1.1920929e-07f;
    const v3 d = v3_sub(pos, look);
    const f32 len = v3_length(d);
    if (len < eps) return fallback;
    const v3 z = v3_scale(d, 1.0f / len);
    const f32 h = sqrtf(z.z * z.z + z.x * z.x);
    // Looking straight up or down: the horizontal axis is undefined, so the previous rotation stays.
    if (h < eps) return fallback;
    // x is horizontal and perpendicular to the horizontal part of z, and y = z × x completes the
    // frame, so the result has no roll.
    const v3 x = v3{z.z / h, 0.0f, -z.x / h};
    const v3 y = v3_cross(z, x);
    return camera_rig_quat_from_axes(x, y, z);
}

void camera_follow_update(EcsWorld* w, const PhysicsWorld* physics, const CameraRigInput* input, Camera* camera, CameraFollow* f,
                          CameraRigState* state, f32 dt) {
    // 1. Target.
    v3 p = {}, vel = {};
    quat q = quat_identity();
    b32 rotation_known = 0, grounded = 1, found = 0;
    const WorldTransform* wt = f->target ? (const WorldTransform*)camera_rig_lookup(w, f->target, "WorldTransform") : nullptr;
    if (wt) {
        found = 1;
        p = wt->position;
        q = wt->rotation;
        rotation_known = 1;
        const CameraRigCharacter* ch = (const CameraRigCharacter*)camera_rig_lookup(w, f->target, "Character");
        if (ch) {
            vel = v3_add(ch->velocity, ch->platform_velocity);
            grounded = ch->airborne == 0;
        } else if (dt > 0.0f && f->placed && !f->snap) {
            // Without a Character component, velocity is estimated from the change in position and
            // then smoothed; at 60 fps k is about 0.18. This is skipped on the first or snapped
            // frame so that a teleport is not read as speed.
            const f32 k = 1.0f - expf(-12.0f * dt);
            const v3 old = f->target_velocity;
            const v3 seen = v3_scale(v3_sub(p, f->prev_target), 1.0f / dt);
            vel = v3_madd(old, v3_sub(seen, old), k);
        }
    } else if (input->has_target) {
        found = 1;
        p = v3{input->target_position[0], input->target_position[1], input->target_position[2]};
        vel = v3{input->target_velocity[0], input->target_velocity[1], input->target_velocity[2]};
        q = quat{input->target_rotation[0], input->target_rotation[1], input->target_rotation[2], input->target_rotation[3]};
        rotation_known = input->has_rotation != 0;
    }
    if (!found) return;

    // 2.
    f->prev_target = p;
    f->target_velocity = vel;
    const b32 snap_now = !f->placed || f->snap;

    // 3. Distance.
    if (!(f->distance > 0.0f)) f->distance = 6.0f;
    f32 d = f->distance;
    // Zoom input scales distance exponentially, so +0.1 lengthens it by about 10.5% and equal
    // opposite inputs cancel out.
    if (input->zoom != 0.0f) d *= expf(input->zoom);
    d = fmaxf(f->min_distance, d);
    // The maximum is applied last, so it wins when min_distance is larger than it.
    if (f->max_distance > 0.0f) d = fminf(f->max_distance, d);
    f->distance = d;

    // 4. Yaw and pitch.
    if (f->yaw_mode == CAMERA_FOLLOW_YAW_FREE || !rotation_known) {
        f->yaw -= input->look_x;
        f->pitch -= input->look_y;
    } else {
        const quat n = quat_normalize_or_zero(q);
        // fx, fy and fz are the target's local +Z axis in world space. The goal yaw then puts the
        // camera on the opposite side.
        const f32 fx = 2.0f * (n.x * n.z + n.y * n.w);
        const f32 fy = 2.0f * (n.y * n.z - n.x * n.w);
        const f32 fz = n.w * n.w - n.x * n.x - n.y * n.y + n.z * n.z;
        const f32 heading = atan2f(fx, fz);
        f32 goal = heading + 3.14159265f;
        if (f->yaw_mode == CAMERA_FOLLOW_YAW_VELOCITY) {
            const f32 min_speed = f->velocity_min_speed > 0.0f ? f->velocity_min_speed : 3.0f;
            const f32 planar = sqrtf(vel.x * vel.x + vel.z * vel.z);
            // In velocity mode the goal turns toward the direction of travel by velocity_align.
            // This happens only above the speed threshold and only while motion runs along the
            // forward axis, so backing up does not swing the camera round.
            if (planar > min_speed && fx * vel.x + fy * vel.y + fz * vel.z > 0.0f)
                goal = heading + follow_wrap(atan2f(vel.x, vel.z) - heading) * f->velocity_align + 3.14159265f;
        }
        // Wrapping the difference makes yaw turn the short way round.
        if (!snap_now && f->yaw_lambda > 0.0f) f->yaw += follow_wrap(goal - f->yaw) * (1.0f - expf(-f->yaw_lambda * dt));
        else f->yaw = goal;
    }
    // min_pitch is used as it is, so a zero value stops pitch at 0. The upper limit defaults to
    // 1.4 rad.
    f->pitch = fminf(fmaxf(f->min_pitch, f->pitch), f->max_pitch > 0.0f ? f->max_pitch : 1.4f);

    // 5. Focus.
    const v3 goal_focus = v3_add(v3_madd(p, vel, f->look_ahead), v3{0.0f, f->focus_height, 0.0f});
    if (snap_now) {
        f->focus = goal_focus;
    } else {
        const f32 ground_rate = f->focus_lambda_up > 0.0f ? f->focus_lambda_up : f->focus_lambda;
        // Vertical focus can follow at its own rate, with another rate while airborne. Each falls
        // back to the next rate when unset.
        const f32 y_rate = grounded ? ground_rate : (f->focus_lambda_air > 0.0f ? f->focus_lambda_air : ground_rate);
        f->focus.x = camera_smooth(f->focus.x, goal_focus.x, f->focus_lambda, dt);
        f->focus.z = camera_smooth(f->focus.z, goal_focus.z, f->focus_lambda, dt);
        f->focus.y = camera_smooth(f->focus.y, goal_focus.y, y_rate, dt);
    }

    // 6. Boom frame.
    const f32 sy = sinf(f->yaw), cy = cosf(f->yaw), sp = sinf(f->pitch), cp = cosf(f->pitch);
    // The pivot is pushed sideways by shoulder, and dir points from the pivot toward the camera.
    const v3 pivot = v3_madd(f->focus, v3{cy, 0.0f, -sy}, f->shoulder);
    const v3 dir = v3{cp * sy, sp, cp * cy};

    // 7. Speed ramp.
    f32 s = 0.0f;
    if (f->speed_hi > f->speed_lo) {
        f32 t = (sqrtf(vel.x * vel.x + vel.z * vel.z) - f->speed_lo) / (f->speed_hi - f->speed_lo);
        t = fminf(fmaxf(t, 0.0f), 1.0f);
        // This is a smoothstep of planar speed between speed_lo and speed_hi. Speed 6 with limits
        // 4 and 8 gives s = 0.5, which stretches the boom by 0.5 * speed_pull.
        s = t * t * (3.0f - 2.0f * t);
    }
    f32 wanted = (1.0f + s * f->speed_pull) * f->distance;

    // 8. Boom collision.
    if (physics && f->boom_radius > 0.0f) {
        Collider sphere = {};
        sphere.type = ColliderType_Sphere;
        sphere.sphere.radius = f->boom_radius;
        const quat identity = quat_identity();
        const v3 end = v3_madd(pivot, dir, wanted);
        PhysicsShapeHit hit = {};
        u32 id = 0;
        // On a hit, the boom stops 0.05 short of the obstacle, but never shorter than half of
        // min_distance.
        if (physics_shape_cast(&sphere, &pivot, &identity, 1.0f, &end, physics, follow_filter(f->boom_mask), &hit, &id))
            wanted = fmaxf(hit.distance - 0.05f, 0.5f * f->min_distance);
    }

    // 9. Boom length.
    if (snap_now) f->boom = wanted;
    else f->boom = camera_smooth(f->boom, wanted, f->boom > wanted ? f->boom_in_lambda : f->boom_out_lambda, dt);

    // 10. Position.
    const v3 g = v3_madd(pivot, dir, f->boom);
    // The boom above shrinks at boom_in_lambda and grows at boom_out_lambda. Vertical position
    // follows at 0.8 of position_lambda.
    v3 pos = g;
    if (f->position_lambda > 0.0f && !snap_now) {
        pos.x = camera_smooth(f->position.x, g.x, f->position_lambda, dt);
        pos.y = camera_smooth(f->position.y, g.y, f->position_lambda * 0.8f, dt);
        pos.z = camera_smooth(f->position.z, g.z, f->position_lambda, dt);
    }

    // 11. Ground clearance.
    if (f->ground_clearance > 0.0f) {
        f32 floor_y = f->floor_enabled ? f->floor_y : -f32_infinity();
        if (physics) {
            const v3 from = v3{pos.x, pos.y + 300.0f, pos.z}, to = v3{pos.x, pos.y - 300.0f, pos.z};
            PhysicsRayHit hit = {};
            u32 id = 0;
            // The ray spans 300 units each way, and the higher of the hit and the fixed floor
            // wins. With neither, floor_y stays infinite and no lift is applied.
            if (physics_raycast(&from, &to, physics, follow_filter(f->ground_mask), &hit, &id)) floor_y = fmaxf(floor_y, hit.point.y);
        }
        if (isfinite(floor_y)) pos.y = fmaxf(pos.y, floor_y + f->ground_clearance);
    }

    // 12, 13. Position and orientation.
    f->position = pos;
    camera->pos = pos;
    // The look point lies look_forward past the pivot, on the side away from the camera.
    const v3 look = v3{pivot.x - f->look_forward * sy, pivot.y, pivot.z - f->look_forward * cy};
    camera->rot = follow_look_rotation(pos, look, camera->rot);

    // 14. Planes.
    if (f->near_plane > 0.0f) camera->near_plane = f->near_plane;
    if (f->far_plane > 0.0f) camera->far_plane = f->far_plane;

    // 15. Field of view.
    if (f->fov > 0.0f) {
        if (snap_now) camera->fov = f->fov;
        f->fov_boost = camera_smooth(f->fov_boost, s * f->fov_kick, f->fov_lambda > 0.0f ? f->fov_lambda : 3.0f, dt);
        const f32 goal = f->fov + f->fov_boost;
        if (fabsf(camera->fov - goal) > 0.01f) camera->fov = goal;
    }

    // 16. Shake.
    f->shake.trauma = fminf(fmaxf(f->shake.trauma + input->trauma_add, 0.0f), 1.0f);
    state->shake = camera_shake_amount(&f->shake, &f->shake_tuning);
    CameraShakeOffsets offsets;
    // Shake is applied after the look rotation, with boom passed as the distance.
    camera_shake_eval(&offsets, &f->shake, &f->shake_tuning, dt, f->boom);
    camera_apply_offset(camera, &offsets);

    // 17, 18.
    f->placed = 1;
    f->snap = 0;
    camera_rig_publish(state, pos, camera, f->focus, f->yaw, f->pitch, f->boom);
}
