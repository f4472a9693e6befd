// Render targets on the stand-in: creation rules, getters, resizes, destruction and the refusals.
#include "engine/gpu/gpu_memory_tracker.h"
#include "gpu_draw_fixture.h"

namespace {

using GpuRenderTargetTest = GpuDrawTest;

// Tests render target creation, lookup, resize and destruction on the fixture's device, checking
// both the public getters and the internal record that rt() exposes. Each attachment is also a
// texture record that points back at its target. A resize replaces the D3D12 resources behind the
// same handles and bindless slots. Destroying a target makes those texture handles stale, and its
// RTV slots return after later frames finish. Failures injected with d3d12_shim_fail_call must
// leave the counts of live objects and textures unchanged. tracked_label returns the memory
// tracker's label for a resource, or an empty string.
static const char* tracked_label(void* owner) {
    const GpuMemoryTracker* t = gpu_memory_tracker();
    for (u32 i = 0; i < t->record_count; ++i)
        if (t->records[i].label && t->records[i].owner == owner) return t->records[i].label;
    return "";
}

TEST_F(GpuRenderTargetTest, ZeroCountsMakeOneSingleSampledMipAndEveryAttachmentIsATexture) {
    GpuRenderTargetDesc desc = target_desc(64, 32, GPU_TEXTURE_FORMAT_RGBA16F);
    desc.label = nullptr;
    desc.clear_color[0] = 0.25f;
    const GpuRenderTarget t = gpu_make_render_target(&desc);
    // Valid handles lie above 0xFFFFFFFF, so 0, the failure value, and any bare 32-bit number fail
    // this check.
    ASSERT_GT(t, 0xFFFFFFFFull);
    const GpuRenderTargetRecord* r = rt(t);
    // A colour attachment count, mip count or sample count of 0 becomes 1.
    EXPECT_EQ(r->color_attachment_count, 1u);
    EXPECT_EQ(r->mip_levels, 1u);
    EXPECT_EQ(r->sample_count, 1u);
    EXPECT_STREQ(r->label, "unnamed");
    EXPECT_EQ(r->resolve_resources[0], nullptr);
    EXPECT_EQ(r->dxgi_formats[0], (u32)DXGI_FORMAT_R16G16B16A16_FLOAT);
    // The clear colour reaches slot 7 as well, although only one attachment exists.
    EXPECT_EQ(r->clear_colors[7][0], 0.25f);
    EXPECT_EQ(r->color_states[0], (u32)D3D12_RESOURCE_STATE_RENDER_TARGET);
    EXPECT_EQ(r->depth_state, (u32)D3D12_RESOURCE_STATE_DEPTH_WRITE);
    // 0 because not_zeroed is unset; the not_zeroed tests below set bits in this mask.
    EXPECT_EQ(r->discard_mask, 0u);
    // At creation the tracker labels the colour resource 'render_target'; after a resize it
    // carries the target's own label.
    EXPECT_STREQ(tracked_label(r->color_resources[0]), "render_target");

    const GpuTextureRecord* color = tex(gpu_get_render_target_texture(t, 0));
    ASSERT_NE(color, nullptr);
    // The attachment's texture record shares the target's resource and points back at the target.
    EXPECT_EQ(color->resource, r->color_resources[0]);
    EXPECT_EQ(color->render_target, t);
    EXPECT_EQ(color->attachment, 0u);
    EXPECT_EQ(color->state, (u32)D3D12_RESOURCE_STATE_RENDER_TARGET);
    EXPECT_EQ(gpu_get_bindless_index(gpu_get_render_target_texture(t, 0)), r->srv_slots[0]);
    const GpuTextureRecord* depth = tex(gpu_get_render_target_depth_texture(t));
    ASSERT_NE(depth, nullptr);
    // The depth texture is attachment 8, one past the eight colour slots; the same index is bit 8
    // of discard_mask.
    EXPECT_EQ(depth->attachment, 8u);
    EXPECT_EQ(depth->srv_slot, r->depth_srv_slot);
    EXPECT_EQ(depth->state, (u32)D3D12_RESOURCE_STATE_DEPTH_WRITE);
    ID3D12Resource* viewed = nullptr;
    u32 format = 0;
    // The depth SRV reads the depth resource through an R32_FLOAT view.
    EXPECT_EQ(d3d12_shim_descriptor(gpu_bindless_slot_cpu(r->depth_srv_slot), &viewed, &format), 3u);
    EXPECT_EQ(viewed, r->depth_resource);
    EXPECT_EQ(format, (u32)DXGI_FORMAT_R32_FLOAT);

    // The size packs width and height as two f32 values in one u64, with the width in the first
    // four bytes.
    const u64 size = gpu_get_render_target_size(t, 0);
    f32 wh[2];
    memcpy(wh, &size, 8);
    EXPECT_EQ(wh[0], 64.0f);
    EXPECT_EQ(wh[1], 32.0f);
    EXPECT_EQ(gpu_get_render_target_format(t, 0), (u32)GPU_TEXTURE_FORMAT_RGBA16F);
    // An attachment index equal to the count names nothing.
    EXPECT_EQ(gpu_get_render_target_size(t, 1), 0u);
    EXPECT_EQ(gpu_get_render_target_format(t, 1), 0u);
    EXPECT_EQ(gpu_texture_bits(gpu_get_render_target_texture(t, 1)), 0u);
    gpu_destroy_render_target(t);
}

TEST_F(GpuRenderTargetTest, MipsWithMsaaWarnOnceAndGiveOneMipWithResolveTextures) {
    LogCapture log;
    GpuRenderTargetDesc desc = target_desc(64, 64);
    desc.color_attachment_count = 2;
    desc.color_formats[1] = GPU_TEXTURE_FORMAT_R16F;
    desc.mip_levels = 4;
    desc.sample_count = 4;
    const GpuRenderTarget t = gpu_make_render_target(&desc);
    ASSERT_GT(t, 0xFFFFFFFFull);
    u32 warnings = 0;
    // Counted across all messages: two attachments still give a single warning.
    for (u32 i = 0; i < log.count; ++i)
        warnings += std::string(log.messages[i]) == "gpu_make_render_target: mip_levels > 1 not supported with MSAA, forcing mip_levels = 1";
    EXPECT_EQ(warnings, 1u);
    const GpuRenderTargetRecord* r = rt(t);
    EXPECT_EQ(r->mip_levels, 1u);
    for (u32 i = 0; i < 2; ++i) {
        ASSERT_NE(r->resolve_resources[i], nullptr);
        EXPECT_EQ(r->color_resources[i]->GetDesc().SampleDesc.Count, 4u);
        EXPECT_EQ(r->resolve_resources[i]->GetDesc().SampleDesc.Count, 1u);
        EXPECT_EQ(tex(r->color_textures[i])->resource, r->resolve_resources[i]);  // shaders read resolved data
        // The texture's state is therefore a shader resource state rather than a render target
        // state.
        EXPECT_EQ(tex(r->color_textures[i])->state, (u32)D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
    }
    ASSERT_NE(r->depth_resolve_resource, nullptr);
    // The depth resolve has its own DSV, and by this point a resolve pipeline for D32_FLOAT
    // exists.
    EXPECT_NE(r->depth_resolve_dsv_handle.ptr, 0u);
    EXPECT_EQ(tex(r->depth_texture)->resource, r->depth_resolve_resource);
    EXPECT_NE(d->msaa_resolve_pipelines[GPU_DEPTH_FORMAT_D32_FLOAT], nullptr);
    ID3D12Resource* viewed = nullptr;
    // The MSAA depth SRV still views the multisampled depth resource, while the depth texture
    // points at the resolve.
    EXPECT_EQ(d3d12_shim_descriptor(gpu_bindless_slot_cpu(r->msaa_depth_srv_slot), &viewed, nullptr), 3u);
    EXPECT_EQ(viewed, r->depth_resource);
    gpu_destroy_render_target(t);
}

TEST_F(GpuRenderTargetTest, DepthOnlyTargetsAnswerThroughTheirDepth) {
    GpuRenderTargetDesc desc = target_desc(128, 64);
    desc.depth_only = 1;
    desc.depth_format = GPU_DEPTH_FORMAT_D16_UNORM;
    desc.not_zeroed = 1;
    const GpuRenderTarget t = gpu_make_render_target(&desc);
    ASSERT_GT(t, 0xFFFFFFFFull);
    const GpuRenderTargetRecord* r = rt(t);
    EXPECT_EQ(r->color_resources[0], nullptr);
    // Bit 8 alone: a depth-only target has no colour attachments to mark.
    EXPECT_EQ(r->discard_mask, 0x100u);
    // A D16 depth resource is created typeless.
    EXPECT_EQ(r->depth_resource->GetDesc().Format, DXGI_FORMAT_R16_TYPELESS);
    EXPECT_EQ(gpu_texture_bits(gpu_get_render_target_texture(t, 0)), 0u);
    // The size comes from the depth attachment, because there is no colour one.
    const u64 size = gpu_get_render_target_size(t, 0);
    f32 wh[2];
    memcpy(wh, &size, 8);
    EXPECT_EQ(wh[0], 128.0f);
    EXPECT_EQ(wh[1], 64.0f);
    EXPECT_EQ(gpu_get_render_target_depth_srv_index(t), gpu_get_bindless_index(gpu_get_render_target_depth_texture(t)));
    gpu_destroy_render_target(t);
}

TEST_F(GpuRenderTargetTest, NotZeroedMarksEveryAttachmentForDiscardAndFallsBackToZeroedMemory) {
    GpuRenderTargetDesc desc = target_desc(16, 16);
    desc.color_attachment_count = 2;
    desc.not_zeroed = 1;
    // The first colour texture's not-zeroed request fails: the retry without the flag counts.
    d3d12_shim_fail_call("ID3D12Device::CreateCommittedResource", 1, E_OUTOFMEMORY);
    const GpuRenderTarget t = gpu_make_render_target(&desc);
    ASSERT_GT(t, 0xFFFFFFFFull);
    // 0x103 is bit 8 for depth plus bits 0 and 1 for the two colours.
    EXPECT_EQ(rt(t)->discard_mask, 0x103u);
    gpu_destroy_render_target(t);
}

TEST_F(GpuRenderTargetTest, CreationFailuresLogTheirTextureAndKeepNothing) {
    struct Case {
        u32 width, samples;
        u32 failing_call;  // 0: none injected
        const char* message;
    } cases[] = {
        {0, 1, 0, "gpu_make_render_target: color texture 0 creation failed"},
        {16, 1, 2, "gpu_make_render_target: color texture 1 creation failed"},
        {16, 1, 3, "gpu_make_render_target: depth texture creation failed"},
        {16, 4, 5, "gpu_make_render_target: resolve texture 1 creation failed"},
        {16, 4, 6, "gpu_make_render_target: depth resolve texture creation failed"},
    };
    // The call numbers follow creation order: colours 0 and 1 are calls 1 and 2, depth is call 3,
    // and with four samples resolve 1 is call 5 and the depth resolve call 6.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        LogCapture log;
        const u32 live = d3d12_shim_live_objects();
        const u32 textures = d->textures.count;
        GpuRenderTargetDesc desc = target_desc(c.width, 16);
        desc.color_attachment_count = 2;
        desc.sample_count = c.samples;
        if (c.failing_call) d3d12_shim_fail_call("ID3D12Device::CreateCommittedResource", c.failing_call, E_OUTOFMEMORY);
        EXPECT_EQ(gpu_make_render_target(&desc), 0u);
        EXPECT_TRUE(log.has("gpu", c.message));
        // Whatever was made before the failure is released: no live object or texture record is
        // left.
        EXPECT_EQ(d3d12_shim_live_objects(), live);
        EXPECT_EQ(d->textures.count, textures);
        d3d12_shim_clear_errors();  // the width-0 texture is also refused by the stand-in
    }
}

TEST_F(GpuRenderTargetTest, DescriptorsBeyondTheRecordAreRefused) {
    struct Case {
        u32 count, mips, samples;
        b32 depth_only;
        const char* message;
    } cases[] = {
        {9, 1, 1, 0, "gpu_make_render_target: color_attachment_count 9 exceeds 8"},
        {1, 17, 1, 0, "gpu_make_render_target: mip_levels 17 exceeds 16"},
        {1, 1, 4, 1, "gpu_make_render_target: a depth-only target cannot be multisampled (sample_count 4)"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        GpuRenderTargetDesc desc = target_desc(16, 16);
        // Each case starts from the default target and exceeds one limit: 9 attachments of 8, 17
        // mips of 16, or samples on a depth-only target.
        desc.color_attachment_count = c.count;
        desc.mip_levels = c.mips;
        desc.sample_count = c.samples;
        desc.depth_only = c.depth_only;
        EXPECT_EQ(gpu_make_render_target(&desc), 0u) << c.message;
        EXPECT_TRUE(log.has("gpu", c.message)) << c.message;
    }
}

TEST_F(GpuRenderTargetTest, AResizeKeepsHandlesAndBindlessIndicesAndSwapsTheTextures) {
    GpuRenderTargetDesc desc = target_desc(32, 32);
    desc.label = nullptr;
    desc.mip_levels = 3;
    desc.not_zeroed = 1;
    const GpuRenderTarget t = gpu_make_render_target(&desc);
    ASSERT_GT(t, 0xFFFFFFFFull);
    // A copy of the record, so the checks below compare against the values from before the resize.
    GpuRenderTargetRecord before = *rt(t);
    // Cleared so the same-size call below can show that it sets nothing.
    rt(t)->discard_mask = 0;
    gpu_resize_render_target(t, 32, 32);  // the same size: nothing changes
    EXPECT_EQ(rt(t)->color_resources[0], before.color_resources[0]);
    EXPECT_EQ(rt(t)->discard_mask, 0u);

    gpu_resize_render_target(t, 100, 50);
    const GpuRenderTargetRecord* r = rt(t);
    EXPECT_NE(r->color_resources[0], before.color_resources[0]);
    // The new resource has the new width and keeps the three mips.
    EXPECT_EQ(r->color_resources[0]->GetDesc().Width, 100u);
    EXPECT_EQ(r->color_resources[0]->GetDesc().MipLevels, 3u);
    // not_zeroed applies again to the new resources: colour 0 and depth give 0x101.
    EXPECT_EQ(r->discard_mask, 0x101u);
    // Handles, bindless slots and per-mip RTV slots all survive; only the resources behind them
    // change.
    EXPECT_EQ(gpu_texture_bits(r->color_textures[0]), gpu_texture_bits(before.color_textures[0]));
    EXPECT_EQ(gpu_texture_bits(r->depth_texture), gpu_texture_bits(before.depth_texture));
    EXPECT_EQ(r->srv_slots[0], before.srv_slots[0]);
    EXPECT_EQ(r->depth_srv_slot, before.depth_srv_slot);
    EXPECT_EQ(r->rtv_mip_slots[0][2], before.rtv_mip_slots[0][2]);
    const GpuTextureRecord* color = tex(r->color_textures[0]);
    EXPECT_EQ(color->resource, r->color_resources[0]);
    EXPECT_EQ(color->width, 100u);
    EXPECT_EQ(color->height, 50u);
    ID3D12Resource* viewed = nullptr;
    // The mip-2 RTV descriptor is rewritten in place to view the new resource.
    EXPECT_EQ(d3d12_shim_descriptor(r->rtv_mip_handles[0][2], &viewed, nullptr), 1u);
    EXPECT_EQ(viewed, r->color_resources[0]);
    // After a resize the tracker records the target's label, which a null label turned into
    // 'unnamed'.
    EXPECT_STREQ(tracked_label(r->color_resources[0]), "unnamed");

    LogCapture log;
    gpu_resize_render_target(0x500000007ull, 8, 8);
    EXPECT_TRUE(log.has("gpu", "gpu_resize_render_target: invalid render target handle"));
    gpu_destroy_render_target(t);
}

TEST_F(GpuRenderTargetTest, DestroyingATargetMakesItsTexturesStale) {
    GpuRenderTargetDesc desc = target_desc(16, 16);
    desc.color_attachment_count = 3;
    const GpuRenderTarget t = gpu_make_render_target(&desc);
    const GpuTexture color = gpu_get_render_target_texture(t, 2);
    const GpuTexture depth = gpu_get_render_target_depth_texture(t);
    ASSERT_NE(tex(color), nullptr);
    gpu_destroy_render_target(t);
    // Attachment textures die with their target, colour and depth alike.
    EXPECT_EQ(tex(color), nullptr);
    EXPECT_EQ(tex(depth), nullptr);
    EXPECT_EQ(rt(t), nullptr);
    LogCapture log;
    // A second destroy finds the handle stale and only logs.
    gpu_destroy_render_target(t);
    EXPECT_TRUE(log.has("gpu", "gpu_destroy_render_target: invalid render target handle"));
    // The slots come back once the GPU is past the frame that queued them.
    const u32 rtv_next = d->rtv_slots.next;
    for (u32 i = 0; i < 4; ++i) finish_frames();
    // All three colour RTV slots are free and next has not moved, so none was reserved anew.
    EXPECT_EQ(d->rtv_slots.free_count, 3u);
    EXPECT_EQ(d->rtv_slots.next, rtv_next);
}

TEST_F(GpuRenderTargetTest, AFailedResizeBreaksTheTargetUntilAResizeSucceeds) {
    GpuRenderTargetDesc desc = target_desc(32, 32);
    const GpuRenderTarget t = gpu_make_render_target(&desc);
    ASSERT_GT(t, 0xFFFFFFFFull);
    LogCapture log;
    d3d12_shim_fail_call("ID3D12Device::CreateCommittedResource", 2, E_OUTOFMEMORY);  // the depth texture
    gpu_resize_render_target(t, 48, 48);
    EXPECT_TRUE(log.has("gpu", "gpu_resize_render_target: depth texture creation failed"));
    // The colour resource made before the failure is released as well, and the attachment texture
    // loses its resource with it.
    EXPECT_EQ(rt(t)->color_resources[0], nullptr);
    EXPECT_EQ(tex(gpu_get_render_target_texture(t, 0))->resource, nullptr);

    gpu_begin_frame();
    const GpuPassDesc p = pass_desc(t);
    // Both passes in the frame are skipped, but the refusal is logged only once.
    for (u32 i = 0; i < 2; ++i) {
        gpu_begin_pass(&p);
        EXPECT_EQ(d->pass_skipped, 1u);
        gpu_end_pass();
    }
    u32 refusals = 0;
    for (u32 i = 0; i < log.count; ++i)
        refusals += std::string(log.messages[i]) ==
                    "gpu_begin_pass 'test_target': the render target's last resize failed; refused until a resize succeeds";
    EXPECT_EQ(refusals, 1u);
    gpu_end_frame();

    gpu_resize_render_target(t, 48, 48);  // the same size again: retried
    ASSERT_NE(rt(t)->color_resources[0], nullptr);
    // The retry rebinds the attachment texture to the new resource.
    EXPECT_EQ(tex(gpu_get_render_target_texture(t, 0))->resource, rt(t)->color_resources[0]);
    gpu_begin_frame();
    gpu_begin_pass(&p);
    EXPECT_EQ(d->pass_skipped, 0u);
    // The pass opens normally once a resize has succeeded.
    EXPECT_EQ(d->pass_open, 1u);
    gpu_end_pass();
    gpu_end_frame();
    gpu_destroy_render_target(t);
}

}  // namespace
