#include "status_report.h"

#include <nlohmann/json.hpp>

namespace gateway {

SerialState serialStateOf(bool port_open, std::optional<std::chrono::milliseconds> last_frame_age) {
    if (!port_open) return SerialState::down;
    if (last_frame_age && *last_frame_age < kSilentAfter) return SerialState::streaming;
    return SerialState::silent;
}

const char* serialStateName(SerialState state) {
    switch (state) {
        case SerialState::streaming:
            return "streaming";
        case SerialState::silent:
            return "silent";
        case SerialState::down:
            return "down";
    }
    return "down";
}

std::string statusJson(const StatusSnapshot& status) {
    nlohmann::json j;
    j["state"] = status.online ? "online" : "offline";
    j["serial"] = serialStateName(status.serial);
    j["frames"] = status.frames;
    j["frames_bad_check"] = status.frames_bad_check;
    j["reports"] = status.reports;
    j["bindings"] = status.bindings;
    j["last_frame_age_ms"] =
        status.last_frame_age_ms ? nlohmann::json(*status.last_frame_age_ms) : nlohmann::json();
    j["version"] = status.version;
    j["broker"] = status.broker;
    return j.dump();
}

std::string serviceStatusLine(const StatusSnapshot& status, bool broker_connected) {
    std::string line = "broker " + status.broker +
                       (broker_connected ? " connected" : " not connected") + "; serial " +
                       serialStateName(status.serial);
    if (status.last_frame_age_ms) {
        line += ", last frame " + std::to_string(*status.last_frame_age_ms) + " ms ago";
    } else {
        line += ", no frame yet";
    }
    return line;
}

bool StatusSchedule::due(bool broker_connected, SerialState serial,
                         std::chrono::steady_clock::time_point now) {
    const bool changed = !sent_ || broker_connected != broker_connected_ || serial != serial_;
    if (!changed && now - last_sent_ < kStatusPeriod) return false;
    sent_ = true;
    broker_connected_ = broker_connected;
    serial_ = serial;
    last_sent_ = now;
    return true;
}

}  // namespace gateway
