// The check of cooked models on hostile images: the input is the whole blob. What must hold: an
// image either fails the check (one ERROR, nothing read outside it) or every array and string the
// upload follows can be read in full through the checked blob reader (which stops the process on a
// type or size mismatch), lies inside the image, and the mesh rules the upload relies on hold:
// one skinning kind per mesh, a skeleton under skinned meshes, attach joints that exist on meshes
// that are not skinned, and material references that name materials.
#include <stdlib.h>
#include <string.h>

#include "engine/assets/model_blob.h"
#include "engine/rendering/models/renderer_model.h"
#include "fuzz_support.h"
#include "lib/hash.h"

static const u8* g_begin;
static const u8* g_end;

static void touch(const void* p, u64 size, const char* what) {
    const u8* q = (const u8*)p;
    FUZZ_CHECK(size == 0 || (q >= g_begin && q <= g_end && size <= (u64)(g_end - q)), what);
    volatile u8 sink = 0;
    for (u64 i = 0; i < size; i += 61) sink = (u8)(sink ^ q[i]);
    if (size) sink = (u8)(sink ^ q[size - 1]);
    (void)sink;
}

static void walk_submesh(const SubMeshBlobAsset* sm) {
    u32 n;
    const u8* bytes = BLOB_ARRAY_GET(u8, &sm->compressed_indices, &n);
    touch(bytes, n, "index stream inside the image");
    bytes = BLOB_ARRAY_GET(u8, &sm->compressed_vertices, &n);
    touch(bytes, n, "vertex stream inside the image");
    String path = blob_string_get(&sm->material.path);
    touch(path.value, path.len, "material path inside the image");
    if (path.len) FUZZ_CHECK(sm->material.typehash == fnv1a32_cstr("MaterialBlobAsset"), "material references name materials");
}

static void walk_mesh(const MeshBlobAsset* mesh, u32 joints) {
    u32 count;
    const SubMeshBlobAsset* sm = BLOB_ARRAY_GET(SubMeshBlobAsset, &mesh->submeshes, &count);
    touch(sm, (u64)count * sizeof(SubMeshBlobAsset), "submeshes inside the image");
    for (u32 i = 0; i < count; ++i) {
        walk_submesh(&sm[i]);
        FUZZ_CHECK((sm[i].flags & SUBMESH_FLAG_SKINNED) == (sm[0].flags & SUBMESH_FLAG_SKINNED), "one skinning kind per mesh");
    }
    const b32 skinned = count && (sm[0].flags & SUBMESH_FLAG_SKINNED);
    FUZZ_CHECK(!skinned || joints > 0, "a skeleton under skinned meshes");
    if (mesh->attach_joint_plus_one) {
        FUZZ_CHECK(mesh->attach_joint_plus_one - 1 < joints, "attach joints exist");
        FUZZ_CHECK(!skinned, "attached meshes are not skinned");
    }
    u32 targets;
    const BlendshapeTarget* t = BLOB_ARRAY_GET(BlendshapeTarget, &mesh->blendshape_targets, &targets);
    for (u32 i = 0; i < targets; ++i) {
        u32 n, k;
        const BlendshapeTargetSubmesh* ts = BLOB_ARRAY_GET(BlendshapeTargetSubmesh, &t[i].submeshes, &n);
        touch(ts, (u64)n * sizeof(BlendshapeTargetSubmesh), "target submeshes inside the image");
        for (u32 j = 0; j < n; ++j) {
            const u8* bytes = BLOB_ARRAY_GET(u8, &ts[j].compressed_indices, &k);
            touch(bytes, k, "target index stream inside the image");
            bytes = BLOB_ARRAY_GET(u8, &ts[j].compressed_deltas, &k);
            touch(bytes, k, "target delta stream inside the image");
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    if (size > (1u << 24)) return 0;
    // A copy of exactly `size` bytes (malloc aligns to 16), so that a read past the image is caught.
    u8* image = (u8*)malloc(size ? size : 1);
    if (size) memcpy(image, data, size);
    g_begin = image;
    g_end = image + size;
    const ModelBlobAsset* model = (const ModelBlobAsset*)image;
    if (model_blob_check(model, size, 1, "fuzz input")) {
        u32 meshes, joints;
        const MeshBlobAsset* mesh = BLOB_ARRAY_GET(MeshBlobAsset, &model->meshes, &meshes);
        touch(mesh, (u64)meshes * sizeof(MeshBlobAsset), "meshes inside the image");
        blob_ptr_get(&model->joints, "JointBlobAsset", MODEL_JOINT_BLOB_SIZE, &joints);
        if (model->skin_binds.size) {
            FUZZ_CHECK(model->skin_binds.type_size && model->skin_binds.size % model->skin_binds.type_size == 0,
                       "skin binds hold whole elements");
            touch((const u8*)&model->skin_binds + model->skin_binds.offset, model->skin_binds.size, "skin binds inside the image");
        }
        for (u32 i = 0; i < meshes; ++i) walk_mesh(&mesh[i], joints);
    }
    free(image);
    return 0;
}
