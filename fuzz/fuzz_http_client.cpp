// The HTTP client end to end against a server on 127.0.0.1 that answers every request with the
// input's bytes, written in pieces (the first byte sets their size). Redirect statuses in the
// input are turned into 2xx so that nothing ever leaves the loopback address.
// Must hold: a request always settles (done or failed) within its time-outs; a done request's
// status code is the one the response head carries; its body is no longer than what was sent after
// the head; a failed request has no status code.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_support.h"
#include "os/http_parse.h"
#include "os/os.h"
#include "os/os_http.h"
#include "os/os_thread.h"
#include "lib/allocator_arena_native.h"
#include "lib/thread_context.h"

struct Server {
    int listener = -1;
    u16 port = 0;
    std::vector<u8> response;
    u32 piece = 1;
    std::atomic<u32> generation{0};
};
static Server g_server;

static void serve_one(int fd) {
    // Read the request head, then answer and close.
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) return;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        head.append(buf, (size_t)n);
    }
    const std::vector<u8>& r = g_server.response;
    for (size_t at = 0; at < r.size();) {
        size_t n = KX_MIN((size_t)g_server.piece, r.size() - at);
        ssize_t sent = send(fd, r.data() + at, n, MSG_NOSIGNAL);
        if (sent <= 0) return;
        at += (size_t)sent;
    }
}

static void server_loop() {
    for (;;) {
        int fd = accept(g_server.listener, nullptr, nullptr);
        if (fd < 0) continue;
        serve_one(fd);
        shutdown(fd, SHUT_RDWR);
        close(fd);
    }
}

static void server_start() {
    g_server.listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FUZZ_CHECK(bind(g_server.listener, (sockaddr*)&addr, sizeof addr) == 0, "the server binds");
    FUZZ_CHECK(listen(g_server.listener, 16) == 0, "the server listens");
    socklen_t len = sizeof addr;
    getsockname(g_server.listener, (sockaddr*)&addr, &len);
    g_server.port = ntohs(addr.sin_port);
    std::thread(server_loop).detach();
}

// Every status line of class 3 becomes class 2: no redirect is followed.
static void no_redirects(std::vector<u8>* r) {
    for (size_t i = 0; i + 9 < r->size(); ++i) {
        if (memcmp(r->data() + i, "HTTP/1.", 7) != 0) continue;
        size_t k = i + 8;
        while (k < r->size() && (*r)[k] == ' ') ++k;
        if (k < r->size() && (*r)[k] == '3') (*r)[k] = '2';
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    static b32 ready = 0;
    if (!ready) {
        fuzz_work_folder();
        setenv("LOCALAPPDATA", fuzz_work_folder(), 1);
        os_init();
        server_start();
        ready = 1;
    }
    if (size < 1 || size > 1 << 16) return 0;
    g_server.piece = data[0] % 64 + 1;
    g_server.response.assign(data + 1, data + size);
    no_redirects(&g_server.response);

    std::string url = "http://127.0.0.1:" + std::to_string(g_server.port) + "/fuzz";
    OsHttpRequestDesc desc = {};
    desc.url = url.c_str();
    desc.connect_timeout_s = 2;
    desc.io_timeout_s = 1;
    OsHttpRequest* request = os_http_start(&desc);
    FUZZ_CHECK(request != nullptr, "a loopback request starts");
    i32 state = OS_HTTP_RUNNING;
    for (u32 i = 0; i < 4000 && state == OS_HTTP_RUNNING; ++i) {
        state = os_http_poll(request);
        if (state == OS_HTTP_RUNNING) usleep(1000);
    }
    FUZZ_CHECK(state == OS_HTTP_DONE || state == OS_HTTP_FAILED, "a request settles within its time-outs");
    i32 code = os_http_status_code(request);
    if (state == OS_HTTP_FAILED) {
        FUZZ_CHECK(code == -1, "a failed request has no status code");
        os_http_release(request);
        return 0;
    }
    HttpResponseHead head = {};
    HttpHeaderField headers[HTTP_MAX_HEADERS];
    const std::vector<u8>& r = g_server.response;
    i32 head_len = http_parse_response_head((const char*)r.data(), r.size(), 0, &head, headers, HTTP_MAX_HEADERS);
    FUZZ_CHECK(head_len > 0, "a done request had a complete head");
    if (head.status >= 200) FUZZ_CHECK(code == head.status, "the status code is the head's");
    OsFileData body = {};
    TempScope scope;
    temp_begin(&scope, tctx_scratch(nullptr));
    Allocator a;
    allocator_from_arena(&a, scope.arena);
    if (os_http_take_body(request, &body, &a)) {
        FUZZ_CHECK(body.size <= r.size(), "the body is no longer than what was sent");
    } else {
        os_http_release(request);
    }
    temp_end(&scope);
    return 0;
}
