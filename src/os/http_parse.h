// HTTP/1.1 text handling of the OS layer's HTTP client: the response-head parser, the chunked
// body decoder, URL parsing, redirect targets and the request text. Pure functions over caller
// memory: nothing here allocates, locks or logs, and any thread may call them.
//
// Contracts:
// - http_parse_response_head returns the head's length in bytes (status line to the empty line)
//   when the head is complete, -2 when more bytes are needed, -1 when the bytes can never be a
//   valid head (also for more headers than the caller's capacity). Header records point into the
//   caller's bytes, which must stay put while they are used. Lines end in CRLF or a bare LF.
// - The chunked decoder works in place and keeps its state between calls, so a body may arrive in
//   any pieces. It stops at the last-chunk line (a zero size and its line end) and does not wait
//   for trailers. A size line of more than 16 hex digits is an error.
// - Text that goes into a request (URL, header names and values, redirect targets) never carries
//   CR, LF or other control bytes: the builders refuse such input instead of writing it.
#pragma once
#include "os/os_http.h"

enum {
    HTTP_MAX_HEADERS = 64,
    HTTP_HOST_CAP = 256,   // host buffer, NUL included
    HTTP_PATH_CAP = 4096,  // request-target buffer, NUL included
};

// The largest response body the client accepts (sized, chunked or close-delimited).
#define HTTP_MAX_BODY_BYTES KX_GB(1)

enum HttpMethod {
    HTTP_METHOD_GET = 0,
    HTTP_METHOD_POST = 1,
    HTTP_METHOD_PUT = 2,
    HTTP_METHOD_DELETE = 3,
    HTTP_METHOD_PATCH = 4,
    HTTP_METHOD_HEAD = 5,
};

struct HttpHeaderField {
    const char* name;
    u64 name_len;
    const char* value;  // without surrounding blanks
    u64 value_len;
};

struct HttpResponseHead {
    i32 minor_version;
    i32 status;
    const char* reason;
    u64 reason_len;
    u64 header_count;
};

// `last_len` is the byte count of the previous attempt on the same buffer that returned -2 (0 on
// the first attempt); it lets a head that arrives in many pieces be scanned once, not once per piece.
i32 http_parse_response_head(const char* buf, u64 len, u64 last_len, HttpResponseHead* out,
                             HttpHeaderField* headers, u64 header_capacity);

struct HttpChunkedDecoder {
    u64 bytes_left_in_chunk;  // data bytes still owed by the current chunk
    u32 state;
    u32 hex_count;
};

// Decodes buf[0, *size) in place: on return the decoded body bytes of this piece occupy
// buf[0, *size). Returns -2 when the body needs more bytes, -1 on malformed framing, or the number
// of bytes that followed the last-chunk line (the decoder is then finished).
i64 http_chunked_decode(HttpChunkedDecoder* d, char* buf, u64* size);
// Whether the bytes that followed the last-chunk line hold the whole rest of the message: any
// trailer lines and the empty line that ends them.
b32 http_chunked_end_complete(const char* rest, u64 len);

// Parses "http://", "https://", "ws://" or "wss://" (the websocket schemes are plain synonyms)
// followed by a host, an optional ":port" (1 to 5 digits, at most 65535) and the rest as the
// request target ("/" when empty). Fails on any other scheme, an empty host, a bad port, a host or
// target that does not fit its buffer (HTTP_HOST_CAP, HTTP_PATH_CAP) or a control byte or blank.
b32 http_parse_url(const char* url, b32* tls, char* host, u16* port, char* path);

// Resolves a redirect's Location value against the current request. The fragment ('#' on) is
// dropped. "http://" and "https://" values are absolute; "//host..." keeps the current scheme; a
// value starting with '/' replaces the path on the current origin; any other value replaces the
// last segment of the current path. false when the value does not resolve: empty, another scheme
// (a ':' before the first '/'), an address http_parse_url refuses, or a result that does not fit
// the buffers. Dot segments are kept as they are.
b32 http_resolve_location(const char* value, u64 value_len, b32 cur_tls, const char* cur_host, u16 cur_port,
                          const char* cur_path, b32* out_tls, char* out_host, u16* out_port, char* out_path);

const char* http_method_name(u32 method);  // "GET" for values outside 0..5

struct HttpRequestParts {
    u32 method;
    const char* path;
    const char* host;
    u16 port;
    b32 tls;                       // with port: decides whether the Host line names the port
    const OsHttpHeader* headers;
    u32 header_count;
    b32 drop_credentials;          // leave out Authorization, Cookie and Proxy-Authorization
    const void* body;
    u32 body_len;
};

// Writes the request text into out (when out is not null; it must hold the returned length) and
// returns its length, or 0 when the target, the host or a header holds a byte that may not be sent.
// Layout: "<METHOD> <path> HTTP/1.1\r\nHost: <host>[:<port>]\r\n", the caller headers in order,
// "Content-Length: <n>\r\n" when there is a body, the fixed block
// "User-Agent: kx-engine/1.0\r\nAccept: */*\r\nConnection: keep-alive\r\n\r\n", then the body.
u64 http_request_text(const HttpRequestParts* parts, char* out);

b32 http_header_name_is(const HttpHeaderField* h, const char* lower_name);  // exact length, A-Z folded
b32 http_header_is_credential(const char* name, u64 len);  // authorization, cookie, proxy-authorization
// Reads a Content-Length value: optional blanks, 1 to 19 decimal digits, optional blanks. false for
// anything else, including values that do not fit 63 bits.
b32 http_parse_content_length(const char* value, u64 len, i64* out);
