/*
 * Keeps a per-frame-state pool of colour render targets matched by exact size, format and sample
 * count. renderer_transient_target hands out a free match or creates and records a new one,
 * marking it in use; renderer_transient_targets_end_frame frees every entry for the next frame and
 * destroys those not requested for more than TRANSIENT_KEEP_FRAMES frames. The scene colour copy
 * target is drawn from this pool each frame when transparent drawing needs it.
 */
#include "engine/rendering/renderer_targets.h"

#include <string.h>

#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_texture_formats.h"
#include "engine/rendering/renderer_features.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/renderer_size.h"
#include "lib/log.h"
#include "lib/thread_context.h"

// An entry is destroyed when the frame counter is more than this many frames past its last use.
enum : u32 { TRANSIENT_KEEP_FRAMES = 120 };

static RendererTransientTarget* transient_at(RendererFrameState* f, u32 i) { return DYN_ARRAY_AT(RendererTransientTarget, &f->transient, i); }

u64 renderer_transient_target(RendererState* r, const RendererTransientTargetDesc* d) {
    KX_ASSERTF(is_main_thread(), "assert triggered: renderer_transient_target: main thread only");
    RendererFrameState* f = r->frame;
    // A sample count of 0 means 1, so matching and creation agree on the value stored.
    u32 samples = d->sample_count ? d->sample_count : 1;
    for (u32 i = 0; i < f->transient.count; ++i) {
        RendererTransientTarget* t = transient_at(f, i);
        // The in_use test keeps two requests in one frame from sharing a target; labels are not
        // compared.
        if (t->in_use || t->width != d->width || t->height != d->height || t->format != d->format || t->sample_count != samples) continue;
        t->in_use = 1;
        t->last_used_frame = r->frame_counter;
        return t->target;
    }
    GpuRenderTargetDesc desc = {};
    desc.label = d->label ? d->label : "renderer: transient";
    desc.width = d->width;
    desc.height = d->height;
    desc.color_attachment_count = 1;
    desc.color_formats[0] = d->format;
    desc.sample_count = samples;
    desc.mip_levels = 1;
    // A new target has one colour attachment in the requested format and one mip level.
    u64 target = gpu_make_render_target(&desc);
    RendererTransientTarget t = {};
    t.width = d->width;
    t.height = d->height;
    t.format = d->format;
    t.sample_count = samples;
    t.label = desc.label;
    t.target = target;
    t.last_used_frame = r->frame_counter;
    t.in_use = 1;
    DYN_ARRAY_PUSH(RendererTransientTarget, &f->transient, t);
    return target;
}

void renderer_transient_targets_end_frame(RendererState* r) {
    RendererFrameState* f = r->frame;
    u32 i = 0;
    while (i < f->transient.count) {
        RendererTransientTarget* t = transient_at(f, i);
        // Every entry becomes free, including the ones kept below.
        t->in_use = 0;
        // Unsigned difference: at frame 500 an entry last used at 379 (121 frames) is destroyed,
        // one used at 380 (120 frames) is kept.
        if (r->frame_counter - t->last_used_frame > TRANSIENT_KEEP_FRAMES) {
            gpu_destroy_render_target(t->target);
            *t = *transient_at(f, --f->transient.count);
            continue;
        }
        ++i;
    }
}

// A live feature that samples the scene colour while transparent geometry draws.
static b32 transparent_reads_scene_color(RendererState* r) {
    for (u32 i = 0; i < r->feature_slots.count; ++i) {
        RendererFeatureSlot* s = renderer_feature_slot_at(r, i);
        // All three must hold: the slot is in use, is flagged as reading scene colour and records
        // in the transparent HDR phase.
        if (s->in_use && (s->flags & RENDERER_FEATURE_READS_SCENE_COLOR) && s->record[RENDERER_PHASE_HDR_TRANSPARENT]) return 1;
    }
    return 0;
}

void renderer_scene_color_copy_target(RendererState* r) {
    KX_ASSERTF(is_main_thread(), "assert triggered: renderer_transient_target: main thread only");
    RendererFrameState* f = r->frame;
    // Reset every call, so 0 means no copy this frame.
    f->scene_color_copy_target = 0;
    if (!r->scene_color_copy) return;
    // No copy is made when nothing draws transparent and no feature reads scene colour there.
    if (f->transparent_draws == 0 && !transparent_reads_scene_color(r)) return;
    u32 w = 0, h = 0;
    // The size query may apply a pending resize first.
    renderer_get_render_size(r, &w, &h);
    RendererTransientTargetDesc d = {};
    // The copy may be smaller than the render size: 1920 × 0.5 gives 960, never less than 1.
    d.width = (u32)((f32)w * r->scene_color_copy_scale);
    d.height = (u32)((f32)h * r->scene_color_copy_scale);
    if (d.width < 1) d.width = 1;
    if (d.height < 1) d.height = 1;
    d.format = GPU_TEXTURE_FORMAT_R11G11B10F;
    d.sample_count = 1;
    d.label = "renderer: scene color copy";
    f->scene_color_copy_target = renderer_transient_target(r, &d);
}

u32 renderer_target_lacks_depth(u64 target) {
    // A handle without a record gives 0, not 1.
    if (!gpu_render_target_record(target)) return 0;
    // A depth texture whose bits have a zero upper 32-bit half is taken as no depth attachment.
    return (gpu_texture_bits(gpu_get_render_target_depth_texture(target)) >> 32) == 0;
}
