/*
 * Emulates in host memory the D3D12 and DXGI objects the engine calls, so the GPU layer runs
 * without a device. Command lists check root arguments, views and pipeline formats as commands are
 * recorded and store them as ShimCommand entries. At submission, queues copy a closed list and
 * later execute it in order: barriers check per-subresource states, clears and copies move bytes,
 * timestamps come from a settable tick counter, and dispatches and draws call registered reference
 * programs. Fences, queue waits and events gate progress through shim_queues_run. One mutex guards
 * the global `shim` state (call counts, injected failures, error and trace lines) and the TLSF
 * heap.
 */
#include "engine/gpu/shim/d3d12_shim.h"

#include <math.h>
#include <new>
#include <string.h>

#include "lib/allocator_tlsf.h"
#include "lib/format.h"
#include "lib/hash.h"
#include "os/os.h"
#include "os/os_memory.h"
#include "os/os_thread.h"

// Interface ids: values of this stand-in's own.
#define KX_SHIM_IID(name, n) const GUID IID_##name = {0x6b780000u + (n), 0x6b78, 0x0001, {0, 0, 0, 0, 0, 0, 0, (u8)(n)}};
// Each interface gets a distinct id; QueryInterface compares all 16 bytes through iid_is.
KX_SHIM_IID(IUnknown, 0)
KX_SHIM_IID(IDXGIFactory4, 1)
KX_SHIM_IID(IDXGIFactory6, 2)
KX_SHIM_IID(IDXGIAdapter1, 3)
KX_SHIM_IID(IDXGIDevice, 4)
KX_SHIM_IID(IDXGISwapChain1, 5)
KX_SHIM_IID(IDXGISwapChain3, 6)
KX_SHIM_IID(ID3D12Device, 7)
KX_SHIM_IID(ID3D12Device3, 8)
KX_SHIM_IID(ID3D12CommandQueue, 9)
KX_SHIM_IID(ID3D12CommandAllocator, 10)
KX_SHIM_IID(ID3D12GraphicsCommandList, 11)
KX_SHIM_IID(ID3D12GraphicsCommandList1, 12)
KX_SHIM_IID(ID3D12Fence, 13)
KX_SHIM_IID(ID3D12DescriptorHeap, 14)
KX_SHIM_IID(ID3D12Resource, 15)
KX_SHIM_IID(ID3D12QueryHeap, 16)
KX_SHIM_IID(ID3D12CommandSignature, 17)
KX_SHIM_IID(ID3D12Heap, 18)
KX_SHIM_IID(ID3DBlob, 19)
KX_SHIM_IID(ID3D12RootSignature, 20)
KX_SHIM_IID(ID3D12PipelineState, 21)
KX_SHIM_IID(IDXGIOutput, 22)

static b32 iid_is(REFIID a, REFIID b) { return memcmp(&a, &b, sizeof(GUID)) == 0; }

// Fixed capacities of the tables below. An entry past its capacity is dropped instead of growing
// the table: methods go uncounted, failures, errors and trace lines are lost, and heaps and queues
// are not registered.
enum {
    SHIM_MAX_ADAPTERS = 8,
    SHIM_MAX_METHODS = 128,
    SHIM_MAX_FAILURES = 16,
    SHIM_MAX_ERRORS = 64,
    SHIM_ERROR_BYTES = 192,
    SHIM_MAX_HEAPS = 64,
    // Each descriptor slot is 32 bytes, and GetDescriptorHandleIncrementSize reports this size for
    // every heap type.
    SHIM_DESCRIPTOR_BYTES = 32,
    SHIM_SWAP_BUFFERS_MAX = 16,
    SHIM_MAX_TRACE = 4096,
    SHIM_TRACE_BYTES = 64,
    SHIM_MAX_QUEUES = 16,
    SHIM_MAX_ROOT_ARGS = 16,
    SHIM_MAX_FENCE_WAITERS = 16,
};

struct ShimMethodCount {
    const char* name;
    u32 calls;
};

// An injected failure: the call to the method numbered at_call returns hr instead of doing its
// work.
struct ShimFailure {
    const char* name;
    u32 at_call;  // absolute call number that fails
    HRESULT hr;
};

struct ShimDescriptor {
    void* resource;
    u32 format;
    u32 kind;   // 0 empty, 1 RTV, 2 DSV, 3 SRV, 4 UAV
    u32 mip;    // RTV and UAV: the mip viewed
    u32 flags;  // DSV: D3D12_DSV_FLAG_*
};
static_assert(sizeof(ShimDescriptor) <= 32, "a descriptor fits its 32-byte slot");

// The memory of one live descriptor heap, so that a raw CPU or GPU handle can be traced back to
// its slot.
struct ShimHeapRange {
    u64 begin, end;          // CPU descriptor addresses
    u64 gpu_begin, gpu_end;  // GPU addresses; 0 for a heap that is not shader visible
};

// All mutable global state. d3d12_shim_reset zeroes it, except the lock, the heap, the live object
// count and the GPU address cursor.
struct ShimState {
    OsMutex* lock;
    TlsfAllocator* heap;
    D3d12ShimAdapter adapters[SHIM_MAX_ADAPTERS];
    u32 adapter_count;
    ShimMethodCount methods[SHIM_MAX_METHODS];
    u32 method_count;
    ShimFailure failures[SHIM_MAX_FAILURES];
    u32 failure_count;
    HRESULT removed_reason;
    u64 timestamp_frequency;
    char errors[SHIM_MAX_ERRORS][SHIM_ERROR_BYTES];
    u32 error_count;
    ShimHeapRange heaps[SHIM_MAX_HEAPS];
    u32 heap_count;
    u32 live_objects;
    // The next GPU virtual address to hand out. Resources and descriptor heaps take ranges rounded
    // to 64 KiB, and the cursor never goes back, so addresses stay unique across resets.
    u64 next_gpu_address;
    // ticks is the value the next executed EndQuery records; each EndQuery then adds tick_step.
    u64 ticks;
    u64 tick_step;
    u32 present_count;
    u32 present_refresh_count;
    // When 0, Present and WaitForVBlank return without sleeping.
    b32 present_wait;
    u64 display_refresh_ns;  // the display refresh last waited for (os_time_counter); 0: none yet
    char trace[SHIM_MAX_TRACE][SHIM_TRACE_BYTES];
    u32 trace_count;
    struct ShimQueue* queues[SHIM_MAX_QUEUES];
    u32 queue_count;
    u32 copy_count;
    u32 texture_copy_count;
    u64 filled_bytes;  // texel bytes written by clears and resolves
    // Lines written as root arguments, pipelines and index buffers are bound during recording;
    // trace holds the lines written by execution and by queue and fence calls.
    char recorded[SHIM_MAX_TRACE][SHIM_TRACE_BYTES];
    u32 recorded_count;
    // Reference programs by name. A compute function and a draw function can share one entry.
    struct {
        const char* name;
        D3d12ShimProgramFn fn;
        void* user;
        D3d12ShimDrawProgramFn draw_fn;
        void* draw_user;
    } programs[D3D12_SHIM_MAX_PROGRAMS];
    u32 program_count;
};

// Zeroed until the first CreateDXGIFactory1 or D3D12CreateDevice, which resets it while
// timestamp_frequency is still 0.
static ShimState shim;

// Every live buffer with host bytes, for the reference programs' address look-ups. Kept apart
// from `shim`: buffers outlive a reset.
static struct {
    struct ShimResource** items;
    u32 count, capacity;
} shim_buffers;

// Used after a reset, and by D3D12CreateDevice when it gets no adapter and none are set. Its
// driver version is non-zero, so CheckInterfaceSupport succeeds for it.
static const D3d12ShimAdapter shim_default_adapter = {
    "KX Stand-in Graphics", 0x1002, 0x73BF, 8ull << 30, 16ull << 30, DXGI_ADAPTER_FLAG_NONE,
    (i64)((31ull << 48) | (0ull << 32) | (15ull << 16) | 5222ull), 0, D3D12_RESOURCE_BINDING_TIER_3, 2, 1,
};

// The mutex is created on first use. Code that holds it releases it before calling anything that
// takes it again, such as shim_alloc or SHIM_ERROR.
static void shim_lock(void) {
    if (!shim.lock) shim.lock = os_mutex_create();
    os_mutex_lock(shim.lock);
}
static void shim_unlock(void) { os_mutex_unlock(shim.lock); }

// The heap is shared by every thread that makes or releases objects (the compile threads too).
// Zeroed unless `zero` is 0 (for a block the caller overwrites whole at once).
static void* shim_alloc(u64 size, u32 zero = 1) {
    // The heap is created on the first allocation and, like the lock, survives d3d12_shim_reset.
    // Every block is 16-byte aligned.
    shim_lock();
    if (!shim.heap) shim.heap = tlsf_create_tagged(KX_MB(256), KX_KB(256), __FILE__, __LINE__);
    void* p = tlsf_alloc(shim.heap, size, 16, zero);
    shim_unlock();
    return p;
}
static void shim_free(void* p) {
    shim_lock();
    tlsf_free(shim.heap, p);
    shim_unlock();
}

// A slow driver: while held, pipeline-state creation on threads other than the holder's waits.
static struct {
    OsMutex* lock;
    OsCondVar* released;
    u32 held;
    u64 holder;
} shim_gate;

// The thread that calls with hold set becomes the holder and keeps creating states. Other threads
// block in shim_pipeline_gate until a call with hold cleared wakes them.
void d3d12_shim_hold_pipeline_creation(b32 hold) {
    if (!shim_gate.lock) {
        shim_gate.lock = os_mutex_create();
        shim_gate.released = os_cond_var_create();
    }
    os_mutex_lock(shim_gate.lock);
    shim_gate.held = hold ? 1 : 0;
    shim_gate.holder = os_thread_id();
    if (!hold) os_cond_var_wake_all(shim_gate.released);
    os_mutex_unlock(shim_gate.lock);
}

static void shim_pipeline_gate(void) {
    // Before the first hold no gate lock exists, and creation never waits.
    if (!shim_gate.lock) return;
    os_mutex_lock(shim_gate.lock);
    while (shim_gate.held && shim_gate.holder != os_thread_id()) os_cond_var_wait(shim_gate.released, shim_gate.lock, 0);
    os_mutex_unlock(shim_gate.lock);
}

// Restores the defaults: one default adapter, 10 MHz timestamps, ticks starting at 1000 and rising
// by 10000 per query (1 ms apart at that frequency), and present waits on.
void d3d12_shim_reset(void) {
    OsMutex* lock = shim.lock;
    TlsfAllocator* heap = shim.heap;
    const u32 live = shim.live_objects;
    const u64 next_address = shim.next_gpu_address;
    memset(&shim, 0, sizeof shim);
    shim.lock = lock;
    shim.heap = heap;
    shim.live_objects = live;
    // The GPU address cursor carries over, so objects made after a reset never reuse the address
    // of one made before; the first reset starts it at 4 GiB.
    shim.next_gpu_address = next_address ? next_address : 0x100000000ull;
    shim.adapters[0] = shim_default_adapter;
    shim.adapter_count = 1;
    shim.timestamp_frequency = 10000000;
    shim.ticks = 1000;
    shim.tick_step = 10000;
    shim.present_wait = 1;
    // The queue registry is forgotten: a queue made before the reset stays a valid object (its
    // release finds nothing to unregister) but no longer runs what is submitted to it.
}

// Keeps at most SHIM_MAX_ADAPTERS entries; extras are ignored.
void d3d12_shim_set_adapters(const D3d12ShimAdapter* adapters, u32 count) {
    shim.adapter_count = KX_MIN(count, (u32)SHIM_MAX_ADAPTERS);
    for (u32 i = 0; i < shim.adapter_count; ++i) shim.adapters[i] = adapters[i];
}

const D3d12ShimAdapter* d3d12_shim_default_adapter(void) { return &shim_default_adapter; }

// Finds or adds the counter for a method, comparing names by content, and must be called with the
// lock held. The caller's string pointer is stored, so names must outlive the shim. Null when the
// table is full; calls to such a method go uncounted and cannot be made to fail.
static ShimMethodCount* shim_method(const char* name) {
    for (u32 i = 0; i < shim.method_count; ++i)
        if (strcmp(shim.methods[i].name, name) == 0) return &shim.methods[i];
    if (shim.method_count == SHIM_MAX_METHODS) return nullptr;
    ShimMethodCount* m = &shim.methods[shim.method_count++];
    m->name = name;
    m->calls = 0;
    return m;
}

// nth counts from now, so nth 1 fails the next call. Example: with 3 calls made, nth 2 stores
// at_call 5, and the fifth call overall fails.
void d3d12_shim_fail_call(const char* method, u32 nth, HRESULT hr) {
    shim_lock();
    ShimMethodCount* m = shim_method(method);
    if (m && shim.failure_count < SHIM_MAX_FAILURES) shim.failures[shim.failure_count++] = {m->name, m->calls + nth, hr};
    shim_unlock();
}

// Reads without the lock; 0 for a method never called.
u32 d3d12_shim_call_count(const char* method) {
    for (u32 i = 0; i < shim.method_count; ++i)
        if (strcmp(shim.methods[i].name, method) == 0) return shim.methods[i].calls;
    return 0;
}

// Counts a call; returns the injected failure for this call, or S_OK.
static HRESULT shim_call(const char* method) {
    shim_lock();
    HRESULT hr = S_OK;
    ShimMethodCount* m = shim_method(method);
    if (m) {
        m->calls++;
        // Every failure entry of the method is checked, and if several name the same call the last
        // one wins. Entries stay in the table after they fire.
        for (u32 i = 0; i < shim.failure_count; ++i)
            if (strcmp(shim.failures[i].name, method) == 0 && shim.failures[i].at_call == m->calls) hr = shim.failures[i].hr;
    }
    shim_unlock();
    return hr;
}

// GetDeviceRemovedReason returns this value as given; setting it makes no other call fail.
void d3d12_shim_set_device_removed_reason(HRESULT hr) { shim.removed_reason = hr; }
void d3d12_shim_set_timestamp_frequency(u64 hz) { shim.timestamp_frequency = hz; }

u32 d3d12_shim_error_count(void) { return shim.error_count; }
const char* d3d12_shim_error(u32 index) { return index < shim.error_count ? shim.errors[index] : ""; }
void d3d12_shim_clear_errors(void) { shim.error_count = 0; }
u32 d3d12_shim_live_objects(void) { return shim.live_objects; }
u32 d3d12_shim_copy_count(void) { return shim.copy_count; }
u32 d3d12_shim_texture_copy_count(void) { return shim.texture_copy_count; }
u64 d3d12_shim_filled_bytes(void) { return shim.filled_bytes; }

// Sets the tick value of the next executed EndQuery and the step between successive queries.
void d3d12_shim_set_ticks(u64 next, u64 step) {
    shim.ticks = next;
    shim.tick_step = step;
}
// GetFrameStatistics reports these values as set; Present does not update them.
void d3d12_shim_set_present_statistics(u32 present_count, u32 refresh_count) {
    shim.present_count = present_count;
    shim.present_refresh_count = refresh_count;
}
void d3d12_shim_set_present_wait(b32 on) { shim.present_wait = on; }

u32 d3d12_shim_trace_count(void) { return shim.trace_count; }
const char* d3d12_shim_trace(u32 index) { return index < shim.trace_count ? shim.trace[index] : ""; }
void d3d12_shim_clear_trace(void) { shim.trace_count = 0; }

// Lines past SHIM_MAX_TRACE are dropped until d3d12_shim_clear_trace empties the table.
static void shim_trace(const char* fmt, const FormatArgList* args) {
    shim_lock();
    if (shim.trace_count < SHIM_MAX_TRACE) format_text(shim.trace[shim.trace_count++], SHIM_TRACE_BYTES, fmt, args, nullptr);
    shim_unlock();
}
// Gathers the fa_* arguments into a FormatArgList on the stack for shim_trace; the do-while makes
// the macro a single statement.
#define SHIM_TRACE(fmt, ...)                        \
    do {                                            \
        KX_FORMAT_ARGS(shim_trace_args_, __VA_ARGS__); \
        shim_trace((fmt), &shim_trace_args_);       \
    } while (0)

u32 d3d12_shim_recorded_count(void) { return shim.recorded_count; }
const char* d3d12_shim_recorded(u32 index) { return index < shim.recorded_count ? shim.recorded[index] : ""; }
void d3d12_shim_clear_recorded(void) { shim.recorded_count = 0; }

// Same as shim_trace, for the separate table of lines written while recording.
static void shim_record(const char* fmt, const FormatArgList* args) {
    shim_lock();
    if (shim.recorded_count < SHIM_MAX_TRACE)
        format_text(shim.recorded[shim.recorded_count++], SHIM_TRACE_BYTES, fmt, args, nullptr);
    shim_unlock();
}
#define SHIM_RECORD(fmt, ...)                         \
    do {                                              \
        KX_FORMAT_ARGS(shim_record_args_, __VA_ARGS__); \
        shim_record((fmt), &shim_record_args_);       \
    } while (0)

// Errors are collected, never fatal: the failing call still returns, or skips its work, and
// callers check d3d12_shim_error_count.
static void shim_error(const char* fmt, const FormatArgList* args) {
    shim_lock();
    if (shim.error_count < SHIM_MAX_ERRORS) format_text(shim.errors[shim.error_count++], SHIM_ERROR_BYTES, fmt, args, nullptr);
    shim_unlock();
}
#define SHIM_ERROR(fmt, ...)                        \
    do {                                            \
        KX_FORMAT_ARGS(shim_args_, __VA_ARGS__);    \
        shim_error((fmt), &shim_args_);             \
    } while (0)

// ---------------------------------------------------------------------------------------------
// Objects

template <typename T, typename... A>
static T* shim_new(A... args) {
    // Placement-constructs T in the shim heap. Returns null without constructing anything when the
    // heap is exhausted.
    void* p = shim_alloc(sizeof(T));
    if (!p) return nullptr;
    shim_lock();
    // Counted as live before construction; the last Release of each object lowers the count again.
    shim.live_objects++;
    shim_unlock();
    return new (p) T(args...);
}

// Reference counting shared by every object; Destroy releases what the object holds.
#define SHIM_REFCOUNTED(Class)                                             \
    u32 refs = 1;                                                          \
    u32 AddRef() override { return __atomic_add_fetch(&refs, 1, __ATOMIC_SEQ_CST); } \
    u32 Release() override {                                               \
        u32 left = __atomic_sub_fetch(&refs, 1, __ATOMIC_SEQ_CST);         \
        if (left == 0) {                                                   \
            Destroy();                                                     \
            this->~Class();                                                \
            shim_lock();                                                   \
            shim.live_objects--;                                           \
            shim_unlock();                                                 \
            shim_free(this);                                               \
        }                                                                  \
        return left;                                                       \
    }

// The QueryInterface helper. It adds a reference only on success, so a refusal leaves the object's
// count unchanged and *out null.
static HRESULT shim_answer(IUnknown* object, b32 supported, void** out) {
    if (!out) return E_INVALIDARG;
    if (!supported) {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    object->AddRef();
    *out = object;
    return S_OK;
}

// Bytes per texel for the formats listed; any other format counts as 4 bytes.
static u32 shim_format_bytes(u32 format) {
    switch (format) {
        case DXGI_FORMAT_R32G32B32A32_FLOAT: return 16;
        case DXGI_FORMAT_R32G8X24_TYPELESS:
        case DXGI_FORMAT_D32_FLOAT_S8X24_UINT:
        case DXGI_FORMAT_R32_FLOAT_X8X24_TYPELESS:
        case DXGI_FORMAT_R16G16B16A16_FLOAT:
        case DXGI_FORMAT_R16G16B16A16_UNORM:
        case DXGI_FORMAT_R32G32_FLOAT: return 8;
        case DXGI_FORMAT_R8G8_UNORM:
        case DXGI_FORMAT_R16_TYPELESS:
        case DXGI_FORMAT_D16_UNORM:
        case DXGI_FORMAT_R16_FLOAT:
        case DXGI_FORMAT_R16_UINT:
        case DXGI_FORMAT_R16_UNORM: return 2;
        case DXGI_FORMAT_R8_UNORM: return 1;
        default: return 4;
    }
}

// True for BC1 to BC5 and BC6H to BC7, whose texels are stored in 4x4 blocks.
static b32 shim_format_is_block(u32 format) {
    return (format >= DXGI_FORMAT_BC1_UNORM && format <= DXGI_FORMAT_BC5_SNORM) ||
           (format >= DXGI_FORMAT_BC6H_UF16 && format <= DXGI_FORMAT_BC7_UNORM_SRGB);
}

// BC1 and BC4 blocks take 8 bytes; every other block format takes 16.
static u64 shim_block_bytes(u32 format) {
    return (format == DXGI_FORMAT_BC1_UNORM || format == DXGI_FORMAT_BC1_UNORM_SRGB || format == DXGI_FORMAT_BC4_UNORM ||
            format == 81 /* BC4_SNORM */)
               ? 8
               : 16;
}

// Bytes of one subresource of a texture.
static u64 shim_subresource_bytes(const D3D12_RESOURCE_DESC* d, u32 mip) {
    // Each mip halves width and height (and depth for 3D), never below 1, and block formats round
    // up to whole blocks. Example: a 10x6 BC1 mip 0 is 3x2 blocks of 8 bytes, 48 bytes; mip 1
    // (5x3) is 2x1 blocks, 16 bytes.
    u64 w = KX_MAX(d->Width >> mip, 1ull);
    u64 h = KX_MAX((u64)d->Height >> mip, 1ull);
    u64 depth = d->Dimension == D3D12_RESOURCE_DIMENSION_TEXTURE3D ? KX_MAX((u64)d->DepthOrArraySize >> mip, 1ull) : 1;
    if (shim_format_is_block(d->Format)) {
        const u64 block = shim_block_bytes(d->Format);
        return ((w + 3) / 4) * ((h + 3) / 4) * block * depth;
    }
    return w * h * depth * shim_format_bytes(d->Format);
}

static u32 shim_mip_count(const D3D12_RESOURCE_DESC* d) {
    if (d->Dimension == D3D12_RESOURCE_DIMENSION_BUFFER) return 1;
    // MipLevels 0 counts as one mip here.
    return d->MipLevels ? d->MipLevels : 1;
}

static u32 shim_subresource_count(const D3D12_RESOURCE_DESC* d) {
    if (d->Dimension == D3D12_RESOURCE_DIMENSION_BUFFER) return 1;
    // A 3D texture has one slice, its depth shrinking per mip instead. Subresources run mip-major
    // within a slice, index = slice * mips + mip, which shim_texels_raw relies on.
    const u32 array = d->Dimension == D3D12_RESOURCE_DIMENSION_TEXTURE3D ? 1 : KX_MAX((u32)d->DepthOrArraySize, 1u);
    return shim_mip_count(d) * array;
}

static u64 shim_resource_bytes(const D3D12_RESOURCE_DESC* d) {
    if (d->Dimension == D3D12_RESOURCE_DIMENSION_BUFFER) return d->Width;
    const u32 array = d->Dimension == D3D12_RESOURCE_DIMENSION_TEXTURE3D ? 1 : KX_MAX((u32)d->DepthOrArraySize, 1u);
    u64 total = 0;
    // The sum over the mips of one slice, times the slice count, with tight rows. Example: a 4x4
    // RGBA8 texture with 3 mips and 2 slices takes (64 + 16 + 4) * 2 = 168 bytes.
    for (u32 m = 0; m < shim_mip_count(d); ++m) total += shim_subresource_bytes(d, m) * array;
    return total;
}

// Limits of a resource description; a broken one adds an error line.
static b32 shim_check_resource(const D3D12_RESOURCE_DESC* d) {
    // Rejects buffers of 0 bytes, textures outside 1..16384 texels per side, and more mips than a
    // full chain of the larger side has.
    if (d->Dimension == D3D12_RESOURCE_DIMENSION_BUFFER) {
        if (d->Width == 0) {
            SHIM_ERROR("CreateCommittedResource: buffer of 0 bytes", fa_u32(0));
            return 0;
        }
        return 1;
    }
    if (d->Width == 0 || d->Height == 0 || d->Width > D3D12_REQ_TEXTURE2D_U_OR_V_DIMENSION ||
        d->Height > D3D12_REQ_TEXTURE2D_U_OR_V_DIMENSION) {
        SHIM_ERROR("CreateCommittedResource: texture size % x % outside 1..16384", fa_u64(d->Width), fa_u32(d->Height));
        return 0;
    }
    u32 largest = (u32)KX_MAX(d->Width, (u64)d->Height);
    u32 max_mips = 1;
    // Counts the full mip chain of the larger side. Example: 1000 gives 10 mips (1000, 500, 250,
    // 125, 62, 31, 15, 7, 3, 1).
    while (largest > 1) {
        largest >>= 1;
        ++max_mips;
    }
    if (d->MipLevels > max_mips) {
        SHIM_ERROR("CreateCommittedResource: % mips for a % x % texture (at most %)", fa_u32(d->MipLevels),
                   fa_u64(d->Width), fa_u32(d->Height), fa_u32(max_mips));
        return 0;
    }
    return 1;
}

// A heap: host memory of its own, or memory the caller keeps (opened from an address).
struct ShimHeap final : ID3D12Heap {
    // Every object starts with one reference, its creator's. The last Release runs Destroy (which
    // releases what the object holds), then the destructor, then returns the memory and lowers
    // live_objects. The counts are atomic because objects are made and released on several
    // threads.
    SHIM_REFCOUNTED(ShimHeap)
    D3D12_HEAP_DESC desc;
    u8* bytes;
    u32 owned;
    // owned is fixed at construction. Destroy releases only memory allocated here; an address
    // opened through OpenExistingHeapFromAddress stays the caller's.
    ShimHeap(const D3D12_HEAP_DESC* d, u8* existing) : desc(*d), bytes(existing), owned(existing == nullptr) {
        // At least one byte is allocated, so a null bytes means the allocation failed, which
        // CreateHeap checks.
        if (owned) bytes = (u8*)os_mem_alloc(KX_MAX(d->SizeInBytes, 1ull));
    }
    void Destroy() {
        if (owned && bytes) os_mem_release(bytes, KX_MAX(desc.SizeInBytes, 1ull));
    }
    HRESULT QueryInterface(REFIID riid, void** out) override {
        return shim_answer(this, iid_is(riid, IID_IUnknown) || iid_is(riid, IID_ID3D12Heap), out);
    }
    D3D12_HEAP_DESC GetDesc() override { return desc; }
};

// How a resource gets its bytes; At, Map and Destroy each branch on it.
enum ShimResourceKind : u32 { SHIM_COMMITTED = 0, SHIM_PLACED = 1, SHIM_RESERVED = 2 };

// A clear of a whole subresource recorded and not yet written: a real device clears off the CPU,
// so the stand-in writes the texels only when something reads them (see shim_settle).
struct ShimPendingClear {
    u8 texel[16];
    u32 unit;  // bytes of the texel; 0 when nothing is pending
};

struct ShimResource;
static void shim_settle(ShimResource* r, u32 subresource);
static void shim_buffer_register(ShimResource* r);
static void shim_buffer_unregister(ShimResource* r);

// A buffer or texture in host memory, with one tracked state per subresource. A committed resource
// owns its bytes, a placed one points into a heap it keeps referenced, and a reserved one maps
// each 64 KiB tile to a heap tile through UpdateTileMappings.
struct ShimResource final : ID3D12Resource {
    SHIM_REFCOUNTED(ShimResource)
    D3D12_RESOURCE_DESC desc;
    D3D12_HEAP_TYPE heap_type;
    u32 kind;          // ShimResourceKind
    u8* bytes;         // committed: its own; placed: inside the heap; reserved: null
    u64 size;
    u64 gpu_address;
    u32 subresources;
    u32* states;       // per subresource
    ShimHeap* heap;    // placed: the heap it lies in
    ShimHeap** tile_heaps;  // reserved: per 64 KiB tile, the heap it is mapped to, or null
    u32* tile_index;        // reserved: per tile, the heap tile
    u32 tile_count;
    u32 buffer_slot;  // index in shim_buffers, or ~0u
    ShimPendingClear* pending;  // committed textures: per subresource, once a clear was deferred
    ShimResource(const D3D12_RESOURCE_DESC* d, D3D12_HEAP_TYPE heap_kind, u32 state, u32 k, ShimHeap* h, u64 offset)
        : desc(*d), heap_type(heap_kind), kind(k), bytes(nullptr), heap(h), tile_heaps(nullptr), tile_index(nullptr),
          tile_count(0), buffer_slot(~0u), pending(nullptr) {
        // size is the tight total from shim_resource_bytes, with no row pitch padding; copies,
        // reads and address ranges all rely on it.
        size = shim_resource_bytes(d);
        if (kind == SHIM_COMMITTED) {
            bytes = (u8*)os_mem_alloc(KX_MAX(size, 1ull));
        } else if (kind == SHIM_PLACED) {
            // A placed resource holds a heap reference so the memory outlives it; Destroy releases
            // that reference.
            heap->AddRef();
            bytes = heap->bytes + offset;
        } else {
            // Tiles are 64 KiB, rounded up. Example: 200000 bytes need 4 tiles.
            tile_count = (u32)((size + 0xFFFF) >> 16);
            // The tile tables come zeroed from shim_alloc, so every tile starts unmapped and At
            // refuses it until it is mapped.
            tile_heaps = (ShimHeap**)shim_alloc(sizeof(ShimHeap*) * KX_MAX(tile_count, 1u));
            tile_index = (u32*)shim_alloc(sizeof(u32) * KX_MAX(tile_count, 1u));
        }
        subresources = shim_subresource_count(d);
        states = (u32*)shim_alloc(sizeof(u32) * subresources);
        // Every subresource starts in the initial state the creator passed; barriers are checked
        // against these values.
        for (u32 i = 0; i < subresources; ++i) states[i] = state;
        shim_lock();
        gpu_address = shim.next_gpu_address;
        // The GPU range is rounded up to 64 KiB, so no two resources share an address and
        // shim_buffer_view finds at most one match.
        shim.next_gpu_address += (size + 0xFFFF) & ~0xFFFFull;
        shim_unlock();
        // Only buffers with host bytes are registered for GPU-address look-ups; a reserved buffer
        // has none of its own.
        if (desc.Dimension == D3D12_RESOURCE_DIMENSION_BUFFER && kind != SHIM_RESERVED) shim_buffer_register(this);
    }
    void Destroy() {
        // Unregisters first, so shim_buffer_view cannot find a resource whose memory is being
        // released.
        if (buffer_slot != ~0u) shim_buffer_unregister(this);
        if (kind == SHIM_COMMITTED) os_mem_release(bytes, KX_MAX(size, 1ull));
        if (kind == SHIM_PLACED) heap->Release();
        if (kind == SHIM_RESERVED) {
            for (u32 t = 0; t < tile_count; ++t)
                if (tile_heaps[t]) tile_heaps[t]->Release();
            shim_free(tile_heaps);
            shim_free(tile_index);
        }
        shim_free(states);
        if (pending) shim_free(pending);
    }
    // The bytes at offset and how many follow contiguously; null (with an error line) for an
    // unmapped tile of a reserved resource.
    u8* At(const char* method, u64 offset, u64* run) {
        // A committed or placed resource is contiguous, so the run reaches its end. Example: size
        // 1000 and offset 200 give a run of 800.
        if (kind != SHIM_RESERVED) {
            *run = size - offset;
            return bytes + offset;
        }
        // For a reserved resource the offset's tile is looked up, and the run ends at the tile end
        // because the next tile may map elsewhere. Example: offset 0x12345 is in tile 1, with a
        // run of 0x10000 - 0x2345 = 0xDCBB.
        const u64 tile = offset >> 16;
        if (!tile_heaps[tile]) {
            SHIM_ERROR("%: tile % of a reserved resource is not mapped", fa_cstr(method), fa_u64(tile));
            return nullptr;
        }
        *run = 0x10000 - (offset & 0xFFFF);
        return tile_heaps[tile]->bytes + ((u64)tile_index[tile] << 16) + (offset & 0xFFFF);
    }
    HRESULT QueryInterface(REFIID riid, void** out) override {
        return shim_answer(this, iid_is(riid, IID_IUnknown) || iid_is(riid, IID_ID3D12Resource), out);
    }
    HRESULT Map(u32 subresource, const D3D12_RANGE*, void** data) override {
        HRESULT hr = shim_call("ID3D12Resource::Map");
        if (FAILED(hr)) return hr;
        // Only subresource 0 of a non-DEFAULT, non-reserved resource with bytes maps. The read
        // range is ignored, and the pointer stays valid until the last release.
        if (subresource != 0 || heap_type == D3D12_HEAP_TYPE_DEFAULT || kind == SHIM_RESERVED || !bytes) {
            SHIM_ERROR("Map: subresource % of a resource that is not CPU visible", fa_u32(subresource));
            return E_INVALIDARG;
        }
        // Any pending clear is written out first, so the CPU sees the cleared texels.
        shim_settle(this, 0);
        if (data) *data = bytes;
        return S_OK;
    }
    // Unmap has nothing to do, because the CPU and the GPU work on the same bytes.
    void Unmap(u32, const D3D12_RANGE*) override {}
    // Textures report address 0; only buffers take part in GPU address look-ups.
    u64 GetGPUVirtualAddress() override { return desc.Dimension == D3D12_RESOURCE_DIMENSION_BUFFER ? gpu_address : 0; }
    D3D12_RESOURCE_DESC GetDesc() override { return desc; }
};

// Appends under the lock. When the table is full it grows outside the lock, because shim_alloc
// takes the lock itself, and then retries the append.
static void shim_buffer_register(ShimResource* r) {
    for (;;) {
        shim_lock();
        if (shim_buffers.count < shim_buffers.capacity) {
            r->buffer_slot = shim_buffers.count;
            shim_buffers.items[shim_buffers.count++] = r;
            shim_unlock();
            return;
        }
        const u32 capacity = shim_buffers.capacity;
        shim_unlock();
        // The heap takes the lock itself: grow outside it, then install unless another thread did.
        const u32 grown = capacity ? capacity * 2 : 256;
        ShimResource** items = (ShimResource**)shim_alloc(sizeof(ShimResource*) * grown);
        if (!items) return;  // this buffer is not found by address
        shim_lock();
        ShimResource** spare = items;
        // Installs the new array only if no other thread grew the table meanwhile. Otherwise the
        // new array becomes the spare, and the loop retries with the larger table.
        if (shim_buffers.capacity == capacity) {
            if (shim_buffers.count) memcpy(items, shim_buffers.items, sizeof(ShimResource*) * shim_buffers.count);
            spare = shim_buffers.items;
            shim_buffers.items = items;
            shim_buffers.capacity = grown;
        }
        shim_unlock();
        // spare is the old array after a successful swap, or the unused new one; it is null on the
        // first growth.
        if (spare) shim_free(spare);
    }
}

// Swap-remove: the last entry moves into the freed index and its buffer_slot is updated, so the
// indices stay dense.
static void shim_buffer_unregister(ShimResource* r) {
    shim_lock();
    const u32 last = --shim_buffers.count;
    if (r->buffer_slot != last) {
        shim_buffers.items[r->buffer_slot] = shim_buffers.items[last];
        shim_buffers.items[r->buffer_slot]->buffer_slot = r->buffer_slot;
    }
    r->buffer_slot = ~0u;
    shim_unlock();
}

// The host bytes at a GPU address of a live buffer, and how many follow to its end.
static D3d12ShimBufferView shim_buffer_view(u64 address) {
    D3d12ShimBufferView v = {};
    shim_lock();
    for (u32 i = 0; i < shim_buffers.count; ++i) {
        ShimResource* r = shim_buffers.items[i];
        // A linear search over live buffers. Example: a 4096-byte buffer at 0x100000000 and
        // address 0x100000100 give its bytes from offset 256, with 3840 bytes left.
        if (address >= r->gpu_address && address < r->gpu_address + r->size && r->bytes) {
            v.bytes = r->bytes + (address - r->gpu_address);
            v.size = r->size - (address - r->gpu_address);
            break;
        }
    }
    shim_unlock();
    return v;
}

// Keeps only its list type, which CreateCommandList checks; the commands themselves live in the
// list.
struct ShimAllocator final : ID3D12CommandAllocator {
    SHIM_REFCOUNTED(ShimAllocator)
    D3D12_COMMAND_LIST_TYPE type;
    explicit ShimAllocator(D3D12_COMMAND_LIST_TYPE t) : type(t) {}
    void Destroy() {}
    HRESULT QueryInterface(REFIID riid, void** out) override {
        return shim_answer(this, iid_is(riid, IID_IUnknown) || iid_is(riid, IID_ID3D12CommandAllocator), out);
    }
    // Reset only counts the call and can be made to fail; it frees nothing.
    HRESULT Reset() override { return shim_call("ID3D12CommandAllocator::Reset"); }
};

// Events: a flag under a lock with a condition variable. A closed event's lock is destroyed and the
// record (with its condition variable, which the OS layer cannot destroy) waits on a free list, kept
// apart from `shim` so that a reset does not forget it.
struct ShimEvent {
    // A manual-reset event stays signalled after a wait; an auto-reset one is cleared by the wait
    // that sees it.
    OsMutex* lock;
    OsCondVar* cv;
    u32 manual;
    u32 signalled;
    ShimEvent* next_free;
};
static ShimEvent* shim_free_events;

// Sets the flag and wakes every waiter. A null handle is ignored, so a fence waiter without an
// event is only removed.
static void shim_event_set(HANDLE handle) {
    ShimEvent* e = (ShimEvent*)handle;
    if (!e) return;
    os_mutex_lock(e->lock);
    e->signalled = 1;
    os_cond_var_wake_all(e->cv);
    os_mutex_unlock(e->lock);
}

// A pending SetEventOnCompletion: the event is set once the fence reaches value.
struct ShimFenceWaiter {
    u64 value;
    HANDLE event;
};

static void shim_queues_run(void);

// A fence whose completed value is set by CPU Signal calls or by signal ops that queues run. A
// hold set through d3d12_shim_hold_fence parks signals at or above its value until
// d3d12_shim_release_fence.
struct ShimFence final : ID3D12Fence {
    SHIM_REFCOUNTED(ShimFence)
    volatile u64 value;
    u64 hold;     // 0: not held; else signals of this value or above stay pending
    u64 pending;  // highest pending signal while held
    ShimFenceWaiter waiters[SHIM_MAX_FENCE_WAITERS];
    u32 waiter_count;
    explicit ShimFence(u64 initial) : value(initial), hold(0), pending(0), waiter_count(0) {}
    void Destroy() {}
    HRESULT QueryInterface(REFIID riid, void** out) override {
        return shim_answer(this, iid_is(riid, IID_IUnknown) || iid_is(riid, IID_ID3D12Fence), out);
    }
    u64 GetCompletedValue() override { return __atomic_load_n(&value, __ATOMIC_ACQUIRE); }
    HRESULT SetEventOnCompletion(u64 v, HANDLE event) override {
        HRESULT hr = shim_call("ID3D12Fence::SetEventOnCompletion");
        if (FAILED(hr)) return hr;
        SHIM_TRACE("SetEventOnCompletion %", fa_u64(v));
        shim_lock();
        // Checked under the lock, so a concurrent Complete cannot come between the check and the
        // registration of the waiter.
        b32 now = GetCompletedValue() >= v;
        if (!now) {
            if (waiter_count == SHIM_MAX_FENCE_WAITERS) {
                shim_unlock();
                SHIM_ERROR("SetEventOnCompletion: more than % waiters on one fence", fa_u32(SHIM_MAX_FENCE_WAITERS));
                // At most 16 waiters per fence; the 17th gets E_OUTOFMEMORY and an error line.
                return E_OUTOFMEMORY;
            }
            waiters[waiter_count++] = ShimFenceWaiter{v, event};
        }
        shim_unlock();
        // A value already reached sets the event at once, outside the lock.
        if (now) shim_event_set(event);
        return S_OK;
    }
    // Sets the completed value (unless held), wakes the waiters it satisfies and lets queues that
    // wait on this fence go on.
    void Complete(u64 v) {
        shim_lock();
        // While held, a signal at or above the hold is parked, keeping only the largest value.
        // Example: hold 5, then signals 6 and 7, leave pending 7 and the completed value
        // unchanged, while a signal of 4 completes normally.
        if (hold && v >= hold) {
            if (v > pending) pending = v;
            shim_unlock();
            return;
        }
        // Published with release, so a GetCompletedValue reader on another thread sees the value
        // as soon as the store lands.
        __atomic_store_n(&value, v, __ATOMIC_RELEASE);
        HANDLE wake[SHIM_MAX_FENCE_WAITERS];
        u32 n = 0;
        // Satisfied waiters are swap-removed and collected. They are set after the lock is
        // dropped, because shim_event_set takes each event's own lock.
        for (u32 i = 0; i < waiter_count;) {
            if (waiters[i].value <= v) {
                wake[n++] = waiters[i].event;
                waiters[i] = waiters[--waiter_count];
            } else {
                ++i;
            }
        }
        shim_unlock();
        for (u32 i = 0; i < n; ++i) shim_event_set(wake[i]);
        // Queues waiting on this fence may run now, and their signal ops can complete other fences
        // in turn.
        shim_queues_run();
    }
    HRESULT Signal(u64 v) override {
        HRESULT hr = shim_call("ID3D12Fence::Signal");
        // A CPU signal completes at once, unless an injected failure skips it.
        if (SUCCEEDED(hr)) Complete(v);
        return hr;
    }
};

void d3d12_shim_hold_fence(ID3D12Fence* fence, u64 value) {
    ShimFence* f = (ShimFence*)fence;
    shim_lock();
    // A value of 0 becomes a hold of 1, which parks every nonzero signal. Any value parked under
    // an earlier hold is forgotten.
    f->hold = value ? value : 1;
    f->pending = 0;
    shim_unlock();
}

void d3d12_shim_release_fence(ID3D12Fence* fence) {
    ShimFence* f = (ShimFence*)fence;
    shim_lock();
    const u64 pending = f->pending;
    f->hold = 0;
    f->pending = 0;
    shim_unlock();
    // Clears the hold, then replays the largest parked signal, which wakes its waiters and runs
    // the queues.
    if (pending) f->Complete(pending);
}

// Descriptors are 32-byte ShimDescriptor records in host memory, and a CPU handle is a record's
// address. A shader-visible heap also gets a GPU range with the same layout.
struct ShimDescriptorHeap final : ID3D12DescriptorHeap {
    SHIM_REFCOUNTED(ShimDescriptorHeap)
    D3D12_DESCRIPTOR_HEAP_DESC desc;
    ShimDescriptor* descriptors;
    u64 gpu_start;
    explicit ShimDescriptorHeap(const D3D12_DESCRIPTOR_HEAP_DESC* d) : desc(*d) {
        descriptors = (ShimDescriptor*)shim_alloc((u64)SHIM_DESCRIPTOR_BYTES * KX_MAX(d->NumDescriptors, 1u));
        shim_lock();
        gpu_start = shim.next_gpu_address;
        // A GPU range is reserved even for a heap that is not shader visible, rounded to 64 KiB.
        shim.next_gpu_address += ((u64)SHIM_DESCRIPTOR_BYTES * d->NumDescriptors + 0xFFFF) & ~0xFFFFull;
        const b32 visible = (d->Flags & D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE) != 0;
        // Registered in shim.heaps so handles can be checked. Past SHIM_MAX_HEAPS a heap still
        // exists, but its handles are reported as lying outside every heap.
        if (descriptors && shim.heap_count < SHIM_MAX_HEAPS)
            shim.heaps[shim.heap_count++] = {(u64)(uintptr_t)descriptors,
                                             (u64)(uintptr_t)descriptors + (u64)SHIM_DESCRIPTOR_BYTES * d->NumDescriptors,
                                             visible ? gpu_start : 0,
                                             visible ? gpu_start + (u64)SHIM_DESCRIPTOR_BYTES * d->NumDescriptors : 0};
        shim_unlock();
    }
    // Unregistered by its CPU start address before its records are freed.
    void Destroy() {
        shim_lock();
        for (u32 i = 0; i < shim.heap_count; ++i) {
            if (shim.heaps[i].begin == (u64)(uintptr_t)descriptors) {
                shim.heaps[i] = shim.heaps[--shim.heap_count];
                break;
            }
        }
        shim_unlock();
        shim_free(descriptors);
    }
    HRESULT QueryInterface(REFIID riid, void** out) override {
        return shim_answer(this, iid_is(riid, IID_IUnknown) || iid_is(riid, IID_ID3D12DescriptorHeap), out);
    }
    D3D12_DESCRIPTOR_HEAP_DESC GetDesc() override { return desc; }
    D3D12_CPU_DESCRIPTOR_HANDLE GetCPUDescriptorHandleForHeapStart() override {
        return D3D12_CPU_DESCRIPTOR_HANDLE{(u64)(uintptr_t)descriptors};
    }
    D3D12_GPU_DESCRIPTOR_HANDLE GetGPUDescriptorHandleForHeapStart() override {
        // A heap that is not shader visible has no GPU handle: it gets an error line and 0.
        if (!(desc.Flags & D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE)) {
            SHIM_ERROR("GetGPUDescriptorHandleForHeapStart: the heap is not shader visible", fa_u32(0));
            return D3D12_GPU_DESCRIPTOR_HANDLE{0};
        }
        return D3D12_GPU_DESCRIPTOR_HANDLE{gpu_start};
    }
};

// The descriptor slot at a CPU address, or null with an error line when it lies outside every
// heap (or is not aligned to a descriptor).
static ShimDescriptor* shim_descriptor_at(const char* method, u64 address) {
    shim_lock();
    ShimDescriptor* found = nullptr;
    for (u32 i = 0; i < shim.heap_count; ++i) {
        const ShimHeapRange* h = &shim.heaps[i];
        // Accepts only an address inside a registered heap at a whole-descriptor offset. Example:
        // for a heap at 0x1000, handle 0x1040 is slot 2 and 0x1044 is refused.
        if (address >= h->begin && address < h->end && (address - h->begin) % SHIM_DESCRIPTOR_BYTES == 0)
            found = (ShimDescriptor*)(uintptr_t)address;
    }
    shim_unlock();
    if (!found) SHIM_ERROR("%: descriptor 0x% lies outside its heap", fa_cstr(method), fa_hex(address));
    return found;
}

// Holds one tick value per query. EndQuery writes it when its queue executes and ResolveQueryData
// copies it out; the query type is ignored.
struct ShimQueryHeap final : ID3D12QueryHeap {
    SHIM_REFCOUNTED(ShimQueryHeap)
    D3D12_QUERY_HEAP_DESC desc;
    u64* ticks;
    explicit ShimQueryHeap(const D3D12_QUERY_HEAP_DESC* d) : desc(*d) {
        ticks = (u64*)shim_alloc(sizeof(u64) * KX_MAX(d->Count, 1u));
    }
    void Destroy() { shim_free(ticks); }
    HRESULT QueryInterface(REFIID riid, void** out) override {
        return shim_answer(this, iid_is(riid, IID_IUnknown) || iid_is(riid, IID_ID3D12QueryHeap), out);
    }
};

// Keeps only the stride and the type of the single argument; CreateCommandSignature refuses any
// other shape.
struct ShimCommandSignature final : ID3D12CommandSignature {
    SHIM_REFCOUNTED(ShimCommandSignature)
    u32 stride;
    u32 argument_type;
    ShimCommandSignature(u32 s, u32 type) : stride(s), argument_type(type) {}
    void Destroy() {}
    HRESULT QueryInterface(REFIID riid, void** out) override {
        return shim_answer(this, iid_is(riid, IID_IUnknown) || iid_is(riid, IID_ID3D12CommandSignature), out);
    }
};

// Each recorded call becomes one ShimCommand tagged with an op. Push zeroes every entry, so any
// field an op does not set reads as 0.
enum ShimCommandOp : u32 {
    SHIM_CMD_BARRIERS = 0,  // a = count; the barriers follow as SHIM_CMD_BARRIER entries
    SHIM_CMD_BARRIER = 1,
    SHIM_CMD_END_QUERY = 2,
    SHIM_CMD_RESOLVE_QUERY = 3,
    SHIM_CMD_SET_HEAPS = 4,
    SHIM_CMD_COPY_BUFFER = 5,
    SHIM_CMD_COPY_TEXTURE = 6,
    SHIM_CMD_COPY_RESOURCE = 7,
    SHIM_CMD_OM_SET_TARGETS = 8,  // a = colour views, b = has depth; views[] hold the captured views
    SHIM_CMD_VIEWPORTS = 9,       // a = count
    SHIM_CMD_SCISSORS = 10,       // a = count, rect = the first
    SHIM_CMD_CLEAR_RTV = 11,      // x = resource, a = format, b = mip, f = colour
    SHIM_CMD_CLEAR_DSV = 12,      // x = resource, a = format, b = flags, f[0] = depth, c = stencil
    SHIM_CMD_DRAW = 13,           // words = vertices, instances, first vertex, first instance
    SHIM_CMD_DRAW_INDEXED = 14,   // words = indices, instances, first index, base vertex, first instance
    SHIM_CMD_DISPATCH = 15,       // words = x, y, z
    SHIM_CMD_EXECUTE_INDIRECT = 16,  // x = signature, y = argument buffer, b = offset
    SHIM_CMD_DISCARD = 17,        // x = resource
    SHIM_CMD_RESOLVE = 18,        // x = dest, y = source, a = dest subresource, b = source subresource
};

// A view captured when it was bound: what the descriptor held then.
struct ShimBoundView {
    void* resource;
    u32 format;
    u32 mip;
    u32 flags;
};

// One fixed-size record fits every op, so a list is a flat array that ExecuteCommandLists can copy
// with one memcpy.
struct ShimCommand {
    u32 op;
    u32 a;
    u64 b, c, d;
    void* x;
    void* y;
    D3D12_RESOURCE_BARRIER barrier;
    D3D12_TEXTURE_COPY_LOCATION dest, source;
    D3D12_BOX box;
    u32 has_box;
    f32 f[4];
    u32 words[5];
    D3D12_RECT rect;
    ShimBoundView views[9];  // colour views, then the depth view
    u64 root_args[SHIM_MAX_ROOT_ARGS];  // dispatch: the compute root arguments (x = state, y = root signature);
                                        // draws: the graphics root arguments, views: the bound attachments
    u32 push[D3D12_SHIM_PUSH_WORDS];    // draws: the root constants
    u32 push_count;
    u64 index_address;  // draws: the bound index buffer
    u32 index_size, index_format;
};

// A texture region as rows of bytes: blocks of 4x4 texels (or single texels), row and slice pitch.
struct ShimTexels {
    u8* base;
    u64 limit;   // bytes from base that may be touched
    u64 row_pitch, slice_pitch;
    u32 width, height, depth;  // in texels
    u32 block;   // 4 for block-compressed formats, else 1
    u32 unit;    // bytes per block or texel
};

// The texels of a location as they are stored, pending clears left pending.
static b32 shim_texels_raw(const D3D12_TEXTURE_COPY_LOCATION* l, ShimTexels* t) {
    ShimResource* r = (ShimResource*)l->pResource;
    if (!r || r->kind == SHIM_RESERVED) return 0;
    // A placed footprint reads buffer bytes as texels laid out by the footprint's row pitch, with
    // one row per block row in each slice.
    if (l->Type == D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT) {
        const D3D12_SUBRESOURCE_FOOTPRINT* f = &l->PlacedFootprint.Footprint;
        if (r->desc.Dimension != D3D12_RESOURCE_DIMENSION_BUFFER || l->PlacedFootprint.Offset > r->size) return 0;
        t->block = shim_format_is_block(f->Format) ? 4 : 1;
        t->unit = t->block == 4 ? (u32)shim_block_bytes(f->Format) : shim_format_bytes(f->Format);
        t->width = f->Width;
        t->height = f->Height;
        t->depth = KX_MAX(f->Depth, 1u);
        t->row_pitch = f->RowPitch;
        // Example: a BC1 footprint of height 10 and row pitch 256 has 3 block rows, so its slice
        // pitch is 768.
        t->slice_pitch = (u64)f->RowPitch * ((f->Height + t->block - 1) / t->block);
        t->base = r->bytes + l->PlacedFootprint.Offset;
        t->limit = r->size - l->PlacedFootprint.Offset;
        return 1;
    }
    if (r->desc.Dimension == D3D12_RESOURCE_DIMENSION_BUFFER || l->SubresourceIndex >= r->subresources) return 0;
    const D3D12_RESOURCE_DESC* d = &r->desc;
    const u32 mips = shim_mip_count(d);
    u64 offset = 0;
    // Earlier subresources are summed with tight pitches, matching shim_resource_bytes. Example:
    // for a 4x4 RGBA8 texture with 3 mips, subresource 4 (slice 1, mip 1) starts at 64 + 16 + 4 +
    // 64 = 148.
    for (u32 i = 0; i < l->SubresourceIndex; ++i) offset += shim_subresource_bytes(d, i % mips);
    const u32 mip = l->SubresourceIndex % mips;
    t->block = shim_format_is_block(d->Format) ? 4 : 1;
    t->unit = t->block == 4 ? (u32)shim_block_bytes(d->Format) : shim_format_bytes(d->Format);
    t->width = (u32)KX_MAX(d->Width >> mip, 1ull);
    t->height = KX_MAX(d->Height >> mip, 1u);
    t->depth = d->Dimension == D3D12_RESOURCE_DIMENSION_TEXTURE3D ? KX_MAX((u32)d->DepthOrArraySize >> mip, 1u) : 1;
    // A tight row pitch in blocks or texels. Example: a 10-texel row of BC1 is 3 blocks, 24 bytes.
    t->row_pitch = (u64)((t->width + t->block - 1) / t->block) * t->unit;
    t->slice_pitch = t->row_pitch * ((t->height + t->block - 1) / t->block);
    t->base = r->bytes + offset;
    // limit covers this subresource only, so a copy cannot spill into the next one.
    t->limit = shim_subresource_bytes(d, mip);
    return 1;
}

// Fills the whole texels of `size` bytes with one texel: the first written, then the filled part
// copied onto the rest, doubling (a frame clears several screen-sized targets).
static void shim_fill(u8* bytes, u64 size, const u8* texel, u32 unit) {
    if (unit == 0 || size < unit) return;
    // Only whole texels are filled; a trailing partial texel stays as it was. Example: 28 bytes of
    // a 4-byte texel take one write, then copies of 4, 8 and 12 bytes.
    const u64 whole = size - size % unit;
    memcpy(bytes, texel, unit);
    for (u64 done = unit; done < whole;) {
        const u64 n = done < whole - done ? done : whole - done;
        memcpy(bytes + done, bytes, n);
        done += n;
    }
    shim_lock();
    // filled_bytes adds every filled byte, for d3d12_shim_filled_bytes.
    shim.filled_bytes += whole;
    shim_unlock();
}

// Writes the clear pending on a subresource, if any, into its texels.
static void shim_settle(ShimResource* r, u32 subresource) {
    // Does nothing unless a clear is pending on this very subresource.
    if (!r || !r->pending || subresource >= r->subresources || !r->pending[subresource].unit) return;
    ShimPendingClear* p = &r->pending[subresource];
    D3D12_TEXTURE_COPY_LOCATION l = {};
    l.pResource = r;
    l.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    l.SubresourceIndex = subresource;
    ShimTexels t = {};
    if (shim_texels_raw(&l, &t)) shim_fill(t.base, t.limit, p->texel, p->unit);
    // The pending mark is dropped even when the texels could not be located.
    p->unit = 0;
}

// The texels of a location as a reader or a partial writer sees them: a pending clear is written
// first.
static b32 shim_texels_of(const D3D12_TEXTURE_COPY_LOCATION* l, ShimTexels* t) {
    if (!shim_texels_raw(l, t)) return 0;
    // Only subresource locations settle. A placed footprint names buffer bytes, which never carry
    // a pending clear.
    if (l->Type == D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX) shim_settle((ShimResource*)l->pResource, l->SubresourceIndex);
    return 1;
}

// A whole subresource becomes one texel: recorded for a committed texture (written when read, see
// shim_settle), written at once into memory that other resources may share (placed resources).
static void shim_clear_whole(ShimResource* r, u32 subresource, u8* bytes, u64 size, const u8* texel, u32 unit) {
    // Placed resources share heap memory with others, so their clears are written at once. So are
    // texels too large for the 16-byte pending slot.
    if (r->kind != SHIM_COMMITTED || unit == 0 || unit > sizeof r->pending->texel) {
        shim_fill(bytes, size, texel, unit);
        return;
    }
    if (!r->pending) {
        // The pending array is made on the first deferred clear, one entry per subresource. If it
        // cannot be made, the clear is written immediately.
        r->pending = (ShimPendingClear*)shim_alloc(sizeof(ShimPendingClear) * r->subresources);
        if (!r->pending) {
            shim_fill(bytes, size, texel, unit);
            return;
        }
        memset(r->pending, 0, sizeof(ShimPendingClear) * r->subresources);
    }
    // A second clear before any read replaces the first.
    memcpy(r->pending[subresource].texel, texel, unit);
    r->pending[subresource].unit = unit;
}

// Forgets the clear pending on a subresource that is about to be overwritten whole.
static void shim_drop_pending(ShimResource* r, u32 subresource) {
    if (r && r->pending && subresource < r->subresources) r->pending[subresource].unit = 0;
}

// Copies the box of `from` to (x, y, z) of `to`, row by row; false when anything lies outside.
static b32 shim_copy_texels(const ShimTexels* to, u32 x, u32 y, u32 z, const ShimTexels* from, const D3D12_BOX* box) {
    const u32 blk = from->block;
    // Both sides must match in block size and unit bytes; formats with the same sizes copy their
    // bytes unchanged.
    if (to->block != blk || to->unit != from->unit) return 0;
    // An empty box copies nothing and counts as success.
    if (box->right <= box->left || box->bottom <= box->top || box->back <= box->front) return 1;
    // Block-compressed sizes count in whole blocks: a 2x2 level holds one block.
    const u64 from_w = ((u64)from->width + blk - 1) / blk * blk, from_h = ((u64)from->height + blk - 1) / blk * blk;
    const u64 to_w = ((u64)to->width + blk - 1) / blk * blk, to_h = ((u64)to->height + blk - 1) / blk * blk;
    // The box must lie inside the source, and the destination point must leave room for it. x, y
    // and the box's left and top must sit on block boundaries.
    if (box->right > from_w || box->bottom > from_h || box->back > from->depth) return 0;
    const u32 w = box->right - box->left, h = box->bottom - box->top, dd = box->back - box->front;
    if ((u64)x + w > to_w || (u64)y + h > to_h || (u64)z + dd > to->depth) return 0;
    if (box->left % blk || box->top % blk || x % blk || y % blk) return 0;
    // Rows are block rows. Example: a 6x6 BC1 box copies 2 rows of 2 blocks, 16 bytes each.
    const u64 row_bytes = (u64)((w + blk - 1) / blk) * from->unit;
    const u32 rows = (h + blk - 1) / blk;
    for (u32 s = 0; s < dd; ++s) {
        for (u32 r = 0; r < rows; ++r) {
            const u64 in = (u64)(box->front + s) * from->slice_pitch + (u64)(box->top / blk + r) * from->row_pitch +
                           (u64)(box->left / blk) * from->unit;
            const u64 out = (u64)(z + s) * to->slice_pitch + (u64)(y / blk + r) * to->row_pitch + (u64)(x / blk) * to->unit;
            // Each row is also checked against both limits, so a box that passes the texel checks
            // still cannot run past a subresource or buffer.
            if (in + row_bytes > from->limit || out + row_bytes > to->limit) return 0;
            // memmove tolerates a source and a destination in the same memory.
            memmove(to->base + out, from->base + in, row_bytes);
        }
    }
    return 1;
}

// Null for an index past the resource's subresources.
static u32* shim_state_of(ShimResource* r, u32 subresource) {
    return subresource < r->subresources ? &r->states[subresource] : nullptr;
}

// Checks a transition against the resources' real states and applies it.
static void shim_apply_barrier(const D3D12_RESOURCE_BARRIER* b) {
    // Aliasing and UAV barriers pass without checks.
    if (b->Type != D3D12_RESOURCE_BARRIER_TYPE_TRANSITION) return;
    ShimResource* r = (ShimResource*)b->Transition.pResource;
    if (!r) {
        SHIM_ERROR("ResourceBarrier: transition without a resource", fa_u32(0));
        return;
    }
    // ALL_SUBRESOURCES walks every subresource; any other value walks exactly one.
    const u32 first = b->Transition.Subresource == D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES ? 0 : b->Transition.Subresource;
    const u32 end = b->Transition.Subresource == D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES ? r->subresources : first + 1;
    for (u32 s = first; s < end; ++s) {
        u32* state = shim_state_of(r, s);
        if (!state) {
            SHIM_ERROR("ResourceBarrier: subresource % of %", fa_u32(s), fa_u32(r->subresources));
            return;
        }
        // A wrong before-state is reported, but the after-state is still applied, so later checks
        // compare against the new state.
        if (*state != b->Transition.StateBefore)
            SHIM_ERROR("ResourceBarrier: before-state 0x% differs from the real state 0x% (subresource %)",
                       fa_hex(b->Transition.StateBefore), fa_hex(*state), fa_u32(s));
        *state = b->Transition.StateAfter;
    }
}

static u16 shim_half(f32 value) {
    u32 bits;
    memcpy(&bits, &value, 4);
    const u32 sign = (bits >> 31) << 15, exponent = (bits >> 23) & 0xFF, mantissa = bits & 0x7FFFFF;
    if (exponent <= 112) return (u16)sign;
    if (exponent >= 143) return (u16)(sign | 0x7C00);
    return (u16)(sign | (exponent - 112) << 10 | mantissa >> 13);
}

// Maps 0..1 to 0..max with rounding; NaN and negative values give 0. Example: 0.5 with max 255
// gives 128.
static u32 shim_unorm(f32 v, u32 max) {
    if (!(v > 0.0f)) return 0;
    if (v >= 1.0f) return max;
    return (u32)(v * (f32)max + 0.5f);
}

// The sRGB transfer curve, clamped to 0..1 first.
static f32 shim_srgb_encode(f32 v) {
    if (!(v > 0.0f)) return 0.0f;
    if (v >= 1.0f) return 1.0f;
    return v <= 0.0031308f ? v * 12.92f : 1.055f * powf(v, 1.0f / 2.4f) - 0.055f;
}

// One texel of a colour in the format; its byte count.
static u32 shim_pack_color(u32 format, const f32 c[4], u8* out) {
    // Zeroed first, so bytes past the texel size in the 16-byte buffer are defined.
    memset(out, 0, 16);
    switch (format) {
        case DXGI_FORMAT_R32G32B32A32_FLOAT: memcpy(out, c, 16); return 16;
        case DXGI_FORMAT_R32G32_FLOAT: memcpy(out, c, 8); return 8;
        case DXGI_FORMAT_R32_FLOAT: memcpy(out, c, 4); return 4;
        case DXGI_FORMAT_R32_UINT: {
            // Integer formats take the colour value as a whole number, with negatives clamped to
            // 0.
            const u32 v = c[0] > 0.0f ? (u32)c[0] : 0;
            memcpy(out, &v, 4);
            return 4;
        }
        case DXGI_FORMAT_R16G16B16A16_FLOAT:
        case DXGI_FORMAT_R16G16_FLOAT:
        case DXGI_FORMAT_R16_FLOAT: {
            const u32 n = format == DXGI_FORMAT_R16G16B16A16_FLOAT ? 4 : (format == DXGI_FORMAT_R16G16_FLOAT ? 2 : 1);
            for (u32 i = 0; i < n; ++i) {
                const u16 h = shim_half(c[i]);
                memcpy(out + 2 * i, &h, 2);
            }
            return 2 * n;
        }
        case DXGI_FORMAT_R16G16B16A16_UNORM:
        case DXGI_FORMAT_R16_UNORM:
        case DXGI_FORMAT_R16_UINT: {
            const u32 n = format == DXGI_FORMAT_R16G16B16A16_UNORM ? 4 : 1;
            for (u32 i = 0; i < n; ++i) {
                const u16 v = format == DXGI_FORMAT_R16_UINT ? (u16)(c[i] > 0.0f ? (u32)c[i] : 0) : (u16)shim_unorm(c[i], 65535);
                memcpy(out + 2 * i, &v, 2);
            }
            return 2 * n;
        }
        case DXGI_FORMAT_R10G10B10A2_UNORM: {
            const u32 v = shim_unorm(c[0], 1023) | shim_unorm(c[1], 1023) << 10 | shim_unorm(c[2], 1023) << 20 |
                          shim_unorm(c[3], 3) << 30;
            memcpy(out, &v, 4);
            return 4;
        }
        case DXGI_FORMAT_R11G11B10_FLOAT: {
            // Packs R11G11B10 from half bits. Shifting by 4 or 5 keeps the 5-bit exponent with 6
            // or 5 mantissa bits, and the mask drops the sign.
            const u32 v = ((u32)(shim_half(c[0]) >> 4) & 0x7FF) | ((u32)(shim_half(c[1]) >> 4) & 0x7FF) << 11 |
                          ((u32)(shim_half(c[2]) >> 5) & 0x3FF) << 22;
            memcpy(out, &v, 4);
            return 4;
        }
        case DXGI_FORMAT_R8G8_UNORM: out[0] = (u8)shim_unorm(c[0], 255); out[1] = (u8)shim_unorm(c[1], 255); return 2;
        case DXGI_FORMAT_R8_UNORM: out[0] = (u8)shim_unorm(c[0], 255); return 1;
        case DXGI_FORMAT_B8G8R8A8_UNORM:
            out[0] = (u8)shim_unorm(c[2], 255);
            out[1] = (u8)shim_unorm(c[1], 255);
            out[2] = (u8)shim_unorm(c[0], 255);
            out[3] = (u8)shim_unorm(c[3], 255);
            return 4;
        case DXGI_FORMAT_R8G8B8A8_UNORM_SRGB:
            for (u32 i = 0; i < 3; ++i) out[i] = (u8)shim_unorm(shim_srgb_encode(c[i]), 255);
            out[3] = (u8)shim_unorm(c[3], 255);
            return 4;
        // Any other format is written as four 8-bit UNORM channels.
        default:
            for (u32 i = 0; i < 4; ++i) out[i] = (u8)shim_unorm(c[i], 255);
            return 4;
    }
}

// One texel of a depth value in the depth-stencil view's format; its byte count.
static u32 shim_pack_depth(u32 format, f32 depth, u8 stencil, u8* out) {
    memset(out, 0, 8);
    switch (format) {
        case DXGI_FORMAT_D16_UNORM: {
            const u16 v = (u16)shim_unorm(depth, 65535);
            memcpy(out, &v, 2);
            return 2;
        }
        case DXGI_FORMAT_D24_UNORM_S8_UINT: {
            // 24-bit depth sits in the low bits, stencil in the top byte.
            const u32 v = shim_unorm(depth, 0xFFFFFF) | (u32)stencil << 24;
            memcpy(out, &v, 4);
            return 4;
        }
        // 32-bit float depth, then stencil in byte 4, for an 8-byte texel.
        case DXGI_FORMAT_D32_FLOAT_S8X24_UINT: memcpy(out, &depth, 4); out[4] = stencil; return 8;
        default: memcpy(out, &depth, 4); return 4;
    }
}

// The bytes of one subresource of a texture as stored (a pending clear left pending); null with an
// error line when it has none.
static u8* shim_subresource_bytes_of(const char* method, ShimResource* r, u32 subresource, u64* size) {
    D3D12_TEXTURE_COPY_LOCATION l = {};
    l.pResource = r;
    l.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    l.SubresourceIndex = subresource;
    ShimTexels t = {};
    if (!r || !shim_texels_raw(&l, &t)) {
        SHIM_ERROR("%: subresource % is not a texture's", fa_cstr(method), fa_u32(subresource));
        return nullptr;
    }
    *size = t.limit;
    return t.base;
}

// True when the state shares any bit with wanted_any; otherwise an error line. Example:
// DEPTH_WRITE | DEPTH_READ accepts either state.
static b32 shim_state_is(const char* method, ShimResource* r, u32 subresource, u32 wanted_any) {
    const u32* state = shim_state_of(r, subresource);
    if (state && (*state & wanted_any) != 0) return 1;
    SHIM_ERROR("%: subresource % is in state 0x%, not 0x%", fa_cstr(method), fa_u32(subresource),
               fa_hex(state ? *state : 0u), fa_hex(wanted_any));
    return 0;
}

// Executes one indirect command. It checks the argument buffer's range and state, reads up to five
// words and traces them as the draw or dispatch they describe; no program runs.
static void shim_execute_indirect(const ShimCommand* c) {
    ShimCommandSignature* sig = (ShimCommandSignature*)(ID3D12CommandSignature*)c->x;
    ShimResource* args = (ShimResource*)c->y;
    u32 w[5] = {};
    // A stride over 20 bytes cannot be read into w and is refused with the range error.
    if (!sig || !args || args->desc.Dimension != D3D12_RESOURCE_DIMENSION_BUFFER || c->b + sig->stride > args->size ||
        sig->stride > sizeof w) {
        SHIM_ERROR("ExecuteIndirect: % argument bytes at % outside the buffer", fa_u32(sig ? sig->stride : 0), fa_u64(c->b));
        return;
    }
    if (!shim_state_is("ExecuteIndirect", args, 0, D3D12_RESOURCE_STATE_INDIRECT_ARGUMENT)) return;
    u64 run = 0;
    // At refuses an unmapped tile of a reserved argument buffer.
    const u8* bytes = args->At("ExecuteIndirect", c->b, &run);
    if (!bytes) return;
    memcpy(w, bytes, sig->stride);
    switch (sig->argument_type) {
        case D3D12_INDIRECT_ARGUMENT_TYPE_DRAW:
            SHIM_TRACE("ExecuteIndirect DrawInstanced % % % %", fa_u32(w[0]), fa_u32(w[1]), fa_u32(w[2]), fa_u32(w[3]));
            break;
        case D3D12_INDIRECT_ARGUMENT_TYPE_DRAW_INDEXED:
            SHIM_TRACE("ExecuteIndirect DrawIndexedInstanced % % % % %", fa_u32(w[0]), fa_u32(w[1]), fa_u32(w[2]),
                       fa_i32((i32)w[3]), fa_u32(w[4]));
            break;
        default: SHIM_TRACE("ExecuteIndirect Dispatch % % %", fa_u32(w[0]), fa_u32(w[1]), fa_u32(w[2])); break;
    }
}

// At execution, each bound colour view's resource must be in RENDER_TARGET at the view's mip
// (slice 0). The depth view must be in the state its read-only flag allows.
static void shim_execute_output(const ShimCommand* c) {
    for (u32 i = 0; i < c->a; ++i)
        shim_state_is("OMSetRenderTargets", (ShimResource*)c->views[i].resource, c->views[i].mip,
                      D3D12_RESOURCE_STATE_RENDER_TARGET);
    if (c->b) {
        const u32 wanted = (c->views[8].flags & D3D12_DSV_FLAG_READ_ONLY_DEPTH)
                               ? (u32)(D3D12_RESOURCE_STATE_DEPTH_WRITE | D3D12_RESOURCE_STATE_DEPTH_READ)
                               : (u32)D3D12_RESOURCE_STATE_DEPTH_WRITE;
        shim_state_is("OMSetRenderTargets", (ShimResource*)c->views[8].resource, 0, wanted);
    }
    SHIM_TRACE("OMSetRenderTargets % %", fa_u32(c->a), fa_u64(c->b));
}

// A clear runs only on a resource in the matching state. The RTV clears the view's mip, the DSV
// always subresource 0.
static void shim_execute_clear(const ShimCommand* c) {
    ShimResource* r = (ShimResource*)c->x;
    const b32 color = c->op == SHIM_CMD_CLEAR_RTV;
    const char* method = color ? "ClearRenderTargetView" : "ClearDepthStencilView";
    const u32 sub = color ? (u32)c->b : 0;
    if (!shim_state_is(method, r, sub, color ? (u32)D3D12_RESOURCE_STATE_RENDER_TARGET : (u32)D3D12_RESOURCE_STATE_DEPTH_WRITE))
        return;
    u64 size = 0;
    u8* bytes = shim_subresource_bytes_of(method, r, sub, &size);
    if (!bytes) return;
    u8 texel[16];
    if (color) {
        shim_clear_whole(r, sub, bytes, size, texel, shim_pack_color(c->a, c->f, texel));
        SHIM_TRACE("ClearRenderTargetView % % % %", fa_f32(c->f[0]), fa_f32(c->f[1]), fa_f32(c->f[2]), fa_f32(c->f[3]));
    } else {
        // Only the depth flag writes texels. A stencil-only clear changes nothing, but it is
        // traced.
        if (c->b & D3D12_CLEAR_FLAG_DEPTH)
            shim_clear_whole(r, sub, bytes, size, texel, shim_pack_depth(c->a, c->f[0], (u8)c->c, texel));
        SHIM_TRACE("ClearDepthStencilView %", fa_f32(c->f[0]));
    }
}

// A resolve is a byte copy between two subresources of equal size and format, checked in their
// RESOLVE states.
static void shim_execute_resolve(const ShimCommand* c) {
    ShimResource* dest = (ShimResource*)c->x;
    ShimResource* src = (ShimResource*)c->y;
    if (!shim_state_is("ResolveSubresource", src, (u32)c->b, D3D12_RESOURCE_STATE_RESOLVE_SOURCE) ||
        !shim_state_is("ResolveSubresource", dest, c->a, D3D12_RESOURCE_STATE_RESOLVE_DEST))
        return;
    u64 from_size = 0, to_size = 0;
    const u8* from = shim_subresource_bytes_of("ResolveSubresource", src, (u32)c->b, &from_size);
    u8* to = shim_subresource_bytes_of("ResolveSubresource", dest, c->a, &to_size);
    if (!from || !to) return;
    if (from_size != to_size || src->desc.Format != dest->desc.Format) {
        SHIM_ERROR("ResolveSubresource: % bytes into % (formats % and %)", fa_u64(from_size), fa_u64(to_size),
                   fa_u32(src->desc.Format), fa_u32(dest->desc.Format));
        return;
    }
    // A source still holding a pending clear resolves to the same clear, pending in its turn.
    const u32 from_sub = (u32)c->b;
    if (src->pending && from_sub < src->subresources && src->pending[from_sub].unit) {
        const ShimPendingClear clear = src->pending[from_sub];
        shim_clear_whole(dest, c->a, to, to_size, clear.texel, clear.unit);
    } else {
        // The whole destination is overwritten, so its own pending clear is dropped first.
        shim_drop_pending(dest, c->a);
        memcpy(to, from, to_size);
        shim_lock();
        shim.filled_bytes += to_size;
        shim_unlock();
    }
    SHIM_TRACE("ResolveSubresource", fa_u32(0));
}

static void shim_run_program(const ShimCommand* c);
static void shim_run_draw_program(const ShimCommand* c);

// Runs one recorded command when its queue executes it. Failures add error lines and skip the
// command; later commands still run.
static void shim_execute_command(const ShimCommand* c) {
    switch (c->op) {
        case SHIM_CMD_OM_SET_TARGETS: shim_execute_output(c); break;
        case SHIM_CMD_VIEWPORTS: SHIM_TRACE("RSSetViewports %", fa_u32(c->a)); break;
        case SHIM_CMD_SCISSORS:
            SHIM_TRACE("RSSetScissorRects % % % % %", fa_u32(c->a), fa_i32(c->rect.left), fa_i32(c->rect.top),
                       fa_i32(c->rect.right), fa_i32(c->rect.bottom));
            break;
        case SHIM_CMD_CLEAR_RTV:
        case SHIM_CMD_CLEAR_DSV: shim_execute_clear(c); break;
        case SHIM_CMD_DRAW:
            SHIM_TRACE("DrawInstanced % % % %", fa_u32(c->words[0]), fa_u32(c->words[1]), fa_u32(c->words[2]),
                       fa_u32(c->words[3]));
            shim_run_draw_program(c);
            break;
        case SHIM_CMD_DRAW_INDEXED:
            SHIM_TRACE("DrawIndexedInstanced % % % % %", fa_u32(c->words[0]), fa_u32(c->words[1]), fa_u32(c->words[2]),
                       fa_i32((i32)c->words[3]), fa_u32(c->words[4]));
            shim_run_draw_program(c);
            break;
        case SHIM_CMD_DISPATCH:
            SHIM_TRACE("Dispatch % % %", fa_u32(c->words[0]), fa_u32(c->words[1]), fa_u32(c->words[2]));
            shim_run_program(c);
            break;
        case SHIM_CMD_EXECUTE_INDIRECT: shim_execute_indirect(c); break;
        case SHIM_CMD_DISCARD: SHIM_TRACE("DiscardResource", fa_u32(0)); break;
        case SHIM_CMD_RESOLVE: shim_execute_resolve(c); break;
        // The head only traces the count; the barriers follow as separate entries and are applied
        // one by one.
        case SHIM_CMD_BARRIERS: SHIM_TRACE("ResourceBarrier %", fa_u32(c->a)); break;
        case SHIM_CMD_BARRIER: shim_apply_barrier(&c->barrier); break;
        case SHIM_CMD_END_QUERY: {
            ShimQueryHeap* h = (ShimQueryHeap*)(ID3D12QueryHeap*)c->x;
            if (c->a >= h->desc.Count) {
                SHIM_ERROR("EndQuery: index % of a heap of %", fa_u32(c->a), fa_u32(h->desc.Count));
                break;
            }
            shim_lock();
            // Records the shared tick counter, then advances it by tick_step. Example: the
            // defaults give 1000, then 11000, which are 1 ms apart at 10 MHz.
            h->ticks[c->a] = shim.ticks;
            shim.ticks += shim.tick_step;
            shim_unlock();
            SHIM_TRACE("EndQuery %", fa_u32(c->a));
            break;
        }
        case SHIM_CMD_RESOLVE_QUERY: {
            ShimQueryHeap* h = (ShimQueryHeap*)(ID3D12QueryHeap*)c->x;
            ShimResource* dest = (ShimResource*)c->y;
            const u64 start = c->b, count = c->c, offset = c->d;
            // Each query resolves to 8 bytes from offset, and the destination must hold all of
            // them.
            if (start + count > h->desc.Count || offset + count * 8 > dest->size) {
                SHIM_ERROR("ResolveQueryData: queries % + % into % bytes at %", fa_u64(start), fa_u64(count),
                           fa_u64(dest->size), fa_u64(offset));
                break;
            }
            memcpy(dest->bytes + offset, h->ticks + start, count * 8);
            SHIM_TRACE("ResolveQueryData % %", fa_u64(start), fa_u64(count));
            break;
        }
        // Binding descriptor heaps has no effect; handles are resolved against every registered
        // heap.
        case SHIM_CMD_SET_HEAPS: break;
        case SHIM_CMD_COPY_RESOURCE: {
            ShimResource* dest = (ShimResource*)c->x;
            ShimResource* src = (ShimResource*)c->y;
            // The two resources must differ, match in size and subresource count, and not be
            // reserved.
            if (!dest || !src || dest == src || dest->size != src->size || dest->subresources != src->subresources ||
                dest->kind == SHIM_RESERVED || src->kind == SHIM_RESERVED) {
                SHIM_ERROR("CopyResource: resources of different layouts", fa_u32(0));
                break;
            }
            // Source clears are written out and destination clears dropped, since the whole
            // destination is overwritten.
            for (u32 sub = 0; sub < src->subresources; ++sub) {
                shim_settle(src, sub);
                shim_drop_pending(dest, sub);
            }
            memmove(dest->bytes, src->bytes, dest->size);
            shim_lock();
            // CopyResource counts as a texture copy, whatever kind the resources are.
            shim.texture_copy_count++;
            shim_unlock();
            break;
        }
        case SHIM_CMD_COPY_TEXTURE: {
            ShimTexels to = {}, from = {};
            const b32 placed_to = c->dest.Type == D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
            const b32 placed_from = c->source.Type == D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
            // At least one side must be a subresource, so two footprints are refused.
            // shim_texels_of settles pending clears on both sides before the partial copy.
            if ((placed_to && placed_from) || !shim_texels_of(&c->dest, &to) || !shim_texels_of(&c->source, &from)) {
                SHIM_ERROR("CopyTextureRegion: locations of types % and % that do not fit", fa_u32(c->dest.Type),
                           fa_u32(c->source.Type));
                break;
            }
            // With no box, the whole source location is copied.
            D3D12_BOX box = c->has_box ? c->box : D3D12_BOX{0, 0, 0, from.width, from.height, from.depth};
            if (!shim_copy_texels(&to, (u32)c->b, (u32)c->c, (u32)c->d, &from, &box)) {
                SHIM_ERROR("CopyTextureRegion: box % % % to % % % at % % % outside a location", fa_u32(box.left),
                           fa_u32(box.top), fa_u32(box.front), fa_u32(box.right), fa_u32(box.bottom), fa_u32(box.back),
                           fa_u64(c->b), fa_u64(c->c), fa_u64(c->d));
                break;
            }
            shim_lock();
            shim.texture_copy_count++;
            shim_unlock();
            break;
        }
        case SHIM_CMD_COPY_BUFFER: {
            ShimResource* dest = (ShimResource*)c->x;
            ShimResource* src = (ShimResource*)c->y;
            // Both ranges are checked first. The copy then walks in runs that stop at tile
            // boundaries of reserved buffers.
            if (c->b + c->d > dest->size || c->c + c->d > src->size) {
                SHIM_ERROR("CopyBufferRegion: % bytes outside a buffer", fa_u64(c->d));
                break;
            }
            u64 left = c->d, to = c->b, from = c->c;
            while (left > 0) {
                u64 dest_run = 0, src_run = 0;
                u8* out = dest->At("CopyBufferRegion", to, &dest_run);
                u8* in = src->At("CopyBufferRegion", from, &src_run);
                if (!out || !in) break;
                // Example: copying 100000 bytes from offset 0x8000 of a reserved source into a
                // committed buffer takes runs of 32768, 65536 and 1696 bytes.
                const u64 n = KX_MIN(left, KX_MIN(dest_run, src_run));
                memmove(out, in, n);
                left -= n;
                to += n;
                from += n;
            }
            shim_lock();
            shim.copy_count++;
            shim_unlock();
            break;
        }
    }
}

// The descriptor a GPU handle names in a shader-visible heap, and how many descriptors follow it
// there; null when the handle lies in none.
static ShimDescriptor* shim_gpu_descriptor_at(u64 gpu, u64* room) {
    shim_lock();
    ShimDescriptor* found = nullptr;
    for (u32 i = 0; i < shim.heap_count; ++i) {
        const ShimHeapRange* h = &shim.heaps[i];
        // Only shader-visible heaps have a GPU range, marked by a non-zero gpu_begin. room counts
        // descriptors from the handle to the heap end. Example: in a 100-descriptor heap, a handle
        // 10 slots in gives room 90.
        if (h->gpu_begin && gpu >= h->gpu_begin && gpu < h->gpu_end && (gpu - h->gpu_begin) % SHIM_DESCRIPTOR_BYTES == 0) {
            found = (ShimDescriptor*)(uintptr_t)(h->begin + (gpu - h->gpu_begin));
            *room = (h->gpu_end - gpu) / SHIM_DESCRIPTOR_BYTES;
        }
    }
    shim_unlock();
    return found;
}

// What recording checks a list against: the bound pipeline, root signatures and output views.
struct ShimListState {
    ID3D12PipelineState* pipeline;
    ID3D12RootSignature* graphics_root;
    ID3D12RootSignature* compute_root;
    u64 compute_args[SHIM_MAX_ROOT_ARGS];  // addresses and table handles by root parameter
    u64 graphics_args[SHIM_MAX_ROOT_ARGS];
    u32 push[D3D12_SHIM_PUSH_WORDS];  // the graphics root constants
    u32 push_count;
    u64 index_address;
    u32 index_size, index_format;
    ShimBoundView views[9];  // the bound colour views, then the depth view
    u32 target_count;
    u32 target_formats[8];
    u32 has_depth;
    u32 depth_format;
};

// Records commands into a growable array while open. Root arguments, views and pipeline formats
// are checked against `bound` at call time; resource states are checked at execution. Close ends
// recording; Reset starts over and forgets the bound state.
struct ShimCommandList final : ID3D12GraphicsCommandList1 {
    SHIM_REFCOUNTED(ShimCommandList)
    D3D12_COMMAND_LIST_TYPE type;
    ID3D12CommandAllocator* allocator;
    u32 open;
    ShimCommand* commands;
    u32 count;
    u32 capacity;
    ShimListState bound;
    ShimCommandList(D3D12_COMMAND_LIST_TYPE t, ID3D12CommandAllocator* a)
        : type(t), allocator(a), open(1), commands(nullptr), count(0), capacity(0), bound() {
        if (allocator) allocator->AddRef();
    }
    void Destroy() {
        if (allocator) allocator->Release();
        if (commands) shim_free(commands);
    }
    HRESULT QueryInterface(REFIID riid, void** out) override {
        return shim_answer(this,
                           iid_is(riid, IID_IUnknown) || iid_is(riid, IID_ID3D12GraphicsCommandList) ||
                               iid_is(riid, IID_ID3D12GraphicsCommandList1),
                           out);
    }
    D3D12_COMMAND_LIST_TYPE GetType() override { return type; }
    // Returns a zeroed entry. On a closed list, or when the heap runs out, it returns null and the
    // call records nothing.
    ShimCommand* Push(u32 op) {
        if (!open) {
            SHIM_ERROR("recording into a closed command list (op %)", fa_u32(op));
            return nullptr;
        }
        if (count == capacity) {
            // The array doubles from 64 entries, copying the old one and freeing it.
            const u32 grown = capacity ? capacity * 2 : 64;
            ShimCommand* c = (ShimCommand*)shim_alloc(sizeof(ShimCommand) * grown);
            if (!c) return nullptr;
            if (commands) {
                memcpy(c, commands, sizeof(ShimCommand) * count);
                shim_free(commands);
            }
            commands = c;
            capacity = grown;
        }
        ShimCommand* c = &commands[count++];
        memset(c, 0, sizeof *c);
        c->op = op;
        return c;
    }
    HRESULT Close() override {
        HRESULT hr = shim_call("ID3D12GraphicsCommandList::Close");
        if (FAILED(hr)) return hr;
        if (!open) {
            SHIM_ERROR("Close: the command list is already closed", fa_u32(0));
            return E_FAIL;
        }
        open = 0;
        return S_OK;
    }
    HRESULT Reset(ID3D12CommandAllocator* a, IUnknown*) override {
        HRESULT hr = shim_call("ID3D12GraphicsCommandList::Reset");
        if (FAILED(hr)) return hr;
        // Reset needs a closed list; an open one gets an error line and E_FAIL.
        if (open) {
            SHIM_ERROR("Reset: the command list is still open", fa_u32(0));
            return E_FAIL;
        }
        // The AddRef comes before the Release, so resetting with the same allocator cannot drop
        // its last reference.
        if (a) a->AddRef();
        if (allocator) allocator->Release();
        allocator = a;
        open = 1;
        count = 0;
        // The bound pipeline, root signatures, arguments and views are forgotten, so the next draw
        // must bind them again.
        memset(&bound, 0, sizeof bound);
        return S_OK;
    }
    void ResourceBarrier(u32 n, const D3D12_RESOURCE_BARRIER* barriers) override {
        // One head entry with the count, then one entry per barrier, so execution applies them in
        // order.
        ShimCommand* head = Push(SHIM_CMD_BARRIERS);
        if (!head) return;
        head->a = n;
        for (u32 i = 0; i < n; ++i) {
            ShimCommand* c = Push(SHIM_CMD_BARRIER);
            if (c) c->barrier = barriers[i];
        }
    }
    // Only the heap and index are recorded; the timestamp is taken when the queue executes the
    // command.
    void EndQuery(ID3D12QueryHeap* heap, u32, u32 index) override {
        ShimCommand* c = Push(SHIM_CMD_END_QUERY);
        if (!c) return;
        c->x = heap;
        c->a = index;
    }
    void ResolveQueryData(ID3D12QueryHeap* heap, u32, u32 start, u32 n, ID3D12Resource* dest, u64 offset) override {
        ShimCommand* c = Push(SHIM_CMD_RESOLVE_QUERY);
        if (!c) return;
        c->x = heap;
        c->y = (ShimResource*)dest;
        c->b = start;
        c->c = n;
        c->d = offset;
    }
    void SetDescriptorHeaps(u32 n, ID3D12DescriptorHeap* const*) override {
        ShimCommand* c = Push(SHIM_CMD_SET_HEAPS);
        if (c) c->a = n;
    }
    void CopyBufferRegion(ID3D12Resource* dest, u64 dest_offset, ID3D12Resource* source, u64 source_offset,
                          u64 bytes) override {
        ShimCommand* c = Push(SHIM_CMD_COPY_BUFFER);
        if (!c) return;
        c->x = (ShimResource*)dest;
        c->y = (ShimResource*)source;
        c->b = dest_offset;
        c->c = source_offset;
        c->d = bytes;
    }
    void CopyResource(ID3D12Resource* dest, ID3D12Resource* source) override {
        ShimCommand* c = Push(SHIM_CMD_COPY_RESOURCE);
        if (!c) return;
        c->x = (ShimResource*)dest;
        c->y = (ShimResource*)source;
    }
    void CopyTextureRegion(const D3D12_TEXTURE_COPY_LOCATION* dest, u32 x, u32 y, u32 z,
                           const D3D12_TEXTURE_COPY_LOCATION* source, const D3D12_BOX* box) override {
        ShimCommand* c = Push(SHIM_CMD_COPY_TEXTURE);
        if (!c) return;
        c->dest = *dest;
        c->source = *source;
        c->b = x;
        c->c = y;
        c->d = z;
        c->has_box = box != nullptr;
        if (box) c->box = *box;
    }
    // Roots past SHIM_MAX_ROOT_ARGS pass the checks but are not kept for programs.
    void KeepComputeArg(u32 root, u64 value) {
        if (root < SHIM_MAX_ROOT_ARGS) bound.compute_args[root] = value;
    }
    b32 Recording(const char* what) {
        if (open) return 1;
        SHIM_ERROR("%: recording into a closed command list", fa_cstr(what));
        return 0;
    }
    void SetPipelineState(ID3D12PipelineState* state) override {
        if (!Recording("SetPipelineState")) return;
        if (!state) SHIM_ERROR("SetPipelineState: null state", fa_u32(0));
        bound.pipeline = state;
        SHIM_RECORD("SetPipelineState", fa_u32(0));
    }
    void SetGraphicsRootSignature(ID3D12RootSignature* rs) override {
        if (!Recording("SetGraphicsRootSignature")) return;
        if (!rs) SHIM_ERROR("SetGraphicsRootSignature: null root signature", fa_u32(0));
        bound.graphics_root = rs;
        // Binding a root signature clears its arguments and the root constant count, since they
        // belonged to the previous layout.
        memset(bound.graphics_args, 0, sizeof bound.graphics_args);
        bound.push_count = 0;
        SHIM_RECORD("SetGraphicsRootSignature", fa_u32(0));
    }
    void SetComputeRootSignature(ID3D12RootSignature* rs) override {
        if (!Recording("SetComputeRootSignature")) return;
        if (!rs) SHIM_ERROR("SetComputeRootSignature: null root signature", fa_u32(0));
        bound.compute_root = rs;
        memset(bound.compute_args, 0, sizeof bound.compute_args);
        SHIM_RECORD("SetComputeRootSignature", fa_u32(0));
    }
    void IASetPrimitiveTopology(u32 topology) override {
        if (Recording("IASetPrimitiveTopology")) SHIM_RECORD("IASetPrimitiveTopology %", fa_u32(topology));
    }
    // A root argument must name a parameter of the bound root signature of its kind; a constant
    // stays inside its words, a table inside its shader-visible heap.
    b32 RootOk(const char* method, b32 compute, u32 root, u32 kind, u32 offset, u64 table) {
        if (!Recording(method)) return 0;
        const D3D12_ROOT_SIGNATURE_DESC* rs =
            d3d12_shim_root_signature_desc(compute ? bound.compute_root : bound.graphics_root);
        if (!rs) {
            SHIM_ERROR("%: no root signature is bound", fa_cstr(method));
            return 0;
        }
        if (root >= rs->NumParameters || rs->pParameters[root].ParameterType != kind) {
            SHIM_ERROR("%: root parameter % is not one of kind % (the signature has %)", fa_cstr(method), fa_u32(root),
                       fa_u32(kind), fa_u32(rs->NumParameters));
            return 0;
        }
        const D3D12_ROOT_PARAMETER* p = &rs->pParameters[root];
        // A constant's offset is checked against the parameter's Num32BitValues word by word.
        if (kind == D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS && offset >= p->Constants.Num32BitValues) {
            SHIM_ERROR("%: word % of % root constants", fa_cstr(method), fa_u32(offset), fa_u32(p->Constants.Num32BitValues));
            return 0;
        }
        if (kind == D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE) {
            u64 room = 0;
            if (!shim_gpu_descriptor_at(table, &room)) {
                SHIM_ERROR("%: table 0x% outside every shader-visible heap", fa_cstr(method), fa_hex(table));
                return 0;
            }
            u64 needed = 0;
            // The table needs room up to the end of its farthest range; unbounded ranges
            // (0xFFFFFFFF descriptors) are skipped. Example: ranges at offset 0 with 4 descriptors
            // and offset 4 with 2 need 6.
            for (u32 i = 0; i < p->DescriptorTable.NumDescriptorRanges; ++i) {
                const D3D12_DESCRIPTOR_RANGE* r = &p->DescriptorTable.pDescriptorRanges[i];
                if (r->NumDescriptors == 0xFFFFFFFFu) continue;
                needed = KX_MAX(needed, (u64)r->OffsetInDescriptorsFromTableStart + r->NumDescriptors);
            }
            if (needed > room) {
                SHIM_ERROR("%: a table of % descriptors with % left in its heap", fa_cstr(method), fa_u64(needed), fa_u64(room));
                return 0;
            }
        }
        return 1;
    }
    // Graphics root arguments are kept for the draw programs, as compute ones for dispatches.
    void KeepGraphicsArg(u32 root, u64 value) {
        if (root < SHIM_MAX_ROOT_ARGS) bound.graphics_args[root] = value;
    }
    void SetGraphicsRoot32BitConstant(u32 root, u32 value, u32 offset) override {
        if (RootOk("SetGraphicsRoot32BitConstant", 0, root, D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS, offset, 0)) {
            // Only the first D3D12_SHIM_PUSH_WORDS words are kept for draw programs. push_count is
            // one past the highest word written, so lower words never set may hold earlier values.
            if (offset < D3D12_SHIM_PUSH_WORDS) {
                bound.push[offset] = value;
                if (offset >= bound.push_count) bound.push_count = offset + 1;
            }
            SHIM_RECORD("SetGraphicsRoot32BitConstant % % %", fa_u32(root), fa_u32(value), fa_u32(offset));
        }
    }
    void SetGraphicsRootDescriptorTable(u32 root, D3D12_GPU_DESCRIPTOR_HANDLE base) override {
        if (RootOk("SetGraphicsRootDescriptorTable", 0, root, D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE, 0, base.ptr)) {
            KeepGraphicsArg(root, base.ptr);
            SHIM_RECORD("SetGraphicsRootDescriptorTable %", fa_u32(root));
        }
    }
    void SetGraphicsRootConstantBufferView(u32 root, u64 address) override {
        if (RootOk("SetGraphicsRootConstantBufferView", 0, root, D3D12_ROOT_PARAMETER_TYPE_CBV, 0, 0)) {
            KeepGraphicsArg(root, address);
            SHIM_RECORD("SetGraphicsRootConstantBufferView % %", fa_u32(root), fa_u64(address));
        }
    }
    void SetGraphicsRootShaderResourceView(u32 root, u64 address) override {
        if (RootOk("SetGraphicsRootShaderResourceView", 0, root, D3D12_ROOT_PARAMETER_TYPE_SRV, 0, 0)) {
            KeepGraphicsArg(root, address);
            SHIM_RECORD("SetGraphicsRootShaderResourceView % %", fa_u32(root), fa_u64(address));
        }
    }
    void SetGraphicsRootUnorderedAccessView(u32 root, u64 address) override {
        if (RootOk("SetGraphicsRootUnorderedAccessView", 0, root, D3D12_ROOT_PARAMETER_TYPE_UAV, 0, 0)) {
            KeepGraphicsArg(root, address);
            SHIM_RECORD("SetGraphicsRootUnorderedAccessView % %", fa_u32(root), fa_u64(address));
        }
    }
    // Compute root constants are checked and recorded but not kept for dispatches.
    void SetComputeRoot32BitConstant(u32 root, u32 value, u32 offset) override {
        if (RootOk("SetComputeRoot32BitConstant", 1, root, D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS, offset, 0))
            SHIM_RECORD("SetComputeRoot32BitConstant % % %", fa_u32(root), fa_u32(value), fa_u32(offset));
    }
    void SetComputeRootDescriptorTable(u32 root, D3D12_GPU_DESCRIPTOR_HANDLE base) override {
        if (RootOk("SetComputeRootDescriptorTable", 1, root, D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE, 0, base.ptr)) {
            KeepComputeArg(root, base.ptr);
            SHIM_RECORD("SetComputeRootDescriptorTable %", fa_u32(root));
        }
    }
    void SetComputeRootConstantBufferView(u32 root, u64 address) override {
        if (RootOk("SetComputeRootConstantBufferView", 1, root, D3D12_ROOT_PARAMETER_TYPE_CBV, 0, 0)) {
            KeepComputeArg(root, address);
            SHIM_RECORD("SetComputeRootConstantBufferView % %", fa_u32(root), fa_u64(address));
        }
    }
    void SetComputeRootShaderResourceView(u32 root, u64 address) override {
        if (RootOk("SetComputeRootShaderResourceView", 1, root, D3D12_ROOT_PARAMETER_TYPE_SRV, 0, 0)) {
            KeepComputeArg(root, address);
            SHIM_RECORD("SetComputeRootShaderResourceView % %", fa_u32(root), fa_u64(address));
        }
    }
    void SetComputeRootUnorderedAccessView(u32 root, u64 address) override {
        if (RootOk("SetComputeRootUnorderedAccessView", 1, root, D3D12_ROOT_PARAMETER_TYPE_UAV, 0, 0)) {
            KeepComputeArg(root, address);
            SHIM_RECORD("SetComputeRootUnorderedAccessView % %", fa_u32(root), fa_u64(address));
        }
    }
    void IASetVertexBuffers(u32 start, u32 n, const D3D12_VERTEX_BUFFER_VIEW* views) override {
        if (!Recording("IASetVertexBuffers")) return;
        // Only one vertex buffer at slot 0 is accepted, and it is only recorded, not handed to
        // programs.
        if (start != 0 || n != 1 || !views) {
            SHIM_ERROR("IASetVertexBuffers: % views from slot % (the stand-in takes one at slot 0)", fa_u32(n), fa_u32(start));
            return;
        }
        SHIM_RECORD("IASetVertexBuffers % % %", fa_u64(views->BufferLocation), fa_u32(views->SizeInBytes),
                    fa_u32(views->StrideInBytes));
    }
    void IASetIndexBuffer(const D3D12_INDEX_BUFFER_VIEW* view) override {
        // A null view is ignored without an error line.
        if (!Recording("IASetIndexBuffer") || !view) return;
        bound.index_address = view->BufferLocation;
        bound.index_size = view->SizeInBytes;
        bound.index_format = (u32)view->Format;
        SHIM_RECORD("IASetIndexBuffer % % %", fa_u64(view->BufferLocation), fa_u32(view->SizeInBytes), fa_u32(view->Format));
    }
    // A bound view: the descriptor must hold a view of the expected kind.
    b32 CaptureView(const char* method, D3D12_CPU_DESCRIPTOR_HANDLE h, u32 kind, ShimBoundView* out) {
        // Resolves the handle and copies the view out, so rewriting the descriptor after recording
        // does not change the command. Callers pass kind 1 for render targets and 2 for depth.
        ShimDescriptor* d = shim_descriptor_at(method, h.ptr);
        if (!d) return 0;
        if (d->kind != kind || !d->resource) {
            SHIM_ERROR("%: descriptor holds a view of kind %, not %", fa_cstr(method), fa_u32(d->kind), fa_u32(kind));
            return 0;
        }
        *out = ShimBoundView{d->resource, d->format, d->mip, d->flags};
        return 1;
    }
    void OMSetRenderTargets(u32 n, const D3D12_CPU_DESCRIPTOR_HANDLE* rtvs, i32 single_range,
                            const D3D12_CPU_DESCRIPTOR_HANDLE* dsv) override {
        if (!Recording("OMSetRenderTargets")) return;
        // More than 8 targets, a null array or a single-range handle list is refused.
        if (n > 8 || (n && !rtvs) || single_range) {
            SHIM_ERROR("OMSetRenderTargets: % views (single range %)", fa_u32(n), fa_i32(single_range));
            return;
        }
        // Built on the stack first, so a bad view leaves no half-filled entry in the list.
        ShimCommand c = {};
        c.op = SHIM_CMD_OM_SET_TARGETS;
        c.a = n;
        // Any bad view aborts the whole call, and the bound state keeps its previous targets.
        for (u32 i = 0; i < n; ++i)
            if (!CaptureView("OMSetRenderTargets", rtvs[i], 1, &c.views[i])) return;
        if (dsv) {
            if (!CaptureView("OMSetRenderTargets", *dsv, 2, &c.views[8])) return;
            c.b = 1;
        }
        ShimCommand* slot = Push(SHIM_CMD_OM_SET_TARGETS);
        if (!slot) return;
        *slot = c;
        bound.target_count = n;
        memcpy(bound.views, c.views, sizeof bound.views);
        for (u32 i = 0; i < 8; ++i) bound.target_formats[i] = i < n ? c.views[i].format : 0;
        bound.has_depth = dsv != nullptr;
        bound.depth_format = dsv ? c.views[8].format : 0;
    }
    void RSSetViewports(u32 n, const D3D12_VIEWPORT* viewports) override {
        if (!Recording("RSSetViewports")) return;
        if (n == 0 || n > 16 || !viewports) {
            SHIM_ERROR("RSSetViewports: % viewports", fa_u32(n));
            return;
        }
        ShimCommand* c = Push(SHIM_CMD_VIEWPORTS);
        if (c) c->a = n;
    }
    void RSSetScissorRects(u32 n, const D3D12_RECT* rects) override {
        if (!Recording("RSSetScissorRects")) return;
        if (n == 0 || n > 16 || !rects) {
            SHIM_ERROR("RSSetScissorRects: % rectangles", fa_u32(n));
            return;
        }
        ShimCommand* c = Push(SHIM_CMD_SCISSORS);
        if (!c) return;
        c->a = n;
        c->rect = rects[0];
    }
    void ClearRenderTargetView(D3D12_CPU_DESCRIPTOR_HANDLE rtv, const f32 color[4], u32 rect_count,
                               const D3D12_RECT*) override {
        if (!Recording("ClearRenderTargetView")) return;
        ShimBoundView v = {};
        if (!CaptureView("ClearRenderTargetView", rtv, 1, &v)) return;
        // Rectangles are reported, but the whole view is still cleared.
        if (rect_count) SHIM_ERROR("ClearRenderTargetView: % rectangles (the stand-in clears whole views)", fa_u32(rect_count));
        ShimCommand* c = Push(SHIM_CMD_CLEAR_RTV);
        if (!c) return;
        c->x = v.resource;
        c->a = v.format;
        c->b = v.mip;
        memcpy(c->f, color, sizeof c->f);
    }
    void ClearDepthStencilView(D3D12_CPU_DESCRIPTOR_HANDLE dsv, u32 flags, f32 depth, u8 stencil, u32 rect_count,
                               const D3D12_RECT*) override {
        if (!Recording("ClearDepthStencilView")) return;
        ShimBoundView v = {};
        if (!CaptureView("ClearDepthStencilView", dsv, 2, &v)) return;
        if (rect_count) SHIM_ERROR("ClearDepthStencilView: % rectangles (the stand-in clears whole views)", fa_u32(rect_count));
        // A read-only depth view is reported, and the clear is still recorded.
        if (v.flags & D3D12_DSV_FLAG_READ_ONLY_DEPTH) SHIM_ERROR("ClearDepthStencilView: a read-only depth view", fa_u32(0));
        ShimCommand* c = Push(SHIM_CMD_CLEAR_DSV);
        if (!c) return;
        c->x = v.resource;
        c->a = v.format;
        c->b = flags;
        c->c = stencil;
        c->f[0] = depth;
    }
    // A draw needs a graphics pipeline state whose target formats are the bound views' formats.
    void CheckDrawTargets(const char* method) {
        const D3D12_GRAPHICS_PIPELINE_STATE_DESC* p = d3d12_shim_graphics_state_desc(bound.pipeline);
        if (!p || !bound.graphics_root) {
            SHIM_ERROR("%: no graphics pipeline state or root signature is bound", fa_cstr(method));
            return;
        }
        // The count and each format must match exactly, in order.
        b32 same = p->NumRenderTargets == bound.target_count;
        for (u32 i = 0; same && i < bound.target_count; ++i) same = (u32)p->RTVFormats[i] == bound.target_formats[i];
        if (!same)
            SHIM_ERROR("%: the pipeline's % target formats (first %) differ from the % bound (first %)", fa_cstr(method),
                       fa_u32(p->NumRenderTargets), fa_u32(p->RTVFormats[0]), fa_u32(bound.target_count),
                       fa_u32(bound.target_formats[0]));
        // A pipeline without a depth format accepts any bound depth view; one with a depth format
        // needs a bound view of that format.
        if (p->DSVFormat != DXGI_FORMAT_UNKNOWN && (!bound.has_depth || bound.depth_format != (u32)p->DSVFormat))
            SHIM_ERROR("%: the pipeline's depth format % differs from the bound depth view's %", fa_cstr(method),
                       fa_u32(p->DSVFormat), fa_u32(bound.has_depth ? bound.depth_format : 0u));
    }
    // What a draw program is handed: the state, root signature, root arguments and constants, the
    // index buffer and the attachments bound when the draw was recorded.
    void KeepDrawState(ShimCommand* c) {
        c->x = bound.pipeline;
        c->y = bound.graphics_root;
        memcpy(c->root_args, bound.graphics_args, sizeof c->root_args);
        memcpy(c->push, bound.push, sizeof c->push);
        c->push_count = bound.push_count;
        c->index_address = bound.index_address;
        c->index_size = bound.index_size;
        c->index_format = bound.index_format;
        memcpy(c->views, bound.views, sizeof c->views);
        c->a = bound.target_count;
        c->b = bound.has_depth;
    }
    void DrawInstanced(u32 vertices, u32 instances, u32 first_vertex, u32 first_instance) override {
        if (!Recording("DrawInstanced")) return;
        // Mismatches are reported, but the draw is recorded anyway.
        CheckDrawTargets("DrawInstanced");
        ShimCommand* c = Push(SHIM_CMD_DRAW);
        if (!c) return;
        KeepDrawState(c);
        c->words[0] = vertices;
        c->words[1] = instances;
        c->words[2] = first_vertex;
        c->words[3] = first_instance;
    }
    void DrawIndexedInstanced(u32 indices, u32 instances, u32 first_index, i32 base_vertex, u32 first_instance) override {
        if (!Recording("DrawIndexedInstanced")) return;
        CheckDrawTargets("DrawIndexedInstanced");
        ShimCommand* c = Push(SHIM_CMD_DRAW_INDEXED);
        if (!c) return;
        KeepDrawState(c);
        c->words[0] = indices;
        c->words[1] = instances;
        c->words[2] = first_index;
        c->words[3] = (u32)base_vertex;
        c->words[4] = first_instance;
    }
    void Dispatch(u32 x, u32 y, u32 z) override {
        if (!Recording("Dispatch")) return;
        // A compute state is one without a graphics description. The dispatch is recorded even
        // when this check fails.
        if (!bound.pipeline || d3d12_shim_graphics_state_desc(bound.pipeline) || !bound.compute_root)
            SHIM_ERROR("Dispatch: no compute pipeline state or root signature is bound", fa_u32(0));
        ShimCommand* c = Push(SHIM_CMD_DISPATCH);
        if (!c) return;
        c->x = bound.pipeline;
        c->y = bound.compute_root;
        memcpy(c->root_args, bound.compute_args, sizeof c->root_args);
        c->words[0] = x;
        c->words[1] = y;
        c->words[2] = z;
    }
    void ExecuteIndirect(ID3D12CommandSignature* signature, u32 max_commands, ID3D12Resource* arguments, u64 offset,
                         ID3D12Resource* count_buffer, u64) override {
        if (!Recording("ExecuteIndirect")) return;
        ShimCommandSignature* sig = (ShimCommandSignature*)signature;
        // Only single-command indirect execution without a count buffer is accepted.
        if (!sig || !arguments || max_commands != 1 || count_buffer) {
            SHIM_ERROR("ExecuteIndirect: % commands (the stand-in takes one, without a count buffer)", fa_u32(max_commands));
            return;
        }
        if (sig->argument_type == D3D12_INDIRECT_ARGUMENT_TYPE_DISPATCH) {
            if (!bound.pipeline || d3d12_shim_graphics_state_desc(bound.pipeline) || !bound.compute_root)
                SHIM_ERROR("ExecuteIndirect: no compute pipeline state or root signature is bound", fa_u32(0));
        } else {
            CheckDrawTargets("ExecuteIndirect");
        }
        ShimCommand* c = Push(SHIM_CMD_EXECUTE_INDIRECT);
        if (!c) return;
        c->x = signature;
        c->y = (ShimResource*)arguments;
        c->b = offset;
    }
    void DiscardResource(ID3D12Resource* resource, const void* region) override {
        if (!Recording("DiscardResource")) return;
        if (!resource || region) {
            SHIM_ERROR("DiscardResource: a null resource or a region", fa_u32(0));
            return;
        }
        ShimCommand* c = Push(SHIM_CMD_DISCARD);
        if (c) c->x = (ShimResource*)resource;
    }
    void ResolveSubresource(ID3D12Resource* dest, u32 dest_sub, ID3D12Resource* source, u32 source_sub,
                            DXGI_FORMAT) override {
        if (!Recording("ResolveSubresource")) return;
        if (!dest || !source) {
            SHIM_ERROR("ResolveSubresource: a null resource", fa_u32(0));
            return;
        }
        ShimCommand* c = Push(SHIM_CMD_RESOLVE);
        if (!c) return;
        c->x = (ShimResource*)dest;
        c->y = (ShimResource*)source;
        c->a = dest_sub;
        c->b = source_sub;
    }
};

// Work on a queue runs in submission order; a Wait for a fence that has not reached its value
// holds everything after it until the fence gets there.
enum ShimQueueOpKind : u32 { SHIM_QUEUE_EXECUTE = 0, SHIM_QUEUE_SIGNAL = 1, SHIM_QUEUE_WAIT = 2 };

struct ShimQueueOp {
    u32 kind;
    u32 count;  // commands
    ShimCommand* commands;  // a copy taken at submission
    ShimFence* fence;
    u64 value;
};

// A queue is a FIFO of execute, signal and wait ops. Ops run on whichever thread appends work or
// completes a fence, through shim_queues_run; no thread belongs to the queue.
struct ShimQueue final : ID3D12CommandQueue {
    SHIM_REFCOUNTED(ShimQueue)
    D3D12_COMMAND_QUEUE_DESC desc;
    ShimQueueOp* ops;
    u32 op_count;
    u32 op_capacity;
    u32 running;
    explicit ShimQueue(const D3D12_COMMAND_QUEUE_DESC* d)
        : desc(*d), ops(nullptr), op_count(0), op_capacity(0), running(0) {
        shim_lock();
        // Registered so shim_queues_run can find it. Past SHIM_MAX_QUEUES a queue accepts
        // submissions but never runs them.
        if (shim.queue_count < SHIM_MAX_QUEUES) shim.queues[shim.queue_count++] = this;
        shim_unlock();
    }
    void Destroy() {
        shim_lock();
        for (u32 i = 0; i < shim.queue_count; ++i)
            if (shim.queues[i] == this) shim.queues[i] = shim.queues[--shim.queue_count];
        shim_unlock();
        // Ops still queued at destruction are freed with their command copies, without being
        // executed.
        for (u32 i = 0; i < op_count; ++i)
            if (ops[i].commands) shim_free(ops[i].commands);
        if (ops) shim_free(ops);
    }
    HRESULT QueryInterface(REFIID riid, void** out) override {
        return shim_answer(this, iid_is(riid, IID_IUnknown) || iid_is(riid, IID_ID3D12CommandQueue), out);
    }
    // Appends under the lock, doubling the array from 16, then runs every queue, so work with no
    // unmet wait executes before the call returns.
    void Append(const ShimQueueOp& op) {
        shim_lock();
        if (op_count == op_capacity) {
            const u32 grown = op_capacity ? op_capacity * 2 : 16;
            ShimQueueOp* n = (ShimQueueOp*)shim_alloc(sizeof(ShimQueueOp) * grown);
            if (ops) {
                memcpy(n, ops, sizeof(ShimQueueOp) * op_count);
                shim_free(ops);
            }
            ops = n;
            op_capacity = grown;
        }
        ops[op_count++] = op;
        shim_unlock();
        shim_queues_run();
    }
    // Runs ops from the front until a wait is not satisfied; true when any op ran.
    b32 Run() {
        b32 progressed = 0;
        for (;;) {
            shim_lock();
            // running blocks reentry. A command that completes a fence calls shim_queues_run
            // again, which must not start this queue's next op meanwhile.
            if (running || op_count == 0) {
                shim_unlock();
                return progressed;
            }
            ShimQueueOp op = ops[0];
            // A wait at the front blocks everything behind it until its fence reaches the value.
            if (op.kind == SHIM_QUEUE_WAIT && op.fence->GetCompletedValue() < op.value) {
                shim_unlock();
                return progressed;
            }
            // The op leaves the array before it runs, and the lock is released, so commands can
            // take the lock themselves.
            memmove(ops, ops + 1, sizeof(ShimQueueOp) * (op_count - 1));
            op_count--;
            running = 1;
            shim_unlock();
            if (op.kind == SHIM_QUEUE_EXECUTE) {
                for (u32 i = 0; i < op.count; ++i) shim_execute_command(&op.commands[i]);
                if (op.commands) shim_free(op.commands);
            } else if (op.kind == SHIM_QUEUE_SIGNAL) {
                SHIM_TRACE("Signal %", fa_u64(op.value));
                // running is cleared before Complete, because Complete runs the queues again and
                // this queue may continue from there.
                shim_lock();
                running = 0;
                shim_unlock();
                op.fence->Complete(op.value);
                progressed = 1;
                continue;
            }
            shim_lock();
            running = 0;
            shim_unlock();
            progressed = 1;
        }
    }
    void ExecuteCommandLists(u32 n, ID3D12CommandList* const* lists) override {
        (void)shim_call("ID3D12CommandQueue::ExecuteCommandLists");
        // An injected failure is counted, but it cannot stop submission, since this method returns
        // nothing.
        SHIM_TRACE("ExecuteCommandLists %", fa_u32(n));
        for (u32 i = 0; i < n; ++i) {
            ShimCommandList* l = (ShimCommandList*)(ID3D12GraphicsCommandList1*)lists[i];
            // Open lists are refused one by one; the other lists still go in.
            if (l->open) {
                SHIM_ERROR("ExecuteCommandLists: list % is still open", fa_u32(i));
                continue;
            }
            ShimQueueOp op = {};
            op.kind = SHIM_QUEUE_EXECUTE;
            op.count = l->count;
            if (l->count) {
                // Not zeroed, because the copy overwrites it whole. The copy leaves the list free
                // to be reset and recorded again at once.
                op.commands = (ShimCommand*)shim_alloc(sizeof(ShimCommand) * l->count, 0);
                if (op.commands) {
                    memcpy(op.commands, l->commands, sizeof(ShimCommand) * l->count);
                } else {
                    SHIM_ERROR("ExecuteCommandLists: no memory for the % commands of list %", fa_u32(l->count), fa_u32(i));
                    // With no memory an empty execute is still queued, so ops after it keep their
                    // order.
                    op.count = 0;
                }
            }
            Append(op);
        }
    }
    HRESULT Signal(ID3D12Fence* fence, u64 value) override {
        HRESULT hr = shim_call("ID3D12CommandQueue::Signal");
        if (FAILED(hr)) return hr;
        ShimQueueOp op = {};
        op.kind = SHIM_QUEUE_SIGNAL;
        op.fence = (ShimFence*)fence;
        op.value = value;
        Append(op);
        return S_OK;
    }
    void UpdateTileMappings(ID3D12Resource* resource, u32 region_count, const D3D12_TILED_RESOURCE_COORDINATE* starts,
                            const D3D12_TILE_REGION_SIZE* sizes, ID3D12Heap* heap, u32 range_count, const u32*,
                            const u32* heap_starts, const u32* range_tiles, u32) override {
        (void)shim_call("ID3D12CommandQueue::UpdateTileMappings");
        ShimResource* r = (ShimResource*)resource;
        ShimHeap* h = (ShimHeap*)heap;
        // Needs a reserved resource and a heap, with exactly one region and one range.
        if (!r || r->kind != SHIM_RESERVED || !h || region_count != 1 || range_count != 1) {
            SHIM_ERROR("UpdateTileMappings: % regions and % ranges of a resource that is not reserved",
                       fa_u32(region_count), fa_u32(range_count));
            return;
        }
        const u64 first = starts[0].X, tiles = sizes[0].NumTiles, heap_first = heap_starts[0];
        if (range_tiles[0] != tiles || first + tiles > r->tile_count ||
            (heap_first + tiles) * D3D12_TILED_RESOURCE_TILE_SIZE_IN_BYTES > h->desc.SizeInBytes) {
            SHIM_ERROR("UpdateTileMappings: % tiles at % onto heap tile % outside their bounds", fa_u64(tiles),
                       fa_u64(first), fa_u64(heap_first));
            return;
        }
        SHIM_TRACE("UpdateTileMappings % % %", fa_u64(first), fa_u64(tiles), fa_u64(heap_first));
        for (u64 t = 0; t < tiles; ++t) {
            // Each mapped tile holds its own heap reference and releases the one it replaces, so a
            // heap stays alive while any tile maps into it.
            h->AddRef();
            if (r->tile_heaps[first + t]) r->tile_heaps[first + t]->Release();
            r->tile_heaps[first + t] = h;
            r->tile_index[first + t] = (u32)(heap_first + t);
        }
    }
    // The wait is queued, not checked here; Append runs whatever can already run.
    HRESULT Wait(ID3D12Fence* fence, u64 value) override {
        HRESULT hr = shim_call("ID3D12CommandQueue::Wait");
        if (FAILED(hr)) return hr;
        SHIM_TRACE("Wait %", fa_u64(value));
        ShimQueueOp op = {};
        op.kind = SHIM_QUEUE_WAIT;
        op.fence = (ShimFence*)fence;
        op.value = value;
        Append(op);
        return S_OK;
    }
    HRESULT GetTimestampFrequency(u64* frequency) override {
        HRESULT hr = shim_call("ID3D12CommandQueue::GetTimestampFrequency");
        if (FAILED(hr)) return hr;
        *frequency = shim.timestamp_frequency;
        return S_OK;
    }
    D3D12_COMMAND_QUEUE_DESC GetDesc() override { return desc; }
};

// Lets every queue run as far as its waits allow, until none makes progress.
static void shim_queues_run(void) {
    for (;;) {
        ShimQueue* queues[SHIM_MAX_QUEUES];
        shim_lock();
        // A snapshot of the queue list lets Run take the lock itself. Rounds repeat while any
        // queue progressed, since one queue's signal can release another's wait.
        const u32 n = shim.queue_count;
        for (u32 i = 0; i < n; ++i) queues[i] = shim.queues[i];
        shim_unlock();
        b32 progressed = 0;
        for (u32 i = 0; i < n; ++i) progressed |= queues[i]->Run();
        if (!progressed) return;
    }
}

// The simulated display's refresh clock, shared by presents and vertical-blank waits (main thread):
// sleeps until `refreshes` refreshes of 60 Hz after the last refresh waited for. That refresh is
// counted as due, not as when the sleep ended, so that oversleeping does not slow the display down;
// a wait that comes later than its refresh returns at once and counts from then.
static void shim_display_wait(u32 refreshes) {
    if (!shim.present_wait) return;
    // One refresh is 16666667 ns. Example: last refresh at t, a present with interval 2 at t + 10
    // ms sleeps about 23.3 ms and records t + 33.3 ms.
    const u64 due = shim.display_refresh_ns + 16666667ull * refreshes;
    const u64 now = os_time_counter();
    if (shim.display_refresh_ns && due > now) {
        // Sleeps whole microseconds, rounded up.
        os_sleep_us((due - now + 999) / 1000);
        shim.display_refresh_ns = due;
    } else {
        shim.display_refresh_ns = now;
    }
}

// An output whose only behaviour is WaitForVBlank on the shared refresh clock.
struct ShimOutput final : IDXGIOutput {
    SHIM_REFCOUNTED(ShimOutput)
    void Destroy() {}
    HRESULT QueryInterface(REFIID riid, void** out) override {
        return shim_answer(this, iid_is(riid, IID_IUnknown) || iid_is(riid, IID_IDXGIOutput), out);
    }
    HRESULT WaitForVBlank() override {
        HRESULT hr = shim_call("IDXGIOutput::WaitForVBlank");
        if (FAILED(hr)) return hr;
        SHIM_TRACE("WaitForVBlank");
        shim_display_wait(1);
        return S_OK;
    }
};

// Holds BufferCount committed textures created in the PRESENT state; Present advances the current
// index round-robin.
struct ShimSwapChain final : IDXGISwapChain3 {
    SHIM_REFCOUNTED(ShimSwapChain)
    DXGI_SWAP_CHAIN_DESC1 desc;
    HWND window;
    ShimResource* buffers[SHIM_SWAP_BUFFERS_MAX];
    u32 current;
    ShimSwapChain(const DXGI_SWAP_CHAIN_DESC1* d, HWND w) : desc(*d), window(w), current(0) { MakeBuffers(); }
    void MakeBuffers() {
        D3D12_RESOURCE_DESC rd = {};
        rd.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
        rd.Width = KX_MAX(desc.Width, 1u);
        rd.Height = KX_MAX(desc.Height, 1u);
        rd.DepthOrArraySize = 1;
        rd.MipLevels = 1;
        rd.Format = desc.Format;
        rd.SampleDesc.Count = 1;
        rd.Flags = D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET;
        // Slots past BufferCount stay null, so Destroy and GetBuffer can test them.
        for (u32 i = 0; i < SHIM_SWAP_BUFFERS_MAX; ++i)
            buffers[i] = i < desc.BufferCount ? shim_new<ShimResource>(&rd, D3D12_HEAP_TYPE_DEFAULT, (u32)D3D12_RESOURCE_STATE_PRESENT,
                                                                         (u32)SHIM_COMMITTED, (ShimHeap*)nullptr, 0ull)
                                              : nullptr;
    }
    void Destroy() {
        for (u32 i = 0; i < SHIM_SWAP_BUFFERS_MAX; ++i)
            if (buffers[i]) buffers[i]->Release();
    }
    HRESULT QueryInterface(REFIID riid, void** out) override {
        return shim_answer(this,
                           iid_is(riid, IID_IUnknown) || iid_is(riid, IID_IDXGISwapChain1) ||
                               iid_is(riid, IID_IDXGISwapChain3),
                           out);
    }
    HRESULT GetBuffer(u32 index, REFIID riid, void** out) override {
        HRESULT hr = shim_call("IDXGISwapChain::GetBuffer");
        if (FAILED(hr)) return hr;
        if (index >= desc.BufferCount || !buffers[index]) return DXGI_ERROR_NOT_FOUND;
        // QueryInterface adds the caller's reference; the swap chain keeps its own.
        return buffers[index]->QueryInterface(riid, out);
    }
    HRESULT GetContainingOutput(IDXGIOutput** out) override {
        HRESULT hr = shim_call("IDXGISwapChain::GetContainingOutput");
        if (FAILED(hr)) return hr;
        if (!out) return E_INVALIDARG;
        *out = shim_new<ShimOutput>();
        // Each call makes a new output, and the caller holds its only reference.
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT Present(u32 interval, u32 flags) override {
        HRESULT hr = shim_call("IDXGISwapChain::Present");
        if (FAILED(hr)) return hr;
        SHIM_TRACE("Present % %", fa_u32(interval), fa_u32(flags));
        // Interval 0 returns without waiting; the index still advances.
        if (interval > 0) shim_display_wait(interval);
        current = (current + 1) % KX_MAX(desc.BufferCount, 1u);
        return S_OK;
    }
    HRESULT GetDesc1(DXGI_SWAP_CHAIN_DESC1* out) override {
        *out = desc;
        return S_OK;
    }
    HRESULT GetFrameStatistics(DXGI_FRAME_STATISTICS* out) override {
        HRESULT hr = shim_call("IDXGISwapChain::GetFrameStatistics");
        if (FAILED(hr)) return hr;
        memset(out, 0, sizeof *out);
        out->PresentCount = shim.present_count;
        out->PresentRefreshCount = shim.present_refresh_count;
        return S_OK;
    }
    HRESULT ResizeBuffers(u32 count, u32 width, u32 height, DXGI_FORMAT format, u32 flags) override {
        HRESULT hr = shim_call("IDXGISwapChain::ResizeBuffers");
        if (FAILED(hr)) return hr;
        for (u32 i = 0; i < SHIM_SWAP_BUFFERS_MAX; ++i) {
            // Resizing needs every buffer released by the caller. More than one reference means
            // something besides the swap chain still holds it.
            if (buffers[i] && __atomic_load_n(&buffers[i]->refs, __ATOMIC_ACQUIRE) > 1) {
                SHIM_ERROR("ResizeBuffers: buffer % is still referenced", fa_u32(i));
                return DXGI_ERROR_INVALID_CALL;
            }
        }
        if (count < 2 || count > SHIM_SWAP_BUFFERS_MAX || width == 0 || height == 0 ||
            width > D3D12_REQ_TEXTURE2D_U_OR_V_DIMENSION || height > D3D12_REQ_TEXTURE2D_U_OR_V_DIMENSION) {
            SHIM_ERROR("ResizeBuffers: % buffers of % x %", fa_u32(count), fa_u32(width), fa_u32(height));
            return E_INVALIDARG;
        }
        // Releases the old buffers, whose last references the check above left with the swap
        // chain, then makes new ones.
        Destroy();
        desc.BufferCount = count;
        desc.Width = width;
        desc.Height = height;
        desc.Format = format;
        desc.Flags = flags;
        current = 0;
        MakeBuffers();
        return S_OK;
    }
    u32 GetCurrentBackBufferIndex() override { return current; }
};

struct ShimAdapter final : IDXGIAdapter1 {
    SHIM_REFCOUNTED(ShimAdapter)
    D3d12ShimAdapter script;
    explicit ShimAdapter(const D3d12ShimAdapter* a) : script(*a) {}
    void Destroy() {}
    HRESULT QueryInterface(REFIID riid, void** out) override {
        return shim_answer(this, iid_is(riid, IID_IUnknown) || iid_is(riid, IID_IDXGIAdapter1), out);
    }
    HRESULT GetDesc1(DXGI_ADAPTER_DESC1* out) override {
        HRESULT hr = shim_call("IDXGIAdapter1::GetDesc1");
        if (FAILED(hr)) return hr;
        memset(out, 0, sizeof *out);
        const char* text = script.description ? script.description : "";
        // One character per wide slot, each byte widened, at most 127, so the last slot stays 0
        // from the memset.
        for (u32 i = 0; i < 127 && text[i]; ++i) out->Description[i] = (u8)text[i];
        out->VendorId = script.vendor_id;
        out->DeviceId = script.device_id;
        out->DedicatedVideoMemory = script.dedicated_video_memory;
        out->SharedSystemMemory = script.shared_system_memory;
        out->Flags = script.flags;
        return S_OK;
    }
    HRESULT CheckInterfaceSupport(REFGUID iface, i64* umd_version) override {
        HRESULT hr = shim_call("IDXGIAdapter1::CheckInterfaceSupport");
        if (FAILED(hr)) return hr;
        // Only the IDXGIDevice query succeeds, and only with a nonzero scripted driver version,
        // which is then reported.
        if (!iid_is(iface, IID_IDXGIDevice) || script.driver_version == 0) return DXGI_ERROR_UNSUPPORTED;
        if (umd_version) *umd_version = script.driver_version;
        return S_OK;
    }
};

struct ShimFactory final : IDXGIFactory6 {
    SHIM_REFCOUNTED(ShimFactory)
    void Destroy() {}
    HRESULT QueryInterface(REFIID riid, void** out) override {
        return shim_answer(this,
                           iid_is(riid, IID_IUnknown) || iid_is(riid, IID_IDXGIFactory4) ||
                               iid_is(riid, IID_IDXGIFactory6),
                           out);
    }
    HRESULT EnumAdapters1(u32 index, IDXGIAdapter1** out) override {
        HRESULT hr = shim_call("IDXGIFactory::EnumAdapters1");
        if (FAILED(hr)) return hr;
        if (index >= shim.adapter_count) return DXGI_ERROR_NOT_FOUND;
        *out = shim_new<ShimAdapter>(&shim.adapters[index]);
        // Each call makes a new adapter from the scripted table, and the caller holds its only
        // reference.
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT EnumAdapterByGpuPreference(u32 index, u32, REFIID riid, void** out) override {
        HRESULT hr = shim_call("IDXGIFactory6::EnumAdapterByGpuPreference");
        if (FAILED(hr)) return hr;
        if (index >= shim.adapter_count) return DXGI_ERROR_NOT_FOUND;
        ShimAdapter* a = shim_new<ShimAdapter>(&shim.adapters[index]);
        if (!a) return E_OUTOFMEMORY;
        hr = a->QueryInterface(riid, out);
        // Drops the creation reference; only the one QueryInterface added stays with the caller.
        a->Release();
        return hr;
    }
    HRESULT CreateSwapChainForHwnd(IUnknown* queue, HWND window, const DXGI_SWAP_CHAIN_DESC1* desc, const void*,
                                   IUnknown*, IDXGISwapChain1** out) override {
        HRESULT hr = shim_call("IDXGIFactory::CreateSwapChainForHwnd");
        if (FAILED(hr)) return hr;
        // Needs a queue, a window and 2 to 16 buffers.
        if (!queue || window == 0 || desc->BufferCount < 2 || desc->BufferCount > SHIM_SWAP_BUFFERS_MAX) {
            SHIM_ERROR("CreateSwapChainForHwnd: no queue, no window or % buffers", fa_u32(desc->BufferCount));
            return E_INVALIDARG;
        }
        *out = shim_new<ShimSwapChain>(desc, window);
        return *out ? S_OK : E_OUTOFMEMORY;
    }
};

static b32 shim_placeholder_size(const void* address, u64* size);


// ---------------------------------------------------------------------------------------------
// Blobs, root signatures and pipeline states

struct ShimBlob final : ID3DBlob {
    // A blob owns a copy of its bytes, with at least one byte allocated, so even a 0-byte blob has
    // a pointer.
    SHIM_REFCOUNTED(ShimBlob)
    u8* bytes;
    u64 size;
    ShimBlob(const void* data, u64 n) : size(n) {
        bytes = (u8*)shim_alloc(KX_MAX(n, 1ull));
        if (bytes && n) memcpy(bytes, data, n);
    }
    void Destroy() {
        if (bytes) shim_free(bytes);
    }
    HRESULT QueryInterface(REFIID riid, void** out) override {
        return shim_answer(this, iid_is(riid, IID_IUnknown) || iid_is(riid, IID_ID3DBlob), out);
    }
    void* GetBufferPointer() override { return bytes; }
    u64 GetBufferSize() override { return size; }
};

// Releases a blob whose copy could not be allocated, so callers only ever see null for failure.
static ID3DBlob* shim_blob(const void* data, u64 n) {
    ShimBlob* b = shim_new<ShimBlob>(data, n);
    if (b && !b->bytes) {
        b->Release();
        return nullptr;
    }
    return b;
}

// Serialized root signatures start with SHIM_RS_MAGIC; the limits bound both serialization and
// decoding.
enum : u32 { SHIM_RS_MAGIC = 0x5352584Bu, SHIM_RS_MAX_PARAMS = 256, SHIM_RS_MAX_RANGES = 256, SHIM_RS_MAX_SAMPLERS = 256 };

// One register range a root signature binds: kind 0 SRV, 1 UAV, 2 CBV, 3 sampler.
struct ShimBindingRange {
    u32 kind, space, first;
    u64 end;  // one past the last register
    u32 visibility;
};

// Two bindings conflict only if some shader stage sees both: ALL overlaps everything, otherwise
// the stages must be equal.
static b32 shim_visibility_overlaps(u32 a, u32 b) {
    return a == D3D12_SHADER_VISIBILITY_ALL || b == D3D12_SHADER_VISIBILITY_ALL || a == b;
}

// Maps a root descriptor type to its range kind; any other type maps to CBV.
static u32 shim_root_kind(u32 type) {
    if (type == D3D12_ROOT_PARAMETER_TYPE_SRV) return D3D12_DESCRIPTOR_RANGE_TYPE_SRV;
    if (type == D3D12_ROOT_PARAMETER_TYPE_UAV) return D3D12_DESCRIPTOR_RANGE_TYPE_UAV;
    return D3D12_DESCRIPTOR_RANGE_TYPE_CBV;
}

// Counts every Put but stores only within capacity, so a null buffer with capacity 0 measures the
// encoding.
struct ShimWords {
    u32* words;
    u32 count, capacity;
    void Put(u32 w) {
        if (count < capacity) words[count] = w;
        count++;
    }
    void PutF(f32 f) {
        u32 w;
        memcpy(&w, &f, 4);
        Put(w);
    }
};

// Encodes the description; words null measures. Returns the number of words.
static u32 shim_encode_root_signature(const D3D12_ROOT_SIGNATURE_DESC* d, u32* words, u32 capacity) {
    // The layout is magic, version, flags, parameter count, sampler count, then per parameter its
    // type and visibility followed by 5 words per range, 3 for constants or 2 for a root
    // descriptor, then 13 words per sampler. Example: one CBV parameter and no samplers take 5 + 2
    // + 2 = 9 words.
    ShimWords w = {words, 0, capacity};
    w.Put(SHIM_RS_MAGIC);
    w.Put(D3D_ROOT_SIGNATURE_VERSION_1_0);
    w.Put(d->Flags);
    w.Put(d->NumParameters);
    w.Put(d->NumStaticSamplers);
    for (u32 i = 0; i < d->NumParameters; ++i) {
        const D3D12_ROOT_PARAMETER* p = &d->pParameters[i];
        w.Put(p->ParameterType);
        w.Put(p->ShaderVisibility);
        if (p->ParameterType == D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE) {
            w.Put(p->DescriptorTable.NumDescriptorRanges);
            for (u32 r = 0; r < p->DescriptorTable.NumDescriptorRanges; ++r) {
                const D3D12_DESCRIPTOR_RANGE* g = &p->DescriptorTable.pDescriptorRanges[r];
                w.Put(g->RangeType);
                w.Put(g->NumDescriptors);
                w.Put(g->BaseShaderRegister);
                w.Put(g->RegisterSpace);
                w.Put(g->OffsetInDescriptorsFromTableStart);
            }
        } else if (p->ParameterType == D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS) {
            w.Put(p->Constants.ShaderRegister);
            w.Put(p->Constants.RegisterSpace);
            w.Put(p->Constants.Num32BitValues);
        } else {
            w.Put(p->Descriptor.ShaderRegister);
            w.Put(p->Descriptor.RegisterSpace);
        }
    }
    for (u32 i = 0; i < d->NumStaticSamplers; ++i) {
        const D3D12_STATIC_SAMPLER_DESC* s = &d->pStaticSamplers[i];
        w.Put(s->Filter);
        w.Put(s->AddressU);
        w.Put(s->AddressV);
        w.Put(s->AddressW);
        w.PutF(s->MipLODBias);
        w.Put(s->MaxAnisotropy);
        w.Put(s->ComparisonFunc);
        w.Put(s->BorderColor);
        w.PutF(s->MinLOD);
        w.PutF(s->MaxLOD);
        w.Put(s->ShaderRegister);
        w.Put(s->RegisterSpace);
        w.Put(s->ShaderVisibility);
    }
    return w.count;
}

static HRESULT shim_serialize_error(ID3DBlob** error, const char* text) {
    if (error) *error = shim_blob(text, strlen(text) + 1);
    return E_INVALIDARG;
}

HRESULT D3D12SerializeRootSignature(const D3D12_ROOT_SIGNATURE_DESC* d, u32 version, ID3DBlob** blob, ID3DBlob** error) {
    // Outputs are cleared first, so every failure leaves them null except for an error blob.
    if (blob) *blob = nullptr;
    if (error) *error = nullptr;
    HRESULT hr = shim_call("D3D12SerializeRootSignature");
    if (FAILED(hr)) return hr;
    if (!d || !blob) return E_INVALIDARG;
    if (version != D3D_ROOT_SIGNATURE_VERSION_1_0) return shim_serialize_error(error, "unsupported root signature version");
    if ((d->NumParameters && !d->pParameters) || (d->NumStaticSamplers && !d->pStaticSamplers))
        return shim_serialize_error(error, "missing parameter or sampler array");
    if (d->NumParameters > SHIM_RS_MAX_PARAMS || d->NumStaticSamplers > SHIM_RS_MAX_SAMPLERS)
        return shim_serialize_error(error, "too many parameters or static samplers");
    // One binding per root descriptor or constant, per table range and per static sampler, bounded
    // by the maxima checked above.
    ShimBindingRange ranges[SHIM_RS_MAX_PARAMS + SHIM_RS_MAX_RANGES + SHIM_RS_MAX_SAMPLERS];
    u32 range_count = 0, table_ranges = 0, cost = 0;
    for (u32 i = 0; i < d->NumParameters; ++i) {
        const D3D12_ROOT_PARAMETER* p = &d->pParameters[i];
        switch (p->ParameterType) {
            case D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE: {
                // The cost in DWORDs is 1 per table, 1 per constant word and 2 per root
                // descriptor, with at most 64. Example: 2 tables, 4 constant words and 3 CBVs cost
                // 2 + 4 + 6 = 12.
                cost += 1;
                const D3D12_ROOT_DESCRIPTOR_TABLE* t = &p->DescriptorTable;
                if (t->NumDescriptorRanges == 0 || !t->pDescriptorRanges)
                    return shim_serialize_error(error, "descriptor table without ranges");
                table_ranges += t->NumDescriptorRanges;
                if (table_ranges > SHIM_RS_MAX_RANGES) return shim_serialize_error(error, "too many descriptor ranges");
                for (u32 r = 0; r < t->NumDescriptorRanges; ++r) {
                    const D3D12_DESCRIPTOR_RANGE* g = &t->pDescriptorRanges[r];
                    if (g->RangeType > D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER || g->NumDescriptors == 0)
                        return shim_serialize_error(error, "invalid descriptor range");
                    // An unbounded range ends at 2^33, so it overlaps every later register of its
                    // kind and space.
                    const u64 n = g->NumDescriptors == 0xFFFFFFFFu ? (1ull << 33) : g->NumDescriptors;
                    ranges[range_count++] = {g->RangeType, g->RegisterSpace, g->BaseShaderRegister,
                                             (u64)g->BaseShaderRegister + n, p->ShaderVisibility};
                }
                break;
            }
            case D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS:
                cost += p->Constants.Num32BitValues;
                ranges[range_count++] = {D3D12_DESCRIPTOR_RANGE_TYPE_CBV, p->Constants.RegisterSpace,
                                         p->Constants.ShaderRegister, (u64)p->Constants.ShaderRegister + 1,
                                         p->ShaderVisibility};
                break;
            case D3D12_ROOT_PARAMETER_TYPE_CBV:
            case D3D12_ROOT_PARAMETER_TYPE_SRV:
            case D3D12_ROOT_PARAMETER_TYPE_UAV:
                cost += 2;
                ranges[range_count++] = {shim_root_kind(p->ParameterType), p->Descriptor.RegisterSpace,
                                         p->Descriptor.ShaderRegister, (u64)p->Descriptor.ShaderRegister + 1,
                                         p->ShaderVisibility};
                break;
            default: return shim_serialize_error(error, "invalid root parameter type");
        }
    }
    if (cost > D3D12_MAX_ROOT_COST) return shim_serialize_error(error, "root signature cost above 64 DWORDs");
    for (u32 i = 0; i < d->NumStaticSamplers; ++i) {
        const D3D12_STATIC_SAMPLER_DESC* s = &d->pStaticSamplers[i];
        ranges[range_count++] = {D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER, s->RegisterSpace, s->ShaderRegister,
                                 (u64)s->ShaderRegister + 1, s->ShaderVisibility};
    }
    // Checks every pair of bindings; the array holds at most 768 of them.
    for (u32 i = 0; i < range_count; ++i)
        for (u32 j = i + 1; j < range_count; ++j) {
            const ShimBindingRange* a = &ranges[i];
            const ShimBindingRange* b = &ranges[j];
            if (a->kind == b->kind && a->space == b->space && a->first < b->end && b->first < a->end &&
                shim_visibility_overlaps(a->visibility, b->visibility))
                return shim_serialize_error(error, "two bindings overlap in one register space");
        }
    // Measured first with a null buffer, then written into a buffer of exactly that size.
    const u32 words = shim_encode_root_signature(d, nullptr, 0);
    u32* data = (u32*)shim_alloc((u64)words * 4);
    if (!data) return E_OUTOFMEMORY;
    shim_encode_root_signature(d, data, words);
    *blob = shim_blob(data, (u64)words * 4);
    shim_free(data);
    return *blob ? S_OK : E_OUTOFMEMORY;
}

// Holds the serialized bytes and, after them in the same allocation, the decoded parameter, range
// and sampler arrays that desc points into.
struct ShimRootSignature final : ID3D12RootSignature {
    SHIM_REFCOUNTED(ShimRootSignature)
    D3D12_ROOT_SIGNATURE_DESC desc;
    u8* bytes;  // the serialized form, then the decoded arrays
    u64 size;
    ShimRootSignature() : desc(), bytes(nullptr), size(0) {}
    void Destroy() {
        if (bytes) shim_free(bytes);
    }
    HRESULT QueryInterface(REFIID riid, void** out) override {
        return shim_answer(this, iid_is(riid, IID_IUnknown) || iid_is(riid, IID_ID3D12RootSignature), out);
    }
    // Decodes bytes made by D3D12SerializeRootSignature; false for anything else.
    b32 Decode(const void* data, u64 n) {
        // Needs at least the 5 header words, whole words only, and at most 1 MiB.
        if (n < 20 || n % 4 || n > (1u << 20)) return 0;
        const u32* w = (const u32*)data;
        const u64 count = n / 4;
        if (w[0] != SHIM_RS_MAGIC || w[1] != D3D_ROOT_SIGNATURE_VERSION_1_0) return 0;
        const u32 params = w[3], samplers = w[4];
        if (params > SHIM_RS_MAX_PARAMS || samplers > SHIM_RS_MAX_SAMPLERS) return 0;
        // Range space is reserved at the maximum, because the range count is only known while
        // decoding.
        const u64 arrays = sizeof(D3D12_ROOT_PARAMETER) * params + sizeof(D3D12_DESCRIPTOR_RANGE) * SHIM_RS_MAX_RANGES +
                           sizeof(D3D12_STATIC_SAMPLER_DESC) * samplers;
        // The bytes are padded to 16, so the arrays that follow are aligned.
        bytes = (u8*)shim_alloc(((n + 15) & ~15ull) + arrays);
        if (!bytes) return 0;
        size = n;
        memcpy(bytes, data, n);
        return DecodeArrays(w, count, params, samplers);
    }
    b32 DecodeArrays(const u32* w, u64 count, u32 params, u32 samplers) {
        u8* base = bytes + ((size + 15) & ~15ull);
        D3D12_ROOT_PARAMETER* p = (D3D12_ROOT_PARAMETER*)base;
        D3D12_DESCRIPTOR_RANGE* r = (D3D12_DESCRIPTOR_RANGE*)(p + params);
        D3D12_STATIC_SAMPLER_DESC* s = (D3D12_STATIC_SAMPLER_DESC*)(r + SHIM_RS_MAX_RANGES);
        // Word 5 is the first after the header.
        u64 at = 5;
        u32 used = 0;
        for (u32 i = 0; i < params; ++i) {
            // Every read is bounds-checked against count beforehand, so truncated input is refused
            // instead of read past.
            if (at + 2 > count) return 0;
            memset(&p[i], 0, sizeof p[i]);
            p[i].ParameterType = w[at++];
            p[i].ShaderVisibility = w[at++];
            if (p[i].ParameterType == D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE) {
                if (at + 1 > count) return 0;
                const u32 n = w[at++];
                // The range total across all tables stays within the reserved SHIM_RS_MAX_RANGES.
                if (n > SHIM_RS_MAX_RANGES - used || at + 5ull * n > count) return 0;
                p[i].DescriptorTable.NumDescriptorRanges = n;
                p[i].DescriptorTable.pDescriptorRanges = r + used;
                for (u32 k = 0; k < n; ++k, ++used) {
                    r[used] = {w[at], w[at + 1], w[at + 2], w[at + 3], w[at + 4]};
                    at += 5;
                }
            } else if (p[i].ParameterType == D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS) {
                if (at + 3 > count) return 0;
                p[i].Constants = {w[at], w[at + 1], w[at + 2]};
                at += 3;
            } else if (p[i].ParameterType <= D3D12_ROOT_PARAMETER_TYPE_UAV) {
                if (at + 2 > count) return 0;
                p[i].Descriptor = {w[at], w[at + 1]};
                at += 2;
            } else {
                return 0;
            }
        }
        // The samplers must end the data exactly; extra or missing words refuse the bytes.
        if (at + 13ull * samplers != count) return 0;
        for (u32 i = 0; i < samplers; ++i, at += 13) {
            D3D12_STATIC_SAMPLER_DESC* d = &s[i];
            d->Filter = w[at];
            d->AddressU = w[at + 1];
            d->AddressV = w[at + 2];
            d->AddressW = w[at + 3];
            memcpy(&d->MipLODBias, &w[at + 4], 4);
            d->MaxAnisotropy = w[at + 5];
            d->ComparisonFunc = w[at + 6];
            d->BorderColor = w[at + 7];
            memcpy(&d->MinLOD, &w[at + 8], 4);
            memcpy(&d->MaxLOD, &w[at + 9], 4);
            d->ShaderRegister = w[at + 10];
            d->RegisterSpace = w[at + 11];
            d->ShaderVisibility = w[at + 12];
        }
        // Word 2 holds the flags; an empty array is given as null.
        desc = {params, params ? p : nullptr, samplers, samplers ? s : nullptr, w[2]};
        return 1;
    }
};

// The decoded description a root signature holds; null for null.
const D3D12_ROOT_SIGNATURE_DESC* d3d12_shim_root_signature_desc(ID3D12RootSignature* rs) {
    return rs ? &((ShimRootSignature*)rs)->desc : nullptr;
}

enum : u32 { SHIM_PSO_MAGIC = 0x4F53504Bu };

// A cached blob: magic, the description's key, the adapter and the driver it was made on.
struct ShimCachedBlob {
    u32 magic;
    u32 vendor_id;
    u64 key;
    u32 device_id;
    u32 pad;
    i64 driver_version;
};

// Keeps the graphics description for draw checks, whether the state came from a cache blob, the
// blob it hands out and the name programs are looked up by.
struct ShimPipelineState final : ID3D12PipelineState {
    SHIM_REFCOUNTED(ShimPipelineState)
    D3D12_GRAPHICS_PIPELINE_STATE_DESC graphics;
    b32 is_graphics;
    b32 from_cache;
    ShimCachedBlob cached;
    const char* program;  // the reference program's name, or null
    ShimPipelineState() : graphics(), is_graphics(0), from_cache(0), cached(), program(nullptr) {}
    void Destroy() {}
    HRESULT QueryInterface(REFIID riid, void** out) override {
        return shim_answer(this, iid_is(riid, IID_IUnknown) || iid_is(riid, IID_ID3D12PipelineState), out);
    }
    HRESULT GetCachedBlob(ID3DBlob** out) override {
        HRESULT hr = shim_call("ID3D12PipelineState::GetCachedBlob");
        if (FAILED(hr)) return hr;
        *out = shim_blob(&cached, sizeof cached);
        // The blob holds the ShimCachedBlob bytes, which MakeState compares on a later creation.
        return *out ? S_OK : E_OUTOFMEMORY;
    }
};

const D3D12_GRAPHICS_PIPELINE_STATE_DESC* d3d12_shim_graphics_state_desc(ID3D12PipelineState* state) {
    ShimPipelineState* s = (ShimPipelineState*)state;
    // Null for compute states, which is how Dispatch tells the two kinds apart.
    return s && s->is_graphics ? &s->graphics : nullptr;
}
b32 d3d12_shim_state_from_cache(ID3D12PipelineState* state) { return state && ((ShimPipelineState*)state)->from_cache; }

// The pointer is kept, not copied, so the name must stay alive while programs are looked up.
void d3d12_shim_name_pipeline(ID3D12PipelineState* state, const char* name) {
    if (state) ((ShimPipelineState*)state)->program = name;
}

// One table of names for both kinds: an entry goes when neither program is left.
static void shim_register(const char* name, D3d12ShimProgramFn fn, void* user, D3d12ShimDrawProgramFn draw_fn,
                          void* draw_user, b32 draw) {
    shim_lock();
    u32 i = 0;
    while (i < shim.program_count && strcmp(shim.programs[i].name, name) != 0) ++i;
    // A null function removes that kind. The entry itself goes, by swap-remove, only when both
    // kinds are gone.
    const b32 removing = draw ? !draw_fn : !fn;
    if (removing) {
        if (i < shim.program_count) {
            if (draw) shim.programs[i].draw_fn = nullptr;
            else shim.programs[i].fn = nullptr;
            if (!shim.programs[i].fn && !shim.programs[i].draw_fn) shim.programs[i] = shim.programs[--shim.program_count];
        }
    } else if (i < shim.program_count || shim.program_count < D3D12_SHIM_MAX_PROGRAMS) {
        if (i == shim.program_count) {
            ++shim.program_count;
            memset(&shim.programs[i], 0, sizeof shim.programs[i]);
        }
        shim.programs[i].name = name;
        if (draw) {
            shim.programs[i].draw_fn = draw_fn;
            shim.programs[i].draw_user = draw_user;
        } else {
            shim.programs[i].fn = fn;
            shim.programs[i].user = user;
        }
    }
    shim_unlock();
}

void d3d12_shim_register_program(const char* name, D3d12ShimProgramFn fn, void* user) {
    shim_register(name, fn, user, nullptr, nullptr, 0);
}
void d3d12_shim_register_draw_program(const char* name, D3d12ShimDrawProgramFn fn, void* user) {
    shim_register(name, nullptr, nullptr, fn, user, 1);
}

template <typename T>
static void shim_program_views(const D3D12_ROOT_SIGNATURE_DESC* rs, const u64* root_args, T* out);

// Runs the reference program of an executed dispatch's pipeline state, when it has one.
static void shim_run_program(const ShimCommand* c) {
    const ShimPipelineState* state = (const ShimPipelineState*)(ID3D12PipelineState*)c->x;
    if (!state || !state->program) return;
    D3d12ShimProgramFn fn = nullptr;
    void* user = nullptr;
    shim_lock();
    // Looked up by name on each run, so a registration made after the state was named still
    // applies.
    for (u32 i = 0; i < shim.program_count; ++i)
        if (strcmp(shim.programs[i].name, state->program) == 0) {
            fn = shim.programs[i].fn;
            user = shim.programs[i].user;
        }
    shim_unlock();
    const D3D12_ROOT_SIGNATURE_DESC* rs = d3d12_shim_root_signature_desc((ID3D12RootSignature*)c->y);
    // A run needs both a registered compute function and a decoded root signature.
    if (!fn || !rs) return;
    D3d12ShimDispatch d = {};
    for (u32 k = 0; k < 3; ++k) d.groups[k] = c->words[k];
    shim_program_views(rs, c->root_args, &d);
    fn(&d, user);
}

// The root arguments of a dispatch or draw as the programs see them, in the root signature's order
// by kind.
template <typename T>
static void shim_program_views(const D3D12_ROOT_SIGNATURE_DESC* rs, const u64* root_args, T* out) {
    T& d = *out;
    // Root arguments are walked in parameter order and split by kind into constant, read and write
    // buffer views and texture views. Each list is capped at D3D12_SHIM_PROGRAM_VIEWS.
    for (u32 i = 0; i < rs->NumParameters && i < SHIM_MAX_ROOT_ARGS; ++i) {
        const u64 arg = root_args[i];
        switch (rs->pParameters[i].ParameterType) {
            case D3D12_ROOT_PARAMETER_TYPE_CBV:
                if (d.constant_count < D3D12_SHIM_PROGRAM_VIEWS) d.constants[d.constant_count++] = shim_buffer_view(arg);
                break;
            case D3D12_ROOT_PARAMETER_TYPE_SRV:
                if (d.read_count < D3D12_SHIM_PROGRAM_VIEWS) d.reads[d.read_count++] = shim_buffer_view(arg);
                break;
            case D3D12_ROOT_PARAMETER_TYPE_UAV:
                if (d.write_count < D3D12_SHIM_PROGRAM_VIEWS) d.writes[d.write_count++] = shim_buffer_view(arg);
                break;
            case D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE: {
                // A table always takes a texture slot, so slots keep table order; a table that
                // does not name an SRV leaves its slot zeroed.
                if (d.texture_count == D3D12_SHIM_PROGRAM_VIEWS) break;
                D3d12ShimTextureView* t = &d.textures[d.texture_count++];
                u64 room = 0;
                const ShimDescriptor* desc = arg ? shim_gpu_descriptor_at(arg, &room) : nullptr;
                if (!desc || desc->kind != 3 || !desc->resource) break;
                D3D12_TEXTURE_COPY_LOCATION l = {};
                l.pResource = (ID3D12Resource*)desc->resource;
                l.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
                ShimTexels texels = {};
                // Only subresource 0 of the SRV's resource is shown, with any pending clear
                // written first.
                if (!shim_texels_of(&l, &texels)) break;
                t->texels = texels.base;
                t->width = texels.width;
                t->height = texels.height;
                t->row_pitch = texels.row_pitch;
                t->format = ((const ShimResource*)desc->resource)->desc.Format;
                break;
            }
            default: break;
        }
    }
}

// A bound attachment's host memory (mip `mip` of slice 0).
static D3d12ShimAttachment shim_attachment(const ShimBoundView* v) {
    D3d12ShimAttachment a = {};
    if (!v->resource) return a;
    D3D12_TEXTURE_COPY_LOCATION l = {};
    l.pResource = (ID3D12Resource*)v->resource;
    l.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    l.SubresourceIndex = v->mip;
    ShimTexels texels = {};
    // Settles a pending clear, so the program sees the cleared texels.
    if (!shim_texels_of(&l, &texels)) return a;
    a.texels = texels.base;
    a.width = texels.width;
    a.height = texels.height;
    a.row_pitch = texels.row_pitch;
    a.format = v->format;
    return a;
}

// Runs the draw program of an executed draw's pipeline state, when it has one.
static void shim_run_draw_program(const ShimCommand* c) {
    const ShimPipelineState* state = (const ShimPipelineState*)(ID3D12PipelineState*)c->x;
    if (!state || !state->program) return;
    D3d12ShimDrawProgramFn fn = nullptr;
    void* user = nullptr;
    shim_lock();
    for (u32 i = 0; i < shim.program_count; ++i)
        if (strcmp(shim.programs[i].name, state->program) == 0) {
            fn = shim.programs[i].draw_fn;
            user = shim.programs[i].draw_user;
        }
    shim_unlock();
    const D3D12_ROOT_SIGNATURE_DESC* rs = d3d12_shim_root_signature_desc((ID3D12RootSignature*)c->y);
    if (!fn || !rs) return;
    D3d12ShimDraw d = {};
    // Indexed draws keep the base vertex and first instance in words 3 and 4; plain draws keep the
    // first instance in word 3.
    d.indexed = c->op == SHIM_CMD_DRAW_INDEXED;
    d.count = c->words[0];
    d.instances = c->words[1];
    d.first = c->words[2];
    d.base_vertex = d.indexed ? (i32)c->words[3] : 0;
    d.first_instance = d.indexed ? c->words[4] : c->words[3];
    memcpy(d.push, c->push, sizeof d.push);
    d.push_count = c->push_count;
    if (d.indexed && c->index_address) {
        d.index_buffer = shim_buffer_view(c->index_address);
        // The index view is capped at the size the index buffer view declared.
        if (d.index_buffer.size > c->index_size) d.index_buffer.size = c->index_size;
        d.index_format = c->index_format;
    }
    shim_program_views(rs, c->root_args, &d);
    // At most 8 colour targets are handed over; the depth view sits in views[8].
    d.target_count = c->a < 8 ? c->a : 8;
    for (u32 i = 0; i < d.target_count; ++i) d.targets[i] = shim_attachment(&c->views[i]);
    if (c->b) d.depth = shim_attachment(&c->views[8]);
    fn(&d, user);
}

// The key covers the bytecode length and, when present, the bytecode bytes.
static u64 shim_hash_shader(u64 h, const D3D12_SHADER_BYTECODE* code) {
    h = fnv1a64_continue(h, &code->BytecodeLength, sizeof code->BytecodeLength);
    return code->pShaderBytecode ? fnv1a64_continue(h, code->pShaderBytecode, code->BytecodeLength) : h;
}
// Hashes the serialized bytes, so equal signatures give equal keys whatever object holds them.
static u64 shim_hash_root(u64 h, ID3D12RootSignature* rs) {
    ShimRootSignature* r = (ShimRootSignature*)rs;
    return fnv1a64_continue(h, r->bytes, r->size);
}

// Creates every object type, answering from the adapter description it was made with. Creation
// methods count the call, validate, build the object and return it through shim_hand_out.
struct ShimDevice final : ID3D12Device3 {
    SHIM_REFCOUNTED(ShimDevice)
    D3d12ShimAdapter adapter;
    explicit ShimDevice(const D3d12ShimAdapter* a) : adapter(*a) {}
    void Destroy() {}
    HRESULT QueryInterface(REFIID riid, void** out) override {
        // ID3D12Device3 is offered only when the adapter scripts existing-heap support.
        const b32 device3 = iid_is(riid, IID_ID3D12Device3) && adapter.existing_heaps;
        return shim_answer(this, iid_is(riid, IID_IUnknown) || iid_is(riid, IID_ID3D12Device) || device3, out);
    }
    HRESULT CheckFeatureSupport(D3D12_FEATURE feature, void* data, u32 size) override {
        HRESULT hr = shim_call("ID3D12Device::CheckFeatureSupport");
        if (FAILED(hr)) return hr;
        switch (feature) {
            case D3D12_FEATURE_D3D12_OPTIONS: {
                if (size != sizeof(D3D12_FEATURE_DATA_D3D12_OPTIONS)) return E_INVALIDARG;
                D3D12_FEATURE_DATA_D3D12_OPTIONS* o = (D3D12_FEATURE_DATA_D3D12_OPTIONS*)data;
                memset(o, 0, sizeof *o);
                o->TiledResourcesTier = adapter.tiled_resources_tier;
                o->ResourceBindingTier = adapter.resource_binding_tier;
                // The resource heap tier is always 2.
                o->ResourceHeapTier = 2;
                return S_OK;
            }
            case D3D12_FEATURE_ARCHITECTURE: {
                if (size != sizeof(D3D12_FEATURE_DATA_ARCHITECTURE)) return E_INVALIDARG;
                D3D12_FEATURE_DATA_ARCHITECTURE* a = (D3D12_FEATURE_DATA_ARCHITECTURE*)data;
                a->TileBasedRenderer = 0;
                a->UMA = (i32)adapter.uma;
                a->CacheCoherentUMA = (i32)adapter.uma;
                return S_OK;
            }
            case D3D12_FEATURE_EXISTING_HEAPS: {
                if (size != sizeof(D3D12_FEATURE_DATA_EXISTING_HEAPS)) return E_INVALIDARG;
                ((D3D12_FEATURE_DATA_EXISTING_HEAPS*)data)->Supported = (i32)adapter.existing_heaps;
                return S_OK;
            }
        }
        // Unknown features fail with E_INVALIDARG.
        return E_INVALIDARG;
    }
    HRESULT CreateCommandQueue(const D3D12_COMMAND_QUEUE_DESC* desc, REFIID riid, void** out) override {
        HRESULT hr = shim_call("ID3D12Device::CreateCommandQueue");
        if (FAILED(hr)) return hr;
        return shim_hand_out(shim_new<ShimQueue>(desc), riid, out);
    }
    HRESULT CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE type, REFIID riid, void** out) override {
        HRESULT hr = shim_call("ID3D12Device::CreateCommandAllocator");
        if (FAILED(hr)) return hr;
        return shim_hand_out(shim_new<ShimAllocator>(type), riid, out);
    }
    HRESULT CreateCommandList(u32, D3D12_COMMAND_LIST_TYPE type, ID3D12CommandAllocator* allocator, IUnknown*,
                              REFIID riid, void** out) override {
        HRESULT hr = shim_call("ID3D12Device::CreateCommandList");
        if (FAILED(hr)) return hr;
        // A list needs an allocator of its own type.
        if (!allocator || ((ShimAllocator*)allocator)->type != type) {
            SHIM_ERROR("CreateCommandList: the allocator is missing or of another type", fa_u32(type));
            return E_INVALIDARG;
        }
        return shim_hand_out(shim_new<ShimCommandList>(type, allocator), riid, out);
    }
    HRESULT CreateFence(u64 initial, u32, REFIID riid, void** out) override {
        HRESULT hr = shim_call("ID3D12Device::CreateFence");
        if (FAILED(hr)) return hr;
        return shim_hand_out(shim_new<ShimFence>(initial), riid, out);
    }
    HRESULT CreateDescriptorHeap(const D3D12_DESCRIPTOR_HEAP_DESC* desc, REFIID riid, void** out) override {
        HRESULT hr = shim_call("ID3D12Device::CreateDescriptorHeap");
        if (FAILED(hr)) return hr;
        if (desc->NumDescriptors == 0 ||
            ((desc->Flags & D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE) &&
             (desc->Type == D3D12_DESCRIPTOR_HEAP_TYPE_RTV || desc->Type == D3D12_DESCRIPTOR_HEAP_TYPE_DSV))) {
            SHIM_ERROR("CreateDescriptorHeap: % descriptors of type %", fa_u32(desc->NumDescriptors), fa_u32(desc->Type));
            return E_INVALIDARG;
        }
        ShimDescriptorHeap* heap = shim_new<ShimDescriptorHeap>(desc);
        if (heap && !heap->descriptors) {
            // Host memory ran out: no heap, rather than one whose handles point at address 0.
            heap->Release();
            heap = nullptr;
        }
        return shim_hand_out(heap, riid, out);
    }
    // Every descriptor type shares the 32-byte slot size.
    u32 GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE) override { return SHIM_DESCRIPTOR_BYTES; }
    void CreateRenderTargetView(ID3D12Resource* resource, const D3D12_RENDER_TARGET_VIEW_DESC* desc,
                                D3D12_CPU_DESCRIPTOR_HANDLE dest) override {
        (void)shim_call("ID3D12Device::CreateRenderTargetView");
        ShimDescriptor* d = shim_descriptor_at("CreateRenderTargetView", dest.ptr);
        if (!d) return;
        d->resource = resource;
        // A null view description stores format 0 and mip 0.
        d->format = desc ? (u32)desc->Format : 0u;
        d->kind = 1;
        d->mip = desc ? desc->MipSlice : 0u;
        d->flags = 0;
    }
    void CreateUnorderedAccessView(ID3D12Resource* resource, ID3D12Resource*, const D3D12_UNORDERED_ACCESS_VIEW_DESC* desc,
                                   D3D12_CPU_DESCRIPTOR_HANDLE dest) override {
        (void)shim_call("ID3D12Device::CreateUnorderedAccessView");
        ShimDescriptor* d = shim_descriptor_at("CreateUnorderedAccessView", dest.ptr);
        if (!d) return;
        ShimResource* r = (ShimResource*)resource;
        // A UAV needs a resource made with ALLOW_UNORDERED_ACCESS and a mip that exists. A null
        // resource is written as an empty UAV.
        if (r && (!(r->desc.Flags & D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS) ||
                  (desc && desc->MipSlice >= shim_mip_count(&r->desc)))) {
            SHIM_ERROR("CreateUnorderedAccessView: mip % of a resource without unordered access or that mip",
                       fa_u32(desc ? desc->MipSlice : 0));
            return;
        }
        d->resource = resource;
        d->format = desc ? (u32)desc->Format : 0u;
        d->kind = 4;
        d->mip = desc ? desc->MipSlice : 0u;
        d->flags = 0;
    }
    void CreateShaderResourceView(ID3D12Resource* resource, const D3D12_SHADER_RESOURCE_VIEW_DESC* desc,
                                  D3D12_CPU_DESCRIPTOR_HANDLE dest) override {
        (void)shim_call("ID3D12Device::CreateShaderResourceView");
        ShimDescriptor* d = shim_descriptor_at("CreateShaderResourceView", dest.ptr);
        if (!d) return;
        // The SRV's mip range must fit the resource; kind 3 is what programs read as a texture.
        if (resource && desc && desc->MostDetailedMip + desc->MipLevels > shim_mip_count(&((ShimResource*)resource)->desc)) {
            SHIM_ERROR("CreateShaderResourceView: mips % + % of a resource with %", fa_u32(desc->MostDetailedMip),
                       fa_u32(desc->MipLevels), fa_u32(shim_mip_count(&((ShimResource*)resource)->desc)));
            return;
        }
        d->resource = resource;
        d->format = desc ? (u32)desc->Format : 0u;
        d->kind = 3;
        d->mip = desc ? desc->MostDetailedMip : 0u;
        d->flags = 0;
    }
    void CreateDepthStencilView(ID3D12Resource* resource, const D3D12_DEPTH_STENCIL_VIEW_DESC* desc,
                                D3D12_CPU_DESCRIPTOR_HANDLE dest) override {
        (void)shim_call("ID3D12Device::CreateDepthStencilView");
        ShimDescriptor* d = shim_descriptor_at("CreateDepthStencilView", dest.ptr);
        if (!d) return;
        d->resource = resource;
        d->format = desc ? (u32)desc->Format : 0u;
        d->kind = 2;
        d->mip = desc ? desc->MipSlice : 0u;
        d->flags = desc ? desc->Flags : 0u;
    }
    HRESULT CreateCommittedResource(const D3D12_HEAP_PROPERTIES* heap, u32, const D3D12_RESOURCE_DESC* desc,
                                    u32 initial_state, const D3D12_CLEAR_VALUE*, REFIID riid, void** out) override {
        HRESULT hr = shim_call("ID3D12Device::CreateCommittedResource");
        if (FAILED(hr)) return hr;
        if (!shim_check_resource(desc)) return E_INVALIDARG;
        ShimResource* r = shim_new<ShimResource>(desc, heap->Type, initial_state, (u32)SHIM_COMMITTED, nullptr, 0ull);
        // A resource whose memory could not be allocated is released and reported as out of
        // memory.
        if (r && !r->bytes) {
            r->Release();
            return E_OUTOFMEMORY;
        }
        return shim_hand_out(r, riid, out);
    }
    HRESULT CreateQueryHeap(const D3D12_QUERY_HEAP_DESC* desc, REFIID riid, void** out) override {
        HRESULT hr = shim_call("ID3D12Device::CreateQueryHeap");
        if (FAILED(hr)) return hr;
        return shim_hand_out(shim_new<ShimQueryHeap>(desc), riid, out);
    }
    HRESULT CreateCommandSignature(const D3D12_COMMAND_SIGNATURE_DESC* desc, IUnknown*, REFIID riid,
                                   void** out) override {
        HRESULT hr = shim_call("ID3D12Device::CreateCommandSignature");
        if (FAILED(hr)) return hr;
        if (desc->NumArgumentDescs != 1 || !desc->pArgumentDescs) return E_INVALIDARG;
        return shim_hand_out(shim_new<ShimCommandSignature>(desc->ByteStride, desc->pArgumentDescs[0].Type), riid, out);
    }
    // Alignment is 4 KiB for small textures without render-target or depth flags, otherwise 64
    // KiB. Each size is rounded up and added. Example: a 100 KiB buffer takes 128 KiB at 64 KiB
    // alignment.
    D3D12_RESOURCE_ALLOCATION_INFO GetResourceAllocationInfo(u32, u32 count, const D3D12_RESOURCE_DESC* descs) override {
        D3D12_RESOURCE_ALLOCATION_INFO info = {0, D3D12_SMALL_RESOURCE_PLACEMENT_ALIGNMENT};
        for (u32 i = 0; i < count; ++i) {
            const D3D12_RESOURCE_DESC* d = &descs[i];
            const u64 bytes = shim_resource_bytes(d);
            const b32 small = d->Dimension != D3D12_RESOURCE_DIMENSION_BUFFER &&
                              !(d->Flags & (D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET | D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL)) &&
                              bytes <= D3D12_SMALL_RESOURCE_MAX_BYTES;
            const u64 align = small ? D3D12_SMALL_RESOURCE_PLACEMENT_ALIGNMENT : D3D12_DEFAULT_RESOURCE_PLACEMENT_ALIGNMENT;
            info.Alignment = KX_MAX(info.Alignment, align);
            info.SizeInBytes = (info.SizeInBytes + align - 1) / align * align + (bytes + align - 1) / align * align;
        }
        return info;
    }
    HRESULT GetDeviceRemovedReason() override { return shim.removed_reason; }
    // Footprints use the 256-byte row pitch and 512-byte placement alignment, unlike the tight
    // layout resources keep. Example: a 100x50 RGBA8 mip has 400-byte rows, pitch 512 and 25600
    // bytes.
    void GetCopyableFootprints(const D3D12_RESOURCE_DESC* d, u32 first, u32 count, u64 base,
                               D3D12_PLACED_SUBRESOURCE_FOOTPRINT* layouts, u32* row_counts, u64* row_sizes,
                               u64* total_bytes) override {
        const u32 mips = shim_mip_count(d);
        const b32 block = shim_format_is_block(d->Format);
        const u64 unit = block ? shim_block_bytes(d->Format) : shim_format_bytes(d->Format);
        u64 offset = base;
        for (u32 i = 0; i < count; ++i) {
            const u32 mip = (first + i) % mips;
            u32 w = (u32)KX_MAX(d->Width >> mip, 1ull), h = KX_MAX(d->Height >> mip, 1u);
            const u32 depth = d->Dimension == D3D12_RESOURCE_DIMENSION_TEXTURE3D ? KX_MAX((u32)d->DepthOrArraySize >> mip, 1u) : 1;
            if (block) {
                // Block formats round width and height up to whole 4x4 blocks.
                w = (w + 3) & ~3u;
                h = (h + 3) & ~3u;
            }
            const u32 rows = block ? h / 4 : h;
            const u64 row_size = (block ? w / 4 : w) * unit;
            const u64 pitch = (row_size + D3D12_TEXTURE_DATA_PITCH_ALIGNMENT - 1) & ~(u64)(D3D12_TEXTURE_DATA_PITCH_ALIGNMENT - 1);
            offset = (offset + D3D12_TEXTURE_DATA_PLACEMENT_ALIGNMENT - 1) & ~(u64)(D3D12_TEXTURE_DATA_PLACEMENT_ALIGNMENT - 1);
            if (layouts) layouts[i] = D3D12_PLACED_SUBRESOURCE_FOOTPRINT{offset, {d->Format, w, h, depth, (u32)pitch}};
            if (row_counts) row_counts[i] = rows;
            if (row_sizes) row_sizes[i] = row_size;
            offset += pitch * rows * depth;
        }
        // The total spans from base to the end of the last subresource, padding included.
        if (total_bytes) *total_bytes = offset - base;
    }
    HRESULT CreateHeap(const D3D12_HEAP_DESC* desc, REFIID riid, void** out) override {
        HRESULT hr = shim_call("ID3D12Device::CreateHeap");
        if (FAILED(hr)) return hr;
        // Heaps must be nonzero multiples of 64 KiB.
        if (desc->SizeInBytes == 0 || desc->SizeInBytes % D3D12_DEFAULT_RESOURCE_PLACEMENT_ALIGNMENT) {
            SHIM_ERROR("CreateHeap: % bytes is not a multiple of 64 KiB", fa_u64(desc->SizeInBytes));
            return E_INVALIDARG;
        }
        ShimHeap* h = shim_new<ShimHeap>(desc, (u8*)nullptr);
        if (h && !h->bytes) {
            h->Release();
            return E_OUTOFMEMORY;
        }
        return shim_hand_out(h, riid, out);
    }
    HRESULT CreatePlacedResource(ID3D12Heap* heap, u64 offset, const D3D12_RESOURCE_DESC* desc, u32 initial_state,
                                 const D3D12_CLEAR_VALUE*, REFIID riid, void** out) override {
        HRESULT hr = shim_call("ID3D12Device::CreatePlacedResource");
        if (FAILED(hr)) return hr;
        if (!heap || !shim_check_resource(desc)) return E_INVALIDARG;
        ShimHeap* h = (ShimHeap*)heap;
        const b32 buffer = desc->Dimension == D3D12_RESOURCE_DIMENSION_BUFFER;
        const b32 rt_ds = (desc->Flags & (D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET | D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL)) != 0;
        const u32 flags = h->desc.Flags;
        // Each deny flag refuses its class of resource: buffers, render-target or depth textures,
        // or other textures.
        if ((buffer && (flags & D3D12_HEAP_FLAG_DENY_BUFFERS)) ||
            (!buffer && rt_ds && (flags & D3D12_HEAP_FLAG_DENY_RT_DS_TEXTURES)) ||
            (!buffer && !rt_ds && (flags & D3D12_HEAP_FLAG_DENY_NON_RT_DS_TEXTURES))) {
            SHIM_ERROR("CreatePlacedResource: heap flags 0x% deny this resource", fa_hex(flags));
            return E_INVALIDARG;
        }
        if ((flags & D3D12_HEAP_FLAG_SHARED_CROSS_ADAPTER) && !(desc->Flags & D3D12_RESOURCE_FLAG_ALLOW_CROSS_ADAPTER)) {
            SHIM_ERROR("CreatePlacedResource: a cross-adapter heap needs ALLOW_CROSS_ADAPTER resources", fa_u32(0));
            return E_INVALIDARG;
        }
        const D3D12_RESOURCE_ALLOCATION_INFO info = GetResourceAllocationInfo(0, 1, desc);
        // The offset must respect the resource's alignment, and the tight size must fit in the
        // heap.
        if (offset % info.Alignment || offset + shim_resource_bytes(desc) > h->desc.SizeInBytes) {
            SHIM_ERROR("CreatePlacedResource: % bytes at % outside a heap of %", fa_u64(shim_resource_bytes(desc)),
                       fa_u64(offset), fa_u64(h->desc.SizeInBytes));
            return E_INVALIDARG;
        }
        ShimResource* r = shim_new<ShimResource>(desc, h->desc.Properties.Type, initial_state, (u32)SHIM_PLACED, h, offset);
        return shim_hand_out(r, riid, out);
    }
    HRESULT CreateReservedResource(const D3D12_RESOURCE_DESC* desc, u32 initial_state, const D3D12_CLEAR_VALUE*,
                                   REFIID riid, void** out) override {
        HRESULT hr = shim_call("ID3D12Device::CreateReservedResource");
        if (FAILED(hr)) return hr;
        // Reserved resources need a tiled resources tier other than NOT_SUPPORTED.
        if (adapter.tiled_resources_tier == D3D12_TILED_RESOURCES_TIER_NOT_SUPPORTED) {
            SHIM_ERROR("CreateReservedResource: the adapter has no tiled resources", fa_u32(0));
            return E_INVALIDARG;
        }
        if (!shim_check_resource(desc)) return E_INVALIDARG;
        ShimResource* r = shim_new<ShimResource>(desc, D3D12_HEAP_TYPE_DEFAULT, initial_state, (u32)SHIM_RESERVED,
                                                 (ShimHeap*)nullptr, 0ull);
        return shim_hand_out(r, riid, out);
    }
    // Only an address committed through VirtualAlloc2 opens. The heap uses that memory without
    // owning it and is marked as a shared, cross-adapter upload heap.
    HRESULT OpenExistingHeapFromAddress(const void* address, REFIID riid, void** out) override {
        HRESULT hr = shim_call("ID3D12Device3::OpenExistingHeapFromAddress");
        if (FAILED(hr)) return hr;
        u64 size = 0;
        if (!shim_placeholder_size(address, &size)) {
            SHIM_ERROR("OpenExistingHeapFromAddress: % is not committed placeholder memory", fa_hex((u64)(uintptr_t)address));
            return E_INVALIDARG;
        }
        D3D12_HEAP_DESC hd = {};
        hd.SizeInBytes = size;
        hd.Properties.Type = D3D12_HEAP_TYPE_UPLOAD;
        hd.Flags = D3D12_HEAP_FLAG_SHARED | D3D12_HEAP_FLAG_SHARED_CROSS_ADAPTER;
        return shim_hand_out(shim_new<ShimHeap>(&hd, (u8*)address), riid, out);
    }

    HRESULT CreateRootSignature(u32, const void* data, u64 n, REFIID riid, void** out) override {
        HRESULT hr = shim_call("ID3D12Device::CreateRootSignature");
        if (FAILED(hr)) return hr;
        ShimRootSignature* rs = shim_new<ShimRootSignature>();
        if (!rs) return E_OUTOFMEMORY;
        // Decode accepts only bytes that D3D12SerializeRootSignature produced.
        if (!data || !rs->Decode(data, n)) {
            rs->Release();
            SHIM_ERROR("CreateRootSignature: bytes that are no serialized root signature", fa_u32(0));
            return E_INVALIDARG;
        }
        return shim_hand_out(rs, riid, out);
    }
    // The same description on the same adapter and driver gives the same cached blob.
    HRESULT MakeState(u64 key, const D3D12_CACHED_PIPELINE_STATE* cached, ShimPipelineState** out) {
        ShimCachedBlob want = {SHIM_PSO_MAGIC, adapter.vendor_id, key, adapter.device_id, 0, adapter.driver_version};
        b32 from_cache = 0;
        // A given blob is checked field by field. A wrong size, magic or key reports a driver
        // mismatch, another adapter reports ADAPTER_NOT_FOUND, and another driver version reports
        // a driver mismatch. No blob gives a fresh state.
        if (cached->pCachedBlob || cached->CachedBlobSizeInBytes) {
            ShimCachedBlob got;
            if (!cached->pCachedBlob || cached->CachedBlobSizeInBytes != sizeof got) return D3D12_ERROR_DRIVER_VERSION_MISMATCH;
            memcpy(&got, cached->pCachedBlob, sizeof got);
            if (got.magic != SHIM_PSO_MAGIC || got.key != key) return D3D12_ERROR_DRIVER_VERSION_MISMATCH;
            if (got.vendor_id != want.vendor_id || got.device_id != want.device_id) return D3D12_ERROR_ADAPTER_NOT_FOUND;
            if (got.driver_version != want.driver_version) return D3D12_ERROR_DRIVER_VERSION_MISMATCH;
            from_cache = 1;
        }
        ShimPipelineState* s = shim_new<ShimPipelineState>();
        if (!s) return E_OUTOFMEMORY;
        // Every state carries the blob for its own key, so GetCachedBlob output can be passed back
        // in.
        s->cached = want;
        s->from_cache = from_cache;
        *out = s;
        return S_OK;
    }
    HRESULT CreateGraphicsPipelineState(const D3D12_GRAPHICS_PIPELINE_STATE_DESC* desc, REFIID riid,
                                        void** out) override {
        // Waits here while another thread holds pipeline creation.
        shim_pipeline_gate();
        HRESULT hr = shim_call("ID3D12Device::CreateGraphicsPipelineState");
        if (FAILED(hr)) return hr;
        if (!desc->pRootSignature || !desc->VS.pShaderBytecode || !desc->VS.BytecodeLength ||
            desc->NumRenderTargets > 8 || (desc->InputLayout.NumElements && !desc->InputLayout.pInputElementDescs)) {
            SHIM_ERROR("CreateGraphicsPipelineState: invalid description", fa_u32(0));
            return E_INVALIDARG;
        }
        // The kept copy has no pointers and zero padding, so its bytes make the blob's key.
        D3D12_GRAPHICS_PIPELINE_STATE_DESC kept;
        memset(&kept, 0, sizeof kept);
        kept.VS.BytecodeLength = desc->VS.BytecodeLength;
        kept.PS.BytecodeLength = desc->PS.BytecodeLength;
        kept.BlendState.AlphaToCoverageEnable = desc->BlendState.AlphaToCoverageEnable;
        kept.BlendState.IndependentBlendEnable = desc->BlendState.IndependentBlendEnable;
        for (u32 i = 0; i < 8; ++i) {
            const D3D12_RENDER_TARGET_BLEND_DESC* f = &desc->BlendState.RenderTarget[i];
            D3D12_RENDER_TARGET_BLEND_DESC* t = &kept.BlendState.RenderTarget[i];
            t->BlendEnable = f->BlendEnable;
            t->LogicOpEnable = f->LogicOpEnable;
            t->SrcBlend = f->SrcBlend;
            t->DestBlend = f->DestBlend;
            t->BlendOp = f->BlendOp;
            t->SrcBlendAlpha = f->SrcBlendAlpha;
            t->DestBlendAlpha = f->DestBlendAlpha;
            t->BlendOpAlpha = f->BlendOpAlpha;
            t->LogicOp = f->LogicOp;
            t->RenderTargetWriteMask = f->RenderTargetWriteMask;
        }
        kept.SampleMask = desc->SampleMask;
        kept.RasterizerState = desc->RasterizerState;  // no padding
        const D3D12_DEPTH_STENCIL_DESC* ds = &desc->DepthStencilState;
        kept.DepthStencilState.DepthEnable = ds->DepthEnable;
        kept.DepthStencilState.DepthWriteMask = ds->DepthWriteMask;
        kept.DepthStencilState.DepthFunc = ds->DepthFunc;
        kept.DepthStencilState.StencilEnable = ds->StencilEnable;
        kept.DepthStencilState.StencilReadMask = ds->StencilReadMask;
        kept.DepthStencilState.StencilWriteMask = ds->StencilWriteMask;
        kept.DepthStencilState.FrontFace = ds->FrontFace;
        kept.DepthStencilState.BackFace = ds->BackFace;
        kept.InputLayout.NumElements = desc->InputLayout.NumElements;
        kept.IBStripCutValue = desc->IBStripCutValue;
        kept.PrimitiveTopologyType = desc->PrimitiveTopologyType;
        kept.NumRenderTargets = desc->NumRenderTargets;
        for (u32 i = 0; i < 8; ++i) kept.RTVFormats[i] = desc->RTVFormats[i];
        kept.DSVFormat = desc->DSVFormat;
        kept.SampleDesc = desc->SampleDesc;
        kept.NodeMask = desc->NodeMask;
        kept.Flags = desc->Flags;
        // The key covers the root signature bytes, both shaders, each input element (its semantic
        // name by content, the rest by bytes with the pointer zeroed) and the kept description.
        u64 key = shim_hash_root(FNV1A64_BASIS, desc->pRootSignature);
        key = shim_hash_shader(key, &desc->VS);
        key = shim_hash_shader(key, &desc->PS);
        for (u32 i = 0; i < desc->InputLayout.NumElements; ++i) {
            D3D12_INPUT_ELEMENT_DESC e = desc->InputLayout.pInputElementDescs[i];
            key = fnv1a64_continue(key, e.SemanticName, e.SemanticName ? strlen(e.SemanticName) : 0);
            e.SemanticName = nullptr;
            key = fnv1a64_continue(key, &e, sizeof e);
        }
        key = fnv1a64_continue(key, &kept, sizeof kept);
        ShimPipelineState* s = nullptr;
        hr = MakeState(key, &desc->CachedPSO, &s);
        if (FAILED(hr)) return hr;
        s->graphics = kept;
        s->is_graphics = 1;
        return shim_hand_out(s, riid, out);
    }
    HRESULT CreateComputePipelineState(const D3D12_COMPUTE_PIPELINE_STATE_DESC* desc, REFIID riid, void** out) override {
        shim_pipeline_gate();
        HRESULT hr = shim_call("ID3D12Device::CreateComputePipelineState");
        if (FAILED(hr)) return hr;
        if (!desc->pRootSignature || !desc->CS.pShaderBytecode || !desc->CS.BytecodeLength) {
            SHIM_ERROR("CreateComputePipelineState: invalid description", fa_u32(0));
            return E_INVALIDARG;
        }
        // A different seed keeps compute keys apart from graphics keys.
        u64 key = shim_hash_root(FNV1A64_BASIS ^ 1, desc->pRootSignature);
        key = shim_hash_shader(key, &desc->CS);
        key = fnv1a64_continue(key, &desc->NodeMask, 4);
        key = fnv1a64_continue(key, &desc->Flags, 4);
        ShimPipelineState* s = nullptr;
        hr = MakeState(key, &desc->CachedPSO, &s);
        if (FAILED(hr)) return hr;
        return shim_hand_out(s, riid, out);
    }

    void CopyDescriptorsSimple(u32 n, D3D12_CPU_DESCRIPTOR_HANDLE dest, D3D12_CPU_DESCRIPTOR_HANDLE source,
                               D3D12_DESCRIPTOR_HEAP_TYPE) override {
        (void)shim_call("ID3D12Device::CopyDescriptorsSimple");
        for (u32 i = 0; i < n; ++i) {
            // Copies one 32-byte record at a time; the first bad handle stops the copy with the
            // earlier records already copied.
            ShimDescriptor* to = shim_descriptor_at("CopyDescriptorsSimple", dest.ptr + (u64)i * SHIM_DESCRIPTOR_BYTES);
            ShimDescriptor* from = shim_descriptor_at("CopyDescriptorsSimple", source.ptr + (u64)i * SHIM_DESCRIPTOR_BYTES);
            if (!to || !from) return;
            *to = *from;
        }
    }

  private:
    // Hands back the interface asked for and drops the creation reference, so a failed
    // QueryInterface frees the object.
    static HRESULT shim_hand_out(IUnknown* object, REFIID riid, void** out) {
        if (!object) return E_OUTOFMEMORY;
        HRESULT hr = object->QueryInterface(riid, out);
        object->Release();
        return hr;
    }
};

HRESULT CreateDXGIFactory1(REFIID riid, void** out) {
    // The first call resets the shim, whose zero state has timestamp frequency 0.
    if (shim.timestamp_frequency == 0) d3d12_shim_reset();
    HRESULT hr = shim_call("CreateDXGIFactory1");
    if (FAILED(hr)) return hr;
    ShimFactory* f = shim_new<ShimFactory>();
    if (!f) return E_OUTOFMEMORY;
    hr = f->QueryInterface(riid, out);
    f->Release();
    return hr;
}

HRESULT D3D12CreateDevice(IUnknown* adapter, D3D_FEATURE_LEVEL, REFIID riid, void** out) {
    if (shim.timestamp_frequency == 0) d3d12_shim_reset();
    HRESULT hr = shim_call("D3D12CreateDevice");
    if (FAILED(hr)) return hr;
    // With no adapter, the first scripted one is used, or the default when none are scripted.
    const D3d12ShimAdapter* script = adapter ? &((ShimAdapter*)(IDXGIAdapter1*)adapter)->script
                                             : (shim.adapter_count ? &shim.adapters[0] : &shim_default_adapter);
    ShimDevice* d = shim_new<ShimDevice>(script);
    if (!d) return E_OUTOFMEMORY;
    hr = d->QueryInterface(riid, out);
    d->Release();
    return hr;
}

// Reuses a closed event when one is free, keeping its condition variable; every open gets a new
// mutex.
HANDLE CreateEventW(void*, i32 manual_reset, i32 initial_state, const u16*) {
    shim_lock();
    ShimEvent* e = shim_free_events;
    if (e) shim_free_events = e->next_free;
    shim_unlock();
    if (!e) {
        e = (ShimEvent*)shim_alloc(sizeof(ShimEvent));
        if (!e) return nullptr;
        e->cv = nullptr;
    }
    if (!e->cv) e->cv = os_cond_var_create();
    e->lock = os_mutex_create();
    e->manual = manual_reset != 0;
    e->signalled = initial_state != 0;
    e->next_free = nullptr;
    // If a lock or a condition variable cannot be made, the record returns to the free list and
    // null is returned.
    if (!e->lock || !e->cv) {
        os_mutex_destroy(e->lock);
        e->lock = nullptr;
        shim_lock();
        e->next_free = shim_free_events;  // keeps its condition variable, if it has one
        shim_free_events = e;
        shim_unlock();
        return nullptr;
    }
    return e;
}

// Closing destroys the mutex and puts the record on the free list for reuse.
i32 CloseHandle(HANDLE handle) {
    ShimEvent* e = (ShimEvent*)handle;
    if (!e) return 0;
    os_mutex_destroy(e->lock);
    e->lock = nullptr;
    e->signalled = 0;
    shim_lock();
    e->next_free = shim_free_events;
    shim_free_events = e;
    shim_unlock();
    return 1;
}

u32 WaitForSingleObject(HANDLE handle, u32 milliseconds) {
    ShimEvent* e = (ShimEvent*)handle;
    if (!e) return WAIT_FAILED;
    // The deadline is in nanoseconds of os_time_counter; INFINITE has none.
    const u64 deadline = milliseconds == INFINITE ? 0 : os_time_counter() + (u64)milliseconds * 1000000ull;
    os_mutex_lock(e->lock);
    while (!e->signalled) {
        u64 wait_us = 0;
        if (milliseconds != INFINITE) {
            const u64 now = os_time_counter();
            // A timed wait gives up once the deadline passes, and each single wait lasts at least
            // 1 µs.
            if (now >= deadline) break;
            wait_us = KX_MAX((deadline - now) / 1000, 1ull);
        }
        os_cond_var_wait(e->cv, e->lock, wait_us);
    }
    const b32 got = e->signalled;
    // An auto-reset event is consumed by the wait that sees it.
    if (got && !e->manual) e->signalled = 0;
    os_mutex_unlock(e->lock);
    return got ? (u32)WAIT_OBJECT_0 : (u32)WAIT_TIMEOUT;
}

// Reads the first bytes of a subresource after settling its pending clear; asking for more than it
// holds is an error.
b32 d3d12_shim_read_subresource(ID3D12Resource* resource, u32 subresource, void* out, u64 bytes) {
    D3D12_TEXTURE_COPY_LOCATION l = {};
    l.pResource = resource;
    l.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    l.SubresourceIndex = subresource;
    ShimTexels t = {};
    if (!shim_texels_of(&l, &t) || bytes > t.limit) {
        SHIM_ERROR("d3d12_shim_read_subresource: % bytes of subresource %", fa_u64(bytes), fa_u32(subresource));
        return 0;
    }
    memcpy(out, t.base, bytes);
    return 1;
}

// Returns the descriptor's kind (0 empty, 1 RTV, 2 DSV, 3 SRV, 4 UAV) and the resource and format
// it holds; 0 for a bad handle.
u32 d3d12_shim_descriptor(D3D12_CPU_DESCRIPTOR_HANDLE handle, ID3D12Resource** resource, u32* format) {
    ShimDescriptor* d = shim_descriptor_at("d3d12_shim_descriptor", handle.ptr);
    if (!d) return 0;
    if (resource) *resource = (ID3D12Resource*)d->resource;
    if (format) *format = d->format;
    return d->kind;
}

// Reads across the tiles of a reserved resource and returns false at an unmapped tile.
b32 d3d12_shim_read_bytes(ID3D12Resource* resource, u64 offset, void* out, u64 bytes) {
    ShimResource* r = (ShimResource*)resource;
    if (!r || offset + bytes > r->size) {
        SHIM_ERROR("d3d12_shim_read_bytes: % bytes at % outside the resource", fa_u64(bytes), fa_u64(offset));
        return 0;
    }
    u8* to = (u8*)out;
    while (bytes > 0) {
        u64 run = 0;
        const u8* from = r->At("d3d12_shim_read_bytes", offset, &run);
        if (!from) return 0;
        const u64 n = KX_MIN(run, bytes);
        memcpy(to, from, n);
        to += n;
        offset += n;
        bytes -= n;
    }
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Placeholder memory over the OS layer's reservations. The stand-in keeps the committed parts so
// OpenExistingHeapFromAddress can tell their sizes.

enum { SHIM_MAX_PLACEHOLDER_PARTS = 1024 };
// One part committed from a reservation, recorded by its start address.
struct ShimPlaceholderPart {
    u8* address;
    u64 size;
};
static ShimPlaceholderPart shim_parts[SHIM_MAX_PLACEHOLDER_PARTS];
static u32 shim_part_count;

static b32 shim_placeholder_size(const void* address, u64* size) {
    shim_lock();
    b32 found = 0;
    for (u32 i = 0; i < shim_part_count; ++i) {
        // Only exact start addresses match, so a heap must be opened at the start of a committed
        // part.
        if (shim_parts[i].address == address) {
            *size = shim_parts[i].size;
            found = 1;
        }
    }
    shim_unlock();
    return found;
}

void* VirtualAlloc2(HANDLE process, void* base, u64 size, u32 type, u32 protect, void*, u32) {
    if (process || size == 0) return nullptr;
    // A placeholder reservation: no base address and no access.
    if (type == (MEM_RESERVE | MEM_RESERVE_PLACEHOLDER) && protect == PAGE_NOACCESS && !base)
        return os_mem_placeholder_reserve(size);
    // Commits a part of a reservation in place and records it for OpenExistingHeapFromAddress.
    if (type == (MEM_RESERVE | MEM_COMMIT | MEM_REPLACE_PLACEHOLDER) && protect == PAGE_READWRITE && base) {
        shim_lock();
        // The room check and the record are two separate lock sections, with the map between them.
        const b32 room = shim_part_count < SHIM_MAX_PLACEHOLDER_PARTS;
        shim_unlock();
        if (!room || !os_mem_placeholder_map(base, size)) return nullptr;
        shim_lock();
        shim_parts[shim_part_count++] = {(u8*)base, size};
        shim_unlock();
        return base;
    }
    SHIM_ERROR("VirtualAlloc2: type 0x% with protection 0x%", fa_hex(type), fa_hex(protect));
    return nullptr;
}

i32 VirtualFree(void* address, u64 size, u32 type) {
    if (!address) return 0;
    // Splitting a placeholder needs no work here; it succeeds for any nonzero size.
    if (type == (MEM_RELEASE | MEM_PRESERVE_PLACEHOLDER)) return size != 0;  // the reservation splits in place
    if (type != MEM_RELEASE) return 0;
    shim_lock();
    for (u32 i = 0; i < shim_part_count; ++i) {
        if (shim_parts[i].address == address) {
            // Size 0 releases the recorded size of the part; an address never recorded needs its
            // size given.
            if (size == 0) size = shim_parts[i].size;
            shim_parts[i] = shim_parts[--shim_part_count];
            break;
        }
    }
    shim_unlock();
    if (size == 0) return 0;
    os_mem_placeholder_release(address, size);
    return 1;
}
