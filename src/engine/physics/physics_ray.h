// Ray against one collider: the first point where a segment from start to end meets a posed
// Collider of any kind, terrain and triangle meshes included, as a world-space PhysicsRayHit.
// Each kind is tested in the collider's local frame and the hit carried back.
//
// Pure functions on stack data; any thread. A scale that is not positive, normal and finite gives no hit.
#pragma once
#include "engine/physics/physics_segment.h"

// 1 and the world-space hit, or 0 with hit untouched. feature: the mesh triangle index for a
// triangle-mesh collider, 0xFFFFFFFF otherwise (terrain included).
i32 physics_ray_vs_collider(const v3* start, const v3* end, const Collider* collider, const v3* pos, const quat* rot,
                            f32 scale, PhysicsRayHit* hit);
// Local-frame kind tests; the segment is a start and a displacement, except for the terrain.
i32 physics_segment_vs_box(const v3* s, const v3* d, const BoxCollider* box, PhysicsRayHit* hit);
i32 physics_segment_vs_triangle(const v3* s, const v3* d, const TriangleCollider* tri, PhysicsRayHit* hit);
i32 physics_segment_vs_terrain(const v3* s, const v3* e, const TerrainCollider* terrain, PhysicsRayHit* hit);
