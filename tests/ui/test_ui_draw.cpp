// UI draw submission: the GPU objects made at creation, the clip-path and paint uploads, the glyph
// buffer check, and the growth of buffers between frames.
#include <vector>

#include "engine/gpu/gpu_buffer.h"
#include "engine/gpu/gpu_pass.h"
#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_texture.h"
#include "lib/handle.h"
#include "ui_test_support.h"

namespace {

// The bytes last written to a CPU-write buffer in this frame.
const u8* appended(GpuBuffer buffer) {
    // Maps this frame's write address from the device's dynamic GPU range back into its CPU
    // mapping. Returns null for an unknown handle or for a buffer with nothing written this frame.
    GpuDevice* d = gpu_device();
    GpuBufferRecord* r = handle_array_get(&d->buffers, buffer);
    if (!r || !r->cpu_write_address) return nullptr;
    return d->dynamic_mapped + (r->cpu_write_address - d->dynamic_gpu_address);
}

// Each node is the triangle (0,0), (10,0), (0,10) with the identity transform and parent 0.
std::vector<Lyt__ClipPathNode> triangles(u32 count) {
    std::vector<Lyt__ClipPathNode> nodes(count);
    for (Lyt__ClipPathNode& n : nodes) {
        n = {};
        n.pointCount = 3;
        n.points[1] = {10, 0};
        n.points[2] = {0, 10};
        n.transform = {1, 0, 0, 1, 0, 0};
    }
    return nodes;
}

}  // namespace

using UIDrawTest = UIFixture;

TEST_F(UIDrawTest, CreationMakesPipelinesBuffersAndTheWhiteTexture) {
    // The capture starts before creation, so creation must log nothing.
    LogCapture log;
    make();
    EXPECT_EQ(log.count, 0u) << log.messages[0];
    const UIDrawState& g = ui->gpu;
    EXPECT_TRUE(g.made);
    struct P {
        GpuPipeline p;
        const char* name;
    } pipelines[] = {{g.quad_pipeline, "ui_quad"},
                     {g.text_pipeline, "ui_text"},
                     {g.text_coverage_pipeline, "ui_text_coverage"},
                     {g.text_shadow_pipeline, "ui_text_shadow"},
                     {g.shadow_blur_pipeline, "ui_shadow_blur"}};
    for (const P& p : pipelines) {
        GpuPipelineRecord* r = gpu_pipeline_record(gpu_pipeline_bits(p.p));
        ASSERT_NE(r, nullptr) << p.name;
        EXPECT_STREQ(r->name, p.name);
    }
    // The backdrop pipeline is still empty after creation.
    EXPECT_EQ(gpu_pipeline_bits(g.backdrop_down_pipeline), 0u) << "made at the first backdrop job";
    GpuPipelineRecord* quad = gpu_pipeline_record(gpu_pipeline_bits(g.quad_pipeline));
    // The quad shader reads three structured buffers. Their strides match quads (128), clip paths
    // (80) and paints (144).
    ASSERT_EQ(quad->srv_buffers.count, 3u);
    const u32 strides[3] = {128, 80, 144};
    for (u32 i = 0; i < 3; ++i) EXPECT_EQ(((GpuStructuredBufferDesc*)quad->srv_buffers.data)[i].element_stride, strides[i]);

    // Capacity and element size for each buffer index. The quad buffer, for example, is 8192 × 128
    // bytes.
    const u32 capacities[UI_BUFFER_COUNT] = {1024, 8192, 256, 256};
    const u32 bytes[UI_BUFFER_COUNT] = {64, 128, 80, 144};
    for (u32 b = 0; b < UI_BUFFER_COUNT; ++b) {
        EXPECT_EQ(g.capacity[b], capacities[b]);
        EXPECT_EQ(gpu_buffer_size(g.buffers[b]), capacities[b] * bytes[b]) << b;
    }
    struct D {
        UIBufferDescFn* fn;
        const char* label;
        u32 stride;
    } descs[] = {{ui_quad_buffer_desc, "ui_quad: quads", 128},
                 {ui_glyph_buffer_desc, "ui_text: glyphs", 64},
                 {ui_clip_path_buffer_desc, "ui_quad: ui_clip_paths", 80},
                 {ui_paint_buffer_desc, "ui_quad: ui_paints", 144}};
    for (const D& d : descs) {
        GpuBufferDesc out;
        // With count 10, each descriptor must ask for 10 strides of CPU-writable storage with no
        // initial data.
        d.fn(&out, 10);
        EXPECT_STREQ(out.label, d.label);
        EXPECT_EQ(out.type, GPU_BUFFER_STORAGE);
        EXPECT_EQ(out.usage, GPU_BUFFER_USAGE_CPU_WRITE);
        EXPECT_EQ(out.size, 10 * d.stride);
        EXPECT_EQ(out.data, nullptr);
    }
    GpuTextureInfo info = {};
    ASSERT_TRUE(gpu_get_texture_desc(g.white_texture, &info));
    EXPECT_EQ(info.width, 1u);
    EXPECT_EQ(info.height, 1u);
}

TEST_F(UIDrawTest, ClipPathsThatDoNotFitDrawUnclippedAndGrowTheBuffer) {
    make();
    LogCapture log;
    begin();
    ui_end_frame(ui);
    std::vector<Lyt__ClipPathNode> nodes = triangles(300);
    // 300 paths against an initial capacity of 256.
    ui->clip_paths = nodes.data();
    ui->clip_path_count = 300;
    EXPECT_FALSE(ui_upload_clip_paths(ui));
    // The repeated upload fails again, but the warning appears only once.
    EXPECT_FALSE(ui_upload_clip_paths(ui));
    EXPECT_EQ(log_count(log, "ui", "ui: clip-path buffer full (capacity 256), drawing this frame unclipped"), 1);
    // The request, 556, is the capacity of 256 plus the 300 paths of this frame.
    EXPECT_EQ(ui->gpu.grow_request[UI_BUFFER_CLIP_PATH], 556u);

    begin();
    // Growth happens at the next begin, which logs it and clears the request.
    EXPECT_EQ(log_count(log, "ui", "ui: grew clip-path buffer to 556 elements"), 1);
    EXPECT_EQ(ui->gpu.capacity[UI_BUFFER_CLIP_PATH], 556u);
    EXPECT_EQ(ui->gpu.grow_request[UI_BUFFER_CLIP_PATH], 0u);
    ui_end_frame(ui);
    ui->clip_paths = nodes.data();
    ui->clip_path_count = 300;
    // The same 300 paths now fit, starting at element 0.
    EXPECT_TRUE(ui_upload_clip_paths(ui));
    EXPECT_EQ(ui->gpu.clip_path_base, 0u);
}

TEST_F(UIDrawTest, ClipPathRecords) {
    make();
    begin();
    ui_end_frame(ui);
    // Point positions are scaled by dpr 2 on upload.
    ui->dpr = 2.0f;
    // With no clip paths the upload succeeds and writes nothing.
    EXPECT_TRUE(ui_upload_clip_paths(ui)) << "no clip paths: nothing to upload";
    EXPECT_EQ(appended(ui->gpu.buffers[UI_BUFFER_CLIP_PATH]), nullptr);

    std::vector<Lyt__ClipPathNode> nodes = triangles(3);
    nodes[0].transform = {2, 0, 0, 3, 5, 7};     // axis-aligned
    nodes[1].transform = {0, 1, -1, 0, 100, 0};  // rotated by 90 degrees
    nodes[1].parent = 1;
    // 12 points are more than a record holds, so the record keeps 8.
    nodes[2].pointCount = 12;
    nodes[2].parent = 2;
    ui->clip_paths = nodes.data();
    ui->clip_path_count = 3;
    // The upload must reset a stale clip value to 0.
    ui->gpu.clip_value = 9;
    ASSERT_TRUE(ui_upload_clip_paths(ui));
    EXPECT_EQ(ui->gpu.clip_value, 0u);
    const UIClipPathGpu* r = (const UIClipPathGpu*)appended(ui->gpu.buffers[UI_BUFFER_CLIP_PATH]);
    ASSERT_NE(r, nullptr);
    // (10, 0) -> (2*10 + 5, 7) x 2; (0, 10) -> (5, 3*10 + 7) x 2
    EXPECT_EQ(r[0].points[1][0], 50.0f);
    EXPECT_EQ(r[0].points[1][1], 14.0f);
    EXPECT_EQ(r[0].points[2][1], 74.0f);
    EXPECT_EQ(r[0].count, 3.0f);
    EXPECT_EQ(r[0].parent, 0.0f);
    // Point slots past the node's count are zeroed.
    for (u32 k = 3; k < 8; ++k) EXPECT_EQ(r[0].points[k][0], 0.0f);
    // (10, 0) -> (0*10 - 1*0 + 100, 1*10 + 0) x 2
    EXPECT_EQ(r[1].points[1][0], 200.0f);
    EXPECT_EQ(r[1].points[1][1], 20.0f);
    EXPECT_EQ(r[1].parent, 1.0f) << "node 1 inside node 0";
    EXPECT_EQ(r[2].count, 8.0f);
    EXPECT_EQ(r[2].parent, 1.0f) << "node 2 inside node 1";
    EXPECT_EQ(r[2].reserved[0], 0.0f);
}

TEST_F(UIDrawTest, PaintsThatDoNotFitDrawTheirColour) {
    make();
    LogCapture log;
    begin();
    ui_end_frame(ui);
    ui_paint_list_reset(ui);
    UIPaint p = {};
    p.kind = 1;
    std::vector<UIPaint> many(300, p);
    // 300 paints against a capacity of 256: paints become unusable for the frame, and 556 is
    // requested.
    ui->paints = many.data();
    ui->paint_count = 300;
    ui_upload_paints(ui);
    EXPECT_FALSE(ui->gpu.paints_usable);
    EXPECT_EQ(ui->gpu.grow_request[UI_BUFFER_PAINT], 556u);
    EXPECT_EQ(log_count(log,
                        "ui", "ui: paint buffer full (capacity 256), gradients, backgrounds and backdrops draw their colour this frame"),
              1);
    begin();
    ui_end_frame(ui);
    EXPECT_EQ(ui->gpu.capacity[UI_BUFFER_PAINT], 556u);
    // The last paint carries a marker, to check that all 300 reach the grown buffer.
    many[299].value = 42;
    ui->paints = many.data();
    ui->paint_count = 300;
    ui_upload_paints(ui);
    EXPECT_TRUE(ui->gpu.paints_usable);
    EXPECT_EQ(ui->gpu.paint_base, 0u);
    const UIPaint* up = (const UIPaint*)appended(ui->gpu.buffers[UI_BUFFER_PAINT]);
    ASSERT_NE(up, nullptr);
    EXPECT_EQ(up[299].value, 42.0f);
}

TEST_F(UIDrawTest, GlyphBufferFullDropsTheDrawAndAsksForRoom) {
    make();
    LogCapture log;
    begin();
    // 1000 glyphs of 64 bytes fit the buffer of 1024 elements.
    EXPECT_FALSE(ui_glyph_buffer_full(ui, 1000 * 64));
    // Appends the glyphs directly, so the next checks start with 1000 in use.
    gpu_append_buffer(ui->gpu.buffers[UI_BUFFER_GLYPH], ui->glyph_staging, 1000 * 64);
    // 100 more make 1100. Each call reports full, counts its glyphs as submitted and not fitting,
    // and drops its batch, which gives 1200 submitted and 200 not fitting, but only one log line.
    EXPECT_TRUE(ui_glyph_buffer_full(ui, 100 * 64));
    EXPECT_TRUE(ui_glyph_buffer_full(ui, 100 * 64));
    EXPECT_EQ(ui->gpu.glyphs_submitted, 1200u);
    EXPECT_EQ(ui->gpu.glyphs_not_fit, 200u);
    EXPECT_EQ(ui->gpu.glyph_batches_dropped, 2u);
    EXPECT_EQ(ui->gpu.grow_request[UI_BUFFER_GLYPH], 2048u);
    EXPECT_EQ(log_count(log, "ui",
                        "ui: glyph buffer full at 1024 elements (ceiling 32768), dropping a batch — this frame renders short. "
                        "raise UIInitDesc.initial_glyphs; max_glyphs is only the ceiling"),
              1);
    ui_end_frame(ui);
    begin();  // appended in the last GPU frame only: grows now
    EXPECT_EQ(ui->gpu.capacity[UI_BUFFER_GLYPH], 2048u);
    EXPECT_EQ(ui->gpu.glyphs_not_fit, 0u);
    ui_end_frame(ui);
}

TEST_F(UIDrawTest, AFailedReplacementKeepsTheOldBuffer) {
    make();
    LogCapture log;
    GpuBuffer old = ui->gpu.buffers[UI_BUFFER_CLIP_PATH];
    // Local capacity and request are passed by pointer, so the test sees what ui_grow_buffer
    // writes to them.
    u32 capacity = 256, request = 600;
    // A buffer whose resource the device refuses to create.
    UIBufferDescFn* refused = [](GpuBufferDesc* out, u32 count) {
        ui_clip_path_buffer_desc(out, count);
        out->usage = GPU_BUFFER_USAGE_STATIC;
    };
    // The shim makes the next call to this method fail once, returning the given HRESULT, so the
    // replacement buffer is never made.
    d3d12_shim_fail_call("ID3D12Device::CreateCommittedResource", 1, (HRESULT)0x8007000E);
    ui_grow_buffer(ui, &ui->gpu.buffers[UI_BUFFER_CLIP_PATH], &capacity, &request, refused, "clip-path");
    // After the failure the old buffer and its size stay, the request is cleared, and one line is
    // logged.
    EXPECT_EQ(ui->gpu.buffers[UI_BUFFER_CLIP_PATH], old);
    EXPECT_EQ(capacity, 256u);
    EXPECT_EQ(request, 0u);
    EXPECT_EQ(log_count(log, "ui", "ui: failed to grow clip-path buffer to 600 elements"), 1);
    EXPECT_EQ(gpu_buffer_size(old), 256u * 80);
}

TEST_F(UIDrawTest, PeakLineOnlyOnANewPeak) {
    make();
    LogCapture log;
    // Frame 1 sets both peaks. Frame 2 stays below them. Frame 3 raises glyphs. Frame 4 raises
    // quads while glyphs fall. Each rise logs one line with both peaks, giving three lines.
    const u32 quads[] = {100, 50, 100, 150};
    const u32 glyphs[] = {10, 10, 20, 5};
    for (u32 f = 0; f < 4; ++f) {
        begin();
        ui->gpu.quads_submitted = quads[f];
        ui->gpu.glyphs_submitted = glyphs[f];
        ui_end_frame(ui);
    }
    begin();
    ui_end_frame(ui);
    EXPECT_EQ(log_count(log, "ui", "ui: peak use 100 quads (capacity 8192), 10 glyphs (capacity 1024)"), 1);
    EXPECT_EQ(log_count(log, "ui", "ui: peak use 100 quads (capacity 8192), 20 glyphs (capacity 1024)"), 1);
    EXPECT_EQ(log_count(log, "ui", "ui: peak use 150 quads (capacity 8192), 20 glyphs (capacity 1024)"), 1);
    EXPECT_EQ(log.count, 3u);
}

namespace {

// The uniform bytes of the last upload.
const u8* last_uniforms(u32 size) {
    // Reads back the last size bytes written to the current frame's uniform block, which end at
    // the device's uniform offset. It holds only when the last upload was that size.
    GpuDevice* d = gpu_device();
    const GpuUniformChain* c = &d->uniform_chains[d->frame_slot];
    return c->blocks[d->uniform_block].cpu + d->uniform_offset - size;
}

// Counts the shim's traced calls that match the line exactly.
int trace_count(const std::string& line) {
    int n = 0;
    for (u32 i = 0; i < d3d12_shim_trace_count(); ++i) n += line == d3d12_shim_trace(i);
    return n;
}

GpuRenderTarget make_target(u32 w, u32 h) {
    GpuRenderTargetDesc d = {};
    d.label = "ui test target";
    d.width = w;
    d.height = h;
    d.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
    return gpu_make_render_target(&d);
}

}  // namespace

struct UIQuadTest : UIFixture {
    GpuRenderTarget target = 0;
    // Zero limits leave the defaults, 8192 at start and 32768 at most, as the full warning in a
    // later test shows.
    void make_on_target(u32 max_quads = 0, u32 initial_quads = 0) {
        target = make_target(512, 256);
        ASSERT_NE(target >> 32, 0u);
        UIInitDesc d = {};
        d.render_target = target;
        d.max_quad_instances = max_quads;
        d.initial_quad_instances = initial_quads;
        make(&d);
    }
    // One frame that flushes `batches` batches of `count` staged quads into the target.
    void frame(u32 batches, u32 count, u32 vertices = 6) {
        begin();
        ui_end_frame(ui);
        d3d12_shim_clear_trace();
        GpuPassDesc pass = {};
        pass.render_target = target;
        gpu_begin_pass(&pass);
        for (u32 i = 0; i < batches; ++i) ui_flush_quads(ui, 512, 256, 0, count, ui->gpu.white_texture, vertices);
        gpu_end_pass();
        gpu_end_frame();
    }
};

TEST_F(UIQuadTest, RenderTargetSetsTheLayoutSize) {
    // The window reports 1920×1080 at scale 2, yet the target decides the layout: 512×256 at dpr
    // 1.
    ui_test_window() = KxDisplayMetrics{1920, 1080, 2.0f, 2.0f, 0, 0, 0, 0};
    make_on_target();
    EXPECT_EQ(ui->width, 512u);
    EXPECT_EQ(ui->height, 256u);
    EXPECT_EQ(ui->dpr, 1.0f);
    EXPECT_EQ(ui_render_target(ui), target);
    EXPECT_EQ(ui->gpu.target_format, (u32)GPU_TEXTURE_FORMAT_RGBA8);
    // A later change of window size leaves the target's size in place at the next begin.
    ui_test_window() = KxDisplayMetrics{800, 600, 1.0f, 1.0f, 0, 0, 0, 0};  // the window is resized
    begin();
    EXPECT_EQ(ui->width, 512u);
    EXPECT_EQ(ui->lyt->layoutDimensions.height, 256.0f);
    EXPECT_EQ(ui->dpr, 1.0f);
    ui_end_frame(ui);
}

TEST_F(UIQuadTest, BatchUploadsBindsAndDraws) {
    LogCapture log;
    make_on_target();
    begin();
    ui_end_frame(ui);
    // Staged quads 0 to 2 get distinct x values, so the range the upload copied can be seen.
    for (u32 i = 0; i < 3; ++i) ui->quad_staging[i].x = (f32)(10 + i);
    d3d12_shim_clear_trace();
    GpuPassDesc pass = {};
    pass.render_target = target;
    gpu_begin_pass(&pass);
    // Flushes 2 quads from staged index 1, drawn with 24 vertices each.
    ui_flush_quads(ui, 512, 256, 1, 2, ui->gpu.white_texture, 24);
    struct {
        f32 w, h;
        u32 first, zero;
    } u;
    // The uniforms are the viewport's width and height followed by two words, both 0 for this
    // first batch of the frame.
    memcpy(&u, last_uniforms(16), 16);
    EXPECT_EQ(u.w, 512.0f);
    EXPECT_EQ(u.h, 256.0f);
    EXPECT_EQ(u.first, 0u);
    EXPECT_EQ(u.zero, 0u);
    const UIQuad* q = (const UIQuad*)appended(ui->gpu.buffers[UI_BUFFER_QUAD]);
    ASSERT_NE(q, nullptr);
    // q[0] holds staged quad 1, so the upload starts at the flush's first index.
    EXPECT_EQ(q[0].x, 11.0f);
    EXPECT_EQ(q[1].x, 12.0f);
    // A flush with count 0 neither draws nor uploads: the trace shows one draw, and the submitted
    // count stays 2.
    ui_flush_quads(ui, 512, 256, 0, 0, ui->gpu.white_texture, 6);  // nothing
    gpu_end_pass();
    gpu_end_frame();
    EXPECT_EQ(trace_count("DrawInstanced 24 2 0 0"), 1);
    EXPECT_EQ(ui->gpu.quads_submitted, 2u);
    EXPECT_EQ(log.count, 0u) << log.messages[0];
    EXPECT_EQ(d3d12_shim_error_count(), 0u) << (d3d12_shim_error_count() ? d3d12_shim_error(0) : "");
}

TEST_F(UIQuadTest, ASecondBatchThatDoesNotFitIsDroppedAndTheBufferGrows) {
    make_on_target();
    LogCapture log;
    // Two batches of 8000 in one frame. The first fits 8192, the second would reach 16000 and is
    // dropped, and 16384 is requested.
    frame(2, 8000);
    EXPECT_EQ(trace_count("DrawInstanced 6 8000 0 0"), 1);
    EXPECT_EQ(log_count(log, "ui",
                        "ui: quad buffer full (capacity=8192 cap=32768), dropping a batch — raise UIInitDesc.max_quad_instances"),
              1);
    EXPECT_EQ(ui->gpu.grow_request[UI_BUFFER_QUAD], 16384u);
    EXPECT_EQ(ui->gpu.quad_batches_dropped, 1u);
    // After growth at the next frame both batches fit, and the cleared trace shows two draws.
    frame(2, 8000);
    EXPECT_EQ(log_count(log, "ui", "ui: grew quad buffer to 16384 elements"), 1);
    EXPECT_EQ(ui->gpu.capacity[UI_BUFFER_QUAD], 16384u);
    EXPECT_EQ(trace_count("DrawInstanced 6 8000 0 0"), 2);
}

TEST_F(UIQuadTest, AtTheCeilingItWarnsEveryFrameAndNeverGrows) {
    // With the ceiling equal to the starting capacity, batches that overflow are dropped every
    // frame, growth is never requested, and the warning repeats every frame.
    make_on_target(8192, 8192);
    LogCapture log;
    for (int f = 0; f < 3; ++f) frame(3, 5000);
    std::string warn = "ui: quad buffer full (capacity=8192 cap=8192), dropping a batch — raise UIInitDesc.max_quad_instances";
    EXPECT_EQ(log_count(log, "ui", warn), 3);
    EXPECT_EQ(ui->gpu.grow_request[UI_BUFFER_QUAD], 0u);
    EXPECT_EQ(ui->gpu.capacity[UI_BUFFER_QUAD], 8192u);
}

// Runs in a fresh process (the device of other tests lives until the process ends).
TEST(UIDrawNoDevice, NothingIsMadeAndNothingSubmitted) {
    // The threadsafe style runs the body in a re-executed child process, so no device made by
    // earlier tests exists there. Exit codes 2 to 4 tell which check failed.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // With no device, a null desc still creates a system with no GPU objects, and a frame runs.
    // The glyph check then reports full while the clip-path upload reports success.
    EXPECT_EXIT(
        {
            gpu_test_app_data();
            gpu_test_main_lane();
            if (gpu_is_initialized()) exit(2);
            UISystem* ui = ui_create(nullptr, nullptr);
            if (!ui || ui->gpu.made) exit(3);
            ui_begin_frame(ui, nullptr, 0.016f);
            ui_end_frame(ui);
            if (!ui_glyph_buffer_full(ui, 64) || !ui_upload_clip_paths(ui)) exit(4);
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
