// Editor theme: the colours, sizes and fonts every editor panel and control draws with, kept in the
// ECS resource "EditorTheme" that the editor core makes with editor_theme_default when it starts.
//
// This is the theme's first form: the fields the widget kit reads, with the editor's palette where
// a control depends on it, and plain dark values for the rest until the editor tools complete it.
//
// Rules for callers:
// - Colours are four f32 on the 0..255 scale (sRGB); sizes are UI pixels.
// - Fonts are UI font handles; a text configuration takes their low 16 bits. The default theme
//   names handle 0 (the UI's default font) everywhere until the editor loads its own faces.
// - Pipelines are GPU pipeline handles, valid when their high 32 bits are nonzero; the default
//   theme leaves them 0 (the colour picker then draws without them).
// - The theme is plain data: copy it, change it, hand a pointer to the controls each frame.
#pragma once
#include "engine/ui/lyt.h"
#include "engine/ui/ui_anim.h"
#include "engine/ui/ui_widget.h"

struct EditorTheme {
    Lyt_Color control_border;  // border of small controls, idle
    Lyt_Color hover_bg;        // a hovered list entry
    Lyt_Color section_bg;      // section heads
    Lyt_Color well_bg;         // wells and empty image boxes
    Lyt_Color accent;          // hovered borders; the selection highlight at alpha 80
    Lyt_Color row_hover_bg;
    Lyt_Color row_open_bg;
    Lyt_Color row_nested_bg;
    Lyt_Color table_header_bg;
    Lyt_Color button_bg;
    Lyt_Color fill_bar;  // a text cell's fill bar
    Lyt_Color toggle_off;
    Lyt_Color knob;
    Lyt_Color danger;
    Lyt_Color text;  // caret and field text
    Lyt_Color label_text;
    Lyt_Color muted;  // scroll thumb, small glyphs, plain muted text
    f32 text_size;    // list entries
    f32 label_size;   // row labels
    f32 small_size;
    Lyt_Color panel_bg;
    Lyt_Color panel_border;
    Lyt_Color title_bg;
    Lyt_Color title_border;
    Lyt_Color field_bg;
    Lyt_Color field_border;
    Lyt_Color field_focus_border;
    Lyt_Color bright_text;
    Lyt_Color subtle_text;
    Lyt_Color title_text;
    Lyt_Color add_bg;
    Lyt_Color add_border;
    Lyt_Color separator;
    Lyt_Color accent_text;
    Lyt_Color chip_active_bg;
    Lyt_Color chip_text;
    Lyt_Color toolbar_border;
    Lyt_Color log_warn;
    Lyt_Color log_error;
    Lyt_Color log_error_text;
    Lyt_Color tooltip_bg;
    Lyt_Color tooltip_border;
    UIBoxShadow panel_shadow;
    UIBoxShadow tooltip_shadow;
    u64 font_ui;    // weight 400
    u64 font_bold;  // weight 700
    u64 font_mono;
    u64 icon_font;  // the editor icon atlas: magnifier, clear, chevron and tick glyphs
    u64 sv_square_pipeline;  // "ui_color_sv_square"
    u64 hue_bar_pipeline;    // "ui_color_hue_bar"
    u64 alpha_bar_pipeline;  // "ui_color_alpha_bar"
};

// The editor's per-id animation table (ECS resource "EditorUIAnim"): the editor makes it with
// ui_anim_table_init and ticks it once a frame with ui_anim_table_tick before drawing.
typedef UIAnimTable EditorUIAnim;

// Private-use code points of the editor icon font, as UTF-8.
#define EDITOR_ICON_MAGNIFIER "\xEE\x80\x80"  // U+E000
#define EDITOR_ICON_CLEAR "\xEE\x80\x81"      // U+E001
#define EDITOR_ICON_CHEVRON "\xEE\x80\x82"    // U+E002
#define EDITOR_ICON_TICK "\xEE\x80\x83"       // U+E003

EditorTheme editor_theme_default(void);
