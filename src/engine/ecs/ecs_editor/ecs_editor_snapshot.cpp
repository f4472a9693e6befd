/*
 * Keeps the map that leads entity ids from before a delete and respawn to their new ids, and
 * records deleting and recreating entities as undo steps. A snapshot pairs each live entity's
 * stable id with its current id; its full form adds the scene chunk of the entities, its light
 * form carries only the pairs. Replaying a full record spawns the chunk and redirects every
 * recorded id to the entity spawned with the same stable id; replaying a light record deletes the
 * entities the pairs resolve to. editor_entity_resolve follows the map for ids that are no longer
 * alive, and scratch id sets serve the repeat checks.
 */
#include "engine/ecs/ecs_editor/ecs_editor_snapshot.h"

#include <string.h>

#include "engine/ecs/ecs_editor/ecs_editor_selection.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/scene/scene_load.h"
#include "engine/scene/scene_snapshot.h"
#include "lib/hash.h"
#include "lib/list_grow.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "os/os_memory.h"

enum : u32 {
    // Blocks of the redirect map from this size on are backed in one call before they are
    // written, rather than a page fault at a time.
    EDITOR_POPULATE_BYTES = 64u << 10,
    // Caps every walk along a redirect chain, so a long or looping chain still ends.
    EDITOR_REDIRECT_MAX_STEPS = 64,
    // Lives in a slot's high 32 bits; a table filled with 0xFF bytes is entirely empty.
    EDITOR_SLOT_EMPTY = 0xFFFFFFFFu,
    EDITOR_SCRATCH_FIRST_SLOTS = 16,
};

static void* editor_map_block(Allocator* a, u64 bytes) {
    void* p = allocator_alloc(a, bytes, 16, 0);
    if (p && bytes >= EDITOR_POPULATE_BYTES) os_mem_populate(p, bytes);
    return p;
}

// FNV-1a 64 over the id's 8 bytes; both the redirect map and the id sets use only its low 32 bits.
static u64 editor_key_hash(u64 id) { return fnv1a64(&id, sizeof id); }

// The first three steps of MurmurHash3's 64-bit finaliser.
static u64 editor_stable_hash(u64 k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdull;
    k ^= k >> 33;
    return k;
}

// The least power of two from 16 that is at least 2 x n.
static u32 editor_scratch_slots(u32 n) {
    // Example: n = 20 doubles 16 to 32, then to 64 since 32 < 40; n = 0 stays at 16.
    u32 slots = EDITOR_SCRATCH_FIRST_SLOTS;
    while ((u64)slots < 2ull * n) slots *= 2;
    return slots;
}

// The world id (high 32 bits) and resource index (low 32 bits) are cached in one static word. A
// different world or a cached index of 0 looks the resource up again; a missing resource returns
// null and is not cached.
static EditorCore* editor_core_resource(EcsWorld* w) {
    static u64 cache;
    u64 key = (u64)w->id << 32;
    if ((cache & 0xFFFFFFFF00000000ull) != key || !(u32)cache) {
        i32 id = ecs_resource_find(w, "EditorCore");
        if (!id) return nullptr;
        cache = key | (u32)id;
    }
    return (EditorCore*)ecs_resource_get(w, (i32)(u32)cache);
}

// ---------------------------------------------------------------------------------------------
// The redirect map

// A slot: the key hash's low 32 bits, and the entry index in the high 32 bits (all ones: empty).
static inline b32 editor_slot_empty(u64 slot) { return (slot >> 32) == EDITOR_SLOT_EMPTY; }

// Linear probing stops at the first empty slot, and a match needs both the stored low hash and the
// entry's old id. Reserve keeps at least 2 x count + 2 slots, so an empty slot always ends the
// walk.
static i64 editor_redirect_find(const EditorRedirectMap* m, EcsEntity key) {
    if (!m->slots || !m->count) return -1;
    u32 h = (u32)editor_key_hash(key);
    for (u32 s = h & m->slot_mask;; s = (s + 1) & m->slot_mask) {
        u64 slot = m->slots[s];
        if (editor_slot_empty(slot)) return -1;
        u32 index = (u32)(slot >> 32);
        if ((u32)slot == h && m->entries[index].old_id == key) return index;
    }
}

// Packs the entry index and the low hash into one word; the caller has reserved room, so a free
// slot exists.
static void editor_redirect_place(EditorRedirectMap* m, u32 index) {
    u32 h = (u32)editor_key_hash(m->entries[index].old_id);
    u32 s = h & m->slot_mask;
    while (!editor_slot_empty(m->slots[s])) s = (s + 1) & m->slot_mask;
    m->slots[s] = ((u64)index << 32) | h;
}

// Room for one more entry: the slot table doubles (and every entry is placed again) while it has
// fewer than 2 x entries + 2 slots; the entry array doubles when full. Old blocks are not freed.
static b32 editor_redirect_reserve(EditorRedirectMap* m, Allocator* a) {
    if (!m->allocator) m->allocator = a;
    if (!m->allocator) return 0;
    // Example: reserving for a ninth entry, count 8 needs 2 x 8 + 2 = 18 slots, so a 16-slot table
    // doubles to 32.
    u32 slots = m->slots ? m->slot_count : (u32)EDITOR_REDIRECT_SLOTS;
    while ((u64)slots < 2ull * m->count + 2) slots *= 2;
    if (!m->slots || slots != m->slot_count) {
        u64* table = (u64*)editor_map_block(m->allocator, (u64)slots * sizeof(u64));
        if (!table) return 0;
        memset(table, 0xFF, (u64)slots * sizeof(u64));
        // The old slots are walked in order and keep their stored hashes: each lands at or near
        // its old place or one old table size further, so the new table fills front to back.
        const u64* old = m->slots;
        u32 old_count = old ? m->slot_count : 0;
        for (u32 i = 0; i < old_count; ++i) {
            if (editor_slot_empty(old[i])) continue;
            // The stored low hash is reused, so no key is hashed again.
            u32 s = (u32)old[i] & (slots - 1);
            while (!editor_slot_empty(table[s])) s = (s + 1) & (slots - 1);
            table[s] = old[i];
        }
        m->slots = table;
        m->slot_count = slots;
        m->slot_mask = slots - 1;
    }
    // Entries grow apart from the slot table; old arrays stay with the allocator.
    if (m->count == m->capacity) {
        u32 grown = list_grow_capacity(m->capacity, m->count + 1, 0);
        EditorRedirectEntry* e = grown ? (EditorRedirectEntry*)editor_map_block(m->allocator, (u64)grown * sizeof *e) : nullptr;
        if (!e) return 0;
        if (m->count) memcpy(e, m->entries, (u64)m->count * sizeof *e);
        m->entries = e;
        m->capacity = grown;
    }
    return 1;
}

void editor_entity_redirect(EditorCore* core, EcsEntity old_id, EcsEntity new_id) {
    // Id 0 and a redirect of an id to itself are ignored.
    if (!old_id || old_id == new_id) return;
    EditorRedirectMap* m = &core->redirects;
    // Path compression: every id on the chain from old_id now points straight at new_id.
    EcsEntity at = old_id;
    i64 index = -1;
    // Example: with A→B and B→C, redirecting A to D rewrites A→D and B→D, then adds C→D.
    for (u32 step = 0; step < EDITOR_REDIRECT_MAX_STEPS; ++step) {
        index = editor_redirect_find(m, at);
        if (index < 0) break;
        EcsEntity next = m->entries[index].new_id;
        m->entries[index].new_id = new_id;
        // The chain already ends at new_id, so no entry is added.
        if (next == new_id) return;
        at = next;
    }
    if (at == new_id) return;
    if (index >= 0) {  // 64 steps ended on a key: `at` is the value just left behind
        index = editor_redirect_find(m, at);
        if (index >= 0) {
            m->entries[index].new_id = new_id;
            return;
        }
    }
    // Without room no entry is added; entries rewritten above keep pointing at new_id.
    if (!editor_redirect_reserve(m, core->allocator)) return;
    m->entries[m->count] = EditorRedirectEntry{at, new_id};
    editor_redirect_place(m, m->count);
    m->count++;
}

EcsEntity editor_entity_resolve(EcsWorld* world, EcsEntity entity) {
    // Live ids, 0, and worlds without an EditorCore or redirects return unchanged. Otherwise it
    // follows new_id links until one is alive, no entry matches or 64 steps pass; the last id
    // reached is returned even when dead.
    if (!entity || !world || ecs_entity_is_alive(world, entity)) return entity;
    const EditorCore* core = editor_core_resource(world);
    if (!core || !core->redirects.count) return entity;
    for (u32 step = 0; step < EDITOR_REDIRECT_MAX_STEPS; ++step) {
        i64 index = editor_redirect_find(&core->redirects, entity);
        if (index < 0) break;
        entity = core->redirects.entries[index].new_id;
        if (ecs_entity_is_alive(world, entity)) break;
    }
    return entity;
}

// ---------------------------------------------------------------------------------------------
// Scratch id sets and maps

static b32 editor_id_set_grow(EditorIdSet* set) {
    // Doubles from 16 and reinserts each nonzero id; 0 marks a free slot, so id 0 is never stored.
    u32 slots = set->slot_count ? set->slot_count * 2 : EDITOR_SCRATCH_FIRST_SLOTS;
    u64* table = (u64*)allocator_alloc(set->allocator, (u64)slots * sizeof(u64), 16, 1);
    if (!table) return 0;
    for (u32 i = 0; i < set->slot_count; ++i) {
        u64 k = set->slots[i];
        if (!k) continue;
        u32 s = (u32)editor_key_hash(k) & (slots - 1);
        while (table[s]) s = (s + 1) & (slots - 1);
        table[s] = k;
    }
    set->slots = table;
    set->slot_count = slots;
    return 1;
}

// A failed allocation leaves slot_count 0: has then reports every id absent, and the first add
// grows the table.
void editor_id_set_init(EditorIdSet* set, u32 expected, Allocator* allocator) {
    *set = EditorIdSet{};
    set->allocator = allocator;
    u32 slots = editor_scratch_slots(expected);
    set->slots = (u64*)allocator_alloc(allocator, (u64)slots * sizeof(u64), 16, 1);
    set->slot_count = set->slots ? slots : 0;
}

b32 editor_id_set_has(const EditorIdSet* set, u64 id) {
    if (!id || !set->slot_count) return 0;
    u32 mask = set->slot_count - 1;
    for (u32 s = (u32)editor_key_hash(id) & mask;; s = (s + 1) & mask) {
        if (set->slots[s] == id) return 1;
        if (!set->slots[s]) return 0;
    }
}

b32 editor_id_set_add(EditorIdSet* set, u64 id) {
    if (!id || editor_id_set_has(set, id)) return 0;
    // Example: 16 slots hold 8 ids; the ninth add (count 8, needing 18) doubles to 32.
    while ((u64)set->slot_count < 2ull * set->count + 2)
        if (!editor_id_set_grow(set)) return 0;
    u32 mask = set->slot_count - 1;
    u32 s = (u32)editor_key_hash(id) & mask;
    while (set->slots[s]) s = (s + 1) & mask;
    set->slots[s] = id;
    set->count++;
    return 1;
}

// Stable id -> spawned entity, keyed by the Murmur finaliser's low 32 bits. Stable ids are never 0.
struct EditorSpawnMap {
    u64* keys;
    EcsEntity* values;
    u32 slot_count;
    u32 count;
};

// A key of 0 marks a free slot; values are read only where the key matches.
static void editor_spawn_map_alloc(EditorSpawnMap* m, u32 slots, Arena* arena) {
    m->keys = (u64*)arena_alloc(arena, (u64)slots * sizeof(u64), 16, 1);
    m->values = (EcsEntity*)arena_alloc(arena, (u64)slots * sizeof(EcsEntity), 16, 0);
    m->slot_count = slots;
}

// Returns the slot holding the key, or the free slot where it would go.
static u32 editor_spawn_map_slot(const EditorSpawnMap* m, u64 key) {
    u32 mask = m->slot_count - 1;
    u32 s = (u32)editor_stable_hash(key) & mask;
    while (m->keys[s] && m->keys[s] != key) s = (s + 1) & mask;
    return s;
}

// The first entity spawned with a stable id wins.
static void editor_spawn_map_add(EditorSpawnMap* m, u64 key, EcsEntity value, Arena* arena) {
    if (!key) return;
    if (m->keys[editor_spawn_map_slot(m, key)] == key) return;
    // Grows before inserting once slots would fall under 2 x count + 2; old arrays stay in the
    // arena until the caller's scope ends.
    if ((u64)m->slot_count < 2ull * m->count + 2) {
        EditorSpawnMap grown = {};
        editor_spawn_map_alloc(&grown, m->slot_count * 2, arena);
        for (u32 i = 0; i < m->slot_count; ++i) {
            if (!m->keys[i]) continue;
            u32 s = editor_spawn_map_slot(&grown, m->keys[i]);
            grown.keys[s] = m->keys[i];
            grown.values[s] = m->values[i];
        }
        grown.count = m->count;
        *m = grown;
    }
    u32 s = editor_spawn_map_slot(m, key);
    m->keys[s] = key;
    m->values[s] = value;
    m->count++;
}

static EcsEntity editor_spawn_map_get(const EditorSpawnMap* m, u64 key) {
    if (!key) return 0;
    u32 s = editor_spawn_map_slot(m, key);
    return m->keys[s] == key ? m->values[s] : 0;
}

// ---------------------------------------------------------------------------------------------
// Snapshots

b32 editor_require_scene(const EditorCore* core, const char* operation) {
    // Snapshots serialise entities through the scene; the error names the calling operation.
    if (core && core->scene) return 1;
    LOG_ERROR("ecs_editor", "%: EditorCoreDesc.scene is required to snapshot entities", fa_cstr(operation));
    return 0;
}

EditorSnapshot editor_snapshot_entities(EditorSnapshot* out, EditorCore* core, const EcsEntity* entities, u32 count,
                                        u32 scene_idx, Allocator* allocator) {
    // On every early exit both the returned and the *out snapshot are empty, so `full` is null.
    EditorSnapshot snap = {};
    if (out) *out = snap;
    if (!core || !core->scene || !entities || !count || !allocator) return snap;
    u32 chunk_size = 0;
    EntityChunkBlobAsset* chunk = scene_snapshot_entities(core->scene, entities, count, &chunk_size, allocator);
    if (!chunk) return snap;
    EcsWorld* w = core->world;
    EcsComponentId sid = ECS_COMPONENT_REGISTER(w, EcsStableId);
    u32 pairs = 0;
    // Only live entities with EcsStableId get a pair; the chunk may cover more entities than there
    // are pairs.
    for (u32 i = 0; i < count; ++i)
        if (ecs_entity_is_alive(w, entities[i]) && ecs_get(w, entities[i], sid)) pairs++;
    u64 light_size = sizeof(EditorSnapshotHeader) + (u64)pairs * sizeof(EditorSnapshotPair);
    u64 full_size = light_size + chunk_size;
    // Sizes travel as u32 in the header and the snapshot, so anything past 0xFFFFFFFF bytes is
    // refused.
    if (full_size > 0xFFFFFFFFull) {
        LOG_ERROR("ecs_editor", "editor_snapshot_entities: % entities (% bytes) are too large to snapshot", fa_u32(pairs),
                  fa_u64(full_size));
        return snap;
    }
    u8* full = (u8*)allocator_alloc(allocator, full_size, 16, 0);
    u8* light = (u8*)allocator_alloc(allocator, light_size, 16, 0);
    // The scene index keeps its low 8 bits, matching the u8 handed to scene_spawn_chunk on replay.
    EditorSnapshotHeader head = {1, pairs, chunk_size, scene_idx & 255u};
    memcpy(full, &head, sizeof head);
    EditorSnapshotPair* p = (EditorSnapshotPair*)(full + sizeof head);
    for (u32 i = 0; i < count; ++i) {
        const EcsStableId* s = ecs_entity_is_alive(w, entities[i]) ? (const EcsStableId*)ecs_get(w, entities[i], sid) : nullptr;
        if (s) *p++ = EditorSnapshotPair{s->id, entities[i]};
    }
    memcpy(full + light_size, chunk, chunk_size);
    // The light form is the same header with has_blob and blob_size 0, followed by the same pairs.
    head.has_blob = 0;
    head.blob_size = 0;
    memcpy(light, &head, sizeof head);
    memcpy(light + sizeof head, full + sizeof head, (u64)pairs * sizeof(EditorSnapshotPair));
    snap.full = full;
    snap.full_size = (u32)full_size;
    snap.light = light;
    snap.light_size = (u32)light_size;
    if (out) *out = snap;
    return snap;
}

// The ring stores each record as a u32 length and the bytes padded to 4.
static u64 editor_ring_block(u32 size) { return 4ull + (((u64)size + 3) & ~3ull); }

void editor_snapshot_push(EditorCore* core, const EditorSnapshot* snapshot, i32 created) {
    if (!core || !core->undo || !snapshot || !snapshot->full || !snapshot->full_size) return;
    UndoHistory* h = core->undo;
    EditorSnapshotHeader head;
    memcpy(&head, snapshot->full, sizeof head);
    // A step larger than the whole ring could only be tried by dropping every earlier step first;
    // it is refused up front so that they stay undoable.
    b32 fits = editor_ring_block(snapshot->full_size) + editor_ring_block(snapshot->light_size) <= h->ring.size;
    UndoTarget t = editor_step_target(core, editor_snapshot_step_ops());
    // For created entities undo replays the light record (delete) and redo the full one (respawn);
    // for a deletion the sides swap.
    const u8* before = created ? snapshot->light : snapshot->full;
    const u8* after = created ? snapshot->full : snapshot->light;
    u32 before_size = created ? snapshot->light_size : snapshot->full_size;
    u32 after_size = created ? snapshot->full_size : snapshot->light_size;
    if (fits && undo_push_change(h, &t, nullptr, before, before_size, after, after_size)) return;
    LOG_WARN("ecs_editor", "editor: % entities (% bytes) do not fit the undo history; this step cannot be undone",
             fa_u32(head.pair_count), fa_u32(snapshot->full_size));
}

u32 editor_snapshot_restore(EditorCore* core, const EditorSnapshotHeader* header, const EditorSnapshotPair* pairs,
                            const void* blob, Allocator* allocator) {
    (void)allocator;
    // A blob too small for a chunk header spawns nothing and returns 0.
    if (!core->scene || !blob || header->blob_size < sizeof(EntityChunkBlobAsset)) return 0;
    Arena* arena = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, arena);
    // The chunk is read from an aligned scratch copy rather than from inside the record.
    EntityChunkBlobAsset* chunk = (EntityChunkBlobAsset*)arena_alloc(arena, header->blob_size, 16, 0);
    memcpy(chunk, blob, header->blob_size);
    u32 spawned = 0;
    // The chunk's own length must lie inside the record before its check reads that far.
    if (chunk->header.asset_size >= sizeof(EntityChunkBlobAsset) && chunk->header.asset_size <= header->blob_size &&
        chunk->entity_count) {
        EcsEntity* ids = (EcsEntity*)arena_alloc(arena, (u64)chunk->entity_count * sizeof(EcsEntity), 16, 1);
        // ids receives the spawned entities in chunk order, which the loop below walks alongside
        // each block's stable ids.
        spawned = scene_spawn_chunk(core->scene, chunk, (u8)(header->scene_idx & 255u), ids, chunk->entity_count);
        if (spawned) {
            EditorSpawnMap map = {};
            editor_spawn_map_alloc(&map, editor_scratch_slots(spawned), arena);
            u32 blocks = 0, k = 0;
            const SceneChunkBlock* block = BLOB_ARRAY_GET(SceneChunkBlock, &chunk->blocks, &blocks);
            for (u32 b = 0; b < blocks && k < spawned; ++b) {
                u32 n = 0;
                const u64* sids = BLOB_ARRAY_GET(u64, &block[b].stable_ids, &n);
                // k pairs each stable id with the next spawned entity; both walks stop at
                // `spawned`, so a short spawn leaves later stable ids unmapped.
                for (u32 i = 0; i < n && k < spawned; ++i) editor_spawn_map_add(&map, sids[i], ids[k++], arena);
            }
            for (u32 i = 0; i < header->pair_count; ++i) {
                EcsEntity now = editor_spawn_map_get(&map, pairs[i].stable_id);
                // Each recorded old id now resolves to its respawned entity, so selection records
                // and accessor edits made before the deletion reach it.
                if (now) editor_entity_redirect(core, pairs[i].entity, now);
            }
        }
    }
    temp_end(&scope);
    return spawned;
}

// Children whose parent stays alive are first detached from it, so no surviving parent keeps a
// link to a deleted child; entities whose parent is deleted with them keep theirs.
void editor_snapshot_delete(EditorCore* core, const EditorSnapshotPair* pairs, u32 count, Allocator* allocator) {
    (void)allocator;
    EcsWorld* w = core->world;
    Arena* arena = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, arena);
    Allocator scratch;
    allocator_from_arena(&scratch, arena);
    EditorIdSet kept_set;
    editor_id_set_init(&kept_set, count, &scratch);
    // Sized count + 1, so the request is never zero bytes.
    EcsEntity* kept = (EcsEntity*)arena_alloc(arena, ((u64)count + 1) * sizeof(EcsEntity), 16, 0);
    u32 n = 0;
    for (u32 i = 0; i < count; ++i) {
        EcsEntity e = editor_entity_resolve(w, pairs[i].entity);
        if (ecs_entity_is_alive(w, e) && editor_id_set_add(&kept_set, e)) kept[n++] = e;
    }
    EcsComponentId parent_id = ECS_COMPONENT_REGISTER(w, EcsParent);
    for (u32 i = 0; i < n; ++i) {
        const EcsParent* p = (const EcsParent*)ecs_get(w, kept[i], parent_id);
        if (p && p->parent && ecs_entity_is_alive(w, p->parent) && !editor_id_set_has(&kept_set, p->parent))
            ecs_children_remove(w, p->parent, kept[i]);
    }
    for (u32 i = 0; i < n; ++i) ecs_entity_delete(w, kept[i]);
    temp_end(&scope);
}

void editor_snapshot_step_apply(u64 core_word, u64, u64, const void* data, u32 size) {
    EditorCore* core = (EditorCore*)(uintptr_t)core_word;
    // A has_blob of 1 respawns and any other value deletes; the size check counts the blob only in
    // the first case.
    if (!core || !data || size < sizeof(EditorSnapshotHeader)) return;
    EditorSnapshotHeader head;
    memcpy(&head, data, sizeof head);
    // In 64 bits: no pair count or blob size may wrap past the check into a read beyond the record.
    u64 need = sizeof head + (u64)head.pair_count * sizeof(EditorSnapshotPair);
    if (head.has_blob == 1) need += head.blob_size;
    if ((u64)size < need) return;
    Arena* arena = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, arena);
    Allocator scratch;
    allocator_from_arena(&scratch, arena);
    // The history's blocks are 4-byte aligned: the pairs are read from an aligned copy.
    EditorSnapshotPair* pairs =
        (EditorSnapshotPair*)arena_alloc(arena, ((u64)head.pair_count + 1) * sizeof(EditorSnapshotPair), 16, 0);
    const u8* at = (const u8*)data + sizeof head;
    memcpy(pairs, at, (u64)head.pair_count * sizeof(EditorSnapshotPair));
    if (head.has_blob == 1)
        editor_snapshot_restore(core, &head, pairs, at + (u64)head.pair_count * sizeof(EditorSnapshotPair), &scratch);
    else
        editor_snapshot_delete(core, pairs, head.pair_count, &scratch);
    temp_end(&scope);
}
