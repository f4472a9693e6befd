// Font families and fallback over the private fontconfig setup (DejaVu Sans, Serif, Sans Mono and
// WenQuanYi Micro Hei), runtime font slots made from OS faces, and the frame's runtime font steps.
// The setup is installed for the whole test binary: every UI test that reaches the UI system family
// then sees the same faces.
#include "engine/font/font_runtime.h"
#include "engine/ui/ui_font_family.h"
#include "engine/ui/ui_fonts.h"
#include "engine/ui/ui_system.h"
#include "engine/ui/ui_text.h"
#include "font/font_fontconfig_support.h"
#include "lib/lane_test_harness.h"
#include "os/os_fonts.h"
#include "ui_test_support.h"

namespace {

// Installs the private fontconfig setup once, before any test of the binary runs, so every UI
// system in the binary sees the same faces.
struct FontconfigEnvironment : ::testing::Environment {
    void SetUp() override { font_fontconfig_setup(); }
};
::testing::Environment* const g_fontconfig = ::testing::AddGlobalTestEnvironment(new FontconfigEnvironment);

struct UIFontFamilies : UIFixture {
    void SetUp() override {
        // The setup is asked again here only for its result; when the fonts are missing every test
        // of this fixture is skipped rather than failed.
        if (!font_fontconfig_setup()->ok) GTEST_SKIP() << "DejaVu or WenQuanYi fonts are not installed";
        UIFixture::SetUp();
        UIInitDesc d = {};
        d.font_cache_dir = "";  // no cache files
        ASSERT_NE(make(&d), nullptr);
    }
    // Opens a system face for the given family (null asks for the platform default, mono for the
    // monospace face) and returns its hash, or 0 when no face opens; the face is closed before
    // returning.
    static u64 face_hash_of(const char* family, b32 mono = 0) {
        OsFontDesc d = {};
        d.family = family;
        d.monospace = mono;
        OsFont* f = os_font_open_system(&d);
        u64 h = f ? os_font_hash(f) : 0;
        os_font_close(f);
        return h;
    }
    // Face hash of the slot behind a font handle, or 0 when the handle has no slot, so a
    // comparison with face_hash_of shows which face a family opened.
    u64 slot_hash(UIFontHandle h) const {
        const UIFontSlot* s = ui_font_slot(ui, h);
        return s ? s->face_hash : 0;
    }
    // True when any captured log line matches the pattern under LaneLogLines::like.
    static bool logged(const LaneLogLines& log, const char* pattern) {
        for (const std::string& l : log.lines)
            if (LaneLogLines::like(l.c_str(), pattern)) return true;
        return false;
    }
    // Number of captured lines that match the pattern, for checks that a message was logged
    // exactly once or twice.
    static int logged_count(const LaneLogLines& log, const char* pattern) {
        int n = 0;
        for (const std::string& l : log.lines) n += LaneLogLines::like(l.c_str(), pattern);
        return n;
    }
};

TEST_F(UIFontFamilies, TheFirstNameThatOpensIsChosen) {
    LaneLogLines log;
    const char* names[] = {"NoSuchFamily", "DejaVu Serif", "DejaVu Sans Mono"};
    UIFontFamilyHandle fh = ui_load_font_family(ui, names, 3, nullptr);
    UIFontHandle font = ui_family_font(ui, fh, 0);
    // A usable font handle has non-zero upper 32 bits; 0 means no font.
    ASSERT_TRUE(font >> 32);
    UIFontFamily* f = ui_font_family_get(ui, fh);
    // chosen is the index into the name list: "NoSuchFamily" fails to open, so index 1, "DejaVu
    // Serif", is taken, while name still holds the first name given.
    EXPECT_EQ(f->chosen, 1u);
    EXPECT_STREQ(f->current_name, "DejaVu Serif");
    EXPECT_STREQ(f->name.value, "NoSuchFamily");
    EXPECT_TRUE(logged(log, "ui font-family: using DejaVu Serif"));
    EXPECT_EQ(slot_hash(font), face_hash_of("DejaVu Serif"));
    EXPECT_EQ(ui_fallback_later_names(f), 1u);  // DejaVu Sans Mono, then the UI system family
    // The slot remembers the family it was first resolved through.
    EXPECT_EQ(ui_font_slot(ui, font)->family, fh);
    EXPECT_EQ(ui_font_slot(ui, font)->style, ui_font_style_make(400, 0, 5));
}

TEST_F(UIFontFamilies, NoNameOpensThePlatformFace) {
    LaneLogLines log;
    const char* names[] = {"NoSuchFamily", "NorThisOne"};
    UIFontFamilyHandle fh = ui_load_font_family(ui, names, 2, nullptr);
    UIFontHandle font = ui_family_font(ui, fh, 0);
    ASSERT_TRUE(font >> 32);
    EXPECT_TRUE(logged(log, "ui font-family: using <system>"));
    // chosen equals the name count 2, one past the list, which is how the platform face is
    // recorded as the choice.
    EXPECT_EQ(ui_font_family_get(ui, fh)->chosen, 2u);
    EXPECT_EQ(slot_hash(font), face_hash_of(nullptr));
    // A family of one name that is missing has no platform fallback of its own: no font.
    UIFontFamilyHandle missing = ui_load_font_family_os(ui, "NoSuchFamily", nullptr);
    EXPECT_EQ(ui_family_font(ui, missing, 0), 0u);
    EXPECT_TRUE(logged(log, "ui_family_resolve: os_font_open_system failed for family NoSuchFamily"));
}

TEST_F(UIFontFamilies, StyleKeysNormalise) {
    UIFontFamilyHandle fh = ui_load_font_family_os(ui, "DejaVu Sans", nullptr);
    UIFontFamily* f = ui_font_family_get(ui, fh);
    // Key 0, key 400 and a key that adds width 5 in its top byte all resolve to the same regular
    // entry, so the family holds one style.
    UIFontStyleEntry* regular = ui_family_resolve(ui, f, 0);
    ASSERT_NE(regular, nullptr);
    EXPECT_EQ(ui_family_resolve(ui, f, 400), regular);
    EXPECT_EQ(ui_family_resolve(ui, f, 0x05000190), regular);
    EXPECT_EQ(f->style_count, 1u);
    struct Case {
        u32 key;
        u16 weight;
        u8 italic, width;
    } cases[] = {{349, 300, 0, 5}, {350, 400, 0, 5}, {950, 900, 0, 5}, {20, 100, 0, 5},
                 {0x0C000000 | 400, 400, 0, 9}, {0x00FF0000 | 700, 700, 1, 5}};
    // Traced from the table: weights round to the nearest hundred (349 to 300, 350 to 400) and
    // clamp to 100..900 (20 to 100, 950 to 900); a top byte of 12 gives width 9, and a non-zero
    // third byte gives italic.
    for (const Case& c : cases) {
        UIFontStyleEntry* e = ui_family_resolve(ui, f, c.key);
        ASSERT_NE(e, nullptr) << c.key;
        EXPECT_EQ(e->weight, c.weight) << c.key;
        EXPECT_EQ(e->italic, c.italic) << c.key;
        EXPECT_EQ(e->width, c.width) << c.key;
    }
    // Weights 300 and 400 open the same face (no light DejaVu Sans here): one font slot.
    EXPECT_EQ(ui_family_resolve(ui, f, 300)->font, regular->font);
    EXPECT_NE(ui_family_resolve(ui, f, 700)->font, regular->font);
    EXPECT_EQ(ui_family_resolve(ui, f, 700)->font, ui_family_resolve(ui, f, 800)->font);  // both DejaVu Sans Bold
}

TEST_F(UIFontFamilies, TheSeventeenthStyleIsRefused) {
    LaneLogLines log;
    UIFontFamily* f = ui_font_family_get(ui, ui_load_font_family_os(ui, "DejaVu Sans", nullptr));
    u32 made = 0;
    // Nine weights times two italic settings make 18 requests; the family keeps 16 styles, so the
    // last two are refused and each refusal is logged.
    for (u32 w = 100; w <= 900; w += 100)
        for (u32 italic = 0; italic < 2; ++italic) made += ui_family_resolve(ui, f, ui_font_style_make(w, italic, 5)) != nullptr;
    EXPECT_EQ(made, 16u);
    EXPECT_EQ(f->style_count, 16u);
    EXPECT_EQ(logged_count(log, "ui_family_resolve: os-backed family style cache full"), 2);
}

TEST_F(UIFontFamilies, MonoOpensTheMonospaceFace) {
    UIFontFamilyHandle fh = ui_load_font_family_mono(ui, nullptr);
    EXPECT_STREQ(ui_font_family_get(ui, fh)->name.value, "os-mono");
    UIFontHandle font = ui_family_font(ui, fh, 0);
    ASSERT_TRUE(font >> 32);
    EXPECT_EQ(slot_hash(font), face_hash_of(nullptr, 1));
    // On this fontconfig setup the platform's monospace face is DejaVu Sans Mono.
    EXPECT_EQ(slot_hash(font), face_hash_of("DejaVu Sans Mono"));
}

TEST_F(UIFontFamilies, NamesAreCopied) {
    char name[32] = "DejaVu Serif";
    UIFontFamilyHandle one = ui_load_font_family_os(ui, name, nullptr);
    const char* list[] = {name};
    UIFontFamilyHandle many = ui_load_font_family(ui, list, 1, nullptr);
    // The caller's buffer is overwritten before either family resolves a face, so both families
    // must have kept their own copy of the name.
    strcpy(name, "Garbage");
    EXPECT_EQ(slot_hash(ui_family_font(ui, one, 0)), face_hash_of("DejaVu Serif"));
    EXPECT_EQ(slot_hash(ui_family_font(ui, many, 0)), face_hash_of("DejaVu Serif"));
}

TEST_F(UIFontFamilies, TheFamilyPoolHasALimit) {
    LaneLogLines log;
    // 1024 families fill the pool; the next load returns 0 and logs that the slots are full.
    for (u32 i = 0; i < 1024; ++i) ASSERT_TRUE(ui_load_font_family_mono(ui, nullptr) >> 32) << i;
    EXPECT_EQ(ui_load_font_family_mono(ui, nullptr), 0u);
    EXPECT_TRUE(logged(log, "ui: all 1024 font family slots are in use; the family is not loaded"));
}

TEST_F(UIFontFamilies, OneFacePerSlot) {
    OsFontDesc d = {};
    d.family = "DejaVu Serif";
    // Both calls open the same face, one without an arena and one with a fresh runtime arena; the
    // second still returns the first handle and no second slot is made.
    UIFontHandle a = ui_font_from_os_face(ui, os_font_open_system(&d), nullptr, nullptr);
    UIFontHandle b = ui_font_from_os_face(ui, os_font_open_system(&d), font_runtime_arena_create(), nullptr);
    ASSERT_TRUE(a >> 32);
    EXPECT_EQ(a, b);
    EXPECT_EQ(ui_font_slot_count(ui), 1u);
}

TEST_F(UIFontFamilies, MissingCodePointsFallBack) {
    LaneLogLines log;
    UIFontFamilyHandle fh = ui_load_font_family_os(ui, "DejaVu Sans", nullptr);
    UIFontHandle font = ui_family_font(ui, fh, 0);
    const UIFontFamily* f = ui_font_family_get(ui, fh);
    // A family reference: the family index shifted left by 9 with bit 0x8000 set, the form
    // ui_font_resolve takes in these tests.
    u32 ref = 0x8000 | ui_font_family_index(ui, f) << 9;
    u32 slot = 0;
    UIFontContext ctx = ui_font_resolve(ui, ref, &slot);
    ASSERT_NE(ctx.style, nullptr);
    // The slot written through &slot is the low 32 bits of the family's font handle.
    EXPECT_EQ(slot, (u32)font);
    // U+4E00: the platform's face for it (WenQuanYi), opened once.
    u32 out = 0;
    const MsdfGlyph* g = ui_font_glyph_fallback(ui, &ctx, 0x4E00, &out);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->unicode, 0x4E00u);
    // out names the slot that answered, here a second slot holding the platform face.
    EXPECT_NE(out, (u32)font);
    EXPECT_NE(ui_font_glyph_fallback(ui, &ctx, 0x4E00, &out), nullptr);
    EXPECT_NE(ui_font_glyph_fallback(ui, &ctx, 0x4E01, &out), nullptr);
    // Each code point logs its own open once; the repeated ask for U+4E00 is answered without
    // another open.
    EXPECT_EQ(logged_count(log, "ui font fallback: DejaVu Sans opened the platform's face for U+4E00 in * ms"), 1);
    EXPECT_EQ(logged_count(log, "ui font fallback: DejaVu Sans opened the platform's face for U+4E01 in * ms"), 1);
    EXPECT_EQ(ui_font_slot_count(ui), 2u);  // both code points share the one face
    // A code point no face has: asked once, the failure kept; the missing-glyph shape measures it.
    u32 asked = hash_map_count(&ui->fonts->platform_faces.map);
    EXPECT_EQ(ui_font_glyph_fallback(ui, &ctx, 0x10FFFD, &out), nullptr);
    // When no face answers, out is left on the style's own font.
    EXPECT_EQ(out, (u32)font);
    EXPECT_EQ(hash_map_count(&ui->fonts->platform_faces.map), asked + 1);
    EXPECT_EQ(ui_font_glyph_fallback(ui, &ctx, 0x10FFFD, &out), nullptr);
    EXPECT_EQ(hash_map_count(&ui->fonts->platform_faces.map), asked + 1);
    f32 width = ui_measure_text(ui, font, "\xF4\x8F\xBF\xBD", 4, 10.0f);
    // The expected width is the slot's missing-glyph advance scaled by the size 10.
    EXPECT_FLOAT_EQ(width, 10.0f * ui_font_find_glyph(ui_font_slot(ui, font)->index, FONT_MISSING_GLYPH)->advance);
}

TEST_F(UIFontFamilies, LaterNamesAreTriedBeforeThePlatform) {
    LaneLogLines log;
    const char* names[] = {"DejaVu Sans", "WenQuanYi Micro Hei"};
    UIFontFamilyHandle fh = ui_load_font_family(ui, names, 2, nullptr);
    UIFontFamily* f = ui_font_family_get(ui, fh);
    ASSERT_TRUE(ui_family_font(ui, fh, 0) >> 32);
    u32 ref = 0x8000 | ui_font_family_index(ui, f) << 9;
    UIFontContext ctx = ui_font_resolve(ui, ref, nullptr);
    u32 out = 0;
    ASSERT_NE(ui_font_glyph_fallback(ui, &ctx, 0x4E00, &out), nullptr);
    // The later name, WenQuanYi Micro Hei, is kept as the style's first fallback with candidate 0,
    // so the platform map is never consulted.
    EXPECT_EQ(ctx.style->fallback_count, 1u);
    EXPECT_EQ(ctx.style->fallbacks[0].candidate, 0);
    EXPECT_TRUE(logged(log, "ui font fallback: DejaVu Sans opened fallback 1 (candidate 0) for U+4E00 in * ms"));
    EXPECT_EQ(hash_map_count(&ui->fonts->platform_faces.map), 0u);  // the kept font answered
    // The system family reference resolves to weight 700 of the UI system family.
    u32 slot = 0;
    // Family index 63 with low bits 7 selects weight 700; the same reference with low bits 0 gives
    // 400, as the last line checks.
    UIFontContext bold = ui_font_resolve(ui, 0x8000 | (63 << 9) | 7, &slot);
    ASSERT_NE(bold.style, nullptr);
    EXPECT_EQ(bold.style->weight, 700);
    OsFontDesc bold_desc = {};
    bold_desc.weight = 700;
    bold_desc.bold = 1;
    OsFont* bold_face = os_font_open_system(&bold_desc);
    ASSERT_NE(bold_face, nullptr);
    // The slot written through &slot holds the same face the platform opens for a bold weight 700
    // request.
    EXPECT_EQ(ui_font_slot_at(ui, slot)->face_hash, os_font_hash(bold_face));
    os_font_close(bold_face);
    EXPECT_EQ(ui_font_resolve(ui, 0x8000 | (63 << 9), nullptr).style->weight, 400);
}

TEST_F(UIFontFamilies, RuntimeGlyphsRenderAndCommitAcrossFrames) {
    OsFontDesc d = {};
    d.family = "DejaVu Sans";
    UIFontHandle font = ui_font_from_os_face(ui, os_font_open_system(&d), nullptr, nullptr);
    UIFontSlot* slot = ui_font_slot(ui, font);
    ASSERT_NE(slot, nullptr);
    ASSERT_NE(slot->runtime, nullptr);
    EXPECT_EQ(slot->index, font_runtime_index(slot->runtime));
    RuntimeFont* rt = slot->runtime;
    const MsdfGlyph* a = ui_font_find_glyph(slot->index, 'A');
    // The glyph index passed is the glyph's offset within the runtime font's glyph array.
    font_runtime_request_glyph(rt, (u32)(a - rt->glyphs));
    // Rendering runs on two lanes; the rendered cells are not resident until a frame start commits
    // them.
    lane_test_run(2, 0, [&](u32) { ui_fonts_render_pending(ui); });
    EXPECT_EQ(a->resident, 0u);
    begin();  // the frame start commits the rendered cells
    EXPECT_EQ(a->resident, 1u);
    EXPECT_TRUE(font_runtime_page_texture(rt, 0).gen);
    ui_fonts_render_pending(nullptr);  // nothing without a UI system
}

// A style that keeps 8 fallback fonts opens no more: one WARN, and its order is spent.
TEST_F(UIFontFamilies, EightKeptFallbacksEndTheOrder) {
    const char* names[] = {"DejaVu Sans", "DejaVu Serif", "WenQuanYi Micro Hei"};
    UIFontFamilyHandle fh = ui_load_font_family(ui, names, 3, nullptr);
    UIFontFamily* f = ui_font_family_get(ui, fh);
    ASSERT_TRUE(ui_family_font(ui, fh, 0) >> 32);
    UIFontContext ctx = ui_font_resolve(ui, 0x8000 | ui_font_family_index(ui, f) << 9, nullptr);
    ASSERT_NE(ctx.style, nullptr);
    ASSERT_EQ(ui_fallback_later_names(f), 2u);
    // Every fallback place is filled with the style's own font and candidate 9, so the list is
    // full before any open is asked for.
    for (u32 i = 0; i < UI_FONT_STYLE_FALLBACKS; ++i) ctx.style->fallbacks[i] = UIFontFallback{ctx.style->font, 9};
    ctx.style->fallback_count = UI_FONT_STYLE_FALLBACKS;
    LaneLogLines log;
    u32 out = 0;
    // With the list full, opening candidate 2 or 3 returns null; only the first attempt logs the
    // warning, and next_candidate ends at 3.
    EXPECT_EQ(ui_fallback_open_next(ui, &ctx, 0x4E00, 2, &out), nullptr);
    EXPECT_EQ(ui_fallback_open_next(ui, &ctx, 0x4E00, 3, &out), nullptr);
    EXPECT_EQ(logged_count(log, "ui font fallback: DejaVu Sans keeps 8 fallback fonts at most; the rest of its order is not opened"), 1);
    EXPECT_EQ(ctx.style->next_candidate, 3);
    // The platform's face still answers.
    EXPECT_NE(ui_font_glyph_fallback(ui, &ctx, 0x4E00, &out), nullptr);
}

// Measuring reads Latin glyphs and ASCII pair kerning from per-font tables: every printable ASCII
// pair of DejaVu Sans measures what the index's kerning tables give.
TEST_F(UIFontFamilies, AsciiPairsMeasureAsTheKerningTablesSay) {
    OsFontDesc d = {};
    d.family = "DejaVu Sans";
    UIFontHandle font = ui_font_from_os_face(ui, os_font_open_system(&d), nullptr, nullptr);
    const UIFontBlobAsset* index = ui_font_slot(ui, font)->index;
    ASSERT_NE(index, nullptr);
    u32 kerned = 0, mismatches = 0;
    // All 95 x 95 printable ASCII pairs: the measured width of the two characters at size 20 must
    // equal both advances plus the pair's kerning, each scaled by 20.
    for (u32 a = 0x20; a < 0x7F; ++a) {
        for (u32 b = 0x20; b < 0x7F; ++b) {
            const MsdfGlyph* ga = ui_font_find_glyph(index, a);
            const MsdfGlyph* gb = ui_font_find_glyph(index, b);
            ASSERT_TRUE(ga && gb);
            f32 k = ui_font_kerning(index, ga, gb);
            kerned += k != 0.0f;
            char text[2] = {(char)a, (char)b};
            f32 want = 20.0f * ga->advance + 20.0f * gb->advance + k * 20.0f;
            // Only the first four mismatches are reported to keep the output short, while
            // mismatches still counts them all.
            if (ui_measure_text(ui, font, text, 2, 20.0f) != want && ++mismatches < 5) ADD_FAILURE() << a << " " << b;
        }
    }
    // More than 100 kerned pairs shows the tables are not empty, so the equality above really
    // exercises kerning.
    EXPECT_GT(kerned, 100u);
    EXPECT_EQ(mismatches, 0u);
}

}  // namespace
