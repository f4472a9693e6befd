/*
 * Keeps terrain chunks, each a square grid of 16-bit height samples taken from a cooked asset or
 * given raw, and draws them as a quadtree of nodes that all share one grid mesh. A chunk is set up
 * by terrain_chunk_create (node layout and arrays), then leaf building (height bounds and
 * per-level errors, which can be split across calls by a global leaf index), then finalisation
 * (parent bounds, level errors, node buffer, textures, material); it is drawn only once it is
 * ready. Each frame terrain_system_set_camera marks a selection as pending, and the feature's
 * prepare first invalidates shadows over the chunk boxes that changed, then picks nodes by
 * distance ranges and writes their records to a stream buffer in per-chunk runs. The depth, opaque
 * and shadow records draw those runs; for shadows they instead walk each chunk's tree down to one
 * level per cascade.
 */
#include "engine/rendering/terrain/terrain.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

#include "engine/assets/asset_embedded.h"
#include "engine/assets/asset_system.h"
#include "engine/assets/material_blob.h"
#include "engine/assets/shader_variant_blob.h"
#include "engine/gpu/gpu_bindings.h"
#include "engine/gpu/gpu_buffer.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_pipeline_desc.h"
#include "engine/gpu/gpu_staged_buffer.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/gpu/gpu_texture_data.h"
#include "engine/gpu/gpu_uniform.h"
#include "engine/rendering/materials/renderer_material_ready.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/materials/renderer_pipelines.h"
#include "engine/rendering/materials/renderer_shaders.h"
#include "engine/rendering/models/renderer_instances.h"
#include "engine/rendering/renderer_uniforms.h"
#include "engine/rendering/renderer_utils.h"
#include "engine/rendering/terrain/terrain_shader_ref.h"
#include "lib/hash.h"
#include "lib/log.h"
#include "lib/thread_context.h"

// ---------------------------------------------------------------------------------------------
// Reflection of the cooked records

static const FieldDesc kTerrainSplatmapBlobFields[] = {
    REFLECT_STRUCT(TerrainSplatmapBlob, texture, BlobAssetRef),
};
REFLECT_TYPE(TerrainSplatmapBlob, kTerrainSplatmapBlobFields);

static const FieldDesc kTerrainLayerBlobFields[] = {
    REFLECT_STRUCT(TerrainLayerBlob, albedo, BlobAssetRef),
    REFLECT_STRUCT(TerrainLayerBlob, normal, BlobAssetRef),
    REFLECT_STRUCT(TerrainLayerBlob, mask, BlobAssetRef),
    REFLECT_FIELD(TerrainLayerBlob, uv_scale, FIELD_KIND_F32),
};
REFLECT_TYPE(TerrainLayerBlob, kTerrainLayerBlobFields);

// The grass fields at the end of this table are carried in the record, but nothing in this file
// reads them.
static const FieldDesc kTerrainBlobAssetFields[] = {
    REFLECT_BLOB_HEADER(TerrainBlobAsset, header),
    REFLECT_STRUCT(TerrainBlobAsset, heightmap, BlobAssetRef),
    REFLECT_FIELD(TerrainBlobAsset, world_width, FIELD_KIND_F32),
    REFLECT_FIELD(TerrainBlobAsset, world_depth, FIELD_KIND_F32),
    REFLECT_FIELD(TerrainBlobAsset, height_scale, FIELD_KIND_F32),
    REFLECT_FIELD(TerrainBlobAsset, tile_size, FIELD_KIND_U32),
    REFLECT_FIELD(TerrainBlobAsset, max_lod, FIELD_KIND_U32),
    REFLECT_BLOB_ARRAY(TerrainBlobAsset, splatmaps, TerrainSplatmapBlob, FIELD_KIND_STRUCT),
    REFLECT_BLOB_ARRAY(TerrainBlobAsset, layers, TerrainLayerBlob, FIELD_KIND_STRUCT),
    REFLECT_FIELD(TerrainBlobAsset, grass_tile_size, FIELD_KIND_F32),
    REFLECT_FIELD(TerrainBlobAsset, grass_view_distance, FIELD_KIND_F32),
    REFLECT_FIELD(TerrainBlobAsset, grass_density_scale, FIELD_KIND_F32),
    REFLECT_STRUCT(TerrainBlobAsset, grass_types, BlobPtr),
};
REFLECT_TYPE(TerrainBlobAsset, kTerrainBlobAssetFields);

// Where a texture descriptor keeps what the terrain reads: the image reference, the width and the
// sRGB flag.
enum {
    TEXTURE_BLOB_IMAGE = 56,
    TEXTURE_BLOB_WIDTH = 84,
    TEXTURE_BLOB_IS_SRGB = 92,
    // The sRGB flag is the last field read: a u32 at 92 ends at 96, so a descriptor of at least 96
    // bytes keeps every blob_u32_at read, and the image reference at 56, inside it.
    TEXTURE_BLOB_READ_END = 96,  // a descriptor must hold every field read
};

// The texture descriptor a reference names, or null (logged) when it is too short for the fields
// the terrain reads.
static const void* texture_blob(AssetSystem* assets, const BlobAssetRef* ref) {
    const void* tex = asset_ref_blob(assets, ref);
    // The size comes from the descriptor's own header, so this one check guards the reads at 84
    // and 92 that callers make later.
    if (((const BlobAssetHeader*)tex)->asset_size >= TEXTURE_BLOB_READ_END) return tex;
    LOG_ERROR("rendering", "terrain_chunk_create: texture descriptor of % bytes is too short", fa_u64(((const BlobAssetHeader*)tex)->asset_size));
    return nullptr;
}

// Reads through memcpy because descriptor fields are not assumed to be aligned in the loaded blob.
static u32 blob_u32_at(const void* blob, u32 offset) {
    u32 v;
    memcpy(&v, (const u8*)blob + offset, sizeof v);
    return v;
}

// A handle with generation 0 counts as never made, so the destroy and material paths skip texture
// slots that finalisation left untouched.
static b32 texture_live(GpuTexture t) { return t.gen != 0; }

// Material work (defined with the materials at the end).
static void chunk_apply_material(RendererState* r, TerrainChunk* c);
static void bind_materials(TerrainSystem* s, RendererState* r);
static void prepass_target(RendererState* r, GpuPipelineDesc* desc);
static u32 material_offset(RendererState* r, u64 material);
static b32 material_live(RendererState* r, u64 material);

// ---------------------------------------------------------------------------------------------
// System

TerrainSystem* terrain_system_create(Allocator* allocator, const TerrainSystemDesc* desc) {
    KX_ASSERTF(desc != nullptr, "assert triggered: TerrainSystemDesc is required");
    TerrainSystemDesc d = *desc;
    // A zero in any field of the description takes the default shown here, so a zero-filled
    // description gives a 32-quad grid, 6 levels, 16 chunk slots and 4096 draws.
    if (d.grid_dim == 0) d.grid_dim = 32;
    if (d.lod_levels == 0) d.lod_levels = 6;
    if (d.max_chunks == 0) d.max_chunks = 16;
    if (d.max_draws == 0) d.max_draws = 4096;
    KX_ASSERTF(d.grid_dim % 2 == 0, "assert triggered: grid_dim must be > 0 and even");
    // (grid_dim + 1)^2 vertices must be reachable by 16-bit indices.
    KX_ASSERTF(d.grid_dim <= TERRAIN_MAX_GRID_DIM, "assert triggered: grid_dim must be at most %", fa_u32(TERRAIN_MAX_GRID_DIM));
    // lod_levels is at least 1 after the default, so lod_levels - 1 cannot wrap; the check limits
    // it to 1..TERRAIN_MAX_LOD_LEVELS, which the fixed arrays indexed by level rely on.
    KX_ASSERTF(d.lod_levels - 1 < TERRAIN_MAX_LOD_LEVELS, "assert triggered: lod_levels must be in (0, TERRAIN_MAX_LOD_LEVELS]");

    TerrainSystem* s = (TerrainSystem*)allocator_alloc(allocator, sizeof(TerrainSystem), 16, 1);
    s->allocator = *allocator;
    s->grid_dim = d.grid_dim;
    s->lod_levels = d.lod_levels;
    s->max_draws = d.max_draws;
    // These hold until terrain_feature_quality sets them: 2000 is the level 0 distance and 2 is
    // the level 1 ratio of its tables.
    s->view_distance = 2000.0f;
    s->lod_ratio = 2.0f;
    // This table starts at max_chunks slots; terrain_chunk_create grows it when more are needed.
    s->chunks = (TerrainChunk**)allocator_alloc(&s->allocator, (u64)d.max_chunks * sizeof(TerrainChunk*), 16, 1);
    s->chunk_capacity = d.max_chunks;

    // Without a GPU device (a headless run) the system keeps chunks, heights and their level data
    // only: no stream, grid, node buffer or texture is made, and nothing is drawn.
    if (gpu_device()) {
        GpuStreamBufferDesc sd = {};
        sd.type = GPU_BUFFER_STORAGE;
        sd.stride = TERRAIN_NODE_GPU_SIZE;
        // The stream holds one node record per selected draw each frame, so its capacity matches
        // the CPU draws array that terrain_select_nodes fills and then copies into it.
        sd.capacity = d.max_draws;
        sd.allocator = &s->allocator;
        sd.label = "_TerrainDraws";
        gpu_stream_buffer_create(&s->draw_stream, &sd);
    }

    // terrain_select_node writes records here first; terrain_select_nodes copies the first
    // draw_count of them into the stream buffer.
    s->draws = (TerrainNodeRecord*)allocator_alloc(&s->allocator, (u64)d.max_draws * sizeof(TerrainNodeRecord), 16, 1);
    s->chunk_ranges = (TerrainChunkRange*)allocator_alloc(&s->allocator, (u64)d.max_chunks * sizeof(TerrainChunkRange), 16, 1);
    s->chunk_range_capacity = d.max_chunks;
    return s;
}

static void chunk_destroy(TerrainSystem* s, TerrainChunk* c) {
    // A node buffer handle is destroyed only when it is above 0xFFFFFFFF, the same test
    // material_live applies to material handles; a headless chunk keeps whatever
    // terrain_chunk_upload_nodes never set.
    if (c->node_buffer > 0xFFFFFFFFull) gpu_destroy_buffer(c->node_buffer);
    if (texture_live(c->heightmap_texture)) gpu_destroy_texture(c->heightmap_texture);
    for (u32 i = 0; i < c->splatmap_count; ++i)
        if (texture_live(c->splat_textures[i])) gpu_destroy_texture(c->splat_textures[i]);
    for (u32 i = 0; i < c->layer_count; ++i) {
        if (texture_live(c->albedo_textures[i])) gpu_destroy_texture(c->albedo_textures[i]);
        if (texture_live(c->normal_textures[i])) gpu_destroy_texture(c->normal_textures[i]);
        if (texture_live(c->mask_textures[i])) gpu_destroy_texture(c->mask_textures[i]);
    }
    // Only the chunk's own arrays are freed: heights point into the asset's image or the caller's
    // buffer and are not released here.
    allocator_free(&s->allocator, c->nodes);
    allocator_free(&s->allocator, c->leaf_errors);
    allocator_free(&s->allocator, c);
}

// ---------------------------------------------------------------------------------------------
// Chunks

static aabb chunk_box(const TerrainChunk* c) {
    aabb b;
    // The vertical extent is the whole range a sample can reach (base to base + height_scale), not
    // the chunk's actual lowest and highest heights.
    b.min = v3{c->origin_x, c->base, c->origin_z};
    b.max = v3{c->origin_x + c->size_x, c->base + c->height_scale, c->origin_z + c->size_z};
    return b;
}

// Accumulates the union of changed chunk boxes; terrain_feature_prepare hands it to
// renderer_shadow_invalidate and then clears bounds_valid so the next change starts a new box.
static void grow_bounds(TerrainSystem* s, const TerrainChunk* c) {
    aabb b = chunk_box(c);
    if (!s->bounds_valid) {
        s->bounds = b;
        s->bounds_valid = 1;
        return;
    }
    s->bounds.min = v3{fminf(s->bounds.min.x, b.min.x), fminf(s->bounds.min.y, b.min.y), fminf(s->bounds.min.z, b.min.z)};
    s->bounds.max = v3{fmaxf(s->bounds.max.x, b.max.x), fmaxf(s->bounds.max.y, b.max.y), fmaxf(s->bounds.max.z, b.max.z)};
}

// The image bytes and sRGB flag of the texture a reference names, after the type check. `at` may
// lie off an 8-byte boundary (layer records are 76 bytes): the reference is read through an
// aligned copy, whose path offset is rebased so that it still names the blob's text.
static const void* texture_ref_image(AssetSystem* assets, const u8* at, u32* size, b32* srgb) {
    BlobAssetRef copy;
    const BlobAssetRef* ref = (const BlobAssetRef*)at;
    if ((uintptr_t)at % alignof(BlobAssetRef) != 0) {
        memcpy(&copy, at, sizeof copy);
        // The reference's path offset is counted from the reference's own address, so moving it
        // onto the stack shifts its base; adding the distance from the copy back to `at` keeps it
        // pointing at the same text. For example, an offset of 40 with the copy sitting 4096 bytes
        // below `at` becomes 4136.
        i64 rebased = (i64)copy.path.offset + (i64)(at - (const u8*)&copy);
        if (rebased >= INT32_MIN && rebased <= INT32_MAX) {
            copy.path.offset = (i32)rebased;
        } else if (copy.handle != 0) {
            copy.path.len = 0;  // the handle finds the asset; the path only names it in messages
        } else {
            LOG_ERROR("rendering", "terrain_chunk_create: an unresolved texture reference off its alignment; texture skipped");
            return nullptr;
        }
        ref = &copy;
    }
    // The type check runs on the aligned reference, so the original and the copy are checked the
    // same way.
    blob_asset_ref_check(ref, "TextureBlobAsset");
    const void* tex = texture_blob(assets, ref);
    if (!tex) return nullptr;
    // The image is a second reference that lives inside the descriptor at TEXTURE_BLOB_IMAGE; its
    // byte count goes to *size.
    const void* data = asset_ref_data(assets, (const BlobAssetRef*)((const u8*)tex + TEXTURE_BLOB_IMAGE), size);
    // srgb may be null: normal and mask images are always made linear, so their callers do not ask
    // for the flag.
    if (srgb) *srgb = blob_u32_at(tex, TEXTURE_BLOB_IS_SRGB) != 0;
    return data;
}

// Reads the cooked asset into the chunk; 0 when its heightmap bytes cannot hold res x res samples.
static b32 chunk_from_asset(TerrainChunk* c, const TerrainChunkDesc* d) {
    const TerrainBlobAsset* a = d->asset;
    c->size_x = a->world_width;
    c->size_z = a->world_depth;
    c->height_scale = a->height_scale;
    blob_asset_ref_check(&a->heightmap, "TextureBlobAsset");
    const void* tex = texture_blob(d->assets, &a->heightmap);
    // A descriptor that is too short has already been logged; returning 0 makes
    // terrain_chunk_create free the chunk and return TERRAIN_CHUNK_INVALID.
    if (!tex) return 0;
    u32 size = 0;
    const void* data = asset_ref_data(d->assets, (const BlobAssetRef*)((const u8*)tex + TEXTURE_BLOB_IMAGE), &size);
    u32 res = blob_u32_at(tex, TEXTURE_BLOB_WIDTH);
    // Samples are 16 bits each, so res x res needs res * res * 2 bytes, computed in 64 bits: for
    // res 1025 that is 2101250 bytes. A width below 2 would make the cell size divide by zero
    // later.
    if (res < 2 || res > TERRAIN_MAX_RESOLUTION || (u64)res * res * 2 > (u64)size || !data) {
        LOG_ERROR("rendering", "terrain_chunk_create: heightmap of width % needs % bytes, the image holds %; chunk refused",
                  fa_u32(res), fa_u64((u64)res * res * 2), fa_u32(size));
        return 0;
    }
    c->res = res;
    // The chunk borrows the image bytes in place, so the asset's data must outlive the chunk.
    c->heights = (const u16*)data;
    c->heights_size = res * res * 2;

    u32 count = 0;
    const TerrainSplatmapBlob* splats = BLOB_ARRAY_GET(TerrainSplatmapBlob, &a->splatmaps, &count);
    if (count > TERRAIN_MAX_SPLATMAPS) {
        LOG_WARN("rendering", "terrain: % splatmaps in asset, max is %; dropping extras", fa_u32(count), fa_u32(TERRAIN_MAX_SPLATMAPS));
        count = TERRAIN_MAX_SPLATMAPS;
    }
    c->splatmap_count = count;
    for (u32 i = 0; i < count; ++i) {
        // A splatmap with an empty name keeps a null data pointer, and terrain_chunk_finalize
        // makes no texture for it.
        if (splats[i].texture.path.len == 0) continue;
        TerrainSplatmap* sm = &c->splatmaps[i];
        sm->data = texture_ref_image(d->assets, (const u8*)&splats[i].texture, &sm->size, &sm->srgb);
    }

    const TerrainLayerBlob* layers = BLOB_ARRAY_GET(TerrainLayerBlob, &a->layers, &count);
    // The programs blend at most eight layers: more are dropped, as for splatmaps.
    if (count > TERRAIN_SHADER_LAYERS) {
        LOG_WARN("rendering", "terrain: % layers in asset, max is %; dropping extras", fa_u32(count), fa_u32(TERRAIN_SHADER_LAYERS));
        count = TERRAIN_SHADER_LAYERS;
    }
    c->layer_count = count;
    for (u32 i = 0; i < count; ++i) {
        TerrainLayer* l = &c->layers[i];
        // Layer records may sit off alignment (76 bytes each), so uv_scale is copied out rather
        // than read through the struct pointer.
        memcpy(&l->uv_scale, (const u8*)layers + (u64)i * sizeof(TerrainLayerBlob) + offsetof(TerrainLayerBlob, uv_scale), sizeof(f32));
        const u8* rec = (const u8*)layers + (u64)i * sizeof(TerrainLayerBlob);
        // Only len is tested: each reference's leading bytes are copied out as a StringBlob so
        // that a misaligned record is never read in place. An empty name leaves that layer image
        // null.
        StringBlob albedo, normal, mask;
        memcpy(&albedo, rec + offsetof(TerrainLayerBlob, albedo), sizeof albedo);
        memcpy(&normal, rec + offsetof(TerrainLayerBlob, normal), sizeof normal);
        memcpy(&mask, rec + offsetof(TerrainLayerBlob, mask), sizeof mask);
        if (albedo.len) l->albedo = texture_ref_image(d->assets, rec + offsetof(TerrainLayerBlob, albedo), &l->albedo_size, &l->albedo_srgb);
        if (normal.len) l->normal = texture_ref_image(d->assets, rec + offsetof(TerrainLayerBlob, normal), &l->normal_size, nullptr);
        if (mask.len) l->mask = texture_ref_image(d->assets, rec + offsetof(TerrainLayerBlob, mask), &l->mask_size, nullptr);
    }
    return 1;
}

u32 terrain_chunk_create(TerrainSystem* s, RendererState*, const TerrainChunkDesc* d) {
    // A description needs either a cooked asset or raw heights; when both are given, the asset is
    // used.
    KX_ASSERTF(d && (d->asset || d->heights), "assert triggered: TerrainChunkDesc: an asset or raw heights required");
    KX_ASSERTF(!d->asset || d->assets, "assert triggered: TerrainChunkDesc: assets required with an asset");
    TerrainChunk* c = (TerrainChunk*)allocator_alloc(&s->allocator, sizeof(TerrainChunk), 16, 1);
    c->origin_x = d->origin_x;
    c->origin_z = d->origin_z;
    c->base = d->base_height;
    c->material = d->material;
    if (d->asset) {
        if (!chunk_from_asset(c, d)) {
            allocator_free(&s->allocator, c);
            return TERRAIN_CHUNK_INVALID;
        }
    } else {
        c->size_x = d->size_x;
        c->size_z = d->size_z;
        c->height_scale = d->height_scale;
        c->res = d->resolution;
        // Raw heights are borrowed as well; the caller keeps them alive and sized resolution *
        // resolution samples.
        c->heights = d->heights;
        c->heights_size = d->resolution * d->resolution * 2;
    }
    // A resolution of at least 2 keeps res - 1 nonzero in the cell sizes below and in
    // terrain_chunk_sample.
    KX_ASSERTF(c->res >= 2, "assert triggered: heightmap resolution must be at least 2");
    // World distance between neighbouring samples: a 1024-wide chunk with res 1025 has cells of
    // 1.0.
    c->cell_x = c->size_x / (f32)(c->res - 1);
    c->cell_z = c->size_z / (f32)(c->res - 1);
    // The factor is 1/65535, so a sample of 65535 maps to height_scale and the sample 0 maps to
    // the base.
    c->height_unit = c->height_scale * 1.52590219e-05f;

    u32 total = 0;
    for (u32 level = 0; level < s->lod_levels; ++level) {
        // Level 0 is the coarsest. A node at level L covers grid_dim << (lod_levels - 1 - L)
        // sample intervals, so each level halves the span and the finest level spans exactly
        // grid_dim.
        u32 span = s->grid_dim << (s->lod_levels - 1 - level);
        // This rounds (res - 1) / span up. With res 1025, grid_dim 32 and 6 levels the counts run
        // 1, 2, 4, 8, 16, 32 per side, 1365 nodes in all. With res 100 they run 1, 1, 1, 1, 2, 4,
        // so a parent can have children that fall outside the grid.
        u32 n = (c->res - 2 + span) / span;
        c->node_span[level] = span;
        c->nodes_x[level] = n;
        c->nodes_z[level] = n;
        // Each level's nodes are stored row by row after the previous level's;
        // node_first[lod_levels] closes the last run, so it always equals node_count.
        c->node_first[level] = total;
        total += n * n;
    }
    c->node_first[s->lod_levels] = total;
    c->node_count = total;
    u32 leaves = c->nodes_x[s->lod_levels - 1] * c->nodes_z[s->lod_levels - 1];
    c->nodes = (TerrainNodeBounds*)allocator_alloc(&s->allocator, (u64)total * sizeof(TerrainNodeBounds), 16, 1);
    // Each leaf keeps one error per level, lod_levels floats stored next to each other.
    c->leaf_errors = (f32*)allocator_alloc(&s->allocator, (u64)s->lod_levels * leaves * sizeof(f32), 16, 1);

    // A slot emptied by terrain_chunk_remove is reused first, so existing chunk indices never
    // move.
    for (u32 i = 0; i < s->chunk_count; ++i) {
        if (!s->chunks[i]) {
            s->chunks[i] = c;
            return i;
        }
    }
    // The table doubles from its current capacity (or from 8 when it is 0): 16 full slots grow to
    // 32. A nonzero chunk_capacity_limit caps the growth, and the assert fires when the cap leaves
    // no room.
    if (s->chunk_count + 1 > s->chunk_capacity) {
        u32 cap = s->chunk_capacity ? s->chunk_capacity : 8;
        while (cap < s->chunk_count + 1) cap *= 2;
        if (s->chunk_capacity_limit && cap > s->chunk_capacity_limit) cap = s->chunk_capacity_limit;
        KX_ASSERTF(cap >= s->chunk_count + 1, "assert triggered: terrain: chunk slots exceed the limit %", fa_u32(s->chunk_capacity_limit));
        s->chunks = (TerrainChunk**)allocator_realloc(&s->allocator, s->chunks, (u64)cap * sizeof(TerrainChunk*), 1);
        s->chunk_capacity = cap;
    }
    s->chunks[s->chunk_count] = c;
    return s->chunk_count++;
}

void terrain_chunk_remove(TerrainSystem* s, RendererState*, u32 index) {
    KX_ASSERTF(index < s->chunk_count, "assert triggered: chunk index out of range");
    TerrainChunk* c = s->chunks[index];
    if (!c) return;
    // A ready chunk's box is added to the pending bounds before the chunk goes away, so the next
    // prepare invalidates the shadows that it cast.
    if (c->ready) grow_bounds(s, c);
    chunk_destroy(s, c);
    // The slot is emptied but chunk_count does not shrink; every loop over chunks skips null
    // slots.
    s->chunks[index] = nullptr;
}

TerrainChunk* terrain_chunk_get(TerrainSystem* s, u32 index) {
    KX_ASSERTF(index < s->chunk_count, "assert triggered: chunk index out of range");
    KX_ASSERTF(s->chunks[index] != nullptr, "assert triggered: chunk slot is empty (removed?)");
    return s->chunks[index];
}

TerrainHeightfield* terrain_chunk_heightfield(TerrainHeightfield* out, TerrainSystem* s, u32 index) {
    TerrainChunk* c = terrain_chunk_get(s, index);
    out->heights = c->heights;
    out->res = c->res;
    out->origin_x = c->origin_x;
    out->origin_z = c->origin_z;
    out->size_x = c->size_x;
    out->size_z = c->size_z;
    out->base = c->base;
    out->height_scale = c->height_scale;
    return out;
}

u32 terrain_system_chunk_count(const TerrainSystem* s) { return s->chunk_count; }
v2 terrain_chunk_origin(TerrainSystem* s, u32 index) {
    TerrainChunk* c = terrain_chunk_get(s, index);
    return v2{c->origin_x, c->origin_z};
}
f32 terrain_chunk_base(TerrainSystem* s, u32 index) { return terrain_chunk_get(s, index)->base; }
f32 terrain_chunk_size_x(TerrainSystem* s, u32 index) { return terrain_chunk_get(s, index)->size_x; }
f32 terrain_chunk_size_z(TerrainSystem* s, u32 index) { return terrain_chunk_get(s, index)->size_z; }
f32 terrain_chunk_height_scale(TerrainSystem* s, u32 index) { return terrain_chunk_get(s, index)->height_scale; }
GpuTexture terrain_chunk_heightmap_texture(TerrainSystem* s, u32 index) { return terrain_chunk_get(s, index)->heightmap_texture; }

b32 terrain_system_ready(const TerrainSystem* s) {
    // chunk_count counts slots, including emptied ones, so only the live chunks must be ready; no
    // slot at all, or no grid yet, means not ready.
    if (!s || !s->grid_ready || s->chunk_count == 0) return 0;
    for (u32 i = 0; i < s->chunk_count; ++i)
        if (s->chunks[i] && !s->chunks[i]->ready) return 0;
    return 1;
}

void terrain_system_set_camera(TerrainSystem* s, const Camera* camera, f32 distance_override, f32 ratio_override) {
    // The camera is copied and only marked pending: the selection runs in the next
    // terrain_feature_prepare, once for each call made here.
    s->camera = *camera;
    // Overrides at or below 0 mean "none": terrain_select_nodes then uses the far plane or
    // view_distance, and lod_ratio.
    s->distance_override = distance_override;
    s->ratio_override = ratio_override;
    s->camera_pending = 1;
}

b32 terrain_system_raycast(TerrainSystem* s, v3 origin, v3 dir, f32 max_t, f32* t) {
    b32 hit = 0;
    f32 best = 0.0f;
    for (u32 i = 0; i < s->chunk_count; ++i) {
        TerrainChunk* c = s->chunks[i];
        if (!c || !c->heights) continue;
        TerrainHeightfield view;
        terrain_chunk_heightfield(&view, s, i);
        // Once one chunk has been hit, the nearest distance so far becomes the limit for the rest,
        // so a later chunk can only replace it with a closer hit; a negative result means a miss.
        f32 r = terrain_raycast(&view, origin, dir, hit ? best : max_t);
        if (r >= 0.0f && (!hit || r < best)) {
            best = r;
            hit = 1;
        }
    }
    if (hit) *t = best;
    return hit;
}

// ---------------------------------------------------------------------------------------------
// Leaves, pyramid and errors

f32 terrain_chunk_sample(const TerrainChunk* c, u32 a, u32 b) {
    // Coordinates a and b run over the same 0..res-1 range as the samples, but are stretched by
    // res / (res - 1) and shifted by half a texel before bilinear filtering. With res 1025, a =
    // 512 lands on sample 512.0 exactly, while a = 0 and a = 1024 clamp to the edges.
    f32 last = (f32)(c->res - 1);
    f32 s = (f32)c->res / last;
    f32 tx = fminf(fmaxf((f32)a * s - 0.5f, 0.0f), last);
    f32 tz = fminf(fmaxf((f32)b * s - 0.5f, 0.0f), last);
    u32 x0 = (u32)tx, z0 = (u32)tz;
    // The upper neighbour is clamped at the last row and column, so edge reads stay inside the
    // heightmap.
    u32 x1 = x0 + 1 < c->res ? x0 + 1 : c->res - 1;
    u32 z1 = z0 + 1 < c->res ? z0 + 1 : c->res - 1;
    f32 fx = tx - (f32)x0, fz = tz - (f32)z0;
    const u16* h = c->heights;
    f32 top = (f32)h[z0 * c->res + x0] + ((f32)h[z0 * c->res + x1] - (f32)h[z0 * c->res + x0]) * fx;
    f32 bottom = (f32)h[z1 * c->res + x0] + ((f32)h[z1 * c->res + x1] - (f32)h[z1 * c->res + x0]) * fx;
    return top + (bottom - top) * fz;
}

// A leaf's rectangle of resampled heights, kept so the error pass does not filter the same sample
// once per level.
struct LeafGrid {
    const TerrainChunk* chunk;
    const f32* values;
    u32 x0, z0, w, h;  // first sample and extent of the rectangle
};

static f32 leaf_value(const LeafGrid* g, u32 k, u32 j) {
    // Points outside the cached rectangle, such as coarse corners past a leaf's edge, are
    // resampled directly.
    if (k >= g->x0 && k < g->x0 + g->w && j >= g->z0 && j < g->z0 + g->h) return g->values[(j - g->z0) * g->w + (k - g->x0)];
    return terrain_chunk_sample(g->chunk, k, j);
}

// Writes one error per level into out, in raw sample units: the largest gap between a sample of
// the rectangle and the height that level's coarser grid gives at that point by triangle
// interpolation. scratch must hold (x1 - x0 + 1) * (z1 - z0 + 1) floats.
void terrain_leaf_lod_errors(const TerrainChunk* c, u32 lod_levels, u32 x0, u32 z0, u32 x1, u32 z1, f32* scratch, f32* out) {
    LeafGrid grid = {c, scratch, x0, z0, x1 - x0 + 1, z1 - z0 + 1};
    const LeafGrid* g = &grid;
    for (u32 j = 0; j < g->h; ++j)
        for (u32 k = 0; k < g->w; ++k) scratch[j * g->w + k] = terrain_chunk_sample(c, x0 + k, z0 + j);
    u32 last = c->res - 1;
    for (u32 level = 0; level + 1 < lod_levels; ++level) {
        // e is the quad size of this level in samples: with 6 levels, level 0 joins every 32nd
        // sample and level 4 every 2nd.
        u32 e = 1u << (lod_levels - 1 - level);
        f32 worst = 0.0f;
        for (u32 j = g->z0; j < g->z0 + g->h; ++j) {
            u32 j0 = (j / e) * e;
            // Corners are clamped to the last sample, and a zero-width cell gives a fraction of 0
            // instead of a division by zero. Example: k 5 with e 4 gives corners 4 and 8 and fx
            // 0.25.
            u32 j1 = j0 + e < last ? j0 + e : last;
            f32 fz = j1 > j0 ? (f32)(j - j0) / (f32)(j1 - j0) : 0.0f;
            for (u32 k = g->x0; k < g->x0 + g->w; ++k) {
                u32 k0 = (k / e) * e;
                u32 k1 = k0 + e < last ? k0 + e : last;
                f32 fx = k1 > k0 ? (f32)(k - k0) / (f32)(k1 - k0) : 0.0f;
                f32 h10 = leaf_value(g, k1, j0), h01 = leaf_value(g, k0, j1);
                f32 interp;
                // The cell is split along its diagonal from (k1, j0) to (k0, j1); points past it
                // are interpolated in the triangle that has the far corner (k1, j1).
                if (fx + fz > 1.0f) {
                    f32 h11 = leaf_value(g, k1, j1);
                    interp = h11 + (h01 - h11) * (1.0f - fx) + (h10 - h11) * (1.0f - fz);
                } else {
                    f32 h00 = leaf_value(g, k0, j0);
                    interp = h00 + (h10 - h00) * fx + (h01 - h00) * fz;
                }
                f32 err = fabsf(g->values[(j - g->z0) * g->w + (k - g->x0)] - interp);
                if (err > worst) worst = err;
            }
        }
        out[level] = worst;
    }
    // The finest level joins every sample, so its error is 0 by construction.
    out[lod_levels - 1] = 0.0f;
}

// Fills height bounds and level errors for leaves [begin, end) of one chunk, numbered row by row
// over the finest level. Different leaves write different node and error entries, so disjoint
// ranges touch disjoint memory.
void terrain_chunk_build_leaves(TerrainSystem* s, TerrainChunk* c, u32 begin, u32 end) {
    u32 finest = s->lod_levels - 1;
    u32 nx = c->nodes_x[finest];
    u32 gd = s->grid_dim;
    Arena* arena = tctx_scratch(&s->allocator);
    TempScope scope;
    temp_begin(&scope, arena);
    Allocator scratch;
    allocator_from_arena(&scratch, arena);
    // Sized for a full leaf of (grid_dim + 1)^2 samples; the scratch is released at temp_end
    // below.
    f32* values = (f32*)allocator_alloc(&scratch, (u64)(gd + 1) * (gd + 1) * sizeof(f32), 16, 0);
    for (u32 leaf = begin; leaf < end; ++leaf) {
        // With 32 leaves per row, leaf 33 is column 1, row 1, covering samples 32..64 in both
        // axes, including the edge it shares with its neighbour.
        u32 x = leaf % nx, z = leaf / nx;
        u32 x0 = x * gd, z0 = z * gd;
        u32 x1 = x0 + gd < c->res - 1 ? x0 + gd : c->res - 1;
        u32 z1 = z0 + gd < c->res - 1 ? z0 + gd : c->res - 1;
        // Bounds come from the raw samples rather than the filtered ones, and stay as 16-bit
        // values until terrain_node_bounds scales them.
        u16 lo = 65535, hi = 0;
        for (u32 j = z0; j <= z1; ++j) {
            const u16* row = c->heights + (u64)j * c->res;
            for (u32 k = x0; k <= x1; ++k) {
                u16 v = row[k];
                lo = v < lo ? v : lo;
                hi = v > hi ? v : hi;
            }
        }
        TerrainNodeBounds* nb = &c->nodes[c->node_first[finest] + leaf];
        nb->min = lo;
        nb->max = hi;
        terrain_leaf_lod_errors(c, s->lod_levels, x0, z0, x1, z1, values, c->leaf_errors + (u64)leaf * s->lod_levels);
    }
    temp_end(&scope);
}

static u32 chunk_leaf_count(const TerrainSystem* s, const TerrainChunk* c) {
    return c->nodes_x[s->lod_levels - 1] * c->nodes_z[s->lod_levels - 1];
}

// Unready chunks are counted in slot order, giving the global leaf numbering that
// terrain_system_build_leaves expects. That numbering changes when a chunk is finalised or added,
// so both calls must see the same set of unready chunks.
u32 terrain_system_pending_leaves(TerrainSystem* s) {
    u32 n = 0;
    for (u32 i = 0; i < s->chunk_count; ++i)
        if (s->chunks[i] && !s->chunks[i]->ready) n += chunk_leaf_count(s, s->chunks[i]);
    return n;
}

void terrain_system_build_leaves(TerrainSystem* s, u32 begin, u32 end) {
    u32 first = 0;
    for (u32 i = 0; i < s->chunk_count && first < end; ++i) {
        TerrainChunk* c = s->chunks[i];
        if (!c || c->ready) continue;
        u32 n = chunk_leaf_count(s, c);
        // Maps the global range onto each chunk: with unready chunks of 1024 and 256 leaves,
        // [1000, 1100) builds leaves 1000..1023 of the first and 0..75 of the second.
        u32 b = begin > first ? begin - first : 0;
        u32 e = end - first < n ? end - first : n;
        if (b < e) terrain_chunk_build_leaves(s, c, b, e);
        first += n;
    }
}

// Needs every leaf built first. It fills parent bounds level by level upwards, then each level's
// chunk-wide error in world units.
static void chunk_build_pyramid(TerrainSystem* s, TerrainChunk* c) {
    for (i32 level = (i32)s->lod_levels - 2; level >= 0; --level) {
        u32 nx = c->nodes_x[level], nz = c->nodes_z[level];
        u32 cx = c->nodes_x[level + 1], cz = c->nodes_z[level + 1];
        for (u32 z = 0; z < nz; ++z) {
            for (u32 x = 0; x < nx; ++x) {
                u16 lo = 65535, hi = 0;
                for (u32 q = 0; q < 4; ++q) {
                    u32 kx = 2 * x + (q & 1), kz = 2 * z + (q >> 1);
                    // Children past the grid's edge are skipped, as with 4 finest nodes under a
                    // level of 2 when res is 100.
                    if (kx >= cx || kz >= cz) continue;
                    TerrainNodeBounds child = c->nodes[c->node_first[level + 1] + kz * cx + kx];
                    lo = child.min < lo ? child.min : lo;
                    hi = child.max > hi ? child.max : hi;
                }
                c->nodes[c->node_first[level] + z * nx + x] = TerrainNodeBounds{lo, hi};
            }
        }
    }
    u32 leaves = chunk_leaf_count(s, c);
    for (u32 level = 0; level < s->lod_levels; ++level) {
        f32 worst = 0.0f;
        for (u32 leaf = 0; leaf < leaves; ++leaf) worst = fmaxf(worst, c->leaf_errors[(u64)leaf * s->lod_levels + level]);
        // The worst error of any leaf at this level, scaled from sample units to world height;
        // terrain_shadow_level compares against these values.
        c->level_error[level] = worst * c->height_unit;
    }
}

static void node_geometry(const TerrainSystem* s, const TerrainChunk* c, u32 level, u32 x, u32 z, TerrainNodeRecord* out) {
    f32 span = (f32)c->node_span[level];
    out->node_origin[0] = c->origin_x + (f32)x * span * c->cell_x;
    out->node_origin[1] = c->origin_z + (f32)z * span * c->cell_z;
    out->node_size[0] = span * c->cell_x;
    out->node_size[1] = span * c->cell_z;
    // Only geometry is filled in: the world corner and size of the node, and the grid's quad
    // count; the caller sets any morph values.
    out->grid_size = (f32)s->grid_dim;
}

void terrain_chunk_upload_nodes(TerrainSystem* s, TerrainChunk* c) {
    Arena* arena = tctx_scratch(&s->allocator);
    TempScope scope;
    temp_begin(&scope, arena);
    Allocator scratch;
    allocator_from_arena(&scratch, arena);
    // One record for each node of every level, at its node index, so shadow draws can address a
    // node by the index packed into their id.
    u8* bytes = (u8*)allocator_alloc(&scratch, (u64)c->node_count * TERRAIN_NODE_GPU_SIZE, 16, 1);
    for (u32 level = 0; level < s->lod_levels; ++level) {
        for (u32 z = 0; z < c->nodes_z[level]; ++z) {
            for (u32 x = 0; x < c->nodes_x[level]; ++x) {
                TerrainNodeRecord rec = {};
                node_geometry(s, c, level, x, z, &rec);
                u32 index = c->node_first[level] + z * c->nodes_x[level] + x;
                memcpy(bytes + (u64)index * TERRAIN_NODE_GPU_SIZE, &rec, TERRAIN_NODE_GPU_SIZE);
            }
        }
    }
    GpuBufferDesc bd = {};
    bd.type = GPU_BUFFER_STORAGE;
    bd.usage = GPU_BUFFER_USAGE_STATIC;
    bd.size = c->node_count * TERRAIN_NODE_GPU_SIZE;
    bd.stride = TERRAIN_NODE_GPU_SIZE;
    bd.data = bytes;
    bd.label = "terrain: nodes";
    c->node_buffer = gpu_make_buffer(&bd);
    temp_end(&scope);
}

// ---------------------------------------------------------------------------------------------
// Grid mesh and finalisation

static GpuTexture make_encoded_texture(const void* data, u32 size, b32 srgb) {
    GpuTextureDesc td = {};
    td.data = data;
    td.data_size = size;
    td.data_type = GPU_TEXTURE_DATA_ENCODED;
    td.srgb = srgb;
    return gpu_make_texture(&td);
}

void terrain_chunk_finalize(TerrainSystem* s, RendererState* r, TerrainChunk* c) {
    // The pyramid comes first even without a device, so level errors and bounds are available to
    // headless runs.
    chunk_build_pyramid(s, c);
    if (!gpu_device()) {
        c->ready = 1;
        return;
    }
    terrain_chunk_upload_nodes(s, c);
    GpuTextureDesc hd = {};
    hd.data = c->heights;
    hd.data_size = c->res * c->res * 2;
    hd.data_type = GPU_TEXTURE_DATA_R16;
    hd.width = c->res;
    hd.height = c->res;
    // The heightmap becomes an R16 texture of res x res that reads the chunk's borrowed samples.
    c->heightmap_texture = gpu_make_texture(&hd);
    for (u32 i = 0; i < c->splatmap_count; ++i)
        if (c->splatmaps[i].data) c->splat_textures[i] = make_encoded_texture(c->splatmaps[i].data, c->splatmaps[i].size, c->splatmaps[i].srgb);
    for (u32 i = 0; i < c->layer_count; ++i) {
        const TerrainLayer* l = &c->layers[i];
        if (l->albedo) c->albedo_textures[i] = make_encoded_texture(l->albedo, l->albedo_size, l->albedo_srgb);
        if (l->normal) c->normal_textures[i] = make_encoded_texture(l->normal, l->normal_size, 0);
        if (l->mask) c->mask_textures[i] = make_encoded_texture(l->mask, l->mask_size, 0);
    }
    // Runs after every texture above is made, because the material takes their handles; ready is
    // set last so that selection never sees a half-made chunk.
    chunk_apply_material(r, c);
    c->ready = 1;
}

// The shared grid every node is drawn with; the patch grid of the renderer's utilities is it.
b32 terrain_grid_mesh_build(TerrainSystem* s) { return gpu_device() ? terrain_patch_grid_build(s) : 0; }

// Finalises every unready chunk and adds its box to the pending bounds so that its shadows get
// redrawn.
void terrain_system_finalize_chunks(TerrainSystem* s, RendererState* r) {
    for (u32 i = 0; i < s->chunk_count; ++i) {
        TerrainChunk* c = s->chunks[i];
        if (!c || c->ready) continue;
        terrain_chunk_finalize(s, r, c);
        grow_bounds(s, c);
    }
    // The shared grid is built only once some chunk slot exists and the grid is not yet ready.
    if (!s->grid_ready && s->chunk_count > 0) terrain_grid_mesh_build(s);
    // Buffer bindings are set again for every ready chunk with a live material on each call,
    // including chunks finalised earlier.
    if (r && s->grid_ready) bind_materials(s, r);
}

// ---------------------------------------------------------------------------------------------
// Level of detail and node selection

void terrain_lod_ranges(TerrainLodParams* p, u32 n, f32 view_distance, f32 ratio) {
    // Splits the view distance in proportion to the geometric series 1, R, R^2 and so on, the
    // coarsest level taking the whole of it. With 6 levels, 2000 and R 2 the partial sums are 1,
    // 3, 7, 15, 31 and 63, so the ranges from level 5 up are 31.7, 95.2, 222.2, 476.2, 984.1 and
    // 2000.
    p->lod_levels = n;
    f32 sum = 0.0f, term = 1.0f;
    f32 partial[TERRAIN_MAX_LOD_LEVELS];
    for (u32 i = 0; i < n; ++i) {
        sum += term;
        partial[i] = sum;  // 1 + R + ... + R^i
        term *= ratio;
    }
    for (u32 level = 0; level < n; ++level) {
        p->range[level] = (view_distance / sum) * partial[n - 1 - level];
        p->morph_end[level] = p->range[level];
    }
    // Morphing starts at 66% of the way from the finer level's start to this level's range: level
    // 5 starts at 20.95 and level 4 at 20.95 + 0.66 * (95.2 - 20.95) = 69.96.
    p->morph_start[n - 1] = 0.66f * p->range[n - 1];
    for (i32 level = (i32)n - 2; level >= 0; --level)
        p->morph_start[level] = p->morph_start[level + 1] + 0.66f * (p->range[level] - p->morph_start[level + 1]);
}

aabb terrain_node_bounds(const TerrainChunk* c, u32 level, u32 x, u32 z) {
    TerrainNodeBounds nb = c->nodes[c->node_first[level] + z * c->nodes_x[level] + x];
    f32 span = (f32)c->node_span[level];
    aabb b;
    // Height bounds are stored as samples and are brought back here to world height with
    // height_unit and base.
    b.min = v3{c->origin_x + (f32)x * span * c->cell_x, (f32)nb.min * c->height_unit + c->base, c->origin_z + (f32)z * span * c->cell_z};
    b.max = v3{c->origin_x + (f32)(x + 1) * span * c->cell_x, (f32)nb.max * c->height_unit + c->base,
               c->origin_z + (f32)(z + 1) * span * c->cell_z};
    return b;
}

static b32 box_outside_frustum(const aabb* b, const f32 (*planes)[4]) {
    for (u32 i = 0; i < 6; ++i) {
        const f32* p = planes[i];
        // Only the box corner farthest along each plane's normal is tested, so a box is dropped
        // only when it lies wholly behind one plane; a box that straddles a corner of the frustum
        // can still pass.
        f32 x = p[0] >= 0.0f ? b->max.x : b->min.x;
        f32 y = p[1] >= 0.0f ? b->max.y : b->min.y;
        f32 z = p[2] >= 0.0f ? b->max.z : b->min.z;
        if (p[0] * x + p[1] * y + p[2] * z + p[3] < 0.0f) return 1;
    }
    return 0;
}

static f32 box_distance2(const aabb* b, v3 p) {
    // Each axis adds its distance to the nearer face, or 0 inside the slab, so a camera inside the
    // box gets 0.
    f32 dx = fmaxf(fmaxf(p.x - b->max.x, 0.0f), b->min.x - p.x);
    f32 dy = fmaxf(fmaxf(p.y - b->max.y, 0.0f), b->min.y - p.y);
    f32 dz = fmaxf(fmaxf(p.z - b->max.z, 0.0f), b->min.z - p.z);
    return dx * dx + dy * dy + dz * dz;
}

// Returns NOTHING when the node is outside the grid or the frustum or has nothing drawn below it,
// OUT_OF_RANGE when it is beyond its level's range so its parent must cover it, and DRAWN
// otherwise.
u32 terrain_select_node(TerrainLodParams* p, const TerrainSystem* s, const TerrainChunk* c, u32 level, u32 x, u32 z, v3 camera_pos,
                        const f32 (*planes)[4]) {
    if (x >= c->nodes_x[level] || z >= c->nodes_z[level]) return TERRAIN_SELECT_NOTHING;
    aabb b = terrain_node_bounds(c, level, x, z);
    if (box_outside_frustum(&b, planes)) return TERRAIN_SELECT_NOTHING;
    f32 d2 = box_distance2(&b, camera_pos);
    f32 range = p->range[level];
    if (d2 > range * range) return TERRAIN_SELECT_OUT_OF_RANGE;
    u32 quarters[4] = {0, 0, 0, 0};
    b32 any_child_drawn = 0;
    f32 child_range = level + 1 < p->lod_levels ? p->range[level + 1] : 0.0f;
    // At the finest level, or when the camera is beyond the children's range, the node is drawn
    // whole without visiting them.
    if (level + 1 == p->lod_levels || d2 > child_range * child_range) {
        quarters[0] = quarters[1] = quarters[2] = quarters[3] = 1;
    } else {
        for (u32 q = 0; q < 4; ++q) {
            // Quarter q is child (2x + (q & 1), 2z + (q >> 1)). A child beyond its range leaves
            // its quarter to this node; a culled child, or one outside the grid, draws nothing.
            u32 result = terrain_select_node(p, s, c, level + 1, 2 * x + (q & 1), 2 * z + (q >> 1), camera_pos, planes);
            if (result == TERRAIN_SELECT_OUT_OF_RANGE) quarters[q] = 1;
            if (result == TERRAIN_SELECT_DRAWN) any_child_drawn = 1;
        }
    }
    if (quarters[0] | quarters[1] | quarters[2] | quarters[3]) {
        // Once max_draws records exist, further nodes are dropped but still report DRAWN, so their
        // parents do not cover them either.
        if (p->draw_count < p->max_draws) {
            TerrainNodeRecord* rec = &p->draws[p->draw_count++];
            memset(rec, 0, sizeof *rec);
            node_geometry(s, c, level, x, z, rec);
            f32 start = p->morph_start[level], end = p->morph_end[level];
            // The width is kept at 0.001 or more so that start == end does not divide by zero. For
            // level 5 above (20.95 to 31.75) this gives scale 0.0926 and bias 2.94.
            f32 width = fmaxf(end - start, 0.001f);
            rec->morph_start = start;
            rec->morph_scale = 1.0f / width;
            rec->morph_bias = end / width;
            rec->morph_scale2 = rec->morph_scale;
            memcpy(rec->quadrants, quarters, sizeof quarters);
        }
        return TERRAIN_SELECT_DRAWN;
    }
    return any_child_drawn ? TERRAIN_SELECT_DRAWN : TERRAIN_SELECT_NOTHING;
}

static void push_chunk_range(TerrainSystem* s, TerrainChunkRange range) {
    if (s->chunk_range_count + 1 > s->chunk_range_capacity) {
        u32 cap = s->chunk_range_capacity ? s->chunk_range_capacity : 8;
        while (cap < s->chunk_range_count + 1) cap *= 2;
        s->chunk_ranges = (TerrainChunkRange*)allocator_realloc(&s->allocator, s->chunk_ranges, (u64)cap * sizeof(TerrainChunkRange), 1);
        s->chunk_range_capacity = cap;
    }
    s->chunk_ranges[s->chunk_range_count++] = range;
}

// Runs from prepare: it rebuilds the draw list from level-0 roots for every ready chunk, records
// each chunk's run of draws, and copies them to the stream buffer that the draw records read by
// index.
u32 terrain_select_nodes(TerrainSystem* s) {
    s->draw_count = 0;
    s->chunk_range_count = 0;
    if (!s->grid_ready || s->chunk_count == 0) return 0;
    const Camera* cam = &s->camera;
    f32 d;
    // An override above 0 wins; otherwise a positive far plane shorter than view_distance limits
    // the range, so a far plane of 1500 with a view distance of 2000 gives 1500.
    if (s->distance_override > 0.0f) d = s->distance_override;
    else if (cam->far_plane > 0.0f && cam->far_plane < s->view_distance) d = cam->far_plane;
    else d = s->view_distance;
    f32 ratio = s->ratio_override > 0.0f ? s->ratio_override : s->lod_ratio;
    TerrainLodParams p = {};
    p.draws = s->draws;
    p.max_draws = s->max_draws;
    terrain_lod_ranges(&p, s->lod_levels, d, ratio);
    for (u32 i = 0; i < s->chunk_count; ++i) {
        const TerrainChunk* c = s->chunks[i];
        if (!c || !c->ready) continue;
        u32 first = p.draw_count;
        for (u32 z = 0; z < c->nodes_z[0]; ++z)
            for (u32 x = 0; x < c->nodes_x[0]; ++x) terrain_select_node(&p, s, c, 0, x, z, cam->pos, cam->frustum.planes);
        // Each chunk's draws are contiguous, so one range per chunk with any draws lets a record
        // bind that chunk's material once.
        if (p.draw_count > first) push_chunk_range(s, TerrainChunkRange{i, first, p.draw_count - first});
    }
    s->draw_count = p.draw_count;
    if (s->draw_count) {
        u8* mapped = (u8*)gpu_stream_buffer_mapped_ptr(&s->draw_stream);
        for (u32 i = 0; i < s->draw_count; ++i) memcpy(mapped + (u64)i * TERRAIN_NODE_GPU_SIZE, &s->draws[i], TERRAIN_NODE_GPU_SIZE);
        // Only the pages holding draw_count records are committed and flushed.
        gpu_stream_buffer_commit_pages(&s->draw_stream, 0, s->draw_count);
        gpu_stream_buffer_flush(&s->draw_stream);
    }
    return s->draw_count;
}

// ---------------------------------------------------------------------------------------------
// Render feature

// A copy of a built-in terrain pipeline description: triangle lists, back faces culled, depth
// test and write with GPU_COMPARE_GREATER, and whether the vertex stage reads the texture table.
static void builtin_desc(const char* name, GpuPipelineDesc* desc) {
    // The pipeline comes from the embedded forward variant; a missing one is an assert, not a
    // fallback.
    const ShaderVariantBlobAsset* blob = (const ShaderVariantBlobAsset*)embedded_shader_find(name, EMBEDDED_VARIANT_FORWARD);
    KX_ASSERTF(blob != nullptr, "assert triggered: terrain: built-in shader % missing", fa_cstr(name));
    ShaderPipelineStateBlob state = {};
    state.cull_mode = GPU_CULL_BACK;
    state.depth_test = 1;
    state.depth_write = 1;
    renderer_read_shader_reflection(blob, name, &state, desc);
    desc->depth_compare = GPU_COMPARE_GREATER;
    desc->vs_uses_bindless = 0;
    // Vertex-stage texture use is derived from the reflected bindings rather than assumed.
    for (u32 i = 0; i < desc->texture_bindings.count; ++i)
        if (desc->texture_bindings.items[i].stage & GPU_STAGE_VERTEX) desc->vs_uses_bindless = 1;
}

static void make_shadow_pipeline(TerrainSystem* s, RendererState* r) {
    if (s->shadow_pipeline_made) return;
    GpuPipelineDesc desc;
    builtin_desc("terrain_static_shadow", &desc);
    // Both faces are drawn and depth clipping is off for the light's view, with a negative
    // slope-scaled bias and no colour output into the shadow atlas format.
    desc.cull_mode = GPU_CULL_NONE;
    desc.slope_scaled_depth_bias = -3.4f;
    desc.color_attachment_count = 0;
    desc.color_write_disabled = 1;
    desc.sample_count = 1;
    desc.depth_test = 1;
    desc.depth_write = 1;
    desc.depth_clip_disable = 1;
    desc.depth_format = r->shadow_atlas_format;
    s->shadow_pipeline = gpu_make_pipeline(&desc);
    s->shadow_pipeline_made = 1;
}

static void make_prepass_pipeline(TerrainSystem* s, RendererState* r) {
    // Made at most once, and only when the renderer has a depth prepass; prepass_normals records
    // which form was built.
    if (s->prepass_pipeline_made || !r->depth_prepass) return;
    s->prepass_normals = r->prepass_normals ? 1 : 0;
    GpuPipelineDesc desc;
    if (s->prepass_normals) {
        builtin_desc("terrain_static_depth_normal", &desc);
        desc.sample_count = 1;
        desc.color_attachment_count = 1;
        // The normals form writes one single-sample RGBA8 colour target; the depth-only form takes
        // the renderer's target layout and sample count with colour writes off.
        desc.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
        desc.color_write_disabled = 0;
    } else {
        builtin_desc("terrain_static_depth", &desc);
        prepass_target(r, &desc);
        desc.sample_count = r->sample_count;
        desc.color_write_disabled = 1;
    }
    desc.depth_test = 1;
    desc.depth_write = 1;
    desc.depth_compare = GPU_COMPARE_GREATER;
    s->prepass_pipeline = gpu_make_pipeline(&desc);
    s->prepass_pipeline_made = 1;
}

void terrain_system_attach_renderer(TerrainSystem* s, RendererState* r) {
    // A nonzero feature handle means this already ran, so a second call neither adds a feature nor
    // rebuilds pipelines.
    if (s->feature) return;
    make_shadow_pipeline(s, r);
    make_prepass_pipeline(s, r);
    RendererFeatureDesc d = {};
    d.name = "terrain";
    d.user = s;
    d.record[RENDERER_PHASE_SHADOW] = terrain_record_shadow;
    d.record[RENDERER_PHASE_HDR_OPAQUE] = terrain_record_opaque;
    if (r->depth_prepass) d.record[RENDERER_PHASE_DEPTH_PREPASS] = terrain_record_depth_prepass;
    d.prepare = terrain_feature_prepare;
    d.quality = terrain_feature_quality;
    d.static_shadow = 1;
    d.order = -999999;
    d.layer_mask = 1;
    s->feature = renderer_add_feature(r, &d);
    // Chunks that were ready before the feature existed have their boxes added, so the first
    // prepare invalidates their shadows.
    for (u32 i = 0; i < s->chunk_count; ++i)
        if (s->chunks[i] && s->chunks[i]->ready) grow_bounds(s, s->chunks[i]);
    u32 count = 0;
    // The shadow pipeline is always required; the prepass one is required only when it was made.
    s->required_pipelines[count++] = s->shadow_pipeline;
    if (s->prepass_pipeline_made) s->required_pipelines[count++] = s->prepass_pipeline;
    renderer_feature_require(r, s->feature, s->required_pipelines, count, nullptr, 0);
}

void terrain_feature_quality(RendererState*, u32 level, void* system) {
    // A higher level reaches further and has a lower ratio, which leaves more of the distance to
    // fine levels: at level 3 (6000, 1.5) the finest range is about 289, while level 0 (2000, 2.5)
    // gives about 12.
    static const f32 k_distance[4] = {2000.0f, 3000.0f, 4000.0f, 6000.0f};
    static const f32 k_ratio[4] = {2.5f, 2.0f, 1.75f, 1.5f};
    KX_ASSERTF(level < 4, "assert triggered: terrain quality: level out of range");
    TerrainSystem* s = (TerrainSystem*)system;
    s->view_distance = k_distance[level];
    s->lod_ratio = k_ratio[level];
}

void terrain_feature_prepare(RendererState* r, const RendererPrepareInfo*, void* system) {
    TerrainSystem* s = (TerrainSystem*)system;
    // The shadow cache is invalidated over the union of boxes changed since the last prepare, and
    // then cleared; this happens even without a renderer.
    if (s->bounds_valid) {
        if (r) renderer_shadow_invalidate(r, s->bounds);
        s->bounds_valid = 0;
    }
    if (s->camera_pending) {
        s->camera_pending = 0;
        terrain_select_nodes(s);
    }
}

// ---------------------------------------------------------------------------------------------
// Draws

void terrain_draw_records(const TerrainSystem* s, u32 first, u32 count) {
    // The push constant is the record's index into the bound draw buffer, which is how the shader
    // finds its node.
    for (u32 i = first; i < first + count; ++i) {
        const TerrainNodeRecord* rec = &s->draws[i];
        gpu_set_push_constants(&i, 4);
        // A node with all four quarters draws the whole grid in one call; otherwise each flagged
        // quarter draws its own index range starting at quadrant_first.
        if (rec->quadrants[0] && rec->quadrants[1] && rec->quadrants[2] && rec->quadrants[3]) {
            gpu_draw_indexed(s->grid_index_count, 1, 0, i);
            continue;
        }
        for (u32 q = 0; q < 4; ++q)
            if (rec->quadrants[q]) gpu_draw_indexed(s->quadrant_index_count, 1, s->quadrant_first[q], i);
    }
}

void terrain_shadow_pass_params(TerrainShadowPassParams* out, const TerrainShadowCascades* pass) {
    memset(out, 0, sizeof *out);
    // At most TERRAIN_MAX_SHADOW_CASCADES matrices and biases are copied; the rest of the block
    // stays zero from the memset.
    u32 n = pass->count < TERRAIN_MAX_SHADOW_CASCADES ? pass->count : TERRAIN_MAX_SHADOW_CASCADES;
    memcpy(out->light_view_proj, pass->view_proj, n * sizeof out->light_view_proj[0]);
    memcpy(out->light_direction, pass->light_direction, sizeof out->light_direction);
    memcpy(out->cascade_bias, pass->bias, n * sizeof out->cascade_bias[0]);
    // A negative cascade index is stored as 0.
    out->pass_info[0] = pass->cascade < 0 ? 0u : (u32)pass->cascade;
}

u32 terrain_shadow_level(const TerrainChunk* c, u32 lod_levels, f32 lod_error, f32 size, u32 resolution) {
    // A cascade's texel covers 2 * size / resolution of the world: size 50 at 2048 gives about
    // 0.049. A resolution of 0 makes the bound 0.
    f32 texel = resolution ? 2.0f * size / (f32)resolution : 0.0f;
    f32 bound = fminf(lod_error, texel);
    // Levels are tried from the coarsest, so the first whose chunk-wide error fits within the
    // bound is the cheapest acceptable one; the finest level is the fallback, and its error is 0.
    for (u32 level = 0; level + 1 < lod_levels; ++level)
        if (c->level_error[level] <= bound) return level;
    return lod_levels - 1;
}

struct ShadowWalk {
    const TerrainChunk* c;
    u32 cascade, level;
    const f32 (*planes)[4];
    TerrainShadowDrawFn draw;
    void* user;
    u32 drawn;
};

// Descends to one fixed level with no distance test, dropping subtrees whose boxes lie outside the
// cascade's planes.
static void shadow_visit(ShadowWalk* w, u32 level, u32 x, u32 z) {
    const TerrainChunk* c = w->c;
    if (x >= c->nodes_x[level] || z >= c->nodes_z[level]) return;
    aabb b = terrain_node_bounds(c, level, x, z);
    if (box_outside_frustum(&b, w->planes)) return;
    if (level < w->level) {
        for (u32 q = 0; q < 4; ++q) shadow_visit(w, level + 1, 2 * x + (q & 1), 2 * z + (q >> 1));
        return;
    }
    u32 node = c->node_first[level] + z * c->nodes_x[level] + x;
    // The id holds the cascade in its low 4 bits and the node index above them: cascade 2 and node
    // 37 give 2 | 592 = 594.
    w->draw(w->cascade | (node << 4), w->user);
    w->drawn++;
}

u32 terrain_shadow_visit(const TerrainChunk* c, u32 cascade, u32 level, const f32 (*planes)[4], TerrainShadowDrawFn draw, void* user) {
    ShadowWalk w = {c, cascade, level, planes, draw, user, 0};
    for (u32 z = 0; z < c->nodes_z[0]; ++z)
        for (u32 x = 0; x < c->nodes_x[0]; ++x) shadow_visit(&w, 0, x, z);
    return w.drawn;
}

static void apply_scene_uniforms(RendererState* r) {
    RendererUniformBinding b;
    renderer_scene_params(&b, r);
    gpu_apply_uniforms(0, GpuUniformBinding{b.offset, b.size, b.frame, b.block});
}


// The 16-byte block whose first word is the material's data offset.
static void apply_material_block(RendererState* r, u32 slot, u64 material) {
    // A material that does not resolve gives offset 0.
    u32 block[4] = {material_offset(r, material), 0, 0, 0};
    gpu_apply_uniform_data(slot, block, sizeof block);
}

static void bind_grid(const TerrainSystem* s, RendererState* r, GpuBuffer nodes) {
    GpuBindings b = {};
    b.index_buffer = s->grid_indices;
    b.index_format = 0;
    // Slot 0 takes the shared grid vertices and slot 1 the node records, which are either the
    // chunk's static buffer for shadows or the per-frame draw stream; slot 2 is the material
    // buffer, or 0 when the renderer has none.
    b.srv_buffer_count = 3;
    b.srv_buffers[0] = s->grid_vertices;
    b.srv_buffers[1] = nodes;
    b.srv_buffers[2] = r->material_buffer ? r->material_buffer->device : 0;
    gpu_apply_bindings(&b);
}

static void draw_shadow_node(u32 id, void* system) {
    const TerrainSystem* s = (const TerrainSystem*)system;
    gpu_set_push_constants(&id, 4);
    gpu_draw_indexed(s->grid_index_count, 1, 0, id);
}

void terrain_record_shadow_pass(TerrainSystem* s, RendererState* r, const TerrainShadowCascades* pass) {
    // Nothing is drawn until the grid exists, nor for an empty cascade mask or count.
    if (!s->grid_ready || pass->mask == 0 || pass->count == 0) return;
    // The pass block holds four cascades; the packed id has room for 16.
    KX_ASSERTF(pass->count <= TERRAIN_MAX_SHADOW_CASCADES, "assert triggered: terrain shadow: cascade count % exceeds the % of _TerrainShadowPassParams",
               fa_u32(pass->count), fa_u32(TERRAIN_MAX_SHADOW_CASCADES));
    TerrainShadowPassParams params;
    terrain_shadow_pass_params(&params, pass);
    gpu_apply_pipeline(s->shadow_pipeline);
    apply_scene_uniforms(r);
    gpu_apply_uniform_data(1, &params, sizeof params);
    for (u32 i = 0; i < s->chunk_count; ++i) {
        const TerrainChunk* c = s->chunks[i];
        if (!c || !c->ready) continue;
        // The packed id keeps 28 bits for the node index, so a chunk with more nodes could not be
        // addressed.
        KX_ASSERTF(c->node_count <= 0x0FFFFFFFu, "assert triggered: terrain shadow: node count exceeds the packed index field");
        apply_material_block(r, 2, c->material);
        bind_grid(s, r, c->node_buffer);
        for (u32 cascade = 0; cascade < pass->count; ++cascade) {
            if (!(pass->mask & (1u << cascade))) continue;
            // The level is chosen per chunk and per cascade from that chunk's own level errors.
            u32 level = terrain_shadow_level(c, s->lod_levels, pass->lod_error[cascade], pass->size[cascade], pass->resolution[cascade]);
            terrain_shadow_visit(c, cascade, level, pass->planes[cascade], draw_shadow_node, s);
        }
    }
}

void terrain_record_depth_prepass(RendererState* r, const RendererRecordContext*, void* system) {
    TerrainSystem* s = (TerrainSystem*)system;
    // Draws only what the last selection produced; with no prepass pipeline, nothing is drawn.
    if (!s->draw_count || !s->grid_ready || !s->prepass_pipeline_made) return;
    gpu_apply_pipeline(s->prepass_pipeline);
    apply_scene_uniforms(r);
    for (u32 k = 0; k < s->chunk_range_count; ++k) {
        const TerrainChunkRange* range = &s->chunk_ranges[k];
        // Ranges are left over from the last selection, so a chunk removed since then shows up as
        // a null slot and is skipped.
        const TerrainChunk* c = s->chunks[range->chunk];
        if (!c || !material_live(r, c->material)) continue;
        apply_material_block(r, 1, c->material);
        bind_grid(s, r, gpu_stream_buffer_handle(&s->draw_stream));
        terrain_draw_records(s, range->first, range->count);
    }
}

// ---------------------------------------------------------------------------------------------
// Materials

// The built-in "terrain_static" description: the colour program, 146 data words, thirteen properties.
const MaterialDesc* terrain_static_material_desc(void) {
    // Built on the first call and cached in statics, so every later call returns the same
    // description.
    static MaterialDesc desc;
    static b32 made = 0;
    if (made) return &desc;
    memset(&desc, 0, sizeof desc);
    builtin_desc("terrain_static", &desc.pipeline);
    desc.material_data_size = TERRAIN_MATERIAL_WORDS;
    struct Property {
        const char* name;
        u32 type;
        u16 offset;
        u32 array_count;
        u8 default_texture;
    };
    // Offsets are word positions in the material's data, and array counts give the elements per
    // property: the four layer uv scales per vec4 need 8 entries for 32 layers' worth of slots.
    static const Property k_properties[13] = {
        {"heightmap", MAT_PROP_TEXTURE, TERRAIN_WORD_HEIGHTMAP, 0, 1},
        {"chunk_world_size", MAT_PROP_VEC2, TERRAIN_WORD_WORLD_SIZE, 0, 0},
        {"chunk_world_origin", MAT_PROP_VEC2, TERRAIN_WORD_WORLD_ORIGIN, 0, 0},
        {"height_scale", MAT_PROP_FLOAT, TERRAIN_WORD_HEIGHT_SCALE, 0, 0},
        {"height_base", MAT_PROP_FLOAT, TERRAIN_WORD_HEIGHT_BASE, 0, 0},
        {"texel_size", MAT_PROP_FLOAT, TERRAIN_WORD_TEXEL_SIZE, 0, 0},
        {"splatmap_count", MAT_PROP_UINT, TERRAIN_WORD_SPLATMAP_COUNT, 0, 0},
        {"layer_count", MAT_PROP_UINT, TERRAIN_WORD_LAYER_COUNT, 0, 0},
        {"layer_uv_scales", MAT_PROP_VEC4, TERRAIN_WORD_LAYER_UV_SCALES, 8, 0},
        {"splatmaps", MAT_PROP_TEXTURE, TERRAIN_WORD_SPLATMAPS, 8, 1},
        {"layers", MAT_PROP_TEXTURE, TERRAIN_WORD_LAYERS, 32, 1},
        {"layer_normals", MAT_PROP_TEXTURE, TERRAIN_WORD_LAYER_NORMALS, 32, 2},
        {"layer_masks", MAT_PROP_TEXTURE, TERRAIN_WORD_LAYER_MASKS, 32, 1},
    };
    desc.properties.count = 13;
    for (u32 i = 0; i < 13; ++i) {
        MaterialPropertyDesc* p = &desc.properties.items[i];
        p->name = k_properties[i].name;
        p->type = k_properties[i].type;
        p->offset = k_properties[i].offset;
        p->array_count = k_properties[i].array_count;
        p->default_texture = k_properties[i].default_texture;
    }
    made = 1;
    return &desc;
}

// A handle counts as live only with a renderer, a value above 0xFFFFFFFF and a shader that
// resolves from it.
static b32 material_live(RendererState* r, u64 h) { return r && h > 0xFFFFFFFFull && renderer_material_shader(r, h) != nullptr; }

static u32 material_offset(RendererState* r, u64 material) {
    // The material's first word in the shared material buffer, or 0 when there is no renderer or
    // the material does not resolve.
    const RendererMaterial* m = r ? renderer_material_shader(r, material) : nullptr;
    return m ? m->buffer_view.first : 0;
}

// Element `element` of a vec4 array property, written into the material's words when it differs.
static void set_vec4_element(RendererState* r, u64 h, const char* name, u32 element, const f32 v[4]) {
    const RendererMaterial* m = renderer_material_shader(r, h);
    u32 hash = fnv1a32_cstr(name);
    const MaterialProperty* p = nullptr;
    for (u32 i = 0; i < m->mat.properties.count; ++i)
        if (m->mat.properties.items[i].name_hash == hash) p = &m->mat.properties.items[i];
    if (!p) return;
    KX_ASSERTF(element < (p->array_count > 1 ? p->array_count : 1), "assert triggered: vec4 array index out of range");
    const u32* words = renderer_material_words(r, m);
    if (!words) return;
    u32 at = p->offset + element * 4;
    // Unchanged values are not rewritten, so setting the same scales again marks nothing dirty.
    if (memcmp(words + at, v, 16) == 0) return;
    RendererMaterial* w = renderer_material_data(r, h);
    memcpy(renderer_material_words(r, w) + at, v, 16);
    // Exactly the four words of this element are marked dirty, at the material's first word plus
    // the element's offset.
    gpu_staged_buffer_mark_dirty(r->material_buffer, w->buffer_view.first + at, 4);
}

static void chunk_apply_material(RendererState* r, TerrainChunk* c) {
    if (!material_live(r, c->material)) return;
    u64 m = c->material;
    material_set_texture(r, m, "heightmap", c->heightmap_texture);
    material_set_vec2(r, m, "chunk_world_size", c->size_x, c->size_z);
    material_set_vec2(r, m, "chunk_world_origin", c->origin_x, c->origin_z);
    material_set_float(r, m, "height_base", c->base);
    material_set_float(r, m, "height_scale", c->height_scale);
    material_set_float(r, m, "texel_size", 1.0f / (f32)c->res);
    material_set_uint(r, m, "splatmap_count", c->splatmap_count);
    material_set_uint(r, m, "layer_count", c->layer_count);
    // Four layer scales go into each vec4: 6 layers fill (6 + 3) / 4 = 2 elements, the second
    // holding layers 4 and 5 followed by two zeros.
    for (u32 i = 0; i < (c->layer_count + 3) / 4; ++i) {
        f32 v[4] = {};
        for (u32 k = 0; k < 4 && 4 * i + k < c->layer_count; ++k) v[k] = c->layers[4 * i + k].uv_scale;
        set_vec4_element(r, m, "layer_uv_scales", i, v);
    }
    // Only textures that were made are set; other array entries keep what the material already
    // holds.
    for (u32 j = 0; j < c->splatmap_count; ++j)
        if (texture_live(c->splat_textures[j])) material_set_texture_array(r, m, "splatmaps", j, c->splat_textures[j]);
    for (u32 j = 0; j < c->layer_count; ++j) {
        if (texture_live(c->albedo_textures[j])) material_set_texture_array(r, m, "layers", j, c->albedo_textures[j]);
        if (texture_live(c->normal_textures[j])) material_set_texture_array(r, m, "layer_normals", j, c->normal_textures[j]);
        if (texture_live(c->mask_textures[j])) material_set_texture_array(r, m, "layer_masks", j, c->mask_textures[j]);
    }
}

static void bind_materials(TerrainSystem* s, RendererState* r) {
    for (u32 i = 0; i < s->chunk_count; ++i) {
        TerrainChunk* c = s->chunks[i];
        if (!c || !c->ready || !material_live(r, c->material)) continue;
        material_set_buffer(r, c->material, "_TerrainVertices", s->grid_vertices);
        material_set_buffer(r, c->material, "_TerrainDraws", gpu_stream_buffer_handle(&s->draw_stream));
    }
}

static void prepass_target(RendererState* r, GpuPipelineDesc* desc) {
    renderer_pipeline_desc_for_target(r, desc, r->gbuffer_enabled, r->taau_enabled, 0, 1);
}

void terrain_record_opaque(RendererState* r, const RendererRecordContext*, void* system) {
    TerrainSystem* s = (TerrainSystem*)system;
    if (!s->draw_count || !s->grid_ready) return;
    for (u32 k = 0; k < s->chunk_range_count; ++k) {
        const TerrainChunkRange* range = &s->chunk_ranges[k];
        const TerrainChunk* c = s->chunks[range->chunk];
        GpuBindings b = {};
        // A chunk whose material pipeline is not ready is skipped for this frame; the bindings it
        // fills are completed with the grid's index buffer.
        if (!c || !renderer_material_pipeline_ready(r, c->material, &b)) continue;
        b.index_buffer = s->grid_indices;
        b.index_format = 0;
        gpu_apply_bindings(&b);
        terrain_draw_records(s, range->first, range->count);
    }
}

// The six planes (inside: n . p + d >= 0) of a view-projection with depth 0..1, unit normals.
static void planes_from_view_proj(const f32* m, f32 (*planes)[4]) {
    // m is read column by column, so row[i] gathers elements i, i + 4, i + 8 and i + 12.
    const f32 row[4][4] = {{m[0], m[4], m[8], m[12]}, {m[1], m[5], m[9], m[13]}, {m[2], m[6], m[10], m[14]}, {m[3], m[7], m[11], m[15]}};
    // Each plane is the last row plus or minus one axis row: left and right from x, bottom and top
    // from y, and far from w - z. Near uses the z row alone because depth runs from 0 to 1, which
    // is why sign[4] is never used.
    const f32 sign[6] = {1, -1, 1, -1, 0, -1};
    const u32 axis[6] = {0, 0, 1, 1, 2, 2};
    for (u32 p = 0; p < 6; ++p) {
        f32 v[4];
        for (u32 k = 0; k < 4; ++k) v[k] = p == 4 ? row[2][k] : row[3][k] + sign[p] * row[axis[p]][k];
        f32 len = sqrtf(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        // A degenerate plane becomes all zeros, which never culls, since 0 >= 0 passes the inside
        // test.
        f32 inv = len > 0.0f ? 1.0f / len : 0.0f;
        for (u32 k = 0; k < 4; ++k) planes[p][k] = v[k] * inv;
    }
}

// The renderer's shadow pass gives the cascades' matrices, light direction, index and mask; the
// frustum planes come from each matrix. Its record carries no bias records and no per-cascade
// error, size or resolution yet: they stay 0, so a cascade draws the first level without error
// (the finest on uneven ground).
void terrain_record_shadow(RendererState* r, const RendererRecordContext* context, void* system) {
    TerrainSystem* s = (TerrainSystem*)system;
    TerrainShadowCascades pass = {};
    pass.count = context->cascade_count;
    pass.cascade = context->cascade;
    pass.mask = context->cascade_mask;
    // At most TERRAIN_MAX_SHADOW_CASCADES matrices are copied, though pass.count keeps the
    // renderer's value, which terrain_record_shadow_pass asserts against.
    u32 n = pass.count < TERRAIN_MAX_SHADOW_CASCADES ? pass.count : TERRAIN_MAX_SHADOW_CASCADES;
    memcpy(pass.light_direction, context->light_dir, sizeof pass.light_direction);
    for (u32 c = 0; c < n; ++c) {
        memcpy(pass.view_proj[c], context->cascade_view_proj[c], sizeof pass.view_proj[c]);
        planes_from_view_proj(pass.view_proj[c], pass.planes[c]);
    }
    terrain_record_shadow_pass(s, r, &pass);
}
