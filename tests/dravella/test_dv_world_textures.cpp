// World textures: the cellular noise, packing over the lanes' range slots, the 2D mip chain, the
// data sizes, and the textures a build makes (sizes, the road distance map's texels, the noise kept
// and the road distance map replaced by a second build).
#include <math.h>
#include <string.h>

#include <vector>

#include "dv_world_fixture.h"
#include "engine/gpu/gpu_device.h"
#include "engine/gpu/gpu_frame.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/gpu/shim/d3d12_shim.h"
#include "lib/random.h"

namespace {

TEST(DvWorldTextureBytes, SizesByKindFormatAndMips) {
    struct Case {
        const char* name;
        u32 kind, format, width, height, depth, mips;
        u64 bytes;
    } cases[] = {
        {"2D RGBA8 256 with 9 mips", GPU_TEXTURE_KIND_2D, GPU_TEXTURE_FORMAT_RGBA8, 256, 256, 1, 9, 349524},
        {"3D RGBA8 64 cubed", GPU_TEXTURE_KIND_3D, GPU_TEXTURE_FORMAT_RGBA8, 64, 64, 64, 1, 1048576},
        {"2D R16F 641 square", GPU_TEXTURE_KIND_2D, GPU_TEXTURE_FORMAT_R16F, 641, 641, 1, 1, 821762},
        {"an unknown format", GPU_TEXTURE_KIND_2D, 20, 256, 256, 1, 1, 0},
        {"mip count 0 counts as 1", GPU_TEXTURE_KIND_2D, GPU_TEXTURE_FORMAT_RGBA32F, 4, 2, 0, 0, 128},
        {"3D depth halves per level", GPU_TEXTURE_KIND_3D, GPU_TEXTURE_FORMAT_R8, 4, 4, 4, 3, 64 + 8 + 1},
        {"array layers on every level", GPU_TEXTURE_KIND_2D_ARRAY, GPU_TEXTURE_FORMAT_RG8, 4, 4, 6, 3, (16 + 4 + 1) * 2 * 6},
        {"levels stop at one texel", GPU_TEXTURE_KIND_2D, GPU_TEXTURE_FORMAT_R16F, 4, 1, 1, 4, (4 + 2 + 1 + 1) * 2},
        {"a zero dimension counts as 1", GPU_TEXTURE_KIND_2D, GPU_TEXTURE_FORMAT_R16F, 0, 0, 1, 1, 2},
    };
    for (const Case& c : cases) {
        GpuTextureMipsDesc d = {};
        d.kind = c.kind;
        d.format = c.format;
        d.width = c.width;
        d.height = c.height;
        d.depth_or_layers = c.depth;
        d.mip_count = c.mips;
        EXPECT_EQ(dv_world_texture_bytes(&d), c.bytes) << c.name;
    }
}

// Feature points of a period-n cellular grid from a mulberry32 state.
std::vector<f32> feature_points(u32 n, u32 seed) {
    std::vector<f32> p((size_t)n * n * n * 3);
    for (f32& v : p) v = (f32)rng_mulberry32(&seed);
    return p;
}

TEST(DvWorldNoise, CellularNoiseIsZeroOnAFeaturePointAtMostOneAndTiles) {
    const u32 n = 4;
    std::vector<f32> p = feature_points(n, 1340);
    // Cell (1, 2, 3)'s point, and the same point one period away in every direction.
    const u32 k = 1 + n * (2 + n * 3);
    const f64 x = 1.0 + (f64)p[3 * k], y = 2.0 + (f64)p[3 * k + 1], z = 3.0 + (f64)p[3 * k + 2];
    EXPECT_EQ(dv_worley3(p.data(), n, x, y, z), 0.0);
    EXPECT_NEAR(dv_worley3(p.data(), n, x - n, y + n, z + 2.0 * n), 0.0, 1e-9);
    u32 state = 7;
    for (u32 i = 0; i < 2000; ++i) {
        const f64 a = rng_mulberry32(&state) * 3 * n - n, b = rng_mulberry32(&state) * n, c = rng_mulberry32(&state) * n;
        const f64 v = dv_worley3(p.data(), n, a, b, c);
        ASSERT_GE(v, 0.0);
        ASSERT_LE(v, 1.0);
        ASSERT_NEAR(dv_worley3(p.data(), n, a + n, b, c - n), v, 1e-9) << a << " " << b << " " << c;
    }
    // Points all in the far corner of their cells: the middle of a cell is still within 1.
    std::vector<f32> corner((size_t)n * n * n * 3, 0.999f);
    EXPECT_LE(dv_worley3(corner.data(), n, 0.5, 0.5, 0.5), 1.0);
}

// A generator with only the 2D noise buffers (the packing and mip steps' inputs).
struct NoiseBuffers {
    std::vector<f32> planes = std::vector<f32>(4 * DV_NOISE2D_TEXELS, 0.0f);
    std::vector<f32> ranges = std::vector<f32>(DV_NOISE_RANGE_SLOTS * DV_NOISE_RANGE_FLOATS);
    std::vector<u8> texels = std::vector<u8>(DV_NOISE2D_BYTES, 0);
    DvTerrainGen g = {};
    NoiseBuffers() {
        for (u32 s = 0; s < DV_NOISE_RANGE_SLOTS; ++s)
            for (u32 k = 0; k < 4; ++k) {
                f32* r = &ranges[s * DV_NOISE_RANGE_FLOATS];
                r[k] = r[8 + k] = 1e30f;
                r[4 + k] = r[12 + k] = -1e30f;
            }
        g.planes2d = planes.data();
        g.noise_ranges = ranges.data();
        g.texels2d = texels.data();
    }
    f32* plane(u32 k) { return &planes[(size_t)k * DV_NOISE2D_TEXELS]; }
    // The 2D minimum and maximum of channel k in a lane's slot.
    void range(u32 slot, u32 k, f32 lo, f32 hi) {
        ranges[slot * DV_NOISE_RANGE_FLOATS + 8 + k] = lo;
        ranges[slot * DV_NOISE_RANGE_FLOATS + 12 + k] = hi;
    }
};

TEST(DvWorldNoise, PackingStretchesEachChannelOverAllSlots) {
    NoiseBuffers b;
    // R spans -2 .. 6 with its minimum in lane 3's slot and its maximum in lane 40's; G is 0.25
    // everywhere (equal values pack to 0); B rises over the row; A is only seen by lane 0.
    for (u32 i = 0; i < DV_NOISE2D_TEXELS; ++i) {
        b.plane(0)[i] = (i % 3 == 0) ? -2.0f : (i % 3 == 1 ? 6.0f : 2.0f);
        b.plane(1)[i] = 0.25f;
        b.plane(2)[i] = (f32)(i % 256) / 255.0f;
        b.plane(3)[i] = 1.0f;
    }
    b.range(3, 0, -2.0f, 2.0f);
    b.range(40, 0, 2.0f, 6.0f);
    b.range(5, 1, 0.25f, 0.25f);
    b.range(0, 2, 0.0f, 1.0f);
    b.range(0, 3, 1.0f, 1.0f);
    // Packed in two shares, as two lanes would.
    dv_noise_pack(&b.g, 0, 0, 1000);
    dv_noise_pack(&b.g, 0, 1000, DV_NOISE2D_TEXELS);
    for (u32 i : {0u, 1u, 2u, 255u, 256u, 65535u}) {
        const u8* t = &b.texels[4 * i];
        EXPECT_EQ(t[0], i % 3 == 0 ? 0 : (i % 3 == 1 ? 255 : 128)) << i;
        EXPECT_EQ(t[1], 0) << i;
        EXPECT_EQ(t[2], (u8)(i % 256)) << i;
        EXPECT_EQ(t[3], 0) << i;
    }
}

TEST(DvWorldNoise, TheLastMipIsTheRoundedAverageOfTheTwoByTwoAboveIt) {
    NoiseBuffers b;
    u32 state = 99;
    for (u32 i = 0; i < DV_NOISE2D_TEXELS * 4; ++i) b.texels[i] = (u8)(rng_mulberry32(&state) * 256.0);
    dv_noise2d_mips(&b.g);
    // Level offsets: each level right after the previous one.
    u64 offset[DV_NOISE2D_MIPS] = {};
    for (u32 l = 1; l < DV_NOISE2D_MIPS; ++l) offset[l] = offset[l - 1] + (u64)(256 >> (l - 1)) * (256 >> (l - 1)) * 4;
    EXPECT_EQ(offset[8] + 4, (u64)DV_NOISE2D_BYTES);
    const u8* two = &b.texels[offset[7]];
    const u8* one = &b.texels[offset[8]];
    for (u32 k = 0; k < 4; ++k) EXPECT_EQ(one[k], (two[k] + two[4 + k] + two[8 + k] + two[12 + k] + 2) >> 2) << k;
    // Level 1 texel (3, 5) from level 0.
    const u8* l0 = &b.texels[0];
    const u8* l1 = &b.texels[offset[1]];
    for (u32 k = 0; k < 4; ++k) {
        const u32 sum = l0[(10 * 256 + 6) * 4 + k] + l0[(10 * 256 + 7) * 4 + k] + l0[(11 * 256 + 6) * 4 + k] + l0[(11 * 256 + 7) * 4 + k];
        EXPECT_EQ(l1[(5 * 128 + 3) * 4 + k], (sum + 2) >> 2) << k;
    }
    // A mip chain of one constant stays that constant.
    memset(b.texels.data(), 77, DV_NOISE2D_TEXELS * 4);
    dv_noise2d_mips(&b.g);
    EXPECT_EQ(b.texels[DV_NOISE2D_BYTES - 1], 77);
}

// The record of a texture on the stand-in device.
const GpuTextureRecord* texture_record(GpuTexture t) { return handle_array_get(&gpu_device()->textures, gpu_texture_bits(t)); }

TEST(DvWorld, ABuildMakesItsTexturesAndASecondBuildKeepsTheNoise) {
    DvChild r = dv_run_child(2, [] {
        dv_world_start_small(1, 360.0f, 6.0f);
        dv_keep_dressing_out();
        dv_frames(1, 1.0f / 60.0f);
        dv_load()->hold = 0;
        DV_CHECK(dv_frames_until_stage(6, 20) != ~0u);
        const DvWorldTextures first = *dv_textures();
        const DvHeightfield* hf = dv_hf();
        DV_CHECK(hf->dimension == 61);
        DV_CHECK(first.made == 1 && first.strata_period == 52.0f);
        DV_CHECK(first.strata.gen != 0 && memcmp(&first.strata, &dv_get<DvCircuits>("DvCircuits")->band_textures[0], 8) == 0);
        const GpuTextureRecord* n3 = texture_record(first.noise3d);
        const GpuTextureRecord* n2 = texture_record(first.noise2d);
        const GpuTextureRecord* rd = texture_record(first.road_dist);
        DV_CHECK(n3 && n2 && rd);
        DV_CHECK(n3->width == 64 && n3->height == 64 && n3->mip_count == 1);
        DV_CHECK(gpu_get_texture_kind(first.noise3d) == GPU_TEXTURE_KIND_3D);
        DV_CHECK(n2->width == 256 && n2->height == 256 && n2->mip_count == 9);
        DV_CHECK(rd->width == 61 && rd->height == 61 && rd->mip_count == 1);

        // The road distance map holds the heightfield's distances as truncated half floats.
        gpu_begin_frame();
        gpu_end_frame();
        std::vector<u16> texels(61 * 61);
        DV_CHECK(d3d12_shim_read_subresource(rd->resource, 0, texels.data(), texels.size() * 2));
        u32 near_road = 0;
        for (u32 i = 0; i < texels.size(); ++i) {
            DV_CHECK(texels[i] == dv_half_truncate(hf->road_distance[i]));
            near_road += hf->road_distance[i] < 255.0f;
        }
        DV_CHECK(near_road > 0);
        // The 2D noise's last mip level is the rounded average of the 2 x 2 above it.
        u8 two[16], one[4];
        DV_CHECK(d3d12_shim_read_subresource(n2->resource, 7, two, sizeof two));
        DV_CHECK(d3d12_shim_read_subresource(n2->resource, 8, one, sizeof one));
        for (u32 k = 0; k < 4; ++k) DV_CHECK(one[k] == ((two[k] + two[4 + k] + two[8 + k] + two[12 + k] + 2) >> 2));
        // Every channel of the 3D noise is stretched over the whole byte range.
        std::vector<u8> voxels(64 * 64 * 64 * 4);
        DV_CHECK(d3d12_shim_read_subresource(n3->resource, 0, voxels.data(), voxels.size()));
        for (u32 k = 0; k < 4; ++k) {
            u8 lo = 255, hi = 0;
            for (size_t i = k; i < voxels.size(); i += 4) lo = voxels[i] < lo ? voxels[i] : lo, hi = voxels[i] > hi ? voxels[i] : hi;
            DV_CHECK(lo == 0 && hi == 255);
        }

        // A second build: stage 2 without the noise, the same noise textures, a new road map.
        dv_load()->rebuild = 1;
        dv_frames(2, 1.0f / 60.0f);
        DV_CHECK(dv_load()->build_count == 2 && dv_load()->stage == 2);
        DV_CHECK(dv_get<DvTerrainGen>("DvTerrainGen")->make_textures == 0);
        DV_CHECK(dv_get<DvTerrainGen>("DvTerrainGen")->planes3d == nullptr);
        DV_CHECK(dv_textures()->road_dist.gen == 0);
        DV_CHECK(dv_frames_until_stage(6, 20) != ~0u);
        const DvWorldTextures second = *dv_textures();
        DV_CHECK(memcmp(&second.noise3d, &first.noise3d, 8) == 0 && memcmp(&second.noise2d, &first.noise2d, 8) == 0);
        DV_CHECK(second.road_dist.gen != 0 && memcmp(&second.road_dist, &first.road_dist, 8) != 0);
        DV_CHECK(texture_record(first.road_dist) == nullptr || texture_record(first.road_dist) != texture_record(second.road_dist));
        DV_CHECK(second.made == 1);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
}

}  // namespace
