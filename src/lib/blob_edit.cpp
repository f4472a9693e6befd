/*
 * Copies a blob through a BlobBuilder while applying at most one edit, either an array insert,
 * remove, swap or duplicate, or a new text for one string. copy_with_edit puts the root at logical
 * offset 0 and copies its bytes. blob_copy_field then walks every field by its FieldDesc,
 * re-emitting strings, arrays, nested records, union variants and asset refs into builder memory
 * so their relative offsets are patched when the image is laid out. blob_copy_array maps each new
 * position to a source position with source_index and fills positions that have no source with
 * blob_default_element. The BlobEdit travels through the whole walk: the edited array or string is
 * recognised by its source address, and insert text is used once through its taken flag.
 */
#include "lib/blob_edit.h"

#include <string.h>

#include "lib/log.h"

// Names used only in log messages, indexed directly by the operation value after edit_in_range has
// checked that it lies from BLOB_EDIT_INSERT to BLOB_EDIT_DUPLICATE.
static const char* const k_op_names[] = {"insert", "remove", "swap", "duplicate"};

// The kind of one element of an ARRAY field, derived from its type when the field leaves it open.
static u32 element_kind(const FieldDesc* f) {
    // An explicit elem_kind wins; otherwise the type decides, and any type with fields counts as a
    // struct.
    if (f->elem_kind != FIELD_KIND_UNKNOWN) return f->elem_kind;
    const TypeDesc* t = f->type;
    if (!t) return FIELD_KIND_UNKNOWN;
    // Matching by pointer or by name also catches a descriptor that is a separate copy with the
    // same name.
    if (t == &StringBlob_type || cstr_equal(t->name, "StringBlob")) return FIELD_KIND_STRING;
    if (t == &BlobAssetRef_type || cstr_equal(t->name, "BlobAssetRef")) return FIELD_KIND_ASSET_REF;
    if (t->field_count > 0) return FIELD_KIND_STRUCT;
    return FIELD_KIND_UNKNOWN;
}

// Elements of `count` in a BlobArray; a size that is not a whole number of elements is fatal.
static u32 array_count(const BlobArray* s) {
    // An empty array or a zero type_size gives 0 instead of dividing by zero. With size 24 and
    // type_size 8 the count is 3; size 20 with type_size 8 leaves 4 and is fatal.
    if (s->size == 0 || s->type_size == 0) return 0;
    u32 remainder = s->size % s->type_size;
    KX_ASSERTF(remainder == 0, "assert triggered: BlobPtr size not aligned to type_size. Total %, Type Size %, Remained %",
               fa_u32(s->size), fa_u32(s->type_size), fa_u32(remainder));
    return s->size / s->type_size;
}

static void copy_asset_ref(BlobBuilder* b, const BlobAssetRef* s, BlobAssetRef* d, const BlobEdit* edit) {
    // The path goes through blob_copy_string so a string edit that names this path applies; the
    // other members are plain values.
    blob_copy_string(b, &s->path, &d->path, edit);
    d->type_size = s->type_size;
    d->typehash = s->typehash;
    d->handle = s->handle;
}

// A nested record: its bytes again (they may have been copied as part of a larger run), then
// every field.
static void copy_record(BlobBuilder* b, const TypeDesc* type, const u8* src, u8* dst, BlobEdit* edit) {
    memcpy(dst, src, type->size);
    for (u32 i = 0; i < type->field_count; ++i) blob_copy_field(b, type, &type->fields[i], src, dst, edit);
}

void blob_copy_string(BlobBuilder* b, const StringBlob* s, StringBlob* d, const BlobEdit* edit) {
    const char* text = nullptr;
    u32 len = 0;
    // The edited string is found by its address in the source, not by its contents.
    if (edit && edit->string_field == s) {
        text = edit->new_text;
        len = edit->new_len;
    } else if (s->len) {
        // A StringBlob's offset is relative to the StringBlob itself; an empty source string
        // leaves text null, and blob_builder_string still reserves its slot.
        text = (const char*)s + s->offset;
        len = s->len;
    }
    blob_builder_string(b, d, text, len);
}

void blob_copy_field(BlobBuilder* b, const TypeDesc* struct_type, const FieldDesc* f, const u8* src, u8* dst,
                     BlobEdit* edit) {
    // The destination record already holds the source bytes, so only fields with relative offsets
    // or nested content need work here; every other kind keeps its copied bytes.
    const u8* s = src + f->offset;
    u8* d = dst + f->offset;
    switch (f->kind) {
        case FIELD_KIND_STRING:
            if (!f->is_pointer) blob_copy_string(b, (const StringBlob*)s, (StringBlob*)d, edit);
            break;
        case FIELD_KIND_ARRAY:
            if (f->is_blob_array) {
                const BlobArray* a = (const BlobArray*)s;
                // The array is the edit's target only when it is the very BlobArray the edit
                // names.
                blob_copy_array(b, f, a, (BlobArray*)d, edit && edit->array_field == a, edit);
            }
            break;
        case FIELD_KIND_FIXED_ARRAY: {
            const TypeDesc* et = f->type;
            // Element types without fields need no walk because their bytes came with the
            // enclosing record.
            if (!et || et->field_count == 0) break;
            // capacity is the upper bound; with a nonzero items_offset a u32 count stored at the
            // start of the field caps it. For example, capacity 8 and a stored 3 copy three
            // records at items_offset, items_offset + size and items_offset + 2 * size.
            u64 count = f->capacity;
            if (f->items_offset != 0) {
                u32 stored = 0;
                memcpy(&stored, s, sizeof(stored));
                count = KX_MIN(count, (u64)stored);
            }
            for (u64 i = 0; i < count; ++i) {
                u64 at = f->items_offset + i * et->size;
                copy_record(b, et, s + at, d + at, edit);
            }
            break;
        }
        case FIELD_KIND_STRUCT:
            if (f->is_pointer) {
                const u8* embedded = nullptr;
                // The source holds a raw pointer to an embedded blob. The destination field is
                // zeroed, then the whole embedded blob, sized by its header's asset_size, is
                // copied in at alignment 16 and the field becomes a relative offset to it.
                memcpy(&embedded, s, sizeof(embedded));
                memset(d, 0, f->size);
                if (embedded) {
                    u32 bytes = (u32)((const BlobAssetHeader*)embedded)->asset_size;
                    u8* copy = (u8*)blob_builder_alloc(b, bytes, 16, nullptr);
                    memcpy(copy, embedded, bytes);
                    blob_builder_set_ptr(b, (i32*)d, copy);
                }
            } else if (f->type && f->type->field_count > 0) {
                copy_record(b, f->type, s, d, edit);
            }
            break;
        case FIELD_KIND_BLOB_HEADER:
            copy_record(b, f->type ? f->type : &BlobAssetHeader_type, s, d, edit);
            break;
        case FIELD_KIND_UNION: {
            // A union needs both its tag field and its descriptor; the tag is read as an i32 from
            // the same source record.
            if (f->tag_field < 0 || !f->union_desc) break;
            KX_ASSERT((u32)f->tag_field < struct_type->field_count);
            i32 tag = 0;
            memcpy(&tag, src + struct_type->fields[f->tag_field].offset, sizeof(tag));
            const UnionDesc* u = f->union_desc;
            if (u->count == 0) break;
            const UnionVariant* v = &u->variants[union_variant_index(u, tag, u->size)];
            if (v->kind == FIELD_KIND_ASSET_REF) {
                copy_asset_ref(b, (const BlobAssetRef*)s, (BlobAssetRef*)d, edit);
            } else if (v->kind == FIELD_KIND_STRUCT && v->type && v->type->field_count > 0) {
                copy_record(b, v->type, s, d, edit);
            }
            break;
        }
        case FIELD_KIND_ASSET_REF:
            copy_asset_ref(b, (const BlobAssetRef*)s, (BlobAssetRef*)d, edit);
            break;
        default:
            break;
    }
}

// The source position that new position j takes, or -1 when it has none (the inserted element).
static i64 source_index(const BlobEdit* edit, b32 is_target, i64 j) {
    if (!is_target) return j;
    i64 i = edit->index;
    switch (edit->op) {
        // Insert at 2 into three elements: new 0 and 1 come from 0 and 1, new 2 has no source, and
        // new 3 comes from 2.
        case BLOB_EDIT_INSERT: return j < i ? j : (j == i ? -1 : j - 1);
        // Remove at 1: new 0 comes from 0 and new 1 from 2, so every position after the removed
        // one shifts down.
        case BLOB_EDIT_REMOVE: return j < i ? j : j + 1;
        case BLOB_EDIT_SWAP: return j == i ? edit->index2 : (j == edit->index2 ? i : j);
        // Duplicate at 1: new 0 and 1 come from 0 and 1, new 2 repeats 1, and new 3 comes from 2.
        case BLOB_EDIT_DUPLICATE: return j <= i ? j : (j == i + 1 ? i : j - 1);
        default: return j;
    }
}

void blob_copy_array(BlobBuilder* b, const FieldDesc* f, const BlobArray* s, BlobArray* d, b32 is_target, BlobEdit* edit) {
    u32 old = array_count(s);
    u32 count = old;
    if (is_target) {
        // Insert and duplicate add one element; remove on an empty array leaves the count at 0.
        if (edit->op == BLOB_EDIT_INSERT || edit->op == BLOB_EDIT_DUPLICATE) count = old + 1;
        if (edit->op == BLOB_EDIT_REMOVE && old > 0) count = old - 1;
    }

    u32 kind = element_kind(f);
    const TypeDesc* et = f->type;
    u32 type_size = s->type_size;
    if (kind == FIELD_KIND_STRUCT) {
        // copy_record copies et->size bytes at a type_size stride, so the two must match for
        // struct elements.
        KX_ASSERTF(et && type_size == et->size, "assert triggered: BlobPtr type_size mismatch for '%'. Expected %, Got %",
                   fa_cstr(et ? et->name : "?"), fa_u32(et ? et->size : 0), fa_u32(type_size));
    }
    // Numbers wider than 4 bytes keep their natural alignment, so readers never load them misaligned.
    u32 align = kind == FIELD_KIND_STRUCT ? et->align : KX_MAX(4u, et ? et->align : 4u);
    u64 bytes = (u64)count * type_size;
    KX_ASSERTF(bytes <= 0xFFFFFFFFull, "assert triggered: blob builder: out of memory for a % block", fa_bytes(bytes));
    u8* items = (u8*)blob_builder_alloc(b, (u32)bytes, align, nullptr);
    blob_builder_set_ptr(b, &d->offset, items);
    d->size = (u32)bytes;
    d->type_size = type_size;
    d->typehash = s->typehash;

    // Without source elements, the base stays null and every position takes a default.
    const u8* src_items = old ? (const u8*)s + s->offset : nullptr;
    for (u32 j = 0; j < count; ++j) {
        u8* to = items + (u64)j * type_size;
        i64 k = source_index(edit, is_target, j);
        // A position with no source, such as the inserted one, gets a default element built from
        // the edit's insert text.
        if (k < 0 || k >= (i64)old) {
            blob_default_element(b, kind, et, type_size, to, edit ? edit->insert_text : nullptr);
            continue;
        }
        const u8* from = src_items + (u64)k * type_size;
        switch (kind) {
            case FIELD_KIND_STRING: blob_copy_string(b, (const StringBlob*)from, (StringBlob*)to, edit); break;
            case FIELD_KIND_STRUCT: copy_record(b, et, from, to, edit); break;
            case FIELD_KIND_ASSET_REF: copy_asset_ref(b, (const BlobAssetRef*)from, (BlobAssetRef*)to, edit); break;
            // Kinds without relative fields are copied as raw bytes.
            default: memcpy(to, from, type_size); break;
        }
    }
}

static void default_string(BlobBuilder* b, StringBlob* d, BlobInsertText* text) {
    // taken lets the insert text fill only the first default string; later default strings come
    // out empty.
    if (text && text->text && !text->taken) {
        text->taken = 1;
        blob_builder_string(b, d, text->text, text->len);
    } else {
        blob_builder_string(b, d, nullptr, 0);
    }
}

void blob_default_element(BlobBuilder* b, u32 elem_kind, const TypeDesc* elem_type, u32 elem_size, void* dst,
                          BlobInsertText* text) {
    // The whole element is zeroed first, so only strings and structs need further work.
    memset(dst, 0, elem_size);
    if (elem_kind == FIELD_KIND_STRING && elem_size >= sizeof(StringBlob)) {
        default_string(b, (StringBlob*)dst, text);
    } else if (elem_kind == FIELD_KIND_STRUCT && elem_type) {
        blob_default_record(b, elem_type, dst, text);
    }
}

void blob_default_record(BlobBuilder* b, const TypeDesc* type, void* dst, BlobInsertText* text) {
    for (u32 i = 0; i < type->field_count; ++i) blob_default_field(b, &type->fields[i], dst, text);
}

void blob_default_field(BlobBuilder* b, const FieldDesc* f, void* dst_record, BlobInsertText* text) {
    u8* d = (u8*)dst_record + f->offset;
    switch (f->kind) {
        case FIELD_KIND_VEC4:
        case FIELD_KIND_STRUCT:
            if (f->is_pointer || !f->type) break;
            // ColorF32 fields default to a fixed opaque color instead of zero.
            if (cstr_equal(f->type->name, "ColorF32")) {
                const f32 color[4] = {0.239f, 0.278f, 0.42f, 1.0f};
                memcpy(d, color, sizeof(color));
            } else if (f->type->field_count > 0) {
                memset(d, 0, f->type->size);
                blob_default_record(b, f->type, d, text);
            }
            break;
        case FIELD_KIND_STRING:
            if (!f->is_pointer) default_string(b, (StringBlob*)d, text);
            break;
        case FIELD_KIND_ARRAY:
            if (f->is_blob_array) {
                const TypeDesc* et = blob_array_element_type(f);
                u32 align = et ? KX_MAX(4u, et->align) : 4u;
                // Even an empty array gets a valid offset, an element size and a typehash.
                blob_builder_array(b, (BlobArray*)d, 0, et, align);
            }
            break;
        case FIELD_KIND_ENUM:
            // Only 4-byte enums that list values default to their first value; the others stay
            // zero.
            if (f->size == 4 && f->enum_desc && f->enum_desc->count > 0) {
                i32 first = (i32)f->enum_desc->values[0].value;
                memcpy(d, &first, sizeof(first));
            }
            break;
        case FIELD_KIND_ASSET_REF: {
            BlobAssetRef* r = (BlobAssetRef*)d;
            blob_builder_string(b, &r->path, nullptr, 0);
            r->type_size = 0;
            r->typehash = 0;
            r->handle = 0;
            break;
        }
        default:
            break;
    }
}

static void copy_check_inside(const void* src, const void* field, u64 field_size) {
    // The field must lie inside the source blob as measured by its header's asset_size, because
    // the walk later matches edits against addresses inside it.
    u64 blob_size = ((const BlobAssetHeader*)src)->asset_size;
    u64 at = (u64)((const u8*)field - (const u8*)src);
    KX_ASSERT((const u8*)field >= (const u8*)src && at + field_size <= blob_size);
}

// Whether the edit names an element of the array; logs the refusal when it does not.
static b32 edit_in_range(const BlobArray* array, i32 op, i32 index, i32 index2) {
    if (op < BLOB_EDIT_INSERT || op > BLOB_EDIT_DUPLICATE) {
        LOG_ERROR("lib", "blob_copy_edit_array: unknown operation %", fa_i32(op));
        return 0;
    }
    i64 count = array_count(array);
    // Insert may also go at count, which appends; the other operations need an existing element.
    // With count 3, insert accepts 0 to 3 and the others 0 to 2; on an empty array only insert at
    // 0 passes.
    i64 last = op == BLOB_EDIT_INSERT ? count : count - 1;
    b32 ok = index >= 0 && index <= last;
    if (op == BLOB_EDIT_SWAP) ok = ok && index2 >= 0 && index2 <= last;
    if (ok) return 1;
    if (op == BLOB_EDIT_SWAP) {
        LOG_ERROR("lib", "blob_copy_edit_array: swap of % and % is out of range for an array of % elements", fa_i32(index),
                  fa_i32(index2), fa_i64(count));
    } else {
        LOG_ERROR("lib", "blob_copy_edit_array: % at % is out of range for an array of % elements", fa_cstr(k_op_names[op]),
                  fa_i32(index), fa_i64(count));
    }
    return 0;
}

// The copy itself: a builder in a scratch scope that is not the result's, the root at logical
// offset 0, every field copied, then the image laid out in the caller's allocator.
static void* copy_with_edit(const TypeDesc* type, const void* src, BlobEdit* edit, u32 first_block_size, u32* out_size,
                            Allocator* a) {
    BlobBuilder b;
    // The scratch comes from tctx_scratch(a), so builder blocks do not share an arena scope with
    // the result; closing releases them, while the image stays in a.
    blob_builder_open(&b, tctx_scratch(a), first_block_size);
    u8* root = (u8*)blob_builder_alloc(&b, type->size, type->align, nullptr);
    memcpy(root, src, type->size);
    for (u32 i = 0; i < type->field_count; ++i) blob_copy_field(&b, type, &type->fields[i], (const u8*)src, root, edit);

    u32 size = 0;
    u8* image = (u8*)blob_builder_finish(&b, (BlobAssetHeader*)root, type->name, &size, a);
    // The header is the source's: only the size may change.
    ((BlobAssetHeader*)image)->asset_type_hash = ((const BlobAssetHeader*)src)->asset_type_hash;
    blob_builder_close(&b);
    if (out_size) *out_size = size;
    return image;
}

void* blob_copy_edit_array(const TypeDesc* type, const void* src, const BlobArray* array_field, i32 op, i32 index,
                           i32 index2, String insert_text, u32* out_size, Allocator* a) {
    KX_ASSERT(type_is_blob(type) && src != nullptr);
    // A refused edit returns null with a size of 0.
    if (out_size) *out_size = 0;
    // With no array named, no array counts as the target and the blob is copied unchanged.
    if (array_field) {
        copy_check_inside(src, array_field, sizeof(BlobArray));
        if (!edit_in_range(array_field, op, index, index2)) return nullptr;
    }

    BlobInsertText text = {};
    // Only insert uses the text; duplicate copies the source element's own strings.
    if (op == BLOB_EDIT_INSERT && insert_text.value) {
        text.text = insert_text.value;
        text.len = insert_text.len;
    }
    BlobEdit edit = {};
    edit.array_field = array_field;
    edit.insert_text = &text;
    edit.op = op;
    edit.index = index;
    edit.index2 = index2;

    u32 source_size = (u32)((const BlobAssetHeader*)src)->asset_size;
    // The first block is sized to hold the whole copy, with the source size doubled for duplicate
    // and 4096 bytes of slack; a 10000-byte source gives 14096, or 24096 for duplicate.
    u32 first_block = (op == BLOB_EDIT_DUPLICATE ? source_size * 2 : source_size) + 4096;
    return copy_with_edit(type, src, &edit, first_block, out_size, a);
}

void* blob_copy_set_string(const TypeDesc* type, const void* src, const StringBlob* string_field, const char* new_text,
                           u32 new_len, u32* out_size, Allocator* a) {
    KX_ASSERT(type_is_blob(type) && src != nullptr);
    KX_ASSERT(new_text != nullptr || new_len == 0);
    // With no string named, no string matches the edit and the copy is unchanged.
    if (string_field) copy_check_inside(src, string_field, sizeof(StringBlob));
    BlobEdit edit = {};
    edit.string_field = string_field;
    edit.new_text = new_text;
    edit.new_len = new_len;
    u32 source_size = (u32)((const BlobAssetHeader*)src)->asset_size;
    // The new length is rounded down to a multiple of 4, so source 2000 with new_len 13 asks for
    // 2000 + 12 + 4100 = 6112 bytes in the first block.
    return copy_with_edit(type, src, &edit, source_size + (new_len & ~3u) + 4100, out_size, a);
}
