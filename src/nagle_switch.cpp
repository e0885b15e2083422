/*
 * Finds this process's sockets by peer port, sets TCP_NODELAY on them, and decides from message
 * timing whether the option should be on. The decision object touches no socket: a caller has to
 * pass its answer to setNoDelay().
 */
#include "nagle_switch.h"

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <charconv>
#include <string>

std::vector<int> socketsConnectedToPort(int peer_port) {
    std::vector<int> sockets;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return sockets;
    while (const dirent* entry = ::readdir(dir)) {
        int fd = -1;
        const char* name = entry->d_name;
        const char* name_end = name + std::char_traits<char>::length(name);
        const auto result = std::from_chars(name, name_end, fd);
        // The whole name must be a number: "12" gives descriptor 12, while "." and ".." are
        // skipped. The directory's own descriptor is left out too.
        if (result.ec != std::errc() || result.ptr != name_end || fd == ::dirfd(dir)) continue;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        // Fails for sockets without a peer, such as listening ones.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
        int port = 0;
        if (peer.ss_family == AF_INET) {
            port = ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
        } else if (peer.ss_family == AF_INET6) {
            port = ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
        }
        if (port != 0 && port == peer_port) sockets.push_back(fd);
    }
    ::closedir(dir);
    return sockets;
}

int setNoDelay(const std::vector<int>& sockets, bool no_delay) {
    const int value = no_delay ? 1 : 0;
    int changed = 0;
    for (const int fd : sockets) {
        if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) == 0) ++changed;
    }
    return changed;
}

// A busy count switches no-delay off at once, even mid-window; it returns only after a gap or a
// finished quiet window. Counts between the two limits keep the current state, which prevents
// flapping.
bool NagleSwitch::onMessage(Clock::time_point now) {
    if (!started_ || now - last_message_ >= kGap) {
        started_ = true;
        no_delay_ = true;
        window_start_ = now;
        window_messages_ = 0;
    } else if (now - window_start_ >= kWindow) {
        if (window_messages_ < kQuietMessages) no_delay_ = true;
        window_start_ = now;
        window_messages_ = 0;
    }
    last_message_ = now;
    if (++window_messages_ >= kBusyMessages) no_delay_ = false;
    return no_delay_;
}

void NagleSwitch::reset() {
    // Enough to make the next message restart the window, so the old time points need no clearing.
    started_ = false;
    no_delay_ = true;
    window_messages_ = 0;
}
