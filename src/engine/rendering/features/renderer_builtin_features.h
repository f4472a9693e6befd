// The built-in render features as the renderer core reaches them: their settings records, the
// operations that add them and the switches and setters the renderer's initialisation, its
// console command and the ECS bridge call.
//
// The features themselves are not part of this build yet: every add operation returns 0 (no
// feature) and every setter finds no feature and does nothing, as each does when its feature was
// never added. The settings records hold the fields the renderer core reads; the features extend
// them.
//
// Rules for callers: main thread, outside frame recording, like renderer_add_feature.
#pragma once
#include "lib/vec_math.h"

struct Allocator;
struct AssetSystem;
struct RendererState;

typedef u32 RendererFeatureHandle;  // generation << 16 | (slot index + 1); 0 is none

struct RendererShadowDesc { u32 atlas_size; u32 cascade_count; f32 max_distance; u32 depth_format; };
struct RendererBloomDesc { f32 intensity; f32 threshold; };
struct LensFlareParams;
struct GodRaysParams;
struct AutoExposureParams { f32 limit_min_ev; f32 limit_max_ev; f32 compensation_ev; };
struct SkyAtmosphereParams { f32 bottom_radius_km; f32 top_radius_km; };
struct HeightFogParams { f32 density; f32 base_height; f32 height_falloff; };
struct CloudsParams { f32 coverage; f32 weather_tile_size; };
struct SsrParams { u32 max_steps; f32 fade_in; f32 fade_out; f32 depth_tolerance; f32 roughness_cutoff; f32 max_distance; };
struct WaterParams { u32 wave_count; f32 steepness; };
struct RendererReflectionProbesInitDesc { u32 reflection_size; u32 reflection_count; u32 mip_count; };
// Ambient occlusion creation record; 0 (or negative) fields take the defaults of post_gtao.h.
struct RendererGtaoParams {
    f32 radius;            // 0.5
    f32 shape_2;           // 0.25
    f32 shape_3;           // 1.0
    u32 slices;            // by quality
    u32 steps;             // by quality
    u32 denoise_passes;    // 1, at most 3
    u32 blur_passes;       // 2, at most 8
    u32 resolution;        // GtaoResolution: 1 full, 2 half (0), 4 quarter
    u32 quality;           // GtaoQuality: 1 low .. 4 ultra
    u32 upsample;          // 2 GTAO_UPSAMPLE_INLINE, else the upsample pass
};

// What the renderer hands the temporal feature.
struct RendererTemporalSettings {
    u32 self_upscaling;  // 1: upscale without the hardware upscaler
    u32 option_1, option_2, option_3;
    u32 runtime_pending;  // the hardware upscaler's start-up is still under way
};

struct RendererLocalLightDesc {
    f32 position[3];
    f32 radius;
    f32 color[3];
    f32 intensity;
    f32 direction[3];
    f32 outer_cone;  // radians; 0: a point light
    f32 inner_cone;
};

struct RendererFogDesc { f32 color[3]; f32 density; f32 start; f32 end; };

// The sky environment an asset gives: an HdrEnvironmentBlobAsset handle (0 clears it) and its
// intensity.
struct RendererEnvironment {
    u64 asset;
    f32 intensity;
};

enum RendererReflectionProbeAmbient : u32 { RENDERER_PROBE_AMBIENT_DISABLED = 0, RENDERER_PROBE_AMBIENT_ENVIRONMENT = 1, RENDERER_PROBE_AMBIENT_COLOR = 2 };
enum RendererReflectionProbeUpdate : u32 { RENDERER_PROBE_UPDATE_ONCE = 0, RENDERER_PROBE_UPDATE_ALWAYS = 1 };

struct RendererReflectionProbeDesc {
    f32 position[3];
    f32 size[3];
    f32 origin_offset[3];
    f32 intensity;
    f32 blend_distance;
    f32 max_distance;
    f32 projection_size[3];
    b32 box_projection;
    b32 interior;
    b32 enable_shadows;
    u32 ambient_mode;  // RendererReflectionProbeAmbient
    f32 ambient_color[3];
    f32 ambient_color_energy;
    u32 cull_mask;     // 0: all
    u32 update_mode;   // RendererReflectionProbeUpdate
};

// The instances drawn into probe captures for one list index.
struct RendererProbeCaptureList {
    const u64* instances;
    u32 count;
};

// Adding the built-in features: each returns the feature's handle, 0 when it was not added.
RendererFeatureHandle renderer_temporal_add(RendererState* r, Allocator* a, const RendererTemporalSettings* settings);
RendererFeatureHandle renderer_bloom_add(RendererState* r, Allocator* a, const RendererBloomDesc* settings);
RendererFeatureHandle renderer_dof_add(RendererState* r, Allocator* a);
RendererFeatureHandle renderer_lens_flare_add(RendererState* r, Allocator* a, const LensFlareParams* params);
RendererFeatureHandle renderer_god_rays_add(RendererState* r, Allocator* a, const GodRaysParams* params);
RendererFeatureHandle renderer_sky_atmosphere_add(RendererState* r, Allocator* a, const SkyAtmosphereParams* params);
RendererFeatureHandle renderer_clouds_add(RendererState* r, Allocator* a, const CloudsParams* params);
RendererFeatureHandle renderer_fog_add(RendererState* r, Allocator* a, const HeightFogParams* params);
RendererFeatureHandle renderer_exposure_add(RendererState* r, Allocator* a, const AutoExposureParams* params);
RendererFeatureHandle renderer_gtao_add(RendererState* r, Allocator* a, const RendererGtaoParams* params);
RendererFeatureHandle renderer_ssr_add(RendererState* r, Allocator* a, const SsrParams* params);
RendererFeatureHandle renderer_water_add(RendererState* r, Allocator* a, const WaterParams* params);
RendererFeatureHandle renderer_skybox_add(RendererState* r, Allocator* a);
RendererFeatureHandle renderer_shadows_add(RendererState* r, Allocator* a, const RendererShadowDesc* settings);
RendererFeatureHandle renderer_reflection_probes_add(RendererState* r, Allocator* a, const RendererReflectionProbesInitDesc* desc);
RendererFeatureHandle renderer_lights_add(RendererState* r, u32 capacity);
RendererFeatureHandle renderer_decals_add(RendererState* r, u32 capacity, AssetSystem* assets);

// Tests that need a shadow feature install the operation renderer_shadows_add runs (null: none).
typedef RendererFeatureHandle (*RendererShadowsAddFn)(RendererState* r, Allocator* a, const RendererShadowDesc* settings);
void renderer_shadows_set_add_fn(RendererShadowsAddFn fn);

// Switches and setters: each acts on its feature and does nothing without it.
void renderer_shadows_set_enabled(RendererState* r, u32 on);
void renderer_bloom_set_enabled(RendererState* r, u32 on);
void renderer_temporal_set_enabled(RendererState* r, u32 on);
u32 renderer_temporal_bias_active(RendererState* r);  // 0 without a temporal feature
void renderer_shadows_set_params(RendererState* r, f32 strength, f32 bias, f32 normal_bias);
void renderer_shadows_set_source_angle(RendererState* r, f32 degrees);
void renderer_shadows_set_cascades(RendererState* r, const f32* linear_shadow_color, u32 cascade_count, const f32* splits,
                                   f32 max_distance);
void renderer_shadows_set_filter(RendererState* r, u32 filter);
void renderer_shadows_set_fit_bounds(RendererState* r, aabb bounds);
void renderer_set_fog(RendererState* r, const RendererFogDesc* desc);
void renderer_set_sky_environment_texture(RendererState* r, u64 cubemap, f32 intensity, f32 specular_intensity, f32 skybox_intensity);
void renderer_set_environment(RendererState* r, AssetSystem* assets, const RendererEnvironment* environment);
u64 renderer_sky_environment_asset(RendererState* r);  // 0 without the sky feature
u64 renderer_sky_environment(RendererState* r);        // the skybox material handle kx_sky keeps; 0 without it
void renderer_set_skybox_material(RendererState* r, const u64* material);

// Reflection probes: without the kx_reflection_probes feature a probe handle is 0.
u32 renderer_create_reflection_probe(RendererState* r, const RendererReflectionProbeDesc* desc);
void renderer_update_reflection_probe(RendererState* r, u32 probe, const RendererReflectionProbeDesc* desc);
void renderer_destroy_reflection_probe(RendererState* r, u32 probe);
void renderer_reflection_probes_set_capture_list(RendererState* r, u32 index, const RendererProbeCaptureList* list);

// Local lights: without the kx_lights feature a light is dropped with an error and the handle is 0.
u32 renderer_create_local_light(RendererState* r, const RendererLocalLightDesc* desc);
void renderer_update_local_light(RendererState* r, u32 light, const RendererLocalLightDesc* desc);
void renderer_destroy_local_light(RendererState* r, u32 light);
