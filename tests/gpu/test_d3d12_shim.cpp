// The Direct3D 12 stand-in: allocation sizes, its error log, injected failures, object lifetimes and
// the display's refresh clock.
#include "engine/gpu/shim/d3d12_shim.h"

#include <gtest/gtest.h>
#include <string.h>
#include <time.h>

#include <string>

#include "os/os.h"

namespace {

struct ShimTest : ::testing::Test {
    ID3D12Device* device = nullptr;
    void SetUp() override {
        d3d12_shim_reset();
        ASSERT_EQ(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, IID_ID3D12Device, (void**)&device), S_OK);
    }
    void TearDown() override {
        if (device) device->Release();
    }
};

// Describes a single-sample, single-slice 2D texture; fields not set stay zero.
D3D12_RESOURCE_DESC texture(u64 w, u32 h, u16 mips, DXGI_FORMAT format, u32 flags) {
    D3D12_RESOURCE_DESC d = {};
    d.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
    d.Width = w;
    d.Height = h;
    d.DepthOrArraySize = 1;
    d.MipLevels = mips;
    d.Format = format;
    d.SampleDesc.Count = 1;
    d.Flags = flags;
    return d;
}

// Each expected size follows from width x height x 4 bytes per texel, rounded to the alignment. A
// 64 x 64 RGBA8 texture is 16384 bytes, at most 64 KiB, so it is aligned to 4 KiB. A 129 x 128 one
// is 66048 bytes, over 64 KiB, so it takes two 64 KiB pages (131072). The render-target flag
// forces 64 KiB alignment even for 16 KiB. The seven mips sum to 21844 bytes, rounded to 24576.
// The 1280 x 720 depth texture is 3686400 bytes, rounded up to 57 pages (3735552).
TEST_F(ShimTest, AllocationInfoIsExact) {
    struct Case {
        D3D12_RESOURCE_DESC desc;
        u64 size, alignment;
    } cases[] = {
        {texture(64, 64, 1, DXGI_FORMAT_R8G8B8A8_UNORM, 0), 16384, 4096},      // 16 KiB: small
        {texture(128, 128, 1, DXGI_FORMAT_R8G8B8A8_UNORM, 0), 65536, 4096},    // exactly 64 KiB: small
        {texture(129, 128, 1, DXGI_FORMAT_R8G8B8A8_UNORM, 0), 131072, 65536},  // above: 64 KiB pages
        {texture(10, 10, 1, DXGI_FORMAT_R8G8B8A8_UNORM, 0), 4096, 4096},       // 400 bytes round to 4 KiB
        {texture(64, 64, 1, DXGI_FORMAT_R8G8B8A8_UNORM, D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET), 65536, 65536},
        {texture(64, 64, 7, DXGI_FORMAT_R8G8B8A8_UNORM, 0), 24576, 4096},  // 16384 + 4096 + ... + 4 bytes
        {texture(1280, 720, 1, DXGI_FORMAT_D32_FLOAT, D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL), 3735552, 65536},
    };
    // The width and height in the failure message tell which case broke.
    for (const Case& c : cases) {
        const D3D12_RESOURCE_ALLOCATION_INFO info = device->GetResourceAllocationInfo(0, 1, &c.desc);
        EXPECT_EQ(info.SizeInBytes, c.size) << c.desc.Width << "x" << c.desc.Height;
        EXPECT_EQ(info.Alignment, c.alignment) << c.desc.Width << "x" << c.desc.Height;
    }
    // A 100-byte buffer still takes a whole 64 KiB page, with 64 KiB alignment; this description
    // leaves the mip, sample and slice counts at zero.
    D3D12_RESOURCE_DESC buffer = {};
    buffer.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
    buffer.Width = 100;
    buffer.Height = 1;
    const D3D12_RESOURCE_ALLOCATION_INFO info = device->GetResourceAllocationInfo(0, 1, &buffer);
    EXPECT_EQ(info.SizeInBytes, 65536u);
    EXPECT_EQ(info.Alignment, 65536u);
}

// A default-type heap; each case breaks one limit: a width past 16384, or more mips than the
// halvings of 16 x 16 allow (16, 8, 4, 2, 1).
TEST_F(ShimTest, BrokenLimitsGoToTheErrorLog) {
    D3D12_HEAP_PROPERTIES heap = {D3D12_HEAP_TYPE_DEFAULT, 0, 0, 1, 1};
    struct Case {
        D3D12_RESOURCE_DESC desc;
        const char* error;
    } cases[] = {
        {texture(16385, 4, 1, DXGI_FORMAT_R8G8B8A8_UNORM, 0), "CreateCommittedResource: texture size 16385 x 4 outside 1..16384"},
        {texture(16, 16, 6, DXGI_FORMAT_R8G8B8A8_UNORM, 0), "CreateCommittedResource: 6 mips for a 16 x 16 texture (at most 5)"},
    };
    // Errors are cleared before each case, so the single logged entry belongs to this call; a
    // refused creation must leave the out pointer null.
    for (const Case& c : cases) {
        d3d12_shim_clear_errors();
        ID3D12Resource* r = nullptr;
        EXPECT_EQ(device->CreateCommittedResource(&heap, 0, &c.desc, D3D12_RESOURCE_STATE_COMMON, nullptr,
                                                  IID_ID3D12Resource, (void**)&r),
                  E_INVALIDARG);
        EXPECT_EQ(r, nullptr);
        ASSERT_EQ(d3d12_shim_error_count(), 1u);
        EXPECT_STREQ(d3d12_shim_error(0), c.error);
    }
    // The limits are inclusive and the mip cap follows the larger side: 16384 wide allows 15 mips
    // even though the texture is only 16 tall.
    d3d12_shim_clear_errors();
    ID3D12Resource* ok = nullptr;
    const D3D12_RESOURCE_DESC fine = texture(16384, 16, 15, DXGI_FORMAT_R8_UNORM, 0);
    EXPECT_EQ(device->CreateCommittedResource(&heap, 0, &fine, 0, nullptr, IID_ID3D12Resource, (void**)&ok), S_OK);
    EXPECT_EQ(d3d12_shim_error_count(), 0u);
    ok->Release();
}

// A heap of four RTV slots, so slot 3 is the last valid one and slot 4 is past the end.
TEST_F(ShimTest, DescriptorsOutsideTheirHeapGoToTheErrorLog) {
    D3D12_DESCRIPTOR_HEAP_DESC hd = {D3D12_DESCRIPTOR_HEAP_TYPE_RTV, 4, 0, 0};
    ID3D12DescriptorHeap* heap = nullptr;
    ASSERT_EQ(device->CreateDescriptorHeap(&hd, IID_ID3D12DescriptorHeap, (void**)&heap), S_OK);
    const u32 step = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_RTV);
    D3D12_CPU_DESCRIPTOR_HANDLE h = heap->GetCPUDescriptorHandleForHeapStart();
    d3d12_shim_clear_errors();
    h.ptr += 3 * step;
    device->CreateRenderTargetView(nullptr, nullptr, h);  // the last one: fine
    EXPECT_EQ(d3d12_shim_error_count(), 0u);
    h.ptr += step;
    device->CreateRenderTargetView(nullptr, nullptr, h);  // one past the end
    ASSERT_EQ(d3d12_shim_error_count(), 1u);
    // The message is checked by prefix and substring only, since it embeds the handle's address,
    // which varies.
    EXPECT_EQ(std::string(d3d12_shim_error(0)).rfind("CreateRenderTargetView: descriptor 0x", 0), 0u);
    EXPECT_NE(std::string(d3d12_shim_error(0)).find("lies outside its heap"), std::string::npos);
    d3d12_shim_clear_errors();
    heap->Release();
}

TEST_F(ShimTest, ADescriptorHeapBeyondHostMemoryIsRefused) {
    // 16M descriptors need more than the stand-in's host memory: no heap, not one at address 0.
    D3D12_DESCRIPTOR_HEAP_DESC hd = {D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 1u << 24, 0, 0};
    // The live count is taken before the attempt, so the check below proves a refused heap leaves
    // no object behind.
    const u32 live = d3d12_shim_live_objects();
    ID3D12DescriptorHeap* heap = nullptr;
    EXPECT_EQ(device->CreateDescriptorHeap(&hd, IID_ID3D12DescriptorHeap, (void**)&heap), E_OUTOFMEMORY);
    EXPECT_EQ(heap, nullptr);
    EXPECT_EQ(d3d12_shim_live_objects(), live);
    D3D12_CPU_DESCRIPTOR_HANDLE h = {32};
    device->CreateRenderTargetView(nullptr, nullptr, h);  // address 0 + 32 belongs to no heap
    EXPECT_EQ(d3d12_shim_error_count(), 1u);
    d3d12_shim_clear_errors();
}

// The injection targets the second CreateFence call only: the first and third succeed, and the
// third keeps its initial value of 5.
TEST_F(ShimTest, AnInjectedFailureHitsOnlyTheNthCall) {
    d3d12_shim_fail_call("ID3D12Device::CreateFence", 2, DXGI_ERROR_DEVICE_REMOVED);
    ID3D12Fence* f[3] = {};
    EXPECT_EQ(device->CreateFence(0, 0, IID_ID3D12Fence, (void**)&f[0]), S_OK);
    EXPECT_EQ(device->CreateFence(0, 0, IID_ID3D12Fence, (void**)&f[1]), DXGI_ERROR_DEVICE_REMOVED);
    EXPECT_EQ(f[1], nullptr);
    EXPECT_EQ(device->CreateFence(5, 0, IID_ID3D12Fence, (void**)&f[2]), S_OK);
    EXPECT_EQ(f[2]->GetCompletedValue(), 5u);
    // Failed calls still count, so three calls are reported.
    EXPECT_EQ(d3d12_shim_call_count("ID3D12Device::CreateFence"), 3u);
    f[0]->Release();
    f[2]->Release();
    EXPECT_EQ(device->GetDeviceRemovedReason(), S_OK);
    d3d12_shim_set_device_removed_reason(DXGI_ERROR_DEVICE_HUNG);
    EXPECT_EQ(device->GetDeviceRemovedReason(), DXGI_ERROR_DEVICE_HUNG);
}

TEST_F(ShimTest, ObjectsLiveUntilTheLastReleaseAndAnswerOnlyTheirInterfaces) {
    const u32 live = d3d12_shim_live_objects();
    D3D12_COMMAND_QUEUE_DESC qd = {D3D12_COMMAND_LIST_TYPE_DIRECT, 0, 0, 0};
    ID3D12CommandQueue* queue = nullptr;
    ASSERT_EQ(device->CreateCommandQueue(&qd, IID_ID3D12CommandQueue, (void**)&queue), S_OK);
    EXPECT_EQ(d3d12_shim_live_objects(), live + 1);
    ID3D12Fence* wrong = nullptr;
    // Asking for an interface the object lacks returns E_NOINTERFACE and writes null.
    EXPECT_EQ(queue->QueryInterface(IID_ID3D12Fence, (void**)&wrong), E_NOINTERFACE);
    EXPECT_EQ(wrong, nullptr);
    IUnknown* same = nullptr;
    // QueryInterface adds a reference. The first Release therefore returns 1 and the queue stays
    // live; only the second drops the count to 0 and frees it.
    ASSERT_EQ(queue->QueryInterface(IID_IUnknown, (void**)&same), S_OK);
    EXPECT_EQ(queue->Release(), 1u);
    EXPECT_EQ(d3d12_shim_live_objects(), live + 1);
    EXPECT_EQ(same->Release(), 0u);
    EXPECT_EQ(d3d12_shim_live_objects(), live);
    u64 hz = 0;
    ASSERT_EQ(device->CreateCommandQueue(&qd, IID_ID3D12CommandQueue, (void**)&queue), S_OK);
    d3d12_shim_set_timestamp_frequency(1000);
    EXPECT_EQ(queue->GetTimestampFrequency(&hz), S_OK);
    EXPECT_EQ(hz, 1000u);
    queue->Release();
}

TEST_F(ShimTest, UploadBuffersMapToTheirBytes) {
    D3D12_HEAP_PROPERTIES upload = {D3D12_HEAP_TYPE_UPLOAD, 0, 0, 1, 1};
    D3D12_RESOURCE_DESC d = {};
    d.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
    d.Width = 256;
    d.Height = 1;
    ID3D12Resource* r = nullptr;
    ASSERT_EQ(device->CreateCommittedResource(&upload, 0, &d, D3D12_RESOURCE_STATE_GENERIC_READ, nullptr,
                                              IID_ID3D12Resource, (void**)&r),
              S_OK);
    u8* p = nullptr;
    // A fresh upload buffer maps to zeroed bytes. Mapping again without unmapping returns the same
    // pointer, so writes through one are seen through the other.
    ASSERT_EQ(r->Map(0, nullptr, (void**)&p), S_OK);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(p[i], 0);
    memset(p, 7, 256);
    u8* again = nullptr;
    r->Map(0, nullptr, (void**)&again);
    EXPECT_EQ(again, p);
    EXPECT_NE(r->GetGPUVirtualAddress(), 0u);
    r->Release();
    EXPECT_EQ(d3d12_shim_error_count(), 0u);
}

// A complete buffer description with one mip and one sample, unlike the bare one built inline
// above.
D3D12_RESOURCE_DESC buffer_desc(u64 bytes, u32 flags = 0) {
    D3D12_RESOURCE_DESC d = {};
    d.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
    d.Width = bytes;
    d.Height = 1;
    d.DepthOrArraySize = 1;
    d.MipLevels = 1;
    d.SampleDesc.Count = 1;
    d.Flags = flags;
    return d;
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros need a void function; on failure it
// returns null.
ID3D12Heap* make_heap(ID3D12Device* device, u64 bytes, u32 flags) {
    D3D12_HEAP_DESC hd = {};
    hd.SizeInBytes = bytes;
    hd.Properties.Type = D3D12_HEAP_TYPE_DEFAULT;
    hd.Flags = flags;
    ID3D12Heap* h = nullptr;
    EXPECT_EQ(device->CreateHeap(&hd, IID_ID3D12Heap, (void**)&h), S_OK);
    return h;
}

TEST_F(ShimTest, ReservedTilesReachHeapMemoryOnlyOnceMapped) {
    ID3D12Resource* r = nullptr;
    // A reserved buffer of three 64 KiB tiles, backed by a heap of four tiles.
    const D3D12_RESOURCE_DESC d = buffer_desc(3 * 65536);
    ASSERT_EQ(device->CreateReservedResource(&d, D3D12_RESOURCE_STATE_COMMON, nullptr, IID_ID3D12Resource, (void**)&r), S_OK);
    ID3D12Heap* heap = make_heap(device, 4 * 65536, D3D12_HEAP_FLAG_ALLOW_ONLY_BUFFERS);
    ID3D12CommandQueue* queue = nullptr;
    D3D12_COMMAND_QUEUE_DESC qd = {D3D12_COMMAND_LIST_TYPE_DIRECT, 0, 0, 0};
    ASSERT_EQ(device->CreateCommandQueue(&qd, IID_ID3D12CommandQueue, (void**)&queue), S_OK);
    D3D12_TILED_RESOURCE_COORDINATE start = {1, 0, 0, 0};
    D3D12_TILE_REGION_SIZE size = {2, 0, 0, 0, 0};
    const u32 flags = 0, heap_start = 2, tiles = 2;
    // Maps resource tiles 1 and 2 onto heap tiles 2 and 3, which are the last two of the heap.
    queue->UpdateTileMappings(r, 1, &start, &size, heap, 1, &flags, &heap_start, &tiles, 0);
    u8 byte = 0;
    // Offset 65536 lies in tile 1, which is mapped. Offset 0 lies in tile 0, which is not, so that
    // read fails and logs one error.
    EXPECT_TRUE(d3d12_shim_read_bytes(r, 65536, &byte, 1));
    EXPECT_EQ(d3d12_shim_error_count(), 0u);
    EXPECT_FALSE(d3d12_shim_read_bytes(r, 0, &byte, 1));  // tile 0 has no memory
    ASSERT_EQ(d3d12_shim_error_count(), 1u);
    EXPECT_EQ(std::string(d3d12_shim_error(0)), "d3d12_shim_read_bytes: tile 0 of a reserved resource is not mapped");
    d3d12_shim_clear_errors();
    // A tile range past the heap is refused.
    const u32 far = 3;
    // Starting at heap tile 3, two tiles would need tile 4; the heap ends at tile 3, so the
    // mapping is refused with one error.
    queue->UpdateTileMappings(r, 1, &start, &size, heap, 1, &flags, &far, &tiles, 0);
    EXPECT_EQ(d3d12_shim_error_count(), 1u);
    d3d12_shim_clear_errors();
    queue->Release();
    heap->Release();
    r->Release();
}

TEST_F(ShimTest, PlacedResourcesKeepToTheirHeapsFlags) {
    ID3D12Heap* buffers = make_heap(device, 1 << 20, D3D12_HEAP_FLAG_ALLOW_ONLY_BUFFERS);
    ID3D12Heap* textures = make_heap(device, 1 << 20, D3D12_HEAP_FLAG_DENY_BUFFERS | D3D12_HEAP_FLAG_DENY_RT_DS_TEXTURES);
    struct Case {
        ID3D12Heap* heap;
        D3D12_RESOURCE_DESC desc;
        u64 offset;
        HRESULT hr;
    } cases[] = {
        {buffers, buffer_desc(4096), 0, S_OK},
        {buffers, texture(64, 64, 1, DXGI_FORMAT_R8G8B8A8_UNORM, 0), 0, E_INVALIDARG},
        {textures, texture(64, 64, 1, DXGI_FORMAT_R8G8B8A8_UNORM, 0), 4096, S_OK},
        {textures, texture(64, 64, 1, DXGI_FORMAT_R8G8B8A8_UNORM, D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET), 0, E_INVALIDARG},
        {textures, buffer_desc(4096), 0, E_INVALIDARG},
        {buffers, buffer_desc(65536), (1 << 20) - 32768, E_INVALIDARG},  // past the heap's end
    };
    for (const Case& c : cases) {
        ID3D12Resource* r = nullptr;
        EXPECT_EQ(device->CreatePlacedResource(c.heap, c.offset, &c.desc, D3D12_RESOURCE_STATE_COMMON, nullptr,
                                               IID_ID3D12Resource, (void**)&r),
                  c.hr);
        // Each refusal logs exactly one error and each success none.
        EXPECT_EQ(d3d12_shim_error_count(), c.hr == S_OK ? 0u : 1u);
        d3d12_shim_clear_errors();
        if (r) r->Release();
    }
    buffers->Release();
    textures->Release();
}

TEST_F(ShimTest, HeapsOpenedOverPlaceholderMemoryShareItsBytes) {
    ID3D12Device3* device3 = nullptr;
    ASSERT_EQ(device->QueryInterface(IID_ID3D12Device3, (void**)&device3), S_OK);
    // Reserves four 64 KiB pages as one placeholder. Freeing with MEM_PRESERVE_PLACEHOLDER splits
    // off the first page, which is then committed in place by replacing its placeholder.
    u8* base = (u8*)VirtualAlloc2(nullptr, nullptr, 4 * 65536, MEM_RESERVE | MEM_RESERVE_PLACEHOLDER, PAGE_NOACCESS,
                                  nullptr, 0);
    ASSERT_NE(base, nullptr);
    EXPECT_TRUE(VirtualFree(base, 65536, MEM_RELEASE | MEM_PRESERVE_PLACEHOLDER));
    ASSERT_EQ(VirtualAlloc2(nullptr, base, 65536, MEM_RESERVE | MEM_COMMIT | MEM_REPLACE_PLACEHOLDER, PAGE_READWRITE,
                            nullptr, 0),
              base);
    ID3D12Heap* heap = nullptr;
    // The opened heap is sized to the committed region only, 65536 bytes, not the whole
    // reservation.
    ASSERT_EQ(device3->OpenExistingHeapFromAddress(base, IID_ID3D12Heap, (void**)&heap), S_OK);
    EXPECT_EQ(heap->GetDesc().SizeInBytes, 65536u);
    ID3D12Resource* r = nullptr;
    D3D12_RESOURCE_DESC d = buffer_desc(65536);
    EXPECT_EQ(device->CreatePlacedResource(heap, 0, &d, 0, nullptr, IID_ID3D12Resource, (void**)&r), E_INVALIDARG);
    d3d12_shim_clear_errors();  // a cross-adapter heap needs cross-adapter resources
    d = buffer_desc(65536, D3D12_RESOURCE_FLAG_ALLOW_CROSS_ADAPTER);
    ASSERT_EQ(device->CreatePlacedResource(heap, 0, &d, 0, nullptr, IID_ID3D12Resource, (void**)&r), S_OK);
    // A write through the host pointer is read back through the placed resource, so heap and
    // memory share one set of bytes.
    base[100] = 42;
    u8 byte = 0;
    EXPECT_TRUE(d3d12_shim_read_bytes(r, 100, &byte, 1));
    EXPECT_EQ(byte, 42);
    // Memory that was never committed cannot be opened.
    ID3D12Heap* other = nullptr;
    // base + 65536 is still an uncommitted placeholder, so it cannot be opened as a heap.
    EXPECT_EQ(device3->OpenExistingHeapFromAddress(base + 65536, IID_ID3D12Heap, (void**)&other), E_INVALIDARG);
    d3d12_shim_clear_errors();
    r->Release();
    heap->Release();
    // After the split the two regions are separate allocations, so each is released on its own.
    EXPECT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
    EXPECT_TRUE(VirtualFree(base + 65536, 3 * 65536, MEM_RELEASE));
    device3->Release();
    EXPECT_EQ(d3d12_shim_error_count(), 0u);
}

// CPU time of the calling thread in nanoseconds; comparing it with wall time shows whether waits
// sleep or spin.
u64 thread_cpu_ns(void) {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (u64)ts.tv_sec * 1000000000ull + (u64)ts.tv_nsec;
}

// The display refreshes at 60 Hz on one clock for presents and vertical-blank waits: each returns
// at its refresh after the last one waited for, sleeping (not spinning) until then.
TEST_F(ShimTest, PresentsAndVBlankWaitsFollowOneRefreshClockAndSleep) {
    IDXGIFactory4* factory = nullptr;
    ASSERT_EQ(CreateDXGIFactory1(IID_IDXGIFactory4, (void**)&factory), S_OK);
    D3D12_COMMAND_QUEUE_DESC qd = {D3D12_COMMAND_LIST_TYPE_DIRECT, 0, 0, 0};
    ID3D12CommandQueue* queue = nullptr;
    ASSERT_EQ(device->CreateCommandQueue(&qd, IID_ID3D12CommandQueue, (void**)&queue), S_OK);
    DXGI_SWAP_CHAIN_DESC1 sc = {};
    sc.Width = 64;
    sc.Height = 64;
    sc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    sc.SampleDesc.Count = 1;
    sc.BufferCount = 3;
    IDXGISwapChain1* chain = nullptr;
    ASSERT_EQ(factory->CreateSwapChainForHwnd(queue, 7, &sc, nullptr, nullptr, &chain), S_OK);
    // Taken after the swap chain exists, so the output that GetContainingOutput returns shows up
    // as exactly one more live object.
    const u32 live = d3d12_shim_live_objects();
    IDXGIOutput* output = nullptr;
    ASSERT_EQ(chain->GetContainingOutput(&output), S_OK);
    EXPECT_EQ(d3d12_shim_live_objects(), live + 1);
    IUnknown* same = nullptr;
    ASSERT_EQ(output->QueryInterface(IID_IDXGIOutput, (void**)&same), S_OK);
    same->Release();

    // After the starting wait, the calls below add up to five refreshes: 1 for the wait, 1 for
    // Present(1), 2 for Present(2) and 1 for the second wait. The tearing present adds none. The
    // upper bound leaves 250 ms for scheduling, and CPU time under a fifth of wall time shows the
    // waits sleep.
    const u64 refresh_ns = 16666667;
    EXPECT_EQ(output->WaitForVBlank(), S_OK);  // the first wait starts the clock
    const u64 wall0 = os_time_counter(), cpu0 = thread_cpu_ns();
    EXPECT_EQ(output->WaitForVBlank(), S_OK);
    EXPECT_EQ(chain->Present(1, 0), S_OK);
    EXPECT_EQ(chain->Present(2, 0), S_OK);
    EXPECT_EQ(output->WaitForVBlank(), S_OK);
    EXPECT_EQ(chain->Present(0, DXGI_PRESENT_ALLOW_TEARING), S_OK);  // no sync interval: no wait
    const u64 wall = os_time_counter() - wall0, cpu = thread_cpu_ns() - cpu0;
    EXPECT_GE(wall, 5 * refresh_ns - 1000000);  // five refreshes, less the start's lateness
    EXPECT_LT(wall, 5 * refresh_ns + 250000000);
    EXPECT_LT(cpu, wall / 5);

    d3d12_shim_clear_trace();
    // With the present wait set to 0, neither call below is paced: together they return within one
    // refresh. The trace still records both, with the present's sync interval and flags.
    d3d12_shim_set_present_wait(0);
    const u64 unpaced0 = os_time_counter();
    EXPECT_EQ(output->WaitForVBlank(), S_OK);
    EXPECT_EQ(chain->Present(1, 0), S_OK);
    EXPECT_LT(os_time_counter() - unpaced0, refresh_ns);
    ASSERT_EQ(d3d12_shim_trace_count(), 2u);
    EXPECT_STREQ(d3d12_shim_trace(0), "WaitForVBlank");
    EXPECT_STREQ(d3d12_shim_trace(1), "Present 1 0");

    // The extra reference from QueryInterface was already released, so this Release returns 0 and
    // the live count is back to its value before the output was taken.
    EXPECT_EQ(output->Release(), 0u);
    EXPECT_EQ(d3d12_shim_live_objects(), live);
    chain->Release();
    queue->Release();
    factory->Release();
    EXPECT_EQ(d3d12_shim_error_count(), 0u);
}

}  // namespace
