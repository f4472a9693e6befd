/*
 * Checks a loaded blob's structure against its reflection by recursive descent.
 * asset_blob_validate starts walk_struct at the root record, and walk_struct dispatches on each
 * field's kind to the array, string, fixed array, union and value walkers, which call back into
 * walk_struct for nested records. One BlobWalk carries the blob bounds, the running byte budget
 * and the reason buffer through every call. The first check that fails formats its reason and
 * unwinds with false. The three *_ok functions reuse walk_target and walk_string, taking the
 * blob's extent from its header's asset_size instead of a passed size.
 */
#include "engine/assets/asset_validate.h"

#include "engine/assets/asset_catalog.h"
#include "lib/blob_asset.h"
#include "lib/format.h"

struct BlobWalk {
    const u8* base;
    u64 size;
    u64 work;        // bytes of arrays followed so far
    u64 work_limit;  // four times the blob, plus slack for tiny blobs
    // Caller's buffer for the failure text; only walk_fail writes to it.
    char* reason;
    u32 reason_size;
};

// Always returns 0, so a failing check can end with `return walk_fail(...)` and unwind in one
// step.
static b32 walk_fail(BlobWalk* w, const char* fmt, const FormatArgList* args) {
    format_text(w->reason, w->reason_size, fmt, args, nullptr);
    return 0;
}

// The blob offset a relative offset stored at `field` leads to; false when it leaves [0, size].
static b32 walk_target(const BlobWalk* w, const void* field, i32 offset, u64* out) {
    // The offset is relative to the field's own address. For example, a field at blob offset 40
    // with offset 16 leads to 56, while offset -48 gives -8 and is refused. A target equal to size
    // is allowed, so an empty range ending at the blob's end passes.
    i64 rel = (i64)((const u8*)field - w->base) + (i64)offset;
    if (rel < 0 || (u64)rel > w->size) return 0;
    *out = (u64)rel;
    return 1;
}

static b32 walk_string(BlobWalk* w, const StringBlob* s, const char* name) {
    // An empty string is never located, so its offset is not checked at all.
    if (s->len == 0) return 1;
    u64 at;
    // The len+1 test keeps the NUL byte inside the blob before it is read. With size 100 and the
    // text at 95, len 4 passes only if byte 99 is 0, while len 5 needs 6 bytes where 5 remain and
    // fails.
    if (!walk_target(w, s, s->offset, &at) || (u64)s->len + 1 > w->size - at || w->base[at + s->len] != 0) {
        KX_FORMAT_ARGS(args, fa_cstr(name));
        return walk_fail(w, "string '%' lies outside the blob or is not terminated", &args);
    }
    return 1;
}

static b32 walk_struct(BlobWalk* w, const TypeDesc* type, const u8* at, u32 depth);

// One value of a kind that may hold relative references; plain values need no check.
static b32 walk_value(BlobWalk* w, u32 kind, const TypeDesc* type, const u8* at, const char* name, u32 depth) {
    switch (kind) {
        // A struct field without a type descriptor passes unchecked.
        case FIELD_KIND_STRUCT: return type ? walk_struct(w, type, at, depth) : 1;
        case FIELD_KIND_BLOB_HEADER: return walk_struct(w, &BlobAssetHeader_type, at, depth);
        case FIELD_KIND_ASSET_REF: return walk_string(w, (const StringBlob*)at, name);
        // Only StringBlob strings hold an offset to follow here; every other string kind passes.
        case FIELD_KIND_STRING: return type == &StringBlob_type ? walk_string(w, (const StringBlob*)at, name) : 1;
        default: return 1;
    }
}

static b32 asset_validate_walk_array(BlobWalk* w, const BlobPtr* p, const TypeDesc* elem, u32 elem_kind, const char* name, u32 depth) {
    // An empty array passes before its typehash, size or offset is looked at.
    if (p->size == 0) return 1;
    if (!elem) {
        KX_FORMAT_ARGS(args, fa_cstr(name));
        return walk_fail(w, "array '%' has no element type in its reflection", &args);
    }
    // Both the hash and the element size must match; the message names whatever type the stored
    // hash resolves to.
    if (p->typehash != type_hash(elem) || p->type_size != elem->size) {
        const TypeDesc* found = type_table_get_by_hash(p->typehash);
        KX_FORMAT_ARGS(args, fa_cstr(name), fa_cstr(found ? found->name : "an unknown type"), fa_u32(p->type_size),
                       fa_cstr(elem->name), fa_u32(elem->size));
        return walk_fail(w, "array '%' holds % (size %), expected % (size %)", &args);
    }
    if (p->size % p->type_size != 0) {
        KX_FORMAT_ARGS(args, fa_cstr(name), fa_u32(p->size), fa_u32(p->type_size));
        return walk_fail(w, "array '%' of % bytes is not a whole number of % byte elements", &args);
    }
    u64 at;
    if (!walk_target(w, p, p->offset, &at) || p->size > w->size - at) {
        KX_FORMAT_ARGS(args, fa_cstr(name));
        return walk_fail(w, "array '%' lies outside the blob", &args);
    }
    // The required alignment is clamped to 1..16, so an align of 0 asks for 1 and an align of 32
    // asks for 16.
    u32 align = KX_MIN(KX_MAX(elem->align, 1u), 16u);
    if (at % align != 0) {
        KX_FORMAT_ARGS(args, fa_cstr(name), fa_u64(at), fa_u32(align));
        return walk_fail(w, "array '%' starts at offset %, not aligned to %", &args);
    }
    // The bytes are charged before descending. A 1000-byte blob allows 8096 bytes in all, so
    // offsets that lead back to the same array many times exhaust the budget.
    w->work += p->size;
    // Depth grows only when descending into array elements; nested structs and fixed arrays keep
    // the caller's depth.
    if (w->work > w->work_limit || depth >= ASSET_VALIDATE_MAX_DEPTH) {
        KX_FORMAT_ARGS(args, fa_cstr(name));
        return walk_fail(w, "array '%' is reached through overlapping or cyclic offsets", &args);
    }
    // Elements are visited only when they can hold offsets: records with fields, StringBlobs or
    // asset references. Arrays of plain values end here.
    b32 records = elem_kind == FIELD_KIND_STRUCT && elem->field_count > 0;
    b32 strings = (elem_kind == FIELD_KIND_STRING && elem == &StringBlob_type) || elem_kind == FIELD_KIND_ASSET_REF;
    if (!records && !strings) return 1;
    u32 count = p->size / p->type_size;
    for (u32 i = 0; i < count; ++i) {
        const u8* item = w->base + at + (u64)i * p->type_size;
        b32 ok = records ? walk_struct(w, elem, item, depth + 1) : walk_string(w, (const StringBlob*)item, name);
        if (!ok) return 0;
    }
    return 1;
}

static b32 walk_fixed_array(BlobWalk* w, const FieldDesc* f, const u8* at, u32 depth) {
    u64 capacity = f->capacity;
    u64 count = capacity;
    // A nonzero items_offset means a u32 count is stored at the field's start, ahead of the items;
    // otherwise every slot counts as used.
    if (f->items_offset != 0) {
        count = *(const u32*)at;
        if (count > capacity) {
            KX_FORMAT_ARGS(args, fa_cstr(f->name), fa_u64(count), fa_u64(capacity));
            return walk_fail(w, "fixed array '%' counts % of % slots", &args);
        }
    }
    // Capacity 0 and element kinds that hold no offsets need no element walk.
    if (capacity == 0 || (f->elem_kind != FIELD_KIND_STRUCT && f->elem_kind != FIELD_KIND_STRING &&
                          f->elem_kind != FIELD_KIND_ASSET_REF)) {
        return 1;
    }
    // The stride is the field's size spread evenly over its slots, so a 48-byte field with 4 slots
    // steps 12 bytes.
    u64 stride = f->size / capacity;
    const u8* items = at + f->items_offset;
    for (u64 i = 0; i < count; ++i) {
        if (!walk_value(w, f->elem_kind, f->type, items + i * stride, f->name, depth)) return 0;
    }
    return 1;
}

static b32 walk_union(BlobWalk* w, const TypeDesc* owner, const FieldDesc* f, const u8* record, u32 depth) {
    const UnionDesc* u = f->union_desc;
    if (!u || u->count == 0) return 1;
    i32 tag = -1;
    // The tag is read as an i32 from the owning record's tag field. When the tag index is negative
    // or past the owner's fields, -1 is passed instead.
    if (f->tag_field >= 0 && (u32)f->tag_field < owner->field_count) tag = *(const i32*)(record + owner->fields[f->tag_field].offset);
    // Only the variant that union_variant_index picks for the tag is checked; the other variants'
    // layouts are never walked.
    const UnionVariant* v = &u->variants[union_variant_index(u, tag, u->size)];
    return walk_value(w, v->kind, v->type, record + f->offset, v->name, depth);
}

static b32 walk_struct(BlobWalk* w, const TypeDesc* type, const u8* at, u32 depth) {
    for (u32 i = 0; i < type->field_count; ++i) {
        const FieldDesc* f = &type->fields[i];
        const u8* p = at + f->offset;
        // Pointer and dynamic-array fields are skipped.
        if (f->is_pointer || f->is_dynamic_array) continue;
        b32 ok = 1;
        switch (f->kind) {
            case FIELD_KIND_ARRAY:
                // Non-blob arrays and strings fall through with ok still 1.
                if (f->is_blob_array) ok = asset_validate_walk_array(w, (const BlobPtr*)p, blob_array_element_type(f), f->elem_kind, f->name, depth);
                break;
            case FIELD_KIND_STRING:
                if (f->is_blob_string) ok = walk_string(w, (const StringBlob*)p, f->name);
                break;
            case FIELD_KIND_FIXED_ARRAY: ok = walk_fixed_array(w, f, p, depth); break;
            case FIELD_KIND_FIXED_STRING:
                // The stored u32 length must stay below the capacity. For example, capacity 16
                // allows lengths 0 to 15.
                if (*(const u32*)p >= f->capacity) {
                    KX_FORMAT_ARGS(args, fa_cstr(f->name), fa_u64(f->capacity));
                    return walk_fail(w, "fixed string '%' is longer than its % bytes", &args);
                }
                break;
            case FIELD_KIND_UNION: ok = walk_union(w, type, f, at, depth); break;
            default: ok = walk_value(w, f->kind, f->type, p, f->name, depth); break;
        }
        if (!ok) return 0;
    }
    return 1;
}

b32 asset_blob_validate(const void* blob, u32 size, const TypeDesc* type, char* reason, u32 reason_size) {
    // The budget is four times the blob plus 4096 bytes. The extra 4096 lets tiny blobs reach
    // small arrays more than once.
    BlobWalk w = {(const u8*)blob, size, 0, (u64)size * 4 + 4096, reason, reason_size};
    // The reason is cleared first, so a blob that passes leaves an empty reason.
    if (reason && reason_size) reason[0] = 0;
    // Without a type, only the blob header and what it references are checked.
    const TypeDesc* root = type ? type : &BlobAssetHeader_type;
    // This size check comes first, so no field is read from a blob shorter than its root record.
    if (size < root->size) {
        KX_FORMAT_ARGS(args, fa_u32(size), fa_cstr(root->name), fa_u32(root->size));
        return walk_fail(&w, "blob of % bytes is smaller than its % record (% bytes)", &args);
    }
    return walk_struct(&w, root, w.base, 0);
}

const TypeDesc* asset_reflected_type(u64 typehash) {
    // Type hashes are 32-bit, so any larger value cannot name a type.
    if (typehash > 0xFFFFFFFFull) return nullptr;
    const TypeDesc* t = type_table_get_by_hash((u32)typehash);
    if (t) return t;
    // These catalog descriptors are found even when the type table lacks them.
    static const TypeDesc* const builtin[] = {&AssetCatalogBlob_type, &AssetCatalogEntryBlob_type};
    for (const TypeDesc* b : builtin) {
        if (type_hash(b) == (u32)typehash) return b;
    }
    return nullptr;
}

static b32 record_inside(const void* blob, const void* record, u32 record_size, u64* out_size) {
    // The extent is read from the header, so the caller must know that at least the header lies
    // within the loaded bytes.
    u64 size = ((const BlobAssetHeader*)blob)->asset_size;
    i64 at = (i64)((const u8*)record - (const u8*)blob);
    *out_size = size;
    // The record's start is checked before its size is compared with the bytes remaining, so the
    // sum cannot overflow. A 0-byte record exactly at the end passes.
    return at >= 0 && (u64)at <= size && record_size <= size - (u64)at;
}

b32 asset_blob_record_ok(const void* blob, const void* record, u32 bytes) {
    u64 size;
    return record_inside(blob, record, bytes, &size);
}

b32 asset_blob_string_ok(const void* blob, const StringBlob* s) {
    u64 size;
    if (!record_inside(blob, s, sizeof *s, &size)) return 0;
    // walk_string never consults the work budget, so a budget of 0 has no effect here.
    BlobWalk w = {(const u8*)blob, size, 0, 0, nullptr, 0};
    return walk_string(&w, s, "");
}

b32 asset_blob_array_ok(const void* blob, const BlobPtr* p, const char* type_name, u32 type_size) {
    u64 size;
    if (!record_inside(blob, p, sizeof *p, &size)) return 0;
    if (p->size == 0) return 1;
    BlobWalk w = {(const u8*)blob, size, 0, 0, nullptr, 0};
    u64 at;
    // type_size != 0 is tested before the modulo, so a zero size fails instead of dividing by
    // zero. Unlike the full walk, alignment is fixed at 4.
    return p->typehash == fnv1a32_cstr(type_name) && p->type_size == type_size && type_size != 0 &&
           p->size % type_size == 0 && walk_target(&w, p, p->offset, &at) && p->size <= size - at && at % 4 == 0;
}
