#include "health_reporter.h"

#include <utility>

HealthCounters g_health;

std::int64_t steadyNanoseconds(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

HealthReporter::HealthReporter(ServiceNotifier& notifier, std::string status_topic,
                               std::string broker_setting, StaleCount stale_count)
    : notifier_(notifier),
      status_topic_(std::move(status_topic)),
      broker_setting_(std::move(broker_setting)),
      stale_count_(std::move(stale_count)) {
    if (const auto interval = notifier.watchdogPingInterval()) watchdog_.emplace(*interval);
}

gateway::StatusSnapshot HealthReporter::snapshot(bool online, const MqttTopicsHandler& handler,
                                                 bool port_open,
                                                 std::chrono::steady_clock::time_point now) const {
    gateway::StatusSnapshot status;
    status.online = online;
    status.frames = g_health.frames;
    status.frames_bad_check = g_health.frames_bad_check;
    status.reports = g_health.reports;
    status.bindings = g_health.bindings;
    status.requests_refused = g_health.requests_refused;
    if (stale_count_) status.stale_tags = stale_count_(now);
    std::optional<std::chrono::milliseconds> age;
    const std::int64_t last = g_health.last_frame_ns;
    if (last >= 0) {
        age = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::nanoseconds(steadyNanoseconds(now) - last));
        status.last_frame_age_ms = age->count();
    }
    status.serial = gateway::serialStateOf(port_open, age);
    status.version = GATEWAY_VERSION;
    status.broker = handler.connectedServer();
    if (status.broker.empty()) status.broker = broker_setting_;
    return status;
}

void HealthReporter::step(MqttTopicsHandler& handler, const SerialPort& serial,
                          std::chrono::steady_clock::time_point now) {
    const bool connected = handler.isConnected();
    const gateway::StatusSnapshot status = snapshot(true, handler, serial.isOpen(), now);
    if (schedule_.due(connected, status.serial, now)) {
        if (connected && !status_topic_.empty())
            handler.publish(status_topic_, gateway::statusJson(status), 1, true);
        notifier_.status(gateway::serviceStatusLine(status, connected));
    }
    watchdogStep(handler, serial, now);
}

gateway::MetricsValues HealthReporter::metricsValues(
    const MqttTopicsHandler& handler, const std::string& identity,
    std::chrono::steady_clock::time_point now) const {
    gateway::MetricsValues values;
    values.identity = identity;
    values.frames = g_health.frames;
    values.bindings = g_health.bindings;
    const std::int64_t last = g_health.last_frame_ns;
    if (last >= 0) {
        values.last_frame_age = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::nanoseconds(steadyNanoseconds(now) - last));
    }
    values.broker_connected = handler.isConnected();
    const std::uint64_t connections = g_health.connections;
    values.reconnections = connections > 0 ? connections - 1 : 0;
    values.requests_refused = g_health.requests_refused;
    return values;
}

void HealthReporter::publishOffline(MqttTopicsHandler& handler, const SerialPort* serial) {
    if (status_topic_.empty() || !handler.isConnected()) return;
    const auto status = snapshot(false, handler, serial != nullptr && serial->isOpen(),
                                 std::chrono::steady_clock::now());
    handler.publish(status_topic_, gateway::statusJson(status), 1, true);
}

void HealthReporter::watchdogStep(MqttTopicsHandler& handler, const SerialPort& serial,
                                  std::chrono::steady_clock::time_point now) {
    if (!watchdog_) return;
    const auto step =
        watchdog_->step(serial.readerRounds(), serial.isOpen(), worker_beat_pending_->load(), now);
    if (step.ping) notifier_.watchdog();
    if (step.post_worker_beat) {
        // The worker clears the flag when it gets to the task.
        worker_beat_pending_->store(true);
        handler.RunOnWorker([pending = worker_beat_pending_] { pending->store(false); });
    }
}
