// The INSPECTOR panel while an asset is open: its property rows over the loaded blob, the commit
// of their edits and the save of the asset's source text.
#include <string.h>

#include "engine/assets/asset_system.h"
#include "engine/ecs/ecs_editor/ecs_editor_asset.h"
#include "engine/editor/editor.h"
#include "engine/editor/editor_internal.h"
#include "engine/editor/editor_theme.h"
#include "lib/log.h"
#include "lib/reflect.h"

void editor_asset_pending_drop(EditorAssetEditor* ed, AssetSystem* assets) {
    if (ed->pending.text && assets) allocator_free(&assets->heap, (void*)ed->pending.text);
    ed->pending = EditorRowBlobOp{};
    ed->pending_blob = nullptr;
}

// Keeps the rows' structural edit for the next frame, its text copied.
static void asset_pending_keep(EditorAssetEditor* ed, AssetSystem* assets, const void* blob, const EditorRowBlobOp* op) {
    editor_asset_pending_drop(ed, assets);
    EditorRowBlobOp p = *op;
    if (op->text) {
        char* copy = (char*)allocator_alloc(&assets->heap, op->text_len + 1, 1, 0);
        if (!copy) {
            LOG_ERROR("editor", "editor_asset_editor_body: no room for the edit's text; the edit is dropped");
            return;
        }
        memcpy(copy, op->text, op->text_len);
        copy[op->text_len] = 0;
        p.text = copy;
    }
    ed->pending = p;
    ed->pending_blob = blob;
}

// Returns an empty result when the desc, editor or asset system is missing or no asset is open.
// Otherwise it first applies last frame's kept structural edit, then draws one row group per
// reflected field over the blob. It then keeps this frame's structural edit for the next frame and
// commits the remaining plain edits at once.
EditorRowsResult editor_asset_editor_body(const EditorAssetBodyDesc* desc) {
    EditorRowsResult out = {};
    if (!desc || !desc->editor || !desc->assets || !editor_asset_editor_is_open(desc->editor)) return out;
    EditorAssetEditor* ed = desc->editor;
    const TypeDesc* type = ed->type;
    void* blob = (void*)asset_get_blob(desc->assets, ed->asset);
    EditorRowEditTarget target = {};
    // A kept edit is applied only if the blob it was recorded over is still the loaded one and a
    // value source can be built for it.
    if (ed->pending.kind) {
        // Last frame's structural edit, before anything is laid out over the blob it replaces.
        if (blob && type && blob == ed->pending_blob &&
            editor_asset_value_source(&target, desc->assets, desc->history, ed->asset, type)) {
            EditorRowsResult pr = {};
            // The kept op goes into an otherwise empty result, so the commit applies just that
            // structural edit.
            pr.blob_op = ed->pending;
            editor_asset_editor_commit(ed, desc->assets, desc->history, &target, &pr);
        }
        // The kept op is dropped whether or not it was applied, so a stale edit never lasts past
        // one frame.
        editor_asset_pending_drop(ed, desc->assets);
        // The commit may have replaced the blob, so it is read again and the target is cleared, to
        // be rebuilt over the new blob below.
        blob = (void*)asset_get_blob(desc->assets, ed->asset);
        target = EditorRowEditTarget{};
    }
    if (!type || !blob || !editor_asset_value_source(&target, desc->assets, desc->history, ed->asset, type)) return out;
    const EditorRowLayout* layout = desc->drawers ? editor_row_drawers_layout(desc->drawers, type) : nullptr;
    for (u32 i = 0; i < type->field_count; ++i) {
        const FieldDesc* f = &type->fields[i];
        // Fields that the drawers' layout hides get no row; with no drawer registry the layout is
        // null and every field is drawn.
        if (layout && editor_rows_name_hidden(layout, f->name)) continue;
        EditorRowsDesc d = {};
        d.theme = desc->theme;
        d.drawers = desc->drawers;
        d.field = f;
        d.value = blob;
        d.scope = editor_lit("asseted");
        d.input = desc->input;
        d.widgets = desc->widgets;
        d.aux_value = desc->time;
        d.dt = desc->dt;
        d.anim = desc->anim;
        d.ui = desc->ui;
        d.aux_ptr = desc->cursor;
        // Row edits record undo through the value source's binding, so they land in the given
        // history.
        d.undo = &target.binding;
        // All field rows share the editor's one collapse state.
        d.collapsed = &ed->collapsed;
        d.owner_type = type;
        d.layout = layout;
        d.assets = desc->assets;
        d.renderer = desc->renderer;
        EditorRowsResult r = editor_rows_draw(&d);
        out.changed |= r.changed;
        out.committed |= r.committed;
        // One structural edit a frame: a press lands on one row.
        if (r.blob_op.kind && !out.blob_op.kind) out.blob_op = r.blob_op;
    }
    // The caller's result keeps blob_op and committed, while the copy passed to commit has both
    // removed. The structural edit then runs next frame, before any rows are laid out over the
    // blob it replaces.
    EditorRowsResult now = out;
    if (now.blob_op.kind) {
        asset_pending_keep(ed, desc->assets, blob, &now.blob_op);
        now.blob_op = EditorRowBlobOp{};
        now.committed = 0;  // saved once the edit is applied
    }
    // The commit runs every frame, also when nothing changed.
    editor_asset_editor_commit(ed, desc->assets, desc->history, &target, &now);
    return out;
}

static void asset_panel_line(const EditorTheme* t, const char* text) {
    UIWidgetDesc d = editor_desc(ui_id("assetLine"));
    d.padding = Lyt_Padding{12, 12, 8, 0};
    editor_open(&d);
    editor_text(editor_lit(text), t->font_ui, t->text_size, 0, t->label_text);
    Lyt__CloseElement();
}

EditorRowsResult editor_asset_inspector_draw(const EditorAssetBodyDesc* desc, const f32 rect[4]) {
    EditorRowsResult out = {};
    if (!desc || !desc->editor || !desc->theme || !rect) return out;
    EditorAssetEditor* ed = desc->editor;
    EditorPanelChromeDesc cd = {};
    for (u32 i = 0; i < 4; ++i) cd.rect[i] = rect[i];
    cd.title = ed->name_len ? ed->name : "Asset";
    cd.theme = desc->theme;
    cd.input = desc->input;
    cd.scroll_drag = &ed->scroll;
    cd.anim = desc->anim;
    cd.dt = desc->dt;
    cd.ui = desc->ui;
    editor_panel_chrome_begin(&cd);
    const b32 open = editor_asset_editor_is_open(ed);
    if (open && desc->assets && asset_is_ready(desc->assets, ed->asset))
        out = editor_asset_editor_body(desc);
    else
        asset_panel_line(desc->theme, open ? "Loading" : "No asset");
    editor_scroll_end();
    return out;
}
