/*
 * Runs the prefab stage, an editing mode in which one prefab instance is spawned into the world
 * and edited apart from the scene. Opening parks the scene's undo history, selection and renderer
 * layer in the EditorCore and installs a fresh stage history. Each editor_prefab_stage_update then
 * spawns the instance once the asset is ready and keeps every entity under the root tagged as a
 * stage entity on the stage layer. Closing deletes those entities and puts back all that opening
 * parked. Saving applies the instance back to the prefab and marks the stage history's current
 * group as saved. The stage bar draws the floating Back/Save strip and reports its presses to the
 * caller.
 */
#include "engine/ecs/ecs_editor/ecs_editor_stage.h"

#include <string.h>

#include "engine/assets/asset_system.h"
#include "engine/assets/entity_formats.h"
#include "engine/ecs/ecs_editor/ecs_editor_entity.h"
#include "engine/ecs/ecs_editor/ecs_editor_selection.h"
#include "engine/ecs/ecs_editor/ecs_editor_snapshot.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/editor/editor_internal.h"
#include "engine/rendering/models/renderer_instances.h"
#include "engine/rendering/models/renderer_model_instances.h"
#include "engine/rendering/renderer_settings.h"
#include "engine/scene/prefab_author.h"
#include "engine/scene/prefab_instance.h"
#include "engine/scene/scene.h"
#include "engine/ui/ui_pointer.h"
#include "engine/ui/ui_system.h"
#include "lib/list_grow.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "lib/undo.h"

enum : u32 {
    // The stage history's arena commit step: 64 << 10 = 65536 bytes.
    EDITOR_STAGE_UNDO_COMMIT = 64u << 10,
    // The asset_get_state value that stage_spawn treats as ready to instantiate.
    EDITOR_ASSET_READY = 4,
    // The asset_get_state value that stage_spawn treats, like 0, as a failed load that closes the
    // stage.
    EDITOR_ASSET_FAILED = 5,
};

// Null when the world has no "RendererState" resource, so every caller must check before using the
// renderer.
static RendererState* stage_renderer(EcsWorld* w) {
    i32 id = ecs_resource_find(w, "RendererState");
    return id ? (RendererState*)ecs_resource_get(w, id) : nullptr;
}

static void stage_publish_undo(EditorCore* core) {
    // Registers or finds the "UndoSystem" resource and points it at whichever history is active
    // now; when registration yields id 0, nothing is set.
    i32 id = ecs_resource_register(core->world, "UndoSystem");
    if (id) ecs_resource_set(core->world, id, core->undo);
}

// The root and its descendants, breadth first (editor_collect_subtrees); 0 for a dead root.
static u32 stage_subtree(EditorCore* core, EcsEntity root, Allocator* allocator, EcsEntity** out) {
    EditorSubtrees trees;
    editor_collect_subtrees(core, &root, 1, allocator, &trees);
    *out = trees.all.items;
    return trees.all.count;
}

static AssetSystem* stage_assets(const EditorCore* core) { return core->scene ? core->scene->assets : nullptr; }

// Copies the ids into the list, doubling its block (8 when empty) from the core's allocator; an
// outgrown block is not freed.
static void stage_list_copy(EditorCore* core, EditorIdList* list, const EcsEntity* ids, u32 count) {
    // The count is cleared first, so a failed allocation leaves the list empty rather than half
    // copied.
    list->count = 0;
    if (!count) return;
    if (list->capacity < count) {
        u32 grown = list_grow_capacity(list->capacity, count, 0);
        u64* items = grown ? (u64*)allocator_alloc(core->allocator, (u64)grown * sizeof(u64), 16, 1) : nullptr;
        // On allocation failure the old block and its capacity are kept.
        if (!items) return;
        list->items = items;
        list->capacity = grown;
        list->allocator = core->allocator;
    }
    memcpy(list->items, ids, (u64)count * sizeof(u64));
    list->count = count;
}

// The stage's root as it stands now: undo and redo of stage edits that replace the instance
// (a revert, say) respawn the root under a new id, which is the same root and must not close the
// stage and drop its edits.
static EcsEntity stage_root_now(EditorCore* core) {
    // The resolved id is written back, so later reads of core->stage_root see the current root; a
    // root of 0 stays 0.
    if (core->stage_root) core->stage_root = editor_entity_resolve(core->world, core->stage_root);
    return core->stage_root;
}

b32 editor_prefab_stage_unsaved(const EditorCore* core) {
    // Unsaved means the stage history's top group differs from the one recorded at open or at the
    // last save.
    return core->stage_open && core->stage_undo && undo_top_group(core->stage_undo) != core->stage_saved_group;
}

// ---------------------------------------------------------------------------------------------
// Open, close, save

b32 editor_prefab_stage_open(EditorCore* core, AssetHandle prefab) {
    if (!editor_require_scene(core, "editor_prefab_stage_open")) return 0;
    // A handle whose upper 32 bits are zero is rejected as invalid; the same test is used on every
    // handle in this file.
    if (!(prefab >> 32)) {
        LOG_ERROR("ecs_editor", "editor_prefab_stage_open: the prefab handle is not valid");
        return 0;
    }
    if (core->stage_open) {
        // Opening another prefab would drop the open stage's edits without a word.
        if (editor_prefab_stage_unsaved(core)) {
            LOG_ERROR("ecs_editor",
                      "editor_prefab_stage_open: the open prefab stage has unsaved edits; save or close it first");
            return 0;
        }
        // Closing releases the old prefab and restores the scene's history before the new history
        // is created.
        editor_prefab_stage_close(core);
    }
    UndoHistoryDesc hd = {};
    hd.arena_reserve = EDITOR_STAGE_UNDO_ARENA;
    hd.arena_commit = EDITOR_STAGE_UNDO_COMMIT;
    hd.data_bytes = EDITOR_STAGE_UNDO_RING;
    hd.max_entries = EDITOR_STAGE_UNDO_ENTRIES;
    // All failures before this point leave the core untouched.
    UndoHistory* h = undo_create(&hd);
    if (!h) {
        LOG_ERROR("ecs_editor", "editor_prefab_stage_open: no memory for the stage's undo history");
        return 0;
    }
    core->stage_prefab = prefab;
    core->stage_root = 0;
    core->stage_root_seen = 0;
    core->stage_open = 1;
    core->stage_undo = h;
    // A fresh stage starts out saved, because its saved group is the new history's top.
    core->stage_saved_group = undo_top_group(h);
    // The scene history is parked in scene_undo, and the stage history becomes core->undo and the
    // published resource until close swaps them back.
    core->scene_undo = core->undo;
    core->undo = h;
    stage_publish_undo(core);

    // The scene selection is copied out before it is cleared, so close can bring it back.
    stage_list_copy(core, &core->scene_selection, core->selection.ids, core->selection.count);
    editor_selection_restore(core, nullptr, 0);

    RendererState* r = stage_renderer(core->world);
    // With no renderer, 1 is kept as the layer that close will restore.
    core->scene_layer = 1;
    if (r) {
        core->scene_layer = renderer_get_layer(r);
        renderer_set_layer(r, EDITOR_STAGE_LAYER);
    }
    return 1;
}

// Deletes the stage's entities, descendants before their ancestors. Nothing is recorded.
static void stage_delete_entities(EditorCore* core) {
    EcsWorld* w = core->world;
    // The root is resolved first, so a respawned root is still found and deleted.
    if (!stage_root_now(core) || !ecs_entity_is_alive(w, core->stage_root)) return;
    Arena* arena = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, arena);
    Allocator scratch;
    allocator_from_arena(&scratch, arena);
    EcsEntity* ids = nullptr;
    // The list is breadth first, so walking it backwards deletes every descendant before its
    // ancestors.
    u32 n = stage_subtree(core, core->stage_root, &scratch, &ids);
    const EcsParent* p = (const EcsParent*)ecs_get(w, core->stage_root, ECS_COMPONENT_REGISTER(w, EcsParent));
    // The root is detached from a living parent so that parent's children do not keep a dead id.
    if (p && p->parent && ecs_entity_is_alive(w, p->parent)) ecs_children_remove(w, p->parent, core->stage_root);
    for (u32 i = n; i-- > 0;) ecs_entity_delete(w, ids[i]);
    temp_end(&scope);
}

void editor_prefab_stage_close(EditorCore* core) {
    if (!core->stage_open) return;
    EcsWorld* w = core->world;
    // Entities are deleted while the stage history is still installed and before the core's stage
    // fields are reset.
    stage_delete_entities(core);

    core->undo = core->scene_undo;
    stage_publish_undo(core);
    // Destroying the stage history discards all its steps; only the scene history survives close.
    if (core->stage_undo) undo_destroy(core->stage_undo);

    RendererState* r = stage_renderer(w);
    if (r) renderer_set_layer(r, core->scene_layer);

    AssetSystem* assets = stage_assets(core);
    // Releases the handle whose ownership passed to the stage when it opened.
    if (assets && core->stage_prefab) asset_release(assets, core->stage_prefab);

    // Ids of scene entities that were respawned in between are followed to their new ids.
    EditorIdList* kept = &core->scene_selection;
    for (u32 i = 0; i < kept->count; ++i) kept->items[i] = editor_entity_resolve(w, kept->items[i]);
    editor_selection_restore(core, kept->items, kept->count);

    core->stage_prefab = 0;
    core->stage_root = 0;
    core->stage_root_seen = 0;
    core->stage_open = 0;
    core->stage_undo = nullptr;
    core->scene_undo = nullptr;
    core->stage_saved_group = 0;
    core->scene_layer = 0;
    // The selection has been restored from the list, so only its count is reset; the block stays
    // for reuse.
    kept->count = 0;
}

b32 editor_prefab_stage_save(EditorCore* core) {
    // stage_root_now is called inside the aliveness test, so a respawned root still counts as
    // open.
    if (!core->stage_open || !ecs_entity_is_alive(core->world, stage_root_now(core)) || !core->scene) {
        LOG_ERROR("ecs_editor", "editor_prefab_stage_save: no prefab stage is open");
        return 0;
    }
    // Only a result of exactly 1 from prefab_apply counts as success; anything else leaves the
    // saved group unchanged.
    if (prefab_apply(core->scene, core->stage_root) != 1) return 0;
    // Recording the current top makes editor_prefab_stage_unsaved false until the next edit.
    core->stage_saved_group = undo_top_group(core->stage_undo);
    return 1;
}

b32 ecs_editor_prefab_open(EcsEditor* editor, const char* path) {
    AssetSystem* assets = editor ? editor->assets : nullptr;
    if (!assets || !path || !path[0]) {
        LOG_ERROR("ecs_editor", "ecs_editor_prefab_open: no asset system or path");
        return 0;
    }
    // The path is loaded as a "PrefabBlobAsset".
    AssetLoadDesc d = {path, nullptr, "PrefabBlobAsset", nullptr};
    AssetHandle h = asset_load(assets, d);
    if (!(h >> 32)) {
        LOG_ERROR("ecs_editor", "ecs_editor_prefab_open: % did not load", fa_cstr(path));
        return 0;
    }
    if (!editor_prefab_stage_open(&editor->core, h)) {
        // When the stage will not open, the handle is released here; on success the stage owns it
        // and close releases it.
        asset_release(assets, h);
        return 0;
    }
    LOG_INFO("ecs_editor", "prefab stage: %", fa_cstr(path));
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Upkeep

// Spawns the instance once the prefab is ready; false when the stage closed.
static b32 stage_spawn(EditorCore* core) {
    AssetSystem* assets = stage_assets(core);
    // Without an asset system the state is 0, which is handled like a failed load.
    u32 state = assets ? asset_get_state(assets, core->stage_prefab) : 0;
    if (state == 0 || state == EDITOR_ASSET_FAILED) {
        LOG_ERROR("ecs_editor", "prefab stage: the prefab failed to load");
        editor_prefab_stage_close(core);
        return 0;
    }
    // Any other state (still loading) keeps the stage open and retries on the next update.
    if (state != EDITOR_ASSET_READY) return 1;
    EcsEntity root = 0;
    PrefabInstantiateDesc d = {};
    d.prefab = core->stage_prefab;
    d.count = 1;
    d.slot = SCENE_DEFAULT_SLOT;
    d.out_roots = &root;
    // A failed instantiation or a zero root closes the stage, and its history, straight away.
    if (!prefab_instantiate(core->scene, &d) || !root) {
        editor_prefab_stage_close(core);
        return 0;
    }
    core->stage_root = root;
    return 1;
}

// Every entity under the root: a stage entity, not a scene entity, drawn on the stage layer.
static void stage_mark_entities(EditorCore* core) {
    EcsWorld* w = core->world;
    EcsComponentId stage_tag = ECS_COMPONENT_REGISTER(w, EditorPrefabStageTag);
    EcsComponentId scene_tag = ECS_COMPONENT_REGISTER(w, SceneEntityTag);
    EcsComponentId model_id = ECS_COMPONENT_REGISTER(w, EcsModelInstance);
    EcsComponentId submesh_id = ECS_COMPONENT_REGISTER(w, EcsSubMeshInstance);
    RendererState* r = stage_renderer(w);
    Arena* arena = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, arena);
    Allocator scratch;
    allocator_from_arena(&scratch, arena);
    EcsEntity* ids = nullptr;
    u32 n = stage_subtree(core, core->stage_root, &scratch, &ids);
    for (u32 i = 0; i < n; ++i) {
        EcsEntity e = ids[i];
        // Add and remove are guarded by has checks, so entities that already carry the right tags
        // are left as they are.
        if (!ecs_has(w, e, stage_tag)) ecs_add(w, e, stage_tag);
        if (ecs_has(w, e, scene_tag)) ecs_remove(w, e, scene_tag);
        // Without a renderer only the tags are set.
        if (!r) continue;
        const EcsModelInstance* mi = (const EcsModelInstance*)ecs_get(w, e, model_id);
        // Only instance handles with a nonzero upper half get their layer moved.
        if (mi && (mi->instance >> 32)) renderer_set_model_instance_layer(r, mi->instance, EDITOR_STAGE_LAYER);
        const EcsSubMeshInstance* si = (const EcsSubMeshInstance*)ecs_get(w, e, submesh_id);
        if (si && (si->instance >> 32)) renderer_set_submesh_instance_layer(r, si->instance, EDITOR_STAGE_LAYER);
    }
    temp_end(&scope);
}

void editor_prefab_stage_update(EditorCore* core) {
    if (!core->stage_open) return;
    // stage_spawn returns 1 while the asset is still loading, so the next test catches a root that
    // is still 0.
    if (!core->stage_root && !stage_spawn(core)) return;
    if (!core->stage_root) return;
    EcsWorld* w = core->world;
    if (ecs_entity_is_alive(w, stage_root_now(core))) {
        // The root is selected only the first time it is seen alive, not on every update.
        if (!core->stage_root_seen) {
            core->stage_root_seen = 1;
            editor_selection_restore(core, &core->stage_root, 1);
        }
        stage_mark_entities(core);
    } else if (core->stage_root_seen) {
        editor_prefab_stage_close(core);
    }
}

// ---------------------------------------------------------------------------------------------
// Stage parent

EcsEntity editor_prefab_stage_parent(EditorCore* core, v3* point) {
    EcsWorld* w = core->world;
    // Returns 0 when no stage is open or the root is dead; the point is then left untouched.
    if (!core->stage_open || !ecs_entity_is_alive(w, stage_root_now(core))) return 0;
    const WorldTransform* t =
        point ? (const WorldTransform*)ecs_get(w, core->stage_root, ECS_COMPONENT_REGISTER(w, WorldTransform)) : nullptr;
    // A null point or a root without a WorldTransform returns the root and leaves the point as it
    // is.
    if (!t) return core->stage_root;
    quat q = t->rotation;
    f32 len2 = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
    // A zero scale axis or a zero rotation has no inverse: the point would come back as infinities
    // or NaN, which then spread through every transform below it.
    if (!(len2 > 0.0f) || t->scale.x == 0.0f || t->scale.y == 0.0f || t->scale.z == 0.0f) {
        LOG_WARN("ecs_editor", "editor_prefab_stage_parent: the stage root's transform cannot be inverted; the point is left in world space");
        return core->stage_root;
    }
    // The point is made relative to the root's position, then inverse rotated, then divided by
    // scale.
    f32 v[3] = {point->x - t->position.x, point->y - t->position.y, point->z - t->position.z};
    // The inverse rotation is the conjugate divided by the squared length; rotating by it is
    // (q* v q) / |q|^2, written out as v + 2w (u x v) + 2 u x (u x v) with u = -q.xyz, over |q|^2.
    f32 ux = -q.x, uy = -q.y, uz = -q.z, qw = q.w;
    f32 cx = uy * v[2] - uz * v[1], cy = uz * v[0] - ux * v[2], cz = ux * v[1] - uy * v[0];
    f32 ccx = uy * cz - uz * cy, ccy = uz * cx - ux * cz, ccz = ux * cy - uy * cx;
    // Scaling q by k scales both the bracketed terms and len2 by k squared, so after the division
    // a non-unit rotation acts as its normalized form.
    f32 r[3] = {v[0] * len2 + 2.0f * (qw * cx + ccx), v[1] * len2 + 2.0f * (qw * cy + ccy),
                v[2] * len2 + 2.0f * (qw * cz + ccz)};
    // With the identity rotation, scale (2,2,2), position (1,0,0) and point (5,0,0), v is (4,0,0),
    // the cross terms vanish, and the point becomes (2,0,0).
    point->x = r[0] / len2 / t->scale.x;
    point->y = r[1] / len2 / t->scale.y;
    point->z = r[2] / len2 / t->scale.z;
    return core->stage_root;
}

// ---------------------------------------------------------------------------------------------
// Stage bar

void editor_prefab_stage_title(const char* path, char* out, u32 capacity) {
    // A null output or zero capacity writes nothing.
    if (!out || !capacity) return;
    const char* s = path;
    // Leading spaces and ASCII control characters 9 to 13 (tab through carriage return) are
    // skipped.
    if (s) while (*s == ' ' || (*s >= 9 && *s <= 13)) ++s;
    // A null path gives the title "Prefab".
    if (!s) s = "Prefab";
    u32 n = (u32)strlen(s);
    const char* dot = strrchr(s, '.');
    // Everything from the last dot on is cut: "  crate.prefab" becomes "crate". Directories are
    // kept, so "props/crate.prefab" becomes "props/crate".
    if (dot) n = (u32)(dot - s);
    u32 copied = 0;
    editor_utf8_copy(out, &copied, capacity, s, n);
}

static const Lyt_Color k_white = {255, 255, 255, 255};

b32 editor_stage_bar_button(const EditorTheme* theme, const InputSystem* input, Lyt_ElementId id, const char* icon,
                            const char* label) {
    // Hover is looked up by id before the element is opened for this frame.
    b32 hovered = Lyt_PointerOver(id);
    UIWidgetDesc d = editor_desc(id);
    d.sizing.width = editor_fit();
    d.sizing.height = editor_fixed(26);
    d.padding = Lyt_Padding{8, 10, 0, 0};
    d.childGap = 6;
    d.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_LEFT, LYT_ALIGN_Y_CENTER};
    d.layoutDirection = LYT_LEFT_TO_RIGHT;
    editor_radius(&d, 5);
    if (hovered) d.backgroundColor = theme->palette2[9];
    Lyt_Color ink = hovered ? k_white : theme->palette2[14];
    editor_open(&d);
    // A press needs an input system, a pressed button state and the pointer over this button at
    // once.
    b32 pressed = input && ui_button_state(input).pressed && hovered;
    editor_text(editor_lit(icon), theme->icon_font, 13, 0, ink);
    editor_text(editor_lit(label), theme->font_ui, 12, 0, ink);
    Lyt__CloseElement();
    return pressed;
}

// Draws a 1 by 18 vertical rule between bar groups; the name gives each divider its own id.
static void stage_bar_divider(const EditorTheme* theme, const char* name) {
    UIWidgetDesc d = editor_desc(ui_id(name));
    d.sizing.width = editor_fixed(1);
    d.sizing.height = editor_fixed(18);
    d.backgroundColor = theme->palette2[1];
    editor_open(&d);
    Lyt__CloseElement();
}

#define EDITOR_STAGE_ICON_BACK "\xEE\x80\x85"    // U+E005
#define EDITOR_STAGE_ICON_SAVE "\xEE\x80\x84"    // U+E004
#define EDITOR_STAGE_ICON_PREFAB "\xEE\x80\x99"  // U+E019

// The back press is returned in bit 0 and the save press in bit 32.
u64 editor_stage_bar(const EditorStageBarDesc* desc) {
    const EditorTheme* t = desc->theme;
    UIWidgetDesc bar = editor_desc(ui_id("EditorStageBar"));
    bar.sizing.width = editor_fit();
    bar.sizing.height = editor_fixed(36);
    bar.padding = Lyt_Padding{5, 5, 0, 0};
    bar.childGap = 6;
    bar.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_LEFT, LYT_ALIGN_Y_CENTER};
    bar.layoutDirection = LYT_LEFT_TO_RIGHT;
    bar.backgroundColor = t->palette2[0];
    editor_border(&bar, t->palette[7], 1);
    editor_radius(&bar, 9);
    bar.shadows[0] = t->shadows[1];
    bar.floating.attachTo = LYT_ATTACH_TO_ROOT;
    bar.floating.attachPoints = Lyt_FloatingAttachPoints{3, 3};  // centre-top to centre-top
    // Only the vertical offset from the top comes from the caller.
    bar.floating.offset = Lyt_Vector2{0, desc->offset};
    bar.floating.zIndex = 22;
    editor_open(&bar);

    b32 back = editor_stage_bar_button(t, desc->input, ui_id("EditorStageBack"), EDITOR_STAGE_ICON_BACK, "Scene");
    stage_bar_divider(t, "EditorStageDivider1");

    UIWidgetDesc group = editor_desc(ui_id("EditorStageName"));
    group.sizing.width = editor_fit();
    group.sizing.height = editor_fit();
    group.padding = Lyt_Padding{4, 4, 0, 0};
    group.childGap = 6;
    group.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_LEFT, LYT_ALIGN_Y_CENTER};
    editor_open(&group);
    editor_text(editor_lit(EDITOR_STAGE_ICON_PREFAB), t->icon_font, 13, 0, t->palette[7]);
    const char* name = desc->name ? desc->name : "";
    u32 len = (u32)strlen(name);
    // An unsaved stage shows a trailing " *": "crate" becomes "crate *", so shown is 7.
    u32 shown = len + (desc->unsaved ? 2u : 0u);
    // One extra byte holds the terminator; when the frame allocation fails, the name is skipped
    // but the group still closes normally.
    char* text = (char*)ui_frame_alloc(shown + 1);
    if (text) {
        memcpy(text, name, len);
        if (desc->unsaved) memcpy(text + len, " *", 2);
        text[shown] = 0;
        editor_text(Lyt_String{0, (i32)shown, text}, t->font_semibold, 12, 0, t->palette2[13]);
    }
    Lyt__CloseElement();

    stage_bar_divider(t, "EditorStageDivider2");
    b32 save = editor_stage_bar_button(t, desc->input, ui_id("EditorStageSave"), EDITOR_STAGE_ICON_SAVE, "Save");
    Lyt__CloseElement();
    // Only Save pressed gives 1 << 32, only Back gives 1, and both give (1 << 32) | 1.
    return (u64)(back ? 1u : 0u) | ((u64)(save ? 1u : 0u) << 32);
}
