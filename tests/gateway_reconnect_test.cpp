// The real gateway binary reconnecting on purpose or keeping its session: a
// reload (SIGHUP) that takes up rotated TLS files, refuses bad ones and
// coalesces a storm; SIGHUP during a stop; and a session the broker keeps
// (GATEWAY_PERSISTENT_SESSION=1) across cut connections and broker restarts.
// A private mosquitto, the device simulator on a pseudo-terminal, and MQTT
// probes in the role of the remote devices.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "broker.h"
#include "certificates.h"
#include "mqtt_probe.h"
#include "mqtt_relay.h"
#include "process.h"
#include "wait_for.h"

namespace {

using gwtest::Broker;
using gwtest::ChildProcess;
using gwtest::MqttProbe;
using gwtest::TempDir;
using namespace std::chrono_literals;
using Env = std::vector<std::pair<std::string, std::string>>;

const std::string kStopOnLine = "RX 01 10 00 3B 00 01 02 00 00 A2 DB";
const std::string kRequest = R"({"head":{"message_type":3}})";
const std::string kReports = "positioning/GW1";
const std::string kConnected = "连接成功！\n";
const std::string kReloadFailed = "错误：重新加载失败，保持当前连接 - ";

std::string bindCommand(const std::string& dev_id, const std::string& tag) {
    return nlohmann::json{{"head", {{"message_type", 5000}}},
                          {"body", {{"dev_id", dev_id}, {"tag_id", tag}}}}
        .dump();
}

std::size_t countOf(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos;
         pos = text.find(what, pos + what.size()))
        ++n;
    return n;
}

// Replaces `to` by a copy of `from` as an operator's tool does: a new file
// renamed over the old one.
void installFile(const std::string& from, const std::string& to) {
    {
        std::ifstream in(from, std::ios::binary);
        std::ofstream out(to + ".new", std::ios::binary);
        out << in.rdbuf();
    }
    ASSERT_EQ(::rename((to + ".new").c_str(), to.c_str()), 0) << to;
}

class GatewayReconnect : public testing::Test {
  protected:
    void SetUp() override {
        std::ofstream(dir_.file("Deviceld.txt")) << "GW1";
        sim_ = std::make_unique<ChildProcess>(
            std::string(GW_BINARY_DIR) + "/positioning-device-sim",
            std::vector<std::string>{"--pty", "--tags", "1-4", "--rate", "20", "--log-requests"});
        std::smatch m;
        std::string out;
        ASSERT_TRUE(gwtest::waitFor([&] {
            out = sim_->stdoutText();
            return std::regex_search(out, m, std::regex("PTY (\\S+)\n"));
        })) << out;
        pty_ = m[1];
    }

    // The gateway on `broker_uri`, with the simulator's port; waits until
    // `broker` holds its command topic.
    void startGateway(Broker& broker, const std::string& broker_uri, const Env& env) {
        ChildProcess::Options options;
        options.env = {{"GATEWAY_BROKER_ADDRESS", broker_uri},
                       {"GATEWAY_IDENTITY_DIR", dir_.path()},
                       {"GATEWAY_CLIENT_ID", "gw-reconnect-" + std::to_string(::getpid())}};
        options.env.insert(options.env.end(), env.begin(), env.end());
        gw_ = std::make_unique<ChildProcess>(std::string(GW_BINARY_DIR) + "/positioning-gateway",
                                             std::vector<std::string>{pty_}, options);
        ASSERT_TRUE(gw_->waitForStdout("已发送连续读取指令到串口设备。", 20s))
            << gw_->stdoutText() << gw_->stderrText();
        ASSERT_TRUE(waitSubscribed(broker, "ser2dev/GW1"));
        ASSERT_TRUE(gw_->waitForStdout("串口数据更新 -> 标签ID: 1, X: "));
    }

    // The broker's log says when it holds a filter (the n-th time).
    static bool waitSubscribed(Broker& broker, const std::string& filter, std::size_t times = 1) {
        return gwtest::waitFor(
            [&] { return countOf(broker.log(), " 1 " + filter + "\n") >= times; }, 30s);
    }

    // A bind of `dev_id` to `tag`, answered, and its request topic held.
    void bind(Broker& broker, MqttProbe& probe, const std::string& dev_id, const std::string& tag) {
        const std::size_t before = probe.messages().size();
        const std::size_t held = countOf(broker.log(), " 1 app2dev/" + dev_id + "\n");
        probe.publish("ser2dev/GW1", bindCommand(dev_id, tag));
        ASSERT_TRUE(probe.waitForCount(kReports, before + 1)) << gw_->stderrText();
        ASSERT_TRUE(waitSubscribed(broker, "app2dev/" + dev_id, held + 1));
    }

    bool answered(MqttProbe& probe, const std::string& dev_id) {
        const std::size_t before = probe.messages().size();
        probe.publish("app2dev/" + dev_id, kRequest);
        return probe.waitForCount(kReports, before + 1, 5s);
    }

    std::size_t connections() const { return countOf(gw_->stdoutText(), kConnected); }

    TempDir dir_;
    std::unique_ptr<ChildProcess> sim_;
    std::string pty_;
    std::unique_ptr<ChildProcess> gw_;
};

// The gateway over TLS, its CA file and client certificate in files the test
// rewrites, on a broker whose certificate files the test rewrites too.
class GatewayReload : public GatewayReconnect {
  protected:
    void SetUp() override {
        GatewayReconnect::SetUp();
        installFile(old_.serverCertFile(), files_.file("broker.pem"));
        installFile(old_.serverKeyFile(), files_.file("broker.key"));
        installTrust(old_);
        broker_ = std::make_unique<Broker>(gwtest::TlsListener{
            old_.caFile(), files_.file("broker.pem"), files_.file("broker.key")});
        probe_ = std::make_unique<MqttProbe>(broker_->uri());
        probe_->subscribe(kReports);
        startGateway(*broker_, broker_->tlsUri(),
                     {{"GATEWAY_CA_FILE", files_.file("ca.pem")},
                      {"GATEWAY_CERT_FILE", files_.file("client.pem")},
                      {"GATEWAY_KEY_FILE", files_.file("client.key")}});
        bind(*broker_, *probe_, "D1", "1");
    }

    // The gateway's CA file and client certificate from `certs`.
    void installTrust(const gwtest::TestCertificates& certs) {
        installFile(certs.caFile(), files_.file("ca.pem"));
        installFile(certs.clientCertFile(), files_.file("client.pem"));
        installFile(certs.clientKeyFile(), files_.file("client.key"));
    }

    gwtest::TestCertificates old_;
    gwtest::TestCertificates new_;
    TempDir files_;
    std::unique_ptr<Broker> broker_;
    std::unique_ptr<MqttProbe> probe_;
};

// The broker moves to a certificate of a new authority (its connections
// stay); the gateway, still on the connection it made trusting the old one,
// answers; its CA file is rewritten and SIGHUP makes it reconnect with it,
// and it answers again, the binding kept, with no restart. The gap in
// answers around the reload is written to the test log.
TEST_F(GatewayReload, RotatedAuthorityTakenUpBySighup) {
    installFile(new_.serverCertFile(), files_.file("broker.pem"));
    installFile(new_.serverKeyFile(), files_.file("broker.key"));
    broker_->reload();
    ASSERT_TRUE(gwtest::waitFor([&] { return countOf(broker_->log(), "Reloading config") == 1; }))
        << broker_->log();
    EXPECT_TRUE(answered(*probe_, "D1"));
    installTrust(new_);

    // Requests every 10 ms through the reload; the gap is the longest time
    // between two answers.
    const auto start = std::chrono::steady_clock::now();
    auto last_answer = start;
    std::chrono::steady_clock::duration gap{};
    std::size_t seen = probe_->messages().size();
    bool signalled = false;
    int answers_after = 0;
    while (answers_after < 20 && std::chrono::steady_clock::now() - start < 30s) {
        probe_->publish("app2dev/D1", kRequest);
        std::this_thread::sleep_for(10ms);
        const std::size_t now_seen = probe_->messages().size();
        const auto now = std::chrono::steady_clock::now();
        if (now_seen > seen) {
            gap = std::max(gap, now - last_answer);
            last_answer = now;
            seen = now_seen;
            if (signalled && connections() == 2) ++answers_after;
        }
        if (!signalled && now - start > 200ms) {
            gw_->signal(SIGHUP);
            signalled = true;
        }
    }
    ASSERT_EQ(answers_after, 20) << gw_->stdoutText() << gw_->stderrText();
    std::cout << "reload gap in answers: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(gap).count() << " ms\n";
    RecordProperty(
        "reload_gap_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(gap).count()));
    EXPECT_EQ(connections(), 2u);
    EXPECT_TRUE(waitSubscribed(*broker_, "app2dev/D1", 2));
    EXPECT_TRUE(gw_->running());
    EXPECT_EQ(countOf(gw_->stdoutText(), "收到重新加载信号，正在重新连接 MQTT 代理...\n"), 1u);
    // Nothing on standard error but what the reconnection itself says of
    // reports refused while it was away.
    EXPECT_EQ(countOf(gw_->stderrText(), "错误："),
              countOf(gw_->stderrText(), "错误：未连接，无法发布消息到主题"))
        << gw_->stderrText();
}

// A file that cannot be read or does not verify keeps the connection, with
// one error line naming it; good files again, and the reload reconnects.
TEST_F(GatewayReload, ABadFileKeepsTheConnectionWithOneLine) {
    struct Case {
        const char* name;
        std::string file;     // the file broken
        std::string content;  // its bytes; none: removed
        bool remove;
    };
    const Case cases[] = {
        {"CA file not PEM", files_.file("ca.pem"), "not a certificate\n", false},
        {"CA file missing", files_.file("ca.pem"), "", true},
        {"certificate file empty", files_.file("client.pem"), "", false},
    };
    std::size_t lines = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.remove) {
            ASSERT_EQ(::unlink(c.file.c_str()), 0);
        } else {
            std::ofstream(c.file, std::ios::binary | std::ios::trunc) << c.content;
        }
        gw_->signal(SIGHUP);
        ++lines;
        ASSERT_TRUE(gwtest::waitFor(
            [&] { return countOf(gw_->stderrText(), kReloadFailed) == lines; }, 10s))
            << gw_->stderrText();
        const std::string err = gw_->stderrText();
        EXPECT_EQ(countOf(err, "\n"), lines) << err;
        EXPECT_EQ(err.rfind(kReloadFailed + c.file + ": "), err.rfind(kReloadFailed)) << err;
        EXPECT_TRUE(answered(*probe_, "D1"));
        EXPECT_EQ(connections(), 1u);
        installTrust(old_);
    }
    // The key of another certificate.
    installFile(new_.clientKeyFile(), files_.file("client.key"));
    gw_->signal(SIGHUP);
    ASSERT_TRUE(gw_->waitForStderr(kReloadFailed + files_.file("client.key") + ": ", 10s))
        << gw_->stderrText();
    EXPECT_EQ(countOf(gw_->stderrText(), "\n"), lines + 1) << gw_->stderrText();
    installTrust(old_);
    gw_->signal(SIGHUP);
    ASSERT_TRUE(gwtest::waitFor([&] { return connections() == 2; }, 20s)) << gw_->stdoutText();
    ASSERT_TRUE(waitSubscribed(*broker_, "app2dev/D1", 2));
    EXPECT_TRUE(answered(*probe_, "D1"));
    EXPECT_EQ(countOf(gw_->stderrText(), "\n"), lines + 1) << gw_->stderrText();
}

// A few hundred SIGHUPs in a second while requests flow: one reconnection,
// and with a kept session every request published meanwhile is answered.
TEST_F(GatewayReconnect, AStormOfSighupIsOneReconnection) {
    Broker broker;
    MqttProbe probe(broker.uri());
    probe.subscribe(kReports);
    startGateway(broker, broker.uri(), {{"GATEWAY_PERSISTENT_SESSION", "1"}});
    bind(broker, probe, "S1", "2");
    const std::size_t before = probe.messages().size();
    int requests = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 300; ++i) {
        gw_->signal(SIGHUP);
        if (i % 2 == 0) {
            probe.publish("app2dev/S1", kRequest);
            ++requests;
        }
        std::this_thread::sleep_until(start + i * 3ms);
    }
    ASSERT_TRUE(probe.waitForCount(kReports, before + static_cast<std::size_t>(requests), 30s))
        << probe.messages().size() - before << " of " << requests << "\n"
        << gw_->stderrText();
    // Past the settle time of the coalesced requests.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(connections(), 2u) << gw_->stdoutText();
    EXPECT_EQ(countOf(gw_->stdoutText(), "收到重新加载信号"), 1u);
    EXPECT_TRUE(answered(probe, "S1"));
    EXPECT_EQ(probe.messages().size(), before + static_cast<std::size_t>(requests) + 1);
    EXPECT_TRUE(gw_->running());
}

// SIGHUP right after SIGTERM is ignored: the stop goes on with the stop
// frame on the line and ends with status 15.
TEST_F(GatewayReconnect, SighupDuringTheStopIsIgnored) {
    Broker broker;
    MqttProbe probe(broker.uri());
    probe.subscribe(kReports);
    startGateway(broker, broker.uri(), {});
    bind(broker, probe, "T1", "1");
    gw_->signal(SIGTERM);
    // Once the stop has begun: a SIGHUP pending together with the SIGTERM is
    // delivered first (the lower number), before the stop.
    ASSERT_TRUE(gw_->waitForStdout("捕获到中断信号"));
    for (int i = 0; i < 5; ++i) gw_->signal(SIGHUP);
    const auto status = gw_->waitExit(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited) << "signal " << status->signal;
    EXPECT_EQ(status->code, SIGTERM);
    EXPECT_TRUE(gwtest::waitFor([&] { return countOf(sim_->stdoutText(), kStopOnLine) == 1; }))
        << sim_->stdoutText();
    EXPECT_NE(gw_->stdoutText().find("已断开连接。\n"), std::string::npos) << gw_->stdoutText();
    EXPECT_EQ(countOf(gw_->stdoutText(), "收到重新加载信号"), 0u);
}

// With a kept session on a broker with persistence, the binds and requests
// published while the gateway's connection is cut (the relay refusing it)
// and while the broker restarts are all handled on its return, once each.
TEST_F(GatewayReconnect, AKeptSessionHandlesWhatCameWhileAway) {
    Broker broker(gwtest::ExtraConfig{"", true});
    gwtest::MqttRelay relay(broker.port());
    auto probe = std::make_unique<MqttProbe>(broker.uri());
    probe->subscribe(kReports);
    startGateway(broker, relay.uri(), {{"GATEWAY_PERSISTENT_SESSION", "1"}});
    bind(broker, *probe, "K1", "1");
    const std::string receipt = "收到来自指令主题 [ser2dev/GW1] 的消息。";

    // Away while the published messages are queued; back, and each handled once.
    const auto away = [&](const std::function<void()>& meanwhile, std::size_t lost) {
        relay.refuseConnections(true);
        meanwhile();
        ASSERT_TRUE(gwtest::waitFor([&] {
            return countOf(gw_->stderrText(), "严重错误: MQTT连接已丢失！") == lost;
        })) << gw_->stderrText();
        const std::size_t before = probe->messages().size();
        const std::size_t binds = countOf(gw_->stdoutText(), receipt);
        probe->publish("ser2dev/GW1", bindCommand("K" + std::to_string(lost + 1), "2"));
        for (int i = 0; i < 3; ++i) probe->publish("app2dev/K1", kRequest);
        relay.refuseConnections(false);
        ASSERT_TRUE(probe->waitForCount(kReports, before + 4, 30s)) << gw_->stderrText();
        // The request answered after it proves that nothing more was coming.
        ASSERT_TRUE(waitSubscribed(broker, "app2dev/K" + std::to_string(lost + 1)));
        EXPECT_TRUE(answered(*probe, "K" + std::to_string(lost + 1)));
        EXPECT_EQ(probe->messages().size(), before + 5);
        EXPECT_EQ(countOf(gw_->stdoutText(), receipt), binds + 1);
    };
    away([&] { relay.cutAll(); }, 1);
    away(
        [&] {
            broker.restart();
            probe = std::make_unique<MqttProbe>(broker.uri());
            probe->subscribe(kReports);
        },
        2);
    EXPECT_TRUE(gw_->running());
}

// A kept session belongs to one client id: the default one, which every
// gateway starts with, or none, is refused at start with one line.
TEST_F(GatewayReconnect, AKeptSessionRefusesTheDefaultClientId) {
    Broker broker;
    for (const std::string& id : {std::string(GATEWAY_DEFAULT_CLIENT_ID), std::string()}) {
        SCOPED_TRACE(id);
        ChildProcess::Options options;
        options.env = {{"GATEWAY_BROKER_ADDRESS", broker.uri()},
                       {"GATEWAY_IDENTITY_DIR", dir_.path()},
                       {"GATEWAY_CLIENT_ID", id},
                       {"GATEWAY_PERSISTENT_SESSION", "1"}};
        ChildProcess gw(std::string(GW_BINARY_DIR) + "/positioning-gateway", {pty_}, options);
        const auto status = gw.waitExit(20s);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(status->exited && status->code == 1);
        EXPECT_EQ(countOf(gw.stderrText(), "\n"), 1u) << gw.stderrText();
        EXPECT_NE(gw.stderrText().find("GATEWAY_PERSISTENT_SESSION=1"), std::string::npos);
        EXPECT_EQ(gw.stdoutText(), "");
    }
}

}  // namespace
