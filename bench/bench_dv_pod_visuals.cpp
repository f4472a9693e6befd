// The per-frame pod visuals of eight assembled pods against a peer in the same run: the render
// pose, then the parts (engines, cockpit, figure, cables), panels and 960 arc segments placed by
// the pod schedule's systems in one flush, on one lane. The peer is a plain loop writing the same
// number of WorldTransforms, each a local offset carried by its pod's pose. The pods move and
// age between frames, two are damaged (panels flying) and one boosts. Time is manual: the flush
// (or the peer's loop) only, not the pods' moves between frames.
#include <benchmark/benchmark.h>
#include <math.h>
#include <string.h>

#include <chrono>
#include <vector>

#include "bench_common.h"
#include "dravella/dravella.h"
#include "dravella/dv_car_visuals.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_world.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_query.h"
#include "engine/ecs/ecs_schedule.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "lib/allocator_arena_native.h"
#include "lib/transform.h"

namespace {

struct PodScene {
    EcsWorld* w = nullptr;
    Arena* arena = nullptr;
    Allocator alloc = {};
    EcsEntity pods[DV_MAX_PODS] = {};
    u32 transforms = 0;  // WorldTransforms written per frame
};

template <typename T>
T* scene_res(EcsWorld* w, const char* name) {
    return (T*)ecs_resource_get(w, ecs_resource_find(w, name));
}

void add_visual(EcsWorld* w, EcsComponentId id, const void* data, EcsComponentId wt, EcsComponentId vis) {
    const EcsEntity e = ecs_entity_new(w);
    ecs_set(w, e, id, data);
    WorldTransform t = {};
    t.rotation = quat_identity();
    ecs_set(w, e, wt, &t);
    const EcsVisibility v = {1, 1, 0};
    ecs_set(w, e, vis, &v);
}

// Eight pods with what the grid assembly gives each (without the renderer's own components): six
// parts, six panels and 120 arc segments.
PodScene* scene(void) {
    static PodScene* s = nullptr;
    if (s) return s;
    s = new PodScene();
    bench_lanes_install_main(bench_lanes(1));
    s->arena = arena_create(KX_MB(64), 0);
    allocator_from_arena(&s->alloc, s->arena);
    EcsWorld* w = s->w = ecs_world_create_default();
    dv_world_init(w);
    dv_flow_init(w, &s->alloc);
    ecs_resource_get_or_alloc(w, ecs_resource_ensure(w, sizeof(DvClock), alignof(DvClock), "DvClock"));
    dv_pod_assets_load(w, &s->alloc);
    scene_res<DvHeightfield>(w, "DvHeightfield")->ready = 1;
    dv_pod_spawn(w);
    scene_res<DvFlow>(w, "DvFlow")->sim_dt = 1.0f / 60.0f;

    const EcsComponentId wt = ECS_COMPONENT_REGISTER(w, WorldTransform);
    const EcsComponentId vis = ECS_COMPONENT_REGISTER(w, EcsVisibility);
    const EcsComponentId part_id = ECS_COMPONENT_REGISTER(w, DvPodPart);
    const EcsComponentId panel_id = ECS_COMPONENT_REGISTER(w, DvBreakablePanel);
    const EcsComponentId seg_id = ECS_COMPONENT_REGISTER(w, DvArcSegment);
    const EcsTerm terms[] = {ECS_TERM(DvPod, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
    EcsQuery q;
    ecs_query_init(&q, w, terms, 1);
    EcsIter it;
    ecs_iter_init(&it, &q);
    while (ecs_iter_next(&it)) {
        const DvPod* p = (const DvPod*)ecs_iter_column(&it, 0);
        for (u32 i = 0; i < it.count; ++i) s->pods[p[i].rival & 7] = it.entities[i];
    }
    for (u32 slot = 0; slot < DV_MAX_PODS; ++slot) {
        const EcsEntity pod = s->pods[slot];
        for (u32 kind = 0; kind < 6; ++kind) {
            DvPodPart part = {};
            part.pod = pod;
            part.kind = kind;
            part.local_position[2] = -2.9f;
            part.local_rotation[3] = 1.0f;
            part.local_scale[0] = part.local_scale[1] = part.local_scale[2] = kind >= 4 ? 0.018f : 2.0f;
            add_visual(w, part_id, &part, wt, vis);
        }
        for (u32 j = 0; j < DV_POD_PANELS; ++j) {
            DvBreakablePanel panel = {};
            panel.pod = pod;
            panel.index = j;
            panel.local_rotation[3] = 1.0f;
            panel.local_position[2] = -3.4f;
            panel.size[0] = panel.size[1] = panel.size[2] = 0.5f;
            add_visual(w, panel_id, &panel, wt, vis);
        }
        for (u32 arc = 0; arc < DV_POD_ARCS; ++arc)
            for (u32 m = 0; m < (arc < 3 ? 32u : 12u); ++m) {
                const DvArcSegment seg = {pod, m, arc};
                add_visual(w, seg_id, &seg, wt, vis);
            }
    }
    s->transforms = DV_MAX_PODS * (6 + DV_POD_PANELS + DV_POD_ARC_SEGMENTS);
    return s;
}

// Moves and ages the pods as a race frame would.
void advance(PodScene* s, u32 frame) {
    EcsWorld* w = s->w;
    const EcsComponentId car_id = ECS_COMPONENT_REGISTER(w, DvCar);
    const EcsComponentId pod_id = ECS_COMPONENT_REGISTER(w, DvPod);
    for (u32 slot = 0; slot < DV_MAX_PODS; ++slot) {
        DvCar* car = (DvCar*)ecs_get(w, s->pods[slot], car_id);
        DvPod* pod = (DvPod*)ecs_get(w, s->pods[slot], pod_id);
        memcpy(car->prev_position, car->position, sizeof car->position);
        car->position[0] = (f32)slot * 4.0f;
        car->position[2] = 0.5f * (f32)frame;
        car->respawn_serial = 1;
        pod->age = (f32)frame / 60.0f;
        pod->bank = 0.2f * sinf(pod->age);
        pod->damage = slot == 3 || slot == 5 ? 0.6f : 0.1f;
        pod->boosting = slot == 1;
        pod->left_health = pod->right_health = 1.0f - pod->damage;
    }
}

void BM_PodVisuals(benchmark::State& state) {
    PodScene* s = scene();
    bench_lanes_install_main(bench_lanes(1));
    u32 frame = 0;
    double seconds = 0.0;
    for (auto _ : state) {
        advance(s, ++frame);
        const auto start = std::chrono::steady_clock::now();
        dv_pod_schedule(s->w);
        ecs_flush_dt(s->w, 1.0f / 60.0f);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        seconds += took;
        state.SetIterationTime(took);
    }
    const double per = state.iterations() ? seconds / (double)state.iterations() : 0.0;
    state.counters["transforms"] = (double)s->transforms;
    bench_ratio(state, "pod_visuals", BENCH_OURS, per);
}
BENCHMARK(BM_PodVisuals)->UseManualTime()->MinTime(0.5);

// The peer: the same number of transforms, each a local offset and rotation carried by its pod's
// pose, written to a plain array; the pods' poses are interpolated first as the render pose does.
void BM_PodVisualsPeer(benchmark::State& state) {
    PodScene* s = scene();
    const u32 per_pod = s->transforms / DV_MAX_PODS;
    std::vector<LocalTransform> local(s->transforms);
    std::vector<WorldTransform> out(s->transforms);
    for (u32 i = 0; i < s->transforms; ++i) {
        const f32 a = 0.01f * (f32)i;
        local[i] = LocalTransform{v3{sinf(a), 0.1f * (f32)(i % 7), cosf(a) - 3.0f}, quat{0.0f, sinf(a), 0.0f, cosf(a)},
                                  v3{0.02f, 0.1f, 0.02f}};
    }
    struct Pose {
        v3 prev, now;
        quat prev_rot, rot;
    } poses[DV_MAX_PODS];
    u32 frame = 0;
    double seconds = 0.0;
    for (auto _ : state) {
        ++frame;
        for (u32 p = 0; p < DV_MAX_PODS; ++p) {
            poses[p].prev = v3{(f32)p * 4.0f, 0.0f, 0.5f * (f32)(frame - 1)};
            poses[p].now = v3{(f32)p * 4.0f, 0.0f, 0.5f * (f32)frame};
            poses[p].prev_rot = poses[p].rot = quat{0.0f, sinf(0.001f * (f32)frame), 0.0f, cosf(0.001f * (f32)frame)};
        }
        const auto start = std::chrono::steady_clock::now();
        for (u32 p = 0; p < DV_MAX_PODS; ++p) {
            const v3 at = v3_madd(poses[p].prev, v3_sub(poses[p].now, poses[p].prev), 0.5f);
            const quat r = quat_normalize_or_identity(
                quat{0.5f * (poses[p].prev_rot.x + poses[p].rot.x), 0.5f * (poses[p].prev_rot.y + poses[p].rot.y),
                     0.5f * (poses[p].prev_rot.z + poses[p].rot.z), 0.5f * (poses[p].prev_rot.w + poses[p].rot.w)});
            for (u32 k = 0; k < per_pod; ++k) {
                const u32 i = p * per_pod + k;
                out[i].position = v3_add(at, quat_rotate(r, local[i].position));
                out[i].rotation = quat_mul(r, local[i].rotation);
                out[i].scale = local[i].scale;
            }
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        seconds += took;
        state.SetIterationTime(took);
    }
    bench_ratio(state, "pod_visuals", BENCH_PEER, state.iterations() ? seconds / (double)state.iterations() : 0.0);
}
BENCHMARK(BM_PodVisualsPeer)->UseManualTime()->MinTime(0.5);

}  // namespace
