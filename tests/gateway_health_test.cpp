// The gateway's health seen from outside, on the real binary: the retained
// status message on the broker (with the last will for a killed gateway)
// and the service manager's notifications on a datagram socket of the
// test's own standing in for NOTIFY_SOCKET.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "broker.h"
#include "gateway_harness.h"
#include "mqtt_probe.h"
#include "position_cache.h"
#include "process.h"
#include "pty.h"
#include "wait_for.h"

using namespace harness;
using nlohmann::json;

namespace {

const std::string kId = "GWHEALTH";
const std::string kStatusTopic = statusTopic(kId);

// The status messages among `messages` on `topic`, parsed.
std::vector<json> statusesOn(const std::vector<ProbeMessage>& messages, const std::string& topic) {
    std::vector<json> out;
    for (const ProbeMessage& m : messages)
        if (m.topic == topic) out.push_back(json::parse(m.payload, nullptr, false));
    return out;
}

bool hasStatus(const std::vector<ProbeMessage>& messages, const std::string& state,
               const std::string& serial) {
    for (const json& s : statusesOn(messages, kStatusTopic))
        if (s.value("state", "") == state && (serial.empty() || s.value("serial", "") == serial))
            return true;
    return false;
}

// A datagram socket bound to a path: what the service manager listens on.
class NotifySocket {
  public:
    explicit NotifySocket(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("cannot bind " + path);
    }
    ~NotifySocket() { ::close(fd_); }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    const std::string& path() const { return path_; }

    // Takes every datagram that arrives until `pred` holds for all received
    // so far, or the timeout passes.
    bool waitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
                 std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!pred(received_)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd pfd{fd_, POLLIN, 0};
            if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) received_.emplace_back(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }
    const std::vector<std::string>& received() const { return received_; }

  private:
    std::string path_;
    int fd_ = -1;
    std::vector<std::string> received_;
};

std::size_t countOf(const std::vector<std::string>& datagrams, const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& d : datagrams) n += d.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

class GatewayHealth : public testing::Test {
  protected:
    std::unique_ptr<ChildProcess> start(const std::string& port,
                                        std::vector<std::pair<std::string, std::string>> env = {}) {
        std::ofstream(dir_.file("Deviceld.txt"), std::ios::binary) << kId;
        ChildProcess::Options options;
        options.env = {{"GATEWAY_BROKER_ADDRESS", broker_.uri()},
                       {"GATEWAY_IDENTITY_DIR", dir_.path()},
                       {"GATEWAY_CLIENT_ID", "gw-health-" + std::to_string(::getpid())}};
        options.env.insert(options.env.end(), env.begin(), env.end());
        return std::make_unique<ChildProcess>(kGatewayProgram, std::vector<std::string>{port},
                                              options);
    }

    Broker broker_;
    TempDir dir_;
};

// One line of the test's own: streaming while frames come, silent after
// five seconds without one, down once the device is gone and the port
// closed; a late subscriber gets the retained state; a clean stop leaves
// "offline" behind.
TEST_F(GatewayHealth, StatusFollowsTheLineAndEndsOffline) {
    gwtest::Pty line;
    keepFromChildren(line);
    MqttProbe probe(broker_.uri());
    probe.subscribe(kStatusTopic);
    auto gw = start(line.slavePath());
    ASSERT_TRUE(gw->waitForStdout("已发送连续读取指令到串口设备。")) << gw->stderrText();
    // One frame with a wrong check (still decoded and cached) and one right,
    // in one write so that one read takes both.
    std::vector<uint8_t> frames = encodePositionFrame(4, 10, 20);
    frames.back() ^= 0xFF;
    const std::vector<uint8_t> right = encodePositionFrame(5, 30, 40);
    frames.insert(frames.end(), right.begin(), right.end());
    ASSERT_TRUE(line.write(frames));
    ASSERT_TRUE(probe.waitFor([](const auto& m) { return hasStatus(m, "online", "streaming"); }))
        << gw->stdoutText() << gw->stderrText();
    json streaming;
    for (const json& s : statusesOn(probe.messages(), kStatusTopic))
        if (s.value("serial", "") == "streaming") streaming = s;
    EXPECT_EQ(streaming["frames"], 2);
    EXPECT_EQ(streaming["frames_bad_check"], 1);
    EXPECT_EQ(streaming["version"], GATEWAY_VERSION);
    // The broker in use as the library names it (host and port).
    const std::string broker = streaming.value("broker", "");
    EXPECT_TRUE(!broker.empty() && broker_.uri().find(broker) != std::string::npos) << broker;
    EXPECT_TRUE(streaming["last_frame_age_ms"].is_number_integer()) << streaming;
    for (const char* key : {"reports", "bindings"})
        EXPECT_TRUE(streaming[key].is_number_integer()) << key;

    EXPECT_TRUE(probe.waitFor([](const auto& m) { return hasStatus(m, "online", "silent"); }, 15s));
    line.closeMaster();
    EXPECT_TRUE(probe.waitFor([](const auto& m) { return hasStatus(m, "online", "down"); }));

    // Retained: a subscriber that comes now is told the state at once.
    MqttProbe late(broker_.uri());
    late.subscribe(kStatusTopic);
    ASSERT_TRUE(late.waitForCount(kStatusTopic, 1));
    EXPECT_TRUE(late.messages()[0].retained);
    EXPECT_EQ(json::parse(late.messages()[0].payload)["serial"], "down");

    gw->signal(SIGINT);
    const auto status = gw->waitExit(15s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 2);
    MqttProbe after(broker_.uri());
    after.subscribe(kStatusTopic);
    ASSERT_TRUE(after.waitForCount(kStatusTopic, 1));
    EXPECT_EQ(json::parse(after.messages()[0].payload)["state"], "offline");
}

// A killed gateway is shown offline by the broker (the last will); the
// setting moves the status elsewhere or turns it off.
TEST_F(GatewayHealth, WillOnKillAndTheTopicSetting) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> env;
        std::string topic;  // empty: no status anywhere
    };
    const Case cases[] = {
        {{}, kStatusTopic},
        {{{"GATEWAY_STATUS_TOPIC", "site/7/gateway-health"}}, "site/7/gateway-health"},
        {{{"GATEWAY_STATUS_TOPIC", ""}}, ""}};
    for (const Case& c : cases) {
        DeviceSimulator sim({"--tags", "2", "--rate", "10"});
        MqttProbe probe(broker_.uri());
        probe.subscribe("#");
        auto gw = start(sim.ptyPath(), c.env);
        ASSERT_TRUE(gw->waitForStdout("已发送连续读取指令到串口设备。")) << gw->stderrText();
        if (!c.topic.empty()) {
            ASSERT_TRUE(probe.waitFor([&](const auto& m) {
                for (const json& s : statusesOn(m, c.topic))
                    if (s.value("serial", "") == "streaming") return true;
                return false;
            })) << c.topic;
        } else {
            ASSERT_TRUE(gw->waitForStdout("串口数据更新 -> 标签ID: 2"));
        }
        gw->signal(SIGKILL);
        ASSERT_TRUE(gw->waitExit().has_value());
        if (!c.topic.empty()) {
            EXPECT_TRUE(probe.waitFor([&](const auto& m) {
                const auto all = statusesOn(m, c.topic);
                return !all.empty() && all.back() == json{{"state", "offline"}};
            })) << c.topic;
        } else {
            // A message of the test's own marks the end: all before it arrived.
            probe.publish("marker", "end");
            ASSERT_TRUE(probe.waitForCount("marker", 1));
            for (const ProbeMessage& m : probe.messages())
                EXPECT_EQ(m.topic.find("status"), std::string::npos) << m.topic;
        }
        // The retained status of this case must not reach the next one.
        if (!c.topic.empty()) probe.publish(c.topic, "", 1, true);
    }
}

// READY=1 once connected and reading, STATUS= lines, watchdog pings at half
// the interval, STOPPING=1 when SIGTERM comes, status 15.
TEST_F(GatewayHealth, ServiceManagerNotifications) {
    NotifySocket notify(dir_.file("notify"));
    DeviceSimulator sim({"--tags", "3", "--rate", "10"});
    auto gw =
        start(sim.ptyPath(), {{"NOTIFY_SOCKET", notify.path()}, {"WATCHDOG_USEC", "2000000"}});
    ASSERT_TRUE(notify.waitFor([](const auto& d) { return countOf(d, "READY=1") == 1; }))
        << gw->stderrText();
    EXPECT_NE(gw->stdoutText().find("已发送连续读取指令到串口设备。"), std::string::npos)
        << "ready before the reader runs";
    EXPECT_NE(gw->stdoutText().find("连接成功！"), std::string::npos) << "ready before connected";
    const std::string port = std::to_string(broker_.port());
    EXPECT_TRUE(notify.waitFor([&](const auto& d) {
        for (const std::string& line : d)
            if (line.rfind("STATUS=broker ", 0) == 0 &&
                line.find(":" + port + " connected; serial streaming, last frame ") !=
                    std::string::npos)
                return true;
        return false;
    })) << testing::PrintToString(notify.received());
    // Pings come once a second while the reader and the worker go on.
    EXPECT_TRUE(notify.waitFor([](const auto& d) { return countOf(d, "WATCHDOG=1") >= 4; }, 15s));

    gw->signal(SIGTERM);
    EXPECT_TRUE(notify.waitFor([](const auto& d) { return countOf(d, "STOPPING=1") == 1; }));
    const auto status = gw->waitExit(15s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 15);
    EXPECT_EQ(countOf(notify.received(), "READY=1"), 1u);
    EXPECT_TRUE(gwtest::waitFor([&] { return sim.count(kStopRx) == 1; }));
}

}  // namespace
