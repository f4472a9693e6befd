// Helpers of the OS layer's tests: fresh temporary folders, and a start of the OS layer whose user
// folders point into a temporary folder. The log capture is the shared one (test_support.h).
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/log.h"
#include "os/os.h"
#include "test_support.h"

// A folder made for one test and removed with everything in it afterwards.
struct TempFolder {
    std::string path;
    TempFolder() {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/kx_os_test_XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back(0);
        if (mkdtemp(buf.data())) path = buf.data();
    }
    ~TempFolder() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// A temporary folder shared with the death-test child that re-runs the test (threadsafe style):
// the parent makes it and names it in the environment; the child finds the name there and uses
// the same folder, which the parent removes when the test ends. Children end with _exit or a
// signal, so nothing they make outside this folder would ever be removed.
struct SharedTempFolder {
    static constexpr const char* kEnv = "KX_OS_TEST_SHARED_DIR";
    TempFolder* own = nullptr;
    std::string path;
    SharedTempFolder() {
        const char* inherited = getenv(kEnv);
        if (inherited && *inherited) {
            path = inherited;
            return;
        }
        own = new TempFolder();
        path = own->path;
        setenv(kEnv, path.c_str(), 1);
    }
    ~SharedTempFolder() {
        if (!own) return;
        unsetenv(kEnv);
        delete own;
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// Starts the OS layer once per process with LOCALAPPDATA pointing at a fresh folder: inside the
// shared folder of a death test when there is one, else a temporary folder removed at exit.
// Returns that folder.
inline const std::string& os_test_start() {
    static std::string folder = [] {
        std::string data;
        const char* shared = getenv(SharedTempFolder::kEnv);
        if (shared && *shared) {
            data = std::string(shared) + "/appdata";
            std::filesystem::create_directories(data);
        } else {
            static TempFolder* own = new TempFolder();
            atexit([] { delete own; });
            data = own->path;
        }
        setenv("LOCALAPPDATA", data.c_str(), 1);
        os_init();
        return data;
    }();
    return folder;
}
