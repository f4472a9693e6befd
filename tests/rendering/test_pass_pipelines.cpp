// Shader pipeline records (sharing by shader, variant and state; binding plans), descriptions per
// phase and target layout, override pipelines, view-pass variants and the draw-item order; also
// the geometry pool and blendshape system that renderer_init creates.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "engine/assets/asset_embedded.h"
#include "engine/assets/shader_variant_blob.h"
#include "engine/gpu/gpu_buffer.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_texture_formats.h"
#include "engine/rendering/materials/renderer_pipelines.h"
#include "engine/rendering/materials/renderer_shaders.h"
#include "engine/rendering/models/geometry.h"
#include "engine/rendering/renderer_features.h"
#include "lib/hash.h"
#include "renderer_test_support.h"

namespace {

// Tests the renderer's pipeline layer on renderers made by the fixture's init. builtin reads the
// reflection of an embedded forward shader variant into a GpuPipelineDesc, with back culling and
// depth test and write on. get classifies the description's binding roles and asks
// renderer_shader_record_get for a record keyed by the name hash, variant and flags. A new record
// is made when the name text, code bytes, variant, flags or depth-write state differ. Other tests
// pass descriptions through the per-phase and per-target functions, check override and view-pass
// pipelines against their caches, and cover the draw-item sort and what renderer_init creates.
struct PassPipelines : RendererFixture {
    // The reflection of an embedded forward variant.
    static GpuPipelineDesc builtin(const char* name) {
        // EXPECT_NE is used because gtest ASSERT macros need a void function; a missing shader
        // still fails the test.
        const ShaderVariantBlobAsset* blob = (const ShaderVariantBlobAsset*)embedded_shader_find(name, EMBEDDED_VARIANT_FORWARD);
        EXPECT_NE(blob, nullptr);
        // The state is zero-initialised, so only the culling and depth fields set below are
        // nonzero.
        ShaderPipelineStateBlob state = {};
        state.cull_mode = GPU_CULL_BACK;
        state.depth_test = 1;
        state.depth_write = 1;
        GpuPipelineDesc d;
        renderer_read_shader_reflection(blob, name, &state, &d);
        return d;
    }
    static u32 get(RendererState* r, GpuPipelineDesc d, u64 variant = 0, u32 flags = 0) {
        u32 srv[16], ub[12];
        // srv receives one role per storage buffer (room for 16) and ub one per uniform block
        // (room for 12); the same description is passed as both description arguments.
        renderer_classify_binding_roles(&d, srv, ub);
        return renderer_shader_record_get(r, fnv1a32_cstr(d.name), variant, &d, &d, flags, srv, ub);
    }
};

TEST_F(PassPipelines, RecordsAreSharedByShaderVariantAndState) {
    RendererState* r = init();
    u32 base = renderer_shader_record_count(r);
    GpuPipelineDesc d = builtin("standard_static");
    u32 a = get(r, d, 7);
    EXPECT_EQ(get(r, d, 7), a);  // another colour property is not part of the record
    GpuPipelineDesc no_write = d;
    no_write.depth_write = 0;
    // Changing only depth_write gives a separate record.
    u32 b = get(r, no_write, 7);
    EXPECT_NE(b, a);
    EXPECT_NE(get(r, d, 8), a);                               // another variant
    EXPECT_NE(get(r, d, RENDERER_OVERRIDE_VARIANT_KEY), a);   // overrides never share with materials
    EXPECT_NE(get(r, d, 7, 1), a);                            // the flags word (transparent) is state
    // Five new records: a, b, variant 8, the override key, and flags 1.
    EXPECT_EQ(renderer_shader_record_count(r), base + 5);
    const RendererShaderRecord* rec = renderer_shader_record(r, a);
    EXPECT_STREQ(rec->name, "standard_static");
    EXPECT_EQ(rec->variant_key, 7u);
    EXPECT_EQ(rec->depth_write, 1u);
    EXPECT_EQ(renderer_shader_record(r, b)->depth_write, 0u);
    // The record's block count matches the reflected uniform block count.
    EXPECT_EQ(rec->block_count, d.uniform_blocks.count);
    // The record keeps its own copy of name and code.
    EXPECT_NE(rec->desc_copy->name, d.name);
    EXPECT_STREQ(rec->desc_copy->name, "standard_static");
    EXPECT_NE(rec->desc_copy->vs_code, d.vs_code);
    EXPECT_EQ(memcmp(rec->desc_copy->vs_code, d.vs_code, d.vs_code_len), 0);
}

TEST_F(PassPipelines, SameNameHashWithOtherTextOrCodeGetsItsOwnRecord) {
    RendererState* r = init();
    GpuPipelineDesc d = builtin("standard_static");
    u32 srv[16], ub[12];
    renderer_classify_binding_roles(&d, srv, ub);
    u32 key = fnv1a32_cstr("standard_static");
    // The key is supplied by the caller, so the records below share a key but differ in text or
    // code.
    u32 a = renderer_shader_record_get(r, key, 0, &d, &d, 0, srv, ub);
    GpuPipelineDesc other = d;
    other.name = "standard_other";  // same caller key, other text
    EXPECT_NE(renderer_shader_record_get(r, key, 0, &other, &other, 0, srv, ub), a);
    std::vector<u8> code(d.vs_code, d.vs_code + d.vs_code_len);
    // One extra zero byte makes the code longer, so it no longer matches the stored code.
    code.push_back(0);
    GpuPipelineDesc longer = d;
    longer.vs_code = code.data();
    longer.vs_code_len = (u32)code.size();
    EXPECT_NE(renderer_shader_record_get(r, key, 0, &longer, &longer, 0, srv, ub), a);
    // Equal bytes at another address are the same code.
    std::vector<u8> same(d.vs_code, d.vs_code + d.vs_code_len);
    GpuPipelineDesc moved = d;
    moved.vs_code = same.data();
    // Only the code bytes are compared, not their address, so a copy of the same bytes finds the
    // existing record.
    EXPECT_EQ(renderer_shader_record_get(r, key, 0, &moved, &moved, 0, srv, ub), a);
}

TEST_F(PassPipelines, BindingPlanRolesAndSceneDepth) {
    RendererState* r = init();
    GpuPipelineDesc d = builtin("standard_static");
    d.texture_bindings.count = 3;
    // Three fragment bindings whose roles come from their name hashes: albedo (bindless) has role
    // 0, while scene_depth and final_canvas are single textures.
    d.texture_bindings.items[0] = GpuTextureBindingDesc{GPU_STAGE_FRAGMENT, 0, 0, 1, GPU_TEX_BIND_BINDLESS, 0, 0, fnv1a32_cstr("albedo")};
    d.texture_bindings.items[1] = GpuTextureBindingDesc{GPU_STAGE_FRAGMENT, 1, 0, 1, GPU_TEX_BIND_SINGLE, 1, 0, fnv1a32_cstr("scene_depth")};
    d.texture_bindings.items[2] = GpuTextureBindingDesc{GPU_STAGE_FRAGMENT, 2, 0, 1, GPU_TEX_BIND_SINGLE, 0, 0, fnv1a32_cstr("final_canvas")};
    const RendererShaderRecord* rec = renderer_shader_record(r, get(r, d, 99));
    EXPECT_EQ(rec->texture_count, 3u);
    EXPECT_EQ(rec->texture_roles[0], 0u);
    EXPECT_EQ(rec->texture_roles[1], (u32)RENDERER_TEXTURE_SCENE_DEPTH);
    EXPECT_EQ(rec->texture_roles[2], (u32)RENDERER_TEXTURE_FINAL_CANVAS);
    EXPECT_EQ(rec->texture_is_depth[1], 1u);
    EXPECT_EQ(rec->texture_bind_modes[0], (u8)GPU_TEX_BIND_BINDLESS);
    // A scene_depth binding marks the record as one that reads scene depth.
    EXPECT_EQ(rec->reads_scene_depth, 1u);
    // Storage buffers: buffer_count is one past the last with a role.
    u32 srv[16], ub[12];
    renderer_classify_binding_roles(&d, srv, ub);
    u32 last = 0;
    // The expected buffer_count is one past the last nonzero role, so roles {0, r, 0} give 2.
    for (u32 i = 0; i < d.srv_buffers.count && i < 16; ++i)
        if (srv[i]) last = i + 1;
    EXPECT_EQ(rec->buffer_count, last);
    EXPECT_GT(rec->buffer_count, 0u);
    for (u32 i = 0; i < rec->block_count; ++i) {
        EXPECT_EQ(rec->block_sizes[i], d.uniform_blocks.items[i].size);
        EXPECT_EQ(rec->block_roles[i], ub[i]);
    }
}

TEST_F(PassPipelines, TwelveUniformBlocksAreAcceptedThirteenStop) {
    RendererState* r = init();
    GpuPipelineDesc d = builtin("blit_simple");
    d.uniform_blocks.count = 12;
    // Twelve 16-byte fragment blocks, each with its own name hash.
    for (u32 i = 0; i < 12; ++i) d.uniform_blocks.items[i] = GpuUniformBlockDesc{GPU_STAGE_FRAGMENT, 16, i, 0, 1000 + i};
    u32 index = get(r, d);
    EXPECT_EQ(renderer_shader_record(r, index)->block_count, 12u);
    d.uniform_blocks.count = 13;
    d.uniform_blocks.items[12] = GpuUniformBlockDesc{GPU_STAGE_FRAGMENT, 16, 12, 0, 2000};
    // Without this change the lookup would return the twelve-block record and never reach the
    // block limit check.
    d.depth_write = 0;  // a new state, so no record matches
    EXPECT_DEATH(get(r, d), "assert triggered: renderer: 13 uniform blocks, max 12");
}

TEST_F(PassPipelines, ManyVertexStageBuffersOnlyWarn) {
    RendererState* r = init();
    GpuPipelineDesc d = builtin("blit_simple");
    d.srv_buffers.count = 9;
    // Nine vertex-stage storage buffers, one more than the limit named in the warning.
    for (u32 i = 0; i < 9; ++i) d.srv_buffers.items[i] = GpuStructuredBufferDesc{GPU_STAGE_VERTEX, i, 1, 4, 3000 + i};
    LogCapture log;
    u32 before = renderer_shader_record_count(r);
    get(r, d);
    // The record is still made; exceeding the limit only logs a warning.
    EXPECT_EQ(renderer_shader_record_count(r), before + 1);
    EXPECT_TRUE(log.has("rendering",
                        "shader blit_simple binds 9 vertex-stage SSBOs; WebGPU floor is 8 — this pipeline will fail on wasm until the "
                        "shader is reworked"));
}

// ---------------------------------------------------------------------------------------------
// Descriptions per phase

TEST_F(PassPipelines, ForwardPhasesHaveOneHdrAttachment) {
    RendererState* r = init();
    // All three HDR phases use one R11G11B10F colour attachment with a depth target, and only the
    // transparent phase blends.
    for (u32 phase : {RENDERER_PHASE_HDR_OPAQUE, RENDERER_PHASE_HDR_TRANSPARENT, RENDERER_PHASE_HDR_BACKGROUND}) {
        GpuPipelineDesc d = builtin("standard_static");
        renderer_pipeline_desc_for_phase(r, phase, &d);
        EXPECT_EQ(d.color_attachment_count, 1u) << phase;
        EXPECT_EQ(d.color_formats[0], (u32)GPU_TEXTURE_FORMAT_R11G11B10F);
        EXPECT_EQ(d.independent_blend, 0u);
        RendererPassTargetDesc t;
        renderer_phase_target_desc(&t, r, phase);
        EXPECT_EQ(t.color_count, 1u);
        EXPECT_EQ(t.has_depth, 1u);
        EXPECT_EQ(t.blend, phase == RENDERER_PHASE_HDR_TRANSPARENT ? 1u : 0u);
    }
}

TEST_F(PassPipelines, TransparentBlendingPerLayout) {
    display(1920, 1080);
    RendererInitDesc desc = {};
    desc.gbuffer_enabled = 1;
    desc.render_scale = 0.5f;  // upscaling: the TAAU layout
    RendererState* taau = init(desc);
    ASSERT_TRUE(taau->taau_enabled);
    GpuPipelineDesc d = builtin("standard_static");
    d.blend = GpuBlendState{1, GPU_BLEND_SRC_ALPHA, GPU_BLEND_ONE_MINUS_SRC_ALPHA, 0, GPU_BLEND_ONE, GPU_BLEND_ZERO, 0};
    // With these arguments the TAAU layout gives six colour attachments, and attachment 0 takes
    // the material's own blend.
    renderer_pipeline_desc_for_target(taau, &d, 1, 1, 1, 1);
    EXPECT_EQ(d.color_attachment_count, 6u);
    const u32 formats[6] = {GPU_TEXTURE_FORMAT_R11G11B10F, GPU_TEXTURE_FORMAT_RG16F, GPU_TEXTURE_FORMAT_RG8,
                            GPU_TEXTURE_FORMAT_R32F,       GPU_TEXTURE_FORMAT_R8,    GPU_TEXTURE_FORMAT_R11G11B10F};
    for (u32 i = 0; i < 6; ++i) EXPECT_EQ(d.color_formats[i], formats[i]) << i;
    EXPECT_EQ(d.independent_blend, 1u);
    EXPECT_EQ(memcmp(&d.blend_attachments[0], &d.blend, sizeof d.blend), 0);
    const GpuBlendState keep = {1, GPU_BLEND_ZERO, GPU_BLEND_ONE, GPU_BLEND_OP_ADD, GPU_BLEND_ZERO, GPU_BLEND_ONE, GPU_BLEND_OP_ADD};
    const GpuBlendState add = {1, GPU_BLEND_ONE, GPU_BLEND_ONE, GPU_BLEND_OP_ADD, GPU_BLEND_ONE, GPU_BLEND_ONE, GPU_BLEND_OP_ADD};
    // Attachments 1, 2, 3 and 5 use source factor zero and destination factor one, leaving their
    // targets unchanged; attachment 4 adds source to destination.
    for (u32 i : {1u, 2u, 3u, 5u}) EXPECT_EQ(memcmp(&d.blend_attachments[i], &keep, sizeof keep), 0) << i;
    EXPECT_EQ(memcmp(&d.blend_attachments[4], &add, sizeof add), 0);
    // A transparent draw in this layout writes no depth.
    EXPECT_EQ(d.depth_write, 0u);

    RendererInitDesc three = {};
    three.gbuffer_enabled = 1;
    RendererState* g = init(three);
    ASSERT_FALSE(g->taau_enabled);
    GpuPipelineDesc e = builtin("standard_static");
    // Without render scaling TAAU is off, which gives the three-attachment layout with RGBA8 in
    // the third slot.
    renderer_pipeline_desc_for_target(g, &e, 1, 0, 1, 0);
    EXPECT_EQ(e.color_attachment_count, 3u);
    EXPECT_EQ(e.color_formats[2], (u32)GPU_TEXTURE_FORMAT_RGBA8);
    EXPECT_EQ(e.blend_attachments[1].enabled, 0u);  // overwritten
    const GpuBlendState alpha_add = {1, GPU_BLEND_ZERO, GPU_BLEND_ONE, GPU_BLEND_OP_ADD, GPU_BLEND_ONE, GPU_BLEND_ONE, GPU_BLEND_OP_ADD};
    // The third attachment keeps its colour and adds the source alpha.
    EXPECT_EQ(memcmp(&e.blend_attachments[2], &alpha_add, sizeof alpha_add), 0);
}

TEST_F(PassPipelines, DepthPrimedLitPass) {
    RendererInitDesc desc = {};
    desc.depth_prepass = 1;
    RendererState* r = init(desc);
    ASSERT_TRUE(r->depth_primed_lit_pass);
    GpuPipelineDesc opaque = builtin("standard_static");
    renderer_pipeline_desc_for_phase(r, RENDERER_PHASE_HDR_OPAQUE, &opaque);
    // The lit pass after a depth prepass compares with GREATER_EQUAL rather than GREATER, so
    // fragments at exactly the primed depth still pass.
    EXPECT_EQ(opaque.depth_compare, (u32)GPU_COMPARE_GREATER_EQUAL);
    EXPECT_EQ(opaque.depth_write, 1u);  // keeps its own
    GpuPipelineDesc transparent = builtin("standard_static");
    renderer_pipeline_desc_for_phase(r, RENDERER_PHASE_HDR_TRANSPARENT, &transparent);
    // The transparent phase writes no depth even with a depth prepass.
    EXPECT_EQ(transparent.depth_write, 0u);
    // A material that is a cutout writes depth in the lit pass; others do not.
    GpuPipelineDesc cut = builtin("standard_static");
    renderer_pipeline_desc_for_target(r, &cut, 0, 0, 0, 1);
    EXPECT_EQ(cut.depth_write, 1u);
    GpuPipelineDesc plain = builtin("standard_static");
    renderer_pipeline_desc_for_target(r, &plain, 0, 0, 0, 0);
    // A non-cutout material in the primed lit pass tests depth with GREATER_EQUAL but does not
    // write it.
    EXPECT_EQ(plain.depth_write, 0u);
    EXPECT_EQ(plain.depth_compare, (u32)GPU_COMPARE_GREATER_EQUAL);
}

TEST_F(PassPipelines, PrepassWithNormalsAtFourSamples) {
    RendererInitDesc desc = {};
    desc.sample_count = 4;
    desc.gtao_enabled = 1;
    RendererState* r = init(desc);
    GpuPipelineDesc d = builtin("standard_static_depth_normal");
    renderer_pipeline_desc_for_phase(r, RENDERER_PHASE_DEPTH_PREPASS, &d);
    // With four samples and GTAO on, the prepass renders single-sampled into an RGBA8 normals
    // target with a D32 float depth.
    EXPECT_EQ(d.sample_count, 1u);
    EXPECT_EQ(d.color_attachment_count, 1u);
    EXPECT_EQ(d.color_formats[0], (u32)GPU_TEXTURE_FORMAT_RGBA8);
    EXPECT_EQ(d.color_write_disabled, 0u);
    RendererPassTargetDesc t;
    renderer_phase_target_desc(&t, r, RENDERER_PHASE_DEPTH_PREPASS);
    EXPECT_EQ(t.prepass_normals, 1u);
    EXPECT_EQ(t.sample_count, 1u);
    EXPECT_EQ(t.depth_format, (u32)GPU_DEPTH_FORMAT_D32_FLOAT);
    RendererPassTargetDesc bg;
    renderer_phase_target_desc(&bg, r, RENDERER_PHASE_HDR_BACKGROUND);
    EXPECT_NE(t.sample_count, bg.sample_count);  // the sky does not test against it
    // The main passes are not depth-primed.
    GpuPipelineDesc opaque = builtin("standard_static");
    renderer_pipeline_desc_for_phase(r, RENDERER_PHASE_HDR_OPAQUE, &opaque);
    EXPECT_EQ(opaque.depth_compare, (u32)GPU_COMPARE_GREATER);
    // The opaque pass keeps the four samples and the plain GREATER compare.
    EXPECT_EQ(opaque.sample_count, 4u);
}

TEST_F(PassPipelines, ShadowBackgroundAndOverlayPhases) {
    RendererState* r = init();
    GpuPipelineDesc s = builtin("standard_shadow");
    // A colour attachment is set first, to show that the shadow phase removes it.
    s.color_attachment_count = 1;
    renderer_pipeline_desc_for_phase(r, RENDERER_PHASE_SHADOW, &s);
    EXPECT_EQ(s.color_attachment_count, 0u);
    EXPECT_EQ(s.color_write_disabled, 1u);
    // Shadows disable depth clipping and write no colour.
    EXPECT_EQ(s.depth_clip_disable, 1u);
    EXPECT_EQ(s.depth_compare, (u32)GPU_COMPARE_GREATER);
    GpuPipelineDesc b = builtin("standard_static");
    renderer_pipeline_desc_for_phase(r, RENDERER_PHASE_HDR_BACKGROUND, &b);
    // The background phase turns off both the depth test and culling.
    EXPECT_EQ(b.depth_test, 0u);
    EXPECT_EQ(b.cull_mode, (u32)GPU_CULL_NONE);
    // Drawing to the swap chain, the overlay keeps the caller's formats.
    GpuPipelineDesc o = builtin("blit_simple");
    o.color_attachment_count = 2;
    o.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
    renderer_pipeline_desc_for_phase(r, RENDERER_PHASE_OVERLAY, &o);
    EXPECT_EQ(o.color_attachment_count, 2u);
    EXPECT_EQ(o.color_formats[0], (u32)GPU_TEXTURE_FORMAT_RGBA16F);
    // The overlay is forced to one sample.
    EXPECT_EQ(o.sample_count, 1u);
    // A vertex-stage texture marks the description bindless in the vertex shader.
    GpuPipelineDesc v = builtin("blit_simple");
    v.texture_bindings.count = 1;
    v.texture_bindings.items[0].stage = GPU_STAGE_VERTEX_FRAGMENT;
    renderer_pipeline_desc_for_phase(r, RENDERER_PHASE_AFTER_RESOLVE, &v);
    EXPECT_EQ(v.vs_uses_bindless, 1u);
    RendererPassTargetDesc t;
    renderer_phase_target_desc(&t, r, RENDERER_PHASE_AFTER_RESOLVE);
    // The sum checks that the after-resolve target has no colour, no samples and no depth.
    EXPECT_EQ(t.color_count + t.sample_count + t.has_depth, 0u);
}

// ---------------------------------------------------------------------------------------------
// Overrides, view passes and the draw order

TEST_F(PassPipelines, OverridePipelinesAreCachedPerSlot) {
    RendererState* r = init();
    GpuPipeline wire = renderer_make_override_pipeline(r, 5);
    EXPECT_NE(wire.gen, 0u);
    GpuPipeline again = renderer_make_override_pipeline(r, 5);
    // A second request for slot 5 returns the cached pipeline.
    EXPECT_EQ(gpu_pipeline_bits(wire), gpu_pipeline_bits(again));
    GpuPipeline normals = renderer_make_override_pipeline(r, 2);
    GpuPipeline lod = renderer_make_override_pipeline(r, 3);
    // Slots 2 and 3 share one pipeline, while overdraw (slot 4) has its own.
    EXPECT_EQ(gpu_pipeline_bits(normals), gpu_pipeline_bits(lod));
    GpuPipeline overdraw = renderer_make_override_pipeline(r, 4);
    EXPECT_NE(gpu_pipeline_bits(overdraw), gpu_pipeline_bits(wire));
    EXPECT_NE(gpu_pipeline_bits(overdraw), gpu_pipeline_bits(normals));
    // Any record behind the overdraw pipeline must use the override key, render to R16F and blend.
    for (u32 i = 0; i < renderer_shader_record_count(r); ++i) {
        const RendererShaderRecord* rec = renderer_shader_record(r, i);
        if (gpu_pipeline_bits(rec->pipeline) != gpu_pipeline_bits(overdraw)) continue;
        EXPECT_EQ(rec->variant_key, (u64)RENDERER_OVERRIDE_VARIANT_KEY);
        EXPECT_EQ(rec->desc_copy->color_formats[0], (u32)GPU_TEXTURE_FORMAT_R16F);
        EXPECT_EQ(rec->desc_copy->blend.enabled, 1u);
    }
    // Cached handles may be fetched inside the frame; new ones may not be made there.
    r->in_draw_frame = 1;
    EXPECT_EQ(gpu_pipeline_bits(renderer_make_override_pipeline(r, 5)), gpu_pipeline_bits(wire));
    // A fresh renderer has no cached slot-5 pipeline, so requesting one inside the frame asserts.
    RendererState* fresh = init();
    fresh->in_draw_frame = 1;
    EXPECT_DEATH(renderer_make_override_pipeline(fresh, 5), "assert triggered: renderer_make_override_pipeline: outside draw_frame");
}

TEST_F(PassPipelines, ViewPassVariantsAreKeyedByTarget) {
    RendererState* r = init();
    RendererViewPassTarget& v = r->pipelines->view_pass;
    // One RGBA8 colour target with a sample count of 0 and a D32 float depth.
    v = RendererViewPassTarget{1, {GPU_TEXTURE_FORMAT_RGBA8}, 0, 1, GPU_DEPTH_FORMAT_D32_FLOAT};
    GpuPipelineDesc d = builtin("standard_static");
    u32 record = get(r, d);
    GpuPipeline depth = renderer_view_depth_pipeline(r);
    GpuPipeline color = renderer_view_pass_pipeline(r, record, 0);
    // The last argument asks for the depth-only variant, which differs from the colour variant.
    GpuPipeline depth_only = renderer_view_pass_pipeline(r, record, 1);
    EXPECT_NE(gpu_pipeline_bits(color), gpu_pipeline_bits(depth_only));
    // Another pass with the same formats, samples (0 read as 1) and depth shares them.
    v.sample_count = 1;
    EXPECT_EQ(gpu_pipeline_bits(renderer_view_depth_pipeline(r)), gpu_pipeline_bits(depth));
    EXPECT_EQ(gpu_pipeline_bits(renderer_view_pass_pipeline(r, record, 0)), gpu_pipeline_bits(color));
    u64 key = renderer_view_pass_key(r, 2);
    // The key is the 64-bit FNV-1a hash of a twelve-word block built from argument 2 and the
    // target; the words not listed are zero.
    u32 words[12] = {2, 2, 1, 1, 1, GPU_DEPTH_FORMAT_D32_FLOAT, GPU_TEXTURE_FORMAT_RGBA8};
    EXPECT_EQ(key, fnv1a64(words, sizeof words));
    v.depth_format = GPU_DEPTH_FORMAT_D16_UNORM;
    EXPECT_NE(gpu_pipeline_bits(renderer_view_depth_pipeline(r)), gpu_pipeline_bits(depth));
    EXPECT_NE(gpu_pipeline_bits(renderer_view_pass_pipeline(r, record, 0)), gpu_pipeline_bits(color));
    // The record now holds three derived pipelines: the colour and depth-only variants at D32, and
    // the colour variant at D16.
    EXPECT_EQ(renderer_shader_record(r, record)->derived.count, 3u);
    GpuPipelineDesc filled = {};
    // Filling for the depth-only variant disables colour writes and takes the target's current D16
    // depth.
    renderer_view_pass_fill_target(r, &filled, 1);
    EXPECT_EQ(filled.color_write_disabled, 1u);
    EXPECT_EQ(filled.depth_format, (u32)GPU_DEPTH_FORMAT_D16_UNORM);
    EXPECT_EQ(filled.no_depth, 0u);
}

TEST_F(PassPipelines, DrawItemsSortByKeyThenInstance) {
    RendererState* r = init();
    // The items are given as (sort key, instance index); the expected order is (3, 9), (5, 2), (5,
    // 7), with the tie on key 5 broken by instance index.
    const RendererDrawItem items[3] = {{5, 7, 0}, {3, 9, 0}, {5, 2, 0}};
    RendererDrawItem sorted[3];
    EXPECT_EQ(renderer_sort_draw_items(items, sorted, 3, &r->allocator), 3u);
    const u64 keys[3] = {3, 5, 5};
    const u32 indexes[3] = {9, 2, 7};
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_EQ(sorted[i].sort_key, keys[i]);
        EXPECT_EQ(sorted[i].instance_index, indexes[i]);
    }
    // A count of zero sorts nothing and returns 0.
    EXPECT_EQ(renderer_sort_draw_items(items, sorted, 0, &r->allocator), 0u);
}

// ---------------------------------------------------------------------------------------------
// What renderer_init creates for the mesh Parts

TEST_F(PassPipelines, InitCreatesGeometryPoolAndBlendshapeSystem) {
    RendererInitDesc desc = {};
    // max_submeshes is set to a value other than the default.
    desc.max_submeshes = 77;
    RendererState* r = init(desc);
    ASSERT_NE(r->geometry, nullptr);
    ASSERT_NE(r->blendshapes, nullptr);
    EXPECT_STREQ(r->geometry->vertices.label, "renderer: geometry");
    EXPECT_NE(renderer_geometry_vertex_buffer(r), 0u);
    // The pool has separate vertex and index buffers, and both exist.
    EXPECT_NE(renderer_geometry_index_buffer(r), renderer_geometry_vertex_buffer(r));
    // The blendshape system's standby is the renderer's neutral storage block.
    EXPECT_EQ(r->blendshapes->standby, r->neutral_storage_block);
    // The vertex pool has offsets allocated as soon as init returns.
    EXPECT_EQ(r->geometry->vertices.offsets != nullptr, true);
}

}  // namespace
