// A small seated-pilot skeleton written with the blob builder: hips 0.96 m up (a rig scale of 1),
// a spine, a head, three-joint arms and legs under the names the pilot rig looks for. A name can
// be replaced to leave a joint out.
#pragma once
#include <string.h>

#include <string>
#include <vector>

#include "engine/animation/animation_blob.h"
#include "engine/assets/model_blob.h"
#include "lib/allocator_arena_native.h"
#include "lib/blob_builder.h"
#include "lib/hash.h"
#include "lib/thread_context.h"

// A joint as the fixture lists it: `parent` indexes this same list, with -1 for the root.
struct DvPilotJoint {
    const char* name;
    i32 parent;
    v3 at;  // bind position in model space
};

// Fifteen joints, each listed after its parent (for example, LeftHand's parent 4 is LeftForeArm),
// so a single pass in list order meets every parent before its children.
inline std::vector<DvPilotJoint> dv_pilot_joints(void) {
    return {
        {"Hips", -1, {0.0f, 0.96f, 0.0f}},          {"Spine01", 0, {0.0f, 1.16f, 0.0f}},
        {"Head", 1, {0.0f, 1.56f, 0.0f}},           {"LeftArm", 1, {0.18f, 1.3f, 0.0f}},
        {"LeftForeArm", 3, {0.5f, 1.3f, -0.03f}},  {"LeftHand", 4, {0.82f, 1.3f, 0.0f}},
        {"RightArm", 1, {-0.18f, 1.3f, 0.0f}},      {"RightForeArm", 6, {-0.5f, 1.3f, -0.03f}},
        {"RightHand", 7, {-0.82f, 1.3f, 0.0f}},     {"LeftUpLeg", 0, {0.1f, 0.92f, 0.0f}},
        {"LeftLeg", 9, {0.1f, 0.5f, 0.03f}},        {"LeftFoot", 10, {0.1f, 0.08f, 0.0f}},
        {"RightUpLeg", 0, {-0.1f, 0.92f, 0.0f}},    {"RightLeg", 12, {-0.1f, 0.5f, 0.03f}},
        {"RightFoot", 13, {-0.1f, 0.08f, 0.0f}},
    };
}

// The blob (allocated from `a`) and its size. `rename` replaces joint `from`'s name.
inline void* dv_pilot_model_blob(Allocator* a, u32* size, const char* from = nullptr, const char* to = nullptr) {
    const std::vector<DvPilotJoint> js = dv_pilot_joints();
    const u32 n = (u32)js.size();
    BlobBuilder bb;
    // The builder works in scratch memory taken from `a`; only the finished blob is allocated from
    // `a` itself.
    blob_builder_open(&bb, tctx_scratch(a), 0);
    ModelBlobAsset* m = (ModelBlobAsset*)blob_builder_alloc(&bb, sizeof(ModelBlobAsset), 16, nullptr);
    m->armature_transform = mat4_identity();
    m->armature_rotation = quat_identity();
    m->armature_scale = 1.0f;
    JointBlobAsset* joints = (JointBlobAsset*)blob_builder_alloc(&bb, n * (u32)sizeof(JointBlobAsset), 8, nullptr);
    for (u32 i = 0; i < n; ++i) {
        // The inverse bind matrix is a pure translation by the negated bind position: Head at y
        // 1.56 gets m[13] = -1.56. No rotation or scale is added, so every bind frame is
        // axis-aligned.
        joints[i].inverse_bind_matrix = mat4_identity();
        joints[i].inverse_bind_matrix.m[12] = -js[i].at.x;
        joints[i].inverse_bind_matrix.m[13] = -js[i].at.y;
        joints[i].inverse_bind_matrix.m[14] = -js[i].at.z;
        joints[i].parent_index = js[i].parent;
        // `children` gets no size, so it stays an empty array, but it still carries its element
        // type and size.
        joints[i].children.typehash = fnv1a32_cstr("u32");
        joints[i].children.type_size = 4;
        joints[i].bound_radius = 0.05f;
    }
    // Records where the joints array sits relative to `m->joints.offset` instead of storing a raw
    // pointer.
    blob_builder_set_ptr(&bb, &m->joints.offset, joints);
    m->joints.size = n * (u32)sizeof(JointBlobAsset);
    m->joints.type_size = sizeof(JointBlobAsset);
    m->joints.typehash = fnv1a32_cstr("JointBlobAsset");
    StringBlob* names = (StringBlob*)blob_builder_alloc(&bb, n * (u32)sizeof(StringBlob), 4, nullptr);
    for (u32 i = 0; i < n; ++i) {
        // Only the joint whose name matches `from` takes `to`; when `from` is null, every joint
        // keeps its listed name.
        const char* name = from && strcmp(js[i].name, from) == 0 ? to : js[i].name;
        blob_builder_string(&bb, &names[i], name, (u32)strlen(name));
    }
    blob_builder_set_ptr(&bb, &m->joint_names.offset, names);
    m->joint_names.size = n * (u32)sizeof(StringBlob);
    m->joint_names.type_size = sizeof(StringBlob);
    m->joint_names.typehash = fnv1a32_cstr("StringBlob");
    // The joint order is the identity, 0..14, so list position and order agree.
    u32* order = (u32*)blob_builder_alloc(&bb, n * 4u, 4, nullptr);
    for (u32 i = 0; i < n; ++i) order[i] = i;
    blob_builder_set_ptr(&bb, &m->joint_order.offset, order);
    m->joint_order.size = n * 4u;
    m->joint_order.type_size = 4;
    m->joint_order.typehash = fnv1a32_cstr("u32");
    // Meshes, skin binds and nodes stay empty and carry only their element type and size.
    m->meshes.type_size = 108, m->meshes.typehash = fnv1a32_cstr("MeshBlobAsset");
    m->skin_binds.type_size = MODEL_SKIN_BIND_BLOB_SIZE, m->skin_binds.typehash = fnv1a32_cstr("SkinBindBlobAsset");
    m->nodes.type_size = 108, m->nodes.typehash = fnv1a32_cstr("ModelNodeBlobAsset");
    // Writes the header and the total size into `size` and copies the blob into `a`, so closing
    // the builder afterwards leaves it intact.
    void* blob = blob_builder_finish(&bb, &m->header, "ModelBlobAsset", size, a);
    blob_builder_close(&bb);
    return blob;
}
