/*
 * Tests process start-up of the os layer: os_test_start and os_init must open exactly one session
 * log under the executable's folder in the data folder, or under the working directory when that
 * folder cannot be made, and record its canonical path in crash_state. A second os_init must
 * change nothing. Further cases check the clocks, sleeping, limits and identity queries, random
 * bytes, the machine id and the crash handlers. Death tests use the threadsafe style, so each
 * child re-runs the binary and sets up its handlers, environment and working directory before
 * start-up.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/crash.h"
#include "lib/log.h"
#include "os/os.h"
#include "os/os_crash.h"
#include "os/os_files.h"
#include "os/os_test_support.h"
#include "os/os_thread.h"

namespace fs = std::filesystem;

namespace {

// Reads the whole file through the stream buffer; a missing file gives an empty string, which the
// machine-id test treats as having no id.
std::string os_init_read_text(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<std::string> session_logs(const std::string& folder) {
    std::vector<std::string> found;
    std::error_code ec;
    // The error_code overload makes a missing folder give an empty list instead of throwing, so a
    // count of 0 fails the assertion rather than aborting the test.
    for (auto& e : fs::directory_iterator(folder, ec)) found.push_back(e.path().filename().string());
    return found;
}

// Matches text against a shape: '#' a decimal digit, 'x' a lower-case hexadecimal digit, '?' one
// of 8, 9, a, b; any other byte itself.
bool matches_shape(const std::string& text, const std::string& shape) {
    // Lengths are compared first, so a shape never matches a prefix of longer text or a shorter
    // text.
    if (text.size() != shape.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        switch (shape[i]) {
            case '#': if (c < '0' || c > '9') return false; break;
            case 'x': if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false; break;
            case '?': if (!strchr("89ab", c)) return false; break;
            default: if (c != shape[i]) return false;
        }
    }
    return true;
}

// Every '#' is exactly one digit, so a field written without its leading zero makes the lengths
// differ and the name fails.
bool is_session_log_name(const std::string& name) { return matches_shape(name, "session_####-##-##_##-##-##.log"); }

bool all_digits(const std::string& s) {
    // Empty text is rejected, so a missing slot, seconds field or line number fails the whole
    // line.
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// A log line as the session file holds it: "[T<slot>: <LEVEL> <s>.<d>s] <file>:<line>: <message>",
// with no pad spaces and no colour codes.
bool has_log_line(const std::string& text, const std::string& level, const std::string& file, const std::string& message) {
    // Scans line by line and returns true at the first line whose fields all match; any mismatch
    // moves on to the next line instead of failing.
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        size_t colon = line.find(": ");
        // The slot between "[T" and the first ": " must be all digits: "[T0: INFO 1.5s] f.cpp:10:
        // hi" gives slot "0".
        if (line.rfind("[T", 0) != 0 || colon == std::string::npos || !all_digits(line.substr(2, colon - 2))) continue;
        std::string rest = line.substr(colon + 2);
        if (rest.rfind(level + " ", 0) != 0) continue;
        rest = rest.substr(level.size() + 1);
        size_t close = rest.find("s] ");
        if (close == std::string::npos) continue;
        std::string seconds = rest.substr(0, close);
        size_t dot = seconds.find('.');
        // Seconds need exactly one digit after the dot, since the size must equal dot + 2: "1.5"
        // passes, while "1.50" and "15" fail.
        if (dot == std::string::npos || !all_digits(seconds.substr(0, dot)) || seconds.size() != dot + 2 ||
            !all_digits(seconds.substr(dot + 1)))
            continue;
        rest = rest.substr(close + 3);
        // The file name must be followed at once by ':', so a longer name that starts with the
        // same text fails.
        if (rest.rfind(file + ":", 0) != 0) continue;
        rest = rest.substr(file.size() + 1);
        size_t sep = rest.find(": ");
        if (sep == std::string::npos || !all_digits(rest.substr(0, sep))) continue;
        // The message must equal the rest of the line exactly, so padding or escape codes after it
        // fail the match.
        if (rest.substr(sep + 2) == message) return true;
    }
    return false;
}

std::string exe_stem() {
    char buf[4096];
    // readlink does not terminate the text, so the 0 is written by hand; a failed call (n = -1)
    // leaves an empty path and an empty stem.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    buf[n > 0 ? n : 0] = 0;
    return fs::path(buf).stem().string();
}

}  // namespace

// crash_state must hold the canonical path, so a data folder reached through a symbolic link still
// compares equal.
TEST(OsInit, OpensOneSessionLogUnderTheLocalAppDataFolder) {
    const std::string& data = os_test_start();
    std::string logs = data + "/" + exe_stem() + "/logs";
    std::vector<std::string> files = session_logs(logs);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(is_session_log_name(files[0])) << files[0];
    EXPECT_EQ(std::string(crash_state()->log_file), fs::canonical(logs + "/" + files[0]).string());
}

// Calling os_init again must not open a second log, replace the recorded path, restart the clock
// (os_now_ns would then go back) or replace the user-files lock.
TEST(OsInit, SecondCallChangesNothing) {
    const std::string& data = os_test_start();
    std::string log_file = crash_state()->log_file;
    u64 before = os_now_ns();
    OsMutex* lock = os_user_files_lock();
    EXPECT_NE(lock, nullptr);
    os_init();
    EXPECT_EQ(session_logs(data + "/" + exe_stem() + "/logs").size(), 1u);
    EXPECT_EQ(std::string(crash_state()->log_file), log_file);
    EXPECT_GE(os_now_ns(), before) << "the clock was not started again";
    EXPECT_EQ(os_user_files_lock(), lock);
}

// Lines in the file use the unpadded form that has_log_line parses, and the file holds no escape
// byte 0x1b at all.
TEST(OsInit, SessionLogHoldsTheLoggersUnpaddedLines) {
    os_test_start();
    LOG_INFO("main", "session line %", fa_u32(4711));
    LOG_WARN("os", "second line %", fa_cstr("here"));
    std::string text = os_init_read_text(crash_state()->log_file);
    EXPECT_TRUE(has_log_line(text, "INFO", "test_os_init.cpp", "session line 4711")) << text;
    EXPECT_TRUE(has_log_line(text, "WARN", "test_os_init.cpp", "second line here")) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << "no colour codes";
}

TEST(OsInitDeathTest, ClockReadsZeroBeforeStart) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child never starts the os layer, so os_now_ns must read 0 there; _exit turns the check
    // into the exit code.
    EXPECT_EXIT(_exit(os_now_ns() == 0 ? 0 : 1), testing::ExitedWithCode(0), "");
}

// LOCALAPPDATA names a regular file, so nothing can be created under it; os_init must then create
// ./logs in the temporary working folder and record that log's canonical path.
TEST(OsInitDeathTest, LogsFallBackToTheWorkingDirectory) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SharedTempFolder tmp;
    EXPECT_EXIT(
        {
            // A regular file where the data folder should be: nothing can be made below it.
            std::ofstream(tmp / "not_a_folder") << "x";
            setenv("LOCALAPPDATA", (tmp / "not_a_folder").c_str(), 1);
            if (chdir(tmp.path.c_str()) != 0) _exit(2);
            os_init();
            std::vector<std::string> files = session_logs(tmp / "logs");
            bool named = files.size() == 1 && is_session_log_name(files[0]);
            bool recorded = named && std::string(crash_state()->log_file) == fs::canonical(fs::path(tmp / "logs") / files[0]).string();
            _exit(named && recorded ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(OsClock, DifferencesAreNeverZero) {
    struct Case {
        u64 end, start, diff;
    } cases[] = {{5, 5, 1}, {4, 5, 1}, {9, 5, 4}, {0, ~0ull, 1}, {~0ull, 0, ~0ull}};
    for (const Case& c : cases) EXPECT_EQ(os_time_diff_ns(c.end, c.start), c.diff) << c.end << " - " << c.start;
    // 1 500 000 ns is 1.5 ms, so the conversion keeps the fraction instead of truncating.
    EXPECT_DOUBLE_EQ(os_ns_to_ms(1500000), 1.5);
    EXPECT_DOUBLE_EQ(os_ns_to_ms(0), 0.0);
}

// 100 000 successive reads must never go backwards; the wall clock must be within one second of
// system_clock, and year and month must agree with localtime_r while the other fields stay in
// range, second allowing 60.
TEST(OsClock, MonotonicAndCloseToTheSystemClocks) {
    os_test_start();
    u64 last = os_now_ns();
    for (int i = 0; i < 100000; ++i) {
        u64 now = os_now_ns();
        ASSERT_GE(now, last);
        last = now;
    }
    u64 wall = os_wall_clock_ms();
    u64 expected = (u64)std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    EXPECT_LT(wall > expected ? wall - expected : expected - wall, 1000u);

    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    OsLocalTime lt = os_local_time();
    EXPECT_EQ(lt.year, t.tm_year + 1900);
    EXPECT_EQ(lt.month, t.tm_mon + 1);
    EXPECT_GE(lt.day, 1);
    EXPECT_LE(lt.day, 31);
    EXPECT_LE(lt.hour, 23);
    EXPECT_LE(lt.second, 60);
}

// Sleeps are in microseconds and the clock in nanoseconds, so each sleep must last at least us *
// 1000 ns; a sleep of 0 only has to return.
TEST(OsClock, SleepsAtLeastTheTimeAsked) {
    os_test_start();
    const u64 cases[] = {0, 500, 2000, 15000};
    for (u64 us : cases) {
        u64 start = os_now_ns();
        os_sleep_us(us);
        u64 took = os_time_diff_ns(os_now_ns(), start);
        EXPECT_GE(took, us * 1000) << us;
        // Generous slack for a loaded machine; a unit mistake (ms for us) still overshoots by seconds.
        EXPECT_LT(took, us * 1000 + 500000000ull) << us;
    }
}

TEST(OsIdentity, LimitsAndProcessorCount) {
    os_test_start();
    EXPECT_EQ(os_async_io_limit(), 16384u);
    EXPECT_EQ(os_thread_limit(), 0xFFFFFFFFu);
    // The processor count must equal the online processors that sysconf reports, and the start
    // counter must have been set.
    EXPECT_EQ(os_processor_count(), (u32)sysconf(_SC_NPROCESSORS_ONLN));
    EXPECT_GT(os_process_start_counter(), 0u);
}

// The version must contain the kernel release from uname, fit in 63 characters and hold no quote;
// total memory must be within 1% of physical pages times page size.
TEST(OsIdentity, OperatingSystemNameVersionAndMemory) {
    os_test_start();
    const OsInfo* info = os_info();
    EXPECT_STREQ(info->name, "Linux");
    struct utsname uts;
    ASSERT_EQ(uname(&uts), 0);
    std::string version = info->version;
    EXPECT_LE(version.size(), 63u);
    EXPECT_NE(version.find(uts.release), std::string::npos) << version;
    EXPECT_EQ(version.find('"'), std::string::npos) << "quotes of os-release are dropped";
    u64 pages = (u64)sysconf(_SC_PHYS_PAGES) * (u64)sysconf(_SC_PAGESIZE);
    EXPECT_GT(info->total_memory, 0u);
    EXPECT_LT(info->total_memory > pages ? info->total_memory - pages : pages - info->total_memory, pages / 100);
}

// The name is the first "model name" in /proc/cpuinfo, trimmed of blanks and cut to 63 characters,
// and is checked only when the key exists. Raw entries must cover exactly the CPUs in the affinity
// mask in ascending logical order, each with cpu_set_id 0 and with efficiency class 0 whenever
// classes are unknown.
TEST(OsIdentity, ProcessorNameAndOneRawEntryPerAllowedCpu) {
    os_test_start();
    const OsCpuIdentity* cpu = os_cpu_identity();
    std::string cpuinfo = os_init_read_text("/proc/cpuinfo");
    size_t at = cpuinfo.find("model name");
    if (at != std::string::npos) {
        size_t colon = cpuinfo.find(':', at);
        size_t end = cpuinfo.find('\n', at);
        std::string name = cpuinfo.substr(colon + 1, end - colon - 1);
        name.erase(0, name.find_first_not_of(" \t"));
        name.erase(name.find_last_not_of(" \t") + 1);
        EXPECT_EQ(std::string(cpu->name), name.substr(0, 63));
    }
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
    ASSERT_EQ(cpu->raw_count, (u32)CPU_COUNT(&set));
    for (u32 i = 0; i < cpu->raw_count; ++i) {
        const OsCpuRawEntry& e = cpu->raw[i];
        EXPECT_TRUE(CPU_ISSET(e.logical, &set)) << e.logical;
        if (i) {
            EXPECT_GT(e.logical, cpu->raw[i - 1].logical);
        }
        EXPECT_EQ(e.cpu_set_id, 0u);
        if (!cpu->classes_known) {
            EXPECT_EQ(e.efficiency_class, 0u);
        }
    }
}

// A null buffer or a zero length fails; two 64-byte draws must differ, and a 1 MiB request must
// succeed, kept static so it stays off the stack.
TEST(OsIdentity, RandomBytes) {
    u8 a[64] = {}, b[64] = {};
    EXPECT_FALSE(os_random_bytes(nullptr, 8));
    EXPECT_FALSE(os_random_bytes(a, 0));
    ASSERT_TRUE(os_random_bytes(a, sizeof(a)));
    ASSERT_TRUE(os_random_bytes(b, sizeof(b)));
    EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
    static u8 big[1 << 20];
    EXPECT_TRUE(os_random_bytes(big, sizeof(big)));
}

// Capacity 0 returns 0 and writes nothing; without at least 32 bytes in /etc/machine-id the test
// is skipped. The id must be 36 characters in the version-4 UUID layout, must not contain the
// first 8 raw characters and must repeat across calls. A 36-byte buffer has no room for the
// terminator, so it gets 0 and an empty string.
TEST(OsIdentity, MachineIdIsStableAndApplicationSpecific) {
    char buf[64];
    memset(buf, 'z', sizeof(buf));
    EXPECT_EQ(os_machine_guid(buf, 0), 0u);
    EXPECT_EQ(buf[0], 'z') << "capacity 0 writes nothing";
    std::string raw = os_init_read_text("/etc/machine-id");
    if (raw.size() < 32) GTEST_SKIP() << "no machine id on this system";
    u32 n = os_machine_guid(buf, sizeof(buf));
    ASSERT_EQ(n, 36u);
    std::string id(buf, n);
    EXPECT_TRUE(matches_shape(id, "xxxxxxxx-xxxx-4xxx-?xxx-xxxxxxxxxxxx")) << id;
    EXPECT_EQ(id.find(raw.substr(0, 8)), std::string::npos) << "the raw machine id is not handed out";
    char again[64];
    EXPECT_EQ(os_machine_guid(again, sizeof(again)), 36u);
    EXPECT_STREQ(again, buf);
    char small[36];
    EXPECT_EQ(os_machine_guid(small, sizeof(small)), 0u);
    EXPECT_EQ(small[0], 0);
}

// Crash handlers. Each case runs in a fresh process whose handlers are set before os_init, so the
// chain is known; the previous handler ends the process with a code that says what happened.

namespace {

// Plays the handler installed before os_init; write is used because it is async-signal-safe, and
// exit 42 shows the chain delivered the signal info, 41 that it did not.
void on_segv_previous(int, siginfo_t* info, void*) {
    const char msg[] = "previous SEGV handler\n";
    ssize_t ignored = write(2, msg, sizeof(msg) - 1);
    (void)ignored;
    _exit(info && info->si_signo == SIGSEGV ? 42 : 41);
}

void on_abort_previous(int) {
    // Exit 43 shows the crash handler had already recorded the aborting thread as owner before it
    // chained.
    _exit(crash_state()->owner == (u64)gettid() ? 43 : 44);
}

void install_previous_segv() {
    struct sigaction sa = {};
    sa.sa_sigaction = on_segv_previous;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, nullptr);
}

// Volatile, so the compiler cannot bound the recursion; the limit lies far beyond any stack, so
// the stack overflows first.
volatile int overflow_limit = 1 << 30;

// noinline and a 1 KiB volatile frame keep each level on the stack, and reading pad[0] after the
// call stops it becoming a tail call.
__attribute__((noinline)) int overflow(int depth) {
    volatile char pad[1024];
    pad[0] = (char)depth;
    if (depth > overflow_limit) return 0;
    return overflow(depth + 1) + pad[0];
}

}  // namespace

// Exit 42 with the "previous SEGV handler" line on stderr shows the crash handler ran and then
// passed the signal on.
TEST(OsCrashDeathTest, FaultsChainToThePreviousHandler) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SharedTempFolder shared;
    EXPECT_EXIT(
        {
            install_previous_segv();
            os_test_start();
            if (chdir(shared.path.c_str()) != 0) _exit(2);  // the text report goes to ./crashes
            raise(SIGSEGV);
        },
        testing::ExitedWithCode(42), "previous SEGV handler");
}

// With SIG_DFL in place before start-up, the child must end killed by SIGFPE rather than exit with
// a code.
TEST(OsCrashDeathTest, WithoutAPreviousHandlerTheDefaultActionEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SharedTempFolder shared;
    EXPECT_EXIT(
        {
            struct sigaction dfl = {};
            dfl.sa_handler = SIG_DFL;
            sigaction(SIGFPE, &dfl, nullptr);
            os_test_start();
            if (chdir(shared.path.c_str()) != 0) _exit(2);  // the text report goes to ./crashes
            raise(SIGFPE);
        },
        testing::KilledBySignal(SIGFPE), "");
}

// The overflow happens on a created thread, yet it must still reach the previous SEGV handler.
TEST(OsCrashDeathTest, AStackOverflowOnAThreadReachesTheHandlers) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SharedTempFolder shared;
    EXPECT_EXIT(
        {
            install_previous_segv();
            os_test_start();
            if (chdir(shared.path.c_str()) != 0) _exit(2);  // the text report goes to ./crashes
            OsThread* t = os_thread_create([](void*) { overflow(0); }, nullptr);
            os_thread_join(t, 0);
        },
        testing::ExitedWithCode(42), "previous SEGV handler");
}

// signal() installs the previous abort handler; exit 43 requires crash_state to name this thread
// as owner.
TEST(OsCrashDeathTest, AbortRecordsTheFirstThreadThenChains) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SharedTempFolder shared;
    EXPECT_EXIT(
        {
            signal(SIGABRT, on_abort_previous);
            os_test_start();
            abort();
        },
        testing::ExitedWithCode(43), "");
}

// crash_on_abort is called directly: the first call claims ownership and the repeat returns. A
// second thread's call must not return within 100 ms, and the owner must still be the main thread.
TEST(OsCrashDeathTest, OnlyTheFirstAbortingThreadGoesOn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            crash_on_abort(SIGABRT);
            crash_on_abort(SIGABRT);  // a second arrival on the same thread returns at once
            static std::atomic<int> returned{0};
            OsThread* t = os_thread_create(
                [](void*) {
                    // Another thread already owns the crash, so this call must not return;
                    // returned stays 0.
                    crash_on_abort(SIGABRT);
                    returned = 1;
                },
                nullptr);
            os_thread_detach(t);
            usleep(100000);
            _exit(crash_state()->owner == (u64)gettid() && returned == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}
