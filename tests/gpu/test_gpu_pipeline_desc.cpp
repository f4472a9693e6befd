// Pipeline descriptors: the Direct3D 12 values of their enumerations, the write-mask rules, depth
// bias truncation, the shader code length rule and the write-mask pre-pass.
#include "engine/gpu/gpu_pipeline_desc.h"

#include <gtest/gtest.h>

#include <string.h>

#include "gpu_test_support.h"

namespace {

// Checks the descriptor translation helpers without a device. It covers each
// enumeration-to-Direct3D table, with one input past its last value to pin the fallback. It also
// covers the static sampler values, colour write masks, depth bias and push constant words, how a
// shader code length is found, and how gpu_pipeline_normalize_write_masks marks render targets.
TEST(GpuPipelineDesc, EnumerationsMapToTheirDirect3DValues) {
    EXPECT_EQ(d3d12_shader_visibility(GPU_STAGE_VERTEX), 1u);
    EXPECT_EQ(d3d12_shader_visibility(GPU_STAGE_FRAGMENT), 5u);
    EXPECT_EQ(d3d12_shader_visibility(GPU_STAGE_VERTEX_FRAGMENT), 0u);
    EXPECT_EQ(d3d12_shader_visibility(GPU_STAGE_COMPUTE), 0u);
    const u32 compare[] = {5, 1, 3, 7, 2, 6, 4, 8, 5};  // the last: out of range gives GREATER
    for (u32 i = 0; i < 9; i++) EXPECT_EQ(d3d12_compare_func(i), compare[i]) << i;
    // Index 3 is past GpuCullMode's three values and gives the same as index 1.
    const u32 cull[] = {1, 3, 2, 3};
    for (u32 i = 0; i < 4; i++) EXPECT_EQ(d3d12_cull_mode(i), cull[i]) << i;
    // Index 3 is past the three topologies and gives the same as index 0 in both tables.
    const u32 type[] = {3, 2, 1, 3}, topo[] = {4, 2, 1, 4};
    for (u32 i = 0; i < 4; i++) {
        EXPECT_EQ(d3d12_primitive_topology_type(i), type[i]) << i;
        EXPECT_EQ(d3d12_primitive_topology(i), topo[i]) << i;
    }
    // Index 10 is past the ten blend factors and gives the same as index 1.
    const u32 blend[] = {1, 2, 3, 4, 5, 6, 9, 10, 7, 8, 2};
    for (u32 i = 0; i < 11; i++) EXPECT_EQ(d3d12_blend_factor(i), blend[i]) << i;
    // Index 3, past the three ops, gives the same as index 0.
    const u32 op[] = {1, 2, 3, 1};
    for (u32 i = 0; i < 4; i++) EXPECT_EQ(d3d12_blend_op(i), op[i]) << i;
    // Index 5, past the five vertex formats, gives the same as index 1.
    const u32 vfmt[] = {16, 6, 2, 42, 30, 6};
    for (u32 i = 0; i < 6; i++) EXPECT_EQ((u32)d3d12_vertex_format(i), vfmt[i]) << i;
    // Index 4, past the four depth formats, gives the same as index 0; a first argument of 0 gives
    // 0 for any format.
    const u32 dfmt[] = {40, 55, 45, 20, 40};
    for (u32 i = 0; i < 5; i++) {
        EXPECT_EQ((u32)d3d12_depth_stencil_format(1, i), dfmt[i]) << i;
        EXPECT_EQ((u32)d3d12_depth_stencil_format(0, i), 0u) << i;
    }
}

TEST(GpuPipelineDesc, SamplerTypesGiveTheirStaticSamplerValues) {
    struct Case { u32 type; u32 filter, address, aniso, cmp; } cases[] = {
        {GPU_SAMPLER_LINEAR, 0x15, 1, 1, 1},  {GPU_SAMPLER_NEAREST, 0, 1, 1, 1},
        {GPU_SAMPLER_DEPTH, 0x94, 1, 1, 5},   {GPU_SAMPLER_LINEAR_CLAMP, 0x15, 3, 1, 1},
        {GPU_SAMPLER_ANISO, 0x55, 1, 12, 1},  {GPU_SAMPLER_TYPE_COUNT, 0x15, 1, 1, 1},
    };
    for (const Case& c : cases) {
        // The 12 reaches only GPU_SAMPLER_ANISO; the other types keep 1, and
        // GPU_SAMPLER_TYPE_COUNT falls back to the linear sampler's values.
        GpuStaticSamplerValues v = d3d12_static_sampler_values(c.type, 12);
        EXPECT_EQ(v.filter, c.filter) << c.type;
        EXPECT_EQ(v.address, c.address) << c.type;
        EXPECT_EQ(v.max_anisotropy, c.aniso) << c.type;
        EXPECT_EQ(v.comparison, c.cmp) << c.type;
    }
}

TEST(GpuPipelineDesc, WriteMasksDepthBiasAndPushWords) {
    // With a first argument of 0, a mask of 0 means all four channels (15), and the 16 bit wins
    // over any channel bits, as 0x17 shows; with a first argument of 1, both masks tried give 0.
    EXPECT_EQ(d3d12_color_write_mask(0, 16), 0);
    EXPECT_EQ(d3d12_color_write_mask(0, 0), 15);
    EXPECT_EQ(d3d12_color_write_mask(0, 6), 6);
    EXPECT_EQ(d3d12_color_write_mask(0, 0x17), 0);
    EXPECT_EQ(d3d12_color_write_mask(1, 6), 0);
    EXPECT_EQ(d3d12_color_write_mask(1, 0), 0);
    // Depth bias is truncated toward zero, not rounded: ±2.9 becomes ±2.
    EXPECT_EQ(gpu_pipeline_depth_bias(2.9f), 2);
    EXPECT_EQ(gpu_pipeline_depth_bias(-2.9f), -2);
    // Six and eight bytes both give two words, which is consistent with rounding up to whole
    // 4-byte words.
    EXPECT_EQ(gpu_push_constant_words(6), 2u);
    EXPECT_EQ(gpu_push_constant_words(8), 2u);
    EXPECT_EQ(gpu_push_constant_words(0), 0u);
}

TEST(GpuPipelineDesc, CodeLengthComesFromTheContainerOnlyWhenItIsOne) {
    u8 dxbc[64] = {'D', 'X', 'B', 'C'};
    u32 size = 64;
    // The container's length field is the u32 at byte 24.
    memcpy(dxbc + 24, &size, 4);
    u32 len = 0;
    EXPECT_TRUE(gpu_shader_code_length("gpu_make_pipeline", dxbc, 0, &len));
    EXPECT_EQ(len, 64u);
    EXPECT_TRUE(gpu_shader_code_length("gpu_make_pipeline", dxbc, 40, &len));  // a given length stands
    EXPECT_EQ(len, 40u);

    LogCapture log;
    u8 small[32] = {'D', 'X', 'B', 'C'};
    size = 31;
    memcpy(small + 24, &size, 4);
    u8 other[32] = {'D', 'X', 'I', 'L', 0};
    size = 32;
    memcpy(other + 24, &size, 4);
    len = 7;
    EXPECT_FALSE(gpu_shader_code_length("gpu_make_pipeline", small, 0, &len));
    // A DXIL tag yields no length, whatever byte 24 holds.
    EXPECT_FALSE(gpu_shader_code_length("gpu_make_pipeline", other, 0, &len));
    EXPECT_FALSE(gpu_shader_code_length("gpu_make_compute_pipeline", nullptr, 0, &len));
    EXPECT_EQ(len, 7u);
    EXPECT_TRUE(gpu_log_has_prefix(log, "gpu_make_pipeline: shader code without a length"));
    EXPECT_TRUE(gpu_log_has_prefix(log, "gpu_make_compute_pipeline: shader code missing"));
}

TEST(GpuPipelineDesc, PrePassMarksUnwrittenAndUnchangedTargets) {
    static GpuPipelineDesc d;
    // Outputs 0 and 2 of three written: target 1 writes nothing, the others keep the shared mask.
    memset(&d, 0, sizeof d);
    d.color_attachment_count = 3;
    // Outputs 0 and 2 of the three attachments are written.
    d.fs_output_mask = 0x5;
    d.color_write_mask[0] = 6;
    d.blend.enabled = 1;
    d.blend.src_factor = GPU_BLEND_SRC_ALPHA;
    gpu_pipeline_normalize_write_masks(&d);
    EXPECT_TRUE(d.independent_blend);
    EXPECT_EQ(d.color_write_mask[0], 6);
    // 16 marks a target that gets no writes; d3d12_color_write_mask turns it into 0.
    EXPECT_EQ(d.color_write_mask[1], 16);
    EXPECT_EQ(d.color_write_mask[2], 6);
    EXPECT_EQ(d.color_write_mask[3], 0);
    // Once independent blending is on, each attachment's entry receives the shared blend state, as
    // attachment 2 shows.
    EXPECT_EQ(d.blend_attachments[2].src_factor, (u32)GPU_BLEND_SRC_ALPHA);

    // Blending ZERO/ONE/ADD leaves the single swap-chain target unchanged.
    memset(&d, 0, sizeof d);
    d.blend = {1, GPU_BLEND_ZERO, GPU_BLEND_ONE, GPU_BLEND_OP_ADD, GPU_BLEND_ZERO, GPU_BLEND_ONE, GPU_BLEND_OP_ADD};
    gpu_pipeline_normalize_write_masks(&d);
    EXPECT_TRUE(d.independent_blend);
    // The same 16 marker as for an unwritten target, here with a count of 0 standing for one
    // target.
    EXPECT_EQ(d.color_write_mask[0], 16);

    // Nothing to mark, or colour writes disabled: the descriptor stays as it was.
    memset(&d, 0, sizeof d);
    d.color_attachment_count = 2;
    gpu_pipeline_normalize_write_masks(&d);
    // An output mask of 0 marks nothing, even with two attachments.
    EXPECT_FALSE(d.independent_blend);
    d.color_write_disabled = 1;
    d.fs_output_mask = 1;
    gpu_pipeline_normalize_write_masks(&d);
    EXPECT_FALSE(d.independent_blend);
    // Target 1 gets no write from output mask 1, yet it stays 0 while colour writes are disabled.
    EXPECT_EQ(d.color_write_mask[1], 0);
}

}  // namespace
