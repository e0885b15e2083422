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

}  // namespace gateway
