// Waiting for a condition with a deadline, for tests that watch other threads
// or processes. Polls every few milliseconds; never a fixed sleep.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace gwtest {

// Returns true as soon as `pred` holds, false when `timeout` passes first.
inline bool waitFor(const std::function<bool()>& pred,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace gwtest
