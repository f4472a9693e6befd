// Sweeps: a collider moving by translation (no turn) from a start to a target position against a
// fixed collider, to its first contact; and the world queries built on them, the shape cast and
// the contact query.
//
// Sweeps report only contacts that begin during the move: shapes that already overlap at the
// start give no hit, and shapes touching at the start count only when the motion heads into the
// fixed shape. Pure functions; the world queries follow the rules of physics_query.h.
#pragma once
#include "engine/physics/physics_query.h"

struct PhysicsShapeHit {
    v3 point;      // box and triangle pairs: on the struck collider; rounded pairs: on the moving one
    v3 normal_a;   // from the moving collider toward the struck one
    v3 normal_b;   // the struck collider's normal toward the moving one
    f32 distance;  // world travel from the start until the touch
    u32 feature;   // terrain feature id or mesh triangle index; 0xFFFFFFFF otherwise
};

// Shape-pair sweeps: A (its shape record, start position, rotation and scale) moves to end_a
// without turning; B stays at its pose. 1 when A touches B within the travel, with point (on A at
// the impact pose), both normals and distance written (not feature); 0 leaves hit untouched. Every
// pair with a sphere or capsule against a sphere, capsule, box or triangle has one; the dispatcher
// picks it by the two collider types and gives 0 for other pairs.
i32 physics_pair_dispatch(const Collider* a, const v3* pos_a, const quat* rot_a, f32 scale_a, const v3* end_a,
                          const Collider* b, const v3* pos_b, const quat* rot_b, f32 scale_b, PhysicsShapeHit* hit);
i32 physics_sweep_sphere_sphere(const SphereCollider* a, const v3* pos_a, const quat* rot_a, f32 scale_a,
                                const v3* end_a, const SphereCollider* b, const v3* pos_b, const quat* rot_b,
                                f32 scale_b, PhysicsShapeHit* hit);
i32 physics_sweep_sphere_capsule(const SphereCollider* a, const v3* pos_a, const quat* rot_a, f32 scale_a,
                                 const v3* end_a, const CapsuleCollider* b, const v3* pos_b, const quat* rot_b,
                                 f32 scale_b, PhysicsShapeHit* hit);
i32 physics_sweep_sphere_box(const SphereCollider* a, const v3* pos_a, const quat* rot_a, f32 scale_a,
                             const v3* end_a, const BoxCollider* b, const v3* pos_b, const quat* rot_b, f32 scale_b,
                             PhysicsShapeHit* hit);
i32 physics_sweep_sphere_triangle(const SphereCollider* a, const v3* pos_a, const quat* rot_a, f32 scale_a,
                                  const v3* end_a, const TriangleCollider* b, const v3* pos_b, const quat* rot_b,
                                  f32 scale_b, PhysicsShapeHit* hit);
i32 physics_sweep_capsule_sphere(const CapsuleCollider* a, const v3* pos_a, const quat* rot_a, f32 scale_a,
                                 const v3* end_a, const SphereCollider* b, const v3* pos_b, const quat* rot_b,
                                 f32 scale_b, PhysicsShapeHit* hit);
i32 physics_sweep_capsule_capsule(const CapsuleCollider* a, const v3* pos_a, const quat* rot_a, f32 scale_a,
                                  const v3* end_a, const CapsuleCollider* b, const v3* pos_b, const quat* rot_b,
                                  f32 scale_b, PhysicsShapeHit* hit);
// Capsule against a box or triangle (either order): shapes touching at the start give 0.
i32 physics_sweep_capsule_box(const CapsuleCollider* a, const v3* pos_a, const quat* rot_a, f32 scale_a,
                              const v3* end_a, const BoxCollider* b, const v3* pos_b, const quat* rot_b, f32 scale_b,
                              PhysicsShapeHit* hit);
i32 physics_sweep_capsule_triangle(const CapsuleCollider* a, const v3* pos_a, const quat* rot_a, f32 scale_a,
                                   const v3* end_a, const TriangleCollider* b, const v3* pos_b, const quat* rot_b,
                                   f32 scale_b, PhysicsShapeHit* hit);
i32 physics_sweep_box_sphere(const BoxCollider* a, const v3* pos_a, const quat* rot_a, f32 scale_a,
                             const v3* end_a, const SphereCollider* b, const v3* pos_b, const quat* rot_b, f32 scale_b,
                             PhysicsShapeHit* hit);
i32 physics_sweep_box_capsule(const BoxCollider* a, const v3* pos_a, const quat* rot_a, f32 scale_a,
                              const v3* end_a, const CapsuleCollider* b, const v3* pos_b, const quat* rot_b, f32 scale_b,
                              PhysicsShapeHit* hit);
i32 physics_sweep_triangle_sphere(const TriangleCollider* a, const v3* pos_a, const quat* rot_a, f32 scale_a,
                                  const v3* end_a, const SphereCollider* b, const v3* pos_b, const quat* rot_b,
                                  f32 scale_b, PhysicsShapeHit* hit);
i32 physics_sweep_triangle_capsule(const TriangleCollider* a, const v3* pos_a, const quat* rot_a, f32 scale_a,
                                   const v3* end_a, const CapsuleCollider* b, const v3* pos_b, const quat* rot_b,
                                   f32 scale_b, PhysicsShapeHit* hit);
// One moving collider against one fixed collider of any kind.
i32 physics_sweep_vs_collider(const Collider* a, const v3* start, const quat* rot_a, f32 scale_a, const v3* target,
                              const Collider* b, const v3* pos_b, const quat* rot_b, f32 scale_b, PhysicsShapeHit* out);
// Sweeps against heightfield terrain and cooked meshes: the candidate triangles swept one by one,
// the nearest kept (ties: the first visited); the terrain's hit normal is corrected on seams that
// are not sharp so that sliding shapes do not catch on them.
i32 physics_sweep_vs_terrain(const Collider* a, const v3* start, const quat* rot_a, f32 scale_a, const v3* target,
                             const Collider* b, const v3* pos_b, const quat* rot_b, f32 scale_b, PhysicsShapeHit* out);
i32 physics_sweep_vs_mesh(const Collider* a, const v3* start, const quat* rot_a, f32 scale_a, const v3* target,
                          const Collider* b, const v3* pos_b, const quat* rot_b, f32 scale_b, PhysicsShapeHit* out);
struct TerrainBlock;
void physics_terrain_sweep_cells(const TerrainBlock* block, u64 cells, void* context);
i32 physics_mesh_sweep_triangle(i32 triangle, void* context);
// Entry parameter of origin + t dir into the box, or 3.4028235e38 for a miss (negative inside).
f32 physics_ray_box_entry(v3 origin, v3 dir, v3 box_min, v3 box_max);
// Normal of the terrain triangle across edge 0..2 of a triangle; zero when there is none.
v3* terrain_collider_edge_neighbour_normal(v3* out, const TerrainCollider* terrain, i32 row, i32 col, u32 diagonal,
                                           u32 triangle, u32 edge);
// The face normal unless the point lies on a sharp edge or corner, where the proposed one stays.
v3* physics_contact_normal_filter(v3* out, const f32 triangle[9], v3 face_normal, u32 sharp_edges, v3 point,
                                  v3 proposed);

// The first collider of the world the moving collider strikes (equal distances: the first
// visited); hit and id required.
i32 physics_shape_cast(const Collider* c, const v3* pos, const quat* rot, f32 scale, const v3* target,
                       const PhysicsWorld* world, u64 filter, PhysicsShapeHit* hit, u32* id);
// The nearest or deepest contact within the margin (equal distances: the last visited).
i32 physics_shape_contact(const Collider* c, const v3* pos, const quat* rot, f32 scale, const PhysicsWorld* world,
                          f32 margin, u64 filter, PhysicsContact* contact, u32* id);
