// Assets edited inline: the edit target over an asset's blob, its value accessors, rebuilding the
// blob for a pending blob operation (one undo step) and writing the asset back as text.
#include "engine/assets/asset_system.h"
#include "engine/editor/editor_internal.h"
#include "engine/editor/editor_props.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "lib/blob_edit.h"

// Accessors: a = the AssetSystem, b = the asset handle.
static void* editor_asset_get(u64 a, u64 b, u64) { return asset_get_blob((AssetSystem*)(uintptr_t)a, (AssetHandle)b); }

// Restores an asset's blob from undo bytes. The bytes are copied into a fresh 16-byte-aligned
// block from the asset system's heap, and that copy, not the caller's buffer, goes to
// asset_replace_blob. A null system, null data or zero size does nothing.
static void editor_asset_set(u64 a, u64 b, u64, const void* data, u32 size) {
    AssetSystem* system = (AssetSystem*)(uintptr_t)a;
    if (!system || !data || size == 0) return;
    void* blob = allocator_alloc(&system->heap, size, 16, 1);
    if (!blob) {
        LOG_ERROR("editor", "editor: no room to restore an asset blob of % bytes", fa_u64(size));
        return;
    }
    // The caller's buffer is not kept, so it may be released or reused after this returns.
    memcpy(blob, data, size);
    asset_replace_blob(system, (AssetHandle)b, blob, size);
}

// A no-op: nothing edited here is ever removed through undo. The material accessors reuse it for
// the same reason.
static void editor_asset_remove(u64, u64, u64) {}

// The order is get, set, remove. Undo calls these with a = the owner and b = the key from the
// binding.
static const UndoTargetOps k_editor_asset_ops = {editor_asset_get, editor_asset_set, editor_asset_remove};

const UndoTargetOps* editor_asset_accessors(void) { return &k_editor_asset_ops; }

// Binds property rows to the asset's current blob. Returns 0 and leaves out untouched when out,
// system or type is null or the handle has no blob. owner and key are the a and b values the
// accessors receive later.
b32 editor_asset_value_source(EditorRowEditTarget* out, AssetSystem* system, UndoHistory* history, u64 handle,
                              const TypeDesc* type) {
    if (!out || !system || !type) return 0;
    void* blob = asset_get_blob(system, (AssetHandle)handle);
    if (!blob) return 0;
    *out = EditorRowEditTarget{};
    out->binding.history = history;
    out->binding.target_kind = 1;
    out->binding.accessors = &k_editor_asset_ops;
    out->binding.owner = (u64)(uintptr_t)system;
    out->binding.key = handle;
    out->binding.base = blob;
    // The binding covers the whole blob, as counted by asset_size in the header at its start, not
    // just sizeof the reflected type.
    out->binding.size = (u32)((const BlobAssetHeader*)blob)->asset_size;
    out->binding.type = type;
    out->asset = handle;
    out->target_type = type;
    return 1;
}

// Applies one pending blob operation by building a new blob with the change, recording before and
// after bytes as one undo change, and swapping the new blob in. Returns 0, with the asset
// unchanged, for missing arguments, kind NONE, asset 0, a target outside the blob or a refused
// rebuild. Otherwise it returns 1 with the binding pointing at the new blob.
u32 editor_asset_apply_edit(AssetSystem* system, EditorRowEditTarget* target, const EditorRowBlobOp* op) {
    if (!system || !target || !op || op->kind == EDITOR_BLOB_OP_NONE || !target->asset) return 0;
    const void* src = asset_get_blob(system, (AssetHandle)target->asset);
    if (!src || !target->target_type) return 0;
    // old_size serves both the range check below and the before snapshot given to undo.
    u32 old_size = (u32)((const BlobAssetHeader*)src)->asset_size;
    // The target must lie inside this asset's blob: an operation posted for another one is not ours.
    if ((const u8*)op->target < (const u8*)src || (const u8*)op->target >= (const u8*)src + old_size) return 0;
    u32 size = 0;
    void* rebuilt = nullptr;
    // A null text becomes the empty string with length 0, so clearing a string is a normal set.
    if (op->kind == EDITOR_BLOB_OP_SET_STRING) {
        rebuilt = blob_copy_set_string(target->target_type, src, (const StringBlob*)op->target, op->text ? op->text : "",
                                       op->text ? op->text_len : 0, &size, &system->heap);
    } else if (op->kind >= EDITOR_BLOB_OP_INSERT && op->kind <= EDITOR_BLOB_OP_DUPLICATE) {
        String text = {op->text, op->text_len};
        rebuilt = blob_copy_edit_array(target->target_type, src, (const BlobArray*)op->target, (i32)op->kind - 1,
                                       (i32)op->index, op->other, text, &size, &system->heap);
    }
    // The path lookup falls back to "" so the log line never formats a null.
    if (!rebuilt) {
        LOG_ERROR("editor", "editor: blob op % on '%' was refused", fa_u64(op->kind),
                  fa_cstr(asset_get_path(system, (AssetHandle)target->asset) ? asset_get_path(system, (AssetHandle)target->asset) : ""));
        return 0;
    }
    // Without a history the edit still applies; it just cannot be undone.
    UndoHistory* h = target->binding.history;
    if (h) {
        UndoTarget t = {};
        t.use_accessor = 1;
        t.ops = &k_editor_asset_ops;
        t.a = (u64)(uintptr_t)system;
        t.b = target->asset;
        // Indexed by op->kind. Slot 0 belongs to NONE, which never gets here because it returned
        // above.
        static const char* const k_labels[] = {"", "blob insert", "blob remove", "blob swap", "blob duplicate", "blob string"};
        // The before bytes are copied into the history before the old blob is given back.
        undo_push_change(h, &t, k_labels[op->kind], src, old_size, rebuilt, size);
    }
    // The swap comes after the undo push, because src is only readable until the old blob is
    // replaced.
    asset_replace_blob(system, (AssetHandle)target->asset, rebuilt, size);
    // base is read back from the asset system rather than taken from rebuilt, so the binding
    // points at whatever the system now holds.
    target->binding.base = asset_get_blob(system, (AssetHandle)target->asset);
    target->binding.size = size;
    return 1;
}

// Writes the asset back as text to the catalog's source file for it. Returns 0 with a warning when
// the handle has no path or the catalog knows no source. The source path string is allocated from
// a.
b32 editor_asset_save(AssetSystem* system, u64 handle, const TypeDesc* type, Allocator* a) {
    if (!system || !type || !a) return 0;
    const char* stored = asset_get_path(system, (AssetHandle)handle);
    const char* path = stored;
    // The catalog names assets without their "cooked/" root, which the stored path carries.
    if (path && strncmp(path, "cooked/", 7) == 0) path += 7;
    char* source = path ? asset_catalog_source_path(system, path, a) : nullptr;
    if (!source) {
        LOG_WARN("editor", "editor_asset_save: the catalog has no source for %; not saved", fa_cstr(stored ? stored : ""));
        return 0;
    }
    return editor_asset_write_text(system, handle, type, source);
}

// ---------------------------------------------------------------------------------------------
// Renderer materials: a = the RendererState, b = the material handle. The record edited is the
// material's reflected Material; a write puts its property values to the renderer again.

static void* editor_material_get(u64 a, u64 b, u64) {
    // The edited record is the Material embedded in the renderer's entry. An unknown handle gives
    // null.
    RendererMaterial* m = renderer_material_data_entry((RendererState*)(uintptr_t)a, (RendererMaterialHandle)b);
    return m ? &m->mat : nullptr;
}

// Copies at most sizeof(Material) bytes over the entry's Material, then pushes the property values
// to the renderer again so the restored values take effect. An unknown handle or null data does
// nothing.
static void editor_material_set(u64 a, u64 b, u64, const void* data, u32 size) {
    RendererState* r = (RendererState*)(uintptr_t)a;
    RendererMaterial* m = renderer_material_data_entry(r, (RendererMaterialHandle)b);
    if (!m || !data) return;
    memcpy(&m->mat, data, KX_MIN(size, (u32)sizeof(Material)));
    renderer_material_apply_property_values(r, (RendererMaterialHandle)b);
}

// Shares the asset no-op remove: materials are never removed through undo either.
static const UndoTargetOps k_editor_material_ops = {editor_material_get, editor_material_set, editor_asset_remove};

// Like the asset source, but the type is always Material_type and the binding size is that type's
// size. It returns 0 for a null out or renderer or an unknown handle.
b32 editor_material_value_source(EditorRowEditTarget* out, RendererState* renderer, UndoHistory* history, u64 handle) {
    if (!out || !renderer) return 0;
    RendererMaterial* m = renderer_material_data_entry(renderer, (RendererMaterialHandle)handle);
    if (!m) return 0;
    *out = EditorRowEditTarget{};
    out->binding.history = history;
    out->binding.target_kind = 1;
    out->binding.accessors = &k_editor_material_ops;
    out->binding.owner = (u64)(uintptr_t)renderer;
    out->binding.key = handle;
    out->binding.base = &m->mat;
    out->binding.size = Material_type.size;
    out->binding.type = &Material_type;
    out->material = handle;
    out->target_type = &Material_type;
    return 1;
}

// Handle 0 and a null renderer are skipped.
void editor_material_reapply(RendererState* renderer, u64 handle) {
    if (renderer && handle) renderer_material_apply_property_values(renderer, (RendererMaterialHandle)handle);
}
