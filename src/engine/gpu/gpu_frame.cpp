/*
 * Runs the frame loop and device-loss handling for the D3D12 backend. gpu_begin_frame waits on the
 * frame fence for the slot it reuses and for the submission frames_in_flight back, then recycles
 * that slot's per-frame memory and reopens the shared command list. gpu_end_frame closes and
 * submits the list, presents or paces, and signals the fence with a new value stored for the slot
 * and the submit ring. Device loss is a sticky submission_halted flag in the GpuDevice: the check,
 * halt and fence-deadline calls set it, and every later begin, end and wait reads it.
 */
#include "engine/gpu/gpu_frame.h"

#include <string.h>

#include "engine/gpu/gpu_barrier.h"
#include "engine/gpu/gpu_compile.h"
#include "engine/gpu/gpu_frame_stats.h"
#include "engine/gpu/gpu_memory_tracker.h"
#include "engine/gpu/gpu_ngx.h"
#include "engine/gpu/gpu_pipeline_cache.h"
#include "engine/gpu/gpu_release.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/gpu/gpu_timer.h"
#include "lib/allocator_arena_native.h"
#include "lib/log.h"
#include "lib/thread_context.h"

// The deadline every fence wait uses, in milliseconds; only the tests setter changes it.
static u32 gpu_fence_deadline_ms = GPU_FENCE_DEADLINE_MS;

void gpu_set_fence_deadline_ms_for_tests(u32 ms) { gpu_fence_deadline_ms = ms ? ms : (u32)GPU_FENCE_DEADLINE_MS; }

// ---------------------------------------------------------------------------------------------
// Device loss

const char* d3d12_error_name(HRESULT hr) {
    // The HRESULT is compared as its unsigned bit pattern so the case labels can be plain
    // hexadecimal constants.
    switch ((u32)hr) {
        case 0x887A0001u: return "DXGI_ERROR_INVALID_CALL";
        case 0x887A0005u: return "DXGI_ERROR_DEVICE_REMOVED";
        case 0x887A0006u: return "DXGI_ERROR_DEVICE_HUNG";
        case 0x887A0007u: return "DXGI_ERROR_DEVICE_RESET";
        case 0x887A0020u: return "DXGI_ERROR_DRIVER_INTERNAL_ERROR";
        default: return "unknown";
    }
}

b32 gpu_device_lost(void) {
    GpuDevice* d = gpu_device();
    // Without a device nothing is lost, so a null device answers false.
    return d && d->submission_halted;
}

b32 d3d12_check_device_lost(void) {
    GpuDevice* d = gpu_device();
    // Once halted, the answer stays true and the device is not queried again, so the stored and
    // logged reason stays the first one.
    if (d->submission_halted) return 1;
    // GetDeviceRemovedReason returns a success code while the device is alive, so only a failure
    // code counts as loss.
    const HRESULT hr = d->device->GetDeviceRemovedReason();
    if (!FAILED(hr)) return 0;
    d->submission_halted = 1;
    d->lost_hresult = hr;
    // The state is set on any thread, but the line is logged only on the main thread.
    if (is_main_thread())
        LOG_ERROR("gpu", "D3D12: device lost: % (HRESULT %). halting gpu submission.", fa_cstr(d3d12_error_name(hr)),
                  fa_hex((u32)hr));
    return 1;
}

void d3d12_halt_submission(const char* reason) {
    GpuDevice* d = gpu_device();
    // A second halt keeps the first reason and logs nothing.
    if (d->submission_halted) return;
    d->submission_halted = 1;
    // A halt that did not come from the device records E_FAIL as the lost HRESULT.
    d->lost_hresult = E_FAIL;
    LOG_ERROR("gpu", "D3D12: device lost: %. halting gpu submission.", fa_cstr(reason));
}

void d3d12_wait_fence_deadline(ID3D12Fence* fence, u64 value, HANDLE event, const char* reason) {
    GpuDevice* d = gpu_device();
    // Value 0 is never waited for, and a halted device returns at once, so no wait can block after
    // a loss.
    if (value == 0 || d->submission_halted || fence->GetCompletedValue() >= value) return;
    // Starting at WAIT_FAILED makes a failed SetEventOnCompletion take the same halting path as a
    // timeout.
    u32 result = WAIT_FAILED;
    if (SUCCEEDED(fence->SetEventOnCompletion(value, event))) result = WaitForSingleObject(event, gpu_fence_deadline_ms);
    if (result == WAIT_OBJECT_0) return;
    LOG_ERROR("gpu", "d3d12: gpu wait deadline (% ms): fence % never signaled (last %)", fa_u32(gpu_fence_deadline_ms),
              fa_u64(value), fa_u64(fence->GetCompletedValue()));
    d3d12_halt_submission(reason);
}

void gpu_wait_fence(u64 value) {
    GpuDevice* d = gpu_device();
    d3d12_wait_fence_deadline(d->frame_fence, value, d->fence_event, "frame fence wait deadline exceeded");
}

// ---------------------------------------------------------------------------------------------
// Frames

void gpu_begin_frame(void) {
    GpuDevice* d = gpu_device();
    // The snapshot runs first, even on a lost device, so the statistics of the frame just ended
    // are published before anything can return early.
    gpu_frame_stats_snapshot();
    d3d12_ngx_release_old();
    // On a lost device the frame is not opened: the list is not reset and frame_open keeps its
    // value.
    if (d3d12_check_device_lost()) return;
    // Batched copy and buffer uploads are submitted before the waits so the GPU can work on them
    // while the CPU waits.
    d3d12_submit_copy_batch();
    d3d12_submit_buffer_batch(nullptr);
    gpu_compile_jobs_poll();
    gpu_pipeline_cache_save_async();

    const u32 slot = d->frame_slot;
    // The slot's allocator, arenas and deferred releases are reused below, so the GPU must first
    // finish the frame last recorded in this slot.
    gpu_wait_fence(d->slot_fence_values[slot]);
    // The submit ring index points one past the newest submission, so stepping back
    // frames_in_flight entries picks the submission the CPU may not run ahead of: if
    // GPU_FRAME_SLOTS were 3, with frames_in_flight 2 and index 0, entry 1 is waited for, the one
    // before the newest in entry 2.
    gpu_wait_fence(d->submit_fence_values[(d->submit_ring_index + GPU_FRAME_SLOTS - d->frames_in_flight) % GPU_FRAME_SLOTS]);

    // Read back after the slot wait, so the timestamps resolved when this slot last ended are
    // complete.
    d3d12_timers_read_back(slot);
    if (d->frame_timer_pending[slot] && d->frame_timer_readback_mapped) {
        const u64 begin = d->frame_timer_readback_mapped[2 * slot];
        const u64 end = d->frame_timer_readback_mapped[2 * slot + 1];
        // Ticks divided by the timestamp frequency give seconds, and times 1000 give milliseconds:
        // 1,000,000 ticks at 100,000,000 Hz read as 10 ms. An end that is not after the begin
        // reads as 0.
        d->frame_gpu_ms = end > begin ? (f64)(end - begin) / (f64)d->timestamp_frequency * 1000.0 : 0.0;
        d->frame_timer_pending[slot] = 0;
    }

    d3d12_run_releases(slot);
    d3d12_retire_graphics_uploads();
    // Uniform and dynamic allocations restart from zero because the GPU work that read this slot's
    // data has finished.
    d->uniform_block = 0;
    d->uniform_offset = 0;
    arena_reset(d->dynamic_arenas[slot]);
    arena_reset(d->staging_arenas[slot]);
    d->backbuffer_drawn = 0;
    // The list is reset below: nothing bound in an earlier frame holds in this one.
    d->current_pipeline = 0;
    d->current_compute_pipeline = 0;
    d->pipeline_ready = 0;
    d->compute_ready = 0;
    d->compute_uav_count = 0;
    d->compute_image_count = 0;
    d->dispatches_since_bind = 0;
    d->dispatch_drop_logged = 0;
    d->compute_image_descriptors = 0;
    // Every buffer's append cursor restarts each frame, so appended data lasts one frame.
    for (u32 i = 0; i < d->buffers.count; ++i) d->buffers.records[i].append_cursor = 0;
    d3d12_retire_submissions();
    // Uploads that have landed return up to 512 transition barriers; they are recorded on the new
    // list after the pending barriers are flushed.
    D3D12_RESOURCE_BARRIER landing[512];
    const u32 landing_count = d3d12_land_uploads(landing, 512);

    // The reset comes only after the slot wait above, because D3D12 does not allow resetting an
    // allocator whose commands the GPU is still running.
    d->frame_allocators[slot]->Reset();
    d->cmd->Reset(d->frame_allocators[slot], nullptr);
    ID3D12DescriptorHeap* heaps[] = {d->shader_heap};
    // The shader-visible heap must be bound again after every list reset.
    d->cmd->SetDescriptorHeaps(1, heaps);
    if (d->frame_timer_queries) {
        // Timestamp pairs sit at query indices 2*slot (begin) and 2*slot+1 (end); pending marks
        // the pair for read back when the slot comes round again.
        d->cmd->EndQuery(d->frame_timer_queries, D3D12_QUERY_TYPE_TIMESTAMP, 2 * slot);
        d->frame_timer_pending[slot] = 1;
    }
    d3d12_pending_barriers_flush(d->cmd);
    if (landing_count) d->cmd->ResourceBarrier(landing_count, landing);
    d->frame_open = 1;
    d->frame_descriptors_used = 0;
}

// Measured refreshes between presents, from the second statistics read with a higher count on.
static void gpu_read_present_statistics(GpuDevice* d) {
    DXGI_FRAME_STATISTICS stats;
    // Nothing changes when the call fails or when no new present has been counted since the last
    // read.
    if (FAILED(d->swap_chain->GetFrameStatistics(&stats)) || stats.PresentCount <= d->last_present_count) return;
    // The first read only sets the baseline. Later reads divide the refresh delta by the present
    // delta: going from 100 presents at 200 refreshes to 110 at 220 gives 20 / 10 = 2.
    if (d->last_present_count != 0)
        d->refreshes_per_present =
            (stats.PresentRefreshCount - d->last_refresh_count) / (stats.PresentCount - d->last_present_count);
    d->last_present_count = stats.PresentCount;
    d->last_refresh_count = stats.PresentRefreshCount;
}

// A frame that presents nothing still takes the refreshes a present would have: without the wait a
// window with nothing drawn runs frames back to back and keeps a core busy for nothing. A failing
// output is given up (once, with a line) and later frames go unpaced.
static void gpu_wait_refreshes(GpuDevice* d) {
    // Waits one vertical blank for each unit of the present interval.
    for (u32 i = 0; i < d->present_interval; ++i) {
        const HRESULT hr = d->output->WaitForVBlank();
        if (SUCCEEDED(hr)) continue;
        LOG_ERROR("gpu", "D3D12: % (HRESULT: %)",
                  fa_cstr("gpu_end_frame: WaitForVBlank failed; frames that present nothing are not paced"), fa_u32((u32)hr));
        // The output is released and nulled, so the output test in gpu_end_frame skips pacing from
        // then on and the line is logged only once.
        d->output->Release();
        d->output = nullptr;
        return;
    }
}

void gpu_end_frame(void) {
    GpuDevice* d = gpu_device();
    // After a halt nothing is closed, submitted, presented or signaled.
    if (d->submission_halted) return;
    d->frame_open = 0;
    const u32 slot = d->frame_slot;
    if (d->frame_timer_pending[slot]) {
        // The end timestamp goes at 2*slot+1, and the pair resolves into the readback at byte
        // 16*slot (two u64 per slot), which gpu_begin_frame reads when this slot returns.
        d->cmd->EndQuery(d->frame_timer_queries, D3D12_QUERY_TYPE_TIMESTAMP, 2 * slot + 1);
        d->cmd->ResolveQueryData(d->frame_timer_queries, D3D12_QUERY_TYPE_TIMESTAMP, 2 * slot, 2, d->frame_timer_readback,
                                 16ull * slot);
    }
    d3d12_timers_resolve(slot);
    HRESULT hr = d->cmd->Close();
    if (FAILED(hr))
        LOG_ERROR("gpu", "D3D12: % (HRESULT: %)", fa_cstr("gpu_end_frame: Close command list failed"), fa_u32((u32)hr));
    // Copies batched during the frame are submitted first and the graphics queue waits on the copy
    // fence, so the frame's list sees finished copies.
    d3d12_submit_copy_batch();
    if (d->copy_fence_value != 0) d->queue->Wait(d->copy_fence, d->copy_fence_value);
    ID3D12CommandList* lists[] = {d->cmd};
    d->queue->ExecuteCommandLists(1, lists);

    // Presents only when a pass drew into the swap chain and that back buffer exists; a failed
    // resize leaves none.
    if (!d->no_window && d->swap_chain && d->backbuffer_drawn && d->back_buffers[d->back_buffer_index].resource) {
        // With vsync the present interval counts vertical blanks; without it the interval is 0 and
        // tearing is allowed.
        hr = d->vsync ? d->swap_chain->Present(d->present_interval, 0) : d->swap_chain->Present(0, DXGI_PRESENT_ALLOW_TEARING);
        if (FAILED(hr)) {
            LOG_ERROR("gpu", "D3D12: % (HRESULT: %)", fa_cstr("gpu_end_frame: Present failed"), fa_u32((u32)hr));
            // A lost device returns before the fence signal, so no fence value is advanced for
            // this frame.
            if (d3d12_check_device_lost()) return;
        }
        if (d->vsync) gpu_read_present_statistics(d);
    } else if (!d->no_window && d->vsync && d->output) {
        // Without a present, vsync pacing waits the refreshes directly, for as long as the output
        // has not failed.
        gpu_wait_refreshes(d);
    }

    // The same new value goes to the slot and to the submit ring entry, and gpu_begin_frame waits
    // on each when it reuses them: a fence at 41 becomes 42 and is signaled after the list.
    d->fence_value += 1;
    d->slot_fence_values[slot] = d->fence_value;
    d->submit_fence_values[d->submit_ring_index] = d->fence_value;
    d->submit_ring_index = (d->submit_ring_index + 1) % GPU_FRAME_SLOTS;
    d->queue->Signal(d->frame_fence, d->fence_value);
    d->frame_slot = (slot + 1) % GPU_FRAME_SLOTS;
    // The swap chain's current back buffer moves after a present, so the index is read again for
    // the next frame.
    if (!d->no_window && d->swap_chain) d->back_buffer_index = d->swap_chain->GetCurrentBackBufferIndex();
    d->frame_index += 1;
}

// ---------------------------------------------------------------------------------------------
// Swap chain

void gpu_resize_swapchain(u32 width, u32 height) {
    GpuDevice* d = gpu_device();
    if (d->no_window || !d->swap_chain || width == 0 || height == 0) return;
    // A failed resize leaves back buffer 0 null, so a request at the same size is retried instead
    // of skipped.
    if (width == d->width && height == d->height && d->back_buffers[0].resource) return;
    // Every slot fence is waited for so that no submitted frame still uses the back buffers being
    // released.
    for (u32 s = 0; s < GPU_FRAME_SLOTS; ++s) gpu_wait_fence(d->slot_fence_values[s]);
    for (u32 i = 0; i < GPU_FRAME_SLOTS; ++i) {
        // DXGI requires all back-buffer references to be released before ResizeBuffers.
        if (d->back_buffers[i].resource) d->back_buffers[i].resource->Release();
        d->back_buffers[i].resource = nullptr;
    }
    // The tearing flag is passed again, matching the Present with DXGI_PRESENT_ALLOW_TEARING that
    // is used without vsync.
    HRESULT hr = d->swap_chain->ResizeBuffers(GPU_FRAME_SLOTS, width, height, DXGI_FORMAT_R8G8B8A8_UNORM,
                                              DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING);
    if (FAILED(hr)) {
        LOG_ERROR("gpu", "gpu_resize_swapchain: ResizeBuffers failed");
        return;
    }
    d->width = width;
    d->height = height;
    d->back_buffer_index = d->swap_chain->GetCurrentBackBufferIndex();
    for (u32 i = 0; i < GPU_FRAME_SLOTS; ++i) {
        // A buffer that cannot be fetched stays null and gets no view; gpu_end_frame then skips
        // presenting into it.
        if (FAILED(d->swap_chain->GetBuffer(i, IID_ID3D12Resource, (void**)&d->back_buffers[i].resource))) {
            d->back_buffers[i].resource = nullptr;
            continue;
        }
        D3D12_RENDER_TARGET_VIEW_DESC rv = {d->swap_chain_view_format, D3D12_RTV_DIMENSION_TEXTURE2D, 0, 0};
        // Back-buffer views sit at consecutive descriptors from rtv_start, rtv_increment apart.
        d->back_buffers[i].rtv.ptr = d->rtv_start.ptr + (u64)i * d->rtv_increment;
        d->device->CreateRenderTargetView(d->back_buffers[i].resource, &rv, d->back_buffers[i].rtv);
    }
    if (d->back_buffer_depth) {
        gpu_memory_untrack(d->back_buffer_depth);
        d->back_buffer_depth->Release();
        d->back_buffer_depth = nullptr;
    }
    d3d12_make_back_buffer_depth(d, 0);
}

b32 gpu_set_present_interval(u32 interval) {
    GpuDevice* d = gpu_device();
    if (!d->vsync || d->no_window) return 0;
    // Clamped to 1..4: 0 becomes 1, 3 stays 3, 7 becomes 4.
    d->present_interval = interval < 2 ? 1 : (interval > 4 ? 4 : interval);
    return 1;
}

u32 gpu_present_state(void) {
    GpuDevice* d = gpu_device();
    // Returns 0 without a device, and stays 0 until two present-statistics reads have given a
    // rate.
    return d ? d->refreshes_per_present : 0;
}
