// ECS component registry and archetype tables.
//
// Components are plain fixed-size values registered with a world by type name, size and
// alignment; a component id (8 to 255) is also the index of an entity that registration makes
// alive. Entities with exactly the same component set share one archetype table: the sorted ids
// of the set, one entity id per row and one column (row-major values) per component with data.
// Adding or removing a component moves the entity's row to the table of the new set; the moves
// between two sets are cached as edges, and tables are found by a hash of their sorted set.
//
// Rules for callers:
// - ecs_component_register locks the world mutex and may run on any lane. Every other change of
//   structure runs on one thread at a time: the main lane outside a flush, or while command
//   buffers are applied. While systems run, lanes read tables and write the values of their own
//   rows; structural changes go through the lane command buffers (ecs_entity.h).
// - A type name is kept, not copied: pass literals. Registering a name again with another size or
//   alignment, or a second name with the same FNV-1a 32 hash (files name components by that
//   hash), is fatal; so is an alignment above 16 (columns are 16-byte aligned) and a 249th type.
// - Pointers into columns stay valid until the table's next row append or removal.
// - Versions: entry 0 of a table's versions is its structural version (one step per appended or
//   removed row and per commit of spawned rows); entry k + 1 is the change tick of data column k,
//   written only when it differs. Versions start at 1 and ticks at 2.
// - Registry, tables, edges and map entries only grow; tables are never destroyed.
#pragma once
#include "lib/allocator_arena_native.h"

typedef u64 EcsEntity;       // index in the low 32 bits, generation in the high 32 bits; 0 = none
typedef u64 EcsComponentId;  // 8 to 255

enum {
    ECS_MAX_COMPONENT_IDS = 256,
    ECS_COMPONENT_HASH_SLOTS = 512,  // at most 248 components: under half full
    ECS_FIRST_COMPONENT_ID = 8,
    ECS_MAX_COMPONENT_TYPES = ECS_MAX_COMPONENT_IDS - ECS_FIRST_COMPONENT_ID,  // 248
    ECS_MAX_COMPONENT_ALIGN = 16,
    ECS_TABLE_MAP_BUCKETS = 64,
    ECS_TABLE_CHUNK = 64,
};
#define ECS_LARGE_BLOCK KX_MB(2)

struct EcsWorld;
struct EcsTable;
struct EcsComponentInfo;
struct EcsSystem;

// Called with the first value, the number of values, the component's record and the world when
// values of the component are destroyed (row removal, entity deletion, a component removed).
typedef void (*EcsDtorFn)(void* first, u32 count, EcsComponentInfo* info, EcsWorld* world);

struct EcsComponentInfo {
    u32 size;         // bytes; 0 for a tag
    u32 align;
    u64 name_hash;    // FNV-1a 32 of the type name
    u64 id;           // 0 marks a free record
    const char* name; // the caller's text, kept
    EcsDtorFn dtor;
    Allocator* allocator;  // where loaders copy storage owned by values of this component
};

struct EcsTableNode {
    EcsTable* table;
    i16 column;      // the table's data column of the component, -1 for a tag
    i16 type_index;  // position of the id in the table's component set
    EcsTableNode* prev;
    EcsTableNode* next;
};

// Indices of the systems that write or read a component or a resource, in registration order.
struct EcsSystemList {
    u32* items;
    u32 count;
    u32 capacity;
};

struct EcsComponentIndex {
    u64 id;  // 0 = none
    EcsComponentInfo* info;
    EcsTableNode* first;  // tables holding the component, in creation order
    EcsTableNode* last;
    i32 node_count;
    EcsTableNode** nodes;  // by table index; null where the table lacks the component
    i32 node_capacity;
    EcsSystemList writers;
    EcsSystemList readers;
};

// Per data column of a source table: the target's data column of the same component, or -1.
struct EcsColumnMap {
    i16* columns;
    i16 count;
};

struct EcsTableEdge {
    u64 id;
    EcsTable* target;
    EcsColumnMap* map;  // null when the source has no data columns
};

struct EcsTableEdges {
    EcsTableEdge* dense;  // 256 slots for ids below 256, allocated on first use
    EcsTableEdge* list;   // other ids
    i32 list_count;
    i32 list_capacity;
};

struct EcsColumn {
    u8* data;  // row r at r * size; 16-byte aligned
    EcsComponentInfo* info;
    Arena* arena;  // the column's own arena, null unless the table has arenas of its own
};

struct EcsTable {
    u32 index;  // creation order; the root table is 0
    u64* ids;   // the component set, ascending
    i32 id_count;
    u64* entities;  // one id per row
    EcsColumn* columns;
    i32 rows;
    i32 capacity;
    i32 pending_rows;  // reserved by spawn blocks, not yet counted
    Arena* entity_arena;  // the entity-id array's arena when the table has arenas of its own
    u32 own_arenas;       // 1 once the table's buffers live in arenas of their own
    EcsTableEdges add_edges;
    EcsTableEdges remove_edges;
    u64 mask;       // bit (id mod 64) for every id of the set
    u64* versions;  // structural version, then one change tick per data column
    i16 column_count;
    // By id: k + 1 for data column k, ~type index for an id in the set without a column, 0 when absent.
    i16 column_map[ECS_MAX_COMPONENT_IDS];
    u32 has_dtor;  // some data column's component had a destructor when the table was made
    EcsWorld* world;
};

// Registry.
EcsComponentId ecs_component_register(EcsWorld* w, u32 size, u32 align, const char* type_name);
// Registers a C++ type under its own name with its sizeof and alignof.
#define ECS_COMPONENT_REGISTER(world, T) ecs_component_register((world), (u32)sizeof(T), (u32)alignof(T), #T)
EcsComponentInfo* ecs_component_info(EcsWorld* w, EcsComponentId id);
EcsComponentId ecs_component_find_by_hash(EcsWorld* w, u32 name_hash);
const struct TypeDesc* ecs_component_type(EcsWorld* w, EcsComponentId id);
u32 ecs_component_list(EcsWorld* w, EcsComponentId* out, u32 capacity);
i32 ecs_component_count(EcsWorld* w, EcsComponentId id);
void ecs_component_set_dtor(EcsWorld* w, EcsComponentId id, EcsDtorFn dtor);
void ecs_component_set_allocator(EcsWorld* w, EcsComponentId id, Allocator* a);

// Entity components. In deferred mode each records a command first (ecs_entity.h).
void ecs_add(EcsWorld* w, EcsEntity e, u64 id);
void ecs_remove(EcsWorld* w, EcsEntity e, u64 id);
void* ecs_get(EcsWorld* w, EcsEntity e, u64 id);
void* ecs_ensure(EcsWorld* w, EcsEntity e, u64 id);
i32 ecs_has(EcsWorld* w, EcsEntity e, u64 id);
void ecs_set(EcsWorld* w, EcsEntity e, u64 id, const void* value);
void ecs_mark_changed(EcsWorld* w, EcsEntity e, u64 id);

// Table access.
static inline i32 ecs_table_column_index(const EcsTable* t, u64 id) {
    if (id >= ECS_MAX_COMPONENT_IDS) return -1;
    i16 m = t->column_map[id];
    return m > 0 ? m - 1 : -1;
}
static inline void* ecs_table_row_ptr(const EcsTable* t, u32 row, i32 column) {
    return t->columns[column].data + (u64)row * t->columns[column].info->size;
}
i32 ecs_table_has_id(const EcsTable* t, u64 id);
void ecs_table_mark_changed(EcsWorld* w, EcsTable* t, i32 column);
u64 ecs_current_tick(EcsWorld* w);  // the calling lane's tick while a system runs, else the default tick
EcsTable* ecs_table_at(EcsWorld* w, u32 index);

// Table operations shared by the parts of the ECS.
EcsTable* ecs_table_alloc(EcsWorld* w);
void ecs_table_init(EcsWorld* w, EcsTable* t, const u64* ids, i32 count);
EcsTable* ecs_table_map_find(EcsWorld* w, const u64* ids, i32 count);
void ecs_table_map_insert(EcsWorld* w, const u64* ids, i32 count, EcsTable* t);
EcsTable* ecs_table_find_or_create(EcsWorld* w, const u64* ids, i32 count);  // count > 0
EcsTable* ecs_table_with(EcsWorld* w, EcsTable* t, u64 id, EcsColumnMap** out_map);
EcsTable* ecs_table_without(EcsWorld* w, EcsTable* t, u64 id, EcsColumnMap** out_map);
EcsTable* ecs_table_find_with(EcsWorld* w, EcsTable* t, u64 id);
EcsTableEdge* ecs_table_edge_slot(EcsWorld* w, EcsTableEdges* edges, u64 id, b32 create);
EcsColumnMap* ecs_table_column_map(EcsWorld* w, EcsTable* from, EcsTable* to);
u32 ecs_table_append_row(EcsWorld* w, EcsTable* t, EcsEntity e);
void ecs_table_remove_row(EcsWorld* w, EcsTable* t, u32 row, b32 run_dtors);
u32 ecs_table_move_row(EcsWorld* w, EcsEntity e, EcsTable* target, EcsTable* source, u32 source_row,
                       const EcsColumnMap* map);
void ecs_table_grow(EcsWorld* w, EcsTable* t, i32 capacity);
void* ecs_table_buffer_grow(EcsWorld* w, EcsTable* t, void* buffer, Arena** arena, u32 element_size, u32 keep_rows,
                            u32 capacity);
// Empty tables with arenas of their own give their memory back (after commands are applied).
void ecs_tables_release_empty(EcsWorld* w);
// A block of `bytes` about to be filled for the first time: from ECS_LARGE_BLOCK on, large pages
// where the system has them (one fault per 2 MiB instead of one per page).
void ecs_prefer_large_pages(void* block, u64 bytes);
