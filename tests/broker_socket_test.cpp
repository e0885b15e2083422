/*
 * Checks how a broker address is split into host and port, and how the process's own sockets are
 * matched against such an address. The first test is a plain table and opens no socket. The second
 * builds real loopback connections, takes the port the kernel chose, and asks which descriptors
 * lead to the broker, first by listing them and then by setting TCP_NODELAY. Fd owns the
 * descriptors, so an ASSERT that returns early from the test still closes them.
 */
#include "broker_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

TEST(BrokerEndpoint, FromBrokerAddresses) {
    struct Case {
        const char* address;
        const char* host;
        int port;
    };
    // Without a port the scheme decides: 1883 for tcp or no scheme, 8883 for ssl, 80 for ws, 443
    // for wss. A port that is written but unusable, such as 65536, 12x or nothing after the colon,
    // gives 0 and not the default, while the host is still returned.
    const Case cases[] = {
        {"tcp://127.0.0.1:1884", "127.0.0.1", 1884},
        {"tcp://localhost", "localhost", 1883},
        {"mqtt://h:65535", "h", 65535},
        {"ssl://h", "h", 8883},
        {"mqtts://h:9000", "h", 9000},
        {"ws://h:8080/mqtt", "h", 8080},
        {"ws://h/mqtt", "h", 80},
        {"wss://h", "h", 443},
        {"tcp://[::1]:1885", "::1", 1885},
        {"tcp://[::1]", "::1", 1883},
        {"127.0.0.1:1886", "127.0.0.1", 1886},
        {"tcp://h:0", "h", 0},
        {"tcp://h:65536", "h", 0},
        {"tcp://h:12x", "h", 0},
        {"tcp://h:", "h", 0},
        {"tcp://[::1:1883", "", 0},
        {"tcp://[::1]x", "::1", 0},
        {"", "", 1883},
    };
    for (const auto& c : cases) {
        const BrokerEndpoint got = brokerEndpointOf(c.address);
        EXPECT_EQ(got.host, c.host) << c.address;
        EXPECT_EQ(got.port, c.port) << c.address;
    }
}

// One descriptor, closed with the fixture.
struct Fd {
    int fd = -1;
    explicit Fd(int value) : fd(value) {}
    ~Fd() {
        // A failed socket or accept leaves -1 here, which must not be passed to close.
        if (fd >= 0) ::close(fd);
    }
    // A copy would close the same descriptor a second time.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

sockaddr_in loopback(const char* address, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

bool noDelayOf(int fd) {
    int value = 0;
    socklen_t size = sizeof value;
    // A failed query reads as false, the same as an option that is off.
    return ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &size) == 0 && value != 0;
}

// The broker listens on 127.0.0.1:P; another server of the same port number
// on 127.0.0.2, a UDP socket aimed at the broker, and the accepted side of the
// broker connection (its peer is an ephemeral port) are all other sockets.
// Only the connection to the broker's address and port is the broker's.
TEST(BrokerSocket, OnlyTheConnectionToTheBrokersAddressAndPortIsSet) {
    Fd broker(::socket(AF_INET, SOCK_STREAM, 0));
    // Port 0 lets the kernel pick a free one; getsockname below writes it back into address, which
    // the later connects then use.
    sockaddr_in address = loopback("127.0.0.1", 0);
    ASSERT_EQ(::bind(broker.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(broker.fd, 2), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(broker.fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int port = ntohs(address.sin_port);

    Fd other(::socket(AF_INET, SOCK_STREAM, 0));
    // The same port on a second loopback address: matching by port alone would return to_other as
    // well.
    sockaddr_in other_address = loopback("127.0.0.2", port);
    ASSERT_EQ(::bind(other.fd, reinterpret_cast<sockaddr*>(&other_address), sizeof other_address),
              0);
    ASSERT_EQ(::listen(other.fd, 1), 0);

    Fd client(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    Fd accepted(::accept(broker.fd, nullptr, nullptr));
    Fd to_other(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(
        ::connect(to_other.fd, reinterpret_cast<sockaddr*>(&other_address), sizeof other_address),
        0);
    Fd udp(::socket(AF_INET, SOCK_DGRAM, 0));
    // Connecting a datagram socket only records the peer, so this one has the broker's address and
    // port without being TCP.
    ASSERT_EQ(::connect(udp.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    const std::string uri = "tcp://127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(socketsConnectedToBroker(uri), std::vector<int>{client.fd});
    EXPECT_EQ(socketsConnectedToBroker("tcp://localhost:" + std::to_string(port)),
              std::vector<int>{client.fd});
    EXPECT_EQ(setNoDelayToBroker(uri.c_str()), 1);
    EXPECT_TRUE(noDelayOf(client.fd));
    EXPECT_FALSE(noDelayOf(to_other.fd));
    EXPECT_FALSE(noDelayOf(accepted.fd));

    // Port 0 and a null address give -1, distinct from a count of sockets.
    EXPECT_EQ(setNoDelayToBroker("tcp://127.0.0.1:0"), -1);
    EXPECT_EQ(setNoDelayToBroker(nullptr), -1);
}

}  // namespace
