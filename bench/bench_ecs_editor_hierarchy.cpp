// The HIERARCHY panel's frame.
//
// One frame of editor_draw_entity_hierarchy (model, expansion upkeep, chrome, descendant counts,
// flattening and the rows near the view, inside a UI frame of a UI system) over 10,000 and
// 100,000 scene entities (parents of 99 children each, every parent expanded), against
// editor_hierarchy_build plus editor_hierarchy_flatten alone over the same world. The panel adds
// only the rows in view, so its ratio must stay flat as the count grows: both ratios are reported.
#include <string.h>

#include <vector>

#include "bench_common.h"
#include "bench_types.h"
#include "bench_editor_world.h"
#include "engine/ecs/ecs_editor/ecs_editor_hierarchy.h"
#include "engine/ecs/ecs_editor/ecs_editor_tree.h"
#include "engine/input_state.h"
#include "engine/ui/ui_system.h"

namespace {

const u32 kChildren = 99;

Lyt_TextMeasurement* hier_measure(Lyt_TextMeasurement* out, Lyt_StringSlice* text, Lyt_TextElementConfig*, void*) {
    *out = {7.0f * (f32)text->length, 20, 15};
    return out;
}

KxDisplayMetrics* hier_window(KxDisplayMetrics* out) {
    *out = KxDisplayMetrics{1280, 720, 1.0f, 1.0f, 0, 0, 0, 0};
    return out;
}

// A UI system (made once for the run) and a world with an editor core, an input record and
// `count` named scene entities, every parent expanded in the panel's state.
struct HierWorld : BenchEditorWorld {
    UISystem* ui = nullptr;
    Lyt_Context* previous = nullptr;
    EcsQuery query = {};
    InputSystem input = {};
    EditorHierarchyState state = {};
    f32 app[2] = {1.0f / 60.0f, 0.0f};

    explicit HierWorld(u32 count) {
        static UISystem* system = nullptr;
        previous = Lyt_GetCurrentContext();
        if (!system) {
            UIInitDesc desc = {};
            desc.max_elements = 16384;
            desc.font_cache_dir = "";
            ui_set_display_metrics_hook(hier_window);
            system = ui_create(&desc, nullptr);
        }
        ui = system;
        if (!ui || !ui->lyt) return;
        Lyt_SetCurrentContext(ui->lyt);
        Lyt_SetMeasureTextFunction(hier_measure, nullptr);

        open(0, ui);
        input_state_default(&input);
        input.mouse_x = input.mouse_y = -100.0f;  // away from the panel
        ecs_resource_add(w, &input, sizeof input, "InputSystem");
        ecs_resource_add(w, app, sizeof app, "AppMemory");
        ecs_resource_add(w, ui, 0, "UISystem");
        static const EcsTerm terms[] = {ECS_TERM(SceneEntityTag, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                                        ECS_TERM(EntityName, ECS_ACCESS_READ_WRITE, ECS_TERM_OPTIONAL)};
        ecs_query_init(&query, w, terms, 2);
        ecs_query_register(&query);
        editor_hierarchy_state_init(&state, &alloc);

        populate(count, kChildren, BENCH_EDITOR_SCENE_TAG);
        state.expanded.items = (u64*)allocator_alloc(&alloc, sizeof(u64) * parents.size(), 16, 1);
        memcpy(state.expanded.items, parents.data(), sizeof(u64) * parents.size());
        state.expanded.capacity = state.expanded.count = (u32)parents.size();
    }
    ~HierWorld() {
        close();
        Lyt_SetCurrentContext(previous);
    }

    void frame() {
        ui_begin_frame(ui, &input, app[0]);
        EditorHierarchyDrawDesc d = {{12, 12, 340, 540}, "HIERARCHY", w, &query, &state};
        benchmark::DoNotOptimize(editor_draw_entity_hierarchy(&d));
        ui_end_frame(ui);
        app[1] += app[0];
    }
};

const char* ratio_key(u32 count) { return count >= 100000 ? "hierarchy frame 100k" : "hierarchy frame 10k"; }

void BM_EditorHierarchyFrame(benchmark::State& state) {
    BenchEditorContext context;
    bench_type_tables();
    const u32 count = (u32)state.range(0);
    HierWorld h(count);
    if (!h.w) {
        state.SkipWithError("no UI system");
        return;
    }
    h.frame();
    h.frame();  // the body's scroll container exists from the second frame on
    BenchWall wall;
    for (auto _ : state) {
        h.frame();
    }
    bench_ratio(state, ratio_key(count), BENCH_OURS, wall.seconds_per_iteration(state));
}

void BM_EditorHierarchyModelOnly(benchmark::State& state) {
    BenchEditorContext context;
    bench_type_tables();
    const u32 count = (u32)state.range(0);
    HierWorld h(count);
    if (!h.w) {
        state.SkipWithError("no UI system");
        return;
    }
    u32 rows_seen = 0;
    BenchWall wall;
    for (auto _ : state) rows_seen = bench_editor_build_flatten(h.w, &h.query, &h.state.expanded);
    bench_ratio(state, ratio_key(count), BENCH_PEER, wall.seconds_per_iteration(state));
    if (rows_seen != count) state.SkipWithError("not every entity was listed");
}

BENCHMARK(BM_EditorHierarchyModelOnly)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EditorHierarchyFrame)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
