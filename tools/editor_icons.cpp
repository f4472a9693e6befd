// editor_icons: writes the editor's icon font "engine/icons/editor.kxa" (a cooked font index) and
// its one atlas page "engine/icons/editor_p0.kxa" (stored compressed, as "editor_p0.kxa.zst"),
// with one glyph for every private-use code point the editor draws, U+E000 to U+E029.
//
// The glyphs are simple filled outlines built here from circles, rings, bars and polygons (a
// magnifier, a cross, a chevron, a tick, boxes, dots, arrows ...) and rendered into 64 x 64
// multi-channel distance cells by the engine's own glyph generator, on a 512 x 512 page of 8 x 8
// cells. The repository keeps the written files (data/cooked/engine/icons/); run this tool again
// only to change the glyphs.
//
// Usage: editor_icons <output folder>   (files go under <output folder>/engine/icons/)
// Exit code 0 when both files were written.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/assets/asset_system.h"
#include "engine/font/font.h"
#include "engine/font/font_blob.h"
#include "engine/font/font_runtime.h"
#include "lib/allocator_arena_native.h"
#include "lib/blob_builder.h"
#include "lib/hash.h"

namespace {

// The icon range holds 0x2A = 42 code points; glyph_index maps U+E000 to glyph 1 and U+E029 to
// glyph 42, leaving 0 for "no glyph". kPage is 64 x 8 = 512 pixels on a side.
const u32 kFirst = 0xE000, kLast = 0xE029;
const f64 kUnitsPerEm = 1000.0;
const u32 kCell = 64, kColumns = 8, kPage = kCell * kColumns;

// A point in font units, with y up and the baseline at 0.
struct Pt {
    f64 x, y;
};
// A Contour is one closed polygon, listed vertex by vertex; a Shape is every contour of one glyph,
// where a contour wound the other way cuts a hole.
typedef std::vector<Pt> Contour;
typedef std::vector<Contour> Shape;

const f64 kPi = 3.14159265358979323846;

// Points run at increasing angle for an outline; with hole set the angle runs from 2π downwards,
// so the winding reverses, which is how ring() cuts its inner circle.
Contour circle(f64 cx, f64 cy, f64 r, bool hole = false, int n = 32) {
    Contour c;
    for (int i = 0; i < n; ++i) {
        f64 a = 2 * kPi * (hole ? n - i : i) / n;
        c.push_back({cx + r * cos(a), cy + r * sin(a)});
    }
    return c;
}

Contour rect(f64 x0, f64 y0, f64 x1, f64 y1, bool hole = false) {
    // The hole lists the same corners in the reverse order of the outline below, so its winding is
    // the opposite one.
    if (hole) return {{x0, y0}, {x0, y1}, {x1, y1}, {x1, y0}};
    return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

// A bar of the given thickness from a to b.
Contour bar(Pt a, Pt b, f64 t) {
    // (nx, ny) is the unit normal of a to b, scaled to half the thickness. For example, a = (0,0),
    // b = (100,0) and t = 20 give n = (0,10) and the corners (0,10), (0,-10), (100,-10), (100,10).
    // a and b must differ, since l divides.
    f64 dx = b.x - a.x, dy = b.y - a.y, l = sqrt(dx * dx + dy * dy);
    f64 nx = -dy / l * t / 2, ny = dx / l * t / 2;
    return {{a.x + nx, a.y + ny}, {a.x - nx, a.y - ny}, {b.x - nx, b.y - ny}, {b.x + nx, b.y + ny}};
}

// The first vertex sits straight above the centre (angle π/2) before the turn is added. With n = 4
// and turn 0 the corners are top, left, bottom, right; a turn of π puts a triangle's first vertex
// at the bottom.
Contour regular(f64 cx, f64 cy, f64 r, int n, f64 turn = 0) {
    Contour c;
    for (int i = 0; i < n; ++i) {
        f64 a = turn + 2 * kPi * i / n + kPi / 2;
        c.push_back({cx + r * cos(a), cy + r * sin(a)});
    }
    return c;
}

// An X of two bars as one outline (bars crossing in one contour would overlap).
Contour cross(f64 cx, f64 cy, f64 r, f64 t, f64 turn) {
    Contour c;
    const f64 h = t / 2;
    // A plus sign's twelve corners, then turned.
    const Pt plus[12] = {{h, h},  {h, r},   {-h, r},  {-h, h},  {-r, h}, {-r, -h},
                         {-h, -h}, {-h, -r}, {h, -r}, {h, -h}, {r, -h}, {r, h}};
    // Each corner of the plus is rotated by `turn` about the origin and moved to (cx, cy). With
    // turn π/4 the arms lie on the diagonals, which gives the X glyphs.
    for (const Pt& p : plus) c.push_back({cx + p.x * cos(turn) - p.y * sin(turn), cy + p.x * sin(turn) + p.y * cos(turn)});
    return c;
}

// The inner circle has radius r - t and reversed winding, so the band left is t wide; t must stay
// below r.
Shape ring(f64 cx, f64 cy, f64 r, f64 t) { return {circle(cx, cy, r), circle(cx, cy, r - t, true)}; }
// The inner rectangle is inset by t on every side and wound as a hole.
Shape frame(f64 x0, f64 y0, f64 x1, f64 y1, f64 t) { return {rect(x0, y0, x1, y1), rect(x0 + t, y0 + t, x1 - t, y1 - t, true)}; }

// a is taken by value, so the caller's shape is untouched; b's contours follow a's in order.
Shape join(Shape a, const Shape& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The glyph of code point U+E000 + i. Coordinates in font units, baseline at 0, em 1000.
Shape glyph(u32 i) {
    // Cases give the outlines as contour lists directly, so a brace list of points is one contour.
    // Every index past 0x28 falls to the default case, which inside the range is only 0x29.
    const f64 c = 400;  // the glyphs' vertical centre
    switch (i) {
        case 0x00: return join(ring(430, 470, 260, 90), {bar({620, 280}, {830, 70}, 110)});  // magnifier
        case 0x01: return {cross(500, c, 330, 110, kPi / 4)};                                    // clear
        case 0x02: return {{{180, 560}, {500, 240}, {820, 560}, {730, 650}, {500, 420}, {270, 650}}};  // chevron
        case 0x03: return {{{130, 420}, {220, 330}, {400, 510}, {780, 130}, {870, 220}, {400, 690}}};  // tick
        case 0x04: return join(frame(160, 60, 840, 740, 90), {rect(330, 480, 670, 600)});            // save
        case 0x05: return {cross(500, c, 300, 90, kPi / 4)};                                          // delete
        case 0x06: return {rect(150, 100, 850, 700)};                                                 // box
        case 0x07: return {{{260, 80}, {820, 400}, {260, 720}}};                                       // run
        case 0x08: return {rect(200, 100, 420, 700), rect(580, 100, 800, 700)};                       // pause
        case 0x09: return {circle(500, c, 200)};                                                      // entity
        case 0x0A: return ring(500, c, 300, 80);                                                      // hidden
        case 0x0B: return join(ring(500, c, 300, 80), {circle(500, c, 120)});                         // visible
        case 0x0C: return {circle(500, 560, 140), circle(280, 220, 120), circle(720, 220, 120)};      // parent
        case 0x0D: return {rect(150, 340, 850, 460)};                                                 // minus
        case 0x0E: return join({circle(500, 470, 200)}, {rect(420, 60, 580, 230)});                    // light
        case 0x0F: return {regular(500, c, 330, 6)};                                                  // lit
        case 0x10: return frame(200, 100, 800, 700, 100);                                             // local
        case 0x11: return {rect(150, 80, 850, 220), rect(250, 300, 750, 440), rect(350, 520, 650, 660)};  // levels
        case 0x12: return join(frame(120, 120, 880, 680, 80), {rect(260, 260, 740, 540)});            // viewport
        case 0x13: return {{{250, 500}, {750, 500}, {500, 250}}};                                      // caret down
        case 0x14: return {regular(500, c, 340, 4)};                                                  // model
        case 0x15: return {cross(500, c, 360, 80, 0)};                                                // move
        case 0x16: return {bar({300, 200}, {800, 700}, 90), circle(200, 100, 70)};                    // normals
        case 0x17: return {rect(120, 80, 560, 520), rect(640, 280, 880, 720)};                        // overdraw
        case 0x18: return {regular(500, c, 340, 5)};                                                  // star-less pentagon
        case 0x19: return join(frame(160, 60, 840, 740, 80), {regular(500, c, 170, 4)});              // prefab
        case 0x1A: return {regular(500, c, 330, 3, kPi)};                                             // warning
        case 0x1B: return join(ring(500, c, 320, 80), {regular(500, c, 120, 3, kPi)});                // rotate
        case 0x1C: return join(frame(150, 50, 650, 550, 80), {rect(700, 600, 850, 750)});            // scale
        case 0x1D: return {circle(250, c, 90), circle(500, c, 90), circle(750, c, 90)};               // more
        case 0x1E: return {rect(200, 80, 800, 600), rect(150, 640, 850, 720)};                        // trash
        case 0x1F: return {rect(150, 80, 850, 560), rect(150, 600, 480, 720)};                        // folder
        case 0x20: return join(ring(500, c, 330, 70), {circle(500, c, 150)});                         // scene settings
        case 0x21: return {regular(500, c, 340, 8)};                                                  // settings
        case 0x22: return {{{100, 100}, {380, 560}, {560, 300}, {700, 480}, {900, 100}}};              // terrain
        case 0x23: return {rect(150, 80, 450, 380), rect(550, 80, 850, 380), rect(150, 440, 450, 740)};  // grid
        case 0x24: return {bar({150, c}, {700, c}, 100), regular(800, c, 120, 3, -kPi / 2)};           // arrow
        case 0x25: return {circle(500, c, 330)};                                                      // unlit
        case 0x26: return frame(140, 240, 860, 560, 70);                                              // panel
        case 0x27: return {regular(500, c, 300, 4, kPi / 4)};                                         // diamond
        case 0x28: return join(frame(130, 70, 870, 730, 60), {bar({260, 200}, {740, 600}, 60)});      // wireframe
        default: return join(ring(500, c, 340, 60), {bar({240, c}, {760, c}, 60)});                   // world
    }
}

// shapes[k] holds code point kFirst + k, so glyph index k + 1 reads shapes[k].
struct Source {
    std::vector<Shape> shapes;
};

i32 load_shape(void* user, u32 glyph_index, MsdfShape* out, Allocator* a) {
    const Source* s = (const Source*)user;
    // Glyph index 0 and indices past the last shape return 0 without touching `out`.
    if (glyph_index == 0 || glyph_index > s->shapes.size()) return 0;
    std::vector<MsdfOutlinePoint> pts;
    for (const Contour& c : s->shapes[glyph_index - 1]) {
        for (size_t k = 0; k < c.size(); ++k) {
            MsdfOutlinePoint p = {};
            // Each contour opens with a MOVE to its first vertex, and every further vertex is a
            // LINE; straight edges only.
            p.kind = k == 0 ? MSDF_OUTLINE_MOVE : MSDF_OUTLINE_LINE;
            p.point = MsdfVec2{c[k].x, c[k].y};
            pts.push_back(p);
        }
    }
    return msdf_shape_from_outline(out, pts.data(), (i32)pts.size(), a);
}
u32 glyph_index(void*, u32 cp) { return cp >= kFirst && cp <= kLast ? cp - kFirst + 1 : 0; }
// Every glyph advances a full em, 1000 font units.
i32 glyph_advance(void*, u32) { return (i32)kUnitsPerEm; }

bool write_file(const std::string& path, const void* data, size_t size) {
    // Missing parent folders are made first, so only the folder named on the command line needs to
    // exist.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(data, 1, size, f) == size;
    // The result is true only when every byte was written and the close succeeded.
    return fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: editor_icons <output folder>\n");
        return 2;
    }
    const std::string out = std::string(argv[1]) + "/engine/icons/";
    // This arena holds each glyph's rendered pixels and the index builder until the end of main.
    Arena* arena = arena_create(KX_MB(256), 0);
    Allocator a;
    allocator_from_arena(&a, arena);

    Source source;
    // All 42 shapes are built before any rendering, because load_shape reads them through the
    // Source pointer.
    for (u32 cp = kFirst; cp <= kLast; ++cp) source.shapes.push_back(glyph(cp - kFirst));
    // Positional order: the outline loader, the code point to glyph index map, the advance, then
    // the user pointer passed back to each.
    MsdfGlyphSource gs = {load_shape, glyph_index, glyph_advance, &source};

    // An RGBA page, 4 bytes a pixel, 512 x 512 x 4 = 1,048,576 bytes, zeroed where no cell is
    // drawn.
    std::vector<u8> page((size_t)kPage * kPage * 4, 0);
    std::vector<MsdfGlyph> glyphs;
    for (u32 cp = kFirst; cp <= kLast; ++cp) {
        const u32 n = cp - kFirst;
        MsdfGlyphCell cell = {};
        u8* px = nullptr;
        // The scale 1/1000 turns font units into em. A glyph that fails, has no pixels or has an
        // empty cell stops the tool with exit code 1.
        if (!msdf_render_glyph(&gs, cp, 1.0 / kUnitsPerEm, &cell, &px, &a) || !px || cell.width < 1 || cell.height < 1) {
            fprintf(stderr, "editor_icons: U+%04X did not render\n", cp);
            return 1;
        }
        // Cells fill the page from its bottom row (row 0 of the page is the bottom).
        const u32 x = (n % kColumns) * kCell, y = (n / kColumns) * kCell;
        for (i32 r = 0; r < cell.height; ++r)
            memcpy(&page[((size_t)(y + r) * kPage + x) * 4], px + (size_t)r * cell.width * 4, (size_t)cell.width * 4);
        MsdfGlyph g = {};
        g.unicode = cp;
        g.advance = (f32)cell.advance;
        g.resident = 1;
        g.page = 0;
        // The plane bounds take the cell's edges inset by the padding plus half a texel, turn cell
        // pixels into font units (/ sc), undo the translation, then turn units into em (* U). For
        // example, p = 4, sc = 0.05, tx = 100 and U = 0.001 give plane_left = (4.5 / 0.05 - 100) *
        // 0.001 = -0.01 em.
        const f64 p = cell.padding, sc = cell.scale, tx = cell.translate[0], ty = cell.translate[1], U = cell.units_to_em;
        g.plane_left = (f32)(((p + 0.5) / sc - tx) * U);
        g.plane_bottom = (f32)(((p + 0.5) / sc - ty) * U);
        g.plane_right = (f32)((((f64)cell.width - p - 0.5) / sc - tx) * U);
        g.plane_top = (f32)((((f64)cell.height - p - 0.5) / sc - ty) * U);
        // The atlas rectangle uses the same inset in page pixels, so it covers the same area as
        // the plane rectangle. With x = 128, p = 4 and width 64 it spans 132.5 to 187.5.
        g.atlas_left = (f32)(x + p + 0.5);
        g.atlas_bottom = (f32)(y + p + 0.5);
        g.atlas_right = (f32)(x + cell.width - p - 0.5);
        g.atlas_top = (f32)(y + cell.height - p - 0.5);
        glyphs.push_back(g);
    }
    // The missing-glyph entry closes the index, without a cell.
    MsdfGlyph missing = {};
    // The missing-glyph entry keeps zeroed rectangles and resident 0 and advances one em. It goes
    // last, so the page's glyph_count (size - 1, i.e. 42) leaves it out.
    missing.unicode = FONT_MISSING_GLYPH;
    missing.advance = 1.0f;
    glyphs.push_back(missing);

    // The index names the page by this path, without the ".zst" of the file written below.
    const char* page_path = "engine/icons/editor_p0.kxa";
    BlobBuilder b;
    blob_builder_open(&b, arena, 0);
    UIFontBlobAsset* x = (UIFontBlobAsset*)blob_builder_alloc(&b, sizeof(UIFontBlobAsset), 8, nullptr);
    x->header.magic = BLOB_ASSET_MAGIC;
    x->header.version = BLOB_ASSET_VERSION;
    x->header.asset_type_hash = fnv1a32_cstr("UIFontBlobAsset");
    // The last two values are the page width and height, 512.
    x->atlas = UIFontAtlas{12.0f, 0.0f, 32.0f, (f32)kPage, (f32)kPage};
    x->metrics = UIFontMetrics{1.0f, 1.0f, 0.8f, -0.2f, {0, 0}};
    // 1/1000 turns kerning in font units into em.
    x->kern_scale = (f32)(1.0 / kUnitsPerEm);
    MsdfGlyph* g = (MsdfGlyph*)blob_builder_array(&b, &x->glyphs, (u32)glyphs.size(), &MsdfGlyph_type, 4);
    memcpy(g, glyphs.data(), glyphs.size() * sizeof(MsdfGlyph));
    // A single kern row offset of 0 is written, and no kerning pairs follow it.
    u32* rows = (u32*)blob_builder_array(&b, &x->kern_row_offset, 1, &u32_type, 4);
    rows[0] = 0;
    StringBlob* names = (StringBlob*)blob_builder_array(&b, &x->page_paths, 1, &StringBlob_type, 4);
    blob_builder_string(&b, &names[0], page_path, (u32)strlen(page_path));
    // asset_size is set before linearizing, so the copied bytes carry it.
    x->header.asset_size = b.size;
    const u8* index = (const u8*)blob_builder_linearize(&b);
    // The bytes are copied out because closing the builder gives its memory back.
    std::vector<u8> index_bytes(index, index + b.size);
    blob_builder_close(&b);

    blob_builder_open(&b, arena, 0);
    UIFontPageBlobAsset* pg = (UIFontPageBlobAsset*)blob_builder_alloc(&b, sizeof(UIFontPageBlobAsset), 8, nullptr);
    pg->header.magic = BLOB_ASSET_MAGIC;
    pg->header.version = BLOB_ASSET_VERSION;
    pg->header.asset_type_hash = fnv1a32_cstr("UIFontPageBlobAsset");
    pg->page_index = 0;
    pg->width = kPage;
    pg->height = kPage;
    // The count leaves out the missing-glyph entry.
    pg->glyph_count = (u32)glyphs.size() - 1;
    u8* pixels = (u8*)blob_builder_array(&b, &pg->pixels, (u32)page.size(), &u8_type, 1);
    memcpy(pixels, page.data(), page.size());
    pg->header.asset_size = b.size;
    const u8* page_blob = (const u8*)blob_builder_linearize(&b);
    // The compressed copy outlives the builder, which gives its arena back when closed.
    Arena* packed_arena = arena_create(KX_MB(64), 0);
    Allocator pa;
    allocator_from_arena(&pa, packed_arena);
    u32 packed_size = 0;
    // zstd level 19. Compression runs before blob_builder_close because page_blob lives in the
    // builder's memory.
    void* packed = asset_zstd_compress(page_blob, b.size, 19, &pa, &packed_size);
    blob_builder_close(&b);
    if (!packed) {
        fprintf(stderr, "editor_icons: the page did not compress\n");
        return 1;
    }
    // The index is written first; if it fails, the && skips writing the page.
    bool ok = write_file(out + "editor.kxa", index_bytes.data(), index_bytes.size()) &&
              write_file(out + "editor_p0.kxa.zst", packed, packed_size);
    // Both arenas go before the error report; `out` is a std::string and stays valid.
    arena_destroy(packed_arena);
    arena_destroy(arena);
    if (!ok) {
        fprintf(stderr, "editor_icons: could not write under %s\n", out.c_str());
        return 1;
    }
    // The count printed is kLast - kFirst + 1 = 42.
    printf("editor_icons: %u glyphs, index %zu bytes, page %u bytes compressed\n", kLast - kFirst + 1, index_bytes.size(),
           packed_size);
    return 0;
}
