// The physics worlds of an ECS world: the resource "EcsPhysicsWorld" keeps physics-world records
// under generational handles, each record holding the collision layer (a PhysicsWorld) that the
// box query, the ray casts and the shape casts walk, together with the handle of the current one.
//
// Rules for callers:
// - Whoever creates the resource fills it; nothing here creates or fills it. The records are
//   rebuilt by their owner on the main lane between steps, never while queries run.
// - physics_world_from_ecs and physics_world_resolve may run on any lane at once; they read the
//   resource and write nothing but a process-wide cache of its id.
// - A returned pointer stays valid until the record array changes (an add grows it, a remove
//   moves the last record): resolve again each frame rather than keeping it.
// - A stale, empty or foreign handle resolves to null, and every query over a null world returns
//   at once with 0 and no callback.
#pragma once
#include "engine/physics/physics_query.h"
#include "lib/handle.h"

struct EcsWorld;

// A physics-world record: 240 bytes with its collision layer at the start; the bytes after the
// layer belong to whoever fills the resource.
struct PhysicsWorldRecord {
    PhysicsWorld layer;
    u8 owner_data[240 - sizeof(PhysicsWorld)];
};
static_assert(sizeof(PhysicsWorldRecord) == 240 && offsetof(PhysicsWorldRecord, layer) == 0,
              "physics-world records are 240 bytes");

struct EcsPhysicsWorld {
    HandleArray<PhysicsWorldRecord> worlds;
    Handle current;
};

// The layer of the resource's current record; null without the resource or for a stale handle.
PhysicsWorld* physics_world_from_ecs(EcsWorld* w);
// Null when the handle's generation is 0, its slot is not below the slot count, or the slot's
// generation differs; otherwise the layer of the record the slot names.
PhysicsWorld* physics_world_resolve(EcsWorld* w, u64 handle);
