// Helpers of the model, instance and LOD tests: cooked model blobs written with the blob builder
// from small descriptions, and a renderer with its model state over a real asset system whose
// model assets are registered from memory.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/assets/asset_embedded.h"
#include "engine/assets/asset_system.h"
#include "engine/assets/material_blob.h"
#include "engine/assets/shader_variant_blob.h"
#include "engine/rendering/models/renderer_model.h"
#include "lib/allocator_tlsf.h"
#include "lib/blob_builder.h"
#include "lib/lane_test_harness.h"
#include "mesh_test_support.h"
#include "renderer_test_support.h"

// Describes one submesh of a test mesh: `encoded` indexes the vector from test_model_submeshes, so
// only 0, 1 or 2 are valid, and test_model_blob copies that submesh's header fields and stream
// bytes into the model blob.
struct TestSubmeshDesc {
    u32 encoded = 0;                // which of the fixture's encoded submeshes
    const char* material = nullptr; // path of the material reference; null: none
    u32 material_typehash = 0;      // 0: that of "MaterialBlobAsset"
};

// attach_joint_plus_one and attach_local are copied into the MeshBlobAsset unchanged; each
// blendshape target gets an empty submesh array.
struct TestMeshDesc {
    std::vector<TestSubmeshDesc> submeshes;
    u32 attach_joint_plus_one = 0;
    mat4 attach_local = mat4_identity();
    u32 blendshape_targets = 0;  // targets that displace no vertex (the set still has their weights)
};

// joints and skin_binds only size arrays of MODEL_JOINT_BLOB_SIZE and MODEL_SKIN_BIND_BLOB_SIZE
// elements; test_model_blob writes none of their contents.
struct TestModelDesc {
    std::vector<TestMeshDesc> meshes;
    u32 joints = 0;
    u32 skin_binds = 0;
    u32 mesh_elem_size = sizeof(MeshBlobAsset);  // a wrong size makes a malformed array
    u32 mesh_array_extra_bytes = 0;               // a partial element
};

// Unlike test_set_array, this registers the offset with the builder so that finish can resolve it.
// For an empty array no pointer is registered, and the offset keeps whatever the record already
// held.
inline void test_blob_array(BlobBuilder* bb, BlobArray* a, const void* target, u32 size, const char* type, u32 type_size) {
    if (size) blob_builder_set_ptr(bb, &a->offset, target);
    a->size = size;
    a->type_size = type_size;
    a->typehash = fnv1a32_cstr(type);
}

// Encoded submeshes: 0 and 1 static, 2 skinned.
inline const std::vector<TestEncoded>& test_model_submeshes() {
    // Built once per binary and shared by every test. Submesh i has n = 24 + 8i vertices and n
    // triangles, with index seed i and attribute seed 40 + i. For i = 2 the header box is (-3, -2,
    // -3) to (1, 4, 3).
    static std::vector<TestEncoded> encoded = [] {
        std::vector<TestEncoded> out;
        const u32 flags[] = {0, SUBMESH_FLAG_UV1, SUBMESH_FLAG_SKINNED};
        for (u32 i = 0; i < 3; ++i) {
            u32 n = 24 + 8 * i;
            TestMesh m = test_random_mesh(n, test_mixed_indices(n, n, i), flags[i], 40 + i);
            m.aabb_min = v3{-1.0f - (f32)i, -2.0f, -3.0f};
            m.aabb_max = v3{1.0f, 2.0f + (f32)i, 3.0f};
            out.push_back(test_encode_mesh(m));
        }
        return out;
    }();
    return encoded;
}

inline std::vector<u8> test_model_blob(const TestModelDesc& s, Allocator* a) {
    const std::vector<TestEncoded>& enc = test_model_submeshes();
    // The builder works in the thread's scratch arena. Only the finished image is allocated from
    // `a`, and it is freed once it has been copied into the returned vector.
    Arena* scratch = tctx_scratch(a);
    BlobBuilder bb;
    blob_builder_open(&bb, scratch, 0);
    ModelBlobAsset* m = (ModelBlobAsset*)blob_builder_alloc(&bb, sizeof(ModelBlobAsset), 16, nullptr);
    m->header.magic = BLOB_ASSET_MAGIC;
    m->header.version = BLOB_ASSET_VERSION;
    m->armature_scale = 1.0f;
    const u32 n = (u32)s.meshes.size();
    // The array size counts elements at the declared size plus the extra bytes. For example, 2
    // meshes of 8 bytes with 3 extra bytes give 19 bytes.
    u32 mesh_bytes = n * s.mesh_elem_size + s.mesh_array_extra_bytes;
    u8* mesh_data = mesh_bytes ? (u8*)blob_builder_alloc(&bb, mesh_bytes, 8, nullptr) : nullptr;
    test_blob_array(&bb, &m->meshes, mesh_data, mesh_bytes, "MeshBlobAsset", s.mesh_elem_size);
    // The records are filled only when the declared element size can hold a MeshBlobAsset. With a
    // smaller size the array's bytes are left unwritten.
    for (u32 i = 0; i < n && s.mesh_elem_size >= sizeof(MeshBlobAsset); ++i) {
        const TestMeshDesc& ms = s.meshes[i];
        MeshBlobAsset* mesh = (MeshBlobAsset*)(mesh_data + (u64)i * s.mesh_elem_size);
        mesh->attach_joint_plus_one = ms.attach_joint_plus_one;
        mesh->attach_local = ms.attach_local;
        if (ms.blendshape_targets) {
            const u32 bytes = ms.blendshape_targets * (u32)sizeof(BlendshapeTarget);
            BlendshapeTarget* t = (BlendshapeTarget*)blob_builder_alloc(&bb, bytes, 8, nullptr);
            for (u32 j = 0; j < ms.blendshape_targets; ++j)
                test_blob_array(&bb, &t[j].submeshes, nullptr, 0, "BlendshapeTargetSubmesh", sizeof(BlendshapeTargetSubmesh));
            test_blob_array(&bb, &mesh->blendshape_targets, t, bytes, "BlendshapeTarget", sizeof(BlendshapeTarget));
        }
        const u32 k = (u32)ms.submeshes.size();
        SubMeshBlobAsset* sm = k ? (SubMeshBlobAsset*)blob_builder_alloc(&bb, k * sizeof(SubMeshBlobAsset), 8, nullptr) : nullptr;
        test_blob_array(&bb, &mesh->submeshes, sm, k * (u32)sizeof(SubMeshBlobAsset), "SubMeshBlobAsset", sizeof(SubMeshBlobAsset));
        for (u32 j = 0; j < k; ++j) {
            const TestSubmeshDesc& ss = ms.submeshes[j];
            const TestEncoded& e = enc[ss.encoded];
            // The copy exists because TestSubmeshBlob::get is non-const and `e` is a const
            // reference; the header fields are read from the copy.
            TestEncoded copy = e;
            const SubMeshBlobAsset* src = copy.blob.get();
            sm[j].index_format = src->index_format;
            sm[j].index_count = src->index_count;
            sm[j].vertex_count = src->vertex_count;
            sm[j].aabb_min = src->aabb_min;
            sm[j].aabb_max = src->aabb_max;
            sm[j].uv_min = src->uv_min;
            sm[j].uv_extent = src->uv_extent;
            sm[j].flags = src->flags;
            // Both streams are copied into the builder with 4-byte alignment. An empty stream gets
            // no allocation and ends up as an empty array.
            u32 ib = (u32)e.index_stream.size(), vb = (u32)e.vertex_stream.size();
            u8* idx = ib ? (u8*)blob_builder_alloc(&bb, ib, 4, nullptr) : nullptr;
            if (ib) memcpy(idx, e.index_stream.data(), ib);
            test_blob_array(&bb, &sm[j].compressed_indices, idx, ib, "u8", 1);
            u8* vtx = vb ? (u8*)blob_builder_alloc(&bb, vb, 4, nullptr) : nullptr;
            if (vb) memcpy(vtx, e.vertex_stream.data(), vb);
            test_blob_array(&bb, &sm[j].compressed_vertices, vtx, vb, "u8", 1);
            if (ss.material) {
                blob_builder_string(&bb, &sm[j].material.path, ss.material, (u32)strlen(ss.material));
                sm[j].material.type_size = 200;
                // A zero typehash in the description falls back to the hash of
                // "MaterialBlobAsset"; any other value is stored as given, so a test can supply a
                // mismatched type.
                sm[j].material.typehash = ss.material_typehash ? ss.material_typehash : fnv1a32_cstr("MaterialBlobAsset");
            }
        }
    }
    u8* joints = s.joints ? (u8*)blob_builder_alloc(&bb, s.joints * MODEL_JOINT_BLOB_SIZE, 8, nullptr) : nullptr;
    test_blob_array(&bb, &m->joints, joints, s.joints * MODEL_JOINT_BLOB_SIZE, "JointBlobAsset", MODEL_JOINT_BLOB_SIZE);
    u8* binds = s.skin_binds ? (u8*)blob_builder_alloc(&bb, s.skin_binds * MODEL_SKIN_BIND_BLOB_SIZE, 8, nullptr) : nullptr;
    test_blob_array(&bb, &m->skin_binds, binds, s.skin_binds * MODEL_SKIN_BIND_BLOB_SIZE, "SkinBindBlobAsset",
                    MODEL_SKIN_BIND_BLOB_SIZE);
    u32 size = 0;
    // finish stamps the header with the type name and returns the image size in `size`; the image
    // is allocated from `a`.
    void* blob = blob_builder_finish(&bb, &m->header, "ModelBlobAsset", &size, a);
    blob_builder_close(&bb);
    std::vector<u8> out((u8*)blob, (u8*)blob + size);
    allocator_free(a, blob);
    return out;
}

// A renderer with models over a geometry pool, and an asset system for the model blobs.
struct ModelFixture : RendererFixture {
    // The heap, allocator and renderer are per test, while `assets` points at the one asset system
    // shared by the binary.
    LaneTestSolo solo;
    TlsfAllocator* heap = nullptr;
    Allocator alloc = {};
    AssetSystem* assets = nullptr;
    RendererState* r = nullptr;

    void SetUp() override {
        RendererFixture::SetUp();
        // A 32 MB TLSF heap backs `alloc`, which the blob helpers use for their finished images.
        heap = tlsf_create(KX_MB(32), KX_KB(64));
        allocator_from_tlsf(&alloc, heap);
        // One asset system for the whole binary: an asset system holds OS objects (threads, locks)
        // that are never given back, and their pool is finite. Paths stay unique across tests.
        static AssetSystem* shared = [] {
            AssetSystemInitDesc d = {};
            d.skip_builtin = 1;
            d.heap_reserve = KX_MB(64);
            d.lane_heap_reserve = KX_MB(16);
            return asset_system_create(&d);
        }();
        assets = shared;
        // The renderer is made with a default RendererInitDesc after the device has been started
        // by the base SetUp.
        r = init();
    }
    // The base TearDown runs first, waiting for compiles and shutting down the renderers, before
    // the heap is destroyed.
    void TearDown() override {
        RendererFixture::TearDown();
        tlsf_destroy(heap);
    }
    // With no path given, a counter shared by all tests names the asset "models/m0.kxa",
    // "models/m1.kxa" and so on, keeping paths unique in the shared asset system. The bytes are
    // copied into the asset system's heap because the vector dies on return.
    u64 add_model(const TestModelDesc& s, std::string path = "") {
        static u32 next_path = 0;
        if (path.empty()) path = "models/m" + std::to_string(next_path++) + ".kxa";
        std::vector<u8> bytes = test_model_blob(s, &alloc);
        void* copy = allocator_alloc(&assets->heap, bytes.size(), 16, 0);
        memcpy(copy, bytes.data(), bytes.size());
        return asset_add_memory(assets, path.c_str(), copy, (u32)bytes.size(), "ModelBlobAsset");
    }
    // Reads the renderer model state's submesh count, so `r->models` must exist.
    u32 submesh_count() const { return r->models->submeshes.count; }

    // Copies the bytes into the asset system's heap and registers them under the path and type
    // name, returning the asset handle.
    u64 add_blob(const char* path, const void* bytes, u32 size, const char* type) {
        void* copy = allocator_alloc(&assets->heap, size, 16, 0);
        memcpy(copy, bytes, size);
        return asset_add_memory(assets, path, copy, size, type);
    }
    // Closes the builder it is given, so a builder must be reopened before it is reused.
    std::vector<u8> finish(BlobBuilder* b, BlobAssetHeader* header, const char* type) {
        u32 size = 0;
        void* image = blob_builder_finish(b, header, type, &size, &alloc);
        blob_builder_close(b);
        std::vector<u8> out((u8*)image, (u8*)image + size);
        allocator_free(&alloc, image);
        return out;
    }
    // A resident material asset drawn with the built-in static shader and an empty layout.
    u64 add_material(const char* path) {
        BlobBuilder b;
        blob_builder_open(&b, tctx_scratch(&alloc), 0);
        MaterialShaderBlobAsset* layout =
            (MaterialShaderBlobAsset*)blob_builder_alloc(&b, sizeof(MaterialShaderBlobAsset), 16, nullptr);
        // The layout asset is a bare MaterialShaderBlobAsset whose only field set here is a 4-byte
        // material data size.
        layout->material_data_size = 4;
        std::vector<u8> layout_bytes = finish(&b, &layout->header, "MaterialShaderBlobAsset");
        // The layout and variant assets take paths derived from the material path, e.g. "m.kxa"
        // gives "m.kxa.layout.kxa" and "m.kxa.variant.kxa". Each material path must therefore be
        // new to the shared asset system.
        std::string layout_path = std::string(path) + ".layout.kxa";
        u64 layout_asset = add_blob(layout_path.c_str(), layout_bytes.data(), (u32)layout_bytes.size(), "MaterialShaderBlobAsset");
        // The embedded forward variant of "standard_static" is registered as its own asset, with
        // the size taken from its header's asset_size.
        const ShaderVariantBlobAsset* v = (const ShaderVariantBlobAsset*)embedded_shader_find("standard_static", EMBEDDED_VARIANT_FORWARD);
        std::string variant_path = std::string(path) + ".variant.kxa";
        u64 variant = add_blob(variant_path.c_str(), v, (u32)v->header.asset_size, "ShaderVariantBlobAsset");
        // The builder was closed by finish, so it is opened again for the material record.
        blob_builder_open(&b, tctx_scratch(&alloc), 0);
        MaterialBlobAsset* m = (MaterialBlobAsset*)blob_builder_alloc(&b, sizeof(MaterialBlobAsset), 16, nullptr);
        // 16 is the length of "shaders/lit.glsl".
        blob_builder_string(&b, &m->shader_source.path, "shaders/lit.glsl", 16);
        // The material refers to the layout and variant through the handles returned when they
        // were registered above.
        m->material_shader_handle = layout_asset;
        m->variant_handle = variant;
        m->depth_test = 1;
        m->depth_write = 1;
        std::vector<u8> bytes = finish(&b, &m->header, "MaterialBlobAsset");
        return add_blob(path, bytes.data(), (u32)bytes.size(), "MaterialBlobAsset");
    }
};
