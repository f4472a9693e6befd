// Pipeline descriptors: the plain records by which the renderer, its features, the user interface
// and the editor declare a graphics or compute pipeline (shader code, bindings by register, vertex
// layout, fixed-function state, target formats), and the tables that turn their enumerations into
// Direct3D 12 values.
//
// Rules for callers: descriptors are constant data or filled from a shader's reflection. Counted
// arrays hold a u32 count and only the first count items mean anything. Samplers are declared by
// type and become static samplers. Everything here is pure and may be called from any thread, except
// that gpu_pipeline_normalize_write_masks rewrites the descriptor it is given.
#pragma once
#include "engine/gpu/gpu_pipeline_types.h"
#include "engine/gpu/shim/d3d12_shim.h"

// Depth test function. 0, the value of a zero-filled descriptor, is GREATER.
enum GpuCompareFunc : u32 {
    GPU_COMPARE_GREATER = 0,
    GPU_COMPARE_NEVER = 1,
    GPU_COMPARE_EQUAL = 2,
    GPU_COMPARE_GREATER_EQUAL = 3,
    GPU_COMPARE_LESS = 4,
    GPU_COMPARE_NOT_EQUAL = 5,
    GPU_COMPARE_LESS_EQUAL = 6,
    GPU_COMPARE_ALWAYS = 7,
};
enum GpuCullMode : u32 { GPU_CULL_NONE = 0, GPU_CULL_BACK = 1, GPU_CULL_FRONT = 2 };
enum GpuFaceWinding : u32 { GPU_FACE_CCW = 0, GPU_FACE_CW = 1 };
enum GpuBlendFactor : u32 {
    GPU_BLEND_ZERO = 0,
    GPU_BLEND_ONE = 1,
    GPU_BLEND_SRC_COLOR = 2,
    GPU_BLEND_ONE_MINUS_SRC_COLOR = 3,
    GPU_BLEND_SRC_ALPHA = 4,
    GPU_BLEND_ONE_MINUS_SRC_ALPHA = 5,
    GPU_BLEND_DST_COLOR = 6,
    GPU_BLEND_ONE_MINUS_DST_COLOR = 7,
    GPU_BLEND_DST_ALPHA = 8,
    GPU_BLEND_ONE_MINUS_DST_ALPHA = 9,
};
enum GpuBlendOp : u32 { GPU_BLEND_OP_ADD = 0, GPU_BLEND_OP_SUBTRACT = 1, GPU_BLEND_OP_REVERSE_SUBTRACT = 2 };
enum GpuDepthFormat : u32 {
    GPU_DEPTH_FORMAT_D32_FLOAT = 0,
    GPU_DEPTH_FORMAT_D16_UNORM = 1,
    GPU_DEPTH_FORMAT_D24_UNORM_S8_UINT = 2,
    GPU_DEPTH_FORMAT_D32_FLOAT_S8X24_UINT = 3,
};

enum : u32 {
    GPU_MAX_UNIFORM_BLOCKS = 32,
    GPU_MAX_SRV_BUFFERS = 32,
    GPU_MAX_TEXTURE_BINDINGS = 32,
    GPU_MAX_SAMPLER_BINDINGS = 16,
    GPU_MAX_STORAGE_TEXTURES = 32,
    GPU_MAX_VERTEX_ATTRS = 8,
    GPU_MAX_COLOR_ATTACHMENTS = 8,
    GPU_MAX_REGISTERS = 32,         // b#, t#, u# and s# registers a pipeline may name
    GPU_COLOR_WRITE_NONE = 16,      // a write-mask byte that writes nothing
    GPU_DXBC_HEADER_SIZE = 32,
};

struct GpuBlendState {
    b32 enabled;
    u32 src_factor;        // GpuBlendFactor
    u32 dst_factor;        // GpuBlendFactor
    u32 op;                // GpuBlendOp
    u32 src_factor_alpha;  // GpuBlendFactor
    u32 dst_factor_alpha;  // GpuBlendFactor
    u32 op_alpha;          // GpuBlendOp
};

struct GpuVertexLayout {
    u32 stride;  // bytes per vertex of the single stream
    struct {
        u32 count;
        GpuVertexAttr items[GPU_MAX_VERTEX_ATTRS];
    } attrs;
};

struct GpuStorageTextureBindingDesc {
    u32 binding;    // the u# register
    u32 format;     // GpuTextureFormat of the view
    u32 opaque[2];  // kept for the binding code
    u32 is_volume;  // 1: a 3D view, 0: a 2D view
};

struct GpuPipelineDesc {
    const char* name;  // null: "unnamed" in messages; kept by reference
    const u8* vs_code;
    u32 vs_code_len;   // 0: the container's total-size field
    const u8* fs_code;
    u32 fs_code_len;
    struct { u32 count; GpuUniformBlockDesc items[GPU_MAX_UNIFORM_BLOCKS]; } uniform_blocks;
    struct { u32 count; GpuStructuredBufferDesc items[GPU_MAX_SRV_BUFFERS]; } srv_buffers;
    struct { u32 count; GpuTextureBindingDesc items[GPU_MAX_TEXTURE_BINDINGS]; } texture_bindings;
    struct { u32 count; GpuSamplerBindingDesc items[GPU_MAX_SAMPLER_BINDINGS]; } sampler_bindings;
    GpuVertexLayout vertex_layout;
    u32 primitive;      // GpuPrimitiveTopology
    u32 cull_mode;      // GpuCullMode
    u32 face_winding;   // GpuFaceWinding
    u32 depth_compare;  // GpuCompareFunc
    GpuBlendState blend;
    b32 independent_blend;
    GpuBlendState blend_attachments[GPU_MAX_COLOR_ATTACHMENTS];
    u8 color_write_mask[GPU_MAX_COLOR_ATTACHMENTS];  // 0 all, 16 nothing, else bits R G B A
    u32 color_attachment_count;  // 0: one target in the swap chain's view format
    u32 color_formats[GPU_MAX_COLOR_ATTACHMENTS];  // GpuTextureFormat
    u32 sample_count;            // 0 is taken as 1
    b32 alpha_to_coverage;
    b32 depth_test;              // also decides whether there is a depth-stencil format
    b32 depth_write;
    b32 depth_clip_disable;
    u32 depth_format;            // GpuDepthFormat
    b32 no_depth;                // not read by the GPU layer
    f32 depth_bias;              // truncated toward zero
    f32 slope_scaled_depth_bias;
    b32 wireframe;
    b32 color_write_disabled;
    u32 push_constants_size;     // bytes, rounded up to whole words; 0: none
    u32 push_constants_stage;    // GpuShaderStage
    u32 push_constants_binding;  // b# in space 0
    b32 push_constants_base_instance;
    b32 has_srv_heap;            // the shaders index the global shader-visible heap
    b32 vs_uses_bindless;        // not read by the GPU layer
    u32 fs_output_mask;          // bit i: colour output i is written; 0: all of them
    b32 compile_async;
};

struct GpuComputePipelineDesc {
    const char* name;
    const u8* cs_code;
    u32 cs_code_len;  // 0: the container's total-size field
    struct { u32 count; GpuUniformBlockDesc items[GPU_MAX_UNIFORM_BLOCKS]; } uniform_blocks;
    struct { u32 count; GpuStructuredBufferDesc items[GPU_MAX_SRV_BUFFERS]; } srv_buffers;
    struct { u32 count; GpuStructuredBufferDesc items[GPU_MAX_SRV_BUFFERS]; } uav_buffers;
    struct { u32 count; GpuStorageTextureBindingDesc items[GPU_MAX_STORAGE_TEXTURES]; } storage_textures;
    struct { u32 count; GpuTextureBindingDesc items[GPU_MAX_TEXTURE_BINDINGS]; } texture_bindings;
    struct { u32 count; GpuSamplerBindingDesc items[GPU_MAX_SAMPLER_BINDINGS]; } sampler_bindings;
    u32 push_constants_size;
    u32 push_constants_stage;  // kept; compute root constants are visible to all stages
    u32 push_constants_binding;
    u32 has_storage_textures;  // not read by the GPU layer
    u32 thread_group_x, thread_group_y, thread_group_z;
    u32 has_srv_heap;
    u32 compile_async;
};

static_assert(sizeof(GpuBlendState) == 28, "GpuBlendState is 7 words");
static_assert(sizeof(GpuVertexLayout) == 4 + 4 + 8 * 12, "GpuVertexLayout is stride, count and 8 attributes");
static_assert(sizeof(GpuStorageTextureBindingDesc) == 20, "GpuStorageTextureBindingDesc is five words");

// Reflected: the graphics descriptor and its records (the compute descriptor is not).
REFLECT_DECLARE(GpuBlendState);
REFLECT_DECLARE(GpuVertexLayout);
REFLECT_DECLARE(GpuPipelineDesc);
extern const EnumDesc GpuCompareFunc_enum;
extern const EnumDesc GpuCullMode_enum;
extern const EnumDesc GpuFaceWinding_enum;
extern const EnumDesc GpuBlendFactor_enum;
extern const EnumDesc GpuBlendOp_enum;
extern const EnumDesc GpuDepthFormat_enum;

// One static sampler's values as its type gives them.
struct GpuStaticSamplerValues {
    u32 filter;
    u32 address;          // the same for U, V and W
    u32 max_anisotropy;
    u32 comparison;
};

u32 d3d12_shader_visibility(u32 stage);
u32 d3d12_compare_func(u32 func);
u32 d3d12_cull_mode(u32 mode);
u32 d3d12_primitive_topology_type(u32 primitive);
u32 d3d12_primitive_topology(u32 primitive);
u32 d3d12_blend_factor(u32 factor);
u32 d3d12_blend_op(u32 op);
DXGI_FORMAT d3d12_vertex_format(u32 format);
// DXGI_FORMAT_UNKNOWN without a depth test, whatever the depth format says.
DXGI_FORMAT d3d12_depth_stencil_format(b32 depth_test, u32 depth_format);
// device_max_anisotropy is the device's setting (already clamped), used by the anisotropic type.
GpuStaticSamplerValues d3d12_static_sampler_values(u32 sampler_type, u32 device_max_anisotropy);
// The Direct3D 12 write mask of one attachment's mask byte.
u8 d3d12_color_write_mask(b32 color_write_disabled, u8 mask);
// Truncation toward zero.
i32 gpu_pipeline_depth_bias(f32 depth_bias);
// Root-constant words for a byte size.
static inline u32 gpu_push_constant_words(u32 size) { return (size + 3) / 4; }

// The length of a shader's code: a non-zero length is used as given; 0 takes the container's total
// size, which needs code starting with "DXBC" and a size of at least 32. Returns false (after an
// ERROR naming fn) when the code is missing or is not such a container.
b32 gpu_shader_code_length(const char* fn, const u8* code, u32 len, u32* out_len);

// Marks attachments the fragment shader never writes, or whose blending leaves the target unchanged,
// as written by nothing; switches the descriptor to per-attachment blending when it marks any.
void gpu_pipeline_normalize_write_masks(GpuPipelineDesc* desc);
