// Trail strip tessellation: record counts, spacing, sides, u modes, strips, loops and continuity.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <algorithm>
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

// A winding strip of k samples with uneven steps and, when asked, a few repeated points (degenerate
// segments).
std::vector<TrailSample> winding_strip(u32 k, f32 bend, bool repeats = true) {
    std::vector<TrailSample> v;
    v3 p = {3.0f, 1.0f, -2.0f};
    f32 heading = 0.4f;
    for (u32 i = 0; i < k; ++i) {
        if (!repeats || i % 11 != 5) {
            heading += bend * sinf(0.37f * (f32)i);
            f32 step = 0.3f + 0.7f * (f32)((i * 7) % 5) / 4.0f;
            p = v3{p.x + cosf(heading) * step, p.y + 0.05f * sinf((f32)i), p.z + sinf(heading) * step};
        }
        v.push_back(sample(p.x, p.y, p.z));
    }
    return v;
}

// The spine, built point by point from trail_catmull_rom_point as the steps describe it.
struct ReferenceSpine {
    std::vector<v3> g;
    std::vector<f32> h;
};
ReferenceSpine reference_spine(const std::vector<TrailSample>& s) {
    ReferenceSpine r;
    const u32 k = (u32)s.size();
    for (u32 i = 0; i + 1 < k; ++i)
        for (u32 j = 0; j < TRAIL_DENSE_PER_SEGMENT; ++j)
            r.g.push_back(trail_catmull_rom_point(s[i > 0 ? i - 1 : 0].position, s[i].position, s[i + 1].position,
                                                  s[i + 2 < k ? i + 2 : k - 1].position,
                                                  (f32)j / (f32)TRAIL_DENSE_PER_SEGMENT));
    r.g.push_back(s[k - 1].position);
    r.h.push_back(0.0f);
    for (u32 i = 1; i < r.g.size(); ++i) r.h.push_back(r.h[i - 1] + v3_length(v3_sub(r.g[i], r.g[i - 1])));
    return r;
}

// The strip's spine is computed a segment at a time; its points must be the curve's own, exactly:
// the records (resampled from the spine by arc length) land where the pointwise spine puts them.
TEST_F(TrailTessFixture, RecordsLieOnThePointwiseSpine) {
    for (u32 k : {2u, 3u, 40u, 300u}) {
        std::vector<TrailSample> s = winding_strip(k, 0.3f);
        ReferenceSpine r = reference_spine(s);
        const u32 n = (u32)r.g.size();
        const f32 length = r.h[n - 1];
        TrailStripParams p = frame_params(3);
        p.uv_mode = 1;  // u = arc position
        std::vector<TrailGpuSample> out(4096);
        TrailStripFrame f = trail_tessellate_strip(s.data(), k, &p, out.data(), (u32)out.size());
        ASSERT_EQ(f.count, (k - 1) * 3 + 1) << k;
        u32 j = 0;
        for (u32 w = 0; w < f.count; ++w) {
            const f32 at = (f32)w * length / (f32)(f.count - 1);
            while (j + 2 < n && at > r.h[j + 1]) ++j;
            const f32 span = r.h[j + 1] - r.h[j];
            f32 t = span > 1e-9f ? (at - r.h[j]) / span : 0.0f;
            t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
            const v3 expect = v3_madd(r.g[j], v3_sub(r.g[j + 1], r.g[j]), t);
            EXPECT_EQ(out[w].u, at) << k << " record " << w;
            EXPECT_EQ(out[w].position.x, expect.x) << k << " record " << w;
            EXPECT_EQ(out[w].position.y, expect.y) << k << " record " << w;
            EXPECT_EQ(out[w].position.z, expect.z) << k << " record " << w;
        }
    }
}

// The adaptive count: max(floor(4.7619047 A), floor(L / spacing)) + 2 within the cap, with A the
// turning of the spine. A tightly winding strip reaches the cap on turning alone (the sum may stop
// early); a gentle one far from the eye is counted by its turning; a coil close around the eye by
// its length; a small capacity bounds them all.
TEST_F(TrailTessFixture, AdaptiveCountFollowsTurningAndDistance) {
    const u32 k = 60;
    std::vector<TrailSample> coil;
    for (u32 i = 0; i < k; ++i) {
        const f32 a = 0.3f * (f32)i;
        coil.push_back(sample(0.8f * cosf(a), 0.01f * (f32)i, 0.8f * sinf(a)));
    }
    struct Case {
        const char* name;
        std::vector<TrailSample> samples;
        v3 eye;
        u32 capacity;
        const char* limit;  // what the count comes from, checked against the case
    } cases[] = {
        {"winding, far", winding_strip(k, 2.5f), {0, 500, 0}, 100000, "cap"},
        {"gentle, far", winding_strip(k, 0.02f, false), {0, 500, 0}, 100000, "turning"},
        {"coil around the eye", coil, {0, 0.3f, 0}, 100000, "length"},
        {"winding, small capacity", winding_strip(k, 2.5f), {0, 500, 0}, 50, "capacity"},
    };
    for (const Case& c : cases) {
        ReferenceSpine r = reference_spine(c.samples);
        const u32 n = (u32)r.g.size();
        f32 turning = 0.0f;
        for (u32 u = 1; u + 1 < n; ++u) {
            f32 d = v3_dot(v3_normalize_or_zero(v3_sub(r.g[u], r.g[u - 1])), v3_normalize_or_zero(v3_sub(r.g[u + 1], r.g[u])));
            turning += acosf(d < -1.0f ? -1.0f : (d > 1.0f ? 1.0f : d));
        }
        f32 distance = 0.0f;
        for (u32 i = 0; i < 9; ++i) distance += v3_length(v3_sub(r.g[i * (n / 8)], c.eye));
        distance /= 9.0f;
        const f32 spacing = fminf(fmaxf(0.02f * distance, 0.02f), 1.0f);
        const u32 by_turning = (u32)floorf(4.7619047f * turning), by_length = (u32)floorf(r.h[n - 1] / spacing);
        const u32 cap = TRAIL_ADAPTIVE_PER_SEGMENT * (k - 1) + 1;
        const u32 expect = std::min(std::min(std::max(by_turning, by_length) + 2, cap), c.capacity);
        const char* limit = expect == c.capacity ? "capacity" : expect == cap ? "cap" : by_turning > by_length ? "turning" : "length";
        EXPECT_STREQ(limit, c.limit) << c.name;
        TrailStripParams p = frame_params();
        p.eye = c.eye;
        std::vector<TrailGpuSample> out(std::min(c.capacity, 4096u));
        TrailStripFrame f = trail_tessellate_strip(c.samples.data(), k, &p, out.data(), c.capacity);
        EXPECT_EQ(f.count, expect) << c.name;
    }
}

// A spine cache carried from frame to frame over a living history (growing by a sample, the head
// moving, the oldest samples expiring or shifting out when full, a cut, a history longer than the
// cache) gives, frame by frame, the very records of a spine built afresh.
TEST_F(TrailTessFixture, SpineCacheGivesTheRecordsOfAFreshSpine) {
    const u32 cache_samples = 48;
    std::vector<v3> positions(cache_samples), dense(TRAIL_DENSE_PER_SEGMENT * (cache_samples - 1) + 1);
    std::vector<f32> steps(dense.size());
    TrailSpineCache cache = {positions.data(), dense.data(), steps.data(), 0, cache_samples};
    std::vector<TrailSample> all = winding_strip(200, 0.4f);
    std::vector<TrailSample> history(all.begin(), all.begin() + 3);
    u32 next = 3;
    for (u32 frame = 0; frame < 90; ++frame) {
        switch (frame % 6) {
            case 0: case 2: case 4: history.push_back(all[next++]); break;  // a new sample
            case 1: history.back().position.x += 0.125f; break;             // the head moves
            case 3: if (frame % 4 == 1) history.erase(history.begin(), history.begin() + 2); break;  // expiry
            case 5: if (frame == 29) { history.push_back(all[next++]); history.back().new_strip = 1; } break;  // a cut
        }
        if (history.size() > (frame < 60 ? 40u : 60u)) history.erase(history.begin());  // full: shifts
        for (u32 orientation : {0u, 2u}) {
            TrailStripParams p = frame_params(frame % 2);
            p.orientation = orientation;
            p.eye = v3{0, 4, 0};
            std::vector<TrailGpuSample> fresh(2048), cached(2048);
            TrailStripFrame a = trail_tessellate_strips(history.data(), (u32)history.size(), &p, fresh.data(), 2048);
            p.spine = &cache;
            TrailStripFrame b = trail_tessellate_strips(history.data(), (u32)history.size(), &p, cached.data(), 2048);
            ASSERT_EQ(a.count, b.count) << "frame " << frame;
            ASSERT_GT(a.count, 1u);
            EXPECT_EQ(memcmp(&a, &b, sizeof a), 0) << "frame " << frame;
            EXPECT_EQ(memcmp(fresh.data(), cached.data(), a.count * sizeof(TrailGpuSample)), 0) << "frame " << frame;
        }
    }
    EXPECT_GT(cache.count, 0u) << "the cache was used";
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
