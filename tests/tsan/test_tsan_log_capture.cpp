// The log capture's lock-free rings under many writers while the main thread drains. This binary
// is also built alone with ThreadSanitizer (the capture and the base library only, see test.sh),
// where any unsynchronised access between a writer and the drain fails the run.
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/editor/editor_log_capture.h"
#include "lib/allocator_arena_native.h"
#include "lib/thread_context.h"

namespace {

u64 capture_dropped(const EditorLogCapture* c) {
    u64 n = 0;
    for (u32 i = 0; i < c->ring_count; ++i) n += __atomic_load_n(&c->rings[i].dropped, __ATOMIC_SEQ_CST);
    return n;
}

}  // namespace

// Three writers on rings of their own, three on the shared ring, some through the logger and
// some straight into the sink, with the drain running all the while.
TEST(LogCaptureThreads, WritersAndTheDrainShareTheRingsSafely) {
    ThreadContext main_ctx;
    tctx_create(&main_ctx, 0, 4, nullptr, nullptr, KX_MB(4), KX_KB(64));
    tctx_install(&main_ctx);
    Arena* arena = arena_create(KX_MB(16), 0);
    Allocator allocator;
    allocator_from_arena(&allocator, arena);
    EditorLogCapture* c = editor_log_capture_open(&allocator);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->sink_ok, 1);
    ASSERT_EQ(c->ring_count, 5u);
    i32 old_level = log_get_min_level();
    log_set_min_level(LOG_VERBOSE);

    const int writers = 6, per_writer = 3000, through_logger = 50;
    std::atomic<int> running{writers};
    std::vector<std::thread> pool;
    for (int t = 0; t < writers; ++t) {
        pool.emplace_back([&, t] {
            ThreadContext ctx;
            if (t < 3) {
                tctx_create(&ctx, (u32)t + 1, 4, nullptr, nullptr, KX_MB(1), KX_KB(64));
                tctx_install(&ctx);
            }
            char text[64];
            for (int k = 0; k < per_writer; ++k) {
                if (k < through_logger) {
                    LOG_VERBOSE("tsan", "% %", fa_u32((u32)t), fa_u32((u32)k));
                    continue;
                }
                int n = snprintf(text, sizeof text, "%d %d", t, k);
                LogRecord r = {LOG_INFO, "tsan", "t.cpp", 5, text, (u32)n};
                editor_log_capture_sink(&r, c);
            }
            running.fetch_sub(1);
            if (t < 3) tctx_install(nullptr);
            tctx_thread_exit();
        });
    }
    std::vector<int> next(writers, 0);
    u64 scanned = 1, warnings = 0;
    bool ordered = true;
    auto drain = [&] {
        u64 reported = c->dropped_reported;
        editor_log_capture_drain(c);
        if (c->dropped_reported != reported) ++warnings;
        for (; scanned < c->head; ++scanned) {
            EditorLogLine l;
            if (!editor_log_capture_get(c, scanned, &l)) continue;
            std::string m(l.message, l.message_length);
            if (m.rfind("console: ", 0) == 0) continue;
            int t = -1, k = -1;
            sscanf(m.c_str(), "%d %d", &t, &k);
            if (t < 0 || t >= writers || k < next[t]) ordered = false;
            else next[t] = k + 1;
        }
    };
    while (running.load() > 0) drain();
    for (std::thread& th : pool) th.join();
    drain();
    drain();
    log_set_min_level(old_level);
    EXPECT_TRUE(ordered);
    EXPECT_EQ(c->head - 1 - warnings + capture_dropped(c), (u64)writers * per_writer);
    log_set_sink(nullptr, nullptr);
    tctx_install(nullptr);
}
