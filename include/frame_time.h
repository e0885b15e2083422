// When a position frame arrived, and what that makes of the age a report
// states.
//
// The steady clock gives the age: it never jumps, so the age stays right while
// the wall clock of a board without a real-time clock is still being set. The
// wall clock gives the Unix time a report states; before the clock is set it
// is only as right as the clock was at the frame.
//
// Threads: plain data, pure functions and a class without a lock of its own,
// safe anywhere; frameTimeAt and frameTimeNow keep one WallClockFollower per
// calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

// One moment on both clocks.
struct FrameTime {
    std::chrono::steady_clock::time_point steady;
    std::chrono::system_clock::time_point wall;
};

// Wall times for steady times, from one wall-clock read at a time: a clock
// read costs tens of nanoseconds, which the serial reader would otherwise pay
// twice a frame. The wall clock is read again once `refresh_every` of steady
// time has passed, so a step of the wall clock (its first synchronisation)
// shows in the wall times at most that long after it.
//
// Threads: no lock; one thread at a time.
class WallClockFollower {
  public:
    explicit WallClockFollower(std::chrono::steady_clock::duration refresh_every);

    // True when the wall clock should be read before wallAt(steady): never
    // read yet, refresh_every passed since the last read, or `steady` before it.
    bool due(std::chrono::steady_clock::time_point steady) const;
    // The wall clock read `wall` at `steady`.
    void set(std::chrono::steady_clock::time_point steady,
             std::chrono::system_clock::time_point wall);
    // The wall time at `steady`, by the last read (the steady time itself,
    // as a wall time, before any).
    std::chrono::system_clock::time_point wallAt(
        std::chrono::steady_clock::time_point steady) const;

  private:
    std::chrono::steady_clock::duration refresh_every_;
    bool set_ = false;
    std::chrono::steady_clock::time_point read_at_{};
    std::chrono::system_clock::duration offset_{};  // wall minus steady at the last read
};

// `steady` (a steady-clock reading the caller has) on both clocks, the wall
// time through this thread's follower, refreshed every second.
FrameTime frameTimeAt(std::chrono::steady_clock::time_point steady);
// Now on both clocks: frameTimeAt(steady_clock::now()).
FrameTime frameTimeNow();

// A report calls a tag stale after this long without a frame, unless told otherwise.
constexpr std::chrono::milliseconds kDefaultStaleAfter{3000};

// What a report says of the time of its tag's last frame.
struct FrameAge {
    std::int64_t captured_ms;  // Unix time of the frame in ms; 0 when never seen
    std::int64_t age_ms;       // from the frame to the report in ms; -1 when never seen
    bool stale;                // never seen, or age_ms over the stale limit
};

// The age at `now` of a frame that arrived at `captured` (nothing: the tag
// was never seen). Whole milliseconds, rounded down; a frame stamped after
// `now` (the two read on different threads) is 0 ms old; an age beyond what
// 64 bits of nanoseconds hold is the largest age. Stale is age_ms >
// stale_after, so an age of exactly stale_after is still fresh.
FrameAge frameAge(const std::optional<FrameTime>& captured,
                  std::chrono::steady_clock::time_point now, std::chrono::milliseconds stale_after);
