/*
 * Turns the screen state that the world UI systems left in each element's WorldUiScreen into UI
 * declarations for the current frame. world_ui_draw walks one cached query over every element and
 * sends each kind to its own builder. Each builder opens a floating outer element through
 * world_ui_outer, submits it, adds its children and closes every element it opened. Text goes
 * through world_ui_text_length, so no more than 63 bytes are shown and a UTF-8 sequence is never
 * cut in half. Pop-ups also time their pop-in, travel and fade from their WorldUiPopup age through
 * world_ui_ease_out.
 */
#include "gameplay/world_ui/world_ui_draw.h"

#include <math.h>
#include <string.h>

#include "engine/ecs/ecs_query.h"
#include "engine/ecs/ecs_table.h"
#include "engine/input_state.h"
#include "engine/kx_command_registry.h"
#include "engine/ui/ui_system.h"
#include "gameplay/widget/widget.h"


// ---------------------------------------------------------------------------------------------
// Pure parts

static f32 world_ui_bezier_x(f32 t) { return 1.74f * t * t - 0.74f * t * t * t; }

// The Bezier's x(t) is solved for t by Newton steps that start at t = x, and the result is the
// curve's y(t) = 3t² − 2t³. NaN and any x at or below 0 give 0, and x at or above 1 gives 1.
f32 world_ui_ease_out(f32 x) {
    if (!(x > 0.0f)) return 0.0f;
    if (x >= 1.0f) return 1.0f;
    f32 t = x;
    b32 solved = 0;
    // There are at most seven Newton steps. The slope is the derivative of world_ui_bezier_x, and
    // a slope near zero stops the loop early because the step would blow up.
    for (u32 i = 0; i < 7; ++i) {
        const f32 err = world_ui_bezier_x(t) - x;
        if (fabsf(err) < 0.000001f) {
            solved = 1;
            break;
        }
        const f32 slope = 3.48f * t - 2.22f * t * t;
        if (fabsf(slope) < 0.000001f) break;
        t -= err / slope;
    }
    if (!solved) solved = fabsf(world_ui_bezier_x(t) - x) < 0.000001f;
    // If Newton did not reach the tolerance, or it left [0, 1], the code falls back to bisection.
    // This works because x(t) only grows on that range, so an x(t) below the target moves the low
    // end up.
    if (!solved || t < 0.0f || t > 1.0f) {
        f32 lo = 0.0f, hi = 1.0f;
        t = 0.5f;
        for (u32 i = 0; i < 32; ++i) {
            t = (lo + hi) * 0.5f;
            const f32 err = world_ui_bezier_x(t) - x;
            if (fabsf(err) < 0.000001f) break;
            if (err < 0.0f) lo = t;
            else hi = t;
        }
    }
    // The clamp keeps rounding from pushing the result slightly outside 0..1.
    return fminf(fmaxf(3.0f * t * t - 2.0f * t * t * t, 0.0f), 1.0f);
}

// First the length is capped at 63. Then the code steps back over at most three continuation bytes
// (10xxxxxx) to find the lead byte of the last sequence. For example, with 63 bytes where byte 61
// is a three-byte lead, 61 + 3 = 64 > 63, so 61 is returned. A stray continuation byte or an
// invalid lead counts as one byte, so the length stays as it is.
u32 world_ui_text_length(const String64Bytes* s) {
    u32 n = s->len < 63u ? s->len : 63u;
    if (!n) return 0;
    // The last sequence that starts inside the kept bytes must also end inside them.
    u32 lead = n - 1;
    while (lead > 0 && n - lead < 4 && ((u8)s->value[lead] & 0xC0) == 0x80) --lead;
    const u8 b = (u8)s->value[lead];
    const u32 need = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
    return lead + need <= n ? n : lead;
}

// ---------------------------------------------------------------------------------------------
// Declaration helpers

static Lyt_Color world_ui_color(const f32 c[4]) { return Lyt_Color{c[0], c[1], c[2], c[3]}; }

// The label's colour as a text colour: red, green and blue on 0..255, opaque.
static void world_ui_label_color(HudMsgTextStyle* style, const ColorF32* c) {
    // The label's alpha is not used here: the text is always opaque, and the element's opacity
    // carries the fade.
    style->color[0] = c->r * 255.0f;
    style->color[1] = c->g * 255.0f;
    style->color[2] = c->b * 255.0f;
    style->color[3] = 255.0f;
}

static void world_ui_text(const String64Bytes* s, const HudMsgTextStyle* style) {
    const u32 n = world_ui_text_length(s);
    Lyt_String text = {};
    text.length = (i32)n;
    // Only the n kept bytes are copied into frame memory, and the length is passed with them, so
    // the label can change after the call.
    text.chars = (const char*)ui_frame_copy(s->value, n);
    ui_text_styled(text, style);
}

static void world_ui_text_cstr(const char* s, const HudMsgTextStyle* style) {
    Lyt_String text = {};
    // This pointer is not copied, so the string has to outlive the UI frame. The key names passed
    // in below are constant strings.
    text.isStaticallyAllocated = 1;
    text.length = (i32)strlen(s);
    text.chars = s;
    ui_text_styled(text, style);
}

// The outer element of every kind: floating on the root at (x, y), out of the pointer's way.
static UiWidgetDesc world_ui_outer(const char* name, EcsEntity e, f32 x, f32 y, u32 attach, const WorldUiStyle* style,
                                   f32 opacity) {
    UiWidgetDesc d = {};
    // The id combines the kind's name with the entity index, so each entity gets its own element
    // for each kind.
    d.id = ui_idi(name, ecs_entity_index(e));
    d.floating.offset = Lyt_Vector2{x, y};
    d.floating.attachTo = LYT_ATTACH_TO_ROOT;
    d.floating.attachPoints = Lyt_FloatingAttachPoints{attach, 0};
    d.floating.pointerCaptureMode = 1;
    d.floating.zIndex = style->z_index;
    d.pointerMode = 1;
    d.opacity.enabled = 1;
    d.opacity.value = opacity;
    return d;
}

static Lyt_SizingAxis world_ui_fixed(f32 v) { return Lyt_SizingAxis{v, v, LYT_SIZING_FIXED}; }

static void world_ui_nametag(EcsEntity e, const WorldUiLabel* label, const WorldUiScreen* s, const WorldUiStyle* style) {
    // The bar is shown only when both of its sizes are positive. It is always shown in fill mode
    // ALWAYS, and in mode ON_HIT only while fill_hold is still larger than fill_age.
    const b32 bar = style->bar_width > 0.0f && style->bar_height > 0.0f &&
                    (label->fill_mode == WORLD_UI_FILL_ALWAYS ||
                     (label->fill_mode == WORLD_UI_FILL_ON_HIT && label->fill_hold > label->fill_age));
    UiWidgetDesc d = world_ui_outer("WorldUiNametag", e, s->x, s->y + s->stack_offset, style->nametag_attach, style, s->alpha);
    d.layoutDirection = LYT_TOP_TO_BOTTOM;
    d.childAlignment.x = LYT_ALIGN_X_CENTER;
    d.childGap = (u16)(i32)style->nametag_gap;
    // Every open here is matched by a close further down: outer, then track, then fill. An
    // unbalanced pair would nest the next element inside this one.
    Lyt__OpenElement();
    ui_widget_submit(&d);
    HudMsgTextStyle name = style->name_text;
    world_ui_label_color(&name, &label->color);
    world_ui_text(&label->text, &name);
    if (world_ui_text_length(&label->sub)) world_ui_text(&label->sub, &style->sub_text);
    if (bar) {
        UiWidgetDesc track = {};
        track.sizing.width = world_ui_fixed(style->bar_width);
        track.sizing.height = world_ui_fixed(style->bar_height);
        track.backgroundColor = world_ui_color(style->bar_track);
        Lyt__OpenElement();
        ui_widget_submit(&track);
        UiWidgetDesc fill = {};
        // The fill takes a percentage of the track's width, with the value clamped to 0..1, and
        // grows to the track's height.
        fill.sizing.width = Lyt_SizingAxis{fminf(fmaxf(label->fill, 0.0f), 1.0f), 0.0f, LYT_SIZING_PERCENT};
        fill.sizing.height = Lyt_SizingAxis{0.0f, 0.0f, LYT_SIZING_GROW};
        fill.backgroundColor = world_ui_color(style->bar_fill);
        Lyt__OpenElement();
        ui_widget_submit(&fill);
        Lyt__CloseElement();
        Lyt__CloseElement();
    }
    Lyt__CloseElement();
}

static void world_ui_popup(EcsEntity e, const WorldUiLabel* label, const WorldUiScreen* s, const WorldUiPopup* p,
                           const WorldUiStyle* style) {
    // A lifetime that is zero, negative or NaN draws nothing. The same goes for an age outside [0,
    // lifetime): once age reaches lifetime, the pop-up vanishes even before its entity is deleted.
    if (!(p->lifetime > 0.0f)) return;
    const f32 f = p->age / p->lifetime;
    if (!(f >= 0.0f && f < 1.0f)) return;
    f32 ox, oy, scale, factor;
    // While popping in, the offset eases from (start_x, start_y) to zero, the scale eases from
    // start_scale to 1 and the opacity rises with it. For example, with lifetime 1, in_fraction
    // 0.2 and age 0.1, the eased input is 0.5.
    if (p->in_fraction > 0.0f && f < p->in_fraction) {
        const f32 g = world_ui_ease_out(f / p->in_fraction);
        ox = (1.0f - g) * p->start_x;
        oy = (1.0f - g) * p->start_y;
        scale = p->start_scale + (1.0f - p->start_scale) * g;
        factor = g;
    } else {
        // q is the share of the time after pop-in that has passed. The 0.0001 floor keeps the
        // division finite when in_fraction is 1 or more.
        const f32 q = fminf(fmaxf((f - p->in_fraction) / fmaxf(1.0f - p->in_fraction, 0.0001f), 0.0f), 1.0f);
        const f32 moved = world_ui_ease_out(q);
        ox = moved * p->travel_x;
        oy = moved * p->travel_y;
        scale = 1.0f;
        factor = 1.0f;
        // Fading is only checked after pop-in. So a fade_fraction below in_fraction starts the
        // fade when pop-in ends, and the fade starts partway through.
        if (f > p->fade_fraction) {
            const f32 r = fminf(fmaxf((f - p->fade_fraction) / fmaxf(1.0f - p->fade_fraction, 0.0001f), 0.0f), 1.0f);
            factor = 1.0f - world_ui_ease_out(r);
        }
    }
    UiWidgetDesc d = world_ui_outer("WorldUiPopup", e, s->x + ox, s->y + s->stack_offset + oy, style->popup_attach, style,
                                    factor * s->alpha);
    d.transform.enabled = 1;
    d.transform.scale = Lyt_Vector2{scale, scale};
    Lyt__OpenElement();
    ui_widget_submit(&d);
    HudMsgTextStyle text = style->popup_text;
    world_ui_label_color(&text, &label->color);
    if (style->popup_outline_scale > 0.0f) {
        memcpy(text.text_extra, style->popup_outline_color, sizeof text.text_extra);
        // The outline width is the outline scale times the font size, clamped to 1..10 and
        // truncated. For example, 0.1 × 24 = 2.4 gives 2.
        text.config_word = (u16)(i32)fminf(fmaxf(style->popup_outline_scale * text.font_size, 1.0f), 10.0f);
    }
    world_ui_text(&label->text, &text);
    Lyt__CloseElement();
}

static void world_ui_prompt(EcsEntity e, const WorldUiLabel* label, const WorldUiScreen* s, const WorldUiPrompt* prompt,
                            const WorldUiStyle* style) {
    UiWidgetDesc d = world_ui_outer("WorldUiPrompt", e, s->x, s->y + s->stack_offset, style->prompt_attach, style, s->alpha);
    d.layoutDirection = LYT_LEFT_TO_RIGHT;
    d.childAlignment.y = LYT_ALIGN_Y_CENTER;
    const f32 px = truncf(style->prompt_padding_x), py = truncf(style->prompt_padding_y);
    d.margin = {px, px, py, py};
    d.childGap = (u16)(i32)style->prompt_gap;
    d.backgroundColor = world_ui_color(style->prompt_background);
    d.cornerRadius = Lyt_CornerRadius{style->prompt_radius, style->prompt_radius, style->prompt_radius, style->prompt_radius};
    d.border.color = world_ui_color(style->prompt_border);
    d.border.width = Lyt_BorderWidth{1, 1, 1, 1};
    d.border.betweenChildren = 0.0f;
    Lyt__OpenElement();
    ui_widget_submit(&d);
    // The key cap is left out for any key outside the key table, which keeps the kx_key_names
    // lookup in range.
    if (prompt->key < KX_KEY_COUNT) {
        UiWidgetDesc cap = {};
        cap.sizing.width = world_ui_fixed(style->key_cap_width);
        cap.sizing.height = world_ui_fixed(style->key_cap_height);
        cap.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_CENTER, LYT_ALIGN_Y_CENTER};
        const f32* o = style->key_cap_outline;
        cap.shadows[0] = UiShadow{o[0], o[1], o[2], o[3], 0.0f, 0.0f, 0.0f, 1.5f, 1};
        Lyt__OpenElement();
        ui_widget_submit(&cap);
        world_ui_text_cstr(kx_key_names[prompt->key], &style->key_text);
        Lyt__CloseElement();
    }
    UiWidgetDesc column = {};
    column.layoutDirection = LYT_LEFT_TO_RIGHT;
    Lyt__OpenElement();
    ui_widget_submit(&column);
    HudMsgTextStyle text = style->prompt_text;
    // A label colour with zero alpha keeps the colour of the style's prompt text.
    if (label->color.a > 0.0f) world_ui_label_color(&text, &label->color);
    world_ui_text(&label->text, &text);
    if (world_ui_text_length(&label->sub)) world_ui_text(&label->sub, &style->prompt_sub_text);
    Lyt__CloseElement();
    Lyt__CloseElement();
}

static void world_ui_pin(EcsEntity e, const WorldUiLabel* label, const WorldUiScreen* s, const WorldUiStyle* style) {
    UiWidgetDesc d = world_ui_outer("WorldUiPin", e, s->x, s->y + s->stack_offset, style->pin_attach, style, s->alpha);
    d.sizing.width = world_ui_fixed(style->pin_diameter);
    d.sizing.height = world_ui_fixed(style->pin_diameter);
    // A corner radius of half the diameter turns the square into a circle.
    const f32 r = style->pin_diameter * 0.5f;
    d.cornerRadius = Lyt_CornerRadius{r, r, r, r};
    d.backgroundColor = world_ui_color(style->pin_color);
    d.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_CENTER, LYT_ALIGN_Y_CENTER};
    Lyt__OpenElement();
    ui_widget_submit(&d);
    world_ui_text(&label->text, &style->pin_text);
    Lyt__CloseElement();
}

// ---------------------------------------------------------------------------------------------
// The frame's declarations

static const EcsTerm kDrawTerms[] = {
    ECS_TERM(WorldUi, ECS_ACCESS_READ, ECS_TERM_REQUIRED),          ECS_TERM(WorldUiLabel, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
    ECS_TERM(WorldUiScreen, ECS_ACCESS_READ, ECS_TERM_REQUIRED),    ECS_TERM(WorldUiPopup, ECS_ACCESS_READ, ECS_TERM_OPTIONAL),
    ECS_TERM(WorldUiPrompt, ECS_ACCESS_READ, ECS_TERM_OPTIONAL),
};

static u32 g_draw_world_id;
static EcsQuery g_draw_query;

void world_ui_draw(EcsWorld* w, const WorldUiStyle* style) {
    // The query is cached for one world at a time. Drawing a different world builds and registers
    // it again.
    if (g_draw_world_id != w->id) {
        g_draw_world_id = w->id;
        ecs_query_init(&g_draw_query, w, kDrawTerms, KX_ARRAY_COUNT(kDrawTerms));
        ecs_query_register(&g_draw_query);
    }
    EcsIter it;
    ecs_iter_init(&it, &g_draw_query);
    while (ecs_iter_next(&it)) {
        const WorldUi* uis = (const WorldUi*)ecs_iter_column(&it, 0);
        const WorldUiLabel* labels = (const WorldUiLabel*)ecs_iter_column(&it, 1);
        const WorldUiScreen* screens = (const WorldUiScreen*)ecs_iter_column(&it, 2);
        // The optional columns are null when a table lacks them. So pop-ups without WorldUiPopup
        // and prompts without WorldUiPrompt are skipped below.
        const WorldUiPopup* popups = (const WorldUiPopup*)ecs_iter_column(&it, 3);
        const WorldUiPrompt* prompts = (const WorldUiPrompt*)ecs_iter_column(&it, 4);
        for (u32 i = 0; i < it.count; ++i) {
            const u32 kind = uis[i].kind;
            // The kind < 32 check keeps the shift defined. A NaN or zero alpha means the element
            // is fully faded out. A mask bit set for a kind beyond PIN falls through to the
            // default case.
            if (kind >= 32 || !(style->kind_mask & (1u << kind)) || !(screens[i].alpha > 0.0f)) continue;
            const EcsEntity e = it.entities[i];
            switch (kind) {
                case WORLD_UI_NAMETAG: world_ui_nametag(e, &labels[i], &screens[i], style); break;
                case WORLD_UI_POPUP:
                    if (popups) world_ui_popup(e, &labels[i], &screens[i], &popups[i], style);
                    break;
                case WORLD_UI_PROMPT:
                    if (prompts) world_ui_prompt(e, &labels[i], &screens[i], &prompts[i], style);
                    break;
                case WORLD_UI_PIN: world_ui_pin(e, &labels[i], &screens[i], style); break;
                default: break;
            }
        }
    }
}
