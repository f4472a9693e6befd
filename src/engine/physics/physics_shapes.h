// Collider shapes: the one shape record of the engine (Collider), the posed row that layers,
// the rigid-body step and the queries hand around (ColliderBody), the filter word, the pose rule
// and the world box of a posed collider.
//
// Rules for callers:
// - Every function here is pure: no globals, no allocation; any lane may call it at any time.
// - A Collider's union is chosen by `type`; writers of a smaller member zero the rest of it.
// - Terrain arrays and mesh blobs are not owned by the Collider: whoever built them keeps them
//   alive as long as any collider points at them. A file never carries them: a collider over a
//   terrain or a mesh is not saved, and its owner builds it again after a load.
// - A rotation need not be normalized: it is normalized on every use, and a zero-length
//   rotation maps every vector to zero (the shape collapses onto `pos`).
// - Boxes are six f32: min x, min y, min z, max x, max y, max z.
#pragma once
#include "lib/reflect.h"
#include "lib/vec_math.h"

enum ColliderType : u32 {
    ColliderType_Sphere = 0,
    ColliderType_Capsule = 1,
    ColliderType_Box = 2,
    ColliderType_Triangle = 3,
    ColliderType_Terrain = 4,
    ColliderType_TriMesh = 5,
};

struct SphereCollider {
    v3 center;
    f32 radius;
};
// The segment from point_a to point_b swept by the radius.
struct CapsuleCollider {
    v3 point_a;
    f32 radius;
    v3 point_b;
};
// Axis-aligned in the collider's local frame.
struct BoxCollider {
    v3 center;
    v3 half_size;
};
struct TriangleCollider {
    v3 point_a;
    v3 point_b;
    v3 point_c;
};

struct TerrainBlock;
struct MeshColliderBlob;

// A heightfield of rows x cols cells over (rows + 1) x (cols + 1) i16 samples, with its block
// pyramid (physics_terrain.h holds the meaning of every field). Each pointer sits in an 8-byte
// slot, so that the record, and with it every Collider and ColliderBody, has one layout on 32- and
// 64-bit targets and collider rows can be cooked; the pointers themselves are never written.
struct TerrainCollider {
    union { const i16* heights; u64 heights_slot; };
    union { TerrainBlock* patches; u64 patches_slot; };
    union { TerrainBlock* tiles; u64 tiles_slot; };
    union { TerrainBlock* quarters; u64 quarters_slot; };
    union { TerrainBlock* sections; u64 sections_slot; };
    i32 rows;
    i32 cols;
    i32 patches_per_row;
    i32 tiles_per_row;
    i32 quarters_per_row;
    i32 sections_per_row;
    i32 patch_rows;
    i32 tile_rows;
    i32 quarter_rows;
    i32 section_rows;
    v3 scale;
};

struct Collider {
    u32 type;  // ColliderType
    union {
        SphereCollider sphere;
        CapsuleCollider capsule;
        BoxCollider box;
        TriangleCollider triangle;
        TerrainCollider terrain;
        const MeshColliderBlob* trimesh;
    };
};

// category: the bits this body is; mask: the bits it collides with; group 0 = no group.
struct PhysicsFilter {
    u32 category;
    u32 mask;
    i32 group;
};

struct ColliderBody {
    Collider collider;
    v3 pos;
    quat rot;
    f32 scale;
    PhysicsFilter filter;
};

static_assert(sizeof(SphereCollider) == 16 && sizeof(CapsuleCollider) == 28 && sizeof(BoxCollider) == 24 &&
                  sizeof(TriangleCollider) == 36,
              "shape records keep their sizes");
static_assert(sizeof(TerrainCollider) == 96 && alignof(TerrainCollider) == 8, "TerrainCollider is 96 bytes");
static_assert(sizeof(Collider) == 104 && alignof(Collider) == 8 && offsetof(Collider, sphere) == 8,
              "Collider is 104 bytes");
static_assert(sizeof(PhysicsFilter) == 12, "PhysicsFilter is 12 bytes");
static_assert(sizeof(ColliderBody) == 152 && alignof(ColliderBody) == 8 && offsetof(ColliderBody, pos) == 104 &&
                  offsetof(ColliderBody, rot) == 116 && offsetof(ColliderBody, scale) == 132 &&
                  offsetof(ColliderBody, filter) == 136,
              "ColliderBody is 152 bytes");

REFLECT_DECLARE(SphereCollider);
REFLECT_DECLARE(CapsuleCollider);
REFLECT_DECLARE(BoxCollider);
REFLECT_DECLARE(TriangleCollider);
REFLECT_DECLARE(TerrainCollider);
REFLECT_DECLARE(Collider);
REFLECT_DECLARE(PhysicsFilter);
REFLECT_DECLARE(ColliderBody);
extern const EnumDesc ColliderType_enum;

// The normalized rotation: q / sqrt(|q|^2), or the zero quaternion when |q|^2 is not above 0.
quat physics_quat_normalize(quat q);
// Rotates v by an already normalized rotation (zero rotation: the zero vector).
v3 physics_rotate(quat unit, v3 v);
// pos + R(scale * point), R the normalized rot.
v3 physics_point_to_world(v3 point, v3 pos, quat rot, f32 scale);
// Half extents in world axes of a box with local half extents `half` turned by rot.
v3* physics_box_world_extent(v3* out, v3 half, quat rot);
f32* physics_collider_aabb(f32 out[6], const Collider* collider, v3 pos, quat rot, f32 scale);
f32* physics_terrain_aabb(f32 out[6], const TerrainCollider* terrain, v3 pos, quat rot, f32 scale);
f32* physics_mesh_aabb(f32 out[6], const MeshColliderBlob* blob, v3 pos, quat rot, f32 scale);

// Filter words: category in the low half, mask in the high half (the first eight bytes of a
// PhysicsFilter). A word with both halves zero stands for category 1, mask 0xFFFFFFFF.
u64 physics_filter_word(const PhysicsFilter* f);
u64 physics_filter_normalize(u64 word);
// The form layers store: normalized, then halves swapped (mask low, category high).
u64 physics_filter_stored(u64 word);
// Pair acceptance of two rows from their stored words and groups: equal non-zero groups decide
// (negative rejects, positive accepts); otherwise category against mask both ways.
b32 physics_pair_accepted(u64 stored_a, i32 group_a, u64 stored_b, i32 group_b);
