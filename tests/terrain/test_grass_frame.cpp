// The grass feature in a renderer frame: the scatter dispatch in the prepare step and one indexed
// indirect draw per kind in the opaque pass, once the kind's material pipeline is ready.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/gpu/gpu_pass.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/terrain/grass_mesh.h"
#include "engine/rendering/terrain/grass_system.h"
#include "grass_test_quad.h"
#include "lib/allocator_arena_native.h"
#include "rendering/frame_test_support.h"
#include "test_support.h"

namespace {

struct GrassFrame : FrameFixture {
    Arena* arena = nullptr;
    Allocator alloc = {};
    void SetUp() override {
        FrameFixture::SetUp();
        arena = arena_create(KX_MB(256), 0);
        allocator_from_arena(&alloc, arena);
    }
    void TearDown() override {
        FrameFixture::TearDown();
        arena_destroy(arena);
    }
};

std::vector<std::string> trace_with(const char* prefix) {
    std::vector<std::string> lines;
    for (u32 i = 0; i < d3d12_shim_trace_count(); ++i)
        if (std::string(d3d12_shim_trace(i)).rfind(prefix, 0) == 0) lines.push_back(d3d12_shim_trace(i));
    return lines;
}

// A field of one tuft kind with its albedo, ready for grass_system_prepare.
GrassMeshKind& tuft_kind(GrassSystem* s) {
    GrassFieldDesc fd = {};
    const u32 f = grass_field_create(s, &fd);
    GrassMeshKindDesc d = {};
    d.positions = kGrassBladePositions;
    d.uvs = kGrassBladeUvs;
    d.vertex_count = 4;
    d.indices = kGrassBladeIndices;
    d.index_count = 6;
    d.pos_min = v3{-0.5f, 0, 0};
    d.pos_extent = v3{1, 1, 0};
    d.props.albedo_texture_path = "tuft.png";
    d.props.instances_per_tile_max = 8;
    grass_add_mesh_kind(s, f, nullptr, &d);
    GrassMeshKind& k = grass_field_get(s, f)->mesh_kinds[0];
    const u8 white[4] = {255, 255, 255, 255};
    k.albedo_texture = gpu_make_texture_from_pixels(1, 1, white, DXGI_FORMAT_R8G8B8A8_UNORM);
    return k;
}

// The instance count the kind's draw arguments hold.
u32 grass_frame_instance_count(const GrassMeshKind& k) {
    GpuBufferRecord* rec = handle_array_get(&gpu_device()->buffers, k.draw_args_buffer);
    u32 words[5] = {};
    EXPECT_TRUE(rec && d3d12_shim_read_bytes(rec->resource, 0, words, sizeof words));
    return words[1];
}

// Whether the frame bound a kind's 12-byte index buffer as 16-bit indices (DXGI_FORMAT_R16_UINT, 57).
bool bound_index16() {
    for (u32 i = 0; i < d3d12_shim_recorded_count(); ++i) {
        const std::string line = d3d12_shim_recorded(i);
        if (line.rfind("IASetIndexBuffer ", 0) == 0 && line.size() > 6 && line.compare(line.size() - 6, 6, " 12 57") == 0) return true;
    }
    return false;
}

TEST_F(GrassFrame, ScatterInPrepareAndIndirectDrawInTheOpaquePass) {
    RendererState* r = init();
    GrassSystem* s = grass_system_create(&alloc, nullptr);
    grass_feature_add(s, r);
    GrassMeshKind& k = tuft_kind(s);

    Camera cam = {};
    cam.pos = v3{0, 1.7f, 0};
    cam.rot = quat{0, 0, 0, 1};
    camera_update(&cam, 1280, 720);
    grass_system_prepare(s, r, &cam);
    ASSERT_GT(k.tile_count, 0u);
    ASSERT_NE(k.material, 0u);
    gpu_compile_jobs_wait();
    gpu_compile_jobs_poll();

    RendererDrawDesc draw = {};
    draw.view = &cam;
    const std::string scatter = "Dispatch " + std::to_string(k.tile_count) + " 1 1";
    frame(r, &draw);
    const std::vector<std::string> dispatches = trace_with("Dispatch");  // the renderer's own work too
    EXPECT_EQ(std::count(dispatches.begin(), dispatches.end(), scatter), 1);
    // The stand-in runs the scatter program: the draw takes the instance count it wrote.
    const u32 scattered = grass_frame_instance_count(k);
    EXPECT_GT(scattered, 0u);
    EXPECT_LE(scattered, k.instance_budget);
    const std::vector<std::string> drawn = {"ExecuteIndirect DrawIndexedInstanced 6 " + std::to_string(scattered) + " 0 0 0"};
    EXPECT_EQ(trace_with("ExecuteIndirect"), drawn);

    EXPECT_TRUE(bound_index16());

    // A frame the ECS did not prepare records no scatter and draws again from the same arguments.
    frame(r, &draw);
    const std::vector<std::string> again = trace_with("Dispatch");
    EXPECT_EQ(std::count(again.begin(), again.end(), scatter), 0);
    EXPECT_EQ(trace_with("ExecuteIndirect"), drawn);
}

}  // namespace

// A kind whose material pipeline is still compiling is skipped whole (no bindings, no draw) and
// draws from the frame after its pipeline is ready.
TEST_F(GrassFrame, AKindWaitsForItsMaterialPipeline) {
    RendererState* r = init();
    GrassSystem* s = grass_system_create(&alloc, nullptr);
    grass_feature_add(s, r);
    GrassMeshKind& k = tuft_kind(s);
    Camera cam = {};
    cam.pos = v3{0, 1.7f, 0};
    cam.rot = quat{0, 0, 0, 1};
    camera_update(&cam, 1280, 720);
    gpu_compile_jobs_wait();
    gpu_compile_jobs_poll();

    d3d12_shim_hold_pipeline_creation(1);
    grass_system_prepare(s, r, &cam);
    ASSERT_NE(k.material, 0u);
    RendererDrawDesc draw = {};
    draw.view = &cam;
    frame(r, &draw);
    EXPECT_TRUE(trace_with("ExecuteIndirect").empty());
    EXPECT_FALSE(bound_index16());
    // Skipped whole: the pipeline bound before the grass stays bound.
    gpu_begin_frame();
    GpuPassDesc pass = {};
    pass.render_target = r->hdr_target;
    gpu_begin_pass(&pass);
    const GpuPipeline blit = {(u32)r->blit_pipeline, (u32)(r->blit_pipeline >> 32)};
    gpu_apply_pipeline(blit);
    ASSERT_EQ(gpu_device()->current_pipeline, r->blit_pipeline);
    grass_draw(r, nullptr, s);
    EXPECT_EQ(gpu_device()->current_pipeline, r->blit_pipeline);
    gpu_end_pass();
    gpu_end_frame();

    d3d12_shim_hold_pipeline_creation(0);
    gpu_compile_jobs_wait();
    gpu_compile_jobs_poll();
    grass_system_prepare(s, r, &cam);
    frame(r, &draw);
    EXPECT_EQ(trace_with("ExecuteIndirect"),
              std::vector<std::string>{"ExecuteIndirect DrawIndexedInstanced 6 " + std::to_string(grass_frame_instance_count(k)) + " 0 0 0"});
    EXPECT_TRUE(bound_index16());
}

namespace grass_frame_zone_test {

// The log lines of one text.
u32 grass_zone_lines(const LogCapture& log, const char* text) {
    u32 n = 0;
    for (u32 i = 0; i < log.count; ++i) n += strcmp(log.categories[i], "rendering") == 0 && strcmp(log.messages[i], text) == 0;
    return n;
}

}  // namespace grass_frame_zone_test

// At GPU profile level 2 each drawn kind is named once ("grass.f%.k%.%") and logged once with its
// candidates, triangles per instance and the field's visible tiles; levels 0 and 1 name nothing.
TEST_F(GrassFrame, ProfileLevelTwoNamesAndLogsEachKindOnce) {
    RendererState* r = init();
    GrassSystem* s = grass_system_create(&alloc, nullptr);
    GrassFieldDesc fd = {};
    fd.mesh_kind_capacity = 3;
    const u32 f = grass_field_create(s, &fd);
    std::vector<v3> positions(12);
    std::vector<v2> uvs(12);
    std::vector<u16> indices(36);
    for (u32 i = 0; i < 12; ++i) positions[i] = v3{(f32)i, (f32)(i % 3), 0};
    for (u32 i = 0; i < 36; ++i) indices[i] = (u16)(i % 12);
    GrassMeshKindDesc d = {};
    d.positions = positions.data();
    d.uvs = uvs.data();
    d.vertex_count = 12;
    d.indices = indices.data();
    d.index_count = 36;
    d.pos_extent = v3{11, 2, 1};
    d.props.albedo_texture_path = "tuft.png";
    d.props.instances_per_tile_max = 64;
    grass_add_mesh_kind(s, f, nullptr, &d);
    grass_add_mesh_kind(s, f, nullptr, &d);
    d.props.far_lod = 1;
    grass_add_mesh_kind(s, f, nullptr, &d);
    GrassField* field = grass_field_get(s, f);
    field->visible_count = 80;
    for (u32 k = 1; k < 3; ++k) {
        field->mesh_kinds[k].instance_budget = 5120;
        field->mesh_kinds[k].material_buffers_bound = 1;  // no material: the draw itself is skipped
    }
    LogCapture log;
    for (u32 level : {0u, 1u}) {
        frame_test_gpu_level_value() = level;
        grass_draw(r, nullptr, s);
    }
    EXPECT_EQ(field->mesh_kinds[1].profile_zone, nullptr);
    frame_test_gpu_level_value() = 2;
    for (u32 n = 0; n < 3; ++n) grass_draw(r, nullptr, s);
    EXPECT_EQ(field->mesh_kinds[0].profile_zone, nullptr);  // no budget: not drawn, not named
    ASSERT_NE(field->mesh_kinds[1].profile_zone, nullptr);
    EXPECT_STREQ(field->mesh_kinds[1].profile_zone, "grass.f0.k1.mesh");
    EXPECT_STREQ(field->mesh_kinds[2].profile_zone, "grass.f0.k2.far_lod");
    EXPECT_EQ(grass_frame_zone_test::grass_zone_lines(log, "gpu_profile draw: grass.f0.k1.mesh candidates 5120 tris/inst 12 tiles 80"), 1u);
    EXPECT_EQ(grass_frame_zone_test::grass_zone_lines(log, "gpu_profile draw: grass.f0.k2.far_lod candidates 5120 tris/inst 12 tiles 80"), 1u);
    EXPECT_EQ(log.count, 2u);
    // Outside the opaque pass nothing is zoned.
    EXPECT_EQ(renderer_pass_zone(r, "grass.f0.k1.mesh"), 0);
    grass_field_destroy(s, f);
}

// In a frame at level 2 the kind's draw gets a zone of its own inside the opaque pass: the pass is
// closed, the zone opened and the pass reopened keeping its contents, before the indirect draw.
TEST_F(GrassFrame, ProfileZoneSplitsTheOpaquePass) {
    RendererState* r = init();
    GrassSystem* s = grass_system_create(&alloc, nullptr);
    grass_feature_add(s, r);
    GrassMeshKind& k = tuft_kind(s);
    Camera cam = {};
    cam.pos = v3{0, 1.7f, 0};
    cam.rot = quat{0, 0, 0, 1};
    camera_update(&cam, 1280, 720);
    grass_system_prepare(s, r, &cam);
    gpu_compile_jobs_wait();
    gpu_compile_jobs_poll();
    RendererDrawDesc draw = {};
    draw.view = &cam;
    for (u32 level : {1u, 2u}) {
        SCOPED_TRACE(level);
        frame_test_gpu_level_value() = level;
        frame_scope_log().clear();
        grass_system_prepare(s, r, &cam);
        frame(r, &draw);
        const std::vector<std::string>& scopes = frame_scope_log();
        const auto sky = std::find(scopes.begin(), scopes.end(), "gpu g.opaque.sky");
        const auto zone = std::find(scopes.begin(), scopes.end(), "gpu grass.f0.k0.mesh");
        const auto close = std::find(scopes.begin(), scopes.end(), "gpu g.opaque.close");
        ASSERT_NE(sky, scopes.end());
        ASSERT_NE(close, scopes.end());
        EXPECT_EQ(trace_with("ExecuteIndirect").size(), 1u);
        if (level == 1) {
            EXPECT_EQ(zone, scopes.end());
            EXPECT_EQ(k.profile_zone, nullptr);
            continue;
        }
        ASSERT_NE(zone, scopes.end());
        EXPECT_TRUE(sky < zone && zone < close);
        EXPECT_EQ(*(zone - 1), "end");  // the sky scope was closed first
        EXPECT_EQ(std::count(scopes.begin(), scopes.end(), "gpu grass.f0.k0.mesh"), 1);
        // The reopened pass keeps its contents: the HDR target is bound again without a clear
        // between the zone and the indirect draw.
        std::vector<std::string> work;
        bool after_draw = false;
        for (u32 i = 0; i < d3d12_shim_trace_count(); ++i) {
            const std::string line = d3d12_shim_trace(i);
            if (line.rfind("ExecuteIndirect", 0) == 0) after_draw = true;
            if (!after_draw && (line.rfind("ClearRenderTargetView", 0) == 0 || line.rfind("OMSetRenderTargets", 0) == 0)) work.push_back(line);
        }
        ASSERT_GE(work.size(), 2u);
        EXPECT_EQ(work.back().rfind("OMSetRenderTargets", 0), 0u);
    }
}
