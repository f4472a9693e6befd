#include "engine/ecs/ecs_schedule.h"

#include <string.h>

#include "lib/lanes.h"
#include "lib/log.h"
#include "os/os.h"
#include "os/os_wait.h"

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
// Wide tasks pair by task index only when both systems split their rows the same way.
static u32 ecs_dep_tasks(const EcsSchedule* e, const u32* bases, u32 d_total, const EcsSystem* x, u32 x_count, u32 k,
                         const EcsSystem* d, u32 d_position, u32 step, MCRTaskHandle* out) {
    u32 first = step * d_total + bases[d_position];
    u32 count = e->task_counts[d_position];
    if (d->shared_write || (x->mode == ECS_MODE_SINGLE && d->mode != ECS_MODE_SINGLE) || x->mode == ECS_MODE_CLAIMED ||
        d->mode == ECS_MODE_CLAIMED || (d->mode != ECS_MODE_SINGLE && count != x_count)) {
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
    const u32 lanes = ecs_calling_lanes();
    u64 key = ((u64)w->system_count * 0x9E3779B97F4A7C15ull) ^ ((u64)w->table_count * 0xC4CEB9FE1A85EC53ull) ^
              w->run_key ^ ((u64)steps * 0xD6E8FEB86659FD93ull) ^ ((u64)lanes << 56);
    // Which queued systems take one task this time; the choice is part of the key.
    const u64 serial_ns = w->flush_serial_ns;
    const u64 below = KX_MIN((u64)ECS_NARROW_BELOW_NS, serial_ns > ~0ull / 2 ? ~0ull : 2 * serial_ns);
    const u64 above = KX_MIN((u64)ECS_NARROW_ABOVE_NS, serial_ns > ~0ull / 6 ? ~0ull : 6 * serial_ns);
    u64 narrow_key = 0, measured_ns = 0;
    b32 measured = 1;
    for (u32 q = 0; q < n; ++q) {
        EcsSystem* x = ecs_system_at(w, ecs_run_list_at(w, q));
        measured = measured && x->cost_ns != 0;
        measured_ns += x->cost_ns;
        if (x->mode == ECS_MODE_SINGLE || lanes <= 1) continue;
        x->narrow = x->narrow ? x->cost_ns < above : x->cost_ns != 0 && x->cost_ns < below;
        if (x->narrow) narrow_key = (narrow_key ^ (q + 1)) * 0x100000001B3ull;
    }
    key ^= narrow_key * 0xA0761D6478BD642Full;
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
        e->task_counts[q] = (u8)(b.systems[q]->mode == ECS_MODE_SINGLE || (lanes > 1 && b.systems[q]->narrow) ? 1 : lanes);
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
                    count += ecs_dep_tasks(e, bases, d, x, e->task_counts[q], k, dep, dep->run_position, s, candidates + count);
                }
                if (s > 0) {
                    for (u32 i = 0; i < e->task_counts[q]; ++i) candidates[count++] = (MCRTaskHandle)((s - 1) * d + bases[q] + i);
                    for (u32 m = q + 1; m < n; ++m)
                        if (ecs_deps_contain(e, m, x->index))
                            count += ecs_dep_tasks(e, bases, d, x, e->task_counts[q], k, b.systems[m], m, s - 1, candidates + count);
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
    e->cost_ns = measured ? measured_ns * steps : 0;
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
    if (r->cost_ns) {
        const u64 took = os_time_counter() - start;
        __atomic_add_fetch(r->cost_ns, took, __ATOMIC_RELAXED);
        __atomic_add_fetch(&s->cost_sum_ns, took, __ATOMIC_RELAXED);
    }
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

// Whether the flush's records run one after another on the main lane: on one lane always; on
// several once its systems were measured and either they average less work than handing it between
// lanes costs, or the lanes could save little of it anyway (the longest chain of dependent tasks,
// or the work shared over the lanes, takes nearly as long as all of it one after another).
static b32 ecs_flush_serial(EcsWorld* w, const EcsSchedule* e, u32 lanes, u32 steps, Arena* scratch) {
    if (lanes <= 1) return 1;
    const u32 n = w->run_count;
    if (e->cost_ns == 0 || n == 0) return 0;
    if (e->cost_ns / ((u64)n * steps) < w->flush_serial_ns) return 1;
    u32 d = 0;
    for (u32 q = 0; q < n; ++q) d += e->task_counts[q];
    TempScope scope;
    temp_begin(&scope, scratch);
    u64* finish = (u64*)arena_alloc(scratch, sizeof(u64) * (u64)d * steps, 16, 0);
    u64 total = 0, longest = 0;
    u32 h = 0;
    for (u32 s = 0; s < steps; ++s) {
        for (u32 q = 0; q < n; ++q) {
            const EcsSystem* x = ecs_system_at(w, ecs_run_list_at(w, q));
            const u64 task_ns = x->cost_ns / e->task_counts[q];
            for (u32 k = 0; k < e->task_counts[q]; ++k, ++h) {
                u64 start = 0;
                for (u32 i = 0; i < e->task_dep_counts[h]; ++i) start = KX_MAX(start, finish[e->task_deps[h][i]]);
                finish[h] = start + task_ns;
                longest = KX_MAX(longest, finish[h]);
                total += task_ns;
            }
        }
    }
    temp_end(&scope);
    const u64 gain = total - KX_MAX(longest, total / lanes);
    const u64 serial_ns = w->flush_serial_ns;
    return gain < (serial_ns > ~0ull / 2 ? ~0ull : 2 * serial_ns);
}

// Main lane, after a run as tasks: each queued system's time per step, for the next schedule.
static void ecs_flush_take_costs(EcsWorld* w, u32 steps) {
    for (u32 q = 0; q < w->run_count; ++q) {
        EcsSystem* x = ecs_system_at(w, ecs_run_list_at(w, q));
        x->cost_ns = KX_MAX(__atomic_load_n(&x->cost_sum_ns, __ATOMIC_RELAXED) / KX_MAX(steps, 1u), (u64)1);
        x->cost_sum_ns = 0;
    }
}

enum { ECS_FLUSH_PLAN_NONE = 0, ECS_FLUSH_PLAN_SERIAL = 1, ECS_FLUSH_PLAN_TASKS = 2 };

// Main lane: the task records of the current schedule, added to the task queue or, for a serial
// flush, left in `serial` for the main lane to run. Returns the plan.
static u32 ecs_flush_add_tasks(EcsWorld* w, u32 steps, f32 dt, Arena* scratch, volatile u64* cost_ns, EcsSerialRun* serial_run) {
    EcsSchedule* e = w->schedule_cache->current;
    const u32 n = w->run_count;
    const u32 lanes = ecs_calling_lanes();
    u32 d = 0;
    for (u32 q = 0; q < n; ++q) d += e->task_counts[q];
    const u32 total = steps * d;
    const b32 serial = ecs_flush_serial(w, e, lanes, steps, scratch);
    if (!serial) {
        u32 edges = 0;
        for (u32 h = 0; h < total; ++h) edges += e->task_dep_counts[h];
        u32 tasks = KX_MAX(lanes * n * steps, lanes * w->system_count);
        mcr_queue_create_ex(&w->task_queue, &w->arena_alloc, KX_MAX(tasks, total), KX_MAX(edges, 1u));
    }

    volatile u32* finished = (volatile u32*)arena_alloc(scratch, sizeof(u32) * (n * steps + 1), 16, 1);
    EcsClaimRecord* claims = (EcsClaimRecord*)arena_alloc(scratch, sizeof(EcsClaimRecord) * (n * steps + 1), 64, 1);
    EcsTaskRecord* records = (EcsTaskRecord*)arena_alloc(scratch, sizeof(EcsTaskRecord) * KX_MAX(total, 1u), 16, 0);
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
    if (!total) return ECS_FLUSH_PLAN_NONE;
    if (!serial) return ECS_FLUSH_PLAN_TASKS;
    serial_run->records = records;
    serial_run->count = total;
    serial_run->cost_ns = cost_ns;
    return ECS_FLUSH_PLAN_SERIAL;
}

// The gate (EcsWorld::flush_gate): a flush's number times 4 plus its state.
enum { ECS_GATE_OPEN = 1, ECS_GATE_DONE = 2, ECS_GATE_CLOSED = 3 };

static inline u32 ecs_gate_state(u32 gate) { return gate & 3; }
static inline b32 ecs_gate_closed(u32 gate) { return (gate & 3) == 0 || (gate & 3) == ECS_GATE_CLOSED; }

// Raises the gate by one state and wakes the lanes asleep on it. A sleeper counts itself, then reads
// the gate; both sides' accesses are sequentially consistent, so either the raiser sees the count or
// the sleeper sees the raise (the same holds for flush_arrivals).
static void ecs_gate_raise(EcsWorld* w) {
    __atomic_fetch_add(&w->flush_gate, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&w->flush_gate_waiters, __ATOMIC_SEQ_CST) != 0) os_wake_on_address_all(&w->flush_gate);
}

// How long the other lanes spin while the main lane runs a plan by itself: when what that plan took
// last time is short enough that a wake-up would cost more than spinning it out, twice that (a run
// that takes a little longer than last time must not end in a wake-up), up to the cap; otherwise
// the usual short spin.
static u64 ecs_flush_spin_ns(u64 expect_ns) {
    if (expect_ns > (u64)(ECS_FLUSH_SPIN_MAX_NS - ECS_FLUSH_SPIN_MARGIN_NS)) return ECS_FLUSH_SPIN_MARGIN_NS;
    return KX_MIN(2 * expect_ns + ECS_FLUSH_SPIN_MARGIN_NS, (u64)ECS_FLUSH_SPIN_MAX_NS);
}

// A flush of several lanes goes through the gate. The main lane never waits for the others to
// arrive: once the last flush is closed it builds the plan and opens the gate, and a lane that
// arrives later goes straight to the work. A plan of tasks ends at the all-lane barrier, whose last
// lane marks the flush done; a plan the main lane runs alone (or with nothing to run) ends when the
// main lane marks it done, and the other lanes leave as soon as they see that, without a crossing
// the main lane waits at. The last of the other lanes to leave closes the gate; the main lane opens
// the next flush only once the gate is closed, so no lane can take one flush's plan for another's,
// and a lane tells its own flush from the one it left last by the flush's number. A slow lane
// therefore delays only the start of the next flush of several lanes, and only when it has not left
// the last one by then.
//
// The other lanes touch their command buffers only in a plan of tasks, the one kind in which they
// run systems; the main lane applies the buffers only once each of them has been emptied.
void ecs_flush(EcsWorld* w, const EcsFlushParams* params) {
    ThreadContext* t = tctx_get();
    KX_ASSERTF(!t || (t->scope_depth == 0 && !t->in_wide_task),
               "assert triggered: ecs_flush inside lane_scope_run: flush from the default scope%", fa_cstr(""));
    const f32 dt = params ? params->dt : 0.0f;
    const u32 steps = params && params->steps > 0 ? (u32)params->steps : 0;
    const b32 main = !t || t->lane == 0;
    const u32 lanes = t ? t->lane_count : 1;
    const b32 shared = lanes > 1;
    EcsLaneCommands* lane = &w->lanes[ecs_lane_slot(w)];
    const b32 was_deferred = lane->deferred;
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    volatile u64 cost_ns = 0;  // read by the main lane only after the run
    EcsSchedule* ran = nullptr;
    EcsSerialRun serial = {};
    u32 plan = ECS_FLUSH_PLAN_NONE;
    u32 gate = __atomic_load_n(&w->flush_gate, __ATOMIC_SEQ_CST);
    if (main) {
        // The other lanes of the last flush of several lanes may still be on their way out of it.
        while (!ecs_gate_closed(gate))
            gate = lane_wait_changed(&w->flush_gate, gate, &w->flush_gate_waiters, "the other lanes to leave a flush",
                                     nullptr, 0);
        if (!was_deferred) {
            ecs_lane_reset(w, lane);
            lane->deferred = 1;
            w->deferred = 1;
        }
        // The run list's scope opens before the flush's own, so the two close in reverse order.
        if (w->run_count == 0)
            for (u32 i = 0; i < w->system_count; ++i) ecs_system_enqueue(w, i);
        // Every lane left the previous flush's queue before that flush was closed.
        mcr_queue_reset(&w->task_queue);
        if (w->run_count && steps) {
            ecs_schedule_build(w, steps);
            ran = w->schedule_cache->current;
            plan = ecs_flush_add_tasks(w, steps, dt, scratch, &cost_ns, &serial);
        }
        if (shared) {
            w->flush_plan = plan;
            w->flush_expect_ns = plan == ECS_FLUSH_PLAN_SERIAL && ran ? ran->cost_ns : 0;
            w->flush_arrivals = 0;
            __atomic_exchange_n(&w->flush_gate, (((gate >> 2) + 1) << 2) | ECS_GATE_OPEN, __ATOMIC_SEQ_CST);
            if (__atomic_load_n(&w->flush_gate_waiters, __ATOMIC_SEQ_CST) != 0) os_wake_on_address_all(&w->flush_gate);
        }
    } else {
        // Closed, or still the flush this lane left last: the main lane has not opened this one yet.
        while (ecs_gate_closed(gate) || (gate >> 2) == lane->flush_left)
            gate = lane_wait_changed(&w->flush_gate, gate, &w->flush_gate_waiters, "the main lane's plan of a flush",
                                     nullptr, 0);
        plan = w->flush_plan;
        if (plan == ECS_FLUSH_PLAN_TASKS) {
            if (!was_deferred) {
                ecs_lane_reset(w, lane);
                lane->deferred = 1;
            }
            __atomic_fetch_add(&w->flush_arrivals, 1, __ATOMIC_SEQ_CST);
            if (__atomic_load_n(&w->flush_arrival_waiters, __ATOMIC_SEQ_CST) != 0)
                os_wake_on_address_all(&w->flush_arrivals);
        }
    }
    const b32 applies = !was_deferred && (main || plan == ECS_FLUSH_PLAN_TASKS);
    if (plan == ECS_FLUSH_PLAN_TASKS) {
        mcr_queue_drain(&w->task_queue);
        if (main) {
            ecs_flush_take_costs(w, steps);
            // The other lanes' buffers are applied below: each must have been emptied first.
            for (u32 seen; (seen = __atomic_load_n(&w->flush_arrivals, __ATOMIC_SEQ_CST)) != lanes - 1;)
                lane_wait_changed(&w->flush_arrivals, seen, &w->flush_arrival_waiters, "a lane to enter a flush", nullptr,
                                  0);
        }
    } else if (plan == ECS_FLUSH_PLAN_SERIAL && main) {
        ecs_serial_run(&serial);
    }
    if (ran) ran->cost_ns = KX_MAX(__atomic_load_n(&cost_ns, __ATOMIC_RELAXED), (u64)1);
    if (main) w->default_tick = __atomic_add_fetch(&w->tick_counter, 1, __ATOMIC_ACQ_REL);
    if (applies) {
        // Every lane applies the spawns only after a run as tasks, when each has seen every task
        // finish and so reads the same pending count. Otherwise the main lane applies them alone
        // while the other lanes wait for the flush to be done.
        if (plan == ECS_FLUSH_PLAN_TASKS) ecs_apply_spawns(w);
        else ecs_apply_spawns_alone(w);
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
    if (!shared) return;
    if (plan == ECS_FLUSH_PLAN_TASKS) {
        lane_barrier_all_raise(t, &w->flush_gate, &w->flush_gate_waiters);
    } else if (main) {
        ecs_gate_raise(w);
    } else if (ecs_gate_state(gate) == ECS_GATE_OPEN) {
        lane_wait_changed_spin(&w->flush_gate, gate, &w->flush_gate_waiters, "the main lane to finish a flush", nullptr,
                               0, ecs_flush_spin_ns(w->flush_expect_ns));
    }
    if (main) return;
    lane->flush_left = gate >> 2;
    if (__atomic_add_fetch(&w->flush_leavers, 1, __ATOMIC_SEQ_CST) == lanes - 1) {
        __atomic_store_n(&w->flush_leavers, 0, __ATOMIC_SEQ_CST);
        ecs_gate_raise(w);
    }
}

void ecs_flush_dt(EcsWorld* w, f32 dt) {
    EcsFlushParams p = {dt, 1};
    ecs_flush(w, &p);
}
