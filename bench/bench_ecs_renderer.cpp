// The ECS renderer bridge's model-instance sync: 10,000 entities with a model instance whose world
// transforms all change every frame, pushed to the renderer by sync_model_instances_system in one
// flush on 1 and 4 lanes (driven from the timing thread), against a plain one-thread loop calling
// renderer_model_instance_set_transform for the same instances with the same transforms.
// Arguments: lanes. Counters: ratio (system time / plain loop time), plain_ms.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "bench_renderer_world.h"
#include "engine/ecs/ecs_schedule.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/gpu/gpu_device.h"
#include "engine/rendering/models/renderer_model.h"
#include "engine/rendering/models/renderer_model_instances.h"
#include "engine/rendering/renderer.h"
#include "lib/lanes.h"
#include "lib/thread_context.h"

namespace {

// There are 10,000 entities, each with one model instance; the submesh limit below reserves two
// slots for each.
constexpr u32 kEntities = 10000;

double seconds_now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Three components read per row plus the renderer singleton read and written; the four terms are
// passed with count 4 at registration.
const EcsTerm kSyncTerms[] = {
    ECS_TERM(EcsModelInstance, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
    ECS_TERM(WorldTransform, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
    ECS_TERM(EcsVisibility, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
    ECS_SINGLETON_TERM("RendererState", ECS_ACCESS_READ_WRITE),
};

// Each lane calls ecs_flush_dt on the same world with a zero delta; the sync system enqueued
// before the run is executed by that flush.
void flush_on_lane(void* user, u32, u32) { ecs_flush_dt((EcsWorld*)user, 0); }

void model_instance_sync(benchmark::State& state) {
    const u32 lanes = (u32)state.range(0);
    RendererInitDesc rd = {};
    rd.max_model_instances = kEntities;
    rd.max_submesh_instances = 2 * kEntities;
    BenchRendererWorld world;
    if (!world.open(lanes, &rd, 0)) state.SkipWithError("no GPU stand-in device");
    BenchLaneGroup* g = world.lanes;
    EcsWorld* w = world.w;
    RendererState* r = world.r;
    const RendererModelHandle model = world.add_quad_model("quad", 1);

    const EcsRendererIds* ids = ecs_renderer_ids(w);
    std::vector<EcsModelInstance> instances(kEntities);
    std::vector<WorldTransform> transforms(kEntities);
    for (u32 i = 0; i < kEntities; ++i) {
        ModelInstanceDesc d = {};
        d.model = model;
        d.transform = WorldTransform{v3{(f32)i, 0, 0}, quat_identity(), v3{1, 1, 1}};
        instances[i].instance = model_instantiate(r, &d);
        transforms[i] = d.transform;
    }
    const EcsVisibility visible = {1, 1, 0};
    const EcsSpawnColumn columns[3] = {{ids->model_instance, instances.data(), 0, nullptr, nullptr},
                                       {ids->world_transform, transforms.data(), 0, nullptr, nullptr},
                                       {ids->visibility, &visible, 1, nullptr, nullptr}};
    const EcsSpawnDesc spawn = {0, kEntities, columns, 3};
    ecs_spawn(w, &spawn);
    const u32 sync = ecs_system_register(w, sync_model_instances_system, kSyncTerms, 4, ECS_MODE_WIDE, 0, "sync_model_instances_system")->index;

    // The table is found on the first iteration and kept: it is the one whose row count is
    // kEntities and which has a model-instance column. The !table test ends the search once it is
    // set.
    const EcsTable* table = nullptr;
    double system_seconds = 0, plain_seconds = 0;
    f32 step = 0;
    for (auto _ : state) {
        // Every entity moves: the world transforms change in place and their column is marked.
        step += 1.0f;
        for (u32 t = 0; t < w->table_count && !table; ++t) {
            EcsTable* candidate = ecs_table_at(w, t);
            if (candidate && candidate->rows == (i32)kEntities && ecs_table_column_index(candidate, ids->model_instance) >= 0) table = candidate;
        }
        const i32 column = ecs_table_column_index(table, ids->world_transform);
        WorldTransform* worlds = (WorldTransform*)table->columns[column].data;
        // step grows by 1 per iteration, so every frame writes a new y and no transform is left
        // unchanged.
        for (u32 i = 0; i < kEntities; ++i) worlds[i].position.y = step;
        // Marking the column records the in-place writes as a change; without it they would go
        // through no setter.
        ecs_table_mark_changed(w, (EcsTable*)table, column);
        ecs_system_enqueue(w, sync);
        double t0 = seconds_now();
        // Only the lanes' flush is timed, and that is the time SetIterationTime reports.
        bench_lanes_run(g, flush_on_lane, w);
        double t1 = seconds_now();
        // The peer: the same instances, the same transforms, one thread.
        for (u32 i = 0; i < kEntities; ++i) worlds[i].position.y = step + 0.5f;
        double t2 = seconds_now();
        for (u32 i = 0; i < kEntities; ++i) renderer_model_instance_set_transform(r, instances[i].instance, &worlds[i]);
        double t3 = seconds_now();
        system_seconds += t1 - t0;
        plain_seconds += t3 - t2;
        state.SetIterationTime(t1 - t0);
    }
    char key[64];
    // The key carries the lane count, giving "model_instance_sync/1" or "model_instance_sync/4".
    snprintf(key, sizeof key, "model_instance_sync/%u", lanes);
    const double n = (double)state.iterations();
    bench_ratio(state, key, BENCH_PEER, plain_seconds / n);
    bench_ratio(state, key, BENCH_OURS, system_seconds / n);
    state.counters["plain_ms"] = benchmark::Counter(plain_seconds * 1000.0 / n);
    world.close();
}

}  // namespace

BENCHMARK(model_instance_sync)->Arg(1)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);
