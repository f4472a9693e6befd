// Helpers of the host's tests: the test game behind the four hooks, and a child process per
// engine start (kx_init runs once per process and its threads live until the process ends).
#pragma once
#include "test_child.h"
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

#include "app/app_config.h"
#include "engine/host/kx_engine.h"

// The test game: counts hook calls per lane and checks that the lanes run in lockstep.
struct TestGame {
    std::atomic<u32> register_calls;
    std::atomic<u32> init_calls[KX_MAX_LANES];
    std::atomic<u32> frame_calls[KX_MAX_LANES];
    std::atomic<u32> lockstep_errors;  // a lane's n-th frame saw a KxApp.frame other than n - 1
    u64 state_size;                    // what dravella_state_size reports
    u8 state_at_init[64];              // the first bytes of the state block, seen by lane 0's init
    void* state_at_init_pointer;
    std::function<void(KxApp*, u32 lane)> on_init;   // extra work of every init hook call
    std::function<void(KxApp*, u32 lane)> on_frame;  // extra work of every frame hook call
};
TestGame& test_game(void);

// The result of a child: its exit code (or 128 + signal) and everything it wrote to stdout/stderr.
typedef TestChild ChildResult;

// Runs body in a forked child with LOCALAPPDATA pointing at a fresh temporary folder and, when
// cpus is not 0, the child pinned to that many CPUs (so the lane plan's thread count is known).
// The child exits with body's result unless body ends the process itself.
// parent, when given, runs in the parent with the child's pid before the output is collected.
ChildResult run_child(u32 cpus, const std::function<int()>& body, const std::function<void(int pid)>& parent = {});
// CPUs this process may run on.
u32 test_cpus_available(void);

// Inside a child: prints the failed check and exits with code 90.
#define CHILD_CHECK(cond)                                                                   \
    do {                                                                                    \
        if (!(cond)) {                                                                      \
            fprintf(stderr, "child check failed at %s:%d: %s\n", __FILE__, __LINE__, #cond); \
            fflush(stderr);                                                                 \
            _exit(90);                                                                      \
        }                                                                                   \
    } while (0)
