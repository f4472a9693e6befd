// The arena: everything a built world adds around its track besides terrain, props, gates and
// landmarks (road strips, kerbs and rails, grandstands, pylons, gantries, arches, towers, vaults,
// lava slabs, crystals, spires, boulders) and their static colliders. The geometry is made with the
// mesh builder in twelve slices of the lap, one material per builder slot, and drawn through one
// static scatter field: each slice's slot mesh is one placement and each collider a placement of a
// collider-only species. It is rebuilt from scratch whenever a new world build finishes.
//
// Rules for callers:
// - dv_arena_materials_load once per ECS world on the main lane at game init, after the scatter
//   block's init.
// - dv_arena_request_system is queued every frame (single run); it defers dv_arena_build and
//   dv_arena_release, which run on the main lane when the flush's command buffers are applied.
// - The structure generators (dv_arena_kit.h and the family files) only touch the build context
//   they are handed: its mesh builder and its placement list.
#pragma once
#include "lib/base.h"

struct EcsWorld;
struct EcsIter;
struct RendererState;

enum { DV_ARENA_MATERIAL_ASSETS = 17, DV_ARENA_SLOTS = 12, DV_ARENA_MAX_MESHES = 512, DV_ARENA_SLICES = 12 };

// Species 0 to 11 draw one slot each, species 12 carries the colliders.
enum { DV_ARENA_COLLIDER_SPECIES = 12, DV_ARENA_SPECIES = 13 };

struct DvArena {
    u32 state;  // 0 empty (a build is wanted), 1 built, 2 stale (a release is wanted)
    u32 build;  // build count of the world build the geometry was made for
    u32 scatter_field;
    u32 mesh_count;
    u32 triangle_count;
    u32 collider_count;
    u32 job_pending;  // 1 while a build or release job is queued and has not run
    u64 material_assets[DV_ARENA_MATERIAL_ASSETS];  // AssetHandle
    u64 materials[DV_ARENA_SLOTS];                  // RendererMaterialHandle per slot
    u64 meshes[DV_ARENA_MAX_MESHES];                // RendererSubmeshHandle of every uploaded slot mesh
};

extern const char* const dv_arena_material_paths[DV_ARENA_MATERIAL_ASSETS];

// Registers "DvArena" zeroed, requests the seventeen material assets and creates the scatter field.
void dv_arena_materials_load(EcsWorld* w);

// Single-run system over DvArena (rw), DvWorldLoad (r), ScatterState (rw).
void dv_arena_request_system(EcsIter* it);

// The deferred jobs (EcsDeferFn); `arg` is a one-byte block of 0.
void dv_arena_build(EcsWorld* w, void* arg);
void dv_arena_release(EcsWorld* w, void* arg);

// Slot tables by world (0 to 6).
// The material asset index of `slot`, or -1 for a water slot.
i32 dv_arena_slot_asset(u32 world, u32 slot);
// 1 when the slot's meshes cast shadows.
u32 dv_arena_slot_casts_shadow(u32 slot);

// Makes the renderer material of every slot for `world` into `out`. An asset that is not ready
// (failed) gives the renderer's default static material for that slot; each failed path is logged
// once per ECS world.
void dv_arena_make_materials(EcsWorld* w, RendererState* r, const DvArena* a, u32 world, u64 out[DV_ARENA_SLOTS]);
