// Widget declarations, element extensions and paints.
#include "engine/ui/ui_widget.h"

#include <math.h>
#include <string.h>

#include "engine/ui/ui_system.h"
#include "lib/allocator_arena_native.h"

// Turns a widget description into a layout declaration and, when the description uses anything the
// declaration cannot hold, attaches an extension record allocated in frame storage. The extension
// record is tagged so that ui_element_ext can later recognise it from the command's user data. At
// frame end, ui_paint_list_reset empties the arena-backed paint list. ui_build_element_paints then
// appends the paint records for each element's backdrop and its gradient or background layers, and
// stores their position in that element's record. The skew limit keeps tan() finite, since it
// diverges at 90 degrees.
static const f32 UI_SKEW_LIMIT = 89.9f;
static const f32 UI_DEG_TO_RAD = 0.017453292519943295f;

static u8 ui_flag(u32 v) { return v ? 1 : 0; }

// Margins are u16 in the declaration: truncated toward zero, held to 0..65535.
static u16 ui_margin(f32 v) {
    // The negated test also sends NaN to 0; for example 3.7 becomes 3, -2 becomes 0 and 70000
    // becomes 65535.
    if (!(v > 0.0f)) return 0;
    if (v >= 65535.0f) return 65535;
    return (u16)v;
}

static b32 ui_has_layers(const UIWidgetDesc* w) { return w->backgrounds && w->backgrounds->count >= 1; }

static void ui_widget_transform(const UIWidgetDesc* w, Lyt_ElementDeclaration* d) {
    if (!w->transform.enabled) return;
    // Skew is clamped before tan(), so 89.9 degrees gives a shear of about 573 rather than an
    // infinite one.
    f32 sx = fminf(fmaxf(w->transform.skew_x, -UI_SKEW_LIMIT), UI_SKEW_LIMIT);
    f32 sy = fminf(fmaxf(w->transform.skew_y, -UI_SKEW_LIMIT), UI_SKEW_LIMIT);
    f32 tx = tanf(sx * UI_DEG_TO_RAD);
    f32 ty = tanf(sy * UI_DEG_TO_RAD);
    f32 c = cosf(w->transform.rotation * UI_DEG_TO_RAD);
    f32 s = sinf(w->transform.rotation * UI_DEG_TO_RAD);
    d->transform.enabled = 1;
    // These four entries are the rotation matrix times the skew matrix [[1, tx], [ty, 1]]; with no
    // skew they reduce to c, s, -s, c.
    d->transform.matrix[0] = c - ty * s;
    d->transform.matrix[1] = ty * c + s;
    d->transform.matrix[2] = tx * c - s;
    d->transform.matrix[3] = tx * s + c;
    d->transform.translate = w->transform.translate;
    d->transform.origin = w->transform.origin;
    // A scale of exactly 0 is read as 1, so a description that enables the transform but leaves
    // scale zeroed is not collapsed.
    d->transform.scale.x = w->transform.scale.x == 0.0f ? 1.0f : w->transform.scale.x;
    d->transform.scale.y = w->transform.scale.y == 0.0f ? 1.0f : w->transform.scale.y;
    // The flag is set only when an input lay strictly beyond the limit, that is, when clamping
    // changed it.
    d->skewClamped = (fabsf(w->transform.skew_x) > UI_SKEW_LIMIT || fabsf(w->transform.skew_y) > UI_SKEW_LIMIT) ? 1 : 0;
}

static UIElementExt* ui_widget_ext(const UIWidgetDesc* w, b32 layers, b32 backdrop) {
    UIElementExt* e = (UIElementExt*)ui_frame_alloc(sizeof(UIElementExt));
    e->tag = UI_EXT_TAG;
    e->pipeline = w->pipeline;
    // The uniforms are copied so the caller's buffer need only live until submit; nothing is
    // copied unless both the pointer and the size are non-zero.
    if (w->uniforms && w->uniform_size) {
        void* copy = ui_frame_alloc(w->uniform_size);
        memcpy(copy, w->uniforms, w->uniform_size);
        e->uniforms = copy;
        e->uniform_size = w->uniform_size;
    }
    e->bindings = w->bindings;
    e->shape = w->shape;
    e->gradient = w->gradient;
    if (w->shadows[0].a != 0.0f) e->shadows[e->shadow_count++] = w->shadows[0];
    // Later shadows are copied up to the first one with zero alpha, with at most 4 kept in total:
    // alphas 0, 5, 5, 0, 5 keep shadows 1 and 2.
    for (u32 i = 1; i < UI_WIDGET_SHADOWS && w->shadows[i].a != 0.0f; ++i)
        if (e->shadow_count < UI_MAX_SHADOWS_KEPT) e->shadows[e->shadow_count++] = w->shadows[i];
    e->border_widths[0] = w->border.width.left;
    e->border_widths[1] = w->border.width.right;
    e->border_widths[2] = w->border.width.top;
    e->border_widths[3] = w->border.width.bottom;
    e->border_between = w->border.betweenChildren;
    e->border_attr = w->border.attr;
    e->radii[0] = w->cornerRadius.topLeft;
    e->radii[1] = w->cornerRadius.topRight;
    e->radii[2] = w->cornerRadius.bottomLeft;
    e->radii[3] = w->cornerRadius.bottomRight;
    // No fill is set only when nothing at all would draw into the rectangle; it pairs with the
    // alpha raise in ui_widget_to_node, while color keeps the declared alpha.
    e->no_fill = w->backgroundColor.a <= 0.0f && !layers && !backdrop && w->gradient.kind == 0 && !(w->pipeline.gen);
    e->color[0] = w->backgroundColor.r;
    e->color[1] = w->backgroundColor.g;
    e->color[2] = w->backgroundColor.b;
    e->color[3] = w->backgroundColor.a;
    if (layers) {
        UIBackgroundBlock* copy = (UIBackgroundBlock*)ui_frame_alloc(sizeof(UIBackgroundBlock));
        *copy = *w->backgrounds;
        copy->count = KX_MIN(copy->count, (u32)UI_MAX_BACKGROUND_LAYERS);
        e->backgrounds = copy;
    }
    e->backdrop_blur = fmaxf(w->backdrop.blur, 0.0f);
    // Strength defaults to 1 when not given, and a negative value becomes 0.
    e->backdrop_strength = w->backdrop.strength_given ? fmaxf(w->backdrop.strength, 0.0f) : 1.0f;
    e->has_backdrop = backdrop ? 1 : 0;
    // These -1 values mean "not yet": paint_command is set by ui_build_element_paints and
    // backdrop_job is set elsewhere.
    e->paint_command = -1;
    e->backdrop_job = -1;
    return e;
}

Lyt_ElementDeclaration ui_widget_to_node(const UIWidgetDesc* w) {
    Lyt_ElementDeclaration d = {};
    d.id = w->id;
    d.sizing = w->sizing;
    if (d.sizing.width.kind == LYT_SIZING_PERCENT) d.sizing.width.max = 0;
    if (d.sizing.height.kind == LYT_SIZING_PERCENT) d.sizing.height.max = 0;
    d.padding = w->padding;
    d.childGap = w->childGap;
    d.childAlignment = w->childAlignment;
    d.layoutDirection = w->layoutDirection;
    d.margin = Lyt_Margin{ui_margin(w->margin.left), ui_margin(w->margin.right), ui_margin(w->margin.top),
                          ui_margin(w->margin.bottom)};
    d.backgroundColor = w->backgroundColor;
    d.cornerRadius = w->cornerRadius;
    d.aspectRatio = w->aspectRatio;
    d.image = w->image;
    d.floating.offset = w->floating.offset;
    d.floating.expand = w->floating.expand;
    d.floating.parentId = 0;
    d.floating.zIndex = w->floating.zIndex;
    d.floating.attachPoints = w->floating.attachPoints;
    d.floating.pointerCaptureMode = w->floating.pointerCaptureMode;
    d.floating.attachTo = w->floating.attachTo;
    d.floating.clipTo = w->floating.clipTo;
    d.floating.keepInLayout = w->floating.keepInLayout;
    d.custom = nullptr;
    d.clip.horizontal = ui_flag(w->clip.horizontal);
    d.clip.vertical = ui_flag(w->clip.vertical);
    d.clip.fitChildrenX = ui_flag(w->clip.fitChildrenX);
    d.clip.fitChildrenY = ui_flag(w->clip.fitChildrenY);
    d.clip.childOffset = w->clip.childOffset;
    d.border.color = w->border.color;
    d.border.width = w->border.width;
    d.border.betweenChildren = w->border.betweenChildren;
    d.border.overlay = ui_flag(w->border.overlay);
    d.pointerMode = w->pointerMode;
    d.opacity.enabled = ui_flag(w->opacity.enabled);
    d.opacity.value = w->opacity.value;

    b32 pipeline = w->pipeline.gen != 0;
    b32 gradient = w->gradient.kind != 0;
    b32 shadows = w->shadows[0].a != 0.0f || w->shadows[1].a != 0.0f;
    b32 layers = ui_has_layers(w);
    b32 backdrop = w->backdrop.blur > 0.0f || w->backdrop.strength_given;
    // A shape value or border attribute needs a record but no rectangle of its own, so those two
    // appear in needs_ext and not in needs_rect.
    b32 needs_ext = pipeline || gradient || shadows || w->shape != 0.0f || layers || backdrop || w->border.attr != 0;
    b32 needs_rect = pipeline || gradient || shadows || layers || backdrop;
    // Raising alpha to 1 makes the layout emit a rectangle command for elements whose fill comes
    // from the record; the record was built from the description, so it keeps the true alpha.
    if (needs_rect && d.backgroundColor.a <= 0.0f) d.backgroundColor.a = 1.0f;
    d.userData = needs_ext ? ui_widget_ext(w, layers, backdrop) : nullptr;

    ui_widget_transform(w, &d);
    // A clip path needs at least three points; it is copied into frame storage and capped at 8
    // points.
    if (w->clip_path.pointCount >= 3) {
        Lyt_ClipPath* path = (Lyt_ClipPath*)ui_frame_alloc(sizeof(Lyt_ClipPath));
        *path = w->clip_path;
        path->pointCount = KX_MIN(path->pointCount, 8u);
        d.clipPath = path;
    }
    return d;
}

void ui_widget_submit(const UIWidgetDesc* desc) { Lyt__ConfigureOpenElement(ui_widget_to_node(desc)); }

UIElementExt* ui_element_ext(void* user_data) {
    UIElementExt* e = (UIElementExt*)user_data;
    // The tag check tells extension records apart from any other user data; null gives null.
    return e && e->tag == UI_EXT_TAG ? e : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Paints

enum { UI_PAINT_LIST_INITIAL = 64 };

void ui_paint_list_reset(UISystem* ui) {
    // Resetting the arena frees the previous frame's list along with everything else in that
    // arena.
    arena_reset(ui->paint_arena);
    ui->paints = (UIPaint*)arena_alloc(ui->paint_arena, UI_PAINT_LIST_INITIAL * sizeof(UIPaint), 16, 0);
    ui->paint_capacity = UI_PAINT_LIST_INITIAL;
    ui->paint_count = 0;
}

static void ui_paint_push(UISystem* ui, const UIPaint* p) {
    if (ui->paint_count == ui->paint_capacity) {
        // Capacity doubles, for example 64 to 128; it starts at 8 if the list was never reset.
        u32 grown = ui->paint_capacity ? ui->paint_capacity * 2 : 8;
        ui->paints = ui->paints ? (UIPaint*)arena_realloc(ui->paint_arena, ui->paints, (u64)grown * sizeof(UIPaint), 0)
                                : (UIPaint*)arena_alloc(ui->paint_arena, (u64)grown * sizeof(UIPaint), 16, 0);
        ui->paint_capacity = grown;
    }
    ui->paints[ui->paint_count++] = *p;
}

UIPaint ui_paint_from_gradient(const UIGradient* g, f32 f) {
    UIPaint p = {};
    u32 n = g->stop_count;
    u32 t = KX_MIN(KX_MAX(n, 1u), 4u);
    // Missing stops repeat the last one: 2 stops read slots 0, 1, 1, 1; 3 stops read 0, 1, 2, 2; 0
    // or 1 stops read slot 0 four times with a count of 1.
    const u32 slots[4] = {0, n > 1 ? 1u : 0u, n > 2 ? 2u : t - 1, n > 3 ? 3u : t - 1};
    for (u32 i = 0; i < 4; ++i) {
        const UIGradientStop* s = &g->stops[slots[i]];
        p.stop_colors[i][0] = s->r / 255.0f;
        p.stop_colors[i][1] = s->g / 255.0f;
        p.stop_colors[i][2] = s->b / 255.0f;
        // Only alpha is clamped to 0..255; the colour channels are divided by 255 without
        // clamping.
        p.stop_colors[i][3] = fminf(fmaxf(s->a, 0.0f), 255.0f) / 255.0f;
        p.stop_positions[i] = s->position;
        // Stop lengths are scaled by the pixel factor, turning layout units into target pixels.
        p.stop_lengths[i] = g->stop_lengths[slots[i]] * f;
    }
    p.kind = g->kind;
    p.value = g->value;
    p.stop_count = t;
    // flag_a gives bit 0 and mode is shifted up by one: flag_a = 1 with mode = 2 gives 5.
    p.flags = (g->flag_a ? 1u : 0u) | g->mode * 2;
    p.center_x = g->has_center ? g->center_x : 0.5f;
    p.center_y = g->has_center ? g->center_y : 0.5f;
    p.switch_value = g->flag_b ? 1.0f : 0.0f;
    return p;
}

// The scale of a command's transform: the column lengths (m00, m11 when axis-aligned); 0 for a
// degenerate transform.
static void ui_transform_scale(const Lyt_Transform2D* t, f32* sx, f32* sy) {
    // Axis-aligned transforms use the diagonal directly, which keeps a mirroring negative sign;
    // the general path below returns positive column lengths.
    if (t->m10 == 0.0f && t->m01 == 0.0f) {
        *sx = t->m00;
        *sy = t->m11;
        return;
    }
    f32 det = t->m11 * t->m00 - t->m01 * t->m10;
    f32 len0 = sqrtf(t->m00 * t->m00 + t->m10 * t->m10);
    f32 len1 = sqrtf(t->m01 * t->m01 + t->m11 * t->m11);
    // The degeneracy test is relative to the column lengths, so it detects near-parallel columns
    // at any scale.
    if (fabsf(det) <= 1e-6f * len0 * len1) {
        *sx = *sy = 0.0f;
        return;
    }
    *sx = len0;
    *sy = len1;
}

static u32 ui_layer_repeat(u32 declared) {
    switch (declared) {
        case 0: return 3;
        case 2: return 1;
        case 3: return 2;
        default: return 0;
    }
}

void ui_build_element_paints(UISystem* ui, const Lyt_RenderCommand* cmd, i32 command_index, UIElementExt* ext) {
    u32 first = ui->paint_count;
    u32 flags = 0;
    u32 layers = 0;
    // The backdrop record goes first, so it sits at paint_first whenever the backdrop flag is set.
    if (ext->backdrop_job >= 0) {
        UIPaint p = {};
        p.kind = UI_PAINT_KIND_BACKDROP;
        p.value = ext->backdrop_strength;
        ui_paint_push(ui, &p);
        flags = UI_PAINT_BACKDROP;
    }
    f32 sx, sy;
    ui_transform_scale(&cmd->transform, &sx, &sy);
    f32 dpr = ui->dpr;
    // The factor is dpr times the mean scale: dpr 2 with a unit scale gives 2, and a degenerate
    // transform gives 0.
    f32 f = dpr * (sx + sy) / 2.0f;
    // A gradient fill wins over background layers; an element gets one or the other, never both.
    if (ext->gradient.kind != 0 && ext->gradient.stop_count > 0) {
        UIPaint p = ui_paint_from_gradient(&ext->gradient, f);
        ui_paint_push(ui, &p);
        flags += UI_PAINT_GRADIENT;
    } else if (ext->backgrounds) {
        const Lyt_BoundingBox* box = &cmd->boundingBox;
        // This is the content box in target pixels: a width of 100 with 2 + 2 borders, dpr 2 and
        // sx 1 gives 192.
        f32 cw = fmaxf((box->width - ext->border_widths[0] - ext->border_widths[1]) * dpr * sx, 0.0f);
        f32 ch = fmaxf((box->height - ext->border_widths[2] - ext->border_widths[3]) * dpr * sy, 0.0f);
        u32 count = KX_MIN(ext->backgrounds->count, (u32)UI_MAX_BACKGROUND_LAYERS);
        for (u32 i = 0; i < count; ++i) {
            const UIBackgroundLayer* l = &ext->backgrounds->layers[i];
            // Layers without a gradient are skipped and not counted, so layer_count can be less
            // than the declared count.
            if (l->gradient.kind == 0 || l->gradient.stop_count == 0) continue;
            UIPaint p = ui_paint_from_gradient(&l->gradient, f);
            f32 w = l->width > 0.0f ? l->width * dpr * sx : cw;
            f32 h = l->height > 0.0f ? l->height * dpr * sy : ch;
            // The layer sits at align times the free space, shifted past the left border plus its
            // offset: cw 192, w 100, align 0.5, border 2 and dpr 2 give 46 + 4 = 50.
            p.layer_x = (cw - w) * l->align_x + (ext->border_widths[0] + l->offset_x) * dpr * sx;
            p.layer_y = (ch - h) * l->align_y + (ext->border_widths[2] + l->offset_y) * dpr * sy;
            p.layer_w = w;
            p.layer_h = h;
            p.repeat = ui_layer_repeat(l->repeat);
            ui_paint_push(ui, &p);
            layers += 1;
        }
        if (layers) flags += UI_PAINT_LAYERS;
    }
    // Together with paint_first and paint_flags, this lets the element's records be found: one
    // backdrop record if that flag is set, then either one gradient record or layer_count layer
    // records.
    ext->paint_command = command_index;
    ext->paint_first = first;
    ext->layer_count = layers;
    ext->paint_flags = flags;
}
