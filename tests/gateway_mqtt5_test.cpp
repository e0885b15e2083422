// The real gateway binary with GATEWAY_MQTT_VERSION=5 on a private mosquitto
// and the device simulator: replies addressed by Response Topic and matched
// by Correlation Data beside 3.1.1 devices on the position topic, refused
// response topics, the Maximum Packet Size, the will and the renewal over
// MQTT 5, and a broker that refuses the version.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gateway_harness.h"
#include "mqtt_controller.h"
#include "mqtt_probe.h"

using gwtest::Broker;
using gwtest::ChildProcess;
using gwtest::MqttProbe;
using gwtest::ProbeMessage;
using gwtest::TempDir;
using namespace std::chrono_literals;

namespace {

const std::string kIdentity = "GW5";
const std::string kPositionTopic = "positioning/" + kIdentity;
const std::string kCommandTopic = "ser2dev/" + kIdentity;
const std::string kRefusedLine = "错误：响应主题不能用于发布（";
const std::string kVersionRefusedLine =
    "错误：MQTT 代理不接受 MQTT 5 连接（拒绝了协议版本，或未应答就关闭了连接；"
    "GATEWAY_MQTT_VERSION=5）；不支持 MQTT 5 的代理请用 GATEWAY_MQTT_VERSION=3\n";

ChildProcess::Options mqtt5() {
    ChildProcess::Options options;
    options.env = {{"GATEWAY_MQTT_VERSION", "5"}};
    return options;
}

std::vector<ProbeMessage> on(const std::vector<ProbeMessage>& all, const std::string& topic) {
    std::vector<ProbeMessage> out;
    for (const auto& m : all)
        if (m.topic == topic) out.push_back(m);
    return out;
}

class GatewayMqtt5 : public testing::Test {
  protected:
    void SetUp() override {
        sim_ = std::make_unique<harness::DeviceSimulator>(
            std::vector<std::string>{"--tags", "3,5,7", "--rate", "20"});
        // Sees every reply and report the gateway sends, whoever asked.
        watch_ = std::make_unique<MqttProbe>(broker_.uri(), "", "", MQTTVERSION_5);
        watch_->subscribe("reply/#");
        watch_->subscribe(kPositionTopic);
        gw_ = harness::launchGateway(dir_, kIdentity, broker_.uri(), sim_->ptyPath(), "gw-v5",
                                     mqtt5());
        ASSERT_TRUE(harness::waitSubscribed(broker_, kCommandTopic)) << log();
        ASSERT_TRUE(gw_->waitForStdout(harness::kCacheLine + "7, X: ")) << log();
    }

    std::string log() const { return gw_->stdoutText() + gw_->stderrText() + broker_.log(); }

    // Binds from a 3.1.1 device and waits for the report on the position
    // topic and for the request topic's subscription.
    void bind311(const std::string& dev_id, int tag) {
        MqttProbe device(broker_.uri());
        const auto before = on(watch_->messages(), kPositionTopic).size();
        device.publish(kCommandTopic, harness::bindPayload(dev_id, std::to_string(tag)));
        ASSERT_TRUE(watch_->waitForCount(kPositionTopic, before + 1)) << log();
        ASSERT_TRUE(harness::waitSubscribed(broker_, "app2dev/" + dev_id)) << log();
    }

    Broker broker_;
    TempDir dir_;
    std::unique_ptr<harness::DeviceSimulator> sim_;
    std::unique_ptr<MqttProbe> watch_;
    std::unique_ptr<ChildProcess> gw_;
};

// Two MQTT 5 devices ask at once, each naming its own reply topic and a
// correlation per request; a 3.1.1 device asks on the same gateway. Each
// MQTT 5 device gets exactly its own answers, one per correlation, and the
// position topic carries only what the 3.1.1 device asked for.
TEST_F(GatewayMqtt5, EachRequesterGetsExactlyItsOwnAnswers) {
    MqttProbe a(broker_.uri(), "", "", MQTTVERSION_5);
    MqttProbe b(broker_.uri(), "", "", MQTTVERSION_5);
    a.subscribe("reply/A");
    b.subscribe("reply/B");
    // A bind with a response topic: its report goes there, with the
    // correlation data, and not to the position topic.
    a.publishWithReply(kCommandTopic, harness::bindPayload("DA", "3"), "reply/A", "bind-A");
    ASSERT_TRUE(a.waitForCount("reply/A", 1)) << log();
    ASSERT_TRUE(harness::waitSubscribed(broker_, "app2dev/DA")) << log();
    const ProbeMessage bind_report = a.messages().front();
    EXPECT_EQ(bind_report.correlation_data, "bind-A");
    EXPECT_EQ(bind_report.qos, 1);
    EXPECT_FALSE(bind_report.retained);
    ASSERT_TRUE(harness::positionOf(bind_report.payload).has_value()) << bind_report.payload;
    EXPECT_EQ(harness::positionOf(bind_report.payload)->tag, 3);
    b.publishWithReply(kCommandTopic, harness::bindPayload("DB", "5"), "reply/B", "bind-B");
    ASSERT_TRUE(b.waitForCount("reply/B", 1)) << log();
    ASSERT_TRUE(harness::waitSubscribed(broker_, "app2dev/DB")) << log();
    bind311("DC", 7);
    const std::size_t position_before = on(watch_->messages(), kPositionTopic).size();
    EXPECT_EQ(position_before, 1u) << "an addressed bind report went to the position topic";

    constexpr int kEach = 50;
    const auto ask = [](MqttProbe& device, const std::string& dev_id, const std::string& reply) {
        for (int i = 0; i < kEach; ++i)
            device.publishWithReply("app2dev/" + dev_id, harness::kPositionRequest, reply,
                                    reply + "-" + std::to_string(i));
    };
    MqttProbe c(broker_.uri());
    std::thread ta([&] { ask(a, "DA", "reply/A"); });
    std::thread tb([&] { ask(b, "DB", "reply/B"); });
    for (int i = 0; i < 5; ++i) c.publish("app2dev/DC", harness::kPositionRequest);
    ta.join();
    tb.join();
    ASSERT_TRUE(a.waitForCount("reply/A", 1 + kEach)) << a.messages().size() << log();
    ASSERT_TRUE(b.waitForCount("reply/B", 1 + kEach)) << b.messages().size() << log();
    ASSERT_TRUE(watch_->waitForCount(kPositionTopic, position_before + 5)) << log();
    // A sentinel from the 3.1.1 device: whatever else was coming has come.
    c.publish("app2dev/DC", harness::kPositionRequest);
    ASSERT_TRUE(watch_->waitForCount(kPositionTopic, position_before + 6)) << log();

    for (const auto& [device, reply, tag] :
         {std::tuple<MqttProbe*, std::string, int>{&a, "reply/A", 3}, {&b, "reply/B", 5}}) {
        SCOPED_TRACE(reply);
        const auto got = on(device->messages(), reply);
        std::set<std::string> correlations;
        for (std::size_t i = 1; i < got.size(); ++i) {
            correlations.insert(got[i].correlation_data);
            const auto position = harness::positionOf(got[i].payload);
            ASSERT_TRUE(position.has_value()) << got[i].payload;
            EXPECT_EQ(position->tag, tag);
            EXPECT_EQ(got[i].qos, 1);
            EXPECT_FALSE(got[i].retained);
        }
        EXPECT_EQ(got.size(), 1u + kEach);
        EXPECT_EQ(correlations.size(), std::size_t{kEach});
        for (int i = 0; i < kEach; ++i)
            EXPECT_EQ(correlations.count(reply + "-" + std::to_string(i)), 1u) << i;
    }
    // Each reply topic carried its own requester's answers only, and the
    // position topic only the 3.1.1 device's.
    const auto all = watch_->messages();
    EXPECT_EQ(on(all, "reply/A").size(), 1u + kEach);
    EXPECT_EQ(on(all, "reply/B").size(), 1u + kEach);
    const auto reports = on(all, kPositionTopic);
    EXPECT_EQ(reports.size(), position_before + 6);
    for (const auto& m : reports) {
        EXPECT_EQ(harness::positionOf(m.payload)->tag, 7) << m.payload;
        EXPECT_EQ(m.correlation_data, "");
    }
    EXPECT_EQ(gw_->stderrText(), "");
}

// A response topic the gateway may not publish to: one line, no answer
// anywhere, and for a bind no binding. A good request after each shows the
// gateway went on, and that nothing else was sent.
TEST_F(GatewayMqtt5, AResponseTopicThatCannotBePublishedToIsRefused) {
    bind311("DR", 3);
    MqttProbe device(broker_.uri(), "", "", MQTTVERSION_5);
    device.subscribe("reply/#");
    struct Case {
        std::string topic;
        std::string reason;
    };
    const Case cases[] = {
        {"reply/*", "第7字节是通配符 '*'"},
        {"$SYS/reply", "以 '$' 开头（代理保留的主题）"},
        {"reply/" + std::string(1100, 'x'), "长度为1106字节，超过1024字节"},
        {"reply/+", "第7字节是通配符 '+'"},
        {"reply/#", "第7字节是通配符 '#'"},
    };
    int sentinels = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        const std::string err_before = gw_->stderrText();
        device.publishWithReply("app2dev/DR", harness::kPositionRequest, c.topic, "bad");
        device.publishWithReply(kCommandTopic, harness::bindPayload("DX", "5"), c.topic, "bad");
        ASSERT_TRUE(gwtest::waitFor([&] {
            return harness::occurrences(gw_->stderrText().substr(err_before.size()),
                                        kRefusedLine) == 2;
        })) << gw_->stderrText();
        EXPECT_NE(gw_->stderrText().find(kRefusedLine + c.reason + "），请求未应答: "),
                  std::string::npos)
            << gw_->stderrText();
        device.publishWithReply("app2dev/DR", harness::kPositionRequest, "reply/ok",
                                "ok-" + std::to_string(++sentinels));
        ASSERT_TRUE(device.waitForCount("reply/ok", static_cast<std::size_t>(sentinels))) << log();
    }
    const auto all = device.messages();
    EXPECT_EQ(all.size(), static_cast<std::size_t>(sentinels));
    for (const auto& m : all) EXPECT_EQ(m.correlation_data.rfind("ok-", 0), 0u) << m.topic;
    EXPECT_EQ(on(watch_->messages(), kPositionTopic).size(), 1u);  // DR's bind report
    EXPECT_EQ(gw_->stdoutText().find("app2dev/DX"), std::string::npos) << "bound all the same";
}

// The CONNECT announces a Maximum Packet Size: a payload just over the
// gateway's limit still reaches it (and is refused there with its line),
// while a far larger one is never delivered; the gateway goes on answering.
TEST_F(GatewayMqtt5, TheBrokerSendsNoPacketOverTheAnnouncedSize) {
    MqttProbe sender(broker_.uri());
    const std::string too_large_line = "错误：主题 \"" + kCommandTopic + "\" 上的消息有 ";
    sender.publish(kCommandTopic, std::string(MqttController::kMaxPayloadBytes + 1, 'x'));
    ASSERT_TRUE(gw_->waitForStderr(too_large_line)) << log();
    sender.publish(kCommandTopic, std::string(4 * MqttController::kMaxPacketBytes, 'y'));
    // Messages on one topic arrive in order: had the large one been sent,
    // its line would come before the bind's report.
    bind311("DP", 5);
    EXPECT_EQ(harness::occurrences(gw_->stderrText(), too_large_line), 1u) << gw_->stderrText();
}

// Over MQTT 5 as over 3.1.1: the retained status, the renewal after a broker
// restart (its SUBACK reason codes), and the will when the gateway dies.
TEST_F(GatewayMqtt5, StatusRenewalAndWillOverMqtt5) {
    const std::string status_topic = "positioning-gateway/" + kIdentity + "/status";
    MqttProbe status(broker_.uri(), "", "", MQTTVERSION_5);
    status.subscribe(status_topic);
    ASSERT_TRUE(status.waitFor([&](const std::vector<ProbeMessage>& all) {
        return !all.empty() && all.back().retained &&
               all.back().payload.find("\"online\"") != std::string::npos;
    })) << log();
    bind311("DS", 3);
    broker_.restart();
    ASSERT_TRUE(harness::waitSubscribed(broker_, kCommandTopic)) << log();
    ASSERT_TRUE(harness::waitSubscribed(broker_, "app2dev/DS")) << log();
    MqttProbe device(broker_.uri(), "", "", MQTTVERSION_5);
    device.subscribe("reply/S");
    device.publishWithReply("app2dev/DS", harness::kPositionRequest, "reply/S", "after-restart");
    ASSERT_TRUE(device.waitForCount("reply/S", 1)) << log();
    EXPECT_EQ(device.messages().front().correlation_data, "after-restart");

    MqttProbe after(broker_.uri(), "", "", MQTTVERSION_5);
    after.subscribe(status_topic);
    gw_->signal(SIGKILL);
    EXPECT_TRUE(after.waitFor(
        [&](const std::vector<ProbeMessage>& all) {
            return !all.empty() && all.back().payload == R"({"state":"offline"})";
        },
        30s))
        << log();
}

// A TCP server on a free loopback port that answers every CONNECT with the
// given CONNACK (none: it closes the connection), counts the connections
// and keeps the first CONNECT. Threads: its own accepts; the getters from
// any thread. One lock, first_connect_mutex_, nothing called under it.
class RefusingServer {
  public:
    explicit RefusingServer(std::vector<unsigned char> connack) : connack_(std::move(connack)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("no listening socket");
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~RefusingServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
    int connections() const { return connections_; }
    // The bytes of the first CONNECT received (one read).
    std::string firstConnect() const {
        std::lock_guard<std::mutex> lock(first_connect_mutex_);
        return first_connect_;
    }

  private:
    void run() {
        while (!stop_) {
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            ++connections_;
            char buf[1024];
            // The CONNECT, then the refusal; the client closes.
            const ssize_t n = ::read(client, buf, sizeof buf);
            if (n > 0) {
                std::lock_guard<std::mutex> lock(first_connect_mutex_);
                if (first_connect_.empty()) first_connect_.assign(buf, static_cast<std::size_t>(n));
            }
            if (n > 0 && !connack_.empty()) {
                (void)!::write(client, connack_.data(), connack_.size());
                while (::read(client, buf, sizeof buf) > 0) {
                }
            }
            ::close(client);
        }
    }

    std::vector<unsigned char> connack_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex first_connect_mutex_;  // guards first_connect_
    std::string first_connect_;
    std::thread thread_;
};

// An MQTT 5 CONNECT's clean start flag and its four-byte properties (code,
// value); nothing when the bytes are not one.
struct ConnectSeen {
    bool clean_start = false;
    std::map<int, uint32_t> properties;
};
std::string hex(const std::string& bytes) {
    std::string out;
    char two[4];
    for (const char b : bytes) {
        std::snprintf(two, sizeof two, "%02x ", static_cast<unsigned char>(b));
        out += two;
    }
    return out;
}

std::optional<ConnectSeen> parseConnect(const std::string& bytes) {
    std::size_t at = 0;
    const auto byte = [&]() -> int {
        return at < bytes.size() ? static_cast<unsigned char>(bytes[at++]) : -1;
    };
    const auto varint = [&]() -> std::size_t {
        std::size_t value = 0;
        for (int shift = 0, b = 0x80; (b & 0x80) != 0 && shift < 28; shift += 7) {
            if ((b = byte()) < 0) return 0;
            value |= static_cast<std::size_t>(b & 0x7F) << shift;
        }
        return value;
    };
    if (byte() != 0x10) return std::nullopt;
    varint();
    if (bytes.compare(at, 6, std::string("\0\4MQTT", 6)) != 0) return std::nullopt;
    at += 6;
    if (byte() != 5) return std::nullopt;
    ConnectSeen seen;
    seen.clean_start = (byte() & 0x02) != 0;
    at += 2;  // keep alive
    const std::size_t end = varint() + at;
    while (at < end && at < bytes.size()) {
        const int code = byte();
        // Only four-byte integers are expected here; anything else is kept
        // as a code without a value, and ends the walk.
        if (code != 0x11 && code != 0x27) {
            seen.properties[code] = 0;
            break;
        }
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<uint32_t>(byte() & 0xFF);
        seen.properties[code] = value;
    }
    return seen;
}

// A broker that does not speak MQTT 5 refuses the CONNECT, with a 3.1.1
// CONNACK (0x01) or an MQTT 5 one (0x84), or closes the connection without
// an answer: one line naming the setting, one attempt, status 1.
TEST(GatewayMqtt5Refused, ABrokerThatRefusesTheVersionEndsTheStartWithOneLine) {
    const std::pair<const char*, std::vector<unsigned char>> connacks[] = {
        {"3.1.1 CONNACK 0x01", {0x20, 0x02, 0x00, 0x01}},
        {"MQTT 5 CONNACK 0x84", {0x20, 0x03, 0x00, 0x84, 0x00}},
        {"closed without a CONNACK", {}},
    };
    for (const auto& [name, connack] : connacks) {
        SCOPED_TRACE(name);
        RefusingServer server(connack);
        TempDir dir;
        auto gw = harness::launchGateway(dir, kIdentity, server.uri(), "/dev/null", "gw-v5-refused",
                                         mqtt5());
        const auto status = gw->waitExit(30s);
        ASSERT_TRUE(status.has_value()) << gw->stderrText();
        EXPECT_EQ(status->code, 1);
        EXPECT_EQ(harness::occurrences(gw->stderrText(), kVersionRefusedLine), 1u)
            << gw->stderrText();
        EXPECT_EQ(server.connections(), 1);
    }
}

// On the wire under MQTT 5: without a kept session the CONNECT is clean
// start with the Maximum Packet Size alone, as before; with one it is clean
// start off with a Session Expiry Interval of never in practice (0x7FFFFFFF:
// the library sends 0xFFFFFFFF as 255), without which the broker would end
// the session with the connection.
TEST(GatewayMqtt5Connect, AKeptSessionAsksForASessionExpiryInterval) {
    constexpr int kSessionExpiry = 0x11, kMaximumPacketSize = 0x27;
    struct Case {
        const char* name;
        bool kept;
        bool clean_start;
        std::map<int, uint32_t> properties;
    };
    const Case cases[] = {
        {"clean session",
         false,
         true,
         {{kMaximumPacketSize, static_cast<uint32_t>(MqttController::kMaxPacketBytes)}}},
        {"kept session",
         true,
         false,
         {{kSessionExpiry, kKeptSessionExpiryS},
          {kMaximumPacketSize, static_cast<uint32_t>(MqttController::kMaxPacketBytes)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RefusingServer server({0x20, 0x03, 0x00, 0x84, 0x00});
        TempDir dir;
        ChildProcess::Options options = mqtt5();
        if (c.kept) options.env.emplace_back("GATEWAY_PERSISTENT_SESSION", "1");
        auto gw = harness::launchGateway(dir, kIdentity, server.uri(), "/dev/null", "gw-v5-connect",
                                         options);
        ASSERT_TRUE(gw->waitExit(30s).has_value()) << gw->stderrText();
        const auto seen = parseConnect(server.firstConnect());
        ASSERT_TRUE(seen.has_value()) << server.firstConnect().size() << " bytes";
        EXPECT_EQ(seen->clean_start, c.clean_start);
        EXPECT_EQ(seen->properties, c.properties) << hex(server.firstConnect());
    }
}

}  // namespace
