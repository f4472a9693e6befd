// The render command walk: geometry, quads staged per command kind, batching and clipping, checked
// through the quads the stand-in device received and the draws and scissors it recorded.
#include <math.h>

#include <string>
#include <vector>

#include "engine/gpu/gpu_buffer.h"
#include "engine/gpu/gpu_pass.h"
#include "lib/handle.h"
#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/gpu/gpu_texture_data.h"
#include "engine/gpu/shim/d3d12_shim.h"
#include "engine/ui/ui_render.h"
#include "test_support.h"
#include "ui_test_support.h"

namespace {

// Reads the quads last appended to a buffer. The record's GPU write address, taken relative to the
// dynamic heap's GPU base, is the offset into the CPU mapping of that heap. A missing record or an
// unset address gives null.
const UIQuad* appended_quads(GpuBuffer buffer) {
    GpuDevice* d = gpu_device();
    GpuBufferRecord* r = handle_array_get(&d->buffers, buffer);
    if (!r || !r->cpu_write_address) return nullptr;
    return (const UIQuad*)(d->dynamic_mapped + (r->cpu_write_address - d->dynamic_gpu_address));
}

// Keeps the trace lines that begin with prefix: rfind(prefix, 0) == 0 only matches at position 0.
std::vector<std::string> trace(const char* prefix) {
    std::vector<std::string> lines;
    for (u32 i = 0; i < d3d12_shim_trace_count(); ++i)
        if (std::string(d3d12_shim_trace(i)).rfind(prefix, 0) == 0) lines.push_back(d3d12_shim_trace(i));
    return lines;
}

// A command with an identity transform and full opacity, so that any scale or fade in a test comes
// from that test's own settings.
Lyt_RenderCommand command(i32 type, Lyt_BoundingBox box, void* user = nullptr) {
    Lyt_RenderCommand c = {};
    c.commandType = type;
    c.boundingBox = box;
    c.userData = user;
    c.opacity = 1.0f;
    c.transform = {1, 0, 0, 1, 0, 0};
    return c;
}

Lyt_RenderCommand rect(Lyt_BoundingBox box, Lyt_Color color = {255, 255, 255, 255}, void* user = nullptr) {
    Lyt_RenderCommand c = command(LYT_RENDER_COMMAND_TYPE_RECTANGLE, box, user);
    c.renderData.rectangle.backgroundColor = color;
    return c;
}

// Copies the texture handle's bytes into imageData. The default tint is all zero.
Lyt_RenderCommand image(Lyt_BoundingBox box, GpuTexture t, Lyt_Color tint = {}) {
    Lyt_RenderCommand c = command(LYT_RENDER_COMMAND_TYPE_IMAGE, box);
    memcpy(&c.renderData.image.imageData, &t, sizeof t);
    c.renderData.image.backgroundColor = tint;
    return c;
}

UIElementExt ext_record() {
    UIElementExt e = {};
    e.tag = UI_EXT_TAG;
    e.paint_command = -1;
    e.backdrop_job = -1;
    return e;
}

// The marker sits in the fifth field, which the tests read back as shadow_dx, so each shadow can
// be told apart in the quad stream.
UIBoxShadow shadow(f32 marker, u32 inset = 0) { return UIBoxShadow{255, 0, 0, 255, marker, 0, 4, 0, inset}; }

}  // namespace

TEST(UIGeometry, TransformsAndBoxes) {
    struct Case {
        Lyt_Transform2D m;
        b32 valid, rotated;
        f32 sx, sy, ox, oy;
        Lyt_BoundingBox box;  // of (5, 5, 10, 10)
    };
    // The box scales and offsets without turning, even when the transform rotates. For the fourth
    // case that is 5 x 2 + 6 = 16 and 5 x 2 - 4 = 6. A zero determinant makes the transform
    // invalid and zeroes every output.
    const Case cases[] = {
        {{1, 0, 0, 1, 0, 0}, 1, 0, 1, 1, 0, 0, {5, 5, 10, 10}},
        {{2, 0, 0, 2, 10, 0}, 1, 0, 2, 2, 10, 0, {20, 10, 20, 20}},
        {{0, 1, -1, 0, 0, 0}, 1, 1, 1, 1, 0, 0, {5, 5, 10, 10}},          // a quarter turn
        {{0, 2, -2, 0, 4, 6}, 1, 1, 2, 2, 6, -4, {16, 6, 20, 20}},        // turn, scale and move
        {{1, 1, 1, 1, 0, 0}, 0, 0, 0, 0, 0, 0, {0, 0, 0, 0}},             // determinant 0
    };
    for (const Case& c : cases) {
        Lyt_RenderCommand cmd = rect({5, 5, 10, 10});
        cmd.transform = c.m;
        UITransformParts t = ui_transform_decompose(&cmd);
        EXPECT_EQ(t.valid, c.valid);
        EXPECT_EQ(t.rotated, c.rotated);
        EXPECT_NEAR(t.scale_x, c.sx, 1e-5f);
        EXPECT_NEAR(t.scale_y, c.sy, 1e-5f);
        EXPECT_NEAR(t.offset_x, c.ox, 1e-5f);
        EXPECT_NEAR(t.offset_y, c.oy, 1e-5f);
        Lyt_BoundingBox b = ui_command_box(&cmd);
        EXPECT_NEAR(b.x, c.box.x, 1e-4f);
        EXPECT_NEAR(b.y, c.box.y, 1e-4f);
        EXPECT_NEAR(b.width, c.box.width, 1e-4f);
        EXPECT_NEAR(b.height, c.box.height, 1e-4f);
    }
    // The rotated box keeps its size and has its centre turned: (10, 10) -> (-10, 10).
    Lyt_RenderCommand cmd = rect({5, 5, 10, 10});
    cmd.transform = {0, 1, -1, 0, 0, 0};
    Lyt_BoundingBox c = ui_command_box_centered(&cmd);
    EXPECT_NEAR(c.x, -15.0f, 1e-4f);
    EXPECT_NEAR(c.y, 5.0f, 1e-4f);
    EXPECT_NEAR(c.width, 10.0f, 1e-4f);
}

TEST(UIGeometry, ShadowReachCountsOuterShadowsOnly) {
    UIElementExt e = ext_record();
    // With no shadows the reach is 0. The inset shadow's larger value of 40 below does not change
    // the result.
    EXPECT_EQ(ui_box_shadow_extent(&e, 1.0f), 0.0f);
    e.shadows[0] = {0, 0, 0, 255, 3, -5, 2, 1, 0};   // (5 + 1 + 3) x 2 + 2 = 20
    e.shadows[1] = {0, 0, 0, 255, 40, 0, 0, 0, 1};   // inset: not counted
    e.shadow_count = 2;
    EXPECT_FLOAT_EQ(ui_box_shadow_extent(&e, 2.0f), 20.0f);
}

struct UICommandTest : UIFixture {
    GpuRenderTarget target = 0;
    LogCapture log;
    std::vector<Lyt_RenderCommand> cmds;

    void SetUp() override {
        UIFixture::SetUp();
        GpuRenderTargetDesc d = {};
        d.label = "ui walk target";
        d.width = 512;
        d.height = 256;
        d.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
        // A 512 x 256 target. Its full-size scissor, 0 0 512 256, appears in the traces as the
        // pass's own scissor.
        target = gpu_make_render_target(&d);
        UIInitDesc desc = {};
        desc.render_target = target;
        make(&desc);
        ASSERT_NE(ui, nullptr);
        begin();  // lets the white texture's upload finish
        ui_end_frame(ui);
    }
    // Draws `cmds` into the target in a fresh GPU frame and ends it, so that the trace holds it.
    void draw(f32 dpr = 1.0f) {
        begin();
        ui_end_frame(ui);
        ui->dpr = dpr;
        // Clearing here leaves only this frame's draws and scissors in the trace.
        d3d12_shim_clear_trace();
        GpuPassDesc pass = {};
        pass.render_target = target;
        gpu_begin_pass(&pass);
        Lyt_RenderCommandArray a = {(i32)cmds.size(), (i32)cmds.size(), cmds.data()};
        ui_render(ui, &a);
        gpu_end_pass();
        gpu_end_frame();
    }
    // The quad buffer's most recent append, which is the last batch drawn.
    const UIQuad* quads() { return appended_quads(ui->gpu.buffers[UI_BUFFER_QUAD]); }
    GpuTexture texture(u32 rgba) {
        GpuTextureDesc t = {};
        t.data = &rgba;
        t.data_size = 4;
        t.data_type = GPU_TEXTURE_DATA_RGBA8;
        t.width = 1;
        t.height = 1;
        GpuTexture tex = gpu_make_texture(&t);
        // Ending and beginning a GPU frame lets the 1 x 1 upload finish, so the texture is ready
        // before any command uses it.
        gpu_end_frame();
        gpu_begin_frame();
        EXPECT_TRUE(gpu_texture_is_ready(tex));
        return tex;
    }
};

TEST_F(UICommandTest, FillQuadFromARectangle) {
    Lyt_RenderCommand c = rect({5, 5, 10, 10}, {255, 0, 0, 128});
    c.transform = {2, 0, 0, 2, 10, 0};
    c.opacity = 0.5f;
    c.renderData.rectangle.cornerRadius = {1, 2, 3, 4};
    cmds = {c};
    draw(2.0f);
    EXPECT_EQ(trace("DrawInstanced"), std::vector<std::string>{"DrawInstanced 6 1 0 0"});
    const UIQuad* q = quads();
    ASSERT_NE(q, nullptr);
    // x = (5 x 2 + 10) x dpr 2 = 40, and the 10-wide box becomes 10 x 2 x 2 = 40. The alpha is
    // 128/255 times the opacity of 0.5.
    EXPECT_EQ(q->x, 40.0f);
    EXPECT_EQ(q->y, 20.0f);
    EXPECT_EQ(q->width, 40.0f);
    EXPECT_EQ(q->height, 40.0f);
    EXPECT_EQ(q->r, 1.0f);
    EXPECT_EQ(q->g, 0.0f);
    EXPECT_NEAR(q->a, 128.0f / 255.0f * 0.5f, 1e-6f);
    EXPECT_EQ(q->radius_tl, 4.0f);  // radius x scale x ratio
    EXPECT_EQ(q->radius_br, 16.0f);
    EXPECT_EQ(q->kind_clip, 0.0f);
    EXPECT_EQ(q->basis[0], 1.0f);
    EXPECT_EQ(q->basis[3], 1.0f);
    // No warning in the "ui" category was logged for this plain fill.
    for (u32 i = 0; i < log.count; ++i) EXPECT_STRNE(log.categories[i], "ui") << log.messages[i];
}

TEST_F(UICommandTest, RadiiAreFittedToTheBox) {
    Lyt_RenderCommand c = rect({0, 0, 40, 100});
    // The top pair of radii sums to 60 on a 40-wide box, so every radius is scaled by 40/60 to 20,
    // then doubled by the dpr.
    c.renderData.rectangle.cornerRadius = {30, 30, 30, 30};
    cmds = {c};
    draw(2.0f);
    const UIQuad* q = quads();
    ASSERT_NE(q, nullptr);
    EXPECT_FLOAT_EQ(q->radius_tl, 40.0f);  // 30 x 40/60 x 2
    EXPECT_FLOAT_EQ(q->radius_tr, 40.0f);
    EXPECT_FLOAT_EQ(q->radius_bl, 40.0f);
    EXPECT_FLOAT_EQ(q->radius_br, 40.0f);
}

TEST_F(UICommandTest, ADegenerateTransformAndACustomCommandDrawNothing) {
    Lyt_RenderCommand flat = rect({0, 0, 10, 10});
    flat.transform = {1, 1, 1, 1, 0, 0};
    // The flat transform has determinant 0 and the custom command has no quad, so nothing is
    // submitted.
    cmds = {flat, command(LYT_RENDER_COMMAND_TYPE_CUSTOM, {0, 0, 10, 10})};
    draw();
    EXPECT_TRUE(trace("DrawInstanced").empty());
    EXPECT_EQ(ui->gpu.quads_submitted, 0u);
}

TEST_F(UICommandTest, ShadowsDrawInReverseOrderAndOncePerElement) {
    UIElementExt e = ext_record();
    e.shadows[0] = shadow(1);
    e.shadows[1] = shadow(2);
    e.shadows[2] = shadow(3, 1);
    e.shadow_count = 3;
    e.color[3] = 255;
    Lyt_RenderCommand border = command(LYT_RENDER_COMMAND_TYPE_BORDER, {0, 0, 20, 20}, &e);
    border.renderData.border.color = {0, 0, 255, 255};
    border.renderData.border.width = {1, 2, 3, 4};
    e.border_attr = 7;
    cmds = {rect({0, 0, 20, 20}, {255, 255, 255, 255}, &e), border};
    draw();
    // One batch: shadow 2, shadow 1, fill, inset shadow 3, border; drawn with 24 vertices.
    EXPECT_EQ(trace("DrawInstanced"), std::vector<std::string>{"DrawInstanced 24 5 0 0"});
    const UIQuad* q = quads();
    ASSERT_NE(q, nullptr);
    // The outer shadows come first, in reverse order, with kind 1. The fill follows with kind 0
    // and the inset shadow with kind 2. The border quad takes its blue colour, its widths (left 1
    // ... bottom 4) and border_attr 7 from the record.
    EXPECT_EQ(q[0].shadow_dx, 2.0f);
    EXPECT_EQ(q[0].kind_clip, 1.0f);
    EXPECT_EQ(q[0].shadow_softness, 2.0f);  // 4 x 2 / 4
    EXPECT_EQ(q[1].shadow_dx, 1.0f);
    EXPECT_EQ(q[2].kind_clip, 0.0f);
    EXPECT_EQ(q[2].shadow_dx, 0.0f);
    EXPECT_EQ(q[3].kind_clip, 2.0f);
    EXPECT_EQ(q[3].shadow_dx, 3.0f);
    EXPECT_EQ(q[4].b, 1.0f);
    EXPECT_EQ(q[4].border_l, 1.0f);
    EXPECT_EQ(q[4].border_b, 4.0f);
    EXPECT_EQ(q[4].border_attr, 7.0f);
}

TEST_F(UICommandTest, NoFillDrawsOnlyTheInsetShadow) {
    UIElementExt e = ext_record();
    e.shadows[0] = shadow(5, 1);
    e.shadow_count = 1;
    e.no_fill = 1;
    // no_fill drops the fill quad, leaving the inset shadow as the only quad.
    cmds = {rect({0, 0, 20, 20}, {0, 0, 0, 1}, &e)};
    draw();
    EXPECT_EQ(trace("DrawInstanced"), std::vector<std::string>{"DrawInstanced 6 1 0 0"});
    ASSERT_NE(quads(), nullptr);
    EXPECT_EQ(quads()[0].kind_clip, 2.0f);
}

TEST_F(UICommandTest, ImagesAreTintedAndBreakBatchesOnTextureChange) {
    GpuTexture a = texture(0xFF0000FFu), b = texture(0xFF00FF00u);
    // GpuTexture{5, 0} names no live texture. It is skipped, which leaves 5 of the 6 commands
    // submitted.
    Lyt_RenderCommand not_handle = image({0, 0, 8, 8}, GpuTexture{5, 0});
    cmds = {image({0, 0, 8, 8}, a), image({0, 0, 8, 8}, a, {255, 0, 0, 255}), rect({0, 0, 4, 4}), image({0, 0, 8, 8}, b),
            not_handle, image({0, 0, 8, 8}, b)};
    draw();
    // The rectangle uses a different texture from the images, so it splits a batches a,a | rect |
    // b,b. The skipped image does not break the b batch.
    EXPECT_EQ(trace("DrawInstanced"),
              (std::vector<std::string>{"DrawInstanced 6 2 0 0", "DrawInstanced 6 1 0 0", "DrawInstanced 6 2 0 0"}));
    EXPECT_EQ(ui->gpu.quads_submitted, 5u);
    // The last batch holds the two images of texture b: untinted, so white.
    const UIQuad* q = quads();
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q[0].r, 1.0f);
    EXPECT_EQ(q[0].g, 1.0f);
    EXPECT_EQ(q[0].a, 1.0f);
}

TEST_F(UICommandTest, ImageTintIsApplied) {
    GpuTexture a = texture(0xFFFFFFFFu);
    cmds = {image({0, 0, 8, 8}, a, {255, 0, 0, 255})};
    draw();
    ASSERT_NE(quads(), nullptr);
    EXPECT_EQ(quads()[0].r, 1.0f);
    EXPECT_EQ(quads()[0].g, 0.0f);
}

TEST_F(UICommandTest, StagingOverflowFlushesAndGoesOn) {
    // One more rectangle than the 8192 the staging can hold. The first draw flushes once and still
    // submits all 8193.
    cmds.assign(8193, rect({0, 0, 1, 1}));
    draw();
    EXPECT_EQ(log_count(log, "ui", "ui quad staging overflow, flushing batch"), 1);
    EXPECT_EQ(ui->gpu.quads_submitted, 8193u);
    draw();  // the quad buffer has grown: both batches are drawn
    EXPECT_EQ(log_count(log, "ui", "ui quad staging overflow, flushing batch"), 2);
    EXPECT_EQ(trace("DrawInstanced"), (std::vector<std::string>{"DrawInstanced 6 8192 0 0", "DrawInstanced 6 1 0 0"}));
}

TEST_F(UICommandTest, ScissorsClipToTheEnclosingLevel) {
    Lyt_RenderCommand outer = command(LYT_RENDER_COMMAND_TYPE_SCISSOR_START, {10, 10, 100, 100});
    Lyt_RenderCommand inner = command(LYT_RENDER_COMMAND_TYPE_SCISSOR_START, {50, 50, 200, 20.5f});
    Lyt_RenderCommand end = command(LYT_RENDER_COMMAND_TYPE_SCISSOR_END, {});
    cmds = {rect({0, 0, 4, 4}), outer, rect({0, 0, 4, 4}), inner, end, rect({0, 0, 4, 4}), end};
    draw();
    // Scissors are traced as left, top, right, bottom. The inner clip spans 50..250 by 50..70.5
    // and is cut to the outer right edge of 110; its bottom of 70.5 ends as 70. Each end restores
    // the enclosing level.
    EXPECT_EQ(trace("RSSetScissorRects"),
              (std::vector<std::string>{"RSSetScissorRects 1 0 0 512 256",  // the pass
                                        "RSSetScissorRects 1 10 10 110 110", "RSSetScissorRects 1 50 50 110 70",
                                        "RSSetScissorRects 1 10 10 110 110", "RSSetScissorRects 1 0 0 512 256"}));
    EXPECT_EQ(trace("DrawInstanced").size(), 3u);  // every scissor change breaks the batch
}

TEST_F(UICommandTest, ClipNestingPastTheLimitKeepsLaterClipsRight) {
    // 33 nested scissors shrinking by one pixel each, then the deepest two end: the scissor must
    // be level 31's, and after 31 more ends the whole target again.
    Lyt_RenderCommand end = command(LYT_RENDER_COMMAND_TYPE_SCISSOR_END, {});
    for (u32 i = 1; i <= 33; ++i) cmds.push_back(command(LYT_RENDER_COMMAND_TYPE_SCISSOR_START, {(f32)i, 0, 400, 100}));
    cmds.push_back(end);
    cmds.push_back(end);
    cmds.push_back(rect({0, 0, 4, 4}));
    draw();
    std::vector<std::string> s = trace("RSSetScissorRects");
    ASSERT_EQ(s.size(), 1u + 33u + 2u);
    EXPECT_EQ(s[33], "RSSetScissorRects 1 33 0 401 100");  // the 33rd start still sets its scissor
    // After the two ends, the scissor is level 31's, starting at x 31. Level 32's never took
    // effect.
    EXPECT_EQ(s[34], "RSSetScissorRects 1 31 0 401 100");
    EXPECT_EQ(s[35], "RSSetScissorRects 1 31 0 401 100");
    // The overflow warning is logged once even though two levels went past the limit.
    EXPECT_EQ(log_count(log, "ui", "ui: clip nesting deeper than 31 levels"), 1);
    for (u32 i = 0; i < 31; ++i) cmds.push_back(end);
    draw();
    EXPECT_EQ(trace("RSSetScissorRects").back(), "RSSetScissorRects 1 0 0 512 256");
}

// An element with a gradient: the preparation walk builds its paint at its rectangle, and the fill
// quad carries the paint index, the flags, the colour's own alpha and the opacity in its slot.
TEST_F(UICommandTest, APaintedFillCarriesItsPaint) {
    UIElementExt e = ext_record();
    e.gradient.kind = 1;
    e.gradient.stop_count = 2;
    e.gradient.stops[0] = {0, 255, 0, 0, 255};
    e.gradient.stops[1] = {1, 0, 0, 255, 255};
    e.color[3] = 200;
    Lyt_RenderCommand c = rect({0, 0, 20, 20}, {255, 255, 255, 255}, &e);
    c.opacity = 0.5f;
    // The plain rectangle comes first, so the painted fill is command index 1.
    cmds = {rect({0, 0, 4, 4}), c};
    begin();
    ui_end_frame(ui);
    ui->commands = {(i32)cmds.size(), (i32)cmds.size(), cmds.data()};
    // The preparation walk must run before ui_render, because it builds the paint that the fill
    // quad then refers to.
    ui_prepare_commands(ui);
    ASSERT_EQ(e.paint_command, 1);
    ASSERT_EQ(ui->paint_count, 1u);
    d3d12_shim_clear_trace();
    GpuPassDesc pass = {};
    pass.render_target = target;
    gpu_begin_pass(&pass);
    ui_render(ui, &ui->commands);
    gpu_end_pass();
    gpu_end_frame();
    const UIQuad* q = quads();
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q[0].paint_flags, 0.0f);  // the plain rectangle
    EXPECT_EQ(q[1].paint_flags, 1.0f);
    EXPECT_EQ(q[1].paint_index, (f32)ui->gpu.paint_base);
    EXPECT_NEAR(q[1].a, 200.0f / 255.0f, 1e-6f);
    EXPECT_EQ(q[1].opacity, 0.5f);
    // Drops the UI's reference to these commands, whose userData points at the local record e.
    ui->commands = {};
}
