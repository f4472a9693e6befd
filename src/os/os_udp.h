// UDP sockets of the OS layer: non-blocking IPv4 datagram sockets for simple polling use.
//
// A process has 8 sockets at most, one per slot of a process-wide table; a handle is the address of
// its slot. There is no close: an opened socket stays until the process ends, so a process that
// opens a ninth socket is refused whatever became of the earlier ones. Nothing blocks: a send goes
// out at once or fails, and a receive with nothing waiting returns 0.
//
// Rules for callers:
// - Any thread may open a socket (slots are claimed atomically); afterwards one thread at a time
//   uses a socket. Nothing else is locked.
// - A port is bound exclusively: opening a port that another socket holds (in this process or
//   another) fails. Port 0 binds a free port; os_udp_local_port tells which.
// - Addresses are dotted IPv4 text ("127.0.0.1"); text that is not an address is refused, it never
//   stands for the broadcast address.
// - A datagram larger than the receive buffer is dropped whole and that receive returns 0; the
//   next receive reads the next datagram. Datagrams are never delivered cut.
// - Only os_udp_open logs (category "os"); every other failure is a null, false or 0 result.
#pragma once
#include "lib/base.h"

enum { OS_UDP_MAX_SOCKETS = 8 };

struct OsUdpSocket {
    u32 in_use;  // atomic; 1 while the slot is claimed
    u32 pad_;
    i64 socket;  // the descriptor; -1 after a failed bind
};
static_assert(sizeof(OsUdpSocket) == 16, "UDP socket slot is 16 bytes");

// Starts the network runtime, claims a slot and binds a socket to port (0: any free port) on
// local_address (null or empty: any address). broadcast allows sends to broadcast addresses.
// null when the runtime cannot start, all slots are taken, the address is not IPv4 text, or the
// socket cannot be made or bound.
OsUdpSocket* os_udp_open(const char* local_address, u16 port, b32 broadcast);

// The bound port in host order; 0 for a null handle, a free slot or a failed query.
u16 os_udp_local_port(OsUdpSocket* s);

// Sends one datagram to address:port (address null: "255.255.255.255", which needs a socket
// opened with broadcast). true only when the whole datagram was sent; false for a null handle, a
// free slot, null bytes, a length of 0, an address that is not IPv4 text, or a refused send.
b32 os_udp_send(OsUdpSocket* s, const char* address, u16 port, const void* bytes, u32 len);

// Receives the datagram that is waiting, if any, into buffer and returns its byte count. When
// address and address_size are given, address is first set to "" and, when a datagram is
// returned, receives the sender's dotted address (cut to address_size - 1 bytes, NUL-terminated).
// 0 when nothing is waiting, for a null handle, a free slot, a null buffer, a capacity of 0, an
// empty or dropped (larger than capacity) datagram, or any error. When port is given it receives
// the sender's port in host order, 0 whenever nothing is returned.
u32 os_udp_recv(OsUdpSocket* s, void* buffer, u32 capacity, char* address, u32 address_size,
                u16* port = nullptr);
