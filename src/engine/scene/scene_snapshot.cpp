/*
 * Works with stable ids and prefab part links: it snapshots live entities into an entity chunk
 * blob, redraws every stable id in a chunk, and relinks prefab parts after copies are spawned. A
 * snapshot first gives ids to listed entities, and to their live parents, that lack one, then
 * builds entity text and cooks it into the caller's allocator. Rekeying overwrites the chunk's ids
 * in place from a seeded draw. Relinking first detaches nested instance roots whose outer root was
 * not copied, then re-derives each copied part's stable id from its copied root, or strips its
 * part component.
 */
#include "engine/scene/scene_snapshot.h"

#include "engine/assets/entity_cook.h"
#include "engine/assets/hash_map.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/scene/prefab_index.h"
#include "engine/scene/scene_entity_text.h"
#include "engine/scene/scene_spawn.h"
#include "lib/hash.h"
#include "lib/thread_context.h"

static EcsComponentId component_named(EcsWorld* w, const char* name) { return ecs_component_find_by_hash(w, fnv1a32_cstr(name)); }

// 0 when the component is not registered or the entity has none; 0 stands for "no id".
static u64 stable_id_of(EcsWorld* w, EcsComponentId sid, EcsEntity e) {
    const EcsStableId* v = sid ? (const EcsStableId*)ecs_get(w, e, sid) : nullptr;
    return v ? v->id : 0;
}

// ---- snapshots ----

// Adds e to the list of entities that need a fresh id unless it is there already.
static void need_id(HashMap* needing, EcsEntity e) { hash_map_intern(needing, &e, &e, nullptr); }

EntityChunkBlobAsset* scene_snapshot_entities(Scene* s, const EcsEntity* entities, u32 count, u32* out_size,
                                              Allocator* allocator) {
    u32 ignored = 0;
    // The out_size argument is optional and is zeroed first, so every early return reports size 0.
    if (!out_size) out_size = &ignored;
    *out_size = 0;
    if (!s || !entities || count == 0 || !allocator) return nullptr;
    EcsWorld* w = s->world;
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    Allocator temp;
    allocator_from_arena(&temp, scratch);

    EcsComponentId sid = ECS_COMPONENT_REGISTER(w, EcsStableId);
    EcsComponentId parent_id = component_named(w, "EcsParent");
    // Both arrays are sized to count; null or dead entries are skipped, so n <= count.
    EcsEntity* list = (EcsEntity*)arena_alloc(scratch, 8ull * count, 8, 0);
    u64* ids = (u64*)arena_alloc(scratch, 8ull * count, 8, 0);

    // Entities that lack an id, in the order they are met: a parent before its child.
    HashMap needing;
    // Slots for 2*count because each entity may add both itself and its parent.
    hash_map_init(&needing, &temp, hash_map_slots_for(2 * count), 8, hash_u64, hash_eq_ptr);
    u32 n = 0;
    for (u32 i = 0; i < count; ++i) {
        EcsEntity e = entities[i];
        if (!e || !ecs_entity_is_alive(w, e)) continue;
        const EcsParent* p = parent_id ? (const EcsParent*)ecs_get(w, e, parent_id) : nullptr;
        // A live parent without an id gets one too, even when it is not in the list, and it is
        // queued before its child.
        if (p && p->parent && ecs_entity_is_alive(w, p->parent) && !stable_id_of(w, sid, p->parent)) need_id(&needing, p->parent);
        if (!stable_id_of(w, sid, e)) need_id(&needing, e);
        list[n++] = e;
    }
    if (n == 0) {
        temp_end(&scope);
        return nullptr;
    }
    u32 fresh_count = hash_map_count(&needing);
    if (fresh_count) {
        u64* fresh = (u64*)arena_alloc(scratch, 8ull * fresh_count, 8, 0);
        // The ids are drawn in one call and handed out in map-entry order, the order the entities
        // were met.
        scene_draw_stable_ids(s, 0, fresh, fresh_count, &temp);
        for (u32 i = 0; i < fresh_count; ++i) {
            EcsStableId v = {fresh[i]};
            ecs_set(w, *(const EcsEntity*)hash_map_entry(&needing, i), sid, &v);
        }
    }
    // Read after the assignment, so every listed entity now has a non-zero id.
    for (u32 i = 0; i < n; ++i) ids[i] = stable_id_of(w, sid, list[i]);

    // The cook builds the chunk on the other scratch arena.
    Arena* other = tctx_scratch(&temp);
    TempScope other_scope = {};
    // When both scratch calls give the same arena, only the outer scope exists.
    if (other != scratch) temp_begin(&other_scope, other);
    BlobBuilder b;
    blob_builder_open(&b, scratch, 0);
    BlobWriteContext wctx = {};
    wctx.stable_id_component = sid;
    EntityChunkText* text = entity_text_build(s, &b, w, list, ids, n, &wctx, s->assets, nullptr);
    // The text and builder stay on scratch; the finished chunk is allocated from the caller's
    // allocator.
    EntityChunkBlobAsset* chunk = (EntityChunkBlobAsset*)entity_chunk_build(text, "snapshot", scratch, out_size, allocator);
    // The result may come from a scratch arena itself; then that scope stays open.
    Arena* result_arena = allocator_arena_of(allocator);
    // Example: when `allocator` is backed by scratch itself, the outer scope is left open so the
    // returned chunk is not released.
    if (other != scratch && result_arena != other) temp_end(&other_scope);
    if (result_arena != scratch) temp_end(&scope);
    return chunk;
}

// ---- re-keying ----

void entity_chunk_rekey_stable_ids(EntityChunkBlobAsset* chunk, u32 seed) {
    if (!chunk) return;
    // A chunk that fails entity_chunk_check is left unchanged.
    if (!entity_chunk_check(chunk, chunk->header.asset_size, "entity_chunk_rekey_stable_ids", "a chunk in memory")) return;
    u32 block_count = 0;
    SceneChunkBlock* blocks = BLOB_ARRAY_GET(SceneChunkBlock, &chunk->blocks, &block_count);
    u32 total = 0;
    // The first pass only counts ids across all blocks, so one draw can cover them all.
    for (u32 i = 0; i < block_count; ++i) {
        u32 k = 0;
        BLOB_ARRAY_GET(u64, &blocks[i].stable_ids, &k);
        total += k;
    }
    if (total == 0) return;
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    Allocator temp;
    allocator_from_arena(&temp, scratch);
    u64* fresh = (u64*)arena_alloc(scratch, 8ull * total, 8, 0);
    // There is no scene here, and seed 0 is replaced by 1, so a draw from the same seed always
    // gets a non-zero seed.
    scene_draw_stable_ids(nullptr, seed ? seed : 1, fresh, total, &temp);
    u32 next = 0;
    for (u32 i = 0; i < block_count; ++i) {
        u32 k = 0;
        u64* ids = BLOB_ARRAY_GET(u64, &blocks[i].stable_ids, &k);
        // The fresh ids are used up in block order, then in order within each block.
        for (u32 j = 0; j < k; ++j) ids[j] = fresh[next++];
    }
    temp_end(&scope);
}

// ---- relinking ----

// Pairs of the two id pair maps.
struct CopyEntry {
    EcsEntity entity;
    u64 position;  // in the spawned list
};
struct SidPair {
    u64 derived;  // prefab_derive_sid(template sid, the nested instance's template sid)
    u64 template_sid;
};
// id_pair_map_build keys on the first 8 bytes of 16-byte entries.
static_assert(sizeof(CopyEntry) == 16 && sizeof(SidPair) == 16, "id pair map entries are 16 bytes");

struct CopySet {
    CopyEntry* entries;
    u32 count;
    // Built by id_pair_map_build, which may lower count as it drops repeated entities.
    HashIndex map;
};

static b32 copy_set_has(const CopySet* c, EcsEntity e) { return hash_index_find(&c->map, &e) != HASH_MAP_NONE; }

// Detaches the nested instance root c (whose outer root was not copied) from the outer instance
// and hands it the copies of its own prefab's parts.
static void detach_nested_root(Scene* s, const CopySet* copies, EcsEntity c, EcsComponentId part_id,
                               EcsComponentId instance_id, Allocator* temp) {
    EcsWorld* w = s->world;
    // Copied by value, since it is still needed after ecs_remove takes the component away.
    EcsPrefabPart own = *(const EcsPrefabPart*)ecs_get(w, c, part_id);
    AssetHandle prefab = ((const EcsPrefabInstance*)ecs_get(w, c, instance_id))->prefab.handle;
    PrefabTemplate* t = prefab_template_get(s, prefab);
    ecs_remove(w, c, part_id);
    // Without a template, the root is only detached.
    if (!t) return;
    // Derived id -> the id inside the nested prefab; the first template entity of an id wins.
    SidPair* pairs = (SidPair*)allocator_alloc(temp, sizeof(SidPair) * (t->count ? t->count : 1), 8, 0);
    // Each derived id, as the copies carry it, maps back to the id inside the nested prefab.
    for (u32 i = 0; i < t->count; ++i)
        pairs[i] = SidPair{prefab_derive_sid(t->parts[i].template_sid, own.template_sid), t->parts[i].template_sid};
    u32 n = t->count;
    HashIndex map;
    id_pair_map_build(&map, pairs, &n, temp);
    for (u32 i = 0; i < copies->count; ++i) {
        EcsEntity e = copies->entries[i].entity;
        EcsPrefabPart* p = ecs_entity_is_alive(w, e) ? (EcsPrefabPart*)ecs_get(w, e, part_id) : nullptr;
        // Only parts of the same outer root are moved to c.
        if (!p || p->root != own.root) continue;
        u32 found = hash_index_find(&map, &p->template_sid);
        if (found == HASH_MAP_NONE) continue;
        // The part now hangs from c and carries its id inside the nested prefab.
        EcsPrefabPart moved = {c, pairs[found].template_sid};
        ecs_set(w, e, part_id, &moved);
    }
}

void prefab_relink_copies(Scene* s, const EcsEntity* spawned, u32 count) {
    if (!s || !spawned || count == 0) return;
    EcsWorld* w = s->world;
    EcsComponentId part_id = component_named(w, "EcsPrefabPart");
    if (!part_id) return;  // no entity of the world is a part
    EcsComponentId instance_id = component_named(w, "EcsPrefabInstance");
    EcsComponentId sid = ECS_COMPONENT_REGISTER(w, EcsStableId);
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    Allocator temp;
    allocator_from_arena(&temp, scratch);

    // The copy set: the spawned entities (0 left out) with their positions, repeats dropped.
    CopySet copies;
    copies.entries = (CopyEntry*)allocator_alloc(&temp, sizeof(CopyEntry) * count, 8, 0);
    copies.count = 0;
    // Zero entries are skipped, and each copy keeps its index in `spawned`.
    for (u32 i = 0; i < count; ++i)
        if (spawned[i]) copies.entries[copies.count++] = CopyEntry{spawned[i], i};
    id_pair_map_build(&copies.map, copies.entries, &copies.count, &temp);
    // Read after deduplication, so both passes see each copy once.
    u32 n = copies.count;
    for (u32 i = 0; i < n; ++i) {
        EcsEntity c = copies.entries[i].entity;
        // Only copied instance roots that are themselves parts are checked for a missing outer
        // root.
        if (!ecs_entity_is_alive(w, c) || !instance_id || !ecs_has(w, c, instance_id)) continue;
        const EcsPrefabPart* p = (const EcsPrefabPart*)ecs_get(w, c, part_id);
        if (p && !copy_set_has(&copies, p->root)) detach_nested_root(s, &copies, c, part_id, instance_id, &temp);
    }
    // Runs after the detaching pass, so detached parts already point at c, which is copied, and
    // get their ids derived from c.
    for (u32 i = 0; i < n; ++i) {
        EcsEntity c = copies.entries[i].entity;
        const EcsPrefabPart* p = ecs_entity_is_alive(w, c) ? (const EcsPrefabPart*)ecs_get(w, c, part_id) : nullptr;
        if (!p) continue;
        EcsPrefabPart part = *p;
        b32 root_copied = copy_set_has(&copies, part.root) && ecs_entity_is_alive(w, part.root) &&
                          ecs_has(w, part.root, sid);
        // Example: a part with template_sid T whose copied root has id R gets prefab_derive_sid(T,
        // R).
        if (root_copied) {
            EcsStableId v = {prefab_derive_sid(part.template_sid, stable_id_of(w, sid, part.root))};
            ecs_set(w, c, sid, &v);
        } else {
            // A part whose root was not copied, or has no stable id, stops being a part.
            ecs_remove(w, c, part_id);
        }
    }
    temp_end(&scope);
}
