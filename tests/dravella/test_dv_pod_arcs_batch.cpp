// The arcs' system places a pod's segments in runs; each transform must come out bit for bit as
// the one-segment placement gives it, for any pose, pod state and segment (past the arc's end,
// an arc number out of range, a run longer than a batch, pods interleaved).
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include "dravella/dv_car.h"
#include "dravella/dv_car_visuals.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_query.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "lib/transform.h"

namespace {

TEST(DvPodArcsBatch, EverySegmentAsTheOneSegmentPlacement) {
    EcsWorld* w = ecs_world_create_default();
    const EcsComponentId pose_id = ECS_COMPONENT_REGISTER(w, DvCarPose);
    const EcsComponentId pod_id = ECS_COMPONENT_REGISTER(w, DvPod);
    const EcsComponentId seg_id = ECS_COMPONENT_REGISTER(w, DvArcSegment);
    const EcsComponentId wt_id = ECS_COMPONENT_REGISTER(w, WorldTransform);
    const EcsComponentId vis_id = ECS_COMPONENT_REGISTER(w, EcsVisibility);
    // Pods: at rest, boosting and turned, stalled with shield, crashed, a zero rotation.
    struct PodCase {
        f32 pos[3], rot[4], age, bank;
        b32 boost, shield;
        f32 stall, crash;
    } cases[] = {
        {{0, 0, 0}, {0, 0, 0, 1}, 0.37f, 0.0f, 0, 0, 0.0f, 0.0f},
        {{12.5f, -3, 400}, {0.1f, 0.7f, -0.2f, 0.67823297f}, 3.91f, 0.3f, 1, 0, 0.0f, 0.0f},
        {{-7, 2, 1e4f}, {0, -1, 0, 0}, 17.0f, -0.2f, 0, 1, 0.5f, 0.0f},
        {{1, 1, 1}, {0.5f, 0.5f, 0.5f, 0.5f}, 0.0f, 0.0f, 0, 0, 0.0f, 1.0f},
        {{3, 4, 5}, {0, 0, 0, 0}, 123.456f, 0.1f, 1, 0, 0.0f, 0.0f},
    };
    const u32 pods = (u32)(sizeof cases / sizeof cases[0]);
    EcsEntity pod_e[8] = {};
    for (u32 c = 0; c < pods; ++c) {
        pod_e[c] = ecs_entity_new(w);
        DvCarPose pose = {};
        memcpy(pose.position, cases[c].pos, sizeof pose.position);
        memcpy(pose.rotation, cases[c].rot, sizeof pose.rotation);
        pose.scale[0] = pose.scale[1] = pose.scale[2] = 1.0f;
        DvPod pod = {};
        pod.rival = c;
        pod.age = cases[c].age;
        pod.bank = cases[c].bank;
        pod.boosting = cases[c].boost;
        pod.shield = cases[c].shield;
        pod.stall = cases[c].stall;
        pod.crash_left = cases[c].crash;
        pod.left_health = pod.right_health = 1.0f;
        ecs_set(w, pod_e[c], pose_id, &pose);
        ecs_set(w, pod_e[c], pod_id, &pod);
    }
    // Each pod's arcs in order (longer than one run of 64), then stray segments, then two pods
    // taking turns.
    struct Made {
        EcsEntity e;
        DvArcSegment seg;
    };
    static Made made[1024];
    u32 n = 0;
    auto add = [&](EcsEntity pod, u32 segment, u32 arc) {
        const EcsEntity e = ecs_entity_new(w);
        const DvArcSegment seg = {pod, segment, arc};
        ecs_set(w, e, seg_id, &seg);
        WorldTransform t = {};
        ecs_set(w, e, wt_id, &t);
        const EcsVisibility v = {1, 1, 0};
        ecs_set(w, e, vis_id, &v);
        made[n++] = Made{e, seg};
    };
    for (u32 c = 0; c < pods; ++c)
        for (u32 arc = 0; arc < DV_POD_ARCS; ++arc)
            for (u32 m = 0; m < (arc < 3 ? 32u : 12u); ++m) add(pod_e[c], m, arc);
    const u32 strays[][2] = {{32, 0}, {40, 1}, {12, 3}, {13, 4}, {0xFFFFFFFFu, 2}, {0xFFFFFFFFu, 4}, {5, 5}, {7, 9}};
    for (const auto& s : strays) add(pod_e[1], s[0], s[1]);
    for (u32 m = 0; m < 20; ++m) add(pod_e[m & 1 ? 2 : 4], m, m % 5);
    add(ecs_entity_new(w), 3, 0);  // a pod with no records: left alone

    const EcsTerm terms[] = {ECS_TERM(DvArcSegment, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                             ECS_TERM(WorldTransform, ECS_ACCESS_READ_WRITE, ECS_TERM_REQUIRED),
                             ECS_TERM(EcsVisibility, ECS_ACCESS_READ_WRITE, ECS_TERM_REQUIRED)};
    EcsQuery q;
    ecs_query_init(&q, w, terms, 3);
    EcsIter it;
    ecs_iter_init(&it, &q);
    while (ecs_iter_next(&it)) dv_pod_arcs(&it);

    for (u32 i = 0; i < n; ++i) {
        const WorldTransform* got = (const WorldTransform*)ecs_get(w, made[i].e, wt_id);
        const EcsVisibility* vis = (const EcsVisibility*)ecs_get(w, made[i].e, vis_id);
        const DvCarPose* pose = (const DvCarPose*)ecs_get(w, made[i].seg.pod, pose_id);
        const DvPod* pod = (const DvPod*)ecs_get(w, made[i].seg.pod, pod_id);
        if (!pose || !pod) {
            WorldTransform zero = {};
            EXPECT_EQ(memcmp(got, &zero, sizeof zero), 0) << i;
            continue;
        }
        WorldTransform want;
        const b32 shown = dv_arc_segment_place(&made[i].seg, pose, pod, &want);
        EXPECT_EQ(memcmp(got, &want, sizeof want), 0)
            << "segment " << made[i].seg.segment << " arc " << made[i].seg.arc << " entity #" << i;
        EXPECT_EQ(vis->visible, shown ? 1u : 0u) << i;
    }
    ecs_world_destroy(w);
}

}  // namespace
