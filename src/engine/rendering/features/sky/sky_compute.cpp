/*
 * Builds the sky features' compute pipelines from SkyComputeDef rows, records their dispatches,
 * and lets those features publish outputs from callbacks the registry would otherwise refuse.
 * sky_compute_make passes a row through sky_compute_desc and hands the description to the GPU
 * layer, and sky_compute_ready reports when the pipeline has compiled. sky_compute_dispatch
 * applies the pipeline, then the slot-0 block, then the bindings, and only then dispatches.
 */
#include "engine/rendering/features/sky/sky_compute.h"

#include <string.h>

#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/rendering/materials/renderer_builtin_pipelines.h"
#include "engine/rendering/renderer_features.h"
#include "engine/rendering/renderer_frame.h"
#include "lib/hash.h"

void sky_compute_desc(GpuComputePipelineDesc* c, const SkyComputeDef* s) {
    builtin_compute_desc(c, s->name, s->threads[0], s->threads[1], s->threads[2]);
    if (s->uniform_size) builtin_compute_uniform(c, "_Params", s->uniform_size);
    for (u32 i = 0; i < s->srv_buffer_count; ++i) builtin_compute_buffer(c, "input", s->buffer_stride);
    // A null entry falls back to the name "source".
    for (u32 i = 0; i < s->texture_count; ++i) builtin_compute_texture(c, s->texture_names[i] ? s->texture_names[i] : "source");
    for (u32 i = 0; i < s->uav_buffer_count; ++i) builtin_compute_storage_buffer(c, "output", s->buffer_stride);
    for (u32 i = 0; i < s->image_count; ++i) {
        builtin_compute_image(c, s->image_format);
        // builtin_compute_image has just appended this image, so the last storage texture is the
        // one to flag; every image takes the same volume flag.
        c->storage_textures.items[c->storage_textures.count - 1].is_volume = s->image_volume;
    }
    for (u32 i = 0; i < s->sampler_count; ++i) builtin_compute_sampler(c, s->samplers[i]);
}

GpuComputePipeline sky_compute_make(const SkyComputeDef* def) {
    GpuComputePipelineDesc c;
    sky_compute_desc(&c, def);
    return gpu_make_compute_pipeline(&c);
}

b32 sky_compute_ready(GpuComputePipeline pipeline) { return pipeline && gpu_compute_pipeline_state(pipeline) == 1; }

void sky_compute_dispatch(GpuComputePipeline pipeline, const void* uniforms, u32 uniform_size, const GpuComputeBindings* bindings,
                          u32 x, u32 y, u32 z) {
    gpu_apply_compute_pipeline(pipeline);
    // A row with no uniform block (size 0) pushes nothing into slot 0.
    if (uniform_size) gpu_apply_compute_uniforms(0, uniforms, uniform_size);
    gpu_apply_compute_bindings(bindings);
    gpu_dispatch(x, y, z);
}

void sky_feature_publish(RendererState* r, RendererFeatureHandle feature, const char* output, u64 texture) {
    i32 saved = r->recording_feature;
    // The index is only borrowed inside the frame when no feature is recording: the handle's low
    // 16 bits minus one, so handle 3 records as feature 2. Restoring the saved value afterwards
    // keeps a record callback's own index intact.
    if (r->in_draw_frame && saved < 0) r->recording_feature = (i32)(feature & 0xFFFFu) - 1;
    renderer_feature_publish(r, feature, output, texture);
    r->recording_feature = saved;
}

void sky_destroy_texture(u64 bits) {
    // Zero bits mean no texture, so nothing is destroyed.
    if (bits) gpu_destroy_texture(sky_texture(bits));
}

const RendererView* renderer_view_constants(RendererState* r) { return &r->frame->main_view; }
