// The skinned-model component: the pose of an entity's skinned model (joint poses, model-space joint
// matrices and skinning matrices). The renderer bridge's animation systems write it; the transform
// module reads its joint matrices to hang children from bones (`EcsBoneAttachment`).
//
// Rules for callers: the arrays belong to the renderer bridge's long-lived heap and are written only
// by systems that declare write access to the component.
#pragma once
#include "engine/animation/animation.h"
#include "lib/vec_math.h"

struct EcsSkinnedModel {
    f32* skin_matrices;      // 3 by 4 floats per skinning matrix
    mat4* joint_matrices;    // model-space matrix per joint, column order; null until skinning is set up
    JointPose* joint_poses;  // one per joint
    u32 joint_count;
    u32 skin_matrix_count;   // joints plus skin binds
    aabb bounds;             // of the current pose; zero until skinned once
};
static_assert(sizeof(EcsSkinnedModel) == 56 && alignof(EcsSkinnedModel) == 8, "EcsSkinnedModel is 56 bytes, alignment 8");
