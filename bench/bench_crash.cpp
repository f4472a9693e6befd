// The crash record writer with a captured context and a full 64 KiB log tail, against writing the
// same bytes to a file in plain 4 KiB write calls (same open, flush, close and rename); and the
// privacy scrub over 8 MiB of log text, against a memchr pass over the same bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "engine/diagnostics/crash_record_reader.h"
#include "lib/log.h"
#include "os/os.h"
#include "os/os_crash_record.h"

namespace {

std::string& bench_crash_folder(void) {
    static std::string folder = [] {
        char pattern[] = "/tmp/kx_bench_crash_XXXXXX";
        const char* made = mkdtemp(pattern);
        std::string f = made ? made : "/tmp";
        atexit([] {
            std::string cmd = "rm -rf '" + bench_crash_folder() + "'";
            (void)system(cmd.c_str());
        });
        return f;
    }();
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
        return crash_record_arm((bench_crash_folder() + "/pending").c_str()) != 0;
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
    for (auto _ : state) benchmark::DoNotOptimize(crash_record_write(0xC0000005u, "EXCEPTION_ACCESS_VIOLATION", 0x10, &c, &frames));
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
    const std::string temp = bench_crash_folder() + "/plain.tmp";
    const std::string final_path = bench_crash_folder() + "/plain.kxcrash";
    for (auto _ : state) {
        int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        for (size_t at = 0; at < bytes.size(); at += 4096) {
            const size_t n = bytes.size() - at < 4096 ? bytes.size() - at : 4096;
            benchmark::DoNotOptimize(write(fd, bytes.data() + at, n));
        }
        fsync(fd);
        close(fd);
        rename(temp.c_str(), final_path.c_str());
    }
    state.SetBytesProcessed((i64)state.iterations() * (i64)bytes.size());
}

std::string bench_log_text(void) {
    std::string text;
    const char* lines[] = {
        "[T0: INFO 12.3s] kx_engine.cpp:201: Starting with 4 lanes of 8 threads\n",
        "[T2: WARN 13.0s] assets.cpp:88: texture /opt/game/data/textures/rock_01.ktx2 is missing mips\n",
        "[T1: INFO 14.2s] crash_report: C:/Program Files/Vorthane/game.exe loaded in 0.2s\n",
        "[T0: ERROR 15.9s] http.cpp:310: request to https://reports.example/v1/crashes failed: 503\n",
    };
    for (u32 i = 0; text.size() < (8u << 20); ++i) text += lines[i % 4];
    text.resize(8u << 20);
    return text;
}

void BM_CrashScrubText(benchmark::State& state) {
    std::string text = bench_log_text();
    for (auto _ : state) benchmark::DoNotOptimize(crash_scrub_text(text.data(), (u32)text.size()));
    state.SetBytesProcessed((i64)state.iterations() * (i64)text.size());
}

void BM_MemchrPass(benchmark::State& state) {
    const std::string text = bench_log_text();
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
    state.SetBytesProcessed((i64)state.iterations() * (i64)text.size());
}

}  // namespace

BENCHMARK(BM_CrashRecordWrite);
BENCHMARK(BM_PlainWritesOfARecord);
BENCHMARK(BM_CrashScrubText);
BENCHMARK(BM_MemchrPass);
