/*
 * Moves each pod through the static physics world once per fixed step. dv_pod_environment reads
 * the rigid-body and track singletons and hands every matched pod to dv_pod_environment_step. That
 * step skips the first step after a track rebuild and otherwise runs dv_pod_environment_update.
 * The update builds three capsules from the pod, sweeps them from the previous to the current
 * position in up to three sliding rounds, then pushes them out of leftover overlaps in up to four
 * rounds. Each hit passes through dv_pod_environment_response, which removes the velocity into the
 * surface and can deal wall damage. Last come the wreck check and fresh speeds.
 */
#include "dravella/dv_car_environment.h"
#include <math.h>
#include "dravella/dv_car_contacts.h"
#include "dravella/dv_car_ground.h"
#include "dravella/dv_car_step.h"
#include "dravella/dv_car_wreck.h"
#include "engine/ecs/ecs_query.h"
#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"
#include "engine/physics/physics_collision.h"
#include "engine/physics/physics_shapes.h"
#include "engine/physics/physics_sweep.h"
#include "lib/transform.h"

// The fixed step used only to turn a kart's yaw after a wall.
static const f32 kDvEnvironmentStep = 1.0f / 120.0f;
static const f32 kDvPushMargin = 0.03f;  // m: the push-out treats this close as touching

// Shapes 0 and 1 are the engines and take their size from the engine model. Any shape from 2 up is
// the fixed cockpit capsule. A model index outside the tables falls back to 1.24 m by 0.8 m, the
// same size as model 0.
void dv_pod_collider_shape(Collider* out, const DvPod* pod, u32 shape) {
    *out = Collider{};
    out->type = ColliderType_Capsule;
    CapsuleCollider* c = &out->capsule;
    if (shape >= 2) {
        c->point_a = v3{0.0f, -0.35f, -4.15f};
        c->point_b = v3{0.0f, -0.35f, -1.65f};
        c->radius = 0.86f;
        return;
    }
    // Radius and half length of the capsule around each engine model's body.
    static const f32 kRadius[DV_POD_ENGINE_MODELS] = {1.24f, 0.85f, 1.5f, 0.55f, 0.82f, 1.24f, 1.25f,
                                                      0.6f,  0.9f,  1.3f, 0.8f,  0.77f, 0.9f};
    static const f32 kHalf[DV_POD_ENGINE_MODELS] = {0.8f, 1.5f, 0.15f, 1.65f, 1.4f, 0.8f, 1.0f,
                                                    1.6f, 1.0f, 0.4f,  1.6f,  1.3f, 1.65f};
    const u32 model = dv_pod_engine_model(pod, shape);
    const f32 r = model < DV_POD_ENGINE_MODELS ? kRadius[model] : 1.24f;
    const f32 l = model < DV_POD_ENGINE_MODELS ? kHalf[model] : 0.8f;
    f32 o[3];
    dv_pod_engine_offset(pod, shape, o);
    // The capsule runs along local z, ±half length around the engine offset, so a longer engine
    // only adds length front and back.
    c->point_a = v3{o[0], o[1], o[2] - l};
    c->point_b = v3{o[0], o[1], o[2] + l};
    c->radius = r;
}

void dv_pod_response_normal(const f32 n[3], b32 terrain, f32 out[3]) {
    // Worked example: n = (0.6, 0.7, 0.39). On terrain, 0.7 ≥ 0.68 makes it floor (0, 1, 0). On
    // another collider it is a wall, normalised to about (0.838, 0, 0.545).
    const f32 limit = terrain ? 0.68f : 0.98f;
    const f32 nx = n[0], ny = n[1], nz = n[2];
    out[0] = out[1] = out[2] = 0.0f;
    if (ny >= limit) {
        out[1] = 1.0f;
    } else if (ny <= -limit) {
        out[1] = -1.0f;
    } else {
        const f32 h = sqrtf(nx * nx + nz * nz);
        // A near-vertical normal that still falls below the limit leaves `out` all zero. The sweep
        // then skips such hits because the dot with the motion is 0.
        if (h > 1e-6f) out[0] = nx / h, out[2] = nz / h;
    }
}

static void dv_surface_normal(v3 n, b32 terrain, f32 out[3]) {
    const f32 a[3] = {n.x, n.y, n.z};
    dv_pod_response_normal(a, terrain, out);
}

static b32 dv_collider_is_terrain(const ColliderBody* colliders, i32 count, u32 id) {
    // Ids outside the given rows, or a null row array, count as non-terrain.
    return colliders && id < (u32)count && colliders[id].collider.type == ColliderType_Terrain;
}

static f32 dv_dot3(const f32 a[3], const f32 b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

static quat dv_car_quat(const DvCar* car) {
    // A zero or denormal stored rotation becomes identity rather than producing NaNs in the
    // rotated capsules.
    return quat_normalize_or_identity(quat{car->rotation[0], car->rotation[1], car->rotation[2], car->rotation[3]});
}

void dv_pod_environment_response(DvCar* car, DvPod* pod, DvCarEvents* events, const f32 normal[3], const f32 point[3],
                                 b32 terrain) {
    // `c` is the velocity component along the response normal. Zero or positive means sliding or
    // leaving, which needs no response.
    const f32 c = dv_dot3(car->velocity, normal);
    if (c >= 0.0f) return;
    // Response normals are either exactly ±Y or horizontal, so this separates walls from floors
    // and ceilings.
    const b32 wall = fabsf(normal[1]) < 0.68f;
    if (wall && !terrain) {
        const v3 rel = {point[0] - car->position[0], point[1] - car->position[1], point[2] - car->position[2]};
        const v3 local = quat_rotate(quat_conj(dv_car_quat(car)), rel);
        // The side comes from the point's x in the car's full rotation frame. The closing speed is
        // scaled by 0.42 for a kart and 0.6 otherwise, so with the 16 m/s threshold a kart needs
        // more than about 38 m/s into the wall and other pods more than about 26.7.
        dv_pod_contact_damage(pod, events, point, local.x, -c * (pod->kart ? 0.42f : 0.6f));
    }
    // All of the velocity into the surface is removed, with no bounce. Along-surface motion is
    // kept.
    for (u32 k = 0; k < 3; ++k) car->velocity[k] -= c * normal[k];
    if (wall && pod->kart) dv_pod_align_yaw(pod, car->velocity, kDvEnvironmentStep);
}

// One sweep round: the earliest hit of the three capsules moving from `start` to `end` that the
// motion runs into. 0 when there is none.
static b32 dv_sweep_round(const Collider shapes[DV_POD_COLLIDER_SHAPES], quat rot, const f32 start[3],
                          const f32 end[3], const PhysicsWorld* world, const ColliderBody* colliders, i32 count,
                          f32* t_out, f32 normal[3], f32 point[3], b32* terrain) {
    // The caller stops when the motion is shorter than 1e-4 m, so `length` is never zero here.
    const f32 motion[3] = {end[0] - start[0], end[1] - start[1], end[2] - start[2]};
    const f32 length = sqrtf(dv_dot3(motion, motion));
    const v3 s = {start[0], start[1], start[2]}, e = {end[0], end[1], end[2]};
    f32 best = 1.0f;
    b32 found = 0;
    for (u32 k = 0; k < DV_POD_COLLIDER_SHAPES; ++k) {
        PhysicsShapeHit hit;
        u32 id = 0;
        if (!physics_shape_cast(&shapes[k], &s, &rot, 1.0f, &e, world, 0, &hit, &id)) continue;
        const b32 is_terrain = dv_collider_is_terrain(colliders, count, id);
        f32 n[3];
        dv_surface_normal(hit.normal_b, is_terrain, n);
        // Hits whose response normal does not face against the motion (grazing, receding or a zero
        // normal) are ignored, so the pod can slide off a surface it touches.
        if (!(dv_dot3(motion, n) < -1e-4f)) continue;
        // The stop is pulled back 4 cm along the path. Worked example: length 0.5 and distance
        // 0.24 give t = 0.2 / 0.5 = 0.4. A hit closer than 4 cm clamps to 0.
        f32 t = (hit.distance - 0.04f) / length;
        t = t < 0.0f ? 0.0f : t > 1.0f ? 1.0f : t;
        // Only the earliest of the three capsules' hits is kept.
        if (!(t < best)) continue;
        best = t;
        found = 1;
        for (u32 i = 0; i < 3; ++i) normal[i] = n[i];
        point[0] = hit.point.x, point[1] = hit.point.y, point[2] = hit.point.z;
        *terrain = is_terrain;
    }
    *t_out = best;
    return found;
}

// The deepest overlap of the three capsules at the pod's position, within the push-out margin.
static f32 dv_push_round(const Collider shapes[DV_POD_COLLIDER_SHAPES], quat rot, const f32 position[3],
                         const PhysicsWorld* world, const ColliderBody* colliders, i32 count, f32 normal[3],
                         v3* surface, f32 point[3], b32* terrain) {
    const v3 p = {position[0], position[1], position[2]};
    f32 deepest = 0.0f;
    for (u32 k = 0; k < DV_POD_COLLIDER_SHAPES; ++k) {
        PhysicsContact c;
        u32 id = 0;
        if (!physics_shape_contact(&shapes[k], &p, &rot, 1.0f, world, kDvPushMargin, 0, &c, &id)) continue;
        // Depth is measured from the margin, so a contact just 1 cm away still gives 0.02 and the
        // pod is pushed out to the margin.
        const f32 depth = kDvPushMargin - c.distance;
        if (!(depth > deepest)) continue;
        deepest = depth;
        // The contact normal points from the capsule toward the collider; the surface faces back.
        *surface = v3{-c.normal_a.x, -c.normal_a.y, -c.normal_a.z};
        *terrain = dv_collider_is_terrain(colliders, count, id);
        dv_surface_normal(*surface, *terrain, normal);
        point[0] = c.point_b.x, point[1] = c.point_b.y, point[2] = c.point_b.z;
    }
    return deepest;
}

void dv_pod_environment_update(DvCar* car, DvPod* pod, DvCarEvents* events, const PhysicsWorld* world,
                               const ColliderBody* colliders, i32 count) {
    // Without a world or its rows there is nothing to hit. Held, crashing or road-gap pods are
    // left where the step put them.
    if (!world || world->row_count <= 0) return;
    if (car->held || pod->crash_left > 0.0f || pod->road_gap > 0.0f) return;
    Collider shapes[DV_POD_COLLIDER_SHAPES];
    for (u32 k = 0; k < DV_POD_COLLIDER_SHAPES; ++k) dv_pod_collider_shape(&shapes[k], pod, k);
    const quat rot = dv_car_quat(car);

    f32 start[3] = {car->prev_position[0], car->prev_position[1], car->prev_position[2]};
    f32 end[3] = {car->position[0], car->position[1], car->position[2]};
    for (u32 round = 0; round < 3; ++round) {
        const f32 motion[3] = {end[0] - start[0], end[1] - start[1], end[2] - start[2]};
        // The motion is recomputed each round from the updated start and end, so a round that
        // removed all motion ends the loop.
        if (dv_dot3(motion, motion) < 1e-8f) break;
        f32 t, n[3], point[3];
        b32 terrain = 0;
        if (!dv_sweep_round(shapes, rot, start, end, world, colliders, count, &t, n, point, &terrain)) break;
        f32 contact[3], remaining[3];
        for (u32 k = 0; k < 3; ++k) {
            contact[k] = start[k] + t * motion[k];
            remaining[k] = end[k] - contact[k];
        }
        // Only the part of the leftover motion that goes into the surface is dropped. Example:
        // remaining (1, 0, −0.5) with n = (0, 0, 1) gives into = −0.5, and the new end lies 1 m
        // further along x.
        const f32 into = fminf(dv_dot3(remaining, n), 0.0f);
        for (u32 k = 0; k < 3; ++k) {
            // The new start is lifted 2 cm off the surface so the next round's cast does not hit
            // the same face at distance zero.
            start[k] = contact[k] + 0.02f * n[k];
            end[k] = start[k] + remaining[k] - n[k] * into;
        }
        dv_pod_environment_response(car, pod, events, n, point, terrain);
    }
    // The final end is taken even when the loop broke on no hit, since `end` is then just the
    // unobstructed target.
    for (u32 k = 0; k < 3; ++k) car->position[k] = end[k];

    for (u32 round = 0; round < 4; ++round) {
        f32 n[3], point[3];
        v3 surface = {0.0f, 1.0f, 0.0f};
        b32 terrain = 0;
        const f32 depth = dv_push_round(shapes, rot, car->position, world, colliders, count, n, &surface, point,
                                        &terrain);
        if (depth <= 1e-4f) break;
        // A response normal that differs from the true surface normal needs a longer push to clear
        // the same depth. For a surface normal (0.5, 0.866, 0) on a non-terrain collider, along =
        // 0.5 and the wall push is twice the depth. The 0.25 floor caps this at four times the
        // depth.
        const f32 along = fmaxf(n[0] * surface.x + n[1] * surface.y + n[2] * surface.z, 0.25f);
        for (u32 k = 0; k < 3; ++k) car->position[k] += n[k] * depth / along;
        dv_pod_environment_response(car, pod, events, n, point, terrain);
    }

    // The wreck check uses the event's stored impact point, which holds the last impact recorded,
    // not necessarily one from this pass.
    dv_pod_wreck(car, pod, events, events->impact_point);
    const f32* v = car->velocity;
    car->speed = sqrtf(dv_dot3(v, v));
    car->forward_speed = dv_dot3(v, car->forward);
    // The lateral speed is the horizontal velocity's component across `forward`.
    car->lateral_speed = car->forward[2] * v[0] - car->forward[0] * v[2];
}

void dv_pod_environment_step(DvCar* car, DvPod* pod, DvCarEvents* events, WorldTransform* transform,
                             const PhysicsWorld* world, const ColliderBody* colliders, i32 count, u32 build) {
    // The start of this step belongs to the old world: no sweep across the rebuild.
    if (pod->environment_generation != build) {
        pod->environment_generation = build;
        return;
    }
    dv_pod_environment_update(car, pod, events, world, colliders, count);
    // The transform is written only after an update, not on the generation-catch-up step.
    transform->position = v3{car->position[0], car->position[1], car->position[2]};
}

// Terms: DvCar, DvPod, DvCarEvents, WorldTransform; EcsRigidBodyWorld, DvTrack.
void dv_pod_environment(EcsIter* it) {
    DvCar* cars = (DvCar*)ecs_iter_column(it, 0);
    DvPod* pods = (DvPod*)ecs_iter_column(it, 1);
    DvCarEvents* events = (DvCarEvents*)ecs_iter_column(it, 2);
    WorldTransform* transforms = (WorldTransform*)ecs_iter_column(it, 3);
    const EcsRigidBodyWorld* rb = (const EcsRigidBodyWorld*)it->singletons[0];
    const DvTrack* track = (const DvTrack*)it->singletons[1];
    const u32 build = track ? track->build : 0;
    // Without the rigid-body singleton the world is null. The update returns at once, but each
    // pod's transform is still refreshed from its position.
    const PhysicsWorld* world = rb ? &rb->static_layer : nullptr;
    const ColliderBody* rows = rb ? rb->static_rows : nullptr;
    const i32 count = rb ? rb->static_count : 0;
    for (u32 i = 0; i < it->count; ++i)
        dv_pod_environment_step(&cars[i], &pods[i], &events[i], &transforms[i], world, rows, count, build);
}
