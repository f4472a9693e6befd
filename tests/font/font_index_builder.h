// Font index images built from plain vectors, the way the cache lays them out (shared by the font
// tests and the fuzz seed writer).
#pragma once
#include <string.h>

#include <string>
#include <vector>

#include "engine/font/font_runtime.h"
#include "lib/allocator_arena_native.h"
#include "lib/blob_builder.h"
#include "lib/hash.h"

// A glyph in cell `cell` of its page: a 40 x 50 texel quad at the cell's origin plus 0.5.
inline MsdfGlyph font_test_resident_glyph(u32 unicode, u32 cell) {
    MsdfGlyph g = {};
    g.unicode = unicode;
    g.advance = 0.5f;
    g.resident = 1;
    g.page = cell / 256;
    u32 c = cell % 256;
    f32 x = (f32)((c % 16) * 64), y = (f32)((15 - c / 16) * 64);
    g.plane_left = 0.05f;
    g.plane_bottom = -0.1f;
    g.plane_right = 0.45f;
    g.plane_top = 0.7f;
    g.atlas_left = x + 0.5f;
    g.atlas_bottom = y + 0.5f;
    g.atlas_right = x + 40.5f;
    g.atlas_top = y + 50.5f;
    return g;
}

// What an index image holds; build_index writes it the way the cache does (layout hash 3).
struct IndexDesc {
    std::vector<MsdfGlyph> glyphs;
    std::vector<std::string> names;  // page_paths
    u16 class1_count = 0, class2_count = 0;
    std::vector<u32> rows = {0};
    std::vector<MsdfKernMatrixEntry> matrix;
    std::vector<MsdfKernException> exceptions;
    f32 kern_scale = 0.001f;
    u32 layout_hash = FONT_CACHE_LAYOUT_HASH;
};

// `count` glyphs U+0041.., the first `resident` of them in cells 0.., the last one 0x110000, and
// page names "<name>.p00i.<hash>.kxa" for the pages that hold resident glyphs.
inline IndexDesc font_test_index_desc(const char* cache_name, u32 count, u32 resident) {
    IndexDesc s;
    for (u32 i = 0; i < count; ++i) {
        u32 cp = i + 1 == count ? FONT_MISSING_GLYPH : 0x41 + i;
        MsdfGlyph g = {};
        if (i < resident) g = font_test_resident_glyph(cp, i);
        g.unicode = cp;
        g.advance = 0.5f;
        s.glyphs.push_back(g);
    }
    u32 pages = (count + 255) / 256;
    for (u32 p = 0; p < pages; ++p) {
        char name[64] = "";
        if (p * 256 < resident) font_cache_page_name(cache_name, p, 0x1000 + p, name, sizeof name);
        s.names.push_back(name);
    }
    return s;
}

inline std::vector<u8> build_index(const IndexDesc& s) {
    Arena* scratch = arena_create(KX_MB(64), 0);
    BlobBuilder b;
    blob_builder_open(&b, scratch, 0);
    UIFontBlobAsset* x = (UIFontBlobAsset*)blob_builder_alloc(&b, sizeof(UIFontBlobAsset), 8, nullptr);
    x->header.magic = BLOB_ASSET_MAGIC;
    x->header.version = BLOB_ASSET_VERSION;
    x->header.layout_hash = s.layout_hash;
    x->header.asset_type_hash = fnv1a32_cstr("UIFontBlobAsset");
    x->atlas = UIFontAtlas{12.0f, 0.0f, 32.0f, 1024.0f, 1024.0f};
    x->metrics = UIFontMetrics{1.0f, 1.2f, 0.9f, -0.3f, {0, 0}};
    x->kern_scale = s.kern_scale;
    x->kern_class1_count = s.class1_count;
    x->kern_class2_count = s.class2_count;
    MsdfGlyph* g = (MsdfGlyph*)blob_builder_array(&b, &x->glyphs, (u32)s.glyphs.size(), &MsdfGlyph_type, 4);
    for (size_t i = 0; i < s.glyphs.size(); ++i) g[i] = s.glyphs[i];
    u32* r = (u32*)blob_builder_array(&b, &x->kern_row_offset, (u32)s.rows.size(), &u32_type, 4);
    for (size_t i = 0; i < s.rows.size(); ++i) r[i] = s.rows[i];
    MsdfKernMatrixEntry* m =
        (MsdfKernMatrixEntry*)blob_builder_array(&b, &x->kern_matrix, (u32)s.matrix.size(), &MsdfKernMatrixEntry_type, 2);
    for (size_t i = 0; i < s.matrix.size(); ++i) m[i] = s.matrix[i];
    MsdfKernException* e = (MsdfKernException*)blob_builder_array(&b, &x->kern_exceptions, (u32)s.exceptions.size(),
                                                                  &MsdfKernException_type, 4);
    for (size_t i = 0; i < s.exceptions.size(); ++i) e[i] = s.exceptions[i];
    StringBlob* p = (StringBlob*)blob_builder_array(&b, &x->page_paths, (u32)s.names.size(), &StringBlob_type, 4);
    for (size_t i = 0; i < s.names.size(); ++i) blob_builder_string(&b, &p[i], s.names[i].c_str(), (u32)s.names[i].size());
    x->header.asset_size = b.size;
    const u8* image = (const u8*)blob_builder_linearize(&b);
    std::vector<u8> out(image, image + b.size);
    blob_builder_close(&b);
    arena_destroy(scratch);
    return out;
}

