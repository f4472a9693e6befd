// Editor theme: the colours, sizes, shadows, fonts and pipelines every editor panel and control
// draws with, kept in the ECS resource "EditorTheme" that the editor core makes with
// editor_theme_default when it starts.
//
// The record is five tables in a fixed order (the first palette of 30 colours, ten metrics, the
// second palette of 31 colours, eight drop shadows, the third palette of 9 colours), then the four
// text fonts, the icon font and the colour picker's three pipelines. Every table can be read as an
// array (palette, metrics, palette2, shadows, palette3) or by the role names the controls use; a
// role is one slot of its table.
//
// Rules for callers:
// - Colours are four f32 on the 0..255 scale (sRGB); sizes are UI pixels.
// - Fonts are UI font handles; a text configuration takes their low 16 bits. Handle 0 is the UI's
//   default font, which every handle stays without a UI system and an asset system.
// - Pipelines are GPU pipeline handles, valid when their high 32 bits are nonzero; without them
//   the colour picker's pop-up draws no body.
// - Handles are taken once, when the theme is made: a UI or asset system given later loads none.
// - The theme is plain data: copy it, change it, hand a pointer to the controls each frame.
#pragma once
#include "engine/ui/lyt.h"
#include "engine/ui/ui_anim.h"
#include "engine/ui/ui_widget.h"

struct AssetSystem;
struct GpuPipelineDesc;
struct UISystem;

enum {
    EDITOR_THEME_PALETTE = 30,
    EDITOR_THEME_METRICS = 10,
    EDITOR_THEME_PALETTE2 = 31,
    EDITOR_THEME_SHADOWS = 8,
    EDITOR_THEME_PALETTE3 = 9,
};

struct EditorTheme {
    union {
        Lyt_Color palette[EDITOR_THEME_PALETTE];
        struct {
            Lyt_Color window_bg;
            Lyt_Color control_border;  // border of small controls, idle
            Lyt_Color raised_bg;
            Lyt_Color hover_bg;  // a hovered list entry
            Lyt_Color row_hover_bg;
            Lyt_Color section_bg;  // section heads
            Lyt_Color well_bg;     // wells, empty image boxes and list rows
            Lyt_Color accent;      // accent and selection; hovered borders
            Lyt_Color row_open_bg;
            Lyt_Color row_nested_bg;
            Lyt_Color header_bg;
            Lyt_Color table_header_bg;
            Lyt_Color button_bg;
            Lyt_Color fill_bar;  // a text cell's fill bar
            Lyt_Color toggle_off;
            Lyt_Color knob;
            Lyt_Color warm;
            Lyt_Color blue;
            Lyt_Color green;
            Lyt_Color violet;
            Lyt_Color amber;
            Lyt_Color rose;
            Lyt_Color steel;
            Lyt_Color separator;
            Lyt_Color inset_bg;
            Lyt_Color danger;
            Lyt_Color text;  // body text, caret and field text
            Lyt_Color label_text;
            Lyt_Color muted;  // scroll thumb, small glyphs, plain muted text
            Lyt_Color selected_text;
        };
    };
    union {
        f32 metrics[EDITOR_THEME_METRICS];
        struct {
            f32 title_size;
            f32 text_size;   // list entries
            f32 label_size;  // body text and row labels
            f32 caption_size;
            f32 small_size;
            f32 tiny_size;
            f32 corner_radius;
            f32 toolbar_height;
            f32 padding;
            f32 side_panel_width;  // the editor's side panels
        };
    };
    union {
        Lyt_Color palette2[EDITOR_THEME_PALETTE2];
        struct {
            Lyt_Color panel_bg;
            Lyt_Color panel_border;
            Lyt_Color title_bg;
            Lyt_Color title_border;
            Lyt_Color menu_bg;
            Lyt_Color toolbar_border;
            Lyt_Color field_bg;
            Lyt_Color field_border;
            Lyt_Color field_focus_border;
            Lyt_Color chip_active_bg;
            Lyt_Color accent_text;
            Lyt_Color tab_bg;
            Lyt_Color add_bg;
            Lyt_Color bright_text;
            Lyt_Color title_text;
            Lyt_Color dim_text;
            Lyt_Color faint_text;
            Lyt_Color disabled_text;
            Lyt_Color subtle_text;
            Lyt_Color add_border;
            Lyt_Color scroll_thumb;
            Lyt_Color pressed_bg;
            Lyt_Color log_warn;
            Lyt_Color log_error;
            Lyt_Color badge_bg;
            Lyt_Color ok;
            Lyt_Color list_alt_bg;
            Lyt_Color toolbar_bg;
            Lyt_Color hover_border;
            Lyt_Color tooltip_border;
            Lyt_Color chip_text;
        };
    };
    // Drop shadows of the floating elements, as the widget description takes them.
    union {
        UIBoxShadow shadows[EDITOR_THEME_SHADOWS];
        struct {
            UIBoxShadow panel_shadow;
            UIBoxShadow tooltip_shadow;
            UIBoxShadow menu_shadow;
            UIBoxShadow dropdown_shadow;
            UIBoxShadow popup_shadow;
            UIBoxShadow dialog_shadow;
            UIBoxShadow toast_shadow;
            UIBoxShadow drag_shadow;
        };
    };
    union {
        Lyt_Color palette3[EDITOR_THEME_PALETTE3];
        struct {
            Lyt_Color danger_bg;
            Lyt_Color log_error_text;
            Lyt_Color danger_border;
            Lyt_Color bar_bg;
            Lyt_Color bar_border;
            Lyt_Color bar_button_bg;
            Lyt_Color tooltip_bg;
            Lyt_Color bar_button_hover;
            Lyt_Color bar_field_bg;
        };
    };
    u64 font_ui;        // weight 400
    u64 font_bold;      // weight 700
    u64 font_semibold;  // weight 600
    u64 font_mono;      // weight 400
    u64 icon_font;      // "engine/icons/editor.kxa": glyphs from U+E000
    u64 sv_square_pipeline;  // "ui_color_sv_square"
    u64 hue_bar_pipeline;    // "ui_color_hue_bar"
    u64 alpha_bar_pipeline;  // "ui_color_alpha_bar"
};
static_assert(sizeof(UIBoxShadow) == 9 * 4, "a drop shadow is nine 32-bit members");
static_assert(offsetof(EditorTheme, metrics) == 30 * 16 && offsetof(EditorTheme, palette2) == 30 * 16 + 40 &&
                  offsetof(EditorTheme, shadows) == 30 * 16 + 40 + 31 * 16 &&
                  offsetof(EditorTheme, palette3) == 30 * 16 + 40 + 31 * 16 + 8 * 36,
              "EditorTheme tables");
static_assert(sizeof(EditorTheme::accent) == 16 && offsetof(EditorTheme, accent) == 7 * 16, "accent is palette 7");

// What the theme loads its fonts and pipelines with; both are needed for any handle.
struct EditorThemeDesc {
    UISystem* ui;
    AssetSystem* assets;
};

// The editor's per-id animation table (ECS resource "EditorUIAnim"): the editor makes it with
// ui_anim_table_init and ticks it once a frame with ui_anim_table_tick before drawing.
typedef UIAnimTable EditorUIAnim;

// The icon font's asset path and the private-use code points the widget kit draws, as UTF-8.
#define EDITOR_ICON_FONT_PATH "engine/icons/editor.kxa"
#define EDITOR_ICON_MAGNIFIER "\xEE\x80\x80"  // U+E000
#define EDITOR_ICON_CLEAR "\xEE\x80\x81"      // U+E001
#define EDITOR_ICON_CHEVRON "\xEE\x80\x82"    // U+E002
#define EDITOR_ICON_TICK "\xEE\x80\x83"       // U+E003
enum { EDITOR_ICON_FIRST = 0xE000, EDITOR_ICON_LAST = 0xE029 };

// Fills the default theme and returns out. With a descriptor whose UI system and asset system are
// both set it also takes the fonts (the "Helvetica Neue", then "Helvetica" family and the system's
// monospace family), loads the icon font and makes the three picker pipelines.
EditorTheme* editor_theme_default(EditorTheme* out, const EditorThemeDesc* desc);
// The colour picker's built-in pipeline description by name ("ui_color_sv_square",
// "ui_color_hue_bar", "ui_color_alpha_bar"): a full-rectangle draw with the UI's 32-byte placement
// block at b0 and a 16-byte colour block at b1. False for another name.
b32 editor_theme_picker_pipeline_desc(const char* name, GpuPipelineDesc* out);
