/*
 * Flattens a loaded prefab and every prefab nested in it into one array of parts, without touching
 * a world. prefab_flatten_chunk walks the prefab recursively and registers one PrefabFlatChunk per
 * visited prefab and one part per row. An instance row and its nested prefab's root share a part,
 * and a linear-probing map from stable id to part index keeps ids unique and findable. Afterwards
 * components are copied chunk by chunk, outer first, and instance records are applied deepest
 * chunk first. Parents are then read from the EcsParent slot, and prefab_flatten_place_part
 * composes transforms into root space.
 */
#include "engine/scene/scene_prefab_flat.h"

#include <math.h>
#include <string.h>

#include "engine/assets/type_search.h"
#include "engine/scene/scene_spawn.h"
#include "lib/log.h"

// Marks an unused map slot; filling the map with 0xFF bytes makes every slot start as this value.
static const u32 kEmpty = 0xFFFFFFFFu;

// Seeds with the low 32 bits, then folds in the four bytes of the high half with the FNV prime.
// For an id whose high half is 0, each step xors in 0, so the result is the low half times
// 16777619 to the fourth power, mod 2^32.
u32 prefab_flatten_hash_id(u64 id) {
    u32 h = (u32)id;
    u32 high = (u32)(id >> 32);
    for (u32 i = 0; i < 4; ++i) h = (h ^ ((high >> (8 * i)) & 0xFF)) * 16777619u;
    return h;
}

// A zero size becomes 1 so every request still gets its own allocation; every result is 16-byte
// aligned.
static void* flat_alloc(PrefabFlatState* st, u64 size) { return allocator_alloc(st->a, size ? size : 1, 16, 1); }

// Doubles a growable array (from 8 when empty), through the allocator.
static void grow(PrefabFlatState* st, void** items, u32* capacity, u32 item_size) {
    // Capacities go 8, 16, 32 and so on; the first allocation is fresh, and later ones reallocate
    // so the existing items move with the array.
    u32 next = *capacity ? *capacity * 2 : 8;
    void* moved = *items ? allocator_realloc(st->a, *items, (u64)next * item_size, 1) : flat_alloc(st, (u64)next * item_size);
    *items = moved;
    *capacity = next;
}

// Linear probing from the id's hash; the loop ends only because add_part keeps at least half the
// slots empty.
static void map_place(PrefabFlatState* st, u32 index) {
    u32 at = prefab_flatten_hash_id(st->parts[index].stable_id) & st->map_mask;
    while (st->map[at] != kEmpty) at = (at + 1) & st->map_mask;
    st->map[at] = index;
}

// Probes in the same order as map_place and stops at the first empty slot, returning -1; parts are
// never removed, so no probe chain has holes.
i32 prefab_flatten_find_part(const PrefabFlatState* st, u64 id) {
    for (u32 at = prefab_flatten_hash_id(id) & st->map_mask;; at = (at + 1) & st->map_mask) {
        u32 i = st->map[at];
        if (i == kEmpty) return -1;
        if (st->parts[i].stable_id == id) return (i32)i;
    }
}

u32 prefab_flatten_add_part(PrefabFlatState* st, u64 id) {
    i32 found = prefab_flatten_find_part(st, id);
    // A repeated id marks the whole flatten as failed but still returns the existing index, so the
    // caller's bookkeeping stays in range.
    if (found >= 0) {
        LOG_ERROR("scene", "prefab_flatten: two parts share the id %", fa_u64(id));
        st->failed = 1;
        return (u32)found;
    }
    // Keeps the map at most half full. With 64 slots, adding the 33rd part (part_count 32) gives
    // 66 > 64, so the map doubles to 128 slots. The old map is abandoned, not freed, and every
    // existing part is placed again because slot positions depend on the mask.
    if (2ull * (st->part_count + 1) > st->map_mask + 1ull) {
        u32 slots = (st->map_mask + 1) * 2;
        st->map = (u32*)flat_alloc(st, 4ull * slots);
        memset(st->map, 0xFF, 4ull * slots);
        st->map_mask = slots - 1;
        for (u32 i = 0; i < st->part_count; ++i) map_place(st, i);
    }
    if (st->part_count == st->part_capacity) grow(st, (void**)&st->parts, &st->part_capacity, sizeof(PrefabFlatPart));
    PrefabFlatPart* p = &st->parts[st->part_count];
    // Cleared explicitly; parent starts at -1 until the EcsParent slot is read in prefab_flatten.
    memset(p, 0, sizeof *p);
    p->stable_id = id;
    p->parent = -1;
    // Holds one pointer per slot, the two internal slots included; fill_columns and
    // apply_instances fill them in.
    p->components = (void**)flat_alloc(st, sizeof(void*) * st->slot_count);
    map_place(st, st->part_count);
    return st->part_count++;
}

u64 prefab_flatten_derive_id(const PrefabFlatChunk* chunk, u64 id) {
    // Applies the row id of each enclosing instance, innermost first, and stops below the top
    // chunk; for the top chunk the id comes back unchanged.
    for (const PrefabFlatChunk* c = chunk; c && c->parent; c = c->parent) id = prefab_derive_sid(id, c->instance_sid);
    return id;
}

const PrefabBlobAsset* prefab_flatten_resolve_dependency(PrefabFlatState* st, const PrefabFlatChunk* chunk, u32 index,
                                                         AssetHandle* out_handle) {
    // An index past dep_count is treated the same as an unloaded dependency.
    AssetHandle h = index < chunk->dep_count ? chunk->dep_handles[index] : 0;
    if (!h || !asset_is_ready(st->assets, h)) {
        LOG_ERROR("scene", "prefab_flatten: nested prefab (dependency %) is not loaded", fa_u32(index));
        return nullptr;
    }
    const AssetEntry* e = asset_get_entry(st->assets, h);
    if (!e || e->typehash != PREFAB_BLOB_TYPE_HASH) {
        LOG_ERROR("scene", "prefab_flatten: dependency % is not a PrefabBlobAsset", fa_u32(index));
        return nullptr;
    }
    *out_handle = h;
    return (const PrefabBlobAsset*)asset_get_blob(st->assets, h);
}

PrefabFlatChunk* prefab_flatten_chunk(PrefabFlatState* st, AssetHandle handle, PrefabFlatChunk* parent, u64 instance_sid,
                                      u32 root_part, u32 depth) {
    // Depth 0 is the top prefab, so nesting up to PREFAB_FLAT_MAX_DEPTH levels below it is
    // accepted.
    if (depth > PREFAB_FLAT_MAX_DEPTH) {
        LOG_ERROR("scene", "prefab_flatten: nesting deeper than % (a prefab containing itself?)", fa_u32(PREFAB_FLAT_MAX_DEPTH));
        st->failed = 1;
        return nullptr;
    }
    const PrefabBlobAsset* blob = (const PrefabBlobAsset*)asset_get_blob(st->assets, handle);
    const AssetEntry* entry = asset_get_entry(st->assets, handle);
    // A prefab is outside input: checked whole before anything is read from it.
    if (!blob || !entry || !prefab_blob_check(blob, entry->size, "prefab_flatten", entry->path)) {
        st->failed = 1;
        return nullptr;
    }
    PrefabFlatChunk* c = (PrefabFlatChunk*)flat_alloc(st, sizeof(PrefabFlatChunk));
    c->blob = blob;
    c->dep_handles = entry->dependency_handles;
    c->dep_count = entry->dependency_count;
    c->parent = parent;
    c->instance_sid = instance_sid;
    c->depth = depth;
    c->root_block = c->root_row = -1;
    u32 nb = 0;
    const SceneChunkBlock* blocks = BLOB_ARRAY_GET(SceneChunkBlock, &blob->chunk.blocks, &nb);
    // Holds the running row total per block, with entry nb holding the overall total, so a row's
    // flat index is block_first_row[b] + r. Example: blocks of 3 and 2 rows give 0, 3, 5.
    c->block_first_row = (u32*)flat_alloc(st, 4ull * (nb + 1));
    u32 rows = 0;
    for (u32 b = 0; b < nb; ++b) {
        c->block_first_row[b] = rows;
        u32 n = 0;
        const u64* ids = BLOB_ARRAY_GET(u64, &blocks[b].stable_ids, &n);
        // The root is the first row carrying root_sid in a block that is not itself a
        // nested-prefab instance block.
        for (u32 r = 0; r < n && c->root_block < 0; ++r) {
            if (ids[r] != blob->root_sid || blocks[b].prefab_dep != DEP_INDEX_NONE) continue;
            c->root_block = (i32)b;
            c->root_row = (i32)r;
        }
        rows += n;
    }
    c->block_first_row[nb] = rows;
    if (c->root_block < 0) {
        LOG_ERROR("scene", "prefab_flatten: % has no root entity", fa_cstr(entry->path));
        st->failed = 1;
        return nullptr;
    }
    c->row_part = (u32*)flat_alloc(st, 4ull * (rows + 1));
    c->row_chunk = (PrefabFlatChunk**)flat_alloc(st, sizeof(PrefabFlatChunk*) * (rows + 1));
    // The top chunk creates part 0 for its root. A nested chunk reuses the part of the instance
    // row that holds it, so that row and the nested root are a single part.
    c->root_part = parent ? root_part : prefab_flatten_add_part(st, blob->root_sid);
    for (u32 b = 0; b < nb; ++b) {
        u32 n = 0;
        const u64* ids = BLOB_ARRAY_GET(u64, &blocks[b].stable_ids, &n);
        for (u32 r = 0; r < n; ++r) {
            u32 at = c->block_first_row[b] + r;
            // Every other row gets a new part, keyed by the derived id in a nested chunk and by
            // the cooked id in the top chunk.
            if ((i32)b == c->root_block && (i32)r == c->root_row) c->row_part[at] = c->root_part;
            else c->row_part[at] = prefab_flatten_add_part(st, parent ? prefab_flatten_derive_id(c, ids[r]) : ids[r]);
        }
    }
    if (st->chunk_count == st->chunk_capacity) grow(st, (void**)&st->chunks, &st->chunk_capacity, sizeof(PrefabFlatChunk*));
    // Registered before its nested chunks are visited, so st->chunks lists every chunk ahead of
    // any chunk it contains; fill_columns depends on this order.
    st->chunks[st->chunk_count++] = c;
    for (u32 b = 0; b < nb && !st->failed; ++b) {
        if (blocks[b].prefab_dep == DEP_INDEX_NONE) continue;
        AssetHandle dep = 0;
        // Any missing or mistyped nested prefab fails the whole flatten.
        if (!prefab_flatten_resolve_dependency(st, c, blocks[b].prefab_dep, &dep)) {
            st->failed = 1;
            return nullptr;
        }
        u32 n = 0;
        const u64* ids = BLOB_ARRAY_GET(u64, &blocks[b].stable_ids, &n);
        for (u32 r = 0; r < n && !st->failed; ++r) {
            u32 at = c->block_first_row[b] + r;
            // Each row of an instance block is one instance of the dependency. Its row id becomes
            // the nested chunk's instance_sid, and its part becomes the nested root's part.
            c->row_chunk[at] = prefab_flatten_chunk(st, dep, c, ids[r], c->row_part[at], depth + 1);
        }
    }
    return c;
}

i32 prefab_flatten_resolve_entity_ref(const PrefabFlatState* st, const PrefabFlatChunk* chunk, u64 v) {
    // 0 is the cooked null reference.
    if (v == 0) return -1;
    if (v & ENTITY_REF_EXTERNAL_BIT) {
        u64 k = v & ~ENTITY_REF_EXTERNAL_BIT;
        u32 n = 0;
        const u64* ext = BLOB_ARRAY_GET(u64, &chunk->blob->chunk.external_stable_ids, &n);
        // External ids go through this chunk's instance chain and are looked up among all parts,
        // so they can reach parts made by other chunks; an index past the table resolves to none.
        return k < n ? prefab_flatten_find_part(st, prefab_flatten_derive_id(chunk, ext[k])) : -1;
    }
    // Internal references are stored plus 1, with the block in the high 32 bits and the row in the
    // low 32 bits. Example: (1 << 32) + 3 becomes block 1, row 2.
    u64 w = v - 1;
    u32 block = (u32)(w >> 32), row = (u32)w;
    u32 nb = 0;
    const SceneChunkBlock* blocks = BLOB_ARRAY_GET(SceneChunkBlock, &chunk->blob->chunk.blocks, &nb);
    if (block >= nb || row >= blocks[block].entity_count) return -1;
    return (i32)chunk->row_part[chunk->block_first_row[block] + row];
}

// Carries the chunk into the asset-reference walk callback.
struct FlatAssetUser {
    const PrefabFlatChunk* chunk;
};

// The reference may lie at 4-byte alignment (a level of a model reference, packed to 4): its
// handle is read and written as bytes.
static void resolve_asset_ref(BlobAssetRef* ref, void* user) {
    const PrefabFlatChunk* c = ((const FlatAssetUser*)user)->chunk;
    u8* at = (u8*)ref + offsetof(BlobAssetRef, handle);
    u64 handle;
    memcpy(&handle, at, 8);
    // The low 32 bits of the cooked handle are an index into the chunk's dependency handles; an
    // index out of range becomes handle 0.
    u32 index = (u32)handle;
    handle = index < c->dep_count ? c->dep_handles[index] : 0;
    memcpy(at, &handle, 8);
}

void prefab_flatten_fixup_value(PrefabFlatState* st, const PrefabFlatChunk* chunk, const TypeDesc* type, void* value,
                                b32 asset_refs) {
    // Asset references are rewritten only when the column or override flag says the value holds
    // them.
    if (asset_refs) {
        FlatAssetUser u = {chunk};
        blob_walk_asset_refs(type, value, resolve_asset_ref, &u);
    }
    // Only the type's top-level fields are visited; entity references inside nested structs keep
    // their cooked form.
    for (u32 i = 0; i < type->field_count; ++i) {
        const FieldDesc* f = &type->fields[i];
        if (f->kind != FIELD_KIND_ENTITY_REF) continue;
        u64 v;
        memcpy(&v, (u8*)value + f->offset, 8);
        i32 r = prefab_flatten_resolve_entity_ref(st, chunk, v);
        // Stored as part index plus 1, so part 0 becomes 1 and an unresolved reference becomes 0.
        v = r < 0 ? 0 : (u64)r + 1;
        memcpy((u8*)value + f->offset, &v, 8);
    }
}

// Linear search in which the first slot with a matching hash wins.
static i32 slot_of(const PrefabFlatState* st, u64 hash) {
    for (u32 i = 0; i < st->slot_count; ++i)
        if (st->slots[i].hash == hash) return (i32)i;
    return -1;
}

void prefab_flatten_fill_columns(PrefabFlatState* st, PrefabFlatChunk* chunk) {
    u32 nb = 0;
    const SceneChunkBlock* blocks = BLOB_ARRAY_GET(SceneChunkBlock, &chunk->blob->chunk.blocks, &nb);
    for (u32 b = 0; b < nb; ++b) {
        u32 nc = 0;
        const SceneChunkColumn* cols = BLOB_ARRAY_GET(SceneChunkColumn, &blocks[b].columns, &nc);
        for (u32 k = 0; k < nc; ++k) {
            i32 slot = slot_of(st, cols[k].stable_type_hash);
            // Columns of types that were not requested, or whose cooked size differs from the
            // reflected size, are skipped.
            if (slot < 0 || cols[k].data_size != st->slots[slot].type->size) continue;
            u32 bytes = 0;
            const u8* data = BLOB_ARRAY_GET(u8, &cols[k].data, &bytes);
            for (u32 r = 0; r < blocks[b].entity_count; ++r) {
                PrefabFlatPart* p = &st->parts[chunk->row_part[chunk->block_first_row[b] + r]];
                // The first value wins. Chunks are filled outer first, so an instance row's value
                // beats the nested root's own value for their shared part, and part 0 keeps its
                // preset identity transform.
                if (p->components[slot]) continue;
                void* copy = flat_alloc(st, cols[k].data_size);
                memcpy(copy, data + (u64)r * cols[k].data_size, cols[k].data_size);
                // Fixed up against this chunk's dependencies and rows, the ones the cooked value
                // refers to.
                prefab_flatten_fixup_value(st, chunk, st->slots[slot].type, copy, cols[k].flags & 1);
                p->components[slot] = copy;
            }
        }
    }
}

// The part a record of instance chunk N names; -1 when it resolves to none.
static i32 instance_target(const PrefabFlatState* st, const PrefabFlatChunk* n, u64 sid) {
    // The nested root shares the instance row's part, which has no separately derived id to look
    // up.
    if (sid == n->blob->root_sid) return (i32)n->root_part;
    return prefab_flatten_find_part(st, prefab_flatten_derive_id(n, sid));
}

// Returns the nested chunk built for the instance row with this id, or null when no instance block
// holds such a row.
static const PrefabFlatChunk* instance_chunk(const PrefabFlatChunk* chunk, u64 instance_sid) {
    u32 nb = 0;
    const SceneChunkBlock* blocks = BLOB_ARRAY_GET(SceneChunkBlock, &chunk->blob->chunk.blocks, &nb);
    for (u32 b = 0; b < nb; ++b) {
        if (blocks[b].prefab_dep == DEP_INDEX_NONE) continue;
        u32 n = 0;
        const u64* ids = BLOB_ARRAY_GET(u64, &blocks[b].stable_ids, &n);
        for (u32 r = 0; r < n; ++r)
            if (ids[r] == instance_sid) return chunk->row_chunk[chunk->block_first_row[b] + r];
    }
    return nullptr;
}

void prefab_flatten_apply_instances(PrefabFlatState* st, PrefabFlatChunk* chunk) {
    u32 ni = 0;
    const PrefabInstanceBlob* records = BLOB_ARRAY_GET(PrefabInstanceBlob, &chunk->blob->chunk.instances, &ni);
    for (u32 i = 0; i < ni; ++i) {
        // A record whose instance chunk is not found is skipped.
        const PrefabFlatChunk* n = instance_chunk(chunk, records[i].instance_sid);
        if (!n) continue;
        u32 count = 0;
        const PrefabOverrideBlob* ov = BLOB_ARRAY_GET(PrefabOverrideBlob, &records[i].overrides, &count);
        for (u32 k = 0; k < count; ++k) {
            i32 slot = slot_of(st, ov[k].component_hash);
            i32 target = instance_target(st, n, ov[k].target_sid);
            // Unknown component types, and targets that resolve to no part, are skipped.
            if (slot < 0 || target < 0) continue;
            const TypeDesc* type = st->slots[slot].type;
            u32 bytes = 0;
            const u8* row = BLOB_ARRAY_GET(u8, &ov[k].row, &bytes);
            if (ov[k].data_size != type->size || bytes < type->size) continue;
            u8* copy = (u8*)flat_alloc(st, type->size);
            memcpy(copy, row, type->size);
            // Override values belong to the enclosing prefab, so they are fixed up with its chunk
            // rather than the nested one.
            prefab_flatten_fixup_value(st, chunk, type, copy, ov[k].flags & 1);
            void** at = &st->parts[target].components[slot];
            u32 span_count = 0;
            const PrefabFieldSpan* spans = BLOB_ARRAY_GET(PrefabFieldSpan, &ov[k].spans, &span_count);
            // With no spans, the whole row is used, but only where the part has no value yet.
            if (span_count == 0) {
                if (!*at) *at = copy;
                continue;
            }
            // With spans, only those byte ranges are copied onto the current value, or onto a
            // freshly allocated one, and a span reaching past the type's size is skipped. Example:
            // offset 12, size 16 on a 40-byte value copies bytes 12 to 27.
            u8* value = *at ? (u8*)*at : (u8*)flat_alloc(st, type->size);
            for (u32 s = 0; s < span_count; ++s)
                if ((u64)spans[s].offset + spans[s].size <= type->size) memcpy(value + spans[s].offset, copy + spans[s].offset, spans[s].size);
            *at = value;
        }
        const PrefabRemovedComponent* rc = BLOB_ARRAY_GET(PrefabRemovedComponent, &records[i].removed_components, &count);
        for (u32 k = 0; k < count; ++k) {
            i32 target = instance_target(st, n, rc[k].target_sid);
            if (target < 0) continue;
            // Clears every slot with that hash, the internal LocalTransform and EcsParent slots
            // included.
            for (u32 s = 0; s < st->slot_count; ++s)
                if (st->slots[s].hash == rc[k].component_hash) st->parts[target].components[s] = nullptr;
        }
        const u64* removed = BLOB_ARRAY_GET(u64, &records[i].removed, &count);
        for (u32 k = 0; k < count; ++k) {
            i32 target = instance_target(st, n, removed[k]);
            // Removal spreads to descendants in place_part.
            if (target >= 0) st->parts[target].removed = 1;
        }
    }
}

static void set_local(PrefabFlatPart* p) {
    // Slot 0 holds LocalTransform, read as ten floats: position 0-2, rotation 3-6 as x, y, z, w,
    // and scale 7-9. A part without one uses the identity.
    const f32* v = (const f32*)p->components[0];
    static const f32 identity[10] = {0, 0, 0, 0, 0, 0, 1, 1, 1, 1};
    if (!v) v = identity;
    memcpy(p->position, v, 12);
    memcpy(p->rotation, v + 3, 16);
    memcpy(p->scale, v + 7, 12);
}

void prefab_flatten_place_part(PrefabFlatState* st, u32 i, u8* states) {
    PrefabFlatPart* p = &st->parts[i];
    // states holds 0 for not visited, 1 for on the current parent chain and 2 for placed.
    if (states[i] == 2) return;
    if (states[i] == 1) {
        // Reaching a part that is already on the chain means a cycle. That part loses its parent
        // and keeps its local transform, which ends the chain for every part below it.
        LOG_ERROR("scene", "prefab_flatten: a parent cycle through part %", fa_u64(p->stable_id));
        p->parent = -1;
        set_local(p);
        return;
    }
    states[i] = 1;
    set_local(p);
    // Parents are placed first, so q below is already in root space.
    if (p->parent >= 0) prefab_flatten_place_part(st, (u32)p->parent, states);
    p = &st->parts[i];
    if (p->parent >= 0) {
        const PrefabFlatPart* q = &st->parts[p->parent];
        // The parent's scale applies to the child's offset before the offset is rotated.
        f32 lp[3] = {p->position[0] * q->scale[0], p->position[1] * q->scale[1], p->position[2] * q->scale[2]};
        f32 lr[4];
        memcpy(lr, p->rotation, 16);
        f32 len = sqrtf(q->rotation[0] * q->rotation[0] + q->rotation[1] * q->rotation[1] + q->rotation[2] * q->rotation[2] +
                        q->rotation[3] * q->rotation[3]);
        f32 u[3] = {0, 0, 0}, w = 0;
        // Position uses the parent rotation normalised. A zero-length rotation leaves u and w at
        // 0, so the child lands exactly on the parent's position.
        if (len > 0) {
            u[0] = q->rotation[0] / len;
            u[1] = q->rotation[1] / len;
            u[2] = q->rotation[2] / len;
            w = q->rotation[3] / len;
        }
        // Rotates lp by the unit quaternion (u, w) as 2(u·v)u + (w² − u·u)v + 2w(u×v). Example: a
        // parent at (1, 0, 0) with identity rotation and scale 2, and a child at (1, 0, 0), gives
        // (3, 0, 0).
        f32 uv = u[0] * lp[0] + u[1] * lp[1] + u[2] * lp[2];
        f32 uu = u[0] * u[0] + u[1] * u[1] + u[2] * u[2];
        f32 cross[3] = {u[1] * lp[2] - u[2] * lp[1], u[2] * lp[0] - u[0] * lp[2], u[0] * lp[1] - u[1] * lp[0]};
        for (u32 k = 0; k < 3; ++k)
            p->position[k] = q->position[k] + (2 * uv * u[k] + (w * w - uu) * lp[k] + 2 * w * cross[k]);
        // Rotation is the quaternion product parent times child, taken from the unnormalised
        // parent rotation.
        const f32* a = q->rotation;
        p->rotation[0] = a[3] * lr[0] + a[0] * lr[3] + a[1] * lr[2] - a[2] * lr[1];
        p->rotation[1] = a[3] * lr[1] - a[0] * lr[2] + a[1] * lr[3] + a[2] * lr[0];
        p->rotation[2] = a[3] * lr[2] + a[0] * lr[1] - a[1] * lr[0] + a[2] * lr[3];
        p->rotation[3] = a[3] * lr[3] - a[0] * lr[0] - a[1] * lr[1] - a[2] * lr[2];
        for (u32 k = 0; k < 3; ++k) p->scale[k] = q->scale[k] * p->scale[k];
        // A removed ancestor marks its whole subtree as removed.
        p->removed |= q->removed;
    }
    states[i] = 2;
}

// Whether a value's cooked form holds arrays or owned pointers, which a copy cannot carry.
static b32 holds_storage(const TypeDesc* t, TypePath* path) {
    // A type that type_path_enter refuses counts as holding no storage.
    if (!t || !type_path_enter(path, t)) return 0;
    b32 found = 0;
    for (u32 i = 0; i < t->field_count && !found; ++i) {
        const FieldDesc* f = &t->fields[i];
        // Arrays and pointer structs end the search; inline structs, fixed arrays and every union
        // variant are searched recursively.
        if (f->kind == FIELD_KIND_ARRAY || (f->kind == FIELD_KIND_STRUCT && f->is_pointer)) found = 1;
        else if (f->kind == FIELD_KIND_STRUCT || f->kind == FIELD_KIND_FIXED_ARRAY) found = holds_storage(f->type, path);
        else if (f->kind == FIELD_KIND_UNION && f->union_desc)
            for (u32 k = 0; k < f->union_desc->count && !found; ++k) found = holds_storage(f->union_desc->variants[k].type, path);
    }
    type_path_leave(path);
    return found;
}

i32 prefab_flatten(AssetSystem* assets, AssetHandle prefab, const char* const* names, u32 count, Allocator* a,
                   PrefabFlatResult* out) {
    // Cleared first so every failure returns with out zeroed.
    memset(out, 0, sizeof *out);
    const AssetEntry* entry = asset_is_ready(assets, prefab) ? asset_get_entry(assets, prefab) : nullptr;
    if (!entry || entry->typehash != PREFAB_BLOB_TYPE_HASH) {
        LOG_ERROR("scene", "prefab_flatten: not a ready prefab%", fa_cstr(""));
        return 0;
    }
    PrefabFlatState st = {};
    st.assets = assets;
    st.a = a;
    // Two internal slots come first, 0 for LocalTransform and 1 for EcsParent, followed by one
    // slot per requested name.
    st.slot_count = count + 2;
    st.slots = (PrefabFlatSlot*)flat_alloc(&st, sizeof(PrefabFlatSlot) * st.slot_count);
    for (u32 i = 0; i < st.slot_count; ++i) {
        const char* name = i == 0 ? "LocalTransform" : i == 1 ? "EcsParent" : names[i - 2];
        const TypeDesc* t = type_table_get(name);
        if (!t) {
            LOG_ERROR("scene", "prefab_flatten: % is not a reflected type", fa_cstr(name));
            return 0;
        }
        TypePath path;
        path.depth = 0;
        if (holds_storage(t, &path)) {
            LOG_ERROR("scene", "prefab_flatten: % holds arrays or owned pointers and cannot be flattened", fa_cstr(name));
            return 0;
        }
        st.slots[i] = PrefabFlatSlot{fnv1a32_cstr(name), t};
    }
    st.part_capacity = 64;
    st.parts = (PrefabFlatPart*)flat_alloc(&st, sizeof(PrefabFlatPart) * st.part_capacity);
    st.chunk_capacity = 8;
    st.chunks = (PrefabFlatChunk**)flat_alloc(&st, sizeof(PrefabFlatChunk*) * st.chunk_capacity);
    // The map starts with 64 slots (mask 63), all empty.
    st.map = (u32*)flat_alloc(&st, 4 * 64);
    memset(st.map, 0xFF, 4 * 64);
    st.map_mask = 63;
    // The top chunk passes no parent, so it creates part 0 for the prefab's root.
    prefab_flatten_chunk(&st, prefab, nullptr, 0, 0, 0);
    if (st.failed) return 0;
    // Part 0 gets an identity LocalTransform before columns are copied, so fill_columns keeps it
    // and the root sits at the origin of its own space. Floats 0 to 5 stay 0 from the zeroed
    // allocation.
    f32* identity = (f32*)flat_alloc(&st, st.slots[0].type->size);
    identity[6] = 1;
    identity[7] = identity[8] = identity[9] = 1;
    st.parts[0].components[0] = identity;
    for (u32 i = 0; i < st.chunk_count; ++i) prefab_flatten_fill_columns(&st, st.chunks[i]);
    u32 deepest = 0;
    for (u32 i = 0; i < st.chunk_count; ++i) deepest = st.chunks[i]->depth > deepest ? st.chunks[i]->depth : deepest;
    // Counts d from deepest down to 0 without unsigned wraparound. Deeper chunks go first, so an
    // enclosing prefab's records are applied after those of the prefabs it nests.
    for (u32 d = deepest + 1; d-- > 0;)
        for (u32 i = 0; i < st.chunk_count; ++i)
            if (st.chunks[i]->depth == d) prefab_flatten_apply_instances(&st, st.chunks[i]);
    for (u32 i = 0; i < st.part_count; ++i) {
        const u64* v = (const u64*)st.parts[i].components[1];
        // After fixup, EcsParent's first u64 is a part index plus 1. Part 0 is always the root,
        // and 0 or out-of-range values mean no parent.
        st.parts[i].parent = i && v && *v >= 1 && *v <= st.part_count ? (i32)(*v - 1) : -1;
    }
    // The states start at 0 from the zeroed allocation.
    u8* states = (u8*)flat_alloc(&st, st.part_count);
    for (u32 i = 0; i < st.part_count; ++i) prefab_flatten_place_part(&st, i, states);
    // Skips the two internal slots so components[k] matches names[k]; this happens after placement
    // because place_part reads slot 0.
    for (u32 i = 0; i < st.part_count; ++i) st.parts[i].components += 2;
    out->parts = st.parts;
    out->count = st.part_count;
    return 1;
}
