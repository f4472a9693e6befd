// The gameplay names of the rich widget record: what a screen or the HUD fills and what the layout
// engine and the UI renderer then receive (declaration, "UIEX" extension, clip path).
#include <math.h>
#include <string.h>

#include <vector>

#include "gameplay/widget/widget.h"
#include "ui/ui_test_support.h"

namespace {

// The first field is a tag that the shadow-slot test reads back as the stored slot's red channel,
// so each kept shadow shows which source slot it came from. The fourth field is alpha, and the
// cases there treat an alpha of zero as an empty slot.
UiShadow widget_shadow(f32 alpha, f32 tag = 0.0f) { return UiShadow{tag, 0, 0, alpha, 1, 2, 3, 4, 0}; }

struct WidgetTest : UIFixture {
    // A UI frame is begun before every test because ui_widget_to_node places its extension,
    // layer-set copy, clip path and uniform bytes in frame memory. The asserts then read those
    // pointers within the same frame.
    void SetUp() override {
        UIFixture::SetUp();
        make();
        begin();
    }
    // The frame is ended before the base fixture tears down the UI that make() created.
    void TearDown() override {
        ui_end_frame(ui);
        UIFixture::TearDown();
    }
};

// A zeroed record sets no extra, so no "UIEX" extension is attached and userData stays null.
TEST_F(WidgetTest, AnAllZeroRecordIsAPlainDeclaration) {
    UiWidgetDesc w = {};
    Lyt_ElementDeclaration d = ui_widget_to_node(&w);
    EXPECT_EQ(d.sizing.width.min, 0.0f);
    EXPECT_EQ(d.sizing.width.max, 0.0f);
    EXPECT_EQ(d.sizing.height.max, 0.0f);
    EXPECT_EQ(d.userData, nullptr) << "no extra asks for an extension";
    EXPECT_EQ(d.clipPath, nullptr);
    EXPECT_EQ(d.transform.enabled, 0);
    // A disabled transform leaves the matrix all zeros, not the identity.
    for (f32 m : d.transform.matrix) EXPECT_EQ(m, 0.0f);
    EXPECT_EQ(d.skewClamped, 0);
}

// On a percent axis min carries the fraction (0.5 here) and max is forced to 0. The fixed height
// axis keeps its 300.
TEST_F(WidgetTest, APercentAxisDropsItsMaximum) {
    UiWidgetDesc w = {};
    w.sizing.width = Lyt_SizingAxis{0.5f, 300.0f, LYT_SIZING_PERCENT};
    w.sizing.height = Lyt_SizingAxis{10.0f, 300.0f, LYT_SIZING_FIXED};
    Lyt_ElementDeclaration d = ui_widget_to_node(&w);
    EXPECT_EQ(d.sizing.width.min, 0.5f);
    EXPECT_EQ(d.sizing.width.max, 0.0f);
    EXPECT_EQ(d.sizing.height.max, 300.0f) << "only the percent axis loses it";
}

// Insets are whole pixels in a 16-bit field: a negative or oversized float must not wrap around
// into a huge or tiny inset.
TEST_F(WidgetTest, InsetsAreTruncatedAndHeldInSixteenBits) {
    // Traced: 3.9 truncates to 3. -1.5 and NaN give 0. 65535, 70000 and 1e20 saturate at 65535
    // instead of wrapping.
    struct Case {
        f32 in;
        u16 want;
    } cases[] = {{3.9f, 3}, {-1.5f, 0}, {0.0f, 0}, {65535.0f, 65535}, {70000.0f, 65535}, {1e20f, 65535}, {NAN, 0}};
    for (const Case& c : cases) {
        UiWidgetDesc w = {};
        // All four sides get the same value; left and bottom stand for the pair of axes.
        w.margin = {c.in, c.in, c.in, c.in};
        Lyt_ElementDeclaration d = ui_widget_to_node(&w);
        EXPECT_EQ(d.margin.left, c.want) << c.in;
        EXPECT_EQ(d.margin.bottom, c.want) << c.in;
    }
}

// A background alpha of 0 is raised to 1 only when a gradient or a shadow needs the rectangle
// drawn. A style word or shape parameter alone asks for an extension but keeps alpha 0. no_fill
// marks an extension whose fill must not be painted, and is 0 only when there is a real fill.
TEST_F(WidgetTest, ATransparentWidgetGetsARectangleOnlyForItsExtras) {
    struct Case {
        const char* name;
        bool fill, shadow, style_word, style_param;
        f32 want_alpha;
        bool want_ext;
        u32 want_no_fill;
    } cases[] = {
        {"fill", true, false, false, false, 1.0f, true, 0},
        {"shadow only", false, true, false, false, 1.0f, true, 1},
        {"style word only", false, false, true, false, 0.0f, true, 1},
        {"style param only", false, false, false, true, 0.0f, true, 1},
        {"nothing", false, false, false, false, 0.0f, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UiWidgetDesc w = {};
        w.backgroundColor = {10, 20, 30, 0};
        if (c.fill) {
            // A gradient of kind 1 with two stops counts as a fill, so the rectangle is painted
            // (no_fill 0).
            w.gradient.kind = 1;
            w.gradient.stop_count = 2;
        }
        if (c.shadow) w.shadows[0] = widget_shadow(128);
        if (c.style_word) w.border.attr = 7;
        if (c.style_param) w.shape = 0.5f;
        Lyt_ElementDeclaration d = ui_widget_to_node(&w);
        // The declaration carries the raised alpha, while the extension's colour keeps the 0 the
        // caller gave.
        EXPECT_EQ(d.backgroundColor.a, c.want_alpha);
        UiWidgetExt* e = ui_element_ext(d.userData);
        ASSERT_EQ(e != nullptr, c.want_ext);
        if (!e) continue;
        EXPECT_EQ(e->no_fill, c.want_no_fill);
        EXPECT_EQ(e->color[3], 0.0f) << "the extension keeps the alpha the caller gave";
        EXPECT_EQ(e->color[0], 10.0f);
    }
    // A nonzero alpha of 40 with a style word stays 40; only a transparent background is ever
    // raised.
    UiWidgetDesc kept = {};
    kept.backgroundColor = {1, 2, 3, 40};
    kept.border.attr = 3;
    EXPECT_EQ(ui_widget_to_node(&kept).backgroundColor.a, 40.0f) << "a visible background keeps its alpha";
}

// The cases show the rule: an empty slot 0 is passed over, and slot 0 is taken when it is set.
// From slot 1 on, the scan stops at the first empty slot. At most four shadows are kept out of
// five.
TEST_F(WidgetTest, ShadowSlotsAreTakenInOrderUntilTheFirstEmptyOne) {
    struct Case {
        const char* name;
        f32 alpha[5];
        std::vector<f32> want;  // the stored slots, by the tag in their red channel
    } cases[] = {
        {"all five", {1, 1, 1, 1, 1}, {0, 1, 2, 3}},
        {"slot 0 empty", {0, 1, 1, 0, 0}, {1, 2}},
        {"slot 1 empty", {1, 0, 1, 1, 1}, {0}},
        {"slots 0 and 1 empty", {0, 0, 1, 1, 1}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UiWidgetDesc w = {};
        // Slot i is tagged i, so the expected lists name source slots. For example, {0, 1, 1, 0,
        // 0} keeps slots 1 and 2, then stops at slot 3.
        for (u32 i = 0; i < 5; ++i) w.shadows[i] = widget_shadow(c.alpha[i], (f32)i);
        UiWidgetExt* e = ui_element_ext(ui_widget_to_node(&w).userData);
        if (c.want.empty()) {
            EXPECT_EQ(e, nullptr) << "slots past the second never ask for an extension";
            continue;
        }
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(e->shadow_count, (u32)c.want.size());
        for (u32 i = 0; i < e->shadow_count; ++i) EXPECT_EQ(e->shadows[i].r, c.want[i]);
    }
}

// A count of 6 is held to 4, yet layer 3 still arrives. A non-empty layer set counts as a fill:
// alpha becomes 1 and no_fill stays 0.
TEST_F(WidgetTest, LayerSetsAreCopiedWithTheirCountHeldToFour) {
    UiLayerSet six = {};
    six.count = 6;
    six.layers[3].width = 42.0f;
    UiWidgetDesc w = {};
    w.backgrounds = &six;
    Lyt_ElementDeclaration d = ui_widget_to_node(&w);
    UiWidgetExt* e = ui_element_ext(d.userData);
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e->backgrounds, nullptr);
    EXPECT_NE(e->backgrounds, &six) << "the set is copied into frame memory";
    EXPECT_EQ(e->backgrounds->count, 4u);
    EXPECT_EQ(e->backgrounds->layers[3].width, 42.0f);
    EXPECT_EQ(d.backgroundColor.a, 1.0f);
    EXPECT_EQ(e->no_fill, 0u);

    // A set with count 0 adds nothing, so no extension is built at all.
    UiLayerSet empty = {};
    w.backgrounds = &empty;
    EXPECT_EQ(ui_widget_to_node(&w).userData, nullptr) << "an empty set counts as none";
}

// Fewer than three points give no clip path. Three to eight are kept as given, and twelve are cut
// to eight.
TEST_F(WidgetTest, ClipPathsNeedThreePointsAndKeepEight) {
    struct Case {
        u32 count, want;
    } cases[] = {{0, 0}, {2, 0}, {3, 3}, {8, 8}, {12, 8}};
    for (const Case& c : cases) {
        UiWidgetDesc w = {};
        w.clip_path.pointCount = c.count;
        // All eight slots are filled, so the last kept point can be checked by its index. With
        // count 12, want is 8, so fractions[7].x is 0.7 and offsets[7].y is -7.
        for (u32 i = 0; i < 8; ++i) {
            w.clip_path.fractions[i] = Lyt_Vector2{0.1f * (f32)i, 0.5f};
            w.clip_path.offsets[i] = Lyt_Vector2{(f32)i, -(f32)i};
        }
        Lyt_ElementDeclaration d = ui_widget_to_node(&w);
        if (!c.want) {
            EXPECT_EQ(d.clipPath, nullptr) << c.count;
            continue;
        }
        ASSERT_NE(d.clipPath, nullptr) << c.count;
        const UiClipPath* p = d.clipPath;
        EXPECT_EQ(p->pointCount, c.want);
        EXPECT_EQ(p->fractions[c.want - 1].x, 0.1f * (f32)(c.want - 1));
        EXPECT_EQ(p->offsets[c.want - 1].y, -(f32)(c.want - 1));
    }
}

// A skew of 90 or beyond is clamped to ±89.9 with skewClamped set. 89.9 itself passes through
// unflagged.
TEST_F(WidgetTest, SkewIsClampedJustShortOfNinetyDegrees) {
    struct Case {
        f32 skew;
        f32 used;
        u8 clamped;
    } cases[] = {{89.9f, 89.9f, 0}, {90.0f, 89.9f, 1}, {-120.0f, -89.9f, 1}, {0.0f, 0.0f, 0}, {30.0f, 30.0f, 0}};
    for (const Case& c : cases) {
        UiWidgetDesc w = {};
        w.transform.enabled = 1;
        w.transform.skew_x = c.skew;
        Lyt_ElementDeclaration d = ui_widget_to_node(&w);
        // The expected shear is the tangent of the angle actually used, with degrees turned into
        // radians.
        const f32 tx = tanf(c.used * 0.017453292519943295f);
        // No rotation: the matrix is the shear [[1, tx], [0, 1]] column by column.
        EXPECT_EQ(d.transform.matrix[0], 1.0f) << c.skew;
        EXPECT_EQ(d.transform.matrix[1], 0.0f) << c.skew;
        EXPECT_FLOAT_EQ(d.transform.matrix[2], tx) << c.skew;
        EXPECT_EQ(d.transform.matrix[3], 1.0f) << c.skew;
        EXPECT_EQ(d.skewClamped, c.clamped) << c.skew;
        // An untouched scale of 0 is stored as 1.
        EXPECT_EQ(d.transform.scale.x, 1.0f) << "scale 0 stands for 1";
    }
}

TEST_F(WidgetTest, RotationAndShearCompose) {
    UiWidgetDesc w = {};
    w.transform.enabled = 1;
    w.transform.rotation = 90.0f;
    w.transform.skew_y = 45.0f;
    Lyt_ElementDeclaration d = ui_widget_to_node(&w);
    // c = 0, s = 1, ty = 1: (c - s*ty, s + c*ty, c*tx - s, s*tx + c) = (-1, 1, -1, 0).
    EXPECT_NEAR(d.transform.matrix[0], -1.0f, 1e-5f);
    EXPECT_NEAR(d.transform.matrix[1], 1.0f, 1e-5f);
    EXPECT_NEAR(d.transform.matrix[2], -1.0f, 1e-5f);
    EXPECT_NEAR(d.transform.matrix[3], 0.0f, 1e-5f);
}

// pipeline.gen of 1 alone asks for an extension. A uniform pointer with size 0 is not copied and
// leaves the extension's uniforms null.
TEST_F(WidgetTest, UniformBytesAreCopiedOnlyWhenThereAreSome) {
    u32 bytes[4] = {1, 2, 3, 4};
    UiWidgetDesc w = {};
    w.pipeline.gen = 1;
    w.uniforms = bytes;
    w.uniform_size = 0;
    UiWidgetExt* e = ui_element_ext(ui_widget_to_node(&w).userData);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->uniforms, nullptr);
    EXPECT_EQ(e->uniform_size, 0u);

    // With 16 bytes the data is copied into a buffer of its own.
    w.uniform_size = sizeof bytes;
    e = ui_element_ext(ui_widget_to_node(&w).userData);
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e->uniforms, nullptr);
    EXPECT_NE(e->uniforms, (const void*)bytes);
    EXPECT_EQ(memcmp(e->uniforms, bytes, sizeof bytes), 0);
    // Changing the caller's array after the call leaves the copy at 1.
    bytes[0] = 99;
    EXPECT_EQ(((const u32*)e->uniforms)[0], 1u) << "the caller's bytes need to live only during the call";
}

TEST_F(WidgetTest, BackdropAndBookkeeping) {
    UiWidgetDesc w = {};
    // A negative blur is clamped to 0, yet the backdrop still counts as present.
    w.backdrop.blur = -3.0f;
    w.backdrop.strength_given = 1;
    // strength_given makes the given strength apply, and it is clamped to 0 here.
    w.backdrop.strength = -0.5f;
    UiWidgetExt* e = ui_element_ext(ui_widget_to_node(&w).userData);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->tag, 0x58454955u);
    EXPECT_EQ(memcmp(&e->tag, "UIEX", 4), 0);
    EXPECT_EQ(e->has_backdrop, 1u);
    EXPECT_EQ(e->backdrop_blur, 0.0f);
    EXPECT_EQ(e->backdrop_strength, 0.0f);
    // Both indices start at -1.
    EXPECT_EQ(e->paint_command, -1);
    EXPECT_EQ(e->backdrop_job, -1);

    // With blur alone the strength is not given, so it defaults to 1.
    UiWidgetDesc only_blur = {};
    only_blur.backdrop.blur = 6.0f;
    e = ui_element_ext(ui_widget_to_node(&only_blur).userData);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->backdrop_blur, 6.0f);
    EXPECT_EQ(e->backdrop_strength, 1.0f) << "1 when no opacity is given";
}

}  // namespace
