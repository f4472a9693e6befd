// The HTTP/1.1 client of the OS layer: one request to an "http://" or "https://" address
// ("ws://" and "wss://" are plain synonyms), the status code and the whole body in memory.
//
// Everything runs on the network runtime (os_net.h): os_http_start returns at once, the lookup,
// connect, TLS handshake and socket I/O happen on its threads, and the caller polls the handle
// (once per frame) until it is done or failed. Nothing blocks the caller.
//
// The request text: "<METHOD> <target> HTTP/1.1\r\nHost: <host>[:<port>]\r\n" (the port only when
// it is not the scheme's default), each caller header as "<name>: <value>\r\n" in order,
// "Content-Length: <n>\r\n" when the body is not empty, then "User-Agent: kx-engine/1.0\r\n
// Accept: */*\r\nConnection: keep-alive\r\n\r\n" and the body. A URL, header or redirect target
// holding CR, LF or another control byte is refused before anything is sent.
//
// Responses: sized, chunked and close-delimited bodies of at most HTTP_MAX_BODY_BYTES; at most 64
// headers; conflicting or malformed Content-Length values fail the response. 1xx, 204, 304 and
// the answer to HEAD have no body.
//
// Connections: after a response that allows it and whose end has all arrived, a released
// request's connection is parked in a pool of 64 and reused for the next request to the same
// host, port and scheme within 30 seconds, without a new lookup or connect. A request whose reused connection turns out closed before any
// response byte moves once to a fresh connection. Redirects (301, 302, 303, 307, 308) are followed
// at most five times, each on a new connection: 303, and 301/302 of anything but GET and HEAD,
// become a GET without body; a redirect from https to http is not followed (the 3xx is the
// response); a redirect to another origin drops Authorization, Cookie and Proxy-Authorization and
// is not followed when the request carries a body (the 3xx is the response).
//
// Rules for callers:
// - One thread per handle runs start, poll, status code, take body, cancel and release.
// - Order: start, poll until not 1, optionally status code and take body, then release unless
//   take body succeeded. The handle is dead after a successful take or a release.
// - Time-outs are idle times (no progress), checked only by os_http_poll: connect_timeout_s until
//   the connection can carry the request, io_timeout_s after; 0 means 30 seconds.
#pragma once
#include "lib/memory.h"
#include "os/os_files.h"

struct OsHttpHeader {
    const char* name;
    const char* value;
};

struct OsHttpRequestDesc {
    i32 method;  // 0 GET, 1 POST, 2 PUT, 3 DELETE, 4 PATCH, 5 HEAD; other values are sent as GET
    const char* url;
    const OsHttpHeader* headers;
    u32 header_count;
    const void* body;  // may be null when body_len is 0
    u32 body_len;      // 0: no body and no Content-Length line
    u32 connect_timeout_s;
    u32 io_timeout_s;
};

struct OsHttpRequest;  // a kind-5 record of the OS entity pool

enum { OS_HTTP_RUNNING = 1, OS_HTTP_DONE = 2, OS_HTTP_FAILED = 3 };

// null for a null descriptor or URL, an empty or unusable URL, a refused header, or when the
// request cannot be set up (network runtime, entity pool, memory).
OsHttpRequest* os_http_start(const OsHttpRequestDesc* desc);
OsHttpRequest* os_http_get(const char* url);  // GET, no headers, no body, both time-outs 30 s
i32 os_http_poll(OsHttpRequest* request);      // 1 running, 2 done, 3 failed (also for null)
i32 os_http_status_code(OsHttpRequest* request);  // the response's code once done; else -1
// Copies the body from the allocator (alloc(size, 16, zeroed); an empty body gives null and size
// 0) and releases the request. false for null arguments or a request that is not done, and when
// the copy cannot be allocated (the request then stays with the caller).
b32 os_http_take_body(OsHttpRequest* request, OsFileData* out, Allocator* a);
void os_http_cancel(OsHttpRequest* request);  // a running request fails at once
void os_http_release(OsHttpRequest* request); // a second release does nothing

// Inspection of the keep-alive pool, for tests and diagnostics.
u32 http_pool_count(void);
// Takes a parked connection as a request at time now_ns would (expired entries are discarded);
// the result, when not null, is discarded again at once. Returns whether one was found.
b32 http_pool_probe(const char* host, u16 port, b32 tls, u64 now_ns);
