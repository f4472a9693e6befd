/*
 * Draws the inspector for one entity from world resources looked up by name on every call.
 * insp_env gathers the resources. For the inspected entity, edits still running for a previously
 * shown entity are closed first, and entities touched by undo are marked changed. Then the panel
 * chrome is drawn, and each component in the entity's table becomes a header over field rows that
 * share one undo binding. Remove and revert presses are only collected in an InspectorPress during
 * the loop and applied after it. Prefab differences go into frame-memory spans so the rows can
 * mark overridden bytes, and the "+ component" dropdown is drawn last.
 */
#include "engine/ecs/ecs_editor/ecs_editor_component_panel.h"

#include "app/kx_app.h"
#include "engine/ecs/ecs_editor/ecs_editor.h"
#include "engine/ecs/ecs_editor/ecs_editor_entity.h"
#include "engine/ecs/ecs_editor/ecs_editor_kinds.h"
#include "engine/ecs/ecs_editor/ecs_editor_prefab.h"
#include "engine/ecs/ecs_editor/ecs_editor_selection.h"
#include "engine/ecs/ecs_editor/ecs_editor_snapshot.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/editor/editor.h"
#include "engine/editor/editor_internal.h"
#include "engine/scene/prefab_author.h"
#include "engine/scene/scene.h"
#include "lib/allocator_arena_native.h"
#include "lib/dyn_array.h"
#include "lib/log.h"
#include "lib/reflect.h"
#include "lib/thread_context.h"

// Id 0 means no resource is registered under the name, and then the result is null.
static void* insp_resource(EcsWorld* w, const char* name) {
    i32 id = ecs_resource_find(w, name);
    return id ? ecs_resource_get(w, id) : nullptr;
}

// Must run once before the first draw; both search boxes get 64-byte buffers.
void editor_inspector_state_init(EditorInspectorState* state, Allocator* allocator) {
    ui_text_field_init(&state->add_search, allocator, 64);
    ui_text_field_init(&state->search, allocator, 64);
}

// ---------------------------------------------------------------------------------------------
// Labels and search

const char* editor_inspector_component_label(const char* type_name) {
    // A null type name becomes "", which fails the 'E' test at the first byte and gives an empty
    // label.
    const char* name = type_name ? type_name : "";
    // "EcsPointLight" shows as "Point Light"; "Ecsfoo" keeps its whole name.
    if (name[0] == 'E' && name[1] == 'c' && name[2] == 's' && name[3] >= 'A' && name[3] <= 'Z') name += 3;
    // The frame buffer is sized at twice the name length plus a terminator: "PointLight" (10
    // bytes) gets 21 bytes.
    const u32 n = (u32)strlen(name);
    char* out = (char*)editor_rows_temp((u64)n * 2 + 1, 1, 0);
    // Without frame memory the name is returned as is, after any "Ecs" cut, pointing into
    // type_name.
    if (!out) return name;
    // The words go to frame memory: the label must live until the layout is drawn.
    Arena* a = tctx_scratch(nullptr);
    // The converted words live only in the scratch arena, so they are copied into `out` before
    // temp_end releases them.
    TempScope scope;
    temp_begin(&scope, a);
    Allocator scratch;
    allocator_from_arena(&scratch, a);
    String words = str_camel_to_words(String{name, n}, &scratch);
    memcpy(out, words.value, words.len);
    out[words.len] = 0;
    temp_end(&scope);
    return out;
}

// A negative filter length is clamped to 0; a null name never matches.
static b32 insp_matches(Lyt_String filter, const char* name) {
    if (!name) return 0;
    return editor_search_matches(String{filter.chars, (u32)KX_MAX(filter.length, 0)}, String{name, (u32)strlen(name)}) != 0;
}

b32 editor_inspector_fields_match(Lyt_String filter, const TypeDesc* type, u32 depth) {
    // The panel starts at depth 1, so with the cap of 4 it searches the component's own fields
    // plus two nested levels (depths 1, 2 and 3).
    if (!type || depth >= 4) return 0;
    for (u32 i = 0; i < type->field_count; ++i) {
        const FieldDesc* f = &type->fields[i];
        if (insp_matches(filter, f->name)) return 1;
        const b32 nested = f->kind == FIELD_KIND_ARRAY || f->kind == FIELD_KIND_FIXED_ARRAY || f->kind == FIELD_KIND_STRUCT;
        // Recursion skips a field whose type is the type itself; longer cycles end at the depth
        // cap.
        if (nested && f->type && f->type != type && editor_inspector_fields_match(filter, f->type, depth + 1)) return 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The frame's environment

struct InspectorEnv {
    // Filled by insp_env on each draw. Only world, theme and ctx are guaranteed non-null; every
    // other pointer may be null.
    EcsWorld* world;
    EditorTheme* theme;
    EcsEditorCtx* ctx;
    EditorCore* core;
    InputSystem* input;
    EditorUIAnim* anim;
    UISystem* ui;
    KxCursorRequest* cursor;
    UndoHistory* undo;
    AssetSystem* assets;
    RendererState* renderer;
    // Both come from "AppMemory" and are 0 without it.
    f32 dt, time;
};

// All headers and dropdowns of a frame share the context's widget state, collapse set and drawers,
// so focus and drag state carry across them; time goes in aux_value and the cursor request in
// aux_ptr.
static EditorRowCtx insp_row_ctx(const InspectorEnv* env) {
    EditorRowCtx c = {};
    c.theme = env->theme;
    c.input = env->input;
    c.widgets = &env->ctx->rows.widgets;
    c.aux_value = env->time;
    c.dt = env->dt;
    c.anim = env->anim;
    c.ui = env->ui;
    c.aux_ptr = env->cursor;
    c.collapsed = &env->ctx->rows.collapsed;
    c.drawers = &env->ctx->drawers;
    c.assets = env->assets;
    c.renderer = env->renderer;
    return c;
}

// The world's editor resources the panel reads; false without "EditorTheme" or "EcsEditorCtx".
static b32 insp_env(EcsWorld* w, InspectorEnv* env) {
    *env = InspectorEnv{};
    env->world = w;
    env->theme = w ? (EditorTheme*)insp_resource(w, "EditorTheme") : nullptr;
    env->ctx = w ? (EcsEditorCtx*)insp_resource(w, "EcsEditorCtx") : nullptr;
    // Theme and ctx are both looked up before this test, so the caller can check env.theme to name
    // which one is missing.
    if (!env->theme || !env->ctx) return 0;
    env->core = (EditorCore*)insp_resource(w, "EditorCore");
    env->input = (InputSystem*)insp_resource(w, "InputSystem");
    env->anim = (EditorUIAnim*)insp_resource(w, "EditorUIAnim");
    env->ui = (UISystem*)insp_resource(w, "UISystem");
    env->cursor = (KxCursorRequest*)insp_resource(w, "CursorSystem");
    env->undo = (UndoHistory*)insp_resource(w, "UndoSystem");
    env->assets = (AssetSystem*)insp_resource(w, "AssetSystem");
    env->renderer = (RendererState*)insp_resource(w, "RendererState");
    const KxApp* app = (const KxApp*)insp_resource(w, "AppMemory");
    env->dt = app ? app->dt : 0.0f;
    env->time = app ? app->time : 0.0f;
    return 1;
}

// The entity an undo target stands for, when it is an entity's component.
static EcsEntity insp_target_entity(const UndoTarget* t) {
    // Only component targets keep the entity in `b`; any other target maps to 0, which insp_mark
    // ignores.
    if (t->ops == &editor_component_accessors || t->ops == editor_component_step_ops()) return (EcsEntity)t->b;
    return 0;
}

static void insp_mark(EcsWorld* w, EcsEntity e) {
    // The id is resolved through editor_entity_resolve before marking; entity 0 is skipped.
    if (e) editor_entity_mark_changed(w, editor_entity_resolve(w, e));
}

// An edit must never carry over to another entity: one still running ends as a step of the old one.
static void insp_entity_switch(const InspectorEnv* env, EditorInspectorState* s, EcsEntity entity) {
    if (entity == s->last_entity) return;
    EditorWidgetState* w = &env->ctx->rows.widgets;
    // Cleanup only runs when a drag, press or text focus is live: the widget ids are cleared, the
    // text loses focus, and an open undo edit is closed as a step of the old target.
    if (w->drag_id || w->press_id || w->text.focus_id) {
        w->drag_id = 0;
        w->press_id = 0;
        ui_text_field_blur(&w->text);
        if (env->undo && env->undo->edit_open) undo_end_edit(env->undo);
    }
    // Updated on every switch, even when nothing was active.
    s->last_entity = entity;
}

// Systems must see a value the history wrote back or an edit in progress.
static void insp_undo_bookkeeping(const InspectorEnv* env, EditorInspectorState* s, EcsEntity entity) {
    UndoHistory* h = env->undo;
    if (!h) return;
    // A changed counter means an undo or redo wrote a value since the last draw, so its target
    // entity is marked.
    if (h->applied_counter != s->undo_applied) {
        s->undo_applied = h->applied_counter;
        insp_mark(env->world, insp_target_entity(&h->applied_target));
    }
    // An open edit marks its target on every frame, so systems see values mid-drag.
    if (h->edit_open) insp_mark(env->world, insp_target_entity(&h->edit_target));
    // Growth in the entry count is credited to the entity being inspected. The count is stored
    // every frame, so a drop only resets the baseline.
    if (h->count > s->undo_entries) insp_mark(env->world, entity);
    s->undo_entries = h->count;
}

// ---------------------------------------------------------------------------------------------
// Components

static void editor_inspector_component_rows(const InspectorEnv* env, EcsEntity entity, EcsComponentId component,
                                     const TypeDesc* type, void* data, EditorOverrideRanges* overrides) {
    // Kind 1 with the component accessors, keyed by world, entity and component, covering the
    // component's whole byte range, so a step restores the entire component.
    EditorUndoBinding binding = {};
    binding.history = env->undo;
    binding.target_kind = 1;
    binding.accessors = &editor_component_accessors;
    binding.owner = (u64)(uintptr_t)env->world;
    binding.key = entity;
    binding.part = component;
    binding.base = data;
    binding.size = type->size;
    binding.type = type;
    // The layout may be null, and then no field is hidden.
    const EditorRowLayout* layout = editor_row_drawers_layout(&env->ctx->drawers, type);
    // Each top-level field is one editor_rows_draw call; all of them share the binding and the
    // override ranges.
    for (u32 i = 0; i < type->field_count; ++i) {
        const FieldDesc* f = &type->fields[i];
        if (layout && editor_rows_name_hidden(layout, f->name)) continue;
        EditorRowsDesc d = {};
        d.theme = env->theme;
        d.drawers = &env->ctx->drawers;
        d.field = f;
        d.value = data;
        d.scope = editor_str(type->name);
        d.input = env->input;
        d.widgets = &env->ctx->rows.widgets;
        d.aux_value = env->time;
        d.dt = env->dt;
        d.anim = env->anim;
        d.ui = env->ui;
        d.aux_ptr = env->cursor;
        d.undo = &binding;
        d.collapsed = &env->ctx->rows.collapsed;
        d.owner_type = type;
        d.layout = layout;
        d.assets = env->assets;
        d.renderer = env->renderer;
        d.overrides = overrides;
        editor_rows_draw(&d);
    }
}

// Must pair with an earlier editor_clip_block.
void editor_clip_block_end(void) {
    Lyt__CloseElement();
    Lyt__CloseElement();
}

// The prefab's differing byte ranges of a component: 0 none, 1 some fields, 2 the whole component.
static i32 insp_prefab_diff(const InspectorEnv* env, EcsEntity entity, EcsComponentId component, const TypeDesc* type,
                            const u8* data, EditorOverrideRanges* out) {
    *out = EditorOverrideRanges{};
    // Prefab data is used only when the core's scene owns this same world; otherwise the result is
    // 0 and `out` is left zeroed.
    if (!env->core || !env->core->scene || env->core->scene->world != env->world) return 0;
    Arena* a = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, a);
    Allocator scratch;
    allocator_from_arena(&scratch, a);
    DynArray spans;
    // The spans come from scratch memory and are copied into frame memory below, because the rows
    // read them after temp_end.
    dyn_array_init(&spans, &scratch, 8, sizeof(PrefabFieldSpan), 0);
    i32 diff = prefab_component_diff(env->core->scene, entity, component, &spans);
    // Diff 2 becomes one span over the whole component; diff 1 becomes one span per differing
    // field. Two fields at offsets 0 and 12 give two spans.
    u32 count = diff == 2 ? 1 : diff == 1 ? spans.count : 0;
    EditorOverrideSpan* list = count ? (EditorOverrideSpan*)editor_rows_temp(sizeof(EditorOverrideSpan) * count, 8, 0) : nullptr;
    // If frame memory fails, `out` stays empty but diff is still returned, so the header can show
    // the override while the rows mark nothing.
    if (list) {
        for (u32 i = 0; i < count; ++i) {
            if (diff == 2) {
                list[i] = EditorOverrideSpan{0, (i32)type->size};
            } else {
                const PrefabFieldSpan* s = (const PrefabFieldSpan*)dyn_array_at(&spans, i, sizeof(PrefabFieldSpan));
                list[i] = EditorOverrideSpan{(i32)s->offset, (i32)s->size};
            }
        }
        // Span offsets are relative to this component's data.
        out->base = data;
        out->length = type->size;
        out->spans = list;
        out->span_count = count;
    }
    temp_end(&scope);
    return diff;
}

// Holds at most one remove and one revert per frame; a later header press overwrites an earlier
// one.
struct InspectorPress {
    EcsComponentId remove;
    EcsComponentId revert;
};

static void insp_component(const InspectorEnv* env, EcsEntity entity, const EcsEntityRecord* rec, EcsComponentId id,
                           Lyt_String search, u32 comps_id, InspectorPress* press) {
    const TypeDesc* type = editor_component_editable_type(env->world, id);
    // Hidden components are filtered only when an editor core exists.
    if (!type || (env->core && editor_hidden_component_has(env->core, id))) return;
    const b32 searching = search.length > 0;
    // While searching, a component shows when its type name or any field name down to two nested
    // levels matches.
    if (searching && !insp_matches(search, type->name) && !editor_inspector_fields_match(search, type, 1)) return;
    const i32 column = ecs_table_column_index(rec->table, id);
    if (column < 0) return;
    // Points into the live table row and stays valid only until the entity's table changes, which
    // is why presses are deferred.
    u8* data = (u8*)ecs_table_row_ptr(rec->table, rec->row, column);

    EditorOverrideRanges overrides;
    const i32 diff = insp_prefab_diff(env, entity, id, type, data, &overrides);
    EditorRowCtx rc = insp_row_ctx(env);
    u32 remove = 0, revert = 0;
    EditorRowHeader h = {};
    // The header id hashes the component id with the panel's content id, so fold state is kept per
    // component and per panel.
    h.id = Lyt__HashString(editor_lit("compHdr"), (u32)id, comps_id);
    h.label = editor_str(editor_inspector_component_label(type->name));
    h.remove_only = env->core ? 1u : 0u;
    h.overridden = diff ? 1u : 0u;
    // Revert needs both a prefab difference and the core that performs it.
    h.revertable = diff && env->core ? 1u : 0u;
    h.out_remove = &remove;
    h.out_revert = &revert;
    EditorRowHeaderResult hr = editor_rows_header(&rc, &h);
    if (remove) press->remove = id;
    if (revert) press->revert = id;

    // A one-pixel raised-background divider under the header.
    UIWidgetDesc div = editor_desc(Lyt__HashString(editor_lit("compDiv"), 0, h.id.id));
    div.sizing.width = editor_grow();
    div.sizing.height = editor_fixed(1);
    div.backgroundColor = env->theme->raised_bg;
    editor_open(&div);
    Lyt__CloseElement();

    // Override ranges are passed only when at least one span exists.
    EditorOverrideRanges* ranges = overrides.span_count ? &overrides : nullptr;
    // Search results are drawn unfolded whatever the header state. Otherwise rows are drawn only
    // while the fold is open past 0.001, clipped to the animated fraction.
    if (searching) {
        editor_inspector_component_rows(env, entity, id, type, data, ranges);
    } else if (hr.open_fraction > 0.001f) {
        editor_clip_block(h.id.id, hr.open_fraction);
        editor_inspector_component_rows(env, entity, id, type, data, ranges);
        editor_clip_block_end();
    }
}

// What was pressed in the headers, applied after the loop so that no table moves under it.
static void insp_apply_press(const InspectorEnv* env, EcsEntity entity, const InspectorPress* press) {
    // Without the core, presses have no effect.
    if (!env->core) return;
    if (press->remove) {
        EcsEntity e = editor_entity_resolve(env->world, entity);
        // Liveness and presence are checked again so that a stale press does nothing.
        if (!ecs_entity_is_alive(env->world, e) || !ecs_has(env->world, e, press->remove)) return;
        const TypeDesc* type = editor_component_editable_type(env->world, press->remove);
        // The presence step is pushed before removal so that undo can put the component back; a
        // type that is not editable is removed with no step.
        if (type) editor_component_push_presence(env->core, e, press->remove, type, 0);
        ecs_remove(env->world, e, press->remove);
    } else if (press->revert) {
        editor_prefab_revert_part(env->core, entity, press->revert);
    }
}

void editor_inspector_add_menu(EcsWorld* world, EditorInspectorState* s, EcsEntity entity) {
    InspectorEnv e;
    // Requires a state, both required resources and the editor core.
    if (!s || !insp_env(world, &e) || !e.core) return;
    const InspectorEnv* env = &e;
    EditorRowCtx rc = insp_row_ctx(env);
    EditorDropdownDesc d = {};
    // The id is fixed, so there is one such dropdown.
    d.id = Lyt__HashString(editor_lit("EditorInspectorAdd"), 0, 0).id;
    d.label = editor_lit("+ component");
    d.max_height = 240;
    d.search = &s->add_search;
    d.search_hint = "component";
    d.popup_width = 280;
    EditorDropdownList list = editor_dropdown(&rc, &d);
    if (!list.open) return;
    // Two passes: the first, with a null buffer, counts; the second fills frame memory, clamped to
    // that count.
    const u32 count = editor_entity_addable_components(env->core, entity, nullptr, 0);
    EcsComponentId* ids = count ? (EcsComponentId*)editor_rows_temp(sizeof(EcsComponentId) * count, 8, 0) : nullptr;
    const u32 listed = ids ? KX_MIN(editor_entity_addable_components(env->core, entity, ids, count), count) : 0;
    EcsComponentId picked = 0;
    for (u32 i = 0; i < listed; ++i) {
        const TypeDesc* type = editor_component_editable_type(env->world, ids[i]);
        const char* label = editor_inspector_component_label(type ? type->name : "");
        // Filtering uses the shown label, not the raw type name.
        if (list.search_text.length > 0 && !insp_matches(list.search_text, label)) continue;
        // If several rows report a click, the last one wins.
        if (editor_dropdown_row(&rc, &list, (u32)ids[i], editor_str(label), 0)) picked = ids[i];
    }
    editor_dropdown_end(&rc, &list);
    // The component is added only after editor_dropdown_end has closed the list's elements, and
    // then the dropdown is closed.
    if (picked) {
        editor_entity_add_component(env->core, entity, picked);
        editor_dropdown_close(&env->ctx->rows.widgets);
    }
}

// ---------------------------------------------------------------------------------------------
// The panel

static void insp_empty(const EditorTheme* t) {
    // An 8-pixel spacer above the "No selection" text.
    UIWidgetDesc sp = editor_desc(ui_id("noselSp"));
    sp.sizing.width = editor_grow();
    sp.sizing.height = editor_fixed(8);
    editor_open(&sp);
    Lyt__CloseElement();
    UIWidgetDesc d = editor_desc(ui_id("nosel"));
    d.padding = Lyt_Padding{12, 12, 0, 0};
    editor_open(&d);
    editor_text(editor_lit("No selection"), t->font_ui, t->text_size, 0, t->label_text);
    Lyt__CloseElement();
}

void editor_draw_entity_inspector(const EditorInspectorDesc* desc) {
    KX_ASSERT(desc);
    InspectorEnv env = {};
    EcsWorld* w = desc->world;
    // Logs the first missing required resource and draws nothing.
    if (!insp_env(w, &env)) {
        LOG_ERROR("ecs_editor", "editor_draw_entity_inspector: missing % resource",
                  fa_cstr(!env.theme ? "EditorTheme" : "EcsEditorCtx"));
        return;
    }
    EditorInspectorState* s = desc->state;
    const EcsEntity entity = desc->entity;

    // Without a state there is no switch handling, undo bookkeeping, scroll drag or search row.
    if (s) {
        insp_entity_switch(&env, s, entity);
        insp_undo_bookkeeping(&env, s, entity);
    }

    EditorPanelChromeDesc cd = {};
    cd.rect[0] = desc->rect[0];
    cd.rect[1] = desc->rect[1];
    cd.rect[2] = desc->rect[2];
    cd.rect[3] = desc->rect[3];
    cd.title = desc->title;
    cd.theme = env.theme;
    cd.input = env.input;
    cd.scroll_drag = s ? &s->scroll : nullptr;
    cd.anim = env.anim;
    cd.dt = env.dt;
    cd.search = s ? &s->search : nullptr;
    cd.search_hint = "Search";
    cd.ui = env.ui;
    // Every return after this point calls editor_scroll_end to close what the chrome opened.
    EditorPanelChrome chrome = editor_panel_chrome_begin(&cd);

    // Entity 0, or an entity with no record, shows the empty message.
    EcsEntityRecord* rec = entity ? ecs_entity_record(w, entity) : nullptr;
    if (!rec) {
        insp_empty(env.theme);
        editor_scroll_end();
        return;
    }
    // The base id that every component header hashes against.
    const u32 comps_id = Lyt__HashString(editor_lit("comps"), 0, chrome.content_id.id).id;
    InspectorPress press = {};
    // Components are visited in the order of the table's id list.
    for (i32 i = 0; rec->table && i < rec->table->id_count; ++i)
        insp_component(&env, entity, rec, (EcsComponentId)rec->table->ids[i], chrome.search_result, comps_id, &press);
    // Applied after every header is drawn, so no table moves under the loop's row pointers.
    insp_apply_press(&env, entity, &press);
    // Checked here and again inside the menu.
    if (env.core) editor_inspector_add_menu(w, s, entity);
    editor_scroll_end();
}
