// Faults and floods against the real gateway binary under load: the broker
// killed and restarted, the broker stalled, SIGINT with frames streaming and
// requests arriving, a million noise bytes on the line, ten thousand bad
// payloads, thousands of distinct devices. Each checks that the gateway
// stays up, reports what it should, keeps its memory bounded and serves
// valid traffic afterwards. The figures go into the test's properties
// (ctest --output-junit, or the XML of --gtest_output).
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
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

const std::string kId = "GWREL";
const std::string kCommandTopic = commandTopic(kId);
const std::string kReportTopic = reportTopic(kId);
// Growth of resident memory that counts as bounded for a flood or a fault:
// far below what keeping the flood would take, far above allocator noise.
constexpr long kMemorySlackKb = 48 * 1024;

class Reliability : public testing::Test {
  protected:
    void TearDown() override {
        if (gw_) {
            EXPECT_FALSE(hasCrashReport(gw_->stderrText())) << gw_->stderrText();
        }
    }

    void connectProbe() {
        probe_ = std::make_unique<MqttProbe>(broker_.uri());
        probe_->subscribe(kReportTopic);
    }

    // The simulator with all 20 tags, the gateway on it, and devices D1..D20
    // bound to tags 1..20.
    void startWithSimulator(const std::string& rate = "20") {
        connectProbe();
        sim_ = std::make_unique<DeviceSimulator>(
            std::vector<std::string>{"--tags", "1-20", "--rate", rate});
        startGateway(sim_->ptyPath());
        ASSERT_TRUE(gw_->waitForStdout(kCacheLine + "20, X: "));
        for (int tag = 1; tag <= 20; ++tag) devices_.push_back("D" + std::to_string(tag));
        bindDevices(devices_, 1);
    }

    void startGateway(const std::string& port) {
        gw_ = launchGateway(dir_, kId, broker_.uri(), port, "gw-rel");
        ASSERT_TRUE(gw_->waitForStdout("已发送连续读取指令到串口设备。"))
            << gw_->stdoutText() << gw_->stderrText();
        ASSERT_TRUE(gw_->waitForStdout("工作线程：正在执行订阅主题: " + kCommandTopic));
    }

    std::size_t reports() const { return probe_->messages().size(); }

    // Binds devices[i] to tag first_tag + i % 20, waits for every report and
    // for the last device's subscription.
    void bindDevices(const std::vector<std::string>& devices, int first_tag) {
        const auto before = reports();
        for (std::size_t i = 0; i < devices.size(); ++i)
            probe_->publish(kCommandTopic,
                            bindPayload(devices[i], std::to_string(first_tag + i % 20)));
        ASSERT_TRUE(probe_->waitForCount(kReportTopic, before + devices.size(), 30s))
            << reports() - before << " of " << devices.size() << " binds answered\n"
            << gw_->stderrText();
        ASSERT_TRUE(gw_->waitForStdout("正在订阅主题: app2dev/" + devices.back() + "\n"));
    }

    std::optional<Position> request(const std::string& dev,
                                    std::chrono::milliseconds timeout = 5s) {
        const auto before = reports();
        probe_->publish("app2dev/" + dev, kPositionRequest);
        if (!probe_->waitForCount(kReportTopic, before + 1, timeout)) return std::nullopt;
        return positionOf(probe_->messages()[before].payload);
    }

    // Waits until no report has come for a while: answers to a load that was
    // just stopped are still on their way and must not be taken for the next.
    void waitForQuietReports() {
        std::size_t seen = reports();
        auto last_change = std::chrono::steady_clock::now();
        ASSERT_TRUE(gwtest::waitFor(
            [&] {
                const auto now = std::chrono::steady_clock::now();
                if (reports() != seen) {
                    seen = reports();
                    last_change = now;
                }
                return now - last_change >= 500ms;
            },
            20s));
    }

    // Resident memory must not have grown by more than the slack since `base`.
    void expectMemoryBounded(const ProcMemory& base, const char* figure) {
        const ProcMemory now = procMemory(gw_->pid());
        RecordProperty(std::string(figure) + "_rss_kb", std::to_string(now.rss_kb));
        RecordProperty(std::string(figure) + "_hwm_kb", std::to_string(now.hwm_kb));
        RecordProperty(std::string(figure) + "_base_rss_kb", std::to_string(base.rss_kb));
        EXPECT_LT(now.rss_kb - base.rss_kb, kMemorySlackKb) << figure;
        EXPECT_LT(now.hwm_kb - base.rss_kb, kMemorySlackKb) << figure;
    }

    // SIGINT or SIGTERM: the process ends with the signal's number.
    void expectInterruptEnds(int signum = SIGINT) {
        gw_->signal(signum);
        const auto status = gw_->waitExit(20s);
        ASSERT_TRUE(status.has_value()) << "no exit after signal " << signum;
        EXPECT_TRUE(status->exited);
        EXPECT_EQ(status->code, signum);
    }

    Broker broker_;
    TempDir dir_;
    std::unique_ptr<MqttProbe> probe_;
    std::unique_ptr<DeviceSimulator> sim_;
    std::unique_ptr<ChildProcess> gw_;
    std::vector<std::string> devices_;
};

TEST_F(Reliability, BrokerKilledAndRestartedUnderRequestLoad) {
    startWithSimulator();
    RequestLoad load(broker_.uri(), devices_, 100);
    ASSERT_TRUE(probe_->waitForCount(kReportTopic, 20 + 100, 20s)) << gw_->stderrText();
    const ProcMemory base = procMemory(gw_->pid());

    constexpr int kRestarts = 2;
    for (int round = 1; round <= kRestarts; ++round) {
        broker_.stop();
        probe_.reset();
        ASSERT_TRUE(gwtest::waitFor([&] {
            return occurrences(gw_->stderrText(), "严重错误: MQTT连接已丢失！原因: ") ==
                   std::size_t(round);
        })) << gw_->stderrText();
        broker_.restart();
        ASSERT_TRUE(gwtest::waitFor(
            [&] { return occurrences(gw_->stdoutText(), "连接成功！") == std::size_t(round) + 1; },
            30s))
            << gw_->stdoutText();
        // The load's requests are answered again on the renewed subscriptions.
        connectProbe();
        ASSERT_TRUE(probe_->waitForCount(kReportTopic, 50, 20s))
            << "no answers after restart " << round;
    }
    load.stop();
    waitForQuietReports();
    RecordProperty("restarts_survived", kRestarts);
    RecordProperty("requests_sent", std::to_string(load.sent()));
    const auto tagged = request("D13");
    ASSERT_TRUE(tagged.has_value());
    EXPECT_EQ(tagged->tag, 13);
    bindDevices({"After"}, 5);
    expectMemoryBounded(base, "after_restarts");
    // No thread left behind by the reconnections (one more may come and go
    // in the library or a sanitizer's runtime).
    EXPECT_LE(procMemory(gw_->pid()).threads, base.threads + 1);
    expectInterruptEnds();
}

TEST_F(Reliability, BrokerStalledUnderLoad) {
    startWithSimulator();
    RequestLoad load(broker_.uri(), devices_, 100);
    ASSERT_TRUE(probe_->waitForCount(kReportTopic, 20 + 100, 20s));
    const ProcMemory base = procMemory(gw_->pid());

    broker_.pause();
    // The serial reader goes on while the broker answers nothing: 400 frames
    // a second come in, a few seconds' worth are awaited.
    const std::size_t updates = occurrences(gw_->stdoutText(), kCacheLine);
    EXPECT_TRUE(gwtest::waitFor(
        [&] { return occurrences(gw_->stdoutText(), kCacheLine) >= updates + 1600; }, 15s))
        << "the serial reader is blocked by the stalled broker";
    const ProcMemory stalled = procMemory(gw_->pid());
    broker_.resume();
    RecordProperty("stalled_rss_kb", std::to_string(stalled.rss_kb));
    EXPECT_LT(stalled.rss_kb - base.rss_kb, kMemorySlackKb);

    const std::size_t at_resume = reports();
    ASSERT_TRUE(probe_->waitForCount(kReportTopic, at_resume + 100, 20s))
        << "no answers after the stall";
    load.stop();
    const long sent = load.sent();
    RecordProperty("requests_sent", std::to_string(sent));
    // Requests that came while the broker stalled were answered by the
    // newest report of their tag: one waiting report per tag, not one per
    // request. Nothing failed, and the gateway answers at once again.
    EXPECT_EQ(occurrences(gw_->stderrText(), "错误：发布消息时发生异常"), 0u) << gw_->stderrText();
    EXPECT_TRUE(request("D3").has_value());
    expectMemoryBounded(base, "after_stall");
    expectInterruptEnds();
}

// The stop under frames at line rate and a steady request stream, many
// times, SIGINT and SIGTERM in turn: the same lines with the signal's
// number, the stop frame once, the signal's number as the status, and no
// error line but the port's own last word.
TEST_F(Reliability, InterruptUnderFullLoad) {
    connectProbe();
    sim_ = std::make_unique<DeviceSimulator>(
        std::vector<std::string>{"--tags", "1-20", "--rate", "30"});
    for (int tag = 1; tag <= 20; ++tag) devices_.push_back("D" + std::to_string(tag));
    RequestLoad load(broker_.uri(), devices_, 500);
    constexpr int kRuns = 8;
    for (int run = 1; run <= kRuns; ++run) {
        const int signum = run % 2 == 1 ? SIGINT : SIGTERM;
        startGateway(sim_->ptyPath());
        bindDevices(devices_, 1);
        // Frames streaming at 600 a second and requests being answered.
        const auto answered = reports();
        ASSERT_TRUE(probe_->waitForCount(kReportTopic, answered + 100));
        ASSERT_TRUE(gw_->waitForStdout(kCacheLine));
        expectInterruptEnds(signum);
        const std::string out = gw_->stdoutText();
        std::size_t at = 0;
        for (const std::string& line :
             {"\n捕获到中断信号 (" + std::to_string(signum) + ")，正在优雅退出...\n",
              std::string("正在发送停止指令并关闭串口...\n"),
              "Serial port " + sim_->ptyPath() + " closed.\n", std::string("正在断开MQTT连接...\n"),
              std::string("正在断开与 MQTT 代理的连接...\n"), std::string("已断开连接。\n")}) {
            at = out.find(line, at);
            ASSERT_NE(at, std::string::npos)
                << "run " << run << ": missing or out of order: " << line << out;
        }
        // Nothing ran on after the end, and nothing else failed on the way:
        // the only error line is the port's own destructor finding the port
        // closed.
        EXPECT_EQ(gw_->stderrText(), "Error: Port is not open. Cannot send data.\n")
            << "run " << run;
        EXPECT_TRUE(gwtest::waitFor([&] { return sim_->count(kStopRx) == std::size_t(run); }));
        EXPECT_EQ(sim_->count(kStopRx), std::size_t(run)) << "the stop frame once per run";
    }
    RecordProperty("interrupts_under_load", kRuns);
}

TEST_F(Reliability, MillionNoiseBytesOnTheLine) {
    connectProbe();
    gwtest::Pty line;
    keepFromChildren(line);
    startGateway(line.slavePath());
    ASSERT_TRUE(line.write(encodePositionFrame(7, 1, 2)));
    ASSERT_TRUE(gw_->waitForStdout(kCacheLine + "7, X: 1, Y: 2\n"));
    bindDevices({"N7"}, 7);
    const ProcMemory base = procMemory(gw_->pid());

    // Any byte value, with a real frame now and then that the noise around
    // it may swallow: the device has no check the cutter could use.
    std::mt19937 random(7);
    constexpr std::size_t kNoiseBytes = 1000000;
    const auto burst_start = std::chrono::steady_clock::now();
    std::vector<uint8_t> chunk(4096);
    for (std::size_t sent = 0; sent < kNoiseBytes; sent += chunk.size()) {
        for (auto& b : chunk) b = static_cast<uint8_t>(random());
        ASSERT_TRUE(line.write(chunk));
        if (sent % (64 * 1024) == 0) {
            ASSERT_TRUE(line.write(encodePositionFrame(8, 5, 5)));
        }
    }
    RecordProperty("noise_bytes", std::to_string(kNoiseBytes));
    // After the noise, the device's frames are cut and cached again (a false
    // head left by the noise holds at most one frame's length).
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(line.write(encodePositionFrame(7, 123, 456)));
    // The reader takes the line in as fast as it comes: the pseudo-terminal
    // carries the megabyte in well under 3 s (a reader that took 40 KiB/s
    // would need 25 s); 10 s leaves room for a sanitizer build.
    ASSERT_TRUE(gw_->waitForStdout(kCacheLine + "7, X: 123, Y: 456\n",
                                   std::chrono::duration_cast<std::chrono::milliseconds>(
                                       burst_start + 10s - std::chrono::steady_clock::now())));
    RecordProperty("noise_burst_ms",
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - burst_start)
                                      .count()));
    const auto p = request("N7");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->x, 123);
    EXPECT_EQ(p->y, 456);
    EXPECT_EQ(gw_->stderrText(), "") << "noise is dropped without a line";
    expectMemoryBounded(base, "after_noise");
    expectInterruptEnds();
}

TEST_F(Reliability, TenThousandBadPayloads) {
    startWithSimulator();
    const ProcMemory base = procMemory(gw_->pid());
    const std::string parse_error_cmd = "在主题 \"" + kCommandTopic + "\" 上发生JSON解析错误: ";
    const std::string parse_error_req = "在主题 \"app2dev/D1\" 上发生JSON解析错误: ";
    struct Case {
        bool command;         // on the command topic, else a request from D1
        std::string payload;  // "%" is replaced by the payload's number
        std::string error;    // the line it must give on stderr; empty: none
    };
    const std::vector<Case> cases = {
        {true, "not json %", parse_error_cmd},
        {true, "{\"head\":{\"message_type\":5000},\"body\":{\"dev_id\":\"X%\"", parse_error_cmd},
        {true, "", parse_error_cmd},
        {true, std::string(4000, '[') + "%", parse_error_cmd},
        {true, R"({"head":{"message_type":5000},"body":{"dev_id":"X%","tag_id":3}})",
         "处理指令时JSON解析出错: "},
        {true, R"({"head":{"message_type":5000},"body":{"dev_id":%,"tag_id":"3"}})",
         "处理指令时JSON解析出错: "},
        {true, R"({"head":{"message_type":"5000"},"n":%})", "处理指令时JSON解析出错: "},
        {true, R"({"head":{"message_type":5000},"body":[%]})", "处理指令时JSON解析出错: "},
        {true, R"([%])", "处理指令时JSON解析出错: "},
        {true, R"({"head":{"message_type":5000},"body":{"dev_id":"X%","tag_id":"21"}})",
         "处理指令时出错: 标签ID无效"},
        {true, R"({"head":{"message_type":5000},"body":{"dev_id":"X%","tag_id":"-1%"}})",
         "处理指令时出错: 标签ID无效"},
        {true, R"({"head":{"message_type":5000},"body":{"dev_id":"X%","tag_id":"99999999999%"}})",
         "处理指令时出错: 标签ID无效"},
        {true, R"({"head":{"message_type":5000},"body":{"dev_id":"X%/#","tag_id":"3"}})",
         "处理指令时出错: 设备ID不能用作订阅主题"},
        {true, R"({"head":{"message_type":5000},"body":{"dev_id":"+%","tag_id":"3"}})",
         "处理指令时出错: 设备ID不能用作订阅主题"},
        {true, R"({"head":{"message_type":5000},"body":{"dev_id":"X\u0000%","tag_id":"3"}})",
         "处理指令时出错: 设备ID不能用作订阅主题"},
        {true, R"({"head":{"message_type":4999},"body":{"dev_id":"X%","tag_id":"3"}})", ""},
        {true, R"({"head":{"message_type":1e300},"body":{"dev_id":"X%","tag_id":"3"}})", ""},
        {false, "}{%", parse_error_req},
        {false, R"({"head":{"message_type":3)", parse_error_req},
        {false, R"({"head":{"message_type":"3"},"n":%})", ""},
        {false, R"({"head":{"message_type":3.0},"n":%})", ""},
        {false, R"({"head":[3,%]})", ""},
        {false, R"({"head":{"message_type":-3},"n":%})", ""},
        {false, R"("%")", ""},
        {false, R"(null)", ""},
    };
    constexpr std::size_t kPayloads = 10000;
    constexpr std::size_t kBatch = 500;  // well below the broker's queue per client
    std::map<std::string, std::size_t> expected_errors;
    std::size_t commands_parsed = 0;
    const std::size_t reports_before = reports();
    for (std::size_t n = 0; n < kPayloads; n += kBatch) {
        for (std::size_t i = n; i < n + kBatch; ++i) {
            const Case& c = cases[i % cases.size()];
            std::string payload = c.payload;
            for (std::size_t at; (at = payload.find('%')) != std::string::npos;)
                payload.replace(at, 1, std::to_string(i));
            probe_->publish(c.command ? kCommandTopic : "app2dev/D1", payload);
            if (!c.error.empty()) ++expected_errors[c.error];
            if (c.command && c.error != parse_error_cmd) ++commands_parsed;
        }
        // Messages of one sender arrive in order: the answer to a valid
        // request from D1 says the batch has been handled.
        const auto p = request("D1", 30s);
        ASSERT_TRUE(p.has_value()) << "no answer after " << n + kBatch << " bad payloads";
        EXPECT_EQ(p->tag, 1);
    }
    RecordProperty("bad_payloads", std::to_string(kPayloads));
    // Nothing answered but the sentinel requests, nothing bound or subscribed.
    EXPECT_EQ(reports() - reports_before, kPayloads / kBatch);
    EXPECT_EQ(occurrences(gw_->stdoutText(), "正在订阅主题: app2dev/"), 20u);
    bindDevices({"AfterFlood"}, 9);
    EXPECT_EQ(request("AfterFlood").value_or(Position{}).tag, 9);
    expectMemoryBounded(base, "after_bad_payloads");
    expectInterruptEnds();  // the exit writes the summaries of the last second

    // Past 20 lines a second of one kind, the rest are counted in one summary
    // line a second: the lines written and the counts are every message.
    const auto starting = [](const std::string& text, const std::string& head) {
        return occurrences("\n" + text, "\n" + head);
    };
    const auto counted = [](const std::string& text, const std::string& kind) {
        const std::regex summary("\n日志限流：过去1秒内另有 ([0-9]+) 行同类日志未写出: " + kind +
                                 "\n");
        const std::string lines = "\n" + text;
        std::size_t n = 0;
        for (std::sregex_iterator it(lines.begin(), lines.end(), summary), end; it != end; ++it)
            n += std::stoul((*it)[1]);
        return n;
    };
    const struct {
        std::string kind;
        std::vector<std::string> lines;
    } kinds[] = {
        {"JSON解析错误", {parse_error_cmd, parse_error_req}},
        {"处理指令时JSON解析出错", {"处理指令时JSON解析出错: "}},
        {"处理指令时出错: 标签ID无效", {"处理指令时出错: 标签ID无效"}},
        {"处理指令时出错: 设备ID不能用作订阅主题", {"处理指令时出错: 设备ID不能用作订阅主题"}},
    };
    const std::string err = gw_->stderrText();
    for (const auto& k : kinds) {
        std::size_t written = 0, expected = 0;
        for (const std::string& line : k.lines) {
            written += starting(err, line);
            expected += expected_errors[line];
        }
        EXPECT_EQ(written + counted(err, k.kind), expected) << k.kind;
    }
    const std::string out = gw_->stdoutText();
    EXPECT_EQ(starting(out, "收到来自指令主题 [" + kCommandTopic + "] 的消息。") +
                  counted(out, "收到来自指令主题"),
              20 + 1 + commands_parsed);
}

TEST_F(Reliability, BindsForThousandsOfDistinctDevices) {
    startWithSimulator();
    const ProcMemory base = procMemory(gw_->pid());
    constexpr int kDevices = 3000;
    constexpr int kBatch = 250;
    for (int n = 0; n < kDevices; n += kBatch) {
        std::vector<std::string> batch;
        for (int i = n; i < n + kBatch; ++i) batch.push_back("M" + std::to_string(i));
        bindDevices(batch, 1);
    }
    RecordProperty("distinct_devices_bound", kDevices);
    const ProcMemory after = procMemory(gw_->pid());
    RecordProperty("rss_kb_per_device_x1000",
                   std::to_string((after.rss_kb - base.rss_kb) * 1000 / kDevices));
    // The last device of each tag is answered, one whose tag moved on is not.
    // The bind's report comes before the broker holds the request topic.
    ASSERT_TRUE(waitSubscribed(broker_, "app2dev/M2999"));
    const auto p = request("M2999");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->tag, (kDevices - 1) % kBatch % 20 + 1);
    EXPECT_FALSE(request("M0", 2s).has_value());
    EXPECT_EQ(gw_->stderrText().find("设备表已满"), std::string::npos);
    EXPECT_EQ(gw_->stderrText(), "");
    expectMemoryBounded(base, "after_distinct_devices");
}

}  // namespace
