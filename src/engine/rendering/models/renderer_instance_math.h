// What submesh and model instances compute for themselves: the 64-byte GPU record each submesh
// instance owns in the draw data buffer, world bounds of a local box under a WorldTransform, the
// placement of a joint-attached mesh decomposed from a matrix, and the check of a LOD list.
//
// Everything here is plain arithmetic on the caller's values: no state, any thread.
#pragma once
#include "engine/rendering/models/geometry.h"
#include "lib/transform.h"

// The per-instance record shaders read at the slot's index of "renderer: draw data buffer".
struct RendererDrawData {
    u32 vertex_base;        // words into the geometry pool's vertex buffer
    u32 vertex_stride;      // words per vertex
    u32 material_slot;      // the material's entry in the material buffer
    i32 bone_base;          // -1 without a palette
    v3 bounds_min;          // the geometry's quantisation box
    v3 bounds_extent;
    u32 uv_min;             // two halves, u low
    u32 uv_extent;
    i32 blendshape_offset;  // -1 without blendshapes
    u32 blendshape_weights;
    u32 packed_flags;       // RendererDrawDataFlags
    u32 transform_offset;   // first element of the transform record
};
static_assert(sizeof(RendererDrawData) == 64, "RendererDrawData is 64 bytes");
static_assert(offsetof(RendererDrawData, material_slot) == 8 && offsetof(RendererDrawData, bone_base) == 12 &&
                  offsetof(RendererDrawData, bounds_min) == 16 && offsetof(RendererDrawData, bounds_extent) == 28 &&
                  offsetof(RendererDrawData, uv_min) == 40 && offsetof(RendererDrawData, uv_extent) == 44 &&
                  offsetof(RendererDrawData, blendshape_offset) == 48 && offsetof(RendererDrawData, blendshape_weights) == 52 &&
                  offsetof(RendererDrawData, packed_flags) == 56 && offsetof(RendererDrawData, transform_offset) == 60,
              "RendererDrawData layout");

enum RendererDrawDataFlags : u32 {
    RENDERER_DRAW_STREAM_BITS = 0x3Fu,        // geometry_pool_entry_format_flags
    RENDERER_DRAW_LOD_SHIFT = 8,              // bits 8 to 10: the LOD level, at most 7
    RENDERER_DRAW_LOD_MASK = 0x700u,
    RENDERER_DRAW_PROJECTION_OVERRIDE = 1u << 23,
    RENDERER_DRAW_CREATION_BITS = 0xFF000000u,  // bits 24 to 31, set at creation
};

// A LOD of a model instance as callers list it: the model asset's handle as (slot index,
// generation), then the coverage below which the level is chosen.
struct ModelLodDesc {
    u32 asset_index;
    u32 asset_generation;
    f32 switch_coverage;
};
static_assert(sizeof(ModelLodDesc) == 12, "ModelLodDesc is 12 bytes");

// Two 16-bit floats by truncation, x low and y high.
u32 renderer_pack_half2(v2 v);
// The record of a new instance of `geometry`: blendshape offset -1, weights 0, the stream switches
// with bits 24 to 31 set.
RendererDrawData renderer_draw_data_make(const GeometryPoolEntry* geometry, u32 material_slot, i32 bone_base,
                                         u32 transform_offset);
// The transform, or the identity when its three scales are all exactly 0 (also for null).
WorldTransform renderer_transform_or_identity(const WorldTransform* t);
// The box around `local` under the transform: per world axis, the translation plus the smaller
// (larger) of entry x min and entry x max over the rotation-times-scale matrix.
aabb renderer_transform_bounds(const aabb* local, const WorldTransform* t);
// Position, rotation and scale of a matrix: scales are the column lengths, all three negated
// (with the axes) when the determinant is negative; the rotation comes from the normalised axes.
WorldTransform renderer_matrix_decompose(const mat4* m);
mat4 renderer_transform_matrix(const WorldTransform* t);
// 0 when the coverages are not strictly descending from LOD 0's 3.4028235e38 (NaN included), with
// the first level that breaks the order (1 for the list's first entry) in *bad_level.
b32 renderer_lod_coverages_valid(const ModelLodDesc* lods, u32 count, u32* bad_level);
