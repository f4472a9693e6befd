// msdf_cell_dump: renders glyph cells of a face and writes them as PNG images for a person to look
// at: per glyph "U+XXXX_cell.png" (the three colour channels), "U+XXXX_distance.png" (the true
// distance channel) and "U+XXXX_glyph.png" (the glyph as the field reconstructs it, the median of
// bilinearly sampled channels at 0.5, drawn 8 times larger). Images are top row first.
//
// Usage: msdf_cell_dump <output folder> <characters> [face file]
// The face defaults to DejaVu Sans; characters are UTF-8.
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "font/stb_glyph_source.h"
#include "lib/allocator_arena_native.h"
#include "lib/unicode.h"

static const int kZoom = 8;

static f64 median3(f64 a, f64 b, f64 c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

// Channel ch of the cell sampled bilinearly at a point in cell pixels (texel centres at +0.5).
static f64 sample(const u8* px, const MsdfGlyphCell& c, f64 x, f64 y, int ch) {
    f64 fx = std::min(std::max(x - 0.5, 0.0), c.width - 1.0), fy = std::min(std::max(y - 0.5, 0.0), c.height - 1.0);
    int x0 = (int)fx, y0 = (int)fy, x1 = std::min(x0 + 1, c.width - 1), y1 = std::min(y0 + 1, c.height - 1);
    f64 ax = fx - x0, ay = fy - y0;
    auto at = [&](int xx, int yy) { return (f64)px[((size_t)yy * c.width + xx) * 4 + ch]; };
    return (at(x0, y0) * (1 - ax) + at(x1, y0) * ax) * (1 - ay) + (at(x0, y1) * (1 - ax) + at(x1, y1) * ax) * ay;
}

static bool dump(const std::string& folder, u32 cp, const MsdfGlyphCell& c, const u8* px) {
    char name[32];
    snprintf(name, sizeof name, "U+%04X", cp);
    std::string base = folder + "/" + name;
    int w = c.width, h = c.height;
    std::string rgb((size_t)w * h * 3, 0), dist((size_t)w * h, 0), glyph((size_t)w * h * kZoom * kZoom, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const u8* t = px + ((size_t)y * w + x) * 4;
            size_t row = (size_t)(h - 1 - y) * w + x;
            memcpy(&rgb[row * 3], t, 3);
            dist[row] = (char)t[3];
        }
    for (int y = 0; y < h * kZoom; ++y)
        for (int x = 0; x < w * kZoom; ++x) {
            f64 sx = (x + 0.5) / kZoom, sy = (y + 0.5) / kZoom;
            f64 m = median3(sample(px, c, sx, sy, 0), sample(px, c, sx, sy, 1), sample(px, c, sx, sy, 2));
            glyph[(size_t)(h * kZoom - 1 - y) * w * kZoom + x] = (char)(m >= 128 ? 255 : 0);
        }
    return stbi_write_png((base + "_cell.png").c_str(), w, h, 3, rgb.data(), w * 3) &&
           stbi_write_png((base + "_distance.png").c_str(), w, h, 1, dist.data(), w) &&
           stbi_write_png((base + "_glyph.png").c_str(), w * kZoom, h * kZoom, 1, glyph.data(), w * kZoom);
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: msdf_cell_dump <output folder> <characters> [face file]\n");
        return 2;
    }
    const char* path = argc > 3 ? argv[3] : DEJAVU_SANS_PATH;
    StbFace face;
    if (!stb_face_open(&face, path)) {
        fprintf(stderr, "msdf_cell_dump: cannot open the face %s\n", path);
        return 1;
    }
    Arena* arena = arena_create(KX_MB(256), 0);
    Allocator alloc;
    allocator_from_arena(&alloc, arena);
    const char* text = argv[2];
    u32 len = (u32)strlen(text);
    int failures = 0;
    for (u32 at = 0; at < len;) {
        u32 cp = 0;
        at += utf8_decode_at(text, len, at, &cp);
        if (cp == UTF8_INVALID) continue;
        arena_reset(arena);
        MsdfGlyphCell cell = {};
        u8* px = nullptr;
        if (!msdf_render_glyph(&face.source, cp, face.units_to_em, &cell, &px, &alloc)) {
            fprintf(stderr, "msdf_cell_dump: U+%04X does not fit a %d px cell\n", (unsigned)cp, (int)MSDF_CELL_LIMIT);
            failures++;
            continue;
        }
        if (!px) {
            printf("U+%04X: no outline, advance %.4f em\n", (unsigned)cp, cell.advance);
            continue;
        }
        if (!dump(argv[1], cp, cell, px)) {
            fprintf(stderr, "msdf_cell_dump: cannot write the images of U+%04X into %s\n", (unsigned)cp, argv[1]);
            failures++;
            continue;
        }
        printf("U+%04X: %d x %d px, scale %.6f px per unit\n", (unsigned)cp, cell.width, cell.height, cell.scale);
    }
    arena_destroy(arena);
    return failures ? 1 : 0;
}
