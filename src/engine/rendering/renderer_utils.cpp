/*
 * Computes terrain level-of-detail ring distances as a geometric series and builds the terrain's
 * shared patch grid as static vertex and index buffers, recording where each quadrant's indices
 * start. It also maps a probe mip to a roughness and caches the two ground-grid pipeline
 * descriptions read from built-in shader reflection. The functions do not call each other, and
 * only terrain_patch_grid_build writes shared state, into the TerrainSystem.
 */
#include "engine/rendering/renderer_utils.h"

#include <math.h>

#include "engine/assets/asset_embedded.h"
#include "engine/assets/shader_variant_blob.h"
#include "engine/gpu/gpu_buffer.h"
#include "engine/gpu/gpu_pipeline_desc.h"
#include "engine/rendering/materials/renderer_shaders.h"
#include "engine/rendering/terrain/terrain.h"
#include "lib/log.h"
#include "lib/thread_context.h"

void terrain_lod_ring_distances(u32 n, f32 outer_distance, f32 ratio, TerrainLodRings* rings, f32* scratch) {
    if (n > TERRAIN_LOD_RINGS_MAX) n = TERRAIN_LOD_RINGS_MAX;
    f32 partial[TERRAIN_LOD_RINGS_MAX];
    f32 sum = 0.0f, term = 1.0f;
    for (u32 i = 0; i < n; ++i) {
        sum += term;
        partial[i] = sum;  // 1 + r + ... + r^i
        term *= ratio;
    }
    // Example n = 3, D = 100, ratio = 2: the partial sums 1, 3 and 7 give scratch = {100, 42.86,
    // 14.29}, so the far ring ends at D and the nearest ring covers 1/7 of it.
    for (u32 i = 0; i < n; ++i) scratch[n - 1 - i] = outer_distance * partial[i] / sum;
    f32 morph = 0.0f;
    for (u32 i = 0; i < n; ++i) {
        f32 d = scratch[n - 1 - i];
        rings->ring_distances[i] = d;
        // Each morph start moves 0.66 of the way from the previous morph start to this ring's end;
        // in the example above that gives 9.43, 31.49 and 76.71.
        morph = morph + 0.66f * (d - morph);
        rings->morph_starts[i] = morph;
    }
}

b32 terrain_patch_grid_build(TerrainSystem* s) {
    u32 b = s->grid_dim;
    if (b == 0 || (b & 1) || b > TERRAIN_PATCH_GRID_MAX) {
        LOG_ERROR("rendering", "terrain_patch_grid_build: resolution % is not an even number from 2 to %; no grid built", fa_u32(b),
                  fa_u32(TERRAIN_PATCH_GRID_MAX));
        return 0;
    }
    // n is vertices per side and h is cells per quadrant side; b must be even so the four
    // quadrants split the grid exactly. Example b = 4: 25 vertices, 96 indices, 24 per quadrant.
    u32 n = b + 1, h = b / 2;
    Arena* arena = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, arena);
    u32 vertex_count = n * n;
    f32* vertices = (f32*)arena_alloc(arena, (u64)vertex_count * 8, 16, 0);
    for (u32 i = 0; i < n; ++i) {
        for (u32 j = 0; j < n; ++j) {
            vertices[(n * i + j) * 2 + 0] = (f32)j / (f32)b;
            vertices[(n * i + j) * 2 + 1] = (f32)i / (f32)b;
        }
    }
    u32 index_count = b * b * 6;
    u16* indices = (u16*)arena_alloc(arena, (u64)index_count * 2, 16, 0);
    u32 k = 0;
    for (u32 q = 0; q < 4; ++q) {
        s->quadrant_first[q] = k;
        // Bit 1 of q selects the lower half of rows and bit 0 the right half of columns;
        // quadrant_first[q] is where its run of quadrant_index_count indices starts.
        u32 row0 = (q >> 1) * h, col0 = (q & 1) * h;
        for (u32 i = row0; i < row0 + h; ++i) {
            for (u32 j = col0; j < col0 + h; ++j) {
                u16 tl = (u16)(n * i + j), tr = (u16)(tl + 1), bl = (u16)(tl + n), br = (u16)(bl + 1);
                // Two triangles per cell, tl-bl-tr and tr-bl-br, both with the same winding.
                indices[k++] = tl;
                indices[k++] = bl;
                indices[k++] = tr;
                indices[k++] = tr;
                indices[k++] = bl;
                indices[k++] = br;
            }
        }
    }
    GpuBufferDesc vd = {};
    vd.type = GPU_BUFFER_STORAGE;
    vd.usage = GPU_BUFFER_USAGE_STATIC;
    vd.size = vertex_count * 8;
    vd.stride = 8;
    vd.data = vertices;
    vd.label = "_TerrainVertices";
    s->grid_vertices = gpu_make_buffer(&vd);
    GpuBufferDesc id = {};
    id.type = GPU_BUFFER_INDEX;
    id.usage = GPU_BUFFER_USAGE_STATIC;
    id.size = index_count * 2;
    id.stride = 2;
    id.data = indices;
    id.label = "terrain: grid indices";
    s->grid_indices = gpu_make_buffer(&id);
    s->grid_index_count = index_count;
    s->quadrant_index_count = h * h * 6;
    s->grid_ready = 1;
    // Ending the scope releases both scratch arrays, so only the two gpu_make_buffer calls above
    // use them.
    temp_end(&scope);
    return 1;
}

v4 probe_mip_roughness(u32 mip, u32 mip_count) {
    f32 roughness = 0.0f;
    if (mip_count >= 2) {
        f32 x = (f32)mip / (f32)(mip_count - 1);
        x = x < 0.0f ? 0.0f : x > 1.0f ? 1.0f : x;
        // Worked: x = 0 gives 1.2142857 - sqrt(1.4744898) = 0, and x = 1 gives 1.2142857 -
        // sqrt(0.0459185) ≈ 1.0; the clamp absorbs rounding at both ends.
        roughness = 1.2142857f - sqrtf(1.4744898f - 1.4285713f * x);
        roughness = roughness < 0.0f ? 0.0f : roughness > 1.0f ? 1.0f : roughness;
    }
    return v4{roughness, roughness, roughness, roughness};
}

static GpuPipelineDesc gizmos_desc(const char* name) {
    GpuPipelineDesc d;
    ShaderPipelineStateBlob state = {};
    // Only the pipeline description is kept; the shader state blob read with it is discarded.
    renderer_read_shader_reflection((const ShaderVariantBlobAsset*)embedded_shader_find(name, EMBEDDED_VARIANT_FORWARD), name, &state, &d);
    return d;
}

const GpuPipelineDesc* gizmos_grid_pipeline_desc(void) {
    static const GpuPipelineDesc desc = gizmos_desc("gizmos_grid");
    return &desc;
}

const GpuPipelineDesc* gizmos_grid_inf_pipeline_desc(void) {
    static const GpuPipelineDesc desc = gizmos_desc("gizmos_grid_inf");
    return &desc;
}
