// Distance field generation and its error correction.
#include <math.h>
#include <string.h>

#include "font/font_test_support.h"

namespace {

struct Field {
    std::vector<f32> pixels;
    MsdfBitmap bm = {};
    Field(i32 w, i32 h, i32 channels) : pixels((size_t)w * h * channels, -7.0f) {
        bm = MsdfBitmap{pixels.data(), w, h, channels};
    }
    const f32* at(i32 x, i32 y) const { return &pixels[((size_t)y * bm.width + x) * bm.channel_count]; }
    f32 median(i32 x, i32 y) const { return median3(at(x, y)); }
};

// Builds, colours and renders an outline at 32 px per unit with a range of 6 px on each side.
void render(Field* f, const Outline& o, MsdfVec2 translate, FontScratch* scratch) {
    MsdfShape s = {};
    ASSERT_EQ(o.build(&s, scratch->get()), 1);
    msdf_edge_coloring_simple(&s, 3.0, 0, scratch->get());
    msdf_generate_mtsdf(&f->bm, &s, MsdfVec2{32, 32}, translate, -6.0 / 32, 6.0 / 32, scratch->get());
}

}  // namespace

TEST(FontField, UnitSquareWorkedValues) {
    FontScratch scratch;
    Field f(48, 48, 4);
    render(&f, Outline().move(0, 0).line(0, 1).line(1, 1).line(1, 0).line(0, 0), {0.234375, 0.265625}, &scratch);
    // Pixel (23, 8) samples (0.5, 0), the middle of the bottom edge (yellow: red and green).
    EXPECT_NEAR(f.at(23, 8)[3], 0.5, 1e-6);
    EXPECT_NEAR(f.at(23, 8)[0], 0.5, 1e-6);
    EXPECT_NEAR(f.at(23, 8)[1], 0.5, 1e-6);
    // Pixel (23, 11) lies 3 px inside, opposite the middle of that edge.
    EXPECT_NEAR(f.at(23, 11)[3], 0.75, 1e-5);
    EXPECT_NEAR(f.median(23, 11), 0.75, 1e-5);
    // Inside reads above 0.5 and outside below, in the median and in the true distance.
    for (i32 y = 0; y < 48; ++y)
        for (i32 x = 0; x < 48; ++x) {
            f64 px = (x + 0.5) / 32 - 0.234375, py = (y + 0.5) / 32 - 0.265625;
            f64 edge = fmin(fmin(px, 1 - px), fmin(py, 1 - py));
            if (fabs(edge) < 1.0 / 32) continue;
            bool inside = px > 0 && px < 1 && py > 0 && py < 1;
            EXPECT_EQ(f.median(x, y) > 0.5f, inside) << x << "," << y;
            EXPECT_EQ(f.at(x, y)[3] > 0.5f, inside) << x << "," << y;
        }
}

TEST(FontField, HoleWindsNegativeAndReadsOutside) {
    FontScratch scratch;
    Outline o;
    o.rect(0, 0, 1, 1).rect(0.3, 0.3, 0.7, 0.7, /*ccw*/ true);
    MsdfShape s = {};
    ASSERT_EQ(o.build(&s, scratch.get()), 1);
    EXPECT_EQ(msdf_contour_winding(&s.contours[0]), 1);
    EXPECT_EQ(msdf_contour_winding(&s.contours[1]), -1);
    Field f(48, 48, 4);
    render(&f, o, {0.234375, 0.265625}, &scratch);
    auto pixel_of = [](f64 x, f64 y) { return std::pair<i32, i32>{(i32)((x + 0.234375) * 32), (i32)((y + 0.265625) * 32)}; };
    auto hole = pixel_of(0.5, 0.5), ring = pixel_of(0.15, 0.5), out = pixel_of(-0.15, 0.5);
    EXPECT_LT(f.median(hole.first, hole.second), 0.5f);
    EXPECT_LT(f.at(hole.first, hole.second)[3], 0.5f);
    EXPECT_GT(f.median(ring.first, ring.second), 0.5f);
    EXPECT_LT(f.median(out.first, out.second), 0.5f);
}

TEST(FontField, OverlappingContoursLeaveNoSeam) {
    FontScratch scratch;
    Outline o;
    o.rect(0, 0, 0.7, 0.4).rect(0.3, 0, 1, 0.4);  // one bar drawn as two overlapping rectangles
    Field f(48, 32, 4);
    render(&f, o, {0.234375, 0.3}, &scratch);
    i32 checked = 0;
    for (i32 y = 0; y < 32; ++y)
        for (i32 x = 0; x < 48; ++x) {
            f64 px = (x + 0.5) / 32 - 0.234375, py = (y + 0.5) / 32 - 0.3;
            f64 inside_by = fmin(fmin(px, 1 - px), fmin(py, 0.4 - py));
            if (inside_by < 1.0 / 32) continue;
            checked++;
            EXPECT_GT(f.median(x, y), 0.5f) << x << "," << y;
            EXPECT_GT(f.at(x, y)[3], 0.5f) << x << "," << y;
            // The field measures the distance to the bar's outline, not to the inner edges.
            EXPECT_NEAR(f.at(x, y)[3], 0.5 + inside_by * 32 / 12, 0.02) << x << "," << y;
        }
    EXPECT_GT(checked, 100);
}

TEST(FontField, ThreeChannelsAndEmptyInputs) {
    FontScratch scratch;
    Field f3(40, 40, 3);  // exactly three floats per pixel: a fourth would overrun
    render(&f3, Outline().rect(0, 0, 1, 1), {0.1, 0.1}, &scratch);
    EXPECT_GT(f3.median(20, 20), 0.5f);
    EXPECT_LT(f3.median(1, 1), 0.5f);

    MsdfShape empty = {};
    ASSERT_EQ(Outline().move(0, 0).move(1, 1).build(&empty, scratch.get()), 1);  // contours without edges
    Field far(4, 4, 4);
    msdf_generate_mtsdf(&far.bm, &empty, MsdfVec2{32, 32}, MsdfVec2{0, 0}, -6.0 / 32, 6.0 / 32, scratch.get());
    for (f32 v : far.pixels) EXPECT_LT(v, -1e6f);

    Field none(0, 0, 4);
    msdf_generate_mtsdf(&none.bm, &empty, MsdfVec2{32, 32}, MsdfVec2{0, 0}, -1, 1, scratch.get());
}

TEST(FontCorrection, CornerTexelsNeedAtMostOneSharedChannel) {
    FontScratch scratch;
    MsdfShape s = {};
    ASSERT_EQ(Outline().rect(0, 0, 1, 1).build(&s, scratch.get()), 1);
    // Edges: left, top, right, bottom. Only the corner between a red-green and a green-blue edge
    // (the top-left one, start of the top edge) shares a single channel.
    u32 colours[4] = {MSDF_YELLOW, MSDF_CYAN, MSDF_WHITE, MSDF_WHITE};
    for (u32 i = 0; i < 4; ++i) s.contours[0].edges[i].colour = colours[i];
    std::vector<u8> stencil(16 * 16, 0);
    // (0, 1) maps to pixel (0 + 0.2) * 10 = 2, (1 + 0.2) * 10 = 12: texels 1..2 and 11..12.
    msdf_mark_corner_texels(stencil.data(), &s, 16, 16, MsdfVec2{10, 10}, MsdfVec2{0.2, 0.2});
    for (i32 y = 0; y < 16; ++y)
        for (i32 x = 0; x < 16; ++x) {
            bool want = (x == 1 || x == 2) && (y == 11 || y == 12);
            EXPECT_EQ(stencil[y * 16 + x], want ? MSDF_STENCIL_PROTECTED : 0) << x << "," << y;
        }
    // A corner on the field's border protects only the texels inside it.
    std::vector<u8> edge(4 * 4, 0);
    msdf_mark_corner_texels(edge.data(), &s, 4, 4, MsdfVec2{10, 10}, MsdfVec2{0, -1});
    i32 marked = 0;
    for (u8 v : edge) marked += v;
    EXPECT_EQ(marked, 1);  // corner at pixel (0, 0): only texel (0, 0) of the four exists
    EXPECT_EQ(edge[0], MSDF_STENCIL_PROTECTED);
}

TEST(FontCorrection, EdgeTexelsStraddlingTheZeroLevel) {
    struct Case {
        f32 a[3], b[3];
        bool protect_a, protect_b;
    } cases[] = {
        // Medians 0.51 and 0.49: within 1.001 / 12 of the edge; the crossing channels differ from
        // the medians, so both are protected.
        {{0.51f, 0.60f, 0.40f}, {0.49f, 0.40f, 0.60f}, true, true},
        // Plain single-channel distances: nothing to protect.
        {{0.51f, 0.51f, 0.51f}, {0.49f, 0.49f, 0.49f}, false, false},
        // Too far from the zero level (0.1 + 0.1 > 1.001 / 12).
        {{0.60f, 0.90f, 0.20f}, {0.40f, 0.10f, 0.80f}, false, false},
    };
    for (const Case& c : cases) {
        f32 field[6] = {c.a[0], c.a[1], c.a[2], c.b[0], c.b[1], c.b[2]};
        u8 stencil[2] = {0, 0};
        msdf_mark_edge_texels(stencil, field, 2, 1, 3, MsdfVec2{1, 1}, 1.0 / 12);
        EXPECT_EQ(stencil[0] == MSDF_STENCIL_PROTECTED, c.protect_a) << c.a[0];
        EXPECT_EQ(stencil[1] == MSDF_STENCIL_PROTECTED, c.protect_b) << c.a[0];
    }
}

TEST(FontCorrection, RangeCheck) {
    struct Case {
        f32 va, vb, xm, span;
        b32 prot;
        i32 want;
    } cases[] = {
        {0.6f, 0.7f, 0.45f, 0.1f, 0, 3},   // sign inversion
        {0.6f, 0.7f, 0.45f, 0.1f, 1, 3},   // protected texels are still flagged for it
        {0.6f, 0.7f, 0.80f, 0.1f, 0, 3},   // leaves the interval beyond what the span allows
        {0.6f, 0.7f, 0.80f, 0.1f, 1, 0},   // protected: only sign inversions count
        {0.6f, 0.7f, 0.72f, 0.5f, 0, 1},   // leaves the interval but within the span
        {0.6f, 0.7f, 0.66f, 0.1f, 0, 0},   // between the two ends
        {0.3f, 0.4f, 0.55f, 1.0f, 0, 1},   // inversion within a wide span: candidate only
    };
    for (const Case& c : cases)
        EXPECT_EQ(msdf_artifact_range_check(0, 1, 0.5f, c.va, c.vb, c.xm, c.span, c.prot), c.want)
            << c.va << " " << c.vb << " " << c.xm << " " << c.prot;
}

TEST(FontCorrection, FlatteningKeepsEqualChannelsAndTheFourthChannel) {
    f32 field[3 * 4] = {0.3f, 0.3f, 0.3f, 0.9f, 0.2f, 0.5f, 0.9f, 0.1f, 0.7f, 0.8f, 0.1f, 0.6f};
    u8 stencil[3] = {MSDF_STENCIL_FLATTEN, MSDF_STENCIL_FLATTEN | MSDF_STENCIL_PROTECTED, MSDF_STENCIL_PROTECTED};
    msdf_flatten_marked_texels(stencil, field, 3, 1, 4);
    const f32 want[12] = {0.3f, 0.3f, 0.3f, 0.9f, 0.5f, 0.5f, 0.5f, 0.1f, 0.7f, 0.8f, 0.1f, 0.6f};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(field[i], want[i]) << i;
}

TEST(FontCorrection, PassesLeaveTheFourthChannelAndFlattenOnlyArtifacts) {
    // A noisy 4-channel field: the passes mark some texels, flatten them, and never touch the
    // fourth channel; texels with equal channels never change.
    const i32 w = 24, h = 24;
    std::vector<f32> field(w * h * 4);
    u32 rng = 99;
    for (size_t i = 0; i < field.size(); ++i) {
        rng = rng * 1664525u + 1013904223u;
        field[i] = 0.3f + 0.4f * (f32)(rng >> 8) / (f32)(1u << 24);
    }
    for (i32 i = 0; i < w * h; i += 7) field[i * 4 + 1] = field[i * 4 + 2] = field[i * 4];
    std::vector<f32> before = field;
    std::vector<u8> stencil(w * h, 0);
    msdf_mark_edge_texels(stencil.data(), field.data(), w, h, 4, MsdfVec2{1, 1}, 1.0 / 12);
    msdf_mark_artifact_texels(stencil.data(), field.data(), w, h, 4, MsdfVec2{1, 1}, 1.0 / 12);
    msdf_flatten_marked_texels(stencil.data(), field.data(), w, h, 4);
    i32 flattened = 0;
    for (i32 i = 0; i < w * h; ++i) {
        EXPECT_EQ(field[i * 4 + 3], before[i * 4 + 3]);
        if (i % 7 == 0) { EXPECT_EQ(memcmp(&field[i * 4], &before[i * 4], 12), 0); }
        if (stencil[i] & MSDF_STENCIL_FLATTEN) {
            flattened++;
            EXPECT_EQ(field[i * 4], median3(&before[i * 4]));
            EXPECT_EQ(field[i * 4 + 1], field[i * 4]);
        } else {
            EXPECT_EQ(memcmp(&field[i * 4], &before[i * 4], 16), 0);
        }
    }
    EXPECT_GT(flattened, 0);
}

TEST(FontField, RowCrossingsSortedWithRunningWinding) {
    FontScratch scratch;
    MsdfShape s = {};
    // A ring: outer square clockwise, hole counter-clockwise.
    ASSERT_EQ(Outline().rect(0, 0, 10, 10).rect(3, 3, 7, 7, true).build(&s, scratch.get()), 1);
    std::vector<MsdfScanlineCrossing> storage(3 * 8 + 16);
    MsdfScanline list = {storage.data(), 0, (u32)storage.size()};
    msdf_shape_scanline(&list, &s, MsdfVec2{2, 2}, MsdfVec2{0, 0}, 10.5);  // shape height 5.25
    ASSERT_EQ(list.count, 4u);
    const f64 xs[4] = {0, 3, 7, 10};
    const i32 sums[4] = {1, 0, 1, 0};
    for (u32 i = 0; i < 4; ++i) {
        EXPECT_EQ(list.crossings[i].x, xs[i]);
        EXPECT_EQ(list.crossings[i].direction, sums[i]);
    }
    msdf_shape_scanline(&list, &s, MsdfVec2{2, 2}, MsdfVec2{0, 0}, 25);  // above the shape
    EXPECT_EQ(list.count, 0u);
}
