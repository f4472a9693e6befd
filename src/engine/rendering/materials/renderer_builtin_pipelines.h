// Built-in pipelines of the render features: each is a static descriptor in code that names its
// shader, lists its bindings in register order with the block sizes and threads per group its
// program was written for, and carries an empty "DXBC" container as code (the GPU layer of this
// platform builds its programs itself and finds them by pipeline name). The helpers fill such a
// descriptor; the feature then patches what depends on the renderer (sample count, formats) and
// makes the pipeline.
//
// Registers are handed out in call order: t# is shared by read-only buffers and sampled textures,
// u# by storage buffers and storage images, b# and s# count on their own.
//
// Rules for callers: pure functions of their arguments; any thread. Names are kept by pointer
// (pass string literals); block and binding names are kept as their FNV-1a 32 hash.
#pragma once
#include "lib/base.h"

struct GpuComputePipelineDesc;
struct GpuPipelineDesc;

enum { RENDERER_BUILTIN_CODE_SIZE = 32 };
extern const u8 renderer_builtin_shader_code[RENDERER_BUILTIN_CODE_SIZE];

// A zeroed compute descriptor with the name, the code, the threads per group and asynchronous
// compilation on.
void builtin_compute_desc(GpuComputePipelineDesc* d, const char* name, u32 threads_x, u32 threads_y, u32 threads_z);
void builtin_compute_uniform(GpuComputePipelineDesc* d, const char* name, u32 size);
void builtin_compute_texture(GpuComputePipelineDesc* d, const char* name);
void builtin_compute_buffer(GpuComputePipelineDesc* d, const char* name, u32 stride);          // read-only, t#
void builtin_compute_storage_buffer(GpuComputePipelineDesc* d, const char* name, u32 stride);  // read-write, u#
void builtin_compute_image(GpuComputePipelineDesc* d, u32 format);                            // storage image, u#
void builtin_compute_sampler(GpuComputePipelineDesc* d, u32 sampler_type);

// A zeroed graphics descriptor for one full-screen triangle drawn without vertex buffers: cull
// mode none, depth test and write off, one sample, the given colour attachments, asynchronous
// compilation on.
void builtin_fullscreen_desc(GpuPipelineDesc* d, const char* name, const u32* color_formats, u32 color_count);
void builtin_graphics_uniform(GpuPipelineDesc* d, const char* name, u32 size);
void builtin_graphics_texture(GpuPipelineDesc* d, const char* name, b32 depth);
void builtin_graphics_buffer(GpuPipelineDesc* d, const char* name, u32 stride);
void builtin_graphics_sampler(GpuPipelineDesc* d, u32 sampler_type);
