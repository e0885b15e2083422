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
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "metrics_file.h"
#include "mqtt_used.h"
#include "serial_port.h"
#include "service_notifier.h"
#include "status_report.h"

struct HealthCounters {
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> frames_bad_check{0};
    std::atomic<std::uint64_t> reports{0};
    std::atomic<std::uint64_t> bindings{0};
    std::atomic<std::uint64_t> requests_refused{0};  // over a device's request limit
    std::atomic<std::uint64_t> connections{0};       // broker connections made
    // Steady-clock time of the last frame in nanoseconds; -1 before the first.
    std::atomic<std::int64_t> last_frame_ns{-1};
};
extern HealthCounters g_health;

std::int64_t steadyNanoseconds(std::chrono::steady_clock::time_point t);

class HealthReporter {
  public:
    // How many of the bound tags are stale at a time.
    using StaleCount = std::function<std::size_t(std::chrono::steady_clock::time_point)>;
    // `status_topic`: empty for none; `broker_setting`: shown while not connected.
    HealthReporter(ServiceNotifier& notifier, std::string status_topic, std::string broker_setting,
                   StaleCount stale_count);

    // `handler`: the broker in use, when connected; else the setting.
    gateway::StatusSnapshot snapshot(bool online, const MqttTopicsHandler& handler, bool port_open,
                                     std::chrono::steady_clock::time_point now) const;
    void step(MqttTopicsHandler& handler, const SerialPort& serial,
              std::chrono::steady_clock::time_point now);
    // The values of the metrics file.
    gateway::MetricsValues metricsValues(const MqttTopicsHandler& handler,
                                         const std::string& identity,
                                         std::chrono::steady_clock::time_point now) const;
    // The clean stop's last status, before the disconnect.
    void publishOffline(MqttTopicsHandler& handler, const SerialPort* serial);

  private:
    void watchdogStep(MqttTopicsHandler& handler, const SerialPort& serial,
                      std::chrono::steady_clock::time_point now);

    ServiceNotifier& notifier_;
    const std::string status_topic_;
    const std::string broker_setting_;
    const StaleCount stale_count_;
    gateway::StatusSchedule schedule_;
    std::optional<gateway::ProgressWatchdog> watchdog_;
    std::shared_ptr<std::atomic<bool>> worker_beat_pending_ =
        std::make_shared<std::atomic<bool>>(false);
};
