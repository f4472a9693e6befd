// Cooked materials ("MaterialBlobAsset"): the blob records and the description of a material's
// shader passes that the asset system and the renderer share. Data only: the functions here are
// inline readers of the records, so any area may include this header without linking the renderer.
//
// A material names its main shader by `shader_source`, and up to further passes in `passes` (a
// shadow pass when `phase` is 0, else an extra pass). The asset system lists each pass's material
// shader description and compiled variant as dependencies and writes their handles into the
// pass's two handle fields; the renderer reads them when it makes the material.
//
// Several u64 fields lie at offsets that are not multiples of 8 (inside 36- and 100-byte
// elements), so they are declared as byte images and written with blob_store_u64; the blob is
// used in place, never realigned.
#pragma once
#include "lib/blob_asset.h"

enum MaterialPropertyType {
    MAT_PROP_FLOAT = 0,
    MAT_PROP_VEC2 = 1,
    MAT_PROP_VEC3 = 2,
    MAT_PROP_VEC4 = 3,
    MAT_PROP_MAT4 = 4,
    MAT_PROP_TEXTURE = 5,
    MAT_PROP_COLOR3 = 6,
    MAT_PROP_COLOR4 = 7,
    MAT_PROP_RENDER_TARGET = 8,
    MAT_PROP_UINT = 9,
};

// The two RendererPhase values a pass record names here (the renderer defines the full list).
enum { MATERIAL_PASS_PHASE_SHADOW = 0, MATERIAL_PASS_PHASE_MAIN = 1 };

// One property value; `value` is the arm chosen by `type`. For MAT_PROP_TEXTURE it is a
// BlobAssetRef to a TextureBlobAsset: path at value[0], type size at 8, typehash at 12, handle at 16.
struct MaterialPropertyBlob {
    StringBlob name;
    u32 type;  // MaterialPropertyType
    u8 value[24];
};
static_assert(sizeof(MaterialPropertyBlob) == 36, "MaterialPropertyBlob is 36 bytes");
enum { MATERIAL_PROPERTY_TEXTURE_HANDLE = 16 };  // offset of the texture's handle inside `value`

struct MaterialPassBlob {
    StringBlob source;  // shader source path; empty disables the pass
    u32 phase;          // MATERIAL_PASS_PHASE_SHADOW makes a shadow pass, any other value an extra pass
    i32 order;
    u32 state_mask;
    u32 cull_mode;
    u32 depth_compare;
    b32 depth_write;
    f32 depth_bias;
    f32 slope_scaled_depth_bias;
    u32 blend[7];                      // GpuBlendState
    u8 material_shader_handle[8];      // AssetHandle, filled at load
    u8 variant_handle[8];              // AssetHandle, filled at load
    BlobArray keywords;                // MaterialKeywordBlob
};
static_assert(sizeof(MaterialPassBlob) == 100, "MaterialPassBlob is 100 bytes");
static_assert(offsetof(MaterialPassBlob, material_shader_handle) == 68 && offsetof(MaterialPassBlob, variant_handle) == 76 &&
                  offsetof(MaterialPassBlob, keywords) == 84,
              "MaterialPassBlob layout");

struct MaterialBlobAsset {
    BlobAssetHeader header;
    BlobAssetRef shader_source;  // the main pass's source; also the material's name
    u64 material_shader_handle;  // AssetHandle of the main pass's MaterialShaderBlobAsset
    u64 variant_handle;          // AssetHandle of the main pass's compiled variant
    b32 depth_test;
    b32 depth_write;
    u32 depth_compare;
    u32 cull_mode;
    b32 is_transparent;
    b32 alpha_cutoff;
    b32 alpha_to_coverage;
    u32 blend[7];  // GpuBlendState
    f32 depth_bias;
    f32 slope_scaled_depth_bias;
    BlobArray properties;  // MaterialPropertyBlob
    BlobArray keywords;    // MaterialKeywordBlob
    BlobArray passes;      // MaterialPassBlob
};
static_assert(sizeof(MaterialBlobAsset) == 208 && alignof(MaterialBlobAsset) == 8, "MaterialBlobAsset is 208 bytes");
static_assert(offsetof(MaterialBlobAsset, shader_source) == 56 && offsetof(MaterialBlobAsset, material_shader_handle) == 80 &&
                  offsetof(MaterialBlobAsset, variant_handle) == 88 && offsetof(MaterialBlobAsset, alpha_cutoff) == 116 &&
                  offsetof(MaterialBlobAsset, alpha_to_coverage) == 120 && offsetof(MaterialBlobAsset, properties) == 160 &&
                  offsetof(MaterialBlobAsset, keywords) == 176 && offsetof(MaterialBlobAsset, passes) == 192,
              "MaterialBlobAsset layout");

enum { MATERIAL_MAX_PASS_BINDINGS = 8 };

// One shader pass of a material blob. The pointers point into the blob, where the resolved
// handles are stored (with blob_store_u64: they need not be 8-byte aligned).
struct MaterialPassBinding {
    const StringBlob* source;
    const BlobArray* keywords;     // MaterialKeywordBlob
    u32 phase;
    i32 pass_index;                // -1 for the main pass, else the position in `passes`
    void* material_shader_handle;  // u64 image
    void* variant_handle;          // u64 image
};

// Describes the main pass (when `shader_source` names one) and then every pass with a source, in
// blob order, until `capacity` records are filled; returns how many. `passes` is read with the
// BlobArray check ("MaterialPassBlob", 100 bytes).
static inline u32 material_blob_pass_bindings(MaterialBlobAsset* blob, MaterialPassBinding* out, u32 capacity) {
    u32 n = 0;
    if (capacity == 0) return 0;
    if (blob->shader_source.path.len != 0) {
        MaterialPassBinding* b = &out[n++];
        b->source = &blob->shader_source.path;
        b->keywords = &blob->keywords;
        b->phase = MATERIAL_PASS_PHASE_MAIN;
        b->pass_index = -1;
        b->material_shader_handle = &blob->material_shader_handle;
        b->variant_handle = &blob->variant_handle;
    }
    u32 pass_count = 0;
    MaterialPassBlob* passes = BLOB_ARRAY_GET(MaterialPassBlob, &blob->passes, &pass_count);
    for (u32 i = 0; i < pass_count && n < capacity; ++i) {
        MaterialPassBlob* p = &passes[i];
        if (p->source.len == 0) continue;
        MaterialPassBinding* b = &out[n++];
        b->source = &p->source;
        b->keywords = &p->keywords;
        b->phase = p->phase;
        b->pass_index = (i32)i;
        b->material_shader_handle = p->material_shader_handle;
        b->variant_handle = p->variant_handle;
    }
    return n;
}

static inline void blob_store_u64(void* at, u64 value) { __builtin_memcpy(at, &value, sizeof value); }
static inline u64 blob_load_u64(const void* at) {
    u64 v;
    __builtin_memcpy(&v, at, sizeof v);
    return v;
}
