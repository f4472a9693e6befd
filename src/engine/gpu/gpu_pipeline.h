// Graphics and compute pipelines: root signature, input layout and pipeline state built from a
// descriptor by fixed rules, kept in a record behind a generational handle; making a graphics
// pipeline current, asking a pipeline's compile state, destroying pipelines.
//
// Rules for callers: main thread only. The root signature follows from the descriptor alone, and
// the record stores the root-parameter index of every resource, so the binding code finds each by
// register. Graphics and compute handles live in separate pools and never resolve in each other's:
// a compute handle carries bit 31 in its index half (the first one is 0x0000000180000000).
// Registers b#, t#, u# and s# stay below 32; a descriptor that names a higher one is refused.
#pragma once
#include "engine/gpu/gpu_device.h"

enum : u32 {
    GPU_PIPELINE_PENDING = 0,
    GPU_PIPELINE_READY = 1,
    GPU_PIPELINE_FAILED = 2,  // also an invalid or stale handle
    GPU_COMPUTE_HANDLE_TAG = 0x80000000u,
};

// Builds a graphics pipeline; 0 after an ERROR. Rewrites the descriptor's blend_attachments,
// color_write_mask and independent_blend first (gpu_pipeline_normalize_write_masks).
GpuPipeline gpu_make_pipeline(GpuPipelineDesc* desc);
GpuComputePipeline gpu_make_compute_pipeline(const GpuComputePipelineDesc* desc);
// GPU_PIPELINE_PENDING, READY or FAILED.
u32 gpu_pipeline_state(GpuPipeline pipeline);
u32 gpu_compute_pipeline_state(GpuComputePipeline pipeline);
// Makes a graphics pipeline current for the draws that follow; one that is not ready clears the
// current pipeline, and the draws are dropped until a usable one is applied.
void gpu_apply_pipeline(GpuPipeline pipeline);
// Destroying the other kind's handle is fatal; an unknown handle warns.
void gpu_destroy_pipeline(GpuPipeline pipeline);
void gpu_destroy_compute_pipeline(GpuComputePipeline pipeline);

// The bodies behind the public entries (which add the statistics).
GpuPipeline d3d12_make_pipeline(GpuPipelineDesc* desc);
GpuComputePipeline d3d12_make_compute_pipeline(const GpuComputePipelineDesc* desc);
void d3d12_apply_pipeline(GpuPipeline pipeline);
void d3d12_destroy_pipeline(GpuPipeline pipeline);
void d3d12_destroy_compute_pipeline(GpuComputePipeline pipeline);

// The record behind a handle in its own pool, or null. Pointers last until the pool changes.
GpuPipelineRecord* gpu_pipeline_record(u64 handle);
GpuComputePipelineRecord* gpu_compute_pipeline_record(u64 handle);
