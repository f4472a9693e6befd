// Render passes on the stand-in: states, clears, viewports, depth sharing, discards and resolves.
#include "engine/gpu/gpu_draw.h"
#include "gpu_draw_fixture.h"

namespace {

using GpuPassTest = GpuDrawTest;

// Counts exact matches, not mere presence, so a test can prove a message was logged once rather
// than on every attempt; a line that only begins with the message does not count.
static u32 count_lines(const LogCapture& log, const std::string& message) {
    u32 n = 0;
    for (u32 i = 0; i < log.count; ++i) n += message == log.messages[i];
    return n;
}

// Reads the first size bytes of one subresource through the shim. A failed read fails the test but
// still returns the zero-filled buffer, so later comparisons report a mismatch instead of reading
// unset memory.
static std::vector<u8> bytes_of(ID3D12Resource* r, u32 subresource, u64 size) {
    std::vector<u8> out(size);
    EXPECT_TRUE(d3d12_shim_read_subresource(r, subresource, out.data(), size));
    return out;
}

// Both attempts must skip the pass, because the swap chain brings its own depth, but only the
// first may log; count_lines at the end tells one message from two.
TEST_F(GpuPassTest, ASwapChainPassWithADepthTargetIsSkippedAndLoggedOnce) {
    GpuRenderTargetDesc desc = target_desc(64, 64);
    const GpuRenderTarget depth = gpu_make_render_target(&desc);
    LogCapture log;
    gpu_begin_frame();
    GpuPassDesc p = pass_desc(0);
    p.depth_target = depth;
    // The same descriptor is used twice. Each attempt sets pass_skipped while the pass is open and
    // gpu_end_pass clears it again, so the skip state does not leak into the next call.
    for (u32 i = 0; i < 2; ++i) {
        gpu_begin_pass(&p);
        EXPECT_EQ(d->pass_skipped, 1u);
        EXPECT_EQ(d->pass_open, 0u);
        gpu_end_pass();
        EXPECT_EQ(d->pass_skipped, 0u);
    }
    gpu_end_frame();
    EXPECT_EQ(count_lines(log, "gpu_begin_pass 'swapchain': depth_target: render_target is the swapchain, which has its own "
                               "depth; pass skipped"),
              1u);
    // Every pass of this frame was skipped, so nothing was drawn to the back buffer, no targets
    // were bound and nothing is presented.
    EXPECT_TRUE(trace("Present").empty());
    EXPECT_TRUE(trace("OMSetRenderTargets").empty());
}

TEST_F(GpuPassTest, AStaleRenderTargetIsAnErrorNotTheSwapChain) {
    GpuRenderTargetDesc desc = target_desc(16, 16);
    const GpuRenderTarget t = gpu_make_render_target(&desc);
    // The handle is destroyed before use, so it is stale but not zero. pass_desc(0) names the swap
    // chain, and this test checks that a stale handle does not fall back to it.
    gpu_destroy_render_target(t);
    LogCapture log;
    gpu_begin_frame();
    const GpuPassDesc p = pass_desc(t);
    gpu_begin_pass(&p);
    EXPECT_EQ(d->pass_skipped, 1u);
    // Nothing reached the back buffer, so no state barrier is recorded and the frame presents
    // nothing.
    EXPECT_EQ(d->backbuffer_drawn, 0u);
    gpu_end_pass();
    gpu_end_frame();
    EXPECT_TRUE(log.has("gpu", "gpu_begin_pass: render_target is not a live render target; pass skipped"));
    EXPECT_TRUE(trace("Present").empty());
    EXPECT_TRUE(trace("ResourceBarrier").empty());

    // After gpu_end_frame no frame is open, so the same descriptor is refused again, this time for
    // being outside a frame.
    gpu_begin_pass(&p);
    EXPECT_TRUE(log.has("gpu", "gpu_begin_pass must be called inside a frame"));
}

TEST_F(GpuPassTest, DepthSharingFollowsItsRulesAndEachTargetReportsItsFirstRefusalOnly) {
    GpuRenderTargetDesc a = target_desc(64, 64), b = target_desc(64, 64), small = target_desc(32, 32),
                        ms = target_desc(64, 64), d16 = target_desc(64, 64), only = target_desc(64, 64);
    a.label = "a";
    b.label = "b";
    ms.label = "ms";
    ms.sample_count = 4;
    d16.depth_format = GPU_DEPTH_FORMAT_D16_UNORM;
    only.label = "only";
    only.depth_only = 1;
    // b starts with undefined contents. The discard_mask override below then leaves only its depth
    // pending, so the one shared case can show that a borrowed depth is discarded before use.
    b.not_zeroed = 1;
    const GpuRenderTarget ta = gpu_make_render_target(&a), tb = gpu_make_render_target(&b),
                          tsmall = gpu_make_render_target(&small), tms = gpu_make_render_target(&ms),
                          t16 = gpu_make_render_target(&d16), tonly = gpu_make_render_target(&only);
    rt(tb)->discard_mask = 0x100;  // only b's depth still undefined
    struct Case {
        GpuRenderTarget target, depth;
        u32 mip;
        const char* message;  // null: shared
    } cases[] = {
        {ta, tb, 0, nullptr},
        {ta, 0x900000001ull, 0, "gpu_begin_pass 'a': depth_target: depth_target is not a live render target; pass skipped"},
        {tonly, tb, 0, "gpu_begin_pass 'only': depth_target: render_target is depth_only; pass skipped"},
        {tb, tsmall, 0, "gpu_begin_pass 'b': depth_target: depth_target size differs from render_target; pass skipped"},
        {tms, ta, 0, "gpu_begin_pass 'ms': depth_target: a multisampled target cannot share depth; pass skipped"},
        {tms, tb, 0, nullptr},  // refused again, but ms has reported already
        {t16, ta, 1, "gpu_begin_pass 'test_target': depth_target: depth is not mipped: mip_level must be 0; pass skipped"},
    };
    gpu_begin_frame();
    // Each case gets its own LogCapture, so a null message means that case must log nothing at
    // all. The second ms case is refused again but stays silent, because each target reports only
    // its first refusal.
    for (const Case& c : cases) {
        LogCapture log;
        GpuPassDesc p = pass_desc(c.target);
        p.depth_target = c.depth;
        p.mip_level = c.mip;
        gpu_begin_pass(&p);
        // Only a over b passes every check: both are 64x64, single-sampled, not depth_only, with
        // the default depth format, and the mip is 0.
        const bool shared = c.target == ta && c.depth == tb;
        EXPECT_EQ(d->pass_skipped, shared ? 0u : 1u) << c.target;
        if (c.message) {
            EXPECT_TRUE(log.has("gpu", c.message)) << c.message;
        } else {
            EXPECT_EQ(log.count, 0u) << log.messages[0];
        }
        if (shared) {
            EXPECT_EQ(gpu_texture_bits(d->pass_depth_texture), gpu_texture_bits(rt(tb)->depth_texture));
            EXPECT_EQ(rt(tb)->discard_mask, 0u);  // the borrowed depth was discarded
        }
        gpu_end_pass();
    }
    // A depth format that differs from the target's own.
    LogCapture log;
    GpuPassDesc p = pass_desc(t16);
    p.depth_target = ta;
    gpu_begin_pass(&p);
    gpu_end_pass();
    EXPECT_EQ(log.count, 0u);  // t16 reported its first refusal above
    rt(t16)->depth_error_logged = 0;
    gpu_begin_pass(&p);
    gpu_end_pass();
    EXPECT_TRUE(log.has("gpu", "gpu_begin_pass 'test_target': depth_target: depth format differs from render_target's own; "
                               "pass skipped"));
    gpu_end_frame();
    // Only b's depth was pending a discard, and the shared pass consumed it, so the whole frame
    // records a single DiscardResource.
    EXPECT_EQ(trace("DiscardResource").size(), 1u);
    for (GpuRenderTarget t : {ta, tb, tsmall, tms, t16, tonly}) gpu_destroy_render_target(t);
}

TEST_F(GpuPassTest, AZeroClearColourTakesTheTargetsOwnAndTheSwapChainClearsToBlack) {
    GpuRenderTargetDesc desc = target_desc(4, 4);
    desc.clear_color[0] = 0.2f;
    desc.clear_color[1] = 0.4f;
    desc.clear_color[2] = 0.6f;
    desc.clear_color[3] = 1.0f;
    const GpuRenderTarget t = gpu_make_render_target(&desc);
    gpu_begin_frame();
    // pass_desc leaves the clear colour at zero, which picks the target's own clear colour; the
    // depth clear value is given explicitly.
    GpuPassDesc p = pass_desc(t);
    p.clear_depth = 0.5f;
    gpu_begin_pass(&p);
    gpu_end_pass();
    GpuPassDesc s = pass_desc(0);
    gpu_begin_pass(&s);
    gpu_end_pass();
    gpu_end_frame();
    // The float clear colour is stored as 8-bit unorm: 0.2×255=51, 0.4×255=102, 0.6×255=153,
    // 1.0×255=255.
    const std::vector<u8> texel = bytes_of(rt(t)->color_resources[0], 0, 4);
    EXPECT_EQ(texel, (std::vector<u8>{51, 102, 153, 255}));
    const std::vector<u8> depth = bytes_of(rt(t)->depth_resource, 0, 4);
    f32 z;
    memcpy(&z, depth.data(), 4);
    EXPECT_EQ(z, 0.5f);
    // The swap-chain pass also had a zero clear colour, but the swap chain has no colour of its
    // own, so it clears to all zero bytes, alpha included.
    const std::vector<u8> back = bytes_of(d->back_buffers[0].resource, 0, 4);
    EXPECT_EQ(back, (std::vector<u8>{0, 0, 0, 0}));
    EXPECT_EQ(trace("Present").size(), 1u);
    // Colour attachments end shader-readable; the depth keeps its state.
    EXPECT_EQ(tex(rt(t)->color_textures[0])->state, 0xC0u);
    EXPECT_EQ(rt(t)->depth_state, (u32)D3D12_RESOURCE_STATE_DEPTH_WRITE);
    gpu_destroy_render_target(t);
}

struct GpuPassNoWindowTest : GpuDrawTest {
    GpuPassNoWindowTest() { window = 0; }
};

// The frame of a run without a window: a pass into an HDR target, then the swap chain's pass with
// pipelines made for the swap chain (with and without depth). The swap chain's draws meet a colour
// view in its format and the back-buffer depth's format at its size, never the HDR target the
// previous pass bound, and nothing is presented.
TEST_F(GpuPassNoWindowTest, SwapChainPassesDrawIntoAStandInOfTheSwapChainsFormats) {
    const GpuRenderTargetDesc hdr_desc = target_desc(64, 64, GPU_TEXTURE_FORMAT_R11G11B10F);
    const GpuRenderTarget hdr = gpu_make_render_target(&hdr_desc);
    const GpuPipeline scene = pipeline({GPU_TEXTURE_FORMAT_R11G11B10F}, true);
    const GpuPipeline final_image = pipeline({}, false);
    const GpuPipeline overlay = pipeline({}, true);
    LogCapture log;
    for (u32 f = 0; f < 2; ++f) {
        gpu_begin_frame();
        GpuPassDesc p = pass_desc(hdr);
        gpu_begin_pass(&p);
        gpu_apply_pipeline(scene);
        gpu_draw(3, 1);
        gpu_end_pass();
        GpuPassDesc s = pass_desc(0);
        s.clear_color[0] = s.clear_color[3] = 1.0f;
        gpu_begin_pass(&s);
        EXPECT_EQ(d->pass_open, 1u);
        gpu_apply_pipeline(final_image);
        gpu_draw(3, 1);
        gpu_apply_pipeline(overlay);
        gpu_draw(6, 1);
        gpu_end_pass();
        gpu_end_frame();
    }
    EXPECT_EQ(d3d12_shim_error_count(), 0u) << d3d12_shim_error(0);
    EXPECT_EQ(log.lines_at_least(LOG_WARN), "");
    // One draw in the HDR pass and two in the swap-chain pass, over two frames, gives six.
    EXPECT_EQ(trace("DrawInstanced").size(), 6u);
    EXPECT_TRUE(trace("Present").empty());
    EXPECT_EQ(d->backbuffer_drawn, 0u);
    EXPECT_EQ(d->swap_chain, nullptr);
    ID3D12Resource* color = nullptr;
    ID3D12Resource* depth = nullptr;
    u32 color_format = 0, depth_format = 0;
    // Reads back the resource and format behind the first RTV and DSV descriptors, so the test can
    // see what the swap-chain pass actually bound.
    ASSERT_EQ(d3d12_shim_descriptor(d->rtv_start, &color, &color_format), 1u);
    ASSERT_EQ(d3d12_shim_descriptor(d->dsv_start, &depth, &depth_format), 2u);
    EXPECT_EQ(color_format, (u32)DXGI_FORMAT_R8G8B8A8_UNORM_SRGB);
    EXPECT_EQ(depth_format, (u32)DXGI_FORMAT_D32_FLOAT);
    EXPECT_EQ(color->GetDesc().Width, 1280u);
    EXPECT_EQ(color->GetDesc().Height, 720u);
    EXPECT_EQ(depth->GetDesc().Width, 1280u);
    EXPECT_EQ(bytes_of(color, 0, 4), (std::vector<u8>{255, 0, 0, 255}));
    gpu_destroy_render_target(hdr);
}

TEST_F(GpuPassTest, AMipBeyondTheLastDrawsIntoTheLastWithItsSize) {
    GpuRenderTargetDesc desc = target_desc(64, 32);
    // Two mip levels: 64x32 at mip 0 and 32x16 at mip 1.
    desc.mip_levels = 2;
    desc.clear_color[0] = 1.0f;
    const GpuRenderTarget t = gpu_make_render_target(&desc);
    gpu_begin_frame();
    GpuPassDesc p = pass_desc(t);
    // Mip 3 is past the last level, so it is clamped to 1 and the pass works at that mip's size.
    p.mip_level = 3;
    gpu_begin_pass(&p);
    EXPECT_EQ(d->pass_mip, 1u);
    const GpuTextureRecord* color = tex(rt(t)->color_textures[0]);
    EXPECT_EQ(color->states[1], (u32)D3D12_RESOURCE_STATE_RENDER_TARGET);
    gpu_end_pass();
    gpu_end_frame();
    // The scissor is the clamped mip's 32x16. The red clear lands only in mip 1, so mip 0 keeps
    // its zero bytes.
    EXPECT_EQ(trace("RSSetScissorRects"), (std::vector<std::string>{"RSSetScissorRects 1 0 0 32 16"}));
    EXPECT_EQ(bytes_of(rt(t)->color_resources[0], 1, 4), (std::vector<u8>{255, 0, 0, 0}));
    EXPECT_EQ(bytes_of(rt(t)->color_resources[0], 0, 4), (std::vector<u8>{0, 0, 0, 0}));
    gpu_destroy_render_target(t);
}

TEST_F(GpuPassTest, AViewportInTheDescriptorSetsViewportAndScissor) {
    GpuRenderTargetDesc desc = target_desc(64, 64);
    const GpuRenderTarget t = gpu_make_render_target(&desc);
    gpu_begin_frame();
    GpuPassDesc p = pass_desc(t);
    p.viewport_x = 8;
    p.viewport_y = 4;
    p.viewport_width = 16;
    p.viewport_height = 0;  // both are needed
    // With a zero height the viewport fields are ignored and the whole 64x64 target is used.
    gpu_begin_pass(&p);
    gpu_end_pass();
    p.viewport_height = 20;
    gpu_begin_pass(&p);
    gpu_end_pass();
    gpu_end_frame();
    // The scissor is given as left, top, right, bottom: 8, 4, 8+16=24 and 4+20=24.
    EXPECT_EQ(trace("RSSetScissorRects"),
              (std::vector<std::string>{"RSSetScissorRects 1 0 0 64 64", "RSSetScissorRects 1 8 4 24 24"}));
    gpu_destroy_render_target(t);
}

TEST_F(GpuPassTest, AReadOnlyDepthPassClearsNoDepthAndBindsTheReadOnlyView) {
    GpuRenderTargetDesc desc = target_desc(8, 8);
    const GpuRenderTarget t = gpu_make_render_target(&desc);
    gpu_begin_frame();
    GpuPassDesc p = pass_desc(t);
    // A read-only depth pass changes the depth state in both the target's depth_state and the
    // depth texture's record, and the two must agree.
    p.depth_read_only = 1;
    gpu_begin_pass(&p);
    EXPECT_EQ(rt(t)->depth_state, 0xE0u);
    EXPECT_EQ(tex(rt(t)->depth_texture)->state, 0xE0u);
    gpu_end_pass();
    gpu_end_frame();
    // The depth is only read, so it is not cleared, while the colour attachment is still cleared
    // once.
    EXPECT_TRUE(trace("ClearDepthStencilView").empty());
    EXPECT_EQ(trace("ClearRenderTargetView").size(), 1u);
    gpu_destroy_render_target(t);
}

TEST_F(GpuPassTest, NotZeroedAttachmentsAreDiscardedOnTheirFirstPassOnly) {
    GpuRenderTargetDesc desc = target_desc(8, 8);
    desc.color_attachment_count = 2;
    desc.not_zeroed = 1;
    const GpuRenderTarget t = gpu_make_render_target(&desc);
    gpu_begin_frame();
    const GpuPassDesc p = pass_desc(t);
    gpu_begin_pass(&p);
    gpu_end_pass();
    gpu_end_frame();
    // Two colour attachments plus the depth, all not zeroed, give three discards on the first
    // pass. Afterwards discard_mask is zero, so the next frame discards nothing.
    EXPECT_EQ(trace("DiscardResource").size(), 3u);
    EXPECT_EQ(rt(t)->discard_mask, 0u);
    // The trace is cleared so that the second frame's count starts from zero.
    d3d12_shim_clear_trace();
    gpu_begin_frame();
    gpu_begin_pass(&p);
    gpu_end_pass();
    gpu_end_frame();
    EXPECT_TRUE(trace("DiscardResource").empty());
    gpu_destroy_render_target(t);
}

TEST_F(GpuPassTest, ACopyIntoAnAttachmentKeepsItFromBeingDiscarded) {
    GpuRenderTargetDesc desc = target_desc(8, 8);
    desc.not_zeroed = 1;
    const GpuRenderTarget t = gpu_make_render_target(&desc);
    const GpuTexture source = gpu_make_texture_from_pixels(8, 8, nullptr, DXGI_FORMAT_R8G8B8A8_UNORM);
    gpu_begin_frame();
    // The copy defines colour attachment 0, so its discard bit is cleared and only the bit that
    // was earlier shown to mean depth stays set.
    gpu_copy_texture(gpu_get_render_target_texture(t, 0), source);
    EXPECT_EQ(rt(t)->discard_mask, 0x100u);
    GpuPassDesc p = pass_desc(t);
    // The colour is loaded, so the copied contents are kept; only the still-undefined depth gets a
    // discard.
    p.load_color = 1;
    gpu_begin_pass(&p);
    gpu_end_pass();
    gpu_end_frame();
    EXPECT_EQ(trace("DiscardResource").size(), 1u);  // the depth only
    gpu_destroy_texture(source);
    gpu_destroy_render_target(t);
}

TEST_F(GpuPassTest, NoResolveLeavesTheResolveTexturesAndALaterPassResolvesColourAndDepth) {
    GpuRenderTargetDesc desc = target_desc(4, 4);
    desc.sample_count = 4;
    desc.clear_color[0] = 1.0f;
    desc.clear_color[3] = 1.0f;
    const GpuRenderTarget t = gpu_make_render_target(&desc);
    gpu_begin_frame();
    GpuPassDesc p = pass_desc(t);
    // no_resolve leaves the resolve textures untouched and marks the depth resolve as pending on
    // the target.
    p.no_resolve = 1;
    gpu_begin_pass(&p);
    gpu_end_pass();
    EXPECT_EQ(rt(t)->depth_resolve_pending, 1u);
    gpu_end_frame();
    EXPECT_TRUE(trace("ResolveSubresource").empty());
    EXPECT_EQ(bytes_of(rt(t)->resolve_resources[0], 0, 4), (std::vector<u8>{0, 0, 0, 0}));

    LogCapture log;
    gpu_begin_frame();
    GpuPassDesc later = pass_desc(t);
    later.load_color = 1;
    later.load_depth = 1;
    // Loading colour and depth and binding depth read-only means this pass neither clears nor
    // writes what the first pass left.
    later.depth_read_only = 1;
    gpu_begin_pass(&later);
    gpu_resolve_render_target_depth(t);  // inside a pass: refused, still pending
    EXPECT_TRUE(log.has("gpu", "gpu_resolve_render_target_depth 'test_target': called inside a pass or outside a frame; depth "
                               "left unresolved"));
    EXPECT_EQ(rt(t)->depth_resolve_pending, 1u);
    gpu_end_pass();
    // gpu_end_pass performs the held-back work: the colour through one ResolveSubresource and the
    // depth through the frame's only draw. Afterwards no pipeline is current, so a caller must
    // apply one again before drawing.
    EXPECT_EQ(rt(t)->depth_resolve_pending, 0u);
    EXPECT_EQ(rt(t)->depth_state, (u32)D3D12_RESOURCE_STATE_DEPTH_WRITE);
    EXPECT_EQ(tex(rt(t)->depth_texture)->state, (u32)D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
    EXPECT_EQ(d->current_pipeline, 0u);
    gpu_end_frame();
    EXPECT_EQ(trace("ResolveSubresource").size(), 1u);
    EXPECT_EQ(trace("DrawInstanced"), (std::vector<std::string>{"DrawInstanced 3 1 0 0"}));
    // The resolved red clear, (1,0,0,1), reads back as 255,0,0,255.
    EXPECT_EQ(bytes_of(rt(t)->resolve_resources[0], 0, 4), (std::vector<u8>{255, 0, 0, 255}));
    EXPECT_EQ(tex(rt(t)->color_textures[0])->state, (u32)D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
    gpu_destroy_render_target(t);
}

TEST_F(GpuPassTest, ThePendingDepthResolvesOnRequestOutsideAPass) {
    GpuRenderTargetDesc desc = target_desc(4, 4);
    desc.sample_count = 2;
    const GpuRenderTarget t = gpu_make_render_target(&desc);
    gpu_begin_frame();
    GpuPassDesc p = pass_desc(t);
    p.no_resolve = 1;
    // discard_msaa discards the multisampled colour once the pass ends.
    p.discard_msaa = 1;
    gpu_begin_pass(&p);
    gpu_end_pass();
    // Outside a pass but inside a frame, the request is accepted and resolves at once with one
    // draw.
    gpu_resolve_render_target_depth(t);
    EXPECT_EQ(rt(t)->depth_resolve_pending, 0u);
    gpu_end_frame();
    EXPECT_EQ(trace("DrawInstanced").size(), 1u);
    EXPECT_EQ(trace("DiscardResource").size(), 2u);  // the multisampled colour, then the depth resolve's target
    gpu_destroy_render_target(t);
}

}  // namespace
