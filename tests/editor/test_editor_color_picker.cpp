// The colour picker popup and its controls through real frames: opening and closing among rows,
// the cached hue of greys, Escape and presses during a screen pick, the header, the square and the
// sliders, the palette and the browser, the loupe, and the colour line around it.
#include <gtest/gtest.h>

#include "editor/editor_props_test_support.h"
#include "engine/editor/editor_color_picker.h"
#include "engine/ui/lyt_open.h"

namespace {

const u32 k_mix = 0x9E3779B9u;
const TypeDesc k_colors_type = {"EditorTestColors", 2 * sizeof(ColorF32), alignof(ColorF32), 0, 1, nullptr, 0, nullptr};

// A synthetic frame of 64 x 64 pixels whose pixel (x, y) is (x / 63, y / 63, 0.5); reads outside
// fail, as a sampler does at the window's edge.
i32 synthetic_sampler(u64 user, i32 x, i32 y, f32* out) {
    (void)user;
    if (x < 0 || y < 0 || x >= 64 || y >= 64) return 0;
    out[0] = (f32)x / 63.0f;
    out[1] = (f32)y / 63.0f;
    out[2] = 0.5f;
    out[3] = 1.0f;
    return 1;
}

struct PickerFixture : PropsFixture {
    ColorF32 colors[2] = {{0.2f, 0.4f, 0.6f, 1.0f}, {1.0f, 0.0f, 0.5f, 1.0f}};
    UndoHistory* history = nullptr;
    EditorUndoBinding binding = {};
    u32 rows = 1;

    void SetUp() override {
        PropsFixture::SetUp();
        theme.sv_square_pipeline = (1ull << 32) | 1u;
        UndoHistoryDesc hd = {};
        history = undo_create(&hd);
        binding = EditorUndoBinding{history, 0, nullptr, 0, 0, colors, sizeof colors, &k_colors_type, 0};
        picker().exposure = 1.0f;
    }
    void TearDown() override {
        undo_destroy(history);
        PropsFixture::TearDown();
    }
    ColorPickerState& picker() { return widgets.picker; }
    u32 parents[2] = {};  // the cells' ids as the layout reports them to what is declared inside
    static Lyt_ElementId cell(u32 i) { return ui_idi("PickerCell", i); }
    Lyt_ElementId swatch(u32 i) const { return local("color_sw", parents[i]); }
    Lyt_ElementId popup(u32 i) const { return local("color_picker_popup", swatch(i).id); }
    Lyt_ElementId body(u32 i) const { return local("cp_body", popup(i).id); }
    Lyt_ElementId slider_track(u32 i, u32 index) const {
        Lyt_ElementId col = local("cp_sliders", body(i).id);
        Lyt_ElementId row = Lyt__HashString(lit("cp_row"), index, col.id ^ k_mix);
        return Lyt__HashString(lit("cp_track"), index, row.id ^ k_mix);
    }
    void draw() {
        arena_reset(context.temp[0]);
        frame([&] {
            for (u32 i = 0; i < rows; ++i) {
                Lyt__OpenElement();
                Lyt_ElementDeclaration r = box(40, 30);
                r.id = ui_idi("PickerRow", i);
                Lyt__ConfigureOpenElement(r);
                Lyt__OpenElement();
                Lyt_ElementDeclaration d = box(40, 30);
                d.id = cell(i);
                Lyt__ConfigureOpenElement(d);
                parents[i] = Lyt__GetParentElementId();
                EditorRowCtx c = ctx();
                c.value = &colors[i];
                c.undo = binding.history ? &binding : nullptr;
                editor_color_picker(&c);
                Lyt__CloseElement();
                Lyt__CloseElement();
            }
        });
    }
    void at(Lyt_ElementId id, f32 fx = 0.5f, f32 fy = 0.5f) {
        Lyt_BoundingBox b = box_of(id);
        ASSERT_GT(b.width, 0) << "not laid out";
        move(b.x + b.width * fx, b.y + b.height * fy);
    }
    void click(Lyt_ElementId id, f32 fx = 0.5f, f32 fy = 0.5f) {
        at(id, fx, fy);
        draw();
        press();
        draw();
        release();
        draw();
    }
    void open(u32 i) {
        draw();
        click(swatch(i));
        draw();
        ASSERT_EQ(picker().open_id, swatch(i).id);
    }
    const Lyt_RenderCommand* rect(Lyt_ElementId id) const { return find(id.id); }
    // Border commands carry an id of their own: the one drawn on the element's box.
    const Lyt_RenderCommand* border(Lyt_ElementId id) const {
        Lyt_ElementData e = Lyt_GetElementData(id);
        if (!e.found) return nullptr;
        for (const Lyt_RenderCommand& c : cmds)
            if (c.commandType == LYT_RENDER_COMMAND_TYPE_BORDER && c.boundingBox.x == e.boundingBox.x &&
                c.boundingBox.y == e.boundingBox.y && c.boundingBox.width == e.boundingBox.width &&
                c.boundingBox.height == e.boundingBox.height)
                return &c;
        return nullptr;
    }
};

}  // namespace

TEST_F(PickerFixture, OpeningASecondRowClosesTheFirstAndEachKeepsItsOwnHsv) {
    rows = 2;
    open(0);
    EXPECT_NEAR(picker().cache_h, 0.583333f, 1e-5);
    EXPECT_NE(rect(popup(0)), nullptr);
    click(swatch(1));
    EXPECT_EQ(picker().open_id, swatch(1).id);
    EXPECT_NEAR(picker().cache_h, 0.916667f, 1e-5);
    draw();
    EXPECT_EQ(rect(popup(0)), nullptr);
    EXPECT_NE(rect(popup(1)), nullptr);
    click(swatch(0));
    EXPECT_EQ(picker().open_id, swatch(0).id);
    EXPECT_NEAR(picker().cache_h, 0.583333f, 1e-5);
    EXPECT_NEAR(picker().cache_s, 0.666667f, 1e-5);
    // A second press on the open swatch closes it.
    click(swatch(0));
    EXPECT_EQ(picker().open_id, 0u);
}

TEST_F(PickerFixture, AGreyKeepsTheChosenHueUntilChangedFromOutside) {
    colors[0] = {0.5f, 0.5f, 0.5f, 1.0f};
    open(0);
    EXPECT_EQ(picker().cache_h, 0.0f);
    EditorRowCtx c = ctx();
    c.value = &colors[0];
    editor_color_picker_set_hsv(&c, &colors[0], 0.3f, 0.0f, 0.5f);  // hue dragged, then saturation to 0
    for (int i = 0; i < 3; ++i) draw();
    EXPECT_EQ(picker().cache_h, 0.3f);
    // An undo or another editor changes the value: the next frame recomputes the cache.
    colors[0] = {1.0f, 0.0f, 0.0f, 1.0f};
    draw();
    EXPECT_EQ(picker().cache_h, 0.0f);
    EXPECT_EQ(picker().cache_s, 1.0f);
}

TEST_F(PickerFixture, EscapeAndPressesOutsideDuringAPick) {
    open(0);
    picker().pick_on = 1;
    tap(UI_KEY_ESCAPE);
    draw();
    EXPECT_EQ(picker().pick_on, 0u);
    EXPECT_EQ(picker().open_id, swatch(0).id);
    tap(UI_KEY_ESCAPE);
    draw();
    EXPECT_EQ(picker().open_id, 0u);

    open(0);
    picker().pick_on = 1;  // no sampler: the press is not taken, but the popup stays
    move(1, 700);
    draw();
    press();
    draw();
    release();
    draw();
    EXPECT_EQ(picker().open_id, swatch(0).id);
    picker().pick_on = 0;
    press();
    draw();
    release();
    draw();
    EXPECT_EQ(picker().open_id, 0u);
}

TEST_F(PickerFixture, HeaderNamesTheColourAndItsSwatchIsOpaque) {
    struct Case {
        ColorF32 c;
        const char* text;
    } cases[] = {
        {{0x8F / 255.0f, 0xA8 / 255.0f, 0xD8 / 255.0f, 0.25f}, "Blue Hour \xC2\xB7 #8FA8D8"},
        {{0x12 / 255.0f, 0x34 / 255.0f, 0x56 / 255.0f, 0.25f}, "Custom \xC2\xB7 #123456"},
        {{0x8F / 255.0f + 0.0015f, 0xA8 / 255.0f, 0xD8 / 255.0f, 0.25f}, "Blue Hour \xC2\xB7 #8FA8D8"},
    };
    for (const Case& k : cases) {
        colors[0] = k.c;
        picker() = ColorPickerState{};
        picker().exposure = 1.0f;
        open(0);
        EXPECT_FALSE(texts(k.text).empty()) << k.text;
        Lyt_ElementId head = local("cp_head", popup(0).id);
        const Lyt_RenderCommand* hsw = rect(local("cp_hsw", head.id));
        ASSERT_NE(hsw, nullptr);
        EXPECT_EQ(hsw->renderData.rectangle.backgroundColor.a, 255);
        const Lyt_RenderCommand* sw = rect(swatch(0));
        ASSERT_NE(sw, nullptr);
        EXPECT_EQ(sw->renderData.rectangle.backgroundColor.a, 64);  // the row's swatch shows alpha
    }
}

TEST_F(PickerFixture, WithoutTheSquarePipelineThePopupStateWorksButNoBodyIsDrawn) {
    theme.sv_square_pipeline = 0;
    open(0);
    EXPECT_EQ(rect(popup(0)), nullptr);
    tap(UI_KEY_ESCAPE);
    draw();
    EXPECT_EQ(picker().open_id, 0u);
}

TEST_F(PickerFixture, TheSquaresBottomEdgeGivesBlackAndKeepsTheHue) {
    open(0);
    Lyt_ElementId sv = local("cp_sv", body(0).id);
    at(sv, 0.5f, 0.5f);
    draw();
    press();
    draw();
    at(sv, 0.5f, 1.0f);
    draw();
    EXPECT_EQ(picker().cache_v, 0.0f);
    EXPECT_EQ(colors[0].r, 0.0f);
    EXPECT_NEAR(picker().cache_h, 0.583333f, 1e-5);
    at(sv, 1.0f, 0.0f);
    draw();
    release();
    draw();
    f32 h, s, v;
    editor_rgb_to_hsv(colors[0].r, colors[0].g, colors[0].b, &h, &s, &v);
    EXPECT_NEAR(h, 0.583333f, 1e-4);
    EXPECT_NEAR(s, 1.0f, 1e-5);
    EXPECT_NEAR(v, 1.0f, 1e-5);
    // The whole drag is one undo entry.
    EXPECT_EQ(history->count, 1u);
    EXPECT_EQ(picker().drag_id, 0u);
}

TEST_F(PickerFixture, HueSliderEndsAreRedAndAlphaChangesOnlyAlpha) {
    open(0);
    for (f32 end : {1.0f, 0.0f}) {
        Lyt_ElementId track = slider_track(0, 0);  // mode 0: Hue, Alpha
        at(track, end > 0 ? 0.999f : 0.001f);
        draw();
        press();
        draw();
        Lyt_BoundingBox b = box_of(track);
        move(end > 0 ? b.x + b.width + 40 : b.x - 40, b.y + 4);
        draw();
        release();
        draw();
        EXPECT_EQ(picker().cache_h, end);
        EXPECT_NEAR(colors[0].r, 0.6f, 1e-6);
        EXPECT_NEAR(colors[0].g, 0.2f, 1e-6);
        EXPECT_NEAR(colors[0].b, 0.2f, 1e-6);
    }
    const ColorF32 before = colors[0];
    const f32 cache[3] = {picker().cache_h, picker().cache_s, picker().cache_v};
    Lyt_ElementId alpha = slider_track(0, 1);
    at(alpha, 0.5f);
    draw();
    press();
    draw();
    Lyt_BoundingBox b = box_of(alpha);
    move(b.x + 7, b.y + 4);
    draw();
    release();
    draw();
    EXPECT_EQ(colors[0].a, 0.0f);
    EXPECT_EQ(colors[0].r, before.r);
    EXPECT_EQ(colors[0].g, before.g);
    EXPECT_EQ(colors[0].b, before.b);
    EXPECT_EQ(picker().cache_h, cache[0]);
    EXPECT_EQ(picker().cache_s, cache[1]);
    EXPECT_EQ(picker().cache_v, cache[2]);
}

TEST_F(PickerFixture, RgbSlidersKeepTheHueOfAGrey) {
    colors[0] = {0.5f, 0.5f, 0.5f, 1.0f};
    open(0);
    picker().mode = COLOR_PICKER_MODE_RGB;
    picker().cache_h = 0.4f;
    draw();
    draw();
    Lyt_ElementId red = slider_track(0, 0);
    Lyt_BoundingBox b = box_of(red);
    ASSERT_GT(b.width, 14);
    at(red, 0.5f);
    draw();
    press();
    draw();
    move(b.x + b.width, b.y + 4);  // red to the top: the colour turns red, with its own hue
    draw();
    EXPECT_NEAR(colors[0].r, 1.0f, 1e-6);
    EXPECT_EQ(picker().cache_h, 0.0f);
    picker().cache_h = 0.4f;
    move(b.x + 7 + (b.width - 14) * 0.5f, b.y + 4);  // back to grey: the previous hue stays
    draw();
    release();
    draw();
    EXPECT_NEAR(colors[0].r, 0.5f, 1e-6);
    EXPECT_EQ(picker().cache_h, 0.4f);
}

TEST_F(PickerFixture, PaletteMarksTheValueAndTheBrowserListsMatches) {
    colors[0] = {0x8F / 255.0f, 0xA8 / 255.0f, 0xD8 / 255.0f, 1.0f};
    open(0);
    Lyt_ElementId swatches = local("cp_swatches", body(0).id);
    for (u32 i = 0; i < 7; ++i) {
        Lyt_ElementId sw = Lyt__HashString(lit("cp_sw"), i, swatches.id ^ k_mix);
        const Lyt_RenderCommand* bd = border(sw);
        ASSERT_NE(bd, nullptr) << i;
        EXPECT_EQ(bd->renderData.border.color.a, i == 6 ? 255 : 128) << i;
    }
    picker().browser_open = 1;
    draw();
    draw();
    ASSERT_EQ(picker().search_initialised, 1u);
    EXPECT_FALSE(texts("50").empty());  // the library's total
    EXPECT_FALSE(texts("KEY LIGHT").empty());
    // "Blue Hour" wears the accent background.
    Lyt_ElementId list = local("cp_blist", local("cp_browser", body(0).id).id);
    const Lyt_RenderCommand* blue = rect(Lyt__HashString(lit("cp_entry"), 4, list.id ^ k_mix));
    ASSERT_NE(blue, nullptr);
    EXPECT_EQ(blue->renderData.rectangle.backgroundColor.r, 111);
    EXPECT_EQ(blue->renderData.rectangle.backgroundColor.a, 36);

    ui_text_field_set_text(&picker().search, "sky", 3);
    draw();
    EXPECT_FALSE(texts("ATMOSPHERE").empty());
    EXPECT_FALSE(texts("2").empty());
    EXPECT_FALSE(texts("Sky Zenith").empty());
    EXPECT_FALSE(texts("Sky Horizon").empty());
    EXPECT_TRUE(texts("KEY LIGHT").empty());
    ui_text_field_set_text(&picker().search, "zzz", 3);
    draw();
    EXPECT_FALSE(texts("no match").empty());

    // A palette swatch applies its colour, alpha kept.
    colors[0].a = 0.5f;
    click(Lyt__HashString(lit("cp_sw"), 3, swatches.id ^ k_mix));
    EXPECT_EQ(editor_color_rgb24(&colors[0]), 0xC8503Cu);
    EXPECT_EQ(colors[0].a, 0.5f);
}

TEST_F(PickerFixture, TheLoupeFramesThePointerAndLeavesFailedPixelsEmpty) {
    open(0);
    picker().sampler = synthetic_sampler;
    picker().pick_on = 1;
    move(2, 2);  // near the corner: rows and columns 0..3 of the loupe fall outside
    draw();
    draw();
    Lyt_ElementId loupe = local("cp_loupe", swatch(0).id);
    Lyt_ElementId view = local("cp_loupe_view", loupe.id);
    u32 cells = 0;
    for (u32 i = 0; i < 169; ++i) cells += find(Lyt__HashString(lit("cp_lcell"), i, view.id ^ k_mix).id) ? 1 : 0;
    EXPECT_EQ(cells, 9u * 9u);
    EXPECT_EQ(find(Lyt__HashString(lit("cp_lcell"), 0, view.id ^ k_mix).id), nullptr);
    const Lyt_RenderCommand* centre = find(Lyt__HashString(lit("cp_lcell"), 6 + 13 * 6, view.id ^ k_mix).id);
    ASSERT_NE(centre, nullptr);
    EXPECT_EQ(centre->renderData.rectangle.backgroundColor.r, (f32)editor_color_byte(2.0f / 63.0f));
    EXPECT_NE(border(local("cp_lcentre", view.id)), nullptr);
    // A press outside the popup takes the pixel and ends the pick.
    move(40, 20);
    draw();
    press();
    draw();
    release();
    draw();
    EXPECT_EQ(picker().pick_on, 0u);
    EXPECT_EQ(picker().open_id, swatch(0).id);
    f32 want[3], sample[3] = {40.0f / 63.0f, 20.0f / 63.0f, 0.5f};
    editor_color_sample_to_value(sample, 1.0f, want);
    EXPECT_NEAR(colors[0].r, want[0], 1e-4);
    EXPECT_NEAR(colors[0].g, want[1], 1e-4);
    EXPECT_NEAR(colors[0].b, want[2], 1e-4);
}

// The square is painted by the theme's pipeline with the pure hue as its 16-byte parameter block.
TEST_F(PickerFixture, TheSquareCarriesThePureHue) {
    colors[0] = {0.2f, 0.4f, 0.6f, 1.0f};  // hue 0.583333: pure hue (0, 0.5, 1)
    open(0);
    const Lyt_RenderCommand* sv = rect(local("cp_sv", body(0).id));
    ASSERT_NE(sv, nullptr);
    UIElementExt* ext = ui_element_ext(sv->userData);
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->pipeline.gen, 1u);
    ASSERT_EQ(ext->uniform_size, 16u);
    const f32* hue = (const f32*)ext->uniforms;
    EXPECT_NEAR(hue[0], 0.0f, 1e-5);
    EXPECT_NEAR(hue[1], 0.5f, 1e-5);
    EXPECT_NEAR(hue[2], 1.0f, 1e-5);
    EXPECT_EQ(hue[3], 1.0f);
}

// An alpha drag on the popup's track is one undo step, like the square's and the other sliders'.
TEST_F(PickerFixture, AnAlphaDragIsOneUndoStep) {
    open(0);
    Lyt_ElementId alpha = slider_track(0, 1);  // mode 0: Hue, Alpha
    Lyt_BoundingBox b = box_of(alpha);
    ASSERT_GT(b.width, 14);
    at(alpha, 0.9f);
    draw();
    press();
    draw();
    for (f32 f : {0.7f, 0.5f, 0.3f}) {
        at(alpha, f);
        draw();
    }
    at(alpha, 0.1f);  // the release frame moves too
    release();
    draw();
    const f32 dragged = colors[0].a;
    EXPECT_LT(dragged, 0.2f);
    EXPECT_EQ(history->count, 1u);
    undo_undo(history);
    EXPECT_EQ(colors[0].a, 1.0f);
    EXPECT_FALSE(undo_can_undo(history));
    undo_redo(history);
    EXPECT_EQ(colors[0].a, dragged) << "the step holds the release frame's value";
}

// The popup's sections drawn on their own into a column, as the popup's body holds them: each
// declares its element under the open element and shows what it is given.
TEST_F(PickerFixture, EachSectionDrawsAloneIntoTheOpenElement) {
    ColorF32 value = {0.5f, 0.5f, 0.5f, 0.25f};  // a grey: the hue given is kept
    u32 column = 0;
    f32 s = 0.0f, v = 0.5f;
    const f32 hue[4] = {0, 1, 1, 1};  // the pure hue of h = 0.5
    picker().mode = COLOR_PICKER_MODE_HSV;
    picker().browser_open = 1;
    const Lyt_ElementId browser = ui_id("Browser");
    auto sections = [&] {
        arena_reset(context.temp[0]);
        frame([&] {
            Lyt__OpenElement();
            Lyt_ElementDeclaration d = box(330, 900);
            d.id = ui_id("Column");
            d.layoutDirection = LYT_TOP_TO_BOTTOM;
            Lyt__ConfigureOpenElement(d);
            column = Lyt__GetOpenElementId();
            EditorRowCtx c = ctx();
            c.value = &value;
            editor_color_picker_sv_square(&c, &value, 0.5f, &s, &v, hue);
            editor_color_picker_mode_row(&c);
            editor_color_picker_hex_row(&c, 0x8FA8D8);
            editor_color_picker_sliders(&c, &value, 0.5f, s, v, 128, 128, 128, 0, 255, 255);
            editor_color_picker_swatches(&c, &value, 0x808080, 0.5f);
            editor_color_picker_browser(&c, browser, 0x808080, &value, 0.5f);
            Lyt__CloseElement();
        });
    };
    sections();
    sections();
    EXPECT_EQ(box_of(local("cp_sv", column)).height, 150);
    EXPECT_FALSE(texts("hsv").empty());
    EXPECT_FALSE(texts("#8FA8D8").empty());
    for (const char* label : {"Hue", "Saturation", "Brightness", "Alpha", "180\xC2\xB0", "25%"})
        EXPECT_FALSE(texts(label).empty()) << label;
    EXPECT_FALSE(texts("KEY LIGHT").empty());
    EXPECT_FALSE(texts("Noon Sun").empty());
    // The seventh swatch (8FA8D8) applies its colour; alpha stays.
    const Lyt_BoundingBox sw = box_of(Lyt__HashString(lit("cp_sw"), 6, local("cp_swatches", column).id ^ k_mix));
    ASSERT_GT(sw.width, 0);
    move(sw.x + sw.width / 2, sw.y + sw.height / 2);
    sections();
    press();
    sections();
    release();
    sections();
    EXPECT_EQ(editor_color_rgb24(&value), 0x8FA8D8u);
    EXPECT_EQ(value.a, 0.25f);
}
