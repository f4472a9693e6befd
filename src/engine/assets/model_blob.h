// Cooked model blob asset ("ModelBlobAsset"): meshes, skeleton and nodes of one model.
//
// The blob is used in place; every array is a relative BlobArray read with blob_ptr_get. The
// skeleton fields (armature_translation/rotation/scale, joints, joint_names, joint_order,
// skin_binds) are what the animation runtime and the IK core read; the armature transform T·R·S
// is rebuilt from the three separate fields, armature_transform is kept for other readers.
// Skeleton invariants: every parent_index is -1 or another joint without cycles, joint_order lists
// every joint once with each parent before its children, every skin bind's joint exists
// (checked at load by the skeleton check the animation area registers).
#pragma once
#include "lib/blob_asset.h"
#include "lib/vec_math.h"

struct ModelBlobAsset {
    BlobAssetHeader header;
    mat4 armature_transform;
    v3 armature_translation;
    quat armature_rotation;
    f32 armature_scale;
    BlobArray meshes;       // MeshBlobAsset, 108 bytes each
    BlobArray joints;       // JointBlobAsset, 88 bytes each
    BlobArray joint_names;  // StringBlob, one NUL-terminated name per joint
    BlobArray joint_order;  // u32, parents before children
    BlobArray skin_binds;   // SkinBindBlobAsset, 72 bytes each
    BlobArray nodes;        // ModelNodeBlobAsset, 108 bytes each
};
static_assert(sizeof(ModelBlobAsset) == 248 && alignof(ModelBlobAsset) == 8, "ModelBlobAsset is 248 bytes");
static_assert(offsetof(ModelBlobAsset, armature_transform) == 56 && offsetof(ModelBlobAsset, armature_translation) == 120 &&
                  offsetof(ModelBlobAsset, armature_rotation) == 132 && offsetof(ModelBlobAsset, armature_scale) == 148 &&
                  offsetof(ModelBlobAsset, meshes) == 152 && offsetof(ModelBlobAsset, joints) == 168 &&
                  offsetof(ModelBlobAsset, joint_names) == 184 && offsetof(ModelBlobAsset, joint_order) == 200 &&
                  offsetof(ModelBlobAsset, skin_binds) == 216 && offsetof(ModelBlobAsset, nodes) == 232,
              "ModelBlobAsset layout");

enum { MODEL_JOINT_BLOB_SIZE = 88, MODEL_SKIN_BIND_BLOB_SIZE = 72 };

// Skinning matrices an instance of the model needs: one per joint, then one per skin bind.
static inline u32 model_skin_matrix_count(const ModelBlobAsset* model) {
    u32 joints, binds;
    blob_ptr_get(&model->joints, "JointBlobAsset", MODEL_JOINT_BLOB_SIZE, &joints);
    blob_ptr_get(&model->skin_binds, "SkinBindBlobAsset", MODEL_SKIN_BIND_BLOB_SIZE, &binds);
    return joints + binds;
}
