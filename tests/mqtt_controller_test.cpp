#include "mqtt_controller.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "broker.h"
#include "broker_socket.h"
#include "mqtt_controller_harness.h"
#include "mqtt_probe.h"
#include "stream_capture.h"
#include "wait_for.h"

namespace {

using namespace std::chrono_literals;

using harness::Received;

// The sockets of this process connected to the broker (found as the
// controller finds them; that search is tested on its own), and how many of
// them have TCP_NODELAY set, read back with getsockopt.
struct SocketsToPort {
    int total = 0;
    int no_delay = 0;
};

SocketsToPort socketsToBroker(const gwtest::Broker& broker) {
    SocketsToPort found;
    for (const int fd : socketsConnectedToBroker(broker.uri())) {
        int value = 0;
        socklen_t value_length = sizeof value;
        ++found.total;
        if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &value_length) == 0 && value != 0)
            ++found.no_delay;
    }
    return found;
}

class MqttControllerTest : public harness::ControllerOnBroker {};

TEST_F(MqttControllerTest, ConnectSetsStateOnEventAndSecondConnectIsSilent) {
    MqttController c(broker.uri(), "ctl-connect");
    EXPECT_FALSE(c.isConnected());
    ASSERT_TRUE(c.connect("", "", false));
    ASSERT_TRUE(c.waitConnected(10s));
    EXPECT_TRUE(cap.out().find("正在连接到 MQTT 代理...\n") < cap.out().find("连接成功！\n"));

    EXPECT_TRUE(c.connect("", "", false));
    EXPECT_EQ(cap.countOut("正在连接到 MQTT 代理..."), 1u);
    EXPECT_EQ(cap.countOut("连接成功！"), 1u);

    c.disconnect();
    EXPECT_FALSE(c.isConnected());
    EXPECT_NE(cap.out().find("正在断开与 MQTT 代理的连接...\n已断开连接。\n"), std::string::npos);
    c.disconnect();
    EXPECT_EQ(cap.countOut("正在断开与 MQTT 代理的连接..."), 1u);
    EXPECT_EQ(cap.err(), "");
}

TEST(MqttControllerCredentials, PasswordBrokerAdmitsOnlyTheRightPair) {
    gwtest::StreamCapture cap;
    gwtest::Broker broker("gw", "s3cret");
    struct Case {
        const char* user;
        const char* password;
        bool ok;
    };
    // An empty user name sends no credentials at all, whatever the password.
    const Case cases[] = {{"gw", "s3cret", true}, {"gw", "wrong", false}, {"", "s3cret", false}};
    int n = 0;
    for (const auto& k : cases) {
        MqttController c(broker.uri(), "ctl-cred-" + std::to_string(n++));
        const size_t errors = cap.countErr("错误：连接时发生异常 - ");
        EXPECT_EQ(c.connect(k.user, k.password, false), k.ok) << k.user << "/" << k.password;
        if (k.ok) {
            EXPECT_TRUE(c.waitConnected(10s));
        } else {
            EXPECT_EQ(cap.countErr("错误：连接时发生异常 - "), errors + 1);
            EXPECT_FALSE(c.isConnected());
        }
    }
}

TEST(MqttControllerUnreachable, ClosedPortFailsWithErrorLine) {
    gwtest::StreamCapture cap;
    MqttController c("tcp://127.0.0.1:" + std::to_string(gwtest::freeLoopbackPort()), "ctl-none");
    EXPECT_FALSE(c.connect("", "", true));
    EXPECT_FALSE(c.isConnected());
    EXPECT_EQ(cap.countErr("错误：连接时发生异常 - MQTT error"), 1u);
    EXPECT_FALSE(c.waitConnected(50ms));
}

TEST_F(MqttControllerTest, DestructionOnEveryConnectionPath) {
    // Never connected: nothing printed.
    { MqttController idle(broker.uri(), "ctl-idle"); }
    EXPECT_EQ(cap.out(), "");

    // Connected: an orderly disconnect first.
    connected("ctl-conn").reset();
    EXPECT_NE(cap.out().find("正在断开与 MQTT 代理的连接...\n已断开连接。\n"), std::string::npos);

    // Connection lost with automatic reconnection under way: the broker comes
    // back while the controller goes, so a connected event can race the
    // destructor.
    for (int i = 0; i < 3; ++i) {
        auto c = connected("ctl-lost-" + std::to_string(i), true);
        Received r;
        c->subscribe("lost/t", 1, r.callback());
        const size_t lost = cap.countErr("错误：连接已丢失。原因: ");
        probe.reset();
        broker.stop();
        ASSERT_TRUE(cap.waitErr("错误：连接已丢失。原因: ", lost + 1));
        EXPECT_FALSE(c->isConnected());
        broker.restart();
        if (i == 2) {
            ASSERT_TRUE(c->waitConnected(10s));  // also destroy right after a renewal
        }
        c.reset();
    }
}

TEST_F(MqttControllerTest, PayloadsArriveUnchangedAtProbeAndOwnSubscription) {
    auto c = connected("ctl-payload");
    Received r;
    c->subscribe("pl/+", 1, r.callback());
    probe->subscribe("pl/#");
    Received marks;
    syncThrough(*c, marks, "pl-mark");
    EXPECT_NE(cap.out().find("正在订阅主题: pl/+\n"), std::string::npos);

    const std::vector<std::string> payloads = {"", "plain", std::string("\0a\0\xff\x01", 5),
                                               "{\"名\":\"定位\"}"};
    for (const auto& p : payloads) c->publish("pl/x", p, 1, false);
    ASSERT_TRUE(probe->waitForCount("pl/x", payloads.size()));
    ASSERT_TRUE(gwtest::waitFor([&] { return r.count() == payloads.size(); }));
    const auto got = probe->messages();
    for (size_t i = 0; i < payloads.size(); ++i) {
        EXPECT_EQ(got[i].payload, payloads[i]) << i;
        EXPECT_EQ(got[i].qos, 1);
        EXPECT_FALSE(got[i].retained);
        EXPECT_EQ(r.all()[i], std::make_pair(std::string("pl/x"), payloads[i])) << i;
    }
}

TEST_F(MqttControllerTest, APublishWithQosOutsideRangeIsRefusedByTheLibrary) {
    auto c = connected("ctl-qos");
    probe->subscribe("q/#");
    for (int qos : {3, -1}) {
        const size_t errors = cap.countErr("错误：发布消息时发生异常 - ");
        c->publish("q/bad", "never", qos, false);
        EXPECT_EQ(cap.countErr("错误：发布消息时发生异常 - "), errors + 1) << qos;
    }
    c->publish("q/good", "ok", 1, false);
    ASSERT_TRUE(probe->waitForCount("q/good", 1));
    EXPECT_EQ(probe->messages().front().topic, "q/good");  // the refused ones never left
}

TEST_F(MqttControllerTest, DispatchReachesEveryMatchSurvivesThrowsAndReportsUnmatched) {
    auto c = connected("ctl-dispatch");
    Received literal, wildcard, after;
    c->subscribe("d/b", 1, literal.callback());
    c->subscribe("d/+", 1, wildcard.callback());
    c->subscribe("d/#", 1,
                 [](const std::string&, const std::string&) { throw std::runtime_error("boom"); });
    c->subscribe("#", 1, [](const std::string&, const std::string&) { throw 42; });
    c->subscribe("d/b/#", 1, after.callback());
    c->subscribe("e/empty", 1, MqttController::MessageCallback());
    Received marks;
    syncThrough(*c, marks, "d-mark");

    probe->publish("d/b", "1");
    probe->publish("e/empty", "2");
    ASSERT_TRUE(gwtest::waitFor([&] { return after.count() == 1; }));
    ASSERT_TRUE(cap.waitErr("\"e/empty\""));
    EXPECT_EQ(literal.count(), 1u);
    EXPECT_EQ(wildcard.count(), 1u);
    EXPECT_EQ(cap.countErr("\"d/b\" 的消息时回调抛出异常: boom"), 1u);
    EXPECT_EQ(cap.countErr("\"d/b\" 的消息时回调抛出异常: 未知异常"), 1u);
    // Only the throwing "#" matched e/empty, so it counts as matched;
    // the empty callback alone would not.
    EXPECT_EQ(cap.countOut("收到消息，但未匹配任何已注册的回调: e/empty"), 0u);

    c->unsubscribe("#");
    syncThrough(*c, marks, "d-mark");
    probe->publish("e/empty", "3");
    ASSERT_TRUE(cap.waitOut("收到消息，但未匹配任何已注册的回调: e/empty"));
}

// The payloads of `topic` as numbers, in the order the probe received them.
std::vector<int> sequenceOn(const gwtest::MqttProbe& probe, const std::string& topic) {
    std::vector<int> numbers;
    for (const auto& m : probe.messages()) {
        if (m.topic == topic) numbers.push_back(std::stoi(m.payload));
    }
    return numbers;
}

std::vector<int> zeroTo(int n) {
    std::vector<int> numbers(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) numbers[static_cast<size_t>(i)] = i;
    return numbers;
}

// Far more messages than may be in flight: most wait in the controller and
// leave as acknowledgements come back, each thread's in its own order.
TEST_F(MqttControllerTest, PublishBurstFromTwoThreadsLosesNothing) {
    auto c = connected("ctl-burst");
    probe->subscribe("burst/#");
    constexpr int kPerThread = 5000;
    static_assert(kPerThread > MqttController::kMaxMessagesInFlight * 4);
    auto send = [&](const std::string& topic) {
        for (int i = 0; i < kPerThread; ++i) c->publish(topic, std::to_string(i), 1, false);
    };
    std::thread t1(send, "burst/1"), t2(send, "burst/2");
    t1.join();
    t2.join();
    EXPECT_EQ(cap.err(), "");
    ASSERT_TRUE(probe->waitForCount("burst/1", kPerThread, 60s));
    ASSERT_TRUE(probe->waitForCount("burst/2", kPerThread, 60s));
    EXPECT_EQ(sequenceOn(*probe, "burst/1"), zeroTo(kPerThread));
    EXPECT_EQ(sequenceOn(*probe, "burst/2"), zeroTo(kPerThread));
}

// A broker that stops answering: messages wait up to the limit, one more is
// refused with the publish error line, and the waiting ones all arrive, in
// order, once the broker goes on.
TEST_F(MqttControllerTest, StalledBrokerBoundsWaitingMessagesAndDeliversThemLater) {
    auto c = connected("ctl-stall");
    probe->subscribe("stall/#");
    broker.pause();
    const int accepted = MqttController::kMaxMessagesInFlight +
                         static_cast<int>(MqttController::kMaxWaitingMessages);
    for (int i = 0; i < accepted + 3; ++i) c->publish("stall/a", std::to_string(i), 1, false);
    broker.resume();
    const std::string refused =
        "错误：发布消息时发生异常 - 等待代理确认的消息已达上限 (20000 条)\n";
    EXPECT_EQ(cap.err(), refused + refused + refused);
    ASSERT_TRUE(probe->waitForCount("stall/a", static_cast<size_t>(accepted), 60s));
    EXPECT_EQ(sequenceOn(*probe, "stall/a"), zeroTo(accepted));
}

// A stream of messages leaves the broker socket sending at once: nothing
// switches it back to Nagle's algorithm, which would hold each answer until
// the next request carries the broker's acknowledgement.
TEST_F(MqttControllerTest, MessageStreamLeavesTheSocketSendingAtOnce) {
    Received r, marks;
    auto c = connected("ctl-stream");
    c->subscribe("st/a", 0, r.callback());
    syncThrough(*c, marks, "st-mark");
    const SocketsToPort before = socketsToBroker(broker);
    EXPECT_EQ(before.total, 2);
    EXPECT_GE(before.no_delay, 1);
    constexpr int kBurst = 5000;
    probe->publishBurst("st/a", "x", kBurst);
    ASSERT_TRUE(gwtest::waitFor([&] { return r.countTopic("st/a") == kBurst; }, 30s));
    EXPECT_EQ(socketsToBroker(broker).no_delay, before.no_delay);
}

// Reports that wait for a place in flight when the connection is lost are
// dropped with one line giving their number, not sent after the
// reconnection: a late position is a wrong position.
TEST_F(MqttControllerTest, LostConnectionDropsWaitingMessagesWithOneLine) {
    MqttController ctl(broker.uri(), "ctl-drop");
    std::atomic<int> successes{0};
    ctl.setOnConnectSuccessCallback([&] { ++successes; });
    ASSERT_TRUE(ctl.connect("", "", true));
    ASSERT_TRUE(gwtest::waitFor([&] { return successes == 1; }));
    constexpr int kWaiting = 100;
    const int offered = MqttController::kMaxMessagesInFlight + kWaiting;
    probe.reset();
    broker.pause();
    for (int i = 0; i < offered; ++i) ctl.publish("drop/a", std::to_string(i), 1, false);
    broker.kill();
    // At least the messages beyond the window wait; those the sender had not
    // yet handed on when the connection dropped are dropped with them.
    std::smatch found;
    const std::regex drop_line("错误：连接已丢失，丢弃 (\\d+) 条等待发送的消息\n");
    std::string err;
    ASSERT_TRUE(gwtest::waitFor([&] {
        err = cap.err();
        return std::regex_search(err, found, drop_line);
    }));
    const int dropped = std::stoi(found[1]);
    broker.restart();
    probe = std::make_unique<gwtest::MqttProbe>(broker.uri());
    probe->subscribe("drop/#");
    ASSERT_TRUE(gwtest::waitFor([&] { return successes == 2; }, 30s));
    ctl.publish("drop/a", "after", 1, false);
    ASSERT_TRUE(gwtest::waitFor([&] {
        const auto m = probe->messages();
        return !m.empty() && m.back().payload == "after";
    }));
    for (const auto& m : probe->messages()) {
        if (m.payload == "after") continue;
        EXPECT_LT(std::stoi(m.payload), offered - dropped);
    }
    EXPECT_EQ(cap.countErr("丢弃"), 1u);
    // A message the library ends as the connection drops frees its place, so
    // one waiting message may go to the library instead of being dropped
    // with the others (the library then takes it or fails it with its own
    // line), never more.
    EXPECT_LE(cap.countErr("错误：发布消息时发生异常"), 1u);
    EXPECT_GE(dropped, kWaiting - 1);
}

// Without TCP_NODELAY a report written right after the library's PUBACK
// waits for the broker's acknowledgement; each new connection's socket gets
// the option on its connected event. The probe's socket (no option) shows
// that the check reads the real state.
TEST_F(MqttControllerTest, BrokerRestartGivesTheNewSocketNoDelay) {
    const SocketsToPort probe_only = socketsToBroker(broker);
    EXPECT_EQ(probe_only.total, 1);
    EXPECT_EQ(probe_only.no_delay, 0);
    Sessions sessions;
    auto c = connected("ctl-nodelay", true, &sessions);
    const SocketsToPort first = socketsToBroker(broker);
    EXPECT_EQ(first.total, 2);
    EXPECT_GE(first.no_delay, 1);
    ASSERT_NO_FATAL_FAILURE(restartBroker(*c, sessions));
    const SocketsToPort renewed = socketsToBroker(broker);
    EXPECT_EQ(renewed.total, 1);
    EXPECT_EQ(renewed.no_delay, 1);
}

}  // namespace
