// The editor's prefab operations: create, apply, revert and revert of one part, each change of the
// scene's entities one undo group that respawns the subtree as it was under ids the redirect map
// follows, and the failures that change and record nothing.
#include "ecs_editor_prefab_rig.h"
#include "engine/scene/prefab_instance.h"
#include "engine/scene/prefab_sync.h"

#include <fstream>
#include <sstream>

namespace {

std::string read_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return f ? s.str() : std::string("<missing>");
}

using EcsEditorPrefab = PrefabRigTest;

}  // namespace

// make_prefab fills root and child, and the test checks that creation is one undo group, that the
// file names the child, and that undo respawns the plain hierarchy while redo respawns the
// instance.
TEST_F(EcsEditorPrefab, CreateTurnsTheHierarchyIntoAnInstanceAndOneUndoTakesItBack) {
    EcsEntity root = 0, child = 0;
    AssetHandle h = make_prefab("Crate", &root, &child);
    // A handle whose upper 32 bits are zero is treated as a failed creation here, so the later
    // checks are skipped.
    ASSERT_NE(h >> 32, 0u);
    ASSERT_TRUE(has(root, "EcsPrefabInstance"));
    ASSERT_TRUE(has(child, "EcsPrefabPart"));
    EXPECT_EQ(get<EcsPrefabPart>(child, "EcsPrefabPart")->root, root);
    EXPECT_EQ(entries(), 2u) << "one group: the old subtree out, the new one in";
    EXPECT_NE(read_text("assets/prefabs/Crate.kxt").find("Lid"), std::string::npos);

    // After undo the original ids are dead. resolve follows the redirect map from an old id to the
    // entity that now stands for it, so every later read goes through resolve rather than root or
    // child.
    undo_undo(core->undo);
    EcsEntity r = resolve(root), c = resolve(child);
    ASSERT_TRUE(ecs_entity_is_alive(w, r));
    ASSERT_TRUE(ecs_entity_is_alive(w, c));
    EXPECT_NE(r, root) << "respawned under new ids that the redirect map links";
    EXPECT_NE(c, child);
    EXPECT_FALSE(ecs_entity_is_alive(w, root));
    for (EcsEntity e : {r, c}) {
        EXPECT_FALSE(has(e, "EcsPrefabInstance"));
        EXPECT_FALSE(has(e, "EcsPrefabPart"));
        EXPECT_TRUE(has(e, "SceneEntityTag"));
    }
    // The respawned entities keep the names, x positions and parent link that the hierarchy had
    // before creation. Only the prefab components are gone.
    EXPECT_EQ(name_of(r), "Crate");
    EXPECT_EQ(name_of(c), "Lid");
    EXPECT_EQ(x_of(r), 1.0f);
    EXPECT_EQ(x_of(c), 2.0f);
    EXPECT_EQ(parent_of(c), r);
    // Undo takes back only the scene side. The asset registered by the creation keeps its state
    // and its path.
    EXPECT_EQ(asset_get_state(rig.assets, h), 4u) << "the prefab stays registered";
    EXPECT_NE(asset_get_path(rig.assets, h), nullptr);

    // Redo respawns once more under newer ids, so both ids are resolved again. The part's root
    // field must name the respawned root, not the id stored at creation.
    undo_redo(core->undo);
    r = resolve(root);
    c = resolve(child);
    ASSERT_TRUE(ecs_entity_is_alive(w, r));
    EXPECT_TRUE(has(r, "EcsPrefabInstance"));
    ASSERT_TRUE(has(c, "EcsPrefabPart"));
    EXPECT_EQ(get<EcsPrefabPart>(c, "EcsPrefabPart")->root, r) << "the part names the respawned root";
    EXPECT_EQ(parent_of(c), r);
}

// Both the part (child) and the instance root are refused. After each call neither the entry count
// nor the top group may move, and the refusal is logged once per call, two in all.
TEST_F(EcsEditorPrefab, CreateOnAPartOfAnInstanceReturnsZeroAndRecordsNothing) {
    EcsEntity root = 0, child = 0;
    ASSERT_NE(make_prefab("Crate", &root, &child), 0u);
    u32 before = entries();
    u32 top = undo_top_group(core->undo);
    for (EcsEntity e : {child, root}) {
        EXPECT_EQ(editor_prefab_create(core, e, "assets/prefabs/again.kxt"), 0u);
        EXPECT_EQ(entries(), before);
        EXPECT_EQ(undo_top_group(core->undo), top);
    }
    EXPECT_EQ(rig.logged("prefab_create: the entity is already part of a prefab instance"), 2);
    EXPECT_EQ(get<EcsPrefabPart>(child, "EcsPrefabPart")->root, root);
    // A refused creation writes no file, so read_text returns its sentinel.
    EXPECT_EQ(read_text("assets/prefabs/again.kxt"), "<missing>");
    // A dead entity and a missing path: nothing either.
    EcsEntity loose = entity("Loose");
    EXPECT_EQ(editor_prefab_create(core, loose, nullptr), 0u);
    ecs_entity_delete(w, loose);
    EXPECT_EQ(editor_prefab_create(core, loose, "assets/prefabs/dead.kxt"), 0u);
    EXPECT_EQ(entries(), before);
}

// The extra child is not in the prefab, so revert deletes it and resets the part's edited x. Undo
// must restore both: the extra with its own x under the respawned child, and the part with x 9.
TEST_F(EcsEditorPrefab, RevertDeletesAnAddedChildAndUndoBringsItBackUnderItsParent) {
    EcsEntity root = 0, child = 0;
    ASSERT_NE(make_prefab("Crate", &root, &child), 0u);
    EcsEntity extra = entity("Extra", 7, child);
    get<LocalTransform>(child, "LocalTransform")->position.x = 9;
    // Selecting the extra entity lets the test check after undo that the selection follows it to
    // its new id.
    editor_selection_set(core, &extra, 1);
    EXPECT_TRUE(editor_prefab_revert(core, child)) << "any part reverts its whole instance";
    EXPECT_FALSE(ecs_entity_is_alive(w, extra));
    EXPECT_EQ(x_of(child), 2.0f) << "the part is synced from the prefab";

    undo_undo(core->undo);
    EcsEntity e = resolve(extra), c = resolve(child);
    ASSERT_TRUE(ecs_entity_is_alive(w, e));
    EXPECT_EQ(name_of(e), "Extra");
    EXPECT_EQ(x_of(e), 7.0f);
    EXPECT_EQ(parent_of(e), c);
    EXPECT_EQ(x_of(c), 9.0f);
    // Upkeep resolves stale ids in the selection through the redirect map, which turns the deleted
    // id into e.
    editor_selection_upkeep(core);
    EXPECT_EQ(selection(), std::vector<EcsEntity>{e}) << "the selection still finds it";

    undo_redo(core->undo);
    EXPECT_FALSE(ecs_entity_is_alive(w, resolve(extra)));
    EXPECT_EQ(x_of(resolve(child)), 2.0f);
}

// Three edits on two parts: x and name on the child, x on the root. Reverting the child's
// LocalTransform restores x 2 and leaves the other two edits.
TEST_F(EcsEditorPrefab, RevertingOneComponentOfAPartLeavesTheRest) {
    EcsEntity root = 0, child = 0;
    ASSERT_NE(make_prefab("Crate", &root, &child), 0u);
    get<LocalTransform>(child, "LocalTransform")->position.x = 9;
    rename(child, "Lid edited");
    get<LocalTransform>(root, "LocalTransform")->position.x = 5;
    EcsComponentId local = id<LocalTransform>("LocalTransform");
    EXPECT_TRUE(editor_prefab_revert_part(core, child, local));
    EXPECT_EQ(x_of(child), 2.0f);
    EXPECT_EQ(name_of(child), "Lid edited") << "the part's other components";
    EXPECT_EQ(x_of(root), 5.0f) << "the other parts";
    // Undo restores x 9. The child was respawned by the revert, so it is read through resolve.
    undo_undo(core->undo);
    EXPECT_EQ(x_of(resolve(child)), 9.0f);
    // Component 0: the whole part, still not the root.
    EXPECT_TRUE(editor_prefab_revert_part(core, resolve(child), 0));
    EXPECT_EQ(name_of(resolve(child)), "Lid");
    EXPECT_EQ(x_of(resolve(child)), 2.0f);
    EXPECT_EQ(x_of(resolve(root)), 5.0f);
}

// A second instance of the same prefab shows that apply both writes the file and syncs other
// instances. Apply adds no entry of its own, so the only undoable step left is the edit made
// before it.
TEST_F(EcsEditorPrefab, ApplyFromAChildAppliesTheInstanceAndRecordsNoStep) {
    EcsEntity root = 0, child = 0;
    AssetHandle h = make_prefab("Crate", &root, &child);
    ASSERT_NE(h, 0u);
    EcsEntity other = 0;
    // One instance is spawned, and its root id is written to other through out_roots.
    PrefabInstantiateDesc d = {};
    d.prefab = h;
    d.count = 1;
    d.slot = 255;
    d.out_roots = &other;
    ASSERT_EQ(prefab_instantiate(&rig.scene, &d), 1u);
    edit_x(child, 6);
    u32 before = entries();
    EXPECT_TRUE(editor_prefab_apply(core, child));
    EXPECT_EQ(entries(), before);
    // Loose check: the saved text contains the applied value somewhere.
    EXPECT_NE(read_text("assets/prefabs/Crate.kxt").find("6"), std::string::npos);
    // The other instance's lid is looked up by name under that instance's root.
    EcsEntity other_lid = find("Lid", other);
    ASSERT_NE(other_lid, 0u);
    EXPECT_EQ(x_of(other_lid), 6.0f) << "the scene's other instance follows the prefab";
    // Undo reverts edit_x on child, which is the newest entry because apply recorded none.
    undo_undo(core->undo);
    EXPECT_EQ(x_of(child), 2.0f) << "the undo reverts the edit made before the apply";
}

// Each operation on an entity without prefab components fails, logs its own message exactly once,
// and leaves the history count unchanged.
TEST_F(EcsEditorPrefab, FailuresLogTheirLineAndRecordNothing) {
    EcsEntity plain = entity("Plain");
    u32 before = entries();
    EXPECT_FALSE(editor_prefab_revert(core, plain));
    EXPECT_EQ(rig.logged("editor_prefab_revert: the entity is not part of a prefab instance"), 1);
    EXPECT_FALSE(editor_prefab_revert_part(core, plain, 0));
    EXPECT_EQ(rig.logged("editor_prefab_revert_part: the entity is not part of a prefab instance"), 1);
    EXPECT_FALSE(editor_prefab_apply(core, plain));
    EXPECT_EQ(rig.logged("prefab_apply: the entity is not part of a prefab instance"), 1);
    EXPECT_EQ(entries(), before);

    // With the scene cleared, every operation fails and logs that the scene is required. The scene
    // is restored before the checks, and the entity gains no instance component.
    Scene* scene = core->scene;
    core->scene = nullptr;
    EXPECT_EQ(editor_prefab_create(core, plain, "assets/prefabs/p.kxt"), 0u);
    EXPECT_FALSE(editor_prefab_apply(core, plain));
    EXPECT_FALSE(editor_prefab_revert(core, plain));
    EXPECT_FALSE(editor_prefab_revert_part(core, plain, 0));
    core->scene = scene;
    for (const char* op : {"editor_prefab_create", "editor_prefab_apply", "editor_prefab_revert", "editor_prefab_revert_part"})
        EXPECT_EQ(rig.logged(std::string(op) + ": EditorCoreDesc.scene is required to snapshot entities"), 1) << op;
    EXPECT_FALSE(has(plain, "EcsPrefabInstance"));
    EXPECT_EQ(entries(), before);
}

// Both snapshots of a replacement go in or neither does: a group with only the deletion would
// undo into a doubled subtree. The operation itself still takes effect.
TEST_F(EcsEditorPrefab, AReplacementTooLargeForTheHistoryIsNotRecordedAtAll) {
    // A second history with a 4096-byte data area replaces the core's history for this test. The
    // original is kept in own and put back before small is destroyed.
    UndoHistoryDesc hd = {};
    hd.data_bytes = 4096;
    UndoHistory* small = undo_create(&hd);
    UndoHistory* own = core->undo;
    core->undo = small;
    EcsEntity root = entity("Shelf");
    // Twelve books under the shelf make the replacement's two snapshots too large for the small
    // history.
    for (u32 i = 0; i < 12; ++i) entity("Book", (f32)i, root);
    AssetHandle h = editor_prefab_create(core, root, "assets/prefabs/Shelf.kxt");
    EXPECT_NE(h, 0u);
    EXPECT_TRUE(has(root, "EcsPrefabInstance"));
    // The prefab is still created and the root becomes an instance, yet the history holds no entry
    // at all.
    EXPECT_EQ(small->count, 0u);
    int warned = 0;
    EditorLogCapture* c = rig.editor->console.capture;
    // After the capture is drained, each index from tail to head is read, and lines holding the
    // warning are counted. The warning must appear exactly once.
    editor_log_capture_drain(c);
    for (u64 i = c->tail; i < c->head; ++i) {
        EditorLogLine line;
        if (editor_log_capture_get(c, i, &line))
            warned += std::string(line.message, line.message_length).find("do not fit the undo history") != std::string::npos;
    }
    EXPECT_EQ(warned, 1);
    // Undo on the empty history changes nothing. The root stays alive and stays an instance rather
    // than being restored to a doubled subtree.
    undo_undo(small);
    EXPECT_TRUE(ecs_entity_is_alive(w, root));
    EXPECT_TRUE(has(root, "EcsPrefabInstance"));
    core->undo = own;
    undo_destroy(small);
}
