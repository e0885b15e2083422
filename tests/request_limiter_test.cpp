#include "request_limiter.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using std::chrono::microseconds;
using Steady = std::chrono::steady_clock;

Steady::time_point at(std::int64_t us) {
    return Steady::time_point(microseconds(us));
}

// One step: a request (kTake) or a look for a line (kReport) at a time in
// microseconds, with what it must give: 1/0 for allowed/refused, or the
// count of the line (0: no line).
enum class Op { kTake, kReport };
struct Step {
    std::int64_t at_us;
    Op op;
    std::uint64_t expect;
};

void run(RequestLimiter& limiter, const std::vector<Step>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        const std::uint64_t got = s.op == Op::kTake ? (limiter.take(at(s.at_us)) ? 1 : 0)
                                                    : limiter.refusedToReport(at(s.at_us));
        EXPECT_EQ(got, s.expect) << "step " << i << (s.op == Op::kTake ? " take" : " report")
                                 << " at " << s.at_us << " us";
    }
}

constexpr Op T = Op::kTake;
constexpr Op R = Op::kReport;

TEST(RequestLimiter, BurstRefillAndLines) {
    RequestLimiter limiter(2);  // bursts of 4, one request back every 500 ms
    // clang-format off
    run(limiter, {
        {0, T, 1}, {0, T, 1}, {0, T, 1}, {0, T, 1},  // full at first
        {0, R, 0},                                   // nothing refused yet
        {0, T, 0}, {0, R, 1},                        // the first line at once
        {0, T, 0}, {0, R, 0},                        // then a second apart
        {250'000, T, 0},                             // half a request back
        {500'000, T, 1},                             // one back
        {500'001, T, 0}, {999'999, R, 0},            // the line waits
        {1'000'000, R, 3},                           // three since the last line
        {1'000'000, R, 0},                           // and they were said
        {1'250'000, T, 1},                           // 1.5 back since 0.5 s
        {1'250'000, T, 0},                           // 0.5 left
        {1'500'000, T, 1},
        {11'000'000, T, 1}, {11'000'000, T, 1},      // long idle: full again,
        {11'000'000, T, 1}, {11'000'000, T, 1},
        {11'000'000, T, 0}, {11'000'000, R, 2},      // and no more than full
    });
    // clang-format on
    EXPECT_EQ(limiter.refusedTotal(), 6u);
}

TEST(RequestLimiter, TimeBeforeAnEarlierTakeRefillsNothing) {
    RequestLimiter limiter(1);
    run(limiter, {
                     {5'000'000, T, 1},
                     {5'000'000, T, 1},
                     {5'000'000, T, 0},
                     {1'000'000, T, 0},  // earlier: nothing back
                     {5'999'999, T, 0},  // counted from 5 s, not from 1 s
                     {6'000'000, T, 1},
                     {6'000'000, R, 3},
                     {2'000'000, T, 0},
                     {2'000'000, R, 1},  // a line due when time went back
                 });
}

TEST(RequestLimiter, RateZeroNeverRefuses) {
    RequestLimiter limiter(0);
    for (int i = 0; i < 100'000; ++i) ASSERT_TRUE(limiter.take(at(0)));
    EXPECT_EQ(limiter.refusedToReport(at(0)), 0u);
    EXPECT_EQ(limiter.refusedTotal(), 0u);
}

// A flood of 2,000 requests a second for 5 s at rate 20: the burst of 40 and
// 20 a second over the 4.9995 s from the first request to the last, 139.99
// requests' worth, so 139; one line a second at most, and the lines and what
// is left to say add up to every refusal.
TEST(RequestLimiter, FloodGetsRateTimesDurationPlusBurst) {
    RequestLimiter limiter(20);
    std::uint64_t allowed = 0;
    std::uint64_t lines = 0;
    std::uint64_t said = 0;
    for (std::int64_t i = 0; i < 10'000; ++i) {
        if (limiter.take(at(i * 500))) ++allowed;
        if (const std::uint64_t n = limiter.refusedToReport(at(i * 500))) {
            ++lines;
            said += n;
        }
    }
    EXPECT_EQ(allowed, 139u);
    EXPECT_EQ(limiter.refusedTotal(), 10'000u - allowed);
    EXPECT_EQ(lines, 5u) << "at 0.02 s, then 1.02, 2.02, 3.02 and 4.02 s";
    EXPECT_EQ(said + limiter.refusedToReport(at(6'000'000)), limiter.refusedTotal());
}

// At the largest rate and after a year idle, the level neither overflows
// nor fills beyond the burst.
TEST(RequestLimiter, LargestRateAfterAYearIdle) {
    RequestLimiter limiter(RequestLimiter::kMaxRate);
    ASSERT_TRUE(limiter.take(at(0)));
    const auto year = at(std::int64_t{365} * 24 * 3600 * 1'000'000);
    std::uint64_t allowed = 0;
    while (limiter.take(year)) ++allowed;
    EXPECT_EQ(allowed, 2u * RequestLimiter::kMaxRate);
}

TEST(RequestLimiter, RateOverTheLimitIsRefused) {
    EXPECT_NO_THROW(RequestLimiter(RequestLimiter::kMaxRate));
    EXPECT_THROW(RequestLimiter(RequestLimiter::kMaxRate + 1), std::invalid_argument);
}

}  // namespace
