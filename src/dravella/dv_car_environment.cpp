#include "dravella/dv_car_environment.h"

void dv_pod_collider_shape(Collider*, const DvPod*, u32) {}
void dv_pod_environment_response(DvCar*, DvPod*, DvCarEvents*, const f32[3], const f32[3], b32) {}
void dv_pod_environment_update(DvCar*, DvPod*, DvCarEvents*, const PhysicsWorld*, const ColliderBody*, i32) {}
void dv_pod_environment(EcsIter* it) { (void)it; }
