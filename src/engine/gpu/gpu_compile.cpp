/*
 * Runs pipeline-state creation and pipeline-cache saves on worker threads through a fixed table of
 * slots, each slot paired with a job at the same index in the device's compile queue. The main
 * thread takes a slot (alloc/begin), fills the job, and submits it: the slot index goes into a
 * ring under the lock and one semaphore post wakes a worker. A worker runs the slot's function
 * outside the lock and publishes 1 (done) or 2 (failed) into the slot's state; state 0 means
 * pending. Later, poll, complete or wait read that state and either hand the result to the
 * pipeline record or discard it.
 */
#include "engine/gpu/gpu_compile.h"

#include <string.h>

#include "engine/gpu/gpu_frame_stats.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_pipeline_cache.h"
#include "lib/log.h"
#include "os/os_files.h"
#include "os/os_memory.h"
#include "os/os_thread.h"

// A slot's state goes back to 0 and its fn to null, so poll and wait skip it until it is
// submitted; active counts slots in use so the poll can stop scanning early.
u32 gpu_compile_job_alloc(GpuCompileQueue* q) {
    for (u32 i = 0; i < GPU_COMPILE_SLOTS; ++i) {
        GpuCompileSlot* s = &q->slots[i];
        if (s->in_use) continue;
        s->fn = nullptr;
        s->job = nullptr;
        __atomic_store_n(&s->state, 0u, __ATOMIC_RELAXED);
        s->orphaned = 0;
        s->in_use = 1;
        q->active += 1;
        return i;
    }
    return 0xFFFFFFFFu;
}

// Only the slot bookkeeping is reset; the job's references must already have been dropped
// (gpu_compile_job_discard does this).
void gpu_compile_job_free(GpuCompileQueue* q, u32 slot) {
    q->slots[slot].in_use = 0;
    q->slots[slot].fn = nullptr;
    q->active -= 1;
}

static void gpu_compile_job_discard(GpuCompileQueue* q, u32 slot);

// The job lives at the same index as its slot. The root signature gets its own reference, so the
// caller may drop its reference; the name pointer is kept as given, not copied.
GpuCompileJob* gpu_compile_job_begin(u32* slot, ID3D12RootSignature* root_signature, const char* name) {
    GpuCompileQueue* q = &gpu_device()->compile_queue;
    const u32 s = gpu_compile_job_alloc(q);
    if (s == 0xFFFFFFFFu) return nullptr;
    GpuCompileJob* j = &q->jobs[s];
    memset(j, 0, sizeof *j);
    root_signature->AddRef();
    j->root_signature = root_signature;
    j->name = name;
    *slot = s;
    return j;
}

static void gpu_compile_worker(void* user) {
    GpuCompileQueue* q = (GpuCompileQueue*)user;
    os_thread_set_priority(0);
    for (;;) {
        semaphore_wait(q->semaphore);
        mutex_lock(q->mutex);
        if (q->read == q->write) {  // every job is taken: the wake was a stop request
            mutex_unlock(q->mutex);
            return;
        }
        // The ring cannot overrun: each pending entry is a distinct slot in use, so write - read
        // never exceeds GPU_COMPILE_SLOTS.
        const u32 slot = q->ring[q->read % GPU_COMPILE_SLOTS];
        q->read += 1;
        mutex_unlock(q->mutex);
        GpuCompileSlot* s = &q->slots[slot];
        // The job runs without the lock held, so both threads can compile at once.
        const u32 result = s->fn(s);
        __atomic_exchange_n(&s->state, result, __ATOMIC_ACQ_REL);
        mutex_lock(q->mutex);
        // The broadcast happens under the mutex, and gpu_compile_jobs_wait checks the states while
        // it holds that mutex, so a completion cannot fall between its check and its cond_wait.
        cond_wake_all(q->done);
        mutex_unlock(q->mutex);
    }
}

// The queue's lock, semaphore and wake-up are made once per process and handed to every device's
// queue: the OS layer cannot destroy a semaphore or a condition variable, and a process that starts
// devices again (tests) must not take new ones each time. Between devices they are idle: a stop
// leaves the semaphore at zero (every post was taken by a job or by a thread leaving).
static struct {
    OsMutex* mutex;
    OsSemaphore* semaphore;
    OsCondVar* done;
} gpu_compile_sync;

static b32 gpu_compile_threads_start(GpuCompileQueue* q) {
    // Each object is created only once per process; later starts reuse whatever already exists.
    if (!gpu_compile_sync.mutex) gpu_compile_sync.mutex = mutex_create();
    if (!gpu_compile_sync.semaphore) gpu_compile_sync.semaphore = semaphore_create(0);
    if (!gpu_compile_sync.done) gpu_compile_sync.done = cond_create();
    q->mutex = gpu_compile_sync.mutex;
    q->semaphore = gpu_compile_sync.semaphore;
    q->done = gpu_compile_sync.done;
    // If any object is missing the start fails, and gpu_compile_job_submit then runs the job on
    // the calling thread.
    if (!q->mutex || !q->semaphore || !q->done) return 0;
    q->stopping = 0;
    for (u32 i = 0; i < GPU_COMPILE_THREADS; ++i) {
        q->threads[i] = os_thread_create(gpu_compile_worker, q);
        if (q->threads[i]) os_thread_set_name(q->threads[i], "gpu-compile");
    }
    q->started = 1;
    return q->threads[0] || q->threads[1];
}

void gpu_compile_job_submit(GpuCompileQueue* q, u32 slot, GpuCompileJobFn fn, GpuCompileJob* job) {
    // The threads start lazily, with the first submit after start-up or after a stop.
    if (!q->started && !gpu_compile_threads_start(q)) {
        // No thread could be started: run the job here so that it still finishes.
        q->slots[slot].fn = fn;
        q->slots[slot].job = job;
        __atomic_exchange_n(&q->slots[slot].state, fn(&q->slots[slot]), __ATOMIC_ACQ_REL);
        return;
    }
    q->slots[slot].fn = fn;
    q->slots[slot].job = job;
    mutex_lock(q->mutex);
    // The slot is enqueued under the lock and posted afterwards; each post lets exactly one worker
    // take one ring entry.
    q->ring[q->write % GPU_COMPILE_SLOTS] = slot;
    q->write += 1;
    mutex_unlock(q->mutex);
    semaphore_post(q->semaphore);
}

u32 gpu_compile_job_run(GpuCompileSlot* slot) {
    GpuCompileJob* j = slot->job;
    // A save job writes the blob to the cache path, frees it and reports 1 whatever the write
    // returned.
    if (j->save) {
        os_write_file(gpu_device()->pipeline_cache.path, j->save_blob, j->save_size);
        os_mem_release(j->save_blob, j->save_size);
        j->save_blob = nullptr;
        return 1;
    }
    j->hresult = d3d12_create_pipeline_state(j->is_compute, &j->graphics_desc, &j->compute_desc, j->key, &j->result);
    // Any negative HRESULT maps to state 2, e.g. 0x80070057 is negative as an HRESULT and so gives
    // 2.
    return j->hresult < 0 ? 2 : 1;
}

void gpu_compile_job_cancel(u32 slot) { gpu_compile_job_discard(&gpu_device()->compile_queue, slot); }

// Drops the job's references and code and frees its slot.
static void gpu_compile_job_discard(GpuCompileQueue* q, u32 slot) {
    GpuCompileJob* j = &q->jobs[slot];
    if (j->root_signature) j->root_signature->Release();
    j->root_signature = nullptr;
    if (j->code) allocator_free(&gpu_device()->allocator, j->code);
    j->code = nullptr;
    gpu_compile_job_free(q, slot);
}

void gpu_compile_job_complete(u32* compile_job, ID3D12PipelineState** pipeline_state, b32* compile_failed) {
    // Records store slot + 1, so 0 means no job; for example slot 5 is held as 6.
    if (*compile_job == 0) return;
    GpuCompileQueue* q = &gpu_device()->compile_queue;
    const u32 slot = *compile_job - 1;
    const u32 state = __atomic_load_n(&q->slots[slot].state, __ATOMIC_ACQUIRE);
    // State 0 is still pending: nothing is touched, and the caller tries again later.
    if (state == 0) return;
    GpuCompileJob* j = &q->jobs[slot];
    if (state == 1) {
        *pipeline_state = j->result;
    } else {
        if (j->result) j->result->Release();
        *compile_failed = 1;
        LOG_ERROR("gpu", "gpu_make_%pipeline: '%' failed to compile (HRESULT 0x%)", fa_cstr(j->is_compute ? "compute_" : ""),
                  fa_cstr(j->name ? j->name : "unnamed"), fa_hex((u32)j->hresult));
    }
    // The result is cleared before the discard so it is neither released twice nor left to a later
    // slot user.
    j->result = nullptr;
    gpu_compile_job_discard(q, slot);
    *compile_job = 0;
}

void gpu_compile_jobs_poll(void) {
    GpuDevice* d = gpu_device();
    GpuCompileQueue* q = &d->compile_queue;
    // The scan ends once active reaches 0, so an idle queue costs no slot walk.
    for (u32 i = 0; i < GPU_COMPILE_SLOTS && q->active; ++i) {
        GpuCompileSlot* s = &q->slots[i];
        // A slot with a null fn has been begun but not submitted, so it is left alone.
        if (!s->in_use || !s->fn || __atomic_load_n(&s->state, __ATOMIC_ACQUIRE) == 0) continue;
        GpuCompileJob* j = &q->jobs[i];
        if (j->save) {
            // A finished save just clears the cache's saving flag with a release store and frees
            // its slot; its blob was already freed by the job function.
            __atomic_store_n(&d->pipeline_cache.saving, 0u, __ATOMIC_RELEASE);
            gpu_compile_job_free(q, i);
            continue;
        }
        if (j->is_compute) {
            // A stale handle also yields a null record, so the job falls through to the orphan
            // path and is discarded.
            GpuComputePipelineRecord* r = s->orphaned ? nullptr : gpu_compute_pipeline_record(j->handle);
            if (r) {
                gpu_compile_job_complete(&r->compile_job, &r->pipeline_state, &r->compile_failed);
                continue;
            }
        } else {
            GpuPipelineRecord* r = s->orphaned ? nullptr : gpu_pipeline_record(j->handle);
            if (r) {
                gpu_compile_job_complete(&r->compile_job, &r->pipeline_state, &r->compile_failed);
                continue;
            }
        }
        // Orphaned (its pipeline was destroyed): throw the result away.
        if (j->result) j->result->Release();
        j->result = nullptr;
        gpu_compile_job_discard(q, i);
    }
}

void gpu_compile_jobs_wait(void) {
    GpuDevice* d = gpu_device();
    if (!d) return;
    GpuCompileQueue* q = &d->compile_queue;
    // Without started threads nothing can be pending on a worker; an inline job was already
    // finished inside submit.
    if (!q->started) return;
    mutex_lock(q->mutex);
    for (;;) {
        b32 busy = 0;
        for (u32 i = 0; i < GPU_COMPILE_SLOTS && !busy; ++i)
            busy = q->slots[i].in_use && q->slots[i].fn && __atomic_load_n(&q->slots[i].state, __ATOMIC_ACQUIRE) == 0;
        if (!busy) break;
        cond_wait(q->done, q->mutex, 0);
    }
    mutex_unlock(q->mutex);
}

void gpu_compile_threads_stop(void) {
    GpuDevice* d = gpu_device();
    if (!d) return;
    GpuCompileQueue* q = &d->compile_queue;
    if (!q->started) return;
    mutex_lock(q->mutex);
    // Workers leave when they wake to an empty ring; the posts below make sure every thread wakes
    // once more after the remaining jobs are taken.
    q->stopping = 1;
    mutex_unlock(q->mutex);
    // One wake per running thread, so that none is left over for the next start's threads.
    for (u32 i = 0; i < GPU_COMPILE_THREADS; ++i)
        if (q->threads[i]) semaphore_post(q->semaphore);
    for (u32 i = 0; i < GPU_COMPILE_THREADS; ++i) {
        if (q->threads[i]) os_thread_join(q->threads[i], 0);
        q->threads[i] = nullptr;
    }
    q->started = 0;
    // The threads have been joined, so every submitted job has finished; the poll completes them
    // or discards them.
    gpu_compile_jobs_poll();
}

u32 gpu_pipelines_pending(void) {
    GpuFrameStatsState* st = gpu_frame_stats_state();
    // Swap-remove: a finished entry is replaced by the last one, and i is not advanced, so the
    // moved entry is checked next.
    for (u32 i = 0; i < st->pending_count;) {
        const GpuPendingPipeline e = st->pending_pipelines[i];
        const u32 state = e.kind ? gpu_compute_pipeline_state(e.handle)
                                 : gpu_pipeline_state(GpuPipeline{(u32)e.handle, (u32)(e.handle >> 32)});
        if (state != GPU_PIPELINE_PENDING)
            st->pending_pipelines[i] = st->pending_pipelines[--st->pending_count];
        else
            ++i;
    }
    return st->pending_count;
}
