// Trail strip tessellation: record counts, spacing, sides, u modes, strips, loops and continuity.
#include <gtest/gtest.h>

#include <math.h>

#include <vector>

#include "engine/rendering/features/trails/trail_tessellate.h"
#include "lib/thread_context.h"

namespace trail_tessellate_test {

// The test thread needs a context: the spine comes from its temp arena.
struct TrailTessFixture : ::testing::Test {
    ThreadContext* previous = nullptr;
    void SetUp() override {
        static ThreadContext context;
        static bool made = false;
        if (!made) {
            tctx_create(&context, 0, 1, nullptr, nullptr, KX_MB(16), KX_KB(64));
            made = true;
        }
        previous = tctx_get();
        tctx_install(&context);
    }
    void TearDown() override { tctx_install(previous); }
};

TrailSample sample(f32 x, f32 y, f32 z, f32 width = 1.0f) {
    TrailSample s = {};
    s.position = v3{x, y, z};
    s.width = width;
    s.color = v4{1, 1, 1, 1};
    return s;
}

TrailStripParams frame_params(u32 segments = 0) {
    TrailStripParams p = {};
    p.orientation = 1;
    p.segments = segments;
    return p;
}

TEST(TrailCatmullRom, WorkedValues) {
    EXPECT_FLOAT_EQ(trail_catmull_rom(0, 1, 2, 3, 0.5f), 1.5f);
    EXPECT_FLOAT_EQ(trail_catmull_rom(0, 0, 1, 1, 0.5f), 0.5f);
    // A repeated control point collapses the chordal curve onto p1.
    v3 p = trail_catmull_rom_point(v3{0, 0, 0}, v3{0, 0, 0}, v3{1, 0, 0}, v3{2, 0, 0}, 0.5f);
    EXPECT_EQ(p.x, 0.0f);
    // Evenly spaced collinear points give the straight chord, t clamped to 0..1.
    struct Case { f32 t, x; } cases[] = {{0.0f, 1.0f}, {0.25f, 1.25f}, {1.0f, 2.0f}, {-1.0f, 1.0f}, {2.0f, 2.0f}};
    for (const Case& c : cases) {
        v3 q = trail_catmull_rom_point(v3{0, 0, 0}, v3{1, 0, 0}, v3{2, 0, 0}, v3{3, 0, 0}, c.t);
        EXPECT_NEAR(q.x, c.x, 1e-5f) << c.t;
        EXPECT_EQ(q.y, 0.0f);
    }
}

TEST_F(TrailTessFixture, TwoSamplesReachTheAdaptiveCapEvenlySpaced) {
    TrailSample s[2] = {sample(0, 0, 0), sample(1, 0, 0)};
    TrailStripParams p = frame_params();
    std::vector<TrailGpuSample> out(64);
    TrailStripFrame f = trail_tessellate_strips(s, 2, &p, out.data(), 64);
    ASSERT_EQ(f.count, 33u);
    for (u32 w = 0; w < 33; ++w) {
        EXPECT_NEAR(out[w].position.x, w / 32.0f, 1e-5f) << w;
        EXPECT_EQ(out[w].position.y, 0.0f);
        EXPECT_NEAR(out[w].u, w / 32.0f, 1e-6f);
        EXPECT_NEAR(out[w].side.x, 0.0f, 1e-6f);
        EXPECT_NEAR(out[w].side.y, -0.5f, 1e-6f) << w;
        EXPECT_NEAR(out[w].side.z, 0.0f, 1e-6f);
        EXPECT_EQ(out[w].pad, 0.0f);
        EXPECT_EQ(out[w].color.w, 1.0f);
    }
    EXPECT_NEAR(f.last_side.y, -1.0f, 1e-6f);
    EXPECT_NEAR(f.last_normal.z, 1.0f, 1e-6f);
}

TEST_F(TrailTessFixture, CountsByCapacitySegmentsAndDegenerates) {
    struct Case {
        const char* name;
        std::vector<TrailSample> samples;
        u32 segments, capacity, expect;
    } cases[] = {
        {"capacity 10", {sample(0, 0, 0), sample(1, 0, 0)}, 0, 10, 10},
        {"three samples, segments 2", {sample(0, 0, 0), sample(1, 0, 0), sample(2, 1, 0)}, 2, 64, 5},
        {"within 1e-5", {sample(0, 0, 0), sample(3e-6f, 0, 0), sample(0, 3e-6f, 0)}, 0, 64, 0},
        {"one sample", {sample(0, 0, 0)}, 0, 64, 0},
        {"capacity 1", {sample(0, 0, 0), sample(1, 0, 0)}, 0, 1, 0},
    };
    for (const Case& c : cases) {
        TrailStripParams p = frame_params(c.segments);
        std::vector<TrailGpuSample> out(64);
        TrailStripFrame f = trail_tessellate_strips(c.samples.data(), (u32)c.samples.size(), &p, out.data(), c.capacity);
        EXPECT_EQ(f.count, c.expect) << c.name;
    }
    // Capacity 10 spreads the ten records over the whole length.
    TrailSample s[2] = {sample(0, 0, 0), sample(1, 0, 0)};
    TrailStripParams p = frame_params();
    std::vector<TrailGpuSample> out(10);
    ASSERT_EQ(trail_tessellate_strips(s, 2, &p, out.data(), 10).count, 10u);
    EXPECT_EQ(out[0].position.x, 0.0f);
    EXPECT_NEAR(out[9].position.x, 1.0f, 1e-6f);
    EXPECT_NEAR(out[1].position.x, 1.0f / 9.0f, 1e-6f);
}

TEST_F(TrailTessFixture, UvModes) {
    TrailSample s[2] = {sample(0, 0, 0), sample(2, 0, 0)};
    struct Case { u32 mode; f32 uv_length, first, last; } cases[] = {
        {0, 1.0f, 0.0f, 1.0f}, {1, 0.5f, 0.0f, 4.0f}, {2, 1.0f, -2.0f, 0.0f}, {2, 0.0f, -2.0f, 0.0f}};
    for (const Case& c : cases) {
        TrailStripParams p = frame_params(4);
        p.uv_mode = c.mode;
        p.uv_length = c.uv_length;
        std::vector<TrailGpuSample> out(8);
        TrailStripFrame f = trail_tessellate_strips(s, 2, &p, out.data(), 8);
        ASSERT_EQ(f.count, 5u);
        EXPECT_NEAR(out[0].u, c.first, 1e-6f) << c.mode;
        EXPECT_NEAR(out[4].u, c.last, 1e-6f) << c.mode;
    }
}

TEST_F(TrailTessFixture, CutGivesTwoRunsJoinedWithoutWidth) {
    std::vector<TrailSample> s = {sample(0, 0, 0), sample(1, 0, 0), sample(0, 0, 5), sample(1, 0, 5)};
    s[2].new_strip = 1;
    TrailStripParams p = frame_params(4);
    std::vector<TrailGpuSample> out(16);
    TrailStripFrame f = trail_tessellate_strips(s.data(), 4, &p, out.data(), 16);
    ASSERT_EQ(f.count, 10u);
    EXPECT_EQ(out[4].position.z, 0.0f);
    EXPECT_EQ(out[5].position.z, 5.0f);
    for (u32 w : {4u, 5u}) {
        EXPECT_EQ(out[w].side.x, 0.0f);
        EXPECT_EQ(out[w].side.y, 0.0f);
        EXPECT_EQ(out[w].side.z, 0.0f);
    }
    EXPECT_NEAR(v3_length(out[3].side), 0.5f, 1e-5f);
    EXPECT_NEAR(v3_length(out[6].side), 0.5f, 1e-5f);
    // The second strip keeps the first strip's side direction.
    EXPECT_GT(v3_dot(out[3].side, out[6].side), 0.0f);
}

TEST_F(TrailTessFixture, ClosedLoopReturnsToTheStartOnlyWhenItsEndsMeet) {
    std::vector<TrailSample> square = {sample(0, 0, 0), sample(1, 0, 0), sample(1, 0, 1), sample(0, 0, 1)};
    square[0].closed = 1;
    TrailStripParams p = frame_params(2);
    std::vector<TrailGpuSample> out(32);
    TrailStripFrame f = trail_tessellate_strips(square.data(), 4, &p, out.data(), 32);
    ASSERT_EQ(f.count, 9u);  // four segments after the first sample is appended again
    EXPECT_NEAR(out[8].position.x, 0.0f, 1e-5f);
    EXPECT_NEAR(out[8].position.z, 0.0f, 1e-5f);

    std::vector<TrailSample> open = {sample(0, 0, 0), sample(1, 0, 0), sample(2, 0, 0), sample(5, 0, 0)};
    open[0].closed = 1;
    f = trail_tessellate_strips(open.data(), 4, &p, out.data(), 32);
    ASSERT_EQ(f.count, 7u);
    EXPECT_NEAR(out[6].position.x, 5.0f, 1e-5f);
}

TEST_F(TrailTessFixture, CheckSideFlipsAgainstThePreviousSide) {
    TrailSample s[2] = {sample(0, 0, 0), sample(1, 0, 0)};
    TrailStripParams p = frame_params(2);
    p.check_side = 1;
    p.previous_side = v3{0, 1, 0};  // this frame's side is -Y
    std::vector<TrailGpuSample> out(4);
    TrailStripFrame f = trail_tessellate_strip(s, 2, &p, out.data(), 4);
    ASSERT_EQ(f.count, 3u);
    for (u32 w = 0; w < 3; ++w) EXPECT_NEAR(out[w].side.y, 0.5f, 1e-6f);
    EXPECT_NEAR(f.last_side.y, 1.0f, 1e-6f);
    p.previous_side = v3{0, -1, 0};
    f = trail_tessellate_strip(s, 2, &p, out.data(), 4);
    EXPECT_NEAR(out[0].side.y, -0.5f, 1e-6f);
}

TEST_F(TrailTessFixture, ReferenceNormalAndCameraFacing) {
    TrailSample s[2] = {sample(0, 0, 0), sample(1, 0, 0)};
    // A reference normal along -Y turns the side to T x R = -Z.
    TrailStripParams p = frame_params(2);
    p.has_reference = 1;
    p.reference_normal = v3{0.3f, -2.0f, 0.0f};
    std::vector<TrailGpuSample> out(4);
    TrailStripFrame f = trail_tessellate_strip(s, 2, &p, out.data(), 4);
    ASSERT_EQ(f.count, 3u);
    EXPECT_NEAR(out[0].side.z, -0.5f, 1e-5f);
    EXPECT_NEAR(f.last_normal.y, -1.0f, 1e-5f);
    // Facing an eye far along +Z, the ribbon's plane holds the eye: its side is along Y.
    p = frame_params(2);
    p.orientation = 0;
    p.eye = v3{0.5f, 0.0f, 10.0f};
    trail_tessellate_strip(s, 2, &p, out.data(), 4);
    EXPECT_NEAR(fabsf(out[1].side.y), 0.5f, 1e-5f);
    // Per-sample vectors along Y give the side T x Y = +Z.
    TrailSample o[2] = {sample(0, 0, 0), sample(1, 0, 0)};
    o[0].orientation = o[1].orientation = v3{0, 3, 0};
    p = frame_params(2);
    p.orientation = 2;
    trail_tessellate_strip(o, 2, &p, out.data(), 4);
    EXPECT_NEAR(out[1].side.z, 0.5f, 1e-5f);
}

TEST_F(TrailTessFixture, WidthScalesTwistAndColour) {
    TrailSample s[3] = {sample(0, 0, 0, 2.0f), sample(1, 0, 0, 2.0f), sample(2, 0, 0, 2.0f)};
    s[0].color = v4{0, 0, 0, 1};
    s[1].color = v4{0.5f, 0.25f, 1, 0.5f};
    s[2].color = v4{0.5f, 0.25f, 1, 0.5f};
    TrailStripParams p = frame_params(4);
    p.width_scale_head = 3.0f;
    p.width_scale_tail = 0.0f;  // counts as 1
    std::vector<TrailGpuSample> out(16);
    TrailStripFrame f = trail_tessellate_strip(s, 3, &p, out.data(), 16);
    ASSERT_EQ(f.count, 9u);
    EXPECT_NEAR(v3_length(out[0].side), 1.0f, 1e-5f);
    EXPECT_NEAR(v3_length(out[8].side), 3.0f, 1e-5f);
    // Equal neighbours keep their colour exactly, whatever the outer sample holds.
    for (u32 w = 5; w < 9; ++w) {
        EXPECT_EQ(out[w].color.x, 0.5f) << w;
        EXPECT_EQ(out[w].color.y, 0.25f);
        EXPECT_EQ(out[w].color.w, 0.5f);
    }
    // Half a turn of twist over the ribbon points the head's side the other way round.
    p = frame_params(4);
    p.twist = 0.5f;
    trail_tessellate_strip(s, 3, &p, out.data(), 16);
    EXPECT_NEAR(out[0].side.y, -1.0f, 1e-5f);
    EXPECT_NEAR(out[8].side.y, 1.0f, 1e-4f);
}

}  // namespace trail_tessellate_test
