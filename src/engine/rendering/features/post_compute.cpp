/*
 * Wraps the GPU layer for the post compute passes: it turns 64-bit handle bits into GpuTexture and
 * GpuBuffer, makes 2D storage textures left in shader-read, releases textures and pipelines by
 * clearing their handles, and runs direct or indirect dispatches. Each dispatch moves every bound
 * storage image's mip to shader-write, applies the pipeline, the optional uniform block and the
 * bindings, dispatches, then moves those mips back to shader-read.
 */
#include "engine/rendering/features/post_compute.h"

#include "engine/gpu/gpu_barrier.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/gpu/gpu_texture_formats.h"

// The low 32 bits fill the first field and the high 32 bits the second.
GpuTexture post_texture(u64 bits) { return GpuTexture{(u32)bits, (u32)(bits >> 32)}; }
GpuBuffer post_buffer(u64 bits) { return bits; }

// Zero sizes and a zero mip count become 1, so width 0 and height 720 gives a 1 x 720 texture.
u64 post_storage_texture(const char* label, u32 format, u32 width, u32 height, u32 mips) {
    GpuStorageTextureDesc d = {};
    d.kind = GPU_TEXTURE_KIND_2D;
    d.format = format;
    d.width = width ? width : 1;
    d.height = height ? height : 1;
    d.mip_count = mips ? mips : 1;
    d.label = label;
    GpuTexture t = gpu_make_storage_texture(&d);
    gpu_texture_transition(t, GPU_USAGE_SHADER_READ);
    return gpu_texture_bits(t);
}

// A zero handle is not destroyed, so releasing an already cleared handle only writes 0 again.
void post_texture_release(u64* texture) {
    if (*texture) gpu_destroy_texture(post_texture(*texture));
    *texture = 0;
}

void post_compute_release(u64* pipeline) {
    if (*pipeline) gpu_destroy_compute_pipeline(*pipeline);
    *pipeline = 0;
}

// A zero handle gives false without asking the GPU layer; any state other than READY also gives
// false.
b32 post_compute_ready(u64 pipeline) { return pipeline && gpu_compute_pipeline_state(pipeline) == GPU_PIPELINE_READY; }

static void post_bind(u64 pipeline, const void* block, u32 block_size, const GpuComputeBindings* b) {
    // Only the one bound mip of each image is moved, before the pipeline and bindings are applied.
    for (u32 i = 0; i < b->image_count; ++i)
        gpu_texture_transition_subresource(b->images[i].texture, b->images[i].mip, 1, GPU_USAGE_SHADER_WRITE);
    gpu_apply_compute_pipeline(pipeline);
    // With size 0 no uniforms are applied and `block` is not read.
    if (block_size) gpu_apply_compute_uniforms(0, block, block_size);
    gpu_apply_compute_bindings(b);
}

// Uses the same mip and count of 1 as post_bind, so only the mips it changed return to
// shader-read.
static void post_unbind(const GpuComputeBindings* b) {
    for (u32 i = 0; i < b->image_count; ++i)
        gpu_texture_transition_subresource(b->images[i].texture, b->images[i].mip, 1, GPU_USAGE_SHADER_READ);
}

void post_dispatch(u64 pipeline, const void* block, u32 block_size, const GpuComputeBindings* b, u32 x, u32 y, u32 z) {
    post_bind(pipeline, block, block_size, b);
    gpu_dispatch(x, y, z);
    post_unbind(b);
}

void post_dispatch_indirect(u64 pipeline, const void* block, u32 block_size, const GpuComputeBindings* b, u64 arguments, u32 offset) {
    post_bind(pipeline, block, block_size, b);
    gpu_dispatch_indirect(post_buffer(arguments), offset);
    post_unbind(b);
}
