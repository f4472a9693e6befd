// Text field model, layout and hit testing, keys and clipboard, and the text-input client.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "engine/input_state.h"
#include "gpu/gpu_test_support.h"
#include "engine/ui/ui_system.h"
#include "engine/ui/ui_text_field.h"
#include "lib/allocator_arena_native.h"
#include "lib/unicode.h"
#include "os/os_desktop.h"
#include "test_support.h"

// A fixed-advance measure: 10 per displayed byte plus the letter spacing per byte.
static f32 tf_test_measure(UISystem*, UIFontHandle, const char*, u32 length, f32, f32 spacing) {
    return (10.0f + spacing) * (f32)length;
}

struct TextFieldTest : ::testing::Test {
    Arena* arena = nullptr;
    Allocator alloc = {};
    UITextField f = {};
    UISystem* fake_ui = (UISystem*)&fake_ui_storage;  // geometry calls need a UI system; the measure ignores it
    u64 fake_ui_storage = 0;
    InputSystem in = {};

    void SetUp() override {
        gpu_test_main_lane();
        arena = arena_create(KX_MB(4), 0);
        allocator_from_arena(&alloc, arena);
        ui_text_field_init(&f, &alloc, 0);
        ui_text_field_set_measure(tf_test_measure);
    }
    void TearDown() override {
        ui_text_field_set_measure(nullptr);
        arena_destroy(arena);
    }
    void set(const char* s) { ui_text_field_set_text(&f, s, (u32)strlen(s)); }
    std::string text() const { return std::string(f.data, (size_t)f.length); }
    // A new frame: per-frame flags cleared, held keys kept down.
    void frame() {
        for (InputButton& k : in.keys) k.pressed = k.released = 0;
        in.char_count = 0;
    }
    void press(u32 key) {
        in.keys[key].down = 1;
        in.keys[key].pressed = 1;
    }
    void release(u32 key) {
        in.keys[key].down = 0;
        in.keys[key].released = 1;
    }
    b32 keys(UISystem* ui = nullptr, f32 dt = 1.0f / 60.0f) { return ui_text_field_keys(&f, ui, &in, nullptr, 0, dt); }
};

// ---- Model

TEST_F(TextFieldTest, InitAndSetText) {
    EXPECT_EQ(f.capacity, 64u);
    EXPECT_EQ(f.caret, 0);
    EXPECT_EQ(f.anchor, -1);
    EXPECT_EQ(f.length, 0);
    EXPECT_EQ(f.max_capacity, 0u);
    EXPECT_EQ(f.marked_start, -1);
    EXPECT_EQ(f.marked_end, -1);

    std::string hundred(100, 'x');
    ui_text_field_set_text(&f, hundred.data(), 100);
    EXPECT_EQ(f.capacity, 128u);
    EXPECT_EQ(f.caret, 100);
    EXPECT_EQ(text(), hundred);
    ui_text_field_set_text(&f, "", 0);
    EXPECT_EQ(f.length, 0);
    EXPECT_EQ(f.caret, 0);
    EXPECT_EQ(f.anchor, -1);

    ui_text_field_init(nullptr, &alloc, 0);  // null is ignored
    EXPECT_FALSE(ui_text_field_is_focused(nullptr, 1));
    EXPECT_EQ(ui_text_field_selection_start(nullptr), -1);
}

TEST_F(TextFieldTest, FocusBlurAndSelectionQueries) {
    set("hello");
    EXPECT_FALSE(ui_text_field_is_focused(&f, 0));  // id 0 never counts, even with focus_id 0
    f.anchor = 1;
    f.caret = 3;
    EXPECT_EQ(ui_text_field_selection_start(&f), 1);
    EXPECT_EQ(ui_text_field_selection_end(&f), 3);
    f.anchor = 3;
    EXPECT_EQ(ui_text_field_selection_start(&f), -1);
    f.anchor = 1;
    ui_text_field_blur(&f);
    EXPECT_EQ(f.caret, 3);
    EXPECT_EQ(f.anchor, 1);
    EXPECT_EQ(f.repeat_key, -1);
    ui_text_field_focus(&f, 7);
    EXPECT_TRUE(ui_text_field_is_focused(&f, 7));
    EXPECT_EQ(f.caret, 5);
    EXPECT_EQ(f.anchor, -1);
    EXPECT_EQ(f.claim_pending, 1u);
    ui_text_field_focus_clear(&f, 8);
    EXPECT_EQ(f.length, 0);
    EXPECT_EQ(f.caret, 0);
}

TEST_F(TextFieldTest, InsertCodepoints) {
    set("abcd");
    EXPECT_TRUE(ui_text_field_insert_codepoint(&f, 0xD800, 0));
    EXPECT_EQ(text(), "abcd");
    EXPECT_FALSE(ui_text_field_insert_codepoint(&f, 0xE9, 5));  // 2 bytes on 4 with a limit of 5
    EXPECT_EQ(text(), "abcd");
    EXPECT_TRUE(ui_text_field_insert_codepoint(&f, 'e', 5));
    f.caret = 0;
    f.anchor = 2;
    EXPECT_TRUE(ui_text_field_insert_codepoint(&f, 0x20AC, 0));
    EXPECT_EQ(text(), "\xE2\x82\xAC" "abcde");
    EXPECT_EQ(f.caret, 3);
    EXPECT_EQ(f.anchor, 2);  // the anchor is the caller's
}

// A non-zero maximum bounds the buffer: edits that would pass it are refused, never written.
TEST_F(TextFieldTest, MaxCapacityRefusesEditsInsteadOfOverrunning) {
    f.max_capacity = 64;
    std::string s(63, 'a');
    ui_text_field_set_text(&f, s.data(), 63);
    EXPECT_TRUE(ui_text_field_insert_codepoint(&f, 'b', 0));
    EXPECT_FALSE(ui_text_field_insert_codepoint(&f, 'c', 0));
    EXPECT_EQ(f.length, 64);
    EXPECT_EQ(f.capacity, 64u);
    LogCapture log;
    EXPECT_EQ(ui_text_field_replace_bytes(&f, 0, 0, "xyz", 3), -1);
    EXPECT_EQ(f.length, 64);
    ASSERT_EQ(log.count, 1u);
    EXPECT_NE(std::string(log.messages[0]).find("ui_text_field_replace_bytes:"), std::string::npos);
    EXPECT_FALSE(ui_text_field_set_text(&f, std::string(65, 'z').data(), 65));
    EXPECT_EQ(f.length, 64);
    // A replacement that does not grow still runs.
    EXPECT_EQ(ui_text_field_replace_bytes(&f, 0, 3, "xyz", 3), 3);
}

// Positions handed to edits are clamped into the text and onto code point boundaries.
TEST_F(TextFieldTest, EditsClampTheirPositions) {
    set("a\xC3\xA9z");  // a é z
    EXPECT_EQ(ui_text_field_replace_bytes(&f, -7, 2, "X", 1), 1);  // [0, 1): 2 lies inside é
    EXPECT_EQ(text(), "X\xC3\xA9z");
    EXPECT_EQ(ui_text_field_replace_bytes(&f, 100, 200, "!", 1), 5);
    EXPECT_EQ(text(), "X\xC3\xA9z!");
    f.caret = 2;  // inside é
    EXPECT_TRUE(ui_text_field_insert_codepoint(&f, 'q', 0));
    EXPECT_EQ(text(), "Xq\xC3\xA9z!");
    ui_text_field_delete_range(&f, -3, 1000);
    EXPECT_EQ(f.length, 0);
    set("abc");
    f.caret = 50;
    f.anchor = 1;
    ui_text_field_delete_selection(&f);
    EXPECT_EQ(text(), "a");
    EXPECT_EQ(f.caret, 1);
}

TEST_F(TextFieldTest, PasswordDisplay) {
    set("h\xC3\xA9llo");
    f.password = 1;
    Lyt_String all = ui_text_field_display_range(&f, 0, 6);
    EXPECT_EQ(std::string(all.chars, all.length), "*****");
    Lyt_String part = ui_text_field_display_range(&f, 1, 3);
    EXPECT_EQ(std::string(part.chars, part.length), "*");
    EXPECT_EQ(part.chars, f.mask_data + 1);
    EXPECT_EQ(part.isStaticallyAllocated, 0);
    f.password = 0;
    Lyt_String plain = ui_text_field_display_range(&f, 1, 3);
    EXPECT_EQ(std::string(plain.chars, plain.length), "\xC3\xA9");
}

TEST_F(TextFieldTest, WordBounds) {
    set("foo bar");
    EXPECT_EQ(ui_text_field_word_start(&f, 7), 4);
    EXPECT_EQ(ui_text_field_word_start(&f, 4), 0);
    EXPECT_EQ(ui_text_field_word_end(&f, 0), 3);
    EXPECT_EQ(ui_text_field_word_end(&f, 3), 7);
    set("foo  ");
    EXPECT_EQ(ui_text_field_word_start(&f, 5), 0);
    set("a_b1");
    EXPECT_EQ(ui_text_field_word_end(&f, 0), 4);
    set("a-b");
    EXPECT_EQ(ui_text_field_word_end(&f, 0), 1);
    EXPECT_FALSE(ui_text_field_is_word_char(&f, 1, true));
    EXPECT_TRUE(ui_text_field_is_word_char(&f, 1, false));
    const struct {
        u32 cp;
        b32 word;
    } cases[] = {{'_', 1}, {'-', 0}, {0xE9, 1}, {0xA0, 0}, {0x2014, 0}, {0x3001, 0}, {0xFF0C, 0}, {0x4E00, 1}, {0x85, 1}, {UTF8_INVALID, 0}};
    for (auto& c : cases) EXPECT_EQ(ui_text_is_word_codepoint(c.cp), c.word) << std::hex << c.cp;
}

TEST(TextFieldUtf8, StepBackAndSnap) {
    const char cut[] = "\xE2\x82";
    EXPECT_EQ(utf8_step_back(cut, 2, 2), 1u);
    const char euro[] = "a\xE2\x82\xAC" "b";
    EXPECT_EQ(utf8_step_back(euro, 5, 4), 1u);
    EXPECT_EQ(utf8_step_back(euro, 5, 0), 0u);
    EXPECT_EQ(utf8_snap_boundary(euro, 5, 2), 1u);
    EXPECT_EQ(utf8_snap_boundary(euro, 5, 3), 1u);
    EXPECT_EQ(utf8_snap_boundary(euro, 5, 4), 4u);
    EXPECT_EQ(utf8_snap_boundary(euro, 5, 9), 5u);
    EXPECT_EQ(utf8_snap_boundary(cut, 2, 1), 1u);  // the invalid lead does not reach past 1
}

// ---- Layout and hit testing

static f32 tf_ten_per_byte(void*, const char*, u32 count) { return 10.0f * (f32)count; }

struct LineCase {
    const char* text;
    f32 wrap;
    b32 newlines;
    std::vector<std::pair<u32, u32>> lines;
};

TEST_F(TextFieldTest, BreakLines) {
    const LineCase cases[] = {
        {"ab cd", 40.0f, 0, {{0, 2}, {3, 5}}},  // 'ab c' fits in 40, 'ab cd' does not
        {"ab\n", 0.0f, 1, {{0, 2}, {3, 3}}},
        {"", 100.0f, 1, {{0, 0}}},
        {"abcdef", 25.0f, 0, {{0, 2}, {2, 4}, {4, 6}}},  // a word wider than the width breaks between code points
        {"abc", 1.0f, 0, {{0, 1}, {1, 2}, {2, 3}}},      // every line keeps at least one code point
        {"a b\nc", 0.0f, 0, {{0, 5}}},
        {"\xE4\xB8\x80\xE4\xB8\x80", 45.0f, 0, {{0, 3}, {3, 6}}},  // two ideographs break between them
    };
    for (const LineCase& c : cases) {
        ASSERT_TRUE(ui_text_break_lines(c.text, (u32)strlen(c.text), c.wrap, c.newlines, tf_ten_per_byte, nullptr, &f));
        ASSERT_EQ(f.line_count, c.lines.size()) << c.text;
        for (u32 i = 0; i < f.line_count; ++i) {
            EXPECT_EQ(f.lines[i].start, c.lines[i].first) << c.text << " line " << i;
            EXPECT_EQ(f.lines[i].end, c.lines[i].second) << c.text << " line " << i;
            EXPECT_EQ(f.lines[i].width, 10.0f * (f32)(c.lines[i].second - c.lines[i].first));
        }
    }
}

TEST_F(TextFieldTest, BreakLinesGrowsAndStopsAtTheLineMaximum) {
    std::string many(40, '\n');
    ASSERT_TRUE(ui_text_break_lines(many.data(), 40, 0.0f, 1, tf_ten_per_byte, nullptr, &f));
    EXPECT_EQ(f.line_count, 41u);
    EXPECT_GE(f.line_capacity, 41u);
    UITextField g;
    ui_text_field_init(&g, &alloc, 0);
    g.line_max_capacity = 4;
    EXPECT_FALSE(ui_text_break_lines(many.data(), 40, 0.0f, 1, tf_ten_per_byte, nullptr, &g));
    EXPECT_EQ(g.line_count, 4u);
}

// A password field's lines break on its mask: the secret's spaces are not break opportunities.
TEST_F(TextFieldTest, PasswordLinesBreakOnTheMask) {
    set("ab cd");
    f.password = 1;
    UITextFieldMeasureCtx ctx = {&f, fake_ui, 0, 17.0f};
    ASSERT_TRUE(ui_text_break_lines(f.data, (u32)f.length, 40.0f, 1, ui_text_field_measure_cb, &ctx, &f));
    ASSERT_EQ(f.line_count, 2u);
    EXPECT_EQ(f.lines[0].end, 4u);  // "ab c" as "****", not "ab" at the space
    EXPECT_EQ(f.lines[1].start, 4u);
}

TEST_F(TextFieldTest, WidthsLocateAndHit) {
    set("hello");
    EXPECT_EQ(ui_text_field_prefix_width(&f, fake_ui, 99, 0, 17.0f), 50.0f);
    EXPECT_EQ(ui_text_field_prefix_width(&f, fake_ui, 0, 0, 17.0f), 0.0f);
    EXPECT_EQ(ui_text_field_prefix_width(&f, nullptr, 3, 0, 17.0f), 0.0f);
    f.letter_spacing = 2.0f;
    EXPECT_EQ(ui_text_field_range_width(&f, fake_ui, 0, 1, 3, 17.0f), 24.0f);
    f.letter_spacing = 0.0f;

    // hit_range: beyond -> end; the tie at 15 goes to the later position; <= 0 -> start.
    EXPECT_EQ(ui_text_field_hit_range(&f, fake_ui, 0, 17.0f, 0, 5, 60.0f), 5);
    EXPECT_EQ(ui_text_field_hit_range(&f, fake_ui, 0, 17.0f, 0, 5, 15.0f), 2);
    EXPECT_EQ(ui_text_field_hit_range(&f, fake_ui, 0, 17.0f, 0, 5, 14.0f), 1);
    EXPECT_EQ(ui_text_field_hit_range(&f, fake_ui, 0, 17.0f, 0, 5, -3.0f), 0);
    EXPECT_EQ(ui_text_field_hit_x(&f, fake_ui, 26.0f, 0, 17.0f), 3);

    set("ab cd");
    ASSERT_TRUE(ui_text_break_lines(f.data, 5, 40.0f, 0, tf_ten_per_byte, nullptr, &f));
    u32 line;
    f32 x;
    ui_text_field_locate(&f, fake_ui, 0, 17.0f, 2, &line, &x);  // end of the wrapped first line
    EXPECT_EQ(line, 0u);
    EXPECT_EQ(x, 20.0f);
    ui_text_field_locate(&f, fake_ui, 0, 17.0f, 4, &line, &x);
    EXPECT_EQ(line, 1u);
    EXPECT_EQ(x, 10.0f);
    EXPECT_EQ(ui_text_field_hit_xy(&f, fake_ui, 0, 17.0f, 12.0f, 500.0f, 20.0f), 4);  // below: last line
    EXPECT_EQ(ui_text_field_hit_xy(&f, fake_ui, 0, 17.0f, 12.0f, -50.0f, 20.0f), 1);  // above: first line
}

TEST_F(TextFieldTest, ScrollToCaret) {
    set("abc");
    ui_text_field_scroll_to_caret(&f, fake_ui, 0, 17.0f, 100.0f);
    EXPECT_EQ(f.scroll_x, 0.0f);
    set("abcdefghijklmnopqrst");  // 200 wide
    f.caret = 20;
    ui_text_field_scroll_to_caret(&f, fake_ui, 0, 17.0f, 100.0f);
    EXPECT_EQ(f.scroll_x, 100.0f);
    f.caret = 5;
    ui_text_field_scroll_to_caret(&f, fake_ui, 0, 17.0f, 100.0f);
    EXPECT_EQ(f.scroll_x, 50.0f);
    f.scroll_x = 500.0f;
    f.caret = 20;
    ui_text_field_scroll_to_caret(&f, fake_ui, 0, 17.0f, 100.0f);
    EXPECT_EQ(f.scroll_x, 100.0f);  // never empty room after the end
}

// ---- Keys and clipboard

TEST_F(TextFieldTest, BackspaceAutoRepeat) {
    std::string s(200, 'x');
    ui_text_field_set_text(&f, s.data(), 200);
    std::vector<int> fired;
    i32 before = f.length;
    for (int i = 0; i < 60; ++i) {
        frame();
        if (i == 0) press(UI_KEY_BACKSPACE);
        keys();
        int n = before - f.length;
        ASSERT_LE(n, 1) << "frame " << i;
        if (n) fired.push_back(i);
        before = f.length;
    }
    ASSERT_GE(fired.size(), 2u);
    EXPECT_EQ(fired[0], 0);
    // The next deletion comes once 0.4 s have been held, then about every other frame.
    EXPECT_GE(fired[1], 24);
    EXPECT_LE(fired[1], 27);
    for (size_t i = 2; i < fired.size(); ++i) EXPECT_LE(fired[i] - fired[i - 1], 2);
    // 1 + (1 - 0.4 - 1/60) / 0.033 repeats, give or take one.
    EXPECT_NEAR((double)fired.size(), 1.0 + 0.583 / 0.033, 1.5);
}

TEST_F(TextFieldTest, WordDeletionAndSelectionKeys) {
    set("foo bar");
    in.keys[UI_KEY_LCTRL].down = 1;
    press(UI_KEY_BACKSPACE);
    EXPECT_TRUE(keys());
    EXPECT_EQ(text(), "foo ");
    EXPECT_EQ(f.caret, 4);

    frame();
    release(UI_KEY_BACKSPACE);
    set("foo bar");
    f.caret = 0;
    press(UI_KEY_DELETE);
    EXPECT_TRUE(keys());
    EXPECT_EQ(text(), " bar");
    release(UI_KEY_DELETE);
    in.keys[UI_KEY_LCTRL].down = 0;

    set("abc");
    for (int i = 0; i < 2; ++i) {
        frame();
        in.keys[UI_KEY_LSHIFT].down = 1;
        press(UI_KEY_LEFT);
        EXPECT_FALSE(keys());
        release(UI_KEY_LEFT);
        keys();
    }
    EXPECT_EQ(f.anchor, 3);
    EXPECT_EQ(f.caret, 1);
    in.keys[UI_KEY_LSHIFT].down = 0;
    frame();
    press(UI_KEY_LEFT);
    keys();
    EXPECT_EQ(f.caret, 1);
    EXPECT_EQ(f.anchor, -1);
}

TEST_F(TextFieldTest, CaretIsNormalisedBeforeKeys) {
    set("abc");
    f.caret = -5;
    keys();
    EXPECT_EQ(f.caret, 0);
    f.caret = 40;
    keys();
    EXPECT_EQ(f.caret, 3);
    set("x\xC3\xA9");
    f.caret = 2;  // between the two bytes of é
    press(UI_KEY_LEFT);
    keys();
    EXPECT_EQ(f.caret, 0);  // snapped to 1, then one code point back
}

TEST_F(TextFieldTest, TypingAndOrderOfKeys) {
    set("abc");
    f.anchor = 0;
    in.chars[0] = 'Z';
    in.chars[1] = '\t';  // refused by the default filter
    in.chars[2] = 'y';
    in.char_count = 3;
    EXPECT_TRUE(keys());
    EXPECT_EQ(text(), "Zy");
    frame();
    in.keys[UI_KEY_LCTRL].down = 1;
    in.chars[0] = 'q';
    in.char_count = 1;
    EXPECT_FALSE(keys());  // nothing is typed while Ctrl is held
    EXPECT_EQ(text(), "Zy");
    in.keys[UI_KEY_LCTRL].down = 0;
    frame();
    // Left and Backspace together: Backspace is examined first.
    press(UI_KEY_LEFT);
    press(UI_KEY_BACKSPACE);
    EXPECT_TRUE(keys());
    EXPECT_EQ(text(), "Z");
}

TEST_F(TextFieldTest, ClipboardShortcuts) {
    os_clipboard_set_text("keep", 4);
    set("hello world");
    in.keys[UI_KEY_LCTRL].down = 1;
    press(UI_KEY_C);  // no selection: the clipboard stays
    keys();
    char buf[64];
    EXPECT_EQ(os_clipboard_get_text(buf, sizeof buf), 4u);
    frame();
    press(UI_KEY_X);
    EXPECT_FALSE(keys());
    frame();
    f.anchor = 0;
    f.caret = 5;
    press(UI_KEY_X);
    EXPECT_TRUE(keys());
    EXPECT_EQ(text(), " world");
    EXPECT_EQ(std::string(buf, os_clipboard_get_text(buf, sizeof buf)), "hello");

    frame();
    os_clipboard_set_text("a\nb\xC3\xA9", 5);
    f.caret = 0;
    press(UI_KEY_V);
    EXPECT_TRUE(keys());
    EXPECT_EQ(text(), "ab\xC3\xA9 world");  // the newline is dropped by the default filter
    EXPECT_EQ(f.caret, 4);

    frame();
    set("");
    press(UI_KEY_A);
    keys();
    EXPECT_EQ(f.anchor, -1);  // Ctrl+A on an empty text selects nothing
}

// A password field never puts its secret on the clipboard; pasting into it still works.
TEST_F(TextFieldTest, PasswordRefusesCopyAndCut) {
    os_clipboard_set_text("other", 5);
    set("secret");
    f.password = 1;
    f.anchor = 0;
    in.keys[UI_KEY_LCTRL].down = 1;
    press(UI_KEY_C);
    keys();
    frame();
    press(UI_KEY_X);
    EXPECT_FALSE(keys());
    EXPECT_EQ(text(), "secret");
    char buf[64];
    EXPECT_EQ(std::string(buf, os_clipboard_get_text(buf, sizeof buf)), "other");
    frame();
    press(UI_KEY_V);
    EXPECT_TRUE(keys());
    EXPECT_EQ(text(), "other");
}

TEST_F(TextFieldTest, ByteLimitAndFilter) {
    set("ab");
    in.chars[0] = 0xE9;  // 2 bytes: refused at limit 3
    in.chars[1] = 'c';
    in.char_count = 2;
    EXPECT_TRUE(ui_text_field_keys(&f, nullptr, &in, nullptr, 3, 0.0f));
    EXPECT_EQ(text(), "abc");
    auto digits = [](u32 cp) -> b32 { return cp >= '0' && cp <= '9'; };
    frame();
    in.chars[0] = 'x';
    in.chars[1] = '7';
    in.char_count = 2;
    EXPECT_TRUE(ui_text_field_keys(&f, nullptr, &in, digits, 0, 0.0f));
    EXPECT_EQ(text(), "abc7");
    EXPECT_FALSE(ui_text_field_keys(nullptr, nullptr, &in, nullptr, 0, 0.0f));
    EXPECT_FALSE(ui_text_field_keys(&f, nullptr, nullptr, nullptr, 0, 0.0f));
}

TEST_F(TextFieldTest, LaterFocusedFieldTakesTheKeyboard) {
    UISystem ui = {};
    UITextField g;
    ui_text_field_init(&g, &alloc, 0);
    ui_text_field_focus(&f, 1);
    keys(&ui);
    EXPECT_EQ(ui.focus_text_field, &f);
    EXPECT_EQ(ui.focus_id, 1u);
    ui_text_field_focus(&g, 2);
    ui_text_field_keys(&g, &ui, &in, nullptr, 0, 0.0f);
    EXPECT_EQ(ui.focus_text_field, &g);
    EXPECT_EQ(ui.focus_id, 2u);
    in.chars[0] = 'k';
    in.char_count = 1;
    EXPECT_FALSE(keys(&ui));  // f blurs at its next pass and takes no keys
    EXPECT_EQ(f.focus_id, 0u);
    EXPECT_EQ(f.length, 0);
    UITextField h;
    ui_text_field_init(&h, &alloc, 0);
    ui_text_field_focus_claim(&h, &ui, 3);
    EXPECT_EQ(ui.focus_text_field, &h);
    EXPECT_EQ(h.claim_pending, 0u);
}

// ---- Text-input client

TEST_F(TextFieldTest, ClientPositions) {
    set("a\xF0\x9F\x98\x80" "b");  // a, U+1F600, b
    EXPECT_EQ(ui_text_field_input_length(&f), 4u);
    ui_text_field_input_set_selected(&f, 3, 3);
    EXPECT_EQ(f.caret, 5);
    EXPECT_EQ(f.anchor, -1);
    ui_text_field_input_set_selected(&f, 2, 3);  // 2 lies inside the pair: byte 1
    EXPECT_EQ(f.anchor, 1);
    EXPECT_EQ(f.caret, 5);
    u32 s, e;
    ui_text_field_input_selected_range(&f, &s, &e);
    EXPECT_EQ(s, 1u);
    EXPECT_EQ(e, 3u);
    u16 buf[8];
    EXPECT_EQ(ui_text_field_input_text(&f, 4, 0, buf, 8), 4u);
    EXPECT_EQ(buf[1], 0xD83D);
    EXPECT_EQ(buf[2], 0xDE00);
    EXPECT_EQ(ui_text_field_input_text(&f, 0, 99, buf, 1), 4u);  // out of range: the text's end
}

TEST_F(TextFieldTest, ClientInsertAndMarkedText) {
    set("ab");
    f.caret = 1;
    const u16 ka[] = {0x304B};
    ui_text_field_input_set_marked(&f, ka, 1, 1, 1);
    EXPECT_EQ(text(), "a\xE3\x81\x8B" "b");
    EXPECT_EQ(f.marked_start, 1);
    EXPECT_EQ(f.marked_end, 4);
    EXPECT_EQ(f.caret, 4);
    EXPECT_EQ(f.anchor, -1);
    u32 ms, me;
    ASSERT_TRUE(ui_text_field_input_marked_range(&f, &ms, &me));
    EXPECT_EQ(ms, 1u);
    EXPECT_EQ(me, 2u);
    const u16 kan[] = {0x6F22, 0x5B57};
    ui_text_field_input_insert(&f, 2, 1, kan, 2);  // over the marked range, ends reversed
    EXPECT_EQ(text(), "a\xE6\xBC\xA2\xE5\xAD\x97" "b");
    EXPECT_EQ(f.caret, 7);
    EXPECT_EQ(f.marked_start, -1);
    EXPECT_FALSE(ui_text_field_input_marked_range(&f, &ms, &me));
    // An empty composition removes the marked text and leaves no marked range.
    ui_text_field_input_set_marked(&f, ka, 1, 0, 1);
    EXPECT_EQ(f.anchor, 7);
    EXPECT_EQ(f.caret, 10);
    ui_text_field_input_set_marked(&f, nullptr, 0, 0, 0);
    EXPECT_EQ(text(), "a\xE6\xBC\xA2\xE5\xAD\x97" "b");
    EXPECT_EQ(f.marked_start, -1);
    EXPECT_EQ(f.caret, 7);
    const u16 lone[] = {0xD800};
    ui_text_field_input_insert(&f, 0, 0, lone, 1);
    EXPECT_EQ(text().substr(0, 3), "\xEF\xBF\xBD");
    ui_text_field_input_unmark(&f);
}

TEST_F(TextFieldTest, ClientGeometry) {
    EXPECT_EQ(ui_text_field_input_caret_rect(&f, 0).width, 0.0f);  // no widget pass yet
    EXPECT_EQ(ui_text_field_input_index_at(&f, 10, 10), 0u);
    f.ui = fake_ui;
    f.origin_x = 100.0f;
    f.origin_y = 50.0f;
    f.line_height = 20.0f;
    f.scroll_x = 4.0f;
    ASSERT_TRUE(ui_text_break_lines(f.data, 0, 0.0f, 0, tf_ten_per_byte, nullptr, &f));
    UITextInputRect r = ui_text_field_input_caret_rect(&f, 0);
    EXPECT_EQ(r.x, 96.0f);
    EXPECT_EQ(r.y, 50.0f);
    EXPECT_EQ(r.width, 2.0f);
    EXPECT_EQ(r.height, 20.0f);

    set("aaaa bbbb cccc");
    ASSERT_TRUE(ui_text_break_lines(f.data, (u32)f.length, 55.0f, 0, tf_ten_per_byte, nullptr, &f));
    ASSERT_EQ(f.line_count, 3u);
    UITextInputRect rects[4];
    EXPECT_EQ(ui_text_field_input_rects(&f, 2, 12, rects, 4), 3u);
    EXPECT_EQ(rects[0].x, 100.0f + 20.0f - 4.0f);
    EXPECT_EQ(rects[0].width, 20.0f);
    EXPECT_EQ(rects[1].y, 70.0f);
    EXPECT_EQ(rects[2].width, 20.0f);
    EXPECT_EQ(ui_text_field_input_rects(&f, 2, 12, rects, 2), 2u);
    EXPECT_EQ(ui_text_field_input_rects(&f, 2, 12, rects, 0), 0u);
    EXPECT_EQ(ui_text_field_input_first_rect(&f, 2, 12).width, 20.0f);
    EXPECT_EQ(ui_text_field_input_index_at(&f, 100.0f + 26.0f - 4.0f, 75.0f), 8u);  // line 1, 'bb|bb'
}

// The client reads a password field as its mask only.
TEST_F(TextFieldTest, ClientServesThePasswordMask) {
    set("p\xC3\xA4ss");
    f.password = 1;
    EXPECT_EQ(ui_text_field_input_length(&f), 4u);
    u16 buf[8] = {};
    EXPECT_EQ(ui_text_field_input_text(&f, 0, 4, buf, 8), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(buf[i], (u16)'*');
    ui_text_field_input_set_selected(&f, 2, 2);
    EXPECT_EQ(f.caret, 3);  // index 2 is the third code point
    UITextInputClient c = ui_text_field_input_client(&f, 1, 2, 3, 4, 1, 0);
    EXPECT_EQ(c.field, &f);
    EXPECT_EQ(c.length(&f), 4u);
    EXPECT_EQ(c.input_hint3, 4u);
    EXPECT_EQ(c.password, 1u);
}

// ---- Pointer selection

struct TextFieldPointerTest : TextFieldTest {
    UITextFieldPointer ptr = {};
    void layout(f32 wrap = 0.0f, b32 multiline = 0) {
        ASSERT_TRUE(ui_text_break_lines(f.data, (u32)f.length, wrap, multiline, tf_ten_per_byte, nullptr, &f));
    }
    void step(f32 x, f32 y, b32 pressed, b32 down, b32 released, f32 dt, b32 touch = 0, b32 multiline = 0) {
        ptr.x = x;
        ptr.y = y;
        ptr.pressed = pressed;
        ptr.down = down;
        ptr.released = released;
        ptr.dt = dt;
        ptr.touch = touch;
        if (ptr.view_w == 0.0f) ptr.view_w = 200.0f;
        ui_text_field_pointer(&f, fake_ui, 0, 17.0f, 20.0f, multiline, &ptr);
    }
    void click(f32 x, f32 gap, b32 touch = 0) {
        step(x, 10, 1, 1, 0, gap, touch);
        step(x, 10, 0, 0, 1, 0.0f, touch);
    }
};

TEST_F(TextFieldPointerTest, SingleDoubleAndTripleClicks) {
    set("hello world");
    layout();
    click(22, 0.0f);
    EXPECT_EQ(f.caret, 2);
    EXPECT_EQ(f.anchor, -1);
    EXPECT_EQ(f.click_count, 1);
    click(22, 0.2f);
    EXPECT_EQ(f.click_count, 2);
    EXPECT_EQ(f.anchor, 0);
    EXPECT_EQ(f.caret, 5);
    EXPECT_EQ(f.menu_open, 1);  // a double click opens the menu on release
    click(22, 0.25f);
    EXPECT_EQ(f.anchor, 0);
    EXPECT_EQ(f.caret, 11);  // a single-line field's line is the whole text
    EXPECT_EQ(f.menu_open, 1);
    click(22, 0.4f);
    EXPECT_EQ(f.click_count, 1);
    EXPECT_EQ(f.caret, 2);
    EXPECT_EQ(f.menu_open, 0);
    click(80, 0.1f);  // quick but more than 10 away: a single click
    EXPECT_EQ(f.click_count, 1);
}

TEST_F(TextFieldPointerTest, ShiftClickAndWordDrag) {
    set("hello world");
    layout();
    click(22, 0.0f);
    ptr.shift = 1;
    click(72, 1.0f);
    EXPECT_EQ(f.anchor, 2);
    EXPECT_EQ(f.caret, 7);
    EXPECT_EQ(f.menu_open, 0);  // click and drag: no menu
    ptr.shift = 0;
    // Double click on 'world', then drag back into 'hello': the word stays selected.
    f.anchor = -1;  // no handles near the press
    click(82, 1.0f);
    step(82, 10, 1, 1, 0, 0.1f);
    EXPECT_EQ(f.drag_mode, 2);
    step(12, 10, 0, 1, 0, 0.016f);
    EXPECT_EQ(f.anchor, 11);
    EXPECT_EQ(f.caret, 0);
    step(12, 10, 0, 0, 1, 0.016f);
    EXPECT_EQ(f.drag_mode, 0);
}

TEST_F(TextFieldPointerTest, HandleGrabReach) {
    for (f32 dx : {21.0f, 22.0f}) {
        set("hello world");
        layout();
        f.anchor = 0;
        f.caret = 5;
        f.click_count = 0;
        step(50 + dx, 10, 1, 1, 0, 0.0f);
        if (dx == 21.0f) {
            EXPECT_EQ(f.drag_mode, 5);
            EXPECT_EQ(f.anchor, 0);
            EXPECT_EQ(f.handle_dx, 21.0f);
            step(50 + dx + 30, 12, 0, 1, 0, 0.016f);  // the end handle follows the pointer
            EXPECT_EQ(f.caret, 8);
            EXPECT_EQ(f.loupe_shown, 1);
            step(50 + dx + 30, 12, 0, 0, 1, 0.016f);
            EXPECT_EQ(f.menu_open, 1);  // a dragged handle opens the menu
        } else {
            EXPECT_EQ(f.drag_mode, 1);
            EXPECT_EQ(f.anchor, 7);
            EXPECT_EQ(f.caret, 7);
        }
    }
}

TEST_F(TextFieldPointerTest, AutoScrollAtTheEdges) {
    set(std::string(300, 'm').c_str());
    layout();
    f.scroll_x = 1000.0f;
    step(f.scroll_x + 10, 10, 1, 1, 0, 0.0f);
    for (int i = 0; i < 60; ++i) step(f.scroll_x + 10, 10, 0, 1, 0, 1.0f / 60.0f);
    EXPECT_NEAR(1000.0f - f.scroll_x, 14.0f * 29.166668f, 0.01f);
    f.scroll_x = 100.0f;
    for (int i = 0; i < 60; ++i) step(f.scroll_x + 10, 10, 0, 1, 0, 1.0f / 60.0f);
    EXPECT_EQ(f.scroll_x, 0.0f);
    step(f.scroll_x + 190, 10, 0, 1, 0, 1.0f / 60.0f);  // 10 from the right edge
    EXPECT_NEAR(f.scroll_x, 14.0f * 29.166668f / 60.0f, 0.001f);
}

TEST_F(TextFieldPointerTest, TouchTapsSnapToTheNearerWordEnd) {
    const struct {
        const char* text;
        f32 x;
        i32 caret;
    } cases[] = {{"hello", 30, 5}, {"abcd", 20, 0}, {"ab cd", 30, 3}, {"hello", 0, 0}};
    for (auto& c : cases) {
        set(c.text);
        layout();
        f.caret = 0;
        click(c.x, 1.0f, 1);
        EXPECT_EQ(f.caret, c.caret) << c.text << " at " << c.x;
        EXPECT_EQ(f.anchor, -1);
    }
    // A touch that moves more than 10 before its release leaves the caret.
    set("hello world");
    layout();
    f.caret = 1;
    step(30, 10, 1, 1, 0, 1.0f, 1);
    step(60, 10, 0, 1, 0, 0.1f, 1);
    step(60, 10, 0, 0, 1, 0.0f, 1);
    EXPECT_EQ(f.caret, 1);
    // A tap inside a selection toggles the menu and keeps the caret.
    f.anchor = 0;
    f.caret = 5;
    click(30, 1.0f, 1);
    EXPECT_EQ(f.menu_open, 1);
    EXPECT_EQ(f.caret, 5);
}

TEST_F(TextFieldPointerTest, TouchLongPress) {
    for (b32 focused_now : {1, 0}) {
        set("hello world");
        layout();
        f.caret = 0;
        f.anchor = -1;
        ptr.focused_now = focused_now;
        step(72, 10, 1, 1, 0, 1.0f, 1);
        for (int i = 0; i < 31; ++i) step(72, 10, 0, 1, 0, 1.0f / 60.0f, 1);
        ASSERT_EQ(f.long_press, 1);
        if (focused_now) {
            EXPECT_EQ(f.anchor, 6);  // the word under the finger
            EXPECT_EQ(f.caret, 11);
        } else {
            EXPECT_EQ(f.anchor, -1);
            EXPECT_EQ(f.caret, 7);
            step(32, 10, 0, 1, 0, 1.0f / 60.0f, 1);  // the caret follows the finger
            EXPECT_EQ(f.caret, 3);
        }
        step(32, 10, 0, 0, 1, 0.0f, 1);
        EXPECT_EQ(f.menu_open, 1);  // with or without a selection
        EXPECT_EQ(f.long_press, 0);
    }
}

TEST_F(TextFieldPointerTest, TripleClickInAMultiLineFieldSelectsItsLine) {
    set("ab\nabcdefghijkl mn\nop");
    layout(0.0f, 1);
    for (int i = 0; i < 3; ++i) {
        step(62, 30, 1, 1, 0, 0.1f, 0, 1);
        step(62, 30, 0, 0, 1, 0.0f, 0, 1);
    }
    EXPECT_EQ(f.anchor, 3);
    EXPECT_EQ(f.caret, 18);
}

// An edit during a word drag cuts the text below the range the drag began with: the ends handed
// out stay inside the text.
TEST_F(TextFieldPointerTest, WordDragAfterAnEditStaysInsideTheText) {
    set("hello world");
    layout();
    click(82, 0.0f);
    step(82, 10, 1, 1, 0, 0.1f);  // double click on 'world': drag range 6..11
    ASSERT_EQ(f.drag_mode, 2);
    ui_text_field_delete_range(&f, 2, 11);  // "he", as a key pass during the drag would
    layout();
    step(5, 10, 0, 1, 0, 0.016f);
    EXPECT_LE(f.anchor, f.length);
    EXPECT_LE(f.caret, f.length);
    EXPECT_GE(f.caret, 0);
}

// Line breaking bisects for the first overflowing code point: on texts of words, spaces, newlines,
// ideographs and invalid bytes, with uneven advances, it gives the lines of a scan that measures
// every prefix.
static f32 tf_uneven(void*, const char* text, u32 count) {
    f32 w = 0;
    for (u32 i = 0; i < count; ++i) w += 3.0f + (f32)((u8)text[i] % 7);
    return w;
}

static std::vector<std::pair<u32, u32>> tf_reference_lines(const std::string& t, f32 wrap, bool nl) {
    std::vector<std::pair<u32, u32>> out;
    const char* text = t.data();
    u32 length = (u32)t.size(), b = 0;
    for (;;) {
        u32 p = b, prev = 0, opp_end = 0, opp_next = 0, end, next;
        bool has = false;
        for (;;) {
            if (p >= length) { end = length; next = length + 1; break; }
            if (nl && text[p] == '\n') { end = p; next = p + 1; break; }
            u32 cp;
            u32 n = utf8_decode_at(text, length, p, &cp);
            if (p > b && text_break_allowed(prev, cp)) { has = true; opp_end = p; opp_next = p; }
            if (wrap > 0 && p > b && tf_uneven(nullptr, text + b, p + n - b) > wrap) {
                end = has ? opp_end : p;
                next = has ? opp_next : p;
                break;
            }
            if (text[p] == ' ') { has = true; opp_end = p; opp_next = p + 1; }
            prev = cp;
            p += n;
        }
        out.push_back({b, end});
        if (next > length) return out;
        b = next;
    }
}

TEST_F(TextFieldTest, BreakLinesMatchesAFullScan) {
    const char* pieces[] = {"word", " ", "\n", "checkpoint", "\xE4\xB8\x80", "\xE3\x80\x82", "\xFF", "\xE2\x82", "a", "  "};
    u32 state = 7;
    for (int round = 0; round < 200; ++round) {
        std::string t;
        for (int k = 0; k < 30; ++k) {
            state = state * 1664525u + 1013904223u;
            t += pieces[(state >> 8) % 10];
        }
        const f32 wrap = (f32)(round % 25) * 12.0f;
        const bool nl = round % 2;
        ASSERT_TRUE(ui_text_break_lines(t.data(), (u32)t.size(), wrap, nl, tf_uneven, nullptr, &f));
        auto want = tf_reference_lines(t, wrap, nl);
        ASSERT_EQ(f.line_count, want.size()) << round;
        for (u32 i = 0; i < f.line_count; ++i) {
            EXPECT_EQ(f.lines[i].start, want[i].first) << round << " line " << i;
            EXPECT_EQ(f.lines[i].end, want[i].second) << round << " line " << i;
        }
    }
}
