/*
 * Turns an HDR environment cube into the image-lighting cube with two compute pipelines that share
 * one binding layout. Init makes the IBL cube and both pipelines. Prefilter either reads the
 * source as it is or first resamples it into a private source chain, then copies mip 0 of that
 * level into the IBL cube and prefilters every further mip from it. last_source and the
 * prefiltered flag turn repeat calls into no-ops. Destroy frees everything and zeroes the struct,
 * so init can run again.
 */
#include "engine/rendering/features/sky/lighting_skybox.h"

#include "engine/gpu/gpu_barrier.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/rendering/features/sky/sky_compute.h"
#include "engine/rendering/renderer_utils.h"

// Both pipelines share this layout. It has a 16-byte uniform block (the size of both params
// structs), one RGBA16F storage image, one sampled texture with a linear sampler and 8x8x1
// threads. The dispatches add six groups in z, one per cube face.
static SkyComputeDef skybox_spec(const char* name) {
    SkyComputeDef s = {};
    s.name = name;
    s.uniform_size = 16;
    s.image_count = 1;
    s.image_format = GPU_TEXTURE_FORMAT_RGBA16F;
    s.texture_count = 1;
    s.sampler_count = 1;
    s.samplers[0] = GPU_SAMPLER_LINEAR;
    s.threads[0] = 8;
    s.threads[1] = 8;
    s.threads[2] = 1;
    return s;
}

void lighting_skybox_init(SkyboxIbl* ibl) {
    ibl->size = SKYBOX_IBL_SIZE;
    ibl->mip_count = SKYBOX_IBL_MIPS;
    ibl->sample_count = SKYBOX_IBL_SAMPLES;
    GpuStorageTextureDesc t = {};
    t.kind = GPU_TEXTURE_KIND_CUBE;
    t.format = GPU_TEXTURE_FORMAT_RGBA16F;
    t.width = ibl->size;
    t.height = ibl->size;
    t.mip_count = ibl->mip_count;
    t.label = "lighting_skybox: ibl_cubemap";
    ibl->cube = gpu_texture_bits(gpu_make_storage_texture(&t));
    SkyComputeDef down = skybox_spec("env_mip_downsample");
    SkyComputeDef pre = skybox_spec("env_prefilter_uav");
    ibl->downsample = sky_compute_make(&down);
    ibl->prefilter = sky_compute_make(&pre);
}

void lighting_skybox_destroy(SkyboxIbl* ibl) {
    sky_destroy_texture(ibl->cube);
    sky_destroy_texture(ibl->src_chain);
    gpu_destroy_compute_pipeline(ibl->downsample);
    gpu_destroy_compute_pipeline(ibl->prefilter);
    *ibl = SkyboxIbl{};
}

// Writes `size` x `size` texels of each face of `target` at `mip` by sampling `source` at
// `source_mip`. The two zero words pad the block to 16 bytes.
static void skybox_downsample(SkyboxIbl* ibl, u64 target, u32 mip, u64 source, u32 source_mip, u32 size) {
    SkyboxDownsampleParams p = {size, source_mip, {0, 0}};
    GpuComputeBindings b = {};
    b.image_count = 1;
    b.images[0] = {sky_texture(target), mip};
    b.texture_count = 1;
    b.textures[0] = sky_texture(source);
    u32 g = sky_groups(size, 8);
    sky_compute_dispatch(ibl->downsample, &p, sizeof p, &b, g, g, 6);
}

// The source chain: mip 0 resampled from the given cube, every further mip from the one above.
static b32 skybox_build_chain(SkyboxIbl* ibl, u64 source) {
    if (!ibl->src_chain) {
        // A 256 size gives 9 mips: the loop stops at 256 >> 9 == 0, so the chain runs down to 1x1.
        u32 mips = 1;
        while ((ibl->size >> mips) > 0) ++mips;  // floor(log2 S) + 1
        GpuStorageTextureDesc t = {};
        t.kind = GPU_TEXTURE_KIND_CUBE;
        t.format = GPU_TEXTURE_FORMAT_RGBA16F;
        t.width = ibl->size;
        t.height = ibl->size;
        t.mip_count = mips;
        t.label = "lighting_skybox: src_chain";
        ibl->src_chain = gpu_texture_bits(gpu_make_storage_texture(&t));
        // src_chain_mips is set only on success, so a failed creation is retried on the next call.
        if (!ibl->src_chain) return 0;
        ibl->src_chain_mips = mips;
    }
    GpuTexture chain = sky_texture(ibl->src_chain);
    for (u32 i = 0; i < ibl->src_chain_mips; ++i) {
        u32 size = ibl->size >> i ? ibl->size >> i : 1;
        // Each mip is made writable before it is written, and the mip above is switched to read
        // before it is sampled. This ordering lets mip i read what the previous iteration wrote.
        gpu_texture_transition_subresource(chain, i, 1, GPU_USAGE_SHADER_WRITE);
        if (i == 0) {
            skybox_downsample(ibl, ibl->src_chain, 0, source, 0, size);
        } else {
            gpu_texture_transition_subresource(chain, i - 1, 1, GPU_USAGE_SHADER_READ);
            skybox_downsample(ibl, ibl->src_chain, i, ibl->src_chain, i - 1, size);
        }
    }
    gpu_texture_transition(chain, GPU_USAGE_SHADER_READ);
    return 1;
}

b32 lighting_skybox_prefilter(SkyboxIbl* ibl, u64 source, b32 use_directly) {
    // A return of 1 keeps the already prefiltered cube. Callers clear `prefiltered` to redo the
    // same handle after its contents change.
    if (ibl->prefiltered && ibl->last_source == source) return 1;
    // 0 lets the caller retry on a later frame, for example while the pipelines are still
    // compiling.
    if (!source || !sky_compute_ready(ibl->downsample) || !sky_compute_ready(ibl->prefilter)) return 0;
    GpuTextureInfo info = {};
    if (!gpu_get_texture_desc(sky_texture(source), &info)) return 0;
    u64 level = source;
    // Direct use needs all four conditions. A 512 cube with use_directly set, or a 256 cube with a
    // single mip, still goes through the chain.
    if (!(use_directly && info.width == ibl->size && info.layer_count == 6 && info.mip_count > 1)) {
        if (!skybox_build_chain(ibl, source)) return 0;
        level = ibl->src_chain;
    }
    GpuTexture cube = sky_texture(ibl->cube);
    gpu_texture_transition(cube, GPU_USAGE_SHADER_WRITE);
    skybox_downsample(ibl, ibl->cube, 0, level, 0, ibl->size);
    for (u32 i = 1; i < ibl->mip_count; ++i) {
        u32 size = ibl->size >> i ? ibl->size >> i : 1;
        // Roughness comes from probe_mip_roughness for mip i of mip_count. source_size is
        // ibl->size because `level` is either the chain or a direct source of exactly that size.
        SkyboxPrefilterParams p = {probe_mip_roughness(i, ibl->mip_count).x, size, ibl->sample_count, ibl->size};
        GpuComputeBindings b = {};
        b.image_count = 1;
        b.images[0] = {cube, i};
        b.texture_count = 1;
        b.textures[0] = sky_texture(level);
        u32 g = sky_groups(size, 8);
        sky_compute_dispatch(ibl->prefilter, &p, sizeof p, &b, g, g, 6);
    }
    gpu_texture_transition(cube, GPU_USAGE_SHADER_READ);
    // The source is recorded only after the dispatches, so any earlier return leaves the next call
    // free to try again.
    ibl->last_source = source;
    ibl->prefiltered = 1;
    return 1;
}
