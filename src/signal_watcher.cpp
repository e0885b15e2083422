#include "signal_watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <stdexcept>

namespace {

// Plain values the signal handler may touch: the pipe's write end (-1 while
// no watcher exists), the first stop signal's number (0 while none came) and
// whether a SIGHUP came since the main thread last looked.
std::atomic<int> g_wake_write_fd{-1};
std::atomic<int> g_received_signal{0};
std::atomic<bool> g_reload_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "used from a signal handler");
static_assert(std::atomic<int>::is_always_lock_free, "used from a signal handler");

}  // namespace

SignalWatcher::SignalWatcher() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
    read_fd_ = fds[0];
    g_wake_write_fd = fds[1];
}

SignalWatcher::~SignalWatcher() {
    const int write_fd = g_wake_write_fd.exchange(-1);
    ::close(read_fd_);
    if (write_fd >= 0) ::close(write_fd);
}

std::optional<int> SignalWatcher::received() {
    const int signum = g_received_signal.load();
    if (signum == 0) return std::nullopt;
    return signum;
}

bool SignalWatcher::takeReload() {
    return g_reload_requested.exchange(false);
}

std::optional<int> SignalWatcher::wait(std::chrono::milliseconds timeout) {
    if (received()) return received();
    pollfd pfd{read_fd_, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
    if (ready > 0) {
        unsigned char drain[16];
        while (::read(read_fd_, drain, sizeof drain) > 0) {
        }
    }
    return received();
}

void SignalWatcher::notifyFromHandler(int signum) noexcept {
    const int saved_errno = errno;
    if (signum == SIGHUP) {
        g_reload_requested.store(true);
    } else {
        int none = 0;
        g_received_signal.compare_exchange_strong(none, signum);
    }
    const int fd = g_wake_write_fd.load();
    if (fd >= 0) {
        const unsigned char byte = 1;
        [[maybe_unused]] ssize_t ignored = ::write(fd, &byte, 1);
    }
    errno = saved_errno;
}
