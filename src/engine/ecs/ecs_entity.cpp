/*
 * Creates and tears down ECS worlds and keeps their entity ids, resources and owned allocators.
 * Entity ids live in a dense array whose slots below alive_end are live and whose slots from
 * alive_end up hold deleted ids with a bumped generation, ready for reuse; paged records map an
 * index back to its dense slot, table and row. Resources sit in fixed chunks and are found by name
 * through an open-addressing table that is swapped in whole with a release store and read with
 * acquire loads. Destruction runs component destructors, then resource destroys, then owned heaps,
 * then the arenas, the world's own last.
 */
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_schedule.h"

#include <string.h>

#include "lib/allocator_tlsf.h"
#include "lib/hash.h"
#include "lib/lanes.h"
#include "lib/log.h"
#include "os/os_thread.h"

// The first world gets 1 and each later create takes the next value with an atomic add, so worlds
// created on different threads still get distinct ids.
static volatile u32 ecs_next_world_id = 1;

// ---------------------------------------------------------------------------------------------
// The world allocator: forwards to the world arena. With the debug checks it also refuses
// allocations made while a system runs on the calling lane (see ecs_check_world_alloc).

static void* ecs_world_alloc(void* user, u64 size, u64 align, b32 zero) {
    EcsWorld* w = (EcsWorld*)user;
    if (kEcsChecks) ecs_check_world_alloc(w);
    return allocator_alloc(&w->arena_alloc, size, align, zero);
}
static void* ecs_world_realloc(void* user, void* p, u64 size, b32 zero) {
    EcsWorld* w = (EcsWorld*)user;
    if (kEcsChecks) ecs_check_world_alloc(w);
    return allocator_realloc(&w->arena_alloc, p, size, zero);
}
// The remaining entries pass straight to the arena allocator kept in the world, so the world
// allocator reports the arena's own capacity and usage and skips the system check.
static u64 ecs_world_reset(void* user) { return ((EcsWorld*)user)->arena_alloc.reset(((EcsWorld*)user)->arena_alloc.user); }
static void ecs_world_alloc_destroy(void* user) { ((EcsWorld*)user)->arena_alloc.destroy(((EcsWorld*)user)->arena_alloc.user); }
static void ecs_world_free(void* user, void* p) { allocator_free(&((EcsWorld*)user)->arena_alloc, p); }
static u64 ecs_world_capacity(void* user) { return ((EcsWorld*)user)->arena_alloc.capacity(((EcsWorld*)user)->arena_alloc.user); }
static u64 ecs_world_used(void* user) { return ((EcsWorld*)user)->arena_alloc.used(((EcsWorld*)user)->arena_alloc.user); }
static u64 ecs_world_remaining(void* user) { return ((EcsWorld*)user)->arena_alloc.remaining(((EcsWorld*)user)->arena_alloc.user); }

// The name pointer itself is kept on the arena, so it must outlive the arena; every caller here
// passes a string literal.
static Arena* ecs_named_arena(u64 reserve, u64 commit, const char* name) {
    Arena* a = arena_create_tagged(reserve, commit, __FILE__, __LINE__);
    KX_ASSERTF(a != nullptr, "assert triggered: ecs_world_create: arena '%' of % bytes could not be made", fa_cstr(name),
               fa_u64(reserve));
    a->name = name;
    return a;
}

// A size of 0 in the description means the default.
static u64 ecs_size_or(u64 v, u64 fallback) { return v ? v : fallback; }

// A null description and every zero field take the defaults; the commit is clamped to the reserve,
// so arena_commit 64 MB with arena_reserve 32 MB commits 32 MB.
EcsWorld* ecs_world_create(const EcsWorldInitDesc* desc) {
    EcsWorldInitDesc d = desc ? *desc : EcsWorldInitDesc{};
    d.arena_reserve = ecs_size_or(d.arena_reserve, KX_MB(32));
    d.arena_commit = ecs_size_or(d.arena_commit, KX_MB(4));
    d.cmd_buffer_reserve = ecs_size_or(d.cmd_buffer_reserve, KX_MB(16));
    d.cmd_buffer_commit = ecs_size_or(d.cmd_buffer_commit, KX_KB(64));
    d.cmd_index_reserve = ecs_size_or(d.cmd_index_reserve, KX_MB(16));
    d.table_arena_threshold = ecs_size_or(d.table_arena_threshold, KX_KB(64));
    d.flush_serial_ns = ecs_size_or(d.flush_serial_ns, ECS_FLUSH_SERIAL_NS_PER_SYSTEM);

    Arena* arena = ecs_named_arena(d.arena_reserve, KX_MIN(d.arena_commit, d.arena_reserve), "ecs: world");
    // The world record is the first allocation of its own arena and is zeroed, so every field not
    // set below starts at 0, including the deferred and spawn flags.
    EcsWorld* w = (EcsWorld*)arena_alloc(arena, sizeof(EcsWorld), 16, 1);
    w->arena = arena;
    allocator_from_arena(&w->arena_alloc, arena);
    w->bridge_alloc_reserved = d.bridge_alloc_reserved;
    w->table_arena_threshold = d.table_arena_threshold;
    w->flush_serial_ns = d.flush_serial_ns;
    w->allocator = Allocator{ecs_world_alloc, ecs_world_realloc, ecs_world_reset, ecs_world_alloc_destroy,
                             ecs_world_free, ecs_world_capacity, ecs_world_used, ecs_world_remaining, w};

    // Without a thread context the world has one lane; the per-lane arrays are sized by this
    // count, and ecs_lane_slot later asserts that callers stay below it.
    ThreadContext* t = tctx_get();
    w->lane_count = t ? t->lane_count : 1;
    w->running_system = (EcsSystem**)arena_alloc(arena, sizeof(EcsSystem*) * w->lane_count, 16, 1);
    w->lane_ticks = (u64*)arena_alloc(arena, sizeof(u64) * w->lane_count, 16, 1);
    w->tick_counter = 2;
    w->default_tick = 2;
    w->id = __atomic_fetch_add(&ecs_next_world_id, 1, __ATOMIC_RELAXED);

    // Dense slot 0 is never used, so a record whose dense position is 0 has never been placed;
    // ecs_entity_record and ecs_entity_make_alive rely on this.
    w->alive_end = 1;
    w->dense_count = 1;
    w->dense_capacity = 1024;
    w->dense = (EcsEntity*)allocator_alloc(&w->allocator, sizeof(EcsEntity) * 1024, 16, 1);
    w->page_capacity = 16;
    w->pages = (EcsEntityRecord**)allocator_alloc(&w->allocator, sizeof(EcsEntityRecord*) * 16, 16, 1);
    // ecs_entity_new adds before returning, so the first new entity gets ECS_FIRST_ENTITY_INDEX.
    w->highest_index = ECS_FIRST_ENTITY_INDEX - 1;
    w->next_component_id = ECS_FIRST_COMPONENT_ID;

    w->sched_arena = ecs_named_arena(KX_MB(4), KX_KB(64), "ecs: sched cache");
    mcr_queue_create(&w->task_queue, &w->allocator, 256);
    w->flush_serial = 1;

    w->lanes = (EcsLaneCommands*)arena_alloc(arena, sizeof(EcsLaneCommands) * w->lane_count, 16, 1);
    for (u32 i = 0; i < w->lane_count; ++i) {
        EcsLaneCommands* l = &w->lanes[i];
        l->buffer_arena = ecs_named_arena(d.cmd_buffer_reserve, d.cmd_buffer_commit, "ecs: cmd buffer");
        allocator_from_arena(&l->buffer_alloc, l->buffer_arena);
        // The index arena takes its reserve from the description but always commits 64 KB at
        // first.
        l->index_arena = ecs_named_arena(d.cmd_index_reserve, KX_KB(64), "ecs: cmd index");
        allocator_from_arena(&l->index_alloc, l->index_arena);
    }

    // The root table has no components.
    w->root = ecs_table_alloc(w);
    ecs_table_init(w, w->root, nullptr, 0);
    w->mutex = mutex_create();
    KX_ASSERTF(w->mutex != nullptr, "assert triggered: ecs_world_create: no mutex left for world %", fa_u32(w->id));
    return w;
}

EcsWorld* ecs_world_create_default(void) { return ecs_world_create(nullptr); }

u32 ecs_lane_slot(EcsWorld* w) {
    ThreadContext* t = tctx_get();
    // Threads without a thread context use slot 0.
    u32 slot = t ? t->slot : 0;
    KX_ASSERTF(slot < w->lane_count, "assert triggered: ecs: lane slot % used on a world made for % lanes", fa_u32(slot),
               fa_u32(w->lane_count));
    return slot;
}

// ---------------------------------------------------------------------------------------------
// Entity ids

EcsEntityRecord* ecs_entity_page(EcsWorld* w, u64 index) { return ecs_entity_page_make(w, index, 1); }

// The page table reaches `page`.
static void ecs_entity_pages_fit(EcsWorld* w, i32 page) {
    // The page table grows to twice its size or to page + 1, whichever is larger: capacity 16 and
    // page 40 give 41. New slots are zeroed so absent pages read as null, and page_count tracks
    // the highest page seen plus one.
    if (page >= w->page_capacity) {
        i32 capacity = KX_MAX(w->page_capacity * 2, page + 1);
        EcsEntityRecord** pages =
            (EcsEntityRecord**)allocator_alloc(&w->allocator, sizeof(EcsEntityRecord*) * (u64)capacity, 16, 1);
        memcpy(pages, w->pages, sizeof(EcsEntityRecord*) * (u64)w->page_capacity);
        w->pages = pages;
        w->page_capacity = capacity;
    }
    if (page + 1 > w->page_count) w->page_count = page + 1;
}

void ecs_entity_page_set(EcsWorld* w, u32 page, EcsEntityRecord* records) {
    ecs_entity_pages_fit(w, (i32)page);
    w->pages[page] = records;
}

EcsEntityRecord* ecs_entity_page_make(EcsWorld* w, u64 index, b32 zero) {
    // Each page holds the records of 1024 consecutive indices. An existing page is returned as it
    // is whatever `zero` says; with zero 0 the caller must fill a new page's records itself.
    i32 page = (i32)(index >> 10);
    ecs_entity_pages_fit(w, page);
    if (!w->pages[page])
        w->pages[page] =
            (EcsEntityRecord*)allocator_alloc(&w->allocator, sizeof(EcsEntityRecord) * ECS_RECORD_PAGE, 16, zero);
    return w->pages[page];
}

static EcsEntityRecord* ecs_record_of(EcsWorld* w, u64 index) {
    i32 page = (i32)(index >> 10);
    // Lookups go through here and never allocate: a page past page_count or not yet made gives
    // null.
    if (page >= w->page_count || !w->pages[page]) return nullptr;
    return &w->pages[page][index & (ECS_RECORD_PAGE - 1)];
}

// The record of an index, its page created if missing.
static EcsEntityRecord* ecs_record_make(EcsWorld* w, u64 index) {
    return &ecs_entity_page(w, index)[index & (ECS_RECORD_PAGE - 1)];
}

EcsEntityRecord* ecs_entity_record(EcsWorld* w, EcsEntity e) {
    EcsEntityRecord* r = ecs_record_of(w, ecs_entity_index(e));
    // An id is live only when its record's dense slot lies in 1..alive_end-1 and that slot holds
    // exactly this id, generation included; after a delete the slot holds the next generation, so
    // the old id fails the last test.
    if (!r || r->dense == 0 || r->dense >= w->alive_end || w->dense[r->dense] != e) return nullptr;
    return r;
}

i32 ecs_entity_is_alive(EcsWorld* w, EcsEntity e) { return ecs_entity_record(w, e) != nullptr; }

static void ecs_dense_reserve(EcsWorld* w, i32 needed) {
    if (needed <= w->dense_capacity) return;
    i32 capacity = KX_MAX(w->dense_capacity * 2, needed);
    // Only the first dense_count entries are copied and the new array is not zeroed, so slots past
    // dense_count hold nothing until written.
    EcsEntity* dense = (EcsEntity*)allocator_alloc(&w->allocator, sizeof(EcsEntity) * (u64)capacity, 16, 0);
    memcpy(dense, w->dense, sizeof(EcsEntity) * (u64)w->dense_count);
    w->dense = dense;
    w->dense_capacity = capacity;
}

void ecs_lane_record_create(EcsWorld* w, EcsEntity e);

EcsEntity ecs_entity_new(EcsWorld* w) {
    // In deferred mode only a fresh index is taken and a create command is recorded on the lane;
    // the dense array and records stay as they are.
    if (w->deferred) {
        EcsEntity e = __atomic_add_fetch(&w->highest_index, 1, __ATOMIC_RELAXED);
        ecs_lane_record_create(w, e);
        return e;
    }
    // The first deleted id is reused first; it already carries its bumped generation, and its
    // record already points at this slot.
    if (w->alive_end < w->dense_count) return w->dense[w->alive_end++];
    // Here alive_end equals dense_count, so the new id, equal to its index with generation 0, goes
    // into the slot at alive_end.
    EcsEntity e = __atomic_add_fetch(&w->highest_index, 1, __ATOMIC_RELAXED);
    ecs_dense_reserve(w, w->dense_count + 1);
    w->dense[w->dense_count] = e;
    EcsEntityRecord* r = ecs_record_make(w, e);
    r->dense = w->alive_end;
    w->alive_end++;
    w->dense_count++;
    return e;
}

void ecs_entity_delete(EcsWorld* w, EcsEntity e) {
    // In deferred mode the delete is only recorded as a lane command.
    if (w->deferred) {
        ecs_lane_record_with_data(w, ECS_CMD_DELETE, e, 0, nullptr, 0);
        return;
    }
    EcsEntityRecord* r = ecs_entity_record(w, e);
    // A stale or unknown id does nothing.
    if (!r) return;
    if (r->table) ecs_table_remove_row(w, r->table, r->row, 1);
    r->table = nullptr;
    r->row = 0;
    // Swap removal: the last live id moves into the freed slot and the deleted id, with generation
    // + 1 wrapping in 32 bits, takes the last live slot, which becomes the first reusable one.
    // With dense [_, A, B, C] and alive_end 4, deleting A leaves [_, C, B, A'] and alive_end 3.
    i32 pos = r->dense;
    i32 last = w->alive_end - 1;
    EcsEntity moved = w->dense[last];
    w->dense[pos] = moved;
    ecs_record_of(w, ecs_entity_index(moved))->dense = pos;
    w->dense[last] = ((u64)(u32)(ecs_entity_generation(e) + 1) << 32) | ecs_entity_index(e);
    r->dense = last;
    w->alive_end--;
}

EcsEntityRecord* ecs_entity_make_alive(EcsWorld* w, EcsEntity e) {
    u64 index = ecs_entity_index(e);
    EcsEntityRecord* r = ecs_record_make(w, index);
    // A record never placed is appended after the reusable slots, and highest_index is raised to
    // at least this index so that later new ids cannot reuse it; the loop retries with the
    // refreshed value until the stored index is no lower.
    if (r->dense == 0) {
        ecs_dense_reserve(w, w->dense_count + 1);
        w->dense[w->dense_count] = e;
        r->dense = w->dense_count++;
        u64 high = w->highest_index;
        while (index > high && !__atomic_compare_exchange_n(&w->highest_index, &high, index, false, __ATOMIC_RELAXED,
                                                            __ATOMIC_RELAXED)) {
        }
    }
    // A slot past alive_end is swapped with the first reusable slot and the live range grows by
    // one: with dense_count 7, alive_end 4 and the id at slot 6, the id at slot 4 moves to 6, this
    // id to 4, and alive_end becomes 5. The id is stored as given, generation included.
    if (r->dense < w->alive_end) return r;
    i32 pos = r->dense;
    i32 end = w->alive_end;
    EcsEntity displaced = w->dense[end];
    if (pos != end) {
        w->dense[pos] = displaced;
        ecs_record_of(w, ecs_entity_index(displaced))->dense = pos;
    }
    w->dense[end] = e;
    r->dense = end;
    w->alive_end++;
    return r;
}

// Reserves n consecutive indices and returns the first: with highest_index 99 and n 3 it returns
// 100 and leaves 102. No records are made here.
u64 ecs_entity_reserve(EcsWorld* w, u64 n) { return __atomic_fetch_add(&w->highest_index, n, __ATOMIC_RELAXED) + 1; }

// ---------------------------------------------------------------------------------------------
// Resources

EcsResource* ecs_resource_record(EcsWorld* w, i32 id) {
    // Ids start at 1; 0, negatives and ids past resource_count give null. Records sit in fixed
    // chunks, so their addresses hold as resources are added.
    if (id <= 0 || id > w->resource_count) return nullptr;
    u32 i = (u32)id - 1;
    return &w->resource_chunks[i / ECS_RESOURCE_CHUNK][i % ECS_RESOURCE_CHUNK];
}

i32 ecs_resource_find(EcsWorld* w, const char* type_name) {
    const u32 hash = fnv1a32_cstr(type_name);
    // A table keeps its capacity in the word before its entries, and stays as it was when replaced.
    const volatile u64* index = __atomic_load_n(&w->resource_index, __ATOMIC_ACQUIRE);
    // No table yet means no resource, id 0.
    if (!index) return 0;
    // Capacities are powers of two, starting at 64 and doubling, so the mask wraps the probe. The
    // table is kept at most half full, so a probe always reaches an empty slot.
    const u32 mask = (u32)index[-1] - 1;
    for (u32 i = hash & mask;; i = (i + 1) & mask) {
        const u64 e = __atomic_load_n(&index[i], __ATOMIC_ACQUIRE);
        if (e == 0) return 0;
        // An entry holds the name hash in its high half and the id in its low half; equal hashes
        // still need the name compare.
        if ((u32)(e >> 32) != hash) continue;
        const i32 id = (i32)(u32)e;
        if (strcmp(ecs_resource_record(w, id)->name, type_name) == 0) return id;
    }
}

static void ecs_resource_index_put(volatile u64* index, u32 capacity, u32 hash, i32 id) {
    u32 i = hash & (capacity - 1);
    while (index[i] != 0) i = (i + 1) & (capacity - 1);
    // Ids start at 1, so a stored entry is never 0, the value that marks an empty slot.
    __atomic_store_n(&index[i], ((u64)hash << 32) | (u32)id, __ATOMIC_RELEASE);
}

// The name is not checked here, so a second add with the same name makes a second resource;
// ecs_resource_ensure and ecs_resource_register look it up first.
i32 ecs_resource_add(EcsWorld* w, void* data, u32 size, const char* type_name) {
    u32 index = (u32)w->resource_count;
    u32 chunk = index / ECS_RESOURCE_CHUNK;
    if (chunk >= w->resource_chunk_capacity) {
        // The chunk pointer table doubles, to at least 4, and a chunk's records are allocated
        // zeroed when first needed.
        u32 capacity = KX_MAX(KX_MAX(w->resource_chunk_capacity * 2, 4u), chunk + 1);
        EcsResource** chunks = (EcsResource**)allocator_alloc(&w->allocator, sizeof(EcsResource*) * capacity, 16, 1);
        if (w->resource_chunks) memcpy(chunks, w->resource_chunks, sizeof(EcsResource*) * w->resource_chunk_capacity);
        w->resource_chunks = chunks;
        w->resource_chunk_capacity = capacity;
    }
    if (!w->resource_chunks[chunk])
        w->resource_chunks[chunk] =
            (EcsResource*)allocator_alloc(&w->allocator, sizeof(EcsResource) * ECS_RESOURCE_CHUNK, 16, 1);
    EcsResource* r = &w->resource_chunks[chunk][index % ECS_RESOURCE_CHUNK];
    r->data = data;
    r->size = size;
    r->name = type_name;
    r->name_hash = fnv1a32_cstr(type_name);
    r->destroy = nullptr;
    w->resource_count++;
    const i32 id = w->resource_count;
    // The table is rebuilt when it would pass half full: the first resource makes 64 slots and id
    // 33 makes 128. Readers holding the old table keep probing it, since it stays unchanged.
    if ((u32)id * 2 > w->resource_index_capacity) {
        // A new table, twice the size, filled before it is published.
        const u32 capacity = KX_MAX(w->resource_index_capacity * 2, 64u);
        volatile u64* index = (volatile u64*)allocator_alloc(&w->allocator, sizeof(u64) * (capacity + 1), 16, 1) + 1;
        index[-1] = capacity;
        for (i32 k = 1; k < id; ++k) ecs_resource_index_put(index, capacity, ecs_resource_record(w, k)->name_hash, k);
        ecs_resource_index_put(index, capacity, r->name_hash, id);
        w->resource_index_capacity = capacity;
        __atomic_store_n(&w->resource_index, index, __ATOMIC_RELEASE);
    } else {
        ecs_resource_index_put(w->resource_index, w->resource_index_capacity, r->name_hash, id);
    }
    return id;
}

void* ecs_resource_get(EcsWorld* w, i32 id) {
    EcsResource* r = ecs_resource_record(w, id);
    return r ? r->data : nullptr;
}

i32 ecs_resource_ensure(EcsWorld* w, u32 size, u32 align, const char* type_name) {
    i32 id = ecs_resource_find(w, type_name);
    if (id) {
        EcsResource* r = ecs_resource_record(w, id);
        // A size of 0 marks a resource registered without storage, which accepts any request.
        KX_ASSERTF(r->size == 0 || size <= r->size, "assert triggered: ecs_resource_ensure: '%' asks % bytes, the resource holds %",
                   fa_cstr(type_name), fa_u32(size), fa_u32(r->size));
        return id;
    }
    // Storage for a new resource is zeroed and comes from the world allocator.
    void* data = allocator_alloc(&w->allocator, size, align, 1);
    return ecs_resource_add(w, data, size, type_name);
}

i32 ecs_resource_register(EcsWorld* w, const char* type_name) {
    i32 id = ecs_resource_find(w, type_name);
    // A registered resource has no data and size 0 until ecs_resource_set gives it data.
    return id ? id : ecs_resource_add(w, nullptr, 0, type_name);
}

void ecs_resource_set(EcsWorld* w, i32 id, void* data) {
    EcsResource* r = ecs_resource_record(w, id);
    if (r) r->data = data;
}

void ecs_resource_set_destroy(EcsWorld* w, i32 id, EcsResourceDestroyFn destroy) {
    EcsResource* r = ecs_resource_record(w, id);
    KX_ASSERTF(r, "assert triggered: ecs_resource_set_destroy: world % has no resource %", fa_u32(w->id), fa_i32(id));
    r->destroy = destroy;
}

void* ecs_resource_get_or_alloc(EcsWorld* w, i32 id) {
    EcsResource* r = ecs_resource_record(w, id);
    if (!r) return nullptr;
    // Storage is allocated zeroed at 16-byte alignment on first use, only when the record has a
    // size; resources from ecs_resource_register stay null here.
    if (!r->data && r->size) r->data = allocator_alloc(&w->allocator, r->size, 16, 1);
    return r->data;
}

// Owned allocators: alloc, realloc and free run the owner check, then the TLSF heap's operation.
struct EcsOwnedAllocator {
    EcsWorld* world;
    u32 resource_id;
    Allocator inner;  // user null once the heap is destroyed
    EcsOwnedAllocator* next;  // the world's list, newest first
};

static void* ecs_owned_alloc(void* user, u64 size, u64 align, b32 zero) {
    EcsOwnedAllocator* o = (EcsOwnedAllocator*)user;
    if (kEcsChecks) ecs_check_owned_alloc(o->world, o->resource_id);
    return allocator_alloc(&o->inner, size, align, zero);
}
static void* ecs_owned_realloc(void* user, void* p, u64 size, b32 zero) {
    EcsOwnedAllocator* o = (EcsOwnedAllocator*)user;
    if (kEcsChecks) ecs_check_owned_alloc(o->world, o->resource_id);
    return allocator_realloc(&o->inner, p, size, zero);
}
static void ecs_owned_free(void* user, void* p) {
    EcsOwnedAllocator* o = (EcsOwnedAllocator*)user;
    if (kEcsChecks) ecs_check_owned_alloc(o->world, o->resource_id);
    allocator_free(&o->inner, p);
}
static u64 ecs_owned_reset(void* user) { return ((EcsOwnedAllocator*)user)->inner.reset(((EcsOwnedAllocator*)user)->inner.user); }
// The heap goes once: the world destroys the owned heaps that are left when it is destroyed itself.
static void ecs_owned_destroy(void* user) {
    EcsOwnedAllocator* o = (EcsOwnedAllocator*)user;
    if (!o->inner.user) return;
    o->inner.destroy(o->inner.user);
    o->inner.user = nullptr;
}
static u64 ecs_owned_capacity(void* user) { return ((EcsOwnedAllocator*)user)->inner.capacity(((EcsOwnedAllocator*)user)->inner.user); }
static u64 ecs_owned_used(void* user) { return ((EcsOwnedAllocator*)user)->inner.used(((EcsOwnedAllocator*)user)->inner.user); }
static u64 ecs_owned_remaining(void* user) { return ((EcsOwnedAllocator*)user)->inner.remaining(((EcsOwnedAllocator*)user)->inner.user); }

Allocator* ecs_owned_allocator(Allocator* out, EcsWorld* w, u32 resource_id, u64 reserve) {
    // The heap reserve is at least bridge_alloc_reserved. The record comes from the arena
    // allocator directly, so the world allocator's check does not run for it, and it joins the
    // world's list so ecs_world_destroy can free heaps still left.
    reserve = KX_MAX(reserve, w->bridge_alloc_reserved);
    TlsfAllocator* heap = tlsf_create_tagged(reserve, KX_KB(64), __FILE__, __LINE__);
    EcsOwnedAllocator* o = (EcsOwnedAllocator*)allocator_alloc(&w->arena_alloc, sizeof(EcsOwnedAllocator), 16, 1);
    o->world = w;
    o->resource_id = resource_id;
    allocator_from_tlsf(&o->inner, heap);
    o->next = w->owned_allocators;
    w->owned_allocators = o;
    *out = Allocator{ecs_owned_alloc, ecs_owned_realloc, ecs_owned_reset, ecs_owned_destroy,
                     ecs_owned_free, ecs_owned_capacity, ecs_owned_used, ecs_owned_remaining, o};
    return out;
}

// Each lane gets its own command buffer allocator, chosen by the calling thread's slot.
Allocator* ecs_lane_allocator(EcsWorld* w) { return &w->lanes[ecs_lane_slot(w)].buffer_alloc; }

// ---------------------------------------------------------------------------------------------
// Destruction

// Every live value of a component with a destructor goes through it, table by table, while the
// resources and owned allocators the destructors free into still exist.
static void ecs_world_run_dtors(EcsWorld* w) {
    for (u32 i = 0; i < w->table_count; ++i) {
        EcsTable* t = ecs_table_at(w, i);
        if (!t->has_dtor || t->rows <= 0) continue;
        for (i16 k = 0; k < t->column_count; ++k) {
            EcsComponentInfo* c = t->columns[k].info;
            // A destructor runs once per column with the column's base pointer and the table's row
            // count.
            if (c->dtor) c->dtor(t->columns[k].data, (u32)t->rows, c, w);
        }
    }
}

// Last registered first, so a resource built on an earlier one goes before it.
static void ecs_world_run_resource_destroys(EcsWorld* w) {
    for (i32 id = w->resource_count; id >= 1; --id) {
        EcsResource* r = ecs_resource_record(w, id);
        EcsResourceDestroyFn destroy = r->destroy;
        // The callback is cleared before it runs, so a second pass over this record does not call
        // it again.
        r->destroy = nullptr;
        if (destroy) destroy(w, r->data);
    }
}

static void ecs_world_release_tables(EcsWorld* w) {
    // Only tables listed in arena_tables own arenas: their entity arena and one per column.
    for (u32 i = 0; i < w->arena_table_count; ++i) {
        EcsTable* t = w->arena_tables[i];
        arena_destroy(t->entity_arena);
        for (i16 k = 0; k < t->column_count; ++k) arena_destroy(t->columns[k].arena);
    }
}

void ecs_world_destroy(EcsWorld* w) {
    if (!w) return;
    // A world in deferred mode or with spawns pending or being applied cannot be destroyed.
    KX_ASSERTF(!w->deferred && !w->pending_spawns && !w->applying_spawns,
               "assert triggered: ecs_world_destroy: world % is in deferred mode; destroy it between flushes on the main lane",
               fa_u32(w->id));
    // Destructors run before resource destroys because they may free into resources and owned
    // allocators that would be gone otherwise.
    ecs_world_run_dtors(w);
    ecs_world_run_resource_destroys(w);
    // Owned heaps go after the resource destroys; ecs_owned_destroy skips heaps their owner has
    // already destroyed.
    for (EcsOwnedAllocator* o = w->owned_allocators; o; o = o->next) ecs_owned_destroy(o);
    // An open run scope is ended before the arenas are destroyed.
    if (w->run_scope_open) temp_end(&w->run_scope);
    ecs_world_release_tables(w);
    if (w->schedule_cache)
        for (u32 i = 0; i < ECS_SCHEDULE_CACHE_ENTRIES; ++i) arena_destroy(w->schedule_cache->entries[i].arena);
    arena_destroy(w->sched_arena);
    for (u32 i = 0; i < w->lane_count; ++i) {
        arena_destroy(w->lanes[i].buffer_arena);
        arena_destroy(w->lanes[i].index_arena);
    }
    mutex_destroy(w->mutex);
    // The record itself lives at the start of the world arena: nothing of it is read past this.
    arena_destroy(w->arena);
}
