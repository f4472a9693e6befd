// Frames and presentation, device loss and fence deadlines, deferred release, descriptor slots,
// barrier batching and GPU timers, on the stand-in.
#include <string.h>

#include <string>
#include <vector>

#include "engine/gpu/gpu_barrier.h"
#include "engine/gpu/gpu_frame.h"
#include "engine/gpu/gpu_release.h"
#include "engine/gpu/gpu_timer.h"
#include "gpu_test_support.h"
#include "lib/thread_context.h"

namespace {

// Exercises per-frame work on the d3d12 shim: frame pacing against the frame fence, presentation
// and swap-chain resizing, device-loss detection, the allocator pool, the submission ring,
// deferred releases, descriptor slots, barrier batching and GPU timers. start() rebuilds the
// device for one window, vsync and frames-in-flight setting, shutting the old device down before
// it resets the shim. frame() runs one begin and end pair and can mark the back buffer drawn so
// that the end presents. Teardown checks that the shim recorded no error.
struct GpuFrameTest : ::testing::Test {
    GpuDevice* d = nullptr;
    void SetUp() override { start(0, 1, 3); }
    void TearDown() override {
        // The deadline goes back to 0 so a short deadline set by one test does not carry into the
        // next.
        gpu_set_fence_deadline_ms_for_tests(0);
        EXPECT_EQ(d3d12_shim_error_count(), 0u) << d3d12_shim_error(0);
    }
    void start(u64 window, u32 vsync, u32 frames_in_flight) {
        // The thread context is created only once per process and merely reinstalled here, since
        // start() runs several times within one test.
        static ThreadContext main_lane;
        static bool made = false;
        if (!made) {
            tctx_create(&main_lane, 0, 1, nullptr, nullptr, KX_MB(8), KX_KB(64));
            made = true;
        }
        tctx_install(&main_lane);
        gpu_shutdown();  // the previous device gives back its OS objects
        d3d12_shim_reset();
        d3d12_shim_set_present_wait(0);
        GpuInitDesc desc = gpu_test_desc();
        desc.window = window;
        desc.vsync = vsync;
        desc.frames_in_flight = frames_in_flight;
        d = gpu_init(&desc);
        ASSERT_NE(d, nullptr);
        // Clearing the trace after start-up keeps start-up's own calls out of each test's checks.
        d3d12_shim_clear_trace();
    }
    void frame(bool drawn = false) {
        gpu_begin_frame();
        // Setting backbuffer_drawn directly makes the end present without a swap-chain pass.
        if (drawn) d->backbuffer_drawn = 1;
        gpu_end_frame();
    }
    static std::vector<std::string> trace(const char* prefix) {
        std::vector<std::string> lines;
        for (u32 i = 0; i < d3d12_shim_trace_count(); ++i)
            if (std::string(d3d12_shim_trace(i)).rfind(prefix, 0) == 0) lines.push_back(d3d12_shim_trace(i));
        return lines;
    }
    // Creates a 256-byte buffer straight on the device in the given state, outside the engine's
    // pools, so tests can watch its reference count and barriers.
    ID3D12Resource* make_buffer(u32 state) {
        D3D12_HEAP_PROPERTIES heap = {D3D12_HEAP_TYPE_DEFAULT, 0, 0, 1, 1};
        D3D12_RESOURCE_DESC rd = {};
        rd.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
        rd.Width = 256;
        rd.Height = 1;
        rd.DepthOrArraySize = 1;
        rd.MipLevels = 1;
        rd.SampleDesc.Count = 1;
        ID3D12Resource* r = nullptr;
        EXPECT_EQ(d->device->CreateCommittedResource(&heap, 0, &rd, state, nullptr, IID_ID3D12Resource, (void**)&r), S_OK);
        return r;
    }
};

// ---------------------------------------------------------------------------------------------
// Frames

TEST_F(GpuFrameTest, TheBeginWaitsForTheFrameFramesInFlightBack) {
    struct Case {
        u32 frames_in_flight;
        u32 waiting_frame;  // the first frame whose begin has to wait (frame n waits for n - fif)
    } cases[] = {{1, 3}, {2, 4}, {3, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frames_in_flight);
        start(0, 1, c.frames_in_flight);
        // A 5 ms deadline turns the wait on the held fence into a device loss quickly instead of
        // blocking.
        gpu_set_fence_deadline_ms_for_tests(5);
        d3d12_shim_hold_fence(d->frame_fence, 2);  // frame 2's signal never lands
        LogCapture log;
        u32 frame_number = 0;
        // The loop stops once the deadline has caused a device loss, with ten frames as a cap.
        while (!gpu_device_lost() && frame_number < 10) {
            ++frame_number;
            frame();
        }
        // With one frame in flight, frame 3 is the first to wait for frame 2's value; each extra
        // frame in flight moves that wait one frame later.
        EXPECT_EQ(frame_number, c.waiting_frame);
        const std::vector<std::string> waits = trace("SetEventOnCompletion");
        ASSERT_EQ(waits.size(), 1u);
        EXPECT_EQ(waits[0], "SetEventOnCompletion 2");  // frame waiting_frame - fif
        EXPECT_TRUE(log.has("gpu", "d3d12: gpu wait deadline (5 ms): fence 2 never signaled (last 1)"));
        d3d12_shim_release_fence(d->frame_fence);
    }
}

TEST_F(GpuFrameTest, AFrameWithoutASwapChainPassSignalsAndAdvancesWithoutPresent) {
    start(7, 1, 3);
    frame();
    EXPECT_TRUE(trace("Present").empty());
    // The frame still signals the frame fence with value 1, which completes at once, and advances
    // both the slot and the frame index from their starts of 0 and 1.
    EXPECT_EQ(trace("Signal"), std::vector<std::string>{"Signal 1"});
    EXPECT_EQ(d->frame_slot, 1u);
    EXPECT_EQ(d->frame_index, 2u);
    EXPECT_EQ(d->frame_fence->GetCompletedValue(), 1u);
    // Slot 0 remembers fence value 1, the value a later begin must see complete before that slot
    // is reused.
    EXPECT_EQ(d->slot_fence_values[0], 1u);
}

TEST_F(GpuFrameTest, PresentsFollowVsyncAndTheInterval) {
    start(7, 0, 3);
    frame(true);
    // With vsync off the present uses sync interval 0 and flags 512, and the back buffer index
    // moves from 0 to 1.
    EXPECT_EQ(trace("Present"), std::vector<std::string>{"Present 0 512"});
    EXPECT_EQ(d->back_buffer_index, 1u);
    // Without vsync the interval cannot be changed and stays at 1.
    EXPECT_FALSE(gpu_set_present_interval(2));
    EXPECT_EQ(d->present_interval, 1u);

    start(7, 1, 3);
    const struct {
        u32 in, kept;
    } intervals[] = {{0, 1}, {9, 4}, {3, 3}, {1, 1}};
    for (const auto& i : intervals) {
        EXPECT_TRUE(gpu_set_present_interval(i.in));
        EXPECT_EQ(d->present_interval, i.kept);
    }
    gpu_set_present_interval(2);
    frame(true);
    // With vsync on, the present passes the chosen interval 2 and no flags.
    EXPECT_EQ(trace("Present"), std::vector<std::string>{"Present 2 0"});

    start(0, 1, 3);  // no window: no interval
    EXPECT_FALSE(gpu_set_present_interval(2));
}

// A frame that presents nothing waits for the refreshes a present would have taken, so that a
// window with nothing drawn is paced by the display; without vsync or a window nothing waits.
TEST_F(GpuFrameTest, AFrameThatPresentsNothingWaitsForTheRefreshesAPresentWould) {
    struct Case {
        const char* name;
        u64 window;
        u32 vsync;
        u32 interval;
        bool drawn;
        size_t vblank_waits;
        size_t presents;
    } cases[] = {
        {"nothing drawn", 7, 1, 1, false, 1, 0},
        {"nothing drawn at interval 3", 7, 1, 3, false, 3, 0},
        {"drawn: the present waits", 7, 1, 2, true, 0, 1},
        {"no vsync", 7, 0, 1, false, 0, 0},
        {"no window", 0, 1, 1, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.window, c.vsync, 3);
        gpu_set_present_interval(c.interval);
        frame(c.drawn);
        // An undrawn frame waits once per refresh of the interval, three waits at interval 3,
        // while a drawn frame leaves the waiting to its present.
        EXPECT_EQ(trace("WaitForVBlank").size(), c.vblank_waits);
        EXPECT_EQ(trace("Present").size(), c.presents);
        // The fence signal and the slot advance happen in every case.
        EXPECT_EQ(trace("Signal"), std::vector<std::string>{"Signal 1"});
        EXPECT_EQ(d->frame_slot, 1u);
    }
}

TEST_F(GpuFrameTest, AFailingVBlankWaitIsLoggedOnceAndLaterFramesGoUnpaced) {
    start(7, 1, 3);
    // Only the first WaitForVBlank fails, but the device drops its output after the failure, so
    // the second frame makes no call at all.
    d3d12_shim_fail_call("IDXGIOutput::WaitForVBlank", 1, DXGI_ERROR_DEVICE_REMOVED);
    LogCapture log;
    frame();
    frame();
    EXPECT_TRUE(gpu_log_has_prefix(log, "D3D12: gpu_end_frame: WaitForVBlank failed")) << log.messages[0];
    // The failure is logged once, and the second frame logs nothing.
    EXPECT_EQ(log.count, 1u);
    EXPECT_EQ(d3d12_shim_call_count("IDXGIOutput::WaitForVBlank"), 1u);
    EXPECT_EQ(d->output, nullptr);
    EXPECT_EQ(d->frame_index, 3u);  // the frames themselves went on
    frame(true);
    EXPECT_EQ(trace("Present").size(), 1u);  // presents are unaffected
}

TEST_F(GpuFrameTest, WithoutAnOutputTheDeviceStartsAndFramesGoUnpaced) {
    gpu_shutdown();
    d3d12_shim_reset();
    d3d12_shim_set_present_wait(0);
    // The swap chain reports no output, so start-up logs and carries on with output left null.
    d3d12_shim_fail_call("IDXGISwapChain::GetContainingOutput", 1, DXGI_ERROR_UNSUPPORTED);
    GpuInitDesc desc = gpu_test_desc();
    desc.window = 7;
    desc.vsync = 1;
    LogCapture log;
    d = gpu_init(&desc);
    ASSERT_NE(d, nullptr);
    d3d12_shim_clear_trace();
    EXPECT_TRUE(gpu_log_has_prefix(log, "D3D12: no output for the swap chain")) << log.messages[0];
    EXPECT_EQ(d->output, nullptr);
    frame();
    // With no output, vsync alone does not make an undrawn frame wait.
    EXPECT_TRUE(trace("WaitForVBlank").empty());
    EXPECT_EQ(d->frame_index, 2u);
}

TEST_F(GpuFrameTest, PresentStatisticsNeedTwoReads) {
    start(7, 1, 3);
    // The shim reports 10 presents over 20 refreshes.
    d3d12_shim_set_present_statistics(10, 20);
    frame(true);
    // A first reading only sets the baseline, so the state stays 0.
    EXPECT_EQ(gpu_present_state(), 0u);
    EXPECT_EQ(d->last_present_count, 10u);
    EXPECT_EQ(d->last_refresh_count, 20u);
    frame(true);  // no higher count: nothing changes
    EXPECT_EQ(gpu_present_state(), 0u);
    d3d12_shim_set_present_statistics(12, 24);
    frame(true);
    // Between readings the present count rose by 2 and the refresh count by 4, and the state
    // becomes 2.
    EXPECT_EQ(gpu_present_state(), 2u);
}

TEST_F(GpuFrameTest, ResizeDoesNothingForTheSameSizeOrAZeroWidth) {
    start(7, 1, 3);
    frame();
    d3d12_shim_clear_trace();
    // 1280 x 720 is already the size, so this call and the zero-width one return before touching
    // the swap chain.
    gpu_resize_swapchain(1280, 720);
    gpu_resize_swapchain(0, 500);
    EXPECT_EQ(d3d12_shim_call_count("IDXGISwapChain::ResizeBuffers"), 0u);
    // Not a single call reached the shim.
    EXPECT_EQ(d3d12_shim_trace_count(), 0u);

    gpu_resize_swapchain(640, 360);
    EXPECT_EQ(d->width, 640u);
    // Every back buffer, up to the last, and the depth buffer are rebuilt at the new size.
    EXPECT_EQ(d->back_buffers[2].resource->GetDesc().Width, 640u);
    ASSERT_NE(d->back_buffer_depth, nullptr);
    EXPECT_EQ(d->back_buffer_depth->GetDesc().Height, 360u);
}

TEST_F(GpuFrameTest, AFailedResizeLeavesNoBackBuffersAndNoPresentsUntilOneSucceeds) {
    start(7, 1, 3);
    d3d12_shim_fail_call("IDXGISwapChain::ResizeBuffers", 1, E_FAIL);
    LogCapture log;
    gpu_resize_swapchain(800, 600);
    EXPECT_TRUE(log.has("gpu", "gpu_resize_swapchain: ResizeBuffers failed"));
    // The recorded size stays at the old 1280 even though the old back buffers are already gone.
    EXPECT_EQ(d->width, 1280u);
    for (const GpuBackBuffer& b : d->back_buffers) EXPECT_EQ(b.resource, nullptr);
    frame(true);
    EXPECT_TRUE(trace("Present").empty());
    gpu_resize_swapchain(1280, 720);  // the same size again, now that there are no buffers
    ASSERT_NE(d->back_buffers[0].resource, nullptr);
    frame(true);
    EXPECT_EQ(trace("Present").size(), 1u);
}

TEST_F(GpuFrameTest, FrameTimeFollowsTheScriptedTimestamps) {
    d3d12_shim_set_ticks(1000, 50000);  // 5 ms at 10 MHz between two queries
    frame();  // slot 0: begin 1000, end 51000
    frame();
    frame();
    // Until slot 0 comes round again no timestamp pair has been read, so the frame time is 0.
    EXPECT_EQ(gpu_frame_ms(), 0.0);
    gpu_begin_frame();  // slot 0 again: its pair is read
    // (51000 - 1000) ticks at 10 MHz is 5 ms.
    EXPECT_DOUBLE_EQ(gpu_frame_ms(), 5.0);
    gpu_end_frame();
}

// ---------------------------------------------------------------------------------------------
// Device loss

TEST_F(GpuFrameTest, WaitingForValue0TouchesNothing) {
    const u32 before = d3d12_shim_call_count("ID3D12Fence::SetEventOnCompletion");
    gpu_wait_fence(0);
    EXPECT_EQ(d3d12_shim_call_count("ID3D12Fence::SetEventOnCompletion"), before);
    EXPECT_EQ(d3d12_shim_trace_count(), 0u);
}

TEST_F(GpuFrameTest, AHeldFenceHitsTheDeadlineOnceAndHaltsSubmission) {
    gpu_set_fence_deadline_ms_for_tests(5);
    d3d12_shim_hold_fence(d->frame_fence, 1);
    // The frame signals value 1, but the hold keeps the completed value at 0.
    frame();
    LogCapture log;
    gpu_wait_fence(1);
    EXPECT_EQ(log.count, 2u);
    EXPECT_TRUE(log.has("gpu", "d3d12: gpu wait deadline (5 ms): fence 1 never signaled (last 0)"));
    EXPECT_TRUE(log.has("gpu", "D3D12: device lost: frame fence wait deadline exceeded. halting gpu submission."));
    EXPECT_TRUE(gpu_device_lost());
    // The loss caused by the deadline records E_FAIL as its result.
    EXPECT_EQ(d->lost_hresult, E_FAIL);
    const u32 calls = d3d12_shim_call_count("ID3D12Fence::SetEventOnCompletion");
    gpu_wait_fence(1);  // halted: at once
    EXPECT_EQ(d3d12_shim_call_count("ID3D12Fence::SetEventOnCompletion"), calls);
    d3d12_halt_submission("another");  // a second detection: nothing
    d3d12_shim_set_device_removed_reason(DXGI_ERROR_DEVICE_HUNG);
    // The check still reports the device lost, but the first result, E_FAIL, is kept and no new
    // line is logged.
    EXPECT_TRUE(d3d12_check_device_lost());
    EXPECT_EQ(log.count, 2u);
    EXPECT_EQ(d->lost_hresult, E_FAIL);
    const u64 index = d->frame_index;
    gpu_begin_frame();
    // A lost device opens no frame, and the end that follows does not advance the frame index.
    EXPECT_EQ(d->frame_open, 0u);
    gpu_end_frame();
    EXPECT_EQ(d->frame_index, index);
    d3d12_shim_release_fence(d->frame_fence);
}

TEST_F(GpuFrameTest, ARemovedDeviceIsNamedByItsError) {
    const struct {
        HRESULT hr;
        const char* line;
    } cases[] = {
        {DXGI_ERROR_DEVICE_HUNG, "D3D12: device lost: DXGI_ERROR_DEVICE_HUNG (HRESULT 887a0006). halting gpu submission."},
        {DXGI_ERROR_DEVICE_REMOVED, "D3D12: device lost: DXGI_ERROR_DEVICE_REMOVED (HRESULT 887a0005). halting gpu submission."},
        {E_OUTOFMEMORY, "D3D12: device lost: unknown (HRESULT 8007000e). halting gpu submission."},
    };
    for (const auto& c : cases) {
        start(0, 1, 3);
        frame();
        // Once a removed reason is set, the next begin detects the loss.
        d3d12_shim_set_device_removed_reason(c.hr);
        LogCapture log;
        gpu_begin_frame();
        EXPECT_TRUE(gpu_device_lost());
        EXPECT_EQ(d->lost_hresult, c.hr);
        // The message names the error where the name is known and prints the HRESULT in lowercase
        // hex; any other code is called unknown.
        EXPECT_TRUE(log.has("gpu", c.line)) << c.line;
        EXPECT_EQ(d->frame_open, 0u);
    }
    EXPECT_STREQ(d3d12_error_name((HRESULT)0x887A0001u), "DXGI_ERROR_INVALID_CALL");
    EXPECT_STREQ(d3d12_error_name(DXGI_ERROR_DRIVER_INTERNAL_ERROR), "DXGI_ERROR_DRIVER_INTERNAL_ERROR");
    EXPECT_STREQ(d3d12_error_name(DXGI_ERROR_DEVICE_RESET), "DXGI_ERROR_DEVICE_RESET");
}

// ---------------------------------------------------------------------------------------------
// Allocators, submissions and deferred release

TEST_F(GpuFrameTest, AllocatorsComeFromTheirPool) {
    const u32 made = d3d12_shim_call_count("ID3D12Device::CreateCommandAllocator");
    ID3D12CommandAllocator* a = d3d12_acquire_allocator(D3D12_COMMAND_LIST_TYPE_COPY);
    ASSERT_NE(a, nullptr);
    // The copy pool is empty, so the first acquire creates an allocator.
    EXPECT_EQ(d3d12_shim_call_count("ID3D12Device::CreateCommandAllocator"), made + 1);
    d3d12_return_allocator(a, D3D12_COMMAND_LIST_TYPE_COPY);
    EXPECT_EQ(d->copy_allocator_count, 1u);
    const u32 resets = d3d12_shim_call_count("ID3D12CommandAllocator::Reset");
    EXPECT_EQ(d3d12_acquire_allocator(D3D12_COMMAND_LIST_TYPE_COPY), a);
    // A pooled allocator is reset before it is handed out again.
    EXPECT_EQ(d3d12_shim_call_count("ID3D12CommandAllocator::Reset"), resets + 1);
    EXPECT_EQ(d->copy_allocator_count, 0u);
    // A full pool releases what comes back.
    for (u32 i = 0; i < GPU_ALLOCATOR_POOL_SIZE; ++i) d3d12_return_allocator(d3d12_acquire_allocator(0), 0);
    ASSERT_EQ(d->direct_allocator_count, 1u);
    std::vector<ID3D12CommandAllocator*> many;
    // One comes from the pool and the rest are new; returning them all fills the pool to
    // GPU_ALLOCATOR_POOL_SIZE, and the one over is released.
    for (u32 i = 0; i < GPU_ALLOCATOR_POOL_SIZE + 1; ++i) many.push_back(d3d12_acquire_allocator(0));
    for (ID3D12CommandAllocator* m : many) d3d12_return_allocator(m, 0);
    const u32 live = d3d12_shim_live_objects();
    d3d12_return_allocator(a, D3D12_COMMAND_LIST_TYPE_DIRECT);
    EXPECT_EQ(d->direct_allocator_count, (u32)GPU_ALLOCATOR_POOL_SIZE);
    // Returning to a full pool releases the allocator: one live object fewer and the pool count
    // unchanged.
    EXPECT_EQ(d3d12_shim_live_objects(), live - 1);
}

TEST_F(GpuFrameTest, TheSubmissionRingRetiresInOrderAndWaitsWhenFull) {
    ID3D12Fence* f = nullptr;
    ASSERT_EQ(d->device->CreateFence(0, 0, IID_ID3D12Fence, (void**)&f), S_OK);
    ID3D12Fence* g = nullptr;
    ASSERT_EQ(d->device->CreateFence(0, 0, IID_ID3D12Fence, (void**)&g), S_OK);
    GpuSubmission first = {f, 3, 0, nullptr, 0, nullptr};
    GpuSubmission second = {g, 1, 0, nullptr, 0, nullptr};
    d3d12_track_submission(&first);
    d3d12_track_submission(&second);
    g->Signal(1);  // the later one is done, the first not
    // Retirement goes in order, so the completed second entry waits behind the first and both
    // stay.
    d3d12_retire_submissions();
    EXPECT_EQ(d->submission_count, 2u);
    f->Signal(3);
    d3d12_retire_submissions();
    EXPECT_EQ(d->submission_count, 0u);

    // Full: the 65th retires the oldest first, which has already completed.
    for (u64 v = 1; v <= GPU_SUBMISSION_RING; ++v) {
        GpuSubmission s = {f, 3 + v, 0, nullptr, 0, nullptr};
        d3d12_track_submission(&s);
    }
    // Reaching 4 completes only the oldest entry, whose value is 3 + 1.
    f->Signal(4);
    const u32 head = d->submission_head;
    GpuSubmission extra = {f, 100, 0, nullptr, 0, nullptr};
    d3d12_track_submission(&extra);
    EXPECT_EQ(d->submission_count, (u32)GPU_SUBMISSION_RING);
    // Tracking into the full ring retired that oldest entry, moved the head one place round and
    // kept the count full.
    EXPECT_EQ(d->submission_head, (head + 1) % GPU_SUBMISSION_RING);

    // Full with nothing complete: the wait ends at the deadline as a device loss.
    gpu_set_fence_deadline_ms_for_tests(5);
    LogCapture log;
    GpuSubmission more = {f, 101, 0, nullptr, 0, nullptr};
    d3d12_track_submission(&more);
    // The oldest entry now waits for 5 while the fence stands at 4, and the deadline turns that
    // wait into a device loss.
    EXPECT_TRUE(log.has("gpu", "d3d12: gpu wait deadline (5 ms): fence 5 never signaled (last 4)"));
    EXPECT_TRUE(log.has("gpu", "D3D12: device lost: submission ring wait deadline exceeded. halting gpu submission."));
    EXPECT_EQ(d->submission_count, (u32)GPU_SUBMISSION_RING);
    // Signalling past every value lets the entries retire before their fences are released.
    f->Signal(1000);
    d3d12_retire_submissions();
    f->Release();
    g->Release();
}

TEST_F(GpuFrameTest, DeferredReleasesWaitForTheFenceThatCoversThem) {
    ID3D12Resource* in_frame = make_buffer(D3D12_RESOURCE_STATE_COMMON);
    ID3D12Resource* outside = make_buffer(D3D12_RESOURCE_STATE_COMMON);
    in_frame->AddRef();  // one reference of our own to watch the count
    outside->AddRef();

    gpu_begin_frame();
    GpuReleaseEntry e = {};
    e.kind = GPU_RELEASE_OBJECT;
    e.object = in_frame;
    d3d12_defer_release(&e);
    // Inside a frame an entry waits for the value the frame will signal, 1 for this first frame.
    EXPECT_EQ(d->release_lists[0].entries[0].release_after, 1u);
    d3d12_run_releases(0);  // the frame has not been submitted
    EXPECT_EQ(d->release_lists[0].count, 1u);
    gpu_end_frame();
    // After the end the frame's signal has landed, so the entry runs and drops the device's
    // reference.
    d3d12_run_releases(0);
    EXPECT_EQ(d->release_lists[0].count, 0u);
    EXPECT_EQ(in_frame->Release(), 0u);  // ours was the last reference

    // Outside a frame: the open buffer batch is submitted first and covers the entry.
    ASSERT_TRUE(d3d12_buffer_batch_open());
    e.object = outside;
    d3d12_defer_release(&e);
    EXPECT_EQ(d->buffer_batch.open, 0u);
    EXPECT_EQ(d->fence_value, 2u);
    // The defer closed the buffer batch and signalled value 2, and the entry waits for that value
    // in the list of the current slot, now 1.
    EXPECT_EQ(d->release_lists[1].entries[0].release_after, 2u);
    d3d12_run_releases(1);
    EXPECT_EQ(d->release_lists[1].count, 0u);
    EXPECT_EQ(outside->Release(), 0u);
}

TEST_F(GpuFrameTest, SubmittingAClosedBatchDoesNothing) {
    const u32 signals = d3d12_shim_call_count("ID3D12CommandQueue::Signal");
    // Neither batch is open, so nothing is submitted or signalled.
    d3d12_submit_copy_batch();
    d3d12_submit_buffer_batch(nullptr);
    EXPECT_EQ(d->submission_count, 0u);
    EXPECT_EQ(d3d12_shim_call_count("ID3D12CommandQueue::Signal"), signals);
    ASSERT_TRUE(d3d12_copy_batch_open());
    d3d12_submit_copy_batch();
    EXPECT_EQ(d->submission_count, 1u);
    // The copy queue has its own fence; its first submission uses value 1, which is already
    // complete when checked.
    EXPECT_EQ(d->copy_fence_value, 1u);
    EXPECT_EQ(d->copy_fence->GetCompletedValue(), 1u);
    d3d12_retire_submissions();
    EXPECT_EQ(d->copy_allocator_count, 1u);  // the batch's allocator came back
}

TEST_F(GpuFrameTest, ReleasingAResourceDropsItsPendingBarriersAndDefersOneRelease) {
    ID3D12Resource* a = make_buffer(D3D12_RESOURCE_STATE_COMMON);
    ID3D12Resource* b = make_buffer(D3D12_RESOURCE_STATE_COMMON);
    auto transition = [](ID3D12Resource* r, u32 sub, u32 before, u32 after) {
        D3D12_RESOURCE_BARRIER x = {};
        x.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
        x.Transition = {r, sub, before, after};
        gpu_submit_barrier(&x);
    };
    // Barriers alternate between a and b over two subresources, with a UAV barrier on a in
    // between, so none of the five merge.
    transition(a, 0, 0, 0x400);
    transition(b, 0, 0, 0x400);
    transition(a, 1, 0, 0x800);
    D3D12_RESOURCE_BARRIER uav = {};
    uav.Type = D3D12_RESOURCE_BARRIER_TYPE_UAV;
    uav.UAV.pResource = a;
    gpu_submit_barrier(&uav);
    transition(b, 1, 0, 0x800);
    ASSERT_EQ(d->pending_barriers.count, 5u);
    const u32 entries = d->release_lists[d->frame_slot].count;
    // Every barrier naming a is dropped, transitions and the UAV one alike; b's two keep their
    // order, and a single deferred release is queued for a.
    d3d12_release_resource(a);
    ASSERT_EQ(d->pending_barriers.count, 2u);
    EXPECT_EQ(d->pending_barriers.barriers[0].Transition.Subresource, 0u);
    EXPECT_EQ(d->pending_barriers.barriers[1].Transition.Subresource, 1u);
    EXPECT_EQ(d->pending_barriers.barriers[1].Transition.pResource, b);
    EXPECT_EQ(d->release_lists[d->frame_slot].count, entries + 1);
    // Cleared by hand so that no barrier naming b is flushed after b is released.
    d->pending_barriers.count = 0;
    b->Release();
}

// ---------------------------------------------------------------------------------------------
// Descriptor slots

TEST_F(GpuFrameTest, SlotsAreHandedOutInOrderAndReused) {
    // Slots come out lowest free first, and a slot given back is taken again before any new one.
    EXPECT_EQ(d3d12_descriptor_slot_take(&d->rtv_slots), 0u);
    EXPECT_EQ(d3d12_descriptor_slot_take(&d->rtv_slots), 1u);
    d3d12_descriptor_slot_give(&d->rtv_slots, 0);
    EXPECT_EQ(d3d12_descriptor_slot_take(&d->rtv_slots), 0u);
    EXPECT_EQ(d3d12_descriptor_slot_take(&d->rtv_slots), 2u);
    // Pool slots are offset inside the heaps: RTV slot 0 is heap index 3 and DSV slot 0 is index
    // 1, and the CPU handle is the heap start plus index times increment.
    EXPECT_EQ(gpu_rtv_heap_index(0), 3u);
    EXPECT_EQ(gpu_dsv_heap_index(0), 1u);
    EXPECT_EQ(gpu_rtv_slot_cpu(0).ptr, d->rtv_start.ptr + 3ull * d->rtv_increment);
    EXPECT_EQ(gpu_dsv_slot_cpu(0).ptr, d->dsv_start.ptr + 1ull * d->dsv_increment);
}

TEST_F(GpuFrameTest, AnExhaustedBindlessPoolReclaimsPassedFrames) {
    // Takes every bindless slot in order, from 0 to GPU_BINDLESS_SLOTS - 1.
    for (u32 i = 0; i < GPU_BINDLESS_SLOTS; ++i) EXPECT_EQ(d3d12_descriptor_slot_take(&d->bindless_slots), i);
    gpu_begin_frame();
    GpuReleaseEntry e = {};
    e.kind = GPU_RELEASE_BINDLESS_SLOT;
    e.slot = 17;
    // Slot 17 goes back to the pool only after the frame that deferred it has passed.
    d3d12_defer_release(&e);
    gpu_end_frame();
    EXPECT_EQ(d3d12_descriptor_slot_take(&d->bindless_slots), 17u);  // reclaimed
    // With slot 17 taken again and none left, the next take aborts.
    EXPECT_DEATH(d3d12_descriptor_slot_take(&d->bindless_slots), rx("gpu descriptor pool exhausted (slot leak)"));
}

// ---------------------------------------------------------------------------------------------
// Barriers

TEST_F(GpuFrameTest, PendingTransitionsThatReturnCancelOut) {
    ID3D12Resource* a = make_buffer(D3D12_RESOURCE_STATE_COPY_DEST);
    D3D12_RESOURCE_BARRIER x = {};
    x.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
    x.Transition = {a, 0, D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_GENERIC_READ};
    gpu_submit_barrier(&x);
    x.Transition = {a, 0, D3D12_RESOURCE_STATE_GENERIC_READ, D3D12_RESOURCE_STATE_COPY_DEST};
    gpu_submit_barrier(&x);
    // COPY_DEST to GENERIC_READ and straight back on the same subresource leaves no barrier at
    // all.
    EXPECT_EQ(d->pending_barriers.count, 0u);
    // Two subresources of one resource stay apart and flush in two calls.
    x.Transition = {a, 0, D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_GENERIC_READ};
    gpu_submit_barrier(&x);
    x.Transition = {a, 1, D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_GENERIC_READ};
    gpu_submit_barrier(&x);
    EXPECT_EQ(d->pending_barriers.count, 2u);
    x.Transition = {a, 0, D3D12_RESOURCE_STATE_GENERIC_READ, D3D12_RESOURCE_STATE_COPY_DEST};
    gpu_submit_barrier(&x);  // the last entry naming a is subresource 1: no merge past it
    EXPECT_EQ(d->pending_barriers.count, 3u);
    d->pending_barriers.count = 0;
    a->Release();
}

TEST_F(GpuFrameTest, TheSixtyFifthBatchedBarrierIsRecordedAtOnce) {
    ID3D12Resource* a = make_buffer(D3D12_RESOURCE_STATE_COMMON);
    gpu_begin_frame();
    d3d12_barrier_batch_begin();
    D3D12_RESOURCE_BARRIER uav = {};
    uav.Type = D3D12_RESOURCE_BARRIER_TYPE_UAV;
    uav.UAV.pResource = a;
    LogCapture log;
    // The batch holds 64 barriers, and these fill it without a log line.
    for (u32 i = 0; i < 64; ++i) gpu_submit_barrier(&uav);
    EXPECT_EQ(log.count, 0u);
    // The 65th does not fit, so it is recorded on its own at once and logged, leaving the batch at
    // 64.
    gpu_submit_barrier(&uav);
    EXPECT_TRUE(log.has("gpu", "gpu_submit_barrier: batched barrier overflow, submitting immediately"));
    EXPECT_EQ(d->barrier_batch.count, 64u);
    d3d12_barrier_batch_end();
    gpu_end_frame();
    // The lone overflow barrier reaches the command list first; the batch of 64 is flushed only at
    // batch end.
    EXPECT_EQ(trace("ResourceBarrier"), (std::vector<std::string>{"ResourceBarrier 1", "ResourceBarrier 64"}));
    a->Release();
}

TEST_F(GpuFrameTest, BufferBarriersForReadsAndWrites) {
    struct Case {
        const char* name;
        // kind is the usage the buffer is barriered for, and barriers is the number of pending
        // barriers that results.
        u32 usage, state, kind;
        u32 barriers;
        u32 type;  // of the single barrier
        u32 state_after;
    } cases[] = {
        {"gpu-write buffer read while unordered", GPU_BUFFER_USAGE_GPU_WRITE, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, GPU_USAGE_SHADER_READ, 1,
         D3D12_RESOURCE_BARRIER_TYPE_UAV, D3D12_RESOURCE_STATE_UNORDERED_ACCESS},
        {"static buffer read in generic read", GPU_BUFFER_USAGE_STATIC, D3D12_RESOURCE_STATE_GENERIC_READ, GPU_USAGE_SHADER_READ, 0, 0,
         D3D12_RESOURCE_STATE_GENERIC_READ},
        {"write while unordered", GPU_BUFFER_USAGE_STATIC, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, GPU_USAGE_SHADER_WRITE, 1,
         D3D12_RESOURCE_BARRIER_TYPE_UAV, D3D12_RESOURCE_STATE_UNORDERED_ACCESS},
        {"write from generic read", GPU_BUFFER_USAGE_STATIC, D3D12_RESOURCE_STATE_GENERIC_READ, GPU_USAGE_SHADER_WRITE, 1,
         D3D12_RESOURCE_BARRIER_TYPE_TRANSITION, D3D12_RESOURCE_STATE_UNORDERED_ACCESS},
        {"render target kind on a buffer", GPU_BUFFER_USAGE_STATIC, D3D12_RESOURCE_STATE_GENERIC_READ, GPU_USAGE_RENDER_TARGET, 0, 0,
         D3D12_RESOURCE_STATE_GENERIC_READ},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ID3D12Resource* r = make_buffer(c.state);
        GpuBufferRecord rec = {};
        rec.resource = r;
        rec.usage = c.usage;
        rec.state = c.state;
        const GpuBuffer h = handle_array_add(&d->buffers, &rec);
        d->pending_barriers.count = 0;
        gpu_buffer_barrier(h, c.kind);
        ASSERT_EQ(d->pending_barriers.count, c.barriers);
        if (c.barriers) {
            EXPECT_EQ(d->pending_barriers.barriers[0].Type, c.type);
        }
        // A gpu-write buffer read in unordered access, or any write while unordered, gets a UAV
        // barrier and keeps its state; a write from generic read transitions to unordered access;
        // a static read in generic read and the render-target kind add nothing.
        EXPECT_EQ(handle_array_get(&d->buffers, h)->state, c.state_after);
        d->pending_barriers.count = 0;
        handle_array_remove(&d->buffers, h);
        r->Release();
    }
    gpu_buffer_barrier(0, GPU_USAGE_SHADER_READ);  // no buffer: nothing
    EXPECT_EQ(d->pending_barriers.count, 0u);
}

// ---------------------------------------------------------------------------------------------
// Timers

TEST_F(GpuFrameTest, ATimerMeasuresItsFrameThreeFramesLater) {
    d3d12_shim_set_ticks(1000000, 1000);  // 0.1 ms at 10 MHz between queries
    const GpuTimer t = gpu_create_timer("shadows");
    const GpuTimer idle = gpu_create_timer("idle");
    gpu_begin_frame();  // frame N, slot 0
    gpu_timer_begin(t);
    gpu_timer_end(t);
    gpu_end_frame();
    GpuTimerStats stats;
    for (u32 i = 0; i < 2; ++i) {
        frame();
        // Slot 0 is still in flight, so nothing is valid yet.
        EXPECT_EQ(gpu_timer_stats(&stats, t)->valid, 0u);
    }
    gpu_begin_frame();  // frame N + 3: slot 0 comes back
    // Slot 0 comes back at this fourth begin and frame N's pair is read: 1000 ticks at 10 MHz is
    // 0.1 ms.
    EXPECT_FLOAT_EQ(gpu_timer_result(t), 0.1f);
    gpu_timer_stats(&stats, t);
    EXPECT_EQ(stats.valid, 1u);
    EXPECT_FLOAT_EQ(stats.start_ms, 0.0f);
    EXPECT_FLOAT_EQ(stats.end_ms, 0.1f);
    // idle did not run in frame N, so its stats are not valid.
    EXPECT_EQ(gpu_timer_stats(&stats, idle)->valid, 0u);
    gpu_timer_begin(idle);  // only the other timer runs in this frame
    gpu_timer_end(idle);
    gpu_end_frame();
    for (u32 i = 0; i < 3; ++i) frame();  // slot 0 again: measured idle, not t
    EXPECT_EQ(gpu_timer_stats(&stats, idle)->valid, 1u);
    EXPECT_FLOAT_EQ(gpu_timer_result(t), 0.1f);  // keeps its duration
    gpu_timer_stats(&stats, t);
    // Stats describe only the frame read last; t did not run in it, so its stats are invalid and
    // zeroed.
    EXPECT_EQ(stats.valid, 0u);
    EXPECT_EQ(stats.start_ms, 0.0f);
    EXPECT_EQ(stats.end_ms, 0.0f);
    EXPECT_STREQ(gpu_timer_name(t), "shadows");
    EXPECT_EQ(gpu_timer_count(), 2u);
    EXPECT_EQ(gpu_timer_at(0), t);
    // Index 2 is past the two timers and yields handle 0.
    EXPECT_EQ(gpu_timer_at(2), 0u);
}

TEST_F(GpuFrameTest, TimerSlotsAreReusedAndLimitedTo64) {
    std::vector<GpuTimer> timers;
    for (u32 i = 0; i < GPU_TIMER_QUERY_SLOTS; ++i) timers.push_back(gpu_create_timer("t"));
    LogCapture log;
    // With every GPU_TIMER_QUERY_SLOTS slot in use, the next create returns handle 0 and logs a
    // message that gives the count as 64.
    EXPECT_EQ(gpu_create_timer("one too many"), 0u);
    EXPECT_TRUE(log.has("gpu", "gpu_create_timer: all 64 query slots are in use"));
    // The slot is read before the destroy, since the handle stops resolving afterwards.
    const u32 slot = handle_array_get(&d->timers, timers[5])->query_slot;
    gpu_destroy_timer(timers[5]);
    const GpuTimer again = gpu_create_timer("again");
    ASSERT_NE(again, 0u);
    // The destroyed timer's query slot goes to the next timer created.
    EXPECT_EQ(handle_array_get(&d->timers, again)->query_slot, slot);
    // The stale handle no longer resolves, giving result 0 and a null name.
    EXPECT_EQ(gpu_timer_result(timers[5]), 0.0f);
    EXPECT_EQ(gpu_timer_name(timers[5]), nullptr);
}

TEST_F(GpuFrameTest, TimersOutsideAFrameOrBegunTwice) {
    const GpuTimer t = gpu_create_timer("pass");
    {
        LogCapture log;
        // Outside a frame, begin and end only log.
        gpu_timer_begin(t);
        gpu_timer_end(t);
        EXPECT_TRUE(log.has("gpu", "gpu_timer_begin must be called inside a frame"));
        EXPECT_TRUE(log.has("gpu", "gpu_timer_end must be called inside a frame"));
    }
    gpu_begin_frame();
    gpu_timer_begin(t);
    // EXPECT_DEATH runs the second begin in a child process, so in this process t is still begun
    // and can be ended.
    EXPECT_DEATH(gpu_timer_begin(t), rx("assert triggered: gpu_timer_begin: timer 'pass' already begun this frame"));
    gpu_timer_end(t);
    // Once ended, the timer is no longer begun, so a second end asserts.
    EXPECT_DEATH(gpu_timer_end(t), rx("assert triggered: gpu_timer_end: timer 'pass' was not begun this frame"));
    gpu_end_frame();
}

}  // namespace
