// Combat hits: the one routine every item, mine, field, turret and hazard strikes a pod through,
// the push out of solid combat objects, the projectile step (flight, homing, world and pod hits)
// and the grudge tracker that picks the player's nemesis from who hits whom.
//
// Rules for callers: main lane only, inside the combat step (the world's own hazards and the
// console's damage command call dv_combat_hit_pod with kind 0 as well). Every function touches only
// the records it is handed, plus the pods it looks up through the standings' entities.
#pragma once
#include "lib/base.h"

struct EcsWorld;
struct DvCar;
struct DvPod;
struct DvCarEvents;
struct DvCombat;
struct DvStandings;
struct EcsRigidBodyWorld;

// Hit kinds: the item and projectile values that reach the hit routine.
enum {
    DV_HIT_KNOCKBACK = 0,  // turret bolt, rockfall, burrower, lava vent, the world's hazards, console
    DV_HIT_ION = 1,
    DV_HIT_MINE = 2,
    DV_HIT_DUST = 8,
    DV_HIT_SEEKER = 9,
    DV_HIT_FREEZE = 10,
    DV_HIT_LASER = 11,
    DV_HIT_CANNON = 13,
};

// Applies a hit of `kind` from `source` (world position) to a pod; 1 when it lands, 0 when it is
// refused. `soft_hits` halves the amount. A wrecked or protected pod refuses every hit. A raised
// shield stops a twin-cannon shot and stays up; any other kind uses the shield up and is refused,
// unless the shield guards the back only (`shield_behind`) and the source lies ahead. An ion pulse
// stalls the struck engine (a fresh hard drift dodges it), dust blinds, freeze stops, and every
// other kind damages the hull and the struck engine and knocks the car away from the source.
b32 dv_combat_hit_pod(DvCar* car, DvPod* pod, DvCarEvents* events, const f32 source[3], f32 amount, u32 kind);
// Pushes a pod out of the sphere of radius `r` around `centre`: at the car's height the sphere of
// radius r + 2.4 (the pod's) cuts a circle; a car inside it moves horizontally to its edge, takes
// contact damage from the speed it drove in with and loses that inward velocity; its speeds are
// recomputed. 1 on contact. A car at the centre leaves backwards along its heading.
b32 dv_combat_push_out(DvCar* car, DvPod* pod, DvCarEvents* events, const f32 centre[3], f32 r);

// Distance from p to the segment a-b (closest point clamped to the segment; a zero-length segment
// uses a).
f32 dv_segment_distance(const f32 a[3], const f32 b[3], const f32 p[3]);

// The pod of a standings slot, looked up through its entity; every pointer is null when the slot is
// empty or the entity lacks a component.
struct DvCombatRacer {
    DvCar* car;
    DvPod* pod;
    DvCarEvents* events;
};
DvCombatRacer dv_combat_racer(EcsWorld* w, const DvStandings* standings, u32 slot);

// One step of all projectiles: homing, flight, world hits of lasers and cannon shots (when `rb` is
// present) and pod hits. Called by the combat step after the turrets.
void dv_projectiles_update(EcsWorld* w, DvCombat* combat, const DvStandings* standings, const EcsRigidBodyWorld* rb, f32 dt);
// The grudge tracker of one combat step: the race third the leader reached, grudge from hits and
// bumps involving the player, and the nemesis lock-in.
void dv_combat_grudges_update(DvCombat* combat, const DvStandings* standings, f32 lap_length);
