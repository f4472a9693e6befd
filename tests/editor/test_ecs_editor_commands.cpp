// The editor's thirty commands: the table as registered (order, help texts, icons, flags and
// shortcuts), shortcuts through the registry and through the frame, the replies and failures of
// the handlers, target lists against the selection, undo of the undoable ones, the checked prefab
// path, the scene path and save failure, and the prefab stage's close reply.
#include <sys/stat.h>

#include <fstream>

#include "ecs_editor_prompt_rig.h"
#include "engine/ecs/ecs_editor/ecs_editor_entity.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/renderer_settings.h"
#include "engine/rendering/renderer_view_modes.h"
#include "engine/host/kx_perf_stats.h"
#include "engine/scene/scene_save.h"
#include "engine/ui/ui_panels.h"

namespace {

// Adds to the prompt rig a way to read back what a command logged; the tests below call run, key,
// frame, select, entity and find unqualified, next to this helper.
struct EcsEditorCommands : PromptRigTest {
    // Lines of the editor's capture that begin with `prefix`.
    std::vector<std::string> lines_with(const std::string& prefix) {
        std::vector<std::string> out;
        EditorLogCapture* c = rig.editor->console.capture;
        // Draining first moves any pending log lines into the capture, so the range from tail to
        // head read below also holds the lines the last command just wrote.
        editor_log_capture_drain(c);
        for (u64 i = c->tail; i < c->head; ++i) {
            EditorLogLine l;
            // A slot that cannot be read is skipped rather than failing the test, so only lines
            // that were actually returned are matched.
            if (!editor_log_capture_get(c, i, &l)) continue;
            std::string m(l.message, l.message_length);
            // rfind with a start position of 0 can only match at the front, so this is a
            // starts-with test: "stats: gpu draws 4" matches the prefix "stats: " but "x stats: "
            // does not.
            if (m.rfind(prefix, 0) == 0) out.push_back(m);
        }
        return out;
    }
};

// One expected command as it should be registered. Both shortcuts are compared in the packed form
// that editor_command_shortcut_packed returns, and 0 stands for no shortcut.
struct Row {
    const char* name;
    const char* help;
    const char* icon;
    u32 shortcut1, shortcut2, flags;
};

// The rows are in the order the commands must be registered in. Other commands may sit between two
// rows, since the test only checks that each found index is larger than the one before. The flags
// are compared raw with d.flags.
const Row k_rows[30] = {
    {"gizmo.move", "move tool", ICON("\x95"), 22, 0, 0},
    {"gizmo.rotate", "rotate tool", ICON("\x9B"), 4, 0, 0},
    {"gizmo.scale", "scale tool", ICON("\x9C"), 17, 0, 0},
    {"space.world", "transform in world space", ICON("\xA9"), 0, 0, 0},
    {"space.local", "transform in local space", ICON("\x90"), 0, 0, 0},
    {"space.toggle", "switch world and local space", ICON("\xA9"), 23, 0, 0},
    {"render.mode", "view mode: lit, unlit, wireframe, normals, overdraw or lod", ICON("\x8F"), 0, 0, 0},
    {"edit.undo", "undo the last step", nullptr, 0x40019, 0, 0},
    {"edit.redo", "redo the next step", nullptr, 0x50019, 0, 0},
    {"entity.create", "create an empty entity beside the selection", ICON("\x89"), 0x5000D, 0, 2},
    {"entity.duplicate", "duplicate selection in place", ICON("\x99"), 0x40003, 0, 2},
    {"entity.delete", "delete the selection and its children", ICON("\x85"), 57, 0, 2},
    {"entity.toggle_visible", "hide or show the selection", ICON("\x8A"), 7, 0, 2},
    {"entity.rename", "rename the selected entity", ICON("\x89"), 0, 0, 2},
    {"scene.save", "save the scene", ICON("\x84"), 0x40012, 0, 0},
    {"prefab.create", "save the selection as a prefab and make it an instance; args: path (assets/....kxt)",
     ICON("\x99"), 0, 0, 2},
    {"prefab.apply", "push overrides back to the prefab: every instance updates", ICON("\x99"), 0, 0, 0},
    {"prefab.revert", "put the selected instance back to its prefab", ICON("\x99"), 0, 0, 2},
    {"prefab.revert_part", "put the selected part back to its prefab; args: a component type to revert only it",
     ICON("\x9A"), 0, 0, 2},
    {"prefab.open", "edit a prefab in place of the scene; args: path (cooked/....kxa)", ICON("\x99"), 0, 0, 0},
    {"prefab.save", "save the open prefab: every instance updates", ICON("\x84"), 0, 0, 0},
    {"prefab.close", "leave the prefab, back to the scene", ICON("\x85"), 0, 0, 0},
    {"select.children", "select every child of the selection", ICON("\x9E"), 0, 0, 2},
    {"select.none", "clear the selection", ICON("\x9E"), 0, 0, 2},
    {"view.frame", "frame the selection", ICON("\x82"), 5, 0, 0},
    {"prompt.open", "open the command prompt", ICON("\x87"), 52, 81, 0},
    {"prompt.close", "collapse the command prompt", ICON("\x86"), 0, 0, 0},
    {"view.toggle", "open or close a view above the bar: stats, console", ICON("\x88"), 0, 0, 0},
    {"stats.dump", "log the frame snapshot, the gpu counters and the renderer's frame stats", ICON("\xA1"), 0, 0, 0},
    {"select", nullptr, nullptr, 0, 0, 1},
};

// Turns a null help or icon into an empty string, so the "select" row with null texts can be
// compared without building a std::string from a null pointer.
std::string str(const char* s) { return s ? s : ""; }

}  // namespace

TEST_F(EcsEditorCommands, TheThirtyRowsAreRegisteredInOrderWithTheirTextsIconsShortcutsAndFlags) {
    i64 last_index = -1;
    for (const Row& row : k_rows) {
        i64 index = -1;
        KxCommandDesc d = {};
        // A linear search by name over the whole registry. d keeps the descriptor of the match,
        // which the checks below read.
        for (u32 i = 0; i < kx_command_count(); ++i)
            if (kx_command_get(i, &d) && str(d.name) == row.name) {
                index = i;
                break;
            }
        ASSERT_GE(index, 0) << row.name;
        // Order is checked relative to the previous row only: a command may be registered
        // anywhere, as long as it comes after the row before it.
        EXPECT_GT(index, last_index) << row.name << " follows the row before it";
        last_index = index;
        EXPECT_EQ(str(d.help), str(row.help)) << row.name;
        EXPECT_EQ(str(d.icon), str(row.icon)) << row.name;
        EXPECT_EQ(editor_command_shortcut_packed(d.key, d.key_mods), row.shortcut1) << row.name;
        EXPECT_EQ(editor_command_shortcut_packed(d.alt_key, d.alt_key_mods), row.shortcut2) << row.name;
        EXPECT_EQ(d.flags, row.flags) << row.name;
        EXPECT_EQ(d.user, rig.editor) << row.name;
        // Only commands whose flags include KX_CMD_UNDOABLE carry the undo history; every other
        // command must have a null undo.
        EXPECT_EQ(d.undo, row.flags & KX_CMD_UNDOABLE ? core->undo : nullptr) << row.name;
    }
    // With no prefab stage open, the commands use the scene's history. The prefab close test shows
    // that this switches to stage_undo while a stage is open.
    EXPECT_EQ(rig.editor->commands_undo, core->undo);
}

TEST_F(EcsEditorCommands, EachShortcutRunsItsCommandWithExactlyItsModifiers) {
    // Each case presses one key with exactly the listed modifiers held and gives the expected
    // reply. A handler that succeeds with its default reply answers with the command's own name,
    // for example "gizmo.move".
    struct Case {
        u32 key;
        std::vector<u32> held;
        const char* reply;
    } cases[] = {
        {KEY_W, {}, "gizmo.move"},
        {KEY_E, {}, "gizmo.rotate"},
        {KEY_R, {}, "gizmo.scale"},
        {KEY_X, {}, "space.toggle"},
        {KEY_Z, {KEY_LCTRL}, "nothing to undo"},
        {KEY_Z, {KEY_LCTRL, KEY_LSHIFT}, "nothing to redo"},
        {KEY_D, {KEY_LCTRL}, "nothing selected"},
        {KEY_DELETE, {}, "nothing selected"},
        {KEY_H, {}, "nothing selected"},
        {KEY_S, {KEY_LCTRL}, "no scene is loaded"},
        {KEY_F, {}, "nothing selected"},
        {KEY_SPACE, {}, "prompt.open"},
        {KEY_SLASH, {}, "prompt.open"},
        {KEY_N, {KEY_LCTRL, KEY_LSHIFT}, "entity.create"},
    };
    for (const Case& c : cases) {
        // A fresh InputSystem for each case, so no key or modifier is left over from the case
        // before it.
        InputSystem in = {};
        for (u32 h : c.held) in.keys[h].down = 1;
        // The pressed key is set as an InputButton with its first two fields set, while held
        // modifiers only set down. Ctrl+Z and Ctrl+Shift+Z reach different commands, which shows
        // that the modifiers must match exactly.
        in.keys[c.key] = InputButton{1, 1, 0};
        KxCommandResult r = {};
        // The dispatch has to return true for every case, so each key with its modifiers must
        // match some registered shortcut.
        ASSERT_TRUE(kx_command_dispatch_shortcuts(&in, &r)) << c.reply;
        EXPECT_EQ(message(r), c.reply) << "key " << c.key;
    }
    // R is the last gizmo key in the table, so the scale tool is the one left selected.
    EXPECT_EQ(rig.editor->gizmo.tool, (u32)EDITOR_GIZMO_SCALE);
    // Space and slash both ran prompt.open, so the prompt now takes the keyboard.
    EXPECT_TRUE(editor_prompt_wants_keyboard(prompt()));
}

TEST_F(EcsEditorCommands, WWithMouseRightHeldSwitchesNoToolButWithoutItDoes) {
    rig.editor->gizmo.tool = EDITOR_GIZMO_SCALE;
    // While the right mouse button is held, W changes no tool. The frame after the release lets
    // the next W press reach the move tool.
    rig.hold(KEY_MOUSE_RIGHT);
    key(KEY_W);
    EXPECT_EQ(rig.editor->gizmo.tool, (u32)EDITOR_GIZMO_SCALE);
    rig.release(KEY_MOUSE_RIGHT);
    frame();
    key(KEY_W);
    EXPECT_EQ(rig.editor->gizmo.tool, (u32)EDITOR_GIZMO_MOVE);
    key(KEY_X);
    EXPECT_EQ(rig.editor->gizmo.world_space, 0u);
    // space.world and space.local set the flag outright, while X toggles it: the X press left 0,
    // and these two calls give 1 and then 0.
    EXPECT_TRUE(run("space.world").ok);
    EXPECT_EQ(rig.editor->gizmo.world_space, 1u);
    EXPECT_TRUE(run("space.local").ok);
    EXPECT_EQ(rig.editor->gizmo.world_space, 0u);
}

TEST_F(EcsEditorCommands, DeleteRepliesWithCountsAndOneUndoBringsTheEntitiesBack) {
    EcsEntity a = entity("A"), b = entity("B"), c = entity("C"), d = entity("D");
    // Three selected entities are deleted by one command, which returns a single nonzero undo
    // group on core->undo.
    select({a, b, c});
    KxCommandResult r = run("entity.delete");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(message(r), "deleted 3 entities");
    EXPECT_TRUE(r.undoable);
    EXPECT_NE(r.undo_group, 0u);
    EXPECT_EQ(r.undo, core->undo);
    EXPECT_EQ(find("A"), 0u);
    std::vector<EcsEntity> one = {d};
    // An explicit target list replaces the selection. A single target gives the singular reply
    // "entity".
    r = run("entity.delete", "", &one);
    EXPECT_EQ(message(r), "deleted 1 entity");
    EXPECT_EQ(find("D"), 0u);
    EXPECT_TRUE(run("edit.undo").ok);
    EXPECT_NE(find("D"), 0u);
    // Undo works per command: the first undo brings back only D, and a second undo brings back A,
    // B and C together.
    EXPECT_EQ(find("A"), 0u) << "one undo takes back one command";
    EXPECT_TRUE(run("edit.undo").ok);
    EXPECT_NE(find("A"), 0u);
    EXPECT_NE(find("B"), 0u);
    EXPECT_NE(find("C"), 0u);
    // Redo then applies the three-entity delete again, so B disappears.
    EXPECT_TRUE(run("edit.redo").ok);
    EXPECT_EQ(find("B"), 0u);
}

TEST_F(EcsEditorCommands, UndoAndRedoOnAnEmptyHistoryFail) {
    KxCommandResult r = run("edit.undo");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(message(r), "nothing to undo");
    r = run("edit.redo");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(message(r), "nothing to redo");
    // A failed command logs "<name> failed: <reply>" exactly once.
    EXPECT_EQ(rig.logged("edit.undo failed: nothing to undo"), 1);
}

TEST_F(EcsEditorCommands, TargetsComeFromTheListWhenOneIsGivenElseFromTheSelection) {
    std::vector<EcsEntity> empty;
    const char* needing[] = {"entity.duplicate", "entity.delete", "entity.toggle_visible", "entity.rename",
                             "prefab.create",    "prefab.apply",  "prefab.revert",         "prefab.revert_part",
                             "select.children",  "view.frame"};
    // With no list given, the targets come from the selection, which is empty here. An explicit
    // empty list means the prompt is scoped to the scene, and every one of these commands except
    // view.frame answers that.
    for (const char* name : needing) {
        KxCommandResult r = run(name, "x");
        EXPECT_FALSE(r.ok) << name;
        EXPECT_EQ(message(r), "nothing selected") << name;
        r = run(name, "x", &empty);
        EXPECT_FALSE(r.ok) << name;
        if (std::string(name) != "view.frame") {  // an empty list frames every listed entity
            EXPECT_EQ(message(r), "the prompt is scoped to the scene, not an entity") << name;
        }
    }
    EcsEntity a = entity("A"), b = entity("B");
    select({a});
    std::vector<EcsEntity> list = {b};
    // A list that is given wins over the selection: B is renamed while the selected A keeps its
    // name.
    EXPECT_TRUE(run("entity.rename", "Named", &list).ok);
    EXPECT_EQ(name_of(b), "Named");
    EXPECT_EQ(name_of(a), "A");
}

TEST_F(EcsEditorCommands, RenderModeComparesNamesExactlyAndNeedsTheViewModesForModesOneToThree) {
    struct Case {
        const char* arg;
        bool ok;
        const char* reply;
        u32 mode;  // the renderer's mode afterwards
    } cases[] = {
        {"Lit", false, "unknown mode (lit, unlit, wireframe, normals, overdraw, lod)", 0},
        {"", false, "unknown mode (lit, unlit, wireframe, normals, overdraw, lod)", 0},
        {"unlit", false, "needs the renderer's view modes (RendererInitDesc.view_modes)", 0},
        {"lod", false, "needs the renderer's view modes (RendererInitDesc.view_modes)", 0},
        {"wireframe", true, "view: wireframe", 5},
        {"overdraw", true, "view: overdraw", 4},
        {"lit", true, "view: lit", 0},
    };
    for (const Case& c : cases) {
        KxCommandResult r = run("render.mode", c.arg);
        EXPECT_EQ((bool)r.ok, c.ok) << c.arg;
        EXPECT_EQ(message(r), c.reply) << c.arg;
        EXPECT_EQ(renderer_get_view_mode(rig.renderer), c.mode) << c.arg;
    }
}

TEST_F(EcsEditorCommands, RenameTakesOnlyTheFirstTargetCutsAtACharacterAndOneUndoRestoresIt) {
    // c is given only a SceneEntityTag, so it starts without an EntityName. The rename test later
    // in this function relies on that.
    EcsEntity a = entity("First"), b = entity("Second"), c = ecs_entity_new(w);
    set(c, "SceneEntityTag", SceneEntityTag{});
    select({a, b, c});
    // Without an argument the command fails, because a rename needs a name.
    KxCommandResult r = run("entity.rename");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(message(r), "entity.rename needs a name");
    r = run("entity.rename", "Renamed");
    EXPECT_TRUE(r.ok);
    EXPECT_NE(r.undo_group, 0u);
    EXPECT_EQ(name_of(a), "Renamed");
    // Only the first target is renamed; B keeps its name.
    EXPECT_EQ(name_of(b), "Second");
    EXPECT_TRUE(run("edit.undo").ok);
    EXPECT_EQ(name_of(a), "First");

    // An entity without a name gets one; the undo takes the component away again.
    select({c});
    EXPECT_TRUE(run("entity.rename", "Fresh").ok);
    EXPECT_EQ(name_of(c), "Fresh");
    EXPECT_TRUE(run("edit.undo").ok);
    // Because c had no EntityName before the rename, undoing it removes the component instead of
    // restoring an old name.
    EXPECT_FALSE(has(c, "EntityName"));

    // 62 ASCII bytes and a two-byte character: 64 bytes, cut back to the 62 that fit whole.
    std::string long_name(62, 'a');
    long_name += "\xC3\xA9";
    select({a});
    EXPECT_TRUE(run("entity.rename", long_name.c_str()).ok);
    // The cut falls on a character boundary, so no lone first byte of the two-byte character is
    // left behind.
    EXPECT_EQ(name_of(a), std::string(62, 'a'));
}

TEST_F(EcsEditorCommands, ToggleVisibleHidesAMixAndShowsEntitiesWithoutVisibility) {
    EcsEntity shown = entity("Shown"), hidden = entity("Hidden"), bare1 = entity("Bare1"), bare2 = entity("Bare2");
    set(shown, "EcsVisibility", EcsVisibility{1, 1, 0});
    set(hidden, "EcsVisibility", EcsVisibility{0, 1, 0});
    std::vector<EcsEntity> mix = {hidden, shown};
    KxCommandResult r = run("entity.toggle_visible", "", &mix);
    // A mix of one hidden and one shown entity is hidden as a whole, and the reply counts both
    // entities.
    EXPECT_EQ(message(r), "hid 2 entities");
    EXPECT_FALSE(get<EcsVisibility>(shown, "EcsVisibility")->visible);
    EXPECT_FALSE(get<EcsVisibility>(hidden, "EcsVisibility")->visible);
    std::vector<EcsEntity> bare = {bare1, bare2};
    r = run("entity.toggle_visible", "", &bare);
    // Entities without EcsVisibility are shown by the toggle.
    EXPECT_EQ(message(r), "showed 2 entities");
}

TEST_F(EcsEditorCommands, SelectChildrenTakesEachSubtreeOnceAndSelectNoneClears) {
    EcsEntity root = entity("Root"), kid = entity("Kid", 0, root), grandkid = entity("Grandkid", 0, kid);
    select({root, kid});
    KxCommandResult r = run("select.children");
    // Grandkid is in the subtree of both Root and Kid, yet it is counted once, which gives 3.
    EXPECT_EQ(message(r), "selected 3 entities");
    std::vector<EcsEntity> sel = selection();
    // The new selection keeps the targets first, in their order, followed by the descendants that
    // were added.
    EXPECT_EQ(sel, (std::vector<EcsEntity>{root, kid, grandkid}));
    EXPECT_TRUE(run("select.none").ok);
    EXPECT_TRUE(selection().empty());
    // select.none can be undone, and undoing it brings back the three-entity selection.
    EXPECT_TRUE(run("edit.undo").ok);
    EXPECT_EQ(selection().size(), 3u);
}

TEST_F(EcsEditorCommands, SelectFindsTheExactNameAndIsNeverEchoed) {
    entity("Pod");
    EcsEntity pod2 = entity("Pod 2");
    // The name must match in full and with the same case: "Pod" does not match "Pod 2", and "pod
    // 2" fails.
    KxCommandResult r = run("select", "Pod 2");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(selection(), std::vector<EcsEntity>{pod2});
    r = run("select", "pod 2");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(message(r), "no entity with that name");
    // select is never echoed as "> select ..." in the log. The check on select.none before it runs
    // makes sure that the single echo afterwards comes from this call.
    EXPECT_EQ(rig.logged("> select Pod 2"), 0);
    EXPECT_EQ(rig.logged("> select.none"), 0);
    run("select.none");
    EXPECT_EQ(rig.logged("> select.none"), 1);
}

TEST_F(EcsEditorCommands, ViewToggleIgnoresCaseAndTogglesTheOpenView) {
    struct Case {
        const char* arg;
        bool ok;
        i32 view;
    } cases[] = {
        {"STATS", true, 2}, {"console", true, 1}, {"console", true, -1}, {"Assets", true, 0},
        {"assets", true, -1}, {"hierarchy", false, -1}, {"", false, -1},
    };
    for (const Case& c : cases) {
        KxCommandResult r = run("view.toggle", c.arg);
        EXPECT_EQ((bool)r.ok, c.ok) << c.arg;
        if (!c.ok) {
            EXPECT_EQ(message(r), "unknown view (stats, console)");
        }
        EXPECT_EQ(prompt()->active_view, c.view) << c.arg;
    }
    run("view.toggle", "stats");
    // The stats panel is found open only after a frame has run following the toggle.
    frame();
    const UIPanel* stats = ui_panels_find(rig.editor->panels, rig.editor->stats_panel_id);
    ASSERT_NE(stats, nullptr);
    EXPECT_TRUE(stats->open);
}

TEST_F(EcsEditorCommands, StatsDumpLogsItsFourLines) {
    // Four pushed perf samples give the frame average something to report.
    for (int i = 0; i < 4; ++i) perf_history_push(20.0f, 5.0f, 0.0f);
    frame();
    EXPECT_TRUE(run("stats.dump").ok);
    // Each of the four lines starts with "stats: ", and their order is fixed: frame, gpu,
    // renderer, assets.
    std::vector<std::string> lines = lines_with("stats: ");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].rfind("stats: frame avg ", 0), 0u);
    EXPECT_NE(lines[0].find(" frames"), std::string::npos);
    EXPECT_EQ(lines[1].rfind("stats: gpu draws ", 0), 0u);
    EXPECT_EQ(lines[2].rfind("stats: renderer instances ", 0), 0u);
    EXPECT_EQ(lines[3].rfind("stats: assets in flight ", 0), 0u);
}

TEST_F(EcsEditorCommands, CreateMakesAnEntityBesideTheFirstTargetOrAtTheRoot) {
    EcsEntity parent = entity("Parent"), kid = entity("Kid", 0, parent);
    select({kid});
    KxCommandResult r = run("entity.create", "Sibling");
    EXPECT_TRUE(r.ok);
    EXPECT_NE(r.undo_group, 0u);
    EcsEntity made = find("Sibling");
    ASSERT_NE(made, 0u);
    // The new entity is placed beside the first target, so it gets that target's parent.
    EXPECT_EQ(parent_of(made), parent);
    std::vector<EcsEntity> none;
    // An explicit empty list puts the new entity at the root, with parent 0.
    EXPECT_TRUE(run("entity.create", "Loose", &none).ok);
    ASSERT_NE(find("Loose"), 0u);
    EXPECT_EQ(parent_of(find("Loose")), 0u);
}

TEST_F(EcsEditorCommands, DuplicateRepliesWithTheCopiesMade) {
    EcsEntity a = entity("A"), b = entity("B");
    select({a, b});
    KxCommandResult r = run("entity.duplicate");
    EXPECT_EQ(message(r), "duplicated 2 entities");
    EXPECT_NE(r.undo_group, 0u);
    // The selection is replaced by the copies, so it still holds two entities, but the first one
    // is no longer A.
    EXPECT_EQ(selection().size(), 2u);
    EXPECT_NE(selection()[0], a);
}

// ---------------------------------------------------------------------------------------------
// Prefabs and scenes

TEST_F(EcsEditorCommands, PrefabCreateBuildsItsPathFromTheNameAndRefusesPathsOutsideAssets) {
    EcsEntity pod = entity("My Pod #2");
    name_source("assets/prefabs/My_Pod__2.kxt");
    select({pod});
    KxCommandResult r = run("prefab.create");
    EXPECT_TRUE(r.ok) << message(r);
    // With no argument the path is built from the entity's name: "My Pod #2" gives My_Pod__2,
    // where both the space and the '#' became underscores.
    EXPECT_EQ(message(r), "prefab assets/prefabs/My_Pod__2.kxt");
    EXPECT_TRUE(std::ifstream("assets/prefabs/My_Pod__2.kxt").good());

    EcsEntity other = entity("Other");
    std::vector<EcsEntity> list = {other};
    // Each refused path breaks the assets/....kxt form in some way: going up a directory, an
    // absolute path, a wrong or extra extension, lying outside assets, a colon, an empty stem, or
    // backslashes.
    const char* refused[] = {"../x.kxt",        "/tmp/assets/x.kxt", "assets/x.kxa",       "prefabs/x.kxt",
                             "assets/../x.kxt", "assets/a:b.kxt",    "assets/.kxt",        "assets//x.kxt/../../y.kxt",
                             "assets/x.kxt.sh", "assets\\..\\x.kxt"};
    for (const char* path : refused) {
        r = run("prefab.create", path, &list);
        EXPECT_FALSE(r.ok) << path;
        EXPECT_EQ(message(r), "prefab.create: the path must be assets/....kxt") << path;
    }
    // None of the refused calls may have written a file outside assets.
    EXPECT_FALSE(std::ifstream("x.kxt").good());
    EXPECT_FALSE(std::ifstream("../x.kxt").good());
    name_source("assets/prefabs/chosen.kxt");
    r = run("prefab.create", "assets/prefabs/chosen.kxt", &list);
    EXPECT_TRUE(r.ok) << message(r);
    EXPECT_EQ(message(r), "prefab assets/prefabs/chosen.kxt");

    char path[64];
    // An empty name falls back to "Prefab".
    editor_prefab_default_path("", 0, path, sizeof path);
    EXPECT_STREQ(path, "assets/prefabs/Prefab.kxt");
}

TEST_F(EcsEditorCommands, SceneSourcePathDropsCookedAndOnlyTheTrailingKxa) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"cooked/scenes/garage.kxa", "scenes/garage.kxt"},
        {"cooked/x.kxa/scene.kxa", "x.kxa/scene.kxt"},
        {"scenes/plain.kxa", "scenes/plain.kxt"},
        {"cooked/scenes/a.kxa.kxa", "scenes/a.kxa.kxt"},
        {"cooked/scenes/noext", "scenes/noext"},
    };
    for (const Case& c : cases) {
        char out[64];
        editor_scene_source_path(c.in, out, sizeof out);
        EXPECT_STREQ(out, c.out) << c.in;
    }
}

TEST_F(EcsEditorCommands, SceneSaveWritesTheFirstLoadedScenesSourceAndReportsAFailedSave) {
    // The command checks for a loaded scene before it checks anything else.
    EXPECT_EQ(message(run("scene.save")), "no scene is loaded");
    entity("Garage door");
    u8 slot = scene_claim_slot(&rig.scene);
    AssetLoadDesc d = {};
    d.path = "cooked/scenes/garage.kxa";
    // A claimed slot whose file handle has a path counts as a loaded scene. The source derived
    // from that path is written under assets/.
    scene_slot_get(&rig.scene, slot)->file = asset_load(rig.assets, d);
    ASSERT_NE(asset_get_path(rig.assets, scene_slot_get(&rig.scene, slot)->file), nullptr);
    KxCommandResult r = run("scene.save");
    EXPECT_TRUE(r.ok) << message(r);
    EXPECT_EQ(message(r), "saved scenes/garage.kxt");
    EXPECT_TRUE(std::ifstream("assets/scenes/garage.kxt").good());

    // The content root cannot be written: the save fails and says so.
    ASSERT_EQ(system("rm -rf assets && touch assets"), 0);
    r = run("scene.save");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(message(r), "scene.save failed (see the console)");
}

TEST_F(EcsEditorCommands, PrefabCloseSaysWhenItDropsUnsavedEdits) {
    EXPECT_EQ(message(run("prefab.close")), "no prefab stage is open");
    EXPECT_EQ(message(run("prefab.open")), "prefab.open needs a prefab path (cooked/....kxa)");
    EXPECT_EQ(message(run("prefab.save")), "prefab.save needs an open prefab stage (see the console)");
    EcsEntity root = 0;
    AssetHandle prefab = make_prefab("Crate", &root);
    ASSERT_NE(prefab, 0u);
    std::string path = asset_get_path(rig.assets, prefab);
    // The path of the cooked prefab asset opens the stage.
    ASSERT_TRUE(run("prefab.open", path.c_str()).ok);
    frame();
    // A frame has to pass before the stage root exists, and a second frame before the commands
    // switch to the stage's history.
    ASSERT_NE(core->stage_root, 0u);
    frame();  // the commands follow the stage's history
    EXPECT_EQ(rig.editor->commands_undo, core->stage_undo);

    // Saved, then closed: no warning, the default reply.
    EXPECT_TRUE(run("prefab.save").ok);
    KxCommandResult r = run("prefab.close");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(message(r), "prefab.close");
    // A close right after a save gives the default reply and logs no warning.
    EXPECT_EQ(rig.logged("prefab stage closed with unsaved edits"), 0);

    // An edit left unsaved: the stage still closes and the reply says what was dropped.
    ASSERT_TRUE(run("prefab.open", path.c_str()).ok);
    frame();
    frame();
    select({core->stage_root});
    // The size of the scene's history is recorded, to show later that the stage edits never reach
    // it.
    const u32 scene_entries = core->scene_undo->count;
    EXPECT_TRUE(run("entity.rename", "Changed").ok);
    EXPECT_TRUE(run("entity.rename", "Changed again").ok);
    // The undo removes only the second rename, so one unsaved edit is still there when the stage
    // is closed.
    EXPECT_TRUE(run("edit.undo").ok);
    EXPECT_EQ(name_of(core->stage_root), "Changed") << "undo acts on the stage's history";
    EXPECT_EQ(core->scene_undo->count, scene_entries) << "the scene's history is untouched";
    r = run("prefab.close");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(message(r), "prefab stage closed; unsaved edits discarded");
    // A close with unsaved edits still succeeds, logs the warning once and leaves no stage open.
    EXPECT_EQ(rig.logged("prefab stage closed with unsaved edits"), 1);
    EXPECT_FALSE(core->stage_open);
}

TEST_F(EcsEditorCommands, ViewFrameNeedsACameraAndFramesTheListedEntitiesForAnEmptyScope) {
    EcsEntity a = entity("A", 2);
    WorldTransform t = {};
    // An identity rotation (w = 1) and unit scale, so the only thing that changes the framing is
    // the position.
    t.position = v3{2, 0, 0};
    t.rotation.w = 1;
    t.scale = v3{1, 1, 1};
    set(a, "WorldTransform", t);
    select({a});
    KxCommandResult r = run("view.frame");
    EXPECT_FALSE(r.ok);
    // Without a Camera component on any entity the command fails, even though a target is
    // selected.
    EXPECT_EQ(message(r), "no camera");

    Camera camera;
    camera_init(&camera, nullptr);
    // Any entity that carries a Camera component satisfies the check.
    EcsEntity cam = ecs_entity_new(w);
    set(cam, "Camera", camera);
    r = run("view.frame");
    EXPECT_TRUE(r.ok) << message(r);
    EXPECT_TRUE(rig.editor->fly_to_active);

    // Scoped to the scene: every listed entity is framed; with none listed there is nothing.
    rig.editor->fly_to_active = 0;
    std::vector<EcsEntity> scene_scope;
    EXPECT_TRUE(run("view.frame", "", &scene_scope).ok);
    EXPECT_TRUE(rig.editor->fly_to_active);
    ecs_entity_delete(w, a);
    // Once A is deleted, nothing is listed for the scene scope, and the command gives the same
    // reply as the other commands that need a target.
    r = run("view.frame", "", &scene_scope);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(message(r), "the prompt is scoped to the scene, not an entity");
}
