// The ECS world: entity ids, resources (named singletons), deferred mode with per-lane command
// buffers, and spawn and set blocks.
//
// Entity ids are u64: index in the low 32 bits, generation in the high 32 bits. Index 0 is never
// issued, indices 8 to 255 are component types, and ecs_entity_new starts at 385. Deleting an
// entity advances its index's generation, so a stale id never tests alive again; dead indices are
// handed out again last deleted, first reused.
//
// Rules for callers:
// - Create a world on the thread (and lane scope) that will drive it: its per-lane state is sized
//   by the creating thread's lane count and indexed by each caller's ThreadContext slot.
// - ecs_world_destroy gives everything back: it runs the component destructors on every live value,
//   destroys the owned allocators' heaps, the table, schedule and command arenas, the world mutex
//   and last the world arena. Call it on the main lane between flushes, outside deferred mode
//   (fatal otherwise), with no other lane using the world. Storage a caller installed with
//   ecs_resource_set stays the caller's. No pointer into the world survives it.
// - A resource that makes memory of its own (arena_create, OS objects) sets a destroy callback
//   with ecs_resource_set_destroy. ecs_world_destroy calls each set callback once, with the
//   resource's data as it stands then, last registered resource first, after the component
//   destructors and before the owned allocators' heaps and the world's arenas go: a callback may
//   still read the world, its resources and owned allocators, but must not change the world.
//   Setting it again replaces it; null clears it. GPU objects are not for these callbacks: the
//   renderer's shutdown gives them back.
// - Outside deferred mode the world is changed by one thread at a time (the main lane between
//   flushes). In deferred mode (ecs_defer_begin .. ecs_defer_end on every lane, or a flush) every
//   lane may create, delete, add, remove, set, spawn and call; each lane records into its own
//   command buffer, and the main lane applies the buffers in lane order, lane 0 first. Reads made
//   on a lane see that lane's own pending adds and sets (a pending set wins over the table's
//   value), never another lane's.
// - Commands on entities that are dead when applied are skipped and counted (commands_skipped).
// - Caching idiom: keep a component or resource id as (world id << 32) | id; no world has id 0,
//   so a zeroed cache never matches.
// - Deferred spawn data, init user data and memory from ecs_lane_allocator must stay valid until
//   the scope ends; ecs_lane_allocator's memory lives exactly until the lane's next deferred scope.
// - The world allocator holds main-lane structure; system bodies never allocate from it. Data that
//   systems grow lives in allocators owned by a resource (ecs_owned_allocator).
#pragma once
#include "engine/ecs/ecs_table.h"
#include "lib/multicore_runtime.h"

struct OsMutex;

// Build-time debug checks (the KX_CHECKS build option); both branches always compile.
#if defined(KX_CHECKS) && KX_CHECKS
static constexpr bool kEcsChecks = true;
#else
static constexpr bool kEcsChecks = false;
#endif

enum {
    ECS_FIRST_ENTITY_INDEX = 385,
    ECS_RECORD_PAGE = 1024,
    ECS_RESOURCE_CHUNK = 32,
    ECS_COMMAND_PAGE = 4096,
    ECS_BATCH_PLAN_THRESHOLD = 256,
    ECS_BATCH_MAX_GROUPS = 64,
};

// Creation sizes in bytes; 0 means the default.
struct EcsWorldInitDesc {
    u64 arena_reserve;          // 32 MiB
    u64 arena_commit;           // 4 MiB
    u64 cmd_buffer_reserve;     // 16 MiB per lane
    u64 cmd_buffer_commit;      // 64 KiB per lane
    u64 cmd_index_reserve;      // 16 MiB per lane (commit 64 KiB)
    u64 bridge_alloc_reserved;  // least reserve of every owned allocator; 0
    u64 table_arena_threshold;  // 64 KiB: a table needing more moves to arenas of its own
    // 10 us (ECS_FLUSH_SERIAL_NS_PER_SYSTEM): a flush on several lanes whose systems took less per
    // system the last time runs them as one task (ecs_schedule.h).
    u64 flush_serial_ns;
};

struct EcsEntityRecord {
    EcsTable* table;  // null for an entity without a table
    u32 row;
    i32 dense;        // position in the dense id array; 0 = never issued
};

struct EcsWorld;
// Gives back what a resource made outside the world's allocators (its own arenas, OS objects).
typedef void (*EcsResourceDestroyFn)(EcsWorld* w, void* data);

struct EcsResource {
    void* data;
    u32 size;  // 0 for a resource registered without storage
    u32 name_hash;
    const char* name;  // the caller's text, kept
    EcsSystemList writers;
    EcsSystemList readers;
    EcsResourceDestroyFn destroy;  // null unless set with ecs_resource_set_destroy
};

enum EcsCommandKind {
    ECS_CMD_CREATE = 0,
    ECS_CMD_ADD = 1,
    ECS_CMD_REMOVE = 2,
    ECS_CMD_DELETE = 3,
    ECS_CMD_SET = 4,
    ECS_CMD_SET_BLOCK = 5,
    ECS_CMD_CALL = 6,
};

struct EcsCommand {
    u32 kind;
    EcsEntity entity;
    u64 component;
    void* data;  // value copy, set-block record or call record, in the lane's command-buffer arena
    u32 size;
};

typedef void (*EcsDeferFn)(EcsWorld* w, void* arg);

struct EcsCallRecord {
    EcsDeferFn fn;
    void* arg;  // the copy of the argument, or null
};

struct EcsCommandSlot {
    u32 stamp;  // in use only when equal to the index's stamp
    u32 number;
};

// Writes rows [first_row, first_row + rows) of a spawn block itself; dest is the slice's first value.
typedef void (*EcsSpawnInitFn)(void* user, void* dest, const void* data, u32 first_row, u32 rows,
                               EcsEntity first_entity);

struct EcsSpawnColumn {
    u64 component;     // a registered component, 8 to 255
    const void* data;  // count values back to back, one value with broadcast, or init input
    u32 broadcast;
    EcsSpawnInitFn init;
    void* user;
};

struct EcsSpawnDesc {
    u64 first_id;  // index of the first entity, or 0 to take fresh indices
    u32 count;
    const EcsSpawnColumn* columns;
    u32 column_count;
};

struct EcsSpawnRecord {
    u64 first_id;
    u32 count;
    const EcsSpawnColumn* columns;
    u32 column_count;
    EcsTable* table;   // null without columns
    i16* column_map;   // per spawn column: the table's data column, -1 for tags
    u32 dense_start;
    u32 row_start;
};

struct EcsSetBlockColumn {
    u64 component;
    const void* data;  // count values back to back; null (immediate mode only) adds zero values
};

struct EcsSetBlockDesc {
    const EcsEntity* entities;
    u32 count;
    const EcsSetBlockColumn* columns;
    u32 column_count;
};

struct EcsSetBlockRecord {
    EcsEntity* entities;
    u32 count;
    u64* ids;
    void** data;  // per column: a copy of count values, null for a size of 0
    u32 column_count;
};

struct EcsBatchGroup {
    EcsTable* table;  // where the group's entities start
    const u64* ids;   // the components they receive, in order
    u32 id_count;
    u32 entity_count;
    u32 grown;
};

struct EcsBatchPlan {
    EcsBatchGroup groups[ECS_BATCH_MAX_GROUPS];
    u32 group_count;
    i32* run_groups;  // per add/set run in apply order: its group, -1 for none
    u32 run_count;
    u32 run_cursor;   // runs applied so far
};

struct EcsLaneCommands {
    EcsCommand** pages;
    u32 page_count;
    u32 page_capacity;
    u32 count;
    EcsCommandSlot* slots;  // the command index
    u32 index_capacity;
    u32 index_used;
    u32 index_stamp;
    EcsSpawnRecord* spawns;
    u32 spawn_count;
    u32 spawn_capacity;
    Arena* buffer_arena;
    Allocator buffer_alloc;
    Arena* index_arena;
    Allocator index_alloc;
    u32 deferred;
    u32 flush_left;  // the number of the last flush of several lanes this lane left
};

struct EcsTableBucket {
    u64** keys;
    i32* key_counts;
    EcsTable** tables;
    i32 count;
    i32 capacity;
};

struct EcsQuery;
struct EcsScheduleCache;
struct EcsOwnedAllocator;

struct EcsWorld {
    Arena* arena;
    Allocator arena_alloc;  // straight over the arena
    Allocator allocator;    // the world allocator
    u64 bridge_alloc_reserved;
    u64 table_arena_threshold;
    u64 flush_serial_ns;

    u32 lane_count;
    EcsSystem** running_system;  // per lane
    u64* lane_ticks;             // per lane; 0 when none
    volatile u64 tick_counter;
    u64 default_tick;

    // Entities.
    EcsEntity* dense;
    i32 dense_count;
    i32 dense_capacity;
    i32 alive_end;
    EcsEntityRecord** pages;
    i32 page_count;
    i32 page_capacity;
    volatile u64 highest_index;
    i32 pending_alive;

    // Components and tables.
    u64 next_component_id;
    EcsComponentInfo components[ECS_MAX_COMPONENT_IDS];
    EcsComponentIndex component_index[ECS_MAX_COMPONENT_IDS];
    // Component ids by name hash (open addressing, 0 = empty): a registered component is found
    // without the world mutex. Written under the mutex once the component's info is whole.
    volatile u8 component_by_hash[ECS_COMPONENT_HASH_SLOTS];
    u32 component_count;
    EcsTable** table_chunks;
    u32 table_chunk_capacity;
    u32 table_count;
    EcsTable* root;
    EcsTableBucket table_map[ECS_TABLE_MAP_BUCKETS];
    EcsTable** arena_tables;  // tables with arenas of their own
    u32 arena_table_count;
    u32 arena_table_capacity;

    // Queries, systems and the schedule (ecs_query.h, ecs_system.h).
    EcsQuery** queries;
    u32 query_count;
    u32 query_capacity;
    EcsSystem** system_pages;  // pages of 32 systems
    u32 system_page_capacity;
    u32 system_count;
    u32** run_pages;  // the run list: pages of 64 system indices, in the run list's scope
    u32 run_page_count;
    u32 run_page_capacity;
    u32 run_count;
    u64 run_key;
    TempScope run_scope;
    u32 run_scope_open;
    Arena* sched_arena;
    EcsScheduleCache* schedule_cache;
    MCRTaskQueue task_queue;
    u32 schedule_builds;  // how many schedules were built (not taken from the cache)
    // The flush's gate: the number of the current or last flush of several lanes times 4, plus its
    // state: 1 open (the main lane's plan is published), 2 done (its work is finished), 3 closed
    // (every lane has left it; 0 before the first). See ecs_flush. The plan: 0 nothing to run, 1 the
    // main lane runs it all, 2 every lane takes tasks from task_queue.
    volatile u32 flush_gate;
    volatile u32 flush_gate_waiters;
    u32 flush_plan;
    u64 flush_expect_ns;            // the main lane's run of the plan is expected to take this long
    volatile u32 flush_leavers;     // lanes other than the main one that have left the open flush
    volatile u32 flush_arrivals;    // lanes other than the main one inside a flush run as tasks
    volatile u32 flush_arrival_waiters;

    // Resources.
    EcsResource** resource_chunks;
    u32 resource_chunk_capacity;
    i32 resource_count;
    // Resource ids by name hash: entries (hash << 32 | id), 0 = empty, at most half full, after a
    // word holding the capacity (a power of two). Grown by the main lane into a new table; the old
    // one stays readable for a lane still looking in it.
    volatile u64* resource_index;
    u32 resource_index_capacity;
    EcsOwnedAllocator* owned_allocators;  // newest first; their heaps go with the world

    // Deferred mode.
    EcsLaneCommands* lanes;
    volatile i32 deferred;
    volatile i32 pending_spawns;
    EcsSpawnRecord** applying_spawns;  // the list every lane fills from during ecs_apply_spawns
    u32 applying_spawn_count;
    u64 commands_skipped;     // commands applied to entities that were dead
    u32 batch_plans_built;    // how many applications built a batch plan

    u32 flush_serial;
    u32 id;
    OsMutex* mutex;
};

// World and ids.
EcsWorld* ecs_world_create(const EcsWorldInitDesc* desc);
EcsWorld* ecs_world_create_default(void);
void ecs_world_destroy(EcsWorld* w);  // null does nothing
EcsEntity ecs_entity_new(EcsWorld* w);
void ecs_entity_delete(EcsWorld* w, EcsEntity e);
i32 ecs_entity_is_alive(EcsWorld* w, EcsEntity e);
EcsEntityRecord* ecs_entity_record(EcsWorld* w, EcsEntity e);  // null unless alive
u64 ecs_entity_reserve(EcsWorld* w, u64 n);  // first of n fresh indices; any lane
EcsEntityRecord* ecs_entity_make_alive(EcsWorld* w, EcsEntity e);
EcsEntityRecord* ecs_entity_page(EcsWorld* w, u64 index);
// As ecs_entity_page; a page made without zeroing must have every record written before it is read
// (a spawn block that covers the whole page).
EcsEntityRecord* ecs_entity_page_make(EcsWorld* w, u64 index, b32 zero);
// Installs `records` (ECS_RECORD_PAGE of them, as they are) as page number `page`, which is missing:
// for a spawn block that covers the page whole and writes every record before anything reads it.
void ecs_entity_page_set(EcsWorld* w, u32 page, EcsEntityRecord* records);
static inline u32 ecs_entity_index(EcsEntity e) { return (u32)e; }
static inline u32 ecs_entity_generation(EcsEntity e) { return (u32)(e >> 32); }
// The calling thread's lane slot (0 without a context); fatal past the world's lanes.
u32 ecs_lane_slot(EcsWorld* w);

// Resources. Ids are 1-based; 0 means none.
i32 ecs_resource_find(EcsWorld* w, const char* type_name);
void* ecs_resource_get(EcsWorld* w, i32 id);
i32 ecs_resource_ensure(EcsWorld* w, u32 size, u32 align, const char* type_name);
i32 ecs_resource_register(EcsWorld* w, const char* type_name);
void ecs_resource_set(EcsWorld* w, i32 id, void* data);
void ecs_resource_set_destroy(EcsWorld* w, i32 id, EcsResourceDestroyFn destroy);
void* ecs_resource_get_or_alloc(EcsWorld* w, i32 id);  // allocates at alignment 16; null without a size
i32 ecs_resource_add(EcsWorld* w, void* data, u32 size, const char* type_name);
EcsResource* ecs_resource_record(EcsWorld* w, i32 id);
Allocator* ecs_owned_allocator(Allocator* out, EcsWorld* w, u32 resource_id, u64 reserve);
Allocator* ecs_lane_allocator(EcsWorld* w);

// Deferred mode.
void ecs_defer_begin(EcsWorld* w);  // every lane
void ecs_defer_end(EcsWorld* w);    // every lane
void ecs_defer_call(EcsWorld* w, EcsDeferFn fn, const void* arg, u32 length);
void ecs_apply_commands(EcsWorld* w);  // main lane
void ecs_lane_reset(EcsWorld* w, EcsLaneCommands* lane);  // empties a lane's buffer as it enters deferred mode
u32 ecs_lane_push_command(EcsWorld* w, EcsLaneCommands* lane, const EcsCommand* c);
void ecs_lane_index_command(EcsWorld* w, EcsLaneCommands* lane, EcsEntity e, u64 component, u32 number);
u32 ecs_lane_find_command(const EcsLaneCommands* lane, EcsEntity e, u64 component);  // ~0u when none
EcsCommand* ecs_lane_command(const EcsLaneCommands* lane, u32 number);
u32 ecs_lane_record_with_data(EcsWorld* w, u32 kind, EcsEntity e, u64 component, const void* value, u32 size);
void ecs_apply_run(EcsWorld* w, const EcsCommand* commands, u32 count, u32 hint);
// The calling lane's latest command for (entity, component), or null.
EcsCommand* ecs_lane_latest(EcsWorld* w, EcsEntity e, u64 component);

// Spawn and set blocks.
u64 ecs_spawn(EcsWorld* w, const EcsSpawnDesc* desc);
void ecs_spawn_block(EcsWorld* w, EcsSpawnRecord* r, Allocator* temp);
void ecs_spawn_fill(EcsWorld* w, const EcsSpawnRecord* r, u32 first_row, u32 end_row);
u32 ecs_apply_spawns(EcsWorld* w);  // every lane
u32 ecs_apply_spawns_alone(EcsWorld* w);  // the main lane only; the other lanes take no part
void ecs_set_block(EcsWorld* w, const EcsSetBlockDesc* desc);
void ecs_set_block_apply(EcsWorld* w, const EcsEntity* entities, u32 count, const u64* ids, void* const* data,
                         u32 column_count, EcsBatchPlan* plan);
