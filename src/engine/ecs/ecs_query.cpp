/*
 * Builds queries from static term arrays, matches them against archetype tables and walks the
 * matched rows. ecs_query_init resolves each term to a component or resource id and assigns dense
 * data columns plus read, write and required masks. ecs_query_match tests one table and maps query
 * columns to table columns. A registered query keeps a linked list of match nodes, filled at
 * registration and by ecs_query_offer_table as tables appear; each node holds a copy of its
 * table's versions, so change checks compare against the last sync. An uncached query is matched
 * afresh on every ecs_iter_next, walking the table list of one driving component.
 */
#include "engine/ecs/ecs_query.h"

#include <string.h>

#include "lib/log.h"

void ecs_query_init(EcsQuery* q, EcsWorld* w, const EcsTerm* terms, i32 count) {
    KX_ASSERTF(count >= 0 && count <= ECS_MAX_TERMS, "assert triggered: ecs_query_init: % terms; a query holds at most 16",
               fa_u32((u32)count));
    memset(q, 0, sizeof(*q));
    q->world = w;
    q->term_count = count;
    for (i32 i = 0; i < count; ++i) {
        const EcsTerm* s = &terms[i];
        EcsQueryTerm* t = &q->terms[i];
        t->access = s->access;
        t->kind = s->kind;
        // Any nonzero source is a singleton resource: its id comes from the world's resource
        // lookup, and it is never given a data column below.
        if (s->source != ECS_SOURCE_COMPONENT) {
            t->resource = 1;
            t->id = (u64)ecs_resource_find(w, s->type_name);
        } else {
            t->id = ecs_component_register(w, s->size, s->align, s->type_name);
        }
        // A NOT term reads no data, so its access becomes NONE; optional and or-terms fall back to
        // DEFAULT (read-write); a kind above OR becomes REQUIRED.
        if (t->kind == ECS_TERM_NOT) t->access = ECS_ACCESS_NONE;
        else if (t->kind == ECS_TERM_OPTIONAL || t->kind == ECS_TERM_OR) t->access = ECS_ACCESS_DEFAULT;
        else if (t->kind > ECS_TERM_OR) t->kind = ECS_TERM_REQUIRED;
        // Only the first term of a run of or-terms gets group_length, the count of consecutive
        // or-terms from it. With kinds REQUIRED, OR, OR, OPTIONAL, term 1 gets 2 and term 2 keeps
        // 0. The run is judged on the caller's kinds, before normalization.
        if (s->kind == ECS_TERM_OR && (i == 0 || terms[i - 1].kind != ECS_TERM_OR)) {
            u8 n = 0;
            for (i32 k = i; k < count && terms[k].kind == ECS_TERM_OR; ++k) ++n;
            t->group_length = n;
        }
    }
    // Columns are numbered densely over terms that carry entity data. With terms singleton, A
    // (read), NOT B, C (write), A gets column 0 and C column 1, so read_mask is 0b01 and
    // write_mask 0b10.
    i32 column = 0;
    for (i32 i = 0; i < count; ++i) {
        EcsQueryTerm* t = &q->terms[i];
        if (t->resource || t->kind == ECS_TERM_NOT || ecs_access_is_extern(t->access)) {
            t->column = ECS_NO_COLUMN;
            continue;
        }
        t->column = (u8)column;
        u32 a = t->access;
        // DEFAULT, READ_WRITE and values above 7 set both bits. NONE gets a column but no bit, so
        // its changes never make the query report changed.
        if (a == 0 || a == 3 || a > 7) q->read_mask |= 1u << column, q->write_mask |= 1u << column;
        else if (a == 1) q->read_mask |= 1u << column;
        else if (a == 2) q->write_mask |= 1u << column;
        // The required mask is a prefilter keyed by id modulo 64: ids 5 and 69 share bit 5, so a
        // table that passes it is still checked term by term in ecs_query_match.
        if (t->kind == ECS_TERM_REQUIRED) q->required_mask |= 1ull << (t->id & 63);
        ++column;
    }
    q->column_count = column;
}

static b32 ecs_table_holds(const EcsWorld* w, const EcsTable* t, u64 id) {
    return id < ECS_MAX_COMPONENT_IDS && w->components[id].id && t->column_map[id] != 0;
}

// Returns 0 at the first failing term. All ECS_MAX_TERMS entries of columns are reset, so the
// caller's array must hold that many. Resource and extern terms never affect the match.
b32 ecs_query_match(const EcsQuery* q, const EcsTable* t, i16* columns, u32* present) {
    if (q->required_mask & ~t->mask) return 0;
    const EcsWorld* w = q->world;
    for (i32 c = 0; c < ECS_MAX_TERMS; ++c) columns[c] = -1;
    *present = 0;
    for (i32 i = 0; i < q->term_count; ++i) {
        const EcsQueryTerm* term = &q->terms[i];
        if (term->resource || ecs_access_is_extern(term->access)) continue;
        u64 found = 0;
        b32 has = 0;
        switch (term->kind) {
            case ECS_TERM_NOT:
                if (ecs_table_holds(w, t, term->id)) return 0;
                continue;
            case ECS_TERM_OPTIONAL:
                has = ecs_table_holds(w, t, term->id);
                found = term->id;
                break;
            case ECS_TERM_OR:
                // Non-leading members of an or-run have group_length 0 and are handled by their
                // leader. The leader takes the first member the table holds, in term order, and
                // fills its own column with that member.
                if (!term->group_length) continue;
                for (i32 k = i; k < i + term->group_length && !has; ++k)
                    if (ecs_table_holds(w, t, q->terms[k].id)) has = 1, found = q->terms[k].id;
                if (!has) return 0;
                break;
            default:
                has = ecs_table_holds(w, t, term->id);
                if (!has) return 0;
                found = term->id;
                break;
        }
        // An optional term the table lacks leaves its column at -1 and its present bit clear.
        if (has && term->column != ECS_NO_COLUMN) {
            columns[term->column] = (i16)ecs_table_column_index(t, found);
            *present |= 1u << term->column;
        }
    }
    return 1;
}

// Appends at the tail, so nodes keep the order in which tables were offered. The node is allocated
// with the zero flag set, which leaves next null.
static void ecs_query_add_node(EcsQuery* q, EcsTable* t, const i16* columns, u32 present) {
    EcsWorld* w = q->world;
    EcsMatchNode* node = (EcsMatchNode*)allocator_alloc(&w->allocator, sizeof(EcsMatchNode), 16, 1);
    node->table = t;
    memcpy(node->columns, columns, sizeof(node->columns));
    node->present = present;
    // seen mirrors versions: entry 0 is the table-wide version and entry k + 1 belongs to table
    // column k, hence column_count + 1 entries.
    node->seen = (u64*)allocator_alloc(&w->allocator, sizeof(u64) * (u64)(t->column_count + 1), 16, 0);
    memcpy(node->seen, t->versions, sizeof(u64) * (u64)(t->column_count + 1));
    // Clearing seen[0] for a table that already has rows makes the first change check report it,
    // unless the table's own version is 0.
    if (t->rows) node->seen[0] = 0;
    if (q->last) q->last->next = node;
    else q->first = node;
    q->last = node;
    q->node_count++;
}

static void ecs_query_consider(EcsQuery* q, EcsTable* t) {
    i16 columns[ECS_MAX_TERMS];
    u32 present;
    if (q->term_count && ecs_query_match(q, t, columns, &present)) ecs_query_add_node(q, t, columns, present);
}

// Marks the query cached and appends it to the world's list, which doubles from 16 when full. It
// then offers the query every existing table; later tables arrive through ecs_query_offer_table.
void ecs_query_register(EcsQuery* q) {
    EcsWorld* w = q->world;
    q->cached = 1;
    if (w->query_count == w->query_capacity) {
        u32 capacity = w->query_capacity ? w->query_capacity * 2 : 16;
        EcsQuery** list = (EcsQuery**)allocator_alloc(&w->allocator, sizeof(EcsQuery*) * capacity, 16, 0);
        if (w->query_count) memcpy(list, w->queries, sizeof(EcsQuery*) * w->query_count);
        w->queries = list;
        w->query_capacity = capacity;
    }
    w->queries[w->query_count++] = q;
    for (u32 i = 0; i < w->table_count; ++i) ecs_query_consider(q, ecs_table_at(w, i));
}

void ecs_query_offer_table(EcsWorld* w, EcsTable* t) {
    for (u32 i = 0; i < w->query_count; ++i) ecs_query_consider(w->queries[i], t);
}

// ---------------------------------------------------------------------------------------------
// Iteration

void ecs_iter_init(EcsIter* it, EcsQuery* q) {
    memset(it, 0, sizeof(*it));
    it->world = q->world;
    it->query = q;
    for (i32 c = 0; c < ECS_MAX_TERMS; ++c) it->columns[c] = -1;
}

void ecs_iter_set_node(EcsIter* it, EcsMatchNode* node, u32 first_row, u32 count, u32 table_base) {
    it->node = node;
    it->table = node->table;
    it->first_row = first_row;
    it->count = count;
    it->table_base = table_base;
    it->entities = node->table->entities + first_row;
    memcpy(it->columns, node->columns, sizeof(it->columns));
    it->present = node->present;
}

// The uncached query's driving component: its rarest required one, else its first or-group leader.
static i32 ecs_query_driver(const EcsQuery* q) {
    const EcsWorld* w = q->world;
    i32 best = -1, best_tables = 0;
    for (i32 i = 0; i < q->term_count; ++i) {
        const EcsQueryTerm* t = &q->terms[i];
        if (t->resource || t->kind != ECS_TERM_REQUIRED || ecs_access_is_extern(t->access)) continue;
        // node_count is the number of tables holding the component. With A in 10 tables and B in
        // 2, B drives and only those 2 tables are matched.
        i32 tables = t->id < ECS_MAX_COMPONENT_IDS ? w->component_index[t->id].node_count : 0;
        if (best < 0 || tables < best_tables) best = i, best_tables = tables;
    }
    if (best >= 0) return best;
    for (i32 i = 0; i < q->term_count; ++i)
        if (q->terms[i].group_length) return i;
    return 0;
}

// Returns 1 with table, count and entities set for the next non-empty matched table, and 0 when
// none remain.
i32 ecs_iter_next(EcsIter* it) {
    EcsQuery* q = it->query;
    if (!q->term_count) return 0;
    if (q->cached) {
        // Cached walk: it resumes after the current node and reuses the iterator's first_row,
        // which is 0 after ecs_iter_init.
        for (EcsMatchNode* n = it->node ? it->node->next : q->first; n; n = n->next) {
            if (n->table->rows <= 0) continue;
            ecs_iter_set_node(it, n, it->first_row, 0, 0);
            it->count = (u32)n->table->rows;
            it->entities = n->table->entities;
            return 1;
        }
        // Parking on the last node makes further calls return 0 at once, since that node's next is
        // null.
        it->node = q->last;
        return 0;
    }
    const EcsQueryTerm* driver = &q->terms[ecs_query_driver(q)];
    if (driver->resource || driver->id >= ECS_MAX_COMPONENT_IDS) return 0;
    const EcsComponentIndex* x = &it->world->component_index[driver->id];
    if (!x->id) return 0;
    // it->search keeps the last list node tried, so the walk resumes there. Matching writes the
    // iterator's own columns and present mask.
    for (EcsTableNode* n = it->search ? it->search->next : x->first; n; n = n->next) {
        it->search = n;
        EcsTable* t = n->table;
        if (t->rows <= 0 || !ecs_query_match(q, t, it->columns, &it->present)) continue;
        it->table = t;
        it->count = (u32)t->rows;
        it->entities = t->entities;
        return 1;
    }
    return 0;
}

// n is a query column, not a term index. With terms singleton, A, B, column 1 is B.
void* ecs_iter_column(const EcsIter* it, i32 n) {
    if (!it->table || n < 0 || n >= ECS_MAX_TERMS || it->columns[n] < 0) return nullptr;
    return ecs_table_row_ptr(it->table, it->first_row, it->columns[n]);
}

// The table column of the component term at query position `qi`, or -1.
static i32 ecs_iter_term_column(const EcsIter* it, i32 qi) {
    const EcsQueryTerm* t = &it->query->terms[qi];
    if (!it->table || t->column == ECS_NO_COLUMN) return -1;
    // Or-group members have no mapped column of their own, so each is looked up in the table
    // directly and yields -1 when absent.
    if (t->kind == ECS_TERM_OR) return ecs_table_column_index(it->table, t->id);
    return it->columns[t->column];
}

// Walks the caller's terms in step with the query's. Each non-component term takes the next
// iterator singleton and steps over a matching resource term; each component term consumes one
// query term. The term array must be the one the query was built from.
void ecs_iter_columns(EcsIter* it, const EcsTerm* terms, i32 count, void** out) {
    u32 singleton = 0;
    i32 qi = 0;
    for (i32 i = 0; i < count; ++i) {
        if (terms[i].source != ECS_SOURCE_COMPONENT) {
            out[i] = singleton < it->singleton_count ? it->singletons[singleton] : nullptr;
            ++singleton;
            if (qi < it->query->term_count && it->query->terms[qi].resource) ++qi;
            continue;
        }
        i32 column = qi < it->query->term_count ? ecs_iter_term_column(it, qi) : -1;
        out[i] = column >= 0 ? ecs_table_row_ptr(it->table, it->first_row, column) : nullptr;
        ++qi;
    }
}

// Uses the same walk as ecs_iter_columns. Only flagged terms that resolve to a column mark that
// whole table column changed.
void ecs_iter_mark_changed(EcsIter* it, const EcsTerm* terms, i32 count, const u32* flags) {
    i32 qi = 0;
    for (i32 i = 0; i < count; ++i) {
        if (terms[i].source != 0) {
            if (qi < it->query->term_count && it->query->terms[qi].resource) ++qi;
            continue;
        }
        if (flags[i] && qi < it->query->term_count) {
            i32 column = ecs_iter_term_column(it, qi);
            if (column >= 0) ecs_table_mark_changed(it->world, it->table, column);
        }
        ++qi;
    }
}

// A change in the table-wide version counts. Otherwise only columns the query reads and the table
// supplies count, so a write to a WRITE-only column leaves the node unchanged.
static b32 ecs_node_changed(const EcsQuery* q, const EcsMatchNode* n) {
    const EcsTable* t = n->table;
    if (t->versions[0] != n->seen[0]) return 1;
    for (i32 c = 0; c < q->column_count; ++c) {
        if (!(q->read_mask & (1u << c)) || !(n->present & (1u << c))) continue;
        i32 k = n->columns[c];
        if (k >= 0 && t->versions[k + 1] != n->seen[k + 1]) return 1;
    }
    return 0;
}

i32 ecs_iter_changed(const EcsIter* it) {
    if (!it->query->cached || !it->node) return 1;
    return ecs_node_changed(it->query, it->node);
}

i32 ecs_query_changed(EcsQuery* q) {
    if (!q->cached) return 1;
    for (EcsMatchNode* n = q->first; n; n = n->next)
        if (ecs_node_changed(q, n)) return 1;
    return 0;
}

// Copies the table's current versions into seen. Outside a running system lane it also advances
// the world tick atomically and makes that the default tick.
void ecs_query_sync_node(EcsQuery* q, EcsMatchNode* n) {
    EcsWorld* w = q->world;
    memcpy(n->seen, n->table->versions, sizeof(u64) * (u64)(n->table->column_count + 1));
    ThreadContext* t = tctx_get();
    b32 in_system = t && t->slot < w->lane_count && w->lane_ticks[t->slot] != 0;
    if (!in_system) w->default_tick = __atomic_add_fetch(&w->tick_counter, 1, __ATOMIC_ACQ_REL);
}

void ecs_query_sync_changes(EcsQuery* q) {
    if (!q->cached) return;
    for (EcsMatchNode* n = q->first; n; n = n->next) ecs_query_sync_node(q, n);
}

i32 ecs_query_count(EcsQuery* q) {
    i32 n = 0;
    if (q->cached) {
        // Sums the rows of every node, empty tables included, without matching again.
        for (EcsMatchNode* node = q->first; node; node = node->next) n += node->table->rows;
        return n;
    }
    EcsIter it;
    ecs_iter_init(&it, q);
    while (ecs_iter_next(&it)) n += (i32)it.count;
    return n;
}

// With more than one entity it logs an error and still returns the first entity of the first
// non-empty table.
EcsEntity ecs_query_get_singleton_entity(EcsQuery* q) {
    i32 n = ecs_query_count(q);
    if (n == 0) return 0;
    if (n != 1)
        LOG_ERROR("ecs", "ecs_query_get_singleton_entity: expected 1 entity, got %", fa_u32((u32)n));
    EcsIter it;
    ecs_iter_init(&it, q);
    return ecs_iter_next(&it) ? it.entities[0] : 0;
}

void* ecs_query_get_singleton(EcsQuery* q, EcsComponentId component) {
    KX_ASSERTF(q != nullptr, "assert triggered: ecs_query_get_singleton: NULL query%", fa_cstr(""));
    EcsEntity e = ecs_query_get_singleton_entity(q);
    return e ? ecs_get(q->world, e, component) : nullptr;
}
