// Uniform data on the stand-in: the per-frame chains and the frame uniform block table.
#include <string.h>

#include <string>
#include <vector>

#include "engine/gpu/gpu_frame.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_uniform.h"
#include "gpu_test_support.h"

namespace {

// The fixture checks the start-up log line, so every test begins with an 8 MB first uniform block
// per frame slot. TearDown fails any test that left errors in the shim and prints the first of
// them.
struct GpuUniformTest : ::testing::Test {
    GpuDevice* d = nullptr;
    void SetUp() override {
        LogCapture log;
        d = gpu_test_start(1, 1);
        ASSERT_NE(d, nullptr);
        EXPECT_TRUE(log.has("gpu", "D3D12: uniform chain 8 MB per frame to start"));
    }
    void TearDown() override { EXPECT_EQ(d3d12_shim_error_count(), 0u) << d3d12_shim_error(0); }
};

// Each 100-byte request is rounded up to a 256-byte step, so the three uploads land at offsets 0,
// 256 and 512, and the recorded 16-byte upload comes next at 768.
TEST_F(GpuUniformTest, UploadsAreCarvedAt256ByteSteps) {
    gpu_begin_frame();
    for (u32 i = 0; i < 3; ++i) {
        // The 9s are sentinels, so the checks prove the call writes both outputs.
        u32 block = 9, offset = 9;
        u8* p = (u8*)gpu_upload_uniforms(100, &block, &offset);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(block, 0u);
        EXPECT_EQ(offset, 256u * i);
        EXPECT_EQ(p, d->uniform_chains[d->frame_slot].blocks[0].cpu + offset);
    }
    GpuUniformBinding b = {};
    void* cpu = nullptr;
    // The binding stores offset, size and the frame index; gpu_apply_uniforms later uses that
    // frame to ignore bindings made in an earlier frame.
    gpu_upload_uniforms_record(&b, 16, &cpu);
    EXPECT_EQ(b.offset, 768u);
    EXPECT_EQ(b.size, 16u);
    EXPECT_EQ(b.frame, d->frame_index);
    gpu_end_frame();
    // The next frame's slot starts again at its first block.
    gpu_begin_frame();
    u32 block = 9, offset = 9;
    gpu_upload_uniforms(4, &block, &offset);
    EXPECT_EQ(offset, 0u);
    gpu_end_frame();
}

// The 100 bytes take offset 0 to 256 of the 8 MB block, so a 9 MB request no longer fits and a
// second block of 16 MB, twice the first, is added. The next 10-byte upload then starts at 9 MB in
// block 1, which is already on a 256-byte step.
TEST_F(GpuUniformTest, TheChainGrowsByDoublingAndStopsAtItsLimits) {
    gpu_begin_frame();
    LogCapture log;
    u32 block = 0, offset = 0;
    gpu_upload_uniforms(100, &block, &offset);
    ASSERT_NE(gpu_upload_uniforms(9u << 20, &block, &offset), nullptr);
    EXPECT_EQ(block, 1u);
    EXPECT_EQ(offset, 0u);
    const GpuUniformChain* c = &d->uniform_chains[d->frame_slot];
    EXPECT_EQ(c->blocks[1].size, 16u << 20);
    EXPECT_TRUE(log.has("gpu", "D3D12: uniform chain of frame slot 0 grows by 16 MB"));
    gpu_upload_uniforms(10, &block, &offset);  // later uploads go on in block 1
    EXPECT_EQ(block, 1u);
    EXPECT_EQ(offset, (9u << 20));

    block = offset = 77;
    // One byte over 1 GB is refused before any block is made, and the outputs keep the 77 that was
    // written into them.
    EXPECT_EQ(gpu_upload_uniforms(0x40000001u, &block, &offset), nullptr);
    EXPECT_EQ(block, 77u);
    EXPECT_TRUE(log.has("gpu", "gpu_upload_uniforms: uniform block of 1 GB failed, 1073741825 bytes dropped"));
    // Fourteen more blocks fill the chain; the next request that fits none of them is dropped.
    for (u32 i = 0; i < 14; ++i) ASSERT_NE(gpu_upload_uniforms(0x40000000u, &block, &offset), nullptr) << i;
    // Blocks 0 and 1 plus the fourteen 1 GB blocks make 16, the count the next log line names as
    // full.
    EXPECT_EQ(c->count, 16u);
    EXPECT_EQ(gpu_upload_uniforms(0x40000000u, &block, &offset), nullptr);
    EXPECT_TRUE(log.has("gpu", "gpu_upload_uniforms: uniform chain full (16 blocks), 1073741824 bytes dropped"));
    gpu_end_frame();
}

// A 100-byte block takes 112 bytes of shadow space, its size rounded up to 16. Registering the
// same id again with a larger size keeps 100 and only logs. Blocks 1 to 63 take 16 bytes each
// after the first 112, so block 63 starts at 112 + 62 x 16 = 1104.
TEST_F(GpuUniformTest, FrameBlocksTakeShadowSpaceUntilTheTableIsFull) {
    const GpuFrameUniformBlocks* t = &d->frame_uniforms;
    LogCapture log;
    gpu_register_frame_uniform_block(0xABCD, 100);
    EXPECT_EQ(t->count, 1u);
    EXPECT_EQ(t->used, 112u);
    gpu_register_frame_uniform_block(0xABCD, 200);
    EXPECT_TRUE(log.has("gpu", "gpu_register_frame_uniform_block: block abcd grew from 100 to 200 bytes; larger values bind per draw"));
    EXPECT_EQ(t->blocks[0].size, 100u);
    EXPECT_EQ(t->count, 1u);
    for (u32 i = 1; i < 64; ++i) gpu_register_frame_uniform_block(0x1000 + i, 16);
    EXPECT_EQ(t->count, 64u);
    EXPECT_EQ(t->blocks[63].offset, 112u + 62 * 16);
    // The table holds 64 blocks, so a 65th id is not added.
    gpu_register_frame_uniform_block(0x9999, 16);
    EXPECT_EQ(t->count, 64u);
    EXPECT_TRUE(log.has("gpu", "gpu_register_frame_uniform_block: table full, block 9999 binds per draw"));
}

// The first two blocks use 65520 + 16 = 65536 bytes, so even a 1-byte third block is refused with
// the same "table full" message while the count is only 2.
TEST_F(GpuUniformTest, ABlockThatNoLongerFitsTheShadowAreaIsRefused) {
    gpu_register_frame_uniform_block(1, 65536 - 16);
    gpu_register_frame_uniform_block(2, 16);
    LogCapture log;
    gpu_register_frame_uniform_block(3, 1);
    EXPECT_EQ(d->frame_uniforms.count, 2u);
    EXPECT_TRUE(log.has("gpu", "gpu_register_frame_uniform_block: table full, block 3 binds per draw"));
}

// Binding uploads to the slots of the current graphics pipeline, with frame-block reuse.
struct GpuUniformBindTest : GpuUniformTest {
    // A 64-byte shader blob that starts with the DXBC tag and carries its own size at byte 24; the
    // remaining bytes stay zero.
    u8 vs[64] = {'D', 'X', 'B', 'C'};
    GpuPipeline pipeline = {};
    void SetUp() override {
        GpuUniformTest::SetUp();
        const u32 size = sizeof vs;
        memcpy(vs + 24, &size, 4);
        static GpuPipelineDesc desc;
        memset(&desc, 0, sizeof desc);
        desc.vs_code = vs;
        // Slot 2 carries id 0xABCD, which the tests register as a frame block, and slot 5 carries
        // 0x1234, which stays per-draw; the recorded views show slot 2 binding root parameter 0
        // and slot 5 binding root parameter 1.
        desc.uniform_blocks.items[0] = {GPU_STAGE_VERTEX, 64, 2, 0, 0xABCD};  // a frame block
        desc.uniform_blocks.items[1] = {GPU_STAGE_VERTEX, 64, 5, 0, 0x1234};  // a per-draw block
        desc.uniform_blocks.count = 2;
        pipeline = gpu_make_pipeline(&desc);
        ASSERT_NE(gpu_pipeline_bits(pipeline), 0u);
    }
    void TearDown() override {
        gpu_destroy_pipeline(pipeline);
        GpuUniformTest::TearDown();
    }
    // The CBV lines recorded since the last clear.
    std::vector<std::string> views() {
        // Keeps only the recorded commands that start with the CBV call; rfind at position 0 is a
        // prefix test.
        std::vector<std::string> out;
        for (u32 i = 0; i < d3d12_shim_recorded_count(); ++i)
            if (std::string(d3d12_shim_recorded(i)).rfind("SetGraphicsRootConstantBufferView", 0) == 0) out.push_back(d3d12_shim_recorded(i));
        return out;
    }
};

// Worked trace: the first slot-2 upload ends at offset 64. The identical second call binds the
// same address without uploading, so the offset stays 64. The changed byte forces an upload at
// 256, giving 320. The two slot-5 uploads land at 512 and 768, giving 832.
TEST_F(GpuUniformBindTest, AFrameBlockUploadsOncePerContentAndFrame) {
    gpu_register_frame_uniform_block(0xABCD, 64);
    u8 data[64] = {1, 2, 3};
    gpu_begin_frame();
    gpu_apply_pipeline(pipeline);
    // Cleared after the pipeline is applied, so views() holds only the binds made by the uniform
    // calls below.
    d3d12_shim_clear_recorded();
    const u64 base = d->uniform_chains[d->frame_slot].blocks[0].gpu_address;
    gpu_apply_uniform_data(2, data, 64);
    gpu_apply_uniform_data(2, data, 64);  // reused: no second upload
    EXPECT_EQ(d->uniform_offset, 64u);
    data[63] = 9;
    gpu_apply_uniform_data(2, data, 64);  // one byte changed: uploaded again
    EXPECT_EQ(d->uniform_offset, 256u + 64u);
    gpu_apply_uniform_data(5, data, 64);  // no frame block: always uploaded
    gpu_apply_uniform_data(5, data, 64);
    EXPECT_EQ(d->uniform_offset, 768u + 64u);
    const std::vector<std::string> want = {
        "SetGraphicsRootConstantBufferView 0 " + std::to_string(base),
        "SetGraphicsRootConstantBufferView 0 " + std::to_string(base),
        "SetGraphicsRootConstantBufferView 0 " + std::to_string(base + 256),
        "SetGraphicsRootConstantBufferView 1 " + std::to_string(base + 512),
        "SetGraphicsRootConstantBufferView 1 " + std::to_string(base + 768),
    };
    EXPECT_EQ(views(), want);
    GpuUniformBinding kept = {};
    void* cpu = nullptr;
    gpu_upload_uniforms_record(&kept, 16, &cpu);
    gpu_end_frame();

    // Reuse does not carry over to the next frame: the same content is uploaded again at offset 0
    // of that frame's chain, ending at 64.
    gpu_begin_frame();  // the next frame uploads the same content again
    gpu_apply_pipeline(pipeline);
    d3d12_shim_clear_recorded();
    gpu_apply_uniform_data(2, data, 64);
    EXPECT_EQ(d->uniform_offset, 64u);
    EXPECT_EQ(views().size(), 1u);
    gpu_apply_uniforms(2, kept);  // a binding from an earlier frame binds nothing
    gpu_apply_uniforms(7, kept);
    EXPECT_EQ(views().size(), 1u);
    gpu_end_frame();
}

TEST_F(GpuUniformBindTest, SlotsOutsideThePipelineOrRangeBindNothing) {
    gpu_begin_frame();
    GpuUniformBinding b = {};
    void* cpu = nullptr;
    gpu_upload_uniforms_record(&b, 16, &cpu);
    d3d12_shim_clear_recorded();
    gpu_apply_uniforms(2, b);  // no pipeline applied yet
    gpu_apply_pipeline(pipeline);
    d3d12_shim_clear_recorded();
    gpu_apply_uniforms(3, b);  // the shader declares no block at b3
    LogCapture log;
    gpu_apply_uniforms(32, b);
    EXPECT_TRUE(gpu_log_has_prefix(log, "gpu_apply_uniforms: slot 32 out of range (max 32)"));
    EXPECT_EQ(views().size(), 0u);
    // A nonzero compute pipeline turns the graphics call into an assert. EXPECT_DEATH runs it in a
    // child process, so the parent must reset the field itself before gpu_end_frame.
    d->current_compute_pipeline = 0x180000000ull;
    EXPECT_DEATH(gpu_apply_uniforms(2, b),
                 rx("assert triggered: gpu_apply_uniforms called with compute pipeline active - use gpu_apply_compute_uniforms instead"));
    d->current_compute_pipeline = 0;
    gpu_end_frame();
}

// The lookup returns 255 for a slot with no frame block. Registering slot 5's id later gives it
// the next table index, and the record's stamp moves to the table's new count. Slot 0 is not
// declared by the pipeline and stays at 255.
TEST_F(GpuUniformBindTest, ABlockRegisteredLaterIsPickedUpAtTheNextUse) {
    GpuPipelineRecord* r = gpu_pipeline_record(gpu_pipeline_bits(pipeline));
    const u32 before = d->frame_uniforms.count;
    EXPECT_EQ(gpu_pipeline_frame_block_slot(r, 5), 255);
    gpu_register_frame_uniform_block(0x1234, 64);
    EXPECT_EQ(gpu_pipeline_frame_block_slot(r, 5), (u8)before);
    EXPECT_EQ(r->frame_block_stamp, before + 1);
    EXPECT_EQ(gpu_pipeline_frame_block_slot(r, 0), 255);
}

}  // namespace
