/*
 * Tests the os thread layer against what Linux itself reports: thread ids, /proc/self/task
 * entries, comm names and nice values. Entry functions receive a Shared record, publish their tid
 * and a state number, and may park on a semaphore until the test lets them finish. Whether a
 * thread record has been released is seen through the entity pool, whose next record is compared
 * with the thread handle. The remaining cases cover recursive mutexes, timed condition waits,
 * counting semaphores and 16 threads contending for one lock.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "os/os_entity.h"
#include "os/os_thread.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// A tid stays listed under /proc/self/task until its kernel thread has exited, so its absence
// shows the thread is fully gone.
bool task_exists(pid_t tid) {
    struct stat st;
    std::string path = "/proc/self/task/" + std::to_string(tid);
    return stat(path.c_str(), &st) == 0;
}

// Waits (at most 10 s) until the OS thread has ended completely, trampoline included.
bool wait_task_gone(pid_t tid) {
    auto start = Clock::now();
    while (task_exists(tid)) {
        if (ms_since(start) > 10000) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Polls every millisecond and gives up after 10 s, so a hung thread fails the test instead of
// stalling it.
bool wait_until(const std::atomic<int>& v, int value) {
    auto start = Clock::now();
    while (v.load() != value) {
        if (ms_since(start) > 10000) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// tid is stored before state, both atomic, so a waiter that sees state 1 also sees the thread's
// tid.
struct Shared {
    std::atomic<int> state{0};
    std::atomic<pid_t> tid{0};
    OsSemaphore* go = nullptr;
    OsMutex* mutex = nullptr;
    OsCondVar* cv = nullptr;
    int value = 0;
};

void record_and_finish(void* user) {
    Shared* s = (Shared*)user;
    s->tid = gettid();
    s->state = 1;
}

void wait_for_go(void* user) {
    Shared* s = (Shared*)user;
    s->tid = gettid();
    s->state = 1;
    // Parks until the test posts go; state 2 shows that the wait returned.
    os_semaphore_wait(s->go);
    s->state = 2;
}

// A record released to the pool is the next one handed out.
OsEntity* next_record() {
    OsEntity* e = os_entity_alloc(OS_ENTITY_MUTEX);
    e->kind = OS_ENTITY_FREE;
    os_entity_free(e);
    return e;
}

}  // namespace

// The entry runs on another kernel thread, and a join with time-out 0 waits until it has ended.
TEST(OsThread, RunsTheEntryWithItsUserPointerAndJoins) {
    Shared s;
    OsThread* t = os_thread_create(record_and_finish, &s);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(os_thread_join(t, 0));
    EXPECT_EQ(s.state.load(), 1);
    EXPECT_NE(s.tid.load(), gettid());
}

// A failed join leaves the thread joinable: 500 µs is under 1 ms and polls once, while 20 000 µs
// must wait at least about 19 ms; after the post an unbounded join succeeds.
TEST(OsThread, ShortJoinTimeOutPollsOnceAndTheThreadCanStillBeJoined) {
    Shared s;
    s.go = os_semaphore_create(0);
    OsThread* t = os_thread_create(wait_for_go, &s);
    ASSERT_TRUE(wait_until(s.state, 1));
    auto start = Clock::now();
    EXPECT_FALSE(os_thread_join(t, 500));
    EXPECT_LT(ms_since(start), 50.0) << "a time-out below 1 ms is a single poll";
    start = Clock::now();
    EXPECT_FALSE(os_thread_join(t, 20000));
    EXPECT_GE(ms_since(start), 19.0);
    os_semaphore_post(s.go);
    EXPECT_TRUE(os_thread_join(t, 0));
    EXPECT_EQ(s.state.load(), 2);
}

// The kernel thread has fully exited before the detach, so the detach must free the record at
// once.
TEST(OsThread, DetachingAFinishedThreadReleasesItsRecordAtOnce) {
    Shared s;
    OsThread* t = os_thread_create(record_and_finish, &s);
    ASSERT_TRUE(wait_until(s.state, 1));
    ASSERT_TRUE(wait_task_gone(s.tid));
    os_thread_detach(t);
    EXPECT_EQ((void*)next_record(), (void*)t);
}

// Detached while parked, the record stays with the thread and reaches the pool only after the
// thread ends.
TEST(OsThread, AThreadDetachedWhileRunningReleasesItsOwnRecord) {
    Shared s;
    s.go = os_semaphore_create(0);
    OsThread* t = os_thread_create(wait_for_go, &s);
    ASSERT_TRUE(wait_until(s.state, 1));
    os_thread_detach(t);
    EXPECT_NE((void*)next_record(), (void*)t) << "still held by the running thread";
    os_semaphore_post(s.go);
    ASSERT_TRUE(wait_until(s.state, 2));
    ASSERT_TRUE(wait_task_gone(s.tid));
    EXPECT_EQ((void*)next_record(), (void*)t);
}

// Names are read back from the thread's comm file and cut at 15 bytes; the last case loses the
// whole two-byte character rather than half of it.
TEST(OsThread, NamesAreSeenByTheSystemAndCutToFifteenBytes) {
    struct Case {
        const char* name;
        const char* seen;
    } cases[] = {
        {"kx-worker", "kx-worker"},
        {"exactly15_bytes", "exactly15_bytes"},
        {"a-name-that-is-far-too-long", "a-name-that-is-"},
        {"fourteen_bytes\xC3\xA9", "fourteen_bytes"},  // a two-byte character is not split
    };
    for (const Case& c : cases) {
        Shared s;
        s.go = os_semaphore_create(0);
        OsThread* t = os_thread_create(wait_for_go, &s);
        ASSERT_TRUE(wait_until(s.state, 1));
        os_thread_set_name(t, c.name);
        std::ifstream comm("/proc/self/task/" + std::to_string(s.tid.load()) + "/comm");
        std::string seen;
        std::getline(comm, seen);
        EXPECT_EQ(seen, c.seen);
        os_semaphore_post(s.go);
        EXPECT_TRUE(os_thread_join(t, 0));
    }
}

// Priority 1 maps to nice -5 only when raising priority is allowed, which is why its result is
// checked first; priority 2 maps to nice 0, and the old nice value is restored.
TEST(OsThread, PriorityTwoIsNormal) {
    int before = getpriority(PRIO_PROCESS, (id_t)gettid());
    if (os_thread_set_priority(1)) {
        EXPECT_EQ(getpriority(PRIO_PROCESS, (id_t)gettid()), -5);
    }
    EXPECT_TRUE(os_thread_set_priority(2));
    EXPECT_EQ(getpriority(PRIO_PROCESS, (id_t)gettid()), 0);
    setpriority(PRIO_PROCESS, (id_t)gettid(), before);
}

// Each call on a null handle must return without effect, and joins and waits report false.
TEST(OsThread, NullHandlesDoNothing) {
    os_thread_detach(nullptr);
    EXPECT_FALSE(os_thread_join(nullptr, 0));
    os_thread_set_name(nullptr, "x");
    os_mutex_lock(nullptr);
    os_mutex_unlock(nullptr);
    os_mutex_destroy(nullptr);
    os_cond_var_wake_all(nullptr);
    EXPECT_FALSE(os_cond_var_wait(nullptr, nullptr, 0));
    OsMutex* m = os_mutex_create();
    EXPECT_FALSE(os_cond_var_wait(nullptr, m, 0));
    EXPECT_FALSE(os_cond_var_wait(os_cond_var_create(), nullptr, 0));
    os_mutex_destroy(m);
    os_semaphore_post(nullptr);
    os_semaphore_wait(nullptr);
}

// Two locks and one unlock leave the mutex held once, so the other thread stays blocked at state 1
// until the last unlock.
TEST(OsMutex, IsRecursiveOnItsOwningThread) {
    Shared s;
    s.mutex = mutex_create();
    ASSERT_NE(s.mutex, nullptr);
    mutex_lock(s.mutex);
    mutex_lock(s.mutex);
    mutex_unlock(s.mutex);
    OsThread* t = os_thread_create(
        [](void* user) {
            Shared* sh = (Shared*)user;
            sh->state = 1;
            mutex_lock(sh->mutex);
            sh->state = 2;
            mutex_unlock(sh->mutex);
        },
        &s);
    ASSERT_TRUE(wait_until(s.state, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(s.state.load(), 1) << "still held once";
    mutex_unlock(s.mutex);
    EXPECT_TRUE(os_thread_join(t, 0));
    EXPECT_EQ(s.state.load(), 2);
    mutex_destroy(s.mutex);
}

// A 20 000 µs wait with no wake returns false after at least about 19 ms; the worker then loops on
// value, which the main thread sets under the mutex before waking it.
TEST(OsCondVar, TimesOutAndWakes) {
    Shared s;
    s.mutex = mutex_create();
    s.cv = cond_create();
    ASSERT_NE(s.cv, nullptr);

    mutex_lock(s.mutex);
    auto start = Clock::now();
    bool woken = cond_wait(s.cv, s.mutex, 20000);
    EXPECT_FALSE(woken);
    EXPECT_GE(ms_since(start), 19.0);
    mutex_unlock(s.mutex);

    OsThread* t = os_thread_create(
        [](void* user) {
            Shared* sh = (Shared*)user;
            mutex_lock(sh->mutex);
            sh->state = 1;
            while (sh->value == 0) cond_wait(sh->cv, sh->mutex, 0);
            sh->state = 2;
            mutex_unlock(sh->mutex);
        },
        &s);
    ASSERT_TRUE(wait_until(s.state, 1));
    mutex_lock(s.mutex);
    s.value = 1;
    cond_wake_all(s.cv);
    mutex_unlock(s.mutex);
    EXPECT_TRUE(os_thread_join(t, 0));
    EXPECT_EQ(s.state.load(), 2);
    mutex_destroy(s.mutex);
}

// A count of 2 lets two waits pass; the third blocks, so state is still 2 after 30 ms and reaches
// 3 only after the post.
TEST(OsSemaphore, TwoPassThenTheThirdWaitsForAPost) {
    Shared s;
    s.go = semaphore_create(2);
    OsThread* t = os_thread_create(
        [](void* user) {
            Shared* sh = (Shared*)user;
            for (int i = 0; i < 3; ++i) {
                semaphore_wait(sh->go);
                sh->state += 1;
            }
        },
        &s);
    ASSERT_TRUE(wait_until(s.state, 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(s.state.load(), 2);
    semaphore_post(s.go);
    EXPECT_TRUE(os_thread_join(t, 0));
    EXPECT_EQ(s.state.load(), 3);
}

// 16 threads each add 1 under the lock 2000 times, so any lost update leaves the total below 32
// 000.
TEST(OsThread, ManyThreadsAndLocksUnderContention) {
    struct Counter {
        OsMutex* m;
        u64 total;
    } c = {mutex_create(), 0};
    OsThread* threads[16];
    for (OsThread*& t : threads) {
        t = os_thread_create(
            [](void* user) {
                Counter* k = (Counter*)user;
                for (int i = 0; i < 2000; ++i) {
                    mutex_lock(k->m);
                    k->total += 1;
                    mutex_unlock(k->m);
                }
            },
            &c);
        ASSERT_NE(t, nullptr);
    }
    for (OsThread* t : threads) EXPECT_TRUE(os_thread_join(t, 0));
    EXPECT_EQ(c.total, 16u * 2000u);
    mutex_destroy(c.m);
}
