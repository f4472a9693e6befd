// Cooked blobs of the hooked types without reflection, malformed the ways a hostile or damaged
// file can be: each listing hook logs and lists nothing, each finish hook fails the blob, nothing
// is read outside it and no check of blob_ptr_get is reached; through the loader the asset fails.
#include "engine/animation/animation.h"
#include "engine/assets/asset_hooks.h"
#include "engine/assets/asset_system.h"
#include "engine/assets/material_blob.h"
#include "engine/assets/model_blob.h"
#include "engine/rendering/materials/renderer_material_hooks.h"
#include "lib/thread_context.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "assets/hook_test_blobs.h"
#include "lib/reflect_test_support.h"
#include "test_support.h"

// From asset_test_support.cpp, whose header's TestBlob is another record than the one used here.
void drop_system(AssetSystem* system);

namespace {

// The signatures of the listing and finish hooks under test: list(list, image, size, flag,
// allocator) and finish(context).
typedef AssetDependencyList* (*ListFn)(AssetDependencyList*, const void*, u32, b32, Allocator*);
typedef void* (*FinishFn)(AssetFinishContext*);

// One damaged blob: a label for the trace, the type name passed to finish(), the hooks to run, the
// root size, and a function that damages the blob before it is finished.
struct MalformedCase {
    const char* label;
    const char* type_name;
    ListFn list;
    FinishFn finish;
    u32 root_size;
    std::function<void(TestBlob&)> spoil;
};

// One 24-byte element whose type hash names another type, so the array fails the type check.
void wrong_type_array(TestBlob& b, u32 field) { b.array(field, 1, 24, "SomethingElse"); }

// An array whose elements run past the end of the blob.
void array_past_end(TestBlob& b, u32 field, u32 type_size, const char* type_name) {
    // The BlobArray fields as written here: an i32 offset relative to the field, the byte size,
    // the element size and the type hash. 1000 elements starting 16 bytes on run past each of
    // these small blobs.
    b.put<i32>(field, 16);
    b.put<u32>(field + 4, 1000 * type_size);
    b.put<u32>(field + 8, type_size);
    b.put<u32>(field + 12, fnv1a32_cstr(type_name));
}

void string_past_end(TestBlob& b, u32 field) {
    // A string reference: an i32 offset relative to the field, then a u32 length. 100000 bytes run
    // past the blob.
    b.put<i32>(field, 8);
    b.put<u32>(field + 4, 100000);
}

void unterminated_string(TestBlob& b, u32 field) {
    b.string(field, "/textures/rock");
    // Follows the relative offset to the string bytes. Index 14 is the NUL after the 14 characters
    // of "/textures/rock", and it is overwritten.
    u32 at = field + (u32)b.get_at<i32>(b.bytes.data(), field);
    b.bytes[at + 14] = 'x';  // the NUL
}

// The cases with an empty spoil have a root too small for the hook's fixed fields: 64 bytes for
// the texture, 112 for the terrain and the material.
std::vector<MalformedCase> cases() {
    return {
        {"texture smaller than its reference", "TextureBlobAsset", texture_list_dependencies, asset_finish_side_file, 64,
         [](TestBlob&) {}},
        {"texture path past the end", "TextureBlobAsset", texture_list_dependencies, asset_finish_side_file, 96,
         [](TestBlob& b) { string_past_end(b, SIDE_FILE_REF_OFFSET); }},
        {"audio path not terminated", "AudioClipBlobAsset", audio_clip_list_dependencies, asset_finish_side_file, 96,
         [](TestBlob& b) { unterminated_string(b, SIDE_FILE_REF_OFFSET); }},
        {"splat scene path past the end", "SplatSceneBlobAsset", splat_scene_list_dependencies, asset_finish_side_file, 96,
         [](TestBlob& b) { string_past_end(b, SIDE_FILE_REF_OFFSET); }},
        {"terrain splatmaps of another type", "TerrainBlobAsset", terrain_list_dependencies, terrain_finish, 160,
         [](TestBlob& b) { wrong_type_array(b, 100); }},
        {"terrain layers past the end", "TerrainBlobAsset", terrain_list_dependencies, terrain_finish, 160,
         [](TestBlob& b) { array_past_end(b, 116, 76, "TerrainLayerBlob"); }},
        {"terrain smaller than its root", "TerrainBlobAsset", terrain_list_dependencies, terrain_finish, 112,
         [](TestBlob&) {}},
        {"model meshes of another type", "ModelBlobAsset", model_list_dependencies, model_finish, (u32)sizeof(ModelBlobAsset),
         [](TestBlob& b) { wrong_type_array(b, offsetof(ModelBlobAsset, meshes)); }},
        {"font family style path past the end", "UIFontFamilyBlobAsset", font_family_list_dependencies, font_family_finish, 80,
         [](TestBlob& b) { string_past_end(b, b.array(64, 1, 28, "FontStyleEntry", 4) + 4); }},
        {"scene chunks past the end", "SceneBlobAsset", scene_list_dependencies, scene_finish, 80,
         [](TestBlob& b) { array_past_end(b, 64, 48, "SceneChunkRef"); }},
        {"effect elements of another type", "VfxBlobAsset", vfx_list_dependencies, vfx_finish, 80,
         [](TestBlob& b) { wrong_type_array(b, 64); }},
        {"material passes of another type", "MaterialBlobAsset", material_list_dependencies, material_finish, 208,
         [](TestBlob& b) { wrong_type_array(b, offsetof(MaterialBlobAsset, passes)); }},
        {"material source not terminated", "MaterialBlobAsset", material_list_dependencies, material_finish, 208,
         [](TestBlob& b) { unterminated_string(b, offsetof(MaterialBlobAsset, shader_source)); }},
        {"material pass keyword past the end", "MaterialBlobAsset", material_list_dependencies, material_finish, 208,
         [](TestBlob& b) {
             // The pass and its source string are valid, but the keyword array at pass offset 84
             // holds one string that runs past the end. The check must therefore reach strings
             // nested two arrays deep.
             u32 pass = b.array(offsetof(MaterialBlobAsset, passes), 1, 100, "MaterialPassBlob", 4);
             b.string(pass, "shaders/lit.hlsl");
             u32 keyword = b.array(pass + 84, 1, 16, "MaterialKeywordBlob", 4);
             string_past_end(b, keyword);
         }},
        {"material texture path past the end", "MaterialBlobAsset", material_list_dependencies, material_finish, 208,
         [](TestBlob& b) {
             u32 prop = b.array(offsetof(MaterialBlobAsset, properties), 1, 36, "MaterialPropertyBlob", 4);
             // Typing the property as a texture makes the hook read its path at offset 12, and
             // that path runs past the end.
             b.put<u32>(prop + 8, MAT_PROP_TEXTURE);
             string_past_end(b, prop + 12);
         }},
        {"material smaller than its root", "MaterialBlobAsset", material_list_dependencies, material_finish, 112,
         [](TestBlob&) {}},
        {"particle material properties of another type", "ParticleMaterialBlobAsset", particle_material_list_dependencies,
         particle_material_finish, 176, [](TestBlob& b) { wrong_type_array(b, 156); }},
    };
}

// A model of `meshes` meshes that all name one submesh array of `submeshes` submeshes, each with a
// material path: every mesh lists every submesh's reference again.
void shared_submesh_model(TestBlob& b, u32 meshes, u32 submeshes) {
    // Only mesh 0 gets a real submesh array. Meshes 1 and up get hand-written array fields aimed
    // at the same submesh bytes.
    u32 mesh_at = b.array(offsetof(ModelBlobAsset, meshes), meshes, 108, "MeshBlobAsset", 4);
    u32 sub_at = b.array(mesh_at + 8, submeshes, 120, "SubMeshBlobAsset", 4);
    for (u32 j = 0; j < submeshes; ++j) b.string(sub_at + j * 120 + 8, "materials/paint.kxt");
    for (u32 i = 1; i < meshes; ++i) {
        u32 field = mesh_at + i * 108 + 8;
        // The offset is relative to the field itself, so each later mesh needs a different value
        // to reach the one shared array.
        b.put<i32>(field, (i32)sub_at - (i32)field);
        b.put<u32>(field + 4, submeshes * 120);
        b.put<u32>(field + 8, 120);
        b.put<u32>(field + 12, fnv1a32_cstr("SubMeshBlobAsset"));
    }
}

// A terrain of `types` grass types that all name one LOD array of `lods` model LODs.
void shared_lod_terrain(TestBlob& b, u32 types, u32 lods) {
    // Same construction for terrain: grass type 0 owns the LOD array, and types 1 and up point
    // their LOD fields at it.
    u32 grass_at = b.array(144, types, 116, "TerrainGrassTypeBlob", 4);
    u32 lod_at = b.array(grass_at + 100, lods, 72, "TerrainGrassLodBlob", 4);
    for (u32 j = 0; j < lods; ++j) b.string(lod_at + j * 72, "models/tuft.glb");
    for (u32 i = 1; i < types; ++i) {
        u32 field = grass_at + i * 116 + 100;
        b.put<i32>(field, (i32)lod_at - (i32)field);
        b.put<u32>(field + 4, lods * 72);
        b.put<u32>(field + 8, 72);
        b.put<u32>(field + 12, fnv1a32_cstr("TerrainGrassLodBlob"));
    }
}

TEST(MalformedHookBlobs, SharedArraysCannotMultiplyAListing) {
    struct Case {
        const char* label;
        const char* type_name;
        u32 root_size;
        AssetListDependenciesFn list;
        AssetFinishFn finish;
        void (*build)(TestBlob&, u32, u32);
        const char* message;
    } cases[] = {
        {"model", "ModelBlobAsset", (u32)sizeof(ModelBlobAsset), model_list_dependencies, model_finish, shared_submesh_model,
         "model_list_dependencies: malformed model: its records name more references than its "},
        {"terrain", "TerrainBlobAsset", 160, terrain_list_dependencies, terrain_finish, shared_lod_terrain,
         "terrain_list_dependencies: malformed terrain: its records name more references than its "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ArenaAllocator heap;
        {
            // Each record of its own: the honest shape lists every reference.
            TestBlob b(c.root_size);
            // One record with 40 references lists all 40.
            c.build(b, 1, 40);
            void* image = b.finish(c.type_name);
            AssetDependencyList list = {};
            c.list(&list, image, (u32)b.bytes.size(), 0, heap.get());
            EXPECT_EQ(list.count, 40u);
        }
        // 300 records naming 300 references each: 90000 listed from a blob of some 60 KB.
        TestBlob b(c.root_size);
        // 300 records sharing 300 references would list 90000 entries. The hook must reject this
        // with its prefix message instead.
        c.build(b, 300, 300);
        void* image = b.finish(c.type_name);
        LogCapture log;
        AssetDependencyList list = {};
        c.list(&list, image, (u32)b.bytes.size(), 0, heap.get());
        EXPECT_EQ(list.count, 0u);
        ASSERT_GE(log.count, 1u);
        // A prefix match, because the logged message continues past the text given in the case.
        EXPECT_EQ(strncmp(log.messages[0], c.message, strlen(c.message)), 0) << log.messages[0];
        AssetFinishContext context = finish_context(image, nullptr, 0);
        // The oversized blob also fails its finish hook.
        EXPECT_EQ(c.finish(&context), nullptr);
    }
}

TEST(MalformedHookBlobs, ListNothingWithAnErrorAndFailTheirFinish) {
    for (const MalformedCase& c : cases()) {
        SCOPED_TRACE(c.label);
        ArenaAllocator heap;
        TestBlob blob(c.root_size);
        c.spoil(blob);
        void* image = blob.finish(c.type_name);
        AssetDependencyList list = {};
        {
            LogCapture log;
            // Each listing hook must log at least one "assets" line containing "malformed" and
            // leave the count at zero.
            c.list(&list, image, (u32)blob.bytes.size(), 0, heap.get());
            EXPECT_EQ(list.count, 0u);
            ASSERT_GE(log.count, 1u);
            EXPECT_STREQ(log.categories[0], "assets");
            EXPECT_NE(strstr(log.messages[0], "malformed"), nullptr) << log.messages[0];
        }
        AssetFinishContext context = finish_context(image, nullptr, 0);
        // With no handles, each finish hook returns nullptr, which fails the blob.
        EXPECT_EQ(c.finish(&context), nullptr);
    }
}

// Drives a model with a wrong-type mesh array through the real loader from a temporary cooked
// folder, with the engine's hooks registered.
TEST(MalformedHookBlobs, AMalformedModelFileFailsItsAsset) {
    namespace fs = std::filesystem;
    fs::path old_cwd = fs::current_path();
    char tmpl[] = "/tmp/kx_hook_malformed_XXXXXX";
    fs::path dir = mkdtemp(tmpl);
    fs::current_path(dir);
    ThreadContext context = {};
    tctx_install(tctx_create(&context, 0, 1, nullptr, nullptr, KX_MB(64), 0));
    {
        TestBlob model((u32)sizeof(ModelBlobAsset));
        wrong_type_array(model, offsetof(ModelBlobAsset, meshes));
        model.finish("ModelBlobAsset");
        fs::create_directories("cooked/cars");
        std::ofstream("cooked/cars/bad.kxa", std::ios::binary).write((const char*)model.image, (std::streamsize)model.bytes.size());

        AssetSystemInitDesc desc = {};
        // skip_builtin is left unset here, unlike the other tests in these files.
        desc.heap_reserve = KX_MB(16);
        desc.lane_heap_reserve = KX_MB(16);
        AssetSystem* system = asset_system_create(&desc);
        animation_register_asset_checks(system);  // as the engine registers them
        // Registers the hooks through which a ModelBlobAsset load reaches model_list_dependencies.
        renderer_register_asset_hooks(system);
        LogCapture log;
        AssetLoadDesc load = {};
        load.path = "cars/bad.kxa";
        load.type_name = "ModelBlobAsset";
        AssetHandle h = asset_load(system, load);
        ASSERT_NE(h, 0u);
        // Polls for up to 500 frames, stopping once the state reaches ASSET_STATE_READY or beyond
        // in enum order.
        for (u32 frame = 0; frame < 500 && asset_get_state(system, h) < ASSET_STATE_READY; ++frame) {
            asset_system_update(system, 0);
            asset_resolve_deps(system, 1);
            tctx_reset_scratch();
            usleep(1000);
        }
        EXPECT_EQ(asset_get_state(system, h), (u32)ASSET_STATE_FAILED);
        EXPECT_TRUE(log.has("assets", "model_list_dependencies: malformed model: a reference or array lies outside the blob or "
                                      "names another type"));
        // The system is released inside the scope, before the thread context is uninstalled and
        // the folder removed.
        drop_system(system);
    }
    // Teardown mirrors the setup in reverse: uninstall the context, restore the working directory,
    // delete the folder.
    tctx_install(nullptr);
    fs::current_path(old_cwd);
    fs::remove_all(dir);
}

}  // namespace
