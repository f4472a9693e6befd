// Cooked fonts for the UI font and text tests: index and page blobs built with the blob builder,
// written into a temporary folder under "cooked/" (the working directory while the test runs) and loaded through a
// real AssetSystem, and a UI system made with it on a headless GPU device.
#pragma once
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/assets/asset_catalog.h"
#include "engine/assets/asset_system.h"
#include "engine/gpu/gpu_uniform.h"
#include "engine/ui/ui_fonts.h"
#include "engine/ui/ui_text.h"
#include "font/font_index_builder.h"
#include "lib/allocator_tlsf.h"
#include "lib/blob_builder.h"
#include "os/os_file_read_async.h"
#include "os/os_files.h"
#include "os/os_http.h"
#include "os/os_thread.h"
#include "ui_test_support.h"

// Gives back what an asset system took from the OS layer (locks, heaps, reads in flight).
inline void ui_test_drop_assets(AssetSystem* system) {
    if (!system) return;
    for (u32 l = 0; l < system->lane_count; ++l) {
        AssetLaneState* lane = &system->lanes[l];
        for (u32 i = 0; i < lane->slot_count; ++i) {
            if (lane->slots[i].request) os_http_release(lane->slots[i].request);
            if (lane->slots[i].read) os_read_release(lane->slots[i].read);
        }
        mutex_destroy(lane->heap_state.lock);
        tlsf_destroy(lane->heap_state.tlsf);
    }
    OsMutex* lock = system->lock;
    tlsf_destroy(system->heap_state.tlsf);
    mutex_destroy(lock);
}

inline std::vector<u8> ui_test_page_blob(u32 page_index, u32 width, u32 height, u8 fill) {
    Arena* scratch = arena_create(KX_MB(64), 0);
    BlobBuilder b;
    blob_builder_open(&b, scratch, 0);
    UIFontPageBlobAsset* p = (UIFontPageBlobAsset*)blob_builder_alloc(&b, sizeof(UIFontPageBlobAsset), 8, nullptr);
    p->header.magic = BLOB_ASSET_MAGIC;
    p->header.version = BLOB_ASSET_VERSION;
    p->header.asset_type_hash = fnv1a32_cstr("UIFontPageBlobAsset");
    p->page_index = page_index;
    p->width = width;
    p->height = height;
    u8* px = (u8*)blob_builder_array(&b, &p->pixels, width * height * 4, &u8_type, 1);
    memset(px, fill, (size_t)width * height * 4);
    p->header.asset_size = b.size;
    const u8* image = (const u8*)blob_builder_linearize(&b);
    std::vector<u8> out(image, image + b.size);
    blob_builder_close(&b);
    arena_destroy(scratch);
    return out;
}

// A catalog without entries, so that the asset system's start-up request of it succeeds.
inline std::vector<u8> empty_catalog(void) {
    Arena* scratch = arena_create(KX_MB(1), 0);
    Allocator a;
    allocator_from_arena(&a, scratch);
    BlobBuilder b;
    blob_builder_open(&b, scratch, 0);
    AssetCatalogBlob* root = (AssetCatalogBlob*)blob_builder_alloc(&b, sizeof(AssetCatalogBlob), 8, nullptr);
    root->header.magic = BLOB_ASSET_MAGIC;
    root->header.version = BLOB_ASSET_VERSION;
    root->header.asset_size = b.size;
    root->header.asset_type_hash = fnv1a32_cstr("AssetCatalogBlob");
    const u8* image = (const u8*)blob_builder_linearize(&b);
    std::vector<u8> out(image, image + b.size);
    blob_builder_close(&b);
    arena_destroy(scratch);
    return out;
}

// A cooked font: glyphs by code point with their advance, page and class numbers; each glyph with
// a page is resident in its own cell. Index atlas `atlas` x `atlas` texels.
struct CookedGlyph {
    u32 cp;
    f32 advance;
    i32 page;  // -1: no cell (a space)
    u16 class1, class2;
};

struct CookedFont {
    std::vector<CookedGlyph> glyphs;
    u32 pages = 1;
    u32 atlas = 64;
    f32 kern_scale = 0.001f;
    u16 class1_count = 0, class2_count = 0;
    std::vector<u32> rows = {0};
    std::vector<MsdfKernMatrixEntry> matrix;
    std::vector<std::pair<u32, u32>> exception_cps;  // code point pairs
    std::vector<i16> exception_values;
};

inline IndexDesc ui_test_index_spec(const CookedFont& f, const std::string& stem) {
    IndexDesc s;
    std::vector<u32> next_cell(f.pages, 0);
    for (const CookedGlyph& c : f.glyphs) {
        MsdfGlyph g = {};
        if (c.page >= 0) {
            u32 cell = next_cell[(u32)c.page]++;
            g = font_test_resident_glyph(c.cp, (u32)c.page * 256 + cell);
        }
        g.unicode = c.cp;
        g.advance = c.advance;
        g.kern_class1 = c.class1;
        g.kern_class2 = c.class2;
        s.glyphs.push_back(g);
    }
    for (u32 p = 0; p < f.pages; ++p) s.names.push_back(stem + "_p" + std::to_string(p) + ".kxa");
    s.class1_count = f.class1_count;
    s.class2_count = f.class2_count;
    s.rows = f.rows;
    s.matrix = f.matrix;
    s.kern_scale = f.kern_scale;
    for (size_t i = 0; i < f.exception_cps.size(); ++i) {
        u32 a = 0, b = 0;
        for (u32 k = 0; k < f.glyphs.size(); ++k) {
            if (f.glyphs[k].cp == f.exception_cps[i].first) a = k;
            if (f.glyphs[k].cp == f.exception_cps[i].second) b = k;
        }
        s.exceptions.push_back(MsdfKernException{a, b, f.exception_values[i], 0});
    }
    s.layout_hash = 0;
    return s;
}

// The atlas record of the built index is 12/0/32/1024/1024; tests with other sizes patch it.
inline std::vector<u8> ui_test_index_blob(const CookedFont& f, const std::string& stem) {
    std::vector<u8> image = build_index(ui_test_index_spec(f, stem));
    UIFontBlobAsset* x = (UIFontBlobAsset*)image.data();
    x->atlas.width = (f32)f.atlas;
    x->atlas.height = (f32)f.atlas;
    return image;
}

struct UIFontsFixture : UIFixture {
    std::string previous_dir, dir;
    AssetSystem* assets = nullptr;

    void SetUp() override {
        UIFixture::SetUp();
        char cwd[4096];
        previous_dir = getcwd(cwd, sizeof cwd) ? cwd : ".";
        char pattern[] = "/tmp/kx_ui_fonts_XXXXXX";
        dir = mkdtemp(pattern);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        AssetSystemInitDesc d = {};
        d.heap_reserve = KX_MB(64);
        d.lane_heap_reserve = KX_MB(128);
        d.skip_path_hooks = 1;
        assets = asset_system_create(&d);  // with the built-in types: pages are stored compressed
        write("catalog.kxa", empty_catalog());
    }
    void TearDown() override {
        UIFixture::TearDown();
        ui_test_drop_assets(assets);
        EXPECT_EQ(chdir(previous_dir.c_str()), 0);
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    UISystem* make_ui(UIInitDesc d = {}) {
        d.font_cache_dir = "";
        ui = ui_create(&d, assets);
        return ui;
    }
    void write(const std::string& path, const std::vector<u8>& bytes) {
        std::string full = "cooked/" + path;
        ASSERT_TRUE(os_make_dirs(full.substr(0, full.find_last_of('/')).c_str()));
        FILE* f = fopen(full.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
    // Pages are a compressed asset type: stored as "<path>.zst".
    void write_page(const std::string& path, const std::vector<u8>& blob) {
        u32 size = 0;
        void* packed = asset_zstd_compress(blob.data(), (u32)blob.size(), 1, &assets->heap, &size);
        ASSERT_NE(packed, nullptr);
        write(path + ".zst", std::vector<u8>((u8*)packed, (u8*)packed + size));
    }
    // Index "fonts/<stem>.kxa" and its pages "fonts/<stem>_p<i>.kxa" (page blobs of `page_px`).
    void write_font(const CookedFont& f, const std::string& stem, u32 page_px = 16) {
        write("fonts/" + stem + ".kxa", ui_test_index_blob(f, "fonts/" + stem));
        for (u32 p = 0; p < f.pages; ++p) write_page("fonts/" + stem + "_p" + std::to_string(p) + ".kxa", ui_test_page_blob(p, page_px, page_px, (u8)(p + 1)));
    }
    // Runs the asset system until `done` or 500 rounds.
    template <typename Fn>
    void pump(Fn done) {
        for (u32 i = 0; i < 500 && !done(); ++i) {
            asset_system_update(assets, 0);
            asset_resolve_deps(assets, 1);
            usleep(1000);
        }
    }
    // UI frames (each in a GPU frame) with asset rounds between them until `done` or 200 frames.
    template <typename Fn>
    void frames_until(Fn done) {
        for (u32 i = 0; i < 200 && !done(); ++i) {
            begin();
            ui_end_frame(ui);
            asset_system_update(assets, 0);
            asset_resolve_deps(assets, 1);
            usleep(500);
        }
    }
};

// A font of the letters used by the text tests: A (class 1 / -), V (- / class 1), a, b, U+FFFD on
// page 0, a space without a cell, the missing glyph; 'P' lies on page 1.
inline CookedFont ui_test_latin_font(void) {
    CookedFont f;
    f.pages = 2;
    f.glyphs = {{0x20, 0.25f, -1, 0, 0}, {0x41, 0.6f, 0, 1, 0}, {0x50, 0.55f, 1, 0, 0}, {0x56, 0.65f, 0, 0, 1},
                {0x61, 0.5f, 0, 0, 0},   {0x62, 0.52f, 0, 0, 0}, {0xFFFD, 0.8f, 0, 0, 0}, {FONT_MISSING_GLYPH, 0.7f, 0, 0, 0}};
    f.class1_count = 2;
    f.class2_count = 2;
    f.rows = {0, 0, 1};
    f.matrix = {{1, -80}};
    f.exception_cps = {{0x61, 0x62}};
    f.exception_values = {-100};
    return f;
}
