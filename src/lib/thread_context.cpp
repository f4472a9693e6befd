// Thread contexts, the per-slot tables and temporary scopes.
//
// A context is written only by its own thread. Other threads reach it through the two tables:
// the context table (stored with release order by tctx_install) and the watchdog records (the
// thread id once per slot here; the wait fields by the barrier waits of the lanes).
#include "lib/thread_context.h"

#include "lib/log.h"
#include "os/os.h"

#include <atomic>
#include <string.h>

static thread_local ThreadContext* tctx_current;
static thread_local Arena* tctx_fallback;
alignas(16) static thread_local u8 tctx_fallback_memory[(u32)ARENA_HEADER_SIZE + (u32)TCTX_FALLBACK_ARENA_BYTES];

static std::atomic<ThreadContext*> tctx_table[KX_MAX_LANES];
alignas(64) static TctxWatchRecord tctx_watch[KX_MAX_LANES];

ThreadContext* tctx_create(ThreadContext* out, u32 lane, u32 lane_count, LaneBarrier* barrier,
                           LaneScopeTable* table, u64 scratch_reserve, u64 scratch_commit) {
    KX_ASSERTF(lane_count >= 1 && lane_count <= KX_MAX_LANES && lane < lane_count,
               "assert triggered: tctx_create: lane % of % (KX_MAX_LANES %)", fa_u32(lane), fa_u32(lane_count),
               fa_u32(KX_MAX_LANES));
    memset(out, 0, sizeof(*out));
    out->lane = (u8)lane;
    out->slot = (u8)lane;
    out->lane_count = (u8)lane_count;
    out->slot_count = (u8)lane_count;
    out->barrier = barrier;
    out->scope_table = table;

    // A context without both scratch arenas would fault on the first scope opened on it, far
    // from the cause; arena_create has already logged why the arena could not be made.
    out->temp[0] = arena_create_tagged(scratch_reserve, scratch_commit, __FILE__, __LINE__);
    KX_ASSERTF(out->temp[0], "assert triggered: tctx_create: scratch arena temp[%] of lane % could not be created (reserve %)",
               fa_u32(0), fa_u32(lane), fa_bytes(scratch_reserve));
    out->temp[1] = arena_create_tagged(scratch_reserve, scratch_commit, __FILE__, __LINE__);
    KX_ASSERTF(out->temp[1], "assert triggered: tctx_create: scratch arena temp[%] of lane % could not be created (reserve %)",
               fa_u32(1), fa_u32(lane), fa_bytes(scratch_reserve));
    return out;
}

void tctx_install(ThreadContext* t) {
    if (t) {
        KX_ASSERTF(t->slot < KX_MAX_LANES, "assert triggered: slot % is past KX_MAX_LANES (%)", fa_u32(t->slot),
                   fa_u32(KX_MAX_LANES));
    }
    tctx_current = t;
    if (!t) return;
    tctx_table[t->slot].store(t, std::memory_order_release);
    __atomic_store_n(&tctx_watch[t->slot].os_thread_id, os_thread_id(), __ATOMIC_RELAXED);
}

ThreadContext* tctx_get(void) { return tctx_current; }

Arena* tctx_fallback_arena(void) {
    if (!tctx_fallback) tctx_fallback = arena_from_buffer(tctx_fallback_memory, sizeof(tctx_fallback_memory), nullptr, 0);
    return tctx_fallback;
}

void tctx_reset_scratch(void) {
    ThreadContext* t = tctx_current;
    if (t) {
        arena_reset(t->temp[0]);
        arena_reset(t->temp[1]);
    }
    if (tctx_fallback) arena_reset(tctx_fallback);
}

void tctx_thread_exit(void) {
    if (!tctx_fallback) return;
    arena_destroy(tctx_fallback);
    tctx_fallback = nullptr;
}

b32 is_main_thread(void) {
    ThreadContext* t = tctx_current;
    return t && t->slot == 0;
}

Arena* tctx_scratch(const Allocator* caller) {
    ThreadContext* t = tctx_current;
    if (!t) return tctx_fallback_arena();
    if (allocator_arena_of(caller) == t->temp[0]) return t->temp[1];
    return t->temp[0];
}

ThreadContext* tctx_table_get(u32 slot) {
    KX_ASSERT(slot < KX_MAX_LANES);
    return tctx_table[slot].load(std::memory_order_acquire);
}

TctxWatchRecord* tctx_watch_record(u32 slot) {
    KX_ASSERT(slot < KX_MAX_LANES);
    return &tctx_watch[slot];
}

TempScope temp_begin(TempScope* out, Arena* a) {
    out->arena = a;
    out->position = a->position;
    out->last_offset = a->last_offset;
    return *out;
}

void temp_end(TempScope* s) {
#if defined(KX_CHECKS)
    temp_check_owner(s->arena);
#endif
    u64 end = s->arena->position;
    s->arena->position = s->position;
    s->arena->last_offset = s->last_offset;
    arena_poison_above(s->arena, end);
}

void temp_check_owner(Arena* a) {
    ThreadContext* t = tctx_current;
    if (!t || a == t->temp[0] || a == t->temp[1] || a == tctx_fallback) return;
    KX_FATAL("assert triggered: lane % ended a temp scope on another lane's arena. A temp scope lives inside ONE task on "
             "ONE lane: the owning lane keeps running tasks on that arena, and an end from elsewhere rewinds it under "
             "them. Data that must outlive its task goes on the lane's temp arena with NO scope (the frame-end reset "
             "frees it) or in memory the resource owns",
             fa_u32(t->lane));
}
