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
    const u32 n = g.frame_calls[lane]++;
    if (app->frame != n) g.lockstep_errors++;
    if (g.on_frame) g.on_frame(app, lane);
}

size_t ChildResult::count(const std::string& text) const {
    size_t n = 0;
    for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) ++n;
    return n;
}

u32 test_cpus_available(void) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return (u32)CPU_COUNT(&set);
}

static void pin_to_cpus(u32 cpus) {
    cpu_set_t have, want;
    CPU_ZERO(&have);
    CPU_ZERO(&want);
    sched_getaffinity(0, sizeof have, &have);
    u32 taken = 0;
    for (int c = 0; c < CPU_SETSIZE && taken < cpus; ++c) {
        if (!CPU_ISSET(c, &have)) continue;
        CPU_SET(c, &want);
        ++taken;
    }
    sched_setaffinity(0, sizeof want, &want);
}

ChildResult run_child(u32 cpus, const std::function<int()>& body, const std::function<void(int pid)>& parent) {
    char pattern[] = "/tmp/kx_host_test_XXXXXX";
    const char* folder = mkdtemp(pattern);
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[1]);
        if (folder) setenv("LOCALAPPDATA", folder, 1);
        if (cpus) pin_to_cpus(cpus);
        int code = body();
        fflush(stdout);
        fflush(stderr);
        _exit(code);
    }
    close(out[1]);
    if (parent) parent(pid);
    ChildResult r = {-1, ""};
    char buf[4096];
    for (;;) {
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        r.output.append(buf, (size_t)n);
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (folder) {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    return r;
}
