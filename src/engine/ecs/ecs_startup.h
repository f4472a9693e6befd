// Engine start-up hooks: the engine's reflected type table, and the state of the compute
// pipelines that are created lazily on first use.
//
// Rules for callers: all three run on the main thread while no lane is running.
// kx_register_engine_types runs once, before the game registers its own types and before
// type_table_finalize. lazy_compute_pipelines_init runs after the GPU device exists and
// lazy_compute_pipelines_shutdown on the exit path; a second init or a second shutdown does nothing.
#pragma once
#include "lib/base.h"

enum { LAZY_COMPUTE_PIPELINE_COUNT = 4 };

struct OsMutex;

struct LazyComputePipelines {
    u32 initialized;
    u64 pipelines[LAZY_COMPUTE_PIPELINE_COUNT];  // compute pipeline handles; upper 32 bits 0 = none
    OsMutex* locks[2];
};

void kx_register_engine_types(void);

void lazy_compute_pipelines_init(void);
void lazy_compute_pipelines_shutdown(void);
const LazyComputePipelines* lazy_compute_pipelines_state(void);
