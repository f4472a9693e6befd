// The text field widget: focus, Enter and Escape, the caret blink, the context menu, the platform
// text input and what is drawn.
#include <string>
#include <vector>

#include "engine/ui/ui_text_field.h"
#include "lib/allocator_arena_native.h"
#include "os/os_desktop.h"
#include "ui_test_support.h"

namespace {

// Tests the text field widget through a fake platform text-input layer and a fixed-width measure
// function. The tiw_ globals count the begin, end and update calls made through the hooks.
// tiw_active is the value the widget reads back as "text input is active", so a test can clear it
// to act as the platform ending input. Each frame() lays the field out in a floating 400-wide
// container and calls ui_text_field with id 7. The tests then check focus, the result flags, the
// model's fields and the render commands, found by hashed element name.
u32 tiw_active = 0;
int tiw_begins = 0, tiw_ends = 0, tiw_updates = 0;
const UITextInputClient* tiw_client = nullptr;
UITextField* tiw_client_field = nullptr;
void tiw_begin(const UITextInputClient* c) {
    tiw_active = 1;
    tiw_begins++;
    tiw_client = c;
    // The client's field pointer is kept so a test can check that text input was started for the
    // fixture's own field.
    tiw_client_field = c ? c->field : nullptr;
}
void tiw_end(void) {
    tiw_active = 0;
    tiw_ends++;
}
u32 tiw_is_active(void) { return tiw_active; }
void tiw_update(void) { tiw_updates++; }

// Every character is 10 wide plus spacing, so "hello" measures 50 at zero spacing; all selection,
// mark and menu positions expected below follow from this.
f32 tiw_measure(UISystem*, UIFontHandle, const char*, u32 length, f32, f32 spacing) { return (10.0f + spacing) * (f32)length; }

struct TextFieldWidgetTest : UIFixture {
    Arena* arena = nullptr;
    Allocator alloc = {};
    UITextField f = {};
    UITextFieldDesc desc = {};
    InputSystem in = {};
    UITextFieldResult r = {};
    f32 field_y = 300.0f;
    f32 field_x = 100.0f;

    void SetUp() override {
        UIFixture::SetUp();
        // make() must succeed first; an ASSERT failing in SetUp ends the test before the field is
        // set up.
        ASSERT_NE(make(), nullptr);
        arena = arena_create(KX_MB(4), 0);
        allocator_from_arena(&alloc, arena);
        // The field's text lives in this 4 MB arena through the allocator, and TearDown destroys
        // it.
        ui_text_field_init(&f, &alloc, 0);
        ui_text_field_set_measure(tiw_measure);
        const UITextInputHooks hooks = {tiw_begin, tiw_end, tiw_is_active, tiw_update};
        ui_text_field_set_input_hooks(&hooks);
        // The hook counters are globals that outlive a test, so each test starts them at zero.
        tiw_active = 0;
        tiw_begins = tiw_ends = tiw_updates = 0;
        tiw_client_field = nullptr;
        desc.placeholder = Lyt_String{1, 6, "Search"};
    }
    void TearDown() override {
        // The hooks and the measure function are removed before the arena is destroyed, so no
        // later test runs with this fixture's fakes.
        ui_text_field_set_input_hooks(nullptr);
        ui_text_field_set_measure(nullptr);
        arena_destroy(arena);
        UIFixture::TearDown();
    }
    // One frame with the field in a 400-wide container at (100, field_y); per-frame flags cleared after.
    void frame(f32 dt = 1.0f / 60.0f) {
        begin(&in, dt);
        Lyt__OpenElement();
        Lyt_ElementDeclaration c = {};
        c.sizing.width = ui_fixed(400);
        c.floating.attachTo = LYT_ATTACH_TO_ROOT;
        c.floating.offset = Lyt_Vector2{field_x, field_y};
        Lyt__ConfigureOpenElement(c);
        // box() and command() hash element names with the same 7 that is passed here, which is how
        // they find this widget's child elements.
        r = ui_text_field(ui, &in, dt, &f, 7, &desc);
        Lyt__CloseElement();
        ui_end_frame(ui);
        // Only the pressed and released edges and the typed characters are cleared; down stays
        // set, so a test that presses Enter or Escape clears down by hand afterwards.
        for (InputButton& k : in.keys) k.pressed = k.released = 0;
        in.char_count = 0;
    }
    void press_key(u32 k) {
        in.keys[k].pressed = 1;
        in.keys[k].down = 1;
    }
    void click(f32 x, f32 y) {
        in.mouse_x = x;
        in.mouse_y = y;
        // A click takes two frames: the first presses the left button at (x, y) and the second
        // releases it.
        in.keys[KX_KEY_MOUSE_LEFT] = InputButton{1, 1, 0};
        frame();
        in.keys[KX_KEY_MOUSE_LEFT] = InputButton{0, 0, 1};
        frame();
    }
    Lyt_BoundingBox box(const char* name, u32 index = 0) {
        // Reads the element's box from the layout's element table, which holds the most recent
        // layout.
        return Lyt_GetElementData(Lyt__HashString(Lyt_String{1, (i32)strlen(name), name}, index, 7)).boundingBox;
    }
    // The texts and the ids of the last frame's commands.
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        // Only text commands are collected, in command order; caret, selection and menu rectangles
        // are left out.
        for (i32 i = 0; i < ui->commands.length; ++i) {
            const Lyt_RenderCommand& c = ui->commands.internalArray[i];
            if (c.commandType == LYT_RENDER_COMMAND_TYPE_TEXT)
                out.emplace_back(c.renderData.text.stringContents.chars, c.renderData.text.stringContents.length);
        }
        return out;
    }
    const Lyt_RenderCommand* command(const char* name, u32 index = 0) {
        u32 id = Lyt__HashString(Lyt_String{1, (i32)strlen(name), name}, index, 7).id;
        // Matches by id alone, whatever the command type; nullptr means the element drew nothing
        // in the last frame, which is how the tests check that a caret or selection is hidden.
        for (i32 i = 0; i < ui->commands.length; ++i)
            if (ui->commands.internalArray[i].id == id) return &ui->commands.internalArray[i];
        return nullptr;
    }
    void focus_by_click() {
        frame();
        // 22 is half of the field's 44-pixel height, so the click lands in the middle of the
        // field, 100 in from its left edge.
        click(field_x + 100, field_y + 22);
        ASSERT_TRUE(ui_text_field_is_focused(&f, 7));
    }
};

TEST_F(TextFieldWidgetTest, PlaceholderThenFocusByClick) {
    frame();
    ASSERT_EQ(texts(), std::vector<std::string>{"Search"});
    const Lyt_RenderCommand* t = nullptr;
    for (i32 i = 0; i < ui->commands.length; ++i)
        if (ui->commands.internalArray[i].commandType == LYT_RENDER_COMMAND_TYPE_TEXT) t = &ui->commands.internalArray[i];
    // The placeholder is drawn with red 140, a different colour from typed text.
    EXPECT_EQ(t->renderData.text.textColor.r, 140.0f);
    EXPECT_EQ(box("wui_tf").height, 44.0f);
    EXPECT_EQ(box("wui_tf").width, 400.0f);

    // The click lands inside the field at mid-height, which focuses it and starts platform text
    // input once.
    click(200, field_y + 22);
    EXPECT_TRUE(ui_text_field_is_focused(&f, 7));
    EXPECT_EQ(tiw_begins, 1);
    EXPECT_EQ(tiw_client_field, &f);
    EXPECT_EQ(f.caret, 0);
    EXPECT_TRUE(texts().empty());  // the placeholder is hidden while focused
    EXPECT_NE(command("wui_tf_caret"), nullptr);
    // The snapshot the text-input client reads.
    EXPECT_EQ(f.ui, ui);
    EXPECT_EQ(f.origin_x, box("wui_tf_row").x);
    // One line is 17 x 1.2 = 20.4 high; the later tests use the same L.
    EXPECT_FLOAT_EQ(f.line_height, 17.0f * 1.2f);
    EXPECT_EQ(f.focus_id, 7u);
}

TEST_F(TextFieldWidgetTest, TypingEnterAndEscape) {
    focus_by_click();
    // Both characters arrive in one frame; frame() then sets char_count to 0 so they are not typed
    // a second time.
    in.chars[0] = 'h';
    in.chars[1] = 'i';
    in.char_count = 2;
    frame();
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(std::string(f.data, f.length), "hi");
    EXPECT_GE(tiw_updates, 1);
    EXPECT_EQ(texts(), std::vector<std::string>{"hi"});
    // A single-line field reports the height of one line.
    EXPECT_FLOAT_EQ(r.height, 17.0f * 1.2f);

    press_key(UI_KEY_ENTER);
    frame();
    EXPECT_TRUE(r.submitted);
    EXPECT_FALSE(ui_text_field_is_focused(&f, 7));  // in the same call
    EXPECT_EQ(tiw_ends, 1);
    // Enter is still held down; clearing it keeps the next frames from seeing it again.
    in.keys[UI_KEY_ENTER].down = 0;

    // In a multiline field, Enter inserts a newline and does not submit.
    desc.multiline = 1;
    desc.height = 100;
    // The click falls past the end of "hi", so the newline is added at the end of the text.
    focus_by_click();
    press_key(UI_KEY_ENTER);
    frame();
    EXPECT_TRUE(r.changed);
    EXPECT_FALSE(r.submitted);
    EXPECT_EQ(std::string(f.data, f.length), "hi\n");
    in.keys[UI_KEY_ENTER].down = 0;
    // The line count is checked one frame after the newline was typed.
    frame();
    EXPECT_EQ(f.line_count, 2u);

    // Anchor 0 makes a selection from 0 to the caret; Escape must leave both the text and the
    // anchor unchanged.
    f.anchor = 0;
    press_key(UI_KEY_ESCAPE);
    frame();
    EXPECT_FALSE(ui_text_field_is_focused(&f, 7));
    EXPECT_FALSE(r.changed);
    EXPECT_EQ(std::string(f.data, f.length), "hi\n");
    EXPECT_EQ(f.anchor, 0);  // kept, but not drawn
    in.keys[UI_KEY_ESCAPE].down = 0;
    frame();
    // Once the field is unfocused, neither the kept selection nor a caret is drawn.
    EXPECT_EQ(command("wui_tf_sel", 0), nullptr);
    EXPECT_EQ(command("wui_tf_caret"), nullptr);
}

TEST_F(TextFieldWidgetTest, ClickOutsideBlursButNotOnTheMenu) {
    focus_by_click();
    ui_text_field_set_text(&f, "hello", 5);
    f.anchor = 0;
    // The menu is opened through the model; after two frames it has a laid-out box that box() can
    // read.
    f.menu_open = 1;
    frame();
    frame();
    Lyt_BoundingBox m = box("wui_tf_menu");
    ASSERT_GT(m.width, 0.0f);
    click(m.x + 2, m.y + 2);  // on the menu's padding: no entry, no blur
    EXPECT_TRUE(ui_text_field_is_focused(&f, 7));
    // (20, 20) lies outside both the field and the menu, so the click blurs the field and ends
    // text input once.
    click(20, 20);
    EXPECT_FALSE(ui_text_field_is_focused(&f, 7));
    EXPECT_EQ(tiw_ends, 1);
}

TEST_F(TextFieldWidgetTest, InactiveTextInputBlurs) {
    focus_by_click();
    // Acts as the platform ending text input; on the next frame the widget reads the inactive
    // state and drops focus.
    tiw_active = 0;
    frame();
    EXPECT_FALSE(ui_text_field_is_focused(&f, 7));
    // A field focused through the model alone stays focused only while text input is active.
    ui_text_field_focus(&f, 7);
    frame();
    // A focus_id of 0 shows that focus set only through the model was dropped, because text input
    // was inactive.
    EXPECT_EQ(f.focus_id, 0u);
    desc.focus = 1;  // the widget's own focus starts text input
    frame();
    EXPECT_TRUE(ui_text_field_is_focused(&f, 7));
    // The widget started text input itself: tiw_begin set tiw_active through the hook.
    EXPECT_EQ(tiw_active, 1u);
}

TEST_F(TextFieldWidgetTest, CaretBlinkSchedule) {
    const struct {
        f32 t, alpha;
    } cases[] = {{0.0f, 1}, {0.39f, 1}, {0.45f, 0.5f}, {0.5f, 0}, {0.7f, 0}, {0.95f, 0.5f}, {0.999f, 0.99f}};
    for (auto& c : cases) {
        f.blink_time = c.t;
        EXPECT_NEAR(ui_text_field_blink_alpha(&f), c.alpha, 1e-4) << c.t;
    }
    f.blink_time = 0.7f;
    // While the pointer is down the caret is fully opaque, whatever the blink time.
    f.pointer_down = 1;
    EXPECT_EQ(ui_text_field_blink_alpha(&f), 1.0f);
    f.pointer_down = 0;
    // Reset so focus_by_click starts the clock from zero.
    f.blink_time = 0.0f;

    focus_by_click();
    // 36 frames of 1/60 s make 0.6 s, inside the 0.5 to 0.9 span where the caret is hidden, so no
    // caret command is drawn.
    for (int i = 0; i < 36; ++i) frame(1.0f / 60.0f);  // 0.6 s: hidden
    EXPECT_EQ(command("wui_tf_caret"), nullptr);
    in.chars[0] = 'x';
    in.char_count = 1;
    frame();  // a caret move restarts the clock
    const Lyt_RenderCommand* c = command("wui_tf_caret");
    ASSERT_NE(c, nullptr);
    // Right after the restart the caret is drawn at full alpha, 255, and is 2 pixels wide.
    EXPECT_EQ(c->renderData.rectangle.backgroundColor.a, 255.0f);
    EXPECT_EQ(c->boundingBox.width, 2.0f);
}

TEST_F(TextFieldWidgetTest, MenuEntries) {
    // Room for up to four entries; the call returns how many it wrote.
    const char* e[4];
    auto list = [&](u32 n) { return std::vector<std::string>(e, e + n); };
    // An empty field with no selection offers only Paste.
    EXPECT_EQ(list(ui_text_field_menu_entries(&f, e)), (std::vector<std::string>{"Paste"}));
    ui_text_field_set_text(&f, "abc", 3);
    EXPECT_EQ(list(ui_text_field_menu_entries(&f, e)), (std::vector<std::string>{"Paste", "Select All"}));
    f.anchor = 0;
    // set_text left the caret at 3, so anchor 0 selects the whole text; Select All is left out and
    // Cut and Copy appear.
    EXPECT_EQ(list(ui_text_field_menu_entries(&f, e)), (std::vector<std::string>{"Cut", "Copy", "Paste"}));
    f.anchor = 1;
    // Anchor 1 selects only "bc", so Select All is offered again.
    EXPECT_EQ(list(ui_text_field_menu_entries(&f, e)), (std::vector<std::string>{"Cut", "Copy", "Paste", "Select All"}));
    f.password = 1;  // never Cut or Copy for a password
    EXPECT_EQ(list(ui_text_field_menu_entries(&f, e)), (std::vector<std::string>{"Paste", "Select All"}));
}

TEST_F(TextFieldWidgetTest, MenuPlacementAndEntries) {
    field_y = 0.0f;  // at the top: the menu goes below the caret's line
    focus_by_click();
    ui_text_field_set_text(&f, "hello", 5);
    f.menu_open = 1;
    frame();
    frame();
    Lyt_BoundingBox row = box("wui_tf_row");
    Lyt_BoundingBox m = box("wui_tf_menu");
    const f32 L = 17.0f * 1.2f;
    const f32 top = row.y + (row.height - L) * 0.5f;
    // The line's top is the row centred vertically; the menu starts one line height plus 10 below
    // that top.
    EXPECT_FLOAT_EQ(m.y, top + L + 10.0f);
    // The menu keeps at least a 10-pixel gap from the viewport's left edge.
    EXPECT_GE(m.x, 10.0f);
    std::vector<std::string> t = texts();
    EXPECT_NE(std::find(t.begin(), t.end(), "Select All"), t.end());

    // Select All leaves the menu open; Copy closes it.
    Lyt_BoundingBox b1 = box("wui_tf_mbtn", 1);
    click(b1.x + 3, b1.y + 3);
    EXPECT_EQ(f.anchor, 0);
    EXPECT_EQ(f.caret, 5);
    EXPECT_EQ(f.menu_open, 1);
    frame();
    Lyt_BoundingBox copy = box("wui_tf_mbtn", 1);  // Cut, Copy, Paste now
    // Copy puts the selection on the OS clipboard and closes the menu, while the field stays
    // focused.
    click(copy.x + 3, copy.y + 3);
    EXPECT_EQ(f.menu_open, 0);
    char buf[16];
    // os_clipboard_get_text returns the number of bytes it wrote, which gives the string's length
    // here.
    EXPECT_EQ(std::string(buf, os_clipboard_get_text(buf, sizeof buf)), "hello");
    EXPECT_TRUE(ui_text_field_is_focused(&f, 7));
}

TEST_F(TextFieldWidgetTest, MenuStaysInsideTheRightEdge) {
    field_x = 1000.0f;  // the caret ends near the viewport's right edge (1280)
    focus_by_click();
    ui_text_field_set_text(&f, "hello world, again!!", 20);  // caret at about 1213
    f.menu_open = 1;
    frame();
    frame();
    Lyt_BoundingBox m = box("wui_tf_menu");
    ASSERT_GT(m.width, 0.0f);
    // The menu is shifted left until its right edge is 10 inside the 1280 viewport, so m.x +
    // m.width = 1270.
    EXPECT_FLOAT_EQ(m.x + m.width * 0.5f, 1280.0f - 10.0f - m.width * 0.5f);
    EXPECT_LT(m.y, box("wui_tf_row").y);  // room above: the menu sits over the caret's line
}

TEST_F(TextFieldWidgetTest, SelectionHandlesAndCompositionUnderline) {
    focus_by_click();
    ui_text_field_set_text(&f, "hello world", 11);
    // Anchor 2 and caret 7 select five characters, from x 20 to 70 at 10 per character, so the
    // selection rectangle is 50 wide.
    f.anchor = 2;
    f.caret = 7;
    frame();
    frame();
    const f32 L = 17.0f * 1.2f;
    Lyt_BoundingBox row = box("wui_tf_row");
    const f32 top = row.y + (row.height - L) * 0.5f;
    Lyt_BoundingBox sel = box("wui_tf_sel", 0);
    EXPECT_FLOAT_EQ(sel.x, row.x + 20.0f);
    EXPECT_FLOAT_EQ(sel.width, 50.0f);
    EXPECT_FLOAT_EQ(sel.height, L);
    // Four handle elements: a bar and a knob at each end of the selection. Bars sit 1 left of the
    // edge; the 12-wide knob is centred on it, 6 to the left, above the line at the start and
    // below it at the end.
    Lyt_BoundingBox bar0 = box("wui_tf_h", 0), knob1 = box("wui_tf_h", 1), bar2 = box("wui_tf_h", 2), knob3 = box("wui_tf_h", 3);
    EXPECT_FLOAT_EQ(bar0.x, row.x + 20.0f - 1.0f);
    EXPECT_FLOAT_EQ(bar0.y, top);
    EXPECT_FLOAT_EQ(knob1.x, row.x + 20.0f - 6.0f);
    EXPECT_FLOAT_EQ(knob1.y, top - 12.0f);
    EXPECT_FLOAT_EQ(bar2.x, row.x + 70.0f - 1.0f);
    EXPECT_FLOAT_EQ(knob3.y, top + L);
    EXPECT_EQ(knob3.width, 12.0f);
    EXPECT_EQ(command("wui_tf_caret"), nullptr);  // no caret with a selection

    // Anchor -1 clears the selection. The marked range 6..11 is drawn as a 2-pixel underline from
    // x 60, 50 wide, along the bottom of the line.
    f.anchor = -1;
    f.marked_start = 6;
    f.marked_end = 11;
    frame();
    frame();
    Lyt_BoundingBox mark = box("wui_tf_mark", 0);
    EXPECT_FLOAT_EQ(mark.x, row.x + 60.0f);
    EXPECT_FLOAT_EQ(mark.width, 50.0f);
    EXPECT_FLOAT_EQ(mark.height, 2.0f);
    EXPECT_FLOAT_EQ(mark.y, top + L - 2.0f);
}

TEST_F(TextFieldWidgetTest, MultiLineScrollsToTheCaret) {
    desc.multiline = 1;
    // 60 is less than the content height of 5 x 20.4 = 102, so the row has to scroll.
    desc.height = 60;
    focus_by_click();
    ui_text_field_set_text(&f, "a\nb\nc\nd\ne", 9);
    frame();
    frame();
    const f32 L = 17.0f * 1.2f;
    EXPECT_EQ(f.line_count, 5u);
    EXPECT_FLOAT_EQ(r.height, 5 * L);
    // With the caret at the end of the last line, scroll_y is the content height minus the visible
    // row height; moving the caret to 0 scrolls back to the top.
    EXPECT_FLOAT_EQ(f.scroll_y, 5 * L - box("wui_tf_row").height);
    EXPECT_EQ(texts(), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    f.caret = 0;
    frame();
    EXPECT_EQ(f.scroll_y, 0.0f);
}

TEST_F(TextFieldWidgetTest, PasswordShowsTheMask) {
    desc.password = 1;
    // The text is 6 bytes but the mask has five stars, so the mask counts characters, not bytes.
    ui_text_field_set_text(&f, "h\xC3\xA9llo", 6);
    frame();
    EXPECT_EQ(texts(), std::vector<std::string>{"*****"});
}

}  // namespace
