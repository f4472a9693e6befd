// A world with an editor core (the selection fixture) for the tree model and entity operation
// tests: scene entities tagged SceneEntityTag, the query the hierarchy lists them with, parent
// links, sibling orders and transforms, and the transform module run on demand.
#pragma once
#include <math.h>

#include "ecs_editor_sel_support.h"
#include "engine/ecs/ecs_editor/ecs_editor_entity.h"
#include "engine/ecs/ecs_editor/ecs_editor_tree.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "lib/log.h"

struct EdtreeWorld : EdselWorld {
    EcsQuery scene_query = {};  // SceneEntityTag: what the hierarchy lists

    explicit EdtreeWorld(u64 ring = KX_KB(256), b32 with_scene = 1) : EdselWorld(ring, with_scene) {
        static const EcsTerm terms[] = {ECS_TERM(SceneEntityTag, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
        ecs_query_init(&scene_query, w, terms, 1);
    }

    EcsEntity node(const char* name = nullptr, EcsEntity parent = 0, f32 x = 0) {
        EcsEntity e = entity(name, x);
        set(e, "SceneEntityTag", SceneEntityTag{});
        if (parent) set(e, "EcsParent", EcsParent{parent});
        return e;
    }
    void order(EcsEntity e, f64 v) { set(e, "EditorOrder", EditorOrder{v}); }
    f64 order_of(EcsEntity e) {
        const EditorOrder* o = get<EditorOrder>(e, "EditorOrder");
        return o ? o->value : NAN;
    }
    EcsEntity parent_of(EcsEntity e) {
        const EcsParent* p = get<EcsParent>(e, "EcsParent");
        return p ? p->parent : 0;
    }
    void pose(EcsEntity e, v3 position, quat rotation, v3 scale) {
        set(e, "LocalTransform", LocalTransform{position, rotation, scale});
        set(e, "WorldTransform", WorldTransform{position, rotation, scale});
    }
    void transforms() {
        ecs_transform_run(w);
        ecs_flush_dt(w, 0);
    }
    EditorHierarchyModel model() { return editor_hierarchy_build(w, &scene_query, &alloc); }
    EcsEntity resolve(EcsEntity e) { return editor_entity_resolve(w, e); }
    bool alive(EcsEntity e) { return ecs_entity_is_alive(w, e) != 0; }
};

inline quat edtree_quat_y(f32 degrees) {
    f32 h = degrees * 0.5f * 3.14159265358979f / 180.0f;
    return quat{0.0f, sinf(h), 0.0f, cosf(h)};
}

#define EXPECT_V3_NEAR(a, b, eps)              \
    do {                                       \
        v3 a_ = (a), b_ = (b);                 \
        EXPECT_NEAR(a_.x, b_.x, eps);          \
        EXPECT_NEAR(a_.y, b_.y, eps);          \
        EXPECT_NEAR(a_.z, b_.z, eps);          \
    } while (0)

// Rotations q and -q are the same turn.
#define EXPECT_QUAT_NEAR(a, b, eps)                                                        \
    do {                                                                                   \
        quat a_ = (a), b_ = (b);                                                           \
        f32 d_ = fabsf(a_.x * b_.x + a_.y * b_.y + a_.z * b_.z + a_.w * b_.w);            \
        EXPECT_NEAR(d_, 1.0f, eps);                                                        \
    } while (0)
