// The network runtime on epoll, and the connection's buffers and socket I/O.
#include "os/os_net.h"

#include "os/os.h"
#include "os/os_entity.h"
#include "os/os_memory.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

// OS_NET_SLOT_BITS splits an epoll event's 64-bit data word: the slot sits in the low 16 bits and
// the 48-bit token above it. OS_NET_MAX_SLOTS (2048) fits in those 16 bits.
enum { OS_NET_MAX_WORKERS = 4, OS_NET_EVENTS_PER_WAIT = 32, OS_NET_SLOT_BITS = 16 };

// Set with release only after at least one worker exists. A reader that sees it with acquire also
// sees net_workers and net_epoll.
static u32 net_started;  // atomic
static int net_epoll = -1;
static u32 net_workers;
// Starts at 1, so the first token handed out is never the 0 that marks "no registration".
static u64 net_next_token = 1;  // atomic; 48-bit tokens, never reused

// Each entry is published with release in os_conn_init and never cleared. A late event therefore
// always finds a record it can lock.
static OsNetConn* net_slots[OS_NET_MAX_SLOTS];
static u32 net_slot_count;  // under the entity pool lock

static u32 resolver_started;  // atomic
static pthread_mutex_t resolver_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t resolver_wake = PTHREAD_COND_INITIALIZER;
static OsNetConn* resolver_head;
static OsNetConn* resolver_tail;

u32 os_net_worker_count_for(u32 processors) {
    if (processors == 0) return 1;
    return KX_MIN(processors, (u32)OS_NET_MAX_WORKERS);
}

u32 os_net_worker_count(void) { return __atomic_load_n(&net_started, __ATOMIC_ACQUIRE) ? net_workers : 0; }

void os_conn_touch(OsNetConn* c) { __atomic_store_n(&c->last_activity_ns, os_now_ns(), __ATOMIC_RELEASE); }

// Splits the event word back into slot (low 16 bits) and token (the rest): a word of 0x50003 gives
// slot 3 and token 5. The token is compared under the lock, so an event left over from an earlier
// socket or registration of this record is dropped. Registrations are one-shot, so the socket
// stays disarmed after an event until os_conn_arm re-registers it.
static void os_net_dispatch(const epoll_event* ev) {
    u64 slot = ev->data.u64 & ((1ull << OS_NET_SLOT_BITS) - 1);
    u64 token = ev->data.u64 >> OS_NET_SLOT_BITS;
    if (slot >= OS_NET_MAX_SLOTS) return;
    OsNetConn* c = __atomic_load_n(&net_slots[slot], __ATOMIC_ACQUIRE);
    if (!c) return;
    pthread_mutex_lock(&c->lock);
    if (c->io_token == token && c->socket >= 0) {
        c->on_io(c);
        os_conn_arm(c);
    }
    pthread_mutex_unlock(&c->lock);
}

// Blocks with no timeout. The thread ends only when epoll_wait fails with something other than
// EINTR.
static void* os_net_worker(void*) {
    epoll_event events[OS_NET_EVENTS_PER_WAIT];
    for (;;) {
        int n = epoll_wait(net_epoll, events, OS_NET_EVENTS_PER_WAIT, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return nullptr;
        }
        for (int i = 0; i < n; ++i) os_net_dispatch(&events[i]);
    }
}

// Double-checked under the entity pool lock. net_workers keeps the threads already made, so a
// retry after a partial failure creates only the missing ones and reuses the epoll instance. It
// fails only when no worker exists at all.
b32 os_net_start(void) {
    if (__atomic_load_n(&net_started, __ATOMIC_ACQUIRE)) return 1;
    os_entity_pool_lock();
    if (__atomic_load_n(&net_started, __ATOMIC_ACQUIRE)) {
        os_entity_pool_unlock();
        return 1;
    }
    if (net_epoll < 0) net_epoll = epoll_create1(EPOLL_CLOEXEC);
    if (net_epoll < 0) {
        os_entity_pool_unlock();
        return 0;
    }
    u32 want = os_net_worker_count_for(os_processor_count());
    for (u32 i = net_workers; i < want; ++i) {
        pthread_t t;
        if (pthread_create(&t, nullptr, os_net_worker, nullptr) != 0) continue;
        pthread_setname_np(t, "kx-net");
        pthread_detach(t);
        net_workers++;
    }
    b32 ok = net_workers > 0;
    if (ok) __atomic_store_n(&net_started, 1, __ATOMIC_RELEASE);
    os_entity_pool_unlock();
    return ok;
}

// Opens a non-blocking socket, starts the connect and registers the socket; with `lock` held.
static b32 os_net_connect(OsNetConn* c, const sockaddr* addr, socklen_t addr_len) {
    // Without buffers there is nowhere to put I/O, so no socket is opened.
    if (!c->buffers) return 0;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return 0;
    // The descriptor is stored at once, so on any later failure the caller's os_conn_close_socket
    // still closes it.
    c->socket = fd;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (c->connect_timeout_s != 0) {
        // Seconds to milliseconds: a 30 s timeout becomes 30000. When connect_timeout_s is 0, no
        // option is set here.
        unsigned int ms = c->connect_timeout_s * 1000u;
        setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
    }
    // EINPROGRESS is the normal answer of a non-blocking connect. Its completion shows up as
    // writability.
    if (connect(fd, addr, addr_len) != 0 && errno != EINPROGRESS) return 0;
    c->connecting = 1;
    // Masked to 48 bits so that shifting it left by 16 stays within the 64-bit event word.
    c->io_token = __atomic_fetch_add(&net_next_token, 1, __ATOMIC_RELAXED) & 0xFFFFFFFFFFFFull;
    epoll_event ev = {};
    ev.events = EPOLLOUT | EPOLLONESHOT;
    ev.data.u64 = (c->io_token << OS_NET_SLOT_BITS) | c->slot;
    if (epoll_ctl(net_epoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
        // Clearing the token stops os_conn_arm from re-registering. The socket itself is left for
        // the caller to close.
        c->io_token = 0;
        c->connecting = 0;
        return 0;
    }
    return 1;
}

// One lookup: the name is resolved without the lock, the connect is started with it.
static void os_net_resolve_one(OsNetConn* c) {
    // Host and port are copied under the lock so getaddrinfo, which can block for long, runs
    // without holding it. A connection already closing skips the lookup and just drops the
    // lookup's reference.
    char host[OS_NET_HOST_BYTES];
    char port[OS_NET_PORT_BYTES];
    pthread_mutex_lock(&c->lock);
    b32 closing = __atomic_load_n(&c->closing, __ATOMIC_ACQUIRE);
    memcpy(host, c->lookup_host, sizeof host);
    memcpy(port, c->lookup_port, sizeof port);
    if (closing) __atomic_store_n(&c->lookup_pending, 0, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&c->lock);
    if (closing) {
        c->release(c);
        return;
    }
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* result = nullptr;
    int err = getaddrinfo(host, port, &hints, &result);

    pthread_mutex_lock(&c->lock);
    // Cleared under the lock before `closing` is checked, so whoever holds the lock next sees a
    // finished lookup.
    __atomic_store_n(&c->lookup_pending, 0, __ATOMIC_RELEASE);
    if (!__atomic_load_n(&c->closing, __ATOMIC_ACQUIRE)) {
        if (err != 0 || !result) {
            __atomic_store_n(&c->failed, 1, __ATOMIC_RELEASE);
        } else if (!os_net_connect(c, result->ai_addr, result->ai_addrlen)) {
            // Only the first address is tried: its failure fails the request.
            os_conn_close_socket(c);
            __atomic_store_n(&c->failed, 1, __ATOMIC_RELEASE);
            // Marking it closing as well makes the workers ignore any event still on its way.
            __atomic_store_n(&c->closing, 1, __ATOMIC_RELEASE);
        } else {
            os_conn_touch(c);
        }
    }
    pthread_mutex_unlock(&c->lock);
    if (result) freeaddrinfo(result);
    // Drops the reference os_net_resolve_start took, after the lock is released as the rules
    // require.
    c->release(c);
}

// Takes one connection at a time from the head of the queue, so lookups run one after another in
// the order queued.
static void* os_net_resolver_thread(void*) {
    for (;;) {
        pthread_mutex_lock(&resolver_lock);
        while (!resolver_head) pthread_cond_wait(&resolver_wake, &resolver_lock);
        OsNetConn* c = resolver_head;
        resolver_head = c->lookup_next;
        if (!resolver_head) resolver_tail = nullptr;
        c->lookup_next = nullptr;
        pthread_mutex_unlock(&resolver_lock);
        os_net_resolve_one(c);
    }
    return nullptr;
}

// Starts the resolver thread lazily, double-checked under the entity pool lock. If the thread
// cannot be made, it returns false before any reference is taken.
b32 os_net_resolve_start(OsNetConn* c) {
    if (!__atomic_load_n(&resolver_started, __ATOMIC_ACQUIRE)) {
        os_entity_pool_lock();
        if (!__atomic_load_n(&resolver_started, __ATOMIC_ACQUIRE)) {
            pthread_t t;
            if (pthread_create(&t, nullptr, os_net_resolver_thread, nullptr) == 0) {
                pthread_setname_np(t, "kx-resolve");
                pthread_detach(t);
                __atomic_store_n(&resolver_started, 1, __ATOMIC_RELEASE);
            }
        }
        os_entity_pool_unlock();
        if (!__atomic_load_n(&resolver_started, __ATOMIC_ACQUIRE)) return 0;
    }
    // The reference is taken before the connection is queued, so the record stays referenced while
    // it waits for the resolver.
    __atomic_fetch_add(&c->refcount, 1, __ATOMIC_ACQ_REL);
    __atomic_store_n(&c->lookup_pending, 1, __ATOMIC_RELEASE);
    pthread_mutex_lock(&resolver_lock);
    c->lookup_next = nullptr;
    if (resolver_tail) resolver_tail->lookup_next = c;
    else resolver_head = c;
    resolver_tail = c;
    pthread_cond_signal(&resolver_wake);
    pthread_mutex_unlock(&resolver_lock);
    return 1;
}

// Slots are handed out in order and never returned. After 2048 records every further init fails.
// The mutex is initialised here only.
b32 os_conn_init(OsNetConn* c, void* owner, OsNetIoFn on_io, OsNetReleaseFn release) {
    os_entity_pool_lock();
    b32 ok = net_slot_count < OS_NET_MAX_SLOTS;
    if (ok) {
        c->slot = net_slot_count++;
        pthread_mutex_init(&c->lock, nullptr);
        c->socket = -1;
        c->owner = owner;
        c->on_io = on_io;
        c->release = release;
        __atomic_store_n(&net_slots[c->slot], c, __ATOMIC_RELEASE);
    }
    os_entity_pool_unlock();
    return ok;
}

OsNetBuffers* os_conn_buffers_create(void) {
    // os_mem_alloc returns zeroed memory, so every length, committed count and tls_state starts at
    // 0. The two queues are only reserved and get committed as they grow.
    OsNetBuffers* b = (OsNetBuffers*)os_mem_alloc(sizeof(OsNetBuffers));
    if (!b) return nullptr;
    b->recv_buf = (u8*)os_mem_reserve(OS_NET_RECV_RESERVE);
    b->send_buf = (u8*)os_mem_reserve(OS_NET_SEND_RESERVE);
    if (!b->recv_buf || !b->send_buf) {
        // Release skips a queue whose reservation is null, so a half-built set is torn down
        // correctly.
        os_conn_buffers_release(b);
        return nullptr;
    }
    b->recv_reserved = OS_NET_RECV_RESERVE;
    b->send_reserved = OS_NET_SEND_RESERVE;
    return b;
}

void os_conn_buffers_release(OsNetBuffers* b) {
    if (!b) return;
    os_tls_state_free(b->tls_state);
    if (b->recv_buf) os_mem_release(b->recv_buf, OS_NET_RECV_RESERVE);
    if (b->send_buf) os_mem_release(b->send_buf, OS_NET_SEND_RESERVE);
    os_mem_release(b, sizeof(OsNetBuffers));
}

void os_conn_close_socket(OsNetConn* c) {
    if (c->socket >= 0) {
        // Deregistering before close, and zeroing the token, makes any event already queued fail
        // the token check in dispatch.
        epoll_ctl(net_epoll, EPOLL_CTL_DEL, (int)c->socket, nullptr);
        close((int)c->socket);
    }
    c->socket = -1;
    c->io_token = 0;
    c->connecting = 0;
    c->recv_posted = 0;
}

b32 os_conn_open(OsNetConn* c) {
    // The old socket and buffers go first. The generation bump marks the buffers older code may
    // still point to as gone.
    os_conn_close(c);
    c->buffers = os_conn_buffers_create();
    c->generation++;
    __atomic_store_n(&c->closing, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&c->failed, 0, __ATOMIC_RELEASE);
    return c->buffers != nullptr;
}

void os_conn_close(OsNetConn* c) {
    os_conn_close_socket(c);
    os_conn_buffers_release(c->buffers);
    c->buffers = nullptr;
}

OsNetBuffers* os_conn_reset(OsNetConn* c) {
    // The fresh buffers are made before the old ones are closed. If making them fails, the
    // connection is still closed and is left with null buffers.
    OsNetBuffers* fresh = os_conn_buffers_create();
    os_conn_close(c);
    c->buffers = fresh;
    c->generation++;
    __atomic_store_n(&c->closing, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&c->failed, 0, __ATOMIC_RELEASE);
    return fresh;
}

// Makes the receive buffer hold at least `target` bytes; false when the reservation is too small.
static b32 os_conn_grow(u8* base, u64 reserved, u64* committed, u64 target) {
    // os_conn_post_recv, for example, asks for recv_len 100000 + 65536 = 165536 bytes. With
    // nothing committed yet, one 1 MiB step brings recv_committed to 1048576.
    if (target > reserved) return 0;
    return os_mem_commit_up_to(base, reserved, committed, target);
}

b32 os_conn_post_recv(OsNetConn* c) {
    OsNetBuffers* b = c->buffers;
    if (!b || c->socket < 0 ||
        !os_conn_grow(b->recv_buf, b->recv_reserved, &b->recv_committed, (u64)b->recv_len + OS_NET_IO_BYTES)) {
        __atomic_store_n(&c->failed, 1, __ATOMIC_RELEASE);
        return 0;
    }
    c->recv_posted = 1;
    return 1;
}

b32 os_conn_send_idle(OsNetConn* c) { return !c->buffers || c->buffers->send_done == c->buffers->send_queued; }

// Sends in pieces of at most 64 KiB: with 200000 queued and 0 done, the first piece is 65536.
// EAGAIN returns true with bytes left, and os_conn_arm then waits for EPOLLOUT. MSG_NOSIGNAL turns
// a closed peer into an error instead of SIGPIPE.
b32 os_conn_send_pending(OsNetConn* c) {
    OsNetBuffers* b = c->buffers;
    if (!b) return 0;
    while (b->send_done < b->send_queued) {
        if (c->socket < 0) return 0;
        u32 piece = KX_MIN(b->send_queued - b->send_done, (u32)OS_NET_IO_BYTES);
        ssize_t n = send((int)c->socket, b->send_buf + b->send_done, piece, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 1;
            return 0;
        }
        b->send_done += (u32)n;
        os_conn_touch(c);
    }
    // Once all bytes are out, both offsets restart at 0, so later sends reuse the start of the
    // committed buffer.
    b->send_done = 0;
    b->send_queued = 0;
    return 1;
}

b32 os_conn_queue_send(OsNetConn* c, const void* bytes, u32 len) {
    OsNetBuffers* b = c->buffers;
    if (!b || !os_conn_grow(b->send_buf, b->send_reserved, &b->send_committed, (u64)b->send_queued + len)) {
        __atomic_store_n(&c->failed, 1, __ATOMIC_RELEASE);
        return 0;
    }
    memcpy(b->send_buf + b->send_queued, bytes, len);
    b->send_queued += len;
    // While the connect is still under way, the bytes only wait in the queue. The connect's
    // writability event leads to their sending.
    if (c->connecting) return 1;
    if (!os_conn_send_pending(c)) {
        __atomic_store_n(&c->failed, 1, __ATOMIC_RELEASE);
        return 0;
    }
    return 1;
}

// Does nothing without a live registration, or once the connection is closing or failed. A pending
// connect waits only for writability. With nothing to wait for, the socket stays disarmed until
// the next arm. The registration keeps its current token.
void os_conn_arm(OsNetConn* c) {
    if (c->socket < 0 || c->io_token == 0 || __atomic_load_n(&c->closing, __ATOMIC_ACQUIRE) ||
        __atomic_load_n(&c->failed, __ATOMIC_ACQUIRE))
        return;
    u32 events = 0;
    if (c->connecting) events = EPOLLOUT;
    else {
        if (c->recv_posted) events |= EPOLLIN | EPOLLRDHUP;
        if (!os_conn_send_idle(c)) events |= EPOLLOUT;
    }
    if (events == 0) return;
    epoll_event ev = {};
    ev.events = events | EPOLLONESHOT;
    ev.data.u64 = (c->io_token << OS_NET_SLOT_BITS) | c->slot;
    epoll_ctl(net_epoll, EPOLL_CTL_MOD, (int)c->socket, &ev);
}
