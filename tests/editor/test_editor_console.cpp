// The editor console view: level and channel chips, the word filter, virtual rows of a long log,
// following the end, the row's columns and the time zone offset. The capture is made (which
// installs the logger's sink) and the sink is taken off again at once, so the process's own lines
// stay out; the tests feed lines by calling the sink.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <unordered_set>

#include "editor/editor_test_support.h"
#include "engine/editor/editor_console.h"
#include "lib/format.h"

namespace {

// The helpers below hash their names with this seed to rebuild the ids of the rows, level chips
// and channel chips that the view declares; a different seed makes `find` and `declared` miss
// every one of them.
enum : u32 { CONSOLE_SEED = 0x9E3779B9u };

// Contexts for slot 0 (the main thread, which drains) and slot 3 of 4.
ThreadContext* console_ctx(u32 slot) {
    // One context per slot, created on first use and then kept for the whole process, so every
    // test that installs slot 0 or slot 3 reuses the same context.
    static ThreadContext ctx[4];
    static bool made[4];
    if (!made[slot]) {
        tctx_create(&ctx[slot], slot, 4, nullptr, nullptr, KX_MB(8), KX_KB(64));
        made[slot] = true;
    }
    return &ctx[slot];
}

struct ConsoleFixture : EditorFixture {
    EditorConsole console = {};

    void SetUp() override {
        EditorFixture::SetUp();
        // The time column is checked against a UTC time of day computed in the test, so the zone
        // is pinned before any line is captured.
        setenv("TZ", "UTC", 1);
        tzset();
        ASSERT_NE(editor_log_capture_create(&console, &allocator), nullptr);
        ASSERT_EQ(console.capture->sink_ok, 1);
        // The capture installs the logger's sink. Taking it off again keeps the process's own log
        // lines out of the console, so only lines fed through `editor_log_capture_sink` are
        // counted.
        log_set_sink(nullptr, nullptr);
        console.theme = &theme;
        console.input = &in;
        console.ui = &ui;
    }

    // slot -1: a thread without a context.
    void add(i32 level, const char* category, const std::string& message, i32 slot = 0, const char* file = "f.cpp", u32 line = 12) {
        // A negative slot installs no context, so the sink sees a thread without one. In the row
        // test, that line's thread column reads "ext".
        if (slot >= 0) tctx_install(console_ctx((u32)slot));
        LogRecord r = {level, category, file, line, message.c_str(), (u32)message.size()};
        editor_log_capture_sink(&r, console.capture);
        // Each call leaves no context installed, so the next `add` starts from the slot it names.
        tctx_install(nullptr);
    }
    void drain() {
        // Draining runs with slot 0 installed, the main thread's context.
        tctx_install(console_ctx(0));
        editor_console_drain(&console);
        tctx_install(nullptr);
    }
    // One frame of the fixture's, in a window wide enough for the whole toolbar.
    void view() {
        // The previous frame's scratch region is closed before a new one is opened, so one region
        // never spans two frames.
        if (scratch_open) temp_end(&scratch);
        temp_begin(&scratch, tctx_fallback_arena());
        scratch_open = true;
        Lyt_SetPointerState(Lyt_Vector2{in.mouse_x, in.mouse_y}, (u8)(in.keys[KX_KEY_MOUSE_LEFT].down ? 1 : 0));
        Lyt_UpdateScrollContainers(0, Lyt_Vector2{0, 0}, dt);
        Lyt_BeginLayout();
        Lyt__OpenElement();
        Lyt_ElementDeclaration d = box(1200, 300);
        d.id = ui_id("TestWindow");
        d.layoutDirection = LYT_TOP_TO_BOTTOM;
        Lyt__ConfigureOpenElement(d);
        editor_console_view(&console);
        Lyt__CloseElement();
        // After the layout the input edges are cleared: a released key goes up and
        // pressed/released are reset, so a press is seen in exactly one frame.
        cmds = commands(Lyt_EndLayout());
        ui_anim_table_tick(&anim);
        for (InputButton& k : in.keys) {
            if (k.released) k.down = 0;
            k.pressed = k.released = 0;
        }
        in.mouse_dx = in.mouse_dy = 0;
        in.char_count = 0;
    }
    // Declared in the last layout (the element table also remembers earlier frames' elements).
    static bool declared(Lyt_ElementId id) { return element_of(id) != nullptr; }
    // A click spans three frames: hover, press, release. The target must already be laid out,
    // because its box comes from the last layout.
    void click(Lyt_ElementId id) {
        Lyt_BoundingBox b = box_of(id);
        move(b.x + b.width / 2, b.y + b.height / 2);
        view();
        press();
        view();
        release();
        view();
    }
    static Lyt_ElementId row_id(u32 i) { return Lyt__HashString(lit("ConsoleRow"), i, CONSOLE_SEED); }
    static Lyt_ElementId level_chip(u32 i) { return Lyt__HashString(lit("ConsoleLevel"), i, CONSOLE_SEED); }
    static Lyt_ElementId channel_chip(u32 i) { return Lyt__HashString(lit("ConsoleChannel"), i, CONSOLE_SEED); }
    Lyt_ScrollContainerData list() const { return Lyt_GetScrollContainerData(ui_id("ConsoleLog")); }
    // Scans the current context's layout elements and keeps each shown index whose row id is among
    // them; this answers which rows the last layout declared.
    std::vector<u32> declared_rows() const {
        std::unordered_set<u32> ids;
        Lyt_Context* c = Lyt_GetCurrentContext();
        for (i32 i = 0; i < c->layoutElements.length; ++i) ids.insert(c->layoutElements.internalArray[i].id);
        std::vector<u32> out;
        for (u32 i = 0; i < console.shown.count; ++i)
            if (ids.count(row_id(i).id)) out.push_back(i);
        return out;
    }
    // Each shown index is mapped to its capture line number and then to its level. A line the
    // capture no longer answers for is left out of the result.
    std::vector<u32> shown_levels() const {
        std::vector<u32> out;
        for (u32 i = 0; i < console.shown.count; ++i) {
            EditorLogLine l;
            if (editor_log_capture_get(console.capture, editor_console_shown_at(&console, i), &l)) out.push_back(l.level);
        }
        return out;
    }
    // Many short lines, drained before a ring could fill.
    void add_many(int n, int from = 0) {
        tctx_install(console_ctx(0));
        for (int i = 0; i < n; ++i) {
            std::string m = "line " + std::to_string(from + i);
            LogRecord r = {LOG_INFO, "bulk", "b.cpp", 1, m.c_str(), (u32)m.size()};
            editor_log_capture_sink(&r, console.capture);
            if (i % 500 == 499) editor_console_drain(&console);
        }
        editor_console_drain(&console);
        tctx_install(nullptr);
    }
    static bool same(Lyt_Color a, Lyt_Color b) { return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a; }
};

}  // namespace

// Level chip 0 is "All" (filter -1); chips 2 and 3 keep only levels 2 and 3. The log holds one
// line of each other level and two warnings.
TEST_F(ConsoleFixture, WarnShowsWarningsOnlyAndAllShowsEveryLevel) {
    add(LOG_INFO, "a", "i1");
    add(LOG_WARN, "a", "w1");
    add(LOG_VERBOSE, "a", "v1");
    add(LOG_ERROR, "a", "e1");
    add(LOG_WARN, "a", "w2");
    add(LOG_INFO, "a", "i2");
    drain();
    view();
    view();
    EXPECT_EQ(console.shown.count, 6u);
    EXPECT_FALSE(texts("6").empty());  // "All" counts every kept line

    click(level_chip(2));
    EXPECT_EQ(console.level_filter, 2);
    EXPECT_EQ(shown_levels(), (std::vector<u32>{2, 2}));
    // Both "warn" texts come from the two kept rows; no info row is left.
    EXPECT_EQ(texts("warn").size(), 2u);
    EXPECT_TRUE(texts("info").empty());
    const Lyt_RenderCommand* chip = find(level_chip(2).id);
    ASSERT_NE(chip, nullptr);
    EXPECT_TRUE(same(chip->renderData.rectangle.backgroundColor, theme.chip_active_bg));

    click(level_chip(3));
    EXPECT_EQ(shown_levels(), (std::vector<u32>{3}));
    click(level_chip(0));
    EXPECT_EQ(console.level_filter, -1);
    EXPECT_EQ(console.shown.count, 6u);  // verbose lines show under "All"
}

TEST_F(ConsoleFixture, AChannelChipTwiceReturnsToAllChannels) {
    add(LOG_INFO, "render", "r1");
    add(LOG_INFO, "audio", "a1");
    add(LOG_INFO, "render", "r2");
    drain();
    view();
    view();
    EXPECT_EQ(texts("render").size(), 3u);  // the chip and two rows
    click(channel_chip(1));
    EXPECT_EQ(console.channel_filter, 1);
    ASSERT_EQ(console.shown.count, 1u);
    EXPECT_EQ(editor_console_shown_at(&console, 0), 2u);
    click(channel_chip(1));
    EXPECT_EQ(console.channel_filter, -1);
    EXPECT_EQ(console.shown.count, 3u);
}

TEST_F(ConsoleFixture, TheWordFilterKeepsMatchingMessagesAndRebuildsWhenItChanges) {
    add(LOG_INFO, "a", "loaded tex_Rock01");
    add(LOG_INFO, "a", "loaded mesh");
    add(LOG_WARN, "a", "missing rock texture");
    drain();
    ui_text_field_set_text(&console.filter, "rock TEX", 8);
    view();
    ASSERT_EQ(console.shown.count, 2u);
    EXPECT_EQ(editor_console_shown_at(&console, 0), 1u);
    EXPECT_EQ(editor_console_shown_at(&console, 1), 3u);
    add(LOG_INFO, "a", "rock tex again");
    drain();
    view();
    EXPECT_EQ(console.shown.count, 3u);  // only the new line was tested
    ui_text_field_set_text(&console.filter, "", 0);
    view();
    EXPECT_EQ(console.shown.count, 4u);
}

// Of a long log only the rows in sight and a margin are declared, wherever the list is scrolled.
TEST_F(ConsoleFixture, TenThousandLinesDeclareTheVisibleRowsPlusTheMargin) {
    add_many(10000);
    // Line numbers start at 1, and head is the next number to be written, so 10000 lines leave
    // head at 10001. At most 4096 are shown, oldest first from tail.
    EXPECT_EQ(console.capture->head, 10001u);
    view();
    view();
    ASSERT_EQ(console.shown.count, 4096u);
    EXPECT_EQ(editor_console_shown_at(&console, 0), console.capture->tail);
    Lyt_ScrollContainerData d = list();
    ASSERT_TRUE(d.found);
    f32 h = d.scrollContainerDimensions.height;
    // Rows of 20 px that fit in the list's height, plus a margin of 10 rows.
    u32 want = (u32)(h / 20) + 10;
    struct Case {
        f32 scroll;      // 1: stay at the end
        u32 first;
    } cases[] = {{1, 0}, {0, 0}, {-40000, 1996}, {-20, 0}, {-200, 6}};
    for (const Case& c : cases) {
        if (c.scroll <= 0) {
            // The scroll offset is written through the container's pointer, and one frame rebuilds
            // the window from it.
            list().scrollPosition->y = c.scroll;
            view();
        }
        std::vector<u32> rows = declared_rows();
        SCOPED_TRACE(c.scroll);
        if (c.scroll > 0) {
            // At the end the window is cut by the list's end.
            ASSERT_FALSE(rows.empty());
            EXPECT_EQ(rows.back(), 4095u);
            EXPECT_LE(rows.size(), want);
            EXPECT_GE(rows.size(), (u32)(h / 20) + 4);
            continue;
        }
        ASSERT_EQ(rows.size(), want);
        EXPECT_EQ(rows.front(), c.first);
        EXPECT_EQ(rows.back(), c.first + want - 1);
        Lyt_ElementId top = local("vltop", ui_id("ConsoleLog").id);
        EXPECT_EQ(declared(top), c.first > 0);
        // The top spacer stands in for the rows above: 20 px for each, and it is absent when first
        // is 0.
        if (c.first > 0) EXPECT_FLOAT_EQ(box_of(top).height, 20.0f * (f32)c.first);
        Lyt_ElementId bottom = local("vlbot", ui_id("ConsoleLog").id);
        ASSERT_TRUE(declared(bottom));
        // The bottom spacer covers every row after the window. For first 6, that is 4096 - 6 -
        // want rows of 20 px.
        EXPECT_FLOAT_EQ(box_of(bottom).height, 20.0f * (f32)(4096 - c.first - want));
    }
}

TEST_F(ConsoleFixture, TheViewFollowsNewLinesAtTheEndAndStopsAfterScrollingUp) {
    add_many(100);
    view();
    view();
    f32 h = list().scrollContainerDimensions.height;
    // While following, the offset is the content height minus the viewport: 100 rows of 20 px plus
    // 12 px, less h, negated.
    EXPECT_FLOAT_EQ(list().scrollPosition->y, -(100 * 20 + 12 - h));
    add_many(10, 100);
    view();
    EXPECT_FLOAT_EQ(list().scrollPosition->y, -(110 * 20 + 12 - h));
    EXPECT_TRUE(declared(row_id(109)));

    // Moving one row up leaves the end. After that, new lines keep the offset where it was, while
    // `max_scroll` still grows to cover 120 rows.
    list().scrollPosition->y += 20;  // one row up
    f32 kept = list().scrollPosition->y;
    view();
    add_many(10, 110);
    view();
    view();
    EXPECT_FLOAT_EQ(list().scrollPosition->y, kept);
    EXPECT_FALSE(console.at_bottom);
    EXPECT_FLOAT_EQ(console.max_scroll, 120 * 20 + 12 - h);
}

TEST_F(ConsoleFixture, EvictedLinesLeaveTheListFromTheFront) {
    add_many(4000);
    view();
    EXPECT_EQ(console.shown.count, 4000u);
    // 4200 lines in all. The list keeps the newest 4096, from tail to head - 1, so the earliest
    // lines drop off the front.
    add_many(200, 4000);
    view();
    EXPECT_EQ(console.shown.count, 4096u);
    EXPECT_EQ(editor_console_shown_at(&console, 0), console.capture->tail);
    EXPECT_EQ(editor_console_shown_at(&console, 4095), console.capture->head - 1);
}

// A shown number the capture no longer answers for draws as an empty row of the same height.
TEST_F(ConsoleFixture, ALineThatIsGoneDrawsAnEmptyRow) {
    add(LOG_INFO, "a", "one");
    add(LOG_INFO, "a", "two");
    drain();
    view();
    ASSERT_EQ(console.shown.count, 2u);
    // Replaces one shown entry with a number past head, which the capture was never given.
    console.shown.items[console.shown.start + 1] = console.capture->head + 100;  // never written
    view();
    EXPECT_TRUE(declared(row_id(0)));
    EXPECT_FALSE(declared(row_id(1)));
    Lyt_ElementId gone = Lyt__HashString(lit("ConsoleGone"), 1, CONSOLE_SEED);
    ASSERT_TRUE(declared(gone));
    // The replacement row is declared as "ConsoleGone" with the normal 20 px height, so the rows
    // below it keep their places.
    EXPECT_FLOAT_EQ(box_of(gone).height, 20.0f);
    EXPECT_TRUE(texts("two").empty());
}

TEST_F(ConsoleFixture, TheRowShowsTimeLevelThreadChannelMessageAndLocation) {
    add(LOG_INFO, "net", "from main", 0, "main.cpp", 7);
    add(LOG_WARN, "net", "from a stranger", -1, "ext.cpp", 0);
    add(LOG_ERROR, "net", "from a worker", 3, "w.cpp", 9);
    add(LOG_INFO, "net", "> help", 0, "cmd.cpp", 0);
    drain();
    view();
    // Two lines came from slot 0: "from main" and "> help".
    EXPECT_EQ(texts("main").size(), 2u);
    EXPECT_EQ(texts("ext").size(), 1u);
    EXPECT_EQ(texts("T3").size(), 1u);
    EXPECT_EQ(texts("main.cpp:7").size(), 1u);
    EXPECT_EQ(texts("ext.cpp").size(), 1u);
    EXPECT_EQ(texts("w.cpp:9").size(), 1u);
    ASSERT_EQ(texts("verbose").size() + texts("info").size() + texts("warn").size() + texts("error").size(), 4u);

    auto color_of = [&](const char* text) {
        std::vector<const Lyt_RenderCommand*> t = texts(text);
        return t.empty() ? Lyt_Color{-1, -1, -1, -1} : t[0]->renderData.text.textColor;
    };
    EXPECT_TRUE(same(color_of("from main"), theme.bright_text));
    EXPECT_TRUE(same(color_of("from a worker"), theme.log_error_text));
    EXPECT_TRUE(same(color_of("> help"), theme.accent_text));
    EXPECT_TRUE(same(color_of("ext"), theme.log_warn));
    EXPECT_TRUE(same(color_of("T3"), theme.log_error));
    EXPECT_TRUE(same(color_of("main.cpp:7"), theme.subtle_text));
    for (const Lyt_RenderCommand* c : texts("net")) {
        if (c->renderData.text.fontId == (u16)(theme.font_mono & 0xFFFF) && c->renderData.text.fontSize == 11.5f)
            EXPECT_TRUE(same(c->renderData.text.textColor, theme.muted));
    }

    // The time column: the line's UTC time of day (TZ is pinned), as wide as the sample text + 1.
    EditorLogLine l;
    ASSERT_TRUE(editor_log_capture_get(console.capture, 1, &l));
    // Worked example: a time of day of 45296789 ms gives 12 h, 34 min, 56 s and 789 ms, printed as
    // "12:34:56.789".
    u64 day = l.time_ms % 86400000;
    char want[16];
    snprintf(want, sizeof want, "%02u:%02u:%02u.%03u", (unsigned)(day / 3600000), (unsigned)(day / 60000 % 60),
             (unsigned)(day / 1000 % 60), (unsigned)(day % 1000));
    std::vector<const Lyt_RenderCommand*> t = texts(want);
    ASSERT_FALSE(t.empty()) << want;
    Lyt_ElementData cell = Lyt_GetElementData(local("c_time", row_id(0).id));
    ASSERT_TRUE(cell.found);
    // Twelve characters at 10 px each, plus 1.
    EXPECT_FLOAT_EQ(cell.boundingBox.width, 12 * 10.0f + 1);
}

// The offset comes from the time of day alone, so zones 24 hours apart (+14 and -10, +12 and -12)
// give the same clock; the offset is checked modulo a day and inside its window.
TEST(EditorConsoleTime, TheZoneOffsetIsRoundedToAQuarterHourAndWrapped) {
    struct Case {
        const char* tz;
        i64 offset_s;
    } cases[] = {
        {"UTC", 0},
        {"<+0545>-5:45", 5 * 3600 + 45 * 60},
        {"<-0330>3:30", -(3 * 3600 + 30 * 60)},
        {"<+14>-14", 14 * 3600},
        {"<-12>12", -12 * 3600},
        {"<+0107>-1:07:10", 3600},        // 1:07:10 rounds down to 1:00
        {"<+0108>-1:08", 3600 + 15 * 60},  // 1:08 rounds up to 1:15
        {"<-0108>1:08", -(3600 + 15 * 60)},
    };
    // TZ is saved and later restored, or unset when it had no value, so the other tests keep the
    // zone they expect.
    const char* old = getenv("TZ");
    std::string saved = old ? old : "";
    for (const Case& c : cases) {
        setenv("TZ", c.tz, 1);
        tzset();
        i64 got = editor_console_tz_offset_ms();
        // Zones 24 hours apart give the same clock, so the result is only required to match the
        // case modulo a day.
        EXPECT_EQ(((got / 1000 - c.offset_s) % 86400 + 86400) % 86400, 0) << c.tz << " gave " << got;
        // Every result is a whole number of quarter hours (900 s). For example, 1:07:10 is 4030 s,
        // which rounds to 3600 s, and 1:08 is 4080 s, which rounds to 4500 s (1:15).
        EXPECT_EQ(got % (900 * 1000), 0) << c.tz;
        // The window runs from -12 h to +14 h.
        EXPECT_GE(got, -43200 * 1000) << c.tz;
        EXPECT_LE(got, 50400 * 1000) << c.tz;
    }
    if (old) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}
