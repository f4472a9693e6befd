// The feature "kx_gtao": horizon-based ambient occlusion after the depth pre-pass, published as
// "kx_ao" with the frame block "_KxAoInput" (lighting slot 5). The passes live in post_gtao.
#include <math.h>
#include <string.h>

#include "engine/gpu/gpu_device.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/features/gtao/post_gtao.h"
#include "engine/rendering/features/post_compute.h"
#include "engine/rendering/materials/renderer_pipelines.h"
#include "engine/rendering/renderer_features.h"
#include "engine/rendering/renderer_settings.h"
#include "engine/rendering/renderer_size.h"
#include "engine/rendering/renderer_uniforms.h"
#include "lib/log.h"
#include "lib/memory.h"

// The rate a request runs at: values other than 1, 2 and 4 count as 2; full rate needs five
// storage textures per stage, else it falls back to half rate.
static u32 gtao_rate_in_use(u32 requested) {
    // Any request other than 1 or 4 runs at half rate, so 0, 3 and 8 all give 2. Full rate also
    // needs the device to allow more than four storage textures per stage.
    u32 rate = requested == 1 || requested == 4 ? requested : 2;
    // The full-rate prefilter binds five mips of depth_mip as separate storage images, so a limit
    // of 4 or less cannot run it.
    u32 limit = gpu_max_bindings();
    if (rate == 1 && limit <= 4) {
        LOG_INFO("rendering", "gtao: % storage textures per stage, full rate needs %: running half rate", fa_u32(limit),
                 fa_u32(GTAO_FULL_RATE_BINDINGS));
        rate = 2;
    }
    return rate;
}

// The published texture depends on the rate, the upsample mode and, at full rate, on pingpong. It
// is republished after every rebuild because the old handles are released.
static void gtao_publish(RendererState* r, GtaoFeature* f) { renderer_feature_publish(r, f->feature, "kx_ao", gtao_result(f)); }

// The order matters: release first, which also zeroes pingpong, then compute the sizes, because
// gtao_make_textures reads the new rate and the new AO and padded sizes.
static void gtao_rebuild(GtaoFeature* f, u32 w, u32 h, u32 rate) {
    gtao_release_textures(f);
    gtao_sizes(f, w, h, rate);
    gtao_make_textures(f);
}

// Builds _KxAoInput every frame. The texture stays -1 while disabled. When enabled, the passes are
// recorded only if there is a view, but the current result's bindless index is sent either way.
static void gtao_record(RendererState* r, const RendererRecordContext* c, void* user) {
    GtaoFeature* f = (GtaoFeature*)user;
    GtaoInput in = {};
    in.texture = -1;
    in.intensity = f->intensity;
    in.second_weight = f->second_weight;
    if (f->enabled) {
        // May be null; the inline fields then fall back to 2 and 1, the same defaults
        // gtao_constants uses.
        const f32* projection = renderer_projection_params(r);
        if (c->view) {
            GtaoConstants k = gtao_constants(f, c->view, c->frame, projection);
            gtao_record_passes(f, &k, c->scene_depth, c->prepass_normals);
        }
        u64 result = gtao_result(f);
        in.texture = (i32)gpu_get_bindless_index(post_texture(result));
        // Only a reduced rate with inline upsample leaves the result smaller than the render size.
        // In that case the block also carries the projection terms, the AO size and the rate, with
        // inline_upsample set.
        if (f->upsample == GTAO_UPSAMPLE_INLINE && f->rate != GTAO_RESOLUTION_FULL && c->view) {
            in.inline_upsample = 1;
            in.p14 = c->view->proj.m[14];
            in.p10 = c->view->proj.m[10];
            in.projection[0] = projection ? projection[0] : 2.0f;
            in.projection[1] = projection ? projection[1] : 1.0f;
            in.ao_width = (f32)f->ao_width;
            in.ao_height = (f32)f->ao_height;
            in.rate = (f32)f->rate;
        }
        if (f->debug_view) renderer_set_debug_view(r, result);
    }
    // Sent even when disabled, so the reader always sees the current intensity and a texture of -1
    // rather than a stale index.
    renderer_set_uniforms(r, f->feature, "_KxAoInput", &in, sizeof in);
}

static void gtao_resize(RendererState* r, const RendererResizeInfo* info, void* user) {
    GtaoFeature* f = (GtaoFeature*)user;
    // A zero render size counts as 1, as in gtao_sizes. Textures are rebuilt only when the size
    // really changes, but the result is republished every time.
    u32 w = info->render_width ? info->render_width : 1, h = info->render_height ? info->render_height : 1;
    if (w != f->render_width || h != f->render_height) gtao_rebuild(f, w, h, f->rate);
    gtao_publish(r, f);
}

// Levels above 3 clamp to 3. For example, level 0 gives LOW quality at quarter rate, and level 3
// gives ULTRA at full rate, or at half rate if storage bindings are too few.
static void gtao_quality(RendererState* r, u32 level, void* user) {
    GtaoFeature* f = (GtaoFeature*)user;
    static const u32 k_quality[4] = {GTAO_QUALITY_LOW, GTAO_QUALITY_MEDIUM, GTAO_QUALITY_HIGH, GTAO_QUALITY_ULTRA};
    static const u32 k_rate[4] = {4, 2, 2, 1};
    u32 l = level > 3 ? 3 : level;
    f->quality = k_quality[l];
    u32 rate = gtao_rate_in_use(k_rate[l]);
    // At creation the prefilter was skipped when bindings were few. gtao_make_pipelines adds only
    // the missing prefilter here; the other seven already exist.
    if (rate != f->rate) {
        if (rate == GTAO_RESOLUTION_FULL) gtao_make_pipelines(f, 1);
        gtao_rebuild(f, f->render_width, f->render_height, rate);
    }
    gtao_publish(r, f);
    // Replaces any slices or steps given at creation with the table values for the new quality.
    gtao_quality_slices_steps(f->quality, &f->slices, &f->steps);
    if (f->intensity < 0.0f) f->intensity = 0.0f;
}

static void gtao_destroy(RendererState*, void* user) {
    GtaoFeature* f = (GtaoFeature*)user;
    gtao_release(f);
    allocator_free(f->allocator, f);
}

RendererFeatureHandle renderer_gtao_add(RendererState* r, Allocator* a, const RendererGtaoParams* params) {
    RendererPassTargetDesc t;
    renderer_phase_target_desc(&t, r, RENDERER_PHASE_DEPTH_PREPASS);
    // Refuses before allocating anything: the passes read the pre-pass normals, so without them no
    // feature is made and 0 is returned.
    if (!t.prepass_normals) {
        LOG_ERROR("features",
                  "renderer_gtao_add: GTAO reads the structure pass's depth and normal: init the renderer with prepass_normals "
                  "(gtao_enabled implies it), plus depth_prepass at 1 sample");
        return 0;
    }
    GtaoFeature* f = (GtaoFeature*)allocator_alloc(a, sizeof(GtaoFeature), 16, 1);
    f->allocator = a;
    if (params) f->desc = *params;
    const RendererGtaoParams* d = &f->desc;
    f->enabled = 1;
    f->intensity = 1.0f;
    // Non-positive radius and shape values fall back to fixed defaults.
    f->radius = d->radius > 0.0f ? d->radius : 0.5f;
    f->shape_2 = d->shape_2 > 0.0f ? d->shape_2 : 0.25f;
    f->shape_3 = d->shape_3 > 0.0f ? d->shape_3 : 1.0f;
    f->quality = d->quality;
    u32 slices, steps;
    gtao_quality_slices_steps(d->quality, &slices, &steps);
    // Zero slices or steps take the quality table's values; quality 0 counts as medium.
    f->slices = d->slices ? d->slices : slices;
    f->steps = d->steps ? d->steps : steps;
    f->upsample = d->upsample == GTAO_UPSAMPLE_INLINE ? GTAO_UPSAMPLE_INLINE : GTAO_UPSAMPLE_PASS;
    u32 w = 0, h = 0;
    renderer_get_render_size(r, &w, &h);
    // A resolution of 0 runs at half rate.
    u32 rate = gtao_rate_in_use(d->resolution);
    gtao_sizes(f, w, h, rate);
    gtao_make_textures(f);
    // The prefilter is made only when full rate is possible; the quality callback can still add it
    // later.
    gtao_make_pipelines(f, gpu_max_bindings() > 4);

    RendererFeatureDesc desc = {};
    desc.name = "kx_gtao";
    desc.user = f;
    desc.record[RENDERER_PHASE_AFTER_DEPTH_PREPASS] = gtao_record;
    desc.flags = RENDERER_FEATURE_READS_DEPTH | RENDERER_FEATURE_READS_NORMALS;
    desc.resize = gtao_resize;
    desc.destroy = gtao_destroy;
    desc.quality = gtao_quality;
    desc.outputs[0] = RendererFeatureOutputDesc{"kx_ao", 0, 1};
    desc.lighting_slots = 32;
    desc.order = -1000000;
    f->feature = renderer_add_feature(r, &desc);
    // If registration fails, the textures and pipelines made above are released before the block
    // is freed.
    if (!f->feature) {
        gtao_release(f);
        allocator_free(a, f);
        return 0;
    }
    gtao_publish(r, f);
    return f->feature;
}
