// The default theme carries the editor palette that controls depend on.
#include <gtest/gtest.h>

#include "engine/editor/editor_theme.h"

TEST(EditorTheme, DefaultHoldsTheEditorPalette) {
    const EditorTheme t = editor_theme_default();
    struct Case {
        const char* name;
        Lyt_Color got, want;
    } cases[] = {
        {"control_border", t.control_border, {43, 47, 54, 255}}, {"hover_bg", t.hover_bg, {255, 255, 255, 6}},
        {"section_bg", t.section_bg, {29, 32, 37, 255}},         {"well_bg", t.well_bg, {20, 22, 26, 255}},
        {"accent", t.accent, {111, 116, 232, 255}},              {"text", t.text, {220, 222, 226, 255}},
        {"muted", t.muted, {110, 115, 124, 255}},                {"bright_text", t.bright_text, {200, 203, 209, 255}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got.r, c.want.r) << c.name;
        EXPECT_EQ(c.got.g, c.want.g) << c.name;
        EXPECT_EQ(c.got.b, c.want.b) << c.name;
        EXPECT_EQ(c.got.a, c.want.a) << c.name;
    }
    EXPECT_EQ(t.text_size, 14.0f);
    EXPECT_EQ(t.label_size, 13.0f);
    // Every colour a control draws with is visible.
    const Lyt_Color* colours[] = {&t.panel_bg, &t.panel_border, &t.title_bg, &t.title_text, &t.field_bg, &t.field_border,
                                  &t.field_focus_border, &t.subtle_text, &t.fill_bar, &t.tooltip_bg, &t.tooltip_border};
    for (const Lyt_Color* c : colours) EXPECT_GT(c->a, 0.0f);
    EXPECT_GT(t.panel_shadow.a, 0.0f);
    EXPECT_EQ(t.sv_square_pipeline >> 32, 0u);
}
