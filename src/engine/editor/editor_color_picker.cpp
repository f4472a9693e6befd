// The colour picker: swatch, popup state, controls, palette, browser and screen pick.
#include "engine/editor/editor_color_picker.h"

#include <math.h>
#include <stdio.h>

#include "engine/editor/editor_internal.h"
#include "engine/editor/editor_props.h"
#include "engine/host/kx_cursor_request.h"
#include "engine/ui/lyt_open.h"
#include "lib/string_builder.h"

// Cursor shape numbers handed to cursor_request. Throughout the file a held drag or a screen pick
// asks at priority 100 and a mere hover at 10, so the drag's cursor wins over any hover request.
enum { CP_CURSOR_HAND = 2, CP_CURSOR_CROSS = 9 };
// XORed into the parent before hashing in cp_idx and cp_icon_button, so indexed ids are seeded
// differently from the bare parent value.
static const u32 k_cp_mix = 0x9E3779B9u;

static Lyt_Color cp_rgba(f32 r, f32 g, f32 b, f32 a) { return Lyt_Color{r, g, b, a}; }
static Lyt_ElementId cp_id(const char* name, u32 parent) { return editor_local_id(name, parent); }
// The same name under one parent gives a distinct id for each index. Rows, segments, cells and
// entries rely on this to stay unique.
static Lyt_ElementId cp_idx(const char* name, u32 index, u32 parent) {
    return Lyt__HashString(editor_lit(name), index, parent ^ k_cp_mix);
}
// Also sends NaN to 0, because both comparisons are false. For example, 1.3 gives 1, -0.2 gives 0
// and 0.4 stays 0.4.
static f32 cp_clamp01(f32 x) { return x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f; }
// Both mouse tests are false when the context has no input, so every drag and press path here is
// inert without input.
static b32 cp_pressed(const EditorRowCtx* ctx) { return ctx->input && ctx->input->keys[EDITOR_KEY_MOUSE_LEFT].pressed; }
static b32 cp_released(const EditorRowCtx* ctx) { return ctx->input && ctx->input->keys[EDITOR_KEY_MOUSE_LEFT].released; }
static void cp_cursor(const EditorRowCtx* ctx, i32 shape, i32 priority) {
    // Cursor requests need aux_ptr. Without it the request is dropped and nothing else changes.
    if (ctx->aux_ptr) cursor_request(ctx->aux_ptr, shape, priority);
}
static void cp_close(void) { Lyt__CloseElement(); }
static String cp_view(const char* s) { return String{s, (u32)strlen(s)}; }

// Text that lives until the thread's temporary arena is reset.
static Lyt_String cp_temp_text(const char* s, u32 n) {
    // Allocates n + 1 bytes with alignment 1, so the copy can carry a terminating NUL even though
    // the returned length excludes it.
    char* out = (char*)editor_rows_temp(n + 1, 1, 0);
    // When the arena gives nothing, the text comes back empty rather than null-backed, so callers
    // draw nothing instead of failing.
    if (!out) return Lyt_String{};
    memcpy(out, s, n);
    out[n] = 0;
    return Lyt_String{0, (i32)n, out};
}

// editor_color_hex7 writes seven bytes and no NUL into a local buffer. Copying them into the
// temporary arena keeps the "#RRGGBB" text valid after this function returns.
static Lyt_String cp_hex_text(u32 rgb24) {
    char hex[7];
    editor_color_hex7(rgb24, hex);
    return cp_temp_text(hex, 7);
}

// Opens the box and leaves it open. Every caller must follow it with cp_close, possibly after
// adding children.
static void cp_box(Lyt_ElementId id, f32 w, f32 h, Lyt_Color bg, f32 radius) {
    UIWidgetDesc d = editor_desc(id);
    d.sizing.width = editor_fixed(w);
    d.sizing.height = editor_fixed(h);
    d.backgroundColor = bg;
    editor_radius(&d, radius);
    editor_open(&d);
}

// ---------------------------------------------------------------------------------------------
// Value writers

void editor_color_picker_set_hsv(EditorRowCtx* ctx, ColorF32* value, f32 h, f32 s, f32 v) {
    // The RGB write happens even without a context. The cache below is only touched when there is
    // widget state to hold it.
    editor_color_hsv_to_rgb(h, s, v, &value->r, &value->g, &value->b);
    if (!ctx || !ctx->widgets) return;
    ColorPickerState* st = &ctx->widgets->picker;
    // Storing the chosen h, s, v together with the written colour makes the picker's cache check
    // find a match next frame. The hue is then kept, rather than recomputed from RGB, where a grey
    // would lose it.
    st->cache_h = h;
    st->cache_s = s;
    st->cache_v = v;
    memcpy(st->cache_rgba, value, sizeof st->cache_rgba);
}

// New RGB through HSV, keeping `keep_h` for greys.
static void cp_apply_keep(EditorRowCtx* ctx, ColorF32* value, f32 r, f32 g, f32 b, f32 keep_h) {
    f32 h, s, v;
    editor_color_rgb_to_hsv_keep(r, g, b, keep_h, &h, &s, &v);
    editor_color_picker_set_hsv(ctx, value, h, s, v);
}

void editor_color_picker_apply_rgb(EditorRowCtx* ctx, ColorF32* value, f32 r, f32 g, f32 b) {
    // Without widget state there is no cached hue, so greys fall back to hue 0.
    cp_apply_keep(ctx, value, r, g, b, ctx && ctx->widgets ? ctx->widgets->picker.cache_h : 0.0f);
}

void editor_color_picker_apply_sample(EditorRowCtx* ctx, ColorF32* value, const f32 sample_rgb[3],
                                      const ColorPickerState* state) {
    f32 out[3];
    // A missing state counts as exposure 1. The un-graded value then goes through the hue-keeping
    // RGB path like any typed colour.
    editor_color_sample_to_value(sample_rgb, state ? state->exposure : 1.0f, out);
    editor_color_picker_apply_rgb(ctx, value, out[0], out[1], out[2]);
}

// A library colour (palette swatch or browser entry), keeping the hue h for greys.
static void cp_apply_rgb24(EditorRowCtx* ctx, ColorF32* value, u32 rgb24, f32 h) {
    // Each byte is scaled by 1/255. For example, 0xFF8000 gives r 1.0, g 128 × 0.003921569 ≈ 0.502
    // and b 0.
    cp_apply_keep(ctx, value, (f32)((rgb24 >> 16) & 255) * 0.003921569f, (f32)((rgb24 >> 8) & 255) * 0.003921569f,
                  (f32)(rgb24 & 255) * 0.003921569f, h);
}

// ---------------------------------------------------------------------------------------------
// Drag capture

static void cp_take_mouse(EditorRowCtx* ctx) {
    EditorWidgetState* w = ctx->widgets;
    // A focused text field is blurred and its edit ended first, so its step is closed before the
    // drag opens a step of its own.
    if (w->text.focus_id) {
        ui_text_field_blur(&w->text);
        editor_rows_end_edit(ctx);
    }
    // Any open dropdown is also dismissed when a drag takes the mouse.
    w->open_dropdown = 0;
}

// Returns 1 while `id` owns the drag. A drag starts only on a left press over the control while no
// other drag is held, and starting one begins the row's edit. Every owned frame, including the
// press frame, marks the row's result as changed. When another id owns the drag, or nothing was
// pressed, it returns 0.
u32 editor_color_picker_drag(EditorRowCtx* ctx, u32 id, u32 hovered) {
    if (!ctx || !ctx->widgets) return 0;
    ColorPickerState* st = &ctx->widgets->picker;
    if (cp_pressed(ctx) && hovered && st->drag_id == 0) {
        cp_take_mouse(ctx);
        st->drag_id = id;
        editor_rows_begin_edit(ctx);
    } else if (st->drag_id != id) {
        return 0;
    }
    if (ctx->result) ctx->result->changed = 1;
    return 1;
}

// Ends the row's edit before releasing ownership. cp_slider skips this when its caller wants to
// close the edit after writing the last value.
static void cp_drag_end(EditorRowCtx* ctx) {
    editor_rows_end_edit(ctx);
    ctx->widgets->picker.drag_id = 0;
}

// ---------------------------------------------------------------------------------------------
// Saturation/value square

void editor_color_picker_sv_square(EditorRowCtx* ctx, ColorF32* value, f32 h, f32* s_io, f32* v_io, const f32 hue_rgba[4]) {
    if (!ctx || !ctx->theme || !value || !s_io || !v_io || !hue_rgba) return;
    Lyt_ElementId id = cp_id("cp_sv", Lyt__GetOpenElementId());
    UIWidgetDesc d = editor_desc(id);
    d.sizing.width = editor_grow();
    d.sizing.height = editor_fixed(150);
    editor_radius(&d, 5);
    editor_border(&d, cp_rgba(0, 0, 0, 128), 1);
    d.border.overlay = 1;
    u64 p = ctx->theme->sv_square_pipeline;
    // The theme packs the pipeline into 64 bits. The low half goes first and the high half second;
    // the picker refuses to draw when the high half is 0.
    d.pipeline = GpuPipeline{(u32)p, (u32)(p >> 32)};
    d.uniforms = hue_rgba;
    d.uniform_size = 16;
    editor_open(&d);
    UIButtonState bs = ui_button_state(ctx->input);
    u32 owned = editor_color_picker_drag(ctx, id.id, bs.hovered);
    Lyt_ElementData box = Lyt_GetElementData(id);
    if (owned) {
        // A box with no layout yet, or with zero size, is skipped, which keeps the divisions below
        // from dividing by zero. For example, a 200-wide box at x 100 with the mouse at 150 gives
        // s = 0.25.
        if (box.found && box.boundingBox.width > 0 && box.boundingBox.height > 0 && ctx->input) {
            *s_io = cp_clamp01((ctx->input->mouse_x - box.boundingBox.x) / box.boundingBox.width);
            *v_io = 1.0f - cp_clamp01((ctx->input->mouse_y - box.boundingBox.y) / box.boundingBox.height);
            // Each owned frame writes the colour through the HSV setter with the caller's hue, so
            // dragging into the grey edge keeps the hue.
            editor_color_picker_set_hsv(ctx, value, h, *s_io, *v_io);
        }
        // The release is handled after the final position is written, so the last movement is part
        // of the same edit step.
        if (cp_released(ctx)) cp_drag_end(ctx);
    }
    if (bs.hovered || owned) cp_cursor(ctx, CP_CURSOR_HAND, owned ? 100 : 10);
    f32 w = box.found ? box.boundingBox.width : 0.0f;
    // The vertical position uses the fixed 150 height, while the horizontal one uses the laid-out
    // width. Before layout exists, w is 0 and the marker sits at the left edge.
    editor_color_marker(cp_id("cp_svknob", id.id), w * *s_io, (1.0f - *v_io) * 150.0f, 13);
    cp_close();
}

// ---------------------------------------------------------------------------------------------
// Mode row and hex row

static u32 cp_segment(EditorRowCtx* ctx, u32 parent, const char* label, u32 index, u32 selected) {
    UIWidgetDesc d = editor_desc(cp_idx("cp_seg", index, parent));
    d.padding = Lyt_Padding{9, 9, 2, 2};
    d.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_CENTER, LYT_ALIGN_Y_CENTER};
    editor_radius(&d, 3);
    if (selected) d.backgroundColor = cp_rgba(43, 47, 74, 255);
    editor_open(&d);
    u32 pressed = ui_button_state(ctx->input).pressed;
    editor_text(editor_lit(label), ctx->theme->font_ui, 10.5f, 0,
                selected ? cp_rgba(185, 188, 240, 255) : cp_rgba(139, 144, 154, 255));
    cp_close();
    return pressed;
}

void editor_color_picker_mode_row(EditorRowCtx* ctx) {
    if (!ctx || !ctx->widgets || !ctx->theme) return;
    ColorPickerState* st = &ctx->widgets->picker;
    UIWidgetDesc row = editor_desc(cp_id("cp_moderow", Lyt__GetOpenElementId()));
    row.sizing.width = editor_grow();
    row.margin.top = 11;
    row.childGap = 7;
    row.childAlignment.y = LYT_ALIGN_Y_CENTER;
    editor_open(&row);
    UIWidgetDesc grp = editor_desc(cp_id("cp_seggrp", row.id.id));
    grp.padding = Lyt_Padding{2, 2, 2, 2};
    grp.childGap = 1;
    grp.backgroundColor = cp_rgba(20, 22, 26, 255);
    editor_radius(&grp, 5);
    editor_border(&grp, cp_rgba(47, 51, 58, 255), 1);
    editor_open(&grp);
    static const char* const k_labels[3] = {"hex", "rgb", "hsv"};
    for (u32 i = 0; i < 3; ++i)
        if (cp_segment(ctx, grp.id.id, k_labels[i], i, st->mode == i)) st->mode = i;
    cp_close();
    UIWidgetDesc rule = editor_desc(cp_id("cp_rule", row.id.id));
    rule.sizing.width = editor_grow();
    rule.sizing.height = editor_fixed(1);
    rule.backgroundColor = cp_rgba(34, 38, 44, 255);
    editor_open(&rule);
    // The rule is an empty 1-pixel-high growing box that fills the row after the segment group.
    cp_close();
    // This closes the row. The group was closed earlier, and the rule just before this.
    cp_close();
}

// Shows the colour's "#RRGGBB" as plain text in a boxed cell. Nothing here edits it.
void editor_color_picker_hex_row(EditorRowCtx* ctx, u32 rgb24) {
    if (!ctx || !ctx->theme) return;
    UIWidgetDesc row = editor_desc(cp_id("cp_hexrow", Lyt__GetOpenElementId()));
    row.sizing.width = editor_grow();
    row.margin.top = 9;
    row.childGap = 8;
    row.childAlignment.y = LYT_ALIGN_Y_CENTER;
    editor_open(&row);
    UIWidgetDesc lbl = editor_desc(cp_id("cp_hexlbl", row.id.id));
    lbl.sizing.width = editor_fixed(62);
    editor_open(&lbl);
    editor_text(editor_lit("Hex"), ctx->theme->font_ui, 11.5f, 0, cp_rgba(139, 144, 154, 255));
    cp_close();
    UIWidgetDesc box = editor_desc(cp_id("cp_hexbox", row.id.id));
    box.sizing.width = editor_grow();
    box.padding = Lyt_Padding{9, 9, 5, 5};
    box.backgroundColor = cp_rgba(20, 22, 26, 255);
    editor_radius(&box, 6);
    editor_border(&box, cp_rgba(47, 51, 58, 255), 1);
    editor_open(&box);
    editor_text(cp_hex_text(rgb24), ctx->theme->font_ui, 12.5f, 0, cp_rgba(220, 222, 226, 255));
    cp_close();
    cp_close();
}

// ---------------------------------------------------------------------------------------------
// Slider rows

struct CpNumber {
    const ColorPickerSlider* slider;
    f32* result;
};

static Lyt_String cp_num_text(void* user) {
    const ColorPickerSlider* s = ((CpNumber*)user)->slider;
    char buf[24];
    // snprintf returns the length it wanted, so the copy is capped at the buffer size minus one,
    // and an error gives empty text. For example, decimals 0, shown 75 and unit "%" give "75%".
    i32 n = snprintf(buf, sizeof buf, "%.*f%s", s->decimals, (double)s->shown, s->unit ? s->unit : "");
    return cp_temp_text(buf, n > 0 ? (u32)KX_MIN(n, (i32)sizeof buf - 1) : 0);
}

static void cp_num_begin(UITextField* field, void* user) {
    const ColorPickerSlider* s = ((CpNumber*)user)->slider;
    char buf[24];
    // Editing starts from the same number without the unit, so the user edits digits only.
    i32 n = snprintf(buf, sizeof buf, "%.*f", s->decimals, (double)s->shown);
    ui_text_field_set_text(field, buf, n > 0 ? (u32)KX_MIN(n, (i32)sizeof buf - 1) : 0);
}

static void cp_num_parse(UITextField* field, void* user, i32 pressed) {
    (void)pressed;
    CpNumber* n = (CpNumber*)user;
    Lyt_String t = ui_text_field_text(field);
    f32 x;
    // A commit that parses writes the 0..1 result, already divided by the slider's range. For
    // example, "50" with range 100 gives 0.5. Text that is not a number leaves typed at -1.
    if (editor_color_parse_slider(t.chars, t.length > 0 ? (u32)t.length : 0, n->slider->range, &x)) *n->result = x;
}

static b32 cp_num_filter(u32 cp) { return editor_color_picker_num_filter(cp); }

static void cp_hue_strip(u32 index, u32 track) {
    // Two gradients of four stops each, at 0, 1/3, 2/3 and 1. The left half runs red, yellow,
    // green, cyan; the right half runs cyan, blue, magenta, red. Side by side at 50% width each,
    // they cover the full hue circle from red back to red.
    static const f32 k_left[4][3] = {{255, 0, 0}, {255, 255, 0}, {0, 255, 0}, {0, 255, 255}};
    static const f32 k_right[4][3] = {{0, 255, 255}, {0, 0, 255}, {255, 0, 255}, {255, 0, 0}};
    for (u32 half = 0; half < 2; ++half) {
        // 2 × index + half gives each half of each row its own id under the track.
        UIWidgetDesc d = editor_desc(cp_idx("cp_hue", 2 * index + half, track));
        d.sizing.width = Lyt_SizingAxis{0.5f, 0.5f, LYT_SIZING_PERCENT};
        d.sizing.height = editor_grow();
        d.gradient.kind = 1;
        d.gradient.value = 90;
        d.gradient.stop_count = 4;
        const f32(*c)[3] = half ? k_right : k_left;
        for (u32 i = 0; i < 4; ++i) d.gradient.stops[i] = UIGradientStop{(f32)i / 3.0f, c[i][0], c[i][1], c[i][2], 255};
        // Only the outer corners are rounded, so the two halves join into one rounded strip.
        d.cornerRadius = half ? Lyt_CornerRadius{0, 8, 0, 8} : Lyt_CornerRadius{8, 0, 8, 0};
        editor_open(&d);
        cp_close();
    }
}

static void cp_alpha_track(u32 index, u32 track, const f32 rgba[4]) {
    // The track's width comes from the layout data Lyt_GetElementData reports for the raw track
    // id. When the track is not found, the width is 0 and no checker columns are drawn.
    Lyt_ElementData box = Lyt_GetElementData(Lyt_ElementId{track, 0, 0, {}});
    u32 n = editor_color_alpha_columns(box.found ? box.boundingBox.width : 0.0f);
    for (u32 i = 0; i < 3; ++i) {
        for (u32 j = 0; j < n; ++j) {
            if (((i + j) & 1) == 0) continue;
            // The checker has 3 rows of 5-pixel cells, and only cells where (i + j) is odd are
            // drawn over the track's dark background. Ids combine j, 64 × i and 1024 × index, so
            // they stay distinct while a row has fewer than 64 columns.
            UIWidgetDesc d = editor_desc(cp_idx("cp_chk", j + 1024 * index + 64 * i, track));
            d.sizing.width = editor_fixed(5);
            d.sizing.height = editor_fixed(5);
            d.backgroundColor = cp_rgba(58, 63, 71, 255);
            d.floating.attachTo = LYT_ATTACH_TO_PARENT;
            // Columns start 8 pixels in from the track's left edge and step by 5 pixels.
            d.floating.offset = Lyt_Vector2{8.0f + 5.0f * (f32)j, 5.0f * (f32)i};
            d.floating.pointerCaptureMode = 1;
            editor_open(&d);
            cp_close();
        }
    }
    UIWidgetDesc f = editor_desc(cp_idx("cp_alphafill", index, track));
    f.sizing.width = editor_grow();
    f.sizing.height = editor_grow();
    editor_radius(&f, 8);
    f.gradient.kind = 1;
    f.gradient.value = 90;
    f.gradient.stop_count = 2;
    // The fill runs from fully transparent to opaque in the current colour's bytes. Over the
    // checker it shows how the alpha reads.
    f.gradient.stops[0] = UIGradientStop{0, rgba[0], rgba[1], rgba[2], 0};
    f.gradient.stops[1] = UIGradientStop{1, rgba[0], rgba[1], rgba[2], 255};
    editor_open(&f);
    cp_close();
}

// `ended`: when given, a drag of the track or the cell that ends this frame leaves the row's edit
// open and sets *ended, and the caller closes it once the result is written (so the last
// movement is part of the step); when null the slider closes it itself.
static f32 cp_slider(EditorRowCtx* ctx, u32 parent, const ColorPickerSlider* s, u32 index, u32* ended) {
    f32 result = -1.0f;
    UIWidgetDesc row = editor_desc(cp_idx("cp_row", index, parent));
    row.sizing.width = editor_grow();
    row.childGap = 8;
    row.childAlignment.y = LYT_ALIGN_Y_CENTER;
    editor_open(&row);
    UIWidgetDesc lbl = editor_desc(cp_idx("cp_lbl", index, row.id.id));
    lbl.sizing.width = editor_fixed(62);
    editor_open(&lbl);
    editor_text(editor_lit(s->label), ctx->theme->font_ui, 11.5f, 0, cp_rgba(139, 144, 154, 255));
    cp_close();

    Lyt_ElementId track = cp_idx("cp_track", index, row.id.id);
    UIWidgetDesc td = editor_desc(track);
    td.sizing.width = editor_grow();
    td.sizing.height = editor_fixed(16);
    editor_radius(&td, 8);
    editor_border(&td, cp_rgba(0, 0, 0, 128), 1);
    td.border.overlay = 1;
    // track_kind 0 uses the slider's own gradient, 1 draws the hue strip and 2 draws the alpha
    // checker and fill. Other values leave the track plain.
    if (s->track_kind == 0) td.gradient = s->track_gradient;
    if (s->track_kind == 2) td.backgroundColor = cp_rgba(34, 38, 44, 255);
    editor_open(&td);
    if (s->track_kind == 1) cp_hue_strip(index, track.id);
    if (s->track_kind == 2) cp_alpha_track(index, track.id, s->track_color);
    UIButtonState bs = ui_button_state(ctx->input);
    u32 owned = editor_color_picker_drag(ctx, track.id, bs.hovered);
    Lyt_ElementData box = Lyt_GetElementData(track);
    f32 w = box.found ? box.boundingBox.width : 0.0f;
    if (owned) {
        // The 7-pixel insets (half the 14-pixel knob) make the knob's centre follow the mouse. For
        // example, with w 214 and the mouse 107 pixels in, (107 − 7) / 200 gives 0.5. Tracks 14
        // pixels wide or narrower give no value.
        if (w > 14.0f && ctx->input) result = cp_clamp01((ctx->input->mouse_x - box.boundingBox.x - 7.0f) / (w - 14.0f));
        if (cp_released(ctx)) {
            if (ended) {
                // With `ended` given, only ownership is dropped here. The row's edit stays open
                // until the caller has written this last value.
                ctx->widgets->picker.drag_id = 0;
                *ended = 1;
            } else {
                cp_drag_end(ctx);
            }
        }
    }
    if (bs.hovered || owned) cp_cursor(ctx, CP_CURSOR_HAND, owned ? 100 : 10);
    // The knob and tick are placed from the value passed in, which is the value before this
    // frame's change, using the same inset as the drag mapping.
    f32 x = (w - 14.0f) * s->value + 7.0f;
    UIWidgetDesc tick = editor_desc(cp_idx("cp_tick", index, track.id));
    tick.sizing.width = editor_fixed(1.5f);
    tick.sizing.height = editor_fixed(10);
    tick.backgroundColor = cp_rgba(0, 0, 0, 158);
    tick.floating.attachTo = LYT_ATTACH_TO_PARENT;
    tick.floating.attachPoints = Lyt_FloatingAttachPoints{3, 0};
    tick.floating.offset = Lyt_Vector2{x, 3};
    tick.floating.pointerCaptureMode = 1;
    editor_open(&tick);
    cp_close();
    UIWidgetDesc knob = editor_desc(cp_idx("cp_knob", index, track.id));
    knob.sizing.width = editor_fixed(14);
    knob.sizing.height = editor_fixed(14);
    knob.backgroundColor = cp_rgba(244, 245, 248, 255);
    editor_radius(&knob, 7);
    editor_border(&knob, cp_rgba(0, 0, 0, 140), 1);
    knob.border.overlay = 1;
    knob.floating.attachTo = LYT_ATTACH_TO_PARENT;
    knob.floating.attachPoints = Lyt_FloatingAttachPoints{4, 1};
    knob.floating.offset = Lyt_Vector2{x, 0};
    knob.floating.pointerCaptureMode = 1;
    editor_open(&knob);
    cp_close();
    cp_close();  // track

    UIWidgetDesc cell = editor_desc(cp_idx("cp_fieldcell", index, row.id.id));
    cell.sizing.width = editor_fixed(64);
    cell.childAlignment.y = LYT_ALIGN_Y_CENTER;
    editor_open(&cell);
    f32 typed = -1.0f;
    CpNumber num = {s, &typed};
    EditorTextFieldDesc fd = {};
    fd.id = cp_idx("cp_fid", index, cell.id.id).id;
    fd.begin_edit = cp_num_begin;
    fd.commit = cp_num_parse;
    fd.display = cp_num_text;
    fd.user = &num;
    fd.char_filter = cp_num_filter;
    fd.scrub = 1;
    // The text field closes an open popup when it takes the mouse; the popup's own cells keep it.
    EditorWidgetState* ws = ctx->widgets;
    // The open popup's id is read before the field runs, because the field may clear it when it
    // takes the mouse.
    const u32 open = ws ? ws->picker.open_id : 0;
    // Only checked when the caller collects ends: a scrub of this cell that ends this frame.
    const b32 scrub_ending = ended && editor_text_field_drag_ending(ctx, fd.id);
    EditorRowCtx field_ctx = *ctx;
    if (scrub_ending) {
        // For that frame the field runs on a copy of the context with no undo, and *ended hands
        // the closing of the step to the caller, after the value is written.
        field_ctx.undo = nullptr;
        *ended = 1;
    }
    EditorTextFieldResult r = editor_text_field(&field_ctx, &fd);
    // If the field cleared the popup while it holds focus, a drag or a press, the popup is
    // reopened. The picker's own cells therefore do not close it.
    if (ws && open && ws->picker.open_id == 0 &&
        (ws->text.focus_id == fd.id || ws->drag_id == fd.id || ws->press_id == fd.id))
        ws->picker.open_id = open;
    // A scrub moves the value by drag_dx times the slider's speed. For example, speed 0.006 and 50
    // pixels add 0.3, clamped to 0..1.
    if (r.dragging && r.drag_dx != 0.0f) result = cp_clamp01(r.drag_dx * s->speed + s->value);
    if (typed >= 0.0f) result = typed;
    cp_close();
    cp_close();  // row
    return result;
}

static ColorPickerSlider cp_gradient_slider(const char* label, const char* unit, f32 value, f32 range, f32 speed,
                                            const f32 from[3], const f32 to[3]) {
    ColorPickerSlider s = {};
    s.label = label;
    s.unit = unit;
    s.value = value;
    // The displayed number is the 0..1 value times the range. For example, saturation 0.5 with
    // range 100 shows 50.
    s.shown = value * range;
    s.range = range;
    s.speed = speed;
    s.track_gradient.kind = 1;
    s.track_gradient.value = 90;
    s.track_gradient.stop_count = 2;
    s.track_gradient.stops[0] = UIGradientStop{0, from[0], from[1], from[2], 255};
    s.track_gradient.stops[1] = UIGradientStop{1, to[0], to[1], to[2], 255};
    return s;
}

// A slider's result written as part of the row's edit: the drag or scrub that holds it open, or a
// step of its own for a typed number (its field closed its edit before the number came back).
static void cp_write_hsv(EditorRowCtx* ctx, ColorF32* value, f32 h, f32 s, f32 v) {
    // begin_write returns whether it opened the step itself, and end_write is given that flag so
    // it knows whether to close it.
    const b32 held = editor_rows_begin_write(ctx);
    editor_color_picker_set_hsv(ctx, value, h, s, v);
    editor_rows_end_write(ctx, held);
}

// Which rows appear depends on the mode. Hue appears in every mode but RGB; saturation and
// brightness only in HSV; red, green and blue only in RGB; alpha always. In hex mode this leaves
// hue and alpha. The running index keeps each drawn row's ids distinct, and `ended` collects any
// drag or scrub that finishes this frame.
void editor_color_picker_sliders(EditorRowCtx* ctx, ColorF32* value, f32 h, f32 s, f32 v, u32 R8, u32 G8, u32 B8, u32 hue_r,
                                 u32 hue_g, u32 hue_b) {
    if (!ctx || !ctx->widgets || !ctx->theme || !value) return;
    ColorPickerState* st = &ctx->widgets->picker;
    UIWidgetDesc col = editor_desc(cp_id("cp_sliders", Lyt__GetOpenElementId()));
    col.sizing.width = editor_grow();
    col.margin.top = 9;
    col.childGap = 8;
    col.layoutDirection = LYT_TOP_TO_BOTTOM;
    editor_open(&col);
    const u32 bytes[3] = {R8, G8, B8};
    const f32 R = (f32)R8, G = (f32)G8, B = (f32)B8;
    const f32 pure[3] = {(f32)hue_r, (f32)hue_g, (f32)hue_b};
    u32 index = 0;
    u32 ended = 0;
    if (st->mode != COLOR_PICKER_MODE_RGB) {
        ColorPickerSlider hs = {};
        hs.label = "Hue";
        hs.unit = "\xC2\xB0";
        hs.value = h;
        // The hue is shown in degrees. For example, 0.5 shows 180.
        hs.shown = h * 360.0f;
        hs.range = 360;
        hs.speed = 0.0055f;
        hs.track_kind = 1;
        f32 x = cp_slider(ctx, col.id.id, &hs, index++, &ended);
        // Each slider's write keeps the other components as passed in, not as another slider
        // changed them this frame.
        if (x >= 0.0f) cp_write_hsv(ctx, value, x, s, v);
    }
    if (st->mode == COLOR_PICKER_MODE_HSV) {
        const f32 white[3] = {255, 255, 255}, black[3] = {0, 0, 0};
        // Saturation's track runs from white to the pure hue, and brightness's from black to it.
        // `pure` holds the hue bytes at full saturation and value.
        ColorPickerSlider ss = cp_gradient_slider("Saturation", "%", s, 100, 0.006f, white, pure);
        f32 x = cp_slider(ctx, col.id.id, &ss, index++, &ended);
        if (x >= 0.0f) cp_write_hsv(ctx, value, h, x, v);
        ColorPickerSlider vs = cp_gradient_slider("Brightness", "%", v, 100, 0.006f, black, pure);
        x = cp_slider(ctx, col.id.id, &vs, index++, &ended);
        if (x >= 0.0f) cp_write_hsv(ctx, value, h, s, x);
    }
    if (st->mode == COLOR_PICKER_MODE_RGB) {
        static const char* const k_names[3] = {"Red", "Green", "Blue"};
        for (u32 c = 0; c < 3; ++c) {
            // Only channel c varies along the track and the other two stay at their current bytes,
            // so the track shows exactly the colours this slider can reach.
            f32 from[3] = {R, G, B}, to[3] = {R, G, B};
            from[c] = 0;
            to[c] = 255;
            // The knob sits at byte / 255 rather than at the raw channel, and the cell shows the
            // byte itself. For example, a typed 128 with range 255 gives 128 / 255 ≈ 0.502.
            ColorPickerSlider cs = cp_gradient_slider(k_names[c], nullptr, (f32)bytes[c] * 0.003921569f, 255, 0.004f, from, to);
            cs.shown = (f32)bytes[c];
            f32 x = cp_slider(ctx, col.id.id, &cs, index++, &ended);
            if (x >= 0.0f) {
                f32 rgb[3] = {value->r, value->g, value->b}, nh, ns, nv;
                // The new channel replaces the raw channel value. The colour then goes back
                // through HSV with the cached hue, so a grey result keeps the hue the user last
                // chose.
                rgb[c] = x;
                editor_color_rgb_to_hsv_keep(rgb[0], rgb[1], rgb[2], st->cache_h, &nh, &ns, &nv);
                cp_write_hsv(ctx, value, nh, ns, nv);
            }
        }
    }
    ColorPickerSlider as = {};
    as.label = "Alpha";
    as.unit = "%";
    as.value = value->a;
    as.shown = value->a * 100.0f;
    as.range = 100;
    as.speed = 0.006f;
    as.track_kind = 2;
    // The alpha track shows the current colour's bytes. Alpha is written straight to the value,
    // outside HSV, and the picker's cache check compares only r, g and b, so an alpha change
    // leaves the cached hue alone.
    as.track_color[0] = R;
    as.track_color[1] = G;
    as.track_color[2] = B;
    as.track_color[3] = 255;
    f32 x = cp_slider(ctx, col.id.id, &as, index++, &ended);
    if (x >= 0.0f) {
        const b32 held = editor_rows_begin_write(ctx);
        value->a = x;
        editor_rows_end_write(ctx, held);
    }
    // A drag or scrub that ended this frame: its step closes now that its last value is written.
    if (ended) editor_rows_end_edit(ctx);
    cp_close();
}

// ---------------------------------------------------------------------------------------------
// Palette, swatches and browser

static void cp_section_label(EditorRowCtx* ctx, u32 parent, const char* text, u32 index) {
    UIWidgetDesc d = editor_desc(cp_idx("cp_sect", index, parent));
    editor_open(&d);
    editor_text(editor_lit(text), ctx->theme->font_ui, 9, 0.99f, cp_rgba(127, 133, 143, 255));
    cp_close();
}

// The toggle's id comes from the caller, so the picker can test the pointer against it before this
// row is drawn. A press on the toggle is then not also treated as a press outside the browser.
static void cp_palette_head(EditorRowCtx* ctx, u32 parent, Lyt_ElementId browse) {
    ColorPickerState* st = &ctx->widgets->picker;
    UIWidgetDesc row = editor_desc(cp_id("cp_palhead", parent));
    row.sizing.width = editor_grow();
    row.margin.top = 13;
    row.childGap = 7;
    row.childAlignment.y = LYT_ALIGN_Y_CENTER;
    editor_open(&row);
    cp_section_label(ctx, row.id.id, "PALETTE", 0);
    UIWidgetDesc name = editor_desc(cp_id("cp_palname", row.id.id));
    editor_open(&name);
    editor_text(editor_lit("Cliffside"), ctx->theme->font_ui, 11, 0, cp_rgba(110, 115, 124, 255));
    cp_close();
    UIWidgetDesc sp = editor_desc(cp_id("cp_palsp", row.id.id));
    sp.sizing.width = editor_grow();
    editor_open(&sp);
    cp_close();
    UIWidgetDesc t = editor_desc(browse);
    t.sizing.width = editor_fixed(19);
    t.sizing.height = editor_fixed(19);
    t.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_CENTER, LYT_ALIGN_Y_CENTER};
    editor_radius(&t, 4);
    // The look follows the state at the start of the frame; a press here flips it for the next
    // frame.
    b32 open = st->browser_open != 0;
    t.backgroundColor = open ? cp_rgba(43, 47, 74, 255) : cp_rgba(42, 46, 54, 255);
    editor_border(&t, open ? cp_rgba(74, 79, 122, 255) : cp_rgba(59, 65, 74, 255), 1);
    editor_open(&t);
    if (ui_button_state(ctx->input).pressed) st->browser_open = !st->browser_open;
    editor_text(editor_lit("\xE2\x96\xBC"), ctx->theme->font_ui, 7, 0, open ? cp_rgba(185, 188, 240, 255) : cp_rgba(200, 203, 209, 255));
    cp_close();
    cp_close();
}

void editor_color_picker_swatches(EditorRowCtx* ctx, ColorF32* value, u32 rgb24, f32 h) {
    if (!ctx || !ctx->theme || !value) return;
    UIWidgetDesc row = editor_desc(cp_id("cp_swatches", Lyt__GetOpenElementId()));
    row.sizing.width = editor_grow();
    row.margin.top = 6;
    row.childGap = 4;
    editor_open(&row);
    const u32* pal = editor_color_palette();
    // The seven palette swatches share the row equally. The one whose rgb24 equals the current
    // colour exactly gets a white border.
    for (u32 i = 0; i < EDITOR_COLOR_PALETTE; ++i) {
        UIWidgetDesc d = editor_desc(cp_idx("cp_sw", i, row.id.id));
        d.sizing.width = editor_grow();
        d.sizing.height = editor_fixed(20);
        d.backgroundColor = cp_rgba((f32)((pal[i] >> 16) & 255), (f32)((pal[i] >> 8) & 255), (f32)(pal[i] & 255), 255);
        editor_radius(&d, 4);
        editor_border(&d, pal[i] == rgb24 ? cp_rgba(255, 255, 255, 255) : cp_rgba(0, 0, 0, 128), 1);
        editor_open(&d);
        // A pressed swatch applies its colour with the caller's hue kept for greys.
        if (ui_button_state(ctx->input).pressed) cp_apply_rgb24(ctx, value, pal[i], h);
        cp_close();
    }
    cp_close();
}

static void cp_uint_text(EditorRowCtx* ctx, u32 n, f32 size, Lyt_Color c) {
    // 12 bytes holds any u32 in decimal plus the NUL.
    char buf[12];
    i32 len = snprintf(buf, sizeof buf, "%u", n);
    editor_text(cp_temp_text(buf, (u32)len), ctx->theme->font_ui, size, 0, c);
}

static Lyt_String cp_browser_head(EditorRowCtx* ctx, u32 parent, u32 total) {
    ColorPickerState* st = &ctx->widgets->picker;
    UIWidgetDesc row = editor_desc(cp_id("cp_bhead", parent));
    row.sizing.width = editor_grow();
    row.padding = Lyt_Padding{8, 8, 5, 5};
    row.childGap = 6;
    row.childAlignment.y = LYT_ALIGN_Y_CENTER;
    row.backgroundColor = ctx->theme->section_bg;
    row.border.color = cp_rgba(35, 39, 46, 255);
    row.border.width.bottom = 1;
    editor_open(&row);
    cp_box(cp_id("cp_bicon", row.id.id), 11, 11, Lyt_Color{}, 0);
    cp_close();
    UIWidgetDesc sd = editor_desc(cp_id("cp_bsearch", row.id.id));
    sd.sizing.width = editor_grow();
    editor_open(&sd);
    // The search field is set up once, and only when widget state has an allocator. Until then no
    // field is drawn and the returned text stays empty.
    if (!st->search_initialised && ctx->widgets->allocator.alloc) {
        ui_text_field_init(&st->search, &ctx->widgets->allocator, EDITOR_PICKER_SEARCH_BYTES);
        st->search_initialised = 1;
    }
    Lyt_String text = {};
    if (st->search_initialised) {
        EditorSearchDesc q = {};
        q.id = cp_id("cp_bq", sd.id.id).id;
        q.theme = ctx->theme;
        q.input = ctx->input;
        q.ui = ctx->ui;
        q.anim = ctx->anim;
        q.dt = ctx->dt;
        q.hint = "search";
        q.keep_text = 1;
        // keep_text asks the search field to keep its text. What comes back is the field's current
        // text, which the browser filters by.
        text = editor_search_field(&st->search, &q);
    }
    cp_close();
    // The count shown here is the whole library's size, not the number of matches.
    cp_uint_text(ctx, total, 9.5f, cp_rgba(92, 97, 105, 255));
    cp_close();
    return text;
}

static void cp_group_head(EditorRowCtx* ctx, u32 parent, const ColorLibraryGroup* g, u32 index, u32 count) {
    UIWidgetDesc row = editor_desc(cp_idx("cp_ghead", index, parent));
    row.sizing.width = editor_grow();
    row.padding = Lyt_Padding{9, 9, 5, 3};
    row.childGap = 7;
    row.childAlignment.y = LYT_ALIGN_Y_CENTER;
    row.backgroundColor = cp_rgba(19, 21, 25, 255);
    editor_open(&row);
    char upper[48];
    u32 n = 0;
    // Letters a to z become upper case and other bytes are copied as they are. Names longer than
    // 48 bytes are cut. No NUL is needed because the length is passed along.
    for (const char* p = g->name; *p && n < sizeof upper; ++p) upper[n++] = *p >= 'a' && *p <= 'z' ? (char)(*p - 32) : *p;
    editor_text(cp_temp_text(upper, n), ctx->theme->font_ui, 9, 0.99f, cp_rgba(92, 97, 105, 255));
    // `count` is the number of matching entries in this group, worked out by the browser.
    cp_uint_text(ctx, count, 9, cp_rgba(63, 68, 76, 255));
    cp_close();
}

static void cp_browser_entry(EditorRowCtx* ctx, u32 parent, const ColorLibraryEntry* e, u32 index, u32 rgb24, ColorF32* value,
                             f32 h) {
    Lyt_ElementId id = cp_idx("cp_entry", index, parent);
    UIWidgetDesc row = editor_desc(id);
    row.sizing.width = editor_grow();
    row.padding = Lyt_Padding{9, 9, 3, 3};
    row.childGap = 8;
    row.childAlignment.y = LYT_ALIGN_Y_CENTER;
    // The entry equal to the current colour keeps a tinted background; the others animate a hover
    // colour.
    row.backgroundColor = e->rgb24 == rgb24 ? cp_rgba(111, 116, 232, 36)
                                            : editor_hover_color(Lyt_Color{}, cp_rgba(30, 34, 41, 255), ctx->anim, id, ctx->dt);
    editor_open(&row);
    // The press is read while the row is open, so pressing anywhere on the row applies that
    // library colour, keeping hue h for greys.
    if (ui_button_state(ctx->input).pressed) cp_apply_rgb24(ctx, value, e->rgb24, h);
    UIWidgetDesc sw = editor_desc(cp_idx("cp_esw", index, id.id));
    sw.sizing.width = editor_fixed(14);
    sw.sizing.height = editor_fixed(14);
    sw.backgroundColor = cp_rgba((f32)((e->rgb24 >> 16) & 255), (f32)((e->rgb24 >> 8) & 255), (f32)(e->rgb24 & 255), 255);
    editor_radius(&sw, 3);
    editor_border(&sw, cp_rgba(0, 0, 0, 128), 1);
    editor_open(&sw);
    cp_close();
    UIWidgetDesc nm = editor_desc(cp_idx("cp_enm", index, id.id));
    nm.sizing.width = editor_grow();
    editor_open(&nm);
    editor_text(editor_str(e->name), ctx->theme->font_ui, 11.5f, 0, cp_rgba(200, 203, 209, 255));
    cp_close();
    editor_text(cp_hex_text(e->rgb24), ctx->theme->font_ui, 10, 0, cp_rgba(92, 97, 105, 255));
    cp_close();
}

void editor_color_picker_browser(EditorRowCtx* ctx, Lyt_ElementId panel, u32 rgb24, ColorF32* value, f32 h) {
    if (!ctx || !ctx->widgets || !ctx->theme || !value) return;
    UIWidgetDesc d = editor_desc(panel);
    d.sizing.width = editor_grow();
    d.margin.top = 8;
    d.layoutDirection = LYT_TOP_TO_BOTTOM;
    d.backgroundColor = cp_rgba(19, 21, 25, 255);
    editor_radius(&d, 7);
    editor_border(&d, cp_rgba(43, 48, 55, 255), 1);
    d.clip.horizontal = d.clip.vertical = 1;
    editor_open(&d);
    const ColorLibraryGroup* groups = editor_color_library();
    u32 total = 0;
    // Sums every group's entries for the total shown in the header.
    for (u32 g = 0; g < EDITOR_COLOR_GROUPS; ++g) total += groups[g].entry_count;
    Lyt_String text = cp_browser_head(ctx, panel.id, total);
    // A negative length from the field is treated as empty text.
    String search = {text.chars, text.length > 0 ? (u32)text.length : 0};
    Lyt_ElementId list = cp_id("cp_blist", panel.id);
    UIWidgetDesc ld = editor_desc(list);
    ld.sizing.width = editor_grow();
    ld.sizing.height = Lyt_SizingAxis{0, 186, LYT_SIZING_FIT};
    ld.layoutDirection = LYT_TOP_TO_BOTTOM;
    ld.clip.vertical = 1;
    // The list clips vertically and offsets its children by the scroll offset Lyt reports, which
    // makes the list scroll.
    ld.clip.childOffset = Lyt_GetScrollOffset();
    editor_open(&ld);
    u32 drawn = 0;
    // Each group is scanned twice, first to count its matches and then to draw them. Its header
    // can then show the count, and a group with no matches is skipped entirely.
    for (u32 g = 0; g < EDITOR_COLOR_GROUPS; ++g) {
        u32 count = 0;
        for (u32 i = 0; i < groups[g].entry_count; ++i)
            count += editor_search_matches(search, cp_view(groups[g].entries[i].name)) ? 1u : 0u;
        if (!count) continue;
        cp_group_head(ctx, list.id, &groups[g], g, count);
        for (u32 i = 0; i < groups[g].entry_count; ++i) {
            if (editor_search_matches(search, cp_view(groups[g].entries[i].name)))
                cp_browser_entry(ctx, list.id, &groups[g].entries[i], drawn++, rgb24, value, h);
        }
    }
    if (drawn == 0) {
        UIWidgetDesc e = editor_desc(cp_id("cp_bempty", panel.id));
        e.padding = Lyt_Padding{10, 10, 12, 12};
        editor_open(&e);
        editor_text(editor_lit("no match"), ctx->theme->font_ui, 10.5f, 0, cp_rgba(78, 83, 91, 255));
        cp_close();
    }
    cp_close();
    cp_close();
}

// ---------------------------------------------------------------------------------------------
// Screen pick

static void cp_loupe(EditorRowCtx* ctx, u32 parent, const f32 sample[4]) {
    ColorPickerState* st = &ctx->widgets->picker;
    Lyt_ElementId id = cp_id("cp_loupe", parent);
    UIWidgetDesc d = editor_desc(id);
    d.sizing.width = editor_fixed(132);
    d.layoutDirection = LYT_TOP_TO_BOTTOM;
    d.backgroundColor = cp_rgba(24, 27, 32, 255);
    editor_radius(&d, 8);
    editor_border(&d, cp_rgba(69, 76, 88, 255), 1);
    d.clip.horizontal = d.clip.vertical = 1;
    d.floating.attachTo = LYT_ATTACH_TO_ROOT;
    d.floating.offset = Lyt_Vector2{ctx->input->mouse_x + 18.0f, ctx->input->mouse_y + 18.0f};
    d.floating.zIndex = 90;
    d.floating.pointerCaptureMode = 1;
    editor_open(&d);
    Lyt_ElementId view = cp_id("cp_loupe_view", id.id);
    UIWidgetDesc vd = editor_desc(view);
    vd.sizing.width = editor_fixed(130);
    vd.sizing.height = editor_fixed(130);
    editor_open(&vd);
    const i32 px = (i32)ctx->input->mouse_x, py = (i32)ctx->input->mouse_y;
    for (u32 r = 0; r < 13; ++r) {
        for (u32 c = 0; c < 13; ++c) {
            f32 p[4] = {0, 0, 0, 1};
            if (!st->sampler(st->sampler_user, px + (i32)c - 6, py + (i32)r - 6, p)) continue;
            // c + 13 × r numbers the 169 cells 0 to 168 under the view.
            UIWidgetDesc cell = editor_desc(cp_idx("cp_lcell", c + 13 * r, view.id));
            cell.sizing.width = editor_fixed(10);
            cell.sizing.height = editor_fixed(10);
            cell.backgroundColor = cp_rgba((f32)editor_color_byte(p[0]), (f32)editor_color_byte(p[1]), (f32)editor_color_byte(p[2]), 255);
            cell.floating.attachTo = LYT_ATTACH_TO_PARENT;
            cell.floating.offset = Lyt_Vector2{10.0f * (f32)c, 10.0f * (f32)r};
            cell.floating.pointerCaptureMode = 1;
            editor_open(&cell);
            cp_close();
        }
    }
    UIWidgetDesc ring = editor_desc(cp_id("cp_lcentre", view.id));
    ring.sizing.width = editor_fixed(13);
    ring.sizing.height = editor_fixed(13);
    editor_border(&ring, cp_rgba(255, 255, 255, 255), 2);
    ring.floating.attachTo = LYT_ATTACH_TO_PARENT;
    // The centre ring marks the middle cell, the one that a click takes.
    ring.floating.attachPoints = Lyt_FloatingAttachPoints{4, 4};
    ring.floating.pointerCaptureMode = 1;
    editor_open(&ring);
    cp_close();
    cp_close();  // view
    UIWidgetDesc foot = editor_desc(cp_id("cp_loupe_foot", id.id));
    foot.sizing.width = editor_grow();
    foot.padding = Lyt_Padding{7, 7, 4, 4};
    foot.childGap = 6;
    foot.childAlignment.y = LYT_ALIGN_Y_CENTER;
    foot.backgroundColor = cp_rgba(28, 32, 38, 255);
    foot.border.color = cp_rgba(43, 48, 55, 255);
    foot.border.width.top = 1;
    editor_open(&foot);
    // The footer's bytes are rounded the same way the swatch's colour is, so the hex matches the
    // cell.
    u32 b[3] = {editor_color_byte(sample[0]), editor_color_byte(sample[1]), editor_color_byte(sample[2])};
    cp_box(cp_id("cp_loupe_sw", foot.id.id), 13, 13, cp_rgba((f32)b[0], (f32)b[1], (f32)b[2], 255), 3);
    cp_close();
    editor_text(cp_hex_text(b[0] << 16 | b[1] << 8 | b[2]), ctx->theme->font_ui, 10.5f, 0, cp_rgba(220, 222, 226, 255));
    cp_close();
    cp_close();
}

// Runs every frame while a pick is on. It shows a crosshair, then samples under the mouse. If the
// sampler fails, neither the loupe nor a press does anything. A press outside the popup applies
// the sample through the exposure-undoing path and ends the pick; a press over the popup is left
// to the popup's controls.
static void cp_screen_pick(EditorRowCtx* ctx, ColorF32* value, Lyt_ElementId swatch, Lyt_ElementId popup) {
    ColorPickerState* st = &ctx->widgets->picker;
    cp_cursor(ctx, CP_CURSOR_CROSS, 100);
    f32 sample[4] = {0, 0, 0, 1};
    if (!st->sampler(st->sampler_user, (i32)ctx->input->mouse_x, (i32)ctx->input->mouse_y, sample)) return;
    if (cp_pressed(ctx) && !Lyt_PointerOver(popup)) {
        editor_color_picker_apply_sample(ctx, value, sample, st);
        st->pick_on = 0;
        return;
    }
    cp_loupe(ctx, swatch.id, sample);
}

f32 editor_color_picker_slider(EditorRowCtx* ctx, const ColorPickerSlider* slider, u32 index) {
    // Passing no `ended` pointer makes the slider end its own drag when the mouse is released.
    return cp_slider(ctx, Lyt__GetParentElementId(), slider, index, nullptr);
}

// The loupe attaches to the current parent's id; its sampler comes from the picker state.
void editor_color_picker_loupe(EditorRowCtx* ctx, const f32 sample[4]) { cp_loupe(ctx, Lyt__GetParentElementId(), sample); }

// ---------------------------------------------------------------------------------------------
// Header

static u32 cp_icon_button(EditorRowCtx* ctx, u32 parent, u32 active) {
    // Built like cp_idx with index 0, under the header row.
    UIWidgetDesc d = editor_desc(Lyt__HashString(editor_lit("cp_ico"), 0, parent ^ k_cp_mix));
    d.sizing.width = editor_fixed(24);
    d.sizing.height = editor_fixed(22);
    d.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_CENTER, LYT_ALIGN_Y_CENTER};
    editor_radius(&d, 5);
    d.backgroundColor = active ? cp_rgba(43, 47, 74, 255) : cp_rgba(42, 46, 54, 255);
    editor_border(&d, active ? cp_rgba(74, 79, 122, 255) : cp_rgba(59, 65, 74, 255), 1);
    editor_open(&d);
    u32 pressed = ui_button_state(ctx->input).pressed;
    Lyt_Color glyph = active ? cp_rgba(185, 188, 240, 255) : cp_rgba(200, 203, 209, 255);
    struct Part {
        const char* name;
        f32 w, h, r, x, y;
    } parts[2] = {{"cp_drop_bar", 9, 3, 1.5f, 1.5f, -1.5f}, {"cp_drop_tip", 4, 4, 1, -3.5f, 3.5f}};
    for (const Part& p : parts) {
        UIWidgetDesc g = editor_desc(cp_id(p.name, d.id.id));
        g.sizing.width = editor_fixed(p.w);
        g.sizing.height = editor_fixed(p.h);
        g.backgroundColor = glyph;
        editor_radius(&g, p.r);
        g.floating.attachTo = LYT_ATTACH_TO_PARENT;
        g.floating.attachPoints = Lyt_FloatingAttachPoints{4, 4};
        g.floating.offset = Lyt_Vector2{p.x, p.y};
        g.floating.pointerCaptureMode = 1;
        g.transform.enabled = 1;
        g.transform.scale = Lyt_Vector2{1, 1};
        g.transform.rotation = -45;
        editor_open(&g);
        cp_close();
    }
    cp_close();
    return pressed;
}

// The header row shows the colour swatch, the name text passed in, the pick toggle and the close
// button. The toggle counts as active while either pick flag is set. Pressing it clears both flags
// or starts a pick through `sampler`.
static void cp_header(EditorRowCtx* ctx, u32 parent, Lyt_String name, const u32 bytes[3]) {
    ColorPickerState* st = &ctx->widgets->picker;
    UIWidgetDesc row = editor_desc(cp_id("cp_head", parent));
    row.sizing.width = editor_grow();
    row.padding = Lyt_Padding{11, 9, 8, 8};
    row.childGap = 8;
    row.childAlignment.y = LYT_ALIGN_Y_CENTER;
    row.backgroundColor = cp_rgba(28, 32, 38, 255);
    row.border.color = cp_rgba(43, 48, 55, 255);
    row.border.width.bottom = 1;
    editor_open(&row);
    UIWidgetDesc sw = editor_desc(cp_id("cp_hsw", row.id.id));
    sw.sizing.width = editor_fixed(14);
    sw.sizing.height = editor_fixed(14);
    sw.backgroundColor = cp_rgba((f32)bytes[0], (f32)bytes[1], (f32)bytes[2], 255);
    editor_radius(&sw, 3);
    editor_border(&sw, cp_rgba(0, 0, 0, 128), 1);
    sw.border.overlay = 1;
    editor_open(&sw);
    cp_close();
    UIWidgetDesc nm = editor_desc(cp_id("cp_name", row.id.id));
    nm.sizing.width = editor_fixed(217);
    editor_open(&nm);
    editor_text(name, ctx->theme->font_bold, 11.5f, 0, cp_rgba(220, 222, 226, 255));
    cp_close();
    UIWidgetDesc sp = editor_desc(cp_id("cp_sp", row.id.id));
    sp.sizing.width = editor_grow();
    editor_open(&sp);
    cp_close();
    if (cp_icon_button(ctx, row.id.id, st->pick_on || st->system_pick_on)) {
        if (st->pick_on || st->system_pick_on) {
            st->pick_on = 0;
            st->system_pick_on = 0;
        } else {
            st->system_pick_on = 0;  // the engine has no platform colour sampler
            st->pick_on = 1;
        }
    }
    UIWidgetDesc x = editor_desc(cp_id("cp_close", row.id.id));
    x.sizing.width = editor_fixed(22);
    x.sizing.height = editor_fixed(22);
    editor_radius(&x, 5);
    x.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_CENTER, LYT_ALIGN_Y_CENTER};
    editor_open(&x);
    // Closing only clears open_id, so the pick and browser flags stay as they were.
    if (ui_button_state(ctx->input).pressed) st->open_id = 0;
    editor_text(editor_lit("\xC3\x97"), ctx->theme->font_ui, 13, 0, cp_rgba(110, 115, 124, 255));
    cp_close();
    cp_close();
}

// ---------------------------------------------------------------------------------------------
// The picker

static void cp_cache_from(ColorPickerState* st, const ColorF32* c, u32 swatch) {
    // The HSV is recomputed from RGB without keeping a hue, so a grey gets hue 0. The cache is
    // tied to this swatch's id and colour.
    editor_rgb_to_hsv(c->r, c->g, c->b, &st->cache_h, &st->cache_s, &st->cache_v);
    st->cache_id = swatch;
    memcpy(st->cache_rgba, c, sizeof st->cache_rgba);
}

// Draws the colour row's swatch and, when it is open, the popup. Order matters across a frame:
// Escape and open or close decisions come first, then the outside-click close, then the HSV cache
// refresh, the screen pick, and finally the popup's parts. Each part reads and writes the cached
// h, s and v. All picker state lives in the shared widget state, so only one swatch is open at a
// time.
void editor_color_picker(EditorRowCtx* ctx) {
    if (!ctx || !ctx->value || !ctx->theme) return;
    ColorF32* c = (ColorF32*)ctx->value;
    const EditorTheme* t = ctx->theme;
    ColorPickerState* st = ctx->widgets ? &ctx->widgets->picker : nullptr;
    const u32 bytes[3] = {editor_color_byte(c->r), editor_color_byte(c->g), editor_color_byte(c->b)};
    const u32 alpha = editor_color_byte(c->a);
    const u32 rgb24 = bytes[0] << 16 | bytes[1] << 8 | bytes[2];
    Lyt_ElementId S = cp_id("color_sw", Lyt__GetParentElementId());

    // Escape first cancels a running pick. Only a second Escape closes the popup.
    if (st && st->open_id == S.id && ctx->input && ctx->input->keys[EDITOR_KEY_ESCAPE].pressed) {
        if (st->pick_on) st->pick_on = 0;
        else st->open_id = 0;
    }
    UIWidgetDesc d = editor_desc(S);
    d.sizing.width = editor_fixed(14);
    d.sizing.height = editor_fixed(14);
    // The swatch shows the colour's bytes including alpha.
    d.backgroundColor = cp_rgba((f32)bytes[0], (f32)bytes[1], (f32)bytes[2], (f32)alpha);
    editor_radius(&d, 3);
    editor_border(&d, editor_hover_color(t->control_border, t->accent, ctx->anim, S, ctx->dt), 1);
    editor_open(&d);
    if (Lyt_Hovered()) cp_cursor(ctx, CP_CURSOR_HAND, 10);

    if (st) {
        b32 keep = 0, go = 0;
        // A pending open request is taken by the first swatch drawn that is not already open. It
        // opens without a click and keeps the browser and pick flags.
        if (st->open_request && st->open_id != S.id) {
            st->open_request = 0;
            keep = go = 1;
        } else {
            go = ctx->input && ui_button_state(ctx->input).pressed;
        }
        if (go) {
            // Pressing the open swatch closes it. Pressing another swatch moves the popup there
            // after blurring any focused text field and closing any dropdown.
            if (st->open_id == S.id) {
                st->open_id = 0;
            } else {
                if (ctx->widgets->text.focus_id) {
                    ui_text_field_blur(&ctx->widgets->text);
                    editor_rows_end_edit(ctx);
                }
                st->open_id = S.id;
                ctx->widgets->open_dropdown = 0;
                if (!keep) st->browser_open = st->pick_on = 0;
                // Opening refreshes the cache from the colour, so the HSV starts from this
                // swatch's current value.
                cp_cache_from(st, c, S.id);
            }
        }
    }
    // The popup's id is derived from the swatch's. It stays nested inside the swatch element until
    // the end, floating from the root.
    Lyt_ElementId Q = cp_id("color_picker_popup", S.id);
    if (!st || st->open_id != S.id) {
        cp_close();
        return;
    }
    // A press outside both the swatch and the popup closes it, except during a pick, where such a
    // press is the pick itself.
    if (cp_pressed(ctx) && !st->pick_on && !Lyt_PointerOver(S) && !Lyt_PointerOver(Q)) st->open_id = 0;
    // The popup is also skipped while the theme's square pipeline has no high half; open_id then
    // stays set.
    if (st->open_id != S.id || (t->sv_square_pipeline >> 32) == 0) {
        cp_close();
        return;
    }
    // The cache is rebuilt when another swatch owns it or when r, g or b no longer match it. Alpha
    // is not compared.
    if (st->cache_id != S.id || c->r != st->cache_rgba[0] || c->g != st->cache_rgba[1] || c->b != st->cache_rgba[2])
        cp_cache_from(st, c, S.id);
    f32 h = st->cache_h, s = st->cache_s, v = st->cache_v;

    // The platform sampler is not part of this engine: a pick runs only through `sampler`.
    st->system_pick_on = 0;
    if (st->pick_on && st->sampler && ctx->input) cp_screen_pick(ctx, c, S, Q);

    // The pure-hue RGBA (16 bytes, 16-aligned) comes from the temporary arena so it outlives this
    // call; the stack copy is used only when the arena gives nothing.
    f32* hue = (f32*)editor_rows_temp(16, 16, 0);
    f32 hue_local[4];
    if (!hue) hue = hue_local;
    editor_color_hsv_to_rgb(h, 1, 1, &hue[0], &hue[1], &hue[2]);
    hue[3] = 1;
    // Rounded bytes of the pure hue at full saturation and value give the end colour of the
    // saturation and brightness tracks.
    const u32 hue_bytes[3] = {(u32)(hue[0] * 255 + 0.5f), (u32)(hue[1] * 255 + 0.5f), (u32)(hue[2] * 255 + 0.5f)};

    char head[64];
    char hex[7];
    editor_color_hex7(rgb24, hex);
    // "%.7s" limits the hex to its seven bytes, since editor_color_hex7 writes no NUL. The header
    // reads as the library name, or "Custom", followed by the hex.
    i32 n = snprintf(head, sizeof head, "%s \xC2\xB7 %.7s", editor_color_name(rgb24), hex);
    Lyt_String name = cp_temp_text(head, n > 0 ? (u32)KX_MIN(n, (i32)sizeof head - 1) : 0);

    Lyt_ElementData sw_box = Lyt_GetElementData(S);
    // The popup is placed 6 pixels below the swatch's laid-out bottom. Until the swatch has a
    // layout, it is placed at 0.
    f32 top = sw_box.found ? sw_box.boundingBox.y + sw_box.boundingBox.height + 6.0f : 0.0f;

    UIWidgetDesc pd = editor_desc(Q);
    pd.sizing.width = editor_fixed(330);
    pd.layoutDirection = LYT_TOP_TO_BOTTOM;
    pd.backgroundColor = cp_rgba(24, 27, 32, 255);
    editor_radius(&pd, 10);
    editor_border(&pd, cp_rgba(52, 58, 68, 255), 1);
    pd.clip.horizontal = pd.clip.vertical = 1;
    pd.floating.attachTo = LYT_ATTACH_TO_ROOT;
    pd.floating.attachPoints = Lyt_FloatingAttachPoints{6, 6};
    pd.floating.offset = Lyt_Vector2{-20, top};
    pd.floating.zIndex = 4;
    editor_open(&pd);
    cp_header(ctx, Q.id, name, bytes);
    UIWidgetDesc body = editor_desc(cp_id("cp_body", Q.id));
    body.sizing.width = editor_grow();
    body.padding = Lyt_Padding{11, 11, 11, 11};
    body.layoutDirection = LYT_TOP_TO_BOTTOM;
    editor_open(&body);
    // The square may update s and v, and the sliders below then draw with the updated values in
    // the same frame.
    editor_color_picker_sv_square(ctx, c, h, &s, &v, hue);
    editor_color_picker_mode_row(ctx);
    // The hex row appears only in hex mode. Since it does not edit, in that mode the colour is set
    // through the square, the hue and alpha rows, the palette and the browser.
    if (st->mode == COLOR_PICKER_MODE_HEX) editor_color_picker_hex_row(ctx, rgb24);
    editor_color_picker_sliders(ctx, c, h, s, v, bytes[0], bytes[1], bytes[2], hue_bytes[0], hue_bytes[1], hue_bytes[2]);
    Lyt_ElementId browse = cp_id("cp_browse", body.id.id), browser = cp_id("cp_browser", body.id.id);
    // A press outside the browser and its toggle closes the browser. The check runs before the
    // toggle is drawn, so the toggle's own press is left to flip it.
    if (st->browser_open && cp_pressed(ctx) && !Lyt_PointerOver(browser) && !Lyt_PointerOver(browse)) st->browser_open = 0;
    cp_palette_head(ctx, body.id.id, browse);
    editor_color_picker_swatches(ctx, c, rgb24, h);
    if (st->browser_open) editor_color_picker_browser(ctx, browser, rgb24, c, h);
    cp_close();  // body
    cp_close();  // popup
    // The swatch closes last because the popup was opened inside it.
    cp_close();  // swatch
}
