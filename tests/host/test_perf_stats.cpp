// Performance statistics: the measurement window and its report, the console commands, CPU and
// GPU profile scopes' limits, and the frame history's statistics. The module's tables are
// process-wide, so each test runs in a child process of its own.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/gpu/gpu_frame.h"
#include "engine/gpu/gpu_timer.h"
#include "engine/host/kx_perf_stats.h"
#include "engine/kx_command_registry.h"
#include "host_test_support.h"
#include "lib/log.h"
#include "lib/thread_context.h"

namespace {

// The clock is in nanoseconds: frame() adds ms * 1,000,000, so a 1.5 ms frame moves it by
// 1,500,000.
u64 fake_now = 1000000000ull;
u64 fake_clock(void) { return fake_now; }

// Lane 0 on this thread, a clock the test moves, and a log listener that keeps full lines.
struct PerfChild {
    ThreadContext context;
    std::string last_info;
    std::vector<std::string> lines;
    static void sink(const LogRecord* r, void* user) {
        PerfChild* c = (PerfChild*)user;
        // assign(message, length) copies exactly length bytes, so the message need not end in a
        // NUL. Only info-level lines update last_info, but every line is kept in lines.
        if (r->level == LOG_INFO) c->last_info.assign(r->message, r->length);
        c->lines.emplace_back(r->message, r->length);
    }
    bool has(const std::string& line) const {
        // This is a whole-line match, not a substring search.
        for (const std::string& l : lines)
            if (l == line) return true;
        return false;
    }
    // The lines logged from the last report's first line on.
    std::vector<std::string> report(void) const {
        // The search runs backwards, so the newest report wins. The i-- > 0 form tests before it
        // decrements, so an empty log gives no iterations and the size_t index never wraps.
        for (size_t i = lines.size(); i-- > 0;)
            if (lines[i].rfind("=== perf stats (", 0) == 0) return std::vector<std::string>(lines.begin() + (long)i, lines.end());
        return {};
    }
    // The report line of a series, or empty.
    std::string series(const std::string& name) const {
        for (const std::string& l : report())
            if (l.rfind("  " + name + ": ", 0) == 0) return l;
        return "";
    }
    PerfChild() {
        tctx_install(tctx_create(&context, 0, 1, nullptr, nullptr, KX_MB(16), 0));
        perf_stats_set_clock(fake_clock);
        // The sink keeps this pointer, so a PerfChild must stay at its address while logging goes
        // on. Each test keeps it as a local that is never copied.
        log_set_sink(sink, this);
    }
    // One game frame that takes ms milliseconds; returns perf_stats_frame's result.
    u32 frame(f32 ms) {
        perf_stats_begin_frame();
        // The clock moves between begin and end, so the measured frame is exactly ms long; 2.5
        // becomes 2,500,000 ns.
        fake_now += (u64)(ms * 1000000.0f);
        // The tests below read 1 on the frame that completes a window and writes a report, and 0
        // on every other frame.
        return perf_stats_frame();
    }
    void run(const char* line) {
        KxCommandResult r;
        // The result is ignored; each test reads what the command did from the log.
        kx_command_execute_line(&r, line, nullptr);
    }
};

TEST(PerfStats, WindowOfFourReportsTheCpuSeries) {
    ChildResult r = run_child(0, [] {
        PerfChild c;
        c.frame(5.0f);  // registers the commands
        c.run("perf_window 4");
        CHILD_CHECK(c.last_info == "perf_window: measuring 4 frames");
        CHILD_CHECK(c.frame(1.0f) == 0 && c.frame(2.0f) == 0 && c.frame(3.0f) == 0);
        // The fourth frame of the window completes it.
        CHILD_CHECK(c.frame(4.0f) == 1);
        const std::vector<std::string> report = c.report();
        CHILD_CHECK(!report.empty() && report[0] == "=== perf stats (4 frames after 0 warmup) ===");
        // For the frames {1, 2, 3, 4} the average is 2.50, and p50 is 3.00, the element at index 4
        // / 2 = 2 of the sorted values, not the midpoint 2.5. The 5 ms frame from before the
        // window is not counted.
        CHILD_CHECK(c.series("cpu") == "  cpu: avg=2.50 ms  min=1.00 ms  max=4.00 ms  p50=3.00 ms");
        CHILD_CHECK(c.last_info.rfind("  gpu mem: avg=", 0) == 0);  // the last series
        // One log line per report line, none with a control character the logger would replace.
        CHILD_CHECK(report.size() == 7);
        const char* const order[] = {"cpu", "dt", "gpu (frame)", "cpu mem used", "cpu mem commit", "gpu mem"};
        for (size_t i = 0; i < report.size(); ++i) {
            for (char ch : report[i]) CHILD_CHECK((unsigned char)ch >= 0x20);
            if (i > 0) CHILD_CHECK(report[i].rfind(std::string("  ") + order[i - 1] + ": avg=", 0) == 0);
        }
        CHILD_CHECK(c.frame(1.0f) == 0);  // sampling stops after the report
        c.run("perf_window 1");
        CHILD_CHECK(c.frame(7.0f) == 1);
        // A window of one frame makes the average, minimum, maximum and p50 all equal its single 7
        // ms.
        CHILD_CHECK(c.series("cpu") == "  cpu: avg=7.00 ms  min=7.00 ms  max=7.00 ms  p50=7.00 ms");
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
}

TEST(PerfStats, FirstReportAtTheEndOfFrame200) {
    ChildResult r = run_child(0, [] {
        PerfChild c;
        // Without perf_window, frames 1 to 199 produce no report.
        for (int i = 1; i < 200; ++i) CHILD_CHECK(c.frame(1.0f) == 0);
        CHILD_CHECK(c.frame(1.0f) == 1);
        // The first 100 frames are warmup and the next 100 are measured.
        CHILD_CHECK(c.has("=== perf stats (100 frames after 100 warmup) ==="));
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
}

TEST(PerfStats, BadArgumentsAreRefused) {
    ChildResult r = run_child(0, [] {
        PerfChild c;
        c.frame(1.0f);
        // Each refused value is quoted in the message, including a missing argument, which shows
        // as ''.
        c.run("perf_window 0");
        c.run("perf_window 3001");
        c.run("perf_window many");
        c.run("perf_window");
        CHILD_CHECK(c.has("perf_window: expected a frame count in 1..3000, got '0'"));
        CHILD_CHECK(c.has("perf_window: expected a frame count in 1..3000, got '3001'"));
        CHILD_CHECK(c.has("perf_window: expected a frame count in 1..3000, got 'many'"));
        CHILD_CHECK(c.has("perf_window: expected a frame count in 1..3000, got ''"));
        // 3000 is accepted, so the upper bound is inclusive.
        c.run("perf_window 3000");
        CHILD_CHECK(c.has("perf_window: measuring 3000 frames"));
        c.run("gpu_profile 3");
        CHILD_CHECK(c.has("gpu_profile: expected 0, 1 or 2, got '3'"));
        // A refused level leaves the level at its starting value, 0.
        CHILD_CHECK(gpu_profile_level() == 0);
        c.run("gpu_profile 1");
        c.run("gpu_profile 1");
        // Setting the same level twice keeps it at 1.
        CHILD_CHECK(gpu_profile_level() == 1);
        CHILD_CHECK(c.has("gpu_profile: level 1 (change level between perf_window runs)"));
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
}

TEST(PerfStats, CpuScopes) {
    ChildResult r = run_child(0, [] {
        PerfChild c;
        c.frame(1.0f);
        c.run("perf_window 1");
        // The array is static, so the names outlive the loop that writes them and still exist when
        // the report is written.
        static char names[40][24];
        for (int i = 0; i < 33; ++i) {
            snprintf(names[i], sizeof names[i], "scope%d", i);
            cpu_profile_scope_begin(names[i]);
        }
        // All 33 nested scopes count towards the depth, including those past the named ones.
        CHILD_CHECK(perf_cpu_scope_depth() == 33);
        for (int i = 0; i < 33; ++i) cpu_profile_scope_end();
        CHILD_CHECK(perf_cpu_scope_depth() == 0);
        // An unmatched end does not push the depth below zero.
        cpu_profile_scope_end();  // at depth 0: nothing
        CHILD_CHECK(perf_cpu_scope_depth() == 0);
        perf_stats_begin_frame();
        cpu_profile_scope_begin("outer");
        fake_now += 2000000;
        cpu_profile_scope_end();
        cpu_profile_scope_begin("outer");
        fake_now += 1000000;
        cpu_profile_scope_end();
        // Two scopes named "outer" in one frame add up, 2 ms + 1 ms, to the 3.00 ms that the
        // one-frame window reports.
        CHILD_CHECK(perf_stats_frame() == 1);
        // Depths 0..7 were named; depth 8 and deeper were timed into no name.
        CHILD_CHECK(!c.series("scope7").empty());
        CHILD_CHECK(c.series("scope8").empty());
        CHILD_CHECK(c.series("outer").rfind("  outer: avg=3.00 ms", 0) == 0);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
}

TEST(PerfStats, GpuScopesDoNotNestAndCapTheirUses) {
    ChildResult r = run_child(0, [] {
        PerfChild c;
        GpuInitDesc desc = {};
        desc.width = 64;
        desc.height = 64;
        // A device is created, so gpu_begin_frame and gpu_end_frame have one to work on.
        CHILD_CHECK(gpu_init(&desc) != nullptr);
        c.frame(1.0f);
        gpu_profile_scope_begin("off");  // level 0: nothing
        // At level 0, beginning a scope makes no timer.
        CHILD_CHECK(gpu_timer_count() == 0);
        c.run("gpu_profile 1");
        gpu_begin_frame();
        perf_stats_begin_frame();
        gpu_profile_scope_begin("a");
        gpu_profile_scope_begin("b");  // a scope is open: ignored
        gpu_profile_scope_end();
        // Only "a" was timed; the single end closed it.
        CHILD_CHECK(gpu_timer_count() == 1);
        for (int i = 0; i < 25; ++i) {
            gpu_profile_scope_begin("a");
            gpu_profile_scope_end();
        }
        // With the first use, "a" is begun 26 times, but the timer count stops at 20.
        CHILD_CHECK(gpu_timer_count() == 20);  // the 21st use and later are ignored
        gpu_end_frame();
        perf_stats_frame();
        c.run("gpu_profile 1");  // same level: nothing is reset
        CHILD_CHECK(gpu_timer_count() == 20);
        c.run("gpu_profile 2");
        // Changing the level clears the timers.
        CHILD_CHECK(gpu_timer_count() == 0 && gpu_profile_level() == 2);
        c.run("gpumem");
        // The GPU memory report opens with its header and closes with a line of '=' characters,
        // which is the last info line logged.
        CHILD_CHECK(c.has("=== gpu memory stats ===") && c.last_info == "========================");
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
}

TEST(PerfStats, HistoryStatistics) {
    ChildResult r = run_child(0, [] {
        PerfChild c;
        PerfHistoryStats s;
        perf_history_stats(&s, 0);
        // An empty history gives zeros.
        CHILD_CHECK(s.count == 0 && s.total_frames == 0 && s.frame_ms == 0.0f);
        for (int i = 1; i <= 5; ++i) perf_history_push((f32)i, 0.5f, 0.25f);
        f32 out[10];
        // Entries come back oldest first.
        CHILD_CHECK(perf_history_get(out, 10) == 5 && out[0] == 1.0f && out[4] == 5.0f);
        // With room for only 2, the call returns the newest two, 4 and 5.
        CHILD_CHECK(perf_history_get(out, 2) == 2 && out[0] == 4.0f && out[1] == 5.0f);
        for (int i = 6; i <= 10; ++i) perf_history_push((f32)i, 0.5f, 0.25f);
        for (u32 n : {0u, 50u}) {
            perf_history_stats(&s, n);
            // Both n = 0 and n = 50 use all 10 entries: the mean of 1 to 10 is 5.5, and p99 is the
            // largest, 10.
            CHILD_CHECK(s.count == 10 && s.frame_ms == 5.5f && s.cpu_ms == 0.5f && s.gpu_ms == 0.25f);
            CHILD_CHECK(s.frame_ms_p99 == 10.0f);
        }
        perf_history_stats(&s, 4);
        // The last four entries, 7 to 10, have a mean of 8.5.
        CHILD_CHECK(s.count == 4 && s.frame_ms == 8.5f);
        for (int i = 11; i <= 200; ++i) perf_history_push((f32)i, 1.0f, 0.0f);
        perf_history_stats(&s, 0);
        // After 200 pushes the history holds 96 entries, the values 105 to 200, while total_frames
        // counts all 200.
        CHILD_CHECK(s.count == 96 && s.total_frames == 200);
        // The mean of the evenly spaced values 105 to 200 is (105 + 200) / 2 = 152.5.
        CHILD_CHECK(s.frame_ms == (f32)((105.0 + 200.0) / 2.0));
        CHILD_CHECK(s.frame_ms_p99 == 200.0f);  // the 95th smallest of 96 is the largest
        // fps is derived from the mean frame time: 1000 / 152.5 is about 6.56.
        CHILD_CHECK(s.fps == 1000.0f / s.frame_ms);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
}

TEST(PerfStats, Select) {
    struct Case { std::vector<f32> v; u32 k; f32 want; } cases[] = {
        {{3, 1, 2}, 0, 1}, {{3, 1, 2}, 2, 3}, {{5, 5, 5, 1}, 1, 5}, {{4, 3, 2, 1}, 2, 3}, {{7}, 0, 7},
        {{1, 9, 2, 8, 3, 7, 4, 6, 5}, 4, 5},
    };
    // perf_select returns the k-th smallest value, counting from 0. For example, k = 4 of the nine
    // values 1 to 9 gives 5, and duplicates count separately, so {5, 5, 5, 1} with k = 1 gives 5.
    for (Case& c : cases) EXPECT_EQ(perf_select(c.v.data(), (u32)c.v.size(), c.k), c.want);
}

}  // namespace
