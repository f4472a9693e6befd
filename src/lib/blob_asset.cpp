/*
 * Registers reflection descriptors for the four base blob records and implements the read-side
 * checks for reaching into a blob image. An array is followed only after its element count,
 * typehash and element size are checked. Strings and asset references resolve from self-relative
 * offsets, and a type mismatch ends in a fatal assertion.
 */
#include "lib/blob_asset.h"

#include "lib/log.h"

static const FieldDesc BlobPtr_fields[] = {
    REFLECT_FIELD(BlobPtr, offset, FIELD_KIND_I32),
    REFLECT_FIELD(BlobPtr, size, FIELD_KIND_U32),
    REFLECT_FIELD(BlobPtr, type_size, FIELD_KIND_U32),
    REFLECT_FIELD(BlobPtr, typehash, FIELD_KIND_U32),
};
REFLECT_TYPE(BlobPtr, BlobPtr_fields);

static const FieldDesc StringBlob_fields[] = {
    REFLECT_FIELD(StringBlob, offset, FIELD_KIND_I32),
    REFLECT_FIELD(StringBlob, len, FIELD_KIND_U32),
};
REFLECT_TYPE(StringBlob, StringBlob_fields);

static const FieldDesc BlobAssetRef_fields[] = {
    REFLECT_BLOB_STRING(BlobAssetRef, path),
    REFLECT_FIELD(BlobAssetRef, type_size, FIELD_KIND_U32),
    REFLECT_FIELD(BlobAssetRef, typehash, FIELD_KIND_U32),
    REFLECT_FIELD(BlobAssetRef, handle, FIELD_KIND_HANDLE),
};
REFLECT_TYPE(BlobAssetRef, BlobAssetRef_fields);

static const FieldDesc BlobAssetHeader_fields[] = {
    REFLECT_FIELD(BlobAssetHeader, magic, FIELD_KIND_U64),
    REFLECT_FIELD(BlobAssetHeader, asset_size, FIELD_KIND_U64),
    REFLECT_FIELD(BlobAssetHeader, asset_type_hash, FIELD_KIND_U64),
    REFLECT_FIELD(BlobAssetHeader, version, FIELD_KIND_U32),
    REFLECT_FIELD(BlobAssetHeader, flags, FIELD_KIND_U32),
    REFLECT_FIELD(BlobAssetHeader, layout_hash, FIELD_KIND_U32),
    REFLECT_FIELD(BlobAssetHeader, _pad0, FIELD_KIND_U32),
    REFLECT_BLOB_ARRAY(BlobAssetHeader, dependencies, StringBlob, FIELD_KIND_STRING),
};
REFLECT_TYPE(BlobAssetHeader, BlobAssetHeader_fields);

const TypeDesc* blob_array_element_type(const FieldDesc* f) {
    // Arrays of asset references always hold 24-byte BlobAssetRef records, so their element type
    // is fixed here instead of taken from f->type.
    return f->elem_kind == FIELD_KIND_ASSET_REF ? &BlobAssetRef_type : f->type;
}

void* blob_ptr_get(const BlobPtr* p, const char* expected_name, u32 expected_size, u32* out_count) {
    *out_count = 0;
    // An empty array returns before any check, so its offset, element size and typehash are never
    // examined.
    if (p->size == 0) return nullptr;
    // A zero type_size cannot be counted; it fails the size check below instead of dividing.
    if (p->type_size != 0) {
        // For example, size 40 with type_size 16 leaves a remainder of 8 and fails the assertion.
        u32 remainder = p->size % p->type_size;
        KX_ASSERTF(remainder == 0, "assert triggered: BlobPtr size not aligned to type_size. Total %, Type Size %, Remained %",
                   fa_u32(p->size), fa_u32(p->type_size), fa_u32(remainder));
    }
    u32 expected_hash = fnv1a32_cstr(expected_name);
    if (p->typehash != expected_hash) {
        // Looked up only to name the type found in the fatal message; an unknown hash prints
        // "<unknown>".
        const TypeDesc* found = type_table_get_by_hash(p->typehash);
        KX_FATAL("assert triggered: BlobPtr type mismatch. Expected '%' (hash=%, size=%), Got '%' (hash=%, size=%)",
                 fa_cstr(expected_name), fa_u32(expected_hash), fa_u32(expected_size),
                 fa_cstr(found ? found->name : "<unknown>"), fa_u32(p->typehash), fa_u32(p->type_size));
    }
    // This also rejects a type_size of 0, which the remainder check above skipped, before the
    // division below.
    KX_ASSERTF(p->type_size == expected_size && p->type_size != 0,
               "assert triggered: BlobPtr type_size mismatch for '%'. Expected %, Got %", fa_cstr(expected_name),
               fa_u32(expected_size), fa_u32(p->type_size));
    *out_count = p->size / p->type_size;
    // The offset counts from the BlobPtr record itself. The count divides size by type_size: 48
    // bytes of 16-byte elements give 3.
    return (u8*)p + p->offset;
}

String blob_string_get(const StringBlob* s) {
    // An empty string returns a literal instead of a pointer into the blob, so its offset is never
    // followed.
    String r = {"", 0};
    if (s->len == 0) return r;
    r.value = (const char*)s + s->offset;
    r.len = s->len;
    return r;
}

void blob_asset_ref_check(const BlobAssetRef* r, const char* expected_name) {
    // Only the typehash is compared here; type_size is not checked.
    if (r->typehash == fnv1a32_cstr(expected_name)) return;
    const TypeDesc* found = type_table_get_by_hash(r->typehash);
    KX_FATAL("assert triggered: BlobAssetRef type mismatch. Expected %, Got %", fa_cstr(expected_name),
             fa_cstr(found ? found->name : "unknown type"));
}
