// UDP sockets on BSD sockets: one non-blocking datagram socket per slot of a process-wide table.
#include "os/os_udp.h"

#include "lib/log.h"
#include "os/os_net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static OsUdpSocket udp_slots[OS_UDP_MAX_SOCKETS];

static b32 os_udp_slot_live(const OsUdpSocket* s) {
    return s && __atomic_load_n(&s->in_use, __ATOMIC_ACQUIRE) == 1;
}

// Dotted text to a network-order address. inet_aton, unlike inet_addr, tells a bad text apart
// from "255.255.255.255", so a typo can never turn a send into a broadcast.
static b32 os_udp_parse_address(const char* text, in_addr* out) {
    return inet_aton(text, out) != 0;
}

static OsUdpSocket* os_udp_claim_slot(void) {
    for (u32 i = 0; i < OS_UDP_MAX_SOCKETS; ++i) {
        u32 expected = 0;
        if (__atomic_compare_exchange_n(&udp_slots[i].in_use, &expected, 1, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_RELAXED))
            return &udp_slots[i];
    }
    return nullptr;
}

static void os_udp_free_slot(OsUdpSocket* s) { __atomic_store_n(&s->in_use, 0, __ATOMIC_RELEASE); }

OsUdpSocket* os_udp_open(const char* local_address, u16 port, b32 broadcast) {
    if (!os_net_start()) return nullptr;
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (local_address && local_address[0] && !os_udp_parse_address(local_address, &local.sin_addr)) {
        LOG_ERROR("os", "os_udp_open: bad local address %", fa_cstr(local_address));
        return nullptr;
    }
    OsUdpSocket* s = os_udp_claim_slot();
    if (!s) {
        LOG_ERROR("os", "os_udp_open: no free socket slots");
        return nullptr;
    }
    // No SO_REUSEADDR or SO_REUSEPORT: a second socket on a port would share or take over the
    // unicast datagrams meant for the first, so a port in use must refuse the bind instead.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        os_udp_free_slot(s);
        return nullptr;
    }
    int one = 1;
    if (broadcast && setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
        close(fd);
        os_udp_free_slot(s);
        return nullptr;
    }
    if (bind(fd, (const sockaddr*)&local, sizeof local) != 0) {
        int err = errno;
        LOG_ERROR("os", "os_udp_open: bind % failed (%)", fa_u32(port), fa_i32(err));
        close(fd);
        s->socket = -1;
        os_udp_free_slot(s);
        return nullptr;
    }
    s->socket = fd;
    return s;
}

u16 os_udp_local_port(OsUdpSocket* s) {
    if (!os_udp_slot_live(s)) return 0;
    sockaddr_in addr = {};
    socklen_t len = sizeof addr;
    if (getsockname((int)s->socket, (sockaddr*)&addr, &len) != 0 || addr.sin_family != AF_INET) return 0;
    return ntohs(addr.sin_port);
}

b32 os_udp_send(OsUdpSocket* s, const char* address, u16 port, const void* bytes, u32 len) {
    if (!os_udp_slot_live(s) || !bytes || len == 0) return 0;
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (!os_udp_parse_address(address ? address : "255.255.255.255", &to.sin_addr)) return 0;
    ssize_t sent = sendto((int)s->socket, bytes, len, MSG_DONTWAIT, (const sockaddr*)&to, sizeof to);
    return sent >= 0 && (u64)sent == len;
}

u32 os_udp_recv(OsUdpSocket* s, void* buffer, u32 capacity, char* address, u32 address_size, u16* port) {
    if (address && address_size > 0) address[0] = 0;
    if (port) *port = 0;
    if (!os_udp_slot_live(s) || !buffer || capacity == 0) return 0;
    sockaddr_in from = {};
    iovec iov = {buffer, capacity};
    msghdr msg = {};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // recvmsg consumes the datagram even when it does not fit; MSG_TRUNC then says it was cut, and
    // a cut datagram is dropped rather than handed on as if it were whole.
    ssize_t n = recvmsg((int)s->socket, &msg, MSG_DONTWAIT);
    if (n <= 0 || (msg.msg_flags & MSG_TRUNC)) return 0;
    if (address && address_size > 0) {
        char text[INET_ADDRSTRLEN];
        if (!inet_ntop(AF_INET, &from.sin_addr, text, sizeof text)) text[0] = 0;
        u32 cut = KX_MIN((u32)strlen(text), address_size - 1);
        memcpy(address, text, cut);
        address[cut] = 0;
    }
    if (port) *port = ntohs(from.sin_port);
    return (u32)n;
}
