// Prompt suggestions: invocations, prefix and word matching in registry order, hidden commands,
// case folding, the limit of four, the "Entities" source, choosing a row by Enter and by a click,
// the "Run" row alone with its hint, and the pointer's highlight; the bar and its notice with
// "Revert" against the undo history.
#include "ecs_editor_prompt_rig.h"

namespace {

// Sets the field's text directly, not by typing, then runs a frame so the suggestions are rebuilt
// from it.
struct EcsEditorSuggest : PromptRigTest {
    void query(const std::string& q) {
        ui_text_field_set_text(&prompt()->text_field, q.data(), (u32)q.size());
        frame();
    }
};

// The handler for the hidden test command; running it does nothing.
void noop(KxCommandContext*, void*) {}

}  // namespace

// A command name followed by ":" or whitespace is an invocation. Its arguments lose leading spaces
// but keep inner ones, as in "two words". A misspelt name with arguments offers nothing. Every
// other query matches names and words in registry order, folds case and keeps at most four rows.
// So "prefab." lists four commands and leaves out prefab.open, which the first cases show exists.
TEST_F(EcsEditorSuggest, CommandQueriesOfferTheRightRowsInRegistryOrder) {
    struct Case {
        const char* query;
        std::vector<std::string> labels;
        const char* args;  // of the first row
    } cases[] = {
        {"prefab.open: cooked/p.kxa", {"prefab.open"}, "cooked/p.kxa"},
        {"prefab.open:cooked/p.kxa", {"prefab.open"}, "cooked/p.kxa"},
        {"prefab.open  two words", {"prefab.open"}, "two words"},
        {"prefab.open ", {"prefab.open"}, ""},  // trimmed: a prefix query
        {"prefab.opn x", {}, ""},
        {"GIZMO.MOVE", {"gizmo.move"}, ""},
        {"prefab.", {"prefab.create", "prefab.apply", "prefab.revert", "prefab.revert_part"}, ""},
        {"view", {"view.frame", "view.toggle", "render.mode"}, ""},
        {"toggle", {"space.toggle", "entity.toggle_visible", "view.toggle"}, ""},
        {"tool", {"gizmo.move", "gizmo.rotate", "gizmo.scale"}, ""},
        {"local space", {}, ""},  // a space makes an invocation of "local", which is no command
        {"select", {"select.children", "select.none", "entity.create", "entity.duplicate"}, ""},
        {"select Pod", {}, ""},
        {"zzzz", {}, ""},
    };
    open_prompt();
    for (const Case& c : cases) {
        query(c.query);
        EXPECT_EQ(labels(), c.labels) << c.query;
        if (!c.labels.empty()) {
            const EditorSuggestion& s = prompt()->suggestions.items[0];
            EXPECT_EQ(std::string(s.args, s.args_len), c.args) << c.query;
            // Source 0 marks command rows; entity rows use source 1.
            EXPECT_EQ(s.source, 0u);
            EXPECT_EQ(s.mono, 1u);
        }
    }
}

TEST_F(EcsEditorSuggest, ARowCarriesTheHelpTheShortcutAndTheIcon) {
    open_prompt();
    query("edit.re");
    ASSERT_EQ(labels(), std::vector<std::string>{"edit.redo"});
    const EditorSuggestion& s = prompt()->suggestions.items[0];
    EXPECT_EQ(std::string(s.detail, s.detail_len), "redo the next step");
    EXPECT_EQ(std::string(s.hint, s.hint_len), "Ctrl+Shift+Z");
    // The test expects this as the default command glyph for a command that registers no icon.
    EXPECT_STREQ(s.icon, ICON("\x87")) << "a command without an icon shows the command glyph";
    query("gizmo.sc");
    EXPECT_STREQ(prompt()->suggestions.items[0].icon, ICON("\x9C"));
    EXPECT_EQ(std::string(prompt()->suggestions.items[0].hint), "R");
}

TEST_F(EcsEditorSuggest, ChoosingAnInvocationRunsTheCommandWithItsArguments) {
    open_prompt();
    type("prefab.open: cooked/p.kxa");
    ASSERT_EQ(labels(), std::vector<std::string>{"prefab.open"});
    // Enter runs the invocation: it is logged with a leading "> " and the notice repeats it.
    // Opening the prefab is what sets stage_open.
    key(KEY_ENTER);
    EXPECT_EQ(rig.logged("> prefab.open cooked/p.kxa"), 1);
    EXPECT_EQ(message(prompt()->notice_result), "prefab.open cooked/p.kxa");
    EXPECT_TRUE(core->stage_open);
}

TEST_F(EcsEditorSuggest, HiddenCommandsAreNeverOfferedButStillRunFromTheRunRow) {
    KxCommandDesc d = {};
    d.name = "zz.hidden.test";
    d.fn = noop;
    d.help = "zz hidden";
    // KX_CMD_HIDDEN keeps the command out of the suggestions only; the Run row can still run it.
    d.flags = KX_CMD_HIDDEN;
    kx_command_register_desc(&d);
    EcsEntity pod = entity("Pod");
    open_prompt();
    for (const char* q : {"zz.hidden.test", "zz", "select", "select Pod", "hidden"})
        for (const std::string& l : (query(q), labels())) EXPECT_TRUE(l != "zz.hidden.test" && l != "select") << q;
    type("select Pod");
    query("select Pod");
    // With no rows offered, highlight 0 is the Run row, so Enter runs the raw text "select Pod".
    EXPECT_EQ(prompt()->highlight, 0);
    EXPECT_EQ(prompt()->suggestions.count, 0u);
    key(KEY_ENTER);
    EXPECT_TRUE(prompt()->notice_result.ok);
    EXPECT_EQ(selection(), std::vector<EcsEntity>{pod});
}

TEST_F(EcsEditorSuggest, WithNoMatchOnlyTheRunRowShowsHighlightedWithItsHint) {
    open_prompt();
    type("qqqq");
    frame();
    EXPECT_EQ(prompt()->suggestions.count, 0u);
    EXPECT_EQ(prompt()->highlight, 0);
    EXPECT_TRUE(shows_in(ui_idi("EditorSuggestRow", 0), "Run"));
    EXPECT_TRUE(shows_in(ui_idi("EditorSuggestRow", 0), "qqqq"));
    // The Run row shows the Enter hint glyph while it is the only row.
    EXPECT_TRUE(shows_in(ui_idi("EditorSuggestRow", 0), "\xE2\x86\xB5"));
    // With rows above it, the Run row shows the hint only while highlighted.
    ui_text_field_set_text(&prompt()->text_field, "gizmo", 5);
    frames(2);
    // "gizmo" offers gizmo.move, gizmo.rotate and gizmo.scale on rows 0 to 2. That puts the Run
    // row at index 3, not highlighted, and without the hint.
    EXPECT_FALSE(shows_in(ui_idi("EditorSuggestRow", 3), "\xE2\x86\xB5"));
    EXPECT_TRUE(shows_in(ui_id("EditorSuggest"), "COMMANDS"));
}

TEST_F(EcsEditorSuggest, AMovingPointerTakesTheHighlightAStillOneDoesNot) {
    open_prompt();
    type("gizmo");
    frame();
    Lyt_BoundingBox row = box(ui_idi("EditorSuggestRow", 2));
    rig.move(row.x + 20, row.y + row.height / 2);
    frame();
    // The pointer moved onto row 2, so the highlight follows it. After KEY_UP, a pointer that
    // stays still does not take the highlight back.
    EXPECT_EQ(prompt()->highlight, 2);
    key(KEY_UP);
    EXPECT_EQ(prompt()->highlight, 1);
    frames(3);  // the pointer rests on row 2
    EXPECT_EQ(prompt()->highlight, 1);
    // A click runs the row under the pointer.
    rig.tap(KEY_MOUSE_LEFT);
    frame();
    rig.release(KEY_MOUSE_LEFT);
    frame();
    // The click runs row 2, gizmo.scale, which is under the pointer, not row 1, which is
    // highlighted. Running it clears the field.
    EXPECT_EQ(rig.editor->gizmo.tool, (u32)EDITOR_GIZMO_SCALE);
    EXPECT_EQ(text(), "");
}

TEST_F(EcsEditorSuggest, TheEntitiesSourceOffersNamedEntitiesAndChoosingOneSelectsIt) {
    EcsEntity pole = entity("Pole");
    // The third argument gives Lamp post the parent Pole, which is where the "in Pole" detail
    // comes from.
    EcsEntity lamp = entity("Lamp post", 0, pole);
    entity("Bench");
    open_prompt();
    type("lamp po");
    frame();
    ASSERT_GE(prompt()->suggestions.count, 1u);
    const EditorSuggestion* row = nullptr;
    i32 index = -1;
    for (u32 i = 0; i < prompt()->suggestions.count; ++i)
        if (prompt()->suggestions.items[i].source == 1) {
            row = &prompt()->suggestions.items[i];
            index = (i32)i;
            break;
        }
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(std::string(row->label, row->label_len), "Lamp post");
    EXPECT_EQ(std::string(row->detail, row->detail_len), "in Pole");
    EXPECT_EQ(row->item, lamp);
    EXPECT_STREQ(row->icon, ICON("\x89")) << "the default kind's glyph of an entity without children";
    EXPECT_TRUE(shows_in(ui_id("EditorSuggest"), "ENTITIES"));
    while (prompt()->highlight < index) key(KEY_DOWN);
    key(KEY_ENTER);
    EXPECT_EQ(selection(), std::vector<EcsEntity>{lamp});
    EXPECT_FALSE(prompt()->notice) << "a live entity raises no notice";
    // Choosing an entity selects it and leaves the prompt open, unlike running a command from a
    // click.
    EXPECT_TRUE(prompt()->open);
}

// ---------------------------------------------------------------------------------------------
// Bar and notice

TEST_F(EcsEditorSuggest, RevertShowsOnlyWhileTheCommandsGroupIsTheNewestAndUndoesIt) {
    EcsEntity a = entity("A"), b = entity("B");
    select({a, b});
    open_prompt();
    type("entity.delete");
    key(KEY_ENTER);
    ASSERT_EQ(message(prompt()->notice_result), "deleted 2 entities");
    key(KEY_ESCAPE);
    frame();
    EXPECT_TRUE(laid_out(ui_id("EditorNoticeRevert")));
    EXPECT_TRUE(editor_notice_revertible(prompt()));

    // After undo the deletion is no longer the newest step in the history, so Revert goes, while
    // the notice stays. Redo makes it newest again.
    key(KEY_Z, {KEY_LCTRL});
    EXPECT_NE(find("A"), 0u);
    frame();
    EXPECT_FALSE(laid_out(ui_id("EditorNoticeRevert")));
    EXPECT_TRUE(shows_in(ui_id("EditorNotice"), "deleted 2 entities")) << "the notice and its message stay";
    key(KEY_Z, {KEY_LCTRL, KEY_LSHIFT});
    EXPECT_EQ(find("A"), 0u);
    frame();
    EXPECT_TRUE(laid_out(ui_id("EditorNoticeRevert")));

    // Revert undoes the whole deletion group, restoring both A and B, and drops the notice. Eight
    // frames later the notice is no longer laid out.
    press(ui_id("EditorNoticeRevert"));
    EXPECT_NE(find("A"), 0u);
    EXPECT_NE(find("B"), 0u);
    EXPECT_FALSE(prompt()->notice);
    frames(8);
    EXPECT_FALSE(laid_out(ui_id("EditorNotice")));
}

TEST_F(EcsEditorSuggest, AnotherStepHidesRevertAndAFailedCommandNeverOffersIt) {
    EcsEntity a = entity("A"), c = entity("C");
    select({a});
    open_prompt();
    type("entity.delete");
    key(KEY_ENTER);
    ASSERT_TRUE(editor_notice_revertible(prompt()));
    // Changing the selection records an undo step of its own, after the deletion's.
    select({c});  // a step of its own
    frame();
    EXPECT_FALSE(editor_notice_revertible(prompt()));
    EXPECT_FALSE(laid_out(ui_id("EditorNoticeRevert")));

    run("select.none");
    frame();
    type("entity.delete");
    // With nothing selected the deletion fails: the notice shows a failure glyph with "nothing
    // selected", and a failed command never offers Revert.
    key(KEY_DOWN);
    key(KEY_ENTER);
    EXPECT_FALSE(prompt()->notice_result.ok);
    frame();
    EXPECT_TRUE(shows_in(ui_id("EditorNotice"), ICON("\x85")));
    EXPECT_TRUE(shows_in(ui_id("EditorNotice"), "nothing selected"));
    EXPECT_FALSE(laid_out(ui_id("EditorNoticeRevert")));
}

TEST_F(EcsEditorSuggest, ABarWithoutViewsHoldsOnlyTheCommandButton) {
    EditorPromptState own;
    editor_prompt_init(&own, &rig.allocator);
    EditorBarView views[3] = {{"Assets", ICON("\x80")}, {"Console", ICON("\x88")}, {"Stats", ICON("\xA1")}};
    rig.editor->ui_hidden = 1;  // the editor's own bar stands down
    for (u32 count : {0u, 3u}) {
        for (int i = 0; i < 2; ++i)
            rig.frame([&] {
                EditorPromptFrame f = {};
                f.prompt = &own;
                f.theme = &core->theme;
                f.input = &rig.input;
                f.ui = rig.ui;
                f.dt = rig.app.dt;
                f.views = views;
                f.view_count = count;
                f.bottom_margin = 14;
                editor_prompt_frame(&f);
            });
        const Lyt_BoundingBox bar = box(ui_id("EditorBar"));
        // Padding 5 and a 1-pixel border on each side, 30-pixel buttons 2 apart, the divider 1 + 2 x 4.
        EXPECT_FLOAT_EQ(bar.width, count ? 1 + 5 + 3 * 30 + 3 * 2 + 9 + 2 + 30 + 5 + 1 : 1 + 5 + 30 + 5 + 1) << count;
        EXPECT_FLOAT_EQ(bar.height, 40);
        // The rig's screen is 720 px tall, and bottom_margin lifts the bar's bottom edge 14 px
        // above it, to 706.
        EXPECT_FLOAT_EQ(bar.y + bar.height, 720 - 14);
    }
}

TEST_F(EcsEditorSuggest, ALongMessageIsNotWrappedTheNoticeGrowsWithIt) {
    open_prompt();
    const std::string name(90, 'q');
    type(name);
    key(KEY_ENTER);
    // "unknown command '" and the closing quote add 18 bytes to the 90-byte name, which makes 108
    // bytes.
    const std::string expected = "unknown command '" + name + "'";
    ASSERT_EQ(message(prompt()->notice_result), expected);
    frame();
    const Lyt_BoundingBox notice = box(ui_id("EditorNotice"));
    // A notice height of 30 px means one unwrapped line, and its width must reach at least 1080
    // px.
    EXPECT_FLOAT_EQ(notice.height, 30.0f);
    EXPECT_GE(notice.width, 10.0f * (f32)expected.size()) << "the test font is 10 pixels a byte";
}
