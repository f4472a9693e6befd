// Helpers of the GPU layer's tests: a device started on the stand-in with its log captured.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "engine/gpu/gpu_device.h"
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
