// The main window on the fake window system: placement file, resize and DPI, focus and cursor
// lock, the custom title bar, cursor requests, and the message pump with raw input, characters,
// system keys, scan codes and the keyboard layout's label table.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/host/kx_cursor_request.h"
#include "engine/host/kx_engine.h"
#include "engine/host/kx_message_pump.h"
#include "engine/host/kx_window.h"
#include "lib/thread_context.h"
#include "os/os_files.h"
#include "os/os_window.h"
#include "test_support.h"

namespace {

// A fresh fake window, a running host and an app record; LOCALAPPDATA in a temp folder.
struct WindowRig : ::testing::Test {
    // The app record the host writes its logical size and device pixel ratio into; SetUp hands it
    // to kx_app_set, so tests read resize and DPI results straight from these fields.
    KxApp app = {};
    // Backing storage for the window state's regions pointer, owned by the fixture so the title
    // bar regions a test sets live exactly as long as the test.
    OsTitleBarRegion regions[KX_TITLEBAR_MAX_REGIONS] = {};
    // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable array and
    // not a string literal.
    char dir[64] = "/tmp/kx_window_XXXXXX";
    // Holds LOCALAPPDATA as it was before the test; TearDown treats an empty string as unset and
    // removes the variable instead of restoring it.
    std::string old_appdata;
    OsWindow window = 0;

    void SetUp() override {
        // An ASSERT inside SetUp stops the test before its body runs if no temporary folder could
        // be made.
        ASSERT_NE(mkdtemp(dir), nullptr);
        if (const char* v = getenv("LOCALAPPDATA")) old_appdata = v;
        // Pointing LOCALAPPDATA at the temporary folder makes kx_window_dat_path resolve there, so
        // saving placement writes only into that folder.
        setenv("LOCALAPPDATA", dir, 1);
        // The fake window system is reset before the layout and the window are set up, so no
        // window, cursor count or queued message carries over from the previous test.
        os_win_reset();
        os_win_set_keyboard_layout(OS_LAYOUT_US);
        KxWindowState* ws = kx_window_state();
        // The window and host states are process-wide; zeroing them and then setting the non-zero
        // fields by hand gives each test the same start, with a device scale of 1 instead of the 0
        // that memset leaves.
        memset(ws, 0, sizeof *ws);
        ws->device_scale = 1.0f;
        ws->regions = regions;
        ws->has_is_arranged = 1;
        KxHostState* host = kx_host_state();
        // Clearing the live snapshot makes event_count start at 0, so a count checked after a pump
        // is exactly what that pump produced.
        memset(&host->live_input, 0, sizeof host->live_input);
        host->running = 1;
        host->quit_requested = 0;
        host->focused = 1;
        host->gpu_enabled = 0;
        host->device_scale = 1.0f;
        // The pixel limit is global and the DPI test sets one, so it is set back to 0 here before
        // every test.
        kx_set_max_pixels(0);
        // The app's size matches the 1280 by 720 window created below at a ratio of 1, so nothing
        // differs until a test sends a message.
        app.width = 1280;
        app.height = 720;
        app.dpr = 1.0f;
        kx_app_set(&app);
        window = os_window_create(nullptr, 1280, 720);
        // A zero handle means creation failed; every test after this posts to this window.
        ASSERT_NE(window, 0u);
        os_win_show_window(window, SW_SHOWNORMAL);
    }
    void TearDown() override {
        // The app record is a fixture member, so the host must stop pointing at it before the
        // fixture is destroyed.
        kx_app_set(nullptr);
        kx_host_state()->running = 0;
        char path[KX_WINDOW_DAT_PATH_BYTES];
        // Removes the placement file that WM_CLOSE and the placement tests write; unlink on a path
        // with no file just fails and the result is ignored.
        unlink(kx_window_dat_path(path));
        if (old_appdata.empty()) unsetenv("LOCALAPPDATA");
        else setenv("LOCALAPPDATA", old_appdata.c_str(), 1);
    }
    // Drains the queued fake messages through the window procedure; raw input ends up as events in
    // the host's live snapshot.
    void pump() { os_message_pump(); }
    const KxInputSnapshot& live() { return kx_host_state()->live_input; }
    // Posts one raw keyboard record: make is the scan code, and flags carry RI_KEY_E0 for the
    // extended prefix and RI_KEY_BREAK for a release.
    void key(u16 make, u16 flags) {
        OsRawInput r = {};
        r.type = RIM_TYPEKEYBOARD;
        r.make_code = make;
        r.key_flags = flags;
        os_win_post_raw_input(&r);
    }
    // Posts one raw mouse record; data carries the signed wheel delta in an unsigned field, and dx
    // and dy are relative motion.
    void mouse(u16 buttons, u16 data = 0, i32 dx = 0, i32 dy = 0) {
        OsRawInput r = {};
        r.type = RIM_TYPEMOUSE;
        r.mouse_button_flags = buttons;
        r.mouse_button_data = data;
        r.last_x = dx;
        r.last_y = dy;
        os_win_post_raw_input(&r);
    }
    // The placement file's path for the current LOCALAPPDATA, returned as a std::string so the
    // stack buffer can go out of scope.
    std::string dat_path() {
        char path[KX_WINDOW_DAT_PATH_BYTES];
        return kx_window_dat_path(path);
    }
};

using Window = WindowRig;

// A scan code plus its E0 bit maps to a table index, and the index maps to the engine's key
// number; each case checks both steps together.
TEST(ScanCodes, Translation) {
    struct Case { u32 code, e0, key; } cases[] = {
        {0x1D, 1, 66}, {0x1D, 0, 65}, {0x1C, 1, 53}, {0x57, 0, 46}, {0x45, 0, 83}, {0x58, 0, 47}, {0x44, 0, 45},
        {0x53, 1, 57}, {0x48, 1, 48}, {0x10, 0, 16}, {0x1E, 0, 0}, {0x37, 0, 83}, {0x2A, 1, 83},
    };
    // On failure the code and its E0 bit are printed in hex to name the case.
    for (const Case& c : cases)
        EXPECT_EQ(os_scancode_to_key(os_scancode_to_index(c.code, c.e0)), c.key) << std::hex << c.code << " " << c.e0;
    // Codes outside the table, with or without E0, give index 0.
    EXPECT_EQ(os_scancode_to_index(0x59, 0), 0u);
    EXPECT_EQ(os_scancode_to_index(0x30, 1), 0u);
    // An index past the table still yields a key number.
    EXPECT_EQ(os_scancode_to_key(200), 83u);
}

// Four raw records give five events: the E0 0x2A record adds none, and the two mouse button flags
// become one down and one up.
TEST_F(Window, KeysWheelAndMouseBecomeEvents) {
    key(0x1D, RI_KEY_E0);
    key(0x2A, RI_KEY_E0);  // the fake shift around Print Screen
    key(0x1D, RI_KEY_E0 | RI_KEY_BREAK);
    // The wheel delta travels as a u16; -240 is cast through i16 so the bits are those of the
    // signed value.
    mouse(0x1 | 0x8 | RI_MOUSE_WHEEL, (u16)(i16)-240, 5, -3);
    pump();
    const KxInputSnapshot& s = live();
    // Relative motion is summed into mouse_dx and mouse_dy and is not queued, so it adds no event.
    ASSERT_EQ(s.event_count, 5u);
    EXPECT_EQ(s.events[0].kind, (u32)KX_EVENT_DOWN);
    EXPECT_EQ(s.events[0].a, 66u);
    EXPECT_EQ(s.events[1].kind, (u32)KX_EVENT_UP);
    EXPECT_EQ(s.events[2].kind, (u32)KX_EVENT_DOWN);
    EXPECT_EQ(s.events[2].a, 69u);
    EXPECT_EQ(s.events[3].kind, (u32)KX_EVENT_UP);
    EXPECT_EQ(s.events[3].a, 70u);
    EXPECT_EQ(s.events[4].kind, (u32)KX_EVENT_WHEEL);
    EXPECT_EQ(s.events[4].a, 0u);
    // The wheel value is the raw delta over 120: -240 / 120 = -2.
    EXPECT_FLOAT_EQ(s.events[4].b, -2.0f);
    EXPECT_EQ(s.mouse_dx, 5.0f);
    EXPECT_EQ(s.mouse_dy, -3.0f);
}

// A UTF-16 high and low surrogate make one character event: 0x10000 + ((0xD83D - 0xD800) << 10) +
// (0xDE00 - 0xDC00) = 0x10000 + 0xF400 + 0x200 = 0x1F600.
TEST_F(Window, SurrogatePairIsOneCharacter) {
    os_win_post_message(window, WM_CHAR, 0xD83D, 0);
    os_win_post_message(window, WM_CHAR, 0xDE00, 0);
    os_win_post_message(window, WM_CHAR, 'x', 0);
    pump();
    ASSERT_EQ(live().event_count, 2u);
    EXPECT_EQ(live().events[0].kind, (u32)KX_EVENT_CHAR);
    EXPECT_EQ(live().events[0].a, 0x1F600u);
    EXPECT_EQ(live().events[1].a, (u32)'x');
}

TEST_F(Window, AltF4QuitsWithoutTheDefaultProcedureAndF10IsAKey) {
    // Bit 29 of the lparam is the context code that marks the key as pressed while Alt is held.
    os_win_post_message(window, WM_SYSKEYDOWN, VK_F4, (i64)1 << 29);
    pump();
    EXPECT_EQ(kx_host_state()->quit_requested, 1u);
    EXPECT_EQ(os_win_fake()->shown, 1u);  // the default procedure would have closed it
    OsMsg m;
    EXPECT_FALSE(os_win_peek_message(&m));  // and no WM_CLOSE was posted
    // Cleared so the F10 half can show that F10 does not set the flag.
    kx_host_state()->quit_requested = 0;
    // The WM_SYSKEYDOWN for F10 adds no event itself; the two events checked below come from the
    // raw records.
    os_win_post_message(window, WM_SYSKEYDOWN, VK_F10, 0);
    key(0x44, 0);
    key(0x44, RI_KEY_BREAK);
    pump();
    EXPECT_EQ(kx_host_state()->quit_requested, 0u);
    ASSERT_EQ(live().event_count, 2u);
    // Key 45 is what the scan code table gives for 0x44, for the press and for the release alike.
    EXPECT_EQ(live().events[0].a, 45u);
    EXPECT_EQ(live().events[1].a, 45u);
}

// WM_QUIT ends the pump at once: it sets quit_requested, and the raw key posted after it stays
// queued until the next pump, which then yields its one event.
TEST_F(Window, QuitMessageStopsThePumpAndLeavesTheRest) {
    os_win_post_quit_message(0);
    key(0x10, 0);
    pump();
    EXPECT_EQ(kx_host_state()->quit_requested, 1u);
    EXPECT_EQ(live().event_count, 0u);
    pump();
    EXPECT_EQ(live().event_count, 1u);
}

// The snapshot holds 20 events; a press that finds it full is dropped and counted in the log, but
// a release is held back and delivered on the next pump.
TEST_F(Window, ReleasesAreNeverLostWhenTheSnapshotIsFull) {
    key(0x11, 0);  // W down
    for (int i = 0; i < 19; ++i) key(0x1E, 0);  // A repeats fill the snapshot
    key(0x11, RI_KEY_BREAK);  // W up finds it full
    key(0x1F, 0);             // S down is dropped
    LogCapture log;
    pump();
    EXPECT_EQ(live().event_count, 20u);
    EXPECT_TRUE(log.has("entrypoint", "os_message_pump: 1 input events dropped (more than 20 between frames)"));
    kx_host_state()->live_input.event_count = 0;  // what kx_frame does after taking the snapshot
    pump();
    // The held-back W release comes first once the snapshot is emptied; the dropped S press never
    // arrives.
    ASSERT_EQ(live().event_count, 1u);
    EXPECT_EQ(live().events[0].kind, (u32)KX_EVENT_UP);
    EXPECT_EQ(live().events[0].a, 22u);
}

TEST_F(Window, LayoutLabels) {
    // The layout is read on the main thread only: this thread becomes lane 0 for the test.
    static ThreadContext context;
    // The context is static so it outlives the test once installed; the check avoids installing a
    // second one when the thread already has a context.
    if (!tctx_get()) tctx_install(tctx_create(&context, 0, 1, nullptr, nullptr, KX_MB(8), 0));
    {
        LogCapture log;
        // With the US layout every shortcut label sits on its own key, so the log reports none
        // moved to other keys.
        kx_keyboard_layout_read();
        EXPECT_TRUE(log.has("entrypoint", "keyboard: layout read, 0 shortcut labels on other keys"));
        EXPECT_EQ(kx_keyboard_labels()[0], 1u);
        EXPECT_EQ(kx_keyboard_labels()[82], 83u);
    }
    os_win_set_keyboard_layout(OS_LAYOUT_AZERTY);
    LogCapture log;
    // WM_INPUTLANGCHANGE makes the window reread the layout, so the label table reflects AZERTY as
    // soon as the send returns.
    os_win_send_message(window, WM_INPUTLANGCHANGE, 0, 0);
    const u8* labels = kx_keyboard_labels();
    EXPECT_EQ(labels[0], 17u);   // 'A' is on the US Q key
    EXPECT_EQ(labels[16], 1u);   // 'Q' is on the US A key
    EXPECT_EQ(labels[12], 78u);  // 'M' is on the US semicolon key
    EXPECT_EQ(labels[26], 0u);   // no key types a plain '0'
    EXPECT_TRUE(log.has("entrypoint", "keyboard: layout read, 9 shortcut labels on other keys"));
    // The layout is process state of the fake; it is set back so code running later sees US again.
    os_win_set_keyboard_layout(OS_LAYOUT_US);
}

// ---------------------------------------------------------------------------------------------
// Placement file

TEST_F(Window, PlacementFileSizeAndFirstWordDecide) {
    // parse accepts a buffer only when it is exactly 64 bytes long and its first u32 is 44: 63 and
    // 65 bytes fail, and so does a first word of 45.
    KxWindowDat dat = {};
    std::vector<u8> bytes(65, 0);
    u32 word = 44;
    memcpy(bytes.data(), &word, 4);
    EXPECT_FALSE(kx_window_dat_parse(bytes.data(), 63, &dat));
    EXPECT_FALSE(kx_window_dat_parse(bytes.data(), 65, &dat));
    EXPECT_TRUE(kx_window_dat_parse(bytes.data(), 64, &dat));
    word = 45;
    memcpy(bytes.data(), &word, 4);
    EXPECT_FALSE(kx_window_dat_parse(bytes.data(), 64, &dat));

    // A 65-byte file on disk: the window is shown with the start command, unmoved.
    word = 44;
    memcpy(bytes.data(), &word, 4);
    // A file one byte too long is written where restore will look for it.
    ASSERT_TRUE(os_write_file(dat_path().c_str(), bytes.data(), 65));
    // Resetting the fake and making a new window stands for the next launch reading the file.
    os_win_reset();
    window = os_window_create(nullptr, 800, 600);
    const OsRect before = os_win_fake()->window_rect;
    // Restore rejects the file, so it only shows the window with the given command and leaves its
    // rectangle as created.
    kx_window_placement_restore(window, SW_SHOWNORMAL);
    EXPECT_EQ(os_win_fake()->show_cmd_last, (u32)SW_SHOWNORMAL);
    EXPECT_EQ(os_win_fake()->window_rect.left, before.left);
}

TEST_F(Window, SavedFileIsSixtyFourBytes) {
    // WM_CLOSE does not destroy the window: it sets quit_requested, posts WM_QUIT and saves the
    // placement file.
    os_win_send_message(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(kx_host_state()->quit_requested, 1u);
    EXPECT_EQ(os_win_fake()->shown, 1u);  // not destroyed
    OsMsg m;
    ASSERT_TRUE(os_win_peek_message(&m));
    EXPECT_EQ(m.message, (u32)WM_QUIT);
    EXPECT_EQ(os_file_size(dat_path().c_str()), 64u);
    char path[KX_WINDOW_DAT_PATH_BYTES];
    // The file lies in the LOCALAPPDATA folder under the name window.dat.
    EXPECT_NE(std::string(kx_window_dat_path(path)).find("/window.dat"), std::string::npos);
}

TEST_F(Window, ArrangedRestoresTheRectangleShownNormally) {
    // The arguments are x, y, width and height, so at the origin this rectangle ends at 960 by
    // 1040.
    os_win_set_window_pos(window, 0, 0, 960, 1040);
    // Marks the window as arranged by the system before the placement is saved.
    os_win_fake()->arranged = 1;
    kx_window_placement_save(window);
    os_win_reset();
    window = os_window_create(nullptr, 800, 600);
    // An arranged placement is restored as a plain show of the saved rectangle, even when the
    // start command asks for minimized.
    kx_window_placement_restore(window, SW_SHOWMINIMIZED);
    EXPECT_EQ(os_win_fake()->window_rect.left, 0);
    EXPECT_EQ(os_win_fake()->window_rect.right, 960);
    EXPECT_EQ(os_win_fake()->window_rect.bottom, 1040);
    EXPECT_EQ(os_win_fake()->show_cmd_last, (u32)SW_SHOW);
    EXPECT_EQ(os_win_fake()->minimized, 0u);
}

TEST_F(Window, MaximizedRoundTripsWithItsNormalRectangle) {
    // x 50 and width 700 make a normal rectangle from 50 to 750, saved together with the maximized
    // state.
    os_win_set_window_pos(window, 50, 60, 700, 500);
    os_win_show_window(window, SW_MAXIMIZE);
    kx_window_placement_save(window);
    os_win_reset();
    window = os_window_create(nullptr, 800, 600);
    // Restore brings the window back maximized, and SW_RESTORE then returns it to the saved normal
    // rectangle.
    kx_window_placement_restore(window, SW_SHOWNORMAL);
    EXPECT_EQ(os_win_is_zoomed(window), 1);
    os_win_show_window(window, SW_RESTORE);
    EXPECT_EQ(os_win_fake()->window_rect.left, 50);
    EXPECT_EQ(os_win_fake()->window_rect.right, 750);
}

// A LOCALAPPDATA over 600 characters makes the path fall back to a bare window.dat in the working
// directory.
TEST_F(Window, OverlongFolderFallsBackToTheWorkingDirectory) {
    std::string deep = dir;
    while (deep.size() < 600) deep += "/abcdefghijklmnopqrstuvwxyz0123456789";
    setenv("LOCALAPPDATA", deep.c_str(), 1);
    char path[KX_WINDOW_DAT_PATH_BYTES];
    EXPECT_STREQ(kx_window_dat_path(path), "window.dat");
    // Restored so TearDown unlinks the file inside the temporary folder.
    setenv("LOCALAPPDATA", dir, 1);
}

// ---------------------------------------------------------------------------------------------
// Size, DPI, focus and cursor

TEST_F(Window, MinimizingChangesNothingInTheApp) {
    os_win_set_window_pos(window, 100, 100, 1000, 700);
    const KxApp before = app;
    // Minimizing leaves the app's size and ratio byte for byte as they were.
    os_win_show_window(window, SW_MINIMIZE);
    EXPECT_EQ(memcmp(&before, &app, sizeof app), 0);
}

TEST_F(Window, DpiChangeResizesAndCapsTheRatio) {
    // A limit of one million pixels forces the ratio down at the new scale.
    kx_set_max_pixels(1000000);
    // 144 dpi over the base of 96 gives a scale of 1.5.
    os_win_fake()->dpi = 144;  // the system moved the window to a 150 % monitor
    OsRect suggested = {0, 0, 1936, 1134};
    // wparam carries the new dpi in both 16-bit words, and lparam points at the suggested window
    // rectangle.
    os_win_send_message(window, WM_DPICHANGED, (u64)(144u << 16 | 144u), (i64)(uintptr_t)&suggested);
    EXPECT_EQ(kx_window_state()->device_scale, 1.5f);
    OsRect client;
    os_win_get_client_rect(window, &client);
    // The app's logical size is the client size divided by the scale, truncated to an integer.
    EXPECT_EQ(app.width, (u32)((f32)client.right / 1.5f));
    EXPECT_EQ(app.height, (u32)((f32)client.bottom / 1.5f));
    // At 1.5 the logical size would need more pixels than the limit allows, so the ratio is
    // kx_dpr_cap's lower value, which the host also stores as effective_dpr.
    EXPECT_EQ(app.dpr, kx_dpr_cap(1.5f, app.width, app.height));
    EXPECT_LT(app.dpr, 1.5f);
    EXPECT_EQ(kx_host_state()->effective_dpr, app.dpr);
    EXPECT_EQ(kx_host_state()->device_scale, 1.5f);
    // The limit is global; it is set back to 0 for the tests that follow.
    kx_set_max_pixels(0);
}

TEST_F(Window, DeactivationUnlocksAndShowsTheCursor) {
    // Locking hides the cursor once, so the show count drops to -1, and clips it to a rectangle
    // one pixel wide.
    kx_cursor_lock(1);
    EXPECT_EQ(os_win_fake()->cursor_show_count, -1);
    EXPECT_EQ(os_win_fake()->cursor_clipped, 1u);
    OsRect clip;
    ASSERT_TRUE(os_win_get_clip_cursor(&clip));
    EXPECT_EQ(clip.right - clip.left, 1);
    // Losing activation clears focus, releases the lock, shows the cursor again and removes the
    // clip.
    os_win_send_message(window, WM_ACTIVATEAPP, 0, 0);
    EXPECT_EQ(kx_host_state()->focused, 0u);
    EXPECT_EQ(kx_window_state()->cursor_locked, 0u);
    EXPECT_EQ(os_win_fake()->cursor_show_count, 0);
    EXPECT_EQ(os_win_fake()->cursor_clipped, 0u);
    // Regaining activation does not lock the cursor again.
    os_win_send_message(window, WM_ACTIVATEAPP, 1, 0);
    EXPECT_EQ(kx_window_state()->cursor_locked, 0u);
}

TEST_F(Window, CursorShapeAndSetCursor) {
    // Shape 12 leads to no set-cursor call at all.
    os_set_cursor(12);
    EXPECT_EQ(os_win_fake()->set_cursor_calls, 0u);
    os_set_cursor(1);
    EXPECT_EQ(os_win_fake()->cursor, os_win_load_cursor(1));
    // Over the client area the window sets the current cursor itself and returns 1, which is the
    // second call; over the caption it returns 0 and leaves the cursor to the default procedure.
    EXPECT_EQ(os_win_send_message(window, WM_SETCURSOR, 0, HTCLIENT), 1);
    EXPECT_EQ(os_win_fake()->set_cursor_calls, 2u);
    EXPECT_EQ(os_win_send_message(window, WM_SETCURSOR, 0, HTCAPTION), 0);
}

TEST_F(Window, CursorRequests) {
    // Each request is a shape and a second value; the request with the largest second value wins,
    // and of equal ones the last: 7 at 100 beats 2 and 1 at 10, and of two at 10 the later 1 wins.
    struct Case { std::vector<std::pair<i32, i32>> requests; i32 applied; } cases[] = {
        {{{2, 10}, {7, 100}, {1, 10}}, 7},
        {{{2, 10}, {1, 10}}, 1},
    };
    for (const Case& c : cases) {
        KxCursorRequest r = {};
        cursor_request_reset(&r);
        for (auto& q : c.requests) cursor_request(&r, q.first, q.second);
        cursor_request_apply(&r);
        EXPECT_EQ(os_win_fake()->cursor, os_win_load_cursor((u32)c.applied));
        EXPECT_EQ(r.applied_shape, c.applied);
    }
    // With no request since the reset, apply sets shape 0 with one call; a second apply with
    // nothing new makes no call because the shape has not changed.
    KxCursorRequest r = {};
    cursor_request(&r, 3, 10);
    cursor_request_apply(&r);
    const u32 calls = os_win_fake()->set_cursor_calls;
    cursor_request_reset(&r);
    cursor_request_apply(&r);
    EXPECT_EQ(os_win_fake()->set_cursor_calls, calls + 1);
    EXPECT_EQ(os_win_fake()->cursor, os_win_load_cursor(0));
    cursor_request_reset(&r);
    cursor_request_apply(&r);
    EXPECT_EQ(os_win_fake()->set_cursor_calls, calls + 1);
    // A null request pointer is accepted by all three functions.
    cursor_request(nullptr, 1, 1);
    cursor_request_apply(nullptr);
    cursor_request_reset(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Custom title bar

struct TitleBar : WindowRig {
    void SetUp() override {
        WindowRig::SetUp();
        // The title bar tests run with the custom title bar mode switched on.
        kx_window_state()->titlebar_mode = 1;
    }
    // Converts a client point to screen and packs it as WM_NCHITTEST expects: y in the high 16
    // bits, x in the low, each truncated to 16 bits.
    i64 hit(i32 cx, i32 cy) {
        os_win_client_to_screen(window, &cx, &cy);
        return os_win_send_message(window, WM_NCHITTEST, 0, (i64)(((u32)(u16)cy << 16) | (u32)(u16)cx));
    }
};

TEST_F(TitleBar, LastMatchingRegionWins) {
    // Regions are x, y, width, height and kind; the close region lies inside the caption region.
    OsTitleBarRegion r[2] = {{0, 0, 400, 40, OS_TITLEBAR_CAPTION}, {300, 10, 40, 30, OS_TITLEBAR_CLOSE}};
    os_titlebar_set_regions(r, 2);
    // (310, 20) lies in both regions and the one listed last wins; (100, 20) is only in the
    // caption; (100, 200) and x -1 are in neither.
    EXPECT_EQ(os_titlebar_hit_test(310, 20, 1280, 720, 0), 4u);
    EXPECT_EQ(os_titlebar_hit_test(100, 20, 1280, 720, 0), 1u);
    EXPECT_EQ(os_titlebar_hit_test(100, 200, 1280, 720, 0), 0u);
    EXPECT_EQ(os_titlebar_hit_test(-1, 20, 1280, 720, 0), 0u);
    // Through WM_NCHITTEST the same kinds come back as the system's hit codes.
    EXPECT_EQ(hit(310, 20), HTCLOSE);
    EXPECT_EQ(hit(100, 20), HTCAPTION);
    EXPECT_EQ(hit(100, 300), HTCLIENT);
}

TEST_F(TitleBar, TopBandIsAResizeBorderWithCorners) {
    OsRect client;
    os_win_get_client_rect(window, &client);
    // Near the top edge the band is a resize border whose first and last 16 pixels are corners: x
    // 16 and right - 17 are top, x 5 and right - 16 are corners.
    EXPECT_EQ(hit(5, 2), HTTOPLEFT);
    EXPECT_EQ(hit(16, 2), HTTOP);
    EXPECT_EQ(hit(client.right - 17, 2), HTTOP);
    EXPECT_EQ(hit(client.right - 16, 2), HTTOPRIGHT);
    // At a y equal to the frame thickness the point is already client area.
    EXPECT_EQ(hit(16, os_window_frame_thickness(window)), HTCLIENT);
}

TEST_F(TitleBar, PressOnMinimizeReleaseOnCloseDoesNothing) {
    // The press is handled by the window and recorded as pressed button 2; nothing happens until a
    // release.
    EXPECT_EQ(os_win_send_message(window, WM_NCLBUTTONDOWN, HTMINBUTTON, 0), 0);
    EXPECT_EQ(kx_window_state()->pressed_button, 2u);
    // Releasing over a different button clears the press and does nothing: no message is queued
    // and the window is not minimized.
    EXPECT_EQ(os_win_send_message(window, WM_NCLBUTTONUP, HTCLOSE, 0), 0);
    EXPECT_EQ(kx_window_state()->pressed_button, 0u);
    OsMsg m;
    EXPECT_FALSE(os_win_peek_message(&m));
    EXPECT_EQ(os_win_fake()->minimized, 0u);
    // Press and release on the same close button post WM_CLOSE.
    os_win_send_message(window, WM_NCLBUTTONDOWN, HTCLOSE, 0);
    os_win_send_message(window, WM_NCLBUTTONUP, HTCLOSE, 0);
    ASSERT_TRUE(os_win_peek_message(&m));
    EXPECT_EQ(m.message, (u32)WM_CLOSE);
}

TEST_F(TitleBar, PressesOnTheTitleBarNeverReachTheEngine) {
    OsTitleBarRegion r = {0, 0, 1280, 40, OS_TITLEBAR_CAPTION};
    os_titlebar_set_regions(&r, 1);
    i32 x = 100, y = 20;
    os_win_client_to_screen(window, &x, &y);
    // The filter decides by where the cursor is, so it is placed over the caption region.
    os_win_set_cursor_pos(x, y);
    // A left press (0x1) over the title bar returns 0, and only the one release after it is
    // dropped; the next 0x2 passes.
    EXPECT_EQ(os_mouse_button_filter(0x1), 0u);
    EXPECT_EQ(os_mouse_button_filter(0x2), 0u);  // its release is swallowed too
    EXPECT_EQ(os_mouse_button_filter(0x2), 0x2u);
    x = 100, y = 300;
    os_win_client_to_screen(window, &x, &y);
    os_win_set_cursor_pos(x, y);
    // Over the client area both flags pass unchanged.
    EXPECT_EQ(os_mouse_button_filter(0x1 | 0x2), 0x3u);
}

}  // namespace
