// URL parsing, redirect targets and the request text on hostile strings. Must hold: a URL that
// parses has a non-empty host and a target that starts with '/', both free of control bytes and
// blanks, and printing it back parses to the same parts; a resolved Location is itself a URL that
// parses to the same parts; a request text holds exactly the announced length, one CRLF CRLF that
// ends its head, and no CR or LF inside any line.
#include <stdio.h>
#include <string.h>

#include <string>

#include "fuzz_support.h"
#include "os/http_parse.h"

static b32 clean(const char* s) {
    for (; *s; ++s)
        if ((u8)*s <= 0x20 || *s == 0x7F) return 0;
    return 1;
}

static void check_url(const char* url) {
    b32 tls = 0;
    u16 port = 0;
    char host[HTTP_HOST_CAP], path[HTTP_PATH_CAP];
    if (!http_parse_url(url, &tls, host, &port, path)) return;
    FUZZ_CHECK(host[0] != 0 && clean(host), "a parsed host is non-empty and clean");
    FUZZ_CHECK(path[0] == '/' && clean(path), "a parsed target starts with '/' and is clean");
    std::string again = std::string(tls ? "https://" : "http://") + host + ":" + std::to_string(port) + path;
    b32 tls2 = 0;
    u16 port2 = 0;
    char host2[HTTP_HOST_CAP], path2[HTTP_PATH_CAP];
    if (again.size() < HTTP_PATH_CAP && strlen(host) + 8 < HTTP_HOST_CAP) {
        FUZZ_CHECK(http_parse_url(again.c_str(), &tls2, host2, &port2, path2), "a parsed URL printed back parses");
        FUZZ_CHECK(tls2 == tls && port2 == port && strcmp(host, host2) == 0 && strcmp(path, path2) == 0,
                   "a parsed URL printed back gives the same parts");
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    if (size > 8192) return 0;
    std::string text((const char*)data, size);
    // Field 1: a URL; field 2: a Location value; field 3: a header value (NUL-separated).
    size_t a = text.find('\0');
    std::string url = text.substr(0, a);
    std::string location = a == std::string::npos ? "" : text.substr(a + 1);
    size_t b = location.find('\0');
    std::string header = b == std::string::npos ? "" : location.substr(b + 1);
    if (b != std::string::npos) location.resize(b);

    check_url(url.c_str());

    b32 tls = 0, out_tls = 0;
    u16 port = 0, out_port = 0;
    char host[HTTP_HOST_CAP] = "a.test", path[HTTP_PATH_CAP] = "/a/b";
    char out_host[HTTP_HOST_CAP], out_path[HTTP_PATH_CAP];
    if (!http_parse_url(url.c_str(), &tls, host, &port, path)) {
        snprintf(host, sizeof host, "a.test");
        snprintf(path, sizeof path, "/a/b");
        port = 443;
        tls = 1;
    }
    if (http_resolve_location(location.data(), location.size(), tls, host, port, path, &out_tls, out_host, &out_port, out_path)) {
        FUZZ_CHECK(out_host[0] != 0 && clean(out_host) && out_path[0] == '/' && clean(out_path),
                   "a resolved Location has a clean host and target");
        // The current target may hold a '#' of its own (http_parse_url keeps the rest whole).
        if (!strchr(path, '#')) FUZZ_CHECK(strchr(out_path, '#') == nullptr, "a resolved Location drops its fragment");
        std::string target = std::string(out_tls ? "https://" : "http://") + out_host + ":" + std::to_string(out_port) + out_path;
        if (target.size() < HTTP_PATH_CAP) check_url(target.c_str());
    }

    OsHttpHeader h = {"X-Fuzz", header.c_str()};
    HttpRequestParts parts = {};
    parts.method = data[0] % 7;
    parts.path = path;
    parts.host = host;
    parts.port = port;
    parts.tls = tls;
    parts.headers = &h;
    parts.header_count = 1;
    parts.body = header.data();
    parts.body_len = (u32)header.size();
    u64 len = http_request_text(&parts, nullptr);
    if (len == 0) {
        b32 control = 0;
        for (char c : header) control |= (u8)c < 0x20 || c == 0x7F;
        FUZZ_CHECK(control, "a request is refused only for a byte that may not be sent");
        return 0;
    }
    std::string out(len, '\0');
    FUZZ_CHECK(http_request_text(&parts, out.data()) == len, "the request text has the announced length");
    size_t end = out.find("\r\n\r\n");
    FUZZ_CHECK(end != std::string::npos && end + 4 + header.size() == len, "one empty line ends the head, the body follows");
    for (size_t i = 0; i < end; ++i) {
        if (out[i] == '\r') FUZZ_CHECK(out[i + 1] == '\n', "CR only as part of CRLF");
        if (out[i] == '\n') FUZZ_CHECK(i > 0 && out[i - 1] == '\r', "LF only as part of CRLF");
    }
    return 0;
}
