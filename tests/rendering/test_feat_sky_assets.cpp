// kx_sky with environment assets: a cooked HdrEnvironmentBlobAsset and its KTX cube.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/assets/asset_system.h"
#include "engine/rendering/features/sky/sky.h"
#include "engine/rendering/features/sky/sky_compute.h"
#include "lib/blob_builder.h"
#include "lib/thread_context.h"
#include "sky_test_support.h"

namespace test_feat_sky_assets {

// A KTX 1 RGBA8 cube of `size` with `mips` levels.
std::vector<u8> sky_assets_ktx_cube(u32 size, u32 mips) {
    // The file starts with the 12 identifier bytes, then 13 header words, then each level's data.
    std::vector<u8> f = {0xAB, 0x4B, 0x54, 0x58, 0x20, 0x31, 0x31, 0xBB, 0x0D, 0x0A, 0x1A, 0x0A};
    // word appends v as four bytes, least significant first.
    auto word = [&](u32 v) {
        for (int i = 0; i < 4; ++i) f.push_back((u8)(v >> (8 * i)));
    };
    // size is written as both the width and the height, and mips as the level count.
    const u32 header[13] = {0x04030201, 0x1401, 1, 0x1908, 0x8058, 0x1908, size, size, 0, 0, 6, mips, 0};
    for (u32 w : header) word(w);
    for (u32 level = 0; level < mips; ++level) {
        // A level's side halves each level and is clamped to 1 once the shift reaches 0. For
        // example, 256 at level 8 gives 1.
        u32 side = size >> level ? size >> level : 1;
        // Each level starts with its per-face byte count, side * side * 4 for RGBA8.
        word(side * side * 4);
        // Six faces of that size follow, with every byte set to level + 1, so the levels differ in
        // content.
        f.resize(f.size() + (size_t)side * side * 4 * 6, (u8)(level + 1));
    }
    return f;
}

struct SkyAssets : SkyFrameFixture {
    AssetSystem* assets = nullptr;
    RendererState* r = nullptr;
    SkyFeature* s = nullptr;
    void SetUp() override {
        SkyFrameFixture::SetUp();
        // One asset system for the binary's sky tests (its OS objects are never given back); paths
        // stay unique across tests.
        static AssetSystem* shared = [] {
            AssetSystemInitDesc d = {};
            d.skip_builtin = 1;
            d.heap_reserve = KX_MB(64);
            d.lane_heap_reserve = KX_MB(16);
            return asset_system_create(&d);
        }();
        assets = shared;
        RendererInitDesc rd = {};
        rd.assets = assets;
        // Each test's renderer is created against the shared asset system.
        r = init(rd);
        s = renderer_sky_feature(r);
    }
    u64 add(const char* path, const std::vector<u8>& bytes, const char* type) {
        // The bytes are copied into the asset system's heap at 16-byte alignment, and that copy is
        // what gets registered, so the caller's vector may go away. A null type is used for the
        // KTX cube.
        void* copy = allocator_alloc(&assets->heap, bytes.size(), 16, 0);
        memcpy(copy, bytes.data(), bytes.size());
        return asset_add_memory(assets, path, copy, (u32)bytes.size(), type);
    }
    // An environment whose cube is `ktx` (added under `path`.ktx; none: a reference to nothing).
    u64 environment(const char* path, const std::vector<u8>* ktx, f32 intensity) {
        std::string cube_path = std::string(path) + ".ktx";
        // Without ktx, the handle is 0 but the ".ktx" path is still written into the blob.
        u64 cube = ktx ? add(cube_path.c_str(), *ktx, nullptr) : 0;
        BlobBuilder b;
        // The blob is built in the thread's scratch arena.
        blob_builder_open(&b, tctx_scratch(nullptr), 0);
        HdrEnvironmentBlobAsset* e = (HdrEnvironmentBlobAsset*)blob_builder_alloc(&b, sizeof(HdrEnvironmentBlobAsset), 16, nullptr);
        blob_builder_string(&b, &e->cubemap.path, cube_path.c_str(), (u32)cube_path.size());
        e->cubemap.handle = cube;
        e->cubemap.type_size = 1;
        // The cubemap reference is typed as an array of u8, with size 1 and the hash of "u8".
        e->cubemap.typehash = fnv1a32_cstr("u8");
        e->intensity = intensity;
        u32 size = 0;
        Allocator a;
        allocator_from_arena(&a, tctx_scratch(nullptr));
        void* image = blob_builder_finish(&b, &e->header, "HdrEnvironmentBlobAsset", &size, &a);
        // finish returns the image and its size. The image is copied out before the builder is
        // closed.
        std::vector<u8> blob((u8*)image, (u8*)image + size);
        blob_builder_close(&b);
        return add(path, blob, "HdrEnvironmentBlobAsset");
    }
};

TEST_F(SkyAssets, AFullCubeIsPrefilteredFromItselfAndSelectsTheSkybox) {
    std::vector<u8> ktx = sky_assets_ktx_cube(256, 9);
    u64 env = environment("sky/dawn", &ktx, 3.0f);
    // Assets added from memory are ready at once, so the environment can be set in the same frame.
    ASSERT_TRUE(asset_is_ready(assets, env));
    // A request intensity of 0 keeps the asset's own 3.0 for both intensities and the skybox
    // material.
    RendererEnvironment e = {env, 0.0f};
    renderer_set_environment(r, assets, &e);
    EXPECT_EQ(renderer_sky_environment_asset(r), env);
    EXPECT_EQ(s->env_intensity, 3.0f);
    EXPECT_EQ(s->specular_intensity, 3.0f);
    EXPECT_EQ(sky_material_property(r, s->standard_skybox, "intensity")->value.f, 3.0f);
    ASSERT_NE(s->asset_cube, 0u);
    // At 256 with 9 mips, the cube is queued to be read directly, matching the direct case of the
    // prefilter test.
    EXPECT_EQ(s->pending_env, s->asset_cube);
    EXPECT_EQ(s->pending_use_directly, 1);
    // The cube's upload lands at a frame begin; then only the five image-lighting mips run.
    std::vector<std::string> work;
    // The loop runs up to three frames until pending_env clears. work keeps only the last frame's
    // dispatches, the ones that did the prefilter.
    for (u32 i = 0; i < 3 && s->pending_env; ++i) work = dispatches(run(r));
    EXPECT_EQ(work, (std::vector<std::string>{"Dispatch 32 32 6", "Dispatch 16 16 6", "Dispatch 8 8 6", "Dispatch 4 4 6", "Dispatch 2 2 6"}));
    EXPECT_EQ(s->ibl.src_chain, 0u);
    // Unlike a texture from the settings, an environment asset also selects the standard skybox.
    EXPECT_EQ(s->skybox_material, s->standard_skybox);
    EXPECT_EQ(sky_published(r, "kx_sky", "kx_env"), s->ibl.cube);

    // The same asset with intensity 0 changes nothing; a positive one only the intensities.
    u64 cube = s->asset_cube;
    // Setting the same asset again with intensity 0 keeps the cube and queues nothing.
    renderer_set_environment(r, assets, &e);
    EXPECT_EQ(s->asset_cube, cube);
    EXPECT_EQ(s->pending_env, 0u);
    EXPECT_EQ(s->env_intensity, 3.0f);
    e.intensity = 5.0f;
    // A positive intensity replaces both intensities and the material's, without re-queuing the
    // cube.
    renderer_set_environment(r, assets, &e);
    EXPECT_EQ(s->asset_cube, cube);
    EXPECT_EQ(s->pending_env, 0u);
    EXPECT_EQ(s->env_intensity, 5.0f);
    EXPECT_EQ(sky_material_property(r, s->standard_skybox, "intensity")->value.f, 5.0f);
}

TEST_F(SkyAssets, OtherCubesGoThroughTheSourceChain) {
    std::vector<u8> ktx = sky_assets_ktx_cube(64, 7);
    // The request's 2.0 overrides the asset's intensity of 1.0.
    RendererEnvironment e = {environment("sky/noon", &ktx, 1.0f), 2.0f};
    renderer_set_environment(r, assets, &e);
    EXPECT_EQ(s->env_intensity, 2.0f);
    std::vector<std::string> work;
    for (u32 i = 0; i < 3 && s->pending_env; ++i) work = dispatches(run(r));
    // A 64 cube with 7 mips cannot be read directly: nine chain dispatches plus the five IBL ones.
    EXPECT_EQ(work.size(), 9u + 5u);
    EXPECT_NE(s->ibl.src_chain, 0u);
}

TEST_F(SkyAssets, AnEnvironmentWithoutCubeBytesChangesNothing) {
    RendererEnvironment e = {environment("sky/empty", nullptr, 1.0f), 2.0f};
    // With no cube bytes, the whole request is rejected. No asset is recorded, nothing is pending
    // and the intensity keeps its default.
    renderer_set_environment(r, assets, &e);
    EXPECT_EQ(renderer_sky_environment_asset(r), 0u);
    EXPECT_EQ(s->pending_env, 0u);
    EXPECT_NEAR(s->env_intensity, 39321.6f, 0.01f);
}

}  // namespace test_feat_sky_assets
