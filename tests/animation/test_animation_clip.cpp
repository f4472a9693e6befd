// Clip format round trips through the test encoder, sample times, accumulation and load checks.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include "anim_test_blobs.h"

namespace {

// Short names for the three track classes, used in the track_class lists below.
const u8 D = ANIM_TRACK_CLASS_DEFAULT, C = ANIM_TRACK_CLASS_CONSTANT, A = ANIM_TRACK_CLASS_ANIMATED;

// One joint whose tracks have the given classes; ANIMATED tracks get `samples` samples.
ClipDesc one_joint(u8 t_cls, u8 r_cls, u8 s_cls, u32 samples) {
    // values gets three empty tracks and bit_rates stays empty. Callers must fill the tracks, and
    // give one bit-rate row per segment for animated tracks, before encode_clip.
    ClipDesc s;
    s.joint_count = 1;
    s.num_samples = samples;
    s.track_class = {t_cls, r_cls, s_cls};
    s.values.resize(3);
    return s;
}

JointPose sample_at(const TestClip& c, f32 time, f32 weight = 1.0f, u32 joints = 1) {
    AnimationState st = {};
    st.animation = c.clip();
    st.time = time;
    st.weight = weight;
    JointPose out[8];
    // out is filled with a byte pattern first, so joint 0 checks out only if animation_decode_clip
    // writes it outright. joints must not exceed 8.
    memset(out, 0xCD, sizeof(out));
    animation_decode_clip(&st, out, joints);
    return out[0];
}

void expect_pose_near(const JointPose& p, v3 t, quat r, f32 s, f32 tol) {
    EXPECT_NEAR(p.translation.x, t.x, tol);
    EXPECT_NEAR(p.translation.y, t.y, tol);
    EXPECT_NEAR(p.translation.z, t.z, tol);
    // q and -q are the same rotation, so the expected quaternion is negated when its dot product
    // with the decoded one is negative.
    f32 sign = (p.rotation.x * r.x + p.rotation.y * r.y + p.rotation.z * r.z + p.rotation.w * r.w) < 0 ? -1.0f : 1.0f;
    EXPECT_NEAR(p.rotation.x, sign * r.x, tol);
    EXPECT_NEAR(p.rotation.y, sign * r.y, tol);
    EXPECT_NEAR(p.rotation.z, sign * r.z, tol);
    EXPECT_NEAR(p.rotation.w, sign * r.w, tol);
    EXPECT_NEAR(p.scale, s, tol);
}

}  // namespace

TEST(AnimationClip, DefaultTracksDecodeToDefaultsAndConsumeNothing) {
    // Joint 0 all DEFAULT, joint 1 CONSTANT: joint 1 must read the first constant values.
    ClipDesc s;
    s.joint_count = 2;
    s.num_samples = 2;
    s.track_class = {D, D, D, C, C, C};
    // The rotation (0, 0, 0.6) rebuilds w as sqrt(1 - 0.36) = 0.8. With no animated tracks and no
    // explicit segments there are zero segments, despite the two samples.
    s.values = {{}, {}, {}, {1, 2, 3}, {0, 0, 0.6f}, {2.5f}};
    TestClip c = encode_clip(s);
    ASSERT_TRUE(animation_clip_validate(c.clip()));
    AnimationState st = {};
    st.animation = c.clip();
    st.weight = 1;
    JointPose out[2];
    animation_decode_clip(&st, out, 2);
    // With tolerance 0, DEFAULT tracks must give exactly zero translation, identity rotation and
    // scale 1.
    expect_pose_near(out[0], {0, 0, 0}, {0, 0, 0, 1}, 1, 0);
    EXPECT_EQ(out[1].translation.x, 1.0f);
    EXPECT_EQ(out[1].translation.y, 2.0f);
    EXPECT_EQ(out[1].translation.z, 3.0f);
    EXPECT_EQ(out[1].rotation.z, 0.6f);
    EXPECT_EQ(out[1].rotation.w, sqrtf(fabsf(1.0f - 0.6f * 0.6f)));
    EXPECT_EQ(out[1].scale, 2.5f);
}

TEST(AnimationClip, ConstantRotationBeyondUnitStillDecodes) {
    ClipDesc s = one_joint(D, C, D, 1);
    s.values[1] = {0.8f, 0.6f, 0.01f};  // x² + y² + z² slightly above 1
    TestClip c = encode_clip(s);
    JointPose p = sample_at(c, 0);
    // The sum of squares is 1.0001, and the absolute value makes w sqrt(0.0001) = 0.01 instead of
    // a NaN root.
    EXPECT_EQ(p.rotation.w, sqrtf(fabsf(1.0f - 0.8f * 0.8f - 0.6f * 0.6f - 0.01f * 0.01f)));
    EXPECT_FALSE(isnan(p.rotation.w));
}

TEST(AnimationClip, RoundTripOfBitRates) {
    struct Case {
        u8 code;
        f32 tol;
    } cases[] = {{8, 1e-2f}, {12, 6e-4f}, {16, 4e-5f}, {23, 2e-6f}};
    for (const Case& k : cases) {
        ClipDesc s = one_joint(A, A, A, 5);
        s.length = 1;
        std::vector<quat> rots;
        for (u32 i = 0; i < 5; ++i) {
            s.values[0].insert(s.values[0].end(), {0.1f * i, -2.0f + i, 3.0f});
            s.values[2].push_back(1.0f + 0.25f * i);
            rots.push_back(quat_axis_angle({0, 1, 0}, 0.3f * i));
        }
        clip_desc_set_rotation_samples(&s, 0, rots);
        s.bit_rates = {{k.code, k.code, k.code}};
        TestClip c = encode_clip(s);
        ASSERT_TRUE(animation_clip_validate(c.clip())) << "code " << (int)k.code;
        for (u32 i = 0; i < 5; ++i) {
            SCOPED_TRACE(testing::Message() << "code " << (int)k.code << " sample " << i);
            // Five samples over length 1 give 4 samples per second. Time i / 4 therefore lands
            // exactly on sample i, and no interpolation mixes errors.
            JointPose p = sample_at(c, i / 4.0f);
            expect_pose_near(p, {0.1f * i, -2.0f + i, 3.0f}, rots[i], 1.0f + 0.25f * i, k.tol);
        }
    }
}

TEST(AnimationClip, CodeZeroDecodesToTheSegmentMinimum) {
    // Segment 1 holds only sample 2, so its sub-range starts high in the clip range.
    ClipDesc s = one_joint(A, D, D, 3);
    s.values[0] = {1, 5, 9, 2, 6, 10, 3, 7, 11};
    s.segment_starts = {0, 2};
    s.bit_rates = {{0}, {0}};
    TestClip c = encode_clip(s);
    ASSERT_TRUE(animation_clip_validate(c.clip()));
    // Arrays are read through offsets relative to their field. Clip ranges are (min, extent) f32
    // pairs per component; segment ranges are (min, extent) bytes per segment and component.
    const f32* ranges = (const f32*)((const u8*)&c.clip()->clip_ranges + c.clip()->clip_ranges.offset);
    const u8* seg = (const u8*)&c.clip()->segment_ranges + c.clip()->segment_ranges.offset;
    struct Case {
        f32 time;
        u32 segment;
    } cases[] = {{0.0f, 0}, {0.3f, 0}, {1.0f, 1}};
    for (const Case& k : cases) {
        JointPose p = sample_at(c, k.time);
        const f32 got[3] = {p.translation.x, p.translation.y, p.translation.z};
        for (u32 e = 0; e < 3; ++e) {
            f32 seg_min = (f32)seg[2 * (k.segment * 3 + e)];
            // Code 0 gives min byte × (1/255) × extent + clip min. For x, clip range 1..3 and
            // segment 1's min byte of 255 give 255 / 255 × 2 + 1 = 3.
            EXPECT_EQ(got[e], seg_min * 0.003921569f * ranges[2 * e + 1] + ranges[2 * e]) << "time " << k.time;
        }
    }
    EXPECT_NEAR(sample_at(c, 1.0f).translation.x, 3.0f, 1e-5f);
}

TEST(AnimationClip, CodeRawIsBitExactWhateverTheRanges) {
    ClipDesc s = one_joint(A, D, A, 2);
    s.values[0] = {1.1f, -7.25e-3f, 12345.678f, 0.3f, 1e-30f, -2.0f};
    s.values[2] = {0.123456789f, 3.0f};
    s.bit_rates = {{24, 24}};
    TestClip c = encode_clip(s);
    // Garbage ranges must not matter for raw values.
    f32* ranges = (f32*)((u8*)&c.clip()->clip_ranges + c.clip()->clip_ranges.offset);
    // The eight floats are the (min, extent) pairs of the three translation components and the one
    // scale component.
    for (u32 i = 0; i < 8; ++i) ranges[i] = 99.0f;
    ASSERT_TRUE(animation_clip_validate(c.clip()));
    JointPose p0 = sample_at(c, 0);
    EXPECT_EQ(p0.translation.x, 1.1f);
    EXPECT_EQ(p0.translation.y, -7.25e-3f);
    EXPECT_EQ(p0.translation.z, 12345.678f);
    EXPECT_EQ(p0.scale, 0.123456789f);
    JointPose p1 = sample_at(c, 1.0f);
    EXPECT_EQ(p1.translation.y, 1e-30f);
    EXPECT_EQ(p1.scale, 3.0f);
}

TEST(AnimationClip, BracketingSamplesInDifferentSegments) {
    // Segment 0 holds samples 0-1 at 8 bits, segment 1 samples 2-3 at raw 32 bits.
    ClipDesc s = one_joint(A, D, D, 4);
    s.values[0] = {0, 0, 0, 1, 10, 0, 2, 20, 0, 3, 30, 0};
    s.segment_starts = {0, 2};
    s.bit_rates = {{8}, {24}};
    TestClip c = encode_clip(s);
    ASSERT_TRUE(animation_clip_validate(c.clip()));
    // Position 1.5 lies between sample 1 (segment 0) and sample 2 (segment 1, raw).
    JointPose p = sample_at(c, 0.5f);
    // The rate is 3 per second, so time 0.5 is position 1.5. The 8-bit steps over x range 3 and y
    // range 30 set the tolerances.
    EXPECT_NEAR(p.translation.x, 1.5f, 0.01f);
    EXPECT_NEAR(p.translation.y, 15.0f, 0.1f);
    // Time 2/3 is sample 2, in the raw segment, so the result must be exact.
    JointPose q = sample_at(c, 2.0f / 3.0f);
    EXPECT_EQ(q.translation.x, 2.0f);
    EXPECT_EQ(q.translation.y, 20.0f);
}

TEST(AnimationClip, SampleTimes) {
    // Translation x = sample index, raw; 4 samples over 1 second.
    struct Case {
        // Without wrapping, time is clamped to the first and last sample: time 5 gives 3 and time
        // -1 gives 0. With loop_wrap set, time 1 maps back to sample 0, and 0.875 lands halfway
        // between the last sample (3) and sample 0, giving 1.5. A length of 0 yields sample 0 in
        // both modes.
        u32 loop_wrap;
        f32 length;
        f32 time;
        f32 x;
    } cases[] = {
        {0, 1, 0, 0},         {0, 1, 1, 3},        {0, 1, 5, 3},       {0, 1, -1, 0},    {0, 1, 0.5f, 1.5f},
        {1, 1, 1, 0},         {1, 1, 0.875f, 1.5f},  // between the last sample (3) and sample 0
        {0, 0, 0.7f, 0},      {1, 0, 0.7f, 0},
    };
    for (const Case& k : cases) {
        ClipDesc s = one_joint(A, D, D, 4);
        s.loop_wrap = k.loop_wrap;
        s.length = k.length;
        s.values[0] = {0, 0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0};
        s.bit_rates = {{24}};
        TestClip c = encode_clip(s);
        EXPECT_FLOAT_EQ(sample_at(c, k.time).translation.x, k.x)
            << "loop " << k.loop_wrap << " length " << k.length << " time " << k.time;
    }
    // A single sample decodes to that sample at any time.
    ClipDesc one = one_joint(A, D, D, 1);
    one.values[0] = {7, 0, 0};
    one.bit_rates = {{24}};
    TestClip c1 = encode_clip(one);
    EXPECT_EQ(sample_at(c1, 0.6f).translation.x, 7.0f);
}

TEST(AnimationClip, RotationInterpolationTakesTheShorterArc) {
    // Stored samples on opposite hemispheres: 170° and -170° about z are 20° apart.
    ClipDesc s = one_joint(D, A, D, 2);
    // 2.9670597 rad is 170°. Both quaternions keep w = cos 85° > 0 and store z = ±sin 85°, so
    // their dot product, cos 170°, is negative, and the decoder must flip one to take the 20° arc.
    quat a = quat_axis_angle({0, 0, 1}, 2.9670597f);
    quat b = quat_axis_angle({0, 0, 1}, -2.9670597f);
    clip_desc_set_rotation_samples(&s, 0, {a, b});
    s.bit_rates = {{24}};
    TestClip c = encode_clip(s);
    JointPose p = sample_at(c, 0.5f);
    // Halfway along the short arc is 180° about z: (0, 0, ±1, 0).
    EXPECT_NEAR(fabsf(p.rotation.z), 1.0f, 1e-5f);
    EXPECT_NEAR(p.rotation.w, 0.0f, 1e-5f);
}

TEST(AnimationClip, DecodeWritesOnlyTheCommonJointsAndWeights) {
    ClipDesc s = one_joint(C, D, C, 1);
    s.values[0] = {1, 2, 3};
    s.values[2] = {2};
    TestClip c = encode_clip(s);
    AnimationState st = {};
    st.animation = c.clip();
    // Weight 0.5 scales every component of the pose. The identity rotation decodes as w = 0.5, and
    // the constant scale 2 as 1.
    st.weight = 0.5f;
    JointPose out[2];
    memset(out, 0, sizeof(out));
    out[1].scale = 42;
    animation_decode_clip(&st, out, 2);
    EXPECT_EQ(out[0].translation.x, 0.5f);
    EXPECT_EQ(out[0].translation.z, 1.5f);
    EXPECT_EQ(out[0].rotation.w, 0.5f);
    EXPECT_EQ(out[0].scale, 1.0f);
    EXPECT_EQ(out[1].scale, 42.0f);  // beyond the clip's joints: untouched
}

TEST(AnimationClip, AccumulateWeightsAndSignAlignment) {
    ClipDesc s1 = one_joint(C, C, D, 1);
    s1.values[0] = {2, 0, 0};
    s1.values[1] = {0, 0, 0};  // identity
    ClipDesc s2 = s1;
    s2.values[0] = {4, 0, 0};
    TestClip c1 = encode_clip(s1), c2 = encode_clip(s2);
    // pose starts uninitialized, so the expected 3.5 holds only if the first weighted entry writes
    // the pose rather than adding to it.
    JointPose pose;
    AnimationAccumulator acc = {&pose, 1, 0, 0};
    AnimationState e1 = {}, e2 = {}, e3 = {};
    e1.animation = c1.clip();
    e1.weight = 0.25f;
    e2.animation = c2.clip();
    e2.weight = 0.75f;
    e3.animation = c2.clip();
    e3.weight = 0.0f;
    // A zero-weight entry adds no weight and leaves any at 0.
    animation_accumulate(&acc, &e3);
    EXPECT_EQ(acc.any, 0u);
    EXPECT_EQ(acc.total_weight, 0.0f);
    animation_accumulate(&acc, &e1);
    animation_accumulate(&acc, &e2);
    EXPECT_EQ(acc.total_weight, 1.0f);
    // 0.25 × 2 + 0.75 × 4 = 3.5, and the two identity rotations sum to w = 1.
    EXPECT_FLOAT_EQ(pose.translation.x, 0.5f + 3.0f);
    EXPECT_FLOAT_EQ(pose.rotation.w, 1.0f);

    // q and -q blend to q: the second entry is flipped to the first one's hemisphere.
    pose.rotation = quat{0, 0, 0, -1};
    pose.translation = v3{0, 0, 0};
    // The accumulator now holds weight 0.5 with rotation w = -1. Identity at weight 0.75 is
    // flipped to that hemisphere before adding, giving -1 - 0.75 = -1.75.
    acc = AnimationAccumulator{&pose, 1, 0.5f, 1};
    animation_accumulate(&acc, &e2);
    EXPECT_FLOAT_EQ(pose.rotation.w, -1.75f);
}

TEST(AnimationClip, RemapTakesClipJointsOrWeightedDefaults) {
    ClipDesc s;
    s.joint_count = 2;
    s.num_samples = 1;
    s.track_class = {C, D, D, C, D, D};
    s.values = {{1, 0, 0}, {}, {}, {2, 0, 0}, {}, {}};
    TestClip c = encode_clip(s);
    i32 source[4] = {1, -1, 2, 0};
    JointPose defaults[4];
    for (JointPose& d : defaults) d = JointPose{{9, 9, 9}, {0, 0, 0, 1}, 3};
    // Output joint i takes clip joint source[i]. The count of 3 limits how many outputs are
    // written.
    AnimationRemap remap = {source, defaults, 3};
    AnimationState st = {};
    st.animation = c.clip();
    // Weight 2 scales both clip and default poses: clip joint 1's x of 2 becomes 4, the default's
    // 9 becomes 18, and its scale of 3 becomes 6.
    st.weight = 2.0f;
    st.remap = &remap;
    JointPose out[4];
    memset(out, 0, sizeof(out));
    animation_sample_state(&st, out, 4);
    EXPECT_EQ(out[0].translation.x, 4.0f);   // clip joint 1 × 2
    EXPECT_EQ(out[1].translation.x, 18.0f);  // negative source: default × 2
    EXPECT_EQ(out[1].scale, 6.0f);
    EXPECT_EQ(out[2].translation.x, 18.0f);  // source beyond the clip: default × 2
    EXPECT_EQ(out[3].translation.x, 0.0f);   // beyond remap.count: untouched
}

TEST(AnimationClip, SampleBitsWithoutSpareBytesAreReadSafely) {
    // The stream ends exactly at the last value: the reader must not fetch past the array.
    ClipDesc s = one_joint(D, D, A, 3);
    s.values[2] = {1, 2, 3};
    s.bit_rates = {{5}};
    TestClip c = encode_clip(s);
    // Three samples × 5 bits = 15 bits, so the stream is two bytes with nothing after them.
    EXPECT_EQ(c.clip()->sample_bits.size, 2u);
    // Time 1.0 is sample 2 at rate 2. Five bits give 31 steps over the range 1..3, which stays
    // within 0.05.
    EXPECT_NEAR(sample_at(c, 1.0f).scale, 3.0f, 0.05f);
}

// ---------------------------------------------------------------------------------------------
// Load checks

namespace {

// Joint 0 animates translation, with a constant identity rotation and default scale. Joint 1 has
// default translation, animated rotation and constant scale 1. The strides are 3 × 10 + 3 × 12 =
// 66 and 3 × 32 + 3 × 3 = 105 bits, so the stream holds 2 × 66 + 2 × 105 = 342 bits in 43 bytes.
ClipDesc valid_clip() {
    ClipDesc s;
    s.joint_count = 2;
    s.num_samples = 4;
    s.track_class = {A, C, D, D, A, C};
    s.values = {{0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3}, {0, 0, 0}, {}, {}, {}, {1}};
    std::vector<quat> rots;
    for (u32 i = 0; i < 4; ++i) rots.push_back(quat_axis_angle({1, 0, 0}, 0.2f * i));
    clip_desc_set_rotation_samples(&s, 1, rots);
    s.segment_starts = {0, 2};
    s.bit_rates = {{10, 12}, {24, 3}};
    return s;
}

template <typename T>
T* array_data(BlobArray* a) {
    // Array offsets are relative to the BlobArray field itself, as set_array stores them.
    return (T*)((u8*)a + a->offset);
}

}  // namespace

TEST(AnimationClipValidate, AcceptsAWellFormedClip) {
    TestClip c = encode_clip(valid_clip());
    EXPECT_TRUE(animation_clip_validate(c.clip()));
    ClipDesc spare = valid_clip();
    // Seven spare bytes past the stream must still be accepted.
    spare.spare_bits_bytes = 7;
    EXPECT_TRUE(animation_clip_validate(encode_clip(spare).clip()));
    EXPECT_FALSE(animation_clip_validate(nullptr));
}

TEST(AnimationClipValidate, RejectsInconsistentClips) {
    // Sizes are in bytes against valid_clip. The 4 constant floats lose one, the 12 clip-range
    // floats lose two, the 24 segment-range bytes lose two, and the 43 stream bytes become 40,
    // short of 342 bits. An asset_size of 200 is below the 248-byte record.
    struct Case {
        const char* what;
        void (*corrupt)(AnimationBlobAsset*);
    } cases[] = {
        {"joint count above the track classes", [](AnimationBlobAsset* a) { a->joint_count = 3; }},
        {"animated track count", [](AnimationBlobAsset* a) { a->animated_track_count = 1; }},
        {"animated component count", [](AnimationBlobAsset* a) { a->animated_comp_count = 7; }},
        {"segment count", [](AnimationBlobAsset* a) { a->segment_count = 3; }},
        {"no samples", [](AnimationBlobAsset* a) { a->num_samples = 0; }},
        {"more samples than the stream holds", [](AnimationBlobAsset* a) { a->num_samples = 40; }},
        {"negative length", [](AnimationBlobAsset* a) { a->length = -1; }},
        {"NaN length", [](AnimationBlobAsset* a) { a->length = NAN; }},
        {"bit-rate code above 24", [](AnimationBlobAsset* a) { array_data<u8>(&a->segment_bit_rate)[1] = 25; }},
        {"stride that the codes do not give", [](AnimationBlobAsset* a) { array_data<u32>(&a->segment_stride)[0] += 1; }},
        {"first segment not at 0", [](AnimationBlobAsset* a) { array_data<u32>(&a->segment_starts)[0] = 1; }},
        {"segments out of order", [](AnimationBlobAsset* a) { array_data<u32>(&a->segment_starts)[1] = 0; }},
        {"segment start beyond the samples", [](AnimationBlobAsset* a) { array_data<u32>(&a->segment_starts)[1] = 4; }},
        {"bit offset past the stream", [](AnimationBlobAsset* a) { array_data<u32>(&a->segment_bit_offset)[1] = 4000; }},
        {"stream too short", [](AnimationBlobAsset* a) { a->sample_bits.size -= 3; }},
        {"constant values too few", [](AnimationBlobAsset* a) { a->constant_values.size -= 4; }},
        {"clip ranges too few", [](AnimationBlobAsset* a) { a->clip_ranges.size -= 8; }},
        {"segment ranges too few", [](AnimationBlobAsset* a) { a->segment_ranges.size -= 2; }},
        {"array outside the blob", [](AnimationBlobAsset* a) { a->sample_bits.offset += 1 << 20; }},
        {"array before the blob", [](AnimationBlobAsset* a) { a->track_class.offset = -200; }},
        {"misaligned f32 array", [](AnimationBlobAsset* a) { a->clip_ranges.offset += 1; }},
        {"wrong element type", [](AnimationBlobAsset* a) { a->clip_ranges.typehash = 1234; }},
        {"wrong element size", [](AnimationBlobAsset* a) { a->segment_starts.type_size = 8; }},
        {"size not a whole number of elements", [](AnimationBlobAsset* a) { a->segment_stride.size = 7; }},
        {"blob shorter than the record", [](AnimationBlobAsset* a) { a->header.asset_size = 200; }},
    };
    for (const Case& k : cases) {
        // Each case starts from a fresh valid clip and breaks exactly one thing.
        TestClip c = encode_clip(valid_clip());
        k.corrupt(c.clip());
        EXPECT_FALSE(animation_clip_validate(c.clip())) << k.what;
    }
}

TEST(AnimationClipValidate, ClipWithoutAnimatedTracksNeedsNoSegments) {
    ClipDesc s = one_joint(C, D, C, 0);
    s.values[0] = {1, 2, 3};
    s.values[2] = {1};
    TestClip c = encode_clip(s);
    // With no animated tracks there are zero segments. With zero samples the clip still validates
    // and samples to its constants.
    EXPECT_EQ(c.clip()->segment_count, 0u);
    EXPECT_TRUE(animation_clip_validate(c.clip()));
    JointPose p = sample_at(c, 0.5f);
    EXPECT_EQ(p.translation.y, 2.0f);
}

// ---------------------------------------------------------------------------------------------
// Reflected types

#include "engine/ik/ik_core.h"

TEST(AnimationTypes, DescriptorsFollowTheRecords) {
    // Both type lists are registered before finalizing the table.
    type_table_register(animation_type_list, ANIMATION_TYPE_COUNT);
    type_table_register(ik_type_list, IK_TYPE_COUNT);
    type_table_finalize();
    struct Case {
        const char* name;
        u32 size, align, fields;
        b32 portable;
    } cases[] = {
        {"JointPose", 32, 4, 3, 1},          {"JointBlobAsset", 88, 4, 4, 1},     {"SkinBindBlobAsset", 72, 4, 3, 1},
        {"AnimationBlobAsset", 248, 8, 19, 1}, {"AnimationState", 40, 8, 9, 0},  {"JointMaskEntry", 16, 4, 3, 1},
        {"JointMaskBlobAsset", 88, 8, 4, 1}, {"IkJointLimit", 48, 4, 8, 1},
    };
    for (const Case& k : cases) {
        const TypeDesc* t = type_table_get(k.name);
        ASSERT_NE(t, nullptr) << k.name;
        EXPECT_EQ(t->size, k.size) << k.name;
        EXPECT_EQ(t->align, k.align) << k.name;
        EXPECT_EQ(t->field_count, k.fields) << k.name;
        EXPECT_EQ(t->portable, k.portable) << k.name;
        // Fields must be in ascending, non-overlapping order, and the last must end inside the
        // record.
        for (u32 i = 1; i < t->field_count; ++i) {
            EXPECT_GE(t->fields[i].offset, t->fields[i - 1].offset + t->fields[i - 1].size) << k.name << " " << t->fields[i].name;
        }
        EXPECT_LE(t->fields[t->field_count - 1].offset + t->fields[t->field_count - 1].size, t->size) << k.name;
    }
    const TypeDesc* clip = type_table_get("AnimationBlobAsset");
    // joint_names is the last of AnimationBlobAsset's 19 fields, at offset 232 of a 248-byte
    // record.
    EXPECT_STREQ(clip->fields[18].name, "joint_names");
    EXPECT_EQ(clip->fields[18].offset, 232u);
    EXPECT_TRUE(clip->fields[18].is_blob_array);
    // AnimationState holds a pointer, which matches its non-portable entry and the layout note it
    // carries.
    EXPECT_STREQ(type_table_get("AnimationState")->layout_note, "animation: pointer (8 bytes on 64-bit, 4 on wasm32)");
    // Lookup by the name's hash must return the same descriptor as lookup by name.
    EXPECT_EQ(type_table_get_by_hash(fnv1a32_cstr("JointBlobAsset")), type_table_get("JointBlobAsset"));
}

TEST(AnimationClipValidate, EveryClipHasItsSampleCountChecked) {
    // Without animated tracks there are no segments to bound the count, yet sampling still maps
    // time through it.
    ClipDesc s = one_joint(C, D, C, 0);
    s.values[0] = {1, 2, 3};
    s.values[2] = {1};
    struct Case {
        u32 samples;
        bool ok;
    } cases[] = {{0, true}, {1, true}, {ANIM_SAMPLES_MAX, true}, {ANIM_SAMPLES_MAX + 1, false}, {0xFFFFFFFFu, false}};
    for (const Case& k : cases) {
        // The clip is re-encoded per case, so each check starts unmodified.
        TestClip c = encode_clip(s);
        c.clip()->num_samples = k.samples;
        EXPECT_EQ(animation_clip_validate(c.clip()), (b32)k.ok) << k.samples;
    }
}

TEST(AnimationClip, SampleIndicesStayInRangeForAnyCount) {
    // Sampling a clip that was never checked: the count's f32 rounds up to 2^32, which must not
    // reach the integer conversion (UBSan stops the test otherwise).
    for (u32 wrap = 0; wrap < 2; ++wrap) {
        ClipDesc s = one_joint(C, D, C, 0);
        s.values[0] = {1, 2, 3};
        s.values[2] = {1};
        TestClip c = encode_clip(s);
        // 0xFFFFFFFF as f32 rounds to 4294967296, one past the u32 range. Times up to infinity are
        // tried in both wrap modes.
        c.clip()->num_samples = 0xFFFFFFFFu;
        c.clip()->length = 1.0f;
        c.clip()->loop_wrap = wrap;
        const f32 times[] = {0.0f, 0.5f, 1.0f, 2.0f, INFINITY};
        for (f32 t : times) {
            JointPose p = sample_at(c, t);
            // The constant translation y is 2 whatever the time.
            EXPECT_EQ(p.translation.y, 2.0f) << "time " << t << " wrap " << wrap;
        }
    }
}
