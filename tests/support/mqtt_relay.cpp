/*
 * Accepts clients on a loopback port, opens one broker connection for each, and carries bytes both
 * ways as whole MQTT packets, so that a connection can be cut or a SUBSCRIBE answered between two
 * packets. One thread runs the poll loop in run() and owns the links. The test's calls only change
 * settings under settings_mutex_, which the loop and relayPackets() read. A pipe wakes the loop
 * for the settings that cannot wait for traffic. A false from relayPackets() makes run() close
 * both sides of that link.
 */
#include "mqtt_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "process.h"

namespace gwtest {

namespace {

// send() may take only part of the bytes, so it is repeated from where it stopped. MSG_NOSIGNAL
// turns a write to a closed peer into an error return; without it SIGPIPE would end the whole test
// process.
bool sendAll(int fd, const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Takes one whole MQTT packet (fixed header, remaining length, body) off
// the front of `buffer`; false while it is not all there.
bool takePacket(std::string& buffer, std::string& packet) {
    std::size_t length = 0;
    std::size_t at = 1;
    // The remaining length holds 7 bits per byte, lowest first, and the top bit says another byte
    // follows. For 0x82 0x85 0x01, length is 5 + (1 << 7) = 133 and `at` stops at 2, so total is 2
    // + 1 + 133 = 136. The length has at most four bytes, hence the stop at index 4.
    for (std::size_t shift = 0;; shift += 7, ++at) {
        // Nothing has been removed from the buffer yet, so the next call starts over with more
        // bytes.
        if (at >= buffer.size()) return false;
        const auto byte = static_cast<unsigned char>(buffer[at]);
        length |= static_cast<std::size_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0 || at == 4) break;
    }
    const std::size_t total = at + 1 + length;
    if (buffer.size() < total) return false;
    packet = buffer.substr(0, total);
    buffer.erase(0, total);
    return true;
}

// The packet id and the filters of a SUBSCRIBE (each followed by its options
// byte) or an UNSUBSCRIBE packet.
std::pair<int, std::vector<std::string>> filtersOf(const std::string& packet, bool subscribe) {
    // Steps over the length bytes to the packet id. For 82 08 00 0A 00 03 'a' '/' 'b' 01, `at`
    // becomes 2, the id is 10, the filter length at index 4 is 3, and "a/b" is taken. The options
    // byte then moves `at` to 10, the packet's end.
    std::size_t at = 1;
    while (at < packet.size() && (static_cast<unsigned char>(packet[at]) & 0x80) != 0) ++at;
    ++at;
    if (at + 2 > packet.size()) return {};
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(packet[i]); };
    const int id = byte(at) << 8 | byte(at + 1);
    std::vector<std::string> filters;
    for (at += 2; at + 2 <= packet.size();) {
        const std::size_t length = static_cast<std::size_t>(byte(at) << 8 | byte(at + 1));
        // A length that runs past the packet ends the parse, and the filters read before it are
        // kept.
        if (at + 2 + length > packet.size()) break;
        filters.push_back(packet.substr(at + 2, length));
        at += 2 + length + (subscribe ? 1 : 0);
    }
    return {id, filters};
}

}  // namespace

MqttRelay::MqttRelay(int broker_port) : broker_port_(broker_port) {
    listen_fd_ = listenOnFreeLoopbackPort(port_);
    if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("relay: pipe failed");
    }
    // Started last, because run() uses the listening socket and both pipe ends at once.
    thread_ = std::thread([this] { run(); });
}

MqttRelay::~MqttRelay() {
    {
        std::lock_guard<std::mutex> lock(settings_mutex_);
        stop_ = true;
    }
    // The loop polls without a timeout, so it would not see stop_ on an idle relay. The
    // descriptors are closed only after the join, when the thread can no longer use them.
    wake();
    thread_.join();
    for (auto& link : links_) closeLink(link);
    ::close(listen_fd_);
    ::close(wake_pipe_[0]);
    ::close(wake_pipe_[1]);
}

std::string MqttRelay::uri() const {
    return "tcp://127.0.0.1:" + std::to_string(port_);
}

void MqttRelay::cutAfterConnack(int times) {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    // Replaces whatever was left of an earlier request; the counts do not add up.
    cut_after_connack_ = times;
}

void MqttRelay::cutAtSubscribe(const std::string& filter) {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    // Each call adds one single-use entry, so the same filter added twice cuts two connections.
    cut_at_subscribe_.push_back(filter);
}

void MqttRelay::cutAll() {
    {
        std::lock_guard<std::mutex> lock(settings_mutex_);
        // The relay thread closes the links at the start of its next round, so they may still be
        // open when this returns.
        cut_all_ = true;
    }
    wake();
}

void MqttRelay::refuseConnections(bool refuse) {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    // Read when a connection is accepted. Links that already exist go on, and no wake-up is
    // needed.
    refuse_ = refuse;
}

void MqttRelay::refuseFilter(const std::string& filter, int times) {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    refuse_filters_.emplace_back(filter, times);
}

std::vector<std::string> MqttRelay::unsubscribed() const {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    return unsubscribed_;
}

int MqttRelay::connections() const {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    return connections_;
}

void MqttRelay::wake() {
    const char byte = 1;
    // The result can be ignored: the pipe does not block, and if it is full the loop already has
    // something to read and will wake.
    [[maybe_unused]] const ssize_t n = ::write(wake_pipe_[1], &byte, 1);
}

void MqttRelay::closeLink(Link& link) {
    if (link.client >= 0) ::close(link.client);
    if (link.broker >= 0) ::close(link.broker);
    // With both set to -1, closing the link again does nothing, and a descriptor number reused
    // elsewhere is not closed by mistake.
    link.client = link.broker = -1;
}

bool MqttRelay::relayPackets(Link& link, bool from_client) {
    std::string& pending = from_client ? link.from_client : link.from_broker;
    std::string packet;
    while (takePacket(pending, packet)) {
        const auto type = static_cast<unsigned char>(packet[0]) >> 4;
        if (from_client && type == 8) {  // SUBSCRIBE
            std::lock_guard<std::mutex> lock(settings_mutex_);
            for (auto it = cut_at_subscribe_.begin(); it != cut_at_subscribe_.end(); ++it) {
                // Searches the raw bytes, so part of a filter matches too: "a/b" also matches
                // "x/a/b/c". Refusals below compare whole filters instead.
                if (packet.find(*it) == std::string::npos) continue;
                cut_at_subscribe_.erase(it);
                return false;
            }
            const auto [id, filters] = filtersOf(packet, true);
            bool refuse = false;
            // Bound by reference so that the decrement stays in the list. One packet uses up a
            // count of each entry it matches, and entries at 0 stay but are skipped.
            for (auto& [filter, times] : refuse_filters_) {
                if (times <= 0 ||
                    std::find(filters.begin(), filters.end(), filter) == filters.end())
                    continue;
                --times;
                refuse = true;
            }
            if (refuse) {
                // Answered here, every filter refused; the broker never hears of it.
                std::string suback = {'\x90', static_cast<char>(2 + filters.size()),
                                      static_cast<char>(id >> 8), static_cast<char>(id & 0xFF)};
                suback.append(filters.size(), '\x80');
                if (!sendAll(link.client, suback)) return false;
                continue;
            }
        }
        if (from_client && type == 10) {  // UNSUBSCRIBE
            const auto filters = filtersOf(packet, false).second;
            std::lock_guard<std::mutex> lock(settings_mutex_);
            unsubscribed_.insert(unsubscribed_.end(), filters.begin(), filters.end());
        }
        // Forwarding comes before the CONNACK check, so the client has been sent its CONNACK when
        // the link is cut.
        if (!sendAll(from_client ? link.broker : link.client, packet)) return false;
        if (!from_client && type == 2 && !link.connack_seen) {  // CONNACK
            link.connack_seen = true;
            std::lock_guard<std::mutex> lock(settings_mutex_);
            if (cut_after_connack_ > 0) {
                --cut_after_connack_;
                return false;
            }
        }
    }
    return true;
}

void MqttRelay::run() {
    std::vector<pollfd> fds;
    char buffer[65536];
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(settings_mutex_);
            if (stop_) return;
            if (cut_all_) {
                for (auto& link : links_) closeLink(link);
                links_.clear();
                cut_all_ = false;
            }
        }
        fds.clear();
        // The order is fixed: the pipe at 0, the listener at 1, then two entries per link. Link 1,
        // for instance, has its client at 4 and its broker at 5.
        fds.push_back({wake_pipe_[0], POLLIN, 0});
        fds.push_back({listen_fd_, POLLIN, 0});
        for (const auto& link : links_) {
            fds.push_back({link.client, POLLIN, 0});
            fds.push_back({link.broker, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents != 0) {
            // Empties the pipe, however many wake-ups piled up; otherwise poll() would return at
            // once in every round.
            while (::read(wake_pipe_[0], buffer, sizeof buffer) > 0) {
            }
        }
        // Links first: their poll entries follow the two fixed ones in order.
        std::vector<Link> kept;
        for (std::size_t i = 0; i < links_.size(); ++i) {
            Link& link = links_[i];
            bool alive = true;
            for (const bool from_client : {true, false}) {
                const pollfd& p = fds[2 + 2 * i + (from_client ? 0 : 1)];
                // Hang-ups and errors count as well as data; the read below then reports them as 0
                // or -1. Once one side has failed, the other is not read.
                if (!alive || p.revents == 0) continue;
                const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
                if (n <= 0) {
                    alive = false;
                    continue;
                }
                (from_client ? link.from_client : link.from_broker)
                    .append(buffer, static_cast<std::size_t>(n));
                alive = relayPackets(link, from_client);
            }
            if (alive) {
                kept.push_back(std::move(link));
            } else {
                closeLink(link);
            }
        }
        // New links are added only after this, since they have no poll entry in this round and the
        // assignment would drop them.
        links_ = std::move(kept);
        if (fds[1].revents != 0) {
            const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            bool refuse = false;
            {
                std::lock_guard<std::mutex> lock(settings_mutex_);
                refuse = refuse_;
            }
            // A refused client has already been accepted, so it sees its connection open and then
            // close. A broker that cannot be reached looks the same to it.
            const int broker = refuse ? -1 : connectLoopback(broker_port_);
            if (broker < 0) {
                ::close(client);
                continue;
            }
            Link link;
            link.client = client;
            link.broker = broker;
            links_.push_back(std::move(link));
            std::lock_guard<std::mutex> lock(settings_mutex_);
            ++connections_;
        }
    }
}

}  // namespace gwtest
