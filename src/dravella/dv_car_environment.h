// Pod environment collisions: after the pod step and the pod contacts, each pod's three collision
// capsules (the two engines and the cockpit) are swept from where the pod stood at the start of the
// step to where it is now against the static colliders of the physics world (props, gates,
// set-piece meshes, terrain colliders); the pod slides along what it hits, is pushed out of what
// it still overlaps, and hard hits against walls deal contact damage.
//
// Rules for callers: dv_pod_environment (the system) runs once per fixed step after the contacts;
// the plain functions only touch the records they are handed and only read the collision world.
#pragma once
#include "dravella/dv_car.h"
#include "engine/physics/physics_query.h"

struct Collider;
struct ColliderBody;
struct WorldTransform;

enum { DV_POD_COLLIDER_SHAPES = 3 };

// The response normal of a surface normal `n`: (0, 1, 0) for a floor, (0, -1, 0) for a ceiling,
// the horizontal part of `n` normalised for a wall. A terrain collider is floor from n.y 0.68 on,
// any other collider only from 0.98.
void dv_pod_response_normal(const f32 n[3], b32 terrain, f32 out[3]);
// Capsule `shape` of a pod in its local frame: 0 left engine, 1 right engine, 2 cockpit.
void dv_pod_collider_shape(Collider* out, const DvPod* pod, u32 shape);
// The velocity response to a surface with response normal `normal` struck at `point`: nothing when
// moving away; a wall of a non-terrain collider deals contact damage; the velocity into the surface
// is removed (no bounce); a kart turns toward its new heading after a wall.
void dv_pod_environment_response(DvCar* car, DvPod* pod, DvCarEvents* events, const f32 normal[3], const f32 point[3],
                                 b32 terrain);
// Sweep, push-out, wreck check and speeds of one pod against `world`, whose collider ids index
// `colliders` (the rows the world was built from, `count` of them).
void dv_pod_environment_update(DvCar* car, DvPod* pod, DvCarEvents* events, const PhysicsWorld* world,
                               const ColliderBody* colliders, i32 count);
// One pod's environment pass in the step: a pod whose generation differs from the track's build
// `build` only takes the new generation (it is never swept across a rebuilt world); otherwise the
// update runs and the pod's position goes to its transform.
void dv_pod_environment_step(DvCar* car, DvPod* pod, DvCarEvents* events, WorldTransform* transform,
                             const PhysicsWorld* world, const ColliderBody* colliders, i32 count, u32 build);
