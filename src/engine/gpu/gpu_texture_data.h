// Textures from bytes: gpu_make_texture dispatches on the descriptor's data type to the raw
// creators, the KTX loader (cooked, block-compressed textures) or the image decoder (stb_image,
// images of at most 16384 pixels a side); gpu_make_cubemap makes an environment cube from a
// six-face KTX file or from six RGBA8 faces.
//
// Rules for callers: the recording thread only. Encoded files are outside input: a file that does
// not parse, names a format this layer does not load, or whose levels are shorter than their rows
// need is refused with an ERROR line and 0. Every texture made here is pending until a frame begin.
#pragma once
#include "engine/gpu/gpu_device.h"
#include "engine/gpu/gpu_texture_formats.h"

struct GpuTextureUpload;

GpuTexture gpu_make_texture(const GpuTextureDesc* desc);
GpuTexture d3d12_make_texture(const GpuTextureDesc* desc);
GpuTexture gpu_make_cubemap(const GpuTextureDesc* desc);
GpuTexture gpu_make_cubemap_ktx(const void* data, u32 data_size);
// Six faces of edge x edge RGBA8 pixels in cube order (+X, -X, +Y, -Y, +Z, -Z).
GpuTexture gpu_make_cubemap_rgba8(const void* faces, u32 edge, b32 srgb);
GpuTextureUpload* d3d12_texture_upload_begin_ktx(const void* data, u32 data_size, Allocator* allocator);
