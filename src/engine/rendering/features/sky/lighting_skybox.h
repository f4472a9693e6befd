// The image-lighting chain of the sky feature: turns an HDR environment cube into the prefiltered
// image-based-lighting cube (256 per face, 5 mips: mip 0 a copy, mips 1 to 4 prefiltered by
// roughness with 64 samples), through a mip chain of its own ("source chain") unless the source is
// already a 256 cube with mips.
//
// Rules for callers: init and destroy on the main thread outside the frame; prefilter inside the
// frame (it records dispatches). Prefiltering the source last prefiltered is a no-op while the
// prefiltered flag stays set; clear the flag to force it.
#pragma once
#include "engine/gpu/gpu_device.h"

enum : u32 { SKYBOX_IBL_SIZE = 256, SKYBOX_IBL_MIPS = 5, SKYBOX_IBL_SAMPLES = 64 };

struct SkyboxIbl {
    u64 cube;        // "lighting_skybox: ibl_cubemap" (GpuTexture bits)
    u64 src_chain;   // "lighting_skybox: src_chain", made on first use
    u32 src_chain_mips;
    GpuComputePipeline downsample;  // env_mip_downsample
    GpuComputePipeline prefilter;   // env_prefilter_uav
    u32 size, mip_count, sample_count;
    u64 last_source;
    b32 prefiltered;
};

// The 16-byte blocks of the two pipelines.
struct SkyboxDownsampleParams {
    u32 size;
    u32 source_mip;
    u32 zero[2];
};
struct SkyboxPrefilterParams {
    f32 roughness;
    u32 mip_size;
    u32 samples;
    u32 source_size;
};
static_assert(sizeof(SkyboxDownsampleParams) == 16 && sizeof(SkyboxPrefilterParams) == 16, "image-lighting blocks are 16 bytes");

void lighting_skybox_init(SkyboxIbl* ibl);
void lighting_skybox_destroy(SkyboxIbl* ibl);
// Prefilters `source` (a cube, GpuTexture bits) into the IBL cube. With use_directly, a source of
// the IBL size with more than one mip is read as it is; anything else goes through the source
// chain. 0 when it cannot run yet (pipelines still compiling, no chain, a bad source).
b32 lighting_skybox_prefilter(SkyboxIbl* ibl, u64 source, b32 use_directly);
