// Real glyphs: DejaVu Sans outlines read through stb_truetype, rendered into cells and compared
// with stb_truetype's own coverage bitmap of the same glyph at the same scale.
#include <math.h>

#include "font/font_test_support.h"
#include "font/stb_glyph_source.h"

namespace {

struct DejaVu : ::testing::Test {
    static StbFace* face;
    static void SetUpTestSuite() {
        face = new StbFace;
        if (!stb_face_open(face, DEJAVU_SANS_PATH)) {
            delete face;
            face = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete face;
        face = nullptr;
    }
    void SetUp() override { ASSERT_NE(face, nullptr) << DEJAVU_SANS_PATH << " (fonts-dejavu-core) cannot be read"; }
};
StbFace* DejaVu::face = nullptr;

u8 dejavu_median_byte(const u8* t) { return std::max(std::min(t[0], t[1]), std::min(std::max(t[0], t[1]), t[2])); }

// stb_truetype's coverage of the glyph laid over the cell's pixel grid refined k times, rows
// bottom-up like the cell.
std::vector<u8> coverage_in_cell(const StbFace* f, u32 glyph, const MsdfGlyphCell& c, int k) {
    f64 s = c.scale * k, tx = c.translate[0] * s, ty = c.translate[1] * s;
    f64 kx = floor(tx), ky = ceil(ty - 1e-9);
    float shift_x = (float)(tx - kx), shift_y = (float)(ky - ty);
    int x0, y0, x1, y1;
    stbtt_GetGlyphBitmapBoxSubpixel(&f->info, (int)glyph, (float)s, (float)s, shift_x, shift_y, &x0, &y0, &x1, &y1);
    int w = x1 - x0, h = y1 - y0;
    std::vector<u8> stb((size_t)std::max(w * h, 1), 0);
    if (w > 0 && h > 0)
        stbtt_MakeGlyphBitmapSubpixel(&f->info, stb.data(), w, h, w, (float)s, (float)s, shift_x, shift_y, (int)glyph);
    int cw = c.width * k, ch = c.height * k;
    std::vector<u8> out((size_t)cw * ch, 0);
    for (int y = 0; y < ch; ++y)
        for (int x = 0; x < cw; ++x) {
            int i = x - (int)kx - x0, j = (int)ky - y - 1 - y0;
            if (i >= 0 && i < w && j >= 0 && j < h) out[(size_t)y * cw + x] = stb[(size_t)j * w + i];
        }
    return out;
}

// The glyph as the field reconstructs it at a point of the cell (pixel units): the median of the
// bilinearly interpolated channels against the zero level.
bool reconstructed_inside(const u8* px, const MsdfGlyphCell& c, f64 x, f64 y) {
    f64 fx = std::min(std::max(x - 0.5, 0.0), c.width - 1.0), fy = std::min(std::max(y - 0.5, 0.0), c.height - 1.0);
    int x0 = (int)fx, y0 = (int)fy, x1 = std::min(x0 + 1, c.width - 1), y1 = std::min(y0 + 1, c.height - 1);
    f64 ax = fx - x0, ay = fy - y0, v[3];
    for (int ch = 0; ch < 3; ++ch) {
        auto at = [&](int xx, int yy) { return (f64)px[((size_t)yy * c.width + xx) * 4 + ch]; };
        v[ch] = (at(x0, y0) * (1 - ax) + at(x1, y0) * ax) * (1 - ay) + (at(x0, y1) * (1 - ax) + at(x1, y1) * ax) * ay;
    }
    return std::max(std::min(v[0], v[1]), std::min(std::max(v[0], v[1]), v[2])) >= 128;
}

struct Agreement {
    int far = 0, agree = 0, inside = 0;
};

// Compares on the grid refined k times, over the points more than one cell pixel (k fine pixels)
// from the outline: those whose whole neighbourhood of that radius is fully covered or empty.
Agreement compare(const StbFace* f, u32 glyph, const MsdfGlyphCell& c, const u8* px, int k) {
    std::vector<u8> cov = coverage_in_cell(f, glyph, c, k);
    int w = c.width * k, h = c.height * k;
    std::vector<u8> near((size_t)w * h), grown((size_t)w * h, 0);
    for (size_t i = 0; i < cov.size(); ++i) near[i] = cov[i] > 5 && cov[i] < 250;
    for (int y = 0; y < h; ++y)  // grow the near-edge mask by k, across then up
        for (int x = 0; x < w; ++x)
            for (int d = -k; d <= k && !grown[(size_t)y * w + x]; ++d)
                if (x + d >= 0 && x + d < w && near[(size_t)y * w + x + d]) grown[(size_t)y * w + x] = 1;
    Agreement a;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            bool close = false;
            for (int d = -k; d <= k && !close; ++d)
                close = y + d >= 0 && y + d < h && grown[(size_t)(y + d) * w + x];
            if (close) continue;
            bool full = cov[(size_t)y * w + x] >= 250;
            a.far++;
            a.inside += full;
            a.agree += reconstructed_inside(px, c, (x + 0.5) / k, (y + 0.5) / k) == full;
        }
    return a;
}

}  // namespace

TEST_F(DejaVu, PrintableAsciiAgreesWithCoverage) {
    int inside_points = 0;
    for (u32 cp = 0x21; cp <= 0x7E; ++cp) {
        FontScratch scratch;
        MsdfGlyphCell cell = {};
        u8* px = nullptr;
        ASSERT_EQ(msdf_render_glyph(&face->source, cp, face->units_to_em, &cell, &px, scratch.get()), 1) << (char)cp;
        ASSERT_NE(px, nullptr) << (char)cp;
        EXPECT_EQ(cell.scale, 32 * face->units_to_em) << (char)cp;  // no glyph needs shrinking
        u32 glyph = stb_test_glyph_index(&face->info, cp);
        // At the cell's own pixels, and at four times their resolution where the bilinear
        // reconstruction between texels is what is compared.
        for (int k : {1, 4}) {
            Agreement a = compare(face, glyph, cell, px, k);
            ASSERT_GT(a.far, 0) << (char)cp;
            EXPECT_GE(a.agree, 0.99 * a.far) << (char)cp << " x" << k << ": " << a.agree << " of " << a.far;
            if (k == 4) inside_points += a.inside;
        }
    }
    // Strokes are about 3 px wide at this size: the comparison must also have covered inside points.
    EXPECT_GT(inside_points, 2000);
}

TEST_F(DejaVu, SpaceAndHoles) {
    FontScratch scratch;
    MsdfGlyphCell space = {};
    u8* px = nullptr;
    ASSERT_EQ(msdf_render_glyph(&face->source, ' ', face->units_to_em, &space, &px, scratch.get()), 1);
    EXPECT_EQ(px, nullptr);
    EXPECT_GT(space.advance, 0.2);
    EXPECT_EQ(space.width, 0);

    MsdfGlyphCell o = {};
    ASSERT_EQ(msdf_render_glyph(&face->source, 'O', face->units_to_em, &o, &px, scratch.get()), 1);
    ASSERT_EQ(o.shape.contour_count, 2u);
    i32 w0 = msdf_contour_winding(&o.shape.contours[0]), w1 = msdf_contour_winding(&o.shape.contours[1]);
    EXPECT_EQ(w0 * w1, -1);
    EXPECT_EQ(w0 + w1, 0);
    // The centre of the O lies in its hole.
    f64 cx = (o.bounds[0] + o.bounds[2]) / 2, cy = (o.bounds[1] + o.bounds[3]) / 2;
    i32 x = (i32)floor((cx + o.translate[0]) * o.scale), y = (i32)floor((cy + o.translate[1]) * o.scale);
    EXPECT_LT(dejavu_median_byte(px + ((size_t)y * o.width + x) * 4), 128);
    EXPECT_LT(px[((size_t)y * o.width + x) * 4 + 3], 128);
}
