// The built-in render features as the renderer core reaches them: their settings records, the
// operations that add them and the switches and setters the renderer's initialisation, its
// console command and the ECS bridge call.
//
// Each feature lives in features/, in its own folder where it has a back-end beside its plug-in;
// this header gathers their settings records and entry points for the renderer core and the ECS
// bridge.
//
// Rules for callers: main thread, outside frame recording, like renderer_add_feature.
#pragma once
#include "engine/rendering/features/sky/sky_records.h"
#include "lib/vec_math.h"

struct Allocator;
struct AssetSystem;
struct RendererState;

typedef u32 RendererFeatureHandle;  // generation << 16 | (slot index + 1); 0 is none

// An RGBA colour of four floats (sRGB or linear as the field says).
struct ColorF32 {
    f32 r, g, b, a;
};

// The directional shadow's creation record; a zero field takes its default.
struct RendererShadowDesc {
    u32 resolution;             // atlas tile side; 0: 1024
    u32 cascade_resolution[4];  // viewport side inside tile i; 0 or above resolution: resolution
    u32 depth_precision;        // 2: 32-bit float depth, else 16-bit unorm
    u32 cascade_count;          // 0: 4; above 4: 4
    f32 cascade_far[4];         // absolute far distances; all <= 0: the logarithmic split
    f32 max_distance;           // <= 0: 200
    f32 bias_scale;             // <= 0: 2
    u32 filter;                 // ShadowFilterQuality
};
static_assert(sizeof(RendererShadowDesc) == 56, "RendererShadowDesc is 56 bytes");
// Bloom creation: width and height are replaced by the post size; a maximum mip count of 0 means 6,
// above 8 means 8; quarter_resolution non-zero starts the chain at a quarter of the post size.
struct RendererBloomDesc { u32 width; u32 height; u32 max_mip_count; u32 quarter_resolution; };
struct LensFlareParams;
struct GodRaysParams;
enum AutoExposureMetering : u32 { AUTO_EXPOSURE_METER_AVERAGE = 0, AUTO_EXPOSURE_METER_SPOT = 1, AUTO_EXPOSURE_METER_CENTER = 2 };
struct AutoExposureParams {
    f32 limit_min_ev, limit_max_ev;  // the metered and adapted EV100 range
    f32 compensation_ev;
    f32 speed_dark_to_light, speed_light_to_dark;
    f32 percentile_low, percentile_high;  // the histogram window that counts towards the average
    u32 metering;                         // AutoExposureMetering
};
static_assert(sizeof(AutoExposureParams) == 32, "AutoExposureParams is 32 bytes");
// Exponential height fog (defaults: height_fog_params_default).
struct HeightFogParams {
    f32 density;
    f32 base_height;
    f32 height_falloff;
    ColorF32 albedo;  // sRGB
    f32 anisotropy;
    f32 start_distance;
    f32 max_opacity;
    f32 max_distance;
    f32 volume_distance;
    f32 slice_uniformity;
};
static_assert(sizeof(HeightFogParams) == 52, "HeightFogParams is 52 bytes");
struct SsrParams { u32 max_steps; f32 fade_in; f32 fade_out; f32 depth_tolerance; f32 roughness_cutoff; f32 max_distance; };
// One directional wave of the water surfaces.
struct WaterWave {
    f32 direction_deg;
    f32 wavelength;
    f32 amplitude;
};
static_assert(sizeof(WaterWave) == 12, "WaterWave is 12 bytes");
// What every water material shares (defaults: water_params_default).
struct WaterParams {
    WaterWave waves[8];
    u32 wave_count;  // at most 8 are used
    f32 steepness;
    f32 detail_scroll[2];
    f32 detail_tile;
    f32 detail_strength;
    f32 foam_threshold;
    f32 foam_softness;
    f32 reflection_distance;
};
static_assert(sizeof(WaterParams) == 132, "WaterParams is 132 bytes");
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

// What the renderer hands the temporal feature (its self-upscaling word, the three temporal
// options in order, its runtime-pending word).
struct RendererTemporalSettings {
    u32 hardware_not_requested;  // do not try the hardware upscaler now
    u32 mobile;                  // temporal option 1: the upscaler's mobile variant
    u32 desktop_forced;          // temporal option 2: the upscaler's desktop variant, whatever else asks
    u32 alternative_depth;       // temporal option 3: the hardware upscaler reads the G-buffer depth attachment
    u32 promotion_pending;       // the hardware upscaler's start-up is still under way: try it later
};

struct RendererLocalLightDesc {
    f32 position[3];
    f32 radius;  // must be above 0
    f32 color[3];  // sRGB
    f32 intensity;
    f32 direction[3];  // spot axis, need not be normalised
    f32 cone_outer;    // outer half-angle in radians; 0: a point light
    f32 cone_inner;
};

enum RendererFogMode : u32 { RENDERER_FOG_OFF = 0, RENDERER_FOG_LINEAR = 1, RENDERER_FOG_EXP = 2, RENDERER_FOG_EXP2 = 3 };

// Classic distance fog.
struct RendererFogDesc {
    u32 mode;  // RendererFogMode
    ColorF32 color;  // sRGB
    f32 density;
    f32 start;
    f32 end;
};
static_assert(sizeof(RendererFogDesc) == 32, "RendererFogDesc is 32 bytes");

// Adding the built-in features: each returns the feature's handle, 0 when it was not added.
RendererFeatureHandle renderer_temporal_add(RendererState* r, Allocator* a, const RendererTemporalSettings* settings);
RendererFeatureHandle renderer_bloom_add(RendererState* r, Allocator* a, const RendererBloomDesc* settings);
RendererFeatureHandle renderer_dof_add(RendererState* r, Allocator* a);
RendererFeatureHandle renderer_lens_flare_add(RendererState* r, Allocator* a, const LensFlareParams* params);
RendererFeatureHandle renderer_god_rays_add(RendererState* r, Allocator* a, const GodRaysParams* params);
RendererFeatureHandle renderer_fog_add(RendererState* r, Allocator* a, const HeightFogParams* params);
RendererFeatureHandle renderer_exposure_add(RendererState* r, Allocator* a, const AutoExposureParams* params);
RendererFeatureHandle renderer_gtao_add(RendererState* r, Allocator* a, const RendererGtaoParams* params);
RendererFeatureHandle renderer_ssr_add(RendererState* r, Allocator* a, const SsrParams* params);
RendererFeatureHandle renderer_water_add(RendererState* r, Allocator* a, const WaterParams* params);
RendererFeatureHandle renderer_shadows_add(RendererState* r, Allocator* a, const RendererShadowDesc* settings);
RendererFeatureHandle renderer_lights_add(RendererState* r, u32 capacity);
RendererFeatureHandle renderer_decals_add(RendererState* r, u32 capacity, AssetSystem* assets);

// Tests that need a shadow feature install the operation renderer_shadows_add runs (null: none).
typedef RendererFeatureHandle (*RendererShadowsAddFn)(RendererState* r, Allocator* a, const RendererShadowDesc* settings);
void renderer_shadows_set_add_fn(RendererShadowsAddFn fn);

// Switches and setters: each acts on its feature and does nothing without it.
void renderer_shadows_set_enabled(RendererState* r, u32 on);
void renderer_bloom_set_enabled(RendererState* r, u32 on);
void renderer_temporal_set_enabled(RendererState* r, u32 on);
u32 renderer_temporal_hw_active(RendererState* r);  // 1 while the temporal feature uses the hardware upscaler; 0 without it
void renderer_shadows_set_params(RendererState* r, f32 strength, f32 bias, f32 normal_bias);
void renderer_shadows_set_source_angle(RendererState* r, f32 degrees);
// The scene's shadow colour (linear RGBA), cascade count, split fractions and shadow distance.
void renderer_shadows_set_scene(RendererState* r, const f32* linear_shadow_color, u32 cascade_count, const f32* splits,
                                f32 max_distance);
// The static shadow cache range of the cascades' anchored spheres; 0 turns the anchors off.
void renderer_shadows_set_static_cache(RendererState* r, f32 range);
void renderer_shadows_set_filter(RendererState* r, u32 filter);
void renderer_shadows_set_fit_bounds(RendererState* r, aabb bounds);
void renderer_set_fog(RendererState* r, const RendererFogDesc* desc);

// The sky, environment and reflection-probe features (their own headers hold the rest).
RendererFeatureHandle renderer_skybox_add(RendererState* r, Allocator* a);
RendererFeatureHandle renderer_sky_atmosphere_add(RendererState* r, Allocator* a, const SkyAtmosphereParams* params);
RendererFeatureHandle renderer_clouds_add(RendererState* r, Allocator* a, const CloudsParams* params);
RendererFeatureHandle renderer_stylized_sky_add(RendererState* r, Allocator* a, const StylizedSkyParams* params);
RendererFeatureHandle renderer_reflection_probes_add(RendererState* r, Allocator* a, const RendererReflectionProbesInitDesc* desc);
void renderer_set_sky_environment_texture(RendererState* r, u64 cubemap, f32 intensity, f32 specular_intensity, f32 skybox_intensity);
void renderer_set_environment(RendererState* r, AssetSystem* assets, const RendererEnvironment* environment);
u64 renderer_sky_environment_asset(RendererState* r);  // 0 without the sky feature
u64 renderer_sky_skybox_material(RendererState* r);    // the standard skybox material; 0 without the sky feature
void renderer_set_skybox_material(RendererState* r, u64 material);  // 0: no skybox draw
void renderer_set_stylized_sky(RendererState* r, const StylizedSkyParams* params);

// Reflection probes: handles are (generation << 32) | slot index; 0 without the feature.
u64 renderer_create_reflection_probe(RendererState* r, const RendererReflectionProbeDesc* desc);
void renderer_update_reflection_probe(RendererState* r, u64 probe, const RendererReflectionProbeDesc* desc);
void renderer_destroy_reflection_probe(RendererState* r, u64 probe);
void renderer_reflection_probes_set_capture_list(RendererState* r, u32 bit, const RendererProbeCaptureList* list);

// Local lights (handles: slot | generation << 32, 0 none): without the kx_lights feature a light is
// dropped with an error and the handle is 0; a stale handle does nothing.
u64 renderer_create_local_light(RendererState* r, const RendererLocalLightDesc* desc);
void renderer_update_local_light(RendererState* r, u64 light, const RendererLocalLightDesc* desc);
void renderer_set_local_light_enabled(RendererState* r, u64 light, u32 enabled);
void renderer_destroy_local_light(RendererState* r, u64 light);
