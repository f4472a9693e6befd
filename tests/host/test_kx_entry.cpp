// The process entry: options, host settings, and a whole headless run stopped by SIGINT.
#include "engine/host/kx_entry.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/app_config.h"
#include "engine/host/kx_engine.h"
#include "host_test_support.h"
#include "os/os_window.h"

namespace {

// Holds the argument texts for as long as the host may read them.
struct Args {
    // Owns the strings argv points into; os_set_args gets argv, with a null last entry, at
    // construction.
    std::vector<std::string> texts;
    std::vector<char*> argv;
    explicit Args(std::vector<std::string> t) : texts(std::move(t)) {
        for (std::string& s : texts) argv.push_back(s.data());
        argv.push_back(nullptr);
        os_set_args((int)texts.size(), argv.data());
    }
    // Clears the host's arguments so no later read reaches these strings after they are freed.
    ~Args() { os_set_args(0, nullptr); }
};

// The cases show a flag matches only exactly and case by case, index 0 is never searched,
// os_get_arg gives the next argument or null when the flag is last, and with a repeated flag the
// first one wins.
TEST(KxEntry, HasArgAndGetArg) {
    struct Case {
        std::vector<std::string> args;
        const char* flag;
        bool has;
        const char* value;  // os_get_arg, null: none
    } cases[] = {
        {{"game", "--headless"}, "--headless", true, nullptr},
        {{"game", "--record", "--headless"}, "--headless", true, nullptr},
        {{"game", "--record"}, "--record", true, nullptr},
        {{"game", "--lanes", "3"}, "--lanes", true, "3"},
        {{"game", "--lanes"}, "--lanes", true, nullptr},
        {{"--lanes", "5"}, "--lanes", false, nullptr},  // index 0 is the program
        {{"game", "--Headless"}, "--headless", false, nullptr},
        {{"game", "--lanes", "2", "--lanes", "4"}, "--lanes", true, "2"},
    };
    for (const Case& c : cases) {
        Args a(c.args);
        EXPECT_EQ(os_has_arg(c.flag), (b32)c.has) << c.args.size() << " " << c.flag;
        const char* v = os_get_arg(c.flag);
        if (c.value) {
            ASSERT_NE(v, nullptr);
            EXPECT_STREQ(v, c.value);
        } else {
            EXPECT_EQ(v, nullptr);
        }
    }
}

TEST(KxEntry, SettingsFollowTheOptionsThenTheConfiguration) {
    const KxAppConfig* saved = kx_app_config;
    struct Case {
        std::vector<std::string> args;
        const char* title;
        i32 config_width, config_vsync, config_headless;
        f32 config_frame_ms;
        const char* headless_arg;
        i32 run_mode;
        f32 frame_ms;
        u32 vsync;
        i32 width;
    } cases[] = {
        {{"game"}, nullptr, 0, 0, 0, 0.0f, nullptr, 0, 0.0f, 1, 1280},
        {{"game", "--record", "--headless"}, nullptr, 0, 0, 0, 0.0f, nullptr, 2, 100.0f, 1, 1280},
        {{"game"}, "T", 640, 2, 1, 0.0f, nullptr, 1, 100.0f, 0, 640},
        {{"game", "--nogpu"}, nullptr, 0, 1, 0, 5.0f, "--nogpu", 2, 5.0f, 1, 1280},
        {{"game"}, nullptr, -5, 0, 0, 0.0f, "--nogpu", 0, 0.0f, 1, 1280},
    };
    // Expected settings: no options and no configuration give run mode 0, vsync 1, 1280 x 720 and
    // the title "KX"; "--record --headless" gives run mode 2 at 100 ms; a configured headless 1
    // gives run mode 1 at 100 ms with vsync 0 and width 640; the configured headless_arg on the
    // command line gives run mode 2 with the configured 5 ms; a width of -5 falls back to 1280;
    // headless is set for any run mode other than 0.
    for (const Case& c : cases) {
        Args a(c.args);
        KxAppConfig config = {};
        config.title = c.title;
        config.width = c.config_width;
        config.vsync = c.config_vsync;
        config.headless = c.config_headless;
        config.headless_frame_ms = c.config_frame_ms;
        config.headless_arg = c.headless_arg;
        kx_app_config = &config;
        KxHostSettings s;
        kx_host_settings_make(&s);
        EXPECT_EQ(s.run_mode, c.run_mode);
        EXPECT_EQ(s.headless, (b32)(c.run_mode != 0));
        EXPECT_EQ(s.frame_ms, c.frame_ms);
        EXPECT_EQ(s.vsync, c.vsync);
        EXPECT_EQ(s.width, c.width);
        EXPECT_EQ(s.height, 720);
        EXPECT_STREQ(s.title, c.title ? c.title : "KX");
    }
    // The test runs in the test process, so the global configuration pointer is put back.
    kx_app_config = saved;
}

TEST(KxEntry, OptionScanStoresValuesAndNeverReadsAValueAsAnOption) {
    struct Case {
        std::vector<std::string> args;
        const char* record;
        const char* replay;
        u32 replay_then_quit;
        u32 screenshot_frame;
    } cases[] = {
        {{"game", "--record"}, nullptr, nullptr, 0, 0},
        {{"game", "--record", "--headless"}, "--headless", nullptr, 0, 0},
        {{"game", "--replay", "r.bin", "--replay-then-quit", "--screenshot"}, nullptr, "r.bin", 1, 60},
        {{"game", "--commands", "--record", "x", "--screenshot-full"}, nullptr, nullptr, 0, 60},
        {{"game", "--replay", "--replay-then-quit"}, nullptr, "--replay-then-quit", 0, 0},
    };
    KxHostState* host = kx_host_state();
    for (const Case& c : cases) {
        // Cleared before each case so every case starts with no paths or flags set.
        host->record_path = host->replay_path = nullptr;
        host->replay_then_quit = host->screenshot_cmdline = host->screenshot_frame = 0;
        Args a(c.args);
        // A value is taken whole even if it starts with "--" and is not scanned again:
        // "--commands" swallows "--record", and "--replay" swallows "--replay-then-quit", which
        // then stays 0; either screenshot option sets frame 60 and the command-line flag.
        kx_scan_options();
        EXPECT_STREQ(host->record_path ? host->record_path : "(null)", c.record ? c.record : "(null)");
        EXPECT_STREQ(host->replay_path ? host->replay_path : "(null)", c.replay ? c.replay : "(null)");
        EXPECT_EQ(host->replay_then_quit, c.replay_then_quit);
        EXPECT_EQ(host->screenshot_frame, c.screenshot_frame);
        EXPECT_EQ(host->screenshot_cmdline, c.screenshot_frame ? 1u : 0u);
    }
    host->record_path = host->replay_path = nullptr;
    host->replay_then_quit = host->screenshot_cmdline = host->screenshot_frame = 0;
}

TEST(KxEntry, HeadlessRunSendsFirstFrameOnceAndStopsOnSigint) {
    int progress[2];
    ASSERT_EQ(pipe(progress), 0);
    std::vector<u8> first;
    std::vector<u8> rest;
    ChildResult r = run_child(
        1,
        [&] {
            // The child closes the read end and the parent the write end, so the parent's reads
            // see end of file once the child exits.
            close(progress[0]);
            // KX_PROGRESS names the descriptor the child writes its progress records to.
            setenv("KX_PROGRESS", std::to_string(progress[1]).c_str(), 1);
            unsetenv("KX_PROGRESS_LAYOUT");
            static char a0[] = "dravella", a1[] = "--headless", a2[] = "--lanes", a3[] = "2";
            static char* argv[] = {a0, a1, a2, a3, nullptr};
            return win_main(4, argv);
        },
        [&](int pid) {
            close(progress[1]);
            u8 buf[512];
            // Reads until the whole 104-byte first record has arrived, or until end of file or an
            // error.
            while (first.size() < 104) {
                ssize_t n = read(progress[0], buf, 104 - first.size());
                if (n <= 0) break;
                first.insert(first.end(), buf, buf + n);
            }
            // SIGINT after the first record; the drain then runs until the child exits, and
            // anything read shows the record was sent again.
            kill(pid, SIGINT);
            ssize_t n;
            while ((n = read(progress[0], buf, sizeof buf)) > 0) rest.insert(rest.end(), buf, buf + n);
            close(progress[0]);
        });
    EXPECT_EQ(r.code, 0) << r.output;
    ASSERT_EQ(first.size(), 104u) << r.output;
    EXPECT_EQ(first[0], 0x02);
    EXPECT_EQ(first[4], 6);
    EXPECT_EQ(std::string((const char*)first.data() + 40), "first_frame");
    EXPECT_TRUE(rest.empty());  // sent once, never again
    EXPECT_TRUE(r.has("Starting with 2 lanes of 2 threads")) << r.output;
}

TEST(KxEntry, WindowedRunStopsOnSigintWithThePlacementSaved) {
    int progress[2], where[2];
    ASSERT_EQ(pipe(progress), 0);
    ASSERT_EQ(pipe(where), 0);
    std::string folder;
    bool first_frame = false;
    long dat_size = -1;
    ChildResult r = run_child(
        1,
        [&] {
            close(progress[0]);
            close(where[0]);
            // The child sends LOCALAPPDATA to the parent, which looks for the saved window
            // placement under it.
            const char* appdata = getenv("LOCALAPPDATA");
            CHILD_CHECK(appdata && write(where[1], appdata, strlen(appdata)) == (ssize_t)strlen(appdata));
            close(where[1]);
            os_win_reset();  // earlier tests of this process may have made the window
            setenv("KX_PROGRESS", std::to_string(progress[1]).c_str(), 1);
            unsetenv("KX_PROGRESS_LAYOUT");
            static char a0[] = "dravella", a1[] = "--lanes", a2[] = "1";
            static char* argv[] = {a0, a1, a2, nullptr};
            return win_main(3, argv);
        },
        [&](int pid) {
            close(progress[1]);
            close(where[1]);
            char buf[512];
            ssize_t n;
            while ((n = read(where[0], buf, sizeof buf)) > 0) folder.append(buf, (size_t)n);
            close(where[0]);
            size_t got = 0;
            while (got < 104 && (n = read(progress[0], buf, 104 - got)) > 0) got += (size_t)n;
            first_frame = got == 104;
            kill(pid, SIGINT);
            while (read(progress[0], buf, sizeof buf) > 0) {
            }
            close(progress[0]);
            siginfo_t info;
            // WNOWAIT waits for the exit but leaves the child to be reaped by run_child, so the
            // file is checked only after the child has ended.
            waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT);
            struct stat st;
            // The saved placement must exist under test_host and hold 64 bytes.
            if (stat((folder + "/test_host/window.dat").c_str(), &st) == 0) dat_size = (long)st.st_size;
        });
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_TRUE(first_frame) << r.output;
    EXPECT_EQ(dat_size, 64) << r.output;
    EXPECT_TRUE(r.has("keyboard: layout read, 0 shortcut labels on other keys")) << r.output;
}

}  // namespace
