// Prefab subjects: a prefab flattens into its parts; one without a model part has nothing to render.
#include <gtest/gtest.h>

#include "../rendering/model_test_support.h"
#include "ecs_editor_prefab_rig.h"
#include "engine/ecs/ecs_editor/ecs_editor_thumb.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/rendering/models/renderer_model_instances.h"
#include "lib/kxtext.h"

namespace {

struct ThumbPrefab : PrefabRigTest {
    EditorThumbnails* t = nullptr;
    AssetHandle box = 0;

    void SetUp() override {
        PrefabRigTest::SetUp();
        TestModelDesc d;
        d.meshes = {{{{0}}}};
        std::vector<u8> bytes = test_model_blob(d, &rig.allocator);
        void* copy = allocator_alloc(&rig.assets->heap, bytes.size(), 16, 0);
        memcpy(copy, bytes.data(), bytes.size());
        box = asset_add_memory(rig.assets, "models/box.kxa", copy, (u32)bytes.size(), "ModelBlobAsset");
        const std::string text =
            "type ThumbnailStageBlob\nversion 1\n---\nsize 16\nsupersample 1\nfov_degrees 30\nyaw_degrees 35\n"
            "pitch_degrees 25\npadding 1.1\ntonemap 0\nmaterial_mesh \"models/box.kxa\" 248 2534193087\n"
            "timeout_seconds 30\nsettle_frames 0\n";
        Allocator a;
        allocator_from_arena(&a, rig.arena);
        u32 size = 0;
        void* blob = kxtext_to_blob(String{text.data(), (u32)text.size()}, &ThumbnailStageBlob_type, &size, &a);
        ASSERT_NE(blob, nullptr);
        void* stage = allocator_alloc(&rig.assets->heap, size, 16, 0);
        memcpy(stage, blob, size);
        asset_add_memory(rig.assets, EDITOR_THUMBNAIL_STAGE_PATH, stage, size, "ThumbnailStageBlob");
        t = editor_thumbnails_ensure(rig.world, rig.assets, rig.renderer);
        ASSERT_NE(t, nullptr);
        editor_thumbnails_update(t);
    }
    EditorThumbnailRequest* run(const char* path, u32 n) {
        EditorThumbnailRequest* q = nullptr;
        for (u32 i = 0; i < n; ++i) {
            editor_thumbnails_get(t, str_from_cstr(path), fnv1a32_cstr("PrefabBlobAsset"));
            editor_thumbnails_update(t);
            editor_thumbnails_io_run(t);
            asset_system_update(rig.assets, 0);
            asset_resolve_deps(rig.assets, 1);
        }
        const i32 index = editor_thumbnails_find(t, fnv1a64(path, strlen(path)), path, (u32)strlen(path));
        if (index >= 0) q = editor_thumbnails_request(t, (u32)index);
        return q;
    }
};

}  // namespace

TEST_F(ThumbPrefab, APrefabWithoutModelsIsNothingRenderable) {
    AssetHandle prefab = make_prefab("Crate");
    ASSERT_NE(prefab, 0u);
    const char* path = asset_get_path(rig.assets, prefab);
    ASSERT_NE(path, nullptr);
    EditorThumbnailRequest* q = run(path, 6);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->state, (u32)EDITOR_THUMBNAIL_FAILED);
    EXPECT_EQ(rig.logged(std::string("editor thumbnail: ") + path + " (nothing renderable)"), 1);
}

TEST_F(ThumbPrefab, VisibleModelPartsAreSpawnedOnLayerTwoHiddenOnesAreNot) {
    EcsEntity root = 0, child = 0;
    EcsModelRef m = {};
    m.model.type_size = 248;
    m.model.typehash = fnv1a32_cstr("ModelBlobAsset");
    m.model.handle = box;
    // Made by hand: the root shows the box, the child's copy is hidden.
    root = entity("Shelf", 1);
    child = entity("Box", 2, root);
    set(root, "EcsModelRef", m);
    set(child, "EcsModelRef", m);
    set(child, "EcsVisibility", EcsVisibility{0, 1, 0});
    name_source("assets/prefabs/Shelf.kxt");
    AssetHandle prefab = editor_prefab_create(core, root, "assets/prefabs/Shelf.kxt");
    ASSERT_NE(prefab, 0u);
    const char* path = asset_get_path(rig.assets, prefab);
    EditorThumbnailRequest* q = run(path, 6);
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(q->state, (u32)EDITOR_THUMBNAIL_RENDERING) << rig.logged(std::string("editor thumbnail: ") + path + " (nothing renderable)");
    const i32 index = (i32)(q - editor_thumbnails_request(t, 0));
    const EditorThumbnailRenderSlot* s = nullptr;
    for (const EditorThumbnailRenderSlot& r : t->render_slots)
        if (r.request == index) s = &r;
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->prepared, 1u);
    ASSERT_EQ(s->instances.count, 1u) << "the hidden part is not spawned";
    const RendererModelInstance* mi = renderer_model_instance_data(rig.renderer, *DYN_ARRAY_AT(u64, &s->instances, 0));
    ASSERT_NE(mi, nullptr);
    EXPECT_EQ(mi->layer_mask, 2u);
    // The inputs: the prefab's file and the model's.
    ASSERT_GE(q->input_count, 2u);
    EXPECT_EQ(q->inputs[0].asset, prefab);
}
