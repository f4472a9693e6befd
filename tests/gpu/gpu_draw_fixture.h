// A device on the stand-in for the render target, pass, binding, draw and readback tests: a
// window of 1280 x 720 (so the swap chain exists), helpers for targets, pipelines and frames, and
// the executed trace.
#pragma once
#include <string.h>

#include <string>
#include <vector>

#include "engine/gpu/gpu_frame.h"
#include "engine/gpu/gpu_pass.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_release.h"
#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_texture.h"
#include "gpu_test_support.h"

// A DXBC container of 64 bytes: "DXBC" with its total size at byte 24; the tag makes shaders differ.
struct GpuTestDxbc {
    u8 bytes[64] = {'D', 'X', 'B', 'C'};
    explicit GpuTestDxbc(u8 tag) {
        const u32 size = sizeof bytes;
        memcpy(bytes + 24, &size, 4);
        bytes[40] = tag;
    }
};

struct GpuDrawTest : ::testing::Test {
    GpuDevice* d = nullptr;
    bool expect_clean = true;  // the stand-in's error log must stay empty
    u64 window = 1;            // 0: a device without a window
    void SetUp() override {
        gpu_test_app_data();
        gpu_test_main_lane();
        gpu_shutdown();  // the previous device gives back its OS objects
        d3d12_shim_reset();
        d3d12_shim_set_present_wait(0);
        GpuInitDesc desc = gpu_test_desc();
        desc.window = window;
        d = gpu_init(&desc);
        ASSERT_NE(d, nullptr);
        d3d12_shim_clear_trace();
        d3d12_shim_clear_recorded();
    }
    void TearDown() override {
        if (d && d->frame_open) gpu_end_frame();
        if (expect_clean) {
            EXPECT_EQ(d3d12_shim_error_count(), 0u) << d3d12_shim_error(0);
        }
    }
    static GpuRenderTargetDesc target_desc(u32 w, u32 h, u32 format = GPU_TEXTURE_FORMAT_RGBA8) {
        GpuRenderTargetDesc t;
        memset(&t, 0, sizeof t);
        t.label = "test_target";
        t.width = w;
        t.height = h;
        t.color_formats[0] = format;
        return t;
    }
    GpuRenderTargetRecord* rt(GpuRenderTarget t) { return gpu_render_target_record(t); }
    GpuTextureRecord* tex(GpuTexture t) { return handle_array_get(&d->textures, gpu_texture_bits(t)); }
    // A triangle pipeline drawing into the given colour formats (none: the swap chain) and depth.
    GpuPipeline pipeline(std::vector<u32> formats, bool depth, u32 primitive = GPU_PRIMITIVE_TRIANGLES,
                         u32 depth_format = GPU_DEPTH_FORMAT_D32_FLOAT) {
        static GpuTestDxbc vs('v'), fs('f');
        GpuPipelineDesc p;
        memset(&p, 0, sizeof p);
        p.vs_code = vs.bytes;
        p.fs_code = fs.bytes;
        p.primitive = primitive;
        p.color_attachment_count = (u32)formats.size();
        for (size_t i = 0; i < formats.size(); ++i) p.color_formats[i] = formats[i];
        p.depth_test = depth;
        p.depth_format = depth_format;
        return gpu_make_pipeline(&p);
    }
    static GpuPassDesc pass_desc(GpuRenderTarget target) {
        GpuPassDesc p;
        memset(&p, 0, sizeof p);
        p.render_target = target;
        return p;
    }
    static std::vector<std::string> trace(const char* prefix = "") {
        std::vector<std::string> lines;
        for (u32 i = 0; i < d3d12_shim_trace_count(); ++i)
            if (std::string(d3d12_shim_trace(i)).rfind(prefix, 0) == 0) lines.push_back(d3d12_shim_trace(i));
        return lines;
    }
    static std::vector<std::string> recorded(const char* prefix = "") {
        std::vector<std::string> lines;
        for (u32 i = 0; i < d3d12_shim_recorded_count(); ++i)
            if (std::string(d3d12_shim_recorded(i)).rfind(prefix, 0) == 0) lines.push_back(d3d12_shim_recorded(i));
        return lines;
    }
    // Ends the frame and begins the next, so that what was recorded has executed.
    void next_frame() {
        gpu_end_frame();
        gpu_begin_frame();
    }
    // Runs frames until the GPU has finished every frame so far (the stand-in completes at once).
    void finish_frames() {
        if (d->frame_open) gpu_end_frame();
        gpu_begin_frame();
    }
};
