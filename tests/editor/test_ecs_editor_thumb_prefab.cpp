// Prefab subjects: a prefab flattens into its parts; one without a model part has nothing to render;
// a part's EcsSubMesh slot places its material and hiding on one submesh of its model, or nowhere.
#include <gtest/gtest.h>

#include "../rendering/model_test_support.h"
#include "ecs_editor_prefab_rig.h"
#include "engine/ecs/ecs_editor/ecs_editor_thumb.h"
#include "engine/assets/material_blob.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/models/renderer_instances.h"
#include "engine/rendering/models/renderer_model_instances.h"
#include "engine/rendering/renderer_buckets.h"
#include "lib/kxtext.h"

namespace {

// Fixture over the prefab rig with a thumbnail service, a box model of one mesh holding one
// submesh, and a size-16 stage, each added to the asset system from memory.
struct ThumbPrefab : PrefabRigTest {
    EditorThumbnails* t = nullptr;
    AssetHandle box = 0;

    void SetUp() override {
        PrefabRigTest::SetUp();
        TestModelDesc d;
        d.meshes = {{{{0}}}};
        std::vector<u8> bytes = test_model_blob(d, &rig.allocator);
        // The blob is copied onto the asset heap, which owns memory added this way.
        void* copy = allocator_alloc(&rig.assets->heap, bytes.size(), 16, 0);
        memcpy(copy, bytes.data(), bytes.size());
        box = asset_add_memory(rig.assets, "models/box.kxa", copy, (u32)bytes.size(), "ModelBlobAsset");
        // A size-16 stage with settle_frames 0. It is cooked in the rig's arena, then copied to
        // the heap.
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
        // The stage is added at EDITOR_THUMBNAIL_STAGE_PATH before editor_thumbnails_ensure makes
        // the service.
        asset_add_memory(rig.assets, EDITOR_THUMBNAIL_STAGE_PATH, stage, size, "ThumbnailStageBlob");
        t = editor_thumbnails_ensure(rig.world, rig.assets, rig.renderer);
        ASSERT_NE(t, nullptr);
        editor_thumbnails_update(t);
    }
    // Each round asks again for the path as a prefab, steps the service, runs its IO work on this
    // thread, then updates and resolves assets. The request moves forward as far as n rounds
    // allow. Returns the request found by the path's key and text, or null.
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

// A prefab with no model part fails, and its reason is logged exactly once.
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

// The root shows the box and a child holds a hidden copy of the same model. Only the root spawns,
// as one instance with layer mask 2.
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
    // On failure the message carries the count of "nothing renderable" lines, to tell why.
    ASSERT_EQ(q->state, (u32)EDITOR_THUMBNAIL_RENDERING) << rig.logged(std::string("editor thumbnail: ") + path + " (nothing renderable)");
    // The request's index is its distance from request 0, which is how a render slot names its
    // request.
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
    // The first recorded input is the prefab asset itself.
    EXPECT_EQ(q->inputs[0].asset, prefab);
}

namespace {

// Builds a minimal material blob whose only content is its shader path. asset_size is taken after
// the string is added, so it covers the whole image. The linearized bytes are copied out before
// the scratch arena is destroyed.
std::vector<u8> paint_material() {
    Arena* scratch = arena_create(KX_MB(1), 0);
    BlobBuilder b;
    blob_builder_open(&b, scratch, 0);
    MaterialBlobAsset* m = (MaterialBlobAsset*)blob_builder_alloc(&b, sizeof(MaterialBlobAsset), 16, nullptr);
    blob_builder_string(&b, &m->shader_source.path, "shaders/paint.glsl", 18);
    m->shader_source.type_size = 1;
    m->shader_source.typehash = fnv1a32_cstr("u8");
    m->header.magic = BLOB_ASSET_MAGIC;
    m->header.version = BLOB_ASSET_VERSION;
    m->header.asset_type_hash = fnv1a32_cstr("MaterialBlobAsset");
    m->header.asset_size = b.size;
    const u8* image = (const u8*)blob_builder_linearize(&b);
    std::vector<u8> bytes(image, image + b.size);
    blob_builder_close(&b);
    arena_destroy(scratch);
    return bytes;
}

}  // namespace

// A model of three submeshes (mesh 0 holds one, mesh 1 two) on the prefab's root; a child part
// names one of them by its EcsSubMesh slot and carries a material and EcsVisibility 0. A slot
// inside the model paints and hides that submesh alone; a slot past the last submesh neither
// gives its material nor hides anything.
TEST_F(ThumbPrefab, AnEcsSubMeshSlotPaintsAndHidesItsSubmeshOrNothing) {
    TestModelDesc d;
    // Mesh 0 holds one submesh and mesh 1 two, three flat slots in all.
    d.meshes = {{{{0}}}, {{{0}, {0}}}};
    std::vector<u8> bytes = test_model_blob(d, &rig.allocator);
    void* copy = allocator_alloc(&rig.assets->heap, bytes.size(), 16, 0);
    memcpy(copy, bytes.data(), bytes.size());
    const AssetHandle three = asset_add_memory(rig.assets, "models/three.kxa", copy, (u32)bytes.size(), "ModelBlobAsset");
    bytes = paint_material();
    copy = allocator_alloc(&rig.assets->heap, bytes.size(), 16, 0);
    memcpy(copy, bytes.data(), bytes.size());
    const AssetHandle paint = asset_add_memory(rig.assets, "materials/paint.kxa", copy, (u32)bytes.size(), "MaterialBlobAsset");
    // A clone of the standard material is bound to the paint asset. A submesh the part paints
    // shows the clone, and every other submesh keeps standard_static.
    const RendererMaterialHandle painted = renderer_clone_material(rig.renderer, rig.renderer->materials->standard_static);
    ASSERT_NE(painted, 0u);
    renderer_material_asset_set(rig.renderer, paint, painted);

    struct Case {
        u32 slot;
        i32 mesh, submesh;  // the submesh the slot names, -1 none
    };
    // Four cases: one render slot each, all held (no frame renders them).
    const Case cases[] = {{0, 0, 0}, {1, 1, 0}, {2, 1, 1}, {3, -1, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slot);
        // Each case builds its own prefab under its own name, so its request and source file
        // differ from the last.
        const std::string name = "Shelf" + std::to_string(c.slot);
        const EcsEntity root = entity(name.c_str(), 1);
        EcsModelRef m = {};
        m.model.type_size = 248;
        m.model.typehash = fnv1a32_cstr("ModelBlobAsset");
        m.model.handle = three;
        set(root, "EcsModelRef", m);
        // The part has no model of its own. Its EcsSubMesh points at the root's model and picks a
        // flat slot.
        const EcsEntity part = entity("Door", 0, root);
        EcsSubMesh sm = {};
        sm.model = root;
        sm.slot = c.slot;
        set(part, "EcsSubMesh", sm);
        EcsMaterial mat = {};
        mat.material.type_size = sizeof(MaterialBlobAsset);
        mat.material.typehash = fnv1a32_cstr("MaterialBlobAsset");
        mat.material.handle = paint;
        set(part, "EcsMaterial", mat);
        set(part, "EcsVisibility", EcsVisibility{0, 1, 0});
        const std::string source = "assets/prefabs/" + name + ".kxt";
        name_source(source);
        const AssetHandle prefab = editor_prefab_create(core, root, source.c_str());
        ASSERT_NE(prefab, 0u);
        const char* path = asset_get_path(rig.assets, prefab);
        EditorThumbnailRequest* q = run(path, 6);
        ASSERT_NE(q, nullptr);
        ASSERT_EQ(q->state, (u32)EDITOR_THUMBNAIL_RENDERING);
        const i32 index = (i32)(q - editor_thumbnails_request(t, 0));
        const EditorThumbnailRenderSlot* s = nullptr;
        for (const EditorThumbnailRenderSlot& r : t->render_slots)
            if (r.request == index) s = &r;
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(s->prepared, 1u);
        ASSERT_EQ(s->instances.count, 1u) << "the part with the slot has no model of its own";
        const RendererModelInstance* mi = renderer_model_instance_data(rig.renderer, *DYN_ARRAY_AT(u64, &s->instances, 0));
        ASSERT_NE(mi, nullptr);
        const RendererModelLod* lod = DYN_ARRAY_AT(RendererModelLod, &mi->lods, 0);
        ASSERT_EQ(lod->meshes.count, 2u);
        u32 seen = 0;
        // Every submesh of the first LOD is checked. Only the named one takes the clone and loses
        // SUBMESH_INSTANCE_VISIBLE. For slot 3 none is named, so all keep the standard material
        // and stay visible.
        for (u32 mesh = 0; mesh < lod->meshes.count; ++mesh) {
            const RendererMeshInstance* mx = DYN_ARRAY_AT(RendererMeshInstance, &lod->meshes, mesh);
            for (u32 sub = 0; sub < mx->submesh_instances.count; ++sub, ++seen) {
                SCOPED_TRACE(std::to_string(mesh) + "/" + std::to_string(sub));
                const RendererSubmeshInstance* si = renderer_submesh_instance_data(rig.renderer, *DYN_ARRAY_AT(u64, &mx->submesh_instances, sub));
                ASSERT_NE(si, nullptr);
                const b32 named = (i32)mesh == c.mesh && (i32)sub == c.submesh;
                EXPECT_EQ(renderer_draw_template(rig.renderer, si->draw_template)->material,
                          named ? painted : rig.renderer->materials->standard_static);
                EXPECT_EQ((si->flags & SUBMESH_INSTANCE_VISIBLE) != 0, !named);
            }
        }
        // All three submeshes were visited.
        EXPECT_EQ(seen, 3u);
    }
    renderer_release_material(rig.renderer, painted);
}

// Flat slots over meshes of one, no and two submeshes: the mesh without submeshes takes no slot.
TEST(ThumbSubmeshLocate, FlatSlotsWalkTheMeshesInOrder) {
    gpu_test_main_lane();  // the model writer's scratch
    Arena* arena = arena_create(KX_MB(8), 0);
    Allocator a;
    allocator_from_arena(&a, arena);
    TestModelDesc d;
    // Mesh 0 has one submesh, mesh 1 none and mesh 2 two. Slot 0 is 0/0, slot 1 skips the empty
    // mesh to 2/0, and slot 2 is 2/1. Slot 3 and 0xFFFFFFFF lie past the end.
    d.meshes = {{{{0}}}, {}, {{{0}, {1}}}};
    const std::vector<u8> bytes = test_model_blob(d, &a);
    const ModelBlobAsset* model = (const ModelBlobAsset*)bytes.data();
    struct Case {
        u32 slot;
        b32 found;
        u32 mesh, submesh;
    };
    const Case cases[] = {{0, 1, 0, 0}, {1, 1, 2, 0}, {2, 1, 2, 1}, {3, 0, 0, 0}, {0xFFFFFFFFu, 0, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slot);
        // The outputs start at 77 and are compared only when a slot is found.
        u32 mesh = 77, submesh = 77;
        EXPECT_EQ(model_blob_submesh_locate(model, c.slot, &mesh, &submesh), c.found);
        if (c.found) {
            EXPECT_EQ(mesh, c.mesh);
            EXPECT_EQ(submesh, c.submesh);
        }
    }
    // A model built from an empty description has no meshes, so even slot 0 is not found.
    TestModelDesc none;
    const std::vector<u8> empty = test_model_blob(none, &a);
    u32 mesh = 0, submesh = 0;
    EXPECT_FALSE(model_blob_submesh_locate((const ModelBlobAsset*)empty.data(), 0, &mesh, &submesh)) << "a model without meshes";
    arena_destroy(arena);
}

// Called on a free render slot: each model spawn appends one instance on render layer 2 at the
// given transform (the list grows past its first 8); a prefab subject spawns its visible model
// parts, and a subject that is no prefab does not flatten.
TEST_F(ThumbPrefab, SpawnedModelsAndPrefabsLandOnTheSlot) {
    // Slot 0 is free before any request, shown by request -1.
    EditorThumbnailRenderSlot* slot = &t->render_slots[0];
    ASSERT_EQ(slot->request, -1);
    const WorldTransform at = {v3{1, 2, 3}, quat{0, 0, 0, 1}, v3{2, 2, 2}};
    const RendererModelInstanceHandle h = editor_thumbnails_spawn_model(t, slot, box, &at);
    ASSERT_NE(h, 0u);
    ASSERT_EQ(slot->instances.count, 1u);
    EXPECT_EQ(*DYN_ARRAY_AT(u64, &slot->instances, 0), h);
    const RendererModelInstance* mi = renderer_model_instance_data(rig.renderer, h);
    ASSERT_NE(mi, nullptr);
    EXPECT_EQ(mi->layer_mask, 2u);
    // Position y 2 and scale x 2 come straight from at.
    EXPECT_EQ(mi->transform.position.y, 2.0f);
    EXPECT_EQ(mi->transform.scale.x, 2.0f);
    // Nine more spawns make ten, past the list's first 8.
    for (u32 i = 0; i < 9; ++i) EXPECT_NE(editor_thumbnails_spawn_model(t, slot, box, &at), 0u);
    EXPECT_EQ(slot->instances.count, 10u);
    // The slot is released before the prefab half uses it again.
    editor_thumbnails_slot_release(t, slot);

    EcsModelRef m = {};
    m.model.type_size = 248;
    m.model.typehash = fnv1a32_cstr("ModelBlobAsset");
    m.model.handle = box;
    const EcsEntity root = entity("Rack", 1);
    const EcsEntity child = entity("Crate", 2, root);
    set(root, "EcsModelRef", m);
    set(child, "EcsModelRef", m);
    set(child, "EcsVisibility", EcsVisibility{0, 1, 0});
    name_source("assets/prefabs/Rack.kxt");
    const AssetHandle prefab = editor_prefab_create(core, root, "assets/prefabs/Rack.kxt");
    ASSERT_NE(prefab, 0u);
    ASSERT_TRUE(asset_is_ready(rig.assets, prefab));
    // The slot's asset names what spawn_prefab flattens, so the prefab is checked ready first.
    slot->asset = prefab;
    EXPECT_TRUE(editor_thumbnails_spawn_prefab(t, slot));
    EXPECT_EQ(slot->instances.count, 1u) << "the hidden part spawns nothing";
    slot->asset = box;
    // The box is a model, not a prefab, so spawn_prefab returns false and adds nothing.
    EXPECT_FALSE(editor_thumbnails_spawn_prefab(t, slot));
    EXPECT_EQ(slot->instances.count, 1u);
    slot->asset = 0;  // the test holds no reference for the slot to give back
    editor_thumbnails_slot_release(t, slot);
}
