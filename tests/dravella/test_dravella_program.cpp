// The program with the game: in run mode 0 (the stand-in window) and run mode 1 (no window, the
// stand-in GPU device) it runs frames, sends "first_frame" once, and stops on SIGINT with exit 0;
// its start-up and shutdown leave no device object and no leak behind.
#include <signal.h>
#include <unistd.h>

#include <string>

#include "app/app_config.h"
#include "dravella/dv_circuits.h"
#include "dravella/dv_world.h"
#include "dravella_test_support.h"
#include "dv_world_fixture.h"
#include "engine/gpu/gpu_device.h"
#include "engine/host/kx_engine.h"
#include "engine/host/kx_entry.h"
#include "os/os.h"
#include "os/os_window.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KX_TEST_LSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KX_TEST_LSAN 1
#endif
#ifdef KX_TEST_LSAN
#include <sanitizer/lsan_interface.h>
// fontconfig keeps a few hundred bytes of its lazily loaded configuration that it never frees
// (the system fonts' first lookup loads it); only the project's own memory is checked.
extern "C" const char* __lsan_default_suppressions(void) { return "leak:libfontconfig.so\n"; }
#endif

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

// The program's own start-up in run mode 1 over the stand-in device (the build folder's data,
// world 0 and the attract race behind the title), 600 frames of it, then its shutdown: the game's
// world and the renderer give everything back, so the device reports no live object and
// LeakSanitizer finds nothing.
// It runs in a process of its own, started from this program afresh: the stand-in device's count of
// live objects and the leak check cover the whole process, so what earlier cases of this binary
// left behind must not be there.
int start_up_six_hundred_frames_and_shut_down() {
    DV_CHECK(chdir(dv_exe_folder().c_str()) == 0);
    static char a0[] = "dravella", a1[] = "--lanes", a2[] = "2";
    static char* argv[] = {a0, a1, a2, nullptr};
    os_set_args(3, argv);
    unsetenv("KX_LANES");
    static KxAppConfig config = {};
    config.headless = 1;
    kx_app_config = &config;
    d3d12_shim_reset();
    d3d12_shim_set_present_wait(0);
    KxHostSettings settings;
    kx_host_settings_make(&settings);
    DV_CHECK(settings.run_mode == 1);
    KxInitDesc desc = {};
    desc.width = settings.width;
    desc.height = settings.height;
    desc.dpi_scale = 1.0f;
    desc.vsync = settings.vsync;
    desc.temp_arena_size = 1u << 29;
    desc.headless = settings.run_mode;
    DV_CHECK(kx_init(&desc));
    const u64 start = os_now_ns();
    for (u32 f = 0; f < 600; ++f) kx_frame(1.0f / 60.0f);
    printf("600 frames in %.1f s\n", (double)os_time_diff_ns(os_now_ns(), start) * 1e-9);
    fflush(stdout);
    // Without a window the final image and the overlay draw into the swap chain's stand-in:
    // the device found nothing wrong with any frame.
    if (d3d12_shim_error_count() != 0) {
        fprintf(stderr, "device errors in the frames: %u, the first: %s\n", d3d12_shim_error_count(), d3d12_shim_error(0));
        return 93;
    }
    DV_CHECK(dv_get<DvCircuits>("DvCircuits")->current == 0);
    DV_CHECK(dv_get<DvWorldLoad>("DvWorldLoad")->stage == 6);
    DV_CHECK(d3d12_shim_live_objects() > 0);
    DV_CHECK(kx_shutdown() == 0);
    DV_CHECK(gpu_device() == nullptr);
    if (d3d12_shim_live_objects() != 0) {
        fprintf(stderr, "live device objects after shutdown: %u\n", d3d12_shim_live_objects());
        return 91;
    }
#ifdef KX_TEST_LSAN
    if (__lsan_do_recoverable_leak_check() != 0) return 92;
#endif
    return 0;
}

TEST(DravellaProgram, DISABLED_StartUpSixHundredFramesInAFreshProcess) {
    const int code = start_up_six_hundred_frames_and_shut_down();
    fflush(stdout);
    fflush(stderr);
    _exit(code);
}

TEST(DravellaProgram, StartUpSixHundredFramesAndShutdownLeaveNothingBehind) {
    DvChild r = dv_run_child(2, [] {
        static char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return 94;
        self[n] = 0;
        // The new process runs the one case its filter names, whatever slice of the cases ctest
        // gave this one.
        unsetenv("GTEST_TOTAL_SHARDS");
        unsetenv("GTEST_SHARD_INDEX");
        execl(self, self, "--gtest_also_run_disabled_tests",
              "--gtest_filter=DravellaProgram.DISABLED_StartUpSixHundredFramesInAFreshProcess", "--gtest_brief=1",
              (char*)nullptr);
        return 95;
    });
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_TRUE(r.has("600 frames in ")) << r.output;
    EXPECT_FALSE(r.has("releasing")) << r.output;
}

}  // namespace
