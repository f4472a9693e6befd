/*
 * Exercises the desktop OS layer through its public functions: clipboard text written and read
 * back under many buffer sizes and while another thread replaces it, dynamic library loads limited
 * to paths below the executable's folder, environment lookup, console control signals handed to a
 * callback on another thread, and refresh rates taken from EDID blocks and from a folder tree laid
 * out like the kernel's DRM connectors. Helpers make temporary folders, copies of the zstd library
 * this binary links and synthetic EDID blocks, so each test controls its inputs. The working
 * directory, environment variables and console callback are put back at the end of the tests that
 * change them. The death tests run their bodies in a child process, so a signal that kills ends
 * only that child.
 */
#include "os/os_desktop.h"

#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "os/os.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Owns a fresh folder made from the template for one test; the destructor removes it with
// everything inside, so connector folders and library copies written into it need no cleanup of
// their own.
struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/kx_desktop_XXXXXX";
        // mkdtemp replaces the six X characters in place, which is why the template is a writable
        // local array and not a string literal.
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
};

void write_file(const fs::path& p, const std::string& text) {
    // Missing parent folders are made first so connector files can go straight into new
    // subfolders; binary mode keeps EDID bytes exactly as given.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

std::string get_clipboard(u32 capacity, u32* written) {
    // One byte more than capacity, filled with 'x', so the strnlen below stays inside the buffer
    // and never reads past what the call may touch.
    std::vector<char> buffer(capacity + 1, 'x');
    *written = os_clipboard_get_text(buffer.data(), capacity);
    // The result is the text up to the NUL the call wrote, at most capacity bytes; for example
    // capacity 2 after "a" was written holds 'a', NUL, 'x' and gives "a".
    return std::string(buffer.data(), strnlen(buffer.data(), capacity));
}

}  // namespace

// ---- Clipboard ---------------------------------------------------------------------------------

TEST(OsClipboard, ReadsBackWithoutCuttingASequence) {
    const char text[] = "a\xC3\xA9\xE2\x82\xAC";  // a, e acute, euro sign: 1 + 2 + 3 bytes
    ASSERT_TRUE(os_clipboard_set_text(text, 6));
    // The read keeps room for a NUL, so capacity c leaves c - 1 bytes, and the text is cut only at
    // the end of a whole sequence: capacity 4 leaves 3 bytes, exactly "a" plus the 2-byte
    // sequence; capacity 6 leaves 5, too few for the 3-byte sign, so 3 bytes again; capacity 7
    // fits all 6.
    struct Case { u32 capacity; u32 written; const char* expected; } cases[] = {
        {1, 0, ""},
        {2, 1, "a"},
        {3, 1, "a"},
        {4, 3, "a\xC3\xA9"},
        {6, 3, "a\xC3\xA9"},
        {7, 6, text},
        {64, 6, text},
    };
    for (const Case& c : cases) {
        // Starts at 99 so a call that never stores a count shows as a mismatch instead of passing
        // by chance.
        u32 written = 99;
        std::string got = get_clipboard(c.capacity, &written);
        EXPECT_EQ(written, c.written) << "capacity " << c.capacity;
        EXPECT_EQ(got, c.expected) << "capacity " << c.capacity;
    }
}

TEST(OsClipboard, NullBufferAndZeroCapacityReadNothing) {
    ASSERT_TRUE(os_clipboard_set_text("abc", 3));
    char buffer[4] = {'q', 'q', 'q', 0};
    // A null buffer reads nothing even when the capacity claims room for ten bytes.
    EXPECT_EQ(os_clipboard_get_text(nullptr, 10), 0u);
    EXPECT_EQ(os_clipboard_get_text(buffer, 0), 0u);
    EXPECT_EQ(buffer[0], 'q');  // capacity 0: nothing may be written
}

TEST(OsClipboard, StoresTextAsAUtf16RoundTripWouldLeaveIt) {
    struct Case { std::string in; std::string out; } cases[] = {
        {"plain", "plain"},
        {"", ""},
        {std::string("ab\0cd", 5), "ab"},                   // ends at the first NUL
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},                  // invalid byte: U+FFFD
        {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},            // cut sequence: one U+FFFD per byte
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},            // outside the BMP: kept
    };
    for (const Case& c : cases) {
        // Each case replaces the clipboard and reads it back with a buffer large enough for every
        // expected output.
        ASSERT_TRUE(os_clipboard_set_text(c.in.data(), (u32)c.in.size()));
        u32 written = 0;
        EXPECT_EQ(get_clipboard(64, &written), c.out);
        // The count is the byte length of the converted text, not of the input: the 3-byte "a\xFF"
        // "b" comes back as 5 bytes.
        EXPECT_EQ(written, c.out.size());
    }
    // A null text is refused even with a nonzero length.
    EXPECT_FALSE(os_clipboard_set_text(nullptr, 3));
}

TEST(OsClipboard, ReadersSeeWholeTextsWhileAnotherThreadReplacesThem) {
    const std::string a(5000, 'a'), b(3000, 'b');
    ASSERT_TRUE(os_clipboard_set_text(a.data(), (u32)a.size()));
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            // 8192 bytes hold either text whole, so a correct read is never cut and any mix of 'a'
            // and 'b' or any shortened text counts as bad.
            std::vector<char> buffer(8192);
            while (!stop) {
                u32 n = os_clipboard_get_text(buffer.data(), (u32)buffer.size());
                // Built from the returned count, so a read that reports a shorter length also
                // fails the comparison.
                std::string got(buffer.data(), n);
                if (got != a && got != b) bad++;
            }
        });
    for (int i = 0; i < 2000; ++i) {
        // Writes alternate b, a, b, ... so each write replaces a text with the other one and a
        // torn read would contain both letters.
        const std::string& t = (i & 1) ? a : b;
        ASSERT_TRUE(os_clipboard_set_text(t.data(), (u32)t.size()));
    }
    // Set only after all 2000 writes, so the readers overlap the whole run; they are joined before
    // bad is checked.
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
}

// ---- Dynamic libraries -------------------------------------------------------------------------

namespace {

// The folder that holds the running executable, read from the /proc/self/exe link; it is the only
// folder the loader accepts paths below.
fs::path exe_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// The zstd library this test binary is linked with: a real library to copy where the test wants it.
fs::path zstd_library_file() {
    Dl_info info = {};
    // dladdr maps the address of a linked zstd function to the file that holds it; a failure is
    // recorded but the test goes on.
    EXPECT_NE(dladdr((void*)&ZSTD_versionNumber, &info), 0);
    // Resolves links so the copy made below is of the real library file and not of a symbolic
    // link.
    return fs::canonical(info.dli_fname);
}

// A copy of the zstd library under a name of the test's own, removed at the end.
struct LibraryCopy {
    fs::path path;
    LibraryCopy(const fs::path& dir, const std::string& name) : path(dir / name) {
        // overwrite_existing keeps an existing file of the same name from making the copy fail.
        fs::copy_file(zstd_library_file(), path, fs::copy_options::overwrite_existing);
    }
    ~LibraryCopy() { fs::remove(path); }
};

// The process id in the name keeps test processes running at the same time from sharing one copy.
std::string unique_name(const char* stem) { return std::string(stem) + "_" + std::to_string(getpid()) + ".so"; }

}  // namespace

TEST(OsDynlib, LoadsFromTheExecutablesFolderByFileName) {
    LibraryCopy copy(exe_dir(), unique_name("kx_test_dynlib"));
    LogCapture log;
    // A bare file name is looked up in the executable's folder, where the copy was just placed.
    OsDynlib* lib = os_dynlib_load(copy.path.filename().c_str());
    ASSERT_NE(lib, nullptr);
    typedef unsigned (*VersionFn)(void);
    VersionFn version = (VersionFn)os_dynlib_symbol(lib, "ZSTD_versionNumber");
    ASSERT_NE(version, nullptr);
    // Equal to the linked library's version, which shows the symbol from the loaded copy was found
    // and called.
    EXPECT_EQ(version(), ZSTD_versionNumber());
    EXPECT_EQ(os_dynlib_symbol(lib, "kx_no_such_symbol"), nullptr);
    os_dynlib_unload(lib);
    // A successful load, lookup and unload log nothing.
    EXPECT_EQ(log.count, 0u);
}

TEST(OsDynlib, NeverSearchesTheWorkingDirectoryOrTheLoaderPath) {
    TempDir dir;
    std::string name = unique_name("kx_test_cwd_dynlib");
    LibraryCopy copy(dir.path, name);
    fs::path old_cwd = fs::current_path();
    // The copy now sits in the working directory, so a load that searched it would succeed; every
    // case must return null instead.
    fs::current_path(dir.path);
    // The real library's own file name, which the system loader would find through its search
    // path.
    std::string system_name = zstd_library_file().filename().string();  // found by the loader's search
    struct Case { std::string name; bool refused; } cases[] = {
        {name, false},                               // only in the working directory
        {"./" + name, true},
        {(dir.path / name).string(), true},          // a full path elsewhere
        {system_name, false},                        // on the loader's search path only
        {"libzstd.so.1", false},
        {"../" + exe_dir().filename().string() + "/" + name, true},
        {"sub\\" + name, false},                    // a subfolder that does not exist
        {".", true},
        {"..", true},
        {"", true},
    };
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_EQ(os_dynlib_load(c.name.c_str()), nullptr) << c.name;
        if (c.refused)
            EXPECT_TRUE(log.has("os", "os_dynlib_load: refused '" + c.name + "': only a path below the executable's folder is loaded"))
                << c.name;
        else
            EXPECT_TRUE(log.count == 1 && std::string(log.messages[0]).rfind("os_dynlib_load failed. Error code ", 0) == 0) << c.name;
    }
    // Puts back the working directory so later tests resolve relative paths as before.
    fs::current_path(old_cwd);
}

TEST(OsDynlib, LoadsARelativePathBelowTheExecutablesFolder) {
    // A subfolder of the executable's folder, named with the process id so parallel runs do not
    // collide.
    const std::string sub = "kx_test_dynlib_dir_" + std::to_string(getpid());
    fs::create_directory(exe_dir() / sub);
    const std::string name = "lib.so";
    {
        // The inner block removes the copy before the folder is removed below, since fs::remove
        // deletes only an empty folder.
        LibraryCopy copy(exe_dir() / sub, name);
        // Both separators must load the file, so a backslash counts as a path separator.
        for (const std::string& path : {sub + "/" + name, sub + "\\" + name}) {
            LogCapture log;
            OsDynlib* lib = os_dynlib_load(path.c_str());
            EXPECT_NE(lib, nullptr) << path;
            EXPECT_NE(os_dynlib_symbol(lib, "ZSTD_versionNumber"), nullptr) << path;
            os_dynlib_unload(lib);
            EXPECT_EQ(log.count, 0u) << path;
        }
        // Every one of these names the same file (or one beside it) through a way out of the
        // folder tree or an empty, "." or ".." part.
        const std::string refused[] = {
            sub + "/../" + sub + "/" + name,
            sub + "/./" + name,
            sub + "//" + name,
            sub + "\\\\" + name,
            "/" + sub + "/" + name,
            "\\" + sub + "\\" + name,
            sub + "/",
            sub + "/" + name + "/",
            (exe_dir() / sub / name).string(),
        };
        for (const std::string& path : refused) {
            LogCapture log;
            EXPECT_EQ(os_dynlib_load(path.c_str()), nullptr) << path;
            EXPECT_TRUE(log.has("os", "os_dynlib_load: refused '" + path + "': only a path below the executable's folder is loaded"))
                << path;
        }
    }
    // The folder is empty by now because the library copy went out of scope with its block.
    fs::remove(exe_dir() / sub);
}

TEST(OsDynlib, NullHandlesAreHarmless) {
    EXPECT_EQ(os_dynlib_symbol(nullptr, "anything"), nullptr);
    os_dynlib_unload(nullptr);
    // The capture starts after the null-handle calls, so the count checks only that a null name to
    // os_dynlib_load logs exactly one line.
    LogCapture log;
    EXPECT_EQ(os_dynlib_load(nullptr), nullptr);
    EXPECT_EQ(log.count, 1u);
}

// ---- Environment -------------------------------------------------------------------------------

TEST(OsEnv, ValueFitsOnlyWithItsNul) {
    // The variables are set and cleared here so the cases do not depend on the inherited
    // environment.
    setenv("KX_TEST_ENV_FIVE", "12345", 1);
    setenv("KX_TEST_ENV_EMPTY", "", 1);
    unsetenv("KX_TEST_ENV_MISSING");
    // A value is copied only when its length plus the NUL fits: "12345" needs 6 bytes, so capacity
    // 6 returns 5 and capacity 5 returns 0 with an empty string; an empty value and a missing one
    // both return 0.
    struct Case { const char* name; u32 capacity; u32 result; const char* text; } cases[] = {
        {"KX_TEST_ENV_FIVE", 64, 5, "12345"},
        {"KX_TEST_ENV_FIVE", 6, 5, "12345"},
        {"KX_TEST_ENV_FIVE", 5, 0, ""},  // exactly capacity bytes: no room for the NUL
        {"KX_TEST_ENV_FIVE", 1, 0, ""},
        {"KX_TEST_ENV_EMPTY", 64, 0, ""},
        {"KX_TEST_ENV_MISSING", 64, 0, ""},
    };
    for (const Case& c : cases) {
        char buffer[64];
        // Filling with 'x' means EXPECT_STREQ passes only if the call wrote a NUL, on failure as
        // well.
        memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(os_get_env(c.name, buffer, c.capacity), c.result) << c.name << " " << c.capacity;
        EXPECT_STREQ(buffer, c.text) << c.name << " " << c.capacity;
    }
    char untouched = 'x';
    // With capacity 0 not even the NUL may be written, checked with a single sentinel byte.
    EXPECT_EQ(os_get_env("KX_TEST_ENV_FIVE", &untouched, 0), 0u);
    EXPECT_EQ(untouched, 'x');
    unsetenv("KX_TEST_ENV_FIVE");
    unsetenv("KX_TEST_ENV_EMPTY");
}

// ---- Console control ---------------------------------------------------------------------------

namespace {

// Shared between the callback's thread and the test thread, hence atomics; the count tells the
// test a call has finished.
std::atomic<u32> g_ctrl_calls{0};
std::atomic<u32> g_ctrl_last{99};
std::atomic<u64> g_ctrl_thread{0};

// Stores the type and thread before bumping the count, so once wait_for_calls sees the count, the
// other two already hold this call's values under the default sequentially consistent ordering.
void record_ctrl(u32 type) {
    g_ctrl_last = type;
    g_ctrl_thread = os_thread_id();
    LOG_INFO("test", "console control %", fa_u32(type));  // legal: not in signal context
    g_ctrl_calls++;
}

bool wait_for_calls(u32 n) {
    // Polls up to 500 times at 10 ms, about 5 seconds, and reports whether at least n calls have
    // arrived.
    for (int i = 0; i < 500 && g_ctrl_calls.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return g_ctrl_calls.load() >= n;
}

}  // namespace

TEST(OsConsoleCtrl, InterruptAndStopRequestReachTheCallbackOnItsOwnThread) {
    g_ctrl_calls = 0;
    ASSERT_TRUE(os_set_console_ctrl_handler(record_ctrl));
    // SIGINT maps to OS_CONSOLE_CTRL_C and SIGTERM to OS_CONSOLE_CTRL_BREAK; SIGINT is raised
    // twice to show the callback stays installed after a delivery.
    struct Case { int signal; u32 type; } cases[] = {{SIGINT, OS_CONSOLE_CTRL_C}, {SIGTERM, OS_CONSOLE_CTRL_BREAK}, {SIGINT, OS_CONSOLE_CTRL_C}};
    u32 expected = 0;
    for (const Case& c : cases) {
        ASSERT_EQ(raise(c.signal), 0);
        ASSERT_TRUE(wait_for_calls(++expected)) << c.signal;
        EXPECT_EQ(g_ctrl_last.load(), c.type) << c.signal;
        // The callback must run on a thread other than the one that raised the signal.
        EXPECT_NE(g_ctrl_thread.load(), os_thread_id());
    }
    // A null callback removes the handling so later tests see the signals' earlier behaviour.
    EXPECT_TRUE(os_set_console_ctrl_handler(nullptr));
}

TEST(OsConsoleCtrlDeathTest, ClosingTheTerminalKeepsItsDefaultEffect) {
    // The threadsafe style starts the child by running the test binary again instead of forking
    // this process with its threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // SIGHUP must still kill the child with its default action; the sleep gives any delayed
    // handling time to run, and reaching _exit(0) would fail the expectation.
    EXPECT_EXIT(
        {
            os_set_console_ctrl_handler(record_ctrl);
            raise(SIGHUP);
            sleep(5);
            _exit(0);
        },
        testing::KilledBySignal(SIGHUP), "");
}

TEST(OsConsoleCtrlDeathTest, WithoutACallbackTheSignalsTakeTheirEarlierHandling) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // After a callback is installed and then removed, SIGINT and SIGTERM must each kill the child,
    // so removal restores the handling in place before installation.
    for (int sig : {SIGINT, SIGTERM}) {
        EXPECT_EXIT(
            {
                os_set_console_ctrl_handler(record_ctrl);
                os_set_console_ctrl_handler(nullptr);
                raise(sig);
                sleep(5);
                _exit(0);
            },
            testing::KilledBySignal(sig), "");
    }
}

// ---- Refresh rate ------------------------------------------------------------------------------

namespace {

// A base EDID block whose first detailed timing has the given clock (10 kHz units) and totals.
std::vector<u8> make_edid(u32 clock_10khz, u32 h_active, u32 h_blank, u32 v_active, u32 v_blank) {
    // A 128-byte base block with the fixed 8-byte header, version bytes and the first detailed
    // timing at offset 54; only the low 16 bits of the clock are stored.
    std::vector<u8> e(128, 0);
    const u8 header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    memcpy(e.data(), header, 8);
    e[18] = 1;  // version 1.4
    e[19] = 4;
    u8* t = e.data() + 54;
    // The pixel clock is little-endian in 10 kHz units: 14850 is 148.5 MHz.
    t[0] = (u8)clock_10khz;
    t[1] = (u8)(clock_10khz >> 8);
    t[2] = (u8)h_active;
    t[3] = (u8)h_blank;
    // The high 4 bits of active and blanking share one byte: 1920 is 0x780 and 280 is 0x118, so
    // t[2] = 0x80, t[3] = 0x18 and t[4] = (7 << 4) | 1 = 0x71.
    t[4] = (u8)((h_active >> 8) << 4 | (h_blank >> 8));
    t[5] = (u8)v_active;
    t[6] = (u8)v_blank;
    t[7] = (u8)((v_active >> 8) << 4 | (v_blank >> 8));
    u8 sum = 0;
    for (int i = 0; i < 127; ++i) sum = (u8)(sum + e[i]);
    // Makes all 128 bytes sum to 0 modulo 256; when the sum is already 0, the u8 cast turns 256
    // into 0.
    e[127] = (u8)(256 - sum);
    return e;
}

}  // namespace

TEST(OsRefreshRate, FromThePreferredTimingOfAnEdid) {
    // Rate is clock over total pixels: 148,500,000 / ((1920 + 280) * (1080 + 45)) = 148,500,000 /
    // 2,475,000 = 60 Hz.
    std::vector<u8> bad_sum = make_edid(14850, 1920, 280, 1080, 45);
    // Flipping one bit breaks the checksum without touching the timing.
    bad_sum[100] ^= 1;
    std::vector<u8> bad_header = make_edid(14850, 1920, 280, 1080, 45);
    bad_header[0] = 1;
    struct Case { const char* what; std::vector<u8> edid; u32 size; f32 hz; } cases[] = {
        {"1080p60", make_edid(14850, 1920, 280, 1080, 45), 128, 60.0f},
        {"1080p59.94", make_edid(14835, 1920, 280, 1080, 45), 128, 59.94f},
        {"1440p, two-byte clock", make_edid(59274, 2560, 160, 1440, 89), 128, 142.52395f},
        {"with an extension block", make_edid(14850, 1920, 280, 1080, 45), 128, 60.0f},
        {"short block", make_edid(14850, 1920, 280, 1080, 45), 127, 0.0f},
        {"bad checksum", bad_sum, 128, 0.0f},
        {"bad header", bad_header, 128, 0.0f},
        {"no timing (clock 0)", make_edid(0, 1920, 280, 1080, 45), 128, 0.0f},
        {"zero totals", make_edid(14850, 0, 0, 0, 0), 128, 0.0f},
        {"1 Hz is the hardware default", make_edid(1, 100, 0, 100, 0), 128, 0.0f},
    };
    // Case 3 gets a zeroed second 128-byte block and a size of 256; its rate still comes from the
    // base block.
    cases[3].edid.resize(256, 0);
    cases[3].size = 256;
    for (const Case& c : cases) EXPECT_NEAR(os_edid_refresh_rate(c.edid.data(), c.size), c.hz, 0.001f) << c.what;
    EXPECT_EQ(os_edid_refresh_rate(nullptr, 128), 0.0f);
}

TEST(OsRefreshRate, FirstConnectedEnabledDisplayByName) {
    TempDir drm;
    // Makes one connector folder; a null status or enabled text leaves that file out, and a zero
    // clock writes an empty edid file.
    auto connector = [&](const char* name, const char* status, const char* enabled, u32 clock) {
        fs::path dir = drm.path / name;
        fs::create_directories(dir);
        if (status) write_file(dir / "status", std::string(status) + "\n");
        if (enabled) write_file(dir / "enabled", std::string(enabled) + "\n");
        std::vector<u8> edid = clock ? make_edid(clock, 1920, 280, 1080, 45) : std::vector<u8>();
        write_file(dir / "edid", std::string(edid.begin(), edid.end()));
    };
    EXPECT_EQ(os_drm_refresh_rate(drm.path.c_str()), 0.0f);  // no connector
    // A folder name with no dash after the card name is not taken as a connector.
    connector("card0", nullptr, nullptr, 0);                  // the card itself, not a connector
    connector("card0-DP-1", "disconnected", "disabled", 14850);
    connector("card0-HDMI-A-2", "connected", "disabled", 14850);
    connector("card0-eDP-1", "connected", "enabled", 0);      // no EDID
    EXPECT_EQ(os_drm_refresh_rate(drm.path.c_str()), 0.0f);
    // Twice the 60 Hz clock gives 120 Hz; a missing enabled file counts as enabled when the status
    // is connected.
    connector("card1-DP-2", "connected", nullptr, 2 * 14850);  // an older kernel: no "enabled" file
    EXPECT_NEAR(os_drm_refresh_rate(drm.path.c_str()), 120.0f, 0.001f);
    connector("card0-HDMI-A-1", "connected", "enabled", 18563);
    // card0-HDMI-A-1 sorts before card1-DP-2, so the first qualifying connector by name wins:
    // 185,630,000 / 2,475,000, about 75 Hz.
    EXPECT_NEAR(os_drm_refresh_rate(drm.path.c_str()), 185630000.0 / (2200 * 1125), 0.001);
    // A folder that does not exist gives 0.
    EXPECT_EQ(os_drm_refresh_rate((drm.path / "missing").c_str()), 0.0f);
}

TEST(OsRefreshRate, NullWindowIsUnknown) {
    EXPECT_EQ(os_monitor_refresh_rate(nullptr), 0.0f);
    int window = 0;
    // Any non-null window reads the real /sys/class/drm tree, whose result depends on the machine,
    // so only equality is checked.
    EXPECT_EQ(os_monitor_refresh_rate(&window), os_drm_refresh_rate("/sys/class/drm"));
}
