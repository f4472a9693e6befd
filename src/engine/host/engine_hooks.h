// The engine's start-up hooks: the engine's table of reflected types, and the process-wide state of
// the lazily created compute pipelines.
//
// Rules for callers: all three run on the main thread during start-up and exit, while no lane runs.
// kx_register_engine_types runs once, before the game registers its table and before
// type_table_finalize. lazy_compute_pipelines_init runs after the GPU device exists;
// lazy_compute_pipelines_shutdown after the engine services stopped and before the pipeline cache
// is saved. A second init or shutdown does nothing.
//
// The pipelines belong to the GPU layer: the layer that creates them sets
// `destroy` (before shutdown) to its own destroy call. Without it, shutdown only forgets the handles.
#pragma once
#include "lib/reflect.h"

struct OsMutex;

enum { LAZY_COMPUTE_PIPELINES = 4 };

typedef void LazyComputePipelineDestroyFn(u64 pipeline);

struct LazyComputePipelines {
    u32 initialized;
    u64 pipelines[LAZY_COMPUTE_PIPELINES];  // compute pipeline handles; upper 32 bits 0: none
    OsMutex* locks[2];
    LazyComputePipelineDestroyFn* destroy;  // set by the GPU layer; null destroys nothing
};

// The reflected types of the engine's subsystems, in one table; grows as subsystems arrive.
const TypeDesc* const* kx_engine_types(u32* out_count);
void kx_register_engine_types(void);
void lazy_compute_pipelines_init(void);
void lazy_compute_pipelines_shutdown(void);
LazyComputePipelines* lazy_compute_pipelines_state(void);
