// The Direct3D 12 side of the texture vocabulary: the DXGI format of each engine texture format
// and of each KTX format the loaders accept, and block sizes of compressed DXGI formats. Kept apart
// from gpu_texture_formats.h, which is data the asset system reads too. Pure; any thread.
#pragma once
#include "engine/gpu/gpu_texture_formats.h"
#include "engine/gpu/shim/d3d12_shim.h"

// The table's DXGI format; out-of-range values give R8G8B8A8_UNORM.
DXGI_FORMAT d3d12_texture_format(u32 format);
// The DXGI format of a KTX glInternalFormat; DXGI_FORMAT_UNKNOWN for formats the loaders refuse.
DXGI_FORMAT d3d12_ktx_format(u32 gl_internal_format);
// Bytes per 4x4 block: 8 for BC1, 16 for BC2, BC3, BC5 and BC7; 0 for every other format.
u32 dxgi_bc_block_bytes(DXGI_FORMAT format);
