// Animation curves and smoothing: the smoothing table, the easing curves, tweens and keyframes.
#include <gtest/gtest.h>

#include <math.h>

#include "engine/ui/ui_anim.h"
#include "lib/allocator_arena_native.h"

namespace {

// The arena is declared first so that its default initializer has run before the constructor body
// turns it into an allocator and builds the table from it. The destructor frees the arena and
// everything the table took from it.
struct AnimTable {
    Arena* arena = arena_create(KX_MB(1), 0);
    Allocator allocator;
    UIAnimTable table;
    explicit AnimTable(u32 capacity) {
        allocator_from_arena(&allocator, arena);
        ui_anim_table_init(&table, &allocator, capacity);
    }
    ~AnimTable() { arena_destroy(arena); }
};

// The last two fields carry the step count and step position that steps() fills in. They stay zero
// for a bezier curve.
UIEasing cubic(f32 x1, f32 y1, f32 x2, f32 y2) { return UIEasing{UI_EASE_CUBIC_BEZIER, x1, y1, x2, y2, 0, 0}; }
UIEasing steps(u32 n, u32 position) { return UIEasing{UI_EASE_STEPS, 0, 0, 0, 0, n, position}; }
// One shared bezier curve with control points (0.25, 0.1) and (0.25, 1.0), used by the tween and
// keyframe tests below.
const UIEasing k_panel = cubic(0.25f, 0.1f, 0.25f, 1.0f);

}  // namespace

TEST(UIAnim, SmoothingApproachesTheTargetWithoutPassingIt) {
    AnimTable t(1024);
    // A new entry starts at 0, and each call closes rate x dt = 16/60 = 0.2667 of the remaining
    // gap. That gives 0 -> 0.2667 -> 0.2667 + 0.7333 x 0.2667 = 0.4622, and so on.
    const f32 expected[] = {0.2667f, 0.4622f, 0.6056f, 0.7108f};
    for (f32 e : expected) EXPECT_NEAR(ui_anim_smooth(&t.table, 42, 1.0f, 16.0f, 1.0f / 60.0f), e, 1e-4f);
    // rate x dt of 1 or more lands on the target at once.
    EXPECT_EQ(ui_anim_smooth(&t.table, 43, 1.0f, 60.0f, 1.0f / 30.0f), 1.0f);
    // Entry 43 already sits at 1. With rate x dt = 2 it lands on the new target 0 in one call.
    EXPECT_EQ(ui_anim_smooth(&t.table, 43, 0.0f, 60.0f, 1.0f / 30.0f), 0.0f);
}

TEST(UIAnim, SmoothingWithoutStorageHandsBackTheTarget) {
    AnimTable t(1024);
    // Id 0 and a null table both return the target unchanged. The loop below checks that neither
    // claimed a slot.
    EXPECT_EQ(ui_anim_smooth(&t.table, 0, 0.7f, 16.0f, 0.01f), 0.7f);
    EXPECT_EQ(ui_anim_smooth(nullptr, 5, 0.7f, 16.0f, 0.01f), 0.7f);
    for (u32 i = 0; i < 1024; ++i) EXPECT_EQ(t.table.entries[i].id, 0u);

    AnimTable small(4);
    // The four ids fill every slot of the small table. Each moves from 0 halfway to 1, because
    // rate x dt = 0.5.
    for (u32 id = 1; id <= 4; ++id) EXPECT_NEAR(ui_anim_smooth(&small.table, id, 1.0f, 1.0f, 0.5f), 0.5f, 1e-6f);
    EXPECT_EQ(ui_anim_smooth(&small.table, 5, 1.0f, 1.0f, 0.5f), 1.0f);  // full: jumps to its end
    // The refused id 5 was not written over any existing entry.
    for (u32 i = 0; i < 4; ++i) EXPECT_NE(small.table.entries[i].id, 5u);
    // The others keep their values.
    EXPECT_NEAR(ui_anim_smooth(&small.table, 3, 1.0f, 1.0f, 0.5f), 0.75f, 1e-6f);
}

TEST(UIAnim, EntriesLiveWhileUsedAndExpireAfterTwoIdleFrames) {
    AnimTable t(16);
    // The tick sequence below shows that an entry survives two ticks without use but not three.
    ui_anim_smooth(&t.table, 7, 1.0f, 1.0f, 0.5f);  // frame f: 0.5
    ui_anim_table_tick(&t.table);                    // f + 1: unused
    ui_anim_table_tick(&t.table);                    // f + 2
    // After two idle ticks the entry still holds 0.5, so this call moves it on to 0.75.
    EXPECT_NEAR(ui_anim_smooth(&t.table, 7, 1.0f, 1.0f, 0.5f), 0.75f, 1e-6f);
    ui_anim_table_tick(&t.table);
    ui_anim_table_tick(&t.table);
    ui_anim_table_tick(&t.table);  // idle at f + 1 and f + 2: cleared before its use at f + 3
    // The entry was cleared, so smoothing starts again from 0 and gives 0.5.
    EXPECT_NEAR(ui_anim_smooth(&t.table, 7, 1.0f, 1.0f, 0.5f), 0.5f, 1e-6f);
    // Ticking a null table is accepted and does nothing.
    ui_anim_table_tick(nullptr);
}

TEST(UIAnim, EasingCurves) {
    // The zeroed easing and the unknown kind 9 pass t through unclamped. The bezier clamps t to
    // [0, 1]. The control point y = 1.2 lets the curve overshoot to 1.0577. Four END steps hold
    // 0.75 until t reaches 1, while four START steps already give 0.25 at t = 0. A zero step count
    // yields 0 below t = 1 and 1 at t = 1.
    struct Case {
        UIEasing e;
        f32 t, want;
    } cases[] = {
        {UIEasing{}, 1.5f, 1.5f},
        {UIEasing{9, 0, 0, 0, 0, 0, 0}, -0.25f, -0.25f},  // unknown kinds are linear
        {k_panel, 0.0f, 0.0f},
        {k_panel, -1.0f, 0.0f},
        {k_panel, 1.0f, 1.0f},
        {k_panel, 3.0f, 1.0f},
        {k_panel, 0.1f, 0.0948f},
        {k_panel, 0.25f, 0.4085f},
        {k_panel, 0.5f, 0.8024f},
        {k_panel, 0.75f, 0.9605f},
        {cubic(0.2f, 0.9f, 0.3f, 1.2f), 0.7f, 1.0577f},
        {steps(4, UI_STEP_END), 0.5f, 0.5f},
        {steps(4, UI_STEP_END), 0.99f, 0.75f},
        {steps(4, UI_STEP_END), 1.0f, 1.0f},
        {steps(4, UI_STEP_START), 0.0f, 0.25f},
        {steps(1, UI_STEP_NONE), 0.99f, 0.0f},
        {steps(1, UI_STEP_NONE), 1.0f, 1.0f},
        {steps(1, UI_STEP_BOTH), 0.5f, 0.5f},
        {steps(0, UI_STEP_END), 0.5f, 0.0f},
        {steps(0, UI_STEP_END), 1.0f, 1.0f},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(ui_ease(c.e, c.t), c.want, 1e-4f) << "kind " << c.e.kind << " t " << c.t;
    // A NaN input to the bezier curve comes out as 0 rather than NaN.
    EXPECT_EQ(ui_ease(k_panel, NAN), 0.0f);
}

TEST(UIAnim, TweenRunsTheCurveThenRests) {
    UITween tw = {};
    EXPECT_EQ(ui_anim_tween(&tw, 0.0f, 5.0f, k_panel, 0.1f), 0.0f);  // first call: the target
    EXPECT_EQ(ui_anim_tween(&tw, 1.0f, 0.5f, k_panel, 0.1f), 0.0f);  // begins, does not move yet
    // A duration of 0.5 with a dt of 0.1 advances progress by 0.2 per call. The expected values
    // are the curve sampled at each step.
    const f32 at[] = {0.2f, 0.4f, 0.6f, 0.8f};
    for (f32 p : at) EXPECT_NEAR(ui_anim_tween(&tw, 1.0f, 0.5f, k_panel, 0.1f), ui_ease(k_panel, p), 1e-5f) << p;
    // The fifth call reaches progress 1. It returns the end value exactly and marks the tween
    // inactive.
    EXPECT_EQ(ui_anim_tween(&tw, 1.0f, 0.5f, k_panel, 0.1f), 1.0f);
    EXPECT_FALSE(tw.active);
    // At rest, further calls with the same target keep returning it.
    EXPECT_EQ(ui_anim_tween(&tw, 1.0f, 0.5f, k_panel, 0.1f), 1.0f);
}

TEST(UIAnim, TweenTurnedBackShortensByTheEasedShare) {
    UITween tw = {};
    ui_anim_tween(&tw, 0.0f, 1.0f, k_panel, 0.1f);
    ui_anim_tween(&tw, 1.0f, 1.0f, k_panel, 0.1f);
    for (int i = 0; i < 4; ++i) ui_anim_tween(&tw, 1.0f, 1.0f, k_panel, 0.1f);  // progress 0.4
    f32 here = tw.current;
    f32 share = ui_ease(k_panel, 0.4f);
    // The turning call returns the current position unmoved. The new leg runs from here back to 0.
    // Its duration is the old duration 1.0 scaled by the eased share already covered, so 1.0 x
    // ease(0.4).
    EXPECT_EQ(ui_anim_tween(&tw, 0.0f, 1.0f, k_panel, 0.1f), here);
    EXPECT_NEAR(tw.duration, share, 1e-6f);
    EXPECT_NEAR(tw.shortening, share, 1e-6f);
    EXPECT_EQ(tw.start, here);
    EXPECT_EQ(tw.end, 0.0f);
    EXPECT_EQ(tw.reverse_start, 1.0f);
    // Half way back, turned to 1 again: the factors compound.
    tw.progress = 0.5f;
    // The new factor is the eased part of this leg times the previous shortening, plus the part
    // the previous shortening left out. It multiplies the new duration argument, 2.0.
    f32 factor = ui_ease(k_panel, 0.5f) * share + (1.0f - share);
    ui_anim_tween(&tw, 1.0f, 2.0f, k_panel, 0.0f);
    EXPECT_NEAR(tw.duration, factor * 2.0f, 1e-5f);
    // reverse_start now records 0, the end of the leg being abandoned.
    EXPECT_EQ(tw.reverse_start, 0.0f);
}

TEST(UIAnim, TweenWithoutDurationJumps) {
    UITween tw = {};
    ui_anim_tween(&tw, 0.0f, 0.3f, k_panel, 0.1f);
    // With a zero duration the new target is returned on the very call that sets it, and no tween
    // stays active.
    EXPECT_EQ(ui_anim_tween(&tw, 2.0f, 0.0f, k_panel, 0.1f), 2.0f);
    EXPECT_FALSE(tw.active);
    EXPECT_EQ(ui_anim_tween(&tw, 2.0f, 0.0f, k_panel, 0.1f), 2.0f);
}

TEST(UIAnim, Keyframes) {
    // Each segment takes its easing from the key where it starts. The 2 -> 4 segment uses k_panel,
    // and the 4 -> 5 segment uses two START steps.
    const UIKeyframe keys[] = {
        {1.0f, 10.0f, UIEasing{}},
        {2.0f, 20.0f, k_panel},
        {4.0f, 0.0f, steps(2, UI_STEP_START)},
        {5.0f, 8.0f, UIEasing{}},
    };
    struct Case {
        // Times before the first key or after the last key hold the end values. At 1.5 the linear
        // 10 -> 20 segment gives 15. At 4, the first of two START steps already gives 0 + 8 x 0.5
        // = 4.
        f32 t, want;
    } cases[] = {
        {0.0f, 10.0f}, {1.0f, 10.0f}, {1.5f, 15.0f}, {2.0f, 20.0f},
        {3.0f, 20.0f - 20.0f * ui_ease(k_panel, 0.5f)},
        {4.0f, 4.0f},  // a steps segment jumps at its start
        {5.0f, 8.0f}, {9.0f, 8.0f},
    };
    for (const Case& c : cases) EXPECT_NEAR(ui_anim_keyframes(c.t, keys, 4), c.want, 1e-4f) << c.t;
    // A zero count or a null key array yields 0.
    EXPECT_EQ(ui_anim_keyframes(1.0f, keys, 0), 0.0f);
    EXPECT_EQ(ui_anim_keyframes(1.0f, nullptr, 3), 0.0f);
}
