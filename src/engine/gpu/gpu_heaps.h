// GPU memory below buffers and textures: growth in place of buffers made with a reserve_size, the
// tile pool of buffer-only heaps, the texture heaps textures are placed in, and the upload staging
// ring that buffer updates and texture uploads copy from.
//
// A reserved buffer grows by one of three means, chosen by what the device offers:
// - tiles: a reserved (tiled) resource of the reserve's size, whose first tiles are mapped onto
//   64 KiB tiles of the pool's slabs; the GPU address never changes;
// - staging regions: a persistent buffer's CPU memory is a placeholder reservation whose parts are
//   committed one after another and seen by the GPU through placed buffers; the CPU pointer never
//   changes and copies out of such a buffer walk its regions;
// - the copy fallback: a new, larger resource and a copy of the old contents; the address changes.
//
// Rules for callers: the recording thread only; the pools are not locked. Slabs and texture heaps
// live until the process ends; tile ranges and regions go with their buffer's reserve, freed by the
// deferred-release queue once the GPU is past the buffer's last use.
#pragma once
#include "engine/gpu/gpu_device.h"

enum GpuStagingKind { GPU_STAGING_TEXTURE = 0, GPU_STAGING_BUFFER = 1 };

// Start-up: the upload ring of `bytes` (0 gives 64 MiB) in the upload heap, mapped for good.
b32 d3d12_upload_ring_init(GpuDevice* d, u64 bytes);

b32 gpu_buffer_grow(GpuBuffer buffer, u32 bytes);
HRESULT d3d12_create_buffer_resource(GpuBufferRecord* b, D3D12_RESOURCE_DESC* desc, u32 state);
// Upload heap for persistent buffers, default heap otherwise (unordered access for GPU-write).
ID3D12Resource* d3d12_create_committed_buffer(u32 usage, u64 bytes, u32 state);
b32 d3d12_buffer_regrow_by_copy(GpuBufferRecord* b, u32 bytes);
b32 d3d12_staging_region_add(GpuBufferReserve* reserve, u32 bytes);
// Takes `tiles` tiles for buffer tiles from `first_tile` on; the ranges written, 0 on failure (when
// nothing taken in the call is kept).
u32 d3d12_tile_pool_alloc(u32 tiles, u32 first_tile, GpuTileRange* ranges, u32 room);
b32 d3d12_tile_pool_add_slab(void);
void d3d12_map_tile_ranges(ID3D12Resource* resource, const GpuTileRange* ranges, u32 count);
b32 d3d12_texture_heap_alloc(u32 heap_class, u32 unit, u32 units, GpuTextureHeapAlloc* out);
b32 d3d12_upload_staging_alloc(u64 bytes, GpuStagingAlloc* out, u32 kind);
// Tears a reserve down: tiles back to their slabs, regions released, placeholder memory freed.
void d3d12_free_buffer_reserve(GpuBufferReserve* reserve);
// Returns a placed texture's units to its heap; nothing for a committed one (class 0).
void d3d12_texture_heap_free(const GpuTextureHeapAlloc* alloc);
