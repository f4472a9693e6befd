// The GPU device layer's device: the one GpuDevice record behind a process-wide pointer, its
// start-up (gpu_init), the generational handles and pools of GPU objects, and the small device
// queries.
//
// Rules for callers:
// - gpu_init runs once, on the main thread, before any other GPU call; when it returns null the
//   engine stops. gpu_shutdown (the engine's shutdown, tests) gives back the OS objects (events,
//   locks, threads), every D3D12 object a device holds and the device's host memory.
// - Only the main thread (lane 0) records and submits; the layer takes no lock around the command
//   list, the pools or the frame state.
// - Callers hold 64-bit handles, never record pointers. A handle resolves only while its object
//   lives: any value not above 0xFFFFFFFF is no object, and a destroyed object's handle stays
//   invalid when its slot is reused.
// - A call that needs an open frame logs "<name> must be called inside a frame" and does nothing.
#pragma once
#include "engine/gpu/gpu_pipeline_desc.h"
#include "engine/gpu/shim/d3d12_shim.h"
#include "lib/dyn_array.h"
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

// Pool records. The module that owns an object kind adds its fields.
enum GpuBufferType { GPU_BUFFER_VERTEX = 0, GPU_BUFFER_INDEX = 1, GPU_BUFFER_STORAGE = 3 };
enum GpuBufferUsage {
    GPU_BUFFER_USAGE_STATIC = 0,      // default heap, filled once at creation
    GPU_BUFFER_USAGE_CPU_WRITE = 1,   // fresh frame-arena memory at every write
    GPU_BUFFER_USAGE_PERSISTENT = 2,  // upload memory mapped for the buffer's life
    GPU_BUFFER_USAGE_GPU_WRITE = 3,   // unordered access, not CPU-visible
};

enum {
    GPU_TILE_BYTES = 65536,
    GPU_BUFFER_TILE_RANGES = 64,
    GPU_BUFFER_STAGING_REGIONS = 32,
    GPU_TILE_POOL_SLABS = 64,
    GPU_TILE_SLAB_TILES = 512,
    GPU_TILE_SLAB_SLOTS = 256,
    GPU_TILE_SLAB_BYTES = 0x2000000,
    GPU_TEXTURE_HEAP_CLASSES = 2,
    GPU_TEXTURE_HEAPS_PER_CLASS = 128,
    GPU_TEXTURE_HEAP_BYTES = 0x4000000,
    GPU_UPLOAD_RING_DEFAULT = 64 << 20,
};

struct GpuTileRange {
    u16 slab;
    u32 heap_tile;    // first tile in the slab's heap
    u32 buffer_tile;  // first tile in the buffer
    u32 count;
    u32 node;         // the slab offset allocator's node
};

struct GpuStagingRegion {
    ID3D12Heap* heap;          // opened over the committed memory
    ID3D12Resource* resource;  // a placed buffer over that heap
    u32 offset;                // in the placeholder
    u32 length;
};

// Growth record of a buffer made with a reserve_size; from the device allocator, zeroed.
struct GpuBufferReserve {
    u32 bytes;          // the size the buffer may grow to, a multiple of 64 KiB
    u32 copy_fallback;  // grows by re-creation and copy
    GpuTileRange tiles[GPU_BUFFER_TILE_RANGES];
    u32 tile_count;
    u8* placeholder;
    u32 placeholder_size;
    GpuStagingRegion regions[GPU_BUFFER_STAGING_REGIONS];
    u32 region_count;
    u32 tracker_id;     // 0xFFFFFFFF when none
};

struct GpuBufferRecord {
    ID3D12Resource* resource;  // null for CPU-write and region-backed persistent buffers
    u32 type;                  // GpuBufferType
    u32 usage;                 // GpuBufferUsage
    u32 size;
    u8* mapped;                // persistent buffers: the CPU address (the placeholder base when region-backed)
    D3D12_VERTEX_BUFFER_VIEW vertex_view;
    D3D12_INDEX_BUFFER_VIEW index_view;
    u64 cpu_write_address;     // CPU-write buffers: GPU address of the last write's memory
    u32 state;                 // tracked D3D12 resource state
    u32 last_usage;            // GpuResourceUsage of the last transition
    ID3D12Resource* readback;  // readback twin of a GPU-write buffer made with allow_readback
    u64 read_fence;            // frame fence value after which the last queued readback is done
    u32 stride;
    u32 append_cursor;         // bytes written this frame
    GpuBufferReserve* reserve;
};
// Where a texture lives: class 0 committed; 1 placed in a heap of 4 KiB units; 2 of 64 KiB units.
struct GpuTextureHeapAlloc {
    u32 heap_class;
    u32 heap_index;
    u32 offset;  // in units
    u32 node;
};

// Upload staging memory: in the ring, or a dedicated upload buffer (offset 0, position 0).
struct GpuStagingAlloc {
    ID3D12Resource* resource;
    u64 offset;
    u8* cpu;
    u64 position;
};

enum { GPU_TEXTURE_MAX_UAVS = 16 };

struct GpuTextureRecord {
    ID3D12Resource* resource;  // one reference held
    u64 srv_cpu;
    u64 srv_gpu;
    u64 uav_cpu;               // storage textures: the UAV of mip 0
    u32 uav_slots[GPU_TEXTURE_MAX_UAVS];
    u64 uav_cpu_handles[GPU_TEXTURE_MAX_UAVS];
    u32 uav_count;
    u32 mip_count;             // at least 1
    u32 layer_count;           // 6 for cubes; 1 for 2D and 3D
    u32 width, height;
    u32 srv_slot;              // the bindless index
    u64 upload_fence;          // 0: ready; all ones: a streamed upload is open; else the copy fence value
    b32 is_storage;
    b32 is_array;
    b32 is_3d;
    b32 upload_open;
    GpuStagingAlloc upload_staging;
    u32* states;               // per subresource, index mip + mip_count x layer
    u32* usages;
    u32 state;
    u32 last_usage;
    b32 untracked;
    GpuTextureHeapAlloc heap_alloc;
    u64 render_target;         // the render target owning it as an attachment, or 0
    u32 attachment;            // 0..7 colour, 8 depth
};

struct GpuPendingUpload {
    ID3D12Resource* staging;          // a dedicated staging buffer to release, or null
    u64 fence;                        // copy fence value that finishes the copy
    u64 texture;                      // GpuTexture bits to make ready, or 0
    ID3D12Resource* handed_resource;  // a destroyed texture's resource waiting for the copy
    GpuTextureHeapAlloc handed_alloc;
};
enum : u32 {
    GPU_RT_MAX_ATTACHMENTS = 8,
    GPU_RT_MAX_MIPS = 16,
    GPU_RT_DEPTH_ATTACHMENT = 8,  // the attachment number of the depth buffer's texture entry
};

// A render target: colour attachments of one size, always a depth buffer, and when multisampled the
// single-sampled textures they resolve into. Its attachments are texture-pool entries too.
struct GpuRenderTargetRecord {
    ID3D12Resource* color_resources[GPU_RT_MAX_ATTACHMENTS];
    ID3D12Resource* depth_resource;
    ID3D12Resource* resolve_resources[GPU_RT_MAX_ATTACHMENTS];
    ID3D12Resource* depth_resolve_resource;
    D3D12_CPU_DESCRIPTOR_HANDLE rtv_handles[GPU_RT_MAX_ATTACHMENTS];
    D3D12_CPU_DESCRIPTOR_HANDLE rtv_mip_handles[GPU_RT_MAX_ATTACHMENTS][GPU_RT_MAX_MIPS];
    D3D12_CPU_DESCRIPTOR_HANDLE dsv_handle;
    D3D12_CPU_DESCRIPTOR_HANDLE dsv_read_only_handle;
    D3D12_CPU_DESCRIPTOR_HANDLE depth_resolve_dsv_handle;  // 0 without a depth resolve
    u32 depth_resolve_dsv_slot;
    u32 msaa_depth_srv_slot;
    u32 depth_resolve_pending;  // the multisampled depth was written since its last resolve
    u32 srv_slots[GPU_RT_MAX_ATTACHMENTS];  // depth-only: entry 0 is the depth's slot
    u32 depth_srv_slot;
    u32 rtv_slots[GPU_RT_MAX_ATTACHMENTS];
    u32 rtv_mip_slots[GPU_RT_MAX_ATTACHMENTS][GPU_RT_MAX_MIPS];
    u32 dsv_slot, dsv_read_only_slot;
    u32 width, height;
    u32 color_attachment_count;  // at least 1, also for depth-only targets
    u32 mip_levels;
    u32 dxgi_formats[GPU_RT_MAX_ATTACHMENTS];
    u32 color_formats[GPU_RT_MAX_ATTACHMENTS];  // GpuTextureFormat
    u32 sample_count;
    u32 color_states[GPU_RT_MAX_ATTACHMENTS];
    u32 resolve_states[GPU_RT_MAX_ATTACHMENTS];
    u32 depth_state;
    u32 depth_resolve_state;
    f32 clear_color[4];
    f32 clear_colors[GPU_RT_MAX_ATTACHMENTS][4];
    u32 depth_only;
    u32 depth_format;  // GpuDepthFormat
    u32 not_zeroed;
    u32 discard_mask;  // bit i: colour attachment i, 0x100: depth, not yet written since creation
    u32 depth_error_logged;
    const char* label;  // the caller's text, by reference, or "unnamed"
    GpuTexture color_textures[GPU_RT_MAX_ATTACHMENTS];
    GpuTexture depth_texture;
    ID3D12Resource* readback_buffer;
    u64 readback_fence;
    u32 readback_x, readback_y, readback_width, readback_height, readback_row_pitch;
    u32 readback_capacity;
    // A resize failed: the target lacks textures until a resize succeeds, and passes, copies and
    // reads refuse it (the refusal is logged once).
    u32 broken;
    u32 broken_logged;
};
// A graphics pipeline. Index tables cover registers 0 to 31; -1 marks an unused entry.
struct GpuPipelineRecord {
    ID3D12PipelineState* pipeline_state;  // null while pending or after a failed compile
    ID3D12RootSignature* root_signature;  // owned reference
    const u8* vs_code;                    // the descriptor's, by reference
    const u8* fs_code;
    u32 vs_code_len, fs_code_len;
    DynArray uniform_blocks;    // GpuUniformBlockDesc
    DynArray srv_buffers;       // GpuStructuredBufferDesc
    DynArray texture_bindings;  // GpuTextureBindingDesc
    DynArray sampler_bindings;  // GpuSamplerBindingDesc
    u32 topology;               // D3D_PRIMITIVE_TOPOLOGY
    u32 vertex_stride;
    const char* name;  // by reference; may be null
    GpuVertexLayout vertex_layout;
    i32 slot_root[32];
    u32 slot_name_hash[32];
    u8 slot_frame_block[32];  // 255: none
    u32 frame_block_stamp;    // frame-block count slot_frame_block was made for; -1 at creation
    i32 srv_root[32];
    i32 uav_root[32];
    i32 push_root;
    i32 bindless_root[4];  // tables in spaces 2, 3, 4 and 5
    i32 texture_root[32];
    b32 has_textures;
    b32 has_srv_heap;
    b32 uses_space3;
    u32 push_constants_size, push_constants_stage, push_constants_binding, push_constants_base_instance;
    u32 push_word0;
    u32 compile_job;  // job slot + 1; 0: none outstanding
    b32 compile_failed;
};
struct GpuComputePipelineRecord {
    ID3D12PipelineState* pipeline_state;
    ID3D12RootSignature* root_signature;
    const u8* cs_code;
    u32 cs_code_len;
    DynArray uniform_blocks;    // GpuUniformBlockDesc
    DynArray srv_buffers;       // GpuStructuredBufferDesc
    DynArray uav_buffers;       // GpuStructuredBufferDesc
    DynArray storage_textures;  // GpuStorageTextureBindingDesc
    DynArray texture_bindings;  // GpuTextureBindingDesc
    DynArray sampler_bindings;  // GpuSamplerBindingDesc
    i32 slot_root[32];
    i32 srv_root[32];
    i32 uav_root[32];
    i32 storage_root;
    i32 push_root;
    i32 bindless_root[4];
    i32 texture_root[32];
    b32 has_textures, has_srv_heap, uses_space3;
    u32 push_constants_size, push_constants_stage, push_constants_binding;
    u32 compile_job;
    b32 compile_failed;
};
struct NgxParameters;
struct NgxFeature;
struct GpuTemporalUpscalerRecord {
    NgxFeature* feature;
    NgxParameters* parameters;
    GpuTexture output;  // a storage texture the upscaler owns
    u32 render_width, render_height;
    f32 mv_scale_x, mv_scale_y;
};
// NGX objects of a destroyed upscaler, released once the GPU is past the frame that used them.
struct GpuNgxRelease {
    NgxFeature* feature;
    NgxParameters* parameters;
    u64 frame;  // frame_index at the destruction
};
enum { GPU_NGX_RELEASE_RING = 8 };
struct GpuTimerRecord {
    const char* name;  // the caller's text, not copied
    u32 begun;         // between begin and end within a frame
    u32 query_slot;    // 0 to 63
    f32 duration_ms;
    f32 start_ms;      // after the earliest start among the timers measured in that frame
    f32 end_ms;
    u32 valid;         // the last resolution measured this timer
};

// Deferred release, upload batches and the submission ring (gpu_release.h).
enum GpuReleaseKind {
    GPU_RELEASE_OBJECT = 0,
    GPU_RELEASE_BUFFER_RESERVE = 1,
    GPU_RELEASE_BINDLESS_SLOT = 2,
    GPU_RELEASE_CPU_UAV_SLOT = 3,
    GPU_RELEASE_RTV_SLOT = 4,
    GPU_RELEASE_DSV_SLOT = 5,
    GPU_RELEASE_HEAP_RANGE = 6,
};

struct GpuReleaseEntry {
    u32 kind;  // GpuReleaseKind
    IUnknown* object;
    void* reserve;
    u32 slot;
    i32 heap_class;
    u32 heap_index;
    u64 allocation;
    u64 release_after;  // frame fence value after which the entry may run
};

struct GpuReleaseList {
    GpuReleaseEntry* entries;
    u32 count;
    u32 capacity;
    Allocator allocator;  // over the list's arena "gpu: frame_staging"
};

struct GpuSubmission {
    ID3D12Fence* fence;
    u64 value;
    u64 ring_free;  // upload-ring position below which the ring is free once complete
    ID3D12CommandAllocator* allocator;
    u32 queue_type;  // D3D12_COMMAND_LIST_TYPE_COPY or _DIRECT
    IUnknown* release;
};

struct GpuUploadBatch {
    u32 open;
    ID3D12CommandAllocator* allocator;
    u64 bytes;
    u32 ring_marked;
    u64 ring_start;
};

struct GpuUploadContext {
    ID3D12Device* device;
    ID3D12CommandQueue* queue;
    ID3D12CommandAllocator* allocator;
    ID3D12GraphicsCommandList* list;
    ID3D12Fence* fence;
    HANDLE event;
    u64 fence_value;
};

struct GpuPendingRelease {
    IUnknown* release;
    ID3D12CommandAllocator* allocator;
    u64 value;
};

// One descriptor slot pool: a stack of freed slots over never-used ones.
struct GpuDescriptorSlots {
    u32* free_slots;
    u64 free_count;
    u64 capacity;
    u32 next;
};

struct GpuBarrierList {
    D3D12_RESOURCE_BARRIER* barriers;
    u32 capacity;
    u32 count;
    u32 max_capacity;  // 0: none
};

enum {
    GPU_ALLOCATOR_POOL_SIZE = 64,
    GPU_SUBMISSION_RING = 64,
    GPU_BINDLESS_SLOTS = 512,
    GPU_RTV_SLOTS = 256,
    GPU_DSV_SLOTS = 256,
    GPU_CPU_SLOTS = 256,
    GPU_FRAME_DESCRIPTORS = 4096,
    GPU_BARRIER_BATCH_MAX = 64,
    GPU_TIMER_QUERY_SLOTS = 64,
    GPU_FENCE_DEADLINE_MS = 5000,
};

struct Arena;
struct TlsfAllocator;

struct GpuBackBuffer {
    ID3D12Resource* resource;
    D3D12_CPU_DESCRIPTOR_HANDLE rtv;
};

struct OffsetAllocator;

struct GpuTileSlab {
    ID3D12Heap* heap;
    OffsetAllocator* tiles;
};

struct GpuTextureHeap {
    ID3D12Heap* heap;
    OffsetAllocator* units;
};

// The upload staging ring: head and tail are byte positions that only grow; the ring offset is the
// position modulo the capacity. Texture data counts into the copy batch, buffer data into the buffer
// batch (their ring_start and bytes).
struct GpuUploadRing {
    ID3D12Resource* resource;
    u8* mapped;
    u64 capacity;
    u64 head;
    u64 tail;
};

enum {
    GPU_UNIFORM_CHAIN_BLOCKS = 16,
    GPU_UNIFORM_FIRST_BLOCK = 0x800000,
    GPU_UNIFORM_MAX_BLOCK = 0x40000000,
    GPU_FRAME_UNIFORM_BLOCKS = 64,
    GPU_FRAME_UNIFORM_SHADOW = 65536,
};

struct GpuUniformChainBlock {
    ID3D12Resource* resource;  // committed, upload heap
    u8* cpu;                   // mapped for the device's life
    u64 gpu_address;
    u32 size;
};

struct GpuUniformChain {
    GpuUniformChainBlock blocks[GPU_UNIFORM_CHAIN_BLOCKS];
    u32 count;
};

struct GpuUniformBinding {
    u32 offset;
    u32 size;   // 0: nothing
    u64 frame;  // frame_index at the upload
    u32 block;
};

struct GpuFrameUniformBlock {
    u32 name_hash;
    u32 size;
    u32 offset;  // of its shadow copy
    GpuUniformBinding last_binding;
};

struct GpuFrameUniformBlocks {
    u32 lock;
    u32 count;  // read atomically; entries below it are complete
    GpuFrameUniformBlock blocks[GPU_FRAME_UNIFORM_BLOCKS];
    u32 used;
    u8 shadow[GPU_FRAME_UNIFORM_SHADOW];
};

struct OsMutex;
struct GpuPipelineCacheEntry {
    u64 key;
    u8* blob;  // from os_mem_alloc
    u32 size;
    u32 reserved;
};
// The driver's compiled pipeline blobs between runs; on exactly when `path` is set.
struct GpuPipelineCacheState {
    char* path;  // owned copy
    u32 backend, vendor_id, device_id;
    u64 driver_version, uuid_lo, uuid_hi;
    u8* loaded_data;  // a copy of the file's data array; read-only after loading
    u64 loaded_size;
    u32 loaded_count;
    const u8* loaded_entries;  // 8 bytes into loaded_data: key u64, offset u32, size u32 each
    GpuPipelineCacheEntry* new_entries;  // sorted by key
    u32 new_count, new_capacity;
    u32 built_count;
    OsMutex* mutex;  // guards new_entries, new_count and built_count
    u32 saving;      // a background save is in flight
};

// Pipeline compilation: 256 job slots, the ring of submitted slots and the two "gpu-compile"
// threads (gpu_compile.h). A slot's `state` is written by a thread with an atomic exchange after
// the job's result; everything else of a slot is the main thread's.
enum : u32 { GPU_COMPILE_SLOTS = 256, GPU_COMPILE_THREADS = 2, GPU_COMPILE_INPUT_ELEMENTS = 8 };
struct OsSemaphore;
struct OsThread;
struct OsCondVar;
struct GpuCompileJob {
    u32 is_compute;
    D3D12_GRAPHICS_PIPELINE_STATE_DESC graphics_desc;  // shaders point into `code`, input layout into input_elements
    D3D12_COMPUTE_PIPELINE_STATE_DESC compute_desc;    // shader points into `code`
    D3D12_INPUT_ELEMENT_DESC input_elements[GPU_COMPILE_INPUT_ELEMENTS];
    ID3D12RootSignature* root_signature;  // the job's own reference
    u8* code;                             // shader bytecode copy from the device allocator, or null
    u64 handle;                           // the pipeline's handle (compute handles with their tag)
    const char* name;                     // by reference
    ID3D12PipelineState* result;
    i32 hresult;
    u64 key;  // pipeline cache key
    u32 save;  // a pipeline cache background save
    u8* save_blob;
    u64 save_size;
};
struct GpuCompileSlot;
typedef u32 (*GpuCompileJobFn)(GpuCompileSlot* slot);
struct GpuCompileSlot {
    GpuCompileJobFn fn;  // null until submitted
    GpuCompileJob* job;
    u32 state;  // 0 pending, 1 done, 2 failed
    u32 in_use;
    u32 orphaned;  // the pipeline was destroyed while the job was outstanding
};
struct GpuCompileQueue {
    GpuCompileSlot slots[GPU_COMPILE_SLOTS];
    GpuCompileJob jobs[GPU_COMPILE_SLOTS];
    u32 ring[GPU_COMPILE_SLOTS];
    u32 read, write;  // ring positions are the counters modulo 256
    u32 active;       // slots in use
    OsMutex* mutex;   // guards the ring and `stopping`; the threads wake `done` under it
    OsSemaphore* semaphore;  // jobs not yet taken (plus one per thread at a stop)
    OsCondVar* done;         // woken after each finished job
    OsThread* threads[GPU_COMPILE_THREADS];
    u32 started;
    u32 stopping;
};

struct GpuDevice {
    ID3D12Device* device;
    ID3D12Device3* device3;  // only when the device reports existing-heap support
    IDXGIFactory4* factory;
    IDXGISwapChain3* swap_chain;  // null without a window
    IDXGIOutput* output;          // the display the swap chain shows on; null without one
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

    // Allocators, upload batches, submissions and deferred release.
    ID3D12CommandAllocator* direct_allocator_pool[GPU_ALLOCATOR_POOL_SIZE];
    u32 direct_allocator_count;
    ID3D12CommandAllocator* copy_allocator_pool[GPU_ALLOCATOR_POOL_SIZE];
    u32 copy_allocator_count;
    GpuSubmission submissions[GPU_SUBMISSION_RING];
    u32 submission_head;
    u32 submission_count;
    ID3D12CommandQueue* copy_queue;
    ID3D12Fence* copy_fence;
    u64 copy_fence_value;
    HANDLE copy_event;
    ID3D12GraphicsCommandList* copy_list;
    GpuUploadBatch copy_batch;
    ID3D12GraphicsCommandList* buffer_list;
    GpuUploadBatch buffer_batch;
    u64* open_upload_positions;
    u32 open_upload_count;
    u32 open_upload_capacity;
    GpuUploadContext upload_context;
    GpuPendingRelease* pending_graphics_uploads;
    u32 pending_graphics_count;
    u32 pending_graphics_capacity;
    GpuReleaseList release_lists[GPU_FRAME_SLOTS];
    Arena* release_arenas[GPU_FRAME_SLOTS];

    // Descriptor slot pools.
    GpuDescriptorSlots rtv_slots;
    GpuDescriptorSlots dsv_slots;
    GpuDescriptorSlots bindless_slots;
    GpuDescriptorSlots cpu_slots;
    u32 frame_descriptors_used;  // of the frame slot's window in the shader-visible heap

    // Barriers.
    GpuBarrierList pending_barriers;  // submitted while no frame is open
    GpuBarrierList barrier_batch;     // in-frame batch, at most 64
    u32 barrier_batching;

    // Frames and presentation.
    u32 last_present_count;
    u32 last_refresh_count;
    u32 frame_timer_pending[GPU_FRAME_SLOTS];

    // Timers.
    u32 timer_free_slots[GPU_TIMER_QUERY_SLOTS];
    u32 timer_free_count;
    u32 timer_next_slot;
    u64 timer_begun_mask[GPU_FRAME_SLOTS];

    // Uniform data: a chain per frame slot with the current slot's cursor, and the frame blocks.
    GpuUniformChain uniform_chains[GPU_FRAME_SLOTS];
    u32 uniform_block;
    u32 uniform_offset;
    GpuFrameUniformBlocks frame_uniforms;

    // Tile pool, texture heaps and the upload ring.
    GpuTileSlab tile_slabs[GPU_TILE_POOL_SLABS];
    u32 tile_slab_count;
    GpuTextureHeap texture_heaps[GPU_TEXTURE_HEAP_CLASSES][GPU_TEXTURE_HEAPS_PER_CLASS];
    u32 texture_heap_counts[GPU_TEXTURE_HEAP_CLASSES];
    GpuUploadRing upload_ring;

    // Texture uploads: copies in flight and textures whose copies completed and that wait for
    // their landing barrier at a frame begin.
    GpuPendingUpload* pending_uploads;
    u32 pending_upload_count;
    u32 pending_upload_capacity;
    u64* landed_uploads;
    u32 landed_count;
    u32 landed_capacity;
    u32 landed_max;
    Arena* landed_arena;
    Allocator landed_allocator;

    GpuPipelineCacheState pipeline_cache;
    GpuCompileQueue compile_queue;

    // Pipelines: the current graphics and compute pipeline (0: none) and whether draws may run.
    u64 current_pipeline;
    u64 current_compute_pipeline;
    u32 pipeline_ready;

    // Compute bindings (gpu_bindings.h) and dispatches (gpu_draw.h).
    u32 compute_ready;
    GpuBuffer compute_uav_buffers[32];
    u32 compute_uav_count;
    GpuTexture compute_images[32];
    u32 compute_image_count;
    u32 dispatches_since_bind;
    u32 compute_image_descriptors;  // storage-texture descriptors copied this frame
    u32 dispatch_drop_logged;

    // The current pass (gpu_pass.h).
    GpuTexture pass_color_textures[GPU_RT_MAX_ATTACHMENTS];
    u32 pass_color_count;
    u32 pass_mip_levels;
    GpuTexture pass_depth_texture;
    u32 pass_mip;
    u32 pass_no_resolve, pass_discard_msaa, pass_depth_read_only;
    GpuRenderTarget pass_render_target;
    u32 swapchain_depth_error_logged;
    ID3D12RootSignature* msaa_resolve_root_signature;
    ID3D12PipelineState* msaa_resolve_pipelines[4];

    // DLSS through NGX (gpu_ngx.h). ngx_state is read and written atomically.
    u32 ngx_state;  // 0 not begun, 1 running on the "ngx-load" thread, 2 over
    OsThread* ngx_thread;
    u16* ngx_data_path;
    u32 ngx_init_done;
    u32 ngx_available;
    NgxParameters* ngx_capabilities;
    GpuNgxRelease ngx_release_ring[GPU_NGX_RELEASE_RING];
    u32 ngx_release_count;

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

// The resource description of a plain row-major buffer of `bytes` with the given resource flags.
D3D12_RESOURCE_DESC gpu_buffer_desc(u64 bytes, u32 flags);

// Start-up: the device, its queue, swap chain, fences, descriptor heaps, pools, per-frame memory
// and timestamp queries. Null, after logging "D3D12: <what> (HRESULT: <code>)", when a creation
// fails; the device pointer then stays null.
GpuDevice* gpu_init(const GpuInitDesc* desc);
// Tear-down, called by the engine's shutdown and by tests. Waits
// (within the fence deadline) for the queues, stops the compile and upscaler start-up threads,
// destroys what callers left in the pools (targets, textures, buffers, pipelines: their handles
// die), runs every deferred release, releases every D3D12 object the device holds (lists,
// allocators, heaps, its own buffers, the device and the factory), closes its events and locks,
// clears the device pointer, then frees the device's host memory (its heap, arenas and the record
// itself). Nothing may use the device or a pointer into it afterwards; gpu_init may start a new
// one. Does nothing without a device.
void gpu_shutdown(void);

b32 gpu_is_initialized(void);
u64 gpu_get_frame_index(void);                 // needs a device
u32 gpu_max_bindings(void);                    // 0 without a device
u32 gpu_supported_sample_count(u32 requested);  // 0 gives 1
u64 gpu_get_ndc_conventions(void);             // low half: y runs with rows (0 here); high half: 1
// Tests only: the conventions reported above (default y flip 0, zero-to-one depth 1).
void gpu_set_ndc_conventions_for_tests(u32 y_flip, u32 zero_to_one);
GpuAdapterInfo gpu_adapter_info(void);         // all zero without a device
const char* gpu_vendor_name(u32 vendor_id);    // "" for an unknown id
// The GPU time of the last measured frame in milliseconds; 0 without a device.
f64 gpu_frame_ms(void);

// The back-buffer depth (start-up and resize): D32_FLOAT, DEPTH_WRITE, cleared to 0.0, tracked as
// "backbuffer_depth", its view at depth heap index 0. False after logging the start-up or the
// resize failure.
b32 d3d12_make_back_buffer_depth(GpuDevice* d, b32 at_start_up);
// The description of a one-mip 2D target at the swap chain's size, as the back-buffer targets use.
D3D12_RESOURCE_DESC d3d12_back_buffer_desc(const GpuDevice* d, DXGI_FORMAT format, u32 flags);

// Trims trailing, then leading spaces and cuts to capacity - 1 bytes.
void gpu_trim_copy(char* out, u32 capacity, const char* text, u32 length);
