// The prefab tests' rig: the editor rig (a temporary working folder, an asset system whose catalog
// gains the prefab sources that prefab creation writes, a renderer, the scene and the editor) with
// the transform module, and helpers that build named scene hierarchies and read them back.
#pragma once
#include <string>
#include <vector>

#include "editor_rig.h"
#include "engine/assets/entity_formats.h"
#include "engine/ecs/ecs_editor/ecs_editor_prefab.h"
#include "engine/ecs/ecs_editor/ecs_editor_selection.h"
#include "engine/ecs/ecs_editor/ecs_editor_snapshot.h"
#include "engine/ecs/ecs_editor/ecs_editor_stage.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_entity_name.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "lib/strings.h"
#include "lib/undo.h"

struct PrefabRigTest : EditorRigTest {
    EditorCore* core = nullptr;
    EcsWorld* w = nullptr;

    void SetUp() override {
        EditorRigTest::SetUp();
        core = &rig.editor->core;
        w = rig.world;
        ecs_transform_init(w, nullptr);
    }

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
    bool has(EcsEntity e, const char* name) {
        EcsComponentId c = ecs_component_find_by_hash(w, fnv1a32_cstr(name));
        return c && ecs_has(w, e, c);
    }

    // A scene entity: tagged, named, placed at x under `parent`.
    EcsEntity entity(const char* name, f32 x = 0, EcsEntity parent = 0) {
        EcsEntity e = ecs_entity_new(w);
        LocalTransform t = {};
        t.position.x = x;
        t.rotation.w = 1;
        t.scale = v3{1, 1, 1};
        set(e, "LocalTransform", t);
        EntityName n = {};
        fixed_string64_set(&n.name, name);
        set(e, "EntityName", n);
        set(e, "SceneEntityTag", SceneEntityTag{});
        if (parent) set(e, "EcsParent", EcsParent{parent});
        return e;
    }
    std::string name_of(EcsEntity e) {
        const EntityName* n = get<EntityName>(e, "EntityName");
        return n ? std::string(n->name.value, n->name.len) : std::string();
    }
    void rename(EcsEntity e, const char* name) {
        EntityName n = {};
        fixed_string64_set(&n.name, name);
        set(e, "EntityName", n);
    }
    f32 x_of(EcsEntity e) {
        const LocalTransform* t = get<LocalTransform>(e, "LocalTransform");
        return t ? t->position.x : -1e9f;
    }
    EcsEntity parent_of(EcsEntity e) {
        const EcsParent* p = get<EcsParent>(e, "EcsParent");
        return p ? p->parent : 0;
    }
    EcsEntity resolve(EcsEntity e) { return editor_entity_resolve(w, e); }
    // The alive entity with this name under `parent` (any parent when 0), or 0.
    EcsEntity find(const char* name, EcsEntity parent = 0) {
        EcsComponentId n = id<EntityName>("EntityName");
        EcsQuery q;
        EcsTerm terms[] = {ECS_TERM(EntityName, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
        ecs_query_init(&q, w, terms, 1);
        EcsEntity found = 0;
        EcsIter it;
        ecs_iter_init(&it, &q);
        while (ecs_iter_next(&it))
            for (u32 r = 0; r < it.count; ++r)
                if (!found && name_of(it.entities[r]) == name && (!parent || parent_of(it.entities[r]) == parent))
                    found = it.entities[r];
        (void)n;
        return found;
    }

    // Sets the entity's x as one undoable edit of the current history.
    void edit_x(EcsEntity e, f32 x) {
        UndoTarget t = {};
        t.use_accessor = 1;
        t.ops = &editor_component_accessors;
        t.a = (u64)(uintptr_t)w;
        t.b = e;
        t.c = id<LocalTransform>("LocalTransform");
        undo_begin_multi_edit(core->undo);
        undo_watch_value(core->undo, &t, sizeof(LocalTransform));
        get<LocalTransform>(e, "LocalTransform")->position.x = x;
        undo_end_multi_edit(core->undo);
    }

    std::vector<EcsEntity> selection() {
        return std::vector<EcsEntity>(core->selection.ids, core->selection.ids + core->selection.count);
    }
    u32 entries() { return core->undo ? core->undo->count : 0; }

    // The catalog fixture: the source of the prefab registered under `source` (the rig's asset
    // system keeps paths as named, so the prefab's cooked key is looked up under "cooked/").
    void name_source(const std::string& source) {
        std::string key = "cooked/" + source.substr(0, source.rfind('.')) + ".kxa";
        asset_catalog_add(rig.assets, key.c_str(), fnv1a32_cstr("PrefabBlobAsset"), source.c_str());
    }

    // A prefab "prefabs/<name>" made from a root and one child; returns its handle.
    AssetHandle make_prefab(const char* name, EcsEntity* out_root = nullptr, EcsEntity* out_child = nullptr) {
        EcsEntity root = entity(name, 1);
        EcsEntity child = entity("Lid", 2, root);
        std::string path = std::string("assets/prefabs/") + name + ".kxt";
        name_source(path);
        AssetHandle h = editor_prefab_create(core, root, path.c_str());
        if (out_root) *out_root = root;
        if (out_child) *out_child = child;
        return h;
    }

    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const Lyt_RenderCommand& c : rig.commands)
            if (c.commandType == LYT_RENDER_COMMAND_TYPE_TEXT)
                out.emplace_back(c.renderData.text.stringContents.chars, (size_t)c.renderData.text.stringContents.length);
        return out;
    }
    bool shows(const std::string& text) {
        for (const std::string& s : texts())
            if (s == text) return true;
        return false;
    }
};
