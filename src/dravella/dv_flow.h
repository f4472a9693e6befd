// Race flow: which phase the game is in (loading, attract course, countdown, race, pause,
// results), the frame's simulation time step and the small per-frame singletons between the
// player and the race (`DvActions`, `DvSettings`, `DvPlayer`, `DvHud`). It also advances the game
// clock `DvClock`.
//
// This is the module's first form: the singletons with their start values, the clock system, the
// frame's input mapping of the flags the game frame hands over, and the flow's systems with their
// access lists and empty bodies. The phase machine comes later; until
// then `DvFlow.sim_dt` stays 0 and no race step runs unless someone sets it.
//
// Rules for callers: dv_flow_init once per world on the main lane at game init; the systems are
// registered and queued by the game frame.
#pragma once
#include "dravella/dv_car.h"
#include "dravella/dv_cup.h"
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
    u32 boot_frames;
    f32 load_progress;
    const char* load_text;
    u32 revealed;
    u32 track_build;
    f32 reveal_time;
    u32 load_pending;
    u32 world_matches;
    f32 load_delay;
    f32 fade, fade_target, fade_rate;
    u32 fade_action;
    f32 sim_dt;  // simulation time step of this frame; 0 while nothing advances
    f32 slowmo_left;
    u32 knockout_seen[8];
    u32 sim_hold;
    f32 race_clock;   // simulated seconds
    u32 ff_steps;     // extra fixed steps this frame (late start)
    u32 clock_reset;  // the game frame zeroes its fixed-step accumulator
    DvDevSwitches dev;
    DvDevSwitches dev_prev;
    u32 dev_synced;
    u32 intro_shot;
    f32 intro_shot_left;
    i32 camera_view;
    u32 camera_cuts;
    u32 placements;
    f32 start_pose[4];
    u32 races;
    u32 race_kind;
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
    u32 pressed;  // DV_ACT_ bits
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

// Runtime settings changed by hot keys: eleven words.
struct DvSettings {
    u32 words[11];
};


struct DvTouch;

void dv_flow_init(EcsWorld* w, Allocator* allocator);
// Builds the frame's actions from the input state.
void dv_input_map(DvActions* actions, DvTouch* touch, InputSystem* input, const KxInputSnapshot* snapshot, b32 ready,
                  b32 hud_idle, f32 time);
// Registers once per world and queues the flow's later systems (main lane inside).
void dv_flow_schedule(EcsWorld* w);

// Systems the game frame registers and queues.
void dv_clock_system(EcsIter* it);  // DvClock: dt = the flush's step within [0, 0.1], time += dt, frames += 1
void dv_flow_selection_system(EcsIter* it);
void dv_flow_slowmo_system(EcsIter* it);
void dv_flow_system(EcsIter* it);
