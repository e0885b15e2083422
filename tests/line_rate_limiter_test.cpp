#include "line_rate_limiter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(LineRateLimiterTest, PastTheLimitLinesAreCountedAndSummarisedOnceASecond) {
    LineRateLimiter limiter;
    const Clock::time_point t0 = Clock::now();
    int written = 0;
    for (int i = 0; i < 50; ++i)
        written += limiter.admit(LogPriority::error, "坏消息", t0 + 10ms * i);
    EXPECT_EQ(written, 20);
    EXPECT_TRUE(limiter.holding());
    // Another kind is not held back by the first.
    EXPECT_TRUE(limiter.admit(LogPriority::info, "收到", t0 + 100ms));
    EXPECT_TRUE(limiter.due(t0 + 999ms).empty()) << "the second has not ended";

    const auto summaries = limiter.due(t0 + 1s);
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].priority, LogPriority::error);
    EXPECT_EQ(summaries[0].text, "日志限流：过去1秒内另有 30 行同类日志未写出: 坏消息");
    EXPECT_TRUE(limiter.due(t0 + 2s).empty()) << "each summary once";
    EXPECT_FALSE(limiter.holding());

    // A new second writes again; a summary still open when the next line of
    // its kind starts a new second is given once too, and at exit the rest.
    for (int i = 0; i < 25; ++i)
        EXPECT_EQ(limiter.admit(LogPriority::error, "坏消息", t0 + 3s), i < 20);
    EXPECT_TRUE(limiter.admit(LogPriority::error, "坏消息", t0 + 4s));
    for (int i = 0; i < 22; ++i) limiter.admit(LogPriority::error, "坏消息", t0 + 4s);
    const auto next = limiter.due(t0 + 4s);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].text, "日志限流：过去1秒内另有 5 行同类日志未写出: 坏消息");
    const auto rest = limiter.all();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].text, "日志限流：过去1秒内另有 3 行同类日志未写出: 坏消息");
}

}  // namespace
