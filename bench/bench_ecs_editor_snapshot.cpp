// The editor's entity snapshots and redirects.
//
// Delete and undo: 10,000 named, placed entities (100 parents of 99 children each) deleted as one
// editor operation (a snapshot step, then the deletion) and brought back by one undo (the respawn
// and a redirect per entity), against the scene doing the same work bare: scene_snapshot_entities,
// deleting the entities and scene_spawn_chunk of the snapshot. Both sides run in every iteration,
// each on a world of its own. Target: at most 1.5x.
//
// Resolve: editor_entity_resolve of 100,000 stale ids (each redirected once) against a
// std::unordered_map of the same pairs with the same liveness checks around the lookup.
#include <string.h>

#include <algorithm>
#include <random>
#include <unordered_map>
#include <vector>

#include "bench_common.h"
#include "bench_types.h"
#include "bench_editor_world.h"
#include "engine/assets/entity_formats.h"
#include "engine/ecs/ecs_editor/ecs_editor_selection.h"
#include "engine/ecs/ecs_editor/ecs_editor_snapshot.h"
#include "engine/scene/scene_load.h"
#include "engine/scene/scene_snapshot.h"
#include "lib/undo.h"

namespace {

const u32 kSnapshotEntities = 10000;
const u32 kChildrenPerParent = 99;
const u32 kResolveIds = 100000;

// A world with a scene and an editor core built as the editor builds it.
struct SnapWorld : BenchEditorWorld {
    SnapWorld() { open(1, nullptr); }
    void populate(u32 count) { BenchEditorWorld::populate(count, kChildrenPerParent, BENCH_EDITOR_LOCAL); }
};

// One editor delete: the snapshot step, then the deletion, in one group.
void editor_delete(SnapWorld& s) {
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    Allocator a;
    allocator_from_arena(&a, scratch);
    undo_begin_group(s.core->undo);
    EditorSnapshot snap = editor_snapshot_entities(nullptr, s.core, s.ids.data(), (u32)s.ids.size(), 255, &a);
    editor_snapshot_push(s.core, &snap, 0);
    EditorSnapshotHeader h;
    memcpy(&h, snap.full, sizeof h);
    editor_snapshot_delete(s.core, (const EditorSnapshotPair*)(snap.full + sizeof h), h.pair_count, &a);
    undo_group_end(s.core->undo);
    temp_end(&scope);
}

void peer_delete_and_spawn(SnapWorld& s, std::vector<EcsEntity>& out) {
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    Allocator a;
    allocator_from_arena(&a, scratch);
    u32 size = 0;
    EntityChunkBlobAsset* chunk = scene_snapshot_entities(&s.scene, s.ids.data(), (u32)s.ids.size(), &size, &a);
    for (EcsEntity e : s.ids) ecs_entity_delete(s.w, e);
    out.resize(chunk->entity_count);
    scene_spawn_chunk(&s.scene, chunk, 255, out.data(), (u32)out.size());
    temp_end(&scope);
}

void BM_EditorSnapshotDeleteUndo(benchmark::State& state) {
    BenchEditorContext context;
    bench_type_tables();
    SnapWorld ours, peer;
    ours.populate(kSnapshotEntities);
    peer.populate(kSnapshotEntities);
    std::vector<EcsEntity> spawned;
    double ours_s = 0, peer_s = 0;
    u32 iteration = 0;
    for (auto _ : state) {
        // The two sides take turns at going first, so neither always finds the caches warm.
        for (u32 side = 0; side < 2; ++side) {
            if ((side ^ iteration) & 1) {
                double t0 = bench_editor_now();
                editor_delete(ours);
                undo_undo(ours.core->undo);
                ours_s += bench_editor_now() - t0;
            } else {
                double t0 = bench_editor_now();
                peer_delete_and_spawn(peer, spawned);
                peer_s += bench_editor_now() - t0;
            }
        }
        iteration++;
        // The next iteration works on the entities that stand for the first ones now.
        for (EcsEntity& e : ours.ids) e = editor_entity_resolve(ours.w, e);
        peer.ids = spawned;
        tctx_reset_scratch();
    }
    const double n = (double)std::max<benchmark::IterationCount>(state.iterations(), 1);
    bench_ratio(state, "editor_snapshot_delete_undo", BENCH_PEER, peer_s / n);
    bench_ratio(state, "editor_snapshot_delete_undo", BENCH_OURS, ours_s / n);
    state.counters["ours_ms"] = benchmark::Counter(ours_s / n * 1e3);
    state.counters["peer_ms"] = benchmark::Counter(peer_s / n * 1e3);
    // Every entity came back: the undo respawned them all and the redirects lead to them.
    for (EcsEntity e : ours.ids)
        if (!ecs_entity_is_alive(ours.w, e)) state.SkipWithError("an entity did not come back");
}
BENCHMARK(BM_EditorSnapshotDeleteUndo)->Unit(benchmark::kMillisecond)->Iterations(20);

struct ResolveSet {
    SnapWorld world;
    std::vector<EcsEntity> stale;  // in a shuffled order
    std::unordered_map<u64, u64> peer;
    ResolveSet() {
        EditorCore* core = world.core;
        std::vector<EcsEntity> old_ids(kResolveIds);
        for (u32 i = 0; i < kResolveIds; ++i) old_ids[i] = ecs_entity_new(world.w);
        for (EcsEntity e : old_ids) ecs_entity_delete(world.w, e);
        peer.reserve(kResolveIds);
        for (u32 i = 0; i < kResolveIds; ++i) {
            EcsEntity now = ecs_entity_new(world.w);
            editor_entity_redirect(core, old_ids[i], now);
            peer[old_ids[i]] = now;
        }
        stale = old_ids;
        std::shuffle(stale.begin(), stale.end(), std::mt19937(7));
    }
};

void BM_EditorEntityResolve(benchmark::State& state) {
    BenchEditorContext context;
    bench_type_tables();
    ResolveSet set;
    EcsWorld* w = set.world.w;
    u64 sum = 0;
    BenchWall wall;
    for (auto _ : state) {
        for (EcsEntity e : set.stale) sum += editor_entity_resolve(w, e);
    }
    benchmark::DoNotOptimize(sum);
    bench_ratio(state, "editor_entity_resolve", BENCH_OURS, wall.seconds_per_iteration(state));
    state.SetItemsProcessed(state.iterations() * kResolveIds);
}

void BM_EditorEntityResolvePeer(benchmark::State& state) {
    BenchEditorContext context;
    bench_type_tables();
    ResolveSet set;
    EcsWorld* w = set.world.w;
    u64 sum = 0;
    BenchWall wall;
    for (auto _ : state) {
        for (EcsEntity e : set.stale) {
            EcsEntity r = e;
            if (!ecs_entity_is_alive(w, r)) {
                auto it = set.peer.find(r);
                if (it != set.peer.end()) r = it->second;
                benchmark::DoNotOptimize(ecs_entity_is_alive(w, r));
            }
            sum += r;
        }
    }
    benchmark::DoNotOptimize(sum);
    bench_ratio(state, "editor_entity_resolve", BENCH_PEER, wall.seconds_per_iteration(state));
    state.SetItemsProcessed(state.iterations() * kResolveIds);
}
BENCHMARK(BM_EditorEntityResolvePeer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EditorEntityResolve)->Unit(benchmark::kMillisecond);

}  // namespace
