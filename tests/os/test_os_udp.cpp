#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "os/os_test_support.h"
#include "os/os_udp.h"

namespace {

// A process has 8 sockets and never closes one, so the tests share what they open here; only the
// slot-exhaustion test opens more, in a fresh child process.
struct UdpPeers {
    OsUdpSocket* a = nullptr;
    OsUdpSocket* b = nullptr;
    u16 port_a = 0;
    u16 port_b = 0;
};

const UdpPeers& peers() {
    static UdpPeers p = [] {
        os_test_start();
        UdpPeers q;
        q.a = os_udp_open("127.0.0.1", 0, 0);
        q.b = os_udp_open("127.0.0.1", 0, 0);
        q.port_a = os_udp_local_port(q.a);
        q.port_b = os_udp_local_port(q.b);
        return q;
    }();
    return p;
}

bool wait_readable(OsUdpSocket* s, int timeout_ms = 2000) {
    pollfd p = {(int)s->socket, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN);
}

void drain(OsUdpSocket* s) {
    char buf[65536];
    while (os_udp_recv(s, buf, sizeof buf, nullptr, 0) > 0) {
    }
}

class UdpTest : public testing::Test {
protected:
    void SetUp() override {
        const UdpPeers& p = peers();
        ASSERT_NE(p.a, nullptr);
        ASSERT_NE(p.b, nullptr);
        drain(p.a);
        drain(p.b);
    }
    // Sends text from a to b and receives it on b with the given buffer and address sizes.
    static u32 send_and_receive(const std::string& text, u32 capacity, char* address, u32 address_size,
                                std::string* got) {
        const UdpPeers& p = peers();
        EXPECT_TRUE(os_udp_send(p.a, "127.0.0.1", p.port_b, text.data(), (u32)text.size()));
        EXPECT_TRUE(wait_readable(p.b));
        std::vector<char> buf(capacity + 1, 0);
        u32 n = os_udp_recv(p.b, buf.data(), capacity, address, address_size);
        if (got) *got = std::string(buf.data(), n);
        return n;
    }
};

TEST_F(UdpTest, PortZeroBindsAFreePortThatLocalPortReports) {
    const UdpPeers& p = peers();
    EXPECT_NE(p.port_a, 0);
    EXPECT_NE(p.port_b, 0);
    EXPECT_NE(p.port_a, p.port_b);
    sockaddr_in addr = {};
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname((int)p.a->socket, (sockaddr*)&addr, &len), 0);
    EXPECT_EQ(ntohs(addr.sin_port), p.port_a);
    EXPECT_EQ(addr.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
}

TEST_F(UdpTest, DatagramsArriveWholeInOrderWithTheSenderAddress) {
    const UdpPeers& p = peers();
    const std::vector<std::string> texts = {"first", std::string(1200, 'x'), "3"};
    for (const std::string& t : texts) ASSERT_TRUE(os_udp_send(p.a, "127.0.0.1", p.port_b, t.data(), (u32)t.size()));
    for (const std::string& t : texts) {
        ASSERT_TRUE(wait_readable(p.b));
        char buf[2048];
        char from[32];
        u32 n = os_udp_recv(p.b, buf, sizeof buf, from, sizeof from);
        EXPECT_EQ(std::string(buf, n), t);
        EXPECT_STREQ(from, "127.0.0.1");
    }
    // And back, to the port the other side reported.
    ASSERT_TRUE(os_udp_send(p.b, "127.0.0.1", p.port_a, "pong", 4));
    ASSERT_TRUE(wait_readable(p.a));
    char buf[16];
    EXPECT_EQ(os_udp_recv(p.a, buf, sizeof buf, nullptr, 0), 4u);
    EXPECT_EQ(std::string(buf, 4), "pong");
}

TEST_F(UdpTest, ReceiveWithNothingWaitingReturnsZeroAtOnceAndEmptiesTheAddress) {
    const UdpPeers& p = peers();
    char buf[64];
    char from[32] = "stale text";
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(os_udp_recv(p.b, buf, sizeof buf, from, sizeof from), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_STREQ(from, "");
}

// A datagram that does not fit is consumed and dropped, never handed on cut; the one behind it
// is read whole by the next receive.
TEST_F(UdpTest, DatagramLargerThanTheBufferIsDropped) {
    struct Case {
        u32 len, capacity, expect;
    } cases[] = {{100, 50, 0}, {51, 50, 0}, {50, 50, 50}, {49, 50, 49}, {1, 1, 1}, {2, 1, 0}, {60000, 59999, 0}};
    const UdpPeers& p = peers();
    for (const Case& c : cases) {
        std::string text(c.len, 'a');
        for (u32 i = 0; i < c.len; ++i) text[i] = (char)('a' + i % 26);
        char from[32] = "stale";
        std::string got;
        EXPECT_EQ(send_and_receive(text, c.capacity, from, sizeof from, &got), c.expect) << c.len << " into " << c.capacity;
        if (c.expect) {
            EXPECT_EQ(got, text);
            EXPECT_STREQ(from, "127.0.0.1");
        } else {
            EXPECT_STREQ(from, "") << c.len << " into " << c.capacity;
        }
        ASSERT_TRUE(os_udp_send(p.a, "127.0.0.1", p.port_b, "next", 4));
        ASSERT_TRUE(wait_readable(p.b));
        char buf[8];
        EXPECT_EQ(os_udp_recv(p.b, buf, sizeof buf, nullptr, 0), 4u) << "after " << c.len << " into " << c.capacity;
    }
}

// The sender's port names the peer (the netcode ties a slot to it): it is the port the sending
// socket is bound to, and 0 whenever no datagram is returned, so a stale value never survives.
TEST_F(UdpTest, ReceiveReportsTheSendersPortOrZero) {
    const UdpPeers& p = peers();
    char buf[64];
    u16 port = 7;
    EXPECT_EQ(os_udp_recv(p.b, buf, sizeof buf, nullptr, 0, &port), 0u);  // nothing waiting
    EXPECT_EQ(port, 0);

    struct Case {
        OsUdpSocket* from;
        OsUdpSocket* to;
        u16 to_port, from_port;
        u32 len, capacity;  // a datagram larger than the buffer is dropped: port 0
    } cases[] = {
        {p.a, p.b, p.port_b, p.port_a, 4, 64},
        {p.b, p.a, p.port_a, p.port_b, 4, 64},
        {p.a, p.b, p.port_b, 0, 65, 64},
    };
    for (const Case& c : cases) {
        std::string text(c.len, 'p');
        ASSERT_TRUE(os_udp_send(c.from, "127.0.0.1", c.to_port, text.data(), c.len));
        ASSERT_TRUE(wait_readable(c.to));
        port = 7;
        char from[32];
        const u32 n = os_udp_recv(c.to, buf, c.capacity, from, sizeof from, &port);
        EXPECT_EQ(n, c.from_port ? c.len : 0u) << c.len;
        EXPECT_EQ(port, c.from_port) << c.len;
    }
    port = 7;
    EXPECT_EQ(os_udp_recv(nullptr, buf, sizeof buf, nullptr, 0, &port), 0u);
    EXPECT_EQ(port, 0);
}

// The port is held exclusively: neither a second open nor a socket that asks for address reuse
// can bind it and take the first socket's datagrams.
TEST_F(UdpTest, SecondBindToAPortInUseFails) {
    const UdpPeers& p = peers();
    struct Case {
        const char* address;
        b32 broadcast;
    } cases[] = {{"127.0.0.1", 0}, {"127.0.0.1", 1}, {nullptr, 0}, {"", 0}};
    const std::string message = "os_udp_open: bind " + std::to_string(p.port_a) + " failed (" + std::to_string(EADDRINUSE) + ")";
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_EQ(os_udp_open(c.address, p.port_a, c.broadcast), nullptr) << (c.address ? c.address : "null");
        EXPECT_TRUE(log.has("os", message)) << (c.address ? c.address : "null");
    }

    int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_GE(fd, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(p.port_a);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(bind(fd, (const sockaddr*)&addr, sizeof addr), 0);
    EXPECT_EQ(errno, EADDRINUSE);
    close(fd);

    ASSERT_TRUE(os_udp_send(p.b, "127.0.0.1", p.port_a, "mine", 4));
    ASSERT_TRUE(wait_readable(p.a));
    char buf[8];
    EXPECT_EQ(os_udp_recv(p.a, buf, sizeof buf, nullptr, 0), 4u);
}

TEST_F(UdpTest, SenderAddressIsCutToTheTextSize) {
    struct Case {
        u32 size;
        const char* expect;
    } cases[] = {{1, ""}, {4, "127"}, {9, "127.0.0."}, {10, "127.0.0.1"}, {64, "127.0.0.1"}};
    for (const Case& c : cases) {
        char from[64];
        memset(from, '#', sizeof from);
        EXPECT_EQ(send_and_receive("hi", 16, from, c.size, nullptr), 2u);
        EXPECT_STREQ(from, c.expect) << "size " << c.size;
    }
    char untouched[4] = "abc";
    EXPECT_EQ(send_and_receive("hi", 16, untouched, 0, nullptr), 2u);
    EXPECT_STREQ(untouched, "abc");
    EXPECT_EQ(send_and_receive("hi", 16, nullptr, 32, nullptr), 2u);
}

TEST_F(UdpTest, RefusesNullAndFreeHandlesAndEmptyBuffers) {
    const UdpPeers& p = peers();
    OsUdpSocket free_slot = {};
    char buf[16];
    char from[16] = "stale";
    for (OsUdpSocket* s : {(OsUdpSocket*)nullptr, &free_slot}) {
        EXPECT_EQ(os_udp_local_port(s), 0);
        EXPECT_FALSE(os_udp_send(s, "127.0.0.1", p.port_b, "x", 1));
        strcpy(from, "stale");
        EXPECT_EQ(os_udp_recv(s, buf, sizeof buf, from, sizeof from), 0u);
        EXPECT_STREQ(from, "");
    }
    EXPECT_FALSE(os_udp_send(p.a, "127.0.0.1", p.port_b, nullptr, 4));
    EXPECT_FALSE(os_udp_send(p.a, "127.0.0.1", p.port_b, "x", 0));
    EXPECT_FALSE(os_udp_send(p.a, "127.0.0.1", p.port_b, std::string(70000, 'z').data(), 70000));

    // A waiting datagram stays queued when the receive has nowhere to put it.
    ASSERT_TRUE(os_udp_send(p.a, "127.0.0.1", p.port_b, "kept", 4));
    ASSERT_TRUE(wait_readable(p.b));
    EXPECT_EQ(os_udp_recv(p.b, nullptr, 16, nullptr, 0), 0u);
    EXPECT_EQ(os_udp_recv(p.b, buf, 0, nullptr, 0), 0u);
    EXPECT_EQ(os_udp_recv(p.b, buf, sizeof buf, nullptr, 0), 4u);
}

// Text that is not an IPv4 address is refused; in particular it never becomes the broadcast
// address (as inet_addr's INADDR_NONE would).
TEST_F(UdpTest, AddressTextThatIsNotIpv4IsRefused) {
    const UdpPeers& p = peers();
    for (const char* bad : {"127.0.0.x", "localhost", "300.1.2.3", "::1"}) {
        LogCapture log;
        EXPECT_EQ(os_udp_open(bad, 0, 0), nullptr) << bad;
        EXPECT_TRUE(log.has("os", std::string("os_udp_open: bad local address ") + bad)) << bad;
    }
    for (const char* bad : {"", "not an address", "127.0.0.256"})
        EXPECT_FALSE(os_udp_send(p.a, bad, p.port_b, "x", 1)) << "'" << bad << "'";
    EXPECT_FALSE(wait_readable(p.b, 50));
}

// Broadcasts stay on the loopback network here (127.255.255.255); the default destination
// 255.255.255.255 is only ever tried from a socket without the flag, which the system refuses
// before anything leaves the machine.
TEST_F(UdpTest, BroadcastNeedsTheBroadcastFlag) {
    const UdpPeers& p = peers();
    EXPECT_FALSE(os_udp_send(p.a, nullptr, p.port_b, "x", 1));
    EXPECT_FALSE(os_udp_send(p.a, "255.255.255.255", p.port_b, "x", 1));

    static OsUdpSocket* listener = os_udp_open("127.255.255.255", 0, 0);
    static OsUdpSocket* caster = os_udp_open("127.0.0.1", 0, 1);
    ASSERT_NE(listener, nullptr);
    ASSERT_NE(caster, nullptr);
    drain(listener);
    u16 port = os_udp_local_port(listener);
    EXPECT_FALSE(os_udp_send(p.a, "127.255.255.255", port, "no", 2));
    ASSERT_TRUE(os_udp_send(caster, "127.255.255.255", port, "all", 3));
    ASSERT_TRUE(wait_readable(listener));
    char buf[8];
    char from[32];
    EXPECT_EQ(os_udp_recv(listener, buf, sizeof buf, from, sizeof from), 3u);
    EXPECT_EQ(std::string(buf, 3), "all");
    EXPECT_STREQ(from, "127.0.0.1");
    EXPECT_EQ(os_udp_recv(listener, buf, sizeof buf, nullptr, 0), 0u);
}

// In a fresh process: failed opens give their slot back, concurrent opens get distinct slots, and
// the ninth socket is refused with the slot message however the first eight were used.
int open_until_full() {
    os_test_start();
    OsUdpSocket* first = os_udp_open("127.0.0.1", 0, 0);
    if (!first) return 1;
    if (os_udp_open("127.0.0.1", os_udp_local_port(first), 0)) return 2;
    if (os_udp_open("bad", 0, 0)) return 3;
    if (!os_udp_send(first, "127.0.0.1", os_udp_local_port(first), "self", 4)) return 4;

    std::vector<OsUdpSocket*> opened(OS_UDP_MAX_SOCKETS - 1, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < opened.size(); ++i)
        threads.emplace_back([&opened, i] { opened[i] = os_udp_open("127.0.0.1", 0, 0); });
    for (std::thread& t : threads) t.join();
    std::set<OsUdpSocket*> distinct(opened.begin(), opened.end());
    distinct.insert(first);
    if (distinct.count(nullptr) || distinct.size() != OS_UDP_MAX_SOCKETS) return 5;
    std::set<u16> ports;
    for (OsUdpSocket* s : distinct) ports.insert(os_udp_local_port(s));
    if (ports.count(0) || ports.size() != OS_UDP_MAX_SOCKETS) return 6;

    if (os_udp_open("127.0.0.1", 0, 0)) return 7;
    if (os_udp_open(nullptr, 0, 1)) return 8;
    return 0;
}

TEST(UdpSlots, NinthOpenFailsWhateverBecameOfTheEarlierSockets) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(open_until_full()), testing::ExitedWithCode(0), rx("os_udp_open: no free socket slots"));
}

}  // namespace
