// Streamed texture uploads: a texture of many subresources (mips, layers, 3D slices) filled from
// caller data in three steps. Begin makes the texture and takes staging memory laid out by the
// device's copyable footprints; copy moves the caller's bytes in, region by region; end records one
// copy per subresource in the copy batch and tracks the upload like any other (gpu_texture.h).
//
// Rules for callers: begin, copy and end for one texture on one thread; the upload object comes from
// the caller's allocator and is never freed here (use a temp scope). Staging in the upload ring is
// held from begin to end. Ending twice, or destroying a texture whose upload is open, is fatal.
#pragma once
#include "engine/gpu/gpu_device.h"
#include "engine/gpu/gpu_texture_formats.h"

struct GpuTextureUploadRegion {
    u64 staging_offset;
    u64 staging_slice_pitch;
    u64 source_offset;
    u64 source_slice_pitch;
    u32 staging_row_pitch;
    u32 source_row_pitch;
    u32 row_bytes;
    u32 rows;   // pixel rows, or block rows for compressed formats
    u32 depth;  // slices
};

struct GpuTextureUpload {
    u64 texture;  // GpuTexture bits
    u8* staging;
    u32 region_count;
    GpuTextureUploadRegion* regions;  // in subresource order, mip + mips x layer
};

GpuTexture gpu_make_texture_mips(const GpuTextureMipsDesc* desc);
GpuTexture d3d12_make_texture_mips(const GpuTextureMipsDesc* desc);
GpuTextureUpload* d3d12_texture_upload_begin(const GpuTextureMipsDesc* desc, Allocator* allocator);
GpuTextureUpload* gpu_texture_upload_begin(const D3D12_RESOURCE_DESC* desc, u32 mips, u32 layers, b32 is_array,
                                           b32 is_3d, const char* label, Allocator* allocator);
void d3d12_texture_upload_copy(const GpuTextureUpload* upload, const u8* data);
void gpu_texture_upload_end(GpuTextureUpload* upload);
