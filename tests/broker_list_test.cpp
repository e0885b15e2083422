// The real gateway on a list of brokers: failover at start and while running,
// every broker gone, and two gateways sharing one client id.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "broker.h"
#include "fleet_harness.h"
#include "wait_for.h"

using namespace harness;
using gwtest::Broker;

namespace {

const std::string kReconnectFailed = "错误：重新连接 MQTT 代理失败 - ";
const std::string kSharedIdWarning = "警告：与 MQTT 代理的连接已连续 ";

// First broker down at start: the second serves; the second stopped and the
// first back: the gateway moves over, renews the command and request topics
// and answers; every broker down: attempts on the back-off, not in a loop,
// and service again once one is back.
TEST(BrokerList, FailsOverBothWaysAndBacksOffWhenAllAreDown) {
    Broker first;
    Broker second;
    first.stop();
    FleetGateway gw("GWLIST", first.uri() + "," + second.uri(), "gw-list");
    ASSERT_TRUE(gw.started()) << gw.log();
    EXPECT_TRUE(gw.process().waitForStdout(connectedLine(second.uri()))) << gw.log();
    ASSERT_TRUE(gw.bind(second.uri(), "DL1", 3)) << gw.log();
    ASSERT_TRUE(gw.answers(second.uri(), "DL1")) << gw.log();

    first.restart();
    second.stop();
    const auto second_gone = std::chrono::steady_clock::now();
    ASSERT_TRUE(gw.process().waitForStdout(connectedLine(first.uri()), std::chrono::seconds(15)))
        << gw.log();
    EXPECT_TRUE(gw.answers(first.uri(), "DL1")) << gw.log();
    RecordProperty("failover_ms",
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - second_gone)
                                      .count()));
    EXPECT_TRUE(gw.bind(first.uri(), "DL2", 4)) << gw.log();

    // The first three failed walks are a broker restart's and write no line;
    // walks 1 to 7 wait at least 0.5 + 1 + 2 + 2 + 2 + 2 + 2 s between them.
    first.stop();
    const auto all_down = std::chrono::steady_clock::now();
    ASSERT_TRUE(gwtest::waitFor(
        [&] { return occurrences(gw.process().stderrText(), kReconnectFailed) >= 4; },
        std::chrono::seconds(90)))
        << gw.log();
    EXPECT_GE(std::chrono::steady_clock::now() - all_down, std::chrono::milliseconds(11500));
    second.restart();
    EXPECT_TRUE(gw.answers(second.uri(), "DL2")) << gw.log();
    EXPECT_TRUE(gw.answers(second.uri(), "DL1")) << gw.log();
    EXPECT_TRUE(gw.process().running());
}

// Two gateways with one client id take the connection from each other for
// ever. Each warns once, naming the id, and keeps trying on the back-off.
TEST(BrokerList, SharedClientIdWarnsOnceAndBacksOff) {
    Broker broker;
    FleetGateway a("GWDUPA", broker.uri(), "gw-same");
    ASSERT_TRUE(a.started()) << a.log();
    FleetGateway b("GWDUPB", broker.uri(), "gw-same");
    ASSERT_TRUE(b.started()) << b.log();
    const std::string id = "\"gw-same-" + std::to_string(::getpid()) + "\"";
    ASSERT_TRUE(gwtest::waitFor(
        [&] {
            return occurrences(a.process().stderrText(), kSharedIdWarning) == 1 &&
                   occurrences(b.process().stderrText(), kSharedIdWarning) == 1;
        },
        std::chrono::seconds(60)))
        << a.log() << b.log();
    EXPECT_NE(a.process().stderrText().find("客户端ID " + id), std::string::npos) << a.log();

    // Three more takeovers of one gateway: with the back-off grown to 2-4 s
    // they cannot come sooner than 4 s; the warning is not repeated.
    const std::size_t lost = occurrences(a.process().stderrText(), "错误：连接已丢失。");
    const auto since = std::chrono::steady_clock::now();
    ASSERT_TRUE(gwtest::waitFor(
        [&] { return occurrences(a.process().stderrText(), "错误：连接已丢失。") >= lost + 3; },
        std::chrono::seconds(60)))
        << a.log();
    EXPECT_GE(std::chrono::steady_clock::now() - since, std::chrono::seconds(4));
    EXPECT_EQ(occurrences(a.process().stderrText(), kSharedIdWarning), 1u) << a.log();
    EXPECT_TRUE(a.process().running());
    EXPECT_TRUE(b.process().running());
}

}  // namespace
