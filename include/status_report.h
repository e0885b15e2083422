// The gateway's health as others see it: the retained status message on the
// broker, the service manager's STATUS= line, and when to send them.
//
// Threads: pure functions and plain values; the gateway uses them on the
// main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace gateway {

// The serial link as the status shows it: frames arriving, no frame for a
// while although the port is open, or the port closed while the link
// supervisor waits for the device.
enum class SerialState { streaming, silent, down };

// A link without a frame for this long is silent.
constexpr std::chrono::milliseconds kSilentAfter{5000};

// `last_frame_age`: time since the last frame, nothing before the first.
SerialState serialStateOf(bool port_open, std::optional<std::chrono::milliseconds> last_frame_age);

const char* serialStateName(SerialState state);

struct StatusSnapshot {
    bool online = true;
    SerialState serial = SerialState::silent;
    std::uint64_t frames = 0;
    std::uint64_t frames_bad_check = 0;
    std::uint64_t reports = 0;
    std::uint64_t bindings = 0;
    std::uint64_t stale_tags = 0;        // bound tags without a recent frame
    std::uint64_t requests_refused = 0;  // requests over a device's limit
    std::optional<std::int64_t> last_frame_age_ms;
    std::string version;
    std::string broker;
};

// The status message: one JSON object, keys in byte order; the last frame's
// age is null before the first frame.
std::string statusJson(const StatusSnapshot& status);

// The line a person reads in the service manager's status, e.g.
// "broker tcp://host:1883 connected; serial streaming, last frame 120 ms ago".
std::string serviceStatusLine(const StatusSnapshot& status, bool broker_connected);

// Decides when the status is sent again: at once when the broker connection
// or the serial state changes, else every kStatusPeriod.
class StatusSchedule {
  public:
    static constexpr std::chrono::seconds kStatusPeriod{30};

    // True when the status is due now; the caller then sends it.
    bool due(bool broker_connected, SerialState serial, std::chrono::steady_clock::time_point now);

  private:
    bool sent_ = false;
    bool broker_connected_ = false;
    SerialState serial_ = SerialState::silent;
    std::chrono::steady_clock::time_point last_sent_{};
};

// Decides the service manager's watchdog pings from the progress of the two
// threads that do the work: the serial reader (its loop count, which grows
// at least once a second while it runs) and the JSON service's worker (a
// heartbeat task it runs when it gets to it). A thread that shows no
// progress for kStuckAfter stops the pings, so that the service manager
// restarts the process.
class ProgressWatchdog {
  public:
    static constexpr std::chrono::seconds kStuckAfter{5};

    explicit ProgressWatchdog(std::chrono::milliseconds ping_interval)
        : ping_interval_(ping_interval) {}

    struct Step {
        bool ping = false;              // send WATCHDOG=1 now
        bool post_worker_beat = false;  // queue a new heartbeat task for the worker
    };
    // Called every round of the main loop. `reader_running`: false while the
    // port is closed and there is no reader to watch. `worker_beat_pending`:
    // the last heartbeat task posted has not run yet.
    Step step(unsigned long reader_rounds, bool reader_running, bool worker_beat_pending,
              std::chrono::steady_clock::time_point now);

  private:
    std::chrono::milliseconds ping_interval_;
    bool started_ = false;
    std::chrono::steady_clock::time_point next_ping_{};
    unsigned long reader_rounds_ = 0;
    std::chrono::steady_clock::time_point reader_progress_{};
    std::chrono::steady_clock::time_point worker_beat_sent_{};
};

}  // namespace gateway
