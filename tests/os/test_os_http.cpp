/*
 * Exercises the asynchronous HTTP client end to end against local test servers over plain TCP and
 * TLS. Each HttpTest case sets up a fresh arena-backed allocator, builds a request with start() or
 * os_http_get, and drives it with wait() and run(). Those helpers poll until the request stops
 * running, then either take the body or release the handle. The servers record every request they
 * read, so the tests can compare the exact bytes sent, count accepted connections to see pool
 * reuse, and look for log lines on refusals. Cases cover argument checks, response framing,
 * keep-alive pooling and expiry, retries, redirects, credential stripping and certificate checks.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lib/allocator_arena_native.h"
#include "net_test_server.h"
#include "os/os_http.h"
#include "os/os_net.h"

namespace {

using Clock = std::chrono::steady_clock;
// The tail that every expected request ends with, after the request line, the Host line, caller
// headers and any Content-Length. The blank line that ends the head is part of it, so a request
// body follows it directly.
const std::string kFixed = "User-Agent: kx-engine/1.0\r\nAccept: */*\r\nConnection: keep-alive\r\n\r\n";

class HttpTest : public testing::Test {
protected:
    // os_test_start runs before any request is made. Every test then gets its own 64 MB arena, and
    // take_body places response bodies in it.
    void SetUp() override {
        os_test_start();
        arena = arena_create(KX_MB(64), 0);
        allocator_from_arena(&alloc, arena);
    }
    // Destroying the arena frees every body taken during the test at once, so the tests never free
    // bodies themselves.
    void TearDown() override { arena_destroy(arena); }

    // Polls every 200 microseconds until the request stops running or the deadline passes. On a
    // timeout the last poll result is returned as it is, so a caller can still see
    // OS_HTTP_RUNNING.
    static i32 wait(OsHttpRequest* r, int timeout_ms = 10000) {
        auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
        i32 s;
        while ((s = os_http_poll(r)) == OS_HTTP_RUNNING && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        return s;
    }
    // Runs a request to the end; returns the poll result and fills the code and body when done.
    i32 run(OsHttpRequest* r, i32* code = nullptr, std::string* body = nullptr) {
        // A null handle from a refused start ends here with 0 and leaves code and body untouched.
        if (!r) return 0;
        i32 s = wait(r);
        // The status code is read before the handle can be released; failed requests report -1
        // here.
        if (code) *code = os_http_status_code(r);
        // Only a finished request with a body wanted goes through take_body, which also frees the
        // handle, as TakeCancelAndRelease shows. Every other outcome, including a finished request
        // with no body wanted, is released explicitly so no handle outlives run().
        if (s == OS_HTTP_DONE && body) {
            OsFileData out = {};
            EXPECT_TRUE(os_http_take_body(r, &out, &alloc));
            *body = std::string((const char*)out.data, out.size);
        } else {
            os_http_release(r);
        }
        return s;
    }
    i32 get(const std::string& url, i32* code = nullptr, std::string* body = nullptr) {
        return run(os_http_get(url.c_str()), code, body);
    }
    // Method numbers follow the order in EveryMethod: 0 GET, 1 POST, 2 PUT, 3 DELETE, 4 PATCH, 5
    // HEAD. An io_timeout_s of 0 leaves the timeout at its default.
    OsHttpRequest* start(i32 method, const std::string& url, std::vector<OsHttpHeader> headers = {},
                         const std::string& body = "", u32 io_timeout_s = 0) {
        OsHttpRequestDesc d = {};
        d.method = method;
        d.url = url.c_str();
        // Empty header lists and empty bodies are passed as null with a zero count, so the request
        // carries neither.
        d.headers = headers.empty() ? nullptr : headers.data();
        d.header_count = (u32)headers.size();
        d.body = body.empty() ? nullptr : body.data();
        d.body_len = (u32)body.size();
        d.io_timeout_s = io_timeout_s;
        return os_http_start(&d);
    }

    Arena* arena = nullptr;
    Allocator alloc;
};

std::string host_port(const TestServer& s) { return "127.0.0.1:" + std::to_string(s.port); }

// Answers one request with `response`, then closes the connection or, with hold, waits for the
// client to close it.
TestServer::Handler answer_once(std::string response, bool hold) {
    // The unused int is the connection index. With hold set, the server keeps the socket open, so
    // the client cannot treat a close as the end of the body.
    return [response, hold](TestServer& s, TestConn& c, int) {
        std::string request;
        if (!c.read_request(&request)) return;
        s.record(request);
        c.write(response);
        if (hold) c.wait_closed(10000);
    };
}

TEST_F(HttpTest, NullAndUnusableArguments) {
    // Empty or null URLs, a null descriptor and a zeroed descriptor all give null. The other calls
    // accept null handles: poll reports failure, the status code is -1, and take, cancel and
    // release do nothing harmful.
    EXPECT_EQ(os_http_get(""), nullptr);
    EXPECT_EQ(os_http_get(nullptr), nullptr);
    EXPECT_EQ(os_http_start(nullptr), nullptr);
    OsHttpRequestDesc d = {};
    EXPECT_EQ(os_http_start(&d), nullptr);
    EXPECT_EQ(os_http_poll(nullptr), OS_HTTP_FAILED);
    EXPECT_EQ(os_http_status_code(nullptr), -1);
    OsFileData out = {};
    EXPECT_FALSE(os_http_take_body(nullptr, &out, &alloc));
    os_http_cancel(nullptr);
    os_http_release(nullptr);
    // Each URL lacks something the parser needs: an http scheme, a port within 0..65535, digits
    // after the colon, a host, or any scheme at all.
    for (const char* url : {"ftp://127.0.0.1/", "http://127.0.0.1:65536/", "http://127.0.0.1:70000/",
                            "http://127.0.0.1:/x", "http://127.0.0.1:", "http://", "127.0.0.1/x"})
        EXPECT_EQ(os_http_get(url), nullptr) << url;
}

TEST_F(HttpTest, ControlBytesAreRefusedBeforeAnythingIsSent) {
    TestServer server(serve_always(http_response(200, "ok")));
    LogCapture log;
    std::string base = server.url("/x");
    // CR, LF and blanks in the URL, or CR, LF, NUL, escape or DEL in header names and values, make
    // start return null before it connects. Each kind of refusal is logged once per the messages
    // checked below.
    EXPECT_EQ(os_http_get((base + "\r\nX-Injected: 1").c_str()), nullptr);
    EXPECT_EQ(os_http_get((base + " HTTP/1.0").c_str()), nullptr);
    EXPECT_EQ(start(0, base, {{"X-A", "1\r\nX-Injected: 1"}}), nullptr);
    EXPECT_EQ(start(0, base, {{"X-A\nB", "1"}}), nullptr);
    EXPECT_EQ(start(0, base, {{"X-A", std::string("a\0b", 3).c_str()}, {"X-B", "\x1b[31m"}}), nullptr);
    EXPECT_EQ(start(1, base, {{"X-A", "1"}, {"X-B", "\x7f"}}, "body"), nullptr);
    EXPECT_TRUE(log.has("os", "os_http_start: URL holds a control byte or blank; nothing sent"));
    EXPECT_TRUE(log.has("os", "os_http_start: a header holds a control byte or a bad name; nothing sent: " + base));
    // Nothing was connected, so the next good request is the first the server sees.
    EXPECT_EQ(get(base), OS_HTTP_DONE);
    EXPECT_EQ(server.accepted.load(), 1);
    ASSERT_EQ(server.recorded().size(), 1u);
}

// Binding to port 0 makes the kernel pick a free loopback port. Closing the socket right away
// leaves a port that refuses connections.
TEST_F(HttpTest, RefusedConnectFails) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, (sockaddr*)&addr, sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(fd, (sockaddr*)&addr, &len);
    close(fd);  // nothing listens on the port now
    auto t0 = Clock::now();
    EXPECT_EQ(get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/"), OS_HTTP_FAILED);
    // A refused connect must be reported promptly, well inside the 10 second wait, rather than
    // being left to a timeout.
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
}

TEST_F(HttpTest, ExactRequestText) {
    TestServer server(serve_always(http_response(200, "ok")));
    i32 code = 0;
    std::string body;
    ASSERT_EQ(run(start(1, server.url("/x"), {{"X-A", "1"}}, "hello"), &code, &body), OS_HTTP_DONE);
    EXPECT_EQ(code, 200);
    EXPECT_EQ(body, "ok");
    ASSERT_EQ(get(server.url("/a?b#c")), OS_HTTP_DONE);
    ASSERT_EQ(run(start(1, server.url("/empty"), {}, "")), OS_HTTP_DONE);
    std::vector<std::string> seen = server.recorded();
    ASSERT_EQ(seen.size(), 3u);
    std::string host = "Host: " + host_port(server) + "\r\n";
    // The order is request line, Host, caller headers, then Content-Length when there is a body,
    // then the fixed tail. With "hello" that gives "Content-Length: 5".
    EXPECT_EQ(seen[0], "POST /x HTTP/1.1\r\n" + host + "X-A: 1\r\nContent-Length: 5\r\n" + kFixed + "hello");
    // The query and the fragment are sent as part of the target exactly as given.
    EXPECT_EQ(seen[1], "GET /a?b#c HTTP/1.1\r\n" + host + kFixed);
    // A POST with an empty body sends no Content-Length line at all.
    EXPECT_EQ(seen[2], "POST /empty HTTP/1.1\r\n" + host + kFixed);
}

TEST_F(HttpTest, EveryMethod) {
    TestServer server([](TestServer& s, TestConn& c, int) {
        std::string request;
        while (c.read_request(&request)) {
            s.record(request);
            // HEAD gets the length of the body it would have had, and no body.
            bool head = request.compare(0, 5, "HEAD ") == 0;
            std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n";
            // The reply body is the first 7 bytes of the request, for example "GET /m ", which
            // lets the client check which method arrived. HEAD gets the same Content-Length with
            // nothing after it.
            if (!c.write(head ? reply : reply + request.substr(0, 7))) return;
        }
    });
    const char* names[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD"};
    for (i32 m = 0; m < 6; ++m) {
        std::string body;
        i32 code = 0;
        // POST, PUT and PATCH carry "payload". Its 7 bytes are why the request is expected to hold
        // "Content-Length: 7".
        std::string payload = m == 1 || m == 2 || m == 4 ? "payload" : "";
        ASSERT_EQ(run(start(m, server.url("/m"), {}, payload), &code, &body), OS_HTTP_DONE) << names[m];
        EXPECT_EQ(code, 200);
        std::string expect = std::string(names[m]) + " /m HTTP/1.1";
        // HEAD must finish with an empty body even though the reply says Content-Length: 7.
        EXPECT_EQ(body, m == 5 ? "" : expect.substr(0, 7)) << names[m];
        std::string seen = server.recorded().back();
        EXPECT_EQ(seen.substr(0, expect.size()), expect);
        if (!payload.empty()) {
            EXPECT_NE(seen.find("Content-Length: 7\r\n"), std::string::npos) << names[m];
        }
    }
    EXPECT_EQ(server.accepted.load(), 1);  // all six on one kept-alive connection
}

// Content-Length plus n-1 X- lines makes n header lines. With n = 64 the response is accepted;
// with 65 it is refused.
std::string headers_response(int n) {
    std::string s = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
    for (int i = 1; i < n; ++i) s += "X-" + std::to_string(i) + ": v\r\n";
    return s + "\r\nok";
}

// status is the expected poll result. Rows with 2 end with a status code and a body, and rows with
// 3 fail with code -1 and no body. close_after makes the server close right after writing instead
// of holding the connection open.
TEST_F(HttpTest, ResponseForms) {
    struct Case {
        const char* name;
        std::string response;
        bool close_after;
        i32 status;
        i32 code;
        std::string body;
    } cases[] = {
        {"sized", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 2, 200, "hello"},
        {"sized, extra bytes ignored", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello", false, 2, 200, "he"},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1;x=y\r\n!\r\n0\r\n\r\n", false, 2, 200, "hello!"},
        {"chunked wins over a length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false, 2, 200, "hello"},
        {"last chunk without the final line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n", false, 2, 200, "hi"},
        {"until close", "HTTP/1.1 200 OK\r\n\r\nuntil the end", true, 2, 200, "until the end"},
        {"HTTP/1.0 sized", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nold", false, 2, 200, "old"},
        {"204 at once", "HTTP/1.1 204 No Content\r\n\r\n", false, 2, 204, ""},
        {"304 at once", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", false, 2, 304, ""},
        {"100 at once", "HTTP/1.1 100 Continue\r\n\r\n", false, 2, 100, ""},
        {"64 headers", headers_response(64), false, 2, 200, "ok"},
        {"65 headers", headers_response(65), false, 3, -1, ""},
        {"17 hex digits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n00000000000000005\r\nhello\r\n0\r\n\r\n", false, 3, -1, ""},
        {"bad chunk framing", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n", false, 3, -1, ""},
        {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", true, 3, -1, ""},
        {"cut in the head", "HTTP/1.1 200 OK\r\nContent-Le", true, 3, -1, ""},
        {"cut in a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", true, 3, -1, ""},
        {"garbage", "SSH-2.0-OpenSSH_9.2\r\n\r\n", false, 3, -1, ""},
        {"same length twice", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\ncontent-length: 2\r\n\r\nok", false, 2, 200, "ok"},
        {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok!", false, 3, -1, ""},
        {"overflowing length", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551618\r\n\r\nok", false, 3, -1, ""},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nok", false, 3, -1, ""},
        {"length over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 1073741825\r\n\r\nok", false, 3, -1, ""},
        {"length at the limit, cut", "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\nok", true, 3, -1, ""},
        {"chunk over the limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40000001\r\nab", false, 3, -1, ""},
        {"chunks adding up over the limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n3FFFFFFF\r\nc", false, 3, -1, ""},
    };
    // Each case gets its own server, so no connection is shared between cases.
    for (const Case& c : cases) {
        TestServer server(answer_once(c.response, !c.close_after));
        i32 code = 0;
        std::string body;
        auto t0 = Clock::now();
        EXPECT_EQ(get(server.url("/"), &code, &body), c.status) << c.name;
        // Under 5 seconds means even the held-open cases were decided from the bytes received, not
        // by waiting for a close or a timeout.
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5)) << c.name;
        EXPECT_EQ(code, c.code) << c.name;
        EXPECT_EQ(body, c.body) << c.name;
    }
}

TEST_F(HttpTest, HeadAnswerCompletesWithoutBody) {
    // The server holds the connection and never sends the 1000 bytes, so the request can only
    // finish by knowing that HEAD has no body.
    TestServer server(answer_once("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", true));
    i32 code = 0;
    // The body starts as "x" to show that take_body replaces it with an empty result.
    std::string body = "x";
    ASSERT_EQ(run(start(5, server.url("/h")), &code, &body), OS_HTTP_DONE);
    EXPECT_EQ(code, 200);
    EXPECT_EQ(body, "");
}

TEST_F(HttpTest, SeventeenCallerHeadersAreAllSent) {
    TestServer server(serve_always(http_response(200, "ok")));
    std::vector<std::string> names, values;
    // Seventeen headers of 300 bytes each, about 5 KB of header text. The strings live in the
    // vectors so the c_str pointers stay valid while the request is built.
    for (int i = 0; i < 17; ++i) {
        names.push_back("X-Header-" + std::to_string(i));
        values.push_back(std::string(300, (char)('a' + i)));
    }
    std::vector<OsHttpHeader> headers;
    for (int i = 0; i < 17; ++i) headers.push_back({names[i].c_str(), values[i].c_str()});
    ASSERT_EQ(run(start(0, server.url("/"), headers)), OS_HTTP_DONE);
    std::string seen = server.recorded().at(0);
    // Every header must reach the server whole, in name: value form.
    for (int i = 0; i < 17; ++i) EXPECT_NE(seen.find(names[i] + ": " + values[i] + "\r\n"), std::string::npos) << i;
}

TEST_F(HttpTest, IdleTimeoutFailsAtThePoll) {
    // The server reads the request and then stays silent until the client closes the connection.
    TestServer server([](TestServer& s, TestConn& c, int) {
        std::string request;
        if (c.read_request(&request)) s.record(request);
        c.wait_closed(10000);
    });
    // An io_timeout_s of 1 means one silent second should end the request.
    OsHttpRequest* r = start(0, server.url("/slow"), {}, "", 1);
    ASSERT_NE(r, nullptr);
    auto t0 = Clock::now();
    EXPECT_EQ(wait(r, 8000), OS_HTTP_FAILED);
    auto waited = Clock::now() - t0;
    // The failure must come no sooner than about the 1 second timeout and well before the 8 second
    // wait gives up.
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::milliseconds(4000));
    // Once failed, the request stays failed on later polls, and its status code stays -1.
    EXPECT_EQ(os_http_poll(r), OS_HTTP_FAILED);
    EXPECT_EQ(os_http_status_code(r), -1);
    os_http_release(r);
    // After release the server sees its connection closed, so a request that timed out is not
    // returned to the pool.
    EXPECT_TRUE(server.wait_finished(1));  // the socket was closed
}

TEST_F(HttpTest, TakeCancelAndRelease) {
    TestServer server([](TestServer& s, TestConn& c, int index) {
        std::string request;
        if (!c.read_request(&request)) return;
        s.record(request);
        // Connection 0 never answers, which keeps the first request running for as long as the
        // test needs.
        if (index == 0) c.wait_closed(10000);  // the first request never gets an answer
        else c.write(http_response(200, "body bytes"));
        c.wait_closed(10000);
    });
    OsHttpRequest* silent = os_http_get(server.url("/silent").c_str());
    ASSERT_NE(silent, nullptr);
    while (server.recorded().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    OsFileData out = {};
    EXPECT_FALSE(os_http_take_body(silent, &out, &alloc));  // still running: not released
    EXPECT_EQ(os_http_poll(silent), OS_HTTP_RUNNING);
    // Cancel turns a running request into a failed one at the next poll. Cancelling again after
    // that has no further effect.
    os_http_cancel(silent);
    EXPECT_EQ(os_http_poll(silent), OS_HTTP_FAILED);
    os_http_cancel(silent);
    os_http_release(silent);
    os_http_release(silent);  // a second release does nothing

    OsHttpRequest* r = os_http_get(server.url("/answered").c_str());
    ASSERT_EQ(wait(r), OS_HTTP_DONE);
    ASSERT_TRUE(os_http_take_body(r, &out, &alloc));
    os_http_release(r);  // the handle is dead; the take already released it
    EXPECT_EQ(std::string((const char*)out.data, out.size), "body bytes");
    // A successful take also sets ok to 1 in the output.
    EXPECT_EQ(out.ok, 1u);
}

TEST_F(HttpTest, KeptAliveConnectionIsReused) {
    // Every reply carries a body of known length, so the client may park each connection and reuse
    // it.
    TestServer server(serve_always(http_response(200, "again")));
    std::string body;
    ASSERT_EQ(get(server.url("/1"), nullptr, &body), OS_HTTP_DONE);
    ASSERT_EQ(get(server.url("/2"), nullptr, &body), OS_HTTP_DONE);
    ASSERT_EQ(get(server.url("/3"), nullptr, &body), OS_HTTP_DONE);
    EXPECT_EQ(body, "again");
    // Three requests on a single accepted connection show the parked connection was taken back
    // each time.
    EXPECT_EQ(server.accepted.load(), 1);
    EXPECT_EQ(server.recorded().size(), 3u);
    // Another host name is another pool key, even for the same address.
    ASSERT_EQ(get(server.url("/4", "localhost"), nullptr, &body), OS_HTTP_DONE);
    EXPECT_EQ(server.accepted.load(), 2);
}

// Each case gives a reason not to keep the connection: HTTP/1.0 with no keep-alive, or Connection:
// Close in any letter case.
TEST_F(HttpTest, ConnectionsThatMayNotBeKeptAreClosed) {
    struct Case {
        const char* name;
        std::string response;
    } cases[] = {
        {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"},
        {"Connection: close", "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 2\r\n\r\nok"},
    };
    for (const Case& c : cases) {
        TestServer server(serve_always(c.response));
        ASSERT_EQ(get(server.url("/1")), OS_HTTP_DONE) << c.name;
        ASSERT_EQ(get(server.url("/2")), OS_HTTP_DONE) << c.name;
        // Two connections for two requests, and both finished on the server, show that neither was
        // parked.
        EXPECT_EQ(server.accepted.load(), 2) << c.name;
        EXPECT_TRUE(server.wait_finished(2)) << c.name;
    }
}

// A chunked body is complete at its last-chunk line, but the message goes on to the empty line
// after any trailers. A connection whose message end is still on its way would hand that end to
// the next request as the start of its response, so it is closed rather than reused.
TEST_F(HttpTest, ChunkedResponseIsReusedOnlyOnceItsEndArrived) {
    struct Case {
        const char* name;
        std::string first;  // written with the head and the body
        std::string later;  // written 100 ms later
        int connections;
    } cases[] = {
        {"whole end at once", "0\r\n\r\n", "", 1},
        {"trailers at once", "0\r\nX-Sum: 1\r\n\r\n", "", 1},
        {"empty line late", "0\r\n", "\r\n", 2},
        {"trailer late", "0\r\nX-Sum: 1\r\n", "\r\n", 2},
    };
    for (const Case& k : cases) {
        const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n";
        // The handler captures k by reference. That is valid because the server is destroyed
        // before the loop moves to the next case.
        TestServer server([&](TestServer& s, TestConn& c, int) {
            std::string request;
            while (c.read_request(&request)) {
                s.record(request);
                if (!c.write(head + k.first)) return;
                // Cases whose whole end goes out with the body loop straight back to read the next
                // request.
                if (k.later.empty()) continue;
                // The 100 ms pause leaves the end of the message on its way while the client is
                // already done with the body.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                if (!c.write(k.later)) return;
            }
        });
        std::string body;
        ASSERT_EQ(get(server.url("/1"), nullptr, &body), OS_HTTP_DONE) << k.name;
        EXPECT_EQ(body, "hello") << k.name;
        body.clear();
        EXPECT_EQ(get(server.url("/2"), nullptr, &body), OS_HTTP_DONE) << k.name;
        EXPECT_EQ(body, "hello") << k.name;
        // One connection means the first was reused. Two means it was closed because its message
        // end had not arrived.
        EXPECT_EQ(server.accepted.load(), k.connections) << k.name;
        // Takes and closes every connection parked for this server, so no case leaves pool entries
        // behind for the next one.
        while (http_pool_probe("127.0.0.1", server.port, 0, os_now_ns())) {
        }
    }
}

TEST_F(HttpTest, IdleConnectionsExpireAfterThirtySeconds) {
    TestServer server(serve_always(http_response(200, "ok")));
    ASSERT_EQ(get(server.url("/")), OS_HTTP_DONE);
    u64 now = os_now_ns();
    // 29 seconds on, the connection is still there (the probe takes it and closes it).
    EXPECT_TRUE(http_pool_probe("127.0.0.1", server.port, 0, now + 29'000'000'000ull));
    EXPECT_TRUE(server.wait_finished(1));
    ASSERT_EQ(get(server.url("/")), OS_HTTP_DONE);
    u32 parked = http_pool_count();
    // At 31 seconds ahead the parked connection counts as expired, so the probe finds nothing and
    // the entry is discarded. That is why the pool count drops and the server sees a second close.
    EXPECT_FALSE(http_pool_probe("127.0.0.1", server.port, 0, os_now_ns() + 31'000'000'000ull));
    EXPECT_LT(http_pool_count(), parked);
    EXPECT_TRUE(server.wait_finished(2));
}

TEST_F(HttpTest, FullPoolDiscardsTheOldestConnection) {
    std::vector<std::unique_ptr<TestServer>> servers;
    // Sixty-five servers is one more than the pool's 64 slots, because each host and port is its
    // own pool key.
    for (int i = 0; i < 65; ++i) servers.emplace_back(new TestServer(serve_always(http_response(200, "ok"))));
    for (int i = 0; i < 65; ++i) ASSERT_EQ(get(servers[i]->url("/")), OS_HTTP_DONE) << i;
    // Parking the 65th connection pushed out the oldest one, servers[0], and the pool closed it.
    EXPECT_TRUE(servers[0]->wait_finished(1));
    EXPECT_EQ(http_pool_count(), 64u);
    // Every other server still has its connection open, so only that single oldest entry was
    // discarded.
    for (int i = 1; i < 65; ++i) EXPECT_EQ(servers[i]->finished.load(), 0) << i;
    ASSERT_EQ(get(servers[1]->url("/")), OS_HTTP_DONE);
    // servers[1] was still parked, so its second request reuses the connection, while servers[0]
    // needs a new one.
    EXPECT_EQ(servers[1]->accepted.load(), 1);
    ASSERT_EQ(get(servers[0]->url("/")), OS_HTTP_DONE);
    EXPECT_EQ(servers[0]->accepted.load(), 2);
}

TEST_F(HttpTest, ClosedParkedConnectionIsRetriedOnceOnAFreshOne) {
    TestServer server([](TestServer& s, TestConn& c, int index) {
        std::string request;
        while (c.read_request(&request)) {
            s.record(request);
            c.write(http_response(200, "from " + std::to_string(index)));
            // Connection 0 answers once and returns, which closes it after the client has already
            // parked it.
            if (index == 0) return;  // the server closes the connection the client parks
        }
    });
    ASSERT_EQ(get(server.url("/first")), OS_HTTP_DONE);
    // Waiting for the close means the parked connection is surely dead when the second request
    // takes it.
    ASSERT_TRUE(server.wait_finished(1));
    std::string body;
    ASSERT_EQ(get(server.url("/second"), nullptr, &body), OS_HTTP_DONE);
    // "from 1" shows the request was sent again on connection 1 after the dead parked one failed.
    EXPECT_EQ(body, "from 1");
    EXPECT_EQ(server.accepted.load(), 2);
}

TEST_F(HttpTest, RetryHappensOnlyOnce) {
    TestServer server([](TestServer& s, TestConn& c, int index) {
        std::string request;
        if (!c.read_request(&request)) return;
        s.record(request);
        // Only connection 0 ever answers. Every later connection closes after reading the request.
        if (index == 0) c.write(http_response(200, "ok"));  // then closed: parked, later found dead
        // Later connections close without an answer.
    });
    ASSERT_EQ(get(server.url("/first")), OS_HTTP_DONE);
    ASSERT_TRUE(server.wait_finished(1));
    EXPECT_EQ(get(server.url("/second")), OS_HTTP_FAILED);
    // Two accepted connections show a single retry on a fresh connection. When that one fails too,
    // the request fails.
    EXPECT_EQ(server.accepted.load(), 2);
}

// Answers by request target: "/r/<n>" redirects to "/r/<n-1>" until 0; others by table.
TEST_F(HttpTest, RedirectChainsStopAfterFive) {
    TestServer server([](TestServer& s, TestConn& c, int) {
        std::string request;
        while (c.read_request(&request)) {
            s.record(request);
            // Reads the number after "/r/" in the request line, for example 3 from "GET /r/3
            // HTTP/1.1".
            int n = atoi(request.c_str() + request.find("/r/") + 3);
            std::string reply = n == 0 ? http_response(200, "end")
                                       : http_response(302, "", "Location: /r/" + std::to_string(n - 1) + "\r\n");
            if (!c.write(reply)) return;
        }
    });
    i32 code = 0;
    std::string body;
    // /r/5 takes five redirects to reach /r/0, which answers 200 "end", so six requests are made
    // in all.
    ASSERT_EQ(get(server.url("/r/5"), &code, &body), OS_HTTP_DONE);
    EXPECT_EQ(code, 200);
    EXPECT_EQ(body, "end");
    EXPECT_EQ(server.accepted.load(), 6);  // every redirect opens a new connection
    // /r/6 would need a sixth redirect, which is over the limit, so the request fails.
    EXPECT_EQ(get(server.url("/r/6")), OS_HTTP_FAILED);
}

struct RedirectCase {
    const char* name;
    i32 method;
    std::string body;
    // For each case, the first request goes to /a/b and carries an X-Keep header that must survive
    // any redirect.
    std::string reply;        // answer to the first request
    std::string second_line;  // the redirected request's first line; empty when none is sent
    bool second_has_body;
    i32 final_code;
};

TEST_F(HttpTest, RedirectMethodsAndBodies) {
    RedirectCase cases[] = {
        {"302 of POST becomes GET", 1, "data", http_response(302, "", "Location: next\r\n"), "GET /a/next HTTP/1.1", false, 200},
        {"301 of PUT becomes GET", 2, "data", http_response(301, "", "Location: /moved\r\n"), "GET /moved HTTP/1.1", false, 200},
        {"303 of PUT becomes GET", 2, "data", http_response(303, "", "Location: /see\r\n"), "GET /see HTTP/1.1", false, 200},
        {"301 of GET stays GET", 0, "", http_response(301, "", "Location: /g\r\n"), "GET /g HTTP/1.1", false, 200},
        {"307 keeps PUT and body", 2, "data", http_response(307, "", "Location: /put\r\n"), "PUT /put HTTP/1.1", true, 200},
        {"308 keeps POST and body", 1, "data", http_response(308, "", "LOCATION: /post#frag\r\n"), "POST /post HTTP/1.1", true, 200},
        {"last Location wins", 0, "", http_response(302, "", "Location: /one\r\nlocation: /two\r\n"), "GET /two HTTP/1.1", false, 200},
        {"301 without Location is final", 0, "", http_response(301, "moved"), "", false, 301},
        {"empty Location is final", 0, "", http_response(302, "", "Location:\r\n"), "", false, 302},
        {"other scheme is final", 0, "", http_response(301, "", "Location: mailto:a@b\r\n"), "", false, 301},
        {"300 is not followed", 0, "", http_response(300, "", "Location: /x\r\n"), "", false, 300},
    };
    for (const RedirectCase& c : cases) {
        TestServer server([&c](TestServer& s, TestConn& conn, int index) {
            std::string request;
            if (!conn.read_request(&request)) return;
            s.record(request);
            // Connection 0 gives the case's reply, and any later connection answers 200 "second".
            // The case's final_code tells which one the client finished on.
            conn.write(index == 0 ? c.reply : http_response(200, "second"));
            conn.wait_closed(10000);
        });
        i32 code = 0;
        ASSERT_EQ(run(start(c.method, server.url("/a/b"), {{"X-Keep", "1"}}, c.body), &code), OS_HTTP_DONE) << c.name;
        EXPECT_EQ(code, c.final_code) << c.name;
        std::vector<std::string> seen = server.recorded();
        if (c.second_line.empty()) {
            EXPECT_EQ(seen.size(), 1u) << c.name;
            continue;
        }
        ASSERT_EQ(seen.size(), 2u) << c.name;
        const std::string& second = seen[1];
        EXPECT_EQ(second.substr(0, c.second_line.size()), c.second_line) << c.name;
        EXPECT_NE(second.find("\r\nHost: " + host_port(server) + "\r\n"), std::string::npos) << c.name;
        EXPECT_NE(second.find("\r\nX-Keep: 1\r\n"), std::string::npos) << c.name;
        // A carried body shows up as a Content-Length line and as "data" at the very end of the
        // request. A request turned into GET has neither.
        bool has_length = second.find("Content-Length:") != std::string::npos;
        EXPECT_EQ(has_length, c.second_has_body) << c.name;
        EXPECT_EQ(second.size() >= 4 && second.substr(second.size() - 4) == "data", c.second_has_body) << c.name;
    }
}

TEST_F(HttpTest, RedirectToAnotherOriginDropsCredentials) {
    TestServer target(serve_always(http_response(200, "target")));
    // The same address reached as "localhost" counts as another origin.
    std::string elsewhere = target.url("/landed", "localhost");
    TestServer origin([&](TestServer& s, TestConn& c, int) {
        std::string request;
        while (c.read_request(&request)) {
            s.record(request);
            // Requests to /same redirect within the origin to /landed. Anything else redirects to
            // the localhost URL on the other server.
            std::string where = request.find(" /same ") != std::string::npos ? "/landed" : elsewhere;
            if (request.find(" /landed ") != std::string::npos) c.write(http_response(200, "same"));
            else c.write(http_response(302, "", "Location: " + where + "\r\n"));
        }
    });
    std::vector<OsHttpHeader> headers = {{"Authorization", "Bearer t"}, {"cookie", "c=1"},
                                         {"PROXY-AUTHORIZATION", "p"}, {"X-Other", std::string(400, 'o').c_str()}};
    std::string other = std::string(400, 'o');
    headers[3].value = other.c_str();

    std::string body;
    ASSERT_EQ(run(start(0, origin.url("/cross"), headers), nullptr, &body), OS_HTTP_DONE);
    EXPECT_EQ(body, "target");
    std::string landed = target.recorded().at(0);
    // The first 28 bytes are the request line followed by "Host: ". The host name after it is
    // checked on its own.
    EXPECT_EQ(landed.substr(0, 28), "GET /landed HTTP/1.1\r\nHost: ");
    EXPECT_NE(landed.find("Host: localhost:" + std::to_string(target.port) + "\r\n"), std::string::npos);
    // Authorization, cookie and Proxy-Authorization are removed in any letter case when the
    // redirect changes origin, while other headers go along.
    for (const char* name : {"Authorization", "cookie", "PROXY-AUTHORIZATION"})
        EXPECT_EQ(landed.find(name), std::string::npos) << name;
    EXPECT_NE(landed.find("X-Other: " + other + "\r\n"), std::string::npos);

    // A redirect within the same origin keeps every credential header exactly as written.
    ASSERT_EQ(run(start(0, origin.url("/same"), headers), nullptr, &body), OS_HTTP_DONE);
    EXPECT_EQ(body, "same");
    std::string same = origin.recorded().back();
    EXPECT_EQ(same.substr(0, 20), "GET /landed HTTP/1.1");
    for (const char* line : {"Authorization: Bearer t\r\n", "cookie: c=1\r\n", "PROXY-AUTHORIZATION: p\r\n"})
        EXPECT_NE(same.find(line), std::string::npos) << line;
}

TEST_F(HttpTest, BodyIsNotCarriedToAnotherOrigin) {
    TestServer target(serve_always(http_response(200, "target")));
    TestServer origin(answer_once(http_response(307, "not followed", "Location: " + target.url("/upload") + "\r\n"), true));
    i32 code = 0;
    std::string body;
    LogCapture log;
    // A 307 would keep the PUT body, and this one points to another origin. The redirect is
    // therefore not followed, and the 307 and its own body are the result.
    ASSERT_EQ(run(start(2, origin.url("/upload"), {}, "secret crash report"), &code, &body), OS_HTTP_DONE);
    EXPECT_EQ(code, 307);
    EXPECT_EQ(body, "not followed");
    // The target server never even accepted a connection.
    EXPECT_EQ(target.accepted.load(), 0);
    EXPECT_TRUE(log.has("os", "http_follow_redirect: not sending the request body to another origin: " + target.url("/upload")));
}

TEST_F(HttpTest, RedirectTargetWithBlanksOrControlBytesFails) {
    // A blank or a tab in a redirect target fails the whole request, and no second request is
    // sent.
    for (const char* location : {"/a b", "/a\tb"}) {
        TestServer server(serve_always(http_response(302, "", std::string("Location: ") + location + "\r\n")));
        EXPECT_EQ(get(server.url("/")), OS_HTTP_FAILED) << location;
        EXPECT_EQ(server.recorded().size(), 1u) << location;
    }
    TestServer server(serve_always(http_response(302, "", "Location: /a\x01\r\n")));
    EXPECT_EQ(get(server.url("/")), OS_HTTP_FAILED);
}

TEST_F(HttpTest, WebsocketSchemesAreHttpSynonyms) {
    TestServer server(serve_always(http_response(200, "ws")));
    std::string body;
    // The ws scheme is handled like http, and the request bytes are the same as for an http URL.
    ASSERT_EQ(get(server.url("/sock", "127.0.0.1", "ws"), nullptr, &body), OS_HTTP_DONE);
    EXPECT_EQ(body, "ws");
    EXPECT_EQ(server.recorded().at(0), "GET /sock HTTP/1.1\r\nHost: " + host_port(server) + "\r\n" + kFixed);
}

TEST_F(HttpTest, LargeBodiesBothWays) {
    // A patterned 3 MiB plus 11 byte body makes any lost, repeated or reordered byte show up in
    // the comparison.
    std::string big(3 * 1024 * 1024 + 11, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = (char)(i * 131 + i / 7);
    TestServer server([&big](TestServer& s, TestConn& c, int) {
        std::string request;
        while (c.read_request(&request)) {
            s.record(request);
            std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
            c.write(head);
            for (size_t at = 0; at < big.size(); at += 100000) {
                size_t n = std::min((size_t)100000, big.size() - at);
                char size_line[32];
                // Chunk sizes are written in hex, so 100000 becomes "186a0". The last chunk is
                // shorter.
                snprintf(size_line, sizeof size_line, "%zx\r\n", n);
                c.write(size_line + big.substr(at, n) + "\r\n");
            }
            c.write("0\r\n\r\n");
        }
    });
    std::string upload = big.substr(0, 700000);
    std::string body;
    ASSERT_EQ(run(start(1, server.url("/up"), {}, upload), nullptr, &body), OS_HTTP_DONE);
    EXPECT_TRUE(body == big);
    std::string seen = server.recorded().at(0);
    // The 700000-byte upload must arrive whole at the end of the recorded request.
    EXPECT_TRUE(seen.substr(seen.size() - upload.size()) == upload);
}

TEST(NetRuntime, WorkerCountFollowsTheProcessorCount) {
    struct Case {
        u32 processors, workers;
    } cases[] = {{0, 1}, {1, 1}, {2, 2}, {4, 4}, {16, 4}};
    for (const Case& c : cases) EXPECT_EQ(os_net_worker_count_for(c.processors), c.workers) << c.processors;
}

TEST(NetRuntime, ConcurrentStartsStartItOnce) {
    os_test_start();
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    // Eight threads start the runtime at the same time, and every call must report success.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&ok] { ok += os_net_start() ? 1 : 0; });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(ok.load(), 8);
    // After the race the worker count is the one the processor count gives, as if the runtime had
    // started once.
    EXPECT_EQ(os_net_worker_count(), os_net_worker_count_for(os_processor_count()));
}

// ---- TLS ----

class HttpsTest : public HttpTest {
protected:
    // TestPki::get() gives the shared certificates: good, wrong_name, expired and untrusted.
    void SetUp() override {
        HttpTest::SetUp();
        pki = &TestPki::get();
    }
    TestPki* pki = nullptr;
};

TEST_F(HttpsTest, VerifiedGetByNameAndByAddress) {
    std::mutex names_lock;
    std::vector<std::string> server_names;  // the name each connection asked for (SNI)
    TestServer server([&](TestServer& s, TestConn& c, int) {
        // The server records the name each TLS connection sent for SNI, or "(none)" when no name
        // was sent.
        const char* sni = SSL_get_servername(c.ssl, TLSEXT_NAMETYPE_host_name);
        {
            std::lock_guard<std::mutex> g(names_lock);
            server_names.push_back(sni ? sni : "(none)");
        }
        std::string request;
        while (c.read_request(&request)) {
            s.record(request);
            if (!c.write(http_response(200, "secret"))) return;
        }
    }, &pki->good);
    std::string body;
    ASSERT_EQ(get(server.url("/n", "localhost"), nullptr, &body), OS_HTTP_DONE);
    EXPECT_EQ(body, "secret");
    ASSERT_EQ(get(server.url("/a", "127.0.0.1"), nullptr, &body), OS_HTTP_DONE);
    ASSERT_EQ(get(server.url("/w", "localhost", "wss"), nullptr, &body), OS_HTTP_DONE);
    std::vector<std::string> seen = server.recorded();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], "GET /n HTTP/1.1\r\nHost: localhost:" + std::to_string(server.port) + "\r\n" + kFixed);
    // By name and by address are two pool keys; the wss request reused the first connection.
    EXPECT_EQ(server.accepted.load(), 2);
    std::lock_guard<std::mutex> g(names_lock);
    // A name is sent for SNI only when connecting by host name, never when connecting by numeric
    // address.
    EXPECT_EQ(server_names, (std::vector<std::string>{"localhost", "(none)"}));
}

TEST_F(HttpsTest, UnverifiablePeersFail) {
    struct Case {
        const char* name;
        const TestCert* cert;
        bool ask_client_cert;
    } cases[] = {
        {"certificate for another name", &pki->wrong_name, false},
        {"expired certificate", &pki->expired, false},
        {"untrusted root", &pki->untrusted, false},
        {"client certificate requested", &pki->good, true},
    };
    for (const Case& c : cases) {
        // Each case accepts the TCP connection but must fail the handshake, so no request is ever
        // read.
        TestServer server(serve_always(http_response(200, "leak")), c.cert, c.ask_client_cert);
        EXPECT_EQ(get(server.url("/", "localhost")), OS_HTTP_FAILED) << c.name;
        EXPECT_EQ(server.accepted.load(), 1) << c.name;
        EXPECT_TRUE(server.recorded().empty()) << c.name;
    }
    // A certificate whose names do not hold the address fails when reached by address too.
    TestServer server(serve_always(http_response(200, "leak")), &pki->wrong_name);
    EXPECT_EQ(get(server.url("/", "127.0.0.1")), OS_HTTP_FAILED);
}

TEST_F(HttpsTest, OldProtocolVersionsFail) {
    TestServer server(serve_always(http_response(200, "old")), &pki->good);
    // Security level 0 and a 1.0 to 1.1 version range make the server offer only old protocol
    // versions. The client must refuse them.
    SSL_CTX_set_security_level(server.ctx, 0);
    SSL_CTX_set_min_proto_version(server.ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(server.ctx, TLS1_1_VERSION);
    EXPECT_EQ(get(server.url("/", "localhost")), OS_HTTP_FAILED);
    EXPECT_TRUE(server.recorded().empty());
}

TEST_F(HttpsTest, LargeBodiesInManyRecordsAndKeepAlive) {
    std::string big(2 * 1024 * 1024 + 5, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = (char)(i * 7 + i / 251);
    TestServer server([&big](TestServer& s, TestConn& c, int) {
        int one = 1;
        // TCP_NODELAY and 7001-byte writes spread TLS records across many partial receives.
        setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string request;
        while (c.read_request(&request)) {
            s.record(request);
            std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big;
            // Small writes split records across receives.
            for (size_t at = 0; at < reply.size(); at += 7001)
                if (!c.write(reply.substr(at, 7001))) return;
        }
    }, &pki->good);
    std::string upload = big.substr(0, 100000);
    for (int i = 0; i < 2; ++i) {
        std::string body;
        ASSERT_EQ(run(start(1, server.url("/big", "localhost"), {}, upload), nullptr, &body), OS_HTTP_DONE) << i;
        EXPECT_TRUE(body == big) << i;
    }
    // Both 100000-byte uploads and both 2 MiB replies went over one kept-alive TLS connection.
    EXPECT_EQ(server.accepted.load(), 1);
    // at(1) is the second request. It shows the upload arrived whole on the reused connection as
    // well.
    std::string seen = server.recorded().at(1);
    EXPECT_TRUE(seen.substr(seen.size() - upload.size()) == upload);
}

TEST_F(HttpsTest, ClosedParkedConnectionIsRetried) {
    TestServer server([](TestServer& s, TestConn& c, int index) {
        std::string request;
        while (c.read_request(&request)) {
            s.record(request);
            c.write(http_response(200, "tls " + std::to_string(index)));
            // Returning closes connection 0 after the client parked it, so the next request finds
            // it dead and retries.
            if (index == 0) return;  // closed with a close notification
        }
    }, &pki->good);
    ASSERT_EQ(get(server.url("/1", "localhost")), OS_HTTP_DONE);
    ASSERT_TRUE(server.wait_finished(1));
    std::string body;
    ASSERT_EQ(get(server.url("/2", "localhost"), nullptr, &body), OS_HTTP_DONE);
    EXPECT_EQ(body, "tls 1");
    EXPECT_EQ(server.accepted.load(), 2);
}

TEST_F(HttpsTest, RedirectsNeverLeaveTls) {
    TestServer plain(serve_always(http_response(200, "plain")));
    TestServer secure_target(serve_always(http_response(200, "secure target")), &pki->good);
    std::string down = plain.url("/down");
    // A protocol-relative Location keeps the https scheme and moves to the other TLS server.
    std::string across = "//localhost:" + std::to_string(secure_target.port) + "/p";
    TestServer secure([&](TestServer& s, TestConn& c, int) {
        std::string request;
        while (c.read_request(&request)) {
            s.record(request);
            std::string where = request.find(" /down ") != std::string::npos ? down : across;
            if (!c.write(http_response(301, "stay", "Location: " + where + "\r\n"))) return;
        }
    }, &pki->good);
    i32 code = 0;
    std::string body;
    LogCapture log;
    ASSERT_EQ(get(secure.url("/down", "localhost"), &code, &body), OS_HTTP_DONE);
    EXPECT_EQ(code, 301);
    EXPECT_EQ(body, "stay");
    EXPECT_EQ(plain.accepted.load(), 0);
    // A redirect from https to http is not followed. The 301 and its body are the result, and the
    // plain server is never contacted.
    EXPECT_TRUE(log.has("os", "http_follow_redirect: not following a redirect from https to http: " + down));

    ASSERT_EQ(get(secure.url("/across", "localhost"), &code, &body), OS_HTTP_DONE);
    EXPECT_EQ(code, 200);
    EXPECT_EQ(body, "secure target");
    // The cross-host redirect within TLS is followed, and it arrives as a GET for /p.
    EXPECT_EQ(secure_target.recorded().at(0).substr(0, 15), "GET /p HTTP/1.1");
}

}  // namespace
