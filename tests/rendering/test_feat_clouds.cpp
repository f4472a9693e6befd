// kx_clouds: the blocks, layer span and gaps, shadow centre, patterns, cascades, quality paths,
// noise generation once and the march with its history.
#include <gtest/gtest.h>
#include <math.h>

#include "engine/rendering/features/clouds/clouds_feature.h"
#include "engine/rendering/features/sky/atmosphere.h"
#include "engine/rendering/renderer_settings.h"
#include "sky_test_support.h"

namespace test_feat_clouds {

// The tile size decides everything here: null, 0 and -5 each return the defaults byte for byte, so
// the coverage of 0.9 set on the zero and negative copies is dropped along with the bad tile size.
// memcmp compares the whole struct, padding included.
TEST(CloudsModel, NullOrNonPositiveTileSizeGiveTheDefaults) {
    CloudsParams def;
    clouds_params_default(&def);
    CloudsParams zero = def;
    zero.weather_tile_size = 0.0f;
    zero.coverage = 0.9f;
    CloudsParams negative = zero;
    negative.weather_tile_size = -5.0f;
    for (const CloudsParams* in : {(const CloudsParams*)nullptr, (const CloudsParams*)&zero, (const CloudsParams*)&negative}) {
        CloudsParams p = clouds_params_or_default(in);
        EXPECT_EQ(memcmp(&p, &def, sizeof p), 0);
    }
    EXPECT_EQ(def.layers[2].altitude, 7500.0f);
    EXPECT_EQ(def.layers[2].shadow, 0);
    EXPECT_EQ(def.layers[0].density_profile.linear_term, 0.75f);
    EXPECT_EQ(def.multi_scattering_octaves, 8u);
}

// With the defaults the span runs from 750 to 8000. Setting every layer's height to zero collapses
// it to 0 and 0. The block built from those layers then carries zero at 348 and 364, where
// BlockWords finds the span, and at 208.
TEST(CloudsModel, SpanAndGaps) {
    CloudsParams p;
    clouds_params_default(&p);
    f32 lo, hi;
    clouds_layer_span(&p, &lo, &hi);
    EXPECT_EQ(lo, 750.0f);
    EXPECT_EQ(hi, 8000.0f);
    CloudsParams off = p;
    for (CloudLayerParams& l : off.layers) l.height = 0.0f;
    clouds_layer_span(&off, &lo, &hi);
    EXPECT_EQ(lo, 0.0f);
    EXPECT_EQ(hi, 0.0f);
    CloudsFrame f = {};
    f.planet_radius = 1.0f;
    CloudsBlock b;
    clouds_block(&b, &off, &f);
    const u8* bytes = (const u8*)&b;
    EXPECT_EQ(sky_f32(bytes, 348), 0.0f);
    EXPECT_EQ(sky_f32(bytes, 364), 0.0f);
    EXPECT_EQ(sky_f32(bytes, 208), 0.0f);
}

// The 448 bytes for the defaults seen from (100, 50, -20) with a sun straight up.
TEST(CloudsModel, BlockWords) {
    CloudsParams p;
    clouds_params_default(&p);
    p.wind = v2{10.0f, -5.0f};
    p.ground_height = 20.0f;
    CloudsFrame f = {};
    f.sun_direction = v3{0.0f, 1.0f, 0.0f};
    f.planet_radius = 6360000.0f;
    f.camera_position = v3{100.0f, 50.0f, -20.0f};
    f.sun_color = v3{1.0f, 2.0f, 3.0f};
    f.time = 20.0f;
    f.path = 2;
    f.weather_index = 11;
    f.shadow_index = 12;
    f.resolved_index = 13;
    f.target_height = 180.0f;
    f.projection_y_scale = 2.0f;
    f.has_depth = 1;
    CloudsBlock b;
    clouds_block(&b, &p, &f);
    const u8* w = (const u8*)&b;
    struct Case {
        u32 offset;
        f32 value;
    } cases[] = {
        {0, 750.0f},     {8, 7500.0f},   {12, 0.0f},     {16, 1400.0f},  {20, 2200.0f},   {24, 8000.0f},  {28, 0.0f},
        {32, 0.2f},      {40, 0.003f},   {44, 0.0f},     {48, 1.0f},     {56, 0.4f},      {64, 1.0f},     {72, 0.0f},
        {96, 0.35f},     {112, 0.6f},    {120, 0.5f},    {160, 0.75f},   {176, 0.25f},    {192, 1.0f},    {196, 1.0f},
        {200, 0.0f},     {204, 0.0f},    {208, 2200.0f}, {212, 0.0f},    {224, 7500.0f},  {228, 0.0f},    {240, 0.7f},
        {244, -0.2f},    {260, 1.0f},    {268, 6360000.0f}, {272, 100.0f}, {276, 30.0f + 6360000.0f}, {280, -20.0f}, {284, 0.3f},
        {292, 2.0f},     {300, 1.0f},    {304, 1.0f / 3333.3333f}, {316, 0.0f}, {332, 350.0f}, {344, 1.0f / 166.66667f},
        {348, 750.0f},   {364, 8000.0f}, {368, 1e-5f},   {376, 10.0f * -20.0f / 100000.0f}, {380, -5.0f * -20.0f / 100000.0f},
        {384, 20.0f},    {392, 1.0f},    {416, 2.0f / 360.0f}, {420, 512.0f}, {424, 1.0f},
    };
    // Bytes 272 to 280 hold the camera (100, y, -20). Here y is 30 + 6360000, which matches the
    // camera height 50, less ground_height 20, raised by the planet radius. EXPECT_FLOAT_EQ allows
    // a few ulps, so the large radius still compares.
    for (const Case& c : cases) EXPECT_FLOAT_EQ(sky_f32(w, c.offset), c.value) << "byte " << c.offset;
    // The integer words echo the frame. The path 2 is at 396. The weather, shadow and resolved
    // indices 11, 12 and 13 are at 400, 404 and 432, and has_depth is at 436. Word 428 holds 8,
    // the default multi_scattering_octaves.
    EXPECT_EQ(sky_u32(w, 396), 2u);
    EXPECT_EQ(sky_u32(w, 400), 11u);
    EXPECT_EQ(sky_u32(w, 404), 12u);
    EXPECT_EQ(sky_u32(w, 428), 8u);
    EXPECT_EQ(sky_u32(w, 432), 13u);
    EXPECT_EQ(sky_u32(w, 436), 1u);
    // These are read as u32, so a stored -0.0f would fail here where a float comparison would
    // pass.
    for (u32 zero : {252u, 320u, 324u, 328u, 352u, 356u, 360u, 408u, 412u, 440u, 444u}) EXPECT_EQ(sky_u32(w, zero), 0u) << zero;
}

TEST(CloudsModel, ShadowCentreSnapsTo32Metres) {
    struct Case {
        v3 camera;
        f32 x, z;
    } cases[] = {{{100.0f, 0.0f, -17.0f}, 96.0f, -32.0f}, {{31.9f, 9.0f, 32.0f}, 0.0f, 32.0f}, {{-0.5f, 0.0f, 64.1f}, -32.0f, 64.0f}};
    // Each case floors x and z to a multiple of 32: 100 goes to 96, -17 to -32, -0.5 to -32 and
    // 64.1 to 64. Negative values therefore move down, not toward zero. The camera's y is ignored,
    // and the returned v2 carries z in its y.
    for (const Case& c : cases) {
        v2 centre = clouds_shadow_centre(c.camera, 512);
        EXPECT_EQ(centre.x, c.x);
        EXPECT_EQ(centre.y, c.z);
    }
}

TEST(CloudsModel, PatternIndices) {
    const u32 first[16] = {0, 2, 0, 2, 1, 3, 1, 3, 0, 2, 0, 2, 1, 3, 1, 3};
    const u32 second[16] = {0, 2, 2, 0, 1, 3, 3, 1, 1, 3, 3, 1, 0, 2, 2, 0};
    // clouds_pattern maps each e in 0..15 to two indices in 0..3 given by these tables. The frame
    // test reads e = 1, which gives 2 and 2.
    for (u32 e = 0; e < 16; ++e) {
        u32 a, b;
        clouds_pattern(e, &a, &b);
        EXPECT_EQ(a, first[e]) << e;
        EXPECT_EQ(b, second[e]) << e;
    }
}

TEST(CloudsModel, CascadesSplitAndSnap) {
    CloudsCascades c;
    clouds_cascades(&c, 3, 512, 0.3f, 50000.0f, v3{10.0f, 5.0f, 3.0f}, v3{0.0f, 0.0f, -1.0f}, 1.0f, 1.7777f, v3{0.0f, 1.0f, 0.0f});
    ASSERT_EQ(c.count, 3u);
    const f32 lo = 0.3f, far = 50000.0f;
    for (u32 i = 0; i < 3; ++i) {
        f32 t = (i + 1) / 3.0f;
        // Each split mixes 0.6 of the logarithmic split lo * (far / lo)^t with 0.4 of the uniform
        // one. For the last cascade t = 1, both terms reduce to far, and 0.6 * 50000 + 0.4 * 50000
        // gives exactly the 50000 checked after the loop.
        f32 split = 0.6f * lo * powf(far / lo, t) + 0.4f * ((far - lo) * t + lo);
        EXPECT_NEAR(c.splits[i], split, split * 1e-5f) << i;
        // The light's lateral axes are x and z (the sun is straight up: the auxiliary axis is x).
        f32 texel = 2.0f * c.radius[i] / 512.0f;
        // A texel spans the cascade's diameter, 2 * radius, over the 512 texels. The centre's z
        // divided by that must be a whole number, which shows the centre is snapped to the texel
        // grid.
        f32 lateral = c.centre[i].z / texel;
        EXPECT_NEAR(lateral, roundf(lateral), 1e-3f) << i;
    }
    EXPECT_NEAR(c.splits[2], far, far * 1e-5f);
}

struct CloudsFrameTest : SkyFrameFixture {
    RendererState* r = nullptr;
    CloudsFeature* s = nullptr;
    // Builds a renderer with clouds on and the atmosphere on or off, then fetches the clouds
    // feature. ASSERT only returns from start, so a null feature makes later dereferences of s
    // unsafe.
    void start(b32 atmosphere) {
        RendererInitDesc d = {};
        d.clouds_enabled = 1;
        d.sky_atmosphere_enabled = atmosphere;
        r = init(d);
        s = renderer_clouds_feature(r);
        ASSERT_NE(s, nullptr);
    }
};

TEST_F(CloudsFrameTest, NoiseOnceShadowEveryFrameFlatPath) {
    start(0);
    sky_quality(r, "kx_clouds", RENDERER_QUALITY_MEDIUM);
    EXPECT_EQ(sky_published(r, "kx_clouds", "kx_clouds"), s->weather);
    EXPECT_EQ(sky_published(r, "kx_clouds", "kx_cloud_shadow"), s->shadow_map);
    const std::vector<std::string> first = {"Dispatch 32 32 32", "Dispatch 8 8 8", "Dispatch 32 32 1", "Dispatch 64 64 1",
                                            "Dispatch 32 32 1",  "Dispatch 16 16 1", "Dispatch 8 8 1",  "Dispatch 4 4 1",
                                            "Dispatch 2 2 1",    "Dispatch 1 1 1",   "Dispatch 1 1 1",  "Dispatch 1 1 1",
                                            "Dispatch 1 1 1",    "Dispatch 64 64 1"};
    // The first frame runs fourteen compute dispatches and the second frame only the last of them.
    // So everything before it is one-time work, and the 64 x 64 x 1 dispatch repeats each frame.
    EXPECT_EQ(dispatches(run(r)), first);
    EXPECT_EQ(dispatches(run(r)), (std::vector<std::string>{"Dispatch 64 64 1"}));
    const u8* b = sky_block(r, "_KxClouds");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(sky_block_size(r, "_KxClouds"), 448u);
    // At medium quality word 396 is 1, where BlockWords passed a path of 2. Without the atmosphere
    // the planet radius is 6360000.
    EXPECT_EQ(sky_u32(b, 396), 1u);
    EXPECT_EQ(sky_f32(b, 268), 6360000.0f);  // no atmosphere
    // The sun colour is the renderer's sun input.
    RendererMainLightInput sun;
    renderer_sun_input(&sun, r);
    EXPECT_FLOAT_EQ(sky_f32(b, 288), sun.color[0] * sun.intensity);
    const u8* shadow = sky_block(r, "_KxCloudShadow");
    ASSERT_NE(shadow, nullptr);
    // The shadow block is 48 bytes. Words 32 and 36 repeat the default layer span, 750 and 8000,
    // seen in SpanAndGaps.
    EXPECT_EQ(sky_block_size(r, "_KxCloudShadow"), 48u);
    EXPECT_EQ(sky_u32(shadow, 12), 1u);
    EXPECT_FLOAT_EQ(sky_f32(shadow, 24), 1.0f / 8192.0f);
    EXPECT_EQ(sky_f32(shadow, 32), 750.0f);
    EXPECT_EQ(sky_f32(shadow, 36), 8000.0f);
}

TEST_F(CloudsFrameTest, VolumetricMarchHistoryAndQualitySwitch) {
    start(1);
    sky_quality(r, "kx_atmosphere", RENDERER_QUALITY_MEDIUM);
    sky_quality(r, "kx_clouds", RENDERER_QUALITY_ULTRA);
    ASSERT_NE(s->march_color, 0u);
    EXPECT_EQ(s->settings.cascade_resolution, 1024u);
    EXPECT_EQ(sky_published(r, "kx_clouds", "kx_clouds"), s->resolved);
    run(r);
    std::vector<std::string> d = dispatches(run(r));
    // Shadow, Beer shadows (3 x 1024 wide), the quarter-size march, the full-size resolve.
    const u32 w = s->width, h = s->height;
    const std::vector<std::string> expected = {
        "Dispatch 64 64 1", "Dispatch 384 128 1",
        "Dispatch " + std::to_string(((w + 3) / 4 + 7) / 8) + " " + std::to_string(((h + 3) / 4 + 7) / 8) + " 1",
        "Dispatch " + std::to_string((w + 7) / 8) + " " + std::to_string((h + 7) / 8) + " 1"};
    // Only the last four dispatches are compared. The Beer shadow dispatch is 384 = 3 * 1024 / 8
    // groups wide and 1024 / 8 = 128 high. For a 1920-wide target the march would be ((1920 + 3) /
    // 4 + 7) / 8 = 60 groups wide and the resolve (1920 + 7) / 8 = 240.
    std::vector<std::string> tail(d.end() - 4, d.end());
    EXPECT_EQ(tail, expected);
    EXPECT_EQ(s->frame_counter, 2u);
    EXPECT_EQ(s->last_resolve[5], 1u);  // the second resolve reads the history
    EXPECT_EQ(s->last_resolve[4], 2u);
    u32 first, second;
    clouds_pattern(1, &first, &second);
    // The resolve's pattern entries are those of e = 1 in swapped order: slot 2 takes the second
    // output and slot 3 the first.
    EXPECT_EQ(s->last_resolve[2], second);
    EXPECT_EQ(s->last_resolve[3], first);
    // With the atmosphere on, the radius comes out as 6360 * 1000, the same value as the flat
    // case.
    EXPECT_EQ(sky_f32(sky_block(r, "_KxClouds"), 268), 6360.0f * 1000.0f);
    RendererFeatureSlot* slot = renderer_feature_slot(r, s->handle);
    // The reset goes through the slot's history_reset callback with the slot's user pointer. After
    // the next run, slot 5 of last_resolve is 0, so the first resolve after a reset does not read
    // the history.
    slot->history_reset(r, 0, slot->user);
    run(r);
    EXPECT_EQ(s->last_resolve[5], 0u);
    // Ultra to medium: the march targets go and the weather map is published.
    sky_quality(r, "kx_clouds", RENDERER_QUALITY_MEDIUM);
    EXPECT_EQ(s->march_color, 0u);
    EXPECT_EQ(s->resolved, 0u);
    EXPECT_EQ(sky_published(r, "kx_clouds", "kx_clouds"), s->weather);
    // Lowering the quality frees the march targets at once, but the block is only rewritten by a
    // run. Word 396 therefore stays 2 until the next frame writes 1.
    EXPECT_EQ(sky_u32(sky_block(r, "_KxClouds"), 396), 2u);  // until the next frame
    run(r);
    EXPECT_EQ(sky_u32(sky_block(r, "_KxClouds"), 396), 1u);
}

}  // namespace test_feat_clouds
