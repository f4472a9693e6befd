// Device shutdown gives back the device's host memory: a process that starts and shuts down
// devices keeps its tracked arenas and heaps, and their reserved bytes, flat.
#include <gtest/gtest.h>

#include "engine/gpu/gpu_buffer.h"
#include "engine/gpu/gpu_frame.h"
#include "gpu_test_support.h"
#include "lib/memory.h"

namespace {

struct TrackedMemory {
    u32 entries;
    u64 reserved;
};

// Reads the tracker snapshot and returns its record count plus the sum of every record's reserved
// bytes, so two calls can be compared across device lives.
TrackedMemory tracked_memory(void) {
    const MemoryTrackerSnapshot* s = memory_tracker_snapshot();
    TrackedMemory t = {s->count, 0};
    for (u32 i = 0; i < s->count; ++i) t.reserved += s->records[i].reserved;
    return t;
}

// Runs one whole device life: start, one 64-byte vertex buffer made from host data, one empty
// frame, shutdown. An ASSERT failure here returns only from this helper, so the calling test keeps
// going.
void device_with_a_frame(void) {
    ASSERT_NE(gpu_test_start(0, 0), nullptr);
    const u8 bytes[64] = {1};
    GpuBufferDesc bd = {};
    bd.type = GPU_BUFFER_VERTEX;
    bd.size = sizeof bytes;
    bd.data = bytes;
    EXPECT_NE(gpu_make_buffer(&bd), 0u);
    gpu_begin_frame();
    gpu_end_frame();
    gpu_shutdown();
}

TEST(GpuShutdownMemory, StartingAndStoppingDevicesKeepsTheTrackedHostMemoryFlat) {
    device_with_a_frame();  // the first life takes what the process keeps for good
    // The baseline is taken after one full life, so only growth in later lives counts.
    const TrackedMemory before = tracked_memory();
    for (int i = 0; i < 5; ++i) {
        device_with_a_frame();
        const TrackedMemory now = tracked_memory();
        EXPECT_EQ(now.entries, before.entries) << "life " << i;
        EXPECT_EQ(now.reserved, before.reserved) << "life " << i;
    }
}

TEST(GpuShutdownMemory, AFailedStartUpGivesBackItsHostMemory) {
    device_with_a_frame();
    const TrackedMemory before = tracked_memory();
    const char* methods[] = {"CreateDXGIFactory1", "D3D12CreateDevice", "ID3D12Device::CreateQueryHeap"};
    for (const char* method : methods) {
        SCOPED_TRACE(method);
        // Clears the failure set up in the previous pass, so each pass fails only its own named
        // call.
        d3d12_shim_reset();
        GpuInitDesc desc = gpu_test_desc();
        d3d12_shim_fail_call(method, 1, E_FAIL);
        LogCapture log;
        // The start-up must fail and leave no current device behind, and the tracker must then
        // match the baseline.
        EXPECT_EQ(gpu_init(&desc), nullptr);
        EXPECT_EQ(gpu_device(), nullptr);
        const TrackedMemory now = tracked_memory();
        EXPECT_EQ(now.entries, before.entries);
        EXPECT_EQ(now.reserved, before.reserved);
    }
    // Leaves no failure set for tests that run after this one.
    d3d12_shim_reset();
}

}  // namespace
