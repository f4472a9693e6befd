/*
 * Renders text shadows too blurred for the regular text pass by drawing them through an offscreen
 * R8 atlas. ui_text_shadow_collect scans the frame's render commands for styled text and gives
 * each wide shadow a cell in the atlas, shrunk by a power-of-two factor, using shelf packing.
 * ui_text_shadow_prepass draws each command's coverage into its cell, then blurs horizontally into
 * a second target and vertically back into the atlas. ui_draw_wide_text_shadow finds a shadow's
 * job and draws its cell as an offset, tinted quad. The calls must run in that order each frame,
 * sharing the UITextShadowState kept on the UISystem, and ui_text_shadow_reset clears the jobs.
 */
#include "engine/ui/ui_text_shadow.h"

#include <math.h>
#include <string.h>

#include "engine/gpu/gpu_bindings.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_pass.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_texture_formats.h"
#include "engine/gpu/gpu_uniform.h"
#include "engine/ui/ui_render.h"
#include "engine/ui/ui_system.h"
#include "engine/ui/ui_text.h"
#include "lib/allocator_arena_native.h"
#include "lib/log.h"

// Created on first use in the job arena, with room for UI_TEXT_SHADOW_JOBS jobs, and kept for
// later frames.
static UITextShadowState* shadow_state(UISystem* ui) {
    if (!ui->text_shadow) {
        UITextShadowState* s = (UITextShadowState*)arena_alloc(ui->text_shadow_job_arena, sizeof(UITextShadowState), 16, 0);
        memset(s, 0, sizeof *s);
        s->jobs = (UITextShadowJob*)arena_alloc(ui->text_shadow_job_arena, sizeof(UITextShadowJob) * UI_TEXT_SHADOW_JOBS, 16, 0);
        ui->text_shadow = s;
    }
    return ui->text_shadow;
}

// Blur softness in pixels: half the blur radius, scaled by scale_px.
static f32 shadow_softness(const UITextDrawParams* p, f32 blur) { return blur * 0.5f * p->scale_px; }

// A shadow is wide when its 3× softness tail plus the outline exceeds range_px. Example: blur 8 at
// scale 1 gives t 4, so a range of 8 makes any outline wide (12 > 8).
b32 ui_text_shadow_is_wide(const UITextDrawParams* p, f32 blur) {
    f32 t = shadow_softness(p, blur);
    return t > 0 && 3.0f * t + p->outline_px > p->range_px;
}

// The smallest power of two from 2 up to `max` that brings t to 3 or less; 1 when t already is.
static u32 downsample_factor(f32 t, u32 max) {
    if (t <= 3.0f) return 1;
    for (u32 f = 2; f <= max; f *= 2)
        if (t / (f32)f <= 3.0f) return f;
    // Example: t 10 with max 16 gives 4, since 10 / 4 = 2.5. If even max leaves t above 3, max is
    // still returned.
    return max;
}

// Smallest power of two, at least 256, that covers rows. Example: 300 rows give 512.
static u32 atlas_height_for(u32 rows) {
    u32 h = 256;
    while (h < rows) h *= 2;
    return h;
}

// userData counts as styled text only when it carries UI_TEXT_STYLED_TAG; anything else yields
// null.
static const UITextStyled* styled_of(const Lyt_RenderCommand* cmd) {
    const UITextStyled* s = (const UITextStyled*)cmd->userData;
    return s && s->tag == UI_TEXT_STYLED_TAG ? s : nullptr;
}

void ui_text_shadow_collect(UISystem* ui) {
    UITextShadowState* st = shadow_state(ui);
    // The job list and packing are rebuilt from scratch on every call.
    st->job_count = 0;
    st->prepass_done = 0;
    st->rows_used = 0;
    u32 cursor = 0, shelf_y = 0, shelf_h = 0;
    const Lyt_RenderCommandArray* commands = &ui->commands;
    for (i32 i = 0; commands->internalArray && i < commands->length; ++i) {
        const Lyt_RenderCommand* cmd = &commands->internalArray[i];
        if (cmd->commandType != LYT_RENDER_COMMAND_TYPE_TEXT) continue;
        const UITextStyled* styled = styled_of(cmd);
        if (!styled || styled->shadow_count == 0) continue;
        UIFontContext font = ui_font_resolve(ui, cmd->renderData.text.fontId, nullptr);
        if (!font.slot) continue;
        UITextDrawParams p = ui_text_draw_params(ui, cmd, (u32)i, font.slot, 0, 0);
        Lyt_BoundingBox box = ui_command_box(cmd);
        f32 d = ui->dpr;
        // The command box is scaled to physical pixels by the device pixel ratio.
        box = {box.x * d, box.y * d, box.width * d, box.height * d};
        u32 n = KX_MIN(styled->shadow_count, (u32)UI_TEXT_SHADOWS);
        for (u32 k = 0; k < n; ++k) {
            const UITextShadow* s = &styled->shadows[k];
            if (!ui_text_shadow_is_wide(&p, s->blur)) continue;
            // Reaching the job cap stops the whole scan, so later commands get no jobs this frame.
            if (st->job_count >= UI_TEXT_SHADOW_JOBS) {
                LOG_WARN("ui", "ui: more than % wide text-shadows this frame, the rest are skipped", fa_u32(UI_TEXT_SHADOW_JOBS));
                return;
            }
            f32 t = shadow_softness(&p, s->blur);
            u32 factor = downsample_factor(t, 16);
            // Margin around the text: the 3× blur tail, 2 pixels, the outline, and 0.3 of the font
            // size in pixels. Example: t 4 (factor 2), no outline, font 20 at scale 1 give 12 + 2
            // + 6 = 20, so a 100-wide box becomes ceil(140 / 2) = 70 cells.
            f32 margin = ceilf(3.0f * t) + 2.0f + p.outline_px + cmd->renderData.text.fontSize * 0.3f * p.scale_px;
            u32 cell_w = (u32)ceilf((2.0f * margin + box.width) / (f32)factor);
            u32 cell_h = (u32)ceilf((2.0f * margin + box.height) / (f32)factor);
            if (cell_w + 1 > UI_TEXT_SHADOW_ATLAS_WIDTH) {
                LOG_WARN("ui", "ui: text-shadow atlas full, a shadow is skipped");
                continue;
            }
            // Cells go left to right with a 1-texel gap. When a row is full, a new shelf starts
            // below the tallest cell of the current one. The packing state is only written once
            // the cell fits vertically, so a skipped shadow leaves it unchanged.
            u32 x = cursor, y = shelf_y, h = shelf_h;
            if (x + cell_w + 1 > UI_TEXT_SHADOW_ATLAS_WIDTH) {
                y += h + 1;
                x = 0;
                h = 0;
            }
            if (y + cell_h + 1 > UI_TEXT_SHADOW_ATLAS_ROWS) {
                LOG_WARN("ui", "ui: text-shadow atlas full, a shadow is skipped");
                continue;
            }
            cursor = x;
            shelf_y = y;
            shelf_h = h;
            UITextShadowJob* job = &st->jobs[st->job_count++];
            job->command = (u32)i;
            job->shadow = k;
            job->atlas_x = cursor;
            job->atlas_y = shelf_y;
            job->cell_w = cell_w;
            job->cell_h = cell_h;
            // scale maps pixels to atlas texels and sigma is the blur in texels. span is the
            // cell's size back in pixels, which can exceed the padded box through rounding up.
            job->scale = 1.0f / (f32)factor;
            job->sigma = t / (f32)factor;
            job->origin_x = box.x - margin;
            job->origin_y = box.y - margin;
            job->span_w = (f32)(cell_w * factor);
            job->span_h = (f32)(cell_h * factor);
            cursor += cell_w + 1;
            shelf_h = KX_MAX(shelf_h, cell_h);
            // Lowest used row plus the gap; the prepass sizes the atlas from it.
            st->rows_used = KX_MAX(st->rows_used, shelf_y + cell_h + 1);
        }
    }
}

static GpuRenderTarget make_r8_target(const char* label, u32 w, u32 h) {
    GpuRenderTargetDesc d = {};
    d.label = label;
    d.width = w;
    d.height = h;
    d.color_formats[0] = GPU_TEXTURE_FORMAT_R8;
    return gpu_make_render_target(&d);
}

// One axis of a separable Gaussian blur, drawn once per job and scissored to its cell. The
// fragment data clamps sampling to the cell's last texel and holds the axis, sigma (at least 0.01)
// and a tap radius of 3 sigma capped at 32.
static void blur_pass(UISystem* ui, UITextShadowState* st, GpuRenderTarget source, GpuRenderTarget dest, u32 vertical) {
    GpuPassDesc pass = {};
    pass.render_target = dest;
    pass.load_color = 1;
    gpu_begin_pass(&pass);
    gpu_apply_pipeline(ui->gpu.shadow_blur_pipeline);
    GpuBindings b = {};
    b.texture_count = 1;
    b.textures[0] = gpu_get_render_target_texture(source, 0);
    for (u32 j = 0; j < st->job_count; ++j) {
        const UITextShadowJob* job = &st->jobs[j];
        f32 vs[8] = {(f32)st->atlas_width, (f32)st->atlas_height, 0, 0, (f32)job->atlas_x, (f32)job->atlas_y, (f32)job->cell_w,
                     (f32)job->cell_h};
        f32 fs[8] = {(f32)job->atlas_x, (f32)job->atlas_y, (f32)(job->atlas_x + job->cell_w - 1), (f32)(job->atlas_y + job->cell_h - 1),
                     vertical ? 0.0f : 1.0f, vertical ? 1.0f : 0.0f, fmaxf(job->sigma, 0.01f),
                     fminf(ceilf(3.0f * job->sigma), 32.0f)};
        gpu_apply_uniform_data(0, vs, sizeof vs);
        gpu_apply_uniform_data(1, fs, sizeof fs);
        gpu_apply_bindings(&b);
        gpu_set_scissor((i32)job->atlas_x, (i32)job->atlas_y, (i32)job->cell_w, (i32)job->cell_h);
        gpu_draw(6, 1);
    }
    gpu_end_pass();
}

void ui_text_shadow_prepass(UISystem* ui) {
    UITextShadowState* st = ui->text_shadow;
    // Runs at most once per collected frame, and only after the GPU resources exist.
    if (!st || st->job_count == 0 || st->prepass_done || !ui->gpu.made) return;
    u32 h = atlas_height_for(st->rows_used);
    // The atlas and blur target are created at the needed height and later only grow, never
    // shrink.
    if (!st->made) {
        st->atlas = make_r8_target("ui: text-shadow atlas", UI_TEXT_SHADOW_ATLAS_WIDTH, h);
        st->blur = make_r8_target("ui: text-shadow blur", UI_TEXT_SHADOW_ATLAS_WIDTH, h);
        st->atlas_width = UI_TEXT_SHADOW_ATLAS_WIDTH;
        st->atlas_height = h;
        st->made = 1;
    } else if (h > st->atlas_height) {
        gpu_resize_render_target(st->atlas, UI_TEXT_SHADOW_ATLAS_WIDTH, h);
        gpu_resize_render_target(st->blur, UI_TEXT_SHADOW_ATLAS_WIDTH, h);
        st->atlas_height = h;
    }
    u32 saved_clip = ui->gpu.clip_value;
    // The clip value is zeroed so text draws into the atlas unclipped; it is restored after the
    // blurs.
    ui->gpu.clip_value = 0;

    GpuPassDesc pass = {};
    pass.render_target = st->atlas;
    pass.clear_color[3] = 0;
    gpu_begin_pass(&pass);
    for (u32 j = 0; j < st->job_count; ++j) {
        const UITextShadowJob* job = &st->jobs[j];
        if ((i32)job->command >= ui->commands.length) continue;
        const Lyt_RenderCommand* cmd = &ui->commands.internalArray[job->command];
        UIFontContext font = ui_font_resolve(ui, cmd->renderData.text.fontId, nullptr);
        if (!font.slot) continue;
        UITextDrawParams p = ui_text_draw_params(ui, cmd, job->command, font.slot, (f32)st->atlas_width, (f32)st->atlas_height);
        p.coverage = 1;
        p.coverage_map[0] = job->scale;
        p.coverage_map[1] = job->scale;
        // Maps a pixel to atlas = pixel × scale + offset, which sends the padded origin to the
        // cell corner. Example: scale 0.5, origin_x 80, atlas_x 10 map pixel 80 to texel 10.
        p.coverage_map[2] = (f32)job->atlas_x - job->origin_x * job->scale;
        p.coverage_map[3] = (f32)job->atlas_y - job->origin_y * job->scale;
        gpu_set_scissor((i32)job->atlas_x, (i32)job->atlas_y, (i32)job->cell_w, (i32)job->cell_h);
        ui_draw_text(ui, cmd, &font, &p);
    }
    gpu_end_pass();
    // Horizontal blur from the atlas into the blur target, then vertical blur back, so the final
    // result is in the atlas that the draw samples.
    blur_pass(ui, st, st->atlas, st->blur, 0);
    blur_pass(ui, st, st->blur, st->atlas, 1);

    ui->gpu.clip_value = saved_clip;
    st->prepass_done = 1;
}

// Standard sRGB-to-linear conversion. It is applied to the shadow's color channels but not to its
// alpha.
static f32 srgb_to_linear(f32 c) { return c > 0.04045f ? powf((c + 0.055f) / 1.055f, 2.4f) : c / 12.92f; }

void ui_draw_wide_text_shadow(UISystem* ui, const UITextDrawParams* p, const UITextShadow* s, u32 index) {
    UITextShadowState* st = ui->text_shadow;
    if (!st) return;
    const UITextShadowJob* job = nullptr;
    // Linear search by command index and shadow slot. Shadows that were not wide, or were skipped
    // during packing, have no job and draw nothing here.
    for (u32 j = 0; j < st->job_count && !job; ++j)
        if (st->jobs[j].command == p->command && st->jobs[j].shadow == index) job = &st->jobs[j];
    if (!job) return;
    if (!st->prepass_done) {
        if (!st->warned_no_prepass) {
            st->warned_no_prepass = 1;
            LOG_WARN("ui",
                     "ui: a wide text-shadow was drawn without its prepass (ui_render outside ui_end_frame or the renderer "
                     "feature); it is skipped");
        }
        return;
    }
    gpu_apply_pipeline(ui->gpu.text_shadow_pipeline);
    f32 aw = (f32)st->atlas_width, ah = (f32)st->atlas_height;
    // Places a quad at the job origin, shifted by the shadow offset in pixels, spanning the cell's
    // pixel size. Its texture coordinates are the cell's rectangle normalized by the atlas size.
    f32 vs[16] = {p->viewport[0],
                  p->viewport[1],
                  0,
                  0,
                  p->scale_xy_px[0] * s->dx + job->origin_x,
                  p->scale_xy_px[1] * s->dy + job->origin_y,
                  job->span_w,
                  job->span_h,
                  (f32)job->atlas_x / aw,
                  (f32)job->atlas_y / ah,
                  (f32)(job->atlas_x + job->cell_w) / aw,
                  (f32)(job->atlas_y + job->cell_h) / ah,
                  p->basis[0],
                  p->basis[1],
                  p->basis[2],
                  p->basis[3]};
    f32 fs[8] = {srgb_to_linear(s->r / 255.0f), srgb_to_linear(s->g / 255.0f), srgb_to_linear(s->b / 255.0f),
                 s->a / 255.0f * p->opacity, p->clip, 0, 0, 0};
    gpu_apply_uniform_data(0, vs, sizeof vs);
    gpu_apply_uniform_data(1, fs, sizeof fs);
    GpuBindings b = {};
    b.srv_buffer_count = 1;
    b.srv_buffers[0] = ui->gpu.buffers[UI_BUFFER_CLIP_PATH];
    b.texture_count = 1;
    b.textures[0] = gpu_get_render_target_texture(st->atlas, 0);
    gpu_apply_bindings(&b);
    gpu_draw(6, 1);
}

// Clears the jobs and the prepass flag so stale jobs from an earlier frame are not drawn. The
// atlas targets are kept for reuse.
void ui_text_shadow_reset(UISystem* ui) {
    if (!ui->text_shadow) return;
    ui->text_shadow->job_count = 0;
    ui->text_shadow->prepass_done = 0;
}
