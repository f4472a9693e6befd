// Helpers of the font cache tests: a temporary cache folder, the main lane with room for 4 MiB
// pages in its scratch arenas, a headless GPU device, hand-filled runtime fonts, and index images
// built from plain vectors.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/font/font_runtime.h"
#include "engine/gpu/gpu_texture.h"
#include "gpu/gpu_test_support.h"
#include "lib/blob_builder.h"
#include "os/os_files.h"

inline void font_test_main_lane(void) {
    static ThreadContext lane;
    static bool made = false;
    if (!made) {
        tctx_create(&lane, 0, 1, nullptr, nullptr, KX_MB(64), KX_KB(64));
        made = true;
    }
    tctx_install(&lane);
}

inline std::string font_test_temp_dir(void) {
    char pattern[] = "/tmp/kx_font_cache_XXXXXX";
    return mkdtemp(pattern) ? std::string(pattern) : std::string("/tmp");
}

inline std::vector<std::string> font_test_list(const std::string& folder) {
    std::vector<std::string> out;
    Arena* a = arena_create(KX_MB(1), 0);
    Allocator al;
    allocator_from_arena(&al, a);
    OsPathList l = os_list_files(folder.c_str(), nullptr, &al);
    for (u32 i = 0; i < l.count; ++i) {
        std::string p = l.paths[i];
        out.push_back(p.substr(p.find_last_of('/') + 1));
    }
    arena_destroy(a);
    std::sort(out.begin(), out.end());
    return out;
}

inline std::vector<u8> font_test_read(const std::string& path) {
    std::vector<u8> out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return out;
    fseek(f, 0, SEEK_END);
    out.resize((size_t)ftell(f));
    fseek(f, 0, SEEK_SET);
    if (!out.empty() && fread(out.data(), 1, out.size(), f) != out.size()) out.clear();
    fclose(f);
    return out;
}

inline void font_test_write(const std::string& path, const std::vector<u8>& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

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
struct IndexSpec {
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
inline IndexSpec font_test_spec(const char* cache_name, u32 count, u32 resident) {
    IndexSpec s;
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

inline std::vector<u8> build_index(const IndexSpec& s) {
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

// A runtime font as the cache sees it: its own arena, a cache folder and name, and an index
// adopted from `spec` (resident glyphs' pages get copies filled with `fill` + page, dirty).
inline RuntimeFont* font_test_make(const std::string& folder, u64 id, const IndexSpec* spec, u8 fill = 7) {
    Arena* arena = arena_create(KX_MB(64), 0);
    RuntimeFont* f = (RuntimeFont*)arena_alloc(arena, sizeof(RuntimeFont), 16, 1);
    f->arena = arena;
    allocator_from_arena(&f->allocator, arena);
    f->cache_folder = str_dup_len(&f->allocator, folder.c_str(), (u32)folder.size());
    snprintf(f->cache_name, sizeof f->cache_name, "font_%llu", (unsigned long long)id);
    f->cache_enabled = 1;
    if (!spec) return f;
    std::vector<u8> image = build_index(*spec);
    f->index = (UIFontBlobAsset*)allocator_alloc(&f->allocator, image.size(), 16, 0);
    memcpy(f->index, image.data(), image.size());
    f->index_size = (u32)image.size();
    f->glyphs = (MsdfGlyph*)((u8*)&f->index->glyphs + f->index->glyphs.offset);
    f->glyph_count = (u32)spec->glyphs.size();
    font_runtime_alloc_pages(f, (u32)spec->names.size());
    for (u32 i = 0; i < f->glyph_count; ++i) {
        const MsdfGlyph& g = spec->glyphs[i];
        if (!g.resident || f->page_copies[g.page]) continue;
        f->page_copies[g.page] = font_page_copy_alloc();
        memset(f->page_copies[g.page], fill + (int)g.page, FONT_PAGE_BYTES);
        f->page_dirty[g.page] = 1;
    }
    f->index_dirty = 1;
    return f;
}

inline void font_test_free(RuntimeFont* f) {
    if (!f) return;
    for (u32 i = 0; i < f->page_count; ++i) {
        if (f->page_textures[i].gen) gpu_destroy_texture(f->page_textures[i]);
        font_page_copy_release(f->page_copies[i]);
    }
    arena_destroy(f->arena);
}
