// Props: rocks, cacti, shrubs, signs and the plants of each world, scattered with height, slope
// and road-distance rules and rebuilt when the world changes.
//
// This is the module's first form: the singleton `DvProps` and the request system with its access
// list and an empty body. Materials, meshes and placement come later.
//
// Rules for callers: dv_props_init once per world on the main lane at game init.
#pragma once
#include "lib/base.h"

struct EcsWorld;
struct EcsIter;

enum { DV_PROP_CATEGORIES = 4, DV_PROP_VARIANTS = 13 };

struct DvProps {
    u32 state;  // 0 not built, 1 built, 2 release requested
    u32 job_pending;
    u32 build_number;
    u64 material_assets[DV_PROP_CATEGORIES];
    u64 materials[DV_PROP_CATEGORIES];
    u64 variants[DV_PROP_CATEGORIES][DV_PROP_VARIANTS];
    u32 variant_counts[DV_PROP_CATEGORIES];
    u32 placed[DV_PROP_CATEGORIES];
    u32 colliders;
    f32 density;
    u32 field;
};

// Registers "DvProps" and zeroes it.
void dv_props_init(EcsWorld* w);

void dv_props_request_system(EcsIter* it);
