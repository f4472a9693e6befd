// Scenery landmarks and sky bodies: each world's landmarks with levels of detail, view distances
// and colliders, and the celestial bodies and aurora painted on its sky.
//
// This is the module's first form: the singleton `DvScenery`, the landmark component
// `DvSceneryProp`, the per-frame steps and the visibility system with its access list and an empty
// body. Model requests, landmarks and sky bodies come later.
//
// Rules for callers: dv_scenery_init once per world on the main lane at game init;
// dv_scenery_update and dv_sky_bodies_update once a frame on the main lane.
#pragma once
#include "lib/base.h"

struct EcsWorld;
struct EcsIter;
typedef u64 EcsEntity;

enum { DV_SCENERY_FIXED_MODELS = 10, DV_SCENERY_ROWS = 27, DV_SCENERY_MAX_ENTITIES = 2400 };

struct DvScenery {
    u64 models[DV_SCENERY_FIXED_MODELS];
    u64 near_models[DV_SCENERY_ROWS];
    u64 far_models[DV_SCENERY_ROWS];
    u32 count;
    EcsEntity entities[DV_SCENERY_MAX_ENTITIES];
    u32 build;
    u64 sky_assets[2];
    u64 sky_materials[2];
    u64 sky_instances[2];
    u32 sky_ready;
};

// A landmark's view distance in metres.
struct DvSceneryProp {
    f32 view_distance;
};

// Finds or creates "DvScenery" and zeroes it.
void dv_scenery_init(EcsWorld* w);
void dv_scenery_update(EcsWorld* w);
void dv_sky_bodies_update(EcsWorld* w);

void dv_scenery_visibility(EcsIter* it);
