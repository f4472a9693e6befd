// The default theme: its tables in order with their default values, the role names the controls
// read, and no handles without a UI system and an asset system.
#include <gtest/gtest.h>

#include <string.h>

#include "engine/editor/editor_theme.h"
#include "engine/gpu/gpu_pipeline_desc.h"

namespace {

// Compares the four channels separately and tags each failure with what.
void expect_color(Lyt_Color got, Lyt_Color want, const char* what) {
    EXPECT_EQ(got.r, want.r) << what;
    EXPECT_EQ(got.g, want.g) << what;
    EXPECT_EQ(got.b, want.b) << what;
    EXPECT_EQ(got.a, want.a) << what;
}

}  // namespace

// The record is first filled with 0xAB, so each checked value must have been written by
// editor_theme_default. The call also returns its argument. Checked: chosen palette entries, all
// ten metrics, two shadow records, and that every handle is 0 when the second argument is null.
TEST(EditorTheme, DefaultTablesHoldTheirValuesInOrder) {
    EditorTheme t;
    memset(&t, 0xAB, sizeof t);
    EXPECT_EQ(editor_theme_default(&t, nullptr), &t);
    struct Case {
        const char* what;
        Lyt_Color got, want;
    } cases[] = {
        {"palette 0", t.palette[0], {26, 28, 32, 255}},       {"palette 3", t.palette[3], {255, 255, 255, 6}},
        {"palette 7 (accent)", t.palette[7], {111, 116, 232, 255}}, {"palette 26 (text)", t.palette[26], {220, 222, 226, 255}},
        {"palette 29", t.palette[29], {180, 180, 185, 220}},  {"palette2 0 (panel)", t.palette2[0], {21, 23, 27, 255}},
        {"palette2 1 (border)", t.palette2[1], {43, 48, 55, 255}}, {"palette2 30", t.palette2[30], {236, 238, 242, 255}},
        {"palette3 0", t.palette3[0], {165, 71, 74, 26}},     {"palette3 8", t.palette3[8], {35, 38, 44, 255}},
    };
    for (const Case& c : cases) expect_color(c.got, c.want, c.what);
    const f32 metrics[10] = {16, 14, 13, 12, 11, 10, 6, 54, 12, 340};
    for (u32 i = 0; i < 10; ++i) EXPECT_EQ(t.metrics[i], metrics[i]) << "metric " << i;
    // Size record 2: members 4, 6 and 7 (alpha, vertical offset, blur) set, the rest 0.
    const UIBoxShadow& s = t.shadows[1];
    EXPECT_EQ(s.a, 115.0f);
    EXPECT_EQ(s.dy, 10.0f);
    EXPECT_EQ(s.blur, 28.0f);
    EXPECT_EQ(s.r + s.g + s.b + s.dx + s.spread, 0.0f);
    EXPECT_EQ(s.inset, 0u);
    // For shadows[7] only alpha 166 and blur 56 are checked.
    EXPECT_EQ(t.shadows[7].a, 166.0f);
    EXPECT_EQ(t.shadows[7].blur, 56.0f);
    // Without a UI system and an asset system every handle is 0 (the record was filled with junk).
    const u64 handles[] = {t.font_ui,   t.font_bold,          t.font_semibold,    t.font_mono,
                           t.icon_font, t.sv_square_pipeline, t.hue_bar_pipeline, t.alpha_bar_pipeline};
    for (u64 h : handles) EXPECT_EQ(h, 0u);
}

// Roles are copies of table slots: accent is palette 7, text is palette 26, and the panel colours
// are palette2 0 and 1. label_size is metric 2, and side_panel_width equals metric 9 (340).
// tooltip_shadow has the same address as shadows[1].
TEST(EditorTheme, RolesNameSlotsOfTheTables) {
    EditorTheme t;
    editor_theme_default(&t, nullptr);
    expect_color(t.accent, t.palette[7], "accent");
    expect_color(t.text, t.palette[26], "text");
    expect_color(t.panel_bg, t.palette2[0], "panel_bg");
    expect_color(t.panel_border, t.palette2[1], "panel_border");
    EXPECT_EQ(t.label_size, t.metrics[2]);
    EXPECT_EQ(t.side_panel_width, 340.0f);
    EXPECT_EQ(&t.tooltip_shadow, &t.shadows[1]);
    // Every colour a control draws on or with is visible.
    const Lyt_Color* colours[] = {&t.panel_bg, &t.panel_border, &t.title_bg,  &t.title_text,  &t.field_bg,
                                  &t.field_border, &t.field_focus_border, &t.subtle_text, &t.fill_bar, &t.tooltip_bg,
                                  &t.tooltip_border, &t.muted};
    // Alpha above zero for each listed colour.
    for (const Lyt_Color* c : colours) EXPECT_GT(c->a, 0.0f);
}

// Each of the three picker names yields a description carrying that name. It has two uniform
// blocks, 32 bytes and 16 bytes at binding 1, and 32 bytes of fragment code. The sv-square and
// hue-bar codes differ. The name "ui_quad" and a null name return false.
TEST(EditorTheme, PickerPipelineDescriptionsByName) {
    GpuPipelineDesc d;
    const char* names[] = {"ui_color_sv_square", "ui_color_hue_bar", "ui_color_alpha_bar"};
    const u8* codes[3] = {};
    for (u32 i = 0; i < 3; ++i) {
        ASSERT_TRUE(editor_theme_picker_pipeline_desc(names[i], &d)) << names[i];
        EXPECT_STREQ(d.name, names[i]);
        ASSERT_EQ(d.uniform_blocks.count, 2u);
        EXPECT_EQ(d.uniform_blocks.items[0].size, 32u);
        EXPECT_EQ(d.uniform_blocks.items[1].size, 16u);
        EXPECT_EQ(d.uniform_blocks.items[1].binding, 1u);
        u32 len = 0;
        EXPECT_TRUE(gpu_shader_code_length("test", d.fs_code, 0, &len));
        EXPECT_EQ(len, 32u);
        codes[i] = d.fs_code;
    }
    EXPECT_NE(memcmp(codes[0], codes[1], 32), 0);
    EXPECT_FALSE(editor_theme_picker_pipeline_desc("ui_quad", &d));
    EXPECT_FALSE(editor_theme_picker_pipeline_desc(nullptr, &d));
}
