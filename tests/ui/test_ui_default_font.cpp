// The UI system's default font (slot 0): the platform's user-interface face as a runtime font, the
// asset the creation names, the cooked Inter font when the platform has no face; and the text field
// widget's font from a family style. Faces come from the private fontconfig setup (DejaVu Sans is
// the platform's face there).
#include <fontconfig/fontconfig.h>

#include "engine/font/font_runtime.h"
#include "engine/ui/ui_font_family.h"
#include "engine/ui/ui_text.h"
#include "engine/ui/ui_text_field.h"
#include "font/font_fontconfig_support.h"
#include "lib/allocator_arena_native.h"
#include "os/os_fonts.h"
#include "ui_fonts_test_support.h"

namespace {

// Opens the system face for the family and weight, hashes it and closes it. The result is 0 when
// no face opens, which the Inter test uses to show that the empty configuration has no platform
// face. The default slot is compared against the face for a null family, and weight 0 leaves the
// weight unset.
u64 face_hash_of(const char* family, u16 weight = 0) {
    OsFontDesc d = {};
    d.family = family;
    d.weight = weight;
    OsFont* f = os_font_open_system(&d);
    u64 h = f ? os_font_hash(f) : 0;
    os_font_close(f);
    return h;
}

// Skips each test before the fixture sets up if the private fontconfig setup fails, so every test
// sees the same installed faces.
struct DefaultFont : UIFontsFixture {
    void SetUp() override {
        if (!font_fontconfig_setup()->ok) GTEST_SKIP() << "DejaVu or WenQuanYi fonts are not installed";
        UIFontsFixture::SetUp();
    }
    // Stores the new system in the fixture's ui member and also returns it. A null default_font
    // names no asset, so creation takes the platform face, or the cooked font if there is none.
    UISystem* create(const char* cache_dir, const char* default_font = nullptr) {
        UIInitDesc d = {};
        d.font_cache_dir = cache_dir;
        d.default_font = default_font;
        ui = ui_create(&d, assets);
        return ui;
    }
};

// Each case creates and releases its own system. An empty cache folder must leave the runtime's
// cache disabled, while a real folder enables it and is kept as given.
TEST_F(DefaultFont, ThePlatformFaceIsSlot0WithTheCacheFolder) {
    const std::string cache = dir + "/fc";
    struct Case {
        const char* cache_dir;
        u32 cache_enabled;
    } cases[] = {{"", 0}, {cache.c_str(), 1}};
    const u64 sans = face_hash_of(nullptr);
    // Sans must exist and differ from Serif, or matching the slot's hash against it would prove
    // nothing.
    ASSERT_NE(sans, 0u);
    ASSERT_NE(sans, face_hash_of("DejaVu Serif"));
    for (const Case& c : cases) {
        ASSERT_NE(create(c.cache_dir), nullptr);
        UIFontSlot* slot = ui_font_slot(ui, ui->default_font);
        ASSERT_NE(slot, nullptr) << c.cache_dir;
        EXPECT_EQ(ui_font_slot_index(ui, slot), 0u);
        EXPECT_EQ(ui_font_slot_count(ui), 1u);
        EXPECT_EQ(slot->path, nullptr);  // no cooked asset was asked for
        ASSERT_NE(slot->runtime, nullptr);
        EXPECT_EQ(slot->face_hash, sans);
        EXPECT_EQ(slot->runtime->cache_enabled, c.cache_enabled) << c.cache_dir;
        if (c.cache_enabled) {
            EXPECT_STREQ(slot->runtime->cache_folder, c.cache_dir);
        }
        // Handle 0 measures in the default font.
        const f32 w = ui_measure_text(ui, ui->default_font, "Hello", 5, 20.0f);
        EXPECT_GT(w, 0.0f);
        EXPECT_FLOAT_EQ(ui_measure_text(ui, 0, "Hello", 5, 20.0f), w);
        // Released inside the loop because the next case creates another system into the same
        // member.
        ui_test_release(ui);
        ui = nullptr;
    }
}

TEST_F(DefaultFont, TheNamedAssetIsSlot0AndNoFaceIsOpened) {
    write_font(ui_test_latin_font(), "latin");
    ASSERT_NE(create("", "fonts/latin.kxa"), nullptr);
    UIFontSlot* slot = ui_font_slot(ui, ui->default_font);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(ui_font_slot_index(ui, slot), 0u);
    EXPECT_EQ(ui_font_slot_count(ui), 1u);
    EXPECT_STREQ(slot->path, "fonts/latin.kxa");
    EXPECT_EQ(slot->runtime, nullptr);
    // The index is filled in only as the asset loads. pump repeats until the predicate holds, and
    // the assert after it catches a load that never finished.
    pump([&] { return slot->index != nullptr; });
    ASSERT_NE(slot->index, nullptr);
    // 20.4 is the 20 pixel size times the sum of the two per-em advances that the test font gives
    // these letters.
    EXPECT_FLOAT_EQ(ui_measure_text(ui, 0, "ba", 2, 20.0f), 20.0f * (0.5f + 0.52f));
}

TEST_F(DefaultFont, WithoutAPlatformFaceTheCookedInterFontIsLoaded) {
    const char* inter = "engine/fonts/inter/Inter-Regular.kxa";
    write(inter, ui_test_index_blob(ui_test_latin_font(), "engine/fonts/inter/Inter-Regular"));
    // A configuration without fonts for the creation only; the shared one is put back after.
    FcConfig* shared = FcConfigReference(nullptr);
    FcConfig* empty = FcConfigCreate();
    ASSERT_TRUE(FcConfigBuildFonts(empty));
    // FcConfigSetCurrent holds its own reference, so dropping ours right after still keeps the
    // empty configuration alive while it is current.
    ASSERT_TRUE(FcConfigSetCurrent(empty));
    FcConfigDestroy(empty);
    const u64 platform = face_hash_of(nullptr);
    // Only the face lookup and creation run under the empty configuration. The checks on their
    // results wait until the shared one is current again, so a failing ASSERT cannot return early
    // and leave it out.
    create("");
    EXPECT_TRUE(FcConfigSetCurrent(shared));
    FcConfigDestroy(shared);
    EXPECT_EQ(platform, 0u);
    ASSERT_NE(ui, nullptr);
    UIFontSlot* slot = ui_font_slot(ui, ui->default_font);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(ui_font_slot_index(ui, slot), 0u);
    EXPECT_EQ(ui_font_slot_count(ui), 1u);
    EXPECT_STREQ(slot->path, inter);
    EXPECT_EQ(slot->runtime, nullptr);
    pump([&] { return slot->index != nullptr; });
    ASSERT_NE(slot->index, nullptr);
    EXPECT_FLOAT_EQ(ui_measure_text(ui, 0, "ba", 2, 20.0f), 20.0f * (0.5f + 0.52f));
}

TEST_F(DefaultFont, WithoutAnAssetSystemThereIsNone) {
    UIInitDesc d = {};
    d.font_cache_dir = "";
    // With no asset system there is neither a face slot nor a cooked font: the handle stays 0 and
    // no slot exists.
    ui = ui_create(&d, nullptr);
    ASSERT_NE(ui, nullptr);
    EXPECT_EQ(ui->default_font, 0u);
    EXPECT_EQ(ui_font_slot_count(ui), 0u);
}

// The text field widget's font: a family's style, the given handle when no style is asked for,
// else the UI system family's style.
struct TextFieldFamilyFont : UIFixture {
    Arena* arena = nullptr;
    Allocator alloc = {};

    // Each test gets a system without a cache folder and a 4 MB arena for the text field's
    // allocations.
    void SetUp() override {
        if (!font_fontconfig_setup()->ok) GTEST_SKIP() << "DejaVu or WenQuanYi fonts are not installed";
        UIFixture::SetUp();
        UIInitDesc d = {};
        d.font_cache_dir = "";
        ASSERT_NE(make(&d), nullptr);
        arena = arena_create(KX_MB(4), 0);
        allocator_from_arena(&alloc, arena);
    }
    void TearDown() override {
        if (arena) arena_destroy(arena);
        UIFixture::TearDown();
    }
    // One frame with a fresh field; the font the field took.
    UIFontHandle field_font(const UITextFieldDesc& desc) {
        UITextField f = {};
        ui_text_field_init(&f, &alloc, 0);
        ui_text_field_set_text(&f, "Text", 4);
        InputSystem in = {};
        begin(&in);
        // The field sits in a fixed 400 wide element so the frame lays out a line of text.
        Lyt__OpenElement();
        Lyt_ElementDeclaration c = {};
        c.sizing.width = ui_fixed(400);
        Lyt__ConfigureOpenElement(c);
        ui_text_field(ui, &in, 1.0f / 60.0f, &f, 7, &desc);
        Lyt__CloseElement();
        ui_end_frame(ui);
        // The line's text names the same font slot.
        text_font_id = 0xFFFF;
        for (i32 i = 0; i < ui->commands.length; ++i) {
            const Lyt_RenderCommand& rc = ui->commands.internalArray[i];
            if (rc.commandType == LYT_RENDER_COMMAND_TYPE_TEXT) text_font_id = rc.renderData.text.fontId;
        }
        return f.font;
    }
    u32 text_font_id = 0xFFFF;
    // Returns 0 for a handle with no slot, and 0 never matches the hash of a face that opened.
    u64 hash_of(UIFontHandle h) const {
        const UIFontSlot* s = ui_font_slot(ui, h);
        return s ? s->face_hash : 0;
    }
};

// The cases set the precedence. A family beats the handle. A weight without a family uses the UI
// system family instead of the handle. With nothing set, the field gets the UI system family's
// regular face.
TEST_F(TextFieldFamilyFont, TheFontComesFromTheFamilyStyle) {
    const u64 sans = face_hash_of("DejaVu Sans"), sans_bold = face_hash_of("DejaVu Sans", 700), serif = face_hash_of("DejaVu Serif");
    ASSERT_NE(sans, sans_bold);
    UIFontFamilyHandle sans_family = ui_load_font_family_os(ui, "DejaVu Sans", nullptr);
    UIFontFamilyHandle serif_family = ui_load_font_family_os(ui, "DejaVu Serif", nullptr);
    UIFontHandle serif_font = ui_family_font(ui, serif_family, 0);
    ASSERT_EQ(hash_of(serif_font), serif);
    struct Case {
        const char* what;
        UIFontFamilyHandle family;
        UIFontHandle font;
        u16 weight;
        u64 want;
    } cases[] = {
        {"the handle alone", 0, serif_font, 0, serif},
        {"a weight leaves the handle for the UI system family", 0, serif_font, 700, sans_bold},
        {"nothing: the UI system family", 0, 0, 0, sans},
        {"a family and a weight", sans_family, 0, 700, sans_bold},
        {"a family wins over the handle", sans_family, serif_font, 0, sans},
    };
    for (const Case& c : cases) {
        UITextFieldDesc desc = {};
        desc.family = c.family;
        desc.font = c.font;
        desc.weight = c.weight;
        UIFontHandle font = field_font(desc);
        EXPECT_EQ(hash_of(font), c.want) << c.what;
        // The text command carries only the low 15 bits of the handle, so those must name the slot
        // the field chose.
        EXPECT_EQ(text_font_id, (u32)font & 0x7FFF) << c.what;
    }
}

TEST_F(TextFieldFamilyFont, WeightItalicAndStretchMakeTheStyleKey) {
    UIFontFamilyHandle fh = ui_load_font_family_os(ui, "DejaVu Sans", nullptr);
    UITextFieldDesc desc = {};
    desc.family = fh;
    desc.weight = 700;
    desc.italic = 1;
    desc.stretch = 3;
    UIFontHandle font = field_font(desc);
    ASSERT_NE(font >> 32, 0u);
    UIFontFamily* f = ui_font_family_get(ui, fh);
    ASSERT_EQ(f->style_count, 1u);
    // The field's request added exactly one style, keyed by weight 700, italic 1 and stretch 3,
    // and its font is the handle the field got.
    EXPECT_EQ(ui_font_style_key(&f->styles[0]), ui_font_style_make(700, 1, 3));
    EXPECT_EQ(f->styles[0].font, font);
    // Zero weight and stretch ask for 400 and 5.
    desc.weight = 0;
    desc.italic = 0;
    desc.stretch = 0;
    // Both sides ask for the key of 400, upright, 5, so they give one handle whichever runs first,
    // and the family gains one style, not two.
    EXPECT_EQ(ui_family_font(ui, fh, ui_font_style_make(400, 0, 5)), field_font(desc));
    EXPECT_EQ(f->style_count, 2u);
}

}  // namespace
