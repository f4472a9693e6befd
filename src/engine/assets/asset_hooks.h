// Dependency and finish hooks of the built-in blob asset types with dependencies (the contract of
// both hook kinds is in asset_types.h).
//
// - Side files: a texture, audio clip, HDR environment or splat scene keeps its bulk data in one
//   plain file beside the cooked blob, named by the reference at offset 56 without its extension.
//   The hooks pick that file (by the descriptor's format and, when loading from the local disk,
//   by which file exists) and asset_finish_side_file keeps its handle in the reference.
// - Materials and particle materials ask the renderer's modes: their hooks live with the renderer
//   (renderer_material_hooks.h), which sets them when it starts.
// - Composite assets (terrains, models, font families, scenes, effects): their BlobAssetRef fields
//   in a fixed walk order; each finish hook walks the same order and stores handle k into the
//   reference that produced list element k.
//
// These blob types have no reflection, so the loader checks only their header; each hook checks
// every record it reads. A malformed blob gets an ERROR line and an empty list from its listing
// hook, and null from its finish hook, which fails the asset.
//
// Every list element is allocated zeroed from the allocator given (alignment 16); paths that the
// blob holds are pointed at, not copied. Hooks keep no state.
#pragma once
#include "engine/assets/asset_types.h"
#include "lib/audio_clip.h"
#include "lib/blob_asset.h"

enum TextureFormat {
    TEX_FORMAT_RAW = 0,
    TEX_FORMAT_RAW_R16 = 1,
    TEX_FORMAT_BC1 = 2,
    TEX_FORMAT_BC3 = 3,
    TEX_FORMAT_BC5 = 4,
    TEX_FORMAT_BC7 = 5,
    TEX_FORMAT_ETC2 = 6,
    TEX_FORMAT_ASTC = 7,
    TEX_FORMAT_RGBA8 = 8,
};

// Where the side-file descriptors keep what the hooks read.
enum {
    SIDE_FILE_REF_OFFSET = 56,     // BlobAssetRef: image, audio, cubemap or payload
    SIDE_FILE_FORMAT_OFFSET = 80,  // TextureFormat of a texture, AudioFileFormat of a clip
};

AssetDependencyList* texture_list_dependencies(AssetDependencyList* list, const void* blob, u32 size, b32 no_probe, Allocator* a);
AssetDependencyList* audio_clip_list_dependencies(AssetDependencyList* list, const void* blob, u32 size, b32 no_probe, Allocator* a);
AssetDependencyList* hdr_environment_list_dependencies(AssetDependencyList* list, const void* blob, u32 size, b32 no_probe,
                                                       Allocator* a);
AssetDependencyList* splat_scene_list_dependencies(AssetDependencyList* list, const void* blob, u32 size, b32 no_probe,
                                                   Allocator* a);
// Stores handle 0 into the reference at offset 56 when there is one; returns the blob, or null
// when that reference lies outside the blob (the listing hook has logged why).
void* asset_finish_side_file(AssetFinishContext* context);

AssetDependencyList* terrain_list_dependencies(AssetDependencyList* list, const void* blob, u32 size, b32 no_probe, Allocator* a);
void* terrain_finish(AssetFinishContext* context);
AssetDependencyList* model_list_dependencies(AssetDependencyList* list, const void* blob, u32 size, b32 no_probe, Allocator* a);
void* model_finish(AssetFinishContext* context);
AssetDependencyList* font_family_list_dependencies(AssetDependencyList* list, const void* blob, u32 size, b32 no_probe,
                                                   Allocator* a);
void* font_family_finish(AssetFinishContext* context);
AssetDependencyList* scene_list_dependencies(AssetDependencyList* list, const void* blob, u32 size, b32 no_probe, Allocator* a);
void* scene_finish(AssetFinishContext* context);
AssetDependencyList* vfx_list_dependencies(AssetDependencyList* list, const void* blob, u32 size, b32 no_probe, Allocator* a);
void* vfx_finish(AssetFinishContext* context);
