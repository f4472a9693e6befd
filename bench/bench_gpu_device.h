// The stand-in GPU device for the benchmarks: the per-user files it writes (the pipeline cache) go
// to a temp folder, never the user's, and presents do not wait.
#pragma once
#include <stdlib.h>

#include "bench_common.h"
#include "engine/gpu/gpu_device.h"
#include "engine/gpu/shim/d3d12_shim.h"

// One device serves the whole run: benchmarks keep their renderers and pipelines from one run of
// theirs to the next, so a second start over a live device would pull it from under them. The
// first caller's size holds; the others draw into targets of their own.
// Returns the device, or null when it could not start.
static inline GpuDevice* bench_gpu_device_start(u32 width, u32 height) {
    if (GpuDevice* live = gpu_device()) return live;
    static const bool made = [] {
        const std::string folder = bench_temp_folder("device");
        if (!folder.empty()) setenv("LOCALAPPDATA", folder.c_str(), 1);
        return !folder.empty();
    }();
    (void)made;
    d3d12_shim_reset();
    d3d12_shim_set_present_wait(0);
    GpuInitDesc g = {};
    g.width = width;
    g.height = height;
    g.frames_in_flight = 3;
    return gpu_init(&g);
}
