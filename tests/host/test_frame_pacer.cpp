// Frame pacing on a virtual clock: raises for misses and spilling, lowering as "lighter" or on
// trial, back-off doubling on failed trials, the level bounds, and the engine step without vsync.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/gpu/gpu_device.h"
#include "engine/host/kx_frame_pacer.h"
#include "host_test_support.h"
#include "lib/thread_context.h"
#include "os/os_window.h"
#include "test_support.h"

namespace {

// One pacer decision as the simulation saw it: the virtual time it came at, the level it set and
// its reason, with an empty string where the pacer left no reason.
struct Change {
    f64 t;
    u32 level;
    std::string reason;
};

// Presents one after another: each takes `refreshes` refreshes and the GPU reports gpu_ms.
struct PacerSim {
    KxFramePacer p;
    // Virtual milliseconds; the timing checks below measure from this start, so 10000 + 1000 is
    // the end of the warm-up second.
    f64 t = 10000.0;
    std::vector<Change> changes;
    explicit PacerSim(f64 hz) {
        frame_pacer_reset(&p);
        // A period from the rate, e.g. 1000 / 60 = 16.67 ms; every budget below is a multiple of
        // it.
        frame_pacer_set_refresh(&p, 1000.0 / hz);
    }
    // Each step advances t by refreshes × refresh_period, then reports gpu_ms and asks for a
    // decision; t stops at the first step at or past the end, so a run may overshoot by one
    // present. At 60 Hz with 2 refreshes a step is 33.33 ms, so 5000 ms is about 150 presents.
    void run(f64 duration, f32 gpu_ms, u32 refreshes) {
        const f64 end = t + duration;
        while (t < end) {
            t += refreshes * p.refresh_period;
            frame_pacer_add_gpu_ms(&p, gpu_ms);
            // The reason pointer may be null, so it is turned into "" before being stored for
            // string comparison.
            if (frame_pacer_update(&p, t, refreshes)) changes.push_back({t, p.level, p.reason ? p.reason : ""});
        }
    }
};

// 20 ms GPU frames with every present taking two 60 Hz refreshes (30 fps) must move level 1 to 2
// for "misses", and the pacer remembers the level it left.
TEST(FramePacer, MissesAt60HzRaiseToLevel2) {
    PacerSim s(60.0);
    s.run(5000.0, 20.0f, 2);
    ASSERT_GE(s.changes.size(), 1u);
    EXPECT_EQ(s.changes[0].level, 2u);
    EXPECT_EQ(s.changes[0].reason, "misses");
    EXPECT_GE(s.changes[0].t, 10000.0 + 2000.0);  // a second of warm-up, then a second at the level
    EXPECT_EQ(s.p.last_raised_from, 1u);
}

// No period is set, so even 50 ms frames spanning four refreshes must never produce a decision; a
// zero period is then kept as zero with an empty ring.
TEST(FramePacer, NoDecisionBeforeWarmUpOrWithoutAPeriod) {
    KxFramePacer p;
    frame_pacer_reset(&p);
    for (f64 t = 1.0; t < 5000.0; t += 16.0) {
        frame_pacer_add_gpu_ms(&p, 50.0f);
        EXPECT_FALSE(frame_pacer_update(&p, t, 4));
    }
    frame_pacer_set_refresh(&p, 0.0);
    EXPECT_EQ(p.refresh_period, 0.0);
    EXPECT_EQ(p.ring_count, 0u);
}

// The GPU takes (level + 0.3) refreshes, so only the next level fits. At 144 Hz (6.94 ms) levels 1
// and 2 rise to 72 and 48 fps, while level 3 would fall to 36 fps and stays. At 60 Hz level 2
// would be 30 fps, so level 1 stays.
TEST(FramePacer, SpillingNeedsTheNextLevelAbove39Fps) {
    struct Case { f64 hz; u32 level; bool rises; } cases[] = {
        {60.0, 1, false}, {144.0, 1, true}, {144.0, 2, true}, {144.0, 3, false},
    };
    for (const Case& c : cases) {
        PacerSim s(c.hz);
        s.p.level = c.level;
        // Presents never miss (each takes one refresh, so every refresh entry gets judged), but
        // the GPU needs more than the level's budget.
        const f32 gpu = (f32)(s.p.refresh_period * (c.level + 0.3));
        s.run(6000.0, gpu, 1);
        // A rise counts only if the first change is exactly one level up.
        const bool rose = !s.changes.empty() && s.changes[0].level == c.level + 1;
        EXPECT_EQ(rose, c.rises) << c.hz << " Hz level " << c.level;
        if (rose) {
            EXPECT_EQ(s.changes[0].reason, "spilling");
        }
    }
}

// At level 3 after a raise from 2, 20 ms fits level 2's 33.3 ms budget, so the pacer drops back as
// "lighter" and starts trial 1.
TEST(FramePacer, DropsBackLighterOrOnTrial) {
    {
        PacerSim s(60.0);
        s.p.level = 3;
        s.p.last_raised_from = 2;
        s.run(3000.0, 20.0f, 3);
        ASSERT_FALSE(s.changes.empty());
        EXPECT_EQ(s.changes[0].level, 2u);
        EXPECT_EQ(s.changes[0].reason, "lighter");
        EXPECT_EQ(s.p.trial, 1u);
    }
    {
        PacerSim s(60.0);
        s.p.level = 3;
        s.run(12000.0, 40.0f, 3);  // p90 40 ms is not below 30 ms: only a trial lowers
        ASSERT_FALSE(s.changes.empty());
        EXPECT_EQ(s.changes[0].level, 2u);
        EXPECT_EQ(s.changes[0].reason, "try");
        // The trial comes at least 8 s after the warm-up second ends.
        EXPECT_GE(s.changes[0].t - (10000.0 + 1000.0), 8000.0);
    }
}

// Each round waits for a trial drop to level 2, then for its failure back to 3. The back-off for
// level 2 doubles from 16 s per failure until it is capped: 64 s × 2 = 128 s becomes 120 s.
TEST(FramePacer, FailedTrialsDoubleTheBackOff) {
    PacerSim s(60.0);
    s.p.level = 3;
    std::vector<f64> back_offs;
    for (int round = 0; round < 5; ++round) {
        const size_t before = s.changes.size();
        while (s.changes.size() == before) s.run(100.0, 40.0f, 3);  // wait for the trial at level 2
        ASSERT_EQ(s.changes.back().reason, "try");
        const size_t tried = s.changes.size();
        while (s.changes.size() == tried) s.run(100.0, 40.0f, 3);  // 3 refreshes at level 2 miss
        ASSERT_EQ(s.changes.back().reason, "try failed");
        ASSERT_EQ(s.changes.back().level, 3u);
        back_offs.push_back(s.p.back_off[2]);
    }
    EXPECT_EQ(back_offs, (std::vector<f64>{16000.0, 32000.0, 64000.0, 120000.0, 120000.0}));
    // The GPU time that made the last trial fail is kept for level 2.
    EXPECT_EQ(s.p.failure_mark[2], 40.0);
}

// Level 4 stays put even with 100 ms frames over 8 refreshes, and level 1 stays put even with 1 ms
// frames for 30 s.
TEST(FramePacer, LevelFourNeverRisesLevelOneNeverDrops) {
    PacerSim high(60.0);
    high.p.level = 4;
    high.run(5000.0, 100.0f, 8);
    EXPECT_TRUE(high.changes.empty());
    EXPECT_EQ(high.p.level, 4u);
    PacerSim low(60.0);
    low.run(30000.0, 1.0f, 1);
    EXPECT_TRUE(low.changes.empty());
    EXPECT_EQ(low.p.level, 1u);
}

// In a child process: a device with vsync but no window must log the uncapped warning once across
// two pacing steps.
TEST(FramePacer, WithoutVsyncPacingStaysOff) {
    ChildResult r = run_child(0, [] {
        static ThreadContext context;
        tctx_install(tctx_create(&context, 0, 1, nullptr, nullptr, KX_MB(8), 0));
        GpuInitDesc desc = {};
        desc.width = 64;
        desc.height = 64;
        desc.vsync = 1;
        CHILD_CHECK(gpu_init(&desc) != nullptr);  // no window: no swap chain to pace
        kx_frame_pacing_reset(nullptr);
        LogCapture log;
        kx_frame_pacing();
        kx_frame_pacing();
        const char* warn =
            "frame pacing: STEADY needs vsync and a backend with a present interval (d3d12); running uncapped";
        u32 seen = 0;
        // Exact matches are counted so that a second warning from the second step would fail the
        // check.
        for (u32 i = 0; i < log.count; ++i) seen += strcmp(log.messages[i], warn) == 0;
        CHILD_CHECK(seen == 1);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
}

// Virtual nanosecond clock handed to the engine's pacing step through kx_frame_pacing_set_clock.
u64 pacing_now = 0;
u64 pacing_clock(void) { return pacing_now; }

// The engine step reads GPU time and refreshes per present from the device, raises the pacer to
// level 2, sets the device's present interval to match and logs the change.
TEST(FramePacer, EngineStepRaisesThePresentInterval) {
    ChildResult r = run_child(0, [] {
        static ThreadContext context;
        tctx_install(tctx_create(&context, 0, 1, nullptr, nullptr, KX_MB(8), 0));
        os_win_reset();
        const OsWindow window = os_win_create([](OsWindow, u32, u64, i64) -> i64 { return 0; }, 640, 480);
        GpuInitDesc desc = {};
        desc.window = window;
        desc.width = 640;
        desc.height = 480;
        desc.vsync = 1;
        GpuDevice* d = gpu_init(&desc);
        CHILD_CHECK(d != nullptr);
        kx_frame_pacing_reset((void*)(uintptr_t)window);
        kx_frame_pacing_set_clock(pacing_clock);
        pacing_now = 5000000000ull;
        LogCapture log;
        // What the GPU layer measures: 20 ms GPU frames, presents that take two 60 Hz refreshes.
        for (int i = 0; i < 200 && kx_frame_pacer()->level == 1; ++i) {
            d->frame_gpu_ms = 20.0;
            d->refreshes_per_present = 2;
            // 33,333,333 ns is two 60 Hz refreshes, matching refreshes_per_present.
            pacing_now += 33333333ull;
            kx_frame_pacing();
        }
        CHILD_CHECK(kx_frame_pacer()->level == 2);
        CHILD_CHECK(d->present_interval == 2);
        CHILD_CHECK(log.has("entrypoint", "frame pacing: every 2 refresh(es) of 16.67 ms, 30 fps (misses)"));
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
}

}  // namespace
