// Glyph cells: loading, the missing-glyph box, fitting, orientation and quantisation.
#include <math.h>

#include <map>

#include "font/font_test_support.h"

namespace {

// A face made of test outlines; glyph indices map to outlines, absent ones have none.
struct FakeFace {
    // cmap maps codepoints to glyphs, `advances` and `outlines` are keyed by glyph, and
    // index_calls counts cmap lookups so a test can check that the missing glyph skips them.
    std::map<u32, u32> cmap;
    std::map<u32, i32> advances;
    std::map<u32, Outline> outlines;
    int index_calls = 0;
    // `source` carries `this` as its user pointer, so a FakeFace must stay where it was built; a
    // copy would still call back into the original.
    MsdfGlyphSource source = {load, index, advance, this};

    static i32 load(void* user, u32 glyph, MsdfShape* out, Allocator* a) {
        FakeFace* f = (FakeFace*)user;
        auto it = f->outlines.find(glyph);
        // A glyph with no outline yields 0, as a blank glyph would.
        return it == f->outlines.end() ? 0 : it->second.build(out, a);
    }
    static u32 index(void* user, u32 cp) {
        FakeFace* f = (FakeFace*)user;
        f->index_calls++;
        auto it = f->cmap.find(cp);
        // Unmapped codepoints go to glyph 0, as in a font's cmap.
        return it == f->cmap.end() ? 0 : it->second;
    }
    static i32 advance(void* user, u32 glyph) {
        FakeFace* f = (FakeFace*)user;
        auto it = f->advances.find(glyph);
        return it == f->advances.end() ? 0 : it->second;
    }
    void add(u32 cp, u32 glyph, i32 adv, const Outline* o) {
        cmap[cp] = glyph;
        advances[glyph] = adv;
        // A null outline leaves the glyph blank, like a space.
        if (o) outlines[glyph] = *o;
    }
};

// 1000 font units per em.
const f64 kUnitsToEm = 1.0 / 1000;

// Cell pixels are four bytes each, row by row, `width` pixels to a row.
const u8* texel(const u8* px, const MsdfGlyphCell& c, i32 x, i32 y) { return px + ((size_t)y * c.width + x) * 4; }

// The median of the first three channels, the value a multi-channel distance field is read by; the
// fourth byte is ignored.
u8 median_byte(const u8* t) { return std::max(std::min(t[0], t[1]), std::min(std::max(t[0], t[1]), t[2])); }

// The cell pixel that holds a point in font units.
std::pair<i32, i32> pixel_at(const MsdfGlyphCell& c, f64 x, f64 y) {
    // Font units are shifted by the cell's translation and then scaled to pixels; floor picks the
    // pixel that contains the point.
    return {(i32)floor((x + c.translate[0]) * c.scale), (i32)floor((y + c.translate[1]) * c.scale)};
}

}  // namespace

TEST(FontCell, SpaceHasAnAdvanceAndNoPixels) {
    FontScratch scratch;
    FakeFace face;
    face.add(' ', 3, 600, nullptr);
    MsdfGlyphCell cell = {};
    // A non-null dummy value, so the test can see that the render call sets it back to null.
    u8* px = (u8*)&cell;  // must be reset to null
    EXPECT_EQ(msdf_render_glyph(&face.source, ' ', kUnitsToEm, &cell, &px, scratch.get()), 1);
    EXPECT_EQ(px, nullptr);
    EXPECT_EQ(cell.codepoint, (u32)' ');
    // 600 units × 1/1000 = 0.6 em.
    EXPECT_DOUBLE_EQ(cell.advance, 0.6);
    EXPECT_EQ(cell.width, 0);
    EXPECT_EQ(cell.height, 0);
    EXPECT_EQ(cell.has_shape, 0);
}

TEST(FontCell, OutlineWithoutEdgesHasNoPixels) {
    FontScratch scratch;
    FakeFace face;
    Outline dot;
    dot.move(10, 10);
    face.add('.', 4, 300, &dot);
    MsdfGlyphCell cell = {};
    u8* px = nullptr;
    EXPECT_EQ(msdf_render_glyph(&face.source, '.', kUnitsToEm, &cell, &px, scratch.get()), 1);
    EXPECT_EQ(px, nullptr);
    EXPECT_EQ(cell.has_shape, 1);
    EXPECT_EQ(cell.width, 0);
    // Left greater than right is the empty bounds of an outline that has only a move.
    EXPECT_GT(cell.bounds[0], cell.bounds[2]);
}

TEST(FontCell, MissingGlyphBox) {
    struct Case {
        i32 advance;
        f64 left, right;
    } cases[] = {
        {1000, 250, 750},  // at least 0.6 em: 0.5 em wide, centred
        {600, 50, 550},
        {500, 50, 450},  // narrower: 80 % of the advance
        {0, 50, 550},    // no advance: 0.6 em assumed
        {-20, 50, 550},
    };
    // The missing-glyph box uses glyph 0's advance. An advance of at least 600 units gives a box
    // 0.5 em wide, centred (1000 → 250..750). Below that the box is 80 % of the advance (500 → 400
    // wide, 50..450). Zero or negative advances are treated as 600. The box always spans 0..700 in
    // height.
    for (const Case& c : cases) {
        FontScratch scratch;
        FakeFace face;
        face.advances[0] = c.advance;
        MsdfGlyphCell cell = {};
        u8* px = nullptr;
        ASSERT_EQ(msdf_render_glyph(&face.source, MSDF_MISSING_GLYPH, kUnitsToEm, &cell, &px, scratch.get()), 1);
        EXPECT_EQ(face.index_calls, 0);
        EXPECT_EQ(cell.codepoint, (u32)MSDF_MISSING_GLYPH);
        EXPECT_DOUBLE_EQ(cell.advance, c.advance * kUnitsToEm);
        EXPECT_EQ(cell.has_shape, 1);
        EXPECT_NEAR(cell.bounds[0], c.left, 1e-9) << c.advance;
        EXPECT_NEAR(cell.bounds[2], c.right, 1e-9) << c.advance;
        EXPECT_NEAR(cell.bounds[1], 0, 1e-9);
        EXPECT_NEAR(cell.bounds[3], 700, 1e-9);
        ASSERT_NE(px, nullptr);
        // The frame reads inside, the hollow and the surroundings outside.
        auto frame = pixel_at(cell, c.left + 35, 350), hollow = pixel_at(cell, (c.left + c.right) / 2, 350);
        EXPECT_GT(median_byte(texel(px, cell, frame.first, frame.second)), 128) << c.advance;
        EXPECT_LT(median_byte(texel(px, cell, hollow.first, hollow.second)), 128) << c.advance;
        EXPECT_EQ(median_byte(texel(px, cell, 0, 0)), 0);
    }
    // A face whose glyph 0 has an outline draws it instead.
    FontScratch scratch;
    FakeFace face;
    Outline bar;
    bar.rect(100, 0, 200, 500);
    // Glyph 0 is given a 100-unit-wide bar, and the missing glyph draws that instead of the box.
    face.add(0xFFFF, 0, 300, &bar);
    MsdfGlyphCell cell = {};
    u8* px = nullptr;
    ASSERT_EQ(msdf_render_glyph(&face.source, MSDF_MISSING_GLYPH, kUnitsToEm, &cell, &px, scratch.get()), 1);
    EXPECT_NEAR(cell.bounds[2] - cell.bounds[0], 100, 1e-9);
}

// At 32 px per em, a glyph 50.5 px wide still fits a 64-px cell unscaled. At 51.5 px the first fit
// is 65 wide, so rendering shrinks the scale to base × 62 / 65.
TEST(FontCell, FittingAndShrinking) {
    struct Case {
        f64 width_px;  // glyph width at 32 px per em
        i32 first_width;
        bool shrunk;
    } cases[] = {
        {50.5, 64, false},
        {51.5, 65, true},
        {20, 0, false},
    };
    for (const Case& c : cases) {
        FontScratch scratch;
        FakeFace face;
        Outline o;
        // The pixel width converted to font units: 50.5 / 32 × 1000 = 1578.125.
        o.rect(0, 0, c.width_px / 32 / kUnitsToEm, 300);
        face.add('W', 1, 1000, &o);
        MsdfGlyphCell first = {};
        ASSERT_EQ(msdf_load_glyph_shape(&first, &face.source, 'W', kUnitsToEm, scratch.get()), 1);
        msdf_fit_glyph_cell(&first, 32, 12, 1, 0);
        // The 20-px case has no first width to check.
        if (c.first_width) { EXPECT_EQ(first.width, c.first_width) << c.width_px; }
        MsdfGlyphCell cell = {};
        u8* px = nullptr;
        ASSERT_EQ(msdf_render_glyph(&face.source, 'W', kUnitsToEm, &cell, &px, scratch.get()), 1);
        ASSERT_NE(px, nullptr);
        EXPECT_LE(cell.width, 64);
        EXPECT_LE(cell.height, 64);
        f64 base = 32 * kUnitsToEm;
        if (c.shrunk) {
            EXPECT_NEAR(cell.scale, base * 62 / first.width, 1e-15) << c.width_px;
        } else {
            EXPECT_EQ(cell.scale, base) << c.width_px;
        }
        // The distance range is 6 pixels either side of the edge, expressed in font units.
        EXPECT_DOUBLE_EQ(cell.range[0], -6 / cell.scale);
        EXPECT_DOUBLE_EQ(cell.range[1], 6 / cell.scale);
        // The baseline falls on a pixel boundary of the cell.
        f64 y0 = cell.translate[1] * cell.scale;
        // Font y 0 maps to translate[1] × scale pixels, which must be a whole number.
        EXPECT_NEAR(y0, round(y0), 1e-9);
    }
}

// A 1e300-unit outline cannot fit any cell: the render fails, no pixels are given, and the width
// stays above the 64-px limit.
TEST(FontCell, OutlinesBeyondAnyCellFail) {
    FontScratch scratch;
    FakeFace face;
    Outline huge;
    huge.rect(0, 0, 1e300, 100);
    face.add('H', 2, 1000, &huge);
    MsdfGlyphCell cell = {};
    u8* px = nullptr;
    EXPECT_EQ(msdf_render_glyph(&face.source, 'H', kUnitsToEm, &cell, &px, scratch.get()), 0);
    EXPECT_EQ(px, nullptr);
    EXPECT_GT(cell.width, 64);
}

TEST(FontCell, EitherWindingReadsAboveHalfInside) {
    // The same square is drawn in both windings; both must read as inside.
    for (bool ccw : {false, true}) {
        FontScratch scratch;
        FakeFace face;
        Outline o;
        o.rect(0, 0, 700, 700, ccw);
        face.add('#', 5, 800, &o);
        MsdfGlyphCell cell = {};
        u8* px = nullptr;
        ASSERT_EQ(msdf_render_glyph(&face.source, '#', kUnitsToEm, &cell, &px, scratch.get()), 1);
        ASSERT_NE(px, nullptr);
        auto centre = pixel_at(cell, 350, 350);
        const u8* t = texel(px, cell, centre.first, centre.second);
        // 350 units at 0.032 px per unit is about 11 px from every edge, beyond the 6-px range, so
        // every channel saturates.
        for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(t[ch], 255) << "ccw " << ccw;  // 11 px inside
        const u8* corner = texel(px, cell, 0, 0);
        for (int ch = 0; ch < 4; ++ch) EXPECT_LT(corner[ch], 128) << "ccw " << ccw;
        // A pixel 3 to 4 px inside the left edge, away from corners: (d + 6) / 12 of the byte range.
        auto in3 = pixel_at(cell, 3.5 / cell.scale, 350);
        f64 d = in3.first + 0.5 - cell.translate[0] * cell.scale;
        EXPECT_NEAR(texel(px, cell, in3.first, in3.second)[3], 256 * (d + 6) / 12, 1.01) << "ccw " << ccw;
    }
}

// The value is scaled by 256, floored and clamped to 0..255, with NaN giving 0. For example
// 254.99/256 gives 254 and 1.0 gives 256, clamped to 255.
TEST(FontCell, Quantisation) {
    struct Case {
        f32 v;
        u8 byte;
    } cases[] = {{0.5f, 128}, {1.0f, 255}, {255.0f / 256, 255}, {254.99f / 256, 254}, {-0.25f, 0},
                 {0.0f, 0},   {7.0f, 255}, {NAN, 0},           {-1e30f, 0},          {0.75f, 192}};
    for (const Case& c : cases) EXPECT_EQ(msdf_quantize(c.v), c.byte) << c.v;
}

TEST(FontCell, MitersBoundOnlyBeyondTheLimit) {
    FontScratch scratch;
    MsdfShape s = {};
    // A tall, thin triangle: base 0..1, apex at (0.5, 10).
    ASSERT_EQ(Outline().move(0, 0).line(0.5, 10).line(1, 0).line(0, 0).build(&s, scratch.get()), 1);
    const f64 border = 0.5;
    // With a limit of 1 every miter point lies within the box already widened by the border.
    f64 l = -border, b = -border, r = 1 + border, t = 10 + border;
    msdf_shape_bound_miters(&s, &l, &b, &r, &t, border, 1.0, 1);
    EXPECT_EQ(l, -border);
    EXPECT_EQ(b, -border);
    EXPECT_EQ(r, 1 + border);
    EXPECT_EQ(t, 10 + border);
    // A looser limit lets the sharp apex reach 4 borders above it; the inverted polarity bounds
    // none of these corners.
    msdf_shape_bound_miters(&s, &l, &b, &r, &t, border, 4.0, 1);
    EXPECT_NEAR(t, 10 + 4 * border, 1e-12);
    // Polarity -1 is tried on a fresh, unwidened box, and it stays unchanged.
    f64 l2 = 0, b2 = 0, r2 = 1, t2 = 10;
    msdf_shape_bound_miters(&s, &l2, &b2, &r2, &t2, border, 4.0, -1);
    EXPECT_EQ(t2, 10);
    EXPECT_EQ(l2, 0);
}
