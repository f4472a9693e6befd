#include <gtest/gtest.h>

#include "engine/physics/physics_wheel_ray.h"
#include "lib/lane_test_harness.h"
#include "physics_test_support.h"

namespace {

struct RayWorld {
    TestArena arena;
    CollisionLayer layer;
    explicit RayWorld(const std::vector<ColliderBody>& rows) {
        memset(&layer, 0, sizeof(layer));
        CollisionGridDesc desc = {{-20, -20, -20}, {20, 20, 20}, {2, 1, 2}};
        lane_test_run(1, 0, [&](u32) { collision_layer_build(&layer, rows.data(), (i32)rows.size(), &desc, &arena.alloc); });
    }
};

WheelSettings ray_wheel() {
    WheelSettings s;
    memset(&s, 0, sizeof(s));
    s.mount_point = v3{0, 0, 0};
    s.suspension_dir = v3{0, -1, 0};
    s.max_length = 0.5f;
    s.radius = 0.5f;
    return s;
}

}  // namespace

TEST(WheelRay, LengthsFromTheHit) {
    const WheelSettings s = ray_wheel();
    const f32 cos80 = physics_cos_degrees(80.0f);
    struct Case {
        f32 ground_top;  // y of the ground's top face; the mount is at y 0
        b32 hit;
        f32 length;
    } cases[] = {{-0.7f, 1, 0.2f}, {-1.0f, 1, 0.5f}, {-0.3f, 1, 0.0f}, {-1.5f, 0, 0.0f}};
    for (const Case& c : cases) {
        RayWorld w({box_row(v3{0, c.ground_top - 1.0f, 0}, v3{5, 1, 5})});
        const PhysicsWorld* layers[1] = {&w.layer};
        WheelRayHit hit;
        hit.suspension_length = -1.0f;
        const b32 got = physics_wheel_raycast(&s, v3{0, 0, 0}, quat_identity(), layers, 1, 0, nullptr, v3{0, 1, 0},
                                              cos80, &hit);
        EXPECT_EQ(got, c.hit) << c.ground_top;
        if (c.hit) {
            EXPECT_NEAR(hit.suspension_length, c.length, 1e-5f) << c.ground_top;
            EXPECT_EQ(hit.layer, 0);
            EXPECT_NEAR(hit.normal.y, 1.0f, 1e-6f);
        } else {
            EXPECT_EQ(hit.suspension_length, -1.0f);
        }
    }
}

TEST(WheelRay, SteepFacesAreSkippedAndTheChassisIsExcluded) {
    WheelSettings s = ray_wheel();
    s.suspension_dir = v3{1, -1, 0};  // slanted: first meets a wall, then the floor
    s.suspension_dir = v3_normalize_or_zero(s.suspension_dir);
    s.max_length = 3.0f;
    // A wall whose face at x = 0.5 stands across the ray (normal -x, 90 degrees from up), a floor
    // at y = -1.2 behind it, and a chassis box whose top face the ray crosses first.
    RayWorld w({box_row(v3{1.5f, -0.5f, 0}, v3{1, 0.3f, 5}), box_row(v3{0, -2.2f, 0}, v3{10, 1, 10}),
                box_row(v3{0.35f, -0.4f, 0}, v3{0.1f, 0.05f, 0.3f})});
    const PhysicsWorld* layers[1] = {&w.layer};
    const f32 cos80 = physics_cos_degrees(80.0f);
    WheelRayHit hit;
    ASSERT_TRUE(physics_wheel_raycast(&s, v3{0, 0, 0}, quat_identity(), layers, 1, 0, nullptr, v3{0, 1, 0}, cos80, &hit));
    EXPECT_EQ(hit.row, 2u);  // without the exclusion the chassis itself is ground
    const PhysicsQueryExclusion self = {&w.layer, 2};
    ASSERT_TRUE(physics_wheel_raycast(&s, v3{0, 0, 0}, quat_identity(), layers, 1, 0, &self, v3{0, 1, 0}, cos80, &hit));
    EXPECT_EQ(hit.row, 1u);  // the floor, behind the steep wall face
    EXPECT_NEAR(hit.normal.y, 1.0f, 1e-6f);
    EXPECT_NEAR(hit.point.x, 1.2f, 1e-4f);
    // Accepting any slope, the wall is what the ray meets.
    ASSERT_TRUE(physics_wheel_raycast(&s, v3{0, 0, 0}, quat_identity(), layers, 1, 0, &self, v3{0, 1, 0}, -2.0f, &hit));
    EXPECT_EQ(hit.row, 0u);
}
