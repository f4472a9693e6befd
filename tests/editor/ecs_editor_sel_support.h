// A world with an editor core set up by hand for the selection, kind and snapshot tests: the
// engine's type table, a scene over the world
// without an asset system, the transform module, an undo history like the editor's (or a small
// one), and the resources "EditorCore", "EditorEntityKinds", "EditorSelection" and "UndoSystem"
// pointing into the core. The lane's scratch arenas come from a solo lane context.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "engine/assets/entity_formats.h"
#include "engine/ecs/ecs_editor/ecs_editor_kinds.h"
#include "engine/ecs/ecs_editor/ecs_editor_selection.h"
#include "engine/ecs/ecs_editor/ecs_editor_snapshot.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_entity_name.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/host/engine_hooks.h"
#include "engine/scene/scene.h"
#include "lib/hash.h"
#include "lib/lane_test_harness.h"
#include "lib/reflect.h"
#include "lib/strings.h"
#include "lib/undo.h"
#include "editor_rig.h"
#include "test_support.h"

// The engine's types, through the rig's one registration for the binary (the table takes no
// registration after it is finalized).
inline void edsel_types() { editor_rig_types(); }

struct EdselWorld {
    std::optional<LaneTestSolo> solo;  // a lane context of its own unless the thread has one
    EcsWorld* w = nullptr;
    Scene scene = {};
    Arena* arena = nullptr;
    Allocator alloc = {};
    EditorCore* core = nullptr;

    // ring: the history's data ring in bytes; with_scene 0 leaves EditorCore.scene null.
    explicit EdselWorld(u64 ring = KX_KB(256), b32 with_scene = 1) {
        if (!tctx_get()) solo.emplace();
        edsel_types();
        EcsWorldInitDesc d = {};
        d.arena_reserve = KX_MB(64);
        d.arena_commit = KX_KB(256);
        d.cmd_buffer_reserve = KX_MB(8);
        d.cmd_index_reserve = KX_MB(2);
        w = ecs_world_create(&d);
        ecs_transform_init(w, nullptr);
        arena = arena_create(KX_MB(64), 0);
        allocator_from_arena(&alloc, arena);
        scene_init(&scene, w, nullptr, &alloc);
        core = (EditorCore*)calloc(1, sizeof(EditorCore));
        core->world = w;
        core->allocator = &alloc;
        core->scene = with_scene ? &scene : nullptr;
        UndoHistoryDesc u = {};
        u.arena_reserve = ring + KX_MB(2);
        u.data_bytes = ring;
        u.max_entries = EDITOR_UNDO_ENTRIES;
        core->undo = undo_create(&u);
        editor_core_lists_init(core);
        editor_selection_init(core);
        publish("EditorCore", core);
        publish("EditorEntityKinds", &core->kinds);
        publish("EditorSelection", &core->selection);
        publish("UndoSystem", core->undo);
        editor_entity_kinds_register_builtin(w);
        editor_core_component_lists_fill(core);
    }
    ~EdselWorld() {
        undo_destroy(core->undo);
        free(core);
        ecs_world_destroy(w);
        arena_destroy(arena);
    }
    EdselWorld(const EdselWorld&) = delete;
    EdselWorld& operator=(const EdselWorld&) = delete;

    void publish(const char* name, void* data) { ecs_resource_set(w, ecs_resource_register(w, name), data); }

    template <class T>
    EcsComponentId id(const char* name) {
        return ecs_component_register(w, (u32)sizeof(T), (u32)alignof(T), name);
    }
    template <class T>
    T* get(EcsEntity e, const char* name) {
        return (T*)ecs_get(w, e, id<T>(name));
    }
    template <class T>
    void set(EcsEntity e, const char* name, const T& v) {
        ecs_set(w, e, id<T>(name), &v);
    }
    EcsEntity entity(const char* name = nullptr, f32 x = 0) {
        EcsEntity e = ecs_entity_new(w);
        LocalTransform t = {};
        t.position.x = x;
        t.rotation.w = 1;
        t.scale = v3{1, 1, 1};
        set(e, "LocalTransform", t);
        if (name) {
            EntityName n = {};
            fixed_string64_set(&n.name, name);
            set(e, "EntityName", n);
        }
        return e;
    }
    EcsEntity dead() {
        EcsEntity e = ecs_entity_new(w);
        ecs_entity_delete(w, e);
        return e;
    }
    u64 sid_of(EcsEntity e) {
        const EcsStableId* s = get<EcsStableId>(e, "EcsStableId");
        return s ? s->id : 0;
    }
    std::string name_of(EcsEntity e) {
        const EntityName* n = get<EntityName>(e, "EntityName");
        return n ? std::string(n->name.value, n->name.len) : std::string();
    }
    std::vector<EcsEntity> selection() { return std::vector<EcsEntity>(core->selection.ids, core->selection.ids + core->selection.count); }
    void select(std::vector<EcsEntity> ids) { editor_selection_set(core, ids.data(), (u32)ids.size()); }
    u32 entries() { return core->undo->count; }
    u32 undoable() { return core->undo->cursor; }

    // What deleting entities as one editor operation records: the new selection first, then the
    // snapshot (created 0), then the deletion, in one group.
    EditorSnapshot remove(std::vector<EcsEntity> list, u32 scene_idx = 255) {
        undo_begin_group(core->undo);
        std::vector<EcsEntity> keep;
        for (EcsEntity e : selection())
            if (std::find(list.begin(), list.end(), e) == list.end()) keep.push_back(e);
        editor_selection_set(core, keep.data(), (u32)keep.size());
        EditorSnapshot s = editor_snapshot_entities(nullptr, core, list.data(), (u32)list.size(), scene_idx, &alloc);
        editor_snapshot_push(core, &s, 0);
        if (s.full) {
            EditorSnapshotHeader h;
            memcpy(&h, s.full, sizeof h);
            editor_snapshot_delete(core, (const EditorSnapshotPair*)(s.full + sizeof h), h.pair_count, &alloc);
        }
        undo_group_end(core->undo);
        return s;
    }
};
