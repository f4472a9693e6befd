/*
 * Spawns copies of a loaded prefab through a spawn batch, then writes the overrides its chunks
 * carry onto their nested instances. prefab_instantiate fills one SpawnChunkRecord with the cooked
 * chunk, stable ids and a reserved entity range whose first ids are the instance roots.
 * prefab_apply_overrides runs later as a deferred step. It visits the batch's records deepest
 * first, finds each nested record and target part, and patches values through
 * prefab_apply_override. Parts listed as removed are deleted only after every record was visited.
 */
#include "engine/scene/prefab_instance.h"

#include <string.h>

#include "engine/scene/prefab_index.h"
#include "engine/scene/scene_walk.h"
#include "lib/log.h"
#include "lib/thread_context.h"

// Views a blob array as size / type_size elements of T, located offset bytes past the array
// header; a zero size or type_size gives count 0 and null.
template <class T>
static const T* elements(const BlobArray* a, u32* count) {
    *count = a->size && a->type_size ? a->size / a->type_size : 0;
    return *count ? (const T*)((const u8*)a + a->offset) : nullptr;
}

static LocalTransform identity_transform() {
    LocalTransform t;
    static const f32 kIdentity[10] = {0, 0, 0, 0, 0, 0, 1, 1, 1, 1};
    memcpy(&t, kIdentity, sizeof t);
    return t;
}

LocalTransform prefab_root_transform(const SpawnChunkRecord* r) {
    LocalTransform t = identity_transform();
    if (r->root_block < 0) return t;
    u32 n = 0, cols = 0;
    const SceneChunkBlock* block = &elements<SceneChunkBlock>(&r->chunk->blocks, &n)[r->root_block];
    const SceneChunkColumn* c = elements<SceneChunkColumn>(&block->columns, &cols);
    // Only a LocalTransform column with 40-byte rows is read. The loop does not stop at a match,
    // so the last match wins; row 2, for example, starts at byte 80.
    for (u32 i = 0; i < cols; ++i) {
        if (c[i].stable_type_hash != fnv1a32_cstr("LocalTransform") || c[i].data_size != 40) continue;
        u32 bytes = 0;
        const u8* rows = elements<u8>(&c[i].data, &bytes);
        memcpy(&t, rows + (u64)r->root_row * 40, 40);
    }
    return t;
}

u32 prefab_instantiate(Scene* s, const PrefabInstantiateDesc* d) {
    // A missing scene or desc, a count of 0, no asset system or a prefab that is not ready each
    // log one error and spawn nothing.
    if (!s || !d || d->count == 0 || !s->assets || !asset_is_ready(s->assets, d->prefab)) {
        LOG_ERROR("scene", "prefab_instantiate: the prefab is not loaded%", fa_cstr(""));
        return 0;
    }
    const AssetEntry* entry = asset_get_entry(s->assets, d->prefab);
    if (!entry || entry->typehash != PREFAB_BLOB_TYPE_HASH) {
        LOG_ERROR("scene", "prefab_instantiate: the handle is not a PrefabBlobAsset%", fa_cstr(""));
        return 0;
    }
    const PrefabIndex* index = prefab_index_get(s, d->prefab, 0);
    if (!index) return 0;
    SceneSpawnBatch b;
    scene_spawn_begin(&b, s, d->slot, 1, entry->path);
    b.tag_entities |= d->tag;
    const PrefabBlobAsset* prefab = (const PrefabBlobAsset*)asset_get_blob(s->assets, d->prefab);
    SpawnChunkRecord* r = (SpawnChunkRecord*)allocator_alloc(&b.allocator, sizeof *r, 16, 1);
    r->chunk = &prefab->chunk;
    r->prefab = prefab;
    r->prefab_handle = d->prefab;
    r->deps = prefab_dependency_list(s, d->prefab, &r->dep_count);
    r->copies = d->count;
    r->instance_count = d->count;
    // Caller ids of 0 become 1. Without caller ids, ids are drawn through a scratch allocator,
    // while sids itself stays in the batch allocator.
    u64* sids = (u64*)allocator_alloc(&b.allocator, 8ull * d->count, 16, 1);
    if (d->stable_ids) {
        for (u32 i = 0; i < d->count; ++i) sids[i] = d->stable_ids[i] ? d->stable_ids[i] : 1;
    } else {
        Arena* scratch = tctx_scratch(&b.allocator);
        TempScope scope;
        temp_begin(&scope, scratch);
        Allocator temp;
        allocator_from_arena(&temp, scratch);
        scene_draw_stable_ids(s, 0, sids, d->count, &temp);
        temp_end(&scope);
    }
    r->instance_sids = sids;
    // Each instance needs index->count entities, reserved as one range computed in u64; the batch
    // hands out ids from next_id, after the roots. Example: count 3 and 5 entities per prefab
    // reserve 15 ids, with roots first..first+2 and next_id first+3.
    EcsEntity first = ecs_entity_reserve(s->world, (u64)d->count * index->count);
    r->parent_first = first;
    b.first_id = first;
    b.next_id = first + d->count;
    scene_spawn_add_chunk(&b, r);
    LocalTransform* transforms = (LocalTransform*)allocator_alloc(&b.allocator, sizeof(LocalTransform) * d->count, 16, 1);
    LocalTransform root = prefab_root_transform(r);
    // A caller transform wins. Otherwise each instance starts from the root's cooked transform,
    // and a given position overwrites its first 12 bytes with three f32 from positions[i*3].
    for (u32 i = 0; i < d->count; ++i) {
        if (d->transforms) {
            transforms[i] = d->transforms[i];
        } else {
            transforms[i] = root;
            if (d->positions) memcpy(&transforms[i], &d->positions[(u64)i * 3], 12);
        }
    }
    SpawnRootDesc desc = {};
    desc.transforms = transforms;
    desc.instance.prefab.type_size = sizeof(PrefabBlobAsset);
    desc.instance.prefab.typehash = PREFAB_BLOB_TYPE_HASH;
    desc.instance.prefab.handle = d->prefab;
    desc.parent = d->parent;
    scene_spawn_resolve(&b, 0);
    scene_spawn_chunk_record(&b, r, &desc);
    // Overrides are queued only when has_instances is set; out_roots repeats the root ids reserved
    // above.
    if (b.has_instances) scene_spawn_queue_overrides(&b);
    if (d->out_roots)
        for (u32 i = 0; i < d->count; ++i) d->out_roots[i] = first + i;
    return d->count;
}

// Writes one override onto target by decoding its row into incoming, then either adds a missing
// component or merges only the listed field spans into the live value. Owned storage goes to the
// component's allocator, else to the scene slot's allocator for this thread's lane (lane 0 without
// a thread context).
void prefab_apply_override(SceneSpawnBatch* b, const SpawnChunkRecord* r, u32 copy, EcsEntity target,
                           const PrefabOverrideBlob* o) {
    EcsWorld* w = b->world;
    EcsComponentId c = scene_column_component(w, o->component_hash, o->data_size, b->drops);
    const TypeDesc* type = c ? ecs_component_type(w, c) : nullptr;
    EcsComponentInfo* info = c ? ecs_component_info(w, c) : nullptr;
    if (!type || !info) return;
    Allocator* target_alloc = info->allocator;
    if (!target_alloc) {
        ThreadContext* t = tctx_get();
        target_alloc = &scene_slot_allocators(b->scene, b->slot)[t ? t->slot : 0];
    }
    Arena* scratch = tctx_scratch(target_alloc);
    TempScope scope;
    temp_begin(&scope, scratch);
    Allocator temp;
    allocator_from_arena(&temp, scratch);
    u8* current = (u8*)arena_alloc(scratch, type->size, 16, 1);
    u8* incoming = (u8*)arena_alloc(scratch, type->size, 16, 1);
    const void* had = ecs_get(w, target, c);
    if (had) memcpy(current, had, type->size);
    u32 bytes = 0;
    const u8* row = elements<u8>(&o->row, &bytes);
    // Non-zero flags route the row through component_copy_from_blob with this record and copy
    // index; otherwise the row is used as the raw value.
    if (o->flags) component_copy_from_blob(r, copy, type, row, incoming, &temp);
    else memcpy(incoming, row, type->size);
    u32 span_count = 0;
    const PrefabFieldSpan* spans = elements<PrefabFieldSpan>(&o->spans, &span_count);
    // Without spans the override only adds a missing component, deep-copied into the target
    // allocator; an existing one is left untouched.
    if (span_count == 0) {
        if (!had) {
            reflect_deep_copy_value(type, incoming, target_alloc);
            ecs_set(w, target, c, incoming);
        }
        temp_end(&scope);
        return;
    }
    for (u32 i = 0; i < span_count; ++i) {
        const PrefabFieldSpan* sp = &spans[i];
        // The sum is taken in u64 so it cannot wrap; offset 14 and size 4 on a 16-byte type reach
        // 18, so that span is skipped.
        if ((u64)sp->offset + sp->size > type->size) continue;
        // Storage owned by the replaced bytes is freed first, then the new span is deep-copied so
        // the live value owns its storage.
        if (had && info->allocator) reflect_visit_span(type, current, 0, sp->offset, sp->size, info->allocator, REFLECT_SPAN_FREE);
        memcpy(current + sp->offset, incoming + sp->offset, sp->size);
        reflect_visit_span(type, current, 0, sp->offset, sp->size, target_alloc, REFLECT_SPAN_COPY);
    }
    ecs_set(w, target, c, current);
    temp_end(&scope);
}

// Finds the nested record holding instance sid, and its copy index. Prefab records use the prefab
// index and accept only entries with nested_sid 0 and a block; other records scan the stable ids
// of blocks that have a nested record.
SpawnChunkRecord* spawn_chunk_find_nested(Scene* s, const SpawnChunkRecord* r, u32 c, u64 sid, u32* out_copy) {
    u32 n = 0;
    const SceneChunkBlock* blocks = elements<SceneChunkBlock>(&r->chunk->blocks, &n);
    u32 block = 0, row = 0;
    if (r->prefab) {
        const PrefabIndex* x = prefab_index_get(s, r->prefab_handle, 0);
        const PrefabIndexEntry* e = x ? prefab_index_find(x, sid) : nullptr;
        if (!e || e->nested_sid != 0 || e->block == 0xFFFFFFFFu) return nullptr;
        block = e->block;
        row = e->row;
    } else {
        b32 found = 0;
        for (u32 i = 0; i < n && !found; ++i) {
            if (!r->nested[i]) continue;
            u32 ids = 0;
            const u64* sids = elements<u64>(&blocks[i].stable_ids, &ids);
            for (u32 j = 0; j < ids; ++j) {
                if (sids[j] == sid) {
                    block = i;
                    row = j;
                    found = 1;
                    break;
                }
            }
        }
        if (!found) return nullptr;
    }
    if (block >= n || !r->nested[block]) return nullptr;
    // Copies of the nested record are numbered per outer copy: per_copy 4, row 1 and copy 2 give
    // 9.
    u32 per_copy = r->block_counts ? r->block_counts[block] : blocks[block].entity_count;
    *out_copy = row + per_copy * c;
    return r->nested[block];
}

void prefab_apply_overrides(EcsWorld* w, void* arg) {
    SceneSpawnBatch* b;
    memcpy(&b, arg, sizeof b);
    SpawnChunkRecord** records = (SpawnChunkRecord**)b->chunks.data;
    u32 max_depth = 0;
    for (u32 i = 0; i < b->chunks.count; ++i) max_depth = KX_MAX(max_depth, records[i]->depth);
    Arena* scratch = tctx_scratch(&b->allocator);
    TempScope scope;
    temp_begin(&scope, scratch);
    Allocator temp;
    allocator_from_arena(&temp, scratch);
    DynArray doomed;
    dyn_array_init(&doomed, &temp, 16, sizeof(EcsEntity), 0);
    // Counts from max_depth down to 0 without the unsigned counter wrapping. Deeper records go
    // first, so an outer override of the same bytes is written last.
    for (u32 depth = max_depth + 1; depth-- > 0;) {
        for (u32 i = 0; i < b->chunks.count; ++i) {
            SpawnChunkRecord* r = records[i];
            if (r->depth != depth) continue;
            u32 count = 0;
            const PrefabInstanceBlob* inst = elements<PrefabInstanceBlob>(&r->chunk->instances, &count);
            for (u32 c = 0; c < r->copies; ++c) {
                for (u32 k = 0; k < count; ++k) {
                    u32 nested_copy = 0;
                    SpawnChunkRecord* nested = spawn_chunk_find_nested(b->scene, r, c, inst[k].instance_sid, &nested_copy);
                    if (!nested) continue;
                    u32 n = 0;
                    const PrefabOverrideBlob* o = elements<PrefabOverrideBlob>(&inst[k].overrides, &n);
                    for (u32 j = 0; j < n; ++j) {
                        EcsEntity target = spawn_chunk_find_part(b->scene, nested, nested_copy, o[j].target_sid);
                        if (target) prefab_apply_override(b, r, c, target, &o[j]);
                    }
                    const PrefabRemovedComponent* rc = elements<PrefabRemovedComponent>(&inst[k].removed_components, &n);
                    for (u32 j = 0; j < n; ++j) {
                        EcsEntity target = spawn_chunk_find_part(b->scene, nested, nested_copy, rc[j].target_sid);
                        EcsComponentId id = ecs_component_find_by_hash(w, (u32)rc[j].component_hash);
                        if (target && id) ecs_remove(w, target, id);
                    }
                    const u64* removed = elements<u64>(&inst[k].removed, &n);
                    for (u32 j = 0; j < n; ++j) {
                        EcsEntity target = spawn_chunk_find_part(b->scene, nested, nested_copy, removed[j]);
                        if (target) dyn_array_append(&doomed, &target, sizeof target);
                    }
                }
            }
        }
    }
    for (u32 i = 0; i < doomed.count; ++i) {
        EcsEntity e = *DYN_ARRAY_AT(EcsEntity, &doomed, i);
        // Duplicates and entities already deleted are skipped; a live one is removed from its live
        // parent's children before deletion.
        if (!ecs_entity_is_alive(w, e)) continue;
        const EcsParent* p = (const EcsParent*)ecs_get(w, e, b->parent);
        if (p && ecs_entity_is_alive(w, p->parent)) ecs_children_remove(w, p->parent, e);
        ecs_entity_delete(w, e);
    }
    temp_end(&scope);
}
