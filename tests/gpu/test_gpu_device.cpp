// Device start-up on the stand-in, the adapter record, the settings it keeps, the object pools'
// handles and the device queries.
#include "engine/gpu/gpu_device.h"

#include <string.h>

#include "engine/gpu/gpu_memory_tracker.h"
#include "gpu_test_support.h"
#include "lib/allocator_arena_native.h"

namespace {

// Checks that gpu_init builds a device on the d3d12 shim, fills the adapter record from whatever
// adapter the shim offers, clamps its settings, sizes its object pools and answers its
// free-standing queries. Each fixture test begins with gpu_shutdown followed by d3d12_shim_reset,
// in that order, so the previous device's objects go back before the shim's state is cleared;
// tests that start several devices with a fresh shim repeat the same pair per case. Teardown fails
// the test if the shim recorded any error, printing the first one. Tests read device fields
// straight through the returned GpuDevice pointer, and check shim call counts and the log lines
// caught by LogCapture.
struct GpuDeviceTest : ::testing::Test {
    void SetUp() override {
        gpu_shutdown();  // the previous device gives back its OS objects
        d3d12_shim_reset();
    }
    void TearDown() override { EXPECT_EQ(d3d12_shim_error_count(), 0u) << d3d12_shim_error(0); }
};

TEST_F(GpuDeviceTest, StartsOnTheDefaultAdapterAndLogsItsSteps) {
    LogCapture log;
    GpuInitDesc desc = gpu_test_desc();
    GpuDevice* d = gpu_init(&desc);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(gpu_device(), d);
    EXPECT_TRUE(gpu_is_initialized());
    EXPECT_TRUE(log.has("gpu", "D3D12: adapter KX Stand-in Graphics"));
    EXPECT_TRUE(log.has("gpu", "d3d12: tiled resources tier 2 (growable gpu buffers: tiled), existing heaps: yes"));
    // The dynamic arena is three per-frame spans, 3 x 16777216 = 50331648 bytes, and the staging
    // arena likewise 3 x 4194304 = 12582912 bytes.
    EXPECT_TRUE(log.has("gpu", "D3D12: Dynamic buffer arena 50331648 bytes (16777216 per frame)"));
    EXPECT_TRUE(log.has("gpu", "D3D12: Staging arena 12582912 bytes (4194304 per frame)"));
    // This 10 MHz frequency is the rate the frame tests use to turn scripted ticks into
    // milliseconds.
    EXPECT_TRUE(log.has("gpu", "D3D12: Timestamp queries initialized (freq=10000000 Hz)"));

    const GpuAdapterInfo a = gpu_adapter_info();
    EXPECT_STREQ(a.backend, "d3d12");
    EXPECT_STREQ(a.vendor, "AMD");
    EXPECT_STREQ(a.name, "KX Stand-in Graphics");
    EXPECT_STREQ(a.driver, "31.0.15.5222");
    EXPECT_EQ(a.vendor_id, 0x1002u);
    EXPECT_EQ(a.kind, (u32)GPU_ADAPTER_DISCRETE);
    EXPECT_EQ(a.dedicated_memory, 8ull << 30);
    EXPECT_EQ(d->vendor_id, 0x1002u);
    EXPECT_EQ(gpu_max_bindings(), 64u);
    // A fresh device already reports frame index 1, so the first frame it begins is frame 1, not
    // 0.
    EXPECT_EQ(gpu_get_frame_index(), 1u);
    EXPECT_EQ(d->present_interval, 1u);
    EXPECT_EQ(d->existing_heaps, 1u);
    EXPECT_NE(d->device3, nullptr);

    // Headless: everything but the swap chain and what hangs on it.
    EXPECT_EQ(d->no_window, 1u);
    EXPECT_EQ(d->swap_chain, nullptr);
    EXPECT_EQ(d->back_buffers[0].resource, nullptr);
    EXPECT_EQ(d->back_buffer_depth, nullptr);
    EXPECT_NE(d->queue, nullptr);
    EXPECT_NE(d->frame_fence, nullptr);
    EXPECT_NE(d->cmd1, nullptr);
    EXPECT_NE(d->dispatch_signature, nullptr);
    EXPECT_NE(d->timer_readback_mapped, nullptr);
    EXPECT_NE(d->frame_timer_readback_mapped, nullptr);
    // The second dynamic arena lies past the first frame's span of the single mapped dynamic
    // buffer.
    EXPECT_EQ(d->dynamic_arenas[1]->buffer > d->dynamic_mapped + GPU_DYNAMIC_ARENA_PER_FRAME, true);
}

TEST_F(GpuDeviceTest, AdapterRecordFollowsTheAdapter) {
    // Each case offers the shim a single adapter and lists the record and queries expected from
    // it; architecture_queries is the extra CheckFeatureSupport call a hardware adapter gets.
    struct Case {
        const char* name;
        D3d12ShimAdapter adapter;
        const char* vendor;
        const char* text;
        const char* driver;
        u32 kind;
        u64 dedicated;
        u32 max_bindings;
        u32 architecture_queries;
    } cases[] = {
        {"software", {"  Basic Render  ", 0x1414, 0x8c, 0, 1ull << 30, DXGI_ADAPTER_FLAG_SOFTWARE, 0, 1, 1, 0, 0},
         "Microsoft", "Basic Render", "", GPU_ADAPTER_SOFTWARE, 0, 8, 0},
        {"integrated", {"Iris", 0x8086, 0x9a49, 128ull << 20, 4ull << 30, 0, (i64)((27ull << 48) | (20ull << 32) | (100ull << 16) | 9999), 1, 2, 0, 0},
         "Intel", "Iris", "27.20.100.9999", GPU_ADAPTER_INTEGRATED, (128ull << 20) + (4ull << 30), 64, 1},
        {"nvidia", {"GeForce", 0x10DE, 0x2684, 24ull << 30, 0, 0, 0, 0, 1, 0, 0},
         "NVIDIA", "GeForce", "", GPU_ADAPTER_DISCRETE, 24ull << 30, 8, 1},
        {"unknown vendor, spaces only", {"    ", 0x1234, 1, 1, 0, 0, 0, 0, 3, 0, 0}, "", "", "", GPU_ADAPTER_DISCRETE, 1, 64, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gpu_shutdown();  // the previous device gives back its OS objects
        d3d12_shim_reset();
        // With only the case's adapter offered, start-up has to pick it.
        d3d12_shim_set_adapters(&c.adapter, 1);
        GpuInitDesc desc = gpu_test_desc();
        ASSERT_NE(gpu_init(&desc), nullptr);
        const GpuAdapterInfo a = gpu_adapter_info();
        EXPECT_STREQ(a.vendor, c.vendor);
        // Names are trimmed of surrounding spaces, so an all-space name becomes empty.
        EXPECT_STREQ(a.name, c.text);
        // The driver version holds four 16-bit fields from high to low, so the integrated case
        // prints 27.20.100.9999; a version of 0 gives an empty string.
        EXPECT_STREQ(a.driver, c.driver);
        EXPECT_EQ(a.kind, c.kind);
        // Across these cases the figure is the first memory field, except for the integrated
        // adapter, which sums both (128 MiB + 4 GiB), and the software adapter, which reports 0.
        EXPECT_EQ(a.dedicated_memory, c.dedicated);
        // Two of the cases allow 8 bindings and two allow 64, following the adapter's capability
        // field.
        EXPECT_EQ(gpu_max_bindings(), c.max_bindings);
        // The options and existing-heap queries always run; the architecture query only for hardware.
        EXPECT_EQ(d3d12_shim_call_count("ID3D12Device::CheckFeatureSupport"), 2 + c.architecture_queries);
        // None of these adapters offers existing heaps or tiled buffers, unlike the default
        // adapter, whose device reports existing_heaps 1.
        EXPECT_EQ(gpu_device()->existing_heaps, 0u);
        EXPECT_EQ(gpu_device()->tiled_buffers, 0u);
    }
}

TEST_F(GpuDeviceTest, NoHighPerformanceAdapterWarnsAndUsesTheDefault) {
    // With no adapter to enumerate, start-up falls back to the default one and still succeeds, but
    // the name, vendor id and memory come back empty or zero.
    d3d12_shim_set_adapters(nullptr, 0);
    LogCapture log;
    GpuInitDesc desc = gpu_test_desc();
    ASSERT_NE(gpu_init(&desc), nullptr);
    EXPECT_TRUE(log.has("gpu", "D3D12: no high-performance adapter, using default"));
    const GpuAdapterInfo a = gpu_adapter_info();
    EXPECT_STREQ(a.backend, "d3d12");
    EXPECT_STREQ(a.name, "");
    EXPECT_EQ(a.vendor_id, 0u);
    EXPECT_EQ(a.dedicated_memory, 0u);
}

TEST_F(GpuDeviceTest, SettingsAreClampedToTheirRanges) {
    struct Case {
        u32 frames_in;
        u32 frames_kept;
        u32 anisotropy_in;
        u32 anisotropy_kept;
    } cases[] = {{0, 3, 0, 8}, {7, 3, 32, 16}, {2, 2, 4, 4}, {1, 1, 16, 16}};
    for (const Case& c : cases) {
        GpuInitDesc desc = gpu_test_desc();
        desc.frames_in_flight = c.frames_in;
        desc.max_anisotropy = c.anisotropy_in;
        GpuDevice* d = gpu_init(&desc);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->frames_in_flight, c.frames_kept);
        EXPECT_EQ(d->max_anisotropy, c.anisotropy_kept);
    }
}

TEST_F(GpuDeviceTest, AWindowGetsASwapChainAndADepthBufferOnlyWithASize) {
    struct Case {
        u32 width, height;
        bool depth;
    } cases[] = {{1280, 720, true}, {0, 720, false}, {1280, 0, false}};
    for (const Case& c : cases) {
        GpuInitDesc desc = gpu_test_desc();
        // Any non-zero window makes the device build a swap chain, even when one dimension is
        // zero.
        desc.window = 7;
        desc.width = c.width;
        desc.height = c.height;
        const u64 allocated_before = gpu_memory_allocated_bytes();
        GpuDevice* d = gpu_init(&desc);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->no_window, 0u);
        ASSERT_NE(d->swap_chain, nullptr);
        for (u32 i = 0; i < GPU_FRAME_SLOTS; ++i) {
            EXPECT_NE(d->back_buffers[i].resource, nullptr);
            // Back buffer i's view sits i increments past rtv_start, so the first slots of the RTV
            // heap belong to the back buffers.
            EXPECT_EQ(d->back_buffers[i].rtv.ptr, d->rtv_start.ptr + (u64)i * d->rtv_increment);
        }
        // A depth buffer is made only when width and height are both non-zero.
        EXPECT_EQ(d->back_buffer_depth != nullptr, c.depth);
        // The frame arenas, the 64 MiB upload ring and three 8 MiB uniform blocks.
        const u64 arenas = 48ull * 1024 * 1024 + 12ull * 1024 * 1024 + 64ull * 1024 * 1024 + 24ull * 1024 * 1024;
        // 1280 x 720 x 4 bytes rounded up to 64 KiB.
        const u64 depth = c.depth ? (1280ull * 720 * 4 + 65535) / 65536 * 65536 : 0;
        // Only the arenas and the depth buffer reach the memory tracker, not the swap chain's
        // buffers; for 1280 x 720 the depth is 3686400 bytes, which rounds up to 57 x 65536 =
        // 3735552.
        EXPECT_EQ(gpu_memory_allocated_bytes() - allocated_before, arenas + depth);
    }
}

TEST_F(GpuDeviceTest, FailedCreationsLogAndReturnNoDevice) {
    struct Case {
        const char* method;
        const char* message;
    } cases[] = {
        {"CreateDXGIFactory1", "D3D12: CreateDXGIFactory1 failed (HRESULT: 2147500037)"},
        {"D3D12CreateDevice", "D3D12: D3D12CreateDevice failed (HRESULT: 2147500037)"},
        {"ID3D12Device::CreateCommandQueue", "D3D12: CreateCommandQueue (HRESULT: 2147500037)"},
        {"ID3D12Device::CreateFence", "D3D12: CreateFence failed (HRESULT: 2147500037)"},
        {"ID3D12Device::CreateCommandList", "D3D12: CreateCommandList failed (HRESULT: 2147500037)"},
        {"ID3D12Device::CreateQueryHeap", "D3D12: CreateQueryHeap (timestamp) failed (HRESULT: 2147500037)"},
        {"ID3D12CommandQueue::GetTimestampFrequency", "D3D12: GetTimestampFrequency failed (HRESULT: 2147500037)"},
        {"ID3D12Resource::Map", "D3D12: Map uniform block (HRESULT: 2147500037)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        gpu_shutdown();  // the previous device gives back its OS objects
        d3d12_shim_reset();
        GpuInitDesc desc = gpu_test_desc();
        ASSERT_NE(gpu_init(&desc), nullptr);  // a device exists before the failing start-up
        // Only the first call of the method fails, with E_FAIL, and each expected message carries
        // that value as an unsigned decimal.
        d3d12_shim_fail_call(c.method, 1, E_FAIL);
        LogCapture log;
        // The failed start-up also takes the earlier device down, so afterwards nothing is
        // initialized.
        EXPECT_EQ(gpu_init(&desc), nullptr);
        EXPECT_FALSE(gpu_is_initialized());
        EXPECT_TRUE(log.has("gpu", c.message));
    }
    // Without a device the queries answer zeros.
    EXPECT_EQ(gpu_max_bindings(), 0u);
    const GpuAdapterInfo a = gpu_adapter_info();
    const GpuAdapterInfo zero = {};
    // The whole record, compared byte for byte, must equal a value-initialized one.
    EXPECT_EQ(memcmp(&a, &zero, sizeof a), 0);
    EXPECT_EQ(gpu_frame_ms(), 0.0);
}

TEST_F(GpuDeviceTest, HandlesResolveOnlyWhileTheirObjectLives) {
    GpuInitDesc desc = gpu_test_desc();
    GpuDevice* d = gpu_init(&desc);
    ASSERT_NE(d, nullptr);
    // Handle 0, handles whose upper word is 0, and handles whose lower word names an empty or
    // out-of-range slot must resolve to nothing in each of these pools.
    const u64 nothing[] = {0, 1, 0xFFFFFFFFull, (1ull << 32) | 8, (1ull << 32) | 1000000};
    for (u64 h : nothing) {
        EXPECT_EQ(handle_array_get(&d->buffers, h), nullptr) << h;
        EXPECT_EQ(handle_array_get(&d->textures, h), nullptr) << h;
        EXPECT_EQ(handle_array_get(&d->render_targets, h), nullptr) << h;
        EXPECT_EQ(handle_array_get(&d->pipelines, h), nullptr) << h;
        EXPECT_EQ(handle_array_get(&d->compute_pipelines, h), nullptr) << h;
        EXPECT_EQ(handle_array_get(&d->upscalers, h), nullptr) << h;
        EXPECT_EQ(handle_array_get(&d->timers, h), nullptr) << h;
    }
    GpuBufferRecord r = {};
    const u64 first = handle_array_add(&d->buffers, &r);
    // The first record takes slot 0 with upper word 1.
    EXPECT_EQ(first, 0x100000000ull);
    handle_array_remove(&d->buffers, first);
    const u64 second = handle_array_add(&d->buffers, &r);
    // Removing and re-adding reuses slot 0 with upper word 3, so the stale first handle no longer
    // matches and resolves to null.
    EXPECT_EQ(second, 0x300000000ull);
    EXPECT_EQ(handle_array_get(&d->buffers, first), nullptr);
    EXPECT_NE(handle_array_get(&d->buffers, second), nullptr);
    GpuTimerRecord t = {};
    // Each pool counts on its own: the timer pool also hands out slot 0 with upper word 1.
    EXPECT_EQ(handle_array_add(&d->timers, &t), 0x100000000ull);
    // Bounded pools start at 8 slots and grow within their maximum.
    EXPECT_EQ(d->textures.capacity, 8u);
    EXPECT_EQ(d->textures.max_capacity, 512u);
    EXPECT_EQ(d->buffers.max_capacity, 2048u);
    // Timers and upscalers start at fixed sizes of 64 and 4 rather than at 8.
    EXPECT_EQ(d->timers.capacity, 64u);
    EXPECT_EQ(d->upscalers.capacity, 4u);
    const GpuTextureRecord tex = {};
    for (u32 i = 0; i < 20; ++i) handle_array_add(&d->textures, &tex);
    // Twenty records outgrow 8 and then 16 slots, and the pool stops at 32, consistent with
    // doubling.
    EXPECT_EQ(d->textures.capacity, 32u);
}

TEST(GpuDeviceQueries, VendorNamesSampleCountsAndConventions) {
    const struct {
        u32 id;
        const char* name;
    } vendors[] = {{0x1002, "AMD"}, {0x1022, "AMD"},       {0x1010, "Imagination"}, {0x106B, "Apple"},
                   {0x10DE, "NVIDIA"}, {0x13B5, "ARM"},    {0x1414, "Microsoft"},   {0x14E4, "Broadcom"},
                   {0x5143, "Qualcomm"}, {0x8086, "Intel"}, {0x10005, "Mesa"},      {0, ""},
                   {0x10DF, ""}};
    // Ids missing from the table, 0 included, give an empty string rather than null.
    for (const auto& v : vendors) EXPECT_STREQ(gpu_vendor_name(v.id), v.name) << v.id;
    // A requested count of 0 is raised to 1; 4 is returned unchanged.
    EXPECT_EQ(gpu_supported_sample_count(0), 1u);
    EXPECT_EQ(gpu_supported_sample_count(4), 4u);
    const u64 ndc = gpu_get_ndc_conventions();
    // The two conventions are packed into one u64: the low word is 0 and the high word 1.
    EXPECT_EQ((u32)ndc, 0u);
    EXPECT_EQ((u32)(ndc >> 32), 1u);
}

TEST(GpuDeviceQueries, TrimCutsSpacesAndLength) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{"  a b  ", "a b"}, {"    ", ""}, {"", ""}, {"abcdefghij", "abcd"}, {" abcdefghij", "abcd"}};
    for (const auto& c : cases) {
        // A 5-byte buffer holds at most four characters and the terminator, and the leading spaces
        // are cut before the length is, so " abcdefghij" still gives abcd.
        char out[5];
        gpu_trim_copy(out, sizeof out, c.in, (u32)strlen(c.in));
        EXPECT_STREQ(out, c.out) << c.in;
    }
}

}  // namespace
