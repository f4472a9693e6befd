/*
 * Poses collider shapes into world space, bounds them with world axis-aligned boxes, builds and
 * compares collision filter words, and registers reflection descriptions of the collider records.
 * Every posing path normalizes the rotation with physics_quat_normalize and rotates with
 * physics_rotate. Local half extents become world half extents through physics_box_world_extent,
 * and box_from_center then writes the six-float box. physics_collider_aabb dispatches on the
 * collider type and sends terrain and mesh colliders through posed_local_box over their local
 * bounds. Filter words pass from physics_filter_word through physics_filter_normalize and
 * physics_filter_stored into physics_pair_accepted.
 */
#include "engine/physics/physics_shapes.h"

#include "engine/physics/physics_mesh.h"
#include "engine/physics/physics_terrain.h"

quat physics_quat_normalize(quat q) {
    f32 n = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
    // The negated test also catches a NaN squared length, so a zero rotation and a NaN rotation
    // both give the zero quaternion instead of dividing by zero.
    if (!(n > 0.0f)) return quat{0.0f, 0.0f, 0.0f, 0.0f};
    f32 len = __builtin_sqrtf(n);
    return quat{q.x / len, q.y / len, q.z / len, q.w / len};
}

v3 physics_rotate(quat unit, v3 v) { return quat_rotate(unit, v); }

v3 physics_point_to_world(v3 point, v3 pos, quat rot, f32 scale) {
    return v3_add(pos, physics_rotate(physics_quat_normalize(rot), v3_scale(point, scale)));
}

// Sums the absolute world components of the three rotated half axes, which gives the tightest
// world box around the turned box. For example, half (1, 2, 0) turned 90 degrees about z gives
// axes (0, 1, 0) and (-2, 0, 0), so the extents are (2, 1, 0).
v3* physics_box_world_extent(v3* out, v3 half, quat rot) {
    quat q = physics_quat_normalize(rot);
    v3 ax = physics_rotate(q, v3{half.x, 0.0f, 0.0f});
    v3 ay = physics_rotate(q, v3{0.0f, half.y, 0.0f});
    v3 az = physics_rotate(q, v3{0.0f, 0.0f, half.z});
    *out = v3{__builtin_fabsf(ax.x) + __builtin_fabsf(ay.x) + __builtin_fabsf(az.x),
              __builtin_fabsf(ax.y) + __builtin_fabsf(ay.y) + __builtin_fabsf(az.y),
              __builtin_fabsf(ax.z) + __builtin_fabsf(ay.z) + __builtin_fabsf(az.z)};
    return out;
}

// Writes min x, y, z and then max x, y, z as c minus e and c plus e; each min stays at most its
// max only while every component of e is non-negative.
static f32* box_from_center(f32 out[6], v3 c, v3 e) {
    out[0] = c.x - e.x;
    out[1] = c.y - e.y;
    out[2] = c.z - e.z;
    out[3] = c.x + e.x;
    out[4] = c.y + e.y;
    out[5] = c.z + e.z;
    return out;
}

// A local box [lo, hi] posed like a box collider: center and half size scaled by s.
static f32* posed_local_box(f32 out[6], v3 lo, v3 hi, v3 pos, quat rot, f32 s) {
    // The scale applies to the center as well as to the half size. A span [2, 4] on one axis with
    // s = 2 becomes center 6 and half 2, so [4, 8], before the pose turns and moves it.
    v3 center = v3_scale(v3_scale(v3_add(lo, hi), 0.5f), s);
    v3 half = v3_scale(v3_scale(v3_sub(hi, lo), 0.5f), s);
    v3 c = v3_add(pos, physics_rotate(physics_quat_normalize(rot), center));
    v3 e;
    // The raw rot is passed here because physics_box_world_extent normalizes it itself.
    physics_box_world_extent(&e, half, rot);
    return box_from_center(out, c, e);
}

f32* physics_terrain_aabb(f32 out[6], const TerrainCollider* t, v3 pos, quat rot, f32 scale) {
    // Starting from the widest empty range lets the first value read set both bounds.
    i32 hmin = 0x7FFFFFFF, hmax = -0x7FFFFFFF - 1;
    // When the patch level exists, only patch_rows x patches_per_row min/max pairs are read
    // instead of every height sample.
    if (t->patches && t->patch_rows > 0 && t->patches_per_row > 0) {
        i32 n = t->patch_rows * t->patches_per_row;
        for (i32 i = 0; i < n; ++i) {
            hmin = KX_MIN(hmin, (i32)t->patches[i].min);
            hmax = KX_MAX(hmax, (i32)t->patches[i].max);
        }
    } else {
        // The grid has (rows + 1) x (cols + 1) samples, counted in 64 bits so the product cannot
        // overflow i32; rows = 2 and cols = 3 give 12 samples. Nothing is read when heights is
        // null.
        i64 n = (i64)(t->rows + 1) * (i64)(t->cols + 1);
        for (i64 i = 0; i < n && t->heights; ++i) {
            hmin = KX_MIN(hmin, (i32)t->heights[i]);
            hmax = KX_MAX(hmax, (i32)t->heights[i]);
        }
    }
    // The local box spans x from 0 to cols cells and z from 0 to rows cells, with integer heights
    // scaled by scale.y.
    v3 lo = {0.0f, (f32)hmin * t->scale.y, 0.0f};
    v3 hi = {(f32)t->cols * t->scale.x, (f32)hmax * t->scale.y, (f32)t->rows * t->scale.z};
    return posed_local_box(out, lo, hi, pos, rot, scale);
}

f32* physics_mesh_aabb(f32 out[6], const MeshColliderBlob* blob, v3 pos, quat rot, f32 scale) {
    return posed_local_box(out, blob->bounds_min, blob->bounds_max, pos, rot, scale);
}

f32* physics_collider_aabb(f32 out[6], const Collider* c, v3 pos, quat rot, f32 scale) {
    switch (c->type) {
        case ColliderType_Sphere: {
            v3 p = physics_point_to_world(c->sphere.center, pos, rot, scale);
            // Only the radius still needs the scale, because the posed center already carries it
            // and a sphere's box does not change under rotation.
            f32 r = scale * c->sphere.radius;
            return box_from_center(out, p, v3{r, r, r});
        }
        case ColliderType_Capsule: {
            v3 a = physics_point_to_world(c->capsule.point_a, pos, rot, scale);
            v3 b = physics_point_to_world(c->capsule.point_b, pos, rot, scale);
            // The box around the two posed endpoints, grown by the radius on every side, bounds
            // the whole capsule.
            f32 r = scale * c->capsule.radius;
            out[0] = __builtin_fminf(a.x, b.x) - r;
            out[1] = __builtin_fminf(a.y, b.y) - r;
            out[2] = __builtin_fminf(a.z, b.z) - r;
            out[3] = __builtin_fmaxf(a.x, b.x) + r;
            out[4] = __builtin_fmaxf(a.y, b.y) + r;
            out[5] = __builtin_fmaxf(a.z, b.z) + r;
            return out;
        }
        case ColliderType_Box: {
            v3 p = physics_point_to_world(c->box.center, pos, rot, scale);
            v3 e;
            // The half size is scaled before it is turned into world extents, while the center is
            // posed separately.
            physics_box_world_extent(&e, v3_scale(c->box.half_size, scale), rot);
            return box_from_center(out, p, e);
        }
        case ColliderType_Triangle: {
            v3 p[3] = {physics_point_to_world(c->triangle.point_a, pos, rot, scale),
                       physics_point_to_world(c->triangle.point_b, pos, rot, scale),
                       physics_point_to_world(c->triangle.point_c, pos, rot, scale)};
            // Seeding min and max with the first vertex lets the loop fold in only the other two.
            out[0] = out[3] = p[0].x;
            out[1] = out[4] = p[0].y;
            out[2] = out[5] = p[0].z;
            for (u32 i = 1; i < 3; ++i) {
                out[0] = __builtin_fminf(out[0], p[i].x);
                out[1] = __builtin_fminf(out[1], p[i].y);
                out[2] = __builtin_fminf(out[2], p[i].z);
                out[3] = __builtin_fmaxf(out[3], p[i].x);
                out[4] = __builtin_fmaxf(out[4], p[i].y);
                out[5] = __builtin_fmaxf(out[5], p[i].z);
            }
            return out;
        }
        case ColliderType_Terrain: return physics_terrain_aabb(out, &c->terrain, pos, rot, scale);
        case ColliderType_TriMesh: return physics_mesh_aabb(out, c->trimesh, pos, rot, scale);
        // An unknown type gets an all-zero box at the origin, so out is never left unwritten.
        default:
            for (u32 i = 0; i < 6; ++i) out[i] = 0.0f;
            return out;
    }
}

u64 physics_filter_word(const PhysicsFilter* f) { return (u64)f->category | ((u64)f->mask << 32); }

// Only the all-zero word counts as unset and becomes category 1 with mask 0xFFFFFFFF. A word with
// just one zero half is kept as it is.
u64 physics_filter_normalize(u64 word) { return word == 0 ? (1ull | (0xFFFFFFFFull << 32)) : word; }

// The swap lets the pair test set one row's mask against the other's category with a single shift.
// Category 2 with mask 4 is stored as 4 | 2 << 32.
u64 physics_filter_stored(u64 word) {
    u64 n = physics_filter_normalize(word);
    return (n >> 32) | (n << 32);
}

b32 physics_pair_accepted(u64 stored_a, i32 group_a, u64 stored_b, i32 group_b) {
    // A shared non-zero group overrides the bits: a positive group accepts and a negative group
    // rejects. Otherwise, a with category 2 and mask 4 and b with category 4 and mask 2 pass both
    // tests, while b with mask 1 fails.
    if (group_a == group_b && group_a != 0) return group_a > 0;
    // Stored words hold the mask low and the category high: mask of one against category of the other.
    return (stored_a & (stored_b >> 32)) != 0 && (stored_b & (stored_a >> 32)) != 0;
}

// Reflection.
static const FieldDesc SphereCollider_fields[] = {
    REFLECT_FIELD(SphereCollider, center, FIELD_KIND_VEC3),
    REFLECT_FIELD(SphereCollider, radius, FIELD_KIND_F32),
};
// The Collider union table below refers to the type this registers.
REFLECT_TYPE(SphereCollider, SphereCollider_fields);

// The fields are listed in declaration order, with radius between the two points, matching the
// 28-byte record.
static const FieldDesc CapsuleCollider_fields[] = {
    REFLECT_FIELD(CapsuleCollider, point_a, FIELD_KIND_VEC3),
    REFLECT_FIELD(CapsuleCollider, radius, FIELD_KIND_F32),
    REFLECT_FIELD(CapsuleCollider, point_b, FIELD_KIND_VEC3),
};
REFLECT_TYPE(CapsuleCollider, CapsuleCollider_fields);

static const FieldDesc BoxCollider_fields[] = {
    REFLECT_FIELD(BoxCollider, center, FIELD_KIND_VEC3),
    REFLECT_FIELD(BoxCollider, half_size, FIELD_KIND_VEC3),
};
REFLECT_TYPE(BoxCollider, BoxCollider_fields);

static const FieldDesc TriangleCollider_fields[] = {
    REFLECT_FIELD(TriangleCollider, point_a, FIELD_KIND_VEC3),
    REFLECT_FIELD(TriangleCollider, point_b, FIELD_KIND_VEC3),
    REFLECT_FIELD(TriangleCollider, point_c, FIELD_KIND_VEC3),
};
REFLECT_TYPE(TriangleCollider, TriangleCollider_fields);

// The pointer slots are run-time state: marked never saved, which also makes a collider that
// selects the terrain member one that files cannot carry (type_value_runtime_member).
static const FieldDesc TerrainCollider_fields[] = {
    reflect_no_save(REFLECT_FIELD(TerrainCollider, heights, FIELD_KIND_UNKNOWN)),
    reflect_no_save(REFLECT_FIELD(TerrainCollider, patches, FIELD_KIND_UNKNOWN)),
    reflect_no_save(REFLECT_FIELD(TerrainCollider, tiles, FIELD_KIND_UNKNOWN)),
    reflect_no_save(REFLECT_FIELD(TerrainCollider, quarters, FIELD_KIND_UNKNOWN)),
    reflect_no_save(REFLECT_FIELD(TerrainCollider, sections, FIELD_KIND_UNKNOWN)),
    REFLECT_FIELD(TerrainCollider, rows, FIELD_KIND_I32),
    REFLECT_FIELD(TerrainCollider, cols, FIELD_KIND_I32),
    REFLECT_FIELD(TerrainCollider, patches_per_row, FIELD_KIND_I32),
    REFLECT_FIELD(TerrainCollider, tiles_per_row, FIELD_KIND_I32),
    REFLECT_FIELD(TerrainCollider, quarters_per_row, FIELD_KIND_I32),
    REFLECT_FIELD(TerrainCollider, sections_per_row, FIELD_KIND_I32),
    REFLECT_FIELD(TerrainCollider, patch_rows, FIELD_KIND_I32),
    REFLECT_FIELD(TerrainCollider, tile_rows, FIELD_KIND_I32),
    REFLECT_FIELD(TerrainCollider, quarter_rows, FIELD_KIND_I32),
    REFLECT_FIELD(TerrainCollider, section_rows, FIELD_KIND_I32),
    REFLECT_FIELD(TerrainCollider, scale, FIELD_KIND_VEC3),
};
REFLECT_TYPE(TerrainCollider, TerrainCollider_fields);

static const EnumValue ColliderType_values[] = {
    REFLECT_ENUM_VALUE(ColliderType_Sphere),  REFLECT_ENUM_VALUE(ColliderType_Capsule),
    REFLECT_ENUM_VALUE(ColliderType_Box),     REFLECT_ENUM_VALUE(ColliderType_Triangle),
    REFLECT_ENUM_VALUE(ColliderType_Terrain), REFLECT_ENUM_VALUE(ColliderType_TriMesh),
};
REFLECT_ENUM_DESC(ColliderType, ColliderType_values);

// The last number of each variant equals the ColliderType value that selects it. The trimesh
// member is only a pointer, so it is described as 8 bytes with no type.
static const UnionVariant Collider_variants[] = {
    {"sphere", FIELD_KIND_STRUCT, (u32)sizeof(SphereCollider), &SphereCollider_type, 0},
    {"capsule", FIELD_KIND_STRUCT, (u32)sizeof(CapsuleCollider), &CapsuleCollider_type, 1},
    {"box", FIELD_KIND_STRUCT, (u32)sizeof(BoxCollider), &BoxCollider_type, 2},
    {"triangle", FIELD_KIND_STRUCT, (u32)sizeof(TriangleCollider), &TriangleCollider_type, 3},
    {"terrain", FIELD_KIND_STRUCT, (u32)sizeof(TerrainCollider), &TerrainCollider_type, 4},
    {"trimesh", FIELD_KIND_UNKNOWN, 8, nullptr, 5},
};
// 96 is the size of TerrainCollider, the largest member, and so the size of the whole union.
static const UnionDesc Collider_union = {(u32)KX_ARRAY_COUNT(Collider_variants), Collider_variants, 96};

// The union field starts at the offset of the sphere member, 8, right after the type word.
static const FieldDesc Collider_fields[] = {
    REFLECT_ENUM(Collider, type, ColliderType),
    reflect_union(reflect_field("", FIELD_KIND_UNION, (u32)offsetof(Collider, sphere), 96), &Collider_union, 0),
};
REFLECT_TYPE(Collider, Collider_fields);

static const FieldDesc PhysicsFilter_fields[] = {
    REFLECT_FIELD(PhysicsFilter, category, FIELD_KIND_U32),
    REFLECT_FIELD(PhysicsFilter, mask, FIELD_KIND_U32),
    REFLECT_FIELD(PhysicsFilter, group, FIELD_KIND_I32),
};
REFLECT_TYPE(PhysicsFilter, PhysicsFilter_fields);

// rot is described as a four-component vector, which matches the 16 bytes a quat takes between pos
// and scale.
static const FieldDesc ColliderBody_fields[] = {
    REFLECT_STRUCT(ColliderBody, collider, Collider),
    REFLECT_FIELD(ColliderBody, pos, FIELD_KIND_VEC3),
    REFLECT_FIELD(ColliderBody, rot, FIELD_KIND_VEC4),
    REFLECT_FIELD(ColliderBody, scale, FIELD_KIND_F32),
    REFLECT_STRUCT(ColliderBody, filter, PhysicsFilter),
};
REFLECT_TYPE(ColliderBody, ColliderBody_fields);
