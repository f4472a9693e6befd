// Assets opened for editing in the inspector: open and close, the commit of a row result, the
// undo check, and the write of the asset back to its source text.
#include <string.h>

#include "engine/assets/asset_system.h"
#include "engine/ecs/ecs_editor/ecs_editor_asset.h"
#include "engine/editor/editor.h"
#include "lib/allocator_arena_native.h"
#include "lib/format.h"
#include "lib/kxtext.h"
#include "lib/log.h"
#include "lib/reflect.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "lib/undo.h"
#include "os/os_files.h"

enum { ASSET_TEXT_FIRST_BYTES = 8192 };

void editor_asset_editor_init(EditorAssetEditor* ed) {
    if (!ed) return;
    // Zero is the closed state: no asset (generation 0), no kept edit, every section of the rows
    // at its default and the scroll thumb at rest. The rows' text edits use the editor context's
    // widget state, which the editor core sets up.
    memset(ed, 0, sizeof *ed);
}

b32 editor_asset_editor_is_open(const EditorAssetEditor* ed) { return ed && (u32)(ed->asset >> 32) != 0; }

void editor_asset_editor_close(EditorAssetEditor* ed, AssetSystem* assets) {
    if (!ed) return;
    editor_asset_pending_drop(ed, assets);
    if (editor_asset_editor_is_open(ed) && assets) asset_release(assets, ed->asset);
    ed->asset = 0;
    ed->type = nullptr;
    ed->state = 0;
}

b32 editor_asset_editor_open(EditorAssetEditor* ed, AssetSystem* assets, const char* path, u32 typehash, const char* source) {
    if (!ed || !assets || !path) return 0;
    const TypeDesc* type = type_table_get_by_hash(typehash);
    if (!type) {
        LOG_ERROR("editor", "editor_asset_editor_open: no reflected type for %", fa_cstr(path));
        return 0;
    }
    // A source path that does not fit would be cut, and the save would go to another file.
    if (source && strlen(source) >= EDITOR_ASSET_SOURCE_BYTES) {
        LOG_ERROR("editor", "editor_asset_editor_open: the source path of % is over % bytes; not opened", fa_cstr(path),
                  fa_u32(EDITOR_ASSET_SOURCE_BYTES - 1));
        return 0;
    }
    AssetLoadDesc d = {};
    d.path = path;
    d.type_name = type->name;
    AssetHandle h = asset_load(assets, d);
    if ((u32)(h >> 32) == 0) {
        LOG_ERROR("editor", "editor_asset_editor_open: % did not load", fa_cstr(path));
        return 0;
    }
    if (editor_asset_editor_is_open(ed)) {
        if (ed->asset == h) {
            asset_release(assets, h);
            return 1;
        }
        asset_release(assets, ed->asset);
    }
    editor_asset_pending_drop(ed, assets);
    ed->state = 0;
    ed->asset = h;
    ed->type = type;
    ed->undo_seen = 0;
    const char* p = path;
    while (*p == ' ' || (*p >= 9 && *p <= 13)) ++p;
    u32 len = (u32)strlen(p);
    const char* dot = strrchr(p, '.');
    if (dot) len = (u32)(dot - p);
    editor_utf8_copy(ed->name, &ed->name_len, sizeof ed->name, p, len);
    editor_utf8_copy(ed->source, &ed->source_len, sizeof ed->source, source ? source : "", source ? (u32)strlen(source) : 0);
    return 1;
}

b32 editor_asset_write_text(AssetSystem* assets, u64 handle, const TypeDesc* type, const char* path) {
    const void* blob = assets ? asset_get_blob(assets, (AssetHandle)handle) : nullptr;
    if (!blob || !type || !path || !path[0]) return 0;
    // The target comes from the catalog, which may come over the network: it must stay below the
    // working folder.
    if (path[0] == '/' || path[0] == '\\' || !asset_path_is_safe(path)) {
        LOG_ERROR("editor", "editor_asset_write_text: the source path % is not a safe relative path; not saved", fa_cstr(path));
        return 0;
    }
    // The text is built on the asset system's heap (it may outgrow a thread's scratch arena) and
    // given back before returning.
    StringBuilder sb;
    sb_create(&sb, ASSET_TEXT_FIRST_BYTES, &assets->heap);
    if (!sb.buf) {
        LOG_ERROR("editor", "editor_asset_write_text: no room for the text of %", fa_cstr(path));
        return 0;
    }
    b32 ok = kxtext_write(&sb, type, blob, ((const BlobAssetHeader*)blob)->version);
    if (!ok) {
        LOG_ERROR("editor", "editor_asset_write_text: % cannot be written as text; % not saved", fa_cstr(type->name), fa_cstr(path));
    } else {
        ok = os_write_file(path, sb.buf, sb.len);
        if (ok) LOG_INFO("editor", "asset saved: %", fa_cstr(path));
    }
    allocator_free(&assets->heap, sb.buf);
    return ok;
}

// Whether the last undo or redo step the history applied was an edit of this asset's blob.
static b32 undo_touched_asset(const UndoHistory* h, AssetSystem* assets, u64 handle) {
    const UndoTarget* t = &h->applied_target;
    return t->use_accessor && t->ops == editor_asset_accessors() && t->a == (u64)(uintptr_t)assets && t->b == handle;
}

b32 editor_asset_editor_commit(EditorAssetEditor* ed, AssetSystem* assets, UndoHistory* history, EditorRowEditTarget* target,
                               EditorRowsResult* result) {
    if (!ed || !assets || !editor_asset_editor_is_open(ed)) return 0;
    b32 rebuilt = 0;
    if (result && target && result->blob_op.kind) {
        rebuilt = editor_asset_apply_edit(assets, target, &result->blob_op) != 0;
        if (rebuilt) result->blob_op = EditorRowBlobOp{};
    } else if (result && result->changed) {
        asset_bump_version(assets, ed->asset);
    }
    b32 undone = 0;
    if (history) {
        if (history->applied_counter != ed->undo_seen && undo_touched_asset(history, assets, ed->asset)) undone = 1;
        ed->undo_seen = history->applied_counter;
    }
    if (!rebuilt && !(result && result->committed) && !undone) return 0;
    if (ed->source_len) return editor_asset_write_text(assets, ed->asset, ed->type, ed->source);
    TempScope scope;
    Arena* scratch = tctx_scratch(nullptr);
    temp_begin(&scope, scratch);
    Allocator sa;
    allocator_from_arena(&sa, scratch);
    b32 ok = editor_asset_save(assets, ed->asset, ed->type, &sa);
    temp_end(&scope);
    return ok;
}
