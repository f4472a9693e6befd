// GPU texture vocabulary: the engine's texture formats with their pixel sizes, the KTX formats the loaders accept, block sizes of compressed formats, texture kinds, the
// descriptors by which callers ask for textures, and which block compression this layer loads for a
// cooked texture.
//
// The asset system names a texture's KTX side file after gpu_get_native_compression (through
// texture_compression_name), so the cooker and the loader agree on one file per texture.
// Everything here is pure and may be called from any thread.
#pragma once
#include "lib/base.h"

struct EnumDesc;

enum GpuTextureFormat : u32 {
    GPU_TEXTURE_FORMAT_RGBA8 = 0,
    GPU_TEXTURE_FORMAT_RGBA8_SRGB = 1,
    GPU_TEXTURE_FORMAT_RGBA16F = 2,
    GPU_TEXTURE_FORMAT_RG16F = 3,
    GPU_TEXTURE_FORMAT_R16F = 4,
    GPU_TEXTURE_FORMAT_RGB10A2 = 5,
    GPU_TEXTURE_FORMAT_R32F = 6,
    GPU_TEXTURE_FORMAT_RGBA32F = 7,
    GPU_TEXTURE_FORMAT_RG32F = 8,
    GPU_TEXTURE_FORMAT_R8 = 9,
    GPU_TEXTURE_FORMAT_R16U = 10,
    GPU_TEXTURE_FORMAT_R16_UNORM = 11,
    GPU_TEXTURE_FORMAT_RGBA16_UNORM = 12,
    GPU_TEXTURE_FORMAT_R32U = 13,
    GPU_TEXTURE_FORMAT_R11G11B10F = 14,
    GPU_TEXTURE_FORMAT_RG8 = 15,
    GPU_TEXTURE_FORMAT_COUNT = 16,
};
extern const EnumDesc GpuTextureFormat_enum;

enum GpuTextureKind : u32 {
    GPU_TEXTURE_KIND_2D = 0,
    GPU_TEXTURE_KIND_2D_ARRAY = 1,
    GPU_TEXTURE_KIND_3D = 2,
    GPU_TEXTURE_KIND_CUBE = 3,
};

// What GpuTextureDesc::data holds.
enum GpuTextureDataType : i32 {
    GPU_TEXTURE_DATA_ENCODED = 0,       // a KTX file, else an image file
    GPU_TEXTURE_DATA_RGBA8 = 1,         // sRGB when the descriptor asks
    GPU_TEXTURE_DATA_RGBA_F16 = 2,      // 32-bit floats stored as half floats
    GPU_TEXTURE_DATA_RGBA_F32 = 3,
    GPU_TEXTURE_DATA_R16 = 4,           // stored as R16_UNORM
    GPU_TEXTURE_DATA_RGBA8_LINEAR = 5,  // always R8G8B8A8_UNORM
};

struct GpuTextureDesc {
    const void* data;  // rows tightly packed top to bottom, or an encoded file; null: an empty texture
    u32 data_size;
    i32 data_type;     // GpuTextureDataType
    u32 width;         // cubemaps: the edge of a face; ignored for encoded data
    u32 height;
    b32 srgb;
    b32 flip_y;        // decoded images only
};

struct GpuTextureMipsDesc {
    u32 kind;             // GpuTextureKind; a cube is refused
    u32 format;           // GpuTextureFormat
    u32 width, height;    // mip 0
    u32 depth_or_layers;  // 0 counts as 1; ignored for 2D
    u32 mip_count;        // 0 counts as 1
    const void* data;     // the chain as gpu_texture_desc_bytes lays it out
    u64 data_size;
    u32 reserved;
    const char* label;    // "(unnamed)" in messages when null
};

struct GpuStorageTextureDesc {
    u32 kind;       // 2D, 3D or cube
    u32 format;
    u32 width;
    u32 height;
    u32 depth;      // 3D only; 0 counts as 1
    u32 mip_count;  // 0 counts as 1
    const char* label;
};

// Bytes per pixel; 0 for out-of-range values.
u32 gpu_texture_format_bytes(u32 format);
// The byte count of a whole chain: mips from 0, inside a mip the layers (or the 3D slices, never
// fewer than 1), every row exactly width x bytes per pixel.
u64 gpu_texture_desc_bytes(const GpuTextureMipsDesc* desc);

// The compression kind loaded natively for a requested TextureFormat: 3, 4 and 5 (BC3, BC5, BC7)
// are kept; every other request (BC1, ETC2, ASTC, the raw formats, unknown values) gives 1, BC1.
static inline u32 gpu_get_native_compression(u32 requested_format) {
    return (requested_format == 3 || requested_format == 4 || requested_format == 5) ? requested_format : 1u;
}
