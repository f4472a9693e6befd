// Easing curves, the menu open and close animation, and the delayed tooltip.
#include <math.h>

#include "engine/editor/editor_internal.h"
#include "gameplay/hud/hud_text.h"

// A cubic Bezier from (0, 0) to (1, 1) as polynomials: x(s) = ((ax s + bx) s + cx) s, y alike.
struct EditorBezier {
    f32 ax, bx, cx;
    f32 ay, by, cy;
};

static const EditorBezier EDITOR_EASE_MENU = {1.0f, -0.6f, 0.6f, 0.4f, -1.8f, 2.4f};   // (0.2, 0.8), (0.2, 1.0)
static const EditorBezier EDITOR_EASE_FADE = {1.0f, -0.75f, 0.75f, -1.7f, 2.4f, 0.3f};  // (0.25, 0.1), (0.25, 1.0)
static const f32 EDITOR_EASE_EPSILON = 1e-6f;
static const f32 EDITOR_FADE_SECONDS = 0.16f;
static const f32 EDITOR_SLIDE_SECONDS = 0.2f;
static const f32 EDITOR_TOOLTIP_DELAY = 0.5f;

static f32 editor_bezier_x(const EditorBezier* b, f32 s) { return ((b->ax * s + b->bx) * s + b->cx) * s; }
static f32 editor_bezier_y(const EditorBezier* b, f32 s) { return ((b->ay * s + b->by) * s + b->cy) * s; }
static f32 editor_bezier_dx(const EditorBezier* b, f32 s) { return (3.0f * b->ax * s + 2.0f * b->bx) * s + b->cx; }

// Finds the parameter s whose x(s) equals t, then returns y(s) clamped to 0..1; t at or below 0,
// or NaN, gives 0 and t at or above 1 gives 1. Newton's method runs first, up to seven steps, and
// its answer is kept only when it converges inside 0..1; otherwise bisection over 0..1, starting
// from s = t, takes over. Example on the menu curve: t = 0.5 gives s ≈ 0.7245 and y ≈ 0.95.
static f32 editor_bezier_solve(const EditorBezier* b, f32 t) {
    if (!(t > 0.0f)) return 0.0f;
    if (t >= 1.0f) return 1.0f;
    f32 s = t;
    b32 solved = 0;
    // When x(t) already matches t, Newton is skipped and the bisection stops at once on s = t.
    if (fabsf(editor_bezier_x(b, t) - t) >= EDITOR_EASE_EPSILON) {
        for (int i = 0; i < 7; ++i) {
            f32 d = editor_bezier_dx(b, s);
            if (fabsf(d) < EDITOR_EASE_EPSILON) break;
            s -= (editor_bezier_x(b, s) - t) / d;
            if (fabsf(editor_bezier_x(b, s) - t) < EDITOR_EASE_EPSILON) {
                solved = s >= 0.0f && s <= 1.0f;
                break;
            }
        }
    }
    if (!solved) {
        f32 lo = 0.0f, hi = 1.0f;
        s = t;
        for (int i = 0; i < 32; ++i) {
            f32 x = editor_bezier_x(b, s);
            if (fabsf(x - t) < EDITOR_EASE_EPSILON) break;
            if (x < t)
                lo = s;
            else
                hi = s;
            s = 0.5f * (lo + hi);
        }
    }
    f32 y = editor_bezier_y(b, s);
    return y < 0.0f ? 0.0f : y > 1.0f ? 1.0f : y;
}

f32 editor_ease_bezier(f32 t) { return editor_bezier_solve(&EDITOR_EASE_MENU, t); }

// A retarget restarts from the current value at time 0, so a reversal mid-animation continues from
// where the value is; asking for the same target again leaves a running animation alone.
static void editor_track_target(EditorAnimTrack* k, f32 target, f32 duration) {
    if (target == k->to) return;
    *k = EditorAnimTrack{k->value, target, k->value, 0.0f, duration};
}

static void editor_track_advance(EditorAnimTrack* k, const EditorBezier* curve, f32 dt) {
    // Finished tracks and zero-duration tracks, such as a fresh toggle's, keep their value.
    if (!(k->time < k->duration) || !(k->duration > 0.0f)) return;
    k->time = KX_MIN(k->time + dt, k->duration);
    if (k->time >= k->duration) {
        k->value = k->to;
        return;
    }
    // Example: from 0 to 1 over 0.16 s, after 0.08 s the fraction 0.5 goes through the curve and
    // the value becomes its eased output.
    k->value = k->from + (k->to - k->from) * editor_bezier_solve(curve, k->time / k->duration);
}

EditorAnimToggleResult editor_anim_toggle(EditorAnimToggle* a, u32 on, f32 distance, f32 dt) {
    const f32 target = on ? 1.0f : 0.0f;
    // The first call snaps both tracks to the requested state, so a menu that starts open does not
    // animate in.
    if (!a->initialised) {
        a->fade = EditorAnimTrack{target, target, target, 0.0f, 0.0f};
        a->slide = a->fade;
        a->initialised = 1;
    }
    a->last = on;
    editor_track_target(&a->fade, target, EDITOR_FADE_SECONDS);
    editor_track_target(&a->slide, target, EDITOR_SLIDE_SECONDS);
    editor_track_advance(&a->fade, &EDITOR_EASE_FADE, dt);
    editor_track_advance(&a->slide, &EDITOR_EASE_MENU, dt);

    EditorAnimToggleResult r = {};
    r.on = on ? 1u : 0u;
    // The fade and slide run for 0.16 s and 0.2 s, so a closing menu stays visible until both
    // reach 0.
    r.visible = on || a->fade.value > 0.0f || a->slide.value > 0.0f;
    // Opacity and transform are set only while short of fully open, so a settled open menu carries
    // neither.
    if (a->fade.value < 1.0f) {
        r.opacity_set = 1;
        r.opacity = a->fade.value;
    }
    const f32 v = a->slide.value;
    if (v < 1.0f) {
        r.transform = 1;
        // Example: slide value 0 with distance 12 gives scale 0.97 and a translate of (0, 12); at
        // value 1 no transform is set.
        r.scale = Lyt_Vector2{0.97f + 0.03f * v, 0.97f + 0.03f * v};
        r.translate = Lyt_Vector2{0.0f, (1.0f - v) * distance};
        // A menu sliding up from below grows from its bottom edge; one dropping from above from its top.
        r.pivot = distance >= 0.0f ? Lyt_Vector2{0.5f, 1.0f} : Lyt_Vector2{0.5f, 0.0001f};
    }
    return r;
}

void editor_anim_toggle_style(UIWidgetDesc* d, const EditorAnimToggleResult* t) {
    if (!t) return;
    d->opacity.enabled = t->opacity_set;
    d->opacity.value = t->opacity;
    d->transform.enabled = t->transform;
    d->transform.scale = t->scale;
    d->transform.translate = t->translate;
    d->transform.origin = t->pivot;
    if (!t->on) d->floating.pointerCaptureMode = 1;
}

void editor_tooltip(EditorTooltip* tip, const EditorTheme* theme, Lyt_ElementId element, const char* text, f32 dt) {
    if (!tip) return;
    // Hover comes from the previous frame's layout. Leaving clears the record only when it was
    // timing this element, so several elements can share one record.
    if (!Lyt_PointerOver(element)) {
        if (tip->id == element.id) tip->id = 0;
        return;
    }
    if (tip->id != element.id) {
        tip->id = element.id;
        tip->time = 0.0f;
    }
    tip->time += dt;
    // The timer counts even without text or theme; the box appears after 0.5 s of continuous
    // hover.
    if (tip->time < EDITOR_TOOLTIP_DELAY || !text || !theme) return;

    UIWidgetDesc d = editor_desc(editor_local_id("tooltip", element.id));
    d.padding = Lyt_Padding{7, 7, 3, 4};
    d.backgroundColor = theme->tooltip_bg;
    editor_radius(&d, 5);
    d.floating.attachTo = LYT_ATTACH_TO_ELEMENT_WITH_ID;
    d.floating.attachPoints = Lyt_FloatingAttachPoints{3, 5};  // centre-top to the element's centre-bottom
    d.floating.offset = Lyt_Vector2{0, 6};
    d.floating.zIndex = 120;
    d.floating.pointerCaptureMode = 1;
    editor_border(&d, theme->tooltip_border, 1);
    d.shadows[0] = theme->tooltip_shadow;
    editor_open_on(&d, element.id);
    HudMsgTextStyle s = {};
    // The low 16 bits of the theme's font handle become the font id.
    s.font_id = (u16)(theme->font_ui & 0xFFFF);
    s.font_size = 11.0f;
    s.color[0] = theme->bright_text.r, s.color[1] = theme->bright_text.g;
    s.color[2] = theme->bright_text.b, s.color[3] = theme->bright_text.a;
    s.wrap = LYT_TEXT_WRAP_NONE;
    ui_text_styled(editor_str(text), &s);
    Lyt__CloseElement();
}
