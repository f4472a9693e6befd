// Small renderer utilities for other systems: the distances of the terrain's level-of-detail
// rings, the shared terrain patch grid, the roughness a reflection probe's prefiltered mip stands
// for, and the gizmo system's two ground-grid pipeline descriptions.
//
// Rules for callers:
// - terrain_patch_grid_build makes GPU buffers: the main thread, once per terrain system (the
//   terrain renderer calls it the first time it has tiles to draw).
// - Everything else keeps no state and runs on any thread; the gizmo descriptions are built on
//   first use and stay put for the program's life.
#pragma once
#include "lib/base.h"
#include "lib/math_types.h"

struct GpuPipelineDesc;
struct TerrainSystem;

enum { TERRAIN_LOD_RINGS_MAX = 15, TERRAIN_PATCH_GRID_MAX = 254 };

// The ring record of a terrain: ring i (nearest first) ends at ring_distances[i] and starts
// blending towards the next level at morph_starts[i].
struct TerrainLodRings {
    f32 ring_distances[TERRAIN_LOD_RINGS_MAX];
    f32 morph_starts[TERRAIN_LOD_RINGS_MAX];
};

// n rings (1 to 15; more are clamped to 15) over the outer distance D, each r times as deep as the
// one before it. `scratch` (15 entries) receives the distances far ring first.
void terrain_lod_ring_distances(u32 n, f32 outer_distance, f32 ratio, TerrainLodRings* rings, f32* scratch);
// Builds the patch grid of the system's resolution b: (b + 1)^2 vertices of two f32 each over
// [0, 1]^2 ("_TerrainVertices") and b^2 x 6 16-bit indices written quadrant by quadrant. A
// resolution that is 0, odd or above 254 ((b + 1)^2 vertices would pass the 16-bit indices) is
// refused with an error and no grid is built; returns whether the grid was built.
b32 terrain_patch_grid_build(TerrainSystem* s);
// Roughness of prefiltered mip `mip` of `mip_count`: 0 below two mips, else the inverse of
// fraction = roughness x (1.7 - 0.7 x roughness), broadcast to the four lanes.
v4 probe_mip_roughness(u32 mip, u32 mip_count);
// The static descriptions "gizmos_grid" and "gizmos_grid_inf" from the program's built-in shaders.
const GpuPipelineDesc* gizmos_grid_pipeline_desc(void);
const GpuPipelineDesc* gizmos_grid_inf_pipeline_desc(void);
