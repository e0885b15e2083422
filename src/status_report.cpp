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
    j["stale_tags"] = status.stale_tags;
    j["requests_refused"] = status.requests_refused;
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

ProgressWatchdog::Step ProgressWatchdog::step(unsigned long reader_rounds, bool reader_running,
                                              bool worker_beat_pending,
                                              std::chrono::steady_clock::time_point now) {
    if (!started_) {
        started_ = true;
        reader_rounds_ = reader_rounds;
        reader_progress_ = now;
        worker_beat_sent_ = now;
        next_ping_ = now;
    }
    if (reader_rounds != reader_rounds_ || !reader_running) {
        reader_rounds_ = reader_rounds;
        reader_progress_ = now;
    }
    Step result;
    if (now < next_ping_) return result;
    next_ping_ = now + ping_interval_;
    const bool reader_ok = now - reader_progress_ < kStuckAfter;
    const bool worker_ok = !worker_beat_pending || now - worker_beat_sent_ < kStuckAfter;
    result.ping = reader_ok && worker_ok;
    if (!worker_beat_pending) {
        result.post_worker_beat = true;
        worker_beat_sent_ = now;
    }
    return result;
}

}  // namespace gateway
