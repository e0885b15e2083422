#include "service_notifier.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// A whole decimal number of an environment variable; nothing when it is not
// set or not a number.
std::optional<std::uint64_t> numberSetting(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr) return std::nullopt;
    const char* end = text + std::strlen(text);
    std::uint64_t value = 0;
    const auto result = std::from_chars(text, end, value);
    if (result.ec != std::errc() || result.ptr != end || result.ptr == text) return std::nullopt;
    return value;
}

}  // namespace

// One state datagram to the service manager's socket, NOTIFY_SOCKET: a path,
// or a name in the abstract namespace after '@'. The protocol is that one
// datagram; libsystemd would cost about 1 MiB of resident memory with its
// own libraries. MSG_DONTWAIT: a blocking send on a full queue would stop
// the main thread (status, watchdog pings, the reaction to SIGTERM) until
// someone reads.
void ServiceNotifier::notify(const std::string& state) {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (path == nullptr || (path[0] != '/' && path[0] != '@')) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(path);
    if (length >= sizeof address.sun_path) return;
    std::memcpy(address.sun_path, path, length);
    if (path[0] == '@') address.sun_path[0] = '\0';
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ++dropped_;
        return;
    }
    const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                                  reinterpret_cast<sockaddr*>(&address),
                                  static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
    if (sent < 0) ++dropped_;
    ::close(fd);
}

ServiceNotifier::ServiceNotifier() {
    // The watchdog is this process's when WATCHDOG_PID is unset or names it.
    const auto pid = numberSetting("WATCHDOG_PID");
    const auto usec = numberSetting("WATCHDOG_USEC");
    if (usec && *usec > 0 && (!pid || *pid == static_cast<std::uint64_t>(::getpid()))) {
        ping_interval_ = std::chrono::milliseconds(*usec / 2000);
    }
}

void ServiceNotifier::ready() {
    notify("READY=1");
}

void ServiceNotifier::status(const std::string& text) {
    notify("STATUS=" + text);
}

void ServiceNotifier::stopping() {
    notify("STOPPING=1");
}

void ServiceNotifier::watchdog() {
    notify("WATCHDOG=1");
}
