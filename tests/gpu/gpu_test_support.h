// Helpers of the GPU layer's tests: a device started on the stand-in with its log captured.
#pragma once
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "engine/gpu/gpu_device.h"
#include "lib/thread_context.h"
#include "test_support.h"

// A GpuInitDesc for a headless device (no window) of 1280 x 720 pixels.
inline GpuInitDesc gpu_test_desc(void) {
    GpuInitDesc d = {};
    d.width = 1280;
    d.height = 720;
    d.frames_in_flight = 3;
    return d;
}

// True when the capture holds a "gpu" line that starts with the prefix.
inline bool gpu_log_has_prefix(const LogCapture& log, const std::string& prefix) {
    for (u32 i = 0; i < log.count; ++i)
        if (strcmp(log.categories[i], "gpu") == 0 && std::string(log.messages[i]).rfind(prefix, 0) == 0) return true;
    return false;
}

// The per-user app folder (the pipeline cache's home) of this test process: a fresh temp folder.
inline const std::string& gpu_test_app_data(void) {
    static std::string folder;
    if (folder.empty()) {
        char pattern[] = "/tmp/kx_gpu_test_XXXXXX";
        folder = mkdtemp(pattern) ? pattern : "/tmp";
        setenv("LOCALAPPDATA", folder.c_str(), 1);
    }
    return folder;
}

// Every device of the test binary, also those started without gpu_test_start, uses it.
inline const bool gpu_test_app_data_ready = !gpu_test_app_data().empty();

// Installs the main lane's thread context (scratch arenas) on the calling thread.
inline void gpu_test_main_lane(void) {
    static ThreadContext main_lane;
    static bool made = false;
    if (!made) {
        tctx_create(&main_lane, 0, 1, nullptr, nullptr, KX_MB(8), KX_KB(64));
        made = true;
    }
    tctx_install(&main_lane);
}

// Starts a fresh headless device on the main lane. tiled: the adapter offers tiled resources;
// heaps: it opens heaps over host memory (placeholder-backed buffers); ring: upload ring bytes.
// The previous device of the binary is shut down first, so that a binary starting hundreds of
// devices does not run out of the process's fixed pool of OS threads, events and locks.
inline GpuDevice* gpu_test_start(u32 tiled, u32 heaps, u64 ring = 0) {
    gpu_test_app_data();
    gpu_test_main_lane();
    gpu_shutdown();
    d3d12_shim_reset();
    d3d12_shim_set_present_wait(0);
    D3d12ShimAdapter a = *d3d12_shim_default_adapter();
    a.tiled_resources_tier = tiled ? 2 : 0;
    a.existing_heaps = heaps;
    d3d12_shim_set_adapters(&a, 1);
    GpuInitDesc desc = gpu_test_desc();
    desc.upload_ring_size = ring;
    GpuDevice* d = gpu_init(&desc);
    d3d12_shim_clear_trace();
    return d;
}
