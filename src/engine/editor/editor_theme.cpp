#include "engine/editor/editor_theme.h"

static Lyt_Color editor_rgba(f32 r, f32 g, f32 b, f32 a) { return Lyt_Color{r, g, b, a}; }

EditorTheme editor_theme_default(void) {
    EditorTheme t = {};
    t.control_border = editor_rgba(43, 47, 54, 255);
    t.hover_bg = editor_rgba(255, 255, 255, 6);
    t.section_bg = editor_rgba(29, 32, 37, 255);
    t.well_bg = editor_rgba(20, 22, 26, 255);
    t.accent = editor_rgba(111, 116, 232, 255);
    t.row_hover_bg = editor_rgba(255, 255, 255, 8);
    t.row_open_bg = editor_rgba(255, 255, 255, 4);
    t.row_nested_bg = editor_rgba(0, 0, 0, 40);
    t.table_header_bg = editor_rgba(29, 32, 37, 255);
    t.button_bg = editor_rgba(38, 42, 48, 255);
    t.fill_bar = editor_rgba(111, 116, 232, 40);
    t.toggle_off = editor_rgba(52, 56, 64, 255);
    t.knob = editor_rgba(220, 222, 226, 255);
    t.danger = editor_rgba(224, 82, 82, 255);
    t.text = editor_rgba(220, 222, 226, 255);
    t.label_text = editor_rgba(160, 165, 174, 255);
    t.muted = editor_rgba(110, 115, 124, 255);
    t.text_size = 14;
    t.label_size = 13;
    t.small_size = 11;
    t.panel_bg = editor_rgba(24, 26, 30, 255);
    t.panel_border = editor_rgba(43, 47, 54, 255);
    t.title_bg = editor_rgba(29, 32, 37, 255);
    t.title_border = editor_rgba(43, 47, 54, 255);
    t.field_bg = editor_rgba(20, 22, 26, 255);
    t.field_border = editor_rgba(43, 47, 54, 255);
    t.field_focus_border = editor_rgba(111, 116, 232, 255);
    t.bright_text = editor_rgba(200, 203, 209, 255);
    t.subtle_text = editor_rgba(130, 135, 144, 255);
    t.title_text = editor_rgba(160, 165, 174, 255);
    t.add_bg = editor_rgba(38, 42, 48, 255);
    t.add_border = editor_rgba(43, 47, 54, 255);
    t.separator = editor_rgba(43, 47, 54, 255);
    t.accent_text = editor_rgba(160, 164, 255, 255);
    t.chip_active_bg = editor_rgba(111, 116, 232, 60);
    t.chip_text = editor_rgba(200, 203, 209, 255);
    t.toolbar_border = editor_rgba(43, 47, 54, 255);
    t.log_warn = editor_rgba(230, 180, 80, 255);
    t.log_error = editor_rgba(224, 82, 82, 255);
    t.log_error_text = editor_rgba(240, 150, 150, 255);
    t.tooltip_bg = editor_rgba(14, 15, 18, 245);
    t.tooltip_border = editor_rgba(43, 47, 54, 255);
    t.panel_shadow = UIBoxShadow{0, 0, 0, 90, 0, 6, 18, 0, 0};
    t.tooltip_shadow = UIBoxShadow{0, 0, 0, 80, 0, 3, 8, 0, 0};
    return t;
}
