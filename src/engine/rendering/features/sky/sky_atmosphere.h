// The physical sky model of the atmosphere feature on the CPU: the "_KxAtmosphere" block its
// compute passes and shaders read, the transmittance of sunlight through the atmosphere and the
// visible fraction of the sun's disk above the horizon (for the main light and the clouds), the
// aerial-perspective block, and the test that decides when the sky capture must be redone.
//
// Rules for callers: pure functions over their arguments; any thread.
#pragma once
#include "engine/rendering/features/sky/sky_records.h"

struct RendererView;

// "_KxAtmosphere": 224 bytes, 56 words.
struct SkyAtmosphereBlock {
    v3 rayleigh_scattering;
    f32 bottom_radius_km;
    v3 mie_scattering;
    f32 top_radius_km;
    v3 mie_extinction;
    f32 mie_phase_g;
    v3 mie_absorption;
    f32 rayleigh_density_exp;  // -1 / rayleigh_scale_height_km
    v3 ozone_absorption;
    f32 mie_density_exp;       // -1 / mie_scale_height_km
    v3 ground_albedo;
    f32 ozone_center_km;
    f32 ozone_tent[4];         // 1/half, (half - centre)/half, -1/half, (centre + half)/half
    v3 sun_direction;          // toward the sun
    f32 multi_scattering_factor;
    v3 sun_illuminance;
    f32 sun_half_angle;
    v3 camera_position;        // planet space, km
    f32 sun_inv_solid_angle;
    f32 lut_sizes[4];          // 256, 64, 32, 32
    f32 sky_view_size[2];
    f32 sky_view_samples[2];   // minimum, maximum
    u32 reserved[5];
    f32 time;
    u32 zero[2];
};
static_assert(sizeof(SkyAtmosphereBlock) == 224, "_KxAtmosphere is 224 bytes");
static_assert(offsetof(SkyAtmosphereBlock, ozone_tent) == 96 && offsetof(SkyAtmosphereBlock, sun_direction) == 112 &&
                  offsetof(SkyAtmosphereBlock, camera_position) == 144 && offsetof(SkyAtmosphereBlock, lut_sizes) == 160 &&
                  offsetof(SkyAtmosphereBlock, sky_view_samples) == 184 && offsetof(SkyAtmosphereBlock, time) == 212,
              "_KxAtmosphere layout");

// The aerial-perspective pass's 320-byte block.
struct SkyAerialBlock {
    SkyAtmosphereBlock atmosphere;
    mat4 inv_view_proj_rotation;
    v3 forward;
    f32 slice_scale;   // 4.0
    f32 slice_count;   // 32.0
    u32 zero[3];
};
static_assert(sizeof(SkyAerialBlock) == 320, "the aerial block is 320 bytes");

// "_KxAerialPerspective" (32 bytes).
struct SkyAerialPerspective {
    v3 sun_illuminance;  // times the exposure
    u32 enabled;
    u32 volume_index;
    f32 slice_scale;
    f32 slice_count;
    u32 pad;
};
static_assert(sizeof(SkyAerialPerspective) == 32, "_KxAerialPerspective is 32 bytes");

// What a frame feeds the block.
struct SkyAtmosphereInput {
    v3 sun_direction;   // toward the sun, unit
    v3 sun_illuminance; // colour x intensity
    f32 camera_height;  // metres
    f32 time;
    u32 sky_view_width, sky_view_height;
    f32 samples_min, samples_max;
};

// Null or an inverted record (bottom not below top) gives the defaults.
SkyAtmosphereParams sky_atmosphere_params_or_default(const SkyAtmosphereParams* params);
void sky_atmosphere_block(SkyAtmosphereBlock* out, const SkyAtmosphereParams* p, const SkyAtmosphereInput* in);
// Camera distance from the planet centre in km: bottom radius + max(height x 0.001, 0.001).
f32 sky_atmosphere_camera_radius(const SkyAtmosphereParams* p, f32 camera_height_m);
// Transmittance from radius r (km) along zenith cosine mu, integrated over n quadratic segments.
v3 sky_atmosphere_transmittance(const SkyAtmosphereParams* p, f32 r, f32 mu, u32 n);
// Fraction of the sun's disk above the horizon seen from radius r at zenith cosine mu.
f32 sky_atmosphere_sun_visible_fraction(const SkyAtmosphereParams* p, f32 r, f32 mu);

// The capture bookkeeping: the values of the last capture and of the previous frame.
struct SkyCaptureState {
    b32 valid;          // a capture exists
    f32 mu, r;          // at the last capture
    v3 color;
    b32 have_previous;
    f32 prev_mu, prev_r;
    v3 prev_color;
};
// Whether the sky cube must be captured now for (r, mu, light colour); updates the previous-frame
// values. The caller records the capture with sky_capture_taken.
b32 sky_capture_wanted(SkyCaptureState* s, const SkyAtmosphereParams* p, f32 r, f32 mu, v3 color);
void sky_capture_taken(SkyCaptureState* s, f32 r, f32 mu, v3 color);
