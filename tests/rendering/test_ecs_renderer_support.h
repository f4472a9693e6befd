// Helpers of the ECS bridge tests: model blobs with named submeshes, nodes and skeletons over the
// model fixtures' encoded submeshes, and worlds on 1 or 4 lanes with the transform module, the
// bridge and a real asset system, run one flush per frame.
#pragma once
#include <string>
#include <vector>

#include "ecs/ecs_test_support.h"
#include "engine/animation/animation_blob.h"
#include "engine/assets/entity_formats.h"
#include "engine/ecs/renderer/ecs_render_lists.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/ecs/renderer/ecs_renderer_internal.h"
#include "engine/ecs/renderer/ecs_renderer_lights.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/rendering/models/renderer_model_instances.h"
#include "model_test_support.h"

// One model node for the blob builder: a null name leaves the node unnamed, flags are copied as
// given, and the position becomes both the local and the model position, with identity rotation
// and unit scale.
struct EcsrNode {
    const char* name;
    u32 flags;
    v3 position;
};

struct EcsrModelDesc {
    // The default builds one mesh holding one submesh named "body"; an empty outer list builds a
    // model with no meshes at all.
    std::vector<std::vector<const char*>> meshes = {{"body"}};  // submesh names per mesh; null: unnamed
    std::vector<std::string> joints;                           // joint names; joint i's parent is i - 1
    // Count of skin binds, each written with an identity inverse bind matrix.
    u32 skin_binds = 0;
    // Every node is written as a root (parent -1), whatever its place in the list.
    std::vector<EcsrNode> nodes;
    // Zero means no mesh gets a target; a value of i + 1 gives mesh i the target "smile", e.g. 2
    // picks the second mesh.
    u32 blendshape_mesh_plus_one = 0;  // a mesh with one (empty) blendshape target
};

// Shorthand for a description that only sets the mesh layout, leaving joints, binds, nodes and
// blendshapes empty.
inline EcsrModelDesc ecsr_meshes(std::vector<std::vector<const char*>> meshes) {
    EcsrModelDesc d;
    d.meshes = std::move(meshes);
    return d;
}

// Lays out a ModelBlobAsset in a blob builder over scratch memory: header first, then each array
// is reserved and bound before it is filled. Every submesh copies the header fields and both
// compressed streams of the first fixture submesh, so all submeshes share geometry and differ only
// by name. The finished blob is copied into the returned vector and freed from a, so the caller
// owns only the vector.
inline std::vector<u8> ecsr_model_blob(const EcsrModelDesc& s, Allocator* a) {
    const std::vector<TestEncoded>& enc = test_model_submeshes();
    BlobBuilder bb;
    blob_builder_open(&bb, tctx_scratch(a), 0);
    // The header is reserved first with 16-byte alignment; blob_builder_finish later stamps its
    // header field, so m must stay the blob's root.
    ModelBlobAsset* m = (ModelBlobAsset*)blob_builder_alloc(&bb, sizeof(ModelBlobAsset), 16, nullptr);
    m->armature_rotation = quat_identity();
    m->armature_scale = 1.0f;
    m->armature_transform = mat4_identity();
    const u32 n = (u32)s.meshes.size();
    // An empty count reserves nothing and binds a zero-length array, which keeps the loops below
    // from touching the null pointer; the joints, nodes and skin-bind arrays follow the same
    // pattern.
    MeshBlobAsset* meshes = n ? (MeshBlobAsset*)blob_builder_alloc(&bb, n * (u32)sizeof(MeshBlobAsset), 8, nullptr) : nullptr;
    test_blob_array(&bb, &m->meshes, meshes, n * (u32)sizeof(MeshBlobAsset), "MeshBlobAsset", sizeof(MeshBlobAsset));
    for (u32 i = 0; i < n; ++i) {
        meshes[i].attach_local = mat4_identity();
        const u32 k = (u32)s.meshes[i].size();
        SubMeshBlobAsset* sm = k ? (SubMeshBlobAsset*)blob_builder_alloc(&bb, k * (u32)sizeof(SubMeshBlobAsset), 8, nullptr) : nullptr;
        test_blob_array(&bb, &meshes[i].submeshes, sm, k * (u32)sizeof(SubMeshBlobAsset), "SubMeshBlobAsset", sizeof(SubMeshBlobAsset));
        // The chosen mesh gets exactly one target, named "smile", with an empty submesh array;
        // every other mesh gets an empty target array.
        if (s.blendshape_mesh_plus_one == i + 1) {
            BlendshapeTarget* t = (BlendshapeTarget*)blob_builder_alloc(&bb, sizeof(BlendshapeTarget), 8, nullptr);
            blob_builder_string(&bb, &t->name, "smile", 5);
            test_blob_array(&bb, &t->submeshes, nullptr, 0, "BlendshapeTargetSubmesh", sizeof(BlendshapeTargetSubmesh));
            test_blob_array(&bb, &meshes[i].blendshape_targets, t, sizeof(BlendshapeTarget), "BlendshapeTarget", sizeof(BlendshapeTarget));
        } else {
            test_blob_array(&bb, &meshes[i].blendshape_targets, nullptr, 0, "BlendshapeTarget", sizeof(BlendshapeTarget));
        }
        for (u32 j = 0; j < k; ++j) {
            // The source is always enc[0], not enc[j]; changing this would make submeshes of one
            // mesh differ in geometry.
            const TestEncoded& e = enc[0];
            // The fixture's encoded blob starts with a SubMeshBlobAsset, so its header fields are
            // read straight from the first words; the streams are copied separately below.
            const SubMeshBlobAsset* src = (const SubMeshBlobAsset*)e.blob.words.data();
            sm[j].index_format = src->index_format;
            sm[j].index_count = src->index_count;
            sm[j].vertex_count = src->vertex_count;
            sm[j].aabb_min = src->aabb_min;
            sm[j].aabb_max = src->aabb_max;
            sm[j].uv_min = src->uv_min;
            sm[j].uv_extent = src->uv_extent;
            sm[j].flags = src->flags;
            const u32 ib = (u32)e.index_stream.size(), vb = (u32)e.vertex_stream.size();
            u8* idx = (u8*)blob_builder_alloc(&bb, ib, 4, nullptr);
            memcpy(idx, e.index_stream.data(), ib);
            test_blob_array(&bb, &sm[j].compressed_indices, idx, ib, "u8", 1);
            u8* vtx = (u8*)blob_builder_alloc(&bb, vb, 4, nullptr);
            memcpy(vtx, e.vertex_stream.data(), vb);
            test_blob_array(&bb, &sm[j].compressed_vertices, vtx, vb, "u8", 1);
            // A null name in the description leaves this submesh without a name string.
            if (s.meshes[i][j]) blob_builder_string(&bb, &sm[j].name, s.meshes[i][j], (u32)strlen(s.meshes[i][j]));
        }
    }
    const u32 joints = (u32)s.joints.size();
    JointBlobAsset* jb = joints ? (JointBlobAsset*)blob_builder_alloc(&bb, joints * (u32)sizeof(JointBlobAsset), 8, nullptr) : nullptr;
    test_blob_array(&bb, &m->joints, jb, joints * MODEL_JOINT_BLOB_SIZE, "JointBlobAsset", MODEL_JOINT_BLOB_SIZE);
    StringBlob* names = joints ? (StringBlob*)blob_builder_alloc(&bb, joints * (u32)sizeof(StringBlob), 8, nullptr) : nullptr;
    test_blob_array(&bb, &m->joint_names, names, joints * (u32)sizeof(StringBlob), "StringBlob", sizeof(StringBlob));
    u32* order = joints ? (u32*)blob_builder_alloc(&bb, joints * 4, 4, nullptr) : nullptr;
    test_blob_array(&bb, &m->joint_order, order, joints * 4, "u32", 4);
    for (u32 i = 0; i < joints; ++i) {
        jb[i].inverse_bind_matrix = mat4_identity();
        // Joints form a single chain in listed order: for {"hip", "spine", "head"} the parents are
        // -1, 0 and 1, joint_order is 0, 1, 2, and every joint has an empty children array and an
        // identity inverse bind matrix.
        jb[i].parent_index = (i32)i - 1;
        test_blob_array(&bb, &jb[i].children, nullptr, 0, "u32", 4);
        blob_builder_string(&bb, &names[i], s.joints[i].c_str(), (u32)s.joints[i].size());
        order[i] = i;
    }
    SkinBindBlobAsset* binds =
        s.skin_binds ? (SkinBindBlobAsset*)blob_builder_alloc(&bb, s.skin_binds * MODEL_SKIN_BIND_BLOB_SIZE, 8, nullptr) : nullptr;
    for (u32 i = 0; i < s.skin_binds; ++i) binds[i].inverse_bind_matrix = mat4_identity();
    test_blob_array(&bb, &m->skin_binds, binds, s.skin_binds * MODEL_SKIN_BIND_BLOB_SIZE, "SkinBindBlobAsset",
                    MODEL_SKIN_BIND_BLOB_SIZE);
    const u32 nodes = (u32)s.nodes.size();
    ModelNodeBlobAsset* nb = nodes ? (ModelNodeBlobAsset*)blob_builder_alloc(&bb, nodes * (u32)sizeof(ModelNodeBlobAsset), 8, nullptr) : nullptr;
    test_blob_array(&bb, &m->nodes, nb, nodes * (u32)sizeof(ModelNodeBlobAsset), "ModelNodeBlobAsset", sizeof(ModelNodeBlobAsset));
    for (u32 i = 0; i < nodes; ++i) {
        if (s.nodes[i].name) blob_builder_string(&bb, &nb[i].name, s.nodes[i].name, (u32)strlen(s.nodes[i].name));
        nb[i].parent = -1;
        nb[i].flags = s.nodes[i].flags;
        nb[i].local_position = nb[i].model_position = s.nodes[i].position;
        nb[i].local_rotation = nb[i].model_rotation = quat_identity();
        nb[i].local_scale = nb[i].model_scale = v3{1, 1, 1};
    }
    u32 size = 0;
    // The finished blob is allocated from a; it is copied out and freed right away, so nothing
    // built here outlives the call.
    void* blob = blob_builder_finish(&bb, &m->header, "ModelBlobAsset", &size, a);
    blob_builder_close(&bb);
    std::vector<u8> out((u8*)blob, (u8*)blob + size);
    allocator_free(a, blob);
    return out;
}

struct EcsRendererTest : ModelFixture {
    // The function-local counter gives every call a distinct path across all tests in the process,
    // so two identical descriptions still register two separate assets with different handles.
    u64 add_ecsr_model(const EcsrModelDesc& s) {
        static u32 next = 0;
        const std::string path = "ecsr/model" + std::to_string(next++) + ".kxa";
        std::vector<u8> bytes = ecsr_model_blob(s, &alloc);
        return add_blob(path.c_str(), bytes.data(), (u32)bytes.size(), "ModelBlobAsset");
    }
    // The reference carries the FNV-1a hash of the type name; material references pass
    // "MaterialBlobAsset" instead of the default.
    static BlobAssetRef ref_to(u64 handle, const char* type = "ModelBlobAsset") {
        BlobAssetRef ref = {};
        ref.handle = handle;
        ref.typehash = fnv1a32_cstr(type);
        return ref;
    }

    // The bridge over a fresh renderer, the transform module and the shared asset system.
    RendererState* world_init(EcsWorld* w, const RendererInitDesc& d = RendererInitDesc{}) {
        // The asset system must be registered as a world resource before the transform module and
        // the bridge are initialised.
        ecs_resource_set(w, ecs_resource_register(w, "AssetSystem"), assets);
        ecs_transform_init(w, nullptr);
        RendererState* made = ecs_renderer_init(w, &d);
        // Each renderer made here is recorded in the fixture's renderers list.
        renderers.push_back(made);
        return made;
    }

    // One frame: transforms, the bridge's two lists and one flush, on every lane.
    static void frame(EcsWorld* w, f32 dt = 1.0f / 60.0f) {
        // The first barrier makes lane 0's edits between frames visible before any lane runs
        // systems; the second keeps every lane out of the flush until all have finished both
        // lists.
        ecs_test_barrier();
        // Transforms are computed on lane 0 alone, before the bridge's lists read them.
        if (tctx_get()->lane == 0) ecs_transform_run(w);
        ecs_renderer_systems_first(w);
        ecs_renderer_systems_second(w);
        ecs_test_barrier();
        ecs_flush_dt(w, dt);
    }
};

// Wraps a world's bridge heap to count what goes back to it.
struct EcsrCountingHeap {
    Allocator inner = {};
    u32 frees = 0;
    // Only fresh allocations are refused while this is set; reallocations and frees still pass
    // through to the inner heap.
    b32 exhausted = 0;  // every allocation fails while set
    static void* alloc_fn(void* u, u64 size, u64 align, b32 zero) {
        EcsrCountingHeap* h = (EcsrCountingHeap*)u;
        if (h->exhausted) return nullptr;
        return h->inner.alloc(h->inner.user, size, align, zero);
    }
    static void* realloc_fn(void* u, void* p, u64 size, b32 zero) {
        EcsrCountingHeap* h = (EcsrCountingHeap*)u;
        return h->inner.realloc(h->inner.user, p, size, zero);
    }
    static void free_fn(void* u, void* p) {
        EcsrCountingHeap* h = (EcsrCountingHeap*)u;
        // Null frees are forwarded but not counted, so frees counts only real returns.
        if (p) ++h->frees;
        h->inner.free(h->inner.user, p);
    }
    // Patches the world's "EcsRendererAlloc" allocator in place after saving a copy as inner; user
    // then points at this object, so the heap must stay alive while the world can allocate through
    // it.
    void install(EcsWorld* w) {
        Allocator* a = (Allocator*)ecs_resource_get(w, ecs_resource_find(w, "EcsRendererAlloc"));
        inner = *a;
        a->alloc = alloc_fn;
        a->realloc = realloc_fn;
        a->free = free_fn;
        a->user = this;
    }
};

// A transform at p with rotation q and scale 1.
inline WorldTransform ecsr_transform(v3 p = v3{0, 0, 0}, quat q = quat{0, 0, 0, 1}) { return WorldTransform{p, q, v3{1, 1, 1}}; }

// Entities of a world that carry a component.
inline u32 ecsr_count_with(EcsWorld* w, u64 id) { return (u32)ecs_component_count(w, id); }

// A visible entity at the origin whose EcsModelRef names the model asset (with local and world
// transforms), as scenes make them.
inline EcsEntity ecsr_model_entity(EcsWorld* w, u64 asset) {
    const EcsRendererIds* ids = ecs_renderer_ids(w);
    const EcsEntity e = ecs_entity_new(w);
    const WorldTransform t = ecsr_transform();
    // Local and world transforms start equal, so the transform module has nothing to move on the
    // first frame.
    const LocalTransform l = {t.position, t.rotation, t.scale};
    ecs_set(w, e, ids->local_transform, &l);
    ecs_set(w, e, ids->world_transform, &t);
    // The visibility test shows the third field is the sort priority; {1, 1, 0} is the shown state
    // the tests start from.
    const EcsVisibility v = {1, 1, 0};
    ecs_set(w, e, ids->visibility, &v);
    EcsModelRef ref = {};
    ref.model = EcsRendererTest::ref_to(asset);
    ecs_set(w, e, ids->model_ref, &ref);
    return e;
}
