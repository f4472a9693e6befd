// Entity copies against plain spawning in the same run: a snapshot of 10k live entities, a copy of
// it re-keyed and spawned again and the copies relinked, against ecs_spawn of the same entities
// with the same columns (stable id, local transform, parent). The case reports `ratio` = copy
// time / spawn time (below 1 is faster).
#include <benchmark/benchmark.h>
#include <string.h>

#include <chrono>
#include <vector>

#include "bench_common.h"
#include "bench_world.h"
#include "engine/assets/asset_system.h"
#include "engine/assets/asset_types.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "bench_types.h"
#include "engine/host/engine_hooks.h"
#include "engine/scene/scene_load.h"
#include "engine/scene/scene_snapshot.h"
#include "lib/allocator_arena_native.h"
#include "lib/thread_context.h"

namespace {

// Seconds on the steady clock, measured from the clock's own epoch, so only differences between
// two calls mean anything.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void snapshot_types() { bench_type_tables(); }

// Builds a transform by copying ten floats over it byte for byte: x first, then five zeros and
// four ones, so the entities differ only in that first value.
LocalTransform local_at(f32 x) {
    LocalTransform t;
    f32 v[10] = {x, 0, 0, 0, 0, 0, 1, 1, 1, 1};
    memcpy(&t, v, sizeof t);
    return t;
}

// 10k entities in groups of ten: a root and nine children parented to it.
void snapshot_rekey_spawn(benchmark::State& state) {
    // A thread context with a 512 MB reserve, installed for this thread until
    // tctx_install(nullptr) after the loop.
    ThreadContext ctx;
    tctx_create(&ctx, 0, 1, nullptr, nullptr, KX_MB(512), 0);
    tctx_install(&ctx);
    snapshot_types();
    AssetSystemInitDesc d = {};
    d.skip_builtin = 1;
    d.heap_reserve = KX_MB(64);
    d.lane_heap_reserve = KX_MB(64);
    // Builtin assets are skipped, and blob types are registered before any snapshot is taken.
    AssetSystem* sys = asset_system_create(&d);
    asset_register_blob_types(sys);
    const u32 count = 10000;
    // The peer's column arrays are allocated once here and refilled in every iteration.
    std::vector<EcsStableId> sids(count);
    std::vector<LocalTransform> locals(count);
    std::vector<EcsParent> parents(count);
    // Snapshot and copy allocations come from this arena, which is reset at the end of each
    // iteration so they never pile up across iterations.
    Arena* heap_arena = arena_create(KX_GB(1), 0);
    Allocator heap;
    allocator_from_arena(&heap, heap_arena);
    double copy_s = 0, peer_s = 0;
    for (auto _ : state) {
        // A fresh world per iteration, with transforms initialised and the three components
        // registered on it, released before the next iteration.
        EcsWorld* w = bench_world();
        ecs_transform_init(w, nullptr);
        Scene scene;
        scene_init(&scene, w, sys, &heap);
        EcsComponentId sid = ECS_COMPONENT_REGISTER(w, EcsStableId), local = ECS_COMPONENT_REGISTER(w, LocalTransform),
                       parent = ECS_COMPONENT_REGISTER(w, EcsParent);
        std::vector<EcsEntity> list(count);
        // Index i is a root when i % 10 is 0, otherwise a child of the root of its group of ten:
        // for i = 23 the parent is list[20].
        for (u32 i = 0; i < count; ++i) {
            list[i] = ecs_entity_new(w);
            LocalTransform l = local_at((f32)i);
            ecs_set(w, list[i], local, &l);
            if (i % 10) {
                EcsParent p = {list[i - i % 10]};
                ecs_set(w, list[i], parent, &p);
            }
        }
        std::vector<EcsEntity> out(count);
        // The timed span covers snapshot, copy, rekey, spawn and relink together.
        double t0 = now_seconds();
        u32 size = 0;
        // The snapshot reports its byte size through size, which sizes the copy below.
        EntityChunkBlobAsset* snap = scene_snapshot_entities(&scene, list.data(), count, &size, &heap);
        EntityChunkBlobAsset* copy = (EntityChunkBlobAsset*)allocator_alloc(&heap, size, 16, 0);
        memcpy(copy, snap, size);
        // Only the copy gets its stable ids rekeyed; the snapshot itself is left as it was taken.
        entity_chunk_rekey_stable_ids(copy, 7);
        // out has room for count entities; the number actually spawned is what gets relinked.
        u32 spawned = scene_spawn_chunk(&scene, copy, 255, out.data(), count);
        prefab_relink_copies(&scene, out.data(), spawned);
        double t1 = now_seconds();
        benchmark::DoNotOptimize(spawned);

        // Peer parents point at the copies' roots in out, so they name live entities: i = 37 gets
        // out[30] and roots get 0. Stable ids run from 1 to count.
        for (u32 i = 0; i < count; ++i) {
            sids[i].id = i + 1;
            locals[i] = local_at((f32)i);
            parents[i].parent = i % 10 ? out[i - i % 10] : 0;
        }
        EcsSpawnColumn cols[] = {{sid, sids.data(), 0, nullptr, nullptr},
                                 {local, locals.data(), 0, nullptr, nullptr},
                                 {parent, parents.data(), 0, nullptr, nullptr}};
        EcsSpawnDesc sd = {0, count, cols, 3};
        // Only ecs_spawn is timed for the peer; filling the columns happens outside the span.
        double t2 = now_seconds();
        ecs_spawn(w, &sd);
        double t3 = now_seconds();
        copy_s += t1 - t0;
        peer_s += t3 - t2;
        // The manual time reported per iteration is the copy path alone.
        state.SetIterationTime(t1 - t0);
        bench_world_release(w);
        arena_reset(heap_arena);
        tctx_reset_scratch();
    }
    arena_destroy(heap_arena);
    tctx_install(nullptr);
    // Both sums are divided by the iteration count to give per-iteration means for the ratio.
    const double n = (double)state.iterations();
    bench_ratio(state, "snapshot_rekey_spawn", BENCH_PEER, peer_s / n);
    bench_ratio(state, "snapshot_rekey_spawn", BENCH_OURS, copy_s / n);
    // For example, 5 ms per iteration over 10000 entities gives 500 ns per entity.
    state.counters["ns_per_entity"] = benchmark::Counter(copy_s / state.iterations() / count * 1e9);
}

}  // namespace

// Three fixed iterations, each building and releasing its own world.
BENCHMARK(snapshot_rekey_spawn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
