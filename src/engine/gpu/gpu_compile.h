// Pipeline compilation threads: two "gpu-compile" threads create the pipeline states of pipelines
// made with compile_async, and write the pipeline cache's background saves. Jobs live in the 256
// slots of the device's queue; the main thread takes a slot, fills it, submits it, and completes
// it at the next frame start, state query or apply, whichever comes first.
//
// Rules for callers: everything here except the job function runs on the main thread. A thread
// writes a job's result, then publishes the slot's state with an atomic exchange; the main thread
// reads the state first, so it never reads a half-written result. A pipeline destroyed while its
// job is outstanding marks the job orphaned, and the poll throws the result away. The threads start
// with the first submit and are joined by gpu_compile_threads_stop (device shutdown), which
// finishes every submitted job first; a later submit starts them again. The queue's lock, semaphore
// and wake-up are the process's, shared by every device started in it.
#pragma once
#include "engine/gpu/gpu_device.h"

// The lowest free slot, taken and cleared; 0xFFFFFFFF when all 256 are in use.
u32 gpu_compile_job_alloc(GpuCompileQueue* q);
void gpu_compile_job_free(GpuCompileQueue* q, u32 slot);
// A zeroed job of a fresh slot holding its own reference to the root signature, or null when no
// slot is free (the caller compiles synchronously).
GpuCompileJob* gpu_compile_job_begin(u32* slot, ID3D12RootSignature* root_signature, const char* name);
// Gives back a begun job that will not be submitted (its root-signature reference and code too).
void gpu_compile_job_cancel(u32 slot);
void gpu_compile_job_submit(GpuCompileQueue* q, u32 slot, GpuCompileJobFn fn, GpuCompileJob* job);
// The job function of pipeline and save jobs (runs on a compile thread): 1 done, 2 failed.
u32 gpu_compile_job_run(GpuCompileSlot* slot);
// Completes a pipeline record's job when it has finished: the result becomes the pipeline state,
// or the record is marked failed with an ERROR line. Does nothing while the job is pending.
void gpu_compile_job_complete(u32* compile_job, ID3D12PipelineState** pipeline_state, b32* compile_failed);
// Frame start: completes finished jobs, discards orphaned ones and ends finished saves.
void gpu_compile_jobs_poll(void);
// Waits until every submitted job has finished (completes nothing).
void gpu_compile_jobs_wait(void);
// Lets the threads finish every submitted job, joins them and polls once.
void gpu_compile_threads_stop(void);
// Pipelines made pending that still compile; entries that have finished are dropped.
u32 gpu_pipelines_pending(void);
