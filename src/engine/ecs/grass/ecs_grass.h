// The grass module: grass fields made from the grass types of cooked terrains. A terrain entity
// whose cooked terrain lists grass types gets one grass field with one kind per level-of-detail
// entry, and an `EcsGrass` that records it; removing the component destroys the field.
//
// Rules for callers:
// - The cooked records (terrain_grass_blob.h) are read with the blob array checks, element type
//   "TerrainGrassTypeBlob" of 116 bytes and "TerrainGrassLodBlob" of 72 bytes.
// - `EcsGrass` belongs to the module: game code reads it, never writes it.
#pragma once
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/grass/terrain_grass_blob.h"
#include "lib/reflect.h"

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
