/*
 * Resolves strikes on racing pods and moves projectiles. dv_combat_hit_pod is the single gate for
 * a hit: it refuses or lands the hit, applies the kind's effect, records an impact in the pod's
 * DvCarEvents and may call dv_pod_wreck. dv_projectiles_update advances each live projectile in
 * DvCombat in three stages: dv_projectile_home steers it, a raycast against the static layer clips
 * lasers and cannon shots, and dv_projectile_hit_pods tests the clipped segment against pod hull
 * points. A pod hit goes back through dv_combat_hit_pod, and dv_hit_credit records the owner in
 * hit_by and hit_serial. dv_combat_grudges_update later reads those serials from the standings to
 * build grudge and pick the player's nemesis.
 */
#include "dravella/dv_combat_hits.h"

#include <math.h>
#include <string.h>

#include "dravella/dv_car.h"
#include "dravella/dv_car_contacts.h"
#include "dravella/dv_car_wreck.h"
#include "dravella/dv_combat.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"
#include "engine/physics/physics_query.h"
#include "lib/log.h"

// The pod's radius in push-outs.
static const f32 kPodRadius = 2.4f;
// A drift younger than this, steered harder than kDodgeSteer, dodges an ion pulse.
static const f32 kDodgeAge = 0.3f, kDodgeSteer = 0.55f;

// Keeps `keep` of the car's velocity and pushes it `push` m/s horizontally away from the source.
static void dv_hit_knock(DvCar* car, const f32 d[3], f32 keep, f32 push) {
    // Damping runs first, so the push is added at full strength rather than scaled by keep.
    // Example: with keep 0.88, push 12, velocity (10, 0, 0) and d (3, 0, 4), h is 5 and the
    // velocity becomes (8.8 - 7.2, 0, -9.6) = (1.6, 0, -9.6).
    for (u32 i = 0; i < 3; ++i) car->velocity[i] *= keep;
    // Only the horizontal part of d sets the direction, so the push never lifts or sinks the car.
    // d points from the car to the source, hence the subtraction.
    const f32 h = sqrtf(d[0] * d[0] + d[2] * d[2]);
    if (h > 0.0f) {  // no push when the source is straight above or below
        car->velocity[0] -= push * d[0] / h;
        car->velocity[2] -= push * d[2] / h;
    }
}

// Hull and struck-engine damage; `engine_share` of the amount comes off the engine.
static void dv_hit_damage(DvPod* pod, f32 amount, f32 side, f32 engine_share) {
    // damage stays clamped to 0..1, while damage_items sums the amounts as passed, with no clamp.
    pod->damage = fminf(fmaxf(pod->damage + amount, 0.0f), 1.0f);
    pod->damage_items += amount;
    // A negative side charges the right engine, and anything else, zero included, charges the
    // left. Engine health floors at zero. Example: amount 0.1 with engine_share 0.6 takes 0.06 off
    // that engine.
    f32* health = side < 0.0f ? &pod->right_health : &pod->left_health;
    *health = fmaxf(*health - engine_share * amount, 0.0f);
}

// The steps run in a fixed order: the finite check, the soft_hits halving, the wrecked/protected
// refusal, the cannon branch (which ignores shield_behind), the shield test, and then the kind's
// effect. Each landed non-cannon hit cancels boosting and boost charge and reports its impact at
// the car's own position. A cannon hit reports at the source instead.
b32 dv_combat_hit_pod(DvCar* car, DvPod* pod, DvCarEvents* events, const f32 source[3], f32 amount, u32 kind) {
    if (!isfinite(amount) || !isfinite(source[0]) || !isfinite(source[1]) || !isfinite(source[2])) {
        // A broken amount would clear the damage through the clamp; nothing lands.
        LOG_WARN("dravella", "dv_combat: hit of kind % refused: amount or source not finite", fa_u32(kind));
        return 0;
    }
    if (pod->soft_hits) amount *= 0.5f;
    // This test comes before the shield test, so a wrecked or protected pod keeps its shield when
    // a hit is refused.
    if (pod->crash_left > 0.0f || pod->protection > 0.0f) return 0;
    const f32 d[3] = {source[0] - car->position[0], source[1] - car->position[1], source[2] - car->position[2]};
    // side is the horizontal cross product of forward and the source offset. Only its sign is
    // used, and it chooses which engine is damaged or stalled.
    const f32 side = d[0] * car->forward[2] - d[2] * car->forward[0];  // below 0: the source is on the right
    if (kind == DV_HIT_CANNON) {
        // A landed cannon shot skips the boost cancel and the wreck-kind list below and always
        // ends in dv_pod_wreck. dv_projectile_hit_pods tells a wrecking shot by comparing
        // wreck_count before and after the call.
        if (pod->shield) return 0;  // the shield shrugs cannon fire off and stays up
        dv_hit_damage(pod, amount, side, 0.6f);
        // This is a light knock: 1.5 % of velocity is lost and the shove is 1.6 m/s, against 12
        // m/s for seekers and the other damaging kinds.
        dv_hit_knock(car, d, 0.985f, 1.6f);
        events->impact_count += 1;
        memcpy(events->impact_point, source, sizeof events->impact_point);
        events->impact_strength = 0.3f;
        dv_pod_wreck(car, pod, events, source);
        return 1;
    }
    if (pod->shield) {
        // behind is a full 3D dot test: the source lies behind the plane through the car facing
        // along forward.
        const b32 behind = d[0] * car->forward[0] + d[1] * car->forward[1] + d[2] * car->forward[2] < 0.0f;
        // A full shield (shield_behind 0) is spent on any non-cannon hit from any side. A rear
        // shield is spent only when the source is behind. A hit from ahead on a rear shield falls
        // through and lands with the shield still up.
        if (!pod->shield_behind || behind) {
            pod->shield = 0;
            return 0;
        }
    }
    switch (kind) {
        case DV_HIT_ION:
            // This dodge repeats the test dv_projectile_home makes in flight, so an ion pulse that
            // arrives during a fresh hard drift is refused here too. Otherwise the struck side's
            // ion timer is set to 1.5, and amount is not used.
            if (pod->drifting && pod->slide_age < kDodgeAge && fabsf(car->yaw_input) > kDodgeSteer) return 0;
            if (side < 0.0f) {
                pod->ion_right = 1.5f;
            } else {
                pod->ion_left = 1.5f;
            }
            break;
        case DV_HIT_SEEKER:
            // A seeker is refused while heat_dump is above zero; by this point a full shield has
            // already been spent on it.
            if (pod->heat_dump > 0.0f) return 0;
            dv_hit_damage(pod, amount, side, 1.0f);
            dv_hit_knock(car, d, 0.68f, 12.0f);
            break;
        // Dust and freeze carry no damage or knock. Freeze also empties turbo.
        case DV_HIT_DUST:
            pod->dust_time = 3.0f;
            break;
        case DV_HIT_FREEZE:
            pod->freeze_time = 2.2f;
            pod->turbo = 0.0f;
            break;
        // Knockback, mine, laser and any unlisted kind land here, with the full engine share, 12 %
        // of velocity lost and a 12 m/s push.
        default:
            dv_hit_damage(pod, amount, side, 1.0f);
            dv_hit_knock(car, d, 0.88f, 12.0f);
            break;
    }
    pod->boosting = 0;
    pod->boost_charge = 0.0f;
    events->impact_count += 1;
    // The effect-only kinds (ion, dust, freeze) still record an impact; only the ion impact is
    // reported weaker.
    events->impact_strength = kind == DV_HIT_ION ? 0.25f : 0.6f;
    memcpy(events->impact_point, car->position, sizeof events->impact_point);
    // Only these four kinds can wreck here; ion, dust and freeze never call dv_pod_wreck.
    if (kind == DV_HIT_KNOCKBACK || kind == DV_HIT_MINE || kind == DV_HIT_SEEKER || kind == DV_HIT_LASER) {
        dv_pod_wreck(car, pod, events, source);
    }
    return 1;
}

b32 dv_combat_push_out(DvCar* car, DvPod* pod, DvCarEvents* events, const f32 centre[3], f32 r) {
    // R is the combined radius and dy the height offset from the centre. Example: r 1 gives R 3.4,
    // and with dy 1.6 the cut is 11.56 - 2.56 = 9, so the circle at the car's height has radius h
    // = 3.
    const f32 R = r + kPodRadius, dy = car->position[1] - centre[1];
    const f32 cut = R * R - dy * dy;
    // The negated test also rejects NaN. A car above or below the sphere's reach is left
    // untouched.
    if (!(cut > 0.0f)) return 0;
    const f32 h = sqrtf(cut);
    const f32 ex = car->position[0] - centre[0], ez = car->position[2] - centre[2];
    const f32 e = sqrtf(ex * ex + ez * ez);
    // A car 2 m from the centre horizontally, with h 3, is inside the circle and moves out by h -
    // e = 1 m along the outward normal.
    if (!(e < h)) return 0;
    f32 nx, nz;
    // Below 1 cm the offset gives no reliable direction, so the normal becomes the reverse
    // heading. With no horizontal heading either, it is -x.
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
    // Only inward motion (vn < 0) causes damage and is removed; a car already moving away keeps
    // its velocity. Example: velocity (-5, 0, 0) with normal (1, 0, 0) gives vn -5, a contact
    // strength of 3 and a new x velocity of 0.
    if (vn < 0.0f) {
        // The contact point is on the pod's rim facing the centre. local is the same offset
        // expressed in the car's frame, and only its x is passed to dv_pod_contact_damage.
        const f32 point[3] = {car->position[0] - nx * kPodRadius, car->position[1], car->position[2] - nz * kPodRadius};
        const quat q = {car->rotation[0], car->rotation[1], car->rotation[2], car->rotation[3]};
        const v3 local = quat_rotate(quat_conj(q), v3{-nx * kPodRadius, 0.0f, -nz * kPodRadius});
        dv_pod_contact_damage(pod, events, point, local.x, 0.6f * -vn);
        car->velocity[0] -= nx * vn;
        car->velocity[2] -= nz * vn;
    }
    // These speeds are recomputed on every contact, even when no velocity was removed.
    // lateral_speed projects onto the right vector (forward.z, 0, -forward.x).
    const f32* v = car->velocity;
    car->speed = sqrtf(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    car->lateral_speed = car->forward[2] * v[0] - car->forward[0] * v[2];
    car->forward_speed = v[0] * car->forward[0] + v[1] * car->forward[1] + v[2] * car->forward[2];
    return 1;
}

// t is the projection of p onto a-b as a fraction of its length, clamped to 0..1. Example: with a
// at the origin, b at (10, 0, 0) and p at (12, 3, 0), t is 1.2 and clamps to 1, so the distance is
// sqrt(4 + 9), about 3.61.
f32 dv_segment_distance(const f32 a[3], const f32 b[3], const f32 p[3]) {
    const f32 ab[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const f32 ap[3] = {p[0] - a[0], p[1] - a[1], p[2] - a[2]};
    const f32 len2 = ab[0] * ab[0] + ab[1] * ab[1] + ab[2] * ab[2];
    f32 t = 0.0f;
    if (len2 > 0.0f) t = fminf(fmaxf((ap[0] * ab[0] + ap[1] * ab[1] + ap[2] * ab[2]) / len2, 0.0f), 1.0f);
    const f32 q[3] = {ap[0] - ab[0] * t, ap[1] - ab[1] * t, ap[2] - ab[2] * t};
    return sqrtf(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
}

DvCombatRacer dv_combat_racer(EcsWorld* w, const DvStandings* standings, u32 slot) {
    DvCombatRacer r = {};
    if (!w || !standings || slot >= DV_MAX_PODS) return r;
    const EcsEntity e = standings->entries[slot].entity;
    if (!e) return r;
    DvCar* car = (DvCar*)ecs_get(w, e, ECS_COMPONENT_REGISTER(w, DvCar));
    DvPod* pod = (DvPod*)ecs_get(w, e, ECS_COMPONENT_REGISTER(w, DvPod));
    DvCarEvents* events = (DvCarEvents*)ecs_get(w, e, ECS_COMPONENT_REGISTER(w, DvCarEvents));
    // All three components must be present. A partial set returns all nulls, so callers need only
    // test car.
    if (!car || !pod || !events) return r;
    r.car = car;
    r.pod = pod;
    r.events = events;
    return r;
}

// Credits a landed hit to its owner (a racer slot below 8).
static void dv_hit_credit(DvPod* victim, u32 owner) {
    // An owner at or past DV_MAX_PODS credits nothing. The bumped hit_serial marks a new hit, and
    // hit_wreck records whether the pod is wrecked after it.
    if (owner >= DV_MAX_PODS) return;
    victim->hit_by = owner;
    victim->hit_serial += 1;
    victim->hit_wreck = victim->crash_left > 0.0f;
}

// Whether the segment a-b passes a pod: within 1.7 m of hull points 0..3 or 1.2 m of points 4 and 5.
static b32 dv_projectile_meets(const DvCar* car, const DvPod* pod, const f32 a[3], const f32 b[3]) {
    // Hull offsets are rotated by the pod's yaw about the vertical axis; l[1] is added unrotated.
    const f32 c = cosf(pod->yaw), s = sinf(pod->yaw);
    for (u32 i = 0; i < 6; ++i) {
        f32 l[3], radius;
        dv_pod_hull_point(pod, i, l, &radius);
        const f32 p[3] = {car->position[0] + l[0] * c + l[2] * s, car->position[1] + l[1],
                          car->position[2] - l[0] * s + l[2] * c};
        if (dv_segment_distance(a, b, p) < (i < 4 ? 1.7f : 1.2f)) return 1;
    }
    return 0;
}

// Homing of one projectile on its target (an ion pulse may be dodged on the way).
static void dv_projectile_home(EcsWorld* w, DvCombat* combat, const DvStandings* standings, DvProjectile* p, f32 dt) {
    // A projectile with no target in range flies straight.
    if (p->target >= DV_MAX_PODS) return;
    const DvCombatRacer t = dv_combat_racer(w, standings, p->target);
    if (!t.car) return;
    const f32 d[3] = {t.car->position[0] - p->position[0], t.car->position[1] - p->position[1],
                      t.car->position[2] - p->position[2]};
    const f32 e = sqrtf(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    // An ion pulse within 24 m of a target in a fresh hard drift loses its target and expires
    // within 0.3 s. The dodge adds to counters and pushes an event at the target.
    if (p->kind == DV_HIT_ION && e < 24.0f && t.pod->drifting && t.pod->slide_age < kDodgeAge &&
        fabsf(t.car->yaw_input) > kDodgeSteer) {
        p->target = DV_MAX_PODS;
        p->life = fminf(p->life, 0.3f);
        combat->counters += 1;
        dv_combat_push_event(combat, t.car->position, 0.4f, 37, DV_MAX_PODS);
        return;
    }
    // Knockback and cannon shots do not steer.
    if (p->kind == DV_HIT_KNOCKBACK || p->kind == DV_HIT_CANNON) return;
    // Lead grows by 0.0025 s per metre, up to 0.3 s at 120 m. At 100 m the aim point is the target
    // plus a quarter second of its velocity.
    const f32 lead = fminf(0.0025f * e, 0.3f);
    const f32 aim[3] = {d[0] + t.car->velocity[0] * lead, d[1] + t.car->velocity[1] * lead,
                        d[2] + t.car->velocity[2] * lead};
    const f32 al = sqrtf(aim[0] * aim[0] + aim[1] * aim[1] + aim[2] * aim[2]);
    const f32 speed = p->kind == DV_HIT_SEEKER ? 330.0f : 280.0f;
    // k is the blend factor per step. At dt 1/60 the velocity closes 15 % of the gap to the wanted
    // velocity, and from dt 1/9 on it snaps. Seekers want 330 m/s and other kinds 280 m/s.
    const f32 k = fminf(9.0f * dt, 1.0f);
    for (u32 i = 0; i < 3; ++i) {
        const f32 wanted = al > 0.0f ? aim[i] / al * speed : 0.0f;
        p->velocity[i] += (wanted - p->velocity[i]) * k;
    }
}

// Pod hits of one projectile's move from `a` to `b`; 1 when a pod took it.
static b32 dv_projectile_hit_pods(EcsWorld* w, DvCombat* combat, const DvStandings* standings, DvProjectile* p,
                                  const f32 a[3], const f32 b[3]) {
    // The first pod in slot order that meets the segment takes the projectile, and the projectile
    // dies even when the hit is refused. The owner and finished racers are skipped, and a seeker
    // can only hit its target.
    for (u32 j = 0; j < DV_MAX_PODS; ++j) {
        if (j == p->owner || standings->entries[j].finished) continue;
        if (p->kind == DV_HIT_SEEKER && j != p->target) continue;
        const DvCombatRacer v = dv_combat_racer(w, standings, j);
        if (!v.car || v.pod->crash_left > 0.0f || v.pod->protection > 0.0f) continue;
        if (!dv_projectile_meets(v.car, v.pod, a, b)) continue;
        // A cannon shot deals 0.045 at the clipped end point b. A refused shot pushes one event. A
        // landed shot counts as a hit, and only a shot that raised wreck_count credits the owner.
        if (p->kind == DV_HIT_CANNON) {
            const u32 wrecks = v.events->wreck_count;
            if (!dv_combat_hit_pod(v.car, v.pod, v.events, b, 0.045f, DV_HIT_CANNON)) {
                dv_combat_push_event(combat, v.car->position, 0.3f, 46, j);
            } else {
                combat->hits += 1;
                if (v.events->wreck_count == wrecks) {
                    dv_combat_push_event(combat, v.car->position, 0.45f, 49, j);
                } else {
                    dv_hit_credit(v.pod, p->owner);
                    dv_combat_push_event(combat, v.car->position, 0.9f, 36, j);
                }
            }
        } else {
            // The amounts are 0.18 for a seeker, 0.16 for a laser and 0.1 for anything else; ion,
            // dust and freeze ignore the amount.
            const f32 amount = p->kind == DV_HIT_SEEKER ? 0.18f : (p->kind == DV_HIT_LASER ? 0.16f : 0.1f);
            // The shield is sampled before the hit, so a refusal that spent the shield gets a
            // different event id from one that did not.
            const b32 shield = v.pod->shield;
            if (!dv_combat_hit_pod(v.car, v.pod, v.events, b, amount, p->kind)) {
                combat->counters += 1;
                dv_combat_push_event(combat, v.car->position, 0.55f, shield && !v.pod->shield ? 46 : 37, j);
            } else {
                combat->hits += 1;
                dv_hit_credit(v.pod, p->owner);
                dv_combat_push_event(combat, v.car->position, 0.75f, p->kind == DV_HIT_SEEKER ? 36 : 13, j);
            }
        }
        p->life = 0.0f;
        return 1;
    }
    return 0;
}

void dv_projectiles_update(EcsWorld* w, DvCombat* combat, const DvStandings* standings, const EcsRigidBodyWorld* rb, f32 dt) {
    if (!combat || !standings) return;
    for (u32 i = 0; i < 112; ++i) {
        DvProjectile* p = &combat->projectiles[i];
        // A slot whose life is zero or below, or NaN, is idle. A slot whose life reaches zero
        // during this step still moves and can hit this step.
        if (!(p->life > 0.0f)) continue;
        p->life -= dt;
        // Homing runs before the move, so this step already uses the steered velocity.
        dv_projectile_home(w, combat, standings, p, dt);
        const f32 a[3] = {p->position[0], p->position[1], p->position[2]};
        f32 b[3] = {a[0] + p->velocity[0] * dt, a[1] + p->velocity[1] * dt, a[2] + p->velocity[2] * dt};
        b32 world_hit = 0;
        // Only lasers and cannon shots test the static layer. Clipping b to the hit point keeps a
        // pod behind a wall from being struck.
        if (rb && (p->kind == DV_HIT_LASER || p->kind == DV_HIT_CANNON)) {
            const v3 from = {a[0], a[1], a[2]}, to = {b[0], b[1], b[2]};
            PhysicsRayHit hit = {};
            u32 id = 0;
            if (physics_raycast(&from, &to, &rb->static_layer, 0, &hit, &id)) {
                b[0] = hit.point.x;
                b[1] = hit.point.y;
                b[2] = hit.point.z;
                world_hit = 1;
            }
        }
        // The return value is not needed because a pod hit sets life to 0 itself. The projectile
        // still moves to b, and a world hit also pushes an event at b, even after a pod hit.
        dv_projectile_hit_pods(w, combat, standings, p, a, b);
        memcpy(p->position, b, sizeof p->position);
        if (world_hit) {
            p->life = 0.0f;
            dv_combat_push_event(combat, b, 0.45f, 49, DV_MAX_PODS);
        }
    }
}

void dv_combat_grudges_update(DvCombat* combat, const DvStandings* standings, f32 lap_length) {
    if (!combat || !standings) return;
    const DvStandingsEntry* en = standings->entries;
    // The first call (rivalry_ready 0) resets the state: grudges are zeroed, race_third is set to
    // 1, and the serial baselines are copied so hits from before the reset are not counted. A
    // carried nemesis in 1..7 starts with grudge 3.
    if (!combat->rivalry_ready) {
        combat->race_third = 1;
        const u32 carried = combat->carried_nemesis;
        combat->nemesis = carried >= 1 && carried <= 7 ? carried : (u32)DV_MAX_PODS;
        for (u32 i = 0; i < DV_MAX_PODS; ++i) {
            combat->grudge[i] = 0.0f;
            combat->hit_serial_seen[i] = en[i].hit_serial;
        }
        if (combat->nemesis < DV_MAX_PODS) {
            combat->grudge[combat->nemesis] = 3.0f;
            combat->nemesis_changes += 1;
            combat->nemesis_time = combat->time;
        }
        combat->bump_serial_seen = en[0].bump_serial;
        combat->rivalry_ready = 1;
    }
    f32 m = 0.0f;
    for (u32 i = 0; i < DV_MAX_PODS; ++i) m = fmaxf(m, en[i].progress);
    // total is the race length; a lap count below 2 counts as one lap.
    const f32 total = (f32)(combat->laps > 1 ? combat->laps : 1) * lap_length;
    u32 third = 1;
    // Example: with three laps of 1000 m and leader progress 1500, third is floor(1.5) + 1 = 2.
    // Progress at or past 3000 caps at 3. race_third only ever rises.
    if (total > 0.0f) third = (u32)fminf(floorf(3.0f * m / total) + 1.0f, 3.0f);
    if (third > combat->race_third) {
        combat->race_third = third;
        combat->race_third_time = combat->time;
    }
    // Slot 0 is the player. A new hit on the player adds grudge to the credited racer: 2 when the
    // hit wrecked, 1 otherwise.
    if (en[0].hit_serial != combat->hit_serial_seen[0]) {
        if (en[0].hit_by >= 1 && en[0].hit_by <= 7) combat->grudge[en[0].hit_by] += en[0].hit_wreck ? 2.0f : 1.0f;
        combat->hit_serial_seen[0] = en[0].hit_serial;
    }
    for (u32 i = 1; i < DV_MAX_PODS; ++i) {
        if (en[i].hit_serial == combat->hit_serial_seen[i]) continue;
        // For each other racer, grudge toward that racer grows when the player was credited with
        // hitting it.
        if (en[i].hit_by == 0) combat->grudge[i] += en[i].hit_wreck ? 2.0f : 1.0f;
        combat->hit_serial_seen[i] = en[i].hit_serial;
    }
    // A new player bump adds 0.5 toward the bumped rival.
    if (en[0].bump_serial != combat->bump_serial_seen) {
        if (en[0].bump_rival >= 1 && en[0].bump_rival <= 7) combat->grudge[en[0].bump_rival] += 0.5f;
        combat->bump_serial_seen = en[0].bump_serial;
    }
    const b32 quick = combat->cup_rule == DV_CUP_RULE_GRUDGE_MATCH;
    // No nemesis is picked before 20 s, or before 6 s in a grudge match.
    if (combat->time < (quick ? 6.0f : 20.0f)) return;
    // A challenger must beat the current nemesis's grudge, or 2.4 (0.9 in a grudge match) when
    // there is no nemesis. A tie keeps the earlier slot or the current nemesis. Example: with no
    // nemesis, one wrecking hit (2) plus a bump (0.5) gives 2.5, which locks the racer in.
    f32 best = combat->nemesis < DV_MAX_PODS ? combat->grudge[combat->nemesis] : (quick ? 0.9f : 2.4f);
    u32 winner = DV_MAX_PODS;
    for (u32 i = 1; i < DV_MAX_PODS; ++i) {
        if (combat->grudge[i] > best) {
            best = combat->grudge[i];
            winner = i;
        }
    }
    if (winner < DV_MAX_PODS && winner != combat->nemesis) {
        combat->nemesis = winner;
        combat->nemesis_changes += 1;
        combat->nemesis_time = combat->time;
    }
}
