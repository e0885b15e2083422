// The gateway's health: the counters its threads keep, and on the main
// thread the retained status message (when a status topic is set), the
// service manager's status line, and the watchdog's ping, sent only while the
// serial reader and the JSON service's worker both make progress, so that a
// stuck thread gets the process restarted.
//
// Threads: the counters are written by the threads that see what they count
// (serial reader, MQTT callback thread) and read anywhere; HealthReporter is
// the main thread's only. No lock of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "mqtt_used.h"
#include "serial_port.h"
#include "service_notifier.h"
#include "status_report.h"

struct HealthCounters {
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> frames_bad_check{0};
    std::atomic<std::uint64_t> reports{0};
    std::atomic<std::uint64_t> bindings{0};
    // Steady-clock time of the last frame in nanoseconds; -1 before the first.
    std::atomic<std::int64_t> last_frame_ns{-1};
};
extern HealthCounters g_health;

std::int64_t steadyNanoseconds(std::chrono::steady_clock::time_point t);

class HealthReporter {
  public:
    // `status_topic`: empty for none; `broker_setting`: shown while not connected.
    HealthReporter(ServiceNotifier& notifier, std::string status_topic, std::string broker_setting);

    // `handler`: the broker in use, when connected; else the setting.
    gateway::StatusSnapshot snapshot(bool online, const MqttTopicsHandler& handler, bool port_open,
                                     std::chrono::steady_clock::time_point now) const;
    void step(MqttTopicsHandler& handler, const SerialPort& serial,
              std::chrono::steady_clock::time_point now);
    // The clean stop's last status, before the disconnect.
    void publishOffline(MqttTopicsHandler& handler, const SerialPort* serial);

  private:
    void watchdogStep(MqttTopicsHandler& handler, const SerialPort& serial,
                      std::chrono::steady_clock::time_point now);

    ServiceNotifier& notifier_;
    const std::string status_topic_;
    const std::string broker_setting_;
    gateway::StatusSchedule schedule_;
    std::optional<gateway::ProgressWatchdog> watchdog_;
    std::shared_ptr<std::atomic<bool>> worker_beat_pending_ =
        std::make_shared<std::atomic<bool>>(false);
};
