// Counts lines of one kind per second, for the lines remote senders cause.
// Pure bookkeeping over the times it is given, so that it is tested with
// made-up times.
//
// Threads: any thread; kinds_mutex_ alone, never held across a call out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log_line.h"

class LineRateLimiter {
  public:
    static constexpr unsigned kLinesPerWindow = 20;
    static constexpr std::chrono::seconds kWindow{1};

    struct Summary {
        LogPriority priority;
        std::string text;
    };

    // True when a line of `kind` at `now` is to be written; false when it is
    // counted instead.
    bool admit(LogPriority priority, std::string_view kind,
               std::chrono::steady_clock::time_point now);
    // The summary lines of the kinds whose second has ended by `now` with
    // lines counted; each is given once.
    std::vector<Summary> due(std::chrono::steady_clock::time_point now);
    // Every summary still open, whether its second has ended or not (exit).
    std::vector<Summary> all();
    // True while some kind has lines counted and not yet summarised (a
    // cheap check for every line).
    bool holding() const { return holding_.load(std::memory_order_relaxed); }

  private:
    struct Kind {
        std::string head;
        LogPriority priority;
        std::chrono::steady_clock::time_point window_start;
        unsigned written;
        std::uint64_t held;
    };
    static Summary summaryOf(Kind& kind);

    std::mutex kinds_mutex_;
    std::vector<Kind> kinds_;           // guarded by kinds_mutex_; a handful of kinds
    std::vector<Summary> ready_;        // guarded by kinds_mutex_: ended seconds not yet given
    std::atomic<bool> holding_{false};  // written under kinds_mutex_
};
