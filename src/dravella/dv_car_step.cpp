#include "dravella/dv_car_step.h"

#include <math.h>

#include "dravella/dv_car_ground.h"
#include "lib/transform.h"

b32 dv_drift_release_window(f32 charge) {
    return (charge >= 0.75f && charge < 0.97f) || (charge >= 1.65f && charge < 1.87f);
}

void dv_pod_repair(DvPod* pod, f32 amount) {
    if (pod->crash_left > 0.0f) return;
    const f32 a = fmaxf(amount, 0.0f);
    pod->damage = fmaxf(pod->damage - a, 0.0f);
    pod->left_health = fminf(pod->left_health + a, 1.0f);
    pod->right_health = fminf(pod->right_health + a, 1.0f);
}

void dv_pod_engine_offset(const DvPod* pod, u32 side, f32 out[3]) {
    const f32 s = side == 0 ? 1.0f : -1.0f;
    const f32 b = pod->boosting ? 0.12f : 0.0f;
    out[0] = s * (2.35f + 0.15f * (f32)(pod->rival % 3) - b + 0.065f * sinf(7.0f * pod->age));
    out[1] = 0.15f + 0.095f * sinf(2.0f * (f32)side + 5.0f * pod->age) + 0.18f * s * pod->bank;
    out[2] = pod->boosting ? 2.65f : 2.4f;
}

u32 dv_pod_engine_model(const DvPod* pod, u32 side) {
    static const u8 kRivalModels[DV_MAX_PODS][2] = {{0, 0},  {12, 12}, {10, 3}, {11, 11},
                                                   {8, 8}, {9, 4},   {5, 12}, {10, 11}};
    if (pod->rival == 0) return side == 0 ? pod->engine_left : pod->engine_right;
    if (pod->rival >= DV_MAX_PODS) return 0;
    return kRivalModels[pod->rival][side == 0 ? 0 : 1];
}

void dv_pod_update(DvCar* cars, DvPod* pods, DvCarEvents* events, WorldTransform* transforms, u32 count,
                   const DvStandings* standings, const DvCarRequests* requests, const DvHeightfield* hf,
                   const DvTrack* track, f32 dt) {
    (void)cars, (void)pods, (void)events, (void)transforms, (void)count, (void)standings, (void)requests,
        (void)hf, (void)track, (void)dt;
}
