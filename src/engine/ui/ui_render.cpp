/*
 * Turns the layout engine's render commands into GPU draws, in two walks over one frame's command
 * list. ui_prepare_commands runs first: it records the clipped screen rectangle each command
 * covers, builds paints, and plans backdrop captures from that coverage. ui_render then stages
 * quads in batches that flush on a texture change, a staging overflow, or any command that changes
 * GPU state: text, a custom pipeline, scissors or a backdrop capture. Both walks keep the same
 * clip stack of pixel rectangles. Each command's 2D transform is split into per-axis scale, an
 * offset and a rotation basis, which the quads and clip bounds use.
 */
#include "engine/ui/ui_render.h"

#include <math.h>
#include <string.h>

#include "engine/gpu/gpu_bindings.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_uniform.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/ui/ui_backdrop.h"
#include "engine/ui/ui_system.h"
#include "engine/ui/ui_text.h"
#include "engine/ui/ui_widget.h"
#include "lib/log.h"
#include "lib/thread_context.h"

// ---------------------------------------------------------------------------------------------
// Geometry

static const f32 k_identity_basis[4] = {1, 0, 0, 1};

UITransformParts ui_transform_decompose(const Lyt_RenderCommand* cmd) {
    const Lyt_Transform2D* m = &cmd->transform;
    UITransformParts t = {};
    memcpy(t.basis, k_identity_basis, sizeof t.basis);
    // Fast path for a transform with no shear or rotation: the diagonal is the scale and the
    // translation is the offset, with an identity basis.
    if (m->m10 == 0 && m->m01 == 0) {
        t.scale_x = m->m00;
        t.scale_y = m->m11;
        t.offset_x = m->tx;
        t.offset_y = m->ty;
        t.valid = 1;
        return t;
    }
    // Each column's length is the scale on that axis, and the normalised columns form the basis.
    // The offset is the translation passed through the matrix inverse and then scaled. Scaling and
    // offsetting the box and then rotating it by the basis therefore reproduces the full
    // transform.
    f32 det = m->m11 * m->m00 - m->m01 * m->m10;
    f32 len0 = sqrtf(m->m00 * m->m00 + m->m10 * m->m10);
    f32 len1 = sqrtf(m->m01 * m->m01 + m->m11 * m->m11);
    // The determinant is tested against the product of the column lengths, so the test does not
    // depend on overall scale.
    if (fabsf(det) <= 1e-6f * len0 * len1) return t;  // degenerate: scale 0, not valid
    t.scale_x = len0;
    t.scale_y = len1;
    t.basis[0] = m->m00 / len0;
    t.basis[1] = m->m10 / len0;
    t.basis[2] = m->m01 / len1;
    t.basis[3] = m->m11 / len1;
    t.offset_x = (m->m11 * m->tx - m->m01 * m->ty) * len0 / det;
    t.offset_y = (m->m00 * m->ty - m->m10 * m->tx) * len1 / det;
    t.rotated = 1;
    t.valid = 1;
    return t;
}

static Lyt_BoundingBox box_of(const Lyt_BoundingBox& b, const UITransformParts& t) {
    // An identity scale and offset returns the box unchanged, avoiding float rounding.
    if (t.scale_x == 1 && t.scale_y == 1 && t.offset_x == 0 && t.offset_y == 0) return b;
    return {b.x * t.scale_x + t.offset_x, b.y * t.scale_y + t.offset_y, b.width * t.scale_x, b.height * t.scale_y};
}

// Keeps the box's size and moves it so its centre sits at the rotated centre. The result is an
// axis-aligned box that custom pipelines receive.
static Lyt_BoundingBox box_centered(const Lyt_BoundingBox& b, const UITransformParts& t) {
    Lyt_BoundingBox r = box_of(b, t);
    if (!t.rotated) return r;
    f32 cx = r.x + r.width * 0.5f, cy = r.y + r.height * 0.5f;
    f32 rx = t.basis[0] * cx + t.basis[2] * cy, ry = t.basis[1] * cx + t.basis[3] * cy;
    r.x = rx - r.width * 0.5f;
    r.y = ry - r.height * 0.5f;
    return r;
}

Lyt_BoundingBox ui_command_box(const Lyt_RenderCommand* cmd) {
    return box_of(cmd->boundingBox, ui_transform_decompose(cmd));
}

Lyt_BoundingBox ui_command_box_centered(const Lyt_RenderCommand* cmd) {
    return box_centered(cmd->boundingBox, ui_transform_decompose(cmd));
}

// Keeps corner coordinates finite when a huge scale or an infinity reaches the min/max below.
static f32 clamp_coord(f32 v) { return v < -1e30f ? -1e30f : (v > 1e30f ? 1e30f : v); }

// Converts a layout box to pixels by the device pixel ratio and grows it by the margin on every
// side. For a rotated transform, it returns the axis-aligned bounds of the four rotated corners.
static UIRect bounds_of(const UISystem* ui, const UITransformParts& t, Lyt_BoundingBox box, f32 margin) {
    f32 d = ui->dpr;
    f32 x0 = box.x * d - margin, y0 = box.y * d - margin;
    f32 x1 = (box.x + box.width) * d + margin, y1 = (box.y + box.height) * d + margin;
    if (!t.rotated) return {x0, y0, x1 - x0, y1 - y0};
    const f32 xs[4] = {x0, x1, x0, x1}, ys[4] = {y0, y0, y1, y1};
    f32 lo_x = 1e30f, lo_y = 1e30f, hi_x = -1e30f, hi_y = -1e30f;
    for (u32 i = 0; i < 4; ++i) {
        f32 x = clamp_coord(t.basis[0] * xs[i] + t.basis[2] * ys[i]);
        f32 y = clamp_coord(t.basis[1] * xs[i] + t.basis[3] * ys[i]);
        lo_x = fminf(lo_x, x);
        lo_y = fminf(lo_y, y);
        hi_x = fmaxf(hi_x, x);
        hi_y = fmaxf(hi_y, y);
    }
    return {lo_x, lo_y, hi_x - lo_x, hi_y - lo_y};
}

UIRect ui_screen_bounds(const UISystem* ui, const Lyt_RenderCommand* cmd, Lyt_BoundingBox box, f32 margin) {
    return bounds_of(ui, ui_transform_decompose(cmd), box, margin);
}

// Gives the pixel reach of the outer shadows beyond the box; inset shadows add nothing and no
// outer shadow gives 0. For example, dx 4, dy -6, spread 2, blur 8 at scale 1 reach 6 + 2 + 12 + 2
// = 22.
f32 ui_box_shadow_extent(const UIElementExt* ext, f32 scale) {
    f32 reach = 0;
    b32 any = 0;
    u32 n = KX_MIN(ext->shadow_count, (u32)UI_MAX_SHADOWS_KEPT);
    for (u32 i = 0; i < n; ++i) {
        const UIBoxShadow* s = &ext->shadows[i];
        if (s->inset) continue;
        f32 r = (fmaxf(fabsf(s->dx), fabsf(s->dy)) + fmaxf(s->spread, 0.0f) + 1.5f * s->blur) * scale + 2.0f;
        reach = any ? fmaxf(reach, r) : r;
        any = 1;
    }
    return reach;
}

// Only these command kinds carry an element extension record in userData.
static b32 takes_ext(i32 type) {
    return type == LYT_RENDER_COMMAND_TYPE_RECTANGLE || type == LYT_RENDER_COMMAND_TYPE_BORDER ||
           type == LYT_RENDER_COMMAND_TYPE_IMAGE || type == LYT_RENDER_COMMAND_TYPE_SCISSOR_START;
}

// The command's extension record, or null (also for command kinds that carry none).
static UIElementExt* command_ext(const Lyt_RenderCommand* cmd) {
    return takes_ext(cmd->commandType) ? ui_element_ext(cmd->userData) : nullptr;
}

// Text userData is accepted as styled text only when its tag matches. Any other userData yields no
// styled record.
static const UITextStyled* command_styled(const Lyt_RenderCommand* cmd) {
    const UITextStyled* s = (const UITextStyled*)cmd->userData;
    return s && s->tag == UI_TEXT_STYLED_TAG ? s : nullptr;
}

// Every command gets at least a 1 pixel margin. Text grows by its outline plus half the font size,
// further by any text shadow, and by 2 pixels. Boxes with an extension record grow by their outer
// shadow reach plus 1. s is the mean axis scale in pixels.
static UIRect extent_of(const UISystem* ui, const Lyt_RenderCommand* cmd, const UITransformParts& t) {
    Lyt_BoundingBox box = box_of(cmd->boundingBox, t);
    f32 s = (t.scale_x + t.scale_y) * 0.5f * ui->dpr;
    f32 m = 1.0f;
    if (cmd->commandType == LYT_RENDER_COMMAND_TYPE_TEXT) {
        const Lyt_TextRenderData* tx = &cmd->renderData.text;
        f32 base = (f32)tx->outlineWidth + tx->fontSize * 0.5f;
        m = base * s + 2.0f;
        if (const UITextStyled* st = command_styled(cmd)) {
            u32 n = KX_MIN(st->shadow_count, (u32)UI_TEXT_SHADOWS);
            for (u32 i = 0; i < n; ++i) {
                const UITextShadow* sh = &st->shadows[i];
                f32 r = (fmaxf(fabsf(sh->dx), fabsf(sh->dy)) + 1.5f * sh->blur + base) * s + 2.0f;
                m = fmaxf(m, r);
            }
        }
    } else if (const UIElementExt* ext = command_ext(cmd)) {
        m = ui_box_shadow_extent(ext, s) + 1.0f;
    }
    return bounds_of(ui, t, box, m);
}

UIRect ui_command_extent(const UISystem* ui, const Lyt_RenderCommand* cmd) {
    return extent_of(ui, cmd, ui_transform_decompose(cmd));
}

// Disjoint rectangles give zero width or height rather than a negative size.
static UIRect intersect(UIRect a, UIRect b) {
    f32 x0 = fmaxf(a.x, b.x), y0 = fmaxf(a.y, b.y);
    f32 x1 = fminf(a.x + a.width, b.x + b.width), y1 = fminf(a.y + a.height, b.y + b.height);
    return {x0, y0, fmaxf(x1 - x0, 0.0f), fmaxf(y1 - y0, 0.0f)};
}

// ---------------------------------------------------------------------------------------------
// Clip stack: entry 0 is the whole target. Starts past the level limit are counted, not pushed,
// and the ends that match them pop nothing.

struct ClipStack {
    // Entry 0 plus up to UI_CLIP_LEVELS pushed levels.
    UIRect rects[UI_CLIP_STACK];
    u32 depth;     // levels pushed above entry 0
    u32 unpushed;  // open starts that were not pushed
};

// False when the level limit kept the rectangle from being pushed.
static b32 clip_push(ClipStack* c, UIRect r) {
    // Once one start has gone unpushed, every start nested inside it is also counted. Pushes and
    // pops therefore stay paired until that start's end.
    if (c->depth < UI_CLIP_LEVELS && c->unpushed == 0) {
        c->rects[++c->depth] = r;
        return 1;
    }
    c->unpushed += 1;
    return 0;
}

static void clip_pop(ClipStack* c) {
    // An end first matches the newest unpushed start, and entry 0 is never popped.
    if (c->unpushed > 0) c->unpushed -= 1;
    else if (c->depth > 0) c->depth -= 1;
}

static const UIRect& clip_top(const ClipStack* c) { return c->rects[c->depth]; }

// ---------------------------------------------------------------------------------------------
// Preparation walk

void ui_prepare_commands(UISystem* ui) {
    // The paint list and backdrop state are reset before the empty check, so an empty frame leaves
    // none of the last frame's paints or captures.
    ui_paint_list_reset(ui);
    ui_backdrop_reset(ui);
    if (ui->backdrop) ui->backdrop->split_count = 0;
    const Lyt_RenderCommandArray* commands = &ui->commands;
    if (!commands->internalArray || commands->length <= 0) return;
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    u32 n = (u32)commands->length;
    // Each command adds at most one coverage rectangle, so n entries always suffice.
    UIRect* coverage = (UIRect*)arena_alloc(scratch, sizeof(UIRect) * ((u64)n + 1), 16, 0);
    u32 covered = 0;
    ClipStack* clip = (ClipStack*)arena_alloc(scratch, sizeof(ClipStack), 16, 0);
    memset(clip, 0, sizeof *clip);
    clip->rects[0] = {0, 0, (f32)ui->width * ui->dpr, (f32)ui->height * ui->dpr};
    UIBackdropPlan plan = {};
    for (u32 i = 0; i < n; ++i) {
        const Lyt_RenderCommand* cmd = &commands->internalArray[i];
        i32 type = cmd->commandType;
        UIElementExt* ext = command_ext(cmd);
        if (ext) {
            // The rectangle, border, image and scissor commands of one element share one record.
            // The flag collects its backdrop only once, against the coverage of everything drawn
            // before its first command.
            if (ext->has_backdrop && !ext->backdrop_seen) {
                ext->backdrop_seen = 1;
                ui_backdrop_collect(ui, cmd, i, ext, coverage, covered, &plan);
            }
            // Paints are built once per record, on its first rectangle, and only for records
            // without their own pipeline that have a backdrop, backgrounds or a gradient.
            if (type == LYT_RENDER_COMMAND_TYPE_RECTANGLE && ext->paint_command < 0 && ext->pipeline.gen == 0 &&
                (ext->has_backdrop || ext->backgrounds || ext->gradient.kind != 0))
                ui_build_element_paints(ui, cmd, (i32)i, ext);
        }
        switch (type) {
            case LYT_RENDER_COMMAND_TYPE_SCISSOR_START: {
                UITransformParts t = ui_transform_decompose(cmd);
                // A clipping element's outer shadows are drawn at its scissor start, outside its
                // own clip, so they are counted here against the enclosing clip.
                if (ext && ext->shadow_count > 0) coverage[covered++] = intersect(extent_of(ui, cmd, t), clip_top(clip));
                // Each new clip is cut to the current one, so nested clips only shrink.
                clip_push(clip, intersect(bounds_of(ui, t, box_of(cmd->boundingBox, t), 0), clip_top(clip)));
                break;
            }
            case LYT_RENDER_COMMAND_TYPE_SCISSOR_END: clip_pop(clip); break;
            case LYT_RENDER_COMMAND_TYPE_RECTANGLE:
            case LYT_RENDER_COMMAND_TYPE_BORDER:
            case LYT_RENDER_COMMAND_TYPE_TEXT:
            case LYT_RENDER_COMMAND_TYPE_IMAGE:
                coverage[covered++] = intersect(ui_command_extent(ui, cmd), clip_top(clip));
                break;
            default: break;
        }
    }
    // Coverage and the clip stack live in scratch memory and are released here. The plan lives on
    // the stack and still holds the results for the finish step.
    temp_end(&scope);
    if (ui->backdrop && ui->backdrop->job_count > 0) ui_backdrop_finish_plan(ui, &plan);
}

// ---------------------------------------------------------------------------------------------
// Drawing walk

namespace {

// Drawing state for one ui_render call. `staged` counts quads in the staging buffer, and
// `batch_first` marks where the unflushed run begins.
struct Walk {
    UISystem* ui;
    f32 target_w, target_h;  // pixels
    u32 staged;              // staging count
    u32 batch_first;         // first staged quad of the open batch
    GpuTexture batch_texture;
    b32 batch_has_shadow;
    // These two records let a record's shared commands draw outer shadows once and inset shadows
    // once.
    const UIElementExt* shadows_drawn;  // the record whose outer shadows were drawn last
    const UIElementExt* fill_handled;   // the record whose fill was handled last
    UITransformParts t;
    ClipStack clip;
};

}  // namespace

static void flush(Walk* w) {
    u32 count = w->staged - w->batch_first;
    // A batch that holds any outer shadow is flushed with 24 instead of 6 per quad.
    if (count) ui_flush_quads(w->ui, w->target_w, w->target_h, w->batch_first, count, w->batch_texture, w->batch_has_shadow ? 24 : 6);
    w->batch_first = w->staged;
    w->batch_has_shadow = 0;
}

// Flushes the open batch and clears the staging count.
static void flush_reset(Walk* w) {
    // Staging restarts at 0 after the flush, so the next quads reuse the buffer from its start.
    // This is needed before anything that issues its own GPU draws.
    flush(w);
    w->staged = 0;
    w->batch_first = 0;
}

static UIQuad* stage(Walk* w, GpuTexture texture, b32 outer_shadow) {
    UISystem* ui = w->ui;
    u32 capacity = KX_MIN(ui->quad_staging_capacity, (u32)UI_QUAD_STAGING);
    // When staging is full, everything staged is drawn and staging restarts. A texture change only
    // flushes the open run.
    if (w->staged >= capacity) {
        LOG_WARN("ui", "ui quad staging overflow, flushing batch");
        flush_reset(w);
    } else if (w->staged > w->batch_first &&
               (w->batch_texture.idx != texture.idx || w->batch_texture.gen != texture.gen)) {
        flush(w);
    }
    w->batch_texture = texture;
    if (outer_shadow) w->batch_has_shadow = 1;
    // Quads start zeroed, so every field a draw function leaves unset is 0.
    UIQuad* q = &ui->quad_staging[w->staged++];
    memset(q, 0, sizeof *q);
    return q;
}

// Colours arrive as 0–255 sRGB and are converted to linear. For example, 128 becomes about 0.216.
// Alpha stays linear and is multiplied by the opacity.
static f32 srgb_to_linear(f32 c) { return c > 0.04045f ? powf((c + 0.055f) / 1.055f, 2.4f) : c / 12.92f; }

static void set_color(UIQuad* q, f32 r, f32 g, f32 b, f32 a, f32 opacity) {
    q->r = srgb_to_linear(r / 255.0f);
    q->g = srgb_to_linear(g / 255.0f);
    q->b = srgb_to_linear(b / 255.0f);
    q->a = a / 255.0f * opacity;
}

static void set_box(Walk* w, UIQuad* q, const Lyt_BoundingBox& box) {
    f32 d = w->ui->dpr;
    q->x = box.x * d;
    q->y = box.y * d;
    q->width = box.width * d;
    q->height = box.height * d;
    // The quad carries the rotation basis, so its box stays in the unrotated frame.
    memcpy(q->basis, w->t.basis, sizeof q->basis);
}

// Radii (top-left, top-right, bottom-left, bottom-right) fitted to the box and scaled to pixels.
static void set_radii(Walk* w, UIQuad* q, const f32 radii[4], const Lyt_BoundingBox& box) {
    const UITransformParts& t = w->t;
    // Radii scale by the axis scale, or by the mean when the axes differ.
    f32 k = t.scale_x == t.scale_y ? t.scale_x : (t.scale_x + t.scale_y) * 0.5f;
    f32 tl = radii[0] * k, tr = radii[1] * k, bl = radii[2] * k, br = radii[3] * k;
    f32 f = 1.0f;
    // All four radii shrink by one factor so that no side's two radii exceed its length. For
    // example, width 20 with top radii 15 and 15 gives f = 20/30, so each becomes 10. The fit uses
    // layout units before the device pixel ratio.
    auto fit = [&f](f32 length, f32 sum) {
        if (sum > 0) f = fminf(f, length / sum);
    };
    fit(box.width, tl + tr);
    fit(box.width, bl + br);
    fit(box.height, tl + bl);
    fit(box.height, tr + br);
    f = fmaxf(f, 0.0f);
    f32 d = w->ui->dpr;
    q->radius_tl = tl * f * d;
    q->radius_tr = tr * f * d;
    q->radius_bl = bl * f * d;
    q->radius_br = br * f * d;
}

static void radii_of(const Lyt_CornerRadius& r, f32 out[4]) {
    out[0] = r.topLeft;
    out[1] = r.topRight;
    out[2] = r.bottomLeft;
    out[3] = r.bottomRight;
}

// Packs the quad kind and the frame's clip path into one float as kind + 4 × clip. Kinds used here
// are 0 (plain), 1 (outer shadow) and 2 (inset shadow), all below 4. For example, inset with clip
// 3 gives 14.
static f32 kind_clip(Walk* w, u32 kind) { return (f32)kind + 4.0f * (f32)w->ui->gpu.clip_value; }

static void push_box_shadow(Walk* w, const Lyt_RenderCommand* cmd, const UIElementExt* ext, const UIBoxShadow* s,
                            const f32 radii[4], f32 opacity) {
    const UITransformParts& t = w->t;
    f32 d = w->ui->dpr;
    UIQuad* q = stage(w, w->ui->gpu.white_texture, !s->inset);
    Lyt_BoundingBox box = box_of(cmd->boundingBox, t);
    set_box(w, q, box);
    set_color(q, s->r, s->g, s->b, s->a, opacity);
    set_radii(w, q, radii, box);
    // Shadows take the element's border widths, per axis scale.
    q->border_l = ext->border_widths[0] * d * t.scale_x;
    q->border_r = ext->border_widths[1] * d * t.scale_x;
    q->border_t = ext->border_widths[2] * d * t.scale_y;
    q->border_b = ext->border_widths[3] * d * t.scale_y;
    q->kind_clip = kind_clip(w, s->inset ? 2 : 1);
    q->shadow_dx = s->dx * t.scale_x * d;
    q->shadow_dy = s->dy * t.scale_y * d;
    // Softness is half the blur at the mean scale, in pixels.
    q->shadow_softness = s->blur * (t.scale_x + t.scale_y) * d / 4.0f;
    q->shadow_spread = s->spread * (t.scale_x + t.scale_y) * 0.5f * d;
    q->shape = ext->shape;
}

// Shadows of one kind (outer or inset), last declared first.
static void push_shadows(Walk* w, const Lyt_RenderCommand* cmd, const UIElementExt* ext, b32 inset, const f32 radii[4]) {
    // Walks from the last shadow to the first, so the first declared is drawn last, on top.
    u32 n = KX_MIN(ext->shadow_count, (u32)UI_MAX_SHADOWS_KEPT);
    for (u32 i = n; i-- > 0;)
        if ((ext->shadows[i].inset != 0) == (inset != 0)) push_box_shadow(w, cmd, ext, &ext->shadows[i], radii, cmd->opacity);
}

static void push_outer_shadows_once(Walk* w, const Lyt_RenderCommand* cmd, const UIElementExt* ext, const f32 radii[4]) {
    // Comparing against the last record drawn lets the element's rectangle, image and scissor
    // commands draw its outer shadows once, at whichever comes first.
    if (w->shadows_drawn == ext) return;
    w->shadows_drawn = ext;
    push_shadows(w, cmd, ext, 0, radii);
}

// An element with a pipeline of its own is drawn alone.
static void draw_custom_pipeline(Walk* w, const Lyt_RenderCommand* cmd, const UIElementExt* ext) {
    // Everything staged is drawn first, keeping the order, because the pipeline change draws this
    // element on its own.
    flush_reset(w);
    Lyt_BoundingBox c = box_centered(cmd->boundingBox, w->t);
    f32 d = w->ui->dpr;
    gpu_apply_pipeline(ext->pipeline);
    // Slot 0 holds the target size, two zeros and the element's centred pixel rectangle. Slot 1
    // holds the element's own uniforms, when it has any.
    f32 u[8] = {w->target_w, w->target_h, 0, 0, c.x * d, c.y * d, c.width * d, c.height * d};
    gpu_apply_uniform_data(0, u, sizeof u);
    if (ext->uniform_size != 0 && ext->uniforms) gpu_apply_uniform_data(1, ext->uniforms, ext->uniform_size);
    gpu_apply_bindings(&ext->bindings);
    gpu_draw(6, 1);
}

static void fill_quad(Walk* w, const Lyt_RenderCommand* cmd, i32 index, const UIElementExt* ext) {
    UISystem* ui = w->ui;
    const Lyt_RectangleRenderData* r = &cmd->renderData.rectangle;
    UIQuad* q = stage(w, ui->gpu.white_texture, 0);
    Lyt_BoundingBox box = box_of(cmd->boundingBox, w->t);
    set_box(w, q, box);
    // Only the rectangle chosen when the paints were built uses the record's colour and its paint
    // layers. Other rectangles of the record use their background colour.
    b32 paint_command = ext && ext->paint_command == index;
    if (paint_command) set_color(q, ext->color[0], ext->color[1], ext->color[2], ext->color[3], cmd->opacity);
    else set_color(q, r->backgroundColor.r, r->backgroundColor.g, r->backgroundColor.b, r->backgroundColor.a, cmd->opacity);
    f32 radii[4];
    radii_of(r->cornerRadius, radii);
    set_radii(w, q, radii, box);
    q->kind_clip = kind_clip(w, 0);
    q->shape = ext ? ext->shape : 0.0f;
    if (!paint_command) return;
    u32 flags = ext->paint_flags, first = ext->paint_first;
    if (flags & UI_PAINT_BACKDROP) {
        const UIBackdropJob* job = ui_backdrop_job(ui, ext->backdrop_job);
        // A backdrop that was not captured this frame is dropped from the flags, and the first
        // paint index moves one past it.
        if (!job || !job->captured) {
            flags &= ~(u32)UI_PAINT_BACKDROP;
            first += 1;
        }
    }
    // With paints, alpha is left unmultiplied and the opacity travels separately.
    if (flags && ui->gpu.paints_usable) {
        q->paint_index = (f32)(first + ui->gpu.paint_base);
        q->layer_count = (f32)ext->layer_count;
        q->paint_flags = (f32)flags;
        q->a = ext->color[3] / 255.0f;
        q->opacity = cmd->opacity;
    }
}

static void draw_rectangle(Walk* w, const Lyt_RenderCommand* cmd, i32 index) {
    const UIElementExt* ext = ui_element_ext(cmd->userData);
    if (!ext) {
        fill_quad(w, cmd, index, nullptr);
        return;
    }
    if (ext->pipeline.gen != 0) {
        draw_custom_pipeline(w, cmd, ext);
        return;
    }
    f32 radii[4];
    radii_of(cmd->renderData.rectangle.cornerRadius, radii);
    push_outer_shadows_once(w, cmd, ext, radii);
    b32 insets = 0;
    // The record's first rectangle gets its fill followed by its inset shadows, or, with no_fill,
    // the inset shadows alone. Later rectangles of the same record are filled with no inset
    // shadows.
    if (w->fill_handled != ext) {
        w->fill_handled = ext;
        if (ext->no_fill) {
            push_shadows(w, cmd, ext, 1, radii);
            return;
        }
        insets = 1;
    }
    fill_quad(w, cmd, index, ext);
    if (insets) push_shadows(w, cmd, ext, 1, radii);
}

static void draw_border(Walk* w, const Lyt_RenderCommand* cmd) {
    const Lyt_BorderRenderData* b = &cmd->renderData.border;
    const UIElementExt* ext = ui_element_ext(cmd->userData);
    const UITransformParts& t = w->t;
    f32 d = w->ui->dpr;
    UIQuad* q = stage(w, w->ui->gpu.white_texture, 0);
    Lyt_BoundingBox box = box_of(cmd->boundingBox, t);
    set_box(w, q, box);
    set_color(q, b->color.r, b->color.g, b->color.b, b->color.a, cmd->opacity);
    f32 radii[4];
    radii_of(b->cornerRadius, radii);
    set_radii(w, q, radii, box);
    // Border widths scale by the axis they lie across.
    q->border_l = b->width.left * d * t.scale_x;
    q->border_r = b->width.right * d * t.scale_x;
    q->border_t = b->width.top * d * t.scale_y;
    q->border_b = b->width.bottom * d * t.scale_y;
    q->kind_clip = kind_clip(w, 0);
    q->shape = ext ? ext->shape : 0.0f;
    q->border_attr = ext ? (f32)ext->border_attr : 0.0f;
}

static void draw_text(Walk* w, const Lyt_RenderCommand* cmd, i32 index) {
    // Text is drawn by ui_draw_text, so staged quads are drawn first to keep their order. A font
    // that does not resolve to a slot draws nothing.
    flush_reset(w);
    UIFontContext font = ui_font_resolve(w->ui, cmd->renderData.text.fontId, nullptr);
    if (!font.slot) return;
    UITextDrawParams p = ui_text_draw_params(w->ui, cmd, (u32)index, font.slot, w->target_w, w->target_h);
    ui_draw_text(w->ui, cmd, &font, &p);
}

static void draw_image(Walk* w, const Lyt_RenderCommand* cmd, i32 index) {
    (void)index;
    const Lyt_ImageRenderData* im = &cmd->renderData.image;
    const UIElementExt* ext = ui_element_ext(cmd->userData);
    if (ext && ext->pipeline.gen != 0) {
        draw_custom_pipeline(w, cmd, ext);
        return;
    }
    // Image data up to 32 bits is not taken as a texture handle and draws nothing. Larger values
    // hold a GpuTexture's bytes.
    if (im->imageData <= 0xFFFFFFFFull) return;
    GpuTexture texture;
    memcpy(&texture, &im->imageData, sizeof texture);
    if (!gpu_texture_is_ready(texture)) return;
    f32 radii[4];
    radii_of(im->cornerRadius, radii);
    if (ext) push_outer_shadows_once(w, cmd, ext, radii);
    UIQuad* q = stage(w, texture, 0);
    Lyt_BoundingBox box = box_of(cmd->boundingBox, w->t);
    set_box(w, q, box);
    Lyt_Color c = im->backgroundColor;
    // Transparent black tint is read as white, so the texture shows unchanged.
    if (c.r == 0 && c.g == 0 && c.b == 0 && c.a == 0) c = {255, 255, 255, 255};
    set_color(q, c.r, c.g, c.b, c.a, cmd->opacity);
    set_radii(w, q, radii, box);
    q->kind_clip = kind_clip(w, 0);
    q->shape = ext ? ext->shape : 0.0f;
    // Inset shadows go over the image, once per record.
    if (ext && w->fill_handled != ext) {
        w->fill_handled = ext;
        push_shadows(w, cmd, ext, 1, radii);
    }
}

static void set_scissor(const UIRect& r) {
    gpu_set_scissor((i32)r.x, (i32)r.y, (i32)r.width, (i32)r.height);
}

static void scissor_start(Walk* w, const Lyt_RenderCommand* cmd, b32* warned) {
    const UIElementExt* ext = ui_element_ext(cmd->userData);
    // Outer shadows are staged before the scissor changes, so they fall under the enclosing clip.
    if (w->t.valid && ext && ext->shadow_count > 0 && w->shadows_drawn != ext) push_outer_shadows_once(w, cmd, ext, ext->radii);
    flush_reset(w);
    UIRect r;
    // The scissor is the element's pixel bounds cut to the enclosing clip.
    if (w->t.valid) r = bounds_of(w->ui, w->t, box_of(cmd->boundingBox, w->t), 0);
    else r = {0, 0, 0, 0};  // a degenerate transform clips everything inside it
    r = intersect(r, clip_top(&w->clip));
    // The warning is logged once per ui_render call.
    if (!clip_push(&w->clip, r) && !*warned) {
        *warned = 1;
        LOG_WARN("ui", "ui: clip nesting deeper than 31 levels");
    }
    set_scissor(r);
}

static void scissor_end(Walk* w) {
    flush_reset(w);
    clip_pop(&w->clip);
    // After the pop the enclosing clip is restored as the scissor.
    set_scissor(clip_top(&w->clip));
}

void ui_render(UISystem* ui, const Lyt_RenderCommandArray* commands) {
    if (!ui || !commands || !commands->internalArray || commands->length <= 0) return;
    UIDrawState* g = &ui->gpu;
    // The paint and clip path buffers are uploaded before any quad refers to them. Without a clip
    // path upload, every quad gets clip value 0.
    b32 clipped = ui_upload_clip_paths(ui);
    ui_upload_paints(ui);

    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    Walk* w = (Walk*)arena_alloc(scratch, sizeof(Walk), 16, 0);
    memset(w, 0, sizeof *w);
    w->ui = ui;
    w->target_w = (f32)ui->width * ui->dpr;
    w->target_h = (f32)ui->height * ui->dpr;
    w->batch_texture = g->white_texture;
    w->clip.rects[0] = {0, 0, w->target_w, w->target_h};
    b32 warned = 0;

    for (i32 i = 0; i < commands->length; ++i) {
        const Lyt_RenderCommand* cmd = &commands->internalArray[i];
        i32 type = cmd->commandType;
        // A scissor end carries no transform of its own, so it gets identity, which is valid and
        // never skipped.
        if (type == LYT_RENDER_COMMAND_TYPE_SCISSOR_END) {
            w->t = {};
            w->t.scale_x = w->t.scale_y = 1;
            memcpy(w->t.basis, k_identity_basis, sizeof w->t.basis);
            w->t.valid = 1;
        } else {
            w->t = ui_transform_decompose(cmd);
        }
        // Clip path 0 means no clip path. Other clip paths are offset by the upload's base.
        g->clip_value = cmd->clipPath > 0 && clipped ? (u32)cmd->clipPath + g->clip_path_base : 0;
        UIBackdropState* bd = ui->backdrop;
        // A backdrop layer is captured just before its first command draws. Flushing first puts
        // everything drawn before it in the target.
        if (bd && bd->next_layer < bd->layer_count && bd->layer_starts[bd->next_layer] == (u32)i) {
            flush_reset(w);
            ui_backdrop_capture(ui, bd->next_layer++, 1, &clip_top(&w->clip));
        }
        // Commands with a degenerate transform are skipped. Scissor starts still run, with an
        // empty clip, so starts and ends stay paired.
        if (!w->t.valid && type != LYT_RENDER_COMMAND_TYPE_SCISSOR_START) continue;
        switch (type) {
            case LYT_RENDER_COMMAND_TYPE_RECTANGLE: draw_rectangle(w, cmd, i); break;
            case LYT_RENDER_COMMAND_TYPE_BORDER: draw_border(w, cmd); break;
            case LYT_RENDER_COMMAND_TYPE_TEXT: draw_text(w, cmd, i); break;
            case LYT_RENDER_COMMAND_TYPE_IMAGE: draw_image(w, cmd, i); break;
            case LYT_RENDER_COMMAND_TYPE_SCISSOR_START: scissor_start(w, cmd, &warned); break;
            case LYT_RENDER_COMMAND_TYPE_SCISSOR_END: scissor_end(w); break;
            default: break;
        }
    }
    // Draws whatever is still staged.
    flush(w);
    temp_end(&scope);
}
