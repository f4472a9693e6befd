// Pods of other pilots in the pod step as the fixed-step flush runs it: racers driven by snapshots
// are corrected toward them (or stay put without one) while the others drive, and the records end
// with the same bytes on one lane and on four.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "dravella/dv_car_step.h"
#include "dravella/dv_net.h"
#include "dravella/dv_world.h"
#include "dv_terrain_fixture.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_query.h"
#include "engine/ecs/ecs_schedule.h"
#include "engine/ecs/ecs_system.h"
#include "engine/ecs/ecs_table.h"
#include "lib/lane_test_harness.h"
#include "lib/transform.h"

namespace {

const EcsTerm kRemoteStepTerms[] = {
    ECS_TERM(DvCar, ECS_ACCESS_READ_WRITE, ECS_TERM_REQUIRED),
    ECS_TERM(DvPod, ECS_ACCESS_READ_WRITE, ECS_TERM_REQUIRED),
    ECS_TERM(DvCarEvents, ECS_ACCESS_READ_WRITE, ECS_TERM_REQUIRED),
    ECS_TERM(WorldTransform, ECS_ACCESS_READ_WRITE, ECS_TERM_REQUIRED),
    ECS_SINGLETON_TERM("DvStandings", ECS_ACCESS_READ),
    ECS_SINGLETON_TERM("DvCarRequests", ECS_ACCESS_READ),
    ECS_SINGLETON_TERM("DvHeightfield", ECS_ACCESS_READ),
    ECS_SINGLETON_TERM("DvTrack", ECS_ACCESS_READ),
};

struct RemoteStepWorldData {
    DvCircleTrack circle{400, 300.0f};
    std::vector<u16> heights = std::vector<u16>(16, 0);
    DvHeightfield hf = {};
    DvStandings standings = {};
    DvCarRequests requests = {};
};

// Every pod's DvCar, DvPod and transform after `steps` fixed steps on `lanes` lanes.
std::vector<u8> dv_remote_step_on_lanes(u32 lanes, u32 steps) {
    RemoteStepWorldData d;
    d.hf.terrain.heights = d.heights.data();
    d.hf.terrain.res = 4;
    d.hf.terrain.origin_x = d.hf.terrain.origin_z = -500.0f;
    d.hf.terrain.size_x = d.hf.terrain.size_z = 1000.0f;
    d.hf.terrain.base = 2.0f;
    d.hf.terrain.height_scale = 100.0f;
    d.hf.ready = 1;
    DvCarRequests& r = d.requests;
    r.reset_serial = 1;
    r.grid_mode = 1;
    r.laps = 3;
    r.difficulty = 2;
    r.all_ai = 1;
    r.start_x = 300.0f;
    r.start_yaw = 0.0f;  // along the circle's tangent at lap distance 0
    for (u32 i = 0; i < DV_MAX_PODS; ++i) r.grid_cell[i] = i;
    // Racers 2, 5 and 6 are other pilots' pods: 2 and 5 have a snapshot (5 far away, 2 close to
    // its cell and moving), 6 has none yet.
    for (u32 i : {2u, 5u, 6u}) {
        r.remote[i].present = 1;
        r.remote[i].rotation[3] = 1.0f;
    }
    r.remote[2].valid = r.remote[5].valid = 1;
    r.remote[2].position[0] = 290.0f;
    r.remote[2].position[2] = 8.0f;
    r.remote[2].velocity[2] = 20.0f;
    r.remote[2].throttle = 0.9f;
    r.remote[5].position[0] = -200.0f;
    r.remote[5].position[2] = 50.0f;
    r.remote[5].flags = DV_NET_SNAP_BOOSTING;
    std::vector<u8> out;
    EcsWorld* w = nullptr;
    EcsEntity pods[DV_MAX_PODS] = {};
    u32 system = 0;
    lane_test_run(lanes, 0, [&](u32 lane) {
        if (lane == 0) {
            w = ecs_world_create_default();
            const EcsComponentId car = ECS_COMPONENT_REGISTER(w, DvCar), pod = ECS_COMPONENT_REGISTER(w, DvPod);
            const EcsComponentId events = ECS_COMPONENT_REGISTER(w, DvCarEvents);
            const EcsComponentId transform = ECS_COMPONENT_REGISTER(w, WorldTransform);
            ecs_resource_add(w, &d.standings, sizeof d.standings, "DvStandings");
            ecs_resource_add(w, &d.requests, sizeof d.requests, "DvCarRequests");
            ecs_resource_add(w, &d.hf, sizeof d.hf, "DvHeightfield");
            ecs_resource_add(w, &d.circle.t, sizeof d.circle.t, "DvTrack");
            for (u32 i = 0; i < DV_MAX_PODS; ++i) {
                DvCar c = {};
                DvPod p = {};
                p.rival = i;
                p.pace = 0.1f * (f32)i;
                DvCarEvents e = {};
                WorldTransform t = {};
                pods[i] = ecs_entity_new(w);
                ecs_set(w, pods[i], car, &c);
                ecs_set(w, pods[i], pod, &p);
                ecs_set(w, pods[i], events, &e);
                ecs_set(w, pods[i], transform, &t);
                d.standings.entries[i].entity = pods[i];
            }
            system = ecs_system_register(w, dv_pod_step, kRemoteStepTerms, (i32)KX_ARRAY_COUNT(kRemoteStepTerms), ECS_MODE_WIDE, 0,
                                         "dv_pod_step")
                         ->index;
        }
        lane_barrier_all(tctx_get());
        for (u32 k = 0; k < steps; ++k) {
            if (lane == 0) ecs_system_enqueue(w, system);
            ecs_flush_dt(w, 1.0f / 120.0f);
        }
        lane_barrier_all(tctx_get());
        if (lane == 0) {
            const EcsComponentId ids[3] = {ECS_COMPONENT_REGISTER(w, DvCar), ECS_COMPONENT_REGISTER(w, DvPod),
                                           ECS_COMPONENT_REGISTER(w, WorldTransform)};
            const u32 sizes[3] = {sizeof(DvCar), sizeof(DvPod), sizeof(WorldTransform)};
            for (u32 i = 0; i < DV_MAX_PODS; ++i)
                for (u32 c = 0; c < 3; ++c) {
                    const u8* p = (const u8*)ecs_get(w, pods[i], ids[c]);
                    if (p) out.insert(out.end(), p, p + sizes[c]);
                }
            ecs_world_destroy(w);
        }
    });
    return out;
}

}  // namespace

TEST(DvNetPodsLanes, RemotePodsFollowTheirSnapshotsAlikeOnOneAndFourLanes) {
    const std::vector<u8> one = dv_remote_step_on_lanes(1, 120), four = dv_remote_step_on_lanes(4, 120);
    const size_t stride = sizeof(DvCar) + sizeof(DvPod) + sizeof(WorldTransform);
    ASSERT_EQ(one.size(), (size_t)DV_MAX_PODS * stride);
    EXPECT_TRUE(one == four);
    auto car = [&](u32 i) { return (const DvCar*)(one.data() + i * stride); };
    auto pod = [&](u32 i) { return (const DvPod*)(one.data() + i * stride + sizeof(DvCar)); };
    auto transform = [&](u32 i) { return (const WorldTransform*)(one.data() + i * stride + sizeof(DvCar) + sizeof(DvPod)); };
    // The far snapshot snapped; the close one is followed with its velocity.
    EXPECT_NEAR(car(5)->position[0], -200.0f, 1e-3f);
    EXPECT_EQ(pod(5)->boosting, 1u);
    EXPECT_EQ(transform(5)->position.x, car(5)->position[0]);
    EXPECT_NEAR(car(2)->position[0], 290.0f, 1.0f);
    // Held at the (not ageing) snapshot, it settles where the blend and its velocity balance:
    // z = 8 + v dt (1 - k) / k, k = 1 - exp(-10 dt).
    const f32 dt = 1.0f / 120.0f, k = 1.0f - expf(-10.0f * dt);
    EXPECT_NEAR(car(2)->position[2], 8.0f + 20.0f * dt * (1.0f - k) / k, 1e-3f);
    EXPECT_EQ(car(2)->speed, 20.0f);
    EXPECT_EQ(car(2)->shown_throttle, 0.9f);
    // No snapshot: the pod stays in its grid cell.
    EXPECT_GT(car(6)->position[0], 250.0f);
    EXPECT_EQ(car(6)->speed, 0.0f);
    EXPECT_EQ(memcmp(car(6)->position, car(6)->prev_position, sizeof car(6)->position), 0);
    // The pods simulated here drove off.
    EXPECT_GT(car(1)->speed, 5.0f);
}
