// Combat: items, weapons, course mines, turrets and hazards, and the one hit routine every hit
// goes through. All combat state of a race lives in the singleton `DvCombat`.
//
// Eighteen supply drone posts hand out items (a pod holds at most four); items fire projectiles,
// drop mines and fields, shield, repair, boost or hook the pod. The course adds mines, roadside
// turrets and six hazards. The combat step runs in every fixed step after the pods' environment;
// the set-up (layout) runs once a frame before the fixed steps; the visuals after them.
//
// Rules for callers: dv_combat_assets_load once per world on the main lane at game init;
// dv_combat_setup once a frame on the main lane. The event ring has one writer (the combat
// systems) and one reader (the gameplay audio), both on the main lane; the reader keeps its own
// cursor against `event_count`.
#pragma once
#include "lib/base.h"
#include "lib/random.h"
#include "dravella/dv_combat_hits.h"

struct EcsWorld;
struct EcsIter;
struct Allocator;
typedef u64 EcsEntity;
typedef u64 AssetHandle;
typedef u64 RendererSubmeshHandle;
typedef u64 RendererMaterialHandle;

enum {
    DV_COMBAT_EVENTS = 64,
    DV_COMBAT_DRONES = 18,
    DV_COMBAT_MINES = 40,
    DV_COMBAT_COURSE_MINES = 10,  // slots 0..9; 10..39 are dropped mines
    DV_COMBAT_TURRETS = 4,
    DV_COMBAT_PROJECTILES = 112,
    DV_COMBAT_FIELDS = 8,
    DV_COMBAT_HAZARDS = 6,
    DV_COMBAT_MODELS = 13,
    DV_COMBAT_NO_RACER = 8,  // "no racer" in racer-slot fields
};

// Item kinds a pod holds (0: no item).
enum DvItem {
    DV_ITEM_NONE = 0,
    DV_ITEM_ION_PULSE = 1,
    DV_ITEM_SCRAP_MINES = 2,
    DV_ITEM_BOOST_CELL = 3,
    DV_ITEM_COOLANT_BURST = 4,
    DV_ITEM_FLUX_SHIELD = 5,
    DV_ITEM_TETHER_HOOK = 6,
    DV_ITEM_GRAV_WELL = 7,
    DV_ITEM_DUST_BOMB = 8,
    DV_ITEM_LEADER_SEEKER = 9,
    DV_ITEM_FREEZE_BOMB = 10,
    DV_ITEM_LASER_CANNON = 11,
    DV_ITEM_TWIN_CANNON = 12,
    DV_ITEM_KINDS = 12,
};

// Gameplay sound numbers the combat events carry (the gameplay audio plays them).
enum {
    DV_COMBAT_SOUND_COOLANT = 5,
    DV_COMBAT_SOUND_DUST_BOMB = 12,
    DV_COMBAT_SOUND_HIT = 13,
    DV_COMBAT_SOUND_FREEZE_BOMB = 15,
    DV_COMBAT_SOUND_HOOK_TARGET = 20,
    DV_COMBAT_SOUND_HOOK_THROWN = 21,
    DV_COMBAT_SOUND_TETHER_END = 23,
    DV_COMBAT_SOUND_ION_PULSE = 27,
    DV_COMBAT_SOUND_CANNON = 31,
    DV_COMBAT_SOUND_DROP = 35,
    DV_COMBAT_SOUND_EXPLOSION = 36,
    DV_COMBAT_SOUND_REFUSED = 37,
    DV_COMBAT_SOUND_BOOST = 44,
    DV_COMBAT_SOUND_SHIELD_HIT = 46,
    DV_COMBAT_SOUND_SHIELD = 48,
    DV_COMBAT_SOUND_SHOT_HIT = 49,
    DV_COMBAT_SOUND_DENIED = 53,
    DV_COMBAT_SOUND_PICKUP = 54,
};

// The Party Cup rule of a heat, as combat reads it.
enum DvCupRule {
    DV_CUP_RULE_CLASSIC = 0,
    DV_CUP_RULE_VORT_FRENZY = 1,
    DV_CUP_RULE_CANYON_FURY = 2,
    DV_CUP_RULE_SCRAP_RAIN = 3,
    DV_CUP_RULE_GRUDGE_MATCH = 4,
    DV_CUP_RULE_SHOWBOAT_HEAT = 5,
};

// A combat sound event for the gameplay audio.
struct DvCombatEvent {
    f32 position[3];
    f32 volume;
    u32 sound;  // DvSound
    u32 racer;  // standings slot of the pod concerned, 8 none
};

// A supply drone post.
struct DvSupplyDrone {
    f32 position[3];  // the pickup point, 2 m above the terrain
    f32 respawn;      // seconds until it carries cargo again; 0 ready
};

struct DvMine {
    f32 position[3];
    f32 respawn;
    f32 age;
    f32 fuse;
    f32 flash;
    u32 owner;  // racer slot, 8 for a course mine
    b32 active;
    b32 respawns;  // course mines come back, dropped mines do not
};

struct DvTurret {
    f32 position[3];  // 3 m above the terrain
    f32 aim[3];
    f32 timer;
    u32 target;  // 8 none
};

// Projectile kinds: the item that fires them, or 0 for a turret bolt.
enum DvProjectileKind {
    DV_PROJ_TURRET_BOLT = 0,
    DV_PROJ_ION_PULSE = 1,
    DV_PROJ_LEADER_SEEKER = 9,
    DV_PROJ_LASER_SHOT = 11,
    DV_PROJ_TWIN_CANNON = 13,
};

struct DvProjectile {
    f32 position[3];
    f32 velocity[3];
    f32 life;    // seconds left; 0 or less: the slot is free
    u32 owner;   // racer slot, 8 for a turret
    u32 target;  // racer slot it homes on, 8 none
    u32 kind;    // DvProjectileKind
};

// A GRAV WELL or FREEZE BOMB field.
struct DvField {
    f32 position[3];
    f32 time_left;
    u32 owner;
    u32 kind;      // DV_ITEM_GRAV_WELL or DV_ITEM_FREEZE_BOMB
    u32 hit_mask;  // bit per racer slot already frozen
};

struct DvHazard {
    f32 position[3];
    f32 tangent[3];  // the road's direction there, y 0
    f32 side[3];     // the road's side vector there, y 0
    f32 anchor[3];
    f32 rotation[4];  // x, y, z, w
    f32 time;
    f32 prev_time;
    u32 kind;  // DvHazardKind
    u32 hit_mask;
};

// All combat state of a race. Created zeroed at game init; the layout of a race is rebuilt in
// place.
struct DvCombat {
    DvCombatEvent events[DV_COMBAT_EVENTS];  // ring: an event goes to slot event_count mod 64
    u64 event_count;                         // events ever pushed
    Rng rng;                                 // layout and item rolls
    DvSupplyDrone drones[DV_COMBAT_DRONES];
    DvMine mines[DV_COMBAT_MINES];
    DvTurret turrets[DV_COMBAT_TURRETS];
    DvProjectile projectiles[DV_COMBAT_PROJECTILES];
    DvField fields[DV_COMBAT_FIELDS];
    DvHazard hazards[DV_COMBAT_HAZARDS];
    u32 track_build;  // DvTrack build the layout was made for; 0 no layout yet
    u32 races_seen;   // DvFlow.races when the layout was made
    u32 item_presses_seen;
    u32 fire_presses_seen;
    u32 slot_presses_seen[4];
    u32 pickups;   // supply pickups this race
    u32 uses;      // items used this race
    u32 hits;      // hits that landed this race
    u32 counters;  // hits blocked or dodged and tethers broken this race
    u32 pure;      // races begun with items off (pure races); kept across races
    f32 time;      // seconds of racing
    b32 items_off;  // set by the menus and the online start; combat never changes it
    b32 spawned;    // the visual entities exist
    b32 burrower_ready, turret_ready, mine_ready, seeker_ready;
    b32 trial;          // copy of DvFlow.trial: no items, no pickups
    u32 race_third;     // 1..3: third of the race distance the leader has reached
    u32 nemesis;        // racer slot 1..7 holding the grudge against the player; 8 none
    u32 nemesis_changes;
    f32 race_third_time;
    f32 nemesis_time;
    f32 grudge[8];
    u32 hit_serial_seen[8];
    u32 bump_serial_seen;
    b32 rivalry_ready;
    f32 lap_length;  // metres, taken at layout
    u32 carried_nemesis;
    u32 laps;      // DvFlow.laps, or 3 when that is 0
    u32 cup_rule;  // DvCupRule of the current heat; 0 outside a cup
    u32 cup_place[8];
    RendererSubmeshHandle box_mesh, sphere_mesh, rock_mesh, ring_mesh;
    AssetHandle models[DV_COMBAT_MODELS];
    AssetHandle stone_material_asset, shield_material_asset;
    RendererMaterialHandle stone_material;
    u32 world;  // world id 0..6 of the layout
};

// What one entity of the combat visuals' pool shows (dv_combat_visuals.h).
struct DvCombatVisual {
    u32 category;  // DvCombatCategory
    u32 index;     // the object's slot in its category
    u32 part;
    b32 model;  // 1: drawn from a model asset; 0: a procedural mesh
};
static_assert(sizeof(DvCombatVisual) == 16, "DvCombatVisual is four words");
// Tag of combat model entities.
struct DvCombatModel {
    u8 value;
};

// Writes an event into slot event_count mod 64 and counts it; the oldest entries are overwritten.
void dv_combat_push_event(DvCombat* combat, const f32 position[3], f32 volume, u32 sound, u32 racer);
// A race with a fixed seed (non-zero) re-seeds the generator from it, so that the layout and the
// item rolls repeat race after race; 0 leaves the generator as it is.
void dv_combat_reseed(DvCombat* combat, u32 seed);

// Creates `DvCombat` zeroed, its generator seeded from the clock, and requests the combat models
// and materials (asynchronously; nothing waits for them here).
void dv_combat_assets_load(EcsWorld* w);

struct DvStandings;
struct DvFlow;
struct DvActions;
struct EcsRigidBodyWorld;
// One combat step (the body of dv_combat_step): the button edges are taken every step (presses
// outside a race are consumed); while racing with a layout, the combat clock and the drones
// advance and every listed racer that has not finished gets its push-outs, heat dump, pickup,
// item use and twin cannon (unless wrecked) and its tether; then the world's objects.
void dv_combat_update(EcsWorld* w, DvCombat* combat, const DvStandings* standings, const DvFlow* flow,
                      const DvActions* actions, const EcsRigidBodyWorld* bodies, f32 dt);
// Once a frame: the layout when the track or the race is new (tinting the stone for the world),
// then the visual entities, once (dv_combat_visuals_spawn).
void dv_combat_setup(EcsWorld* w, Allocator* allocator);

void dv_combat_step(EcsIter* it);
void dv_combat_visuals(EcsIter* it);
void dv_combat_model_visibility(EcsIter* it);
