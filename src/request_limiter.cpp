/*
 * A token bucket in whole numbers: a request costs kUnitsPerRequest and each nanosecond adds rate_
 * units, so no fraction is lost. It starts full with two seconds' worth, so rate 5 lets 10
 * requests through at once.
 */
#include "request_limiter.h"

#include <stdexcept>
#include <string>

namespace {
constexpr std::int64_t kUnitsPerRequest = 1'000'000'000;
}  // namespace

RequestLimiter::RequestLimiter(std::uint32_t rate)
    : rate_(rate), capacity_(2 * std::int64_t{rate} * kUnitsPerRequest), level_(capacity_) {
    // The capacity is computed before this check, but even the largest uint32_t gives about
    // 8.6e18, which fits int64_t.
    if (rate > kMaxRate) {
        throw std::invalid_argument("request rate " + std::to_string(rate) + " is over " +
                                    std::to_string(kMaxRate) + " per second");
    }
}

void RequestLimiter::refill(std::chrono::steady_clock::time_point now) {
    if (!refilled_at_) {
        refilled_at_ = now;
        return;
    }
    if (now <= *refilled_at_) return;
    const std::int64_t elapsed_ns = std::chrono::nanoseconds(now - *refilled_at_).count();
    refilled_at_ = now;
    // The time to fill what is missing, rounded up; past it the bucket is
    // full, and below it elapsed_ns * rate_ is at most the capacity.
    const std::int64_t missing = capacity_ - level_;
    // With 10 units missing at rate 3 the limit is 4 ns; 3 ns adds 9. Comparing first keeps the
    // product from overflowing after a long idle time.
    if (elapsed_ns >= (missing + rate_ - 1) / rate_) {
        level_ = capacity_;
    } else {
        level_ += elapsed_ns * rate_;
    }
}

bool RequestLimiter::take(std::chrono::steady_clock::time_point now) {
    // Zero means no limit, and must not reach the division in refill().
    if (rate_ == 0) return true;
    refill(now);
    if (level_ >= kUnitsPerRequest) {
        level_ -= kUnitsPerRequest;
        return true;
    }
    ++refused_total_;
    ++refused_unreported_;
    return false;
}

std::uint64_t RequestLimiter::refusedToReport(std::chrono::steady_clock::time_point now) {
    if (refused_unreported_ == 0) return 0;
    if (reported_at_ && now >= *reported_at_ && now - *reported_at_ < std::chrono::seconds(1)) {
        return 0;
    }
    reported_at_ = now;
    const std::uint64_t refused = refused_unreported_;
    refused_unreported_ = 0;
    return refused;
}
