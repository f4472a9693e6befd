/*
 * Walks component values by their reflected TypeDesc and FieldDesc, field by field, in four
 * families: deep copy, free, span walks and prefab entity remapping. Each public entry point
 * starts an empty TypePath, and the static walkers recurse through struct fields, array elements
 * and union variants. Around each type they call type_path_enter and type_path_leave. A type
 * already on the path is skipped, so a self-containing description stops there instead of
 * recursing forever. The span walks reuse deep_copy_field and free_field on the fields they
 * select, so all four families share one notion of what a value owns.
 */
#include "engine/scene/scene_walk.h"

#include <string.h>

#include "engine/assets/type_search.h"
#include "engine/ecs/ecs_table.h"

// Element size of a dynamic array: asset references take 24 bytes, entity references 8, and other
// kinds take their type's size. 0 means the size is unknown, and callers then skip the copy.
static u32 dyn_elem_stride(const FieldDesc* f) {
    if (f->elem_kind == FIELD_KIND_ASSET_REF) return 24;
    if (f->type && f->type->size) return f->type->size;
    if (f->elem_kind == FIELD_KIND_ENTITY_REF) return 8;
    return 0;
}

// Alignment for the copied element storage, paired case by case with dyn_elem_stride. Without a
// known type alignment it is 1.
static u32 dyn_elem_align(const FieldDesc* f) {
    if (f->elem_kind == FIELD_KIND_ASSET_REF) return 4;
    if (f->elem_kind == FIELD_KIND_ENTITY_REF) return 8;
    return f->type && f->type->align ? f->type->align : 1;
}

// A type with no fields owns nothing of its own, so the walkers do not descend into its elements.
static b32 has_fields(const TypeDesc* t) { return t && t->field_count > 0; }

// Elements of a fixed array in place: count from its prefix (capped by the capacity) or the capacity.
static u32 fixed_count(const FieldDesc* f, const u8* p) {
    // When items_offset is non-zero, a u32 count sits at the start of the field, read by memcpy
    // because the field may be unaligned. For example, capacity 8 with a stored 12 walks 8
    // elements.
    u32 count = (u32)f->capacity;
    if (f->items_offset) {
        u32 n;
        memcpy(&n, p, 4);
        count = KX_MIN(count, n);
    }
    return count;
}

// The count prefix is part of a fixed array's bytes, so the span tests treat prefix and items as
// one range.
u32 reflect_field_extent(const FieldDesc* f) {
    return f->kind == FIELD_KIND_FIXED_ARRAY ? f->size + f->items_offset : f->size;
}

// ---------------------------------------------------------------------------------------------
// Deep copy

static void deep_copy_type(const TypeDesc* type, u8* value, Allocator* target, TypePath* path);

static void deep_copy_field(const FieldDesc* f, u8* base, Allocator* target, TypePath* path) {
    u8* p = base + f->offset;
    switch (f->kind) {
        case FIELD_KIND_ARRAY: {
            // Static arrays hold their elements inline and own nothing apart; only DynArray fields
            // are walked.
            if (!f->is_dynamic_array) return;
            DynArray* d = (DynArray*)p;
            u32 stride = dyn_elem_stride(f);
            // The bytes are copied first and the elements are then walked in the copy. Nested
            // owned storage is replaced in the new block and the source value stays untouched.
            if (d->data && d->count && stride) {
                u64 bytes = (u64)d->count * stride;
                void* copy = allocator_alloc(target, bytes, dyn_elem_align(f), 1);
                memcpy(copy, d->data, bytes);
                // The copy is exactly count elements long, so capacity shrinks to match.
                d->capacity = d->count;
                d->data = copy;
                if (has_fields(f->type))
                    for (u32 i = 0; i < d->count; ++i) deep_copy_type(f->type, (u8*)copy + (u64)i * stride, target, path);
            }
            // Set even for an empty array, so any later growth or free goes to the target
            // allocator and not to the source's.
            d->allocator = target;
            return;
        }
        case FIELD_KIND_FIXED_ARRAY: {
            if (!has_fields(f->type)) return;
            u32 n = fixed_count(f, p);
            // Elements start after the count prefix, each one type size apart, and only the
            // counted ones are walked.
            for (u32 i = 0; i < n; ++i) deep_copy_type(f->type, p + f->items_offset + (u64)i * f->type->size, target, path);
            return;
        }
        case FIELD_KIND_STRUCT: {
            // An inline struct shares the value's bytes; only its own owned fields need copying.
            if (!f->is_pointer) {
                if (has_fields(f->type)) deep_copy_type(f->type, p, target, path);
                return;
            }
            u8* blob;
            memcpy(&blob, p, sizeof blob);
            if (!blob) return;
            u32 len;
            // The blob's total length is the u32 at byte 8 of the blob, so the whole blob, header
            // included, is duplicated with 16-byte alignment and the field is repointed to the
            // copy.
            memcpy(&len, blob + 8, 4);
            u8* copy = (u8*)allocator_alloc(target, len, 16, 1);
            memcpy(copy, blob, len);
            memcpy(p, &copy, sizeof copy);
            return;
        }
        default: return;
    }
}

static void deep_copy_type(const TypeDesc* type, u8* value, Allocator* target, TypePath* path) {
    // A refused enter (recursion or depth) leaves the value as it is; enter and leave stay paired.
    if (!type_path_enter(path, type)) return;
    for (u32 i = 0; i < type->field_count; ++i) deep_copy_field(&type->fields[i], value, target, path);
    type_path_leave(path);
}

void reflect_deep_copy_value(const TypeDesc* type, void* value, Allocator* target) {
    TypePath path;
    path.depth = 0;
    if (type) deep_copy_type(type, (u8*)value, target, &path);
}

void reflect_deep_copy_field(const TypeDesc* owner, const FieldDesc* f, void* base, Allocator* target) {
    TypePath path;
    path.depth = 0;
    // The owner is put on the path first, so a field whose type is the owner itself is not entered
    // again.
    if (owner) type_path_enter(&path, owner);
    deep_copy_field(f, (u8*)base, target, &path);
}

// ---------------------------------------------------------------------------------------------
// Free

static void free_type(const TypeDesc* type, u8* value, Allocator* fallback, TypePath* path);

static void free_field(const FieldDesc* f, u8* base, Allocator* fallback, TypePath* path) {
    u8* p = base + f->offset;
    switch (f->kind) {
        case FIELD_KIND_ARRAY: {
            if (!f->is_dynamic_array) return;
            DynArray* d = (DynArray*)p;
            if (!d->data) return;
            u32 stride = dyn_elem_stride(f);
            // Elements are released before the block that holds them, since their owned storage is
            // reachable only through it.
            if (has_fields(f->type))
                for (u32 i = 0; i < d->count; ++i) free_type(f->type, (u8*)d->data + (u64)i * stride, fallback, path);
            // The array's own allocator wins. With neither allocator the block is not freed, but
            // the fields are still cleared so nothing points at it.
            Allocator* a = d->allocator ? d->allocator : fallback;
            if (a) allocator_free(a, d->data);
            d->data = nullptr;
            d->capacity = 0;
            d->count = 0;
            return;
        }
        case FIELD_KIND_FIXED_ARRAY: {
            if (!has_fields(f->type)) return;
            u32 n = fixed_count(f, p);
            for (u32 i = 0; i < n; ++i) free_type(f->type, p + f->items_offset + (u64)i * f->type->size, fallback, path);
            return;
        }
        case FIELD_KIND_STRUCT: {
            if (!f->is_pointer) {
                if (f->type) free_type(f->type, p, fallback, path);
                return;
            }
            void* blob;
            memcpy(&blob, p, sizeof blob);
            // Owned blob pointers are freed only through the fallback; the pointer is zeroed in
            // every case.
            if (blob && fallback) allocator_free(fallback, blob);
            memset(p, 0, sizeof blob);
            return;
        }
        default: return;
    }
}

static void free_type(const TypeDesc* type, u8* value, Allocator* fallback, TypePath* path) {
    if (!type_path_enter(path, type)) return;
    for (u32 i = 0; i < type->field_count; ++i) free_field(&type->fields[i], value, fallback, path);
    type_path_leave(path);
}

void reflect_free_field(const FieldDesc* f, void* base, Allocator* fallback) {
    TypePath path;
    path.depth = 0;
    free_field(f, (u8*)base, fallback, &path);
}

void reflect_free_value(const TypeDesc* type, void* value, Allocator* fallback) {
    TypePath path;
    path.depth = 0;
    if (type) free_type(type, (u8*)value, fallback, &path);
}

// ---------------------------------------------------------------------------------------------
// Span walks

static b32 span_contains(const PrefabFieldSpan* s, u64 start, u64 end) {
    // True only when the span covers all of [start, end); touching or partial overlap does not
    // count.
    return s->offset <= start && end <= (u64)s->offset + s->size;
}

static void free_outside(const TypeDesc* type, u8* value, u32 base, const PrefabFieldSpan* spans, u32 n,
                         Allocator* fallback, TypePath* path) {
    if (!type_path_enter(path, type)) return;
    for (u32 i = 0; i < type->field_count; ++i) {
        const FieldDesc* f = &type->fields[i];
        // start and end are offsets in the outermost value, so nested fields compare against the
        // same spans as top-level ones.
        u64 start = (u64)base + f->offset, end = start + reflect_field_extent(f);
        b32 covered = 0;
        for (u32 k = 0; k < n && !covered; ++k) covered = span_contains(&spans[k], start, end);
        // A field inside any span is left alone, since the override data occupying those bytes
        // keeps its storage.
        if (covered) continue;
        // A partly covered inline struct is split further with its own offset as the new base. Any
        // other uncovered field is freed whole, even if a span overlaps part of it.
        if (f->kind == FIELD_KIND_STRUCT && !f->is_pointer && has_fields(f->type))
            free_outside(f->type, value + f->offset, (u32)start, spans, n, fallback, path);
        else
            free_field(f, value, fallback, path);
    }
    type_path_leave(path);
}

void reflect_free_outside_spans(const TypeDesc* type, void* value, u32 base, const PrefabFieldSpan* spans, u32 span_count,
                                Allocator* fallback) {
    TypePath path;
    path.depth = 0;
    if (type) free_outside(type, (u8*)value, base, spans, span_count, fallback, &path);
}

static void visit_span(const TypeDesc* type, u8* value, u32 base, u32 so, u32 ss, Allocator* a, u32 mode,
                       TypePath* path) {
    if (!type_path_enter(path, type)) return;
    u64 span_end = (u64)so + ss;
    for (u32 i = 0; i < type->field_count; ++i) {
        const FieldDesc* f = &type->fields[i];
        u64 start = (u64)base + f->offset, end = start + reflect_field_extent(f);
        // Half-open overlap test. Span 8..24 against a field at 24 with extent 8 does not overlap,
        // so it is skipped.
        if (!(start < span_end && so < end)) continue;
        // Wholly inside: the field is freed or deep-copied as a unit. Partly inside: only an
        // inline struct is entered to find the fields that fit, and other partly covered fields
        // are left alone.
        if (so <= start && end <= span_end) {
            if (mode == REFLECT_SPAN_FREE) free_field(f, value, a, path);
            else deep_copy_field(f, value, a, path);
        } else if (f->kind == FIELD_KIND_STRUCT && !f->is_pointer && f->type) {
            visit_span(f->type, value + f->offset, (u32)start, so, ss, a, mode, path);
        }
    }
    type_path_leave(path);
}

void reflect_visit_span(const TypeDesc* type, void* value, u32 base, u32 span_offset, u32 span_size, Allocator* a,
                        u32 mode) {
    TypePath path;
    path.depth = 0;
    if (type) visit_span(type, (u8*)value, base, span_offset, span_size, a, mode, &path);
}

// ---------------------------------------------------------------------------------------------
// Prefab references

void prefab_resolve_ref(PrefabRefKey* out, const PrefabEntityResolver* r, EcsEntity e) {
    out->kind = PREFAB_REF_NONE;
    out->key = 0;
    // A dead or zero reference has no identity to compare, so it stays NONE with key 0.
    if (e == 0 || !ecs_entity_is_alive(r->world, e)) return;
    out->kind = PREFAB_REF_PART;
    // The root is tested before the map or the component, so it always maps to root_sid, even if
    // it also carries a part entry.
    if (e == r->root) {
        out->key = r->root_sid;
        return;
    }
    if (r->map) {
        u32 i = hash_index_find(r->map, &e);
        if (i != HASH_MAP_NONE) {
            out->key = r->pairs[i].template_sid;
            return;
        }
    } else if (r->prefab_part) {
        // The part must belong to this root; a part of another instance falls through to OTHER.
        const EcsPrefabPart* part = (const EcsPrefabPart*)ecs_get(r->world, e, r->prefab_part);
        if (part && part->root == r->root) {
            out->key = part->template_sid;
            return;
        }
    }
    out->kind = PREFAB_REF_OTHER;
    out->key = e;
}

EcsEntity prefab_remap_entity(const PrefabRemapContext* ctx, EcsEntity template_entity) {
    PrefabEntityResolver r = {};
    r.world = ctx->template_world;
    r.root = ctx->template_root;
    r.prefab_part = ctx->prefab_part;
    r.root_sid = ctx->root_sid;
    PrefabRefKey k;
    prefab_resolve_ref(&k, &r, template_entity);
    // Only references to parts of the template come back: NONE and OTHER both give 0, which clears
    // references that leave the prefab.
    if (k.kind != PREFAB_REF_PART) return 0;
    // Either test picks the instance root, so a part whose stable id equals root_sid also lands on
    // the root.
    if (template_entity == ctx->template_root || k.key == ctx->root_sid) return ctx->instance_root;
    if (!ctx->part_map) return 0;
    // Every other part is looked up by its template stable id in the instance's part map; a part
    // missing from the instance gives 0.
    u32 i = hash_map_find(ctx->part_map, &k.key);
    return i == HASH_MAP_NONE ? 0 : ((const PrefabPartMapEntry*)hash_map_entry(ctx->part_map, i))->entity;
}

static void remap_type(const PrefabRemapContext* ctx, const TypeDesc* type, u8* value, TypePath* path);

static void remap_elements(const PrefabRemapContext* ctx, const FieldDesc* f, u8* elements, u32 count, TypePath* path) {
    if (f->elem_kind == FIELD_KIND_ENTITY_REF) {
        for (u32 i = 0; i < count; ++i) {
            u64 e;
            // Entity references are 8-byte slots accessed by memcpy, so element storage need not
            // be aligned.
            memcpy(&e, elements + (u64)i * 8, 8);
            e = prefab_remap_entity(ctx, e);
            memcpy(elements + (u64)i * 8, &e, 8);
        }
    } else if (has_fields(f->type)) {
        for (u32 i = 0; i < count; ++i) remap_type(ctx, f->type, elements + (u64)i * f->type->size, path);
    }
}

static void remap_field(const PrefabRemapContext* ctx, const TypeDesc* owner, const FieldDesc* f, u8* value,
                        TypePath* path) {
    u8* p = value + f->offset;
    switch (f->kind) {
        case FIELD_KIND_ENTITY_REF: {
            u64 e;
            memcpy(&e, p, 8);
            e = prefab_remap_entity(ctx, e);
            memcpy(p, &e, 8);
            return;
        }
        case FIELD_KIND_ARRAY: {
            if (!f->is_dynamic_array) return;
            DynArray* d = (DynArray*)p;
            if (d->data) remap_elements(ctx, f, (u8*)d->data, d->count, path);
            return;
        }
        // Fixed arrays remap only the counted elements after their prefix.
        case FIELD_KIND_FIXED_ARRAY: remap_elements(ctx, f, p + f->items_offset, fixed_count(f, p), path); return;
        case FIELD_KIND_STRUCT:
            if (!f->is_pointer && f->type) remap_type(ctx, f->type, p, path);
            return;
        case FIELD_KIND_UNION: {
            // Only the active variant is remapped, and only when it is a struct. It lies at the
            // field's own offset, and other variant kinds are left unchanged.
            const UnionVariant* m = blob_union_member(owner, f, value);
            if (m && m->kind == FIELD_KIND_STRUCT && m->type) remap_type(ctx, m->type, p, path);
            return;
        }
        default: return;
    }
}

static void remap_type(const PrefabRemapContext* ctx, const TypeDesc* type, u8* value, TypePath* path) {
    if (!type_path_enter(path, type)) return;
    for (u32 i = 0; i < type->field_count; ++i) remap_field(ctx, type, &type->fields[i], value, path);
    type_path_leave(path);
}

void prefab_remap_entity_refs(const PrefabRemapContext* ctx, const TypeDesc* type, void* value) {
    TypePath path;
    path.depth = 0;
    if (type) remap_type(ctx, type, (u8*)value, &path);
}

// The array field describes the elements, so a bare element buffer can be remapped without the
// value that holds it.
void prefab_remap_entity_elements(const PrefabRemapContext* ctx, const FieldDesc* array_field, void* elements, u32 count) {
    TypePath path;
    path.depth = 0;
    remap_elements(ctx, array_field, (u8*)elements, count, &path);
}
