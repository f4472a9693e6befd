// Helpers of the game's tests: a child process per engine start (kx_init runs once per process
// and its threads live until the process ends), the engine started in run mode 1 (stand-in GPU
// device, no window) with the game's own hooks, and the game's state between frames.
#pragma once
#include "test_child.h"
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "dravella/dravella.h"
#include "engine/ecs/ecs_entity.h"

// The length of a frame at 60 frames a second, the step most game tests advance by.
const f32 kSixtieth = 1.0f / 60.0f;

// The folder of the running test binary: the build folder.
inline std::string dv_exe_folder(void) {
    char path[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string p(path, n > 0 ? (size_t)n : 0);
    return p.substr(0, p.rfind('/'));
}

// What a child wrote to stdout and stderr, and its exit code (or 128 + signal).
typedef TestChild DvChild;

// Runs body in a forked child with LOCALAPPDATA and the working folder in a fresh temporary folder,
// pinned to at most `cpus` CPUs (0: as many as the parent has). The child exits with body's result.
// parent, when given, runs in the parent with the child's pid before the output is collected.
DvChild dv_run_child(u32 cpus, const std::function<int()>& body, const std::function<void(int pid)>& parent = {});

// The child's output without the lines that name missing pod art: this platform ships none of the
// pod models, and the grid names each missing one once in an ERROR while it assembles with
// stand-ins. Tests that look for their own failures read this instead of the whole output.
inline DvChild dv_without_pod_art(const DvChild& r) {
    DvChild out = r;
    out.output.clear();
    size_t at = 0;
    while (at < r.output.size()) {
        size_t end = r.output.find('\n', at);
        end = end == std::string::npos ? r.output.size() : end + 1;
        const std::string line = r.output.substr(at, end - at);
        if (line.find("dv_pod_assets: '") == std::string::npos && line.find("dv_grid_spawn: '") == std::string::npos)
            out.output += line;
        at = end;
    }
    return out;
}

// Inside a child: prints the failed check and exits with code 90.
#define DV_CHECK(cond)                                                                     \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            fprintf(stderr, "child check failed at %s:%d: %s\n", __FILE__, __LINE__, #cond); \
            fflush(stderr);                                                                \
            _exit(90);                                                                     \
        }                                                                                  \
    } while (0)

// Inside a child: starts the engine in run mode 1 on `lanes` lanes with the given extra options
// after the program name; false when start-up failed.
bool dv_engine_start(u32 lanes, const std::vector<std::string>& options = {});

// The game's state and world once the engine runs.
DvGameState* dv_game(void);
EcsWorld* dv_world(void);
// A singleton of the game's world by type name (fatal in the child when it is missing).
void* dv_singleton(const char* name);
template <typename T>
T* dv_get(const char* name) {
    return (T*)dv_singleton(name);
}
// Runs n engine frames of dt seconds.
void dv_frames(u32 n, f32 dt);
// Deletes the game's camera: the frames that follow skip the renderer's frame, which takes tens of
// milliseconds under the sanitizers, and run everything else.
void dv_remove_camera(void);
