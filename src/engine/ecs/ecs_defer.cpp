// Deferred mode: per-lane command buffers, their index, and their application on the main lane.
#include <string.h>

#include "engine/ecs/ecs_entity.h"
#include "lib/lanes.h"
#include "lib/log.h"

// Each lane records into its own EcsLaneCommands, chosen by ecs_lane_slot, so recording needs no
// locking between lanes.
static EcsLaneCommands* ecs_lane_state(EcsWorld* w) { return &w->lanes[ecs_lane_slot(w)]; }

// Waits for all lanes only when the thread context runs more than one; with one lane or no context
// it returns at once.
static void ecs_barrier(void) {
    ThreadContext* t = tctx_get();
    if (t && t->lane_count > 1) lane_barrier_all(t);
}

// A thread without a context counts as the main lane.
static b32 ecs_on_main_lane(void) {
    ThreadContext* t = tctx_get();
    return !t || t->lane == 0;
}

// Everything recorded lives in buffer_arena, so one reset drops pages and payloads and the
// pointers must be nulled. The index slots come from index_alloc and outlive the reset;
// ecs_apply_commands empties them with ecs_index_clear.
void ecs_lane_reset(EcsWorld*, EcsLaneCommands* l) {
    arena_reset(l->buffer_arena);
    l->pages = nullptr;
    l->page_count = 0;
    l->page_capacity = 0;
    l->count = 0;
    l->spawns = nullptr;
    l->spawn_count = 0;
    l->spawn_capacity = 0;
}

// ---------------------------------------------------------------------------------------------
// Recording

EcsCommand* ecs_lane_command(const EcsLaneCommands* l, u32 number) {
    // Command n sits on page n / ECS_COMMAND_PAGE at offset n % ECS_COMMAND_PAGE; pages are never
    // moved when the page table grows, so command pointers stay valid while more commands are
    // pushed.
    return &l->pages[number / ECS_COMMAND_PAGE][number % ECS_COMMAND_PAGE];
}

// Relies on the enum order: every kind numbered at or below ECS_CMD_SET goes into the (entity,
// component) index.
static b32 ecs_command_indexed(u32 kind) { return kind <= ECS_CMD_SET; }

u32 ecs_lane_push_command(EcsWorld* w, EcsLaneCommands* l, const EcsCommand* c) {
    // A new page is needed exactly when count has reached the end of the last page; the page table
    // itself doubles from 8 entries.
    if (l->count / ECS_COMMAND_PAGE == l->page_count) {
        if (l->page_count == l->page_capacity) {
            u32 capacity = l->page_capacity ? l->page_capacity * 2 : 8;
            l->pages = (EcsCommand**)allocator_realloc(&l->buffer_alloc, l->pages, sizeof(EcsCommand*) * capacity, 0);
            l->page_capacity = capacity;
        }
        l->pages[l->page_count++] =
            (EcsCommand*)allocator_alloc(&l->buffer_alloc, sizeof(EcsCommand) * ECS_COMMAND_PAGE, 16, 0);
    }
    u32 number = l->count++;
    *ecs_lane_command(l, number) = *c;
    // The index maps (entity, component) to the newest command number, so a later command for the
    // same pair replaces the earlier entry.
    if (ecs_command_indexed(c->kind)) ecs_lane_index_command(w, l, c->entity, c->component, number);
    return number;
}

// Puts the entity in the high bits and the component in the low bits, then mixes them so nearby
// ids spread over the slots.
static u64 ecs_index_hash(EcsEntity e, u64 component) {
    u64 x = ((e << 32) ^ component) + 0x9e3779b97f4a7c15ull;
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    x ^= x >> 31;
    return x;
}

// Linear probing over a power-of-two table: a slot whose stamp differs from index_stamp is empty.
// A matching key gets the newer number without raising index_used, so index_used counts distinct
// pairs. The loop ends because the table is kept under half full.
static void ecs_index_put(EcsLaneCommands* l, EcsEntity e, u64 component, u32 number) {
    u32 mask = l->index_capacity - 1;
    for (u32 s = (u32)ecs_index_hash(e, component) & mask;; s = (s + 1) & mask) {
        EcsCommandSlot* slot = &l->slots[s];
        if (slot->stamp != l->index_stamp) {
            slot->stamp = l->index_stamp;
            slot->number = number;
            l->index_used++;
            return;
        }
        const EcsCommand* c = ecs_lane_command(l, slot->number);
        if (c->entity == e && c->component == component) {
            slot->number = number;
            return;
        }
    }
}

void ecs_lane_index_command(EcsWorld*, EcsLaneCommands* l, EcsEntity e, u64 component, u32 number) {
    // Keeps the load under one half: with capacity 1024, 511 used gives 2*511+2 = 1024 and no
    // growth, while 512 gives 1026 and grows to 2048. The first table holds 1024 slots.
    if (2 * l->index_used + 2 > l->index_capacity) {
        u32 capacity = l->index_capacity ? l->index_capacity * 2 : 1024;
        while (capacity < 2 * l->index_used + 2) capacity *= 2;
        EcsCommandSlot* old = l->slots;
        u32 old_capacity = l->index_capacity;
        l->slots = (EcsCommandSlot*)allocator_alloc(&l->index_alloc, sizeof(EcsCommandSlot) * capacity, 16, 1);
        l->index_capacity = capacity;
        // A stamp of 0 would make zeroed slots look occupied, so it is raised to 1 before the
        // rehash.
        if (l->index_stamp == 0) l->index_stamp = 1;
        l->index_used = 0;
        // Live entries of the old table are put again by reading their commands back, so each
        // keeps its newest number.
        for (u32 i = 0; i < old_capacity; ++i) {
            if (old[i].stamp != l->index_stamp) continue;
            const EcsCommand* c = ecs_lane_command(l, old[i].number);
            ecs_index_put(l, c->entity, c->component, old[i].number);
        }
    }
    ecs_index_put(l, e, component, number);
}

// Returns ~0u when no index exists yet, and stops probing at the first slot that is not stamped
// with the current index_stamp.
u32 ecs_lane_find_command(const EcsLaneCommands* l, EcsEntity e, u64 component) {
    if (!l->index_capacity || l->index_stamp == 0) return ~0u;
    u32 mask = l->index_capacity - 1;
    for (u32 s = (u32)ecs_index_hash(e, component) & mask; l->slots[s].stamp == l->index_stamp; s = (s + 1) & mask) {
        const EcsCommand* c = ecs_lane_command(l, l->slots[s].number);
        if (c->entity == e && c->component == component) return l->slots[s].number;
    }
    return ~0u;
}

// Empties the index in O(1); a stamp that wraps to 0 clears the slots, since zeroed slots carry 0.
static void ecs_index_clear(EcsLaneCommands* l) {
    l->index_used = 0;
    if (++l->index_stamp == 0) {
        if (l->slots) memset(l->slots, 0, sizeof(EcsCommandSlot) * l->index_capacity);
        l->index_stamp = 1;
    }
}

// Looks only at the calling lane's commands; the n < count test also turns the ~0u miss into
// nullptr.
EcsCommand* ecs_lane_latest(EcsWorld* w, EcsEntity e, u64 component) {
    EcsLaneCommands* l = ecs_lane_state(w);
    u32 n = ecs_lane_find_command(l, e, component);
    return n < l->count ? ecs_lane_command(l, n) : nullptr;
}

u32 ecs_lane_record_with_data(EcsWorld* w, u32 kind, EcsEntity e, u64 component, const void* value, u32 size) {
    EcsLaneCommands* l = ecs_lane_state(w);
    EcsCommand c = {};
    c.kind = kind;
    c.entity = e;
    c.component = component;
    // The payload is copied into the lane buffer, so the caller's value may go away right after; a
    // null value or zero size records no data.
    if (value && size) {
        c.data = allocator_alloc(&l->buffer_alloc, size, 16, 1);
        memcpy(c.data, value, size);
        c.size = size;
    }
    return ecs_lane_push_command(w, l, &c);
}

void ecs_lane_record_create(EcsWorld* w, EcsEntity e) { ecs_lane_record_with_data(w, ECS_CMD_CREATE, e, 0, nullptr, 0); }

void ecs_defer_call(EcsWorld* w, EcsDeferFn fn, const void* arg, u32 length) {
    // Outside a deferred scope the call runs at once; inside, fn and a copy of arg are stored and
    // run in recording order during ecs_apply_commands.
    if (!w->deferred) {
        fn(w, (void*)arg);
        return;
    }
    EcsLaneCommands* l = ecs_lane_state(w);
    EcsCallRecord* call = (EcsCallRecord*)allocator_alloc(&l->buffer_alloc, sizeof(EcsCallRecord), 16, 1);
    call->fn = fn;
    if (arg && length) {
        call->arg = allocator_alloc(&l->buffer_alloc, length, 16, 0);
        memcpy(call->arg, arg, length);
    }
    EcsCommand c = {};
    c.kind = ECS_CMD_CALL;
    c.data = call;
    c.size = length;
    ecs_lane_push_command(w, l, &c);
}

// ---------------------------------------------------------------------------------------------
// Scopes

void ecs_defer_begin(EcsWorld* w) {
    // Each lane marks its own buffer, but only the main lane sets the world flag; the barrier
    // holds every lane until that flag is set, and only then does each lane reset its buffer.
    EcsLaneCommands* l = ecs_lane_state(w);
    l->deferred = 1;
    if (ecs_on_main_lane()) w->deferred = 1;
    ecs_barrier();
    ecs_lane_reset(w, l);
}

void ecs_defer_end(EcsWorld* w) {
    EcsLaneCommands* l = ecs_lane_state(w);
    // The first barrier waits until every lane has finished recording before spawns and commands
    // are applied.
    ecs_barrier();
    l->deferred = 0;
    ecs_apply_spawns(w);
    if (ecs_on_main_lane()) {
        // The world flag is cleared before the commands are applied, so an ecs_defer_call made
        // during application runs at once instead of being recorded into a lane already being
        // applied.
        w->deferred = 0;
        ecs_apply_commands(w);
    }
    // The last barrier keeps other lanes from going on until the main lane has applied every
    // lane's commands.
    ecs_barrier();
}

// ---------------------------------------------------------------------------------------------
// Application

static b32 ecs_is_add_or_set(u32 kind) { return kind == ECS_CMD_ADD || kind == ECS_CMD_SET; }

// Length of the run of adds and sets for one entity that starts at command i.
static u32 ecs_run_length(const EcsLaneCommands* l, u32 i) {
    const EcsCommand* first = ecs_lane_command(l, i);
    u32 n = 1;
    while (i + n < l->count) {
        const EcsCommand* c = ecs_lane_command(l, i + n);
        // For ADD(e1,A), SET(e1,B), ADD(e2,A) the run starting at the first command has length 2.
        if (!ecs_is_add_or_set(c->kind) || c->entity != first->entity) break;
        ++n;
    }
    return n;
}

// The run's commands as one contiguous array (copied to scratch when it crosses a page).
static const EcsCommand* ecs_lane_command_span(const EcsLaneCommands* l, u32 i, u32 n, Arena* scratch) {
    // With first and last on the same page the page memory is returned directly; otherwise the n
    // commands are copied so ecs_apply_run can index them as an array.
    if (i / ECS_COMMAND_PAGE == (i + n - 1) / ECS_COMMAND_PAGE) return ecs_lane_command(l, i);
    EcsCommand* span = (EcsCommand*)arena_alloc(scratch, sizeof(EcsCommand) * n, 16, 0);
    for (u32 k = 0; k < n; ++k) span[k] = *ecs_lane_command(l, i + k);
    return span;
}

static EcsTable* ecs_start_table(EcsWorld* w, EcsEntity e) {
    EcsEntityRecord* r = ecs_entity_record(w, e);
    // An entity with no record or no table yet starts from the root table.
    return r && r->table ? r->table : w->root;
}

static b32 ecs_same_ids(const u64* a, u32 na, const u64* b, u32 nb) {
    return na == nb && memcmp(a, b, sizeof(u64) * na) == 0;
}

// The group of (table, ids), added while fewer than 64 exist; -1 when full.
static i32 ecs_plan_group(EcsBatchPlan* p, EcsTable* t, const u64* ids, u32 n, b32 add) {
    for (u32 g = 0; g < p->group_count; ++g)
        if (p->groups[g].table == t && ecs_same_ids(p->groups[g].ids, p->groups[g].id_count, ids, n)) return (i32)g;
    if (!add || p->group_count == ECS_BATCH_MAX_GROUPS) return -1;
    EcsBatchGroup* g = &p->groups[p->group_count];
    g->table = t;
    g->ids = ids;
    g->id_count = n;
    g->entity_count = 0;
    g->grown = 0;
    return (i32)p->group_count++;
}

// Walks lanes and commands in the same order as ecs_apply_commands, writing one run_groups entry
// per add/set run so application can read them back with run_cursor. Set blocks add to group
// entity counts but write no run entry. runs_bound is the pending command count, which bounds the
// number of runs.
static void ecs_plan_build(EcsWorld* w, EcsBatchPlan* p, Arena* scratch, u32 runs_bound) {
    memset(p, 0, sizeof(*p));
    p->run_groups = (i32*)arena_alloc(scratch, sizeof(i32) * KX_MAX(runs_bound, 1u), 16, 0);
    for (u32 lane = 0; lane < w->lane_count; ++lane) {
        const EcsLaneCommands* l = &w->lanes[lane];
        for (u32 i = 0; i < l->count;) {
            const EcsCommand* c = ecs_lane_command(l, i);
            if (ecs_is_add_or_set(c->kind)) {
                u32 n = ecs_run_length(l, i);
                u64* ids = (u64*)arena_alloc(scratch, sizeof(u64) * n, 16, 0);
                for (u32 k = 0; k < n; ++k) ids[k] = ecs_lane_command(l, i + k)->component;
                i32 g = ecs_plan_group(p, ecs_start_table(w, c->entity), ids, n, 1);
                if (g >= 0) p->groups[g].entity_count++;
                p->run_groups[p->run_count++] = g;
                i += n;
                continue;
            }
            if (c->kind == ECS_CMD_SET_BLOCK) {
                const EcsSetBlockRecord* b = (const EcsSetBlockRecord*)c->data;
                EcsTable* last_table = nullptr;
                i32 g = -1;
                for (u32 e = 0; e < b->count; ++e) {
                    EcsTable* t = ecs_start_table(w, b->entities[e]);
                    // The group is looked up again only when the start table changes, so entities
                    // that share a table reuse the previous group.
                    if (t != last_table || e == 0) g = ecs_plan_group(p, t, b->ids, b->column_count, 1);
                    last_table = t;
                    if (g >= 0) p->groups[g].entity_count++;
                }
            }
            ++i;
        }
    }
}

void ecs_apply_run(EcsWorld* w, const EcsCommand* commands, u32 count, u32 hint) {
    EcsEntity e = commands[0].entity;
    EcsEntityRecord* r = ecs_entity_record(w, e);
    if (!r) return;
    EcsTable* start = r->table ? r->table : w->root;
    EcsTable* current = start;
    for (u32 i = 0; i < count; ++i) {
        const EcsCommand* c = &commands[i];
        // An ADD always looks for the table with the component; a SET does so only when the
        // component is missing or the entity is still at root.
        if (c->kind == ECS_CMD_ADD || !ecs_table_has_id(current, c->component) || current == w->root) {
            EcsTable* next = ecs_table_with(w, current, c->component, nullptr);
            if (next != current) {
                next->versions[0]++;
                if (current != w->root && current != start) current->versions[0]++;
                current = next;
            }
        }
        if (c->kind == ECS_CMD_SET) ecs_table_mark_changed(w, current, ecs_table_column_index(current, c->component));
    }
    // The entity moves at most once per run, however many components the run adds, into the table
    // reached after the last command.
    if (current != start) {
        // The hint grows the destination once for the whole group: with 10 rows, capacity 12 and
        // hint 5, 12 < 15 and the table grows to 15.
        if (hint && current->pending_rows == 0 && current->capacity < current->rows + (i32)hint)
            ecs_table_grow(w, current, current->rows + (i32)hint);
        current->versions[0]--;
        if (r->table) ecs_table_move_row(w, e, current, r->table, r->row, nullptr);
        else ecs_table_append_row(w, current, e);
    }
    for (u32 i = 0; i < count; ++i) {
        const EcsCommand* c = &commands[i];
        // Values are copied only after the move, into the entity's row in its final table; a SET
        // without data only marks the column changed.
        if (c->kind != ECS_CMD_SET || !c->data || c->component >= ECS_MAX_COMPONENT_IDS) continue;
        EcsComponentInfo* info = ecs_component_info(w, c->component);
        i32 k = info ? ecs_table_column_index(current, c->component) : -1;
        if (k >= 0) memcpy(ecs_table_row_ptr(current, r->row, k), c->data, info->size);
    }
}

// Returns 1, counted as skipped, only when the entity has no record; an entity without a table, or
// without the component, is left as it is and returns 0.
static u32 ecs_apply_remove(EcsWorld* w, const EcsCommand* c) {
    EcsEntityRecord* r = ecs_entity_record(w, c->entity);
    if (!r) return 1;
    if (!r->table) return 0;
    EcsColumnMap* map = nullptr;
    EcsTable* target = ecs_table_without(w, r->table, c->component, &map);
    if (target != r->table) ecs_table_move_row(w, c->entity, target, r->table, r->row, map);
    return 0;
}

void ecs_apply_commands(EcsWorld* w) {
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);

    u32 pending = 0;
    for (u32 lane = 0; lane < w->lane_count; ++lane) {
        const EcsLaneCommands* l = &w->lanes[lane];
        pending += l->count;
        for (u32 i = 0; i < l->count; ++i) {
            const EcsCommand* c = ecs_lane_command(l, i);
            if (c->kind == ECS_CMD_SET_BLOCK) pending += ((const EcsSetBlockRecord*)c->data)->count;
        }
    }
    EcsBatchPlan* plan = nullptr;
    // The plan is built only when commands plus set-block entities reach ECS_BATCH_PLAN_THRESHOLD.
    if (pending >= ECS_BATCH_PLAN_THRESHOLD) {
        plan = (EcsBatchPlan*)arena_alloc(scratch, sizeof(EcsBatchPlan), 16, 0);
        ecs_plan_build(w, plan, scratch, pending);
        w->batch_plans_built++;
    }

    u64 skipped = 0;
    for (u32 lane = 0; lane < w->lane_count; ++lane) {
        EcsLaneCommands* l = &w->lanes[lane];
        for (u32 i = 0; i < l->count;) {
            const EcsCommand* c = ecs_lane_command(l, i);
            switch (c->kind) {
                case ECS_CMD_CREATE: ecs_entity_make_alive(w, c->entity); break;
                case ECS_CMD_ADD:
                case ECS_CMD_SET: {
                    u32 n = ecs_run_length(l, i);
                    u32 hint = 0;
                    if (plan) {
                        i32 g = plan->run_groups[plan->run_cursor++];
                        // Only the first run of each group gets the group's entity count as a
                        // growth hint; later runs of that group pass 0.
                        if (g >= 0 && !plan->groups[g].grown) {
                            hint = plan->groups[g].entity_count;
                            plan->groups[g].grown = 1;
                        }
                    }
                    // A dead entity skips its whole run, and all n commands count as skipped.
                    if (!ecs_entity_is_alive(w, c->entity)) skipped += n;
                    else ecs_apply_run(w, ecs_lane_command_span(l, i, n, scratch), n, hint);
                    i += n;
                    continue;
                }
                case ECS_CMD_REMOVE: skipped += ecs_apply_remove(w, c); break;
                case ECS_CMD_DELETE:
                    if (!ecs_entity_is_alive(w, c->entity)) skipped++;
                    else ecs_entity_delete(w, c->entity);
                    break;
                case ECS_CMD_SET_BLOCK: {
                    const EcsSetBlockRecord* b = (const EcsSetBlockRecord*)c->data;
                    ecs_set_block_apply(w, b->entities, b->count, b->ids, b->data, b->column_count, plan);
                    break;
                }
                case ECS_CMD_CALL: {
                    const EcsCallRecord* call = (const EcsCallRecord*)c->data;
                    call->fn(w, call->arg);
                    break;
                }
                default: break;
            }
            ++i;
        }
        // The index is emptied and count zeroed per lane, while the recorded buffers stay
        // allocated until the next ecs_defer_begin resets them.
        ecs_index_clear(l);
        l->count = 0;
    }
    // Tables left empty by the moves are released only after every lane is applied.
    ecs_tables_release_empty(w);
    w->commands_skipped += skipped;
    if (kEcsChecks && skipped)
        LOG_WARN("ecs", "ecs_apply_commands: % commands skipped on dead entities", fa_u64(skipped));
    temp_end(&scope);
}
