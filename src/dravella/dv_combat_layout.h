// Combat layout and hazards: where a race's supply drone posts, course mines, roadside turrets and
// six hazards stand (placed from the track when the track is rebuilt or a new countdown starts),
// and what the mines, turrets, hazards (rockfall, burrower, lava vent, crosswind, collapsing
// bridge) and the GRAV WELL and FREEZE BOMB fields do in each fixed combat step.
//
// Rules for callers: main lane only. dv_combat_setup_layout runs once a frame before the fixed
// steps; the combat step calls dv_turrets_update, the projectile step, dv_mines_update, the
// grudges and dv_hazards_update in that order. Log lines use the category "dravella".
#pragma once
#include "lib/transform.h"

struct EcsWorld;
struct DvCar;
struct DvPod;
struct DvCarEvents;
struct DvCombat;
struct DvHazard;
struct DvTurret;
struct DvStandings;
struct DvTrack;
struct DvHeightfield;

enum DvHazardKind {
    DV_HAZARD_ROCKFALL = 0,
    DV_HAZARD_BURROWER = 1,
    DV_HAZARD_LAVA_VENT = 2,
    DV_HAZARD_CROSSWIND = 3,
    DV_HAZARD_BRIDGE = 4,
};

// The kind of hazard slot 0..5 on a world (0..6); every slot of an unknown world is a rockfall.
u32 dv_hazard_kind(u32 world_id, u32 slot);
// Cycle length of a hazard kind in seconds.
f32 dv_hazard_cycle(u32 kind);

// Rebuilds the layout when the track's build changed or a new countdown started, and takes the
// race's laps, cup rule and places and the career's carried nemesis. A non-zero race seed makes the
// layout and the item rolls repeat race after race.
void dv_combat_setup_layout(EcsWorld* w);
// Places drone posts, course mines, turrets and hazards along the track and clears the race's
// projectiles, fields, mines and counters. `hf` may be unbuilt (every height is then 0).
void dv_combat_layout(DvCombat* combat, const DvTrack* track, const DvHeightfield* hf, u32 world_id);

// One step of the turrets: lock on the nearest racer within 240 m, aim, fire a bolt, cool down.
void dv_turrets_update(DvCombat* combat, const DvStandings* standings, f32 dt);
// Where a turret's bolt leaves: the turret, or 1.8 m toward its aim when the model is shown.
void dv_turret_muzzle(const DvCombat* combat, const DvTurret* turret, f32 out[3]);
// One step of the 40 mines: respawn, arming, fuses lit by passing racers, explosions.
void dv_mines_update(EcsWorld* w, DvCombat* combat, const DvStandings* standings, f32 dt);
// One step of the six hazards and then the eight fields.
void dv_hazards_update(EcsWorld* w, DvCombat* combat, const DvStandings* standings, f32 dt);

// The rockfall boulder at cycle time t: it appears from 4.7 s, drops from 22.2 m to 2 m above the
// road between 7 s and 9.2 s, bounces and sinks 3 m from 11.4 s.
WorldTransform dv_rockfall_pose(const DvHazard* hazard, f32 t);
// Pushes a pod out of the two rails of a collapsing bridge until they have dropped more than 3 m.
void dv_bridge_push_out(DvCar* car, DvPod* pod, DvCarEvents* events, const DvHazard* hazard);
