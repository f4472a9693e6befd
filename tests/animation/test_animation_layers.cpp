// Animation layers: transitions, fade weights, pruning, time advance, blended evaluation, and the
// update-rate level of detail.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include "anim_test_blobs.h"
#include "test_support.h"

namespace {

// A one-joint clip holding translation (x, 0, 0) and rotation q for its whole length.
TestClip constant_clip(f32 x, quat q = {0, 0, 0, 1}, f32 length = 1.0f) {
    // Two samples and an explicit length give time advance a span to move through.
    ClipDesc s;
    s.joint_count = 1;
    s.num_samples = 2;
    s.length = length;
    s.track_class = {ANIM_TRACK_CLASS_CONSTANT, ANIM_TRACK_CLASS_CONSTANT, ANIM_TRACK_CLASS_DEFAULT};
    // Only x, y and z of the rotation are written into the track. Negating q when w < 0 gives the
    // same rotation with w ≥ 0.
    if (q.w < 0) q = quat{-q.x, -q.y, -q.z, -q.w};
    s.values = {{x, 0, 0}, {q.x, q.y, q.z}, {}};
    return encode_clip(s);
}

// Fixture owning a test heap and one layer set. It is initialised on construction, and its buffers
// are freed on destruction, so every case releases what it allocated.
struct Layers {
    TestHeap heap;
    EcsAnimationLayer layers;
    Layers() { animation_layers_init(&layers, &heap.allocator); }
    ~Layers() { animation_layer_buffers_free(&layers); }
    AnimationLodResult update(f32 dt) {
        // Metric 0, frame 0 and no bands: level of detail never skips an update.
        AnimationUpdateParams p = {dt, 0, 0, nullptr};
        return animation_update(&layers, &p);
    }
    JointPose evaluate() {
        JointPose out;
        // The pose is zeroed first, so any field the evaluation leaves alone reads as 0.
        memset(&out, 0, sizeof(out));
        AnimationPose pose = {};
        pose.joint_count = 1;
        pose.joints = &out;
        animation_evaluate(&layers, &pose);
        return out;
    }
};

}  // namespace

TEST(AnimationLayers, InitAndFree) {
    Layers l;
    EXPECT_EQ(l.layers.capacity, 16u);
    EXPECT_EQ(l.layers.count, 0u);
    EXPECT_EQ(l.layers.allocator, &l.heap.allocator);
    EXPECT_EQ(l.layers.entry_allocator, &l.heap.allocator);
    EXPECT_EQ(animation_layer_count(&l.layers), 0u);
    // Four joints of history add three buffers to the entry array, giving the four frees counted
    // below.
    animation_layer_ensure_buffers(&l.layers, 4);
    animation_layer_buffers_free(&l.layers);
    EXPECT_EQ(l.heap.frees, 4u);  // three history buffers and the entries
    EXPECT_EQ(l.layers.allocator, nullptr);
    EXPECT_EQ(l.layers.entries, nullptr);
    animation_layer_buffers_free(&l.layers);  // a freed record is left alone
    EXPECT_EQ(l.heap.frees, 4u);
}

TEST(AnimationLayers, StartTimeIsClampedIntoTheClip) {
    struct Case {
        f32 length, start, expected;
    } cases[] = {{2, -1, 0}, {2, 0.5f, 0.5f}, {2, 3, 2}, {0, 0.5f, 0}};
    for (const Case& k : cases) {
        Layers l;
        TestClip c = constant_clip(1, {0, 0, 0, 1}, k.length);
        animation_layer(&l.layers, c.clip(), ANIMATION_TRANSITION_SNAP, 0, 1, 0, k.start);
        EXPECT_EQ(l.layers.entries[0].time, k.expected) << "length " << k.length << " start " << k.start;
    }
}

TEST(AnimationLayers, NullClipIsIgnored) {
    Layers l;
    animation_layer(&l.layers, nullptr, ANIMATION_TRANSITION_SNAP, 0, 1, 1, 0);
    EXPECT_EQ(l.layers.count, 0u);
}

TEST(AnimationLayers, CrossfadeWithoutEntriesOrWithoutBlendSnaps) {
    Layers l;
    TestClip a = constant_clip(1), b = constant_clip(2), c = constant_clip(3);
    // With no entries there is nothing to fade from, so the first crossfade enters at full weight
    // with no fade running.
    animation_layer(&l.layers, a.clip(), ANIMATION_TRANSITION_CROSSFADE, 0.5f, 1, 1, 0);
    ASSERT_EQ(l.layers.count, 1u);
    EXPECT_EQ(l.layers.entries[0].weight, 1.0f);
    EXPECT_EQ(l.layers.fading, 0u);
    animation_layer(&l.layers, b.clip(), ANIMATION_TRANSITION_CROSSFADE, 0.5f, 1, 1, 0);
    ASSERT_EQ(l.layers.count, 2u);
    // A blend of 0 behaves as a snap: both entries are replaced by c at weight 1.
    animation_layer(&l.layers, c.clip(), ANIMATION_TRANSITION_CROSSFADE, 0.0f, 1, 1, 0);
    ASSERT_EQ(l.layers.count, 1u);
    EXPECT_EQ(l.layers.entries[0].animation, c.clip());
    EXPECT_EQ(l.layers.entries[0].weight, 1.0f);
    EXPECT_EQ(l.layers.settled_index, 0u);
}

TEST(AnimationLayers, SnapReplacesEveryEntryAndEndsTransitions) {
    Layers l;
    TestClip a = constant_clip(1), b = constant_clip(2), c = constant_clip(3);
    animation_layer(&l.layers, a.clip(), ANIMATION_TRANSITION_SNAP, 0, 1, 1, 0);
    animation_layer(&l.layers, b.clip(), ANIMATION_TRANSITION_CROSSFADE, 1.0f, 1, 1, 0);
    // Inertialization state is set by hand to show that a snap clears it as well.
    l.layers.inertialization_pending = 1;
    l.layers.inertialization_active = 1;
    l.layers.pending_blend = 0.4f;
    // The snap also carries speed −1, no looping and start 0.25 into the new entry, and clears any
    // remap.
    animation_layer(&l.layers, c.clip(), ANIMATION_TRANSITION_SNAP, 0.5f, -1, 0, 0.25f);
    ASSERT_EQ(l.layers.count, 1u);
    const AnimationState& e = l.layers.entries[0];
    EXPECT_EQ(e.animation, c.clip());
    EXPECT_EQ(e.weight, 1.0f);
    EXPECT_EQ(e.speed, -1.0f);
    EXPECT_EQ(e.loop, 0u);
    EXPECT_EQ(e.time, 0.25f);
    EXPECT_EQ(e.remap, nullptr);
    EXPECT_EQ(l.layers.fading, 0u);
    EXPECT_EQ(l.layers.settled_index, 0u);
    EXPECT_EQ(l.layers.inertialization_pending, 0u);
    EXPECT_EQ(l.layers.inertialization_active, 0u);
    EXPECT_EQ(l.layers.pending_blend, 0.0f);
    EXPECT_EQ(l.evaluate().translation.x, 3.0f);
}

TEST(AnimationLayers, CrossfadeWeightsPerUpdate) {
    Layers l;
    TestClip a = constant_clip(0), b = constant_clip(10);
    animation_layer(&l.layers, a.clip(), ANIMATION_TRANSITION_SNAP, 0, 1, 1, 0);
    animation_layer(&l.layers, b.clip(), ANIMATION_TRANSITION_CROSSFADE, 1.0f, 1, 1, 0);
    ASSERT_EQ(l.layers.count, 2u);
    EXPECT_EQ(l.layers.entries[1].weight, 0.0f);
    EXPECT_EQ(l.layers.fade_index, 1u);
    EXPECT_EQ(l.layers.fading, 1u);

    // The fading weight is elapsed time over the blend, 0.25 / 1. The settled entry gets 1 − 0.25,
    // so the blend gives 0.75 × 0 + 0.25 × 10 = 2.5.
    l.update(0.25f);
    EXPECT_EQ(l.layers.entries[1].weight, 0.25f);
    EXPECT_EQ(l.layers.entries[0].weight, 0.75f);  // the settled entry takes the rest, no decay
    EXPECT_NEAR(l.evaluate().translation.x, 2.5f, 1e-6f);

    // Elapsed time is now 0.75 of 1.0.
    l.update(0.5f);
    EXPECT_EQ(l.layers.entries[1].weight, 0.75f);
    EXPECT_FLOAT_EQ(l.layers.entries[0].weight, 0.25f);

    l.update(0.25f);  // fade done: the new entry settles, the old one drops to 0 and is pruned
    EXPECT_EQ(l.layers.fading, 0u);
    ASSERT_EQ(l.layers.count, 1u);
    EXPECT_EQ(l.layers.entries[0].animation, b.clip());
    EXPECT_EQ(l.layers.entries[0].weight, 1.0f);
    EXPECT_EQ(l.layers.settled_index, 0u);
    EXPECT_EQ(l.evaluate().translation.x, 10.0f);
}

TEST(AnimationLayers, InterruptedFadeDecaysAndIsPruned) {
    Layers l;
    TestClip a = constant_clip(0), b = constant_clip(1), c = constant_clip(2);
    animation_layer(&l.layers, a.clip(), ANIMATION_TRANSITION_SNAP, 0, 1, 1, 0);
    animation_layer(&l.layers, b.clip(), ANIMATION_TRANSITION_CROSSFADE, 1.0f, 1, 1, 0);
    l.update(0.5f);
    // c becomes the new fade entry at index 2. a stays settled, and b, caught partway through its
    // fade at 0.5, becomes an interrupted entry.
    animation_layer(&l.layers, c.clip(), ANIMATION_TRANSITION_CROSSFADE, 1.0f, 1, 1, 0);
    ASSERT_EQ(l.layers.count, 3u);
    EXPECT_EQ(l.layers.fade_index, 2u);
    EXPECT_EQ(l.layers.settled_index, 0u);

    l.update(0.1f);
    // The entries already present share the 0.9 left by c's 0.1, scaled by their old sum of 1.0.
    // That gives a 0.45, and b 0.45 × 0.9 = 0.405 because it also decays.
    f32 scale = (1.0f - 0.1f) / (0.5f + 0.5f);
    EXPECT_EQ(l.layers.entries[2].weight, 0.1f);
    EXPECT_EQ(l.layers.entries[0].weight, 0.5f * scale);          // settled: renormalised only
    EXPECT_EQ(l.layers.entries[1].weight, 0.5f * scale * 0.9f);  // interrupted: loses 10 % more

    u32 updates = 0;
    // Small steps let b's weight decay until it is pruned. The update cap stops the loop if
    // pruning never happens.
    while (l.layers.count == 3 && updates < 100) {
        l.update(0.01f);
        ++updates;
    }
    ASSERT_EQ(l.layers.count, 2u);
    EXPECT_EQ(l.layers.entries[0].animation, a.clip());  // the settled entry stays
    EXPECT_EQ(l.layers.entries[1].animation, c.clip());  // the fade-in moved into the hole
    EXPECT_EQ(l.layers.fade_index, 1u);
    EXPECT_EQ(l.layers.fading, 1u);
}

TEST(AnimationLayers, TimeAdvance) {
    struct Case {
        b32 loop;
        f32 speed, start, dt, expected;
    } cases[] = {
        {1, 1, 0.5f, 1.75f, 0.25f},  // wraps past the end
        {1, -1, 0.25f, 0.5f, 1.75f},  // negative speed wraps from 0 to the end
        {0, 1, 1.5f, 1.0f, 2.0f},    // clamped at the end
        {0, -2, 0.5f, 1.0f, 0.0f},   // clamped at 0
        {1, 2, 0, 0.25f, 0.5f},
    };
    for (const Case& k : cases) {
        Layers l;
        TestClip c = constant_clip(0, {0, 0, 0, 1}, 2.0f);
        animation_layer(&l.layers, c.clip(), ANIMATION_TRANSITION_SNAP, 0, k.speed, k.loop, k.start);
        l.update(k.dt);
        EXPECT_FLOAT_EQ(l.layers.entries[0].time, k.expected) << "loop " << k.loop << " speed " << k.speed;
    }
}

TEST(AnimationLayers, EntriesWithoutWeightDoNotAdvance) {
    Layers l;
    TestClip c = constant_clip(0, {0, 0, 0, 1}, 2.0f);
    animation_layer(&l.layers, c.clip(), ANIMATION_TRANSITION_SNAP, 0, 1, 1, 0.5f);
    // A NaN weight is handled as no weight, so the time stays at 0.5.
    l.layers.entries[0].weight = NAN;
    l.update(0.25f);
    EXPECT_EQ(l.layers.entries[0].time, 0.5f);
}

TEST(AnimationLayers, UpdateKeepsTheTimeSteps) {
    Layers l;
    TestClip c = constant_clip(0);
    EXPECT_EQ(l.update(0.1f).evaluate, 0u);  // empty set: all-zero result, nothing changes
    EXPECT_EQ(l.layers.dt, 0.0f);
    animation_layer(&l.layers, c.clip(), ANIMATION_TRANSITION_SNAP, 0, 1, 1, 0);
    // On the first update with an entry, prev_dt takes the same dt as dt; later updates shift the
    // old dt into prev_dt.
    AnimationLodResult r = l.update(0.1f);
    EXPECT_EQ(r.evaluate, 1u);
    EXPECT_EQ(r.pose_changed, 1u);
    EXPECT_EQ(l.layers.prev_dt, 0.1f);
    EXPECT_EQ(l.layers.dt, 0.1f);
    l.update(0.2f);
    EXPECT_EQ(l.layers.prev_dt, 0.1f);
    EXPECT_EQ(l.layers.dt, 0.2f);
}

TEST(AnimationLayers, EvaluateNormalisesTheBlend) {
    Layers l;
    quat qa = quat_axis_angle({0, 0, 1}, 0.5f), qb = quat_axis_angle({0, 0, 1}, -0.5f);
    TestClip a = constant_clip(2, qa), b = constant_clip(6, qb);
    animation_layer(&l.layers, a.clip(), ANIMATION_TRANSITION_SNAP, 0, 1, 1, 0);
    animation_layer(&l.layers, b.clip(), ANIMATION_TRANSITION_CROSSFADE, 1.0f, 1, 1, 0);
    // Halfway through the fade both weights are 0.5, so x = 0.5 × 2 + 0.5 × 6 = 4. The rotations
    // ±0.5 rad about z cancel in z and leave a pure-w sum.
    l.update(0.5f);
    JointPose p = l.evaluate();
    EXPECT_FLOAT_EQ(p.translation.x, 4.0f);
    EXPECT_FLOAT_EQ(p.scale, 1.0f);
    EXPECT_NEAR(p.rotation.z, 0.0f, 1e-6f);  // halfway between ±0.5 rad
    EXPECT_NEAR(p.rotation.w, 1.0f, 1e-6f);
}

TEST(AnimationLayers, ZeroBlendedRotationNormalisesToIdentity) {
    // Sign alignment keeps weighted unit rotations from cancelling, so a zero sum comes from a
    // remapped joint whose default rotation is zero.
    Layers l;
    TestClip a = constant_clip(0);
    animation_layer(&l.layers, a.clip(), ANIMATION_TRANSITION_SNAP, 0, 1, 1, 0);
    // Source −1 sends the joint to its entry in defaults instead of the clip; that default
    // rotation is all zeros.
    i32 source[1] = {-1};
    JointPose defaults[1] = {{{4, 0, 0}, {0, 0, 0, 0}, 2}};
    AnimationRemap remap = {source, defaults, 1};
    l.layers.entries[0].remap = &remap;
    l.layers.entries[0].weight = 0.5f;
    JointPose p = l.evaluate();
    EXPECT_EQ(p.rotation.x, 0.0f);
    EXPECT_EQ(p.rotation.w, 1.0f);
    EXPECT_EQ(p.translation.x, 4.0f);  // 0.5 × 4 / 0.5
    EXPECT_EQ(p.scale, 2.0f);
}

TEST(AnimationLayers, EvaluationWithoutWeightWritesNothing) {
    Layers l;
    TestClip a = constant_clip(3);
    animation_layer(&l.layers, a.clip(), ANIMATION_TRANSITION_SNAP, 0, 1, 1, 0);
    animation_layer_ensure_buffers(&l.layers, 1);
    // With zero weight, evaluation returns before writing the output or the history.
    l.layers.entries[0].weight = 0;
    JointPose out = {{7, 7, 7}, {0, 0, 0, 1}, 7};
    AnimationPose pose = {};
    pose.joint_count = 1;
    pose.joints = &out;
    animation_evaluate(&l.layers, &pose);
    EXPECT_EQ(out.translation.x, 7.0f);
    EXPECT_EQ(l.layers.history_primed, 0u);  // not even the history
}

TEST(AnimationLayers, FailedGrowthKeepsTheEntries) {
    Layers l;
    LogCapture log;
    TestClip clips[18];
    for (u32 i = 0; i < 18; ++i) clips[i] = constant_clip((f32)i);
    // One snap and fifteen crossfades fill the 16 entries reserved by init, so the next clip needs
    // the array to grow.
    animation_layer(&l.layers, clips[0].clip(), ANIMATION_TRANSITION_SNAP, 0, 1, 1, 0);
    for (u32 i = 1; i < 16; ++i) animation_layer(&l.layers, clips[i].clip(), ANIMATION_TRANSITION_CROSSFADE, 1, 1, 1, 0);
    ASSERT_EQ(l.layers.count, 16u);
    l.heap.fail_realloc = true;
    // The failed reallocation leaves the array, count, capacity and fade index as they were, and
    // the clip is not added.
    animation_layer(&l.layers, clips[16].clip(), ANIMATION_TRANSITION_CROSSFADE, 1, 1, 1, 0);
    EXPECT_EQ(l.layers.count, 16u);
    EXPECT_EQ(l.layers.capacity, 16u);
    EXPECT_EQ(l.layers.fade_index, 15u);
    for (u32 i = 0; i < 16; ++i) EXPECT_EQ(l.layers.entries[i].animation, clips[i].clip());
    EXPECT_TRUE(log.has("animation", "animation_layer: growing the entry array to 32 entries failed; 16 entries kept, clip not started"));

    l.heap.fail_realloc = false;
    // Once reallocation works again, the array doubles to 32 and the new clip lands at index 16.
    animation_layer(&l.layers, clips[17].clip(), ANIMATION_TRANSITION_CROSSFADE, 1, 1, 1, 0);
    EXPECT_EQ(l.layers.count, 17u);
    EXPECT_EQ(l.layers.capacity, 32u);
    EXPECT_EQ(l.layers.entries[16].animation, clips[17].clip());
}

TEST(AnimationLayers, FailedInitialAllocationLogsAndStaysEmpty) {
    TestHeap heap;
    // With no allocations allowed, init gets no entry array and starts at capacity 0. The first
    // layer then tries to grow to 8 entries and fails as well.
    heap.allocs_left = 0;
    LogCapture log;
    EcsAnimationLayer layers;
    animation_layers_init(&layers, &heap.allocator);
    EXPECT_EQ(layers.capacity, 0u);
    TestClip c = constant_clip(1);
    animation_layer(&layers, c.clip(), ANIMATION_TRANSITION_SNAP, 0, 1, 1, 0);
    EXPECT_EQ(layers.count, 0u);
    EXPECT_TRUE(log.has("animation", "animation_layers_init: no room for 16 entries; the entry array grows on first use"));
    EXPECT_TRUE(log.has("animation", "animation_layer: growing the entry array to 8 entries failed; 0 entries kept, clip not started"));
    heap.allocs_left = -1;
    animation_layer(&layers, c.clip(), ANIMATION_TRANSITION_SNAP, 0, 1, 1, 0);
    EXPECT_EQ(layers.count, 1u);
    EXPECT_EQ(layers.capacity, 8u);
    animation_layer_buffers_free(&layers);
}

TEST(AnimationLayers, InertializeBeforeHistoryIsReadySnapsWithAWarning) {
    Layers l;
    LogCapture log;
    TestClip a = constant_clip(0), b = constant_clip(1);
    // With nothing playing, the first inertialize just starts the clip and logs nothing.
    animation_layer_inertialize(&l.layers, a.clip(), 0.3f, 1, 1);
    EXPECT_EQ(log.count, 0u);  // nothing to blend from: no warning
    // No history buffers were ever allocated, so this request falls back to a snap and leaves
    // nothing pending.
    animation_layer_inertialize(&l.layers, b.clip(), 0.3f, 1, 1);
    EXPECT_TRUE(log.has("animation", "animation_layer: INERTIALIZE requested but history not ready (call "
                             "animation_layer_ensure_buffers, then evaluate at least once); snapping instead"));
    EXPECT_EQ(l.layers.count, 1u);
    EXPECT_EQ(l.layers.entries[0].animation, b.clip());
    EXPECT_EQ(l.layers.inertialization_pending, 0u);
}

// ---------------------------------------------------------------------------------------------
// Level of detail

TEST(AnimationLod, BandTable) {
    // Metrics above 100 use interval 1, above 50 interval 2, and above 10 interval 3. Anything
    // else that is positive uses interval 4, and metric 0 uses interval 5. Skipped frames
    // interpolate only when the interval is below 4. An update evaluates when (frame + shift) mod
    // interval is 0; otherwise fraction = remainder / interval, so 3 mod 2 gives 0.5 and 7 mod 3
    // gives 1/3.
    AnimationLodBands bands = {{100, 50, 10}, {1, 2, 3, 4}, 5, 4};
    struct Case {
        f32 metric;
        u32 frame;
        u16 shift;
        b32 evaluate, interpolate;
        f32 fraction;
    } cases[] = {
        {200, 7, 0, 1, 0, 0},         // interval 1: every frame
        {60, 2, 0, 1, 0, 0},          // interval 2
        {60, 3, 0, 0, 1, 0.5f},       // 2 < 4: interpolate
        {20, 6, 0, 1, 0, 0},          // interval 3: frames 0, 3, 6
        {20, 7, 0, 0, 1, 1.0f / 3},   // first skipped frame
        {20, 7, 2, 1, 0, 0},          // phase shift
        {10, 9, 0, 0, 0, 0},          // exactly t2 falls to interval 4: skipped without a fraction
        {5, 8, 0, 1, 0, 0},
        {0, 5, 0, 1, 0, 0},           // no metric: interval 5
        {-3, 6, 0, 0, 0, 0},
        {20, 0xFFFFFFFFu, 1, 1, 0, 0},  // the sum wraps to 0
    };
    for (const Case& k : cases) {
        AnimationUpdateParams p = {0.016f, k.metric, k.frame, &bands};
        u8 skipped = 0;
        AnimationLodResult r = animation_lod_decide(&p, k.shift, &skipped);
        SCOPED_TRACE(testing::Message() << "metric " << k.metric << " frame " << k.frame);
        EXPECT_EQ(r.evaluate, k.evaluate);
        EXPECT_EQ(r.interpolate, k.interpolate);
        EXPECT_FLOAT_EQ(r.fraction, k.fraction);
        EXPECT_EQ(r.pose_changed, k.evaluate || k.interpolate ? 1u : 0u);
        // The skip counter is reset to 0 on an evaluation and increased on a skipped frame.
        EXPECT_EQ(skipped, k.evaluate ? 0 : 1);
    }
}

TEST(AnimationLod, IntervalThreeSequenceAndSaturation) {
    // With every interval at 3 and limit 4, frames 0 and 3 evaluate, and the frames between get
    // fractions 1/3 and 2/3.
    AnimationLodBands bands = {{0, 0, 0}, {3, 3, 3, 3}, 3, 4};
    u8 skipped = 0;
    f32 fractions[6];
    b32 evaluated[6];
    for (u32 f = 0; f < 6; ++f) {
        AnimationUpdateParams p = {0.016f, 1, f, &bands};
        AnimationLodResult r = animation_lod_decide(&p, 0, &skipped);
        fractions[f] = r.fraction;
        evaluated[f] = r.evaluate;
    }
    EXPECT_TRUE(evaluated[0] && evaluated[3]);
    EXPECT_FLOAT_EQ(fractions[1], 1.0f / 3);
    EXPECT_FLOAT_EQ(fractions[2], 2.0f / 3);
    EXPECT_FLOAT_EQ(fractions[4], 1.0f / 3);

    AnimationLodBands never = {{0, 0, 0}, {0, 0, 0, 0}, 0, 0};
    never.interval_no_metric = 0;
    AnimationUpdateParams p = {0.016f, 0, 1, &never};
    // Interval 0 is treated as 1, so every update evaluates.
    EXPECT_EQ(animation_lod_decide(&p, 0, &skipped).evaluate, 1u);  // interval 0 counts as 1

    AnimationLodBands rare = {{0, 0, 0}, {200, 200, 200, 200}, 200, 0};
    // Frames 1 to 4 are all skipped under interval 200, and the u8 counter stops at 255 instead of
    // wrapping.
    skipped = 254;
    for (u32 f = 1; f < 5; ++f) {
        AnimationUpdateParams q = {0.016f, 1, f, &rare};
        animation_lod_decide(&q, 0, &skipped);
    }
    EXPECT_EQ(skipped, 255);
}

TEST(AnimationLod, WithoutBandsEveryUpdateEvaluates) {
    u8 skipped = 9;
    AnimationUpdateParams p = {0.016f, 123, 7, nullptr};
    AnimationLodResult r = animation_lod_decide(&p, 3, &skipped);
    EXPECT_EQ(r.evaluate, 1u);
    EXPECT_EQ(r.pose_changed, 1u);
    // Without bands the skip counter is not written.
    EXPECT_EQ(skipped, 9);  // untouched
}

TEST(AnimationLod, PosePairShowsThePreviousEvaluation) {
    Layers l;
    TestClip a = constant_clip(1), b = constant_clip(2), c = constant_clip(3);
    JointPose out, prev, next;
    AnimationPose pose = {};
    pose.joint_count = 1;
    pose.joints = &out;
    // With both pose buffers set, next receives each fresh evaluation, while out shows the one
    // before it.
    pose.lod_prev_joints = &prev;
    pose.lod_next_joints = &next;
    TestClip* sequence[3] = {&a, &b, &c};
    f32 shown[3];
    for (u32 i = 0; i < 3; ++i) {
        // A snap each pass makes every evaluation produce a different x: 1, 2, then 3.
        animation_layer(&l.layers, sequence[i]->clip(), ANIMATION_TRANSITION_SNAP, 0, 1, 1, 0);
        l.update(0.016f);
        animation_evaluate(&l.layers, &pose);
        shown[i] = out.translation.x;
        EXPECT_EQ(next.translation.x, (f32)(i + 1));
    }
    EXPECT_EQ(shown[0], 1.0f);  // the first evaluation shows its own pose
    EXPECT_EQ(shown[1], 1.0f);
    EXPECT_EQ(shown[2], 2.0f);
    EXPECT_EQ(l.layers.lod_primed, 1u);
}
