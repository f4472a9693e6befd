/*
 * Maps engine texture formats to DXGI formats and pixel sizes through one table indexed by format
 * value. It sizes whole mip chains from that table. It also translates KTX internal formats and
 * sizes compressed blocks for the loaders.
 */
#include "engine/gpu/gpu_texture_formats.h"
#include "engine/gpu/gpu_texture_dxgi.h"

#include "lib/reflect.h"

// Names every GpuTextureFormat, COUNT included, for the reflected enum descriptor.
static const EnumValue GpuTextureFormat_values[] = {
    REFLECT_ENUM_VALUE(GPU_TEXTURE_FORMAT_RGBA8),        REFLECT_ENUM_VALUE(GPU_TEXTURE_FORMAT_RGBA8_SRGB),
    REFLECT_ENUM_VALUE(GPU_TEXTURE_FORMAT_RGBA16F),      REFLECT_ENUM_VALUE(GPU_TEXTURE_FORMAT_RG16F),
    REFLECT_ENUM_VALUE(GPU_TEXTURE_FORMAT_R16F),         REFLECT_ENUM_VALUE(GPU_TEXTURE_FORMAT_RGB10A2),
    REFLECT_ENUM_VALUE(GPU_TEXTURE_FORMAT_R32F),         REFLECT_ENUM_VALUE(GPU_TEXTURE_FORMAT_RGBA32F),
    REFLECT_ENUM_VALUE(GPU_TEXTURE_FORMAT_RG32F),        REFLECT_ENUM_VALUE(GPU_TEXTURE_FORMAT_R8),
    REFLECT_ENUM_VALUE(GPU_TEXTURE_FORMAT_R16U),         REFLECT_ENUM_VALUE(GPU_TEXTURE_FORMAT_R16_UNORM),
    REFLECT_ENUM_VALUE(GPU_TEXTURE_FORMAT_RGBA16_UNORM), REFLECT_ENUM_VALUE(GPU_TEXTURE_FORMAT_R32U),
    REFLECT_ENUM_VALUE(GPU_TEXTURE_FORMAT_R11G11B10F),   REFLECT_ENUM_VALUE(GPU_TEXTURE_FORMAT_RG8),
    REFLECT_ENUM_VALUE(GPU_TEXTURE_FORMAT_COUNT),
};
REFLECT_ENUM_DESC(GpuTextureFormat, GpuTextureFormat_values);

// One row of the format table: the DXGI format and the bytes in one pixel.
struct GpuFormatEntry {
    DXGI_FORMAT dxgi;
    u32 bytes;
};

// Indexed directly by GpuTextureFormat value, so the rows must stay in the enum's order; a format
// with no row here is zero-filled, which means DXGI_FORMAT_UNKNOWN and 0 bytes.
static const GpuFormatEntry gpu_formats[GPU_TEXTURE_FORMAT_COUNT] = {
    {DXGI_FORMAT_R8G8B8A8_UNORM, 4},     {DXGI_FORMAT_R8G8B8A8_UNORM_SRGB, 4}, {DXGI_FORMAT_R16G16B16A16_FLOAT, 8},
    {DXGI_FORMAT_R16G16_FLOAT, 4},       {DXGI_FORMAT_R16_FLOAT, 2},           {DXGI_FORMAT_R10G10B10A2_UNORM, 4},
    {DXGI_FORMAT_R32_FLOAT, 4},          {DXGI_FORMAT_R32G32B32A32_FLOAT, 16}, {DXGI_FORMAT_R32G32_FLOAT, 8},
    {DXGI_FORMAT_R8_UNORM, 1},           {DXGI_FORMAT_R16_UINT, 2},            {DXGI_FORMAT_R16_UNORM, 2},
    {DXGI_FORMAT_R16G16B16A16_UNORM, 8}, {DXGI_FORMAT_R32_UINT, 4},            {DXGI_FORMAT_R11G11B10_FLOAT, 4},
    {DXGI_FORMAT_R8G8_UNORM, 2},
};

DXGI_FORMAT d3d12_texture_format(u32 format) {
    return format < GPU_TEXTURE_FORMAT_COUNT ? gpu_formats[format].dxgi : DXGI_FORMAT_R8G8B8A8_UNORM;
}

// An out-of-range format gives 0, so gpu_texture_desc_bytes then returns 0 for it and any size
// check against it fails unless the data is empty.
u32 gpu_texture_format_bytes(u32 format) { return format < GPU_TEXTURE_FORMAT_COUNT ? gpu_formats[format].bytes : 0; }

// Sums the mip levels from 0, halving width and height at each level but never below 1, and stops
// after 32 levels. Example: a 2D 256x128 RGBA8 texture with 3 mips gives 131072 + 32768 + 8192 =
// 172032 bytes.
u64 gpu_texture_desc_bytes(const GpuTextureMipsDesc* desc) {
    const u64 bpp = gpu_texture_format_bytes(desc->format);
    const u32 mips = desc->mip_count ? desc->mip_count : 1;
    const u64 layers = desc->depth_or_layers ? desc->depth_or_layers : 1;
    u64 total = 0;
    for (u32 i = 0; i < mips && i < 32; ++i) {
        const u64 w = KX_MAX((u64)desc->width >> i, 1ull);
        const u64 h = KX_MAX((u64)desc->height >> i, 1ull);
        const u64 level = w * bpp * h;
        // 3D slices halve per mip like width and height, so depth 4 with 3 mips counts 4, 2, then
        // 1 slices. Arrays and cubes keep every layer in every mip, and plain 2D ignores
        // depth_or_layers.
        if (desc->kind == GPU_TEXTURE_KIND_3D) {
            total += KX_MAX(layers >> i, 1ull) * level;
        } else if (desc->kind == GPU_TEXTURE_KIND_2D) {
            total += level;
        } else {
            total += layers * level;
        }
    }
    return total;
}

DXGI_FORMAT d3d12_ktx_format(u32 gl_internal_format) {
    switch (gl_internal_format) {
        case 0x8058: return DXGI_FORMAT_R8G8B8A8_UNORM;
        case 0x8C43: return DXGI_FORMAT_R8G8B8A8_UNORM_SRGB;
        case 0x822F: return DXGI_FORMAT_R16G16_FLOAT;
        case 0x881A: return DXGI_FORMAT_R16G16B16A16_FLOAT;
        case 0x83F0:
        case 0x83F1: return DXGI_FORMAT_BC1_UNORM;
        case 0x8C4C:
        case 0x8C4D: return DXGI_FORMAT_BC1_UNORM_SRGB;
        case 0x83F2: return DXGI_FORMAT_BC2_UNORM;
        case 0x8C4E: return DXGI_FORMAT_BC2_UNORM_SRGB;
        case 0x83F3: return DXGI_FORMAT_BC3_UNORM;
        case 0x8C4F: return DXGI_FORMAT_BC3_UNORM_SRGB;
        case 0x8DBD:
        case 0x8DBE: return DXGI_FORMAT_BC5_UNORM;  // the signed variant loads as unsigned
        case 0x8E8C: return DXGI_FORMAT_BC7_UNORM;
        case 0x8E8D: return DXGI_FORMAT_BC7_UNORM_SRGB;
        default: return DXGI_FORMAT_UNKNOWN;
    }
}

// BC5_SNORM is sized here too, although d3d12_ktx_format never returns it.
u32 dxgi_bc_block_bytes(DXGI_FORMAT format) {
    switch (format) {
        case DXGI_FORMAT_BC1_UNORM:
        case DXGI_FORMAT_BC1_UNORM_SRGB: return 8;
        case DXGI_FORMAT_BC2_UNORM:
        case DXGI_FORMAT_BC2_UNORM_SRGB:
        case DXGI_FORMAT_BC3_UNORM:
        case DXGI_FORMAT_BC3_UNORM_SRGB:
        case DXGI_FORMAT_BC5_UNORM:
        case DXGI_FORMAT_BC5_SNORM:
        case DXGI_FORMAT_BC7_UNORM:
        case DXGI_FORMAT_BC7_UNORM_SRGB: return 16;
        default: return 0;
    }
}
