// The renderer's ECS bridge: the components through which entities reach the renderer.
//
// Only the skinned-model component lives here so far; the transform module reads its model-space
// joint matrices to hang children from bones. The bridge owns the component's three pose buffers
// (allocated from its long-lived heap) and frees them in the component's destructor.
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
