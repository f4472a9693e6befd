// Defaults and reflection of the sky and environment settings records.
#include "engine/rendering/features/sky/sky_records.h"

#include <string.h>

#include "lib/reflect.h"

void sky_atmosphere_params_default(SkyAtmosphereParams* p) {
    // Zeroes every byte first, so whatever the assignments below leave untouched stays zero.
    memset(p, 0, sizeof *p);
    p->bottom_radius_km = 6360.0f;
    // With these defaults the shell is 100 km thick (6460 − 6360).
    // sky_atmosphere_params_or_default rejects a record whose bottom is not below its top, so any
    // edit must keep bottom < top.
    p->top_radius_km = 6460.0f;
    p->rayleigh_scattering = v3{0.005802f, 0.013558f, 0.0331f};
    p->rayleigh_scale_height_km = 8.0f;
    p->mie_scattering = v3{0.003996f, 0.003996f, 0.003996f};
    p->mie_absorption = v3{0.000444f, 0.000444f, 0.000444f};
    p->mie_scale_height_km = 1.2f;
    p->mie_phase_g = 0.8f;
    p->ozone_absorption = v3{0.00065f, 0.001881f, 0.000085f};
    p->ozone_center_km = 25.0f;
    p->ozone_width_km = 30.0f;
    p->ground_albedo = v3{0.0f, 0.0f, 0.0f};
    p->multi_scattering_factor = 1.0f;
    // The angle is in radians, as the record declares.
    p->sun_angular_diameter = 0.0093084f;
}

void clouds_params_default(CloudsParams* p) {
    memset(p, 0, sizeof *p);
    // Each table holds one entry per layer and is indexed up to CLOUD_LAYER_COUNT, so all of them
    // must grow if that count grows. The fourth layer has height 0, which turns it off, so three
    // layers are active by default.
    static const f32 altitude[4] = {750.0f, 1000.0f, 7500.0f, 0.0f};
    static const f32 height[4] = {650.0f, 1200.0f, 500.0f, 0.0f};
    static const f32 density[4] = {0.2f, 0.2f, 0.003f, 0.2f};
    static const f32 shape[4] = {1.0f, 1.0f, 0.4f, 1.0f};
    static const f32 detail[4] = {1.0f, 1.0f, 0.0f, 1.0f};
    static const f32 filter[4] = {0.6f, 0.6f, 0.5f, 0.6f};
    // Layers 0 and 1 cast shadows; layer 2 and the disabled layer 3 do not.
    static const b32 shadow[4] = {1, 1, 0, 0};
    for (u32 i = 0; i < CLOUD_LAYER_COUNT; ++i) {
        CloudLayerParams* l = &p->layers[i];
        l->altitude = altitude[i];
        l->height = height[i];
        l->density_scale = density[i];
        l->shape_amount = shape[i];
        l->shape_detail_amount = detail[i];
        // These fields take the same value in every layer; only the tabled ones differ.
        l->weather_exponent = 1.0f;
        l->shape_altering_bias = 0.35f;
        l->coverage_filter_width = filter[i];
        // Field order: exp_term 0, exponent 0, linear_term 0.75, constant_term 0.25.
        l->density_profile = CloudDensityProfile{0.0f, 0.0f, 0.75f, 0.25f};
        l->shadow = shadow[i];
    }
    p->coverage = 0.3f;
    p->scattering_coefficient = 1.0f;
    p->absorption_coefficient = 0.0f;
    // In metres, so one weather tile covers 100 km. That is 30 shape tiles (100000 / 3333.3333),
    // and one shape tile is 20 detail tiles (3333.3333 / 166.66667).
    p->weather_tile_size = 100000.0f;
    p->wind = v2{0.0f, 0.0f};
    p->shape_tile_size = 3333.3333f;
    p->shape_detail_tile_size = 166.66667f;
    p->turbulence_tiles = 20.0f;
    p->turbulence_displacement = 350.0f;
    p->scatter_anisotropy = v3{0.7f, -0.2f, 0.5f};
    p->sky_light_scale = 1.0f;
    p->ground_bounce_scale = 1.0f;
    p->multi_scattering_octaves = 8;
    p->powder_scale = 0.8f;
    p->powder_exponent = 150.0f;
    p->shadow_far = 50000.0f;
    p->ground_height = 0.0f;
    p->ambient_overcast = v4{0.0f, 0.0f, 0.0f, 0.0f};
}

void stylized_sky_params_default(StylizedSkyParams* p) {
    // The zero fill matters here: values_b256 is never assigned below, so its four entries default
    // to 0.
    memset(p, 0, sizeof *p);
    // This vector has length 1 (0.25 + 0.5 + 0.25 under the root), so it is already unit.
    p->sun_direction = v3{0.5f, 0.7071f, 0.5f};
    p->sun_color = v3{3.0f, 2.8f, 2.4f};
    p->value_b12 = 14.0f;
    p->value_b124 = 0.99935f;
    p->value_b140 = 0.99915f;
    p->value_b28 = 1.8f;
    p->sky_colors[0] = v3{0.08f, 0.2f, 0.55f};
    p->sky_colors[1] = v3{0.2f, 0.4f, 0.75f};
    p->sky_colors[2] = v3{0.6f, 0.75f, 0.9f};
    p->sky_colors[3] = v3{0.35f, 0.4f, 0.45f};
    p->colour_b96 = v3{1.0f, 0.8f, 0.55f};
    p->colour_b112 = v3{0.45f, 0.3f, 0.7f};
    p->value_b108 = 0.0f;
    p->colour_b128 = v3{1.2f, 1.18f, 1.1f};
    p->colour_b144 = v3{0.45f, 0.5f, 0.62f};
    p->value_b160 = 0.45f;
    p->value_b164 = 0.0004f;
    p->value_b168 = 1800.0f;
    p->value_b172 = 0.3f;
    p->value_b156 = 0.9f;
    p->value_b176 = 0.45f;
    p->value_b180 = 7000.0f;
    p->value_b184 = 0.00018f;
    p->value_b188 = 0.4f;
    p->cloud_wind_direction = v2{1.0f, 0.0f};
    p->cloud_wind_speed = 6.0f;
    p->colour_b224 = v3{0.6f, 0.75f, 0.9f};
    p->value_b236 = 0.0f;
    // A positive env_scale keeps the environment cube on; zero or below turns it off.
    p->env_intensity = 1.0f;
    p->env_scale = 1.0f;
    p->rebake_angle_deg = 0.5f;
    p->rebake_tolerance = 0.02f;
}

// The table lists all 14 fields of SkyAtmosphereParams in declaration order. A field added to the
// record is not reflected until it is added here too.
static const FieldDesc kSkyAtmosphereParamsFields[] = {
    REFLECT_FIELD(SkyAtmosphereParams, bottom_radius_km, FIELD_KIND_F32),
    REFLECT_FIELD(SkyAtmosphereParams, top_radius_km, FIELD_KIND_F32),
    REFLECT_FIELD(SkyAtmosphereParams, rayleigh_scattering, FIELD_KIND_VEC3),
    REFLECT_FIELD(SkyAtmosphereParams, rayleigh_scale_height_km, FIELD_KIND_F32),
    REFLECT_FIELD(SkyAtmosphereParams, mie_scattering, FIELD_KIND_VEC3),
    REFLECT_FIELD(SkyAtmosphereParams, mie_absorption, FIELD_KIND_VEC3),
    REFLECT_FIELD(SkyAtmosphereParams, mie_scale_height_km, FIELD_KIND_F32),
    REFLECT_FIELD(SkyAtmosphereParams, mie_phase_g, FIELD_KIND_F32),
    REFLECT_FIELD(SkyAtmosphereParams, ozone_absorption, FIELD_KIND_VEC3),
    REFLECT_FIELD(SkyAtmosphereParams, ozone_center_km, FIELD_KIND_F32),
    REFLECT_FIELD(SkyAtmosphereParams, ozone_width_km, FIELD_KIND_F32),
    REFLECT_FIELD(SkyAtmosphereParams, ground_albedo, FIELD_KIND_VEC3),
    REFLECT_FIELD(SkyAtmosphereParams, multi_scattering_factor, FIELD_KIND_F32),
    REFLECT_FIELD(SkyAtmosphereParams, sun_angular_diameter, FIELD_KIND_F32),
};
REFLECT_TYPE(SkyAtmosphereParams, kSkyAtmosphereParamsFields);

// All four fields of the profile are plain f32s.
static const FieldDesc kCloudDensityProfileFields[] = {
    REFLECT_FIELD(CloudDensityProfile, exp_term, FIELD_KIND_F32),
    REFLECT_FIELD(CloudDensityProfile, exponent, FIELD_KIND_F32),
    REFLECT_FIELD(CloudDensityProfile, linear_term, FIELD_KIND_F32),
    REFLECT_FIELD(CloudDensityProfile, constant_term, FIELD_KIND_F32),
};
REFLECT_TYPE(CloudDensityProfile, kCloudDensityProfileFields);

static const FieldDesc kCloudLayerParamsFields[] = {
    REFLECT_FIELD(CloudLayerParams, altitude, FIELD_KIND_F32),
    REFLECT_FIELD(CloudLayerParams, height, FIELD_KIND_F32),
    REFLECT_FIELD(CloudLayerParams, density_scale, FIELD_KIND_F32),
    REFLECT_FIELD(CloudLayerParams, shape_amount, FIELD_KIND_F32),
    REFLECT_FIELD(CloudLayerParams, shape_detail_amount, FIELD_KIND_F32),
    REFLECT_FIELD(CloudLayerParams, weather_exponent, FIELD_KIND_F32),
    REFLECT_FIELD(CloudLayerParams, shape_altering_bias, FIELD_KIND_F32),
    REFLECT_FIELD(CloudLayerParams, coverage_filter_width, FIELD_KIND_F32),
    REFLECT_STRUCT(CloudLayerParams, density_profile, CloudDensityProfile),
    REFLECT_FIELD(CloudLayerParams, shadow, FIELD_KIND_B32),
};
REFLECT_TYPE(CloudLayerParams, kCloudLayerParamsFields);

static const FieldDesc kCloudsParamsFields[] = {
    REFLECT_FIXED_ARRAY(CloudsParams, layers, CloudLayerParams, FIELD_KIND_STRUCT),
    REFLECT_FIELD(CloudsParams, coverage, FIELD_KIND_F32),
    REFLECT_FIELD(CloudsParams, scattering_coefficient, FIELD_KIND_F32),
    REFLECT_FIELD(CloudsParams, absorption_coefficient, FIELD_KIND_F32),
    REFLECT_FIELD(CloudsParams, weather_tile_size, FIELD_KIND_F32),
    REFLECT_FIELD(CloudsParams, wind, FIELD_KIND_VEC2),
    REFLECT_FIELD(CloudsParams, shape_tile_size, FIELD_KIND_F32),
    REFLECT_FIELD(CloudsParams, shape_detail_tile_size, FIELD_KIND_F32),
    REFLECT_FIELD(CloudsParams, turbulence_tiles, FIELD_KIND_F32),
    REFLECT_FIELD(CloudsParams, turbulence_displacement, FIELD_KIND_F32),
    REFLECT_FIELD(CloudsParams, scatter_anisotropy, FIELD_KIND_VEC3),
    REFLECT_FIELD(CloudsParams, sky_light_scale, FIELD_KIND_F32),
    REFLECT_FIELD(CloudsParams, ground_bounce_scale, FIELD_KIND_F32),
    REFLECT_FIELD(CloudsParams, multi_scattering_octaves, FIELD_KIND_U32),
    REFLECT_FIELD(CloudsParams, powder_scale, FIELD_KIND_F32),
    REFLECT_FIELD(CloudsParams, powder_exponent, FIELD_KIND_F32),
    REFLECT_FIELD(CloudsParams, shadow_far, FIELD_KIND_F32),
    REFLECT_FIELD(CloudsParams, ground_height, FIELD_KIND_F32),
    REFLECT_FIELD(CloudsParams, ambient_overcast, FIELD_KIND_VEC4),
};
REFLECT_TYPE(CloudsParams, kCloudsParamsFields);

static const FieldDesc kHdrEnvironmentBlobAssetFields[] = {
    REFLECT_BLOB_HEADER(HdrEnvironmentBlobAsset, header),
    REFLECT_FILE_REF(HdrEnvironmentBlobAsset, cubemap),
    REFLECT_FIELD(HdrEnvironmentBlobAsset, intensity, FIELD_KIND_F32),
    REFLECT_FIELD(HdrEnvironmentBlobAsset, source_width, FIELD_KIND_U32),
    REFLECT_FIELD(HdrEnvironmentBlobAsset, source_height, FIELD_KIND_U32),
};
REFLECT_TYPE(HdrEnvironmentBlobAsset, kHdrEnvironmentBlobAssetFields);
