#include "engine/gpu/gpu_device.h"

static u32 gpu_destroy_calls;
static GpuComputePipeline gpu_destroyed[GPU_DESTROYED_PIPELINE_LOG];

void gpu_destroy_compute_pipeline(GpuComputePipeline pipeline) {
    gpu_destroyed[gpu_destroy_calls % GPU_DESTROYED_PIPELINE_LOG] = pipeline;
    gpu_destroy_calls++;
}

u32 gpu_destroyed_compute_pipeline_count(void) { return gpu_destroy_calls; }

GpuComputePipeline gpu_destroyed_compute_pipeline(u32 index) {
    u32 first = gpu_destroy_calls > GPU_DESTROYED_PIPELINE_LOG ? gpu_destroy_calls - GPU_DESTROYED_PIPELINE_LOG : 0;
    u32 i = first + index;
    return i < gpu_destroy_calls ? gpu_destroyed[i % GPU_DESTROYED_PIPELINE_LOG] : 0;
}
