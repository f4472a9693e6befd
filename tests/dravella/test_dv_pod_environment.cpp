// Pod environment collisions against a few static colliders: surface classes, the capsule sweep
// into a prop wall, the push-out of an unmoved pod, terrain slopes as floor and the skip after a
// world rebuild.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "dravella/dv_car_environment.h"
#include "engine/physics/physics_shapes.h"
#include "gpu/gpu_test_support.h"
#include "lib/lane_test_harness.h"
#include "lib/transform.h"
#include "physics/physics_test_support.h"
#include "test_support.h"

namespace {

const f32 kEnvStep = 1.0f / 120.0f;

struct EnvPod {
    DvCar car = {};
    DvPod pod = {};
    DvCarEvents events = {};
};

// A pod of slot 1 (engine models 12 and 12: radius 0.9, half length 1.65) heading +Z at rest at
// `z`, age 0 (no engine wobble).
EnvPod make_env_pod(f32 z) {
    EnvPod p;
    p.pod.rival = 1;
    p.pod.left_health = p.pod.right_health = 1.0f;
    p.car.position[2] = p.car.prev_position[2] = z;
    p.car.forward[2] = 1.0f;
    p.car.rotation[3] = p.car.prev_rotation[3] = 1.0f;
    return p;
}

// A static layer over `rows`; the rows stay with the fixture.
struct Layer {
    std::vector<ColliderBody> rows;
    CollisionLayer layer = {};
    TestArena arena;
    explicit Layer(std::vector<ColliderBody> r) : rows(std::move(r)) {
        lane_test_run(1, 0, [&](u32) {
            collision_layer_build_single(&layer, rows.data(), (i32)rows.size(), v3{-100, -100, -100},
                                         v3{100, 100, 100}, &arena.alloc);
        });
    }
};

// A box whose top face has the unit normal (0, cos a, sin a) and passes through `on`.
ColliderBody slope_row(f32 a, v3 on) {
    const v3 n = {0.0f, cosf(a), sinf(a)};
    const f32 half = 5.0f;
    ColliderBody b = box_row(v3_sub(on, v3_scale(n, half)), v3{30, half, 30});
    b.rot = quat{sinf(0.5f * a), 0.0f, 0.0f, cosf(0.5f * a)};
    return b;
}

struct DvPodEnvironment : ::testing::Test {
    void SetUp() override { gpu_test_main_lane(); }
};

TEST_F(DvPodEnvironment, SurfaceClassesOfTerrainAndOtherColliders) {
    struct Case {
        f32 ny;
        b32 terrain;
        f32 want_y;  // 1 floor, -1 ceiling, 0 wall
    } cases[] = {
        {0.7f, 1, 1},    {0.68f, 1, 1},   {0.679f, 1, 0},  {-0.68f, 1, -1}, {-0.679f, 1, 0},
        {0.7f, 0, 0},    {0.979f, 0, 0},  {0.98f, 0, 1},   {-0.98f, 0, -1}, {0.0f, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "n.y " << k.ny << " terrain " << k.terrain);
        const f32 side = sqrtf(1.0f - k.ny * k.ny);
        const f32 n[3] = {0.6f * side, k.ny, -0.8f * side};
        f32 out[3];
        dv_pod_response_normal(n, k.terrain, out);
        EXPECT_FLOAT_EQ(out[1], k.want_y);
        if (k.want_y == 0.0f) {
            EXPECT_NEAR(out[0], 0.6f, 1e-5f);  // a wall pushes along the normal's horizontal part
            EXPECT_NEAR(out[2], -0.8f, 1e-5f);
        } else {
            EXPECT_EQ(out[0], 0.0f);
            EXPECT_EQ(out[2], 0.0f);
        }
    }
}

TEST_F(DvPodEnvironment, HeadOnIntoAPropWallDamagesANonKartPodButNotAKart) {
    // A prop wall whose face is at z = 9.5. The engines reach 2.4 + 1.65 + 0.9 = 4.95 m ahead, so
    // a pod at 4.4 m is 0.15 m short of it and this step of 30 m/s (0.25 m) runs into it.
    Layer world({box_row(v3{0, 0, 10}, v3{20, 10, 0.5f})});
    for (b32 kart : {0, 1}) {
        SCOPED_TRACE(kart ? "kart" : "non-kart");
        EnvPod p = make_env_pod(4.4f);
        p.pod.kart = kart;
        p.car.velocity[2] = 30.0f;
        p.car.position[2] = 4.4f + 30.0f * kEnvStep;
        dv_pod_environment_update(&p.car, &p.pod, &p.events, &world.layer, world.rows.data(), 1);
        EXPECT_LT(p.car.position[2], 4.55f);  // stopped before the face
        EXPECT_GT(p.car.position[2], 4.45f);
        EXPECT_EQ(p.car.velocity[2], 0.0f);  // no bounce
        EXPECT_EQ(p.car.speed, 0.0f);
        if (kart) {
            // 30 x 0.42 = 12.6 m/s closing: below the damage threshold.
            EXPECT_EQ(p.pod.damage, 0.0f);
            EXPECT_EQ(p.events.impact_count, 0u);
        } else {
            // 30 x 0.6 = 18 m/s closing: the minimum damage.
            EXPECT_NEAR(p.pod.damage, 0.02f, 1e-6f);
            EXPECT_EQ(p.events.impact_count, 1u);
            EXPECT_NEAR(p.events.impact_strength, 0.3f, 1e-6f);
        }
    }
}

TEST_F(DvPodEnvironment, AMotionAlongTheWallIsKeptAndAMotionAwayIsNotSwept) {
    Layer world({box_row(v3{0, 0, 10}, v3{20, 10, 0.5f})});
    // Sliding: the part into the wall goes, the part along it stays.
    EnvPod p = make_env_pod(4.4f);
    p.car.velocity[0] = 30.0f, p.car.velocity[2] = 30.0f;
    p.car.position[0] = 0.25f, p.car.position[2] = 4.65f;
    dv_pod_environment_update(&p.car, &p.pod, &p.events, &world.layer, world.rows.data(), 1);
    EXPECT_NEAR(p.car.position[0], 0.25f, 1e-4f);
    EXPECT_LT(p.car.position[2], 4.55f);
    EXPECT_FLOAT_EQ(p.car.velocity[0], 30.0f);
    EXPECT_EQ(p.car.velocity[2], 0.0f);
    EXPECT_NEAR(p.car.forward_speed, 0.0f, 1e-6f);
    EXPECT_NEAR(p.car.lateral_speed, 30.0f, 1e-5f);
    // Backing away from the wall: nothing stops it.
    EnvPod q = make_env_pod(4.5f);
    q.car.velocity[2] = -30.0f;
    q.car.position[2] = 4.25f;
    dv_pod_environment_update(&q.car, &q.pod, &q.events, &world.layer, world.rows.data(), 1);
    EXPECT_FLOAT_EQ(q.car.position[2], 4.25f);
    EXPECT_FLOAT_EQ(q.car.velocity[2], -30.0f);
}

TEST_F(DvPodEnvironment, AnUnmovedPodIsOnlyPushedOut) {
    // A prop slab whose top (y = -1.0) cuts 0.21 m into the cockpit capsule (bottom at -1.21).
    Layer world({box_row(v3{0, -6.0f, -3}, v3{1.5f, 5.0f, 2})});
    EnvPod p = make_env_pod(0.0f);
    p.car.velocity[1] = -5.0f;
    dv_pod_environment_update(&p.car, &p.pod, &p.events, &world.layer, world.rows.data(), 1);
    // Lifted by 0.03 - (-0.21): the separation ends at the push-out margin; the fall is stopped.
    EXPECT_NEAR(p.car.position[1], 0.24f, 1e-3f);
    EXPECT_EQ(p.car.position[0], 0.0f);
    EXPECT_EQ(p.car.position[2], 0.0f);
    EXPECT_EQ(p.car.velocity[1], 0.0f);
    EXPECT_EQ(p.pod.damage, 0.0f);  // a floor never damages
}

TEST_F(DvPodEnvironment, ATerrainSlopeOfPointSevenIsFloorButAPropSlopeIsAWall) {
    // A slope whose surface normal has n.y = 0.7 cuts 0.1 m into the cockpit's back end.
    const f32 a = acosf(0.7f);
    const v3 n = {0.0f, 0.7f, sinf(a)};
    // The cockpit's deepest point along -n: its rear end (0, -0.35, -4.15) less the radius.
    const f32 deepest = 0.7f * -0.35f + n.z * -4.15f - 0.86f;
    const v3 on = v3_scale(n, deepest + 0.1f);
    for (b32 terrain : {1, 0}) {
        SCOPED_TRACE(terrain ? "terrain" : "prop");
        Layer world({slope_row(a, on)});
        // The pod reads the collider's type from the rows the layer was built from.
        std::vector<ColliderBody> types = world.rows;
        if (terrain) types[0].collider.type = ColliderType_Terrain;
        EnvPod p = make_env_pod(0.0f);
        p.car.velocity[1] = -3.0f;
        p.car.velocity[2] = -40.0f;
        dv_pod_environment_update(&p.car, &p.pod, &p.events, &world.layer, types.data(), 1);
        if (terrain) {
            // Floor: lifted straight up by 0.13 / 0.7; only the vertical speed into it goes.
            EXPECT_NEAR(p.car.position[1], 0.13f / 0.7f, 2e-3f);
            EXPECT_EQ(p.car.position[2], 0.0f);
            EXPECT_EQ(p.car.velocity[1], 0.0f);
            EXPECT_FLOAT_EQ(p.car.velocity[2], -40.0f);
            EXPECT_EQ(p.pod.damage, 0.0f);
        } else {
            // Wall: pushed back horizontally, the speed into it goes and deals damage (24 m/s).
            EXPECT_EQ(p.car.position[1], 0.0f);
            EXPECT_NEAR(p.car.position[2], 0.13f / n.z, 2e-3f);
            EXPECT_FLOAT_EQ(p.car.velocity[1], -3.0f);
            EXPECT_EQ(p.car.velocity[2], 0.0f);
            EXPECT_NEAR(p.pod.damage, 0.02f, 1e-6f);
        }
    }
}

TEST_F(DvPodEnvironment, SkippedPodsAndTheFirstStepAfterARebuild) {
    Layer world({box_row(v3{0, 0, 10}, v3{20, 10, 0.5f})});
    auto into_wall = [] {
        EnvPod p = make_env_pod(4.4f);
        p.car.velocity[2] = 30.0f;
        p.car.position[2] = 4.65f;
        return p;
    };
    // Held, wrecked or over a road gap: untouched.
    for (int which = 0; which < 3; ++which) {
        EnvPod p = into_wall();
        if (which == 0) p.car.held = 1;
        if (which == 1) p.pod.crash_left = 1.0f;
        if (which == 2) p.pod.road_gap = 0.5f;
        dv_pod_environment_update(&p.car, &p.pod, &p.events, &world.layer, world.rows.data(), 1);
        EXPECT_FLOAT_EQ(p.car.position[2], 4.65f) << which;
        EXPECT_FLOAT_EQ(p.car.velocity[2], 30.0f) << which;
    }
    // A new build: the first step only takes the generation; the next one sweeps.
    EnvPod p = into_wall();
    p.pod.environment_generation = 1;
    WorldTransform t = {};
    dv_pod_environment_step(&p.car, &p.pod, &p.events, &t, &world.layer, world.rows.data(), 1, 2);
    EXPECT_EQ(p.pod.environment_generation, 2u);
    EXPECT_FLOAT_EQ(p.car.position[2], 4.65f);
    EXPECT_FLOAT_EQ(p.car.velocity[2], 30.0f);
    dv_pod_environment_step(&p.car, &p.pod, &p.events, &t, &world.layer, world.rows.data(), 1, 2);
    EXPECT_LT(p.car.position[2], 4.55f);
    EXPECT_FLOAT_EQ(t.position.z, p.car.position[2]);
    // An empty world: nothing to meet.
    CollisionLayer empty = {};
    EnvPod q = into_wall();
    dv_pod_environment_update(&q.car, &q.pod, &q.events, &empty, nullptr, 0);
    EXPECT_FLOAT_EQ(q.car.position[2], 4.65f);
}

}  // namespace
