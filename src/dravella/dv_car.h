// Pods and the race: the pod components (`DvCar`, `DvPod`, `DvCarEvents`, `DvCarPose`,
// `DvRaceProgress`), the race singletons (`DvPhysicsClock`, `DvCarRequests`, `DvCarRef`,
// `DvStandings`), the pod assets and the replay record, and the step and variable-rate systems of
// the race. The chase camera lives in dv_flow_camera.h.
//
// A race has eight pods, one entity each: racer slot 0 is the player's, slots 1..7 the rivals.
// They are created once, the first frame the heightfield is built, and live as long as the world;
// a new reset serial in the car requests re-places them on the grid. The car requests are rebuilt
// every frame before the fixed steps, so the steps of a frame read one snapshot. Race progress
// follows the flow's counters (`placements`, `races`); the standings are gathered every fixed step
// and ranked once per frame.
//
// Rules for callers: the set-ups run once per world on the main lane at game init; the systems are
// registered and queued by the game frame (dv_pod_schedule queues its own, main lane only). The
// rules themselves are plain functions in dv_car_model.h. Log lines use the category "dravella".
#pragma once
#include "dravella/dv_track.h"
#include "dravella/dv_ui_parts.h"
#include "engine/physics/physics_clock.h"
#include "lib/reflect.h"
#include "lib/vec_math.h"

struct EcsWorld;
struct EcsIter;
struct Allocator;
struct DvFlow;
struct DvActions;
struct DvCareer;
struct DvCircuits;
struct DvNet;
struct IkChain;
typedef u64 EcsEntity;

enum { DV_MAX_PODS = 8 };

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

// One hover probe, written every step for the effects and the pilot rig.
struct DvHoverProbe {
    u32 contact;  // 1 while grounded
    u32 front;    // 1 for the two front probes
    f32 dust;     // speed x 0.4
    u32 active;
    f32 point[3];  // probe x, ground height under it, probe z
    f32 weight;
};

// The pod's controls and body state.
struct DvCar {
    f32 throttle;  // 0..1
    f32 brake;     // 0..1
    f32 steer;     // -1..1, positive = right
    f32 drift;     // 0..1
    b32 held;      // held in place: no control, no motion, no contacts
    b32 ai_driven;
    b32 wrecked;
    f32 yaw_input;  // smoothed steering actually applied
    f32 speed;
    f32 forward_speed;
    f32 lateral_speed;
    f32 slip_angle;
    u32 grounded;  // 4 while the hover has ground within 3 m, else 0
    f32 air_time;
    f32 engine_load;  // eased 0.08..1; 0.2 at spawn
    f32 shown_throttle;
    f32 shown_brake;
    f32 off_road;  // 1.0 beyond the road half width
    f32 velocity[3];
    f32 forward[3];  // (sin yaw, 0, cos yaw)
    f32 body_accel[3];
    DvHoverProbe probes[4];  // front-left, front-right, rear-left, rear-right
    f32 prev_position[3];
    f32 prev_rotation[4];
    f32 position[3];  // body origin, 1.9 m above the ground
    f32 rotation[4];  // x, y, z, w
    f32 prev_velocity[3];
    u32 reset_serial;    // the requests' reset serial at the last placement
    u32 respawn_serial;  // grows on every placement, rescue and respawn
    u32 step_count;      // steps since the last placement
};

// Per-pod event counters the fixed steps bump; dv_car_events_system turns them into one pulse per
// frame.
struct DvCarEvents {
    f32 landing_pulse;  // this frame: the last landing's strength, else 0
    f32 impact_pulse;   // this frame: the last impact's strength, else 0
    f32 impact_point[3];
    u32 frame_stamp;  // DvClock frames at the last consolidation
    u32 landing_count;
    f32 landing_strength;
    f32 landing_air_time;
    f32 landing_speed;
    u32 impact_count;
    f32 impact_strength;
    u32 landing_seen;
    u32 impact_seen;
    u32 wreck_count;
    u32 pickups;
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

// The pilot figure riding a pod: the procedural pose's state, carried from frame to frame.
struct DvPilot {
    EcsEntity pod;      // the pod it rides in
    u32 pilot;          // pilot model 0..3
    u32 bump_seen;      // the pod's bump serial seen last frame
    f32 lean;
    f32 crouch;
    f32 jolt;
    f32 damage_seen;    // the pod's damage seen last frame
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

// A racer driven by a remote pilot: its latest pose snapshot as the netcode keeps it.
struct DvRemotePod {
    u32 present;  // non-zero: the pod is not simulated but corrected from the snapshot
    u32 valid;    // a snapshot has arrived
    f32 position[3];
    f32 rotation[4];
    f32 velocity[3];
    f32 throttle;
    f32 age;  // seconds since the snapshot arrived
    u32 flags;  // bit 0 boosting, bit 1 drifting
};
static_assert(sizeof(DvRemotePod) == 15 * 4, "a remote pod is fifteen words");

// Everything the pod step needs from outside the pods, rebuilt every frame so that the fixed steps
// of a frame read one snapshot.
struct DvCarRequests {
    u32 difficulty;  // 0 EASY, 1 MEDIUM, 2 EXPERT
    DvEngineStats stats[DV_MAX_PODS];          // per slot, on the road
    DvEngineStats offroad_stats[DV_MAX_PODS];  // per slot, off the road
    u32 player_engine_left;
    u32 player_engine_right;
    u32 player_pilot;
    b32 all_ai;  // the AI also drives the player's pod
    f32 action_throttle;
    f32 action_brake;
    f32 action_steer;
    f32 action_drift;
    f32 action_boost;
    f32 action_repair;
    f32 action_pitch;
    f32 action_roll;
    f32 action_left_engine;
    f32 action_right_engine;
    b32 action_twin;
    b32 held;           // countdown, or the art_hold switch
    u32 reset_serial;   // the flow's placements; a change re-places the pods
    f32 start_x;
    f32 start_y;  // always 0
    f32 start_z;
    f32 start_yaw;
    b32 grid_mode;  // every pod to its cell; clear: only the player's pod moves (a respawn)
    b32 pack;
    u32 pod_count;
    u32 grid_cell[DV_MAX_PODS];
    b32 soft_hits;
    u32 laps;  // 3 when the flow gives 0
    b32 trial;
    u32 trial_option;
    u32 trial_value;
    b32 advanced_controls;
    b32 steer_assist;
    b32 bot_keys;
    b32 legacy_handling;
    DvRemotePod remote[DV_MAX_PODS];
};

struct DvCarRef {
    EcsEntity pod;  // the player's pod, 0 until the pods exist
};

// A pilot model's rig, bound once its model is ready; zero until then. A chain that did not build
// is null and a joint the model lacks is -1.
struct DvPilotRig {
    IkChain* arms[2];  // left, right
    IkChain* legs[2];  // left, right
    i32 hips, spine, head;
    f32 scale;  // the model's size relative to the reference figure
    b32 ready;
};

enum {
    DV_POD_ENGINE_MODELS = 13,
    DV_POD_COCKPIT_VARIANTS = 6,
    DV_POD_PILOT_MODELS = 4,
    DV_POD_ASSETS_ASSEMBLED = 0xFF,
};

// The pod models, materials and meshes, shared by the pod visuals, the combat visuals and the
// pilot figure. Handles are asset handles unless said otherwise.
struct DvPodAssets {
    u64 engine_models[DV_POD_ENGINE_MODELS];  // by model slot
    EcsEntity player_engine_parts[2];
    u32 player_engines[2];
    u64 cockpit_model;  // the default cockpit
    u64 cockpit_models[DV_POD_COCKPIT_VARIANTS];
    u64 pilot_base_model;
    u64 pilot_models[DV_POD_PILOT_MODELS];  // 0 is the base model's handle
    DvPilotRig pilot_rigs[DV_POD_PILOT_MODELS];
    EcsEntity player_pilot;
    u32 player_pilot_id;
    u64 part_material_asset;
    u64 engine_material_asset;
    u64 part_material;  // renderer material, made at the first assembly
    u64 cylinder_mesh;  // renderer submesh
    u64 panel_mesh;     // renderer submesh
    u64 engine_material;
    u32 assembled;  // bit s: the parts of grid slot s are spawned
    u64 seed;       // monotonic nanoseconds at the load; seeds the pod spawn
    u32 failed_logged;  // bit per asset whose failure was logged: the 8 required, then the variants
};

enum { DV_REPLAY_SAMPLES = 21600 };

// One recorded pod pose.
struct DvReplayPose {
    f32 position[3];
    f32 rotation[4];  // x, y, z, w
};

// The race recording (30 samples a second), played back behind the results. Created with its two
// buffers by dv_pod_assets_load.
struct DvReplay {
    DvReplayPose* frames;  // per sample, one pose per racer slot
    f32* times;            // per sample
    u64 entities[DV_MAX_PODS];
    u32 count;
    u32 races_seen;
    f32 record_time;
    f32 results_time;
    f32 play_time;
    i32 record_index;  // -1: none this frame
    u32 cursor;
    f32 fraction;
    u32 playing;
    u32 loops;
    f32 player_velocity[3];
};

// Creates the rigid-body world and ensures "DvPhysicsClock" (120 steps a second, at most 10 a
// frame), "DvCarRequests", "DvCarRef" and "DvStandings".
void dv_race_singletons_register(EcsWorld* w);
// Registers the race singletons, requests every pod model and material (asynchronously), builds
// the cable and panel meshes when a renderer exists, and creates "DvPodAssets" and "DvReplay"
// (fresh records each call; the replay buffers come from `allocator`).
void dv_pod_assets_load(EcsWorld* w, Allocator* allocator);
// The requested paths of an engine model slot and of a cockpit variant ("?" out of range).
const char* dv_pod_engine_model_path(u32 slot);
const char* dv_pod_cockpit_path(u32 row);
// 1 once every asset a pod needs has settled: ready, or failed. A failed one logs one ERROR naming
// its path (once per world) and the pods show a stand-in for it.
b32 dv_pod_assets_ready(EcsWorld* w);
// Creates the eight pod entities once the heightfield is built; false when it is not, or when
// the pods exist already. The spawn's random values come from the flow's race seed switch when set,
// else from the pod assets' seed.
b32 dv_pod_spawn(EcsWorld* w);
// Adds a pod's `DvRaceProgress`: no best lap, reset against the current `DvTrack`.
void dv_race_progress_add(EcsWorld* w, EcsEntity pod);
// Every frame on the main lane: the pod spawn (the parts' assembly comes with the pod visuals).
void dv_grid_spawn(EcsWorld* w, Allocator* allocator);
// The car requests of the frame from the flow, the actions, the career, the world and the netcode.
void dv_car_requests_update(DvCarRequests* r, const DvFlow* flow, const DvActions* actions, const DvCareer* career,
                            const DvCircuits* circuits, const DvNet* net);
// Registers once per world and queues the pods' variable-rate systems; main lane only.
void dv_pod_schedule(EcsWorld* w);
// The call sign of racer slot 1..7 ("VEX" .. "ECHO"); "YOU" for any other slot (the player).
const char* dv_pilot_call_sign(u32 slot);

void dv_pod_step(EcsIter* it);
void dv_pod_contacts(EcsIter* it);
void dv_pod_environment(EcsIter* it);
void dv_standings_collect(EcsIter* it);
void dv_standings_rank(EcsIter* it);
void dv_race_request_system(EcsIter* it);
void dv_race_step(EcsIter* it);
void dv_car_requests_system(EcsIter* it);
void dv_pilot_pose(EcsIter* it);
void dv_pod_render_pose(EcsIter* it);
void dv_car_events_system(EcsIter* it);
// Copies the player's pod into `DvPlayer` once a frame (queued by the flow's schedule).
void dv_player_sync(EcsIter* it);
