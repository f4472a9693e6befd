// The colour picker: a swatch that opens a popup editing one ColorF32 (sRGB-encoded, 0..1) in
// place, with a saturation/value square, slider rows, a palette, a browser of named colours and a
// screen pick through the widget state's sampler.
//
// Rules for callers: main lane only, inside a rows draw, with the colour row's swatch cell open.
// Every row of one EditorWidgetState shares its ColorPickerState, so at most one popup is open
// among them. The cached hue, saturation and value survive greys and black (where RGB loses them)
// and are recomputed whenever the value changes from outside.
#pragma once
#include "engine/editor/editor_color.h"
#include "engine/editor/editor_rows.h"

struct ColorPickerSlider {
    const char* label;
    const char* unit;  // may be null
    f32 value;         // 0..1, the knob position
    f32 shown;         // the number the cell shows
    i32 decimals;
    f32 range;  // what 1.0 shows as
    f32 speed;  // change of value per pixel of scrubbing
    UIGradient track_gradient;
    i32 track_kind;     // 0 gradient, 1 hue strip, 2 alpha
    f32 track_color[4];  // 0..255, the alpha track's colour
};

enum { COLOR_PICKER_MODE_HEX = 0, COLOR_PICKER_MODE_RGB = 1, COLOR_PICKER_MODE_HSV = 2 };

void editor_color_picker(EditorRowCtx* ctx);
// The one writer of r, g, b from the controls; also writes the cache. Alpha is untouched.
void editor_color_picker_set_hsv(EditorRowCtx* ctx, ColorF32* value, f32 h, f32 s, f32 v);
// Drag capture of a picker control: 1 while `id` owns the mouse drag (a press on it while none
// does starts one, with the row's undoable edit); the row result's changed is set meanwhile.
u32 editor_color_picker_drag(EditorRowCtx* ctx, u32 id, u32 hovered);
// A library or sampled colour through the hue-keeping rule.
void editor_color_picker_apply_rgb(EditorRowCtx* ctx, ColorF32* value, f32 r, f32 g, f32 b);
// A pixel of the displayed frame turned back into the value (display grade and exposure undone).
void editor_color_picker_apply_sample(EditorRowCtx* ctx, ColorF32* value, const f32 sample_rgb[3],
                                      const ColorPickerState* state);
// Returns the slider's new value in 0..1, or -1 when it did not change this frame.
f32 editor_color_picker_slider(EditorRowCtx* ctx, const ColorPickerSlider* slider, u32 index);
// The loupe around the pointer for this frame's sample.
void editor_color_picker_loupe(EditorRowCtx* ctx, const f32 sample[4]);

// The popup's sections, in drawing order, each declared into the open element (the popup's body;
// their ids are local to it).
// h, s, v are the cached hue, saturation and value; R, G, B the value's bytes; hue_r, hue_g, hue_b
// the bytes of the pure hue. The saturation/value square may replace *s_io and *v_io; the
// swatches and the browser keep h for greys.
void editor_color_picker_sv_square(EditorRowCtx* ctx, ColorF32* value, f32 h, f32* s_io, f32* v_io, const f32 hue_rgba[4]);
void editor_color_picker_mode_row(EditorRowCtx* ctx);
void editor_color_picker_hex_row(EditorRowCtx* ctx, u32 rgb24);
void editor_color_picker_sliders(EditorRowCtx* ctx, ColorF32* value, f32 h, f32 s, f32 v, u32 R, u32 G, u32 B, u32 hue_r,
                                 u32 hue_g, u32 hue_b);
void editor_color_picker_swatches(EditorRowCtx* ctx, ColorF32* value, u32 rgb24, f32 h);
// The named-colour browser in the panel `browser_id` (drawn while browser_open).
void editor_color_picker_browser(EditorRowCtx* ctx, Lyt_ElementId browser_id, u32 rgb24, ColorF32* value, f32 h);

// ---------------------------------------------------------------------------------------------
// Colour rows: swatch, "#RRGGBB" text and a whole-percent alpha cell.

void editor_rows_color(EditorRowCtx* ctx);
void editor_rows_color_row(EditorRowCtx* ctx);
// The hex cell's display text (as editor_color_to_hex) and begin-edit callback.
Lyt_String editor_color_hex_text(void* color);
void editor_color_hex_sync(UITextField* field, void* color);
// A white ring of `size` centred at (x, y) from the open element's top-left.
void editor_color_marker(Lyt_ElementId id, f32 x, f32 y, f32 size);
