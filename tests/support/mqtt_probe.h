// A small MQTT test client on the library's C++ client: publishes, and
// collects the messages of the filters it subscribed, for checks with
// deadlines.
#pragma once

#include <mqtt/async_client.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace gwtest {

struct ProbeMessage {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retained = false;
    // MQTT 5 only: the message's Correlation Data, empty without one.
    std::string correlation_data;
    // When the probe's callback took it.
    std::chrono::steady_clock::time_point received{};
};

// Waits for `token` at most 30 s; throws std::runtime_error naming `what`
// when no answer came, and mqtt::exception when the broker refused.
void awaitAnswer(const mqtt::token_ptr& token, const std::string& what);

// Connects in its constructor (MQTT 3.1.1 or 5, clean session or clean
// start, no automatic reconnection) and throws mqtt::exception when it
// cannot. Every call waits for the broker's acknowledgement (at most 30 s,
// then it throws). Call it from the test's thread; the messages are
// collected on the library's thread under messages_mutex_.
class MqttProbe {
  public:
    explicit MqttProbe(const std::string& uri, const std::string& username = "",
                       const std::string& password = "", int mqtt_version = MQTTVERSION_3_1_1);
    ~MqttProbe();
    MqttProbe(const MqttProbe&) = delete;
    MqttProbe& operator=(const MqttProbe&) = delete;

    void subscribe(const std::string& filter, int qos = 1);
    void publish(const std::string& topic, const std::string& payload, int qos = 1,
                 bool retained = false);
    // MQTT 5: a QoS 1 message with a Response Topic and, when not empty,
    // Correlation Data.
    void publishWithReply(const std::string& topic, const std::string& payload,
                          const std::string& response_topic, const std::string& correlation_data);
    // `count` QoS 0 messages as fast as the library takes them; waits only
    // for the last one to be written.
    void publishBurst(const std::string& topic, const std::string& payload, int count);

    // Every message received so far, in arrival order.
    std::vector<ProbeMessage> messages() const;
    // How many messages were received so far (no copy of them).
    std::size_t count() const;
    // Waits until `pred` holds for the messages received, or `timeout`.
    bool waitFor(const std::function<bool(const std::vector<ProbeMessage>&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until at least `count` messages arrived on `topic`.
    bool waitForCount(const std::string& topic, size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  private:
    std::unique_ptr<mqtt::async_client> client_;
    std::vector<ProbeMessage> messages_;
    // Messages per topic, so a wait for thousands of them does not rescan
    // the whole list at every arrival.
    std::map<std::string, size_t> count_by_topic_;
    mutable std::mutex messages_mutex_;  // guards messages_ and count_by_topic_
    mutable std::condition_variable messages_cv_;
};

}  // namespace gwtest
