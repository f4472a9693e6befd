#include "engine/gpu/gpu_pipeline_desc.h"

#include <string.h>

#include "lib/log.h"

u32 d3d12_shader_visibility(u32 stage) {
    if (stage == GPU_STAGE_VERTEX) return D3D12_SHADER_VISIBILITY_VERTEX;
    if (stage == GPU_STAGE_FRAGMENT) return D3D12_SHADER_VISIBILITY_PIXEL;
    return D3D12_SHADER_VISIBILITY_ALL;
}

u32 d3d12_compare_func(u32 func) {
    static const u32 table[] = {
        D3D12_COMPARISON_FUNC_GREATER,   D3D12_COMPARISON_FUNC_NEVER,      D3D12_COMPARISON_FUNC_EQUAL,
        D3D12_COMPARISON_FUNC_GREATER_EQUAL, D3D12_COMPARISON_FUNC_LESS,   D3D12_COMPARISON_FUNC_NOT_EQUAL,
        D3D12_COMPARISON_FUNC_LESS_EQUAL, D3D12_COMPARISON_FUNC_ALWAYS,
    };
    return func < 8 ? table[func] : D3D12_COMPARISON_FUNC_GREATER;
}

u32 d3d12_cull_mode(u32 mode) {
    if (mode == GPU_CULL_NONE) return D3D12_CULL_MODE_NONE;
    if (mode == GPU_CULL_FRONT) return D3D12_CULL_MODE_FRONT;
    return D3D12_CULL_MODE_BACK;
}

u32 d3d12_primitive_topology_type(u32 primitive) {
    if (primitive == GPU_PRIMITIVE_LINES) return D3D12_PRIMITIVE_TOPOLOGY_TYPE_LINE;
    if (primitive == GPU_PRIMITIVE_POINTS) return D3D12_PRIMITIVE_TOPOLOGY_TYPE_POINT;
    return D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
}

u32 d3d12_primitive_topology(u32 primitive) {
    if (primitive == GPU_PRIMITIVE_LINES) return D3D_PRIMITIVE_TOPOLOGY_LINELIST;
    if (primitive == GPU_PRIMITIVE_POINTS) return D3D_PRIMITIVE_TOPOLOGY_POINTLIST;
    return D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST;
}

u32 d3d12_blend_factor(u32 factor) {
    static const u32 table[] = {
        D3D12_BLEND_ZERO,      D3D12_BLEND_ONE,           D3D12_BLEND_SRC_COLOR,  D3D12_BLEND_INV_SRC_COLOR,
        D3D12_BLEND_SRC_ALPHA, D3D12_BLEND_INV_SRC_ALPHA, D3D12_BLEND_DEST_COLOR, D3D12_BLEND_INV_DEST_COLOR,
        D3D12_BLEND_DEST_ALPHA, D3D12_BLEND_INV_DEST_ALPHA,
    };
    return factor < 10 ? table[factor] : D3D12_BLEND_ONE;
}

u32 d3d12_blend_op(u32 op) {
    if (op == GPU_BLEND_OP_SUBTRACT) return D3D12_BLEND_OP_SUBTRACT;
    if (op == GPU_BLEND_OP_REVERSE_SUBTRACT) return D3D12_BLEND_OP_REV_SUBTRACT;
    return D3D12_BLEND_OP_ADD;
}

DXGI_FORMAT d3d12_vertex_format(u32 format) {
    switch (format) {
    case GPU_VERTEX_FORMAT_FLOAT2: return DXGI_FORMAT_R32G32_FLOAT;
    case GPU_VERTEX_FORMAT_FLOAT4: return DXGI_FORMAT_R32G32B32A32_FLOAT;
    case GPU_VERTEX_FORMAT_UINT: return DXGI_FORMAT_R32_UINT;
    case GPU_VERTEX_FORMAT_UBYTE4: return DXGI_FORMAT_R8G8B8A8_UINT;
    default: return DXGI_FORMAT_R32G32B32_FLOAT;
    }
}

DXGI_FORMAT d3d12_depth_stencil_format(b32 depth_test, u32 depth_format) {
    if (!depth_test) return DXGI_FORMAT_UNKNOWN;
    switch (depth_format) {
    case GPU_DEPTH_FORMAT_D16_UNORM: return DXGI_FORMAT_D16_UNORM;
    case GPU_DEPTH_FORMAT_D24_UNORM_S8_UINT: return DXGI_FORMAT_D24_UNORM_S8_UINT;
    case GPU_DEPTH_FORMAT_D32_FLOAT_S8X24_UINT: return DXGI_FORMAT_D32_FLOAT_S8X24_UINT;
    default: return DXGI_FORMAT_D32_FLOAT;
    }
}

GpuStaticSamplerValues d3d12_static_sampler_values(u32 sampler_type, u32 device_max_anisotropy) {
    GpuStaticSamplerValues v = {D3D12_FILTER_MIN_MAG_MIP_LINEAR, D3D12_TEXTURE_ADDRESS_MODE_WRAP, 1,
                                D3D12_COMPARISON_FUNC_NEVER};
    switch (sampler_type) {
    case GPU_SAMPLER_NEAREST: v.filter = D3D12_FILTER_MIN_MAG_MIP_POINT; break;
    case GPU_SAMPLER_DEPTH:
        v.filter = D3D12_FILTER_COMPARISON_MIN_MAG_LINEAR_MIP_POINT;
        v.comparison = d3d12_compare_func(GPU_COMPARE_GREATER);
        break;
    case GPU_SAMPLER_LINEAR_CLAMP: v.address = D3D12_TEXTURE_ADDRESS_MODE_CLAMP; break;
    case GPU_SAMPLER_ANISO:
        v.filter = D3D12_FILTER_ANISOTROPIC;
        v.max_anisotropy = device_max_anisotropy;
        break;
    default: break;
    }
    return v;
}

u8 d3d12_color_write_mask(b32 color_write_disabled, u8 mask) {
    if (color_write_disabled || (mask & GPU_COLOR_WRITE_NONE)) return 0;
    if (mask == 0) return D3D12_COLOR_WRITE_ENABLE_ALL;
    return (u8)(mask & 15);
}

i32 gpu_pipeline_depth_bias(f32 depth_bias) { return (i32)depth_bias; }

b32 gpu_shader_code_length(const char* fn, const u8* code, u32 len, u32* out_len) {
    if (!code) {
        LOG_ERROR("gpu", "%: shader code missing", fa_cstr(fn));
        return 0;
    }
    if (len) {
        *out_len = len;
        return 1;
    }
    // The container's own size is trusted only once the code proves to be one.
    u32 total = 0;
    if (memcmp(code, "DXBC", 4) == 0) memcpy(&total, code + 24, 4);
    if (total < GPU_DXBC_HEADER_SIZE) {
        LOG_ERROR("gpu", "%: shader code without a length is not a DXBC container", fa_cstr(fn));
        return 0;
    }
    *out_len = total;
    return 1;
}

static b32 gpu_blend_leaves_target(const GpuBlendState* b) {
    return b->enabled && b->src_factor == GPU_BLEND_ZERO && b->dst_factor == GPU_BLEND_ONE &&
           b->op == GPU_BLEND_OP_ADD && b->src_factor_alpha == GPU_BLEND_ZERO &&
           b->dst_factor_alpha == GPU_BLEND_ONE && b->op_alpha == GPU_BLEND_OP_ADD;
}

void gpu_pipeline_normalize_write_masks(GpuPipelineDesc* desc) {
    if (desc->color_write_disabled) return;
    u32 n = desc->color_attachment_count ? desc->color_attachment_count : 1;
    if (n > GPU_MAX_COLOR_ATTACHMENTS) n = GPU_MAX_COLOR_ATTACHMENTS;
    u32 mask = 0;
    for (u32 i = 0; i < n; i++) {
        if (desc->fs_output_mask && !(desc->fs_output_mask & (1u << i))) mask |= 1u << i;
        const GpuBlendState* b = desc->independent_blend ? &desc->blend_attachments[i] : &desc->blend;
        if (gpu_blend_leaves_target(b)) mask |= 1u << i;
    }
    if (!mask) return;
    if (!desc->independent_blend) {
        for (u32 i = 0; i < n; i++) {
            desc->blend_attachments[i] = desc->blend;
            desc->color_write_mask[i] = desc->color_write_mask[0];
        }
        desc->independent_blend = 1;
    }
    for (u32 i = 0; i < n; i++)
        if (mask & (1u << i)) desc->color_write_mask[i] = GPU_COLOR_WRITE_NONE;
}
