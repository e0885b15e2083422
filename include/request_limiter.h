// A token bucket for the position requests of one device: `rate` requests a
// second on average, in bursts of up to twice the rate; rate 0 never refuses.
// A new bucket is full. It counts what it refuses, and says how many were
// refused since its last line at most once a second, so that a flood of
// requests costs one log line a second.
//
// Times come from the caller (steady clock), so the policy is tested with
// given times. The level is kept in whole units of 1/1e9 of a request, which
// `rate` units a nanosecond refill exactly: no rounding drift however long
// it runs.
//
// Threads: none of its own and no lock; one thread at a time (the owner's).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

class RequestLimiter {
  public:
    static constexpr std::uint32_t kMaxRate = 1'000'000;

    // rate: requests per second, 0 (no limit) to kMaxRate; above that
    // std::invalid_argument.
    explicit RequestLimiter(std::uint32_t rate);

    // One request at `now`: true when it may be answered, false when it is
    // refused (and counted). A time before an earlier one refills nothing.
    bool take(std::chrono::steady_clock::time_point now);

    // How many requests were refused since the last line, when a line is
    // due at `now`: some were refused, and a second has passed since the last
    // line (or there was none, or `now` is before it). 0 when no line is due;
    // the count then waits for a later call. Call it after each take.
    std::uint64_t refusedToReport(std::chrono::steady_clock::time_point now);

    std::uint64_t refusedTotal() const { return refused_total_; }
    std::uint32_t rate() const { return rate_; }

  private:
    void refill(std::chrono::steady_clock::time_point now);

    std::uint32_t rate_;
    std::int64_t capacity_;  // units: twice the rate, in requests of 1e9 units
    std::int64_t level_;
    std::optional<std::chrono::steady_clock::time_point> refilled_at_;
    std::uint64_t refused_total_ = 0;
    std::uint64_t refused_unreported_ = 0;
    std::optional<std::chrono::steady_clock::time_point> reported_at_;
};
