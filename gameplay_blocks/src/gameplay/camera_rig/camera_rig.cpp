#include "gameplay/camera_rig/camera_rig.h"

#include <string.h>

#include "engine/ecs/ecs_entity.h"
#include "lib/log.h"
#include "lib/thread_context.h"

#define F32(T, m) REFLECT_FIELD(T, m, FIELD_KIND_F32)
#define U32(T, m) REFLECT_FIELD(T, m, FIELD_KIND_U32)
#define B32(T, m) REFLECT_FIELD(T, m, FIELD_KIND_B32)
#define VEC3(T, m) REFLECT_FIELD(T, m, FIELD_KIND_VEC3)
#define STATE(f) reflect_no_save(f)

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

static const FieldDesc kShakeFields[] = {F32(CameraShake, trauma), F32(CameraShake, phase), U32(CameraShake, seed)};
REFLECT_TYPE(CameraShake, kShakeFields);

static const FieldDesc kShakeTuningFields[] = {
    F32(CameraShakeTuning, decay), F32(CameraShakeTuning, exponent), F32(CameraShakeTuning, frequency),
    F32(CameraShakeTuning, translation), F32(CameraShakeTuning, roll), F32(CameraShakeTuning, pitch), F32(CameraShakeTuning, yaw),
};
REFLECT_TYPE(CameraShakeTuning, kShakeTuningFields);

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
static const FieldDesc kCharacterOneWayFields[] = {REFLECT_FIELD(CharacterOneWay, value, FIELD_KIND_U8)};
REFLECT_TYPE(CharacterOneWay, kCharacterOneWayFields);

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
