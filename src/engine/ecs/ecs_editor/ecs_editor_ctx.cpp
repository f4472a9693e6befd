/*
 * Immediate-mode rows over the "EcsEditorCtx" resource. ecs_editor_ctx_begin resets the context
 * once per app frame. Push and pop keep a stack of scope ids hashed from names with 32-bit FNV-1a,
 * and each pop merges the scope's row results into its parent. Row, float, cell, button and
 * selectable derive their widget ids from the current scope, and bind_component sets the undo
 * binding that later rows use.
 */
#include "engine/ecs/ecs_editor/ecs_editor_ctx.h"

#include "app/kx_app.h"
#include "engine/ecs/ecs_editor/ecs_editor_selection.h"
#include "engine/editor/editor.h"
#include "engine/editor/editor_internal.h"
#include "engine/ui/ui_panels.h"
#include "lib/log.h"
#include "lib/reflect.h"

// 32-bit FNV-1a offset basis and prime.
static const u32 k_fnv_basis = 0x811c9dc5u;
static const u32 k_fnv_prime = 16777619u;

static void* ctx_resource(EcsWorld* w, const char* name) {
    i32 id = ecs_resource_find(w, name);
    return id ? ecs_resource_get(w, id) : nullptr;
}

// A null name hashes as "" and so returns the basis.
u32 ecs_editor_ctx_fnv(const char* name) {
    u32 h = k_fnv_basis;
    for (const char* p = name ? name : ""; *p; ++p) h = (h ^ (u8)*p) * k_fnv_prime;
    return h;
}

// The name's hash XOR the parent id, times the prime; the root scope id is 0.
u32 ecs_editor_ctx_scope_id(u32 parent, const char* name) { return (ecs_editor_ctx_fnv(name) ^ parent) * k_fnv_prime; }

// Clearing the binding means a bind_component from the previous frame does not carry over.
void ecs_editor_ctx_reset(EcsEditorCtx* ctx, EcsWorld* world) {
    if (!ctx) return;
    ctx->world = world;
    ctx->anim = (EditorUIAnim*)ctx_resource(world, "EditorUIAnim");
    ctx->theme = (const EditorTheme*)ctx_resource(world, "EditorTheme");
    ctx->ui = (UISystem*)ctx_resource(world, "UISystem");
    ctx->input = (const InputSystem*)ctx_resource(world, "InputSystem");
    ctx->cursor = (KxCursorRequest*)ctx_resource(world, "CursorSystem");
    ctx->undo = (UndoHistory*)ctx_resource(world, "UndoSystem");
    const KxApp* app = (const KxApp*)ctx_resource(world, "AppMemory");
    ctx->dt = app ? app->dt : 0.0f;
    ctx->time = app ? app->time : 0.0f;
    ctx->depth = 0;
    ctx->begun = 1;
    ctx->scope_ids[0] = 0;
    ctx->scope_results[0] = EditorRowsResult{};
    ctx->binding = EditorUndoBinding{};
}

EcsEditorCtx* ecs_editor_ctx_begin(EcsWorld* world) {
    if (!world) return nullptr;
    EcsEditorCtx* ctx = (EcsEditorCtx*)ctx_resource(world, "EcsEditorCtx");
    if (!ctx) return nullptr;
    const KxApp* app = (const KxApp*)ctx_resource(world, "AppMemory");
    const u32 frame = app ? app->frame : 0;
    // Later begins in the same frame return the context untouched and share its scope stack.
    // Without "AppMemory" the frame is 0 on every call, so only the first begin resets.
    if (ctx->begun && frame == ctx->frame_stamp) return ctx;
    // Scopes left open are logged and then discarded by the reset.
    if (ctx->depth != 0)
        LOG_ERROR("ecs_editor", "editor: % scope(s) left open by the previous frame", fa_i32(ctx->depth));
    ecs_editor_ctx_reset(ctx, world);
    ctx->frame_stamp = frame;
    return ctx;
}

EditorPanelChrome ecs_editor_ctx_panel(EcsEditorCtx* ctx, UIPanels* panels, u32 panel_id) {
    EditorPanelChrome none = {};
    if (!ctx || !panels || !ctx->theme) return none;
    const UIPanel* p = ui_panels_find(panels, panel_id);
    if (!p) return none;
    EditorPanelChromeDesc d = {};
    d.rect[0] = p->x;
    d.rect[1] = p->y;
    d.rect[2] = p->width;
    d.rect[3] = p->height;
    d.title = p->title;
    d.theme = ctx->theme;
    d.content_gap = 2;
    d.input = ctx->input;
    // Every panel drawn through this context shares one scroll-drag state.
    d.scroll_drag = &ctx->panel_scroll;
    d.anim = ctx->anim;
    d.dt = ctx->dt;
    d.ui = ctx->ui;
    return editor_panel_chrome_begin(&d);
}

// changed and committed add up; the first pending blob operation of a scope stays.
static void ctx_merge(EditorRowsResult* into, const EditorRowsResult* from) {
    into->changed |= from->changed;
    into->committed |= from->committed;
    if (into->blob_op.kind == EDITOR_BLOB_OP_NONE) into->blob_op = from->blob_op;
}

void ecs_editor_ctx_push(EcsEditorCtx* ctx, const char* name) {
    if (!ctx) return;
    // The deepest reachable depth is ECS_EDITOR_CTX_SCOPES - 1. A refused push is not counted, so
    // its matching pop closes the enclosing scope.
    if (ctx->depth + 1 >= ECS_EDITOR_CTX_SCOPES) {
        LOG_ERROR("ecs_editor", "editor: scope stack full at '%'", fa_cstr(name ? name : ""));
        return;
    }
    const u32 parent = ctx->scope_ids[ctx->depth];
    ctx->depth += 1;
    ctx->scope_ids[ctx->depth] = ecs_editor_ctx_scope_id(parent, name);
    ctx->scope_results[ctx->depth] = EditorRowsResult{};
}

EditorRowsResult ecs_editor_ctx_pop(EcsEditorCtx* ctx) {
    EditorRowsResult r = {};
    // Popping at the root returns an empty result and leaves depth at 0.
    if (!ctx || ctx->depth <= 0) return r;
    // Returns the scope's own result and also merges it into the parent scope.
    r = ctx->scope_results[ctx->depth];
    ctx->depth -= 1;
    ctx_merge(&ctx->scope_results[ctx->depth], &r);
    return r;
}

EditorRowsResult ecs_editor_ctx_row(EcsEditorCtx* ctx, const char* label, void* value, u32 kind, u32 size,
                                    EditorRowDrawerFn* draw_value, u32 has_range, f64 min, f64 max,
                                    const void* picker, u32 field_flags) {
    EditorRowsResult r = {};
    if (!ctx || !ctx->theme) return r;
    // The engine's field descriptor has no flags word and the row context no choice source: both
    // are accepted for callers written against them and not used.
    (void)picker;
    (void)field_flags;
    // A field descriptor is built on the spot from the arguments; tag_field -1 marks it as having
    // no tag.
    FieldDesc field = {};
    field.name = label ? label : "";
    field.kind = kind;
    field.size = size;
    field.tag_field = -1;

    EditorRowCtx rc = {};
    rc.theme = ctx->theme;
    rc.field = &field;
    rc.value = value;
    // "ecsrow", 6 bytes. The seed comes from the scope and the label, so two rows with the same
    // label in one scope get the same id.
    rc.id_str = Lyt_String{1, 6, "ecsrow"};
    rc.id_seed = ecs_editor_ctx_scope_id(ctx->scope_ids[ctx->depth], label);
    rc.input = ctx->input;
    rc.widgets = &ctx->rows.widgets;
    rc.aux_value = ctx->time;
    rc.dt = ctx->dt;
    rc.anim = ctx->anim;
    rc.ui = ctx->ui;
    rc.aux_ptr = ctx->cursor;
    rc.undo = &ctx->binding;
    rc.collapsed = &ctx->rows.collapsed;
    rc.drawers = &ctx->drawers;
    rc.result = &r;
    rc.has_range = has_range;
    rc.range[0] = min;
    rc.range[1] = max;
    editor_rows_value_label(&rc, draw_value);
    // Every row's result also accumulates into the current scope, for the next pop.
    ctx_merge(&ctx->scope_results[ctx->depth], &r);
    return r;
}

EditorRowsResult ecs_editor_ctx_float(EcsEditorCtx* ctx, const char* label, f32* value, f32 min, f32 max) {
    // (0, 0) means no range; any other pair clamps.
    const u32 ranged = min != 0.0f || max != 0.0f;
    return ecs_editor_ctx_row(ctx, label, value, FIELD_KIND_F32, 4, editor_rows_number_cb, ranged, (f64)min, (f64)max, nullptr,
                              0);
}

b32 ecs_editor_ctx_cell(EcsEditorCtx* ctx, const char* text, b32 selected, b32 selectable) {
    if (!ctx || !ctx->theme) return 0;
    const EditorTheme* t = ctx->theme;
    const char* s = text ? text : "";
    // The same text in the same scope gives the same element id.
    const u32 index = ecs_editor_ctx_scope_id(ctx->scope_ids[ctx->depth], s);
    Lyt_ElementId id = Lyt__HashString(Lyt_String{1, 7, "ecscell"}, index, 0);

    UIWidgetDesc d = editor_desc(id);
    d.sizing.width = editor_grow();
    d.sizing.height = editor_fixed(24);
    d.padding = Lyt_Padding{10, 10, 0, 0};
    d.childAlignment.y = LYT_ALIGN_Y_CENTER;
    // Selectables are left-aligned; buttons are centered and never drawn selected.
    d.childAlignment.x = selectable ? LYT_ALIGN_X_LEFT : LYT_ALIGN_X_CENTER;
    editor_radius(&d, 6);
    d.backgroundColor = selected ? t->accent : editor_hover_color(t->well_bg, editor_color_lighten(t->well_bg), ctx->anim, id, ctx->dt);
    editor_open(&d);
    b32 clicked = ctx->input ? ui_button_state(ctx->input).pressed != 0 : 0;
    editor_text(editor_str(s), t->font_ui, t->label_size, 0, selected ? t->selected_text : t->text);
    Lyt__CloseElement();
    return clicked;
}

b32 ecs_editor_ctx_button(EcsEditorCtx* ctx, const char* text) { return ecs_editor_ctx_cell(ctx, text, 0, 0); }

b32 ecs_editor_ctx_selectable(EcsEditorCtx* ctx, const char* text, b32 selected) {
    return ecs_editor_ctx_cell(ctx, text, selected, 1);
}

void ecs_editor_ctx_bind_component(EcsEditorCtx* ctx, EcsEntity entity, const TypeDesc* type, void* data) {
    if (!ctx) return;
    // Cleared first, so a null type, data or world leaves later rows with no undo.
    ctx->binding = EditorUndoBinding{};
    if (!type || !data || !ctx->world) return;
    // The component id comes from ecs_component_register with the type's size, alignment and name.
    EcsComponentId component = ecs_component_register(ctx->world, type->size, type->align, type->name);
    EditorUndoBinding* b = &ctx->binding;
    b->history = ctx->undo;
    b->target_kind = 1;
    b->accessors = &editor_component_accessors;
    b->owner = (u64)(uintptr_t)ctx->world;
    b->key = entity;
    b->part = component;
    b->base = data;
    b->size = type->size;
    b->type = type;
}
