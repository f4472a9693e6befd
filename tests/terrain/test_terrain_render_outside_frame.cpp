// Terrain node selection called outside a GPU frame: every call flushes the node stream through a
// one-off upload, whose release waits in the device's pending-upload list.
#include <vector>

#include "engine/gpu/gpu_frame.h"
#include "lib/allocator_tlsf.h"
#include "terrain_render_support.h"
#include "test_support.h"

namespace {

struct OutsideFrame : TerrainFixture {
    TerrainSystem* s = nullptr;
    void SetUp() override {
        TerrainFixture::SetUp();
        s = system();
        chunk(s, 65);
        finalize(s);
        Camera cam = open_camera(v3{32.0f, 10.0f, 32.0f});
        terrain_system_set_camera(s, &cam, 0.0f, 0.0f);
        ASSERT_FALSE(gpu_device()->frame_open);
    }
};

// Finished uploads are retired as the list fills, so selection outside frames does not grow it
// call after call (it used to grow until the device heap ran out).
TEST_F(OutsideFrame, SelectionKeepsThePendingUploadListShort) {
    GpuDevice* d = gpu_device();
    const u32 capacity_before = d->pending_graphics_capacity;
    u32 drawn = 0;
    for (u32 i = 0; i < 2000; ++i) drawn = terrain_select_nodes(s);
    EXPECT_GT(drawn, 0u);
    EXPECT_LE(d->pending_graphics_count, 8u > capacity_before ? 8u : capacity_before);
    EXPECT_LE(d->pending_graphics_capacity, 8u > capacity_before ? 8u : capacity_before);
}

// Uploads the GPU never finishes and a device heap with no room: the list cannot grow, and the
// submission waits for its own upload instead of writing through a failed reallocation.
TEST_F(OutsideFrame, AFullUploadListThatCannotGrowWaitsInsteadOfCrashing) {
    GpuDevice* d = gpu_device();
    gpu_set_fence_deadline_ms_for_tests(1);
    d3d12_shim_hold_fence(d->upload_context.fence, d->upload_context.fence_value + 1);
    std::vector<void*> taken;
    for (u64 size = KX_KB(64); size >= 16; size /= 2)
        while (void* p = allocator_alloc(&d->allocator, size, 16, 0)) taken.push_back(p);
    // Finished uploads leave at the first full list; then the held ones fill it and one more needs room.
    const u32 calls = d->pending_graphics_capacity + 1;
    {
        LogCapture log;
        for (u32 i = 0; i < calls; ++i) EXPECT_GT(terrain_select_nodes(s), 0u);
        bool logged = false;
        for (u32 i = 0; i < log.count; ++i)
            if (strstr(log.messages[i], "d3d12_direct_list_submit:") && strstr(log.messages[i], "the list cannot grow")) logged = true;
        EXPECT_TRUE(logged);
    }
    EXPECT_LE(d->pending_graphics_count, d->pending_graphics_capacity);
    for (void* p : taken) allocator_free(&d->allocator, p);
    d3d12_shim_release_fence(d->upload_context.fence);
    gpu_set_fence_deadline_ms_for_tests(0);
}

}  // namespace
