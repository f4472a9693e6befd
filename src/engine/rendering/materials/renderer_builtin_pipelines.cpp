/*
 * Fills the descriptors of built-in compute and full-screen pipelines. The two desc functions zero
 * a descriptor and set its name, the shared shader code array, threads per group or fixed raster
 * state, and asynchronous compilation; each add function then appends one binding of its kind.
 * Register numbers come from the counts already present, so the adds must follow the desc call in
 * the shader's register order.
 */
#include "engine/rendering/materials/renderer_builtin_pipelines.h"

#include <string.h>

#include "engine/gpu/gpu_pipeline_desc.h"
#include "lib/hash.h"

// The "DXBC" magic, a zero checksum and version, and the container's total size at byte 24.
const u8 renderer_builtin_shader_code[RENDERER_BUILTIN_CODE_SIZE] = {'D', 'X', 'B', 'C', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                     0,   0,   0,   0,   0, 0, 0, 0, 32, 0, 0, 0, 0, 0, 0, 0};

// Texture bindings are single, non-array and sampled; the name survives only as its FNV-1a 32
// hash.
static GpuTextureBindingDesc texture_binding(u32 stage, u32 reg, const char* name, b32 depth) {
    GpuTextureBindingDesc t = {};
    t.stage = stage;
    t.texture_binding = reg;
    t.array_size = 1;
    t.bind_mode = GPU_TEX_BIND_SINGLE;
    t.is_depth = depth;
    t.name_hash = fnv1a32_cstr(name);
    return t;
}

void builtin_compute_desc(GpuComputePipelineDesc* d, const char* name, u32 threads_x, u32 threads_y, u32 threads_z) {
    // Zeroing first sets every binding count to 0, which the add functions read to number
    // registers.
    memset(d, 0, sizeof *d);
    d->name = name;
    d->cs_code = renderer_builtin_shader_code;
    d->cs_code_len = RENDERER_BUILTIN_CODE_SIZE;
    d->thread_group_x = threads_x;
    d->thread_group_y = threads_y;
    d->thread_group_z = threads_z;
    d->compile_async = 1;
}

void builtin_compute_uniform(GpuComputePipelineDesc* d, const char* name, u32 size) {
    // The block's slot is its index: the first uniform block is b0, the next b1, independent of t#
    // and u#.
    u32 i = d->uniform_blocks.count++;
    d->uniform_blocks.items[i] = GpuUniformBlockDesc{GPU_STAGE_COMPUTE, size, i, 0, fnv1a32_cstr(name)};
}

void builtin_compute_texture(GpuComputePipelineDesc* d, const char* name) {
    // t# is shared: adding a buffer, a texture and a buffer gives t0, t1 and t2, so call order
    // must follow the shader's registers.
    u32 reg = d->srv_buffers.count + d->texture_bindings.count;
    d->texture_bindings.items[d->texture_bindings.count++] = texture_binding(GPU_STAGE_COMPUTE, reg, name, 0);
}

void builtin_compute_buffer(GpuComputePipelineDesc* d, const char* name, u32 stride) {
    u32 reg = d->srv_buffers.count + d->texture_bindings.count;
    d->srv_buffers.items[d->srv_buffers.count++] = GpuStructuredBufferDesc{GPU_STAGE_COMPUTE, reg, 1, stride, fnv1a32_cstr(name)};
}

void builtin_compute_storage_buffer(GpuComputePipelineDesc* d, const char* name, u32 stride) {
    // u# is shared the same way by storage buffers and storage images.
    u32 reg = d->uav_buffers.count + d->storage_textures.count;
    d->uav_buffers.items[d->uav_buffers.count++] = GpuStructuredBufferDesc{GPU_STAGE_COMPUTE, reg, 0, stride, fnv1a32_cstr(name)};
}

void builtin_compute_image(GpuComputePipelineDesc* d, u32 format) {
    u32 reg = d->uav_buffers.count + d->storage_textures.count;
    GpuStorageTextureBindingDesc* s = &d->storage_textures.items[d->storage_textures.count++];
    // The slot is zeroed before binding and format are set, so its other fields are 0.
    memset(s, 0, sizeof *s);
    s->binding = reg;
    s->format = format;
    // Marks the descriptor as having storage images once any is added.
    d->has_storage_textures = 1;
}

void builtin_compute_sampler(GpuComputePipelineDesc* d, u32 sampler_type) {
    u32 i = d->sampler_bindings.count++;
    d->sampler_bindings.items[i] = GpuSamplerBindingDesc{GPU_STAGE_COMPUTE, sampler_type, i, 0};
}

void builtin_fullscreen_desc(GpuPipelineDesc* d, const char* name, const u32* color_formats, u32 color_count) {
    memset(d, 0, sizeof *d);
    d->name = name;
    d->vs_code = renderer_builtin_shader_code;
    d->vs_code_len = RENDERER_BUILTIN_CODE_SIZE;
    d->fs_code = renderer_builtin_shader_code;
    d->fs_code_len = RENDERER_BUILTIN_CODE_SIZE;
    d->primitive = GPU_PRIMITIVE_TRIANGLES;
    d->cull_mode = GPU_CULL_NONE;
    // No depth attachment at all: the full-screen pass neither tests nor writes depth.
    d->depth_test = 0;
    d->depth_write = 0;
    d->no_depth = 1;
    d->sample_count = 1;
    d->color_attachment_count = color_count;
    // Formats are copied only up to GPU_MAX_COLOR_ATTACHMENTS.
    for (u32 i = 0; i < color_count && i < GPU_MAX_COLOR_ATTACHMENTS; ++i) d->color_formats[i] = color_formats[i];
    d->compile_async = 1;
}

void builtin_graphics_uniform(GpuPipelineDesc* d, const char* name, u32 size) {
    u32 i = d->uniform_blocks.count++;
    // Graphics uniform blocks, textures, buffers and samplers are all bound to the fragment stage
    // only.
    d->uniform_blocks.items[i] = GpuUniformBlockDesc{GPU_STAGE_FRAGMENT, size, i, 0, fnv1a32_cstr(name)};
}

void builtin_graphics_texture(GpuPipelineDesc* d, const char* name, b32 depth) {
    u32 reg = d->srv_buffers.count + d->texture_bindings.count;
    d->texture_bindings.items[d->texture_bindings.count++] = texture_binding(GPU_STAGE_FRAGMENT, reg, name, depth);
}

void builtin_graphics_buffer(GpuPipelineDesc* d, const char* name, u32 stride) {
    u32 reg = d->srv_buffers.count + d->texture_bindings.count;
    d->srv_buffers.items[d->srv_buffers.count++] = GpuStructuredBufferDesc{GPU_STAGE_FRAGMENT, reg, 1, stride, fnv1a32_cstr(name)};
}

void builtin_graphics_sampler(GpuPipelineDesc* d, u32 sampler_type) {
    u32 i = d->sampler_bindings.count++;
    d->sampler_bindings.items[i] = GpuSamplerBindingDesc{GPU_STAGE_FRAGMENT, sampler_type, i, 0};
}
