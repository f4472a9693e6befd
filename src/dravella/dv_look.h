// The look: the light and colour of the picture. A look description (`DvLookDesc`) gives the sun,
// the sky, ambient and fog colours and the colour grade; it is picked from three time-of-day
// presets, adjusted per world and blended toward a stormy variant by the eased weather amount.
// The singleton `DvLook` holds the current pick and what the frame's systems gathered (player pod,
// camera rig); five systems keep it and hand it to the sun's directional light and the
// post-processing record. The renderer hand-off (sky, fog, lens flare, quality) is dv_sky's.
//
// Worlds: 0 desert, 1 ice, 2 forest, 3 volcanic, 4 industrial, 5 wetland, 6 alien. Colours are
// packed 0xRRGGBB sRGB words, angles degrees.
//
// A new look is picked when the time of day, the world or the atmosphere setting changes, and
// otherwise every 0.25 s of simulated time; each pick raises `serial`, which readers compare with
// the last value they applied. Nothing moves while the simulation step is 0 (paused, menus).
//
// Rules for callers: the systems are registered and queued by the game frame and run inside its
// variable-rate flush (consolidation after the car and camera systems, sun and post after it);
// `DvLook` is made by dv_sky_init. The record functions are pure.
#pragma once
#include "engine/ecs/ecs_query.h"
#include "lib/base.h"
#include "lib/vec_math.h"

struct EcsDirectionalLight;
struct EcsPostProcessing;
struct WorldTransform;
struct DvSettings;
struct DvFlow;
struct DvTrack;

enum { DV_LOOK_PRESETS = 3, DV_LOOK_WORLDS = 7 };

struct DvLookDesc {
    const char* name;  // "goldenHour", "midday" or "dusk"
    f32 sun_azimuth;
    f32 sun_elevation;
    u32 sun_color;
    f32 sun_intensity;
    u32 sky_color;      // zenith
    u32 sky_mid_color;  // between zenith and horizon
    u32 horizon_color;  // also the effects' fog colour
    u32 ground_color;   // below the horizon
    u32 glow_color;     // around the sun
    u32 cloud_light_color;
    u32 cloud_shade_color;
    f32 cloud_cover;
    f32 cloud_scale;
    f32 cloud_density;
    f32 ambient_intensity;
    f32 fog_density;
    f32 fog_falloff;
    f32 glow_intensity;  // sun glow, the fog's in-scatter
    f32 exposure;        // linear factor of the grade
    f32 warmth;          // red against blue
    f32 green_shift;
    f32 saturation;  // 1 neutral
    f32 contrast;
    u32 shadow_lift;
    u32 highlight_gain;
    u32 shadow_tint;
    u32 highlight_tint;
    f32 tint_strength;
    u32 dusk;  // 1 for the dusk preset
    f32 cloud_speed;      // computed at a pick; 0 in the presets
    f32 cloud_darkening;  // computed at a pick
    u32 fog_albedo;       // computed at a pick, per world
};

struct DvLook {
    i32 time_of_day;  // preset of the current look; -1 until the first pick
    u32 world;
    u32 serial;          // grows by one at every pick
    u32 serial_applied;  // serial last handed to the renderer
    DvLookDesc desc;
    f32 weather_level;  // eased 0 clear .. 1 stormy
    f32 repick_timer;   // simulated seconds since the last pick
    i32 atmosphere;     // DvSettings.atmosphere at the last pick
    u32 dusk;           // desc.dusk of the last pick
    f32 sun_direction[3];  // unit vector toward the sun
    u32 car_valid;         // the car system ran this frame
    u32 camera_valid;      // the camera system ran this frame
    f32 car_position[3];
    f32 car_speed;
    f32 camera_position[3];  // also where the scenery's visibility and the sky bodies are measured from
    i32 camera_view;         // the rig's view
    f32 focus_distance;
    f32 speed_blur;
    f32 fade;  // 1 black
    u32 dof_enabled;
    f32 lens_flare_intensity;
    f32 rig_player_distance;
    f32 rig_speed_fx;
    i32 applied_quality;     // -2 at start, so that the first frame applies
    i32 applied_resolution;
};

// 0 "goldenHour", 1 "midday", 2 "dusk".
extern const DvLookDesc dv_look_presets[DV_LOOK_PRESETS];

// The look of preset p (clamped to 0..2) in world w at weather amount t (0..1): preset, world
// override, golden-hour world table, weather blend, fog colour. When `track` has samples the sun
// stands 48° off the start direction. Worlds outside 0..6 keep the preset.
void dv_look_desc_build(DvLookDesc* out, i32 p, u32 w, f32 t, const DvTrack* track);
// The weather target of an atmosphere setting: 1 "clear" 0, 2 "weather" 1, anything else
// ("dynamic") a 90 s cycle of the race clock.
f32 dv_look_weather_target(i32 atmosphere, f32 race_clock);
// The unit vector toward a sun at azimuth and elevation (degrees); zero when it has no length.
v3 dv_look_sun_vector(f32 azimuth, f32 elevation);
// The rotation whose columns are the unit axes x, y and z.
quat dv_look_quat_from_axes(v3 x, v3 y, v3 z);

// One frame of the consolidation on records: weather, re-pick, focus, speed blur, fade, depth of
// field. `world` is the world being raced, `quality` the renderer's quality level.
void dv_look_consolidate_update(DvLook* look, const DvSettings* settings, const DvFlow* flow, u32 world, const DvTrack* track,
                                u32 quality);
// The sun light of the current look: colour, intensity and the rotation whose +Z is the sunlight.
void dv_look_sun_light(const DvLook* look, f32 color[4], f32* intensity, quat* rotation);
// Replaces the look's fields of a post-processing record; the others stay.
void dv_look_post_fill(EcsPostProcessing* pp, const DvLook* look);

// Points every sun row along the look's sunlight with its colour and intensity, writing a
// light's colour and intensity, or a transform's rotation, only when they differ. changed[0] is
// set when a light was written, changed[1] when a transform was. Nothing before the first pick.
void dv_look_sun_update(const DvLook* look, EcsDirectionalLight* lights, WorldTransform* transforms, u32 count,
                        u32 changed[2]);
// Gives every post-processing row the look's fields, writing a record only when its bytes change;
// 1 when one was written. Nothing before the first pick.
u32 dv_look_post_update(const DvLook* look, EcsPostProcessing* post, u32 count);

// The look systems' terms, which the game frame registers them with and their bodies read by.
extern const EcsTerm dv_look_car_terms[4];
extern const EcsTerm dv_look_camera_terms[3];
extern const EcsTerm dv_look_consolidate_terms[7];
extern const EcsTerm dv_look_sun_terms[3];
extern const EcsTerm dv_look_post_terms[2];

void dv_look_car_system(EcsIter* it);
void dv_look_camera_system(EcsIter* it);
void dv_look_consolidate(EcsIter* it);
void dv_look_sun_system(EcsIter* it);
void dv_look_post_system(EcsIter* it);
