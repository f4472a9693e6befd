// Scene save: the entities of one scene slot written as text sources under a content root, and on
// request cooked at once into their blobs under "cooked".
//
// A scene saved as "scenes/track.kxt" is two files under the root R ("assets" unless the catalog
// names the scene's source under another folder):
//   R/scenes/track.kxt          kxtext of a SceneBlobAsset: scene_dir "scenes/track", one chunk
//   R/scenes/track/chunk_0.kxt  entity text of every saved entity, in ascending stable-id order
// Parts of live prefab instances are saved inside their root's override record; every other
// scene entity is written whole. Cooking writes "cooked/scenes/track.kxa" and
// "cooked/scenes/track/chunk_0.kxa.zst" (compressed, as the loader reads chunks) and records their
// cook stamps.
//
// Rules for callers: run on one lane where the world may change (outside system execution); the
// save adds SceneIdx and EcsStableId to scene entities lacking them. Scratch comes from the lane's
// scratch arena and is released before the call returns. Files are replaced whole (a ".tmp"
// sibling and a rename), so a failed write leaves the old file as it was.
#pragma once
#include "engine/scene/scene.h"

struct TypeDesc;
struct BlobBuilder;
struct SceneBlobAsset;

enum { SCENE_SAVE_FAILED = 255 };

// Saves the slot's scene to `path` (a leading "assets/" is ignored) and, with `cook`, cooks both
// files. Returns the slot used (a claimed one when `slot` is 255); SCENE_SAVE_FAILED, after ERROR
// lines ending with "scene save: % failed", when a file could not be written or cooked or when the
// catalog names an unsafe content root. The INFO line "scene saved: % entities (1 chunk) to %"
// is logged only on success.
u8 scene_save(Scene* s, u8 slot, const char* path, b32 cook);

// Gives every scene entity without EcsStableId a fresh one (scene_draw_stable_ids) and lists the
// scene entities in ascending stable-id order (equal ids keep query order). The lists come from
// `a`; *out_count is their length.
void scene_ensure_stable_ids(Scene* s, EcsEntity** out_entities, u64** out_ids, u32* out_count, Allocator* a);

// The SceneBlobAsset record of a scene, built in an unfinished builder: scene_dir and one
// SceneChunkRef per chunk (path relative to the content root, bounds as min x y z, max x y z).
SceneBlobAsset* scene_blob_build(BlobBuilder* b, const char* scene_dir, const char* const* chunk_paths,
                                 const f32 (*chunk_bounds)[6], u32 chunk_count);

// Cooks one saved text: kxtext of `type`, or entity text when `type` is null (the asset system's
// source cook of the type, when `assets` is given). Writes the blob to the source's cooked path,
// zstd-compressed with ".zst" appended when the asset system loads the type compressed (entity
// chunks, prefabs), and records its cook stamp (the type's hash, then every "component" line's).
// 1 on success; 0 after an ERROR ("scene save: % did not cook" or "scene save: could not write %").
b32 scene_cook_text(AssetSystem* assets, const char* source_path, const char* text, u32 length, const TypeDesc* type,
                    Allocator* a);

// Writes a cooked blob to the source's cooked path (zstd-compressed, ".zst" appended, when the
// asset system loads the type compressed) and records its cook stamp: the typehash, then for
// entity text the type of every "component" line. Returns the file written, or null when the
// file or its stamp could not be written.
const char* scene_write_cooked(AssetSystem* assets, const char* source_path, u32 typehash, const void* blob, u32 size,
                               const char* text, u32 length, b32 entity_text, Allocator* a);
