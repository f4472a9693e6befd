// Graphics and compute pipelines: root signatures derived from descriptors, pipeline state
// descriptions, apply, state, destroy and the failure paths.
#include "engine/gpu/gpu_pipeline.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "engine/gpu/gpu_frame.h"
#include "engine/gpu/gpu_frame_stats.h"
#include "engine/gpu/gpu_texture_formats.h"
#include "gpu_test_support.h"

namespace {

// A DXBC container of 64 bytes: "DXBC" with its total size at byte 24.
struct Dxbc {
    u8 bytes[64] = {'D', 'X', 'B', 'C'};
    // The constructor writes the total size, 64, at byte 24, so a pipeline given this code with a
    // zero length takes 64 bytes as its length.
    Dxbc() {
        const u32 size = sizeof bytes;
        memcpy(bytes + 24, &size, 4);
    }
};
static Dxbc g_pipeline_vs, g_pipeline_fs, g_pipeline_cs;

struct GpuPipelineTest : ::testing::Test {
    GpuDevice* d = nullptr;
    GpuPipelineDesc desc;
    GpuComputePipelineDesc cdesc;
    // The device is started, then both descriptors are zeroed and given only shader code, so each
    // test sets just the fields it examines.
    void SetUp() override {
        d = gpu_test_start(0, 0);
        ASSERT_NE(d, nullptr);
        memset(&desc, 0, sizeof desc);
        desc.vs_code = g_pipeline_vs.bytes;
        desc.fs_code = g_pipeline_fs.bytes;
        memset(&cdesc, 0, sizeof cdesc);
        cdesc.cs_code = g_pipeline_cs.bytes;
    }
    // Every test ends by checking that the shim recorded no API errors; on failure the first error
    // is printed.
    void TearDown() override { EXPECT_EQ(d3d12_shim_error_count(), 0u) << d3d12_shim_error(0); }
    // These helpers follow a handle to its record and then to the shim's stored copies of the root
    // signature and graphics pipeline descriptions.
    const GpuPipelineRecord* rec(GpuPipeline p) { return gpu_pipeline_record(gpu_pipeline_bits(p)); }
    const D3D12_ROOT_SIGNATURE_DESC* root(GpuPipeline p) { return d3d12_shim_root_signature_desc(rec(p)->root_signature); }
    const D3D12_GRAPHICS_PIPELINE_STATE_DESC* state(GpuPipeline p) {
        return d3d12_shim_graphics_state_desc(rec(p)->pipeline_state);
    }
    // Appends one binding at the next free index and increases count; space and array_size default
    // to 0.
    void add_texture(u32 stage, u32 reg, u32 mode, u32 space = 0, u32 array_size = 0) {
        GpuTextureBindingDesc* t = &desc.texture_bindings.items[desc.texture_bindings.count++];
        *t = {};
        t->stage = stage;
        t->texture_binding = reg;
        t->bind_mode = mode;
        t->register_space = space;
        t->array_size = array_size;
    }
    // Joins every recorded command with a trailing ';', so a whole command sequence can be
    // compared as one string.
    std::string recorded() {
        std::string all;
        for (u32 i = 0; i < d3d12_shim_recorded_count(); ++i) all += std::string(d3d12_shim_recorded(i)) + ";";
        return all;
    }
};

TEST_F(GpuPipelineTest, UniformBlocksTakeRootParametersInOrderAndIndexTheirSlots) {
    const u32 regs[] = {0, 1, 4};
    // Each block is 64 bytes at register r; its last field, 100 + r, is what ends up in
    // slot_name_hash.
    for (u32 r : regs) desc.uniform_blocks.items[desc.uniform_blocks.count++] = {GPU_STAGE_VERTEX_FRAGMENT, 64, r, 0, 100 + r};
    const GpuPipeline p = gpu_make_pipeline(&desc);
    ASSERT_NE(gpu_pipeline_bits(p), 0u);
    EXPECT_EQ(gpu_pipeline_bits(p), 0x100000000ull);
    EXPECT_EQ(gpu_pipeline_state(p), (u32)GPU_PIPELINE_READY);
    // Registers 0, 1 and 4 take root parameters 0, 1 and 2 in declaration order. slot_root maps
    // each of the eight b registers to its parameter, or to -1 when unused.
    const i32 want[8] = {0, 1, -1, -1, 2, -1, -1, -1};
    for (u32 i = 0; i < 8; ++i) EXPECT_EQ(rec(p)->slot_root[i], want[i]) << i;
    // The block at b4 was given 100 + 4 = 104.
    EXPECT_EQ(rec(p)->slot_name_hash[4], 104u);
    EXPECT_EQ(rec(p)->slot_frame_block[4], 255);
    EXPECT_EQ(rec(p)->frame_block_stamp, 0xFFFFFFFFu);
    const D3D12_ROOT_SIGNATURE_DESC* rs = root(p);
    ASSERT_EQ(rs->NumParameters, 3u);
    EXPECT_EQ(rs->pParameters[2].ParameterType, (u32)D3D12_ROOT_PARAMETER_TYPE_CBV);
    EXPECT_EQ(rs->pParameters[2].Descriptor.ShaderRegister, 4u);
    EXPECT_EQ(rs->Flags, (u32)D3D12_ROOT_SIGNATURE_FLAG_ALLOW_INPUT_ASSEMBLER_INPUT_LAYOUT);
    gpu_destroy_pipeline(p);
}

TEST_F(GpuPipelineTest, TextureTablesWithoutTheHeapShareOneVisibility) {
    // Without has_srv_heap, each texture gets its own single-descriptor table, and all tables
    // share one visibility: ALL when the stages differ or a binding covers both, otherwise the one
    // stage.
    struct Case { u32 stages[2]; u32 count; u32 visibility; } cases[] = {
        {{GPU_STAGE_VERTEX, GPU_STAGE_FRAGMENT}, 2, D3D12_SHADER_VISIBILITY_ALL},
        {{GPU_STAGE_FRAGMENT, GPU_STAGE_FRAGMENT}, 2, D3D12_SHADER_VISIBILITY_PIXEL},
        {{GPU_STAGE_VERTEX, 0}, 1, D3D12_SHADER_VISIBILITY_VERTEX},
        {{GPU_STAGE_VERTEX_FRAGMENT, 0}, 1, D3D12_SHADER_VISIBILITY_ALL},
    };
    for (const Case& c : cases) {
        // count is reset each case so that tables from earlier cases do not pile up.
        desc.texture_bindings.count = 0;
        for (u32 i = 0; i < c.count; ++i) add_texture(c.stages[i], i, GPU_TEX_BIND_SINGLE);
        const GpuPipeline p = gpu_make_pipeline(&desc);
        ASSERT_NE(gpu_pipeline_bits(p), 0u);
        const D3D12_ROOT_SIGNATURE_DESC* rs = root(p);
        ASSERT_EQ(rs->NumParameters, c.count);
        for (u32 i = 0; i < c.count; ++i) {
            EXPECT_EQ(rs->pParameters[i].ShaderVisibility, c.visibility) << c.stages[0];
            EXPECT_EQ(rs->pParameters[i].DescriptorTable.pDescriptorRanges[0].NumDescriptors, 1u);
            EXPECT_EQ(rec(p)->texture_root[i], (i32)i);
        }
        gpu_destroy_pipeline(p);
    }
}

TEST_F(GpuPipelineTest, TheHeapGivesBindlessTablesAndMovesSamplersToSpaceTwo) {
    // With the heap, a BINDLESS binding becomes a 512-descriptor table from t0 in space 2. A
    // SINGLE binding keeps its own register (t7), and the bindless array lands in space 3, with
    // space 4 following it.
    desc.has_srv_heap = 1;
    add_texture(GPU_STAGE_FRAGMENT, 0, GPU_TEX_BIND_BINDLESS);
    add_texture(GPU_STAGE_FRAGMENT, 7, GPU_TEX_BIND_SINGLE, 1);
    add_texture(GPU_STAGE_FRAGMENT, 0, GPU_TEX_BIND_BINDLESS_ARRAY, 3);
    desc.sampler_bindings.items[0] = {GPU_STAGE_FRAGMENT, GPU_SAMPLER_LINEAR, 0, 0};
    desc.sampler_bindings.items[1] = {GPU_STAGE_FRAGMENT, GPU_SAMPLER_NEAREST, 0, 5};  // same register once in space 2
    desc.sampler_bindings.items[2] = {GPU_STAGE_VERTEX, GPU_SAMPLER_ANISO, 1, 0};
    desc.sampler_bindings.count = 3;
    const GpuPipeline p = gpu_make_pipeline(&desc);
    ASSERT_NE(gpu_pipeline_bits(p), 0u);
    const D3D12_ROOT_SIGNATURE_DESC* rs = root(p);
    ASSERT_EQ(rs->NumParameters, 4u);  // bindless, single, space 3, space 4
    const D3D12_DESCRIPTOR_RANGE* r0 = rs->pParameters[0].DescriptorTable.pDescriptorRanges;
    EXPECT_EQ(r0->NumDescriptors, 512u);
    EXPECT_EQ(r0->BaseShaderRegister, 0u);
    EXPECT_EQ(r0->RegisterSpace, 2u);
    EXPECT_EQ(rs->pParameters[0].ShaderVisibility, (u32)D3D12_SHADER_VISIBILITY_PIXEL);
    EXPECT_EQ(rs->pParameters[1].DescriptorTable.pDescriptorRanges[0].BaseShaderRegister, 7u);
    EXPECT_EQ(rs->pParameters[2].DescriptorTable.pDescriptorRanges[0].RegisterSpace, 3u);
    EXPECT_EQ(rs->pParameters[3].DescriptorTable.pDescriptorRanges[0].RegisterSpace, 4u);
    // The bindless entries point at parameters 0, 2 and 3, and the fourth is unused (-1). The
    // single texture was the second binding added, so texture_root[1] is 1.
    const i32 bindless[4] = {0, 2, 3, -1};
    for (u32 i = 0; i < 4; ++i) EXPECT_EQ(rec(p)->bindless_root[i], bindless[i]) << i;
    EXPECT_EQ(rec(p)->texture_root[1], 1);
    EXPECT_TRUE(rec(p)->uses_space3);
    ASSERT_EQ(rs->NumStaticSamplers, 2u);  // the duplicate is skipped, the first kept
    // Static samplers are placed in space 2 whatever their own space field says; the LINEAR one at
    // s0 is kept.
    EXPECT_EQ(rs->pStaticSamplers[0].RegisterSpace, 2u);
    EXPECT_EQ(rs->pStaticSamplers[0].Filter, (u32)D3D12_FILTER_MIN_MAG_MIP_LINEAR);
    EXPECT_EQ(rs->pStaticSamplers[1].ShaderVisibility, (u32)D3D12_SHADER_VISIBILITY_VERTEX);
    EXPECT_EQ(rs->pStaticSamplers[1].MaxAnisotropy, 8u);
    // The anisotropic sampler gets MaxAnisotropy 8, and MaxLOD is FLT_MAX, so no mip level is
    // clamped away.
    EXPECT_EQ(rs->pStaticSamplers[1].MaxLOD, 3.402823466e38f);
    gpu_destroy_pipeline(p);
}

TEST_F(GpuPipelineTest, ThePipelineStateFollowsTheFixedFunctionFields) {
    // The float bias is truncated to an integer: 2.9 becomes 2, and the -2.9 further down becomes
    // -2.
    desc.depth_bias = 2.9f;
    desc.slope_scaled_depth_bias = 1.5f;
    desc.color_attachment_count = 3;
    desc.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
    desc.color_formats[1] = GPU_TEXTURE_FORMAT_R8;
    desc.color_formats[2] = GPU_TEXTURE_FORMAT_RG8;
    desc.independent_blend = 1;
    // Write masks keep only the low four bits, and zero means all channels: 16 becomes 0, 0
    // becomes 15 and 6 stays 6.
    desc.color_write_mask[0] = 16;
    desc.color_write_mask[1] = 0;
    desc.color_write_mask[2] = 6;
    desc.depth_format = GPU_DEPTH_FORMAT_D16_UNORM;
    desc.depth_write = 1;
    desc.depth_compare = GPU_COMPARE_LESS;
    desc.primitive = GPU_PRIMITIVE_LINES;
    desc.vertex_layout.stride = 20;
    desc.vertex_layout.attrs.items[0] = {GPU_VERTEX_FORMAT_FLOAT3, 0, 0};
    desc.vertex_layout.attrs.items[1] = {GPU_VERTEX_FORMAT_FLOAT2, 12, 3};
    desc.vertex_layout.attrs.count = 2;
    desc.vs_code_len = 0;  // the container's 64 bytes
    desc.fs_code_len = 40;  // a given length stands
    GpuPipeline p = gpu_make_pipeline(&desc);
    ASSERT_NE(gpu_pipeline_bits(p), 0u);
    const D3D12_GRAPHICS_PIPELINE_STATE_DESC* s = state(p);
    EXPECT_EQ(s->RasterizerState.DepthBias, 2);
    EXPECT_EQ(s->RasterizerState.SlopeScaledDepthBias, 1.5f);
    EXPECT_EQ(s->BlendState.RenderTarget[0].RenderTargetWriteMask, 0);
    EXPECT_EQ(s->BlendState.RenderTarget[1].RenderTargetWriteMask, 15);
    EXPECT_EQ(s->BlendState.RenderTarget[2].RenderTargetWriteMask, 6);
    EXPECT_EQ(s->NumRenderTargets, 3u);
    EXPECT_EQ(s->RTVFormats[0], DXGI_FORMAT_R16G16B16A16_FLOAT);
    EXPECT_EQ(s->RTVFormats[1], DXGI_FORMAT_R8_UNORM);
    EXPECT_EQ(s->DSVFormat, DXGI_FORMAT_UNKNOWN);  // no depth test, whatever the format says
    EXPECT_EQ(s->DepthStencilState.DepthWriteMask, (u32)D3D12_DEPTH_WRITE_MASK_ALL);
    EXPECT_EQ(s->DepthStencilState.DepthFunc, (u32)D3D12_COMPARISON_FUNC_LESS);
    EXPECT_EQ(s->PrimitiveTopologyType, (u32)D3D12_PRIMITIVE_TOPOLOGY_TYPE_LINE);
    EXPECT_EQ(s->InputLayout.NumElements, 2u);
    EXPECT_EQ(s->VS.BytecodeLength, 64u);
    EXPECT_EQ(s->PS.BytecodeLength, 40u);
    EXPECT_EQ(s->SampleDesc.Count, 1u);
    // LINES sets the line topology type in the pipeline state and stores the line-list topology
    // that apply passes to IASetPrimitiveTopology.
    EXPECT_EQ(rec(p)->topology, (u32)D3D_PRIMITIVE_TOPOLOGY_LINELIST);
    EXPECT_EQ(rec(p)->vertex_stride, 20u);
    gpu_destroy_pipeline(p);

    // No colour attachments: one target in the swap chain's format, none with writes disabled.
    memset(&desc, 0, sizeof desc);
    // With only a vertex shader, the pixel shader length is 0. With depth_test set and no
    // depth_format, the DSV format falls back to D32_FLOAT.
    desc.vs_code = g_pipeline_vs.bytes;
    desc.depth_bias = -2.9f;
    desc.depth_test = 1;
    p = gpu_make_pipeline(&desc);
    EXPECT_EQ(state(p)->NumRenderTargets, 1u);
    EXPECT_EQ(state(p)->RTVFormats[0], d->swap_chain_view_format);
    EXPECT_EQ(state(p)->RasterizerState.DepthBias, -2);
    EXPECT_EQ(state(p)->DSVFormat, DXGI_FORMAT_D32_FLOAT);
    EXPECT_EQ(state(p)->PS.BytecodeLength, 0u);
    gpu_destroy_pipeline(p);
    // Disabling colour writes drops even the default swap-chain target.
    desc.color_write_disabled = 1;
    p = gpu_make_pipeline(&desc);
    EXPECT_EQ(state(p)->NumRenderTargets, 0u);
    gpu_destroy_pipeline(p);
}

TEST_F(GpuPipelineTest, ApplyBindsOnceAndWritesZeroRootConstants) {
    // Six bytes round up to two 32-bit root constants.
    desc.push_constants_size = 6;
    desc.push_constants_binding = 3;
    desc.has_srv_heap = 1;
    add_texture(GPU_STAGE_FRAGMENT, 0, GPU_TEX_BIND_BINDLESS);
    const GpuPipeline p = gpu_make_pipeline(&desc);
    ASSERT_NE(gpu_pipeline_bits(p), 0u);
    EXPECT_EQ(root(p)->pParameters[rec(p)->push_root].Constants.Num32BitValues, 2u);
    gpu_begin_frame();
    d3d12_shim_clear_recorded();
    // First apply order: pipeline state, root signature, topology (4 is the default triangle
    // list), then the bindless table at parameter 0, then each push-constant word at parameter 1
    // written as zero.
    gpu_apply_pipeline(p);
    EXPECT_EQ(recorded(),
              "SetPipelineState;SetGraphicsRootSignature;IASetPrimitiveTopology 4;SetGraphicsRootDescriptorTable 0;"
              "SetGraphicsRoot32BitConstant 1 0 0;SetGraphicsRoot32BitConstant 1 0 1;");
    EXPECT_EQ(d->current_pipeline, gpu_pipeline_bits(p));
    EXPECT_TRUE(d->pipeline_ready);
    d3d12_shim_clear_recorded();
    // Applying the pipeline that is already current records nothing.
    gpu_apply_pipeline(p);
    EXPECT_EQ(d3d12_shim_recorded_count(), 0u);
    gpu_apply_pipeline(GpuPipeline{5, 7});  // unusable: the current pipeline is cleared
    EXPECT_EQ(d3d12_shim_recorded_count(), 0u);
    EXPECT_EQ(d->current_pipeline, 0u);
    EXPECT_FALSE(d->pipeline_ready);
    gpu_end_frame();
    gpu_destroy_pipeline(p);
}

TEST_F(GpuPipelineTest, ComputeRootSignaturesAndTaggedHandles) {
    cdesc.has_srv_heap = 1;
    // Root parameters follow this order: uniform b2 → 0, UAV → 1, SRV → 2, storage-texture table →
    // 3, heap → 4.
    cdesc.uniform_blocks.items[0] = {GPU_STAGE_COMPUTE, 16, 2, 0, 0};
    cdesc.uniform_blocks.count = 1;
    cdesc.uav_buffers.items[0] = {GPU_STAGE_COMPUTE, 1, 0, 4, 0};
    cdesc.uav_buffers.items[1] = {GPU_STAGE_COMPUTE, 2, 1, 4, 0};
    cdesc.uav_buffers.count = 2;
    cdesc.storage_textures.items[0] = {0, 0, {1, 0}, 0};
    cdesc.storage_textures.items[1] = {3, 0, {1, 0}, 1};
    cdesc.storage_textures.count = 2;
    const GpuComputePipeline c = gpu_make_compute_pipeline(&cdesc);
    // The compute handle differs from the graphics handle 0x100000000 only in bit 31, so read as a
    // graphics handle it is FAILED.
    EXPECT_EQ(c, 0x0000000180000000ull);
    EXPECT_EQ(gpu_compute_pipeline_state(c), (u32)GPU_PIPELINE_READY);
    EXPECT_EQ(gpu_pipeline_state(GpuPipeline{(u32)c, (u32)(c >> 32)}), (u32)GPU_PIPELINE_FAILED);
    const GpuComputePipelineRecord* r = gpu_compute_pipeline_record(c);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->slot_root[2], 0);
    EXPECT_EQ(r->uav_root[1], 1);
    EXPECT_EQ(r->srv_root[2], 2);
    EXPECT_EQ(r->storage_root, 3);
    EXPECT_EQ(r->bindless_root[0], 4);
    const D3D12_ROOT_SIGNATURE_DESC* rs = d3d12_shim_root_signature_desc(r->root_signature);
    ASSERT_EQ(rs->NumParameters, 5u);
    // Both storage textures share one table, packed one after the other: the second is at u3 with
    // offset 1.
    const D3D12_ROOT_DESCRIPTOR_TABLE* st = &rs->pParameters[3].DescriptorTable;
    ASSERT_EQ(st->NumDescriptorRanges, 2u);
    EXPECT_EQ(st->pDescriptorRanges[1].BaseShaderRegister, 3u);
    EXPECT_EQ(st->pDescriptorRanges[1].OffsetInDescriptorsFromTableStart, 1u);
    const D3D12_DESCRIPTOR_RANGE* heap = rs->pParameters[4].DescriptorTable.pDescriptorRanges;
    EXPECT_EQ(heap->NumDescriptors, 512u);
    EXPECT_EQ(heap->BaseShaderRegister, 0u);
    EXPECT_EQ(heap->RegisterSpace, 2u);
    // Visibility 0 is D3D12_SHADER_VISIBILITY_ALL for every compute parameter.
    for (u32 i = 0; i < rs->NumParameters; ++i) EXPECT_EQ(rs->pParameters[i].ShaderVisibility, 0u);

    // Both pools hand out slot 0 generation 1; the tag keeps them apart.
    const GpuPipeline g = gpu_make_pipeline(&desc);
    EXPECT_EQ(gpu_pipeline_bits(g), 0x100000000ull);
    EXPECT_EQ(gpu_compute_pipeline_state(gpu_pipeline_bits(g)), (u32)GPU_PIPELINE_FAILED);
    // Destroying through the wrong kind of handle asserts and aborts, rather than logging a
    // warning as an invalid handle does.
    EXPECT_DEATH(gpu_destroy_pipeline(GpuPipeline{(u32)c, (u32)(c >> 32)}),
                 rx("assert triggered: gpu_destroy_pipeline called with compute pipeline - use gpu_destroy_compute_pipeline instead"));
    EXPECT_DEATH(gpu_destroy_compute_pipeline(gpu_pipeline_bits(g)),
                 rx("assert triggered: gpu_destroy_compute_pipeline called with graphics pipeline - use gpu_destroy_pipeline instead"));
    // Destroying the compute pipeline leaves the graphics pipeline g in the other pool ready.
    gpu_destroy_compute_pipeline(c);
    EXPECT_EQ(gpu_compute_pipeline_state(c), (u32)GPU_PIPELINE_FAILED);
    EXPECT_EQ(gpu_pipeline_state(g), (u32)GPU_PIPELINE_READY);
    gpu_destroy_pipeline(g);
}

TEST_F(GpuPipelineTest, InvalidHandlesWarnAndDestroyedPipelinesLeaveNothingBehind) {
    // Baselines are taken first, so the counts can be checked against them after the make and
    // destroy.
    const u32 live_objects = d3d12_shim_live_objects();
    const u32 live_pipelines = gpu_frame_stats_state()->live_pipelines;
    const GpuPipeline p = gpu_make_pipeline(&desc);
    EXPECT_EQ(gpu_frame_stats_state()->live_pipelines, live_pipelines + 1);
    gpu_destroy_pipeline(p);
    EXPECT_EQ(gpu_frame_stats_state()->live_pipelines, live_pipelines);
    EXPECT_EQ(gpu_pipeline_state(p), (u32)GPU_PIPELINE_FAILED);
    for (u32 i = 0; i < 4; ++i) {  // the deferred releases run when the frame slots come round
        gpu_begin_frame();
        gpu_end_frame();
    }
    EXPECT_EQ(d3d12_shim_live_objects(), live_objects);
    LogCapture log;
    // A zero graphics handle, a zero compute handle and an already destroyed handle are each
    // refused with a warning; two of the prefixes are checked.
    gpu_destroy_pipeline(GpuPipeline{});
    gpu_destroy_compute_pipeline(0);
    gpu_destroy_pipeline(p);
    EXPECT_TRUE(gpu_log_has_prefix(log, "gpu_destroy_pipeline: invalid pipeline handle"));
    EXPECT_TRUE(gpu_log_has_prefix(log, "gpu_destroy_compute_pipeline: invalid pipeline handle"));
}

TEST_F(GpuPipelineTest, RefusedDescriptorsLogOneErrorAndLeakNothing) {
    const u32 live_objects = d3d12_shim_live_objects();
    LogCapture log;
    GpuPipelineDesc bad = desc;
    // Register 32 is refused before any API call.
    bad.uniform_blocks.items[0] = {GPU_STAGE_VERTEX, 16, 32, 0, 0};
    bad.uniform_blocks.count = 1;
    EXPECT_EQ(gpu_pipeline_bits(gpu_make_pipeline(&bad)), 0u);
    EXPECT_TRUE(gpu_log_has_prefix(log, "gpu_make_pipeline: 'unnamed' uniform register b 32 is outside 0..31"));
    bad = desc;
    bad.name = "sky";
    bad.push_constants_size = 260;  // 65 root words
    EXPECT_EQ(gpu_pipeline_bits(gpu_make_pipeline(&bad)), 0u);
    // 65 root words is over the D3D12 root-signature limit of 64 DWORDs, so serialization fails.
    EXPECT_TRUE(gpu_log_has_prefix(log, "gpu_make_pipeline: D3D12SerializeRootSignature failed"));
    bad = desc;
    // Thirty-two zero bytes with no length carry no DXBC magic, so the code is refused before any
    // API call.
    u8 not_dxbc[32] = {};
    bad.vs_code = not_dxbc;
    EXPECT_EQ(gpu_pipeline_bits(gpu_make_pipeline(&bad)), 0u);
    EXPECT_TRUE(gpu_log_has_prefix(log, "gpu_make_pipeline: shader code without a length is not a DXBC container"));
    // The shim is set to fail that call with E_OUTOFMEMORY, whose code 0x8007000e appears in hex
    // in the message.
    d3d12_shim_fail_call("ID3D12Device::CreateRootSignature", 1, E_OUTOFMEMORY);
    EXPECT_EQ(gpu_pipeline_bits(gpu_make_pipeline(&desc)), 0u);
    EXPECT_TRUE(gpu_log_has_prefix(log, "gpu_make_pipeline: CreateRootSignature failed (HRESULT: 0x8007000e)"));
    d3d12_shim_fail_call("ID3D12Device::CreateGraphicsPipelineState", 1, E_INVALIDARG);
    EXPECT_EQ(gpu_pipeline_bits(gpu_make_pipeline(&desc)), 0u);
    // This message prints the HRESULT in decimal: 2147942487 is 0x80070057, E_INVALIDARG.
    EXPECT_TRUE(gpu_log_has_prefix(log, "gpu_make_pipeline: CreateGraphicsPipelineState failed (HRESULT: 2147942487)"));
    d3d12_shim_fail_call("ID3D12Device::CreateComputePipelineState", 1, E_FAIL);
    EXPECT_EQ(gpu_make_compute_pipeline(&cdesc), 0u);
    EXPECT_TRUE(gpu_log_has_prefix(log, "gpu_make_compute_pipeline: CreateComputePipelineState failed"));
    GpuComputePipelineDesc cbad = cdesc;
    // A sampler at register 40 is outside 0..31 and is refused.
    cbad.sampler_bindings.items[0] = {GPU_STAGE_COMPUTE, 0, 40, 0};
    cbad.sampler_bindings.count = 1;
    EXPECT_EQ(gpu_make_compute_pipeline(&cbad), 0u);
    EXPECT_TRUE(gpu_log_has_prefix(log, "gpu_make_compute_pipeline: 'unnamed' sampler register s 40 is outside 0..31"));
    // After every refusal the live object count is back at its baseline, and neither pool holds a
    // record.
    EXPECT_EQ(d3d12_shim_live_objects(), live_objects);
    EXPECT_EQ(d->pipelines.count, 0u);
    EXPECT_EQ(d->compute_pipelines.count, 0u);
}

}  // namespace
