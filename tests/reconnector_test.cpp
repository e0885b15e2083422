#include "reconnector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "wait_for.h"

namespace {

using namespace std::chrono_literals;

// Half to all of a back-off doubling from 1 s to a cap of 4 s.
TEST(ReconnectDelay, RandomPartOfACappedDoublingBackOff) {
    struct Case {
        int attempt;
        double unit;
        long long ms;
    };
    const Case cases[] = {{0, 0.0, 500},  {0, 0.999, 999}, {0, 1.0, 1000}, {1, 0.0, 1000},
                          {1, 0.5, 1500}, {2, 0.0, 2000},  {2, 1.0, 4000}, {3, 0.0, 2000},
                          {3, 1.0, 4000}, {40, 0.5, 3000}, {0, -1.0, 500}, {0, 7.0, 1000}};
    for (const auto& c : cases) {
        EXPECT_EQ(reconnectDelay(c.attempt, c.unit).count(), c.ms) << c.attempt << " " << c.unit;
    }
}

// Attempts run only while the connection is kept, one after another until
// one succeeds; a loss while kept starts them again.
TEST(Reconnector, AttemptsUntilOneSucceedsOnlyWhileKept) {
    std::atomic<int> attempts{0};
    std::atomic<int> fail_first{2};
    Reconnector r([&] { return ++attempts > fail_first; }, nullptr);
    r.connectionLost(1h);  // not kept yet: nothing happens until keepConnected
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(attempts, 0);
    r.keepConnected();
    ASSERT_TRUE(gwtest::waitFor([&] { return attempts == 3; }, 30s));
    fail_first = 1000;
    r.connectionLost(1h);
    ASSERT_TRUE(gwtest::waitFor([&] { return attempts == 4; }, 30s));
    r.stopKeeping([] {});
    const int seen = attempts;
    std::this_thread::sleep_for(50ms);
    EXPECT_LE(attempts, seen + 1);
}

// stopKeeping ends an attempt under way through its cancel function and
// returns only once the attempt has returned.
TEST(Reconnector, StopKeepingCancelsAndWaitsForTheRunningAttempt) {
    std::mutex m;
    std::condition_variable cv;
    bool cancelled = false;
    std::atomic<bool> running{false};
    std::atomic<bool> returned{false};
    Reconnector r(
        [&] {
            running = true;
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return cancelled; });
            returned = true;
            return false;
        },
        nullptr);
    r.keepConnected();
    r.connectionLost(1h);
    ASSERT_TRUE(gwtest::waitFor([&] { return running.load(); }, 30s));
    r.stopKeeping([&] {
        std::lock_guard<std::mutex> lock(m);
        cancelled = true;
        cv.notify_all();
    });
    EXPECT_TRUE(returned);
    EXPECT_FALSE(r.keeping());
}

// Short-lived connections in a row warn once per streak, at the third.
TEST(Reconnector, ShortLivedStreakWarnsOnce) {
    Reconnector r([] { return true; }, nullptr);
    const std::pair<std::chrono::seconds, int> steps[] = {
        {1s, 0}, {2s, 0}, {3s, 3}, {1s, 0}, {1s, 0}, {60s, 0}, {1s, 0}, {1s, 0}, {1s, 3}};
    for (const auto& [lived, warn] : steps) EXPECT_EQ(r.connectionLost(lived), warn);
}

// The retry runs at the time asked for, again at the time it returns, and an
// earlier wakeAt brings it forward.
TEST(Reconnector, RetryRunsWhenDue) {
    std::atomic<int> runs{0};
    Reconnector r([] { return true; },
                  [&]() -> std::optional<Reconnector::Time> {
                      if (++runs == 1) return std::chrono::steady_clock::now() + 10ms;
                      return std::nullopt;
                  });
    r.wakeAt(std::chrono::steady_clock::now() + 1h);
    r.wakeAt(std::chrono::steady_clock::now());
    ASSERT_TRUE(gwtest::waitFor([&] { return runs == 2; }, 30s));
}

}  // namespace
