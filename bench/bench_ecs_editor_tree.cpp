// The editor's hierarchy tree and entity duplication.
//
// Tree: editor_hierarchy_build plus editor_hierarchy_flatten over 100,000 scene entities (1,000
// roots of 99 children each, every parent expanded), against a plain loop over the same query that
// reads each entity's parent into an array of (parent, entity) pairs and std::stable_sort of them.
// Target: at most 2x.
//
// Duplicate: editor_entity_duplicate_list of 10,000 named entities (100 parents of 99 children)
// with its widening, renaming, snapshot step and selection, against the scene's snapshot, re-key
// and spawn of the same entities alone. Reported. The copies are removed after each timed call
// (undo on the editor's side, deletion on the peer's), outside the timing.
#include <string.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "bench_common.h"
#include "bench_types.h"
#include "bench_editor_world.h"
#include "engine/assets/entity_formats.h"
#include "engine/ecs/ecs_editor/ecs_editor_entity.h"
#include "engine/ecs/ecs_editor/ecs_editor_tree.h"
#include "engine/scene/scene_load.h"
#include "engine/scene/scene_snapshot.h"
#include "lib/undo.h"

namespace {

const u32 kTreeEntities = 100000;
const u32 kDuplicateEntities = 10000;
const u32 kChildrenPerParent = 99;

// A world with a scene and an editor core, `count` scene entities with transforms (a parent, then
// its 99 children, and so on) and a query over the scene's entities.
struct TreeWorld : BenchEditorWorld {
    EcsQuery query = {};

    explicit TreeWorld(u32 count) {
        open(1, nullptr);
        static const EcsTerm terms[] = {ECS_TERM(SceneEntityTag, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
        ecs_query_init(&query, w, terms, 1);
        ecs_query_register(&query);
        populate(count, kChildrenPerParent, BENCH_EDITOR_SCENE_TAG | BENCH_EDITOR_LOCAL);
    }
};

void BM_EditorHierarchy(benchmark::State& state) {
    BenchEditorContext context;
    bench_type_tables();
    TreeWorld t(kTreeEntities);
    std::vector<u64> open(t.parents.begin(), t.parents.end());
    EditorIdList expanded = {(u32)open.size(), (u32)open.size(), 0, open.data(), nullptr};
    u32 rows_seen = 0;
    BenchWall wall;
    for (auto _ : state) rows_seen = bench_editor_build_flatten(t.w, &t.query, &expanded);
    bench_ratio(state, "editor_hierarchy_build_flatten", BENCH_OURS, wall.seconds_per_iteration(state));
    if (rows_seen != kTreeEntities) state.SkipWithError("not every entity was listed");
}

void BM_EditorHierarchyPeer(benchmark::State& state) {
    BenchEditorContext context;
    bench_type_tables();
    TreeWorld t(kTreeEntities);
    EcsComponentId parent_id = ECS_COMPONENT_REGISTER(t.w, EcsParent);
    std::vector<std::pair<u64, u64>> pairs;
    BenchWall wall;
    for (auto _ : state) {
        pairs.clear();
        EcsIter it;
        ecs_iter_init(&it, &t.query);
        while (ecs_iter_next(&it))
            for (u32 r = 0; r < it.count; ++r) {
                const EcsParent* p = (const EcsParent*)ecs_get(t.w, it.entities[r], parent_id);
                pairs.emplace_back(p ? p->parent : 0, it.entities[r]);
            }
        std::stable_sort(pairs.begin(), pairs.end());
        benchmark::DoNotOptimize(pairs.data());
    }
    bench_ratio(state, "editor_hierarchy_build_flatten", BENCH_PEER, wall.seconds_per_iteration(state));
}
BENCHMARK(BM_EditorHierarchyPeer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EditorHierarchy)->Unit(benchmark::kMillisecond);

void BM_EditorDuplicate(benchmark::State& state) {
    BenchEditorContext context;
    bench_type_tables();
    TreeWorld ours(kDuplicateEntities), peer(kDuplicateEntities);
    std::vector<EcsEntity> spawned(kDuplicateEntities);
    std::vector<EcsEntity> copies(ours.parents.size());
    double ours_s = 0, peer_s = 0;
    u32 iteration = 0, copied = 0;
    for (auto _ : state) {
        for (u32 side = 0; side < 2; ++side) {
            Arena* scratch = tctx_scratch(nullptr);
            TempScope scope;
            temp_begin(&scope, scratch);
            Allocator a;
            allocator_from_arena(&a, scratch);
            if ((side ^ iteration) & 1) {
                double t0 = bench_editor_now();
                copied = editor_entity_duplicate_list(ours.core, ours.ids.data(), (u32)ours.ids.size(), copies.data(),
                                                      (u32)copies.size(), &a);
                ours_s += bench_editor_now() - t0;
                undo_undo(ours.core->undo);
            } else {
                double t0 = bench_editor_now();
                u32 size = 0;
                EntityChunkBlobAsset* chunk =
                    scene_snapshot_entities(&peer.scene, peer.ids.data(), (u32)peer.ids.size(), &size, &a);
                entity_chunk_rekey_stable_ids(chunk, iteration + 1);
                u32 n = scene_spawn_chunk(&peer.scene, chunk, 255, spawned.data(), (u32)spawned.size());
                peer_s += bench_editor_now() - t0;
                for (u32 i = 0; i < n; ++i) ecs_entity_delete(peer.w, spawned[i]);
            }
            temp_end(&scope);
        }
        iteration++;
        tctx_reset_scratch();
    }
    const double n = (double)std::max<benchmark::IterationCount>(state.iterations(), 1);
    bench_ratio(state, "editor_entity_duplicate_list", BENCH_PEER, peer_s / n);
    bench_ratio(state, "editor_entity_duplicate_list", BENCH_OURS, ours_s / n);
    state.counters["ours_ms"] = benchmark::Counter(ours_s / n * 1e3);
    state.counters["peer_ms"] = benchmark::Counter(peer_s / n * 1e3);
    if (copied != ours.parents.size()) state.SkipWithError("not every parent was copied");
}
BENCHMARK(BM_EditorDuplicate)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
