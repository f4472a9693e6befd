// Pod contacts: the small solver that keeps the eight pods apart, once per fixed step after the
// pod step and the standings gather, and the contact damage rule shared with terrain walls and the
// environment pass.
//
// Each pod is seven circles in the horizontal plane (two per engine, two for the cockpit, one at
// the nose). Overlapping pods are pushed apart by mass; an approaching pair gets a small bounce and
// friction, contact damage and a bump count. Pairs that stay jammed are ghosted apart for a while.
// The per-pair state (`tangle`, `ghost`) lives in the lower slot's `DvPod`, indexed by the higher
// slot.
//
// Rules for callers: dv_pod_contacts (the system) runs once per fixed step for the player's pod
// entity and reaches every pod by the entity ids of `DvStandings`; the plain functions only touch
// the records they are handed. Log lines use the category "dravella".
#pragma once
#include "dravella/dv_car.h"

enum { DV_POD_HULL_POINTS = 7 };

// Hull point `i` (0..6) of a pod in its yaw frame (x toward the left engine, z forward) and radius.
void dv_pod_hull_point(const DvPod* pod, u32 i, f32 out[3], f32* radius);
// Deepest circle overlap of the two hulls: the depth (0 when none, or when the pods are more than
// 12 m apart or 2 m apart in height), the horizontal normal from a toward b and the contact point
// halfway between the two circle centres.
f32 dv_pod_penetration(const DvCar* car_a, const DvPod* pod_a, const DvCar* car_b, const DvPod* pod_b, f32 normal[3],
                       f32 point[3]);
// Whether any hull point of either pod lies inside the other's overlap box.
b32 dv_pod_overlap(const DvCar* car_a, const DvPod* pod_a, const DvCar* car_b, const DvPod* pod_b);
// Resolves one pair (a the lower slot): pushes them apart, and for an approaching pair applies the
// bounce, friction, bump count, contact damage and the wreck check. Returns the depth (0 when the
// pair was skipped: held, wrecked or protected).
f32 dv_pod_pair_contact(DvCar* car_a, DvPod* pod_a, DvCarEvents* events_a, DvCar* car_b, DvPod* pod_b,
                        DvCarEvents* events_b);
// The tangle clock of a pair without a ghost: pods that keep pushing into each other for 0.8 s
// get a ghost of 2.5 s and one log line.
void dv_pod_untangle(const DvCar* car_a, DvPod* pod_a, const DvCar* car_b, const DvPod* pod_b, u32 slot_b, f32 depth,
                     f32 dt);
// A ghosted pair: slid apart sideways while they still touch; the ghost ends at most 0.15 s after
// they are clear.
void dv_pod_ghost_pair(DvCar* car_a, DvPod* pod_a, DvCar* car_b, const DvPod* pod_b, u32 slot_b, f32 dt);
// Contact damage at `point` for a closing speed (m/s): nothing while the cooldown runs, the pod is
// wrecked or protected, or the closing speed is 16 m/s or less; otherwise 0.02..0.18 to the hull
// and to the struck engine (`side` > 0: the left one).
void dv_pod_contact_damage(DvPod* pod, DvCarEvents* events, const f32 point[3], f32 side, f32 closing_speed);
// The contacts step over every pod of the standings.
void dv_pod_contacts_update(EcsWorld* w, const DvStandings* standings, f32 dt);
