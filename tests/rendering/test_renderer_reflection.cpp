// Shader variant reflection and binding roles: the reader's copy rules, the cooked reader's
// refusals, the classifier's tables, and every embedded variant against the roles the renderer
// gives its bindings.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "engine/assets/asset_embedded.h"
#include "engine/assets/shader_variant_blob.h"
#include "engine/gpu/gpu_pipeline_desc.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/materials/renderer_shaders.h"
#include "lib/allocator_arena_native.h"
#include "lib/hash.h"
#include "test_support.h"

namespace {

// A shader variant laid out by hand: the root record, then each array's elements.
struct VariantImage {
    // The buffer starts as a zeroed root record, and arrays are appended after it. The byte vector
    // stays editable through root() until finish copies it out.
    std::vector<u8> bytes = std::vector<u8>(sizeof(ShaderVariantBlobAsset), 0);
    // This holds the 16-byte aligned copy handed to the reader. It is replaced on every finish and
    // freed with the object.
    void* image = nullptr;
    ~VariantImage() { free(image); }
    ShaderVariantBlobAsset* root() { return (ShaderVariantBlobAsset*)bytes.data(); }
    template <typename T>
    void array(BlobArray ShaderVariantBlobAsset::*field, const std::vector<T>& items, const char* type) {
        // The element data starts at the next multiple of 8. For example, a 300-byte buffer places
        // the array at 304.
        u32 at = (u32)((bytes.size() + 7) & ~7u);
        bytes.resize(at + items.size() * sizeof(T), 0);
        if (!items.empty()) memcpy(&bytes[at], items.data(), items.size() * sizeof(T));
        // The field's address is taken after the resize, because growing the vector can move the
        // root record.
        BlobArray* a = &(root()->*field);
        u32 field_at = (u32)((u8*)a - bytes.data());
        // The offset is relative to the BlobArray field itself, not to the start of the blob, so
        // it can be negative or positive depending on where the field sits.
        a->offset = (i32)(at - field_at);
        a->size = (u32)(items.size() * sizeof(T));
        a->type_size = sizeof(T);
        // The reader compares this hash of the type name with what it expects. A mismatched name
        // is how the wrong-type case gets refused.
        a->typehash = fnv1a32_cstr(type);
    }
    const ShaderVariantBlobAsset* finish() {
        // The size is padded to 16 and then stored in the header as the asset size, so the
        // reader's bounds checks see the padded length.
        bytes.resize((bytes.size() + 15) & ~(size_t)15, 0);
        root()->header.asset_size = bytes.size();
        free(image);
        image = aligned_alloc(16, bytes.size());
        // The returned pointer is valid only until the next finish or destruction. Edits made
        // through root() after this call do not reach it.
        memcpy(image, bytes.data(), bytes.size());
        return (const ShaderVariantBlobAsset*)image;
    }
};

// Fields are given positionally in the struct's declared order. Names are stored only as their
// FNV-1a 32-bit hash, which is how every check in this file matches them.
GpuStructuredBufferDesc srv(u32 binding, const char* name) { return {GPU_STAGE_VERTEX, binding, 1, 4, fnv1a32_cstr(name)}; }
GpuUniformBlockDesc ub(u32 binding, const char* name, u32 size = 16) { return {GPU_STAGE_VERTEX_FRAGMENT, size, binding, 0, fnv1a32_cstr(name)}; }

// The vertex bytecode is present but has_vs is zero, so the reader must leave vs_code null.
// Storage buffers come back sorted by binding, and b1 and b2 share binding 2 but keep their input
// order.
TEST(ShaderReflection, ReadClearsTheDescriptionAndCopiesTheBindings) {
    VariantImage v;
    v.array(&ShaderVariantBlobAsset::vs_bytecode, std::vector<u8>{'D', 'X', 'B', 'C', 1, 2}, "u8");
    v.array(&ShaderVariantBlobAsset::fs_bytecode, std::vector<u8>{'D', 'X', 'B', 'C'}, "u8");
    v.array(&ShaderVariantBlobAsset::srv_buffers,
            std::vector<GpuStructuredBufferDesc>{srv(3, "c"), srv(1, "a"), srv(2, "b1"), srv(2, "b2")}, "GpuStructuredBufferDesc");
    v.array(&ShaderVariantBlobAsset::uniform_blocks, std::vector<GpuUniformBlockDesc>{ub(0, "_SceneParams", 720)}, "GpuUniformBlockDesc");
    v.array(&ShaderVariantBlobAsset::vertex_attrs, std::vector<GpuVertexAttr>{{GPU_VERTEX_FORMAT_FLOAT3, 0, 0}}, "GpuVertexAttr");
    v.root()->has_vs = 0;  // the vertex code is there but does not count
    v.root()->has_fs = 1;
    v.root()->vertex_stride = 12;
    v.root()->push_constants_size = 4;
    v.root()->push_constants_stage = GPU_STAGE_VERTEX_FRAGMENT;
    v.root()->push_constants_binding = 15;
    v.root()->push_constants_base_instance = 1;
    v.root()->has_srv_heap = 1;
    v.root()->fs_output_mask = 0x7;
    const ShaderVariantBlobAsset* blob = v.finish();

    GpuPipelineDesc desc;
    // Filling the description with 0x5A exposes any field the reader fails to reset. The expected
    // zeros and GPU_COMPARE_GREATER show the description is cleared to defaults first.
    memset(&desc, 0x5A, sizeof desc);
    // Cull mode, depth test and depth write come from this state record rather than from the blob.
    // The checks below expect front culling, depth test on and depth write off.
    ShaderPipelineStateBlob state = {GPU_CULL_FRONT, {}, 1, 0};
    renderer_read_shader_reflection(blob, "lit", &state, &desc);
    EXPECT_STREQ(desc.name, "lit");
    EXPECT_EQ(desc.depth_compare, (u32)GPU_COMPARE_GREATER);
    EXPECT_EQ(desc.color_attachment_count, 0u);
    EXPECT_EQ(desc.sample_count, 0u);
    EXPECT_EQ(desc.compile_async, 0u);
    EXPECT_EQ(desc.vs_code, nullptr);
    EXPECT_EQ(desc.vs_code_len, 0u);
    ASSERT_EQ(desc.fs_code_len, 4u);
    EXPECT_EQ(memcmp(desc.fs_code, "DXBC", 4), 0);
    EXPECT_EQ(desc.cull_mode, (u32)GPU_CULL_FRONT);
    EXPECT_EQ(desc.depth_test, 1u);
    EXPECT_EQ(desc.depth_write, 0u);
    ASSERT_EQ(desc.srv_buffers.count, 4u);
    const char* order[] = {"a", "b1", "b2", "c"};
    for (u32 i = 0; i < 4; ++i) EXPECT_EQ(desc.srv_buffers.items[i].name_hash, fnv1a32_cstr(order[i])) << i;
    EXPECT_EQ(desc.uniform_blocks.count, 1u);
    EXPECT_EQ(desc.uniform_blocks.items[0].size, 720u);
    EXPECT_EQ(desc.texture_bindings.count, 0u);
    EXPECT_EQ(desc.vertex_layout.stride, 12u);
    EXPECT_EQ(desc.vertex_layout.attrs.count, 1u);
    EXPECT_EQ(desc.push_constants_size, 4u);
    EXPECT_EQ(desc.push_constants_stage, (u32)GPU_STAGE_VERTEX_FRAGMENT);
    EXPECT_EQ(desc.push_constants_binding, 15u);
    EXPECT_EQ(desc.push_constants_base_instance, 1u);
    EXPECT_EQ(desc.has_srv_heap, 1u);
    EXPECT_EQ(desc.fs_output_mask, 0x7u);
}

// Each case breaks one array, and the refusal message names the element type, the entry count and
// the capacity. The capacities are 32 uniform blocks, 32 storage buffers, 16 samplers and 8 vertex
// attributes. A type mismatch and an out-of-bounds array both report 0 entries.
TEST(ShaderReflection, CookedVariantsThatCannotBeReadAreRefused) {
    struct Case { const char* what; std::string message; } cases[] = {
        {"too many blocks", "its GpuUniformBlockDesc array holds more entries than a pipeline description (33 entries, capacity 32)"},
        {"wrong type", "its GpuStructuredBufferDesc array has the wrong element type (0 entries, capacity 32)"},
        {"outside", "its GpuSamplerBindingDesc array lies outside the blob (0 entries, capacity 16)"},
        {"too many attributes", "its GpuVertexAttr array holds more entries than a pipeline description (9 entries, capacity 8)"},
    };
    for (const Case& c : cases) {
        VariantImage v;
        std::string what = c.what;
        if (what == "too many blocks") v.array(&ShaderVariantBlobAsset::uniform_blocks, std::vector<GpuUniformBlockDesc>(33), "GpuUniformBlockDesc");
        if (what == "wrong type") v.array(&ShaderVariantBlobAsset::srv_buffers, std::vector<GpuTextureBindingDesc>(1), "GpuTextureBindingDesc");
        if (what == "too many attributes") v.array(&ShaderVariantBlobAsset::vertex_attrs, std::vector<GpuVertexAttr>(9), "GpuVertexAttr");
        if (what == "outside") {
            v.array(&ShaderVariantBlobAsset::sampler_bindings, std::vector<GpuSamplerBindingDesc>(1), "GpuSamplerBindingDesc");
            // Pushing the offset 4096 bytes further places the sampler array past the end of the
            // blob.
            v.root()->sampler_bindings.offset += 4096;
        }
        const ShaderVariantBlobAsset* blob = v.finish();
        GpuPipelineDesc desc;
        // The 0x11 fill checks that a refused variant leaves the description untouched, rather
        // than half filled.
        memset(&desc, 0x11, sizeof desc);
        ShaderPipelineStateBlob state = {};
        LogCapture log;
        EXPECT_FALSE(renderer_read_cooked_shader_reflection(blob, v.bytes.size(), "cooked/shaders/bad_d3d12.kxa", "bad", &state, &desc));
        EXPECT_TRUE(log.has("rendering", "renderer_read_cooked_shader_reflection: cooked/shaders/bad_d3d12.kxa refused: " + c.message))
            << (log.count ? log.messages[0] : "");
        EXPECT_EQ(desc.uniform_blocks.count, 0x11111111u);  // untouched
    }
    VariantImage ok;
    // Exactly 32 uniform blocks is the capacity, so this one is accepted.
    ok.array(&ShaderVariantBlobAsset::uniform_blocks, std::vector<GpuUniformBlockDesc>(32), "GpuUniformBlockDesc");
    const ShaderVariantBlobAsset* blob = ok.finish();
    GpuPipelineDesc desc;
    ShaderPipelineStateBlob state = {};
    EXPECT_TRUE(renderer_read_cooked_shader_reflection(blob, ok.bytes.size(), "ok", "ok", &state, &desc));
    EXPECT_EQ(desc.uniform_blocks.count, 32u);
    LogCapture log;
    // A stated size of 100 bytes is smaller than the root record the message demands, so the read
    // is refused before any array is looked at.
    EXPECT_FALSE(renderer_read_cooked_shader_reflection(blob, 100, "short", "short", &state, &desc));
    EXPECT_TRUE(log.has("rendering", "renderer_read_cooked_shader_reflection: short is 100 bytes, a shader variant needs 256"));
}

// Each name in the tables maps to one role. Unknown storage buffers become MAT_SRV_EXTERNAL and
// unknown uniform blocks MAT_UB_NAMED, while a few name pairs share a role, such as _MaterialData
// and _MaterialDataFS.
TEST(ShaderReflection, ClassifierTables) {
    GpuPipelineDesc desc = {};
    const char* srv_names[] = {"_DrawData", "_InstanceIndices", "_VertexData", "_MaterialData", "_MaterialDataFS", "_Transforms",
                               "_BonePalette", "_BSData", "_BSWeights", "_ShadowIndices", "_ShadowDrawBuffer", "_Other"};
    const u32 srv_roles[] = {MAT_SRV_DRAW_DATA, MAT_SRV_INSTANCE_INDICES, MAT_SRV_VERTEX_DATA, MAT_SRV_MATERIAL_DATA, MAT_SRV_MATERIAL_DATA,
                             MAT_SRV_TRANSFORMS, MAT_SRV_BONE_DATA, MAT_SRV_BS_DATA, MAT_SRV_BS_WEIGHTS, MAT_SRV_SHADOW_INDICES,
                             MAT_SRV_SHADOW_INDICES, MAT_SRV_EXTERNAL};
    desc.srv_buffers.count = 20;
    for (u32 i = 0; i < 20; ++i) desc.srv_buffers.items[i] = srv(i, i < 12 ? srv_names[i] : "_DrawData");
    const char* ub_names[] = {"_SceneParams", "_SceneParamsFS", "_ShadowPassParams", "_DrawParams", "_FinalParams", "_KxLighting", "_KxFogInput"};
    const u32 ub_roles[] = {MAT_UB_SCENE, MAT_UB_SCENE, MAT_UB_SHADOW_PASS, MAT_UB_DRAW_PARAMS, MAT_UB_FINAL, MAT_UB_LIGHTING, MAT_UB_NAMED};
    desc.uniform_blocks.count = 13;
    for (u32 i = 0; i < 13; ++i) desc.uniform_blocks.items[i] = ub(i, i < 7 ? ub_names[i] : "_SceneParams");
    u32 srv_sem[MATERIAL_SRV_SEMANTICS], ub_sem[MATERIAL_UB_SEMANTICS + 1];
    memset(srv_sem, 0xFF, sizeof srv_sem);
    // Slot 777 is a guard one past the end of the role array, used to check that writes stop at
    // MATERIAL_UB_SEMANTICS.
    ub_sem[MATERIAL_UB_SEMANTICS] = 777;
    renderer_classify_binding_roles(&desc, srv_sem, ub_sem);
    for (u32 i = 0; i < 12; ++i) EXPECT_EQ(srv_sem[i], srv_roles[i]) << srv_names[i];
    for (u32 i = 12; i < 16; ++i) EXPECT_EQ(srv_sem[i], (u32)MAT_SRV_DRAW_DATA);
    for (u32 i = 0; i < 7; ++i) EXPECT_EQ(ub_sem[i], ub_roles[i]) << ub_names[i];
    EXPECT_EQ(ub_sem[MATERIAL_UB_SEMANTICS], 777u);  // a 13th block gets no role
    // With no storage buffers and one block, the classifier must reset slots beyond each count to
    // NONE, instead of keeping the roles from the previous call.
    desc.srv_buffers.count = 0;
    desc.uniform_blocks.count = 1;
    renderer_classify_binding_roles(&desc, srv_sem, ub_sem);
    EXPECT_EQ(srv_sem[0], (u32)MAT_SRV_NONE);
    EXPECT_EQ(ub_sem[1], (u32)MAT_UB_NONE);
}

// The material form: the roles land in the description's own arrays, from the pipeline given
// (not the description's), stale roles are cleared, and no renderer is needed.
TEST(ShaderReflection, ClassifyBindingsFillsTheMaterialDescription) {
    // Every role starts at 99, so the test proves stale entries are overwritten with NONE. The
    // description's own pipeline lists _DrawData only, to show it is ignored.
    MaterialDesc* m = (MaterialDesc*)calloc(1, sizeof(MaterialDesc));
    m->pipeline.srv_buffers.count = 1;
    m->pipeline.srv_buffers.items[0] = srv(0, "_DrawData");
    for (u32& role : m->srv_semantics) role = 99;
    for (u32& role : m->ub_semantics) role = 99;
    GpuPipelineDesc pipeline = {};
    pipeline.srv_buffers.count = 3;
    pipeline.srv_buffers.items[0] = srv(0, "_VertexData");
    pipeline.srv_buffers.items[1] = srv(1, "_BSWeights");
    pipeline.srv_buffers.items[2] = srv(2, "_Splines");
    pipeline.uniform_blocks.count = 2;
    pipeline.uniform_blocks.items[0] = ub(0, "_KxLighting");
    pipeline.uniform_blocks.items[1] = ub(1, "_KxWindInput");
    renderer_classify_bindings(nullptr, m, &pipeline);
    const u32 srv_want[] = {MAT_SRV_VERTEX_DATA, MAT_SRV_BS_WEIGHTS, MAT_SRV_EXTERNAL};
    for (u32 i = 0; i < MATERIAL_SRV_SEMANTICS; ++i) EXPECT_EQ(m->srv_semantics[i], i < 3 ? srv_want[i] : (u32)MAT_SRV_NONE) << i;
    const u32 ub_want[] = {MAT_UB_LIGHTING, MAT_UB_NAMED};
    for (u32 i = 0; i < MATERIAL_UB_SEMANTICS; ++i) EXPECT_EQ(m->ub_semantics[i], i < 2 ? ub_want[i] : (u32)MAT_UB_NONE) << i;
    free(m);
}

// The block sizes the renderer fills, by name.
u32 renderer_block_size(u32 hash) {
    struct Size { const char* name; u32 size; } sizes[] = {
        {"_SceneParams", 720}, {"_KxLighting", 1328}, {"_FinalParams", 240}, {"_DrawParams", 16}, {"_ShadowPassParams", 336},
    };
    for (const Size& s : sizes)
        if (fnv1a32_cstr(s.name) == hash) return s.size;
    return 0;
}

// Every embedded variant must be reachable by its name and variant, read without refusal, and meet
// the renderer's stride, draw-data, block-size and role rules.
TEST(ShaderReflection, EveryEmbeddedVariantClassifiesToTheRendererRoles) {
    const u32 draw_data = fnv1a32_cstr("_DrawData");
    std::set<std::string> names;
    for (u32 i = 0; i < embedded_shader_count(); ++i) {
        const EmbeddedShader* e = embedded_shader_at(i);
        names.insert(e->name);
        const ShaderVariantBlobAsset* blob = (const ShaderVariantBlobAsset*)e->get();
        EXPECT_EQ(embedded_shader_find(e->name, e->variant), blob);
        std::string label = std::string(e->name) + "/" + std::to_string(e->variant);
        GpuPipelineDesc desc;
        ShaderPipelineStateBlob state = {};
        ASSERT_TRUE(renderer_read_cooked_shader_reflection(blob, blob->header.asset_size, e->name, e->name, &state, &desc)) << label;
        u32 srv_sem[MATERIAL_SRV_SEMANTICS], ub_sem[MATERIAL_UB_SEMANTICS];
        renderer_classify_binding_roles(&desc, srv_sem, ub_sem);
        b32 instance_layout = 0, has_draw_data = 0;
        for (u32 b = 0; b < desc.srv_buffers.count; ++b) {
            // A variant counts as using the instance layout if any buffer is classified as
            // instance or shadow indices. Such variants must also bind _DrawData.
            instance_layout |= srv_sem[b] == MAT_SRV_INSTANCE_INDICES || srv_sem[b] == MAT_SRV_SHADOW_INDICES;
            has_draw_data |= desc.srv_buffers.items[b].name_hash == draw_data;
            // The instance layout reads 32-bit words; draw records are 64 bytes, bone matrices 48.
            u32 stride = desc.srv_buffers.items[b].element_stride;
            // Draw data must have a 64-byte stride and bone data a 48-byte stride. External
            // buffers are compared with their own stride, so they always pass, and every other
            // role needs 4.
            u32 want = srv_sem[b] == MAT_SRV_DRAW_DATA ? 64 : srv_sem[b] == MAT_SRV_BONE_DATA ? 48 : srv_sem[b] == MAT_SRV_EXTERNAL ? stride : 4;
            EXPECT_EQ(stride, want) << label;
        }
        EXPECT_TRUE(has_draw_data || !instance_layout) << label;
        for (u32 b = 0; b < desc.uniform_blocks.count; ++b) {
            u32 size = renderer_block_size(desc.uniform_blocks.items[b].name_hash);
            // When the renderer does not fill a block, its size is compared with itself, so only
            // the renderer-filled blocks are constrained. Every block must still get a role.
            EXPECT_EQ(desc.uniform_blocks.items[b].size, size ? size : desc.uniform_blocks.items[b].size) << label;
            EXPECT_NE(ub_sem[b], (u32)MAT_UB_NONE) << label;
        }
        // A variant has no vertex code exactly when it is a compute variant.
        EXPECT_EQ(desc.vs_code_len == 0, blob->has_cs != 0) << label;
    }
    // These shader names must appear among the embedded variants.
    for (const char* name : {"grade_lut_bake", "blit_simple", "scene_copy", "standard_static_depth", "standard_static_depth_normal",
                             "standard_shadow", "shadow_clear", "shadow_restore", "view_mode_composite", "view_overdraw", "view_wireframe",
                             "view_surface", "gizmos_grid", "gizmos_grid_inf", "standard_static", "standard_skinned",
                             "standard_blendshape_gbuffer", "standard_final", "standard_final_fx"})
        EXPECT_TRUE(names.count(name)) << name;
    for (const char* name : {"standard_static", "standard_skinned", "standard_blendshape_gbuffer"})
        for (u32 variant = 0; variant < 3; ++variant) EXPECT_NE(embedded_shader_find(name, variant), nullptr) << name << variant;
    // standard_final has no TAAU variant, so the lookup returns null instead of falling back to
    // another variant.
    EXPECT_EQ(embedded_shader_find("standard_final", EMBEDDED_VARIANT_TAAU), nullptr);
    // An index equal to the count is out of range and returns null.
    EXPECT_EQ(embedded_shader_at(embedded_shader_count()), nullptr);
}

TEST(ShaderReflection, SpecificEmbeddedLayouts) {
    ShaderPipelineStateBlob state = {};
    GpuPipelineDesc desc;
    // The final shaders bind the final pass's textures by their role names.
    renderer_read_shader_reflection((const ShaderVariantBlobAsset*)embedded_shader_find("standard_final_fx", 0), "fx", &state, &desc);
    std::vector<u32> textures;
    for (u32 i = 0; i < desc.texture_bindings.count; ++i) textures.push_back(desc.texture_bindings.items[i].name_hash);
    std::vector<u32> expected;
    for (const char* n : {"final_color", "grade_lut", "final_depth", "final_velocity", "final_canvas"}) expected.push_back(fnv1a32_cstr(n));
    EXPECT_EQ(textures, expected);
    // The colour-grading bake is a compute variant with one 224-byte block and 8 x 8 groups.
    const ShaderVariantBlobAsset* bake = (const ShaderVariantBlobAsset*)embedded_shader_find("grade_lut_bake", 0);
    EXPECT_EQ(bake->has_cs, 1u);
    EXPECT_EQ(bake->has_vs, 0u);
    EXPECT_EQ(bake->thread_group_x, 8u);
    EXPECT_EQ(bake->thread_group_y, 8u);
    EXPECT_EQ(bake->thread_group_z, 1u);
    u32 n = 0;
    // BLOB_ARRAY_GET reads the array straight from the blob through its relative offset and writes
    // the element count into n.
    const GpuUniformBlockDesc* ubs = BLOB_ARRAY_GET(GpuUniformBlockDesc, &bake->uniform_blocks, &n);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(ubs[0].size, 224u);
    EXPECT_EQ(ubs[0].stage, (u32)GPU_STAGE_COMPUTE);
    // The shadow pass reads its casters through the shadow indices and the 336-byte pass block.
    renderer_read_shader_reflection((const ShaderVariantBlobAsset*)embedded_shader_find("standard_shadow", 0), "s", &state, &desc);
    EXPECT_EQ(desc.uniform_blocks.items[0].name_hash, fnv1a32_cstr("_ShadowPassParams"));
    EXPECT_EQ(desc.uniform_blocks.items[0].size, 336u);
    const ShaderVariantBlobAsset* restore = (const ShaderVariantBlobAsset*)embedded_shader_find("shadow_restore", 0);
    // n is reused here, and the restore pass's first block must be 64 bytes.
    EXPECT_EQ(BLOB_ARRAY_GET(GpuUniformBlockDesc, &restore->uniform_blocks, &n)[0].size, 64u);
}

// This is a 1 MB arena whose allocator owns the path strings returned below. Everything is
// released when the scratch object goes away.
struct ReflectionScratch {
    Arena* arena = arena_create(KX_MB(1), 0);
    Allocator allocator = {};
    ReflectionScratch() { allocator_from_arena(&allocator, arena); }
    ~ReflectionScratch() { arena_destroy(arena); }
};

// The variant is written as lowercase hex with no padding, so 0x2a becomes "2a". A single dot is
// allowed, but "..", a slash or backslash, a colon or an empty name are refused with a log
// message. A null name returns null.
TEST(ShaderReflection, ShaderPathsStayInTheShaderFolder) {
    ReflectionScratch s;
    EXPECT_STREQ(renderer_shader_path("lit", 0x2a, &s.allocator), "cooked/shaders/lit_2a_d3d12.kxa");
    EXPECT_STREQ(renderer_shader_path("a.b", 0, &s.allocator), "cooked/shaders/a.b_d3d12.kxa");
    for (const char* bad : {"../lit", "a/b", "a\\b", "c:lit", "x..y", ""}) {
        LogCapture log;
        EXPECT_EQ(renderer_shader_path(bad, 0, &s.allocator), nullptr) << bad;
        EXPECT_TRUE(log.has("rendering", std::string("renderer_shader_path: shader name '") + bad + "' is not a plain file name"));
    }
    EXPECT_EQ(renderer_shader_path(nullptr, 0, &s.allocator), nullptr);
    // The cooked path keeps only the final file name after either kind of slash, skips leading
    // whitespace, and drops only the last extension, so "a.b.glsl" becomes "a.b".
    EXPECT_STREQ(shader_asset_cooked_path("  \tshaders/water.glsl", &s.allocator), "cooked/shaders/water_d3d12.kxa");
    EXPECT_STREQ(shader_asset_cooked_path("shaders\\water.glsl", &s.allocator), "cooked/shaders/water_d3d12.kxa");
    EXPECT_STREQ(shader_asset_cooked_path("dir/a.b.glsl", &s.allocator), "cooked/shaders/a.b_d3d12.kxa");
}

}  // namespace
