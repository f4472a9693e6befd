// The grass module: grass fields made from the grass types of cooked terrains. A terrain entity
// whose cooked terrain lists grass types gets one grass field with one kind per level-of-detail
// entry, and an `EcsGrass` that records it; removing the component destroys the field. Three
// systems run one after another, each as one task: "ecs_grass_setup_system" (touches every
// `EcsGrass`), "ecs_grass_blob_system" (builds the grass of terrains that have none yet, once every
// terrain of the terrain renderer is built) and "ecs_grass_prepare_system" (hands every `Camera` to
// the grass renderer; with several cameras the last one visited drives the GPU scatter).
//
// Rules for callers:
// - ecs_grass_register every frame on the main thread (the terrain module's registration calls it);
//   on other threads it only registers the component. The systems are queued only when the world
//   has a "GrassSystem" (ecs_terrain_init makes one, with or without a GPU device; headless, the
//   terrain renderer never reports ready, so no field is built and nothing touches the GPU).
// - The cooked records (terrain_grass_blob.h) are read with the blob array checks, element type
//   "TerrainGrassTypeBlob" of 116 bytes and "TerrainGrassLodBlob" of 72 bytes; an asset reference
//   of the wrong type is fatal ("BlobAssetRef type mismatch. Expected %, Got %").
// - A terrain's grass is built once, with the quality scales of that moment; a terrain without
//   grass types gets an `EcsGrass` with field -1 and is not looked at again.
// - `EcsGrass` belongs to the module: game code reads it, never writes it.
#pragma once
#include "engine/ecs/ecs_schedule.h"
#include "engine/ecs/grass/terrain_grass_blob.h"
#include "lib/reflect.h"

struct AssetSystem;
struct GrassSystem;
struct TerrainSystem;
struct TerrainBlobAsset;
struct ShaderVariantBlobAsset;

// The grass of one terrain (not reflected: it only holds run-time indices).
struct EcsGrass {
    EcsEntity terrain;  // the terrain entity the grass belongs to
    i32 field;          // the grass system's field, -1 when the terrain has no grass types
    u32 built;          // 1 once the field has been made
    u8 reserved[16];    // zero
};
static_assert(sizeof(EcsGrass) == 32 && alignof(EcsGrass) == 8, "EcsGrass is 32 bytes");

// The module's reflected records, for a reflected type table.
enum { ECS_GRASS_TYPE_COUNT = 2 };
extern const TypeDesc* const ecs_grass_type_list[ECS_GRASS_TYPE_COUNT];

enum { ECS_GRASS_SYSTEM_COUNT = 3 };

void ecs_grass_register(EcsWorld* w);
EcsComponentId ecs_grass_component(EcsWorld* w);  // registered on first use
void ecs_grass_on_destroy(void* rows, u32 count, EcsComponentInfo* info, EcsWorld* w);

// Builds the grass field of the terrain in chunk `terrain_index` of the terrain renderer from its
// cooked grass types: one ring, one kind per level-of-detail entry whose band is not empty, the
// types' density maps made as textures the field owns. -1 when the terrain has no grass types.
i32 ecs_grass_build_from_terrain(TerrainSystem* terrain_system, GrassSystem* grass, AssetSystem* assets,
                                 const TerrainBlobAsset* terrain, u32 terrain_index);

void ecs_grass_setup_system(EcsIter* it);
void ecs_grass_blob_system(EcsIter* it);
void ecs_grass_prepare_system(EcsIter* it);

// The built-in shader variants of the terrain material's program ("terrain_static"), for the
// G-buffer and the temporal-upscaling modes of the renderer.
const ShaderVariantBlobAsset* ecs_grass_terrain_shader_gbuffer(void);
const ShaderVariantBlobAsset* ecs_grass_terrain_shader_taau(void);
