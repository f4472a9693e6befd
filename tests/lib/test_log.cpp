/*
 * Tests the logger in two layers: pure helpers that turn milliseconds into tenths of a second and
 * build the console form of a line, and whole calls to log_msg with their visible effects. Those
 * effects are lines on standard output, standard error or a pseudo-terminal, an optional session
 * file, one listener sink, and the in-memory tail ring. The logger's minimum level, sink and
 * session file are global and outlive each test, so LogTest sets them back in SetUp and TearDown.
 * Clock readings are masked by mask_seconds so that output lines compare exactly.
 */
#include <gtest/gtest.h>

#include <ctype.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <stdio.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lib/allocator_arena_native.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "os/os.h"

namespace {

// mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable, NUL-terminated copy of
// the pattern. On failure the result is an empty string, which SetUp rejects.
std::string make_temp_dir() {
    std::string pattern = ::testing::TempDir() + "kx_log_XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    const char* made = mkdtemp(buf.data());
    return made ? std::string(made) : std::string();
}

// Reads in 64 KiB chunks until read returns 0 or an error. A path that cannot be opened gives an
// empty string, just like an empty file.
std::string read_file(const std::string& path) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return text;
    char chunk[65536];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n <= 0) break;
        text.append(chunk, (size_t)n);
    }
    close(fd);
    return text;
}

// Sends one standard stream (1 or 2) into a file until finish(), which returns what was written.
class FdCapture {
public:
    // fflush(nullptr) comes first so that stdio output buffered before the redirect goes to the
    // old target, not into the capture file. The file descriptor is closed after dup2 because fd
    // now refers to the same file.
    FdCapture(int fd, const std::string& path) : fd_(fd), path_(path) {
        fflush(nullptr);
        int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        saved_ = dup(fd);
        dup2(file, fd);
        close(file);
    }
    ~FdCapture() { finish(); }
    // Only the first call puts the saved descriptor back and reads the file. Later calls,
    // including the one from the destructor, return that same text.
    std::string finish() {
        if (saved_ < 0) return text_;
        dup2(saved_, fd_);
        close(saved_);
        saved_ = -1;
        text_ = read_file(path_);
        return text_;
    }

private:
    int fd_;
    int saved_ = -1;
    std::string path_;
    std::string text_;
};

// Members are destroyed in reverse order, so stderr is restored before stdout. Two captures in the
// same folder reuse the same file names, and the second truncates the first's files.
struct StdCapture {
    explicit StdCapture(const std::string& dir) : out(1, dir + "/stdout.txt"), err(2, dir + "/stderr.txt") {}
    FdCapture out;
    FdCapture err;
};

// Puts a pseudo-terminal in raw mode behind standard output and standard error, so that the
// logger sees a real console; read() returns what reached the terminal.
class PtyConsole {
public:
    // Any failing step returns false and leaves whatever was already opened for the destructor to
    // close. Standard streams are redirected only at the very end, so after a failure restore()
    // has nothing to undo.
    bool open_console() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return false;
        const char* name = ptsname(master_);
        if (!name) return false;
        slave_ = open(name, O_RDWR | O_NOCTTY);
        if (slave_ < 0) return false;
        termios mode;
        if (tcgetattr(slave_, &mode) != 0) return false;
        cfmakeraw(&mode);  // no "\n" to "\r\n" translation on the way out
        tcsetattr(slave_, TCSANOW, &mode);
        // With a non-blocking master, read_output never hangs on read itself; only poll waits.
        fcntl(master_, F_SETFL, O_NONBLOCK);
        fflush(nullptr);
        saved_out_ = dup(1);
        saved_err_ = dup(2);
        dup2(slave_, 1);
        dup2(slave_, 2);
        return true;
    }
    // Gathers bytes until 200 ms pass with nothing new, so a line written just before the call is
    // still caught. Each call returns only what arrived since the previous call.
    std::string read_output() {
        std::string text;
        char chunk[4096];
        for (;;) {
            pollfd p = {master_, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) break;
            ssize_t n = read(master_, chunk, sizeof(chunk));
            if (n <= 0) break;
            text.append(chunk, (size_t)n);
        }
        return text;
    }
    // Each saved descriptor is reset to -1 once used, so calling this again, and then from the
    // destructor, does nothing more.
    void restore() {
        if (saved_out_ >= 0) dup2(saved_out_, 1), close(saved_out_), saved_out_ = -1;
        if (saved_err_ >= 0) dup2(saved_err_, 2), close(saved_err_), saved_err_ = -1;
    }
    ~PtyConsole() {
        restore();
        if (slave_ >= 0) close(slave_);
        if (master_ >= 0) close(master_);
    }

private:
    int master_ = -1, slave_ = -1, saved_out_ = -1, saved_err_ = -1;
};

// Replaces the seconds of each line ("0.0", "12.5") by "S.S", keeping any pad before them, so
// that lines compare exactly whatever the clock read.
std::string mask_seconds(const std::string& text) {
    std::string out;
    size_t from = 0;
    // Trace for "[T0: INFO      12.5s] ": end stops at 's', begin steps back to '5', and the '.'
    // before it is found. whole then steps back over "12", so the spaces are copied, "S.S" is
    // appended, and from moves to "s] ". A marker without exactly one fractional digit, a dot and
    // at least one whole digit is skipped, and from stays where it was.
    for (size_t end = text.find("s] "); end != std::string::npos; end = text.find("s] ", end + 3)) {
        size_t begin = end;
        while (begin > from && isdigit((unsigned char)text[begin - 1])) --begin;
        // begin < from + 2 leaves no room for a dot plus one whole digit after the previous
        // replacement, so such text is left as it stands.
        if (end - begin != 1 || begin < from + 2 || text[begin - 1] != '.') continue;
        size_t whole = begin - 1;
        while (whole > from && isdigit((unsigned char)text[whole - 1])) --whole;
        if (whole == begin - 1) continue;
        out.append(text, from, whole - from);
        out += "S.S";
        from = end;
    }
    out.append(text, from, std::string::npos);
    return out;
}

// Owned copies of a record's fields, so checks can run after log_msg has returned without relying
// on the record's own storage.
struct SeenRecord {
    i32 level;
    std::string category;
    std::string file;
    u32 line;
    std::string message;
    u32 length;
};

// The message is copied up to its first NUL, while length keeps the count the logger reported, so
// tests can compare the two.
void record_sink(const LogRecord* r, void* user) {
    auto* seen = (std::vector<SeenRecord>*)user;
    seen->push_back({r->level, r->category, r->file, r->line, std::string(r->message), r->length});
}

// The text goes in as the single argument of a "%" format, so a '%' inside it is printed rather
// than read as a placeholder. The defaults "example" and 88 match the expected lines below.
void log_plain(i32 level, const char* category, const char* text, const char* file = "example", u32 line = 88) {
    KX_FORMAT_ARGS(args, fa_cstr(text));
    log_msg(level, category, "%", &args, file, line);
}

class LogTest : public ::testing::Test {
protected:
    // Starting the clock gives real seconds. The minimum level and sink are reset because earlier
    // tests may have changed these globals.
    void SetUp() override {
        os_clock_start();
        log_set_min_level(LOG_VERBOSE);
        log_set_sink(nullptr, nullptr);
        dir_ = make_temp_dir();
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        log_set_sink(nullptr, nullptr);
        log_set_min_level(LOG_VERBOSE);
        // A value of 0 clears the session file. The descriptors themselves are closed only after
        // this, once the logger no longer writes to them.
        log_set_session_file(0);
        for (int fd : open_fds_) close(fd);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    // A fresh session log in the temporary folder, set as the logger's file.
    std::string open_session_file(const char* name) {
        std::string path = dir_ + "/" + name;
        // Descriptors stay open until TearDown, since the logger is handed only the number and
        // keeps writing to it.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        open_fds_.push_back(fd);
        // The logger takes fd + 1, so 0 can mean "no file", as TearDown uses it, while descriptor
        // 0 can still be passed.
        log_set_session_file((u64)fd + 1);
        return path;
    }
    std::string dir_;
    std::vector<int> open_fds_;
};

// Rounds half up to tenths: 49.999 ms gives 0 and 50 ms gives 1. 1234560 ms is 12345.6 tenths,
// which rounds to 12346. A negative input gives 0.
TEST(LogLine, TenthsFromMilliseconds) {
    struct Case {
        f64 ms;
        u64 tenths;
    } cases[] = {
        {0.0, 0},         {40.0, 0},     {49.999, 0}, {50.0, 1}, {99.0, 1}, {950.0, 10},
        {1234560.0, 12346}, {-5.0, 0},
        // single precision with one fused multiply-add: double arithmetic or a separate multiply
        // and add would both give 10000000 here
        {1e9 + 40.0, 10000001},
    };
    for (const Case& c : cases) EXPECT_EQ(log_tenths_from_ms(c.ms), c.tenths) << "ms " << c.ms;
    // A NaN input gives 0 as well.
    EXPECT_EQ(log_tenths_from_ms(__builtin_nan("")), 0u);
}

// seconds_at and seconds_end are byte offsets of the seconds text inside line: in "[T0: INFO
// 0.0s]" they point at the '0' (10) and the 's' (13). "0.0" is 3 columns, so 5 spaces go before
// it. "123456.7" already fills 8, and "1234567.8" is kept whole rather than cut.
TEST(LogLine, ConsoleCopy) {
    struct Case {
        const char* line;
        u32 seconds_at, seconds_end;
        i32 level;
        b32 console;
        const char* want;
    } cases[] = {
        // seconds right-aligned in 8 columns, on a terminal or not
        {"[T0: INFO 0.0s] f:1: m\n", 10, 13, LOG_INFO, 0, "[T0: INFO      0.0s] f:1: m\n"},
        {"[T0: INFO 12345.6s] f:1: m\n", 10, 17, LOG_INFO, 0, "[T0: INFO  12345.6s] f:1: m\n"},
        {"[T0: INFO 123456.7s] f:1: m\n", 10, 18, LOG_INFO, 0, "[T0: INFO 123456.7s] f:1: m\n"},
        {"[T0: INFO 1234567.8s] f:1: m\n", 10, 19, LOG_INFO, 0, "[T0: INFO 1234567.8s] f:1: m\n"},
        // colours on a terminal only, and only for VERBOSE, WARN and ERROR
        {"[T0: VERBOSE 0.0s] f:1: m\n", 13, 16, LOG_VERBOSE, 1, "\x1b[90m[T0: VERBOSE      0.0s] f:1: m\x1b[0m\n"},
        {"[T0: VERBOSE 0.0s] f:1: m\n", 13, 16, LOG_VERBOSE, 0, "[T0: VERBOSE      0.0s] f:1: m\n"},
        {"[T1: INFO 0.0s] f:1: m\n", 10, 13, LOG_INFO, 1, "[T1: INFO      0.0s] f:1: m\n"},
        {"[T1: WARN 0.0s] f:1: m\n", 10, 13, LOG_WARN, 1, "\x1b[33m[T1: WARN      0.0s] f:1: m\x1b[0m\n"},
        {"[T1: ERROR 0.0s] f:1: m\n", 11, 14, LOG_ERROR, 1, "\x1b[31m[T1: ERROR      0.0s] f:1: m\x1b[0m\n"},
        {"[T1: UNKNOWN 0.0s] f:1: m\n", 13, 16, 7, 1, "[T1: UNKNOWN      0.0s] f:1: m\n"},
        // a cut line: on a terminal its last byte still gives way to the closing code and a newline
        {"[T0: ERROR 0.0s] f:1: mmm", 11, 14, LOG_ERROR, 1, "\x1b[31m[T0: ERROR      0.0s] f:1: mm\x1b[0m\n"},
        {"[T0: ERROR 0.0s] f:1: mmm", 11, 14, LOG_ERROR, 0, "[T0: ERROR      0.0s] f:1: mmm"},
        // control bytes other than tab and the final newline cannot reach the terminal
        {"[T0: INFO 0.0s] f:1: a\x1b[2Jb\r\x07\tc\x7f\x01\n", 10, 13, LOG_INFO, 0,
         "[T0: INFO      0.0s] f:1: a?[2Jb??\tc??\n"},
        {"[T0: WARN 0.0s] f:1: a\nb\x1b\n", 10, 13, LOG_WARN, 1, "\x1b[33m[T0: WARN      0.0s] f:1: a?b?\x1b[0m\n"},
        {"[T0: INFO 0.0s] f:1: cut\x1b", 10, 13, LOG_INFO, 0, "[T0: INFO      0.0s] f:1: cut?"},
    };
    for (const Case& c : cases) {
        char out[256];
        // The result is a byte count with no terminating NUL, hence std::string(out, n).
        u32 n = log_console_copy(out, sizeof(out), c.line, (u32)strlen(c.line), c.seconds_at, c.seconds_end, c.level,
                                 c.console);
        EXPECT_EQ(std::string(out, n), std::string(c.want)) << c.line;
    }
}

// With room for 12 bytes, the 5-byte colour code plus 7 bytes of the line fill it exactly. No
// closing code fits, and the 4 bytes past the room keep their '#'.
TEST(LogLine, ConsoleCopyStaysWithinItsRoom) {
    const char* line = "[T0: WARN 0.0s] f:1: message\n";
    char out[16];
    memset(out, '#', sizeof(out));
    u32 n = log_console_copy(out, 12, line, (u32)strlen(line), 10, 13, LOG_WARN, 1);
    EXPECT_EQ(n, 12u);
    EXPECT_EQ(std::string(out, 12), std::string("\x1b[33m[T0: WA"));
    EXPECT_EQ(std::string(out + 12, 4), "####");
}

// VERBOSE and INFO go to stdout. WARN, ERROR and the unknown level 7 go to stderr, where 7 is
// written as UNKNOWN. The captures are files, not terminals, so lines are padded but uncoloured.
TEST_F(LogTest, LevelsGoToTheirStreams) {
    struct Case {
        i32 level;
        bool to_stdout;
        const char* line;
    } cases[] = {
        {LOG_VERBOSE, true, "[T0: VERBOSE      S.Ss] example:88: hello 42\n"},
        {LOG_INFO, true, "[T0: INFO      S.Ss] example:88: hello 42\n"},
        {LOG_WARN, false, "[T0: WARN      S.Ss] example:88: hello 42\n"},
        {LOG_ERROR, false, "[T0: ERROR      S.Ss] example:88: hello 42\n"},
        {7, false, "[T0: UNKNOWN      S.Ss] example:88: hello 42\n"},
    };
    for (const Case& c : cases) {
        std::string out, err;
        std::thread([&] {  // a thread without a context logs as slot 0
            StdCapture cap(dir_);
            KX_FORMAT_ARGS(args, fa_cstr("hello"), fa_u32(42));
            log_msg(c.level, "test", "% %", &args, "example", 88);
            out = cap.out.finish();
            err = cap.err.finish();
        }).join();
        EXPECT_EQ(mask_seconds(c.to_stdout ? out : err), c.line) << "level " << c.level;
        EXPECT_EQ(c.to_stdout ? err : out, "") << "level " << c.level;
    }
}

// The terminal gets padded, coloured lines, while the session file gets the same lines unpadded
// and uncoloured. Reading after each call puts one line into each shown entry.
TEST_F(LogTest, TerminalGetsColoursAndTheFileDoesNot) {
    std::string file_path = open_session_file("session.log");
    PtyConsole pty;
    if (!pty.open_console()) {
        pty.restore();
        GTEST_SKIP() << "no pseudo-terminal available";
    }
    std::string shown[5];
    const i32 levels[5] = {LOG_VERBOSE, LOG_INFO, LOG_WARN, LOG_ERROR, 7};
    for (int i = 0; i < 5; ++i) {
        log_plain(levels[i], "test", "on screen");
        shown[i] = pty.read_output();
    }
    // Streams are restored before the checks so that failure messages reach the real output.
    pty.restore();
    EXPECT_EQ(mask_seconds(shown[0]), "\x1b[90m[T0: VERBOSE      S.Ss] example:88: on screen\x1b[0m\n");
    EXPECT_EQ(mask_seconds(shown[1]), "[T0: INFO      S.Ss] example:88: on screen\n");
    EXPECT_EQ(mask_seconds(shown[2]), "\x1b[33m[T0: WARN      S.Ss] example:88: on screen\x1b[0m\n");
    EXPECT_EQ(mask_seconds(shown[3]), "\x1b[31m[T0: ERROR      S.Ss] example:88: on screen\x1b[0m\n");
    EXPECT_EQ(mask_seconds(shown[4]), "[T0: UNKNOWN      S.Ss] example:88: on screen\n");
    EXPECT_EQ(mask_seconds(read_file(file_path)),
              "[T0: VERBOSE S.Ss] example:88: on screen\n"
              "[T0: INFO S.Ss] example:88: on screen\n"
              "[T0: WARN S.Ss] example:88: on screen\n"
              "[T0: ERROR S.Ss] example:88: on screen\n"
              "[T0: UNKNOWN S.Ss] example:88: on screen\n");
}

// Only lines logged while the file is set reach it. A file name given with backslashes is cut to
// the part after the last one.
TEST_F(LogTest, SessionFileGetsUnpaddedLinesOnceSet) {
    StdCapture cap(dir_);
    log_plain(LOG_INFO, "test", "before the file");
    std::string path = open_session_file("session.log");
    log_plain(LOG_INFO, "test", "first");
    log_plain(LOG_ERROR, "test", "second", "src\\lib\\thing.cpp", 7);
    log_set_session_file(0);
    log_plain(LOG_INFO, "test", "after the file");
    cap.out.finish();
    cap.err.finish();
    EXPECT_EQ(mask_seconds(read_file(path)),
              "[T0: INFO S.Ss] example:88: first\n"
              "[T0: ERROR S.Ss] thing.cpp:7: second\n");
}

TEST_F(LogTest, ControlBytesReachOnlyTheConsoleAsQuestionMarks) {
    std::string path = open_session_file("session.log");
    std::vector<SeenRecord> seen;
    ASSERT_EQ(log_set_sink(record_sink, &seen), 1);
    const std::string message = "name \x1b]0;owned\x07 ok\r\n\tnext \x1b[2J\x7f end";
    StdCapture cap(dir_);
    log_plain(LOG_INFO, "net", message.c_str());
    std::string out = cap.out.finish();
    cap.err.finish();
    EXPECT_EQ(mask_seconds(out), "[T0: INFO      S.Ss] example:88: name ?]0;owned? ok??\tnext ?[2J? end\n");
    std::string line = "[T0: INFO S.Ss] example:88: " + message + "\n";
    EXPECT_EQ(mask_seconds(read_file(path)), line);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].message, message);
    // A copy sized to one line returns exactly that many newest bytes, which is the line just
    // logged.
    std::string tail(line.size(), '\0');
    EXPECT_EQ(log_tail_copy(tail.data(), (u32)tail.size()), (u32)tail.size());
    EXPECT_EQ(mask_seconds(tail), line);
}

// A null or empty category is reported as "main". A file with backslashes keeps what follows the
// last backslash; otherwise it keeps what follows the last '/'. A null file reaches the listener
// as "" and the session file as "(null)".
TEST_F(LogTest, ListenerRecords) {
    struct Case {
        i32 level;
        const char* category;
        const char* file;
        const char* want_category;
        const char* want_file;  // in the record
        const char* want_line;  // as the session file shows it
    } cases[] = {
        {LOG_INFO, nullptr, "example", "main", "example", "[T0: INFO S.Ss] example:12: text\n"},
        {LOG_INFO, "", "example", "main", "example", "[T0: INFO S.Ss] example:12: text\n"},
        {LOG_WARN, "gpu", "a/b/c", "gpu", "c", "[T0: WARN S.Ss] c:12: text\n"},
        {LOG_ERROR, "scene", "C:\\src\\engine\\scene.cpp", "scene", "scene.cpp", "[T0: ERROR S.Ss] scene.cpp:12: text\n"},
        // only what follows the last backslash, even when '/' come after it
        {LOG_VERBOSE, "ui", ".\\src/engine/ui.cpp", "ui", "src/engine/ui.cpp",
         "[T0: VERBOSE S.Ss] src/engine/ui.cpp:12: text\n"},
        {LOG_INFO, "font", nullptr, "font", "", "[T0: INFO S.Ss] (null):12: text\n"},
    };
    std::vector<SeenRecord> seen;
    ASSERT_EQ(log_set_sink(record_sink, &seen), 1);
    StdCapture cap(dir_);
    for (const Case& c : cases) {
        // Reopening with O_TRUNC leaves the file holding only this case's line. The earlier
        // descriptors stay open until TearDown.
        std::string path = open_session_file("listener.log");
        seen.clear();
        log_plain(c.level, c.category, "text", c.file, 12);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].level, c.level);
        EXPECT_EQ(seen[0].category, c.want_category);
        EXPECT_EQ(seen[0].file, c.want_file);
        EXPECT_EQ(seen[0].line, 12u);
        EXPECT_EQ(seen[0].message, "text");
        EXPECT_EQ(seen[0].length, 4u);
        EXPECT_EQ(mask_seconds(read_file(path)), c.want_line);
    }
}

void count_sink(const LogRecord*, void* user) { ++*(int*)user; }

// Installing or removing returns 1, even when removing with no sink installed. Installing over an
// existing sink returns 0 and leaves the existing sink in place.
TEST_F(LogTest, OneListenerAtATime) {
    StdCapture cap(dir_);
    int first = 0, second = 0;
    EXPECT_EQ(log_set_sink(nullptr, nullptr), 1);  // removing when none is installed
    EXPECT_EQ(log_set_sink(count_sink, &first), 1);
    EXPECT_EQ(log_set_sink(count_sink, &second), 0);  // the first stays
    log_plain(LOG_INFO, "test", "one");
    EXPECT_EQ(log_set_sink(nullptr, nullptr), 1);
    EXPECT_EQ(log_set_sink(nullptr, nullptr), 1);
    log_plain(LOG_INFO, "test", "nobody listens");
    EXPECT_EQ(log_set_sink(count_sink, &second), 1);
    log_plain(LOG_INFO, "test", "two");
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
}

// Atomics, because the logging thread writes these fields while the test thread reads them.
struct BlockingSink {
    std::atomic<int> calls{0};
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
};

// Holds the logging thread inside the sink call until the test sets release.
void blocking_sink(const LogRecord*, void* user) {
    auto* b = (BlockingSink*)user;
    b->calls++;
    b->entered = true;
    while (!b->release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Checks about once per millisecond for up to ms tries and returns the flag's final value, so the
// timeout is approximate.
bool wait_for(const std::atomic<bool>& flag, int ms) {
    for (int i = 0; i < ms && !flag; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return flag;
}

// Removal must block until the sink call already running returns. The 100 ms window checks that
// remover is still waiting. The later line then shows that the removed sink is not called again.
TEST_F(LogTest, RemovingTheListenerWaitsForTheCallInProgress) {
    StdCapture cap(dir_);
    BlockingSink sink;
    ASSERT_EQ(log_set_sink(blocking_sink, &sink), 1);
    std::thread logger([] { log_plain(LOG_INFO, "test", "slow listener"); });
    ASSERT_TRUE(wait_for(sink.entered, 5000));
    std::atomic<bool> removed{false};
    std::thread remover([&] {
        log_set_sink(nullptr, nullptr);
        removed = true;
    });
    EXPECT_FALSE(wait_for(removed, 100)) << "removal returned while the listener was still running";
    sink.release = true;
    remover.join();
    logger.join();
    EXPECT_TRUE(removed);
    log_plain(LOG_INFO, "test", "after removal");
    EXPECT_EQ(sink.calls, 1);
}

// The level check must happen before the logger lock is taken. Here the lock is held, and a
// filtered call still has to finish. If it waited, done would stay false after 5 s; releasing the
// lock afterwards lets the thread end so that join returns.
TEST_F(LogTest, BelowTheMinimumLevelNothingIsWrittenAndNoLockTaken) {
    std::string path = open_session_file("session.log");
    std::vector<SeenRecord> seen;
    ASSERT_EQ(log_set_sink(record_sink, &seen), 1);
    log_set_min_level(LOG_WARN);
    EXPECT_EQ(log_get_min_level(), LOG_WARN);
    u32 count_before = log_tail_ring.count;
    std::string out, err;
    std::atomic<bool> done{false};
    {
        StdCapture cap(dir_);
        os_log_lock_enter();  // held here, so a logger that tried to take it would wait
        std::thread dropped([&] {
            log_plain(LOG_INFO, "test", "dropped");
            done = true;
        });
        wait_for(done, 5000);
        os_log_lock_leave();
        dropped.join();
        out = cap.out.finish();
        err = cap.err.finish();
    }
    EXPECT_TRUE(done) << "a dropped line waited for the logger lock";
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    // An unchanged ring count shows the dropped line was never written to the tail ring either.
    EXPECT_EQ(log_tail_ring.count, count_before);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(read_file(path), "");

    {
        StdCapture cap(dir_);
        // WARN equals the minimum, so it passes the filter.
        log_plain(LOG_WARN, "test", "kept");
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].message, "kept");
}

// The ring counters are reset directly. Since the session file is opened before the first line,
// the file size equals count from then on. wrapped becomes 1 once more than the ring's size has
// been written.
TEST_F(LogTest, RingHoldsTheLast64KAfter70000Bytes) {
    std::string path = open_session_file("ring.log");
    log_tail_ring.count = 0;
    log_tail_ring.wrapped = 0;
    StdCapture cap(dir_);
    log_plain(LOG_INFO, "test", "first line");
    u32 first_len = log_tail_ring.count;
    EXPECT_EQ(log_tail_ring.wrapped, 0u);
    char early[LOG_TAIL_RING_BYTES];
    EXPECT_EQ(log_tail_copy(early, sizeof(early)), first_len);

    const std::string filler(80, 'r');
    // Each filler line is about 100 bytes, so the loop stops just past 70000.
    for (u32 i = 0; log_tail_ring.count < 70000; ++i) {
        KX_FORMAT_ARGS(args, fa_u32(i), fa_cstr(filler.c_str()));
        log_msg(LOG_INFO, "test", "% %", &args, "ring", 1);
    }
    cap.out.finish();
    std::string all = read_file(path);
    ASSERT_GE(all.size(), 70000u);
    EXPECT_EQ(log_tail_ring.count, (u32)all.size());
    EXPECT_EQ(log_tail_ring.wrapped, 1u);

    std::string tail(LOG_TAIL_RING_BYTES, '\0');
    EXPECT_EQ(log_tail_copy(tail.data(), LOG_TAIL_RING_BYTES), (u32)LOG_TAIL_RING_BYTES);
    EXPECT_EQ(tail, all.substr(all.size() - LOG_TAIL_RING_BYTES));
    // the oldest byte sits at count mod 65536, the newest just before it
    u32 oldest = log_tail_ring.count % LOG_TAIL_RING_BYTES;
    EXPECT_EQ(log_tail_ring.text[oldest], all[all.size() - LOG_TAIL_RING_BYTES]);
    // The byte just before the oldest is the newest, the end of the last line.
    EXPECT_EQ(log_tail_ring.text[(oldest + LOG_TAIL_RING_BYTES - 1) % LOG_TAIL_RING_BYTES], '\n');

    // a smaller copy takes the newest bytes
    char newest[100];
    EXPECT_EQ(log_tail_copy(newest, sizeof(newest)), 100u);
    EXPECT_EQ(std::string(newest, 100), all.substr(all.size() - 100));
    // A zero-sized copy returns 0.
    EXPECT_EQ(log_tail_copy(newest, 0), 0u);
}

// count starts 16 below 2^32. A line of L bytes therefore leaves count at L - 16 and sets wrapped,
// and the ring's newest L bytes must still be that line.
TEST_F(LogTest, RingCountWrapsAt32Bits) {
    std::string path = open_session_file("wrap.log");
    log_tail_ring.count = 0xFFFFFFF0u;
    log_tail_ring.wrapped = 0;
    {
        StdCapture cap(dir_);
        log_plain(LOG_INFO, "test", "across the 32-bit edge");
    }
    std::string line = read_file(path);
    EXPECT_EQ(log_tail_ring.count, (u32)line.size() - 16u);
    EXPECT_EQ(log_tail_ring.wrapped, 1u);
    std::string tail(LOG_TAIL_RING_BYTES, '\0');
    EXPECT_EQ(log_tail_copy(tail.data(), LOG_TAIL_RING_BYTES), (u32)LOG_TAIL_RING_BYTES);
    EXPECT_EQ(tail.substr(tail.size() - line.size()), line);
}

// The thread has no context installed, yet long messages are still formatted in full. The session
// files are opened inside the thread through the fixture, so TearDown still closes them. args is
// reused for the third call with a 300-byte file name.
TEST_F(LogTest, LongMessagesOnAThreadWithoutContext) {
    std::vector<SeenRecord> seen;
    ASSERT_EQ(log_set_sink(record_sink, &seen), 1);
    const std::string long_message(20000, 'y');
    const std::string huge_message(40000, 'z');
    const std::string long_file(300, 'f');
    std::string a, b, c;
    std::thread([&] {
        StdCapture cap(dir_);
        a = open_session_file("long.log");
        log_plain(LOG_INFO, "test", long_message.c_str(), "long", 1);
        b = open_session_file("huge.log");
        KX_FORMAT_ARGS(args, fa_str(huge_message.data(), (u32)huge_message.size()));
        log_msg(LOG_INFO, "test", "%", &args, "huge", 2);
        c = open_session_file("cut.log");
        log_msg(LOG_INFO, "test", "%", &args, long_file.c_str(), 3);
    }).join();

    EXPECT_EQ(mask_seconds(read_file(a)), "[T0: INFO S.Ss] long:1: " + long_message + "\n");
    // messages are cut to 32767 bytes
    EXPECT_EQ(mask_seconds(read_file(b)), "[T0: INFO S.Ss] huge:2: " + huge_message.substr(0, 32767) + "\n");
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].length, 32767u);
    EXPECT_EQ(seen[1].message.size(), 32767u);
    // a line past the line buffer is cut to 32895 bytes, losing its newline
    std::string cut = read_file(c);
    EXPECT_EQ(cut.size(), 32895u);
    EXPECT_EQ(cut.back(), 'z');
}

// The context is static so it outlives the thread. The thread uninstalls it before ending, and its
// two temp arenas are destroyed only after join.
TEST_F(LogTest, SlotOfTheLoggingThread) {
    static ThreadContext context;
    std::string out;
    std::thread([&] {
        // Created with 3 as its first number, this context makes the line show T3.
        tctx_create(&context, 3, 4, nullptr, nullptr, KX_MB(1), 0);
        tctx_install(&context);
        StdCapture cap(dir_);
        log_plain(LOG_INFO, "test", "from slot three");
        out = cap.out.finish();
        tctx_install(nullptr);
    }).join();
    arena_destroy(context.temp[0]);
    arena_destroy(context.temp[1]);
    EXPECT_EQ(mask_seconds(out), "[T3: INFO      S.Ss] example:88: from slot three\n");
}

TEST_F(LogTest, MacrosNameTheirSourceFile) {
    std::vector<SeenRecord> seen;
    ASSERT_EQ(log_set_sink(record_sink, &seen), 1);
    StdCapture cap(dir_);
    // Taken just before the macro call, so that line is the one reported.
    const u32 line = __LINE__ + 1;
    LOG_WARN("entrypoint", "count % of %", fa_u32(2), fa_i32(-3));
    std::string err = cap.err.finish();
    EXPECT_EQ(mask_seconds(err), "[T0: WARN      S.Ss] test_log.cpp:" + std::to_string(line) + ": count 2 of -3\n");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].category, "entrypoint");
    EXPECT_EQ(seen[0].file, "test_log.cpp");
}

// assert_fail logs at ERROR under category "main", with the file cut after its last '/'.
TEST_F(LogTest, AssertFailLogsAnErrorInMain) {
    std::vector<SeenRecord> seen;
    ASSERT_EQ(log_set_sink(record_sink, &seen), 1);
    StdCapture cap(dir_);
    KX_FORMAT_ARGS(args, fa_u32(9));
    assert_fail("assert triggered: widget_make: % widgets", &args, "src/lib/widget.cpp", 41);
    std::string err = cap.err.finish();
    EXPECT_EQ(mask_seconds(err), "[T0: ERROR      S.Ss] widget.cpp:41: assert triggered: widget_make: 9 widgets\n");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].level, LOG_ERROR);
    EXPECT_EQ(seen[0].category, "main");
}

// KX_ASSERT reports "assert triggered " followed by the expression's text. KX_ASSERTF reports its
// own format instead.
void fail_generic_check() { KX_ASSERT(1 + 1 == 3); }
void fail_specific_check(u32 widgets) {
    KX_ASSERTF(widgets < 5, "assert triggered: widget_make: % widgets", fa_u32(widgets));
}

// Each call runs in a child process, and the pattern is matched against that child's stderr. " +"
// accepts whatever padding the seconds get.
TEST(LogDeathTest, AssertionsLogTheirMessageAndTrap) {
    EXPECT_DEATH(fail_generic_check(),
                 "\\[T[0-9]+: ERROR +[0-9]+\\.[0-9]s\\] test_log\\.cpp:[0-9]+: assert triggered 1 \\+ 1 == 3\n");
    EXPECT_DEATH(fail_specific_check(7),
                 "\\[T[0-9]+: ERROR +[0-9]+\\.[0-9]s\\] test_log\\.cpp:[0-9]+: assert triggered: widget_make: 7 widgets\n");
}

// Runs in a fresh process, where nothing has started the clock yet.
void log_before_the_clock_starts() {
    // Exit code 2 means the clock was already started, so the test premise fails.
    if (os_start_counter() != 0 || os_ns_per_tick() != 0.0) _exit(2);
    int null_fd = open("/dev/null", O_WRONLY);
    // Sends standard output to /dev/null so the INFO line does not appear in the test output.
    dup2(null_fd, 1);
    log_plain(LOG_INFO, "test", "early");
    char tail[256];
    u32 n = log_tail_copy(tail, sizeof(tail));
    std::string want = "[T0: INFO 0.0s] example:88: early\n";
    // Only the end of the tail is compared, because the ring may hold earlier lines. The code 3
    // reports a mismatch.
    _exit(n >= want.size() && std::string(tail + n - want.size(), want.size()) == want ? 0 : 3);
}

// The "threadsafe" style re-runs the test binary for the child, so the child's globals are fresh
// and its clock unstarted. A forked child would inherit the clock that SetUp started. The previous
// style is put back afterwards.
TEST(LogDeathTest, SecondsReadZeroBeforeTheClockStarts) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(log_before_the_clock_starts(), ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
