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
#include "font/font_index_builder.h"
#include "engine/gpu/gpu_texture.h"
#include "gpu/gpu_test_support.h"
#include "lib/blob_builder.h"
#include "os/os_files.h"

// The lane is created only on the first call and installed on every call, so all tests in the
// process share the same context.
inline void font_test_main_lane(void) {
    static ThreadContext lane;
    static bool made = false;
    if (!made) {
        tctx_create(&lane, 0, 1, nullptr, nullptr, KX_MB(64), KX_KB(64));
        made = true;
    }
    tctx_install(&lane);
}

// mkdtemp rewrites the XXXXXX in place; if it fails, tests fall back to /tmp itself.
inline std::string font_test_temp_dir(void) {
    char pattern[] = "/tmp/kx_font_cache_XXXXXX";
    return mkdtemp(pattern) ? std::string(pattern) : std::string("/tmp");
}

// Returns bare file names, sorted so comparisons do not depend on listing order. A 1 MiB arena
// holds the listing and is destroyed only after the names are copied into std::string.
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

// Returns an empty vector when the file cannot be opened or the read comes up short. The size
// comes from seeking to the end.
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

// A failing ASSERT_NE inside this void helper returns only from the helper; the calling test keeps
// running.
inline void font_test_write(const std::string& path, const std::vector<u8>& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// A runtime font as the cache sees it: its own arena, a cache folder and name, and an index
// adopted from `index_desc` (resident glyphs' pages get copies filled with `fill` + page, dirty).
inline RuntimeFont* font_test_make(const std::string& folder, u64 id, const IndexDesc* index_desc, u8 fill = 7) {
    Arena* arena = arena_create(KX_MB(64), 0);
    RuntimeFont* f = (RuntimeFont*)arena_alloc(arena, sizeof(RuntimeFont), 16, 1);
    f->arena = arena;
    allocator_from_arena(&f->allocator, arena);
    f->cache_folder = str_dup_len(&f->allocator, folder.c_str(), (u32)folder.size());
    snprintf(f->cache_name, sizeof f->cache_name, "font_%llu", (unsigned long long)id);
    f->cache_enabled = 1;
    // Without an index the font has only its arena, allocator, cache folder and name.
    if (!index_desc) return f;
    std::vector<u8> image = build_index(*index_desc);
    f->index = (UIFontBlobAsset*)allocator_alloc(&f->allocator, image.size(), 16, 0);
    memcpy(f->index, image.data(), image.size());
    f->index_size = (u32)image.size();
    // glyphs points into the copied image, found by adding the array's stored offset to the
    // address of its own field.
    f->glyphs = (MsdfGlyph*)((u8*)&f->index->glyphs + f->index->glyphs.offset);
    f->glyph_count = (u32)index_desc->glyphs.size();
    font_runtime_alloc_pages(f, (u32)index_desc->names.size());
    for (u32 i = 0; i < f->glyph_count; ++i) {
        const MsdfGlyph& g = index_desc->glyphs[i];
        // Only pages holding resident glyphs get copies, and only one copy per page even when
        // several glyphs share it. With fill 7, page 0 is filled with 7 and page 1 with 8.
        if (!g.resident || f->page_copies[g.page]) continue;
        f->page_copies[g.page] = font_page_copy_alloc();
        memset(f->page_copies[g.page], fill + (int)g.page, FONT_PAGE_BYTES);
        f->page_dirty[g.page] = 1;
    }
    f->index_dirty = 1;
    return f;
}

// Destroys only page textures with a nonzero gen and passes every page copy slot to release. The
// arena is destroyed last, and the font record itself lives in it.
inline void font_test_free(RuntimeFont* f) {
    if (!f) return;
    for (u32 i = 0; i < f->page_count; ++i) {
        if (f->page_textures[i].gen) gpu_destroy_texture(f->page_textures[i]);
        font_page_copy_release(f->page_copies[i]);
    }
    arena_destroy(f->arena);
}
