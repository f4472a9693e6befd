// Pod AI: the rivals' racecraft. It turns the route, the other pods' places in `DvStandings` and a
// difficulty profile into the same inputs a player gives (throttle, brake, steer, drift, the boost
// wish and item use), and it holds the steering assist of the player's kart handling.
//
// The planner picks each rival's tactical intent (none, attack, defend, ease off, push); the driver
// follows the chosen route (main road or a shortcut), picks a lane, dodges pods, seeks turbo pads
// and sets a target speed from the corners ahead. Both run inside the pod step for one pod at a
// time.
//
// Rules for callers: every function works only on the records it is handed (the standings and the
// track are read only); none allocates, logs or keeps state, so they may run on any lane for the
// pods that lane owns. A pod's racer slot is its `DvPod.rival`.
#pragma once
#include "dravella/dv_car.h"

enum { DV_AI_EASY = 0, DV_AI_MEDIUM = 1, DV_AI_EXPERT = 2 };

enum DvAiIntent {
    DV_INTENT_NONE = 0,
    DV_INTENT_ATTACK = 1,  // `intent_target` is the pod ahead
    DV_INTENT_DEFEND = 2,  // `intent_target` is the pod behind
    DV_INTENT_EASE = 3,    // cool the engines
    DV_INTENT_PUSH = 4,    // final sprint
};

// "No pod ahead" / "no pod behind" gap, metres.
#define DV_AI_NO_GAP 9999.0f

// A difficulty profile.
struct DvAiDifficulty {
    const char* label;
    const char* description;
    f32 pace;          // target speed scale
    f32 corner_accel;  // lateral acceleration allowed in corners, m/s^2
    f32 look_ahead;    // seconds of travel to the steering target
    f32 boost_heat_start;
    f32 boost_heat_keep;
    f32 boost_steer_start;
    f32 boost_steer_keep;
    f32 boost_aggression;  // boost only when the pod's aggression exceeds this
    f32 item_delay;        // seconds an item is held before use
    f32 drift_charge_target;  // release drifts at this charge; 0: never drift
    f32 leash_gain;
    b32 shortcuts;
    b32 tactical;  // seeks turbo pads and applies the tactical item checks
    f32 think_period;  // seconds between intent decisions
};

// Fills `out` for level 0 (EASY), 2 (EXPERT) or any other value (MEDIUM); returns out.
DvAiDifficulty* dv_ai_difficulty_info(DvAiDifficulty* out, u32 level);

// The neighbours (`gap_ahead`, `gap_behind`), `ai_style` and, for rivals, the intent and its target.
// `lap_length` in metres, `laps` the race's laps, `dt` the step.
void dv_ai_plan(DvPod* pod, const DvStandings* standings, f32 lap_length, u32 laps, const DvAiDifficulty* profile,
                f32 dt);

// Writes the car's throttle, brake, steer and drift; `hint` is the route hint, read and updated.
void dv_ai_drive(DvCar* car, i32* hint, const DvTrack* track, const DvPod* pod, const DvStandings* standings,
                 const DvAiDifficulty* profile);

// Whether an AI pod wishes to boost this step (its heat, steering and aggression against the
// profile, bent by its intent).
b32 dv_ai_boost_wish(const DvAiDifficulty* profile, const DvCar* car, const DvPod* pod);

// The steering assist term of the kart-handled player's pod, added to the yaw rate; updates the
// pod's `track_hint`.
f32 dv_ai_steer_assist(const DvCar* car, DvPod* pod, const DvTrack* track);

// Whether the AI may use an item of `item_type` (1..12) now.
b32 dv_ai_item_allowed(const DvAiDifficulty* profile, const DvCar* car, const DvPod* pod, u32 item_type);
