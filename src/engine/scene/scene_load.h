// Scene load: bringing cooked scene content into a scene's world.
//
// The game requests its scene file once with scene_load_async; the asset system loads the
// SceneBlobAsset and, as its dependencies, every EntityChunkBlobAsset it names, then calls back,
// and scene_load spawns all chunks into the slot claimed for the request in one spawn batch. The
// editor spawns single chunks (pasted or duplicated entities) with scene_spawn_chunk, which
// resolves references to entities already in the world and keeps prefab instance rows as they are.
//
// Rules for callers: all of it runs on the main lane (scene_load inside the asset system's
// on-ready callback). Spawns follow the world's mode: inside a deferred scope the rows appear at
// the next flush, outside one at once. A scene or chunk that fails its check is refused with an
// ERROR ("scene") and spawns nothing. Several loads may be in flight: each lands in the slot whose
// `file` is its handle.
#pragma once
#include "engine/assets/asset_system.h"
#include "engine/scene/scene_spawn.h"

// Requests each dependency path of the header (asset_load, no callback) and stores its handle when
// it is ready, else 0; returns the number of entries handled (at most `capacity`).
u32 blob_load_dependencies(AssetSystem* assets, const BlobAssetHeader* header, AssetHandle* out, u32 capacity);

u8 scene_load_async(Scene* s, const char* path);
void scene_on_file_ready(const AssetReadyInfo* info);
// Spawns every chunk of the scene blob into the slot; returns the number of entities spawned.
u32 scene_load(Scene* s, const SceneBlobAsset* blob, u8 slot);
u32 scene_spawn_chunk(Scene* s, const EntityChunkBlobAsset* chunk, u8 slot, EcsEntity* out, u32 capacity);
