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
#include "lib/random.h"
#include "dravella/dv_combat_hits.h"

struct EcsWorld;
struct EcsIter;
struct Allocator;
typedef u64 EcsEntity;

struct DvCombatEvent {
    f32 position[3];
    f32 volume;
    u32 sound;  // DvSound
    u32 racer;  // standings slot, 8: none
};
struct DvSupplyDrone {
    f32 position[3];  // the pickup point, 2 m above the terrain
    f32 respawn;      // seconds until it carries cargo again
};
struct DvMine {
    f32 position[3];
    f32 respawn, age, fuse, flash;
    u32 owner;  // racer slot, 8 for a course mine
    b32 active, respawns;
};
struct DvTurret {
    f32 position[3];  // 3 m above the terrain
    f32 aim[3];
    f32 timer;
    u32 target;  // 8: none
};
struct DvProjectile {
    f32 position[3];
    f32 velocity[3];
    f32 life;  // seconds left; 0 or less: the slot is free
    u32 owner, target, kind;
};
struct DvField {
    f32 position[3];
    f32 time_left;
    u32 owner, kind, hit_mask;
};
struct DvHazard {
    f32 position[3];
    f32 tangent[3], side[3];  // the road's direction and side vector there, y 0
    f32 anchor[3];            // outside the road, opposite the side vector
    f32 rotation[4];
    f32 time, prev_time;
    u32 kind;  // DvHazardKind
    u32 hit_mask;
};

struct DvCombat {
    DvCombatEvent events[64];
    u64 event_count;
    Rng rng;
    DvSupplyDrone drones[18];
    DvMine mines[40];
    DvTurret turrets[4];
    DvProjectile projectiles[112];
    DvField fields[8];
    DvHazard hazards[6];
    u32 track_build, races_seen;
    u32 item_presses_seen, fire_presses_seen, slot_presses_seen[4];
    u32 pickups, uses, hits, counters;
    f32 time;
    b32 items_off, spawned, burrower_ready, turret_ready, mine_ready, seeker_ready, trial;
    u32 race_third, nemesis, nemesis_changes;
    f32 race_third_time, nemesis_time;
    f32 grudge[8];
    u32 hit_serial_seen[8];
    u32 bump_serial_seen;
    b32 rivalry_ready;
    f32 lap_length;
    u32 carried_nemesis, laps, cup_rule, cup_place[8];
    u32 world;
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
