/*
 * Wraps pthreads as threads, recursive mutexes, monotonic-clock condition variables and counting
 * semaphores. The state of each thread, mutex and semaphore is stored in place inside an OS entity
 * record. A thread record is shared by its creator and the running thread through a reference
 * count of two: the trampoline installs an alternate signal stack, attaches crash handling, runs
 * the entry function, ends the thread context and then drops its reference, while join or detach
 * drops the creator's. Every timed wait turns its microsecond time-out into an absolute
 * CLOCK_MONOTONIC deadline through os_deadline_after_us.
 */
#include "os/os_thread.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include "lib/thread_context.h"
#include "os/os_crash.h"
#include "os/os_entity.h"
#include "os/os_memory.h"

// Room for the signal handlers on a thread whose own stack has overflowed.
enum { OS_THREAD_ALT_STACK_BYTES = 65536 };
// The kernel keeps 16 bytes of a thread name including the terminator, so 15 visible bytes.
enum { OS_THREAD_NAME_MAX = 15 };
enum { OS_PRIORITY_ABOVE_NORMAL_NICE = -5 };

struct OsThreadState {
    pthread_t handle;
    OsThreadFn entry;
    void* user;
    u32 refs;        // creator + running thread; atomic; whoever drops it to 0 frees the record
    u32 has_handle;  // 1 until the creator joins or detaches; touched only by the creator
};

struct OsMutexState {
    pthread_mutex_t mutex;
};

// Counting semaphore built from a mutex and a condition variable. For example, create(0), then
// post makes count 1, and a wait takes it back to 0.
struct OsSemaphoreState {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    i32 count;
};

// Each state is stored inside the entity record itself, so it must fit in OS_ENTITY_STATE_BYTES.
static_assert(sizeof(OsThreadState) <= OS_ENTITY_STATE_BYTES, "thread state fits an OS entity");
static_assert(sizeof(OsMutexState) <= OS_ENTITY_STATE_BYTES, "mutex state fits an OS entity");
static_assert(sizeof(OsSemaphoreState) <= OS_ENTITY_STATE_BYTES, "semaphore state fits an OS entity");

// Handles are the entity pointers themselves, cast back without any check.
static inline OsEntity* os_entity_of(const void* handle) { return (OsEntity*)handle; }
static inline OsThreadState* os_thread_state(OsThread* t) { return (OsThreadState*)os_entity_of(t)->state; }
static inline OsMutexState* os_mutex_state(OsMutex* m) { return (OsMutexState*)os_entity_of(m)->state; }
static inline OsSemaphoreState* os_semaphore_state(OsSemaphore* s) { return (OsSemaphoreState*)os_entity_of(s)->state; }

// Each side calls this exactly once. refs starts at 2, so only the second call frees the record;
// acquire-release ordering lets the freeing side see the other side's writes.
static void os_thread_release(OsEntity* e) {
    OsThreadState* s = (OsThreadState*)e->state;
    if (__atomic_sub_fetch(&s->refs, 1, __ATOMIC_ACQ_REL) == 0) {
        e->kind = OS_ENTITY_FREE;
        os_entity_free(e);
    }
}

// Adds the time-out to the clock's current time and carries nanosecond overflow into seconds.
// Example: tv_nsec 900,000,000 plus 1,500,000 us gives ns 1,400,000,000, so tv_sec grows by 1+1
// and tv_nsec becomes 400,000,000.
static timespec os_deadline_after_us(clockid_t clock, u64 timeout_us) {
    timespec ts;
    clock_gettime(clock, &ts);
    u64 ns = (u64)ts.tv_nsec + (timeout_us % 1000000ull) * 1000ull;
    ts.tv_sec += (time_t)(timeout_us / 1000000ull + ns / 1000000000ull);
    ts.tv_nsec = (long)(ns % 1000000000ull);
    return ts;
}

static void* os_thread_trampoline(void* arg) {
    OsEntity* e = (OsEntity*)arg;
    OsThreadState* s = (OsThreadState*)e->state;

    // The alternate signal stack lets the crash handlers run after a stack overflow; whatever the
    // thread had before (a sanitizer's stack, say) is put back when the entry function returns.
    stack_t previous = {};
    // When the allocation or sigaltstack fails, the thread still runs, just without an alternate
    // stack.
    void* alt = os_mem_alloc(OS_THREAD_ALT_STACK_BYTES);
    if (alt) {
        stack_t ss = {};
        ss.ss_sp = alt;
        ss.ss_size = OS_THREAD_ALT_STACK_BYTES;
        if (sigaltstack(&ss, &previous) != 0) {
            os_mem_release(alt, OS_THREAD_ALT_STACK_BYTES);
            alt = nullptr;
        }
    }

    os_crash_thread_attach();
    s->entry(s->user);
    // The thread context is ended before the stack is restored and the record is released.
    tctx_thread_exit();

    if (alt) {
        previous.ss_flags &= SS_DISABLE;
        sigaltstack(&previous, nullptr);
        os_mem_release(alt, OS_THREAD_ALT_STACK_BYTES);
    }
    // After this call the record may already be freed, so nothing may touch e or s.
    os_thread_release(e);
    return nullptr;
}

OsThread* os_thread_create(OsThreadFn entry, void* user) {
    OsEntity* e = os_entity_alloc(OS_ENTITY_THREAD);
    if (!e) return nullptr;
    OsThreadState* s = (OsThreadState*)e->state;
    s->entry = entry;
    s->user = user;
    // The new thread may start and run before this function returns, so both references are set
    // before pthread_create.
    s->refs = 2;
    s->has_handle = 1;
    // On failure no thread ever started, so the record is freed directly, whatever refs holds.
    if (pthread_create(&s->handle, nullptr, os_thread_trampoline, e) != 0) {
        e->kind = OS_ENTITY_FREE;
        os_entity_free(e);
        return nullptr;
    }
    return (OsThread*)e;
}

void os_thread_detach(OsThread* t) {
    if (!t) return;
    OsThreadState* s = os_thread_state(t);
    // has_handle stops a second detach or join on the same pthread handle.
    if (s->has_handle) {
        s->has_handle = 0;
        pthread_detach(s->handle);
    }
    os_thread_release(os_entity_of(t));
}

b32 os_thread_join(OsThread* t, u64 timeout_us) {
    if (!t) return 0;
    OsThreadState* s = os_thread_state(t);
    if (!s->has_handle) return 0;
    int r;
    // 0 waits forever, a time-out under 1000 us polls once (500 means a single tryjoin), and
    // anything longer joins against a monotonic deadline.
    if (timeout_us == 0) {
        r = pthread_join(s->handle, nullptr);
    } else if (timeout_us < 1000) {
        r = pthread_tryjoin_np(s->handle, nullptr);
    } else {
        timespec deadline = os_deadline_after_us(CLOCK_MONOTONIC, timeout_us);
        r = pthread_clockjoin_np(s->handle, nullptr, CLOCK_MONOTONIC, &deadline);
    }
    // On time-out the handle and the creator's reference stay, so the caller may join again or
    // detach.
    if (r != 0) return 0;
    s->has_handle = 0;
    os_thread_release(os_entity_of(t));
    return 1;
}

// Cuts the name to what the kernel keeps, at a UTF-8 character boundary.
static void os_thread_name_apply(pthread_t handle, const char* name) {
    // strnlen looks no further than 16 bytes, which is enough to tell whether the name is too
    // long.
    u32 n = (u32)strnlen(name, OS_THREAD_NAME_MAX + 1);
    if (n > OS_THREAD_NAME_MAX) {
        // Steps back past UTF-8 continuation bytes (10xxxxxx). Example: a two-byte character at
        // bytes 14 and 15 makes name[15] a continuation byte, so n becomes 14.
        n = OS_THREAD_NAME_MAX;
        while (n > 0 && ((u8)name[n] & 0xC0) == 0x80) --n;
    }
    char buf[OS_THREAD_NAME_MAX + 1];
    memcpy(buf, name, n);
    buf[n] = 0;
    pthread_setname_np(handle, buf);
}

void os_thread_set_name(OsThread* t, const char* name) {
    if (!t || !name) return;
    OsThreadState* s = os_thread_state(t);
    // After a join or detach the pthread handle is gone, so the name is not applied.
    if (!s->has_handle) return;
    os_thread_name_apply(s->handle, name);
}

void os_thread_set_current_name(const char* name) {
    if (name) os_thread_name_apply(pthread_self(), name);
}

b32 os_thread_set_priority(i32 priority) {
    // Passing a thread id to setpriority changes only that thread's nice value on Linux.
    int nice_value = priority == 1 ? OS_PRIORITY_ABOVE_NORMAL_NICE : 0;
    return setpriority(PRIO_PROCESS, (id_t)gettid(), nice_value) == 0;
}

OsMutex* os_mutex_create(void) {
    OsEntity* e = os_entity_alloc(OS_ENTITY_MUTEX);
    if (!e) return nullptr;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    int r = pthread_mutex_init(&((OsMutexState*)e->state)->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (r != 0) {
        e->kind = OS_ENTITY_FREE;
        os_entity_free(e);
        return nullptr;
    }
    return (OsMutex*)e;
}

void os_mutex_lock(OsMutex* m) {
    if (m) pthread_mutex_lock(&os_mutex_state(m)->mutex);
}

void os_mutex_unlock(OsMutex* m) {
    if (m) pthread_mutex_unlock(&os_mutex_state(m)->mutex);
}

void os_mutex_destroy(OsMutex* m) {
    if (!m) return;
    pthread_mutex_destroy(&os_mutex_state(m)->mutex);
    OsEntity* e = os_entity_of(m);
    e->kind = OS_ENTITY_FREE;
    os_entity_free(e);
}

OsCondVar* os_cond_var_create(void) {
    pthread_cond_t* cv = (pthread_cond_t*)os_mem_alloc(sizeof(pthread_cond_t));
    if (!cv) return nullptr;
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // A monotonic clock matches os_deadline_after_us, so changes to the wall clock do not stretch
    // or shorten waits.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    int r = pthread_cond_init(cv, &attr);
    pthread_condattr_destroy(&attr);
    return r == 0 ? (OsCondVar*)cv : nullptr;
}

void os_cond_var_wake_all(OsCondVar* cv) {
    if (cv) pthread_cond_broadcast((pthread_cond_t*)cv);
}

b32 os_cond_var_wait(OsCondVar* cv, OsMutex* m, u64 timeout_us) {
    if (!cv || !m) return 0;
    pthread_mutex_t* mutex = &os_mutex_state(m)->mutex;
    // pthread_cond_wait can wake spuriously, so a true result does not prove that wake_all was
    // called.
    if (timeout_us == 0) return pthread_cond_wait((pthread_cond_t*)cv, mutex) == 0;
    timespec deadline = os_deadline_after_us(CLOCK_MONOTONIC, timeout_us);
    return pthread_cond_timedwait((pthread_cond_t*)cv, mutex, &deadline) == 0;
}

OsSemaphore* os_semaphore_create(i32 initial_count) {
    OsEntity* e = os_entity_alloc(OS_ENTITY_SEMAPHORE);
    if (!e) return nullptr;
    OsSemaphoreState* s = (OsSemaphoreState*)e->state;
    if (pthread_mutex_init(&s->mutex, nullptr) != 0) {
        e->kind = OS_ENTITY_FREE;
        os_entity_free(e);
        return nullptr;
    }
    if (pthread_cond_init(&s->cond, nullptr) != 0) {
        pthread_mutex_destroy(&s->mutex);
        e->kind = OS_ENTITY_FREE;
        os_entity_free(e);
        return nullptr;
    }
    s->count = initial_count;
    return (OsSemaphore*)e;
}

void os_semaphore_post(OsSemaphore* sem) {
    if (!sem) return;
    OsSemaphoreState* s = os_semaphore_state(sem);
    pthread_mutex_lock(&s->mutex);
    s->count += 1;
    pthread_mutex_unlock(&s->mutex);
    // Signalling after the unlock is enough because the waiter checks count again in a loop under
    // the mutex.
    pthread_cond_signal(&s->cond);
}

void os_semaphore_wait(OsSemaphore* sem) {
    if (!sem) return;
    OsSemaphoreState* s = os_semaphore_state(sem);
    pthread_mutex_lock(&s->mutex);
    while (s->count <= 0) pthread_cond_wait(&s->cond, &s->mutex);
    s->count -= 1;
    pthread_mutex_unlock(&s->mutex);
}
