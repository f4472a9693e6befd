// Material binding at draw time: storage buffers by role, external buffers (the material's own,
// a feature's, the neutral block), the draw parameters after a copy-on-write, and the depth
// pre-pass warning.
#include <gtest/gtest.h>
#include <string.h>

#include "engine/assets/asset_embedded.h"
#include "engine/assets/material_blob.h"
#include "engine/assets/shader_variant_blob.h"
#include "engine/gpu/gpu_pass.h"
#include "engine/gpu/gpu_staged_buffer.h"
#include "engine/gpu/gpu_stream_buffer.h"
#include "engine/gpu/gpu_uniform.h"
#include "engine/rendering/materials/renderer_bind.h"
#include "engine/rendering/materials/renderer_shaders.h"
#include "frame_test_support.h"
#include "lib/hash.h"

namespace {

// Each test gets a fresh renderer `r` with the depth pre-pass on. Materials made below rely on
// that pre-pass for depth, and the warning test needs it enabled.
struct RendererBind : FrameFixture {
    RendererState* r = nullptr;
    void SetUp() override {
        FrameFixture::SetUp();
        RendererInitDesc d = {};
        d.depth_prepass = 1;
        r = init(d);
    }
    // Builds a material from the embedded standard_static forward variant's reflection, read under
    // `name`. Its one float property "value" covers the 4 bytes of material data.
    // `skips_depth_prepass` is passed through unchanged.
    RendererMaterialHandle material(const char* name, b32 skips_depth_prepass = 0) {
        MaterialDesc d = {};
        const ShaderVariantBlobAsset* blob = (const ShaderVariantBlobAsset*)embedded_shader_find("standard_static", EMBEDDED_VARIANT_FORWARD);
        ShaderPipelineStateBlob state = {};
        state.depth_test = 1;
        state.depth_write = 0;  // relies on the pre-pass depth
        renderer_read_shader_reflection(blob, name, &state, &d.pipeline);
        d.material_data_size = 4;
        d.skips_depth_prepass = skips_depth_prepass;
        MaterialPropertyDesc p = {"value", MAT_PROP_FLOAT, 0, 0, 0, 0, 0, 0, 0};
        d.properties.items[0] = p;
        d.properties.count = 1;
        return renderer_create_material(r, &d);
    }
    // Resolves a handle to its shader record through `pipeline_index`. Tests edit this record in
    // place, so the edits reach every material that shares it.
    RendererShaderRecord* record_of(RendererMaterialHandle h) {
        return renderer_shader_record(r, renderer_material_shader(r, h)->pipeline_index);
    }
    // One storage slot of the record with the role (and the name of an external block).
    void one_slot(RendererShaderRecord* rec, u32 role, const char* name = "") {
        // Overwrites the count with 1, dropping any slot an earlier call set. Roles other than
        // external keep the hash of the empty default name.
        rec->buffer_count = 1;
        rec->buffer_roles[0] = role;
        rec->buffer_name_hashes[0] = fnv1a32_cstr(name);
    }
};

// Every case rebinds slot 0 of the same record. The result must name the buffer the role maps to,
// and the count must stay 1.
TEST_F(RendererBind, StorageBuffersByRole) {
    RendererMaterialHandle h = material("bind_roles");
    RendererShaderRecord* rec = record_of(h);
    struct Case { u32 role; u64 expect; } cases[] = {
        {MAT_SRV_VERTEX_DATA, renderer_geometry_vertex_buffer(r)},
        {MAT_SRV_DRAW_DATA, r->draw_data_buffer->device},
        {MAT_SRV_INSTANCE_INDICES, r->instance_indices->device},
        {MAT_SRV_TRANSFORMS, r->transforms->device},
        {MAT_SRV_BONE_DATA, r->bone_palette->device},
        {MAT_SRV_MATERIAL_DATA, r->material_buffer->device},
        {MAT_SRV_BS_DATA, blendshape_data_buffer(r->blendshapes)},
        {MAT_SRV_BS_WEIGHTS, blendshape_weights_buffer(r->blendshapes)},
        {MAT_SRV_CLUSTER_CELLS, 1234},  // left as the caller set it
    };
    for (const Case& c : cases) {
        one_slot(rec, c.role);
        GpuBindings b = {};
        // Preset before each bind, so a role the binder leaves alone, such as cluster cells, shows
        // 1234 unchanged.
        b.srv_buffers[0] = 1234;
        renderer_bind_material_buffers(r, rec, renderer_material_shader(r, h), &b);
        EXPECT_EQ(b.srv_buffer_count, 1u);
        EXPECT_EQ(b.srv_buffers[0], c.expect) << "role " << c.role;
    }
    // Blendshapes are off: both roles get the stand-by, the neutral storage block.
    EXPECT_EQ(blendshape_data_buffer(r->blendshapes), r->neutral_storage_block);
}

TEST_F(RendererBind, ExternalBuffers) {
    RendererMaterialHandle h = material("bind_external");
    RendererShaderRecord* rec = record_of(h);
    GpuBindings b = {};
    // A neutral name nobody publishes.
    one_slot(rec, MAT_SRV_EXTERNAL, "_ClusterLights");
    // The capture shows that a name nobody publishes falls back to the neutral block without any
    // log line.
    LogCapture log;
    renderer_bind_material_buffers(r, rec, renderer_material_shader(r, h), &b);
    EXPECT_EQ(b.srv_buffers[0], r->neutral_storage_block);
    EXPECT_EQ(log.count, 0u);
    // A feature's published buffer, and the material's own buffer of the same name before it.
    one_slot(rec, MAT_SRV_EXTERNAL, "_Particles");
    RendererFeatureDesc f = {};
    f.name = "particles";
    RendererFeatureHandle feature = renderer_add_feature(r, &f);
    // An arbitrary handle value, so the bound slot can be told apart from the material's 9 << 32
    // below.
    renderer_feature_publish_buffer(r, feature, "_Particles", 7ull << 32);
    renderer_bind_material_buffers(r, rec, renderer_material_shader(r, h), &b);
    EXPECT_EQ(b.srv_buffers[0], 7ull << 32);
    material_set_buffer(r, h, "_Particles", 9ull << 32);
    // Fetched again because `material_set_buffer` may give the material a different record.
    rec = record_of(h);
    renderer_bind_material_buffers(r, rec, renderer_material_shader(r, h), &b);
    EXPECT_EQ(b.srv_buffers[0], 9ull << 32);
    // With no material, only the feature's published buffer can supply the name, so 7 << 32 comes
    // back.
    renderer_bind_material_buffers(r, rec, nullptr, &b);
    EXPECT_EQ(b.srv_buffers[0], 7ull << 32);
}

// The slot's name comes from a cooked shader: a missing buffer is bad content, bound to the
// neutral block with one error per name.
TEST_F(RendererBind, AnUnsuppliedExternalSlotBindsTheNeutralBlockAndLogsOnce) {
    RendererMaterialHandle h = material("bind_missing");
    RendererShaderRecord* rec = record_of(h);
    one_slot(rec, MAT_SRV_EXTERNAL, "_NobodyHasThis");
    LogCapture log;
    GpuBindings b = {};
    // Three binds of the same slot. Slot 0 is zeroed each time, so the neutral block must be
    // written on every call, while the log check below allows a single error.
    for (u32 i = 0; i < 3; ++i) {
        b.srv_buffers[0] = 0;
        renderer_bind_material_buffers(r, rec, renderer_material_shader(r, h), &b);
        EXPECT_EQ(b.srv_buffers[0], r->neutral_storage_block);
    }
    EXPECT_EQ(log.count, 1u);
    char expect[256];
    // The hash is formatted as unsigned, matching the `%u` the message expects.
    snprintf(expect, sizeof expect,
             "renderer: external SSBO slot 0 (name_hash %u) has no buffer — call material_set_buffer with the block name, or publish it "
             "from a feature",
             fnv1a32_cstr("_NobodyHasThis"));
    EXPECT_TRUE(log.has("rendering", expect)) << log.messages[0];
}

TEST_F(RendererBind, StaleHandleBindsNothing) {
    GpuBindings b = {};
    b.srv_buffer_count = 5;
    // Handle 12345 names no material: the call returns 0 and leaves the bindings as they were, so
    // the count stays at the preset 5.
    EXPECT_EQ(renderer_bind_material(r, 12345, &b), 0u);
    EXPECT_EQ(b.srv_buffer_count, 5u);
}

// The draw parameters are carved from the frame's uniform chain at 256-byte steps: the block
// just before the next carve is the last upload.
const u32* last_upload() {
    // A 16-byte upload shows where the next carve lands. The draw parameters sit 256 bytes before
    // it: if the carve returns offset 512, they started at 256.
    u32 block = 0, offset = 0;
    gpu_upload_uniforms(16, &block, &offset);
    GpuDevice* d = gpu_device();
    return (const u32*)(d->uniform_chains[d->frame_slot].blocks[block].cpu + offset - 256);
}

TEST_F(RendererBind, DrawParamsFollowACopyOnWrite) {
    RendererMaterialHandle a = material("bind_cow"), b = material("bind_cow");
    renderer_update_materials(r);
    renderer_update_materials(r);
    ASSERT_EQ(renderer_material_shader(r, a), renderer_material_shader(r, b));  // shared after deduplication
    RendererShaderRecord* rec = record_of(a);
    // One uniform block, the draw parameters at binding 0, and no storage buffers. Binding then
    // uploads only the draw parameters.
    rec->block_count = 1;
    rec->block_roles[0] = MAT_UB_DRAW_PARAMS;
    rec->block_bindings[0] = 0;
    rec->buffer_count = 0;
    // Uploads carve from the current frame's uniform chain, so binding happens inside an open
    // frame and pass.
    gpu_begin_frame();
    GpuPassDesc p = {};
    gpu_begin_pass(&p);
    GpuBindings bindings = {};
    ASSERT_EQ(renderer_bind_material(r, b, &bindings), 1u);
    u32 shared_first = renderer_material_shader(r, b)->buffer_view.first;
    // The first word of the draw parameters is the first index of the material's buffer view, here
    // still the shared one.
    EXPECT_EQ(last_upload()[0], shared_first);
    material_set_float(r, b, "value", 2.0f);  // copies b's record
    u32 own_first = renderer_material_shader(r, b)->buffer_view.first;
    // The copy must own a separate data range, or the second upload could not tell the records
    // apart.
    ASSERT_NE(own_first, shared_first);
    renderer_bind_material(r, b, &bindings);
    EXPECT_EQ(last_upload()[0], own_first);
    gpu_end_pass();
    gpu_end_frame();
}

// A feature drawing in HDR_OPAQUE with the materials below.
struct OpaqueDrawer {
    RendererMaterialHandle material;
};
// Runs in HDR_OPAQUE and binds the drawer's material, which is the draw the renderer checks
// against the pre-pass. Nothing else is recorded.
void draw_opaque(RendererState* r, const RendererRecordContext*, void* user) {
    GpuBindings b = {};
    renderer_bind_material(r, ((OpaqueDrawer*)user)->material, &b);
}

TEST_F(RendererBind, DepthPrepassWarningOncePerFeature) {
    const char* message =
        "renderer: feature % draws an opaque material with the depth pre-pass on but records no DEPTH_PREPASS: its depth is missing "
        "(record DEPTH_PREPASS, or create the material skips_depth_prepass)";
    auto text = [&](const char* name) {
        std::string s = message;
        // Puts the feature name where the '%' stands in the message.
        return s.replace(s.find('%'), 1, name);
    };
    // `primed` is an ordinary opaque material, `skips` is created with `skips_depth_prepass`, and
    // `glass` gets 1 written into the first word of its record's flags.
    OpaqueDrawer primed = {material("bind_primed")}, skips = {material("bind_skips", 1)}, glass = {material("bind_glass")};
    u32 transparent = 1;
    memcpy(record_of(glass.material)->flags, &transparent, 4);
    OpaqueDrawer* users[3] = {&primed, &skips, &glass};
    const char* names[3] = {"primed_feature", "skips_feature", "glass_feature"};
    for (u32 i = 0; i < 3; ++i) {
        RendererFeatureDesc f = {};
        f.name = names[i];
        f.user = users[i];
        f.record[RENDERER_PHASE_HDR_OPAQUE] = draw_opaque;
        renderer_add_feature(r, &f);
    }
    LogCapture log;
    // Two frames, so a warning repeated per frame would count twice. Only `primed_feature` should
    // warn, and only once.
    frame(r, nullptr);
    frame(r, nullptr);
    u32 warnings = 0;
    for (u32 i = 0; i < log.count; ++i) warnings += std::string(log.messages[i]).find("draws an opaque material") != std::string::npos;
    EXPECT_EQ(warnings, 1u);
    EXPECT_TRUE(log.has("rendering", text("primed_feature")));
}

}  // namespace
