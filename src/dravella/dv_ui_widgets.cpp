/*
 * Provides the shared UI pieces for the race HUD and menus: text styles built from the display or
 * mono font, a clickable button, a blurred HUD panel, and the speedometer, lap timer, split and
 * status widgets. It also holds pure helpers that derive layout and strings. Most widgets open a
 * floating element on the root, submit it, add text children and close it, so each call must run
 * inside the UI frame, between the layout's open and close calls. Texts built during the frame are
 * copied into UI frame memory. dv_ui_button keeps its press across frames in `ui->pressed_id`.
 */
#include "dravella/dv_ui_widgets.h"

#include <math.h>
#include <string.h>

#include "dravella/dv_audio.h"
#include "dravella/dv_car.h"
#include "dravella/dv_trial.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/host/kx_window.h"
#include "engine/input_state.h"
#include "engine/ui/ui_pointer.h"
#include "engine/ui/ui_system.h"
#include "lib/allocator_arena_native.h"
#include "lib/thread_context.h"

static const f32 kDvUiWidgetsText[4] = {255, 247, 236, 255};
static const f32 kDvUiWidgetsDimText[4] = {255, 247, 236, 158};
static const f32 kDvUiWidgetsOrange[4] = {255, 179, 71, 255};
static const f32 kDvUiWidgetsRed[4] = {255, 90, 106, 255};
static const f32 kDvUiWidgetsGreen[4] = {93, 255, 160, 255};

static f32 dv_ui_widgets_clampf(f32 v, f32 lo, f32 hi) { return v < lo ? lo : (v > hi ? hi : v); }

// The length is taken with strlen, so `text` must be null-terminated and must outlive the frame,
// as string literals do.
static Lyt_String dv_lyt_string(const char* text) { return Lyt_String{1, (i32)strlen(text), text}; }
// A text made this frame: copied into UI frame memory so that it lives until the frame is drawn.
static Lyt_String dv_lyt_frame_text(const char* text, u32 length) {
    return Lyt_String{0, (i32)length, (const char*)ui_frame_copy(text, length)};
}
// Minimum and maximum are both `v`, which pins the axis to exactly that size.
static Lyt_SizingAxis dv_fixed(f32 v) { return Lyt_SizingAxis{v, v, LYT_SIZING_FIXED}; }

// A floating element attached to the root with the same point on both sides, at z-index 50,
// letting pointer input through: the placement of every race HUD element.
static void dv_hud_float(UIWidgetDesc* d, u32 point, f32 x, f32 y) {
    d->floating.attachTo = LYT_ATTACH_TO_ROOT;
    d->floating.attachPoints = Lyt_FloatingAttachPoints{point, point};
    d->floating.offset = Lyt_Vector2{x, y};
    d->floating.zIndex = 50;
    d->floating.pointerCaptureMode = 1;
}

// Attach-point values shared by the root-floating HUD elements below.
enum { DV_UI_WIDGETS_AT_CENTER_TOP = 3, DV_UI_WIDGETS_AT_CENTER_BOTTOM = 5, DV_UI_WIDGETS_AT_RIGHT_TOP = 6, DV_UI_WIDGETS_AT_RIGHT_BOTTOM = 8 };

// ---------------------------------------------------------------------------------------------
// Text styles

HudMsgTextStyle* dv_ui_text_style(HudMsgTextStyle* out, const DvUi* ui, u32 kind, f32 size, const f32 colour[4]) {
    memset(out, 0, sizeof *out);
    // Kinds up to DV_TEXT_DISPLAY_ITALIC use the display font at weight 900. The rest use the mono
    // font: weight 400 for DV_TEXT_MONO and 700 otherwise.
    const UIFontFamilyHandle family = kind <= DV_TEXT_DISPLAY_ITALIC ? ui->display_font : ui->mono_font;
    // The family is set only when the handle's upper 32 bits are non-zero, so an unset handle
    // leaves the default font.
    if (family >> 32) {
        out->family = (u8)(family & 63u);
        out->family_set = 1;
    }
    out->weight = kind <= DV_TEXT_DISPLAY_ITALIC ? 900 : (kind == DV_TEXT_MONO ? 400 : 700);
    out->italic = kind == DV_TEXT_DISPLAY_ITALIC ? 1u : 0u;
    out->font_size = size;
    memcpy(out->color, colour, sizeof out->color);
    out->wrap = LYT_TEXT_WRAP_NONE;
    return out;
}

Lyt_TextElementConfig* dv_style_banner_text(const DvUi* ui, Lyt_String text, u32 kind, f32 size, const f32 colour[4]) {
    HudMsgTextStyle s;
    dv_ui_text_style(&s, ui, kind, size, colour);
    s.shadows[0] = UITextShadow{0, 0, 0, 160, 0, 2, 6};
    return ui_text_styled(text, &s);
}

// Zero spacing and zero line height are passed through as they are.
static void dv_text(const DvUi* ui, Lyt_String text, u32 kind, f32 size, const f32 colour[4], f32 spacing = 0.0f,
                    f32 line_height = 0.0f) {
    HudMsgTextStyle s;
    dv_ui_text_style(&s, ui, kind, size, colour);
    s.letter_spacing = spacing;
    s.line_height = line_height;
    ui_text_styled(text, &s);
}

// ---------------------------------------------------------------------------------------------
// Button, panel, colours, hints

b32 dv_ui_button(DvUi* ui, const InputSystem* input, const char* id, const char* label, b32 primary, b32 enabled) {
    const Lyt_ElementId eid = ui_id(id);
    UIWidgetDesc d = {};
    d.id = eid;
    d.sizing.width = Lyt_SizingAxis{0, 0, LYT_SIZING_GROW};
    d.sizing.height = dv_fixed(44);
    d.padding = Lyt_Padding{14, 14, 10, 10};
    d.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_LEFT, LYT_ALIGN_Y_CENTER};
    d.backgroundColor = primary ? Lyt_Color{91, 57, 23, 210} : Lyt_Color{12, 19, 29, 205};
    d.border.color = primary ? Lyt_Color{255, 179, 71, 255} : Lyt_Color{100, 120, 140, 80};
    d.border.width = Lyt_BorderWidth{1, 1, 1, 1};
    d.cornerRadius = Lyt_CornerRadius{5, 5, 5, 5};
    Lyt__OpenElement();
    ui_widget_submit(&d);
    // A click needs three things: this button must have taken the press (recorded in
    // `ui->pressed_id`), the pointer must still hover it, and the left button must be released
    // this frame. Pressing on one button and releasing over another therefore does not click.
    const UIButtonState state = ui_button_state(input);
    b32 clicked = 0;
    // A disabled button records no press or hover, plays no sound and sets no cursor.
    if (enabled) {
        if (state.pressed) ui->pressed_id = eid.id;
        clicked = state.hovered && ui->pressed_id == eid.id && input && input->keys[KX_KEY_MOUSE_LEFT].released;
        if (state.hovered) {
            os_set_cursor(2);
            ui->hover_id = eid.id;
            // The hover click sounds only on the frame the hover moves onto this button, by
            // comparing with the previous frame's hover id.
            if (ui->hover_id_prev != eid.id) dv_audio_ui_click(ui->world);
            if (clicked) dv_audio_ui_sound(ui->world, 0);
        }
    }
    static const f32 kDisabled[4] = {135, 146, 157, 150};
    // Disabled buttons are greyed. Otherwise the label turns orange while hovered, or always for a
    // primary button.
    const f32* colour = !enabled ? kDisabled : (state.hovered || primary ? kDvUiWidgetsOrange : kDvUiWidgetsText);
    dv_text(ui, dv_lyt_string(label), DV_TEXT_MONO_BOLD, 12, colour);
    Lyt__CloseElement();
    return clicked;
}

UIWidgetDesc* dv_ui_hud_panel(Lyt_ElementId id, const DvUiFloating* floating, const DvUiPanelLayout* layout, f32 opacity,
                              const f32 translate[2]) {
    // The descriptor lives in thread scratch memory rather than on the stack, so it can be
    // returned. Callers submit it right away, as dv_ui_timer and dv_ui_split do.
    UIWidgetDesc* d = (UIWidgetDesc*)arena_alloc(tctx_scratch(nullptr), sizeof(UIWidgetDesc), 16, true);
    d->id = id;
    d->sizing = layout->sizing;
    d->padding = layout->padding;
    d->childGap = layout->child_gap;
    d->childAlignment = layout->align;
    d->layoutDirection = layout->direction;
    d->margin = {layout->margin[0], layout->margin[1], layout->margin[2], layout->margin[3]};
    d->floating = *floating;
    d->backgroundColor = Lyt_Color{10, 17, 27, 238};
    d->cornerRadius = Lyt_CornerRadius{6, 6, 6, 6};
    d->border.color = Lyt_Color{127, 147, 166, 100};
    d->border.width = Lyt_BorderWidth{1, 1, 1, 1};
    d->transform.enabled = 1;
    d->transform.scale = Lyt_Vector2{1, 1};
    d->transform.translate = Lyt_Vector2{translate[0], translate[1]};
    d->opacity.enabled = 1;
    d->opacity.value = opacity;
    d->shadows[0] = UIBoxShadow{20, 5, 15, 64, 0, 8, 24, 0, 0};
    d->backdrop.blur = 6;
    return d;
}

f32* dv_ui_medal_color(f32 out[4], u32 index) {
    static const f32 kMedal[4][4] = {{255, 165, 48, 255}, {80, 200, 255, 255}, {120, 230, 120, 255}, {190, 140, 255, 255}};
    // Indices 0 to 2 have their own colours; any larger index shares the fourth.
    memcpy(out, kMedal[index < 3 ? index : 3], 4 * sizeof(f32));
    return out;
}

void dv_ui_hint_colors(const DvUi* ui, Lyt_String key, Lyt_String label, f32 size, f32 line_height) {
    dv_text(ui, key, DV_TEXT_MONO_BOLD, size, kDvUiWidgetsText, 0.0f, line_height);
    dv_text(ui, label, DV_TEXT_MONO, size, kDvUiWidgetsDimText, 0.0f, line_height);
}

u32 dv_trial_best_lap_index(const DvTrial* trial) {
    // Only the first four players are considered. The value 4 means no player has a positive best
    // time.
    const u32 count = trial->duel_players < 4 ? trial->duel_players : 4u;
    u32 best = 4;
    for (u32 i = 0; i < count; ++i) {
        const f64 t = trial->duel_best[i];
        // Times of zero or less are skipped, and on a tie the earlier player is kept. For example,
        // bests {0, 62.1, 61.8} return 2.
        if (t > 0.0 && (best == 4 || t < trial->duel_best[best])) best = i;
    }
    return best;
}

static b32 dv_ui_replay_playing(const DvUi* ui) {
    const DvReplay* replay = (const DvReplay*)ecs_resource_get(ui->world, ecs_resource_find(ui->world, "DvReplay"));
    return replay && replay->playing;
}

// Gives 40 while a replay plays and 170 otherwise.
i32 dv_ui_replay_offset(const DvUi* ui) { return dv_ui_replay_playing(ui) ? 40 : 170; }

DvUiFloating* dv_ui_replay_layout(DvUiFloating* out, const DvUi* ui, const DvHudLayout* layout) {
    memset(out, 0, sizeof *out);
    out->attachTo = LYT_ATTACH_TO_ROOT;
    out->zIndex = 80;
    // The alternate placement is used only while a replay plays on a layout wider than 1000; it is
    // then offset past the left inset and margin.
    if (!dv_ui_replay_playing(ui) || layout->width <= 1000.0f) {
        out->attachPoints = Lyt_FloatingAttachPoints{4, 4};
    } else {
        out->attachPoints = Lyt_FloatingAttachPoints{1, 1};
        out->offset = Lyt_Vector2{layout->inset_left + layout->margin + 24.0f, 0.0f};
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Speedometer, lap timer, split, status

void dv_ui_speedo_panel(DvUi* ui, const DvHud* hud, const DvHudLayout* layout) {
    const b32 touch = layout->touch != 0;
    // On touch the gauge is a fixed 110. Otherwise it is 15% of the width, clamped to 150..200; a
    // width of 1280 gives 192.
    const f32 s = touch ? 110.0f : dv_ui_widgets_clampf(15.0f * layout->width_pct, 150.0f, 200.0f);
    UIWidgetDesc d = {};
    d.id = ui_id("DvSpeedo");
    d.sizing.width = dv_fixed(s);
    d.sizing.height = dv_fixed(s);
    d.layoutDirection = LYT_OVERLAY;
    if (touch) {
        // The 110 box is centred under the minimap on the right: half of the size difference
        // shifts it inward, and its top sits 8 below the minimap.
        dv_hud_float(&d, DV_UI_WIDGETS_AT_RIGHT_TOP, -(layout->margin + layout->inset_right + (layout->minimap_size - 110.0f) * 0.5f),
                     layout->margin + layout->inset_top + layout->minimap_size + 8.0f);
    } else {
        dv_hud_float(&d, DV_UI_WIDGETS_AT_RIGHT_BOTTOM, -(layout->margin + layout->inset_right), -(layout->margin + layout->inset_bottom));
    }
    Lyt__OpenElement();
    ui_widget_submit(&d);

    // The gauge: the speedometer pipeline over a box 1.4 times the panel, centred on it.
    f32* uniforms = (f32*)ui_frame_alloc(16);
    uniforms[0] = hud->speed_fraction < 1.0f ? hud->speed_fraction : 1.0f;
    uniforms[1] = 6.0f;
    uniforms[2] = 140.0f;
    uniforms[3] = -20.0f;
    UIWidgetDesc arc = {};
    arc.id = ui_id("DvSpeedoArc");
    arc.sizing.width = dv_fixed(1.4f * s);
    arc.sizing.height = dv_fixed(1.4f * s);
    arc.transform.enabled = 1;
    arc.transform.scale = Lyt_Vector2{1, 1};
    // The box is 1.4 s wide and is moved up and left by 0.2 s on each axis, so its centre matches
    // the panel's.
    arc.transform.translate = Lyt_Vector2{-0.2f * s, -0.2f * s};
    arc.pipeline = ui->speedo_pipeline;
    arc.uniforms = uniforms;
    arc.uniform_size = 16;
    Lyt__OpenElement();
    ui_widget_submit(&arc);
    Lyt__CloseElement();

    UIWidgetDesc column = {};
    column.sizing.width = Lyt_SizingAxis{0, 0, LYT_SIZING_GROW};
    column.sizing.height = Lyt_SizingAxis{0, 0, LYT_SIZING_GROW};
    column.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_CENTER, LYT_ALIGN_Y_CENTER};
    column.layoutDirection = LYT_TOP_TO_BOTTOM;
    Lyt__OpenElement();
    ui_widget_submit(&column);
    char number[16];
    u32 n = 0;
    u32 v = hud->speed_kmh;
    char digits[16];
    // Uses do-while so that a speed of 0 still produces the digit "0". The digits come out lowest
    // first and are reversed into `number`.
    do {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    for (u32 i = 0; i < n; ++i) number[i] = digits[n - 1 - i];
    HudMsgTextStyle big;
    // Touch uses 30. Otherwise the size is 4.2% of the width, clamped to 38..56; 1280 gives 53.76.
    dv_ui_text_style(&big, ui, DV_TEXT_MONO_BOLD, touch ? 30.0f : dv_ui_widgets_clampf(4.2f * layout->width_pct, 38.0f, 56.0f), kDvUiWidgetsText);
    big.shadows[0] = UITextShadow{0, 0, 0, 77, 0, 3, 0};
    // `number` has no terminator; the explicit length and the frame copy carry it.
    ui_text_styled(dv_lyt_frame_text(number, n), &big);
    dv_text(ui, dv_lyt_string("KM/H"), DV_TEXT_DISPLAY, 11, kDvUiWidgetsDimText, 2.42f);
    UIWidgetDesc hover = {};
    hover.padding.top = 6;
    Lyt__OpenElement();
    ui_widget_submit(&hover);
    dv_text(ui, dv_lyt_string("HOVER"), DV_TEXT_MONO_BOLD, 18, kDvUiWidgetsOrange);
    Lyt__CloseElement();
    Lyt__CloseElement();

    Lyt__CloseElement();
}

static Lyt_String dv_hud_string(const String64Bytes* s) {
    // At most 63 bytes of the stored text are used.
    const u32 n = s->len < 63 ? s->len : 63u;
    return dv_lyt_frame_text(s->value, n);
}

void dv_ui_timer(DvUi* ui, const DvHud* hud, const DvHudLayout* layout) {
    DvUiFloating f = {};
    f.attachTo = LYT_ATTACH_TO_ROOT;
    f.attachPoints = Lyt_FloatingAttachPoints{DV_UI_WIDGETS_AT_CENTER_TOP, DV_UI_WIDGETS_AT_CENTER_TOP};
    f.offset = Lyt_Vector2{0, layout->inset_top + layout->margin};
    f.zIndex = 50;
    f.pointerCaptureMode = 1;
    DvUiPanelLayout l = {};
    // The panel fits its content but is never narrower than 230.
    l.sizing.width = Lyt_SizingAxis{230, 0, LYT_SIZING_FIT};
    l.padding = Lyt_Padding{26, 26, 8, 10};
    l.align = Lyt_ChildAlignment{LYT_ALIGN_X_CENTER, LYT_ALIGN_Y_TOP};
    static const f32 kNoMove[2] = {0, 0};
    Lyt__OpenElement();
    ui_widget_submit(dv_ui_hud_panel(ui_id("DvTimer"), &f, &l, 1.0f, kNoMove));
    UIWidgetDesc column = {};
    column.layoutDirection = LYT_TOP_TO_BOTTOM;
    column.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_CENTER, LYT_ALIGN_Y_TOP};
    Lyt__OpenElement();
    ui_widget_submit(&column);
    dv_text(ui, dv_lyt_string("LAP TIME"), DV_TEXT_DISPLAY, 11, kDvUiWidgetsDimText, 2.42f);
    // The size is 3.4% of the width, clamped to 28..44: 1280 gives 43.52. Letter spacing scales
    // with it.
    const f32 size = dv_ui_widgets_clampf(3.4f * layout->width_pct, 28.0f, 44.0f);
    HudMsgTextStyle s;
    dv_ui_text_style(&s, ui, DV_TEXT_MONO_BOLD, size, kDvUiWidgetsText);
    s.letter_spacing = 0.02f * size;
    s.line_height = size;
    s.shadows[0] = UITextShadow{0, 0, 0, 64, 0, 2, 0};
    ui_text_styled(dv_hud_string(&hud->lap_time_text), &s);
    Lyt__CloseElement();
    Lyt__CloseElement();
}

static UIEasing dv_ui_fade_easing(void) {
    UIEasing e = {};
    e.kind = UI_EASE_CUBIC_BEZIER;
    e.x1 = 0.25f, e.y1 = 0.1f, e.x2 = 0.25f, e.y2 = 1.0f;
    return e;
}

void dv_ui_split(DvUi* ui, const DvHud* hud, const DvHudLayout* layout) {
    // Fades over 0.25 s toward 1 while a split is active and toward 0 afterwards. Once fully faded
    // nothing is drawn.
    const f32 v = ui_anim_tween(&ui->split_tween, hud->split_active ? 1.0f : 0.0f, 0.25f, dv_ui_fade_easing(), layout->dt);
    if (!(v > 0.0f)) return;
    DvUiFloating f = {};
    f.attachTo = LYT_ATTACH_TO_ROOT;
    f.attachPoints = Lyt_FloatingAttachPoints{DV_UI_WIDGETS_AT_CENTER_TOP, DV_UI_WIDGETS_AT_CENTER_TOP};
    f.offset = Lyt_Vector2{0, layout->inset_top + layout->margin + 86.0f};
    f.zIndex = 50;
    f.pointerCaptureMode = 1;
    DvUiPanelLayout l = {};
    l.padding = Lyt_Padding{18, 18, 6, 6};
    l.direction = LYT_LEFT_TO_RIGHT;
    // The panel slides down 4 units as it fades in, using the same value as its opacity.
    const f32 move[2] = {0.0f, 4.0f * v};
    Lyt__OpenElement();
    ui_widget_submit(dv_ui_hud_panel(ui_id("DvSplit"), &f, &l, v, move));
    dv_text(ui, dv_hud_string(&hud->split_text), DV_TEXT_MONO_BOLD, 20, kDvUiWidgetsText);
    if (hud->split_has_delta) {
        dv_text(ui, dv_lyt_string(" "), DV_TEXT_MONO_BOLD, 20, kDvUiWidgetsText);
        // The delta is green when ahead and red when behind.
        dv_text(ui, dv_hud_string(&hud->split_delta_text), DV_TEXT_MONO_BOLD, 20, hud->split_ahead ? kDvUiWidgetsGreen : kDvUiWidgetsRed);
    }
    Lyt__CloseElement();
}

// Copies the text uppercased (ASCII only) and collapses runs of spaces into one, so "lap  2"
// becomes "LAP 2". A leading space is kept. It writes at most capacity - 1 characters plus a
// terminator, writes nothing when capacity is 0, and returns the count without the terminator.
u32 dv_ui_status_caps(const char* text, u32 length, char* out, u32 capacity) {
    u32 n = 0;
    for (u32 i = 0; i < length && n + 1 < capacity; ++i) {
        char c = text[i];
        if (c == ' ' && n > 0 && out[n - 1] == ' ') continue;
        if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
        out[n++] = c;
    }
    if (capacity) out[n] = 0;
    return n;
}

void dv_ui_status(DvUi* ui, const DvHud* hud, const DvHudLayout* layout) {
    const f32 v = ui_anim_tween(&ui->status_tween, hud->status_visible ? 1.0f : 0.0f, 0.3f, dv_ui_fade_easing(), layout->dt);
    // Nothing is drawn while the text is empty, even when the fade is non-zero.
    if (!(v > 0.0f) || hud->status_text.len == 0) return;
    UIWidgetDesc d = {};
    d.id = ui_id("DvStatus");
    dv_hud_float(&d, DV_UI_WIDGETS_AT_CENTER_BOTTOM, 0.0f, -(layout->margin + layout->inset_bottom));
    d.opacity.enabled = 1;
    d.opacity.value = v;
    Lyt__OpenElement();
    ui_widget_submit(&d);
    char caps[64];
    // The source is capped at 63 bytes, so with the terminator it fits the 64-byte buffer.
    const u32 n = dv_ui_status_caps(hud->status_text.value, hud->status_text.len < 63 ? hud->status_text.len : 63u, caps,
                                    sizeof caps);
    dv_text(ui, dv_lyt_frame_text(caps, n), DV_TEXT_MONO, 12, kDvUiWidgetsDimText, 1.2f);
    Lyt__CloseElement();
}

// ---------------------------------------------------------------------------------------------
// Pure parts of the root

DvHudLayout* dv_hud_layout(DvHudLayout* out, u32 width, u32 height, b32 touch, const f32 insets[4], f32 dt) {
    DvHudLayout* l = out;
    memset(l, 0, sizeof *l);
    l->width = (f32)width;
    l->height = (f32)height;
    l->width_pct = l->width * 0.01f;
    l->height_pct = l->height * 0.01f;
    l->touch = touch ? 1u : 0u;
    // Touch uses a fixed margin of 20. Otherwise it is 2.4% of the width, clamped to 14..32; 1280
    // gives 30.72.
    l->margin = touch ? 20.0f : dv_ui_widgets_clampf(l->width * 0.024f, 14.0f, 32.0f);
    l->compact = width <= 700 ? 1u : 0u;
    // The insets arrive in the order top, left, bottom, right.
    l->inset_top = insets[0];
    l->inset_left = insets[1];
    l->inset_bottom = insets[2];
    l->inset_right = insets[3];
    // The minimap is 130 on touch, else 14% of the width clamped to 130..190; 1280 gives 179.2.
    l->minimap_size = touch ? 130.0f : dv_ui_widgets_clampf(l->width * 0.14f, 130.0f, 190.0f);
    l->dt = dt;
    return l;
}

const char* dv_ui_drift_prompt(f32 c) {
    // Two windows, [0.75, 0.97) and [1.65, 1.87), show the perfect prompt. Any other value from
    // 0.75 up asks for release; for example, 1.0 gives "RELEASE FOR TURBO".
    if ((c >= 0.75f && c < 0.97f) || (c >= 1.65f && c < 1.87f)) return "PERFECT / RELEASE";
    if (c >= 0.75f) return "RELEASE FOR TURBO";
    return "DRIFT";
}

const char* dv_ui_radio_line(u32 speaker_pilot, u32 line_kind) {
    static const char* const kLines[12] = {
        "Keep that view. It's all you're getting.",
        "Borrowed lead. I'll collect it back.",
        "Touch my rig again. See what happens.",
        "You blinked. I won.",
        "Cute pass. Terrible timing.",
        "Those fins cost more than your ship.",
        "Big engines. Bigger problems for you.",
        "Run. I like the chase.",
        "That your best hit?",
        "Passing complete. Pride damage detected.",
        "Lead disputed. Revenge calculated.",
        "Collision recorded. Payment will hurt.",
    };
    // Computed in 64 bits so that no pilot or kind can wrap the index back into the table.
    const u64 index = (u64)speaker_pilot * 3u + line_kind;
    // Three lines per pilot, chosen by kind. For example, pilot 2 with kind 1 gives index 7. Any
    // index past 10 falls to the last line.
    return kLines[index > 10 ? 11 : index];
}

const char* dv_ui_radio_speaker(u32 speaker_slot, u32 speaker_pilot) {
    // A non-zero slot uses that slot's call sign. Slot 0 names the pilot, and any unlisted pilot
    // number, including 0, gets "VEDU".
    if (speaker_slot != 0) return dv_pilot_call_sign(speaker_slot);
    switch (speaker_pilot) {
    case 1: return "NYX";
    case 2: return "BRAKK";
    case 3: return "UNIT 7";
    default: return "VEDU";
    }
}

u32 dv_ui_contract_count(u32 banked, u32 drift_boosts) {
    // The sum is done in 64 bits so it cannot wrap, then capped at 6.
    const u64 n = (u64)banked + drift_boosts;
    return n < 6 ? (u32)n : 6u;
}
