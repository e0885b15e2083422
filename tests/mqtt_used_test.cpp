/*
 * Runs MqttTopicsHandler against a broker started for each test and judges it from two sides: the
 * messages a separate probe client exchanges with it, and the text it prints on stdout and stderr.
 * Subscriptions are requested on the test thread but carried out later by the handler's worker, so
 * tests call syncThrough before the probe publishes, or publish repeatedly until something
 * arrives. Callbacks store into Collected objects that the test thread polls. Log lines are
 * compared as exact text, so rewording one in the handler breaks tests here.
 */
#include "mqtt_used.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "broker.h"
#include "collected.h"
#include "mqtt_probe.h"
#include "stream_capture.h"
#include "wait_for.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// What one JSON callback received, readable from the test thread.
using JsonReceived = gwtest::Collected<json>;

class MqttTopicsHandlerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(handler->connect("", "", true));
        ASSERT_TRUE(handler->waitConnected(10s));
    }
    void TearDown() override {
        if (HasFailure()) {
            std::fprintf(stderr, "--- stdout\n%s--- stderr\n%s", cap.out().c_str(),
                         cap.err().c_str());
        }
    }
    // The worker subscribes in request order: once a marker added last
    // delivers, the broker holds every filter added before it.
    void syncThrough(const std::string& marker) {
        ASSERT_TRUE(gwtest::syncThrough(
            marks, [&] { handler->AddSubscription(marker, marks.callback()); }, *probe, marker,
            "{}"));
    }

    // Member order matters: the capture comes first so that it sees output from the broker's start
    // onwards, and the handler comes last so that it is destroyed while the broker, probe and
    // marks still exist.
    gwtest::StreamCapture cap;
    gwtest::Broker broker;
    std::unique_ptr<gwtest::MqttProbe> probe = std::make_unique<gwtest::MqttProbe>(broker.uri());
    JsonReceived marks;
    std::unique_ptr<MqttTopicsHandler> handler =
        std::make_unique<MqttTopicsHandler>(broker.uri(), "json-svc");
};

TEST_F(MqttTopicsHandlerTest, SubscriptionsRunInRequestOrderAndDeliverParsedJson) {
    JsonReceived simple, full;
    handler->AddSubscriptions({"w/1", "w/2", "w/3"},
                              [&](const json& v) { simple.callback()("", v); });
    handler->AddSubscription("wild/+", full.callback());
    syncThrough("w-mark");
    const std::string out = cap.out();
    const auto p1 = out.find("工作线程：正在执行订阅主题: w/1\n正在订阅主题: w/1\n");
    const auto p2 = out.find("工作线程：正在执行订阅主题: w/2\n");
    const auto p3 = out.find("工作线程：正在执行订阅主题: w/3\n");
    ASSERT_NE(p1, std::string::npos);
    EXPECT_LT(p1, p2);
    EXPECT_LT(p2, p3);
    // A missing p3 would be npos, the largest value, and still pass p2 < p3, so it needs its own
    // check; a missing p2 already fails that comparison.
    EXPECT_NE(p3, std::string::npos);

    probe->publish("w/2", R"({"a":[1,2],"b":"定位"})");
    probe->publish("wild/concrete", "7");
    ASSERT_TRUE(gwtest::waitFor([&] { return simple.count() == 1 && full.count() == 1; }));
    EXPECT_EQ(simple.all()[0].second, json::parse(R"({"b":"定位","a":[1,2]})"));
    EXPECT_EQ(simple.all()[0].first, "");  // the simple form never sees the topic
    EXPECT_EQ(full.all()[0], std::make_pair(std::string("wild/concrete"), json(7)));
}

TEST_F(MqttTopicsHandlerTest, CallbackAddsSubscriptionAndPublishesFromInside) {
    JsonReceived device;
    // The callback calls back into the handler during a delivery. If the handler held a
    // non-recursive lock across callbacks, this would hang and the wait for "answer" would time
    // out.
    handler->AddSubscription("cmd", [&](const std::string&, const json& v) {
        handler->AddSubscription(v.at("listen").get<std::string>(), device.callback());
        handler->PublishJson("answer", json{{"ok", true}});
    });
    probe->subscribe("answer");
    syncThrough("c-mark");
    probe->publish("cmd", R"({"listen":"dev/1"})");
    ASSERT_TRUE(probe->waitForCount("answer", 1));
    EXPECT_EQ(probe->messages()[0].payload, R"({"ok":true})");
    // The answer can arrive before the worker has subscribed to dev/1, and a message sent too
    // early is lost. Publishing again every 100 ms covers that gap, so more than one copy may
    // arrive and only the first is checked.
    ASSERT_TRUE(gwtest::waitFor([&] {
        probe->publish("dev/1", R"({"n":1})");
        return gwtest::waitFor([&] { return device.count() > 0; }, 100ms);
    }));
    EXPECT_EQ(device.all()[0].second, json({{"n", 1}}));
}

TEST_F(MqttTopicsHandlerTest, BadPayloadsAndThrowingCallbacksAreReportedAndNextDelivered) {
    JsonReceived got;
    handler->AddSubscription("j/t", got.callback());
    handler->AddSubscription("j/+", [](const std::string&, const json& v) {
        if (v.is_string()) {
            // For the text "[" this parse throws, so the expectation below is reached only if
            // parsing unexpectedly returns.
            const json inner = json::parse(v.get<std::string>());  // a parse error inside
            EXPECT_TRUE(inner.is_discarded());
        }
        if (v.is_number()) throw std::runtime_error("bad number");
    });
    syncThrough("j-mark");
    const std::vector<std::string> bad = {"", "not json", "{} x", "{\"a\":", "/*c*/1"};
    for (const auto& p : bad) probe->publish("j/t", p);
    probe->publish("j/t", R"("[")");  // valid JSON; the second callback fails to parse it
    probe->publish("j/t", "5");       // the second callback throws something else
    probe->publish("j/t", R"({"last":true})");
    // Three payloads parse: the string "[", the number 5 and the closing object, which is
    // therefore at index 2.
    ASSERT_TRUE(gwtest::waitFor([&] { return got.count() == 3; }));
    EXPECT_EQ(got.all()[2].second, json({{"last", true}}));
    // Each bad payload fails in both wrapped callbacks; the "[" text only in one.
    EXPECT_EQ(cap.countErr("在主题 \"j/t\" 上发生JSON解析错误: [json.exception.parse_error"),
              2 * bad.size() + 1);
    EXPECT_EQ(cap.countErr("\"j/t\" 的消息时回调抛出异常: bad number"), 1u);
}

TEST_F(MqttTopicsHandlerTest, ReplacedAndRemovedSubscriptions) {
    JsonReceived first, second;
    handler->AddSubscription("r/x", first.callback());
    handler->AddSubscription("r/x", second.callback());
    EXPECT_EQ(cap.countErr("警告：主题 \"r/x\" 的订阅已存在，将被覆盖。"), 1u);
    syncThrough("r-mark");
    // Replacing the callback does not merge the requests: the worker runs both subscribe tasks,
    // while only the second callback gets the message.
    EXPECT_EQ(cap.countOut("工作线程：正在执行订阅主题: r/x"), 2u);
    probe->publish("r/x", "1");
    ASSERT_TRUE(gwtest::waitFor([&] { return second.count() == 1; }));
    EXPECT_EQ(first.count(), 0u);

    handler->RemoveSubscription("r/x");
    handler->RemoveSubscription("r/x");
    handler->RemoveSubscription("never");
    // The first removal drops the record before returning, so the second one already finds nothing
    // and warns, although the worker may not have unsubscribed yet.
    EXPECT_EQ(cap.countErr("无法移除订阅：主题 \"r/x\" 未被订阅。"), 1u);
    EXPECT_EQ(cap.countErr("无法移除订阅：主题 \"never\" 未被订阅。"), 1u);
    // A fresh marker is needed: r-mark is still subscribed, so its message could arrive before the
    // queued unsubscribe has run.
    syncThrough("r-mark2");
    EXPECT_EQ(cap.countOut("正在取消订阅主题: r/x\n工作线程：已取消订阅主题: r/x\n"), 1u);
}

TEST(MqttTopicsHandlerOffline, RecordsWhileDisconnectedAndDropsQueuedTasksOnDestruction) {
    gwtest::StreamCapture cap;
    gwtest::Broker broker;
    {
        MqttTopicsHandler h(broker.uri(), "json-offline");
        h.AddSubscription("o/1", [](const json&) {});
        h.RemoveSubscription("o/1");  // the record was made, so this finds it
        // The worker's last line for the removal serves as the signal that both errors are already
        // on stderr, in request order.
        ASSERT_TRUE(cap.waitOut("工作线程：已取消订阅主题: o/1"));
        EXPECT_EQ(cap.err(),
                  "错误：未连接，无法订阅主题 \"o/1\"\n"
                  "错误：未连接，无法取消订阅主题 \"o/1\"\n");
    }
    // Many tasks still queued when the destructor starts: it stops the
    // worker after the running task and discards the rest.
    {
        // Nothing is asserted here; the test passes if leaving the block returns without a hang or
        // crash.
        MqttTopicsHandler h(broker.uri(), "json-queued");
        for (int i = 0; i < 5000; ++i)
            h.AddSubscription("q/" + std::to_string(i), [](const json&) {});
    }
}

TEST_F(MqttTopicsHandlerTest, PublishJsonWritesUtf8AndRefusesInvalidText) {
    probe->subscribe("pub/#");
    // The bytes ff fe are not valid UTF-8, so serializing throws and the handler reports it before
    // the call returns.
    handler->PublishJson("pub/bad", json{{"t", std::string("\xff\xfe")}}, 1, false);
    EXPECT_EQ(cap.countErr("向主题 \"pub/bad\" 发布 JSON 失败: [json.exception.type_error.316]"),
              1u);
    // No QoS is passed, so the 1 checked below comes from the default; a broker never delivers
    // above the published QoS.
    handler->PublishJson("pub/zh", json{{"z", 1}, {"名称", "定位网关"}});
    ASSERT_TRUE(probe->waitForCount("pub/zh", 1));
    const auto msgs = probe->messages();
    ASSERT_EQ(msgs.size(), 1u);  // the invalid one was never sent
    EXPECT_EQ(msgs[0].payload, "{\"z\":1,\"名称\":\"定位网关\"}");
    EXPECT_EQ(msgs[0].qos, 1);
    EXPECT_FALSE(msgs[0].retained);
}

TEST_F(MqttTopicsHandlerTest, SystemStatusIsLoggedIndented) {
    handler->InitBaseSubscription();
    syncThrough("s-mark");
    probe->publish("ser/dev", R"({"b":[1],"a":"正常"})");
    // Waiting for the closing brace ensures that the whole indented block is captured before it is
    // compared; keys come out sorted, so "a" precedes "b".
    ASSERT_TRUE(cap.waitOut("}\n"));
    EXPECT_NE(cap.out().find("[收到系统状态] {\n  \"a\": \"正常\",\n  \"b\": [\n    1\n  ]\n}\n"),
              std::string::npos);
}

TEST_F(MqttTopicsHandlerTest, BrokerRestartRenewsWithoutWarningsOrNewTasks) {
    JsonReceived got;
    handler->AddSubscription("re/+", got.callback());
    syncThrough("re-mark");
    // The probe has its own connection to the broker, so it is dropped before the stop and made
    // anew after the restart.
    probe.reset();
    broker.stop();
    ASSERT_TRUE(cap.waitErr("错误：连接已丢失。原因: "));
    broker.restart();
    // The first success line came from SetUp, so the second one marks the reconnection.
    ASSERT_TRUE(cap.waitOut("连接成功！", 2, 30s));
    probe = std::make_unique<gwtest::MqttProbe>(broker.uri());
    ASSERT_TRUE(gwtest::waitFor([&] {
        probe->publish("re/1", "{}");
        return gwtest::waitFor([&] { return got.count() > 0; }, 100ms);
    }));
    // Still one worker line: the renewal after reconnecting bypasses the task queue, and the
    // absence of warnings shows it did not count as a duplicate subscription.
    EXPECT_EQ(cap.countOut("工作线程：正在执行订阅主题: re/+"), 1u);
    EXPECT_EQ(cap.countErr("警告"), 0u);
}

}  // namespace
