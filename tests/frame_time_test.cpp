#include "frame_time.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using Steady = std::chrono::steady_clock;
using System = std::chrono::system_clock;

Steady::time_point steadyAt(std::int64_t ns) {
    return Steady::time_point(nanoseconds(ns));
}

// A frame at steady `steady_ns` whose wall clock read `wall_ms` Unix ms.
FrameTime frameAt(std::int64_t steady_ns, std::int64_t wall_ms) {
    return FrameTime{steadyAt(steady_ns), System::time_point(milliseconds(wall_ms))};
}

TEST(FrameAge, FromTheFrameToTheReport) {
    constexpr std::int64_t kMs = 1'000'000;
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    const std::int64_t unix_ms = 1'767'225'600'123;  // 2026-01-01 00:00:00.123 UTC
    struct Case {
        const char* name;
        std::int64_t frame_ns;
        std::int64_t now_ns;
        std::int64_t stale_after_ms;
        std::int64_t age_ms;
        bool stale;
    } cases[] = {
        {"same moment", 5 * kMs, 5 * kMs, 3000, 0, false},
        {"rounded down to whole ms", 0, 2 * kMs - 1, 3000, 1, false},
        {"exactly at the limit is fresh", 10 * kMs, 3010 * kMs, 3000, 3000, false},
        {"one ms past the limit is stale", 10 * kMs, 3011 * kMs, 3000, 3001, true},
        {"under a ms past the limit is fresh", 10 * kMs, 3011 * kMs - 1, 3000, 3000, false},
        {"limit 0: any whole ms is stale", 0, kMs, 0, 1, true},
        {"limit 0: under a ms is fresh", 0, kMs - 1, 0, 0, false},
        {"stamped after now (other thread)", 9 * kMs, 5 * kMs, 3000, 0, false},
        {"days old", 0, 86'400'000 * kMs, 3000, 86'400'000, true},
        {"difference beyond 64 bits: the largest age", kMin, kMax, 3000, kMax / kMs, true},
        {"negative difference beyond 64 bits: 0", kMax, kMin, 3000, 0, false},
    };
    for (const Case& c : cases) {
        const FrameAge age = frameAge(frameAt(c.frame_ns, unix_ms), steadyAt(c.now_ns),
                                      milliseconds(c.stale_after_ms));
        EXPECT_EQ(age.age_ms, c.age_ms) << c.name;
        EXPECT_EQ(age.stale, c.stale) << c.name;
        EXPECT_EQ(age.captured_ms, unix_ms) << c.name << ": the wall time is the frame's";
    }
}

// The wall clock of a board not yet synchronised may read before 1970; the
// stated time then is what the clock read (rounded down, not towards 0), and
// the age still comes from the steady clock.
TEST(FrameAge, CapturedIsTheWallClockAsItRead) {
    struct Case {
        System::time_point wall;
        std::int64_t captured_ms;
    } cases[] = {
        {System::time_point(milliseconds(0)), 0},
        {System::time_point(nanoseconds(1'999'999)), 1},
        {System::time_point(nanoseconds(-1)), -1},
        {System::time_point(milliseconds(-5000)), -5000},
    };
    for (const Case& c : cases) {
        const FrameAge age =
            frameAge(FrameTime{steadyAt(0), c.wall}, steadyAt(7'000'000), kDefaultStaleAfter);
        EXPECT_EQ(age.captured_ms, c.captured_ms);
        EXPECT_EQ(age.age_ms, 7);
    }
}

TEST(FrameAge, NeverSeenIsStaleWithNoTime) {
    for (const std::int64_t limit : {0L, 3000L, 1'000'000'000L}) {
        const FrameAge age = frameAge(std::nullopt, steadyAt(123), milliseconds(limit));
        EXPECT_EQ(age.captured_ms, 0);
        EXPECT_EQ(age.age_ms, -1);
        EXPECT_TRUE(age.stale);
    }
}

// Steps of one follower: at each steady time (ms), whether a wall read is
// due, the wall read then given (ms; -1: none), and the wall time it makes of
// that steady time.
TEST(WallClockFollower, ReadsTheWallClockOnceASecond) {
    struct Step {
        std::int64_t steady_ms;
        bool due;
        std::int64_t wall_read_ms;
        std::int64_t wall_ms;
    } steps[] = {
        {100, true, 5000, 5000},     // first use: read
        {600, false, -1, 5500},      // from the read half a second ago
        {1099, false, -1, 5999},     // just under the second
        {1100, true, 6000, 6000},    // a second on: read again
        {1500, false, -1, 6400},     //
        {2100, true, 90000, 90000},  // the wall clock was set meanwhile: a second later at most
        {2400, false, -1, 90300},    //
        {2000, true, 89700, 89700},  // steady time before the last read: read again
    };
    WallClockFollower follower(milliseconds(1000));
    for (const Step& s : steps) {
        const auto steady = Steady::time_point(milliseconds(s.steady_ms));
        EXPECT_EQ(follower.due(steady), s.due) << "at " << s.steady_ms;
        if (s.wall_read_ms >= 0)
            follower.set(steady, System::time_point(milliseconds(s.wall_read_ms)));
        EXPECT_EQ(follower.wallAt(steady), System::time_point(milliseconds(s.wall_ms)))
            << "at " << s.steady_ms;
    }
}

TEST(WallClockFollower, FrameTimeAtKeepsTheSteadyTimeAndFollowsTheWallClock) {
    const auto wall_before = System::now();
    const auto steady = Steady::now();
    const FrameTime t = frameTimeAt(steady);
    EXPECT_EQ(t.steady, steady);
    // Within a second of the wall clock it read (a generous bound: the wall
    // clock may be set by another process meanwhile, which this cannot see).
    EXPECT_LT(std::chrono::abs(t.wall - wall_before), std::chrono::seconds(2));
}

}  // namespace
