// Triangle-mesh collider: a static mesh cooked into one relocatable blob holding the arrays of a
// one-cell collision layer over its triangles (sorted by the min x of their boxes, with an
// implicit interval tree) and the mesh's local bounds; box queries in the mesh's local frame
// report the triangles whose boxes overlap.
//
// A triangle's place in the sorted arrays is its "mesh triangle index", which queries report;
// `ids` maps it back to the input triangle number.
//
// Rules for callers:
// - Cooking runs on one lane with that lane's temp arena; the blob is one block from the caller's
//   allocator, owned by the caller, and must outlive every collider pointing at it.
// - The blob holds no pointers: it may be copied or moved as one block (16-byte aligned).
// - Triangles with a vertex that is not finite are left out of the blob (one WARN line a cook).
// - A finished blob is read only; queries run on any lanes at once.
#pragma once
#include "engine/physics/physics_shapes.h"
#include "lib/blob_asset.h"

struct MeshColliderBlob {
    BlobPtr min_x;      // "f32": min x of each triangle's box, ascending
    BlobPtr max_x;      // "f32"
    BlobPtr yz;         // "v4": {min y, min z, -max y, -max z}
    BlobPtr nodes;      // "IntervalTreeNode", heap order
    BlobPtr triangles;  // "TriangleCollider"
    BlobPtr ids;        // "i32": input triangle number
    v3 bounds_min;      // over the vertices of the cooked triangles
    v3 bounds_max;
};
static_assert(sizeof(MeshColliderBlob) == 120 && offsetof(MeshColliderBlob, bounds_min) == 96,
              "MeshColliderBlob root is 120 bytes");
REFLECT_DECLARE(MeshColliderBlob);

// Triangle t uses vertices indices[3t], indices[3t + 1], indices[3t + 2] as points a, b, c.
MeshColliderBlob* mesh_collider_cook(const v3* vertices, const i32* indices, i32 triangle_count, Allocator* a);

// Result 0 stops the query at once.
typedef i32 (*MeshColliderQueryFn)(i32 mesh_triangle, void* user);
// Calls fn for every triangle whose box overlaps the local box (closed on all axes), once each.
void mesh_collider_query_aabb(const MeshColliderBlob* blob, const f32 local_box[6], MeshColliderQueryFn fn, void* user);
// The box in the mesh's local frame that holds the given world box, for a mesh posed at pos, rot, scale.
f32* mesh_collider_local_aabb(f32 out[6], const f32 world_box[6], v3 pos, quat rot, f32 scale);
