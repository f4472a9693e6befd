/*
 * Converts the engine's pipeline enumerations to Direct3D 12 values, checks shader code lengths,
 * rewrites a graphics descriptor's colour write masks, and registers the pipeline records and
 * their enumerations with the reflection layer. Each converter uses a short if-chain, switch or
 * table indexed by the engine value, and maps values it does not name to a fixed default. The
 * converters read nothing but their arguments, so they can be called in any order.
 * gpu_pipeline_normalize_write_masks is the only function that changes its argument, and its marks
 * reach Direct3D through d3d12_color_write_mask.
 */
#include "engine/gpu/gpu_pipeline_desc.h"

#include <string.h>

#include "engine/gpu/gpu_index_format.h"
#include "engine/gpu/gpu_texture_formats.h"
#include "lib/log.h"
#include "lib/reflect.h"

// Only a pure vertex or pure fragment stage gets a single-stage visibility. VERTEX_FRAGMENT,
// COMPUTE, NONE and any other value are made visible to all stages.
u32 d3d12_shader_visibility(u32 stage) {
    if (stage == GPU_STAGE_VERTEX) return D3D12_SHADER_VISIBILITY_VERTEX;
    if (stage == GPU_STAGE_FRAGMENT) return D3D12_SHADER_VISIBILITY_PIXEL;
    return D3D12_SHADER_VISIBILITY_ALL;
}

// The table is indexed by the GpuCompareFunc value and follows that enum's order. For example,
// GPU_COMPARE_LESS = 4 selects table[4], which is D3D12_COMPARISON_FUNC_LESS.
u32 d3d12_compare_func(u32 func) {
    static const u32 table[] = {
        D3D12_COMPARISON_FUNC_GREATER,   D3D12_COMPARISON_FUNC_NEVER,      D3D12_COMPARISON_FUNC_EQUAL,
        D3D12_COMPARISON_FUNC_GREATER_EQUAL, D3D12_COMPARISON_FUNC_LESS,   D3D12_COMPARISON_FUNC_NOT_EQUAL,
        D3D12_COMPARISON_FUNC_LESS_EQUAL, D3D12_COMPARISON_FUNC_ALWAYS,
    };
    // The bound 8 is the table's length. An out-of-range value gets GREATER, the same result as 0,
    // which is a zero-filled descriptor's value.
    return func < 8 ? table[func] : D3D12_COMPARISON_FUNC_GREATER;
}

// GPU_CULL_BACK and every unknown value cull back faces, so only NONE and FRONT need explicit
// tests.
u32 d3d12_cull_mode(u32 mode) {
    if (mode == GPU_CULL_NONE) return D3D12_CULL_MODE_NONE;
    if (mode == GPU_CULL_FRONT) return D3D12_CULL_MODE_FRONT;
    return D3D12_CULL_MODE_BACK;
}

// Must agree with d3d12_primitive_topology below: lines give lines, points give points, and every
// other value is treated as triangles in both.
u32 d3d12_primitive_topology_type(u32 primitive) {
    if (primitive == GPU_PRIMITIVE_LINES) return D3D12_PRIMITIVE_TOPOLOGY_TYPE_LINE;
    if (primitive == GPU_PRIMITIVE_POINTS) return D3D12_PRIMITIVE_TOPOLOGY_TYPE_POINT;
    return D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
}

// Only list topologies are produced; a descriptor has no way to ask for strips.
u32 d3d12_primitive_topology(u32 primitive) {
    if (primitive == GPU_PRIMITIVE_LINES) return D3D_PRIMITIVE_TOPOLOGY_LINELIST;
    if (primitive == GPU_PRIMITIVE_POINTS) return D3D_PRIMITIVE_TOPOLOGY_POINTLIST;
    return D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST;
}

// Indexed by the GpuBlendFactor value; the ONE_MINUS factors map to the INV ones. For example,
// GPU_BLEND_ONE_MINUS_SRC_ALPHA = 5 selects table[5], which is D3D12_BLEND_INV_SRC_ALPHA.
u32 d3d12_blend_factor(u32 factor) {
    static const u32 table[] = {
        D3D12_BLEND_ZERO,      D3D12_BLEND_ONE,           D3D12_BLEND_SRC_COLOR,  D3D12_BLEND_INV_SRC_COLOR,
        D3D12_BLEND_SRC_ALPHA, D3D12_BLEND_INV_SRC_ALPHA, D3D12_BLEND_DEST_COLOR, D3D12_BLEND_INV_DEST_COLOR,
        D3D12_BLEND_DEST_ALPHA, D3D12_BLEND_INV_DEST_ALPHA,
    };
    // The bound 10 is the table's length, and any larger value falls back to ONE.
    return factor < 10 ? table[factor] : D3D12_BLEND_ONE;
}

// ADD covers GPU_BLEND_OP_ADD and any unknown operation.
u32 d3d12_blend_op(u32 op) {
    if (op == GPU_BLEND_OP_SUBTRACT) return D3D12_BLEND_OP_SUBTRACT;
    if (op == GPU_BLEND_OP_REVERSE_SUBTRACT) return D3D12_BLEND_OP_REV_SUBTRACT;
    return D3D12_BLEND_OP_ADD;
}

// GPU_VERTEX_FORMAT_FLOAT3 has no case of its own; it and any unknown format take the default of
// three 32-bit floats.
DXGI_FORMAT d3d12_vertex_format(u32 format) {
    switch (format) {
    case GPU_VERTEX_FORMAT_FLOAT2: return DXGI_FORMAT_R32G32_FLOAT;
    case GPU_VERTEX_FORMAT_FLOAT4: return DXGI_FORMAT_R32G32B32A32_FLOAT;
    case GPU_VERTEX_FORMAT_UINT: return DXGI_FORMAT_R32_UINT;
    case GPU_VERTEX_FORMAT_UBYTE4: return DXGI_FORMAT_R8G8B8A8_UINT;
    default: return DXGI_FORMAT_R32G32B32_FLOAT;
    }
}

// Without a depth test the pipeline has no depth-stencil format, even if depth_write is set. With
// one, format 0 (D32_FLOAT) and unknown values take the default.
DXGI_FORMAT d3d12_depth_stencil_format(b32 depth_test, u32 depth_format) {
    if (!depth_test) return DXGI_FORMAT_UNKNOWN;
    switch (depth_format) {
    case GPU_DEPTH_FORMAT_D16_UNORM: return DXGI_FORMAT_D16_UNORM;
    case GPU_DEPTH_FORMAT_D24_UNORM_S8_UINT: return DXGI_FORMAT_D24_UNORM_S8_UINT;
    case GPU_DEPTH_FORMAT_D32_FLOAT_S8X24_UINT: return DXGI_FORMAT_D32_FLOAT_S8X24_UINT;
    default: return DXGI_FORMAT_D32_FLOAT;
    }
}

// Starts from the values of a linear, wrapping, non-comparing sampler with anisotropy 1; each case
// changes only the fields where its type differs. GPU_SAMPLER_LINEAR and unknown types keep the
// defaults unchanged.
GpuStaticSamplerValues d3d12_static_sampler_values(u32 sampler_type, u32 device_max_anisotropy) {
    GpuStaticSamplerValues v = {D3D12_FILTER_MIN_MAG_MIP_LINEAR, D3D12_TEXTURE_ADDRESS_MODE_WRAP, 1,
                                D3D12_COMPARISON_FUNC_NEVER};
    switch (sampler_type) {
    case GPU_SAMPLER_NEAREST: v.filter = D3D12_FILTER_MIN_MAG_MIP_POINT; break;
    case GPU_SAMPLER_DEPTH:
        v.filter = D3D12_FILTER_COMPARISON_MIN_MAG_LINEAR_MIP_POINT;
        // The comparison goes through the same table as depth_compare, so a depth sampler compares
        // with GREATER, the value a zero-filled descriptor's depth test uses.
        v.comparison = d3d12_compare_func(GPU_COMPARE_GREATER);
        break;
    case GPU_SAMPLER_LINEAR_CLAMP: v.address = D3D12_TEXTURE_ADDRESS_MODE_CLAMP; break;
    case GPU_SAMPLER_ANISO:
        v.filter = D3D12_FILTER_ANISOTROPIC;
        // Only the anisotropic type reads the device setting; every other type keeps 1.
        v.max_anisotropy = device_max_anisotropy;
        break;
    default: break;
    }
    return v;
}

// The 16 flag wins over any colour bits, so 0x13 writes nothing. A mask of 0 means all channels
// (15). Otherwise only the low four RGBA bits are kept, so 0x25 becomes 5 (red and blue).
u8 d3d12_color_write_mask(b32 color_write_disabled, u8 mask) {
    if (color_write_disabled || (mask & GPU_COLOR_WRITE_NONE)) return 0;
    if (mask == 0) return D3D12_COLOR_WRITE_ENABLE_ALL;
    return (u8)(mask & 15);
}

// The cast truncates toward zero, so both 1.9 and 1.1 give 1, and -1.7 gives -1.
i32 gpu_pipeline_depth_bias(f32 depth_bias) { return (i32)depth_bias; }

// Takes an explicit length over the container's own size field.
b32 gpu_shader_code_length(const char* fn, const u8* code, u32 len, u32* out_len) {
    if (!code) {
        LOG_ERROR("gpu", "%: shader code missing", fa_cstr(fn));
        return 0;
    }
    // A non-zero length is returned unchecked; the code's contents are not inspected.
    if (len) {
        *out_len = len;
        return 1;
    }
    // The container's own size is trusted only once the code proves to be one.
    u32 total = 0;
    // The container's total size is the 32-bit field at byte 24, read with memcpy because code may
    // be unaligned. Without the "DXBC" magic, total stays 0 and fails the check below.
    if (memcmp(code, "DXBC", 4) == 0) memcpy(&total, code + 24, 4);
    // A size smaller than the 32-byte header cannot describe a whole container, so it is rejected
    // like missing magic.
    if (total < GPU_DXBC_HEADER_SIZE) {
        LOG_ERROR("gpu", "%: shader code without a length is not a DXBC container", fa_cstr(fn));
        return 0;
    }
    *out_len = total;
    return 1;
}

// With source factors ZERO, destination factors ONE and ADD for both colour and alpha, the result
// is 0*src + 1*dst = dst. The blend then leaves the target unchanged, so writing to it does
// nothing. Disabled blending never qualifies.
static b32 gpu_blend_leaves_target(const GpuBlendState* b) {
    return b->enabled && b->src_factor == GPU_BLEND_ZERO && b->dst_factor == GPU_BLEND_ONE &&
           b->op == GPU_BLEND_OP_ADD && b->src_factor_alpha == GPU_BLEND_ZERO &&
           b->dst_factor_alpha == GPU_BLEND_ONE && b->op_alpha == GPU_BLEND_OP_ADD;
}

void gpu_pipeline_normalize_write_masks(GpuPipelineDesc* desc) {
    if (desc->color_write_disabled) return;
    // A count of 0 stands for the single default target, and counts above 8 are clamped so the bit
    // shifts and the fixed arrays stay in range.
    u32 n = desc->color_attachment_count ? desc->color_attachment_count : 1;
    if (n > GPU_MAX_COLOR_ATTACHMENTS) n = GPU_MAX_COLOR_ATTACHMENTS;
    u32 mask = 0;
    for (u32 i = 0; i < n; i++) {
        // An fs_output_mask of 0 means every output is written, so only a non-zero mask can mark
        // an attachment. For example, with mask 0b01 and two targets, attachment 1 is marked.
        if (desc->fs_output_mask && !(desc->fs_output_mask & (1u << i))) mask |= 1u << i;
        // With shared blending every attachment tests the same state, so that test marks either
        // all of them or none.
        const GpuBlendState* b = desc->independent_blend ? &desc->blend_attachments[i] : &desc->blend;
        if (gpu_blend_leaves_target(b)) mask |= 1u << i;
    }
    // With nothing marked, the descriptor is left exactly as given, including shared blending.
    if (!mask) return;
    // Before single attachments can differ, the shared blend and the first write mask are copied
    // to each attachment, so unmarked attachments keep the state they had under shared blending.
    if (!desc->independent_blend) {
        for (u32 i = 0; i < n; i++) {
            desc->blend_attachments[i] = desc->blend;
            desc->color_write_mask[i] = desc->color_write_mask[0];
        }
        desc->independent_blend = 1;
    }
    // Marked attachments get 16, which d3d12_color_write_mask turns into an empty Direct3D mask.
    for (u32 i = 0; i < n; i++)
        if (mask & (1u << i)) desc->color_write_mask[i] = GPU_COLOR_WRITE_NONE;
}

// ---------------------------------------------------------------------------------------------
// Reflection

static const EnumValue GpuShaderStage_values[] = {
    REFLECT_ENUM_VALUE(GPU_STAGE_NONE),           REFLECT_ENUM_VALUE(GPU_STAGE_VERTEX),
    REFLECT_ENUM_VALUE(GPU_STAGE_FRAGMENT),       REFLECT_ENUM_VALUE(GPU_STAGE_VERTEX_FRAGMENT),
    REFLECT_ENUM_VALUE(GPU_STAGE_COMPUTE),
};
// Each enumeration descriptor pairs the listed constants' names with their values so reflection
// can print and parse them; a value left out of a list has no name there.
REFLECT_ENUM_DESC(GpuShaderStage, GpuShaderStage_values);

static const EnumValue GpuPrimitiveTopology_values[] = {
    REFLECT_ENUM_VALUE(GPU_PRIMITIVE_TRIANGLES), REFLECT_ENUM_VALUE(GPU_PRIMITIVE_LINES),
    REFLECT_ENUM_VALUE(GPU_PRIMITIVE_POINTS),
};
REFLECT_ENUM_DESC(GpuPrimitiveTopology, GpuPrimitiveTopology_values);

static const EnumValue GpuTexBindMode_values[] = {
    REFLECT_ENUM_VALUE(GPU_TEX_BIND_SINGLE),   REFLECT_ENUM_VALUE(GPU_TEX_BIND_ARRAY),
    REFLECT_ENUM_VALUE(GPU_TEX_BIND_BINDLESS), REFLECT_ENUM_VALUE(GPU_TEX_BIND_3D),
    REFLECT_ENUM_VALUE(GPU_TEX_BIND_CUBE),     REFLECT_ENUM_VALUE(GPU_TEX_BIND_BINDLESS_ARRAY),
    REFLECT_ENUM_VALUE(GPU_TEX_BIND_BINDLESS_3D),
};
REFLECT_ENUM_DESC(GpuTexBindMode, GpuTexBindMode_values);

static const EnumValue GpuSamplerType_values[] = {
    REFLECT_ENUM_VALUE(GPU_SAMPLER_LINEAR),       REFLECT_ENUM_VALUE(GPU_SAMPLER_NEAREST),
    REFLECT_ENUM_VALUE(GPU_SAMPLER_DEPTH),        REFLECT_ENUM_VALUE(GPU_SAMPLER_LINEAR_CLAMP),
    REFLECT_ENUM_VALUE(GPU_SAMPLER_ANISO),        REFLECT_ENUM_VALUE(GPU_SAMPLER_TYPE_COUNT),
};
REFLECT_ENUM_DESC(GpuSamplerType, GpuSamplerType_values);

static const EnumValue GpuVertexFormat_values[] = {
    REFLECT_ENUM_VALUE(GPU_VERTEX_FORMAT_FLOAT2), REFLECT_ENUM_VALUE(GPU_VERTEX_FORMAT_FLOAT3),
    REFLECT_ENUM_VALUE(GPU_VERTEX_FORMAT_FLOAT4), REFLECT_ENUM_VALUE(GPU_VERTEX_FORMAT_UINT),
    REFLECT_ENUM_VALUE(GPU_VERTEX_FORMAT_UBYTE4),
};
REFLECT_ENUM_DESC(GpuVertexFormat, GpuVertexFormat_values);

static const EnumValue GpuIndexFormat_values[] = {
    REFLECT_ENUM_VALUE(GPU_INDEX_FORMAT_U16), REFLECT_ENUM_VALUE(GPU_INDEX_FORMAT_U32),
};
REFLECT_ENUM_DESC(GpuIndexFormat, GpuIndexFormat_values);

static const EnumValue GpuCompareFunc_values[] = {
    REFLECT_ENUM_VALUE(GPU_COMPARE_GREATER),   REFLECT_ENUM_VALUE(GPU_COMPARE_NEVER),
    REFLECT_ENUM_VALUE(GPU_COMPARE_EQUAL),     REFLECT_ENUM_VALUE(GPU_COMPARE_GREATER_EQUAL),
    REFLECT_ENUM_VALUE(GPU_COMPARE_LESS),      REFLECT_ENUM_VALUE(GPU_COMPARE_NOT_EQUAL),
    REFLECT_ENUM_VALUE(GPU_COMPARE_LESS_EQUAL), REFLECT_ENUM_VALUE(GPU_COMPARE_ALWAYS),
};
REFLECT_ENUM_DESC(GpuCompareFunc, GpuCompareFunc_values);

static const EnumValue GpuCullMode_values[] = {
    REFLECT_ENUM_VALUE(GPU_CULL_NONE), REFLECT_ENUM_VALUE(GPU_CULL_BACK), REFLECT_ENUM_VALUE(GPU_CULL_FRONT),
};
REFLECT_ENUM_DESC(GpuCullMode, GpuCullMode_values);

static const EnumValue GpuFaceWinding_values[] = {REFLECT_ENUM_VALUE(GPU_FACE_CCW), REFLECT_ENUM_VALUE(GPU_FACE_CW)};
REFLECT_ENUM_DESC(GpuFaceWinding, GpuFaceWinding_values);

static const EnumValue GpuBlendFactor_values[] = {
    REFLECT_ENUM_VALUE(GPU_BLEND_ZERO),          REFLECT_ENUM_VALUE(GPU_BLEND_ONE),
    REFLECT_ENUM_VALUE(GPU_BLEND_SRC_COLOR),     REFLECT_ENUM_VALUE(GPU_BLEND_ONE_MINUS_SRC_COLOR),
    REFLECT_ENUM_VALUE(GPU_BLEND_SRC_ALPHA),     REFLECT_ENUM_VALUE(GPU_BLEND_ONE_MINUS_SRC_ALPHA),
    REFLECT_ENUM_VALUE(GPU_BLEND_DST_COLOR),     REFLECT_ENUM_VALUE(GPU_BLEND_ONE_MINUS_DST_COLOR),
    REFLECT_ENUM_VALUE(GPU_BLEND_DST_ALPHA),     REFLECT_ENUM_VALUE(GPU_BLEND_ONE_MINUS_DST_ALPHA),
};
REFLECT_ENUM_DESC(GpuBlendFactor, GpuBlendFactor_values);

static const EnumValue GpuBlendOp_values[] = {
    REFLECT_ENUM_VALUE(GPU_BLEND_OP_ADD), REFLECT_ENUM_VALUE(GPU_BLEND_OP_SUBTRACT),
    REFLECT_ENUM_VALUE(GPU_BLEND_OP_REVERSE_SUBTRACT),
};
REFLECT_ENUM_DESC(GpuBlendOp, GpuBlendOp_values);

static const EnumValue GpuDepthFormat_values[] = {
    REFLECT_ENUM_VALUE(GPU_DEPTH_FORMAT_D32_FLOAT),         REFLECT_ENUM_VALUE(GPU_DEPTH_FORMAT_D16_UNORM),
    REFLECT_ENUM_VALUE(GPU_DEPTH_FORMAT_D24_UNORM_S8_UINT), REFLECT_ENUM_VALUE(GPU_DEPTH_FORMAT_D32_FLOAT_S8X24_UINT),
};
REFLECT_ENUM_DESC(GpuDepthFormat, GpuDepthFormat_values);

static const FieldDesc GpuUniformBlockDesc_fields[] = {
    REFLECT_ENUM(GpuUniformBlockDesc, stage, GpuShaderStage),
    REFLECT_FIELD(GpuUniformBlockDesc, size, FIELD_KIND_U32),
    REFLECT_FIELD(GpuUniformBlockDesc, binding, FIELD_KIND_U32),
    REFLECT_FIELD(GpuUniformBlockDesc, per_pass, FIELD_KIND_B32),
    REFLECT_FIELD(GpuUniformBlockDesc, name_hash, FIELD_KIND_U32),
};
// Field rows give each member's kind, and enum-typed members are tied to their descriptor so
// reflection shows names rather than numbers.
REFLECT_TYPE(GpuUniformBlockDesc, GpuUniformBlockDesc_fields);

static const FieldDesc GpuStructuredBufferDesc_fields[] = {
    REFLECT_ENUM(GpuStructuredBufferDesc, stage, GpuShaderStage),
    REFLECT_FIELD(GpuStructuredBufferDesc, binding, FIELD_KIND_U32),
    REFLECT_FIELD(GpuStructuredBufferDesc, readonly, FIELD_KIND_B32),
    REFLECT_FIELD(GpuStructuredBufferDesc, element_stride, FIELD_KIND_U32),
    REFLECT_FIELD(GpuStructuredBufferDesc, name_hash, FIELD_KIND_U32),
};
REFLECT_TYPE(GpuStructuredBufferDesc, GpuStructuredBufferDesc_fields);

static const FieldDesc GpuTextureBindingDesc_fields[] = {
    REFLECT_ENUM(GpuTextureBindingDesc, stage, GpuShaderStage),
    REFLECT_FIELD(GpuTextureBindingDesc, texture_binding, FIELD_KIND_U32),
    REFLECT_FIELD(GpuTextureBindingDesc, register_space, FIELD_KIND_U32),
    REFLECT_FIELD(GpuTextureBindingDesc, array_size, FIELD_KIND_U32),
    REFLECT_ENUM(GpuTextureBindingDesc, bind_mode, GpuTexBindMode),
    REFLECT_FIELD(GpuTextureBindingDesc, is_depth, FIELD_KIND_B32),
    REFLECT_FIELD(GpuTextureBindingDesc, wgsl_sample_type, FIELD_KIND_UNKNOWN),
    REFLECT_FIELD(GpuTextureBindingDesc, name_hash, FIELD_KIND_U32),
};
REFLECT_TYPE(GpuTextureBindingDesc, GpuTextureBindingDesc_fields);

static const FieldDesc GpuSamplerBindingDesc_fields[] = {
    REFLECT_ENUM(GpuSamplerBindingDesc, stage, GpuShaderStage),
    REFLECT_ENUM(GpuSamplerBindingDesc, sampler_type, GpuSamplerType),
    REFLECT_FIELD(GpuSamplerBindingDesc, binding, FIELD_KIND_U32),
    REFLECT_FIELD(GpuSamplerBindingDesc, register_space, FIELD_KIND_U32),
};
REFLECT_TYPE(GpuSamplerBindingDesc, GpuSamplerBindingDesc_fields);

static const FieldDesc GpuVertexAttr_fields[] = {
    REFLECT_ENUM(GpuVertexAttr, format, GpuVertexFormat),
    REFLECT_FIELD(GpuVertexAttr, offset, FIELD_KIND_U32),
    REFLECT_FIELD(GpuVertexAttr, shader_location, FIELD_KIND_U32),
};
REFLECT_TYPE(GpuVertexAttr, GpuVertexAttr_fields);

// A counted array is reflected as its count plus the fixed items array, and only the first count
// items are meaningful.
static const FieldDesc GpuVertexLayout_fields[] = {
    REFLECT_FIELD(GpuVertexLayout, stride, FIELD_KIND_U32),
    REFLECT_COUNTED_ARRAY(GpuVertexLayout, attrs, GpuVertexAttr, FIELD_KIND_STRUCT),
};
REFLECT_TYPE(GpuVertexLayout, GpuVertexLayout_fields);

static const FieldDesc GpuBlendState_fields[] = {
    REFLECT_FIELD(GpuBlendState, enabled, FIELD_KIND_B32),
    REFLECT_ENUM(GpuBlendState, src_factor, GpuBlendFactor),
    REFLECT_ENUM(GpuBlendState, dst_factor, GpuBlendFactor),
    REFLECT_ENUM(GpuBlendState, op, GpuBlendOp),
    REFLECT_ENUM(GpuBlendState, src_factor_alpha, GpuBlendFactor),
    REFLECT_ENUM(GpuBlendState, dst_factor_alpha, GpuBlendFactor),
    REFLECT_ENUM(GpuBlendState, op_alpha, GpuBlendOp),
};
REFLECT_TYPE(GpuBlendState, GpuBlendState_fields);

// Rows follow GpuPipelineDesc's declaration order, one for each of its 39 members.
static const FieldDesc GpuPipelineDesc_fields[] = {
    REFLECT_CSTRING(GpuPipelineDesc, name),
    REFLECT_CSTRING(GpuPipelineDesc, vs_code),
    REFLECT_FIELD(GpuPipelineDesc, vs_code_len, FIELD_KIND_U32),
    REFLECT_CSTRING(GpuPipelineDesc, fs_code),
    REFLECT_FIELD(GpuPipelineDesc, fs_code_len, FIELD_KIND_U32),
    REFLECT_COUNTED_ARRAY(GpuPipelineDesc, uniform_blocks, GpuUniformBlockDesc, FIELD_KIND_STRUCT),
    REFLECT_COUNTED_ARRAY(GpuPipelineDesc, srv_buffers, GpuStructuredBufferDesc, FIELD_KIND_STRUCT),
    REFLECT_COUNTED_ARRAY(GpuPipelineDesc, texture_bindings, GpuTextureBindingDesc, FIELD_KIND_STRUCT),
    REFLECT_COUNTED_ARRAY(GpuPipelineDesc, sampler_bindings, GpuSamplerBindingDesc, FIELD_KIND_STRUCT),
    REFLECT_STRUCT(GpuPipelineDesc, vertex_layout, GpuVertexLayout),
    REFLECT_ENUM(GpuPipelineDesc, primitive, GpuPrimitiveTopology),
    REFLECT_ENUM(GpuPipelineDesc, cull_mode, GpuCullMode),
    REFLECT_ENUM(GpuPipelineDesc, face_winding, GpuFaceWinding),
    REFLECT_ENUM(GpuPipelineDesc, depth_compare, GpuCompareFunc),
    REFLECT_STRUCT(GpuPipelineDesc, blend, GpuBlendState),
    REFLECT_FIELD(GpuPipelineDesc, independent_blend, FIELD_KIND_B32),
    REFLECT_FIXED_ARRAY(GpuPipelineDesc, blend_attachments, GpuBlendState, FIELD_KIND_STRUCT),
    REFLECT_FIXED_ARRAY(GpuPipelineDesc, color_write_mask, u8, FIELD_KIND_U8),
    REFLECT_FIELD(GpuPipelineDesc, color_attachment_count, FIELD_KIND_U32),
    reflect_with_enum(REFLECT_FIXED_ARRAY(GpuPipelineDesc, color_formats, u32, FIELD_KIND_ENUM), &GpuTextureFormat_enum),
    REFLECT_FIELD(GpuPipelineDesc, sample_count, FIELD_KIND_U32),
    REFLECT_FIELD(GpuPipelineDesc, alpha_to_coverage, FIELD_KIND_B32),
    REFLECT_FIELD(GpuPipelineDesc, depth_test, FIELD_KIND_B32),
    REFLECT_FIELD(GpuPipelineDesc, depth_write, FIELD_KIND_B32),
    REFLECT_FIELD(GpuPipelineDesc, depth_clip_disable, FIELD_KIND_B32),
    REFLECT_ENUM(GpuPipelineDesc, depth_format, GpuDepthFormat),
    REFLECT_FIELD(GpuPipelineDesc, no_depth, FIELD_KIND_B32),
    REFLECT_FIELD(GpuPipelineDesc, depth_bias, FIELD_KIND_F32),
    REFLECT_FIELD(GpuPipelineDesc, slope_scaled_depth_bias, FIELD_KIND_F32),
    REFLECT_FIELD(GpuPipelineDesc, wireframe, FIELD_KIND_B32),
    REFLECT_FIELD(GpuPipelineDesc, color_write_disabled, FIELD_KIND_B32),
    REFLECT_FIELD(GpuPipelineDesc, push_constants_size, FIELD_KIND_U32),
    REFLECT_ENUM(GpuPipelineDesc, push_constants_stage, GpuShaderStage),
    REFLECT_FIELD(GpuPipelineDesc, push_constants_binding, FIELD_KIND_U32),
    REFLECT_FIELD(GpuPipelineDesc, push_constants_base_instance, FIELD_KIND_B32),
    REFLECT_FIELD(GpuPipelineDesc, has_srv_heap, FIELD_KIND_B32),
    REFLECT_FIELD(GpuPipelineDesc, vs_uses_bindless, FIELD_KIND_B32),
    REFLECT_FIELD(GpuPipelineDesc, fs_output_mask, FIELD_KIND_U32),
    REFLECT_FIELD(GpuPipelineDesc, compile_async, FIELD_KIND_B32),
};
// Adding a member to GpuPipelineDesc without a row here, or adding a row without updating this
// count, stops the build.
static_assert(KX_ARRAY_COUNT(GpuPipelineDesc_fields) == 39, "GpuPipelineDesc reflects 39 fields");
// Marked not portable because the three pointer members change size between targets, which changes
// every later offset.
REFLECT_TYPE_NOT_PORTABLE(GpuPipelineDesc, GpuPipelineDesc_fields,
                          "name, vs_code, fs_code: pointers (8 bytes on 64-bit, 4 on wasm32)");
