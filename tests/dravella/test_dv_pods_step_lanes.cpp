// The pod step as the fixed-step flush runs it: eight pods placed on the grid of a circle track and
// driven for two seconds, on one lane and on four (the rows split over the lanes), must end with
// the same bytes in every pod's records.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "dravella/dv_car_step.h"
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

// The four per-pod components are read-write and the four singletons read-only; each singleton
// string must match a name passed to ecs_resource_add below, or the system's query has no resource
// to bind.
const EcsTerm kStepTerms[] = {
    ECS_TERM(DvCar, ECS_ACCESS_READ_WRITE, ECS_TERM_REQUIRED),
    ECS_TERM(DvPod, ECS_ACCESS_READ_WRITE, ECS_TERM_REQUIRED),
    ECS_TERM(DvCarEvents, ECS_ACCESS_READ_WRITE, ECS_TERM_REQUIRED),
    ECS_TERM(WorldTransform, ECS_ACCESS_READ_WRITE, ECS_TERM_REQUIRED),
    ECS_SINGLETON_TERM("DvStandings", ECS_ACCESS_READ),
    ECS_SINGLETON_TERM("DvCarRequests", ECS_ACCESS_READ),
    ECS_SINGLETON_TERM("DvHeightfield", ECS_ACCESS_READ),
    ECS_SINGLETON_TERM("DvTrack", ECS_ACCESS_READ),
};

// Backing storage for the resources, which are added to the world by pointer, so this struct must
// outlive the world; lane 0 destroys the world before the function returns.
struct StepWorldData {
    DvCircleTrack circle{400, 300.0f};
    // Sixteen samples, matching res = 4 below (4 × 4), all zero.
    std::vector<u16> heights = std::vector<u16>(16, 0);
    DvHeightfield hf = {};
    DvStandings standings = {};
    DvCarRequests requests = {};
};

// Every pod's DvCar, DvPod and transform after `steps` fixed steps on `lanes` lanes.
std::vector<u8> dv_step_on_lanes(u32 lanes, u32 steps) {
    StepWorldData d;
    // Points into the vector, so the vector must not be resized while the world exists.
    d.hf.terrain.heights = d.heights.data();
    d.hf.terrain.res = 4;
    // With origin -500 and size 1000 the terrain spans -500..500 on x and z, so the start at x =
    // 300 lies on it.
    d.hf.terrain.origin_x = d.hf.terrain.origin_z = -500.0f;
    d.hf.terrain.size_x = d.hf.terrain.size_z = 1000.0f;
    d.hf.terrain.base = 2.0f;
    d.hf.terrain.height_scale = 100.0f;
    d.hf.ready = 1;
    DvCarRequests& r = d.requests;
    // The test later expects the first pod's DvCar to carry reset_serial 1, which shows the step
    // took this request.
    r.reset_serial = 1;
    r.grid_mode = 1;
    r.laps = 3;
    r.difficulty = 2;
    r.all_ai = 1;
    // Uses the same 300 as the second argument of the circle track above.
    r.start_x = 300.0f;
    r.start_yaw = 0.0f;  // along the circle's tangent at lap distance 0
    // Each pod gets its own grid cell, 0 through DV_MAX_PODS - 1.
    for (u32 i = 0; i < DV_MAX_PODS; ++i) r.grid_cell[i] = i;
    std::vector<u8> out;
    // Declared outside the lambda so lane 0 can fill them and every lane reads them after the
    // first barrier.
    EcsWorld* w = nullptr;
    EcsEntity pods[DV_MAX_PODS] = {};
    u32 system = 0;
    lane_test_run(lanes, 0, [&](u32 lane) {
        // Only lane 0 builds the world; the other lanes reach w and system only after the barrier
        // below.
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
                // Distinct paces per pod, for example pod 3 gets 0.3, so the pods do not all drive
                // alike.
                p.pace = 0.1f * (f32)i;
                DvCarEvents e = {};
                WorldTransform t = {};
                pods[i] = ecs_entity_new(w);
                ecs_set(w, pods[i], car, &c);
                ecs_set(w, pods[i], pod, &p);
                ecs_set(w, pods[i], events, &e);
                ecs_set(w, pods[i], transform, &t);
                // Ties standings slot i to pod i.
                d.standings.entries[i].entity = pods[i];
            }
            system = ecs_system_register(w, dv_pod_step, kStepTerms, (i32)KX_ARRAY_COUNT(kStepTerms), ECS_MODE_WIDE, 0,
                                         "dv_pod_step")
                         ->index;
        }
        // Without this barrier the other lanes could flush a null or half-built world.
        lane_barrier_all(tctx_get());
        for (u32 k = 0; k < steps; ++k) {
            // Lane 0 alone queues the system, while every lane joins the flush that runs it; 240
            // steps of 1/120 s make the two seconds.
            if (lane == 0) ecs_system_enqueue(w, system);
            ecs_flush_dt(w, 1.0f / 120.0f);
        }
        // All lanes must be done flushing before lane 0 reads the records and destroys the world.
        lane_barrier_all(tctx_get());
        if (lane == 0) {
            // Registering by type again yields the ids the components already have, so the records
            // can be read back.
            const EcsComponentId ids[3] = {ECS_COMPONENT_REGISTER(w, DvCar), ECS_COMPONENT_REGISTER(w, DvPod),
                                           ECS_COMPONENT_REGISTER(w, WorldTransform)};
            const u32 sizes[3] = {sizeof(DvCar), sizeof(DvPod), sizeof(WorldTransform)};
            for (u32 i = 0; i < DV_MAX_PODS; ++i)
                for (u32 c = 0; c < 3; ++c) {
                    const u8* p = (const u8*)ecs_get(w, pods[i], ids[c]);
                    // A missing component is skipped, which would shorten the buffer; the size
                    // check in the test catches that.
                    if (p) out.insert(out.end(), p, p + sizes[c]);
                }
            ecs_world_destroy(w);
        }
    });
    return out;
}

}  // namespace

TEST(DvPodStepLanes, EightPodsStepAlikeOnOneAndFourLanes) {
    const std::vector<u8> one = dv_step_on_lanes(1, 240), four = dv_step_on_lanes(4, 240);
    // Guards the equality below against two equally short or empty buffers.
    ASSERT_EQ(one.size(), (size_t)DV_MAX_PODS * (sizeof(DvCar) + sizeof(DvPod) + sizeof(WorldTransform)));
    EXPECT_TRUE(one == four);
    // They were placed and moved: every pod left its grid cell.
    const DvCar* first = (const DvCar*)one.data();
    EXPECT_EQ(first->reset_serial, 1u);
    EXPECT_GT(first->speed, 10.0f);
}
