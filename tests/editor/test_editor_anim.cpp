// Easing, the menu toggle (no animation on the first call, reversal from the current values, the
// fade's and the slide's ends) and the tooltip's delay.
#include <gtest/gtest.h>
#include <math.h>

#include "editor/editor_test_support.h"

// Out-of-range input is clamped: t = -1 gives 0 and t = 2 gives 1. The sampled values show a fast
// start, with t = 0.25 already at about 0.767.
TEST(EditorEase, BezierPoints) {
    struct Case {
        f32 t, y;
    } cases[] = {{-1.0f, 0.0f}, {0.0f, 0.0f}, {0.25f, 0.76728f}, {0.5f, 0.94608f}, {1.0f, 1.0f}, {2.0f, 1.0f}};
    for (const Case& k : cases) EXPECT_NEAR(editor_ease_bezier(k.t), k.y, 1e-4) << "t " << k.t;
    EXPECT_EQ(editor_ease_bezier(0.0f), 0.0f);
    EXPECT_EQ(editor_ease_bezier(1.0f), 1.0f);
    EXPECT_EQ(editor_ease_bezier(NAN), 0.0f);
    f32 last = 0.0f;
    // Starting from last = 0, which equals the value at t = 0, the hundred samples from 0.01 to 1
    // must never decrease or pass 1.
    for (int i = 1; i <= 100; ++i) {
        f32 y = editor_ease_bezier((f32)i / 100.0f);
        EXPECT_GE(y, last) << i;
        EXPECT_LE(y, 1.0f);
        last = y;
    }
}

// For both targets a zeroed toggle jumps straight to its target. A menu settled on reports no
// transform and no opacity; one settled off reports both.
TEST(EditorAnimToggle, FirstCallDoesNotAnimate) {
    for (u32 on : {0u, 1u}) {
        EditorAnimToggle a = {};
        EditorAnimToggleResult r = editor_anim_toggle(&a, on, 10, 0.016f);
        EXPECT_EQ(r.on, on);
        EXPECT_EQ(r.visible, on);
        EXPECT_EQ(a.fade.value, (f32)on);
        EXPECT_EQ(a.slide.value, (f32)on);
        EXPECT_EQ(r.transform, on ? 0u : 1u);
        EXPECT_EQ(r.opacity_set, on ? 0u : 1u);
        EXPECT_EQ(a.initialised, 1u);
    }
}

TEST(EditorAnimToggle, FadeEndsAt016AndSlideAt02) {
    EditorAnimToggle a = {};
    // This first call only initialises the toggle in the off state, so the loop below starts a
    // real animation.
    editor_anim_toggle(&a, 0, 12, 0.0f);
    const f32 dt = 0.02f;
    f32 t = 0.0f;
    f32 last_opacity = -1.0f;
    // Twelve steps of 0.02 s cover 0.24 s, past both the 0.16 s fade and the 0.2 s slide.
    for (int i = 0; i < 12; ++i) {
        EditorAnimToggleResult r = editor_anim_toggle(&a, 1, 12, dt);
        t += dt;
        EXPECT_EQ(r.visible, 1u);
        // The 1e-4 margin absorbs float drift in t, so the step that lands on an end counts as
        // finished.
        bool fading = t < 0.16f - 1e-4f, sliding = t < 0.2f - 1e-4f;
        EXPECT_EQ(r.opacity_set != 0, fading) << "t " << t;
        EXPECT_EQ(r.transform != 0, sliding) << "t " << t;
        if (fading) {
            EXPECT_GT(r.opacity, last_opacity);
            last_opacity = r.opacity;
        }
        if (sliding) {
            f32 v = a.slide.value;
            // With distance 12 and a slide value of 0.5 this is a scale of 0.985 and a drop of 6
            // pixels; the pivot is the bottom centre.
            EXPECT_FLOAT_EQ(r.scale.x, 0.97f + 0.03f * v);
            EXPECT_FLOAT_EQ(r.translate.y, (1.0f - v) * 12.0f);
            EXPECT_EQ(r.pivot.x, 0.5f);
            EXPECT_EQ(r.pivot.y, 1.0f);
        }
    }
    EXPECT_EQ(a.fade.value, 1.0f);
    EXPECT_EQ(a.slide.value, 1.0f);
    // A negative distance drops from above: the pivot is the top edge.
    EditorAnimToggleResult r = editor_anim_toggle(&a, 0, -8, 0.05f);
    EXPECT_FLOAT_EQ(r.pivot.y, 0.0001f);
    EXPECT_LT(r.translate.y, 0.0f);
}

TEST(EditorAnimToggle, AReversalRunsBackFromTheCurrentValues) {
    EditorAnimToggle a = {};
    editor_anim_toggle(&a, 1, 10, 0.0f);
    editor_anim_toggle(&a, 0, 10, 0.05f);
    editor_anim_toggle(&a, 0, 10, 0.04f);  // 0.09 s after switching off
    f32 fade = a.fade.value, slide = a.slide.value;
    ASSERT_GT(fade, 0.0f);
    ASSERT_LT(fade, 1.0f);
    ASSERT_GT(slide, 0.0f);
    ASSERT_LT(slide, 1.0f);
    // A dt of 0 makes the switch itself advance nothing, so the fields can be read right at the
    // reversal.
    editor_anim_toggle(&a, 1, 10, 0.0f);
    EXPECT_EQ(a.fade.from, fade);
    EXPECT_EQ(a.slide.from, slide);
    EXPECT_EQ(a.fade.value, fade);  // no jump
    EXPECT_EQ(a.fade.to, 1.0f);
    // Both durations restart at their full lengths even though less distance remains.
    EXPECT_EQ(a.fade.duration, 0.16f);
    EXPECT_EQ(a.slide.duration, 0.2f);
    EditorAnimToggleResult r = editor_anim_toggle(&a, 1, 10, 0.01f);
    EXPECT_GT(a.fade.value, fade);
    EXPECT_GT(a.slide.value, slide);
    EXPECT_EQ(r.visible, 1u);
    EXPECT_EQ(a.last, 1u);
}

namespace {

// Two 80 by 30 boxes share one tooltip state; the second passes null text.
struct TooltipFixture : EditorFixture {
    EditorTooltip tip = {};
    Lyt_ElementId a = ui_id("TipA"), b = ui_id("TipB");
    const char* text_a = "Snap to grid";
    const char* text_b = nullptr;

    void draw() {
        frame([&] {
            for (Lyt_ElementId id : {a, b}) {
                Lyt__OpenElement();
                Lyt_ElementDeclaration d = box(80, 30);
                d.id = id;
                Lyt__ConfigureOpenElement(d);
                editor_tooltip(&tip, &theme, id, id.id == a.id ? text_a : text_b, dt);
                Lyt__CloseElement();
            }
        });
    }
    const Lyt_RenderCommand* shown(Lyt_ElementId id) const { return find(local("tooltip", id.id).id); }
    void over(Lyt_ElementId id) {
        Lyt_BoundingBox r = box_of(id);
        move(r.x + 10, r.y + 10);
    }
};

}  // namespace

TEST_F(TooltipFixture, ShowsAfterHalfASecondOnOneElement) {
    // At 0.125 s a frame, four frames on one element make the half-second delay.
    dt = 0.125f;
    // This frame only lays the boxes out, so box_of has positions to hover over.
    draw();
    over(a);
    for (int i = 0; i < 3; ++i) {
        draw();
        EXPECT_EQ(shown(a), nullptr) << "frame " << i;
    }
    draw();  // 0.5 s
    const Lyt_RenderCommand* c = shown(a);
    ASSERT_NE(c, nullptr);
    Lyt_BoundingBox box = box_of(a);
    // The tooltip sits 6 pixels below the element, centred on it horizontally, at z-index 120.
    EXPECT_FLOAT_EQ(c->boundingBox.y, box.y + box.height + 6);
    EXPECT_FLOAT_EQ(c->boundingBox.x + c->boundingBox.width / 2, box.x + box.width / 2);
    EXPECT_EQ(c->zIndex, 120);
    EXPECT_EQ(texts(text_a).size(), 1u);

    // Moving to another element restarts the delay; that one has no text and never shows.
    over(b);
    // Eight frames make 1.0 s: the timer keeps running on b although nothing is drawn for it.
    for (int i = 0; i < 8; ++i) {
        draw();
        EXPECT_EQ(shown(a), nullptr);
        EXPECT_EQ(shown(b), nullptr);
    }
    EXPECT_EQ(tip.id, b.id);
    EXPECT_FLOAT_EQ(tip.time, 1.0f);

    // Back on the first: a fresh half second.
    over(a);
    // One frame on a switches the id and restarts the timer, so nothing shows yet.
    draw();
    EXPECT_EQ(tip.id, a.id);
    EXPECT_EQ(shown(a), nullptr);
    // Leaving every element clears the id to 0.
    move(600, 600);
    draw();
    EXPECT_EQ(tip.id, 0u);
}

