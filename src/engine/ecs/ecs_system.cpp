/*
 * Keeps the world's systems in fixed-size pages so their records never move, and adds each system
 * to reader and writer lists for every component and resource its terms touch. Registration
 * resolves the component terms into a query first, and returns the existing record when the same
 * body was registered before. ecs_system_enqueue builds the run list for a flush in scratch pages,
 * queueing each system at most once per flush_serial and folding each position and index into
 * run_key. The debug checks find the system running on the calling lane's slot and stop it from
 * allocating where nothing orders it against other systems.
 */
#include "engine/ecs/ecs_system.h"

#include <string.h>

#include "lib/log.h"

// Returns null at or past system_count, so a record made by ecs_system_new_record cannot be
// reached until registration bumps the count.
EcsSystem* ecs_system_at(EcsWorld* w, u32 index) {
    if (index >= w->system_count) return nullptr;
    return &w->system_pages[index / ECS_SYSTEM_PAGE][index % ECS_SYSTEM_PAGE];
}

// There is no bounds check: position must be below run_count.
u32 ecs_run_list_at(const EcsWorld* w, u32 position) { return w->run_pages[position / ECS_RUN_PAGE][position % ECS_RUN_PAGE]; }

// Capacity doubles from 4; the old items are copied and the list points at the new array.
static void ecs_list_push(EcsWorld* w, EcsSystemList* list, u32 index) {
    if (list->count == list->capacity) {
        u32 capacity = list->capacity ? list->capacity * 2 : 4;
        u32* items = (u32*)allocator_alloc(&w->allocator, sizeof(u32) * capacity, 16, 0);
        if (list->count) memcpy(items, list->items, sizeof(u32) * list->count);
        list->items = items;
        list->capacity = capacity;
    }
    list->items[list->count++] = index;
}

static EcsSystem* ecs_system_new_record(EcsWorld* w) {
    u32 index = w->system_count;
    u32 page = index / ECS_SYSTEM_PAGE;
    // The page table grows to at least page + 1 slots, doubling from 4. The new table is allocated
    // with the same flag as the pages, and missing pages are read as null below.
    if (page >= w->system_page_capacity) {
        u32 capacity = KX_MAX(w->system_page_capacity ? w->system_page_capacity * 2 : 4, page + 1);
        EcsSystem** pages = (EcsSystem**)allocator_alloc(&w->allocator, sizeof(EcsSystem*) * capacity, 16, 1);
        if (w->system_pages) memcpy(pages, w->system_pages, sizeof(EcsSystem*) * w->system_page_capacity);
        w->system_pages = pages;
        w->system_page_capacity = capacity;
    }
    // Pages are made on demand and never moved, so EcsSystem pointers stay valid as more systems
    // are registered.
    if (!w->system_pages[page])
        w->system_pages[page] = (EcsSystem*)allocator_alloc(&w->allocator, sizeof(EcsSystem) * ECS_SYSTEM_PAGE, 16, 1);
    EcsSystem* s = &w->system_pages[page][index % ECS_SYSTEM_PAGE];
    memset(s, 0, sizeof(*s));
    s->index = index;
    return s;
}

EcsSystem* ecs_system_register(EcsWorld* w, EcsSystemFn body, const EcsTerm* terms, i32 count, i32 mode,
                               i32 shared_write, const char* name) {
    KX_ASSERTF(count >= 0 && count <= ECS_MAX_TERMS,
               "assert triggered: ecs_system_register: '%' has % terms; a system holds at most 16", fa_cstr(name),
               fa_u32((u32)count));
    EcsTerm components[ECS_MAX_TERMS];
    i32 component_count = 0, singleton_count = 0;
    // Terms are split by source: component terms go to the query, and every other term is a
    // singleton term resolved below.
    for (i32 i = 0; i < count; ++i) {
        if (terms[i].source != ECS_SOURCE_COMPONENT) singleton_count++;
        else components[component_count++] = terms[i];
    }
    KX_ASSERTF(singleton_count <= ECS_MAX_SINGLETON_TERMS,
               "assert triggered: ecs_system_register: '%' has % singleton terms; a system holds at most 8",
               fa_cstr(name), fa_u32((u32)singleton_count));
    // Resolving registers the component types, whether or not the body is new.
    EcsQuery resolved;
    ecs_query_init(&resolved, w, components, component_count);
    // Identity is the body pointer: registering the same body again returns the first record
    // unchanged and ignores the new terms, name and mode.
    for (u32 i = 0; i < w->system_count; ++i) {
        EcsSystem* existing = ecs_system_at(w, i);
        if (existing->body == body) return existing;
    }
    EcsSystem* s = ecs_system_new_record(w);
    s->entity = ecs_entity_new(w);
    // Every system gets a query; when it has no component terms, only the query's world is set.
    s->query = (EcsQuery*)allocator_alloc(&w->allocator, sizeof(EcsQuery), 16, 1);
    s->query->world = w;
    s->body = body;
    s->name = name;
    s->mode = mode;
    s->shared_write = shared_write;
    for (i32 i = 0; i < count; ++i) {
        if (terms[i].source == ECS_SOURCE_COMPONENT) continue;
        EcsSingletonTerm* st = &s->singletons[s->singleton_count++];
        // Resources are looked up by the term's type name.
        st->resource_id = (u32)ecs_resource_find(w, terms[i].type_name);
        st->access = (u8)terms[i].access;
        st->name = terms[i].type_name;
    }
    if (component_count > 0) {
        *s->query = resolved;
        ecs_query_register(s->query);
        b32 any_column = 0;
        for (i32 i = 0; i < component_count; ++i) {
            const EcsQueryTerm* t = &s->query->terms[i];
            if (t->column != ECS_NO_COLUMN) any_column = 1;
            // An extern write term marks the system as a shared writer even when the term has no
            // column.
            if (t->access == ECS_ACCESS_EXTERN_WRITE || t->access == ECS_ACCESS_EXTERN_READ_WRITE) s->shared_write = 1;
            if (t->kind == ECS_TERM_NOT || t->id >= ECS_MAX_COMPONENT_IDS || !ecs_component_info(w, t->id)) continue;
            EcsComponentIndex* x = &w->component_index[t->id];
            // Optional terms are listed as ECS_ACCESS_READ_WRITE whatever they declare. Access 0,
            // 3 and 7 go into both lists, 2 and 6 only among writers, 1 and 5 only among readers,
            // and any other value into neither.
            u32 a = components[i].kind == ECS_TERM_OPTIONAL ? (u32)ECS_ACCESS_READ_WRITE : (u32)t->access;
            if (a == 0 || a == 2 || a == 3 || a == 6 || a == 7) ecs_list_push(w, &x->writers, s->index);
            if (a == 0 || a == 1 || a == 3 || a == 5 || a == 7) ecs_list_push(w, &x->readers, s->index);
        }
        if (kEcsChecks && !any_column)
            LOG_WARN("ecs",
                     "ecs: system '%' declares component terms but ITERATES nothing (only EcsNot/EcsExtern*), so its "
                     "body runs once per matched table instead of once. An extern term is skipped when matching, so "
                     "a resource-only system that adds one for ordering matches EVERY table -- order it with "
                     "EcsRes*(the resource it writes) instead.",
                     fa_cstr(name));
    } else if (s->singleton_count > 0) {
        // A system with only singleton terms has its body called once; claimed mode becomes wide
        // for it.
        s->single_call = 1;
        if (s->mode == ECS_MODE_CLAIMED) s->mode = ECS_MODE_WIDE;
    }
    for (i32 i = 0; i < s->singleton_count; ++i) {
        const EcsSingletonTerm* st = &s->singletons[i];
        EcsResource* r = ecs_resource_record(w, (i32)st->resource_id);
        if (!r) continue;
        // Access 0 and 3 list the system as both writer and reader, 2 as writer only and 1 as
        // reader only; any writer of a resource becomes a shared writer.
        if (st->access == 0 || st->access == 2 || st->access == 3) {
            ecs_list_push(w, &r->writers, s->index);
            s->shared_write = 1;
        }
        if (st->access == 0 || st->access == 1 || st->access == 3) ecs_list_push(w, &r->readers, s->index);
    }
    // The count is bumped last, so ecs_system_at returns the new record only once it is complete.
    w->system_count++;
    return s;
}

void ecs_system_enqueue(EcsWorld* w, u32 index) {
    EcsSystem* s = ecs_system_at(w, index);
    // A system is queued at most once per flush: a queued_serial equal to flush_serial means it
    // already has a position.
    if (!s || s->queued_serial == w->flush_serial) return;
    // The first enqueue of a run opens a temp scope on scratch, and the run pages and page table
    // are allocated inside that scope.
    if (w->run_count == 0 && !w->run_scope_open) {
        temp_begin(&w->run_scope, tctx_scratch(nullptr));
        w->run_scope_open = 1;
    }
    Arena* scratch = w->run_scope.arena;
    u32 position = w->run_count;
    if (position / ECS_RUN_PAGE == w->run_page_count) {
        // The page table doubles from 8 and its page pointers are copied; the pages themselves
        // stay where they are.
        if (w->run_page_count == w->run_page_capacity) {
            u32 capacity = w->run_page_capacity ? w->run_page_capacity * 2 : 8;
            u32** pages = (u32**)arena_alloc(scratch, sizeof(u32*) * capacity, 16, 0);
            if (w->run_page_count) memcpy(pages, w->run_pages, sizeof(u32*) * w->run_page_count);
            w->run_pages = pages;
            w->run_page_capacity = capacity;
        }
        w->run_pages[w->run_page_count++] = (u32*)arena_alloc(scratch, sizeof(u32) * ECS_RUN_PAGE, 16, 1);
    }
    w->run_pages[position / ECS_RUN_PAGE][position % ECS_RUN_PAGE] = index;
    s->queued_serial = w->flush_serial;
    s->run_position = position;
    // Each enqueue mixes the position and the index into the previous key, so run_key depends on
    // which systems were queued and in what order.
    w->run_key = ((((u64)position << 17) + (u64)(u32)(index + 0x9E3779B1u)) ^ w->run_key) * 0x100000001B3ull;
    w->run_count++;
}

// ---------------------------------------------------------------------------------------------
// Debug checks

static EcsSystem* ecs_running_system(EcsWorld* w) {
    ThreadContext* t = tctx_get();
    // Returns null when there is no thread context or its slot is outside the world's lanes.
    if (!t || t->slot >= w->lane_count) return nullptr;
    return w->running_system[t->slot];
}

void ecs_check_world_alloc(EcsWorld* w) {
    EcsSystem* s = ecs_running_system(w);
    // Fires whenever any system is running on the calling lane's slot.
    KX_ASSERTF(!s,
               "assert triggered: system '%' allocated from the world arena. That arena is main-lane structure and "
               "nothing orders two systems that allocate from it. Give the data an allocator your bridge owns "
               "(ecs_owned_allocator on your resource, freed in the component dtor) -- see "
               "ParentChangeCollector.children_alloc",
               fa_cstr(s ? s->name : ""));
}

void ecs_check_owned_alloc(EcsWorld* w, u32 resource_id) {
    EcsSystem* s = ecs_running_system(w);
    if (!s) return;
    // The call passes only when the running system declared the resource among its singleton
    // terms.
    for (i32 i = 0; i < s->singleton_count; ++i)
        if (s->singletons[i].resource_id == resource_id) return;
    KX_FATAL("assert triggered: system '%' allocated from an allocator owned by resource % without declaring that "
             "resource. The declaration is what keeps it from running at the same time as the resource's other users",
             fa_cstr(s->name), fa_u32(resource_id));
}
