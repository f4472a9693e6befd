/*
 * CPU side of the sky atmosphere. It validates the parameters, packs them into the shader block,
 * and evaluates the same density model on the CPU for the sun's transmittance and for the visible
 * part of its disk. sky_capture_wanted and sky_capture_taken decide when the sky cube is captured
 * again. Callers pass a radius and zenith cosine for each check and must call sky_capture_taken
 * after every capture; until then every check asks for one.
 */
#include "engine/rendering/features/sky/sky_atmosphere.h"

#include <math.h>
#include <string.h>

static const f32 SKY_PI = 3.14159265358979f;

SkyAtmosphereParams sky_atmosphere_params_or_default(const SkyAtmosphereParams* params) {
    SkyAtmosphereParams p;
    // Parameters are accepted only when the bottom radius is below the top radius. Null or
    // inverted radii fall back to the defaults.
    if (params && params->bottom_radius_km < params->top_radius_km) {
        p = *params;
    } else {
        sky_atmosphere_params_default(&p);
    }
    return p;
}

f32 sky_atmosphere_camera_radius(const SkyAtmosphereParams* p, f32 camera_height_m) {
    f32 h = camera_height_m * 0.001f;
    // Meters become kilometers, with a floor of 1 m above the ground. For example, 500 m gives
    // bottom + 0.5 km and -20 m gives bottom + 0.001 km.
    return p->bottom_radius_km + (h > 0.001f ? h : 0.001f);
}

void sky_atmosphere_block(SkyAtmosphereBlock* b, const SkyAtmosphereParams* p, const SkyAtmosphereInput* in) {
    memset(b, 0, sizeof *b);
    b->rayleigh_scattering = p->rayleigh_scattering;
    b->bottom_radius_km = p->bottom_radius_km;
    b->mie_scattering = p->mie_scattering;
    b->top_radius_km = p->top_radius_km;
    b->mie_extinction = v3_add(p->mie_scattering, p->mie_absorption);
    b->mie_phase_g = p->mie_phase_g;
    b->mie_absorption = p->mie_absorption;
    // These store negated reciprocals of the scale heights, so exp(altitude * value) gives the
    // density.
    b->rayleigh_density_exp = -1.0f / p->rayleigh_scale_height_km;
    b->ozone_absorption = p->ozone_absorption;
    b->mie_density_exp = -1.0f / p->mie_scale_height_km;
    b->ground_albedo = p->ground_albedo;
    b->ozone_center_km = p->ozone_center_km;
    f32 half = 0.5f * p->ozone_width_km;
    if (half < 0.001f) half = 0.001f;
    // Two lines, slope * altitude + offset, rise and fall to meet at 1 at the ozone centre. The
    // smaller of the two is 1 - |altitude - centre| / half, matching the CPU loop below. For
    // example, a centre of 25 and a width of 30 give {1/15, -10/15, -1/15, 40/15}.
    b->ozone_tent[0] = 1.0f / half;
    b->ozone_tent[1] = (half - p->ozone_center_km) / half;
    b->ozone_tent[2] = -1.0f / half;
    b->ozone_tent[3] = (p->ozone_center_km + half) / half;
    b->sun_direction = in->sun_direction;
    b->multi_scattering_factor = p->multi_scattering_factor;
    b->sun_illuminance = in->sun_illuminance;
    b->sun_half_angle = 0.5f * p->sun_angular_diameter;
    b->camera_position = v3{0.0f, sky_atmosphere_camera_radius(p, in->camera_height), 0.0f};
    // This is the solid angle of a cone with the sun's half angle. A zero diameter leaves the
    // inverse at 0 instead of dividing by zero.
    f32 solid = 2.0f * SKY_PI * (1.0f - cosf(0.5f * p->sun_angular_diameter));
    b->sun_inv_solid_angle = solid > 0.0f ? 1.0f / solid : 0.0f;
    b->lut_sizes[0] = 256.0f;
    b->lut_sizes[1] = 64.0f;
    b->lut_sizes[2] = 32.0f;
    b->lut_sizes[3] = 32.0f;
    b->sky_view_size[0] = (f32)in->sky_view_width;
    b->sky_view_size[1] = (f32)in->sky_view_height;
    b->sky_view_samples[0] = in->samples_min;
    b->sky_view_samples[1] = in->samples_max;
    b->time = in->time;
}

// Nearest non-negative distance from (0, r, 0) along d to a sphere of radius R; -1 when missed.
static f32 sky_sphere_distance(f32 r, v3 d, f32 radius) {
    // The code solves |(0,r,0) + t d|^2 = R^2 as a t^2 + b t + c = 0 and takes the smaller root
    // that is not negative.
    f32 a = v3_dot(d, d);
    if (a <= 0.0f) return -1.0f;
    f32 b = 2.0f * r * d.y;
    f32 c = r * r - radius * radius;
    f32 disc = b * b - 4.0f * a * c;
    if (disc < 0.0f) return -1.0f;
    f32 s = sqrtf(disc);
    f32 t0 = (-b - s) / (2.0f * a);
    f32 t1 = (-b + s) / (2.0f * a);
    if (t0 >= 0.0f) return t0;
    if (t1 >= 0.0f) return t1;
    return -1.0f;
}

v3 sky_atmosphere_transmittance(const SkyAtmosphereParams* p, f32 r, f32 mu, u32 n) {
    if (n == 0) return v3{1.0f, 1.0f, 1.0f};
    f32 s2 = 1.0f - mu * mu;
    v3 d = v3{sqrtf(s2 > 0.0f ? s2 : 0.0f), mu, 0.0f};
    f32 ground = sky_sphere_distance(r, d, p->bottom_radius_km);
    f32 top = sky_sphere_distance(r, d, p->top_radius_km);
    f32 length;
    // The path ends at the ground when the ground is hit before the top of the atmosphere. A ray
    // that never reaches the top has length 0 and gives transmittance 1.
    if (ground < 0.0f) {
        length = top > 0.0f ? top : 0.0f;
    } else {
        length = top > 0.0f ? (ground < top ? ground : top) : 0.0f;
    }
    v3 extinction = v3_add(p->mie_scattering, p->mie_absorption);
    f32 half_width = 0.5f * p->ozone_width_km;
    if (half_width < 0.001f) half_width = 0.001f;
    v3 depth = {0.0f, 0.0f, 0.0f};
    for (u32 i = 0; i < n; ++i) {
        f32 a = (f32)i / (f32)n, b = (f32)(i + 1) / (f32)n;
        // Samples are spaced quadratically, so there are more of them near the camera where the
        // air is denser. With n = 2 the segments are [0, L/4] and [L/4, L].
        f32 t0 = length * a * a, t1 = length * b * b;
        f32 mid = 0.5f * (t0 + t1);
        v3 point = v3{d.x * mid, r + d.y * mid, 0.0f};
        f32 altitude = v3_length(point) - p->bottom_radius_km;
        f32 rayleigh = expf(-altitude / p->rayleigh_scale_height_km);
        f32 mie = expf(-altitude / p->mie_scale_height_km);
        // Ozone follows a tent shape: full at the centre and falling linearly to zero one half
        // width away.
        f32 ozone = 1.0f - fabsf(altitude - p->ozone_center_km) / half_width;
        ozone = ozone < 0.0f ? 0.0f : (ozone > 1.0f ? 1.0f : ozone);
        v3 sigma = v3_add(v3_add(v3_scale(extinction, mie), v3_scale(p->rayleigh_scattering, rayleigh)), v3_scale(p->ozone_absorption, ozone));
        depth = v3_madd(depth, sigma, t1 - t0);
    }
    return v3{expf(-depth.x), expf(-depth.y), expf(-depth.z)};
}

f32 sky_atmosphere_sun_visible_fraction(const SkyAtmosphereParams* p, f32 r, f32 mu) {
    f32 k = p->bottom_radius_km / r;
    f32 q = 1.0f - k * k;
    // This is the cosine of the horizon's zenith angle seen from radius r. Because the camera
    // radius stays above the bottom radius, it lies just below 0.
    f32 muh = -sqrtf(q > 0.0f ? q : 0.0f);
    f32 h = acosf(muh);
    f32 z = acosf(mu < -1.0f ? -1.0f : (mu > 1.0f ? 1.0f : mu));
    f32 g = 0.5f * p->sun_angular_diameter;
    if (g <= 0.0f) return z < h ? 1.0f : 0.0f;
    if (z + g <= h) return 1.0f;
    if (h <= z - g) return 0.0f;
    // The visible part is linear across the disk. A sun centred on the horizon (z = h) gives 0.5.
    f32 f = (h - z) / p->sun_angular_diameter + 0.5f;
    return f < 0.0f ? 0.0f : (f > 1.0f ? 1.0f : f);
}

static f32 sky_acos_clamped(f32 mu) { return acosf(mu < -1.0f ? -1.0f : (mu > 1.0f ? 1.0f : mu)); }

static b32 sky_close(f32 a, f32 b, f32 tolerance, f32 floor) {
    // Differences are relative to the larger magnitude, but never to less than `floor`. This keeps
    // values near zero from counting as changed over tiny noise.
    f32 m = fabsf(a) > fabsf(b) ? fabsf(a) : fabsf(b);
    return fabsf(a - b) <= tolerance * (m > floor ? m : floor);
}

b32 sky_capture_wanted(SkyCaptureState* s, const SkyAtmosphereParams* p, f32 r, f32 mu, v3 color) {
    b32 unchanged = s->have_previous && r == s->prev_r && mu == s->prev_mu && color.x == s->prev_color.x &&
                    color.y == s->prev_color.y && color.z == s->prev_color.z;
    // The previous sample is updated on every call, before any early return, so the next call can
    // tell whether the values have settled.
    s->have_previous = 1;
    s->prev_r = r;
    s->prev_mu = mu;
    s->prev_color = color;
    if (!s->valid) return 1;
    b32 same = r == s->r && mu == s->mu && color.x == s->color.x && color.y == s->color.y && color.z == s->color.z;
    if (same) return 0;
    if (unchanged) return 1;  // the values stopped changing: match them exactly
    // Still moving: wait for the thresholds (0.5 degrees of sun angle, 2 percent elsewhere).
    const f32 angle = 0.5f * SKY_PI / 180.0f;
    if (fabsf(sky_acos_clamped(mu) - sky_acos_clamped(s->mu)) > angle) return 1;
    // Radius changes are measured against the larger altitude above ground, with a minimum of 1
    // km. For example, 10 km and 10.1 km give a limit of 0.202, so no capture is requested.
    f32 dr = fabsf(r - p->bottom_radius_km), dc = fabsf(s->r - p->bottom_radius_km);
    f32 m = dr > dc ? dr : dc;
    if (fabsf(r - s->r) > 0.02f * (m > 1.0f ? m : 1.0f)) return 1;
    if (!sky_close(color.x, s->color.x, 0.02f, 0.001f) || !sky_close(color.y, s->color.y, 0.02f, 0.001f) ||
        !sky_close(color.z, s->color.z, 0.02f, 0.001f))
        return 1;
    return 0;
}

void sky_capture_taken(SkyCaptureState* s, f32 r, f32 mu, v3 color) {
    // This must follow each capture. Until it is called, `valid` stays 0 and sky_capture_wanted
    // keeps returning 1.
    s->valid = 1;
    s->r = r;
    s->mu = mu;
    s->color = color;
}
