// The look: quality level, sun, post-processing, sky and time of day of each world, held by the
// singleton `DvLook` and handed to the renderer.
//
// This is the module's first form: the singleton (made by dv_sky_init), the renderer's lens flare
// description at start-up, and the look's systems with their access lists and empty bodies; the
// look comes later.
//
// Rules for callers: dv_look_lens_flare during game init, before the renderer is made;
// dv_look_update once a frame on the main lane.
#pragma once
#include "lib/base.h"

struct EcsWorld;
struct EcsIter;
struct LensFlareParams;

struct DvLook {
    i32 time_of_day;  // the sky bodies show while it is not negative; -1 at start
    f32 camera_position[3];
    f32 reference[3];  // the point around which the sky bodies are placed
    i32 applied_quality;  // -2 at start
};

// Fills the lens flare description from the engine's defaults.
LensFlareParams* dv_look_lens_flare(LensFlareParams* out, const LensFlareParams* engine_defaults);
void dv_look_update(EcsWorld* w);

void dv_look_car_system(EcsIter* it);
void dv_look_camera_system(EcsIter* it);
void dv_look_consolidate(EcsIter* it);
void dv_look_sun_system(EcsIter* it);
void dv_look_post_system(EcsIter* it);
