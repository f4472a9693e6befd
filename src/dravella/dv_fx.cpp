#include "dravella/dv_fx.h"

#include <math.h>
#include <string.h>

#include "engine/ecs/ecs_entity.h"

// 1/(255·1.055), 0.055/1.055 and 1/(255·12.92) are folded into the constants.
static f32 dv_srgb_channel(u32 b) {
    if ((f32)b / 255.0f > 0.04045f) return powf((f32)b * 0.003717127f + 0.052132703f, 2.4f);
    return (f32)b * 0.000303527f;
}

v3 dv_srgb_to_linear(u32 rgb) {
    return v3{dv_srgb_channel((rgb >> 16) & 0xFF), dv_srgb_channel((rgb >> 8) & 0xFF), dv_srgb_channel(rgb & 0xFF)};
}

void dv_fx_init(EcsWorld* w) {
    const i32 id = ecs_resource_ensure(w, sizeof(DvFx), alignof(DvFx), "DvFx");
    memset(ecs_resource_get_or_alloc(w, id), 0, sizeof(DvFx));
}

void dv_fx_update(EcsWorld* w, const Camera* camera) {
    (void)w;
    (void)camera;
}

void dv_fx_attach_system(EcsIter* it) { (void)it; }
void dv_exhaust_attach(EcsIter* it) { (void)it; }
void dv_exhaust_feed(EcsIter* it) { (void)it; }
void dv_fx_consolidate(EcsIter* it) { (void)it; }
