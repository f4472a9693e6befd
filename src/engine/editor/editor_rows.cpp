/*
 * Connects the row drawers to the undo history and gives them ids for the parts of a value cell. A
 * drawer opens an edit with editor_rows_begin_edit before writing the bound value and closes it
 * with editor_rows_end_edit, which marks the shared result only when the history reports a change.
 * editor_rows_begin_write and editor_rows_end_write let a late write either join an edit that is
 * already open or form its own step.
 */
#include "engine/editor/editor_rows.h"

#include "lib/reflect.h"
#include "lib/string_builder.h"

static UndoTarget editor_undo_target(const EditorUndoBinding* b) {
    UndoTarget t = {};
    // A target_kind of 1 sends reads and writes through the accessors keyed by owner, key and
    // part; otherwise the history works directly at base.
    t.use_accessor = b->target_kind == 1 ? 1u : 0u;
    t.direct = b->base;
    t.ops = b->accessors;
    t.a = b->owner;
    t.b = b->key;
    t.c = b->part;
    return t;
}

void editor_rows_begin_edit(EditorRowCtx* ctx) {
    if (!ctx || !ctx->undo) return;
    EditorUndoBinding* b = ctx->undo;
    if (!b->history || !b->base || !b->type) return;
    // An edit that is already open, such as one a drag holds, is left alone, so nested begins join
    // it.
    if (b->history->edit_open) return;
    UndoTarget target = editor_undo_target(b);
    undo_begin_edit(b->history, &target, b->type, b->base);
    // The label is set only when undo_begin_edit actually opened an edit, so it names the entry
    // that edit will make.
    if (ctx->field && b->history->edit_open) {
        // The history keeps labels as text: the kind word and the field's offset in decimal.
        char label[UNDO_LABEL_BYTES + 1];
        StringBuilder sb;
        sb_init(&sb, label, sizeof label);
        sb_append_cstr(&sb, "v ");
        sb_append_uint(&sb, ctx->field->offset);
        undo_set_next_label(b->history, label);
    }
}

void editor_rows_end_edit(EditorRowCtx* ctx) {
    if (!ctx || !ctx->undo || !ctx->undo->history) return;
    UndoHistory* h = ctx->undo->history;
    if (!h->edit_open) return;
    if (undo_end_edit(h) && ctx->result) {
        ctx->result->changed = 1;
        ctx->result->committed = 1;
    }
}

b32 editor_rows_begin_write(EditorRowCtx* ctx) {
    const UndoHistory* h = ctx && ctx->undo ? ctx->undo->history : nullptr;
    if (h && h->edit_open) return 1;
    editor_rows_begin_edit(ctx);
    return 0;
}

void editor_rows_end_write(EditorRowCtx* ctx, b32 held) {
    if (!held) editor_rows_end_edit(ctx);
}

u32 editor_rows_sub_id(const EditorRowCtx* ctx, const char* name) {
    if (!ctx || !ctx->input || !ctx->widgets || !name) return 0;
    // The cell's id is hashed first and seeds the hash of the name, so equal names in different
    // cells get different ids.
    u32 seed = Lyt__HashString(ctx->id_str, 0, ctx->id_seed).id;
    Lyt_String s = {1, (i32)__builtin_strlen(name), name};
    return Lyt__HashString(s, 1, seed).id;
}

void editor_rows_mark_changed(EditorRowCtx* ctx) {
    if (!ctx || !ctx->result) return;
    ctx->result->changed = 1;
    ctx->result->committed = 1;
}
