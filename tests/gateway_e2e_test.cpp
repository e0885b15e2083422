// End-to-end tests of the real gateway binary: a private mosquitto, the
// device simulator on a pseudo-terminal, and MQTT probes in the role of the
// remote devices.
#include <gtest/gtest.h>
#include <mqtt/async_client.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "broker.h"
#include "gateway_harness.h"
#include "mqtt_probe.h"
#include "mqtt_relay.h"
#include "process.h"
#include "wait_for.h"

using gwtest::Broker;
using gwtest::ChildProcess;
using gwtest::MqttProbe;
using gwtest::ProbeMessage;
using gwtest::TempDir;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

using harness::bindPayload;
using harness::kPositionRequest;
using harness::occurrences;

const std::string kGateway = std::string(GW_BINARY_DIR) + "/positioning-gateway";
const std::string kSimulator = std::string(GW_BINARY_DIR) + "/positioning-device-sim";
const std::string kContinuousOnLine = "RX 01 10 00 3B 00 01 02 00 04 A3 18";
const std::string kStopOnLine = "RX 01 10 00 3B 00 01 02 00 00 A2 DB";

// True when `lines` appear in `text` in this order (other lines may lie between).
bool inOrder(const std::string& text, const std::vector<std::string>& lines) {
    std::size_t pos = 0;
    for (const auto& line : lines) {
        pos = text.find(line, pos);
        if (pos == std::string::npos) return false;
        pos += line.size();
    }
    return true;
}

// The simulator's path: in round k tag n is at ((25n + 2k) % 500, (20n + 3k) % 500).
bool onSimulatorPath(int tag, int x, int y) {
    for (int k = 0; k < 1000; ++k) {
        if ((25 * tag + 2 * k) % 500 == x && (20 * tag + 3 * k) % 500 == y) return true;
    }
    return false;
}

struct Report {
    int id, x, y;
};
std::optional<Report> parseReport(const std::string& payload) {
    try {
        const json j = json::parse(payload);
        const auto& b = j.at("body");
        if (j.at("head").at("message_type") != 1 || b.at("resWidth") != 500 ||
            b.at("resHeight") != 500 || b.at("resZ") != 0)
            return std::nullopt;
        return Report{b.at("id").get<int>(), b.at("resX").get<int>(), b.at("resY").get<int>()};
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

// The device simulator on its own pseudo-terminal.
class Simulator {
  public:
    explicit Simulator(const std::string& tags = "1-20", const std::string& rate = "20") {
        process_ = std::make_unique<ChildProcess>(
            kSimulator,
            std::vector<std::string>{"--pty", "--tags", tags, "--rate", rate, "--log-requests"});
        if (!process_->waitForStdout("PTY ", 10s))
            throw std::runtime_error("simulator did not start");
        std::smatch m;
        const std::string out = process_->stdoutText();
        if (!gwtest::waitFor(
                [&] { return process_->stdoutText().find('\n') != std::string::npos; }))
            throw std::runtime_error("simulator printed no path");
        const std::string text = process_->stdoutText();
        const std::regex re("PTY (\\S+)");
        if (!std::regex_search(text, m, re)) throw std::runtime_error("no PTY line: " + text);
        path_ = m[1];
    }
    const std::string& path() const { return path_; }
    ChildProcess& process() { return *process_; }
    std::size_t received(const std::string& line) const {
        return occurrences(process_->stdoutText(), line);
    }

  private:
    std::unique_ptr<ChildProcess> process_;
    std::string path_;
};

class GatewayE2E : public testing::Test {
  protected:
    void writeIdentity(const std::string& content) {
        std::ofstream(dir_.file("Deviceld.txt"), std::ios::binary) << content;
    }

    std::unique_ptr<ChildProcess> startGateway(const std::vector<std::string>& args,
                                               const std::string& client_id = "",
                                               const std::string& broker_uri = "") {
        ChildProcess::Options options;
        options.env = {{"GATEWAY_BROKER_ADDRESS", broker_uri.empty() ? broker_.uri() : broker_uri},
                       {"GATEWAY_IDENTITY_DIR", dir_.path()},
                       {"GATEWAY_CLIENT_ID",
                        client_id.empty() ? "gw-e2e-" + std::to_string(::getpid()) : client_id}};
        return std::make_unique<ChildProcess>(kGateway, args, options);
    }

    // Identity "GW1", simulator, probe on the position topic, running gateway.
    void startAll(const std::string& tags = "1-20") {
        writeIdentity(id_);
        sim_ = std::make_unique<Simulator>(tags);
        probe_ = std::make_unique<MqttProbe>(broker_.uri());
        probe_->subscribe("positioning/" + id_);
        // A gateway started before on this broker held the topic too: this
        // one's subscription is the next.
        const std::size_t held = occurrences(broker_.log(), " 1 ser2dev/" + id_ + "\n");
        gw_ = startGateway({sim_->path()});
        ASSERT_TRUE(gw_->waitForStdout("已发送连续读取指令到串口设备。", 30s))
            << gw_->stdoutText() << gw_->stderrText();
        ASSERT_TRUE(gw_->waitForStdout("工作线程：正在执行订阅主题: ser2dev/" + id_, 30s));
        ASSERT_TRUE(waitSubscribed("ser2dev/" + id_, held + 1));
    }

    std::vector<ProbeMessage> reports() const { return probe_->messages(); }

    // The gateway's log line comes before the broker has the subscription;
    // the broker's own log says when it has it (the n-th time).
    bool waitSubscribed(const std::string& filter, std::size_t times = 1) {
        return gwtest::waitFor(
            [&] { return occurrences(broker_.log(), " 1 " + filter + "\n") >= times; }, 30s);
    }

    // Sends a bind and waits for its report and for the request topic's subscription.
    Report bind(const std::string& dev_id, const std::string& tag) {
        const auto before = reports().size();
        probe_->publish("ser2dev/" + id_, bindPayload(dev_id, tag));
        EXPECT_TRUE(probe_->waitForCount("positioning/" + id_, before + 1, 30s))
            << gw_->stderrText();
        EXPECT_TRUE(gw_->waitForStdout("工作线程：正在执行订阅主题: app2dev/" + dev_id, 30s));
        EXPECT_TRUE(waitSubscribed("app2dev/" + dev_id, ++binds_[dev_id]));
        const auto all = reports();
        EXPECT_GT(all.size(), before);
        const auto r = all.empty() ? std::nullopt : parseReport(all.back().payload);
        EXPECT_TRUE(r.has_value());
        return r.value_or(Report{-1, -1, -1});
    }

    // Sends a request and returns the report it brought, if any. A sentinel
    // request from a bound device afterwards proves that nothing else came.
    std::optional<Report> request(const std::string& dev_id) {
        const auto before = reports().size();
        probe_->publish("app2dev/" + dev_id, kPositionRequest);
        if (!probe_->waitForCount("positioning/" + id_, before + 1, 3s)) return std::nullopt;
        return parseReport(reports()[before].payload);
    }

    // Waits until the cache of `tag` has been updated from the serial line.
    void waitForCacheOf(int tag) {
        ASSERT_TRUE(gw_->waitForStdout("串口数据更新 -> 标签ID: " + std::to_string(tag) + ", X: "));
    }

    Broker broker_;
    TempDir dir_;
    std::string id_ = "GW1";
    std::unique_ptr<Simulator> sim_;
    std::unique_ptr<MqttProbe> probe_;
    std::unique_ptr<ChildProcess> gw_;
    std::map<std::string, std::size_t> binds_;  // bind() calls per device
};

TEST_F(GatewayE2E, StartupLinesAndTheContinuousCommandOnTheLine) {
    startAll();
    EXPECT_TRUE(
        inOrder(gw_->stdoutText(), {"正在连接到 MQTT 代理...\n", "MQTT连接成功。\n",
                                    "Serial port " + sim_->path() + " opened successfully.\n",
                                    "串口监听线程已启动。\n", "已发送连续读取指令到串口设备。\n"}))
        << gw_->stdoutText();
    EXPECT_TRUE(gwtest::waitFor([&] { return sim_->received(kContinuousOnLine) == 1; }))
        << sim_->process().stdoutText();
    EXPECT_TRUE(gw_->waitForStdout("串口数据更新 -> 标签ID: 20, X: "));
    EXPECT_EQ(gw_->stderrText(), "");
}

TEST_F(GatewayE2E, BindAnswersWithTheReportAndRequestsFollow) {
    startAll("3,5");
    waitForCacheOf(3);
    const auto before = reports().size();
    probe_->publish("ser2dev/" + id_, bindPayload("D1", "3"));
    ASSERT_TRUE(probe_->waitForCount("positioning/" + id_, before + 1));
    const ProbeMessage msg = reports()[before];
    EXPECT_EQ(msg.qos, 1);
    EXPECT_FALSE(msg.retained);
    // The exact text: keys in byte order, no blanks.
    const std::regex exact(
        R"(\{"body":\{"id":3,"resHeight":500,"resWidth":500,"resX":(\d+),"resY":(\d+),"resZ":0\},"head":\{"message_type":1\}\})");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(msg.payload, m, exact)) << msg.payload;
    EXPECT_TRUE(onSimulatorPath(3, std::stoi(m[1]), std::stoi(m[2]))) << msg.payload;
    ASSERT_TRUE(gw_->waitForStdout("指令解析成功，准备动态订阅主题: app2dev/D1\n"));
    ASSERT_TRUE(gw_->waitForStdout("工作线程：正在执行订阅主题: app2dev/D1"));
    // A request published before the broker has the subscription finds no
    // subscriber and is dropped.
    ASSERT_TRUE(waitSubscribed("app2dev/D1"));

    // Requests: only the integer 3 counts; each answer is a report of slot 3
    // on the gateway's position topic.
    for (const char* ignored :
         {R"({"head":{"message_type":3.0}})", R"({"head":{"message_type":"3"}})",
          R"({"head":{"message_type":4}})", R"({"body":{}})"}) {
        probe_->publish("app2dev/D1", ignored);
    }
    const auto r = request("D1");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->id, 3);
    EXPECT_TRUE(onSimulatorPath(3, r->x, r->y));
    EXPECT_EQ(reports().size(), before + 2) << "an ignored request was answered";
    EXPECT_TRUE(gw_->waitForStdout("发送成功123\n"));
    EXPECT_EQ(occurrences(gw_->stdoutText(), "发送成功123"), 1u);

    // A topic with no binding publishes nothing, and the gateway says so nowhere.
    probe_->publish("app2dev/unbound", kPositionRequest);
    const auto r2 = request("D1");
    ASSERT_TRUE(r2.has_value());
    EXPECT_EQ(reports().size(), before + 3);
    EXPECT_EQ(gw_->stderrText(), "");
}

// Bind commands that arrive while the worker is subscribing the previous
// device's topic, with requests flowing: the subscribe of one and the
// delivery of the next must not wait on each other.
TEST_F(GatewayE2E, BurstOfBindsWhileRequestsFlow) {
    startAll("1-20");
    for (int t = 1; t <= 20; ++t)
        probe_->publish("ser2dev/" + id_, bindPayload("B" + std::to_string(t), std::to_string(t)),
                        0);
    ASSERT_TRUE(probe_->waitForCount("positioning/" + id_, 20, 20s)) << reports().size();
    for (int t = 1; t <= 20; ++t) ASSERT_TRUE(waitSubscribed("app2dev/B" + std::to_string(t))) << t;
    for (int round = 0; round < 5; ++round) {
        for (int t = 1; t <= 20; ++t)
            probe_->publish("app2dev/B" + std::to_string(t), kPositionRequest, 0);
        probe_->publish("ser2dev/" + id_, bindPayload("B1", "1"), 0);
    }
    // Every request after its topic was subscribed is answered, and so is every rebind.
    EXPECT_TRUE(probe_->waitForCount("positioning/" + id_, 20 + 5 * 21, 20s)) << reports().size();
    // Each rebind of B1 replaces its request subscription, with the warning.
    EXPECT_EQ(
        occurrences(gw_->stderrText(), "警告：主题 \"app2dev/B1\" 的订阅已存在，将被覆盖。\n"), 5u);
    EXPECT_EQ(occurrences(gw_->stderrText(), "\n"), 5u) << gw_->stderrText();
}

TEST_F(GatewayE2E, BadCommandsAreReportedAndChangeNothing) {
    startAll("3");
    struct Case {
        std::string payload;
        std::string error;  // expected on standard error; empty: nothing at all
    };
    const Case cases[] = {
        {R"({"head":{"message_type":5000},"body":{"dev_id":"D1","tag_id":3}})",
         "处理指令时JSON解析出错: [json.exception.type_error.302]"},
        {R"({"head":{"message_type":5000},"body":{"tag_id":"3"}})",
         "处理指令时JSON解析出错: [json.exception.out_of_range.403]"},
        {R"({"head":{"message_type":5000}})",
         "处理指令时JSON解析出错: [json.exception.out_of_range.403]"},
        {R"({"head":{"message_type":"5000"},"body":{"dev_id":"D1","tag_id":"3"}})",
         "处理指令时JSON解析出错: [json.exception.type_error.302]"},
        {R"([5000])", "处理指令时JSON解析出错: [json.exception.type_error.306]"},
        {R"({"head":{"message_type":3},"body":{"dev_id":"D1","tag_id":"3"}})", ""},
        {R"({"body":{"dev_id":"D1","tag_id":"3"}})", ""},
        {"not json", "在主题 \"ser2dev/GW1\" 上发生JSON解析错误: "},
        {"", "在主题 \"ser2dev/GW1\" 上发生JSON解析错误: "},
        {R"({"head":{"message_type":5000}} trailing)",
         "在主题 \"ser2dev/GW1\" 上发生JSON解析错误: "},
        {bindPayload("D1", "21"), "处理指令时出错: 标签ID无效（应为0到20的整数）: 21"},
        {bindPayload("D1", "-1"), "标签ID无效（应为0到20的整数）: -1"},
        {bindPayload("D1", "abc"), "标签ID无效（应为0到20的整数）: abc"},
        {bindPayload("D1", "99999999999"), "标签ID无效（应为0到20的整数）: 99999999999"},
        {bindPayload("+", "3"), "处理指令时出错: 设备ID不能用作订阅主题（第1字节是通配符 '+'）: +"},
        {bindPayload("a/#", "3"), "设备ID不能用作订阅主题（第3字节是通配符 '#'）: a/#"},
        {bindPayload("x\ny", "3"), "设备ID不能用作订阅主题（第2字节是控制字符 U+000A）: x\\ny\n"},
        // Topics that pass a wildcard and control check but make brokers drop
        // the subscriber.
        {bindPayload("x\xef\xbf\xbf", "3"),
         "设备ID不能用作订阅主题（第2字节起是Unicode非字符 U+FFFF）"},
        {bindPayload("\xef\xb7\x90", "3"),
         "设备ID不能用作订阅主题（第1字节起是Unicode非字符 U+FDD0）"},
        {bindPayload(std::string(200, '/'), "3"),
         "设备ID不能用作订阅主题（加上前缀共202级，超过200级）"},
        {bindPayload(std::string(1025, 'a'), "3"),
         "设备ID不能用作订阅主题（长度为1025字节，超过1024字节）"},
    };
    std::size_t receipts = 0;
    for (const auto& c : cases) {
        const std::string err_before = gw_->stderrText();
        probe_->publish("ser2dev/" + id_, c.payload);
        ++receipts;
        const std::string receipt = "收到来自指令主题 [ser2dev/GW1] 的消息。";
        const bool parsed = c.error.rfind("在主题", 0) != 0;
        if (parsed) {
            ASSERT_TRUE(gwtest::waitFor([&] {
                return occurrences(gw_->stdoutText(), receipt) == receipts;
            })) << c.payload;
        } else {
            --receipts;
        }
        if (!c.error.empty()) {
            EXPECT_TRUE(gwtest::waitFor([&] {
                return gw_->stderrText().size() > err_before.size();
            })) << c.payload;
            EXPECT_NE(gw_->stderrText().substr(err_before.size()).find(c.error), std::string::npos)
                << c.payload << " gave: " << gw_->stderrText().substr(err_before.size());
        }
    }
    // Nothing was published, bound or subscribed: a valid bind is the first
    // report, and the only request topic subscribed.
    const Report r = bind("D1", "3");
    EXPECT_EQ(r.id, 3);
    EXPECT_EQ(reports().size(), 1u);
    EXPECT_EQ(occurrences(gw_->stdoutText(), "正在订阅主题: app2dev/"), 1u) << gw_->stdoutText();
}

TEST_F(GatewayE2E, RebindingAndAFullTable) {
    startAll("3,5");
    // One device bound to 3 and then 5: both entries; it is answered with 3.
    EXPECT_EQ(bind("A", "3").id, 3);
    EXPECT_EQ(bind("A", "5").id, 5);
    EXPECT_EQ(request("A").value_or(Report{-1, 0, 0}).id, 3);
    // "03" is another tag text for the same slot.
    EXPECT_EQ(bind("B", "03").id, 3);
    EXPECT_EQ(request("B").value_or(Report{-1, 0, 0}).id, 3);
    // Tag 3 moves from A to C: A still has its binding to 5.
    EXPECT_EQ(bind("C", "3").id, 3);
    EXPECT_EQ(request("C").value_or(Report{-1, 0, 0}).id, 3);
    EXPECT_EQ(request("A").value_or(Report{-1, 0, 0}).id, 5);

    // Fill the table to 20 entries ("3", "5" and "03" are in), then one more.
    for (int t = 0; t <= 18; ++t) {
        if (t != 3 && t != 5) bind("F" + std::to_string(t), std::to_string(t));
    }
    ASSERT_EQ(gw_->stderrText().find("设备表已满"), std::string::npos) << gw_->stderrText();
    // The 21st distinct tag text: refused by the table, answered, and its
    // topic not subscribed (it could never be answered).
    probe_->publish("ser2dev/" + id_, bindPayload("Late", "20"));
    EXPECT_TRUE(gw_->waitForStderr("设备表已满，无法插入更多数据！\n"));
    ASSERT_TRUE(gwtest::waitFor([&] {
        return !reports().empty() &&
               parseReport(reports().back().payload).value_or(Report{-1, 0, 0}).id == 20;
    }));
    EXPECT_FALSE(request("Late").has_value());
    EXPECT_EQ(occurrences(gw_->stdoutText(), "app2dev/Late"), 0u) << gw_->stdoutText();
    EXPECT_EQ(request("F18").value_or(Report{-1, 0, 0}).id, 18);
}

TEST_F(GatewayE2E, IdentityFileVariants) {
    struct Case {
        const char* content;
        std::string command_topic;
    };
    for (const Case& c : {Case{"ABC123", "ser2dev/ABC123"}, Case{"", "ser2dev/"}}) {
        writeIdentity(c.content);
        id_ = c.content;
        Simulator sim("1");
        MqttProbe probe(broker_.uri());
        probe.subscribe("positioning/" + id_);
        auto gw = startGateway({sim.path()});
        ASSERT_TRUE(gw->waitForStdout("工作线程：正在执行订阅主题: " + c.command_topic + "\n"));
        ASSERT_TRUE(gw->waitForStdout("已发送连续读取指令到串口设备。"));
        ASSERT_TRUE(waitSubscribed(c.command_topic));
        probe.publish(c.command_topic, bindPayload("D" + id_, "1"));
        EXPECT_TRUE(probe.waitForCount("positioning/" + id_, 1)) << c.content;
        gw->signal(SIGINT);
        EXPECT_TRUE(gw->waitExit().has_value());
    }
}

// An identity file written the usual way (echo ID > file) ends with a line
// end; it is not part of the identity.
TEST_F(GatewayE2E, OneFinalLineEndOfTheIdentityIsDropped) {
    Simulator sim("1");
    MqttProbe probe(broker_.uri());
    probe.subscribe("positioning/ABC");
    int round = 0;
    for (const char* content : {"ABC\n", "ABC\r\n"}) {
        ++round;
        writeIdentity(content);
        auto gw = startGateway({sim.path()}, "gw-eol-" + std::to_string(round));
        ASSERT_TRUE(gw->waitForStdout("已发送连续读取指令到串口设备。")) << gw->stderrText();
        ASSERT_TRUE(waitSubscribed("ser2dev/ABC", static_cast<std::size_t>(round)));
        probe.publish("ser2dev/ABC", bindPayload("E" + std::to_string(round), "1"));
        EXPECT_TRUE(probe.waitForCount("positioning/ABC", static_cast<std::size_t>(round)));
        EXPECT_EQ(gw->stderrText(), "");
        gw->signal(SIGINT);
        ASSERT_TRUE(gw->waitExit(15s).has_value());
    }
}

// An identity that still cannot form a topic ends the start with one line
// naming the file and the problem, before the broker or the line is touched;
// so does one that fits the command topic but not the longer status topic
// built from it (by bytes or by levels).
TEST_F(GatewayE2E, IdentityThatCannotFormATopicEndsTheStart) {
    Simulator sim("1");
    std::string levels = "L";
    for (int i = 1; i < 199; ++i) levels += "/L";
    for (const std::string& identity :
         {std::string("A+B"), std::string("#"), std::string("A\nB\n"), std::string("x\0y", 3),
          std::string("\xef\xbf\xbf"), std::string(2000, 'I'), std::string(1006, 'I'),
          std::string(1024, 'I'), levels}) {
        writeIdentity(identity);
        auto gw = startGateway({sim.path()});
        const auto status = gw->waitExit();
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(status->code, 1) << identity;
        const std::string err = gw->stderrText();
        EXPECT_EQ(
            err.rfind("错误：设备标识不能用作MQTT主题（" + dir_.file("Deviceld.txt") + "）: ", 0),
            0u)
            << err;
        EXPECT_EQ(occurrences(err, "\n"), 1u) << err;
        EXPECT_EQ(gw->stdoutText(), "");
    }
    EXPECT_EQ(sim.received("RX "), 0u);
}

TEST_F(GatewayE2E, MissingIdentityTouchesNeitherBrokerNorLine) {
    Simulator sim("1");
    auto gw = startGateway({sim.path()});
    const auto status = gw->waitExit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 1);
    EXPECT_EQ(
        occurrences(gw->stderrText(), "Failed to open file: " + dir_.file("Deviceld.txt") + "\n"),
        1u);
    // The system's reason follows.
    EXPECT_EQ(occurrences(gw->stderrText(), "错误：无法读取设备标识: File not opened（" +
                                                dir_.file("Deviceld.txt") +
                                                ": No such file or directory）\n"),
              1u)
        << gw->stderrText();
    EXPECT_EQ(gw->stdoutText().find("正在连接到 MQTT 代理"), std::string::npos);
    EXPECT_EQ(sim.received("RX "), 0u);
}

// Start errors that say their reason: a broker host that does not resolve,
// and an option the gateway does not know (refused with the usage text
// before the broker or the line is touched, not opened as a device).
TEST_F(GatewayE2E, StartErrorsSayWhy) {
    writeIdentity(id_);
    Simulator sim("1");
    auto gw = startGateway({sim.path()}, "", "tcp://no-such-host.invalid:1883");
    auto status = gw->waitExit(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 1);
    EXPECT_NE(gw->stderrText().find("错误：代理主机名无法解析: no-such-host.invalid（"),
              std::string::npos)
        << gw->stderrText();
    for (const char* option : {"-h", "--bogus", "-"}) {
        gw = startGateway({option});
        status = gw->waitExit(30s);
        ASSERT_TRUE(status.has_value()) << option;
        EXPECT_EQ(status->code, 1) << option;
        EXPECT_EQ(gw->stderrText().rfind(std::string("错误：未知选项: ") + option + "\nUsage: ", 0),
                  0u)
            << gw->stderrText();
        EXPECT_EQ(gw->stdoutText(), "") << option;
    }
    EXPECT_EQ(sim.received("RX "), 0u);
}

TEST_F(GatewayE2E, FailedStartsExitWithStatusOne) {
    writeIdentity(id_);
    Simulator sim("1");
    // Broker unreachable (a closed port) or an address the library cannot
    // use: the library's reason, the address tried, "MQTT连接失败" last,
    // status 1, the line never touched.
    for (const std::string& address :
         {"tcp://127.0.0.1:" + std::to_string(gwtest::freeLoopbackPort()),
          std::string("foo://127.0.0.1:1883"), std::string("tcp//127.0.0.1")}) {
        auto gw = startGateway({sim.path()}, "", address);
        const auto status = gw->waitExit(30s);
        ASSERT_TRUE(status.has_value()) << address;
        EXPECT_TRUE(status->exited) << address << gw->stderrText();
        EXPECT_EQ(status->code, 1) << address;
        const std::string err = gw->stderrText();
        EXPECT_TRUE(inOrder(err, {"错误：连接时发生异常 - ", "\nMQTT代理地址: " + address + "\n"}))
            << err;
        const std::string last = "MQTT连接失败\n";
        EXPECT_EQ(err.size() >= last.size() ? err.substr(err.size() - last.size()) : err, last)
            << err;
        EXPECT_EQ(gw->stdoutText().find("Serial port"), std::string::npos);
        EXPECT_EQ(sim.received("RX "), 0u);
    }
    // Serial device missing: the default /dev/ttyUSB0 and a given path.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{},
          std::vector<std::string>{dir_.file("no-such-tty"), "ignored"}}) {
        auto gw = startGateway(args);
        const auto status = gw->waitExit(30s);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(status->code, 1);
        const std::string port = args.empty() ? "/dev/ttyUSB0" : args[0];
        EXPECT_NE(gw->stderrText().find("Error: Failed to open serial port " + port + " - "),
                  std::string::npos)
            << gw->stderrText();
        // The broker connection was made first (the subscription may still
        // have been waiting in the worker's queue when the process ended).
        EXPECT_NE(gw->stdoutText().find("MQTT连接成功。\n"), std::string::npos);
    }
}

TEST_F(GatewayE2E, InterruptWhileRunning) {
    // SIGTERM, as a service manager sends it, stops exactly as SIGINT does.
    for (const int signum : {SIGINT, SIGTERM}) {
        startAll("1-20");
        bind("D1", "1");
        gw_->signal(signum);
        const auto status = gw_->waitExit(15s);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(status->exited) << signum;
        EXPECT_EQ(status->code, signum);
        const std::string out = gw_->stdoutText();
        EXPECT_TRUE(inOrder(
            out, {"\n\n捕获到中断信号 (" + std::to_string(signum) + ")，正在优雅退出...\n",
                  "正在发送停止指令并关闭串口...\n", "Serial port " + sim_->path() + " closed.\n",
                  "正在断开MQTT连接...\n", "正在断开与 MQTT 代理的连接...\n", "已断开连接。\n"}))
            << out;
        EXPECT_EQ(gw_->stderrText(), "Error: Port is not open. Cannot send data.\n");
        EXPECT_TRUE(gwtest::waitFor([&] { return sim_->received(kStopOnLine) == 1; }));
        EXPECT_EQ(sim_->received(kStopOnLine), 1u);
        binds_.clear();
    }
}

TEST_F(GatewayE2E, HelpAndVersionAsTheOnlyArgument) {
    struct Case {
        std::string arg, expected;
    };
    for (const Case& c : {Case{"--version", "positioning-gateway " GATEWAY_VERSION "\n"},
                          Case{"--help", "Usage: positioning-gateway [SERIAL_DEVICE]"}}) {
        // No identity, no broker: neither is needed to answer.
        ChildProcess::Options options;
        options.env = {{"GATEWAY_IDENTITY_DIR", dir_.file("none")}};
        ChildProcess gw(kGateway, {c.arg}, options);
        const auto status = gw.waitExit();
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(status->code, 0) << c.arg;
        EXPECT_EQ(gw.stdoutText().rfind(c.expected, 0), 0u) << gw.stdoutText();
        EXPECT_EQ(gw.stderrText(), "");
    }
}

// Started with some of the descriptors 0-2 closed, the gateway still runs,
// answers, and is not ended by what it writes: an error line caused by a
// remote sender used to land in the signal pipe.
TEST_F(GatewayE2E, ClosedStandardDescriptors) {
    writeIdentity(id_);
    Simulator sim("2");
    MqttProbe probe(broker_.uri());
    probe.subscribe("positioning/" + id_);
    int round = 0;
    for (const std::string closing : {">&- 2>&-", "<&- >&-"}) {
        ++round;
        ChildProcess::Options options;
        options.env = {{"GATEWAY_BROKER_ADDRESS", broker_.uri()},
                       {"GATEWAY_IDENTITY_DIR", dir_.path()},
                       {"GATEWAY_CLIENT_ID", "gw-closed-" + std::to_string(round)}};
        // The shell starts the gateway itself: under the cross build's
        // emulation through the emulator the test support names.
        ChildProcess gw(
            "/bin/sh",
            {"-c", "exec ${GW_TEST_EMULATOR:-} \"$0\" \"$1\" " + closing, kGateway, sim.path()},
            options);
        ASSERT_TRUE(waitSubscribed("ser2dev/" + id_, static_cast<std::size_t>(round))) << closing;
        probe.publish("ser2dev/" + id_, "not json");
        probe.publish("ser2dev/" + id_, bindPayload("C" + std::to_string(round), "2"));
        ASSERT_TRUE(probe.waitForCount("positioning/" + id_, static_cast<std::size_t>(round)))
            << closing;
        EXPECT_TRUE(gw.running()) << closing;
        gw.signal(SIGINT);
        const auto status = gw.waitExit(15s);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(status->code, 2) << closing;
    }
}

TEST_F(GatewayE2E, InterruptWhileConnecting) {
    writeIdentity(id_);
    broker_.pause();  // accepts TCP, answers nothing: connect blocks
    auto gw = startGateway({"/dev/null"});
    ASSERT_TRUE(gw->waitForStdout("正在连接到 MQTT 代理...\n"));
    gw->signal(SIGINT);
    const auto status = gw->waitExit(15s);
    broker_.resume();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 2);
    EXPECT_EQ(gw->stdoutText(), "正在连接到 MQTT 代理...\n\n捕获到中断信号 (2)，正在优雅退出...\n");
}

TEST_F(GatewayE2E, RetainedBindBeforeStartupIsAnswered) {
    writeIdentity(id_);
    Simulator sim("4");
    MqttProbe probe(broker_.uri());
    probe.subscribe("positioning/" + id_);
    probe.publish("ser2dev/" + id_, bindPayload("Early", "4"), 1, true);
    auto gw = startGateway({sim.path()});
    ASSERT_TRUE(probe.waitForCount("positioning/" + id_, 1))
        << gw->stdoutText() << gw->stderrText();
    EXPECT_EQ(parseReport(probe.messages()[0].payload).value_or(Report{-1, 0, 0}).id, 4);
    probe.publish("ser2dev/" + id_, "", 1, true);  // clear the retained message
}

TEST_F(GatewayE2E, QuickStartupsNeverLoseTheCommandSubscription) {
    writeIdentity(id_);
    Simulator sim("2");
    MqttProbe probe(broker_.uri());
    probe.subscribe("positioning/" + id_);
    for (int i = 0; i < 8; ++i) {
        auto gw = startGateway({sim.path()}, "gw-quick-" + std::to_string(i));
        ASSERT_TRUE(gw->waitForStdout("工作线程：正在执行订阅主题: ser2dev/" + id_)) << i;
        EXPECT_EQ(gw->stderrText().find("未连接"), std::string::npos) << gw->stderrText();
        gwtest::waitFor(
            [&] { return gw->stdoutText().find("已发送连续读取指令") != std::string::npos; });
        ASSERT_TRUE(waitSubscribed("ser2dev/" + id_, static_cast<std::size_t>(i + 1))) << i;
        probe.publish("ser2dev/" + id_, bindPayload("Q" + std::to_string(i), "2"));
        ASSERT_TRUE(probe.waitForCount("positioning/" + id_, static_cast<size_t>(i + 1))) << i;
        gw->signal(SIGINT);
        ASSERT_TRUE(gw->waitExit(15s).has_value());
    }
}

TEST_F(GatewayE2E, BrokerRestartRenewsCommandAndRequestTopics) {
    startAll("6");
    bind("D6", "6");
    broker_.restart();
    probe_.reset();
    ASSERT_TRUE(gw_->waitForStderr("严重错误: MQTT连接已丢失！原因: "));
    ASSERT_TRUE(
        gwtest::waitFor([&] { return occurrences(gw_->stdoutText(), "连接成功！") >= 2; }, 30s))
        << gw_->stdoutText();
    probe_ = std::make_unique<MqttProbe>(broker_.uri());
    probe_->subscribe("positioning/" + id_);
    // The device bound before the restart is answered without a new bind.
    std::optional<Report> r;
    ASSERT_TRUE(gwtest::waitFor([&] { return (r = request("D6")).has_value(); }, 20s))
        << gw_->stdoutText();
    EXPECT_EQ(r->id, 6);
    EXPECT_EQ(bind("E6", "6").id, 6);
}

TEST_F(GatewayE2E, TwoGatewaysSideBySide) {
    startAll("7");
    TempDir dir2;
    std::ofstream(dir2.file("Deviceld.txt"), std::ios::binary) << "GW2";
    Simulator sim2("8");
    ChildProcess::Options options;
    options.env = {{"GATEWAY_BROKER_ADDRESS", broker_.uri()},
                   {"GATEWAY_IDENTITY_DIR", dir2.path()},
                   {"GATEWAY_CLIENT_ID", "gw-second-" + std::to_string(::getpid())}};
    ChildProcess gw2(kGateway, {sim2.path()}, options);
    ASSERT_TRUE(gw2.waitForStdout("已发送连续读取指令到串口设备。"));
    ASSERT_TRUE(gw2.waitForStdout("工作线程：正在执行订阅主题: ser2dev/GW2"));
    ASSERT_TRUE(waitSubscribed("ser2dev/GW2"));
    MqttProbe probe2(broker_.uri());
    probe2.subscribe("positioning/GW2");
    probe2.publish("ser2dev/GW2", bindPayload("Second", "8"));
    ASSERT_TRUE(probe2.waitForCount("positioning/GW2", 1));
    EXPECT_EQ(parseReport(probe2.messages()[0].payload).value_or(Report{-1, 0, 0}).id, 8);
    EXPECT_EQ(bind("First", "7").id, 7);
    EXPECT_EQ(probe2.messages().size(), 1u);
    EXPECT_EQ(reports().size(), 1u);
}

// A connection cut at each step of the subscriptions (through a relay that
// drops it right after the broker's CONNACK, or in place of a SUBSCRIBE)
// never makes the gateway deaf: after its own reconnection it answers binds
// and the requests of a bound device.
TEST_F(GatewayE2E, ConnectionCutsDuringSubscriptionsLoseNoTopic) {
    struct Cut {
        const char* when;
        std::function<void(gwtest::MqttRelay&)> arm;
        bool after_bind;  // armed once the device is bound
    };
    const Cut cuts[] = {
        {"right after the first CONNACK", [](gwtest::MqttRelay& r) { r.cutAfterConnack(); }, false},
        {"at the command topic's SUBSCRIBE",
         [](gwtest::MqttRelay& r) { r.cutAtSubscribe("ser2dev/GW1"); }, false},
        {"at the request topic's SUBSCRIBE",
         [](gwtest::MqttRelay& r) { r.cutAtSubscribe("app2dev/C"); }, true},
    };
    writeIdentity(id_);
    Simulator sim("3");
    probe_ = std::make_unique<MqttProbe>(broker_.uri());
    probe_->subscribe("positioning/" + id_);
    int round = 0;
    for (const Cut& cut : cuts) {
        SCOPED_TRACE(cut.when);
        const std::string device = "C" + std::to_string(round);
        gwtest::MqttRelay relay(broker_.port());
        if (!cut.after_bind) cut.arm(relay);
        const std::size_t command_held = occurrences(broker_.log(), " 1 ser2dev/GW1\n");
        gw_ = startGateway({sim.path()}, "gw-cut-" + std::to_string(round++), relay.uri());
        if (!cut.after_bind) {
            ASSERT_TRUE(gwtest::waitFor([&] { return relay.connections() >= 2; }, 20s));
        }
        ASSERT_TRUE(waitSubscribed("ser2dev/GW1", command_held + 1)) << gw_->stderrText();
        if (cut.after_bind) cut.arm(relay);
        const std::size_t request_held = occurrences(broker_.log(), " 1 app2dev/" + device + "\n");
        const std::size_t before = reports().size();
        probe_->publish("ser2dev/" + id_, bindPayload(device, "3"));
        // A cut at the request topic's SUBSCRIBE may also take the bind's
        // report, which the gateway publishes just before it.
        if (!cut.after_bind) {
            ASSERT_TRUE(probe_->waitForCount("positioning/" + id_, before + 1))
                << gw_->stderrText();
        } else {
            ASSERT_TRUE(gwtest::waitFor([&] { return relay.connections() >= 2; }, 20s));
        }
        ASSERT_TRUE(waitSubscribed("app2dev/" + device, request_held + 1)) << gw_->stdoutText();
        EXPECT_EQ(request(device).value_or(Report{-1, 0, 0}).id, 3) << gw_->stdoutText();
        gw_->signal(SIGINT);
        ASSERT_TRUE(gw_->waitExit(15s).has_value());
    }
}

// A retained bind is answered at startup and is not handled again when the
// renewal after a reconnection makes the broker send it again; a retained
// bind published while the gateway was away is handled once.
TEST_F(GatewayE2E, RetainedBindsAreHandledOnceAcrossReconnections) {
    writeIdentity(id_);
    sim_ = std::make_unique<Simulator>("4");
    probe_ = std::make_unique<MqttProbe>(broker_.uri());
    probe_->subscribe("positioning/" + id_);
    gwtest::MqttRelay relay(broker_.port());
    probe_->publish("ser2dev/" + id_, bindPayload("Early", "4"), 1, true);
    gw_ = startGateway({sim_->path()}, "", relay.uri());
    ASSERT_TRUE(probe_->waitForCount("positioning/" + id_, 1)) << gw_->stderrText();
    ASSERT_TRUE(waitSubscribed("app2dev/Early"));
    ++binds_["Early"];
    EXPECT_EQ(bind("Later", "4").id, 4);
    const std::string receipt = "收到来自指令主题 [ser2dev/GW1] 的消息。";
    ASSERT_EQ(occurrences(gw_->stdoutText(), receipt), 2u);

    // Cut and reconnect: the renewal makes the broker send the retained
    // bind again. The bound device's topic is renewed with the command topic.
    auto reconnect = [&](int connections, const std::string& device) {
        const std::size_t held = occurrences(broker_.log(), " 1 app2dev/" + device + "\n");
        relay.cutAll();
        ASSERT_TRUE(gwtest::waitFor([&] { return relay.connections() == connections; }, 20s));
        ASSERT_TRUE(waitSubscribed("app2dev/" + device, held + 1));
    };
    reconnect(2, "Later");
    EXPECT_EQ(request("Later").value_or(Report{-1, 0, 0}).id, 4) << gw_->stdoutText();
    EXPECT_EQ(occurrences(gw_->stdoutText(), receipt), 2u);

    // A new retained bind while the gateway cannot reach the broker.
    relay.refuseConnections(true);
    relay.cutAll();
    ASSERT_TRUE(gw_->waitForStderr("严重错误: MQTT连接已丢失！", 10s));
    probe_->publish("ser2dev/" + id_, bindPayload("Newer", "4"), 1, true);
    const std::size_t before = reports().size();
    relay.refuseConnections(false);
    ASSERT_TRUE(probe_->waitForCount("positioning/" + id_, before + 1, 20s));
    ASSERT_TRUE(gwtest::waitFor([&] { return relay.connections() == 3; }));
    ASSERT_TRUE(waitSubscribed("app2dev/Newer"));
    EXPECT_EQ(occurrences(gw_->stdoutText(), receipt), 3u);
    reconnect(4, "Newer");
    EXPECT_EQ(request("Newer").value_or(Report{-1, 0, 0}).id, 4);
    EXPECT_EQ(occurrences(gw_->stdoutText(), receipt), 3u);
    probe_->publish("ser2dev/" + id_, "", 1, true);  // clear the retained message
}

// A device whose last tag a bind takes away loses its request topic; one
// still bound to another tag keeps it.
TEST_F(GatewayE2E, ADeviceThatLosesItsLastTagIsUnsubscribed) {
    startAll("3,5");
    bind("A", "3");
    bind("A", "5");
    bind("B", "3");  // A keeps 5
    EXPECT_EQ(request("A").value_or(Report{-1, 0, 0}).id, 5);
    bind("C", "5");  // A's last tag
    bind("D", "3");  // B's only tag
    // The unsubscribes went before D's subscription, which the broker holds.
    for (const char* gone : {"A", "B"}) {
        const std::string topic = std::string("app2dev/") + gone;
        EXPECT_EQ(occurrences(gw_->stdoutText(), "工作线程：已取消订阅主题: " + topic + "\n"), 1u);
        EXPECT_FALSE(request(gone).has_value());
        EXPECT_EQ(occurrences(gw_->stdoutText(), "未匹配任何已注册的回调: " + topic), 0u);
    }
    EXPECT_EQ(request("C").value_or(Report{-1, 0, 0}).id, 5);
    EXPECT_EQ(request("D").value_or(Report{-1, 0, 0}).id, 3);
    EXPECT_EQ(occurrences(gw_->stdoutText(), "已取消订阅主题: "), 2u) << gw_->stdoutText();
}

// Payloads over 64 KiB are refused with one line giving the size, before
// parsing, on the command topic and on a request topic alike.
TEST_F(GatewayE2E, OversizedPayloadsAreRefusedBeforeParsing) {
    startAll("3");
    bind("D1", "3");
    struct Case {
        std::string topic;
        std::size_t size;
        std::string error;
    };
    const std::string at_limit = "在主题 \"ser2dev/GW1\" 上发生JSON解析错误: ";
    const auto refused = [](const std::string& topic, std::size_t size) {
        return "错误：主题 \"" + topic + "\" 上的消息有 " + std::to_string(size) +
               " 字节，超过上限 65536 字节，未处理\n";
    };
    const Case cases[] = {
        {"ser2dev/GW1", 65536, at_limit},
        {"ser2dev/GW1", 65537, refused("ser2dev/GW1", 65537)},
        {"app2dev/D1", 10 << 20, refused("app2dev/D1", 10 << 20)},
    };
    for (const Case& c : cases) {
        const std::size_t err_before = gw_->stderrText().size();
        probe_->publish(c.topic, std::string(c.size, '['));
        ASSERT_TRUE(gwtest::waitFor([&] { return gw_->stderrText().size() > err_before; }, 20s))
            << c.size;
        EXPECT_TRUE(gwtest::waitFor([&] {
            return occurrences(gw_->stderrText().substr(err_before), c.error) == 1;
        })) << c.size
            << ": " << gw_->stderrText().substr(err_before, 300);
    }
    // Only the bind was received as a command; the gateway still takes one.
    EXPECT_EQ(occurrences(gw_->stdoutText(), "收到来自指令主题 [ser2dev/GW1] 的消息。"), 1u);
    EXPECT_EQ(bind("D2", "3").id, 3);
}

}  // namespace

namespace {

// The lines of `text` without the per-frame cache lines, each of which must
// be whole and well formed.
std::vector<std::string> linesWithoutFrames(const std::string& text) {
    static const std::regex frame(R"(串口数据更新 -> 标签ID: \d+, X: -?\d+, Y: -?\d+)");
    std::vector<std::string> lines;
    std::size_t begin = 0;
    for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
        std::string line = text.substr(begin, end - begin);
        if (line.rfind("串口数据更新", 0) == 0) {
            EXPECT_TRUE(std::regex_match(line, frame)) << line;
            continue;
        }
        lines.push_back(std::move(line));
    }
    EXPECT_EQ(begin, text.size()) << "unfinished last line";
    return lines;
}

}  // namespace

// The whole standard output and error of a default start, a bind, a request,
// a broker restart and SIGINT, line for line. Lines of other threads (the
// connected event, the worker) may fall anywhere after what causes them; all
// others stand in a fixed order, and nothing else is written.
TEST_F(GatewayE2E, DefaultRunWritesExactlyItsLines) {
    startAll("1");
    bind("D1", "1");
    ASSERT_TRUE(request("D1").has_value());
    ASSERT_TRUE(gw_->waitForStdout("发送成功123\n"));
    broker_.restart();
    ASSERT_TRUE(
        gwtest::waitFor([&] { return occurrences(gw_->stdoutText(), "连接成功！") == 2; }, 30s))
        << gw_->stdoutText() << gw_->stderrText();
    // The renewal is done once the broker holds both topics again.
    ASSERT_TRUE(waitSubscribed("ser2dev/" + id_, 1));
    ASSERT_TRUE(waitSubscribed("app2dev/D1", 1));
    gw_->signal(SIGINT);
    const auto status = gw_->waitExit(15s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 2);

    const std::string port = sim_->path();
    const std::vector<std::string> fixed = {
        "正在连接到 MQTT 代理...",
        "MQTT连接成功。",
        "Serial port " + port + " opened successfully.",
        "串口监听线程已启动。",
        "已发送连续读取指令到串口设备。",
        "收到来自指令主题 [ser2dev/" + id_ + "] 的消息。",
        "指令解析成功，准备动态订阅主题: app2dev/D1",
        "发送成功123",
        "连接成功！",
        "",
        "捕获到中断信号 (2)，正在优雅退出...",
        "正在发送停止指令并关闭串口...",
        "Serial port " + port + " closed.",
        "正在断开MQTT连接...",
        "正在断开与 MQTT 代理的连接...",
        "已断开连接。",
    };
    // Line of another thread -> the line it must follow.
    const std::vector<std::pair<std::string, std::string>> floating = {
        {"连接成功！", "正在连接到 MQTT 代理..."},
        {"工作线程：正在执行订阅主题: ser2dev/" + id_, "MQTT连接成功。"},
        {"正在订阅主题: ser2dev/" + id_, "工作线程：正在执行订阅主题: ser2dev/" + id_},
        {"工作线程：正在执行订阅主题: app2dev/D1", "指令解析成功，准备动态订阅主题: app2dev/D1"},
        {"正在订阅主题: app2dev/D1", "工作线程：正在执行订阅主题: app2dev/D1"},
    };
    const std::vector<std::string> all = linesWithoutFrames(gw_->stdoutText());
    std::vector<bool> taken(all.size(), false);
    for (const auto& [line, after] : floating) {
        const auto anchor = std::find(all.begin(), all.end(), after);
        ASSERT_NE(anchor, all.end()) << after;
        auto it = anchor + 1;
        while (it != all.end() && (*it != line || taken[it - all.begin()])) ++it;
        ASSERT_NE(it, all.end()) << line << " after " << after << "\n" << gw_->stdoutText();
        taken[it - all.begin()] = true;
    }
    std::vector<std::string> rest;
    for (std::size_t i = 0; i < all.size(); ++i)
        if (!taken[i]) rest.push_back(all[i]);
    EXPECT_EQ(rest, fixed) << gw_->stdoutText();

    // Standard error: the lost connection (the client's line and the
    // gateway's), then the serial port's own shutdown finding it closed.
    const std::regex err(
        "错误：连接已丢失。原因: [^\n]*\n严重错误: MQTT连接已丢失！原因: [^\n]*\n"
        "Error: Port is not open. Cannot send data.\n");
    EXPECT_TRUE(std::regex_match(gw_->stderrText(), err)) << gw_->stderrText();
}

// A retained request on a device's topic is replayed by the broker at every
// subscription a bind asks for, and answered each time.
TEST_F(GatewayE2E, RetainedRequestIsAnsweredAtEachBind) {
    startAll("1,2");
    probe_->publish("app2dev/R1", kPositionRequest, 1, true);
    for (const char* tag : {"1", "2"}) {
        const auto before = reports().size();
        bind("R1", tag);
        // The bind's report, then the answer to the replayed request.
        ASSERT_TRUE(probe_->waitForCount("positioning/" + id_, before + 2)) << gw_->stdoutText();
    }
    EXPECT_EQ(occurrences(gw_->stdoutText(), "发送成功123"), 2u);
    probe_->publish("app2dev/R1", "", 1, true);  // clear the retained message
}

// The broker sees no packet the gateway does not need: over a minute of
// requests, binds and status messages (published by the main thread, off
// the library's threads), the only UNSUBSCRIBE is of the request topic of
// the device that lost its last tag.
TEST_F(GatewayE2E, OnlyARequestTopicThatLostItsLastTagIsUnsubscribed) {
    writeIdentity(id_);
    sim_ = std::make_unique<Simulator>("1-3");
    probe_ = std::make_unique<MqttProbe>(broker_.uri());
    probe_->subscribe("positioning/" + id_);
    gwtest::MqttRelay relay(broker_.port());
    gw_ = startGateway({sim_->path()}, "gw-unsub", relay.uri());
    ASSERT_TRUE(waitSubscribed("ser2dev/" + id_));
    bind("U1", "1");
    bind("U2", "2");
    const auto end = std::chrono::steady_clock::now() + 60s;
    bool rebound = false;
    while (std::chrono::steady_clock::now() < end) {
        EXPECT_TRUE(request("U2").has_value());
        if (!rebound && std::chrono::steady_clock::now() > end - 30s) {
            bind("U3", "1");  // U1 loses its only tag
            rebound = true;
        }
        std::this_thread::sleep_for(1s);
    }
    EXPECT_TRUE(gwtest::waitFor([&] { return !relay.unsubscribed().empty(); }, 10s));
    EXPECT_EQ(relay.unsubscribed(), std::vector<std::string>{"app2dev/U1"});
    EXPECT_EQ(relay.connections(), 1);
}

// The gateway's own command topic is never given up, however often the
// connection drops right after its SUBSCRIBE: it keeps being asked for, with
// the reconnection back-off, and binds are answered once it is held.
TEST_F(GatewayE2E, TheCommandTopicIsNeverGivenUp) {
    writeIdentity(id_);
    sim_ = std::make_unique<Simulator>("3");
    probe_ = std::make_unique<MqttProbe>(broker_.uri());
    probe_->subscribe("positioning/" + id_);
    gwtest::MqttRelay relay(broker_.port());
    for (int i = 0; i < 5; ++i) relay.cutAtSubscribe("ser2dev/" + id_);
    gw_ = startGateway({sim_->path()}, "gw-never-give-up", relay.uri());
    ASSERT_TRUE(gwtest::waitFor([&] { return relay.connections() >= 6; }, 90s))
        << gw_->stderrText();
    ASSERT_TRUE(waitSubscribed("ser2dev/" + id_)) << gw_->stderrText();
    EXPECT_EQ(bind("N1", "3").id, 3);
    EXPECT_EQ(occurrences(gw_->stderrText(), "暂停订阅该主题"), 0u) << gw_->stderrText();
}

// Another client that takes the gateway's client id over and over throws the
// gateway off at any moment, also while it renews its subscriptions: no
// device's topic is given up for it, and every device is answered once the
// other client is gone.
TEST_F(GatewayE2E, ClientIdTakenOverGivesUpNoTopic) {
    writeIdentity(id_);
    sim_ = std::make_unique<Simulator>("1-3");
    probe_ = std::make_unique<MqttProbe>(broker_.uri());
    probe_->subscribe("positioning/" + id_);
    const std::string id = "gw-taken-over";
    gw_ = startGateway({sim_->path()}, id);
    ASSERT_TRUE(waitSubscribed("ser2dev/" + id_));
    for (const char* device : {"T1", "T2", "T3"}) bind(device, device + 1);
    for (int i = 0; i < 5; ++i) {
        const std::size_t lost = occurrences(gw_->stderrText(), "严重错误: MQTT连接已丢失");
        mqtt::async_client thief(broker_.uri(), id, mqtt::create_options(MQTTVERSION_3_1_1),
                                 static_cast<mqtt::iclient_persistence*>(nullptr));
        ASSERT_TRUE(thief.connect()->wait_for(30s));
        ASSERT_TRUE(gwtest::waitFor(
            [&] { return occurrences(gw_->stderrText(), "严重错误: MQTT连接已丢失") > lost; },
            30s));
        // The gateway's return takes the id back from the other client.
        ASSERT_TRUE(gwtest::waitFor([&] { return !thief.is_connected(); }, 30s));
    }
    for (const char* device : {"T1", "T2", "T3"}) {
        std::optional<Report> r;
        EXPECT_TRUE(gwtest::waitFor([&] { return (r = request(device)).has_value(); }, 30s))
            << device << gw_->stderrText();
    }
    EXPECT_EQ(occurrences(gw_->stderrText(), "暂停订阅该主题"), 0u) << gw_->stderrText();
}

// A broker entry that accepts TCP and never answers costs one short connect
// timeout, not the library's 30 s: with the hole first in the list the
// gateway starts on the second entry; after that broker's restart the walks
// start at the entry that worked last and leave the hole out, also while the
// broker is still restarting.
TEST_F(GatewayE2E, ABlackHoleInTheListCostsSecondsAndIsNotRetriedFirst) {
    int hole_port = 0;
    const int hole = gwtest::listenOnFreeLoopbackPort(hole_port);
    std::atomic<int> hole_connections{0};
    std::atomic<bool> stop{false};
    std::vector<int> held;
    std::thread acceptor([&] {
        while (!stop) {
            pollfd p{hole, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) continue;
            const int fd = ::accept(hole, nullptr, nullptr);
            if (fd < 0) continue;
            held.push_back(fd);  // kept open, never answered
            ++hole_connections;
        }
    });
    // Joined also when an assertion below ends the test early.
    const std::shared_ptr<void> join_acceptor(nullptr, [&](void*) {
        stop = true;
        acceptor.join();
        for (const int fd : held) ::close(fd);
        ::close(hole);
    });
    writeIdentity(id_);
    sim_ = std::make_unique<Simulator>("1");
    probe_ = std::make_unique<MqttProbe>(broker_.uri());
    probe_->subscribe("positioning/" + id_);
    gw_ = startGateway({sim_->path()}, "gw-hole",
                       "tcp://127.0.0.1:" + std::to_string(hole_port) + "," + broker_.uri());
    // 5 s for the hole, then the broker; the library alone would wait 30 s.
    EXPECT_TRUE(gw_->waitForStdout("MQTT连接成功。", 25s)) << gw_->stderrText();
    EXPECT_EQ(hole_connections, 1);
    ASSERT_TRUE(waitSubscribed("ser2dev/" + id_));
    // Away for a few seconds: the first walks find the broker refusing and
    // come back at once, without falling through to the hole.
    broker_.stop();
    ASSERT_TRUE(gwtest::waitFor([&] {
        return gw_->stderrText().find("连接已丢失") != std::string::npos;
    })) << gw_->stderrText();
    std::this_thread::sleep_for(3s);
    broker_.restart();
    ASSERT_TRUE(
        gwtest::waitFor([&] { return occurrences(gw_->stdoutText(), "连接成功！") >= 2; }, 25s))
        << gw_->stderrText();
    EXPECT_EQ(hole_connections, 1);
}
