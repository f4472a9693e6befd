// Threads and synchronisation primitives of the OS layer, and the engine names over them.
//
// Threads, mutexes and semaphores are records of the OS entity pool (os_entity.h) handed out as
// opaque pointers; condition variables are bare OS objects in a small page allocation of their
// own that is never released. Every operation accepts null handles and then does nothing (or
// returns false or null). Nothing here logs.
//
// Rules for callers:
// - A thread record is released once both sides let go: the creator by os_thread_join (when it
//   returns true) or os_thread_detach, and the thread by returning from its entry function.
//   After either call the creator must not touch the handle again.
// - Mutexes are recursive on their owning thread. os_cond_var_wait releases the mutex once: wait
//   only with the mutex held once.
// - Time-outs are in microseconds; 0 means forever.
// - The rest of the engine calls the engine names (mutex_lock, cond_wait, ...); they forward.
#pragma once
#include "lib/base.h"

struct OsThread;
struct OsMutex;
struct OsSemaphore;
struct OsCondVar;

typedef void (*OsThreadFn)(void* user);

OsThread* os_thread_create(OsThreadFn entry, void* user);  // null when the pool or the OS refuses
void os_thread_detach(OsThread* t);
b32 os_thread_join(OsThread* t, u64 timeout_us);  // true when the thread ended
// Names longer than 15 bytes are cut to 15 (at a UTF-8 character boundary): the kernel keeps 16
// bytes with the terminator.
void os_thread_set_name(OsThread* t, const char* name);
void os_thread_set_current_name(const char* name);  // the calling thread, cut the same way
// Acts on the calling thread: 1 = above normal (nice -5), anything else = normal (nice 0). Raising
// needs the right to lower a nice value; the result says whether the OS accepted it.
b32 os_thread_set_priority(i32 priority);

OsMutex* os_mutex_create(void);
void os_mutex_lock(OsMutex* m);
void os_mutex_unlock(OsMutex* m);
void os_mutex_destroy(OsMutex* m);

OsCondVar* os_cond_var_create(void);
void os_cond_var_wake_all(OsCondVar* cv);
// Releases m while asleep; true when woken, false at the time-out or with a null argument.
b32 os_cond_var_wait(OsCondVar* cv, OsMutex* m, u64 timeout_us);

OsSemaphore* os_semaphore_create(i32 initial_count);
void os_semaphore_post(OsSemaphore* s);
void os_semaphore_wait(OsSemaphore* s);  // returns after taking one

static inline OsMutex* mutex_create(void) { return os_mutex_create(); }
static inline void mutex_lock(OsMutex* m) { os_mutex_lock(m); }
static inline void mutex_unlock(OsMutex* m) { os_mutex_unlock(m); }
static inline void mutex_destroy(OsMutex* m) { os_mutex_destroy(m); }
static inline OsCondVar* cond_create(void) { return os_cond_var_create(); }
static inline void cond_wake_all(OsCondVar* cv) { os_cond_var_wake_all(cv); }
static inline b32 cond_wait(OsCondVar* cv, OsMutex* m, u64 timeout_us) { return os_cond_var_wait(cv, m, timeout_us); }
static inline OsSemaphore* semaphore_create(i32 initial_count) { return os_semaphore_create(initial_count); }
static inline void semaphore_post(OsSemaphore* s) { os_semaphore_post(s); }
static inline void semaphore_wait(OsSemaphore* s) { os_semaphore_wait(s); }
