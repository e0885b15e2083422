// Two real gateways and their devices on a mosquitto that enforces
// packaging/mosquitto-acl.example with a password file: a whole cycle
// (status, bind, request, rebind, a broker restart, the last will of a
// killed gateway) needs no operation the broker denies, and one gateway's
// credentials neither read the other's command topic nor write its
// position topic.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "broker.h"
#include "gateway_harness.h"
#include "mqtt_probe.h"
#include "process.h"
#include "wait_for.h"

using namespace harness;
using gwtest::MqttProbe;
using gwtest::ProbeMessage;
using nlohmann::json;

namespace {

// The example's user names: two gateways (user name = identity), a device
// of each, and monitoring.
const char* const kUsers[] = {"GW-0001", "GW-0002", "dev-0001", "dev-0002", "monitor"};

std::string passwordOf(const std::string& user) {
    return "pw-" + user;
}

// A password file holding every user of kUsers.
void writePasswords(const std::string& file) {
    bool first = true;
    for (const std::string user : kUsers) {
        std::vector<std::string> args;
        if (first) args.push_back("-c");
        first = false;
        args.insert(args.end(), {"-b", file, user, passwordOf(user)});
        gwtest::ChildProcess passwd("mosquitto_passwd", args);
        const auto status = passwd.waitExit();
        if (!status || !status->exited || status->code != 0)
            throw std::runtime_error("mosquitto_passwd failed: " + passwd.stderrText());
    }
}

std::size_t deniedLines(const std::string& log) {
    return occurrences(log, "Denied");
}

bool holds(const std::vector<ProbeMessage>& messages, const std::string& topic,
           const std::string& payload) {
    for (const auto& m : messages)
        if (m.topic == topic && m.payload == payload) return true;
    return false;
}

// Reports of `tag` on `topic`.
std::size_t reportsOf(const std::vector<ProbeMessage>& messages, const std::string& topic,
                      int tag) {
    std::size_t n = 0;
    for (const auto& m : messages) {
        if (m.topic != topic) continue;
        const auto p = positionOf(m.payload);
        n += p && p->tag == tag;
    }
    return n;
}

// One gateway under its own user name, with its own simulator.
struct AclGateway {
    AclGateway(const std::string& identity_, const gwtest::Broker& broker)
        : identity(identity_), sim({"--tags", "1-4", "--rate", "10"}) {
        gwtest::ChildProcess::Options options;
        options.env = {{"GATEWAY_USERNAME", identity}, {"GATEWAY_PASSWORD", passwordOf(identity)}};
        process = launchGateway(dir, identity, broker.uri(), sim.ptyPath(), "gw-acl-" + identity,
                                options);
    }
    std::string log() const { return process->stdoutText() + process->stderrText(); }

    std::string identity;
    gwtest::TempDir dir;
    DeviceSimulator sim;
    std::unique_ptr<gwtest::ChildProcess> process;
};

class GatewayAcl : public testing::Test {
  protected:
    void SetUp() override {
        const std::string passwords = files_.file("passwd");
        writePasswords(passwords);
        // Denied operations are logged at the debug level. mosquitto 2.0.11
        // with an unlimited queue drops a client right after it denies its
        // QoS 1 publish; the broker's default queue limit avoids that.
        broker_ = std::make_unique<gwtest::Broker>(gwtest::ExtraConfig{
            "allow_anonymous false\npassword_file " + passwords + "\nacl_file " +
            std::string(GW_SOURCE_DIR) +
            "/packaging/mosquitto-acl.example\nlog_type debug\nmax_queued_messages 1000\n"});
    }

    std::unique_ptr<MqttProbe> connect(const std::string& user, const std::string& topic = "") {
        auto probe = std::make_unique<MqttProbe>(broker_->uri(), user, passwordOf(user));
        if (!topic.empty()) probe->subscribe(topic);
        return probe;
    }

    // The broker holds `filter` for the `times`-th time.
    bool subscribed(const std::string& filter, std::size_t times) {
        return waitSubscribed(*broker_, filter, times);
    }

    // `dev` publishes `payload` on `topic` until `dev_probe` sees one more
    // report of `tag` from `gw`.
    bool answered(MqttProbe& dev_probe, const std::string& gw, const std::string& topic,
                  const std::string& payload, int tag) {
        const std::string reports = "positioning/" + gw;
        const std::size_t before = reportsOf(dev_probe.messages(), reports, tag);
        dev_probe.publish(topic, payload);
        return dev_probe.waitFor([&](const auto& m) { return reportsOf(m, reports, tag) > before; },
                                 20s);
    }

    gwtest::TempDir files_;
    std::unique_ptr<gwtest::Broker> broker_;
};

TEST_F(GatewayAcl, TwoGatewaysRunAWholeCycleWithNothingDeniedAndNothingCrossing) {
    auto monitor = connect("monitor", "positioning-gateway/+/status");
    auto dev1 = connect("dev-0001", "positioning/+");
    auto dev2 = connect("dev-0002", "positioning/+");
    AclGateway gw1("GW-0001", *broker_);
    AclGateway gw2("GW-0002", *broker_);
    for (AclGateway* gw : {&gw1, &gw2}) {
        ASSERT_TRUE(gw->process->waitForStdout("已发送连续读取指令到串口设备。", 30s)) << gw->log();
        ASSERT_TRUE(subscribed("ser2dev/" + gw->identity, 1)) << broker_->log();
    }
    // Each gateway's retained status reaches monitoring.
    for (const std::string gw : {"GW-0001", "GW-0002"}) {
        EXPECT_TRUE(monitor->waitFor([&](const auto& messages) {
            for (const auto& m : messages)
                if (m.topic == "positioning-gateway/" + gw + "/status" &&
                    json::parse(m.payload, nullptr, false).value("state", "") == "online")
                    return true;
            return false;
        })) << gw;
    }

    // Bind, request, rebind.
    ASSERT_TRUE(answered(*dev1, "GW-0001", "ser2dev/GW-0001", bindPayload("dev-0001", "1"), 1));
    ASSERT_TRUE(answered(*dev2, "GW-0002", "ser2dev/GW-0002", bindPayload("dev-0002", "2"), 2));
    ASSERT_TRUE(subscribed("app2dev/dev-0001", 1));
    ASSERT_TRUE(subscribed("app2dev/dev-0002", 1));
    EXPECT_TRUE(answered(*dev1, "GW-0001", "app2dev/dev-0001", kPositionRequest, 1));
    EXPECT_TRUE(answered(*dev2, "GW-0002", "app2dev/dev-0002", kPositionRequest, 2));
    EXPECT_TRUE(answered(*dev1, "GW-0001", "ser2dev/GW-0001", bindPayload("dev-0001", "3"), 3));
    ASSERT_TRUE(subscribed("app2dev/dev-0001", 2));
    EXPECT_TRUE(answered(*dev1, "GW-0001", "app2dev/dev-0001", kPositionRequest, 1));

    // A broker restart (the new broker's log starts afresh): both gateways
    // come back with their topics; the devices' own clients connect again.
    const std::string first_log = broker_->log();
    EXPECT_EQ(deniedLines(first_log), 0u) << first_log;
    broker_->restart();
    for (AclGateway* gw : {&gw1, &gw2})
        ASSERT_TRUE(subscribed("ser2dev/" + gw->identity, 1)) << gw->log();
    ASSERT_TRUE(subscribed("app2dev/dev-0001", 1));
    ASSERT_TRUE(subscribed("app2dev/dev-0002", 1));
    monitor = connect("monitor", "positioning-gateway/+/status");
    dev1 = connect("dev-0001", "positioning/+");
    dev2 = connect("dev-0002", "positioning/+");
    EXPECT_TRUE(answered(*dev1, "GW-0001", "app2dev/dev-0001", kPositionRequest, 1));
    EXPECT_TRUE(answered(*dev2, "GW-0002", "app2dev/dev-0002", kPositionRequest, 2));

    // A killed gateway: the broker publishes its last will on its status topic.
    gw2.process->signal(SIGKILL);
    ASSERT_TRUE(gw2.process->waitExit().has_value());
    EXPECT_TRUE(monitor->waitFor([](const auto& messages) {
        return holds(messages, "positioning-gateway/GW-0002/status", R"({"state":"offline"})");
    }));
    EXPECT_EQ(deniedLines(broker_->log()), 0u) << broker_->log();

    // With GW-0002's credentials: GW-0001's binds do not arrive (the
    // sentinel from the same sender, on GW-0002's own command topic, does),
    // and a report forged in GW-0001's name is denied and reaches no device.
    auto other = connect("GW-0002");
    other->subscribe("ser2dev/GW-0001");
    other->subscribe("ser2dev/GW-0002");
    ASSERT_TRUE(subscribed("ser2dev/GW-0001", 2));
    dev1->publish("ser2dev/GW-0001", bindPayload("dev-0001", "4"));
    dev1->publish("ser2dev/GW-0002", "sentinel");
    ASSERT_TRUE(
        other->waitFor([](const auto& m) { return holds(m, "ser2dev/GW-0002", "sentinel"); }));
    EXPECT_EQ(other->messages().size(), 1u) << other->messages()[0].topic;
    other->publish("positioning/GW-0001", "forged");
    other->publish("positioning/GW-0002", "sentinel");
    ASSERT_TRUE(
        dev1->waitFor([](const auto& m) { return holds(m, "positioning/GW-0002", "sentinel"); }));
    EXPECT_FALSE(holds(dev1->messages(), "positioning/GW-0001", "forged"));
    EXPECT_EQ(deniedLines(broker_->log()), 1u) << broker_->log();
    EXPECT_NE(broker_->log().find("'positioning/GW-0001'"), std::string::npos);
    // The real GW-0001 still answers its device.
    EXPECT_TRUE(answered(*dev1, "GW-0001", "app2dev/dev-0001", kPositionRequest, 1));
}

}  // namespace
