/*
 * Keeps the pods from passing through each other once per fixed step. The system hands the
 * standings to dv_pod_contacts_update, which gathers each pod that has all four components and
 * makes four passes over every pair of slots. A pair without a ghost goes through
 * dv_pod_pair_contact: it finds the deepest overlap of the two seven-circle hulls and pushes the
 * cars apart by mass. When the cars are closing it also applies bounce, friction, contact damage
 * and the wreck check. On the first pass dv_pod_untangle advances the pair's tangle clock, and
 * once that fills, dv_pod_ghost_pair slides the ghosted pair apart instead.
 */
#include "dravella/dv_car_contacts.h"
#include <math.h>
#include "dravella/dv_car_wreck.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_query.h"
#include "engine/ecs/ecs_table.h"
#include "lib/log.h"
#include "lib/transform.h"

// The fixed step the system passes as `dt`. One pass-0 call of the untangle and ghost clocks
// advances them by this much.
static const f32 kDvContactStep = 1.0f / 120.0f;
static const f32 kDvSkin = 0.005f;     // overlap left alone, m
static const f32 kDvTangleTime = 0.8f;  // s of pushing before a pair ghosts
static const f32 kDvGhostTime = 2.5f;
static const f32 kDvGhostTail = 0.15f;  // s a ghost lasts once the pair is clear

static f32 dv_car_contacts_clampf(f32 v, f32 lo, f32 hi) { return v < lo ? lo : v > hi ? hi : v; }

// The mass comes from the rival number: rival % 3 of 0, 1 and 2 gives 1.0, 1.25 and 1.5. The hull
// width in dv_pod_hull_point follows the same cycle.
static f32 dv_contact_mass(const DvPod* pod) { return 1.0f + 0.25f * (f32)(pod->rival % 3); }

// A running crash timer counts as wrecked. Wrecked pods take no contact, no untangle time and no
// contact damage.
static b32 dv_pod_wrecked(const DvPod* pod) { return pod->crash_left > 0.0f; }

// The half width `w` is 2.35, 2.5 or 2.65 m by rival % 3. An out-of-range `i` is clamped to the
// nose circle (index 6), so callers never read past the tables.
void dv_pod_hull_point(const DvPod* pod, u32 i, f32 out[3], f32* radius) {
    const f32 w = 2.35f + 0.15f * (f32)(pod->rival % 3);
    static const f32 kX[DV_POD_HULL_POINTS] = {1, 1, -1, -1, 0, 0, 0};
    static const f32 kZ[DV_POD_HULL_POINTS] = {3.2f, 1.6f, 3.2f, 1.6f, -2.1f, -3.7f, 2.4f};
    static const f32 kR[DV_POD_HULL_POINTS] = {1.15f, 1.15f, 1.15f, 1.15f, 0.75f, 0.75f, 0.9f};
    if (i >= DV_POD_HULL_POINTS) i = DV_POD_HULL_POINTS - 1;
    out[0] = kX[i] * w;
    out[1] = 0.0f;
    out[2] = kZ[i];
    *radius = kR[i];
}

// Hull point i placed in the world: rotated by the pod's yaw about +Y, plus its position.
static void dv_hull_world(const DvCar* car, const DvPod* pod, u32 i, f32 out[3], f32* radius) {
    // The local point has y = 0, so every circle sits at the car's own height. The rotation keeps
    // lengths, so the hull keeps its shape at any yaw.
    f32 l[3];
    dv_pod_hull_point(pod, i, l, radius);
    const f32 c = cosf(pod->yaw), s = sinf(pod->yaw);
    out[0] = car->position[0] + l[0] * c + l[2] * s;
    out[1] = car->position[1] + l[1];
    out[2] = car->position[2] - l[0] * s + l[2] * c;
}

// `p` relative to the pod's position, in its yaw frame.
static void dv_to_local(const DvCar* car, const DvPod* pod, const f32 p[3], f32 out[3]) {
    // This is the inverse of the rotation in dv_hull_world, so a hull point sent out and brought
    // back returns unchanged. Height is only offset, never rotated.
    const f32 dx = p[0] - car->position[0], dz = p[2] - car->position[2];
    const f32 c = cosf(pod->yaw), s = sinf(pod->yaw);
    out[0] = dx * c - dz * s;
    out[1] = p[1] - car->position[1];
    out[2] = dx * s + dz * c;
}

// Squared distance lets the callers compare against squared limits (12² and 8²) without a square
// root.
static f32 dv_distance_sq(const f32 a[3], const f32 b[3]) {
    const f32 dx = b[0] - a[0], dy = b[1] - a[1], dz = b[2] - a[2];
    return dx * dx + dy * dy + dz * dz;
}

f32 dv_pod_penetration(const DvCar* car_a, const DvPod* pod_a, const DvCar* car_b, const DvPod* pod_b, f32 normal[3],
                       f32 point[3]) {
    // With no overlap, callers still get a defined +X normal and an origin point. The normal's y
    // stays 0 because the circles are compared only in x and z.
    normal[0] = 1.0f, normal[1] = 0.0f, normal[2] = 0.0f;
    point[0] = point[1] = point[2] = 0.0f;
    // Cheap rejections come first. The farthest circle edge from the position is about 4.15 + 1.15
    // = 5.3 m (a corner circle at x 2.65, z 3.2), so two hulls can only meet within about 10.6 m.
    // The 12 m gate therefore drops no real overlap.
    if (fabsf(car_b->position[1] - car_a->position[1]) > 2.0f) return 0.0f;
    if (dv_distance_sq(car_a->position, car_b->position) > 12.0f * 12.0f) return 0.0f;
    f32 pa[DV_POD_HULL_POINTS][3], pb[DV_POD_HULL_POINTS][3], ra[DV_POD_HULL_POINTS], rb[DV_POD_HULL_POINTS];
    // Every hull point is placed in the world once, so the 49 pair tests below reuse them.
    for (u32 i = 0; i < DV_POD_HULL_POINTS; ++i) {
        dv_hull_world(car_a, pod_a, i, pa[i], &ra[i]);
        dv_hull_world(car_b, pod_b, i, pb[i], &rb[i]);
    }
    f32 best = 0.0f;
    for (u32 i = 0; i < DV_POD_HULL_POINTS; ++i) {
        for (u32 j = 0; j < DV_POD_HULL_POINTS; ++j) {
            const f32 dx = pb[j][0] - pa[i][0], dz = pb[j][2] - pa[i][2];
            const f32 w = sqrtf(dx * dx + dz * dz), reach = ra[i] + rb[j];
            // The negated comparisons also reject NaN distances. A pair only wins if it overlaps
            // by more than the best so far, so the result is the single deepest pair, not a sum.
            if (!(w < reach) || !(reach - w > best)) continue;
            best = reach - w;
            // Centres almost on top of each other have no usable direction, so the fixed +X normal
            // stands in.
            if (w <= 0.001f) {
                normal[0] = 1.0f, normal[2] = 0.0f;
            } else {
                normal[0] = dx / w, normal[2] = dz / w;
            }
            // The contact point is the midpoint of the two centres, not a point on either circle's
            // edge. Damage later reads its side from this point.
            for (u32 k = 0; k < 3; ++k) point[k] = 0.5f * (pa[i][k] + pb[j][k]);
        }
    }
    return best;
}

// Only the other pod's circle centres are tested, not their radii, against a fixed box in this
// pod's yaw frame: x ±2.1, z −3.4..3.0, y ±2. This catches deep interpenetration that the circle
// test may miss.
static b32 dv_points_in_box(const DvCar* car, const DvPod* pod, const DvCar* other_car, const DvPod* other) {
    for (u32 i = 0; i < DV_POD_HULL_POINTS; ++i) {
        f32 p[3], r, l[3];
        dv_hull_world(other_car, other, i, p, &r);
        dv_to_local(car, pod, p, l);
        if (l[0] > -2.1f && l[0] < 2.1f && l[2] > -3.4f && l[2] < 3.0f && l[1] > -2.0f && l[1] < 2.0f) return 1;
    }
    return 0;
}

b32 dv_pod_overlap(const DvCar* car_a, const DvPod* pod_a, const DvCar* car_b, const DvPod* pod_b) {
    // Pods 8 m or more apart are never counted as overlapping. Both directions are tested because
    // the box is not symmetric between the pods.
    if (dv_distance_sq(car_a->position, car_b->position) >= 8.0f * 8.0f) return 0;
    return dv_points_in_box(car_a, pod_a, car_b, pod_b) || dv_points_in_box(car_b, pod_b, car_a, pod_a);
}

void dv_pod_contact_damage(DvPod* pod, DvCarEvents* events, const f32 point[3], f32 side, f32 closing_speed) {
    // A closing speed of exactly 16 m/s deals nothing: the threshold is exclusive.
    if (pod->collision_cooldown > 0.0f || dv_pod_wrecked(pod) || pod->protection > 0.0f || !(closing_speed > 16.0f))
        return;
    // Worked example: a closing speed of 24 gives (24 − 16) × 0.0025 = 0.02. A speed of 36 gives
    // 0.05. The cap of 0.18 is reached at 88 m/s.
    const f32 d = dv_car_contacts_clampf((closing_speed - 16.0f) * 0.0025f, 0.02f, 0.18f);
    pod->damage_contact += d;
    pod->damage = dv_car_contacts_clampf(pod->damage + d, 0.0f, 1.0f);
    // A side value of exactly 0 counts as the right engine.
    f32* health = side > 0.0f ? &pod->left_health : &pod->right_health;
    *health = fmaxf(*health - d, 0.0f);
    // The cooldown blocks further damage for 0.8 s. This also stops the four solver passes of one
    // step from each dealing damage for the same hit.
    pod->collision_cooldown = 0.8f;
    events->impact_count += 1;
    for (u32 k = 0; k < 3; ++k) events->impact_point[k] = point[k];
    // This is a separate scale from the damage: 30 m/s closing reports strength 0.5, and 60 or
    // more reports 1.
    events->impact_strength = dv_car_contacts_clampf(closing_speed / 60.0f, 0.0f, 1.0f);
}

// Full 3D speed, used to refresh `speed` after impulses change the velocity.
static f32 dv_speed_of(const DvCar* car) {
    const f32* v = car->velocity;
    return sqrtf(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

// Contact damage to one pod of a pair; the part it adds to `damage_contact` also counts as damage
// from pods.
static void dv_pair_damage(const DvCar* car, DvPod* pod, DvCarEvents* events, const f32 point[3], f32 closing) {
    // The damage side is the struck point's x in this pod's yaw frame. Each pod of a pair
    // therefore reads the same point from its own side.
    f32 l[3];
    dv_to_local(car, pod, point, l);
    // Taking the difference of `damage_contact` before and after records exactly what this hit
    // added, and nothing when the damage call returned early.
    const f32 before = pod->damage_contact;
    dv_pod_contact_damage(pod, events, point, l[0], closing);
    pod->damage_pods += pod->damage_contact - before;
}

f32 dv_pod_pair_contact(DvCar* car_a, DvPod* pod_a, DvCarEvents* events_a, DvCar* car_b, DvPod* pod_b,
                        DvCarEvents* events_b) {
    // Skipped pairs return 0. The update loop then feeds 0 to the untangle clock, so held, wrecked
    // or protected pairs drain their tangle time.
    if (car_a->held || car_b->held || dv_pod_wrecked(pod_a) || dv_pod_wrecked(pod_b)) return 0.0f;
    if (pod_a->protection > 0.0f || pod_b->protection > 0.0f) return 0.0f;
    f32 n[3], point[3];
    const f32 d = dv_pod_penetration(car_a, pod_a, car_b, pod_b, n, point);
    // Overlap up to the 5 mm skin is left alone, so resting contact does not jitter. The depth is
    // still returned for the tangle clock.
    if (d <= kDvSkin) return d;
    const f32 ma = dv_contact_mass(pod_a), mb = dv_contact_mass(pod_b);
    // `corr` removes 85% of the overlap beyond the skin per call, and the four passes close most
    // of the rest. Split by inverse mass with ma = 1 and mb = 1.25: w = 1.8, a moves 0.556·corr
    // and b moves 0.444·corr, which sums to corr.
    const f32 w = 1.0f / ma + 1.0f / mb, corr = (d - kDvSkin) * 0.85f;
    for (u32 k = 0; k < 3; ++k) {
        car_a->position[k] -= n[k] * corr / (ma * w);
        car_b->position[k] += n[k] * corr / (mb * w);
    }
    f32 dv[3];
    for (u32 k = 0; k < 3; ++k) dv[k] = car_b->velocity[k] - car_a->velocity[k];
    // `vn` is the closing rate along the a→b normal. Only a negative value (b approaching a) gets
    // an impulse.
    const f32 vn = dv[0] * n[0] + dv[1] * n[1] + dv[2] * n[2];
    if (vn < 0.0f) {
        // Closing faster than 3 m/s counts as a bump. Each pod records the other's rival number.
        if (vn < -3.0f) {
            pod_a->bump_serial += 1, pod_b->bump_serial += 1;
            pod_a->bump_rival = pod_b->rival, pod_b->bump_rival = pod_a->rival;
        }
        // The factor 1.18 cancels the closing velocity and adds 18% back as bounce, shared by
        // inverse mass.
        const f32 j = -1.18f * vn / w;
        // The sideways slip is measured along (n.z, 0, −n.x), and the impulse part t·(−n.z, 0,
        // n.x) opposes it. The friction is capped at ±15% of the normal impulse.
        const f32 t = dv_car_contacts_clampf(0.08f * (dv[0] * n[2] - n[0] * dv[2]) / w, -0.15f * j, 0.15f * j);
        const f32 p[3] = {j * n[0] - t * n[2], j * n[1], j * n[2] + t * n[0]};
        for (u32 k = 0; k < 3; ++k) {
            car_a->velocity[k] -= p[k] / ma;
            car_b->velocity[k] += p[k] / mb;
        }
        // Damage uses 60% of the closing rate, so pods must close faster than about 26.7 m/s
        // before the 16 m/s threshold is passed.
        dv_pair_damage(car_a, pod_a, events_a, point, -0.6f * vn);
        dv_pair_damage(car_b, pod_b, events_b, point, -0.6f * vn);
        dv_pod_wreck(car_a, pod_a, events_a, point);
        dv_pod_wreck(car_b, pod_b, events_b, point);
        car_a->speed = dv_speed_of(car_a);
        car_b->speed = dv_speed_of(car_b);
    }
    return d;
}

void dv_pod_untangle(const DvCar* car_a, DvPod* pod_a, const DvCar* car_b, const DvPod* pod_b, u32 slot_b, f32 depth,
                     f32 dt) {
    if (slot_b >= DV_MAX_PODS) return;
    // Resting pairs (both nearly coasting and slow) never build tangle time. Two parked pods that
    // touch are therefore not ghosted.
    const b32 resting = car_a->throttle <= 0.1f && car_b->throttle <= 0.1f && car_a->speed <= 3.0f &&
                        car_b->speed <= 3.0f;
    const b32 free = !car_a->held && !car_b->held && !dv_pod_wrecked(pod_a) && !dv_pod_wrecked(pod_b);
    f32* tangle = &pod_a->tangle[slot_b];
    // The tangle grows by dt while the pods push more than 0.3 m deep or interpenetrate. Otherwise
    // it drains at twice that rate, so a 0.4 s break undoes 0.8 s of pushing.
    if ((depth > 0.3f || dv_pod_overlap(car_a, pod_a, car_b, pod_b)) && !resting && free) {
        *tangle += dt;
    } else {
        *tangle = fmaxf(*tangle - 2.0f * dt, 0.0f);
    }
    // 0.8 s is 96 steps of 1/120 s; the sum of 96 such steps in f32 falls a hair short of 0.8.
    if (*tangle >= kDvTangleTime - 1e-4f) {
        *tangle = 0.0f;
        // The ghost is stored under the higher slot. The update loop then skips
        // dv_pod_pair_contact for this pair until the ghost reaches 0.
        pod_a->ghost[slot_b] = kDvGhostTime;
        LOG_INFO("dravella", "pods % and % tangled: ghosting them apart", fa_u32(pod_a->rival), fa_u32(slot_b));
    }
}

void dv_pod_ghost_pair(DvCar* car_a, DvPod* pod_a, DvCar* car_b, const DvPod* pod_b, u32 slot_b, f32 dt) {
    if (slot_b >= DV_MAX_PODS) return;
    // Both the circle overlap and the box test count as touching, matching the two conditions that
    // built the tangle.
    f32* ghost = &pod_a->ghost[slot_b];
    f32 n[3], point[3];
    const b32 touching = dv_pod_penetration(car_a, pod_a, car_b, pod_b, n, point) > 0.0f ||
                         dv_pod_overlap(car_a, pod_a, car_b, pod_b);
    if (!touching) {
        // Never below 0: a ghost that went negative would keep the pair apart for good.
        *ghost = fmaxf(fminf(*ghost - dt, kDvGhostTail), 0.0f);
        return;
    }
    *ghost = fmaxf(*ghost - dt, 0.0f);
    // `e` is pod a's local +x axis in the world, the same axis dv_hull_world uses. It is flipped
    // to point from a toward b, so each pod moves away from the other.
    f32 e[3] = {cosf(pod_a->yaw), 0.0f, -sinf(pod_a->yaw)};
    const f32 toward = e[0] * (car_b->position[0] - car_a->position[0]) + e[2] * (car_b->position[2] - car_a->position[2]);
    if (toward < 0.0f) e[0] = -e[0], e[2] = -e[2];
    // Only x and z are stepped (k = 0, 2). Each pod moves 2.5·dt, about 2.1 cm per step, so the
    // gap opens at 5 m/s.
    for (u32 k = 0; k < 3; k += 2) {
        car_a->position[k] -= 2.5f * dt * e[k];
        car_b->position[k] += 2.5f * dt * e[k];
    }
}

// One slot's component pointers, gathered once per step. A null `car` marks an empty slot.
struct DvContactPod {
    DvCar* car;
    DvPod* pod;
    DvCarEvents* events;
    WorldTransform* transform;
};

void dv_pod_contacts_update(EcsWorld* w, const DvStandings* standings, f32 dt) {
    if (!w || !standings) return;
    const EcsComponentId car_id = ECS_COMPONENT_REGISTER(w, DvCar), pod_id = ECS_COMPONENT_REGISTER(w, DvPod);
    const EcsComponentId events_id = ECS_COMPONENT_REGISTER(w, DvCarEvents);
    const EcsComponentId transform_id = ECS_COMPONENT_REGISTER(w, WorldTransform);
    // The array index is the standings slot. The per-pair timers are indexed the same way, so
    // `ghost[j]` and `tangle[j]` refer to slot j.
    DvContactPod pods[DV_MAX_PODS] = {};
    for (u32 i = 0; i < DV_MAX_PODS; ++i) {
        const EcsEntity e = standings->entries[i].entity;
        if (!e) continue;
        DvContactPod p = {(DvCar*)ecs_get(w, e, car_id), (DvPod*)ecs_get(w, e, pod_id),
                          (DvCarEvents*)ecs_get(w, e, events_id), (WorldTransform*)ecs_get(w, e, transform_id)};
        // A slot is used only when all four components exist, so the loops below can dereference
        // every pointer of a non-empty slot.
        if (!p.car || !p.pod || !p.events || !p.transform) continue;
        pods[i] = p;
        // All four components are marked changed up front because any of them may be written by
        // the passes below.
        ecs_mark_changed(w, e, car_id);
        ecs_mark_changed(w, e, pod_id);
        ecs_mark_changed(w, e, events_id);
        ecs_mark_changed(w, e, transform_id);
    }
    // Four passes let pushes through one pair settle ones that another pair undid, in slot order.
    for (u32 pass = 0; pass < 4; ++pass) {
        for (u32 i = 0; i < DV_MAX_PODS; ++i) {
            DvContactPod* a = &pods[i];
            if (!a->car) continue;
            for (u32 j = i + 1; j < DV_MAX_PODS; ++j) {
                DvContactPod* b = &pods[j];
                if (!b->car) continue;
                // The ghost of pair (i, j) lives in the lower slot i. The negated test also treats
                // NaN as no ghost.
                if (!(a->pod->ghost[j] > 0.0f)) {
                    const f32 d = dv_pod_pair_contact(a->car, a->pod, a->events, b->car, b->pod, b->events);
                    // The clocks run only on pass 0, so they advance by dt once per step, not four
                    // times. The depth passed is the one from that first pass.
                    if (pass == 0) dv_pod_untangle(a->car, a->pod, b->car, b->pod, j, d, dt);
                } else if (pass == 0) {
                    dv_pod_ghost_pair(a->car, a->pod, b->car, b->pod, j, dt);
                }
                // Transforms are copied after every pair, so they match the cars even when a later
                // pair moves the same pod again.
                a->transform->position = v3{a->car->position[0], a->car->position[1], a->car->position[2]};
                b->transform->position = v3{b->car->position[0], b->car->position[1], b->car->position[2]};
            }
        }
    }
}

// Terms: DvPlayerTag (filter), DvStandings, DvCar, DvPod, DvCarEvents, WorldTransform. Runs for the
// player's pod only and reaches every pod through the standings.
void dv_pod_contacts(EcsIter* it) {
    // The standings singleton is the only route to the other pods. With no player entity matched,
    // nothing runs.
    if (it->count == 0) return;
    dv_pod_contacts_update(it->world, (const DvStandings*)it->singletons[0], kDvContactStep);
}
