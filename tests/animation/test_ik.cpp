// IK chains, the two-bone solver and joint limits.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "anim_test_blobs.h"
#include "test_support.h"
#include "engine/ik/ik_core.h"
#include "lib/allocator_arena_native.h"

namespace {

// Quarter turn in radians as a float, used by the IK tests' axis-angle rotations.
const f32 kIkHalfPi = 1.5707964f;

// Hips at (0, 1, 0); an arm LeftArm (0, 2, 0) → LeftForeArm (1, 2, 0) → LeftHand (2, 2, 0); Head.
SkeletonDesc rig(quat hips_rotation = {0, 0, 0, 1}) {
    // Every other bind is hips times a local transform, so rotating the hips turns the whole rig.
    // The three arm joints are 1 apart along the hips' x, so the arm chain is 2 long.
    SkeletonDesc s;
    mat4 hips = trs({0, 1, 0}, hips_rotation, 1);
    mat4 arm_local = trs({0, 1, 0}, {0, 0, 0, 1}, 1), step = trs({1, 0, 0}, {0, 0, 0, 1}, 1);
    mat4 head_local = trs({0, 2, 0}, {0, 0, 0, 1}, 1);
    mat4 arm = mat4_mul(&hips, &arm_local);
    mat4 fore = mat4_mul(&arm, &step);
    mat4 hand = mat4_mul(&fore, &step);
    s.bind_model = {hips, arm, fore, hand, mat4_mul(&hips, &head_local)};
    s.parents = {-1, 0, 1, 2, 0};
    s.names = {"Hips", "LeftArm", "LeftForeArm", "LeftHand", "Head"};
    return s;
}

// Owns the test model and a 1 MB arena. The arm chain (joints 1 to 3) is allocated from the arena
// and dies with it. The poses start as the bind local poses. If the chain build fails, arm stays
// null.
struct Rig {
    TestModel model;
    Arena* arena;
    Allocator alloc;
    IkChain* arm = nullptr;
    JointPose poses[5];
    explicit Rig(const SkeletonDesc& s = rig()) : model(build_model(s)) {
        arena = arena_create(KX_MB(1), 0);
        allocator_from_arena(&alloc, arena);
        skeleton_joint_transforms(model.model(), poses, 5);
        ik_chain_build(&arm, &alloc, model.model(), 1, 3);
    }
    ~Rig() { arena_destroy(arena); }
    // Model-space position of a joint, derived from the current local poses.
    v3 position(u32 joint) {
        JointPose p;
        ik_joint_model_transform(&p, poses, model.model(), joint);
        return p.translation;
    }
};

f32 dist(v3 a, v3 b) { return v3_length(v3_sub(a, b)); }

void expect_v3_near(v3 a, v3 b, f32 tol) {
    EXPECT_NEAR(a.x, b.x, tol);
    EXPECT_NEAR(a.y, b.y, tol);
    EXPECT_NEAR(a.z, b.z, tol);
}

// ik_settings_init sets soft_reach to 0.12 (see SettingsDefaults). This helper replaces it with 0
// unless told otherwise, so reachable targets are hit exactly.
IkSolveSettings settings_for(v3 target, f32 soft_reach = 0) {
    IkSolveSettings s;
    ik_settings_init(&s);
    s.target = target;
    s.soft_reach = soft_reach;
    return s;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Chains

TEST(IkChain, BuildByIndicesAndByNames) {
    Rig r;
    ASSERT_NE(r.arm, nullptr);
    EXPECT_EQ(r.arm->count, 3u);
    EXPECT_EQ(r.arm->joints[0], 1u);
    EXPECT_EQ(r.arm->joints[1], 2u);
    EXPECT_EQ(r.arm->joints[2], 3u);
    // Two unit segments. The rest directions all point along +x, and the tip repeats its parent's
    // direction.
    EXPECT_FLOAT_EQ(r.arm->total_length, 2.0f);
    for (u32 i = 0; i < 3; ++i) {
        expect_v3_near(r.arm->rest_dirs[i], {1, 0, 0}, 1e-6f);
        EXPECT_EQ(r.arm->limits[i].kind, (u32)IK_LIMIT_NONE);
    }
    // The chain's arrays must start on 16-byte boundaries.
    EXPECT_EQ((uintptr_t)r.arm->limits % 16, 0u);
    EXPECT_EQ((uintptr_t)r.arm->rest_dirs % 16, 0u);
    EXPECT_EQ((uintptr_t)r.arm->joints % 16, 0u);

    IkChain* named = nullptr;
    ASSERT_TRUE(ik_chain_build_named(&named, &r.alloc, r.model.model(), "LeftArm", "LeftHand"));
    EXPECT_EQ(named->count, 3u);
    EXPECT_EQ(named->joints[2], 3u);
    IkChain* long_chain = nullptr;
    // A chain may start at the skeleton root; Hips through LeftHand is 4 joints.
    ASSERT_TRUE(ik_chain_build(&long_chain, &r.alloc, r.model.model(), 0, 3));
    EXPECT_EQ(long_chain->count, 4u);
    EXPECT_EQ(ik_joint_index_by_name(r.model.model(), "Head"), 4);
    // Name lookup is exact and case-sensitive, with no prefix match. A null model gives -1.
    EXPECT_EQ(ik_joint_index_by_name(r.model.model(), "head"), -1);
    EXPECT_EQ(ik_joint_index_by_name(r.model.model(), "Hea"), -1);
    EXPECT_EQ(ik_joint_index_by_name(nullptr, "Head"), -1);
}

// The tip must lie strictly below the root. The same joint, a sibling branch (Head under Hips) and
// a reversed pair all fail.
TEST(IkChain, BuildFailuresNameTheirCause) {
    Rig r;
    struct Case {
        u32 root, tip;
        const char* message;
    } cases[] = {
        {1, 9, "ik_chain_build: joint index out of range (1 -> 9, 5 joints)"},
        {2, 2, "ik_chain_build: joint 2 is not below joint 2 — chain cannot be closed"},
        {1, 4, "ik_chain_build: joint 4 is not below joint 1 — chain cannot be closed"},
        {3, 1, "ik_chain_build: joint 1 is not below joint 3 — chain cannot be closed"},
    };
    for (const Case& k : cases) {
        LogCapture log;
        // Sentinel that is never dereferenced; a failed build must leave the out pointer as it
        // was.
        IkChain* out = (IkChain*)0x1;
        EXPECT_FALSE(ik_chain_build(&out, &r.alloc, r.model.model(), k.root, k.tip));
        EXPECT_EQ(out, (IkChain*)0x1);  // untouched
        EXPECT_TRUE(log.has("ik", k.message)) << k.message;
    }
    LogCapture log;
    IkChain* out = nullptr;
    EXPECT_FALSE(ik_chain_build_named(&out, &r.alloc, r.model.model(), "LeftArm", "lefthand"));
    EXPECT_TRUE(log.has("ik", "ik_chain_build_named: joint name not in the model (LeftArm -> lefthand)"));
    // A null allocator or a null model also fails.
    EXPECT_FALSE(ik_chain_build(&out, nullptr, r.model.model(), 1, 3));
    EXPECT_FALSE(ik_chain_build(&out, &r.alloc, nullptr, 1, 3));
}

TEST(IkChain, ZeroLengthSegmentFails) {
    SkeletonDesc s = rig();
    // Copying the forearm's bind onto the hand makes the segment between joints 2 and 3
    // zero-length.
    s.bind_model[3] = s.bind_model[2];
    Rig r(s);  // the constructor's build of 1 → 3 fails
    EXPECT_EQ(r.arm, nullptr);
    LogCapture log;
    IkChain* out = nullptr;
    EXPECT_FALSE(ik_chain_build(&out, &r.alloc, r.model.model(), 1, 3));
    EXPECT_TRUE(log.has("ik", "ik_chain_build: zero-length segment at chain index 1"));
}

TEST(IkChain, RestDirectionsInBindSpace) {
    // The forearm's bind frame is turned a quarter about z, so +x in model space is −y there; a
    // heavily scaled joint whose child is very close has no usable direction.
    SkeletonDesc s = rig();
    // Only joint 2's bind frame is turned, so joint 1's rest direction stays +x.
    s.bind_model[2] = trs({1, 2, 0}, quat_axis_angle({0, 0, 1}, kIkHalfPi), 1);
    Rig r(s);
    ASSERT_NE(r.arm, nullptr);
    expect_v3_near(r.arm->rest_dirs[0], {1, 0, 0}, 1e-6f);
    expect_v3_near(r.arm->rest_dirs[1], {0, -1, 0}, 1e-6f);
    expect_v3_near(r.arm->rest_dirs[2], {0, -1, 0}, 1e-6f);  // the tip repeats its parent

    SkeletonDesc tiny;
    // With root scale 1e6, the child's 1e-3 offset is tiny in the root's bind space. The rest
    // direction falls back to exactly +z, checked with zero tolerance.
    tiny.bind_model = {trs({0, 0, 0}, {0, 0, 0, 1}, 1e6f), trs({1e-3f, 0, 0}, {0, 0, 0, 1}, 1)};
    tiny.parents = {-1, 0};
    tiny.names = {"a", "b"};
    TestModel m = build_model(tiny);
    Arena* arena = arena_create(KX_MB(1), 0);
    Allocator a;
    allocator_from_arena(&a, arena);
    IkChain* chain = nullptr;
    ASSERT_TRUE(ik_chain_build(&chain, &a, m.model(), 0, 1));
    expect_v3_near(chain->rest_dirs[0], {0, 0, 1}, 0);
    arena_destroy(arena);
}

TEST(IkChain, BindPositionAndModelTransform) {
    // With the hips turned a quarter about y, the hand's offset (2, 1, 0) from the hips becomes
    // (0, 1, -2). Adding the hips' (0, 1, 0) puts the hand at (0, 2, -2).
    Rig r(rig(quat_axis_angle({0, 1, 0}, kIkHalfPi)));
    const JointBlobAsset* joints = (const JointBlobAsset*)((const u8*)&r.model.model()->joints + r.model.model()->joints.offset);
    expect_v3_near(ik_joint_bind_position(joints, 3), {0, 2, -2}, 1e-5f);
    expect_v3_near(r.position(3), {0, 2, -2}, 1e-5f);
    JointPose hand;
    // The function returns its out pointer.
    JointPose* ret = ik_joint_model_transform(&hand, r.poses, r.model.model(), 3);
    EXPECT_EQ(ret, &hand);
    EXPECT_NEAR(fabsf(hand.rotation.y), sinf(kIkHalfPi / 2), 1e-6f);
}

// Storing the chain's model poses back as locals must undo the model-pose computation. The parent
// (joint 0) is given a rotation and scale 1.5 so the conversion is not trivial.
TEST(IkChain, StoreLocalReproducesTheLocalPoses) {
    Rig r;
    r.poses[0].rotation = quat_axis_angle({0, 1, 0}, 0.4f);
    r.poses[0].scale = 1.5f;
    r.poses[1].rotation = quat_axis_angle({1, 0, 1}, 0.3f);
    r.poses[2].rotation = quat_axis_angle({0, 0, 1}, -0.8f);
    r.poses[3].translation = {1.2f, 0.1f, 0};
    r.poses[3].scale = 0.5f;
    JointPose before[5];
    memcpy(before, r.poses, sizeof(before));
    JointPose M[3];
    ik_chain_model_poses(r.poses, r.model.model(), r.arm, M);
    ik_chain_store_local(r.poses, r.model.model(), r.arm, M);
    for (u32 j = 1; j <= 3; ++j) {
        SCOPED_TRACE(j);
        expect_v3_near(r.poses[j].translation, before[j].translation, 1e-5f);
        // Compared against 1 without fabsf, so the stored rotation keeps the sign of the original.
        EXPECT_NEAR(quat_dot(r.poses[j].rotation, before[j].rotation), 1.0f, 1e-5f);
        EXPECT_NEAR(r.poses[j].scale, before[j].scale, 1e-6f);
    }
}

// ---------------------------------------------------------------------------------------------
// Solver

TEST(IkSolve, SettingsDefaults) {
    IkSolveSettings s;
    // Filling with junk first shows that init writes each checked field. It also returns its
    // argument.
    memset(&s, 0x5A, sizeof(s));
    EXPECT_EQ(ik_settings_init(&s), &s);
    EXPECT_EQ(s.soft_reach, 0.12f);
    EXPECT_EQ(s.weight, 1.0f);
    EXPECT_EQ(s.pole_kind, 0u);
    EXPECT_EQ(s.stretch_max, 0.0f);
    EXPECT_EQ(s.goal_rotation.w, 0.0f);
}

TEST(IkSolve, ReachesReachableTargetsExactly) {
    // Each target is within 2 of the root (0, 2, 0). The nearest, (-0.3, 1.2, 0.4), is about 0.94
    // away.
    const v3 targets[] = {{1, 3, 0}, {0.5f, 2, 1.2f}, {-0.3f, 1.2f, 0.4f}, {1.9f, 2, 0.1f}};
    for (v3 t : targets) {
        Rig r;
        IkSolveSettings s = settings_for(t);
        IkSolveResult res;
        ASSERT_TRUE(ik_solve(r.poses, r.model.model(), r.arm, &s, &res));
        SCOPED_TRACE(testing::Message() << t.x << " " << t.y << " " << t.z);
        expect_v3_near(r.position(3), t, 1e-4f);
        EXPECT_EQ(res.reached, 1u);
        EXPECT_LT(res.distance, 1e-4f);
        // Bone lengths are kept.
        EXPECT_NEAR(dist(r.position(1), r.position(2)), 1.0f, 1e-5f);
        EXPECT_NEAR(dist(r.position(2), r.position(3)), 1.0f, 1e-5f);
        EXPECT_EQ(r.poses[0].translation.y, 1.0f);  // joints outside the chain untouched
    }
}

TEST(IkSolve, SoftReach) {
    // Worked value: 0.95 of the reach with softness 0.12 comes out at 0.933036.
    EXPECT_NEAR(ik_soft_limit(0.95f, 1, 0.12f), 0.933036f, 1e-6f);
    const v3 root = {0, 2, 0};
    struct Case {
        f32 fraction;  // target distance / chain length
        f32 reach;     // tip distance / chain length
    } cases[] = {{0.5f, 0.5f}, {0.88f, 0.88f}, {0.95f, 0.933036f}, {1.5f, ik_soft_limit(1.5f, 1, 0.12f)}};
    for (const Case& k : cases) {
        Rig r;
        // The target is placed along the unit (1, 1, 1) at 2 × fraction from the root, because the
        // chain is 2 long.
        v3 target = v3_add(root, v3_scale(v3_normalize_or_zero({1, 1, 1}), 2 * k.fraction));
        IkSolveSettings s = settings_for(target, 0.12f);
        ASSERT_TRUE(ik_solve(r.poses, r.model.model(), r.arm, &s, nullptr));
        v3 tip = r.position(3);
        EXPECT_NEAR(dist(tip, root), 2 * k.reach, 2e-4f) << k.fraction;
        // The tip stays on the line to the target.
        EXPECT_NEAR(v3_length(v3_cross(v3_sub(tip, root), v3_sub(target, root))), 0.0f, 1e-4f);
    }
}

TEST(IkSolve, BeyondReachPointsStraightAtTheTarget) {
    Rig r;
    // The target is 4 from the root, twice the chain's length. The straightened arm ends at (0, 4,
    // 0), leaving a residual of 2.
    IkSolveSettings s = settings_for({0, 6, 0});
    IkSolveResult res;
    ASSERT_TRUE(ik_solve(r.poses, r.model.model(), r.arm, &s, &res));
    v3 tip = r.position(3);
    EXPECT_NEAR(tip.x, 0, 1e-3f);
    EXPECT_NEAR(tip.y, 4.0f, 1e-4f);
    EXPECT_EQ(res.reached, 0u);
    EXPECT_NEAR(res.distance, 2.0f, 1e-4f);
}

TEST(IkSolve, PoleChoosesTheBendPlane) {
    // The bend plane is checked by projecting both the elbow's and the pole's offsets off the
    // root-to-target line. The two projections must point the same way. The three poles sit to +z,
    // to -z and above.
    const v3 target = {1.2f, 2, 0};
    struct Case {
        v3 pole;
    } cases[] = {{{0.6f, 2, 1}}, {{0.6f, 2, -1}}, {{0.6f, 3, 0}}};
    for (const Case& k : cases) {
        Rig r;
        IkSolveSettings s = settings_for(target);
        s.pole_kind = IK_POLE_POINT;
        s.pole = k.pole;
        ASSERT_TRUE(ik_solve(r.poses, r.model.model(), r.arm, &s, nullptr));
        expect_v3_near(r.position(3), target, 1e-4f);
        v3 root = {0, 2, 0};
        v3 d = v3_normalize_or_zero(v3_sub(target, root));
        v3 mid = v3_sub(r.position(2), root);
        v3 bend = v3_sub(mid, v3_scale(d, v3_dot(mid, d)));
        v3 pole = v3_sub(k.pole, root);
        v3 want = v3_sub(pole, v3_scale(d, v3_dot(pole, d)));
        EXPECT_NEAR(v3_dot(v3_normalize_or_zero(bend), v3_normalize_or_zero(want)), 1.0f, 1e-4f);
    }
}

TEST(IkSolve, PoleDirectionTurnsWithTheRootJoint) {
    // Hips turned a quarter about y: a pole direction of +y in the root's frame is a point along
    // the root's turned +y in model space.
    quat turn = quat_axis_angle({1, 0, 0}, 0.5f);
    // A direction pole lives in the root joint's model frame. The point pole at root +
    // root.rotation·(+y) is its model-space equivalent, so both solves must put the elbow in the
    // same place.
    SkeletonDesc s = rig(turn);
    Rig a(s), b(s);
    JointPose root;
    ik_joint_model_transform(&root, a.poses, a.model.model(), 1);
    v3 target = v3_add(root.translation, {0.3f, 0.4f, -1.2f});
    IkSolveSettings sa = settings_for(target), sb = settings_for(target);
    sa.pole_kind = IK_POLE_DIRECTION;
    sa.pole = {0, 1, 0};
    sb.pole_kind = IK_POLE_POINT;
    sb.pole = v3_add(root.translation, quat_rotate(root.rotation, {0, 1, 0}));
    expect_v3_near(ik_pole_vector(IK_POLE_DIRECTION, sa.pole, root), v3_sub(sb.pole, root.translation), 1e-6f);
    ASSERT_TRUE(ik_solve(a.poses, a.model.model(), a.arm, &sa, nullptr));
    ASSERT_TRUE(ik_solve(b.poses, b.model.model(), b.arm, &sb, nullptr));
    expect_v3_near(a.position(2), b.position(2), 1e-5f);
    // A NONE pole and a POINT pole at the origin both give the zero vector.
    expect_v3_near(ik_pole_vector(IK_POLE_NONE, {1, 0, 0}, root), {0, 0, 0}, 0);
    expect_v3_near(ik_pole_vector(IK_POLE_POINT, {0, 0, 0}, root), {0, 0, 0}, 0);
}

TEST(IkSolve, RatioStretching) {
    struct Case {
        f32 ratio, bone;
    } cases[] = {{1.0f, 1.0f}, {1.25f, 1.25f}, {1.5f, 1.5f}, {2.0f, 1.5f}};
    for (const Case& k : cases) {
        Rig r;
        // The target is at 2 × ratio from the root (0, 2, 0). Bones stretch by the ratio above
        // stretch_start, up to stretch_max, so ratio 2 caps each bone at 1.5.
        IkSolveSettings s = settings_for({0, 2 + 2 * k.ratio, 0});
        s.stretch_start = 1.0f;
        s.stretch_max = 1.5f;
        s.stretch = 1.0f;  // ignored with ratio stretching
        IkSolveResult res;
        ASSERT_TRUE(ik_solve(r.poses, r.model.model(), r.arm, &s, &res));
        SCOPED_TRACE(k.ratio);
        EXPECT_NEAR(dist(r.position(1), r.position(2)), k.bone, 1e-4f);
        EXPECT_NEAR(dist(r.position(2), r.position(3)), k.bone, 1e-4f);
    }
}

TEST(IkSolve, FractionalStretchingMakesUpTheDistance) {
    Rig r;
    // With stretch_max left at 0, stretch 1 makes up the whole gap. The target is 3 away, so each
    // bone grows to 1.5.
    IkSolveSettings s = settings_for({0, 5, 0});
    s.stretch = 1.0f;
    IkSolveResult res;
    ASSERT_TRUE(ik_solve(r.poses, r.model.model(), r.arm, &s, &res));
    EXPECT_NEAR(dist(r.position(1), r.position(2)), 1.5f, 1e-4f);
    EXPECT_NEAR(res.distance, 0.0f, 1e-3f);
    EXPECT_EQ(res.reached, 1u);
}

TEST(IkSolve, WeightBlendsWithTheInput) {
    Rig full, half;
    JointPose input[5];
    memcpy(input, half.poses, sizeof(input));
    IkSolveSettings s = settings_for({1, 3, 0.5f});
    ASSERT_TRUE(ik_solve(full.poses, full.model.model(), full.arm, &s, nullptr));
    s.weight = 0.5f;
    ASSERT_TRUE(ik_solve(half.poses, half.model.model(), half.arm, &s, nullptr));
    // At half weight each chain joint's rotation is the shortest slerp halfway to the full solve,
    // and translations are the linear midpoint.
    for (u32 j = 1; j <= 3; ++j) {
        quat want = ik_slerp_shortest(input[j].rotation, full.poses[j].rotation, 0.5f);
        EXPECT_NEAR(fabsf(quat_dot(want, half.poses[j].rotation)), 1.0f, 1e-6f) << j;
        EXPECT_NEAR(half.poses[j].translation.x, 0.5f * (input[j].translation.x + full.poses[j].translation.x), 1e-6f);
    }

    Rig zero;
    JointPose before[5];
    memcpy(before, zero.poses, sizeof(before));
    // Weight 0 leaves the poses byte-identical. The result still reports the distance from the
    // unmoved tip at (2, 2, 0) to the target.
    s.weight = 0;
    IkSolveResult res;
    EXPECT_TRUE(ik_solve(zero.poses, zero.model.model(), zero.arm, &s, &res));
    EXPECT_EQ(memcmp(before, zero.poses, sizeof(before)), 0);
    EXPECT_NEAR(res.distance, dist({2, 2, 0}, {1, 3, 0.5f}), 1e-6f);
}

TEST(IkSolve, MaxAngleScalesEveryChangeTogether) {
    Rig full, capped;
    JointPose input[5];
    memcpy(input, capped.poses, sizeof(input));
    IkSolveSettings s = settings_for({0.2f, 3, 0.8f});
    ASSERT_TRUE(ik_solve(full.poses, full.model.model(), full.arm, &s, nullptr));
    f32 angles[3], largest = 0;
    for (u32 i = 0; i < 3; ++i) {
        // Angle of the change between two rotations, 2·acos|dot|. fminf keeps acosf's argument at
        // or below 1.
        angles[i] = 2 * acosf(fminf(fabsf(quat_dot(input[i + 1].rotation, full.poses[i + 1].rotation)), 1.0f));
        largest = fmaxf(largest, angles[i]);
    }
    // Capping at half the largest change halves every joint's change, not just the largest.
    s.max_angle = largest * 0.5f;
    ASSERT_TRUE(ik_solve(capped.poses, capped.model.model(), capped.arm, &s, nullptr));
    for (u32 i = 0; i < 3; ++i) {
        f32 got = 2 * acosf(fminf(fabsf(quat_dot(input[i + 1].rotation, capped.poses[i + 1].rotation)), 1.0f));
        EXPECT_NEAR(got, angles[i] * 0.5f, 2e-3f) << i;
    }
}

TEST(IkSolve, RefusalsLeaveThePosesAlone) {
    Rig r;
    JointPose before[5];
    memcpy(before, r.poses, sizeof(before));
    IkSolveSettings s = settings_for({1, 3, 0});
    // Pre-filled so the test can see that a refusal zeroes the result.
    IkSolveResult res = {1, 5};
    IkChain* long_chain = nullptr;
    ASSERT_TRUE(ik_chain_build(&long_chain, &r.alloc, r.model.model(), 0, 3));
    // A four-joint chain is refused by this two-bone solver.
    EXPECT_FALSE(ik_solve(r.poses, r.model.model(), long_chain, &s, &res));
    EXPECT_EQ(res.reached, 0u);
    EXPECT_EQ(res.distance, 0.0f);
    EXPECT_FALSE(ik_solve(nullptr, r.model.model(), r.arm, &s, nullptr));
    EXPECT_FALSE(ik_solve(r.poses, r.model.model(), r.arm, nullptr, nullptr));

    // Moving the forearm onto its parent makes the upper bone zero-length, so the solve refuses
    // and changes nothing.
    r.poses[2].translation = {0, 0, 0};  // degenerate upper bone
    memcpy(before, r.poses, sizeof(before));
    EXPECT_FALSE(ik_solve(r.poses, r.model.model(), r.arm, &s, nullptr));
    EXPECT_EQ(memcmp(before, r.poses, sizeof(before)), 0);

    Rig on_root;
    memcpy(before, on_root.poses, sizeof(before));
    // A target exactly on the chain root is accepted but moves nothing.
    IkSolveSettings at_root = settings_for({0, 2, 0});
    EXPECT_TRUE(ik_solve(on_root.poses, on_root.model.model(), on_root.arm, &at_root, nullptr));
    EXPECT_EQ(memcmp(before, on_root.poses, sizeof(before)), 0);
}

TEST(IkSolve, StraightChainFallsBackToAFixedBendAxis) {
    // The bind arm is straight along x: a × b is zero, so the bend axis is (a.y, −a.x, 0), the
    // y axis, and the elbow moves in the xz plane.
    Rig r;
    // The target is 1.5 away, closer than the chain's 2, so the arm has to bend. An elbow |z|
    // above 0.1 shows the bend left the xz plane's x axis.
    IkSolveSettings s = settings_for({1.5f, 2, 0});
    ASSERT_TRUE(ik_solve(r.poses, r.model.model(), r.arm, &s, nullptr));
    expect_v3_near(r.position(3), {1.5f, 2, 0}, 1e-4f);
    EXPECT_NEAR(r.position(2).y, 2.0f, 1e-5f);
    EXPECT_GT(fabsf(r.position(2).z), 0.1f);
}

TEST(IkSolve, TwistAndGoalRotation) {
    Rig plain, twisted;
    v3 target = {1.2f, 2.5f, 0.3f};
    IkSolveSettings s = settings_for(target);
    s.pole_kind = IK_POLE_POINT;
    s.pole = {0.5f, 2, 1};
    ASSERT_TRUE(ik_solve(plain.poses, plain.model.model(), plain.arm, &s, nullptr));
    s.twist = kIkHalfPi;
    ASSERT_TRUE(ik_solve(twisted.poses, twisted.model.model(), twisted.arm, &s, nullptr));
    expect_v3_near(twisted.position(3), target, 1e-4f);
    v3 root = {0, 2, 0};
    v3 d = v3_normalize_or_zero(v3_sub(target, root));
    v3 a = v3_sub(plain.position(2), root), b = v3_sub(twisted.position(2), root);
    a = v3_normalize_or_zero(v3_sub(a, v3_scale(d, v3_dot(a, d))));
    b = v3_normalize_or_zero(v3_sub(b, v3_scale(d, v3_dot(b, d))));
    // a and b are unit and perpendicular to d, so a dot of 1 with d means b is a turned +90° about
    // d.
    EXPECT_NEAR(v3_dot(v3_cross(a, b), d), 1.0f, 1e-4f);  // a quarter turn about the reach axis

    Rig goal;
    quat g = quat_axis_angle({0, 1, 1}, 1.0f);
    IkSolveSettings sg = settings_for(target);
    sg.goal_rotation = g;
    sg.goal_rotation_weight = 1;
    ASSERT_TRUE(ik_solve(goal.poses, goal.model.model(), goal.arm, &sg, nullptr));
    JointPose hand;
    ik_joint_model_transform(&hand, goal.poses, goal.model.model(), 3);
    // With goal rotation weight 1, the hand's model rotation equals g up to sign, and the hand
    // still reaches the target.
    EXPECT_NEAR(fabsf(quat_dot(hand.rotation, g)), 1.0f, 1e-5f);
    expect_v3_near(hand.translation, target, 1e-4f);
}

TEST(IkSolve, AlignTurnsTheChainAboutTheTargetAxis) {
    Rig r;
    v3 target = {1.0f, 2.0f, 1.0f};
    IkSolveSettings s = settings_for(target);
    s.align = 1;
    s.align_axis = {0, 1, 0};
    s.goal_rotation = quat_axis_angle({1, 0, 0}, 0.7f);
    ASSERT_TRUE(ik_solve(r.poses, r.model.model(), r.arm, &s, nullptr));
    JointPose hand;
    ik_joint_model_transform(&hand, r.poses, r.model.model(), 3);
    v3 t = v3_normalize_or_zero(v3_sub(target, {0, 2, 0}));
    // The align axis is carried by the hand's rotation and by the goal rotation. Both results are
    // projected off the root-to-target direction and must coincide.
    v3 c = quat_rotate(hand.rotation, s.align_axis), g = quat_rotate(s.goal_rotation, s.align_axis);
    c = v3_normalize_or_zero(v3_sub(c, v3_scale(t, v3_dot(c, t))));
    g = v3_normalize_or_zero(v3_sub(g, v3_scale(t, v3_dot(g, t))));
    EXPECT_NEAR(v3_dot(c, g), 1.0f, 1e-4f);
    expect_v3_near(hand.translation, target, 1e-4f);
}

TEST(IkSolve, LimitsAreAppliedAndTheChainReAimed) {
    Rig r;
    // The forearm may only bend about its local y axis (a hinge; the straight arm bends about y),
    // by at most 0.5 rad, short of the 1.9 rad the target asks for.
    IkJointLimit hinge = {};
    hinge.kind = IK_LIMIT_HINGE;
    hinge.axis = {0, 1, 0};
    hinge.twist_min = -0.5f;
    hinge.twist_max = 0.5f;
    r.arm->limits[1] = hinge;
    IkSolveSettings s = settings_for({1.0f, 2.6f, 0.0f});
    ASSERT_TRUE(ik_solve(r.poses, r.model.model(), r.arm, &s, nullptr));
    // After the solve, joint 2's local rotation is purely about y, with a magnitude of exactly the
    // 0.5 bound.
    quat q = r.poses[2].rotation;
    EXPECT_NEAR(q.x, 0.0f, 1e-6f);
    EXPECT_NEAR(q.z, 0.0f, 1e-6f);
    EXPECT_NEAR(fabsf(2 * atan2f(q.y, q.w)), 0.5f, 1e-4f);
    // Re-aimed: the tip lies on the line from the root to the target.
    v3 root = {0, 2, 0};
    v3 tip = v3_sub(r.position(3), root), want = v3_sub(s.target, root);
    EXPECT_NEAR(v3_length(v3_cross(v3_normalize_or_zero(tip), v3_normalize_or_zero(want))), 0.0f, 1e-5f);
}

TEST(IkSolve, HelperRotations) {
    // The axis and vectors need not be unit: an axis of length 2 and a target of length 3 still
    // give a quarter turn about z.
    quat q = ik_rotation_about_axis({0, 0, 2}, {1, 0, 0}, {0, 3, 0});
    EXPECT_NEAR(q.z, sinf(kIkHalfPi / 2), 1e-6f);
    EXPECT_NEAR(q.w, cosf(kIkHalfPi / 2), 1e-6f);
    // A zero from-vector gives the identity.
    quat none = ik_rotation_about_axis({0, 0, 1}, {0, 0, 0}, {1, 0, 0});
    EXPECT_EQ(none.w, 1.0f);
    // For exactly opposite vectors a perpendicular axis is chosen: y for -z to +z, and -z for +x
    // to -x. The exact float output is checked.
    quat half = ik_shortest_arc({0, 0, -1}, {0, 0, 1});
    EXPECT_EQ(half.x, 0.0f);
    EXPECT_EQ(half.y, 1.0f);
    EXPECT_EQ(half.z, 0.0f);
    EXPECT_EQ(half.w, -4.371139e-8f);
    quat half_x = ik_shortest_arc({1, 0, 0}, {-1, 0, 0});
    EXPECT_EQ(half_x.x, 0.0f);
    EXPECT_EQ(half_x.z, -1.0f);
    quat same = ik_shortest_arc({0, 1, 0}, {0, 1, 0});
    EXPECT_EQ(same.w, 1.0f);
}

// ---------------------------------------------------------------------------------------------
// Joint limits

TEST(IkLimits, SoftLimit) {
    struct Case {
        f32 x, limit, softness, expected;
    } cases[] = {
        {0.95f, 1, 0.12f, 0.933036f}, {0.5f, 1, 0.12f, 0.5f}, {0.88f, 1, 0.12f, 0.88f},
        {3, 1, 0, 1},                 {0.3f, 1, 0, 0.3f},     {0, 1, 1, 0},
        {50, 1, 0.5f, 1.0f},          {2, -1, 0.5f, -1},
    };
    for (const Case& k : cases) {
        EXPECT_NEAR(ik_soft_limit(k.x, k.limit, k.softness), k.expected, 1e-6f) << k.x << " " << k.softness;
    }
    EXPECT_LT(ik_soft_limit(1.2f, 1, 0.3f), 1.0f);
    EXPECT_GT(ik_soft_limit(1.2f, 1, 0.3f), ik_soft_limit(1.0f, 1, 0.3f));
    EXPECT_GT(ik_soft_limit(0.1f, 1, 1), 0.0f);  // softness 1 starts the curve at 0
    EXPECT_LT(ik_soft_limit(0.1f, 1, 1), 0.1f);
}

TEST(IkLimits, Perpendicular) {
    const v3 inputs[] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0.6f, 0.8f, 0}, {0.95f, 0.3122499f, 0}};
    for (v3 v : inputs) {
        // Each result must be unit length and orthogonal to its input.
        v3 p = ik_perpendicular(v);
        EXPECT_NEAR(v3_dot(p, v), 0.0f, 1e-6f);
        EXPECT_NEAR(v3_length(p), 1.0f, 1e-6f);
    }
    // Exact picks: +z gives +x, and +x gives +y.
    expect_v3_near(ik_perpendicular({0, 0, 1}), {1, 0, 0}, 0);
    expect_v3_near(ik_perpendicular({1, 0, 0}), {0, 1, 0}, 0);
}

TEST(IkLimits, ConeDirections) {
    IkJointLimit cone = {};
    cone.kind = IK_LIMIT_CONE;
    // The axis need not be unit. A direction inside the 0.5 rad cone passes unchanged, and one
    // outside is swung to the cone's edge with its length kept.
    cone.axis = {0, 0, 2};
    cone.swing_max = 0.5f;
    v3 inside = {sinf(0.3f), 0, cosf(0.3f)};
    expect_v3_near(ik_limit_direction(&cone, {1, 0, 0}, inside), inside, 0);
    v3 outside = v3_scale({sinf(1.0f), 0, cosf(1.0f)}, 3);
    v3 l = ik_limit_direction(&cone, {1, 0, 0}, outside);
    EXPECT_NEAR(v3_length(l), 3.0f, 1e-5f);
    EXPECT_NEAR(acosf(l.z / 3), 0.5f, 1e-5f);
    EXPECT_NEAR(l.y, 0.0f, 1e-6f);
    // Exactly opposite the axis: the fallback direction chooses the side.
    v3 back = ik_limit_direction(&cone, {0, 1, 0}, {0, 0, -1});
    expect_v3_near(back, {0, sinf(0.5f), cosf(0.5f)}, 1e-6f);
    // Fallback parallel to the axis too: ik_perpendicular of the axis.
    v3 back2 = ik_limit_direction(&cone, {0, 0, 1}, {0, 0, -1});
    expect_v3_near(back2, {sinf(0.5f), 0, cosf(0.5f)}, 1e-6f);
    // A null limit returns the direction unchanged.
    EXPECT_EQ(ik_limit_direction(nullptr, {1, 0, 0}, outside).x, outside.x);

    IkJointLimit soft = cone;
    soft.softness = 0.5f;
    v3 s = ik_limit_direction(&soft, {1, 0, 0}, outside);
    // With softness, the swing angle follows ik_soft_limit instead of clamping hard.
    EXPECT_NEAR(acosf(s.z / 3), ik_soft_limit(1.0f, 0.5f, 0.5f), 1e-5f);
}

TEST(IkLimits, EllipticalCone) {
    IkJointLimit cone = {};
    cone.kind = IK_LIMIT_CONE;
    cone.axis = {0, 0, 1};
    // The cone allows swing_max along swing_ref and swing_max_y across it. A 0.4 rad swing passes
    // along the reference but is cut to 0.2 across it.
    cone.swing_max = 0.6f;
    cone.swing_max_y = 0.2f;
    cone.swing_ref = {1, 0, 0};
    v3 along_ref = {sinf(0.4f), 0, cosf(0.4f)};
    expect_v3_near(ik_limit_direction(&cone, {1, 0, 0}, along_ref), along_ref, 0);
    v3 across = {0, sinf(0.4f), cosf(0.4f)};
    v3 l = ik_limit_direction(&cone, {1, 0, 0}, across);
    EXPECT_NEAR(acosf(l.z), 0.2f, 1e-5f);
    EXPECT_NEAR(l.x, 0.0f, 1e-6f);
}

TEST(IkLimits, HingeDirection) {
    IkJointLimit hinge = {};
    hinge.kind = IK_LIMIT_HINGE;
    hinge.axis = {0, 1, 0};
    // The direction is turned into the plane perpendicular to the axis with its length kept. (2,
    // 2, 0) has length √8 and becomes (√8, 0, 0), not the length-2 projection.
    v3 l = ik_limit_direction(&hinge, {1, 0, 0}, {2, 2, 0});
    expect_v3_near(l, {sqrtf(8.0f), 0, 0}, 1e-5f);
}

TEST(IkLimits, ApplyJointLimit) {
    quat q = quat_axis_angle({1, 2, 3}, 0.9f);
    IkJointLimit none = {};
    IkJointLimit zero_axis = {};
    zero_axis.kind = IK_LIMIT_CONE;
    // A null limit, a NONE limit and a cone with a zero axis all return q bit for bit.
    for (const IkJointLimit* l : {(const IkJointLimit*)nullptr, (const IkJointLimit*)&none, (const IkJointLimit*)&zero_axis}) {
        quat r = ik_apply_joint_limit(l, q, {1, 0, 0});
        EXPECT_EQ(memcmp(&r, &q, sizeof(q)), 0);
    }

    // Twist limits: equal bounds leave the twist free; otherwise it is clamped.
    IkJointLimit twist = {};
    twist.kind = IK_LIMIT_CONE;
    twist.axis = {0, 0, 1};
    twist.swing_max = 3.0f;
    quat spin = quat_axis_angle({0, 0, 1}, 1.0f);
    // twist_min and twist_max are both 0 here, which leaves the twist free.
    quat free_spin = ik_apply_joint_limit(&twist, spin, {1, 0, 0});
    EXPECT_NEAR(quat_dot(free_spin, spin), 1.0f, 1e-6f);
    twist.twist_min = -0.5f;
    twist.twist_max = 0.5f;
    quat clamped = ik_apply_joint_limit(&twist, spin, {1, 0, 0});
    EXPECT_NEAR(2 * atan2f(clamped.z, clamped.w), 0.5f, 1e-5f);
    twist.softness = 0.5f;
    quat soft = ik_apply_joint_limit(&twist, spin, {1, 0, 0});
    EXPECT_NEAR(2 * atan2f(soft.z, soft.w), ik_soft_limit(1.0f, 0.5f, 0.5f), 1e-5f);

    // A hinge with swing keeps only the (limited) twist; a pure twist in range passes unchanged.
    IkJointLimit hinge = {};
    hinge.kind = IK_LIMIT_HINGE;
    hinge.axis = {0, 0, 1};
    hinge.twist_min = -1;
    hinge.twist_max = 1;
    quat swung = quat_mul(quat_axis_angle({1, 0, 0}, 0.4f), quat_axis_angle({0, 0, 1}, 0.3f));
    // The swing about x is stripped and the 0.3 twist about the hinge axis is kept.
    quat h = ik_apply_joint_limit(&hinge, swung, {1, 0, 0});
    EXPECT_NEAR(h.x, 0.0f, 1e-6f);
    EXPECT_NEAR(h.y, 0.0f, 1e-6f);
    EXPECT_NEAR(2 * atan2f(h.z, h.w), 0.3f, 1e-5f);
    quat pure = quat_axis_angle({0, 0, 1}, 0.3f);
    quat hp = ik_apply_joint_limit(&hinge, pure, {1, 0, 0});
    EXPECT_EQ(memcmp(&hp, &pure, sizeof(pure)), 0);

    // A cone swings the reference direction back inside.
    IkJointLimit cone = {};
    cone.kind = IK_LIMIT_CONE;
    cone.axis = {1, 0, 0};
    cone.swing_max = 0.3f;
    quat bent = quat_axis_angle({0, 0, 1}, 1.0f);
    // The reference direction bent 1 rad away is swung back to 0.3 rad from the axis, staying in
    // the xy plane, and the result is a unit quaternion.
    quat c = ik_apply_joint_limit(&cone, bent, {1, 0, 0});
    v3 d = quat_rotate(c, {1, 0, 0});
    EXPECT_NEAR(acosf(d.x), 0.3f, 1e-5f);
    EXPECT_NEAR(d.z, 0.0f, 1e-6f);
    EXPECT_NEAR(quat_length(c), 1.0f, 1e-6f);

    // A reference turned exactly around by the swing uses the half-turn correction.
    IkJointLimit tight = cone;
    tight.axis = {0, 0, 1};
    tight.swing_max = 0;
    // A half turn about x sends the reference +z to -z. With swing_max 0, the correction must
    // bring it back to +z.
    quat flip = quat_axis_angle({1, 0, 0}, 3.1415927f);
    quat f = ik_apply_joint_limit(&tight, flip, {0, 0, 1});
    v3 fd = quat_rotate(f, {0, 0, 1});
    EXPECT_NEAR(fd.z, 1.0f, 1e-5f);
}
