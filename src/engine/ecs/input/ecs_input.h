// The engine's small ECS modules: input, cameras and assets.
//
// Each follows the module pattern: an init function that creates the module's singleton on the
// main lane, and a run function, called every frame before the flush on the main lane, that
// registers the module's systems once per world and queues them in a fixed order (other lanes do
// nothing).
// - Input owns the `InputSystem` singleton; the game's frame refills it every frame.
// - Cameras keep every `Camera` component current: its pose from the entity's `WorldTransform`
//   (unless the caller's flag is 1) and its matrices for the framebuffer of `AppMemory` (the game's
//   singleton whose data is the engine's `KxApp`); without `AppMemory` the update never runs.
// - Assets drive the asset system's per-frame steps as systems that all write `AssetSystem`, so
//   they run in order: the load on every lane, then the commit, then the catalog index.
#pragma once
#include "engine/assets/asset_system.h"
#include "engine/ecs/ecs_schedule.h"

void ecs_input_init(EcsWorld* w);
// options: null, or a flag; 1 queues only the matrix update, not the pose sync.
void ecs_camera_run(EcsWorld* w, const u32* options);
AssetSystem* ecs_asset_init(EcsWorld* w, const AssetSystemInitDesc* desc);
void ecs_asset_run(EcsWorld* w);

void sync_camera_from_transform_system(EcsIter* it);
void camera_update_system(EcsIter* it);
void ecs_asset_load_system(EcsIter* it);
void ecs_asset_commit_system(EcsIter* it);
void ecs_asset_index_system(EcsIter* it);
