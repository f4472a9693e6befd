// The HTTP/1.1 client: requests, the response step, time-outs, the keep-alive pool, the retry on a
// fresh connection and redirects.
//
// A request is a kind-5 entity whose state points at an HttpReq block. Blocks hold the connection
// (and its lock), so they are never unmapped: a freed block goes to a free list and is reused, and
// a late network event can always lock it and find its token stale.
//
// Who runs what: the caller's thread starts, polls, takes, cancels and releases; the resolver
// thread looks the name up and starts the connect; the workers run http_on_io, the response step,
// redirects and retries with the connection's lock held. `status`, `connected`, `body_len` and the
// connection's flags are atomic; `body` and `body_len` are written before `status` becomes 2.
#include "os/os_http.h"

#include "lib/log.h"
#include "lib/strings.h"
#include "os/http_parse.h"
#include "os/os.h"
#include "os/os_entity.h"
#include "os/os_memory.h"
#include "os/os_net.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>

// The pool holds up to 64 parked connections, and a full pool evicts its longest-idle entry. A
// request may follow five redirects; the sixth 3xx fails it. One readiness event runs at most 16
// receives, and whatever is left waits for the next event.
enum {
    HTTP_POOL_SIZE = 64,
    HTTP_MAX_REDIRECTS = 5,
    HTTP_DEFAULT_TIMEOUT_S = 30,
    HTTP_RECEIVES_PER_EVENT = 16,
};
// Compared against nanoseconds times 1e-6, so the unit is milliseconds: a connection parked for
// more than 30 s is discarded the next time the pool is searched.
static const f64 HTTP_POOL_IDLE_MS = 30000.0;

// Set by http_choose_body_mode from the response head, and read by http_on_response_data to decide
// when the body is complete.
enum HttpBodyMode : u32 {
    HTTP_BODY_NONE = 0,
    HTTP_BODY_SIZED = 1,
    HTTP_BODY_CHUNKED = 2,
    HTTP_BODY_UNTIL_CLOSE = 3,
};

// One block per request, reused through the free list. conn.owner points back at the block, which
// is how http_on_io and http_release_ref find the request from a connection.
struct HttpReq {
    OsNetConn conn;  // the lock, the socket, the buffers and the reference count of the request
    OsEntity* entity;
    HttpReq* next_free;
    u32 status;      // atomic: 1 running, 2 done, 3 failed by time-out or cancel
    i32 http_status;
    char* request_text;  // os_mem_alloc block of request_cap bytes, kept for the record's next request
    u32 request_len;
    u64 request_cap;
    u32 connect_timeout_s;
    u32 io_timeout_s;
    u32 connected;   // atomic
    u32 head_parsed;
    u32 head_len;
    u32 head_scanned;  // bytes seen by the last incomplete head parse
    u32 body_mode;
    // -1 when the response has no Content-Length; it is set only for HTTP_BODY_SIZED.
    i64 content_length;
    HttpChunkedDecoder chunk_decoder;
    u8* chunk_buf;   // reservation of HTTP_MAX_BODY_BYTES, made for the first chunked response
    u64 chunk_buf_committed;
    u64 chunk_len;
    const u8* body;
    u32 body_len;    // atomic
    u32 header_count;
    HttpHeaderField headers[HTTP_MAX_HEADERS];  // point into the receive (or decrypted) buffer
    u32 cancelled;   // atomic
    u32 keep_alive;
    u32 reused;
    u32 retried;
    u32 released;    // atomic
    u32 retry_started;  // atomic
    char host[HTTP_HOST_CAP];
    u16 port;
    u32 tls;
    char path[HTTP_PATH_CAP];
    u32 method;
    u32 redirects;
    u8* body_copy;   // the caller's body, kept for redirects
    u32 body_copy_len;
    u32 header_copy_count;
    u8* header_copy;  // the caller's headers, kept whole for redirects: OsHttpHeader array, then texts
    u64 header_copy_bytes;
};

// The key a new request must match exactly (host bytes, port and TLS flag) to take the parked
// connection.
struct HttpPoolEntry {
    u32 in_use;
    char host[HTTP_HOST_CAP];
    u16 port;
    u32 tls;
    u64 idle_since_ns;
    HttpReq* request;  // the pool holds the reference its last caller had
};

// The free list is guarded by http_block_lock and the pool by http_pool_lock. Neither lock is ever
// held together with a connection's lock: the pool functions unlock the pool before they lock or
// discard any connection.
static pthread_mutex_t http_block_lock = PTHREAD_MUTEX_INITIALIZER;
static HttpReq* http_free_blocks;
static pthread_mutex_t http_pool_lock = PTHREAD_MUTEX_INITIALIZER;
static HttpPoolEntry http_pool[HTTP_POOL_SIZE];

static void http_on_io(OsNetConn* c);
static void http_release_ref(OsNetConn* c);

// Acquire loads pair with release stores. A thread that reads status 2 therefore also sees the
// body and body_len written before it. http_cas succeeds only when *p still holds expected.
static u32 http_load(const u32* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
static void http_store(u32* p, u32 v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
static b32 http_cas(u32* p, u32 expected, u32 desired) {
    return __atomic_compare_exchange_n(p, &expected, desired, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// The entity's state bytes hold the HttpReq pointer, which is copied out. A handle of any other
// kind, or one already freed (its kind set to OS_ENTITY_FREE), gives null.
static HttpReq* http_of(OsHttpRequest* handle) {
    OsEntity* e = (OsEntity*)handle;
    if (!e || e->kind != OS_ENTITY_HTTP_REQUEST) return nullptr;
    HttpReq* r;
    memcpy(&r, e->state, sizeof r);
    return r;
}

// Only the connection's failed flag is set, not status. poll and take_body check this flag first,
// so the request reads as failed whatever its status says.
static void http_fail(HttpReq* r) { http_store(&r->conn.failed, 1); }
static b32 http_running(HttpReq* r) { return http_load(&r->status) == OS_HTTP_RUNNING; }

// A time-out or cancel that moved the status to 3 first wins.
static void http_finish(HttpReq* r, const u8* body, u64 len) {
    // body and body_len are published before the CAS. If a time-out or cancel won the race, they
    // stay written, but take_body refuses them because status is not 2.
    r->body = body;
    http_store(&r->body_len, (u32)len);
    http_cas(&r->status, OS_HTTP_RUNNING, OS_HTTP_DONE);
}

// Clears everything learned from a response. Called when a request starts, when it is retried on a
// fresh connection, and when a redirect is followed. An http_status of -1 means no head has been
// parsed yet.
static void http_reset_response(HttpReq* r) {
    r->http_status = -1;
    r->head_parsed = 0;
    r->head_len = 0;
    r->head_scanned = 0;
    r->body_mode = HTTP_BODY_NONE;
    r->content_length = -1;
    memset(&r->chunk_decoder, 0, sizeof r->chunk_decoder);
    r->chunk_len = 0;
    r->body = nullptr;
    http_store(&r->body_len, 0);
    r->header_count = 0;
    r->keep_alive = 0;
}

// Gives the resolver the host and the port as decimal text (port 8443 becomes "8443"). Every copy
// is truncated to its field's size.
static void http_set_lookup_target(HttpReq* r) {
    OsNetConn* c = &r->conn;
    str_copy_trunc(c->lookup_host, sizeof c->lookup_host, r->host, cstr_len(r->host));
    char digits[24];
    u32 n = format_u64(r->port, digits);
    str_copy_trunc(c->lookup_port, sizeof c->lookup_port, digits, n);
    str_copy_trunc(c->target_host, sizeof c->target_host, r->host, cstr_len(r->host));
    c->tls = r->tls;
}

// ---- Blocks and the final free ----

static HttpReq* http_block_get(void) {
    // A block from the free list keeps its initialised connection. Its request text and chunk
    // buffer were already released by http_request_free. The remaining fields are set again by
    // http_init_request.
    pthread_mutex_lock(&http_block_lock);
    HttpReq* r = http_free_blocks;
    if (r) http_free_blocks = r->next_free;
    pthread_mutex_unlock(&http_block_lock);
    if (r) return r;
    // A new block binds its connection to this block, to http_on_io and to http_release_ref. If
    // that fails, the memory is returned and the result is null.
    r = (HttpReq*)os_mem_alloc(sizeof(HttpReq));
    if (!r) return nullptr;
    if (!os_conn_init(&r->conn, r, http_on_io, http_release_ref)) {
        os_mem_release(r, sizeof(HttpReq));
        return nullptr;
    }
    return r;
}

// Room for a request text of len bytes; the record keeps its block, so a request on a parked
// connection usually needs no new one. Null when it cannot be had (the old block is kept).
static char* http_request_buffer(HttpReq* r, u64 len) {
    // Sizes are rounded up to whole pages (5000 bytes become 8192 with 4096-byte pages). The old
    // block is released only after the new one is in hand.
    if (len <= r->request_cap) return r->request_text;
    u64 cap = align_up(len, os_page_size());
    char* text = (char*)os_mem_alloc(cap);
    if (!text) return nullptr;
    if (r->request_text) os_mem_release(r->request_text, r->request_cap);
    r->request_text = text;
    r->request_cap = cap;
    return text;
}

// Each release passes the same size that was allocated, and the fields are zeroed so that a second
// call does nothing.
static void http_free_copies(HttpReq* r) {
    if (r->body_copy) os_mem_release(r->body_copy, r->body_copy_len);
    r->body_copy = nullptr;
    r->body_copy_len = 0;
    if (r->header_copy) os_mem_release(r->header_copy, r->header_copy_bytes);
    r->header_copy = nullptr;
    r->header_copy_bytes = 0;
    r->header_copy_count = 0;
}

// The last reference is gone: nothing can reach the request any more but stale events.
static void http_request_free(HttpReq* r) {
    // The socket is closed under the connection's lock, so a worker in the middle of an event
    // finishes first. The entity's kind becomes OS_ENTITY_FREE before it is freed, which makes
    // http_of reject the old handle. The block goes onto the free list last and is never unmapped.
    pthread_mutex_lock(&r->conn.lock);
    os_conn_close(&r->conn);
    pthread_mutex_unlock(&r->conn.lock);
    http_free_copies(r);
    if (r->request_text) os_mem_release(r->request_text, r->request_cap);
    r->request_text = nullptr;
    r->request_cap = 0;
    r->request_len = 0;
    if (r->chunk_buf) os_mem_release(r->chunk_buf, HTTP_MAX_BODY_BYTES);
    r->chunk_buf = nullptr;
    r->chunk_buf_committed = 0;
    if (r->entity) {
        r->entity->kind = OS_ENTITY_FREE;
        os_entity_free(r->entity);
        r->entity = nullptr;
    }
    pthread_mutex_lock(&http_block_lock);
    r->next_free = http_free_blocks;
    http_free_blocks = r;
    pthread_mutex_unlock(&http_block_lock);
}

// fetch_sub returns the previous count, so a result of 1 means this was the last reference.
static void http_release_ref(OsNetConn* c) {
    if (__atomic_fetch_sub(&c->refcount, 1, __ATOMIC_ACQ_REL) == 1) http_request_free((HttpReq*)c->owner);
}

// Stops a request's I/O for good; the caller's reference stays.
static void http_abort(HttpReq* r) {
    // failed and closing are set before the lock is taken, so a worker already waiting on the lock
    // returns at once from http_on_io.
    http_store(&r->conn.failed, 1);
    http_store(&r->conn.closing, 1);
    pthread_mutex_lock(&r->conn.lock);
    os_conn_close_socket(&r->conn);
    pthread_mutex_unlock(&r->conn.lock);
}

// ---- Keep-alive pool ----

static b32 http_idle_expired(u64 now, u64 since) {
    // A clock that has not moved counts as 1 ns. For example, 30,000,000,001 ns is 30000.000001
    // ms, which is more than 30000 and so expired.
    u64 idle = now > since ? now - since : 1;
    return (f64)idle * 1e-6 > HTTP_POOL_IDLE_MS;
}

// Closes the socket and drops the reference the pool held. If the caller has already released the
// request, this frees the block.
static void http_pool_discard(HttpReq* r) {
    http_store(&r->conn.closing, 1);
    pthread_mutex_lock(&r->conn.lock);
    os_conn_close_socket(&r->conn);
    pthread_mutex_unlock(&r->conn.lock);
    http_release_ref(&r->conn);
}

// A parked connection can carry a new request: open, nothing left in flight.
static b32 http_conn_idle(HttpReq* r) {
    // The buffers and socket must exist, with no receive posted and no send, lookup or failure
    // pending. A TLS connection must also have finished its handshake.
    OsNetConn* c = &r->conn;
    return c->buffers && c->socket >= 0 && !c->recv_posted && os_conn_send_idle(c) && !http_load(&c->lookup_pending) &&
           !http_load(&c->failed) && (!r->tls || os_tls_established(c->buffers->tls_state));
}

// One pass removes every expired entry and takes the first live match. Other matches stay parked.
// Expired requests are collected and discarded only after the pool lock is dropped, because
// discarding takes their connection locks. A taken connection that is no longer idle, for example
// one the peer closed while it was parked, is discarded, and the caller opens a fresh one.
static HttpReq* http_pool_take(const char* host, u16 port, b32 tls, u64 now) {
    HttpReq* expired[HTTP_POOL_SIZE];
    u32 expired_count = 0;
    HttpReq* taken = nullptr;
    pthread_mutex_lock(&http_pool_lock);
    for (u32 i = 0; i < HTTP_POOL_SIZE; ++i) {
        HttpPoolEntry* e = &http_pool[i];
        if (!e->in_use) continue;
        if (http_idle_expired(now, e->idle_since_ns)) {
            e->in_use = 0;
            expired[expired_count++] = e->request;
        } else if (!taken && e->port == port && e->tls == (u32)tls && strcmp(e->host, host) == 0) {
            e->in_use = 0;
            taken = e->request;
        }
    }
    pthread_mutex_unlock(&http_pool_lock);
    for (u32 i = 0; i < expired_count; ++i) http_pool_discard(expired[i]);
    if (!taken) return nullptr;
    pthread_mutex_lock(&taken->conn.lock);
    b32 usable = http_conn_idle(taken);
    pthread_mutex_unlock(&taken->conn.lock);
    if (usable) return taken;
    http_pool_discard(taken);
    return nullptr;
}

// Parking takes over the caller's reference, so a successful park drops nothing. The request must
// be done, not cancelled, and its response must allow keep-alive. When all 64 slots are in use,
// the entry with the oldest idle_since_ns is evicted and discarded after the lock is released.
static b32 http_pool_park(HttpReq* r) {
    pthread_mutex_lock(&r->conn.lock);
    b32 parkable = http_load(&r->status) == OS_HTTP_DONE && !http_load(&r->cancelled) && r->keep_alive &&
                   !http_load(&r->conn.closing) && http_conn_idle(r);
    pthread_mutex_unlock(&r->conn.lock);
    if (!parkable) return 0;
    u64 now = os_now_ns();
    HttpReq* evicted = nullptr;
    pthread_mutex_lock(&http_pool_lock);
    HttpPoolEntry* slot = nullptr;
    for (u32 i = 0; i < HTTP_POOL_SIZE && !slot; ++i)
        if (!http_pool[i].in_use) slot = &http_pool[i];
    if (!slot) {
        slot = &http_pool[0];
        for (u32 i = 1; i < HTTP_POOL_SIZE; ++i)
            if (http_pool[i].idle_since_ns < slot->idle_since_ns) slot = &http_pool[i];
        evicted = slot->request;
    }
    slot->in_use = 1;
    memcpy(slot->host, r->host, sizeof slot->host);
    slot->port = r->port;
    slot->tls = r->tls;
    slot->idle_since_ns = now;
    slot->request = r;
    pthread_mutex_unlock(&http_pool_lock);
    if (evicted) http_pool_discard(evicted);
    return 1;
}

// in_use is 0 or 1, so the sum counts entries, including expired ones that no take has swept yet.
u32 http_pool_count(void) {
    u32 n = 0;
    pthread_mutex_lock(&http_pool_lock);
    for (u32 i = 0; i < HTTP_POOL_SIZE; ++i) n += http_pool[i].in_use;
    pthread_mutex_unlock(&http_pool_lock);
    return n;
}

// A successful probe uses up the parked connection: it is taken, then closed. Expired entries are
// swept as a side effect.
b32 http_pool_probe(const char* host, u16 port, b32 tls, u64 now_ns) {
    HttpReq* r = http_pool_take(host, port, tls, now_ns);
    if (!r) return 0;
    http_pool_discard(r);
    return 1;
}

// ---- Retry and redirects (worker or caller thread, with the connection's lock held) ----

static b32 http_retryable(HttpReq* r) {
    // A request can be retried only on a reused connection, only once, and only before any
    // response byte has arrived. For plain HTTP that means the receive count is 0; for TLS it
    // means the plaintext buffer is empty. A TLS connection without TLS state yet counts as
    // retryable.
    if (!r->reused || r->retried) return 0;
    OsNetBuffers* b = r->conn.buffers;
    if (!b) return 0;
    if (!r->tls) return b->recv_len == 0;
    if (!b->tls_state) return 1;
    u32* plain_len = nullptr;
    os_tls_plain(b->tls_state, &plain_len);
    return *plain_len == 0;
}

// Moves a request whose reused connection failed before any response byte to a fresh one.
static void http_retry_fresh(HttpReq* r) {
    // Both a failed send and an ended receive can ask for a retry, and the CAS lets only the first
    // one proceed. With retried set and reused cleared, http_retryable refuses a second retry. The
    // new connection starts again from the name lookup.
    if (!http_cas(&r->retry_started, 0, 1)) return;
    OsNetConn* c = &r->conn;
    http_store(&c->failed, 0);
    r->retried = 1;
    r->reused = 0;
    http_reset_response(r);
    http_store(&r->connected, 0);
    os_conn_touch(c);
    if (!os_conn_reset(c) || !os_net_resolve_start(c)) http_fail(r);
}

static b32 http_is_redirect(i32 code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// Follows a 3xx response: true when it took the request over (followed it, or failed the request).
static b32 http_follow_redirect(HttpReq* r, i32 code) {
    // A 3xx with no headers, no Location, or a Location that cannot be resolved is not followed:
    // the caller gets the 3xx itself. When Location appears more than once, the last one wins. A
    // true return means the request was either moved or failed.
    if (!http_is_redirect(code) || r->header_count == 0) return 0;
    const HttpHeaderField* location = nullptr;
    for (u32 i = 0; i < r->header_count; ++i)
        if (http_header_name_is(&r->headers[i], "location")) location = &r->headers[i];
    if (!location || location->value_len == 0) return 0;
    for (u64 i = 0; i < location->value_len; ++i) {
        u8 ch = (u8)location->value[i];
        if (ch <= 0x20 || ch == 0x7F) {
            LOG_ERROR("os", "http_follow_redirect: Location holds a control byte or blank: %",
                      fa_str(location->value, (u32)KX_MIN(location->value_len, (u64)512)));
            http_fail(r);
            return 1;
        }
    }
    b32 tls;
    u16 port;
    char host[HTTP_HOST_CAP];
    char path[HTTP_PATH_CAP];
    if (!http_resolve_location(location->value, location->value_len, r->tls, r->host, r->port, r->path, &tls, host,
                               &port, path))
        return 0;
    // The count is checked after the Location is accepted. With five redirects already followed,
    // the next 3xx fails the request.
    if (r->redirects >= HTTP_MAX_REDIRECTS) {
        http_fail(r);
        return 1;
    }
    if (r->tls && !tls) {
        LOG_WARN("os", "http_follow_redirect: not following a redirect from https to http: %",
                 fa_str(location->value, (u32)KX_MIN(location->value_len, (u64)512)));
        return 0;
    }
    // The origin is the scheme, host and port. Crossing it drops credentials from the copied
    // headers.
    b32 cross_origin = tls != (b32)r->tls || port != r->port || strcmp(host, r->host) != 0;
    u32 method = r->method;
    b32 keep_body = 1;
    // A 303 always becomes GET without a body, and so does a 301 or 302 answering anything other
    // than GET or HEAD. A 307 or 308 keeps the method and body. For example, a POST that gets a
    // 302 becomes a bodiless GET, while a POST with a body that gets a 307 to another host is not
    // followed.
    if (code == 303 || ((code == 301 || code == 302) && method != HTTP_METHOD_GET && method != HTTP_METHOD_HEAD)) {
        method = HTTP_METHOD_GET;
        keep_body = 0;
    }
    if (cross_origin && keep_body && r->body_copy_len > 0) {
        LOG_WARN("os", "http_follow_redirect: not sending the request body to another origin: %",
                 fa_str(location->value, (u32)KX_MIN(location->value_len, (u64)512)));
        return 0;
    }
    r->redirects++;

    HttpRequestParts parts = {};
    parts.method = method;
    parts.path = path;
    parts.host = host;
    parts.port = port;
    parts.tls = tls;
    parts.headers = (const OsHttpHeader*)r->header_copy;
    parts.header_count = r->header_copy_count;
    parts.drop_credentials = cross_origin;
    parts.body = keep_body ? r->body_copy : nullptr;
    parts.body_len = keep_body ? r->body_copy_len : 0;
    // The text is built in two passes: the first measures, the second writes. A length of 0 means
    // the parts could not be written, and a length that does not fit u32 fails the request.
    u64 len = http_request_text(&parts, nullptr);
    char* text = len > 0 && len <= 0xFFFFFFFFull ? http_request_buffer(r, len) : nullptr;
    if (!text) {
        http_fail(r);
        return 1;
    }
    http_request_text(&parts, text);
    r->request_len = (u32)len;
    // Once the body has been dropped, it stays dropped: a later 307 in the same chain sends no
    // body.
    if (!keep_body && r->body_copy) {
        os_mem_release(r->body_copy, r->body_copy_len);
        r->body_copy = nullptr;
        r->body_copy_len = 0;
    }
    r->method = method;
    memcpy(r->path, path, sizeof r->path);
    memcpy(r->host, host, sizeof r->host);
    r->port = port;
    r->tls = tls;
    http_set_lookup_target(r);

    // Every redirect resolves and connects from scratch, even to the same origin. The retry
    // allowance is restored for the new connection.
    http_reset_response(r);
    r->reused = 0;
    r->retried = 0;
    http_store(&r->retry_started, 0);
    http_store(&r->connected, 0);
    os_conn_touch(&r->conn);
    if (!os_conn_reset(&r->conn) || !os_net_resolve_start(&r->conn)) http_fail(r);
    return 1;
}

// ---- Response step ----

// Reads the framing headers; false when the response cannot be read safely.
static b32 http_choose_body_mode(HttpReq* r, const HttpResponseHead* head) {
    // Chunked is detected by a case-insensitive substring search for "chunked"; a value shorter
    // than 7 bytes cannot contain it. Repeated Content-Length headers must agree: "10" and "10"
    // pass, while "10" and "11" reject the response. Connection: close is detected the same way.
    b32 chunked = 0, close = 0;
    i64 length = -1;
    for (u32 i = 0; i < r->header_count; ++i) {
        const HttpHeaderField* h = &r->headers[i];
        String value = {h->value, (u32)KX_MIN(h->value_len, (u64)0xFFFFFFFF)};
        if (http_header_name_is(h, "transfer-encoding")) {
            if (h->value_len >= 7 && str_contains_nocase(value, str_from_cstr("chunked"))) chunked = 1;
        } else if (http_header_name_is(h, "content-length")) {
            i64 v;
            if (!http_parse_content_length(h->value, h->value_len, &v) || (length >= 0 && v != length)) return 0;
            length = v;
        } else if (http_header_name_is(h, "connection")) {
            if (h->value_len >= 5 && str_contains_nocase(value, str_from_cstr("close"))) close = 1;
        }
    }
    i32 code = head->status;
    // Responses to HEAD, and 1xx, 204 and 304 responses, have no body. Keep-alive needs HTTP/1.1
    // or later, no close, and a body whose end can be found without the connection ending. A body
    // read until close therefore never parks.
    b32 no_body = (code >= 100 && code <= 199) || code == 204 || code == 304 || r->method == HTTP_METHOD_HEAD;
    r->keep_alive = head->minor_version >= 1 && !close && (no_body || chunked || length >= 0);
    if (no_body) {
        r->body_mode = HTTP_BODY_NONE;
    } else if (chunked) {
        if (!r->chunk_buf) {
            r->chunk_buf = (u8*)os_mem_reserve(HTTP_MAX_BODY_BYTES);
            r->chunk_buf_committed = 0;
            if (!r->chunk_buf) return 0;
        }
        r->body_mode = HTTP_BODY_CHUNKED;
        r->chunk_len = 0;
        memset(&r->chunk_decoder, 0, sizeof r->chunk_decoder);
    } else if (length >= 0) {
        if ((u64)length > HTTP_MAX_BODY_BYTES) return 0;
        r->body_mode = HTTP_BODY_SIZED;
        r->content_length = length;
    } else {
        r->body_mode = HTTP_BODY_UNTIL_CLOSE;
    }
    return 1;
}

// Decodes the chunked bytes after the head and moves them to the chunk buffer; the raw bytes are
// then used up, so the receive count goes back to the head's end.
static void http_on_chunked_data(HttpReq* r, u8* data, u32* len_io, b32 ended) {
    // The raw bytes after the head are decoded in place; size goes in as the raw count and comes
    // back as the decoded count. A result of -1 is an error. A result of 0 or more means the body
    // ended and gives the number of raw bytes left after its end.
    u64 raw = *len_io - r->head_len;
    u64 size = raw;
    i64 rc = http_chunked_decode(&r->chunk_decoder, (char*)data + r->head_len, &size);
    u64 total = r->chunk_len + size;
    // Counting bytes_left_in_chunk fails a chunk whose declared size would pass the limit before
    // its bytes arrive. Pages of the reservation are committed only as far as total.
    if (rc == -1 || total + r->chunk_decoder.bytes_left_in_chunk > HTTP_MAX_BODY_BYTES ||
        !os_mem_commit_up_to(r->chunk_buf, HTTP_MAX_BODY_BYTES, &r->chunk_buf_committed, total)) {
        http_fail(r);
        return;
    }
    memcpy(r->chunk_buf + r->chunk_len, data + r->head_len, size);
    r->chunk_len = total;
    *len_io = r->head_len;
    if (rc >= 0) {
        // The body is complete, but bytes of the message's end (trailers, the final empty line)
        // still on their way would open the next response read from this connection.
        const char* rest = (const char*)data + r->head_len + (raw - (u64)rc);
        if (!http_chunked_end_complete(rest, (u64)rc)) r->keep_alive = 0;
        http_finish(r, r->chunk_buf, r->chunk_len);
    }
    else if (ended) http_fail(r);
}

static void http_on_response_data(HttpReq* r, u8* data, u32* len_io, b32 ended) {
    // The whole buffer is passed in on every call, from its start. Head parsing resumes at
    // head_scanned; -2 means the head is incomplete, and any other negative result means it is
    // malformed.
    if (!http_running(r)) return;
    u32 len = *len_io;
    if (!r->head_parsed) {
        HttpResponseHead head = {};
        i32 rc = http_parse_response_head((const char*)data, len, r->head_scanned, &head, r->headers, HTTP_MAX_HEADERS);
        if (rc == -2) {
            r->head_scanned = len;
            if (ended) http_fail(r);
            return;
        }
        if (rc < 0) {
            http_fail(r);
            return;
        }
        r->header_count = (u32)head.header_count;
        r->http_status = head.status;
        r->head_len = (u32)rc;
        r->head_parsed = 1;
        // The redirect check comes before the body mode is chosen, so a followed redirect never
        // reads the 3xx body.
        if (http_follow_redirect(r, head.status)) return;
        if (!http_choose_body_mode(r, &head)) {
            http_fail(r);
            return;
        }
    }
    u64 avail = len - r->head_len;
    const u8* body = data + r->head_len;
    switch (r->body_mode) {
    case HTTP_BODY_NONE:
        http_finish(r, body, 0);
        break;
    case HTTP_BODY_SIZED:
        // A sized body is complete once enough bytes are present. Bytes beyond content_length are
        // not handed out.
        if (avail >= (u64)r->content_length) http_finish(r, body, (u64)r->content_length);
        else if (ended) http_fail(r);
        break;
    case HTTP_BODY_CHUNKED:
        http_on_chunked_data(r, data, len_io, ended);
        break;
    default:
        // A body read until close finishes only when the connection ends. It fails as soon as it
        // passes the limit.
        if (avail > HTTP_MAX_BODY_BYTES) http_fail(r);
        else if (ended) http_finish(r, body, avail);
        break;
    }
}

// ---- I/O on the workers ----

static void http_on_connect(HttpReq* r) {
    // The connect's outcome is read from SO_ERROR. For TLS, connected stays 0 until the handshake
    // completes in http_receive, so the connect time-out covers the handshake too.
    OsNetConn* c = &r->conn;
    c->connecting = 0;
    int err = 0;
    socklen_t err_len = sizeof err;
    if (getsockopt((int)c->socket, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0 || err != 0) {
        http_fail(r);
        return;
    }
    os_conn_touch(c);
    if (r->tls) {
        os_tls_client_start(c);
        return;
    }
    http_store(&r->connected, 1);
    if (os_conn_queue_send(c, r->request_text, r->request_len)) os_conn_post_recv(c);
}

// One receive; true when the next one may follow at once.
static b32 http_receive(HttpReq* r) {
    // The generation is captured before anything runs. A retry or redirect inside this call resets
    // the connection, and the changed generation stops the loop.
    OsNetConn* c = &r->conn;
    OsNetBuffers* b = c->buffers;
    u32 generation = c->generation;
    ssize_t n = recv((int)c->socket, b->recv_buf + b->recv_len, OS_NET_IO_BYTES, 0);
    // EINTR returns true so the loop calls recv again. EAGAIN leaves recv_posted set, so the next
    // readiness event carries on. Zero bytes, or any other error, counts as the connection ending.
    if (n < 0 && errno == EINTR) return 1;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    c->recv_posted = 0;
    b32 ended = n <= 0;
    if (n > 0) {
        b->recv_len += (u32)n;
        os_conn_touch(c);
    }
    u8* data = b->recv_buf;
    u32* len = &b->recv_len;
    if (r->tls && n > 0) {
        i32 t = os_tls_on_recv(c);
        if (t == OS_TLS_FAILED) return 0;
        if (t == OS_TLS_CLOSED) ended = 1;
        // Once the handshake completes, the request is sent through TLS, and the I/O time-out
        // applies from then on.
        if (t == OS_TLS_COMPLETED) {
            http_store(&r->connected, 1);
            if (!os_tls_send(c, r->request_text, r->request_len)) return 0;
        }
    }
    // A reused connection that ends before any response byte moves the request to a fresh
    // connection instead of failing it.
    if (ended && http_retryable(r)) {
        http_retry_fresh(r);
        return 0;
    }
    if (n < 0) {
        http_fail(r);
        return 0;
    }
    b32 ready = 1;
    if (r->tls) {
        ready = os_tls_established(b->tls_state);
        if (ready) data = os_tls_plain(b->tls_state, &len);
    }
    if (ready) http_on_response_data(r, data, len, ended);
    if (c->generation != generation || http_load(&c->failed)) return 0;
    if (!http_running(r)) return 0;
    // If the step above neither finished nor failed the request, an ended connection means the
    // response was cut short.
    if (ended) {
        http_fail(r);  // the connection ended before the response was complete
        return 0;
    }
    return os_conn_post_recv(c);
}

// A readiness event of the request's socket: what happened is read from the socket itself
// (the connect's result, what send and recv return), so a spurious event does no harm.
static void http_on_io(OsNetConn* c) {
    // Nothing runs once the request is closing or failed. The send check runs first: a send that
    // is neither done nor pending is taken as broken, and the request is retried or failed.
    HttpReq* r = (HttpReq*)c->owner;
    if (http_load(&c->closing) || http_load(&c->failed)) return;
    if (c->connecting) {
        http_on_connect(r);
        return;
    }
    u32 generation = c->generation;
    if (!os_conn_send_idle(c) && !os_conn_send_pending(c)) {
        if (http_retryable(r)) http_retry_fresh(r);
        else http_fail(r);
        return;
    }
    // Each pass stops when the connection was reset, when no receive is posted, or when the
    // request failed.
    for (u32 i = 0; i < HTTP_RECEIVES_PER_EVENT; ++i) {
        if (c->generation != generation || !c->recv_posted || http_load(&c->failed)) break;
        if (!http_receive(r)) break;
    }
}

// ---- Starting a request ----

static b32 http_text_has_blank_or_control(const char* text) {
    // Used only to choose the log message when a URL does not parse.
    for (const u8* p = (const u8*)text; *p; ++p)
        if (*p <= 0x20 || *p == 0x7F) return 1;
    return 0;
}

// One block holding the OsHttpHeader array and the texts it points at.
static b32 http_copy_headers(HttpReq* r, const OsHttpHeader* headers, u32 count) {
    if (count == 0) return 1;
    u64 bytes = (u64)count * sizeof(OsHttpHeader);
    for (u32 i = 0; i < count; ++i) bytes += strlen(headers[i].name) + strlen(headers[i].value) + 2;
    u8* block = (u8*)os_mem_alloc(bytes);
    if (!block) return 0;
    OsHttpHeader* out = (OsHttpHeader*)(void*)block;
    char* text = (char*)(block + (u64)count * sizeof(OsHttpHeader));
    for (u32 i = 0; i < count; ++i) {
        u64 n = strlen(headers[i].name) + 1;
        memcpy(text, headers[i].name, n);
        out[i].name = text;
        text += n;
        n = strlen(headers[i].value) + 1;
        memcpy(text, headers[i].value, n);
        out[i].value = text;
        text += n;
    }
    r->header_copy = block;
    r->header_copy_bytes = bytes;
    r->header_copy_count = count;
    return 1;
}

static void http_init_request(HttpReq* r, const OsHttpRequestDesc* desc, b32 tls, const char* host, u16 port,
                              const char* path) {
    http_reset_response(r);
    http_store(&r->cancelled, 0);
    http_store(&r->released, 0);
    http_store(&r->retry_started, 0);
    r->reused = 0;
    r->retried = 0;
    r->redirects = 0;
    // Any method outside the known range is stored as GET. A time-out of 0 is replaced by the
    // 30-second default when the request is polled.
    r->method = desc->method >= 0 && desc->method <= HTTP_METHOD_HEAD ? (u32)desc->method : (u32)HTTP_METHOD_GET;
    memcpy(r->path, path, sizeof r->path);
    memcpy(r->host, host, sizeof r->host);
    r->port = port;
    r->tls = tls;
    r->connect_timeout_s = desc->connect_timeout_s;
    r->io_timeout_s = desc->io_timeout_s;
}

// Sends the request on a parked connection; a connection that refuses moves it to a fresh one.
static void http_start_on_reused(HttpReq* r) {
    // Everything runs under the connection's lock. Leftover receive and plaintext counts from the
    // previous response are zeroed. connected is set at once, so the I/O time-out applies. A send
    // or receive that cannot be started moves the request to a fresh connection; this is allowed
    // because retried is still 0.
    OsNetConn* c = &r->conn;
    pthread_mutex_lock(&c->lock);
    r->reused = 1;
    http_store(&r->connected, 1);
    os_conn_touch(c);
    OsNetBuffers* b = c->buffers;
    b->recv_len = 0;
    if (r->tls) {
        u32* plain_len = nullptr;
        os_tls_plain(b->tls_state, &plain_len);
        *plain_len = 0;
    }
    b32 ok = r->tls ? os_tls_send(c, r->request_text, r->request_len)
                    : os_conn_queue_send(c, r->request_text, r->request_len);
    ok = ok && os_conn_post_recv(c);
    if (ok) os_conn_arm(c);
    else http_retry_fresh(r);
    pthread_mutex_unlock(&c->lock);
}

static OsHttpRequest* http_request_create(const OsHttpRequestDesc* desc) {
    // Headers and a body must be given whenever their counts are non-zero. The request text is
    // measured before any block is taken; a length of 0 means a header holds a control byte or a
    // bad name.
    if (!desc || !desc->url || !desc->url[0]) return nullptr;
    if ((desc->header_count > 0 && !desc->headers) || (desc->body_len > 0 && !desc->body)) return nullptr;
    if (!os_net_start()) return nullptr;
    b32 tls = 0;
    u16 port = 0;
    char host[HTTP_HOST_CAP];
    char path[HTTP_PATH_CAP];
    if (!http_parse_url(desc->url, &tls, host, &port, path)) {
        if (http_text_has_blank_or_control(desc->url))
            LOG_ERROR("os", "os_http_start: URL holds a control byte or blank; nothing sent");
        return nullptr;
    }
    HttpRequestParts parts = {};
    parts.method = desc->method >= 0 ? (u32)desc->method : (u32)HTTP_METHOD_GET;
    parts.path = path;
    parts.host = host;
    parts.port = port;
    parts.tls = tls;
    parts.headers = desc->headers;
    parts.header_count = desc->header_count;
    parts.body = desc->body;
    parts.body_len = desc->body_len;
    u64 len = http_request_text(&parts, nullptr);
    if (len == 0) {
        LOG_ERROR("os", "os_http_start: a header holds a control byte or a bad name; nothing sent: %", fa_cstr(desc->url));
        return nullptr;
    }
    if (len > 0xFFFFFFFFull) return nullptr;

    // A parked connection brings its entity, and the pool's reference becomes the caller's. A new
    // request gets a fresh entity and block, and its reference count of 1 is the caller's. If the
    // connection cannot be opened, dropping that reference frees both.
    HttpReq* r = http_pool_take(host, port, tls, os_now_ns());
    b32 reused = r != nullptr;
    if (!r) {
        OsEntity* e = os_entity_alloc(OS_ENTITY_HTTP_REQUEST);
        if (!e) return nullptr;
        r = http_block_get();
        if (!r) {
            e->kind = OS_ENTITY_FREE;
            os_entity_free(e);
            return nullptr;
        }
        memcpy(e->state, &r, sizeof r);
        r->entity = e;
        __atomic_store_n(&r->conn.refcount, 1, __ATOMIC_RELEASE);
        pthread_mutex_lock(&r->conn.lock);
        b32 opened = os_conn_open(&r->conn);
        pthread_mutex_unlock(&r->conn.lock);
        if (!opened) {
            http_release_ref(&r->conn);
            return nullptr;
        }
    }
    // A reused block may still hold the copies of its previous request, so they are freed before
    // the new ones are made.
    http_free_copies(r);
    http_init_request(r, desc, tls, host, port, path);
    char* text = http_request_buffer(r, len);
    if (text) {
        r->request_len = (u32)len;
        http_request_text(&parts, text);
    }
    if (desc->body_len > 0) {
        r->body_copy = (u8*)os_mem_alloc(desc->body_len);
        if (r->body_copy) {
            memcpy(r->body_copy, desc->body, desc->body_len);
            r->body_copy_len = desc->body_len;
        }
    }
    // Any failed copy drops the caller's reference. For a reused connection, that is the one the
    // pool handed over, so the block is freed.
    if (!text || (desc->body_len > 0 && !r->body_copy) ||
        !http_copy_headers(r, desc->headers, desc->header_count)) {
        http_store(&r->conn.closing, 1);
        http_release_ref(&r->conn);
        return nullptr;
    }
    pthread_mutex_lock(&r->conn.lock);
    http_set_lookup_target(r);
    r->conn.connect_timeout_s = desc->connect_timeout_s;
    pthread_mutex_unlock(&r->conn.lock);
    // Status becomes running only after the lookup target is in place. A resolve that cannot start
    // still returns the handle, and poll then reports the failure.
    http_store(&r->status, OS_HTTP_RUNNING);

    if (reused) {
        http_start_on_reused(r);
    } else {
        os_conn_touch(&r->conn);
        if (!os_net_resolve_start(&r->conn)) http_fail(r);
    }
    return (OsHttpRequest*)r->entity;
}

// ---- Caller interface ----

OsHttpRequest* os_http_start(const OsHttpRequestDesc* desc) { return http_request_create(desc); }

// A plain GET with 30-second connect and I/O time-outs.
OsHttpRequest* os_http_get(const char* url) {
    OsHttpRequestDesc desc = {};
    desc.method = HTTP_METHOD_GET;
    desc.url = url;
    desc.connect_timeout_s = HTTP_DEFAULT_TIMEOUT_S;
    desc.io_timeout_s = HTTP_DEFAULT_TIMEOUT_S;
    return http_request_create(&desc);
}

i32 os_http_poll(OsHttpRequest* request) {
    HttpReq* r = http_of(request);
    if (!r) return OS_HTTP_FAILED;
    if (http_load(&r->conn.failed)) return OS_HTTP_FAILED;
    u32 status = http_load(&r->status);
    if (status != OS_HTTP_RUNNING) return (i32)status;
    // The connect time-out applies until the request is connected, the I/O time-out afterwards.
    // Both are measured from the connection's last activity. With 30 s, an idle time of
    // 30,000,000,001 ns exceeds 30000 ms and fails the request. Only the winner of the CAS aborts;
    // a completion that got there first stays done.
    u32 timeout_s = http_load(&r->connected) ? r->io_timeout_s : r->connect_timeout_s;
    if (timeout_s == 0) timeout_s = HTTP_DEFAULT_TIMEOUT_S;
    u64 now = os_now_ns();
    u64 last = __atomic_load_n(&r->conn.last_activity_ns, __ATOMIC_ACQUIRE);
    u64 idle = now > last ? now - last : 1;
    if ((f64)idle * 1e-6 > (f64)timeout_s * 1000.0 && http_cas(&r->status, OS_HTTP_RUNNING, OS_HTTP_FAILED)) http_abort(r);
    if (http_load(&r->conn.failed)) return OS_HTTP_FAILED;
    return (i32)http_load(&r->status);
}

i32 os_http_status_code(OsHttpRequest* request) {
    HttpReq* r = http_of(request);
    // -1 until the request is done.
    if (!r || http_load(&r->status) != OS_HTTP_DONE) return -1;
    return r->http_status;
}

// The body is copied into the caller's allocator with 16-byte alignment; an empty body gives null
// data with ok set to 1. On success the request is released and the handle must not be used again.
// On failure the request is kept.
b32 os_http_take_body(OsHttpRequest* request, OsFileData* out, Allocator* a) {
    HttpReq* r = http_of(request);
    if (!r || !out || !a || http_load(&r->status) != OS_HTTP_DONE || http_load(&r->conn.failed)) return 0;
    u32 size = http_load(&r->body_len);
    u8* copy = nullptr;
    if (size > 0) {
        copy = (u8*)allocator_alloc(a, size, 16, 1);
        if (!copy) return 0;
        memcpy(copy, r->body, size);
    }
    out->size = size;
    out->data = copy;
    out->ok = 1;
    os_http_release(request);
    return 1;
}

void os_http_cancel(OsHttpRequest* request) {
    HttpReq* r = http_of(request);
    // Acts only while the request is running, and only once. The cancelled flag also keeps the
    // connection out of the pool. A request already done keeps its result.
    if (!r || !http_running(r) || !http_cas(&r->cancelled, 0, 1)) return;
    if (http_cas(&r->status, OS_HTTP_RUNNING, OS_HTTP_FAILED)) http_abort(r);
}

void os_http_release(OsHttpRequest* request) {
    HttpReq* r = http_of(request);
    // Only the first release acts. A parked connection keeps the reference in the pool. Otherwise
    // the socket is closed and the caller's reference is dropped, which frees the block if it was
    // the last.
    if (!r || !http_cas(&r->released, 0, 1)) return;
    if (http_pool_park(r)) return;
    http_store(&r->conn.closing, 1);
    pthread_mutex_lock(&r->conn.lock);
    os_conn_close_socket(&r->conn);
    pthread_mutex_unlock(&r->conn.lock);
    http_release_ref(&r->conn);
}
