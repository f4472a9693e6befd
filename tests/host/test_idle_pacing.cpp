// An engine with nothing to draw: a windowed run is paced by the stand-in display's refresh and
// spends its time asleep, and lanes that wait for a frame far off sleep until the host begins it.
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <thread>

#include "engine/host/kx_engine.h"
#include "engine/host/kx_entry.h"
#include "host_test_support.h"
#include "lib/thread_context.h"
#include "os/os.h"
#include "os/os_window.h"

namespace {

u64 process_cpu_ns(void) {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (u64)ts.tv_sec * 1000000000ull + (u64)ts.tv_nsec;
}

// The whole program's loop (win_main with the stand-in window) whose game draws nothing: the
// frames take the display's refresh (60 Hz) and the process is mostly asleep. Unpaced, the frames
// took microseconds and a core stayed busy.
TEST(IdlePacing, AWindowWithNothingDrawnRunsAtTheRefreshAndSleeps) {
    const u32 cpus = test_cpus_available() >= 2 ? 2 : 1;
    ChildResult r = run_child(cpus, [] {
        os_win_reset();
        static const u32 WARM_UP = 4, MEASURED = 24;
        static u64 wall0, cpu0;
        test_game().on_frame = [](KxApp* app, u32 lane) {
            if (lane != 0) return;
            if (app->frame == WARM_UP) {
                wall0 = os_now_ns();
                cpu0 = process_cpu_ns();
            } else if (app->frame == WARM_UP + MEASURED) {
                const f64 wall_ms = (f64)(os_now_ns() - wall0) * 1e-6;
                const f64 cpu_ms = (f64)(process_cpu_ns() - cpu0) * 1e-6;
                fprintf(stderr, "idle window: %.2f ms a frame, process cpu %.1f %% of the wall time\n",
                        wall_ms / MEASURED, 100.0 * cpu_ms / wall_ms);
                // A 60 Hz refresh is 16.7 ms; the upper bound only keeps a stalled run from passing.
                CHILD_CHECK(wall_ms / MEASURED > 16.0 && wall_ms / MEASURED < 60.0);
                // Generous for sanitizers on a loaded machine; a spinning loop takes the whole core.
                CHILD_CHECK(cpu_ms < 0.25 * wall_ms);
                kx_console_ctrl_quit(0);
            }
        };
        static char a0[] = "dravella", a1[] = "--lanes", a2[] = "2";
        static char* argv[] = {a0, a1, a2, nullptr};
        return win_main(3, argv);
    });
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_TRUE(r.has("idle window: ")) << r.output;
}

// Between headless frames of 20 ms the main lane sleeps; the other lanes are found asleep until
// the host's next frame (not waiting at the frame-start barrier, whose wait spins first), and the
// shutdown that follows wakes them to leave.
TEST(IdlePacing, LanesSleepUntilTheHostsNextFrameAndShutdownWakesThem) {
    ChildResult r = run_child(2, [] {
        static char a0[] = "game", a1[] = "--lanes", a2[] = "3";
        static char* argv[] = {a0, a1, a2, nullptr};
        os_set_args(3, argv);
        KxInitDesc desc = {};
        desc.width = 1280;
        desc.height = 720;
        desc.dpi_scale = 1.0f;
        desc.headless = 2;
        desc.temp_arena_size = 1 << 20;
        CHILD_CHECK(kx_init(&desc));
        std::thread sampler([] {
            while (test_game().frame_calls[0] < 3) usleep(1000);
            u32 asleep[3] = {}, samples = 0;
            for (; samples < 100; ++samples) {
                for (u32 slot = 1; slot < 3; ++slot) {
                    const char* label = __atomic_load_n(&tctx_watch_record(slot)->wait_label, __ATOMIC_RELAXED);
                    if (label && strcmp(label, "the host's next frame") == 0) ++asleep[slot];
                }
                usleep(1000);
            }
            fprintf(stderr, "lanes asleep in %u and %u of %u samples\n", asleep[1], asleep[2], samples);
            // Frames take microseconds of their 20 ms: a lane is found asleep nearly always.
            CHILD_CHECK(asleep[1] > samples / 2 && asleep[2] > samples / 2);
            kx_console_ctrl_quit(0);
        });
        KxHostSettings settings = {};
        settings.headless = 1;
        settings.frame_ms = 20.0f;
        kx_main_loop(&settings);
        sampler.join();
        CHILD_CHECK(kx_shutdown() == 0);
        const u32 frames = test_game().frame_calls[0];
        CHILD_CHECK(test_game().frame_calls[1] == frames && test_game().frame_calls[2] == frames);
        CHILD_CHECK(test_game().lockstep_errors == 0);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
}

}  // namespace
