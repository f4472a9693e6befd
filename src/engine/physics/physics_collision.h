// Collision core: the contact of two posed colliders within a distance bound, the one contact
// generator of the engine. It brings the pair into the local frame of one of the shapes, hands it
// to one pair routine by kind (physics_pairs.h, physics_convex.h, the terrain and mesh routines
// below), and returns one world-space PhysicsContact.
//
// Conventions:
// - Shape A comes first: normal_a points from A toward B; a negative distance is an overlap.
// - Poses follow physics_point_to_world: position, rotation (normalized on use; zero length maps
//   every vector to zero) and one uniform scale.
// - Moving a shape into another's frame multiplies its lengths by its own scale over the frame's
//   scale and divides the bound by the frame's scale; the distance coming back is scaled back.
//
// Rules for callers:
// - Pure functions: no globals, no locks, no allocation except the convex distance routine's
//   working storage in a temp scope of the calling thread's scratch arena. Any lane, any time.
// - On 0 the output record is left untouched; on 1 it is written whole.
// - A scale that is not positive, normal (not subnormal) and finite on either side gives 0; a
//   contact whose record would not be finite (sizes too far apart for f32) is not reported.
#pragma once
#include "engine/physics/physics_shapes.h"

struct PhysicsContact {
    v3 point_a;   // on A: nearest to B, or A's deepest point inside B
    v3 point_b;   // on B
    v3 normal_a;  // A's outward normal at its contact feature, from A toward B
    v3 normal_b;  // B's own outward normal at point_b
    f32 distance;  // signed separation; negative = overlap depth
    u32 triangle;  // index into a mesh collider's triangles; 0xFFFFFFFF when not from a mesh
    u16 feature_a;  // box feature id (physics_box_feature_id); 0 for other shapes
    u16 feature_b;
};
static_assert(sizeof(PhysicsContact) == 60 && offsetof(PhysicsContact, distance) == 48 &&
                  offsetof(PhysicsContact, feature_b) == 58,
              "PhysicsContact is 4-byte fields without gaps");

enum { PHYSICS_NO_TRIANGLE = 0xFFFFFFFFu };

// rotate(conjugate of q, point - position) / scale.
v3 physics_point_to_local(v3 point, v3 pos, quat rot, f32 scale);
v3 physics_rotate_vector(quat rot, v3 v);
// Moves a record held in a shape's local frame into world space (distance already scaled).
void physics_contact_to_world(PhysicsContact* c, v3 pos, quat rot, f32 scale);

i32 physics_contact_core(const Collider* a, v3 pos_a, quat rot_a, f32 scale_a, const Collider* b, v3 pos_b,
                         quat rot_b, f32 scale_b, f32 max_distance, PhysicsContact* out);

// Terrain and mesh contacts: the shape posed in the terrain's or mesh's local frame against every
// candidate triangle through the core, keeping the closest (ties: the first visited). The record
// has the moved shape first.
i32 physics_contact_vs_terrain(const Collider* shape, v3 pos, quat rot, f32 scale, const TerrainCollider* terrain,
                               f32 bound, PhysicsContact* out);
i32 physics_contact_vs_mesh(const Collider* shape, v3 pos, quat rot, f32 scale, const MeshColliderBlob* mesh,
                            f32 bound, PhysicsContact* out);

// Search state of one terrain or mesh contact call.
struct PhysicsTriangleSearch {
    const Collider* shape;
    v3 pos;
    quat rot;
    f32 scale;
    f32 bound;
    v3 centre;  // terrain: centre of the shape's box in the terrain frame
    const TerrainCollider* terrain;
    const TriangleCollider* triangles;  // mesh
    u32 triangle_count;
    PhysicsContact kept;
    b32 found;
};
struct TerrainBlock;
void physics_terrain_contact_cells(const TerrainBlock* block, u64 cells, void* search);
i32 physics_contact_vs_terrain_triangle(PhysicsTriangleSearch* s, v3 p0, v3 p1, v3 p2, PhysicsContact* out);
i32 physics_mesh_contact_triangle(i32 triangle, void* search);
