// UI text: runs of UTF-8 text in one font and size turned into numbers and draws. The font a text
// config names (UIFontRef), the glyph of each code point (with the font's missing-glyph shape for
// printable code points it lacks), kerning, the width and line heights of a run, the staging of one
// UIGlyph per visible glyph, and the drawing of a text command: glyphs grouped by atlas page, then
// shadows, outline and fill with the ui_text pipeline (coverage with ui_text_coverage).
//
// Rules for callers:
// - Main lane, inside the UI frame (layout, command walk); staging and drawing also need an open
//   pass on the UI's target.
// - Font quantities are in em times the font size in layout units; GPU records are target pixels
//   (layout units times the device pixel ratio).
// - Runtime fonts' glyphs that are not rendered yet are requested and drawn in a later frame;
//   glyphs on cooked pages that are not resident are drawn as U+FFFD from page 0 when it can.
// - Scratch memory (keys, reordered glyphs, runs) comes from the thread's temporary arena.
// - Log lines use the category "ui".
#pragma once
#include "engine/ui/lyt.h"
#include "engine/ui/ui_fonts.h"
#include "engine/ui/ui_widget.h"

struct UIFontFamily;
struct UIFontStyleEntry;

typedef u16 UIFontRef;  // bit 15 clear: a font slot index (0 the default font); set: a family style

// One glyph instance of the ui_text pipeline (_Glyphs), in target pixels.
struct UIGlyph {
    f32 x, y, width, height;
    f32 u0, v0, u1, v1;
    f32 distance_range;
    f32 atlas_width, atlas_height;
    f32 reserved;
    f32 basis[4];  // unit column 0 (x, y), unit column 1 (x, y)
};
static_assert(sizeof(UIGlyph) == 64, "UIGlyph is 64 bytes");
static_assert(offsetof(UIGlyph, u0) == 16 && offsetof(UIGlyph, v1) == 28 && offsetof(UIGlyph, distance_range) == 32 &&
                  offsetof(UIGlyph, atlas_width) == 36 && offsetof(UIGlyph, atlas_height) == 40 &&
                  offsetof(UIGlyph, reserved) == 44 && offsetof(UIGlyph, basis) == 48,
              "UIGlyph layout");

// The resolved font of a run; all null when the reference names no loaded font.
struct UIFontContext {
    UIFontSlot* slot;
    UIFontFamily* family;
    UIFontFamilyHandle family_handle;
    UIFontStyleEntry* style;  // fallback is tried only when set
};

enum { UI_TEXT_STYLED_TAG = 0x58545455u, UI_TEXT_SHADOWS = 4 };  // "UTTX"

struct UITextShadow {
    f32 r, g, b, a;      // 0..255
    f32 dx, dy, blur;    // layout units
};

// The styled-text record a text command's userData may point to (frame storage).
struct UITextStyled {
    u32 tag;  // UI_TEXT_STYLED_TAG
    UIGradient gradient;
    UITextShadow shadows[UI_TEXT_SHADOWS];
    u32 shadow_count;
};

enum UITextMode : u32 { UI_TEXT_MODE_FILL = 0, UI_TEXT_MODE_OUTLINE = 1, UI_TEXT_MODE_SHADOW = 2, UI_TEXT_MODE_COVERAGE = 3 };

struct UITextDrawParams {
    u32 command;
    f32 color[4];          // 0..1, alpha times the opacity
    f32 outline_color[4];
    f32 outline_px;
    f32 opacity;
    f32 clip;
    f32 scale_px;
    f32 scale_xy_px[2];
    f32 range_px;
    const void* styled;  // the command's userData
    f32 text_box[4];     // x, y, width, height in pixels
    u32 coverage;
    f32 coverage_map[4];  // scale x, scale y, offset x, offset y (coverage mode)
    f32 viewport[2];
    f32 basis[4];  // the command's basis, copied into every glyph
};

// The vertex and fragment uniforms of one glyph draw.
struct UITextVSUniforms {
    f32 viewport[2];
    u32 first_glyph;
    u32 zero;
    f32 offset[2];
    f32 pad[2];
    f32 coverage_map[4];
};
static_assert(sizeof(UITextVSUniforms) == 48, "_VSUniforms of ui_text is 48 bytes");

struct UITextFSUniforms {
    f32 color[4];  // linear, alpha
    f32 outline_color[4];
    f32 outline_px;
    u32 mode;
    f32 softness;
    f32 clip;
    f32 text_box[4];
    u8 paint[128];  // a UIPaint's first 124 bytes (stops to switch value), then 0
};
static_assert(sizeof(UITextFSUniforms) == 192 && offsetof(UITextFSUniforms, mode) == 36 &&
                  offsetof(UITextFSUniforms, text_box) == 48 && offsetof(UITextFSUniforms, paint) == 64,
              "_FSUniforms of ui_text is 192 bytes");

// Font resolution, glyphs and metrics.
UIFontContext ui_font_resolve(UISystem* ui, u32 font_ref, u32* slot_index);
const MsdfGlyph* ui_font_find_glyph(const UIFontBlobAsset* index, u32 codepoint);
// a and b are glyphs of the index's glyph array.
f32 ui_font_kerning(const UIFontBlobAsset* index, const MsdfGlyph* a, const MsdfGlyph* b);
void ui_font_line_metrics(const UIFontBlobAsset* index, f32 size, f32* above, f32* below);
b32 ui_is_default_ignorable(u32 codepoint);

// Measuring. above and below are optional in-out maxima raised by fallback fonts.
f32 ui_text_width(UISystem* ui, const UIFontContext* ctx, const char* text, u32 length, f32 size, f32 letter_spacing,
                  f32* above, f32* below);
f32 ui_measure_text(UISystem* ui, UIFontHandle font, const char* text, u32 length, f32 size);
f32 ui_measure_text_spaced(UISystem* ui, UIFontHandle font, const char* text, u32 length, f32 size, f32 letter_spacing);
// The layout engine's measure function; user data: the UISystem.
Lyt_TextMeasurement* ui_measure_text_callback(Lyt_TextMeasurement* result, Lyt_StringSlice* text,
                                              Lyt_TextElementConfig* config, void* ui);

// Appends the run's glyphs to the glyph staging from index `count`; returns the new count. keys
// has one entry per staging record (font slot index << 16 | page).
u32 ui_stage_glyphs(UISystem* ui, const UIFontContext* ctx, const char* text, u32 length, f32 pen_x, f32 baseline_y,
                    f32 size_x, f32 size_y, f32 letter_spacing, u32 count, u32* keys, const UITextDrawParams* draw);

// Drawing.
UITextDrawParams ui_text_draw_params(UISystem* ui, const Lyt_RenderCommand* command, u32 command_index,
                                     const UIFontSlot* slot, f32 viewport_width, f32 viewport_height);
void ui_draw_text(UISystem* ui, const Lyt_RenderCommand* command, const UIFontContext* ctx, const UITextDrawParams* params);
void ui_flush_glyphs(UISystem* ui, u32 count, const u32* keys, const UITextDrawParams* params);
void ui_draw_glyph_runs(UISystem* ui, const UITextDrawParams* params, u32 first, const u32* run_keys, const u32* run_starts,
                        const u32* run_counts, u32 run_count);
void ui_draw_glyphs(UISystem* ui, const UITextDrawParams* params, GpuTexture texture, u32 first, u32 count, u32 mode,
                    const f32 color[4], f32 dx, f32 dy, f32 softness);
