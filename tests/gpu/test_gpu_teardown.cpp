// Device tear-down: a binary that starts and shuts down many devices keeps the number of OS
// entities (threads, events' locks, semaphores) it holds flat, and the stand-in's events are
// closed and made again.
#include <gtest/gtest.h>

#include <string.h>

#include "engine/gpu/gpu_buffer.h"
#include "engine/gpu/gpu_compile.h"
#include "engine/gpu/gpu_frame.h"
#include "engine/gpu/gpu_memory_tracker.h"
#include "engine/gpu/gpu_pass.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_release.h"
#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_texture.h"
#include "gpu_test_support.h"
#include "os/os_entity.h"

namespace {

struct TeardownDxbc64 {
    u8 bytes[64] = {'D', 'X', 'B', 'C'};
    TeardownDxbc64() {
        const u32 size = sizeof bytes;
        memcpy(bytes + 24, &size, 4);
    }
};
static TeardownDxbc64 g_teardown_vs;

// One device's life as a test lives it: a static buffer (copy work), an asynchronously compiled
// pipeline (the compile threads start), a frame, then the tear-down.
static void device_life(void) {
    GpuDevice* d = gpu_test_start(0, 0);
    ASSERT_NE(d, nullptr);
    const u8 bytes[256] = {1, 2, 3};
    GpuBufferDesc bd = {};
    bd.type = GPU_BUFFER_VERTEX;
    bd.size = sizeof bytes;
    bd.data = bytes;
    EXPECT_NE(gpu_make_buffer(&bd), 0u);
    GpuPipelineDesc pd;
    memset(&pd, 0, sizeof pd);
    pd.vs_code = g_teardown_vs.bytes;
    pd.compile_async = 1;
    (void)gpu_make_pipeline(&pd);
    EXPECT_TRUE(d->compile_queue.started);
    gpu_begin_frame();
    gpu_end_frame();
    gpu_shutdown();
    EXPECT_EQ(gpu_device(), nullptr);
}

TEST(GpuTeardown, StartingAndStoppingDevicesKeepsTheOsEntityCountFlat) {
    // The first lives take what the process keeps for good (the stand-in's lock, the compile
    // queue's lock and semaphore).
    for (int i = 0; i < 2; ++i) device_life();
    const u32 before = os_entity_live_count();
    for (int i = 0; i < 50; ++i) {
        device_life();
        if (HasFailure()) return;
    }
    EXPECT_EQ(os_entity_live_count(), before);
    EXPECT_EQ(d3d12_shim_error_count(), 0u) << d3d12_shim_error(0);
}

// A render target of 64 x 32 with a colour attachment and depth.
static GpuRenderTarget teardown_target(void) {
    GpuRenderTargetDesc t;
    memset(&t, 0, sizeof t);
    t.label = "teardown_target";
    t.width = 64;
    t.height = 32;
    t.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
    return gpu_make_render_target(&t);
}

TEST(GpuTeardown, AShutDownGivesBackEveryDeviceObjectAlsoWhatCallersLeftAlive) {
    gpu_shutdown();
    const u32 before = d3d12_shim_live_objects();
    const u64 tracked = gpu_memory_allocated_bytes();
    for (int i = 0; i < 3; ++i) {
        device_life();  // its buffer and pipeline are never destroyed
        EXPECT_EQ(d3d12_shim_live_objects(), before) << "life " << i;
        EXPECT_EQ(gpu_memory_allocated_bytes(), tracked) << "life " << i;  // no record names a freed object
    }
    ASSERT_NE(gpu_test_start(0, 0), nullptr);
    ASSERT_NE(teardown_target(), 0u);
    const u8 pixels[16] = {};
    EXPECT_NE(gpu_texture_bits(gpu_make_texture_from_pixels(2, 2, pixels, DXGI_FORMAT_R8G8B8A8_UNORM)), 0u);
    gpu_begin_frame();
    // Without a window the swap chain's pass draws into a stand-in, which goes with the device.
    const GpuPassDesc swap_chain = {};
    gpu_begin_pass(&swap_chain);
    gpu_end_pass();
    gpu_end_frame();
    gpu_shutdown();
    EXPECT_EQ(d3d12_shim_live_objects(), before);
    EXPECT_EQ(gpu_memory_allocated_bytes(), tracked);
    EXPECT_EQ(d3d12_shim_error_count(), 0u) << d3d12_shim_error(0);
}

TEST(GpuTeardown, TheNextDeviceMakesTargetsWhoseViewsLandInItsOwnHeaps) {
    // Devices shut down with targets alive, then one more device: its target's views are written
    // into its heaps and name its resources.
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(gpu_test_start(0, 0), nullptr);
        ASSERT_NE(teardown_target(), 0u);
    }
    GpuDevice* d = gpu_test_start(0, 0);
    ASSERT_NE(d, nullptr);
    const GpuRenderTarget t = teardown_target();
    const GpuRenderTargetRecord* r = gpu_render_target_record(t);
    ASSERT_NE(r, nullptr);
    ID3D12Resource* viewed = nullptr;
    u32 format = 0;
    EXPECT_EQ(d3d12_shim_descriptor(gpu_bindless_slot_cpu(r->depth_srv_slot), &viewed, &format), 3u);
    EXPECT_EQ(viewed, r->depth_resource);
    EXPECT_EQ(d3d12_shim_descriptor(gpu_bindless_slot_cpu(r->srv_slots[0]), &viewed, &format), 3u);
    EXPECT_EQ(viewed, r->color_resources[0]);
    gpu_begin_frame();
    gpu_end_frame();
    gpu_destroy_render_target(t);
    gpu_shutdown();
    EXPECT_EQ(d3d12_shim_error_count(), 0u) << d3d12_shim_error(0);
}

TEST(GpuTeardown, StartingAgainShutsThePreviousDeviceDown) {
    ASSERT_NE(gpu_test_start(0, 0), nullptr);
    const u32 one = os_entity_live_count();
    for (int i = 0; i < 10; ++i) ASSERT_NE(gpu_test_start(0, 0), nullptr);
    EXPECT_EQ(os_entity_live_count(), one);
    gpu_shutdown();
    gpu_shutdown();  // no device: nothing to do
    EXPECT_EQ(gpu_device(), nullptr);
    EXPECT_LT(os_entity_live_count(), one);
}

TEST(GpuTeardown, AFailedStartUpGivesBackWhatItTook) {
    device_life();  // takes what the process keeps for good
    d3d12_shim_reset();
    const u32 before = os_entity_live_count();
    GpuInitDesc desc = gpu_test_desc();
    // The timestamp query heap comes after the events and the pipeline cache's lock.
    d3d12_shim_fail_call("ID3D12Device::CreateQueryHeap", 1, E_FAIL);
    LogCapture log;
    EXPECT_EQ(gpu_init(&desc), nullptr);
    EXPECT_EQ(gpu_device(), nullptr);
    EXPECT_EQ(os_entity_live_count(), before);
}

TEST(GpuTeardown, AClosedEventIsMadeAgainAndWorks) {
    gpu_shutdown();
    HANDLE a = CreateEventW(nullptr, 0, 0, nullptr);
    ASSERT_NE(a, nullptr);
    const u32 with_one = os_entity_live_count();
    EXPECT_EQ(CloseHandle(a), 1);
    EXPECT_EQ(os_entity_live_count(), with_one - 1);
    EXPECT_EQ(CloseHandle(nullptr), 0);
    HANDLE b = CreateEventW(nullptr, 0, 1, nullptr);  // signalled at the start
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(os_entity_live_count(), with_one);
    EXPECT_EQ(WaitForSingleObject(b, 0), (u32)WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(b, 0), (u32)WAIT_TIMEOUT);  // auto-reset
    EXPECT_EQ(CloseHandle(b), 1);
}

}  // namespace
