// GPU helpers of the sky and environment features: their compute pipelines made from static
// descriptions (a name, a uniform block in slot 0, storage images, sampled textures, buffers,
// samplers and the threads per group), one dispatch with fresh bindings, and the small renderer
// query these features read (the main view record).
//
// Rules for callers: pipelines are made outside the frame on the main thread; dispatches are
// recorded inside the frame from a record or prepare callback. The shader code each description
// names is an empty container: the GPU layer of this platform finds the program by name.
#pragma once
#include "engine/gpu/gpu_bindings.h"
#include "engine/gpu/gpu_device.h"

struct RendererState;
typedef u32 RendererFeatureHandle;
struct RendererView;

enum : u32 { SKY_COMPUTE_MAX_SAMPLERS = 3, SKY_COMPUTE_MAX_TEXTURES = 8, SKY_COMPUTE_MAX_IMAGES = 2 };

// A static compute description as a table row, filled through the built-in pipeline builders
// (renderer_builtin_pipelines.h): buffers read, then textures (t#); read-write buffers, then
// storage images (u#).
struct SkyComputeDef {
    const char* name;
    u32 uniform_size;                                  // bytes of the block in slot 0; 0: none
    u32 image_count;                                   // storage images written
    u32 image_format;                                  // GpuTextureFormat of every image
    u32 image_volume;                                  // 1: the images are 3D views
    u32 texture_count;                                 // sampled textures
    const char* texture_names[SKY_COMPUTE_MAX_TEXTURES];  // null: "source"
    u32 srv_buffer_count;
    u32 uav_buffer_count;
    u32 buffer_stride;                                 // bytes per element of every buffer
    u32 sampler_count;
    u32 samplers[SKY_COMPUTE_MAX_SAMPLERS];            // GpuSamplerType
    u32 threads[3];
};

void sky_compute_desc(GpuComputePipelineDesc* out, const SkyComputeDef* def);
GpuComputePipeline sky_compute_make(const SkyComputeDef* def);
// 1 when the pipeline has compiled (gpu_compute_pipeline_state is 1).
b32 sky_compute_ready(GpuComputePipeline pipeline);
// Applies the pipeline, the uniform block (slot 0) and the bindings, then dispatches.
void sky_compute_dispatch(GpuComputePipeline pipeline, const void* uniforms, u32 uniform_size, const GpuComputeBindings* bindings,
                          u32 x, u32 y, u32 z);

static inline GpuTexture sky_texture(u64 bits) { return GpuTexture{(u32)bits, (u32)(bits >> 32)}; }
static inline GpuPipeline sky_pipeline(u64 bits) { return GpuPipeline{(u32)bits, (u32)(bits >> 32)}; }
// Destroys a texture kept as handle bits; 0 (none) is skipped.
void sky_destroy_texture(u64 bits);
static inline u32 sky_groups(u32 size, u32 threads) { return (size + threads - 1) / threads; }

// Publishes one of the feature's own outputs. The registry takes outputs during the frame only
// from record callbacks; the sky features also publish from their prepare and quality callbacks
// (which run inside the frame), always for themselves, so the call is made in their name.
void sky_feature_publish(RendererState* r, RendererFeatureHandle feature, const char* output, u64 texture);

// The frame's view record of the main camera (its inverse view-projection without translation,
// basis, matrices, planes and history-reset flag). Valid for the frame being recorded.
const RendererView* renderer_view_constants(RendererState* r);
