// Skinning matrices, bounds and bind poses of small skeletons, and the skeleton load check.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "anim_test_blobs.h"

namespace {

// Quarter turn in radians as a float, shared by every axis-angle rotation in these skinning tests.
const f32 kSkinningHalfPi = 1.5707964f;

// Three joints along +x from (0, 1, 0), each 1 apart, no bind rotation.
SkeletonDesc line_skeleton() {
    // Each bind_model entry is a model-space bind matrix. Joint 1 sits 1 to the right of joint 0,
    // and joint 2 sits 1 to the right of joint 1.
    SkeletonDesc s;
    s.bind_model = {trs({0, 1, 0}, {0, 0, 0, 1}, 1), trs({1, 1, 0}, {0, 0, 0, 1}, 1), trs({2, 1, 0}, {0, 0, 0, 1}, 1)};
    s.parents = {-1, 0, 1};
    s.names = {"Root", "Mid", "Tip"};
    s.radius = {0.5f, 0.5f, 0.5f};
    return s;
}

// Compares the 12 floats of a skin matrix one by one. The expected arrays are written as three
// rows of four with the translation in the last column. For example, bind_rows {1,0,0,2, 0,1,0,1,
// ...} moves by (2, 1, 0).
void expect_rows(const SkinMatrix& m, const f32 (&rows)[12], f32 tol) {
    for (u32 i = 0; i < 12; ++i) EXPECT_NEAR(m.m[i], rows[i], tol) << "element " << i;
}

// Points an AnimationPose at vectors it owns. The pose holds raw pointers into them, so a Buffers
// must outlive every call made with its pose and its vectors must not be resized. Model matrices
// and bounds stay null unless a test sets them.
struct Buffers {
    std::vector<JointPose> joints;
    std::vector<SkinMatrix> skin;
    AnimationPose pose = {};
    // These counts are what animation_poses_to_matrices checks against the model (see
    // TooSmallSkinningArrayIsFatal). The skin count must be the model's joints plus its skin
    // binds.
    Buffers(u32 joint_count, u32 skin_count) : joints(joint_count), skin(skin_count) {
        pose.joint_count = joint_count;
        pose.joints = joints.data();
        pose.skin_matrices = skin.data();
        pose.skin_matrix_count = skin_count;
    }
};

}  // namespace

TEST(AnimationSkinning, PoseMatrix) {
    // Column-major result with the translation in elements 12 to 14. With a quarter turn about z
    // and scale 2, the x axis becomes (0, 2, 0) and the y axis becomes (-2, 0, 0).
    mat4 m = animation_pose_matrix({1, 2, 3}, quat_axis_angle({0, 0, 1}, kSkinningHalfPi), 2);
    const f32 expected[16] = {0, 2, 0, 0, -2, 0, 0, 0, 0, 0, 2, 0, 1, 2, 3, 1};
    for (u32 i = 0; i < 16; ++i) EXPECT_NEAR(m.m[i], expected[i], 1e-6f) << i;
    mat4 zero = animation_pose_matrix({0, 0, 0}, {0, 0, 0, 0}, 1);  // s = 0: identity rotation part
    EXPECT_EQ(zero.m[0], 1.0f);
    EXPECT_EQ(zero.m[4], 0.0f);
}

// Worked trace. Joint 1's local (1, 0, 0) under its turned parent lands at (0, 2, 0), so m[13] is
// 2. Joint 2 adds another turned step, reaching (0, 3, 0) after two quarter turns, so m[0] is -1.
// Each skin matrix maps bind space to posed space. skin2 sends joint 2's bind point (2, 1, 0) to
// (-2+2, -1+4) = (0, 3, 0).
TEST(AnimationSkinning, ThreeJointsAgainstHandComputedMatrices) {
    TestModel model = build_model(line_skeleton());
    ASSERT_TRUE(animation_skeleton_validate(model.model()));
    Buffers b(3, 3);
    quat r90 = quat_axis_angle({0, 0, 1}, kSkinningHalfPi);
    b.joints[0] = {{0, 1, 0}, r90, 1};
    b.joints[1] = {{1, 0, 0}, {0, 0, 0, 1}, 1};
    b.joints[2] = {{1, 0, 0}, r90, 1};
    // Aligned storage for the model matrices; UnalignedModelMatricesMatchAligned covers the
    // unaligned path.
    alignas(16) mat4 model_matrices[3];
    b.pose.model_matrices = model_matrices;
    animation_poses_to_matrices(&b.pose, model.model());
    // Joint 0 turns a quarter about z around its bind position (0, 1, 0); joint 1 follows it;
    // joint 2 turns a further quarter.
    const f32 skin0[12] = {0, -1, 0, 1, 1, 0, 0, 1, 0, 0, 1, 0};
    const f32 skin2[12] = {-1, 0, 0, 2, 0, -1, 0, 4, 0, 0, 1, 0};
    expect_rows(b.skin[0], skin0, 1e-6f);
    expect_rows(b.skin[1], skin0, 1e-6f);
    expect_rows(b.skin[2], skin2, 1e-6f);
    EXPECT_NEAR(model_matrices[1].m[13], 2.0f, 1e-6f);
    EXPECT_NEAR(model_matrices[2].m[12], 0.0f, 1e-6f);
    EXPECT_NEAR(model_matrices[2].m[13], 3.0f, 1e-6f);
    EXPECT_NEAR(model_matrices[2].m[0], -1.0f, 1e-6f);
}

// The local poses are the binds taken relative to the armature. Composing them back with the
// armature reproduces the binds, so each joint's skin matrix is the identity. The fourth skin slot
// belongs to the single skin bind.
TEST(AnimationSkinning, ArmatureSkinBindsAndBounds) {
    SkeletonDesc s = line_skeleton();
    s.armature_translation = {10, 0, 0};
    s.armature_scale = 2;
    SkinBindBlobAsset bind = {};
    bind.inverse_bind_matrix = mat4_identity();
    bind.joint = 2;
    bind.bound_radius = 1;
    s.binds = {bind};
    TestModel model = build_model(s);
    Buffers b(3, 4);
    skeleton_joint_transforms(model.model(), b.joints.data(), 3);
    EXPECT_NEAR(b.joints[0].translation.y, 0.5f, 1e-6f);  // relative to the armature's scale 2
    EXPECT_NEAR(b.joints[0].scale, 0.5f, 1e-6f);
    // Bounds are min x, y, z followed by max x, y, z.
    f32 bounds[6] = {};
    b.pose.bounds = bounds;
    animation_poses_to_matrices(&b.pose, model.model());
    const f32 identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    for (u32 j = 0; j < 3; ++j) expect_rows(b.skin[j], identity, 1e-5f);
    // The bind's matrix is joint 2's model matrix (its inverse bind is the identity).
    const f32 bind_rows[12] = {1, 0, 0, 2, 0, 1, 0, 1, 0, 0, 1, 0};
    expect_rows(b.skin[3], bind_rows, 1e-5f);
    // Joints at x = 0, 1, 2 (y = 1) with radius 0.5 at accumulated scale 1; the bind adds a
    // sphere of radius 1 around joint 2.
    const f32 expected[6] = {-0.5f, 0.0f, -1.0f, 3.0f, 2.0f, 1.0f};
    for (u32 i = 0; i < 6; ++i) EXPECT_NEAR(bounds[i], expected[i], 1e-5f) << i;
}

TEST(AnimationSkinning, BoundsUseTheAccumulatedScale) {
    SkeletonDesc s = line_skeleton();
    s.armature_scale = 2;
    TestModel model = build_model(s);
    Buffers b(3, 3);
    b.joints[0] = {{0, 0, 0}, {0, 0, 0, 1}, 1.5f};
    b.joints[1] = {{1, 0, 0}, {0, 0, 0, 1}, 1};
    b.joints[2] = {{1, 0, 0}, {0, 0, 0, 1}, 2};
    // Left uninitialised, so every checked entry must be written by the call. bounds[0] is min x,
    // bounds[3] is max x and bounds[4] is max y.
    f32 bounds[6];
    b.pose.bounds = bounds;
    animation_poses_to_matrices(&b.pose, model.model());
    // Scales 3, 3, 6 → radii 1.5, 1.5, 3 at x = 0, 3, 6.
    EXPECT_NEAR(bounds[0], -1.5f, 1e-5f);
    EXPECT_NEAR(bounds[3], 9.0f, 1e-5f);
    EXPECT_NEAR(bounds[4], 3.0f, 1e-5f);
}

// An empty skeleton passes validation. With zero joints the bounds keep their prior contents
// rather than being reset.
TEST(AnimationSkinning, BoundsUntouchedWithoutJoints) {
    SkeletonDesc s;
    TestModel model = build_model(s);
    EXPECT_TRUE(animation_skeleton_validate(model.model()));
    Buffers b(0, 0);
    f32 bounds[6] = {7, 7, 7, 7, 7, 7};
    b.pose.bounds = bounds;
    animation_poses_to_matrices(&b.pose, model.model());
    EXPECT_EQ(bounds[0], 7.0f);
}

// Joint 1 gets an arbitrary rotation so the matrices are not trivial. raw + 4 is 4 bytes off a
// 16-byte boundary, and the unaligned output must match the aligned one byte for byte.
TEST(AnimationSkinning, UnalignedModelMatricesMatchAligned) {
    TestModel model = build_model(line_skeleton());
    Buffers b(3, 3);
    skeleton_joint_transforms(model.model(), b.joints.data(), 3);
    b.joints[1].rotation = quat_axis_angle({1, 2, 3}, 0.7f);
    alignas(16) mat4 aligned[3];
    alignas(16) u8 raw[3 * sizeof(mat4) + 4];
    b.pose.model_matrices = aligned;
    animation_poses_to_matrices(&b.pose, model.model());
    b.pose.model_matrices = (mat4*)(raw + 4);
    animation_poses_to_matrices(&b.pose, model.model());
    EXPECT_EQ(memcmp(aligned, raw + 4, sizeof(aligned)), 0);
}

// Parent 7 is out of range for 3 joints, so validation fails. Posing still runs, and joint 1's
// matrix is its local (1, 1, 0) offset by the armature's (0, 0, 5).
TEST(AnimationSkinning, ParentOutsideTheSkeletonIsAChildOfTheArmature) {
    SkeletonDesc s = line_skeleton();
    s.parents = {-1, 7, 1};
    s.armature_translation = {0, 0, 5};
    TestModel model = build_model(s);
    EXPECT_FALSE(animation_skeleton_validate(model.model()));
    Buffers b(3, 3);
    b.joints[0] = {{0, 0, 0}, {0, 0, 0, 1}, 1};
    b.joints[1] = {{1, 1, 0}, {0, 0, 0, 1}, 1};
    b.joints[2] = {{1, 0, 0}, {0, 0, 0, 1}, 1};
    alignas(16) mat4 m[3];
    b.pose.model_matrices = m;
    animation_poses_to_matrices(&b.pose, model.model());
    EXPECT_EQ(m[1].m[12], 1.0f);
    EXPECT_EQ(m[1].m[14], 5.0f);
}

TEST(AnimationSkinning, TooSmallSkinningArrayIsFatal) {
    SkeletonDesc s = line_skeleton();
    SkinBindBlobAsset bind = {};
    bind.inverse_bind_matrix = mat4_identity();
    s.binds = {bind};
    TestModel model = build_model(s);
    Buffers b(3, 3);
    // The expected messages are gtest death-test regexes, so parentheses and the plus sign are
    // escaped.
    EXPECT_DEATH(animation_poses_to_matrices(&b.pose, model.model()),
                 "assert triggered: animation_poses_to_matrices: 4 skinning matrices needed \\(3 joints \\+ 1 skin "
                 "binds\\), pose holds 3: size them by model_skin_matrix_count");
    // Eight skin slots is enough room, but the pose's two joints against the model's three trips
    // the joint-count check.
    Buffers few(2, 8);
    EXPECT_DEATH(animation_poses_to_matrices(&few.pose, model.model()),
                 "animation_poses_to_matrices: the model has 3 joints, pose holds 2");
}

TEST(AnimationBindPose, DecomposesBindMatricesIntoLocalPoses) {
    SkeletonDesc s;
    quat qa = quat_axis_angle({0, 1, 0}, 0.6f), qb = quat_axis_angle({1, 0, 1}, -1.1f);
    mat4 root = trs({1, 2, 3}, qa, 1.5f);
    mat4 local = trs({0, 1, 0}, qb, 0.5f);
    // The child's bind is the root's bind times a local transform. Decomposing must recover that
    // local's translation (0, 1, 0), rotation qb and scale 0.5.
    s.bind_model = {root, mat4_mul(&root, &local)};
    s.parents = {-1, 0};
    s.names = {"a", "b"};
    TestModel model = build_model(s);
    JointPose out[2];
    skeleton_joint_transforms(model.model(), out, 2);
    // With an identity armature the root equals its decomposed bind matrix.
    EXPECT_NEAR(out[0].translation.x, 1, 1e-5f);
    EXPECT_NEAR(out[0].translation.z, 3, 1e-5f);
    EXPECT_NEAR(out[0].scale, 1.5f, 1e-5f);
    // Rotations are compared by |dot| because q and -q give the same rotation.
    EXPECT_NEAR(fabsf(quat_dot(out[0].rotation, qa)), 1.0f, 1e-5f);
    EXPECT_NEAR(out[1].translation.y, 1, 1e-5f);
    EXPECT_NEAR(out[1].scale, 0.5f, 1e-5f);
    EXPECT_NEAR(fabsf(quat_dot(out[1].rotation, qb)), 1.0f, 1e-5f);

    // The bind pose skins to the identity, armature or not.
    s.armature_translation = {0, -4, 1};
    s.armature_rotation = quat_axis_angle({0, 0, 1}, 0.3f);
    s.armature_scale = 3;
    TestModel moved = build_model(s);
    Buffers b(2, 2);
    skeleton_joint_transforms(moved.model(), b.joints.data(), 2);
    animation_poses_to_matrices(&b.pose, moved.model());
    const f32 identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    expect_rows(b.skin[0], identity, 2e-5f);
    expect_rows(b.skin[1], identity, 2e-5f);
}

// A bind with x negated and translated by 4. Scale -1 times a half turn about x gives diag(-1,
// -1·-1, -1·-1) = diag(-1, 1, 1), the same matrix, so the round trip through animation_pose_matrix
// must reproduce it.
TEST(AnimationBindPose, MirroredBindGetsANegativeScale) {
    SkeletonDesc s;
    mat4 mirror = mat4_identity();
    mirror.m[0] = -1;
    mirror.m[12] = 4;
    s.bind_model = {mirror};
    s.parents = {-1};
    s.names = {"m"};
    TestModel model = build_model(s);
    JointPose out;
    skeleton_joint_transforms(model.model(), &out, 1);
    EXPECT_EQ(out.scale, -1.0f);
    EXPECT_EQ(out.rotation.x, 1.0f);  // a proper half turn about x
    EXPECT_EQ(out.rotation.w, 0.0f);
    EXPECT_EQ(out.translation.x, 4.0f);
    mat4 back = animation_pose_matrix(out.translation, out.rotation, out.scale);
    for (u32 i = 0; i < 16; ++i) EXPECT_NEAR(back.m[i], mirror.m[i], 1e-6f) << i;
}

// The model is built from an identity bind, and then the stored inverse bind is overwritten in the
// blob with a matrix whose y column is zero.
TEST(AnimationBindPose, SingularBindMatrixGivesAZeroBind) {
    SkeletonDesc s;
    mat4 flat = mat4_identity();
    flat.m[5] = 0;
    s.bind_model = {mat4_identity()};
    s.parents = {-1};
    s.names = {"flat"};
    TestModel model = build_model(s);
    // A BlobArray offset is relative to the address of the BlobArray field itself, not to the
    // start of the blob.
    JointBlobAsset* joints = (JointBlobAsset*)((u8*)&model.model()->joints + model.model()->joints.offset);
    joints[0].inverse_bind_matrix = flat;
    JointPose out;
    skeleton_joint_transforms(model.model(), &out, 1);
    EXPECT_EQ(out.translation.x, 0.0f);
    EXPECT_EQ(out.scale, 0.0f);
}

// ---------------------------------------------------------------------------------------------
// Load check of skeletons

namespace {

// The order {0, 3, 1, 2} (Hips, LeftArm, Spine01, Head) lists every joint after its parent. The
// single skin bind targets Head.
SkeletonDesc four_joints() {
    SkeletonDesc s;
    s.bind_model = {trs({0, 0, 0}, {0, 0, 0, 1}, 1), trs({0, 1, 0}, {0, 0, 0, 1}, 1), trs({0, 2, 0}, {0, 0, 0, 1}, 1),
                    trs({1, 1, 0}, {0, 0, 0, 1}, 1)};
    s.parents = {-1, 0, 1, 0};
    s.names = {"Hips", "Spine01", "Head", "LeftArm"};
    s.order = {0, 3, 1, 2};
    SkinBindBlobAsset bind = {};
    bind.inverse_bind_matrix = mat4_identity();
    bind.joint = 2;
    s.binds = {bind};
    return s;
}

// Turns a BlobArray's self-relative offset into a typed pointer. It checks nothing, so callers
// must index within the array's known size.
template <typename T>
T* skinning_array_data(BlobArray* a) {
    return (T*)((u8*)a + a->offset);
}

}  // namespace

// A null model is rejected.
TEST(AnimationSkeletonValidate, AcceptsAWellFormedSkeleton) {
    TestModel m = build_model(four_joints());
    EXPECT_TRUE(animation_skeleton_validate(m.model()));
    EXPECT_FALSE(animation_skeleton_validate(nullptr));
}

TEST(AnimationSkeletonValidate, RejectsMalformedSkeletons) {
    struct Case {
        const char* what;
        void (*corrupt)(ModelBlobAsset*);
    } cases[] = {
        {"parent beyond the joints", [](ModelBlobAsset* m) { skinning_array_data<JointBlobAsset>(&m->joints)[2].parent_index = 4; }},
        {"parent below -1", [](ModelBlobAsset* m) { skinning_array_data<JointBlobAsset>(&m->joints)[2].parent_index = -2; }},
        {"own parent", [](ModelBlobAsset* m) { skinning_array_data<JointBlobAsset>(&m->joints)[1].parent_index = 1; }},
        {"cycle", [](ModelBlobAsset* m) { skinning_array_data<JointBlobAsset>(&m->joints)[0].parent_index = 2; }},
        {"order repeats a joint", [](ModelBlobAsset* m) { skinning_array_data<u32>(&m->joint_order)[3] = 1; }},
        {"order names a joint out of range", [](ModelBlobAsset* m) { skinning_array_data<u32>(&m->joint_order)[1] = 9; }},
        {"child before parent", [](ModelBlobAsset* m) {
             // The order becomes {0, 3, 2, 1}, so Head comes before its parent Spine01.
             skinning_array_data<u32>(&m->joint_order)[2] = 2;
             skinning_array_data<u32>(&m->joint_order)[3] = 1;
         }},
        {"order shorter than the joints", [](ModelBlobAsset* m) { m->joint_order.size -= 4; }},
        {"names fewer than the joints", [](ModelBlobAsset* m) { m->joint_names.size -= 8; }},
        {"name without its NUL", [](ModelBlobAsset* m) {
             StringBlob* n = skinning_array_data<StringBlob>(&m->joint_names);
             n[0].len -= 1;
         }},
        {"name outside the blob", [](ModelBlobAsset* m) { skinning_array_data<StringBlob>(&m->joint_names)[1].offset = 1 << 24; }},
        {"skin bind joint out of range", [](ModelBlobAsset* m) { skinning_array_data<SkinBindBlobAsset>(&m->skin_binds)[0].joint = 4; }},
        {"joints of another type", [](ModelBlobAsset* m) { m->joints.typehash = 77; }},
        {"joints outside the blob", [](ModelBlobAsset* m) { m->joints.offset = -300; }},
        {"blob shorter than the record", [](ModelBlobAsset* m) { m->header.asset_size = 100; }},
    };
    // A new model per case keeps one corruption from masking another.
    for (const Case& k : cases) {
        TestModel m = build_model(four_joints());
        k.corrupt(m.model());
        EXPECT_FALSE(animation_skeleton_validate(m.model())) << k.what;
    }
}
