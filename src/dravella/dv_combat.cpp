/*
 * Holds the combat entry points: the sound event ring, reseeding, the one-time creation of the
 * `DvCombat` resource with its asset requests, the per-frame layout check, and the per-step
 * update. The per-step update gathers each racer's car, pod and event components by standings
 * slot. It then runs every live racer's push-outs, heat dump, pickup, item use, cannon and tether
 * before updating turrets, projectiles, mines, grudges and hazards. `dv_combat_step` is the system
 * callback, and it hands over only for the table that holds the player's pod, so the update runs
 * once per step.
 */
#include "dravella/dv_combat.h"

#include <math.h>
#include <string.h>

#include "dravella/dv_car.h"
#include "dravella/dv_combat_items.h"
#include "dravella/dv_combat_layout.h"
#include "dravella/dv_combat_visuals.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_style.h"
#include "engine/assets/asset_system.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_query.h"
#include "engine/ecs/ecs_table.h"
#include "os/os.h"

// The slot is chosen before the count grows, so the first event lands in slot 0 and the 65th
// overwrites it; `event_count` keeps growing past 64.
void dv_combat_push_event(DvCombat* combat, const f32 position[3], f32 volume, u32 sound, u32 racer) {
    DvCombatEvent* e = &combat->events[combat->event_count % DV_COMBAT_EVENTS];
    memcpy(e->position, position, sizeof e->position);
    e->volume = volume;
    e->sound = sound;
    e->racer = racer;
    combat->event_count += 1;
}

// The seed is mixed through splitmix64 and cut to 32 bits, the same path the clock seed takes at
// asset load.
void dv_combat_reseed(DvCombat* combat, u32 seed) {
    if (seed != 0) rng_init(&combat->rng, (u32)splitmix64(seed));
}

void dv_combat_assets_load(EcsWorld* w) {
    const i32 id = ecs_resource_ensure(w, sizeof(DvCombat), alignof(DvCombat), "DvCombat");
    DvCombat* combat = (DvCombat*)ecs_resource_get_or_alloc(w, id);
    // The memset also wipes any state left in a resource that already existed, so this must run
    // before any race state is wanted.
    memset(combat, 0, sizeof *combat);
    // Seeded once from the clock; a race with a fixed seed re-seeds it at layout.
    rng_init(&combat->rng, (u32)splitmix64(os_now_ns()));
    AssetSystem* assets = (AssetSystem*)ecs_resource_get(w, ecs_resource_find(w, "AssetSystem"));
    // Without an asset system the resource stays zeroed apart from the generator, and every asset
    // handle stays 0.
    if (!assets) return;
    AssetHandle handles[DV_COMBAT_ASSETS];
    for (u32 i = 0; i < DV_COMBAT_ASSETS; ++i) {
        AssetLoadDesc desc = {};
        desc.path = dv_combat_asset_path(i);
        // The order of paths matters: the first 13 indices are models, and the next two are taken
        // below as the stone and shield materials.
        desc.type_name = i < DV_COMBAT_MODELS ? "ModelBlobAsset" : "MaterialBlobAsset";
        handles[i] = asset_load(assets, desc);
    }
    memcpy(combat->models, handles, sizeof combat->models);
    combat->stone_material_asset = handles[DV_COMBAT_MODELS];
    combat->shield_material_asset = handles[DV_COMBAT_MODELS + 1];
}

void dv_combat_setup(EcsWorld* w, Allocator* allocator) {
    (void)allocator;
    // `track_build`, `races_seen` and `world` are snapshotted before the layout runs, and a change
    // afterwards means a new layout was built. If the resource is missing here, nothing is tinted
    // this frame.
    const i32 id = ecs_resource_find(w, "DvCombat");
    const DvCombat* combat = id > 0 ? (const DvCombat*)ecs_resource_get(w, id) : nullptr;
    const u32 build = combat ? combat->track_build : 0, races = combat ? combat->races_seen : 0;
    const u32 world = combat ? combat->world : 0;
    dv_combat_setup_layout(w);
    if (combat && (combat->track_build != build || combat->races_seen != races || combat->world != world)) {
        RendererState* r = (RendererState*)ecs_resource_get(w, ecs_resource_find(w, "RendererState"));
        if (r) dv_combat_tint_stone(r, combat);
    }
    dv_combat_visuals_spawn(w);
}

namespace {

// A racer's three components, gathered by standings slot; a null `car` marks a slot to skip.
struct DvCombatPod {
    DvCar* car;
    DvPod* pod;
    DvCarEvents* events;
};

// The crosswind hazard's kind: its generator stands on the anchor.
const u32 kCrosswindKind = 3;

// Pushes a live pod out of the combat objects it may not pass through.
void dv_combat_push_pod(DvCombat* combat, DvCombatPod* p) {
    // Turrets stand 3 m above the terrain, so their solid centre sits 1.5 m lower, at 1.5 m above
    // the terrain, with radius 1.8.
    for (u32 i = 0; i < DV_COMBAT_TURRETS; ++i) {
        const f32* t = combat->turrets[i].position;
        const f32 centre[3] = {t[0], t[1] - 1.5f, t[2]};
        dv_combat_push_out(p->car, p->pod, p->events, centre, 1.8f);
    }
    for (u32 i = 0; i < DV_COMBAT_HAZARDS; ++i) {
        const DvHazard* h = &combat->hazards[i];
        if (h->kind != kCrosswindKind) continue;
        const f32 centre[3] = {h->anchor[0], h->anchor[1] + 1.5f, h->anchor[2]};
        dv_combat_push_out(p->car, p->pod, p->events, centre, 3.2f);
    }
    // Drones block pods only when items are on and the race is no trial.
    if (combat->items_off || combat->trial) return;
    for (u32 i = 0; i < DV_COMBAT_DRONES; ++i) {
        const f32* d = combat->drones[i].position;
        // The body bobs with the combat clock, with a phase of one radian per drone index. For
        // example, drone 0 at time 0 sits 0.55 + 7.5 = 8.05 m above its pickup point.
        const f32 body = d[1] + 0.55f + 0.35f * sinf(2.5f * combat->time + (f32)i) + 7.5f;
        const f32 centre[3] = {d[0], body, d[2]};
        dv_combat_push_out(p->car, p->pod, p->events, centre, 2.2f);
    }
}

}  // namespace

void dv_combat_update(EcsWorld* w, DvCombat* combat, const DvStandings* standings, const DvFlow* flow,
                      const DvActions* actions, const EcsRigidBodyWorld* bodies, f32 dt) {
    // The old counters are kept for edge tests before the new ones are stored. Storing them ahead
    // of the racing check is what consumes presses made outside a race.
    const u32 prev_item = combat->item_presses_seen, prev_fire = combat->fire_presses_seen;
    u32 prev_slots[4];
    memcpy(prev_slots, combat->slot_presses_seen, sizeof prev_slots);
    combat->item_presses_seen = actions->item_presses;
    combat->fire_presses_seen = actions->fire_presses;
    memcpy(combat->slot_presses_seen, actions->slot_presses, sizeof combat->slot_presses_seen);
    combat->trial = flow->trial ? 1 : 0;
    if (flow->state != DV_FLOW_RACING || combat->track_build == 0) return;

    combat->time += dt;
    for (u32 i = 0; i < DV_COMBAT_DRONES; ++i) combat->drones[i].respawn = fmaxf(combat->drones[i].respawn - dt, 0.0f);

    // Zero-initialised, so a slot with no entity or a missing component keeps a null car.
    DvCombatPod pods[DV_MAX_PODS] = {};
    if (w) {
        const EcsComponentId car_id = ECS_COMPONENT_REGISTER(w, DvCar), pod_id = ECS_COMPONENT_REGISTER(w, DvPod);
        const EcsComponentId events_id = ECS_COMPONENT_REGISTER(w, DvCarEvents);
        for (u32 j = 0; j < DV_MAX_PODS; ++j) {
            const EcsEntity e = standings->entries[j].entity;
            if (!e) continue;
            DvCombatPod p = {(DvCar*)ecs_get(w, e, car_id), (DvPod*)ecs_get(w, e, pod_id),
                             (DvCarEvents*)ecs_get(w, e, events_id)};
            if (!p.car || !p.pod || !p.events) continue;
            pods[j] = p;
            // All three components are marked changed because the steps below write them through
            // these pointers.
            ecs_mark_changed(w, e, car_id);
            ecs_mark_changed(w, e, pod_id);
            ecs_mark_changed(w, e, events_id);
        }
    }

    const b32 items = !combat->items_off && !combat->trial;
    for (u32 j = 0; j < DV_MAX_PODS; ++j) {
        DvCombatPod* p = &pods[j];
        if (!p->car || standings->entries[j].finished) continue;
        DvCar* car = p->car;
        DvPod* pod = p->pod;
        // A wrecked pod (`crash_left` above 0) skips push-outs, heat, pickups, items and the
        // cannon, but it still runs its tether.
        if (!(pod->crash_left > 0.0f)) {
            dv_combat_push_pod(combat, p);
            pod->shield_behind = j == 0 && actions->aim_back;
            b32 dump = j == 0 && actions->fire_presses != prev_fire;
            // AI pods, and the player without advanced controls, dump heat on their own when a
            // seeker is near.
            if ((car->ai_driven || (j == 0 && !actions->advanced_controls)) && dv_combat_seeker_near(combat, j, car))
                dump = 1;
            dv_combat_heat_dump(car, pod, dump);
            if (items) {
                for (u32 i = 0; i < DV_COMBAT_DRONES; ++i) {
                    const DvSupplyDrone* d = &combat->drones[i];
                    const DvPickup pickup = {{d->position[0], d->position[1], d->position[2]}, d->respawn};
                    // The first drone touched wins, and the break limits each pod to one pickup
                    // per step.
                    if (!dv_pickup_touch(&pickup, car, pod, i, combat->time, dt)) continue;
                    dv_combat_pickup(combat, standings, j, pod, p->events, i);
                    break;
                }
            }
            pod->item_age += dt;
            if (j == 0 && !car->ai_driven)
                dv_combat_use_buttons(w, combat, standings, actions, prev_slots, prev_item, car, pod);
            else
                dv_combat_use_ai(w, combat, standings, j == 0 ? 1u : flow->ai_level, j, car, pod);
            dv_twin_cannon_fire(combat, standings, j, car, pod, dt);
        }
        const u32 hooked = pod->hook_target;
        // `hook_target` is one-based with 0 for none. For example, 3 refers to `pods[2]`; an empty
        // target slot passes null car and pod.
        const DvCombatPod* t = hooked >= 1 && hooked <= DV_MAX_PODS ? &pods[hooked - 1] : nullptr;
        dv_combat_tether(combat, j, car, pod, t ? t->car : nullptr, t ? t->pod : nullptr, dt);
    }
    // After the racers come the world's objects.
    dv_turrets_update(combat, standings, dt);
    dv_projectiles_update(w, combat, standings, bodies, dt);
    dv_mines_update(w, combat, standings, dt);
    dv_combat_grudges_update(combat, standings, combat->lap_length);
    dv_hazards_update(w, combat, standings, dt);
}

// Terms: DvCar, DvPod and DvCarEvents (the pods), DvCombat, DvStandings, DvFlow, DvActions,
// EcsRigidBodyWorld. Runs once per step, for the table that holds the player's pod.
void dv_combat_step(EcsIter* it) {
    // Singleton order follows the terms: 0 `DvCombat`, 1 standings, 2 flow, 3 actions, 4 rigid
    // bodies.
    const DvStandings* standings = (const DvStandings*)it->singletons[1];
    if (!standings || !standings->entries[0].entity) return;
    b32 player_here = 0;
    // Only the table holding the player's entity proceeds, which keeps the update to one run per
    // step.
    for (u32 i = 0; i < it->count && !player_here; ++i) player_here = it->entities[i] == standings->entries[0].entity;
    if (!player_here) return;
    DvCombat* combat = (DvCombat*)it->singletons[0];
    const DvFlow* flow = (const DvFlow*)it->singletons[2];
    const DvActions* actions = (const DvActions*)it->singletons[3];
    if (!combat || !flow || !actions) return;
    dv_combat_update(it->world, combat, standings, flow, actions, (const EcsRigidBodyWorld*)it->singletons[4], it->dt);
}

