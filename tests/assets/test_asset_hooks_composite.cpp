// Dependencies of terrains, models, font families, scenes and effects: the fixed walk order, which
// references are listed, and that each finish hook stores handle k where list element k came from.
#include "engine/assets/asset_hooks.h"

#include <gtest/gtest.h>

#include "assets/hook_test_blobs.h"
#include "lib/reflect_test_support.h"
#include "test_support.h"

namespace {

// A sentinel written into every reference's handle. A reference that the finish hook must skip
// keeps this value.
const u64 kUntouched = 0xDEADBEEFCAFEF00Dull;
// Byte offset of the handle inside a BlobAssetRef, added to a reference's offset to read back what
// finish stored.
const u32 kHandleAt = offsetof(BlobAssetRef, handle);

// A reference at `at` with its path and a handle that the finish hook must overwrite or keep.
void ref(TestBlob& b, u32 at, const char* path) {
    // An empty path writes no string, so the reference keeps whatever path field the blob already
    // had. The handle is set to the sentinel in every case.
    if (path[0]) b.string(at, path);
    b.put<u64>(at + kHandleAt, kUntouched);
}

// Handles first, first + 1, …, so a stored handle minus first gives the list index it was paired
// with.
std::vector<AssetHandle> handles_from(u64 first, u32 count) {
    std::vector<AssetHandle> h;
    for (u32 i = 0; i < count; ++i) h.push_back(first + i);
    return h;
}

// Terrain: heightmap, one splatmap, two layers (albedo, normal, mask each), one grass type with
// an albedo, no density map and three LODs, the middle one a billboard.
struct TerrainFixture : TestBlob {
    // The heightmap reference is at root offset 56. The other members are set below to the
    // first-element offsets that array() returns for the fields at 100, 116 and 144.
    u32 heightmap = 56, splatmap, layers, grass, lods;
    TerrainFixture() : TestBlob(160) {
        ref(*this, heightmap, "/t/height");
        splatmap = array(100, 1, 24, "TerrainSplatmapBlob");
        ref(*this, splatmap, "/t/splat0");
        // Two 76-byte layer records, each holding three references 24 bytes apart: albedo at 0,
        // normal at 24 and mask at 48.
        layers = array(116, 2, 76, "TerrainLayerBlob");
        const char* paths[2][3] = {{"/t/albedo1", "/t/normal1", "/t/mask1"}, {"/t/albedo2", "/t/normal2", "/t/mask2"}};
        for (u32 i = 0; i < 2; ++i)
            for (u32 k = 0; k < 3; ++k) ref(*this, layers + i * 76 + k * 24, paths[i][k]);
        // One 116-byte grass type: albedo reference at 0, density-map reference at 24, and the LOD
        // array field at 100.
        grass = array(144, 1, 116, "TerrainGrassTypeBlob");
        ref(*this, grass, "/g/albedo");
        ref(*this, grass + 24, "");
        lods = array(grass + 100, 3, 72, "TerrainGrassLodBlob");
        const char* models[3] = {"/g/lod0", "/g/lod1", "/g/lod2"};
        for (u32 j = 0; j < 3; ++j) {
            ref(*this, lods + j * 72, models[j]);
            // The u32 at offset 24 of each 72-byte LOD is its billboard flag. Only LOD 1 sets it,
            // which is why /g/lod1 is absent from the expected list.
            put<u32>(lods + j * 72 + 24, j == 1);
        }
        finish("TerrainBlobAsset");
    }
};

TEST(TerrainDependencies, WalkOrderGroupsLayerTexturesByKindAndSkipsBillboards) {
    ArenaAllocator heap;
    TerrainFixture t;
    AssetDependencyList list = {};
    terrain_list_dependencies(&list, t.image, 0, 0, heap.get());
    // Layer textures are grouped by kind across layers (both albedos, then both normals, then both
    // masks). The grass albedo and the non-billboard LODs follow, and the empty density map is
    // absent.
    std::vector<std::string> expected = {"/t/height",  "/t/splat0",  "/t/albedo1", "/t/albedo2", "/t/normal1", "/t/normal2",
                                         "/t/mask1",   "/t/mask2",   "/g/albedo",  "/g/lod0",    "/g/lod2"};
    EXPECT_EQ(dependency_paths(list), expected);
    // Terrain entries are neither raw nor compressed and carry no type hash.
    for (u32 i = 0; i < list.count; ++i) {
        EXPECT_EQ(list.items[i].raw, 0u);
        EXPECT_EQ(list.items[i].typehash, 0u);
        EXPECT_EQ(list.items[i].compressed, 0u);
    }
    // Paths point into the blob, not at copies.
    EXPECT_GE((const u8*)list.items[0].path, (const u8*)t.image);
    EXPECT_LT((const u8*)list.items[0].path, (const u8*)t.image + t.bytes.size());

    std::vector<AssetHandle> h = handles_from(100, list.count);
    AssetFinishContext c = finish_context(t.image, h.data(), list.count);
    // The finish hook returns the image it patched in place.
    EXPECT_EQ(terrain_finish(&c), t.image);
    // where[k] is the reference that list element k came from. Because of the kind grouping, layer
    // 1's albedo (layers + 76) sits between layer 0's albedo and layer 0's normal.
    u32 where[] = {t.heightmap,          t.splatmap,          t.layers,           t.layers + 76, t.layers + 24, t.layers + 76 + 24,
                   t.layers + 48,        t.layers + 76 + 48,  t.grass,            t.lods,        t.lods + 144};
    for (u32 k = 0; k < 11; ++k) EXPECT_EQ(t.get_at<u64>(t.image, where[k] + kHandleAt), 100 + k) << k;
    EXPECT_EQ(t.get_at<u64>(t.image, t.lods + 72 + kHandleAt), kUntouched);   // the billboard LOD
    // The empty density map was not listed, so it takes no handle.
    EXPECT_EQ(t.get_at<u64>(t.image, t.grass + 24 + kHandleAt), kUntouched);  // the empty density map
}

// Only three handles are given, so only the first three listed references (heightmap, splatmap and
// layer 0 albedo) are written. Everything later keeps the sentinel.
TEST(TerrainDependencies, FinishStopsWhenTheHandlesRunOut) {
    TerrainFixture t;
    std::vector<AssetHandle> h = handles_from(7, 3);
    AssetFinishContext c = finish_context(t.image, h.data(), 3);
    terrain_finish(&c);
    EXPECT_EQ(t.get_at<u64>(t.image, t.heightmap + kHandleAt), 7u);
    EXPECT_EQ(t.get_at<u64>(t.image, t.splatmap + kHandleAt), 8u);
    EXPECT_EQ(t.get_at<u64>(t.image, t.layers + kHandleAt), 9u);
    EXPECT_EQ(t.get_at<u64>(t.image, t.layers + 76 + kHandleAt), kUntouched);
    EXPECT_EQ(t.get_at<u64>(t.image, t.lods + kHandleAt), kUntouched);
}

// Mesh array at 152 with two 108-byte meshes, each with a submesh array field at offset 8. Mesh 0
// gets two 120-byte submeshes and mesh 1 one, each with its material reference at offset 8.
struct ModelFixture : TestBlob {
    u32 sub0, sub1;
    explicit ModelFixture(const char* a, const char* b, const char* c) : TestBlob(248) {
        u32 meshes = array(152, 2, 108, "MeshBlobAsset");
        sub0 = array(meshes + 8, 2, 120, "SubMeshBlobAsset");
        sub1 = array(meshes + 108 + 8, 1, 120, "SubMeshBlobAsset");
        ref(*this, sub0 + 8, a);
        ref(*this, sub0 + 120 + 8, b);
        ref(*this, sub1 + 8, c);
        finish("ModelBlobAsset");
    }
};

TEST(ModelDependencies, SubmeshMaterialsInMeshOrder) {
    ArenaAllocator heap;
    // The middle material is empty, so it is not listed. Handles 41 and 42 go to the first submesh
    // of mesh 0 and the submesh of mesh 1.
    ModelFixture m("/m/a", "", "/m/b");
    AssetDependencyList list = {};
    model_list_dependencies(&list, m.image, 0, 0, heap.get());
    EXPECT_EQ(dependency_paths(list), (std::vector<std::string>{"/m/a", "/m/b"}));
    AssetHandle h[2] = {41, 42};
    AssetFinishContext c = finish_context(m.image, h, 2);
    model_finish(&c);
    EXPECT_EQ(m.get_at<u64>(m.image, m.sub0 + 8 + kHandleAt), 41u);
    // sub0 + 128 is the second submesh's reference (120 + 8), skipped because its path is empty.
    EXPECT_EQ(m.get_at<u64>(m.image, m.sub0 + 128 + kHandleAt), kUntouched);
    EXPECT_EQ(m.get_at<u64>(m.image, m.sub1 + 8 + kHandleAt), 42u);
}

TEST(ModelDependencies, AllEmptyMaterialsListNothingAndFinishAtOnce) {
    ArenaAllocator heap;
    ModelFixture m("", "", "");
    AssetDependencyList list = {};
    model_list_dependencies(&list, m.image, 0, 0, heap.get());
    // No non-empty reference: the count is zero and no item array is allocated.
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(list.items, nullptr);
    // A byte snapshot shows that finish with zero handles changes nothing, yet it still returns
    // the image.
    std::vector<u8> before((u8*)m.image, (u8*)m.image + m.bytes.size());
    AssetFinishContext c = finish_context(m.image, nullptr, 0);
    EXPECT_EQ(model_finish(&c), m.image);
    EXPECT_EQ(memcmp(before.data(), m.image, before.size()), 0);
}

TEST(FontFamilyAndSceneDependencies, EveryEntryIsListedAndPairedByPosition) {
    ArenaAllocator heap;
    TestBlob family(80);
    // Three 28-byte style entries, each with its reference at offset 4.
    u32 styles = family.array(64, 3, 28, "FontStyleEntry", 4);
    ref(family, styles + 4, "/f/regular");
    ref(family, styles + 28 + 4, "");
    ref(family, styles + 56 + 4, "/f/bold");
    family.finish("UIFontFamilyBlobAsset");
    AssetDependencyList list = {};
    font_family_list_dependencies(&list, family.image, 0, 0, heap.get());
    // Unlike models, font families list empty paths as well, so every entry keeps its position in
    // the list.
    EXPECT_EQ(dependency_paths(list), (std::vector<std::string>{"/f/regular", "", "/f/bold"}));
    // Two handles for three entries: entries 0 and 1 receive 5 and 6, and entry 2 keeps the
    // sentinel.
    AssetHandle h[2] = {5, 6};
    AssetFinishContext c = finish_context(family.image, h, 2);
    font_family_finish(&c);
    EXPECT_EQ(family.get_at<u64>(family.image, styles + 4 + kHandleAt), 5u);
    // styles + 32 is entry 1's reference (28 + 4).
    EXPECT_EQ(family.get_at<u64>(family.image, styles + 32 + kHandleAt), 6u);
    EXPECT_EQ(family.get_at<u64>(family.image, styles + 60 + kHandleAt), kUntouched);

    TestBlob scene(80);
    // Two 48-byte chunk records with the reference at offset 0, the second one empty.
    u32 chunks = scene.array(64, 2, 48, "SceneChunkRef");
    ref(scene, chunks, "/s/chunk0");
    ref(scene, chunks + 48, "");
    scene.finish("SceneBlobAsset");
    scene_list_dependencies(&list, scene.image, 0, 0, heap.get());
    EXPECT_EQ(dependency_paths(list), (std::vector<std::string>{"/s/chunk0", ""}));
    for (u32 i = 0; i < list.count; ++i) {
        // Unlike terrain entries, scene entries carry the chunk type's hash.
        EXPECT_EQ(list.items[i].typehash, (u64)fnv1a32_cstr("EntityChunkBlobAsset"));
        EXPECT_EQ(list.items[i].compressed, 0u);  // the chunk type's own flag applies
        EXPECT_EQ(list.items[i].raw, 0u);
    }
    AssetHandle sh[2] = {8, 9};
    c = finish_context(scene.image, sh, 2);
    scene_finish(&c);
    EXPECT_EQ(scene.get_at<u64>(scene.image, chunks + kHandleAt), 8u);
    // The empty second chunk still takes handle 9, because entries pair with handles by position.
    EXPECT_EQ(scene.get_at<u64>(scene.image, chunks + 48 + kHandleAt), 9u);
}

TEST(EffectDependencies, TextureThenMaterialPerElementWithoutShifting) {
    ArenaAllocator heap;
    TestBlob vfx(80);
    // Two 392-byte effect elements, each with a texture reference at 4 and a material reference at
    // 368. Element 0's material is empty.
    u32 elements = vfx.array(64, 2, 392, "VfxElemBlob");
    ref(vfx, elements + 4, "/v/tex0");
    ref(vfx, elements + 368, "");
    ref(vfx, elements + 392 + 4, "/v/tex1");
    ref(vfx, elements + 392 + 368, "/v/mat1");
    vfx.finish("VfxBlobAsset");
    AssetDependencyList list = {};
    vfx_list_dependencies(&list, vfx.image, 0, 0, heap.get());
    // Texture, then material, per element. The empty material is dropped, which leaves three
    // entries.
    EXPECT_EQ(dependency_paths(list), (std::vector<std::string>{"/v/tex0", "/v/tex1", "/v/mat1"}));
    AssetHandle h[3] = {10, 11, 12};
    AssetFinishContext c = finish_context(vfx.image, h, 3);
    vfx_finish(&c);
    EXPECT_EQ(vfx.get_at<u64>(vfx.image, elements + 4 + kHandleAt), 10u);
    // Dropping an entry does not shift later handles. Element 0's material keeps the sentinel, and
    // element 1 receives 11 and 12.
    EXPECT_EQ(vfx.get_at<u64>(vfx.image, elements + 368 + kHandleAt), kUntouched);
    EXPECT_EQ(vfx.get_at<u64>(vfx.image, elements + 392 + 4 + kHandleAt), 11u);
    EXPECT_EQ(vfx.get_at<u64>(vfx.image, elements + 392 + 368 + kHandleAt), 12u);
}

// A cooked file is outside input: a wrong element size fails the model with an ERROR line
// instead of reaching the BlobPtr assertion.
TEST(CompositeDependencies, AMalformedArrayFailsTheModel) {
    TestBlob model(248);
    // The array declares 100-byte elements where a mesh is 108 bytes, so the listing rejects it.
    model.array(152, 1, 100, "MeshBlobAsset");  // meshes are 108 bytes
    model.finish("ModelBlobAsset");
    ArenaAllocator heap;
    AssetDependencyList list = {};
    {
        LogCapture log;
        model_list_dependencies(&list, model.image, 0, 0, heap.get());
        EXPECT_TRUE(log.has("assets", "model_list_dependencies: malformed model: a reference or array lies outside the blob "
                                      "or names another type"));
    }
    // A rejected listing leaves the list empty.
    EXPECT_EQ(list.count, 0u);
    AssetFinishContext c = finish_context(model.image, nullptr, 0);
    // Finishing the same blob returns nullptr, which fails the asset.
    EXPECT_EQ(model_finish(&c), nullptr);
}

}  // namespace
