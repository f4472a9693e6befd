/*
 * Plans and runs backdrop-filter blurs for UI elements. During layout, ui_backdrop_collect gives
 * each element a job: its device-pixel region, a power-of-two downsample factor, a slot in a
 * shelf-packed atlas and a layer index, where a new layer starts when earlier coverage overlaps
 * the region. ui_backdrop_finish_plan then writes each job's pixel-to-atlas mapping into the
 * element's paint data. At render time ui_backdrop_capture suspends the overlay pass, and
 * ui_backdrop_capture_layer copies the target into a copy texture, downsamples each job into the
 * atlas and blurs it there in two separable passes. The state is allocated lazily from the UI
 * arena; ui_backdrop_reset clears only the per-frame counts, so warnings, textures and atlas
 * height carry over between frames.
 */
#include "engine/ui/ui_backdrop.h"

#include <math.h>
#include <string.h>

#include "engine/gpu/gpu_bindings.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_pass.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_readback.h"
#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/gpu/gpu_texture_formats.h"
#include "engine/gpu/gpu_uniform.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/ui/ui_feature.h"
#include "engine/ui/ui_render.h"
#include "engine/ui/ui_system.h"
#include "engine/ui/ui_widget.h"
#include "lib/allocator_arena_native.h"
#include "lib/log.h"

UIBackdropState* ui_backdrop_state(UISystem* ui) {
    if (!ui->backdrop) {
        UIBackdropState* s = (UIBackdropState*)arena_alloc(ui->backdrop_job_arena, sizeof(UIBackdropState), 16, 0);
        // Zeroing leaves job_count, warned, copy_texture.gen and retired_count at 0, which the
        // rest of the file reads as nothing planned, no warnings given and no textures held.
        memset(s, 0, sizeof *s);
        s->jobs = (UIBackdropJob*)arena_alloc(ui->backdrop_job_arena, sizeof(UIBackdropJob) * UI_BACKDROP_JOBS_MAX, 16, 0);
        ui->backdrop = s;
    }
    return ui->backdrop;
}

void ui_backdrop_reset(UISystem* ui) {
    if (!ui->backdrop) return;
    ui->backdrop->job_count = 0;
    ui->backdrop->layer_count = 0;
    ui->backdrop->next_layer = 0;
}

void ui_backdrop_warn(UISystem* ui, u32 reason, const char* text) {
    UIBackdropState* s = ui_backdrop_state(ui);
    // Each reason is a bit in warned, so each kind of warning is logged at most once for the life
    // of the state.
    if (s->warned & reason) return;
    s->warned |= reason;
    LOG_WARN("ui", "ui: backdrop-filter: %", fa_cstr(text));
}

static b32 overlaps(const UIRect& a, f32 x0, f32 y0, f32 x1, f32 y1) {
    return a.x < x1 && a.x + a.width > x0 && a.y < y1 && a.y + a.height > y0;
}

b32 ui_backdrop_collect(UISystem* ui, const Lyt_RenderCommand* cmd, u32 index, UIElementExt* ext, const UIRect* coverage,
                        u32 count, UIBackdropPlan* plan) {
    UIBackdropState* st = ui_backdrop_state(ui);
    if (cmd->opacity <= 0.0f) return 0;
    if (st->job_count >= UI_BACKDROP_JOBS_MAX) {
        ui_backdrop_warn(ui, UI_BACKDROP_TOO_MANY_JOBS, "more than UI_BACKDROP_JOBS_MAX elements a frame; the rest draw without it");
        return 0;
    }
    UITransformParts t = ui_transform_decompose(cmd);
    UIRect b = ui_screen_bounds(ui, cmd, ui_command_box(cmd), 0);
    // Bounds are in device pixels, so the target is the logical size times dpr; a region entirely
    // offscreen gets no job.
    f32 tw = (f32)ui->width * ui->dpr, th = (f32)ui->height * ui->dpr;
    f32 left = fmaxf(b.x, 0.0f), top = fmaxf(b.y, 0.0f);
    f32 right = fminf(b.x + b.width, tw), bottom = fminf(b.y + b.height, th);
    if (right <= left || bottom <= top) return 0;
    // Floor and ceil cover partial pixels: left 10.4 and right 20.2 give x 10 and width 11.
    u32 x = (u32)floorf(left), y = (u32)floorf(top);
    u32 width = (u32)ceilf(right) - x, height = (u32)ceilf(bottom) - y;

    f32 radius = fmaxf(ext->backdrop_blur, 0.0f);
    f32 w;
    // Blur width in device pixels follows the transform's scale: a rotated element uses the square
    // root of the absolute determinant, and otherwise the mean of the two axis scales is used. For
    // example, dpr 2, blur 8 and scale 1 give w = 16.
    if (t.rotated) {
        const Lyt_Transform2D* m = &cmd->transform;
        w = ui->dpr * radius * sqrtf(fabsf(m->m00 * m->m11 - m->m01 * m->m10));
    } else {
        w = ui->dpr * radius * (t.scale_x + t.scale_y) * 0.5f;
    }
    // The factor is the smallest power of two from 2 to 32 that brings w/factor to 3 or less; w =
    // 16 gives 8, since 16/4 = 4 is still above 3. A w of 3 or less keeps factor 1, and a w above
    // 96 stays at 32.
    u32 factor = 1;
    if (w > 3.0f) {
        factor = 32;
        for (u32 f = 2; f <= 32; f *= 2)
            if (w / (f32)f <= 3.0f) {
                factor = f;
                break;
            }
    }
    u32 atlas_w = (width + factor - 1) / factor;
    // The +1 is the one-texel gap kept right of every atlas slot. A region too wide for a row
    // doubles the factor until it fits.
    while (atlas_w + 1 > UI_BACKDROP_ATLAS_WIDTH) {
        ui_backdrop_warn(ui, UI_BACKDROP_DOWNSAMPLED, "a region too wide for its blur is downsampled further than it needs");
        factor *= 2;
        atlas_w = (width + factor - 1) / factor;
    }

    // The first job always opens a layer. A later job opens one when any coverage rect from
    // scan_start onward overlaps its region, so its capture must follow whatever those rects draw.
    b32 new_layer = st->layer_count == 0;
    for (u32 i = plan->scan_start; !new_layer && i < count; ++i)
        new_layer = overlaps(coverage[i], (f32)x, (f32)y, (f32)(x + width), (f32)(y + height));
    if (new_layer && st->layer_count >= UI_BACKDROP_LAYERS_MAX) {
        ui_backdrop_warn(ui, UI_BACKDROP_TOO_MANY_LAYERS, "more than UI_BACKDROP_LAYERS_MAX pass splits a frame; the rest draw without it");
        return 0;
    }

    u32 cursor = plan->cursor_x, shelf_y = plan->shelf_y, shelf_h = plan->shelf_h;
    // Shelf packing fills a row left to right. When the slot does not fit, a new shelf starts one
    // texel below the tallest slot of the current shelf.
    if (cursor + atlas_w + 1 > UI_BACKDROP_ATLAS_WIDTH) {
        shelf_y += shelf_h + 1;
        cursor = 0;
        shelf_h = 0;
    }
    u32 atlas_h = (height + factor - 1) / factor;
    // When the atlas runs out of rows the plan is left untouched, so later, smaller jobs can still
    // use the current shelf.
    if (shelf_y + atlas_h + 1 > UI_BACKDROP_ATLAS_ROWS) {
        ui_backdrop_warn(ui, UI_BACKDROP_ATLAS_FULL, "the atlas is full; an element draws without it");
        return 0;
    }
    UIBackdropJob* job = &st->jobs[st->job_count];
    job->atlas_x = cursor;
    job->atlas_y = shelf_y;
    plan->cursor_x = cursor + atlas_w + 1;
    plan->shelf_y = shelf_y;
    plan->shelf_h = KX_MAX(shelf_h, atlas_h);
    plan->rows_used = KX_MAX(plan->rows_used, shelf_y + atlas_h + 1);
    if (new_layer) {
        st->layer_starts[st->layer_count++] = index;
        // After a split only coverage added from now on can force the next split.
        plan->scan_start = count;
    }
    // Sigma is in atlas texels. For factor > 1 the variance of the box downsample is taken off,
    // with sigma squared held at least 0.04. For example, w = 16 and f = 8 give sigma 2, then 4 −
    // 63/768 − 1/6 ≈ 3.75, so sigma ≈ 1.94.
    f32 sigma = w / (f32)factor;
    if (factor > 1) {
        f32 f2 = (f32)(factor * factor);
        sigma = sqrtf(fmaxf(sigma * sigma - (f2 - 1.0f) / (12.0f * f2) - 1.0f / 6.0f, 0.04f));
    }
    job->command = index;
    job->layer = st->layer_count - 1;
    job->x = x;
    job->y = y;
    job->width = width;
    job->height = height;
    job->atlas_w = atlas_w;
    job->atlas_h = atlas_h;
    job->factor = factor;
    job->sigma = sigma;
    job->captured = 0;
    // This index links the element to its job; ui_backdrop_finish_plan and ui_backdrop_job read it
    // back.
    ext->backdrop_job = (i32)st->job_count;
    st->job_count += 1;
    return 1;
}

static u32 atlas_height_for(u32 rows) {
    // Atlas height is the smallest power of two from 256 up that holds the rows: 300 rows give
    // 512, and 0 rows give 256.
    u32 h = 256;
    while (h < rows) h *= 2;
    return h;
}

void ui_backdrop_finish_plan(UISystem* ui, const UIBackdropPlan* plan) {
    UIBackdropState* st = ui_backdrop_state(ui);
    ui_make_backdrop_pipelines(ui);
    // The height only grows across frames, so atlas textures made at an earlier height are resized
    // upward and never down.
    st->atlas_height = KX_MAX(st->atlas_height, atlas_height_for(plan->rows_used));
    const Lyt_RenderCommandArray* commands = &ui->commands;
    const f32 aw = (f32)UI_BACKDROP_ATLAS_WIDTH, ah = (f32)st->atlas_height;
    for (i32 i = 0; i < commands->length; ++i) {
        const Lyt_RenderCommand* cmd = &commands->internalArray[i];
        if (cmd->commandType != LYT_RENDER_COMMAND_TYPE_RECTANGLE) continue;
        UIElementExt* ext = ui_element_ext(cmd->userData);
        // Only the command that owns the element's paint data, carries the backdrop flag and got a
        // job is written.
        if (!ext || ext->paint_command != i || !(ext->paint_flags & UI_PAINT_BACKDROP) || ext->backdrop_job < 0) continue;
        const UIBackdropJob* job = &st->jobs[ext->backdrop_job];
        f32 f = (f32)job->factor;
        f32* m = (f32*)&ui->paints[ext->paint_first];
        // m[0..3] map a device pixel p to atlas UV as p*m[0]+m[2] = (atlas_x + (p − x)/f)/aw. With
        // f 8, x 80 and atlas_x 10, p = 88 lands at texel 11.
        m[0] = 1.0f / (aw * f);
        m[1] = 1.0f / (f * ah);
        m[2] = ((f32)job->atlas_x - (f32)job->x / f) / aw;
        m[3] = ((f32)job->atlas_y - (f32)job->y / f) / ah;
        // m[4..7] are the slot's UV bounds inset by half a texel, keeping sampling off the gap and
        // neighbouring slots.
        m[4] = ((f32)job->atlas_x + 0.5f) / aw;
        m[5] = ((f32)job->atlas_y + 0.5f) / ah;
        m[6] = ((f32)(job->atlas_x + job->atlas_w) - 0.5f) / aw;
        m[7] = ((f32)(job->atlas_y + job->atlas_h) - 0.5f) / ah;
    }
}

const UIBackdropJob* ui_backdrop_job(UISystem* ui, i32 index) {
    // Returns null when no state exists or the index is not a job planned this frame.
    if (!ui->backdrop || index < 0 || (u32)index >= ui->backdrop->job_count) return nullptr;
    return &ui->backdrop->jobs[index];
}

void ui_backdrop_capture(UISystem* ui, u32 layer, b32 in_pass, const UIRect* clip) {
    (void)in_pass;  // ui_render always splits the open overlay pass
    if (ui->pass_owner != UI_PASS_OWNER_FEATURE || !ui->renderer) {
        ui_backdrop_warn(ui, UI_BACKDROP_NOT_PASS_OWNER,
                         "ui_render inside a pass the UI does not own cannot split it (use ui_end_frame or "
                         "ui_system_attach_to_renderer); drawn without it");
        return;
    }
    u32 down = gpu_pipeline_state(ui->gpu.backdrop_down_pipeline), blur = gpu_pipeline_state(ui->gpu.backdrop_blur_pipeline);
    // A pipeline state of 2 is reported as a compile failure; anything other than 1 on either
    // pipeline skips the capture.
    if (down == 2 || blur == 2) {
        ui_backdrop_warn(ui, UI_BACKDROP_NOT_COPYABLE, "its pipelines failed to compile; drawn without it");
        return;
    }
    if (down != 1 || blur != 1) return;  // still compiling: this frame draws without
    u64 target = 0;
    if (!renderer_overlay_suspend(ui->renderer, &target)) return;
    ui_backdrop_capture_layer(ui, layer, target);
    renderer_overlay_resume(ui->renderer);
    // The resumed pass needs the element's clip as its scissor again, since the capture passes set
    // their own.
    gpu_set_scissor((i32)clip->x, (i32)clip->y, (i32)clip->width, (i32)clip->height);
    ui_backdrop_state(ui)->split_count += 1;
}

static void retire_copies(UIBackdropState* st, u32 frame) {
    u32 kept = 0;
    for (u32 i = 0; i < st->retired_count; ++i) {
        // A retired copy texture is destroyed only once at least 3 frames have passed since it was
        // retired; the rest keep their order.
        if (frame >= st->retire_frame[i] + 3) gpu_destroy_texture(st->retired[i]);
        else {
            st->retired[kept] = st->retired[i];
            st->retire_frame[kept++] = st->retire_frame[i];
        }
    }
    st->retired_count = kept;
}

b32 ui_backdrop_copy_texture(UISystem* ui, GpuRenderTarget target, u32 width, u32 height) {
    UIBackdropState* st = ui_backdrop_state(ui);
    retire_copies(st, ui->frame);
    // A copy texture matching the same target and size is reused. Any change makes a new texture
    // and retires the old one.
    if (st->copy_texture.gen != 0 && st->copy_target == target && st->copy_width == width && st->copy_height == height) return 1;
    if (st->copy_texture.gen != 0) {
        // The retired list holds 4 textures; a fifth retirement destroys the oldest early.
        if (st->retired_count == 4) {  // the oldest has waited longest: let it go now
            gpu_destroy_texture(st->retired[0]);
            memmove(st->retired, st->retired + 1, 3 * sizeof st->retired[0]);
            memmove(st->retire_frame, st->retire_frame + 1, 3 * sizeof st->retire_frame[0]);
            st->retired_count = 3;
        }
        st->retired[st->retired_count] = st->copy_texture;
        st->retire_frame[st->retired_count++] = ui->frame;
    }
    st->copy_texture = gpu_make_target_copy_texture(target, width, height);
    st->copy_target = target;
    st->copy_width = width;
    st->copy_height = height;
    // Reports whether the new texture was created, using gen 0 as the sign of failure.
    return st->copy_texture.gen != 0;
}

static GpuRenderTarget make_rgba16f(const char* label, u32 height) {
    GpuRenderTargetDesc d = {};
    d.label = label;
    d.width = UI_BACKDROP_ATLAS_WIDTH;
    d.height = height;
    d.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
    return gpu_make_render_target(&d);
}

static void job_vs_uniforms(const UIBackdropState* st, const UIBackdropJob* job, f32 out[8]) {
    // Slots 0–1 hold the atlas size and slots 4–7 the job's slot; slots 2–3 stay 0.
    const f32 v[8] = {(f32)UI_BACKDROP_ATLAS_WIDTH, (f32)st->atlas_height, 0, 0, (f32)job->atlas_x, (f32)job->atlas_y,
                      (f32)job->atlas_w, (f32)job->atlas_h};
    memcpy(out, v, sizeof v);
}

void ui_backdrop_blur_pass(UISystem* ui, u32 layer, u32 direction) {
    UIBackdropState* st = ui_backdrop_state(ui);
    GpuRenderTarget atlas = ui->gpu.backdrop_atlas;
    // Direction 0 blurs along x from the atlas into the scratch target, and direction 1 along y
    // back into it, so the result ends in the atlas.
    GpuRenderTarget source = direction == 0 ? atlas : st->blur, dest = direction == 0 ? st->blur : atlas;
    GpuPassDesc pass = {};
    pass.render_target = dest;
    // Loading the existing colour keeps the other jobs' slots intact, since each draw is scissored
    // to its own slot.
    pass.load_color = 1;
    gpu_begin_pass(&pass);
    gpu_apply_pipeline(ui->gpu.backdrop_blur_pipeline);
    GpuBindings b = {};
    b.texture_count = 1;
    b.textures[0] = gpu_get_render_target_texture(source, 0);
    for (u32 j = 0; j < st->job_count; ++j) {
        const UIBackdropJob* job = &st->jobs[j];
        if (job->layer != layer || !job->captured || job->sigma <= 0) continue;
        f32 vs[8];
        job_vs_uniforms(st, job, vs);
        f32 fs[8] = {(f32)job->atlas_x, (f32)job->atlas_y, (f32)job->atlas_w, (f32)job->atlas_h,
                     direction == 0 ? 1.0f : 0.0f, direction == 0 ? 0.0f : 1.0f, job->sigma,
                     fminf(ceilf(3.0f * job->sigma), 32.0f)};
        gpu_apply_uniform_data(0, vs, sizeof vs);
        gpu_apply_uniform_data(1, fs, sizeof fs);
        gpu_apply_bindings(&b);
        gpu_set_scissor((i32)job->atlas_x, (i32)job->atlas_y, (i32)job->atlas_w, (i32)job->atlas_h);
        gpu_draw(6, 1);
    }
    gpu_end_pass();
}

void ui_backdrop_capture_layer(UISystem* ui, u32 layer, GpuRenderTarget target) {
    UIBackdropState* st = ui_backdrop_state(ui);
    u32 tw, th;
    // A target with zero upper bits takes its size from the UI and is treated as the swapchain.
    // Otherwise the size comes back as two f32 packed into the u64.
    if (target >> 32) {
        u64 size = gpu_get_render_target_size(target, 0);
        f32 wh[2];
        memcpy(wh, &size, sizeof wh);
        tw = (u32)wh[0];
        th = (u32)wh[1];
    } else {
        tw = (u32)((f32)ui->width * ui->dpr);
        th = (u32)((f32)ui->height * ui->dpr);
        if (!ui->backdrop_filters)
            ui_backdrop_warn(ui, UI_BACKDROP_SWAPCHAIN_FLAG,
                             "on the swapchain it needs UIInitDesc.backdrop_filters (metal draws without it)");
    }
    b32 have_copy = ui_backdrop_copy_texture(ui, target, tw, th);
    u32 captured = 0;
    b32 blur = 0;
    if (have_copy && st->job_count > 0) {
        for (u32 j = 0; j < st->job_count; ++j) {
            UIBackdropJob* job = &st->jobs[j];
            if (job->layer != layer) continue;
            // Jobs planned against the UI size can fall outside a smaller target; those are not
            // copied.
            b32 inside = job->x + job->width <= tw && job->y + job->height <= th;
            job->captured = inside && gpu_copy_render_target(st->copy_texture, target, job->x, job->y, job->width, job->height);
            if (!job->captured) {
                ui_backdrop_warn(ui, UI_BACKDROP_NOT_COPYABLE,
                                 "the target cannot be copied (multisampled, headless, or a metal swapchain without "
                                 "UIInitDesc.backdrop_filters); drawn without it");
                continue;
            }
            captured += 1;
            // The blur passes run only when some captured job has sigma above 0.
            blur = blur || job->sigma > 0;
        }
    }
    if (captured == 0) return;
    // The atlas and the blur target are made on the first capture. Both are resized together when
    // the planned height exceeds the height they were made at.
    if (!(ui->gpu.backdrop_atlas >> 32)) {
        ui->gpu.backdrop_atlas = make_rgba16f("ui: backdrop atlas", st->atlas_height);
        st->blur = make_rgba16f("ui: backdrop blur", st->atlas_height);
        st->atlas_made_height = st->atlas_height;
    } else if (st->atlas_made_height < st->atlas_height) {
        gpu_resize_render_target(ui->gpu.backdrop_atlas, UI_BACKDROP_ATLAS_WIDTH, st->atlas_height);
        gpu_resize_render_target(st->blur, UI_BACKDROP_ATLAS_WIDTH, st->atlas_height);
        st->atlas_made_height = st->atlas_height;
    }
    GpuPassDesc pass = {};
    pass.render_target = ui->gpu.backdrop_atlas;
    pass.load_color = 1;
    gpu_begin_pass(&pass);
    gpu_apply_pipeline(ui->gpu.backdrop_down_pipeline);
    GpuBindings b = {};
    b.texture_count = 1;
    b.textures[0] = st->copy_texture;
    for (u32 j = 0; j < st->job_count; ++j) {
        const UIBackdropJob* job = &st->jobs[j];
        if (job->layer != layer || !job->captured) continue;
        f32 vs[8];
        job_vs_uniforms(st, job, vs);
        // The downsample reads the job's region from the copy texture and writes it into its atlas
        // slot, scaled down by factor.
        f32 fs[8] = {(f32)job->x, (f32)job->y, (f32)job->width, (f32)job->height, (f32)job->atlas_x, (f32)job->atlas_y,
                     (f32)job->factor, 0};
        gpu_apply_uniform_data(0, vs, sizeof vs);
        gpu_apply_uniform_data(1, fs, sizeof fs);
        gpu_apply_bindings(&b);
        gpu_set_scissor((i32)job->atlas_x, (i32)job->atlas_y, (i32)job->atlas_w, (i32)job->atlas_h);
        gpu_draw(6, 1);
    }
    gpu_end_pass();
    if (blur) {
        ui_backdrop_blur_pass(ui, layer, 0);
        ui_backdrop_blur_pass(ui, layer, 1);
    }
}
