/*
 * Builds compute pipeline descriptions from a compact SkyComputeSpec, creates and dispatches those
 * pipelines, and adds small renderer helpers: publishing a feature output outside that feature's
 * own record callback, reaching the frame's main view, checking for pending pipeline compiles, and
 * mapping a probe mip to a roughness. sky_compute_make is sky_compute_desc followed by
 * gpu_make_compute_pipeline. A caller should check sky_compute_ready before sky_compute_dispatch,
 * because every description asks for asynchronous compilation.
 */
#include "engine/rendering/sky_compute.h"

#include <math.h>
#include <string.h>

#include "engine/gpu/gpu_compile.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/rendering/renderer_features.h"
#include "engine/rendering/renderer_frame.h"
#include "lib/hash.h"

// The stage every compute description names: an empty "DXBC" container, its size at byte 24.
static const u8 SKY_COMPUTE_DXBC[32] = {'D', 'X', 'B', 'C', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                        0,   0,   0,   0,   0, 0, 0, 0, 32, 0, 0, 0, 0, 0, 0, 0};

// Zeroes the whole description first, so every binding list the spec leaves empty has a count of
// zero.
void sky_compute_desc(GpuComputePipelineDesc* c, const SkyComputeSpec* s) {
    memset(c, 0, sizeof *c);
    c->name = s->name;
    c->cs_code = SKY_COMPUTE_DXBC;
    c->cs_code_len = sizeof SKY_COMPUTE_DXBC;
    if (s->uniform_size) {
        c->uniform_blocks.count = 1;
        c->uniform_blocks.items[0] = {GPU_STAGE_COMPUTE, s->uniform_size, 0, 0, fnv1a32_cstr("_Params")};
    }
    // Read-only buffers and then textures share one running slot counter. For example, 2 buffers
    // and 1 texture put the buffers in slots 0 and 1 and the texture in slot 2.
    u32 t = 0;
    for (u32 i = 0; i < s->srv_buffer_count; ++i, ++t)
        c->srv_buffers.items[c->srv_buffers.count++] = {GPU_STAGE_COMPUTE, t, 1, s->buffer_stride, fnv1a32_cstr("input")};
    for (u32 i = 0; i < s->texture_count; ++i, ++t) {
        GpuTextureBindingDesc* b = &c->texture_bindings.items[c->texture_bindings.count++];
        b->stage = GPU_STAGE_COMPUTE;
        b->texture_binding = t;
        b->array_size = 1;
        b->bind_mode = GPU_TEX_BIND_SINGLE;
        b->name_hash = fnv1a32_cstr(s->texture_names[i] ? s->texture_names[i] : "source");
    }
    // Read-write buffers and then storage images share a second counter that starts again at 0,
    // separate from the read-only one.
    u32 u = 0;
    for (u32 i = 0; i < s->uav_buffer_count; ++i, ++u)
        c->uav_buffers.items[c->uav_buffers.count++] = {GPU_STAGE_COMPUTE, u, 0, s->buffer_stride, fnv1a32_cstr("output")};
    for (u32 i = 0; i < s->image_count; ++i, ++u) {
        GpuStorageTextureBindingDesc* b = &c->storage_textures.items[c->storage_textures.count++];
        b->binding = u;
        b->format = s->image_format;
        b->is_volume = s->image_volume;
    }
    c->has_storage_textures = s->image_count != 0;
    // Sampler i goes in slot i, with the sampler kind taken from spec->samplers[i].
    for (u32 i = 0; i < s->sampler_count; ++i)
        c->sampler_bindings.items[c->sampler_bindings.count++] = {GPU_STAGE_COMPUTE, s->samplers[i], i, 0};
    c->thread_group_x = s->threads[0];
    c->thread_group_y = s->threads[1];
    c->thread_group_z = s->threads[2];
    c->compile_async = 1;
}

GpuComputePipeline sky_compute_make(const SkyComputeSpec* spec) {
    GpuComputePipelineDesc c;
    sky_compute_desc(&c, spec);
    return gpu_make_compute_pipeline(&c);
}

// A null pipeline counts as not ready, and so does any state other than 1.
b32 sky_compute_ready(GpuComputePipeline pipeline) { return pipeline && gpu_compute_pipeline_state(pipeline) == 1; }

void sky_compute_dispatch(GpuComputePipeline pipeline, const void* uniforms, u32 uniform_size, const GpuComputeBindings* bindings,
                          u32 x, u32 y, u32 z) {
    gpu_apply_compute_pipeline(pipeline);
    // Uniforms always go to block 0, the single "_Params" block that sky_compute_desc declares
    // whenever uniform_size is nonzero.
    if (uniform_size) gpu_apply_compute_uniforms(0, uniforms, uniform_size);
    gpu_apply_compute_bindings(bindings);
    gpu_dispatch(x, y, z);
}

void sky_feature_publish(RendererState* r, RendererFeatureHandle feature, const char* output, u64 texture) {
    // Only when inside renderer_draw_frame with no feature recording does this borrow the handle's
    // low 16 bits minus one as the recording feature (handle 0x10003 gives 2). The saved value is
    // restored afterwards, so an outer recording feature is left alone.
    i32 saved = r->recording_feature;
    if (r->in_draw_frame && saved < 0) r->recording_feature = (i32)(feature & 0xFFFFu) - 1;
    renderer_feature_publish(r, feature, output, texture);
    r->recording_feature = saved;
}

const RendererView* renderer_view_constants(RendererState* r) { return &r->frame->main_view; }

u32 renderer_pipelines_ready(RendererState*) { return gpu_pipelines_pending() == 0; }

// Fewer than 2 mips gives 0. Otherwise t = mip/(count-1) goes through the curve. t=0 gives
// 1.2142857 - sqrt(1.4744898) ≈ 0, and t=1 gives 1.2142857 - sqrt(0.0459185) ≈ 1, so the last mip
// is fully rough.
f32 probe_mip_roughness(u32 mip, u32 count) {
    if (count < 2) return 0.0f;
    f32 t = (f32)mip / (f32)(count - 1);
    t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
    f32 r = 1.2142857f - sqrtf(1.4744898f - 1.4285713f * t);
    return r < 0.0f ? 0.0f : (r > 1.0f ? 1.0f : r);
}
