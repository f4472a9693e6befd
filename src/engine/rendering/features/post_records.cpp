// Reflection of the settings records of god rays, water, screen-space reflections and the lens
// flare (the tools and the ECS bridge edit them field by field).
#include "engine/rendering/features/god_rays.h"
#include "engine/rendering/features/lens_flare.h"
#include "engine/rendering/features/ssr/post_ssr.h"
#include "engine/rendering/features/water.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "lib/reflect.h"

// Field table of GodRaysParams, one entry per member with its kind; `samples` is the only unsigned
// integer among floats.
static const FieldDesc kGodRaysParamsFields[] = {
    REFLECT_FIELD(GodRaysParams, intensity, FIELD_KIND_F32),    REFLECT_FIELD(GodRaysParams, density, FIELD_KIND_F32),
    REFLECT_FIELD(GodRaysParams, decay, FIELD_KIND_F32),        REFLECT_FIELD(GodRaysParams, samples, FIELD_KIND_U32),
    REFLECT_FIELD(GodRaysParams, falloff_radius, FIELD_KIND_F32), REFLECT_FIELD(GodRaysParams, sky_distance, FIELD_KIND_F32),
    REFLECT_FIELD(GodRaysParams, luma_min, FIELD_KIND_F32),     REFLECT_FIELD(GodRaysParams, luma_max, FIELD_KIND_F32),
    REFLECT_FIELD(GodRaysParams, clamp_max, FIELD_KIND_F32),
};
// Binds the god rays field table to its type.
REFLECT_TYPE(GodRaysParams, kGodRaysParamsFields);

// Table of one water wave: direction in degrees, wavelength and amplitude.
static const FieldDesc kWaterWaveFields[] = {
    REFLECT_FIELD(WaterWave, direction_deg, FIELD_KIND_F32),
    REFLECT_FIELD(WaterWave, wavelength, FIELD_KIND_F32),
    REFLECT_FIELD(WaterWave, amplitude, FIELD_KIND_F32),
};
// Registered before the water parameters, whose `waves` array names WaterWave as its element type.
REFLECT_TYPE(WaterWave, kWaterWaveFields);

// `waves` is a fixed array of WaterWave entries of struct kind; `wave_count` is a separate
// unsigned field beside it.
static const FieldDesc kWaterParamsFields[] = {
    REFLECT_FIXED_ARRAY(WaterParams, waves, WaterWave, FIELD_KIND_STRUCT),
    REFLECT_FIELD(WaterParams, wave_count, FIELD_KIND_U32),
    REFLECT_FIELD(WaterParams, steepness, FIELD_KIND_F32),
    REFLECT_FIELD(WaterParams, detail_scroll, FIELD_KIND_VEC2),
    REFLECT_FIELD(WaterParams, detail_tile, FIELD_KIND_F32),
    REFLECT_FIELD(WaterParams, detail_strength, FIELD_KIND_F32),
    REFLECT_FIELD(WaterParams, foam_threshold, FIELD_KIND_F32),
    REFLECT_FIELD(WaterParams, foam_softness, FIELD_KIND_F32),
    REFLECT_FIELD(WaterParams, reflection_distance, FIELD_KIND_F32),
};
// Binds the water settings table to WaterParams.
REFLECT_TYPE(WaterParams, kWaterParamsFields);

// Water material table: extinction and scattering as vectors of three, the rest single floats.
static const FieldDesc kWaterMaterialParamsFields[] = {
    REFLECT_FIELD(WaterMaterialParams, extinction, FIELD_KIND_VEC3),
    REFLECT_FIELD(WaterMaterialParams, scattering, FIELD_KIND_VEC3),
    REFLECT_FIELD(WaterMaterialParams, ambient_scattering, FIELD_KIND_F32),
    REFLECT_FIELD(WaterMaterialParams, smoothness, FIELD_KIND_F32),
    REFLECT_FIELD(WaterMaterialParams, max_refraction_distance, FIELD_KIND_F32),
    REFLECT_FIELD(WaterMaterialParams, foam_strength, FIELD_KIND_F32),
};
// Binds the water material table to its type.
REFLECT_TYPE(WaterMaterialParams, kWaterMaterialParamsFields);

// Screen-space reflection table; `max_steps` is unsigned, the other five fields are floats.
static const FieldDesc kSsrParamsFields[] = {
    REFLECT_FIELD(SsrParams, max_steps, FIELD_KIND_U32),        REFLECT_FIELD(SsrParams, fade_in, FIELD_KIND_F32),
    REFLECT_FIELD(SsrParams, fade_out, FIELD_KIND_F32),         REFLECT_FIELD(SsrParams, depth_tolerance, FIELD_KIND_F32),
    REFLECT_FIELD(SsrParams, roughness_cutoff, FIELD_KIND_F32), REFLECT_FIELD(SsrParams, max_distance, FIELD_KIND_F32),
};
// Binds the reflection table to SsrParams.
REFLECT_TYPE(SsrParams, kSsrParamsFields);

// Lens flare element table; `color` goes through REFLECT_STRUCT as ColorF32 rather than a field
// kind, and `auto_rotate` is a b32.
static const FieldDesc kLensFlareElementFields[] = {
    REFLECT_FIELD(LensFlareElement, shape, FIELD_KIND_U32),
    REFLECT_STRUCT(LensFlareElement, color, ColorF32),
    REFLECT_FIELD(LensFlareElement, intensity, FIELD_KIND_F32),
    REFLECT_FIELD(LensFlareElement, position, FIELD_KIND_F32),
    REFLECT_FIELD(LensFlareElement, size, FIELD_KIND_F32),
    REFLECT_FIELD(LensFlareElement, aspect, FIELD_KIND_F32),
    REFLECT_FIELD(LensFlareElement, rotation, FIELD_KIND_F32),
    REFLECT_FIELD(LensFlareElement, auto_rotate, FIELD_KIND_B32),
    REFLECT_FIELD(LensFlareElement, edge_offset, FIELD_KIND_F32),
    REFLECT_FIELD(LensFlareElement, falloff, FIELD_KIND_F32),
    REFLECT_FIELD(LensFlareElement, rim, FIELD_KIND_F32),
    REFLECT_FIELD(LensFlareElement, thickness, FIELD_KIND_F32),
    REFLECT_FIELD(LensFlareElement, sides, FIELD_KIND_U32),
    REFLECT_FIELD(LensFlareElement, roundness, FIELD_KIND_F32),
    REFLECT_FIELD(LensFlareElement, streak_falloff, FIELD_KIND_F32),
};
// Registered before LensFlareParams, whose `elements` array names this type.
REFLECT_TYPE(LensFlareElement, kLensFlareElementFields);

// Lens flare settings: two b32 switches, `element_count`, and the fixed `elements` array of struct
// kind listed last.
static const FieldDesc kLensFlareParamsFields[] = {
    REFLECT_FIELD(LensFlareParams, intensity, FIELD_KIND_F32),
    REFLECT_FIELD(LensFlareParams, sun_disabled, FIELD_KIND_B32),
    REFLECT_FIELD(LensFlareParams, occlusion_radius, FIELD_KIND_F32),
    REFLECT_FIELD(LensFlareParams, allow_off_screen, FIELD_KIND_B32),
    REFLECT_FIELD(LensFlareParams, edge_fade_start, FIELD_KIND_F32),
    REFLECT_FIELD(LensFlareParams, edge_fade_end, FIELD_KIND_F32),
    REFLECT_FIELD(LensFlareParams, element_count, FIELD_KIND_U32),
    REFLECT_FIXED_ARRAY(LensFlareParams, elements, LensFlareElement, FIELD_KIND_STRUCT),
};
// Binds the lens flare settings table to its type.
REFLECT_TYPE(LensFlareParams, kLensFlareParamsFields);
