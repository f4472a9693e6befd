// The minimap field bake: the fit of a set of points into the square, the encoded distance field
// against a direct measure of every texel against every segment, closed and open lines, a single
// point, bad input refused, and the texture's format and bytes on the GPU stand-in.
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/gpu/gpu_frame.h"
#include "engine/gpu/gpu_texture.h"
#include "gameplay/minimap/minimap.h"
#include "gpu/gpu_test_support.h"
#include "lib/lane_test_harness.h"
#include "test_support.h"

namespace minimap_test {

// Every texel against every segment, in doubles.
std::vector<double> direct_field(const std::vector<v2>& points, bool closed, const MinimapFit& fit, u32 n) {
    // Each texel starts at 1e30 and is then overwritten by its smallest distance to any segment,
    // so the result is a plain row-major n x n array of pixel distances.
    std::vector<double> out((size_t)n * n, 1e30);
    const size_t count = points.size();
    // A closed line adds a segment from the last point back to the first. A single closed point
    // gives one segment from the point to itself, of zero length.
    const size_t segments = closed ? count : count - 1;
    for (u32 row = 0; row < n; ++row)
        for (u32 col = 0; col < n; ++col) {
            // Distances are measured from texel centres: texel (50, 100) sits at (50.5, 100.5).
            const double cx = col + 0.5, cy = row + 0.5;
            double best = 1e30;
            for (size_t i = 0; i < segments; ++i) {
                const v2 p = points[i], q = points[(i + 1) % count];
                // Endpoints are mapped through the fit in f32 and only then widened. The reference
                // therefore measures from the same float pixel positions the fit yields.
                const double ax = (double)(p.x * fit.scale + fit.offset_x), ay = (double)(p.y * fit.scale + fit.offset_y);
                const double bx = (double)(q.x * fit.scale + fit.offset_x), by = (double)(q.y * fit.scale + fit.offset_y);
                const double ex = bx - ax, ey = by - ay, len2 = ex * ex + ey * ey;
                // t is the projection of the centre onto the segment. A zero-length segment takes
                // t = 0 and so measures to its single endpoint.
                double t = len2 > 0 ? ((cx - ax) * ex + (cy - ay) * ey) / len2 : 0.0;
                // Clamping to [0, 1] makes centres past an end measure to that endpoint. For
                // example, (5.5, 100.5) against a segment starting at x = 10 gets t = 0 and a
                // distance of 4.5.
                t = t < 0 ? 0 : (t > 1 ? 1 : t);
                best = fmin(best, hypot(cx - ax - t * ex, cy - ay - t * ey));
            }
            out[(size_t)row * n + col] = best;
        }
    return out;
}

// Distances are clamped to [0, D], scaled to 0..65535 and rounded half up. For example, 8 px with
// D = 32 gives 0.25 x 65535 = 16383.75, plus 0.5, which is 16384. Anything at or beyond D
// saturates to 65535.
u16 encoded(double distance, double d) {
    const double t = fmin(fmax(distance / d, 0.0), 1.0);
    return (u16)(t * 65535.0 + 0.5);
}

std::vector<u16> encode(const std::vector<v2>& points, bool closed, const MinimapFit& fit, u32 n, f32 d) {
    // The buffer is pre-filled with 0xABCD, so a texel the encoder never writes keeps that value
    // and fails the comparisons.
    std::vector<u16> out((size_t)n * n, 0xABCD);
    EXPECT_TRUE(minimap_field_encode(out.data(), points.data(), (u32)points.size(), closed, &fit, n, d));
    return out;
}

// Within D / 2 of the line the field is exact; farther out no texel reads closer than it is.
void expect_field(const std::vector<u16>& field, const std::vector<v2>& points, bool closed, const MinimapFit& fit, u32 n, f32 d) {
    const std::vector<double> direct = direct_field(points, closed, fit, n);
    u32 wrong = 0;
    for (size_t i = 0; i < direct.size(); ++i) {
        const int want = encoded(direct[i], d);
        // Within D / 2 the encoder must match to one code of rounding. Farther out it may read
        // larger, up to saturation, but never more than one code smaller.
        const bool ok = direct[i] <= d / 2.0 ? abs((int)field[i] - want) <= 1 : (int)field[i] >= want - 1;
        // Only the first five bad texels are reported, but wrong counts all of them.
        if (!ok && wrong++ < 5) ADD_FAILURE() << "texel " << i << ": " << field[i] << " for distance " << direct[i];
    }
    EXPECT_EQ(wrong, 0u);
}

TEST(MinimapFit, CentresTheBoxAndSpansItsLongerSide) {
    struct Case {
        v2 lo, hi;
        f32 n, margin;
        f32 scale, offset_x, offset_y;
    } cases[] = {
        {{-500, -250}, {500, 250}, 256, 0.1f, 0.2048f, 128, 128},
        {{0, 0}, {1000, 500}, 256, 0.1f, 0.2048f, 25.6f, 76.8f},
        {{0, 0}, {100, 400}, 100, 0.0f, 0.25f, 37.5f, 0},   // the longer side is z
        {{7, 9}, {7, 9}, 256, 0.1f, 204800.0f, 128 - 7 * 204800.0f, 128 - 9 * 204800.0f},  // one point: extent 0.001
    };
    for (const Case& c : cases) {
        // The four corners fix the bounds at lo..hi. The fifth point, at the midpoint, lies inside
        // them and changes nothing.
        const v2 points[] = {c.lo, {c.hi.x, c.lo.y}, c.hi, {c.lo.x, c.hi.y}, {(c.lo.x + c.hi.x) / 2, (c.lo.y + c.hi.y) / 2}};
        MinimapFit fit;
        minimap_fit(&fit, points, 5, c.n, c.margin);
        // The tolerance is relative because the expected scales range from 0.2048 to 204800.
        EXPECT_NEAR(fit.scale, c.scale, 1e-4f * c.scale) << c.lo.x << " " << c.hi.x;
        // The offsets in the single-point case are near -1.4 million, so the tolerance grows with
        // their magnitude, with a floor of 1e-3.
        EXPECT_NEAR(fit.offset_x, c.offset_x, 1e-3f * fmaxf(1.0f, fabsf(c.offset_x)));
        EXPECT_NEAR(fit.offset_y, c.offset_y, 1e-3f * fmaxf(1.0f, fabsf(c.offset_y)));
        // The midpoint of the bounds maps to the square's centre.
        EXPECT_NEAR(((c.lo.x + c.hi.x) / 2) * fit.scale + fit.offset_x, c.n / 2, 1e-2f);
        EXPECT_NEAR(((c.lo.y + c.hi.y) / 2) * fit.scale + fit.offset_y, c.n / 2, 1e-2f);
    }
    LogCapture log;
    // Non-zero starting values show that minimap_fit writes a scale of 0 even when it refuses
    // empty input.
    MinimapFit fit = {1, 2, 3};
    minimap_fit(&fit, nullptr, 0, 256, 0.1f);
    EXPECT_EQ(fit.scale, 0.0f);
    EXPECT_TRUE(log.has("minimap", "minimap_fit: no points"));
}

// Pixel space: scale 1, no offsets.
const MinimapFit kPixels = {1.0f, 0.0f, 0.0f};

TEST(MinimapField, ExactNearTheLineAndFullFarOutside) {
    gpu_test_main_lane();
    const std::vector<v2> line = {{10.0f, 100.5f}, {200.0f, 100.5f}};
    const std::vector<u16> f = encode(line, false, kPixels, 256, 32.0f);
    // at(col, row) indexes the field row-major, the same layout as direct_field.
    auto at = [&](u32 col, u32 row) { return f[(size_t)row * 256 + col]; };
    EXPECT_EQ(at(50, 100), 0);       // the centre lies on the line
    EXPECT_EQ(at(50, 108), 16384);   // 8 / 32 x 65535 + 0.5
    EXPECT_EQ(at(50, 92), 16384);
    EXPECT_EQ(at(50, 112), 24576);   // 12 px: 24576.25
    EXPECT_EQ(at(5, 100), 9216);     // 4.5 px before the first end
    EXPECT_EQ(at(50, 117), encoded(17, 32));  // past D / 2 but inside the rectangle: refined
    // A direct measure of 30 px would encode to 61439. The field reads 65535 here, which
    // expect_field's lower bound accepts.
    EXPECT_EQ(at(50, 130), 65535);   // outside every rectangle
    EXPECT_EQ(at(250, 100), 65535);  // 49.5 px past the end
    expect_field(f, line, false, kPixels, 256, 32.0f);
}

TEST(MinimapField, MatchesADirectMeasureOfEveryTexel) {
    gpu_test_main_lane();
    struct Case {
        const char* name;
        std::vector<v2> points;
        bool closed;
        u32 n;
        f32 d;
    } cases[] = {
        {"closed square", {{8, 8}, {56, 8}, {56, 56}, {8, 56}}, true, 64, 16},
        {"open zigzag", {{2, 3}, {30, 60}, {33, 5.5f}, {61, 40}}, false, 64, 12},
        {"diagonal past the grid", {{-40, -30}, {100, 90}}, false, 64, 20},
        {"first point again at the end", {{10, 10}, {50, 12}, {30, 50}, {10, 10}}, true, 64, 16},
        {"one point, closed", {{20.25f, 30.75f}}, true, 64, 24},
        {"repeated points", {{16, 16}, {16, 16}, {48, 40}, {48, 40}}, false, 64, 10},
        {"odd size, four-texel steps end early", {{0, 0}, {37, 21}}, false, 37, 9},
        {"size 1", {{0.5f, 0.5f}, {0.5f, 0.5f}}, false, 1, 4},
    };
    for (const Case& c : cases) {
        // The trace tags any failure with the case name, since all cases share one loop.
        SCOPED_TRACE(c.name);
        expect_field(encode(c.points, c.closed, kPixels, c.n, c.d), c.points, c.closed, kPixels, c.n, c.d);
    }
}

TEST(MinimapField, ClosedLoopsJoinTheLastPointToTheFirst) {
    gpu_test_main_lane();
    const std::vector<v2> square = {{8, 8}, {56, 8}, {56, 56}, {8, 56}};
    const std::vector<u16> closed = encode(square, true, kPixels, 64, 16);
    const std::vector<u16> open = encode(square, false, kPixels, 64, 16);
    // Texel (7, 32) has its centre 0.5 px from the closing edge x = 8.
    EXPECT_EQ(closed[32 * 64 + 7], encoded(0.5, 16));
    EXPECT_EQ(open[32 * 64 + 7], 65535);
    // Texel (32, 8) is nearest the first edge, which both lines share, so the two fields agree
    // there.
    EXPECT_EQ(open[8 * 64 + 32], closed[8 * 64 + 32]);
}

TEST(MinimapField, OnePointClosedIsTheDistanceToThatPoint) {
    gpu_test_main_lane();
    const std::vector<v2> point = {{20.5f, 20.5f}};
    const std::vector<u16> f = encode(point, true, kPixels, 48, 16);
    for (u32 row = 0; row < 48; ++row)
        for (u32 col = 0; col < 48; ++col) {
            const double d = hypot(col + 0.5 - 20.5, row + 0.5 - 20.5);
            // Only texels within D / 2 = 8 px are checked for exact values. Past that, the encoder
            // may legitimately read larger.
            if (d <= 8.0) {
                EXPECT_EQ(f[row * 48 + col], encoded(d, 16)) << col << "," << row;
            }
        }
    // The centre of texel (20, 20) coincides with the point.
    EXPECT_EQ(f[20 * 48 + 20], 0);
}

TEST(MinimapField, BadInputIsRefusedWithALine) {
    gpu_test_main_lane();
    const f32 nan = NAN, inf = INFINITY;
    const v2 two[] = {{1, 1}, {5, 5}};
    const v2 with_nan[] = {{1, 1}, {nan, 5}};
    // Scaled by 10 through the big fit, 3e38 overflows f32 to infinity, so the mapped pixel is not
    // finite.
    const v2 far[] = {{1, 1}, {3e38f, 5}};
    const MinimapFit big = {10.0f, 0, 0};
    const MinimapFit not_finite = {1.0f, inf, 0};
    struct Case {
        const char* name;
        const v2* points;
        u32 count, closed, n;
        f32 d;
        const MinimapFit* fit;
        const char* line;
    } cases[] = {
        {"size 0", two, 2, 0, 0, 8, &kPixels, "minimap_field_encode: size 0 out of range 1 to 2048"},
        {"size 2049", two, 2, 0, 2049, 8, &kPixels, "minimap_field_encode: size 2049 out of range 1 to 2048"},
        {"distance 0", two, 2, 0, 16, 0, &kPixels, "minimap_field_encode: maximum distance 0 is not a positive number"},
        {"distance NaN", two, 2, 0, 16, nan, &kPixels, "minimap_field_encode: maximum distance nan is not a positive number"},
        {"distance infinite", two, 2, 0, 16, inf, &kPixels, "minimap_field_encode: maximum distance inf is not a positive number"},
        {"no points", two, 0, 1, 16, 8, &kPixels, "minimap_field_encode: 0 points make no closed line"},
        {"null points", nullptr, 2, 1, 16, 8, &kPixels, "minimap_field_encode: 0 points make no closed line"},
        {"one point open", two, 1, 0, 16, 8, &kPixels, "minimap_field_encode: 1 points make no open line"},
        {"no fit", two, 2, 0, 16, 8, nullptr, "minimap_field_encode: the fit is not finite"},
        {"fit not finite", two, 2, 0, 16, 8, &not_finite, "minimap_field_encode: the fit is not finite"},
        {"NaN point", with_nan, 2, 0, 16, 8, &kPixels, "minimap_field_encode: point 1 does not map to a finite pixel"},
        {"point past the float range", far, 2, 0, 16, 8, &big, "minimap_field_encode: point 1 does not map to a finite pixel"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        // The buffer holds only four texels while n reaches 2049. Every case must therefore be
        // refused before anything is written, and out[0] staying 7 checks that.
        u16 out[4] = {7, 7, 7, 7};
        EXPECT_FALSE(minimap_field_encode(out, c.points, c.count, c.closed, c.fit, c.n, c.d)) << c.name;
        EXPECT_EQ(out[0], 7) << c.name;
        // On a mismatch, the first captured message is printed, or "(no line)" if nothing was
        // logged.
        EXPECT_TRUE(log.has("minimap", c.line)) << c.name << ": " << (log.count ? log.messages[0] : "(no line)");
    }
}

TEST(MinimapField, ASizeTheScratchArenaCannotHoldIsRefused) {
    gpu_test_main_lane();  // 8 MiB of scratch: 1024 x 1024 fits (6 MiB), 2048 x 2048 does not
    const v2 line[] = {{0, 0}, {1000, 1000}};
    Arena* scratch = tctx_scratch(nullptr);
    const u64 before = scratch->position;
    {
        LogCapture log;
        std::vector<u16> out((size_t)2048 * 2048);
        // 25165888 bytes is 6 bytes for each of the 4194304 texels (25165824) plus 64.
        EXPECT_FALSE(minimap_field_encode(out.data(), line, 2, 0, &kPixels, 2048, 32));
        ASSERT_EQ(log.count, 1u);
        // rfind at position 0 is a prefix test, so the logged line may carry more text after this.
        EXPECT_EQ(std::string(log.messages[0]).rfind("minimap_field_encode: 2048 x 2048 texels need 25165888 bytes of scratch memory", 0), 0u);
    }
    std::vector<u16> out((size_t)1024 * 1024);
    EXPECT_TRUE(minimap_field_encode(out.data(), line, 2, 0, &kPixels, 1024, 32));
    // The centre (500.5, 500.5) lies on the diagonal from (0, 0) to (1000, 1000).
    EXPECT_EQ(out[500 * 1024 + 500], 0);
    EXPECT_EQ(scratch->position, before);  // the field went back to the arena
}

// The field depends on nothing but its input: every lane, each on its own scratch arena, gets the
// bytes of a one-lane run.
TEST(MinimapField, EveryLaneEncodesTheSameField) {
    std::vector<v2> loop;
    for (u32 i = 0; i < 64; ++i) {
        const f32 a = 6.2831853f * (f32)i / 64.0f;
        // The loop gets an uneven outline from an added fifth harmonic, so segments of many
        // directions and lengths meet.
        loop.push_back({300.0f * cosf(a) + 50.0f * cosf(5 * a), 200.0f * sinf(a)});
    }
    MinimapFit fit;
    minimap_fit(&fit, loop.data(), (u32)loop.size(), 128, 0.1f);
    for (u32 lanes : {1u, 4u}) {
        std::vector<std::vector<u16>> fields(lanes, std::vector<u16>(128 * 128));
        // Each entry starts at 1 rather than 0, so a lane whose body never ran fails the zero
        // check below.
        std::vector<u64> scratch_moved(lanes, 1);
        lane_test_run(lanes, 0, [&](u32 lane) {
            Arena* scratch = tctx_scratch(nullptr);
            const u64 before = scratch->position;
            minimap_field_encode(fields[lane].data(), loop.data(), (u32)loop.size(), 1, &fit, 128, 16);
            // The scratch arena must be back where it started after the call.
            scratch_moved[lane] = scratch->position - before;
        });
        for (u32 lane = 0; lane < lanes; ++lane) {
            EXPECT_EQ(scratch_moved[lane], 0u) << lanes << " lanes, lane " << lane;
            // Each lane's bytes must equal lane 0's, for both the one-lane and the four-lane run.
            EXPECT_EQ(fields[lane], fields[0]) << lanes << " lanes, lane " << lane;
        }
        if (lanes == 1) {
            gpu_test_main_lane();
            // The one-lane result must also match an encode made on the main lane.
            EXPECT_EQ(fields[0], encode(loop, true, fit, 128, 16));
        }
    }
}

struct MinimapBake : ::testing::Test {
    GpuDevice* d = nullptr;
    void SetUp() override {
        d = gpu_test_start(1, 1);
        ASSERT_NE(d, nullptr);
    }
    // Every test in the fixture fails if the D3D12 shim logged any error; the first one is
    // printed.
    void TearDown() override { EXPECT_EQ(d3d12_shim_error_count(), 0u) << d3d12_shim_error(0); }
    // The handle's bits index the device's texture array, giving the record that holds the
    // resource and size.
    GpuTextureRecord* rec(GpuTexture t) { return handle_array_get(&d->textures, gpu_texture_bits(t)); }
    // The copy lands with the next frame.
    std::vector<u16> texels(GpuTexture t, u32 n) {
        gpu_begin_frame();
        gpu_end_frame();
        std::vector<u16> out((size_t)n * n);
        // The size passed is in bytes, two per u16 texel.
        EXPECT_TRUE(d3d12_shim_read_subresource(rec(t)->resource, 0, out.data(), out.size() * 2));
        return out;
    }
};

TEST_F(MinimapBake, TheTextureIsUnsignedNormalisedAndHoldsTheField) {
    // A track-like closed loop in world metres fitted as the HUD does: N 256, margin 0.1, D 32.
    std::vector<v2> loop;
    for (u32 i = 0; i < 100; ++i) {
        const f32 a = 6.2831853f * (f32)i / 100.0f;
        loop.push_back({600.0f * cosf(a) + 80.0f * sinf(3 * a), 300.0f * sinf(a)});
    }
    // Repeating the first point makes the closing segment zero length. The field must still match
    // the reference.
    loop.push_back(loop[0]);  // the game passes the first point again
    MinimapFit fit;
    minimap_fit(&fit, loop.data(), (u32)loop.size(), 256, 0.1f);
    Arena* scratch = tctx_scratch(nullptr);
    const u64 before = scratch->position;
    const GpuTexture t = minimap_field_bake(loop.data(), (u32)loop.size(), 1, &fit, 256, 32);
    // A generation of 0 is the bake's way of returning no texture.
    ASSERT_NE(t.gen, 0u);
    // The bake, like the encode, must hand its scratch back.
    EXPECT_EQ(scratch->position, before);
    GpuTextureRecord* r = rec(t);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->width, 256u);
    EXPECT_EQ(r->height, 256u);
    EXPECT_EQ(r->resource->GetDesc().Format, DXGI_FORMAT_R16_UNORM);
    const std::vector<u16> bytes = texels(t, 256);
    // 256 x 256 texels at 2 bytes each gives 131072 bytes, one u16 per texel.
    EXPECT_EQ(bytes.size() * 2, 131072u);
    // The uploaded bytes must be identical to a CPU encode of the same input, not merely within
    // tolerance.
    EXPECT_EQ(bytes, encode(loop, true, fit, 256, 32));
    expect_field(bytes, loop, true, fit, 256, 32);
    gpu_destroy_texture(t);
}

TEST_F(MinimapBake, ZeroOnTheLineAndSixteenThousandEightPixelsAway) {
    const v2 line[] = {{10.0f, 100.5f}, {200.0f, 100.5f}};
    const GpuTexture t = minimap_field_bake(line, 2, 0, &kPixels, 256, 32);
    ASSERT_NE(t.gen, 0u);
    const std::vector<u16> bytes = texels(t, 256);
    // The centre (64.5, 100.5) lies on the line, and the centre (64.5, 108.5) lies 8 px off it,
    // giving 16384.
    EXPECT_EQ(bytes[100 * 256 + 64], 0);
    EXPECT_EQ(bytes[108 * 256 + 64], 16384);
    // The centre of texel (0, 0) is about 100 px from the line, well past D, so it saturates.
    EXPECT_EQ(bytes[0], 65535);
    gpu_destroy_texture(t);
}

TEST_F(MinimapBake, BadInputMakesNoTexture) {
    const u32 textures = d->textures.count;
    LogCapture log;
    const v2 line[] = {{0, 0}, {1, 1}};
    // A negative maximum distance is refused by the bake itself, under its own name in the log
    // line.
    const GpuTexture t = minimap_field_bake(line, 2, 0, &kPixels, 256, -1);
    EXPECT_EQ(t.gen, 0u);
    // No texture record may be added when the input is refused.
    EXPECT_EQ(d->textures.count, textures);
    EXPECT_TRUE(log.has("minimap", "minimap_field_bake: maximum distance -1 is not a positive number"));
}

}  // namespace minimap_test
