// A fake report service on 127.0.0.1 (ephemeral port) for the uploader tests: it answers each
// request with the next scripted status (then `fallback`), and records every request.
#pragma once
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "os/net_test_server.h"
#include "lib/thread_context.h"
#include "os/os.h"

struct FakeRequest {
    std::string method, path, body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string header(const std::string& name) const {
        for (const auto& h : headers)
            if (h.first == name) return h.second;
        return "<none>";
    }
};

struct FakeReportService {
    std::mutex mu;
    std::deque<int> script;
    int fallback = 201;
    std::vector<FakeRequest> requests;
    TestServer server;

    FakeReportService()
        : server([this](TestServer&, TestConn& c, int) {
              std::string raw;
              while (c.read_request(&raw)) {
                  int status;
                  {
                      std::lock_guard<std::mutex> g(mu);
                      requests.push_back(parse(raw));
                      status = script.empty() ? fallback : script.front();
                      if (!script.empty()) script.pop_front();
                  }
                  if (status < 0) return;  // no answer: the connection closes
                  if (!c.write(http_response(status, ""))) return;
              }
          }) {}

    std::string base() const { return server.url(""); }
    void answer(std::vector<int> statuses) {
        std::lock_guard<std::mutex> g(mu);
        script.assign(statuses.begin(), statuses.end());
    }
    std::vector<FakeRequest> seen() {
        std::lock_guard<std::mutex> g(mu);
        return requests;
    }
    static FakeRequest parse(const std::string& raw) {
        FakeRequest r;
        const size_t head_end = raw.find("\r\n\r\n");
        std::istringstream head(raw.substr(0, head_end));
        std::string line;
        std::getline(head, line);
        std::istringstream first(line);
        first >> r.method >> r.path;
        while (std::getline(head, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const size_t colon = line.find(": ");
            if (colon != std::string::npos) r.headers.push_back({line.substr(0, colon), line.substr(colon + 2)});
        }
        r.body = raw.substr(head_end + 4);
        return r;
    }
};

// A URL on 127.0.0.1 where nothing listens.
inline std::string closed_base_url() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    bind(fd, (sockaddr*)&addr, sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, (sockaddr*)&addr, &len);
    const int port = ntohs(addr.sin_port);
    close(fd);
    return "http://127.0.0.1:" + std::to_string(port);
}

inline void write_file(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary);
    f << data;
}
inline std::string read_whole(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}
inline bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}
// Sets a file's modification time to `ms_ago` milliseconds before now.
inline void age_file(const std::string& path, unsigned long long ms_ago) {
    const unsigned long long t = os_wall_clock_ms() - ms_ago;
    timeval tv[2];
    tv[0].tv_sec = tv[1].tv_sec = (time_t)(t / 1000);
    tv[0].tv_usec = tv[1].tv_usec = (suseconds_t)((t % 1000) * 1000);
    utimes(path.c_str(), tv);
}
inline std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Calls step() until it returns something other than `running` (or 60 s pass: a loaded machine
// running sanitized builds can take over 10 s to push a 4 MiB body through the loopback).
template <typename F>
int drive(F step, int running) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int r;
    while ((r = step()) == running && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    return r;
}

inline const char* kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The main lane's context for the test thread (the services take scratch memory from it).
inline void install_test_context() {
    static ThreadContext context = {};
    static bool made = false;
    if (!made) tctx_create(&context, 0, 1, nullptr, nullptr, KX_MB(64), 0);
    made = true;
    tctx_install(&context);
}
