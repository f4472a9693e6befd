/*
 * Skinning matrix count of a model: its joint blob's element count plus its skin-bind blob's.
 */
#include "engine/rendering/model_blob.h"

u32 model_skin_matrix_count(const ModelBlobAsset* model) {
    u32 joints, binds;
    blob_ptr_get(&model->joints, "JointBlobAsset", MODEL_JOINT_BLOB_SIZE, &joints);
    blob_ptr_get(&model->skin_binds, "SkinBindBlobAsset", MODEL_SKIN_BIND_BLOB_SIZE, &binds);
    return joints + binds;
}
