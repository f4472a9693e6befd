#include "dravella_test_support.h"

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "app/app_config.h"
#include "engine/gpu/shim/d3d12_shim.h"
#include "engine/host/kx_engine.h"
#include "engine/host/kx_entry.h"

size_t DvChild::count(const std::string& text) const {
    size_t n = 0;
    for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) ++n;
    return n;
}

static void dv_pin_to_cpus(u32 cpus) {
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

DvChild dv_run_child(u32 cpus, const std::function<int()>& body, const std::function<void(int pid)>& parent) {
    char pattern[] = "/tmp/kx_dravella_test_XXXXXX";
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
        if (folder) {
            setenv("LOCALAPPDATA", folder, 1);
            if (chdir(folder) != 0) _exit(91);
        }
        if (cpus) dv_pin_to_cpus(cpus);
        int code = body();
        fflush(stdout);
        fflush(stderr);
        _exit(code);
    }
    close(out[1]);
    if (parent) parent(pid);
    DvChild r = {-1, ""};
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

bool dv_engine_start(u32 lanes, const std::vector<std::string>& options) {
    static std::vector<std::string>* kept = new std::vector<std::string>();
    static std::vector<char*>* argv = new std::vector<char*>();
    kept->clear();
    kept->push_back("dravella");
    kept->push_back("--lanes");
    kept->push_back(std::to_string(lanes));
    for (const std::string& o : options) kept->push_back(o);
    argv->clear();
    for (std::string& s : *kept) argv->push_back(s.data());
    argv->push_back(nullptr);
    os_set_args((int)kept->size(), argv->data());
    unsetenv("KX_LANES");
    static KxAppConfig config = {};
    kx_app_config = &config;
    d3d12_shim_reset();
    d3d12_shim_set_present_wait(0);
    KxInitDesc desc = {};
    desc.width = 640;
    desc.height = 360;
    desc.dpi_scale = 1.0f;
    desc.headless = 1;
    desc.temp_arena_size = 1 << 24;
    return kx_init(&desc) != 0;
}

DvGameState* dv_game(void) { return (DvGameState*)kx_app_get()->game_state; }

EcsWorld* dv_world(void) { return dv_game()->world; }

void* dv_singleton(const char* name) {
    void* p = ecs_resource_get(dv_world(), ecs_resource_find(dv_world(), name));
    if (!p) {
        fprintf(stderr, "child: no singleton %s\n", name);
        fflush(stderr);
        _exit(92);
    }
    return p;
}

void dv_frames(u32 n, f32 dt) {
    for (u32 i = 0; i < n; ++i) kx_frame(dt);
}

void dv_remove_camera(void) {
    const EcsEntity camera = ecs_query_get_singleton_entity(dv_game()->camera_query);
    if (camera) ecs_entity_delete(dv_world(), camera);
}
