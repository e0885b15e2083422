// The real gateway on the brokers a site runs beside mosquitto: a RabbitMQ
// node with its MQTT plugin, a three-node RabbitMQ cluster (with and without
// mirrored subscription queues), and an edge mosquitto bridged to a central
// one.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "broker.h"
#include "fleet_harness.h"
#include "rabbitmq.h"
#include "wait_for.h"

using namespace harness;
using gwtest::Broker;
using gwtest::RabbitCluster;
using namespace std::chrono_literals;

namespace {

// The broker the gateway's last connected line names.
std::string lastConnectedServer(const std::string& out) {
    static const std::regex line("已连接到 MQTT 代理: (\\S+)\n");
    std::string last;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
         ++it)
        last = (*it)[1];
    return last;
}

class RabbitFleet : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(gwtest::rabbitmqInstalled()) << "rabbitmq-server is not installed";
    }
};

TEST_F(RabbitFleet, SingleNodeServesAndIsBackAfterARestart) {
    RabbitCluster rabbit(1);
    FleetGateway gw("GWRMQ1", rabbit.uri(0), "gw-rmq1");
    ASSERT_TRUE(gw.started()) << gw.log();
    ASSERT_TRUE(gw.bind(rabbit.uri(0), "DR1", 5)) << gw.log() << rabbit.log(0);
    ASSERT_TRUE(gw.answers(rabbit.uri(0), "DR1")) << gw.log();

    rabbit.stop(0);
    ASSERT_TRUE(gw.process().waitForStderr("错误：连接已丢失。", 30s)) << gw.log();
    rabbit.start(0);
    EXPECT_TRUE(gw.answers(rabbit.uri(0), "DR1", 60s)) << gw.log() << rabbit.log(0);
    EXPECT_TRUE(gw.bind(rabbit.uri(0), "DR2", 6)) << gw.log();
}

// The plugin speaks MQTT 3.1.1 only: a gateway set to MQTT 5 says so in one
// line naming the setting and ends its start with status 1 after one attempt,
// instead of trying again for ever.
TEST_F(RabbitFleet, Mqtt5IsRefusedWithOneLineAndStatusOne) {
    RabbitCluster rabbit(1);
    gwtest::TempDir dir;
    gwtest::ChildProcess::Options options;
    options.env = {{"GATEWAY_MQTT_VERSION", "5"}};
    auto gw = launchGateway(dir, "GWRMQ5", rabbit.uri(0), "/dev/null", "gw-rmq5", options);
    const auto status = gw->waitExit(60s);
    ASSERT_TRUE(status.has_value()) << gw->stderrText();
    EXPECT_EQ(status->code, 1);
    EXPECT_EQ(occurrences(gw->stderrText(),
                          "未应答就关闭了连接；GATEWAY_MQTT_VERSION=5）；不支持 MQTT 5 的代理请用 "
                          "GATEWAY_MQTT_VERSION=3\n"),
              1u)
        << gw->stderrText() << rabbit.log(0);
}

// The node the gateway is connected to dies. With the subscription queues
// mirrored, the gateway answers through another node within 20 s, every
// binding's request topic renewed. Without the policy, the plugin refuses
// the renewed subscriptions on the other nodes (the queue's home node is
// down) and closes the connection: the gateway says which subscription, backs
// off instead of spinning, and serves again once the node is back.
TEST_F(RabbitFleet, ClusterFailoverWithAndWithoutMirroredSubscriptionQueues) {
    for (const bool mirrored : {true, false}) {
        SCOPED_TRACE(mirrored ? "mirrored" : "not mirrored");
        RabbitCluster rabbit(3, mirrored);
        const std::string id = mirrored ? "GWRMQM" : "GWRMQN";
        FleetGateway gw(id, rabbit.uriList(), "gw-" + id);
        ASSERT_TRUE(gw.started()) << gw.log();
        const int home = rabbit.nodeOf(lastConnectedServer(gw.process().stdoutText()));
        ASSERT_GE(home, 0) << gw.log();
        const int other = (home + 1) % 3;
        for (const char* dev : {"DC1", "DC2"})
            ASSERT_TRUE(gw.bind(rabbit.uri(other), dev, dev[2] - '0')) << gw.log();

        const std::size_t before = occurrences(gw.process().stdoutText(), "连接成功！");
        const auto killed = std::chrono::steady_clock::now();
        rabbit.kill(home);
        if (mirrored) {
            EXPECT_TRUE(gw.answers(rabbit.uri(other), "DC1", 20s)) << gw.log();
            EXPECT_TRUE(gw.answers(rabbit.uri(other), "DC2", 5s)) << gw.log();
            RecordProperty("failover_ms",
                           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - killed)
                                              .count()));
            const int now_home = rabbit.nodeOf(lastConnectedServer(gw.process().stdoutText()));
            EXPECT_NE(now_home, home) << gw.log();
            EXPECT_GE(now_home, 0) << gw.log();
            continue;
        }
        ASSERT_TRUE(gwtest::waitFor(
            [&] { return occurrences(gw.process().stdoutText(), "连接成功！") >= before + 3; },
            60s))
            << gw.log();
        // Three connections and their refusals take the back-off's time.
        EXPECT_GE(std::chrono::steady_clock::now() - killed, 3s);
        EXPECT_NE(gw.process().stderrText().find("app2dev/DC1"), std::string::npos) << gw.log();
        rabbit.start(home);
        EXPECT_TRUE(gw.answers(rabbit.uri(other), "DC1", 60s)) << gw.log();
        EXPECT_TRUE(gw.answers(rabbit.uri(home), "DC2", 20s)) << gw.log();
    }
}

// Applications on the central broker, the gateway on the edge broker that
// bridges the three topic trees; the central broker restarts and service
// resumes once the bridge is back.
TEST(BridgedSite, BindAndRequestThroughTheBridgeAcrossACentralRestart) {
    Broker central;
    Broker edge(gwtest::ExtraConfig{
        "connection central\naddress 127.0.0.1:" + std::to_string(central.port()) +
        "\n"
        "cleansession true\n"
        "restart_timeout 1 2\n"
        "topic ser2dev/# in 1\n"
        "topic app2dev/# in 1\n"
        "topic positioning/# out 1\n"});
    FleetGateway gw("GWEDGE", edge.uri(), "gw-edge");
    ASSERT_TRUE(gw.started()) << gw.log();
    ASSERT_TRUE(gw.bind(central.uri(), "DB1", 7)) << gw.log() << edge.log();
    ASSERT_TRUE(gw.answers(central.uri(), "DB1")) << gw.log();

    central.restart();
    EXPECT_TRUE(gw.answers(central.uri(), "DB1", 30s)) << gw.log() << edge.log();
    EXPECT_TRUE(gw.bind(central.uri(), "DB2", 8)) << gw.log();
    EXPECT_EQ(occurrences(gw.process().stderrText(), "错误：连接已丢失。"), 0u) << gw.log();
}

}  // namespace
