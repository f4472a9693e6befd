// The GPU device layer's device: the one GpuDevice record behind a process-wide pointer, its
// start-up (gpu_init), the generational handles and pools of GPU objects, and the small device
// queries.
//
// Rules for callers:
// - gpu_init runs once, on the main thread, before any other GPU call; when it returns null the
//   engine stops. Nothing it creates is ever destroyed.
// - Only the main thread (lane 0) records and submits; the layer takes no lock around the command
//   list, the pools or the frame state.
// - Callers hold 64-bit handles, never record pointers. A handle resolves only while its object
//   lives: any value not above 0xFFFFFFFF is no object, and a destroyed object's handle stays
//   invalid when its slot is reused.
// - A call that needs an open frame logs "<name> must be called inside a frame" and does nothing.
#pragma once
#include "engine/gpu/shim/d3d12_shim.h"
#include "lib/handle.h"

enum {
    GPU_FRAME_SLOTS = 3,
    GPU_DEFAULT_MAX_BUFFERS = 2048,
    GPU_DEFAULT_MAX_TEXTURES = 512,
    GPU_DEFAULT_MAX_RENDER_TARGETS = 256,
    GPU_DEFAULT_MAX_PIPELINES = 256,
    GPU_DEFAULT_MAX_COMPUTE_PIPELINES = 256,
    GPU_UPSCALER_FIRST_SLOTS = 4,
    GPU_TIMER_FIRST_SLOTS = 64,
    GPU_POOL_FIRST_SLOTS = 8,
    GPU_RTV_HEAP_DESCRIPTORS = 259,
    GPU_DSV_HEAP_DESCRIPTORS = 257,
    GPU_SHADER_HEAP_DESCRIPTORS = 12800,
    GPU_CPU_HEAP_DESCRIPTORS = 256,
    GPU_TIMER_QUERIES = 384,         // 3 frame slots x 64 timers x begin and end
    GPU_FRAME_TIMER_QUERIES = 6,     // begin and end per frame slot
    GPU_DYNAMIC_ARENA_PER_FRAME = 16 << 20,
    GPU_STAGING_ARENA_PER_FRAME = 4 << 20,
};

// Handles: the slot index in the low 32 bits, the slot's generation in the high 32 bits.
struct GpuTexture {
    u32 idx;
    u32 gen;
};
struct GpuPipeline {
    u32 idx;
    u32 gen;
};
static_assert(sizeof(GpuTexture) == 8 && sizeof(GpuPipeline) == 8, "handle records are 8 bytes");
typedef u64 GpuBuffer;
typedef u64 GpuRenderTarget;
typedef u64 GpuComputePipeline;
typedef u64 GpuTemporalUpscaler;
typedef u64 GpuTimer;

static inline u64 gpu_texture_bits(GpuTexture t) { return ((u64)t.gen << 32) | t.idx; }
static inline u64 gpu_pipeline_bits(GpuPipeline p) { return ((u64)p.gen << 32) | p.idx; }

enum GpuAdapterKind {
    GPU_ADAPTER_UNCLASSIFIED = 0,
    GPU_ADAPTER_DISCRETE = 1,
    GPU_ADAPTER_INTEGRATED = 2,
    GPU_ADAPTER_SOFTWARE = 3,
};

struct GpuAdapterInfo {
    char backend[16];  // "d3d12"
    char vendor[32];
    char name[64];
    char driver[64];   // "a.b.c.d"; empty when the adapter does not report it
    u32 vendor_id;
    u32 device_id;
    u32 kind;          // GpuAdapterKind
    u64 dedicated_memory;  // an integrated adapter adds its shared system memory
};
static_assert(sizeof(GpuAdapterInfo) == 200, "GpuAdapterInfo is 200 bytes");
static_assert(offsetof(GpuAdapterInfo, vendor_id) == 176 && offsetof(GpuAdapterInfo, dedicated_memory) == 192,
              "GpuAdapterInfo layout");

// What the engine hands to gpu_init; 0 selects each field's default.
struct GpuInitDesc {
    u64 window;              // 0: no swap chain, back buffers or presents
    u64 host_context;
    u32 width, height;       // swap chain in pixels; either 0: no back-buffer depth
    u32 thread_count;
    u32 vsync;
    u32 max_buffers;
    u32 max_textures;
    u32 max_pipelines;
    u32 max_render_targets;
    u32 max_compute_pipelines;
    u32 max_pending_uploads;
    u32 release_list_capacity;
    u64 upload_ring_size;
    u32 max_anisotropy;      // 0 gives 8; above 16 gives 16
    u32 frames_in_flight;    // 1 to 3; anything else gives 3
};

// Pool records. Each Part of the layer that owns an object kind adds its fields.
struct GpuBufferRecord {
    ID3D12Resource* resource;
};
struct GpuTextureRecord {
    ID3D12Resource* resource;
};
struct GpuRenderTargetRecord {
    GpuTexture color;
    GpuTexture depth;
};
struct GpuPipelineRecord {
    IUnknown* state;
};
struct GpuComputePipelineRecord {
    IUnknown* state;
};
struct GpuTemporalUpscalerRecord {
    void* feature;
};
struct GpuTimerRecord {
    const char* name;
    u32 query_slot;
};

struct Arena;
struct TlsfAllocator;

struct GpuBackBuffer {
    ID3D12Resource* resource;
    D3D12_CPU_DESCRIPTOR_HANDLE rtv;
};

struct GpuDevice {
    ID3D12Device* device;
    ID3D12Device3* device3;  // only when the device reports existing-heap support
    IDXGIFactory4* factory;
    IDXGISwapChain3* swap_chain;  // null without a window
    ID3D12CommandQueue* queue;
    ID3D12CommandAllocator* frame_allocators[GPU_FRAME_SLOTS];
    ID3D12GraphicsCommandList* cmd;
    ID3D12GraphicsCommandList1* cmd1;
    ID3D12CommandSignature* draw_signature;
    ID3D12CommandSignature* draw_indexed_signature;
    ID3D12CommandSignature* dispatch_signature;

    // Descriptor heaps.
    ID3D12DescriptorHeap* rtv_heap;
    u32 rtv_increment;
    D3D12_CPU_DESCRIPTOR_HANDLE rtv_start;
    ID3D12DescriptorHeap* dsv_heap;
    u32 dsv_increment;
    D3D12_CPU_DESCRIPTOR_HANDLE dsv_start;
    ID3D12DescriptorHeap* shader_heap;
    u32 shader_increment;
    D3D12_CPU_DESCRIPTOR_HANDLE shader_cpu_start;
    D3D12_GPU_DESCRIPTOR_HANDLE shader_gpu_start;
    ID3D12DescriptorHeap* cpu_heap;
    u32 cpu_increment;
    D3D12_CPU_DESCRIPTOR_HANDLE cpu_start;
    DXGI_FORMAT swap_chain_view_format;

    GpuBackBuffer back_buffers[GPU_FRAME_SLOTS];
    ID3D12Resource* back_buffer_depth;  // null without a window or with a zero size
    D3D12_CPU_DESCRIPTOR_HANDLE back_buffer_dsv;

    ID3D12Fence* frame_fence;
    HANDLE fence_event;
    u64 fence_value;
    u64 slot_fence_values[GPU_FRAME_SLOTS];
    u64 submit_fence_values[GPU_FRAME_SLOTS];
    u32 submit_ring_index;
    u32 frames_in_flight;
    u32 frame_slot;
    u32 back_buffer_index;
    u64 frame_index;
    u32 width, height;
    u32 vsync;
    u32 present_interval;
    u32 refreshes_per_present;
    u32 max_anisotropy;
    u32 tiled_resources_tier;
    u32 tiled_buffers;
    u32 existing_heaps;
    void* virtual_alloc2;  // the placeholder-reservation entry that growable buffers use
    u32 max_bindings;
    GpuAdapterInfo adapter;
    u32 vendor_id, device_id;
    u64 driver_version;
    u64 shared_system_memory;

    TlsfAllocator* heap;  // behind `allocator`
    Allocator allocator;  // general allocator over an 8 MiB TLSF heap

    // Per-frame memory: one mapped upload buffer each, one arena per frame slot over its third.
    ID3D12Resource* dynamic_buffer;
    u8* dynamic_mapped;
    u64 dynamic_gpu_address;
    Arena* dynamic_arenas[GPU_FRAME_SLOTS];
    ID3D12Resource* staging_buffer;
    u8* staging_mapped;
    u64 staging_gpu_address;
    Arena* staging_arenas[GPU_FRAME_SLOTS];

    // Timestamps.
    u64 timestamp_frequency;
    ID3D12QueryHeap* timer_queries;
    ID3D12Resource* timer_readback;
    u64* timer_readback_mapped;
    ID3D12QueryHeap* frame_timer_queries;
    ID3D12Resource* frame_timer_readback;
    u64* frame_timer_readback_mapped;
    f64 frame_gpu_ms;  // GPU time of the last measured frame

    // Pools.
    Arena* pool_arenas[5];
    Allocator pool_allocators[5];
    HandleArray<GpuBufferRecord> buffers;
    HandleArray<GpuTextureRecord> textures;
    HandleArray<GpuRenderTargetRecord> render_targets;
    HandleArray<GpuPipelineRecord> pipelines;
    HandleArray<GpuComputePipelineRecord> compute_pipelines;
    HandleArray<GpuTemporalUpscalerRecord> upscalers;
    HandleArray<GpuTimerRecord> timers;

    u32 frame_open;
    u32 pass_open;
    u32 pass_skipped;
    u32 backbuffer_drawn;
    u32 no_window;
    u32 submission_halted;
    i32 lost_hresult;
};

// The process-wide device, or null before start-up and when no device could be made.
GpuDevice* gpu_device(void);

// Start-up: the device, its queue, swap chain, fences, descriptor heaps, pools, per-frame memory
// and timestamp queries. Null, after logging "D3D12: <what> (HRESULT: <code>)", when a creation
// fails; the device pointer then stays null.
GpuDevice* gpu_init(const GpuInitDesc* desc);

b32 gpu_is_initialized(void);
u64 gpu_get_frame_index(void);                 // needs a device
u32 gpu_max_bindings(void);                    // 0 without a device
u32 gpu_supported_sample_count(u32 requested);  // 0 gives 1
u64 gpu_get_ndc_conventions(void);             // low half: y runs with rows (0 here); high half: 1
GpuAdapterInfo gpu_adapter_info(void);         // all zero without a device
const char* gpu_vendor_name(u32 vendor_id);    // "" for an unknown id
// The GPU time of the last measured frame in milliseconds; 0 without a device.
f64 gpu_frame_ms(void);

// Trims trailing, then leading spaces and cuts to capacity - 1 bytes.
void gpu_trim_copy(char* out, u32 capacity, const char* text, u32 length);
