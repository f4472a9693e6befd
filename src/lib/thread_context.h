// Thread context: who a thread is among the lanes, and its two scratch arenas.
//
// Every thread that runs engine work installs a ThreadContext as its first act and keeps it until
// the process ends. A thread without one (service threads, the audio thread) falls back to a
// small 8096-byte scratch arena of its own, which cannot grow.
//
// The scratch idiom (tctx_scratch does steps 1 and 2):
// 1. take temp[0] of the calling thread's context, or the fallback arena when it has none;
// 2. when the caller handed in an Allocator over that same temp[0], take temp[1] instead, so the
//    callee's scope never rewinds memory its caller is still filling;
// 3. temp_begin on it, allocate, temp_end before returning. Results that outlive the call go to
//    the caller's allocator.
// A TempScope lives inside one function call on one thread and scopes nest like calls.
#pragma once
#include "lib/allocator_arena_native.h"

enum { KX_MAX_LANES = 64, TCTX_MAX_LANE_SCOPES = 8, TCTX_FALLBACK_ARENA_BYTES = 8096 };

struct LaneBarrier;
struct LaneScopeTable;

struct ThreadContext {
    u8 lane;        // equal to slot
    u8 lane_count;  // lanes of the current lane scope
    u8 slot;        // fixed index among all context-carrying threads; 0 is the main thread
    u8 slot_count;  // lanes plus task workers
    LaneBarrier* barrier;
    LaneScopeTable* scope_table;
    u32 scope_depth;  // open lane scopes, 0 to 8
    u32 in_wide_task;
    u8 saved_lane_counts[TCTX_MAX_LANE_SCOPES];
    LaneBarrier* saved_barriers[TCTX_MAX_LANE_SCOPES];
    Arena* temp[2];
};

// One 64-byte record per slot, written on every barrier wait and read by the watchdog.
struct TctxWatchRecord {
    const volatile u32* wait_address;  // generation word the slot waits on; null when not waiting
    u32 wait_generation;               // the value it waits to see change
    u32 pad0_;
    u64 os_thread_id;
    const char* wait_label;            // what the wait is for, for whoever inspects a stuck frame
    u8 pad_[32];
};
static_assert(sizeof(TctxWatchRecord) == 64, "watchdog record is 64 bytes");

struct TempScope {
    Arena* arena;
    u64 position;
    u64 last_offset;
};

ThreadContext* tctx_create(ThreadContext* out, u32 lane, u32 lane_count, LaneBarrier* barrier,
                           LaneScopeTable* table, u64 scratch_reserve, u64 scratch_commit);
void tctx_install(ThreadContext* t);  // null uninstalls
ThreadContext* tctx_get(void);
Arena* tctx_fallback_arena(void);
void tctx_reset_scratch(void);
// Called by a thread as it ends: gives back its fallback arena's thread-local memory with a clean
// sanitizer shadow, since that memory is mapped again for other data once the thread is gone.
void tctx_thread_exit(void);
b32 is_main_thread(void);

// The arena a function should open its scratch scope on: temp[0], or temp[1] when `caller` is an
// allocator over the calling thread's temp[0], or the fallback arena on a thread without context.
Arena* tctx_scratch(const Allocator* caller);

ThreadContext* tctx_table_get(u32 slot);      // the context installed on a slot, or null
TctxWatchRecord* tctx_watch_record(u32 slot);

TempScope temp_begin(TempScope* out, Arena* a);
void temp_end(TempScope* s);
void temp_check_owner(Arena* a);
