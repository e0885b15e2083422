// The subscriptions kept at the broker, through the controller that uses the
// keeper and a real broker: filters asked for while offline, batches and
// unsubscribing, a filter the library refuses, the renewal at every new
// session (also beyond the broker's packet limit), a filter the broker drops
// the client for, and one it refuses.
#include "subscription_keeper.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "broker.h"
#include "mqtt_controller.h"
#include "mqtt_controller_harness.h"
#include "mqtt_probe.h"
#include "mqtt_relay.h"
#include "stream_capture.h"
#include "wait_for.h"

namespace {

using namespace std::chrono_literals;
using harness::Received;

class SubscriptionKeeperTest : public harness::ControllerOnBroker {};

TEST_F(SubscriptionKeeperTest, SubscriptionsAskedForOfflineAreMadeAtTheNextConnection) {
    MqttController c(broker.uri(), "ctl-offline");
    Received r;
    c.subscribe("off/a", 1, r.callback());
    c.subscribe(std::vector<std::string>{"off/b", "off/c"}, 1, r.callback());
    c.subscribe("off/d", 1, r.callback());
    c.unsubscribe("off/a");
    c.publish("off/a", "x", 1, false);
    EXPECT_EQ(cap.err(),
              "错误：未连接，无法订阅主题 \"off/a\"\n"
              "未连接，无法订阅多个主题\n"
              "错误：未连接，无法订阅主题 \"off/d\"\n"
              "错误：未连接，无法取消订阅主题 \"off/a\"\n"
              "错误：未连接，无法发布消息到主题 \"off/a\"\n");

    // The first connected event asks for the filters still wanted; the one
    // unsubscribed stays away, and the publish was not queued.
    probe->subscribe("off/#");
    ASSERT_TRUE(c.connect("", "", false));
    ASSERT_TRUE(c.waitConnected(10s));
    Received marks;
    syncThrough(c, marks, "mark-off");
    EXPECT_EQ(probe->messages().size(), 0u);
    for (const char* topic : {"off/a", "off/b", "off/c", "off/d"}) probe->publish(topic, topic);
    ASSERT_TRUE(gwtest::waitFor([&] { return r.count() == 3; }));
    syncThrough(c, marks, "mark-off");
    EXPECT_EQ(r.count(), 3u);
    EXPECT_EQ(cap.countOut("收到消息，但未匹配任何已注册的回调: off/a"), 0u);
}

TEST_F(SubscriptionKeeperTest, BatchSubscribeAndUnsubscribe) {
    auto c = connected("ctl-batch");
    Received r;
    c->subscribe(std::vector<std::string>{"bt/1", "bt/2"}, 1, r.callback());
    EXPECT_EQ(cap.countOut("正在批量订阅主题..."), 1u);
    Received marks;
    syncThrough(*c, marks, "bt-mark");
    probe->publish("bt/1", "a");
    probe->publish("bt/2", "b");
    ASSERT_TRUE(gwtest::waitFor([&] { return r.count() == 2; }));

    c->unsubscribe("bt/1");
    c->unsubscribe("never/subscribed");
    EXPECT_EQ(cap.countOut("正在取消订阅主题: bt/1"), 1u);
    EXPECT_EQ(cap.countOut("正在取消订阅主题: never/subscribed"), 1u);
    syncThrough(*c, marks, "bt-mark");
    probe->publish("bt/1", "gone");
    probe->publish("bt/2", "still");
    ASSERT_TRUE(gwtest::waitFor([&] { return r.countTopic("bt/2") == 2; }));
    syncThrough(*c, marks, "bt-mark");
    EXPECT_EQ(r.countTopic("bt/1"), 1u);
}

// A subscribe the library refuses for its QoS leaves no entry, not even an
// older one: the broker still holds the older filter, and its messages match
// no callback.
TEST_F(SubscriptionKeeperTest, ASubscribeWithQosOutsideRangeLeavesNoEntry) {
    auto c = connected("ctl-qos-sub");
    Received old;
    c->subscribe("q/sub", 1, old.callback());
    c->subscribe("q/sub", 3, old.callback());
    ASSERT_TRUE(gwtest::waitFor([&] { return cap.countErr("订阅错误: ") == 1u; }));

    Received marks;
    syncThrough(*c, marks, "q-mark");
    probe->publish("q/sub", "to nobody");
    syncThrough(*c, marks, "q-mark");
    EXPECT_EQ(old.count(), 0u);
    EXPECT_EQ(cap.countOut("收到消息，但未匹配任何已注册的回调: q/sub"), 1u);
}

// Every new session asks the broker again for every filter, each with the
// QoS it was asked for; the application makes no call.
TEST_F(SubscriptionKeeperTest, BrokerRestartRenewsSubscriptionsWithTheirQos) {
    // Before the controller: messages may still reach them until it is gone.
    Received r, marks;
    Sessions sessions;
    auto c = connected("ctl-renew", true, &sessions);
    c->subscribe("rn/a", 1, r.callback());
    c->subscribe(std::vector<std::string>{"rn/+/x"}, 0, r.callback());
    syncThrough(*c, marks, "rn-mark");
    ASSERT_NO_FATAL_FAILURE(restartBroker(*c, sessions));  // a new broker, with a log of its own

    probe = std::make_unique<gwtest::MqttProbe>(broker.uri());
    ASSERT_TRUE(gwtest::waitFor([&] {
        probe->publish("rn/a", "again");
        probe->publish("rn/q/x", "again");
        return r.countTopic("rn/a") > 0 && r.countTopic("rn/q/x") > 0;
    }));
    const std::string log = broker.log();
    EXPECT_NE(log.find("ctl-renew 1 rn/a"), std::string::npos) << log;
    EXPECT_NE(log.find("ctl-renew 0 rn/+/x"), std::string::npos) << log;
    EXPECT_EQ(cap.countErr("订阅错误"), 0u);
}

// The broker's own refusal by dropping the client, a renewal bigger than
// the broker takes in one packet, and a filter the broker refuses.

TEST_F(SubscriptionKeeperTest, AFilterTheBrokerDropsTheClientForIsGivenUpAfterThreeDrops) {
    auto c = connected("ctl-poison", true);
    Received good, bad;
    c->subscribe("ok/a", 1, good.callback());
    // Valid UTF-8, yet a Unicode non-character: the broker calls the
    // SUBSCRIBE malformed and drops the client.
    const std::string poison = "bad/\xef\xbf\xbf";
    c->subscribe(poison, 1, bad.callback());
    const std::string given_up =
        "错误：MQTT代理在订阅主题 \"" + poison + "\" 后连续3次断开连接，暂停订阅该主题 10 分钟";
    ASSERT_TRUE(gwtest::waitFor([&] { return cap.countErr(given_up) == 1; }, 60s));
    ASSERT_TRUE(c->waitConnected(30s));
    Received marks;
    syncThrough(*c, marks, "poison-mark");
    probe->publish("ok/a", "still here");
    ASSERT_TRUE(gwtest::waitFor([&] { return good.count() == 1; }));
    // Three drops, no more, and the good filter was never given up (it may
    // be named once, when it shared the first packet with the poison).
    EXPECT_EQ(cap.countErr("错误：连接已丢失。原因: "), 3u);
    EXPECT_EQ(cap.countErr("错误：MQTT代理在订阅主题 \"ok/a\""), 0u);
    EXPECT_EQ(bad.count(), 0u);
}

TEST(SubscriptionKeeperRenewal, ManyLongFiltersAreRenewedWithinTheBrokersPacketLimit) {
    gwtest::StreamCapture cap;
    gwtest::Broker broker(gwtest::ExtraConfig{"max_packet_size 1048576"});
    MqttController c(broker.uri(), "ctl-many");
    ASSERT_TRUE(c.connect("", "", true));
    ASSERT_TRUE(c.waitConnected(10s));
    Received r;
    // 300 filters of 4,000 bytes: 1.2 MB, over the limit in one packet.
    std::vector<std::string> filters;
    for (int i = 0; i < 300; ++i)
        filters.push_back("many/" + std::to_string(i) + "/" + std::string(4000, 'f'));
    for (const auto& filter : filters) c.subscribe(filter, 1, r.callback());
    const auto held = [&] {
        const std::string log = broker.log();
        std::size_t n = 0;
        for (auto at = log.find("ctl-many 1 many/"); at != std::string::npos;
             at = log.find("ctl-many 1 many/", at + 1))
            ++n;
        return n;
    };
    ASSERT_TRUE(gwtest::waitFor([&] { return held() == 300; }, 30s)) << held();
    broker.restart();  // a new broker process, with a log of its own
    ASSERT_TRUE(gwtest::waitFor([&] { return held() == 300; }, 30s)) << held();
    gwtest::MqttProbe probe(broker.uri());
    probe.publish(filters.back(), "after the renewal");
    ASSERT_TRUE(gwtest::waitFor([&] { return r.count() == 1; }));
    EXPECT_EQ(cap.countErr("错误：连接已丢失。原因: "), 1u) << cap.err().substr(0, 2000);
}

// A filter the broker refuses is asked for again while the connection
// holds, after a back-off, until granted; the connection is never given up
// for it.
TEST_F(SubscriptionKeeperTest, ARefusedFilterIsAskedAgainUntilGranted) {
    gwtest::MqttRelay relay(broker.port());
    relay.refuseFilter("granted/later", 3);
    // Before the controller: the messages still coming when the test ends
    // reach it until the controller is gone.
    Received later;
    MqttController c(relay.uri(), "ctl-refused");
    ASSERT_TRUE(c.connect("", "", true));
    ASSERT_TRUE(c.waitConnected(10s));
    c.subscribe("granted/later", 1, later.callback());
    // Refused at once and twice more, after 1 s and 2 s; granted after 4 s.
    ASSERT_TRUE(gwtest::waitFor(
        [&] {
            probe->publish("granted/later", "m");
            return later.count() > 0;
        },
        60s))
        << cap.err();
    EXPECT_EQ(relay.connections(), 1);
    // Under MQTT 3.1.1 the library reports a refused filter as a failed request.
    EXPECT_EQ(cap.countErr("错误：重新订阅未获代理确认（连接已断开或订阅被拒绝）: granted/later"),
              3u);
}

}  // namespace
