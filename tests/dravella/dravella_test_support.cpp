/*
 * These helpers support the game's tests, which are meant to run inside a forked child.
 * dv_run_child forks through test_run_child with this suite's folder prefix. Inside the child,
 * dv_engine_start builds an argument list with the lane count, resets the D3D12 shim and starts
 * the engine headless at 640x360. Once it succeeds, the accessors reach the game state, its world
 * and named singletons, and the frame and camera helpers drive the running engine.
 */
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

DvChild dv_run_child(u32 cpus, const std::function<int()>& body, const std::function<void(int pid)>& parent) {
    return test_run_child("kx_dravella_test_", true, cpus, body, parent);
}

bool dv_engine_start(u32 lanes, const std::vector<std::string>& options) {
    // Both vectors are heap-allocated statics that are never freed, so the argv pointers handed to
    // os_set_args stay valid after return. argv is rebuilt after kept is final because it points
    // into kept's strings.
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
    // The static config outlives the call because kx_app_config keeps its address.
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
    if (!kx_init(&desc)) return false;
    // Tests on several lanes check what every lane does in every frame.
    kx_set_lane_teams(KX_LANE_TEAMS_ALL);
    return true;
}

DvGameState* dv_game(void) { return (DvGameState*)kx_app_get()->game_state; }

EcsWorld* dv_world(void) { return dv_game()->world; }

void* dv_singleton(const char* name) {
    void* p = ecs_resource_get(dv_world(), ecs_resource_find(dv_world(), name));
    if (!p) {
        fprintf(stderr, "child: no singleton %s\n", name);
        fflush(stderr);
        // Exit code 92 tells a missing singleton apart from DV_CHECK's 90. _exit skips exit
        // handlers and static destructors.
        _exit(92);
    }
    return p;
}

void dv_frames(u32 n, f32 dt) {
    for (u32 i = 0; i < n; ++i) kx_frame(dt);
}

void dv_remove_camera(void) {
    const EcsEntity camera = ecs_query_get_singleton_entity(dv_game()->camera_query);
    // A zero entity means there is no camera, and nothing is deleted.
    if (camera) ecs_entity_delete(dv_world(), camera);
}
