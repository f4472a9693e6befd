// Network runtime and TCP connections of the OS layer (used by the HTTP client, os_http.h).
//
// The runtime starts lazily on the first request and never stops: one epoll instance drained by
// one to four worker threads (the processor count, limited to 1..4), and one resolver thread on
// which every name lookup (getaddrinfo, IPv4) runs and which then opens the non-blocking socket and
// starts the connect. Everything after the connect runs on the workers.
//
// A connection (OsNetConn) is embedded in its owner's record, which is never unmapped: records are
// recycled, so a late epoll event can always lock the connection and compare tokens. Each socket
// is registered with a fresh 48-bit token and the connection's fixed slot, both carried in the
// event; an event whose token is not the connection's current one is stale and ignored. Sockets
// are registered one-shot, so one worker at a time handles a connection, and re-armed after each
// event with what the connection still waits for (connect, receive, send).
//
// Rules:
// - `lock` guards the socket, the buffers, the TLS state and the owner's I/O state. Workers hold
//   it while they call on_io; every other thread takes it before it touches those.
// - `refcount` counts the owner's references: its caller (or the keep-alive pool) and a queued
//   name lookup. `release` drops one and is never called with `lock` held.
// - `closing` and `failed` are read without the lock (atomic); a closing connection ignores events.
// - Memory: the receive and send queues are address-space reservations committed in 1 MiB steps
//   as data arrives; at most one receive and one send move 64 KiB at a time.
#pragma once
#include "lib/base.h"

#include <pthread.h>

#define OS_NET_RECV_RESERVE (KX_GB(1) + KX_MB(16))
#define OS_NET_SEND_RESERVE KX_MB(256)
#define OS_TLS_PLAIN_RESERVE (KX_GB(1) + KX_MB(16))

enum {
    OS_NET_IO_BYTES = 65536,   // one receive or send at most
    OS_NET_MAX_SLOTS = 2048,   // connection records ever made (each belongs to an entity record)
    OS_NET_HOST_BYTES = 256,
    OS_NET_PORT_BYTES = 8,
};

struct OsTlsState;

struct OsNetBuffers {
    u8* recv_buf;
    u64 recv_committed;
    u64 recv_reserved;
    u32 recv_len;        // bytes received and not yet handed on (TLS: ciphertext not yet decrypted)
    u32 send_queued;     // bytes appended to the send queue
    u8* send_buf;
    u64 send_committed;
    u64 send_reserved;
    u32 send_done;       // bytes the system has taken; the queue restarts at 0 once all went out
    u32 pad_;
    OsTlsState* tls_state;  // null until a TLS handshake starts
};

struct OsNetConn;
typedef void (*OsNetIoFn)(OsNetConn* c);       // runs on a worker with `lock` held
typedef void (*OsNetReleaseFn)(OsNetConn* c);               // drops one reference of the owner

struct OsNetConn {
    i64 socket;              // -1 when none
    i32 refcount;            // atomic
    u32 closing;             // atomic
    u32 failed;              // atomic
    u32 tls;
    char target_host[260];   // TLS target: SNI and the name the certificate must carry
    pthread_mutex_t lock;
    OsNetBuffers* buffers;
    u64 io_token;            // token of the current registration; 0 when no socket is registered
    u64 last_activity_ns;    // atomic; os_now_ns of the last progress
    u32 slot;                // fixed index in the runtime's table
    u32 connecting;          // a connect is under way
    u32 recv_posted;         // the owner waits for bytes
    u32 generation;          // grows with every reset: the buffers of an older generation are gone
    u32 connect_timeout_s;   // used by the lookup; 0 means 30
    u32 lookup_pending;      // atomic
    char lookup_host[OS_NET_HOST_BYTES];
    char lookup_port[OS_NET_PORT_BYTES];
    OsNetConn* lookup_next;
    void* owner;
    OsNetIoFn on_io;
    OsNetReleaseFn release;
};

// Runtime.
b32 os_net_start(void);                  // true when the runtime runs; may be retried after false
u32 os_net_worker_count(void);           // 0 before the start
u32 os_net_worker_count_for(u32 processors);  // 1..4
// Queues the connection's lookup of lookup_host:lookup_port; takes a reference for the lookup.
// false when it cannot be queued (the reference is given back).
b32 os_net_resolve_start(OsNetConn* c);

// Connection. os_conn_init runs once per record; the rest with `lock` held.
b32 os_conn_init(OsNetConn* c, void* owner, OsNetIoFn on_io, OsNetReleaseFn release);  // false: no slot
b32 os_conn_open(OsNetConn* c);          // fresh buffers for a new request; false when they cannot be made
OsNetBuffers* os_conn_reset(OsNetConn* c);  // closes the socket, swaps in fresh buffers; null on failure
void os_conn_close(OsNetConn* c);        // closes the socket and releases the buffers
void os_conn_close_socket(OsNetConn* c); // stops all I/O of the current socket
OsNetBuffers* os_conn_buffers_create(void);
void os_conn_buffers_release(OsNetBuffers* b);
b32 os_conn_post_recv(OsNetConn* c);     // room for one more receive; sets failed when there is none
// Appends to the send queue and sends what the socket takes now; the rest goes when it is
// writable. false (and `failed` set) when there is no room or the socket refused the bytes.
b32 os_conn_queue_send(OsNetConn* c, const void* bytes, u32 len);
b32 os_conn_send_pending(OsNetConn* c);  // sends queued bytes; false on a socket error
b32 os_conn_send_idle(OsNetConn* c);     // nothing queued is left to send
void os_conn_arm(OsNetConn* c);          // re-arms the socket with what the connection waits for
void os_conn_touch(OsNetConn* c);

// TLS client (OpenSSL over memory BIOs; the socket I/O stays with the connection). The peer is
// verified: chain against the default trust store (SSL_CERT_FILE and SSL_CERT_DIR are honoured),
// the target name (DNS name with SNI, or an IPv4 literal against the certificate's addresses),
// TLS 1.2 at least. A server that asks for a client certificate fails the handshake.
enum { OS_TLS_HANDSHAKING = 0, OS_TLS_COMPLETED = 1, OS_TLS_ESTABLISHED = 2, OS_TLS_CLOSED = 3, OS_TLS_FAILED = 4 };
void os_tls_client_start(OsNetConn* c);  // failure sets failed
// Hands the received ciphertext (recv_buf, recv_len) to TLS, continues the handshake or decrypts
// into the plain buffer; returns one of the OS_TLS_ values (failed is set on OS_TLS_FAILED).
i32 os_tls_on_recv(OsNetConn* c);
b32 os_tls_send(OsNetConn* c, const void* bytes, u32 len);  // encrypts and queues; failure sets failed
b32 os_tls_established(const OsTlsState* s);
u8* os_tls_plain(OsTlsState* s, u32** len);  // the decrypted bytes and their count (which the owner may reset)
void os_tls_state_free(OsTlsState* s);
