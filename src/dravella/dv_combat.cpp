#include "dravella/dv_combat.h"

#include <math.h>
#include <string.h>

#include "dravella/dv_car.h"
#include "dravella/dv_combat_items.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_style.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_query.h"
#include "engine/ecs/ecs_table.h"
#include "os/os.h"

// The plain knock-back's velocity factor and push, m/s.
static const f32 kKnockbackKeep = 0.88f, kKnockbackPush = 12.0f;
// The pod's radius in push-outs.
static const f32 kPodRadius = 2.4f;

b32 dv_combat_hit_pod(DvCar* car, DvPod* pod, DvCarEvents* events, const f32 source[3], f32 amount, u32 kind) {
    (void)kind;  // knock-back is the only kind so far
    if (pod->soft_hits) amount *= 0.5f;
    if (pod->crash_left > 0.0f || pod->protection > 0.0f) return 0;
    const f32 dx = source[0] - car->position[0], dy = source[1] - car->position[1], dz = source[2] - car->position[2];
    if (pod->shield) {
        const b32 behind = dx * car->forward[0] + dy * car->forward[1] + dz * car->forward[2] < 0.0f;
        if (!pod->shield_behind || behind) {
            pod->shield = 0;
            return 0;
        }
    }
    const f32 side = dx * car->forward[2] - dz * car->forward[0];  // below 0: the source is on the right
    pod->damage = fminf(fmaxf(pod->damage + amount, 0.0f), 1.0f);
    pod->damage_items += amount;
    f32* health = side < 0.0f ? &pod->right_health : &pod->left_health;
    *health = fmaxf(*health - amount, 0.0f);
    const f32 h = sqrtf(dx * dx + dz * dz);
    for (u32 i = 0; i < 3; ++i) car->velocity[i] *= kKnockbackKeep;
    if (h > 0.0f) {  // no push when the source is straight above or below
        car->velocity[0] -= kKnockbackPush * dx / h;
        car->velocity[2] -= kKnockbackPush * dz / h;
    }
    pod->boosting = 0;
    pod->boost_charge = 0.0f;
    events->impact_count += 1;
    events->impact_strength = 0.6f;
    memcpy(events->impact_point, car->position, sizeof events->impact_point);
    return 1;
}

b32 dv_combat_push_out(DvCar* car, DvPod* pod, DvCarEvents* events, const f32 centre[3], f32 r) {
    (void)pod;
    (void)events;
    const f32 R = r + kPodRadius, dy = car->position[1] - centre[1];
    const f32 cut = R * R - dy * dy;
    if (!(cut > 0.0f)) return 0;
    const f32 h = sqrtf(cut);
    const f32 ex = car->position[0] - centre[0], ez = car->position[2] - centre[2];
    const f32 e = sqrtf(ex * ex + ez * ez);
    if (!(e < h)) return 0;
    f32 nx, nz;
    if (e > 0.01f) {
        nx = ex / e;
        nz = ez / e;
    } else {
        const f32 l = sqrtf(car->forward[0] * car->forward[0] + car->forward[2] * car->forward[2]);
        nx = l > 0.0f ? -car->forward[0] / l : -1.0f;
        nz = l > 0.0f ? -car->forward[2] / l : 0.0f;
    }
    car->position[0] += nx * (h - e);
    car->position[2] += nz * (h - e);
    const f32 vn = nx * car->velocity[0] + nz * car->velocity[2];
    if (vn < 0.0f) {
        car->velocity[0] -= nx * vn;
        car->velocity[2] -= nz * vn;
    }
    const f32* v = car->velocity;
    car->speed = sqrtf(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    car->lateral_speed = car->forward[2] * v[0] - car->forward[0] * v[2];
    car->forward_speed = v[0] * car->forward[0] + v[1] * car->forward[1] + v[2] * car->forward[2];
    return 1;
}

void dv_combat_push_event(DvCombat* combat, const f32 position[3], f32 volume, u32 sound, u32 racer) {
    DvCombatEvent* e = &combat->events[combat->event_count % DV_COMBAT_EVENTS];
    memcpy(e->position, position, sizeof e->position);
    e->volume = volume;
    e->sound = sound;
    e->racer = racer;
    combat->event_count += 1;
}

void dv_combat_reseed(DvCombat* combat, u32 seed) {
    if (seed != 0) rng_init(&combat->rng, (u32)splitmix64(seed));
}

void dv_combat_assets_load(EcsWorld* w) {
    const i32 id = ecs_resource_ensure(w, sizeof(DvCombat), alignof(DvCombat), "DvCombat");
    DvCombat* combat = (DvCombat*)ecs_resource_get_or_alloc(w, id);
    memset(combat, 0, sizeof *combat);
    // Seeded once from the clock; a race with a fixed seed re-seeds it at layout.
    rng_init(&combat->rng, (u32)splitmix64(os_now_ns()));
}

void dv_combat_setup(EcsWorld* w, Allocator* allocator) {
    (void)w;
    (void)allocator;
}

namespace {

struct DvCombatPod {
    DvCar* car;
    DvPod* pod;
    DvCarEvents* events;
};

// The crosswind hazard's kind: its generator stands on the anchor.
const u32 kCrosswindKind = 3;

// Pushes a live pod out of the combat objects it may not pass through.
void dv_combat_push_pod(DvCombat* combat, DvCombatPod* p) {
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
    if (combat->items_off || combat->trial) return;
    for (u32 i = 0; i < DV_COMBAT_DRONES; ++i) {
        const f32* d = combat->drones[i].position;
        const f32 body = d[1] + 0.55f + 0.35f * sinf(2.5f * combat->time + (f32)i) + 7.5f;
        const f32 centre[3] = {d[0], body, d[2]};
        dv_combat_push_out(p->car, p->pod, p->events, centre, 2.2f);
    }
}

}  // namespace

void dv_combat_update(EcsWorld* w, DvCombat* combat, const DvStandings* standings, const DvFlow* flow,
                      const DvActions* actions, const EcsRigidBodyWorld* bodies, f32 dt) {
    (void)bodies;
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
        if (!(pod->crash_left > 0.0f)) {
            dv_combat_push_pod(combat, p);
            pod->shield_behind = j == 0 && actions->aim_back;
            b32 dump = j == 0 && actions->fire_presses != prev_fire;
            if ((car->ai_driven || (j == 0 && !actions->advanced_controls)) && dv_combat_seeker_near(combat, j, car))
                dump = 1;
            dv_combat_heat_dump(car, pod, dump);
            if (items) {
                for (u32 i = 0; i < DV_COMBAT_DRONES; ++i) {
                    const DvSupplyDrone* d = &combat->drones[i];
                    const DvPickup pickup = {{d->position[0], d->position[1], d->position[2]}, d->respawn};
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
        const DvCombatPod* t = hooked >= 1 && hooked <= DV_MAX_PODS ? &pods[hooked - 1] : nullptr;
        dv_combat_tether(combat, j, car, pod, t ? t->car : nullptr, t ? t->pod : nullptr, dt);
    }
    // After the racers come the world's objects: turrets, projectiles, mines, grudges, hazards and
    // fields.
}

// Terms: DvCar, DvPod and DvCarEvents (the pods), DvCombat, DvStandings, DvFlow, DvActions,
// EcsRigidBodyWorld. Runs once per step, for the table that holds the player's pod.
void dv_combat_step(EcsIter* it) {
    const DvStandings* standings = (const DvStandings*)it->singletons[1];
    if (!standings || !standings->entries[0].entity) return;
    b32 player_here = 0;
    for (u32 i = 0; i < it->count && !player_here; ++i) player_here = it->entities[i] == standings->entries[0].entity;
    if (!player_here) return;
    DvCombat* combat = (DvCombat*)it->singletons[0];
    const DvFlow* flow = (const DvFlow*)it->singletons[2];
    const DvActions* actions = (const DvActions*)it->singletons[3];
    if (!combat || !flow || !actions) return;
    dv_combat_update(it->world, combat, standings, flow, actions, (const EcsRigidBodyWorld*)it->singletons[4], it->dt);
}
void dv_combat_visuals(EcsIter* it) { (void)it; }
void dv_combat_model_visibility(EcsIter* it) { (void)it; }
