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

// Between headless frames of 30 ms the main lane sleeps; halfway between two frames the other lanes
// are found asleep until the host's next frame, not waiting at the frame-start barrier (whose wait
// spins first), and the shutdown that follows wakes them to leave. A sample counts only when the
// frame it follows ended on every lane and no new one began while it was taken, so that a busy
// machine delaying the sampler or the lanes makes fewer samples, not wrong ones.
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
        kx_set_lane_teams(KX_LANE_TEAMS_ALL);  // every lane runs every frame, as the samples need
        std::thread sampler([] {
            TestGame& g = test_game();
            const char* const asleep_label = "the host's next frame";
            const char* const start_label = "the frame-start barrier after the host began the frame";
            u32 asleep[3] = {}, at_start[3] = {}, samples = 0;
            u32 seen = 2;  // the lanes learn from the first gap that gaps are long
            for (u32 tries = 0; tries < 40 && samples < 6; ++tries) {
                while (g.frame_calls[0] <= seen) usleep(500);
                seen = g.frame_calls[0];
                usleep(15000);
                const bool ended = kx_host_state()->frames_done == seen && g.frame_calls[1] == seen && g.frame_calls[2] == seen;
                const char* labels[3] = {};
                for (u32 slot = 1; slot < 3; ++slot)
                    labels[slot] = __atomic_load_n(&tctx_watch_record(slot)->wait_label, __ATOMIC_RELAXED);
                if (!ended || g.frame_calls[0] != seen) continue;
                ++samples;
                for (u32 slot = 1; slot < 3; ++slot) {
                    if (labels[slot] && strcmp(labels[slot], asleep_label) == 0) ++asleep[slot];
                    if (labels[slot] && strcmp(labels[slot], start_label) == 0) ++at_start[slot];
                }
            }
            fprintf(stderr, "of %u samples, lanes asleep in %u and %u, at the frame-start barrier in %u and %u\n",
                    samples, asleep[1], asleep[2], at_start[1], at_start[2]);
            for (u32 slot = 1; slot < 3; ++slot) CHILD_CHECK(asleep[slot] >= 1 && asleep[slot] > at_start[slot]);
            kx_console_ctrl_quit(0);
        });
        KxHostSettings settings = {};
        settings.headless = 1;
        settings.frame_ms = 30.0f;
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
