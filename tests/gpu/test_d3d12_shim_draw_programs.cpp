// Draw programs of the stand-in: the CPU function registered for a named graphics pipeline state
// runs for every executed draw with the draw's arguments, root constants, bound buffers, uniform
// bytes and attachments, and what it writes into an attachment is what a read-back returns.
#include "engine/gpu/gpu_bindings.h"
#include "engine/gpu/gpu_buffer.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_readback.h"
#include "engine/gpu/gpu_uniform.h"
#include "gpu_draw_fixture.h"

namespace {

// What the test program saw, one entry per call.
struct SeenDraw {
    D3d12ShimDraw draw;
    std::vector<u8> uniform;  // the first 16 bytes of constant buffer 0
    std::vector<u8> buffer;   // the first 32 bytes of read buffer 0
    std::vector<u8> indices;  // the first 6 bytes of the index buffer
};

struct GpuShimDrawProgramTest : GpuDrawTest {
    std::vector<SeenDraw> seen;
    GpuRenderTarget target = 0;
    GpuBuffer data = 0, indices = 0;

    // Writes (push word 0, first instance, 1, 1) into texel (first instance, 0) of the colour
    // attachment, which is RGBA32F, and 0.75 into the same depth texel.
    static void program(const D3d12ShimDraw* d, void* user) {
        GpuShimDrawProgramTest* t = (GpuShimDrawProgramTest*)user;
        SeenDraw s = {*d, {}, {}, {}};
        if (d->constant_count && d->constants[0].bytes && d->constants[0].size >= 16)
            s.uniform.assign(d->constants[0].bytes, d->constants[0].bytes + 16);
        if (d->read_count && d->reads[0].bytes && d->reads[0].size >= 32) s.buffer.assign(d->reads[0].bytes, d->reads[0].bytes + 32);
        if (d->index_buffer.bytes && d->index_buffer.size >= 6) s.indices.assign(d->index_buffer.bytes, d->index_buffer.bytes + 6);
        t->seen.push_back(s);
        if (d->target_count == 1 && d->targets[0].texels && d->first_instance < d->targets[0].width) {
            f32 texel[4] = {(f32)d->push[0], (f32)d->first_instance, 1.0f, 1.0f};
            memcpy(d->targets[0].texels + d->first_instance * 16, texel, 16);
        }
        if (d->depth.texels && d->first_instance < d->depth.width) {
            const f32 depth = 0.75f;
            memcpy(d->depth.texels + d->first_instance * 4, &depth, 4);
        }
    }

    GpuPipeline make_pipeline(const char* name) {
        static GpuTestDxbc code('p');
        GpuPipelineDesc p;
        memset(&p, 0, sizeof p);
        p.name = name;
        p.vs_code = code.bytes;
        p.fs_code = code.bytes;
        p.color_attachment_count = 1;
        p.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA32F;
        p.depth_test = 1;
        p.depth_write = 1;
        p.uniform_blocks.count = 1;
        p.uniform_blocks.items[0] = GpuUniformBlockDesc{GPU_STAGE_VERTEX, 64, 0, 0, 0};
        p.srv_buffers.count = 1;
        p.srv_buffers.items[0] = GpuStructuredBufferDesc{GPU_STAGE_VERTEX, 0, 1, 16, 0};
        p.push_constants_size = 4;
        p.push_constants_stage = GPU_STAGE_VERTEX;
        p.push_constants_binding = 1;
        const GpuPipeline pipe = gpu_make_pipeline(&p);
        const GpuPipelineRecord* r = gpu_pipeline_record(gpu_pipeline_bits(pipe));
        EXPECT_TRUE(r && r->pipeline_state);
        if (r && r->pipeline_state) d3d12_shim_name_pipeline(r->pipeline_state, name);
        return pipe;
    }

    void SetUp() override {
        GpuDrawTest::SetUp();
        GpuRenderTargetDesc t = target_desc(8, 2, GPU_TEXTURE_FORMAT_RGBA32F);
        target = gpu_make_render_target(&t);
        u8 bytes[64];
        for (u32 i = 0; i < sizeof bytes; ++i) bytes[i] = (u8)(i * 3);
        GpuBufferDesc b = {};
        b.type = GPU_BUFFER_STORAGE;
        b.size = sizeof bytes;
        b.stride = 16;
        b.data = bytes;
        data = gpu_make_buffer(&b);
        const u16 index_data[6] = {0, 1, 2, 2, 1, 3};
        b.type = GPU_BUFFER_INDEX;
        b.size = sizeof index_data;
        b.stride = 2;
        b.data = index_data;
        indices = gpu_make_buffer(&b);
    }
    void TearDown() override {
        d3d12_shim_register_draw_program("draw_program_test", nullptr, nullptr);
        GpuDrawTest::TearDown();
    }

    // One pass on the target drawing with `pipe`: indexed draws with push constant 40 + i and first
    // instance i, then one plain draw.
    void record(GpuPipeline pipe, u32 indexed_draws) {
        gpu_begin_frame();
        const GpuPassDesc pass = pass_desc(target);
        gpu_begin_pass(&pass);
        gpu_apply_pipeline(pipe);
        f32 matrix[16];
        for (u32 i = 0; i < 16; ++i) matrix[i] = (f32)i + 0.5f;
        gpu_apply_uniform_data(0, matrix, sizeof matrix);
        GpuBindings b = {};
        b.index_buffer = indices;
        b.srv_buffer_count = 1;
        b.srv_buffers[0] = data;
        gpu_apply_bindings(&b);
        for (u32 i = 0; i < indexed_draws; ++i) {
            const u32 word = 40 + i;
            gpu_set_push_constants(&word, 4);
            gpu_draw_indexed(3, 1, 3, i);
        }
        gpu_draw(3, 2);
        gpu_end_pass();
        const GpuReadRegion whole = {0, 0, 0, 0};
        gpu_queue_render_target_read(target, &whole);
        gpu_end_frame();
    }
};

TEST_F(GpuShimDrawProgramTest, ExecutedDrawsOfANamedStateRunItsProgramWithTheirArgumentsAndAttachments) {
    d3d12_shim_register_draw_program("draw_program_test", program, this);
    const GpuPipeline pipe = make_pipeline("draw_program_test");
    record(pipe, 3);
    ASSERT_EQ(seen.size(), 4u);
    for (u32 i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const D3d12ShimDraw& d = seen[i].draw;
        EXPECT_EQ(d.indexed, 1u);
        EXPECT_EQ(d.count, 3u);
        EXPECT_EQ(d.instances, 1u);
        EXPECT_EQ(d.first, 3u);
        EXPECT_EQ(d.first_instance, i);
        ASSERT_GE(d.push_count, 1u);
        EXPECT_EQ(d.push[0], 40 + i);
        EXPECT_EQ(d.index_format, (u32)DXGI_FORMAT_R16_UINT);
        const u16 expected_indices[3] = {0, 1, 2};
        ASSERT_EQ(seen[i].indices.size(), 6u);
        EXPECT_EQ(memcmp(seen[i].indices.data(), expected_indices, 6), 0);
        ASSERT_EQ(seen[i].uniform.size(), 16u);
        f32 first[4];
        memcpy(first, seen[i].uniform.data(), 16);
        EXPECT_EQ(first[0], 0.5f);
        EXPECT_EQ(first[3], 3.5f);
        ASSERT_EQ(seen[i].buffer.size(), 32u);
        EXPECT_EQ(seen[i].buffer[31], 93);
        EXPECT_EQ(d.target_count, 1u);
        EXPECT_EQ(d.targets[0].width, 8u);
        EXPECT_EQ(d.targets[0].height, 2u);
        EXPECT_EQ(d.targets[0].format, (u32)DXGI_FORMAT_R32G32B32A32_FLOAT);
        EXPECT_NE(d.depth.texels, nullptr);
    }
    // The plain draw: not indexed, its vertex count, instances and first instance.
    const D3d12ShimDraw& plain = seen[3].draw;
    EXPECT_EQ(plain.indexed, 0u);
    EXPECT_EQ(plain.count, 3u);
    EXPECT_EQ(plain.instances, 2u);
    EXPECT_EQ(plain.first_instance, 0u);
    EXPECT_EQ(plain.index_buffer.bytes, nullptr);

    // The texels the program wrote are the target's: the read-back returns them.
    std::vector<f32> out(8 * 2 * 4, -1.0f);
    u32 w = 0, h = 0;
    ASSERT_EQ(gpu_read_render_target_result(target, out.data(), out.size() * 4, &w, &h), 1);
    ASSERT_EQ(w, 8u);
    EXPECT_EQ(out[1 * 4 + 0], 41.0f);
    EXPECT_EQ(out[2 * 4 + 0], 42.0f);
    EXPECT_EQ(out[2 * 4 + 1], 2.0f);
    EXPECT_EQ(out[5 * 4 + 0], 0.0f);  // cleared, never drawn
    // The plain draw kept the last push constant (42) and wrote texel 0.
    EXPECT_EQ(out[0], 42.0f);
}

TEST_F(GpuShimDrawProgramTest, DrawsOfUnnamedOrUnregisteredStatesStayRecordedOnly) {
    const GpuPipeline unnamed = make_pipeline(nullptr);
    record(unnamed, 2);
    EXPECT_TRUE(seen.empty());
    // Named, but the name's program is a compute program only: draws do not run it.
    d3d12_shim_register_program("draw_program_test", [](const D3d12ShimDispatch*, void*) {}, nullptr);
    const GpuPipeline named = make_pipeline("draw_program_test");
    record(named, 1);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(trace("DrawIndexedInstanced").size(), 3u);
    // Registering the draw program keeps the compute one; removing the draw program keeps the entry.
    d3d12_shim_register_draw_program("draw_program_test", program, this);
    record(named, 1);
    EXPECT_EQ(seen.size(), 2u);
    d3d12_shim_register_draw_program("draw_program_test", nullptr, nullptr);
    record(named, 1);
    EXPECT_EQ(seen.size(), 2u);
    d3d12_shim_register_program("draw_program_test", nullptr, nullptr);
}

}  // namespace
