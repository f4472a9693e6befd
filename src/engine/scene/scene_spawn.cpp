/*
 * Spawns cooked entity chunks into a scene, expanding referenced prefabs into nested records, and
 * wires every copy's ids, stable ids and references. A batch is started with scene_spawn_begin;
 * scene_spawn_count sizes an id reservation that the caller stores in first_id and next_id.
 * scene_spawn_add_chunk then assigns each block a range of those ids and recurses into prefab
 * instances. scene_spawn_resolve maps external stable ids to entities, and
 * scene_spawn_chunk_record spawns column lists block by block. All per-batch memory comes from the
 * slot's spawn arena, because fill callbacks and deferred calls read it after the spawn call
 * returns.
 */
#include "engine/scene/scene_spawn.h"

#include <string.h>

#include "engine/assets/hash_map.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/scene/prefab_index.h"
#include "engine/scene/scene_saveable.h"
#include "lib/log.h"
#include "lib/thread_context.h"

// Mixes a part id with an instance id by multiply and xor-shift steps. The result 0 is mapped to
// 1, so a derived stable id is never 0, which the scene treats as no id.
u64 prefab_derive_sid(u64 part, u64 instance) {
    u64 z = part * 0x9e3779b97f4a7c15ull ^ instance;
    z ^= z >> 30;
    z *= 0xbf58476d1ce4e5b9ull;
    z ^= z >> 27;
    z *= 0x94d049bb133111ebull;
    z ^= z >> 31;
    return z ? z : 1;
}

// Allocates from the slot's spawn arena with 16-byte alignment. A zero size is raised to 1, so
// empty arrays still get a distinct pointer.
static void* batch_alloc(SceneSpawnBatch* b, u64 size) { return allocator_alloc(&b->allocator, size ? size : 1, 16, 1); }

// The elements of a checked array: every chunk a batch sees passed entity_chunk_check.
template <class T>
static const T* chunk_elements(const BlobArray* a, u32* count) {
    *count = a->size && a->type_size ? a->size / a->type_size : 0;
    // The array's offset is counted from the BlobArray header itself. A zero size or zero element
    // size yields count 0 and a null pointer.
    return *count ? (const T*)((const u8*)a + a->offset) : nullptr;
}

void scene_spawn_begin(SceneSpawnBatch* b, Scene* scene, u8 slot, u32 expand_prefabs, const char* source) {
    // The batch starts zeroed, so first_id, next_id, has_instances and slot_value all begin at 0.
    memset(b, 0, sizeof *b);
    b->scene = scene;
    b->world = scene->world;
    b->slot = scene_slot_get(scene, slot);
    b->spawn_arena = scene_slot_spawn_arena(b->slot);
    allocator_from_arena(&b->allocator, b->spawn_arena);
    EcsWorld* w = b->world;
    b->stable_id = ECS_COMPONENT_REGISTER(w, EcsStableId);
    b->parent = ECS_COMPONENT_REGISTER(w, EcsParent);
    b->previous_parent = ECS_COMPONENT_REGISTER(w, EcsPreviousParent);
    b->parent_to_world = ECS_COMPONENT_REGISTER(w, ParentToWorldTransform);
    b->local_transform = ECS_COMPONENT_REGISTER(w, LocalTransform);
    b->world_transform = ECS_COMPONENT_REGISTER(w, WorldTransform);
    b->prefab_part = ECS_COMPONENT_REGISTER(w, EcsPrefabPart);
    b->scene_entity_tag = ECS_COMPONENT_REGISTER(w, SceneEntityTag);
    b->prefab_instance = ECS_COMPONENT_REGISTER(w, EcsPrefabInstance);
    b->expand_prefabs = expand_prefabs;
    dyn_array_init(&b->chunks, &b->allocator, 16, sizeof(SpawnChunkRecord*), 0);
    // The drop log records the source name for columns whose component cannot be mapped in
    // spawn_columns_add_block.
    b->drops = (SceneDropLog*)batch_alloc(b, sizeof(SceneDropLog));
    b->drops->asset = source;
    // Only a non-default slot tags entities and broadcasts a one-byte SceneIdx holding the slot
    // number through spawn_columns_begin.
    b->tag_entities = slot != SCENE_DEFAULT_SLOT;
    if (slot != SCENE_DEFAULT_SLOT) {
        b->scene_idx = ECS_COMPONENT_REGISTER(w, SceneIdx);
        b->slot_value = (u8*)batch_alloc(b, 1);
        *b->slot_value = slot;
    }
}

// Counts the entities to reserve. A prefab block counts the prefab index's entry count per row,
// and any other block counts one per row; for example, 3 rows of a prefab whose index holds 5
// entries give 15. The u64 total is truncated to u32.
u32 scene_spawn_count(SceneSpawnBatch* b, const EntityChunkBlobAsset* chunk, const AssetHandle* deps, u32 dep_count) {
    u32 n = 0;
    u64 total = 0;
    const SceneChunkBlock* blocks = chunk_elements<SceneChunkBlock>(&chunk->blocks, &n);
    for (u32 i = 0; i < n; ++i) {
        u64 per_row = 1;
        // When the dependency or its index does not resolve, the block falls back to one entity
        // per row, matching spawn_add_nested, which then adds no record.
        if (b->expand_prefabs && blocks[i].prefab_dep != DEP_INDEX_NONE && blocks[i].entity_count) {
            AssetHandle h = 0;
            if (prefab_resolve_dependency(b->scene, deps, dep_count, blocks[i].prefab_dep, &h)) {
                const PrefabIndex* x = prefab_index_get(b->scene, h, 0);
                if (x) per_row = x->count;
            }
        }
        total += per_row * blocks[i].entity_count;
    }
    return (u32)total;
}

// Builds the record for a block whose rows are instances of a prefab. It returns null for an empty
// block or an unresolved prefab or index, and the caller then spawns nothing nested for that
// block.
static SpawnChunkRecord* spawn_add_nested(SceneSpawnBatch* b, SpawnChunkRecord* p, u32 i, const SceneChunkBlock* block) {
    if (!block->entity_count) return nullptr;
    AssetHandle h = 0;
    const PrefabBlobAsset* prefab = prefab_resolve_dependency(b->scene, p->deps, p->dep_count, block->prefab_dep, &h);
    if (!prefab || !prefab_index_get(b->scene, h, 0)) return nullptr;
    SpawnChunkRecord* r = (SpawnChunkRecord*)batch_alloc(b, sizeof *r);
    r->prefab = prefab;
    r->chunk = &prefab->chunk;
    r->prefab_handle = h;
    r->deps = prefab_dependency_list(b->scene, h, &r->dep_count);
    r->parent = p;
    r->parent_block = i;
    u32 ids = 0;
    r->instance_sids = chunk_elements<u64>(&block->stable_ids, &ids);
    r->instance_count = block->entity_count;
    // Copies are ordered outer copy first, then instance row. Copy k of this record is instance
    // row k % entity_count of outer copy k / entity_count, which is the split
    // spawn_chunk_derive_sid undoes.
    r->copies = p->copies * block->entity_count;
    // The instance roots are the rows of the enclosing block, so they take that block's ids rather
    // than ids of their own.
    r->parent_first = p->block_first[i];
    r->depth = p->depth + 1;
    scene_spawn_add_chunk(b, r);
    return r;
}

// Assigns id ranges and, for prefabs, locates the template root. The record is appended before its
// nested records are added, so the chunk list runs parents before children.
void scene_spawn_add_chunk(SceneSpawnBatch* b, SpawnChunkRecord* r) {
    u32 n = 0;
    const SceneChunkBlock* blocks = chunk_elements<SceneChunkBlock>(&r->chunk->blocks, &n);
    r->block_count = n;
    // Both arrays hold n + 1 entries, so a chunk with no blocks still gets a valid pointer.
    r->block_first = (u64*)batch_alloc(b, 8ull * (n + 1));
    r->nested = (SpawnChunkRecord**)batch_alloc(b, sizeof(void*) * (n + 1));
    r->root_block = -1;
    r->root_row = -1;
    if (r->prefab) {
        r->block_counts = (u32*)batch_alloc(b, 4ull * (n + 1));
        // The root is the first row, in a block that is not itself a nested instance, whose stable
        // id equals the prefab's root_sid. If no row matches, root_block and root_row stay -1 and
        // no row is skipped.
        for (u32 i = 0; i < n && r->root_block < 0; ++i) {
            if (blocks[i].prefab_dep != DEP_INDEX_NONE) continue;
            u32 ids = 0;
            const u64* sids = chunk_elements<u64>(&blocks[i].stable_ids, &ids);
            for (u32 row = 0; row < ids; ++row) {
                if (sids[row] == r->prefab->root_sid) {
                    r->root_block = (i32)i;
                    r->root_row = (i32)row;
                    break;
                }
            }
        }
        // The root row is removed from its block's count because each copy's root is spawned into
        // the enclosing block's range. For example, a root block of 4 rows spawns 3 rows per copy.
        for (u32 i = 0; i < n; ++i) r->block_counts[i] = blocks[i].entity_count - ((i32)i == r->root_block ? 1 : 0);
    }
    dyn_array_append(&b->chunks, &r, sizeof r);
    for (u32 i = 0; i < n; ++i) {
        // Ids are laid out per block as block_first + copy * rows + row. With 2 copies of a 3-row
        // block starting at 100, copy 1 row 0 is id 103.
        r->block_first[i] = b->next_id;
        u64 rows = r->block_counts ? r->block_counts[i] : blocks[i].entity_count;
        b->next_id += rows * r->copies;
    }
    // Nested records take their ranges only after all of this record's blocks, so the whole
    // reservation is filled depth-first.
    if (b->expand_prefabs) {
        for (u32 i = 0; i < n; ++i)
            if (blocks[i].prefab_dep != DEP_INDEX_NONE) r->nested[i] = spawn_add_nested(b, r, i, &blocks[i]);
    }
    u32 instances = 0;
    chunk_elements<PrefabInstanceBlob>(&r->chunk->instances, &instances);
    if (b->expand_prefabs && instances) b->has_instances = 1;
}

// Finds the entity spawned for part sid in copy c of prefab record r. When the index says the part
// lies inside a nested instance, it descends into that record, at most PREFAB_MAX_DEPTH + 1 times.
// It returns 0 for an unknown sid, a non-prefab record or a descent that runs past the limit.
EcsEntity spawn_chunk_find_part(Scene* s, const SpawnChunkRecord* r, u32 c, u64 sid) {
    for (u32 descents = 0; descents <= PREFAB_MAX_DEPTH; ++descents) {
        if (!r || !r->prefab) return 0;
        // A root is never spawned inside its own record's blocks; copy c's root sits at
        // parent_first + c.
        if (sid == r->prefab->root_sid) return r->parent_first + c;
        const PrefabIndex* x = prefab_index_get(s, r->prefab_handle, 0);
        const PrefabIndexEntry* e = x ? prefab_index_find(x, sid) : nullptr;
        if (!e) return 0;
        if (e->nested_sid == 0) return spawn_chunk_entity(r, c, entity_ref_internal(e->block, e->row));
        // The nested copy index is the outer copy times the rows of that instance block, plus the
        // instance row, which is the ordering set up by spawn_add_nested.
        c = c * r->block_counts[e->block] + e->row;
        r = r->nested[e->block];
        sid = e->nested_sid;
    }
    return 0;
}

// Lifts id s into the scope of the chunk being spawned. At each prefab level it mixes in the
// stable id of the instance holding this copy and moves to the parent copy. For example, with
// instance_count 2, copy 3 uses instance_sids[1] and continues with parent copy 1.
u64 spawn_chunk_derive_sid(const SpawnChunkRecord* r, u64 s, u32 copy) {
    while (r && r->prefab) {
        s = prefab_derive_sid(s, r->instance_sids[copy % r->instance_count]);
        copy /= r->instance_count;
        r = r->parent;
    }
    return s;
}

struct SidEntity {
    u64 sid;
    EcsEntity entity;
};

// Fills only the entries whose entity is still 0 and whose id is not 0, by scanning every entity
// that has a stable id. The scan stops once each distinct wanted id is found. Ids not held in the
// world leave their entity at 0, and when two entities share an id, the first one the query yields
// wins.
void scene_resolve_ids_in_world(Scene* s, const u64* ids, EcsEntity* entities, u32 count, Allocator* temp) {
    HashMap wanted;
    hash_map_init(&wanted, temp, hash_map_slots_for(count), sizeof(SidEntity), hash_u64, hash_eq_ptr);
    for (u32 i = 0; i < count; ++i) {
        if (entities[i] || !ids[i]) continue;
        SidEntity e = {ids[i], 0};
        hash_map_intern(&wanted, &ids[i], &e, nullptr);
    }
    u32 open = hash_map_count(&wanted);
    if (!open) return;
    EcsIter it;
    ecs_iter_init(&it, &s->q_stable_ids);
    while (open && ecs_iter_next(&it)) {
        const EcsStableId* sids = (const EcsStableId*)ecs_iter_column(&it, 0);
        for (u32 r = 0; r < it.count && open; ++r) {
            u32 k = hash_map_find(&wanted, &sids[r].id);
            if (k == HASH_MAP_NONE) continue;
            SidEntity* e = (SidEntity*)hash_map_entry(&wanted, k);
            if (!e->entity) {
                e->entity = it.entities[r];
                open--;
            }
        }
    }
    for (u32 i = 0; i < count; ++i) {
        if (entities[i] || !ids[i]) continue;
        entities[i] = ((SidEntity*)hash_map_entry(&wanted, hash_map_find(&wanted, &ids[i])))->entity;
    }
}

// Prefab chunks resolve their external ids inside the same copy of the same prefab. Non-prefab
// chunks resolve theirs against the derived stable ids of everything in this batch, and, with
// world_lookup, against the scene for ids still unmatched.
void scene_spawn_resolve(SceneSpawnBatch* b, u32 world_lookup) {
    SpawnChunkRecord** records = (SpawnChunkRecord**)b->chunks.data;
    for (u32 i = 0; i < b->chunks.count; ++i) {
        SpawnChunkRecord* r = records[i];
        u32 n = 0;
        const u64* ext = chunk_elements<u64>(&r->chunk->external_stable_ids, &n);
        if (!r->prefab || !n) continue;
        // The table holds one row of n entities per copy, indexed by copy * n + k.
        r->ext_entities = (EcsEntity*)batch_alloc(b, 8ull * n * r->copies);
        for (u32 c = 0; c < r->copies; ++c)
            for (u32 k = 0; k < n; ++k) r->ext_entities[(u64)c * n + k] = spawn_chunk_find_part(b->scene, r, c, ext[k]);
        r->ext_count = n;
    }
    b32 any = 0;
    for (u32 i = 0; i < b->chunks.count; ++i) any |= !records[i]->prefab && records[i]->chunk->external_stable_ids.size;
    if (!any) return;
    // The working map lives in scratch and is released at temp_end. Only ext_entities, taken from
    // the batch allocator, outlives this call.
    Arena* scratch = tctx_scratch(&b->allocator);
    TempScope scope;
    temp_begin(&scope, scratch);
    Allocator temp;
    allocator_from_arena(&temp, scratch);
    // The map is sized for every reserved id plus 16 spare slots.
    u32 expected = (u32)(b->next_id - b->first_id) + 16;
    HashMap map;
    hash_map_init(&map, &temp, hash_map_slots_for(expected), sizeof(SidEntity), hash_u64, hash_eq_ptr);
    for (u32 i = 0; i < b->chunks.count; ++i) {
        SpawnChunkRecord* r = records[i];
        // Instance roots are keyed here, with their id derived through the enclosing prefab chain.
        // Roots placed directly in a non-prefab chunk are instead keyed from that chunk's own
        // block rows in the loop below.
        if (r->prefab && (!r->parent || r->parent->prefab)) {
            for (u32 e = 0; e < r->copies; ++e) {
                SidEntity se = {spawn_chunk_derive_sid(r->parent, r->instance_sids[e % r->instance_count], e / r->instance_count),
                                r->parent_first + e};
                hash_map_intern(&map, &se.sid, &se, nullptr);
            }
        }
        u32 n = 0;
        const SceneChunkBlock* blocks = chunk_elements<SceneChunkBlock>(&r->chunk->blocks, &n);
        for (u32 k = 0; k < n; ++k) {
            // Rows of a nested block inside a prefab are instance roots, already keyed by the
            // nested record's entry above.
            if (r->prefab && r->nested[k]) continue;
            u32 ids_count = 0;
            const u64* ids = chunk_elements<u64>(&blocks[k].stable_ids, &ids_count);
            u32 per_copy = r->block_counts ? r->block_counts[k] : blocks[k].entity_count;
            for (u32 c = 0; c < r->copies; ++c) {
                for (u32 j = 0, out = 0; j < ids_count; ++j) {
                    // The template root row has no entity of its own in this block, and out does
                    // not advance for it, which keeps the remaining rows aligned with the shifted
                    // id layout.
                    if ((i32)k == r->root_block && (i32)j == r->root_row) continue;
                    SidEntity e = {spawn_chunk_derive_sid(r, ids[j], c), r->block_first[k] + (u64)c * per_copy + out++};
                    hash_map_intern(&map, &e.sid, &e, nullptr);
                }
            }
        }
    }
    for (u32 i = 0; i < b->chunks.count; ++i) {
        SpawnChunkRecord* r = records[i];
        if (r->prefab) continue;
        u32 n = 0;
        const u64* ext = chunk_elements<u64>(&r->chunk->external_stable_ids, &n);
        if (!n) continue;
        r->ext_entities = (EcsEntity*)batch_alloc(b, 8ull * n);
        for (u32 k = 0; k < n; ++k) {
            u32 at = hash_map_find(&map, &ext[k]);
            // Batch entities take precedence; the world lookup only touches entries still 0 after
            // this pass.
            r->ext_entities[k] = at == HASH_MAP_NONE ? 0 : ((SidEntity*)hash_map_entry(&map, at))->entity;
        }
        if (world_lookup) scene_resolve_ids_in_world(b->scene, ext, r->ext_entities, n, &temp);
        r->ext_count = n;
    }
    temp_end(&scope);
}

// ---------------------------------------------------------------------------------------------
// Column lists

void spawn_columns_push(SpawnColumnList* list, EcsComponentId c, const void* data, u32 broadcast, EcsSpawnInitFn init,
                        void* user) {
    // The capacity comes from spawn_columns_begin, which is the block's column count plus 8 spare
    // slots for the columns added around it.
    KX_ASSERTF(list->count < list->capacity, "assert triggered: scene spawn: column overflow%", fa_cstr(""));
    list->columns[list->count++] = EcsSpawnColumn{c, data, broadcast, init, user};
}

void spawn_columns_begin(SceneSpawnBatch* b, SpawnColumnList* list, u32 n) {
    memset(list, 0, sizeof *list);
    // The eight extra slots cover the SceneIdx, tag, stable id, prefab part, previous parent,
    // parent-to-world and world transform columns pushed outside add_block.
    list->capacity = n + 8;
    list->columns = (EcsSpawnColumn*)batch_alloc(b, sizeof(EcsSpawnColumn) * list->capacity);
    list->owned = (u64*)batch_alloc(b, 8ull * list->capacity);
    if (b->slot_value) spawn_columns_push(list, b->scene_idx, b->slot_value, 1, nullptr, nullptr);
}

void spawn_columns_add_tag(SceneSpawnBatch* b, SpawnColumnList* list) {
    if (b->tag_entities) spawn_columns_push(list, b->scene_entity_tag, batch_alloc(b, 1), 1, nullptr, nullptr);
}

// A linear scan; when a component is offered twice, the first column pushed is the one kept.
static b32 list_has(const SpawnColumnList* list, EcsComponentId c) {
    for (u32 i = 0; i < list->count; ++i)
        if (list->columns[i].component == c) return 1;
    return 0;
}

// Matches a component that is exactly one entity reference at offset 0. Such a column can be
// filled by spawn_fill_entity_ref instead of the general conversion.
static b32 is_single_entity_ref(const TypeDesc* t, u32 size) {
    return t && size == 8 && t->field_count == 1 && t->fields[0].kind == FIELD_KIND_ENTITY_REF && t->fields[0].offset == 0;
}

static EcsSpawnInitFn fill_fn(const SpawnFillContext* f) {
    return is_single_entity_ref(f->type, f->size) ? spawn_fill_entity_ref : spawn_fill_convert;
}

// Turns a chunk block's columns into spawn columns. Components the spawn sets itself are skipped,
// and so are columns whose type hash and size do not map to a component.
void spawn_columns_add_block(SceneSpawnBatch* b, SpawnColumnList* list, const SceneChunkBlock* block,
                             const SpawnFillContext* fill, u32 prefab_mode) {
    u32 n = 0;
    const SceneChunkColumn* cols = chunk_elements<SceneChunkColumn>(&block->columns, &n);
    for (u32 i = 0; i < n; ++i) {
        const SceneChunkColumn* col = &cols[i];
        EcsComponentId c = scene_column_component(b->world, col->stable_type_hash, col->data_size, b->drops);
        if (!c) continue;
        // Stable ids, the slot index, the previous parent and the parent-to-world transform are
        // written by this file itself and never read from chunk data.
        if (c == b->stable_id || c == b->scene_idx || c == b->previous_parent || c == b->parent_to_world) continue;
        if (c == b->prefab_part && fill->chunk->prefab) continue;
        // In prefab mode the world transform is rebuilt from the local transform in
        // spawn_columns_spawn.
        if (c == b->world_transform && prefab_mode) continue;
        if (list_has(list, c)) continue;
        const TypeDesc* type = ecs_component_type(b->world, c);
        // A fill context is needed whenever spawn rows do not map one-to-one onto data rows, as
        // with a skipped root row, a fixed template row or root-adjusted block counts. It is also
        // needed when a typed column carries flags.
        b32 mapped = fill->skip_row != -1 || fill->fixed_row != -1 || fill->chunk->block_counts;
        SpawnFillContext* f = nullptr;
        if (mapped || (type && col->flags)) {
            f = (SpawnFillContext*)batch_alloc(b, sizeof *f);
            *f = *fill;
            f->type = type;
            f->size = col->data_size;
            f->flags = type ? col->flags : 0;
            f->allocators = nullptr;
            // Components with owned storage get the slot's allocators for the fill and are queued
            // for a deferred rehome after the spawn.
            if (type && scene_type_needs_owned_storage(type)) {
                f->allocators = scene_slot_allocators(b->scene, b->slot);
                list->owned[list->owned_count++] = c;
            }
        }
        u32 rows = 0;
        const u8* data = chunk_elements<u8>(&col->data, &rows);
        if (c == b->local_transform) {
            list->local_data = data;
            list->local_fill = f;
        }
        if (c == b->world_transform) list->has_world = 1;
        // Only a parent column that goes through a fill context is remembered, so its previous
        // parent can reuse the same row mapping.
        if (c == b->parent && f) {
            list->parent_data = data;
            list->parent_fill = f;
        }
        // Without a fill context, the data rows are taken as laid out, one per spawned entity.
        spawn_columns_push(list, c, data, 0, f ? fill_fn(f) : nullptr, f);
    }
}

// Adds the derived parenting and world-transform columns, spawns count entities from first, links
// the transforms of parented entities and queues the rehoming of owned storage.
void spawn_columns_spawn(SceneSpawnBatch* b, SpawnColumnList* list, EcsEntity first, u32 count) {
    b32 parented = 0;
    if (list->parent_data) {
        const TypeDesc* previous_type = ecs_component_type(b->world, b->previous_parent);
        if (list->parent_fill) {
            if (previous_type) {
                SpawnFillContext* f = (SpawnFillContext*)batch_alloc(b, sizeof *f);
                *f = *list->parent_fill;
                f->type = previous_type;
                spawn_columns_push(list, b->previous_parent, list->parent_data, 0, fill_fn(f), f);
                parented = 1;
            }
        } else {
            // A parent with no fill context is one broadcast entity, such as the parent given in a
            // SpawnRootDesc.
            spawn_columns_push(list, b->previous_parent, list->parent_data, 1, nullptr, nullptr);
            parented = 1;
        }
        if (parented) {
            static const f32 kIdentity[10] = {0, 0, 0, 0, 0, 0, 1, 1, 1, 1};
            void* identity = batch_alloc(b, sizeof(ParentToWorldTransform));
            memcpy(identity, kIdentity, sizeof(ParentToWorldTransform));
            spawn_columns_push(list, b->parent_to_world, identity, 1, nullptr, nullptr);
        }
    }
    // Parented entities and instance roots without a world column start with their world transform
    // copied or converted from the local one.
    if ((parented || list->root_spawn) && !list->has_world && list->local_data) {
        spawn_columns_push(list, b->world_transform, list->local_data, 0, list->local_fill ? spawn_fill_convert : nullptr,
                           list->local_fill);
    }
    EcsSpawnDesc d = {first, count, list->columns, list->count};
    ecs_spawn(b->world, &d);
    if (parented) ecs_transform_link_spawned(b->world, first, count);
    for (u32 i = 0; i < list->owned_count; ++i) {
        SceneRehomeArg arg = {list->owned[i], first, count};
        ecs_defer_call(b->world, scene_rehome_owned_storage, &arg, sizeof arg);
    }
}

// The fill record of the EcsStableId and EcsPrefabPart columns of prefab records.
struct SpawnIdFill {
    const SpawnChunkRecord* rec;
    const u64* stable_ids;
    u32 rows;
    i32 skip_row;
    u32 root_mode;
};

// k is the row within the spawn. In root mode it is the record's copy index, split into instance
// row and parent copy. Otherwise it is copy * rows + row, with the row shifted past the template
// root; for example, rows 3 with skip_row 1 and k 4 give copy 1 and data row 2.
static u64 id_fill_source(const SpawnIdFill* f, u32 k, u32* copy) {
    if (f->root_mode) {
        *copy = k / f->rec->instance_count;
        return f->rec->instance_sids[k % f->rec->instance_count];
    }
    *copy = k / f->rows;
    u32 row = k % f->rows;
    if (f->skip_row != -1 && row >= (u32)f->skip_row) row += 1;
    return f->stable_ids[row];
}

static void spawn_fill_stable_id(void* user, void* dest, const void*, u32 k0, u32 m, EcsEntity) {
    const SpawnIdFill* f = (const SpawnIdFill*)user;
    for (u32 i = 0; i < m; ++i) {
        u32 copy;
        u64 s = id_fill_source(f, k0 + i, &copy);
        // A root's id comes from the enclosing chain only, since the root is the instance row
        // itself; other parts also mix in their own record's instance.
        EcsStableId v = {f->root_mode ? spawn_chunk_derive_sid(f->rec->parent, s, copy) : spawn_chunk_derive_sid(f->rec, s, copy)};
        memcpy((u8*)dest + (u64)i * 8, &v, 8);
    }
}

// Points each part at the root of its outermost enclosing instance in the chunk being spawned. The
// part id is composed through every nested instance below that root.
static void spawn_fill_prefab_part(void* user, void* dest, const void*, u32 k0, u32 m, EcsEntity) {
    const SpawnIdFill* f = (const SpawnIdFill*)user;
    for (u32 i = 0; i < m; ++i) {
        u32 copy;
        u64 s = id_fill_source(f, k0 + i, &copy);
        const SpawnChunkRecord* r = f->root_mode ? f->rec->parent : f->rec;
        while (r->parent && r->parent->prefab) {
            s = prefab_derive_sid(s, r->instance_sids[copy % r->instance_count]);
            copy /= r->instance_count;
            r = r->parent;
        }
        EcsPrefabPart v = {r->parent_first + copy, s};
        memcpy((u8*)dest + (u64)i * sizeof v, &v, sizeof v);
    }
}

// Spawns the copies root entities of a prefab record into the enclosing block's range from
// parent_first. Columns from the instance block are pushed before the template root's, so the
// instance's values take precedence wherever both set a component.
static void spawn_instance_roots(SceneSpawnBatch* b, SpawnChunkRecord* r, const SpawnRootDesc* d) {
    u32 n = 0, root_cols = 0, parent_cols = 0;
    const SceneChunkBlock* blocks = chunk_elements<SceneChunkBlock>(&r->chunk->blocks, &n);
    const SceneChunkBlock* root_block = &blocks[r->root_block];
    chunk_elements<SceneChunkColumn>(&root_block->columns, &root_cols);
    const SceneChunkBlock* parent_block = nullptr;
    if (r->parent) {
        u32 pn = 0;
        parent_block = &chunk_elements<SceneChunkBlock>(&r->parent->chunk->blocks, &pn)[r->parent_block];
        chunk_elements<SceneChunkColumn>(&parent_block->columns, &parent_cols);
    }
    SpawnColumnList list;
    spawn_columns_begin(b, &list, root_cols + parent_cols + 8);
    list.root_spawn = 1;
    spawn_columns_add_tag(b, &list);
    // Only a top-level instance placed with a SpawnRootDesc takes its transforms, its
    // EcsPrefabInstance and an optional parent from the descriptor.
    if (!parent_block && d) {
        spawn_columns_push(&list, b->local_transform, d->transforms, 0, nullptr, nullptr);
        spawn_columns_push(&list, b->world_transform, d->transforms, 0, nullptr, nullptr);
        list.local_data = d->transforms;
        list.has_world = 1;
        EcsPrefabInstance* inst = (EcsPrefabInstance*)batch_alloc(b, sizeof *inst);
        *inst = d->instance;
        spawn_columns_push(&list, b->prefab_instance, inst, 1, nullptr, nullptr);
        if (d->parent) {
            EcsEntity* parent = (EcsEntity*)batch_alloc(b, sizeof *parent);
            *parent = d->parent;
            spawn_columns_push(&list, b->parent, parent, 1, nullptr, nullptr);
            list.parent_data = parent;
        }
    }
    if (parent_block) {
        SpawnFillContext fill = {};
        fill.chunk = r->parent;
        // Each data row of the instance block belongs to one instance row, and the fill maps every
        // copy onto it through rows set to instance_count.
        fill.rows = r->instance_count;
        fill.skip_row = -1;
        fill.fixed_row = -1;
        spawn_columns_add_block(b, &list, parent_block, &fill, 0);
    }
    SpawnFillContext root_fill = {};
    root_fill.chunk = r;
    root_fill.rows = 1;
    root_fill.skip_row = -1;
    // fixed_row makes every copy read the template root's single data row.
    root_fill.fixed_row = r->root_row;
    spawn_columns_add_block(b, &list, root_block, &root_fill, 1);
    SpawnIdFill* ids = (SpawnIdFill*)batch_alloc(b, sizeof *ids);
    *ids = SpawnIdFill{r, nullptr, 0, 0, 1};
    spawn_columns_push(&list, b->stable_id, nullptr, 0, spawn_fill_stable_id, ids);
    // A prefab part is written only for roots nested inside another prefab; a root directly under
    // the chunk being spawned is itself the outermost instance.
    if (r->parent && r->parent->prefab) spawn_columns_push(&list, b->prefab_part, nullptr, 0, spawn_fill_prefab_part, ids);
    spawn_columns_spawn(b, &list, r->parent_first, r->copies);
}

// Spawns a record's roots first, then each block in order, recursing into nested instance blocks.
// The ranges set up by scene_spawn_add_chunk must already exist, and so must ext_entities when
// fills read them.
void scene_spawn_chunk_record(SceneSpawnBatch* b, SpawnChunkRecord* r, const SpawnRootDesc* roots) {
    if (r->prefab && r->copies) spawn_instance_roots(b, r, roots);
    u32 n = 0;
    const SceneChunkBlock* blocks = chunk_elements<SceneChunkBlock>(&r->chunk->blocks, &n);
    for (u32 i = 0; i < n; ++i) {
        if (r->nested[i]) {
            scene_spawn_chunk_record(b, r->nested[i], nullptr);
            continue;
        }
        u32 rows = r->block_counts ? r->block_counts[i] : blocks[i].entity_count;
        if (!rows || !r->copies) continue;
        u32 columns = 0;
        chunk_elements<SceneChunkColumn>(&blocks[i].columns, &columns);
        SpawnColumnList list;
        spawn_columns_begin(b, &list, columns + 4);
        SpawnFillContext fill = {};
        fill.chunk = r;
        fill.rows = rows;
        fill.skip_row = (i32)i == r->root_block ? r->root_row : -1;
        fill.fixed_row = -1;
        u32 ids = 0;
        const u64* sids = chunk_elements<u64>(&blocks[i].stable_ids, &ids);
        if (r->prefab) {
            spawn_columns_add_tag(b, &list);
            spawn_columns_add_block(b, &list, &blocks[i], &fill, 1);
            SpawnIdFill* idf = (SpawnIdFill*)batch_alloc(b, sizeof *idf);
            *idf = SpawnIdFill{r, sids, rows, fill.skip_row, 0};
            spawn_columns_push(&list, b->stable_id, nullptr, 0, spawn_fill_stable_id, idf);
            spawn_columns_push(&list, b->prefab_part, nullptr, 0, spawn_fill_prefab_part, idf);
        } else {
            // Chunk rows keep their stored stable ids unchanged, and spawn_columns_add_block skips
            // the chunk's own EcsStableId column.
            spawn_columns_push(&list, b->stable_id, sids, 0, nullptr, nullptr);
            spawn_columns_add_block(b, &list, &blocks[i], &fill, 0);
        }
        spawn_columns_spawn(b, &list, r->block_first[i], rows * r->copies);
    }
}

void scene_spawn_queue_overrides(SceneSpawnBatch* b) {
    // The deferred call receives a pointer to an arena copy of the batch, because the caller's
    // batch may be a stack value that is gone before deferred calls run.
    SceneSpawnBatch* copy = (SceneSpawnBatch*)batch_alloc(b, sizeof *copy);
    *copy = *b;
    ecs_defer_call(b->world, prefab_apply_overrides, &copy, sizeof copy);
}

// Spawns several already added records with the same root descriptor, then queues override
// application if any chunk had instance records.
void scene_spawn_run(SceneSpawnBatch* b, SpawnChunkRecord* const* records, u32 count, const SpawnRootDesc* roots) {
    for (u32 i = 0; i < count; ++i) scene_spawn_chunk_record(b, records[i], roots);
    if (b->has_instances) scene_spawn_queue_overrides(b);
}

u32 scene_spawn_chunk_into(Scene* s, const EntityChunkBlobAsset* chunk, const AssetHandle* deps, u32 dep_count, u8 slot,
                           u32 world_lookup, u32 expand_prefabs, EcsEntity* out, u32 capacity) {
    // It returns 0 for a missing scene or chunk, an empty chunk or a chunk that fails its check,
    // and then reserves nothing.
    if (!s || !chunk || chunk->entity_count == 0) return 0;
    if (!entity_chunk_check(chunk, chunk->header.asset_size, "scene_spawn_chunk", "a chunk in memory")) return 0;
    SceneSpawnBatch b;
    scene_spawn_begin(&b, s, slot, expand_prefabs, "a chunk in memory");
    u32 total = scene_spawn_count(&b, chunk, deps, dep_count);
    // All of the batch's ids come from one reservation, and next_id must be set before
    // scene_spawn_add_chunk assigns ranges.
    b.first_id = b.next_id = ecs_entity_reserve(s->world, total);
    SpawnChunkRecord* r = (SpawnChunkRecord*)batch_alloc(&b, sizeof *r);
    r->chunk = chunk;
    // Fill callbacks of a deferred spawn run after this call returns: they read a copy.
    AssetHandle* kept = (AssetHandle*)batch_alloc(&b, 8ull * dep_count);
    // With no dependencies, batch_alloc still returns a one-byte block, so deps is never null.
    if (dep_count) memcpy(kept, deps, 8ull * dep_count);
    r->deps = kept;
    r->dep_count = dep_count;
    r->copies = 1;
    scene_spawn_add_chunk(&b, r);
    scene_spawn_resolve(&b, world_lookup);
    scene_spawn_chunk_record(&b, r, nullptr);
    if (b.has_instances) scene_spawn_queue_overrides(&b);
    if (out) {
        u32 n = 0, written = 0;
        const SceneChunkBlock* blocks = chunk_elements<SceneChunkBlock>(&chunk->blocks, &n);
        for (u32 i = 0; i < n && written < capacity; ++i)
            for (u32 row = 0; row < blocks[i].entity_count && written < capacity; ++row) out[written++] = r->block_first[i] + row;
    }
    // The result is the chunk's entity count, even when out was null or shorter than that count.
    return chunk->entity_count;
}

// Compacts an array of 16-byte pairs in place, keeping the first pair for each key in its original
// order. It also builds an index from key to the pair's new position and writes the kept count
// back. With no pairs the index is still created, since its size is taken from n + 1.
void id_pair_map_build(HashIndex* map, void* pairs, u32* count, Allocator* a) {
    enum { PAIR = 16 };
    u32 n = *count;
    u8* p = (u8*)pairs;
    hash_index_init(map, a, hash_map_slots_for(n + 1), PAIR, hash_u64, hash_eq_ptr, pairs);
    u32 kept = 0;
    for (u32 i = 0; i < n; ++i) {
        const u8* pair = p + (u64)i * PAIR;
        if (hash_index_find(map, pair) != HASH_MAP_NONE) continue;
        if (kept != i) memcpy(p + (u64)kept * PAIR, pair, PAIR);
        hash_index_put(map, p + (u64)kept * PAIR, kept);
        kept++;
    }
    *count = kept;
}
