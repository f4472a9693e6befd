#include "dravella/dv_car_ground.h"

#include <math.h>

#include "dravella/dv_world.h"
#include "dravella/dv_world_terrain.h"

f32 dv_ground_height(const DvHeightfield* hf, f32 x, f32 z, v3* normal) {
    if (!hf || !hf->ready) {
        if (normal) *normal = v3{0.0f, 1.0f, 0.0f};
        return 0.0f;
    }
    if (normal) return terrain_height_normal_at(&hf->terrain, x, z, normal);
    return terrain_height_at(&hf->terrain, x, z);
}

f32 dv_ground_road_distance(const DvHeightfield* hf, f32 x, f32 z) {
    if (!hf || !hf->ready) return DV_HEIGHTFIELD_FAR;
    return dv_heightfield_sample(hf, DV_HEIGHTFIELD_ROAD_DISTANCE, x, z);
}

f32 dv_ground_lap_distance(const DvHeightfield* hf, f32 x, f32 z) {
    if (!hf || !hf->ready) return 0.0f;
    return dv_heightfield_sample(hf, DV_HEIGHTFIELD_LAP_DISTANCE, x, z);
}

f32 dv_setpiece_top(const DvSetpiece* sp) { return sp->level + sp->lift + sp->height; }

void dv_pod_align_yaw(DvPod* pod, const f32 velocity[3], f32 dt) { (void)pod, (void)velocity, (void)dt; }

void dv_pod_ground(DvCar* car, DvPod* pod, DvCarEvents* events, const DvHeightfield* hf, const DvTrack* track,
                   const DvPodMotion* m) {
    (void)car, (void)pod, (void)events, (void)hf, (void)track, (void)m;
}
