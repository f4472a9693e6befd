// Shared fixtures of the physics tests: row makers, box helpers, a seeded random scene and an
// arena-backed allocator that frees itself.
#pragma once
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "engine/physics/physics_collision.h"
#include "engine/physics/physics_layer.h"
#include "lib/allocator_arena_native.h"

inline ColliderBody sphere_row(v3 pos, f32 radius) {
    ColliderBody b;
    memset(&b, 0, sizeof(b));
    b.collider.type = ColliderType_Sphere;
    b.collider.sphere.radius = radius;
    b.pos = pos;
    b.rot = quat_identity();
    b.scale = 1.0f;
    return b;
}

inline ColliderBody box_row(v3 pos, v3 half) {
    ColliderBody b = sphere_row(pos, 0.0f);
    memset(&b.collider, 0, sizeof(b.collider));
    b.collider.type = ColliderType_Box;
    b.collider.box.half_size = half;
    return b;
}

inline ColliderBody capsule_row(v3 pos, v3 a, v3 b, f32 radius) {
    ColliderBody r = sphere_row(pos, 0.0f);
    memset(&r.collider, 0, sizeof(r.collider));
    r.collider.type = ColliderType_Capsule;
    r.collider.capsule = CapsuleCollider{a, radius, b};
    return r;
}

inline void row_box(const ColliderBody& r, f32 out[6]) { physics_collider_aabb(out, &r.collider, r.pos, r.rot, r.scale); }

inline bool boxes_overlap(const f32 a[6], const f32 b[6]) {
    for (int i = 0; i < 3; ++i)
        if (!(a[i] <= b[i + 3] && b[i] <= a[i + 3])) return false;
    return true;
}

// An arena for one test, with an Allocator over it.
struct TestArena {
    Arena* arena;
    Allocator alloc;
    explicit TestArena(u64 reserve = KX_MB(256)) {
        arena = arena_create(reserve, 0);
        allocator_from_arena(&alloc, arena);
    }
    ~TestArena() { arena_destroy(arena); }
    TestArena(const TestArena&) = delete;
    TestArena& operator=(const TestArena&) = delete;
};

// Mixed spheres, capsules and boxes, randomly turned, inside [lo, hi]^3; `nan_every` > 0 puts a
// NaN position into every so many rows, `groups` gives rows random filters and groups.
inline std::vector<ColliderBody> random_rows(u32 seed, int count, f32 lo, f32 hi, f32 size, int nan_every = 0,
                                             bool groups = false) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<f32> pos(lo, hi), ext(0.05f * size, size), unit(-1.0f, 1.0f);
    std::vector<ColliderBody> rows;
    for (int i = 0; i < count; ++i) {
        v3 p = {pos(rng), pos(rng), pos(rng)};
        ColliderBody r;
        switch (i % 3) {
            case 0: r = sphere_row(p, ext(rng)); break;
            case 1: r = capsule_row(p, v3{0, 0, 0}, v3{ext(rng), ext(rng), 0}, 0.5f * ext(rng)); break;
            default: r = box_row(p, v3{ext(rng), ext(rng), ext(rng)}); break;
        }
        r.rot = quat{unit(rng), unit(rng), unit(rng), unit(rng)};
        if (nan_every > 0 && i % nan_every == nan_every - 1) r.pos.y = NAN;
        if (groups) {
            r.filter.category = 1u << (rng() % 4);
            r.filter.mask = (u32)rng() & 0xF;
            r.filter.group = (int)(rng() % 5) - 2;
        }
        rows.push_back(r);
    }
    return rows;
}

// A triangle collider row at `pos` with corners a, b, c.
inline ColliderBody tri_row(v3 pos, v3 a, v3 b, v3 c) {
    ColliderBody r = sphere_row(pos, 0);
    memset(&r.collider, 0, sizeof(r.collider));
    r.collider.type = ColliderType_Triangle;
    r.collider.triangle = TriangleCollider{a, b, c};
    return r;
}

// The narrow phase of two rows.
inline i32 row_contact_core(const ColliderBody& a, const ColliderBody& b, f32 bound, PhysicsContact* out) {
    return physics_contact_core(&a.collider, a.pos, a.rot, a.scale, &b.collider, b.pos, b.rot, b.scale, bound, out);
}

// Each component of `got` within `tol` of `want`; `what` names the case in a failure.
inline void expect_v3(v3 got, v3 want, f32 tol, const std::string& what) {
    EXPECT_NEAR(got.x, want.x, tol) << what;
    EXPECT_NEAR(got.y, want.y, tol) << what;
    EXPECT_NEAR(got.z, want.z, tol) << what;
}
