#include "dravella/dv_car_contacts.h"

void dv_pod_hull_point(const DvPod* pod, u32 i, f32 out[3], f32* radius) { (void)pod; (void)i; out[0] = out[1] = out[2] = 0; *radius = 0; }
f32 dv_pod_penetration(const DvCar*, const DvPod*, const DvCar*, const DvPod*, f32[3], f32[3]) { return 0; }
b32 dv_pod_overlap(const DvCar*, const DvPod*, const DvCar*, const DvPod*) { return 0; }
f32 dv_pod_pair_contact(DvCar*, DvPod*, DvCarEvents*, DvCar*, DvPod*, DvCarEvents*) { return 0; }
void dv_pod_untangle(const DvCar*, DvPod*, const DvCar*, const DvPod*, u32, f32, f32) {}
void dv_pod_ghost_pair(DvCar*, DvPod*, DvCar*, const DvPod*, u32, f32) {}
void dv_pod_contact_damage(DvPod*, DvCarEvents*, const f32[3], f32, f32) {}
void dv_pod_contacts_update(EcsWorld*, const DvStandings*, f32) {}
void dv_pod_contacts(EcsIter* it) { (void)it; }
