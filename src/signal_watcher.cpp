#include "signal_watcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>

namespace {

// The pipe's descriptors are plain ints so that the signal handler can use
// them without touching any object. -1 while no watcher exists.
int g_wake_read_fd = -1;
volatile sig_atomic_t g_wake_write_fd = -1;

// A byte value that means "stop watching" rather than a signal.
constexpr unsigned char kQuit = 0xFF;

}  // namespace

SignalWatcher::SignalWatcher(Callback on_signal) : on_signal_(std::move(on_signal)) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    g_wake_read_fd = fds[0];
    g_wake_write_fd = fds[1];
    thread_ = std::thread(&SignalWatcher::run, this);
}

SignalWatcher::~SignalWatcher() {
    if (thread_.get_id() == std::this_thread::get_id()) {
        // The callback is ending the process from the watcher thread.
        thread_.detach();
        return;
    }
    const unsigned char quit = kQuit;
    ssize_t written;
    do {
        written = ::write(g_wake_write_fd, &quit, 1);
    } while (written < 0 && errno == EINTR);
    if (thread_.joinable()) thread_.join();
    ::close(g_wake_read_fd);
    ::close(g_wake_write_fd);
    g_wake_read_fd = -1;
    g_wake_write_fd = -1;
}

void SignalWatcher::notifyFromHandler(int signum) noexcept {
    const int saved_errno = errno;
    const int fd = g_wake_write_fd;
    if (fd >= 0) {
        const auto byte = static_cast<unsigned char>(signum & 0x7F);
        [[maybe_unused]] ssize_t ignored = ::write(fd, &byte, 1);
    }
    errno = saved_errno;
}

void SignalWatcher::run() {
    for (;;) {
        unsigned char byte = 0;
        const ssize_t n = ::read(g_wake_read_fd, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || byte == kQuit) return;
        if (on_signal_) on_signal_(byte);
    }
}
