/*
 * Gives each frame a steady time, from which its age is measured, and a wall time, without reading
 * the system clock for every frame. WallClockFollower keeps the offset between the two clocks, and
 * frameTimeAt renews it when due. frameAge later turns the stored pair into milliseconds.
 */
#include "frame_time.h"

#include <limits>

WallClockFollower::WallClockFollower(std::chrono::steady_clock::duration refresh_every)
    : refresh_every_(refresh_every) {}

bool WallClockFollower::due(std::chrono::steady_clock::time_point steady) const {
    return !set_ || steady < read_at_ || steady - read_at_ >= refresh_every_;
}

void WallClockFollower::set(std::chrono::steady_clock::time_point steady,
                            std::chrono::system_clock::time_point wall) {
    set_ = true;
    read_at_ = steady;
    offset_ =
        wall.time_since_epoch() -
        std::chrono::duration_cast<std::chrono::system_clock::duration>(steady.time_since_epoch());
}

std::chrono::system_clock::time_point WallClockFollower::wallAt(
    std::chrono::steady_clock::time_point steady) const {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(steady.time_since_epoch()) +
        offset_);
}

FrameTime frameTimeAt(std::chrono::steady_clock::time_point steady) {
    // One follower per thread, so no lock is needed. A change of the wall clock is picked up by
    // the first call a second or more after the last reading.
    thread_local WallClockFollower follower(std::chrono::seconds(1));
    if (follower.due(steady)) follower.set(steady, std::chrono::system_clock::now());
    return FrameTime{steady, follower.wallAt(steady)};
}

FrameTime frameTimeNow() {
    return frameTimeAt(std::chrono::steady_clock::now());
}

FrameAge frameAge(const std::optional<FrameTime>& captured,
                  std::chrono::steady_clock::time_point now,
                  std::chrono::milliseconds stale_after) {
    // The age of -1 tells "no frame" from a frame just captured, whose age is 0.
    if (!captured) return FrameAge{0, -1, true};
    using std::chrono::floor;
    using std::chrono::milliseconds;
    const std::int64_t captured_ms = floor<milliseconds>(captured->wall.time_since_epoch()).count();
    // Nanosecond counts of both time points; their difference may not fit.
    const auto now_ns = std::chrono::nanoseconds(now.time_since_epoch()).count();
    const auto then_ns = std::chrono::nanoseconds(captured->steady.time_since_epoch()).count();
    std::int64_t age_ns = 0;
    if (__builtin_sub_overflow(now_ns, then_ns, &age_ns)) {
        // Caps a difference too large for 64 bits at the maximum; a capture time far ahead of now
        // counts as age 0.
        age_ns = now_ns > then_ns ? std::numeric_limits<std::int64_t>::max() : 0;
    }
    const std::int64_t age_ms = age_ns > 0 ? age_ns / 1'000'000 : 0;
    // The limit itself is still fresh: with stale_after at 500, an age of 500.9 ms is cut to 500
    // and passes, while 501 is stale.
    return FrameAge{captured_ms, age_ms, age_ms > stale_after.count()};
}
