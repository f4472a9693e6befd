// Draws, dispatches and their state calls on the stand-in, and a whole first frame.
#include "engine/gpu/gpu_bindings.h"
#include "engine/gpu/gpu_buffer.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_frame_stats.h"
#include "gpu_draw_fixture.h"

namespace {

// Drives draw, dispatch and pipeline-state calls through a started device, and checks what they
// leave on the d3d12 shim, what the frame statistics count and what gets logged. The fixture adds
// three builders: a storage buffer of 32-bit words whose contents are uploaded only for static
// usage, a compute pipeline with one UAV buffer binding per index and optional push constants, and
// a view of the current frame's statistics. Each test issues its work between gpu_begin_frame and
// gpu_end_frame. It then compares the shim's call lines, filtered by prefix, with the exact lines
// expected, so both the order and the arguments of calls are checked.
struct GpuDrawCallTest : GpuDrawTest {
    static GpuTestDxbc& cs() {
        // A function-local static builds the compute shader bytes once and keeps them alive for
        // every pipeline made from them.
        static GpuTestDxbc code('c');
        return code;
    }
    GpuBuffer args_buffer(const std::vector<u32>& words, u32 usage = GPU_BUFFER_USAGE_STATIC) {
        GpuBufferDesc b = {};
        b.type = GPU_BUFFER_STORAGE;
        b.usage = (i32)usage;
        b.size = (u32)(words.size() * 4);
        b.stride = 4;
        // Only static buffers get initial words; other usages are created without data.
        b.data = usage == GPU_BUFFER_USAGE_STATIC ? words.data() : nullptr;
        return gpu_make_buffer(&b);
    }
    GpuComputePipeline compute(u32 uavs, u32 push_size = 0) {
        GpuComputePipelineDesc c;
        memset(&c, 0, sizeof c);
        c.cs_code = cs().bytes;
        c.uav_buffers.count = uavs;
        // UAV binding i goes to the compute stage at index i, so a pipeline of n UAVs lines up
        // with uav_buffers[0] to uav_buffers[n - 1].
        for (u32 i = 0; i < uavs; ++i) c.uav_buffers.items[i] = {GPU_STAGE_COMPUTE, i, 0, 4, 0};
        c.push_constants_size = push_size;
        return gpu_make_compute_pipeline(&c);
    }
    const GpuFrameStats& stats() { return gpu_frame_stats_state()->current; }
};

TEST_F(GpuDrawCallTest, DrawsInASkippedPassAreCountedNotRecorded) {
    GpuRenderTargetDesc t = target_desc(8, 8);
    const GpuRenderTarget depth = gpu_make_render_target(&t);
    const GpuPipeline pipe = pipeline({}, false);
    gpu_begin_frame();
    GpuPassDesc p = pass_desc(0);
    p.depth_target = depth;
    gpu_begin_pass(&p);
    gpu_apply_pipeline(pipe);
    GpuViewport v = {0, 0, 4, 4, 0, 1};
    gpu_set_viewports(&v, 1);
    // Seven vertices make two whole triangles per instance, so two instances count 4 triangles;
    // the draw is counted even though nothing reaches the command list.
    gpu_draw(7, 2);
    EXPECT_EQ(stats().draw_calls, 1u);
    EXPECT_EQ(stats().triangles, 4u);
    gpu_end_pass();
    gpu_end_frame();
    EXPECT_TRUE(trace("DrawInstanced").empty());
    EXPECT_TRUE(trace("RSSetViewports").empty());
    // With nothing drawn, no Present follows either.
    EXPECT_TRUE(trace("Present").empty());
}

TEST_F(GpuDrawCallTest, LinesAddNoTrianglesAndEmptyDispatchesAreCountedOnly) {
    const GpuPipeline lines = pipeline({GPU_TEXTURE_FORMAT_RGBA8}, true, GPU_PRIMITIVE_LINES);
    GpuRenderTargetDesc t = target_desc(8, 8);
    const GpuRenderTarget target = gpu_make_render_target(&t);
    gpu_begin_frame();
    const GpuPassDesc p = pass_desc(target);
    gpu_begin_pass(&p);
    gpu_apply_pipeline(lines);
    // A line pipeline counts the draw call but adds no triangles, however many indices it draws.
    gpu_draw_indexed(300, 1, 0, 0);
    EXPECT_EQ(stats().draw_calls, 1u);
    EXPECT_EQ(stats().triangles, 0u);
    gpu_end_pass();
    LogCapture log;
    // A zero group count is still counted as a dispatch, but nothing is recorded or logged.
    gpu_dispatch(0, 4, 4);
    EXPECT_EQ(stats().dispatches, 1u);
    EXPECT_EQ(log.count, 0u);
    gpu_end_frame();
    EXPECT_EQ(trace("DrawIndexedInstanced"), (std::vector<std::string>{"DrawIndexedInstanced 300 1 0 0 0"}));
    EXPECT_TRUE(trace("Dispatch").empty());
    gpu_dispatch(1, 1, 1);  // outside a frame: counted and logged
    EXPECT_TRUE(log.has("gpu", "gpu_dispatch must be called inside a frame"));
}

TEST_F(GpuDrawCallTest, DispatchesUnderOneBindGetUavBarriersAfterTheFirst) {
    const GpuComputePipeline k = compute(2);
    const GpuBuffer a = args_buffer(std::vector<u32>(16), GPU_BUFFER_USAGE_GPU_WRITE);
    const GpuBuffer b = args_buffer(std::vector<u32>(16), GPU_BUFFER_USAGE_GPU_WRITE);
    gpu_begin_frame();
    gpu_apply_compute_pipeline(k);
    GpuComputeBindings cb = {};
    cb.uav_buffer_count = 2;
    cb.uav_buffers[0] = a;
    cb.uav_buffers[1] = b;
    gpu_apply_compute_bindings(&cb);  // moves both buffers into unordered access
    gpu_end_frame();
    d3d12_shim_clear_trace();
    gpu_begin_frame();
    gpu_apply_compute_pipeline(k);
    gpu_apply_compute_bindings(&cb);  // already unordered access: one barrier batch for both
    gpu_dispatch(1, 1, 1);
    gpu_dispatch(2, 1, 1);
    gpu_apply_compute_bindings(&cb);
    gpu_dispatch(3, 1, 1);
    gpu_end_frame();
    // Only dispatch and barrier lines are kept, in trace order.
    std::vector<std::string> seen;
    for (const std::string& line : trace())
        if (line.rfind("Dispatch", 0) == 0 || line.rfind("ResourceBarrier", 0) == 0) seen.push_back(line);
    // Each dispatch follows exactly one batch for the two buffers: the bind's batch before the
    // first, UAV barriers between dispatches after it, and re-applying the same bindings before
    // the third still yields one batch, not two.
    EXPECT_EQ(seen, (std::vector<std::string>{"ResourceBarrier 2", "Dispatch 1 1 1", "ResourceBarrier 2", "Dispatch 2 1 1",
                                              "ResourceBarrier 2", "Dispatch 3 1 1"}));
}

TEST_F(GpuDrawCallTest, DroppedDispatchesLogOnceAFrame) {
    LogCapture log;
    for (u32 frame = 0; frame < 2; ++frame) {
        gpu_begin_frame();
        // No compute pipeline or bindings are applied, so all ten dispatches are dropped.
        for (u32 i = 0; i < 10; ++i) gpu_dispatch(1, 1, 1);
        gpu_dispatch_indirect(0, 0);
        gpu_end_frame();
    }
    u32 lines = 0;
    for (u32 i = 0; i < log.count; ++i)
        lines += std::string(log.messages[i]) == "d3d12: dispatch dropped: incomplete compute bindings (see prior errors)";
    // Ten drops in a frame log a single line, so two frames give two lines.
    EXPECT_EQ(lines, 2u);
    // The indirect dispatch with handle 0 does not add the indirect-drop message.
    EXPECT_FALSE(log.has("gpu", "d3d12: indirect dispatch dropped (see prior errors)"));
}

TEST_F(GpuDrawCallTest, IndirectWorkReadsItsArgumentsFromTheBuffer) {
    // Words 0 to 3 are a draw's arguments (3 vertices, 2 instances, 0, 0); words 4 to 8, at byte
    // 16, are an indexed draw's, whose fourth word 0xFFFFFFFE is read back as the signed value -2.
    const GpuBuffer draws = args_buffer({3, 2, 0, 0, 6, 1, 3, 0xFFFFFFFEu, 1});
    // At byte offset 8 the dispatch reads words 2 to 4, giving 4 x 5 x 6 groups; the two leading
    // zeros are skipped.
    const GpuBuffer groups = args_buffer({0, 0, 4, 5, 6});
    const GpuPipeline pipe = pipeline({GPU_TEXTURE_FORMAT_RGBA8}, true);
    const GpuComputePipeline k = compute(0);
    GpuRenderTargetDesc t = target_desc(8, 8);
    const GpuRenderTarget target = gpu_make_render_target(&t);
    LogCapture log;
    gpu_begin_frame();
    const GpuPassDesc p = pass_desc(target);
    gpu_begin_pass(&p);
    gpu_apply_pipeline(pipe);
    gpu_draw_indirect(draws, 0);
    gpu_draw_indexed_indirect(draws, 16);
    // A handle that resolves to nothing logs and records nothing, yet it is still counted, which
    // is why three indirect draws are counted for two recorded.
    gpu_draw_indirect(0x700000001ull, 0);
    EXPECT_TRUE(log.has("gpu", "gpu_draw_indirect: invalid args buffer"));
    EXPECT_EQ(stats().indirect_draws, 3u);
    gpu_end_pass();
    gpu_apply_compute_pipeline(k);
    gpu_dispatch_indirect(groups, 8);
    gpu_dispatch_indirect(0x700000001ull, 0);
    EXPECT_TRUE(log.has("gpu", "gpu_dispatch_indirect: invalid args buffer"));
    gpu_end_frame();
    EXPECT_EQ(trace("ExecuteIndirect"),
              (std::vector<std::string>{"ExecuteIndirect DrawInstanced 3 2 0 0", "ExecuteIndirect DrawIndexedInstanced 6 1 3 -2 1",
                                        "ExecuteIndirect Dispatch 4 5 6"}));
    // Serving as an argument source leaves the buffer in the indirect-argument state.
    EXPECT_EQ(handle_array_get(&d->buffers, draws)->state, (u32)D3D12_RESOURCE_STATE_INDIRECT_ARGUMENT);
}

TEST_F(GpuDrawCallTest, ViewportsCarryTheirTruncatedScissors) {
    GpuRenderTargetDesc t = target_desc(32, 32);
    const GpuRenderTarget target = gpu_make_render_target(&t);
    gpu_begin_frame();
    const GpuPassDesc p = pass_desc(target);
    gpu_begin_pass(&p);
    const GpuViewport one = {0.5f, 0.5f, 10.7f, 10.7f, 0.0f, 1.0f};
    // The scissor is the viewport cut to whole pixels: left 0.5 becomes 0 and right 0.5 + 10.7 =
    // 11.2 becomes 11, giving 0 0 11 11.
    gpu_set_viewports(&one, 1);
    gpu_set_viewports(&one, 0);  // nothing
    GpuViewport eight[9];
    for (GpuViewport& v : eight) v = one;
    // Eight viewports are the limit, and each brings a matching scissor in the same single call.
    gpu_set_viewports(eight, 8);
    // The scissor is given as x, y, width and height and recorded as left, top, right and bottom,
    // so 2, 3, 4, 5 becomes 2 3 6 8.
    gpu_set_scissor(2, 3, 4, 5);
    // EXPECT_DEATH runs the nine-viewport call in a child process, so the pass in this process
    // carries on unchanged.
    EXPECT_DEATH(gpu_set_viewports(eight, 9), rx("assert triggered: too many viewports"));
    gpu_end_pass();
    gpu_end_frame();
    // The pass's own viewport and scissor come first.
    EXPECT_EQ(trace("RSSetViewports"), (std::vector<std::string>{"RSSetViewports 1", "RSSetViewports 1", "RSSetViewports 8"}));
    EXPECT_EQ(trace("RSSetScissorRects"),
              (std::vector<std::string>{"RSSetScissorRects 1 0 0 32 32", "RSSetScissorRects 1 0 0 11 11",
                                        "RSSetScissorRects 8 0 0 11 11", "RSSetScissorRects 1 2 3 6 8"}));
}

TEST_F(GpuDrawCallTest, PushConstantsSetWholeWordsWithinThePipelines) {
    GpuPipelineDesc desc;
    memset(&desc, 0, sizeof desc);
    static GpuTestDxbc vs('p');
    desc.vs_code = vs.bytes;
    desc.push_constants_size = 8;
    const GpuPipeline two_words = gpu_make_pipeline(&desc);
    const GpuComputePipeline one_word = compute(0, 4);
    gpu_begin_frame();
    // Three little-endian words: 1, 2 and 3.
    const u8 bytes[12] = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0};
    gpu_set_push_constants(bytes, 6);  // no pipeline: nothing
    gpu_apply_pipeline(two_words);
    d3d12_shim_clear_recorded();
    // Six bytes give two words, the second made of bytes 4 and 5 padded with zeros; each line
    // lists root parameter 0, the value, then the destination word offset.
    gpu_set_push_constants(bytes, 6);
    EXPECT_EQ(recorded("SetGraphicsRoot32BitConstant"),
              (std::vector<std::string>{"SetGraphicsRoot32BitConstant 0 1 0", "SetGraphicsRoot32BitConstant 0 2 1"}));
    // The pipeline record keeps the first word written.
    EXPECT_EQ(gpu_pipeline_record(gpu_pipeline_bits(two_words))->push_word0, 1u);
    d3d12_shim_clear_recorded();
    gpu_set_push_constants(bytes, 12);  // three words for a pipeline of two
    // Words past the pipeline's push_constants_size are dropped, so 12 bytes still set only two
    // words.
    EXPECT_EQ(recorded("SetGraphicsRoot32BitConstant").size(), 2u);
    const u8 three[3] = {7, 8, 9};  // the last word is padded with zero, not read past the data
    gpu_apply_compute_pipeline(one_word);
    d3d12_shim_clear_recorded();
    gpu_set_push_constants(three, 3);
    EXPECT_EQ(recorded("SetComputeRoot32BitConstant"),
              (std::vector<std::string>{"SetComputeRoot32BitConstant 0 " + std::to_string(0x090807) + " 0"}));
    gpu_end_frame();
}

// The engine's first frame: geometry drawn into a target, then the target's colour drawn onto the
// swap chain and presented.
TEST_F(GpuDrawCallTest, AFirstFrameDrawsIntoATargetAndTheSwapChain) {
    LogCapture log;
    GpuRenderTargetDesc t = target_desc(320, 180, GPU_TEXTURE_FORMAT_RGBA16F);
    // The target clears to alpha 1; the pass below also sets red to 0.1.
    t.clear_color[3] = 1.0f;
    const GpuRenderTarget scene = gpu_make_render_target(&t);
    const GpuPipeline geometry = pipeline({GPU_TEXTURE_FORMAT_RGBA16F}, true);
    GpuPipelineDesc blit;
    memset(&blit, 0, sizeof blit);
    static GpuTestDxbc vs('s'), fs('t');
    blit.vs_code = vs.bytes;
    blit.fs_code = fs.bytes;
    // A single fragment-stage texture binding lets this pipeline sample the scene target in the
    // second pass.
    blit.texture_bindings.count = 1;
    blit.texture_bindings.items[0].stage = GPU_STAGE_FRAGMENT;
    const GpuPipeline present = gpu_make_pipeline(&blit);
    const f32 triangle[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    GpuBufferDesc vd = {};
    vd.type = GPU_BUFFER_VERTEX;
    vd.size = sizeof triangle;
    // Three vertices of three floats each, 12 bytes per vertex and 36 bytes in all.
    vd.stride = 12;
    vd.data = triangle;
    const GpuBuffer vertices = gpu_make_buffer(&vd);

    gpu_begin_frame();
    GpuPassDesc p = pass_desc(scene);
    p.clear_color[0] = 0.1f;
    gpu_begin_pass(&p);
    gpu_apply_pipeline(geometry);
    GpuBindings b = {};
    b.vertex_buffer = vertices;
    gpu_apply_bindings(&b);
    gpu_draw(3, 1);
    gpu_end_pass();
    // pass_desc(0) names no target, so this pass draws onto the swap chain's back buffer.
    const GpuPassDesc s = pass_desc(0);
    gpu_begin_pass(&s);
    gpu_apply_pipeline(present);
    GpuBindings sb = {};
    sb.texture_count = 1;
    // The scene target's colour texture at index 0 is bound for reading in the second pass.
    sb.textures[0] = gpu_get_render_target_texture(scene, 0);
    gpu_apply_bindings(&sb);
    gpu_draw(3, 1);
    gpu_end_pass();
    gpu_end_frame();

    std::vector<std::string> seen;
    const char* kinds[] = {"ResourceBarrier", "ClearRenderTargetView", "OMSetRenderTargets", "DrawInstanced", "Present"};
    // Repeated lines of one kind in a row collapse into one, so the list shows the order of kinds,
    // not how many calls of each.
    for (const std::string& line : trace())
        for (const char* k : kinds)
            if (line.rfind(k, 0) == 0 && (seen.empty() || seen.back() != k)) seen.push_back(k);
    // Each pass begins with barriers, then its clear and target setup, then its draw; one more
    // barrier batch comes before Present.
    EXPECT_EQ(seen, (std::vector<std::string>{"ResourceBarrier", "ClearRenderTargetView", "OMSetRenderTargets", "DrawInstanced",
                                              "ResourceBarrier", "ClearRenderTargetView", "OMSetRenderTargets", "DrawInstanced",
                                              "ResourceBarrier", "Present"}));
    EXPECT_EQ(trace("DrawInstanced").size(), 2u);
    EXPECT_EQ(log.count, 0u) << log.messages[0];  // the stand-in's error log is checked by the fixture
}

}  // namespace
