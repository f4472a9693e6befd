// The prefab stage: opening (layer 4, a history of its own, the selection set aside), the upkeep
// that spawns and tags the instance, undo confined to the stage, unsaved edits on the bar, closing
// by deleting the root, restoring the scene on close, the refusals and their lines, the stage
// parent's point conversion, the bar's buttons, and a round trip through save.
#include <math.h>

#include <filesystem>
#include <fstream>

#include "ecs_editor_prefab_rig.h"
#include "engine/ecs/ecs_editor/ecs_editor_entity.h"
#include "engine/rendering/renderer_settings.h"
#include "engine/scene/prefab_instance.h"
#include "engine/ui/ui_system.h"

namespace {

// The fixture makes a "Crate" prefab with its root and child, and keeps the scene's history so the
// tests can check that closing brings it back.
struct EcsEditorStage : PrefabRigTest {
    AssetHandle prefab = 0;
    EcsEntity root = 0, child = 0;
    UndoHistory* scene_history = nullptr;

    void SetUp() override {
        PrefabRigTest::SetUp();
        prefab = make_prefab("Crate", &root, &child);
        ASSERT_NE(prefab, 0u);
        scene_history = core->undo;
    }
    const char* path() { return asset_get_path(rig.assets, prefab); }
    // Opens the stage by path and runs one frame, which spawns the instance.
    void open_stage() {
        ASSERT_TRUE(ecs_editor_prefab_open(rig.editor, path()));
        rig.frame();
        ASSERT_NE(core->stage_root, 0u);
    }
    // This is the UndoSystem resource the rig publishes; the tests expect it to track core->undo.
    UndoHistory* published() { return rig.resource<UndoHistory>("UndoSystem"); }
    u8 layer() { return renderer_get_layer(rig.renderer); }
};

}  // namespace

TEST_F(EcsEditorStage, OpeningSwitchesLayerHistoryAndSelectionAndTheUpkeepSpawnsTheInstance) {
    EcsEntity scene_only = entity("Lamp");
    std::vector<EcsEntity> chosen = {scene_only, root};
    // The selection mixes a plain scene entity with the scene's own instance root; it is set aside
    // on open and restored on close.
    editor_selection_set(core, chosen.data(), 2);
    ASSERT_TRUE(ecs_editor_prefab_open(rig.editor, path()));
    EXPECT_EQ(rig.logged(std::string("prefab stage: ") + path()), 1);
    EXPECT_TRUE(core->stage_open);
    EXPECT_EQ(layer(), EDITOR_STAGE_LAYER);
    // The scene's layer, 1, is kept so that closing can restore it.
    EXPECT_EQ(core->scene_layer, 1u);
    ASSERT_NE(core->undo, scene_history);
    EXPECT_EQ(core->undo, core->stage_undo);
    EXPECT_EQ(published(), core->stage_undo);
    // The stage history has a 4 MiB ring and 4096 entries. Its arena reserves between 7 and 8 MiB.
    EXPECT_EQ(core->undo->ring.size, 4ull << 20);
    EXPECT_EQ(core->undo->capacity, 4096u);
    ASSERT_NE(core->undo->arena, nullptr);
    EXPECT_LE(core->undo->arena->reserved, 8ull << 20);
    EXPECT_GE(core->undo->arena->reserved, 7ull << 20);
    EXPECT_EQ(core->scene_undo, scene_history);
    EXPECT_TRUE(selection().empty());
    EXPECT_EQ(core->stage_root, 0u) << "spawned by the upkeep, not by opening";

    rig.frame();
    EcsEntity stage_root = core->stage_root;
    ASSERT_TRUE(ecs_entity_is_alive(w, stage_root));
    EXPECT_NE(stage_root, root);
    EXPECT_EQ(name_of(stage_root), "Crate");
    // The upkeep selects the new stage root.
    EXPECT_EQ(selection(), std::vector<EcsEntity>{stage_root});
    EcsEntity stage_lid = find("Lid", stage_root);
    ASSERT_NE(stage_lid, 0u);
    for (EcsEntity e : {stage_root, stage_lid}) {
        EXPECT_TRUE(has(e, "EditorPrefabStageTag"));
        EXPECT_FALSE(has(e, "SceneEntityTag"));
    }
    // The stage query matches exactly the two tagged entities, the root and Lid.
    EXPECT_EQ(ecs_query_count(rig.editor->stage_query), 2u);
    EXPECT_TRUE(has(root, "SceneEntityTag")) << "the scene's own instance stays a scene entity";

    // An entity added under the stage is taken in within a frame.
    EcsEntity added = entity("Added", 0, stage_lid);
    EXPECT_TRUE(has(added, "SceneEntityTag"));
    rig.frame();
    EXPECT_TRUE(has(added, "EditorPrefabStageTag"));
    EXPECT_FALSE(has(added, "SceneEntityTag"));

    // Closing deletes every stage entity, including the one added later, and puts back the layer,
    // the history, the published resource and the selection. It also clears the stage fields.
    editor_prefab_stage_close(core);
    EXPECT_FALSE(core->stage_open);
    EXPECT_FALSE(ecs_entity_is_alive(w, stage_root));
    EXPECT_FALSE(ecs_entity_is_alive(w, added));
    EXPECT_EQ(layer(), 1u);
    EXPECT_EQ(core->undo, scene_history);
    EXPECT_EQ(published(), scene_history);
    EXPECT_EQ(selection(), chosen);
    EXPECT_EQ(core->stage_prefab, 0u);
    EXPECT_EQ(core->stage_undo, nullptr);
    EXPECT_EQ(core->scene_undo, nullptr);
    EXPECT_EQ(core->scene_layer, 0u);
    editor_prefab_stage_close(core);  // none open: nothing
    EXPECT_EQ(core->undo, scene_history);
}

TEST_F(EcsEditorStage, UndoWhileOpenTouchesOnlyStageEditsAndTheSceneHistoryResumesAfterClosing) {
    // The scene edit is recorded in the scene history before the stage opens.
    edit_x(root, 4);
    u32 scene_entries = entries();
    open_stage();
    EcsEntity stage_root = core->stage_root;
    edit_x(stage_root, 8);
    // Stage edits go to the stage history only.
    EXPECT_EQ(scene_history->count, scene_entries);
    undo_undo(core->undo);
    // Undo restores the stage root's x to 1, its value before the edit.
    EXPECT_EQ(x_of(stage_root), 1.0f);
    undo_undo(core->undo);  // the stage's history is empty now
    EXPECT_EQ(x_of(root), 4.0f) << "scene edits are out of reach while the stage is open";
    editor_prefab_stage_close(core);
    EXPECT_EQ(entries(), scene_entries);
    undo_undo(core->undo);
    // After closing, the scene edit can be undone again.
    EXPECT_EQ(x_of(root), 1.0f);
}

TEST_F(EcsEditorStage, TheBarShowsUnsavedEditsUntilUndoneBackToTheSave) {
    open_stage();
    rig.frame();
    EXPECT_FALSE(editor_prefab_stage_unsaved(core));
    // The title is the path cut at its last dot, as PathsBecomeTitles checks.
    EXPECT_TRUE(shows("assets/prefabs/Crate")) << "the path cut at its last dot";
    edit_x(core->stage_root, 8);
    rig.frame();
    EXPECT_TRUE(editor_prefab_stage_unsaved(core));
    // An unsaved stage adds " *" to the title.
    EXPECT_TRUE(shows("assets/prefabs/Crate *"));
    undo_undo(core->undo);
    rig.frame();
    EXPECT_FALSE(editor_prefab_stage_unsaved(core));
    EXPECT_TRUE(shows("assets/prefabs/Crate"));
    EXPECT_FALSE(shows("assets/prefabs/Crate *"));
    // After a save, undoing past it is an unsaved edit too.
    undo_redo(core->undo);
    ASSERT_TRUE(editor_prefab_stage_save(core));
    EXPECT_FALSE(editor_prefab_stage_unsaved(core));
    undo_undo(core->undo);
    EXPECT_TRUE(editor_prefab_stage_unsaved(core));
}

TEST_F(EcsEditorStage, DeletingTheRootClosesTheStageOnTheNextFrameAndRestoresTheSelection) {
    EcsEntity lamp = entity("Lamp"), gone = entity("Gone");
    std::vector<EcsEntity> chosen = {lamp, gone};
    editor_selection_set(core, chosen.data(), 2);
    open_stage();
    // This scene entity is deleted while the stage is open, so the restored selection must leave
    // it out.
    ecs_entity_delete(w, gone);  // a scene entity deleted while the stage is open
    EcsEntity stage_lid = find("Lid", core->stage_root);
    ecs_entity_delete(w, stage_lid);
    ecs_entity_delete(w, core->stage_root);
    // The stage is not closed by the delete itself; the next frame's upkeep sees the dead root and
    // closes it.
    rig.frame();
    EXPECT_FALSE(core->stage_open);
    EXPECT_EQ(layer(), 1u);
    EXPECT_EQ(core->undo, scene_history);
    EXPECT_EQ(selection(), std::vector<EcsEntity>{lamp}) << "less the entities deleted in between";
}

TEST_F(EcsEditorStage, OpeningAnotherPrefabWithUnsavedEditsIsRefused) {
    EcsEntity other_root = 0;
    AssetHandle other = make_prefab("Barrel", &other_root);
    ASSERT_NE(other, 0u);
    open_stage();
    EcsEntity first_root = core->stage_root;
    edit_x(first_root, 8);
    // The reference count is noted so the test can check that the refused open takes no reference.
    u32 refs = asset_get_entry(rig.assets, other)->ref_count;
    EXPECT_FALSE(ecs_editor_prefab_open(rig.editor, asset_get_path(rig.assets, other)));
    EXPECT_EQ(asset_get_entry(rig.assets, other)->ref_count, refs) << "the opener releases the handle it got";
    EXPECT_EQ(rig.logged("editor_prefab_stage_open: the open prefab stage has unsaved edits; save or close it first"), 1);
    EXPECT_EQ(core->stage_prefab, prefab);
    EXPECT_EQ(core->stage_root, first_root);
    EXPECT_EQ(x_of(first_root), 8.0f) << "the edits are kept";
    // Saved, the same request closes the first stage and opens the second.
    ASSERT_TRUE(editor_prefab_stage_save(core));
    u32 first_refs = asset_get_entry(rig.assets, prefab)->ref_count;
    EXPECT_TRUE(ecs_editor_prefab_open(rig.editor, asset_get_path(rig.assets, other)));
    EXPECT_EQ(asset_get_entry(rig.assets, other)->ref_count, refs + 1) << "the stage holds one reference";
    EXPECT_EQ(asset_get_entry(rig.assets, prefab)->ref_count, first_refs - 1) << "the closed stage let its go";
    EXPECT_FALSE(ecs_entity_is_alive(w, first_root));
    EXPECT_EQ(core->stage_prefab, other);
    rig.frame();
    EXPECT_EQ(name_of(core->stage_root), "Barrel");
    editor_prefab_stage_close(core);
    EXPECT_EQ(layer(), 1u);
    EXPECT_EQ(core->undo, scene_history);
}

TEST_F(EcsEditorStage, FailuresLogTheirLinesAndChangeNothing) {
    // A null path and an empty path each log the line once, hence the count of 2.
    for (const char* p : {(const char*)nullptr, ""}) EXPECT_FALSE(ecs_editor_prefab_open(rig.editor, p));
    EXPECT_EQ(rig.logged("ecs_editor_prefab_open: no asset system or path"), 2);
    // A handle made up for this test must be rejected as not valid.
    EXPECT_FALSE(editor_prefab_stage_open(core, 0x00000000000000ffull));
    EXPECT_EQ(rig.logged("editor_prefab_stage_open: the prefab handle is not valid"), 1);
    EXPECT_FALSE(editor_prefab_stage_save(core));
    EXPECT_EQ(rig.logged("editor_prefab_stage_save: no prefab stage is open"), 1);
    EXPECT_FALSE(ecs_editor_prefab_open(rig.editor, "../outside/p.kxa"));
    EXPECT_EQ(rig.logged("ecs_editor_prefab_open: ../outside/p.kxa did not load"), 1);
    // Without a scene the opener releases what it loaded: its request is the only reference.
    Scene* scene = core->scene;
    // The scene is removed only for this check and put back after it.
    core->scene = nullptr;
    AssetHandle held = asset_load(rig.assets, AssetLoadDesc{"prefabs/held.kxa", nullptr, "PrefabBlobAsset", nullptr});
    ASSERT_NE(held >> 32, 0u);
    u32 refs = asset_get_entry(rig.assets, held)->ref_count;
    EXPECT_FALSE(ecs_editor_prefab_open(rig.editor, "prefabs/held.kxa"));
    // The failed open must not change the reference count of the asset it loaded.
    EXPECT_EQ(asset_get_entry(rig.assets, held)->ref_count, refs);
    asset_release(rig.assets, held);
    core->scene = scene;
    EXPECT_EQ(rig.logged("editor_prefab_stage_open: EditorCoreDesc.scene is required to snapshot entities"), 1);
    EXPECT_FALSE(core->stage_open);
    EXPECT_EQ(layer(), 1u);
    EXPECT_EQ(core->undo, scene_history);

    // A prefab that fails to load closes its stage, which restores everything.
    EXPECT_TRUE(ecs_editor_prefab_open(rig.editor, "prefabs/missing.kxa"));
    EXPECT_EQ(layer(), EDITOR_STAGE_LAYER);
    for (u32 i = 0; i < 50 && core->stage_open; ++i) rig.frame();
    EXPECT_FALSE(core->stage_open);
    EXPECT_EQ(rig.logged("prefab stage: the prefab failed to load"), 1);
    EXPECT_EQ(layer(), 1u);
    EXPECT_EQ(core->undo, scene_history);
    EXPECT_EQ(published(), scene_history);
}

TEST_F(EcsEditorStage, TheStageParentTakesAWorldPointIntoTheRootsSpace) {
    // With no stage open the result is 0, and a null point is allowed.
    EXPECT_EQ(editor_prefab_stage_parent(core, nullptr), 0u) << "no stage open";
    open_stage();
    EcsEntity r = core->stage_root;
    // Turned 90 degrees about y, scaled 2, at (1, 0, 0).
    f32 s = sqrtf(0.5f);
    WorldTransform t = {v3{1, 0, 0}, quat{0, s, 0, s}, v3{2, 2, 2}};
    set(r, "WorldTransform", t);
    // Traced: (1, 0, -4) minus the position gives (0, 0, -4). Undoing the turn takes -z back to
    // +x, giving (4, 0, 0), and dividing by the scale of 2 gives (2, 0, 0).
    v3 p = {1, 0, -4};  // 4 along the root's local +x: y rotation takes +x to -z
    EXPECT_EQ(editor_prefab_stage_parent(core, &p), r);
    EXPECT_NEAR(p.x, 2.0f, 1e-5f);
    EXPECT_NEAR(p.y, 0.0f, 1e-5f);
    EXPECT_NEAR(p.z, 0.0f, 1e-5f);
    // A null point is allowed and still returns the root.
    EXPECT_EQ(editor_prefab_stage_parent(core, nullptr), r);
    // A rotation that is not of unit length is divided by its length.
    t.rotation = quat{0, 2 * s, 0, 2 * s};
    set(r, "WorldTransform", t);
    p = v3{1, 0, -4};
    editor_prefab_stage_parent(core, &p);
    EXPECT_NEAR(p.x, 2.0f, 1e-5f);
    EXPECT_NEAR(p.z, 0.0f, 1e-5f);
    // Without an inverse the point is left as it is, with one WARN, never NaN.
    struct Case {
        quat rotation;
        v3 scale;
    };
    // A zero quaternion and a zero y scale both leave nothing to invert. The point stays as it
    // was, and each case logs once, so the count is 2.
    for (const Case& c : {Case{quat{0, 0, 0, 0}, v3{1, 1, 1}}, Case{quat{0, 0, 0, 1}, v3{1, 0, 1}}}) {
        t.rotation = c.rotation;
        t.scale = c.scale;
        set(r, "WorldTransform", t);
        p = v3{3, 4, 5};
        EXPECT_EQ(editor_prefab_stage_parent(core, &p), r);
        EXPECT_EQ(p.x, 3.0f);
        EXPECT_EQ(p.y, 4.0f);
        EXPECT_EQ(p.z, 5.0f);
    }
    EXPECT_EQ(rig.logged("editor_prefab_stage_parent: the stage root's transform cannot be inverted; the point is left in world space"), 2);
}

TEST_F(EcsEditorStage, TheBarReportsItsButtonsInTheLowAndHighHalves) {
    // The bar returns a u64: the back button reports 1 in the low half and the save button reports
    // 1 << 32 in the high half.
    EditorStageBarDesc d = {&core->theme, &rig.input, "Crate", 0, 56.0f};
    u64 pressed = 0;
    rig.frame([&] { pressed = editor_stage_bar(&d); });
    EXPECT_EQ(pressed, 0u);
    EXPECT_TRUE(shows("Crate"));
    EXPECT_TRUE(shows("Scene"));
    EXPECT_TRUE(shows("Save"));
    struct Case {
        const char* button;
        u64 expect;
    };
    for (const Case& c : {Case{"EditorStageBack", 1ull}, Case{"EditorStageSave", 1ull << 32}}) {
        Lyt_ElementData box = {};
        rig.frame([&] {
            editor_stage_bar(&d);
            box = Lyt_GetElementData(ui_id(c.button));
        });
        ASSERT_TRUE(box.found) << c.button;
        // The pointer moves to the centre of the button's box from the previous frame's layout.
        rig.move(box.boundingBox.x + box.boundingBox.width / 2, box.boundingBox.y + box.boundingBox.height / 2);
        rig.frame([&] { editor_stage_bar(&d); });  // the pointer is over it in the previous layout
        rig.tap(69);  // Mouse Left
        rig.frame([&] { pressed = editor_stage_bar(&d); });
        EXPECT_EQ(pressed, c.expect) << c.button;
        // The release and one more frame leave the button up before the next case starts.
        rig.release(69);
        rig.frame();
    }
    // Without input nothing is pressed.
    d.input = nullptr;
    rig.tap(69);
    rig.frame([&] { pressed = editor_stage_bar(&d); });
    EXPECT_EQ(pressed, 0u);
}

TEST(EcsEditorStageTitle, PathsBecomeTitles) {
    struct Case {
        const char* path;
        const char* title;
    };
    // Leading whitespace is trimmed, the path is cut at its last dot, a path with no dot is kept
    // whole, and a null path gives "Prefab".
    for (const Case& c : {Case{"prefabs/crate.kxa", "prefabs/crate"}, Case{"  \tprefabs/crate.kxa", "prefabs/crate"},
                          Case{"a.b.c", "a.b"}, Case{"noext", "noext"}, Case{nullptr, "Prefab"}}) {
        char out[64];
        editor_prefab_stage_title(c.path, out, sizeof out);
        EXPECT_STREQ(out, c.title) << (c.path ? c.path : "null");
    }
    char small[6];
    // Traced: "ab" plus one two-byte character is 4 bytes. The next character would make 6 bytes
    // plus the terminator, which is more than the 6-byte buffer, so the copy stops at 4 bytes.
    editor_prefab_stage_title("ab\xC3\xA9\xC3\xA9.kxa", small, sizeof small);  // never split a character
    EXPECT_STREQ(small, "ab\xC3\xA9");
}

TEST_F(EcsEditorStage, ARoundTripThroughTheStageUpdatesTheSourceAndEveryInstance) {
    EcsEntity other = 0;
    // A second scene instance goes into slot 255, so the save must update more than one instance.
    PrefabInstantiateDesc d = {};
    d.prefab = prefab;
    d.count = 1;
    d.slot = 255;
    d.out_roots = &other;
    ASSERT_EQ(prefab_instantiate(&rig.scene, &d), 1u);
    open_stage();
    EcsEntity stage_lid = find("Lid", core->stage_root);
    ASSERT_NE(stage_lid, 0u);
    // The edit moves the Lid, renames it and adds a Knob under it, all in the stage.
    edit_x(stage_lid, 3);
    rename(stage_lid, "Hinged lid");
    EcsEntity knob = entity("Knob", 0.5f, stage_lid);
    // This frame tags the Knob as a stage entity before the save, so the save has to leave that
    // tag out.
    rig.frame();
    ASSERT_TRUE(editor_prefab_stage_save(core));
    EXPECT_FALSE(editor_prefab_stage_unsaved(core));
    EXPECT_TRUE(has(knob, "EditorPrefabStageTag"));
    editor_prefab_stage_close(core);

    // The scene's instances follow the saved prefab; the stage's tag is not part of it.
    for (EcsEntity r : {resolve(root), other}) {
        EcsEntity lid = find("Hinged lid", r);
        ASSERT_NE(lid, 0u);
        EXPECT_EQ(x_of(lid), 3.0f);
        EcsEntity k = find("Knob", lid);
        ASSERT_NE(k, 0u);
        EXPECT_FALSE(has(k, "EditorPrefabStageTag"));
        EXPECT_EQ(x_of(k), 0.5f);
    }
    // The source and the cooked file on disk carry the edits: a fresh world instantiates the
    // cooked file, read back from disk, with equal names and components.
    std::ifstream source("assets/prefabs/Crate.kxt");
    std::string text((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Hinged lid"), std::string::npos) << text;
    EXPECT_NE(text.find("Knob"), std::string::npos) << text;
    EXPECT_EQ(text.find("EditorPrefabStageTag"), std::string::npos) << text;
    std::string cooked;
    // The cooked file is found by the name prefix "Crate.kxa" and may be zstd-compressed, with a
    // ".zst" ending.
    for (const auto& f : std::filesystem::recursive_directory_iterator("cooked"))
        if (f.path().filename().string().rfind("Crate.kxa", 0) == 0) cooked = f.path().string();
    ASSERT_FALSE(cooked.empty());
    std::vector<u8> bytes = EditorRig::read_file(cooked);
    ASSERT_FALSE(bytes.empty());
    u32 size = (u32)bytes.size();
    void* blob = nullptr;
    if (cooked.size() > 4 && cooked.substr(cooked.size() - 4) == ".zst") {
        blob = asset_zstd_decompress(bytes.data(), size, &rig.assets->heap, &size);
    } else {
        // An uncompressed file is copied into the asset heap with 16-byte alignment.
        blob = allocator_alloc(&rig.assets->heap, size, 16, 0);
        memcpy(blob, bytes.data(), size);
    }
    ASSERT_NE(blob, nullptr);
    AssetHandle recooked = asset_add_memory(rig.assets, "prefabs/recooked.kxa", blob, size, "PrefabBlobAsset");
    ASSERT_EQ(asset_get_state(rig.assets, recooked), 4u);
    EcsWorld* fresh = ecs_world_create_default();
    ecs_transform_init(fresh, nullptr);
    Scene scene = {};
    scene_init(&scene, fresh, rig.assets, &rig.allocator);
    EcsEntity copy = 0;
    d.prefab = recooked;
    d.out_roots = &copy;
    ASSERT_EQ(prefab_instantiate(&scene, &d), 1u);
    // The fixture's world pointer is swapped so its helpers read the fresh world, and it is
    // restored before that world is destroyed.
    EcsWorld* own = w;
    w = fresh;
    EXPECT_EQ(name_of(copy), "Crate");
    EcsEntity lid = find("Hinged lid", copy);
    ASSERT_NE(lid, 0u);
    EXPECT_EQ(x_of(lid), 3.0f);
    EcsEntity k = find("Knob", lid);
    ASSERT_NE(k, 0u);
    EXPECT_EQ(x_of(k), 0.5f);
    // The Knob's scale comes out as 1 on y from the cooked file.
    EXPECT_EQ(get<LocalTransform>(k, "LocalTransform")->scale.y, 1.0f);
    EXPECT_FALSE(has(lid, "EditorPrefabStageTag"));
    w = own;
    ecs_world_destroy(fresh);
}

TEST_F(EcsEditorStage, NewEntitiesGoUnderTheStageRootWhileItIsOpenAndToTheTopLevelAfter) {
    open_stage();
    EditorEntityCreateDesc d = {};
    d.name = "Handle";
    EcsEntity inside = editor_entity_create(core, &d);
    ASSERT_NE(inside, 0u);
    // While the stage is open, new entities are parented to the stage root.
    EXPECT_EQ(parent_of(inside), core->stage_root);
    rig.frame();
    EXPECT_TRUE(has(inside, "EditorPrefabStageTag"));
    EXPECT_FALSE(has(inside, "SceneEntityTag"));
    editor_prefab_stage_close(core);
    // Closing deletes it along with the rest of the stage.
    EXPECT_FALSE(ecs_entity_is_alive(w, inside));
    EcsEntity outside = editor_entity_create(core, &d);
    ASSERT_NE(outside, 0u);
    // With the stage closed, a new entity is top-level and becomes a scene entity.
    EXPECT_EQ(parent_of(outside), 0u);
    EXPECT_TRUE(has(outside, "SceneEntityTag"));
}

TEST_F(EcsEditorStage, AModelDroppedAtAWorldPointLandsThereUnderATurnedAndScaledRoot) {
    open_stage();
    EcsEntity r = core->stage_root;
    f32 s = sqrtf(0.5f);
    // The root stands at (1, 2, 3), turned 90 degrees about y and scaled by 2.
    WorldTransform t = {v3{1, 2, 3}, quat{0, s, 0, s}, v3{2, 2, 2}};
    set(r, "WorldTransform", t);
    AssetHandle model = asset_load(rig.assets, AssetLoadDesc{"models/box.kxa", nullptr, "ModelBlobAsset", nullptr});
    ASSERT_NE(model >> 32, 0u);
    EditorModelSpawnDesc d = {};
    d.model.handle = model;
    d.model.type_size = 0;
    d.position = v3{5, 2, 1};
    EcsEntity e = editor_entity_spawn_model(core, &d);
    ASSERT_NE(e, 0u);
    EXPECT_EQ(parent_of(e), r);
    // Back to the world: scale, turn 90 degrees about y (x -> -z, z -> x), move.
    const LocalTransform* l = get<LocalTransform>(e, "LocalTransform");
    // Traced: (5, 2, 1) minus (1, 2, 3) is (4, 0, -2), which needs p.z = 4 and p.x = 2. The local
    // position is therefore (1, 0, 2) before the doubling.
    v3 p = {l->position.x * 2, l->position.y * 2, l->position.z * 2};
    v3 world = {t.position.x + p.z, t.position.y + p.y, t.position.z - p.x};
    EXPECT_NEAR(world.x, 5.0f, 1e-5f);
    EXPECT_NEAR(world.y, 2.0f, 1e-5f);
    EXPECT_NEAR(world.z, 1.0f, 1e-5f);
    asset_release(rig.assets, model);
}

// Undoing a revert made on the stage respawns its root under a new id: the stage follows it
// rather than closing and dropping its edits.
TEST_F(EcsEditorStage, AStageRootRespawnedByUndoKeepsTheStageOpen) {
    open_stage();
    EcsEntity first = core->stage_root;
    edit_x(find("Lid", first), 8);
    // The revert replaces the stage root, and undoing it respawns the root under a new id.
    ASSERT_TRUE(editor_prefab_revert(core, first));
    undo_undo(core->undo);
    ASSERT_FALSE(ecs_entity_is_alive(w, first));
    rig.frame();
    EXPECT_TRUE(core->stage_open);
    // The stage follows the respawned root through resolve and keeps the Lid edit, the stage tag
    // and the unsaved state.
    EXPECT_EQ(core->stage_root, resolve(first));
    EXPECT_EQ(x_of(find("Lid", core->stage_root)), 8.0f);
    EXPECT_TRUE(has(core->stage_root, "EditorPrefabStageTag"));
    EXPECT_TRUE(editor_prefab_stage_unsaved(core));
    EXPECT_TRUE(editor_prefab_stage_save(core));
    v3 p = {0, 0, 0};
    EXPECT_EQ(editor_prefab_stage_parent(core, &p), core->stage_root);
}
