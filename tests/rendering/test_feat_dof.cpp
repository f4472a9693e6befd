// Depth of field: sizes, the 144-byte constants in both modes, the ready callback, the 15 passes in
// order with their indirect offsets, the alternative depth, and the frame that waits for its
// pipelines without touching the post colour.
#include <math.h>

#include "engine/gpu/gpu_buffer.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_pipeline_desc.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/rendering/features/dof/post_dof.h"
#include "engine/rendering/materials/renderer_builtin_pipelines.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/renderer_settings.h"
#include "feat4_test_support.h"
#include "test_support.h"

using namespace feat4_test;

namespace feat_dof_test {

// Each row gives a full size and the expected half, quarter, tile and mip values: 9 x 5 expects
// half 5 x 3 and quarter 3 x 2 (both rounded up), tiles 2 x 1 as ceil(9 / 8) by ceil(5 / 8), and
// 1920 / 8 = 240; a 0 x 0 input still expects every size to be at least 1.
TEST(DofSizes, HalfQuarterTilesAndMips) {
    struct Case { u32 w, h, hw, hh, qw, qh, tw, th, mips; } cases[] = {
        {1920, 1080, 960, 540, 480, 270, 240, 135, 4},
        {1, 1, 1, 1, 1, 1, 1, 1, 1},
        {9, 5, 5, 3, 3, 2, 2, 1, 2},
        {0, 0, 1, 1, 1, 1, 1, 1, 1},
    };
    for (const Case& c : cases) {
        // Each case starts from a zeroed feature, so no size carries over from the previous row.
        DofFeature f = {};
        dof_sizes(&f, c.w, c.h);
        // Streaming c.w into each expectation names the failing row in the test output.
        EXPECT_EQ(f.half_width, c.hw) << c.w;
        EXPECT_EQ(f.half_height, c.hh) << c.w;
        EXPECT_EQ(f.quarter_width, c.qw) << c.w;
        EXPECT_EQ(f.quarter_height, c.qh) << c.w;
        EXPECT_EQ(f.tiles_x, c.tw) << c.w;
        EXPECT_EQ(f.tiles_y, c.th) << c.w;
        EXPECT_EQ(f.color_mips, c.mips) << c.w;
    }
}

TEST(DofConstantsWords, PhysicalAndRangeModes) {
    DofFeature f = {};
    dof_sizes(&f, 1920, 1080);
    Camera cam = test_camera(1920, 1080);
    PostProcessingParams s;
    renderer_post_settings_defaults(&s);
    s.dof_mode = DOF_MODE_PHYSICAL;
    s.dof_focal_length = 0.05f;
    s.dof_focus_distance = 0.01f;  // below the focal length
    s.dof_aperture = 2.0f;
    s.dof_blade_count = 2;
    s.dof_blade_curvature = 1.5f;
    s.dof_blade_rotation = 90.0f;
    s.dof_max_coc_pixels = 0;
    s.dof_quality = DOF_QUALITY_DEFAULT;
    const f32 projection[3] = {3, 4, 5};
    DofConstants k = dof_constants(&f, &s, &cam, 960, 540, projection, DOF_QUALITY_HIGH);
    // Stepping the pointer back by one lets w[n] name the n-th word counting from one, so w[1] is
    // words[0]; every index below uses that numbering.
    const f32* w = k.words - 1;
    EXPECT_EQ(w[1], 1920.0f);
    EXPECT_EQ(w[4], 540.0f);
    EXPECT_FLOAT_EQ(w[7], 1.0f / 960.0f);
    EXPECT_EQ(w[9], 240.0f);
    EXPECT_EQ(w[10], 135.0f);
    const f32* p = cam.proj.m;
    // The 0.01 focus distance lies below the 0.05 focal length, so the expected distance is the
    // focal length times 1.0001, just beyond it.
    f32 d = 0.05f * 1.0001f;
    // sc rebuilds the expected scale from the 1080 height, the projection entry p[5] and the
    // settings above; w[13] and w[14] are then checked against it, divided by p[14] and combined
    // with p[10].
    f32 sc = 1080.0f * p[5] * 0.025f / ((d - 0.05f) * 4.0f);
    EXPECT_FLOAT_EQ(w[13], sc * 0.5f * d / p[14]);
    EXPECT_FLOAT_EQ(w[14], (sc * d * p[10] / p[14] - sc) * 0.5f);
    // With dof_max_coc_pixels at 0, w[15] expects 32 x 1080 / 2160 = 16 pixels, and w[32] below
    // must repeat it.
    EXPECT_FLOAT_EQ(w[15], 32.0f * 1080.0f / 2160.0f);
    EXPECT_EQ(w[16], 1.0f);
    EXPECT_EQ(w[17], 0.0f);
    EXPECT_EQ(w[20], 0.0f);
    EXPECT_EQ(w[21], p[14]);
    EXPECT_EQ(w[23], 0.5f);
    EXPECT_EQ(w[25], 0.0f);  // two blades count as none
    EXPECT_EQ(w[26], 0.0f);
    EXPECT_FLOAT_EQ(w[27], 90.0f * 0.017453292f);
    EXPECT_EQ(w[28], 1.0f);
    EXPECT_EQ(w[29], 4.0f);
    EXPECT_EQ(w[31], 4.0f);
    EXPECT_EQ(w[32], w[15]);
    // The projection array is {3, 4, 5}; w[33] and w[34] expect its first two values.
    EXPECT_EQ(w[33], 3.0f);
    EXPECT_EQ(w[34], 4.0f);

    // The settings ask for LOW quality while the call still passes DOF_QUALITY_HIGH; w[29]
    // dropping from 4 to 2 shows that a non-default setting is expected to win over the argument.
    s.dof_blade_count = 6;
    s.dof_quality = DOF_QUALITY_LOW;
    k = dof_constants(&f, &s, &cam, 1920, 1080, nullptr, DOF_QUALITY_HIGH);
    w = k.words - 1;
    EXPECT_EQ(w[25], 6.0f);
    // Six blades expect w[28] to be cos(pi / 6), about 0.866, where two blades expected 1.
    EXPECT_FLOAT_EQ(w[28], cosf(3.14159265f / 6.0f));
    EXPECT_EQ(w[29], 2.0f);
    EXPECT_EQ(w[33], 2.0f);  // no projection values
    EXPECT_EQ(w[34], 1.0f);

    s.dof_mode = DOF_MODE_RANGE;
    // A start of 10 above an end of 5: both w[17] and w[18] expect 10.
    s.dof_range_start = 10;
    s.dof_range_end = 5;
    s.dof_range_max_radius = 1000;
    k = dof_constants(&f, &s, &cam, 1920, 1080, nullptr, DOF_QUALITY_MEDIUM);
    w = k.words - 1;
    EXPECT_EQ(w[13], 0.0f);
    EXPECT_EQ(w[15], 2.0f);  // never above 2
    EXPECT_EQ(w[16], 2.0f);
    EXPECT_EQ(w[17], 10.0f);
    EXPECT_EQ(w[18], 10.0f);
    EXPECT_EQ(w[19], 2.0f);
    s.dof_range_max_radius = 1.0f;
    k = dof_constants(&f, &s, &cam, 1920, 1080, nullptr, DOF_QUALITY_MEDIUM);
    // k.words[14] is w[15] in the one-based numbering; a max radius of 1 expects 960 / 1080 there.
    EXPECT_FLOAT_EQ(k.words[14], 960.0f / 1080.0f);
}

struct Dof : Feat4Fixture {
    RendererState* r = nullptr;
    DofFeature* f = nullptr;
    Camera cam = test_camera(1280, 720);
    // Each test calls make() first: it builds a renderer with depth of field enabled, looks the
    // feature up by name and switches to physical mode.
    void make() {
        RendererInitDesc d = {};
        d.dof_enabled = 1;
        r = init(d);
        f = feature<DofFeature>(r, "kx_dof");
        ASSERT_NE(f, nullptr);
        renderer_post_settings(r)->dof_mode = DOF_MODE_PHYSICAL;
    }
    u64 post = 0;
    void frame(RendererRecordContext c) {
        // post_color is pointed at the HDR target's first texture and remembered in post, so a
        // test can tell whether the feature replaced it with its output or left it alone.
        post = gpu_texture_bits(gpu_get_render_target_texture(r->hdr_target, 0));
        r->post_color = post;
        run_phase(r, RENDERER_PHASE_AFTER_RESOLVE, c);
    }
    void frame() { frame(context(&cam, 1280, 720)); }
};

TEST_F(Dof, RegistrationAndResources) {
    make();
    RendererFeatureSlot* s = renderer_feature_slot(r, f->feature);
    EXPECT_EQ(s->order, 1000000);
    EXPECT_EQ(s->flags, 9u);
    EXPECT_EQ(s->output_count, 0u);
    EXPECT_EQ(s->pipeline_count + s->compute_pipeline_count, 0u);  // requires none
    EXPECT_EQ(f->width, 1280u);
    // 160 x 90 tiles are 1280 / 8 by 720 / 8; tile_list expects 8 bytes per tile and list_rows 8
    // bytes per tile row.
    EXPECT_EQ(f->tiles_x, 160u);
    EXPECT_EQ(f->tiles_y, 90u);
    EXPECT_EQ(texture_mips(f->res.color_mips), 4u);
    EXPECT_EQ(gpu_buffer_size(f->res.list_info), 48u);
    EXPECT_EQ(gpu_buffer_size(f->res.tile_list), 8u * 160 * 90);
    EXPECT_EQ(gpu_buffer_size(f->res.list_rows), 8u * 90);
}

TEST_F(Dof, OffStopsItThroughTheReadyCallback) {
    make();
    renderer_post_settings(r)->dof_mode = DOF_MODE_OFF;
    frame();
    EXPECT_FALSE(renderer_feature_slot(r, f->feature)->active);
    EXPECT_TRUE(executed("Dispatch").empty());
    EXPECT_EQ(r->post_color, post);
}

TEST_F(Dof, FifteenPassesInOrder) {
    make();
    // A list-info buffer whose word i holds i shows which offset each indirect dispatch read.
    u32 words[12];
    for (u32 i = 0; i < 12; ++i) words[i] = i;
    GpuBufferDesc bd = {};
    bd.type = GPU_BUFFER_STORAGE;
    bd.usage = GPU_BUFFER_USAGE_STATIC;
    bd.size = sizeof words;
    bd.stride = 4;
    bd.data = words;
    // The feature's own list_info is kept in made and restored after the frame, once the test
    // buffer is destroyed.
    u64 made = f->res.list_info;
    f->res.list_info = gpu_make_buffer(&bd);
    frame();
    std::vector<std::string> d = executed("Dispatch");
    std::vector<std::string> ind = executed("ExecuteIndirect");
    // CoC, two reductions, six tile passes, count, prefix, scatter, three colour mips.
    ASSERT_EQ(d.size(), 1u + 2u + 6u + 3u + 3u);
    // Each grid is the pass size divided into 8 x 8 groups, rounded up: 640 / 8 = 80, 360 / 8 =
    // 45, and 180 / 8 = 22.5 gives 23.
    EXPECT_EQ(d[0], "Dispatch 80 45 1");   // half 640 x 360
    EXPECT_EQ(d[1], "Dispatch 40 23 1");   // quarter 320 x 180
    EXPECT_EQ(d[2], "Dispatch 20 12 1");   // tiles 160 x 90
    EXPECT_EQ(d[9], "Dispatch 2 1 1");     // one thread per tile row
    EXPECT_EQ(d[10], "Dispatch 1 1 1");
    EXPECT_EQ(d[11], "Dispatch 2 1 1");
    EXPECT_EQ(d[12], "Dispatch 40 23 1");  // colour mip 1: 320 x 180
    EXPECT_EQ(d[14], "Dispatch 10 6 1");   // colour mip 3: 80 x 45
    ASSERT_EQ(ind.size(), 5u);
    const char* args[5] = {"8 9 10", "2 3 4", "2 3 4", "2 3 4", "5 6 7"};  // offsets 32, 8, 8, 8, 20
    // Since word i holds i, each expected triple is the three words at the byte offset divided by
    // 4; offset 32 reads words 8, 9 and 10.
    for (u32 i = 0; i < 5; ++i) EXPECT_EQ(ind[i], std::string("ExecuteIndirect Dispatch ") + args[i]);
    gpu_destroy_buffer(f->res.list_info);
    f->res.list_info = made;
    std::vector<std::vector<u8>> params = compute_uploads(32);
    // Dilation and distance blocks: R = ceil(16 / 720 x 720 ... ) from the radius 32 x 720 / 2160.
    f32 radius = 32.0f * 720.0f / 2160.0f;
    u32 R = (u32)ceilf(radius * 0.25f) + 1;
    u32 D = (u32)ceilf((8.0f + radius) * 0.25f) + 2;
    ASSERT_GE(params.size(), 6u);
    // Uploads: the CoC constants, then dilation x and y, spans x and y, distances x and y.
    EXPECT_EQ(word_u32(params[1], 2), R);
    EXPECT_EQ(word_u32(params[1], 3), 0u);
    EXPECT_EQ(word_u32(params[2], 3), 1u);
    EXPECT_EQ(word_u32(params[2], 4), 1u);
    EXPECT_EQ(word_u32(params[4], 3), 1u);
    EXPECT_EQ(word_u32(params[4], 4), 0u);
    EXPECT_EQ(word_u32(params[5], 2), D);
    EXPECT_EQ(word_u32(params[6], 3), 1u);
    EXPECT_EQ(word_u32(params[5], 4), 0u);  // F: no debug view
    // A full run is expected to replace the post colour with the feature's output texture.
    EXPECT_EQ(r->post_color, f->res.output);
}

TEST_F(Dof, AlternativeDepthSelectsTheR32FCoc) {
    make();
    RendererRecordContext c = context(&cam, 1280, 720);
    // A non-zero post_aux[0] selects the alternative depth input; the test expects all 15
    // dispatches to run all the same.
    c.post_aux[0] = f->res.coc;  // any plain R32F texture
    frame(c);
    EXPECT_EQ(executed("Dispatch").size(), 15u);
    EXPECT_EQ(r->post_color, f->res.output);
}

TEST_F(Dof, DebugViewShowsTheOutput) {
    make();
    renderer_post_settings(r)->dof_debug_view = 1;
    frame();
    // In debug view the output is expected on the frame's debug_view while post_color keeps the
    // HDR texture.
    EXPECT_EQ(r->frame->debug_view, f->res.output);
    EXPECT_EQ(r->post_color, post);
    EXPECT_EQ(word_u32(compute_uploads(32)[5], 4), 1u);  // F
}

TEST_F(Dof, NoCameraPassesThrough) {
    make();
    // Without a camera the feature is expected to record no dispatch and leave post_color.
    frame(context(nullptr, 1280, 720));
    EXPECT_TRUE(executed("Dispatch").empty());
    EXPECT_EQ(r->post_color, post);
}

// A pipeline still compiling: nothing is recorded and the post colour stays (the output would be
// shown unwritten otherwise).
TEST_F(Dof, WaitsForItsPipelinesAndLeavesThePostColour) {
    make();
    d3d12_shim_hold_pipeline_creation(1);
    // The current combine pipeline is kept in old and destroyed only after its replacement has
    // compiled.
    u64 old = f->pipelines[DOF_PIPE_COMBINE];
    GpuComputePipelineDesc d;
    builtin_compute_desc(&d, "dof_combine", 8, 8, 1);
    f->pipelines[DOF_PIPE_COMBINE] = gpu_make_compute_pipeline(&d);
    frame();
    EXPECT_TRUE(executed("Dispatch").empty());
    EXPECT_TRUE(executed("ExecuteIndirect").empty());
    EXPECT_EQ(r->post_color, post);
    d3d12_shim_hold_pipeline_creation(0);
    // Once creation is released and compiled() has run, the next frame is expected to complete and
    // publish the output.
    compiled();
    gpu_destroy_compute_pipeline(old);
    frame();
    EXPECT_EQ(r->post_color, f->res.output);
}

TEST_F(Dof, ResizeAndQuality) {
    make();
    RendererFeatureSlot* s = renderer_feature_slot(r, f->feature);
    // The info holds two sizes; tiles_x 240 = 1920 / 8 and a 1920 x 1080 output show that the
    // feature is expected to size from the second pair.
    RendererResizeInfo info = {960, 540, 1920, 1080};
    s->resize(r, &info, s->user);
    EXPECT_EQ(f->tiles_x, 240u);
    EXPECT_EQ(texture_size(f->res.output), std::make_pair(1920u, 1080u));
    // Quality level 0 expects DOF_QUALITY_LOW and level 3 DOF_QUALITY_HIGH.
    set_quality(r, 0);
    EXPECT_EQ(f->quality, (u32)DOF_QUALITY_LOW);
    set_quality(r, 3);
    EXPECT_EQ(f->quality, (u32)DOF_QUALITY_HIGH);
}

}  // namespace feat_dof_test
