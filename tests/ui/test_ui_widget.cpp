// Widget declarations, extension records and paint records.
#include <math.h>

#include "ui_test_support.h"

namespace {

// Tests turning a widget description into a layout declaration, the extension record stored in
// userData, and the paint records built from that record. gradient() fills four stops with red 10
// x (i + 1), position 0.25 x i and length i + 1, so each expected slot can be computed from its
// index. Each UIWidgetTest opens a frame and empties the paint list in SetUp and closes the frame
// in TearDown, so every declaration is made inside one frame and its copied data lives in the
// frame arena.
UIGradient gradient(u32 kind, u32 stops) {
    UIGradient g = {};
    g.kind = kind;
    g.value = 0.25f;
    g.stop_count = stops;
    for (u32 i = 0; i < 4; ++i) {
        g.stops[i] = UIGradientStop{0.25f * (f32)i, 10.0f * (f32)(i + 1), 20.0f, 30.0f, 255.0f};
        g.stop_lengths[i] = (f32)(i + 1);
    }
    return g;
}

// Only the alpha and the inset flag vary; the other fields are fixed.
UIBoxShadow ui_widget_shadow(f32 alpha, u32 inset = 0) { return UIBoxShadow{0, 0, 0, alpha, 1, 2, 3, 4, inset}; }

Lyt_RenderCommand rect_command(f32 w, f32 h, Lyt_Transform2D t = {1, 0, 0, 1, 0, 0}) {
    // A rectangle command at the origin with the given size, passed to ui_build_element_paints;
    // the default transform is the identity.
    Lyt_RenderCommand c = {};
    c.commandType = LYT_RENDER_COMMAND_TYPE_RECTANGLE;
    c.boundingBox = {0, 0, w, h};
    c.transform = t;
    return c;
}

}  // namespace

struct UIWidgetTest : UIFixture {
    void SetUp() override {
        UIFixture::SetUp();
        make();
        begin();
        // The paint list starts empty, so paint indices in each test count from 0.
        ui_paint_list_reset(ui);
    }
    void TearDown() override {
        ui_end_frame(ui);
        UIFixture::TearDown();
    }
};

TEST_F(UIWidgetTest, PlainWidgetCopiesTheDeclarationWithoutExtension) {
    UIWidgetDesc w = ui_box_widget(ui_id("plain"), 40, 20);
    w.sizing.height = Lyt_SizingAxis{0.5f, 300.0f, LYT_SIZING_PERCENT};
    // Margins become integers: 3.9 is cut to 3, -2 is raised to 0 and 70000 is lowered to 65535.
    w.margin = {3.9f, -2.0f, 70000.0f, 1.0f};
    w.backgroundColor = {1, 2, 3, 4};
    w.clip.horizontal = 7;
    w.border.overlay = 2;
    w.opacity = {5, 0.5f};
    w.floating.zIndex = -3;
    Lyt_ElementDeclaration d = ui_widget_to_node(&w);
    EXPECT_EQ(d.id.id, ui_id("plain").id);
    EXPECT_EQ(d.sizing.width.max, 40.0f);
    // For a percent axis, the fraction 0.5 goes into min and max is 0.
    EXPECT_EQ(d.sizing.height.max, 0.0f) << "percent axes have no max";
    EXPECT_EQ(d.sizing.height.min, 0.5f);
    EXPECT_EQ(d.margin.left, 3);
    EXPECT_EQ(d.margin.right, 0);
    EXPECT_EQ(d.margin.top, 65535);
    // The clip and overlay flags are brought down to 0 or 1: 7 and 2 both become 1.
    EXPECT_EQ(d.clip.horizontal, 1);
    EXPECT_EQ(d.border.overlay, 1);
    EXPECT_EQ(d.opacity.enabled, 1);
    EXPECT_EQ(d.opacity.value, 0.5f);
    EXPECT_EQ(d.floating.zIndex, -3);
    EXPECT_EQ(d.backgroundColor.a, 4.0f);
    // A plain widget needs no extension, so userData stays null.
    EXPECT_EQ(d.userData, nullptr);
    EXPECT_EQ(d.clipPath, nullptr);
    EXPECT_EQ(d.transform.enabled, 0);
    for (f32 m : d.transform.matrix) EXPECT_EQ(m, 0.0f);
}

TEST_F(UIWidgetTest, WhatNeedsAnExtensionAndARectangle) {
    UIBackgroundBlock layers = {};
    layers.count = 1;
    layers.layers[0].gradient = gradient(1, 2);
    struct Case {
        const char* what;
        void (*set)(UIWidgetDesc*, const UIBackgroundBlock*);
        // raised_alpha means the declaration's alpha is lifted to 1 so that layout still emits a
        // rectangle, while the extension keeps the true alpha of 0; no_fill marks cases where the
        // element's colour is not painted.
        bool ext, raised_alpha, no_fill;
    } cases[] = {
        {"gradient", [](UIWidgetDesc* w, const UIBackgroundBlock*) { w->gradient = gradient(1, 2); }, true, true, false},
        {"inset shadow only", [](UIWidgetDesc* w, const UIBackgroundBlock*) { w->shadows[0] = ui_widget_shadow(128, 1); }, true, true, true},
        {"second shadow", [](UIWidgetDesc* w, const UIBackgroundBlock*) { w->shadows[1] = ui_widget_shadow(128); }, true, true, true},
        {"third shadow only", [](UIWidgetDesc* w, const UIBackgroundBlock*) { w->shadows[2] = ui_widget_shadow(128); }, false, false, false},
        {"shape", [](UIWidgetDesc* w, const UIBackgroundBlock*) { w->shape = 2; }, true, false, true},
        {"border attribute", [](UIWidgetDesc* w, const UIBackgroundBlock*) { w->border.attr = 5; }, true, false, true},
        {"layers", [](UIWidgetDesc* w, const UIBackgroundBlock* b) { w->backgrounds = b; }, true, true, false},
        {"backdrop blur", [](UIWidgetDesc* w, const UIBackgroundBlock*) { w->backdrop.blur = 4; }, true, true, false},
        {"backdrop strength", [](UIWidgetDesc* w, const UIBackgroundBlock*) { w->backdrop.strength_given = 1; }, true, true, false},
        {"own pipeline", [](UIWidgetDesc* w, const UIBackgroundBlock*) { w->pipeline = GpuPipeline{3, 1}; }, true, true, false},
    };
    for (const Case& c : cases) {
        UIWidgetDesc w = ui_box_widget(ui_id("w"), 10, 10);
        c.set(&w, &layers);
        Lyt_ElementDeclaration d = ui_widget_to_node(&w);
        UIElementExt* e = ui_element_ext(d.userData);
        EXPECT_EQ(e != nullptr, c.ext) << c.what;
        EXPECT_EQ(d.backgroundColor.a, c.raised_alpha ? 1.0f : 0.0f) << c.what;
        if (!e) continue;
        EXPECT_EQ(e->no_fill != 0, c.no_fill) << c.what;
        EXPECT_EQ(e->color[3], 0.0f) << "the true alpha: " << c.what;
        // Both stay -1 until paints are built or a backdrop job is assigned.
        EXPECT_EQ(e->paint_command, -1);
        EXPECT_EQ(e->backdrop_job, -1);
    }
}

TEST_F(UIWidgetTest, ExtensionRecordFields) {
    UIWidgetDesc w = ui_box_widget(ui_id("ext"), 10, 10);
    w.backgroundColor = {10, 20, 30, 200};
    w.cornerRadius = {1, 2, 3, 4};
    w.border.width = {5, 6, 7, 8};
    w.border.betweenChildren = 9;
    w.border.attr = -2;
    w.shape = 1.5f;
    const u8 uniforms[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    w.uniforms = uniforms;
    w.uniform_size = sizeof uniforms;
    w.pipeline = GpuPipeline{2, 5};
    w.bindings.srv_buffer_count = 1;
    w.bindings.srv_buffers[0] = 0x700000003ull;
    w.bindings.texture_count = 1;
    w.bindings.textures[0] = GpuTexture{4, 9};
    w.backdrop = {-3.0f, 1, -0.5f};
    for (u32 i = 0; i < 5; ++i) w.shadows[i] = ui_widget_shadow(10.0f * (f32)(i + 1));
    UIBackgroundBlock block = {};
    block.count = 9;
    w.backgrounds = &block;
    Lyt_ElementDeclaration d = ui_widget_to_node(&w);
    UIElementExt* e = ui_element_ext(d.userData);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->tag, 0x58454955u);
    // The uniform bytes are copied into the frame arena: the pointer differs from the source, the
    // bytes are equal and the copy lies at or above the arena's buffer.
    EXPECT_NE(e->uniforms, (const void*)uniforms);
    EXPECT_EQ(memcmp(e->uniforms, uniforms, sizeof uniforms), 0);
    EXPECT_EQ(e->uniform_size, 12u);
    EXPECT_EQ(gpu_pipeline_bits(e->pipeline), gpu_pipeline_bits(GpuPipeline{2, 5}));
    EXPECT_EQ(e->bindings.srv_buffer_count, 1u);
    EXPECT_EQ(e->bindings.srv_buffers[0], 0x700000003ull);
    EXPECT_EQ(e->bindings.textures[0].gen, 9u);
    // Of five visible shadows, four are kept; the fourth has alpha 40.
    EXPECT_EQ(e->shadow_count, 4u) << "a fifth shadow is dropped when four are kept";
    EXPECT_EQ(e->shadows[3].a, 40.0f);
    EXPECT_EQ(e->border_widths[2], 7.0f);
    EXPECT_EQ(e->border_between, 9.0f);
    EXPECT_EQ(e->border_attr, -2);
    EXPECT_EQ(e->radii[2], 3.0f);
    EXPECT_EQ(e->shape, 1.5f);
    EXPECT_EQ(e->color[3], 200.0f);
    EXPECT_NE(e->backgrounds, &block);
    // The background block is copied, and its count of 9 is cut to 4.
    EXPECT_EQ(e->backgrounds->count, 4u);
    // The negative blur and strength of -3 and -0.5 are raised to 0, and the backdrop stays
    // enabled.
    EXPECT_EQ(e->backdrop_blur, 0.0f);
    EXPECT_EQ(e->backdrop_strength, 0.0f);
    EXPECT_EQ(e->has_backdrop, 1u);
    EXPECT_TRUE(e->uniforms >= (void*)ui->frame_arena->buffer);

    // Visible, invisible, visible: the chain stops at the second.
    UIWidgetDesc v = ui_box_widget(ui_id("v"), 10, 10);
    v.shadows[0] = ui_widget_shadow(1);
    v.shadows[2] = ui_widget_shadow(1);
    EXPECT_EQ(ui_element_ext(ui_widget_to_node(&v).userData)->shadow_count, 1u);
}

TEST_F(UIWidgetTest, TransformMatrix) {
    struct Case {
        f32 rotation, skew_x, skew_y;
        f32 m[4];
        u8 clamped;
    } cases[] = {
        {90, 0, 0, {0, 1, -1, 0}, 0},
        {0, 45, 0, {1, 0, 1, 1}, 0},
        {0, 0, -45, {1, -1, 0, 1}, 0},
        {0, 95, 0, {1, 0, tanf(89.9f * 0.017453292519943295f), 1}, 1},
        {0, 0, -89.95f, {1, -tanf(89.9f * 0.017453292519943295f), 0, 1}, 1},
    };
    for (const Case& c : cases) {
        UIWidgetDesc w = ui_box_widget(ui_id("t"), 10, 10);
        w.transform.enabled = 1;
        w.transform.rotation = c.rotation;
        w.transform.skew_x = c.skew_x;
        w.transform.skew_y = c.skew_y;
        w.transform.scale = {0, 3};
        w.transform.translate = {4, 5};
        w.transform.origin = {0.5f, 1};
        Lyt_ElementDeclaration d = ui_widget_to_node(&w);
        for (u32 i = 0; i < 4; ++i) EXPECT_NEAR(d.transform.matrix[i], c.m[i], 1e-3f * fmaxf(1.0f, fabsf(c.m[i]))) << i;
        EXPECT_EQ(d.skewClamped, c.clamped);
        EXPECT_EQ(d.transform.enabled, 1);
        // A scale x of 0 comes back as 1; scale, translate and origin are kept apart from the
        // matrix.
        EXPECT_EQ(d.transform.scale.x, 1.0f);
        EXPECT_EQ(d.transform.scale.y, 3.0f);
        EXPECT_EQ(d.transform.translate.y, 5.0f);
        EXPECT_EQ(d.transform.origin.x, 0.5f);
    }
}

TEST_F(UIWidgetTest, ClipPath) {
    UIWidgetDesc w = ui_box_widget(ui_id("c"), 10, 10);
    w.clip_path.pointCount = 2;
    // Two points give no clip path; eleven are cut to eight, and the eighth point is kept.
    EXPECT_EQ(ui_widget_to_node(&w).clipPath, nullptr);
    w.clip_path.pointCount = 11;
    w.clip_path.fractions[7] = {0.5f, 0.25f};
    const Lyt_ClipPath* p = ui_widget_to_node(&w).clipPath;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->pointCount, 8u);
    EXPECT_EQ(p->fractions[7].y, 0.25f);
}

TEST_F(UIWidgetTest, PaintFromGradientFillsFourSlots) {
    struct Case {
        u32 stops;
        u32 slots[4];
        u32 count;
    } cases[] = {{0, {0, 0, 0, 0}, 1}, {1, {0, 0, 0, 0}, 1}, {3, {0, 1, 2, 2}, 3}, {4, {0, 1, 2, 3}, 4}, {9, {0, 1, 2, 3}, 4}};
    for (const Case& c : cases) {
        UIGradient g = gradient(2, c.stops);
        g.stops[0].a = 300;  // alpha is clamped into 0..255
        UIPaint p = ui_paint_from_gradient(&g, 2.0f);
        EXPECT_EQ(p.stop_count, c.count);
        for (u32 i = 0; i < 4; ++i) {
            u32 s = c.slots[i];
            EXPECT_FLOAT_EQ(p.stop_colors[i][0], 10.0f * (f32)(s + 1) / 255.0f) << c.stops << " slot " << i;
            EXPECT_FLOAT_EQ(p.stop_colors[i][3], 1.0f);  // 255, or 300 clamped
            EXPECT_EQ(p.stop_positions[i], 0.25f * (f32)s);
            // Stop lengths are multiplied by the second argument: stop 1 with length 2 becomes 4.
            EXPECT_EQ(p.stop_lengths[i], 2.0f * (f32)(s + 1));
        }
    }
    UIGradient g = gradient(5, 2);
    g.flag_a = 1;
    g.mode = 3;
    g.flag_b = 1;
    UIPaint p = ui_paint_from_gradient(&g, 1.0f);
    EXPECT_EQ(p.kind, 5u);
    EXPECT_EQ(p.value, 0.25f);
    // flag_a, mode 3 and flag_b together give flags 7.
    EXPECT_EQ(p.flags, 7u);
    EXPECT_EQ(p.switch_value, 1.0f);
    // center_x is 0.5 unless has_center supplies another value.
    EXPECT_EQ(p.center_x, 0.5f);
    g.has_center = 1;
    g.center_x = 0.1f;
    EXPECT_EQ(ui_paint_from_gradient(&g, 1.0f).center_x, 0.1f);
}

TEST_F(UIWidgetTest, ElementPaints) {
    ui->dpr = 2.0f;
    // Gradient fill of a widget with alpha 0: one gradient record, pixel factor dpr x mean scale.
    UIWidgetDesc w = ui_box_widget(ui_id("g"), 10, 10);
    w.gradient = gradient(1, 2);
    UIElementExt* e = ui_element_ext(ui_widget_to_node(&w).userData);
    // The transform scales x by 3 and y by 1, a mean of 2; with dpr 2 the pixel factor is 4, so
    // stop length 1 becomes 4.
    Lyt_RenderCommand cmd = rect_command(10, 10, {3, 0, 0, 1, 0, 0});
    ui_build_element_paints(ui, &cmd, 4, e);
    EXPECT_EQ(e->paint_command, 4);
    EXPECT_EQ(e->paint_first, 0u);
    // paint_flags is 1 for a gradient fill, 4 for a backdrop and 2 for background layers;
    // paint_first indexes ui->paints.
    EXPECT_EQ(e->paint_flags, 1u);
    EXPECT_EQ(ui->paint_count, 1u);
    EXPECT_EQ(ui->paints[0].stop_lengths[0], 1.0f * 2.0f * 2.0f);

    // Backdrop of blur 0 and strength 0.5 with a job: a kind-3 record first.
    UIWidgetDesc b = ui_box_widget(ui_id("b"), 10, 10);
    b.backdrop = {0.0f, 1, 0.5f};
    e = ui_element_ext(ui_widget_to_node(&b).userData);
    EXPECT_EQ(e->has_backdrop, 1u);
    EXPECT_EQ(e->backdrop_blur, 0.0f);
    // A backdrop record is made only when a job is assigned; blur 0 and strength 0.5 give a kind-3
    // record with value 0.5.
    e->backdrop_job = 0;
    cmd = rect_command(10, 10);
    ui_build_element_paints(ui, &cmd, 5, e);
    EXPECT_EQ(e->paint_first, 1u);
    EXPECT_EQ(e->paint_flags, 4u);
    EXPECT_EQ(ui->paints[1].kind, 3u);
    EXPECT_EQ(ui->paints[1].value, 0.5f);

    // Background layers in the content box; a gradient would win over them.
    UIBackgroundBlock block = {};
    block.count = 3;
    block.layers[0].gradient = gradient(1, 1);
    block.layers[0].align_x = 0.5f;
    block.layers[0].repeat = 0;
    block.layers[1].gradient = gradient(0, 2);  // no kind: skipped
    block.layers[2].gradient = gradient(2, 2);
    block.layers[2].width = 5;
    block.layers[2].height = 4;
    block.layers[2].align_x = 1;
    block.layers[2].align_y = 0.5f;
    block.layers[2].offset_x = 1;
    block.layers[2].repeat = 2;
    UIWidgetDesc l = ui_box_widget(ui_id("l"), 30, 20);
    l.backgrounds = &block;
    l.border.width = {2, 3, 4, 1};
    e = ui_element_ext(ui_widget_to_node(&l).userData);
    cmd = rect_command(30, 20);
    ui_build_element_paints(ui, &cmd, 6, e);
    EXPECT_EQ(e->paint_first, 2u);
    EXPECT_EQ(e->layer_count, 2u);
    EXPECT_EQ(e->paint_flags, 2u);
    // The content box is the size minus the borders, scaled by dpr: (30 - 2 - 3) x 2 = 50 wide and
    // (20 - 4 - 1) x 2 = 30 high.
    const f32 cw = (30 - 2 - 3) * 2.0f, ch = (20 - 4 - 1) * 2.0f;
    const UIPaint& p0 = ui->paints[2];
    EXPECT_EQ(p0.layer_w, cw);
    EXPECT_EQ(p0.layer_h, ch);
    // Layer 0 has no size, so it fills the content box and starts at the left and top borders: 2 x
    // 2 = 4 and 4 x 2 = 8.
    EXPECT_EQ(p0.layer_x, (cw - cw) * 0.5f + 2 * 2.0f);
    EXPECT_EQ(p0.layer_y, 4 * 2.0f);
    EXPECT_EQ(p0.repeat, 3u);
    const UIPaint& p1 = ui->paints[3];
    EXPECT_EQ(p1.layer_w, 10.0f);
    EXPECT_EQ(p1.layer_h, 8.0f);
    // Layer 2 is 5 x 4, which becomes 10 x 8. Aligned fully right and shifted by offset 1: (50 -
    // 10) x 1 + (2 + 1) x 2 = 46. Centred vertically: (30 - 8) x 0.5 + 8 = 19.
    EXPECT_EQ(p1.layer_x, (cw - 10.0f) * 1.0f + (2 + 1) * 2.0f);
    EXPECT_EQ(p1.layer_y, (ch - 8.0f) * 0.5f + 4 * 2.0f);
    EXPECT_EQ(p1.repeat, 1u);
}

TEST_F(UIWidgetTest, PaintListGrowsPastItsFirstRoom) {
    UIWidgetDesc w = ui_box_widget(ui_id("g"), 10, 10);
    w.gradient = gradient(1, 2);
    Lyt_RenderCommand cmd = rect_command(10, 10);
    // 200 records go past the list's first capacity; the values check that growing keeps every
    // record in order.
    for (u32 i = 0; i < 200; ++i) {
        w.gradient.value = (f32)i;
        UIElementExt* e = ui_element_ext(ui_widget_to_node(&w).userData);
        ui_build_element_paints(ui, &cmd, (i32)i, e);
    }
    ASSERT_EQ(ui->paint_count, 200u);
    EXPECT_GE(ui->paint_capacity, 200u);
    for (u32 i = 0; i < 200; ++i) EXPECT_EQ(ui->paints[i].value, (f32)i);
}

TEST_F(UIWidgetTest, SubmitDeclaresTheOpenElement) {
    UIWidgetDesc w = ui_box_widget(ui_id("s"), 12, 8);
    w.backgroundColor = {255, 0, 0, 0};
    w.gradient = gradient(1, 2);
    // ui_leaf declares the widget into the open frame; once the frame ends, its rectangle command
    // carries alpha 1 and the extension keeps the true alpha of 0.
    ui_leaf(w);
    ui_end_frame(ui);
    bool found = false;
    for (i32 i = 0; i < ui->commands.length; ++i) {
        const Lyt_RenderCommand& c = ui->commands.internalArray[i];
        if (c.commandType != LYT_RENDER_COMMAND_TYPE_RECTANGLE || c.id != ui_id("s").id) continue;
        found = true;
        EXPECT_EQ(c.boundingBox.width, 12.0f);
        EXPECT_EQ(c.renderData.rectangle.backgroundColor.a, 1.0f);
        ASSERT_NE(ui_element_ext(c.userData), nullptr);
        EXPECT_EQ(ui_element_ext(c.userData)->color[3], 0.0f);
    }
    EXPECT_TRUE(found);
}
