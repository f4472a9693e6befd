// The GPU device layer's calls that the engine makes before the device layer itself exists.
//
// Compute pipelines are named by 64-bit handles; a handle whose upper 32 bits are 0 names none.
// Until the device layer arrives, destroying a compute pipeline only counts and records the
// handles it is given (at most the last 64), so that start-up and exit paths can be checked.
#pragma once
#include "lib/base.h"

typedef u64 GpuComputePipeline;

enum { GPU_DESTROYED_PIPELINE_LOG = 64 };

void gpu_destroy_compute_pipeline(GpuComputePipeline pipeline);
// Destroy calls so far, and the handle of call i (oldest kept first) for i below the count.
u32 gpu_destroyed_compute_pipeline_count(void);
GpuComputePipeline gpu_destroyed_compute_pipeline(u32 index);
