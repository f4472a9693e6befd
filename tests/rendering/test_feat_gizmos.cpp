// Gizmo system: queuing rules, the frame build (shape conversion, culling, groups, sorting, wire
// segments), the attachment and the draws of the three phases.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/assets/asset_system.h"
#include "engine/gpu/gpu_buffer.h"
#include "engine/gpu/gpu_compile.h"
#include "engine/gpu/gpu_pass.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/features/gizmos/gizmos.h"
#include "rendering/frame_test_support.h"
#include "test_support.h"

namespace gizmos_test {

// One asset system for the binary (its OS objects are never given back), with the primitives.
AssetSystem* gizmo_assets() {
    static AssetSystem* shared = [] {
        AssetSystemInitDesc d = {};
        d.skip_builtin = 1;
        d.heap_reserve = KX_MB(64);
        d.lane_heap_reserve = KX_MB(16);
        AssetSystem* a = asset_system_create(&d);
        gizmo_primitives_add_to_assets(a);
        return a;
    }();
    return shared;
}

struct GizmoFixture : FrameFixture {
    GizmoSystem* make(RendererState* r, AssetSystem* assets, u32 max_lines = 0) {
        GizmoInitDesc d = {};
        d.assets = assets;
        d.renderer = r;
        d.max_line_segments = max_lines;
        return gizmo_system_create(&d);
    }
    // Looks down -Z from (0, 0, 10).
    static Camera camera() {
        Camera cam = {};
        cam.pos = v3{0, 0, 10};
        cam.rot = quat{0, 0, 0, 1};
        camera_update(&cam, 1280, 720);
        return cam;
    }
    static void build(GizmoSystem* s, const Camera* cam, f32 line_width = 0.0f) {
        GizmoBuildDesc d = {};
        d.camera = cam;
        d.line_width = line_width;
        gizmos_build(s, &d);
    }
};

const quat kIdentity = {0, 0, 0, 1};
const v4 kRed = {1, 0, 0, 1};

TEST_F(GizmoFixture, LinesPointsAndPolylines) {
    GizmoSystem* s = make(nullptr, nullptr);
    EXPECT_EQ(s->max_line_segments, 65536u);
    const v3 pts[2] = {{0, 0, 0}, {1, 0, 0}};
    const v4 c = {0.04045f, 1.0f, 0.5f, 0.25f};
    gizmos_polyline(s, pts, 2, 1, &c, 3.0f, 1);
    ASSERT_EQ(s->scene_line_count.load(), 2u);
    EXPECT_EQ(s->scene_lines[0].a.x, 0.0f);
    EXPECT_EQ(s->scene_lines[0].b.x, 1.0f);
    EXPECT_EQ(s->scene_lines[1].a.x, 1.0f);
    EXPECT_EQ(s->scene_lines[1].b.x, 0.0f);
    EXPECT_FLOAT_EQ(s->scene_lines[0].color.x, 0.04045f / 12.92f);
    EXPECT_EQ(s->scene_lines[0].color.y, 1.0f);
    EXPECT_NEAR(s->scene_lines[0].color.z, 0.214f, 0.001f);
    EXPECT_EQ(s->scene_lines[0].color.w, 0.25f);
    EXPECT_EQ(s->scene_lines[0].width, 3.0f);
    gizmos_polyline(s, pts, 1, 1, &c, 1.0f, 1);
    gizmos_polyline(s, nullptr, 5, 1, &c, 1.0f, 1);
    EXPECT_EQ(s->scene_line_count.load(), 2u);
    const v3 p = {4, 5, 6};
    gizmos_point(s, &p, 7.0f, &c, 0);
    ASSERT_EQ(s->overlay_line_count.load(), 1u);
    const GizmoLine& l = s->overlay_lines[0];
    EXPECT_EQ(l.point, 1u);
    EXPECT_EQ(l.width, 7.0f);
    EXPECT_EQ(l.a.z, 6.0f);
    EXPECT_EQ(l.b.y, 5.0f);
    // Lines reach the draws only through a build, which empties both counters; they are kept
    // without a camera and without the primitive models.
    build(s, nullptr);
    EXPECT_EQ(s->scene_lines_built, 2u);
    EXPECT_EQ(s->overlay_lines_built, 1u);
    EXPECT_EQ(s->scene_line_count.load(), 0u);
    EXPECT_FALSE(s->draw_ready);
    EXPECT_TRUE(s->built_this_frame);
}

TEST_F(GizmoFixture, LineOverflowIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    GizmoSystem* s = make(nullptr, nullptr, 2);
    const v3 a = {0, 0, 0}, b = {1, 1, 1};
    gizmos_line(s, &a, &b, &kRed, 1.0f, 0);
    gizmos_line(s, &a, &b, &kRed, 1.0f, 0);
    EXPECT_DEATH(gizmos_line(s, &a, &b, &kRed, 1.0f, 0),
                 rx("assert triggered: gizmo line overflow: more than 2 overlay segments this frame (raise GizmoInitDesc.max_line_segments)"));
    gizmos_line(s, &a, &b, &kRed, 1.0f, 1);
    EXPECT_DEATH(build(s, nullptr), rx("assert triggered: gizmo line overflow: 3 segments, max 2 (raise GizmoInitDesc.max_line_segments)"));
}

TEST_F(GizmoFixture, ShapesKeepTheirLayerAndAShapeWithoutALaneIsDropped) {
    GizmoSystem* s = make(nullptr, nullptr);
    ASSERT_EQ(s->lane_count, 1u);
    const v3 p = {1, 2, 3}, h = {0.5f, 0.5f, 0.5f};
    gizmos_box(s, &p, &kIdentity, &h, &kRed, 1);
    GizmoArrowDesc a = {};
    a.direction = v3{1, 0, 0};
    a.length = 1;
    a.scene = 1;
    gizmos_arrow(s, &a);
    GizmoAxesDesc x = {};
    x.length = 2;
    gizmos_axes(s, &x);  // zero rotation: three arrows with zero direction
    ASSERT_EQ(s->lanes[0].count, 5u);
    EXPECT_EQ(s->lanes[0].items[0].scene, 0u);
    EXPECT_EQ(s->lanes[0].items[0].wire, 1u);
    EXPECT_EQ(s->lanes[0].items[1].scene, 1u);
    for (u32 i = 2; i < 5; ++i) {
        const GizmoShape& sh = s->lanes[0].items[i];
        EXPECT_EQ(sh.kind, 3);
        EXPECT_EQ(sh.params[0], 0.0f);
        EXPECT_EQ(sh.params[1], 0.0f);
        EXPECT_EQ(sh.params[2], 0.0f);
        EXPECT_EQ(sh.params[3], 2.0f);
    }
    EXPECT_EQ(s->lanes[0].items[2].color.y, 0.2f);
    EXPECT_EQ(s->lanes[0].items[4].color.z, 1.0f);
    // From a thread without a context (or past the lane count) the shape would index past the
    // lane lists: it is dropped, with one warning for the system's life.
    LogCapture log;
    std::thread t([&] {
        gizmos_box(s, &p, &kIdentity, &h, &kRed, 0);
        gizmos_box(s, &p, &kIdentity, &h, &kRed, 0);
    });
    t.join();
    EXPECT_EQ(s->lanes[0].count, 5u);
    EXPECT_EQ(log.count, 1u);
    EXPECT_TRUE(log.has("rendering", "gizmos: a shape was queued from a thread without a lane of the gizmo system (1 lanes); dropped"));
    // Lines may come from any thread.
    std::thread u([&] { gizmos_line(s, &p, &h, &kRed, 1.0f, 1); });
    u.join();
    EXPECT_EQ(s->scene_line_count.load(), 1u);
    // The lists grow past their first 256 records.
    for (u32 i = 0; i < 300; ++i) gizmos_box(s, &p, &kIdentity, &h, &kRed, 0);
    EXPECT_EQ(s->lanes[0].count, 305u);
    EXPECT_EQ(s->lanes[0].capacity, 512u);
    EXPECT_EQ(s->lanes[0].items[304].position.y, 2.0f);
}

TEST_F(GizmoFixture, ShapeConversion) {
    GizmoSystem* s = make(nullptr, nullptr);
    for (u32 k = 0; k < GIZMO_MESH_KINDS; ++k) {
        s->meshes[k].bounds_min = v3{-0.5f, -0.5f, -0.5f};
        s->meshes[k].bounds_max = v3{0.5f, 0.5f, 0.5f};
    }
    GizmoDraw d[2];
    GizmoShape sh = {};
    sh.kind = 3;
    sh.position = v3{1, 1, 1};
    sh.color = v4{1, 1, 1, 0.99f};
    // Head at least the length: one cone as tall as the arrow.
    f32 arrow[7] = {0, 2, 0, 1.0f, 0.1f, 1.5f, 0.0f};
    memcpy(sh.params, arrow, sizeof arrow);
    ASSERT_EQ(gizmos_shape_draws(s, &sh, d), 1u);
    EXPECT_EQ(d[0].kind, (i32)GIZMO_MESH_CONE);
    EXPECT_NEAR(d[0].model[5], 1.0f, 1e-6f);     // height = length against a unit cone
    EXPECT_NEAR(d[0].model[0], 0.5f, 1e-6f);     // radius 2.5 x 0.1
    EXPECT_NEAR(d[0].model[13], 1.5f, 1e-6f);    // centre at half the length
    EXPECT_EQ(d[0].transparent, 0u);             // alpha 0.99 is opaque
    // Straight down: half a turn about X; defaults 0.35 x length and 2.5 x shaft radius.
    f32 down[7] = {0, -3, 0, 2.0f, 0.1f, 0.0f, 0.0f};
    memcpy(sh.params, down, sizeof down);
    sh.color.w = 0.98f;
    ASSERT_EQ(gizmos_shape_draws(s, &sh, d), 2u);
    EXPECT_EQ(d[0].kind, (i32)GIZMO_MESH_CYLINDER);
    EXPECT_NEAR(d[0].model[5], -1.3f, 1e-5f);     // +Y turned onto -Y, shaft 2 - 0.7
    EXPECT_NEAR(d[0].model[10], -0.2f, 1e-5f);    // Z flips with it
    EXPECT_NEAR(d[0].model[13], 1.0f - 0.65f, 1e-5f);
    EXPECT_NEAR(d[1].model[13], 1.0f - 1.3f - 0.35f, 1e-5f);
    EXPECT_NEAR(d[1].model[0], 0.5f, 1e-6f);
    EXPECT_EQ(d[0].transparent, 1u);  // 0.98
    // Along +X: +Y is turned onto +X.
    f32 side[7] = {5, 0, 0, 1.0f, 0.1f, 0.5f, 0.2f};
    memcpy(sh.params, side, sizeof side);
    ASSERT_EQ(gizmos_shape_draws(s, &sh, d), 2u);
    EXPECT_NEAR(d[1].model[4], 1.0f * 0.5f, 1e-5f);  // column 1 (the cone's height) along +X
    EXPECT_NEAR(d[1].model[5], 0.0f, 1e-5f);
    EXPECT_NEAR(d[1].model[12], 1.0f + 0.75f, 1e-5f);
    // A quarter ring is never a wireframe and scales without bounds.
    GizmoShape ring = {};
    ring.kind = 4;
    ring.wire = 1;
    ring.color = kRed;
    f32 rp[7] = {0, 0, 0, 1, 2, 2, 2};
    memcpy(ring.params, rp, sizeof rp);
    ASSERT_EQ(gizmos_shape_draws(s, &ring, d), 1u);
    EXPECT_EQ(d[0].kind, (i32)GIZMO_MESH_QUARTER_RING);
    EXPECT_EQ(d[0].wire, 0u);
    EXPECT_EQ(d[0].model[0], 4.0f);
    EXPECT_EQ(d[0].model[15], 1.0f);
    // A zero quaternion gives a zero matrix.
    GizmoShape box = {};
    box.params[4] = box.params[5] = box.params[6] = 1.0f;
    ASSERT_EQ(gizmos_shape_draws(s, &box, d), 1u);
    for (u32 i = 0; i < 12; ++i) EXPECT_EQ(d[0].model[i], 0.0f);
}

TEST(GizmoSort, StableFarToNear) {
    GizmoDraw d[5] = {};
    const f32 keys[5] = {1, 5, 3, 5, 1};
    std::vector<GizmoDraw*> p;
    for (u32 i = 0; i < 5; ++i) d[i].sort_key = keys[i], d[i].draw_index = i, p.push_back(&d[i]);
    gizmos_sort_far_to_near(p.data(), 5);
    const u32 expect[5] = {1, 3, 2, 0, 4};
    for (u32 i = 0; i < 5; ++i) EXPECT_EQ(p[i]->draw_index, expect[i]);
}

struct GizmoBuild : GizmoFixture {
    GizmoSystem* s = nullptr;
    Camera cam = {};
    void SetUp() override {
        GizmoFixture::SetUp();
        s = make(nullptr, gizmo_assets());
        cam = camera();
    }
    const GizmoDrawData* records() { return (const GizmoDrawData*)gpu_stream_buffer_mapped_ptr(&s->draw_buffer); }
};

TEST_F(GizmoBuild, MeshSetFromThePrimitives) {
    build(s, &cam);
    ASSERT_TRUE(s->mesh_set_ready);
    EXPECT_FALSE(s->draw_ready);  // nothing queued
    EXPECT_EQ(s->meshes[GIZMO_MESH_QUARTER_RING].index_count, 288u);
    EXPECT_EQ(s->meshes[GIZMO_MESH_SPHERE_OCTANT].index_count, 768u);
    EXPECT_EQ(s->meshes[GIZMO_MESH_QUARTER_RING].vertex_stride, 4u);
    EXPECT_EQ(s->meshes[GIZMO_MESH_CUBE].wire_segment_count, 12u);
    EXPECT_EQ(s->meshes[GIZMO_MESH_CYLINDER].wire_segment_count, 68u);
    EXPECT_EQ(s->meshes[GIZMO_MESH_HEMISPHERE].wire_min.y, 0.0f);
    EXPECT_EQ(s->meshes[GIZMO_MESH_SPHERE_OCTANT].wire_segment_count, 0u);
    EXPECT_EQ(s->meshes[GIZMO_MESH_CUBE].vertex_base, 0u);
    EXPECT_EQ(s->meshes[GIZMO_MESH_SPHERE].vertex_base, 24u * s->meshes[0].vertex_stride);
    EXPECT_EQ(s->meshes[GIZMO_MESH_SPHERE].first_index, 36u);
    EXPECT_NEAR(s->meshes[GIZMO_MESH_CUBE].bounds_max.x, 0.5f, 1e-6f);
    const u32 ring_words = s->meshes[GIZMO_MESH_SPHERE_OCTANT].vertex_base - s->meshes[GIZMO_MESH_QUARTER_RING].vertex_base;
    EXPECT_EQ(ring_words, 98u * 4u);
    EXPECT_NE(s->vertices, 0u);
    EXPECT_NE(s->indices, 0u);
}

TEST_F(GizmoBuild, GroupsIndicesAndSortedDraws) {
    const v3 half = {0.5f, 0.5f, 0.5f};
    const v4 opaque = {1, 1, 1, 1}, clear = {1, 1, 1, 0.5f};
    auto arrow = [&](v3 at, v4 color, u32 wire, u32 scene) {
        GizmoArrowDesc a = {};
        a.origin = at;
        a.direction = v3{0, 1, 0};
        a.length = 1;
        a.shaft_radius = 0.05f;
        a.color = color;
        a.wire = wire;
        a.scene = scene;
        gizmos_arrow(s, &a);
    };
    arrow(v3{0, 0, 0}, opaque, 0, 1);     // scene opaque cylinder + cone
    arrow(v3{1, 0, 0}, opaque, 0, 1);     // two more
    arrow(v3{0, 0, -5}, clear, 0, 1);     // scene transparent, far
    arrow(v3{0, 0, 5}, clear, 0, 1);      // scene transparent, near
    arrow(v3{0, 0, 0}, opaque, 1, 1);     // scene wire cylinder + cone
    const v3 at = {0, 0, 0};
    gizmos_box(s, &at, &kIdentity, &half, &opaque, 0);   // overlay opaque
    gizmos_box(s, &at, &kIdentity, &half, &opaque, 1);   // overlay wire
    gizmos_quarter_ring(s, &at, &kIdentity, 1.0f, &opaque);  // overlay transparent although opaque
    const v3 behind = {0, 0, 50};
    gizmos_box(s, &behind, &kIdentity, &half, &opaque, 0);   // culled: no draw index
    build(s, &cam, 3.0f);
    ASSERT_TRUE(s->draw_ready);
    EXPECT_EQ(s->line_width, 3.0f);
    EXPECT_EQ(s->opaque_count[GIZMO_MESH_CYLINDER], 2u);
    EXPECT_EQ(s->opaque_count[GIZMO_MESH_CONE], 2u);
    EXPECT_EQ(s->opaque_first[GIZMO_MESH_CYLINDER], 0u);
    EXPECT_EQ(s->opaque_first[GIZMO_MESH_CONE], 2u);
    // Scene wires take 4 and 5, then the transparent draws far to near.
    EXPECT_EQ(s->transparent_first, 6u);
    ASSERT_EQ(s->transparent_count, 4u);
    const GizmoDrawData* rec = records();
    EXPECT_NEAR(rec[6].model[14], -5.0f, 1e-5f);
    EXPECT_NEAR(rec[7].model[14], -5.0f, 1e-5f);
    EXPECT_NEAR(rec[8].model[14], 5.0f, 1e-5f);
    EXPECT_EQ(s->transparent_kinds[0], GIZMO_MESH_CONE);  // the head sits higher, further from the eye
    EXPECT_EQ(s->overlay_first, 10u);
    EXPECT_EQ(s->overlay_opaque_count, 1u);
    EXPECT_EQ(s->overlay_transparent_count, 1u);
    EXPECT_EQ(s->overlay_kinds[0], GIZMO_MESH_CUBE);
    EXPECT_EQ(s->overlay_kinds[1], GIZMO_MESH_QUARTER_RING);
    // Wire segments: the scene's cylinder and cone, then the overlay's cube.
    EXPECT_EQ(s->scene_wire_segments, 68u + 36u);
    EXPECT_EQ(s->overlay_wire_segments, 12u);
    // Records: wire draws take the wire base and bounds, colours are linear.
    EXPECT_EQ(rec[4].vertex_base, s->meshes[GIZMO_MESH_CYLINDER].wire_vertex_base);
    EXPECT_EQ(rec[0].vertex_base, s->meshes[GIZMO_MESH_CYLINDER].vertex_base);
    EXPECT_EQ(rec[12].vertex_base, s->meshes[GIZMO_MESH_CUBE].wire_vertex_base);
    EXPECT_EQ(rec[6].alpha, 0.5f);
    EXPECT_EQ(rec[0].color.x, 1.0f);
    EXPECT_NEAR(rec[0].bounds_extent.y, 1.0f, 1e-5f);
    EXPECT_EQ(s->lanes[0].count, 0u);
    // The next build without shapes leaves nothing to draw.
    build(s, &cam);
    EXPECT_FALSE(s->draw_ready);
}

TEST_F(GizmoBuild, WireSegmentOverflowClipsWithAWarning) {
    build(s, &cam);  // makes the mesh set
    std::vector<u16> many(2 * 524289);
    for (u32 i = 0; i < 524289; ++i) many[2 * i] = 0, many[2 * i + 1] = 1;
    s->wire_indices[GIZMO_MESH_CUBE] = many.data();
    s->meshes[GIZMO_MESH_CUBE].wire_segment_count = 524289;
    const v3 at = {0, 0, 0}, half = {0.5f, 0.5f, 0.5f};
    gizmos_box(s, &at, &kIdentity, &half, &kRed, 1);
    s->lanes[0].items[0].scene = 1;  // boxes are queued on the overlay: move this one to the scene
    LogCapture log;
    build(s, &cam);
    EXPECT_TRUE(log.has("rendering", "gizmo wire segment overflow: 524289 > 524288, clipping"));
    EXPECT_EQ(s->scene_wire_segments, 524288u);
    EXPECT_EQ(s->overlay_wire_segments, 0u);
    EXPECT_TRUE(s->draw_ready);
}

TEST_F(GizmoBuild, MoreThan4096VisibleDrawsIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const v3 at = {0, 0, 0}, half = {0.1f, 0.1f, 0.1f};
    for (u32 i = 0; i < 4096; ++i) gizmos_box(s, &at, &kIdentity, &half, &kRed, 0);
    build(s, &cam);
    EXPECT_EQ(s->overlay_opaque_count, 4096u);
    for (u32 i = 0; i < 4097; ++i) gizmos_box(s, &at, &kIdentity, &half, &kRed, 0);
    EXPECT_DEATH(build(s, &cam), rx("assert triggered: gizmo draw overflow"));
}

TEST_F(GizmoBuild, ABuildWithoutACameraKeepsTheLinesAndDropsTheShapes) {
    build(s, &cam);
    const v3 at = {0, 0, 0}, half = {0.5f, 0.5f, 0.5f};
    gizmos_box(s, &at, &kIdentity, &half, &kRed, 0);
    gizmos_line(s, &at, &half, &kRed, 1.0f, 0);
    build(s, nullptr);
    EXPECT_FALSE(s->draw_ready);
    EXPECT_EQ(s->lanes[0].count, 0u);
    EXPECT_EQ(s->overlay_lines_built, 1u);
}

TEST_F(GizmoFixture, AttachOnceToItsOwnRenderer) {
    RendererState* r = init();
    RendererState* other = init();
    GizmoSystem* s = make(r, nullptr);
    LogCapture log;
    gizmos_attach_to_renderer(s, other);
    EXPECT_EQ(s->feature, 0u);
    gizmos_attach_to_renderer(s, r);
    RendererFeatureHandle first = s->feature;
    EXPECT_NE(first, 0u);
    gizmos_attach_to_renderer(s, r);
    EXPECT_EQ(s->feature, first);
    EXPECT_EQ(renderer_find_feature(r, "gizmos"), first);
    const std::string message =
        "gizmos_attach_to_renderer: create the GizmoSystem with GizmoInitDesc.renderer = this renderer, and attach it once";
    u32 errors = 0;
    for (u32 i = 0; i < log.count; ++i) errors += message == log.messages[i];
    EXPECT_EQ(errors, 2u);
    // Overlay opaque culls back faces, overlay transparent does not; both blend.
    GpuPipelineDesc oo, ot, so;
    gizmos_pipeline_desc(s, GIZMO_PIPE_OVERLAY_OPAQUE, &oo);
    gizmos_pipeline_desc(s, GIZMO_PIPE_OVERLAY_TRANSPARENT, &ot);
    gizmos_pipeline_desc(s, GIZMO_PIPE_SCENE_OPAQUE, &so);
    EXPECT_EQ(oo.cull_mode, (u32)GPU_CULL_BACK);
    EXPECT_EQ(ot.cull_mode, (u32)GPU_CULL_NONE);
    EXPECT_TRUE(oo.blend.enabled);
    EXPECT_TRUE(ot.blend.enabled);
    EXPECT_FALSE(oo.depth_test);
    EXPECT_TRUE(so.depth_test);
    EXPECT_FALSE(so.blend.enabled);
    EXPECT_EQ(so.uniform_blocks.items[0].size, 80u);
    EXPECT_EQ(so.srv_buffers.items[1].element_stride, 128u);
}

TEST_F(GizmoFixture, TheFeatureDrawsLinesAndMeshes) {
    RendererState* r = init();
    GizmoSystem* s = make(r, gizmo_assets());
    gizmos_attach_to_renderer(s, r);
    Camera cam = camera();
    const v3 a = {0, 0, 0}, b = {1, 0, 0}, half = {0.5f, 0.5f, 0.5f};
    gizmos_line(s, &a, &b, &kRed, 2.0f, 1);
    gizmos_line(s, &a, &b, &kRed, 2.0f, 1);
    gizmos_line(s, &a, &b, &kRed, 2.0f, 0);
    gpu_compile_jobs_wait();
    gpu_compile_jobs_poll();
    RendererDrawDesc draw = {};
    draw.view = &cam;
    // No shape: the lines draw, the mesh passes are skipped.
    std::vector<std::string> work = frame(r, &draw);
    auto count = [&](const std::string& line) {
        u32 n = 0;
        for (const std::string& w : work) n += w == line;
        return n;
    };
    EXPECT_EQ(count("DrawInstanced 6 2 0 0"), 1u);
    EXPECT_EQ(count("DrawInstanced 6 1 0 0"), 1u);
    EXPECT_FALSE(s->draw_ready);
    // Two opaque scene arrows, one transparent one and an overlay box.
    GizmoArrowDesc arrow = {};
    arrow.direction = v3{0, 1, 0};
    arrow.length = 1;
    arrow.shaft_radius = 0.05f;
    arrow.color = kRed;
    arrow.scene = 1;
    gizmos_arrow(s, &arrow);
    arrow.origin.x = 1;
    gizmos_arrow(s, &arrow);
    arrow.color.w = 0.5f;
    gizmos_arrow(s, &arrow);
    gizmos_box(s, &a, &kIdentity, &half, &kRed, 0);
    work = frame(r, &draw);
    ASSERT_TRUE(s->draw_ready);
    const GizmoMeshInfo& cyl = s->meshes[GIZMO_MESH_CYLINDER];
    const GizmoMeshInfo& cone = s->meshes[GIZMO_MESH_CONE];
    const GizmoMeshInfo& cube = s->meshes[GIZMO_MESH_CUBE];
    auto indexed = [](const GizmoMeshInfo& m, u32 instances, u32 first) {
        return "DrawIndexedInstanced " + std::to_string(m.index_count) + " " + std::to_string(instances) + " " +
               std::to_string(m.first_index) + " 0 " + std::to_string(first);
    };
    EXPECT_EQ(count(indexed(cyl, 2, 0)), 1u);
    EXPECT_EQ(count(indexed(cone, 2, 2)), 1u);
    EXPECT_EQ(count(indexed(cyl, 1, 4)) + count(indexed(cone, 1, 4)), 1u);
    EXPECT_EQ(count(indexed(cyl, 1, 5)) + count(indexed(cone, 1, 5)), 1u);
    EXPECT_EQ(count(indexed(cube, 1, 6)), 1u);
    // The prepare step built this frame; a build of the caller's own suppresses the next one.
    EXPECT_FALSE(s->built_this_frame);
    gizmos_box(s, &a, &kIdentity, &half, &kRed, 0);
    build(s, &cam);
    gizmos_box(s, &b, &kIdentity, &half, &kRed, 0);  // queued after the build: waits for the next
    work = frame(r, &draw);
    EXPECT_EQ(count(indexed(cube, 1, 0)), 1u);
    EXPECT_EQ(s->lanes[0].count, 1u);
}

}  // namespace gizmos_test

namespace gizmos_test {

// The bytes a graphics constant-buffer view address points at in the uniform upload chains.
const u8* gizmo_uniform_bytes(u64 address) {
    GpuDevice* d = gpu_device();
    for (u32 slot = 0; slot < GPU_FRAME_SLOTS; ++slot)
        for (u32 i = 0; i < d->uniform_chains[slot].count; ++i) {
            const GpuUniformChainBlock& b = d->uniform_chains[slot].blocks[i];
            if (address >= b.gpu_address && address < b.gpu_address + b.size) return b.cpu + (address - b.gpu_address);
        }
    return nullptr;
}

// The overlay phase: its lines start after the scene's, its wires after the scene's wire segments,
// and the wire block carries the build's line width.
TEST_F(GizmoBuild, OverlayBlocks) {
    const v3 a = {0, 0, 0}, b = {1, 0, 0}, half = {0.5f, 0.5f, 0.5f};
    for (u32 i = 0; i < 3; ++i) gizmos_line(s, &a, &b, &kRed, 2.0f, 1);
    gizmos_line(s, &a, &b, &kRed, 2.0f, 0);
    gizmos_box(s, &a, &kIdentity, &half, &kRed, 1);  // overlay wire
    gizmos_box(s, &a, &kIdentity, &half, &kRed, 1);
    s->lanes[0].items[1].scene = 1;                  // and a scene wire
    build(s, &cam, 5.0f);
    ASSERT_EQ(s->scene_wire_segments, 12u);
    ASSERT_EQ(s->overlay_wire_segments, 12u);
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
    GpuPassDesc pass = {};
    gpu_begin_pass(&pass);
    gizmos_record_overlay(nullptr, &ctx, s);
    gpu_end_pass();
    std::vector<u64> views;
    for (u32 i = 0; i < d3d12_shim_recorded_count(); ++i) {
        u32 root = 0;
        unsigned long long address = 0;
        if (sscanf(d3d12_shim_recorded(i), "SetGraphicsRootConstantBufferView %u %llu", &root, &address) == 2) views.push_back(address);
    }
    // Lines (slot 0, slot 1), meshes: none (the boxes are wires), wires (slot 0, slot 1).
    ASSERT_EQ(views.size(), 4u);
    const f32* line0 = (const f32*)gizmo_uniform_bytes(views[0]);
    const u32* line1 = (const u32*)gizmo_uniform_bytes(views[1]);
    const f32* wire0 = (const f32*)gizmo_uniform_bytes(views[2]);
    const u32* wire1 = (const u32*)gizmo_uniform_bytes(views[3]);
    ASSERT_TRUE(line0 && line1 && wire0 && wire1);
    EXPECT_EQ(line0[5], 5.0f);
    EXPECT_EQ(line0[16], 640.0f);
    EXPECT_EQ(line0[17], 480.0f);
    EXPECT_EQ(line0[18], 0.0f);
    EXPECT_EQ(line1[0], 3u);  // the overlay lines follow the three scene lines
    EXPECT_EQ(wire0[18], 5.0f);
    EXPECT_EQ(wire1[0], 12u);  // after the scene's wire segments
    gpu_end_frame();
    std::vector<std::string> draws;
    for (u32 i = 0; i < d3d12_shim_trace_count(); ++i)
        if (std::string(d3d12_shim_trace(i)).rfind("DrawInstanced", 0) == 0) draws.push_back(d3d12_shim_trace(i));
    EXPECT_EQ(draws, (std::vector<std::string>{"DrawInstanced 6 1 0 0", "DrawInstanced 6 12 0 0"}));
}

}  // namespace gizmos_test
