// Render target readback and copies on the stand-in.
#include "engine/gpu/gpu_readback.h"
#include "gpu_draw_fixture.h"

namespace {

using GpuReadbackTest = GpuDrawTest;

// A target cleared to its clear colour by one pass in the open frame.
static GpuRenderTarget cleared_target(u32 w, u32 h, u32 format, f32 r, f32 g, f32 b, f32 a, u32 samples = 1) {
    // Tests queuing a render target readback inside a frame and collecting it after the frame
    // ends, as well as GPU copies from a render target into a texture. cleared_target makes a
    // target and runs an empty pass on it, so its pixels equal the clear colour and give known
    // values to check. A queued read is laid out with a padded row pitch.
    // gpu_read_render_target_result returns 0 until gpu_end_frame; after that it copies tightly
    // packed rows into the caller's buffer, and it can be called again. gpu_copy_render_target
    // succeeds only inside a frame and outside a pass.
    GpuRenderTargetDesc t;
    memset(&t, 0, sizeof t);
    t.label = "read";
    t.width = w;
    t.height = h;
    t.color_formats[0] = format;
    t.sample_count = samples;
    t.clear_color[0] = r;
    t.clear_color[1] = g;
    t.clear_color[2] = b;
    t.clear_color[3] = a;
    const GpuRenderTarget target = gpu_make_render_target(&t);
    GpuPassDesc p;
    memset(&p, 0, sizeof p);
    // The pass has no draws; opening and closing it leaves the target at its clear colour, which
    // gives the known pixels the tests check.
    p.render_target = target;
    gpu_begin_pass(&p);
    gpu_end_pass();
    return target;
}

TEST_F(GpuReadbackTest, ReadsAreLaidOutByRowPitchAndDeliveredTight) {
    struct Case {
        u32 w, h, format;
        GpuReadRegion region;
        // pitch is a row's bytes rounded up to 256, buffer is pitch × rows, and result is the
        // tight width × height × bytes per pixel. For example, ten R16 pixels are 20 bytes, padded
        // to 256; two rows need 512 and are delivered as 40. A 0 × 0 region means the whole
        // target.
        u32 pitch, buffer, result;
    } cases[] = {
        {256, 256, GPU_TEXTURE_FORMAT_RGBA8, {0, 0, 0, 0}, 1024, 262144, 262144},
        {16, 16, GPU_TEXTURE_FORMAT_RGBA8, {2, 3, 3, 1}, 256, 256, 12},
        {16, 16, GPU_TEXTURE_FORMAT_RGBA32F, {5, 5, 1, 1}, 256, 256, 16},
        {16, 16, GPU_TEXTURE_FORMAT_R16_UNORM, {0, 0, 10, 2}, 256, 512, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        gpu_begin_frame();
        const GpuRenderTarget t = cleared_target(c.w, c.h, c.format, 1.0f, 0.5f, 0.0f, 1.0f);
        gpu_queue_render_target_read(t, &c.region);
        const GpuRenderTargetRecord* r = rt(t);
        EXPECT_EQ(r->readback_row_pitch, c.pitch);
        EXPECT_EQ(r->readback_capacity, c.buffer);
        // 64 spare bytes of 0xEE show whether anything is written past the result.
        std::vector<u8> out(c.result + 64, 0xEE);
        EXPECT_EQ(gpu_read_render_target_result(t, out.data(), out.size(), nullptr, nullptr), 0);  // same frame
        gpu_end_frame();
        u32 w = 0, h = 0;
        // A finished result can be fetched again; the second call also returns 1.
        for (u32 i = 0; i < 2; ++i) {
            EXPECT_EQ(gpu_read_render_target_result(t, out.data(), out.size(), &w, &h), 1);
            EXPECT_EQ(out[c.result], 0xEE);  // nothing past the result
        }
        const u32 bpp = gpu_texture_format_bytes(c.format);
        EXPECT_EQ((u64)w * h * bpp, c.result);
        if (c.format == GPU_TEXTURE_FORMAT_RGBA8) {
            EXPECT_EQ(out[0], 255);
            // A green of 0.5 becomes 128 in an 8-bit channel.
            EXPECT_EQ(out[1], 128);
            EXPECT_EQ(out[c.result - 1], 255);
        }
        if (c.format == GPU_TEXTURE_FORMAT_RGBA32F) {
            f32 px[4];
            memcpy(px, out.data(), 16);
            EXPECT_EQ(px[1], 0.5f);
        }
        // A destination too small for the result gets nothing.
        LogCapture log;
        // One byte short is enough for a refusal: 0 is returned and both sizes are logged.
        EXPECT_EQ(gpu_read_render_target_result(t, out.data(), c.result - 1, nullptr, nullptr), 0);
        EXPECT_TRUE(log.has("gpu", "gpu_read_render_target_result: the destination holds " + std::to_string(c.result - 1) +
                                       " bytes, the result needs " + std::to_string(c.result)));
        gpu_destroy_render_target(t);
    }
}

TEST_F(GpuReadbackTest, ASecondReadInAFrameWarnsAndReplacesTheFirst) {
    gpu_begin_frame();
    const GpuRenderTarget t = cleared_target(64, 32, GPU_TEXTURE_FORMAT_RGBA8, 0, 0, 1, 1);
    LogCapture log;
    const GpuReadRegion first = {0, 0, 4, 4};
    gpu_queue_render_target_read(t, &first);
    EXPECT_EQ(log.count, 0u);
    const GpuReadRegion whole = {10, 10, 0, 0};  // 0 x 0 anywhere: the whole target
    gpu_queue_render_target_read(t, &whole);
    // The warning does not refuse the second read: the whole-target region replaced the first, so
    // x and y drop to 0.
    EXPECT_TRUE(log.has("gpu", "gpu_queue_render_target_read: previous readback still in flight"));
    EXPECT_EQ(rt(t)->readback_x, 0u);
    EXPECT_EQ(rt(t)->readback_y, 0u);
    gpu_end_frame();
    std::vector<u8> out(64 * 32 * 4);
    u32 w = 0, h = 0;
    EXPECT_EQ(gpu_read_render_target_result(t, out.data(), out.size(), &w, &h), 1);
    EXPECT_EQ(w, 64u);
    EXPECT_EQ(h, 32u);
    // The blue byte of the last pixel, so the read covered the whole 64 × 32 target.
    EXPECT_EQ(out[out.size() - 2], 255);
    gpu_destroy_render_target(t);
}

TEST_F(GpuReadbackTest, BadReadsAreRefusedWithTheirErrors) {
    GpuRenderTargetDesc only = target_desc(16, 16);
    only.depth_only = 1;
    const GpuRenderTarget depth = gpu_make_render_target(&only);
    GpuRenderTargetDesc plain = target_desc(16, 16);
    const GpuRenderTarget t = gpu_make_render_target(&plain);
    struct Case {
        GpuRenderTarget target;
        GpuReadRegion region;
        const char* message;
    } cases[] = {
        {0x500000001ull, {0, 0, 0, 0}, "gpu_queue_render_target_read: invalid render target handle"},
        {depth, {0, 0, 0, 0}, "gpu_queue_render_target_read: depth-only targets not supported"},
        {t, {8, 0, 9, 1}, "gpu_queue_render_target_read: region out of bounds"},
        {t, {0xFFFFFFF0u, 0, 0x20, 1}, "gpu_queue_render_target_read: region out of bounds"},  // no wrap-around
        {t, {0, 0, 4, 0}, "gpu_queue_render_target_read: region of 4 x 0 pixels is empty"},
    };
    gpu_begin_frame();
    for (const Case& c : cases) {
        LogCapture log;
        gpu_queue_render_target_read(c.target, &c.region);
        EXPECT_TRUE(log.has("gpu", c.message)) << c.message;
    }
    // None of the refused reads left a readback buffer behind.
    EXPECT_EQ(rt(t)->readback_buffer, nullptr);
    const GpuReadRegion any = {};
    // The death statement runs in a child process, so the frame stays open in this process and is
    // closed below.
    EXPECT_DEATH(
        {
            gpu_end_frame();
            gpu_queue_render_target_read(t, &any);
        },
        rx("assert triggered: gpu_queue_render_target_read: must be called inside a frame"));
    gpu_end_frame();
    // With no read ever queued, the result call returns 0, here with a null, 0-byte destination.
    EXPECT_EQ(gpu_read_render_target_result(t, nullptr, 0, nullptr, nullptr), 0);  // never queued
}

TEST_F(GpuReadbackTest, CopiesTakeARectangleToTheSamePlace) {
    gpu_begin_frame();
    const GpuRenderTarget t = cleared_target(32, 32, GPU_TEXTURE_FORMAT_RGBA8, 1, 1, 1, 1);
    const GpuRenderTarget ms = cleared_target(32, 32, GPU_TEXTURE_FORMAT_RGBA8, 1, 1, 1, 1, 4);
    const GpuTexture copy = gpu_make_target_copy_texture(t, 32, 32);
    const GpuTexture screen = gpu_make_target_copy_texture(0, 2000, 2000);
    EXPECT_EQ(gpu_copy_render_target(copy, t, 4, 8, 2, 2), 1);
    // A successful copy leaves the source in the copy-source state.
    EXPECT_EQ(rt(t)->color_states[0], (u32)D3D12_RESOURCE_STATE_COPY_SOURCE);
    // 31 + 2 = 33 columns on a 32-wide target.
    EXPECT_EQ(gpu_copy_render_target(copy, t, 31, 0, 2, 1), 0);            // beyond the source
    EXPECT_EQ(gpu_copy_render_target(copy, ms, 0, 0, 2, 2), 0);            // multisampled
    EXPECT_EQ(gpu_copy_render_target(copy, t, 0, 0, 0, 2), 0);             // empty
    EXPECT_EQ(gpu_copy_render_target(copy, t, 0xFFFFFFF0u, 0, 0x20, 1), 0);  // no wrap-around
    EXPECT_EQ(gpu_copy_render_target(screen, 0, 0, 0, 1281, 10), 0);      // beyond the window
    // Target 0 is bounded by the window's 1280 × 720, not by the 2000 × 2000 texture.
    EXPECT_EQ(gpu_copy_render_target(screen, 0, 0, 0, 1280, 720), 1);
    const GpuPassDesc p = pass_desc(t);
    gpu_begin_pass(&p);
    EXPECT_EQ(gpu_copy_render_target(copy, t, 0, 0, 1, 1), 0);  // inside a pass
    gpu_end_pass();
    gpu_end_frame();
    std::vector<u8> texels(32 * 32 * 4);
    ASSERT_TRUE(d3d12_shim_read_subresource(tex(copy)->resource, 0, texels.data(), texels.size()));
    // Texel (4, 8), the first of the copy, holds the white source's red.
    EXPECT_EQ(texels[(8 * 32 + 4) * 4], 255);
    // Texel (5, 9), the last of the 2 × 2 rectangle, holds its alpha.
    EXPECT_EQ(texels[(9 * 32 + 5) * 4 + 3], 255);
    // Texel (6, 8) is just past the rectangle and stays 0.
    EXPECT_EQ(texels[(8 * 32 + 6) * 4], 0);
    // The 1 × 1 copy refused inside the pass would have written this texel.
    EXPECT_EQ(texels[0], 0);
    EXPECT_EQ(gpu_copy_render_target(copy, t, 0, 0, 1, 1), 0);  // outside a frame
    gpu_destroy_texture(copy);
    gpu_destroy_texture(screen);
    gpu_destroy_render_target(t);
    gpu_destroy_render_target(ms);
}

}  // namespace
