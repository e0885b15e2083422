// Serial link recovery of the real gateway binary: the device goes away (the
// simulator is killed, the line hangs up, the device path disappears) and
// comes back on the same path. The gateway must say so once, keep answering
// from its cache, cost no CPU while waiting, reopen the same path, restart
// output, and end on SIGINT in every state, with the frame lines of all it
// read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "broker.h"
#include "gateway_harness.h"
#include "mqtt_probe.h"
#include "process.h"
#include "pty.h"
#include "wait_for.h"

using namespace harness;

namespace {

const std::string kId = "GWLINK";
const std::string kReportTopic = reportTopic(kId);

class LinkRecovery : public testing::Test {
  protected:
    void SetUp() override {
        link_ = dir_.file("ttyGW");
        probe_ = std::make_unique<MqttProbe>(broker_.uri());
        probe_->subscribe(kReportTopic);
    }

    void startGateway() {
        gw_ = launchGateway(dir_, kId, broker_.uri(), link_, "gw-link");
        ASSERT_TRUE(gw_->waitForStdout("已发送连续读取指令到串口设备。"))
            << gw_->stdoutText() << gw_->stderrText();
        ASSERT_TRUE(waitSubscribed(broker_, "ser2dev/" + kId)) << broker_.log();
    }

    void bind(const std::string& dev, int tag) {
        const auto before = probe_->messages().size();
        probe_->publish("ser2dev/" + kId, bindPayload(dev, std::to_string(tag)));
        ASSERT_TRUE(probe_->waitForCount(kReportTopic, before + 1)) << gw_->stderrText();
        ASSERT_TRUE(waitSubscribed(broker_, "app2dev/" + dev)) << broker_.log();
    }

    std::optional<Position> request(const std::string& dev) {
        const auto before = probe_->messages().size();
        probe_->publish("app2dev/" + dev, kPositionRequest);
        if (!probe_->waitForCount(kReportTopic, before + 1, 5s)) return std::nullopt;
        return positionOf(probe_->messages()[before].payload);
    }

    std::string lostLine() const {
        return "错误：串口连接已断开: " + link_ + "，关闭串口并每3秒重试打开\n";
    }
    std::string backLine() const { return "串口连接已恢复: " + link_ + "\n"; }

    // Waits for the gateway to notice the lost device and close the port.
    void expectLinkLost() {
        ASSERT_TRUE(gw_->waitForStderr(lostLine())) << gw_->stderrText();
        ASSERT_TRUE(gw_->waitForStdout("Serial port " + link_ + " closed.\n")) << gw_->stdoutText();
    }

    // SIGINT: status 2 within a bounded time, the interrupt lines, no crash.
    void interruptAndExpectExit() {
        gw_->signal(SIGINT);
        const auto status = gw_->waitExit(15s);
        ASSERT_TRUE(status.has_value()) << "no exit after SIGINT\n" << gw_->stdoutText();
        EXPECT_TRUE(status->exited);
        EXPECT_EQ(status->code, 2);
        EXPECT_NE(gw_->stdoutText().find("捕获到中断信号 (2)，正在优雅退出...\n"),
                  std::string::npos);
        EXPECT_NE(gw_->stdoutText().find("已断开连接。\n"), std::string::npos) << gw_->stdoutText();
        EXPECT_FALSE(hasCrashReport(gw_->stderrText())) << gw_->stderrText();
    }

    Broker broker_;
    TempDir dir_;
    std::string link_;
    std::unique_ptr<MqttProbe> probe_;
    std::unique_ptr<ChildProcess> gw_;
};

TEST_F(LinkRecovery, SimulatorKilledAndANewOneOnTheSameLink) {
    auto sim = std::make_unique<DeviceSimulator>(
        std::vector<std::string>{"--link", link_, "--tags", "4", "--rate", "20"});
    startGateway();
    ASSERT_TRUE(gw_->waitForStdout("串口数据更新 -> 标签ID: 4, X: "));
    bind("D4", 4);
    sim->process().signal(SIGKILL);  // no clean end: the link is left behind
    ASSERT_TRUE(sim->process().waitExit().has_value());
    // The dangling link goes, as the device node of a pulled adapter does:
    // its pseudo-terminal number is free for the next one opened on this
    // machine, a parallel test's for instance.
    ASSERT_EQ(::unlink(link_.c_str()), 0);
    expectLinkLost();

    // Away: the cache still answers, and with the last position it had.
    const auto stale = request("D4");
    ASSERT_TRUE(stale.has_value());
    EXPECT_EQ(stale->tag, 4);
    const std::string cache_line = kCacheLine + std::to_string(stale->tag) +
                                   ", X: " + std::to_string(stale->x) +
                                   ", Y: " + std::to_string(stale->y) + "\n";
    EXPECT_NE(gw_->stdoutText().find(cache_line), std::string::npos)
        << "the report is not the cached position";

    // Two retry periods and more: no busy loop, no line per try.
    const long ticks_before = cpuTicks(gw_->pid());
    const auto wall_before = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(7s);  // the interval under test, not a wait for a condition
    const long ticks = cpuTicks(gw_->pid()) - ticks_before;
    const double wall_ticks =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count() *
        static_cast<double>(::sysconf(_SC_CLK_TCK));
    RecordProperty("cpu_ticks_while_away", std::to_string(ticks));
    EXPECT_LT(static_cast<double>(ticks), 0.1 * wall_ticks)
        << "the gateway spins while the device is away";
    EXPECT_EQ(occurrences(gw_->stderrText(), "串口连接已断开"), 1u) << gw_->stderrText();
    EXPECT_EQ(occurrences(gw_->stderrText(), "Failed to open serial port"), 0u)
        << gw_->stderrText();

    // A new device on the same path: reopened, output switched on again,
    // fresh positions of a tag the first device never had.
    sim = std::make_unique<DeviceSimulator>(
        std::vector<std::string>{"--link", link_, "--tags", "4,9", "--rate", "20"});
    ASSERT_TRUE(gw_->waitForStdout(backLine(), 10s)) << gw_->stdoutText() << gw_->stderrText();
    EXPECT_TRUE(gwtest::waitFor([&] { return sim->count(kContinuousRx) == 1; }))
        << sim->process().stdoutText();
    const std::string out = gw_->stdoutText();
    const std::string after_loss = out.substr(out.find("Serial port " + link_ + " closed.\n"));
    std::size_t at = 0;
    for (const std::string& line :
         {"Serial port " + link_ + " opened successfully.\n", std::string("串口监听线程已启动。\n"),
          std::string("已发送连续读取指令到串口设备。\n"), backLine()}) {
        at = after_loss.find(line, at);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line << after_loss;
    }
    ASSERT_TRUE(gw_->waitForStdout("串口数据更新 -> 标签ID: 9, X: "));
    bind("D9", 9);
    const auto fresh = request("D9");
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(fresh->tag, 9);
    EXPECT_EQ((fresh->x - 25 * 9) % 2, 0) << "not on the simulator's path";
    EXPECT_EQ(occurrences(gw_->stdoutText(), "串口连接已恢复"), 1u);

    // SIGINT after the recovery stops the new device's output, once.
    interruptAndExpectExit();
    EXPECT_TRUE(gwtest::waitFor([&] { return sim->count(kStopRx) == 1; }))
        << sim->process().stdoutText();
    EXPECT_EQ(sim->count(kStopRx), 1u);
}

TEST_F(LinkRecovery, DevicePathDisappearsAndReappears) {
    // The line is a test-owned pseudo-terminal behind the link.
    auto first = std::make_unique<gwtest::Pty>();
    keepFromChildren(*first);
    ASSERT_EQ(::symlink(first->slavePath().c_str(), link_.c_str()), 0);
    startGateway();
    ASSERT_TRUE(first->write(encodePositionFrame(6, 111, 222)));
    ASSERT_TRUE(gw_->waitForStdout("串口数据更新 -> 标签ID: 6, X: 111, Y: 222\n"));
    bind("D6", 6);

    // Pulled: the path goes and the line hangs up (in this order, so that no
    // pseudo-terminal opened meanwhile under the freed number is reached
    // through the link).
    ASSERT_EQ(::unlink(link_.c_str()), 0);
    first->closeMaster();
    expectLinkLost();
    first.reset();
    // A path that is there but no device is not opened either.
    std::ofstream(link_) << "not a device";
    EXPECT_EQ(request("D6").value_or(Position{}).x, 111);
    EXPECT_FALSE(gw_->waitForStdout(backLine(), 4s));
    ASSERT_EQ(::unlink(link_.c_str()), 0);
    EXPECT_EQ(occurrences(gw_->stderrText(), "串口连接已断开"), 1u) << gw_->stderrText();
    EXPECT_EQ(occurrences(gw_->stderrText(), "Failed to open serial port"), 0u)
        << gw_->stderrText();

    // Put back: a new line under the same name.
    gwtest::Pty second;
    keepFromChildren(second);
    ASSERT_EQ(::symlink(second.slavePath().c_str(), link_.c_str()), 0);
    ASSERT_TRUE(gw_->waitForStdout(backLine(), 10s)) << gw_->stdoutText() << gw_->stderrText();
    // The continuous-output command (with its check) is the first thing on the new line.
    EXPECT_EQ(gwtest::hexBytes(second.read(11, 5s)), "01 10 00 3B 00 01 02 00 04 A3 18");
    ASSERT_TRUE(second.write(encodePositionFrame(6, 333, 444)));
    ASSERT_TRUE(gw_->waitForStdout("串口数据更新 -> 标签ID: 6, X: 333, Y: 444\n"));
    const auto fresh = request("D6");
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(fresh->x, 333);
    EXPECT_EQ(fresh->y, 444);
    interruptAndExpectExit();
    EXPECT_EQ(gwtest::hexBytes(second.read(11, 5s)), "01 10 00 3B 00 01 02 00 00 A2 DB");
}

TEST_F(LinkRecovery, InterruptWhileTheDeviceIsAway) {
    auto sim = std::make_unique<DeviceSimulator>(
        std::vector<std::string>{"--link", link_, "--tags", "1", "--rate", "20"});
    startGateway();
    sim->process().signal(SIGTERM);  // ends cleanly and removes the link
    ASSERT_TRUE(sim->process().waitExit().has_value());
    expectLinkLost();
    interruptAndExpectExit();
    // Nothing to stop on a closed port: no stop line, no send attempt.
    EXPECT_EQ(gw_->stdoutText().find("正在发送停止指令并关闭串口"), std::string::npos)
        << gw_->stdoutText();
}

// The frame lines wait in a batch for a few tenths of a second: a stop right
// after a burst still writes every one of them, in the order of the frames.
TEST_F(LinkRecovery, StopRightAfterABurstWritesAllItsFrameLines) {
    gwtest::Pty line;
    keepFromChildren(line);
    ASSERT_EQ(::symlink(line.slavePath().c_str(), link_.c_str()), 0);
    startGateway();
    bind("D19", 19);
    std::vector<uint8_t> burst;
    std::string lines;
    for (uint8_t tag = 1; tag <= 19; ++tag) {
        const auto frame = encodePositionFrame(tag, 1000 + tag, 2000 + tag);
        burst.insert(burst.end(), frame.begin(), frame.end());
        lines += "串口数据更新 -> 标签ID: " + std::to_string(tag) +
                 ", X: " + std::to_string(1000 + tag) + ", Y: " + std::to_string(2000 + tag) + "\n";
    }
    ASSERT_TRUE(line.write(burst));
    // Tag 19 is the burst's last frame: once it answers, the whole burst is cached.
    ASSERT_TRUE(gwtest::waitFor([&] { return request("D19").value_or(Position{}).x == 1019; }));
    interruptAndExpectExit();
    EXPECT_NE(gw_->stdoutText().find(lines), std::string::npos) << gw_->stdoutText();
}

}  // namespace
