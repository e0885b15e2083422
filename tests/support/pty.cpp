#include "pty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace gwtest {

Pty::Pty() {
    // posix_openpt rather than openpty: this directory's pty.h shadows <pty.h>.
    // Close-on-exec: a child (a gateway under test) must not hold the master,
    // or it would never see the line hang up when the test closes its side.
    master_fd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128] = {};
    if (master_fd_ < 0 || ::grantpt(master_fd_) != 0 || ::unlockpt(master_fd_) != 0 ||
        ::ptsname_r(master_fd_, name, sizeof name) != 0) {
        const std::string reason = std::strerror(errno);
        closeMaster();
        throw std::runtime_error("no pseudo-terminal: " + reason);
    }
    slave_path_ = name;
    slave_fd_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_fd_ < 0) {
        const std::string reason = std::strerror(errno);
        closeMaster();
        throw std::runtime_error("cannot open " + slave_path_ + ": " + reason);
    }
}

Pty::~Pty() {
    closeMaster();
    closeSlave();
}

bool Pty::write(const std::vector<uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(master_fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::vector<uint8_t> Pty::read(std::size_t count, std::chrono::milliseconds timeout) {
    std::vector<uint8_t> got;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (got.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{master_fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || (p.revents & POLLIN) == 0) break;
        uint8_t chunk[256];
        const std::size_t want = std::min(sizeof chunk, count - got.size());
        const ssize_t n = ::read(master_fd_, chunk, want);
        if (n <= 0) break;
        got.insert(got.end(), chunk, chunk + n);
    }
    return got;
}

void Pty::closeMaster() {
    if (master_fd_ >= 0) ::close(master_fd_);
    master_fd_ = -1;
}

void Pty::closeSlave() {
    if (slave_fd_ >= 0) ::close(slave_fd_);
    slave_fd_ = -1;
}

std::string hexBytes(const std::vector<uint8_t>& bytes) {
    std::string out;
    char piece[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(piece, sizeof piece, "%02X", bytes[i]);
        if (i) out += ' ';
        out += piece;
    }
    return out;
}

}  // namespace gwtest
