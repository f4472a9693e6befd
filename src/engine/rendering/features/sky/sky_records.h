// The settings records of the sky and environment features: the physical atmosphere, the
// volumetric clouds, the stylized sky, the environment asset of the skybox and the reflection
// probes. The renderer's initialisation embeds some of them in RendererInitDesc, the ECS bridge and
// the game's look fill the others; the features copy what they are given.
//
// Rules for callers: the records are plain values; the defaults functions fill every field.
// Colours given in StylizedSkyParams are linear (the game's look converts its palette);
// RendererReflectionProbeDesc::ambient_color is sRGB.
#pragma once
#include "lib/blob_asset.h"
#include "lib/math_types.h"
#include "lib/vec_math.h"

// Planet-scale scattering model; lengths in kilometres, coefficients per kilometre.
struct SkyAtmosphereParams {
    f32 bottom_radius_km;
    f32 top_radius_km;
    v3 rayleigh_scattering;
    f32 rayleigh_scale_height_km;
    v3 mie_scattering;
    v3 mie_absorption;
    f32 mie_scale_height_km;
    f32 mie_phase_g;
    v3 ozone_absorption;
    f32 ozone_center_km;
    f32 ozone_width_km;
    v3 ground_albedo;
    f32 multi_scattering_factor;
    f32 sun_angular_diameter;  // radians
};
static_assert(sizeof(SkyAtmosphereParams) == 96, "SkyAtmosphereParams is 96 bytes");

struct CloudDensityProfile {
    f32 exp_term;
    f32 exponent;
    f32 linear_term;
    f32 constant_term;
};
static_assert(sizeof(CloudDensityProfile) == 16, "CloudDensityProfile is 16 bytes");

// One cloud layer; altitudes and heights in metres above CloudsParams::ground_height. A layer
// whose height is not positive is off.
struct CloudLayerParams {
    f32 altitude;
    f32 height;
    f32 density_scale;
    f32 shape_amount;
    f32 shape_detail_amount;
    f32 weather_exponent;
    f32 shape_altering_bias;
    f32 coverage_filter_width;
    CloudDensityProfile density_profile;
    b32 shadow;
};
static_assert(sizeof(CloudLayerParams) == 52, "CloudLayerParams is 52 bytes");

enum : u32 { CLOUD_LAYER_COUNT = 4 };

struct CloudsParams {
    CloudLayerParams layers[CLOUD_LAYER_COUNT];
    f32 coverage;
    f32 scattering_coefficient;
    f32 absorption_coefficient;
    f32 weather_tile_size;  // metres covered by the weather map
    v2 wind;                // metres per second
    f32 shape_tile_size;
    f32 shape_detail_tile_size;
    f32 turbulence_tiles;
    f32 turbulence_displacement;
    v3 scatter_anisotropy;
    f32 sky_light_scale;
    f32 ground_bounce_scale;
    u32 multi_scattering_octaves;
    f32 powder_scale;
    f32 powder_exponent;
    f32 shadow_far;
    f32 ground_height;
    v4 ambient_overcast;
};
static_assert(sizeof(CloudsParams) == 304, "CloudsParams is 304 bytes");
static_assert(offsetof(CloudsParams, coverage) == 208 && offsetof(CloudsParams, wind) == 224 &&
                  offsetof(CloudsParams, scatter_anisotropy) == 248 && offsetof(CloudsParams, multi_scattering_octaves) == 268 &&
                  offsetof(CloudsParams, ambient_overcast) == 288,
              "CloudsParams layout");

// The stylized sky's look. Fields named after a byte offset go to that offset of the
// "_KxStylizedSky" block; their meaning is the sky shaders'.
struct StylizedSkyParams {
    v3 sun_direction;
    v3 sun_color;
    f32 value_b12;
    f32 value_b124;
    f32 value_b140;
    f32 value_b28;
    v3 sky_colors[4];
    v3 colour_b96;
    v3 colour_b112;
    f32 value_b108;
    f32 values_b256[4];
    v3 colour_b128;
    v3 colour_b144;
    f32 value_b160;
    f32 value_b164;
    f32 value_b168;
    f32 value_b172;
    f32 value_b156;
    f32 value_b176;
    f32 value_b180;
    f32 value_b184;
    f32 value_b188;
    v2 cloud_wind_direction;  // (x, z)
    f32 cloud_wind_speed;
    v3 colour_b224;
    f32 value_b236;
    f32 env_intensity;
    f32 env_scale;          // not positive: no environment cube
    f32 rebake_angle_deg;
    f32 rebake_tolerance;
};

// The environment an asset gives: an HdrEnvironmentBlobAsset handle (0 clears it) and an
// intensity (not positive: the asset's own).
struct RendererEnvironment {
    u64 asset;
    f32 intensity;
};

// A cooked HDR environment: a KTX cube and its intensity.
struct HdrEnvironmentBlobAsset {
    BlobAssetHeader header;
    BlobAssetRef cubemap;  // the KTX cube's bytes
    f32 intensity;
    u32 source_width;
    u32 source_height;
};
static_assert(sizeof(HdrEnvironmentBlobAsset) == 96, "HdrEnvironmentBlobAsset is 96 bytes");

struct RendererReflectionProbesInitDesc {
    u32 reflection_size;   // 0: 256; a power of two, at least 4
    u32 reflection_count;  // 0: 64; at most 64, reduced until the atlas fits 8192
    u32 mip_count;         // 0: 8; at most log2(reflection_size) + 1
    u32 sample_scale;      // 0: 32
    u32 faces_per_frame;   // 0: 6
};

enum RendererReflectionProbeAmbient : u32 {
    RENDERER_REFLECTION_PROBE_AMBIENT_ENVIRONMENT = 0,
    RENDERER_REFLECTION_PROBE_AMBIENT_DISABLED = 1,
    RENDERER_REFLECTION_PROBE_AMBIENT_COLOR = 2,
};
enum RendererReflectionProbeUpdate : u32 {
    RENDERER_REFLECTION_PROBE_UPDATE_ONCE = 0,
    RENDERER_REFLECTION_PROBE_UPDATE_ALWAYS = 1,
};

struct RendererReflectionProbeDesc {
    v3 position;
    v3 size;           // box extent
    v3 origin_offset;  // capture point offset
    f32 intensity;
    f32 blend_distance;
    f32 max_distance;
    v3 projection_size;
    b32 box_projection;
    b32 interior;
    b32 enable_shadows;
    u32 ambient_mode;  // RendererReflectionProbeAmbient
    v3 ambient_color;  // sRGB
    f32 ambient_color_energy;
    u32 cull_mask;     // 0: all 32 lists
    u32 update_mode;   // RendererReflectionProbeUpdate
};
static_assert(sizeof(RendererReflectionProbeDesc) == 100, "RendererReflectionProbeDesc is 100 bytes");

// The submesh instances of one capture list, as the ECS bridge passes them.
struct RendererProbeCaptureList {
    const u64* instances;
    u32 count;
};
static_assert(sizeof(RendererProbeCaptureList) == 16, "RendererProbeCaptureList is 16 bytes");

void sky_atmosphere_params_default(SkyAtmosphereParams* out);
void clouds_params_default(CloudsParams* out);
void stylized_sky_params_default(StylizedSkyParams* out);

REFLECT_DECLARE(SkyAtmosphereParams);
REFLECT_DECLARE(CloudDensityProfile);
REFLECT_DECLARE(CloudLayerParams);
REFLECT_DECLARE(CloudsParams);
REFLECT_DECLARE(HdrEnvironmentBlobAsset);
