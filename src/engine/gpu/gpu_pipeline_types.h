// GPU pipeline binding records: how a compiled shader's reflection describes its bindings.
//
// Shader variant blobs carry these records exactly as they lie in memory (every field 4 bytes,
// little-endian), so their sizes are pinned. The pipeline descriptor that copies them in joins
// this header with the GPU device layer. The records and enumerations here are reflected types of
// the engine's table; their descriptors are defined by the GPU layer (gpu_pipeline_desc.cpp).
#pragma once
#include "lib/base.h"
#include "lib/reflect.h"

enum GpuShaderStage {
    GPU_STAGE_NONE = 0,
    GPU_STAGE_VERTEX = 1,
    GPU_STAGE_FRAGMENT = 2,
    GPU_STAGE_VERTEX_FRAGMENT = 3,  // bit 0: visible to the vertex stage
    GPU_STAGE_COMPUTE = 4,
};

enum GpuPrimitiveTopology { GPU_PRIMITIVE_TRIANGLES = 0, GPU_PRIMITIVE_LINES = 1, GPU_PRIMITIVE_POINTS = 2 };

enum GpuTexBindMode {
    GPU_TEX_BIND_SINGLE = 0,
    GPU_TEX_BIND_ARRAY = 1,
    GPU_TEX_BIND_BINDLESS = 2,
    GPU_TEX_BIND_3D = 3,
    GPU_TEX_BIND_CUBE = 4,
    GPU_TEX_BIND_BINDLESS_ARRAY = 5,
    GPU_TEX_BIND_BINDLESS_3D = 6,
};

enum GpuSamplerType {
    GPU_SAMPLER_LINEAR = 0,
    GPU_SAMPLER_NEAREST = 1,
    GPU_SAMPLER_DEPTH = 2,
    GPU_SAMPLER_LINEAR_CLAMP = 3,
    GPU_SAMPLER_ANISO = 4,
    GPU_SAMPLER_TYPE_COUNT = 5,
};

enum GpuVertexFormat {
    GPU_VERTEX_FORMAT_FLOAT2 = 0,
    GPU_VERTEX_FORMAT_FLOAT3 = 1,
    GPU_VERTEX_FORMAT_FLOAT4 = 2,
    GPU_VERTEX_FORMAT_UINT = 3,
    GPU_VERTEX_FORMAT_UBYTE4 = 4,
};

struct GpuUniformBlockDesc {
    u32 stage;      // GpuShaderStage
    u32 size;       // bytes
    u32 binding;
    b32 per_pass;
    u32 name_hash;  // FNV-1a 32 of the block's name
};

struct GpuStructuredBufferDesc {
    u32 stage;
    u32 binding;
    b32 readonly;
    u32 element_stride;  // bytes
    u32 name_hash;
};

struct GpuTextureBindingDesc {
    u32 stage;
    u32 texture_binding;
    u32 register_space;
    u32 array_size;
    u32 bind_mode;         // GpuTexBindMode
    b32 is_depth;
    u32 wgsl_sample_type;  // opaque to the renderer
    u32 name_hash;
};

struct GpuSamplerBindingDesc {
    u32 stage;
    u32 sampler_type;  // GpuSamplerType
    u32 binding;
    u32 register_space;
};

struct GpuVertexAttr {
    u32 format;  // GpuVertexFormat
    u32 offset;  // bytes
    u32 shader_location;
};

static_assert(sizeof(GpuUniformBlockDesc) == 20, "GpuUniformBlockDesc is 20 bytes");
static_assert(sizeof(GpuStructuredBufferDesc) == 20, "GpuStructuredBufferDesc is 20 bytes");
static_assert(sizeof(GpuTextureBindingDesc) == 32, "GpuTextureBindingDesc is 32 bytes");
static_assert(sizeof(GpuSamplerBindingDesc) == 16, "GpuSamplerBindingDesc is 16 bytes");
static_assert(sizeof(GpuVertexAttr) == 12, "GpuVertexAttr is 12 bytes");

REFLECT_DECLARE(GpuUniformBlockDesc);
REFLECT_DECLARE(GpuStructuredBufferDesc);
REFLECT_DECLARE(GpuTextureBindingDesc);
REFLECT_DECLARE(GpuSamplerBindingDesc);
REFLECT_DECLARE(GpuVertexAttr);
extern const EnumDesc GpuShaderStage_enum;
extern const EnumDesc GpuPrimitiveTopology_enum;
extern const EnumDesc GpuTexBindMode_enum;
extern const EnumDesc GpuSamplerType_enum;
extern const EnumDesc GpuVertexFormat_enum;
