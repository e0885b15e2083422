#include "mqtt_probe.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

namespace gwtest {

namespace {

// A broker that never answers fails the test with what was awaited instead of
// holding it until the test runner's timeout.
constexpr std::chrono::seconds kAnswerWithin{30};

std::string uniqueClientId() {
    static std::atomic<int> counter{0};
    return "gwtest-probe-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

}  // namespace

void awaitAnswer(const mqtt::token_ptr& token, const std::string& what) {
    if (!token->wait_for(kAnswerWithin))
        throw std::runtime_error("no answer to the " + what + " within " +
                                 std::to_string(kAnswerWithin.count()) + " s");
}

MqttProbe::MqttProbe(const std::string& uri, const std::string& username,
                     const std::string& password, int mqtt_version)
    : client_(std::make_unique<mqtt::async_client>(
          uri, uniqueClientId(), mqtt::create_options(mqtt_version, 100000),
          static_cast<mqtt::iclient_persistence*>(nullptr))) {
    client_->set_message_callback([this](mqtt::const_message_ptr msg) {
        {
            std::lock_guard<std::mutex> lock(messages_mutex_);
            const mqtt::properties& props = msg->get_properties();
            messages_.push_back(
                {msg->get_topic(), msg->to_string(), msg->get_qos(), msg->is_retained(),
                 props.contains(mqtt::property::CORRELATION_DATA)
                     ? mqtt::get<std::string>(props, mqtt::property::CORRELATION_DATA)
                     : std::string(),
                 std::chrono::steady_clock::now()});
            ++count_by_topic_[messages_.back().topic];
        }
        messages_cv_.notify_all();
    });
    mqtt::connect_options opts;
    opts.set_clean_session(true);
    opts.set_mqtt_version(mqtt_version);
    if (mqtt_version == MQTTVERSION_5) opts.set_clean_start(true);
    if (!username.empty()) {
        opts.set_user_name(username);
        opts.set_password(password);
    }
    awaitAnswer(client_->connect(opts), "probe's connect");
}

MqttProbe::~MqttProbe() {
    try {
        if (client_->is_connected()) client_->disconnect()->wait_for(std::chrono::seconds(5));
    } catch (const mqtt::exception&) {
        // The broker may be gone already; nothing to clean up at its end.
    }
    client_->disable_callbacks();
}

void MqttProbe::subscribe(const std::string& filter, int qos) {
    awaitAnswer(client_->subscribe(filter, qos), "subscription to " + filter);
}

void MqttProbe::publish(const std::string& topic, const std::string& payload, int qos,
                        bool retained) {
    awaitAnswer(client_->publish(topic, payload.data(), payload.size(), qos, retained),
                "publish on " + topic);
}

void MqttProbe::publishWithReply(const std::string& topic, const std::string& payload,
                                 const std::string& response_topic,
                                 const std::string& correlation_data) {
    mqtt::properties props{{mqtt::property::RESPONSE_TOPIC, response_topic}};
    if (!correlation_data.empty()) props.add({mqtt::property::CORRELATION_DATA, correlation_data});
    auto msg = mqtt::make_message(topic, payload);
    msg->set_qos(1);
    msg->set_properties(props);
    awaitAnswer(client_->publish(msg), "publish on " + topic);
}

void MqttProbe::publishBurst(const std::string& topic, const std::string& payload, int count) {
    mqtt::delivery_token_ptr last;
    for (int i = 0; i < count; ++i)
        last = client_->publish(topic, payload.data(), payload.size(), 0, false);
    if (last) awaitAnswer(last, "burst on " + topic);
}

std::vector<ProbeMessage> MqttProbe::messages() const {
    std::lock_guard<std::mutex> lock(messages_mutex_);
    return messages_;
}

std::size_t MqttProbe::count() const {
    std::lock_guard<std::mutex> lock(messages_mutex_);
    return messages_.size();
}

bool MqttProbe::waitFor(const std::function<bool(const std::vector<ProbeMessage>&)>& pred,
                        std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(messages_mutex_);
    return messages_cv_.wait_for(lock, timeout, [&] { return pred(messages_); });
}

bool MqttProbe::waitForCount(const std::string& topic, size_t count,
                             std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(messages_mutex_);
    return messages_cv_.wait_for(lock, timeout, [&] {
        const auto it = count_by_topic_.find(topic);
        return it != count_by_topic_.end() && it->second >= count;
    });
}

}  // namespace gwtest
