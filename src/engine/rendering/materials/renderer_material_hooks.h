// Asset hooks of materials and particle materials: per shader pass the material shader
// description, the compiled variant (chosen by the pass's keywords and the running renderer's
// modes) and the source; then every texture property.
//
// The renderer sets these hooks on the asset system's "MaterialBlobAsset" and
// "ParticleMaterialBlobAsset" records when it starts (renderer_register_asset_hooks), and maps
// ".glsl" shader sources to their cooked descriptions (renderer_register_shader_paths). Before
// that, materials load as they are read, with no dependencies, and ".glsl" paths stay as named. The hooks follow the rules of asset_types.h; they keep no state
// but the cached slot of the renderer in the engine system registry, and when no renderer is
// registered they choose the variants of a renderer with every mode off.
#pragma once
#include "engine/assets/asset_types.h"
#include "lib/blob_asset.h"

// Sets the material and particle material hooks.
void renderer_register_asset_hooks(AssetSystem* system);
// Adds the ".glsl" path hook: "shaders/sky.glsl" -> "cooked/shaders/sky_d3d12.kxa".
void renderer_register_shader_paths(AssetSystem* system);

// A pass's keyword list holds at most 24 texts: up to 20 declared keywords and the 4 the renderer
// may add. A pass declaring more named keywords fails its material (an ERROR line, an empty
// dependency list, and a finish hook that returns null) whatever the renderer's modes.
enum { MATERIAL_KEYWORD_LIST_MAX = 24, MATERIAL_KEYWORDS_DECLARED_MAX = 20 };

AssetDependencyList* material_list_dependencies(AssetDependencyList* list, const void* blob, u32 size, b32 no_probe, Allocator* a);
// Fills elements first..first+2 of one pass: "/shaders/<stem>_material.kxt", the compiled variant
// of the pass's keywords plus the renderer's (renderer_shader_path) and the source itself.
// Returns 3, or 0 (with an ERROR line, nothing filled) when the keywords do not fit the list.
u32 material_pass_list_dependencies(AssetDependencyList* list, u32 first, const StringBlob* source, const BlobArray* keywords,
                                    b32 gbuffer, b32 taau, b32 view_modes, u32 alpha_coverage_mode, Allocator* a);
void* material_finish(AssetFinishContext* context);
AssetDependencyList* particle_material_list_dependencies(AssetDependencyList* list, const void* blob, u32 size, b32 no_probe,
                                                         Allocator* a);
void* particle_material_finish(AssetFinishContext* context);
