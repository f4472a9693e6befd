// Helpers of the renderer's tests: a renderer made on a fresh stand-in device, optionally under an
// app record that gives the display size, and small feature descriptors.
#pragma once
#include <gtest/gtest.h>

#include <vector>

#include "app/kx_app.h"
#include "engine/gpu/gpu_compile.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_features.h"
#include "shadow_test_support.h"
#include "gpu/gpu_test_support.h"
#include "lib/allocator_arena_native.h"

struct RendererFixture : ::testing::Test {
    KxApp app = {};
    std::vector<RendererState*> renderers;

    void SetUp() override { ASSERT_NE(gpu_test_start(0, 0), nullptr); }
    void TearDown() override {
        // Materials compile asynchronously: no compile may outlive the device the next test starts.
        gpu_compile_jobs_wait();
        // The next test starts a new device with threads of its own: join these, since the
        // process has a fixed pool of OS threads and locks.
        gpu_compile_threads_stop();
        kx_app_set(nullptr);
        for (RendererState* r : renderers) renderer_shutdown(r);
    }
    // Publishes an app record whose window is width x height at the pixel ratio.
    void display(u32 width, u32 height, f32 dpr = 1.0f) {
        app.width = width;
        app.height = height;
        app.dpr = dpr;
        kx_app_set(&app);
    }
    RendererState* init(const RendererInitDesc& desc) {
        RendererState* r = renderer_init(&desc);
        renderers.push_back(r);
        return r;
    }
    RendererState* init() { return init(RendererInitDesc{}); }
};

// A feature descriptor with a name and the given record phases (callbacks that do nothing).
inline void record_nothing(RendererState*, const RendererRecordContext*, void*) {}
inline RendererFeatureDesc feature_desc(const char* name, std::initializer_list<u32> phases = {}, i32 order = 0) {
    RendererFeatureDesc d = {};
    d.name = name;
    d.order = order;
    for (u32 p : phases) d.record[p] = record_nothing;
    return d;
}
