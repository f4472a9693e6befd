// The command prompt on the rig: opening by Space and Slash (the key never typed), the bar height's
// animation, the highlight under Up, Down, typing and caret moves, Enter on rows and on "Run",
// Escape, the notice's lifetime, focus by pointer, the selection chip and its scope, and the view
// buttons of the bar and of the open prompt.
#include "ecs_editor_prompt_rig.h"
#include "engine/ui/ui_panels.h"

namespace {

// The fixture adds nothing to PromptRigTest, so each test starts from the rig's fresh prompt.
struct EcsEditorPrompt : PromptRigTest {};

// For each of Space and Slash, the key's character is placed in the input buffer as if typed. The
// key opens the prompt and consumes the character, so the field starts empty and focused.
TEST_F(EcsEditorPrompt, SpaceOpensThePromptAndIsNeverTypedIntoTheField) {
    for (u32 k : {(u32)KEY_SPACE, (u32)KEY_SLASH}) {
        EXPECT_FALSE(prompt()->open);
        rig.input.chars[0] = k == KEY_SPACE ? ' ' : '/';
        rig.input.char_count = 1;
        key(k);
        EXPECT_TRUE(prompt()->open);
        EXPECT_TRUE(ui_text_field_is_focused(&prompt()->text_field, EDITOR_PROMPT_FOCUS_ID));
        EXPECT_EQ(text(), "");
        EXPECT_TRUE(editor_prompt_wants_keyboard(prompt()));
        type("gizmo");
        EXPECT_EQ(text(), "gizmo");
        // While the prompt holds the keyboard a letter is text, not a shortcut.
        rig.editor->gizmo.tool = EDITOR_GIZMO_SCALE;
        rig.input.chars[0] = 'w';
        rig.input.char_count = 1;
        key(KEY_W);
        EXPECT_EQ(rig.editor->gizmo.tool, (u32)EDITOR_GIZMO_SCALE);
        EXPECT_EQ(text(), "gizmow");
        key(46);  // F11 is not a toggle while the prompt holds the keyboard
        EXPECT_EQ(rig.editor->ui_hidden, 0);
        // Escape collapses the prompt. Clearing the text and running a frame make the next pass of
        // the loop start from a closed, empty prompt.
        key(KEY_ESCAPE);
        ui_text_field_set_text(&prompt()->text_field, "", 0);
        frame();
    }
}

// At dt 0.05 s the change from 66 to 118 takes four frames. After one and three frames the height
// lies strictly between the two, and after the fourth it is exactly 118. Closing runs the same way
// back.
TEST_F(EcsEditorPrompt, TheBarHeightMovesBetween66And118InAFifthOfASecond) {
    rig.app.dt = 0.05f;
    frame();
    EXPECT_FLOAT_EQ(prompt()->height.current, 66.0f);
    run("prompt.open");
    frame();
    const f32 first = prompt()->height.current;
    EXPECT_GT(first, 66.0f);
    EXPECT_LT(first, 118.0f);
    // After three frames, 0.15 s, the height is still short of 118.
    frames(2);
    EXPECT_LT(prompt()->height.current, 118.0f);
    frame();  // 0.2 s after the change
    EXPECT_FLOAT_EQ(prompt()->height.current, 118.0f);
    run("prompt.close");
    frames(2);
    EXPECT_GT(prompt()->height.current, 66.0f);
    frames(2);
    EXPECT_FLOAT_EQ(prompt()->height.current, 66.0f);
    EXPECT_FALSE(prompt()->open);
}

// Three suggestions plus the Run row give highlight indices 0 to 3. Five Downs stop at 3 and five
// Ups stop at 0.
TEST_F(EcsEditorPrompt, DownStopsAtRunUpAtZeroATextChangeResetsTheHighlightAndACaretMoveDoesNot) {
    open_prompt();
    type("gizmo");
    ASSERT_EQ(labels(), (std::vector<std::string>{"gizmo.move", "gizmo.rotate", "gizmo.scale"}));
    for (int i = 0; i < 5; ++i) key(KEY_DOWN);
    EXPECT_EQ(prompt()->highlight, 3) << "the Run row";
    for (int i = 0; i < 5; ++i) key(KEY_UP);
    EXPECT_EQ(prompt()->highlight, 0);
    key(KEY_DOWN);
    key(KEY_DOWN);
    // Two Downs put the highlight at 2. Left moves only the caret, and Right returns it to the end
    // so that ".s" is appended.
    key(KEY_LEFT);
    EXPECT_EQ(prompt()->highlight, 2) << "moving the caret keeps the highlight";
    key(KEY_RIGHT);
    EXPECT_EQ(text(), "gizmo");
    type(".s");
    EXPECT_EQ(text(), "gizmo.s");
    // The text change resets the highlight to 0, and the filter leaves one suggestion.
    EXPECT_EQ(prompt()->highlight, 0);
    EXPECT_EQ(labels(), (std::vector<std::string>{"gizmo.scale"}));
}

TEST_F(EcsEditorPrompt, EnterRunsTheRowClearsTheTextKeepsThePromptOpenAndRaisesTheNotice) {
    open_prompt();
    type("gizmo.rot");
    // With the highlight at 0, Enter runs the first suggestion, gizmo.rotate, whose name becomes
    // the notice message. The suggestions are cleared along with the text.
    key(KEY_ENTER);
    EXPECT_EQ(rig.editor->gizmo.tool, (u32)EDITOR_GIZMO_ROTATE);
    EXPECT_EQ(text(), "");
    EXPECT_TRUE(prompt()->open);
    EXPECT_TRUE(prompt()->notice);
    EXPECT_EQ(message(prompt()->notice_result), "gizmo.rotate");
    EXPECT_EQ(prompt()->suggestions.count, 0u);
    frame();
    EXPECT_TRUE(shows_in(ui_id("EditorNotice"), "gizmo.rotate"));
    EXPECT_GT(box(ui_id("EditorNotice")).y + 30.0f, 720.0f - 118.0f - 1.0f) << "above the open prompt";

    // The Run row runs the typed line.
    type("gizmo.scale");
    // One Down from the first row lands on index 1, which here is the Run row, so the typed text
    // itself is run.
    key(KEY_DOWN);
    EXPECT_EQ(prompt()->highlight, 1);
    key(KEY_ENTER);
    EXPECT_EQ(rig.editor->gizmo.tool, (u32)EDITOR_GIZMO_SCALE);
    EXPECT_EQ(text(), "");
    // A line that names no command fails in the notice.
    type("no.such");
    key(KEY_ENTER);
    EXPECT_FALSE(prompt()->notice_result.ok);
    EXPECT_EQ(message(prompt()->notice_result), "unknown command 'no.such'");
    // Enter on an empty or blank text does nothing.
    prompt()->notice = 0;
    type("   ");
    key(KEY_ENTER);
    EXPECT_FALSE(prompt()->notice);
}

// The notice survives Escape, the collapse and a reopen. The first typed character clears it, and
// deleting that character does not bring it back.
TEST_F(EcsEditorPrompt, TypingClearsTheNoticeForGoodCollapsingKeepsIt) {
    open_prompt();
    type("gizmo.move");
    key(KEY_ENTER);
    ASSERT_TRUE(prompt()->notice);
    key(KEY_ESCAPE);
    // Eight frames let the collapse finish before the notice is checked against the closed bar.
    frames(8);
    EXPECT_TRUE(prompt()->notice) << "collapsing keeps the notice";
    EXPECT_TRUE(laid_out(ui_id("EditorNotice")));
    EXPECT_NEAR(box(ui_id("EditorNotice")).y + 30.0f, 720.0f - 66.0f, 1.0f) << "above the bar";
    open_prompt();
    EXPECT_TRUE(prompt()->notice) << "reopening keeps it";
    type("g");
    EXPECT_FALSE(prompt()->notice);
    key(KEY_BACKSPACE);
    EXPECT_FALSE(prompt()->notice);
}

// Escape hides the prompt and releases the keyboard but keeps the text. Once collapsed, the
// suggestion panel is not laid out. Reopening rebuilds the same three rows from the kept text.
TEST_F(EcsEditorPrompt, EscapeCollapsesAndKeepsTheTextReopeningShowsItAgain) {
    open_prompt();
    type("space");
    ASSERT_EQ(labels().size(), 3u);
    key(KEY_ESCAPE);
    EXPECT_FALSE(prompt()->open);
    EXPECT_FALSE(editor_prompt_wants_keyboard(prompt()));
    EXPECT_EQ(text(), "space");
    frames(8);
    EXPECT_FALSE(laid_out(ui_id("EditorSuggest")));
    open_prompt();
    EXPECT_EQ(text(), "space");
    EXPECT_EQ(labels().size(), 3u);
    // One frame is needed before the reopened suggestion panel is laid out and shows its rows.
    frame();
    EXPECT_TRUE(shows_in(ui_id("EditorSuggest"), "space.world"));
    // The collapse button does what Escape does.
    press(ui_id("EditorPromptCollapse"));
    EXPECT_FALSE(prompt()->open);
    EXPECT_EQ(text(), "space");
}

// A press at (640, 300), off the input row, drops focus while the prompt stays open, so typing is
// ignored. Pressing the field takes focus back, and typing works again.
TEST_F(EcsEditorPrompt, FocusFollowsPressesOnTheInputRowAndLeavesOnPressesElsewhere) {
    open_prompt();
    frame();
    rig.move(640, 300);
    frame();
    rig.tap(KEY_MOUSE_LEFT);
    frame();
    EXPECT_TRUE(prompt()->open);
    EXPECT_FALSE(ui_text_field_is_focused(&prompt()->text_field, EDITOR_PROMPT_FOCUS_ID));
    EXPECT_FALSE(editor_prompt_wants_keyboard(prompt()));
    type("x");
    EXPECT_EQ(text(), "") << "an unfocused field takes no text";
    press(ui_id("EditorPromptField"));
    EXPECT_TRUE(ui_text_field_is_focused(&prompt()->text_field, EDITOR_PROMPT_FOCUS_ID));
    type("x");
    EXPECT_EQ(text(), "x");
}

// With nothing selected there is no chip. One selected entity shows its name, and three show a
// count. Two frames pass after each change before the chip is read.
TEST_F(EcsEditorPrompt, TheChipReadsTheNameTheCountOrIsAbsent) {
    EcsEntity a = entity("Lamp post"), b = entity("B"), c = entity("C");
    open_prompt();
    frame();
    EXPECT_FALSE(laid_out(ui_id("EditorPromptChip")));
    select({a});
    frames(2);
    EXPECT_TRUE(shows_in(ui_id("EditorPromptChip"), "Lamp post"));
    select({a, b, c});
    frames(2);
    EXPECT_TRUE(shows_in(ui_id("EditorPromptChip"), "3 selected"));
}

// Three phases. With nothing selected, the command reports that. With the chip cleared, the
// command is refused with the scene-scope message and A survives. A new selection resets
// chip_cleared, and the command deletes only B.
TEST_F(EcsEditorPrompt, AClearedChipScopesCommandsToTheSceneUntilTheSelectionChanges) {
    EcsEntity a = entity("A"), b = entity("B");
    open_prompt();
    type("entity.delete");
    key(KEY_DOWN);  // the Run row: the typed line
    key(KEY_ENTER);
    EXPECT_EQ(message(prompt()->notice_result), "nothing selected");

    select({a});
    frames(2);
    press(ui_id("EditorPromptChipClear"));
    EXPECT_TRUE(prompt()->chip_cleared);
    frame();
    EXPECT_FALSE(laid_out(ui_id("EditorPromptChip")));
    type("entity.delete");
    key(KEY_ENTER);
    EXPECT_FALSE(prompt()->notice_result.ok);
    EXPECT_EQ(message(prompt()->notice_result), "the prompt is scoped to the scene, not an entity");
    EXPECT_NE(find("A"), 0u);

    select({b});
    frames(2);
    EXPECT_FALSE(prompt()->chip_cleared);
    EXPECT_TRUE(shows_in(ui_id("EditorPromptChip"), "B"));
    type("entity.delete");
    key(KEY_ENTER);
    EXPECT_EQ(message(prompt()->notice_result), "deleted 1 entity");
    EXPECT_EQ(find("B"), 0u);
    EXPECT_NE(find("A"), 0u);
}

// active_view holds one view index, or -1 for none. Pressing another view's button switches to it,
// and pressing the open view's button again closes it. View 2 opens the stats panel at the next
// frame.
TEST_F(EcsEditorPrompt, ViewButtonsOfTheBarAndThePromptOpenAndCloseTheirView) {
    frame();
    press(ui_idi("EditorBarView", 2));
    EXPECT_EQ(prompt()->active_view, 2);
    frame();
    EXPECT_TRUE(ui_panels_find(rig.editor->panels, rig.editor->stats_panel_id)->open);
    press(ui_idi("EditorBarView", 1));
    EXPECT_EQ(prompt()->active_view, 1) << "one view at a time";
    press(ui_idi("EditorBarView", 1));
    EXPECT_EQ(prompt()->active_view, -1);
    // The bar's command button opens the prompt; focus comes at the next frame.
    press(ui_id("EditorBarCommand"));
    EXPECT_TRUE(prompt()->open);
    EXPECT_TRUE(ui_text_field_is_focused(&prompt()->text_field, EDITOR_PROMPT_FOCUS_ID));
    // Eight frames pass so that the open prompt's own view buttons are laid out before they are
    // pressed.
    frames(8);
    press(ui_idi("EditorPromptView", 0));
    EXPECT_EQ(prompt()->active_view, 0);
    press(ui_idi("EditorPromptView", 0));
    EXPECT_EQ(prompt()->active_view, -1);
}

}  // namespace
