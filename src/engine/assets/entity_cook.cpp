/*
 * Cooks parsed entity text into a scene chunk or prefab blob. Entities are grouped by their sorted
 * component set and prefab dependency into blocks, and each block stores its rows column by
 * column. References inside rows are rewritten as they are copied: asset paths become indices into
 * the chunk's dependency list, entity stable ids become internal (group, row) refs or indices into
 * an external id list, and handles are zeroed. The text entry points parse on a scratch arena,
 * cook_arenas opens the builder and temp allocator on other arenas, and scene_cook_chunk shares
 * one EntityCookContext (sid index, external ids, dependency paths) across every row it rewrites.
 */
#include "engine/assets/entity_cook.h"

#include <stddef.h>
#include <string.h>

#include "engine/assets/entity_text.h"
#include "lib/log.h"
#include "lib/thread_context.h"

// All three maps come from `temp`. The sid index keeps no entries of its own: it reads the
// caller's `sids` array, so that array must outlive the context and each slot must be filled
// before entity_cook_map_sid indexes it.
void entity_cook_context_init(EntityCookContext* ctx, BlobBuilder* builder, Allocator* temp, const EntityCookSid* sids,
                              u32 sid_capacity) {
    memset(ctx, 0, sizeof *ctx);
    ctx->builder = builder;
    hash_index_init(&ctx->sid_map, temp, hash_map_slots_for(sid_capacity), sizeof(EntityCookSid), hash_u64, hash_eq_ptr,
                    sids);
    hash_map_init(&ctx->external_sids, temp, 16, sizeof(u64), hash_u64, hash_eq_ptr);
    hash_map_init(&ctx->dep_paths, temp, 64, sizeof(HashBytesKey), hash_bytes, hash_eq_bytes);
}

// Keys on the stable id stored in sids[index]. It returns 0 when that id is indexed already, and
// the first entity keeps it, so refs to a repeated id resolve to the first holder.
b32 entity_cook_map_sid(EntityCookContext* ctx, u32 index) {
    const u64* key = &((const EntityCookSid*)ctx->sid_map.entries)[index].stable_id;
    if (hash_index_find(&ctx->sid_map, key) != HASH_MAP_NONE) return 0;
    hash_index_put(&ctx->sid_map, key, index);
    return 1;
}

// Stable id 0 stays 0. An id indexed in the chunk yields its stored internal encoding. Any other
// id is interned, so repeats share one slot, and comes back with bit 63 set over its intern index:
// the third distinct unknown id gives (1 << 63) | 2, matching its place in external_stable_ids.
u64 cook_encode_entity_ref(EntityCookContext* ctx, u64 stable_id) {
    if (stable_id == 0) return 0;
    u32 i = hash_index_find(&ctx->sid_map, &stable_id);
    if (i != HASH_MAP_NONE) return ((const EntityCookSid*)ctx->sid_map.entries)[i].encoded;
    u32 index = hash_map_intern(&ctx->external_sids, &stable_id, &stable_id, nullptr);
    return (1ull << 63) | index;
}

// The StringBlob offset is relative to the record itself, so the key points into the source bytes,
// which must stay alive until the dependency list is written. An empty path gives HASH_MAP_NONE.
u32 scene_cook_intern_path(EntityCookContext* ctx, const StringBlob* path) {
    // Values in entity text need not be aligned: read the record as bytes.
    StringBlob p;
    memcpy(&p, path, sizeof p);
    if (p.len == 0) return HASH_MAP_NONE;
    HashBytesKey key = {(const u8*)path + p.offset, p.len};
    return hash_map_intern(&ctx->dep_paths, &key, &key, nullptr);
}

// The path is read from `src` before `dst` is cleared, which matters when both are the same
// reference, as in the callback below. The 32-bit index is widened into the 8-byte handle, so an
// empty path stores HASH_MAP_NONE zero-extended.
void cook_intern_asset_ref(EntityCookContext* ctx, const BlobAssetRef* src_ref, BlobAssetRef* dst_ref) {
    u64 index = scene_cook_intern_path(ctx, (const StringBlob*)((const u8*)src_ref + offsetof(BlobAssetRef, path)));
    memset((u8*)dst_ref + offsetof(BlobAssetRef, path), 0, sizeof(StringBlob));
    memcpy((u8*)dst_ref + offsetof(BlobAssetRef, handle), &index, 8);
}

// Rewrites each asset ref in place for blob_walk_asset_refs.
void cook_intern_asset_ref_cb(BlobAssetRef* ref, void* ctx) { cook_intern_asset_ref((EntityCookContext*)ctx, ref, ref); }

// Copies the whole value first so fields needing no rewrite keep their bytes, then lets each field
// overwrite its own part.
static void rewrite_struct(EntityCookContext* ctx, const TypeDesc* n, const u8* s, u8* d) {
    memcpy(d, s, n->size);
    for (u32 i = 0; i < n->field_count; ++i) cook_rewrite_field(ctx, n, &n->fields[i], s, d);
}

// Expects `dst_elements` to hold a copy of the source already. Asset refs step by 24 bytes and
// entity refs by 8; struct elements step by their type size, and element types without fields are
// left as copied.
void cook_rewrite_elements(EntityCookContext* ctx, const FieldDesc* f, const void* src_elements, void* dst_elements,
                           u32 count) {
    const u8* src = (const u8*)src_elements;
    u8* dst = (u8*)dst_elements;
    if (f->elem_kind == FIELD_KIND_ASSET_REF) {
        for (u32 i = 0; i < count; ++i)
            cook_intern_asset_ref(ctx, (const BlobAssetRef*)(src + 24ull * i), (BlobAssetRef*)(dst + 24ull * i));
        return;
    }
    if (f->elem_kind == FIELD_KIND_ENTITY_REF) {
        for (u32 i = 0; i < count; ++i) {
            u64 k;
            memcpy(&k, src + 8ull * i, 8);
            u64 e = cook_encode_entity_ref(ctx, k);
            memcpy(dst + 8ull * i, &e, 8);
        }
        return;
    }
    const TypeDesc* n = f->type;
    if (!n || n->field_count == 0) return;
    for (u32 i = 0; i < count; ++i) rewrite_struct(ctx, n, src + (u64)n->size * i, dst + (u64)n->size * i);
}

// `s` and `d` point at this field inside the source and destination values. Every case works byte
// by byte through memcpy because entity text need not be aligned.
void cook_rewrite_field(EntityCookContext* ctx, const TypeDesc* type, const FieldDesc* f, const void* src_value,
                        void* dst_value) {
    const u8* s = (const u8*)src_value + f->offset;
    u8* d = (u8*)dst_value + f->offset;
    switch (f->kind) {
        // The array's offset is relative to the field, so its elements sit at s + a.offset. The
        // destination gets a fresh copy in the builder with its own relative offset.
        case FIELD_KIND_ARRAY: {
            BlobArray a;
            memcpy(&a, s, sizeof a);
            if (a.size == 0) {
                memset(d, 0, sizeof(BlobArray));
                return;
            }
            // A zero type_size leaves the whole size as the remainder, so a non-empty array
            // without an element size trips the assertion. For example, size 48 with type_size 24
            // gives count 2.
            u32 rem = a.type_size ? a.size % a.type_size : a.size;
            KX_ASSERTF(rem == 0, "assert triggered: BlobPtr size not aligned to type_size. Total %, Type Size %, Remained %",
                       fa_u32(a.size), fa_u32(a.type_size), fa_u32(rem));
            u32 count = a.size / a.type_size;
            // Asset refs are aligned to 4 and entity refs to 8. Struct elements use their type's
            // alignment, and any other element kind uses 1.
            u32 align = f->elem_kind == FIELD_KIND_ASSET_REF  ? 4
                        : f->elem_kind == FIELD_KIND_ENTITY_REF ? 8
                        : f->type                               ? f->type->align
                                                                : 1;
            u8* out = (u8*)blob_builder_alloc(ctx->builder, count * a.type_size, align, nullptr);
            BlobArray* da = (BlobArray*)d;
            blob_builder_set_ptr(ctx->builder, &da->offset, out);
            da->size = count * a.type_size;
            da->type_size = a.type_size;
            da->typehash = a.typehash;
            const u8* elements = s + a.offset;
            memcpy(out, elements, da->size);
            cook_rewrite_elements(ctx, f, elements, out, count);
            return;
        }
        // There are `capacity` elements at items_offset. When items_offset is nonzero, a u32 count
        // at the field's start clamps them: capacity 8 with a stored count of 3 rewrites 3
        // elements and leaves the rest as copied.
        case FIELD_KIND_FIXED_ARRAY: {
            u32 count = (u32)f->capacity;
            if (f->items_offset) {
                u32 n;
                memcpy(&n, s, 4);
                count = KX_MIN(count, n);
            }
            cook_rewrite_elements(ctx, f, s + f->items_offset, d + f->items_offset, count);
            return;
        }
        case FIELD_KIND_STRUCT: {
            // The pointer is a 4-byte relative offset, cleared in the destination first so that a
            // null or untyped pointer cooks to null. Otherwise the pointee is copied as a whole
            // blob asset, asset_size bytes from its header at 16-byte alignment, and its asset
            // refs are then rewritten inside the copy.
            if (f->is_pointer) {
                i32 off;
                memcpy(&off, s, 4);
                memset(d, 0, 4);
                if (off == 0 || !f->type) return;
                const u8* h = s + off;
                u64 size;
                memcpy(&size, h + offsetof(BlobAssetHeader, asset_size), 8);
                u32 n = (u32)size;
                u8* copy = (u8*)blob_builder_alloc(ctx->builder, n, 16, nullptr);
                blob_builder_set_ptr(ctx->builder, (i32*)d, copy);
                memcpy(copy, h, n);
                blob_walk_asset_refs(f->type, copy, cook_intern_asset_ref_cb, ctx);
                return;
            }
            if (f->type) rewrite_struct(ctx, f->type, s, d);
            return;
        }
        case FIELD_KIND_ENTITY_REF: {
            u64 k;
            memcpy(&k, s, 8);
            u64 e = cook_encode_entity_ref(ctx, k);
            memcpy(d, &e, 8);
            return;
        }
        // The cooked row holds zeros over the handle's f->size bytes.
        case FIELD_KIND_HANDLE: memset(d, 0, f->size); return;
        // The active member is chosen from the whole source value. Only struct and asset-ref
        // members are rewritten; other members, or no member, keep the copied bytes.
        case FIELD_KIND_UNION: {
            const UnionVariant* m = blob_union_member(type, f, src_value);
            if (!m) return;
            if (m->kind == FIELD_KIND_STRUCT && m->type) rewrite_struct(ctx, m->type, s, d);
            else if (m->kind == FIELD_KIND_ASSET_REF) cook_intern_asset_ref(ctx, (const BlobAssetRef*)s, (BlobAssetRef*)d);
            return;
        }
        case FIELD_KIND_ASSET_REF: cook_intern_asset_ref(ctx, (const BlobAssetRef*)s, (BlobAssetRef*)d); return;
        // Plain kinds keep the bytes copied earlier by the caller.
        default: return;
    }
}

// ---------------------------------------------------------------------------------------------
// The scene cook

namespace {

// Per-entity work: a slice of the shared hashes and positions arrays holding the entity's sorted,
// unique component hashes, plus its group and its row within that group.
struct CookEntity {
    u32 list_start;  // into CookWork::hashes / positions
    u32 list_count;
    u32 group;
    u32 dep;  // prefab dependency, DEP_INDEX_NONE
    u32 row;
};

// `entities` is used twice: first as the group's total, then reset and reused as the cursor that
// hands out rows.
struct CookGroup {
    HashComponentSetKey key;  // the sorted hashes of its first entity, count, prefab dependency
    u32 entities;
    u32 start;
};

// A zero result lets rows be copied without a rewrite pass.
u8 type_flags(const TypeDesc* t) {
    return (u8)((type_has_asset_refs(t) ? (u32)COLUMN_FLAG_ASSET_REFS : 0u) | (type_needs_deep_copy(t) ? (u32)COLUMN_FLAG_DEEP : 0u));
}

// Same as rewrite_struct without the copy, which the callers have already made.
void rewrite_row(EntityCookContext* ctx, const TypeDesc* t, const void* src, void* dst) {
    for (u32 i = 0; i < t->field_count; ++i) cook_rewrite_field(ctx, t, &t->fields[i], src, dst);
}

// The reflected type of a component or override entry, or null (with a WARN) when the hash names
// no registered type, the data is shorter than the type, or the value selects a union member over
// run-time data (a file cannot give a collider its terrain or mesh: loaded, it would point nowhere).
const TypeDesc* entry_type(u64 hash, const u8* data, u32 bytes, const char* what, u64 stable_id, const char* name) {
    // Only the low 32 bits of the stored hash are looked up, and the three checks run in this
    // order.
    const TypeDesc* t = type_table_get_by_hash((u32)hash);
    if (!t) {
        LOG_WARN("assets", "scene cook: % of type hash 0x% on entity % in % names no registered type; skipped", fa_cstr(what),
                 fa_hex((u32)hash), fa_u64(stable_id), fa_cstr(name));
        return nullptr;
    }
    if (bytes < t->size) {
        LOG_WARN("assets", "scene cook: % % on entity % in % holds % bytes of % needed; skipped", fa_cstr(what),
                 fa_cstr(t->name), fa_u64(stable_id), fa_cstr(name), fa_u32(bytes), fa_u32(t->size));
        return nullptr;
    }
    if (const char* member = type_value_runtime_member(t, data)) {
        LOG_WARN("assets", "scene cook: % % on entity % in % selects '%', which only the running program can fill; skipped",
                 fa_cstr(what), fa_cstr(t->name), fa_u64(stable_id), fa_cstr(name), fa_cstr(member));
        return nullptr;
    }
    return t;
}

}  // namespace

// Relies on the caller having checked that the type exists and the row has at least t->size bytes.
// Only t->size bytes are kept, in a 16-aligned row, and the field spans are copied as they stand.
void scene_cook_override(EntityCookContext* ctx, const PrefabOverrideBlob* source, PrefabOverrideBlob* target) {
    const TypeDesc* t = type_table_get_by_hash((u32)source->component_hash);
    target->target_sid = source->target_sid;
    target->component_hash = source->component_hash;
    target->data_size = t->size;
    target->flags = type_flags(t);
    u32 bytes = 0;
    const u8* src = BLOB_ARRAY_GET(u8, &source->row, &bytes);
    u8* row = (u8*)blob_builder_array(ctx->builder, &target->row, t->size, &u8_type, 16);
    memcpy(row, src, t->size);
    if (target->flags) rewrite_row(ctx, t, src, row);
    u32 spans = 0;
    const PrefabFieldSpan* s = BLOB_ARRAY_GET(PrefabFieldSpan, &source->spans, &spans);
    if (spans) {
        PrefabFieldSpan* out = (PrefabFieldSpan*)blob_builder_array(ctx->builder, &target->spans, spans, &PrefabFieldSpan_type, 4);
        memcpy(out, s, (u64)spans * sizeof *s);
    }
}

// Works in phases that depend on one another. Grouping fills `work`, the component lists and the
// dependency paths. Row placement fills `order` and `sids` and indexes the stable ids before any
// row is rewritten, so entity refs can resolve. Blocks and columns are written next, then prefab
// instances, then the dependency and external id lists collected along the way.
void scene_cook_chunk(const EntityChunkText* text, const char* name, BlobBuilder* b, Allocator* temp,
                      EntityChunkBlobAsset* chunk) {
    u32 n = 0;
    const EntityBlobAsset* entities = BLOB_ARRAY_GET(EntityBlobAsset, &text->entities, &n);
    u32 m = 0;
    // m, the total component count, bounds the shared hashes and positions arrays that every
    // entity's list slices into.
    for (u32 i = 0; i < n; ++i) {
        u32 c = 0;
        BLOB_ARRAY_GET(SceneComponentBlob, &entities[i].components, &c);
        m += c;
    }
    // Each buffer gets one extra element so that zero entities or components still ask for nonzero
    // sizes.
    CookEntity* work = (CookEntity*)allocator_alloc(temp, sizeof(CookEntity) * (n + 1), 8, 1);
    u64* hashes = (u64*)allocator_alloc(temp, 8ull * (m + 1), 8, 1);
    u32* positions = (u32*)allocator_alloc(temp, 4ull * (m + 1), 4, 1);
    EntityCookSid* sids = (EntityCookSid*)allocator_alloc(temp, sizeof(EntityCookSid) * (n + 1), 8, 1);
    EntityCookContext ctx;
    entity_cook_context_init(&ctx, b, temp, sids, n + 1);
    HashMap groups;
    hash_map_init(&groups, temp, 16, sizeof(CookGroup), hash_component_set, hash_eq_component_set);

    // Group the entities by sorted component set and prefab.
    u32 used = 0;
    for (u32 i = 0; i < n; ++i) {
        const EntityBlobAsset* e = &entities[i];
        CookEntity* w = &work[i];
        w->dep = DEP_INDEX_NONE;
        w->list_start = used;
        u32 c = 0;
        const SceneComponentBlob* comps = BLOB_ARRAY_GET(SceneComponentBlob, &e->components, &c);
        // This is an insertion sort into the entity's slice, with positions kept parallel as
        // component indices. Hashes [30, 10, 30, 20] give the list [10, 20, 30] and positions [1,
        // 3, 0]; the second 30 is dropped.
        for (u32 k = 0; k < c; ++k) {
            u64 h = comps[k].stable_type_hash;
            if (h == 0) continue;
            u32 bytes = 0;
            const u8* data = BLOB_ARRAY_GET(u8, &comps[k].data, &bytes);
            // A rejected component appears in no column and plays no part in the grouping.
            if (!entry_type(h, data, bytes, "component", e->stable_id, name)) continue;
            // Only the first prefab instance component sets the dependency, reading the path
            // record at the start of its data.
            if (h == ECS_PREFAB_INSTANCE_HASH && w->dep == DEP_INDEX_NONE) w->dep = scene_cook_intern_path(&ctx, (const StringBlob*)data);
            u64* list = hashes + w->list_start;
            u32 at = w->list_count;
            while (at > 0 && list[at - 1] > h) --at;
            if (at > 0 && list[at - 1] == h) continue;  // listed twice: the first entry holds
            memmove(list + at + 1, list + at, 8ull * (w->list_count - at));
            memmove(positions + w->list_start + at + 1, positions + w->list_start + at, 4ull * (w->list_count - at));
            list[at] = h;
            positions[w->list_start + at] = k;
            w->list_count++;
        }
        // Advancing `used` by the kept count keeps the slices contiguous.
        used += w->list_count;
        // The key shares the list memory in `hashes`. Interning returns an existing group or
        // appends a new one, so groups are numbered by first appearance.
        HashComponentSetKey key = {hashes + w->list_start, w->list_count, w->dep};
        CookGroup fresh = {key, 0, 0};
        w->group = hash_map_intern(&groups, &key, &fresh, nullptr);
        ((CookGroup*)hash_map_entry(&groups, w->group))->entities++;
    }

    // Place the rows: blocks in order of first appearance, rows in input order.
    u32 group_count = hash_map_count(&groups);
    u32 start = 0;
    // Turns the group totals into starting offsets: sizes 3, 1 and 2 give starts 0, 3 and 4.
    for (u32 g = 0; g < group_count; ++g) {
        CookGroup* cg = (CookGroup*)hash_map_entry(&groups, g);
        cg->start = start;
        start += cg->entities;
        cg->entities = 0;
    }
    u32* order = (u32*)allocator_alloc(temp, 4ull * (n + 1), 4, 1);
    u32 reused = 0;
    // Rows follow input order within a group, and `order` maps each block slot back to its entity.
    // sids[i] must be written before entity_cook_map_sid reads it.
    for (u32 i = 0; i < n; ++i) {
        CookGroup* cg = (CookGroup*)hash_map_entry(&groups, work[i].group);
        work[i].row = cg->entities++;
        order[cg->start + work[i].row] = i;
        sids[i] = EntityCookSid{entities[i].stable_id, entity_ref_internal(work[i].group, work[i].row)};
        if (!entity_cook_map_sid(&ctx, i)) reused++;
    }
    if (reused)
        LOG_WARN("assets", "scene cook: % entities in % reuse an earlier entity's stable id; refs to it resolve to the first",
                 fa_u32(reused), fa_cstr(name));
    chunk->entity_count = n;

    // Blocks, their stable ids and columns.
    if (group_count) {
        SceneChunkBlock* blocks = (SceneChunkBlock*)blob_builder_array(b, &chunk->blocks, group_count, &SceneChunkBlock_type, 4);
        for (u32 g = 0; g < group_count; ++g) {
            const CookGroup* cg = (const CookGroup*)hash_map_entry(&groups, g);
            SceneChunkBlock* blk = &blocks[g];
            blk->entity_count = cg->entities;
            blk->prefab_dep = cg->key.extra;
            u64* ids = (u64*)blob_builder_array(b, &blk->stable_ids, cg->entities, &u64_type, 8);
            for (u32 r = 0; r < cg->entities; ++r) ids[r] = entities[order[cg->start + r]].stable_id;
            // A block whose entities have no components gets stable ids but no columns.
            if (cg->key.count == 0) continue;
            SceneChunkColumn* cols = (SceneChunkColumn*)blob_builder_array(b, &blk->columns, cg->key.count, &SceneChunkColumn_type, 8);
            for (u32 c = 0; c < cg->key.count; ++c) {
                // Never null here, since grouping kept only hashes that entry_type accepted.
                const TypeDesc* t = type_table_get_by_hash((u32)cg->key.list[c]);
                SceneChunkColumn* col = &cols[c];
                col->stable_type_hash = cg->key.list[c];
                col->data_size = t->size;
                col->flags = type_flags(t);
                u8* rows = (u8*)blob_builder_array(b, &col->data, t->size * cg->entities, &u8_type, 16);
                for (u32 r = 0; r < cg->entities; ++r) {
                    u32 i = order[cg->start + r];
                    u32 c_count = 0;
                    const SceneComponentBlob* comps = BLOB_ARRAY_GET(SceneComponentBlob, &entities[i].components, &c_count);
                    u32 bytes = 0;
                    // Every entity in the group shares the group's sorted list, so slot c of its
                    // own positions names the component behind column c.
                    const u8* src = BLOB_ARRAY_GET(u8, &comps[positions[work[i].list_start + c]].data, &bytes);
                    u8* dst = rows + (u64)r * t->size;
                    memcpy(dst, src, t->size);
                    if (col->flags) rewrite_row(&ctx, t, src, dst);
                }
            }
        }
    }

    // Prefab instances: the edits of entities that instantiate a prefab.
    u32 instances = 0;
    // Entities with edits but no prefab dependency are marked with HASH_MAP_NONE as their group so
    // the second pass skips them. The group is no longer read once the blocks are written.
    for (u32 i = 0; i < n; ++i) {
        const EntityBlobAsset* e = &entities[i];
        u32 o = 0, r = 0, rc = 0;
        BLOB_ARRAY_GET(PrefabOverrideBlob, &e->overrides, &o);
        BLOB_ARRAY_GET(u64, &e->removed, &r);
        BLOB_ARRAY_GET(PrefabRemovedComponent, &e->removed_components, &rc);
        if (o + r + rc == 0) continue;
        if (work[i].dep == DEP_INDEX_NONE) {
            LOG_WARN("assets", "scene cook: entity % in % has overrides but no EcsPrefabInstance; they are dropped",
                     fa_u64(e->stable_id), fa_cstr(name));
            work[i].group = HASH_MAP_NONE;  // no instance record
            continue;
        }
        instances++;
    }
    if (instances) {
        PrefabInstanceBlob* out = (PrefabInstanceBlob*)blob_builder_array(b, &chunk->instances, instances, &PrefabInstanceBlob_type, 8);
        u32 at = 0;
        for (u32 i = 0; i < n; ++i) {
            const EntityBlobAsset* e = &entities[i];
            u32 o = 0, r = 0, rc = 0;
            const PrefabOverrideBlob* overrides = BLOB_ARRAY_GET(PrefabOverrideBlob, &e->overrides, &o);
            const u64* removed = BLOB_ARRAY_GET(u64, &e->removed, &r);
            const PrefabRemovedComponent* removed_components = BLOB_ARRAY_GET(PrefabRemovedComponent, &e->removed_components, &rc);
            // The same conditions as the counting pass, so `at` ends at `instances`.
            if (o + r + rc == 0 || work[i].group == HASH_MAP_NONE) continue;
            PrefabInstanceBlob* inst = &out[at++];
            inst->instance_sid = e->stable_id;
            inst->prefab_dep = work[i].dep;
            // Counts the overrides whose entry type checks pass, with warnings for the rest; this
            // count sizes the override array.
            u32 known = 0;
            for (u32 k = 0; k < o; ++k) {
                u32 bytes = 0;
                const u8* row = BLOB_ARRAY_GET(u8, &overrides[k].row, &bytes);
                if (overrides[k].component_hash &&
                    entry_type(overrides[k].component_hash, row, bytes, "override", e->stable_id, name))
                    known++;
            }
            if (known) {
                PrefabOverrideBlob* dst = (PrefabOverrideBlob*)blob_builder_array(b, &inst->overrides, known, &PrefabOverrideBlob_type, 8);
                u32 w = 0;
                for (u32 k = 0; k < o; ++k) {
                    u32 bytes = 0;
                    BLOB_ARRAY_GET(u8, &overrides[k].row, &bytes);
                    const TypeDesc* t = type_table_get_by_hash((u32)overrides[k].component_hash);
                    if (t && bytes >= t->size) scene_cook_override(&ctx, &overrides[k], &dst[w++]);
                }
            }
            // Removed ids are copied verbatim; removed components take 16 bytes each.
            if (r) memcpy(blob_builder_array(b, &inst->removed, r, &u64_type, 8), removed, 8ull * r);
            if (rc)
                memcpy(blob_builder_array(b, &inst->removed_components, rc, &PrefabRemovedComponent_type, 8), removed_components,
                       16ull * rc);
        }
    }

    // Dependencies, external stable ids and the header.
    u32 deps = hash_map_count(&ctx.dep_paths);
    if (deps) {
        StringBlob* paths = (StringBlob*)blob_builder_array(b, &chunk->header.dependencies, deps, &StringBlob_type, 4);
        for (u32 i = 0; i < deps; ++i) {
            const HashBytesKey* k = (const HashBytesKey*)hash_map_entry(&ctx.dep_paths, i);
            blob_builder_string(b, &paths[i], (const char*)k->data, k->len);
        }
    }
    u32 ext = hash_map_count(&ctx.external_sids);
    // External ids are listed in intern order, which matches the low bits of their encoded refs.
    if (ext) memcpy(blob_builder_array(b, &chunk->external_stable_ids, ext, &u64_type, 8), ctx.external_sids.entries.data, 8ull * ext);
    chunk->header.magic = BLOB_ASSET_MAGIC;
    chunk->header.version = BLOB_ASSET_VERSION;
    // Set even when there are no dependencies, so an empty list still carries its element size and
    // type.
    chunk->header.dependencies.type_size = 8;
    chunk->header.dependencies.typehash = fnv1a32_cstr("StringBlob");
}

// The builder's arena (not in_use) and the temporary allocator (not the builder's), both left open.
static void cook_arenas(Arena* in_use, BlobBuilder* b, Allocator* temp) {
    Allocator busy;
    if (in_use) allocator_from_arena(&busy, in_use);
    // Excludes `in_use` from the scratch choice, so the builder does not write over the arena
    // holding the parsed text.
    blob_builder_open(b, tctx_scratch(in_use ? &busy : nullptr), 0);
    Allocator builder_arena;
    allocator_from_arena(&builder_arena, b->scratch.arena);
    // The temp arena is chosen apart from the builder's own arena. Its scope is begun but never
    // ended here.
    Arena* scratch = tctx_scratch(&builder_arena);
    TempScope scope;
    temp_begin(&scope, scratch);
    allocator_from_arena(temp, scratch);
}

void* entity_chunk_build(const EntityChunkText* text, const char* name, Arena* in_use, u32* out_size, Allocator* out) {
    BlobBuilder b;
    Allocator temp;
    cook_arenas(in_use, &b, &temp);
    // The chunk is allocated first, so its header leads the finished blob.
    EntityChunkBlobAsset* chunk = (EntityChunkBlobAsset*)blob_builder_alloc(&b, sizeof(EntityChunkBlobAsset), 8, nullptr);
    scene_cook_chunk(text, name, &b, &temp, chunk);
    void* blob = blob_builder_finish(&b, &chunk->header, "EntityChunkBlobAsset", out_size, out);
    return blob;
}

// A root is an entity with no EcsParent component. Three entities of which two are parented give
// one root, whose stable id is kept. With any other root count the error is logged and nothing is
// built.
void* prefab_cook(const EntityChunkText* text, const char* name, Arena* in_use, u32* out_size, Allocator* out) {
    u32 n = 0, roots = 0;
    u64 root_sid = 0;
    const EntityBlobAsset* entities = BLOB_ARRAY_GET(EntityBlobAsset, &text->entities, &n);
    for (u32 i = 0; i < n; ++i) {
        u32 c = 0;
        const SceneComponentBlob* comps = BLOB_ARRAY_GET(SceneComponentBlob, &entities[i].components, &c);
        b32 parented = 0;
        for (u32 k = 0; k < c && !parented; ++k) parented = comps[k].stable_type_hash == ECS_PARENT_HASH;
        if (!parented) {
            roots++;
            root_sid = entities[i].stable_id;
        }
    }
    if (roots != 1) {
        LOG_ERROR("assets", "prefab cook: % has % root entities (no EcsParent); a prefab has exactly one", fa_cstr(name),
                  fa_u32(roots));
        return nullptr;
    }
    BlobBuilder b;
    Allocator temp;
    cook_arenas(in_use, &b, &temp);
    PrefabBlobAsset* prefab = (PrefabBlobAsset*)blob_builder_alloc(&b, sizeof(PrefabBlobAsset), 8, nullptr);
    scene_cook_chunk(text, name, &b, &temp, &prefab->chunk);
    prefab->root_sid = root_sid;
    return blob_builder_finish(&b, &prefab->chunk.header, "PrefabBlobAsset", out_size, out);
}

// Parses entity text on the first scratch arena; the scope stays open on success, as the cook's
// result allocator may draw on the same arena.
static const EntityChunkText* read_entity_text(const char* text, u32 length, BlobBuilder* b, Arena** arena) {
    *arena = tctx_scratch(nullptr);
    // The parsed text lives on this arena, and the builder is opened on it as well. The scope ends
    // only on failure; on success, the arena is passed as `in_use` so the cook works elsewhere.
    TempScope scope;
    temp_begin(&scope, *arena);
    blob_builder_open(b, *arena, 0);
    EntityChunkText* root = nullptr;
    if (!entity_blob_from_text(String{text, length}, &root, nullptr, b)) {
        temp_end(&scope);
        return nullptr;
    }
    return root;
}

// Returns null when the text does not parse or the prefab cook rejects it.
void* prefab_cook_from_text(const char* path, const char* text, u32 length, u32* out_size, Allocator* out) {
    BlobBuilder b;
    Arena* arena = nullptr;
    const EntityChunkText* root = read_entity_text(text, length, &b, &arena);
    return root ? prefab_cook(root, path, arena, out_size, out) : nullptr;
}

// Returns null when the text does not parse; otherwise it cooks the text into a scene chunk.
void* entity_text_cook(const char* path, const char* text, u32 length, u32* out_size, Allocator* out) {
    BlobBuilder b;
    Arena* arena = nullptr;
    const EntityChunkText* root = read_entity_text(text, length, &b, &arena);
    return root ? entity_chunk_build(root, path, arena, out_size, out) : nullptr;
}
