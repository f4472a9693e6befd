// 1000 small GET requests over one kept-alive loopback connection: the OS layer's HTTP client
// against a plain blocking-socket client sending the same bytes, in one run.
//
// One server thread on 127.0.0.1 answers every request on a connection with a fixed 64-byte body.
// The HTTP client starts each request, polls it in a tight loop (a caller polling as fast as it can,
// not once per frame), takes the body and releases the request, which parks the connection for the
// next one. The blocking client writes the same request text on one socket, reads up to the end of
// the response head, finds Content-Length in it and reads that many body bytes, as a plain client
// of a kept-alive connection must. The OS layer also parses the status line and every header,
// checks the response and copies the body out; that is the work compared. The ratio is the OS
// layer's time per 1000 requests over the blocking client's; items_per_second is requests per
// second.
#include "os/os.h"
#include "os/os_http.h"
#include "lib/allocator_arena_native.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "bench_common.h"

namespace {

enum { REQUESTS = 1000 };

const std::string kBody(64, 'b');
const std::string kResponse = "HTTP/1.1 200 OK\r\nContent-Length: 64\r\nContent-Type: text/plain\r\n\r\n" + kBody;

// Answers requests (heads without bodies) on every accepted connection until the client closes.
struct LoopbackServer {
    int listen_fd = -1;
    unsigned short port = 0;
    std::thread acceptor;

    LoopbackServer() {
        signal(SIGPIPE, SIG_IGN);
        listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_fd, (sockaddr*)&addr, sizeof addr);
        listen(listen_fd, 16);
        socklen_t len = sizeof addr;
        getsockname(listen_fd, (sockaddr*)&addr, &len);
        port = ntohs(addr.sin_port);
        acceptor = std::thread([this] {
            for (;;) {
                int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;
                std::thread(serve, fd).detach();
            }
        });
    }
    static void serve(int fd) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string pending;
        char buf[4096];
        for (;;) {
            size_t end;
            while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    close(fd);
                    return;
                }
                pending.append(buf, (size_t)n);
            }
            pending.erase(0, end + 4);
            if (send(fd, kResponse.data(), kResponse.size(), MSG_NOSIGNAL) != (ssize_t)kResponse.size()) {
                close(fd);
                return;
            }
        }
    }
    ~LoopbackServer() {
        shutdown(listen_fd, SHUT_RDWR);
        acceptor.join();
        close(listen_fd);
    }
};

LoopbackServer& server() {
    static LoopbackServer* s = new LoopbackServer();
    return *s;
}

void start_os_layer() {
    static bool started = [] {
        static std::string dir = (std::filesystem::temp_directory_path() / "kx_bench_http_XXXXXX").string();
        if (!mkdtemp(dir.data())) return false;
        atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        });
        setenv("LOCALAPPDATA", dir.c_str(), 1);
        os_init();
        return true;
    }();
    (void)started;
}

void BM_OsHttpKeepAliveGets(benchmark::State& state) {
    start_os_layer();
    std::string url = "http://127.0.0.1:" + std::to_string(server().port) + "/asset";
    Arena* arena = arena_create(KX_MB(16), 0);
    Allocator alloc;
    allocator_from_arena(&alloc, arena);
    u64 failures = 0;
    BenchWall wall;
    for (auto _ : state) {
        for (int i = 0; i < REQUESTS; ++i) {
            OsHttpRequest* r = os_http_get(url.c_str());
            i32 s;
            while ((s = os_http_poll(r)) == OS_HTTP_RUNNING) {
            }
            OsFileData body = {};
            // A body taken has released the request; any other outcome leaves it with us.
            const bool taken = s == OS_HTTP_DONE && os_http_take_body(r, &body, &alloc);
            if (!taken) os_http_release(r);
            if (!taken || body.size != kBody.size()) failures++;
            arena_reset(arena);
        }
    }
    bench_ratio(state, "http/1000_keep_alive_gets", BENCH_OURS, wall.seconds_per_iteration(state));
    state.SetItemsProcessed(state.iterations() * REQUESTS);
    state.counters["failures"] = (double)failures;
    arena_destroy(arena);
}

// Reads one response: the head up to its blank line, then Content-Length bytes of body into `body`.
// The server answers one request at a time, so nothing past the body arrives early.
bool blocking_read_response(int fd, char* buf, size_t size, char* body, size_t body_size) {
    size_t got = 0;
    const char* head_end = nullptr;
    while (!head_end) {
        if (got == size) return false;
        ssize_t n = recv(fd, buf + got, size - got, 0);
        if (n <= 0) return false;
        got += (size_t)n;
        head_end = (const char*)memmem(buf, got, "\r\n\r\n", 4);
    }
    const size_t head = (size_t)(head_end - buf) + 4;
    const char* field = (const char*)memmem(buf, head, "\r\nContent-Length:", 17);
    if (!field) return false;
    const size_t length = strtoul(field + 17, nullptr, 10);
    if (length > body_size) return false;
    size_t have = got - head;
    memcpy(body, buf + head, have);
    while (have < length) {
        ssize_t n = recv(fd, body + have, length - have, 0);
        if (n <= 0) return false;
        have += (size_t)n;
    }
    return have == length;
}

void BM_BlockingSocketKeepAliveGets(benchmark::State& state) {
    std::string host = "127.0.0.1:" + std::to_string(server().port);
    std::string request = "GET /asset HTTP/1.1\r\nHost: " + host +
                          "\r\nUser-Agent: kx-engine/1.0\r\nAccept: */*\r\nConnection: keep-alive\r\n\r\n";
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(server().port);
    connect(fd, (sockaddr*)&addr, sizeof addr);
    u64 failures = 0;
    char buf[4096];
    char body[4096];
    BenchWall wall;
    for (auto _ : state) {
        for (int i = 0; i < REQUESTS; ++i) {
            if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != (ssize_t)request.size()) failures++;
            if (!blocking_read_response(fd, buf, sizeof buf, body, sizeof body)) failures++;
            benchmark::DoNotOptimize(body);
        }
    }
    bench_ratio(state, "http/1000_keep_alive_gets", BENCH_PEER, wall.seconds_per_iteration(state));
    state.SetItemsProcessed(state.iterations() * REQUESTS);
    state.counters["failures"] = (double)failures;
    close(fd);
}

BENCHMARK(BM_OsHttpKeepAliveGets)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BlockingSocketKeepAliveGets)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
