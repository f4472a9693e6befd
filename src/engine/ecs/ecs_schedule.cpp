#include "engine/ecs/ecs_schedule.h"

#include <string.h>

#include "lib/lanes.h"
#include "lib/log.h"
#include "os/os.h"

static EcsScheduleCache* ecs_schedule_cache(EcsWorld* w) {
    if (!w->schedule_cache)
        w->schedule_cache = (EcsScheduleCache*)arena_alloc(w->sched_arena, sizeof(EcsScheduleCache), 64, 1);
    return w->schedule_cache;
}

static u32 ecs_calling_lanes(void) {
    ThreadContext* t = tctx_get();
    return t ? t->lane_count : 1;
}

static b32 ecs_query_has_extern(const EcsQuery* q, u64 id) {
    for (i32 i = 0; i < q->term_count; ++i)
        if (q->terms[i].id == id && !q->terms[i].resource && ecs_access_is_extern(q->terms[i].access)) return 1;
    return 0;
}

// Scratch of one build: positions of the queued systems and the marks of step 3.
struct EcsBuild {
    EcsWorld* world;
    u32 n;
    u32 lanes;
    EcsSystem** systems;  // by queued position
    u32* system_marks;    // by system index: position + 1 of the system that took it last
    u32* table_marks;     // by table index: position + 1 of the system whose tables are marked
    u32* found;           // the dependency set being collected
    u32 found_count;
};

static b32 ecs_shares_table(const EcsBuild* b, const EcsSystem* y, u32 position) {
    for (EcsMatchNode* n = y->query->first; n; n = n->next)
        if (b->table_marks[n->table->index] == position + 1) return 1;
    return 0;
}

static void ecs_take_dep(EcsBuild* b, u32 y, u32 position) {
    if (b->system_marks[y] == position + 1) return;
    b->system_marks[y] = position + 1;
    b->found[b->found_count++] = y;
}

static b32 ecs_queued_before(const EcsWorld* w, const EcsSystem* y, u32 position) {
    return y->queued_serial == w->flush_serial && y->run_position < position;
}

static void ecs_collect_deps(EcsBuild* b, u32 position) {
    EcsWorld* w = b->world;
    EcsSystem* x = b->systems[position];
    b->found_count = 0;
    for (EcsMatchNode* n = x->query->first; n; n = n->next) b->table_marks[n->table->index] = position + 1;
    for (i32 i = 0; i < x->query->term_count; ++i) {
        const EcsQueryTerm* t = &x->query->terms[i];
        if (t->resource || t->kind == ECS_TERM_NOT || t->access == ECS_ACCESS_NONE) continue;
        if (t->id >= ECS_MAX_COMPONENT_IDS || !ecs_component_info(w, t->id)) continue;
        const EcsComponentIndex* idx = &w->component_index[t->id];
        b32 ext = ecs_access_is_extern(t->access);
        for (u32 list = 0; list < 2; ++list) {
            if (list == 1 && !ecs_access_writes(t->access)) break;
            const EcsSystemList* l = list == 0 ? &idx->writers : &idx->readers;
            for (u32 k = 0; k < l->count; ++k) {
                EcsSystem* y = ecs_system_at(w, l->items[k]);
                if (!ecs_queued_before(w, y, position)) continue;
                if (ext || ecs_query_has_extern(y->query, t->id) || ecs_shares_table(b, y, position))
                    ecs_take_dep(b, y->index, position);
            }
        }
    }
    for (i32 i = 0; i < x->singleton_count; ++i) {
        const EcsSingletonTerm* st = &x->singletons[i];
        EcsResource* r = ecs_resource_record(w, (i32)st->resource_id);
        if (!r || st->access >= 4) continue;
        b32 reads = st->access == 0 || st->access == 1 || st->access == 3;
        b32 writes = st->access == 0 || st->access == 2 || st->access == 3;
        for (u32 k = 0; k < r->writers.count; ++k) {
            EcsSystem* y = ecs_system_at(w, r->writers.items[k]);
            if (ecs_queued_before(w, y, position) && (reads || x->mode == ECS_MODE_SINGLE || y->mode == ECS_MODE_SINGLE))
                ecs_take_dep(b, y->index, position);
        }
        if (!writes) continue;
        for (u32 k = 0; k < r->readers.count; ++k) {
            EcsSystem* y = ecs_system_at(w, r->readers.items[k]);
            if (ecs_queued_before(w, y, position)) ecs_take_dep(b, y->index, position);
        }
    }
}

// Appends the tasks of `d` (queued at d_position) in `step` that task k of `x` waits for.
static u32 ecs_dep_tasks(const EcsSchedule* e, const u32* bases, u32 d_total, const EcsSystem* x, u32 k,
                         const EcsSystem* d, u32 d_position, u32 step, MCRTaskHandle* out) {
    u32 first = step * d_total + bases[d_position];
    u32 count = e->task_counts[d_position];
    if (d->shared_write || (x->mode == ECS_MODE_SINGLE && d->mode != ECS_MODE_SINGLE) || x->mode == ECS_MODE_CLAIMED ||
        d->mode == ECS_MODE_CLAIMED) {
        for (u32 i = 0; i < count; ++i) out[i] = (MCRTaskHandle)(first + i);
        return count;
    }
    out[0] = (MCRTaskHandle)(d->mode == ECS_MODE_SINGLE ? first : first + KX_MIN(k, count - 1));
    return 1;
}

static b32 ecs_deps_contain(const EcsSchedule* e, u32 position, u32 system_index) {
    for (u32 i = 0; i < e->dep_counts[position]; ++i)
        if (e->deps[position][i] == system_index) return 1;
    return 0;
}

static EcsSchedule* ecs_schedule_slot(EcsScheduleCache* c) {
    EcsSchedule* pick = nullptr;
    for (u32 i = 0; i < ECS_SCHEDULE_CACHE_ENTRIES; ++i) {
        EcsSchedule* e = &c->entries[i];
        if (!e->valid) return e;
        if (!pick || e->stamp < pick->stamp) pick = e;
    }
    pick->valid = 0;
    return pick;
}

void ecs_schedule_build(EcsWorld* w, u32 steps) {
    EcsScheduleCache* cache = ecs_schedule_cache(w);
    const u32 n = w->run_count;
    u64 key = ((u64)w->system_count * 0x9E3779B97F4A7C15ull) ^ ((u64)w->table_count * 0xC4CEB9FE1A85EC53ull) ^
              w->run_key ^ ((u64)steps * 0xD6E8FEB86659FD93ull);
    for (u32 i = 0; i < ECS_SCHEDULE_CACHE_ENTRIES; ++i) {
        EcsSchedule* e = &cache->entries[i];
        if (!e->valid || e->key != key) continue;
        e->stamp = ++cache->use_counter;
        if (e->n == n && e->s == steps) {
            cache->current = e;
            return;
        }
        break;
    }
    w->schedule_builds++;
    EcsSchedule* e = ecs_schedule_slot(cache);
    if (!e->arena) {
        e->arena = arena_create_tagged(KX_MB(4), KX_KB(64), __FILE__, __LINE__);
        KX_ASSERTF(e->arena != nullptr, "assert triggered: ecs schedule: no arena for a cache entry%", fa_cstr(""));
        e->arena->name = "ecs: sched cache";
    }
    arena_reset(e->arena);
    Arena* keep = e->arena;
    Arena* scratch = w->run_scope_open ? w->run_scope.arena : tctx_scratch(nullptr);
    const u32 lanes = ecs_calling_lanes();

    EcsBuild b = {};
    b.world = w;
    b.n = n;
    b.lanes = lanes;
    b.systems = (EcsSystem**)arena_alloc(scratch, sizeof(EcsSystem*) * n, 16, 0);
    for (u32 q = 0; q < n; ++q) b.systems[q] = ecs_system_at(w, ecs_run_list_at(w, q));
    b.system_marks = (u32*)arena_alloc(scratch, sizeof(u32) * KX_MAX(w->system_count, 1u), 16, 1);
    b.table_marks = (u32*)arena_alloc(scratch, sizeof(u32) * KX_MAX(w->table_count, 1u), 16, 1);
    b.found = (u32*)arena_alloc(scratch, sizeof(u32) * KX_MAX(w->system_count, 1u), 16, 0);

    e->deps = (u32**)arena_alloc(keep, sizeof(u32*) * n, 16, 1);
    e->dep_counts = (u32*)arena_alloc(keep, sizeof(u32) * n, 16, 1);
    e->task_counts = (u8*)arena_alloc(keep, n, 16, 0);
    for (u32 q = 0; q < n; ++q) {
        ecs_collect_deps(&b, q);
        e->dep_counts[q] = b.found_count;
        if (b.found_count) {
            e->deps[q] = (u32*)arena_alloc(keep, sizeof(u32) * b.found_count, 16, 0);
            memcpy(e->deps[q], b.found, sizeof(u32) * b.found_count);
        }
        e->task_counts[q] = (u8)(b.systems[q]->mode == ECS_MODE_SINGLE ? 1 : lanes);
    }
    u32* bases = (u32*)arena_alloc(scratch, sizeof(u32) * (n + 1), 16, 0);
    u32 d = 0;
    for (u32 q = 0; q < n; ++q) {
        bases[q] = d;
        d += e->task_counts[q];
    }
    u64 total = (u64)steps * d;
    KX_ASSERTF(total <= ECS_MAX_FLUSH_TASKS, "assert triggered: ecs schedule: % systems x % steps = % tasks exceeds u16 handles",
               fa_u32(n), fa_u32(steps), fa_u64(total));
    e->task_deps = (MCRTaskHandle**)arena_alloc(keep, sizeof(MCRTaskHandle*) * KX_MAX(total, 1ull), 16, 1);
    e->task_dep_counts = (u16*)arena_alloc(keep, sizeof(u16) * KX_MAX(total, 1ull), 16, 1);

    // Every handle's transitive waits, as a bit set; candidates are always lower handles.
    const u64 words = (total + 63) / 64;
    u64* reach = (u64*)arena_alloc(scratch, sizeof(u64) * KX_MAX(words * total, 1ull), 16, 1);
    // Per task: at most every task of one step from the dependencies, the system's own tasks and the
    // later systems that depend on it.
    const u32 candidate_room = 2 * d + lanes + 1;
    MCRTaskHandle* candidates = (MCRTaskHandle*)arena_alloc(scratch, sizeof(MCRTaskHandle) * candidate_room, 16, 0);
    for (u32 s = 0; s < steps; ++s) {
        for (u32 q = 0; q < n; ++q) {
            const EcsSystem* x = b.systems[q];
            for (u32 k = 0; k < e->task_counts[q]; ++k) {
                u32 h = s * d + bases[q] + k;
                u32 count = 0;
                for (u32 i = 0; i < e->dep_counts[q]; ++i) {
                    const EcsSystem* dep = ecs_system_at(w, e->deps[q][i]);
                    count += ecs_dep_tasks(e, bases, d, x, k, dep, dep->run_position, s, candidates + count);
                }
                if (s > 0) {
                    for (u32 i = 0; i < e->task_counts[q]; ++i) candidates[count++] = (MCRTaskHandle)((s - 1) * d + bases[q] + i);
                    for (u32 m = q + 1; m < n; ++m)
                        if (ecs_deps_contain(e, m, x->index))
                            count += ecs_dep_tasks(e, bases, d, x, k, b.systems[m], m, s - 1, candidates + count);
                }
                // Highest handle first; a candidate some kept one already reaches is dropped.
                for (u32 i = 1; i < count; ++i) {
                    MCRTaskHandle v = candidates[i];
                    u32 j = i;
                    while (j > 0 && candidates[j - 1] < v) {
                        candidates[j] = candidates[j - 1];
                        --j;
                    }
                    candidates[j] = v;
                }
                u64* mine = reach + (u64)h * words;
                u32 kept = 0;
                for (u32 i = 0; i < count; ++i) {
                    u32 c = candidates[i];
                    if (mine[c / 64] & (1ull << (c % 64))) continue;
                    const u64* theirs = reach + (u64)c * words;
                    for (u64 wd = 0; wd < words; ++wd) mine[wd] |= theirs[wd];
                    mine[c / 64] |= 1ull << (c % 64);
                    candidates[kept++] = (MCRTaskHandle)c;
                }
                KX_ASSERTF(kept <= ECS_MAX_SYSTEM_DEPS, "assert triggered: ecs system dep_count % exceeds ECS_MAX_SYSTEM_DEPS %",
                           fa_u32(kept), fa_u32(ECS_MAX_SYSTEM_DEPS));
                e->task_dep_counts[h] = (u16)kept;
                if (kept) {
                    e->task_deps[h] = (MCRTaskHandle*)arena_alloc(keep, sizeof(MCRTaskHandle) * kept, 16, 0);
                    memcpy(e->task_deps[h], candidates, sizeof(MCRTaskHandle) * kept);
                }
            }
        }
    }
    e->key = key;
    e->n = n;
    e->s = steps;
    e->cost_ns = 0;
    e->stamp = ++cache->use_counter;
    e->valid = 1;
    cache->current = e;
}

// ---------------------------------------------------------------------------------------------
// Tasks

// Syncs a wide system's query once all its tasks of a step are done. Wide tasks are paired by
// task index, so a system queued later may already have written a column of these tables; such a
// write carries a later tick than this system's and stays unseen, so the table reads as changed on
// the next run.
static void ecs_sync_all(EcsQuery* q, u64 tick) {
    for (EcsMatchNode* n = q->first; n; n = n->next) {
        EcsTable* t = n->table;
        if (t->rows <= 0) continue;
        n->seen[0] = t->versions[0];
        for (i16 k = 1; k <= t->column_count; ++k)
            if (t->versions[k] <= tick) n->seen[k] = t->versions[k];
    }
}

void ecs_task_run(void* record) {
    EcsTaskRecord* r = (EcsTaskRecord*)record;
    const u64 start = r->cost_ns ? os_time_counter() : 0;
    EcsWorld* w = r->world;
    EcsSystem* s = r->system;
    u32 slot = ecs_lane_slot(w);
    w->running_system[slot] = s;
    w->lane_ticks[slot] = r->tick;
    EcsIter it;
    ecs_iter_init(&it, s->query);
    it.dt = r->dt;
    it.task_index = r->task_index;
    it.lane_count = r->task_count;
    b32 runs = 1;
    for (i32 i = 0; i < s->singleton_count; ++i) {
        EcsResource* res = ecs_resource_record(w, (i32)s->singletons[i].resource_id);
        if (!res || !res->data) runs = 0;
        else it.singletons[it.singleton_count++] = res->data;
    }
    if (!runs) {
        // Nothing ran; the finish counter still counts this task.
    } else if (s->single_call) {
        it.first_row = 0;
        it.count = 1;
        s->body(&it);
    } else if (s->mode == ECS_MODE_SINGLE) {
        u32 base = 0;
        for (EcsMatchNode* n = s->query->first; n; n = n->next) {
            u32 rows = (u32)n->table->rows;
            if (!rows) continue;
            ecs_iter_set_node(&it, n, 0, rows, base);
            s->body(&it);
            ecs_query_sync_node(s->query, n);
            base += rows;
        }
    } else if (s->mode == ECS_MODE_CLAIMED) {
        u32 total = 0;
        for (EcsMatchNode* n = s->query->first; n; n = n->next) total += (u32)n->table->rows;
        LaneClaim claim;
        lane_claim_begin(&claim, &r->claim->cursor, 1, total, 0);
        u32 b, e;
        while (lane_claim_next(&claim, &b, &e)) {
            u32 base = 0;
            for (EcsMatchNode* n = s->query->first; n && base < e; n = n->next) {
                u32 rows = (u32)n->table->rows;
                u32 lo = KX_MAX(b, base), hi = KX_MIN(e, base + rows);
                if (lo < hi) {
                    ecs_iter_set_node(&it, n, lo - base, hi - lo, base);
                    s->body(&it);
                }
                base += rows;
            }
        }
    } else {
        u32 base = 0;
        for (EcsMatchNode* n = s->query->first; n; n = n->next) {
            u32 rows = (u32)n->table->rows;
            if (!rows) continue;
            u64 range = lane_range(r->task_index, r->task_count, rows);
            u32 b = (u32)range, e = (u32)(range >> 32);
            if (e > b) {
                ecs_iter_set_node(&it, n, b, e - b, base);
                s->body(&it);
            }
            base += rows;
        }
    }
    if (runs && !s->single_call && s->mode != ECS_MODE_SINGLE &&
        __atomic_add_fetch(r->finished, 1, __ATOMIC_ACQ_REL) == r->task_count)
        ecs_sync_all(s->query, r->tick);
    w->lane_ticks[slot] = 0;
    w->running_system[slot] = nullptr;
    if (r->cost_ns) __atomic_add_fetch(r->cost_ns, os_time_counter() - start, __ATOMIC_RELAXED);
}

// The task records of a flush run one after another in handle order, by one task.
struct EcsSerialRun {
    EcsTaskRecord* records;
    u32 count;
    volatile u64* cost_ns;
};

static void ecs_serial_run(void* user) {
    EcsSerialRun* run = (EcsSerialRun*)user;
    const u64 start = os_time_counter();
    for (u32 i = 0; i < run->count; ++i) ecs_task_run(&run->records[i]);
    *run->cost_ns = os_time_counter() - start;
}

// ---------------------------------------------------------------------------------------------
// Flush

// Whether the flush's records run as one task: on one lane always; on several when the schedule's
// systems were measured to average less work than handing it between lanes costs.
static b32 ecs_flush_serial(const EcsWorld* w, const EcsSchedule* e, u32 lanes, u32 systems) {
    if (lanes <= 1) return 1;
    return e->cost_ns != 0 && e->cost_ns / systems < w->flush_serial_ns;
}

static void ecs_flush_add_tasks(EcsWorld* w, u32 steps, f32 dt, Arena* scratch, volatile u64* cost_ns) {
    EcsSchedule* e = w->schedule_cache->current;
    const u32 n = w->run_count;
    const u32 lanes = ecs_calling_lanes();
    u32 d = 0, edges = 0;
    for (u32 q = 0; q < n; ++q) d += e->task_counts[q];
    const u32 total = steps * d;
    for (u32 h = 0; h < total; ++h) edges += e->task_dep_counts[h];
    u32 tasks = KX_MAX(lanes * n * steps, lanes * w->system_count);
    mcr_queue_create_ex(&w->task_queue, &w->arena_alloc, KX_MAX(tasks, total), KX_MAX(edges, 1u));

    volatile u32* finished = (volatile u32*)arena_alloc(scratch, sizeof(u32) * (n * steps + 1), 16, 1);
    EcsClaimRecord* claims = (EcsClaimRecord*)arena_alloc(scratch, sizeof(EcsClaimRecord) * (n * steps + 1), 64, 1);
    EcsTaskRecord* records = (EcsTaskRecord*)arena_alloc(scratch, sizeof(EcsTaskRecord) * KX_MAX(total, 1u), 16, 1);
    u64 base = __atomic_fetch_add(&w->tick_counter, (u64)n * steps, __ATOMIC_ACQ_REL);
    for (u32 q = 0; q < n; ++q) {
        EcsSystem* s = ecs_system_at(w, ecs_run_list_at(w, q));
        for (i32 i = 0; i < s->singleton_count; ++i) {
            if (s->singletons[i].resource_id || s->warned_missing) continue;
            s->warned_missing = 1;
            LOG_WARN("ecs", "ecs_flush: system '%' never runs: its singleton '%' did not exist when it was registered",
                     fa_cstr(s->name), fa_cstr(s->singletons[i].name));
        }
    }
    const b32 serial = ecs_flush_serial(w, e, lanes, n * steps);
    u32 h = 0;
    for (u32 s = 0; s < steps; ++s) {
        for (u32 q = 0; q < n; ++q) {
            EcsSystem* sys = ecs_system_at(w, ecs_run_list_at(w, q));
            for (u32 k = 0; k < e->task_counts[q]; ++k, ++h) {
                EcsTaskRecord* r = &records[h];
                r->system = sys;
                r->dt = dt;
                r->finished = &finished[s * n + q];
                r->claim = &claims[s * n + q];
                r->tick = base + 1 + (u64)s * n + q;
                r->task_index = (u8)k;
                r->task_count = e->task_counts[q];
                r->world = w;
                r->cost_ns = serial ? nullptr : cost_ns;
                if (serial) continue;
                MCRTaskHandle got = mcr_queue_add_task(&w->task_queue, ecs_task_run, r, e->task_deps[h], e->task_dep_counts[h]);
                KX_ASSERTF(got == h, "assert triggered: ecs_flush: task handle % added as %", fa_u32(h), fa_u32(got));
            }
        }
    }
    if (serial && total) {
        EcsSerialRun* run = (EcsSerialRun*)arena_alloc(scratch, sizeof(EcsSerialRun), 16, 0);
        run->records = records;
        run->count = total;
        run->cost_ns = cost_ns;
        mcr_queue_add_task(&w->task_queue, ecs_serial_run, run, nullptr, 0);
    }
}

void ecs_flush(EcsWorld* w, const EcsFlushParams* params) {
    ThreadContext* t = tctx_get();
    KX_ASSERTF(!t || (t->scope_depth == 0 && !t->in_wide_task),
               "assert triggered: ecs_flush inside lane_scope_run: flush from the default scope%", fa_cstr(""));
    const f32 dt = params ? params->dt : 0.0f;
    const u32 steps = params && params->steps > 0 ? (u32)params->steps : 0;
    const b32 main = !t || t->lane == 0;
    EcsLaneCommands* lane = &w->lanes[ecs_lane_slot(w)];
    const b32 was_deferred = lane->deferred;
    if (!was_deferred) {
        ecs_lane_reset(w, lane);
        lane->deferred = 1;
    }
    // The run list's scope opens before the flush's own, so the two close in reverse order.
    if (main && w->run_count == 0)
        for (u32 i = 0; i < w->system_count; ++i) ecs_system_enqueue(w, i);
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    volatile u64 cost_ns = 0;  // read by the main lane only after the run
    EcsSchedule* ran = nullptr;
    if (main) {
        if (!was_deferred) w->deferred = 1;
        if (w->run_count && steps) {
            ecs_schedule_build(w, steps);
            ran = w->schedule_cache->current;
            ecs_flush_add_tasks(w, steps, dt, scratch, &cost_ns);
        }
    }
    mcr_queue_run(&w->task_queue);
    if (ran) ran->cost_ns = KX_MAX(__atomic_load_n(&cost_ns, __ATOMIC_RELAXED), (u64)1);
    if (main) w->default_tick = __atomic_add_fetch(&w->tick_counter, 1, __ATOMIC_ACQ_REL);
    if (!was_deferred) {
        ecs_apply_spawns(w);
        if (main) {
            w->deferred = 0;
            ecs_apply_commands(w);
        }
        lane->deferred = 0;
    }
    temp_end(&scope);
    if (main) {
        if (w->run_scope_open) {
            temp_end(&w->run_scope);
            w->run_scope_open = 0;
        }
        w->flush_serial++;
        w->run_count = 0;
        w->run_pages = nullptr;
        w->run_page_count = 0;
        w->run_page_capacity = 0;
        w->run_key = 0;
    }
    if (t && t->lane_count > 1) lane_barrier_all(t);
}

void ecs_flush_dt(EcsWorld* w, f32 dt) {
    EcsFlushParams p = {dt, 1};
    ecs_flush(w, &p);
}
