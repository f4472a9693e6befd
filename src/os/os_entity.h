// OS entity pool: the one process-wide pool of 1024 fixed-size records behind every OS-layer handle
// (threads, mutexes, semaphores, asynchronous file reads, HTTP requests).
//
// Records are handed out in index order until all 1024 have been used once, then only through the
// free list, last freed first reused. The pool never grows and never returns memory; an exhausted
// pool makes os_entity_alloc return null without a message, and the kind's creator reports the
// failure its own way.
//
// Rules for callers:
// - Any thread may allocate or free. A record comes back all zero apart from `kind`.
// - Before os_entity_free the caller sets `kind` to 0 and releases everything the state owned.
// - The pool lock guards only the count and the free list; each kind synchronises its own state.
//   The same lock also serialises the network runtime's one-time starts (os_entity_pool_lock).
#pragma once
#include "lib/base.h"

enum OsEntityKind : u32 {
    OS_ENTITY_FREE = 0,
    OS_ENTITY_THREAD = 1,
    OS_ENTITY_MUTEX = 2,
    OS_ENTITY_SEMAPHORE = 3,
    OS_ENTITY_FILE_READ = 4,
    OS_ENTITY_HTTP_REQUEST = 5,
};

enum {
    OS_ENTITY_POOL_SIZE = 1024,
    // Each record is as large as the header plus the largest kind's state; every kind pins that its
    // state fits with a static_assert on OS_ENTITY_STATE_BYTES.
    OS_ENTITY_RECORD_BYTES = 512,
    OS_ENTITY_STATE_BYTES = OS_ENTITY_RECORD_BYTES - 16,
};

struct alignas(16) OsEntity {
    OsEntity* next_free;  // next record on the free list while free; null while in use
    u32 kind;             // OsEntityKind
    u32 pad_;
    u8 state[OS_ENTITY_STATE_BYTES];  // the kind's state
};
static_assert(sizeof(OsEntity) == OS_ENTITY_RECORD_BYTES, "OS entity record size");

OsEntity* os_entity_alloc(u32 kind);  // null when the pool is exhausted
void os_entity_free(OsEntity* e);
// Records in use now (allocated and not yet freed); a leak shows as a count that only grows.
u32 os_entity_live_count(void);

void os_entity_pool_lock(void);
void os_entity_pool_unlock(void);
