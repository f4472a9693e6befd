// Text controls: the value cell's click, drag threshold, commit and cancel, right-aligned editing,
// cursor requests and undo; the search box; the word filter and the bounded UTF-8 copy.
#include <gtest/gtest.h>

#include "editor/editor_test_support.h"
#include "engine/host/kx_cursor_request.h"
#include "lib/reflect.h"

namespace {

// The edited value and its three callbacks: begin loads value into the field and counts, commit
// copies the field's text into committed and value and counts, and display returns value for the
// idle cell. The counters let tests check how often each callback ran.
struct Cell {
    std::string value = "42";
    int begins = 0, commits = 0;
    std::string committed;
    static void begin(UITextField* f, void* user) {
        Cell* c = (Cell*)user;
        c->begins++;
        ui_text_field_set_text(f, c->value.data(), (u32)c->value.size());
    }
    // The third argument is ignored. Because value is replaced, the idle cell shows the committed
    // text on the next frame.
    static void commit(UITextField* f, void* user, i32) {
        Cell* c = (Cell*)user;
        c->commits++;
        Lyt_String s = ui_text_field_text(f);
        c->committed.assign(s.chars, (size_t)s.length);
        c->value = c->committed;
    }
    static Lyt_String display(void* user) { return editor_test_str(((Cell*)user)->value); }
};

// Drives one text cell whose desc id is 0x1234 through frames. last keeps the result of the latest
// frame, and cursor keeps the cursor request that frame produced.
struct TextFixture : EditorFixture {
    Cell cell;
    EditorTextFieldDesc desc = {};
    EditorTextFieldResult last = {};
    KxCursorRequest cursor = {};
    Lyt_ElementId cell_id = {}, inner_id = {};

    void SetUp() override {
        EditorFixture::SetUp();
        desc.id = 0x1234;
        desc.begin_edit = Cell::begin;
        desc.commit = Cell::commit;
        desc.display = Cell::display;
        desc.user = &cell;
    }
    // The cursor request is reset before each frame, so cursor holds only this frame's request.
    // cell_id and inner_id come from hashing "ts" and "ts_in" with the desc id and a seed taken
    // from the parent element, so tests can look up the cell's boxes by id.
    void draw(EditorRowCtx* c = nullptr) {
        cursor_request_reset(&cursor);
        frame([&] {
            EditorRowCtx local = ctx();
            // A caller's context, used by the undo and no-widget tests, replaces the default one;
            // either way it gets the cursor pointer through aux_ptr.
            EditorRowCtx* use = c ? c : &local;
            use->aux_ptr = &cursor;
            u32 seed = Lyt__GetParentElementId() ^ 0x9E3779B9u;
            cell_id = Lyt__HashString(lit("ts"), 0x1234, seed);
            inner_id = Lyt__HashString(lit("ts_in"), 0x1234, seed);
            last = editor_text_field(use, &desc);
        });
    }
    // The cell's centre after a first frame that lays it out.
    void settle() {
        // Moves to a point away from the cell first, so the first frame lays the cell out without
        // hover. Only then is its box known, and the second frame sees the pointer at its centre.
        move(500, 500);
        draw();
        Lyt_BoundingBox b = box_of(cell_id);
        move(b.x + b.width / 2, b.y + b.height / 2);
        draw();
    }
    // Focus lives in the shared text field and is tied to desc.id, so this is false while another
    // id owns the field.
    bool focused() const { return ui_text_field_is_focused(&widgets.text, desc.id); }
    std::string field_text() const {
        Lyt_String s = ui_text_field_text(&widgets.text);
        return std::string(s.chars, (size_t)s.length);
    }
};

}  // namespace

// Editing begins on release, not on press; the press only records press_id. After release the
// field holds "42" with anchor 0 and caret 2, so both characters are selected, and begin_edit has
// run once.
TEST_F(TextFixture, AClickWithoutMovementEditsWithEverythingSelected) {
    settle();
    press();
    draw();
    EXPECT_EQ(widgets.press_id, desc.id);
    EXPECT_FALSE(focused());
    release();
    draw();
    EXPECT_TRUE(focused());
    EXPECT_EQ(widgets.press_id, 0u);
    EXPECT_EQ(cell.begins, 1);
    EXPECT_EQ(field_text(), "42");
    EXPECT_EQ(widgets.text.anchor, 0);
    EXPECT_EQ(widgets.text.caret, 2);
    EXPECT_EQ(last.drag_started, 0u);
    // Selection and caret are drawn over the text.
    EXPECT_NE(find(local("te_sel", inner_id.id).id), nullptr);
    EXPECT_NE(find(local("te_cur", inner_id.id).id), nullptr);
}

// Threshold cases: a move of 4 pixels either way is still a press, and 5 starts a drag, whether
// scrub is 1 or 0. A drag moves the id from press_id to drag_id and closes the open dropdown,
// which was set to 77 beforehand. It requests cursor shape 4 at priority 100 and reports drag_dx
// for later moves, e.g. 3 for a 3-pixel move. Release ends the drag and leaves the field
// unfocused.
TEST_F(TextFixture, MoreThanFourPixelsWithTheButtonDownStartADrag) {
    struct Case {
        i32 scrub;
        f32 dx;
        bool drag;
    } cases[] = {{1, 4, false}, {1, -4, false}, {1, 5, true}, {1, -5, true}, {0, 5, true}, {0, 4, false}};
    for (const Case& k : cases) {
        // Each case starts from zeroed widget state, so the text field has to be initialised
        // again.
        widgets = {};
        ui_text_field_init(&widgets.text, &allocator, 256);
        desc.scrub = k.scrub;
        widgets.open_dropdown = 77;
        settle();
        press();
        draw();
        move(in.mouse_x + k.dx, in.mouse_y);
        // Keeps the left button marked down for this frame, so the move is seen with the button
        // held.
        in.keys[KX_KEY_MOUSE_LEFT].down = 1;
        draw();
        EXPECT_EQ(last.drag_started != 0, k.drag) << "dx " << k.dx;
        EXPECT_EQ(widgets.drag_id == desc.id, k.drag) << "dx " << k.dx;
        EXPECT_EQ(widgets.press_id == desc.id, !k.drag) << "dx " << k.dx;
        EXPECT_EQ(widgets.open_dropdown == 0, k.drag) << "dx " << k.dx;
        if (k.drag) {
            EXPECT_EQ(cursor.shape, 4);
            EXPECT_EQ(cursor.priority, 100);
            move(in.mouse_x + 3, in.mouse_y);
            in.keys[KX_KEY_MOUSE_LEFT].down = 1;
            draw();
            EXPECT_EQ(last.dragging, 1u);
            EXPECT_EQ(last.drag_dx, 3.0f);
        }
        release();
        draw();
        EXPECT_EQ(last.drag_ended != 0, k.drag);
        EXPECT_EQ(focused(), !k.drag) << "a press that never became a drag is a click";
        EXPECT_EQ(widgets.drag_id, 0u);
        // Blurs the field so the next case starts unfocused.
        ui_text_field_blur(&widgets.text);
    }
}

// Each route first types '7'. Escape ends the edit without a commit, so value stays "42". Enter
// and a press outside both commit "7" exactly once. Three further frames, with the button released
// for the outside press, check that no second commit arrives.
TEST_F(TextFixture, EscapeKeepsTheValueEnterAndAClickOutsideCommitOnce) {
    enum { ESCAPE, ENTER, CLICK_OUTSIDE };
    for (int how : {ESCAPE, ENTER, CLICK_OUTSIDE}) {
        cell = Cell{};
        result = {};
        settle();
        press();
        draw();
        release();
        draw();
        ASSERT_TRUE(focused());
        // The typed character replaces the selected "42", so the field holds "7" and not "427".
        in.chars[0] = '7';
        in.char_count = 1;
        draw();
        EXPECT_EQ(field_text(), "7");
        if (how == ESCAPE) tap(UI_KEY_ESCAPE);
        if (how == ENTER) tap(UI_KEY_ENTER);
        if (how == CLICK_OUTSIDE) {
            move(900, 600);
            press();
        }
        draw();
        EXPECT_FALSE(focused());
        for (int i = 0; i < 3; ++i) {
            if (how == CLICK_OUTSIDE) release();
            draw();
        }
        EXPECT_EQ(cell.commits, how == ESCAPE ? 0 : 1) << how;
        EXPECT_EQ(cell.value, how == ESCAPE ? "42" : "7") << how;
        EXPECT_EQ(result.committed, how == ESCAPE ? 0u : 1u) << how;
    }
}

// The idle "42" and the edited "42" must start at the same x for every align value. With align 2
// the idle text sits 20 pixels left of the inner box's right edge, which is two characters of 10
// pixels each. With align 1 it sits at the inner box's left edge.
TEST_F(TextFixture, ARightAlignedValueKeepsItsPlaceWhenEditingStarts) {
    struct Case {
        i32 align;
        bool keeps;
    } cases[] = {{2, true}, {0, true}, {1, true}};
    for (const Case& k : cases) {
        desc.align = k.align;
        settle();
        auto t = texts("42");
        ASSERT_EQ(t.size(), 1u);
        f32 idle_x = t[0]->boundingBox.x;
        Lyt_BoundingBox inner = box_of(inner_id);
        if (k.align == 2) EXPECT_FLOAT_EQ(idle_x, inner.x + inner.width - 20);
        if (k.align == 1) EXPECT_FLOAT_EQ(idle_x, inner.x);
        press();
        draw();
        release();
        draw();
        ASSERT_TRUE(focused());
        // One more frame while already focused, so the x being compared comes from the editing
        // layout.
        draw();
        t = texts("42");
        ASSERT_EQ(t.size(), 1u);
        EXPECT_FLOAT_EQ(t[0]->boundingBox.x, idle_x) << "align " << k.align;
        // Escape leaves the edit without committing before the next case.
        tap(UI_KEY_ESCAPE);
        draw();
    }
}

// The filter accepts only digits, so 'a' is dropped. The byte limit of 3 then stops after "123",
// so '4' is lost. The first typed digit replaces the selected "42".
TEST_F(TextFixture, TypingGoesThroughTheFilterAndTheByteLimit) {
    desc.char_filter = [](u32 cp) -> b32 { return cp >= '0' && cp <= '9'; };
    desc.max_bytes = 3;
    settle();
    press();
    draw();
    release();
    draw();
    ASSERT_TRUE(focused());
    const char typed[] = "12a34";
    for (u32 i = 0; i < 5; ++i) in.chars[i] = (u32)typed[i];
    in.char_count = 5;
    draw();
    EXPECT_EQ(field_text(), "123");
}

// Left-aligned "abcdef" with 10-pixel characters. Pressing at x + 21 is nearest the boundary after
// two characters, so caret and anchor become 2. Dragging to x + 39 puts the caret at 4, because 39
// is nearer 40 than 30, while the anchor stays 2. A later click without movement clears the
// selection (anchor -1) and keeps the caret at 4. No commit happens because focus never leaves the
// field.
TEST_F(TextFixture, APressInsideTheFocusedBoxPlacesTheCaretAndDragsASelection) {
    desc.align = 1;
    cell.value = "abcdef";
    settle();
    press();
    draw();
    release();
    draw();
    ASSERT_TRUE(focused());
    Lyt_BoundingBox inner = box_of(inner_id);
    // The whole text is selected: the press lands on the selection highlight, which lets it through.
    move(inner.x + 21, in.mouse_y);  // nearest boundary after two characters of 10 pixels
    press();
    draw();
    EXPECT_TRUE(focused());
    EXPECT_EQ(widgets.text.caret, 2);
    EXPECT_EQ(widgets.text.anchor, 2);
    move(inner.x + 39, in.mouse_y);
    in.keys[KX_KEY_MOUSE_LEFT].down = 1;
    draw();
    EXPECT_EQ(widgets.text.caret, 4);
    release();
    draw();
    EXPECT_EQ(widgets.text.anchor, 2);
    // A click without movement leaves no empty selection behind.
    press();
    draw();
    release();
    draw();
    EXPECT_EQ(widgets.text.anchor, -1);
    EXPECT_EQ(widgets.text.caret, 4);
    EXPECT_EQ(cell.commits, 0);
}

TEST_F(TextFixture, TheFillBarShowsForScrubbableCellsOnHover) {
    struct Case {
        i32 scrub, fill_always;
        bool hovered;
        f32 fill;
        bool shown;
        f32 share;
    } cases[] = {{1, 0, true, 0.25f, true, 0.25f}, {1, 0, false, 0.25f, false, 0}, {1, 1, false, 0.5f, true, 0.5f},
                 {0, 1, true, 0.5f, false, 0},     {1, 0, true, 2.0f, true, 1.0f}};
    for (const Case& k : cases) {
        desc.scrub = k.scrub;
        desc.fill_always = k.fill_always;
        desc.fill = k.fill;
        settle();
        // Moving the pointer away after settle removes the hover for the unhovered cases.
        if (!k.hovered) move(900, 600);
        draw();
        // The fill element is keyed on desc.id alone, not on the parent seed.
        const Lyt_RenderCommand* fill = find(local("ts_fill", desc.id).id);
        ASSERT_EQ(fill != nullptr, k.shown) << k.scrub << k.fill_always << k.hovered;
        if (fill) {
            Lyt_BoundingBox c = box_of(cell_id);
            EXPECT_NEAR(fill->boundingBox.width, (c.width - 2) * k.share, 0.01f);
        }
    }
}

// With align 1 the value starts 6 pixels after the label's right edge. The label uses the theme's
// muted colour and label size, while the value uses font size 12.5.
TEST_F(TextFixture, ALabelStandsLeftOfTheValueInTheMutedColour) {
    desc.label = lit("X");
    desc.align = 1;
    settle();
    auto label = texts("X"), value = texts("42");
    ASSERT_EQ(label.size(), 1u);
    ASSERT_EQ(value.size(), 1u);
    EXPECT_EQ(label[0]->renderData.text.textColor.r, theme.muted.r);
    EXPECT_EQ(label[0]->renderData.text.fontSize, theme.label_size);
    EXPECT_FLOAT_EQ(value[0]->boundingBox.x, label[0]->boundingBox.x + label[0]->boundingBox.width + 6);
    EXPECT_EQ(value[0]->renderData.text.fontSize, 12.5f);
}

// A hovered scrubbable cell asks for shape 4 at priority 10, below the drag's 100. A hovered
// non-scrubbable cell asks for shape 1. With the pointer away no request is made; draw resets the
// request each frame, so a stale one cannot remain.
TEST_F(TextFixture, CursorRequestsFollowTheCellsState) {
    desc.scrub = 1;
    settle();
    EXPECT_EQ(cursor.shape, 4);  // scrubbable: horizontal resize on hover
    EXPECT_EQ(cursor.priority, 10);
    desc.scrub = 0;
    draw();
    EXPECT_EQ(cursor.shape, 1);
    move(900, 600);
    draw();
    EXPECT_EQ(cursor.requested, 0u);
}

// Focusing opens an edit on the history (edit_open 1). The commit writes through editor_utf8_copy
// into the 8-byte buffer, and Enter closes the edit, leaving exactly one step. undo_undo then
// restores "42". The typed '9' replaces the selection, so the buffer ends as "9".
TEST_F(TextFixture, ATextEditIsOneUndoStep) {
    struct Value {
        char text[8];
    } value = {"42"};
    const TypeDesc type = {"EditorTextValue", sizeof(Value), 1, 0, 1, nullptr, 0, nullptr};
    UndoHistoryDesc hd = {};
    UndoHistory* h = undo_create(&hd);
    ASSERT_NE(h, nullptr);
    EditorUndoBinding binding = {h, 0, nullptr, 0, 0, &value, sizeof value, &type, 0};
    desc.commit = [](UITextField* f, void* user, i32) {
        Value* v = (Value*)user;
        Lyt_String s = ui_text_field_text(f);
        u32 n = 0;
        editor_utf8_copy(v->text, &n, sizeof v->text, s.chars, (u32)s.length);
    };
    // Loads exactly 2 bytes, the length of "42".
    desc.begin_edit = [](UITextField* f, void* user) { ui_text_field_set_text(f, ((Value*)user)->text, 2); };
    desc.display = [](void* user) { return editor_test_str(((Value*)user)->text); };
    desc.user = &value;
    EditorRowCtx c = ctx();
    c.undo = &binding;
    settle();
    press();
    draw(&c);
    release();
    draw(&c);
    ASSERT_TRUE(focused());
    EXPECT_EQ(h->edit_open, 1u);
    in.chars[0] = '9';
    in.char_count = 1;
    draw(&c);
    tap(UI_KEY_ENTER);
    draw(&c);
    EXPECT_STREQ(value.text, "9");
    EXPECT_EQ(h->count, 1u);
    EXPECT_EQ(h->edit_open, 0u);
    EXPECT_EQ(result.changed, 1u);
    undo_undo(h);
    EXPECT_STREQ(value.text, "42");
    undo_destroy(h);
}

// With no widget state, press and release cannot focus the field, yet "42" is still drawn once.
TEST_F(TextFixture, WithoutWidgetStateTheCellOnlyShowsItsValue) {
    settle();
    EditorRowCtx c = ctx();
    c.widgets = nullptr;
    press();
    draw(&c);
    release();
    draw(&c);
    EXPECT_FALSE(focused());
    EXPECT_EQ(texts("42").size(), 1u);
}

// fit returns more detailed strings as the level rises. fit_levels is the highest level tried.
// With 3, level 3's long string does not fit, so level 2 "1.2345678" is shown. With 1, level 1
// "1.5" is shown.
TEST_F(TextFixture, FitShowsTheMostDetailedRenderingThatFits) {
    desc.fit = [](void*, u32 level) {
        static const char* levels[] = {"0", "1.5", "1.2345678", "1.23456789012345678901234567890123456789"};
        return Lyt_String{1, (i32)strlen(levels[level]), levels[level]};
    };
    desc.fit_levels = 3;
    settle();
    EXPECT_EQ(texts("1.2345678").size(), 1u);
    desc.fit_levels = 1;
    draw();
    EXPECT_EQ(texts("1.5").size(), 1u);
}

// ---------------------------------------------------------------------------------------------

namespace {

// Uses its own 64-byte text field, not the widget one. The descriptor is wired to the fixture's
// theme, input, UI, animation state and frame time, with "Filter" as the hint. out holds the text
// returned by the latest frame.
struct SearchFixture : EditorFixture {
    UITextField field = {};
    Lyt_String out = {};
    EditorSearchDesc desc = {};
    void SetUp() override {
        EditorFixture::SetUp();
        ui_text_field_init(&field, &allocator, 64);
        desc.id = 99;
        desc.theme = &theme;
        desc.input = &in;
        desc.ui = &ui;
        desc.anim = &anim;
        desc.dt = dt;
        desc.hint = "Filter";
    }
    void draw() {
        frame([&] { out = editor_search_field(&field, &desc); });
    }
    // Clicks 5 pixels into the text element from its left edge, vertically centred, drawing a
    // frame after both the press and the release.
    void click_box() {
        Lyt_BoundingBox b = box_of(local("search_txt", desc.id));
        move(b.x + 5, b.y + b.height / 2);
        press();
        draw();
        release();
        draw();
    }
    std::string text() const { return std::string(out.chars, (size_t)out.length); }
};

}  // namespace

// With keep_text 0, every press on the box empties "tex", whether the field was focused or not.
// With keep_text 1 the text stays.
TEST_F(SearchFixture, KeepTextZeroEmptiesTheFieldOnEachPress) {
    struct Case {
        i32 keep;
        const char* after;
    } cases[] = {{0, ""}, {1, "tex"}};
    for (const Case& k : cases) {
        desc.keep_text = k.keep;
        // Starts each case unfocused so the first click is a focusing press.
        ui_text_field_blur(&field);
        ui_text_field_set_text(&field, "tex", 3);
        draw();
        EXPECT_EQ(texts("tex").size(), 1u);
        click_box();
        EXPECT_TRUE(ui_text_field_is_focused(&field, desc.id));
        EXPECT_EQ(text(), k.after);
        // A second press while focused does the same.
        ui_text_field_set_text(&field, "tex", 3);
        click_box();
        EXPECT_EQ(text(), k.after);
    }
}

// A press away from the box removes focus on that same frame.
TEST_F(SearchFixture, APressElsewhereUnfocuses) {
    desc.keep_text = 1;
    draw();
    click_box();
    ASSERT_TRUE(ui_text_field_is_focused(&field, desc.id));
    move(390, 290);
    press();
    draw();
    EXPECT_FALSE(ui_text_field_is_focused(&field, desc.id));
}

// The placeholder "Filter" shows only while the text is empty, and the clear element exists only
// while there is text. A press and release on the clear element empties the text. Escape on a
// focused field empties it and removes focus.
TEST_F(SearchFixture, PlaceholderEscapeAndClearGlyph) {
    draw();
    EXPECT_EQ(texts("Filter").size(), 1u);
    EXPECT_FALSE(Lyt_GetElementData(local("search_clr", desc.id)).found);
    desc.keep_text = 1;
    click_box();
    in.chars[0] = 'r';
    in.chars[1] = 'k';
    in.char_count = 2;
    draw();
    EXPECT_EQ(text(), "rk");
    EXPECT_EQ(texts("Filter").size(), 0u);
    ASSERT_TRUE(Lyt_GetElementData(local("search_clr", desc.id)).found);
    Lyt_BoundingBox clr = box_of(local("search_clr", desc.id));
    move(clr.x + 8, clr.y + 8);
    press();
    draw();
    release();
    draw();
    EXPECT_EQ(text(), "");
    // Sets the text and focus directly, without a click, so Escape is tested alone.
    ui_text_field_set_text(&field, "abc", 3);
    ui_text_field_focus(&field, desc.id);
    tap(UI_KEY_ESCAPE);
    draw();
    EXPECT_EQ(text(), "");
    EXPECT_FALSE(ui_text_field_is_focused(&field, desc.id));
}

// Filter words are split on spaces, tabs and newlines. Each word must occur in the candidate,
// ignoring case and order. "rock TEX" matches "tex_Rock01", but "rock tex" fails on "rock" because
// "tex" is absent. An empty or all-whitespace filter matches even an empty candidate. "a  b"
// matches "ba" because each word is checked on its own.
TEST(EditorSearch, MatchesEveryWordInAnyOrderAndCase) {
    struct Case {
        const char* filter;
        const char* candidate;
        i32 match;
    } cases[] = {
        {"  ", "x", 1},           {"rock TEX", "tex_Rock01", 1}, {"rock tex", "rock", 0}, {"", "", 1},
        {"\t\n", "", 1},          {"ROCK", "tex_rock", 1},       {"rock", "", 0},         {"a  b", "ba", 1},
        {"tex\trock", "rocktex", 1}, {"rockx", "rock", 0},
    };
    for (const Case& k : cases) {
        String f = {k.filter, (u32)strlen(k.filter)}, c = {k.candidate, (u32)strlen(k.candidate)};
        EXPECT_EQ(editor_search_matches(f, c), k.match) << '"' << k.filter << "\" in \"" << k.candidate << '"';
    }
}

// The copy writes at most capacity - 1 bytes plus a terminating zero and never stops inside a
// character's bytes. "abc" into capacity 2 gives "a". For 'a' followed by a two-byte character,
// capacity 3 leaves 2 bytes, so only 'a' fits. A three-byte character needs capacity 4. n receives
// the copied byte count, overwriting 99.
TEST(EditorUtf8Copy, NeverSplitsACharacter) {
    struct Case {
        const char* text;
        u32 capacity;
        const char* out;
    } cases[] = {
        {"a\xC3\xA9", 3, "a"},           {"a\xC3\xA9", 4, "a\xC3\xA9"},     {"a\xC3\xA9", 1, ""},
        {"\xE2\x96\xBC", 3, ""},          {"\xE2\x96\xBC" "b", 4, "\xE2\x96\xBC"}, {"abc", 2, "a"},
        {"", 8, ""},
    };
    for (const Case& k : cases) {
        char buffer[16];
        // Pre-filling with 'x' makes a missing terminator show up as trailing junk in the
        // comparison.
        memset(buffer, 'x', sizeof buffer);
        u32 n = 99;
        editor_utf8_copy(buffer, &n, k.capacity, k.text, (u32)strlen(k.text));
        EXPECT_EQ(n, strlen(k.out)) << k.text << " into " << k.capacity;
        EXPECT_STREQ(buffer, k.out);
    }
}
