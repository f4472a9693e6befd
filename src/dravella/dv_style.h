// Style: the points each pod earns for flashy driving (drift turbos, passes, big air, slingshots,
// hits on rivals, a perfect launch, clean laps), chained while events follow each other within
// 3.5 s, and the meter that fires a "VORT SURGE" turbo when it fills. The launch at the go is
// judged here too (perfect or jumped) and applied to the pod.
//
// Every fixed step dv_style_step runs dv_style_update on each pod: scoring only while the pod
// races; before the race its `DvStyle` is cleared, at the finish the last chain is banked and the
// record freezes. The counters only grow and the ages count up from each event, so the HUD shows
// a banner once per change and fades it.
//
// Also here: the pickup touch test the combat step asks for every supply drone.
//
// Rules for callers: main lane or the fixed-step flush; each pod's update writes only its own
// `DvStyle` and `DvPod` and reads the standings the gather of the same step wrote. Log lines use
// the category "dravella".
#pragma once
#include "lib/base.h"

struct EcsIter;
struct DvCar;
struct DvPod;
struct DvCarEvents;
struct DvRaceProgress;
struct DvStandings;
struct DvFlow;

enum DvStyleKind {
    DV_STYLE_DRIFT_TURBO = 1,
    DV_STYLE_SUPER_DRIFT = 2,
    DV_STYLE_OVERTAKE = 3,
    DV_STYLE_CLOSE_PASS = 4,
    DV_STYLE_BIG_AIR = 5,
    DV_STYLE_SLINGSHOT = 6,
    DV_STYLE_VORT_SURGE = 7,
    DV_STYLE_DIRECT_HIT = 8,
    DV_STYLE_TAKEDOWN = 9,
    DV_STYLE_PERFECT_START = 10,
    DV_STYLE_PERFECT_DRIFT = 11,
    DV_STYLE_CLEAN_LAP = 12,
    DV_STYLE_KINDS = 13,  // index 0 unused
};

// One kind of style event: its banner name, points and meter gain.
struct DvStyleEvent {
    const char* name;
    u32 points;
    f32 meter_gain;
};

// A pod's style of the race (one component per pod). Times are seconds.
struct DvStyle {
    f32 meter;       // 0..1; a surge fires when it reaches 1
    f32 multiplier;  // meter gain factor of the current step
    u32 chain;       // events in the current chain
    f32 chain_timer;    // time left before the chain is banked (3.5 after every event)
    u32 chain_points;   // points of the current chain, not yet banked
    u32 banked;         // points banked in this race
    u32 best_chain;
    u32 hits;           // hits this pod landed on rivals
    u32 chains_broken;  // chains lost to a hard impact, a wreck or a crash
    u32 counts[DV_STYLE_KINDS];  // events per kind
    u32 surges;
    f32 surge_time;  // seconds left of the surge display
    u32 events;
    u32 last_kind;
    u32 last_points;
    f32 event_age;
    u32 break_events;  // +1 per chain break
    u32 lost_points;   // chain points lost at the last break
    f32 break_age;
    u32 bank_events;  // +1 per banked chain
    u32 last_banked;
    f32 bank_age;
    u32 ahead_mask;  // bit j: racer slot j was ahead of this pod in the last step
    u32 mask_valid;  // `ahead_mask` may be compared
    u32 seen_drift_boosts, seen_landings, seen_impacts, seen_wrecks, seen_respawn, seen_perfect_drifts;
    u32 launch_done;
    u32 seen_laps;
    u32 lap_dirty;    // the current lap had contact damage or a respawn
    f32 damage_mark;  // environment contact damage at the start of the lap
    u32 clean_laps;
    u32 seen_pads;
    u32 pads;  // turbo pads taken
    f32 prev_draft;
    f32 sling_cooldown;
    u32 seen_hit_serials[8];  // by standings slot
    f32 pass_cooldown[8];     // by racer slot: seconds before another pass on it can score
};

// A touchable pickup: the point it bobs about (x, base height, z) and its cooldown; a cooldown
// above 0 means it carries nothing.
struct DvPickup {
    f32 position[3];
    f32 cooldown;
};

// The record of a kind; any kind outside 1..12 has an empty name, no points and no gain.
DvStyleEvent dv_style_event_name(u32 kind);
// Scores one event of `kind` with `bonus` points added before the chain factor. Returns the chain
// length rounded down to a multiple of 5 (non-zero when the event banked the chain or runs on
// after a bank).
u32 dv_style_award(DvStyle* style, u32 kind, u32 bonus);
// One fixed step of a pod's style (and its launch). `standings` and `flow` may be null (no rivals;
// no AI level or cup rule).
void dv_style_update(DvStyle* style, DvPod* pod, const DvCar* car, const DvCarEvents* events,
                     const DvRaceProgress* progress, const DvStandings* standings, const DvFlow* flow, f32 dt);
// Whether any of the pod's hull points 0..5, moving from the previous pose to the current one,
// passed within reach of the pickup (4.2 m for the engines' points, 3.7 m for the rear ones) as it
// bobbed from `time` - dt to `time`. Pickup `index` sets the bob's phase.
b32 dv_pickup_touch(const DvPickup* pickup, const DvCar* car, const DvPod* pod, u32 index, f32 time, f32 dt);

void dv_style_step(EcsIter* it);
