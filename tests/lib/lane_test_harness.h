// Test harness: runs a body on n lane threads (and optional task workers) with installed contexts,
// the way the engine host does, over a fresh barrier and scope table per run.
#pragma once
#include <string.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/lanes.h"
#include "lib/log.h"

struct LaneHarness {
    LaneBarrier barrier;
    LaneScopeTable table;
};

// Contexts are made once per slot (their scratch arenas live for the whole test binary) and
// re-pointed at each run's barrier and table.
inline ThreadContext* lane_test_context(u32 slot) {
    static ThreadContext contexts[KX_MAX_LANES];
    static bool made[KX_MAX_LANES];
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    if (!made[slot]) {
        tctx_create(&contexts[slot], slot, KX_MAX_LANES, nullptr, nullptr, KX_MB(64), KX_KB(64));
        made[slot] = true;
    }
    return &contexts[slot];
}

// body(lane) runs on every lane; workers sit in lane_worker_loop until the lanes are done.
inline void lane_test_run(u32 lanes, u32 workers, const std::function<void(u32)>& body) {
    LaneHarness* h = new LaneHarness();
    const u32 slots = lanes + workers;
    for (u32 s = 0; s < slots; ++s) {
        TctxWatchRecord* r = tctx_watch_record(s);
        r->wait_address = nullptr;
        r->wait_generation = 0;
        r->wait_label = nullptr;
        ThreadContext* t = lane_test_context(s);
        t->lane = t->slot = (u8)s;
        t->slot_count = (u8)slots;
        t->lane_count = (u8)(s < lanes ? lanes : slots);
        t->barrier = s < lanes ? &h->barrier : &h->table.wide.barrier;
        t->scope_table = &h->table;
        t->scope_depth = 0;
        t->in_wide_task = 0;
    }
    std::vector<std::thread> worker_threads;
    for (u32 s = lanes; s < slots; ++s) {
        worker_threads.emplace_back([s] {
            tctx_install(lane_test_context(s));
            lane_worker_loop();
            tctx_install(nullptr);
        });
    }
    std::vector<std::thread> lane_threads;
    for (u32 s = 0; s < lanes; ++s) {
        lane_threads.emplace_back([s, &body] {
            tctx_install(lane_test_context(s));
            body(s);
            tctx_install(nullptr);
        });
    }
    for (std::thread& t : lane_threads) t.join();
    lane_workers_stop(&h->table, 1);
    for (std::thread& t : worker_threads) t.join();
    delete h;
}

// Installs slot 0's context on the calling thread as a scope of one lane, for code that must run
// on a lane (scratch arenas, slot-indexed state) without lane threads; uninstalls at its end.
struct LaneTestSolo {
    LaneHarness harness = {};
    LaneTestSolo() {
        ThreadContext* t = lane_test_context(0);
        t->lane = t->slot = 0;
        t->slot_count = 1;
        t->lane_count = 1;
        t->barrier = &harness.barrier;
        t->scope_table = &harness.table;
        t->scope_depth = 0;
        t->in_wide_task = 0;
        tctx_install(t);
    }
    ~LaneTestSolo() { tctx_install(nullptr); }
    LaneTestSolo(const LaneTestSolo&) = delete;
    LaneTestSolo& operator=(const LaneTestSolo&) = delete;
};

// Collects the messages logged while it lives (the one log listener of the process).
struct LaneLogLines {
    std::mutex lock;
    std::vector<std::string> lines;
    LaneLogLines() { log_set_sink(&LaneLogLines::sink, this); }
    ~LaneLogLines() { log_set_sink(nullptr, nullptr); }
    static void sink(const LogRecord* r, void* user) {
        LaneLogLines* c = (LaneLogLines*)user;
        std::lock_guard<std::mutex> guard(c->lock);
        c->lines.emplace_back(r->message, r->length);
    }
    // '*' in the pattern stands for any run of characters; the rest must match the whole line.
    static bool like(const char* text, const char* pattern) {
        if (*pattern == 0) return *text == 0;
        if (*pattern == '*') return like(text, pattern + 1) || (*text && like(text + 1, pattern));
        return *text == *pattern && like(text + 1, pattern + 1);
    }
    bool has(const std::string& pattern) {
        std::lock_guard<std::mutex> guard(lock);
        for (const std::string& l : lines)
            if (like(l.c_str(), pattern.c_str())) return true;
        return false;
    }
    bool has_text(const std::string& text) {
        std::lock_guard<std::mutex> guard(lock);
        for (const std::string& l : lines)
            if (l == text) return true;
        return false;
    }
    size_t count() {
        std::lock_guard<std::mutex> guard(lock);
        return lines.size();
    }
};

// The lane counts every concurrency test runs with; none needs the machine to have that many cores.
static const u32 kLaneCounts[] = {1, 2, 4, 8};
