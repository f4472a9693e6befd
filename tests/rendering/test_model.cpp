// Models from cooked assets: the upload and its cache, the records it makes, malformed content
// refused whole, release, and the lookups by asset.
#include <gtest/gtest.h>

#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/renderer.h"
#include "model_test_support.h"
#include "test_support.h"

namespace {

// Tests model upload from cooked assets. Most tests build a model description, register it with
// add_model, call upload_model_asset, then inspect the records through renderer_model_data and
// renderer_submesh_data. Upload caches one model per asset, so a repeated upload and
// renderer_model_from_asset give back the same handle and create no extra submeshes. A malformed
// or out-of-bounds blob returns handle 0 and logs an error, and leaves behind no model, submesh or
// cache entry. Releasing a model, or running the unload hook, clears the cache entry, so old
// handles go stale and a later upload returns a new handle.
struct Models : ModelFixture {};

TEST_F(Models, UploadIsOncePerAssetAndBuildsTheRecords) {
    TestModelDesc s;
    // Two meshes: the first holds two submeshes, built from test geometry 0 with no material
    // reference and geometry 1 with an empty path; the second holds one. That makes three
    // submeshes in all.
    s.meshes = {{{{0, nullptr}, {1, ""}}}, {{{0, nullptr}}}};
    u64 asset = add_model(s);
    ASSERT_NE(asset, 0u);
    RendererModelHandle h = upload_model_asset(r, assets, asset, 0);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(submesh_count(), 3u);
    // A second upload with another final argument still returns the cached handle rather than
    // building again.
    EXPECT_EQ(upload_model_asset(r, assets, asset, 1), h);
    EXPECT_EQ(renderer_model_from_asset(r, assets, asset), h);
    EXPECT_EQ(submesh_count(), 3u) << "a second upload makes no second set of submeshes";

    RendererModel* m = renderer_model_data(r, h);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->meshes.count, 2u);
    // Submesh handles are kept as u64 values in each mesh's dynamic array and resolved through
    // renderer_submesh_data.
    RendererMesh* mesh0 = DYN_ARRAY_AT(RendererMesh, &m->meshes, 0);
    EXPECT_EQ(mesh0->submeshes.count, 2u);
    EXPECT_FALSE(mesh0->skinned);
    // -1 marks a mesh that is not attached to a joint.
    EXPECT_EQ(mesh0->attach_joint, -1);
    // The attach matrix is compared byte for byte with the one in the description.
    EXPECT_EQ(memcmp(&mesh0->attach_local, &s.meshes[0].attach_local, sizeof(mat4)), 0);
    // Bounds: the union of submeshes 0 (x from -1) and 1 (x from -2, y to 3).
    EXPECT_EQ(m->bounds.min.x, -2.0f);
    EXPECT_EQ(m->bounds.max.y, 3.0f);
    EXPECT_EQ(m->bounds.max.z, 3.0f);
    EXPECT_FALSE(m->has_skeleton);
    EXPECT_EQ(m->skin_matrix_count, 0u);
    for (u32 i = 0; i < 2; ++i) {
        RendererSubmesh* sm = renderer_submesh_data(r, *DYN_ARRAY_AT(u64, &mesh0->submeshes, i));
        ASSERT_NE(sm, nullptr);
        EXPECT_EQ(sm->material, r->materials->standard_static)
            << "no reference or an empty path: the default static material";
        // Submesh i of the first mesh came from test geometry i, so its index count must equal
        // that geometry's stored index list.
        EXPECT_EQ(sm->geometry.index_count, (u32)test_model_submeshes()[i].stored.size());
    }
    // renderer_model_for_asset only reads the cache, and matches_asset checks the handle against
    // the asset it came from.
    EXPECT_EQ(renderer_model_for_asset(r, asset), h);
    EXPECT_TRUE(renderer_model_matches_asset(r, h, asset));
}

TEST_F(Models, SubmeshesNamingOneMaterialAssetShareItsMaterial) {
    u64 material = add_material("materials/rock.kxa");
    ASSERT_NE(material, 0u);
    TestModelDesc s;
    // Three submeshes: two name the same resident material asset and the third names a path with
    // no loaded asset.
    s.meshes = {{{{0, "materials/rock.kxa"}, {1, "materials/rock.kxa"}, {0, "materials/absent.kxa"}}}};
    u64 asset = add_model(s);
    // The loader fills the runtime handles of resolved references; the absent one stays 0.
    ModelBlobAsset* blob = (ModelBlobAsset*)asset_get_blob(assets, asset);
    // BlobArray offsets are relative to the address of the array field itself, so each element is
    // found at the field address plus its offset; submeshes are found the same way.
    MeshBlobAsset* mesh = (MeshBlobAsset*)((u8*)&blob->meshes + blob->meshes.offset);
    SubMeshBlobAsset* sm = (SubMeshBlobAsset*)((u8*)&mesh->submeshes + mesh->submeshes.offset);
    // Only the first two references are resolved, which leaves the third reference's handle at 0.
    sm[0].material.handle = sm[1].material.handle = material;
    RendererModelHandle h = upload_model_asset(r, assets, asset, 0);
    ASSERT_NE(h, 0u);
    RendererMesh* m = DYN_ARRAY_AT(RendererMesh, &renderer_model_data(r, h)->meshes, 0);
    RendererMaterialHandle first = renderer_submesh_data(r, *DYN_ARRAY_AT(u64, &m->submeshes, 0))->material;
    EXPECT_NE(first, r->materials->standard_static);
    EXPECT_NE(renderer_material_shader(r, first), nullptr);
    // Both references to one material asset resolve to the same material record.
    EXPECT_EQ(renderer_submesh_data(r, *DYN_ARRAY_AT(u64, &m->submeshes, 1))->material, first);
    EXPECT_EQ(renderer_submesh_data(r, *DYN_ARRAY_AT(u64, &m->submeshes, 2))->material, r->materials->standard_static)
        << "a material asset that is not resident gives the default";
    EXPECT_EQ(renderer_material_for_asset(r, material), first);
    // The slot count is recorded so the test can show that a second upload makes no new material
    // slot.
    const u32 slots = r->materials->slots.count;
    // Releasing the model keeps its material, so the next upload can look it up again.
    renderer_release_model(r, h);
    h = upload_model_asset(r, assets, asset, 0);
    EXPECT_EQ(r->materials->slots.count, slots) << "a new upload finds the material made before";
}

TEST_F(Models, SkeletonCountsAndAttachments) {
    // In each case, the mesh's second field holds the attach joint plus one, with 0 meaning none,
    // so 1 gives joint 0 and 3 gives joint 2. The expected skin matrix count is joints plus skin
    // binds: 10 + 4 = 14 and 2 + 1 = 3.
    struct Case {
        u32 joints, binds;
        std::vector<TestMeshDesc> meshes;
        b32 skeleton;
        u32 matrices, attached;
        i32 joint;
    } cases[] = {
        {10, 4, {{{{0}}}}, 1, 14, 0, -1},
        {0, 0, {}, 0, 0, 0, -1},
        {3, 0, {{{{0}}, 1}}, 1, 3, 1, 0},
        {3, 0, {{{{1}}, 3}}, 1, 3, 1, 2},
        {2, 1, {{{{2}, {2}}}}, 1, 3, 0, -1},
    };
    for (const Case& c : cases) {
        TestModelDesc s;
        s.joints = c.joints;
        s.skin_binds = c.binds;
        s.meshes = c.meshes;
        // A translation of 5 goes into the first mesh's attach matrix, so the test can see whether
        // the matrix is kept; it is kept only for joint-attached meshes.
        if (!s.meshes.empty()) s.meshes[0].attach_local.m[12] = 5.0f;
        // A handle of 0 here would fail the assertion on the model data below.
        RendererModelHandle h = upload_model_asset(r, assets, add_model(s), 1);
        RendererModel* m = renderer_model_data(r, h);
        ASSERT_NE(m, nullptr) << c.joints;
        EXPECT_EQ(m->has_skeleton, c.skeleton);
        EXPECT_EQ(m->skin_matrix_count, c.matrices);
        EXPECT_EQ(m->attached_mesh_count, c.attached);
        if (s.meshes.empty()) {
            // A model with no meshes leaves its bounds at the empty values, with min at the
            // largest float and max at its negation.
            EXPECT_EQ(m->bounds.min.x, 3.4028235e38f);
            EXPECT_EQ(m->bounds.max.x, -3.4028235e38f);
            continue;
        }
        RendererMesh* mesh = DYN_ARRAY_AT(RendererMesh, &m->meshes, 0);
        EXPECT_EQ(mesh->attach_joint, c.joint);
        EXPECT_EQ(mesh->attach_local.m[12], c.joint >= 0 ? 5.0f : 0.0f) << "a mesh without attachment keeps the identity";
        // Encoding 2 is the skinned test geometry, so a mesh is expected to be skinned exactly
        // when its first submesh uses it.
        EXPECT_EQ(mesh->skinned, s.meshes[0].submeshes[0].encoded == 2);
    }
}

// Cooked content that does not hold together is refused whole: an error naming the asset, handle
// 0, nothing made, and nothing cached.
TEST_F(Models, MalformedModelsAreRefusedWithoutSideEffects) {
    struct Case {
        const char* what;
        TestModelDesc model;
    };
    std::vector<Case> cases;
    auto add = [&](const char* what, TestModelDesc s) { cases.push_back({what, s}); };
    TestModelDesc s;
    // Encodings 0 and 2 within one mesh mix a static submesh with a skinned one.
    s.meshes = {{{{0}, {2}}}};
    s.joints = 2;
    add("a mesh mixes skinned and static submeshes", s);
    s = {};
    s.meshes = {{{{2}}}};
    add("a skinned mesh without a skeleton", s);
    s = {};
    s.joints = 2;
    // A stored value of 3 asks for joint 2, but only joints 0 and 1 exist.
    s.meshes = {{{{0}}, 3}};
    add("an attach joint out of range (mesh, joint)", s);
    s = {};
    s.joints = 2;
    // A stored value of 1 attaches the mesh to joint 0 even though its submesh uses skinned
    // encoding 2.
    s.meshes = {{{{2}}, 1}};
    add("a mesh both skinned and joint-attached", s);
    s = {};
    // The third field sets the reference's type hash to a texture type while it sits in a material
    // slot.
    s.meshes = {{{{0, "materials/rock.kxa", fnv1a32_cstr("TextureBlobAsset")}}}};
    add("material reference of another type", s);
    s = {};
    s.meshes = {{{{0}}}};
    // An oversized element size and extra bytes after the array both produce the same "mesh array"
    // reason.
    s.mesh_elem_size = 100;
    add("mesh array", s);
    s = {};
    s.meshes = {{{{0}}}};
    s.mesh_array_extra_bytes = 4;
    add("mesh array", s);

    for (const Case& c : cases) {
        u64 asset = add_model(c.model);
        std::string path = asset_get_path(assets, asset);
        LogCapture log;
        EXPECT_EQ(upload_model_asset(r, assets, asset, 1), 0u) << c.what;
        ASSERT_GE(log.count, 1u) << c.what;
        // Only the last message is checked; it must carry the asset's path and the case's reason
        // after the fixed prefix.
        std::string line = log.messages[log.count - 1];
        EXPECT_NE(line.find("upload_model_asset: '" + path + "' is malformed: " + c.what), std::string::npos) << line;
        // Nothing may be left from the refused upload: no submeshes, no model slots and no cache
        // entry.
        EXPECT_EQ(submesh_count(), 0u) << c.what;
        EXPECT_EQ(r->models->models.count, 0u) << c.what;
        EXPECT_EQ(renderer_model_for_asset(r, asset), 0u) << c.what;
    }
}

TEST_F(Models, ArraysOutsideTheBlobAreRefused) {
    TestModelDesc s;
    s.meshes = {{{{0}}}};
    u64 asset = add_model(s);
    ModelBlobAsset* blob = (ModelBlobAsset*)asset_get_blob(assets, asset);
    struct Case {
        BlobArray* array;
        i32 offset;
    } cases[] = {
        {&blob->meshes, 1 << 20},
        {&blob->meshes, -4096},
    };
    for (const Case& c : cases) {
        // The array is restored after each case, so the next case and the checks below start from
        // a valid blob.
        BlobArray saved = *c.array;
        c.array->offset = c.offset;
        LogCapture log;
        EXPECT_EQ(upload_model_asset(r, assets, asset, 1), 0u);
        // Each refusal logs exactly one line.
        EXPECT_EQ(log.count, 1u);
        *c.array = saved;
    }
    MeshBlobAsset* mesh = (MeshBlobAsset*)((u8*)&blob->meshes + blob->meshes.offset);
    SubMeshBlobAsset* sm = (SubMeshBlobAsset*)((u8*)&mesh->submeshes + mesh->submeshes.offset);
    // Growing the first submesh's vertex stream by 65536 bytes makes it reach past the end of the
    // blob.
    sm->compressed_vertices.size += 1u << 16;
    EXPECT_EQ(upload_model_asset(r, assets, asset, 1), 0u) << "a vertex stream reaching past the blob";
    sm->compressed_vertices.size -= 1u << 16;
    // Once the size is restored the upload succeeds, so none of the refusals left a cached failure
    // behind.
    EXPECT_NE(upload_model_asset(r, assets, asset, 1), 0u);
}

TEST_F(Models, ReleaseMakesTheHandleStaleAndAllowsANewUpload) {
    TestModelDesc s;
    s.meshes = {{{{0}, {1}}}};
    u64 asset = add_model(s);
    // The same description is registered twice, giving two separate assets of two submeshes each,
    // four in all.
    u64 other = add_model(s);
    RendererModelHandle h = upload_model_asset(r, assets, asset, 1);
    RendererModelHandle kept = upload_model_asset(r, assets, other, 1);
    EXPECT_EQ(submesh_count(), 4u);
    RendererSubmeshHandle first = *DYN_ARRAY_AT(u64, &DYN_ARRAY_AT(RendererMesh, &renderer_model_data(r, h)->meshes, 0)->submeshes, 0);

    renderer_release_model(r, h);
    EXPECT_EQ(renderer_model_data(r, h), nullptr);
    EXPECT_EQ(renderer_submesh_data(r, first), nullptr);
    // Only the released model's two submeshes are freed.
    EXPECT_EQ(submesh_count(), 2u);
    EXPECT_EQ(renderer_model_for_asset(r, asset), 0u);
    EXPECT_FALSE(renderer_model_matches_asset(r, h, asset));
    EXPECT_EQ(renderer_model_for_asset(r, other), kept) << "the other model stays cached";
    renderer_release_model(r, h);  // stale: nothing

    RendererModelHandle again = upload_model_asset(r, assets, asset, 1);
    ASSERT_NE(again, 0u);
    // The new upload is given a handle that differs from the stale one.
    EXPECT_NE(again, h);
    EXPECT_EQ(renderer_model_for_asset(r, asset), again);
    EXPECT_EQ(submesh_count(), 4u);

    // The unload hook takes the asset store first and the renderer last.
    renderer_on_model_asset_unload(assets, asset, r);
    EXPECT_EQ(renderer_model_data(r, again), nullptr) << "the unload hook releases the asset's model";
    EXPECT_EQ(renderer_model_for_asset(r, asset), 0u);
    EXPECT_NE(renderer_model_data(r, kept), nullptr);
}

TEST_F(Models, LookupsAnswerZeroForHandlesTheyDoNotKnow) {
    TestModelDesc s;
    s.meshes = {{{{0}}}};
    u64 asset = add_model(s);
    RendererModelHandle h = upload_model_asset(r, assets, asset, 1);
    // Adding 2 << 32 changes only the high 32 bits, the generation half of the handle, and keeps
    // the slot.
    const u64 stale_generation = h + (2ull << 32);
    // The handles tried are zero, a wrong generation, and a slot past the cache's capacity with
    // generation 1.
    for (u64 bad : {(u64)0, stale_generation, (u64)r->models->models.capacity + 5 + ((u64)1 << 32)}) {
        EXPECT_EQ(renderer_model_data(r, bad), nullptr) << bad;
        EXPECT_EQ(renderer_submesh_data(r, bad), nullptr) << bad;
    }
    EXPECT_EQ(renderer_model_for_asset(r, asset + (2ull << 32)), 0u) << "another generation of the asset's slot";
    EXPECT_EQ(renderer_model_for_asset(r, 5000), 0u) << "a slot beyond the cache";
    // h + 1 points at the neighbouring slot, so the handle does not match the asset.
    EXPECT_FALSE(renderer_model_matches_asset(r, h + 1, asset));
}

TEST_F(Models, UploadingAnAssetThatIsNotResidentIsFatal) {
    // The asset id names no resident asset, so the upload asserts instead of returning 0.
    EXPECT_DEATH(upload_model_asset(r, assets, 0x0000000100000777ull, 1),
                 rx("assert triggered: renderer: upload_model_asset '<unknown model asset>' is not loaded \xE2\x80\x94 a model "
                    "asset must be resident before it is uploaded"));
}

}  // namespace
