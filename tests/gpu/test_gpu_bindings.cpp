// Resource bindings on the stand-in: graphics and compute bindings, their states and refusals.
#include "engine/gpu/gpu_bindings.h"
#include "engine/gpu/gpu_buffer.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_index_format.h"
#include "gpu_draw_fixture.h"

namespace {

// Adds to GpuDrawTest builders for a pipeline description, compute description, storage buffer and
// storage texture. open_pass and close_pass wrap one frame and one pass into a shared render
// target.
struct GpuBindingsTest : GpuDrawTest {
    // One shader blob, built once and shared by every test, serves as both vertex and compute
    // shader code.
    static GpuTestDxbc& vs() {
        static GpuTestDxbc code('b');
        return code;
    }
    GpuPipelineDesc desc() {
        GpuPipelineDesc p;
        // memset clears every binding list, so a test declares only the bindings it adds. The
        // pipeline draws into one RGBA8 attachment with depth testing on.
        memset(&p, 0, sizeof p);
        p.name = "bind_test";
        p.vs_code = vs().bytes;
        p.color_attachment_count = 1;
        p.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
        p.depth_test = 1;
        return p;
    }
    GpuComputePipelineDesc compute_desc() {
        GpuComputePipelineDesc c;
        memset(&c, 0, sizeof c);
        c.name = "compute_test";
        c.cs_code = vs().bytes;
        return c;
    }
    // Storage buffer with a 16-byte stride; the default 256 bytes hold 16 elements.
    GpuBuffer buffer(u32 usage, u32 size = 256) {
        GpuBufferDesc b = {};
        b.type = GPU_BUFFER_STORAGE;
        b.usage = (i32)usage;
        b.size = size;
        b.stride = 16;
        return gpu_make_buffer(&b);
    }
    GpuTexture storage(u32 mips) {
        GpuStorageTextureDesc s = {};
        s.kind = GPU_TEXTURE_KIND_2D;
        s.format = GPU_TEXTURE_FORMAT_RGBA8;
        s.width = 32;
        s.height = 32;
        s.mip_count = mips;
        return gpu_make_storage_texture(&s);
    }
    GpuRenderTarget target = 0;
    // Creates the 16x16 render target on first use only, then begins a frame and a pass into it.
    // Each call must be matched by close_pass, which ends the pass before the frame.
    void open_pass() {
        if (!target) {
            GpuRenderTargetDesc t = target_desc(16, 16);
            target = gpu_make_render_target(&t);
        }
        gpu_begin_frame();
        const GpuPassDesc p = pass_desc(target);
        gpu_begin_pass(&p);
    }
    void close_pass() {
        gpu_end_pass();
        gpu_end_frame();
    }
};

TEST_F(GpuBindingsTest, WithoutAPipelineBindingsOnlyClearReadiness) {
    open_pass();
    // Set to 1 first, so that apply_bindings clearing it can be seen.
    d->pipeline_ready = 1;
    LogCapture log;
    GpuBindings b = {};
    // No pipeline was applied in this pass, so the call only clears readiness and logs nothing.
    gpu_apply_bindings(&b);
    EXPECT_EQ(d->pipeline_ready, 0u);
    EXPECT_EQ(log.count, 0u);
    close_pass();
}

TEST_F(GpuBindingsTest, TooFewBuffersForThePipelineDropTheDraws) {
    GpuPipelineDesc p = desc();
    // The pipeline declares two storage-buffer SRVs but the bindings give one, so the call logs
    // that SRV 1 is past the array and the next draw is dropped.
    p.srv_buffers.count = 2;
    p.srv_buffers.items[0] = {GPU_STAGE_VERTEX, 0, 1, 16, 0};
    p.srv_buffers.items[1] = {GPU_STAGE_VERTEX, 1, 1, 16, 0};
    const GpuPipeline pipe = gpu_make_pipeline(&p);
    const GpuBuffer buf = buffer(GPU_BUFFER_USAGE_STATIC);
    open_pass();
    gpu_apply_pipeline(pipe);
    LogCapture log;
    GpuBindings b = {};
    b.srv_buffer_count = 1;
    b.srv_buffers[0] = buf;
    gpu_apply_bindings(&b);
    EXPECT_TRUE(log.has("gpu", "gpu_apply_bindings: pipeline SRV 1 exceeds bindings array len 1"));
    gpu_draw(3, 1);
    // More entries than the record holds or the pipeline declares bind the pipeline's two.
    b.srv_buffer_count = 40;
    for (u32 i = 0; i < 32; ++i) b.srv_buffers[i] = buf;
    gpu_apply_bindings(&b);
    EXPECT_EQ(d->pipeline_ready, 1u);
    gpu_draw(6, 1);
    close_pass();
    // Only the second draw reaches the list. The three SRV root calls below are one recorded by
    // the failed call before SRV 1 failed, plus two from the full bind.
    EXPECT_EQ(trace("DrawInstanced"), (std::vector<std::string>{"DrawInstanced 6 1 0 0"}));
    // What the failed call recorded before its error stays recorded.
    EXPECT_EQ(recorded("SetGraphicsRootShaderResourceView").size(), 3u);
}

TEST_F(GpuBindingsTest, ARootlessBindingIsAnErrorThatDropsDraws) {
    GpuPipelineDesc p = desc();
    p.texture_bindings.count = 1;
    p.texture_bindings.items[0].stage = GPU_STAGE_FRAGMENT;
    p.srv_buffers.count = 1;
    p.srv_buffers.items[0] = {GPU_STAGE_VERTEX, 3, 1, 16, 0};
    const GpuPipeline pipe = gpu_make_pipeline(&p);
    const GpuTexture t = gpu_make_texture_from_pixels(4, 4, nullptr, DXGI_FORMAT_R8G8B8A8_UNORM);
    const GpuBuffer buf = buffer(GPU_BUFFER_USAGE_STATIC);
    struct Case {
        bool texture_root;  // poke the texture's root, else the buffer's
        const char* message;
    } cases[] = {
        {true, "gpu_apply_bindings: texture 0 has no root parameter in pipeline bind_test"},
        {false, "gpu_apply_bindings: storage buffer binding 3 has no SRV root parameter in pipeline bind_test"},
    };
    // Each case sets one root index in the pipeline's record to -1, so the bind finds no root
    // parameter for that resource. The saved values are written back after the pass, so the next
    // case starts from an intact record.
    for (const Case& c : cases) {
        GpuPipelineRecord* r = gpu_pipeline_record(gpu_pipeline_bits(pipe));
        const i32 kept_texture = r->texture_root[0], kept_buffer = r->srv_root[3];
        (c.texture_root ? r->texture_root[0] : r->srv_root[3]) = -1;
        open_pass();
        gpu_apply_pipeline(pipe);
        LogCapture log;
        GpuBindings b = {};
        b.texture_count = 1;
        b.textures[0] = t;
        b.srv_buffer_count = 1;
        b.srv_buffers[0] = buf;
        gpu_apply_bindings(&b);
        EXPECT_TRUE(log.has("gpu", c.message)) << c.message;
        // Either unresolved root leaves the pipeline not ready, so draws in this pass would be
        // dropped.
        EXPECT_EQ(d->pipeline_ready, 0u);
        close_pass();
        r = gpu_pipeline_record(gpu_pipeline_bits(pipe));
        r->texture_root[0] = kept_texture;
        r->srv_root[3] = kept_buffer;
    }
}

TEST_F(GpuBindingsTest, ATextureStillUploadingDropsDrawsUntilItLands) {
    const GpuPipelineDesc base = desc();
    GpuPipelineDesc p = base;
    p.texture_bindings.count = 1;
    p.texture_bindings.items[0].stage = GPU_STAGE_FRAGMENT;
    const GpuPipeline pipe = gpu_make_pipeline(&p);
    // The texture is created inside the open pass, so its upload copy is still in flight when the
    // bindings are applied.
    open_pass();
    const u8 pixels[16] = {1, 2, 3, 4};
    const GpuTexture t = gpu_make_texture_from_pixels(2, 2, pixels, DXGI_FORMAT_R8G8B8A8_UNORM);
    GpuBindings b = {};
    b.texture_count = 1;
    b.textures[0] = t;
    gpu_apply_pipeline(pipe);
    LogCapture log;
    gpu_apply_bindings(&b);
    EXPECT_TRUE(log.has("gpu", "gpu_apply_bindings: texture not ready (copy in flight), skipping draw"));
    gpu_draw(3, 1);
    close_pass();
    // The draw after the refused bind was dropped, so nothing is traced for this frame.
    EXPECT_TRUE(trace("DrawInstanced").empty());
    open_pass();  // its copy has landed at this frame's begin
    gpu_apply_pipeline(pipe);
    gpu_apply_bindings(&b);
    gpu_draw(3, 1);
    close_pass();
    EXPECT_EQ(trace("DrawInstanced").size(), 1u);
    // One table across both frames: the refused bind recorded none, and the second bind recorded
    // one.
    EXPECT_EQ(recorded("SetGraphicsRootDescriptorTable").size(), 1u);
}

TEST_F(GpuBindingsTest, DrawingIntoOneMipLeavesTheOthersReadable) {
    GpuRenderTargetDesc t = target_desc(64, 64);
    t.mip_levels = 5;
    target = gpu_make_render_target(&t);
    GpuPipelineDesc p = desc();
    p.texture_bindings.count = 1;
    p.texture_bindings.items[0].stage = GPU_STAGE_FRAGMENT;
    const GpuPipeline pipe = gpu_make_pipeline(&p);
    gpu_begin_frame();
    GpuPassDesc pass = pass_desc(target);
    // The pass draws into mip 2 of 5 while texture 0 of the same render target is bound for
    // sampling.
    pass.mip_level = 2;
    gpu_begin_pass(&pass);
    gpu_apply_pipeline(pipe);
    GpuBindings b = {};
    b.texture_count = 1;
    b.textures[0] = gpu_get_render_target_texture(target, 0);
    gpu_apply_bindings(&b);
    const GpuTextureRecord* color = tex(b.textures[0]);
    // Only the mip being drawn into is in RENDER_TARGET; the other four stay in state 0xC0.
    const u32 want[5] = {0xC0, 0xC0, D3D12_RESOURCE_STATE_RENDER_TARGET, 0xC0, 0xC0};
    for (u32 m = 0; m < 5; ++m) EXPECT_EQ(color->states[m], want[m]) << m;
    gpu_draw(3, 1);
    gpu_end_pass();
    gpu_end_frame();
    EXPECT_EQ(trace("DrawInstanced").size(), 1u);
    // Once the frame ends, mip 2 is back in 0xC0 like the others.
    for (u32 m = 0; m < 5; ++m) EXPECT_EQ(color->states[m], 0xC0u) << m;
}

TEST_F(GpuBindingsTest, VertexAndIndexBuffersTakeThePipelinesStrideAndTheRecordsFormat) {
    GpuPipelineDesc p = desc();
    // The pipeline's stride of 24 differs from the buffer's 12; the trace shows that the
    // pipeline's value is the one bound.
    p.vertex_layout.stride = 24;
    const GpuPipeline pipe = gpu_make_pipeline(&p);
    GpuBufferDesc vd = {};
    vd.type = GPU_BUFFER_VERTEX;
    vd.size = 240;
    vd.stride = 12;
    const GpuBuffer vb = gpu_make_buffer(&vd);
    GpuBufferDesc id = {};
    id.type = GPU_BUFFER_INDEX;
    id.size = 64;
    const GpuBuffer ib = gpu_make_buffer(&id);
    // GPU addresses of the two buffers' views, read before binding, to build the expected trace
    // text.
    const u64 vaddr = handle_array_get(&d->buffers, vb)->vertex_view.BufferLocation;
    const u64 iaddr = handle_array_get(&d->buffers, ib)->index_view.BufferLocation;
    open_pass();
    gpu_apply_pipeline(pipe);
    GpuBindings b = {};
    b.vertex_buffer = vb;
    b.index_buffer = ib;
    b.index_format = 2;  // anything but 1 is 16-bit
    gpu_apply_bindings(&b);
    b.index_format = GPU_INDEX_FORMAT_U32;
    gpu_apply_bindings(&b);
    // Each line gives address, size in bytes and stride; the stride is the pipeline's 24 both
    // times.
    EXPECT_EQ(recorded("IASetVertexBuffers"),
              (std::vector<std::string>{"IASetVertexBuffers " + std::to_string(vaddr) + " 240 24",
                                        "IASetVertexBuffers " + std::to_string(vaddr) + " 240 24"}));
    // The last field is the DXGI index format: R16_UINT (57) for format 2 and R32_UINT (42) for
    // GPU_INDEX_FORMAT_U32.
    EXPECT_EQ(recorded("IASetIndexBuffer"),
              (std::vector<std::string>{"IASetIndexBuffer " + std::to_string(iaddr) + " 64 57",
                                        "IASetIndexBuffer " + std::to_string(iaddr) + " 64 42"}));
    // A vertex handle of generation 0 binds nothing; an index handle of that shape is invalid.
    LogCapture log;
    b.vertex_buffer = 5;
    b.index_buffer = 5;
    // Only the index handle is logged as invalid, and that alone leaves the pipeline not ready.
    gpu_apply_bindings(&b);
    EXPECT_TRUE(log.has("gpu", "gpu_apply_bindings: invalid index buffer handle"));
    EXPECT_FALSE(log.has("gpu", "gpu_apply_bindings: invalid vertex buffer handle"));
    EXPECT_EQ(d->pipeline_ready, 0u);
    close_pass();
}

TEST_F(GpuBindingsTest, AStorageTextureAlsoSampledKeepsItsBoundMipWritable) {
    GpuComputePipelineDesc c = compute_desc();
    c.storage_textures.count = 1;
    c.storage_textures.items[0].binding = 0;
    c.texture_bindings.count = 1;
    c.texture_bindings.items[0].texture_binding = 1;
    const GpuComputePipeline k = gpu_make_compute_pipeline(&c);
    const GpuTexture s = storage(3);
    gpu_begin_frame();
    gpu_apply_compute_pipeline(k);
    GpuComputeBindings b = {};
    b.image_count = 1;
    // Mip 1 of s is bound as the storage image, while the same texture is also bound for sampling
    // at texture binding 1.
    b.images[0] = {s, 1};
    b.texture_count = 1;
    b.textures[0] = s;
    gpu_apply_compute_bindings(&b);
    EXPECT_EQ(d->compute_ready, 1u);
    const GpuTextureRecord* t = tex(s);
    // Only the written mip 1 is UNORDERED_ACCESS; mips 0 and 2 stay in 0xC0.
    EXPECT_EQ(t->states[0], 0xC0u);
    EXPECT_EQ(t->states[1], (u32)D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    EXPECT_EQ(t->states[2], 0xC0u);
    ID3D12Resource* viewed = nullptr;
    // The first per-frame descriptor for this frame slot, placed after the bindless slots at
    // GPU_FRAME_DESCRIPTORS per slot; it must view the texture's resource.
    EXPECT_EQ(d3d12_shim_descriptor(gpu_bindless_slot_cpu(GPU_BINDLESS_SLOTS + GPU_FRAME_DESCRIPTORS * d->frame_slot),
                                    &viewed, nullptr),
              4u);
    EXPECT_EQ(viewed, t->resource);
    // One storage-image descriptor has been used this frame.
    EXPECT_EQ(d->compute_image_descriptors, 1u);
    gpu_dispatch(1, 1, 1);
    gpu_end_frame();
    EXPECT_EQ(trace("Dispatch"), (std::vector<std::string>{"Dispatch 1 1 1"}));
}

TEST_F(GpuBindingsTest, TheStorageDescriptorWindowHolds4096BindsAFrame) {
    GpuComputePipelineDesc c = compute_desc();
    c.storage_textures.count = 32;
    for (u32 i = 0; i < 32; ++i) c.storage_textures.items[i].binding = i;
    const GpuComputePipeline k = gpu_make_compute_pipeline(&c);
    const GpuTexture s = storage(1);
    GpuComputeBindings b = {};
    b.image_count = 32;
    // 32 images per apply over 128 applies is 32 * 128 = 4096, filling the per-frame window
    // exactly.
    for (u32 i = 0; i < 32; ++i) b.images[i] = {s, 0};
    gpu_begin_frame();
    gpu_apply_compute_pipeline(k);
    for (u32 i = 0; i < 128; ++i) gpu_apply_compute_bindings(&b);
    EXPECT_EQ(d->compute_image_descriptors, 4096u);
    EXPECT_EQ(d->compute_ready, 1u);
    b.image_count = 1;
    // One more image makes 4097 and trips the assertion. EXPECT_DEATH runs the call in a child
    // process, so this process's counter stays at 4096.
    EXPECT_DEATH(gpu_apply_compute_bindings(&b),
                 rx("assert triggered: d3d12: 4097 compute image binds this frame, the per-frame window is 4096"));
    gpu_end_frame();
    // Beginning a frame resets the image-descriptor counter to zero.
    gpu_begin_frame();  // a new frame starts the window again
    EXPECT_EQ(d->compute_image_descriptors, 0u);
    gpu_end_frame();
}

TEST_F(GpuBindingsTest, ComputeUniformSlotsStopAt32) {
    GpuComputePipelineDesc c = compute_desc();
    c.uniform_blocks.count = 1;
    c.uniform_blocks.items[0] = {GPU_STAGE_COMPUTE, 64, 31, 0, 7};
    const GpuComputePipeline k = gpu_make_compute_pipeline(&c);
    LogCapture log;
    // Outside a frame the call only logs and records nothing.
    gpu_apply_compute_uniforms(31, nullptr, 0);
    EXPECT_TRUE(log.has("gpu", "gpu_apply_compute_uniforms must be called inside a frame"));
    gpu_begin_frame();
    gpu_apply_compute_pipeline(k);
    const u8 data[64] = {9};
    // In range, the call records one root constant buffer view and copies data into the frame
    // slot's first uniform block, whose first byte is the 9 written.
    gpu_apply_compute_uniforms(31, data, 64);
    EXPECT_EQ(recorded("SetComputeRootConstantBufferView").size(), 1u);
    EXPECT_EQ(d->uniform_chains[d->frame_slot].blocks[0].cpu[0], 9);
    gpu_dispatch(2, 1, 1);
    // Slot 32 is past the last slot, 31. After this error both later dispatches are dropped,
    // leaving a single Dispatch line in the trace.
    gpu_apply_compute_uniforms(32, data, 64);
    EXPECT_TRUE(log.has("gpu", "gpu_apply_compute_uniforms: slot 32 out of range"));
    gpu_dispatch(2, 1, 1);
    gpu_dispatch(3, 1, 1);
    gpu_end_frame();
    EXPECT_EQ(trace("Dispatch"), (std::vector<std::string>{"Dispatch 2 1 1"}));
    EXPECT_TRUE(log.has("gpu", "d3d12: dispatch dropped: incomplete compute bindings (see prior errors)"));

    GpuPipelineDesc p = desc();
    const GpuPipeline graphics = gpu_make_pipeline(&p);
    gpu_begin_frame();
    gpu_apply_pipeline(graphics);
    // With a graphics pipeline active, the call asserts instead of logging.
    EXPECT_DEATH(gpu_apply_compute_uniforms(0, data, 4),
                 rx("assert triggered: gpu_apply_compute_uniforms called with graphics pipeline active - use "
                    "gpu_apply_uniforms instead"));
    gpu_end_frame();
}

}  // namespace
