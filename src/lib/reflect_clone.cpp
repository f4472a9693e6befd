/*
 * Builds flat snapshots of reflected values, writes them back into live values, and prints values
 * as one-line text. Size, save, restore and skip all dispatch on field_form and walk a type's
 * fields in the same order, so each field takes the same number of bytes in all four; restore and
 * skip advance through a snapshot by the count each field step returns. Blob types and types
 * without variable fields are copied whole, and the rest are handled field by field with recursion
 * into nested structs. Restore grows dynamic arrays through their own allocator and takes string
 * text from the fallback allocator. Parts that no longer fit the live value are logged and
 * skipped.
 */
#include "lib/reflect_clone.h"

#include <math.h>
#include <string.h>

#include "lib/blob_asset.h"
#include "lib/log.h"
#include "lib/string_builder.h"
#include "lib/strings.h"

// In-memory layouts the snapshot reads.
enum {
    // Byte offsets inside a dynamic array header: restore_dynamic_array reads and rewrites
    // capacity, count and items here, and reads the allocator only when it must grow.
    DYN_ARRAY_CAPACITY_AT = 0,  // u32 element capacity
    DYN_ARRAY_COUNT_AT = 4,     // u32 count
    DYN_ARRAY_ITEMS_AT = 16,    // items pointer
    DYN_ARRAY_ALLOCATOR_AT = 24,
    // A plain array keeps only a count and an items pointer, so restore can neither grow it nor
    // learn its capacity.
    PLAIN_ARRAY_COUNT_AT = 0,
    PLAIN_ARRAY_ITEMS_AT = 8,
    STRING_LEN_AT = 8,          // run-time String: pointer at 0, u32 length at 8
    BLOB_SIZE_AT = 8,           // low 32 bits of BlobAssetHeader.asset_size
};

// Reads and writes go through memcpy because snapshot parts follow each other unaligned, so a cast
// through a u32 or pointer type could land on an unaligned address.
static u32 reflect_clone_read_u32(const void* p) { u32 v; memcpy(&v, p, 4); return v; }
static void reflect_clone_write_u32(void* p, u32 v) { memcpy(p, &v, 4); }
static void* read_ptr(const void* p) { void* v; memcpy(&v, p, sizeof(v)); return v; }
static void write_ptr(void* p, const void* v) { memcpy(p, &v, sizeof(v)); }

// Example: a VEC3 element is 12 bytes and a STRUCT element of a 40-byte type is 40. A kind listed
// nowhere here, such as STRING, gives 0, and the array walks then store only the count.
u32 reflect_kind_elem_size(u32 elem_kind, const TypeDesc* elem_type) {
    switch (elem_kind) {
        case FIELD_KIND_U8: case FIELD_KIND_I8: return 1;
        case FIELD_KIND_U16: case FIELD_KIND_I16: return 2;
        case FIELD_KIND_U32: case FIELD_KIND_I32: case FIELD_KIND_F32: case FIELD_KIND_B32: case FIELD_KIND_ENUM: return 4;
        case FIELD_KIND_U64: case FIELD_KIND_I64: case FIELD_KIND_F64: case FIELD_KIND_VEC2: case FIELD_KIND_ENTITY_REF: return 8;
        case FIELD_KIND_VEC3: return 12;
        case FIELD_KIND_VEC4: return 16;
        case FIELD_KIND_MAT4: return 64;
        // An UNKNOWN element kind means "derive it from the element type".
        case FIELD_KIND_STRUCT: case FIELD_KIND_UNKNOWN: return elem_type ? elem_type->size : 0;
        default: return 0;
    }
}

// Decides whether a type's snapshot can be its raw bytes. The answer is true if any STRING field
// exists (blob string or not), any non-blob array, any pointer STRUCT, or any by-value STRUCT or
// fixed array of STRUCTs whose type is itself variable, checked recursively. Nothing is cached, so
// every walk recomputes it.
b32 reflect_type_has_variable_fields(const TypeDesc* type) {
    if (!type) return 0;
    for (u32 i = 0; i < type->field_count; ++i) {
        const FieldDesc* f = &type->fields[i];
        switch (f->kind) {
            case FIELD_KIND_STRING: return 1;
            case FIELD_KIND_ARRAY:
                if (!f->is_blob_array) return 1;
                break;
            case FIELD_KIND_STRUCT:
                if (f->is_pointer || reflect_type_has_variable_fields(f->type)) return 1;
                break;
            case FIELD_KIND_FIXED_ARRAY:
                if (f->elem_kind == FIELD_KIND_STRUCT && reflect_type_has_variable_fields(f->type)) return 1;
                break;
            default: break;
        }
    }
    return 0;
}

// Snapshot rules shared by size, save and restore.
enum SnapshotForm {
    FORM_RAW,          // the field's bytes
    FORM_POINTER,      // a native pointer's 8 bytes
    FORM_STRING,       // u32 length, then the text
    FORM_ARRAY,        // u32 count, then the elements
    FORM_FIXED_VAR,    // the count prefix, then every slot's snapshot
    FORM_OWNED_BLOB,   // u32 size, then the blob
    FORM_NESTED,       // the nested value's snapshot
};

// The single place each field's snapshot form is chosen, so changing a rule here changes size,
// save, restore and skip together. A pointer string keeps its pointer bits and a blob string is
// raw. A fixed array is walked slot by slot only for variable STRUCT elements. A by-value STRUCT
// without a type falls back to raw bytes.
static SnapshotForm field_form(const FieldDesc* f) {
    switch (f->kind) {
        case FIELD_KIND_STRING:
            if (f->is_pointer) return FORM_POINTER;
            return f->is_blob_string ? FORM_RAW : FORM_STRING;
        case FIELD_KIND_ARRAY: return f->is_blob_array ? FORM_RAW : FORM_ARRAY;
        case FIELD_KIND_FIXED_ARRAY:
            return (f->elem_kind == FIELD_KIND_STRUCT && reflect_type_has_variable_fields(f->type)) ? FORM_FIXED_VAR : FORM_RAW;
        case FIELD_KIND_STRUCT:
            if (f->is_pointer) return FORM_OWNED_BLOB;
            return f->type ? FORM_NESTED : FORM_RAW;
        default: return FORM_RAW;
    }
}

// A union's byte count comes from its own descriptor. A fixed array includes the prefix before its
// items, so items_offset 4 and size 48 give 52 bytes.
static u32 raw_size(const FieldDesc* f) {
    if (f->kind == FIELD_KIND_UNION) return f->union_desc ? (u32)f->union_desc->size : 0;
    if (f->kind == FIELD_KIND_FIXED_ARRAY) return f->items_offset + f->size;
    return f->size;
}

// Reads an array field's count and items from wherever its form keeps them, so the size and save
// walks treat dynamic and plain arrays alike.
struct ArrayView {
    u32 count;
    u8* items;
    u32 elem_size;
    b32 variable_elements;  // STRUCT elements of a variable type: one snapshot each
};

static ArrayView array_view(const FieldDesc* f, const u8* p) {
    ArrayView v = {};
    v.count = reflect_clone_read_u32(p + (f->is_dynamic_array ? DYN_ARRAY_COUNT_AT : PLAIN_ARRAY_COUNT_AT));
    v.items = (u8*)read_ptr(p + (f->is_dynamic_array ? DYN_ARRAY_ITEMS_AT : PLAIN_ARRAY_ITEMS_AT));
    v.elem_size = reflect_kind_elem_size(f->elem_kind, f->type);
    v.variable_elements = f->elem_kind == FIELD_KIND_STRUCT && reflect_type_has_variable_fields(f->type);
    return v;
}

// Slots sit type->size apart after the prefix, so with items_offset 8 and a 24-byte type, slot 2
// starts 56 bytes into the field.
static const u8* fixed_slot(const FieldDesc* f, const u8* p, u32 i) { return p + f->items_offset + (u64)i * f->type->size; }

// Fixed types take their struct size, and blob types take the size in their own header. Other
// types take the sum of their field sizes, with no gaps between fields: a 3-character string and a
// u32 give (4+3)+4 = 11.
u32 reflect_clone_size(const TypeDesc* type, const void* value) {
    if (!type) return 0;
    if (type_is_blob(type)) return reflect_clone_read_u32((const u8*)value + BLOB_SIZE_AT);
    if (!reflect_type_has_variable_fields(type)) return type->size;
    u32 total = 0;
    for (u32 i = 0; i < type->field_count; ++i) total += reflect_field_value_size(&type->fields[i], value);
    return total;
}

// Must count exactly what reflect_clone_save_field writes for the same field. A null string text
// counts only its 4-byte length. An array with zero-sized elements or no items counts only its
// count. Five VEC2 elements give 4 + 5*8 = 44.
u32 reflect_field_value_size(const FieldDesc* f, const void* base) {
    const u8* p = (const u8*)base + f->offset;
    switch (field_form(f)) {
        case FORM_POINTER: return 8;
        case FORM_STRING: return 4 + (read_ptr(p) ? reflect_clone_read_u32(p + STRING_LEN_AT) : 0);
        case FORM_ARRAY: {
            ArrayView v = array_view(f, p);
            if (v.elem_size == 0 || !v.items) return 4;
            if (!v.variable_elements) return 4 + v.count * v.elem_size;
            u32 total = 4;
            for (u32 i = 0; i < v.count; ++i) total += reflect_clone_size(f->type, v.items + (u64)i * v.elem_size);
            return total;
        }
        case FORM_FIXED_VAR: {
            // The prefix before the items is kept raw. Every slot up to capacity is counted, used
            // or not.
            u32 total = f->items_offset;
            for (u32 i = 0; i < f->capacity; ++i) total += reflect_clone_size(f->type, fixed_slot(f, p, i));
            return total;
        }
        case FORM_OWNED_BLOB: {
            // The blob's size is read from its header only when the pointer is set and the field
            // type is a blob type; otherwise just a zero length is counted.
            const u8* blob = (const u8*)read_ptr(p);
            return 4 + ((blob && type_is_blob(f->type)) ? reflect_clone_read_u32(blob + BLOB_SIZE_AT) : 0);
        }
        case FORM_NESTED: return reflect_clone_size(f->type, p);
        case FORM_RAW: return raw_size(f);
    }
    return 0;
}

// Writes the bytes reflect_clone_size reports and returns that count, so out must hold at least
// that much. Whole-copy types take one memcpy; others are written field by field at a running
// offset.
u32 reflect_clone_save(const TypeDesc* type, const void* value, u8* out) {
    if (!type) return 0;
    if (type_is_blob(type) || !reflect_type_has_variable_fields(type)) {
        u32 n = reflect_clone_size(type, value);
        memcpy(out, value, n);
        return n;
    }
    u32 at = 0;
    for (u32 i = 0; i < type->field_count; ++i) at += reflect_clone_save_field(&type->fields[i], value, out + at);
    return at;
}

u32 reflect_clone_save_field(const FieldDesc* f, const void* base, u8* out) {
    const u8* p = (const u8*)base + f->offset;
    switch (field_form(f)) {
        // The pointer's 8 bytes are stored as they are, so restore puts back the same address, not
        // the contents it points to.
        case FORM_POINTER: memcpy(out, p, 8); return 8;
        case FORM_STRING: {
            const char* text = (const char*)read_ptr(p);
            u32 n = text ? reflect_clone_read_u32(p + STRING_LEN_AT) : 0;
            // A null text is stored as length 0, so restore cannot tell it from an empty string
            // and writes null for both.
            reflect_clone_write_u32(out, n);
            if (n) memcpy(out + 4, text, n);
            return 4 + n;
        }
        case FORM_ARRAY: {
            ArrayView v = array_view(f, p);
            // The count is written even when no elements follow, matching the 4 bytes the size
            // walk counts in that case.
            reflect_clone_write_u32(out, v.count);
            if (v.elem_size == 0 || !v.items) return 4;
            if (!v.variable_elements) {
                memcpy(out + 4, v.items, (u64)v.count * v.elem_size);
                return 4 + v.count * v.elem_size;
            }
            u32 at = 4;
            for (u32 i = 0; i < v.count; ++i) at += reflect_clone_save(f->type, v.items + (u64)i * v.elem_size, out + at);
            return at;
        }
        case FORM_FIXED_VAR: {
            // The prefix is copied raw, then each slot's snapshot follows directly. Variable slots
            // are therefore not padded out to type->size.
            memcpy(out, p, f->items_offset);
            u32 at = f->items_offset;
            for (u32 i = 0; i < f->capacity; ++i) at += reflect_clone_save(f->type, fixed_slot(f, p, i), out + at);
            return at;
        }
        case FORM_OWNED_BLOB: {
            const u8* blob = (const u8*)read_ptr(p);
            // Stores 0 when there is no blob or the type is not a blob type. Restore treats a
            // stored 0 as nothing to write.
            u32 n = (blob && type_is_blob(f->type)) ? reflect_clone_read_u32(blob + BLOB_SIZE_AT) : 0;
            reflect_clone_write_u32(out, n);
            if (n) memcpy(out + 4, blob, n);
            return 4 + n;
        }
        case FORM_NESTED: return reflect_clone_save(f->type, p, out);
        case FORM_RAW: {
            u32 n = raw_size(f);
            memcpy(out, p, n);
            return n;
        }
    }
    return 0;
}

// Bytes a snapshot of `type` takes, read from the snapshot alone (for parts that are skipped).
static u32 snapshot_skip_field(const FieldDesc* f, const u8* snap);

// Walks the same field order as reflect_clone_size but takes every length from the snapshot
// itself. This lets a part be passed over when the live value cannot take it. A blob type's size
// is read from the header copied into the snapshot.
static u32 snapshot_skip(const TypeDesc* type, const u8* snap) {
    if (!type) return 0;
    if (type_is_blob(type)) return reflect_clone_read_u32(snap + BLOB_SIZE_AT);
    if (!reflect_type_has_variable_fields(type)) return type->size;
    u32 at = 0;
    for (u32 i = 0; i < type->field_count; ++i) at += snapshot_skip_field(&type->fields[i], snap + at);
    return at;
}

// Fixed elements take count*elem_size bytes, while variable STRUCT elements are skipped one
// snapshot at a time.
static u32 snapshot_skip_elements(const FieldDesc* f, const u8* snap, u32 count) {
    u32 elem_size = reflect_kind_elem_size(f->elem_kind, f->type);
    if (!(f->elem_kind == FIELD_KIND_STRUCT && reflect_type_has_variable_fields(f->type))) return count * elem_size;
    u32 at = 0;
    for (u32 i = 0; i < count; ++i) at += snapshot_skip(f->type, snap + at);
    return at;
}

static u32 snapshot_skip_field(const FieldDesc* f, const u8* snap) {
    switch (field_form(f)) {
        case FORM_POINTER: return 8;
        case FORM_STRING:
        // Strings and owned blobs share one shape, a u32 length and then that many bytes, so a
        // stored length of 10 skips 14 bytes.
        case FORM_OWNED_BLOB: return 4 + reflect_clone_read_u32(snap);
        case FORM_ARRAY: return 4 + snapshot_skip_elements(f, snap + 4, reflect_clone_read_u32(snap));
        case FORM_FIXED_VAR: {
            u32 at = f->items_offset;
            for (u32 i = 0; i < f->capacity; ++i) at += snapshot_skip(f->type, snap + at);
            return at;
        }
        case FORM_NESTED: return snapshot_skip(f->type, snap);
        case FORM_RAW: return raw_size(f);
    }
    return 0;
}

// Returns the bytes consumed, which equal what save wrote for the same layout; callers and the
// field steps advance by this count. A blob larger than the live one is refused and logged, but
// its length is still returned to keep the walk in step. A blob of equal or smaller size is copied
// over the live image, header included.
u32 reflect_clone_restore(const TypeDesc* type, void* value, const u8* snapshot, Allocator* fallback) {
    if (!type) return 0;
    if (type_is_blob(type)) {
        u32 n = reflect_clone_read_u32(snapshot + BLOB_SIZE_AT);
        u32 live = reflect_clone_read_u32((const u8*)value + BLOB_SIZE_AT);
        if (n > live) {
            LOG_ERROR("lib", "reflect: cannot restore blob '%' — % bytes in the snapshot, % live; left as-is",
                      fa_cstr(type->name), fa_u32(n), fa_u32(live));
            return n;
        }
        memcpy(value, snapshot, n);
        return n;
    }
    if (!reflect_type_has_variable_fields(type)) {
        memcpy(value, snapshot, type->size);
        return type->size;
    }
    u32 at = 0;
    for (u32 i = 0; i < type->field_count; ++i) at += reflect_clone_restore_field(&type->fields[i], value, snapshot + at, fallback);
    return at;
}

// Fixed elements are copied in one block. Variable STRUCT elements are restored one by one into
// slots elem_size apart, each consuming its own snapshot length.
static u32 restore_elements(const FieldDesc* f, u8* items, u32 count, u32 elem_size, const u8* snap, Allocator* fallback) {
    if (!(f->elem_kind == FIELD_KIND_STRUCT && reflect_type_has_variable_fields(f->type))) {
        memcpy(items, snap, (u64)count * elem_size);
        return count * elem_size;
    }
    u32 at = 0;
    for (u32 i = 0; i < count; ++i) at += reflect_clone_restore(f->type, items + (u64)i * elem_size, snap + at, fallback);
    return at;
}

// When the snapshot holds more elements than the live capacity, the buffer grows through the
// array's own allocator by doubling from the current capacity, or from 8 when empty. Capacity 5
// and 23 elements give 5, 10, 20, 40. An existing buffer is reallocated and a null one allocated;
// capacity and count are rewritten before the elements go in.
static u32 restore_dynamic_array(const FieldDesc* f, u8* p, const u8* snap, Allocator* fallback) {
    u32 n = reflect_clone_read_u32(snap);
    u32 elem_size = reflect_kind_elem_size(f->elem_kind, f->type);
    if (elem_size == 0) return 4;
    u32 capacity = reflect_clone_read_u32(p + DYN_ARRAY_CAPACITY_AT);
    u8* items = (u8*)read_ptr(p + DYN_ARRAY_ITEMS_AT);
    if (n > capacity) {
        Allocator* a = (Allocator*)read_ptr(p + DYN_ARRAY_ALLOCATOR_AT);
        KX_ASSERTF(a != nullptr, "assert triggered: reflect_clone: DynArray restore needs to grow but field has no allocator");
        u64 grown = capacity ? capacity : 8;
        while (grown < n) grown *= 2;
        u64 bytes = grown * elem_size;
        items = (u8*)(items ? allocator_realloc(a, items, bytes, 1) : allocator_alloc(a, bytes, 16, 1));
        write_ptr(p + DYN_ARRAY_ITEMS_AT, items);
        reflect_clone_write_u32(p + DYN_ARRAY_CAPACITY_AT, (u32)grown);
    }
    reflect_clone_write_u32(p + DYN_ARRAY_COUNT_AT, n);
    // When there is nothing to write into, the element bytes still present in the snapshot are
    // skipped so the caller's offset stays correct.
    if (n == 0 || !items) return 4 + snapshot_skip_elements(f, snap + 4, n);
    return 4 + restore_elements(f, items, n, elem_size, snap + 4, fallback);
}

// The array has no allocator, so it can take at most as many elements as its live count. A smaller
// snapshot lowers the count to the snapshot's count.
static u32 restore_plain_array(const FieldDesc* f, u8* p, const u8* snap, Allocator* fallback) {
    u32 n = reflect_clone_read_u32(snap);
    u32 elem_size = reflect_kind_elem_size(f->elem_kind, f->type);
    if (elem_size == 0) return 4;
    // An empty snapshot only clears the count; the buffer pointer and its contents are left alone.
    if (n == 0) {
        reflect_clone_write_u32(p + PLAIN_ARRAY_COUNT_AT, 0);
        return 4;
    }
    u8* items = (u8*)read_ptr(p + PLAIN_ARRAY_ITEMS_AT);
    KX_ASSERTF(items != nullptr,
               "assert triggered: reflect_clone: Array restore with non-zero len but items=NULL (no allocator on Array; "
               "snapshot pre-dates the buffer)");
    // The buffer is never reallocated here and its capacity is not recorded: only the elements
    // it is known to hold (its live count) may be written.
    u32 live = reflect_clone_read_u32(p + PLAIN_ARRAY_COUNT_AT);
    if (n > live) {
        LOG_ERROR("lib", "reflect: cannot restore array field '%' — % elements in the snapshot, room for % live; left as-is",
                  fa_cstr(f->name), fa_u32(n), fa_u32(live));
        // Refused elements are skipped by their snapshot lengths rather than read into the buffer.
        return 4 + snapshot_skip_elements(f, snap + 4, n);
    }
    reflect_clone_write_u32(p + PLAIN_ARRAY_COUNT_AT, n);
    return 4 + restore_elements(f, items, n, elem_size, snap + 4, fallback);
}

// Mirrors reflect_clone_save_field: each form reads back what save wrote for it and returns the
// same byte count.
u32 reflect_clone_restore_field(const FieldDesc* f, void* base, const u8* snap, Allocator* fallback) {
    u8* p = (u8*)base + f->offset;
    switch (field_form(f)) {
        case FORM_POINTER: memcpy(p, snap, 8); return 8;
        case FORM_STRING: {
            u32 n = reflect_clone_read_u32(snap);
            // Length 0 restores a null text with length 0, and the previous text is not released.
            if (n == 0) {
                write_ptr(p, nullptr);
                reflect_clone_write_u32(p + STRING_LEN_AT, 0);
                return 4;
            }
            KX_ASSERTF(fallback != nullptr, "assert triggered: reflect_clone: STRING restore needs fallback allocator");
            // One byte more than the text, zeroed: restored strings stay NUL-terminated.
            char* text = (char*)allocator_alloc(fallback, (u64)n + 1, 16, 1);
            memcpy(text, snap + 4, n);
            write_ptr(p, text);
            reflect_clone_write_u32(p + STRING_LEN_AT, n);
            return 4 + n;
        }
        case FORM_ARRAY:
            return f->is_dynamic_array ? restore_dynamic_array(f, p, snap, fallback) : restore_plain_array(f, p, snap, fallback);
        case FORM_FIXED_VAR: {
            // The prefix is written back raw, then each slot restores from the running snapshot
            // offset.
            memcpy(p, snap, f->items_offset);
            u32 at = f->items_offset;
            for (u32 i = 0; i < f->capacity; ++i) at += reflect_clone_restore(f->type, (void*)fixed_slot(f, p, i), snap + at, fallback);
            return at;
        }
        case FORM_OWNED_BLOB: {
            u32 n = reflect_clone_read_u32(snap);
            // A stored 0 means no blob was saved, so the live pointer and its blob are left
            // untouched.
            if (n == 0) return 4;
            u8* blob = (u8*)read_ptr(p);
            u32 live = (blob && type_is_blob(f->type)) ? reflect_clone_read_u32(blob + BLOB_SIZE_AT) : 0;
            // The blob is written only into an existing blob of exactly the stored size, and the
            // pointer is never replaced. The 4+n bytes are consumed whether or not the write
            // happens.
            if (blob && type_is_blob(f->type) && live == n) {
                memcpy(blob, snap + 4, n);
            } else {
                LOG_ERROR("lib", "reflect: cannot restore owned blob field '%' — size changed (% snapshot, % live); left as-is",
                          fa_cstr(f->name), fa_u32(n), fa_u32(live));
            }
            return 4 + n;
        }
        case FORM_NESTED: return reflect_clone_restore(f->type, p, snap, fallback);
        case FORM_RAW: {
            u32 n = raw_size(f);
            memcpy(p, snap, n);
            return n;
        }
    }
    return 0;
}

// Printing ------------------------------------------------------------------------------------

// The string builder's float append scales by 10^decimals in 64 bits; values it cannot carry
// (not finite, or too large) go through the formatter, which bounds its scaling.
static void print_float(StringBuilder* sb, f64 v, u32 decimals) {
    if (isfinite(v) && fabs(v) < 1e17) {
        sb_append_float(sb, v, decimals);
        return;
    }
    SB_APPENDF(sb, "%", fa_float_prec(v, (u8)decimals));
}

// Formats one field by kind, reading it in place. Unsigned values up to 32 bits use the builder's
// integer append; u64 and signed values go through the formatter. Scalars get 2 decimals and
// vector parts 1, so a VEC2 of 1.25 and 3 prints "(1.3, 3)".
void reflect_print_field(StringBuilder* sb, const void* field_address, const FieldDesc* f) {
    const u8* p = (const u8*)field_address;
    switch (f->kind) {
        case FIELD_KIND_U8: sb_append_int(sb, *(const u8*)p); break;
        case FIELD_KIND_U16: sb_append_int(sb, *(const u16*)p); break;
        case FIELD_KIND_U32: sb_append_int(sb, *(const u32*)p); break;
        case FIELD_KIND_U64: SB_APPENDF(sb, "%", fa_u64(*(const u64*)p)); break;
        case FIELD_KIND_I8: SB_APPENDF(sb, "%", fa_i64(*(const i8*)p)); break;
        case FIELD_KIND_I16: SB_APPENDF(sb, "%", fa_i64(*(const i16*)p)); break;
        case FIELD_KIND_I32: SB_APPENDF(sb, "%", fa_i64(*(const i32*)p)); break;
        case FIELD_KIND_I64: SB_APPENDF(sb, "%", fa_i64(*(const i64*)p)); break;
        case FIELD_KIND_F32: print_float(sb, *(const f32*)p, 2); break;
        case FIELD_KIND_F64: print_float(sb, (f32)*(const f64*)p, 2); break;
        case FIELD_KIND_B32: sb_append_cstr(sb, *(const u32*)p ? "true" : "false"); break;
        case FIELD_KIND_VEC2:
        case FIELD_KIND_VEC3:
        case FIELD_KIND_VEC4: {
            // Relies on VEC2, VEC3 and VEC4 being consecutive kinds, which gives 2, 3 and 4
            // components.
            u32 n = f->kind - FIELD_KIND_VEC2 + 2;
            sb_append_char(sb, '(');
            for (u32 i = 0; i < n; ++i) {
                if (i) sb_append_cstr(sb, ", ");
                print_float(sb, ((const f32*)p)[i], 1);
            }
            sb_append_char(sb, ')');
            break;
        }
        case FIELD_KIND_MAT4: sb_append_cstr(sb, "[mat4]"); break;
        case FIELD_KIND_STRING: {
            // A blob string is read through blob_string_get rather than as a pointer and length.
            if (f->is_blob_string) {
                String s = blob_string_get((const StringBlob*)p);
                sb_append_char(sb, '"');
                sb_append(sb, s.value, s.len);
                sb_append_char(sb, '"');
                break;
            }
            const char* text = (const char*)read_ptr(p);
            if (!text) {
                sb_append_cstr(sb, "null");
                break;
            }
            sb_append_char(sb, '"');
            // A field as large as the run-time String is a slice: its length, not a NUL, ends it.
            if (!f->is_pointer && f->size >= sizeof(String)) {
                sb_append(sb, text, reflect_clone_read_u32(p + STRING_LEN_AT));
            } else {
                sb_append_cstr(sb, text);
            }
            sb_append_char(sb, '"');
            break;
        }
        case FIELD_KIND_ARRAY: {
            // The element count whatever the array's form.
            u32 count = reflect_clone_read_u32(p);
            if (f->is_dynamic_array) count = reflect_clone_read_u32(p + DYN_ARRAY_COUNT_AT);
            if (f->is_blob_array) {
                const BlobArray* a = (const BlobArray*)p;
                count = a->type_size ? a->size / a->type_size : 0;
            }
            sb_append_char(sb, '[');
            sb_append_int(sb, count);
            sb_append_char(sb, ']');
            break;
        }
        case FIELD_KIND_STRUCT:
            if (f->is_pointer) {
                // The bytes are a native pointer in a live value but a relative offset in a blob:
                // not followed.
                sb_append_cstr(sb, read_ptr(p) ? "{...}" : "null");
            } else if (f->type) {
                reflect_print_struct(sb, p, f->type);
            } else {
                sb_append_cstr(sb, "{...}");
            }
            break;
        case FIELD_KIND_ENUM: {
            i32 v = *(const i32*)p;
            const EnumDesc* e = f->enum_desc;
            if (e) {
                // The first enumerator with a matching value decides the output. Its name is
                // printed if it has one; a nameless match or no match prints the number, so an
                // unlisted 7 prints 7.
                for (u32 i = 0; i < e->count; ++i) {
                    if (e->values[i].value == (i64)v) {
                        if (e->values[i].name) {
                            sb_append_cstr(sb, e->values[i].name);
                            return;
                        }
                        break;
                    }
                }
            }
            SB_APPENDF(sb, "%", fa_i64(v));
            break;
        }
        default: sb_append_char(sb, '?'); break;
    }
}

// Prints fields in declaration order and recurses into by-value structs through
// reflect_print_field. A field without a name gets an empty label. type is dereferenced directly,
// so it must not be null.
void reflect_print_struct(StringBuilder* sb, const void* value, const TypeDesc* type) {
    sb_append_cstr(sb, "{ ");
    for (u32 i = 0; i < type->field_count; ++i) {
        const FieldDesc* f = &type->fields[i];
        if (i) sb_append_cstr(sb, ", ");
        sb_append_cstr(sb, f->name ? f->name : "");
        sb_append_cstr(sb, ": ");
        reflect_print_field(sb, (const u8*)value + f->offset, f);
    }
    sb_append_cstr(sb, " }");
}
