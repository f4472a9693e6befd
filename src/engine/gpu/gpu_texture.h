// Texture creation: the resource (placed in a texture heap when it fits, committed otherwise), the
// optional initial copy through the copy batch, the shader resource view in a bindless slot, the
// record in the texture pool, and the tracking of uploads until the texture is ready.
//
// A texture made with data is pending until the frame begin after its copy completed: that begin
// records its landing barrier (every subresource COMMON to pixel and non-pixel shader resource)
// and clears its upload fence. A texture made without data is ready at once.
//
// Rules for callers: the recording thread only; nothing locks. Every creator returns 0 on failure
// after logging; a full texture pool or an exhausted bindless pool stops the process.
#pragma once
#include "engine/gpu/gpu_device.h"
#include "engine/gpu/gpu_texture_formats.h"

GpuTexture gpu_make_texture_from_pixels(u32 width, u32 height, const void* pixels, DXGI_FORMAT format);
GpuTexture gpu_make_texture_r16(u32 width, u32 height, const u16* data);
GpuTexture gpu_make_texture_rgba_float(u32 width, u32 height, const f32* values, b32 full_precision);
// An empty texture that can take a copy of a render target's colour: sRGB RGBA8 for handle 0 (the
// swap chain), else the format of the render target's first colour attachment.
GpuTexture gpu_make_target_copy_texture(GpuRenderTarget render_target, u32 width, u32 height);

struct GpuTextureInfo {
    u32 width;
    u32 height;
    u32 mip_count;
    u32 layer_count;  // 1 for 3D textures, 6 for cubes
};

// Queries; an invalid handle gives 0.
u32 gpu_get_bindless_index(GpuTexture texture);
u32 gpu_get_texture_3d_srv_index(GpuTexture texture);
u32 gpu_get_texture_array_srv_index(GpuTexture texture);
b32 gpu_get_texture_desc(GpuTexture texture, GpuTextureInfo* out);
u32 gpu_get_texture_kind(GpuTexture texture);
b32 gpu_texture_is_ready(GpuTexture texture);
// The whole of src into dst, on the frame's command list (inside a frame).
void gpu_copy_texture(GpuTexture dst, GpuTexture src);
// Everything the texture holds goes through the deferred release; a texture whose copy is still in
// flight hands its resource to that copy's pending entry.
void gpu_destroy_texture(GpuTexture texture);
void d3d12_destroy_texture(GpuTexture texture);

// Writes height rows of width x 4 RGBA8 bytes into mip 0 at (x, y), inside a frame on the main
// thread, through a temporary upload buffer; the whole texture is then ready for shader reads.
void gpu_update_texture_region(GpuTexture texture, u32 x, u32 y, u32 width, u32 height, const void* pixels);
void d3d12_update_texture_region(GpuTexture texture, u32 x, u32 y, u32 width, u32 height, const void* pixels);

// Storage textures: committed, unordered access, one UAV per mip in the CPU-only heap, ready at once.
// Kinds 2D, 3D and cube; at most 16 mips.
GpuTexture gpu_make_storage_texture(const GpuStorageTextureDesc* desc);
GpuTexture d3d12_make_storage_texture_2d(u32 width, u32 height, u32 format, u32 mips);
GpuTexture d3d12_make_storage_texture_3d(u32 width, u32 height, u32 depth, u32 format, u32 mips);
GpuTexture d3d12_make_storage_texture_cube(u32 edge, u32 format, u32 mips);

// The half float of a float: truncated mantissa, no subnormals (zero), infinity at and above 2^16
// and for NaN.
u16 gpu_float_to_half(f32 value);

// Start-up: the landed-upload list in its arena ("gpu: uploads_landed").
b32 d3d12_texture_uploads_init(GpuDevice* d, u32 max_textures);
ID3D12Resource* d3d12_create_texture_resource(const D3D12_RESOURCE_DESC* desc, u32 initial_state,
                                              GpuTextureHeapAlloc* out);
void d3d12_texture_state_init(GpuTextureRecord* t, u32 mips, u32 layers, u32 state, u32 usage);
u64 d3d12_resource_alloc_size(ID3D12Resource* resource);
ID3D12GraphicsCommandList* d3d12_upload_list_open(void);
void d3d12_upload_track(GpuTexture texture, const GpuStagingAlloc* staging);
void d3d12_retire_pending_uploads(void);
// Frame begin: retires completed uploads and writes at most `room` landing barriers; their count.
u32 d3d12_land_uploads(D3D12_RESOURCE_BARRIER* barriers, u32 room);
