// Combat: items, weapons, course mines, turrets and hazards, and the one hit routine every hit
// goes through. All combat state of a race lives in the singleton `DvCombat`.
//
// This is the module's first form: the singleton, the set-up steps and the combat systems with
// their access lists and empty bodies, and the two routines the world's own hazards strike pods
// through (the plain knock-back hit and the push out of a solid sphere); the rest of combat comes
// later, and until then `setup_done` stays 0.
//
// Rules for callers: dv_combat_assets_load once per world on the main lane at game init;
// dv_combat_setup once a frame on the main lane.
#pragma once
#include "lib/base.h"

struct EcsWorld;
struct EcsIter;
struct Allocator;
typedef u64 EcsEntity;

struct DvCombat {
    u32 setup_done;  // the race's combat set-up is done
};

// A combat effect entity drawn for a racer.
struct DvCombatVisual {
    u32 kind;
    u32 slot;
};
// Tag of combat model entities.
struct DvCombatModel {
    u8 value;
};

struct DvCar;
struct DvPod;
struct DvCarEvents;

enum { DV_HIT_KNOCKBACK = 0 };

// Applies a hit of `kind` from `source` (world position) to a pod; 1 when it lands, 0 when it is
// refused. A wrecked (`crash_left` > 0) or protected pod refuses every hit; a raised shield
// refuses it and is used up (a shield that guards only the back refuses only hits from behind).
// `soft_hits` halves the amount. The knock-back hit (the only kind so far) adds the amount to the
// pod's damage (clamped to 1) and to `damage_items`, takes it from the health of the engine on the
// struck side (right when the source is on the right), keeps 0.88 of the car's velocity and
// pushes it 12 m/s horizontally away from the source, ends boosting and counts the impact in the
// events (strength 0.6 at the car's position).
b32 dv_combat_hit_pod(DvCar* car, DvPod* pod, DvCarEvents* events, const f32 source[3], f32 amount, u32 kind);
// Pushes a pod out of the sphere of radius `r` around `centre`: at the car's height the sphere of
// radius r + 2.4 (the pod's) cuts a circle; a car inside it moves horizontally to its edge and
// loses the horizontal velocity toward the centre; its speeds are recomputed. 1 on contact. A car
// at the centre leaves backwards along its heading.
b32 dv_combat_push_out(DvCar* car, DvPod* pod, DvCarEvents* events, const f32 centre[3], f32 r);

void dv_combat_assets_load(EcsWorld* w);
void dv_combat_setup(EcsWorld* w, Allocator* allocator);

void dv_combat_step(EcsIter* it);
void dv_combat_visuals(EcsIter* it);
void dv_combat_model_visibility(EcsIter* it);
