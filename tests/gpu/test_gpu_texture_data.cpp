// Textures from bytes on the stand-in: data types, KTX files (2D and cubes), decoded images and
// RGBA8 cubes. Texel bytes are checked in the stand-in.
#include <string.h>

#include <string>
#include <vector>

#include "engine/gpu/gpu_frame.h"
#include "engine/gpu/gpu_frame_stats.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/gpu/gpu_texture_data.h"
#include "gpu_test_support.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>

namespace {

// A KTX 1 file: levels of `faces` faces, each face `face_bytes(level)` bytes of a repeating pattern.
struct KtxLevelSpec {
    u32 image_size;  // bytes of one face as stored in the file
    u32 data_bytes;  // bytes actually written per face (the file may claim more or less)
};

std::vector<u8> ktx_file(u32 gl_internal_format, u32 width, u32 height, u32 faces, const std::vector<KtxLevelSpec>& levels) {
    std::vector<u8> f = {0xAB, 0x4B, 0x54, 0x58, 0x20, 0x31, 0x31, 0xBB, 0x0D, 0x0A, 0x1A, 0x0A};
    auto word = [&](u32 v) {
        for (int i = 0; i < 4; ++i) f.push_back((u8)(v >> (8 * i)));
    };
    word(0x04030201);
    word(0);  // glType (compressed or not, the loader reads the internal format)
    word(1);
    word(0);
    word(gl_internal_format);
    word(0);
    word(width);
    word(height);
    word(0);
    word(0);
    word(faces);
    word((u32)levels.size());
    word(0);
    u8 v = 1;
    for (const KtxLevelSpec& l : levels) {
        word(l.image_size);
        for (u32 face = 0; face < faces; ++face) {
            for (u32 i = 0; i < l.data_bytes; ++i) f.push_back(v++);
            while (f.size() % 4) f.push_back(0);
        }
    }
    return f;
}

struct GpuTextureDataTest : ::testing::Test {
    GpuDevice* d = nullptr;
    void SetUp() override {
        d = gpu_test_start(1, 1);
        ASSERT_NE(d, nullptr);
    }
    void TearDown() override { EXPECT_EQ(d3d12_shim_error_count(), 0u) << d3d12_shim_error(0); }
    GpuTextureRecord* rec(GpuTexture t) { return handle_array_get(&d->textures, gpu_texture_bits(t)); }
    GpuTexture from_bytes(const std::vector<u8>& bytes, b32 flip = 0) {
        GpuTextureDesc desc = {};
        desc.data = bytes.data();
        desc.data_size = (u32)bytes.size();
        desc.data_type = GPU_TEXTURE_DATA_ENCODED;
        desc.flip_y = flip;
        return gpu_make_texture(&desc);
    }
    std::vector<u8> texels(GpuTexture t, u32 sub, u64 n) {
        std::vector<u8> out(n);
        EXPECT_TRUE(d3d12_shim_read_subresource(rec(t)->resource, sub, out.data(), n));
        return out;
    }
    void frame() {
        gpu_begin_frame();
        gpu_end_frame();
    }
};

void png_sink(void* context, void* data, int size) {
    std::vector<u8>* out = (std::vector<u8>*)context;
    out->insert(out->end(), (u8*)data, (u8*)data + size);
}

TEST_F(GpuTextureDataTest, DecodedImagesFlipOnlyWhenAsked) {
    const u8 rgba[2 * 4] = {255, 0, 0, 255, 0, 0, 255, 255};  // 1 x 2: red above blue
    std::vector<u8> png;
    ASSERT_TRUE(stbi_write_png_to_func(png_sink, &png, 1, 2, 4, rgba, 4));
    LogCapture log;
    const std::vector<u8> garbage(11, 7);
    EXPECT_EQ(gpu_texture_bits(from_bytes(garbage, 1)), 0u);  // a failure also resets the flag
    EXPECT_TRUE(log.has("gpu", "Failed to decode texture"));
    const GpuTexture upright = from_bytes(png, 0);
    const GpuTexture flipped = from_bytes(png, 1);
    const GpuTexture again = from_bytes(png, 0);
    frame();
    EXPECT_EQ(texels(upright, 0, 8), std::vector<u8>(rgba, rgba + 8));
    EXPECT_EQ(texels(flipped, 0, 8), (std::vector<u8>{0, 0, 255, 255, 255, 0, 0, 255}));
    EXPECT_EQ(texels(again, 0, 8), std::vector<u8>(rgba, rgba + 8));

    // Eleven bytes that start like a KTX file go to the image decoder.
    std::vector<u8> short_ktx = ktx_file(0x8058, 1, 1, 1, {{4, 4}});
    short_ktx.resize(11);
    log.count = 0;
    EXPECT_EQ(gpu_texture_bits(from_bytes(short_ktx)), 0u);
    EXPECT_TRUE(log.has("gpu", "Failed to decode texture"));
}

TEST_F(GpuTextureDataTest, KtxFilesBecomeTexturesOfTheirFirstFace) {
    LogCapture log;
    EXPECT_EQ(gpu_texture_bits(from_bytes(ktx_file(0x8D64, 4, 4, 1, {{8, 8}}))), 0u);
    EXPECT_TRUE(log.has("gpu", "Unsupported KTX format: 0x8d64"));
    // A level shorter than its rows need is refused.
    EXPECT_EQ(gpu_texture_bits(from_bytes(ktx_file(0x8058, 4, 4, 1, {{32, 32}}))), 0u);
    EXPECT_TRUE(log.has("gpu", "d3d12_texture_upload_begin_ktx: level 0 holds 32 bytes, its rows need 64"));

    const std::vector<u8> cube = ktx_file(0x8058, 4, 4, 6, {{64, 64}, {16, 16}, {4, 4}});
    const GpuTexture t = from_bytes(cube);
    ASSERT_NE(rec(t), nullptr);
    EXPECT_EQ(rec(t)->mip_count, 3u);
    EXPECT_EQ(gpu_get_texture_kind(t), (u32)GPU_TEXTURE_KIND_2D);
    frame();
    const u8* level0 = cube.data() + 64 + 4;                  // after the header and the imageSize word
    const u8* level1 = level0 + 6 * 64 + 4;                   // after six faces and the next imageSize
    EXPECT_EQ(texels(t, 0, 64), std::vector<u8>(level0, level0 + 64));
    EXPECT_EQ(texels(t, 1, 16), std::vector<u8>(level1, level1 + 16));
}

TEST_F(GpuTextureDataTest, CubemapsFromKtxAndRgba8Faces) {
    LogCapture log;
    GpuTextureDesc desc = {};
    const std::vector<u8> faces(4 * 4 * 4 * 6, 9);
    desc.data = faces.data();
    desc.data_type = GPU_TEXTURE_DATA_RGBA_F16;
    desc.width = 4;
    gpu_frame_stats_snapshot();  // the counts of the frame so far start at 0
    EXPECT_EQ(gpu_texture_bits(gpu_make_cubemap(&desc)), 0u);
    EXPECT_TRUE(log.has("gpu", "gpu_make_cubemap: unsupported data_type 2"));
    gpu_frame_stats_snapshot();
    GpuFrameStats counted;
    gpu_frame_stats_get(&counted);
    EXPECT_EQ(counted.bytes_uploaded, 4u * 4 * 96);

    const std::vector<u8> five = ktx_file(0x8058, 4, 4, 5, {{64, 64}});
    EXPECT_EQ(gpu_texture_bits(gpu_make_cubemap_ktx(five.data(), (u32)five.size())), 0u);
    EXPECT_TRUE(log.has("gpu", "gpu_make_cubemap_ktx: num_faces=5, expected 6"));

    // A 4 x 4 RGBA8 cube stages 6 x 1024 bytes by both paths.
    std::vector<u8> pixels(4 * 4 * 4 * 6);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = (u8)(i * 3);
    u64 head = d->upload_ring.head;
    const GpuTexture a = gpu_make_cubemap_rgba8(pixels.data(), 4, 1);
    EXPECT_EQ(d->upload_ring.head - head, 6144u);
    const std::vector<u8> ktx = ktx_file(0x8058, 4, 4, 6, {{64, 64}});
    head = (d->upload_ring.head + 511) / 512 * 512;
    const GpuTexture b = gpu_make_cubemap_ktx(ktx.data(), (u32)ktx.size());
    EXPECT_EQ(d->upload_ring.head - head, 6144u);
    frame();
    EXPECT_EQ(gpu_get_texture_kind(a), (u32)GPU_TEXTURE_KIND_CUBE);
    EXPECT_EQ(rec(b)->layer_count, 6u);
    EXPECT_EQ(texels(a, 5, 64), std::vector<u8>(pixels.begin() + 5 * 64, pixels.begin() + 6 * 64));
    const u8* face3 = ktx.data() + 68 + 3 * 64;
    EXPECT_EQ(texels(b, 3, 64), std::vector<u8>(face3, face3 + 64));
}

TEST_F(GpuTextureDataTest, BlockCompressedCubeLevelsStageWholeBlockRows) {
    // BC1 8 x 8 with levels 8, 4, 2 and 1: 2 block rows, then one block for the last three.
    const std::vector<u8> ktx = ktx_file(0x83F1, 8, 8, 6, {{32, 32}, {8, 8}, {8, 8}, {8, 8}});
    const u64 head = d->upload_ring.head;
    const GpuTexture t = gpu_make_cubemap_ktx(ktx.data(), (u32)ktx.size());
    ASSERT_NE(rec(t), nullptr);
    // Level 0: 2 block rows at pitch 256 per face; then one block row per face; every face starts on
    // a 512-byte boundary and the last ends after its 256 bytes.
    EXPECT_EQ(d->upload_ring.head - head, 6u * 512 + 17u * 512 + 256);
    frame();
    const u8* level0_face1 = ktx.data() + 68 + 32;
    EXPECT_EQ(texels(t, 4 * 1, 32), std::vector<u8>(level0_face1, level0_face1 + 32));
    const u8* level3 = ktx.data() + 68 + 6 * 32 + 4 + 6 * 8 + 4 + 6 * 8 + 4;
    EXPECT_EQ(texels(t, 3, 8), std::vector<u8>(level3, level3 + 8));
}

}  // namespace
