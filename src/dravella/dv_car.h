// Pods and the race: the pod component `DvPod` and the pod's other records, the race singletons
// (`DvPhysicsClock`, `DvCarRequests`, `DvCarRef`, `DvStandings`), the pod assets, the chase camera
// (`DvCameraRig` on the "Camera" entity) and the step and variable-rate systems of the race.
//
// This is the module's first form: the records, the set-ups that create the singletons and the
// camera, and the systems with their access lists and empty bodies. Vehicle simulation, AI,
// contacts, standings and the camera's behaviour come later.
//
// Rules for callers: the set-ups run once per world on the main lane at game init; the systems are
// registered and queued by the game frame.
#pragma once
#include "dravella/dv_track.h"
#include "engine/physics/physics_clock.h"
#include "lib/reflect.h"
#include "lib/vec_math.h"

struct EcsWorld;
struct EcsIter;
struct Allocator;
typedef u64 EcsEntity;

enum { DV_MAX_PODS = 8, DV_POD_ASSETS_LOADED = 255 };

// A flying wreck part (left engine, right engine, cockpit).
struct DvWreckPart {
    f32 position[3];
    f32 previous[3];
    f32 velocity[3];
    f32 spin[3];  // angular velocity, rad/s
    f32 rotation[4];
    f32 previous_rotation[4];
    f32 radius;
};
REFLECT_DECLARE(DvWreckPart);

// The pod's race state (103 fields, pinned by the descriptor). Times are seconds.
struct DvPod {
    u32 engine_left, engine_right, pilot;
    f32 drift_charge, pad_cooldown;
    u32 pad_serial;
    f32 stuck_time;
    u32 drift_boost_count, perfect_drift_count, start_serial;
    b32 start_jumped;
    f32 start_hold, heat, damage;
    f32 left_health, right_health;
    f32 stall, boost_charge, turbo, collision_cooldown;
    f32 tangle[8];
    f32 ghost[8];
    u32 bump_serial, bump_rival;
    f32 yaw, pitch, bank, age;
    b32 boosting, repairing, drifting;
    f32 drift_dir;
    b32 kart, twin_throttle;
    u32 overheat_count;
    i32 track_hint;
    u32 rival;
    u32 environment_generation;
    f32 pace, racing_lane, aggression, draft;
    u32 items[4];
    u32 item_count;
    f32 item_age;
    f32 cannon_cooldown;
    u32 cannon_burst, cannon_side, cannon_shots;
    f32 ion_left, ion_right, freeze_time, dust_time, slide_age, heat_dump, vent_cooldown, hook_time, road_gap;
    u32 hook_target;
    b32 shield, shield_behind;
    f32 crash_left, protection, damage_contact, damage_items, damage_pods, damage_slopes;
    b32 benched, ghost_live;
    f32 crash_origin[3];
    b32 respawn_pinned;
    f32 respawn_s, water_depth, lens_wet, sheet_clearance;
    u32 sheet_under;
    b32 sheet_seen;
    f32 sheet_low_s;
    u32 sheet_low_kind, melt_deaths;
    DvWreckPart wreck[3];
    f32 pickup_notice;
    u32 last_pickup;
    f32 supply_full_notice;
    u32 hit_by, hit_serial;
    f32 leash;
    b32 pack;
    u32 ai_style, intent, intent_serial, intent_target;
    f32 think_time, gap_ahead, gap_behind;
    b32 soft_hits;
    f32 jam_time, jam_progress, rescue_age;
    u32 rescues, rescue_streak;
    f32 limp_time;
    b32 hit_wreck;
};
REFLECT_DECLARE(DvPod);

// The pod's vehicle state: the fields the world reads.
struct DvCar {
    f32 velocity[3];
    f32 position[3];
    f32 prev_position[3];
    f32 heading_x, heading_z;  // unit heading direction
};

// Per-pod event counters the fixed steps bump.
struct DvCarEvents {
    u32 hits;
};

// The pod's render pose of the frame.
struct DvCarPose {
    f32 position[3];
    f32 rotation[4];
    f32 scale[3];
};

enum DvRacePhase { DV_RACE_IDLE = 0, DV_RACE_COUNTDOWN = 1, DV_RACE_RACING = 2, DV_RACE_FINISHED = 3 };

// A pod's progress around the course. Times are seconds; the event counters only grow.
struct DvRaceProgress {
    u32 phase;  // DvRacePhase
    u32 laps;   // 0: 3
    u32 is_rival;
    u32 lap;
    f64 lap_time;
    f64 race_time;
    f64 countdown;
    i32 countdown_second;
    u32 beep_events;
    u32 go_events;
    f64 last_lap;
    f64 best_lap;
    u32 track_build;
    u32 laps_done;
    f64 lap_history[64];
    f64 splits[16];
    f64 best_splits[16];
    u32 next_checkpoint;  // 0: the start and finish line
    u32 last_checkpoint;
    u32 checkpoint_events;
    u32 checkpoint_index;
    u32 checkpoint_count;
    f64 split_time;
    f64 split_delta;
    u32 split_delta_valid;
    u32 lap_events;
    u32 lap_number;
    f64 lap_completed_time;
    u32 lap_was_best;
    f64 lap_delta;
    u32 lap_delta_valid;
    u32 finish_events;
    f64 finish_time;
    u32 wrong_way;
    f32 wrong_way_time;
    DvRouteHit route;
    i32 route_hint;
    u32 has_prev;
    f32 prev_xz[2];
    u32 placements_seen;
    u32 races_seen;
    u32 respawns_seen;
};

// Tag of the player's pod.
struct DvPlayerTag {
    u8 value;
};

// The pilot figure riding a pod.
struct DvPilot {
    EcsEntity pod;
};

// One entry per grid slot.
struct DvStandingsEntry {
    EcsEntity entity;  // 0: empty
    f32 position[3];
    f32 velocity[3];
    f32 progress;  // metres raced
    f64 finish_time;
    u32 finished;
    u32 rank;  // 1-based
    u32 drift_boosts;
    u32 respawns;
    u32 bump_serial, bump_rival;
    u32 pilot, engine_left, engine_right;
    u32 hit_by, hit_serial;  // slot of the last attacker, the pod's hit counter
    u32 style_points;
    u32 hits;
    u32 ai_style, intent, intent_target;
    u32 overheats;
    u32 hit_wreck;  // the last hit wrecked the pod
};
struct DvStandings {
    DvStandingsEntry entries[DV_MAX_PODS];
};

struct DvCarRequests {
    u32 remote;
};

struct DvCarRef {
    EcsEntity pod;  // the player's pod, 0 until the pods exist
};

struct DvPodAssets {
    u32 load_state;  // DV_POD_ASSETS_LOADED once every pod asset is loaded
};

// The chase camera's state on the camera entity; `cuts` changes on every camera cut.
struct DvCameraRig {
    u32 view;
    u32 cuts;
    u32 seed;
};

// Creates the rigid-body world and ensures "DvPhysicsClock" (120 steps a second, at most 10 a
// frame), "DvCarRequests", "DvCarRef" and "DvStandings".
void dv_race_singletons_register(EcsWorld* w);
void dv_pod_assets_load(EcsWorld* w, Allocator* allocator);
// Makes the "Camera" entity.
EcsEntity dv_camera_create(EcsWorld* w);
// Adds `DvCameraRig` and `CameraFollow` to the camera entity.
void dv_camera_rig_bind(EcsWorld* w, EcsEntity camera, u32 seed, Allocator* allocator);
void dv_grid_spawn(EcsWorld* w, Allocator* allocator);
// Registers once per world and queues the pods' variable-rate systems (main lane inside).
void dv_pod_schedule(EcsWorld* w);

void dv_pod_step(EcsIter* it);
void dv_pod_contacts(EcsIter* it);
void dv_pod_environment(EcsIter* it);
void dv_standings_collect(EcsIter* it);
void dv_standings_rank(EcsIter* it);
void dv_race_request_system(EcsIter* it);
void dv_race_step(EcsIter* it);
void dv_car_requests_system(EcsIter* it);
void dv_pilot_pose(EcsIter* it);
// Copies the player's pod into `DvPlayer` once a frame (queued by the flow's schedule).
void dv_player_sync(EcsIter* it);
