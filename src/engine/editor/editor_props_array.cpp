// Arrays of every storage, their element operations, the pending blob operation and unions.
#include <math.h>

#include "engine/editor/editor_internal.h"
#include "engine/editor/editor_props.h"
#include "lib/blob_asset.h"
#include "lib/dyn_array.h"
#include "lib/list_grow.h"
#include "lib/allocator_arena_native.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"

// Gives every array storage one view and runs element edits on it, and draws the live variant of a
// union. editor_rows_array_view turns an array field into a count, an element pointer and a
// stride, with element widths from editor_rows_elem_size (0 for kinds with no fixed width, 8 for
// any kind not listed). editor_rows_array_op routes an insert, remove, swap or duplicate by the
// row's storage. Blob arrays only post one pending operation into the draw's result. Counted fixed
// arrays and growable arrays are changed in place: an undo label is set, then the edit opens, the
// bytes move, and the edit ends. Plain and fixed arrays take no operation. A union is drawn by
// reading its owner's signed tag and running a nested editor_rows_draw over the matching variant,
// whose result is folded into the caller's.
u32 editor_rows_elem_size(u32 kind, const TypeDesc* type) {
    switch (kind) {
        case FIELD_KIND_U8: case FIELD_KIND_I8: return 1;
        case FIELD_KIND_U16: case FIELD_KIND_I16: return 2;
        case FIELD_KIND_U32: case FIELD_KIND_I32: case FIELD_KIND_F32: case FIELD_KIND_B32: return 4;
        case FIELD_KIND_VEC3: return 12;
        case FIELD_KIND_VEC4: return 16;
        case FIELD_KIND_MAT4: return 64;
        case FIELD_KIND_STRING: case FIELD_KIND_FIXED_STRING: case FIELD_KIND_ARRAY: case FIELD_KIND_FIXED_ARRAY:
        case FIELD_KIND_BLOB_HEADER: case FIELD_KIND_UNION: case FIELD_KIND_UNKNOWN: return 0;
        case FIELD_KIND_STRUCT: return type ? type->size : 0;
        case FIELD_KIND_ENUM: return type ? type->size : 4;
        default: return 8;
    }
}

// The run-time array without a growth record: {count u32, reserved u32, data pointer}.
struct EditorPlainArray {
    u32 count;
    u32 reserved;
    void* data;
};

// The outputs are zeroed first, so every EDITOR_ARRAY_NONE return leaves count 0, elements null
// and stride 0.
u32 editor_rows_array_view(const FieldDesc* f, void* a, u32* count, void** elements, u32* stride) {
    *count = 0;
    *elements = nullptr;
    *stride = 0;
    if (!f || !a) return EDITOR_ARRAY_NONE;
    if (f->kind != FIELD_KIND_ARRAY && f->kind != FIELD_KIND_FIXED_ARRAY) return EDITOR_ARRAY_NONE;
    if (f->elem_kind == FIELD_KIND_UNKNOWN) return EDITOR_ARRAY_NONE;
    u32 elem = editor_rows_elem_size(f->elem_kind, f->type);
    if (f->kind == FIELD_KIND_ARRAY) {
        if (f->is_blob_array) {
            BlobArray* b = (BlobArray*)a;
            // The blob's own element size wins over the reflected one; the reflected size is used
            // only when the blob records 0.
            u32 s = b->type_size ? b->type_size : elem;
            if (s == 0) return EDITOR_ARRAY_NONE;
            // Example: 20 bytes with 8-byte elements is not a whole count, so nothing is shown; 24
            // bytes gives 3 elements.
            if (b->size % s != 0) {
                // A broken blob: its elements are not read.
                LOG_ERROR("editor", "editor: blob array '%' holds % bytes, not whole % byte elements", fa_cstr(f->name),
                          fa_u64(b->size), fa_u64(s));
                return EDITOR_ARRAY_NONE;
            }
            *count = b->size / s;
            *elements = *count ? (u8*)b + b->offset : nullptr;
            *stride = s;
            return EDITOR_ARRAY_BLOB;
        }
        // A growable array's stride comes from the reflected element size, not from the record.
        if (f->is_dynamic_array) {
            DynArray* d = (DynArray*)a;
            *count = d->count;
            *elements = d->data;
            *stride = elem;
            return EDITOR_ARRAY_GROWABLE;
        }
        // Any other run-time array is read with the {count, reserved, data} layout.
        EditorPlainArray* p = (EditorPlainArray*)a;
        *count = p->count;
        *elements = p->data;
        *stride = elem;
        return EDITOR_ARRAY_PLAIN;
    }
    // A fixed array of no slots has nothing to show (and no element size to divide out).
    if (f->capacity == 0) return EDITOR_ARRAY_NONE;
    *stride = (u32)(f->size / f->capacity);
    // An items offset of 0 means there is no count word, so every slot is shown.
    if (f->items_offset == 0) {
        *count = (u32)f->capacity;
        *elements = a;
        return EDITOR_ARRAY_FIXED;
    }
    *count = KX_MIN(*(u32*)a, (u32)f->capacity);
    *elements = (u8*)a + f->items_offset;
    return EDITOR_ARRAY_COUNTED;
}

// The first real operation of a draw is kept and marks the result changed; later ones are logged
// and dropped, and null or NONE operations are ignored.
void editor_rows_post_blob_op(EditorRowsResult* result, const EditorRowBlobOp* op) {
    if (!result || !op || op->kind == EDITOR_BLOB_OP_NONE) return;
    if (result->blob_op.kind == EDITOR_BLOB_OP_NONE) {
        result->blob_op = *op;
        result->changed = 1;
        return;
    }
    LOG_ERROR("editor", "editor: dropped a second blob op in one frame (kind % after %)", fa_u64(op->kind),
              fa_u64(result->blob_op.kind));
}

// Singular rules: "entries" becomes "new entry", "points" becomes "new point", and "glass" stays
// "new glass" because a double s is not cut.
void editor_rows_new_element_name(char* out, u32 cap, const char* name) {
    if (!out || cap == 0) return;
    StringBuilder sb;
    sb_init(&sb, out, cap);
    sb_append_cstr(&sb, "new ");
    u32 n = name ? (u32)strlen(name) : 0;
    if (n > 3 && memcmp(name + n - 3, "ies", 3) == 0) {
        sb_append(&sb, name, n - 3);
        sb_append_char(&sb, 'y');
    } else if (n >= 2 && name[n - 1] == 's' && name[n - 2] != 's') {
        sb_append(&sb, name, n - 1);
    } else if (n) {
        sb_append(&sb, name, n);
    }
}

// Ops 1 and 4 are labelled "ins ", op 2 "rem ", and any other "swp ". Only op 3 appends the second
// index; for example, offset 16 with indices 2 and 5 gives "swp 16 2 5".
static void editor_rows_label_op(EditorRowCtx* ctx, u32 op, u32 offset, u32 pos, i32 other) {
    if (!ctx->undo || !ctx->undo->history) return;
    // Undo labels are text: the step's word, the array field's offset and the indices.
    char label[UNDO_LABEL_BYTES + 1];
    StringBuilder sb;
    sb_init(&sb, label, sizeof label);
    sb_append_cstr(&sb, op == 1 || op == 4 ? "ins " : op == 2 ? "rem " : "swp ");
    sb_append_uint(&sb, offset);
    sb_append_char(&sb, ' ');
    sb_append_uint(&sb, pos);
    if (op == 3) {
        sb_append_char(&sb, ' ');
        sb_append_uint(&sb, (u64)(u32)other);
    }
    // The label is set ahead of the step it names, which is why every caller runs this before
    // editor_rows_begin.
    undo_set_next_label(ctx->undo->history, label);
}

// Opens an undo edit over the array's bytes: the whole bound value is snapshotted, so the element
// data must lie inside it (counted fixed arrays always do; a growable array's heap data does not
// and is covered by the caller's binding of the owner record only for its header).
static void editor_rows_begin(EditorRowCtx* ctx, const FieldDesc* f) {
    // The field is cleared on a copy, so the caller's context keeps its field.
    EditorRowCtx c = *ctx;
    c.field = nullptr;
    editor_rows_begin_edit(&c);
    (void)f;
}

// Example with count 3: insert at -1 gives 3 (append), duplicate of 1 gives 2 (just after the
// source), and insert at 7 is clamped to 3.
static u32 editor_rows_op_position(u32 op, i32 index, u32 count) {
    u32 pos = op == EDITOR_BLOB_OP_DUPLICATE ? (u32)index + 1 : index < 0 ? count : (u32)index;
    return KX_MIN(pos, count);
}

// The stored count is clamped to the capacity before any bounds check, so a corrupt count never
// reaches past the slots.
void editor_rows_counted_array_op(EditorRowCtx* ctx, const EditorRow* row, u32 op, i32 index, i32 other) {
    if (!ctx || !row || !row->array || !ctx->undo || row->stride == 0 || !row->array_field) return;
    const FieldDesc* f = row->array_field;
    u32* count_at = (u32*)row->array;
    u8* items = (u8*)row->array + f->items_offset;
    u32 cap = (u32)f->capacity;
    u32 count = KX_MIN(*count_at, cap);
    u32 s = row->stride;
    u32 pos = 0;
    if (op == EDITOR_BLOB_OP_SWAP) {
        if (index < 0 || other < 0 || (u32)index >= count || (u32)other >= count) return;
        editor_rows_label_op(ctx, op, f->offset, (u32)index, other);
        editor_rows_begin(ctx, f);
        u8 tmp[256];
        // Swaps in 256-byte chunks so any stride works with a fixed buffer; for example, a
        // 600-byte stride moves 256, 256, then 88 bytes.
        for (u32 b = 0; b < s; b += sizeof tmp) {
            u32 n = KX_MIN((u32)sizeof tmp, s - b);
            memcpy(tmp, items + (u64)index * s + b, n);
            memcpy(items + (u64)index * s + b, items + (u64)other * s + b, n);
            memcpy(items + (u64)other * s + b, tmp, n);
        }
    } else if (op == EDITOR_BLOB_OP_REMOVE) {
        if (index < 0 || (u32)index >= count) return;
        editor_rows_label_op(ctx, op, f->offset, (u32)index, -1);
        editor_rows_begin(ctx, f);
        // The tail shifts down one slot, then the freed last slot is zeroed; for example, removing
        // 1 of 4 moves elements 2 and 3.
        memmove(items + (u64)index * s, items + (u64)(index + 1) * s, (u64)(count - 1 - (u32)index) * s);
        memset(items + (u64)(count - 1) * s, 0, s);
        *count_at = count - 1;
    } else if (op == EDITOR_BLOB_OP_INSERT || op == EDITOR_BLOB_OP_DUPLICATE) {
        // A full counted array takes no insert or duplicate.
        if (count >= cap) return;
        if (op == EDITOR_BLOB_OP_DUPLICATE && (index < 0 || (u32)index >= count)) return;
        pos = editor_rows_op_position(op, index, count);
        editor_rows_label_op(ctx, op, f->offset, pos, -1);
        editor_rows_begin(ctx, f);
        // Because count < cap, shifting the tail up one slot stays inside the capacity.
        memmove(items + (u64)(pos + 1) * s, items + (u64)pos * s, (u64)(count - pos) * s);
        // The source is at index = pos - 1, below the shifted range, so it is still intact after
        // the memmove.
        if (op == EDITOR_BLOB_OP_DUPLICATE)
            memcpy(items + (u64)pos * s, items + (u64)(u32)index * s, s);
        else
            memset(items + (u64)pos * s, 0, s);
        *count_at = count + 1;
    } else {
        return;
    }
    // Only reached when an operation was applied; every rejected case returns before any edit
    // opens.
    editor_rows_end_edit(ctx);
    editor_rows_mark_changed(ctx);
}

// Works on the DynArray record itself; row->array is non-null here because editor_rows_array_op
// checks it.
static void editor_rows_growable_op(EditorRowCtx* ctx, const EditorRow* row, u32 op, i32 index, i32 other) {
    if (!ctx->undo || row->stride == 0) return;
    DynArray* d = (DynArray*)row->array;
    u32 s = row->stride;
    u8* data = (u8*)d->data;
    // With no array field, the undo label uses offset 0.
    u32 offset = row->array_field ? row->array_field->offset : 0;
    if (op == EDITOR_BLOB_OP_SWAP) {
        if (index < 0 || other < 0 || (u32)index >= d->count || (u32)other >= d->count) return;
        editor_rows_label_op(ctx, op, offset, (u32)index, other);
        editor_rows_begin(ctx, row->array_field);
        u8 tmp[256];
        for (u32 b = 0; b < s; b += sizeof tmp) {
            u32 n = KX_MIN((u32)sizeof tmp, s - b);
            memcpy(tmp, data + (u64)index * s + b, n);
            memcpy(data + (u64)index * s + b, data + (u64)other * s + b, n);
            memcpy(data + (u64)other * s + b, tmp, n);
        }
    } else if (op == EDITOR_BLOB_OP_REMOVE) {
        if (index < 0 || (u32)index >= d->count) return;
        editor_rows_label_op(ctx, op, offset, (u32)index, -1);
        editor_rows_begin(ctx, row->array_field);
        // A removal neither zeroes the vacated slot nor shrinks the capacity.
        memmove(data + (u64)index * s, data + (u64)(index + 1) * s, (u64)(d->count - 1 - (u32)index) * s);
        d->count -= 1;
    } else if (op == EDITOR_BLOB_OP_INSERT || op == EDITOR_BLOB_OP_DUPLICATE) {
        // Growth needs the record's allocator, so a record without one takes no insert.
        if (!d->allocator) return;
        if (op == EDITOR_BLOB_OP_DUPLICATE && (index < 0 || (u32)index >= d->count)) return;
        u32 pos = editor_rows_op_position(op, index, d->count);
        if (d->count >= d->capacity) {
            // A result of 0 means the array already holds its limit.
            u32 cap = list_grow_capacity(d->capacity, d->count + 1, d->limit);
            if (!cap) {
                LOG_ERROR("editor", "editor: array '%' is full at its limit of % elements",
                          fa_cstr(row->label ? row->label : ""), fa_u64(d->limit));
                return;
            }
            // On failure the record keeps its old data and capacity, and no undo step is opened.
            void* grown = allocator_realloc(d->allocator, d->data, (u64)cap * s, 1);
            if (!grown) {
                LOG_ERROR("editor", "editor: could not grow array '%' to % elements", fa_cstr(row->label ? row->label : ""),
                          fa_u64(cap));
                return;
            }
            // The record changes before the edit opens: growth is not a user-visible change.
            d->data = grown;
            d->capacity = cap;
            data = (u8*)grown;
        }
        editor_rows_label_op(ctx, op, offset, pos, -1);
        editor_rows_begin(ctx, row->array_field);
        // pos <= count < capacity, so the shifted tail fits in the buffer.
        memmove(data + (u64)(pos + 1) * s, data + (u64)pos * s, (u64)(d->count - pos) * s);
        if (op == EDITOR_BLOB_OP_DUPLICATE)
            memcpy(data + (u64)pos * s, data + (u64)(u32)index * s, s);
        else
            memset(data + (u64)pos * s, 0, s);
        d->count += 1;
    } else {
        return;
    }
    editor_rows_end_edit(ctx);
    editor_rows_mark_changed(ctx);
}

// Only resizable rows with an array take operations; plain and fixed storages fall through
// untouched.
void editor_rows_array_op(EditorRowCtx* ctx, const EditorRow* row, u32 op, i32 index, i32 other) {
    if (!ctx || !row || !row->resizable || !row->array) return;
    if (row->storage == EDITOR_ARRAY_BLOB) {
        if (!ctx->result) return;
        // The index is cast to u32, so -1 becomes 0xFFFFFFFF; the second index is kept only for a
        // swap.
        EditorRowBlobOp b = {op, row->array, (u32)index, op == EDITOR_BLOB_OP_SWAP ? other : -1, nullptr, 0};
        editor_rows_post_blob_op(ctx->result, &b);
    } else if (row->storage == EDITOR_ARRAY_COUNTED) {
        editor_rows_counted_array_op(ctx, row, op, index, other);
    } else if (row->storage == EDITOR_ARRAY_GROWABLE) {
        editor_rows_growable_op(ctx, row, op, index, other);
    }
}

void editor_rows_array_add(EditorRowCtx* ctx, const EditorRow* row, u32 index) {
    if (!ctx || !row) return;
    if (row->storage == EDITOR_ARRAY_BLOB) {
        if (!ctx->result || !row->array) return;
        // The name text lives in the frame arena, 96 bytes, which lasts until the per-frame reset.
        char* text = (char*)editor_rows_temp(96, 1, 0);
        if (!text) return;
        editor_rows_new_element_name(text, 96, row->array_field ? row->array_field->name : row->label);
        EditorRowBlobOp b = {EDITOR_BLOB_OP_INSERT, row->array, index, -1, text, (u32)strlen(text)};
        editor_rows_post_blob_op(ctx->result, &b);
        return;
    }
    // Other storages get a plain insert at the index, with no name text.
    editor_rows_array_op(ctx, row, EDITOR_BLOB_OP_INSERT, (i32)index, -1);
}

// ---------------------------------------------------------------------------------------------
// Unions

static b32 editor_rows_read_signed(const void* p, u32 size, i64* out) {
    // The tag is sign-extended from 1, 2, 4 or 8 bytes; any other size fails and gives "<bad tag
    // size>".
    switch (size) {
        case 1: *out = *(const i8*)p; return 1;
        case 2: *out = *(const i16*)p; return 1;
        case 4: *out = *(const i32*)p; return 1;
        case 8: *out = *(const i64*)p; return 1;
        default: return 0;
    }
}

// Only the first union field of the owner is looked at. *why is always written, to a local when
// the caller passes null.
const UnionVariant* editor_rows_union_variant(const TypeDesc* t, const void* owner, const FieldDesc** uf,
                                             const char** why) {
    const char* dummy = nullptr;
    if (!why) why = &dummy;
    *why = nullptr;
    if (uf) *uf = nullptr;
    if (!t || !owner) return nullptr;
    const FieldDesc* u = nullptr;
    for (u32 i = 0; i < t->field_count && !u; ++i)
        if (t->fields[i].kind == FIELD_KIND_UNION) u = &t->fields[i];
    if (!u) return nullptr;
    if (uf) *uf = u;
    // A union is untagged when it has no descriptor or its tag index lies outside the owner's
    // fields.
    if (!u->union_desc || u->tag_field < 0 || (u32)u->tag_field >= t->field_count) {
        *why = "<untagged union>";
        return nullptr;
    }
    const FieldDesc* tag = &t->fields[u->tag_field];
    i64 v = 0;
    if (!editor_rows_read_signed((const u8*)owner + tag->offset, tag->size, &v)) {
        *why = "<bad tag size>";
        return nullptr;
    }
    // The first variant whose tag equals the read value wins.
    for (u32 i = 0; i < u->union_desc->count; ++i)
        if (u->union_desc->variants[i].tag == v) return &u->union_desc->variants[i];
    *why = "<unknown variant>";
    return nullptr;
}

const char* editor_rows_union(EditorRowCtx* ctx, const TypeDesc* owner_type, const char* label) {
    if (!ctx || !ctx->value) return nullptr;
    const FieldDesc* u = nullptr;
    const char* why = nullptr;
    const UnionVariant* v = editor_rows_union_variant(owner_type, ctx->value, &u, &why);
    // When the owner has no union, why stays null, nothing is drawn, and null is returned just as
    // after a successful draw.
    if (!v) {
        if (why) editor_rows_label(ctx->theme, why);
        return why;
    }
    // A stand-alone field for the variant: named by the label or the variant, at offset 0, with
    // the variant's size; its value points at the union inside the owner.
    FieldDesc f = reflect_field(label ? label : v->name, v->kind, 0, v->size);
    f.type = v->type;
    EditorRowsDesc d = {};
    d.theme = ctx->theme;
    d.drawers = ctx->drawers;
    d.field = &f;
    d.value = (u8*)ctx->value + u->offset;
    d.scope = ctx->id_str;
    // Adding the union's offset to the row's seed keeps the nested ids apart from the owner's
    // other fields.
    d.seed = u->offset + ctx->id_seed;
    d.input = ctx->input;
    d.widgets = ctx->widgets;
    d.aux_value = ctx->aux_value;
    d.dt = ctx->dt;
    d.anim = ctx->anim;
    d.ui = ctx->ui;
    d.aux_ptr = ctx->aux_ptr;
    d.undo = ctx->undo;
    d.collapsed = ctx->collapsed;
    // Only struct variants get an owner type.
    d.owner_type = v->kind == FIELD_KIND_STRUCT ? v->type : nullptr;
    d.renderer = ctx->renderer;
    EditorRowsResult r = editor_rows_draw(&d);
    // Changed and committed are ORed in, and the nested blob operation goes through
    // editor_rows_post_blob_op, so the one-operation-per-draw rule also covers nested draws.
    if (ctx->result) {
        ctx->result->changed |= r.changed;
        ctx->result->committed |= r.committed;
        editor_rows_post_blob_op(ctx->result, &r.blob_op);
    }
    return nullptr;
}

// Component-wise absolute value of a 2D vector.
Lyt_Vector2 vec2_abs(Lyt_Vector2 v) { return Lyt_Vector2{fabsf(v.x), fabsf(v.y)}; }
