/*
 * Checks the HTTP text helpers against good and hostile bytes: the response-head parser, including
 * a buffer that grows one byte at a time, the chunked-body decoder over several split sizes, the
 * check for the end of the trailer, URL and Location parsing, building request text, and
 * Content-Length parsing. Each table case pairs input with the exact expected result. Malformed
 * input is expected to give -1, and input that more bytes could still make valid is expected to
 * give -2.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "os/http_parse.h"

namespace {

struct HeadCase {
    const char* name;
    std::string bytes;
    int expect;  // head length, or -1 / -2
    // The status and header count are checked only when the parse succeeds, so failing cases leave
    // them 0.
    int status;
    u64 headers;
};

// Builds a 200 status line, then n headers named X-H0, X-H1 and so on, each with the value v, then
// the empty line. With an array of HTTP_MAX_HEADERS fields, 64 headers parse fully, while 65 are
// refused as -1 rather than cut short.
std::string many_headers(int n) {
    std::string s = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < n; ++i) s += "X-H" + std::to_string(i) + ": v\r\n";
    return s + "\r\n";
}

TEST(HttpResponseHead, GoodAndHostileInputs) {
    const std::string h64 = many_headers(64), h65 = many_headers(65);
    // The head length counts through the empty line and leaves out any body. For "minimal", the
    // 17-byte status line with its CRLF plus 2 bytes for the empty line gives 19. "value trimmed"
    // returns 42 because the five body bytes stay out. Bare LF line ends are accepted.
    const HeadCase cases[] = {
        {"minimal", "HTTP/1.1 200 OK\r\n\r\n", 19, 200, 0},
        {"no reason", "HTTP/1.1 204\r\n\r\n", 16, 204, 0},
        {"bare LF line ends", "HTTP/1.0 404 Not Found\nA: b\n\n", 29, 404, 1},
        {"value trimmed", "HTTP/1.1 200 OK\r\nContent-Length:   5  \r\n\r\nhello", 42, 200, 1},
        {"empty value", "HTTP/1.1 200 OK\r\nX-Empty:\r\n\r\n", 29, 200, 1},
        {"64 headers", h64, (int)h64.size(), 200, 64},
        {"65 headers", h65, -1, 0, 0},
        {"cut in version", "HTTP/1", -2, 0, 0},
        {"cut in status", "HTTP/1.1 20", -2, 0, 0},
        {"cut in header", "HTTP/1.1 200 OK\r\nContent-Le", -2, 0, 0},
        {"cut before empty line", "HTTP/1.1 200 OK\r\nA: b\r\n", -2, 0, 0},
        {"cut inside CRLF", "HTTP/1.1 200 OK\r\nA: b\r", -2, 0, 0},
        {"cut inside the last CRLF", "HTTP/1.1 200 OK\r\nA: b\r\n\r", -2, 0, 0},
        {"cut inside the only empty line", "HTTP/1.1 204\r\n\r", -2, 0, 0},
        {"empty", "", -2, 0, 0},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", -1, 0, 0},
        {"HTTP/2 text", "HTTP/2 200 OK\r\n\r\n", -1, 0, 0},
        {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n", -1, 0, 0},
        {"four-digit status", "HTTP/1.1 2000 OK\r\n\r\n", -1, 0, 0},
        {"letters in status", "HTTP/1.1 2x0 OK\r\n\r\n", -1, 0, 0},
        {"space before colon", "HTTP/1.1 200 OK\r\nName : v\r\n\r\n", -1, 0, 0},
        {"empty name", "HTTP/1.1 200 OK\r\n: v\r\n\r\n", -1, 0, 0},
        {"folded line", "HTTP/1.1 200 OK\r\nA: b\r\n c\r\n\r\n", -1, 0, 0},
        {"NUL in value", std::string("HTTP/1.1 200 OK\r\nA: b\0c\r\n\r\n", 27), -1, 0, 0},
        {"bare CR in value", "HTTP/1.1 200 OK\r\nA: b\rc\r\n\r\n", -1, 0, 0},
        {"DEL in value", "HTTP/1.1 200 OK\r\nA: b\x7f\r\n\r\n", -1, 0, 0},
        {"no colon", "HTTP/1.1 200 OK\r\nJunk\r\n\r\n", -1, 0, 0},
    };
    for (const HeadCase& c : cases) {
        HttpResponseHead head = {};
        HttpHeaderField headers[HTTP_MAX_HEADERS];
        // The fourth argument is how many bytes an earlier call already scanned; 0 means none, so
        // every case parses from the start.
        int rc = http_parse_response_head(c.bytes.data(), c.bytes.size(), 0, &head, headers, HTTP_MAX_HEADERS);
        EXPECT_EQ(rc, c.expect) << c.name;
        if (rc > 0) {
            EXPECT_EQ(head.status, c.status) << c.name;
            EXPECT_EQ(head.header_count, c.headers) << c.name;
        }
    }
}

TEST(HttpResponseHead, FieldsPointIntoTheBytes) {
    std::string text = "HTTP/1.0 301 Moved Permanently\r\nLocation:\t/next \r\nX-A: 1\r\n\r\nrest";
    HttpResponseHead head = {};
    HttpHeaderField headers[4];
    int rc = http_parse_response_head(text.data(), text.size(), 0, &head, headers, 4);
    // The four bytes of "rest" follow the empty line, so the head length is the full size minus 4.
    ASSERT_EQ(rc, (int)text.size() - 4);
    EXPECT_EQ(head.minor_version, 0);
    // The reason runs from after the status code to the line end, and the space inside it is kept.
    EXPECT_EQ(std::string(head.reason, head.reason_len), "Moved Permanently");
    ASSERT_EQ(head.header_count, 2u);
    EXPECT_EQ(std::string(headers[0].name, headers[0].name_len), "Location");
    // The leading tab and the trailing space around the value are trimmed.
    EXPECT_EQ(std::string(headers[0].value, headers[0].value_len), "/next");
    // Name matching ignores case but needs the whole name, so the name X-A does not match the
    // longer x-ab.
    EXPECT_TRUE(http_header_name_is(&headers[0], "location"));
    EXPECT_FALSE(http_header_name_is(&headers[1], "x-ab"));
}

// Fed one byte at a time, with the previous length as the hint, the parser gives -2 until the
// last byte and then the same result as in one piece.
TEST(HttpResponseHead, ArrivesInPieces) {
    std::string text = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\nabc";
    HttpHeaderField headers[8];
    HttpResponseHead head = {};
    // last holds the length already seen without a complete head, and it is passed as the hint on
    // the next call.
    u64 last = 0;
    int rc = -2;
    size_t n = 0;
    // The loop stops at the first result other than -2. n has then been incremented once more, so
    // n - 1 is the length that completed the head.
    for (n = 1; n <= text.size() && rc == -2; ++n) {
        rc = http_parse_response_head(text.data(), n, last, &head, headers, 8);
        if (rc == -2) last = n;
    }
    // The head ends right after the empty line, 3 bytes before the end, so "abc" never has to
    // arrive.
    EXPECT_EQ(rc, (int)text.size() - 3);
    EXPECT_EQ(n - 1, text.size() - 3);
    EXPECT_EQ(head.header_count, 2u);
}

// Feeds the input to the decoder piece bytes at a time, each piece in a fresh copy. The decoder
// writes the decoded data over the start of that copy and sets size to how many decoded bytes it
// left there, and those bytes are appended to the output. Feeding stops at the first result other
// than -2.
std::string decode_all(const std::string& in, i64* rc, size_t piece, HttpChunkedDecoder* d) {
    std::string out, buf = in;
    *rc = -2;
    for (size_t at = 0; at < buf.size() && *rc == -2; at += piece) {
        std::string part = buf.substr(at, piece);
        u64 size = part.size();
        *rc = http_chunked_decode(d, part.data(), &size);
        out.append(part.data(), size);
        // A non-negative result counts leftover bytes in this piece only. The bytes of later
        // pieces, never fed, are added so the count covers the whole input, and std::min keeps at
        // + piece from passing the end. For "two chunks" the decoder stops after the "0" line,
        // which leaves the final CRLF as 2.
        if (*rc >= 0) *rc += (i64)(buf.size() - std::min(buf.size(), at + piece));
    }
    return out;
}

TEST(HttpChunked, GoodAndHostileInputs) {
    // Chunk sizes are limited by digit count, not by value: 16 hex digits pass even with leading
    // zeros, while 17 are refused. Extensions after a semicolon are skipped, bare LF ends lines,
    // and chunk data not followed by a line end is refused.
    struct Case {
        const char* name;
        std::string in;
        i64 expect;  // leftover after the last chunk, or -1 / -2
        std::string body;
    } cases[] = {
        {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", 2, "hello world"},
        {"last chunk ends the body", "3\r\nabc\r\n0\r\n", 0, "abc"},
        {"upper and lower hex", "A\r\n0123456789\r\na\r\nabcdefghij\r\n0\r\n", 0, "0123456789abcdefghij"},
        {"extensions skipped", "3;name=value\r\nabc\r\n0;x\r\n", 0, "abc"},
        {"bare LF", "3\nabc\n0\n", 0, "abc"},
        {"16 hex digits", "0000000000000003\r\nabc\r\n0\r\n", 0, "abc"},
        {"17 hex digits", "00000000000000003\r\nabc\r\n0\r\n", -1, ""},
        {"no digits", "\r\nabc\r\n", -1, ""},
        {"junk size", "zz\r\n", -1, ""},
        {"missing CRLF after data", "3\r\nabcX\r\n0\r\n", -1, "abc"},
        {"incomplete data", "5\r\nhel", -2, "hel"},
        {"incomplete size", "5", -2, ""},
        {"no last chunk", "3\r\nabc\r\n", -2, "abc"},
    };
    for (const Case& c : cases) {
        // Each input is decoded whole, one byte at a time, and four bytes at a time, and every
        // split must give the same result. The whole-input size falls back to 1 so a piece is
        // never 0.
        for (size_t piece : {c.in.size() ? c.in.size() : 1, (size_t)1, (size_t)4}) {
            HttpChunkedDecoder d = {};
            i64 rc;
            std::string body = decode_all(c.in, &rc, piece, &d);
            EXPECT_EQ(rc, c.expect) << c.name << " piece " << piece;
            // When the result is -1, the body decoded before the error is not compared.
            if (c.expect != -1) {
                EXPECT_EQ(body, c.body) << c.name << " piece " << piece;
            }
        }
    }
}

TEST(HttpChunked, DeclaredSizeIsVisibleBeforeTheData) {
    HttpChunkedDecoder d = {};
    // Twelve F digits declare 0xFFFFFFFFFFFF bytes, and only "ab" of them has arrived.
    char text[] = "FFFFFFFFFFFF\r\nab";
    u64 size = strlen(text);
    // The decoder asks for more (-2) but has already moved the two data bytes out. It sets size to
    // 2 and counts them off the declared chunk size.
    EXPECT_EQ(http_chunked_decode(&d, text, &size), -2);
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(d.bytes_left_in_chunk, 0xFFFFFFFFFFFFull - 2);
}

TEST(HttpChunked, EndOfMessageAfterTheLastChunk) {
    struct Case {
        std::string rest;  // the bytes after the last-chunk line
        bool complete;
    } cases[] = {
        {"\r\n", true},
        {"\n", true},
        {"\r\nHTTP/1.1", true},
        {"X-Sum: 1\r\n\r\n", true},
        {"X-Sum: 1\n\n", true},
        {"", false},
        {"\r", false},
        {"X-Sum: 1\r\n", false},
        {"X-Sum: 1\r\n\r", false},
    };
    // The end is complete once an empty line, CRLF or bare LF, closes the optional trailer fields,
    // and bytes after it, such as a next response, do not matter. An empty rest, a lone CR, or a
    // trailer field without the closing empty line is not yet complete.
    for (const Case& c : cases)
        EXPECT_EQ(http_chunked_end_complete(c.rest.data(), c.rest.size()), (b32)c.complete) << c.rest;
}

// Only the lowercase schemes http, https, ws and wss are accepted, and https and wss set tls. The
// default port is 80 without tls and 443 with it. An empty target becomes "/", and the query and
// fragment stay in the target. The port must be written in digits only and lie from 0 to 65535. An
// empty host, or a control byte, space or DEL anywhere, refuses the URL.
TEST(HttpUrl, ParsesTheSchemesHostPortAndTarget) {
    struct Case {
        const char* url;
        bool ok;
        bool tls;
        const char* host;
        u16 port;
        const char* path;
    } cases[] = {
        {"http://example.com", true, false, "example.com", 80, "/"},
        {"https://h:8443/a?b#c", true, true, "h", 8443, "/a?b#c"},
        {"ws://h/x", true, false, "h", 80, "/x"},
        {"wss://h/x", true, true, "h", 443, "/x"},
        {"http://127.0.0.1:65535/", true, false, "127.0.0.1", 65535, "/"},
        {"http://h:0/", true, false, "h", 0, "/"},
        {"http://h:65536/", false, false, "", 0, ""},
        {"http://h:70000/", false, false, "", 0, ""},
        {"http://h:/x", false, false, "", 0, ""},
        {"http://h:", false, false, "", 0, ""},
        {"http://h:123456/", false, false, "", 0, ""},
        {"http://h:80x/", false, false, "", 0, ""},
        {"ftp://h/", false, false, "", 0, ""},
        {"HTTP://h/", false, false, "", 0, ""},
        {"http:///x", false, false, "", 0, ""},
        {"http://h/a\r\nX-Injected: 1", false, false, "", 0, ""},
        {"http://h/a b", false, false, "", 0, ""},
        {"http://h\n/x", false, false, "", 0, ""},
        {"http://h/\x7f", false, false, "", 0, ""},
    };
    for (const auto& c : cases) {
        b32 tls = 0;
        u16 port = 0;
        char host[HTTP_HOST_CAP] = {};
        char path[HTTP_PATH_CAP] = {};
        EXPECT_EQ((bool)http_parse_url(c.url, &tls, host, &port, path), c.ok) << c.url;
        if (!c.ok) continue;
        EXPECT_EQ((bool)tls, c.tls) << c.url;
        EXPECT_STREQ(host, c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
        EXPECT_STREQ(path, c.path) << c.url;
    }
}

TEST(HttpUrl, HostAndTargetMustFitTheirBuffers) {
    b32 tls;
    u16 port;
    char host[HTTP_HOST_CAP];
    char path[HTTP_PATH_CAP];
    // A 255-byte host fits and a 256-byte one does not. The target "/" plus 4094 bytes, 4095 in
    // all, fits, and one byte more does not.
    EXPECT_TRUE(http_parse_url(("http://" + std::string(255, 'h') + "/").c_str(), &tls, host, &port, path));
    EXPECT_FALSE(http_parse_url(("http://" + std::string(256, 'h') + "/").c_str(), &tls, host, &port, path));
    EXPECT_TRUE(http_parse_url(("http://h/" + std::string(4094, 'p')).c_str(), &tls, host, &port, path));
    EXPECT_FALSE(http_parse_url(("http://h/" + std::string(4095, 'p')).c_str(), &tls, host, &port, path));
}

// The current request is a.test:8080 with path /a/b, and each case gives its own tls flag. A
// relative value replaces the last path segment and is not normalized, so "../up" stays as
// written, and the fragment is dropped. An absolute http or https URL replaces everything. A value
// starting with // keeps the current tls and takes that scheme's default port. Other schemes, ws
// included, and empty or fragment-only values are refused.
TEST(HttpLocation, ResolvesAgainstTheCurrentRequest) {
    struct Case {
        const char* value;
        bool cur_tls;
        bool ok;
        bool tls;
        const char* host;
        u16 port;
        const char* path;
    } cases[] = {
        {"next", false, true, false, "a.test", 8080, "/a/next"},
        {"next?x=1#frag", false, true, false, "a.test", 8080, "/a/next?x=1"},
        {"/root", false, true, false, "a.test", 8080, "/root"},
        {"../up", false, true, false, "a.test", 8080, "/a/../up"},
        {"http://b.test/x", true, true, false, "b.test", 80, "/x"},
        {"https://b.test:444", false, true, true, "b.test", 444, "/"},
        {"//c.test/p", true, true, true, "c.test", 443, "/p"},
        {"//c.test:81/p", false, true, false, "c.test", 81, "/p"},
        {"ftp://x/", false, false, false, "", 0, ""},
        {"mailto:x@y", false, false, false, "", 0, ""},
        {"ws://x/", false, false, false, "", 0, ""},
        {"#only-fragment", false, false, false, "", 0, ""},
        {"", false, false, false, "", 0, ""},
        {"http://b.test:99999/", false, false, false, "", 0, ""},
    };
    for (const auto& c : cases) {
        b32 tls = 0;
        u16 port = 0;
        char host[HTTP_HOST_CAP] = {};
        char path[HTTP_PATH_CAP] = {};
        bool ok = http_resolve_location(c.value, strlen(c.value), c.cur_tls, "a.test", 8080, "/a/b", &tls, host, &port, path);
        EXPECT_EQ(ok, c.ok) << c.value;
        if (!ok) continue;
        EXPECT_EQ((bool)tls, c.tls) << c.value;
        EXPECT_STREQ(host, c.host) << c.value;
        EXPECT_EQ(port, c.port) << c.value;
        EXPECT_STREQ(path, c.path) << c.value;
    }
}

// Calls http_request_text twice. With a null buffer it returns the length needed, or 0 when the
// parts are refused, and the second call must then write exactly that many bytes.
std::string request_text(const HttpRequestParts& parts) {
    u64 len = http_request_text(&parts, nullptr);
    std::string out(len, '\0');
    if (len) {
        EXPECT_EQ(http_request_text(&parts, out.data()), len);
    }
    return out;
}

TEST(HttpRequestText, ExactText) {
    OsHttpHeader headers[] = {{"X-A", "1"}};
    // The fields in order are method, path, host, port, tls, headers, header count, cross-origin
    // flag, body and body length. The text is the request line, Host, the caller's headers,
    // Content-Length when there is a body, the fixed User-Agent, Accept and Connection lines, then
    // the body.
    HttpRequestParts post = {HTTP_METHOD_POST, "/x", "127.0.0.1", 8080, 0, headers, 1, 0, "hello", 5};
    EXPECT_EQ(request_text(post),
              "POST /x HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nX-A: 1\r\nContent-Length: 5\r\n"
              "User-Agent: kx-engine/1.0\r\nAccept: */*\r\nConnection: keep-alive\r\n\r\nhello");

    struct Case {
        u32 method;
        u16 port;
        b32 tls;
        const char* first_lines;
    } cases[] = {
        {HTTP_METHOD_GET, 80, 0, "GET / HTTP/1.1\r\nHost: h\r\n"},
        {HTTP_METHOD_HEAD, 443, 1, "HEAD / HTTP/1.1\r\nHost: h\r\n"},
        {HTTP_METHOD_PUT, 443, 0, "PUT / HTTP/1.1\r\nHost: h:443\r\n"},
        {HTTP_METHOD_DELETE, 80, 1, "DELETE / HTTP/1.1\r\nHost: h:80\r\n"},
        {HTTP_METHOD_PATCH, 8443, 1, "PATCH / HTTP/1.1\r\nHost: h:8443\r\n"},
        {99, 80, 0, "GET / HTTP/1.1\r\nHost: h\r\n"},
    };
    // Host gets :port unless the port is the default for the tls flag, 80 without tls and 443 with
    // it, so PUT on 443 without tls keeps :443. An unknown method number such as 99 is written as
    // GET, and no Content-Length line appears without a body.
    for (const auto& c : cases) {
        HttpRequestParts p = {c.method, "/", "h", c.port, c.tls, nullptr, 0, 0, nullptr, 0};
        EXPECT_EQ(request_text(p), std::string(c.first_lines) +
                                       "User-Agent: kx-engine/1.0\r\nAccept: */*\r\nConnection: keep-alive\r\n\r\n")
            << c.first_lines;
    }
}

TEST(HttpRequestText, RefusesControlBytes) {
    struct Case {
        const char* path;
        const char* host;
        OsHttpHeader header;
        bool ok;
    } cases[] = {
        {"/", "h", {"X-A", "a\tb c"}, true},
        {"/", "h", {"X-A", "a\r\nX-Evil: 1"}, false},
        {"/", "h", {"X-A", "a\nb"}, false},
        {"/", "h", {"X-A", "a\x01"}, false},
        {"/", "h", {"X-A\r\nX-Evil", "1"}, false},
        {"/", "h", {"X:A", "1"}, false},
        {"/", "h", {"X A", "1"}, false},
        {"/", "h", {"", "1"}, false},
        {"/a\r\nb", "h", {"X-A", "1"}, false},
        {"/a b", "h", {"X-A", "1"}, false},
        {"/", "h\r\nX: y", {"X-A", "1"}, false},
    };
    // Tab and space pass in a value, but CR, LF and other control bytes fail there. A name fails
    // when it is empty or holds CR, LF, a colon or a space. The path fails on CR, LF or a space,
    // and the host fails on CRLF. A refusal shows as a length of 0.
    for (const auto& c : cases) {
        HttpRequestParts p = {HTTP_METHOD_GET, c.path, c.host, 80, 0, &c.header, 1, 0, nullptr, 0};
        EXPECT_EQ(http_request_text(&p, nullptr) != 0, c.ok) << c.path << " " << c.host << " " << c.header.name;
    }
}

TEST(HttpRequestText, CrossOriginDropsCredentials) {
    OsHttpHeader headers[] = {{"authorization", "a"}, {"X-Keep", "k"}, {"COOKIE", "c"}, {"Proxy-Authorization", "p"},
                              {"Authorization-Extra", "e"}};
    // With the cross-origin flag set, Authorization, Cookie and Proxy-Authorization are dropped
    // whatever their case. A name that only begins with one of them, like Authorization-Extra, is
    // kept, and the kept headers keep their order.
    HttpRequestParts p = {HTTP_METHOD_GET, "/", "h", 80, 0, headers, 5, 1, nullptr, 0};
    EXPECT_EQ(request_text(p), "GET / HTTP/1.1\r\nHost: h\r\nX-Keep: k\r\nAuthorization-Extra: e\r\n"
                               "User-Agent: kx-engine/1.0\r\nAccept: */*\r\nConnection: keep-alive\r\n\r\n");
}

TEST(HttpContentLength, DigitsOnlyAndNoOverflow) {
    struct Case {
        const char* value;
        bool ok;
        i64 v;
    } cases[] = {
        {"0", true, 0},
        {" 42\t", true, 42},
        {"9223372036854775807", true, 9223372036854775807ll},
        {"9223372036854775808", false, 0},
        {"18446744073709551621", false, 0},
        {"99999999999999999999999", false, 0},
        {"", false, 0},
        {"  ", false, 0},
        {"-1", false, 0},
        {"12abc", false, 0},
        {"5, 5", false, 0},
        {"0x10", false, 0},
    };
    // Spaces and tabs around the digits are trimmed, and anything else that is not a decimal digit
    // fails. Any value above the i64 maximum also fails, including 18446744073709551621, which
    // would wrap to 5 in 64 bits. v starts at -7 and is checked only on success.
    for (const auto& c : cases) {
        i64 v = -7;
        EXPECT_EQ((bool)http_parse_content_length(c.value, strlen(c.value), &v), c.ok) << c.value;
        if (c.ok) {
            EXPECT_EQ(v, c.v) << c.value;
        }
    }
}

}  // namespace
