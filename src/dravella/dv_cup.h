// The Party Cup: a championship of five one-lap heats against the seven rivals, each heat on its
// own world under one of six heat rules. Every heat pays cup points by place plus small awards (top
// style, most hits, the grudge); the fifth heat pays double for places; the final cup place pays
// credits into the career and moves its cup counters.
//
// The cup table lives inside `DvFlow` (its `cup` field), so the flow, the car requests and grid,
// the combat, the style step and the screens all read one record. The flow advances `heat` and
// writes `world_request` when the results of a scored heat are confirmed; this module scores.
//
// Rules for callers: everything runs on the main lane. dv_cup_setup starts a cup (the flow's race
// begin, the menus); dv_cup_score is queued once a frame after the fixed steps and after the
// career's update (it reads the career's `practice` of the frame). Log lines use the category
// "dravella".
#pragma once
#include "lib/base.h"

struct EcsIter;
struct DvFlow;
struct DvCareer;
struct DvStandings;
struct DvCombat;
struct DvPod;
struct DvStyle;

enum { DV_CUP_HEATS = 5, DV_CUP_RULES = 6, DV_CUP_SLOTS = 8 };

// Bits of `DvCupTable.awards`.
enum DvCupAward {
    DV_CUP_AWARD_STYLE = 1,  // top style
    DV_CUP_AWARD_HITS = 2,   // most hits
    DV_CUP_AWARD_GRUDGE = 4,
};

// Bits of `DvCupTable.result_flags`.
enum DvCupResult {
    DV_CUP_RESULT_BEST_POINTS = 1,  // a new best cup point total
    DV_CUP_RESULT_FIRST_WIN = 2,    // the career's first cup won
};

struct DvCupTable {
    u32 active;
    u32 finished;  // 1 once the fifth heat was scored
    u32 heat;      // 0..4: the current heat (the heat just run while its results show)
    u32 worlds[DV_CUP_HEATS];
    u32 rules[DV_CUP_HEATS];  // heat rule 0..5
    u64 seed;
    u32 points[DV_CUP_SLOTS];       // cup points per racer slot
    u32 heat_points[DV_CUP_SLOTS];  // points of the last scored heat
    u32 heat_place[DV_CUP_SLOTS];   // standings rank 1..8 in the last scored heat; 0 before the first
    u32 awards[DV_CUP_SLOTS];       // DvCupAward bits of the last scored heat
    u32 scored_race;                // DvFlow.races of the last scored heat
    u32 world_request;              // world to load plus one; 0: none
    u32 reward;                     // credits paid for the finished cup
    u32 result_flags;               // DvCupResult bits
    f32 next_heat_wait;             // seconds waited in the results by unattended play
};

// Starts a cup on `first_world` of `world_count` worlds (0 counts as 1): heat worlds and rules are
// drawn from the seed's low 32 bits. The first heat runs on the first world under CLASSIC; with
// several worlds the others are drawn from the rest; neighbouring heats never share a rule.
void dv_cup_setup(DvCupTable* t, u32 first_world, u32 world_count, u64 seed);

// The rule's name and description; any rule outside 0..5 reads as CLASSIC.
const char* dv_cup_rule_name(u32 rule);
const char* dv_cup_rule_text(u32 rule);

// Cup points of a standings rank before the fifth heat's doubling: 12, 10, 8, 7, 6, 5, 4, 3 for
// ranks 1 to 8, 0 for any other.
u32 dv_cup_place_points(u32 rank);

// The slot's place in the cup, 1..8: 1 + the slots with more points, or with as many points and a
// better place in the heat just run; slots equal on both share a place.
u32 dv_cup_place(const DvCupTable* t, u32 slot);

// The slot that takes the grudge award: the player (0) when it ranked better than the nemesis,
// else the nemesis; 8 (none) without a nemesis (a `nemesis` outside 1..7).
u32 dv_cup_grudge_holder(u32 nemesis, const u32 ranks[DV_CUP_SLOTS]);

// Scores the current heat from the racers' standings ranks, style points and hits and the grudge
// holder (8: none): fills `heat_place`, `awards` and `heat_points`, adds to `points` and sets
// `finished` after the fifth heat. Returns the heat count (`heat` + 1); `heat` itself is advanced
// by the flow when the next heat starts.
u32 dv_cup_heat_score(DvCupTable* t, const u32 ranks[DV_CUP_SLOTS], const u32 style[DV_CUP_SLOTS],
                      const u32 hits[DV_CUP_SLOTS], u32 grudge);

// The end of a finished cup: unless the career's race is practice, the player's cup place pays
// 1200 - 100 x place credits and moves the career's race and cup counters; fills `reward` and
// `result_flags`. In practice nothing outside the table changes.
void dv_cup_final(DvCupTable* t, DvCareer* career);

// The body of dv_cup_score on plain records: scores a heat once when its results show, logs it and
// ends the cup after the fifth heat. `pods` and `styles` (by racer slot, entries may be null) only
// feed the per-racer log lines.
void dv_cup_update(DvFlow* flow, DvCareer* career, const DvStandings* standings, const DvCombat* combat,
                   const DvPod* const pods[DV_CUP_SLOTS], const DvStyle* const styles[DV_CUP_SLOTS]);

void dv_cup_score(EcsIter* it);
