// Quintic inertialization curves, per-joint offsets, the pose history and the step inside
// animation_evaluate.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include "anim_test_blobs.h"
#include "test_support.h"

// Each case gives an offset x, a velocity v and a requested time, with the expected coefficients,
// starting velocity, starting offset and end time t1. When v points toward zero, t1 shrinks to
// 5·x/|v|: 5/20 = 0.25 and 5/8 = 0.625. At t1 = 1 the coefficients and x0 cancel: 1 + 4 − 15 + 20
// − 10 = 0, and for the mirrored case −2 − 8 + 30 − 40 + 20 = 0.
TEST(Inertialization, CurveCoefficients) {
    struct Case {
        f32 x, v, t_req;
        f32 a5, a4, a3, a2, vel, x0, t1;
    } cases[] = {
        {1, 0, 1, 4, -15, 20, -10, 0, 1, 1},                // starts flat, full time
        {1, -20, 1, 9216, -6400, 1280, 0, -20, 1, 0.25f},   // shortened below half: no start acceleration
        {1, 5, 1, 4, -15, 20, -10, 0, 1, 1},                // velocity away from zero is ignored
        {-2, 0, 1, -8, 30, -40, 20, 0, -2, 1},              // negative offsets mirror
        {1, -8, 1, 0, 0, 0, 0, -8, 1, 0.625f},              // shortened to more than half: filled below
        {0, 3, 1, 0, 0, 0, 0, 0, 0, 0},                     // no offset
        {1, 0, 0, 0, 0, 0, 0, 0, 0, 0},                     // no time
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "x " << k.x << " v " << k.v);
        InertializationCurve c = inertialization_curve(k.x, k.v, k.t_req);
        EXPECT_FLOAT_EQ(c.t1, k.t1);
        EXPECT_FLOAT_EQ(c.vel, k.vel);
        EXPECT_FLOAT_EQ(c.x0, k.x0);
        // Coefficients are compared only for cases that list them, or for the degenerate cases
        // where every value is zero; the zeros of the 0.625 case are checked after the loop
        // instead.
        if (k.a5 != 0 || k.t1 == 0) {
            EXPECT_FLOAT_EQ(c.a5, k.a5);
            EXPECT_FLOAT_EQ(c.a4, k.a4);
            EXPECT_FLOAT_EQ(c.a3, k.a3);
            EXPECT_FLOAT_EQ(c.a2, k.a2);
        }
    }
    // t1 = 0.625 is more than half of 1: the second form, with its starting acceleration.
    InertializationCurve c = inertialization_curve(1, -8, 1);
    // f is the velocity scaled to the curve length, 0.625 × −8 = −5, so a5 = (−5 + 4) / 0.625⁵ and
    // a2 = (20 − 10) / 0.390625 = 25.6.
    f32 f = 0.625f * -8.0f, t = 0.625f;
    EXPECT_FLOAT_EQ(c.a5, (f + 4) / (t * t * t * t * t));
    EXPECT_FLOAT_EQ(c.a2, (-4 * f - 10) / (t * t));
}

// Crosses two offset signs with velocities toward and away from zero. For x = 1, v = −20, t1
// shrinks to 0.25, below the 0.5 requested; for x = −0.5, v = −20 the velocity points away and is
// dropped.
TEST(Inertialization, CurveStartsAtTheOffsetAndEndsFlat) {
    const f32 xs[] = {1.0f, -0.5f};
    const f32 vs[] = {0.0f, -20.0f, 3.0f, 2.0f};
    for (f32 x : xs) {
        for (f32 v : vs) {
            InertializationCurve c = inertialization_curve(x, v, 0.5f);
            SCOPED_TRACE(testing::Message() << "x " << x << " v " << v);
            EXPECT_FLOAT_EQ(inertialization_curve_value(&c, 0), x);
            // h is one millisecond, used both to approach t1 from below and for a forward
            // difference at the start.
            f32 t1 = c.t1, h = 1e-3f;
            EXPECT_NEAR(inertialization_curve_value(&c, t1 - h), 0.0f, 1e-5f);
            EXPECT_EQ(inertialization_curve_value(&c, t1), 0.0f);
            EXPECT_EQ(inertialization_curve_value(&c, t1 + 1), 0.0f);
            // Starting slope: the (shrinking) velocity, or 0 when it pointed away.
            f32 slope = (inertialization_curve_value(&c, h) - x) / h;
            EXPECT_NEAR(slope, c.vel, fabsf(c.vel) * 0.05f + 0.05f);
        }
    }
}

// The fifth argument scales the last-minus-previous difference into a velocity, and the sixth is
// the requested time. Offsets are kept as magnitudes along an axis or direction: a 0.5 rad
// rotation about +z, a length-2 translation along +x, and a scale offset of 1.5 − 1 = 0.5.
TEST(Inertialization, BeginJointOffsets) {
    InertializationJoint j;
    JointPose target = {{0, 0, 0}, {0, 0, 0, 1}, 1};
    JointPose last = {{2, 0, 0}, quat_axis_angle({0, 0, 1}, 0.5f), 1.5f};
    JointPose prev = {{2.5f, 0, 0}, quat_axis_angle({0, 0, 1}, 0.6f), 1.5f};
    inertialization_begin_joint(&j, target, last, prev, 10.0f, 1.0f);
    InertializationCurve rot = inertialization_joint_curve(&j, INERTIALIZATION_ROTATION);
    InertializationCurve pos = inertialization_joint_curve(&j, INERTIALIZATION_POSITION);
    InertializationCurve scl = inertialization_joint_curve(&j, INERTIALIZATION_SCALE);
    EXPECT_NEAR(rot.x0, 0.5f, 1e-6f);
    EXPECT_NEAR(rot.vel, -1.0f, 1e-4f);  // (0.5 - 0.6) × 10: shrinking
    EXPECT_NEAR(j.axis.z, 1.0f, 1e-6f);
    EXPECT_FLOAT_EQ(pos.x0, 2.0f);
    EXPECT_FLOAT_EQ(pos.vel, -5.0f);  // (2 - 2.5) × 10
    EXPECT_FLOAT_EQ(pos.t1, 1.0f);    // min(5 × 2 / 5, 1)
    EXPECT_EQ(j.dir.x, 1.0f);
    EXPECT_FLOAT_EQ(scl.x0, 0.5f);
    // last and prev share a scale of 1.5, so the scale curve has no velocity.
    EXPECT_EQ(scl.vel, 0.0f);
    EXPECT_EQ(j.t1[3], 0.0f);  // the spare lane stays empty

    JointPose p = target;
    // At time 0 the full offsets are added back onto the target, so the result reproduces the last
    // pose exactly.
    inertialization_apply_joint(&j, &p, 0);
    EXPECT_NEAR(p.translation.x, 2.0f, 1e-6f);
    EXPECT_NEAR(p.scale, 1.5f, 1e-6f);
    EXPECT_NEAR(p.rotation.z, last.rotation.z, 1e-6f);
    EXPECT_NEAR(p.rotation.w, last.rotation.w, 1e-6f);
}

TEST(Inertialization, RotationOffsetBeyondHalfTurnTakesTheShortArc) {
    InertializationJoint j;
    JointPose target = {{0, 0, 0}, {0, 0, 0, 1}, 1};
    // 300° about +z is 60° about −z.
    JointPose last = {{0, 0, 0}, quat_axis_angle({0, 0, 1}, 5.2359877f), 1};
    // last is passed as both the last and the previous pose, so every velocity is zero and only
    // the offset is under test.
    inertialization_begin_joint(&j, target, last, last, 60.0f, 0.5f);
    EXPECT_NEAR(j.x0[INERTIALIZATION_ROTATION], 1.0471976f, 1e-5f);
    EXPECT_NEAR(j.axis.z, -1.0f, 1e-6f);
}

TEST(Inertialization, TinyPositionOffsetHasNoDirection) {
    InertializationJoint j;
    JointPose target = {{0, 0, 0}, {0, 0, 0, 1}, 1};
    // The offset is too short to normalise into a direction, so the direction stays zero, and
    // applying the curve adds nothing even though its t1 is positive.
    JointPose last = {{5e-10f, 0, 0}, {0, 0, 0, 1}, 1};
    inertialization_begin_joint(&j, target, last, last, 60, 0.5f);
    EXPECT_EQ(j.dir.x, 0.0f);
    EXPECT_EQ(j.dir.y, 0.0f);
    EXPECT_EQ(j.dir.z, 0.0f);
    EXPECT_GT(j.t1[INERTIALIZATION_POSITION], 0.0f);  // the curve exists but moves nothing
    JointPose p = target;
    inertialization_apply_joint(&j, &p, 0.0f);
    EXPECT_EQ(p.translation.x, 0.0f);
}

namespace {

// One joint with one sample. Translation is a constant track at (x, 0, 0), while rotation and
// scale use the default class.
TestClip constant_x_clip(f32 x) {
    ClipDesc s;
    s.joint_count = 1;
    s.num_samples = 1;
    s.track_class = {ANIM_TRACK_CLASS_CONSTANT, ANIM_TRACK_CLASS_DEFAULT, ANIM_TRACK_CLASS_DEFAULT};
    s.values = {{x, 0, 0}, {}, {}};
    return encode_clip(s);
}

}  // namespace

// Order matters here. The first inertialize has nothing to blend from and simply starts clip a.
// The history is then allocated, and two update–evaluate passes fill the last and previous poses.
// Parameters give dt 0.1 and no level-of-detail bands, so every update evaluates.
TEST(Inertialization, StepInsideEvaluation) {
    TestHeap heap;
    EcsAnimationLayer layers;
    animation_layers_init(&layers, &heap.allocator);
    TestClip a = constant_x_clip(0), b = constant_x_clip(1);
    JointPose out;
    AnimationPose pose = {};
    pose.joint_count = 1;
    pose.joints = &out;
    AnimationUpdateParams params = {0.1f, 0, 0, nullptr};

    animation_layer_inertialize(&layers, a.clip(), 0, 1, 1);
    animation_layer_ensure_buffers(&layers, 1);
    animation_update(&layers, &params);
    animation_evaluate(&layers, &pose);  // fills the history only
    EXPECT_EQ(layers.history_primed, 1u);
    EXPECT_EQ(layers.inertialization_time, 0.0f);
    animation_update(&layers, &params);
    animation_evaluate(&layers, &pose);

    // The switch is only queued; the offset is taken on the next evaluation from the recorded
    // history.
    animation_layer_inertialize(&layers, b.clip(), 0.5f, 1, 1);
    EXPECT_EQ(layers.inertialization_pending, 1u);
    EXPECT_EQ(layers.pending_blend, 0.5f);

    // From x = 0 (still) to x = 1: offset −1 along x decaying over d + blend = 0.6 s.
    InertializationCurve expected = inertialization_curve(1.0f, 0.0f, 0.1f + 0.5f);
    f32 tau = 0.1f;
    u32 frames = 0;
    // τ starts at 0.1 because the update advances the step by dt before the evaluation applies it.
    // The cap of 20 frames stops the loop if the step never ends.
    do {
        animation_update(&layers, &params);
        animation_evaluate(&layers, &pose);
        EXPECT_NEAR(out.translation.x, 1.0f - inertialization_curve_value(&expected, tau), 1e-6f) << "tau " << tau;
        tau += 0.1f;
        ++frames;
    } while (layers.inertialization_active && frames < 20);
    EXPECT_EQ(frames, 6u);  // τ = 0.1 … 0.6: the step ends once τ reaches t1
    // The curve is exactly 0 from t1 on, so the final pose is exactly the target.
    EXPECT_EQ(out.translation.x, 1.0f);
    animation_layer_buffers_free(&layers);
}

TEST(Inertialization, StepRunsUntilTheLongestCurveEnds) {
    TestHeap heap;
    EcsAnimationLayer layers;
    animation_layers_init(&layers, &heap.allocator);
    animation_layer_ensure_buffers(&layers, 2);
    TestClip a = constant_x_clip(0);
    animation_layer(&layers, a.clip(), ANIMATION_TRANSITION_SNAP, 0, 1, 1, 0);
    // The step state is forced by hand: history marked primed, the step active at time 0, and
    // every curve zeroed, so the only t1 above zero is joint 1's scale lane at 0.35.
    layers.history_primed = 1;
    layers.inertialization_active = 1;
    layers.inertialization_time = 0;
    memset(layers.curves, 0, 2 * sizeof(InertializationJoint));
    layers.curves[1].t1[INERTIALIZATION_SCALE] = 0.35f;
    JointPose out[2];
    memset(out, 0, sizeof(out));
    AnimationPose pose = {};
    pose.joint_count = 2;
    pose.joints = out;
    AnimationUpdateParams params = {0.1f, 0, 0, nullptr};
    u32 frames = 0;
    while (layers.inertialization_active && frames < 10) {
        animation_update(&layers, &params);
        animation_evaluate(&layers, &pose);
        ++frames;
    }
    EXPECT_EQ(frames, 5u);  // applied at τ = 0, 0.1, 0.2, 0.3 (still below 0.35), then 0.4
    animation_layer_buffers_free(&layers);
}

TEST(Inertialization, HistoryPoolExhaustionIsNotRetriedEveryFrame) {
    TestHeap heap;
    EcsAnimationLayer layers;
    animation_layers_init(&layers, &heap.allocator);
    LogCapture log;
    // With two allocations allowed, the third history buffer fails.
    heap.allocs_left = 2;  // the third buffer fails
    animation_layer_ensure_buffers(&layers, 30);
    EXPECT_TRUE(log.has("animation", "animation: layer history pool exhausted at 30 joints (raise bridge_alloc_reserved)"));
    EXPECT_EQ(layers.history_joint_count, 0u);
    // The failed count is recorded so that later calls asking for the same count return without
    // allocating.
    EXPECT_EQ(layers.history_failed_count, 30u);
    EXPECT_EQ(layers.history_last, nullptr);
    EXPECT_EQ(heap.frees, 2u);  // the two buffers that were made are given back
    // A limit of −1 lifts the allocation cap, as the successful growth to 31 joints below shows.
    heap.allocs_left = -1;
    animation_layer_ensure_buffers(&layers, 30);  // the same count is not retried
    EXPECT_EQ(layers.history_joint_count, 0u);
    animation_layer_ensure_buffers(&layers, 31);  // another count is
    EXPECT_EQ(layers.history_joint_count, 31u);
    EXPECT_EQ(layers.history_failed_count, 0u);
    animation_layer_buffers_free(&layers);
}
