// Clip and skeleton checks on hostile blobs, then everything that reads what passed. The first
// byte picks the blob type (even: AnimationBlobAsset, odd: ModelBlobAsset); the rest is the blob,
// whose header is made consistent (magic, version, size, type) so the input reaches the checks.
// Must hold for a clip that passes: sampling at any time and weight, with any joint count, reads
// nothing outside the blob, writes exactly min(clip joints, joints) poses, and a looping clip gives
// the same pose at time 0 and at its length. For a skeleton that passes: the bind pose, skinning
// (joints, then binds), model matrices and bounds run over it, and a three-joint IK chain along
// any parent path builds and solves without leaving the pose arrays.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "engine/animation/animation.h"
#include "engine/assets/model_blob.h"
#include "engine/ik/ik_core.h"
#include "fuzz_support.h"
#include "lib/allocator_arena_native.h"
#include "lib/blob_asset.h"
#include "lib/thread_context.h"

static void* aligned_blob(const u8* data, size_t size, const char* type_name) {
    size_t padded = (size + 15) & ~(size_t)15;
    u8* blob = (u8*)aligned_alloc(16, padded ? padded : 16);
    memcpy(blob, data, size);
    if (size >= sizeof(BlobAssetHeader)) {
        BlobAssetHeader* h = (BlobAssetHeader*)blob;
        h->magic = BLOB_ASSET_MAGIC;
        h->version = BLOB_ASSET_VERSION;
        h->asset_size = size;
        h->asset_type_hash = fnv1a32_cstr(type_name);
    }
    return blob;
}

static b32 same_pose(const JointPose* a, const JointPose* b) { return memcmp(a, b, sizeof *a) == 0; }

static void fuzz_clip(AnimationBlobAsset* clip, u32 size, FuzzReader* r) {
    if (size < sizeof(AnimationBlobAsset) || !animation_clip_validate(clip)) return;
    u32 joints = clip->joint_count + 2;
    std::vector<JointPose> out(joints);
    for (u32 k = 0; k < 4; ++k) {
        AnimationState state = {};
        state.animation = clip;
        u32 bits = fuzz_u32(r);
        memcpy(&state.time, &bits, 4);
        if (k == 0) state.time = clip->length;
        state.weight = k == 1 ? 0.5f : 1.0f;
        u32 asked = k == 2 ? joints / 2 : joints;
        memset(out.data(), 0xA5, out.size() * sizeof(JointPose));
        animation_decode_clip(&state, out.data(), asked);
        JointPose untouched;
        memset(&untouched, 0xA5, sizeof untouched);
        u32 written = KX_MIN(clip->joint_count, asked);
        for (u32 j = written; j < joints; ++j) FUZZ_CHECK(same_pose(&out[j], &untouched), "joints past the clip's are not written");
    }
    if (clip->loop_wrap && clip->length > 0.0f && clip->num_samples > 1) {
        std::vector<JointPose> start(clip->joint_count), end(clip->joint_count);
        AnimationState s0 = {clip, 0.0f, 1.0f, 1.0f, 1, nullptr, 0, 0, 0};
        AnimationState s1 = s0;
        s1.time = clip->length;
        animation_decode_clip(&s0, start.data(), clip->joint_count);
        animation_decode_clip(&s1, end.data(), clip->joint_count);
        for (u32 j = 0; j < clip->joint_count; ++j) FUZZ_CHECK(same_pose(&start[j], &end[j]), "a looping clip ends where it starts");
    }
    // Accumulation of two entries of the clip into a pose of the clip's joints.
    std::vector<JointPose> acc_poses(clip->joint_count + 1);
    AnimationAccumulator acc = {acc_poses.data(), clip->joint_count + 1, 0.0f, 0};
    AnimationState a = {clip, clip->length * 0.25f, 1.0f, 0.75f, 0, nullptr, 0, 0, 0};
    AnimationState b = {clip, clip->length * 0.5f, 1.0f, 0.25f, 0, nullptr, 0, 0, 0};
    animation_accumulate(&acc, &a);
    animation_accumulate(&acc, &b);
}

static void fuzz_model(ModelBlobAsset* model, u32 size, FuzzReader* r) {
    if (size < sizeof(ModelBlobAsset) || !animation_skeleton_validate(model)) return;
    u32 joint_count = 0, bind_count = 0;
    const JointBlobAsset* joints = BLOB_ARRAY_GET(JointBlobAsset, &model->joints, &joint_count);
    BLOB_ARRAY_GET(SkinBindBlobAsset, &model->skin_binds, &bind_count);
    (void)joints;
    u32 skin_count = model_skin_matrix_count(model);
    FUZZ_CHECK(skin_count == joint_count + bind_count, "one skinning matrix per joint and per bind");
    std::vector<JointPose> poses(joint_count + 1);
    skeleton_joint_transforms(model, poses.data(), joint_count);
    std::vector<SkinMatrix> skin(skin_count + 1);
    std::vector<mat4> model_matrices(joint_count + 1);
    f32 bounds[6];
    AnimationPose pose = {};
    pose.joint_count = joint_count;
    pose.joints = poses.data();
    pose.skin_matrices = skin.data();
    pose.skin_matrix_count = skin_count;
    pose.model_matrices = model_matrices.data();
    pose.bounds = bounds;
    animation_poses_to_matrices(&pose, model);
    if (joint_count < 3) return;

    // A chain from a joint up two parents, when the skeleton has one there.
    u32 tip = fuzz_u32(r) % joint_count;
    const JointBlobAsset* j = BLOB_ARRAY_GET(JointBlobAsset, &model->joints, &joint_count);
    i32 middle = j[tip].parent_index;
    if (middle < 0) return;
    i32 root = j[middle].parent_index;
    if (root < 0) return;
    TempScope scope;
    temp_begin(&scope, tctx_scratch(nullptr));
    Allocator a;
    allocator_from_arena(&a, scope.arena);
    IkChain* chain = nullptr;
    if (ik_chain_build(&chain, &a, model, (u32)root, tip)) {
        FUZZ_CHECK(chain->count == 3 && chain->joints[0] == (u32)root && chain->joints[2] == tip, "a chain runs root to tip");
        IkSolveSettings settings;
        ik_settings_init(&settings);
        u32 bits[3] = {fuzz_u32(r), fuzz_u32(r), fuzz_u32(r)};
        memcpy(&settings.target, bits, sizeof bits);
        settings.pole_kind = fuzz_u8(r) % 3;
        settings.stretch = (f32)(fuzz_u8(r) % 5) / 4.0f;
        IkSolveResult result = {};
        ik_solve(poses.data(), model, chain, &settings, &result);
    }
    temp_end(&scope);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    if (size < 9 || size > 1 << 20) return 0;
    b32 model = data[0] & 1;
    // Bytes 1..8 drive the sampling times and the IK targets; the blob follows.
    FuzzReader r = {data + 1, 8, 0};
    const u8* blob_bytes = data + 9;
    u32 blob_size = (u32)(size - 9);
    void* blob = aligned_blob(blob_bytes, blob_size, model ? "ModelBlobAsset" : "AnimationBlobAsset");
    if (model) fuzz_model((ModelBlobAsset*)blob, blob_size, &r);
    else fuzz_clip((AnimationBlobAsset*)blob, blob_size, &r);
    free(blob);
    return 0;
}
