/*
 * Routes the engine's four game hooks into one process-wide TestGame, so tests can count init and
 * frame calls per lane, see the state block at init and add extra work, and wraps the shared
 * child-process runner.
 */
#include "host_test_support.h"

#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "lib/thread_context.h"

TestGame& test_game(void) {
    // Allocated on the heap and never freed, so hook calls from engine threads that live until the
    // process exits still find it.
    static TestGame* g = new TestGame();
    return *g;
}

void dravella_register_types(void) { test_game().register_calls++; }

u64 dravella_state_size(void) { return test_game().state_size; }

void dravella_init(KxApp* app) {
    ThreadContext* t = tctx_get();
    const u32 lane = t ? t->lane : 0;
    TestGame& g = test_game();
    g.init_calls[lane]++;
    if (lane == 0) {
        g.state_at_init_pointer = app->game_state;
        if (app->game_state) memcpy(g.state_at_init, app->game_state, KX_MIN(sizeof g.state_at_init, app->game_state_size));
    }
    if (g.on_init) g.on_init(app, lane);
}

void dravella_frame(KxApp* app) {
    ThreadContext* t = tctx_get();
    const u32 lane = t ? t->lane : 0;
    TestGame& g = test_game();
    // n is the count before this call, so the n-th frame call must see KxApp.frame equal to n; any
    // other value counts as a lockstep error.
    const u32 n = g.frame_calls[lane]++;
    if (app->frame != n) g.lockstep_errors++;
    if (g.on_frame) g.on_frame(app, lane);
}

u32 test_cpus_available(void) {
    cpu_set_t set;
    CPU_ZERO(&set);
    // If the affinity query fails, the function assumes a single CPU.
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return (u32)CPU_COUNT(&set);
}

ChildResult run_child(u32 cpus, const std::function<int()>& body, const std::function<void(int pid)>& parent) {
    return test_run_child("kx_host_test_", false, cpus, body, parent);
}
