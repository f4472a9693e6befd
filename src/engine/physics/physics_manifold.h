// Contact manifolds: the collision core reports one closest-feature contact for a pair of posed
// shapes; a resting box needs more. Two boxes get up to four points (their facing faces clipped
// against each other, then reduced), a box and a capsule up to three (the capsule's segment
// clipped against the box face), every other pair the core's one point. Also the contact cache's
// entry and the test that lets a step rebuild a manifold from it when the bodies barely moved.
//
// Point feature ids: the high byte names A's feature, the low byte B's. Per shape: 0x01 the face
// chosen for the manifold, 0x10 + k corner k of that face (a capsule: end k of its segment),
// 0x20 + k edge or side plane k of that face (a capsule: 0x20 its segment). The core's own point
// has id 0.
//
// Contact fields: the core's point_a, point_b, normal_a (A's outward normal) and normal_b (B's
// outward normal, from B towards A) and distance (negative when overlapping). A manifold's normal
// points from B towards A; a point lies on B's surface, and A's surface point is
// position + normal * separation.
//
// Everything works in fixed local storage: nothing is allocated, any thread may call.
#pragma once
#include "engine/physics/physics_collision.h"

enum { PHYSICS_MANIFOLD_CAPACITY = 32, PHYSICS_CACHED_POINTS = 4, PHYSICS_CACHED_IMPULSES = 8 };

struct ManifoldPoint {
    v3 position;     // world, on B's surface
    f32 separation;  // along the normal from B's point to A's surface; negative when overlapping
    u16 feature_id;
};

struct ContactManifold {
    v3 normal;  // world, unit, from B towards A
    u32 point_count;
    ManifoldPoint points[PHYSICS_MANIFOLD_CAPACITY];  // further points are dropped
};

// A face of a box in the box's frame: points p on it satisfy normal . p + offset = 0; p lies
// strictly inside side k when side_normals[k] . p < side_offsets[k].
struct BoxFace {
    v3 normal;
    f32 offset;
    v3 corners[4];
    v3 side_normals[4];
    f32 side_offsets[4];
};

struct CachedImpulse {
    u16 feature_id;
    f32 normal_impulse;
    f32 tangent_impulse[2];
};

struct CachedPoint {
    v3 local_a;  // point + normal * separation - A's centre of mass, world orientation when stored
    v3 local_b;  // point - B's centre of mass
    f32 separation;
    u16 feature_id;
};

// The contact cache's entry: the container's key and words (frame, frozen), warm-start impulses
// and the manifold as stored with the poses of the step that last ran the narrow phase.
struct ContactCacheEntry {
    u64 id_a;
    u64 id_b;
    u32 frame;
    u32 impulse_count;  // at most 8
    u32 frozen;
    u32 color;
    CachedImpulse impulses[PHYSICS_CACHED_IMPULSES];
    quat rotation_a;
    quat rotation_b;       // identity for a partner that does not move
    v3 relative_position;  // B's centre minus A's, in A's frame (conj(rotation_a))
    v3 normal;
    i32 touching;  // 1 when a stored point had a negative separation
    u8 point_count;  // 0: nothing cached
    CachedPoint points[PHYSICS_CACHED_POINTS];
};
static_assert(sizeof(ContactCacheEntry) == 352 && offsetof(ContactCacheEntry, frame) == 16 &&
                  offsetof(ContactCacheEntry, frozen) == 24,
              "ContactCacheEntry is the 352-byte contact cache entry");

struct PhysicsPose {
    v3 center;
    quat orientation;
};

v3 physics_box_face_normal(u32 face);  // 0 +x, 1 +y, 2 +z, 3 -x, 4 -y, 5 -z; above 5: +y
// The face of the box whose outward normal has the largest component along d (box frame).
BoxFace* physics_box_support_face(BoxFace* out, v3 center, v3 half, v3 d);

ContactManifold* physics_manifold_build(ContactManifold* out, const Collider* a, v3 pos_a, quat rot_a, f32 scale_a,
                                        const Collider* b, v3 pos_b, quat rot_b, f32 scale_b,
                                        const PhysicsContact* core);
// Boxes as (center, half) in their collider frame, posed and already scaled.
ContactManifold* physics_manifold_box_box(ContactManifold* out, v3 center_a, v3 half_a, v3 pos_a, quat rot_a,
                                          v3 center_b, v3 half_b, v3 pos_b, quat rot_b, const PhysicsContact* core);
// The box first; capsule ends in world space. normal: the output normal; core_point and
// core_separation: the core's point on the capsule side and its separation.
ContactManifold* physics_manifold_box_capsule(ContactManifold* out, v3 center, v3 half, v3 pos, quat rot, v3 capsule_a,
                                              v3 capsule_b, f32 radius, v3 normal, v3 core_point,
                                              f32 core_separation);
// Keeps 4 points spread over the manifold when it has 5 or more.
void physics_manifold_reduce(ContactManifold* m);
// 1 and the manifold rebuilt from the entry when neither body turned or moved much since it was
// stored; 0 otherwise.
i32 physics_manifold_reuse(const ContactCacheEntry* entry, f32 tolerance, const PhysicsPose* a, const PhysicsPose* b,
                           f32 radius, ContactManifold* out);
