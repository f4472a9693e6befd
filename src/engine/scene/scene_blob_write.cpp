/*
 * Turns live component values into blob form inside a BlobBuilder. blob_write_component_value
 * decides once per run of one type whether a value is a plain byte copy or must go field by field.
 * On the field path, blob_write_struct_fields copies the whole record and blob_write_field fixes
 * up each field, recursing through nested structs and array elements. Dynamic arrays and owned
 * blobs become builder allocations linked by relative pointers, and entity references go through
 * write_entity_ref. Handles are cleared, and asset references are rewritten to paths afterwards by
 * a walk over the copied bytes.
 */
#include "engine/scene/scene_blob_write.h"

#include <string.h>

#include "engine/assets/type_search.h"
#include "lib/log.h"

// Both references may lie at 4-byte alignment (inside records packed to 4): they are copied as
// bytes, never read or written as a BlobAssetRef in place.
void scene_blob_asset_ref_to_path(BlobBuilder* b, const BlobAssetRef* src, BlobAssetRef* dst, AssetSystem* assets) {
    BlobAssetRef in;
    // `src` and `dst` may be the same reference (asset_ref_to_path_cb passes one pointer twice),
    // so the input is read whole before anything is written.
    memcpy(&in, src, sizeof in);
    BlobAssetRef out = {};
    out.type_size = in.type_size;
    out.typehash = in.typehash;
    // Only a handle with a non-zero high word is looked up. Any other handle, or a missing asset
    // system or path, gives an empty path with the type size and hash kept.
    const char* path = (in.handle >> 32) != 0 && assets ? asset_get_path(assets, in.handle) : nullptr;
    char* text = nullptr;
    if (path) {
        if (strncmp(path, "assets/", 7) == 0) path += 7;
        else if (strncmp(path, "cooked/", 7) == 0) path += 7;
        out.path.len = (u32)strlen(path);
        // Room for the text and at least one more byte, rounded to 4: a 10-byte path takes 12
        // bytes, a 12-byte one 16.
        text = (char*)blob_builder_alloc(b, (out.path.len + 4) & ~3u, 4, nullptr);
        memcpy(text, path, out.path.len);
    }
    // The record is written before the pointer is set, because blob_builder_set_ptr stores the
    // relative offset in dst's path field and a later copy of `out` would clear it.
    memcpy(dst, &out, sizeof out);
    if (text) blob_builder_set_ptr(b, (i32*)((u8*)dst + offsetof(BlobAssetRef, path)), text);
}

// Run-time handles mean nothing in a file: a type holding one (directly or in nested structs and
// fixed arrays) is written field by field so the handle is cleared, like the types that need a
// deep copy.
static b32 has_handles(const TypeDesc* type, TypePath* path) {
    // A type that type_path_enter turns away counts as holding no handle.
    if (!type_path_enter(path, type)) return 0;
    b32 found = 0;
    for (u32 i = 0; i < type->field_count && !found; ++i) {
        const FieldDesc* f = &type->fields[i];
        // The search stops at the first handle; only embedded structs and fixed arrays are
        // searched further.
        if (f->kind == FIELD_KIND_HANDLE) found = 1;
        else if ((f->kind == FIELD_KIND_STRUCT && !f->is_pointer) || f->kind == FIELD_KIND_FIXED_ARRAY)
            found = f->type && has_handles(f->type, path);
    }
    type_path_leave(path);
    return found;
}

static b32 writes_fieldwise(const TypeDesc* type) {
    TypePath path;
    path.depth = 0;
    // A fresh path for each question, so each type is checked from its own root.
    return type_needs_deep_copy(type) || has_handles(type, &path);
}

struct AssetPathUser {
    BlobBuilder* builder;
    AssetSystem* assets;
};

static void asset_ref_to_path_cb(BlobAssetRef* ref, void* user) {
    AssetPathUser* u = (AssetPathUser*)user;
    scene_blob_asset_ref_to_path(u->builder, ref, ref, u->assets);
}

void blob_write_component_value(BlobBuilder* b, BlobArray* out, const TypeDesc* type, const void* src_value, u32 size,
                                EcsWorld* world, BlobWriteContext* wctx, AssetSystem* assets) {
    // Placed at the type's alignment (the bytes are the same), so that the text writer and the
    // cook read the value's fields in place.
    u32 align = type && type->align && type->align <= BLOB_BLOCK_ALIGN ? type->align : 1;
    static const u32 kU8 = fnv1a32_cstr("u8");
    out->size = size;
    out->type_size = 1;
    // The value is always labelled a u8 array of `size` bytes, whatever its type.
    out->typehash = kU8;
    // Writers write many values of one type in a row: the type questions are asked once per run.
    static thread_local const TypeDesc* last_type = nullptr;
    static thread_local b32 last_refs = 0, last_fieldwise = 0;
    if (type != last_type) {
        last_refs = type_has_asset_refs(type);
        last_fieldwise = writes_fieldwise(type);
        last_type = type;
    }
    b32 refs = last_refs;
    // A plain value is its bytes: copied into place in one call.
    if (!last_fieldwise && !refs) {
        blob_builder_copy_pointed(b, &out->offset, src_value, size, align);
        return;
    }
    // The field path places a copy first and then rewrites it in place, so out->offset already
    // names the final bytes.
    u8* bytes = (u8*)blob_builder_alloc(b, size, align, nullptr);
    blob_builder_set_ptr(b, &out->offset, bytes);
    blob_write_struct_fields(b, type, src_value, bytes, world, wctx);
    if (refs) {
        AssetPathUser u = {b, assets};
        // Asset references are rewritten after the fields, in the builder's copy, so the live
        // value is left untouched.
        blob_walk_asset_refs(type, bytes, asset_ref_to_path_cb, &u);
    }
}

void blob_write_struct_fields(BlobBuilder* b, const TypeDesc* type, const void* src, void* dst, EcsWorld* world,
                              BlobWriteContext* wctx) {
    // The whole record is copied first; each field then replaces only the bytes it must change,
    // and other fields keep their copied bytes.
    memcpy(dst, src, type->size);
    for (u32 i = 0; i < type->field_count; ++i) blob_write_field(b, &type->fields[i], src, dst, world, wctx);
}

static u64 write_entity_ref(u64 e, EcsWorld* world, BlobWriteContext* wctx) {
    // 0 stays 0 without counting as a cut reference.
    if (e == 0) return 0;
    // The remap table wins over the stable id, so an entity that has both is written as its
    // replacement.
    if (wctx->remap) {
        u32 i = hash_index_find(wctx->remap, &e);
        if (i != HASH_MAP_NONE) return wctx->remap_entries[i].replacement;
    }
    if (wctx->stable_id_component) {
        const u64* sid = world ? (const u64*)ecs_get(world, e, wctx->stable_id_component) : nullptr;
        if (sid) return *sid;
    }
    // Only references that neither lookup could write are counted.
    wctx->cut_refs++;
    return 0;
}

void blob_write_field(BlobBuilder* b, const FieldDesc* f, const void* src_value, void* dst_value, EcsWorld* world,
                      BlobWriteContext* wctx) {
    const u8* s = (const u8*)src_value + f->offset;
    u8* d = (u8*)dst_value + f->offset;
    switch (f->kind) {
        case FIELD_KIND_ARRAY: {
            if (!f->is_dynamic_array) return;
            // The live DynArray bytes copied with the record are cleared before the BlobArray is
            // written over them.
            memset(d, 0, f->size);
            // Elements that are entity references are rewritten one by one, like single fields.
            const TypeDesc* e = f->type;
            b32 refs = f->elem_kind == FIELD_KIND_ENTITY_REF;
            u32 esize = blob_elem_size(f);
            // Entity and asset references without an element type are placed at 8; other typeless
            // elements at 1.
            u32 align = e ? e->align : refs || f->elem_kind == FIELD_KIND_ASSET_REF ? 8 : 1;
            KX_ASSERTF(align <= BLOB_BLOCK_ALIGN, "assert triggered: blob builder: alignment % exceeds the block alignment %",
                       fa_u32(align), fa_u32(BLOB_BLOCK_ALIGN));
            KX_ASSERT(is_power_of_two(align));
            DynArray a;
            memcpy(&a, s, sizeof a);
            u8* out = (u8*)blob_builder_alloc(b, a.count * esize, align, nullptr);
            BlobArray* da = (BlobArray*)d;
            blob_builder_set_ptr(b, &da->offset, out);
            da->size = a.count * esize;
            da->type_size = esize;
            da->typehash = fnv1a32_cstr(e && e->name ? e->name : "");
            // Each entity reference is mapped through write_entity_ref, so a cut one becomes 0 in
            // the blob.
            for (u32 i = 0; i < a.count && refs; ++i) {
                u64 v;
                memcpy(&v, (const u8*)a.data + 8ull * i, 8);
                v = write_entity_ref(v, world, wctx);
                memcpy(out + 8ull * i, &v, 8);
            }
            // Typed elements are copied whole and then have their fields fixed up, the same way a
            // record is.
            for (u32 i = 0; i < a.count && e && !refs; ++i) {
                const u8* from = (const u8*)a.data + (u64)i * esize;
                u8* to = out + (u64)i * esize;
                memcpy(to, from, esize);
                for (u32 k = 0; k < e->field_count; ++k) blob_write_field(b, &e->fields[k], from, to, world, wctx);
            }
            return;
        }
        case FIELD_KIND_FIXED_ARRAY: {
            const TypeDesc* e = f->type;
            // Elements that need no field-wise writing keep the bytes the record copy gave them.
            if (!e || !writes_fieldwise(e)) return;
            u32 count = (u32)f->capacity;
            // With items_offset, the first 4 bytes hold the used count, clamped to capacity:
            // capacity 8 with count 3 writes 3 elements.
            if (f->items_offset) {
                u32 n;
                memcpy(&n, s, 4);
                count = KX_MIN(count, n);
            }
            for (u32 i = 0; i < count; ++i) {
                const u8* from = s + f->items_offset + (u64)i * e->size;
                u8* to = d + f->items_offset + (u64)i * e->size;
                memcpy(to, from, e->size);
                for (u32 k = 0; k < e->field_count; ++k) blob_write_field(b, &e->fields[k], from, to, world, wctx);
            }
            return;
        }
        case FIELD_KIND_STRUCT: {
            const TypeDesc* n = f->type;
            if (f->is_pointer) {
                const u8* p;
                memcpy(&p, s, sizeof p);
                // The live pointer is cleared, and only a blob type is copied, so any other
                // pointer is written as null.
                memset(d, 0, f->size);
                if (!p || !type_is_blob(n)) return;
                // The blob's own header gives its size; the copy is 16-aligned and linked by a
                // relative pointer from the field.
                u32 size = (u32)((const BlobAssetHeader*)p)->asset_size;
                u8* copy = (u8*)blob_builder_alloc(b, size, 16, nullptr);
                memcpy(copy, p, size);
                blob_builder_set_ptr(b, (i32*)d, copy);
                return;
            }
            // A nested struct with nothing to rewrite keeps the bytes of the outer record copy.
            if (!n || !writes_fieldwise(n)) return;
            memcpy(d, s, n->size);
            for (u32 k = 0; k < n->field_count; ++k) blob_write_field(b, &n->fields[k], s, d, world, wctx);
            return;
        }
        case FIELD_KIND_ENTITY_REF: {
            u64 e;
            memcpy(&e, s, 8);
            u64 v = write_entity_ref(e, world, wctx);
            memcpy(d, &v, 8);
            return;
        }
        // Run-time handles are written as zero.
        case FIELD_KIND_HANDLE: memset(d, 0, f->size); return;
        default: return;
    }
}
