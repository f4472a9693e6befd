/*
 * Creates and tears down the process's single D3D12 device record, held in a static pointer that
 * the query functions read. gpu_init allocates the record, its TLSF heap and its barrier and
 * release lists, then creates the DXGI factory, picks the high-performance adapter, creates the
 * device and classifies the adapter. gpu_init_objects then builds, in order, the queue, swap
 * chain, fence, command list, descriptor heaps, object pools, upload arenas, indirect signatures
 * and timestamp queries, and stops at the first failure. Any failure runs gpu_release_device
 * without draining, then gpu_free_device_memory. gpu_shutdown drains the queues, stops the compile
 * threads, destroys what callers left alive, retires pending GPU work, releases every D3D12 object
 * and frees the host memory last.
 */
#include "engine/gpu/gpu_device.h"

#include <string.h>

#include "engine/gpu/gpu_barrier.h"
#include "engine/gpu/gpu_buffer.h"
#include "engine/gpu/gpu_compile.h"
#include "engine/gpu/gpu_frame.h"
#include "engine/gpu/gpu_heaps.h"
#include "engine/gpu/gpu_pass.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_pipeline_cache.h"
#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_uniform.h"
#include "engine/gpu/gpu_memory_tracker.h"
#include "engine/gpu/gpu_release.h"
#include "lib/allocator_arena_native.h"
#include "lib/allocator_tlsf.h"
#include "lib/log.h"
#include "lib/unicode.h"
#include "os/os_memory.h"
#include "os/os_thread.h"

static GpuDevice* gpu_dev;

// Returns null before gpu_init and again after gpu_shutdown, which clears the pointer before
// freeing the record.
GpuDevice* gpu_device(void) { return gpu_dev; }

// ---------------------------------------------------------------------------------------------
// Queries

b32 gpu_is_initialized(void) { return gpu_dev != nullptr; }

// Reads the record without a null check, so it needs a started device; the index starts at 1 in
// gpu_init.
u64 gpu_get_frame_index(void) { return gpu_dev->frame_index; }

// The value is 64 at binding tier 2 or higher and 8 otherwise (gpu_init_objects); it is 0 when
// there is no device.
u32 gpu_max_bindings(void) { return gpu_dev ? gpu_dev->max_bindings : 0; }

// A request of 0 means 1; any other count is returned as asked.
u32 gpu_supported_sample_count(u32 requested) { return requested ? requested : 1; }

// Direct3D 12's conventions: no y flip, zero-to-one depth. Tests switch them to reach the branches
// written for other layers.
static u32 ndc_y_flip = 0, ndc_zero_to_one = 1;

// zero_to_one sits in the high 32 bits and the y flip in the low bits, so the Direct3D 12 defaults
// give 1 << 32.
u64 gpu_get_ndc_conventions(void) { return ((u64)ndc_zero_to_one << 32) | ndc_y_flip; }

// Any nonzero argument is stored as 1, keeping each half of the packed value at 0 or 1.
void gpu_set_ndc_conventions_for_tests(u32 y_flip, u32 zero_to_one) {
    ndc_y_flip = y_flip ? 1 : 0;
    ndc_zero_to_one = zero_to_one ? 1 : 0;
}

GpuAdapterInfo gpu_adapter_info(void) {
    GpuAdapterInfo info;
    // Without a device the caller gets an all-zero record, not stale data.
    if (gpu_dev) {
        info = gpu_dev->adapter;
    } else {
        memset(&info, 0, sizeof info);
    }
    return info;
}

f64 gpu_frame_ms(void) { return gpu_dev ? gpu_dev->frame_gpu_ms : 0.0; }

// Unknown ids give the empty string, which gpu_read_adapter copies as an empty vendor name.
const char* gpu_vendor_name(u32 vendor_id) {
    switch (vendor_id) {
        case 0x1002:
        case 0x1022: return "AMD";
        case 0x1010: return "Imagination";
        case 0x106B: return "Apple";
        case 0x10DE: return "NVIDIA";
        case 0x13B5: return "ARM";
        case 0x1414: return "Microsoft";
        case 0x14E4: return "Broadcom";
        case 0x5143: return "Qualcomm";
        case 0x8086: return "Intel";
        case 0x10005: return "Mesa";
        default: return "";
    }
}

// Trailing spaces are trimmed first, then leading ones; at most capacity - 1 bytes are copied and
// the rest of out is zero-filled, so out is always terminated. Example: "  ab " with capacity 4
// gives "ab" followed by two zeros. Capacity must be at least 1.
void gpu_trim_copy(char* out, u32 capacity, const char* text, u32 length) {
    while (length > 0 && text[length - 1] == ' ') --length;
    while (length > 0 && text[0] == ' ') {
        ++text;
        --length;
    }
    const u32 n = KX_MIN(length, capacity - 1);
    memcpy(out, text, n);
    memset(out + n, 0, capacity - n);
}

// ---------------------------------------------------------------------------------------------
// Start-up

static void gpu_fail(const char* what, HRESULT hr) {
    // The HRESULT is printed as an unsigned decimal number.
    LOG_ERROR("gpu", "D3D12: % (HRESULT: %)", fa_cstr(what), fa_u32((u32)hr));
}

// The memory tracker is told the owner's name only for tracked arenas.
static void gpu_name_arena(Arena* a, const char* name) {
    a->name = name;
    if (a->tracked) memory_tracker_set_owner(a->tracker_id, a, name);
}

// A bounded pool: an arena of its own reserved for the maximum with its index tables (doubling
// leaves the smaller blocks behind, hence twice), growing from 8 slots.
template <typename T>
static b32 gpu_pool_create(GpuDevice* d, u32 which, HandleArray<T>* pool, u32 max, const char* name) {
    // Each slot costs its record, a dense index and a HandleSlot. The reserve is twice max of
    // those plus 64 KB; for example max 1000 at 100 bytes per slot reserves 200000 + 65536 bytes.
    const u64 per_slot = sizeof(T) + sizeof(u32) + sizeof(HandleSlot);
    Arena* a = arena_create_tagged(2 * (u64)max * per_slot + KX_KB(64), KX_KB(64), __FILE__, __LINE__);
    if (!a) return 0;
    gpu_name_arena(a, name);
    d->pool_arenas[which] = a;
    allocator_from_arena(&d->pool_allocators[which], a);
    // The pool starts at GPU_POOL_FIRST_SLOTS slots, or at max when max is smaller, and grows up
    // to max.
    handle_array_init(pool, KX_MIN((u32)GPU_POOL_FIRST_SLOTS, max), max, &d->pool_allocators[which]);
    return 1;
}

// The adapter record from the high-performance adapter's description.
static void gpu_read_adapter(GpuDevice* d, IDXGIAdapter1* adapter) {
    DXGI_ADAPTER_DESC1 desc;
    // If the description cannot be read, the adapter record keeps its zeroed fields.
    if (FAILED(adapter->GetDesc1(&desc))) return;
    u32 units = 0;
    while (units < 128 && desc.Description[units]) ++units;
    char text[512];
    // One byte of text is held back for the terminator written next.
    const u32 len = utf16_to_utf8(desc.Description, units, text, sizeof text - 1);
    text[len] = 0;
    LOG_INFO("gpu", "D3D12: adapter %", fa_cstr(text));
    GpuAdapterInfo* info = &d->adapter;
    gpu_trim_copy(info->name, sizeof info->name, text, len);
    info->vendor_id = desc.VendorId;
    info->device_id = desc.DeviceId;
    const char* vendor = gpu_vendor_name(desc.VendorId);
    gpu_trim_copy(info->vendor, sizeof info->vendor, vendor, (u32)strlen(vendor));
    // A software adapter is marked here; gpu_init later refines every other adapter to discrete or
    // integrated.
    info->kind = (desc.Flags & DXGI_ADAPTER_FLAG_SOFTWARE) ? GPU_ADAPTER_SOFTWARE : GPU_ADAPTER_UNCLASSIFIED;
    info->dedicated_memory = desc.DedicatedVideoMemory;
    d->shared_system_memory = desc.SharedSystemMemory;
    i64 umd = 0;
    if (SUCCEEDED(adapter->CheckInterfaceSupport(IID_IDXGIDevice, &umd))) {
        const u64 v = (u64)umd;
        d->driver_version = v;
        KX_FORMAT_ARGS(parts, fa_u32((u32)(v >> 48) & 0xFFFF), fa_u32((u32)(v >> 32) & 0xFFFF),
                       fa_u32((u32)(v >> 16) & 0xFFFF), fa_u32((u32)v & 0xFFFF));
        format_text(info->driver, sizeof info->driver, "%.%.%.%", &parts, nullptr);
    }
    d->vendor_id = desc.VendorId;
    d->device_id = desc.DeviceId;
}

static b32 gpu_make_heap(GpuDevice* d, D3D12_DESCRIPTOR_HEAP_TYPE type, u32 count, u32 flags, ID3D12DescriptorHeap** out,
                         const char* failure) {
    D3D12_DESCRIPTOR_HEAP_DESC hd = {type, count, flags, 0};
    HRESULT hr = d->device->CreateDescriptorHeap(&hd, IID_ID3D12DescriptorHeap, (void**)out);
    if (FAILED(hr)) {
        gpu_fail(failure, hr);
        return 0;
    }
    return 1;
}

D3D12_RESOURCE_DESC gpu_buffer_desc(u64 bytes, u32 flags) {
    D3D12_RESOURCE_DESC rd = {};
    rd.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
    rd.Width = bytes;
    rd.Height = 1;
    rd.DepthOrArraySize = 1;
    rd.MipLevels = 1;
    rd.Format = DXGI_FORMAT_UNKNOWN;
    rd.SampleDesc.Count = 1;
    rd.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
    rd.Flags = flags;
    return rd;
}

// A committed buffer in the given heap, mapped for good.
static b32 gpu_make_mapped_buffer(GpuDevice* d, D3D12_HEAP_TYPE heap, u64 size, u32 state, ID3D12Resource** out,
                                  void** mapped, const char* create_failure, const char* map_failure) {
    // The fields are heap type, unknown CPU page property, unknown memory pool, and creation and
    // visible node mask 1.
    D3D12_HEAP_PROPERTIES hp = {heap, 0, 0, 1, 1};
    D3D12_RESOURCE_DESC rd = gpu_buffer_desc(size, D3D12_RESOURCE_FLAG_NONE);
    HRESULT hr = d->device->CreateCommittedResource(&hp, D3D12_HEAP_FLAG_NONE, &rd, state, nullptr, IID_ID3D12Resource,
                                                    (void**)out);
    if (FAILED(hr)) {
        gpu_fail(create_failure, hr);
        return 0;
    }
    // Map is given a null read range and the mapping is kept; the pointer stays in use until the
    // resource is released at shutdown.
    hr = (*out)->Map(0, nullptr, mapped);
    if (FAILED(hr)) {
        gpu_fail(map_failure, hr);
        return 0;
    }
    return 1;
}

// One upload buffer of three frame slots' worth, an arena per slot over its third.
static b32 gpu_make_frame_arenas(GpuDevice* d, u64 per_frame, ID3D12Resource** buffer, u8** mapped, u64* gpu_address,
                                 Arena** arenas, const char* create_failure, const char* map_failure) {
    // One resource holds every slot; for example a per_frame of 4 MB and 3 slots makes 12 MB, with
    // slot 1's arena starting at mapped + 4 MB.
    const u64 total = per_frame * GPU_FRAME_SLOTS;
    void* p = nullptr;
    if (!gpu_make_mapped_buffer(d, D3D12_HEAP_TYPE_UPLOAD, total, D3D12_RESOURCE_STATE_GENERIC_READ, buffer, &p,
                                create_failure, map_failure))
        return 0;
    *mapped = (u8*)p;
    *gpu_address = (*buffer)->GetGPUVirtualAddress();
    // Each arena covers only its own slot's slice, so resetting one slot's arena never reuses
    // bytes that another slot's frame still reads.
    for (u32 s = 0; s < GPU_FRAME_SLOTS; ++s) arenas[s] = arena_from_buffer(*mapped + s * per_frame, per_frame, __FILE__, __LINE__);
    return 1;
}

static b32 gpu_make_signature(GpuDevice* d, u32 type, u32 stride, ID3D12CommandSignature** out) {
    D3D12_INDIRECT_ARGUMENT_DESC arg = {};
    arg.Type = type;
    // A signature with one draw or dispatch argument needs no root signature, hence the null
    // passed below; the stride is the size of that argument's struct.
    D3D12_COMMAND_SIGNATURE_DESC sd = {stride, 1, &arg, 0};
    HRESULT hr = d->device->CreateCommandSignature(&sd, nullptr, IID_ID3D12CommandSignature, (void**)out);
    KX_ASSERTF(SUCCEEDED(hr), "assert triggered %", fa_cstr("SUCCEEDED(hr)"));
    return 1;
}

// Sized to the current swap-chain width and height with one mip and one sample, so a resize must
// call it again.
D3D12_RESOURCE_DESC d3d12_back_buffer_desc(const GpuDevice* d, DXGI_FORMAT format, u32 flags) {
    D3D12_RESOURCE_DESC rd = {};
    rd.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
    rd.Width = d->width;
    rd.Height = d->height;
    rd.DepthOrArraySize = 1;
    rd.MipLevels = 1;
    rd.Format = format;
    rd.SampleDesc.Count = 1;
    rd.Flags = flags;
    return rd;
}

b32 d3d12_make_back_buffer_depth(GpuDevice* d, b32 at_start_up) {
    D3D12_HEAP_PROPERTIES hp = {D3D12_HEAP_TYPE_DEFAULT, 0, 0, 1, 1};
    const D3D12_RESOURCE_DESC rd = d3d12_back_buffer_desc(d, DXGI_FORMAT_D32_FLOAT, D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL);
    D3D12_CLEAR_VALUE clear = {};
    clear.Format = DXGI_FORMAT_D32_FLOAT;
    // Depth 0 is the optimized clear value, so clears of this buffer to another depth would not
    // match it.
    clear.DepthStencil.Depth = 0.0f;
    clear.DepthStencil.Stencil = 0;
    HRESULT hr = d->device->CreateCommittedResource(&hp, D3D12_HEAP_FLAG_NONE, &rd, D3D12_RESOURCE_STATE_DEPTH_WRITE, &clear,
                                                    IID_ID3D12Resource, (void**)&d->back_buffer_depth);
    if (FAILED(hr)) {
        d->back_buffer_depth = nullptr;
        if (at_start_up) {
            gpu_fail("CreateCommittedResource (depth buffer) failed", hr);
        } else {
            LOG_ERROR("gpu", "gpu_resize_swapchain: depth buffer creation failed");
        }
        return 0;
    }
    // The tracked size is the device's allocation size, which can exceed width × height × 4.
    const D3D12_RESOURCE_ALLOCATION_INFO info = d->device->GetResourceAllocationInfo(0, 1, &rd);
    gpu_memory_track(d->back_buffer_depth, "backbuffer_depth", GPU_MEMORY_INTERNAL, info.SizeInBytes, nullptr, 0);
    D3D12_DEPTH_STENCIL_VIEW_DESC dv = {DXGI_FORMAT_D32_FLOAT, D3D12_DSV_DIMENSION_TEXTURE2D, D3D12_DSV_FLAG_NONE, 0};
    // The depth view always goes into the first DSV descriptor; recreating the buffer on resize
    // rewrites that same descriptor.
    d->back_buffer_dsv = d->dsv_start;
    d->device->CreateDepthStencilView(d->back_buffer_depth, &dv, d->back_buffer_dsv);
    return 1;
}

// The steps after the device; false after logging the first failure.
static b32 gpu_init_objects(GpuDevice* d, const GpuInitDesc* desc) {
    HRESULT hr;
    D3D12_FEATURE_DATA_D3D12_OPTIONS options = {};
    // If the options query fails, the device is treated as tiled tier 0 with 8 bindings.
    const b32 have_options =
        SUCCEEDED(d->device->CheckFeatureSupport(D3D12_FEATURE_D3D12_OPTIONS, &options, sizeof options));
    d->tiled_resources_tier = have_options ? options.TiledResourcesTier : 0;
    d->max_bindings = (have_options && options.ResourceBindingTier >= D3D12_RESOURCE_BINDING_TIER_2) ? 64 : 8;
    d->tiled_buffers = d->tiled_resources_tier > 0;

    D3D12_FEATURE_DATA_EXISTING_HEAPS existing = {};
    // Existing heaps need both the feature and an ID3D12Device3; only then is the VirtualAlloc2
    // pointer recorded and the path enabled.
    if (SUCCEEDED(d->device->CheckFeatureSupport(D3D12_FEATURE_EXISTING_HEAPS, &existing, sizeof existing)) &&
        existing.Supported && SUCCEEDED(d->device->QueryInterface(IID_ID3D12Device3, (void**)&d->device3))) {
        d->virtual_alloc2 = (void*)&VirtualAlloc2;
        d->existing_heaps = 1;
    }
    LOG_INFO("gpu", "d3d12: tiled resources tier % (growable gpu buffers: %), existing heaps: %",
             fa_u32(d->tiled_resources_tier), fa_cstr(d->tiled_buffers ? "tiled" : "fallback"),
             fa_cstr(d->existing_heaps ? "yes" : "fallback"));

    D3D12_COMMAND_QUEUE_DESC qd = {D3D12_COMMAND_LIST_TYPE_DIRECT, D3D12_COMMAND_QUEUE_PRIORITY_NORMAL,
                                   D3D12_COMMAND_QUEUE_FLAG_NONE, 0};
    hr = d->device->CreateCommandQueue(&qd, IID_ID3D12CommandQueue, (void**)&d->queue);
    // The comma expression logs the failure and then returns 0; every later step follows the same
    // pattern.
    if (FAILED(hr)) return gpu_fail("CreateCommandQueue", hr), 0;

    // A headless device gets no swap chain, back buffers or output, and (below) no back-buffer
    // depth.
    if (!d->no_window) {
        DXGI_SWAP_CHAIN_DESC1 sc = {};
        sc.Width = d->width;
        sc.Height = d->height;
        sc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
        sc.SampleDesc.Count = 1;
        sc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
        // One back buffer per frame slot, so buffer i's view is written once and reused for every
        // frame.
        sc.BufferCount = GPU_FRAME_SLOTS;
        sc.Scaling = DXGI_SCALING_STRETCH;
        sc.SwapEffect = DXGI_SWAP_EFFECT_FLIP_DISCARD;
        sc.AlphaMode = DXGI_ALPHA_MODE_UNSPECIFIED;
        sc.Flags = DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING;
        IDXGISwapChain1* first = nullptr;
        hr = d->factory->CreateSwapChainForHwnd(d->queue, desc->window, &sc, nullptr, nullptr, &first);
        if (FAILED(hr)) return gpu_fail("CreateSwapChainForHwnd failed", hr), 0;
        hr = first->QueryInterface(IID_IDXGISwapChain3, (void**)&d->swap_chain);
        first->Release();
        if (FAILED(hr)) return gpu_fail("CreateSwapChainForHwnd failed", hr), 0;
        d->back_buffer_index = d->swap_chain->GetCurrentBackBufferIndex();
        // Frames that draw nothing into the swap chain wait for the display's refresh on it.
        hr = d->swap_chain->GetContainingOutput(&d->output);
        // A missing output is only a warning: the device still starts, but frames that present
        // nothing are not paced.
        if (FAILED(hr)) {
            d->output = nullptr;
            LOG_WARN("gpu", "D3D12: no output for the swap chain (HRESULT: %): frames that present nothing are not paced",
                     fa_u32((u32)hr));
        }
    }

    hr = d->device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_ID3D12Fence, (void**)&d->frame_fence);
    if (FAILED(hr)) return gpu_fail("CreateFence failed", hr), 0;
    // An auto-reset event (manual reset 0) that starts unsignaled.
    d->fence_event = CreateEventW(nullptr, 0, 0, nullptr);
    if (!d->fence_event) return gpu_fail("CreateEvent failed", E_FAIL), 0;

    for (u32 s = 0; s < GPU_FRAME_SLOTS; ++s) {
        hr = d->device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_ID3D12CommandAllocator,
                                               (void**)&d->frame_allocators[s]);
        if (FAILED(hr)) return gpu_fail("CreateCommandAllocator failed", hr), 0;
    }
    // The list is created on slot 0's allocator and closed at once, so frame start can Reset it
    // like any other closed list.
    hr = d->device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, d->frame_allocators[0], nullptr,
                                      IID_ID3D12GraphicsCommandList, (void**)&d->cmd);
    if (FAILED(hr)) return gpu_fail("CreateCommandList failed", hr), 0;
    d->cmd->Close();
    hr = d->cmd->QueryInterface(IID_ID3D12GraphicsCommandList1, (void**)&d->cmd1);
    if (FAILED(hr)) return gpu_fail("QueryInterface for ID3D12GraphicsCommandList1 failed", hr), 0;

    if (!gpu_make_heap(d, D3D12_DESCRIPTOR_HEAP_TYPE_RTV, GPU_RTV_HEAP_DESCRIPTORS, D3D12_DESCRIPTOR_HEAP_FLAG_NONE,
                       &d->rtv_heap, "CreateDescriptorHeap (RTV) failed"))
        return 0;
    d->rtv_increment = d->device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_RTV);
    d->rtv_start = d->rtv_heap->GetCPUDescriptorHandleForHeapStart();
    // Views use the sRGB format over the UNORM swap-chain buffers; view i sits at rtv_start + i ×
    // rtv_increment.
    d->swap_chain_view_format = DXGI_FORMAT_R8G8B8A8_UNORM_SRGB;
    if (!d->no_window) {
        for (u32 i = 0; i < GPU_FRAME_SLOTS; ++i) {
            hr = d->swap_chain->GetBuffer(i, IID_ID3D12Resource, (void**)&d->back_buffers[i].resource);
            if (FAILED(hr)) return gpu_fail("GetBuffer failed", hr), 0;
            D3D12_RENDER_TARGET_VIEW_DESC rv = {d->swap_chain_view_format, D3D12_RTV_DIMENSION_TEXTURE2D, 0, 0};
            d->back_buffers[i].rtv.ptr = d->rtv_start.ptr + (u64)i * d->rtv_increment;
            d->device->CreateRenderTargetView(d->back_buffers[i].resource, &rv, d->back_buffers[i].rtv);
        }
    }

    if (!gpu_make_heap(d, D3D12_DESCRIPTOR_HEAP_TYPE_DSV, GPU_DSV_HEAP_DESCRIPTORS, D3D12_DESCRIPTOR_HEAP_FLAG_NONE,
                       &d->dsv_heap, "CreateDescriptorHeap (DSV) failed"))
        return 0;
    d->dsv_increment = d->device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_DSV);
    d->dsv_start = d->dsv_heap->GetCPUDescriptorHandleForHeapStart();

    // The depth buffer is made only with a window and a nonzero size, since its size comes from
    // width and height.
    if (!d->no_window && d->width != 0 && d->height != 0 &&
        !d3d12_make_back_buffer_depth(d, 1))
        return 0;

    if (!gpu_make_heap(d, D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, GPU_SHADER_HEAP_DESCRIPTORS,
                       D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, &d->shader_heap, "CreateDescriptorHeap (CBV/SRV/UAV) failed"))
        return 0;
    d->shader_increment = d->device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    d->shader_cpu_start = d->shader_heap->GetCPUDescriptorHandleForHeapStart();
    d->shader_gpu_start = d->shader_heap->GetGPUDescriptorHandleForHeapStart();
    if (!gpu_make_heap(d, D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, GPU_CPU_HEAP_DESCRIPTORS, D3D12_DESCRIPTOR_HEAP_FLAG_NONE,
                       &d->cpu_heap, "CreateDescriptorHeap (CPU) failed"))
        return 0;
    // Both heaps are CBV/SRV/UAV heaps, so they share one increment.
    d->cpu_increment = d->shader_increment;
    d->cpu_start = d->cpu_heap->GetCPUDescriptorHandleForHeapStart();

    // A zero in the description selects the default limit for that pool.
    const u32 max_buffers = desc->max_buffers ? desc->max_buffers : (u32)GPU_DEFAULT_MAX_BUFFERS;
    const u32 max_textures = desc->max_textures ? desc->max_textures : (u32)GPU_DEFAULT_MAX_TEXTURES;
    const u32 max_rts = desc->max_render_targets ? desc->max_render_targets : (u32)GPU_DEFAULT_MAX_RENDER_TARGETS;
    const u32 max_pipelines = desc->max_pipelines ? desc->max_pipelines : (u32)GPU_DEFAULT_MAX_PIPELINES;
    const u32 max_compute = desc->max_compute_pipelines ? desc->max_compute_pipelines : (u32)GPU_DEFAULT_MAX_COMPUTE_PIPELINES;
    // The indices 0 to 4 pick the pool_arenas and pool_allocators entries; the chain stops at the
    // first pool that fails.
    if (!gpu_pool_create(d, 0, &d->buffers, max_buffers, "gpu: buffers") ||
        !gpu_pool_create(d, 1, &d->pipelines, max_pipelines, "gpu: pipelines") ||
        !gpu_pool_create(d, 2, &d->compute_pipelines, max_compute, "gpu: compute_pipelines") ||
        !gpu_pool_create(d, 3, &d->textures, max_textures, "gpu: textures") ||
        !gpu_pool_create(d, 4, &d->render_targets, max_rts, "gpu: render_targets"))
        return gpu_fail("arena for the object pools", E_OUTOFMEMORY), 0;
    if (!d3d12_texture_uploads_init(d, max_textures)) return gpu_fail("arena for the landed uploads", E_OUTOFMEMORY), 0;

    d3d12_descriptor_slots_init(d);
    d3d12_upload_context_init(&d->upload_context, d->device, d->queue);  // its result is not needed here

    // The strides are the sizes of the argument structs: 4 u32 for a draw (16 bytes), 5 for an
    // indexed draw (20) and 3 for a dispatch (12).
    gpu_make_signature(d, D3D12_INDIRECT_ARGUMENT_TYPE_DRAW, 16, &d->draw_signature);
    gpu_make_signature(d, D3D12_INDIRECT_ARGUMENT_TYPE_DRAW_INDEXED, 20, &d->draw_indexed_signature);
    gpu_make_signature(d, D3D12_INDIRECT_ARGUMENT_TYPE_DISPATCH, 12, &d->dispatch_signature);
    // The cache is loaded before any pipeline can be made, so the first pipelines can already use
    // it.
    gpu_pipeline_cache_load(d);
    if (!d3d12_uniform_chains_init(d)) return 0;

    if (!gpu_make_frame_arenas(d, GPU_DYNAMIC_ARENA_PER_FRAME, &d->dynamic_buffer, &d->dynamic_mapped,
                               &d->dynamic_gpu_address, d->dynamic_arenas, "CreateCommittedResource dynamic arena",
                               "Map dynamic arena"))
        return 0;
    LOG_INFO("gpu", "D3D12: Dynamic buffer arena % bytes (% per frame)",
             fa_u64((u64)GPU_DYNAMIC_ARENA_PER_FRAME * GPU_FRAME_SLOTS), fa_u64(GPU_DYNAMIC_ARENA_PER_FRAME));
    gpu_memory_track(d->dynamic_buffer, "dynamic_arena", 4, (u64)GPU_DYNAMIC_ARENA_PER_FRAME * GPU_FRAME_SLOTS,
                     d->dynamic_mapped, (u64)GPU_DYNAMIC_ARENA_PER_FRAME * GPU_FRAME_SLOTS);
    if (!gpu_make_frame_arenas(d, GPU_STAGING_ARENA_PER_FRAME, &d->staging_buffer, &d->staging_mapped,
                               &d->staging_gpu_address, d->staging_arenas, "CreateCommittedResource staging arena",
                               "Map staging arena"))
        return 0;
    LOG_INFO("gpu", "D3D12: Staging arena % bytes (% per frame)",
             fa_u64((u64)GPU_STAGING_ARENA_PER_FRAME * GPU_FRAME_SLOTS), fa_u64(GPU_STAGING_ARENA_PER_FRAME));
    gpu_memory_track(d->staging_buffer, "staging_arena", 4, (u64)GPU_STAGING_ARENA_PER_FRAME * GPU_FRAME_SLOTS,
                     d->staging_mapped, (u64)GPU_STAGING_ARENA_PER_FRAME * GPU_FRAME_SLOTS);

    if (!d3d12_copy_machinery_init(d)) return 0;
    if (!d3d12_upload_ring_init(d, desc->upload_ring_size)) return 0;

    // This frequency converts timestamp ticks into time.
    hr = d->queue->GetTimestampFrequency(&d->timestamp_frequency);
    if (FAILED(hr)) return gpu_fail("GetTimestampFrequency failed", hr), 0;
    D3D12_QUERY_HEAP_DESC qh = {D3D12_QUERY_HEAP_TYPE_TIMESTAMP, GPU_TIMER_QUERIES, 0};
    hr = d->device->CreateQueryHeap(&qh, IID_ID3D12QueryHeap, (void**)&d->timer_queries);
    if (FAILED(hr)) return gpu_fail("CreateQueryHeap (timestamp) failed", hr), 0;
    void* mapped = nullptr;
    // The readback buffer starts in COPY_DEST and stays mapped, so resolved timestamps are read
    // straight through the pointer.
    if (!gpu_make_mapped_buffer(d, D3D12_HEAP_TYPE_READBACK, GPU_TIMER_QUERIES * sizeof(u64),
                                D3D12_RESOURCE_STATE_COPY_DEST, &d->timer_readback, &mapped,
                                "CreateCommittedResource (timestamp readback) failed", "Map timestamp readback buffer failed"))
        return 0;
    d->timer_readback_mapped = (u64*)mapped;
    // These two arrays use the general TLSF allocator, not a pool arena.
    handle_array_init(&d->upscalers, GPU_UPSCALER_FIRST_SLOTS, 0, &d->allocator);
    handle_array_init(&d->timers, GPU_TIMER_FIRST_SLOTS, 0, &d->allocator);
    // The same description is reused with only the count changed.
    qh.Count = GPU_FRAME_TIMER_QUERIES;
    hr = d->device->CreateQueryHeap(&qh, IID_ID3D12QueryHeap, (void**)&d->frame_timer_queries);
    if (FAILED(hr)) return gpu_fail("CreateQueryHeap (frame timer) failed", hr), 0;
    if (!gpu_make_mapped_buffer(d, D3D12_HEAP_TYPE_READBACK, GPU_FRAME_TIMER_QUERIES * sizeof(u64),
                                D3D12_RESOURCE_STATE_COPY_DEST, &d->frame_timer_readback, &mapped,
                                "CreateCommittedResource (frame timer readback) failed",
                                "Map frame timer readback buffer failed"))
        return 0;
    d->frame_timer_readback_mapped = (u64*)mapped;
    return 1;
}

// Null fields are skipped, which lets the teardown run over a half-built device.
static void gpu_let_go(IUnknown* object) {
    if (object) object->Release();
}

// The handle of the last live record of a pool.
template <typename T>
static u64 gpu_last_handle(const HandleArray<T>* a) {
    // Needs count > 0; the handle is rebuilt as generation << 32 | slot.
    const u32 slot = a->dense_to_slot[a->count - 1];
    return ((u64)a->slots[slot].generation << 32) | slot;
}

// What callers left in the pools dies with the device, so that nothing of it outlives the device
// or reaches the next one. Render targets go first: they own texture entries of their own.
static void gpu_destroy_pool_leftovers(GpuDevice* d) {
    const u32 left = d->render_targets.count + d->textures.count + d->buffers.count + d->pipelines.count +
                     d->compute_pipelines.count;
    if (left == 0) return;
    LOG_INFO("gpu", "gpu_shutdown: releasing % objects left alive (% targets, % textures, % buffers, % pipelines)",
             fa_u32(left), fa_u32(d->render_targets.count), fa_u32(d->textures.count), fa_u32(d->buffers.count),
             fa_u32(d->pipelines.count + d->compute_pipelines.count));
    // Each loop runs at most count times and stops as soon as a destroy fails to shrink the pool.
    // Example: with 3 targets, if the first destroy leaves the count at 3, the next check compares
    // 3 with n = 2 and ends the loop.
    for (u32 n = d->render_targets.count; n > 0 && d->render_targets.count == n; --n)
        gpu_destroy_render_target(gpu_last_handle(&d->render_targets));
    for (u32 n = d->textures.count; n > 0 && d->textures.count == n; --n) {
        const u64 h = gpu_last_handle(&d->textures);
        // Textures and graphics pipelines take a handle struct (index, generation); render targets
        // and buffers take the packed u64, and compute handles carry GPU_COMPUTE_HANDLE_TAG.
        gpu_destroy_texture(GpuTexture{(u32)h, (u32)(h >> 32)});
    }
    for (u32 n = d->buffers.count; n > 0 && d->buffers.count == n; --n) gpu_destroy_buffer(gpu_last_handle(&d->buffers));
    for (u32 n = d->pipelines.count; n > 0 && d->pipelines.count == n; --n) {
        const u64 h = gpu_last_handle(&d->pipelines);
        gpu_destroy_pipeline(GpuPipeline{(u32)h, (u32)(h >> 32)});
    }
    for (u32 n = d->compute_pipelines.count; n > 0 && d->compute_pipelines.count == n; --n)
        gpu_destroy_compute_pipeline(gpu_last_handle(&d->compute_pipelines) | GPU_COMPUTE_HANDLE_TAG);
}

// The device's own D3D12 objects: lists, allocators, heaps, its buffers, the device and the
// factory, and whatever uploads and submissions still hold (a lost device never retires them).
static void gpu_release_device_objects(GpuDevice* d) {
    for (u32 i = 0; i < d->submission_count; ++i) {
        // The submission ring is walked from its head, over submission_count entries.
        GpuSubmission* s = &d->submissions[(d->submission_head + i) % GPU_SUBMISSION_RING];
        gpu_let_go(s->allocator);
        gpu_let_go(s->release);
        memset(s, 0, sizeof *s);
    }
    d->submission_count = 0;
    // Open upload batches hold command allocators that are released here even if never submitted.
    GpuUploadBatch* batches[] = {&d->copy_batch, &d->buffer_batch};
    for (GpuUploadBatch* b : batches) {
        gpu_let_go(b->allocator);
        memset(b, 0, sizeof *b);
    }
    for (u32 i = 0; i < d->pending_graphics_count; ++i) {
        gpu_let_go(d->pending_graphics_uploads[i].release);
        gpu_let_go(d->pending_graphics_uploads[i].allocator);
    }
    d->pending_graphics_count = 0;
    for (u32 i = 0; i < d->pending_upload_count; ++i) {
        gpu_let_go(d->pending_uploads[i].staging);
        gpu_let_go(d->pending_uploads[i].handed_resource);
    }
    d->pending_upload_count = 0;
    for (u32 i = 0; i < d->direct_allocator_count; ++i) gpu_let_go(d->direct_allocator_pool[i]);
    for (u32 i = 0; i < d->copy_allocator_count; ++i) gpu_let_go(d->copy_allocator_pool[i]);
    memset(d->direct_allocator_pool, 0, sizeof d->direct_allocator_pool);
    memset(d->copy_allocator_pool, 0, sizeof d->copy_allocator_pool);
    d->direct_allocator_count = d->copy_allocator_count = 0;
    for (u32 i = 0; i < GPU_FRAME_SLOTS; ++i) {
        gpu_let_go(d->frame_allocators[i]);
        gpu_let_go(d->back_buffers[i].resource);
        d->frame_allocators[i] = nullptr;
        d->back_buffers[i].resource = nullptr;
        GpuUniformChain* c = &d->uniform_chains[i];
        for (u32 b = 0; b < c->count; ++b) {
            gpu_memory_untrack(c->blocks[b].resource);
            gpu_let_go(c->blocks[b].resource);
        }
        memset(c, 0, sizeof *c);
    }
    for (u32 i = 0; i < d->tile_slab_count; ++i) {
        gpu_memory_untrack(d->tile_slabs[i].heap);
        gpu_let_go(d->tile_slabs[i].heap);
        d->tile_slabs[i].heap = nullptr;
    }
    d->tile_slab_count = 0;
    for (u32 c = 0; c < GPU_TEXTURE_HEAP_CLASSES; ++c) {
        for (u32 i = 0; i < d->texture_heap_counts[c]; ++i) {
            gpu_memory_untrack(d->texture_heaps[c][i].heap);
            gpu_let_go(d->texture_heaps[c][i].heap);
            d->texture_heaps[c][i].heap = nullptr;
        }
        d->texture_heap_counts[c] = 0;
    }
    // The frame arenas live inside the upload buffers: they go first, giving the bytes back unpoisoned.
    for (u32 i = 0; i < GPU_FRAME_SLOTS; ++i) {
        arena_destroy(d->dynamic_arenas[i]);
        arena_destroy(d->staging_arenas[i]);
        d->dynamic_arenas[i] = d->staging_arenas[i] = nullptr;
    }
    d3d12_stand_in_back_buffer_release();
    ID3D12Resource* buffers[] = {d->back_buffer_depth, d->dynamic_buffer, d->staging_buffer, d->timer_readback,
                                 d->frame_timer_readback, d->upload_ring.resource};
    for (ID3D12Resource* b : buffers) {
        // Each buffer leaves the memory tracker before it is released, and null entries pass
        // through both calls.
        gpu_memory_untrack(b);
        gpu_let_go(b);
    }
    d->back_buffer_depth = d->dynamic_buffer = d->staging_buffer = d->timer_readback = d->frame_timer_readback =
        d->upload_ring.resource = nullptr;
    // The device, device3 and factory come last in the list, after every object made from them.
    IUnknown* objects[] = {d->msaa_resolve_pipelines[0], d->msaa_resolve_pipelines[1], d->msaa_resolve_pipelines[2],
                           d->msaa_resolve_pipelines[3], d->msaa_resolve_root_signature, d->timer_queries,
                           d->frame_timer_queries, d->upload_context.list, d->upload_context.allocator, d->copy_list,
                           d->buffer_list, d->cmd1, d->cmd, d->draw_signature, d->draw_indexed_signature,
                           d->dispatch_signature, d->rtv_heap, d->dsv_heap, d->shader_heap, d->cpu_heap,
                           d->output, d->swap_chain, d->device3, d->device, d->factory};
    for (IUnknown* o : objects) gpu_let_go(o);
    memset(d->msaa_resolve_pipelines, 0, sizeof d->msaa_resolve_pipelines);
    d->msaa_resolve_root_signature = nullptr;
    d->timer_queries = d->frame_timer_queries = nullptr;
    d->upload_context.list = d->copy_list = d->buffer_list = d->cmd = nullptr;
    d->upload_context.allocator = nullptr;
    d->upload_context.device = nullptr;
    d->cmd1 = nullptr;
    d->draw_signature = d->draw_indexed_signature = d->dispatch_signature = nullptr;
    d->rtv_heap = d->dsv_heap = d->shader_heap = d->cpu_heap = nullptr;
    d->output = nullptr;
    d->swap_chain = nullptr;
    d->device3 = nullptr;
    d->device = nullptr;
    d->factory = nullptr;
}

// Lets a queue finish what was submitted to it, within the fence deadline.
static void gpu_drain_queue(GpuDevice* d, ID3D12CommandQueue* queue, ID3D12Fence* fence, u64* value, HANDLE event) {
    // A halted device is not waited on; otherwise one more signal is queued and awaited within the
    // fence deadline.
    if (!queue || !fence || !event || d->submission_halted) return;
    *value += 1;
    if (FAILED(queue->Signal(fence, *value))) return;
    d3d12_wait_fence_deadline(fence, *value, event, "gpu_shutdown: queue wait deadline exceeded");
}

// Gives back the OS objects the device took (its threads, events and locks), every D3D12 object
// it holds, and the queues and fences that refer to them. Queues go before fences (their pending signals point at fences) and
// fences before events (their waiters point at events). Null fields are skipped, so a start-up that
// failed half-way is released the same way.
static void gpu_release_device(GpuDevice* d, b32 drain) {
    // Only shutdown drains; a failed start-up passes 0 and releases at once.
    if (drain) {
        gpu_drain_queue(d, d->queue, d->frame_fence, &d->fence_value, d->fence_event);
        gpu_drain_queue(d, d->copy_queue, d->copy_fence, &d->copy_fence_value, d->copy_event);
    }
    // The compile threads use the device's objects, so they are joined (with their jobs finished
    // and polled) before anything is released.
    gpu_compile_threads_stop();
    if (d->ngx_thread) os_thread_join(d->ngx_thread, 0);
    d->ngx_thread = nullptr;
    // Leftovers are destroyed before the retire calls so that the releases they queue are run by
    // d3d12_run_all_releases.
    if (drain) {
        // The queues are idle (or lost: they never run again): what waited for the GPU is released
        // now, not at a frame that never comes.
        gpu_destroy_pool_leftovers(d);
        d3d12_retire_pending_uploads();
        d3d12_retire_submissions();
        d3d12_retire_graphics_uploads();
        d3d12_run_all_releases();
    }
    gpu_release_device_objects(d);

    gpu_let_go(d->queue);
    gpu_let_go(d->copy_queue);
    d->queue = d->copy_queue = d->upload_context.queue = nullptr;
    gpu_let_go(d->frame_fence);
    gpu_let_go(d->copy_fence);
    gpu_let_go(d->upload_context.fence);
    d->frame_fence = d->copy_fence = d->upload_context.fence = nullptr;
    CloseHandle(d->fence_event);
    CloseHandle(d->copy_event);
    CloseHandle(d->upload_context.event);
    d->fence_event = d->copy_event = d->upload_context.event = nullptr;

    // The pipeline-cache mutex belongs to the device, unlike the compile queue's lock, semaphore
    // and wake-up.
    os_mutex_destroy(d->pipeline_cache.mutex);
    d->pipeline_cache.mutex = nullptr;
    // The compile queue's lock, semaphore and wake-up are the process's (gpu_compile.cpp).
    d->compile_queue.mutex = nullptr;
    d->compile_queue.semaphore = nullptr;
    d->compile_queue.done = nullptr;
}

// The device's host memory: the pipeline cache's copies, the arenas of the pools, the release
// lists and the landed uploads, the general heap (everything made from `allocator`: handle
// arrays, barrier lists, compile copies, reserves) and the record itself. Last of all: nothing of
// the device may be read afterwards.
static void gpu_free_device_memory(GpuDevice* d) {
    GpuPipelineCacheState* c = &d->pipeline_cache;
    // Each new cache entry owns its own blob, released with its recorded size before the entry
    // array.
    for (u32 i = 0; i < c->new_count; ++i) os_mem_release(c->new_entries[i].blob, c->new_entries[i].size);
    if (c->new_entries) os_mem_release(c->new_entries, sizeof(GpuPipelineCacheEntry) * (u64)c->new_capacity);
    if (c->loaded_data) os_mem_release(c->loaded_data, c->loaded_size);
    if (c->path) os_mem_release(c->path, strlen(c->path) + 1);
    for (Arena* a : d->pool_arenas) arena_destroy(a);
    for (Arena* a : d->release_arenas) arena_destroy(a);
    arena_destroy(d->landed_arena);
    tlsf_destroy(d->heap);
    // The record itself goes last, since every step above reads its fields.
    os_mem_release(d, sizeof(GpuDevice));
}

void gpu_shutdown(void) {
    GpuDevice* d = gpu_dev;
    if (!d) return;
    gpu_release_device(d, 1);
    // The pointer is cleared before the memory is freed, so gpu_device() never returns a freed
    // record.
    gpu_dev = nullptr;
    gpu_free_device_memory(d);
}

GpuDevice* gpu_init(const GpuInitDesc* desc) {
    GpuDevice* d = (GpuDevice*)os_mem_alloc(sizeof(GpuDevice));
    if (!d) return nullptr;
    // The pointer is set at once because the helpers called during start-up reach the device
    // through gpu_device().
    gpu_dev = d;
    // Zero means 8 and larger values are capped at 16; for example 32 gives 16.
    d->max_anisotropy = desc->max_anisotropy == 0 ? 8 : KX_MIN(desc->max_anisotropy, 16u);
    // Only 1 to 3 are kept and anything else becomes 3; for example 0 or 5 gives 3.
    d->frames_in_flight = (desc->frames_in_flight >= 1 && desc->frames_in_flight <= 3) ? desc->frames_in_flight : 3;

    d->heap = tlsf_create_tagged(KX_MB(8), KX_KB(256), __FILE__, __LINE__);
    if (!d->heap) {
        gpu_fail("TLSF heap for the device allocator", E_OUTOFMEMORY);
        gpu_dev = nullptr;
        gpu_free_device_memory(d);
        return nullptr;
    }
    allocator_from_tlsf(&d->allocator, d->heap);
    if (!d3d12_barrier_lists_init(d) || !d3d12_release_lists_init(d, desc->release_list_capacity)) {
        gpu_fail("arenas for the release lists", E_OUTOFMEMORY);
        gpu_dev = nullptr;
        gpu_free_device_memory(d);
        return nullptr;
    }

    // A null window means headless: gpu_init_objects then skips the swap chain and back-buffer
    // depth.
    d->no_window = desc->window == 0;
    d->width = desc->width;
    d->height = desc->height;
    d->vsync = desc->vsync != 0;
    d->present_interval = 1;
    // The frame index starts at 1, not 0.
    d->frame_index = 1;

    HRESULT hr = CreateDXGIFactory1(IID_IDXGIFactory4, (void**)&d->factory);
    if (FAILED(hr)) {
        gpu_fail("CreateDXGIFactory1 failed", hr);
        gpu_dev = nullptr;
        gpu_free_device_memory(d);
        return nullptr;
    }

    IDXGIAdapter1* adapter = nullptr;
    IDXGIFactory6* factory6 = nullptr;
    // Adapter choice by preference needs IDXGIFactory6; without it, or when it fails, the adapter
    // stays null and D3D12CreateDevice uses the default adapter.
    if (SUCCEEDED(d->factory->QueryInterface(IID_IDXGIFactory6, (void**)&factory6))) {
        if (FAILED(factory6->EnumAdapterByGpuPreference(0, DXGI_GPU_PREFERENCE_HIGH_PERFORMANCE, IID_IDXGIAdapter1,
                                                        (void**)&adapter)))
            adapter = nullptr;
        factory6->Release();
    }
    if (!adapter) {
        LOG_WARN("gpu", "D3D12: no high-performance adapter, using default");
    } else {
        gpu_read_adapter(d, adapter);
    }
    gpu_trim_copy(d->adapter.backend, sizeof d->adapter.backend, "d3d12", 5);

    // The adapter reference is dropped right after device creation, whether or not the device was
    // made.
    hr = D3D12CreateDevice(adapter, D3D_FEATURE_LEVEL_11_0, IID_ID3D12Device, (void**)&d->device);
    if (adapter) adapter->Release();
    if (FAILED(hr)) {
        gpu_fail("D3D12CreateDevice failed", hr);
        // No D3D12 object exists yet except the factory, so it is released by hand instead of
        // through gpu_release_device.
        d->factory->Release();
        gpu_dev = nullptr;
        gpu_free_device_memory(d);
        return nullptr;
    }

    // A failed architecture query or a non-UMA device counts as discrete; a UMA device counts as
    // integrated, and its shared memory is added, so 512 MB dedicated plus 8 GB shared reports 8.5
    // GB.
    if (d->adapter.kind != GPU_ADAPTER_SOFTWARE) {
        D3D12_FEATURE_DATA_ARCHITECTURE arch = {};
        if (FAILED(d->device->CheckFeatureSupport(D3D12_FEATURE_ARCHITECTURE, &arch, sizeof arch)) || !arch.UMA) {
            d->adapter.kind = GPU_ADAPTER_DISCRETE;
        } else {
            d->adapter.kind = GPU_ADAPTER_INTEGRATED;
            d->adapter.dedicated_memory += d->shared_system_memory;
        }
    }

    if (!gpu_init_objects(d, desc)) {
        // A failed build is released without draining, since no work can have been submitted.
        gpu_release_device(d, 0);
        gpu_dev = nullptr;
        gpu_free_device_memory(d);
        return nullptr;
    }
    LOG_INFO("gpu", "D3D12: Timestamp queries initialized (freq=% Hz)", fa_u64(d->timestamp_frequency));
    return d;
}
