// Terrain shader reference: the terrain programs' stage steps as plain functions, one per step
// (grid placement and morph, vertex normal, shadow vertex, octahedral encoding, eight-layer blend,
// shading normal, shadow-lookup height). They define what the GPU programs compute from their
// inputs (a node record, a grid vertex, the material words, the heightmap) and let that be checked
// without a GPU; the draws themselves only bind inputs and never call them.
//
// Rules for callers:
// - Pure functions of their arguments; the heightmap and layer samplers count their fetches, so a
//   caller can see which textures a step reads.
// - Heights are fetched as the linear sampler does at mip 0, with the bilinear rule of
//   terrain_chunk_sample: texel coordinate uv * res - 0.5, clamped to the texture, right and lower
//   neighbours clamped to the last column and row. The first channel is the sample / 65535.
// - Lit shading is the renderer's: the reference stops at the surface handed to it.
#pragma once
#include "lib/math_types.h"
#include "lib/vec_math.h"

struct TerrainNodeRecord;

// Word offsets of the "terrain_static" material record that the programs read.
enum : u32 {
    TERRAIN_WORD_HEIGHTMAP = 0,
    TERRAIN_WORD_WORLD_SIZE = 1,
    TERRAIN_WORD_WORLD_ORIGIN = 3,
    TERRAIN_WORD_HEIGHT_SCALE = 5,
    TERRAIN_WORD_HEIGHT_BASE = 6,
    TERRAIN_WORD_TEXEL_SIZE = 7,
    TERRAIN_WORD_SPLATMAP_COUNT = 8,
    TERRAIN_WORD_LAYER_COUNT = 9,
    TERRAIN_WORD_LAYER_UV_SCALES = 10,
    TERRAIN_WORD_SPLATMAPS = 42,
    TERRAIN_WORD_LAYERS = 50,
    TERRAIN_WORD_LAYER_NORMALS = 82,
    TERRAIN_WORD_LAYER_MASKS = 114,
};

struct TerrainRefHeightmap {
    const u16* heights;  // res x res, row-major
    u32 res;
    u32 fetches;  // incremented by every fetch
};

// The material words the vertex stages read, decoded.
struct TerrainRefMaterial {
    v2 size, origin;
    f32 height_scale, height_base, texel;
    u32 layer_count;
    f32 uv_scale[8];
};
TerrainRefMaterial terrain_ref_material(const u32* words);

// H(a, b): the heightmap's first channel at (clampuv(a), clampuv(b)).
f32 terrain_ref_height(TerrainRefHeightmap* hm, const TerrainRefMaterial* m, f32 a, f32 b);

struct TerrainRefVertex {
    v3 p0;        // unmorphed position (y: its height)
    f32 morph;    // m in [0, 1]
    v3 position;  // P
    v2 uv;        // chunk uv of P
};
// Grid placement and morph for one grid vertex (gx, gz) of a node record.
TerrainRefVertex terrain_ref_grid_vertex(const TerrainNodeRecord* node, v2 grid, const TerrainRefMaterial* m, v3 camera,
                                         TerrainRefHeightmap* hm);
// The vertex normal at chunk uv from four neighbouring fetches.
v3 terrain_ref_vertex_normal(TerrainRefHeightmap* hm, const TerrainRefMaterial* m, v2 uv);

struct TerrainRefColourVertex {
    TerrainRefVertex vertex;
    v3 normal;
    f32 view_depth;
    f32 coarse;  // 0: a finest-level node that is not morphing
    v4 clip;
};
// The colour vertex stage: view is the view matrix, view_proj the jittered view-projection.
TerrainRefColourVertex terrain_ref_colour_vertex(const TerrainNodeRecord* node, v2 grid, const TerrainRefMaterial* m, v3 camera,
                                                 const mat4* view, const mat4* view_proj, TerrainRefHeightmap* hm);

struct TerrainRefShadowPass {
    const f32 (*light_view_proj)[16];  // per cascade, column by column
    v3 light_direction;
    const f32 (*cascade_bias)[4];  // x: offset along the light, y: normal offset
};
struct TerrainRefShadowVertex {
    u32 cascade, node;
    v3 position;  // the biased world position
    v4 clip;      // z already min(z, w)
    u32 viewport;
};
// The shadow vertex stage for instance 0 of a draw with push constant `id`; nodes is the chunk's
// node buffer.
TerrainRefShadowVertex terrain_ref_shadow_vertex(u32 id, const TerrainNodeRecord* nodes, v2 grid, const TerrainRefMaterial* m,
                                                 const TerrainRefShadowPass* pass, TerrainRefHeightmap* hm);

// Octahedral encoding of a unit vector, in [-1, 1]^2.
v2 terrain_ref_octahedral(v3 n);

// What the blend reads: the two splatmaps' samples at the chunk uv and, per layer, its mask, albedo
// and tangent-space normal (r, g in [0, 1]) at the layer's coordinates. The counters say what was
// fetched.
struct TerrainRefLayerInputs {
    v4 splat[2];
    v4 mask[8];
    v3 albedo[8];
    v2 normal[8];
    u32 splat_fetches[2];
    u32 mask_fetches[8];
    u32 albedo_fetches[8];
    u32 normal_fetches[8];
};
struct TerrainRefSurface {
    v3 albedo;
    f32 metallic, occlusion, roughness;
    v3 tangent_normal;  // unit; (0, 0, 1) when no layer contributes
    f32 total;          // A
    f32 hmax, threshold;
};
// The eight-layer height blend for layer_count layers (at most 8 are read).
TerrainRefSurface terrain_ref_blend(TerrainRefLayerInputs* in, u32 layer_count);
// The layer's sampling coordinates of a world position (x, z) for uv scale s.
v2 terrain_ref_layer_uv(v3 world, f32 uv_scale);
// Tangent x along world +x, y along world +z, z along the vertex normal.
v3 terrain_ref_shading_normal(v3 tangent_normal, v3 vertex_normal);
// The height used for shadow lookups: the full-resolution triangle height when coarse > 0, else W.y.
f32 terrain_ref_shadow_height(v3 world, f32 coarse, const TerrainRefMaterial* m, TerrainRefHeightmap* hm);
