// What the broker list, broker and fleet tests share: one real gateway with
// its own device simulator (tags 1 to 20 streaming), and checks of its
// service through a probe on any broker of the list.
//
// Threads: the test's own thread only.
#pragma once

#include <memory>
#include <string>

#include "gateway_harness.h"
#include "mqtt_probe.h"
#include "process.h"
#include "wait_for.h"

namespace harness {

// "已连接到 MQTT 代理: URI": the gateway's line naming the broker it reached.
inline std::string connectedLine(const std::string& uri) {
    return "已连接到 MQTT 代理: " + uri + "\n";
}

class FleetGateway {
  public:
    // `brokers` is the broker address setting (one URI or a list); the client
    // id is `client` with the test's process id appended.
    FleetGateway(const std::string& identity, const std::string& brokers, const std::string& client)
        : identity_(identity),
          sim_(std::vector<std::string>{"--tags", "1-20", "--rate", "10"}),
          gw_(launchGateway(dir_, identity, brokers, sim_.ptyPath(), client)) {}

    gwtest::ChildProcess& process() { return *gw_; }
    std::string log() const { return gw_->stdoutText() + "--- stderr\n" + gw_->stderrText(); }

    // Startup done: the device streams and the cache holds every tag.
    bool started(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return gw_->waitForStdout("已发送连续读取指令到串口设备。", timeout) &&
               gw_->waitForStdout("串口数据更新 -> 标签ID: 20, X: ", timeout);
    }

    // Binds `dev` to `tag` through the broker at `uri` and waits for the
    // bind's report there. The bind is sent again until it is answered: the
    // gateway's command subscription may still be on its way to the broker.
    bool bind(const std::string& uri, const std::string& dev, int tag,
              std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return untilReport(uri, "ser2dev/" + identity_, bindPayload(dev, std::to_string(tag)),
                           timeout);
    }

    // A position request of `dev` through the broker at `uri` is answered
    // there (requests repeated until one is, or `timeout`).
    bool answers(const std::string& uri, const std::string& dev,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return untilReport(uri, "app2dev/" + dev, kPositionRequest, timeout);
    }

  private:
    bool untilReport(const std::string& uri, const std::string& topic, const std::string& payload,
                     std::chrono::milliseconds timeout) {
        const std::string reports = "positioning/" + identity_;
        return gwtest::waitFor(
            [&] {
                try {
                    gwtest::MqttProbe probe(uri);
                    probe.subscribe(reports);
                    probe.publish(topic, payload);
                    return probe.waitForCount(reports, 1, std::chrono::milliseconds(500));
                } catch (const mqtt::exception&) {
                    return false;  // that broker is not (yet) there
                }
            },
            timeout);
    }

    std::string identity_;
    gwtest::TempDir dir_;
    DeviceSimulator sim_;
    std::unique_ptr<gwtest::ChildProcess> gw_;
};

}  // namespace harness
