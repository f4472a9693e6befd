// The world the editor benchmarks work on: a bench world with a scene and an editor core built as
// the editor builds it, filled with named scene entities in families (a parent, then its
// children), and the thread context the editor's scratch comes from.
#pragma once
#include <stdio.h>

#include <chrono>
#include <vector>

#include "bench_world.h"
#include "engine/assets/entity_formats.h"
#include "engine/ecs/ecs_editor/ecs_editor.h"
#include "engine/ecs/ecs_editor/ecs_editor_tree.h"
#include "engine/ecs/ecs_entity_name.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/scene/scene.h"
#include "lib/undo.h"

// Seconds on the steady clock, for the benchmarks that time two sides in one iteration.
static inline double bench_editor_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct BenchEditorContext {
    ThreadContext ctx;
    BenchEditorContext() {
        tctx_create(&ctx, 0, 1, nullptr, nullptr, KX_MB(512), 0);
        tctx_install(&ctx);
    }
    ~BenchEditorContext() { tctx_install(nullptr); }
};

// What each entity carries besides its EntityName (and EcsParent under a parent).
enum BenchEditorParts : u32 {
    BENCH_EDITOR_SCENE_TAG = 1u << 0,  // SceneEntityTag
    BENCH_EDITOR_LOCAL = 1u << 1,      // LocalTransform at (index, 0, 0)
};

struct BenchEditorWorld {
    EcsWorld* w = nullptr;
    Arena* arena = nullptr;
    Allocator alloc = {};
    Scene scene = {};
    EditorCore* core = nullptr;
    std::vector<EcsEntity> ids, parents;  // every entity made, and the parents among them

    BenchEditorWorld() = default;
    BenchEditorWorld(const BenchEditorWorld&) = delete;
    BenchEditorWorld& operator=(const BenchEditorWorld&) = delete;
    ~BenchEditorWorld() { close(); }

    // `transforms`: the transform systems are registered. `ui`: the core's UI system, or null.
    void open(b32 transforms, UISystem* ui) {
        w = bench_world();
        if (transforms) ecs_transform_init(w, nullptr);
        arena = arena_create(KX_GB(4), 0);
        allocator_from_arena(&alloc, arena);
        scene_init(&scene, w, nullptr, &alloc);
        core = (EditorCore*)allocator_alloc(&alloc, sizeof(EditorCore), 16, 1);
        core->world = w;
        EditorCoreDesc d = {w, ui, nullptr, &scene, &alloc};
        editor_core_init(core, &d);
    }
    void close() {
        if (!w) return;
        undo_destroy(core->undo);
        bench_world_release(w);
        arena_destroy(arena);
        w = nullptr;
    }

    // `count` entities named "entity <i>": every (children + 1)th one a parent, the others its
    // children.
    void populate(u32 count, u32 children, u32 parts) {
        EcsComponentId tag = (parts & BENCH_EDITOR_SCENE_TAG) ? ECS_COMPONENT_REGISTER(w, SceneEntityTag) : 0;
        EcsComponentId local = (parts & BENCH_EDITOR_LOCAL) ? ECS_COMPONENT_REGISTER(w, LocalTransform) : 0;
        EcsComponentId name = ECS_COMPONENT_REGISTER(w, EntityName);
        EcsComponentId parent = ECS_COMPONENT_REGISTER(w, EcsParent);
        EcsEntity current = 0;
        for (u32 i = 0; i < count; ++i) {
            EcsEntity e = ecs_entity_new(w);
            if (tag) {
                const SceneEntityTag t = {};
                ecs_set(w, e, tag, &t);
            }
            if (local) {
                LocalTransform lt = {v3{(f32)i, 0, 0}, quat{0, 0, 0, 1}, v3{1, 1, 1}};
                ecs_set(w, e, local, &lt);
            }
            EntityName n = {};
            char text[32];
            snprintf(text, sizeof text, "entity %u", i);
            fixed_string64_set(&n.name, text);
            ecs_set(w, e, name, &n);
            if (i % (children + 1) == 0) {
                current = e;
                parents.push_back(e);
            } else {
                EcsParent p = {current};
                ecs_set(w, e, parent, &p);
            }
            ids.push_back(e);
        }
    }
};

// The hierarchy's model built and flattened over `query` with `expanded` open, in the thread's
// scratch (rewound after); returns the rows listed.
static inline u32 bench_editor_build_flatten(EcsWorld* w, EcsQuery* query, const EditorIdList* expanded) {
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    Allocator a;
    allocator_from_arena(&a, scratch);
    EditorHierarchyModel m = editor_hierarchy_build(w, query, &a);
    EditorHierarchyRowList rows = {};
    rows.allocator = &a;
    editor_hierarchy_flatten(w, 0, 0, m.pairs, m.pair_count, expanded, &m, nullptr, &a, &rows);
    temp_end(&scope);
    return rows.count;
}
