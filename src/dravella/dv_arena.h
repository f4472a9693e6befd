// The arena: the structures, road furniture, road strips and set-piece dressing of each world
// build, made from mesh-builder slots with their materials and rebuilt when the world changes.
//
// This is the module's first form: the singleton `DvArena` and the request system with its access
// list and an empty body. The material requests, the scatter field and the build come later.
//
// Rules for callers: dv_arena_materials_load once per world on the main lane at game init.
#pragma once
#include "lib/base.h"

struct EcsWorld;
struct EcsIter;

enum { DV_ARENA_MATERIAL_ASSETS = 17, DV_ARENA_SLOTS = 12, DV_ARENA_MAX_MESHES = 512 };

struct DvArena {
    u32 state;  // 0 empty (a build is wanted), 1 built, 2 stale (a release is wanted)
    u32 build;
    u32 scatter_field;
    u32 mesh_count;
    u32 triangle_count;
    u32 collider_count;
    u32 job_pending;
    u64 material_assets[DV_ARENA_MATERIAL_ASSETS];
    u64 materials[DV_ARENA_SLOTS];
    u64 meshes[DV_ARENA_MAX_MESHES];
};

// Registers "DvArena" and zeroes it.
void dv_arena_materials_load(EcsWorld* w);

void dv_arena_request_system(EcsIter* it);
