// The editor core: its undo history, theme, animation table, selection, panel context with the
// row drawers, entity kinds and component lists, published as the world's editor resources.
#include <string.h>

#include "engine/ecs/ecs_editor/ecs_editor.h"
#include "engine/ecs/ecs_editor/ecs_editor_kinds.h"
#include "engine/ecs/ecs_editor/ecs_editor_selection.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "lib/log.h"
#include "lib/undo.h"

// The undo arena reserves 24 MiB and commits 64 KiB at a time, with 16 MiB for step data; row
// drawers start with 16 slots, and row text fields get 64-byte buffers.
enum {
    EDITOR_UNDO_ARENA_RESERVE = 24u << 20,
    EDITOR_UNDO_ARENA_COMMIT = 64u << 10,
    EDITOR_UNDO_DATA_BYTES = 16u << 20,
    EDITOR_ROW_DRAWERS_FIRST = 16,
    EDITOR_ROWS_TEXT_BYTES = 64,
};

// If registration returns id 0, nothing is set.
static void core_publish(EcsWorld* w, const char* name, void* value) {
    i32 id = ecs_resource_register(w, name);
    if (id) ecs_resource_set(w, id, value);
}

// The widget state keeps a copy of the allocator while the rows keep the pointer; `data` is the
// context's world slot (see editor_core_init).
void editor_rows_ctx_init(EditorRowsState* rows, Allocator* allocator, void* data) {
    ui_text_field_init(&rows->widgets.text, allocator, EDITOR_ROWS_TEXT_BYTES);
    ui_text_field_init(&rows->widgets.picker_search, allocator, EDITOR_ROWS_TEXT_BYTES);
    rows->widgets.allocator = *allocator;
    rows->allocator = allocator;
    rows->data = data;
}

void ecs_editor_register_row_drawers(EcsEditorCtx* ctx, AssetSystem* assets) {
    if (!ctx) return;
    editor_row_drawers_register_defaults(&ctx->drawers, assets);
}

void editor_core_init(EditorCore* core, const EditorCoreDesc* desc) {
    EcsWorld* w = desc->world;
    // Clears every byte after `world`, which relies on world being the first member, and then sets
    // world again.
    memset((u8*)core + sizeof core->world, 0, sizeof *core - sizeof core->world);
    core->world = w;

    UndoHistoryDesc hd = {};
    hd.arena_reserve = EDITOR_UNDO_ARENA_RESERVE;
    hd.arena_commit = EDITOR_UNDO_ARENA_COMMIT;
    hd.data_bytes = EDITOR_UNDO_DATA_BYTES;
    hd.max_entries = EDITOR_UNDO_ENTRIES;
    core->undo = undo_create(&hd);
    // Init goes on without a history, and "UndoSystem" is then published as null, which the panels
    // treat as edits without undo.
    if (!core->undo) LOG_ERROR("ecs_editor", "editor_core_init: no memory for the undo history; edits cannot be undone");

    core->scene = desc->scene;
    core->allocator = desc->allocator;
    editor_core_lists_init(core);

    // One required, read-only term on EcsParent.
    static const EcsTerm k_parent_terms[] = {ECS_TERM(EcsParent, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
    ecs_query_init(&core->parent_query, w, k_parent_terms, 1);
    ecs_query_register(&core->parent_query);

    ui_anim_table_init(&core->anim, desc->allocator, EDITOR_ANIM_SLOTS);

    EditorThemeDesc td = {desc->ui, desc->assets};
    editor_theme_default(&core->theme, &td);

    editor_selection_init(core);
    // The drawer table is set up before the rows context and before the default drawers are
    // registered into it.
    editor_row_drawers_init(&core->ctx.drawers, desc->allocator, EDITOR_ROW_DRAWERS_FIRST, 0);
    editor_rows_ctx_init(&core->ctx.rows, desc->allocator, &core->ctx.world);
    ecs_editor_register_row_drawers(&core->ctx, desc->assets);

    // Resources are published only after every part is initialized, and "EditorCore" last.
    core_publish(w, "EditorTheme", &core->theme);
    core_publish(w, "EditorUIAnim", &core->anim);
    core_publish(w, "UndoSystem", core->undo);
    core_publish(w, "CursorSystem", &core->cursor);
    core_publish(w, "EditorSelection", &core->selection);
    core_publish(w, "EcsEditorCtx", &core->ctx);
    core_publish(w, "EditorEntityKinds", &core->kinds);
    core_publish(w, "EditorCore", core);

    // Built-in kinds and component lists are filled after publishing, the kinds call taking only
    // the world.
    editor_entity_kinds_register_builtin(w);
    editor_core_component_lists_fill(core);
}

// ---------------------------------------------------------------------------------------------
// Panel environment

struct PanelEnvIds {
    // Cached resource ids for one world, identified by both its pointer and its id.
    u32 world_id;
    EcsWorld* world;
    i32 app, anim, theme, input, ui;
};

b32 ecs_editor_panel_env(EcsWorld* world, EditorPanelEnv* out) {
    // A single cache for the process, shared by every world that calls this.
    static PanelEnvIds ids = {};
    memset(out, 0, sizeof *out);
    if (!world) return 0;
    // Ids are looked up again for another world, and while one is still missing (a resource may
    // be registered after the first look).
    if (ids.world != world || ids.world_id != world->id || !ids.app || !ids.anim || !ids.theme || !ids.input || !ids.ui) {
        ids.world = world;
        ids.world_id = world->id;
        ids.app = ecs_resource_find(world, "AppMemory");
        ids.anim = ecs_resource_find(world, "EditorUIAnim");
        ids.theme = ecs_resource_find(world, "EditorTheme");
        ids.input = ecs_resource_find(world, "InputSystem");
        ids.ui = ecs_resource_find(world, "UISystem");
    }
    // "AppMemory" is read as two leading floats, dt then time.
    const f32* app = ids.app ? (const f32*)ecs_resource_get(world, ids.app) : nullptr;
    if (app) {
        out->dt = app[0];
        out->time = app[1];
    }
    out->anim = ids.anim ? (EditorUIAnim*)ecs_resource_get(world, ids.anim) : nullptr;
    out->theme = ids.theme ? (EditorTheme*)ecs_resource_get(world, ids.theme) : nullptr;
    out->input = ids.input ? (InputSystem*)ecs_resource_get(world, ids.input) : nullptr;
    out->ui = ids.ui ? (UISystem*)ecs_resource_get(world, ids.ui) : nullptr;
    // Only the theme is required; anim, input and ui may be null in the result.
    if (!out->theme) {
        LOG_ERROR("ecs_editor", "editor panel: no % resource (editor_core_init)", fa_cstr("EditorTheme"));
        return 0;
    }
    return 1;
}
