// The thumbnail resolve: block averaging over covered texels, alpha from coverage, the tone-mapping
// operators and the sRGB encoding of the written bytes.
#include <gtest/gtest.h>
#include <math.h>

#include <vector>

#include "engine/editor/editor_thumbnail_resolve.h"

namespace {

struct Hdr {
    u32 width, height;
    std::vector<f32> color, depth;
    Hdr(u32 w, u32 h) : width(w), height(h), color((size_t)w * h * 4, 0.0f), depth((size_t)w * h, 0.0f) {}
    void set(u32 x, u32 y, f32 r, f32 g, f32 b, f32 d = 0.5f) {
        size_t t = (size_t)y * width + x;
        color[t * 4 + 0] = r, color[t * 4 + 1] = g, color[t * 4 + 2] = b, color[t * 4 + 3] = 7.0f;  // HDR alpha unused
        depth[t] = d;
    }
};

}  // namespace

TEST(ThumbResolve, AnEmptyBlockIsTransparentBlack) {
    Hdr h(4, 4);
    h.color.assign(h.color.size(), 3.0f);  // colour without depth does not count
    f32 p[4];
    editor_thumbnail_resolve_pixel(h.color.data(), h.depth.data(), 4, 2, EDITOR_TONEMAP_NONE, 1, 1, p);
    EXPECT_EQ(p[0], 0.0f);
    EXPECT_EQ(p[1], 0.0f);
    EXPECT_EQ(p[2], 0.0f);
    EXPECT_EQ(p[3], 0.0f);
    u8 out[4 * 4];
    editor_thumbnail_resolve_ref(h.color.data(), h.depth.data(), 2, EDITOR_TONEMAP_NONE, 2, 2, out);
    for (u8 b : out) EXPECT_EQ(b, 0);
}

TEST(ThumbResolve, CoverageGivesAlphaAndTheMeanOfCoveredTexels) {
    Hdr h(4, 2);
    // Pixel (0, 0): one covered texel of four.
    h.set(1, 1, 0.25f, 0.5f, 0.75f);
    // Pixel (1, 0): all four covered.
    h.set(2, 0, 0.1f, 0.2f, 0.3f);
    h.set(3, 0, 0.3f, 0.2f, 0.1f);
    h.set(2, 1, 0.5f, 0.0f, 0.5f);
    h.set(3, 1, 0.1f, 0.0f, 0.1f);
    f32 p[4];
    editor_thumbnail_resolve_pixel(h.color.data(), h.depth.data(), 4, 2, EDITOR_TONEMAP_NONE, 0, 0, p);
    EXPECT_FLOAT_EQ(p[3], 0.25f);
    EXPECT_FLOAT_EQ(p[0], 0.25f);
    EXPECT_FLOAT_EQ(p[1], 0.5f);
    EXPECT_FLOAT_EQ(p[2], 0.75f);
    editor_thumbnail_resolve_pixel(h.color.data(), h.depth.data(), 4, 2, EDITOR_TONEMAP_NONE, 1, 0, p);
    EXPECT_FLOAT_EQ(p[3], 1.0f);
    EXPECT_FLOAT_EQ(p[0], 0.25f);
    EXPECT_FLOAT_EQ(p[1], 0.1f);
    EXPECT_FLOAT_EQ(p[2], 0.25f);
    // A negative depth is not a drawn surface.
    Hdr n(1, 1);
    n.set(0, 0, 1, 1, 1, -0.5f);
    editor_thumbnail_resolve_pixel(n.color.data(), n.depth.data(), 1, 1, EDITOR_TONEMAP_NONE, 0, 0, p);
    EXPECT_EQ(p[3], 0.0f);
}

TEST(ThumbResolve, SupersampleOneIsOpaqueOrTransparent) {
    Hdr h(3, 1);
    h.set(0, 0, 1.0f, 0.0f, 0.0f);
    h.set(2, 0, 0.0f, 0.0f, 1.0f);
    u8 out[3 * 4];
    editor_thumbnail_resolve_ref(h.color.data(), h.depth.data(), 1, EDITOR_TONEMAP_NONE, 3, 1, out);
    const u8 want[12] = {255, 0, 0, 255, 0, 0, 0, 0, 0, 0, 255, 255};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(out[i], want[i]) << i;
}

TEST(ThumbResolve, WrittenColourIsSrgbEncodedAndAlphaLinear) {
    Hdr h(2, 2);
    h.set(0, 0, 0.5f, 0.0031308f, 0.214f);
    u8 out[4];
    editor_thumbnail_resolve_ref(h.color.data(), h.depth.data(), 2, EDITOR_TONEMAP_NONE, 1, 1, out);
    EXPECT_EQ(out[0], 188);  // 0.5 linear is sRGB 0.7354
    EXPECT_EQ(out[1], 10);   // the linear segment's end: 0.04045
    EXPECT_EQ(out[2], 127);  // 0.4995
    EXPECT_EQ(out[3], 64);  // alpha 0.25, not encoded
}

// Operators on single channels (r = g = b unless the case sets the three).
TEST(ThumbResolve, TonemapOperators) {
    struct Case {
        u32 mode;
        f32 in[3];
        f32 want[3];
        f32 tolerance;
    };
    const Case cases[] = {
        {EDITOR_TONEMAP_NONE, {2.5f, -1.0f, 0.3f}, {2.5f, -1.0f, 0.3f}, 0},
        {9, {2.5f, -1.0f, 0.3f}, {2.5f, -1.0f, 0.3f}, 0},
        {0xFFFFFFFFu, {4.0f, 4.0f, 4.0f}, {4.0f, 4.0f, 4.0f}, 0},
        {EDITOR_TONEMAP_LINEAR, {2.0f, -0.5f, 0.4f}, {1.0f, 0.0f, 0.4f}, 0},
        {EDITOR_TONEMAP_REINHARD, {1.0f, 3.0f, 0.0f}, {0.5f, 0.75f, 0.0f}, 1e-6f},
        {EDITOR_TONEMAP_GT, {0.7f, 1.0f, 5.0f}, {0.7f, 1.0f, 1.0f}, 1e-6f},
        {EDITOR_TONEMAP_GT, {0.0f, 0.2f, 2.0f}, {0.0f, 0.4f * powf(0.5f, 1.33f) * 0.5f + 0.2f * 0.5f, 1.0f}, 1e-5f},
        // Below 0.76 after the offset: only the offset goes (m = 0.1, offset 0.04).
        {EDITOR_TONEMAP_NEUTRAL, {0.5f, 0.3f, 0.1f}, {0.46f, 0.26f, 0.06f}, 1e-6f},
        // Small minimum: offset m - 6.25 m^2 with m = 0.04 (0.03).
        {EDITOR_TONEMAP_NEUTRAL, {0.7f, 0.5f, 0.04f}, {0.67f, 0.47f, 0.01f}, 1e-6f},
        {EDITOR_TONEMAP_CINEON, {0.0f, 0.004f, 1.0f}, {0.0f, 0.0f, powf(0.996f * (6.2f * 0.996f + 0.5f) / (0.996f * (6.2f * 0.996f + 1.7f) + 0.06f), 2.2f)}, 1e-5f},
    };
    for (const Case& c : cases) {
        f32 v[3] = {c.in[0], c.in[1], c.in[2]};
        editor_thumbnail_tonemap(c.mode, v);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(v[i], c.want[i], c.tolerance) << "mode " << c.mode << " channel " << i;
    }
}

TEST(ThumbResolve, FilmicOperatorsStayInRangeAndRise) {
    for (u32 mode : {EDITOR_TONEMAP_ACES, EDITOR_TONEMAP_AGX, EDITOR_TONEMAP_ACES_FITTED, EDITOR_TONEMAP_NEUTRAL}) {
        f32 last = -1.0f;
        for (f32 x : {0.0f, 0.05f, 0.18f, 0.5f, 1.0f, 2.0f, 8.0f, 64.0f}) {
            f32 v[3] = {x, x, x};
            editor_thumbnail_tonemap(mode, v);
            EXPECT_GE(v[0], 0.0f) << mode;
            EXPECT_LE(v[0], 1.0f + 1e-6f) << mode;
            EXPECT_GE(v[0], last - 1e-6f) << "mode " << mode << " at " << x;
            last = v[0];
        }
    }
    // ACES is the fitted curve at 1 / 0.6 of the exposure.
    f32 a[3] = {0.3f, 0.3f, 0.3f}, b[3] = {0.5f, 0.5f, 0.5f};
    editor_thumbnail_tonemap(EDITOR_TONEMAP_ACES, a);
    editor_thumbnail_tonemap(EDITOR_TONEMAP_ACES_FITTED, b);
    EXPECT_NEAR(a[0], b[0], 1e-6f);
    // Grey keeps its hue (both matrices' rows sum to 1) and goes through the curve alone:
    // 0.18 gives 0.036733 / 0.347885.
    f32 g[3] = {0.18f, 0.18f, 0.18f};
    editor_thumbnail_tonemap(EDITOR_TONEMAP_ACES_FITTED, g);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(g[i], 0.10559f, 2e-4f);
}
