// The camera rig: drives `Camera` entities from three kinds of camera component (follow, orbit,
// first person) with shared trauma shake, one input singleton the game writes and one state
// singleton the camera that ran last publishes its pose in.
//
// The kinds' updates live in camera_follow.cpp, camera_orbit.cpp and camera_first_person.cpp, the
// shake in camera_shake.h; this header declares the singletons, the components and the updates.
//
// Rules for callers:
// - camera_rig_init runs once per world on the main lane (fatal elsewhere), before any frame.
// - camera_rig_schedule runs every frame on every lane; only the main lane registers and queues.
// - The updates run on whatever lane calls them and touch only the records handed in (and, for the
//   follow and first-person kinds, read the target entity's components from the world).
// - Characters: the rig reads a component named "Character" whose first six fields are velocity
//   (3 x f32), airborne (u32), platform_velocity (3 x f32), running (u32), landing_speed (f32) and
//   landings (u32), and one named "CharacterInput" whose first field is move_x (f32). Both are
//   found by name, so a controller may append fields of its own.
// - The reflected components begin with `disabled`; fields marked (state) are the rig's, the others
//   are settings.
#pragma once
#include "lib/reflect.h"
#include "lib/vec_math.h"

struct EcsWorld;
typedef u64 EcsEntity;

// Per-frame input the game writes before the camera systems run; the rig only reads it.
struct CameraRigInput {
    f32 look_x, look_y;  // yaw and pitch input in radians this frame
    f32 zoom;            // distances are multiplied by e^zoom
    f32 trauma_add;
    f32 recoil_yaw_add, recoil_pitch_add, punch_add, fov_kick_add;
    u32 dead;
    u32 cancel_fly;
    u32 has_target;
    f32 target_position[3];
    f32 target_velocity[3];
    u32 has_rotation;
    f32 target_rotation[4];  // x, y, z, w
};
static_assert(sizeof(CameraRigInput) == 88, "CameraRigInput is 22 words");

// The pose and rig values of the camera that was updated last.
struct CameraRigState {
    f32 position[3];
    f32 rotation[4];  // x, y, z, w
    f32 focus[3];
    f32 yaw, pitch, fov, distance, zoom, bob_phase, move_amount, shake;
    u32 active;
};
static_assert(sizeof(CameraRigState) == 76, "CameraRigState is 19 words");

// Trauma shake of one camera (state).
struct CameraShake {
    f32 trauma;  // 0..1
    f32 phase;   // noise time, kept in [0, 4096)
    u32 seed;
};

// Shake settings; a field that is not positive takes its default.
struct CameraShakeTuning {
    f32 decay, exponent, frequency, translation, roll, pitch, yaw;
};

enum CameraFollowYaw {
    CAMERA_FOLLOW_YAW_FREE = 0,
    CAMERA_FOLLOW_YAW_TARGET = 1,
    CAMERA_FOLLOW_YAW_VELOCITY = 2,
};

struct CameraFollow {
    b32 disabled;
    b32 snap;  // (state)
    EcsEntity target;
    f32 focus_height, shoulder, look_ahead, look_forward;
    f32 yaw, pitch;
    f32 min_pitch, max_pitch;
    u32 yaw_mode;  // CameraFollowYaw
    f32 yaw_lambda, velocity_align, velocity_min_speed;
    f32 distance, min_distance, max_distance;
    f32 focus_lambda, focus_lambda_up, focus_lambda_air, position_lambda;
    f32 boom_in_lambda, boom_out_lambda;
    f32 speed_lo, speed_hi, speed_pull;
    f32 boom_radius;
    u32 boom_mask;
    f32 ground_clearance;
    u32 ground_mask;
    b32 floor_enabled;
    f32 floor_y;
    f32 fov, fov_kick, fov_lambda;
    f32 near_plane, far_plane;
    CameraShakeTuning shake_tuning;
    v3 focus, position, prev_target, target_velocity;  // (state)
    f32 boom, fov_boost;                               // (state)
    CameraShake shake;                                 // (state)
    b32 placed;                                        // (state)
};

struct CameraOrbit {
    b32 disabled;
    v3 target;       // (state)
    f32 distance;    // (state)
    f32 azimuth;     // (state)
    f32 polar;       // (state)
    f32 damping;
    f32 min_polar, max_polar;
    f32 min_distance, max_distance;
    f32 auto_rotate;
    f32 fov, near_plane, far_plane;
    b32 goto_request;           // (state)
    v3 goto_position, goto_target;  // (state)
    f32 goto_duration;          // (state)
    CameraShakeTuning shake_tuning;
    f32 delta_azimuth, delta_polar;  // (state)
    b32 flying;                      // (state)
    v3 from_position, from_target, to_position, to_target;  // (state)
    f32 fly_duration, fly_t;         // (state)
    CameraShake shake;               // (state)
    b32 placed;                      // (state)
};

struct CameraFirstPerson {
    b32 disabled;
    b32 snap;  // (state)
    EcsEntity target;
    f32 yaw, pitch, pitch_limit;
    f32 fov, zoom_target, zoom_fov, zoom_lambda;
    f32 near_plane, far_plane;
    f32 bob_height, bob_sway, bob_rate, bob_speed_ref, bob_zoom_damp;
    f32 dip_stiffness, dip_damping, dip_scale, dip_max_speed, dip_min_speed;
    f32 punch_stiffness, punch_damping, punch_pitch;
    f32 recoil_lambda;
    f32 roll_strafe, roll_air_scale, roll_lambda;
    f32 run_fov_kick, fov_kick_lambda;
    f32 slump_time, slump_drop, slump_pitch, slump_roll;
    CameraShakeTuning shake_tuning;
    f32 zoom, bob_phase, move_amount, roll, fov_kick;  // (state)
    f32 recoil_pitch, recoil_yaw;                      // (state)
    f32 dip, dip_velocity, punch, punch_velocity;      // (state)
    f32 death_time;                                    // (state)
    u32 landings_seen;                                 // (state)
    CameraShake shake;                                 // (state)
    b32 placed;                                        // (state)
};

enum CharacterMover { CHARACTER_MOVER_KINEMATIC = 0, CHARACTER_MOVER_RIGIDBODY = 1 };
enum CharacterMoveModel { CHARACTER_MOVE_TIME_TO_SPEED = 0, CHARACTER_MOVE_QUAKE = 1, CHARACTER_MOVE_DAMPED = 2 };
enum CharacterFacing { CHARACTER_FACING_MOVEMENT = 0, CHARACTER_FACING_HEADING = 1, CHARACTER_FACING_INPUT = 2 };

// A character controller's settings; the first-person camera reads some of them.
struct CharacterTuning {
    u32 mover;       // CharacterMover
    u32 move_model;  // CharacterMoveModel
    u32 facing;      // CharacterFacing
    f32 radius, height, eye_height;
    f32 walk_speed, run_speed;
    f32 accel_time, decel_time, air_accel_time, air_decel_time;
    f32 ground_accel, air_accel, friction, stop_speed, move_damping;
    f32 air_control, gravity, max_fall_speed, jump_height, coyote_time, jump_buffer;
    f32 slope_limit_deg, step_height, snap_distance, turn_rate;
    f32 footstep_walk, footstep_run;
    b32 swim_enabled;
    f32 water_height, swim_depth, swim_speed_scale, buoyancy;
    b32 disable_riding;
};

// Declared for the reflection tools; nothing in the rig reads them.
struct CharacterSurface {
    v3 local_velocity;
};
struct CharacterOneWay {
    u8 value;
};
static_assert(sizeof(CharacterOneWay) == 1, "CharacterOneWay is a one-byte tag");

// The leading fields of a character controller's components, as the rig reads them.
struct CameraRigCharacter {
    v3 velocity;
    u32 airborne;
    v3 platform_velocity;
    u32 running;
    f32 landing_speed;
    u32 landings;
};
static_assert(sizeof(CameraRigCharacter) == 40, "the six leading fields of a Character");

REFLECT_DECLARE(CameraShake);
REFLECT_DECLARE(CameraShakeTuning);
REFLECT_DECLARE(CameraFollow);
REFLECT_DECLARE(CameraOrbit);
REFLECT_DECLARE(CameraFirstPerson);
REFLECT_DECLARE(CharacterTuning);
REFLECT_DECLARE(CharacterSurface);
REFLECT_DECLARE(CharacterOneWay);

// Finds or creates "CameraRigInput" (zeroed) and "CameraRigState" (zeroed, rotation 0, 0, 0, 1).
void camera_rig_init(EcsWorld* w);

// Registers the camera systems once per world and queues them: the follow system (its physics
// form once the world has an "EcsPhysicsWorld" singleton with data), then orbit, then first person.
void camera_rig_schedule(EcsWorld* w);

// Frame-rate independent approach: target when lambda <= 0, else
// current + (target - current)(1 - e^(-lambda dt)).
f32 camera_smooth(f32 current, f32 target, f32 lambda, f32 dt);
// Advances the damped spring x'' = -stiffness x - damping x' towards rest at 0 over dt, in closed
// form; nothing changes when dt <= 0. A stiffness that is not positive counts as one cycle per
// second (w = 2 pi), and the damping ratio is taken against that same w.
void camera_spring_step(f32* value, f32* velocity, f32 stiffness, f32 damping, f32 dt);
f32 f32_infinity(void);
f32 character_planar_speed(const CameraRigCharacter* c);
// Fills the defaults into `tuning` for every field that is not positive, then copies it to out.
void character_tuning_defaults(CharacterTuning* out, CharacterTuning* tuning);

struct Camera;
struct CollisionLayer;
typedef CollisionLayer PhysicsWorld;
// One update of each kind; `physics` may be null (no boom sweep, no ground ray). A follow camera
// looking straight up or down keeps its previous rotation (no horizontal axis to build one on).
void camera_follow_update(EcsWorld* w, const PhysicsWorld* physics, const CameraRigInput* input, Camera* camera,
                          CameraFollow* follow, CameraRigState* state, f32 dt);
void camera_orbit_update(const CameraRigInput* input, Camera* camera, CameraOrbit* orbit, CameraRigState* state, f32 dt);
void camera_first_person_update(EcsWorld* w, const CameraRigInput* input, Camera* camera, CameraFirstPerson* fp,
                                CameraRigState* state, f32 dt);

// Rotation Ry(yaw) x Rx(pitch) x Rz(roll) about +Y, +X and +Z.
quat camera_yaw_pitch_roll(f32 yaw, f32 pitch, f32 roll);
