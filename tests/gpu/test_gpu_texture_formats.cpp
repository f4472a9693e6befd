// Texture formats, chain sizes, KTX formats, block sizes and the block compression this GPU layer
// loads for each requested texture format.
#include "engine/gpu/gpu_texture_formats.h"
#include "engine/gpu/gpu_texture_dxgi.h"

#include <gtest/gtest.h>

#include "lib/reflect.h"

namespace {

// The loader keeps requests 3, 4 and 5 as kinds 3, 4 and 5; every other request, including values
// past the table such as 0xFFFFFFFF, comes back as kind 1.
TEST(GpuNativeCompression, KeepsBc3Bc5Bc7AndLoadsBc1ForTheRest) {
    // Requested TextureFormat values: RAW 0, RAW_R16 1, BC1 2, BC3 3, BC5 4, BC7 5, ETC2 6, ASTC 7, RGBA8 8.
    struct Case { u32 requested; u32 kind; } cases[] = {
        {0, 1}, {1, 1}, {2, 1}, {3, 3}, {4, 4}, {5, 5}, {6, 1}, {7, 1}, {8, 1}, {0xFFFFFFFFu, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(gpu_get_native_compression(c.requested), c.kind) << c.requested;
}

TEST(GpuTextureFormats, EachFormatHasItsDxgiFormatAndPixelSize) {
    // Format values 16 and 0xFFFFFFFF are past the table: they still map to R8G8B8A8_UNORM but
    // report 0 bytes per pixel, and a chain of format 16 in ChainSizes is sized 0 for the same
    // reason.
    struct Case { u32 format; DXGI_FORMAT dxgi; u32 bytes; } cases[] = {
        {GPU_TEXTURE_FORMAT_RGBA8, DXGI_FORMAT_R8G8B8A8_UNORM, 4},
        {GPU_TEXTURE_FORMAT_RGBA8_SRGB, DXGI_FORMAT_R8G8B8A8_UNORM_SRGB, 4},
        {GPU_TEXTURE_FORMAT_RGBA16F, DXGI_FORMAT_R16G16B16A16_FLOAT, 8},
        {GPU_TEXTURE_FORMAT_R16F, DXGI_FORMAT_R16_FLOAT, 2},
        {GPU_TEXTURE_FORMAT_RGBA32F, DXGI_FORMAT_R32G32B32A32_FLOAT, 16},
        {GPU_TEXTURE_FORMAT_R8, DXGI_FORMAT_R8_UNORM, 1},
        {GPU_TEXTURE_FORMAT_R16U, DXGI_FORMAT_R16_UINT, 2},
        {GPU_TEXTURE_FORMAT_RGBA16_UNORM, DXGI_FORMAT_R16G16B16A16_UNORM, 8},
        {GPU_TEXTURE_FORMAT_RG8, DXGI_FORMAT_R8G8_UNORM, 2},
        {16, DXGI_FORMAT_R8G8B8A8_UNORM, 0},
        {0xFFFFFFFFu, DXGI_FORMAT_R8G8B8A8_UNORM, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(d3d12_texture_format(c.format), c.dxgi) << c.format;
        EXPECT_EQ(gpu_texture_format_bytes(c.format), c.bytes) << c.format;
    }
    EXPECT_EQ(GpuTextureFormat_enum.count, 17u);
}

TEST(GpuTextureFormats, ChainSizes) {
    // Worked case for the first row: 4 x 4 x 2 RGBA8 with 3 mips gives 128 + 2 x 2 x 1 x 4 + 1 x 1
    // x 1 x 4 = 148, because depth halves from 2 to 1 and then stays at 1. For the 2D array, each
    // of the 3 layers holds 8 bytes at level 0 and 2 at level 1, so the total is 30.
    struct Case { u32 kind, format, width, height, depth_or_layers, mips; u64 bytes; } cases[] = {
        {GPU_TEXTURE_KIND_3D, GPU_TEXTURE_FORMAT_RGBA8, 4, 4, 2, 3, 148},  // the depth never drops below 1
        {GPU_TEXTURE_KIND_3D, GPU_TEXTURE_FORMAT_RGBA8, 64, 64, 64, 1, 1048576},
        {GPU_TEXTURE_KIND_2D, GPU_TEXTURE_FORMAT_RGBA8, 512, 1, 9, 1, 2048},  // layers ignored for 2D
        {GPU_TEXTURE_KIND_2D, GPU_TEXTURE_FORMAT_RGBA8, 4, 4, 0, 0, 64},      // 0 mips count one
        {GPU_TEXTURE_KIND_2D_ARRAY, GPU_TEXTURE_FORMAT_R8, 4, 2, 3, 2, 3 * 8 + 3 * 2},
        {GPU_TEXTURE_KIND_2D_ARRAY, GPU_TEXTURE_FORMAT_R8, 4, 2, 0, 1, 8},    // 0 layers count one
        {GPU_TEXTURE_KIND_2D, 16, 64, 64, 1, 1, 0},
    };
    for (const Case& c : cases) {
        GpuTextureMipsDesc d = {};
        d.kind = c.kind;
        d.format = c.format;
        d.width = c.width;
        d.height = c.height;
        d.depth_or_layers = c.depth_or_layers;
        d.mip_count = c.mips;
        EXPECT_EQ(gpu_texture_desc_bytes(&d), c.bytes) << c.kind << " " << c.width << "x" << c.height;
    }
}

TEST(GpuTextureFormats, KtxFormatsAndBlockSizes) {
    // Each GL internal format maps to one DXGI format; 0x8D64 and 0 map to UNKNOWN, which the
    // loader reports as an unsupported KTX format.
    struct Ktx { u32 gl; DXGI_FORMAT dxgi; } ktx[] = {
        {0x8058, DXGI_FORMAT_R8G8B8A8_UNORM},  {0x8C43, DXGI_FORMAT_R8G8B8A8_UNORM_SRGB},
        {0x83F1, DXGI_FORMAT_BC1_UNORM},       {0x8C4D, DXGI_FORMAT_BC1_UNORM_SRGB},
        {0x83F2, DXGI_FORMAT_BC2_UNORM},       {0x8C4F, DXGI_FORMAT_BC3_UNORM_SRGB},
        {0x8DBE, DXGI_FORMAT_BC5_UNORM},       {0x8E8D, DXGI_FORMAT_BC7_UNORM_SRGB},
        {0x8D64, DXGI_FORMAT_UNKNOWN},         {0, DXGI_FORMAT_UNKNOWN},
    };
    for (const Ktx& k : ktx) EXPECT_EQ(d3d12_ktx_format(k.gl), k.dxgi) << std::hex << k.gl;
    // Raw DXGI_FORMAT numbers are cast here: the first two report 8 bytes per block, the next six
    // report 16, and the last three report 0.
    struct Block { u32 dxgi; u32 bytes; } blocks[] = {
        {71, 8}, {72, 8}, {74, 16}, {77, 16}, {83, 16}, {84, 16}, {98, 16}, {99, 16}, {80, 0}, {95, 0}, {28, 0},
    };
    for (const Block& b : blocks) EXPECT_EQ(dxgi_bc_block_bytes((DXGI_FORMAT)b.dxgi), b.bytes) << b.dxgi;
}

}  // namespace
