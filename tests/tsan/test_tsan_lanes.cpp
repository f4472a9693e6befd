// The lanes' barriers and the task queue's barrier-free run under ThreadSanitizer: lane 0 builds a
// graph and opens a gate word, the other lanes pass it whenever they arrive and drain the queue,
// and the all-lane barrier that raises the gate word again orders lane 0's reset of the queue
// after every lane has left it. Any access the protocol leaves unordered fails the run.
#include <gtest/gtest.h>

#include <vector>

#include "lib/allocator_arena_native.h"
#include "lib/lane_test_harness.h"
#include "lib/multicore_runtime.h"
#include "os/os_wait.h"

namespace {

struct Chain {
    u32 values[64];
    u32 round;
};

struct ChainTask {
    Chain* chain;
    u32 index;
};

void chain_step(void* user) {
    ChainTask* t = (ChainTask*)user;
    Chain* c = t->chain;
    c->values[t->index] = (t->index ? c->values[t->index - 1] : c->round) + 1;
}

}  // namespace

TEST(TsanLanes, DrainBehindAGateAndResetAfterTheRaisingBarrier) {
    for (u32 lanes : {2u, 4u}) {
        Arena* arena = arena_create(KX_MB(16), KX_KB(64));
        Allocator alloc;
        allocator_from_arena(&alloc, arena);
        MCRTaskQueue queue;
        mcr_queue_create(&queue, &alloc, 64);
        Chain chain = {};
        std::vector<ChainTask> tasks(64);
        volatile u32 gate = 0, gate_waiters = 0;
        const u32 rounds = 50;
        std::vector<u32> last(rounds);
        lane_test_run(lanes, 0, [&](u32 lane) {
            ThreadContext* t = tctx_get();
            for (u32 r = 0; r < rounds; ++r) {
                if (lane == 0) {
                    mcr_queue_reset(&queue);
                    chain.round = r;
                    for (u32 i = 0; i < 64; ++i) {
                        tasks[i] = {&chain, i};
                        MCRTaskHandle dep = (MCRTaskHandle)(i - 1);
                        mcr_queue_add_task(&queue, chain_step, &tasks[i], &dep, i ? 1 : 0);
                    }
                    __atomic_fetch_add(&gate, 1, __ATOMIC_SEQ_CST);
                    if (__atomic_load_n(&gate_waiters, __ATOMIC_SEQ_CST) != 0) os_wake_on_address_all(&gate);
                } else {
                    const u32 seen = __atomic_load_n(&gate, __ATOMIC_SEQ_CST);
                    if (!(seen & 1)) lane_wait_changed(&gate, seen, &gate_waiters, "the test gate", nullptr, 0);
                }
                mcr_queue_drain(&queue);
                if (lane == 0) last[r] = chain.values[63];
                lane_barrier_all_raise(t, &gate, &gate_waiters);
            }
        });
        for (u32 r = 0; r < rounds; ++r) EXPECT_EQ(last[r], r + 64) << lanes << " lanes, round " << r;
        arena_destroy(arena);
    }
}
