/*
 * Compares a live prefab instance with its template, component by component: changed components
 * become byte spans, components present only on the template become removals, and non-root
 * components present only on the live entity are recorded whole. prefab_diff_entity walks the live
 * entity's table and then the template's, and asks prefab_diff_spans for the fields that differ.
 * Field equality recurses through prefab_field_equal, prefab_value_equal and prefab_struct_equal.
 * Entity references are resolved through the state's two resolvers. The file also groups the
 * scene's parts by instance root with a two-pass counting sort, and collects a breadth-first
 * subtree from parent links.
 */
#include "engine/scene/prefab_diff.h"

#include <stddef.h>
#include <string.h>

#include "engine/ecs/transform/ecs_transform.h"
#include "engine/scene/scene_saveable.h"

// Zeroing first also clears both resolvers; the four lists then take small starting capacities
// from `a`.
void prefab_diff_state_init(PrefabDiffState* d, Scene* s, EcsWorld* template_world, Allocator* a) {
    memset(d, 0, sizeof *d);
    d->scene = s;
    d->template_world = template_world;
    dyn_array_init(&d->changed, a, 32, sizeof(PrefabChangedComponent), 0);
    dyn_array_init(&d->spans, a, 64, sizeof(PrefabFieldSpan), 0);
    dyn_array_init(&d->removed_components, a, 8, sizeof(PrefabRemovedComponent), 0);
    dyn_array_init(&d->removed_parts, a, 8, sizeof(u64), 0);
}

// SceneEntityTag and EcsPrefabInstance are skipped only on non-root entities. On the root they
// pass here and are dropped as structural by skipped().
b32 prefab_diff_skips_component(Scene* s, const EcsComponentInfo* info, const TypeDesc* type, b32 is_root) {
    if (!info || !type) return 1;
    if (!scene_component_saveable(s, info, type)) return 1;
    u64 h = info->name_hash;
    if (h == fnv1a32_cstr("EcsStableId") || h == fnv1a32_cstr("SceneIdx") || h == fnv1a32_cstr("EcsPrefabPart"))
        return 1;
    if (!is_root && (h == fnv1a32_cstr("SceneEntityTag") || h == fnv1a32_cstr("EcsPrefabInstance"))) return 1;
    return scene_list_has(&s->derived, h);
}

// The component of the same type-name hash on `e` in `w`, or 0.
static u64 same_component(EcsWorld* w, EcsEntity e, u64 hash) {
    // The lookup goes by name hash, so component ids may differ between the two worlds. A null
    // world or entity 0 gives 0.
    if (!w || !e) return 0;
    EcsComponentId id = ecs_component_find_by_hash(w, (u32)hash);
    return id && ecs_has(w, e, id) ? id : 0;
}

// On the root, structural components are also dropped, since they place the root in its scene. The
// out pointers are written only when this returns 0.
static b32 skipped(PrefabDiffState* d, EcsWorld* w, u64 id, b32 is_root, EcsComponentInfo** out_info,
                   const TypeDesc** out_type) {
    EcsComponentInfo* info = ecs_component_info(w, id);
    const TypeDesc* type = info ? ecs_component_type(w, id) : nullptr;
    if (prefab_diff_skips_component(d->scene, info, type, is_root)) return 1;
    if (is_root && prefab_is_structural_component(info->name_hash)) return 1;
    *out_info = info;
    *out_type = type;
    return 0;
}

// A component found on both sides is recorded only when at least one span differs. A component
// found only on the live side is recorded whole (span_count 0), except on the root, where it is
// dropped. A component found only on the template side becomes a removal in the second loop. With
// template_entity 0, every kept non-root component is recorded whole and no removals are made.
void prefab_diff_entity(PrefabDiffState* d, u64 target_sid, EcsEntity live, EcsEntity template_entity, b32 is_root) {
    EcsWorld* w = d->scene->world;
    EcsWorld* tw = d->template_world;
    EcsEntityRecord* rec = ecs_entity_record(w, live);
    EcsTable* t = rec ? rec->table : nullptr;
    for (i32 i = 0; t && i < t->id_count; ++i) {
        EcsComponentInfo* info;
        const TypeDesc* type;
        if (skipped(d, w, t->ids[i], is_root, &info, &type)) continue;
        u64 tid = template_entity ? same_component(tw, template_entity, info->name_hash) : 0;
        if (is_root && !tid) continue;
        PrefabChangedComponent c = {target_sid, live, t->ids[i], d->spans.count, 0};
        if (tid) {
            const void* lv = info->size ? ecs_get(w, live, t->ids[i]) : nullptr;
            const void* tv = info->size ? ecs_get(tw, template_entity, tid) : nullptr;
            // A zero-size component has no value to compare, so when both sides have it, it counts
            // as unchanged.
            if (!lv || !tv) continue;
            // Passing c.first_span as walk_first stops this walk from merging into the previous
            // component's last span. Example: spans.count is 10, and u32 fields at offsets 0 and 4
            // both differ; this appends one span {0, 8}, so span_count is 1.
            prefab_diff_spans(d->resolvers, type, lv, tv, 0, &d->spans, c.first_span);
            c.span_count = d->spans.count - c.first_span;
            if (!c.span_count) continue;
        }
        dyn_array_append(&d->changed, &c, sizeof c);
    }
    if (!template_entity) return;
    EcsEntityRecord* trec = ecs_entity_record(tw, template_entity);
    EcsTable* tt = trec ? trec->table : nullptr;
    for (i32 i = 0; tt && i < tt->id_count; ++i) {
        EcsComponentInfo* info;
        const TypeDesc* type;
        if (skipped(d, tw, tt->ids[i], is_root, &info, &type)) continue;
        if (same_component(w, live, info->name_hash)) continue;
        PrefabRemovedComponent r = {target_sid, info->name_hash};
        dyn_array_append(&d->removed_components, &r, sizeof r);
    }
}

// Blob headers, handles and no_save fields are never compared. Inline structs with reflected
// fields are walked recursively with their offset added to `base`, so every span offset is
// measured from the outermost component. A differing leaf field contributes its whole extent.
void prefab_diff_spans(const PrefabEntityResolver* resolvers, const TypeDesc* type, const void* live, const void* tmpl,
                       u32 base, DynArray* spans, u32 walk_first) {
    const u8* l = (const u8*)live;
    const u8* t = (const u8*)tmpl;
    for (u32 i = 0; i < type->field_count; ++i) {
        const FieldDesc* f = &type->fields[i];
        if (f->kind == FIELD_KIND_BLOB_HEADER || f->kind == FIELD_KIND_HANDLE || f->no_save) continue;
        if (f->kind == FIELD_KIND_STRUCT && !f->is_pointer && f->type && f->type->field_count) {
            prefab_diff_spans(resolvers, f->type, l + f->offset, t + f->offset, base + f->offset, spans, walk_first);
            continue;
        }
        if (prefab_field_equal(resolvers, f, l + f->offset, t + f->offset)) continue;
        PrefabFieldSpan s = {base + f->offset, reflect_field_extent(f)};
        // Only a span from this walk may be extended. A gap from padding or from an equal field
        // keeps spans apart: {0,4} and {8,4} do not merge.
        if (spans->count > walk_first) {
            PrefabFieldSpan* last = DYN_ARRAY_AT(PrefabFieldSpan, spans, spans->count - 1);
            if (last->offset + last->size == s.offset) {
                last->size += s.size;
                continue;
            }
        }
        dyn_array_append(spans, &s, sizeof s);
    }
}

// Gives the byte step between dynamic-array elements. A result of 0 means the elements cannot be
// stepped through, and arrays of equal count are then treated as equal.
static u32 elem_stride(const FieldDesc* f) {
    if (f->elem_kind == FIELD_KIND_ASSET_REF) return sizeof(BlobAssetRef);
    if (f->type && f->type->size) return f->type->size;
    if (f->elem_kind == FIELD_KIND_ENTITY_REF) return 8;
    return 0;
}

b32 prefab_field_equal(const PrefabEntityResolver* resolvers, const FieldDesc* f, const void* live, const void* tmpl) {
    const u8* l = (const u8*)live;
    const u8* t = (const u8*)tmpl;
    switch (f->kind) {
        // A fixed string holds a u32 length followed by its text, and only the used text is
        // compared, capped at the capacity. Example: with size 36 and both lengths 5, 5 bytes are
        // compared; a length of 100 is capped at 32.
        case FIELD_KIND_FIXED_STRING: {
            u32 ll, tl;
            memcpy(&ll, l, 4);
            memcpy(&tl, t, 4);
            if (ll != tl) return 0;
            u32 n = KX_MIN(ll, f->size > 4 ? f->size - 4 : 0u);
            return memcmp(l + 4, t + 4, n) == 0;
        }
        case FIELD_KIND_ARRAY: {
            if (!f->is_dynamic_array) return memcmp(l, t, f->size) == 0;
            const DynArray* ld = (const DynArray*)l;
            const DynArray* td = (const DynArray*)t;
            if (ld->count != td->count) return 0;
            u32 stride = elem_stride(f);
            if (!stride || !ld->count) return 1;
            for (u32 i = 0; i < ld->count; ++i)
                if (!prefab_value_equal(resolvers, f->elem_kind, f->type, (const u8*)ld->data + (u64)i * stride,
                                        (const u8*)td->data + (u64)i * stride))
                    return 0;
            return 1;
        }
        case FIELD_KIND_FIXED_ARRAY: {
            // A nonzero items_offset means a u32 count leads the storage. The counts must match,
            // and only the first count elements (at most capacity) are compared, so unused slots
            // never make two values differ.
            if (!f->type || !f->type->size) return memcmp(l, t, reflect_field_extent(f)) == 0;
            u32 n = (u32)f->capacity;
            if (f->items_offset) {
                u32 lc, tc;
                memcpy(&lc, l, 4);
                memcpy(&tc, t, 4);
                if (lc != tc) return 0;
                n = KX_MIN(n, lc);
            }
            for (u32 i = 0; i < n; ++i) {
                u64 at = f->items_offset + (u64)i * f->type->size;
                if (!prefab_value_equal(resolvers, f->elem_kind, f->type, l + at, t + at)) return 0;
            }
            return 1;
        }
        case FIELD_KIND_STRUCT: {
            // A pointer field compares what it points at: two null pointers are equal, and one
            // null pointer is not.
            if (!f->type) return memcmp(l, t, f->size) == 0;
            if (!f->is_pointer) return prefab_struct_equal(resolvers, f->type, l, t);
            const u8 *lp, *tp;
            memcpy(&lp, l, sizeof lp);
            memcpy(&tp, t, sizeof tp);
            if (!lp || !tp) return lp == tp;
            return prefab_struct_equal(resolvers, f->type, lp, tp);
        }
        case FIELD_KIND_ASSET_REF:
        case FIELD_KIND_ENTITY_REF:
            return prefab_value_equal(resolvers, f->kind, f->type, l, t);
        case FIELD_KIND_HANDLE:
            return 1;
        default:
            return memcmp(l, t, f->size) == 0;
    }
}

// Entity references are resolved on each side by that side's resolver and compare by resolved kind
// and key, not by entity id. Asset references compare only their handle. Any other value is
// compared as a reflected struct or bytewise over the nested size; with no nested type it always
// counts as equal.
b32 prefab_value_equal(const PrefabEntityResolver* resolvers, u32 kind, const TypeDesc* nested, const void* live,
                       const void* tmpl) {
    if (kind == FIELD_KIND_ENTITY_REF) {
        EcsEntity le, te;
        memcpy(&le, live, 8);
        memcpy(&te, tmpl, 8);
        PrefabRefKey a, b;
        prefab_resolve_ref(&a, &resolvers[0], le);
        prefab_resolve_ref(&b, &resolvers[1], te);
        return a.kind == b.kind && a.key == b.key;
    }
    if (kind == FIELD_KIND_ASSET_REF) {
        u64 lh, th;
        memcpy(&lh, (const u8*)live + offsetof(BlobAssetRef, handle), 8);
        memcpy(&th, (const u8*)tmpl + offsetof(BlobAssetRef, handle), 8);
        return lh == th;
    }
    if (nested && nested->field_count) return prefab_struct_equal(resolvers, nested, live, tmpl);
    return !nested || memcmp(live, tmpl, nested->size) == 0;
}

b32 prefab_struct_equal(const PrefabEntityResolver* resolvers, const TypeDesc* type, const void* live, const void* tmpl) {
    for (u32 i = 0; i < type->field_count; ++i) {
        const FieldDesc* f = &type->fields[i];
        if (f->no_save) continue;
        if (!prefab_field_equal(resolvers, f, (const u8*)live + f->offset, (const u8*)tmpl + f->offset)) return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Parts by root and subtrees

static u32 query_count(EcsQuery* q) {
    u32 n = 0;
    EcsIter it;
    ecs_iter_init(&it, q);
    while (ecs_iter_next(&it)) n += it.count;
    return n;
}

// This is a counting sort. Pass 0 interns one group per root and counts its parts; the groups then
// get running offsets as `first`, and their counts are reset. Pass 1 writes each part at first +
// count. Example: roots A, B, A in query order, with A first in the map, give A first 0 and B
// first 2, and pass 1 fills parts[0], parts[2], parts[1].
PrefabPartsByRoot* prefab_parts_by_root(Scene* s, Allocator* a) {
    PrefabPartsByRoot* p = (PrefabPartsByRoot*)allocator_alloc(a, sizeof *p, 8, 1);
    u32 n = query_count(&s->q_prefab_parts);
    hash_map_init(&p->map, a, hash_map_slots_for(n), sizeof(PrefabPartsGroup), hash_u64, hash_eq_ptr);
    p->parts = (EcsEntity*)allocator_alloc(a, sizeof(EcsEntity) * (n ? n : 1), 8, 1);
    p->part_count = n;
    for (u32 pass = 0; pass < 2; ++pass) {
        u32 placed = 0;
        EcsIter it;
        ecs_iter_init(&it, &s->q_prefab_parts);
        while (ecs_iter_next(&it)) {
            const EcsPrefabPart* parts = (const EcsPrefabPart*)ecs_iter_column(&it, 0);
            // placed < n keeps both passes within the n slots counted at the start.
            for (u32 r = 0; r < it.count && placed < n; ++r, ++placed) {
                PrefabPartsGroup g = {parts[r].root, 0, 0};
                PrefabPartsGroup* at = (PrefabPartsGroup*)hash_map_entry(&p->map, hash_map_intern(&p->map, &g.root, &g, nullptr));
                if (pass) p->parts[at->first + at->count] = it.entities[r];
                at->count++;
            }
        }
        if (pass) break;
        u32 first = 0;
        for (u32 g = 0; g < hash_map_count(&p->map); ++g) {
            PrefabPartsGroup* at = (PrefabPartsGroup*)hash_map_entry(&p->map, g);
            at->first = first;
            first += at->count;
            at->count = 0;
        }
    }
    return p;
}

const EcsEntity* prefab_parts_of(const PrefabPartsByRoot* p, EcsEntity root, u32* out_count) {
    *out_count = 0;
    u32 i = p ? hash_map_find(&p->map, &root) : HASH_MAP_NONE;
    if (i == HASH_MAP_NONE) return nullptr;
    const PrefabPartsGroup* g = (const PrefabPartsGroup*)hash_map_entry(&p->map, i);
    *out_count = g->count;
    return p->parts + g->first;
}

// Holds, for one parent, the head of a singly linked list of its children, threaded through the
// child and next arrays of scene_collect_subtree.
struct SubtreeHead {
    EcsEntity parent;
    u32 head;  // index into the child nodes; HASH_MAP_NONE: none
};

// First every child is linked under its parent by prepending, so each list runs in reverse query
// order. Then `out` is used as a queue starting at the root, and each entry's children are
// appended, which gives breadth-first order. Entities whose parent is null are never linked.
void scene_collect_subtree(Scene* s, EcsEntity root, DynArray* out, Allocator* a) {
    dyn_array_init(out, a, 64, sizeof(EcsEntity), 0);
    u32 n = query_count(&s->q_parents);
    EcsEntity* child = (EcsEntity*)allocator_alloc(a, sizeof(EcsEntity) * (n ? n : 1), 8, 1);
    u32* next = (u32*)allocator_alloc(a, sizeof(u32) * (n ? n : 1), 4, 1);
    HashMap heads;
    hash_map_init(&heads, a, hash_map_slots_for(n), sizeof(SubtreeHead), hash_u64, hash_eq_ptr);
    u32 nodes = 0;
    EcsIter it;
    ecs_iter_init(&it, &s->q_parents);
    while (ecs_iter_next(&it)) {
        const EcsParent* parents = (const EcsParent*)ecs_iter_column(&it, 0);
        for (u32 r = 0; r < it.count && nodes < n; ++r) {
            if (!parents[r].parent) continue;
            SubtreeHead h = {parents[r].parent, HASH_MAP_NONE};
            SubtreeHead* at = (SubtreeHead*)hash_map_entry(&heads, hash_map_intern(&heads, &h.parent, &h, nullptr));
            child[nodes] = it.entities[r];
            next[nodes] = at->head;
            at->head = nodes++;
        }
    }
    dyn_array_append(out, &root, sizeof root);
    // A parent loop cannot grow the list past every child plus the root.
    for (u32 i = 0; i < out->count && out->count <= nodes; ++i) {
        EcsEntity e = *DYN_ARRAY_AT(EcsEntity, out, i);
        u32 h = hash_map_find(&heads, &e);
        if (h == HASH_MAP_NONE) continue;
        for (u32 c = ((SubtreeHead*)hash_map_entry(&heads, h))->head; c != HASH_MAP_NONE && out->count <= nodes; c = next[c])
            dyn_array_append(out, &child[c], sizeof(EcsEntity));
    }
}
