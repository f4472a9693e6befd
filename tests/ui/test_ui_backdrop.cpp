// Backdrop filters: the jobs, layers and atlas places planned by the preparation walk, the paint
// record mapping, and the warnings given once per UI system.
#include <math.h>

#include <string>
#include <vector>

#include "../test_support.h"
#include "engine/gpu/gpu_pass.h"
#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_texture_formats.h"
#include "engine/gpu/shim/d3d12_shim.h"
#include "lib/handle.h"
#include "engine/ui/ui_backdrop.h"
#include "engine/ui/ui_render.h"
#include "ui_test_support.h"

namespace {

// These are the warning texts that the tests count in the captured log under the "ui" category.
const char* k_reason16 = "ui: backdrop-filter: more than UI_BACKDROP_JOBS_MAX elements a frame; the rest draw without it";
const char* k_reason32 = "ui: backdrop-filter: more than UI_BACKDROP_LAYERS_MAX pass splits a frame; the rest draw without it";
const char* k_reason128 = "ui: backdrop-filter: a region too wide for its blur is downsampled further than it needs";
const char* k_reason1 =
    "ui: backdrop-filter: ui_render inside a pass the UI does not own cannot split it (use ui_end_frame or "
    "ui_system_attach_to_renderer); drawn without it";

}  // namespace

// Builds a UI system, begins a frame, and collects synthetic render commands together with the
// extension records they point to.
struct UIBackdropTest : UIFixture {
    LogCapture log;
    std::vector<Lyt_RenderCommand> cmds;
    std::vector<UIElementExt> exts;

    void SetUp() override {
        UIFixture::SetUp();
        make();
        ASSERT_NE(ui, nullptr);
        begin();
        // backdrop() stores &exts.back() in a command's userData. The reserve keeps those pointers
        // valid, since the vector must not reallocate while up to 256 records are in use.
        exts.reserve(256);
    }
    // An opaque white rectangle with an identity transform and full opacity. It acts as drawn
    // content that a later backdrop may overlap.
    void plain(Lyt_BoundingBox box) {
        Lyt_RenderCommand c = {};
        c.commandType = LYT_RENDER_COMMAND_TYPE_RECTANGLE;
        c.boundingBox = box;
        c.opacity = 1;
        c.transform = {1, 0, 0, 1, 0, 0};
        c.renderData.rectangle.backgroundColor = {255, 255, 255, 255};
        cmds.push_back(c);
    }
    // An extension record asking for a backdrop filter, with alpha 128 on its fill. Its paint
    // command and backdrop job start at -1 until the preparation walk assigns them.
    void backdrop(Lyt_BoundingBox box, f32 blur, f32 strength = 1) {
        UIElementExt e = {};
        e.tag = UI_EXT_TAG;
        e.paint_command = -1;
        e.backdrop_job = -1;
        e.has_backdrop = 1;
        e.backdrop_blur = blur;
        e.backdrop_strength = strength;
        e.color[3] = 128;
        exts.push_back(e);
        plain(box);
        cmds.back().userData = &exts.back();
    }
    // Points the UI's command array at cmds' storage, runs the preparation walk, and returns the
    // backdrop state that walk planned.
    UIBackdropState* prepare() {
        ui->commands = {(i32)cmds.size(), (i32)cmds.size(), cmds.data()};
        ui_prepare_commands(ui);
        return ui->backdrop;
    }
};

TEST_F(UIBackdropTest, FactorAndSigmaFromTheBlurInPixels) {
    ui->dpr = 2;
    backdrop({10, 10, 100, 50}, 10);
    backdrop({300, 10, 40, 40}, 0, 0.5f);
    UIBackdropState* st = prepare();
    ASSERT_NE(st, nullptr);
    ASSERT_EQ(st->job_count, 2u);
    const UIBackdropJob& a = st->jobs[0];
    // At dpr 2 the 100 x 50 box covers 200 x 100 target pixels. A factor of 8 turns that into a 25
    // x 13 atlas place, where 13 = ceil(100 / 8). The box's x of 10 becomes target x 20.
    EXPECT_EQ(a.factor, 8u);
    EXPECT_NEAR(a.sigma, sqrtf(6.25f - 63.0f / 768.0f - 1.0f / 6.0f), 1e-5f);
    EXPECT_NEAR(a.sigma, 2.45f, 0.01f);
    EXPECT_EQ(ceilf(3 * a.sigma), 8.0f);  // taps
    EXPECT_EQ(a.x, 20u);
    EXPECT_EQ(a.width, 200u);
    EXPECT_EQ(a.atlas_w, 25u);
    EXPECT_EQ(a.atlas_h, 13u);
    const UIBackdropJob& b = st->jobs[1];
    // With no blur the second region is not downsampled, so its factor is 1 and its sigma is 0.
    EXPECT_EQ(b.factor, 1u);
    EXPECT_EQ(b.sigma, 0.0f);
    EXPECT_EQ(b.atlas_x, 26u);  // one empty pixel after the first region
    EXPECT_EQ(st->atlas_height, 256u);
    // The element's backdrop paint record maps target pixels into its atlas place.
    ASSERT_EQ(exts[0].paint_command, 0);
    ASSERT_TRUE(exts[0].paint_flags & UI_PAINT_BACKDROP);
    const UIPaint& p = ui->paints[exts[0].paint_first];
    EXPECT_EQ(p.kind, (u32)UI_PAINT_KIND_BACKDROP);
    const f32* m = (const f32*)&p;
    // The scale terms map target pixels into atlas coordinates: 1/(2048 x 8) across and 1/(8 x
    // 256) down, for an atlas 2048 wide and 256 high.
    EXPECT_FLOAT_EQ(m[0], 1.0f / (2048 * 8));
    EXPECT_FLOAT_EQ(m[1], 1.0f / (8 * 256));
    // The offset moves the region's target x of 20, which is 2.5 after downsampling, to its atlas
    // x of 0.
    EXPECT_FLOAT_EQ(m[2], (0 - 20.0f / 8) / 2048);
    EXPECT_FLOAT_EQ(m[6], (25 - 0.5f) / 2048);
    // The second element's strength of 0.5 is carried in its paint's value.
    EXPECT_FLOAT_EQ(ui->paints[exts[1].paint_first].value, 0.5f);
}

TEST_F(UIBackdropTest, LayersStartWhereDrawnContentOverlaps) {
    backdrop({0, 0, 50, 50}, 2);
    backdrop({100, 0, 50, 50}, 2);  // nothing drawn behind it since the split
    plain({200, 0, 50, 50});
    backdrop({210, 10, 20, 20}, 2);  // over the plain rectangle: a new split
    UIBackdropState* st = prepare();
    ASSERT_EQ(st->job_count, 3u);
    EXPECT_EQ(st->jobs[0].layer, 0u);
    EXPECT_EQ(st->jobs[1].layer, 0u);
    // Only the third backdrop lies over content drawn since the last split, so it alone opens
    // layer 1. That layer starts at command index 3.
    EXPECT_EQ(st->jobs[2].layer, 1u);
    ASSERT_EQ(st->layer_count, 2u);
    EXPECT_EQ(st->layer_starts[0], 0u);
    EXPECT_EQ(st->layer_starts[1], 3u);
}

TEST_F(UIBackdropTest, LimitsWarnOncePerSystem) {
    // The 66 small boxes sit on a 20-pixel grid without overlapping anything drawn, so they share
    // one layer. Jobs stop at 64.
    for (u32 i = 0; i < 66; ++i) backdrop({(f32)(i % 60) * 20, (f32)(i / 60) * 20, 10, 10}, 1);
    UIBackdropState* st = prepare();
    EXPECT_EQ(st->job_count, 64u);
    EXPECT_EQ(st->layer_count, 1u);
    EXPECT_EQ(log_count(log, "ui", k_reason16), 1);

    cmds.clear();
    exts.clear();
    // Each backdrop now lies over its own plain rectangle and needs its own split. The layer cap
    // of 8 leaves the ninth element without a job.
    for (u32 i = 0; i < 9; ++i) {
        plain({(f32)i * 60, 0, 50, 50});
        backdrop({(f32)i * 60, 0, 50, 50}, 1);
    }
    st = prepare();
    EXPECT_EQ(st->job_count, 8u);
    EXPECT_EQ(st->layer_count, 8u);
    EXPECT_EQ(exts[8].backdrop_job, -1);
    EXPECT_EQ(log_count(log, "ui", k_reason32), 1);
    // Running the walk again hits the same limit, but each warning stays at one for this UI
    // system.
    prepare();
    EXPECT_EQ(log_count(log, "ui", k_reason32), 1);
    EXPECT_EQ(log_count(log, "ui", k_reason16), 1);
}

TEST_F(UIBackdropTest, AWideRegionIsDownsampledFurther) {
    ui->width = 6000;
    backdrop({0, 0, 5000, 20}, 2);
    UIBackdropState* st = prepare();
    ASSERT_EQ(st->job_count, 1u);
    // The 6000 width keeps the 5000-pixel region on the target. It is downsampled by 4 into a
    // place 5000 / 4 = 1250 wide, and the warning is logged.
    EXPECT_EQ(st->jobs[0].factor, 4u);
    EXPECT_EQ(st->jobs[0].atlas_w, 1250u);
    EXPECT_EQ(log_count(log, "ui", k_reason128), 1);
}

TEST_F(UIBackdropTest, OutsideTheFeatureTheBackdropIsNotCapturedAndDrawsWithout) {
    backdrop({0, 0, 50, 50}, 2);
    prepare();
    // A pass begun outside the UI, with no render target given. ui_render cannot split it, so it
    // warns and captures nothing.
    GpuPassDesc pass = {};
    gpu_begin_pass(&pass);
    ui_render(ui, &ui->commands);
    gpu_end_pass();
    EXPECT_EQ(log_count(log, "ui", k_reason1), 1);
    EXPECT_FALSE(ui->backdrop->jobs[0].captured);
    // Its fill went out with the backdrop bit cleared and no other paint.
    EXPECT_EQ(ui->quad_staging[0].paint_flags, 0.0f);
    EXPECT_NEAR(ui->quad_staging[0].a, 128.0f / 255.0f, 1e-6f);
}

namespace {

const char* k_reason8 =
    "ui: backdrop-filter: the target cannot be copied (multisampled, headless, or a metal swapchain without "
    "UIInitDesc.backdrop_filters); drawn without it";
const char* k_reason4 = "ui: backdrop-filter: on the swapchain it needs UIInitDesc.backdrop_filters (metal draws without it)";

// Counts the shim trace lines that equal the given line exactly.
int draws_of(const char* line) {
    int n = 0;
    for (u32 i = 0; i < d3d12_shim_trace_count(); ++i) n += strcmp(d3d12_shim_trace(i), line) == 0;
    return n;
}

}  // namespace

// The split's GPU work on a target cleared to a colour: the region's bytes reach the copy texture
// unchanged, then one downsample draw and, with a blur, two blur draws per job.
struct UIBackdropCaptureTest : UIBackdropTest {
    GpuRenderTarget target = 0;
    void SetUp() override {
        // Calls UIFixture::SetUp directly so that the UI can be made with a 64 x 32 RGBA8 target,
        // cleared to opaque red by the empty pass below.
        UIFixture::SetUp();
        GpuRenderTargetDesc t = {};
        t.label = "ui backdrop target";
        t.width = 64;
        t.height = 32;
        t.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
        t.clear_color[0] = 1;
        t.clear_color[3] = 1;
        target = gpu_make_render_target(&t);
        UIInitDesc d = {};
        d.render_target = target;
        make(&d);
        ASSERT_NE(ui, nullptr);
        begin();
        exts.reserve(16);
        GpuPassDesc p = {};
        p.render_target = target;
        gpu_begin_pass(&p);  // clears the target
        gpu_end_pass();
    }
};

TEST_F(UIBackdropCaptureTest, RegionsAreCopiedDownsampledAndBlurred) {
    backdrop({4, 8, 10, 6}, 2);
    backdrop({30, 2, 8, 8}, 0, 0.5f);
    UIBackdropState* st = prepare();
    ASSERT_EQ(st->job_count, 2u);
    ASSERT_EQ(st->layer_count, 1u);
    d3d12_shim_clear_trace();
    ui_backdrop_capture_layer(ui, 0, target);
    EXPECT_TRUE(st->jobs[0].captured);
    EXPECT_TRUE(st->jobs[1].captured);
    ASSERT_NE(ui->gpu.backdrop_atlas >> 32, 0u);
    gpu_end_frame();
    // The pixel checks below read the copy texture, which is 64 texels wide with 4 bytes per
    // texel, in row-major order.
    EXPECT_EQ(draws_of("DrawInstanced 6 1 0 0"), 4);  // two downsamples, one job blurred twice
    GpuDevice* d = gpu_device();
    GpuTextureRecord* copy = handle_array_get(&d->textures, gpu_texture_bits(st->copy_texture));
    ASSERT_NE(copy, nullptr);
    std::vector<u8> texels(64 * 32 * 4);
    ASSERT_TRUE(d3d12_shim_read_subresource(copy->resource, 0, texels.data(), texels.size()));
    auto px = [&](u32 x, u32 y) { return texels.data() + (y * 64 + x) * 4; };
    // The first region covers x 4..13 and y 8..13, and the second covers x 30..37 and y 2..9.
    // Their corners carry the red clear colour, while texels just outside a region stay 0.
    EXPECT_EQ(px(4, 8)[0], 255);
    EXPECT_EQ(px(13, 13)[3], 255);
    EXPECT_EQ(px(37, 9)[0], 255);
    EXPECT_EQ(px(14, 8)[0], 0);  // outside every region: never copied
    EXPECT_EQ(px(0, 0)[0], 0);
    // The copy texture is kept for the same target size.
    GpuTexture kept = st->copy_texture;
    begin();
    // Asking again for a copy texture of the same 64 x 32 size succeeds and keeps the same handle,
    // with the same index and generation.
    EXPECT_TRUE(ui_backdrop_copy_texture(ui, target, 64, 32));
    EXPECT_EQ(st->copy_texture.idx, kept.idx);
    EXPECT_EQ(st->copy_texture.gen, kept.gen);
}

// The test device has no window: the swap chain copy is tried and refused, which is reason 8.
TEST_F(UIBackdropTest, OnTheSwapchainWithoutTheFlagItWarnsAndStillTriesTheCopy) {
    ASSERT_TRUE(gpu_device()->no_window);
    backdrop({10, 10, 20, 20}, 0);
    prepare();
    // Target 0 is the swapchain. The two captures show each warning logged once, while the copy
    // texture is still made, which is why its generation is nonzero.
    ui_backdrop_capture_layer(ui, 0, 0);
    ui_backdrop_capture_layer(ui, 0, 0);
    EXPECT_EQ(log_count(log, "ui", k_reason4), 1);
    EXPECT_EQ(log_count(log, "ui", k_reason8), 1);
    EXPECT_NE(ui->backdrop->copy_texture.gen, 0u);
    EXPECT_FALSE(ui->backdrop->jobs[0].captured);
    EXPECT_EQ(ui->gpu.backdrop_atlas, 0u);  // nothing captured: no atlas work
}
