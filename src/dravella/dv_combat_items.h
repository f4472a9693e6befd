// Combat items: the item table (names and pickup weights by race position), the roll, the supply
// pickup, every item's use by the player's buttons or by the AI, the heat dump, the tether and the
// twin cannon.
//
// Rules for callers: everything here runs inside the combat step on the main lane. A racer is a
// standings slot 0..7 (0 the player's pod); other racers are read from the standings and, where a
// use strikes or pulls them, reached through their entities in `w`. None of these functions
// allocates or logs.
#pragma once
#include "dravella/dv_combat.h"

struct DvCar;
struct DvPod;
struct DvCarEvents;
struct DvStandings;
struct DvActions;

// The HUD name of an item; any value outside 1..12 is "FIND A SUPPLY DRONE".
const char* dv_item_name(u32 item);
// The item's pickup weight for a racer at `position` (its place, 1 the leader); 0 outside 1..12.
u32 dv_item_pickup_weight(u32 item, u32 position);
// Draws an item by the weights of `position`.
u32 dv_item_roll(Rng* rng, u32 position);

// Takes the first free projectile slot and fills it (life 15 s for a leader seeker, else 6 s);
// null when every slot is in flight.
DvProjectile* dv_combat_spawn_projectile(DvCombat* combat, u32 owner, u32 target, u32 kind, const f32 position[3],
                                         const f32 velocity[3]);

// Racer `racer` touched supply drone `drone`: with room, one item (sometimes two) goes into its
// slots; with four held it only gets the "full" notice and the drone keeps its cargo.
void dv_combat_pickup(DvCombat* combat, const DvStandings* standings, u32 racer, DvPod* pod, DvCarEvents* events,
                      u32 drone);

// Uses the item in `slot` of the racer's pod; false when nothing happened (no item there, no
// target for a targeted item, out of range, no free projectile, mine or field slot), and the item
// then stays where it was.
b32 dv_item_use(EcsWorld* w, DvCombat* combat, const DvStandings* standings, u32 racer, DvCar* car, DvPod* pod,
                u32 slot);

// The player's item buttons: each slot button pressed since the last step (slots 3 down to 0),
// then the item button (the first slot that can be used); a press that uses nothing pushes the
// denied sound. `prev_slot_presses` and `prev_item_presses` are the counters of the last step.
void dv_combat_use_buttons(EcsWorld* w, DvCombat* combat, const DvStandings* standings, const DvActions* actions,
                           const u32 prev_slot_presses[4], u32 prev_item_presses, DvCar* car, DvPod* pod);
// The AI's item use: after the profile's delay (of `ai_level`) plus 2.5 s, the first held item
// the AI may use now; with four held for over 6 s, slot 0 whatever happens.
void dv_combat_use_ai(EcsWorld* w, DvCombat* combat, const DvStandings* standings, u32 ai_level, u32 racer, DvCar* car,
                      DvPod* pod);

// The heat dump when `requested` and the vent has cooled: heat cleared, 0.3 s in which seekers
// cannot hit, 3 s before the next.
void dv_combat_heat_dump(DvCar* car, DvPod* pod, b32 requested);
// Whether a live leader seeker homing on `racer` is within 28 m of its car.
b32 dv_combat_seeker_near(const DvCombat* combat, u32 racer, const DvCar* car);

// One step of the racer's tether: it breaks (a counter) when either pod is cooling down from a
// collision or the two are over 150 m apart; otherwise it pulls, and releases with a turbo when
// its time runs out. `target_car`/`target_pod` are the hooked racer's, null when it has none.
void dv_combat_tether(DvCombat* combat, u32 racer, DvCar* car, DvPod* pod, const DvCar* target_car,
                      const DvPod* target_pod, f32 dt);

// One step of the racer's twin cannon: a burst fires a shot every 0.12 s from alternating sides,
// aimed at the racer ahead in a narrow cone; with no free projectile slot the shot waits.
void dv_twin_cannon_fire(DvCombat* combat, const DvStandings* standings, u32 racer, DvCar* car, DvPod* pod, f32 dt);
