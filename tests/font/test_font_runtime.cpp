// Runtime fonts on DejaVu Sans (opened through a private fontconfig setup): creation, requests,
// batches rendered on one and several lanes, cells committed into pages, and the disk cache seen
// from the runtime font (page file at the page fill, index after 60 idle commits, reload).
#include <sys/mman.h>

#include <set>

#include "engine/font/font_runtime.h"
#include "font/font_cache_support.h"
#include "font/font_fontconfig_support.h"
#include "engine/gpu/gpu_frame.h"
#include "lib/lane_test_harness.h"
#include "os/os_fonts.h"
#include "test_support.h"

namespace {

struct FontRuntime : ::testing::Test {
    std::string folder;
    std::vector<RuntimeFont*> made;
    void SetUp() override {
        if (!font_fontconfig_setup()->ok) GTEST_SKIP() << "DejaVu or WenQuanYi fonts are not installed";
        ASSERT_NE(gpu_test_start(0, 0), nullptr);
        font_test_main_lane();
        folder = font_test_temp_dir();
        gpu_begin_frame();  // commits update textures inside a frame
    }
    void TearDown() override {
        if (gpu_is_initialized() && gpu_device()->frame_open) gpu_end_frame();
        for (RuntimeFont* f : made) font_runtime_destroy(f);
        if (!folder.empty()) std::filesystem::remove_all(folder);
    }
    static OsFont* dejavu() {
        OsFontDesc d = {};
        d.family = "DejaVu Sans";
        return os_font_open_system(&d);
    }
    RuntimeFont* make(const char* cache = nullptr, u64 id = 42) {
        OsFont* face = dejavu();
        EXPECT_NE(face, nullptr);
        RuntimeFont* f = font_runtime_create(face, nullptr, cache, id);
        if (f) made.push_back(f);
        return f;
    }
    void destroy(RuntimeFont* f) {
        made.erase(std::find(made.begin(), made.end(), f));
        font_runtime_destroy(f);
    }
    static u32 slot_of(const RuntimeFont* f, u32 cp) {
        for (u32 i = 0; i < f->glyph_count; ++i)
            if (f->glyphs[i].unicode == cp) return i;
        return ~0u;
    }
    // A batch as if the lanes had rendered it: `n` usable cells of 40 x 50 texels, padding 2.
    static void fake_batch(RuntimeFont* f, u32 first_slot, u32 n) {
        for (u32 i = 0; i < n; ++i) {
            GlyphRenderSlot* s = &f->render_slots[i];
            s->slot = first_slot + i;
            f->glyph_state[s->slot] = 1;
            s->ok = 1;
            s->cell = MsdfGlyphCell{};
            s->cell.width = 40;
            s->cell.height = 50;
            s->cell.padding = 2;
            s->cell.scale = 0.05;
            s->cell.translate[0] = 10;
            s->cell.translate[1] = 20;
            s->cell.units_to_em = 1.0 / 2048.0;
            memset(s->pixels, (int)(first_slot + i) & 0xFF, 40 * 50 * 4);
        }
        f->batch_count = n;
        f->batch_rendered = 1;
    }
};

TEST_F(FontRuntime, CreationBuildsTheIndexFromTheFace) {
    LaneLogLines log;
    RuntimeFont* f = make();
    ASSERT_NE(f, nullptr);
    bool logged = false;
    for (const std::string& l : log.lines)
        logged |= LaneLogLines::like(l.c_str(), "font runtime: * glyphs, * kern classes, * matrix, * exceptions (create * ms)");
    EXPECT_TRUE(logged);
    ASSERT_GT(f->glyph_count, 4097u);
    EXPECT_EQ(f->glyphs[f->glyph_count - 1].unicode, FONT_MISSING_GLYPH);
    for (u32 i = 1; i < f->glyph_count; ++i) ASSERT_LT(f->glyphs[i - 1].unicode, f->glyphs[i].unicode);
    EXPECT_EQ(f->page_count, (f->glyph_count + 255) / 256);
    const UIFontBlobAsset* x = font_runtime_index(f);
    EXPECT_FLOAT_EQ(x->atlas.distance_range, 12.0f);
    EXPECT_FLOAT_EQ(x->atlas.width, 1024.0f);
    EXPECT_FLOAT_EQ(x->kern_scale, 1.0f / 2048.0f);
    EXPECT_GT(x->metrics.ascender, 0.0f);
    EXPECT_LT(x->metrics.descender, 0.0f);
    EXPECT_NEAR(f->glyphs[slot_of(f, 'A')].advance, 1401.0 / 2048.0, 1e-6);
    // Kerning from the face: A then V kerns in DejaVu Sans.
    EXPECT_NE(f->glyphs[slot_of(f, 'A')].kern_class1, 0);
    EXPECT_FALSE(font_runtime_page_texture(f, 0).gen);
    EXPECT_FALSE(font_runtime_page_texture(f, f->page_count).gen);
    EXPECT_FALSE(f->cache_enabled);
}

TEST_F(FontRuntime, FaceBytesThatAreNoFontFailCreation) {
    const u32 size = 4096;
    OsFont* face = (OsFont*)mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(face, MAP_FAILED);
    face->source = OS_FONT_SOURCE_BYTES;
    face->data = (const u8*)face + OS_FONT_HEADER_BYTES;
    face->size = 100;
    face->alloc_size = size;
    memset((u8*)face + OS_FONT_HEADER_BYTES, 'x', 100);
    LaneLogLines log;
    EXPECT_EQ(font_runtime_create(face, nullptr, nullptr, 0), nullptr);  // the face is released with the font
    EXPECT_EQ(log.lines.at(0), "font runtime: face 0 of 100 bytes is not an sfnt font (or a table lies past the end)");
}

TEST_F(FontRuntime, RequestsQueueOnceAndPastTheListAreDropped) {
    RuntimeFont* f = make();
    ASSERT_NE(f, nullptr);
    font_runtime_request_glyph(f, f->glyph_count);  // out of range
    EXPECT_EQ(f->pending_count, 0u);
    for (u32 i = 0; i < 4097; ++i) font_runtime_request_glyph(f, i);
    EXPECT_EQ(f->pending_count, 4096u);
    EXPECT_EQ(f->glyph_state[4095], 1);
    EXPECT_EQ(f->glyph_state[4096], 0);  // dropped: asked again by a later frame
    font_runtime_request_glyph(f, 7);    // already requested
    EXPECT_EQ(f->pending_count, 4096u);
}

TEST_F(FontRuntime, HundredGlyphsRenderInTwoBatches) {
    RuntimeFont* f = make();
    ASSERT_NE(f, nullptr);
    u32 first = slot_of(f, '!');
    for (u32 i = 0; i < 100; ++i) font_runtime_request_glyph(f, first + i);
    u32 committed = 0;
    lane_test_run(1, 0, [&](u32) {
        font_runtime_render_pending(f);
        EXPECT_EQ(f->batch_size, 64u);
        EXPECT_EQ(f->batch_rendered, 1u);
        font_runtime_render_pending(f);  // nothing new while the batch awaits its commit
        EXPECT_EQ(f->batch_size, 0u);
        EXPECT_EQ(f->pending_count, 36u);
        committed += font_runtime_commit_cells(f);
        font_runtime_render_pending(f);
        EXPECT_EQ(f->batch_size, 36u);
        committed += font_runtime_commit_cells(f);
    });
    // A space has no outline: done, without a cell.
    const u32 space = slot_of(f, ' ');
    font_runtime_request_glyph(f, space);
    lane_test_run(1, 0, [&](u32) {
        font_runtime_render_pending(f);
        EXPECT_EQ(font_runtime_commit_cells(f), 0u);
    });
    // U+00A0 (among the 100 slots from '!') has no outline either.
    const u32 nbsp = slot_of(f, 0xA0);
    ASSERT_LT(nbsp - first, 100u);
    EXPECT_EQ(committed, 99u);
    EXPECT_EQ(f->cells_used, 99u);
    EXPECT_EQ(f->glyph_state[nbsp], 2);
    EXPECT_EQ(f->glyphs[nbsp].resident, 0u);
    EXPECT_EQ(f->glyph_state[space], 2);
    EXPECT_EQ(f->glyphs[space].resident, 0u);
    const MsdfGlyph& a = f->glyphs[slot_of(f, 'A')];
    EXPECT_EQ(a.resident, 1u);
    EXPECT_GT(a.plane_top, a.plane_bottom);
    EXPECT_GT(a.atlas_right, a.atlas_left);
    // Cells fill the last row band first, left to right.
    u32 n = slot_of(f, 'A') - first;  // '!' .. 'A' in order, all with cells
    EXPECT_GE(a.atlas_left, (f32)((n % 16) * 64));
    EXPECT_LT(a.atlas_right, (f32)((n % 16) * 64 + 64));
    EXPECT_GE(a.atlas_bottom, (f32)((15 - n / 16) * 64));
    EXPECT_TRUE(font_runtime_page_texture(f, 0).gen);
    EXPECT_FALSE(font_runtime_page_texture(f, 1).gen);
    EXPECT_TRUE(font_test_list(folder).empty());  // no cache folder: no files
}

TEST_F(FontRuntime, ThreeLanesRenderWhatOneLaneRenders) {
    RuntimeFont* one = make();
    RuntimeFont* three = make();
    ASSERT_TRUE(one && three);
    u32 first = slot_of(one, 'a');
    for (u32 i = 0; i < 64; ++i) {
        font_runtime_request_glyph(one, first + i);
        font_runtime_request_glyph(three, first + i);
    }
    lane_test_run(1, 0, [&](u32) { font_runtime_render_pending(one); });
    std::vector<u32> counts(3);
    lane_test_run(3, 0, [&](u32 lane) {
        font_runtime_render_pending(three);
        u64 r = lane_range(lane, 3, three->batch_size);
        counts[lane] = (u32)(r >> 32) - (u32)r;
    });
    EXPECT_EQ(counts, (std::vector<u32>{22, 21, 21}));
    ASSERT_EQ(three->batch_rendered, 1u);
    for (u32 i = 0; i < 64; ++i) {
        const GlyphRenderSlot& a = one->render_slots[i];
        const GlyphRenderSlot& b = three->render_slots[i];
        ASSERT_EQ(a.slot, b.slot);
        ASSERT_EQ(a.ok, b.ok);
        ASSERT_EQ(a.cell.width, b.cell.width);
        ASSERT_EQ(a.cell.height, b.cell.height);
        EXPECT_EQ(memcmp(a.pixels, b.pixels, (size_t)a.cell.width * a.cell.height * 4), 0) << "slot " << a.slot;
    }
}

TEST_F(FontRuntime, CellsFillPagesAndTheCacheFollows) {
    RuntimeFont* f = make(folder.c_str(), 42);
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(f->cache_enabled);
    EXPECT_TRUE(font_test_list(folder).empty());  // creation writes nothing
    for (u32 b = 0; b < 4; ++b) {
        fake_batch(f, b * 64, 64);
        EXPECT_EQ(font_runtime_commit_cells(f), 64u);
        if (b < 3) {
            EXPECT_TRUE(font_test_list(folder).empty());
        }
    }
    // Cell 17 at (64, 896), a 40 x 50 cell with padding 2.
    const MsdfGlyph& g17 = f->glyphs[17];
    EXPECT_FLOAT_EQ(g17.atlas_left, 64 + 2.5f);
    EXPECT_FLOAT_EQ(g17.atlas_bottom, 896 + 2.5f);
    EXPECT_FLOAT_EQ(g17.atlas_right, 104 - 2.5f);
    EXPECT_FLOAT_EQ(g17.atlas_top, 946 - 2.5f);
    EXPECT_FLOAT_EQ(g17.plane_left, (f32)((2.5 / 0.05 - 10) / 2048.0));
    EXPECT_FLOAT_EQ(g17.plane_top, (f32)((47.5 / 0.05 - 20) / 2048.0));
    // The 256th glyph filled cell 255 at (960, 0): the page file is written and its copy released.
    EXPECT_FLOAT_EQ(f->glyphs[255].atlas_left, 962.5f);
    EXPECT_FLOAT_EQ(f->glyphs[255].atlas_bottom, 2.5f);
    std::vector<std::string> files = font_test_list(folder);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(LaneLogLines::like(files[0].c_str(), "font_42.p000.*.kxa")) << files[0];
    EXPECT_EQ(files[0].size(), strlen("font_42.p000.") + 16 + 4) << files[0];
    EXPECT_EQ(f->page_copies[0], nullptr);
    // The 257th lands at (0, 960) of page 1.
    fake_batch(f, 256, 1);
    EXPECT_EQ(font_runtime_commit_cells(f), 1u);
    EXPECT_EQ(f->glyphs[256].page, 1u);
    EXPECT_FLOAT_EQ(f->glyphs[256].atlas_left, 2.5f);
    EXPECT_FLOAT_EQ(f->glyphs[256].atlas_bottom, 962.5f);
    // 60 idle commits in a row write the index (and page 1 first).
    for (u32 i = 0; i < 59; ++i) font_runtime_commit_cells(f);
    EXPECT_EQ(font_test_list(folder).size(), 1u);
    font_runtime_commit_cells(f);
    files = font_test_list(folder);
    EXPECT_EQ(files.size(), 3u);
    EXPECT_TRUE(std::find(files.begin(), files.end(), "font_42.kxa") != files.end());
    EXPECT_EQ(f->index_dirty, 0u);
    u32 count = f->glyph_count;
    destroy(f);

    // A second run adopts the cache and renders nothing it already has.
    LaneLogLines log;
    RuntimeFont* again = make(folder.c_str(), 42);
    ASSERT_NE(again, nullptr);
    std::string want = "font runtime: loaded cache (" + std::to_string(count) + " glyphs, 257 resident, 2 pages)";
    EXPECT_TRUE(std::find(log.lines.begin(), log.lines.end(), want) != log.lines.end());
    EXPECT_EQ(again->cells_used, 257u);
    for (u32 i = 0; i < 257; ++i) font_runtime_request_glyph(again, i);
    EXPECT_EQ(again->pending_count, 0u);
    EXPECT_FLOAT_EQ(again->glyphs[17].atlas_left, 66.5f);
    EXPECT_TRUE(font_runtime_page_texture(again, 1).gen);
    EXPECT_NE(again->page_copies[1], nullptr);  // the partly filled page can still change
}

TEST_F(FontRuntime, PageCapacityExhaustedEndsTheBatch) {
    RuntimeFont* f = make();
    ASSERT_NE(f, nullptr);
    f->cells_used = f->page_count * 256 - 1;
    fake_batch(f, 0, 3);
    LaneLogLines log;
    EXPECT_EQ(font_runtime_commit_cells(f), 1u);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"font runtime: page capacity exhausted"}));
    for (u32 i = 0; i < 3; ++i) EXPECT_EQ(f->glyph_state[i], 2) << i;  // none left requested forever
    EXPECT_EQ(f->glyphs[0].resident, 1u);
    EXPECT_EQ(f->glyphs[1].resident, 0u);
    EXPECT_EQ(f->batch_rendered, 0u);
}

// No memory for a page copy turns the font's cache off; the glyph still gets its cell.
TEST_F(FontRuntime, NoMemoryForAPageCopyTurnsTheCacheOff) {
    RuntimeFont* f = make(folder.c_str(), 7);
    ASSERT_NE(f, nullptr);
    f->cache_enabled = 0;
    fake_batch(f, 0, 1);
    ASSERT_EQ(font_runtime_commit_cells(f), 1u);  // the page texture exists from here on
    f->cache_enabled = 1;
    fake_batch(f, 1, 1);
    LaneLogLines log;
    {
        DataLimit limit(KX_KB(512));
        EXPECT_EQ(font_runtime_commit_cells(f), 1u);
    }
    EXPECT_TRUE(std::find(log.lines.begin(), log.lines.end(),
                          "font runtime: no memory for a 4 MB page copy; the cache of this font is off") != log.lines.end())
        << (log.lines.empty() ? "" : log.lines[0]);
    EXPECT_EQ(f->cache_enabled, 0u);
    EXPECT_EQ(f->glyphs[1].resident, 1u);
    EXPECT_EQ(f->page_copies[0], nullptr);
    for (u32 i = 0; i < 70; ++i) font_runtime_commit_cells(f);
    destroy(f);
    EXPECT_TRUE(font_test_list(folder).empty());  // nothing written without the cache
}

}  // namespace
