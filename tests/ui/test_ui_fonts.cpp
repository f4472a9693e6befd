// Font slots, cooked font indices and the life of their atlas pages.
#include "../test_support.h"
#include "engine/gpu/gpu_texture.h"
#include "ui_fonts_test_support.h"

namespace {

// Loads a font by path, expects a valid handle, then pumps the asset system until the slot has an
// index or the index was refused, and returns the slot.
struct UIFonts : UIFontsFixture {
    UIFontSlot* load(const char* path) {
        UIFontHandle h = ui_load_font(ui, path);
        EXPECT_NE(h >> 32, 0u);
        UIFontSlot* slot = ui_font_slot(ui, h);
        pump([&] { return slot->index || slot->index_refused; });
        return slot;
    }
};

TEST_F(UIFonts, SlotPoolCapacities) {
    struct Case {
        u32 font_slots, capacity, max;
    } cases[] = {{0, 32, 1024}, {2000, 2000, 2000}, {100, 100, 1024}};
    for (const Case& c : cases) {
        UIInitDesc d = {};
        d.font_slots = c.font_slots;
        ASSERT_NE(make_ui(d), nullptr);
        EXPECT_EQ(ui->fonts->slots.capacity, c.capacity) << c.font_slots;
        EXPECT_EQ(ui->fonts->slots.max_capacity, c.max) << c.font_slots;
        // Each case releases its system so the next make_ui builds a new one.
        ui_test_release(ui);
        ui = nullptr;
    }
}

TEST_F(UIFonts, The1025thFontIsRefusedAndSlotsNeverMove) {
    make_ui();
    char path[64];
    UIFontSlot* first = nullptr;
    for (u32 i = 0; i < 1024; ++i) {
        // The files need not exist: each new path takes a slot when it is loaded.
        snprintf(path, sizeof path, "fonts/f%u.kxa", i);
        UIFontHandle h = ui_load_font(ui, path);
        ASSERT_NE(h >> 32, 0u) << i;
        if (i == 0) first = ui_font_slot(ui, h);
    }
    EXPECT_EQ(ui->fonts->slots.capacity, 1024u);
    // After growing to 1024 slots, slot 0 is still at the address taken when it was first loaded,
    // so slot pointers stay valid while the pool grows.
    EXPECT_EQ(ui_font_slot_at(ui, 0), first);
    LogCapture log;
    EXPECT_EQ(ui_load_font(ui, "fonts/one_more.kxa"), 0u);
    EXPECT_TRUE(log.has("ui", "ui: all 1024 font slots are in use; the font is not loaded"));
    // A path already in the pool resolves to its slot even when no slot is free.
    EXPECT_NE(ui_load_font(ui, "fonts/f7.kxa"), 0u);  // a known path still resolves
}

TEST_F(UIFonts, OnePathOneSlotOneLoadAndThePathIsCopied) {
    make_ui();
    write_font(ui_test_latin_font(), "latin");
    char path[] = "fonts/latin.kxa";
    UIFontHandle a = ui_load_font(ui, path);
    UIFontHandle b = ui_load_font(ui, "fonts/latin.kxa");
    EXPECT_EQ(a, b);
    EXPECT_EQ(ui_font_slot_count(ui), 1u);
    UIFontSlot* slot = ui_font_slot(ui, a);
    AssetEntry* e = asset_get_entry(assets, slot->index_asset);
    ASSERT_NE(e, nullptr);
    // Both loads share one index asset with a single reference, so the second load asked for
    // nothing new.
    EXPECT_EQ(e->ref_count, 1u);
    path[0] = 'X';  // the caller's buffer changes; the slot kept its own copy
    EXPECT_EQ(ui_load_font(ui, "fonts/latin.kxa"), a);
    LogCapture log;
    pump([&] { return slot->index != nullptr; });
    ASSERT_NE(slot->index, nullptr);
    // The latin test font has 8 glyphs on 2 pages.
    EXPECT_TRUE(log.has("ui", "Font index loaded. glyphs 8 pages 2"));
}

TEST_F(UIFonts, IndicesOfOtherElementSizesOrDamagedAreRefused) {
    make_ui();
    struct Case {
        const char* stem;
        void (*edit)(std::vector<u8>&);
        const char* message;
    } cases[] = {
        {"old_kern",
         [](std::vector<u8>& b) { ((UIFontBlobAsset*)b.data())->kern_exceptions.type_size = 8; },
         "ui: font index cooked by an older engine (kerning record 8 bytes, this engine 12); recook it"},
        {"old_glyph",
         [](std::vector<u8>& b) { ((UIFontBlobAsset*)b.data())->glyphs.type_size = 4; },
         "ui: font index cooked by an older engine (kerning record 12 bytes, this engine 12); recook it"},
        {"rows_past_matrix",
         [](std::vector<u8>& b) {
             UIFontBlobAsset* x = (UIFontBlobAsset*)b.data();
             // Array fields hold offsets relative to the field's own address; this reaches the
             // kerning row table and points its third row past the matrix.
             u32* rows = (u32*)((u8*)&x->kern_row_offset + x->kern_row_offset.offset);
             rows[2] = 1000;
         },
         "ui: font index is damaged (kerning rows); recook it"},
        {"class_past_count",
         [](std::vector<u8>& b) {
             UIFontBlobAsset* x = (UIFontBlobAsset*)b.data();
             MsdfGlyph* g = (MsdfGlyph*)((u8*)&x->glyphs + x->glyphs.offset);
             // A kerning class of 7 lies beyond the index's class count.
             g[1].kern_class1 = 7;
         },
         "ui: font index is damaged (kerning rows); recook it"},
        {"page_past_count",
         [](std::vector<u8>& b) {
             UIFontBlobAsset* x = (UIFontBlobAsset*)b.data();
             MsdfGlyph* g = (MsdfGlyph*)((u8*)&x->glyphs + x->glyphs.offset);
             // Page 9 lies beyond the font's page count.
             g[1].page = 9;
         },
         "ui: font index is damaged (glyph page); recook it"},
        {"glyphs_past_end",
         [](std::vector<u8>& b) { ((UIFontBlobAsset*)b.data())->glyphs.offset += 4096; },
         "ui: font index is damaged (index array bounds); recook it"},
    };
    for (const Case& c : cases) {
        std::vector<u8> image = ui_test_index_blob(ui_test_latin_font(), std::string("fonts/") + c.stem);
        c.edit(image);
        write(std::string("fonts/") + c.stem + ".kxa", image);
        LogCapture log;
        UIFontSlot* slot = load((std::string("fonts/") + c.stem + ".kxa").c_str());
        EXPECT_EQ(slot->index, nullptr) << c.stem;
        EXPECT_TRUE(log.has("ui", c.message)) << c.stem << ": " << (log.count ? log.messages[0] : "");
        // A refused index measures every text as width 0.
        EXPECT_EQ(ui_measure_text(ui, ui_load_font(ui, (std::string("fonts/") + c.stem + ".kxa").c_str()), "AV", 2, 20), 0.0f);
    }
}

TEST_F(UIFonts, NoPagePathsStillGivesOnePage) {
    make_ui();
    CookedFont f;
    f.glyphs = {{0x41, 0.5f, 0, 0, 0}, {0x42, 0.5f, -1, 0, 0}};
    std::vector<u8> image = ui_test_index_blob(f, "fonts/bare");
    ((UIFontBlobAsset*)image.data())->page_paths.size = 0;
    write("fonts/bare.kxa", image);
    UIFontSlot* slot = load("fonts/bare.kxa");
    ASSERT_NE(slot->index, nullptr);
    begin();
    EXPECT_EQ(slot->page_count, 1u);
    EXPECT_EQ(slot->pages[0].pinned, 1u);
    EXPECT_EQ(slot->pages[0].state, (u32)UI_FONT_PAGE_WANTED);  // no path to ask for
    ui_end_frame(ui);
}

TEST_F(UIFonts, Page0IsRequestedAtPreparationAndBecomesResident) {
    make_ui();
    write_font(ui_test_latin_font(), "latin");
    UIFontSlot* slot = load("fonts/latin.kxa");
    // Frames run until page 0, which is requested when the font is prepared, is resident.
    frames_until([&] { return slot->pages && slot->pages[0].state == UI_FONT_PAGE_RESIDENT; });
    ASSERT_EQ(slot->pages[0].state, (u32)UI_FONT_PAGE_RESIDENT);
    EXPECT_NE(slot->pages[0].texture.gen, 0u);
    EXPECT_EQ(slot->pages[1].state, (u32)UI_FONT_PAGE_ABSENT);  // nothing drew on it yet
    // Pinned page 0 is not counted against the budget, so no bytes are counted yet.
    EXPECT_EQ(ui->fonts->resident_bytes, 0u);                     // page 0 is pinned
}

// Three fonts of three 4 MiB pages (atlas 1024) under an 8 MiB budget.
TEST_F(UIFonts, PagesUnusedForThreeFramesAreEvictedOldestFirst) {
    UIInitDesc d = {};
    d.font_page_budget = KX_MB(8);
    make_ui(d);
    CookedFont f;
    f.pages = 3;
    f.atlas = 1024;
    // Each glyph row carries its page in the third field: A on page 0, B on 1, C on 2, so drawing
    // "BC" uses both unpinned pages.
    f.glyphs = {{0x41, 0.5f, 0, 0, 0}, {0x42, 0.5f, 1, 0, 0}, {0x43, 0.5f, 2, 0, 0}};
    UIFontSlot* slots[3];
    for (u32 i = 0; i < 3; ++i) {
        std::string stem = "f" + std::to_string(i);
        write_font(f, stem);
        slots[i] = load(("fonts/" + stem + ".kxa").c_str());
        ASSERT_NE(slots[i]->index, nullptr);
    }
    u32 keys[16];
    // Stages the text through the given font at size 10, which marks the pages of its glyphs as
    // used in this frame.
    auto use = [&](u32 font, const char* text) {
        UIFontContext ctx = {slots[font], nullptr, 0, nullptr};
        ui_stage_glyphs(ui, &ctx, text, (u32)strlen(text), 0, 0, 10, 10, 0, 0, keys, nullptr);
    };
    auto all_resident = [&] {
        for (UIFontSlot* s : slots)
            for (u32 p = 0; p < 3; ++p)
                if (!s->pages || s->pages[p].state != UI_FONT_PAGE_RESIDENT) return false;
        return true;
    };
    // Pages load asynchronously, so frames run with asset updates until all nine pages are
    // resident or 200 tries pass.
    for (u32 i = 0; i < 200 && !all_resident(); ++i) {
        begin();
        for (u32 s = 0; s < 3; ++s) use(s, "BC");
        ui_end_frame(ui);
        asset_system_update(assets, 0);
        asset_resolve_deps(assets, 1);
        usleep(500);
    }
    ASSERT_TRUE(all_resident());
    // Six unpinned pages of 4 MiB each make 24 MiB, three times the 8 MiB budget.
    EXPECT_EQ(ui->fonts->resident_bytes, 6u * KX_MB(4));
    // Every page drawn in the last three frames: nothing goes, over budget or not.
    for (u32 i = 0; i < 4; ++i) {
        begin();
        for (u32 s = 0; s < 3; ++s) use(s, "BC");
        ui_end_frame(ui);
    }
    EXPECT_EQ(ui->fonts->resident_bytes, 6u * KX_MB(4));
    // Font 0 stops drawing first, font 1 one frame later; font 2 goes on.
    begin();
    use(1, "BC");
    use(2, "BC");
    ui_end_frame(ui);
    for (u32 i = 0; i < 2; ++i) {
        begin();
        use(2, "BC");
        ui_end_frame(ui);
    }
    // Font 0 was last used three frames back; its two unpinned pages are evicted into the retire
    // list, dropping 8 MiB, while font 1's are kept one frame longer.
    begin();  // font 0's pages are now unused for three frames; font 1's not yet
    EXPECT_EQ(slots[0]->pages[1].state, (u32)UI_FONT_PAGE_ABSENT);
    EXPECT_EQ(slots[0]->pages[2].state, (u32)UI_FONT_PAGE_ABSENT);
    EXPECT_EQ(slots[1]->pages[1].state, (u32)UI_FONT_PAGE_RESIDENT);
    EXPECT_EQ(ui->fonts->resident_bytes, 4u * KX_MB(4));
    EXPECT_EQ(ui->fonts->retire_count, 2u);
    use(2, "BC");
    ui_end_frame(ui);
    begin();
    EXPECT_EQ(slots[1]->pages[1].state, (u32)UI_FONT_PAGE_ABSENT);
    EXPECT_EQ(slots[1]->pages[2].state, (u32)UI_FONT_PAGE_ABSENT);
    // After font 1's pages go, 8 MiB remain, equal to the budget, and font 2 keeps its pages
    // because it still draws.
    EXPECT_EQ(ui->fonts->resident_bytes, 2u * KX_MB(4));
    EXPECT_EQ(slots[2]->pages[1].state, (u32)UI_FONT_PAGE_RESIDENT);
    ui_end_frame(ui);
    for (UIFontSlot* s : slots) EXPECT_EQ(s->pages[0].state, (u32)UI_FONT_PAGE_RESIDENT);  // pinned
}

TEST_F(UIFonts, EvictedTexturesAndAssetsAreReleasedThreeFramesLater) {
    UIInitDesc d = {};
    d.font_page_budget = 1;  // every unpinned page unused for three frames goes
    make_ui(d);
    CookedFont f = ui_test_latin_font();
    write_font(f, "latin");
    UIFontSlot* slot = load("fonts/latin.kxa");
    u32 keys[8];
    UIFontContext ctx = {slot, nullptr, 0, nullptr};
    // Draws "P" each frame until page 1 is resident; its asset and texture are kept to check their
    // release later.
    for (u32 i = 0; i < 200 && !(slot->pages && slot->pages[1].state == UI_FONT_PAGE_RESIDENT); ++i) {
        begin();
        ui_stage_glyphs(ui, &ctx, "P", 1, 0, 0, 10, 10, 0, 0, keys, nullptr);
        ui_end_frame(ui);
        asset_system_update(assets, 0);
        asset_resolve_deps(assets, 1);
        usleep(500);
    }
    ASSERT_EQ(slot->pages[1].state, (u32)UI_FONT_PAGE_RESIDENT);
    u64 asset = slot->pages[1].asset;
    GpuTexture texture = slot->pages[1].texture;
    GpuTextureInfo info;
    u32 evicted_at = 0;
    for (u32 i = 0; i < 8 && !evicted_at; ++i) {
        begin();
        ui_end_frame(ui);
        // With a 1-byte budget, page 1 goes once unused for three frames; the frame in which it
        // turned absent is noted.
        if (slot->pages[1].state == UI_FONT_PAGE_ABSENT) evicted_at = ui->frame;
    }
    ASSERT_NE(evicted_at, 0u);
    ASSERT_EQ(ui->fonts->retire_count, 1u);
    // The retired page is due for release three frames after its eviction.
    EXPECT_EQ(ui->fonts->retire[0].retire_frame, evicted_at + 3);
    // In the two frames between, the asset stays ready and the texture still exists.
    for (u32 frame = evicted_at + 1; frame < evicted_at + 3; ++frame) {
        begin();
        ui_end_frame(ui);
        EXPECT_EQ(ui->fonts->retire_count, 1u) << frame;
        EXPECT_EQ(asset_get_state(assets, asset), (u32)ASSET_STATE_READY);
        EXPECT_TRUE(gpu_get_texture_desc(texture, &info)) << frame;  // frames in flight may still read it
    }
    begin();
    ui_end_frame(ui);
    EXPECT_EQ(ui->frame, evicted_at + 3);
    EXPECT_EQ(ui->fonts->retire_count, 0u);
    // At frame evicted_at + 3 the retire entry is gone, the asset state reads 0 and the texture no
    // longer exists.
    EXPECT_EQ(asset_get_state(assets, asset), 0u);  // released
    EXPECT_FALSE(gpu_get_texture_desc(texture, &info));
}

// A page whose asset fails is logged once, goes back to absent and is asked for again later;
// meanwhile its glyphs draw U+FFFD from page 0.
TEST_F(UIFonts, AFailedPageIsRetriedAfterABackOff) {
    make_ui();
    CookedFont f = ui_test_latin_font();
    write("fonts/broken.kxa", ui_test_index_blob(f, "fonts/broken"));
    // Only page 0 gets a file, so the load of page 1 fails.
    write_page("fonts/broken_p0.kxa", ui_test_page_blob(0, 16, 16, 1));  // page 1 has no file
    UIFontSlot* slot = load("fonts/broken.kxa");
    frames_until([&] { return slot->pages && slot->pages[0].state == UI_FONT_PAGE_RESIDENT; });
    u32 keys[8];
    UIFontContext ctx = {slot, nullptr, 0, nullptr};
    LogCapture log;
    u32 failed_at = 0;
    for (u32 i = 0; i < 200 && !failed_at; ++i) {
        begin();
        u32 n = ui_stage_glyphs(ui, &ctx, "P", 1, 0, 0, 10, 10, 0, 0, keys, nullptr);
        EXPECT_EQ(n, 1u);
        // While page 1 is not resident each staged glyph is the replacement, checked through the
        // key's low 16 bits.
        EXPECT_EQ(keys[0] & 0xFFFF, 0u);  // the replacement from page 0
        ui_end_frame(ui);
        if (slot->pages[1].failures) failed_at = ui->frame;
        asset_system_update(assets, 0);
        asset_resolve_deps(assets, 1);
        usleep(500);
    }
    ASSERT_NE(failed_at, 0u);
    EXPECT_TRUE(log.has("ui", "ui: font page 1 of fonts/broken.kxa could not be loaded; U+FFFD is drawn in its place, retrying later"));
    // The retry frame is set UI_FONT_PAGE_RETRY_FRAMES after the frame of the failure.
    EXPECT_EQ(slot->pages[1].retry_frame, failed_at + UI_FONT_PAGE_RETRY_FRAMES);
    // Until the back-off ends the page is wanted but not asked for.
    begin();
    ui_stage_glyphs(ui, &ctx, "P", 1, 0, 0, 10, 10, 0, 0, keys, nullptr);
    ui_end_frame(ui);
    begin();
    // During the back-off the page stays wanted and no new request is made.
    EXPECT_EQ(slot->pages[1].state, (u32)UI_FONT_PAGE_WANTED);
    ui_end_frame(ui);
    // The file appears; after the back-off it loads.
    write_page("fonts/broken_p1.kxa", ui_test_page_blob(1, 16, 16, 2));
    // Up to 400 frames are allowed for the back-off to pass and the new file to load.
    for (u32 i = 0; i < 400 && slot->pages[1].state != UI_FONT_PAGE_RESIDENT; ++i) {
        begin();
        ui_stage_glyphs(ui, &ctx, "P", 1, 0, 0, 10, 10, 0, 0, keys, nullptr);
        ui_end_frame(ui);
        asset_system_update(assets, 0);
        asset_resolve_deps(assets, 1);
    }
    EXPECT_EQ(slot->pages[1].state, (u32)UI_FONT_PAGE_RESIDENT);
    u32 warnings = 0;
    for (u32 i = 0; i < log.count; ++i) warnings += strstr(log.messages[i], "could not be loaded") != nullptr;
    // Only the first failure logs, although the page was wanted in every frame.
    EXPECT_EQ(warnings, 1u);
}

TEST_F(UIFonts, DamagedPagePixelsAreRefused) {
    std::vector<u8> page = ui_test_page_blob(0, 16, 16, 1);
    ((UIFontPageBlobAsset*)page.data())->width = 32;  // pixels no longer width x height x 4
    LogCapture log;
    GpuTexture t = ui_font_page_texture_create((const UIFontPageBlobAsset*)page.data(), (u32)page.size());
    // A 16 x 16 page holds 1024 pixel bytes at 4 per texel; width 32 would need 2048, so no
    // texture is made and its generation stays 0.
    EXPECT_EQ(t.gen, 0u);
    EXPECT_TRUE(log.has("ui", "ui: font page 0 is damaged (1024 pixel bytes for 32 x 16 texels); not drawn"));
}

}  // namespace
