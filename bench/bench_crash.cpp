// The crash record writer with a captured context and a full 64 KiB log tail, against writing the
// same bytes to a file in plain 4 KiB write calls (same open, fsync, close, rename and "last" link
// as the writer). The writer also unwinds the stack, reads the module list and formats the record:
// that is the work measured, the peer only moves the finished bytes.
//
// The privacy scrub over 8 MiB of log text holding user paths, against a memchr pass over the same
// bytes. The peer is the floor of any scrub (one read of every byte, no replacement), not an
// equal: the ratio says how many such passes the scrub costs. The scrub works in place, so each
// iteration starts from a fresh copy of the text, made outside the timed section.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "bench_common.h"
#include "engine/diagnostics/crash_record_reader.h"
#include "lib/log.h"
#include "os/os.h"
#include "os/os_crash_record.h"

namespace {

// The run's own folder, removed at exit. Kept in a plain array: an exit handler registered before
// a static std::string was built would run after its destructor and read freed memory.
const char* bench_crash_folder(void) {
    static char folder[] = "/tmp/kx_bench_crash_XXXXXX";
    static bool made = [] {
        if (!mkdtemp(folder)) {
            fprintf(stderr, "bench_crash: cannot make a folder under /tmp\n");
            abort();
        }
        atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(folder, ec);
        });
        return true;
    }();
    (void)made;
    return folder;
}

void bench_crash_arm(void) {
    static bool armed = [] {
        os_init();
        std::string line = "[T0: INFO 1.0s] bench_crash.cpp:1: a log line of the kind the ring holds, 0123456789\n";
        for (u32 i = 0; i < LOG_TAIL_RING_BYTES + line.size(); i += (u32)line.size()) {
            for (size_t k = 0; k < line.size(); ++k) log_tail_ring.text[(i + k) % LOG_TAIL_RING_BYTES] = line[k];
            log_tail_ring.count = i + (u32)line.size();
        }
        log_tail_ring.wrapped = 1;
        return crash_record_arm((std::string(bench_crash_folder()) + "/pending").c_str()) != 0;
    }();
    (void)armed;
}

__attribute__((noinline)) void bench_capture(CrashContext* c) {
    const u64* frame = (const u64*)__builtin_frame_address(0);
    memset(c, 0, sizeof *c);
    c->rip = (u64)__builtin_return_address(0);
    c->rbp = frame[0];
    c->rsp = (u64)(frame + 2);
}

void BM_CrashRecordWrite(benchmark::State& state) {
    bench_crash_arm();
    CrashContext c;
    bench_capture(&c);
    u32 frames = 0;
    i32 written = 1;
    BenchWall wall;
    for (auto _ : state) written &= crash_record_write(0xC0000005u, "EXCEPTION_ACCESS_VIOLATION", 0x10, &c, &frames);
    bench_ratio(state, "crash/record_write", BENCH_OURS, wall.seconds_per_iteration(state));
    if (!written) state.SkipWithError("the crash record was not written");
    state.SetBytesProcessed((i64)state.iterations() * (i64)(LOG_TAIL_RING_BYTES + 8192));
}

void BM_PlainWritesOfARecord(benchmark::State& state) {
    bench_crash_arm();
    CrashContext c;
    bench_capture(&c);
    u32 frames = 0;
    crash_record_write(0xC0000005u, "EXCEPTION_ACCESS_VIOLATION", 0x10, &c, &frames);
    const KxCrashWriter* w = crash_state();
    std::string bytes;
    {
        FILE* f = fopen(w->final_path, "rb");
        char buf[65536];
        size_t n;
        while (f && (n = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
        if (f) fclose(f);
    }
    if (bytes.empty()) {
        state.SkipWithError("the crash record to copy was not written");
        return;
    }
    const std::string folder = bench_crash_folder();
    const std::string temp = folder + "/plain.tmp", final_path = folder + "/plain.kxcrash", last = folder + "/plain.last";
    BenchWall wall;
    for (auto _ : state) {
        int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        for (size_t at = 0; at < bytes.size(); at += 4096) {
            const size_t n = bytes.size() - at < 4096 ? bytes.size() - at : 4096;
            benchmark::DoNotOptimize(write(fd, bytes.data() + at, n));
        }
        fsync(fd);
        close(fd);
        rename(temp.c_str(), final_path.c_str());
        unlink(last.c_str());
        (void)link(final_path.c_str(), last.c_str());
    }
    bench_ratio(state, "crash/record_write", BENCH_PEER, wall.seconds_per_iteration(state));
    state.SetBytesProcessed((i64)state.iterations() * (i64)bytes.size());
}

std::string bench_log_text(void) {
    std::string text;
    const char* lines[] = {
        "[T0: INFO 12.3s] kx_engine.cpp:201: Starting with 4 lanes of 8 threads\n",
        "[T2: WARN 13.0s] assets.cpp:88: texture /opt/game/data/textures/rock_01.ktx2 is missing mips\n",
        "[T1: INFO 14.2s] crash_report: C:/Program Files/Vorthane/game.exe loaded in 0.2s\n",
        "[T0: ERROR 15.9s] http.cpp:310: request to https://reports.example/v1/crashes failed: 503\n",
        "[T3: INFO 16.4s] saves.cpp:54: wrote /home/alice/.local/share/dravella/career.sav\n",
        "[T1: WARN 17.1s] font.cpp:120: C:\\Users\\Bob Smith\\AppData\\Local\\dravella\\fonts.cache is stale\n",
    };
    for (u32 i = 0; text.size() < (8u << 20); ++i) text += lines[i % 6];
    text.resize(8u << 20);
    return text;
}

typedef std::chrono::steady_clock Clock;

void BM_CrashScrubText(benchmark::State& state) {
    const std::string text = bench_log_text();
    std::string work = text;
    double seconds = 0;
    u32 kept = 0;
    for (auto _ : state) {
        memcpy(work.data(), text.data(), text.size());
        const Clock::time_point t = Clock::now();
        kept = crash_scrub_text(work.data(), (u32)work.size());
        benchmark::DoNotOptimize(kept);
        const double s = std::chrono::duration<double>(Clock::now() - t).count();
        seconds += s;
        state.SetIterationTime(s);
    }
    if (state.iterations()) bench_ratio(state, "crash/scrub_8MiB", BENCH_OURS, seconds / (double)state.iterations());
    state.counters["kept_share"] = (double)kept / (double)text.size();
    state.SetBytesProcessed((i64)state.iterations() * (i64)text.size());
}

void BM_MemchrPass(benchmark::State& state) {
    const std::string text = bench_log_text();
    BenchWall wall;
    for (auto _ : state) {
        u32 lines = 0;
        const char* p = text.data();
        const char* end = p + text.size();
        while ((p = (const char*)memchr(p, '\n', (size_t)(end - p))) != nullptr) {
            ++lines;
            ++p;
        }
        benchmark::DoNotOptimize(lines);
    }
    bench_ratio(state, "crash/scrub_8MiB", BENCH_PEER, wall.seconds_per_iteration(state));
    state.SetBytesProcessed((i64)state.iterations() * (i64)text.size());
}

}  // namespace

BENCHMARK(BM_CrashRecordWrite)->UseRealTime();
BENCHMARK(BM_PlainWritesOfARecord)->UseRealTime();
BENCHMARK(BM_CrashScrubText)->UseManualTime();
BENCHMARK(BM_MemchrPass)->UseRealTime();
