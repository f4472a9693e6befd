// The Party Cup: heats over several worlds with points per place. The cup table lives inside
// `DvFlow` (its `cup` field), so every race module reads one record.
//
// This is the module's early form: the table, its set-up and the scoring system with its access
// list and an empty body; scoring comes later.
#pragma once
#include "lib/base.h"

struct EcsIter;

enum { DV_CUP_HEATS = 5 };

struct DvCupTable {
    u32 active;
    u32 finished;  // 1 once the last heat was scored
    u32 heat;      // 0..4: the current heat (the heat just run while its results show)
    u32 worlds[DV_CUP_HEATS];
    u32 rules[DV_CUP_HEATS];  // heat rule 0..5
    u64 seed;
    u32 points[8];
    u32 heat_points[8];
    u32 heat_place[8];
    u32 awards[8];
    u32 scored_race;     // DvFlow.races of the last scored heat
    u32 world_request;   // world to load plus one; 0: none
    u32 reward;
    u32 result_flags;
    f32 next_heat_wait;  // seconds waited in the results by unattended play
};

// Starts a cup on `first_world` of `world_count` worlds: heat worlds and rules drawn from the seed.
void dv_cup_setup(DvCupTable* t, u32 first_world, u32 world_count, u64 seed);

void dv_cup_score(EcsIter* it);

// The slot's place in the cup, 1..8: 1 + the slots with more points, or with as many points and a
// better place in the heat just run; slots equal on both share a place.
u32 dv_cup_place(const DvCupTable* t, u32 slot);
