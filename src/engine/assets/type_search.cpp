/*
 * Answers reflection questions about a type by walking its TypeDesc field tables recursively, and
 * visits every BlobAssetRef inside a value laid out in blob form. Each public entry starts an
 * empty TypePath and passes it down; every recursive step enters its type first and leaves it on
 * return, so a type already on the current chain, or a chain 32 deep, contributes nothing. The
 * searches stop at the first hit, while the walker visits every field. Blob arrays and pointer
 * fields are followed through offsets relative to the field itself.
 */
#include "engine/assets/type_search.h"

#include <string.h>

#include "lib/log.h"

b32 type_path_enter(TypePath* p, const TypeDesc* t) {
    // Null types land here too, so recursing on a field with no element type counts as finding
    // nothing.
    if (!t || p->depth >= TYPE_PATH_MAX) return 0;
    // Only the enclosing chain is checked: a type may still appear twice as siblings, just not
    // inside itself.
    for (u32 i = 0; i < p->depth; ++i)
        if (p->types[i] == t) return 0;
    p->types[p->depth++] = t;
    return 1;
}

static b32 has_asset_refs(const TypeDesc* type, TypePath* path) {
    if (!type_path_enter(path, type)) return 0;
    b32 found = 0;
    for (u32 i = 0; i < type->field_count && !found; ++i) {
        const FieldDesc* f = &type->fields[i];
        switch (f->kind) {
            case FIELD_KIND_ASSET_REF: found = 1; break;
            case FIELD_KIND_UNION:
                // A union counts when any one of its members could hold a reference, whichever the
                // tag selects.
                if (const UnionDesc* u = f->union_desc) {
                    for (u32 v = 0; v < u->count && !found; ++v) {
                        const UnionVariant* m = &u->variants[v];
                        found = m->kind == FIELD_KIND_ASSET_REF ||
                                (m->kind == FIELD_KIND_STRUCT && has_asset_refs(m->type, path));
                    }
                }
                break;
            case FIELD_KIND_ARRAY:
            case FIELD_KIND_FIXED_ARRAY:
                // f->type may be null for plain element kinds; type_path_enter then returns 0.
                found = f->elem_kind == FIELD_KIND_ASSET_REF || has_asset_refs(f->type, path);
                break;
            case FIELD_KIND_STRUCT: found = has_asset_refs(f->type, path); break;
            default: break;
        }
    }
    type_path_leave(path);
    return found;
}

b32 type_has_asset_refs(const TypeDesc* type) {
    TypePath path;
    path.depth = 0;
    return has_asset_refs(type, &path);
}

static b32 needs_deep_copy(const TypeDesc* type, TypePath* path) {
    if (!type_path_enter(path, type)) return 0;
    b32 found = 0;
    for (u32 i = 0; i < type->field_count && !found; ++i) {
        const FieldDesc* f = &type->fields[i];
        switch (f->kind) {
            case FIELD_KIND_ENTITY_REF: found = 1; break;
            // A pointer to a struct already forces a deep copy, so its target is not searched.
            case FIELD_KIND_STRUCT: found = f->is_pointer || needs_deep_copy(f->type, path); break;
            case FIELD_KIND_ARRAY:
            case FIELD_KIND_FIXED_ARRAY:
                // Only growable ARRAY fields count for themselves; a fixed array is copied inline
                // unless its elements need it.
                found = (f->kind == FIELD_KIND_ARRAY && f->is_dynamic_array) || f->elem_kind == FIELD_KIND_ENTITY_REF ||
                        needs_deep_copy(f->type, path);
                break;
            default: break;
        }
    }
    type_path_leave(path);
    return found;
}

b32 type_needs_deep_copy(const TypeDesc* type) {
    TypePath path;
    path.depth = 0;
    return needs_deep_copy(type, &path);
}

static b32 has_union(const TypeDesc* type, TypePath* path) {
    if (!type_path_enter(path, type)) return 0;
    b32 found = 0;
    for (u32 i = 0; i < type->field_count && !found; ++i) {
        const FieldDesc* f = &type->fields[i];
        // Arrays and pointers are not descended: only inline records can carry a union in the
        // value itself.
        found = f->kind == FIELD_KIND_UNION || (f->kind == FIELD_KIND_STRUCT && !f->is_pointer && has_union(f->type, path));
    }
    type_path_leave(path);
    return found;
}

b32 type_has_union(const TypeDesc* type) {
    TypePath path;
    path.depth = 0;
    return has_union(type, &path);
}

// A member of a type that keeps native pointers, or holds fields that are never saved.
static b32 runtime_type(const TypeDesc* t) {
    if (!t->portable) return 1;
    for (u32 i = 0; i < t->field_count; ++i)
        if (t->fields[i].no_save) return 1;
    return 0;
}

static const char* runtime_member(const TypeDesc* type, const u8* value, TypePath* path) {
    if (!type_path_enter(path, type)) return nullptr;
    const char* found = nullptr;
    for (u32 i = 0; i < type->field_count && !found; ++i) {
        const FieldDesc* f = &type->fields[i];
        if (f->kind == FIELD_KIND_STRUCT && !f->is_pointer && f->type) {
            found = runtime_member(f->type, value + f->offset, path);
        } else if (f->kind == FIELD_KIND_UNION && f->union_desc && f->union_desc->count) {
            // Without a valid tag field the tag stays -1, and union_variant_index picks the member
            // for it.
            i32 tag = -1;
            if (f->tag_field >= 0 && (u32)f->tag_field < type->field_count)
                memcpy(&tag, value + type->fields[f->tag_field].offset, 4);
            const UnionDesc* u = f->union_desc;
            // Only the member the tag selects is checked; the member's own fields are not searched
            // further.
            const UnionVariant* m = &u->variants[union_variant_index(u, tag, u->size)];
            if (m->kind == FIELD_KIND_UNKNOWN || (m->kind == FIELD_KIND_STRUCT && m->type && runtime_type(m->type)))
                found = m->name ? m->name : "";
        }
    }
    type_path_leave(path);
    return found;
}

const char* type_value_runtime_member(const TypeDesc* type, const void* value) {
    if (!type || !value) return nullptr;
    TypePath path;
    path.depth = 0;
    return runtime_member(type, (const u8*)value, &path);
}

u32 blob_elem_size(const FieldDesc* f) {
    if (f->elem_kind == FIELD_KIND_ASSET_REF) return 24;
    if (f->elem_kind == FIELD_KIND_ENTITY_REF) return 8;
    return f->type ? f->type->size : 0;
}

const UnionVariant* blob_union_member(const TypeDesc* owner, const FieldDesc* f, const void* value) {
    const UnionDesc* u = f->union_desc;
    // The tag field must index a field of `owner`, since its offset is read from the owner's
    // table.
    if (!u || u->count == 0 || f->tag_field < 0 || !owner || (u32)f->tag_field >= owner->field_count) return nullptr;
    u32 tag;
    memcpy(&tag, (const u8*)value + owner->fields[f->tag_field].offset, 4);
    // Tags at or past the member count, including negative ones read as u32, fall back to
    // union_variant_index with -1.
    u32 index = tag < u->count ? tag : union_variant_index(u, -1, f->size);
    return &u->variants[index];
}

static void walk_type(const TypeDesc* type, u8* value, BlobAssetRefFn fn, void* user, TypePath* path);
static void walk_elements(const FieldDesc* f, u8* elements, u32 count, BlobAssetRefFn fn, void* user, TypePath* path);

static void walk_field(const TypeDesc* owner, const FieldDesc* f, u8* value, BlobAssetRefFn fn, void* user,
                       TypePath* path) {
    u8* p = value + f->offset;
    switch (f->kind) {
        case FIELD_KIND_ARRAY: {
            // `offset` is relative to the BlobArray itself, so the elements start at p +
            // a->offset.
            BlobArray* a = (BlobArray*)p;
            if (a->size == 0) return;
            // With type_size 0 and a nonzero size the remainder is the whole size, so the
            // assertion stops before the division below.
            u32 rem = a->type_size ? a->size % a->type_size : a->size;
            KX_ASSERTF(rem == 0, "assert triggered: BlobPtr size not aligned to type_size. Total %, Type Size %, Remained %",
                       fa_u32(a->size), fa_u32(a->type_size), fa_u32(rem));
            // Example: size 48 and type_size 24 give 2 elements.
            u32 count = a->size / a->type_size;
            if (count) walk_elements(f, p + a->offset, count, fn, user, path);
            return;
        }
        case FIELD_KIND_FIXED_ARRAY: {
            u32 count = (u32)f->capacity;
            // A nonzero items_offset means a u32 count lies at the field's start and the items
            // follow; capacity 8 with a stored count of 3 walks 3 elements.
            if (f->items_offset) {
                u32 n;
                memcpy(&n, p, 4);
                count = KX_MIN(count, n);
            }
            walk_elements(f, p + f->items_offset, count, fn, user, path);
            return;
        }
        case FIELD_KIND_STRUCT:
            if (f->is_pointer) {
                // A pointer field stores an i32 offset from itself; 0 stands for no target.
                i32 off;
                memcpy(&off, p, 4);
                if (off) walk_type(f->type, p + off, fn, user, path);
            } else {
                walk_type(f->type, p, fn, user, path);
            }
            return;
        case FIELD_KIND_UNION: {
            // The tag is read from the owning value, not from the union's bytes.
            const UnionVariant* m = blob_union_member(owner, f, value);
            if (!m) return;
            if (m->kind == FIELD_KIND_ASSET_REF) fn((BlobAssetRef*)p, user);
            else if (m->kind == FIELD_KIND_STRUCT) walk_type(m->type, p, fn, user, path);
            return;
        }
        case FIELD_KIND_ASSET_REF: fn((BlobAssetRef*)p, user); return;
        default: return;
    }
}

static void walk_type(const TypeDesc* type, u8* value, BlobAssetRefFn fn, void* user, TypePath* path) {
    if (!type_path_enter(path, type)) return;
    for (u32 i = 0; i < type->field_count; ++i) walk_field(type, &type->fields[i], value, fn, user, path);
    type_path_leave(path);
}

static void walk_elements(const FieldDesc* f, u8* elements, u32 count, BlobAssetRefFn fn, void* user, TypePath* path) {
    u32 size = blob_elem_size(f);
    if (size == 0) return;
    if (f->elem_kind == FIELD_KIND_ASSET_REF) {
        // The index is widened to u64 so that i * size does not wrap for large arrays.
        for (u32 i = 0; i < count; ++i) fn((BlobAssetRef*)(elements + (u64)i * size), user);
        return;
    }
    // Entity references and elements without a type hold no asset references.
    if (f->elem_kind == FIELD_KIND_ENTITY_REF || !f->type) return;
    for (u32 i = 0; i < count; ++i) walk_type(f->type, elements + (u64)i * size, fn, user, path);
}

void blob_walk_asset_refs(const TypeDesc* type, void* value, BlobAssetRefFn fn, void* user) {
    TypePath path;
    path.depth = 0;
    if (type) walk_type(type, (u8*)value, fn, user, &path);
}

void blob_walk_elements(const FieldDesc* f, void* elements, u32 count, BlobAssetRefFn fn, void* user) {
    TypePath path;
    path.depth = 0;
    walk_elements(f, (u8*)elements, count, fn, user, &path);
}

void blob_walk_field(const TypeDesc* owner, const FieldDesc* f, void* value, BlobAssetRefFn fn, void* user) {
    TypePath path;
    path.depth = 0;
    walk_field(owner, f, (u8*)value, fn, user, &path);
}
