// A pseudo-terminal (openpty pair) for tests that stand in for a serial device: the code
// under test opens slavePath() like a device node, the test talks to the
// master side.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace gwtest {

// Owns both descriptors of one openpty pair. The slave descriptor is kept
// open (so the master never sees a hang-up while the code under test closes
// and reopens the path) until closeSlave(). Closing the master hangs the line
// up for every opener of the slave. Non-copyable; used from one thread.
class Pty {
  public:
    // Throws std::runtime_error when no pseudo-terminal can be made.
    Pty();
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    const std::string& slavePath() const { return slave_path_; }
    int masterFd() const { return master_fd_; }
    int slaveFd() const { return slave_fd_; }

    // Writes all of `bytes` to the master side; false on a write error.
    bool write(const std::vector<uint8_t>& bytes);
    // Reads from the master side until `count` bytes have come or `timeout`
    // has passed; returns what came (possibly fewer bytes).
    std::vector<uint8_t> read(std::size_t count, std::chrono::milliseconds timeout);

    void closeMaster();
    void closeSlave();

  private:
    int master_fd_ = -1;
    int slave_fd_ = -1;
    std::string slave_path_;
};

// "01 10 00 3B" style text of `bytes`, for failure messages.
std::string hexBytes(const std::vector<uint8_t>& bytes);

}  // namespace gwtest
