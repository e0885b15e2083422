// When to close and when to reopen the serial link. When the reader has
// ended because the device went away, the port is closed at once (a
// descriptor kept open on a pulled USB adapter makes the kernel give the
// adapter a new name when it comes back), the cache keeps answering
// requests, and the same path is tried again every kRetry. A pure class over
// given times; the gateway's main loop carries out what it says.
//
// Threads: none of its own; the main thread only.
#pragma once

#include <chrono>

class SerialLinkSupervisor {
  public:
    using Time = std::chrono::steady_clock::time_point;
    enum class Action { kNone, kClose, kTryOpen };
    static constexpr std::chrono::seconds kRetry{3};

    // `listener_ended`: the reader thread has ended.
    Action step(bool listener_ended, Time now);
    // A kTryOpen found the device and started it.
    void opened() { up_ = true; }
    bool up() const { return up_; }

  private:
    bool up_ = true;
    Time next_try_{};
};
