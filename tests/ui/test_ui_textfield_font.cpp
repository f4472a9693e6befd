// Text fields measured with a real (cooked) font: the default measure is the font module's run
// measure, hit tests land between its glyphs, and the widget's natural line height is the font's.
#include "engine/ui/ui_text.h"
#include "engine/ui/ui_text_field.h"
#include "lib/allocator_arena_native.h"
#include "ui_fonts_test_support.h"

namespace {

struct TextFieldFontTest : UIFontsFixture {
    UIFontHandle font = 0;
    UIFontSlot* slot = nullptr;
    Arena* arena = nullptr;
    Allocator alloc = {};
    UITextField f = {};

    void SetUp() override {
        UIFontsFixture::SetUp();
        ASSERT_NE(make_ui(), nullptr);
        write_font(ui_test_latin_font(), "latin");
        font = ui_load_font(ui, "fonts/latin.kxa");
        slot = ui_font_slot(ui, font);
        frames_until([&] { return slot->index != nullptr; });
        ASSERT_NE(slot->index, nullptr);
        arena = arena_create(KX_MB(1), 0);
        allocator_from_arena(&alloc, arena);
        ui_text_field_init(&f, &alloc, 0);
    }
    void TearDown() override {
        arena_destroy(arena);
        UIFontsFixture::TearDown();
    }
};

TEST_F(TextFieldFontTest, MeasuresAndHitsWithTheFontsAdvances) {
    ui_text_field_set_text(&f, "aAb", 3);
    const f32 size = 20.0f;
    EXPECT_FLOAT_EQ(ui_text_field_prefix_width(&f, ui, 1, font, size), 0.5f * size);
    EXPECT_FLOAT_EQ(ui_text_field_prefix_width(&f, ui, 3, font, size), ui_measure_text_spaced(ui, font, "aAb", 3, size, 0.0f));
    f.letter_spacing = 2.0f;
    EXPECT_FLOAT_EQ(ui_text_field_range_width(&f, ui, font, 0, 3, size), ui_measure_text_spaced(ui, font, "aAb", 3, size, 2.0f));
    f.letter_spacing = 0.0f;
    // 'a' is 10 wide: 4 lies nearer its start, 6 nearer its end.
    EXPECT_EQ(ui_text_field_hit_x(&f, ui, 4.0f, font, size), 0);
    EXPECT_EQ(ui_text_field_hit_x(&f, ui, 6.0f, font, size), 1);
    // A password field measures its mask: '*' is missing from the font and takes its fallback glyph.
    f.password = 1;
    EXPECT_FLOAT_EQ(ui_text_field_prefix_width(&f, ui, 3, font, size), ui_measure_text_spaced(ui, font, "***", 3, size, 0.0f));
}

TEST_F(TextFieldFontTest, WidgetLineHeightIsTheFonts) {
    const f32 em = slot->index->metrics.line_height;
    EXPECT_FLOAT_EQ(ui_text_field_font_line_height_em(ui, font), em);
    UITextFieldDesc d = {};
    d.font = font;
    d.size = 20.0f;
    begin();
    Lyt__OpenElement();
    Lyt_ElementDeclaration c = {};
    c.sizing.width = ui_fixed(300);
    Lyt__ConfigureOpenElement(c);
    ui_text_field(ui, nullptr, 1.0f / 60.0f, &f, 3, &d);
    Lyt__CloseElement();
    ui_end_frame(ui);
    EXPECT_FLOAT_EQ(f.line_height, em > 0.0f ? em * 20.0f : 24.0f);
    EXPECT_EQ(f.font, font);
}

}  // namespace
