// Scenery landmarks: each world's large model landmarks (trees, buttes, spires, cliffs, towers,
// the volcano, floating isles, villages, banners, barriers, bridges and arches) placed around the
// built track, each one renderable entity drawing one of 64 shared cooked models with up to two
// further levels of detail, most with a static collider, hidden past a view distance and casting
// shadows only near the camera. The sky bodies keep their state in the same singleton.
//
// Placement is deterministic per world: the desert's canyon pass draws from a generator of its own
// (seed 93217), every other pass from one generator seeded world * 7919 + 4739, in a fixed order.
// A landmark refused by a test keeps its draws consumed, so the ones after it keep their places.
//
// Rules for callers:
// - dv_scenery_init once per world on the main lane at game init; dv_scenery_update once a frame on
//   the main lane outside a flush (it spawns and deletes entities immediately).
// - dv_scenery_place, dv_scenery_canyon and dv_scenery_add run on the main lane outside a flush;
//   they read the track and the heightfield and write only the scenery and its entities.
// - dv_scenery_visibility is an ECS system of mode 0 (every lane, disjoint rows).
#pragma once
#include "lib/base.h"
#include "lib/vec_math.h"

struct EcsWorld;
struct EcsIter;
struct DvTrack;
struct DvHeightfield;
typedef u64 EcsEntity;

enum {
    DV_SCENERY_FIXED_MODELS = 10,
    DV_SCENERY_ROWS = 27,
    DV_SCENERY_MAX_ENTITIES = 2400,
    DV_SCENERY_KINDS = 33,
    DV_SCENERY_MODELS = DV_SCENERY_FIXED_MODELS + 2 * DV_SCENERY_ROWS,  // 64
    DV_SCENERY_CANYON_SEED = 93217,
};

struct DvScenery {
    u64 models[DV_SCENERY_FIXED_MODELS];  // AssetHandle, in the fixed model table's order
    u64 near_models[DV_SCENERY_ROWS];     // AssetHandle per landmark table row
    u64 far_models[DV_SCENERY_ROWS];
    u32 count;  // landmark entities alive
    EcsEntity entities[DV_SCENERY_MAX_ENTITIES];
    u32 build;  // DvWorldLoad's build_count the landmarks were made for
    u64 sky_assets[2];     // AssetHandle: body, aurora
    u64 sky_materials[2];  // RendererMaterialHandle, kept by the sky bodies
    u64 sky_instances[2];  // RendererSubmeshInstanceHandle, kept by the sky bodies
    u32 sky_ready;
    // Bit i: model i (fixed models, then each row's near and far model in row order, as
    // dv_scenery_model_handle numbers them) failed to load and was reported; its kind is skipped.
    u64 failed;
};
static_assert(DV_SCENERY_MODELS == 64, "one failure bit per model");

// A landmark's view distance in metres.
struct DvSceneryProp {
    f32 view_distance;
};

// What a landmark kind is made of: its entity name, its model height and lowest point in model
// units, and (table rows) its foot radius.
struct DvSceneryKind {
    const char* name;
    f32 height, base, foot_radius;
};
// Kind 0 to 32; null for any other.
const DvSceneryKind* dv_scenery_kind(u32 kind);
// The asset path of model i (0 to 63, numbered as the `failed` bits); null for any other.
const char* dv_scenery_model_path(u32 i);

// Finds or creates "DvScenery", zeroes it and requests the 64 landmark models and the two sky-body
// materials. Without an asset system every handle stays 0.
void dv_scenery_init(EcsWorld* w);
// Rebuilds the landmarks once a new world build is ready and its models are ready (or failed).
void dv_scenery_update(EcsWorld* w);
// Deletes every landmark entity; count becomes 0.
void dv_scenery_clear(EcsWorld* w, DvScenery* s);
// Runs the placement passes of `world` (0 to 6) over the track and the heightfield.
void dv_scenery_place(EcsWorld* w, DvScenery* s, const DvTrack* t, const DvHeightfield* hf, u32 world);
// The desert's canyon pass: arches and spires beside the road, cliff outposts behind them.
void dv_scenery_canyon(EcsWorld* w, DvScenery* s, const DvTrack* t, const DvHeightfield* hf);
// Places one landmark of `kind`, `size` metres tall, its model's base at *pos (which it may
// lower), turned by yaw about +y. Does nothing when refused: no room left, a failed model, or
// (kinds that sit on the ground) no ready heightfield or a foot outside the terrain.
void dv_scenery_add(EcsWorld* w, DvScenery* s, u32 kind, v3* pos, f32 size, f32 yaw);


void dv_scenery_visibility(EcsIter* it);
