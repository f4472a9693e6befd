// Fog and height fog: the optical depth, the slice mapping, the FOG slot rules between "kx_fog" and
// "kx_height_fog", the volume per quality level and the frame's blocks and froxel dispatch.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include "engine/rendering/camera.h"
#include "engine/rendering/features/fog.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/rendering/renderer_size.h"
#include "engine/rendering/renderer_uniforms.h"
#include "frame_test_support.h"
#include "lib/hash.h"
#include "engine/gpu/shim/d3d12_shim.h"
#include "renderer_test_support.h"

namespace feat_fog {

TEST(FeatFog, OpticalDepthAndSliceMapping) {
    // The three values are density, base height and falloff, as the worked case below shows: the
    // defaults checked at the end of this test carry the same density and falloff.
    const f32 p[3] = {0.0025f, 0.0f, 0.13815494f};
    EXPECT_NEAR(height_fog_optical_depth(p, 10.0f, 0.0f, 100.0f), 0.0627973f, 1e-6f);
    EXPECT_NEAR(height_fog_optical_depth(p, 0.0f, 1.0f, 10.0f), 0.0135502f, 1e-6f);
    // Above the base height with a level ray: rho exp(-(a - y0) k) L.
    const f32 q[3] = {0.01f, 2.0f, 0.5f};
    // With density 0.01, base 2 and falloff 0.5, a level ray at height 5 over 40 units expects
    // 0.01 x exp(-1.5) x 40, about 0.0893.
    EXPECT_NEAR(height_fog_optical_depth(q, 5.0f, 0.0f, 40.0f), 0.01f * expf(-3.0f * 0.5f) * 40.0f, 1e-6f);
    // Entirely below the base: density times length.
    EXPECT_NEAR(height_fog_optical_depth(q, 0.0f, 0.0f, 40.0f), 0.4f, 1e-6f);
    // A ray going down through the base is partly below.
    f32 down = height_fog_optical_depth(q, 4.0f, -0.5f, 10.0f);
    // The downward ray from 4 must gather more than the level one from the same height, yet less
    // than 0.1, which is 0.01 x 10 with all ten units below the base.
    EXPECT_GT(down, height_fog_optical_depth(q, 4.0f, 0.0f, 10.0f));
    EXPECT_LT(down, 0.1f);

    HeightFogSliceMapping m = height_fog_slice_mapping(0.1f, 1000.0f, 64.0f, 1.0f);
    EXPECT_FLOAT_EQ(m.h, 0.001f);
    // The far value expects 64.1 = 0.1 + 64, the near plane plus the volume distance, while the
    // second mapping's far of 20 stays 20; both fit the smaller of far and that sum.
    EXPECT_FLOAT_EQ(m.far, 64.1f);
    // Round trip slice -> depth -> slice, and a near-linear spread at uniformity 1.
    for (f32 z : {0.5f, 10.0f, 64.0f}) {
        // The slice coordinate is log2(z - offset) x scale + bias, and offset + exp2(sc x o) / h
        // turns it back into a depth; the round trip must land within 1% of z.
        f32 sc = log2f(z - m.offset) * m.scale + m.bias;
        EXPECT_NEAR(m.offset + exp2f(sc * m.o) / m.h, z, 1e-2f * z);
    }
    f32 mid = log2f(32.05f - m.offset) * m.scale + m.bias;
    // At uniformity 1 a depth of 32.05 is expected near the middle slice coordinate, 0.5 within
    // 0.02.
    EXPECT_NEAR(mid, 0.5f, 0.02f);
    m = height_fog_slice_mapping(0.1f, 20.0f, 64.0f, 0.75f);
    EXPECT_FLOAT_EQ(m.far, 20.0f);
    EXPECT_FLOAT_EQ(m.h, 0.5f);
    // The far value must map to a slice coordinate of 1 and the near plane 0.1 to 0.
    EXPECT_NEAR(log2f(m.far - m.offset) * m.scale + m.bias, 1.0f, 1e-5f);
    EXPECT_NEAR(log2f(0.1f - m.offset) * m.scale + m.bias, 0.0f, 1e-5f);

    HeightFogParams d;
    height_fog_params_default(&d);
    EXPECT_EQ(d.density, 0.0025f);
    EXPECT_EQ(d.height_falloff, 0.13815494f);
    EXPECT_EQ(d.max_distance, 5000.0f);
    EXPECT_EQ(d.volume_distance, 64.0f);
    EXPECT_EQ(d.slice_uniformity, 0.75f);
    EXPECT_EQ(d.albedo.a, 1.0f);
}

// Returns the _KxFogInput uniform bytes as a FogInputBlock, or null when the block is missing or
// smaller than the struct, so callers can assert before reading any field.
const FogInputBlock* fog_block(RendererState* r) {
    RendererUniformBlock* b = renderer_uniform_block(r, fnv1a32_cstr("_KxFogInput"));
    return b && b->size >= sizeof(FogInputBlock) ? (const FogInputBlock*)b->data : nullptr;
}

using FeatFogRenderer = RendererFixture;

TEST_F(FeatFogRenderer, DistanceFogOwnsTheSlotUntilHeightFogArrives) {
    display(1280, 720);
    RendererState* r = init();
    // The fields are mode, colour, density 0.03, start 5 and end 300.
    RendererFogDesc d = {RENDERER_FOG_EXP2, {0.5f, 0.02f, 1.0f, 1.0f}, 0.03f, 5.0f, 300.0f};
    renderer_set_fog(r, &d);
    RendererFeatureHandle fog = renderer_find_feature(r, "kx_fog");
    ASSERT_NE(fog, 0u);
    EXPECT_EQ(renderer_lighting_slot_owned(r, FOG_LIGHTING_SLOT), fog);
    const FogInputBlock* b = fog_block(r);
    ASSERT_NE(b, nullptr);
    // The block holds colour converted with the sRGB-to-linear curve: 0.5 becomes about 0.214, and
    // 0.02, in the linear segment, becomes 0.02 / 12.92.
    EXPECT_NEAR(b->color[0], 0.21404114f, 1e-6f);
    EXPECT_NEAR(b->color[1], 0.02f / 12.92f, 1e-7f);
    EXPECT_EQ(b->color[2], 1.0f);
    EXPECT_EQ(b->density, 0.03f);
    EXPECT_EQ(b->start, 5.0f);
    EXPECT_EQ(b->end, 300.0f);
    EXPECT_EQ(b->mode, (u32)RENDERER_FOG_EXP2);
    // No frame has run yet, so the rotation expects 0; the frame test below expects it to be
    // non-zero after a frame.
    EXPECT_EQ(b->inv_view_proj_rotation[0], 0.0f);

    // A second call updates the same feature.
    d.density = 0.5f;
    renderer_set_fog(r, &d);
    EXPECT_EQ(renderer_find_feature(r, "kx_fog"), fog);
    EXPECT_EQ(fog_block(r)->density, 0.5f);

    // The height fog removes it; renderer_set_fog then changes nothing.
    Allocator* a = &r->allocator;
    // Adding height fog is expected to remove kx_fog and hand FOG_LIGHTING_SLOT to the new
    // feature.
    RendererFeatureHandle hf = renderer_fog_add(r, a, nullptr);
    ASSERT_NE(hf, 0u);
    EXPECT_EQ(renderer_find_feature(r, "kx_fog"), 0u);
    EXPECT_EQ(renderer_lighting_slot_owned(r, FOG_LIGHTING_SLOT), hf);
    // With height fog present, renderer_set_fog is expected not to bring kx_fog back.
    renderer_set_fog(r, &d);
    EXPECT_EQ(renderer_find_feature(r, "kx_fog"), 0u);
}

TEST_F(FeatFogRenderer, HeightFogDefaultsSettersAndVolumePerQuality) {
    display(1280, 720);
    RendererState* r = init();
    RendererFeatureHandle h = renderer_fog_add(r, &r->allocator, nullptr);
    ASSERT_NE(h, 0u);
    RendererFeatureSlot* slot = renderer_feature_slot(r, h);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->flags, (u32)RENDERER_FEATURE_READS_DEPTH);
    EXPECT_EQ(slot->order, -1000000);
    EXPECT_EQ(slot->lighting_slots, 1u << 7);
    ASSERT_EQ(slot->output_count, 1u);
    EXPECT_STREQ(slot->outputs[0].name, "kx_fog_volume");
    EXPECT_EQ(slot->outputs[0].texture_kind, 3u);

    for (u32 level = 0; level < 4; ++level) {
        slot = renderer_feature_slot(r, h);
        // The slot pointer is fetched again after each quality call rather than reused from before
        // it.
        slot->quality(r, level, slot->user);
        slot = renderer_feature_slot(r, h);
        u64 volume = slot->outputs[0].published;
        // Levels 0 and 1 expect no published volume; levels 2 and 3 expect one whose width and
        // height are ceil(render size / 8).
        if (level < 2) {
            EXPECT_EQ(volume, 0u) << level;
            continue;
        }
        ASSERT_NE(volume, 0u) << level;
        GpuTextureInfo info = {};
        // The published handle is split into its low and high 32 bits to form the GpuTexture.
        ASSERT_TRUE(gpu_get_texture_desc(GpuTexture{(u32)volume, (u32)(volume >> 32)}, &info));
        u32 w = 0, hh = 0;
        renderer_get_render_size(r, &w, &hh);
        EXPECT_EQ(info.width, (w + 7) / 8);
        EXPECT_EQ(info.height, (hh + 7) / 8);
    }
    // Back to low quality: the volume goes.
    slot->quality(r, 0, slot->user);
    EXPECT_EQ(renderer_feature_slot(r, h)->outputs[0].published, 0u);

    HeightFogParams p;
    height_fog_params_default(&p);
    p.density = 0.5f;
    renderer_set_height_fog(r, &p);
    // These calls carry no expectations: a null pointer and a removed feature only have to be
    // accepted.
    renderer_set_height_fog(r, nullptr);
    renderer_remove_feature(r, h);
    renderer_set_height_fog(r, &p);  // nothing without the feature
}

using FeatFogFrame = FrameFixture;

// The froxel blocks uploaded so far: 624-byte compute uniform uploads carrying the 6/7 weight.
std::vector<FogFroxelBlock> froxel_uploads() {
    // Each recorded SetComputeRootConstantBufferView line ends with a GPU address; the address is
    // looked up in every frame slot's uniform chain, and a whole FogFroxelBlock lying inside a
    // chain block is copied out and kept only if its history weight matches.
    std::vector<FogFroxelBlock> out;
    GpuDevice* d = gpu_device();
    for (u32 i = 0; i < d3d12_shim_recorded_count(); ++i) {
        std::string line = d3d12_shim_recorded(i);
        // rfind with a start position of 0 returns 0 only when the line begins with that prefix.
        if (line.rfind("SetComputeRootConstantBufferView", 0) != 0) continue;
        const u64 address = strtoull(line.substr(line.rfind(' ') + 1).c_str(), nullptr, 10);
        for (u32 slot = 0; slot < GPU_FRAME_SLOTS; ++slot) {
            const GpuUniformChain& c = d->uniform_chains[slot];
            for (u32 b = 0; b < c.count; ++b) {
                const GpuUniformChainBlock& k = c.blocks[b];
                if (address < k.gpu_address || address + sizeof(FogFroxelBlock) > k.gpu_address + k.size) continue;
                FogFroxelBlock f;
                memcpy(&f, k.cpu + (address - k.gpu_address), sizeof f);
                if (f.history_weight == 0.85714287f) out.push_back(f);
            }
        }
    }
    return out;
}

TEST_F(FeatFogFrame, HeightFogSetsItsBlockAndRunsTheFroxelPassAtHighQuality) {
    RendererInitDesc desc = {};
    desc.quality_mode = 1;  // fixed: the test sets the levels, the quality controller stays out
    RendererState* r = init(desc);
    HeightFogParams p;
    height_fog_params_default(&p);
    p.base_height = 3.0f;
    p.albedo = ColorF32{0.5f, 0.5f, 0.5f, 1.0f};
    RendererFeatureHandle h = renderer_fog_add(r, &r->allocator, &p);
    ASSERT_NE(h, 0u);
    Camera cam;
    camera_init(&cam, nullptr);
    RendererDrawDesc d = {};
    d.view = &cam;

    // Low quality: no volume, the analytic block only.
    RendererFeatureSlot* slot = renderer_feature_slot(r, h);
    slot->quality(r, 0, slot->user);
    std::vector<std::string> work = frame(r, &d);
    const FogInputBlock* b = fog_block(r);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->mode, 4u);
    EXPECT_EQ(b->volume_built, 0u);
    EXPECT_EQ(b->slice_count, 0u);
    EXPECT_EQ(b->base_height, 3.0f);
    EXPECT_NEAR(b->color[0], 0.21404114f, 1e-6f);
    EXPECT_EQ(b->max_distance, 5000.0f);
    EXPECT_NE(b->inv_view_proj_rotation[0], 0.0f);
    u32 w = 0, hh = 0;
    renderer_get_render_size(r, &w, &hh);
    // The froxel volume has one column per 8 pixels and is dispatched in 8 x 8 groups; a 1280 x
    // 720 render size would give 160 x 90 froxels and "Dispatch 20 12 1".
    const u32 cols = (w + 7) / 8, rows = (hh + 7) / 8;
    char expect[64];
    snprintf(expect, sizeof expect, "Dispatch %u %u 1", (cols + 7) / 8, (rows + 7) / 8);
    // At level 0 no recorded line may match the froxel dispatch.
    for (const std::string& line : work) EXPECT_NE(line, expect);

    // High quality: 64 slices, one froxel dispatch of ceil(columns / 8) x ceil(rows / 8).
    slot = renderer_feature_slot(r, h);
    slot->quality(r, 2, slot->user);
    // Pending pipeline compiles are waited for and polled before the frames, and two frames run so
    // that the second has the first as history.
    gpu_compile_jobs_wait();
    gpu_compile_jobs_poll();
    work = frame(r, &d);
    work = frame(r, &d);
    u32 dispatches = 0;
    // Each comparison adds 1 on a match, so exactly one froxel dispatch is expected in the second
    // frame.
    for (const std::string& line : work) dispatches += line == expect;
    EXPECT_EQ(dispatches, 1u);
    b = fog_block(r);
    EXPECT_EQ(b->volume_built, 1u);
    EXPECT_EQ(b->slice_count, 64u);
    EXPECT_FLOAT_EQ(b->inv_volume_width, 1.0f / cols);
    EXPECT_FLOAT_EQ(b->inv_volume_height, 1.0f / rows);
    EXPECT_GT(b->volume_far, 0.0f);
    EXPECT_NE(b->volume_index, 0u);

    // The froxel block of the second high-quality frame: history used, jitter of frame 1.
    std::vector<FogFroxelBlock> blocks = froxel_uploads();
    ASSERT_FALSE(blocks.empty());
    // back() is the last matching upload, the one from the second high-quality frame.
    const FogFroxelBlock& f = blocks.back();
    EXPECT_EQ(f.volume_size[0], cols);
    EXPECT_EQ(f.volume_size[1], rows);
    EXPECT_EQ(f.volume_size[2], 64u);
    EXPECT_EQ(f.slice_count, 64u);
    EXPECT_EQ(f.history_used, 1u);
    EXPECT_EQ(f.jitter[0], -0.3294593f);
    EXPECT_EQ(f.jitter[2], 0.2142857f);
    EXPECT_EQ(f.density, 0.0025f);
    EXPECT_EQ(f.base_height, 3.0f);
    EXPECT_EQ(f.cascade_count, 0u);
    // The renderer's default light shines down along normalise(-4, -10, -3): the sun is up there.
    EXPECT_NEAR(f.sun_direction[1], 10.0f / sqrtf(125.0f), 1e-5f);
    EXPECT_GT(f.sun_color[0], 0.0f);
    // o, inv_h and prev_scale are checked against a mapping built from the block's own near plane,
    // a far of 10000 and the 64 and 0.75 defaults.
    HeightFogSliceMapping m = height_fog_slice_mapping(f.near_plane, 10000.0f, 64.0f, 0.75f);
    EXPECT_FLOAT_EQ(f.o, m.o);
    EXPECT_FLOAT_EQ(f.inv_h, 1.0f / m.h);
    EXPECT_FLOAT_EQ(f.prev_scale, m.scale);
}

}  // namespace feat_fog
