/* TCP_NODELAY on a broker connection's socket.
 *
 * For each QoS 1 message it receives, the MQTT C library writes the PUBACK
 * first; with Nagle's algorithm a small report written right after it waits
 * in the kernel until the broker acknowledges the PUBACK, milliseconds on a
 * quiet line. The library never sets TCP_NODELAY and gives no access to its
 * socket, so the socket is found among this process's descriptors by its
 * peer: a connected TCP socket whose peer address and port are the broker's
 * (its host resolved as the library resolves it). Call it on each connected
 * event, when that socket is the connection's own; no descriptor number is
 * kept. Another connection of the same process to the same broker endpoint
 * would get the option too: the peer is all that tells connections apart.
 *
 * C linkage: the benchmark programs in C use it as the gateway does.
 * Threads: any thread; it touches no shared state of its own.
 */
#ifndef GW_BROKER_SOCKET_H
#define GW_BROKER_SOCKET_H

#ifdef __cplusplus
extern "C" {
#endif

/* Sets TCP_NODELAY on every connected TCP socket of this process whose peer
 * is the broker of `broker_address` ("tcp://host:port", "ssl://[::1]:8883",
 * "ws://host/mqtt"; without a port, the scheme's usual one). Returns on how
 * many sockets it was set; -1 when the address names no usable port. */
int setNoDelayToBroker(const char* broker_address);

#ifdef __cplusplus
}

#include <string>
#include <vector>

// The host and TCP port of a broker address: the host without brackets, the
// number after it or, without one, the scheme's usual port (1883 plain, 8883
// TLS, 80 ws://, 443 wss://). port is 0 when it is not a number from 1 to
// 65535.
struct BrokerEndpoint {
    std::string host;
    int port = 0;
};
BrokerEndpoint brokerEndpointOf(const std::string& broker_address);

// The descriptors, at this moment, of this process's connected TCP sockets
// whose peer is the broker of `broker_address`. Use them at once: they belong
// to the MQTT library and may be closed and reused at any time.
std::vector<int> socketsConnectedToBroker(const std::string& broker_address);
#endif

#endif
