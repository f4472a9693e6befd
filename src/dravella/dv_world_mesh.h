// World meshes: the terrain materials of the selected world, the two heightfield meshes that the
// engine's terrain module builds from this game's row functions (the collidable "Terrain" over the
// playable square and the larger, uncollidable "Backdrop" around it), and the "_DvWorld" uniform
// block of the "dv_world" render feature (time-of-day lighting, the band period, ten rock bands).
//
// Rules for callers: dv_world_build_meshes and the uniform helpers run on the main lane; the row
// callbacks run on any lane for disjoint rows while the terrain module builds; dv_world_consolidate
// is the body of a mode-1 system.
#pragma once
#include "dravella/dv_world.h"
#include "dravella/dv_world_textures.h"
#include "engine/ecs/ecs_schedule.h"

struct RendererState;

enum { DV_WORLD_UNIFORM_BYTES = 224, DV_WORLD_BANDS = 10 };

// The time step word of the uniform block and its constant words.
#define DV_WORLD_UNIFORM_WORD8 39321.6f

// One rock band: linear colour and its start as a fraction 0 to 1 of the band period.
struct DvStrataBand {
    f32 r, g, b;
    f32 start;
};

// The terrain material asset of world `world` (the table of terrain materials by world) and the
// five assets the world waits for, base first.
enum { DV_WORLD_MATERIAL_COUNT = 5 };
extern const char* const dv_world_material_paths[DV_WORLD_MATERIAL_COUNT];
u32 dv_world_material_index(u32 world);

// The ten palette bands with their starts.
void dv_strata_bands(DvStrataBand out[DV_WORLD_BANDS]);
// The block of time preset p (0 to 2; others are clamped) with the palette bands.
void dv_world_uniforms_default(u8 out[DV_WORLD_UNIFORM_BYTES], i32 preset);

// Row callbacks of the Terrain and Backdrop meshes; `ctx` is `DvWorldState::row_context`
// (DvTerrainGen, DvTrack, DvHeightfield).
void dv_world_terrain_rows(void* ctx, u32 row, f32* out, const TerrainHeightfield* after);
void dv_world_backdrop_rows(void* ctx, u32 row, f32* out, const TerrainHeightfield* after);

// The terrain material's parameters for world `world` on `material`.
void dv_world_material_setup(RendererState* r, u64 material, const DvWorldTextures* tex, const DvHeightfield* hf,
                             f32 plateau_level, u32 has_road, u32 world);

// Stage 4's step, main lane: the textures, the two materials (the engine's static terrain
// material for both when the world's material asset failed), the Terrain and Backdrop requests.
void dv_world_build_meshes(EcsWorld* w, DvWorldState* state);

// Body of the consolidate system: the uniform block and the materials' debug-lighting switch.
void dv_world_consolidate_system(EcsIter* it);
