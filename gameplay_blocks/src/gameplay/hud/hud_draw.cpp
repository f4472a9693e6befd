/*
 * Declares one HUD message channel into the UI layout. hud_msg_draw opens a floating panel
 * (hud_panel), adds an optional badge (hud_badge) and a column of title and subtitle lines
 * (hud_text_column), then closes the panel. The panel's opacity, slide offset or pop scale comes
 * from the channel's state and alpha through cubic Bézier timing curves solved by hud_msg_bezier.
 * Each text is split at newlines into at most eight lines, and a line holding asterisks becomes a
 * row of segments alternating between its style and the emphasis style. Each element opened by
 * hud_open is closed with Lyt__CloseElement in reverse order.
 */
#include "gameplay/hud/hud_draw.h"

#include <math.h>
#include <string.h>

#include "engine/ui/ui_system.h"
#include "lib/log.h"

// Thickness in pixels of the badge's ring, used on all four sides.
static const f32 HUD_BADGE_RING = 1.5f;

// ---------------------------------------------------------------------------------------------
// Timing curves

static f32 hud_bezier_axis(f32 t, f32 p1, f32 p2) {
    // One coordinate of the Bézier with end values 0 and 1 and control values p1 and p2 at
    // parameter t.
    const f32 u = 1.0f - t;
    return 3.0f * u * u * t * p1 + 3.0f * u * t * t * p2 + t * t * t;
}

// The derivative of hud_bezier_axis with respect to t, used as the Newton step's slope.
static f32 hud_bezier_slope(f32 t, f32 p1, f32 p2) {
    const f32 u = 1.0f - t;
    return 3.0f * u * u * p1 + 6.0f * u * t * (p2 - p1) + 3.0f * t * t * (1.0f - p2);
}

f32 hud_msg_bezier(f32 x, f32 x1, f32 y1, f32 x2, f32 y2) {
    if (x >= 1.0f) return 1.0f;
    // Zero, negative and NaN x give 0.
    if (!(x > 0.0f)) return 0.0f;
    // The curve's x is close to t for moderate controls, so t = x is the first guess.
    f32 t = x;
    b32 solved = 0;
    for (u32 i = 0; i < 8; ++i) {
        const f32 err = hud_bezier_axis(t, x1, x2) - x;
        if (fabsf(err) < 1e-6f) {
            solved = 1;
            break;
        }
        const f32 slope = hud_bezier_slope(t, x1, x2);
        // A flat slope would make the Newton step blow up, so the loop stops and the check below
        // decides.
        if (fabsf(slope) < 1e-6f) break;
        t -= err / slope;
    }
    // The last Newton step is not tested inside the loop, so its result is checked once more here.
    if (!solved) solved = fabsf(hud_bezier_axis(t, x1, x2) - x) < 1e-6f;
    // Bisection keeps the half where x(t) is still below x; 32 halvings narrow t far below float
    // precision, provided x(t) rises with t.
    if (!solved || !(t >= 0.0f && t <= 1.0f)) {
        f32 lo = 0.0f, hi = 1.0f;
        for (u32 i = 0; i < 32; ++i) {
            t = 0.5f * (lo + hi);
            if (hud_bezier_axis(t, x1, x2) < x) lo = t;
            else hi = t;
        }
    }
    // The answer is the y coordinate at the solved t.
    return hud_bezier_axis(t, y1, y2);
}

static f32 hud_clamp(f32 v, f32 lo, f32 hi) { return v < lo ? lo : v > hi ? hi : v; }

f32 hud_msg_ease(f32 x) { return hud_clamp(hud_msg_bezier(x, 0.25f, 0.1f, 0.25f, 1.0f), 0.0f, 1.0f); }

// The pop curve's second control has y 1.2, so it overshoots 1; the clamp keeps that overshoot for
// the scale.
static f32 hud_msg_pop(f32 x) { return hud_clamp(hud_msg_bezier(x, 0.2f, 0.9f, 0.3f, 1.2f), 0.0f, 1.2f); }

f32 hud_msg_visibility(u32 state, f32 alpha) {
    // A fading-out channel's alpha falls toward 0, so the mirrored curve runs the ease backwards:
    // alpha 1 gives 1, alpha 0 gives 0.
    return state == HUD_MSG_FADING_OUT ? 1.0f - hud_msg_ease(1.0f - alpha) : hud_msg_ease(alpha);
}

// ---------------------------------------------------------------------------------------------
// Declarations

static u16 hud_u16(f32 v) {
    // Zero, negative and NaN give 0; values past the u16 range saturate at 65535.
    if (!(v > 0.0f)) return 0;
    return v >= 65535.0f ? (u16)65535 : (u16)v;
}

static Lyt_Color hud_color(const f32 c[4]) { return Lyt_Color{c[0], c[1], c[2], c[3]}; }

static Lyt_String hud_string(const char* chars, u32 length) { return Lyt_String{0, (i32)length, chars}; }

// Opens an element and submits its descriptor; each call needs a matching Lyt__CloseElement.
static void hud_open(const UIWidgetDesc* d) {
    Lyt__OpenElement();
    ui_widget_submit(d);
}

static void hud_panel(const HudMsgStyle* st, const UISystem* ui, u32 channel, u32 state, f32 alpha) {
    const f32 v = hud_msg_visibility(state, alpha);
    f32 scale = 1.0f, opacity = v;
    Lyt_Vector2 translate = {0.0f, 0.0f};
    if (st->animation == HUD_MSG_ANIM_SLIDE) {
        // The panel moves from the slide offset when hidden to its place when fully visible; slide
        // (0, 40) at visibility 0.25 gives (0, 30).
        translate = Lyt_Vector2{(1.0f - v) * st->slide[0], (1.0f - v) * st->slide[1]};
    } else if (st->animation == HUD_MSG_ANIM_POP) {
        // Pop uses the raw alpha, not the visibility; opacity follows the curve clamped to 1 while
        // the scale keeps the overshoot: pop_scale 0.5 at r = 1.2 gives 1.1.
        const f32 r = hud_msg_pop(alpha);
        const f32 from = st->pop_scale > 0.0f ? st->pop_scale : 1.0f;
        opacity = hud_clamp(r, 0.0f, 1.0f);
        scale = from + (1.0f - from) * r;
    }
    UIWidgetDesc d = {};
    d.id = ui_idi("HudMsg", channel);
    d.floating.attachTo = LYT_ATTACH_TO_ROOT;
    // Anchor fractions of the layout size plus pixel offsets: width 1920, anchor 0.5 and offset
    // −10 give x = 950.
    d.floating.offset = Lyt_Vector2{(f32)ui->width * st->anchor[0] + st->offset[0],
                                    (f32)ui->height * st->anchor[1] + st->offset[1]};
    d.floating.attachPoints = Lyt_FloatingAttachPoints{st->attach_element, st->attach_parent};
    d.floating.zIndex = st->z_index;
    d.floating.pointerCaptureMode = 1;
    d.pointerMode = 1;
    d.sizing.width = Lyt_SizingAxis{0.0f, st->max_width > 0.0f ? st->max_width : 0.0f, LYT_SIZING_FIT};
    d.sizing.height = Lyt_SizingAxis{0.0f, 0.0f, LYT_SIZING_FIT};
    d.layoutDirection = LYT_LEFT_TO_RIGHT;
    d.childAlignment.y = LYT_ALIGN_Y_CENTER;
    d.childGap = hud_u16(st->gap);
    d.backgroundColor = hud_color(st->background);
    d.border.color = hud_color(st->border_color);
    d.border.width = Lyt_BorderWidth{st->border_width[0], st->border_width[1], st->border_width[2], st->border_width[3]};
    d.border.betweenChildren = st->border_width[4];
    d.border.overlay = st->border_inside;
    d.border.attr = (i32)st->style_word;
    d.cornerRadius = Lyt_CornerRadius{st->radius, st->radius, st->radius, st->radius};
    d.margin.left = st->inset[0];
    d.margin.right = st->inset[1];
    d.margin.top = st->inset[2];
    d.margin.bottom = st->inset[3];
    d.backdrop.blur = st->backdrop_radius;
    // Only the first shadow slot is filled.
    d.shadows[0] = st->shadow;
    d.transform.enabled = 1;
    d.transform.scale = Lyt_Vector2{scale, scale};
    d.transform.translate = translate;
    d.transform.skew_x = st->skew_x;
    d.opacity.enabled = 1;
    d.opacity.value = opacity;
    // The panel stays open so the badge and text column nest inside it; hud_msg_draw closes it.
    hud_open(&d);
}

static void hud_badge(const HudMsgStyle* st, const HudMessage* m) {
    UIWidgetDesc d = {};
    d.sizing.width = Lyt_SizingAxis{st->badge_width, st->badge_width, LYT_SIZING_FIXED};
    d.sizing.height = Lyt_SizingAxis{st->badge_height, st->badge_height, LYT_SIZING_FIXED};
    d.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_CENTER, LYT_ALIGN_Y_CENTER};
    d.border.color = hud_color(st->badge_color);
    d.border.width = Lyt_BorderWidth{HUD_BADGE_RING, HUD_BADGE_RING, HUD_BADGE_RING, HUD_BADGE_RING};
    d.border.overlay = 1;
    hud_open(&d);
    // The badge length is capped at its field size, so no bytes past the array are read.
    ui_text_styled(hud_string(m->badge, KX_MIN(m->badge_len, (u32)HUD_MSG_BADGE_BYTES)), &st->badge_text);
    Lyt__CloseElement();
}

// The line's bytes, upper-cased into frame memory when asked.
static const char* hud_line_bytes(const char* text, u32 length, u32 upper) {
    // Without upper-casing, or for an empty text, the caller's bytes are used as they are and
    // nothing is allocated.
    if (!upper || length == 0) return text;
    char* copy = (char*)ui_frame_alloc(length);
    // Only ASCII a to z change; UTF-8 sequence bytes are 0x80 or above and pass through untouched.
    for (u32 i = 0; i < length; ++i) copy[i] = text[i] >= 'a' && text[i] <= 'z' ? (char)(text[i] - 'a' + 'A') : text[i];
    return copy;
}

// A line with asterisks: a row of segments alternating between the line's style and the emphasis.
static void hud_line_row(const char* line, u32 length, u32 index, const HudMsgTextStyle* style,
                         const HudMsgTextStyle* emphasis) {
    UIWidgetDesc d = {};
    d.id = ui_idi("HudMsgLine", index);
    d.layoutDirection = LYT_LEFT_TO_RIGHT;
    hud_open(&d);
    // The emphasis style is used only when its font_size is positive; otherwise every segment
    // takes the line's style.
    const HudMsgTextStyle* second = emphasis->font_size > 0.0f ? emphasis : style;
    u32 start = 0, segment = 0;
    // i == length acts as a closing asterisk so the last segment is flushed; even segments take
    // the line's style and odd ones the emphasis. "a*b*c" gives a, then b emphasised, then c;
    // empty segments are skipped but still counted, and the asterisks themselves are dropped.
    for (u32 i = 0; i <= length; ++i) {
        if (i < length && line[i] != '*') continue;
        if (i > start) ui_text_styled(hud_string(line + start, i - start), segment % 2 ? second : style);
        segment++;
        start = i + 1;
    }
    Lyt__CloseElement();
}

// Declares up to eight lines of a text; line n takes the id index first_index + n.
static void hud_lines(const char* text, u32 length, u32 first_index, const HudMsgTextStyle* style,
                      const HudMsgTextStyle* emphasis, u32 upper) {
    const char* bytes = hud_line_bytes(text, length, upper);
    u32 start = 0, line = 0;
    // i == length flushes the last line, so a trailing newline adds an empty line; lines past the
    // eighth are dropped.
    for (u32 i = 0; i <= length && line < HUD_MSG_MAX_LINES; ++i) {
        if (i < length && bytes[i] != '\n') continue;
        const char* at = bytes + start;
        const u32 n = i - start;
        // Only lines holding an asterisk get their own row element and id; plain lines are bare
        // text in the column.
        if (memchr(at, '*', n)) hud_line_row(at, n, first_index + line, style, emphasis);
        else ui_text_styled(hud_string(at, n), style);
        line++;
        start = i + 1;
    }
}

static const HudMsgTextStyle* hud_kind_style(const HudMsgTextStyle* kind, const HudMsgTextStyle* fallback) {
    return kind->font_size > 0.0f ? kind : fallback;
}

static void hud_text_column(const HudMsgStyle* st, const HudMessage* m, u32 channel) {
    // A kind past the table takes the last kind's styles.
    const u32 kind = KX_MIN(m->kind, (u32)HUD_MSG_KINDS - 1);
    const HudMsgTextStyle* title = hud_kind_style(&st->kinds[kind].title, &st->title);
    const HudMsgTextStyle* subtitle = hud_kind_style(&st->kinds[kind].subtitle, &st->subtitle);
    // The title style's alignment sets both the title and the subtitle column.
    const u32 align_x = title->align == 1 ? LYT_ALIGN_X_CENTER : LYT_ALIGN_X_LEFT;
    UIWidgetDesc d = {};
    d.id = ui_idi("HudMsgText", channel);
    d.layoutDirection = LYT_TOP_TO_BOTTOM;
    d.childAlignment.x = align_x;
    hud_open(&d);
    hud_lines(m->title, KX_MIN(m->title_len, (u32)HUD_MSG_TITLE_BYTES), channel * 2 * HUD_MSG_MAX_LINES, title,
              &st->emphasis, st->title_upper);
    if (m->subtitle_len != 0) {
        UIWidgetDesc block = {};
        block.layoutDirection = LYT_TOP_TO_BOTTOM;
        block.childAlignment.x = align_x;
        // The gap goes through hud_u16, so it is cut to whole pixels and negatives become 0.
        block.padding.top = (f32)hud_u16(st->subtitle_gap);
        hud_open(&block);
        hud_lines(m->subtitle, KX_MIN(m->subtitle_len, (u32)HUD_MSG_SUBTITLE_BYTES),
                  (channel * 2 + 1) * HUD_MSG_MAX_LINES, subtitle, &st->emphasis, st->subtitle_upper);
        Lyt__CloseElement();
    }
    Lyt__CloseElement();
}

void hud_msg_draw(const HudMessages* messages, const UISystem* ui, u32 channel, const HudMsgStyle* style) {
    KX_ASSERTF(channel < HUD_MSG_CHANNELS, "assert triggered: hud_msg_draw: channel out of range");
    const HudMsgChannel* c = &messages->channels[channel];
    // A NaN alpha is skipped as well.
    if (c->state == HUD_MSG_EMPTY || !(c->alpha > 0.0f)) return;
    hud_panel(style, ui, channel, c->state, c->alpha);
    if (c->current.badge_len != 0) hud_badge(style, &c->current);
    hud_text_column(style, &c->current, channel);
    // Closes the panel that hud_panel left open.
    Lyt__CloseElement();
}
