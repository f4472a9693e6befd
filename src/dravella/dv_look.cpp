#include "dravella/dv_look.h"

#include "engine/rendering/features/lens_flare.h"

LensFlareParams* dv_look_lens_flare(LensFlareParams* out, const LensFlareParams* engine_defaults) {
    *out = *engine_defaults;
    return out;
}

void dv_look_update(EcsWorld* w) { (void)w; }

void dv_look_car_system(EcsIter* it) { (void)it; }
void dv_look_camera_system(EcsIter* it) { (void)it; }
void dv_look_consolidate(EcsIter* it) { (void)it; }
void dv_look_sun_system(EcsIter* it) { (void)it; }
void dv_look_post_system(EcsIter* it) { (void)it; }
