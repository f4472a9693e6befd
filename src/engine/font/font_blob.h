// Font blob formats: the font index (UIFontBlobAsset with its glyph and kerning records) and the
// atlas page (UIFontPageBlobAsset). Cooked font assets and the runtime fonts' disk cache share
// both. Data only: the cache checks and writers live in font_runtime.h, the UI's reading of the
// index (glyph lookup, kerning, metrics) in ui_text.h.
//
// Rules for readers:
// - A glyph slot is a position in the index's glyph array; unicode increases strictly from slot to
//   slot and the last entry of a runtime font is 0x110000, the face's missing glyph.
// - The kerning of a slot pair (a, b) in font units is the exception (a, b) when there is one; else
//   the entry of row kern_class1(a) whose class2 is kern_class2(b); else 0. kern_scale turns it
//   into em.
// - Nothing here is checked: indices from files pass font_cache_validate_index (cache) or
//   ui_font_index_check (cooked) before anyone follows an array.
#pragma once
#include "lib/blob_asset.h"

// The revision the cache writes into layout_hash and requires on load.
enum { FONT_CACHE_LAYOUT_HASH = 3 };

// A class-matrix entry: the kerning of (class1 = its row, class2).
struct MsdfKernMatrixEntry {
    u16 class2;
    i16 value;  // font units, clamped to -32,768..32,767
};
static_assert(sizeof(MsdfKernMatrixEntry) == 4, "MsdfKernMatrixEntry is 4 bytes");

// A glyph pair whose kerning differs from the matrix.
struct MsdfKernException {
    u32 first;   // glyph slot of the first glyph
    u32 second;  // glyph slot of the second glyph
    i16 value;   // font units, clamped; 0 cancels a non-zero matrix value
    u16 reserved;
};
static_assert(sizeof(MsdfKernException) == 12, "MsdfKernException is 12 bytes");

struct MsdfGlyph {
    u32 unicode;  // 0x110000 for the missing-glyph entry (always the last)
    f32 advance;  // em
    u32 resident;  // 1 when the glyph has a cell in an atlas page
    u32 page;
    f32 plane_left, plane_bottom, plane_right, plane_top;  // em, from the pen on the baseline, y up
    f32 atlas_left, atlas_bottom, atlas_right, atlas_top;  // texels of the page, y along stored rows
    u16 kern_class1;  // row of the matrix, 0 = none
    u16 kern_class2;  // 0 = none
};
static_assert(sizeof(MsdfGlyph) == 52, "MsdfGlyph is 52 bytes");
static_assert(offsetof(MsdfGlyph, page) == 12 && offsetof(MsdfGlyph, plane_left) == 16 &&
                  offsetof(MsdfGlyph, atlas_left) == 32 && offsetof(MsdfGlyph, kern_class1) == 48 &&
                  offsetof(MsdfGlyph, kern_class2) == 50,
              "MsdfGlyph layout");

struct UIFontAtlas {
    f32 distance_range;  // atlas texels spanned by the signed distance range
    f32 reserved;
    f32 em_pixels;  // texels per em at which glyphs are generated before any shrinking
    f32 width;      // texels of every page
    f32 height;
};
static_assert(sizeof(UIFontAtlas) == 20, "the atlas record is 20 bytes");

struct UIFontMetrics {  // em
    f32 em_size;
    f32 line_height;  // (line gap + ascent - descent) / units per em
    f32 ascender;
    f32 descender;  // negative below the baseline
    f32 reserved[2];
};
static_assert(sizeof(UIFontMetrics) == 24, "the metrics record is 24 bytes");

struct UIFontBlobAsset {
    BlobAssetHeader header;
    UIFontAtlas atlas;
    UIFontMetrics metrics;
    BlobArray glyphs;  // MsdfGlyph, strictly increasing unicode
    f32 kern_scale;    // 1 / units per em
    u16 kern_class1_count;  // class 0 included; 0 without a class matrix
    u16 kern_class2_count;
    BlobArray kern_row_offset;  // u32, kern_class1_count + 1 entries
    BlobArray kern_matrix;      // MsdfKernMatrixEntry, row after row, each row by increasing class2
    BlobArray kern_exceptions;  // MsdfKernException, sorted by (first, second)
    BlobArray page_paths;       // StringBlob, one name per atlas page; empty for a page without a file
};
static_assert(sizeof(UIFontBlobAsset) == 192, "UIFontBlobAsset is 192 bytes");
static_assert(offsetof(UIFontBlobAsset, atlas) == 56 && offsetof(UIFontBlobAsset, metrics) == 76 &&
                  offsetof(UIFontBlobAsset, glyphs) == 100 && offsetof(UIFontBlobAsset, kern_scale) == 116 &&
                  offsetof(UIFontBlobAsset, kern_class1_count) == 120 && offsetof(UIFontBlobAsset, kern_class2_count) == 122 &&
                  offsetof(UIFontBlobAsset, kern_row_offset) == 124 && offsetof(UIFontBlobAsset, kern_matrix) == 140 &&
                  offsetof(UIFontBlobAsset, kern_exceptions) == 156 && offsetof(UIFontBlobAsset, page_paths) == 172,
              "UIFontBlobAsset layout");

struct UIFontPageBlobAsset {
    BlobAssetHeader header;
    u32 page_index;
    u32 width;   // texels
    u32 height;  // texels
    u32 glyph_count;
    BlobArray pixels;  // u8: height rows of width RGBA8 texels, row 0 first
};
static_assert(sizeof(UIFontPageBlobAsset) == 88, "UIFontPageBlobAsset is 88 bytes");
static_assert(offsetof(UIFontPageBlobAsset, page_index) == 56 && offsetof(UIFontPageBlobAsset, glyph_count) == 68 &&
                  offsetof(UIFontPageBlobAsset, pixels) == 72,
              "UIFontPageBlobAsset layout");

REFLECT_DECLARE(MsdfKernMatrixEntry);
REFLECT_DECLARE(MsdfKernException);
REFLECT_DECLARE(MsdfGlyph);
REFLECT_DECLARE(UIFontBlobAsset);
REFLECT_DECLARE(UIFontPageBlobAsset);
