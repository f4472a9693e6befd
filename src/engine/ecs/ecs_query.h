// ECS queries and iterators: a short list of static terms naming component types (and, for
// systems, singletons) with the access wanted, matched against the archetype tables.
//
// A cached query (ecs_query_register) keeps the list of its matched tables, in table creation
// order, and is offered every table the world creates afterwards; it also keeps per table a copy
// of the table's versions as of its last sync, so callers can skip tables that did not change. An
// uncached query searches the tables afresh on every iteration, driven by its rarest component.
//
// Rules for callers:
// - Build and register queries on the main lane while no systems run. A registered query must live
//   as long as the world (the world keeps its pointer). Keep the world id beside a static query and
//   build it again when the id differs.
// - At most 16 terms (and so 16 columns) per query; more is fatal.
// - Many lanes may iterate one cached query at once, each with its own iterator. The seen versions
//   are written only by a sync (explicit, or the flush after a system ran).
// - A system body: ecs_iter_columns with its term array, a loop over `count` rows, a flag per term
//   set for every term it wrote, then ecs_iter_mark_changed with the same terms and flags.
#pragma once
#include "engine/ecs/ecs_entity.h"

enum {
    ECS_MAX_TERMS = 16,
    ECS_MAX_ITER_SINGLETONS = 8,
    ECS_NO_COLUMN = 255,
};

enum EcsAccess {
    ECS_ACCESS_DEFAULT = 0,  // treated as read-write
    ECS_ACCESS_READ = 1,
    ECS_ACCESS_WRITE = 2,
    ECS_ACCESS_READ_WRITE = 3,
    ECS_ACCESS_NONE = 4,                // present, data unused
    ECS_ACCESS_EXTERN_READ = 5,         // other entities' data; skipped when matching
    ECS_ACCESS_EXTERN_WRITE = 6,
    ECS_ACCESS_EXTERN_READ_WRITE = 7,
};

enum EcsTermKind {
    ECS_TERM_REQUIRED = 0,
    ECS_TERM_NOT = 1,
    ECS_TERM_OPTIONAL = 2,
    ECS_TERM_OR = 3,  // a run of consecutive or-terms: at least one must be present
};

enum EcsTermSource {
    ECS_SOURCE_COMPONENT = 0,
    ECS_SOURCE_SINGLETON = 1,  // 1 or 2: a singleton found by type name
};

// A static term; term arrays live in read-only data next to the code that uses them.
struct EcsTerm {
    u32 size;
    u32 align;
    const char* type_name;
    u16 access;
    u16 kind;
    u32 source;
};

#define ECS_TERM(T, access, kind) EcsTerm{(u32)sizeof(T), (u32)alignof(T), #T, (u16)(access), (u16)(kind), 0}
#define ECS_TAG_TERM(name, access, kind) EcsTerm{0, 0, name, (u16)(access), (u16)(kind), 0}
#define ECS_SINGLETON_TERM(name, access) EcsTerm{0, 0, name, (u16)(access), 0, ECS_SOURCE_SINGLETON}

static inline b32 ecs_access_is_extern(u32 access) { return access >= 5 && access <= 7; }
static inline b32 ecs_access_reads(u32 access) { return access == 0 || access == 1 || access == 3 || access == 5 || access == 7 || access > 7; }
static inline b32 ecs_access_writes(u32 access) { return access == 0 || access == 2 || access == 3 || access == 6 || access == 7 || access > 7; }

struct EcsQueryTerm {
    u64 id;      // component id, or 1-based resource id (0 when no such resource)
    u16 kind;
    u16 access;
    u8 column;        // ECS_NO_COLUMN when none
    u8 group_length;  // on an or-group's first term: its member count
    u8 resource;      // 1 for singleton terms
};

struct EcsMatchNode {
    EcsTable* table;
    i16 columns[ECS_MAX_TERMS];  // per query column: the table's data column, or -1
    u32 present;                 // bit per query column the table supplies
    u64* seen;                   // the table's versions at the last sync
    EcsMatchNode* next;
};

struct EcsQuery {
    EcsWorld* world;
    EcsQueryTerm terms[ECS_MAX_TERMS];
    i32 term_count;
    i32 column_count;
    u64 required_mask;
    u32 read_mask;
    u32 write_mask;
    EcsMatchNode* first;
    EcsMatchNode* last;
    i32 node_count;
    i32 cached;
};

struct EcsIter {
    EcsWorld* world;
    EcsQuery* query;
    EcsTable* table;
    u32 first_row;
    u32 count;
    u32 table_base;
    EcsEntity* entities;
    i16 columns[ECS_MAX_TERMS];
    u32 present;
    f32 dt;
    EcsTableNode* search;  // uncached: the last table-list node returned
    EcsMatchNode* node;    // cached: the current node
    void* singletons[ECS_MAX_ITER_SINGLETONS];
    u32 singleton_count;
    u8 task_index;
    u8 lane_count;
};

void ecs_query_init(EcsQuery* q, EcsWorld* w, const EcsTerm* terms, i32 count);
void ecs_query_register(EcsQuery* q);
// Offers a new table to every cached query, in registration order (called by table creation).
void ecs_query_offer_table(EcsWorld* w, EcsTable* t);
// Whether the table matches; fills the column map and present mask when it does.
b32 ecs_query_match(const EcsQuery* q, const EcsTable* t, i16* columns, u32* present);

void ecs_iter_init(EcsIter* it, EcsQuery* q);
i32 ecs_iter_next(EcsIter* it);
void* ecs_iter_column(const EcsIter* it, i32 n);
void ecs_iter_columns(EcsIter* it, const EcsTerm* terms, i32 count, void** out);
void ecs_iter_mark_changed(EcsIter* it, const EcsTerm* terms, i32 count, const u32* flags);
i32 ecs_iter_changed(const EcsIter* it);
// Places the iterator on one matched table (used by the flush for its chunks).
void ecs_iter_set_node(EcsIter* it, EcsMatchNode* node, u32 first_row, u32 count, u32 table_base);

i32 ecs_query_changed(EcsQuery* q);
void ecs_query_sync_changes(EcsQuery* q);
void ecs_query_sync_node(EcsQuery* q, EcsMatchNode* node);
i32 ecs_query_count(EcsQuery* q);
EcsEntity ecs_query_get_singleton_entity(EcsQuery* q);
void* ecs_query_get_singleton(EcsQuery* q, EcsComponentId component);
