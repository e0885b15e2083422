// The broker's own message size limit, as the README tells an operator to set
// it: under MQTT 3.1.1 the client library reads a whole PUBLISH into memory
// before the gateway sees any of it, so only the broker can keep a payload
// over the gateway's 64 KiB from costing the gateway its size.
#include <gtest/gtest.h>
#include <mqtt/async_client.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "broker.h"
#include "mqtt_probe.h"
#include "wait_for.h"

namespace {

using namespace std::chrono_literals;

// Payload sizes of the messages on `topic`, in arrival order.
std::vector<std::size_t> sizesOn(const std::vector<gwtest::ProbeMessage>& messages,
                                 const std::string& topic) {
    std::vector<std::size_t> sizes;
    for (const auto& m : messages)
        if (m.topic == topic) sizes.push_back(m.payload.size());
    return sizes;
}

// Publishes `payload` at QoS 1 from a client of its own and waits until the
// broker has dealt with it: acknowledged, or the connection dropped for it
// (mosquitto may drop the sender of a message over a limit). False when
// neither happened by the deadline.
bool publishAndWaitForTheBroker(const std::string& uri, const std::string& topic,
                                const std::string& payload) {
    mqtt::async_client client(uri, "gwtest-limits-" + std::to_string(::getpid()),
                              mqtt::create_options(MQTTVERSION_3_1_1),
                              static_cast<mqtt::iclient_persistence*>(nullptr));
    mqtt::connect_options options;
    options.set_clean_session(true);
    options.set_mqtt_version(MQTTVERSION_3_1_1);
    gwtest::awaitAnswer(client.connect(options), "connect");
    const auto token = client.publish(topic, payload.data(), payload.size(), 1, false);
    const bool dealt_with =
        gwtest::waitFor([&] { return token->is_complete() || !client.is_connected(); }, 30s);
    try {
        if (client.is_connected()) client.disconnect()->wait_for(std::chrono::seconds(5));
    } catch (const mqtt::exception&) {
        // Dropped in between: nothing to leave.
    }
    client.disable_callbacks();
    return dealt_with;
}

// mosquitto's message_size_limit at the gateway's 65,536 bytes (the payload),
// and mosquitto 2's max_packet_size (the whole packet) a little above it: a
// payload over the limit is not delivered, one of exactly the gateway's limit
// and the next small one are. Without a setting the broker passes all three,
// so the check sees a limit that is missing.
TEST(BrokerLimits, MessageSizeLimitsDropWhatIsOverTheGatewaysLimit) {
    const std::string topic = "ser2dev/GWLIMIT";
    const std::size_t limit = 64 * 1024;
    const struct {
        std::string config;
        std::size_t over;
        std::vector<std::size_t> delivered;
    } cases[] = {
        {"", limit + 1, {limit + 1, limit, 3}},
        {"message_size_limit 65536\n", limit + 1, {limit, 3}},
        {"max_packet_size 70000\n", 70001, {limit, 3}},
    };
    for (const auto& c : cases) {
        gwtest::Broker broker(gwtest::ExtraConfig{c.config});
        gwtest::MqttProbe subscriber(broker.uri());
        subscriber.subscribe(topic);
        ASSERT_TRUE(publishAndWaitForTheBroker(broker.uri(), topic, std::string(c.over, 'o')))
            << c.config;
        // QoS 1, each acknowledged before the next: they arrive in order.
        gwtest::MqttProbe publisher(broker.uri());
        publisher.publish(topic, std::string(limit, 'a'));
        publisher.publish(topic, "end");
        ASSERT_TRUE(subscriber.waitFor(
            [&](const auto& m) {
                return !m.empty() && m.back().topic == topic && m.back().payload == "end";
            },
            30s))
            << c.config;
        EXPECT_EQ(sizesOn(subscriber.messages(), topic), c.delivered) << c.config;
    }
}

}  // namespace
