// Helpers of the frame tests: a renderer on a stand-in device with a window (so the swap chain
// exists; a fixture may set `window` to 0 for a run without one) under an app record of the same size, profile hooks that log the scopes the frame opens,
// the executed trace of draws, passes and dispatches, and the bytes of a frame uniform upload.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/kx_app.h"
#include "engine/gpu/gpu_compile.h"
#include "engine/gpu/gpu_frame.h"
#include "engine/rendering/renderer_features.h"
#include "engine/rendering/renderer_frame.h"
#include "gpu/gpu_test_support.h"
#include "lib/allocator_arena_native.h"
#include "lib/lanes.h"
#include "shadow_test_support.h"

// The scopes the frame opened, as "cpu <name>", "gpu <name>" and "end".
inline std::vector<std::string>& frame_scope_log() {
    static std::vector<std::string> log;
    return log;
}
inline void frame_test_cpu_begin(const char* name) {
    if (is_main_thread()) frame_scope_log().push_back(std::string("cpu ") + name);
}
inline void frame_test_cpu_end(void) {}
inline void frame_test_gpu_begin(const char* name) { frame_scope_log().push_back(std::string("gpu ") + name); }
inline void frame_test_gpu_end(void) { frame_scope_log().push_back("end"); }
inline u32& frame_test_gpu_level_value() {
    static u32 level = 0;
    return level;
}
inline u32 frame_test_gpu_level(void) { return frame_test_gpu_level_value(); }

// The test thread as the one lane of the frame: slot 0 with a barrier of its own.
inline ThreadContext* frame_test_lane(void) {
    static LaneBarrier barrier;
    static ThreadContext context;
    static bool made = false;
    if (!made) {
        tctx_create(&context, 0, 1, &barrier, nullptr, KX_MB(16), KX_KB(64));
        made = true;
    }
    return &context;
}

struct FrameFixture : ::testing::Test {
    KxApp app = {};
    std::vector<RendererState*> renderers;
    u64 window = 1;  // 0: a device without a window

    void SetUp() override {
        gpu_test_app_data();
        gpu_test_main_lane();
        gpu_shutdown();  // the previous device gives back its OS objects
        d3d12_shim_reset();
        d3d12_shim_set_present_wait(0);
        GpuInitDesc desc = gpu_test_desc();
        desc.window = window;
        ASSERT_NE(gpu_init(&desc), nullptr);
        tctx_install(frame_test_lane());
        app.width = 1280;
        app.height = 720;
        app.dpr = 1.0f;
        kx_app_set(&app);
        static const RendererProfileHooks hooks = {frame_test_cpu_begin, frame_test_cpu_end, frame_test_gpu_begin, frame_test_gpu_end,
                                                   frame_test_gpu_level};
        renderer_set_profile_hooks(&hooks);
        frame_test_gpu_level_value() = 0;
        frame_scope_log().clear();
    }
    void TearDown() override {
        if (gpu_device() && gpu_device()->frame_open) gpu_end_frame();
        // No compile may outlive this test's renderers; the device itself is shut down by the
        // next SetUp.
        gpu_compile_threads_stop();
        renderer_set_profile_hooks(nullptr);
        kx_app_set(nullptr);
        for (RendererState* r : renderers) renderer_shutdown(r);
    }
    // A renderer whose built-in pipelines have finished compiling.
    RendererState* init(const RendererInitDesc& desc = RendererInitDesc{}) {
        RendererState* r = renderer_init(&desc);
        renderers.push_back(r);
        gpu_compile_jobs_wait();
        gpu_compile_jobs_poll();
        return r;
    }
    // The executed trace lines that open passes, clear, draw or dispatch.
    static std::vector<std::string> work_trace() {
        static const char* const k_kinds[] = {"OMSetRenderTargets", "ClearRenderTargetView", "ClearDepthStencilView", "DrawInstanced",
                                              "DrawIndexedInstanced", "Dispatch"};
        std::vector<std::string> lines;
        for (u32 i = 0; i < d3d12_shim_trace_count(); ++i) {
            std::string line = d3d12_shim_trace(i);
            for (const char* k : k_kinds)
                if (line.rfind(k, 0) == 0) lines.push_back(line);
        }
        return lines;
    }
    // Runs one frame of the renderer inside a GPU frame; returns the executed work.
    std::vector<std::string> frame(RendererState* r, const RendererDrawDesc* d) {
        d3d12_shim_clear_trace();
        gpu_begin_frame();
        renderer_draw_frame(r, d);
        gpu_end_frame();
        return work_trace();
    }
};

// The bytes of a frame uniform upload of the current frame slot.
inline const u8* uniform_bytes(const RendererUniformBinding& b) {
    GpuDevice* d = gpu_device();
    return d->uniform_chains[d->frame_slot].blocks[b.block].cpu + b.offset;
}

inline f32 f32_at(const u8* bytes, u32 offset) {
    f32 v;
    memcpy(&v, bytes + offset, 4);
    return v;
}
inline u32 u32_at(const u8* bytes, u32 offset) {
    u32 v;
    memcpy(&v, bytes + offset, 4);
    return v;
}
