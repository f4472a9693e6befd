// Combat: items, weapons, course mines, turrets and hazards, and the one hit routine every hit
// goes through. All combat state of a race lives in the singleton `DvCombat`.
//
// This is the module's first form: the singleton, the set-up steps and the combat systems with
// their access lists and empty bodies; combat comes later, and until then
// `setup_done` stays 0.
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

void dv_combat_assets_load(EcsWorld* w);
void dv_combat_setup(EcsWorld* w, Allocator* allocator);

void dv_combat_step(EcsIter* it);
void dv_combat_visuals(EcsIter* it);
void dv_combat_model_visibility(EcsIter* it);
