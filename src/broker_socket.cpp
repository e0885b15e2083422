#include "broker_socket.h"

#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <charconv>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

// Address and port of two socket addresses alike (IPv4 or IPv6).
bool sameEndpoint(const sockaddr_storage& a, const sockaddr* b) {
    if (a.ss_family != b->sa_family) return false;
    if (a.ss_family == AF_INET) {
        const auto& x = reinterpret_cast<const sockaddr_in&>(a);
        const auto* y = reinterpret_cast<const sockaddr_in*>(b);
        return x.sin_port == y->sin_port && x.sin_addr.s_addr == y->sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
        const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
        const auto* y = reinterpret_cast<const sockaddr_in6*>(b);
        return x.sin6_port == y->sin6_port &&
               std::memcmp(&x.sin6_addr, &y->sin6_addr, sizeof x.sin6_addr) == 0;
    }
    return false;
}

// Owns the result of getaddrinfo.
class ResolvedAddresses {
  public:
    ResolvedAddresses(const std::string& host, int port) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list_) != 0) {
            list_ = nullptr;
        }
    }
    ~ResolvedAddresses() {
        if (list_ != nullptr) ::freeaddrinfo(list_);
    }
    ResolvedAddresses(const ResolvedAddresses&) = delete;
    ResolvedAddresses& operator=(const ResolvedAddresses&) = delete;

    bool contains(const sockaddr_storage& peer) const {
        for (const addrinfo* a = list_; a != nullptr; a = a->ai_next) {
            if (sameEndpoint(peer, a->ai_addr)) return true;
        }
        return false;
    }
    bool empty() const { return list_ == nullptr; }

  private:
    addrinfo* list_ = nullptr;
};

bool isTcpSocket(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    int protocol = 0;
    socklen_t length = sizeof protocol;
    return ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &length) == 0 &&
           protocol == IPPROTO_TCP;
}

}  // namespace

BrokerEndpoint brokerEndpointOf(const std::string& broker_address) {
    std::string_view rest(broker_address);
    std::string_view scheme;
    const std::size_t scheme_end = rest.find("://");
    if (scheme_end != std::string_view::npos) {
        scheme = rest.substr(0, scheme_end);
        rest.remove_prefix(scheme_end + 3);
    }
    rest = rest.substr(0, rest.find('/'));
    BrokerEndpoint endpoint;
    std::string_view after_host = rest;
    // An IPv6 host is bracketed: the port colon comes after the bracket.
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) return endpoint;
        endpoint.host = std::string(rest.substr(1, close - 1));
        after_host = rest.substr(close + 1);
    } else {
        endpoint.host = std::string(rest.substr(0, rest.find(':')));
        after_host = rest.substr(endpoint.host.size());
    }
    if (after_host.empty()) {
        if (scheme == "ssl" || scheme == "mqtts") {
            endpoint.port = 8883;
        } else if (scheme == "ws") {
            endpoint.port = 80;
        } else if (scheme == "wss") {
            endpoint.port = 443;
        } else {
            endpoint.port = 1883;
        }
        return endpoint;
    }
    if (after_host.front() != ':') return endpoint;
    const std::string_view digits = after_host.substr(1);
    int port = 0;
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (result.ec == std::errc() && result.ptr == digits.data() + digits.size() && port >= 1 &&
        port <= 65535) {
        endpoint.port = port;
    }
    return endpoint;
}

std::vector<int> socketsConnectedToBroker(const std::string& broker_address) {
    std::vector<int> sockets;
    const BrokerEndpoint endpoint = brokerEndpointOf(broker_address);
    if (endpoint.host.empty() || endpoint.port == 0) return sockets;
    const ResolvedAddresses broker(endpoint.host, endpoint.port);
    DIR* dir = broker.empty() ? nullptr : ::opendir("/proc/self/fd");
    if (dir == nullptr) return sockets;
    while (const dirent* entry = ::readdir(dir)) {
        int fd = -1;
        const char* name = entry->d_name;
        const char* name_end = name + std::strlen(name);
        const auto result = std::from_chars(name, name_end, fd);
        if (result.ec != std::errc() || result.ptr != name_end || fd == ::dirfd(dir)) continue;
        if (!isTcpSocket(fd)) continue;
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
        if (broker.contains(peer)) sockets.push_back(fd);
    }
    ::closedir(dir);
    return sockets;
}

extern "C" int setNoDelayToBroker(const char* broker_address) {
    if (broker_address == nullptr || brokerEndpointOf(broker_address).port == 0) return -1;
    int changed = 0;
    for (const int fd : socketsConnectedToBroker(broker_address)) {
        const int one = 1;
        if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0) ++changed;
    }
    return changed;
}
