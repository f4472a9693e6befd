#include "dravella/dv_car_wreck.h"

void dv_pod_wreck(DvCar*, DvPod*, DvCarEvents*, const f32[3]) {}
b32 dv_pod_wreck_update(DvCar*, DvPod*, const DvHeightfield*, const DvTrack*) { return 0; }
b32 dv_pod_rescue_update(DvCar*, DvPod*, const DvHeightfield*, const DvTrack*, f32, b32, f32) { return 0; }
void dv_pod_falls(DvCar*, DvPod*, DvCarEvents*, const DvHeightfield*, const DvTrack*) {}
