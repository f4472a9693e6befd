// Helpers shared by the test binaries: exact-text death-test patterns, a log listener that keeps
// the lines it receives, a lowered data limit that makes committing memory fail, and failing file
// writes with the count of the temporary files they leave.
#pragma once
#include "lib/log.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>

#include <string>

// Exact text as an extended regular expression.
inline std::string rx(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (strchr("\\^$.|?*+()[]{}", c)) out += '\\';
        out += c;
    }
    return out;
}

// Collects log lines while alive (the logger's one listener). Lines are kept in fixed storage so
// that the listener allocates nothing: some tests log while the process may not grow its memory.
struct LogCapture {
    enum { MAX_LINES = 64, MAX_TEXT = 256 };
    char categories[MAX_LINES][16] = {};
    char messages[MAX_LINES][MAX_TEXT] = {};
    i32 levels[MAX_LINES] = {};
    u32 count = 0;
    static void sink(const LogRecord* r, void* user) {
        LogCapture* c = (LogCapture*)user;
        if (c->count == MAX_LINES) return;
        c->levels[c->count] = r->level;
        snprintf(c->categories[c->count], sizeof c->categories[0], "%s", r->category);
        snprintf(c->messages[c->count], sizeof c->messages[0], "%.*s", (int)r->length, r->message);
        c->count++;
    }
    LogCapture() { EXPECT_EQ(log_set_sink(sink, this), 1); }
    ~LogCapture() { log_set_sink(nullptr, nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    bool has(const char* category, const std::string& message) const {
        for (u32 i = 0; i < count; ++i)
            if (strcmp(categories[i], category) == 0 && message == messages[i]) return true;
        return false;
    }
    // The lines of `level` or above, "category: message" one a line; "" when there are none.
    std::string lines_at_least(i32 level) const {
        std::string out;
        for (u32 i = 0; i < count; ++i)
            if (levels[i] >= level) out += std::string(categories[i]) + ": " + messages[i] + "\n";
        return out;
    }
};

inline u64 data_segment_bytes() {
    FILE* f = fopen("/proc/self/status", "r");
    char line[256];
    unsigned long long kb = 0;
    while (f && fgets(line, sizeof line, f))
        if (sscanf(line, "VmData: %llu kB", &kb) == 1) break;
    if (f) fclose(f);
    return (u64)kb * 1024;
}

// Lets the process commit only `headroom` more bytes of private memory.
inline void limit_data_growth(u64 headroom) {
    rlimit r;
    getrlimit(RLIMIT_DATA, &r);
    r.rlim_cur = data_segment_bytes() + headroom;
    setrlimit(RLIMIT_DATA, &r);
}

// limit_data_growth for a scope; the old limit comes back at its end.
struct DataLimit {
    rlimit old = {};
    explicit DataLimit(u64 headroom) {
        getrlimit(RLIMIT_DATA, &old);
        limit_data_growth(headroom);
    }
    ~DataLimit() { setrlimit(RLIMIT_DATA, &old); }
};

// Every write of a byte or more fails in this process for a scope (EFBIG, as on a full disk),
// while files already there stay readable; the old limit comes back at its end. Files are
// replaced through temporary names of their own, so a write cannot be blocked by what lies at a
// fixed name: this is how tests make a write fail.
struct FileWritesFail {
    rlimit old = {};
    FileWritesFail() {
        getrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, SIG_IGN);
        rlimit none = old;
        none.rlim_cur = 0;
        setrlimit(RLIMIT_FSIZE, &none);
    }
    ~FileWritesFail() { setrlimit(RLIMIT_FSIZE, &old); }
    FileWritesFail(const FileWritesFail&) = delete;
    FileWritesFail& operator=(const FileWritesFail&) = delete;
};

// The temporary files of replacements of `path` left in its folder ("<name>.<pid>-<n>.tmp", or
// the plain "<name>.tmp"): none once every write has finished, failed or not.
inline u32 tmp_siblings(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash ? slash : 1);
    const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".";
    u32 n = 0;
    if (DIR* d = opendir(folder.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            n += name.size() > prefix.size() + 3 && name.compare(0, prefix.size(), prefix) == 0 &&
                 name.compare(name.size() - 4, 4, ".tmp") == 0;
        }
        closedir(d);
    }
    return n;
}
