// The editor's log capture: the sink's rings from many threads, the drain's order and drop report,
// the history's bounds. The logger takes one sink per process, so every test that installs the
// capture runs in a forked child; the child prints what failed and exits non-zero.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/editor/editor_console.h"
#include "engine/editor/editor_log_capture.h"
#include "lib/allocator_arena_native.h"
#include "lib/thread_context.h"
#include "test_child.h"

// On failure this prints the expression and its location to stderr, which the parent sees in
// `r.output`, and returns 1 from the enclosing body. It only works inside the int-returning child
// lambdas.
#define CHILD_CHECK(expr)                                                        \
    do {                                                                         \
        if (!(expr)) {                                                           \
            fprintf(stderr, "CHECK FAILED %s:%d: %s\n", __FILE__, __LINE__, #expr); \
            return 1;                                                            \
        }                                                                        \
    } while (0)

namespace {

// The child's main thread as lane 0 of `slots` context slots, and an allocator for the capture.
struct ChildWorld {
    ThreadContext main_ctx = {};
    Arena* arena = nullptr;
    Allocator allocator = {};
    // `slots` sets the number of thread context lanes. The tests expect `ring_count` to be one
    // more than that (1 gives 2, 2 gives 3, 5 gives 6): one ring per lane plus one ring shared by
    // threads with no lane.
    explicit ChildWorld(u32 slots) {
        tctx_create(&main_ctx, 0, slots, nullptr, nullptr, KX_MB(4), KX_KB(64));
        // The main context is installed before any capture is created, so the lines this thread
        // writes carry slot 0.
        tctx_install(&main_ctx);
        // A 16 MiB arena backs everything the capture allocates through `allocator`.
        arena = arena_create(KX_MB(16), 0);
        allocator_from_arena(&allocator, arena);
    }
};

// Each body runs through `test_run_child`, and the result carries the child's exit code and
// captured output, which the parent then checks.
TestChild run_capture_child(const std::function<int()>& body) { return test_run_child("kx_capture_", false, 0, body, nullptr); }

// This builds a `LogRecord` from its arguments and passes it straight to the capture's sink. It
// skips the logger, so its lines arrive even after `log_set_min_level` has silenced the logger.
void sink_line(EditorLogCapture* c, i32 level, const char* category, const char* file, u32 line, const std::string& message) {
    LogRecord r = {level, category, file, line, message.c_str(), (u32)message.size()};
    editor_log_capture_sink(&r, c);
}

// Captured texts are a pointer and a length, so they are copied by length rather than read up to a
// terminator.
std::string message_of(const EditorLogLine& l) { return std::string(l.message, l.message_length); }
std::string file_of(const EditorLogLine& l) { return std::string(l.file, l.file_length); }

// Sums every ring's drop counter, shared ring included; the tests compare this total with
// `dropped_reported`.
u64 dropped_total(const EditorLogCapture* c) {
    u64 n = 0;
    for (u32 i = 0; i < c->ring_count; ++i) n += c->rings[i].dropped;
    return n;
}

}  // namespace

TEST(EditorLogCapture, CreateInstallsTheSinkOnceAndASecondCaptureStaysEmpty) {
    TestChild r = run_capture_child([] {
        ChildWorld w(1);
        EditorConsole first = {}, second = {};
        EditorLogCapture* a = editor_log_capture_create(&first, &w.allocator);
        // Line numbers start at 1, so a new capture has `head == tail == 1`: an empty history in
        // which number 0 never names a line.
        CHILD_CHECK(a && a->sink_ok == 1 && a->head == 1 && a->tail == 1);
        CHILD_CHECK(a->ring_count == 2);
        CHILD_CHECK(first.level_filter == -1 && first.channel_filter == -1 && first.filter.capacity == 64);
        EditorLogCapture* b = editor_log_capture_create(&second, &w.allocator);
        CHILD_CHECK(b && b->sink_ok == 0);
        // Only the first capture's sink is installed, so this line reaches `a` and never `b`,
        // whose head stays at 1.
        LOG_INFO("editor", "after both");
        editor_log_capture_drain(b);
        CHILD_CHECK(b->head == 1);
        // The first capture saw the second one's error and the line after it.
        editor_log_capture_drain(a);
        CHILD_CHECK(a->head == 3);
        EditorLogLine l;
        CHILD_CHECK(editor_log_capture_get(a, 1, &l));
        CHILD_CHECK(message_of(l) == "editor_log_capture_create: another log sink is set; this capture stays empty");
        CHILD_CHECK(l.level == LOG_ERROR && l.thread_slot == 0);
        CHILD_CHECK(std::string(a->channels[l.channel].name) == "editor");
        CHILD_CHECK(a->level_count[LOG_ERROR] == 1 && a->level_count[LOG_INFO] == 1);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(r.count("editor_log_capture_create: another log sink is set; this capture stays empty"), 1u) << r.output;
}

TEST(EditorLogCapture, OverlongTextsAreCutAndTheLineKeepsLevelLineAndSlot) {
    TestChild r = run_capture_child([] {
        ChildWorld w(1);
        EditorLogCapture* c = editor_log_capture_open(&w.allocator);
        CHILD_CHECK(c && c->sink_ok);
        // With the minimum level set above `LOG_ERROR`, the logger itself passes nothing on, and
        // only the `sink_line` records enter the capture.
        log_set_min_level(LOG_ERROR + 1);  // nothing else from the logger
        std::string message(3000, 'm');
        // The message cycles through the alphabet so that a cut at any offset other than 2048
        // would not match `substr(0, 2048)`.
        for (u32 i = 0; i < message.size(); ++i) message[i] = (char)('a' + i % 26);
        std::string file(300, 'f');
        std::string category(40, 'c');
        sink_line(c, LOG_WARN, category.c_str(), file.c_str(), 77, message);
        // An empty category, file and message must still produce a line, with zero lengths.
        sink_line(c, LOG_INFO, "", "", 0, "");
        editor_log_capture_drain(c);
        CHILD_CHECK(c->head == 3);
        EditorLogLine l;
        CHILD_CHECK(editor_log_capture_get(c, 1, &l));
        CHILD_CHECK(l.message_length == 2048 && message_of(l) == message.substr(0, 2048));
        CHILD_CHECK(l.file_length == 255 && file_of(l) == file.substr(0, 255));
        CHILD_CHECK(l.level == LOG_WARN && l.line == 77 && l.thread_slot == 0 && l.number == 1);
        // Category names are cut to 31 bytes, and the check through `std::string(name)` relies on
        // the stored name being terminated.
        CHILD_CHECK(c->channels[l.channel].name_length == 31 && std::string(c->channels[l.channel].name) == category.substr(0, 31));
        CHILD_CHECK(editor_log_capture_get(c, 2, &l));
        CHILD_CHECK(l.message_length == 0 && l.file_length == 0 && l.level == LOG_INFO);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
}

// Categories cat0 to cat63 take channels 0 to 63, and cat64 to cat69 fall into channel 63. Channel
// 63 therefore counts 1 + 6 = 7 lines, and the repeated cat5 brings channel 5 to 2. That makes 71
// lines, so `head` is 72.
TEST(EditorLogCapture, SeventyCategoriesFillSixtyFourChannelsAndTheRestShareTheLast) {
    TestChild r = run_capture_child([] {
        ChildWorld w(1);
        EditorLogCapture* c = editor_log_capture_open(&w.allocator);
        CHILD_CHECK(c && c->sink_ok);
        for (int i = 0; i < 70; ++i) {
            std::string name = "cat" + std::to_string(i);
            LOG_INFO(name.c_str(), "line of %", fa_u32((u32)i));
        }
        LOG_INFO("cat5", "again");
        editor_log_capture_drain(c);
        CHILD_CHECK(c->channel_count == 64);
        CHILD_CHECK(c->head == 72);
        for (u64 n = 1; n <= 71; ++n) {
            EditorLogLine l;
            CHILD_CHECK(editor_log_capture_get(c, n, &l));
            // For example, n = 1 is cat0 on channel 0, n = 65 is cat64 sharing channel 63, and n =
            // 71 is "again" back on cat5.
            u32 want = n == 71 ? 5u : n <= 64 ? (u32)(n - 1) : 63u;
            CHILD_CHECK(l.channel == want);
        }
        CHILD_CHECK(std::string(c->channels[63].name) == "cat63");
        CHILD_CHECK(c->channels[63].line_count == 7);
        CHILD_CHECK(c->channels[5].line_count == 2);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
}

// Two threads take turns, one on its own ring and one on the shared ring: the history follows the
// order they wrote in, although the own ring comes first in the drain's scan.
TEST(EditorLogCapture, LinesOfTwoRingsInterleaveInWriteOrder) {
    TestChild r = run_capture_child([] {
        // Two lanes give three rings: lane 0 is the main thread, lane 1 belongs to the even
        // writer, and the odd writer, which has no context, uses the shared ring.
        ChildWorld w(2);
        EditorLogCapture* c = editor_log_capture_open(&w.allocator);
        CHILD_CHECK(c && c->sink_ok && c->ring_count == 3);
        // `turn` forces strict alternation: the writer of line k spins until `turn == k`. Line k
        // is therefore written after line k−1, whichever thread wrote each.
        std::atomic<int> turn{0};
        const int lines = 200;
        auto writer = [&](int parity, bool with_slot) {
            ThreadContext ctx;
            if (with_slot) {
                tctx_create(&ctx, 1, 2, nullptr, nullptr, KX_MB(1), KX_KB(64));
                tctx_install(&ctx);
            }
            for (int k = parity; k < lines; k += 2) {
                while (turn.load() != k) std::this_thread::yield();
                sink_line(c, LOG_INFO, "t", "f.cpp", 1, std::to_string(k));
                turn.store(k + 1);
            }
        };
        std::thread a(writer, 0, true), b(writer, 1, false);
        a.join();
        b.join();
        editor_log_capture_drain(c);
        // 200 lines take numbers 1 to 200, and line k is number k + 1.
        CHILD_CHECK(c->head == (u64)lines + 1);
        for (int k = 0; k < lines; ++k) {
            EditorLogLine l;
            CHILD_CHECK(editor_log_capture_get(c, (u64)k + 1, &l));
            CHILD_CHECK(message_of(l) == std::to_string(k));
            // Even lines come from the writer with lane 1. Odd lines come from the thread with no
            // installed context and carry `EDITOR_LOG_NO_SLOT`.
            CHILD_CHECK(l.thread_slot == (k % 2 == 0 ? 1u : (u32)EDITOR_LOG_NO_SLOT));
        }
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
}

// Eight writers, four on rings of their own and four sharing the last ring, drained while they
// write: each thread's lines come out in its own order and every line is either kept or counted.
TEST(EditorLogCapture, EightThreadsKeepTheirOrderAndEveryLineIsKeptOrCounted) {
    TestChild r = run_capture_child([] {
        // Five lanes: writers 0 to 3 take lanes 1 to 4 with a ring each, and writers 4 to 7
        // install nothing and share the sixth ring.
        ChildWorld w(5);
        EditorLogCapture* c = editor_log_capture_open(&w.allocator);
        CHILD_CHECK(c && c->sink_ok && c->ring_count == 6);
        const int threads = 8, per_thread = 10000;
        std::atomic<int> running{threads};
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                ThreadContext ctx;
                if (t < 4) {
                    tctx_create(&ctx, (u32)t + 1, 5, nullptr, nullptr, KX_MB(1), KX_KB(64));
                    tctx_install(&ctx);
                }
                char text[32];
                for (int k = 0; k < per_thread; ++k) {
                    // Each message is "thread index", which the scan parses back to check each
                    // thread's own order.
                    int n = snprintf(text, sizeof text, "%d %d", t, k);
                    LogRecord rec = {LOG_INFO, "w", "w.cpp", 3, text, (u32)n};
                    editor_log_capture_sink(&rec, c);
                }
                running.fetch_sub(1);
            });
        }
        // A drain can take more lines than the history keeps: the order is checked on the lines
        // still there after each drain, the count on the line numbers handed out.
        std::vector<int> next(threads, 0);
        // `scanned` starts at the first line number and persists across drains, so each number is
        // visited once even though the history moves on.
        u64 seen = 0, warnings = 0, scanned = 1;
        bool ordered = true;
        auto scan = [&] {
            for (; scanned < c->head; ++scanned) {
                EditorLogLine l;
                // A number evicted before this scan reaches it fails here and is skipped; the
                // total is checked from `head` instead.
                if (!editor_log_capture_get(c, scanned, &l)) continue;
                std::string m = message_of(l);
                // Drop reports written by the drain come from no writer thread and are left out of
                // the order check.
                if (m.rfind("console: ", 0) == 0) continue;
                int t = -1, k = -1;
                sscanf(m.c_str(), "%d %d", &t, &k);
                // Gaps are allowed because lines may be dropped or evicted, but an index below the
                // next expected one means this thread's lines came out of order.
                if (t < 0 || t >= threads || k < next[t]) ordered = false;
                else next[t] = k + 1;
                ++seen;
            }
        };
        auto drain = [&] {
            u64 reported = c->dropped_reported;
            editor_log_capture_drain(c);
            // Each new report is logged by this drain and becomes one captured line on a later
            // drain. It takes a line number that belongs to no writer.
            if (c->dropped_reported != reported) ++warnings;  // logged, and captured by the next drain
            scan();
        };
        while (running.load() > 0) drain();
        for (std::thread& th : pool) th.join();
        // After the join, the first drain takes the last lines and may report drops, and the
        // second drain captures that report.
        drain();
        drain();
        CHILD_CHECK(ordered && seen > 0);
        // The numbers handed out are `head - 1`. Taking away the report lines leaves the writer
        // lines kept, and these plus the drops must equal all 80,000 writes.
        u64 kept = c->head - 1 - warnings;
        CHILD_CHECK(kept + dropped_total(c) == (u64)threads * per_thread);
        CHILD_CHECK(c->dropped_reported == dropped_total(c));
        u32 level_sum = c->level_count[0] + c->level_count[1] + c->level_count[2] + c->level_count[3];
        // `level_count` covers only the lines still held, `head - tail`, across the four levels 0
        // to 3.
        CHILD_CHECK(level_sum == c->head - c->tail);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
}

TEST(EditorLogCapture, AFullRingDropsAndTheNextDrainReportsOnceAndCapturesTheReport) {
    TestChild r = run_capture_child([] {
        ChildWorld w(1);
        EditorLogCapture* c = editor_log_capture_open(&w.allocator);
        CHILD_CHECK(c && c->sink_ok);
        // 32 + 4 + 5 + 2007 bytes round to 2048: exactly 32 records fill the 64 KiB ring.
        std::string big(2007, 'x');
        // 64 KiB / 2048 gives 32 records, so records 33 to 100 are dropped: 68.
        for (int i = 0; i < 100; ++i) sink_line(c, LOG_INFO, "test", "f.cpp", 9, big);
        CHILD_CHECK(c->rings[0].dropped == 68);
        editor_log_capture_drain(c);
        CHILD_CHECK(c->head == 33);
        CHILD_CHECK(c->dropped_reported == 68);
        editor_log_capture_drain(c);
        CHILD_CHECK(c->head == 34);
        EditorLogLine l;
        CHILD_CHECK(editor_log_capture_get(c, 33, &l));
        CHILD_CHECK(message_of(l) == "console: 68 log lines were dropped between frames (a thread's capture ring was full)");
        CHILD_CHECK(l.level == LOG_WARN && std::string(c->channels[l.channel].name) == "editor");
        // Room again: the ring takes new lines and a quiet drain reports nothing.
        sink_line(c, LOG_INFO, "test", "f.cpp", 9, "after");
        editor_log_capture_drain(c);
        editor_log_capture_drain(c);
        CHILD_CHECK(c->head == 35);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
    // The report reaches the child's output once, so later drains did not repeat it.
    EXPECT_EQ(r.count("log lines were dropped between frames"), 1u) << r.output;
}

// The ring wraps many times over (skip records at its end) and the history evicts by line count.
TEST(EditorLogCapture, NumbersContinueAcrossEvictionsAndAnEvictedNumberIsGone) {
    TestChild r = run_capture_child([] {
        ChildWorld w(1);
        EditorLogCapture* c = editor_log_capture_open(&w.allocator);
        CHILD_CHECK(c && c->sink_ok);
        // Draining every 100 lines keeps the ring from filling, so nothing drops. The history
        // keeps the last 4096 lines, which leaves `tail` at 5001 − 4096 = 905.
        for (int i = 0; i < 5000; ++i) {
            // The level cycles through `i % 4`, the source line is `i`, and the padding of `i %
            // 37` dots varies the record sizes, so the ring wraps at shifting offsets.
            sink_line(c, i % 4, "n", "n.cpp", (u32)i, "line " + std::to_string(i) + std::string((size_t)(i % 37), '.'));
            if (i % 100 == 99) editor_log_capture_drain(c);
        }
        editor_log_capture_drain(c);
        CHILD_CHECK(dropped_total(c) == 0);
        CHILD_CHECK(c->head == 5001 && c->tail == 5001 - 4096);
        EditorLogLine l;
        // Number 0 never exists, `tail - 1` has been evicted and `head` has not been issued yet,
        // so all three fail.
        CHILD_CHECK(!editor_log_capture_get(c, 0, &l));
        CHILD_CHECK(!editor_log_capture_get(c, c->tail - 1, &l));
        CHILD_CHECK(!editor_log_capture_get(c, c->head, &l));
        for (u64 n = c->tail; n < c->head; ++n) {
            CHILD_CHECK(editor_log_capture_get(c, n, &l));
            int i = (int)n - 1;
            // Number n holds write i = n − 1, so the line field, level and message can all be
            // recomputed.
            CHILD_CHECK(l.number == n && l.line == (u32)i && l.level == (u32)(i % 4));
            CHILD_CHECK(message_of(l) == "line " + std::to_string(i) + std::string((size_t)(i % 37), '.'));
        }
        CHILD_CHECK(c->level_count[0] + c->level_count[1] + c->level_count[2] + c->level_count[3] == 4096);
        // Every line uses category "n", so channel 0's count falls with eviction to exactly the
        // 4096 lines kept.
        CHILD_CHECK(c->channels[0].line_count == 4096);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
}

// Long lines run the text store round before the index does: the oldest lines go when the new
// text would overwrite theirs, and every kept line still reads back whole.
TEST(EditorLogCapture, TheTextStoreEvictsLinesWhoseTextItWouldOverwrite) {
    TestChild r = run_capture_child([] {
        ChildWorld w(1);
        EditorLogCapture* c = editor_log_capture_open(&w.allocator);
        CHILD_CHECK(c && c->sink_ok);
        for (int i = 0; i < 600; ++i) {
            // Messages run to about 1900 to 1950 bytes each, many times the size of the earlier
            // test's lines.
            std::string m = std::to_string(i) + ":" + std::string(1900 + (size_t)(i % 50), (char)('a' + i % 26));
            sink_line(c, LOG_INFO, "x", "x.cpp", 1, m);
            // Draining every 10 lines keeps each ring's load at about 20 KiB, well under the 32
            // records of about 2 KiB that filled the ring in the drop test.
            if (i % 10 == 9) editor_log_capture_drain(c);
        }
        editor_log_capture_drain(c);
        CHILD_CHECK(c->head == 601);
        // Fewer than 300 lines remain, far below the 4096-line index limit, so the text store
        // decided what was evicted.
        CHILD_CHECK(c->tail > 1 && c->head - c->tail < 300);
        EditorLogLine l;
        for (u64 n = c->tail; n < c->head; ++n) {
            CHILD_CHECK(editor_log_capture_get(c, n, &l));
            int i = (int)n - 1;
            CHILD_CHECK(message_of(l) == std::to_string(i) + ":" + std::string(1900 + (size_t)(i % 50), (char)('a' + i % 26)));
            CHILD_CHECK(file_of(l) == "x.cpp");
        }
        // The channel's count drops with each eviction and so equals the number of lines still
        // held.
        CHILD_CHECK(c->channels[0].line_count == c->head - c->tail);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
}

TEST(EditorLogCaptureDeathTest, DrainOffTheMainThreadIsFatal) {
    // The threadsafe style runs the death statement in a fresh run of the test binary. No
    // `ChildWorld` installs a context here, and the drain is expected to die on its
    // `is_main_thread()` check.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EditorLogCapture capture = {};
    EXPECT_DEATH(editor_log_capture_drain(&capture), "is_main_thread\\(\\)");
}

TEST(EditorLogCapture, ANullCaptureOrAnEmptyOneAnswersNothing) {
    EditorLogLine l;
    // A null capture answers 0 instead of reading anything.
    EXPECT_EQ(editor_log_capture_get(nullptr, 1, &l), 0);
    EditorLogCapture capture = {};
    // `head == tail == 1` is a capture holding no lines, so number 1 is not there.
    capture.head = capture.tail = 1;
    EXPECT_EQ(editor_log_capture_get(&capture, 1, &l), 0);
    // A null record passed to the sink is expected to return without effect; the test only
    // requires that it does not crash.
    editor_log_capture_sink(nullptr, &capture);
}
