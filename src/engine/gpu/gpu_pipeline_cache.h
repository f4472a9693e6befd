// The pipeline cache: the driver's compiled pipeline blobs kept between runs in one blob asset file
// per user ("pipeline_cache/d3d12.kxa" in the per-user app folder), so that a later start creates
// its pipeline states from them instead of compiling again. Every pipeline state is created
// through d3d12_create_pipeline_state. Not used on NVIDIA adapters.
//
// Rules for callers: load once at device start-up, after the adapter is known. Lookups and stores
// may come from any thread (the main thread and the compile threads); the loaded table is
// read-only and the new table is guarded by the cache's mutex. A file that does not match this
// adapter, driver and format is ignored as a whole and replaced by the next save.
#pragma once
#include "engine/gpu/gpu_device.h"
#include "lib/blob_asset.h"

enum : u32 {
    GPU_PIPELINE_CACHE_VERSION = 2,
    GPU_PIPELINE_CACHE_BACKEND = 1,
    GPU_PIPELINE_CACHE_HEADER = 112,  // the record before the data
    GPU_PIPELINE_CACHE_SAVE_AFTER = 16,  // new blobs that start a background save
};

// The file's record, all little-endian; the data follows at byte 112.
struct GpuPipelineCacheBlob {
    BlobAssetHeader header;
    u32 cache_version;
    u32 backend;
    u32 vendor_id;
    u32 device_id;
    u64 driver_version;
    u64 uuid_lo;
    u64 uuid_hi;
    BlobArray data;  // of u8: count u64, entries (key u64, offset u32, size u32), blobs
};
static_assert(sizeof(GpuPipelineCacheBlob) == GPU_PIPELINE_CACHE_HEADER, "the data follows at byte 112");
static_assert(offsetof(GpuPipelineCacheBlob, cache_version) == 56 && offsetof(GpuPipelineCacheBlob, driver_version) == 72 &&
                  offsetof(GpuPipelineCacheBlob, data) == 96,
              "GpuPipelineCacheBlob field offsets");
REFLECT_DECLARE(GpuPipelineCacheBlob);

// The GPU layer's reflected types, for the engine's type table.
enum { GPU_TYPE_COUNT = 9 };
extern const TypeDesc* const gpu_type_list[GPU_TYPE_COUNT];

// Keys: FNV-1a 64 over the serialized root signature and the compute shader; for graphics,
// continued from the root signature's hash over both shaders and the description's fixed-function
// members (no pointers, padding or cached blob).
u64 gpu_pipeline_key_compute(const void* root_bytes, u64 root_size, const void* cs, u64 cs_size);
u64 gpu_pipeline_key_graphics(u64 root_hash, const D3D12_GRAPHICS_PIPELINE_STATE_DESC* desc);

void gpu_pipeline_cache_load(GpuDevice* d);
// Checks a whole file image against the expected header values and the table's rules; on success
// the data array's place in the image.
b32 gpu_pipeline_cache_accept(const GpuPipelineCacheState* c, const u8* file, u64 size, u64* data_offset,
                              u64* data_size);
// The two halves of that check: the file's 112-byte record against the expected values and a file
// of `size` bytes (on success the data array's place), and the data array alone (count, entries).
b32 gpu_pipeline_cache_accept_header(const GpuPipelineCacheState* c, const u8* header, u64 size, u64* data_offset,
                                     u64* data_size);
b32 gpu_pipeline_cache_accept_table(const u8* data, u64 size);
// Creates a pipeline state, from a cached blob when the cache holds one for the key; stores the
// blob of a state made without one. Exactly one of graphics and compute is used.
HRESULT d3d12_create_pipeline_state(b32 is_compute, const D3D12_GRAPHICS_PIPELINE_STATE_DESC* graphics,
                                    const D3D12_COMPUTE_PIPELINE_STATE_DESC* compute, u64 key,
                                    ID3D12PipelineState** out);
void gpu_pipeline_cache_store(u64 key, ID3D12PipelineState* state);
// The merged file image (os_mem_alloc; release with os_mem_release and *size), or null.
u8* gpu_pipeline_cache_build(u64* size);
// Builds and writes the file on the calling thread (main thread); waits for a background save to
// finish first.
void gpu_pipeline_cache_save(void);
// Frame start, after the compile poll: once 16 blobs were stored since the last image, builds a new
// one and hands it to a compile thread to write. One background save at a time.
void gpu_pipeline_cache_save_async(void);
