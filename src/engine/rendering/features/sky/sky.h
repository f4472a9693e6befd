// kx_sky: the scene's environment. It owns the HDR environment cube (from an environment asset,
// from the scene settings' texture, or the atmosphere's sky capture), the prefiltered image-lighting
// cube made from it (published as "kx_env"), the "_KxAmbientInput" block lit materials read, and
// the optional skybox draw behind the scene ("_KxSkyView" and a skybox material).
//
// Rules for callers: the setters run on the main thread outside the frame (scene settings, the
// asset hook, the ECS bridge); renderer_sky_set_capture and renderer_sky_set_sun are the
// atmosphere's entries from its record callback; the stylized sky hands its cube over with
// renderer_sky_hand_environment from its prepare callback. Every entry finds the feature by name
// and does nothing without it.
#pragma once
#include "engine/rendering/features/renderer_builtin_features.h"
#include "engine/rendering/features/sky/lighting_skybox.h"

struct MaterialDesc;

// The feature's state (also read by the reflection probes for their capture background).
struct SkyFeature {
    SkyboxIbl ibl;
    RendererFeatureHandle handle;
    Allocator* allocator;
    u64 skybox_material;   // drawn behind the scene; 0: no skybox draw
    u64 standard_skybox;   // "standard_skybox"
    f32 env_intensity;
    f32 specular_intensity;
    u64 pending_env;       // GpuTexture bits; 0: none
    b32 pending_use_directly;
    b32 pending_from_asset;
    u64 env_asset;         // the HdrEnvironmentBlobAsset in use
    u64 asset_cube;        // the cube made from that asset
    u64 remembered_env;    // last prefiltered set environment
    b32 remembered_use_directly;
    b32 remembered_from_asset;
    i32 ibl_index;         // bindless index of the IBL cube, -1: no image lighting
    b32 has_sun;
    v3 sun_illuminance;
    u64 capture;           // the attached sky capture cube; 0: none
    b32 capture_pending;
    f32 capture_intensity;
};

// "_KxAmbientInput" (32 bytes).
struct SkyAmbientInput {
    i32 ibl_index;
    f32 env_intensity;
    f32 specular_intensity;
    u32 has_sun;
    v3 sun_illuminance;
    f32 zero;
};
static_assert(sizeof(SkyAmbientInput) == 32, "_KxAmbientInput is 32 bytes");

// The live feature's state, or null.
SkyFeature* renderer_sky_feature(RendererState* r);
// The atmosphere's capture entry: a capture cube (0: detach) with its intensity; force re-attaches
// and prefilters an attached cube again.
void renderer_sky_set_capture(RendererState* r, u64 capture, f32 intensity, b32 force);
// The atmosphere's sun hand-over for the ambient block (has 0 clears it).
void renderer_sky_set_sun(RendererState* r, b32 has, v3 illuminance);
// Makes `cube` the pending environment (use-directly clear) with both intensities and the skybox
// material's "intensity" (skybox_intensity when positive, else intensity): the body of
// renderer_set_sky_environment_texture, shared with the stylized sky's hand-off.
void renderer_sky_hand_environment(RendererState* r, u64 cube, f32 intensity, f32 specular_intensity, f32 skybox_intensity);
// Turns depth testing, depth writing and culling off on a skybox material's pipeline.
void renderer_finalize_skybox_material_pipeline(MaterialDesc* desc);
// The "_KxAmbientInput" block for the given exposure.
SkyAmbientInput sky_ambient_input(const SkyFeature* s, f32 exposure);
