// The asset and entity reference rows: drop-downs over the catalogue or the world's named
// entities, searched by words, declaring only the rows near the view.
#include <string.h>

#include "engine/assets/asset_system.h"
#include "engine/editor/editor_internal.h"
#include "engine/editor/editor_props.h"
#include "engine/editor/editor_refs.h"
#include "engine/editor/editor_rows.h"
#include "lib/allocator_arena_native.h"
#include "lib/hash.h"
#include "lib/reflect.h"
#include "lib/thread_context.h"

// Set through editor_rows_set_component_ops. editor_rows_binding_world recognises component
// bindings only by comparing accessor pointers with it, so while it is null no binding yields a
// world.
static const UndoTargetOps* editor_rows_component_ops;

void editor_rows_set_component_ops(const UndoTargetOps* ops) { editor_rows_component_ops = ops; }

EcsWorld* editor_rows_binding_world(const EditorUndoBinding* b) {
    // A world is returned only for a binding of target kind 1 whose accessors are the registered
    // component ops; its `owner` integer then holds the world pointer. Every other binding, and
    // null, gives null.
    if (!b || !editor_rows_component_ops || b->target_kind != 1 || b->accessors != editor_rows_component_ops) return nullptr;
    return (EcsWorld*)(uintptr_t)b->owner;
}

// Allocates from the thread's first temporary arena, or from the fallback arena when there is no
// thread context or that arena is missing. Results live until that arena is reset.
static Allocator editor_rows_temp_allocator(void) {
    ThreadContext* t = tctx_get();
    Allocator a;
    allocator_from_arena(&a, t && t->temp[0] ? t->temp[0] : tctx_fallback_arena());
    return a;
}

// Borrows the bytes of `s`; the view is only as long-lived as the string it points into.
static Lyt_String editor_rows_view(String s) { return Lyt_String{0, (i32)s.len, s.value}; }

void editor_virtual_list(const EditorRowCtx* ctx, u32 list_id, u32 n, EditorVirtualRowFn* row, void* user) {
    (void)ctx;
    // Scroll offset and view height come from the container's previous layout. Until the container
    // exists both are 0.
    Lyt_ScrollContainerData s = Lyt_GetScrollContainerData(Lyt_ElementId{list_id, 0, 0, {}});
    f32 y = s.found && s.scrollPosition ? s.scrollPosition->y : 0.0f;
    f32 h = s.found ? s.scrollContainerDimensions.height : 0.0f;
    u32 first, end;
    // The window is the half-open range [first, end) of rows to declare.
    editor_virtual_list_window(y, h, n, &first, &end);
    if (n == 0) return;
    // Spacers of EDITOR_VLIST_ROW per skipped row keep the total height, and so the scroll range,
    // unchanged. For example, with n = 100, first = 10 and end = 30, the top spacer covers 10 rows
    // and the bottom one 70.
    if (first > 0) {
        UIWidgetDesc d = editor_desc(editor_local_id("vltop", list_id));
        d.sizing.width = editor_grow();
        d.sizing.height = editor_fixed((f32)first * (f32)EDITOR_VLIST_ROW);
        editor_open(&d);
        Lyt__CloseElement();
    }
    for (u32 i = first; i < end; ++i) row(user, i);
    if (end < n) {
        UIWidgetDesc d = editor_desc(editor_local_id("vlbot", list_id));
        d.sizing.width = editor_grow();
        d.sizing.height = editor_fixed((f32)(n - end) * (f32)EDITOR_VLIST_ROW);
        editor_open(&d);
        Lyt__CloseElement();
    }
}

// ---------------------------------------------------------------------------------------------
// Asset references

struct EditorAssetRows {
    EditorRowCtx* ctx;
    const EditorDropdownList* list;
    // Matching paths, indexed by the row number the virtual list passes in.
    const EditorAssetMatches* matches;
    const char* current;
    AssetSystem* assets;
    const TypeDesc* type;
    // FNV-1a hash of the type's name, written into a picked ref's `typehash`.
    u32 type_hash;
};

static void editor_rows_asset_row(void* user, u32 i) {
    EditorAssetRows* r = (EditorAssetRows*)user;
    const char* path = r->matches->paths[i];
    String full = {path, (u32)strlen(path)};
    b32 selected = r->current && strcmp(r->current, path) == 0;
    // Row ids hash the path, so a row keeps its id as the search filter changes. The call returns
    // nonzero when this row was picked.
    if (!editor_dropdown_row(r->ctx, r->list, fnv1a32(path, full.len), editor_rows_view(editor_asset_display_name(full)),
                             selected))
        return;
    // Picking the current asset only closes the drop-down and adds no undo step. Otherwise the ref
    // is copied out, changed and copied back with memcpy, since it may be only 4-byte aligned; the
    // load and write sit in one begin/end edit.
    if (!selected) {
        BlobAssetRef ref;
        memcpy(&ref, r->ctx->value, sizeof ref);
        editor_rows_begin_edit(r->ctx);
        ref.handle = asset_load(r->assets, AssetLoadDesc{path, nullptr, r->type->name, nullptr});
        ref.typehash = r->type_hash;
        ref.type_size = r->type->size;
        memcpy(r->ctx->value, &ref, sizeof ref);
        editor_rows_end_edit(r->ctx);
        editor_rows_mark_changed(r->ctx);
    }
    editor_dropdown_close(r->ctx->widgets);
}

void editor_rows_asset_ref(EditorRowCtx* ctx) {
    if (!ctx || !ctx->value) return;
    BlobAssetRef ref;  // inside a material property the record is only 4-byte aligned
    memcpy(&ref, ctx->value, sizeof ref);
    AssetSystem* assets = nullptr;
    memcpy(&assets, ctx->drawer_user, sizeof assets);
    const TypeDesc* type = ctx->field ? ctx->field->type : nullptr;
    // The path is looked up only when there is an asset system and a nonzero handle. Otherwise the
    // label reads "(unset)".
    const char* current = assets && ref.handle ? asset_get_path(assets, (AssetHandle)ref.handle) : nullptr;
    String label = current ? editor_asset_display_name(String{current, (u32)strlen(current)}) : String{"(unset)", 7};

    EditorDropdownDesc d = {};
    // Without an asset system or a type the id is 0, and the match list below is never built.
    d.id = assets && type ? editor_rows_sub_id(ctx, "assetref") : 0;
    d.label = editor_rows_view(label);
    d.search = ctx->widgets ? &ctx->widgets->picker_search : nullptr;
    d.search_hint = "Search";
    EditorDropdownList list = editor_dropdown(ctx, &d);
    if (list.open && assets && type) {
        Allocator temp = editor_rows_temp_allocator();
        EditorAssetMatches m;
        // A type with no name hashes the empty string. Matches are filtered by the drop-down's
        // search text and kept in the temporary arena.
        u32 h = fnv1a32_cstr(type->name ? type->name : "");
        editor_asset_ref_collect(assets, h, String{list.search_text.chars, (u32)list.search_text.length}, &temp, &m);
        EditorAssetRows rows = {ctx, &list, &m, current, assets, type, h};
        editor_virtual_list(ctx, list.list_id, m.count, editor_rows_asset_row, &rows);
    }
    editor_dropdown_end(ctx, &list);
}

void editor_rows_asset_ref_row(EditorRowCtx* ctx) { editor_rows_value_label(ctx, editor_rows_asset_ref); }

// ---------------------------------------------------------------------------------------------
// Entity references

struct EditorEntityRows {
    EditorRowCtx* ctx;
    const EditorDropdownList* list;
    const EditorEntityMatches* matches;
    EcsWorld* world;
    Allocator* temp;
};

static void editor_rows_entity_row(void* user, u32 i) {
    EditorEntityRows* r = (EditorEntityRows*)user;
    EcsEntity e = r->matches->items[i];
    EcsEntity current;
    // The current entity is re-read for every visible row through memcpy, because the value is
    // read as raw bytes.
    memcpy(&current, r->ctx->value, sizeof current);
    // The entity value, cast to u32, serves as the row id, and the row is selected when it equals
    // the stored entity.
    if (!editor_dropdown_row(r->ctx, r->list, (u32)e, editor_rows_view(editor_entity_label(r->world, e, r->temp)), e == current))
        return;
    if (e != current) {
        editor_rows_begin_edit(r->ctx);
        memcpy(r->ctx->value, &e, sizeof e);
        editor_rows_end_edit(r->ctx);
        editor_rows_mark_changed(r->ctx);
    }
    editor_dropdown_close(r->ctx->widgets);
}

void editor_rows_entity_ref(EditorRowCtx* ctx) {
    if (!ctx || !ctx->value) return;
    EcsEntity e;
    memcpy(&e, ctx->value, sizeof e);
    // The world comes only from the row's undo binding. Without a component binding, w is null,
    // the id below is 0 and no list is collected.
    EcsWorld* w = editor_rows_binding_world(ctx->undo);
    Allocator temp = editor_rows_temp_allocator();
    EditorDropdownDesc d = {};
    d.id = w ? editor_rows_sub_id(ctx, "eref") : 0;
    d.label = editor_rows_view(editor_entity_label(w, e, &temp));
    d.search = ctx->widgets ? &ctx->widgets->picker_search : nullptr;
    d.search_hint = "Search";
    EditorDropdownList list = editor_dropdown(ctx, &d);
    if (list.open && w) {
        EditorEntityMatches m;
        editor_entity_ref_collect(w, String{list.search_text.chars, (u32)list.search_text.length}, &temp, &m);
        EditorEntityRows rows = {ctx, &list, &m, w, &temp};
        editor_virtual_list(ctx, list.list_id, m.count, editor_rows_entity_row, &rows);
    }
    editor_dropdown_end(ctx, &list);
}
