// The surge hazard: set-piece sheets rise lap by lap with banners on the HUD, and the beast leaps
// at pods in its lair. Its state lives in the singleton `DvSurge`, which the game's init makes.
//
// This is the module's first form: the singleton's record and the per-frame step, which checks
// its lane; the sheets and the beast come later.
//
// Rules for callers: dv_surge_update once a frame on the main lane only (fatal elsewhere).
#pragma once
#include "lib/base.h"

struct EcsWorld;

enum { DV_SURGE_SHEETS = 8, DV_SURGE_BEAST_MESHES = 4, DV_SURGE_BEAST_INSTANCES = 32 };

struct DvSurge {
    u32 build;  // build of the DvTrack the sheets were made for; 0: none made
    u32 sheet_count;
    u64 sheet_meshes[DV_SURGE_SHEETS];
    u64 sheet_instances[DV_SURGE_SHEETS];
    u32 sheet_setpieces[DV_SURGE_SHEETS];
    u64 beast_meshes[DV_SURGE_BEAST_MESHES];
    u64 beast_instances[DV_SURGE_BEAST_INSTANCES];
    i32 beast_setpiece;  // -1 none
    f32 beast_clock;
    u32 beast_hits;
    u32 beast_hit_count;
    u32 stage;  // 0 to 2
    f32 banner_timer;
};

void dv_surge_update(EcsWorld* w);
