/*
 * Describes the camera rig's components and character tuning to the reflection system, supplies
 * the shared camera math, and registers and queues one ECS system per camera kind. camera_rig_init
 * zeroes the input and state singletons. After that, camera_rig_schedule registers the systems for
 * the current world, once each, and queues them every frame. Each system reads its columns in term
 * order (Camera, kind component, input, state), skips disabled records and passes each record to
 * its kind's update together with the shared state singleton. It marks the Camera and kind columns
 * changed only when at least one record was updated.
 */
#include "gameplay/camera_rig/camera_rig.h"

#include <math.h>
#include <string.h>

#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_system.h"
#include "engine/ecs/ecs_table.h"
#include "engine/ecs/ecs_rigidbody/physics_world.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/rendering/camera.h"
#include "gameplay/camera_rig/camera_rig_internal.h"
#include "lib/hash.h"
#include "lib/log.h"
#include "lib/thread_context.h"

// Short forms for the field tables. STATE passes a field through reflect_no_save and wraps every
// field the header marks (state).
#define F32(T, m) REFLECT_FIELD(T, m, FIELD_KIND_F32)
#define U32(T, m) REFLECT_FIELD(T, m, FIELD_KIND_U32)
#define B32(T, m) REFLECT_FIELD(T, m, FIELD_KIND_B32)
#define VEC3(T, m) REFLECT_FIELD(T, m, FIELD_KIND_VEC3)
#define STATE(f) reflect_no_save(f)

// Entries are listed in enum value order 0, 1, 2, so the names line up with the stored u32 values.
static const EnumValue kFollowYawValues[] = {REFLECT_ENUM_VALUE(CAMERA_FOLLOW_YAW_FREE), REFLECT_ENUM_VALUE(CAMERA_FOLLOW_YAW_TARGET),
                                             REFLECT_ENUM_VALUE(CAMERA_FOLLOW_YAW_VELOCITY)};
REFLECT_ENUM_DESC(CameraFollowYaw, kFollowYawValues);
static const EnumValue kMoverValues[] = {REFLECT_ENUM_VALUE(CHARACTER_MOVER_KINEMATIC), REFLECT_ENUM_VALUE(CHARACTER_MOVER_RIGIDBODY)};
REFLECT_ENUM_DESC(CharacterMover, kMoverValues);
static const EnumValue kMoveModelValues[] = {REFLECT_ENUM_VALUE(CHARACTER_MOVE_TIME_TO_SPEED), REFLECT_ENUM_VALUE(CHARACTER_MOVE_QUAKE),
                                             REFLECT_ENUM_VALUE(CHARACTER_MOVE_DAMPED)};
REFLECT_ENUM_DESC(CharacterMoveModel, kMoveModelValues);
static const EnumValue kFacingValues[] = {REFLECT_ENUM_VALUE(CHARACTER_FACING_MOVEMENT), REFLECT_ENUM_VALUE(CHARACTER_FACING_HEADING),
                                          REFLECT_ENUM_VALUE(CHARACTER_FACING_INPUT)};
REFLECT_ENUM_DESC(CharacterFacing, kFacingValues);

// All three shake fields are listed here; the components that embed a CameraShake wrap the whole
// struct in STATE.
static const FieldDesc kShakeFields[] = {F32(CameraShake, trauma), F32(CameraShake, phase), U32(CameraShake, seed)};
REFLECT_TYPE(CameraShake, kShakeFields);

static const FieldDesc kShakeTuningFields[] = {
    F32(CameraShakeTuning, decay), F32(CameraShakeTuning, exponent), F32(CameraShakeTuning, frequency),
    F32(CameraShakeTuning, translation), F32(CameraShakeTuning, roll), F32(CameraShakeTuning, pitch), F32(CameraShakeTuning, yaw),
};
REFLECT_TYPE(CameraShakeTuning, kShakeTuningFields);

// Entries follow the struct's field order. target uses the entity-ref kind rather than a plain
// integer. yaw_mode is stored as a u32 but described through the CameraFollowYaw enum.
static const FieldDesc kFollowFields[] = {
    B32(CameraFollow, disabled),
    STATE(B32(CameraFollow, snap)),
    REFLECT_FIELD(CameraFollow, target, FIELD_KIND_ENTITY_REF),
    F32(CameraFollow, focus_height), F32(CameraFollow, shoulder), F32(CameraFollow, look_ahead), F32(CameraFollow, look_forward),
    F32(CameraFollow, yaw), F32(CameraFollow, pitch), F32(CameraFollow, min_pitch), F32(CameraFollow, max_pitch),
    REFLECT_ENUM(CameraFollow, yaw_mode, CameraFollowYaw),
    F32(CameraFollow, yaw_lambda), F32(CameraFollow, velocity_align), F32(CameraFollow, velocity_min_speed),
    F32(CameraFollow, distance), F32(CameraFollow, min_distance), F32(CameraFollow, max_distance),
    F32(CameraFollow, focus_lambda), F32(CameraFollow, focus_lambda_up), F32(CameraFollow, focus_lambda_air),
    F32(CameraFollow, position_lambda), F32(CameraFollow, boom_in_lambda), F32(CameraFollow, boom_out_lambda),
    F32(CameraFollow, speed_lo), F32(CameraFollow, speed_hi), F32(CameraFollow, speed_pull),
    F32(CameraFollow, boom_radius), U32(CameraFollow, boom_mask), F32(CameraFollow, ground_clearance), U32(CameraFollow, ground_mask),
    B32(CameraFollow, floor_enabled), F32(CameraFollow, floor_y),
    F32(CameraFollow, fov), F32(CameraFollow, fov_kick), F32(CameraFollow, fov_lambda),
    F32(CameraFollow, near_plane), F32(CameraFollow, far_plane),
    REFLECT_STRUCT(CameraFollow, shake_tuning, CameraShakeTuning),
    STATE(VEC3(CameraFollow, focus)), STATE(VEC3(CameraFollow, position)), STATE(VEC3(CameraFollow, prev_target)),
    STATE(VEC3(CameraFollow, target_velocity)), STATE(F32(CameraFollow, boom)), STATE(F32(CameraFollow, fov_boost)),
    STATE(REFLECT_STRUCT(CameraFollow, shake, CameraShake)),
    STATE(B32(CameraFollow, placed)),
};
REFLECT_TYPE(CameraFollow, kFollowFields);

// distance, azimuth, polar and target are state here rather than settings, so an orbit camera's
// current view is not among its saved fields.
static const FieldDesc kOrbitFields[] = {
    B32(CameraOrbit, disabled),
    STATE(VEC3(CameraOrbit, target)), STATE(F32(CameraOrbit, distance)), STATE(F32(CameraOrbit, azimuth)), STATE(F32(CameraOrbit, polar)),
    F32(CameraOrbit, damping), F32(CameraOrbit, min_polar), F32(CameraOrbit, max_polar),
    F32(CameraOrbit, min_distance), F32(CameraOrbit, max_distance), F32(CameraOrbit, auto_rotate),
    F32(CameraOrbit, fov), F32(CameraOrbit, near_plane), F32(CameraOrbit, far_plane),
    STATE(B32(CameraOrbit, goto_request)), STATE(VEC3(CameraOrbit, goto_position)), STATE(VEC3(CameraOrbit, goto_target)),
    STATE(F32(CameraOrbit, goto_duration)),
    REFLECT_STRUCT(CameraOrbit, shake_tuning, CameraShakeTuning),
    STATE(F32(CameraOrbit, delta_azimuth)), STATE(F32(CameraOrbit, delta_polar)), STATE(B32(CameraOrbit, flying)),
    STATE(VEC3(CameraOrbit, from_position)), STATE(VEC3(CameraOrbit, from_target)), STATE(VEC3(CameraOrbit, to_position)),
    STATE(VEC3(CameraOrbit, to_target)), STATE(F32(CameraOrbit, fly_duration)), STATE(F32(CameraOrbit, fly_t)),
    STATE(REFLECT_STRUCT(CameraOrbit, shake, CameraShake)),
    STATE(B32(CameraOrbit, placed)),
};
REFLECT_TYPE(CameraOrbit, kOrbitFields);

// The zoom, bob, dip, punch, recoil and death-time fields change every frame, and all of them are
// STATE entries.
static const FieldDesc kFirstPersonFields[] = {
    B32(CameraFirstPerson, disabled),
    STATE(B32(CameraFirstPerson, snap)),
    REFLECT_FIELD(CameraFirstPerson, target, FIELD_KIND_ENTITY_REF),
    F32(CameraFirstPerson, yaw), F32(CameraFirstPerson, pitch), F32(CameraFirstPerson, pitch_limit),
    F32(CameraFirstPerson, fov), F32(CameraFirstPerson, zoom_target), F32(CameraFirstPerson, zoom_fov), F32(CameraFirstPerson, zoom_lambda),
    F32(CameraFirstPerson, near_plane), F32(CameraFirstPerson, far_plane),
    F32(CameraFirstPerson, bob_height), F32(CameraFirstPerson, bob_sway), F32(CameraFirstPerson, bob_rate),
    F32(CameraFirstPerson, bob_speed_ref), F32(CameraFirstPerson, bob_zoom_damp),
    F32(CameraFirstPerson, dip_stiffness), F32(CameraFirstPerson, dip_damping), F32(CameraFirstPerson, dip_scale),
    F32(CameraFirstPerson, dip_max_speed), F32(CameraFirstPerson, dip_min_speed),
    F32(CameraFirstPerson, punch_stiffness), F32(CameraFirstPerson, punch_damping), F32(CameraFirstPerson, punch_pitch),
    F32(CameraFirstPerson, recoil_lambda),
    F32(CameraFirstPerson, roll_strafe), F32(CameraFirstPerson, roll_air_scale), F32(CameraFirstPerson, roll_lambda),
    F32(CameraFirstPerson, run_fov_kick), F32(CameraFirstPerson, fov_kick_lambda),
    F32(CameraFirstPerson, slump_time), F32(CameraFirstPerson, slump_drop), F32(CameraFirstPerson, slump_pitch), F32(CameraFirstPerson, slump_roll),
    REFLECT_STRUCT(CameraFirstPerson, shake_tuning, CameraShakeTuning),
    STATE(F32(CameraFirstPerson, zoom)), STATE(F32(CameraFirstPerson, bob_phase)), STATE(F32(CameraFirstPerson, move_amount)),
    STATE(F32(CameraFirstPerson, roll)), STATE(F32(CameraFirstPerson, fov_kick)),
    STATE(F32(CameraFirstPerson, recoil_pitch)), STATE(F32(CameraFirstPerson, recoil_yaw)),
    STATE(F32(CameraFirstPerson, dip)), STATE(F32(CameraFirstPerson, dip_velocity)),
    STATE(F32(CameraFirstPerson, punch)), STATE(F32(CameraFirstPerson, punch_velocity)),
    STATE(F32(CameraFirstPerson, death_time)), STATE(U32(CameraFirstPerson, landings_seen)),
    STATE(REFLECT_STRUCT(CameraFirstPerson, shake, CameraShake)),
    STATE(B32(CameraFirstPerson, placed)),
};
REFLECT_TYPE(CameraFirstPerson, kFirstPersonFields);

// The three mode fields are u32 in the struct but are described through their enums, so tools see
// names instead of numbers.
static const FieldDesc kCharacterTuningFields[] = {
    REFLECT_ENUM(CharacterTuning, mover, CharacterMover),
    REFLECT_ENUM(CharacterTuning, move_model, CharacterMoveModel),
    REFLECT_ENUM(CharacterTuning, facing, CharacterFacing),
    F32(CharacterTuning, radius), F32(CharacterTuning, height), F32(CharacterTuning, eye_height),
    F32(CharacterTuning, walk_speed), F32(CharacterTuning, run_speed),
    F32(CharacterTuning, accel_time), F32(CharacterTuning, decel_time), F32(CharacterTuning, air_accel_time), F32(CharacterTuning, air_decel_time),
    F32(CharacterTuning, ground_accel), F32(CharacterTuning, air_accel), F32(CharacterTuning, friction), F32(CharacterTuning, stop_speed),
    F32(CharacterTuning, move_damping),
    F32(CharacterTuning, air_control), F32(CharacterTuning, gravity), F32(CharacterTuning, max_fall_speed), F32(CharacterTuning, jump_height),
    F32(CharacterTuning, coyote_time), F32(CharacterTuning, jump_buffer),
    F32(CharacterTuning, slope_limit_deg), F32(CharacterTuning, step_height), F32(CharacterTuning, snap_distance), F32(CharacterTuning, turn_rate),
    F32(CharacterTuning, footstep_walk), F32(CharacterTuning, footstep_run),
    B32(CharacterTuning, swim_enabled), F32(CharacterTuning, water_height), F32(CharacterTuning, swim_depth),
    F32(CharacterTuning, swim_speed_scale), F32(CharacterTuning, buoyancy), B32(CharacterTuning, disable_riding),
};
REFLECT_TYPE(CharacterTuning, kCharacterTuningFields);

static const FieldDesc kCharacterSurfaceFields[] = {VEC3(CharacterSurface, local_velocity)};
REFLECT_TYPE(CharacterSurface, kCharacterSurfaceFields);
#undef F32
#undef U32
#undef B32
#undef VEC3
#undef STATE
// This is declared after the #undefs, so it spells out REFLECT_FIELD with the one-byte U8 kind.
static const FieldDesc kCharacterOneWayFields[] = {REFLECT_FIELD(CharacterOneWay, value, FIELD_KIND_U8)};
REFLECT_TYPE(CharacterOneWay, kCharacterOneWayFields);

// The ensure calls register each singleton by name, size and alignment, and get_or_alloc returns
// its storage. Calling this again zeroes both singletons, wiping any input or published pose. The
// trailing w = 1 makes the stored rotation the identity (0, 0, 0, 1), and active stays 0.
void camera_rig_init(EcsWorld* w) {
    KX_ASSERTF(is_main_thread(), "assert triggered: camera_rig_init: main lane only");
    const i32 input_id = ecs_resource_ensure(w, sizeof(CameraRigInput), alignof(CameraRigInput), "CameraRigInput");
    const i32 state_id = ecs_resource_ensure(w, sizeof(CameraRigState), alignof(CameraRigState), "CameraRigState");
    CameraRigInput* input = (CameraRigInput*)ecs_resource_get_or_alloc(w, input_id);
    CameraRigState* state = (CameraRigState*)ecs_resource_get_or_alloc(w, state_id);
    memset(input, 0, sizeof *input);
    memset(state, 0, sizeof *state);
    state->rotation[3] = 1.0f;
}

// A lambda that is negative, zero or NaN fails the test and snaps straight to target. Example:
// lambda 10, dt 1/60 gives 1 - e^-0.1667 = 0.1535, so moving from 0 towards 1 yields 0.1535. Two
// half steps give the same result as one full step.
f32 camera_smooth(f32 current, f32 target, f32 lambda, f32 dt) {
    if (!(lambda > 0.0f)) return target;
    return current + (target - current) * (1.0f - expf(-lambda * dt));
}

// Solves the spring exactly over dt instead of integrating it, so a large dt cannot overshoot
// numerically. Example: stiffness 100 gives w = 10 and damping 20 gives z = 1 (critical). With x =
// 1, v = 0 and dt = 0.1, the result is value 0.7358 and velocity -3.679.
void camera_spring_step(f32* value, f32* velocity, f32 stiffness, f32 damping, f32 dt) {
    // A dt that is zero, negative or NaN leaves value and velocity untouched.
    if (!(dt > 0.0f)) return;
    const f32 two_pi = 6.2831853f;
    f32 w = sqrtf(stiffness);
    // For a stiffness of zero or less, sqrtf gives 0 or NaN, the test fails, and w falls back to 2
    // pi.
    if (!(w / two_pi > 0.0f)) w = two_pi;
    // The ratio is taken against the w in use: a stiffness that is not positive would otherwise
    // divide by zero (or by the root of a negative number) and turn the pose into NaN.
    f32 z = damping / (2.0f * w);
    // A damping of zero or less, or NaN, is treated as critical (z = 1), not as undamped.
    if (!(z > 0.0f)) z = 1.0f;
    const f32 x = *value, v = *velocity;
    // The band from 0.9999 to 1.0001 is solved as critical. This avoids dividing by a near-zero r1
    // - r2 in the overdamped form or a near-zero wd in the underdamped form. Here both roots are
    // real and negative, and c1 and c2 are chosen to match the starting value and velocity.
    if (z > 1.0001f) {
        const f32 root = w * sqrtf(z * z - 1.0f);
        const f32 r1 = -z * w - root, r2 = -z * w + root;
        const f32 c1 = (v - x * r2) / (r1 - r2), c2 = x - c1;
        const f32 e1 = expf(r1 * dt), e2 = expf(r2 * dt);
        *value = c1 * e1 + c2 * e2;
        *velocity = c1 * r1 * e1 + c2 * r2 * e2;
    } else if (z >= 0.9999f) {
        // In the critical case x(t) = (x + c t) e^(-w t) with c = v + w x, and the velocity is its
        // derivative.
        const f32 e = expf(-w * dt), c = v + w * x;
        *value = (x + c * dt) * e;
        *velocity = (c - (x + c * dt) * w) * e;
    } else {
        // In the underdamped case the motion oscillates at the damped frequency wd inside an
        // envelope that decays as e^(-z w t).
        const f32 wd = w * sqrtf(1.0f - z * z);
        const f32 e = expf(-z * w * dt);
        const f32 cs = cosf(wd * dt), sn = sinf(wd * dt);
        *value = e * (x * cs + ((v + z * w * x) / wd) * sn);
        *velocity = e * (v * cs - ((w * w * x + z * w * v) / wd) * sn);
    }
}

f32 f32_infinity(void) { return __builtin_inff(); }

// Only x and z count, so falling or jumping does not add to the speed. Example: velocity (3, -9,
// 4) gives 5.
f32 character_planar_speed(const CameraRigCharacter* c) {
    return sqrtf(c->velocity.x * c->velocity.x + c->velocity.z * c->velocity.z);
}

// The negated test also catches NaN, so a NaN setting takes the default.
static void tuning_default(f32* v, f32 d) {
    if (!(*v > 0.0f)) *v = d;
}

// Fills in defaults in place and then copies to out; out may be the same pointer as tuning.
// run_speed is defaulted after walk_speed, so when both are unset they both become 6. The mode
// fields, booleans and water_height are never defaulted.
void character_tuning_defaults(CharacterTuning* out, CharacterTuning* t) {
    tuning_default(&t->radius, 0.35f);
    tuning_default(&t->height, 1.8f);
    tuning_default(&t->eye_height, 1.65f);
    tuning_default(&t->walk_speed, 6.0f);
    tuning_default(&t->run_speed, t->walk_speed);
    tuning_default(&t->accel_time, 0.1f);
    tuning_default(&t->decel_time, 0.1f);
    tuning_default(&t->air_accel_time, 0.4f);
    tuning_default(&t->air_decel_time, 0.4f);
    tuning_default(&t->ground_accel, 11.0f);
    tuning_default(&t->air_accel, 2.2f);
    tuning_default(&t->friction, 7.5f);
    tuning_default(&t->stop_speed, 1.5f);
    tuning_default(&t->move_damping, 14.0f);
    tuning_default(&t->air_control, 0.35f);
    tuning_default(&t->gravity, 36.0f);
    tuning_default(&t->max_fall_speed, 55.0f);
    tuning_default(&t->jump_height, 1.8f);
    tuning_default(&t->coyote_time, 0.1f);
    tuning_default(&t->jump_buffer, 0.15f);
    tuning_default(&t->slope_limit_deg, 50.0f);
    tuning_default(&t->step_height, 0.35f);
    tuning_default(&t->snap_distance, 0.35f);
    tuning_default(&t->turn_rate, 12.0f);
    tuning_default(&t->footstep_walk, 2.1f);
    tuning_default(&t->footstep_run, 2.6f);
    tuning_default(&t->swim_depth, 1.25f);
    tuning_default(&t->swim_speed_scale, 0.6f);
    tuning_default(&t->buoyancy, 6.0f);
    if (out != t) *out = *t;
}

// Uses half angles. Example: yaw pi/2 with pitch and roll 0 gives (0, 0.7071, 0, 0.7071), a
// quarter turn about +Y.
quat camera_yaw_pitch_roll(f32 yaw, f32 pitch, f32 roll) {
    const f32 sy = sinf(yaw * 0.5f), cy = cosf(yaw * 0.5f);
    const f32 sx = sinf(pitch * 0.5f), cx = cosf(pitch * 0.5f);
    const f32 sz = sinf(roll * 0.5f), cz = cosf(roll * 0.5f);
    return quat{cy * sx * cz + sy * cx * sz, sy * cx * cz - cy * sx * sz, cy * cx * sz - sy * sx * cz, cy * cx * cz + sy * sx * sz};
}

// Finds a component by the FNV-1a hash of its name, so callers need no compile-time id. The result
// is null for entity 0, for a dead entity, or when no registered component matches the hash.
void* camera_rig_lookup(EcsWorld* w, EcsEntity e, const char* type_name) {
    if (!e || !ecs_entity_is_alive(w, e)) return nullptr;
    const EcsComponentId id = ecs_component_find_by_hash(w, fnv1a32_cstr(type_name));
    return id ? ecs_get(w, e, id) : nullptr;
}

quat camera_rig_quat_from_axes(v3 x, v3 y, v3 z) {
    // Columns x, y, z of the rotation matrix; the branch on the largest diagonal term keeps the
    // square root away from zero.
    const f32 trace = x.x + y.y + z.z;
    // Example: the identity axes give trace 3 and s = 4, so q = (0, 0, 0, 1).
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
    // Normalizing keeps the result a unit rotation even when the axes passed in are slightly off
    // orthonormal.
    return quat_normalize_or_identity(q);
}

// Copies the pose, the camera's rotation and fov, and the rig values into the singleton, and sets
// active. zoom, bob_phase and move_amount are always written as 0 here, and shake is not touched.
void camera_rig_publish(CameraRigState* state, v3 position, const Camera* camera, v3 focus, f32 yaw, f32 pitch, f32 distance) {
    state->position[0] = position.x;
    state->position[1] = position.y;
    state->position[2] = position.z;
    state->rotation[0] = camera->rot.x;
    state->rotation[1] = camera->rot.y;
    state->rotation[2] = camera->rot.z;
    state->rotation[3] = camera->rot.w;
    state->focus[0] = focus.x;
    state->focus[1] = focus.y;
    state->focus[2] = focus.z;
    state->yaw = yaw;
    state->pitch = pitch;
    state->fov = camera->fov;
    state->distance = distance;
    state->zoom = 0.0f;
    state->bob_phase = 0.0f;
    state->move_amount = 0.0f;
    state->active = 1;
}

// The systems. Characters are looked up by name in the bodies (see the header), so they take no
// term here; the lookup terms name what the bodies read on other entities.

#define R ECS_ACCESS_READ
#define RW ECS_ACCESS_READ_WRITE
// The extern-read access marks a component the bodies read on entities other than the iterated
// ones.
#define LR ECS_ACCESS_EXTERN_READ
#define C(T, access) ECS_TERM(T, access, ECS_TERM_REQUIRED)
#define S(name, access) ECS_SINGLETON_TERM(name, access)

// The bodies read columns by position, so Camera, the kind component, input and state must stay
// the first four terms in every list. The physics singleton is not read as a column;
// camera_follow_run takes it from physics_world_from_ecs.
static const EcsTerm kFollowPhysicsTerms[] = {C(Camera, RW),         C(CameraFollow, RW),       S("CameraRigInput", R),
                                              S("CameraRigState", RW), S("EcsPhysicsWorld", R), C(WorldTransform, LR)};
static const EcsTerm kFollowTerms[] = {C(Camera, RW), C(CameraFollow, RW), S("CameraRigInput", R), S("CameraRigState", RW),
                                       C(WorldTransform, LR)};
static const EcsTerm kOrbitTerms[] = {C(Camera, RW), C(CameraOrbit, RW), S("CameraRigInput", R), S("CameraRigState", RW)};
static const EcsTerm kFirstPersonTerms[] = {C(Camera, RW),           C(CameraFirstPerson, RW), S("CameraRigInput", R),
                                            S("CameraRigState", RW), C(WorldTransform, LR),    C(CharacterTuning, LR)};
#undef R
#undef RW
#undef LR
#undef C
#undef S

// Flags line up with the terms: only the first two, Camera and the kind component, are marked
// changed. Eight entries cover the longest term list, which has six.
static void camera_rig_mark(EcsIter* it, const EcsTerm* terms, i32 count) {
    u32 flags[8] = {1, 1, 0, 0, 0, 0, 0, 0};
    ecs_iter_mark_changed(it, terms, count, flags);
}

// with_physics picks between the two follow forms. The plain form passes a null physics world to
// the update.
static void camera_follow_run(EcsIter* it, const EcsTerm* terms, i32 count, b32 with_physics) {
    void* cols[8];
    ecs_iter_columns(it, terms, count, cols);
    Camera* cameras = (Camera*)cols[0];
    CameraFollow* follows = (CameraFollow*)cols[1];
    const CameraRigInput* input = (const CameraRigInput*)cols[2];
    CameraRigState* state = (CameraRigState*)cols[3];
    // If any required column is missing the whole batch is skipped and nothing is marked.
    if (!cameras || !follows || !input || !state) return;
    const PhysicsWorld* physics = with_physics ? physics_world_from_ecs(it->world) : nullptr;
    b32 any = 0;
    for (u32 i = 0; i < it->count; ++i) {
        if (follows[i].disabled) continue;
        camera_follow_update(it->world, physics, input, &cameras[i], &follows[i], state, it->dt);
        any = 1;
    }
    if (any) camera_rig_mark(it, terms, count);
}

static void camera_follow_physics_system(EcsIter* it) {
    camera_follow_run(it, kFollowPhysicsTerms, KX_ARRAY_COUNT(kFollowPhysicsTerms), 1);
}
static void camera_follow_system(EcsIter* it) { camera_follow_run(it, kFollowTerms, KX_ARRAY_COUNT(kFollowTerms), 0); }

// There are four terms, so four columns. The orbit update takes no world because it reads no other
// entity.
static void camera_orbit_system(EcsIter* it) {
    void* cols[4];
    ecs_iter_columns(it, kOrbitTerms, KX_ARRAY_COUNT(kOrbitTerms), cols);
    Camera* cameras = (Camera*)cols[0];
    CameraOrbit* orbits = (CameraOrbit*)cols[1];
    const CameraRigInput* input = (const CameraRigInput*)cols[2];
    CameraRigState* state = (CameraRigState*)cols[3];
    if (!cameras || !orbits || !input || !state) return;
    b32 any = 0;
    for (u32 i = 0; i < it->count; ++i) {
        if (orbits[i].disabled) continue;
        camera_orbit_update(input, &cameras[i], &orbits[i], state, it->dt);
        any = 1;
    }
    if (any) camera_rig_mark(it, kOrbitTerms, KX_ARRAY_COUNT(kOrbitTerms));
}

// Six columns match the six first-person terms, including the target's transform and
// CharacterTuning, which are read on other entities.
static void camera_first_person_system(EcsIter* it) {
    void* cols[6];
    ecs_iter_columns(it, kFirstPersonTerms, KX_ARRAY_COUNT(kFirstPersonTerms), cols);
    Camera* cameras = (Camera*)cols[0];
    CameraFirstPerson* fps = (CameraFirstPerson*)cols[1];
    const CameraRigInput* input = (const CameraRigInput*)cols[2];
    CameraRigState* state = (CameraRigState*)cols[3];
    if (!cameras || !fps || !input || !state) return;
    b32 any = 0;
    for (u32 i = 0; i < it->count; ++i) {
        if (fps[i].disabled) continue;
        camera_first_person_update(it->world, input, &cameras[i], &fps[i], state, it->dt);
        any = 1;
    }
    if (any) camera_rig_mark(it, kFirstPersonTerms, KX_ARRAY_COUNT(kFirstPersonTerms));
}

struct CameraRigSystemDesc {
    EcsSystemFn body;
    const EcsTerm* terms;
    i32 count;
    const char* name;
};

// The position in this table is the index k that camera_rig_system takes. camera_rig_schedule
// relies on 0 and 1 being the two follow forms, 2 orbit and 3 first person.
static const CameraRigSystemDesc kRigSystems[] = {
    {camera_follow_physics_system, kFollowPhysicsTerms, KX_ARRAY_COUNT(kFollowPhysicsTerms), "camera_follow_physics_system"},
    {camera_follow_system, kFollowTerms, KX_ARRAY_COUNT(kFollowTerms), "camera_follow_system"},
    {camera_orbit_system, kOrbitTerms, KX_ARRAY_COUNT(kOrbitTerms), "camera_orbit_system"},
    {camera_first_person_system, kFirstPersonTerms, KX_ARRAY_COUNT(kFirstPersonTerms), "camera_first_person_system"},
};

// Registration indices with the world id they belong to; main lane only.
static u32 g_rig_world_id;
// Holds the registered system index for each table entry, and is valid only for g_rig_world_id.
static u32 g_rig_index[KX_ARRAY_COUNT(kRigSystems)];
static u32 g_rig_registered;  // bit per system registered for g_rig_world_id

// Registers system k at most once per world and returns its index. When the world id changes,
// every bit is cleared, so each system is registered again in the new world, including on a return
// to an earlier world. These statics are unsynchronized and are only reached from the main-thread
// path in camera_rig_schedule.
static u32 camera_rig_system(EcsWorld* w, u32 k) {
    if (g_rig_world_id != w->id) {
        g_rig_world_id = w->id;
        g_rig_registered = 0;
    }
    if (!(g_rig_registered & (1u << k))) {
        const CameraRigSystemDesc* d = &kRigSystems[k];
        g_rig_index[k] = ecs_system_register(w, d->body, d->terms, d->count, ECS_MODE_SINGLE, 0, d->name)->index;
        g_rig_registered |= 1u << k;
    }
    return g_rig_index[k];
}

// Any lane other than the main one returns at once, so only the main lane registers and queues the
// systems.
void camera_rig_schedule(EcsWorld* w) {
    if (!is_main_thread()) return;
    // The physics form is registered only once a physics world exists with its data: its singleton
    // term would otherwise keep resource id 0 for the life of the world, and a flush skips a system
    // whose singleton has no data, which would leave the follow camera frozen.
    const u32 follow = ecs_resource_get(w, ecs_resource_find(w, "EcsPhysicsWorld")) ? 0u : 1u;
    // Queues the systems in the order follow, orbit, first person.
    ecs_system_enqueue(w, camera_rig_system(w, follow));
    ecs_system_enqueue(w, camera_rig_system(w, 2));
    ecs_system_enqueue(w, camera_rig_system(w, 3));
}
