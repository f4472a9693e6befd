// Static compute-pipeline descriptions of the lighting features (clustered lights, decals, height
// fog): each built-in compute shader is described in code by its name, uniform blocks, buffers,
// images, textures, samplers and threads per group, with an opaque stand-in for its bytecode; the
// device finds the compiled program by name.
//
// Rules for callers: fill a zeroed description with lighting_compute_begin, then add the bindings
// in register order. Pure; no GPU call.
#pragma once
#include "engine/gpu/gpu_pipeline_desc.h"

void lighting_compute_begin(GpuComputePipelineDesc* c, const char* name, u32 tx, u32 ty, u32 tz);
void lighting_compute_uniform(GpuComputePipelineDesc* c, const char* block, u32 size);
void lighting_compute_srv(GpuComputePipelineDesc* c, const char* name, u32 stride);
void lighting_compute_uav(GpuComputePipelineDesc* c, const char* name, u32 stride);
void lighting_compute_image(GpuComputePipelineDesc* c, u32 format, u32 is_volume);
void lighting_compute_texture(GpuComputePipelineDesc* c, const char* name, u32 bind_mode, b32 is_depth);
void lighting_compute_sampler(GpuComputePipelineDesc* c, u32 sampler_type);
