/*
 * Adds the editor's rules and undo recording to the scene's prefab calls. Each public operation
 * first checks for a configured scene and resolves the entity through editor_entity_resolve.
 * Create and both reverts then pass a PrefabCall to prefab_replace, which snapshots the instance
 * root's subtree, runs the call through prefab_call_run, snapshots the subtree again and pushes
 * both snapshots as one undo group. Revert and revert-part look up the instance root first, so
 * even a one-component revert records the root's whole subtree. Apply goes straight to the scene
 * and records nothing.
 */
#include "engine/ecs/ecs_editor/ecs_editor_prefab.h"

#include <string.h>

#include "engine/assets/entity_formats.h"
#include "engine/ecs/ecs_editor/ecs_editor_entity.h"
#include "engine/ecs/ecs_editor/ecs_editor_snapshot.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/scene/prefab_author.h"
#include "engine/scene/prefab_sync.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "lib/undo.h"

// The root and its descendants, breadth first (editor_collect_subtrees); 0 for a dead root.
static u32 prefab_subtree(EditorCore* core, EcsEntity root, Allocator* allocator, EcsEntity** out) {
    // Only the `all` list is used; it lives in `allocator`, so the caller's scratch scope owns it.
    EditorSubtrees trees;
    editor_collect_subtrees(core, &root, 1, allocator, &trees);
    *out = trees.all.items;
    return trees.all.count;
}

// ---------------------------------------------------------------------------------------------
// Replacement recording

enum PrefabCallKind { PREFAB_CALL_CREATE, PREFAB_CALL_REVERT, PREFAB_CALL_REVERT_PART };

// One deferred scene call, so prefab_replace can run any of the three operations between its two
// snapshots.
struct PrefabCall {
    PrefabCallKind kind;
    EcsEntity entity;
    const char* path;
    EcsComponentId component;
    // Filled only by a create; the caller reads it after prefab_replace returns.
    AssetHandle handle;  // create's result
};

// Success for a create means the handle's high 32 bits (its generation) are nonzero; the reverts
// pass on the scene's own result.
static b32 prefab_call_run(EditorCore* core, PrefabCall* c) {
    switch (c->kind) {
        case PREFAB_CALL_CREATE:
            c->handle = prefab_create(core->scene, c->entity, c->path);
            return (c->handle >> 32) != 0;
        case PREFAB_CALL_REVERT: return prefab_revert(core->scene, c->entity);
        case PREFAB_CALL_REVERT_PART: return prefab_revert_part(core->scene, c->entity, c->component);
    }
    // Reached only for a kind outside the enum.
    return 0;
}

// Both snapshots are taken with this index; a root without SceneIdx uses 255.
static u32 prefab_scene_idx(EcsWorld* w, EcsEntity e) {
    const SceneIdx* idx = (const SceneIdx*)ecs_get(w, e, ECS_COMPONENT_REGISTER(w, SceneIdx));
    return idx ? idx->value : 255u;
}

// The ring keeps each record as a u32 length and the bytes padded to 4.
static u64 prefab_ring_block(u32 size) { return 4ull + (((u64)size + 3) & ~3ull); }

// Runs the scene call between two snapshots of the root's subtree and records them as one group:
// the old subtree as a deletion, the new one as a creation. Both steps go in or neither: a group
// with only one of them would undo into a doubled or a lost subtree.
static b32 prefab_replace(EditorCore* core, EcsEntity root, PrefabCall* call) {
    // The subtree lists and both snapshots come from thread scratch memory and are released at
    // temp_end, after they have been pushed to the history.
    Arena* arena = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, arena);
    Allocator scratch;
    allocator_from_arena(&scratch, arena);
    EcsWorld* w = core->world;
    u32 idx = prefab_scene_idx(w, root);
    EcsEntity* ids = nullptr;
    u32 n = prefab_subtree(core, root, &scratch, &ids);
    EditorSnapshot before = {};
    // A dead root gives n == 0, so `before` stays empty and the step is not recorded.
    if (n) editor_snapshot_entities(&before, core, ids, n, idx, &scratch);
    b32 ok = prefab_call_run(core, call);
    if (ok) {
        // The subtree is collected again because the call may have added or removed entities under
        // the root.
        n = prefab_subtree(core, root, &scratch, &ids);
        EditorSnapshot after = {};
        if (n) editor_snapshot_entities(&after, core, ids, n, idx, &scratch);
        UndoHistory* h = core->undo;
        // Nothing is recorded without a history or when either snapshot is empty.
        if (h && before.full && after.full) {
            // Worked example: full 1000 and light 100 bytes take 1004 + 104; two snapshots of that
            // size need 2216 bytes.
            u64 need = prefab_ring_block(before.full_size) + prefab_ring_block(before.light_size) +
                       prefab_ring_block(after.full_size) + prefab_ring_block(after.light_size);
            // The size check comes before undo_begin_group, so a group is never left with only its
            // deletion step.
            if (need <= h->ring.size) {
                undo_begin_group(h);
                editor_snapshot_push(core, &before, 0);
                editor_snapshot_push(core, &after, 1);
                undo_group_end(h);
            } else {
                // The scene change stands; only its undo step is dropped.
                LOG_WARN("ecs_editor", "editor: % entities (% bytes) do not fit the undo history; this step cannot be undone",
                         fa_u32(n), fa_u64(need));
            }
        }
    }
    temp_end(&scope);
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Operations

AssetHandle editor_prefab_create(EditorCore* core, EcsEntity entity, const char* path) {
    if (!editor_require_scene(core, "editor_prefab_create")) return 0;
    EcsEntity e = editor_entity_resolve(core->world, entity);
    // The create's snapshots cover `e`'s own subtree, since `e` becomes the new instance's root.
    PrefabCall call = {PREFAB_CALL_CREATE, e, path, 0, 0};
    prefab_replace(core, e, &call);
    // The call writes its handle even when it fails, so the generation is checked again here.
    return (call.handle >> 32) ? call.handle : 0;
}

b32 editor_prefab_apply(EditorCore* core, EcsEntity entity) {
    if (!editor_require_scene(core, "editor_prefab_apply")) return 0;
    // True only when the scene call returns exactly 1.
    return prefab_apply(core->scene, editor_entity_resolve(core->world, entity)) == 1;
}

b32 editor_prefab_revert(EditorCore* core, EcsEntity entity) {
    if (!editor_require_scene(core, "editor_prefab_revert")) return 0;
    // Any part resolves to its instance root, whose subtree is what a revert can change.
    EcsEntity root = prefab_instance_root(core->world, editor_entity_resolve(core->world, entity));
    if (!root) {
        LOG_ERROR("ecs_editor", "editor_prefab_revert: the entity is not part of a prefab instance");
        return 0;
    }
    PrefabCall call = {PREFAB_CALL_REVERT, root, nullptr, 0, 0};
    return prefab_replace(core, root, &call);
}

b32 editor_prefab_revert_part(EditorCore* core, EcsEntity entity, EcsComponentId component) {
    if (!editor_require_scene(core, "editor_prefab_revert_part")) return 0;
    EcsEntity e = editor_entity_resolve(core->world, entity);
    EcsEntity root = prefab_instance_root(core->world, e);
    if (!root) {
        LOG_ERROR("ecs_editor", "editor_prefab_revert_part: the entity is not part of a prefab instance");
        return 0;
    }
    // The call acts on the part `e`, but prefab_replace snapshots the root's whole subtree.
    PrefabCall call = {PREFAB_CALL_REVERT_PART, e, nullptr, component, 0};
    return prefab_replace(core, root, &call);
}
