/*
 * Keeps the world's component registry and its archetype tables. Registration hashes a type name
 * into an open-addressed slot array that lanes read without the lock, and gives the type an id
 * that is also a live entity. An entity's component set picks its table: find_or_create hashes the
 * sorted set, and add and remove walk cached edges to the neighbouring set, carrying row values
 * across with a column map. Row append, remove and move keep each entity record's table and row in
 * step with the table. In deferred mode, add, remove and set only record lane commands, and get,
 * has and ensure look at those commands as well as the table.
 */
#include "engine/ecs/ecs_table.h"

#include <string.h>

#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_query.h"
#include "lib/hash.h"
#include "lib/log.h"
#include "lib/reflect.h"
#include "lib/wyhash.h"
#include "os/os_memory.h"
#include "os/os_thread.h"

// ---------------------------------------------------------------------------------------------
// Registry

static EcsEntityRecord* ecs_record_peek(EcsWorld* w, u64 index) {
    // The page is index >> 10. A page that was never allocated gives null, so an id beyond every
    // created entity counts as free.
    i32 page = (i32)(index >> 10);
    if (page >= w->page_count || !w->pages[page]) return nullptr;
    return &w->pages[page][index & (ECS_RECORD_PAGE - 1)];
}

// A component registered again must be the one registered first.
static void ecs_component_check_same(const EcsComponentInfo* c, u32 size, u32 align, const char* type_name, u32 hash) {
    // Only the hash is compared during lookup, so this name check is the one place where two names
    // with the same hash are told apart.
    KX_ASSERTF(strcmp(c->name, type_name) == 0,
               "assert triggered: ecs_component_register: '%' and '%' share the FNV-1a 32 hash 0x%; files name "
               "components by that hash",
               fa_cstr(type_name), fa_cstr(c->name), fa_hex_width(hash, 8));
    KX_ASSERTF(c->size == size && c->align == align,
               "assert triggered: ecs_component_register: '%' registered again with size % align %, first "
               "registered with size % align %",
               fa_cstr(type_name), fa_u32(size), fa_u32(align), fa_u32(c->size), fa_u32(c->align));
}

// The id registered under a name hash, 0 when none is (yet).
static EcsComponentId ecs_component_by_hash(EcsWorld* w, u32 hash) {
    // Linear probing from the hash's low 9 bits. It stops at the first empty slot or the first
    // equal hash. At most 248 of 512 slots are ever filled, so an empty slot is always reached.
    // Example: a hash ending in 0x005 whose slot 5 holds another component goes on to slot 6.
    for (u32 i = hash & (ECS_COMPONENT_HASH_SLOTS - 1);; i = (i + 1) & (ECS_COMPONENT_HASH_SLOTS - 1)) {
        // Acquire pairs with the release store in registration, so a reader that sees an id also
        // sees its filled info record.
        const u8 id = __atomic_load_n(&w->component_by_hash[i], __ATOMIC_ACQUIRE);
        if (id == 0 || w->components[id].name_hash == hash) return id;
    }
}

EcsComponentId ecs_component_register(EcsWorld* w, u32 size, u32 align, const char* type_name) {
    const u32 hash = fnv1a32_cstr(type_name);
    // Registering is mostly finding: systems name their components on every run.
    EcsComponentId found = ecs_component_by_hash(w, hash);
    // Fast path without the lock. This is the common case, because systems register their
    // components on every run.
    if (found) {
        ecs_component_check_same(&w->components[found], size, align, type_name, hash);
        return found;
    }
    mutex_lock(w->mutex);
    // Looked up again under the mutex, because another lane may have registered the same name
    // between the first lookup and taking the lock.
    found = ecs_component_by_hash(w, hash);
    if (found) {
        ecs_component_check_same(&w->components[found], size, align, type_name, hash);
        mutex_unlock(w->mutex);
        return found;
    }
    KX_ASSERTF(align <= ECS_MAX_COMPONENT_ALIGN,
               "assert triggered: ecs_component_register: '%' asks alignment %; columns align to at most 16",
               fa_cstr(type_name), fa_u32(align));
    // Starting from next_component_id, skips every id whose entity record is already alive (dense
    // != 0), so the new component never takes over an entity in use.
    u64 id = w->next_component_id;
    for (;;) {
        KX_ASSERTF(id < ECS_MAX_COMPONENT_IDS,
                   "assert triggered: ecs_component_register: '%' would be component type % of a world that holds at "
                   "most % (ids 8 to 255)",
                   fa_cstr(type_name), fa_u32(w->component_count + 1), fa_u32(ECS_MAX_COMPONENT_TYPES));
        EcsEntityRecord* r = ecs_record_peek(w, id);
        if (!r || r->dense == 0) break;
        ++id;
    }
    // The search resumes after this id next time. Skipped live ids stay skipped.
    w->next_component_id = id + 1;
    ecs_entity_make_alive(w, id);
    EcsComponentInfo* c = &w->components[id];
    c->size = size;
    c->align = align;
    c->name_hash = hash;
    c->id = id;
    c->name = type_name;
    c->dtor = nullptr;
    c->allocator = nullptr;
    w->component_count++;
    EcsComponentIndex* x = &w->component_index[id];
    x->id = id;
    x->info = c;
    // The slot is found with plain reads because the mutex is held. The id is published last,
    // after the record is complete.
    u32 slot = hash & (ECS_COMPONENT_HASH_SLOTS - 1);
    while (w->component_by_hash[slot] != 0) slot = (slot + 1) & (ECS_COMPONENT_HASH_SLOTS - 1);
    __atomic_store_n(&w->component_by_hash[slot], (u8)id, __ATOMIC_RELEASE);
    mutex_unlock(w->mutex);
    return id;
}

EcsComponentInfo* ecs_component_info(EcsWorld* w, EcsComponentId id) {
    // Null for ids of 256 and up, and for records that were never filled (id 0).
    if (id >= ECS_MAX_COMPONENT_IDS || w->components[id].id == 0) return nullptr;
    return &w->components[id];
}

EcsComponentId ecs_component_find_by_hash(EcsWorld* w, u32 name_hash) { return ecs_component_by_hash(w, name_hash); }

const TypeDesc* ecs_component_type(EcsWorld* w, EcsComponentId id) {
    EcsComponentInfo* c = ecs_component_info(w, id);
    if (!c || !c->name) return nullptr;
    // Reflection data is looked up by the kept type name.
    return type_table_get(c->name);
}

// Returns the number of registered components even when it exceeds capacity. out may be null to
// only count. Example: capacity 4 with 10 registered fills 4 entries and returns 10.
u32 ecs_component_list(EcsWorld* w, EcsComponentId* out, u32 capacity) {
    u32 total = 0;
    for (u64 id = ECS_FIRST_COMPONENT_ID; id < ECS_MAX_COMPONENT_IDS; ++id) {
        if (!w->components[id].id) continue;
        if (out && total < capacity) out[total] = id;
        total++;
    }
    return total;
}

i32 ecs_component_count(EcsWorld* w, EcsComponentId id) {
    if (!ecs_component_info(w, id)) return 0;
    i32 n = 0;
    // Sums committed rows of every table in the component's list. Rows reserved by spawn blocks
    // (pending_rows) are not counted.
    for (EcsTableNode* node = w->component_index[id].first; node; node = node->next) n += node->table->rows;
    return n;
}

void ecs_component_set_dtor(EcsWorld* w, EcsComponentId id, EcsDtorFn dtor) {
    EcsComponentInfo* c = ecs_component_info(w, id);
    KX_ASSERTF(c, "assert triggered: ecs_component_set_dtor: component % is not registered", fa_u64(id));
    // ecs_table_init reads the destructor when it sets a table's has_dtor, so a table made before
    // this call keeps the flag it was made with.
    c->dtor = dtor;
}

void ecs_component_set_allocator(EcsWorld* w, EcsComponentId id, Allocator* a) {
    EcsComponentInfo* c = ecs_component_info(w, id);
    KX_ASSERTF(c, "assert triggered: ecs_component_set_allocator: component % is not registered", fa_u64(id));
    c->allocator = a;
}

// ---------------------------------------------------------------------------------------------
// Table store and map

EcsTable* ecs_table_at(EcsWorld* w, u32 index) {
    if (index >= w->table_count) return nullptr;
    // Tables sit in fixed chunks of 64 that never move, so table pointers stay valid while the
    // chunk-pointer array grows. Example: index 130 is chunk 2, slot 2.
    return &w->table_chunks[index / ECS_TABLE_CHUNK][index % ECS_TABLE_CHUNK];
}

EcsTable* ecs_table_alloc(EcsWorld* w) {
    u32 index = w->table_count;
    u32 chunk = index / ECS_TABLE_CHUNK;
    if (chunk >= w->table_chunk_capacity) {
        // The new capacity is the largest of double the old one, 4, and enough to hold this chunk.
        u32 capacity = KX_MAX(KX_MAX(w->table_chunk_capacity * 2, 4u), chunk + 1);
        EcsTable** chunks = (EcsTable**)allocator_alloc(&w->allocator, sizeof(EcsTable*) * capacity, 16, 1);
        if (w->table_chunks) memcpy(chunks, w->table_chunks, sizeof(EcsTable*) * w->table_chunk_capacity);
        w->table_chunks = chunks;
        w->table_chunk_capacity = capacity;
    }
    if (!w->table_chunks[chunk])
        w->table_chunks[chunk] = (EcsTable*)allocator_alloc(&w->allocator, sizeof(EcsTable) * ECS_TABLE_CHUNK, 16, 1);
    EcsTable* t = &w->table_chunks[chunk][index % ECS_TABLE_CHUNK];
    // Every field starts at zero: no rows, no edges, no arenas, capacity 0.
    memset((void*)t, 0, sizeof(*t));
    t->index = index;
    w->table_count++;
    return t;
}

// Appends the table to the component's creation-ordered list and also indexes the node by table
// index.
static void ecs_list_push_node(EcsWorld* w, EcsComponentIndex* x, EcsTable* t, i16 column, i16 type_index) {
    EcsTableNode* node = (EcsTableNode*)allocator_alloc(&w->allocator, sizeof(EcsTableNode), 16, 1);
    node->table = t;
    node->column = column;
    node->type_index = type_index;
    node->prev = x->last;
    if (x->last) x->last->next = node;
    else x->first = node;
    x->last = node;
    x->node_count++;
    if ((i32)t->index >= x->node_capacity) {
        // The array grows to double the old capacity (16 the first time), or to the table index +
        // 1 if that is larger. Example: the first table seen with index 20 gives capacity max(16,
        // 21) = 21.
        i32 capacity = KX_MAX(x->node_capacity ? x->node_capacity * 2 : 16, (i32)t->index + 1);
        EcsTableNode** nodes = (EcsTableNode**)allocator_alloc(&w->allocator, sizeof(EcsTableNode*) * (u64)capacity, 16, 1);
        if (x->nodes) memcpy(nodes, x->nodes, sizeof(EcsTableNode*) * (u64)x->node_capacity);
        x->nodes = nodes;
        x->node_capacity = capacity;
    }
    x->nodes[t->index] = node;
}

void ecs_table_init(EcsWorld* w, EcsTable* t, const u64* ids, i32 count) {
    t->world = w;
    t->id_count = count;
    if (count) {
        t->ids = (u64*)allocator_alloc(&w->allocator, sizeof(u64) * (u64)count, 16, 0);
        memcpy(t->ids, ids, sizeof(u64) * (u64)count);
    }
    // mask sets bit (id mod 64) for each id, so ids 8 and 72 share bit 8.
    for (i32 i = 0; i < count; ++i) t->mask |= 1ull << (ids[i] & 63);
    for (i32 i = 0; i < count; ++i)
        if (ids[i] < ECS_MAX_COMPONENT_IDS) t->column_map[ids[i]] = (i16)~i;
    i16 columns = 0;
    for (i32 i = 0; i < count; ++i) {
        EcsComponentInfo* c = ids[i] < ECS_MAX_COMPONENT_IDS ? ecs_component_info(w, ids[i]) : nullptr;
        // Ids with data then get 1-based data-column numbers in set order, which overwrites the
        // negative mark. Example: {8 size 12, 9 tag, 10 size 4} gives column_map 8→1, 9→-2, 10→2.
        if (c && c->size > 0) t->column_map[ids[i]] = ++columns;
    }
    t->column_count = columns;
    if (columns) t->columns = (EcsColumn*)allocator_alloc(&w->allocator, sizeof(EcsColumn) * (u64)columns, 16, 1);
    for (i32 i = 0; i < count; ++i) {
        i32 k = ecs_table_column_index(t, ids[i]);
        if (k < 0) continue;
        t->columns[k].info = &w->components[ids[i]];
        if (t->columns[k].info->dtor) t->has_dtor = 1;
    }
    // One structural version plus one change tick per data column, all starting at 1.
    t->versions = (u64*)allocator_alloc(&w->allocator, sizeof(u64) * (u64)(columns + 1), 16, 0);
    for (i32 i = 0; i <= columns; ++i) t->versions[i] = 1;
    for (i32 i = 0; i < count; ++i) {
        if (ids[i] >= ECS_MAX_COMPONENT_IDS) continue;
        EcsComponentIndex* x = &w->component_index[ids[i]];
        // Only ids with a filled component index (registered components) get a node in a component
        // list.
        if (!x->id) continue;
        ecs_list_push_node(w, x, t, (i16)ecs_table_column_index(t, ids[i]), (i16)i);
    }
    // Called last, so a query that takes the table sees its columns and component nodes already in
    // place.
    ecs_query_offer_table(w, t);
}

static EcsTableBucket* ecs_table_bucket(EcsWorld* w, const u64* ids, i32 count) {
    // Hashes the raw bytes of the sorted ids. Tables for the same set in another order would land
    // in other buckets, so callers pass sets sorted.
    return &w->table_map[wyhash(ids, sizeof(u64) * (u64)count, 0) % ECS_TABLE_MAP_BUCKETS];
}

static i32 ecs_bucket_find(const EcsTableBucket* b, const u64* ids, i32 count) {
    for (i32 i = 0; i < b->count; ++i)
        if (b->key_counts[i] == count && memcmp(b->keys[i], ids, sizeof(u64) * (u64)count) == 0) return i;
    return -1;
}

EcsTable* ecs_table_map_find(EcsWorld* w, const u64* ids, i32 count) {
    EcsTableBucket* b = ecs_table_bucket(w, ids, count);
    i32 i = ecs_bucket_find(b, ids, count);
    return i < 0 ? nullptr : b->tables[i];
}

void ecs_table_map_insert(EcsWorld* w, const u64* ids, i32 count, EcsTable* t) {
    EcsTableBucket* b = ecs_table_bucket(w, ids, count);
    i32 i = ecs_bucket_find(b, ids, count);
    // A key that is already present has its table replaced, not duplicated.
    if (i >= 0) {
        b->tables[i] = t;
        return;
    }
    // The three parallel arrays grow together, so index i names the same key, count and table in
    // each.
    if (b->count == b->capacity) {
        i32 capacity = b->capacity ? b->capacity * 2 : 4;
        u64** keys = (u64**)allocator_alloc(&w->allocator, sizeof(u64*) * (u64)capacity, 16, 0);
        i32* counts = (i32*)allocator_alloc(&w->allocator, sizeof(i32) * (u64)capacity, 16, 0);
        EcsTable** tables = (EcsTable**)allocator_alloc(&w->allocator, sizeof(EcsTable*) * (u64)capacity, 16, 0);
        if (b->count) {
            memcpy(keys, b->keys, sizeof(u64*) * (u64)b->count);
            memcpy(counts, b->key_counts, sizeof(i32) * (u64)b->count);
            memcpy(tables, b->tables, sizeof(EcsTable*) * (u64)b->count);
        }
        b->keys = keys;
        b->key_counts = counts;
        b->tables = tables;
        b->capacity = capacity;
    }
    // At least one element is allocated, so the empty set still gets a key pointer.
    u64* key = (u64*)allocator_alloc(&w->allocator, sizeof(u64) * (u64)KX_MAX(count, 1), 16, 0);
    memcpy(key, ids, sizeof(u64) * (u64)count);
    b->keys[b->count] = key;
    b->key_counts[b->count] = count;
    b->tables[b->count] = t;
    b->count++;
}

EcsTable* ecs_table_find_or_create(EcsWorld* w, const u64* ids, i32 count) {
    EcsTable* t = ecs_table_map_find(w, ids, count);
    if (t) return t;
    t = ecs_table_alloc(w);
    // The map entry is made before ecs_table_init, which hands the table to queries.
    ecs_table_map_insert(w, ids, count, t);
    ecs_table_init(w, t, ids, count);
    return t;
}

// ---------------------------------------------------------------------------------------------
// Edges

EcsTableEdge* ecs_table_edge_slot(EcsWorld* w, EcsTableEdges* edges, u64 id, b32 create) {
    // Ids below 256 use a 256-slot array indexed by id, allocated on first create. Other ids use a
    // linear list.
    if (id < ECS_MAX_COMPONENT_IDS) {
        if (!edges->dense) {
            if (!create) return nullptr;
            edges->dense = (EcsTableEdge*)allocator_alloc(&w->allocator, sizeof(EcsTableEdge) * ECS_MAX_COMPONENT_IDS, 16, 1);
        }
        EcsTableEdge* e = &edges->dense[id];
        // Without create, only a slot already filled for this id is returned. With create, the
        // slot is returned as it is for the caller to fill.
        return (create || (e->id == id && e->target)) ? e : nullptr;
    }
    for (i32 i = 0; i < edges->list_count; ++i)
        if (edges->list[i].id == id) return &edges->list[i];
    if (!create) return nullptr;
    if (edges->list_count == edges->list_capacity) {
        i32 capacity = edges->list_capacity ? edges->list_capacity * 2 : 4;
        EcsTableEdge* list = (EcsTableEdge*)allocator_alloc(&w->allocator, sizeof(EcsTableEdge) * (u64)capacity, 16, 1);
        if (edges->list_count) memcpy(list, edges->list, sizeof(EcsTableEdge) * (u64)edges->list_count);
        edges->list = list;
        edges->list_capacity = capacity;
    }
    // A new list entry starts zeroed. The caller sets id, target and map.
    EcsTableEdge* e = &edges->list[edges->list_count++];
    memset(e, 0, sizeof(*e));
    return e;
}

EcsColumnMap* ecs_table_column_map(EcsWorld* w, EcsTable* from, EcsTable* to) {
    // Null when the source has no data columns. ecs_table_move_row then has no values to copy.
    if (from->column_count == 0) return nullptr;
    EcsColumnMap* m = (EcsColumnMap*)allocator_alloc(&w->allocator, sizeof(EcsColumnMap), 16, 1);
    m->count = from->column_count;
    m->columns = (i16*)allocator_alloc(&w->allocator, sizeof(i16) * (u64)from->column_count, 16, 0);
    for (i16 k = 0; k < from->column_count; ++k)
        m->columns[k] = (i16)ecs_table_column_index(to, from->columns[k].info->id);
    return m;
}

static i32 ecs_set_position(const EcsTable* t, u64 id) {
    for (i32 i = 0; i < t->id_count; ++i)
        if (t->ids[i] == id) return i;
    return -1;
}

EcsTable* ecs_table_find_with(EcsWorld* w, EcsTable* t, u64 id) {
    i32 at = 0;
    while (at < t->id_count && t->ids[at] < id) ++at;
    if (at < t->id_count && t->ids[at] == id) return t;
    u64 stack[64];
    u64* ids = t->id_count + 1 <= 64 ? stack
                                     : (u64*)allocator_alloc(&w->allocator, sizeof(u64) * (u64)(t->id_count + 1), 16, 0);
    if (at) memcpy(ids, t->ids, sizeof(u64) * (u64)at);
    ids[at] = id;
    // Builds the set with the id spliced in. Example: {8,10,12} plus 11 has at = 2 and gives
    // {8,10,11,12}.
    if (t->id_count > at) memcpy(ids + at + 1, t->ids + at, sizeof(u64) * (u64)(t->id_count - at));
    return ecs_table_find_or_create(w, ids, t->id_count + 1);
}

static EcsTable* ecs_table_find_without(EcsWorld* w, EcsTable* t, u64 id) {
    i32 at = ecs_set_position(t, id);
    if (at < 0) return t;
    // Removing the only id leads to the root table without a map lookup.
    if (t->id_count == 1) return w->root;
    u64 stack[64];
    u64* ids = t->id_count - 1 <= 64 ? stack
                                     : (u64*)allocator_alloc(&w->allocator, sizeof(u64) * (u64)(t->id_count - 1), 16, 0);
    if (at) memcpy(ids, t->ids, sizeof(u64) * (u64)at);
    // Closes the gap left by the removed id. Example: {8,10,12} without 10 gives {8,12}.
    if (t->id_count - at - 1 > 0) memcpy(ids + at, t->ids + at + 1, sizeof(u64) * (u64)(t->id_count - at - 1));
    return ecs_table_find_or_create(w, ids, t->id_count - 1);
}

static EcsTable* ecs_table_follow(EcsWorld* w, EcsTable* t, u64 id, EcsColumnMap** out_map, b32 add) {
    EcsTableEdges* edges = add ? &t->add_edges : &t->remove_edges;
    EcsTableEdge* e = ecs_table_edge_slot(w, edges, id, 0);
    // On a cache miss, computes the target and column map once and stores them as an edge, so
    // later moves along this id skip the map hash. An id already in (or absent from) t gives an
    // edge back to t itself.
    if (!e || e->id != id || !e->target) {
        EcsTable* target = add ? ecs_table_find_with(w, t, id) : ecs_table_find_without(w, t, id);
        EcsColumnMap* map = ecs_table_column_map(w, t, target);
        e = ecs_table_edge_slot(w, edges, id, 1);
        e->id = id;
        e->target = target;
        e->map = map;
    }
    if (out_map) *out_map = e->map;
    return e->target;
}

EcsTable* ecs_table_with(EcsWorld* w, EcsTable* t, u64 id, EcsColumnMap** out_map) {
    return ecs_table_follow(w, t, id, out_map, 1);
}

EcsTable* ecs_table_without(EcsWorld* w, EcsTable* t, u64 id, EcsColumnMap** out_map) {
    return ecs_table_follow(w, t, id, out_map, 0);
}

// ---------------------------------------------------------------------------------------------
// Rows and buffers

void ecs_prefer_large_pages(void* block, u64 bytes) {
    if (bytes >= ECS_LARGE_BLOCK) os_mem_prefer_large_pages(block, bytes);
}

static Arena* ecs_column_arena(u64 bytes) {
    // Reserves eight times the first size, and at least 64 KiB, so later doublings can grow in
    // place. Example: 16-byte values at 1024 rows are 16384 bytes and get a 131072-byte
    // reservation, so the column grows in place up to 8192 rows.
    u64 reserve = KX_MAX(bytes * 8, KX_KB(64));
    Arena* a = arena_create_tagged(reserve, KX_KB(64), __FILE__, __LINE__);
    KX_ASSERTF(a != nullptr, "assert triggered: ecs: table column arena of % bytes could not be reserved", fa_u64(reserve));
    a->name = "ecs: table column";
    // The whole reservation: a column that grows in place keeps the advice.
    ecs_prefer_large_pages(a->buffer, bytes >= ECS_LARGE_BLOCK ? a->reserved : 0);
    return a;
}

void* ecs_table_buffer_grow(EcsWorld* w, EcsTable* t, void* buffer, Arena** arena, u32 element_size, u32 keep_rows,
                            u32 capacity) {
    u64 bytes = (u64)element_size * capacity;
    // Tables without arenas of their own take a fresh block from the world allocator and copy the
    // kept rows.
    if (!t->own_arenas) {
        void* grown = allocator_alloc(&w->allocator, bytes, 16, 0);
        if (keep_rows) memcpy(grown, buffer, (u64)element_size * keep_rows);
        return grown;
    }
    if (*arena && arena_reserved(*arena) >= bytes) {
        // The buffer is its arena's only allocation, so it grows in place.
        if (!buffer) arena_reset(*arena);
        return arena_realloc(*arena, buffer, bytes, 0);
    }
    // Too large for the current reservation, or no arena yet (the first grow after the table
    // switched to arenas): a fresh arena gets the copy and the old arena is destroyed.
    Arena* fresh = ecs_column_arena(bytes);
    void* grown = arena_alloc(fresh, bytes, 16, 0);
    if (keep_rows) memcpy(grown, buffer, (u64)element_size * keep_rows);
    if (*arena) arena_destroy(*arena);
    *arena = fresh;
    return grown;
}

void ecs_table_grow(EcsWorld* w, EcsTable* t, i32 capacity) {
    if (!t->own_arenas) {
        // The 8 bytes are the entity id of each row, added to every data column's size.
        u64 row_size = 8;
        for (i16 k = 0; k < t->column_count; ++k) row_size += t->columns[k].info->size;
        // Once the grown buffers would pass the world threshold, the table switches to arenas of
        // its own for good. It is listed in arena_tables so that ecs_tables_release_empty can find
        // it.
        if ((u64)capacity * row_size > w->table_arena_threshold) {
            t->own_arenas = 1;
            if (w->arena_table_count == w->arena_table_capacity) {
                u32 cap = w->arena_table_capacity ? w->arena_table_capacity * 2 : 16;
                EcsTable** list = (EcsTable**)allocator_alloc(&w->allocator, sizeof(EcsTable*) * cap, 16, 0);
                if (w->arena_table_count) memcpy(list, w->arena_tables, sizeof(EcsTable*) * w->arena_table_count);
                w->arena_tables = list;
                w->arena_table_capacity = cap;
            }
            w->arena_tables[w->arena_table_count++] = t;
        }
    }
    // Rows reserved by spawn blocks are copied along with the committed rows.
    u32 keep = (u32)(t->rows + t->pending_rows);
    t->entities = (u64*)ecs_table_buffer_grow(w, t, t->entities, &t->entity_arena, 8, keep, (u32)capacity);
    for (i16 k = 0; k < t->column_count; ++k) {
        EcsColumn* c = &t->columns[k];
        c->data = (u8*)ecs_table_buffer_grow(w, t, c->data, &c->arena, c->info->size, keep, (u32)capacity);
    }
    t->capacity = capacity;
}

void ecs_tables_release_empty(EcsWorld* w) {
    for (u32 i = 0; i < w->arena_table_count; ++i) {
        EcsTable* t = w->arena_tables[i];
        // Skips tables that hold or reserve rows, and tables already released.
        if (t->rows || t->pending_rows || t->capacity == 0) continue;
        if (t->entity_arena) {
            arena_reset(t->entity_arena);
            arena_decommit_unused(t->entity_arena);
        }
        t->entities = nullptr;
        for (i16 k = 0; k < t->column_count; ++k) {
            EcsColumn* c = &t->columns[k];
            if (c->arena) {
                arena_reset(c->arena);
                arena_decommit_unused(c->arena);
            }
            c->data = nullptr;
        }
        // Capacity 0 makes the next append grow again, which takes the null-buffer path of
        // ecs_table_buffer_grow.
        t->capacity = 0;
    }
}

static EcsEntityRecord* ecs_alive_record(EcsWorld* w, EcsEntity e) { return ecs_entity_record(w, e); }

u32 ecs_table_append_row(EcsWorld* w, EcsTable* t, EcsEntity e) {
    // Capacity doubles, starting at 8. Growing moves the buffers, so earlier column pointers
    // become stale.
    if (t->rows + t->pending_rows >= t->capacity) ecs_table_grow(w, t, t->capacity ? t->capacity * 2 : 8);
    u32 row = (u32)t->rows;
    t->entities[row] = e;
    for (i16 k = 0; k < t->column_count; ++k) {
        u32 size = t->columns[k].info->size;
        // A new row's values start zeroed.
        memset(t->columns[k].data + (u64)row * size, 0, size);
    }
    t->rows++;
    t->versions[0]++;
    EcsEntityRecord* r = ecs_alive_record(w, e);
    // Entities without a live record still get the row. Only live ones are pointed at it.
    if (r) {
        r->table = t;
        r->row = row;
    }
    return row;
}

void ecs_table_remove_row(EcsWorld* w, EcsTable* t, u32 row, b32 run_dtors) {
    // Destructors run on the removed row's values before its slot is overwritten.
    if (run_dtors && t->has_dtor) {
        for (i16 k = 0; k < t->column_count; ++k) {
            EcsComponentInfo* c = t->columns[k].info;
            if (c->dtor) c->dtor(t->columns[k].data + (u64)row * c->size, 1, c, w);
        }
    }
    u32 last = (u32)t->rows - 1;
    // Swap-remove: the last row fills the gap and the moved entity's record is given the new row.
    // When the last row itself is removed, only the count drops.
    if (row != last) {
        EcsEntity moved = t->entities[last];
        t->entities[row] = moved;
        for (i16 k = 0; k < t->column_count; ++k) {
            u32 size = t->columns[k].info->size;
            memcpy(t->columns[k].data + (u64)row * size, t->columns[k].data + (u64)last * size, size);
        }
        EcsEntityRecord* r = ecs_alive_record(w, moved);
        if (r) r->row = row;
    }
    t->rows--;
    t->versions[0]++;
}

u32 ecs_table_move_row(EcsWorld* w, EcsEntity e, EcsTable* target, EcsTable* source, u32 source_row,
                       const EcsColumnMap* map) {
    // The target row is appended first. That also points e's record at the target.
    u32 row = ecs_table_append_row(w, target, e);
    for (i16 k = 0; k < source->column_count; ++k) {
        EcsColumn* c = &source->columns[k];
        i32 to = map ? map->columns[k] : ecs_table_column_index(target, c->info->id);
        u8* value = c->data + (u64)source_row * c->info->size;
        // Mapped values are copied into the new row. Values of a component the target lacks are
        // destroyed here, because the removal below runs no destructors.
        if (to >= 0) memcpy(ecs_table_row_ptr(target, row, to), value, c->info->size);
        else if (c->info->dtor) c->info->dtor(value, 1, c->info, w);
    }
    // Destructors are off, because every value was either copied or already destroyed.
    ecs_table_remove_row(w, source, source_row, 0);
    // The removal may have moved the source's last row; the moved entity was fixed there. Our own
    // record was set by the append.
    return row;
}

// ---------------------------------------------------------------------------------------------
// Change ticks

u64 ecs_current_tick(EcsWorld* w) {
    ThreadContext* t = tctx_get();
    // Without a thread context, lane slot 0 is used.
    u32 slot = t ? t->slot : 0;
    // A lane tick of 0 means the lane is not running a system, so the default tick applies.
    if (slot < w->lane_count && w->lane_ticks[slot]) return w->lane_ticks[slot];
    return w->default_tick;
}

void ecs_table_mark_changed(EcsWorld* w, EcsTable* t, i32 column) {
    // Tags and absent ids (column -1) have no tick to set.
    if (column < 0 || !t->versions) return;
    u64 tick = ecs_current_tick(w);
    // The tick is written only when it differs, so repeated marks in one tick store nothing.
    if (t->versions[column + 1] != tick) t->versions[column + 1] = tick;
}

i32 ecs_table_has_id(const EcsTable* t, u64 id) {
    // Ids below 256 use column_map, where data columns and tags are both nonzero. Other ids scan
    // the set.
    if (id < ECS_MAX_COMPONENT_IDS) return t->column_map[id] != 0;
    return ecs_set_position(t, id) >= 0;
}

// ---------------------------------------------------------------------------------------------
// Entity components

void ecs_add(EcsWorld* w, EcsEntity e, u64 id) {
    if (w->deferred) {
        ecs_lane_record_with_data(w, ECS_CMD_ADD, e, id, nullptr, 0);
        return;
    }
    EcsEntityRecord* r = ecs_entity_record(w, e);
    if (!r) return;
    // An entity without a table starts from the root, so its first add places it straight into the
    // table of its new set.
    EcsTable* current = r->table ? r->table : w->root;
    EcsColumnMap* map = nullptr;
    EcsTable* target = ecs_table_with(w, current, id, &map);
    // The entity already has the id, so nothing moves.
    if (target == current && r->table) return;
    if (r->table) ecs_table_move_row(w, e, target, r->table, r->row, map);
    else ecs_table_append_row(w, target, e);
}

void ecs_remove(EcsWorld* w, EcsEntity e, u64 id) {
    if (w->deferred) {
        ecs_lane_record_with_data(w, ECS_CMD_REMOVE, e, id, nullptr, 0);
        return;
    }
    EcsEntityRecord* r = ecs_entity_record(w, e);
    // An entity without a table has nothing to remove.
    if (!r || !r->table) return;
    EcsColumnMap* map = nullptr;
    EcsTable* target = ecs_table_without(w, r->table, id, &map);
    // A target equal to the current table means the id was absent.
    if (target != r->table) ecs_table_move_row(w, e, target, r->table, r->row, map);
}

// A pending set of (entity, id) on the calling lane wins over the table: its buffered copy.
static void* ecs_pending_value(EcsWorld* w, EcsEntity e, u64 id) {
    if (!w->deferred) return nullptr;
    EcsCommand* c = ecs_lane_latest(w, e, id);
    // Only a SET carries a value. A pending ADD or REMOVE falls back to the table.
    return c && c->kind == ECS_CMD_SET ? c->data : nullptr;
}

static void* ecs_table_value(EcsWorld* w, EcsEntity e, u64 id) {
    EcsEntityRecord* r = ecs_entity_record(w, e);
    if (!r || !r->table) return nullptr;
    i32 k = ecs_table_column_index(r->table, id);
    return k < 0 ? nullptr : ecs_table_row_ptr(r->table, r->row, k);
}

void* ecs_get(EcsWorld* w, EcsEntity e, u64 id) {
    void* pending = ecs_pending_value(w, e, id);
    // In deferred mode, a body reads its own pending set before the table value.
    return pending ? pending : ecs_table_value(w, e, id);
}

i32 ecs_has(EcsWorld* w, EcsEntity e, u64 id) {
    EcsEntityRecord* r = ecs_entity_record(w, e);
    // A component still in the table counts even when a remove for it is pending on this lane.
    if (r && r->table && ecs_table_has_id(r->table, id)) return 1;
    if (w->deferred) {
        EcsCommand* c = ecs_lane_latest(w, e, id);
        if (c && (c->kind == ECS_CMD_ADD || c->kind == ECS_CMD_SET)) return 1;
    }
    return 0;
}

void* ecs_ensure(EcsWorld* w, EcsEntity e, u64 id) {
    EcsEntityRecord* r = ecs_entity_record(w, e);
    if (!r) return nullptr;
    if (w->deferred) {
        EcsCommand* c = ecs_lane_latest(w, e, id);
        // In deferred mode the result is either the pending SET buffer or the table value. When
        // neither exists, it is null and the component only gets a pending ADD.
        if (c && c->kind == ECS_CMD_SET) return c->data;
        if (r->table && ecs_table_has_id(r->table, id)) return ecs_table_value(w, e, id);
        // No second ADD is recorded when the entity has a table and its latest command for the id
        // is already an ADD.
        if (!(r->table && c && c->kind == ECS_CMD_ADD)) ecs_lane_record_with_data(w, ECS_CMD_ADD, e, id, nullptr, 0);
        return nullptr;
    }
    // Not deferred: adds the component if it is missing, then returns its value. A tag has no
    // column, so the result is null.
    if (!(r->table && ecs_table_has_id(r->table, id))) ecs_add(w, e, id);
    return ecs_table_value(w, e, id);
}

void ecs_set(EcsWorld* w, EcsEntity e, u64 id, const void* value) {
    EcsComponentInfo* c = id < ECS_MAX_COMPONENT_IDS ? ecs_component_info(w, id) : nullptr;
    if (w->deferred) {
        // The value is copied into the command with the component's size, or 0 bytes for an
        // unregistered id.
        ecs_lane_record_with_data(w, ECS_CMD_SET, e, id, value, c ? c->size : 0);
        return;
    }
    void* dest = ecs_ensure(w, e, id);
    if (!dest) return;
    // A null value keeps the current contents (zero for a new row) but still marks the column
    // changed.
    if (c && value) memcpy(dest, value, c->size);
    ecs_mark_changed(w, e, id);
}

void ecs_mark_changed(EcsWorld* w, EcsEntity e, u64 id) {
    EcsEntityRecord* r = ecs_entity_record(w, e);
    if (!r || !r->table) return;
    // Marks the column of the entity's current table with the calling lane's tick.
    ecs_table_mark_changed(w, r->table, ecs_table_column_index(r->table, id));
}
