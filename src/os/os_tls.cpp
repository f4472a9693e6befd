// The TLS client over OpenSSL memory BIOs.
//
// Ciphertext that the connection receives is written into the state's input BIO; what OpenSSL
// wants to send (handshake records, encrypted data, alerts) is read from its output BIO into the
// connection's send queue. The socket never meets OpenSSL, so TLS runs on the same receive and send
// path as plain TCP, under the connection's lock.
#include "os/os_net.h"

#include "os/os_memory.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <string.h>

enum { OS_TLS_RECORD_PLAIN = 16384, OS_TLS_PIECE = 16384 };

struct OsTlsState {
    SSL* ssl;
    BIO* in;    // ciphertext from the server; owned by ssl
    BIO* out;   // ciphertext for the server; owned by ssl
    u32 established;
    u32 plain_len;  // decrypted bytes held (the owner may reset it)
    u8* plain_buf;
    u64 plain_committed;
    u64 plain_reserved;
    u32 slot;  // the connection's slot
};

static pthread_mutex_t os_tls_ctx_lock = PTHREAD_MUTEX_INITIALIZER;
static SSL_CTX* os_tls_ctx;
// The session of each connection slot, written under the connection's lock. The states live in
// page memory, which leak checkers do not scan; this table keeps the OpenSSL objects of live
// connections (parked ones stay until the process ends) reachable from a global.
static SSL* os_tls_sessions[OS_NET_MAX_SLOTS];

// Asked for a client certificate: there is none to give, and the handshake must not go on.
static int os_tls_no_client_cert(SSL*, X509**, EVP_PKEY**) { return -1; }

// The one client context, made on first use: it reads the trust store once.
static SSL_CTX* os_tls_context(void) {
    pthread_mutex_lock(&os_tls_ctx_lock);
    if (!os_tls_ctx) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        if (ctx) {
            SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
            SSL_CTX_set_default_verify_paths(ctx);
            SSL_CTX_set_client_cert_cb(ctx, os_tls_no_client_cert);
            os_tls_ctx = ctx;
        }
    }
    SSL_CTX* ctx = os_tls_ctx;
    pthread_mutex_unlock(&os_tls_ctx_lock);
    return ctx;
}

void os_tls_state_free(OsTlsState* s) {
    if (!s) return;
    if (s->ssl) {
        if (os_tls_sessions[s->slot] == s->ssl) os_tls_sessions[s->slot] = nullptr;
        SSL_free(s->ssl);
    }
    if (s->plain_buf) os_mem_release(s->plain_buf, OS_TLS_PLAIN_RESERVE);
    os_mem_release(s, sizeof(OsTlsState));
}

b32 os_tls_established(const OsTlsState* s) { return s && s->established; }

u8* os_tls_plain(OsTlsState* s, u32** len) {
    *len = &s->plain_len;
    return s->plain_buf;
}

// Moves everything OpenSSL wrote for the server into the send queue.
static b32 os_tls_flush_out(OsNetConn* c, OsTlsState* s) {
    u8 piece[OS_TLS_PIECE];
    for (;;) {
        int n = BIO_read(s->out, piece, sizeof piece);
        if (n <= 0) return 1;
        if (!os_conn_queue_send(c, piece, (u32)n)) return 0;
    }
}

static b32 os_tls_set_target(SSL* ssl, const char* host) {
    in_addr v4;
    if (inet_pton(AF_INET, host, &v4) == 1) {
        // An address is checked against the certificate's IP entries and is never sent as SNI.
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) == 1;
    }
    return SSL_set_tlsext_host_name(ssl, host) == 1 && SSL_set1_host(ssl, host) == 1;
}

void os_tls_client_start(OsNetConn* c) {
    OsNetBuffers* b = c->buffers;
    SSL_CTX* ctx = os_tls_context();
    OsTlsState* s = b && ctx ? (OsTlsState*)os_mem_alloc(sizeof(OsTlsState)) : nullptr;
    if (!s) {
        __atomic_store_n(&c->failed, 1, __ATOMIC_RELEASE);
        return;
    }
    b->tls_state = s;
    s->slot = c->slot;
    s->plain_buf = (u8*)os_mem_reserve(OS_TLS_PLAIN_RESERVE);
    s->plain_reserved = OS_TLS_PLAIN_RESERVE;
    s->ssl = SSL_new(ctx);
    s->in = BIO_new(BIO_s_mem());
    s->out = BIO_new(BIO_s_mem());
    if (!s->plain_buf || !s->ssl || !s->in || !s->out) {
        if (s->in) BIO_free(s->in);
        if (s->out) BIO_free(s->out);
        s->in = s->out = nullptr;
        __atomic_store_n(&c->failed, 1, __ATOMIC_RELEASE);
        return;
    }
    os_tls_sessions[s->slot] = s->ssl;
    SSL_set_bio(s->ssl, s->in, s->out);
    SSL_set_connect_state(s->ssl);
    if (!os_tls_set_target(s->ssl, c->target_host)) {
        __atomic_store_n(&c->failed, 1, __ATOMIC_RELEASE);
        return;
    }
    int r = SSL_do_handshake(s->ssl);
    if (r != 1 && SSL_get_error(s->ssl, r) != SSL_ERROR_WANT_READ) {
        ERR_clear_error();
        __atomic_store_n(&c->failed, 1, __ATOMIC_RELEASE);
        return;
    }
    if (!os_tls_flush_out(c, s)) return;
    os_conn_post_recv(c);
}

// Decrypts what OpenSSL holds into the plain buffer. 0 when it wants more bytes, OS_TLS_CLOSED on
// the server's close notification, OS_TLS_FAILED on an error or when the plain buffer is full.
static i32 os_tls_decrypt(OsTlsState* s) {
    for (;;) {
        u64 want = (u64)s->plain_len + OS_TLS_RECORD_PLAIN;
        if (want > s->plain_reserved || !os_mem_commit_up_to(s->plain_buf, s->plain_reserved, &s->plain_committed, want))
            return OS_TLS_FAILED;
        int n = SSL_read(s->ssl, s->plain_buf + s->plain_len, OS_TLS_RECORD_PLAIN);
        if (n > 0) {
            s->plain_len += (u32)n;
            continue;
        }
        int err = SSL_get_error(s->ssl, n);
        if (err == SSL_ERROR_WANT_READ) return 0;
        if (err == SSL_ERROR_ZERO_RETURN) return OS_TLS_CLOSED;
        return OS_TLS_FAILED;
    }
}

i32 os_tls_on_recv(OsNetConn* c) {
    OsNetBuffers* b = c->buffers;
    OsTlsState* s = b ? b->tls_state : nullptr;
    if (!s || !s->ssl) {
        __atomic_store_n(&c->failed, 1, __ATOMIC_RELEASE);
        return OS_TLS_FAILED;
    }
    i32 result = OS_TLS_HANDSHAKING;
    if (b->recv_len > 0) {
        int n = BIO_write(s->in, b->recv_buf, (int)b->recv_len);
        if (n != (int)b->recv_len) result = OS_TLS_FAILED;
        b->recv_len = 0;
    }
    b32 completed = 0;
    if (result != OS_TLS_FAILED && !s->established) {
        int r = SSL_do_handshake(s->ssl);
        if (r == 1) {
            s->established = 1;
            completed = 1;
        } else if (SSL_get_error(s->ssl, r) != SSL_ERROR_WANT_READ) {
            result = OS_TLS_FAILED;
        }
    }
    if (result != OS_TLS_FAILED && s->established) result = os_tls_decrypt(s);
    if (result != OS_TLS_FAILED && !os_tls_flush_out(c, s)) result = OS_TLS_FAILED;
    if (result == OS_TLS_FAILED) {
        ERR_clear_error();
        __atomic_store_n(&c->failed, 1, __ATOMIC_RELEASE);
        return OS_TLS_FAILED;
    }
    if (result == OS_TLS_CLOSED) return OS_TLS_CLOSED;
    if (completed) return OS_TLS_COMPLETED;
    return s->established ? OS_TLS_ESTABLISHED : OS_TLS_HANDSHAKING;
}

b32 os_tls_send(OsNetConn* c, const void* bytes, u32 len) {
    OsNetBuffers* b = c->buffers;
    OsTlsState* s = b ? b->tls_state : nullptr;
    b32 ok = s && s->established;
    const u8* p = (const u8*)bytes;
    while (ok && len > 0) {
        // Written piece by piece so the output BIO holds one piece's records at a time.
        int piece = (int)KX_MIN(len, (u32)OS_TLS_PIECE);
        ok = SSL_write(s->ssl, p, piece) == piece && os_tls_flush_out(c, s);
        p += piece;
        len -= (u32)piece;
    }
    if (!ok) {
        ERR_clear_error();
        __atomic_store_n(&c->failed, 1, __ATOMIC_RELEASE);
    }
    return ok;
}
