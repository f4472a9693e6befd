// Thread contexts, the per-slot tables, the fallback arena, temporary scopes and the scratch rule.
#include "lib/log.h"
#include "lib/thread_context.h"
#include "os/os.h"

#include <gtest/gtest.h>

#include "test_support.h"
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>

#include <string>
#include <thread>

namespace {



// Reserve given to each scratch arena made by these tests. The checks on arena_reserved and the
// search of tracker records by reserve rely on this value.
const u64 kScratchReserve = KX_MB(8);

// Each test starts and ends on a thread without a context; contexts it made are released.
class ThreadContextTest : public ::testing::Test {
protected:
    // Backing storage for contexts made by the fixture. `made` counts how many were handed out, so
    // TearDown destroys exactly those arenas.
    ThreadContext contexts[4] = {};
    u32 made = 0;

    // Takes the next unused element and creates lane `lane` of `lanes` in it, with no barrier, no
    // scope table and a commit of 0.
    ThreadContext* make(u32 lane, u32 lanes) {
        return tctx_create(&contexts[made++], lane, lanes, nullptr, nullptr, kScratchReserve, 0);
    }
    // Clears any context a previous test left on this thread, so tests that expect no context
    // start clean.
    void SetUp() override { tctx_install(nullptr); }
    // Uninstalls first, so the thread never keeps a pointer to a context whose arenas are about to
    // be destroyed.
    void TearDown() override {
        tctx_install(nullptr);
        for (u32 i = 0; i < made; ++i) {
            arena_destroy(contexts[i].temp[0]);
            arena_destroy(contexts[i].temp[1]);
        }
    }
};

// A callee in the house style: scratch from tctx_scratch, result in the caller's allocator.
char* callee_joins(Allocator* caller, const char* a, const char* b, Arena** scratch_used) {
    // The scratch must differ from the arena behind `caller`. Otherwise the temp_end below would
    // rewind the caller's own allocations.
    Arena* scratch = tctx_scratch(caller);
    *scratch_used = scratch;
    // The scope covers only scratch work. Anything returned must already live in the caller's
    // allocator when temp_end runs.
    TempScope scope;
    temp_begin(&scope, scratch);
    size_t la = strlen(a), lb = strlen(b);
    char* tmp = (char*)arena_alloc(scratch, la + lb + 1, 1, 0);
    memcpy(tmp, a, la);
    memcpy(tmp + la, b, lb + 1);
    memset(arena_alloc(scratch, 4096, 16, 0), 0xEE, 4096);  // scratch work that must not leak out
    // The result is copied out of scratch, because temp_end rewinds `tmp` along with the 4096-byte
    // block.
    char* result = (char*)allocator_alloc(caller, la + lb + 1, 16, 1);
    memcpy(result, tmp, la + lb + 1);
    temp_end(&scope);
    return result;
}

}  // namespace

TEST_F(ThreadContextTest, CreateFillsTheContextAndTagsItsScratchArenas) {
    int marker = 0;
    LaneBarrier* barrier = (LaneBarrier*)&marker;
    LaneScopeTable* table = (LaneScopeTable*)&made;
    // Lane 63 of 64 is the highest lane that is accepted. The slot and slot count follow the lane
    // and lane count.
    ThreadContext* t = tctx_create(&contexts[made++], 63, 64, barrier, table, kScratchReserve, 0);
    EXPECT_EQ(t, &contexts[0]);
    EXPECT_EQ(t->lane, 63);
    EXPECT_EQ(t->slot, 63);
    EXPECT_EQ(t->lane_count, 64);
    EXPECT_EQ(t->slot_count, 64);
    EXPECT_EQ(t->barrier, barrier);
    EXPECT_EQ(t->scope_table, table);
    EXPECT_EQ(t->scope_depth, 0u);
    EXPECT_EQ(t->in_wide_task, 0u);
    for (int i = 0; i < 2; ++i) {
        Arena* a = t->temp[i];
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(arena_reserved(a), kScratchReserve);
        // A commit argument of 0 leaves the arenas with a 64 KB commit granularity.
        EXPECT_EQ(a->commit_granularity, 65536u);
        ASSERT_NE(a->file, nullptr);
        EXPECT_NE(strstr(a->file, "thread_context.cpp"), nullptr) << a->file;
        // The arenas are not in the memory tracker yet. tctx_reset_scratch registers them, as the
        // reset test shows.
        EXPECT_EQ(a->tracked, 0u) << "registered on first use";
    }
    EXPECT_NE(t->temp[0], t->temp[1]);
    EXPECT_NE(t->temp[0]->line, t->temp[1]->line) << "each arena carries its own line";
}

TEST_F(ThreadContextTest, InstallPublishesTheContextAndThreadId) {
    ThreadContext* main_ctx = make(0, 4);
    tctx_install(main_ctx);
    EXPECT_EQ(tctx_get(), main_ctx);
    EXPECT_EQ(tctx_table_get(0), main_ctx);
    EXPECT_EQ(tctx_watch_record(0)->os_thread_id, os_thread_id());

    ThreadContext* worker = make(3, 4);
    u64 worker_thread_id = 0;
    ThreadContext* seen_before = worker;
    // A fresh std::thread has no context until it installs one, and installing on slot 3 publishes
    // it in the shared table.
    std::thread([&] {
        seen_before = tctx_get();
        tctx_install(worker);
        worker_thread_id = os_thread_id();
    }).join();
    EXPECT_EQ(seen_before, nullptr) << "a new thread starts without a context";
    EXPECT_EQ(tctx_table_get(3), worker);
    EXPECT_EQ(tctx_watch_record(3)->os_thread_id, worker_thread_id);
    EXPECT_NE(worker_thread_id, os_thread_id());
    EXPECT_EQ(tctx_get(), main_ctx) << "installing on one thread leaves the others alone";

    // Uninstalling clears only this thread's pointer. The table entry and watch record keep the
    // old context.
    tctx_install(nullptr);
    EXPECT_EQ(tctx_get(), nullptr);
    EXPECT_EQ(tctx_table_get(0), main_ctx) << "uninstalling does nothing more";
}

// The cases change lane_count and in_wide_task directly, to show that only slot 0 counts as main,
// whatever those fields hold.
TEST_F(ThreadContextTest, IsMainThreadOnlyOnSlotZero) {
    EXPECT_FALSE(is_main_thread()) << "no context";
    ThreadContext* main_ctx = make(0, 4);
    ThreadContext* other = make(2, 4);
    struct Case {
        ThreadContext* ctx;
        u8 lane_count;
        u32 wide;
        bool main;
    } cases[] = {
        {main_ctx, 4, 0, true}, {main_ctx, 1, 1, true}, {other, 4, 0, false}, {other, 1, 1, false},
    };
    for (const Case& c : cases) {
        c.ctx->lane_count = c.lane_count;
        c.ctx->in_wide_task = c.wide;
        tctx_install(c.ctx);
        EXPECT_EQ((bool)is_main_thread(), c.main) << "slot " << (int)c.ctx->slot;
    }
    bool on_thread = true;
    // A thread with no context is never the main thread.
    std::thread([&] { on_thread = is_main_thread(); }).join();
    EXPECT_FALSE(on_thread);
}

// With no context, scratch falls back to a per-thread fixed buffer. It is fully committed and
// starts right after its header, with no reservation of its own and no source location or name.
TEST_F(ThreadContextTest, FallbackArenaIsPerThreadAndUntracked) {
    Arena* fallback = tctx_fallback_arena();
    ASSERT_NE(fallback, nullptr);
    EXPECT_EQ(tctx_fallback_arena(), fallback);
    EXPECT_EQ(tctx_scratch(nullptr), fallback);
    EXPECT_EQ(arena_reserved(fallback), (u64)TCTX_FALLBACK_ARENA_BYTES);
    EXPECT_EQ(arena_committed(fallback), (u64)TCTX_FALLBACK_ARENA_BYTES);
    EXPECT_EQ(fallback->buffer, (u8*)fallback + ARENA_HEADER_SIZE);
    EXPECT_EQ(fallback->commit_granularity, 0u);
    EXPECT_EQ(fallback->owns_reservation, 0u);
    EXPECT_EQ(fallback->file, nullptr);
    EXPECT_EQ(fallback->name, nullptr);

    // The arena is filled to its last byte to show that even full use does not register it with
    // the tracker.
    arena_alloc(fallback, TCTX_FALLBACK_ARENA_BYTES, 1, 0);
    EXPECT_EQ(fallback->tracked, 0u);
    tctx_reset_scratch();
    EXPECT_EQ(arena_used(fallback), 0u);

    Arena* other = nullptr;
    std::thread([&] { other = tctx_fallback_arena(); }).join();
    EXPECT_NE(other, fallback);

    ThreadContext* t = make(0, 1);
    tctx_install(t);
    // Installing a context takes precedence over the fallback, and scratch with no allocator is
    // temp[0].
    EXPECT_EQ(tctx_scratch(nullptr), t->temp[0]) << "a thread with a context uses its scratch arenas";
}

TEST_F(ThreadContextTest, ResetScratchResetsAndRegistersTheThreadsArenas) {
    ThreadContext* t = make(0, 1);
    tctx_install(t);
    arena_alloc(t->temp[0], 100, 16, 0);
    arena_alloc(t->temp[1], 200, 16, 0);
    arena_alloc(tctx_fallback_arena(), 300, 16, 0);
    tctx_reset_scratch();
    EXPECT_EQ(arena_used(t->temp[0]), 0u);
    EXPECT_EQ(arena_used(t->temp[1]), 0u);
    EXPECT_EQ(arena_used(tctx_fallback_arena()), 0u);

    // The new context's arenas start untracked. The first reset after installing registers both.
    ThreadContext* fresh = make(0, 1);
    tctx_install(fresh);
    tctx_reset_scratch();
    EXPECT_EQ(fresh->temp[0]->tracked, 1u);
    EXPECT_EQ(fresh->temp[1]->tracked, 1u);
    const MemoryTrackerSnapshot* s = memory_tracker_snapshot();
    u32 listed = 0;
    for (u32 i = 0; i < s->count; ++i)
        if (s->records[i].file == fresh->temp[0]->file && s->records[i].reserved == kScratchReserve) listed++;
    EXPECT_GE(listed, 2u);
}

TEST_F(ThreadContextTest, NestedScopesRewindInOrder) {
    ThreadContext* t = make(0, 1);
    tctx_install(t);
    Arena* a = tctx_scratch(nullptr);
    arena_alloc(a, 10, 1, 0);

    TempScope outer;
    temp_begin(&outer, a);
    EXPECT_EQ(outer.arena, a);
    // The scope saves the 10 bytes already used.
    EXPECT_EQ(outer.position, 10u);
    // With 16-byte alignment the block lands at offset 16, so after it `used` is 16 + 6 = 22.
    char* kept = (char*)arena_alloc(a, 6, 16, 0);
    memcpy(kept, "outer", 6);

    TempScope inner;
    temp_begin(&inner, a);
    memset(arena_alloc(a, 100000, 16, 0), 0xAA, 100000);
    temp_end(&inner);

    EXPECT_EQ(arena_used(a), 22u) << "closing the inner scope keeps the outer one's allocations";
    EXPECT_STREQ(kept, "outer");
    // arena_realloc grows in place only for the last allocation. That holds again once the inner
    // scope has rewound past the 100000-byte block.
    EXPECT_EQ(arena_realloc(a, kept, 12, 0), kept) << "the outer block is the last allocation again";
    u64 committed = arena_committed(a);

    temp_end(&outer);
    EXPECT_EQ(arena_used(a), 10u);
    // The last allocation is again the 10-byte block at offset 0.
    EXPECT_EQ(a->last_offset, 0u);
    // Rewinding lowers `used` but keeps the pages the 100000-byte allocation committed.
    EXPECT_EQ(arena_committed(a), committed) << "committed pages stay committed";
}

TEST_F(ThreadContextTest, CalleeTakesTheScratchArenaItsCallerIsNotUsing) {
    ThreadContext* t = make(0, 1);
    tctx_install(t);

    Arena* mine = tctx_scratch(nullptr);
    ASSERT_EQ(mine, t->temp[0]);
    TempScope scope;
    temp_begin(&scope, mine);
    Allocator caller;
    allocator_from_arena(&caller, mine);
    char* before = (char*)allocator_alloc(&caller, 8, 16, 1);
    memcpy(before, "before", 7);

    Arena* callee_scratch = nullptr;
    char* joined = callee_joins(&caller, "left-", "right", &callee_scratch);
    // The caller's allocator is over temp[0], so the callee gets temp[1].
    EXPECT_EQ(callee_scratch, t->temp[1]);
    char* after = (char*)allocator_alloc(&caller, 8, 16, 1);
    memcpy(after, "after", 6);
    EXPECT_STREQ(before, "before");
    // joined was allocated in temp[0] after `before`, and the callee's scope on temp[1] never
    // touched it.
    EXPECT_STREQ(joined, "left-right") << "the callee's temp_end did not rewind its caller's arena";
    EXPECT_STREQ(after, "after");
    temp_end(&scope);

    struct Case {
        Arena* allocator_over;
        Arena* expected;
    } cases[] = {{t->temp[1], t->temp[0]}, {tctx_fallback_arena(), t->temp[0]}};
    for (const Case& c : cases) {
        Allocator a;
        allocator_from_arena(&a, c.allocator_over);
        EXPECT_EQ(tctx_scratch(&a), c.expected);
    }
}

TEST_F(ThreadContextTest, TempCheckOwnerAcceptsTheThreadsOwnArenas) {
    Arena* foreign = arena_create(KX_MB(1), 0);
    // Each call here must return without dying. With no context installed, even a foreign arena is
    // accepted.
    temp_check_owner(foreign);  // no context: nothing to check
    ThreadContext* t = make(0, 1);
    tctx_install(t);
    temp_check_owner(t->temp[0]);
    temp_check_owner(t->temp[1]);
    temp_check_owner(tctx_fallback_arena());
    arena_destroy(foreign);
}

TEST(ThreadContextDeath, CreateRefusesBadLanes) {
    struct Case {
        u32 lane, lanes;
    } cases[] = {{0, 0}, {0, 65}, {4, 4}, {64, 64}, {0, 257}, {256, 300}};
    for (const Case& c : cases) {
        ThreadContext t;
        std::string message = "assert triggered: tctx_create: lane " + std::to_string(c.lane) + " of " +
                              std::to_string(c.lanes) + " (KX_MAX_LANES 64)";
        EXPECT_DEATH(tctx_create(&t, c.lane, c.lanes, nullptr, nullptr, kScratchReserve, 0), rx(message));
    }
}

TEST(ThreadContextDeath, InstallRefusesASlotPastTheTable) {
    ThreadContext t = {};
    t.slot = 64;
    // The table has 64 entries, so slots run from 0 to 63.
    EXPECT_DEATH(tctx_install(&t), rx("assert triggered: slot 64 is past KX_MAX_LANES (64)"));
}

TEST(ThreadContextDeath, ScratchArenaThatCannotBeCreatedIsFatal) {
    struct Case {
        u64 headroom;
        u32 slot;
    } cases[] = {{KX_MB(16), 0}, {KX_MB(128) + KX_MB(32), 1}};
    for (const Case& c : cases) {
        std::string message = "assert triggered: tctx_create: scratch arena temp[" + std::to_string(c.slot) +
                              "] of lane 2 could not be created (reserve 128 MB)";
        EXPECT_DEATH(
            {
                limit_data_growth(c.headroom);
                ThreadContext t;
                tctx_create(&t, 2, 4, nullptr, nullptr, KX_MB(128), KX_MB(128));
            },
            rx(message));
    }
}

// Filling the whole buffer and asking for one more byte must fail, and the unnamed fallback arena
// is printed as '?'.
TEST(ThreadContextDeath, FallbackArenaOverflowNamesNoArena) {
    EXPECT_DEATH(
        {
            tctx_install(nullptr);
            Arena* a = tctx_scratch(nullptr);
            arena_alloc(a, TCTX_FALLBACK_ARENA_BYTES, 1, 0);
            arena_alloc(a, 1, 1, 0);
        },
        rx("assert triggered: arena '?' out of memory. request 1 B, remaining 0 B, reserved 7.91 KB"));
}

TEST(ThreadContextDeath, TempScopeEndedOnAnotherLanesArena) {
    const std::string message =
        "assert triggered: lane 2 ended a temp scope on another lane's arena. A temp scope lives inside ONE task on ONE "
        "lane: the owning lane keeps running tasks on that arena, and an end from elsewhere rewinds it under them. Data "
        "that must outlive its task goes on the lane's temp arena with NO scope (the frame-end reset frees it) or in "
        "memory the resource owns";
    EXPECT_DEATH(
        {
            ThreadContext owner;
            ThreadContext other;
            tctx_create(&owner, 1, 4, nullptr, nullptr, kScratchReserve, 0);
            tctx_create(&other, 2, 4, nullptr, nullptr, kScratchReserve, 0);
            tctx_install(&other);
            temp_check_owner(owner.temp[0]);
        },
        rx(message));
}

#if defined(KX_CHECKS)
// In checked builds temp_end runs the owner check itself, so ending a scope begun on lane 1's
// arena kills lane 3.
TEST(ThreadContextDeath, TempEndChecksTheOwnerInCheckedBuilds) {
    EXPECT_DEATH(
        {
            ThreadContext owner;
            ThreadContext other;
            tctx_create(&owner, 1, 4, nullptr, nullptr, kScratchReserve, 0);
            tctx_create(&other, 3, 4, nullptr, nullptr, kScratchReserve, 0);
            tctx_install(&other);
            TempScope s;
            temp_begin(&s, owner.temp[1]);
            temp_end(&s);
        },
        rx("assert triggered: lane 3 ended a temp scope on another lane's arena."));
}
#else
TEST_F(ThreadContextTest, TempEndDoesNotCheckTheOwnerByDefault) {
    ThreadContext* owner = make(1, 4);
    ThreadContext* other = make(3, 4);
    tctx_install(other);
    arena_alloc(owner->temp[1], 64, 16, 0);
    TempScope s;
    temp_begin(&s, owner->temp[1]);
    arena_alloc(owner->temp[1], 64, 16, 0);
    temp_end(&s);
    // Without the check, temp_end rewinds the other lane's arena back to the 64 bytes used before
    // the scope began.
    EXPECT_EQ(arena_used(owner->temp[1]), 64u);
}
#endif
