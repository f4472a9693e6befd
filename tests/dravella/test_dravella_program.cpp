// The program with the game: in run mode 0 (the stand-in window) and run mode 1 (no window, the
// stand-in GPU device) it runs frames, sends "first_frame" once, and stops on SIGINT with exit 0.
#include <signal.h>
#include <unistd.h>

#include <string>

#include "app/app_config.h"
#include "dravella_test_support.h"
#include "engine/host/kx_entry.h"
#include "os/os_window.h"

namespace {

TEST(DravellaProgram, RunsFramesInRunModesZeroAndOneUntilSigint) {
    const i32 modes[] = {0, 1};
    for (i32 mode : modes) {
        SCOPED_TRACE(mode);
        int progress[2];
        ASSERT_EQ(pipe(progress), 0);
        bool first_frame = false;
        DvChild r = dv_run_child(
            1,
            [&] {
                close(progress[0]);
                os_win_reset();
                static KxAppConfig config = {};
                config.headless = mode;
                kx_app_config = &config;
                setenv("KX_PROGRESS", std::to_string(progress[1]).c_str(), 1);
                unsetenv("KX_PROGRESS_LAYOUT");
                static char a0[] = "dravella", a1[] = "--lanes", a2[] = "2";
                static char* argv[] = {a0, a1, a2, nullptr};
                return win_main(3, argv);
            },
            [&](int pid) {
                close(progress[1]);
                char buf[512];
                size_t got = 0;
                ssize_t n;
                while (got < 104 && (n = read(progress[0], buf + got, 104 - got)) > 0) got += (size_t)n;
                first_frame = got == 104 && std::string(buf + 40) == "first_frame";
                kill(pid, SIGINT);
                while (read(progress[0], buf, sizeof buf) > 0) {
                }
                close(progress[0]);
            });
        EXPECT_EQ(r.code, 0) << r.output;
        EXPECT_TRUE(first_frame) << r.output;
        EXPECT_FALSE(r.has("assert triggered")) << r.output;
    }
}

}  // namespace
