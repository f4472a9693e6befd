#include "dravella/dv_combat.h"

#include <math.h>
#include <string.h>

#include "dravella/dv_car.h"
#include "engine/ecs/ecs_entity.h"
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

void dv_combat_step(EcsIter* it) { (void)it; }
void dv_combat_visuals(EcsIter* it) { (void)it; }
void dv_combat_model_visibility(EcsIter* it) { (void)it; }
