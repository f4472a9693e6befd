// The stand-in GPU device for the benchmarks: the per-user files it writes (the pipeline cache) go
// to a temp folder, never the user's, and presents do not wait.
#pragma once
#include <stdlib.h>

#include "engine/gpu/gpu_device.h"
#include "engine/gpu/shim/d3d12_shim.h"

// One device serves the whole run: benchmarks keep their renderers and pipelines from one run of
// theirs to the next, so a second start over a live device would pull it from under them. The
// first caller's size holds; the others draw into targets of their own.
// Returns the device, or null when it could not start.
static inline GpuDevice* bench_gpu_device_start(u32 width, u32 height) {
    if (GpuDevice* live = gpu_device()) return live;
    static char folder[] = "/tmp/kx_bench_XXXXXX";
    static bool made = false;
    if (!made && mkdtemp(folder)) {
        made = true;
        setenv("LOCALAPPDATA", folder, 1);
    }
    d3d12_shim_reset();
    d3d12_shim_set_present_wait(0);
    GpuInitDesc g = {};
    g.width = width;
    g.height = height;
    g.frames_in_flight = 3;
    return gpu_init(&g);
}
