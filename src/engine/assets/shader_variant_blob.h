// Cooked shader blobs: a compiled shader variant with its binding reflection
// ("ShaderVariantBlobAsset"), and the layout of a shader's material data
// ("MaterialShaderBlobAsset").
//
// Both are blob assets used in place. Their arrays are read with the BlobArray check: bytecode as
// "u8" (1 byte), bindings as the GPU records of gpu_pipeline_types.h, properties as
// "MaterialShaderPropertyBlob" (20 bytes). A stage's bytecode counts only when its has_ flag is set.
#pragma once
#include "engine/gpu/gpu_pipeline_types.h"
#include "lib/blob_asset.h"

struct ShaderVariantBlobAsset {
    BlobAssetHeader header;
    BlobArray vs_bytecode;       // u8
    BlobArray fs_bytecode;       // u8
    BlobArray cs_bytecode;       // u8
    BlobArray uniform_blocks;    // GpuUniformBlockDesc
    BlobArray srv_buffers;       // GpuStructuredBufferDesc, read-only
    BlobArray uav_buffers;       // GpuStructuredBufferDesc, writable
    BlobArray texture_bindings;  // GpuTextureBindingDesc
    BlobArray sampler_bindings;  // GpuSamplerBindingDesc
    u32 vertex_stride;
    BlobArray vertex_attrs;      // GpuVertexAttr
    u32 push_constants_size;     // bytes
    u8 push_constants_stage;     // GpuShaderStage
    u8 pad0_[3];
    u32 push_constants_binding;
    b32 push_constants_base_instance;
    u32 thread_group_x;
    u32 thread_group_y;
    u32 thread_group_z;
    b32 has_srv_heap;
    b32 has_vs;
    b32 has_fs;
    b32 has_cs;
    u32 fs_output_mask;  // bit i: the fragment stage writes colour output i
    u32 pad1_;
};
static_assert(sizeof(ShaderVariantBlobAsset) == 256 && alignof(ShaderVariantBlobAsset) == 8, "ShaderVariantBlobAsset is 256 bytes");
static_assert(offsetof(ShaderVariantBlobAsset, vs_bytecode) == 56 && offsetof(ShaderVariantBlobAsset, uniform_blocks) == 104 &&
                  offsetof(ShaderVariantBlobAsset, sampler_bindings) == 168 && offsetof(ShaderVariantBlobAsset, vertex_stride) == 184 &&
                  offsetof(ShaderVariantBlobAsset, vertex_attrs) == 188 && offsetof(ShaderVariantBlobAsset, push_constants_size) == 204 &&
                  offsetof(ShaderVariantBlobAsset, push_constants_stage) == 208 &&
                  offsetof(ShaderVariantBlobAsset, push_constants_binding) == 212 && offsetof(ShaderVariantBlobAsset, has_srv_heap) == 232 &&
                  offsetof(ShaderVariantBlobAsset, has_vs) == 236 && offsetof(ShaderVariantBlobAsset, fs_output_mask) == 248,
              "ShaderVariantBlobAsset layout");

// The fixed-function state a caller keeps across a reflection read of a shader variant.
struct ShaderPipelineStateBlob {
    u8 cull_mode;  // GpuCullMode
    u8 pad0_[3];
    b32 depth_test;
    b32 depth_write;
};
static_assert(sizeof(ShaderPipelineStateBlob) == 12 && offsetof(ShaderPipelineStateBlob, depth_test) == 4,
              "ShaderPipelineStateBlob layout");

struct MaterialShaderPropertyBlob {
    StringBlob name;
    u8 type;  // MaterialPropertyType
    u8 pad0_;
    u16 offset;  // first data word
    u8 default_texture;
    u8 pad1_;
    u16 array_count;
    u8 texture_kind;
    u8 pad2_[3];
};
static_assert(sizeof(MaterialShaderPropertyBlob) == 20, "MaterialShaderPropertyBlob is 20 bytes");
static_assert(offsetof(MaterialShaderPropertyBlob, offset) == 10 && offsetof(MaterialShaderPropertyBlob, default_texture) == 12 &&
                  offsetof(MaterialShaderPropertyBlob, array_count) == 14 && offsetof(MaterialShaderPropertyBlob, texture_kind) == 16,
              "MaterialShaderPropertyBlob layout");

struct MaterialShaderBlobAsset {
    BlobAssetHeader header;
    u32 material_data_size;  // 32-bit words of a material of this shader
    BlobArray properties;    // MaterialShaderPropertyBlob
    u32 pad0_;
};
static_assert(sizeof(MaterialShaderBlobAsset) == 80 && offsetof(MaterialShaderBlobAsset, properties) == 60,
              "MaterialShaderBlobAsset is 80 bytes");
