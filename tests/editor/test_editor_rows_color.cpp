// The colour line: cell sizes, hex text, typed hex and alpha, an alpha that drawing never wears
// down, and typed numbers in the picker's slider cells.
#include <gtest/gtest.h>

#include <math.h>

#include "editor/editor_props_test_support.h"
#include "engine/editor/editor_color_picker.h"

namespace {

// Describes a whole ColorF32, so a binding can cover all four channels.
const TypeDesc k_color_type = {"EditorTestColor", sizeof(ColorF32), alignof(ColorF32), 0, 1, nullptr, 0, nullptr};

struct ColorRowFixture : PropsFixture {
    ColorF32 color = {1.0f, 0.5f, 0.0f, 0.5f};
    UndoHistory* history = nullptr;
    EditorUndoBinding binding = {};
    u32 row_parent = 0;
    bool picker = false;  // draw the picker's popup alone instead of the line

    void SetUp() override {
        PropsFixture::SetUp();
        // Gives the theme a non-zero sv_square_pipeline before any frame is drawn.
        theme.sv_square_pipeline = (1ull << 32) | 1u;
        UndoHistoryDesc hd = {};
        history = undo_create(&hd);
        // The binding's base and size span the whole colour, so each undo step covers all four
        // channels.
        binding = EditorUndoBinding{history, 0, nullptr, 0, 0, &color, sizeof color, &k_color_type, 0};
    }
    void TearDown() override {
        undo_destroy(history);
        PropsFixture::TearDown();
    }
    // Draws the line inside a 300 by 30 parent and records the parent's id. The tests use that id
    // to find the row's cells by local id.
    void draw() {
        // Resets the temp arena before each frame so that earlier frames' allocations do not pile
        // up.
        arena_reset(context.temp[0]);
        frame([&] {
            Lyt__OpenElement();
            Lyt_ElementDeclaration d = box(300, 30);
            d.id = ui_id("ColorLine");
            Lyt__ConfigureOpenElement(d);
            row_parent = Lyt__GetParentElementId();
            EditorRowCtx c = ctx();
            c.value = &color;
            c.undo = &binding;
            c.id_str = lit("tint");
            c.id_seed = 3;
            editor_rows_color(&c);
            Lyt__CloseElement();
        });
    }
    // Focuses the text drawn as shown by hovering, pressing and releasing over its centre, each in
    // its own frame, then types the characters and presses Enter. The focus assertion stops the
    // test if the click reached no text field.
    void type_into(const char* shown, const char* text) {
        draw();
        ASSERT_FALSE(texts(shown).empty()) << shown;
        Lyt_BoundingBox b = texts(shown)[0]->boundingBox;
        move(b.x + b.width / 2, b.y + b.height / 2);
        draw();
        press();
        draw();
        release();
        draw();
        ASSERT_NE(widgets.text.focus_id, 0u) << shown;
        u32 n = (u32)strlen(text);
        // chars holds one code point per entry, so ASCII text is copied byte by byte.
        for (u32 i = 0; i < n; ++i) in.chars[i] = (u32)text[i];
        in.char_count = n;
        draw();
        tap(53);  // Enter
        draw();
    }
};

}  // namespace

TEST_F(ColorRowFixture, CellsHexTextAndAlphaPercent) {
    draw();
    draw();
    Lyt_ElementId row = local("color_row", row_parent);
    Lyt_BoundingBox sw = box_of(local("color_swatch_cell", row.id));
    EXPECT_EQ(sw.width, 14);
    EXPECT_EQ(sw.height, 24);
    EXPECT_EQ(box_of(local("color_alpha_cell", row.id)).width, 64);
    // Each channel is scaled to 255 and rounded: r 1.0 gives FF, g 0.5 gives 127.5, rounded to 128
    // (80), and b 0 gives 00. Alpha 0.5 shows as the percent 50.
    EXPECT_FALSE(texts("#FF8000").empty());
    EXPECT_FALSE(texts("50").empty());
}

TEST_F(ColorRowFixture, DrawingNeverWearsAlphaDown) {
    color.a = 0.337f;  // shown as 33
    for (int i = 0; i < 5; ++i) draw();
    // Five redraws of an alpha shown as 33 must keep the exact 0.337 and not write back 0.33.
    EXPECT_EQ(color.a, 0.337f);
    EXPECT_EQ(history->count, 0u);
    EXPECT_EQ(result.changed, 0u);
}

TEST_F(ColorRowFixture, TypedHexAndAlpha) {
    // Six hex digits set r, g and b, and alpha keeps its 0.5.
    type_into("#FF8000", "00ff00");
    EXPECT_EQ(color.r, 0.0f);
    EXPECT_NEAR(color.g, 1.0f, 1e-6);
    EXPECT_EQ(color.b, 0.0f);
    EXPECT_EQ(color.a, 0.5f);
    type_into("#00FF00", "#12G4");  // the filter drops the G; what is left is not six digits
    EXPECT_EQ(editor_color_rgb24(&color), 0x00FF00u);
    type_into("50", "25");
    // The alpha cell reads a percent: 25 becomes 0.25, and the RGB stays as it was.
    EXPECT_EQ(color.a, 0.25f);
    EXPECT_EQ(editor_color_rgb24(&color), 0x00FF00u);
}

TEST_F(ColorRowFixture, TypedSaturationIsClampedAndLettersAreFiltered) {
    color = {0.2f, 0.4f, 0.6f, 1.0f};
    draw();
    draw();
    Lyt_ElementId sw = local("color_sw", local("color_row", row_parent).id);
    Lyt_BoundingBox b = box_of(sw);
    move(b.x + 5, b.y + 5);
    draw();
    press();
    draw();
    release();
    draw();
    // The click on the swatch opens the picker popup under the swatch's id.
    ASSERT_EQ(widgets.picker.open_id, sw.id);
    // HSV mode shows the saturation cell that these cases type into.
    widgets.picker.mode = COLOR_PICKER_MODE_HSV;
    struct Case {
        const char* text;
        f32 s;
    } cases[] = {{"45", 0.45f}, {"400", 1.0f}, {"-5", 0.0f}, {"4a5", 0.45f}};
    for (const Case& k : cases) {
        f32 h0 = widgets.picker.cache_h;
        char shown[16];
        // Finds the cell by its current text, the cached saturation as a whole percent such as
        // "45%".
        snprintf(shown, sizeof shown, "%.0f%%", (double)(widgets.picker.cache_s * 100.0f));
        type_into(shown, k.text);
        EXPECT_NEAR(widgets.picker.cache_s, k.s, 1e-6) << k.text;
        // Typing a saturation must not move the cached hue.
        EXPECT_EQ(widgets.picker.cache_h, h0) << k.text;
        EXPECT_EQ(widgets.picker.open_id, sw.id) << k.text;  // the popup stays open while typing
    }
    // An empty text leaves the value.
    const ColorF32 before = color;
    char shown[16];
    snprintf(shown, sizeof shown, "%.0f%%", (double)(widgets.picker.cache_s * 100.0f));
    type_into(shown, "");
    EXPECT_EQ(memcmp(&before, &color, sizeof color), 0);
}

// The alpha cell's edits are undo steps like every other cell's: a scrub over several frames, its
// release frame moving too, is one step, and so is a typed alpha; undoing either restores it.
TEST_F(ColorRowFixture, AnAlphaScrubAndATypedAlphaAreOneUndoStepEach) {
    draw();
    draw();
    const Lyt_BoundingBox b = box_of(local("color_alpha_cell", local("color_row", row_parent).id));
    ASSERT_GT(b.width, 0);
    const f32 x = b.x + b.width / 2, y = b.y + b.height / 2;
    move(x, y);
    draw();
    press();
    draw();
    // Four frames of motion in 12-pixel steps, then the release frame itself moves to 60 pixels
    // right.
    for (int i = 1; i <= 4; ++i) {
        move(x + 12.0f * (f32)i, y);
        draw();
    }
    move(x + 60.0f, y);
    release();
    draw();
    draw();
    const f32 scrubbed = color.a;
    EXPECT_GT(scrubbed, 0.5f);
    // The release has ended the drag.
    EXPECT_EQ(widgets.drag_id, 0u);
    EXPECT_EQ(history->count, 1u) << "one scrub, one step";
    EXPECT_EQ(result.changed, 1u);
    undo_undo(history);
    EXPECT_EQ(color.a, 0.5f);
    // A single undo reaches the start, so the whole scrub was one step.
    EXPECT_FALSE(undo_can_undo(history));
    undo_redo(history);
    EXPECT_EQ(color.a, scrubbed) << "the step holds the release frame's value";
    // Back to 0.5 before the typed case.
    undo_undo(history);

    type_into("50", "25");
    EXPECT_EQ(color.a, 0.25f);
    ASSERT_TRUE(undo_can_undo(history));
    undo_undo(history);
    EXPECT_EQ(color.a, 0.5f);
    EXPECT_FALSE(undo_can_undo(history));
    EXPECT_NEAR(color.g, 0.5f, 1e-6) << "only alpha moves";
}
