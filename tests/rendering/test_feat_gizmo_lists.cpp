// Gizmo triangle and grid lists: their pipelines, the build that gathers them (triangles uploaded
// overlay behind scene, grids scene first) and the draws the feature records for them. No queuing
// call fills these lists yet, so the tests put records into them directly.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/gpu/gpu_buffer.h"
#include "engine/gpu/gpu_compile.h"
#include "engine/gpu/gpu_pass.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/features/gizmos/gizmos.h"
#include "engine/rendering/materials/renderer_pipelines.h"
#include "engine/rendering/renderer_utils.h"
#include "rendering/frame_test_support.h"
#include "test_support.h"

namespace gizmo_lists_test {

GizmoTriangle triangle(f32 x, v4 color) {
    GizmoTriangle t = {};
    t.a = v3{x, 0, 0};
    t.b = v3{x + 1, 0, 0};
    t.c = v3{x, 1, 0};
    t.color = color;
    return t;
}

struct GizmoLists : FrameFixture {
    GizmoSystem* make(RendererState* r) {
        GizmoInitDesc d = {};
        d.renderer = r;
        return gizmo_system_create(&d);
    }
    // Two scene triangles, three overlay ones; a scene infinite grid and an overlay grid, queued
    // in the lane list overlay first.
    static void fill(GizmoSystem* s) {
        s->scene_triangles[0] = triangle(0, v4{1, 0, 0, 1});
        s->scene_triangles[1] = triangle(1, v4{0, 1, 0, 1});
        s->scene_triangle_count.store(2);
        for (u32 i = 0; i < 3; ++i) s->overlay_triangles[i] = triangle(10 + (f32)i, v4{0, 0, 1, 0.5f});
        s->overlay_triangle_count.store(3);
        GizmoGridList* l = &s->lane_grids[0];
        l->items[0] = GizmoGrid{0, 0};
        l->items[1] = GizmoGrid{1, 1};
        l->count = 2;
    }
    static void build(GizmoSystem* s) {
        GizmoBuildDesc d = {};
        gizmos_build(s, &d);
    }
};

TEST_F(GizmoLists, TrianglesAndGridsHaveTheirPipelines) {
    RendererState* r = init();
    GizmoSystem* s = make(r);
    for (u32 i = 0; i < GIZMO_PIPE_COUNT; ++i) EXPECT_NE(s->pipelines[i].gen, 0u) << i;
    struct Case {
        u32 which;
        const GpuPipelineDesc* from;
        u32 phase;
    } cases[] = {
        {GIZMO_PIPE_SCENE_GRID, gizmos_grid_pipeline_desc(), RENDERER_PHASE_HDR_OPAQUE},
        {GIZMO_PIPE_OVERLAY_GRID, gizmos_grid_pipeline_desc(), RENDERER_PHASE_OVERLAY},
        {GIZMO_PIPE_SCENE_GRID_INF, gizmos_grid_inf_pipeline_desc(), RENDERER_PHASE_HDR_OPAQUE},
        {GIZMO_PIPE_OVERLAY_GRID_INF, gizmos_grid_inf_pipeline_desc(), RENDERER_PHASE_OVERLAY},
    };
    for (const Case& c : cases) {
        GpuPipelineDesc d;
        gizmos_pipeline_desc(s, c.which, &d);
        GpuPipelineDesc expect = *c.from;
        renderer_pipeline_desc_for_phase(r, c.phase, &expect);
        EXPECT_STREQ(d.name, c.from->name) << c.which;
        ASSERT_EQ(d.uniform_blocks.count, c.from->uniform_blocks.count) << c.which;
        EXPECT_EQ(d.uniform_blocks.items[0].name_hash, c.from->uniform_blocks.items[0].name_hash) << c.which;
        EXPECT_EQ(d.texture_bindings.count, c.from->texture_bindings.count) << c.which;
        EXPECT_EQ(d.color_attachment_count, expect.color_attachment_count) << c.which;
        EXPECT_EQ(d.color_formats[0], expect.color_formats[0]) << c.which;
        EXPECT_EQ(d.sample_count, expect.sample_count) << c.which;
        EXPECT_TRUE(d.blend.enabled) << c.which;
        EXPECT_FALSE(d.depth_write) << c.which;
    }
    EXPECT_STREQ(gizmos_grid_pipeline_desc()->name, "gizmos_grid");
    EXPECT_STREQ(gizmos_grid_inf_pipeline_desc()->name, "gizmos_grid_inf");

    GpuPipelineDesc scene, overlay;
    gizmos_pipeline_desc(s, GIZMO_PIPE_SCENE_TRIANGLE, &scene);
    gizmos_pipeline_desc(s, GIZMO_PIPE_OVERLAY_TRIANGLE, &overlay);
    for (const GpuPipelineDesc* d : {&scene, &overlay}) {
        EXPECT_STREQ(d->name, "gizmos_tri");
        ASSERT_EQ(d->srv_buffers.count, 1u);
        EXPECT_EQ(d->srv_buffers.items[0].element_stride, sizeof(GizmoTriangle));
        EXPECT_EQ(d->uniform_blocks.count, 2u);
        EXPECT_TRUE(d->blend.enabled);
        EXPECT_FALSE(d->depth_write);
    }
    EXPECT_TRUE(scene.depth_test);
    EXPECT_FALSE(overlay.depth_test);
}

TEST_F(GizmoLists, TheBuildUploadsTrianglesAndGathersGrids) {
    GizmoSystem* s = make(nullptr);
    fill(s);
    gpu_begin_frame();
    build(s);
    EXPECT_EQ(s->scene_triangles_built, 2u);
    EXPECT_EQ(s->overlay_triangles_built, 3u);
    EXPECT_EQ(s->scene_triangle_count.load(), 0u);
    EXPECT_EQ(s->overlay_triangle_count.load(), 0u);
    // "gizmo triangles" holds the scene triangles, then the overlay ones.
    GpuDevice* d = gpu_device();
    GpuBufferRecord* rec = handle_array_get(&d->buffers, s->triangles);
    ASSERT_NE(rec, nullptr);
    ASSERT_NE(rec->cpu_write_address, 0u);
    const GizmoTriangle* up = (const GizmoTriangle*)(d->dynamic_mapped + (rec->cpu_write_address - d->dynamic_gpu_address));
    const f32 xs[5] = {0, 1, 10, 11, 12};
    for (u32 i = 0; i < 5; ++i) {
        EXPECT_EQ(up[i].a.x, xs[i]) << i;
        EXPECT_EQ(up[i].b.x, xs[i] + 1) << i;
        EXPECT_EQ(up[i].color.w, i < 2 ? 1.0f : 0.5f) << i;
    }
    EXPECT_EQ(up[1].color.y, 1.0f);
    gpu_end_frame();
    // Grids: scene ones first, then the overlay's; the lane list is emptied.
    ASSERT_EQ(s->grids.count, 2u);
    EXPECT_EQ(s->scene_grids_built, 1u);
    EXPECT_EQ(s->overlay_grids_built, 1u);
    EXPECT_EQ(s->grids.items[0].scene, 1u);
    EXPECT_EQ(s->grids.items[0].infinite, 1u);
    EXPECT_EQ(s->grids.items[1].scene, 0u);
    EXPECT_EQ(s->lane_grids[0].count, 0u);
    // Nothing queued: the next build leaves nothing to draw.
    build(s);
    EXPECT_EQ(s->scene_triangles_built + s->overlay_triangles_built + s->grids.count, 0u);
}

// More grids than the list's first room: it grows and keeps them in order.
TEST_F(GizmoLists, TheGridListGrows) {
    GizmoSystem* s = make(nullptr);
    GizmoGridList* l = &s->lane_grids[0];
    GizmoGrid items[24];
    for (u32 i = 0; i < 24; ++i) items[i] = GizmoGrid{i, 1};
    l->items = items;
    l->capacity = l->count = 24;
    build(s);
    ASSERT_EQ(s->grids.count, 24u);
    EXPECT_GE(s->grids.capacity, 24u);
    for (u32 i = 0; i < 24; ++i) EXPECT_EQ(s->grids.items[i].infinite, i) << i;
}

u64 buffer_address(GpuBuffer b) {
    GpuBufferRecord* rec = handle_array_get(&gpu_device()->buffers, b);
    if (!rec) return 0;
    return rec->resource ? rec->resource->GetGPUVirtualAddress() : rec->cpu_write_address;
}

const u8* uniform_at(u64 address) {
    GpuDevice* d = gpu_device();
    for (u32 slot = 0; slot < GPU_FRAME_SLOTS; ++slot)
        for (u32 i = 0; i < d->uniform_chains[slot].count; ++i) {
            const GpuUniformChainBlock& b = d->uniform_chains[slot].blocks[i];
            if (address >= b.gpu_address && address < b.gpu_address + b.size) return b.cpu + (address - b.gpu_address);
        }
    return nullptr;
}

// The overlay phase recorded on its own: its triangles start after the scene's, read from "gizmo
// triangles", and each grid draws one full-view triangle.
TEST_F(GizmoLists, TheOverlayDrawsItsTrianglesAfterTheScenes) {
    RendererState* r = init();
    GizmoSystem* s = make(r);
    fill(s);
    gpu_compile_jobs_wait();
    gpu_compile_jobs_poll();
    RendererRecordContext ctx = {};
    ctx.phase = RENDERER_PHASE_OVERLAY;
    for (u32 i = 0; i < 16; ++i) ctx.view_proj[i] = (f32)i;
    ctx.width = 640;
    ctx.height = 480;
    d3d12_shim_clear_recorded();
    d3d12_shim_clear_trace();
    gpu_begin_frame();
    build(s);
    GpuPassDesc pass = {};
    gpu_begin_pass(&pass);
    gizmos_record_overlay(r, &ctx, s);
    gpu_end_pass();
    std::vector<u64> views, srvs;
    for (u32 i = 0; i < d3d12_shim_recorded_count(); ++i) {
        u32 root = 0;
        unsigned long long address = 0;
        if (sscanf(d3d12_shim_recorded(i), "SetGraphicsRootConstantBufferView %u %llu", &root, &address) == 2) views.push_back(address);
        if (sscanf(d3d12_shim_recorded(i), "SetGraphicsRootShaderResourceView %u %llu", &root, &address) == 2) srvs.push_back(address);
    }
    // Triangles: slot 0 (view, size), slot 1 (first triangle); the grid: the scene uniforms.
    ASSERT_GE(views.size(), 3u);
    const f32* params = (const f32*)uniform_at(views[0]);
    const u32* base = (const u32*)uniform_at(views[1]);
    ASSERT_TRUE(params && base);
    EXPECT_EQ(params[5], 5.0f);
    EXPECT_EQ(params[16], 640.0f);
    EXPECT_EQ(params[17], 480.0f);
    EXPECT_EQ(base[0], 2u);  // after the two scene triangles
    ASSERT_EQ(srvs.size(), 1u);
    EXPECT_EQ(srvs[0], buffer_address(s->triangles));
    gpu_end_frame();
    std::vector<std::string> draws;
    for (u32 i = 0; i < d3d12_shim_trace_count(); ++i)
        if (std::string(d3d12_shim_trace(i)).rfind("DrawInstanced", 0) == 0) draws.push_back(d3d12_shim_trace(i));
    EXPECT_EQ(draws, (std::vector<std::string>{"DrawInstanced 3 3 0 0", "DrawInstanced 3 1 0 0"}));
    EXPECT_EQ(d3d12_shim_error_count(), 0u);
}

// Through the renderer's frame: the prepare step's build gathers the lists, HDR_OPAQUE draws the
// scene triangles and grid, OVERLAY the overlay's; with nothing queued none of them draws.
TEST_F(GizmoLists, TheFeatureDrawsTrianglesAndGridsInTheirPhases) {
    RendererState* r = init();
    GizmoSystem* s = make(r);
    gizmos_attach_to_renderer(s, r);
    Camera cam = {};
    cam.pos = v3{0, 0, 10};
    cam.rot = quat{0, 0, 0, 1};
    camera_update(&cam, 1280, 720);
    gpu_compile_jobs_wait();
    gpu_compile_jobs_poll();
    RendererDrawDesc draw = {};
    draw.view = &cam;
    auto count = [](const std::vector<std::string>& work, const std::string& line) {
        u32 n = 0;
        for (const std::string& w : work) n += w == line;
        return n;
    };
    std::vector<std::string> work = frame(r, &draw);
    const u32 full_view = count(work, "DrawInstanced 3 1 0 0");  // the frame's own passes
    EXPECT_EQ(count(work, "DrawInstanced 3 2 0 0"), 0u);
    EXPECT_EQ(count(work, "DrawInstanced 3 3 0 0"), 0u);
    fill(s);
    work = frame(r, &draw);
    EXPECT_EQ(count(work, "DrawInstanced 3 2 0 0"), 1u);
    EXPECT_EQ(count(work, "DrawInstanced 3 3 0 0"), 1u);
    EXPECT_EQ(count(work, "DrawInstanced 3 1 0 0"), full_view + 2);
    work = frame(r, &draw);
    EXPECT_EQ(count(work, "DrawInstanced 3 2 0 0"), 0u);
    EXPECT_EQ(count(work, "DrawInstanced 3 1 0 0"), full_view);
    EXPECT_EQ(d3d12_shim_error_count(), 0u);
}

}  // namespace gizmo_lists_test
