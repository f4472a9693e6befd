// kx_stylized_sky: the block, cloud motion, the bake schedule, the hand-off to kx_sky and cube
// retirement on quality changes.
#include <gtest/gtest.h>
#include <math.h>

#include "engine/gpu/gpu_texture.h"
#include "engine/rendering/features/sky/sky.h"
#include "engine/rendering/features/sky/sky_compute.h"
#include "engine/rendering/features/stylized_sky/stylized_sky_feature.h"
#include "sky_test_support.h"

namespace test_feat_stylized_sky {

// Packs the defaults, one changed value and one frame into the block, then reads the block back as
// raw bytes, so each case ties a field to its byte offset. The value values_b256[2] = 9 appears at
// byte 264, and the frame's cloud offset, count, time and position land between bytes 192 and 248.
TEST(StylizedSkyBlock, DefaultsAtTheirOffsets) {
    StylizedSkyParams p;
    stylized_sky_params_default(&p);
    p.values_b256[2] = 9.0f;
    StylizedSkyFrame f = {v2{3.0f, 4.0f}, 4, 2.5f, v3{10.0f, 20.0f, 30.0f}};
    StylizedSkyBlock b;
    stylized_sky_block(&b, &p, &f);
    const u8* bytes = (const u8*)&b;
    // Bytes 0 and 4 hold the first two parts of (0.5, 0.7071, 0.5) divided by its length. Since
    // 0.25 + 0.49999 + 0.25 is just under 1, the two values stay near 0.5 and 0.7071.
    const f32 len = sqrtf(0.5f * 0.5f + 0.7071f * 0.7071f + 0.5f * 0.5f);
    struct Case {
        u32 offset;
        f32 value;
    } cases[] = {
        {0, 0.5f / len}, {4, 0.7071f / len}, {12, 14.0f},    {16, 3.0f},      {24, 2.4f},     {28, 1.8f},     {32, 0.08f},
        {44, 0.0f},      {48, 0.2f},         {80, 0.35f},    {88, 0.45f},     {92, 0.0f},     {96, 1.0f},     {104, 0.55f},
        {108, 0.0f},     {112, 0.45f},       {124, 0.99935f}, {128, 1.2f},    {140, 0.99915f}, {144, 0.45f},  {156, 0.9f},
        {160, 0.45f},    {164, 0.0004f},     {168, 1800.0f}, {172, 0.3f},     {176, 0.45f},   {180, 7000.0f}, {184, 0.00018f},
        {188, 0.4f},     {192, 3.0f},        {196, 4.0f},    {204, 2.5f},     {208, 1.0f},    {212, 0.0f},    {216, 0.0f},
        {220, 0.0f},     {224, 0.6f},        {232, 0.9f},    {236, 0.0f},     {240, 10.0f},   {248, 30.0f},   {252, 1.0f},
        {256, 0.0f},     {264, 9.0f},
    };
    for (const Case& c : cases) EXPECT_FLOAT_EQ(sky_f32(bytes, c.offset), c.value) << "byte " << c.offset;
    // Byte 200 is read as an integer, the frame's 4, and not as a float.
    EXPECT_EQ(sky_u32(bytes, 200), 4u);
    // A zero sun direction stays zero.
    p.sun_direction = v3{0.0f, 0.0f, 0.0f};
    // Packing again with a zero sun direction must put exactly 0 at byte 4, with no NaN from
    // dividing by a zero length.
    stylized_sky_block(&b, &p, &f);
    EXPECT_EQ(sky_f32(bytes, 4), 0.0f);
}

// A zero velocity leaves the start offset (1, 2) unchanged. The second call starts from zero with
// velocity (3, 4), time 10 and 0.5, and must land on (3, 4).
TEST(StylizedSkyBlock, CloudMotion) {
    v2 o = stylized_sky_cloud_offset(v2{1.0f, 2.0f}, v2{0.0f, 0.0f}, 6.0f, 0.5f);
    EXPECT_EQ(o.x, 1.0f);
    EXPECT_EQ(o.y, 2.0f);
    o = stylized_sky_cloud_offset(v2{0.0f, 0.0f}, v2{3.0f, 4.0f}, 10.0f, 0.5f);
    EXPECT_FLOAT_EQ(o.x, 3.0f);
    EXPECT_FLOAT_EQ(o.y, 4.0f);
}

// Each frame test starts from a renderer that holds the stylized sky at medium quality. Compile
// jobs are waited on and polled before the first run.
struct StylizedSkyFrameTest : SkyFrameFixture {
    RendererState* r = nullptr;
    StylizedSkyFeature* s = nullptr;
    StylizedSkyParams params;
    void SetUp() override {
        SkyFrameFixture::SetUp();
        r = init();
        stylized_sky_params_default(&params);
        // A zero handle means the add failed. The ASSERT inside SetUp stops the test before s is
        // read.
        ASSERT_NE(renderer_stylized_sky_add(r, &r->allocator, nullptr), 0u);
        s = renderer_stylized_sky_feature(r);
        sky_quality(r, "kx_stylized_sky", RENDERER_QUALITY_MEDIUM);  // the creation size, 128
        gpu_compile_jobs_wait();
        gpu_compile_jobs_poll();
    }
};

// The first run dispatches only the bake: 16 x 16 groups on six faces covers the 128 cube at 8
// texels per group side.
TEST_F(StylizedSkyFrameTest, FirstFrameBakesAndHandsTheCubeToTheSky) {
    EXPECT_EQ(renderer_feature_slot(r, s->handle)->order, -999998);
    // The 128 bake; kx_sky prepares first, so it prefilters the handed cube in the next frame
    // (its nine-mip source chain, then the five image-lighting mips).
    EXPECT_EQ(dispatches(run(r)), (std::vector<std::string>{"Dispatch 16 16 6"}));
    // Across the mips the group counts halve and then stay at one for the smallest source mips.
    EXPECT_EQ(dispatches(run(r)),
              (std::vector<std::string>{"Dispatch 32 32 6", "Dispatch 16 16 6", "Dispatch 8 8 6", "Dispatch 4 4 6", "Dispatch 2 2 6",
                                        "Dispatch 1 1 6", "Dispatch 1 1 6", "Dispatch 1 1 6", "Dispatch 1 1 6", "Dispatch 32 32 6",
                                        "Dispatch 16 16 6", "Dispatch 8 8 6", "Dispatch 4 4 6", "Dispatch 2 2 6"}));
    SkyFeature* sky = renderer_sky_feature(r);
    // The sky's image lighting was built from stylized cube 0, which is the hand-off.
    EXPECT_EQ(sky->ibl.last_source, s->cubes[0]);
    EXPECT_EQ(s->bakes, 1u);
    EXPECT_EQ(sky->env_intensity, 1.0f);
    // 272 bytes are 17 rows of 16 bytes; the last float checked sits at byte 264.
    EXPECT_EQ(sky_block_size(r, "_KxStylizedSky"), 272u);
    EXPECT_NE(sky_block(r, "_KxStylizedSkyView"), nullptr);
}

// Camera moves and time steps over five frames leave the bake count at 1. Only the cloud offset
// changes, reaching 7.5 on x at time 1.25.
TEST_F(StylizedSkyFrameTest, CameraTimeAndCloudsNeverRebake) {
    run(r, 0.0f);
    for (u32 i = 1; i < 6; ++i) {
        camera.pos.x += 50.0f;
        camera_update(&camera, 1280, 720);
        run(r, 0.25f * i);
    }
    EXPECT_EQ(s->bakes, 1u);
    EXPECT_NEAR(s->cloud_offset.x, 6.0f * 1.25f, 1e-4f);
    // Only the product env_scale x env_intensity changing re-hands the same cube.
    params.env_intensity = 2.0f;
    renderer_set_stylized_sky(r, &params);
    run(r, 2.0f);
    EXPECT_EQ(s->bakes, 1u);
    EXPECT_EQ(renderer_sky_feature(r)->env_intensity, 2.0f);
}

// With env_scale 0 the block is still written, but nothing is baked or handed over: the sky keeps
// no pending cube and an ibl_index of -1.
TEST_F(StylizedSkyFrameTest, EnvScaleZeroSetsTheBlockButNeverBakes) {
    params.env_scale = 0.0f;
    renderer_set_stylized_sky(r, &params);
    EXPECT_TRUE(dispatches(run(r)).empty());
    EXPECT_EQ(s->bakes, 0u);
    EXPECT_NE(sky_block(r, "_KxStylizedSky"), nullptr);
    EXPECT_EQ(renderer_sky_feature(r)->pending_env, 0u);
    EXPECT_EQ(renderer_sky_feature(r)->ibl_index, -1);
}

// A sun moving 0.1 degrees a frame for 22 frames, then still.
TEST_F(StylizedSkyFrameTest, SweepingSunRebakesEveryHalfDegreeAndOnceWhenItStops) {
    std::vector<u32> bakes;
    f32 angle = 0.3f;
    for (u32 frame = 0; frame < 30; ++frame) {
        // This is 0.1 degree in radians, added only on frames 1 to 22, so the sun turns 2.2
        // degrees and then stops.
        if (frame > 0 && frame <= 22) angle += 0.1f * 3.14159265f / 180.0f;
        params.sun_direction = v3{cosf(angle), sinf(angle), 0.0f};
        renderer_set_stylized_sky(r, &params);
        u32 before = s->bakes;
        run(r, 0.1f * frame);
        if (s->bakes != before) bakes.push_back(frame);
    }
    ASSERT_GE(bakes.size(), 5u);
    EXPECT_EQ(bakes.front(), 0u);
    // Each inner gap spans at least five frames, half a degree at 0.1 per frame. The last gap is
    // excluded because the bake on stopping can follow sooner.
    for (size_t i = 1; i + 1 < bakes.size(); ++i) EXPECT_GE(bakes[i] - bakes[i - 1], 5u) << i;
    EXPECT_EQ(bakes.back(), 23u);  // the first still frame
    // Frame 0, at most four half-degree bakes within 2.2 degrees, and the stop bake stay within
    // this bound.
    EXPECT_LE(bakes.size(), 7u);
}

TEST_F(StylizedSkyFrameTest, MediumToHighBakesAt256AndFreesThe128CubesTwoFramesAfterTheHandOver) {
    run(r);
    u64 old0 = s->cubes[0], old1 = s->cubes[1];
    // Level 2 resizes the cube to 256 and sets quality 5. The old cube 0 goes into the retired
    // slot and is not freed right away.
    sky_quality(r, "kx_stylized_sky", 2);
    EXPECT_EQ(s->cube_size, 256u);
    EXPECT_EQ(s->quality, 5u);
    EXPECT_EQ(s->retired[0], old0);
    std::vector<std::string> d = dispatches(run(r));
    ASSERT_FALSE(d.empty());
    // The new 256 bake starts with 32 x 32 groups per face.
    EXPECT_EQ(d[0], "Dispatch 32 32 6");
    EXPECT_EQ(renderer_sky_feature(r)->pending_env, s->cubes[0]);
    GpuTextureInfo info;
    // The old cubes survive the bake frame and the frame after it. They are gone after the third
    // run, which also empties the retired slot.
    EXPECT_TRUE(gpu_get_texture_desc(sky_texture(old0), &info));
    run(r);
    EXPECT_TRUE(gpu_get_texture_desc(sky_texture(old1), &info));
    run(r);
    EXPECT_EQ(s->retired[0], 0u);
    EXPECT_FALSE(gpu_get_texture_desc(sky_texture(old0), &info));
    EXPECT_FALSE(gpu_get_texture_desc(sky_texture(old1), &info));
}

TEST_F(StylizedSkyFrameTest, QualityOutOfRangeIsFatal) {
    // With the threadsafe style, the death child re-executes the test binary instead of continuing
    // from a fork of the running process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Level 4 is out of range and must end the process with this assert message.
    EXPECT_DEATH(sky_quality(r, "kx_stylized_sky", 4), "assert triggered: stylized sky quality: level out of range");
}

}  // namespace test_feat_stylized_sky
