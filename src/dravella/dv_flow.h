// Race flow: which phase the game is in (loading, attract course, countdown, race, pause,
// results), the frame's simulation time step and the small per-frame singletons between the
// player and the race (`DvActions`, `DvSettings`, `DvPlayer`, `DvHud`). It also advances the game
// clock `DvClock`.
//
// The flow never fails; it waits: at start-up until the race assets, the player's pod and the
// built world exist, on a world change until the new build of the requested world is ready. Other
// modules follow it through `DvFlow`: its state, `sim_dt` (0 while loading, paused or held) and
// the counters `races`, `placements`, `camera_cuts` and `countdowns`, which only grow; a reader
// keeps the last value it saw and acts once when it differs.
//
// Rules for callers: everything runs on the main lane. dv_flow_init once per world at game init;
// dv_input_map once a frame before the frame's systems; the flow's systems are registered and
// queued by the game frame, and dv_flow_schedule queues the later ones, the chase camera's among
// them (dv_flow_camera.h); the replay's run in the pod schedule. `DvActions.pressed`
// gathers presses until the flow's update of the same frame consumes them. Log lines use the
// category "dravella".
#pragma once
#include "dravella/dv_car.h"
#include "dravella/dv_cup.h"
#include "dravella/dv_flow_camera.h"
#include "dravella/dv_style.h"
#include "engine/input_state.h"
#include "lib/reflect.h"

struct EcsWorld;
struct EcsIter;
struct Allocator;

enum DvFlowState {
    DV_FLOW_LOADING = 0,
    DV_FLOW_PRE_RACE = 1,
    DV_FLOW_COUNTDOWN = 2,
    DV_FLOW_RACING = 3,
    DV_FLOW_PAUSED = 4,
    DV_FLOW_RESULTS = 5,
};

// The developer switches: one entity carries them (console commands set them); the flow copies
// the record every frame. The race's switches come first, then the world's.
struct DvDevSwitches {
    b32 keep_focus;
    b32 bot_keys;
    b32 legacy_handling;
    b32 art_hold;
    i32 quality;
    i32 time;  // time-of-day preset
    i32 camera;
    b32 play;
    b32 autopilot;
    f32 t0;  // late-start seconds
    b32 debug_camera;
    i32 art_view;
    f32 campos_x, campos_y, campos_z;
    f32 camlook_x, camlook_y, camlook_z;
    u32 seed;  // race seed; non-zero: set
    b32 fps;
    b32 no_blur;
    i32 resolution;
    i32 weather;
    b32 cup;
    b32 trial;
    b32 duel;
    b32 trial_record;
    i32 ai;
    b32 audio_meter;
    u32 surge;
    f32 damage;
    f32 dust;
    f32 tangle;
    b32 debug_lighting;
};
REFLECT_DECLARE(DvDevSwitches);

// Bits of `DvActions.pressed`.
enum DvActionBit {
    DV_ACT_RESET = 0x1,  // back on the road
    DV_ACT_BACK = 0x2,
    DV_ACT_CAMERA = 0x4,
    DV_ACT_SOUND = 0x8,
    DV_ACT_TIME_OF_DAY = 0x10,
    DV_ACT_QUALITY = 0x20,
    DV_ACT_AUTOPILOT = 0x40,
    DV_ACT_HUD = 0x80,
    DV_ACT_PAUSE = 0x100,
    DV_ACT_CONFIRM = 0x200,
    DV_ACT_RESTART = 0x400,
    DV_ACT_FPS = 0x800,
    DV_ACT_RESOLUTION = 0x1000,
    DV_ACT_ATMOSPHERE = 0x2000,
    DV_ACT_SPEED_BLUR = 0x4000,
};

// A snapshot of the player's pod, rewritten every frame by dv_player_sync from the pod that
// carries the player tag; modules that only need "the player" read it instead of the pod.
struct DvPlayer {
    u32 present;  // 1 once a player pod exists
    EcsEntity entity;
    f32 position[3];
    f32 rotation[4];  // x, y, z, w
    DvCar car;
    DvCarEvents events;
    DvRaceProgress progress;
    DvStyle style;
};

// The race flow's singleton (not reflected), zero-filled by dv_flow_init before its defaults.
struct DvFlow {
    u32 state;  // DvFlowState
    u32 resume_state;
    u32 boot_frames;  // 0..9: start-up frames; indexes the loading steps
    f32 load_progress;
    const char* load_text;
    u32 revealed;
    u32 track_build;  // the DvTrack build the flow last acted on
    f32 reveal_time;
    u32 load_pending;
    u32 world_matches;  // the loaded world is the requested one
    f32 load_delay;     // seconds before a requested world is applied
    f32 fade, fade_target, fade_rate;
    u32 fade_action;  // at the fade's target: 0 nothing, 1 respawn the player, 2 end of the respawn
    f32 sim_dt;       // simulation time step of this frame; 0 while nothing advances
    f32 slowmo_left;
    u32 knockout_seen[8];
    u32 sim_hold;     // non-zero: sim_dt is 0
    f32 race_clock;   // simulated seconds
    u32 ff_steps;     // extra fixed steps this frame (late start)
    u32 clock_reset;  // the game frame zeroes its fixed-step accumulator
    DvDevSwitches dev;
    DvDevSwitches dev_prev;
    u32 dev_synced;
    u32 intro_shot;
    f32 intro_shot_left;
    i32 camera_view;  // 0 chase, 1 miniature, 2 hood, 3 attract orbit
    u32 camera_cuts;
    u32 placements;
    f32 start_pose[4];  // x, z, direction x, direction z
    u32 races;
    u32 race_kind;  // 1 after a restart, 2 after a countdown start
    f64 countdown_s;
    u32 intro_active, intro_skip, player_autopilot, ai_level, respawning;
    f32 stuck_time;
    u32 stuck_hint, go_seen, finish_seen, countdowns;
    f32 scene_blend;
    u32 paused;
    u32 laps;
    DvCupTable cup;
    u32 trial;
    u32 duel_players;
    u32 lobby;
    u32 lobby_laps;
    u32 lobby_ai;
    u32 lobby_hold;
    u32 announcer_done;
    u32 net_follow;
    DvPlayer followed;  // the pilot a spectator follows (online play writes it)
    f32 autoplay_wait;
    u32 pack_race;
    u32 results_view_key;
    f32 results_view_left;
};

// The frame's player actions.
struct DvActions {
    u32 pressed;  // DvActionBit presses of the frame
    f32 throttle, brake, steer, drift, boost, vent, pitch, look, left_engine, right_engine;
    u32 twin_throttle;
    u32 focus_lost;
    u32 race_ready;
    u32 pad_active;
    u32 await_click;
    u32 twin_toggle;
    u32 advanced_controls;  // the career's setting, copied by the game frame before the mapping
    u32 item_presses, fire_presses;
    u32 slot_presses[4];
    u32 aim_back;
    u32 rear_view;
};

// Runtime settings changed by hot keys: eleven words. Readers re-apply them when `revision` moves.
struct DvSettings {
    i32 time_of_day;  // 0 golden hour, 1 midday, 2 dusk
    i32 quality;      // -1 auto, 0 low, 1 medium, 2 high
    i32 camera;       // 0 chase, 1 miniature, 2 hood
    u32 autopilot;
    u32 hud;
    u32 muted;
    u32 show_fps;
    u32 no_speed_blur;
    i32 resolution;  // 0 quality, 1 native, 2 performance, 3 balanced
    i32 atmosphere;  // 0 dynamic, 1 clear, 2 weather
    u32 revision;
};
static_assert(sizeof(DvSettings) == 44, "DvSettings is eleven words");

struct DvTouch;
struct DvClock;
struct DvWorldLoad;
struct DvCircuits;
struct DvStandings;
struct DvReplay;

void dv_flow_init(EcsWorld* w, Allocator* allocator);
// Builds the frame's actions from the input state and the touch controls (updated here, which
// consumes the touches they take; null: none). `in_race_view`: neither the loading screen, the
// menus nor the pause is shown; `dt` the frame's time step.
void dv_input_map(DvActions* actions, DvTouch* touch, InputSystem* input, const KxInputSnapshot* snapshot,
                  b32 race_ready, b32 in_race_view, f32 dt);
// Registers once per world and queues the flow's later systems (main lane inside).
void dv_flow_schedule(EcsWorld* w);

// The bodies of the systems, on plain records. `switches` may be null (all off); `track` and
// `load` are the built track and the world load.
void dv_flow_update(EcsWorld* w, DvFlow* flow, DvSettings* settings, DvActions* actions,
                    const DvDevSwitches* switches, const DvClock* clock, const DvPlayer* player, const DvTrack* track,
                    const DvWorldLoad* load);
// `replay_loops`: the replay's loop counter; `replay_playing` whether it plays.
void dv_flow_rules_update(DvFlow* flow, const DvPlayer* player, const DvActions* actions, const DvSettings* settings,
                          const DvTrack* track, b32 replay_playing, u32 replay_loops);
void dv_flow_select(DvFlow* flow, DvCircuits* circuits, u32 career_ai);
void dv_flow_slowmo(DvFlow* flow, const DvStandings* standings);
// The respawn point's lap distance for a player `distance` along the route, with the lap length
// and the lap distance of the next checkpoint; `racing` when the player's progress races.
f32 dv_flow_respawn_distance(f32 distance, f32 lap_length, f32 checkpoint, b32 racing);
// The extra fixed steps of a late start `t0` seconds old.
u32 dv_flow_late_steps(f32 t0);

// Systems the game frame registers and queues.
void dv_clock_system(EcsIter* it);  // DvClock: dt = the flush's step within [0, 0.1], time += dt, frames += 1
void dv_flow_selection_system(EcsIter* it);
void dv_flow_slowmo_system(EcsIter* it);
void dv_flow_system(EcsIter* it);
// Queued by dv_flow_schedule.
void dv_flow_rules_system(EcsIter* it);

// The replay: while racing, the eight pods' render poses about 30 times a second into `DvReplay`;
// from 3 s into the results, the recording played back in a loop over the pods' render poses.
// The three systems run in the pod schedule right after the render pose, in the order clock,
// record, play; nothing of the simulation is written.
//
// The clock's body on records: a new race (`DvFlow.races` moved) empties the recording; `standings`
// gives the slots' entities. A replay without its buffers never records.
void dv_replay_clock_update(DvReplay* replay, const DvFlow* flow, const DvStandings* standings, const DvClock* clock);
// The interpolated pose of slot `slot` at the replay's cursor and fraction (scale 1).
void dv_replay_pose(const DvReplay* replay, u32 slot, DvCarPose* out);
void dv_replay_clock(EcsIter* it);   // DvReplay (rw); DvFlow, DvStandings, DvClock
void dv_replay_record(EcsIter* it);  // DvCarPose (read), DvPod (filter); DvReplay (rw)
void dv_replay_play(EcsIter* it);    // DvCarPose (rw), DvPod (filter); DvReplay (read)
