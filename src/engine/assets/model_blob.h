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
#include "lib/math_types.h"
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

// One mesh of a model: its submeshes, blendshape targets and joint attachment. A mesh attached to a
// joint follows joint attach_joint_plus_one - 1 at attach_local; 0 means not attached.
struct MeshBlobAsset {
    StringBlob name;
    BlobArray submeshes;           // SubMeshBlobAsset, 120 bytes each
    BlobArray blendshape_targets;  // BlendshapeTarget, 24 bytes each
    u32 attach_joint_plus_one;
    mat4 attach_local;
};
static_assert(sizeof(MeshBlobAsset) == 108, "MeshBlobAsset is 108 bytes");
static_assert(offsetof(MeshBlobAsset, submeshes) == 8 && offsetof(MeshBlobAsset, blendshape_targets) == 24 &&
                  offsetof(MeshBlobAsset, attach_joint_plus_one) == 40 && offsetof(MeshBlobAsset, attach_local) == 44,
              "MeshBlobAsset layout");

// Bits of SubMeshBlobAsset::flags: which optional vertex sections the compressed stream holds.
enum SubMeshBlobFlags : u32 {
    SUBMESH_FLAG_SKINNED = 1u << 0,    // joint index and joint weight sections
    SUBMESH_FLAG_UV1 = 1u << 1,        // a second uv set
    SUBMESH_FLAG_JOINTS_16 = 1u << 2,  // with SUBMESH_FLAG_SKINNED: 16-bit joints as two byte planes
    SUBMESH_FLAG_COLORS = 1u << 3,     // a vertex colour section
};

// One submesh: a triangle list drawn with one material, its geometry in two compressed byte
// streams (the index stream and the vertex stream that mesh_stream decodes). Positions are
// quantised over [aabb_min, aabb_max] and the first uv set over [uv_min, uv_min + uv_extent].
struct SubMeshBlobAsset {
    StringBlob name;
    BlobAssetRef material;  // a MaterialBlobAsset; empty path: the renderer's default
    u32 index_format;       // GpuIndexFormat; the compressed stream always holds 16-bit indices
    u32 index_count;
    u32 vertex_count;
    v3 aabb_min;
    v3 aabb_max;
    v2 uv_min;
    v2 uv_extent;
    BlobArray compressed_indices;   // u8
    u32 flags;                      // SubMeshBlobFlags
    BlobArray compressed_vertices;  // u8
};
static_assert(sizeof(SubMeshBlobAsset) == 120, "SubMeshBlobAsset is 120 bytes");
static_assert(offsetof(SubMeshBlobAsset, material) == 8 && offsetof(SubMeshBlobAsset, index_format) == 32 &&
                  offsetof(SubMeshBlobAsset, index_count) == 36 && offsetof(SubMeshBlobAsset, vertex_count) == 40 &&
                  offsetof(SubMeshBlobAsset, aabb_min) == 44 && offsetof(SubMeshBlobAsset, aabb_max) == 56 &&
                  offsetof(SubMeshBlobAsset, uv_min) == 68 && offsetof(SubMeshBlobAsset, uv_extent) == 76 &&
                  offsetof(SubMeshBlobAsset, compressed_indices) == 84 && offsetof(SubMeshBlobAsset, flags) == 100 &&
                  offsetof(SubMeshBlobAsset, compressed_vertices) == 104,
              "SubMeshBlobAsset layout");

// The sparse deltas of one blendshape target on one submesh: affected_vertex_count vertex indices
// (entropy-coded running steps) and as many x, y, z deltas (entropy-coded, 12 bits over
// [delta_min, delta_min + delta_extent]).
struct BlendshapeTargetSubmesh {
    u32 submesh_index;
    u32 affected_vertex_count;
    v3 delta_min;
    v3 delta_extent;
    BlobArray compressed_indices;  // u8
    BlobArray compressed_deltas;   // u8
};
static_assert(sizeof(BlendshapeTargetSubmesh) == 64, "BlendshapeTargetSubmesh is 64 bytes");
static_assert(offsetof(BlendshapeTargetSubmesh, delta_min) == 8 && offsetof(BlendshapeTargetSubmesh, delta_extent) == 20 &&
                  offsetof(BlendshapeTargetSubmesh, compressed_indices) == 32 &&
                  offsetof(BlendshapeTargetSubmesh, compressed_deltas) == 48,
              "BlendshapeTargetSubmesh layout");

struct BlendshapeTarget {
    StringBlob name;
    BlobArray submeshes;  // BlendshapeTargetSubmesh, 64 bytes each
};
static_assert(sizeof(BlendshapeTarget) == 24 && offsetof(BlendshapeTarget, submeshes) == 8, "BlendshapeTarget is 24 bytes");

// One node of the model's scene hierarchy, as the authoring tool exported it: its place under its
// parent and in model space. The ECS bridge spawns entities from nodes; the renderer's upload does
// not read them. `mesh` names the MeshBlobAsset the node shows.
struct ModelNodeBlobAsset {
    StringBlob name;
    StringBlob extras;  // free text the authoring tool attached to the node
    i32 parent;         // node index; -1 for a root
    u32 mesh;
    u32 flags;
    v3 local_position;
    quat local_rotation;
    v3 local_scale;
    v3 model_position;
    quat model_rotation;
    v3 model_scale;
};
static_assert(sizeof(ModelNodeBlobAsset) == 108, "ModelNodeBlobAsset is 108 bytes");
static_assert(offsetof(ModelNodeBlobAsset, extras) == 8 && offsetof(ModelNodeBlobAsset, parent) == 16 &&
                  offsetof(ModelNodeBlobAsset, mesh) == 20 && offsetof(ModelNodeBlobAsset, flags) == 24 &&
                  offsetof(ModelNodeBlobAsset, local_position) == 28 && offsetof(ModelNodeBlobAsset, local_rotation) == 40 &&
                  offsetof(ModelNodeBlobAsset, local_scale) == 56 && offsetof(ModelNodeBlobAsset, model_position) == 68 &&
                  offsetof(ModelNodeBlobAsset, model_rotation) == 80 && offsetof(ModelNodeBlobAsset, model_scale) == 96,
              "ModelNodeBlobAsset layout");
