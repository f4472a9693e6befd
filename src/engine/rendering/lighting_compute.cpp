// Static compute-pipeline descriptions (see lighting_compute.h).
#include "engine/rendering/lighting_compute.h"

#include <string.h>

#include "lib/hash.h"

// The stage's compiled code: an empty "DXBC" container (32 bytes, its size at byte 24).
static const u8 LIGHTING_DXBC_STUB[32] = {'D', 'X', 'B', 'C', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                          0,   0,   0,   0,   0, 0, 0, 0, 32, 0, 0, 0, 0, 0, 0, 0};

// Zeroes the whole description, so call this before any of the add functions below, whose counters
// it resets.
void lighting_compute_begin(GpuComputePipelineDesc* c, const char* name, u32 tx, u32 ty, u32 tz) {
    memset(c, 0, sizeof *c);
    c->name = name;
    c->cs_code = LIGHTING_DXBC_STUB;
    c->cs_code_len = sizeof LIGHTING_DXBC_STUB;
    c->thread_group_x = tx;
    c->thread_group_y = ty;
    c->thread_group_z = tz;
    c->has_srv_heap = 1;
}

// Each block's slot is its call order, and the name is stored as its FNV-1a hash.
void lighting_compute_uniform(GpuComputePipelineDesc* c, const char* block, u32 size) {
    u32 i = c->uniform_blocks.count++;
    c->uniform_blocks.items[i] = {GPU_STAGE_COMPUTE, size, i, 0, fnv1a32_cstr(block)};
}

// Buffer bindings follow call order, starting at 0.
void lighting_compute_srv(GpuComputePipelineDesc* c, const char* name, u32 stride) {
    u32 i = c->srv_buffers.count++;
    c->srv_buffers.items[i] = {GPU_STAGE_COMPUTE, i, 1, stride, fnv1a32_cstr(name)};
}

void lighting_compute_uav(GpuComputePipelineDesc* c, const char* name, u32 stride) {
    u32 i = c->uav_buffers.count++;
    c->uav_buffers.items[i] = {GPU_STAGE_COMPUTE, i, 0, stride, fnv1a32_cstr(name)};
}

// Image bindings are numbered after the UAV buffers, so add all UAV buffers first: with 2 UAV
// buffers, the first image is binding 2.
void lighting_compute_image(GpuComputePipelineDesc* c, u32 format, u32 is_volume) {
    u32 i = c->storage_textures.count++;
    GpuStorageTextureBindingDesc* t = &c->storage_textures.items[i];
    t->binding = c->uav_buffers.count + i;
    t->format = format;
    t->is_volume = is_volume;
    c->has_storage_textures = 1;
}

// Texture bindings likewise start after the SRV buffers, so add all SRV buffers first.
void lighting_compute_texture(GpuComputePipelineDesc* c, const char* name, u32 bind_mode, b32 is_depth) {
    u32 i = c->texture_bindings.count++;
    GpuTextureBindingDesc* t = &c->texture_bindings.items[i];
    t->stage = GPU_STAGE_COMPUTE;
    t->texture_binding = c->srv_buffers.count + i;
    t->array_size = 1;
    t->bind_mode = bind_mode;
    t->is_depth = is_depth;
    t->name_hash = fnv1a32_cstr(name);
}

// Sampler slots follow call order.
void lighting_compute_sampler(GpuComputePipelineDesc* c, u32 sampler_type) {
    u32 i = c->sampler_bindings.count++;
    c->sampler_bindings.items[i] = {GPU_STAGE_COMPUTE, sampler_type, i, 0};
}
