/*
 * Builds the picture's look from three time-of-day presets, per-world overrides and a golden-hour
 * world table, eases it toward stormy weather, and re-picks it when a setting changes or every
 * quarter second. The car and camera systems copy the player pod and camera rig into the DvLook
 * singleton and set its valid flags. The consolidation system then updates the weather, the pick
 * and the frame's focus, blur, fade and depth of field, and clears those flags. The sun and post
 * systems read DvLook afterwards, write the directional light and post-processing rows only when
 * their bytes differ, and report which columns they changed.
 */
#include "dravella/dv_look.h"

#include <math.h>
#include <string.h>

#include "dravella/dv_car.h"
#include "dravella/dv_circuits.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_flow_camera.h"
#include "dravella/dv_fx.h"
#include "dravella/dv_track.h"
#include "engine/ecs/ecs_system.h"
#include "engine/ecs/renderer/ecs_renderer_lights.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/renderer_settings.h"
#include "lib/transform.h"

// ---------------------------------------------------------------------------------------------
// Tables

const DvLookDesc dv_look_presets[DV_LOOK_PRESETS] = {
    {"goldenHour", 250.0f, 16.0f, 0xFFD8A8, 8.0f, 0x5D6493, 0xD6A08E, 0xFFC584, 0x8E7A72, 0xFFAA66, 0xFFE6C8, 0x8A76A8,
     0.5f, 1.0f, 0.0f, 0.85f, 0.0018f, 0.024f, 1.25f, 1.05f, 0.04f, 0.01f, 1.14f, 1.12f, 0x0C0814, 0xFFF6EA, 0x6A64A8,
     0xFFC890, 0.14f, 0, 0.0f, 0.0f, 0},
    {"midday", 200.0f, 58.0f, 0xFFF6E6, 6.0f, 0x1A5EC4, 0x5AA0E6, 0xC4E2F6, 0xB99377, 0xFFF0D0, 0xFFFFFF, 0x9AACCC, 0.42f,
     1.0f, 0.0f, 0.85f, 0.0008f, 0.025f, 0.6f, 0.9f, 0.01f, 0.0f, 1.08f, 1.05f, 0x060810, 0xFFFCF6, 0x3A5AA8, 0xFFE2B8,
     0.07f, 0, 0.0f, 0.0f, 0},
    {"dusk", 262.0f, 5.0f, 0xFF9860, 5.0f, 0x1E2A70, 0x6A5AA8, 0xFF9A6A, 0x5A3A4A, 0xFF6A30, 0xFFC6A4, 0x5C4A8A, 0.52f,
     1.0f, 0.0f, 0.9f, 0.0016f, 0.035f, 1.3f, 1.15f, 0.03f, 0.02f, 1.12f, 1.08f, 0x100818, 0xFFF2E8, 0x4A3A9A, 0xFFA870,
     0.14f, 1, 0.0f, 0.0f, 0},
};

// Per world, for every preset; a colour of 0 and a cloud base below 0 keep the preset's value.
struct DvLookWorld {
    // A colour of 0 in these fields keeps the preset's colour; world 5's glow, for example, stays
    // the preset's.
    u32 sky_color, sky_mid_color, horizon_color, ground_color, glow_color;
    f32 cloud_base;
    u32 sun_color, shadow_tint;
    // Unlike the fields above, this is copied as is at every pick and replaces the presets' 0.
    u32 fog_albedo;
};
// One row per world, indexed as in the header's world list; a cloud base of -1 keeps the preset's
// cloud cover.
static const DvLookWorld kWorlds[DV_LOOK_WORLDS] = {
    {0x56608F, 0xD99F86, 0xFFC27E, 0, 0xFFA45E, -1.0f, 0, 0, 0xE9C29C},
    {0x3F63A0, 0xA8B8DC, 0xFFD2B4, 0x72899B, 0xFFC8A8, -1.0f, 0xFFE6CC, 0x5A78C8, 0xB6D8EE},
    {0x2F6A8C, 0x9CC0B0, 0xF2D79A, 0x345848, 0xFFC070, 0.48f, 0, 0, 0xB6C7BE},
    {0x2A2140, 0x8A4A48, 0xFF7A40, 0x382C32, 0xFF6A2A, 0.75f, 0, 0, 0xD07048},
    {0x3A4A66, 0x9A8E8E, 0xF0B47C, 0x444B51, 0xFF9C5A, 0.7f, 0, 0, 0xB5BDC2},
    {0x3A4478, 0xA894B4, 0xF6C49C, 0x345A51, 0, 0.58f, 0, 0, 0xADCAC5},
    {0x2C2F6C, 0x9A86C8, 0xF2B8C8, 0x69516F, 0xE0A8FF, -1.0f, 0, 0, 0xC5B6DB},
};
// World indices that get special treatment in dv_look_desc_build: volcanic glow, forest fog and
// ice cloud speed.
static const u32 kVolcanic = 3;
static const u32 kForest = 2;
static const u32 kIce = 1;

// Golden hour, per world (fog before the × 0.6).
struct DvLookGolden {
    // When preset 0 is picked these replace the preset's and the world row's values outright;
    // sun_elevation is in degrees.
    f32 sun_elevation, sun_intensity, fog_density, glow_intensity, exposure, saturation, contrast, warmth, green_shift,
        tint_strength;
    u32 sun_color, sky_color, sky_mid_color, horizon_color, glow_color, shadow_tint, highlight_tint;
};
static const DvLookGolden kGolden[DV_LOOK_WORLDS] = {
    {18, 8.5f, 0.0012f, 1.0f, 1.05f, 1.15f, 1.12f, 0.02f, 0.0f, 0.12f, 0xFFE0B0, 0x3F78C0, 0x9CC0E0, 0xFFD9A0, 0xFFB060, 0x5A6AB0, 0xFFD090},
    {32, 8.5f, 0.0012f, 0.8f, 1.0f, 1.15f, 1.14f, -0.03f, 0.0f, 0.12f, 0xFFF6EC, 0x2A64C8, 0x88B4E6, 0xDEEAF6, 0xFFF2E0, 0x2E4A7A, 0xFFF4E4},
    {30, 7.5f, 0.002f, 1.4f, 1.2f, 1.12f, 1.14f, 0.03f, 0.0f, 0.14f, 0xFFE2A8, 0x4A86C0, 0xB4CFD8, 0xF0ECD0, 0xFFF0B8, 0x22382C, 0xFFF0C0},
    {26, 7.5f, 0.0016f, 0.75f, 1.12f, 0.96f, 1.24f, 0.02f, 0.0f, 0.2f, 0xFFB878, 0x2A1A1C, 0x6A3A30, 0xE8905A, 0xFF6A20, 0x22181E, 0xFFB070},
    {30, 7.5f, 0.0016f, 1.1f, 1.1f, 1.0f, 1.16f, -0.02f, 0.0f, 0.16f, 0xF6F0E6, 0x4A6A9A, 0xA8B8CC, 0xDDE4EC, 0xFFF0E0, 0x2A3448, 0xFFE8C8},
    {30, 7.5f, 0.0018f, 1.3f, 1.1f, 1.12f, 1.12f, 0.02f, 0.0f, 0.14f, 0xFFF0D0, 0x3A72C0, 0x9CC0E0, 0xE8EEE8, 0xFFF0C0, 0x2A4A4A, 0xFFF0C8},
    {34, 8.5f, 0.0013f, 1.0f, 1.15f, 1.2f, 1.1f, 0.0f, 0.03f, 0.12f, 0xFFF0FF, 0x5A6AD0, 0xB0A8E8, 0xF0D8F0, 0xF0D0FF, 0x5A4AA8, 0xFFE0F0},
};

// π/180, degrees to radians; dividing by it turns radians back into degrees.
static const f32 kDvLookDegrees = 0.017453292f;
// Between setting changes the weather-blended description is rebuilt in steps of this many
// simulated seconds.
static const f32 kRepickSeconds = 0.25f;

static f32 dv_look_lerp(f32 a, f32 b, f32 t) { return a + (b - a) * t; }
// Zero means "keep", so a world row cannot set pure black.
static u32 dv_look_keep(u32 value, u32 override_value) { return override_value ? override_value : value; }

// ---------------------------------------------------------------------------------------------
// Picking a look

f32 dv_look_weather_target(i32 atmosphere, f32 race_clock) {
    if (atmosphere == 1) return 0.0f;
    if (atmosphere == 2) return 1.0f;
    // 0.06981318 is 2π/90, so the target runs 0 → 1 → 0 over each 90 s of race clock: clear at 0
    // s, stormy at 45 s.
    return 0.5f - 0.5f * cosf(0.06981318f * race_clock);
}

v3 dv_look_sun_vector(f32 azimuth, f32 elevation) {
    // Azimuth 0 points along -Z and 90 along +X; azimuth 0 at elevation 0 gives (0, 0, -1).
    const f32 a = azimuth * kDvLookDegrees, e = elevation * kDvLookDegrees;
    return v3_normalize_or_zero(v3{sinf(a) * cosf(e), sinf(e), -cosf(a) * cosf(e)});
}

void dv_look_desc_build(DvLookDesc* out, i32 p, u32 w, f32 t, const DvTrack* track) {
    // The same clamp as in dv_look_consolidate_update, so both agree on the preset.
    p = p < 0 ? 0 : p > 2 ? 2 : p;
    DvLookDesc d = dv_look_presets[p];
    f32 cloud_base = d.cloud_cover;
    if (w < DV_LOOK_WORLDS) {
        const DvLookWorld* o = &kWorlds[w];
        d.sky_color = dv_look_keep(d.sky_color, o->sky_color);
        d.sky_mid_color = dv_look_keep(d.sky_mid_color, o->sky_mid_color);
        d.horizon_color = dv_look_keep(d.horizon_color, o->horizon_color);
        d.ground_color = dv_look_keep(d.ground_color, o->ground_color);
        d.glow_color = dv_look_keep(d.glow_color, o->glow_color);
        d.sun_color = dv_look_keep(d.sun_color, o->sun_color);
        d.shadow_tint = dv_look_keep(d.shadow_tint, o->shadow_tint);
        if (o->cloud_base >= 0.0f) cloud_base = d.cloud_cover = o->cloud_base;
        // The golden-hour branch below sets glow_intensity from its own table, so this factor only
        // survives for midday and dusk.
        if (w == kVolcanic) d.glow_intensity *= 1.3f;
    }
    if (p == 0) {
        // A world outside 0..6 takes row 0 here and for the fog albedo below.
        const DvLookGolden* g = &kGolden[w < DV_LOOK_WORLDS ? w : 0];
        d.sun_elevation = g->sun_elevation;
        d.sun_intensity = g->sun_intensity;
        d.fog_density = g->fog_density * 0.6f;
        d.glow_intensity = g->glow_intensity;
        d.exposure = g->exposure;
        d.saturation = g->saturation;
        d.contrast = g->contrast;
        d.warmth = g->warmth;
        d.green_shift = g->green_shift;
        d.tint_strength = g->tint_strength;
        d.sun_color = g->sun_color;
        d.sky_color = g->sky_color;
        d.sky_mid_color = g->sky_mid_color;
        d.horizon_color = g->horizon_color;
        d.glow_color = g->glow_color;
        d.shadow_tint = g->shadow_tint;
        d.highlight_tint = g->highlight_tint;
    }
    // Stormy weather dims the sun: t = 1 leaves 76% of the intensity.
    d.sun_intensity *= 1.0f - 0.24f * t;
    // Forest at t = 0 gives 0.48 × 0.48 = 0.2304 cover; a world with base -1 under a preset cover
    // of 0.5 gives 0.24. Every world reaches 0.7 at t = 1.
    d.cloud_cover = dv_look_lerp(0.48f * cloud_base, 0.7f, t);
    d.cloud_density = dv_look_lerp(0.18f, 0.42f, t);
    d.ambient_intensity *= dv_look_lerp(1.08f, 1.0f, t);
    // Midday in the forest at t = 1: 0.0008 × 1.15 = 0.00092. Golden hour in world 0 at t = 0:
    // 0.0012 × 0.6 × 0.5 = 0.00036.
    d.fog_density *= dv_look_lerp(0.5f, w == kForest ? 1.15f : 0.9f, t);
    // Read from the unmodified preset, not from d, and cut to 75% whatever the weather.
    d.fog_falloff = dv_look_presets[p].fog_falloff * 0.75f;
    // The presets hold 0 here, so every pick computes it: 7 when clear, up to 24, or 34 on ice.
    d.cloud_speed = dv_look_lerp(7.0f, w == kIce ? 34.0f : 24.0f, t);
    d.cloud_darkening = 0.12f * t;
    // Fog albedo comes only from the world table, never from the preset.
    d.fog_albedo = kWorlds[w < DV_LOOK_WORLDS ? w : 0].fog_albedo;
    // The start tangent's heading uses the same convention as dv_look_sun_vector. A start along -Z
    // gives atan2(0, 1) = 0, so the sun stands at azimuth 48°. With no track or no samples the
    // preset's azimuth stays.
    if (track && track->count > 0) d.sun_azimuth = atan2f(track->tangent_x[0], -track->tangent_z[0]) / kDvLookDegrees + 48.0f;
    *out = d;
}

void dv_look_consolidate_update(DvLook* look, const DvSettings* settings, const DvFlow* flow, u32 world, const DvTrack* track,
                                u32 quality) {
    const i32 p = settings->time_of_day < 0 ? 0 : settings->time_of_day > 2 ? 2 : settings->time_of_day;
    // The level eases toward this target by 1 - e^(-0.65·dt) of the gap per step. At dt = 1/60 s
    // that is about 1.08%, so roughly 63% of a jump is covered in about 1.5 s.
    const f32 target = dv_look_weather_target(settings->atmosphere, flow->race_clock);
    // A step of 0 (paused, menus) leaves both where they are.
    look->weather_level += (1.0f - expf(-0.65f * flow->sim_dt)) * (target - look->weather_level);
    look->repick_timer += flow->sim_dt;

    // The clamped preset is compared, so an out-of-range setting does not force a pick every
    // frame. The timer only grows with a non-zero simulation step, so a paused game re-picks only
    // on a setting change.
    if (p != look->time_of_day || world != look->world || settings->atmosphere != look->atmosphere ||
        look->repick_timer >= kRepickSeconds) {
        dv_look_desc_build(&look->desc, p, world, look->weather_level, track);
        look->repick_timer = 0.0f;
        // Readers compare serial with serial_applied to see that the description changed since
        // they last applied it.
        look->serial += 1;
        look->atmosphere = settings->atmosphere;
        look->dusk = look->desc.dusk;
        look->time_of_day = p;
        look->world = world;
        const v3 d = dv_look_sun_vector(look->desc.sun_azimuth, look->desc.sun_elevation);
        // The sun direction is stored with each pick because the sun system reads it rather than
        // the description's angles.
        look->sun_direction[0] = d.x, look->sun_direction[1] = d.y, look->sun_direction[2] = d.z;
    }

    // camera_valid was set by the camera system earlier this frame; without a camera row the focus
    // falls back to 8 m.
    look->focus_distance = look->camera_valid ? look->rig_player_distance : 8.0f;
    look->speed_blur = settings->no_speed_blur ? 0.0f : look->rig_speed_fx * 0.4f;
    look->fade = flow->fade;
    // Depth of field only during the pre-race state, and never at quality level 0.
    look->dof_enabled = flow->state == DV_FLOW_PRE_RACE && quality != 0;
    // Clearing both flags means the car and camera systems must set them again before the next
    // consolidation reads them.
    look->car_valid = 0;
    look->camera_valid = 0;
}

// ---------------------------------------------------------------------------------------------
// Sun and post-processing

quat dv_look_quat_from_axes(v3 x, v3 y, v3 z) {
    // The branch follows the largest of the trace and the three diagonal entries, so s is never
    // computed from a tiny square root.
    const f32 trace = x.x + y.y + z.z;
    quat q;
    if (trace > 0.0f) {
        const f32 s = 0.5f / sqrtf(trace + 1.0f);
        q = quat{(y.z - z.y) * s, (z.x - x.z) * s, (x.y - y.x) * s, 0.25f / s};
    } else if (x.x > y.y && x.x > z.z) {
        const f32 s = 2.0f * sqrtf(1.0f + x.x - y.y - z.z);
        q = quat{0.25f * s, (y.x + x.y) / s, (z.x + x.z) / s, (y.z - z.y) / s};
    } else if (y.y > z.z) {
        const f32 s = 2.0f * sqrtf(1.0f + y.y - x.x - z.z);
        q = quat{(y.x + x.y) / s, 0.25f * s, (z.y + y.z) / s, (z.x - x.z) / s};
    } else {
        const f32 s = 2.0f * sqrtf(1.0f + z.z - x.x - y.y);
        q = quat{(z.x + x.z) / s, (z.y + y.z) / s, 0.25f * s, (x.y - y.x) / s};
    }
    // Normalising removes the rounding drift of the branch formulas; a degenerate input becomes
    // the identity.
    return quat_normalize_or_identity(q);
}

void dv_look_sun_light(const DvLook* look, f32 color[4], f32* intensity, quat* rotation) {
    // The packed 0xRRGGBB bytes are scaled to 0..1 without an sRGB-to-linear conversion.
    const u32 c = look->desc.sun_color;
    color[0] = (f32)((c >> 16) & 0xFF) / 255.0f;
    color[1] = (f32)((c >> 8) & 0xFF) / 255.0f;
    color[2] = (f32)(c & 0xFF) / 255.0f;
    color[3] = 1.0f;
    *intensity = 32768.0f * look->desc.sun_intensity * 1.2f;
    const v3 d = {look->sun_direction[0], look->sun_direction[1], look->sun_direction[2]};
    const f32 length = v3_length(d);
    // A zero direction, as before any pick, leaves the light unrotated.
    if (length <= 0.0f) {
        *rotation = quat_identity();
        return;
    }
    // The forward axis points away from the sun, along the light.
    const v3 f = v3_scale(d, -1.0f / length);
    // Within about 8° of straight up or down, +Y is nearly parallel to f and the cross product
    // would vanish, so +Z serves as up.
    const v3 up = fabsf(d.y / length) > 0.99f ? v3{0.0f, 0.0f, 1.0f} : v3{0.0f, 1.0f, 0.0f};
    const v3 r = v3_normalize_or_zero(v3_cross(up, f));
    // r and f are unit and perpendicular, so u needs no normalising and (r, u, f) is a
    // right-handed basis.
    const v3 u = v3_cross(f, r);
    *rotation = dv_look_quat_from_axes(r, u, f);
}

// The colour's hue and saturation at unit luminance, as an offset from white.
static v3 dv_look_chroma(u32 c) {
    // The luminance uses Rec. 709 weights on the linear colour. Dividing by it makes every grey,
    // white included, map to the zero offset.
    const v3 l = dv_srgb_to_linear(c);
    const f32 luma = 0.2126f * l.x + 0.7152f * l.y + 0.0722f * l.z;
    // A floor of 0.001 keeps black from dividing by zero.
    const f32 k = 1.0f / (luma > 0.001f ? luma : 0.001f);
    return v3{l.x * k - 1.0f, l.y * k - 1.0f, l.z * k - 1.0f};
}

void dv_look_post_fill(EcsPostProcessing* pp, const DvLook* look) {
    const DvLookDesc* d = &look->desc;
    pp->exposure = 1.0f;
    // The grade's neutral contrast is 0.92 and neutral saturation 1, so the preset's 1.12 and 1.14
    // become offsets of 0.2 and 0.14.
    pp->contrast = d->contrast - 0.92f;
    pp->saturation = d->saturation - 1.0f;
    pp->tonemap_mode = TONEMAP_ACES_FITTED;
    // Exposure is stored as a linear factor and must be above 0; 1.05 becomes about 0.07 stops.
    pp->post_exposure = log2f(d->exposure);
    // Warmth 0.04 and green shift 0.01 give a filter of (1.04, 1.005, 0.96).
    pp->color_filter = ColorF32{1.0f + d->warmth, 1.0f + 0.5f * d->green_shift, 1.0f - d->warmth, 1.0f};
    pp->vignette_color = ColorF32{26.0f / 255.0f, 12.0f / 255.0f, 24.0f / 255.0f, 1.0f};
    pp->vignette_intensity = 0.3f;
    pp->vignette_rounded = 1;
    pp->bloom_intensity = 0.55f;
    pp->bloom_threshold = 1.107f;
    pp->bloom_scatter = 0.7f;
    pp->bloom_tint = ColorF32{1.0f, 1.0f, 1.0f, 1.0f};
    // The tint is the colour's chroma offset scaled by tint_strength, so a strength of 0 means no
    // tint.
    pp->display_shadow_tint = v3_scale(dv_look_chroma(d->shadow_tint), d->tint_strength);
    pp->display_shadow_range = 0.45f;
    pp->display_highlight_tint = v3_scale(dv_look_chroma(d->highlight_tint), d->tint_strength);
    pp->display_highlight_start = 0.3f;
    pp->vignette_mode = VIGNETTE_POST_TONEMAP;
    pp->vignette_inner = 0.227273f;
    pp->vignette_outer = 0.727273f;
    pp->chromatic_aberration = 0.0f;
    pp->fade = look->fade;
    pp->grain = 0.004f;
    // Only one of the two depth-of-field parameter sets is written; the other keeps whatever the
    // record held.
    if (!look->dof_enabled) {
        pp->dof_mode = DOF_MODE_OFF;
    } else if (look->camera_view == DV_CAMERA_MINIATURE) {
        pp->dof_mode = DOF_MODE_PHYSICAL;
        pp->dof_focus_distance = look->focus_distance;
        pp->dof_focal_length = 0.05f;
        pp->dof_aperture = 0.35f;
        pp->dof_max_coc_pixels = 5.0f;
    } else {
        pp->dof_mode = DOF_MODE_RANGE;
        // At the fallback focus of 8 m the blur ramps from 38 m to 208 m.
        pp->dof_range_start = look->focus_distance + 30.0f;
        pp->dof_range_end = look->focus_distance + 200.0f;
        pp->dof_range_max_radius = 2.0f;
    }
    const v3 gain = dv_srgb_to_linear(d->highlight_gain);
    // The gain is stored as an offset, so a white highlight gain means no change; the lift is used
    // as the linear colour itself.
    pp->display_gain = v3{gain.x - 1.0f, gain.y - 1.0f, gain.z - 1.0f};
    pp->display_lift = dv_srgb_to_linear(d->shadow_lift);
    pp->dither = 1.0f;
    pp->speed_blur = look->speed_blur;
}

// ---------------------------------------------------------------------------------------------
// Systems

#define R ECS_ACCESS_READ
#define RW ECS_ACCESS_READ_WRITE
#define C(T, access) ECS_TERM(T, access, ECS_TERM_REQUIRED)
#define S(name, access) ECS_SINGLETON_TERM(name, access)
// DvPlayerTag has no access: it only narrows the rows to the player's pod.
const EcsTerm dv_look_car_terms[4] = {C(DvPlayerTag, ECS_ACCESS_NONE), C(DvCar, R), C(WorldTransform, R), S("DvLook", RW)};
const EcsTerm dv_look_camera_terms[3] = {C(DvCameraRig, R), C(Camera, R), S("DvLook", RW)};
const EcsTerm dv_look_consolidate_terms[7] = {S("DvSettings", R),      S("DvFlow", R),     S("DvClock", R), S("DvLook", RW),
                                              S("RendererState", RW), S("DvCircuits", R), S("DvTrack", R)};
const EcsTerm dv_look_sun_terms[3] = {C(EcsDirectionalLight, RW), C(WorldTransform, RW), S("DvLook", R)};
const EcsTerm dv_look_post_terms[2] = {C(EcsPostProcessing, RW), S("DvLook", R)};
#undef R
#undef RW
#undef C
#undef S

void dv_look_car_system(EcsIter* it) {
    void* cols[4];
    ecs_iter_columns(it, dv_look_car_terms, 4, cols);
    const DvCar* cars = (const DvCar*)cols[1];
    const WorldTransform* transforms = (const WorldTransform*)cols[2];
    DvLook* look = (DvLook*)cols[3];
    if (!cars || !transforms || !look) return;
    // Each row overwrites the same fields, so with several player rows the last one wins.
    for (u32 i = 0; i < it->count; ++i) {
        look->car_position[0] = transforms[i].position.x;
        look->car_position[1] = transforms[i].position.y;
        look->car_position[2] = transforms[i].position.z;
        look->car_speed = cars[i].speed;
        look->car_valid = 1;
    }
}

void dv_look_camera_system(EcsIter* it) {
    void* cols[3];
    ecs_iter_columns(it, dv_look_camera_terms, 3, cols);
    const DvCameraRig* rigs = (const DvCameraRig*)cols[0];
    const Camera* cameras = (const Camera*)cols[1];
    DvLook* look = (DvLook*)cols[2];
    if (!rigs || !cameras || !look) return;
    // As with the car system, the last rig row wins.
    for (u32 i = 0; i < it->count; ++i) {
        look->camera_position[0] = cameras[i].pos.x;
        look->camera_position[1] = cameras[i].pos.y;
        look->camera_position[2] = cameras[i].pos.z;
        look->camera_view = rigs[i].view;
        look->rig_player_distance = rigs[i].player_distance;
        look->rig_speed_fx = rigs[i].speed_fx;
        look->camera_valid = 1;
    }
}

void dv_look_consolidate(EcsIter* it) {
    void* cols[7];
    ecs_iter_columns(it, dv_look_consolidate_terms, 7, cols);
    const DvSettings* settings = (const DvSettings*)cols[0];
    const DvFlow* flow = (const DvFlow*)cols[1];
    DvLook* look = (DvLook*)cols[3];
    const RendererState* renderer = (const RendererState*)cols[4];
    const DvCircuits* circuits = (const DvCircuits*)cols[5];
    const DvTrack* track = (const DvTrack*)cols[6];
    // The track is not checked because dv_look_desc_build accepts a null track and then keeps the
    // preset's sun azimuth.
    if (!settings || !flow || !look || !renderer || !circuits) return;
    dv_look_consolidate_update(look, settings, flow, circuits->current, track, renderer_get_quality(renderer));
}

void dv_look_sun_update(const DvLook* look, EcsDirectionalLight* lights, WorldTransform* transforms, u32 count,
                        u32 changed[2]) {
    // Cleared first, so an early return before the first pick reports nothing written.
    changed[0] = changed[1] = 0;
    if (look->time_of_day < 0) return;
    f32 color[4], intensity;
    quat rotation;
    dv_look_sun_light(look, color, &intensity, &rotation);
    for (u32 i = 0; i < count; ++i) {
        // The comparison is exact, bit for bit, so a recomputed but equal value causes no write.
        if (memcmp(&lights[i].color, color, sizeof color) != 0 || lights[i].intensity != intensity) {
            memcpy(&lights[i].color, color, sizeof color);
            lights[i].intensity = intensity;
            changed[0] = 1;
        }
        if (memcmp(&transforms[i].rotation, &rotation, sizeof rotation) != 0) {
            transforms[i].rotation = rotation;
            changed[1] = 1;
        }
    }
}

u32 dv_look_post_update(const DvLook* look, EcsPostProcessing* post, u32 count) {
    if (look->time_of_day < 0) return 0;
    u32 changed = 0;
    for (u32 i = 0; i < count; ++i) {
        // Filling a copy of the row keeps the fields the look does not own and lets the whole
        // record be compared byte for byte.
        EcsPostProcessing next = post[i];
        dv_look_post_fill(&next, look);
        if (memcmp(&next, &post[i], sizeof next) == 0) continue;
        post[i] = next;
        changed = 1;
    }
    return changed;
}

void dv_look_sun_system(EcsIter* it) {
    void* cols[3];
    ecs_iter_columns(it, dv_look_sun_terms, 3, cols);
    EcsDirectionalLight* lights = (EcsDirectionalLight*)cols[0];
    WorldTransform* transforms = (WorldTransform*)cols[1];
    const DvLook* look = (const DvLook*)cols[2];
    if (!lights || !transforms || !look) return;
    // One flag per term; the third, for the read-only DvLook term, stays 0.
    u32 flags[3] = {0, 0, 0};
    dv_look_sun_update(look, lights, transforms, it->count, flags);
    ecs_iter_mark_changed(it, dv_look_sun_terms, 3, flags);
}

void dv_look_post_system(EcsIter* it) {
    void* cols[2];
    ecs_iter_columns(it, dv_look_post_terms, 2, cols);
    EcsPostProcessing* post = (EcsPostProcessing*)cols[0];
    const DvLook* look = (const DvLook*)cols[1];
    if (!post || !look) return;
    // Only the post-processing column can be written; the DvLook flag stays 0.
    const u32 flags[2] = {dv_look_post_update(look, post, it->count), 0};
    ecs_iter_mark_changed(it, dv_look_post_terms, 2, flags);
}
