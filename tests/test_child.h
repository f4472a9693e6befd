// Running a test's body in a forked child: LOCALAPPDATA (and, when asked, the working folder) in a
// fresh temporary folder that is removed afterwards, the child optionally pinned to a number of
// CPUs, its stdout and stderr captured. Shared by the test binaries that start the engine in a
// child, since an engine start is once per process.
#pragma once
#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

struct TestChild {
    int code;  // exit status, or 128 + signal
    std::string output;
    bool has(const std::string& text) const { return output.find(text) != std::string::npos; }
    size_t count(const std::string& text) const {
        size_t n = 0;
        for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) ++n;
        return n;
    }
};

// Pins the calling process to the first `cpus` of the CPUs it may run on.
inline void test_pin_to_cpus(unsigned cpus) {
    cpu_set_t have, want;
    CPU_ZERO(&have);
    CPU_ZERO(&want);
    sched_getaffinity(0, sizeof have, &have);
    unsigned taken = 0;
    for (int c = 0; c < CPU_SETSIZE && taken < cpus; ++c) {
        if (!CPU_ISSET(c, &have)) continue;
        CPU_SET(c, &want);
        ++taken;
    }
    sched_setaffinity(0, sizeof want, &want);
}

// `folder_prefix` names the temporary folder ("/tmp/<prefix>XXXXXX"); `enter_folder` makes it the
// child's working folder too; `parent`, when given, runs in the parent with the child's pid before
// its output is read.
inline TestChild test_run_child(const char* folder_prefix, bool enter_folder, unsigned cpus,
                                const std::function<int()>& body, const std::function<void(int pid)>& parent) {
    std::string pattern = std::string("/tmp/") + folder_prefix + "XXXXXX";
    const char* folder = mkdtemp(pattern.data());
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[1]);
        if (folder) {
            setenv("LOCALAPPDATA", folder, 1);
            if (enter_folder && chdir(folder) != 0) _exit(91);
        }
        if (cpus) test_pin_to_cpus(cpus);
        int code = body();
        fflush(stdout);
        fflush(stderr);
        _exit(code);
    }
    close(out[1]);
    if (parent) parent(pid);
    TestChild r = {-1, ""};
    char buf[4096];
    for (;;) {
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        r.output.append(buf, (size_t)n);
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (folder) {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    return r;
}
