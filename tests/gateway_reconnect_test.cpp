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
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "broker.h"
#include "certificates.h"
#include "gateway_harness.h"
#include "mqtt_probe.h"
#include "mqtt_relay.h"
#include "process.h"
#include "wait_for.h"

namespace {

using harness::bindPayload;
using harness::kPositionRequest;
using harness::occurrences;

using gwtest::Broker;
using gwtest::ChildProcess;
using gwtest::MqttProbe;
using gwtest::TempDir;
using namespace std::chrono_literals;
using Env = std::vector<std::pair<std::string, std::string>>;

const std::string kStopOnLine = "RX 01 10 00 3B 00 01 02 00 00 A2 DB";
const std::string kReports = "positioning/GW1";
const std::string kConnected = "连接成功！\n";
const std::string kReloadFailed = "错误：重新加载失败，保持当前连接 - ";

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
            [&] { return occurrences(broker.log(), " 1 " + filter + "\n") >= times; }, 30s);
    }

    // A bind of `dev_id` to `tag`, answered, and its request topic held.
    void bind(Broker& broker, MqttProbe& probe, const std::string& dev_id, const std::string& tag) {
        const std::size_t before = probe.messages().size();
        const std::size_t held = occurrences(broker.log(), " 1 app2dev/" + dev_id + "\n");
        probe.publish("ser2dev/GW1", bindPayload(dev_id, tag));
        ASSERT_TRUE(probe.waitForCount(kReports, before + 1)) << gw_->stderrText();
        ASSERT_TRUE(waitSubscribed(broker, "app2dev/" + dev_id, held + 1));
    }

    bool answered(MqttProbe& probe, const std::string& dev_id) {
        const std::size_t before = probe.messages().size();
        probe.publish("app2dev/" + dev_id, kPositionRequest);
        return probe.waitForCount(kReports, before + 1, 5s);
    }

    std::size_t connections() const { return occurrences(gw_->stdoutText(), kConnected); }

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
    ASSERT_TRUE(gwtest::waitFor([&] {
        return occurrences(broker_->log(), "Reloading config") == 1;
    })) << broker_->log();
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
        probe_->publish("app2dev/D1", kPositionRequest);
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
    EXPECT_EQ(occurrences(gw_->stdoutText(), "收到重新加载信号，正在重新连接 MQTT 代理...\n"), 1u);
    // Nothing on standard error but what the reconnection itself says of
    // reports refused while it was away.
    EXPECT_EQ(occurrences(gw_->stderrText(), "错误："),
              occurrences(gw_->stderrText(), "错误：未连接，无法发布消息到主题"))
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
            [&] { return occurrences(gw_->stderrText(), kReloadFailed) == lines; }, 10s))
            << gw_->stderrText();
        const std::string err = gw_->stderrText();
        EXPECT_EQ(occurrences(err, "\n"), lines) << err;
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
    EXPECT_EQ(occurrences(gw_->stderrText(), "\n"), lines + 1) << gw_->stderrText();
    installTrust(old_);
    gw_->signal(SIGHUP);
    ASSERT_TRUE(gwtest::waitFor([&] { return connections() == 2; }, 20s)) << gw_->stdoutText();
    ASSERT_TRUE(waitSubscribed(*broker_, "app2dev/D1", 2));
    EXPECT_TRUE(answered(*probe_, "D1"));
    EXPECT_EQ(occurrences(gw_->stderrText(), "\n"), lines + 1) << gw_->stderrText();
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
            probe.publish("app2dev/S1", kPositionRequest);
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
    EXPECT_EQ(occurrences(gw_->stdoutText(), "收到重新加载信号"), 1u);
    EXPECT_TRUE(answered(probe, "S1"));
    // QoS 1 is at least once: in a kept session a report or request in
    // flight when the connection is renewed goes again (a slow machine, the
    // emulator, shows it), so a few reports may come twice; none is missing.
    EXPECT_GE(probe.messages().size(), before + static_cast<std::size_t>(requests) + 1);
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
    EXPECT_TRUE(gwtest::waitFor([&] { return occurrences(sim_->stdoutText(), kStopOnLine) == 1; }))
        << sim_->stdoutText();
    EXPECT_NE(gw_->stdoutText().find("已断开连接。\n"), std::string::npos) << gw_->stdoutText();
    EXPECT_EQ(occurrences(gw_->stdoutText(), "收到重新加载信号"), 0u);
}

// A session kept or not, under each MQTT version: the setting, and what a
// kept session is expected to do across the gateway's absences.
struct SessionCase {
    const char* name;
    const char* version;  // GATEWAY_MQTT_VERSION
    bool kept;            // GATEWAY_PERSISTENT_SESSION=1
};

class GatewaySession : public GatewayReconnect, public testing::WithParamInterface<SessionCase> {
  protected:
    // The broker's log line for each connection of the gateway's client id
    // that ends (cut, killed, or closed with a DISCONNECT).
    std::size_t endedConnections(const Broker& broker) const {
        const std::string id = "gw-reconnect-" + std::to_string(::getpid());
        return occurrences(broker.log(), "Client " + id + " closed its connection.") +
               occurrences(broker.log(), "Client " + id + " disconnected");
    }

    // Binds and requests published at QoS 1 while the gateway is away, on a
    // broker with persistence: its connection cut (the relay refusing it)
    // and the broker restarting, or (`gateway_restarts`) the gateway killed
    // and stopped and started again with the same client id each time.
    void awayRounds(bool gateway_restarts) {
        const SessionCase& c = GetParam();
        Broker broker(gwtest::ExtraConfig{"", true});
        gwtest::MqttRelay relay(broker.port());
        auto probe = std::make_unique<MqttProbe>(broker.uri());
        probe->subscribe(kReports);
        // The state directory keeps K1's binding across the gateway's restarts.
        Env env = {{"GATEWAY_MQTT_VERSION", c.version}, {"GATEWAY_STATE_DIRECTORY", state_.path()}};
        if (c.kept) env.emplace_back("GATEWAY_PERSISTENT_SESSION", "1");
        startGateway(broker, relay.uri(), env);
        bind(broker, *probe, "K1", "1");
        const std::string receipt = "收到来自指令主题 [ser2dev/GW1] 的消息。";
        ASSERT_TRUE(gwtest::waitFor([&] {
            std::ifstream in(state_.file("bindings.json"));
            const std::string saved((std::istreambuf_iterator<char>(in)), {});
            return saved.find("\"K1\"") != std::string::npos;
        })) << "K1's binding not saved";

        // Away while `leave` runs and the published messages wait; `back` brings
        // the gateway back (in a new process when `restarted`).
        int round = 0;
        const auto away = [&](const std::function<void()>& leave, const std::function<void()>& back,
                              bool restarted) {
            ++round;
            SCOPED_TRACE("round " + std::to_string(round));
            const std::string dev = "K" + std::to_string(round + 1);
            leave();
            // After `leave`: a restarted broker's log starts anew.
            const std::size_t held = occurrences(broker.log(), " 1 app2dev/K1\n");
            const std::size_t before = probe->messages().size();
            const std::size_t binds = restarted ? 0 : occurrences(gw_->stdoutText(), receipt);
            probe->publish("ser2dev/GW1", bindPayload(dev, "2"));
            for (int i = 0; i < 3; ++i) probe->publish("app2dev/K1", kPositionRequest);
            back();
            if (c.kept) {
                ASSERT_TRUE(probe->waitForCount(kReports, before + 4, 30s))
                    << gw_->stdoutText() << gw_->stderrText();
                // The request answered after it proves that nothing more was coming.
                ASSERT_TRUE(waitSubscribed(broker, "app2dev/" + dev));
                EXPECT_TRUE(answered(*probe, dev));
                EXPECT_EQ(probe->messages().size(), before + 5);
                EXPECT_EQ(occurrences(gw_->stdoutText(), receipt), binds + 1);
            } else {
                // Back once the renewal holds K1's topic again: what came before
                // is gone, what comes now is answered.
                ASSERT_TRUE(waitSubscribed(broker, "app2dev/K1", held + 1)) << gw_->stderrText();
                EXPECT_TRUE(answered(*probe, "K1"));
                EXPECT_EQ(probe->messages().size(), before + 1);
                EXPECT_EQ(occurrences(gw_->stdoutText(), receipt), binds);
                EXPECT_EQ(occurrences(broker.log(), " 1 app2dev/" + dev + "\n"), 0u);
            }
        };
        // The connection cut, or the broker restarting, and the gateway kept
        // from the broker until the messages are published.
        std::size_t lost = 0;
        const auto cut = [&](const std::function<void()>& meanwhile) {
            return [&, meanwhile] {
                relay.refuseConnections(true);
                meanwhile();
                ++lost;
                ASSERT_TRUE(gwtest::waitFor([&] {
                    return occurrences(gw_->stderrText(), "严重错误: MQTT连接已丢失！") == lost;
                })) << gw_->stderrText();
            };
        };
        const auto reconnect = [&] { relay.refuseConnections(false); };
        if (!gateway_restarts) {
            away(cut([&] { relay.cutAll(); }), reconnect, false);
            away(cut([&] {
                     broker.restart();
                     probe = std::make_unique<MqttProbe>(broker.uri());
                     probe->subscribe(kReports);
                 }),
                 reconnect, false);
            EXPECT_TRUE(gw_->running());
            return;
        }
        // The gateway gone (its connection seen to end at the broker), and
        // started again with the same client id.
        for (const int signum : {SIGKILL, SIGTERM}) {
            const auto stop = [&, signum] {
                const std::size_t ended = endedConnections(broker);
                gw_->signal(signum);
                ASSERT_TRUE(gw_->waitExit(20s).has_value());
                ASSERT_TRUE(gwtest::waitFor([&] { return endedConnections(broker) > ended; }))
                    << broker.log();
            };
            away(
                stop, [&] { startGateway(broker, relay.uri(), env); }, true);
        }
        EXPECT_TRUE(gw_->running());
    }

    TempDir state_;
};

// While the gateway is away (its connection cut, the broker restarting),
// with a kept session each bind and request published meanwhile is handled
// once on its return, under MQTT 5 as under 3.1.1 (clean start off alone
// would not do: without a Session Expiry Interval the broker drops the
// session when the connection ends). Without it none is, and the gateway
// answers only what comes after its return.
TEST_P(GatewaySession, WhatCameWhileAwayIsHandledOnlyInAKeptSession) {
    awayRounds(false);
}

// The same across a restart of the gateway (SIGKILL, then SIGTERM): the
// broker delivers what waited right after the CONNACK, before the new
// process subscribes again, so the handlers of a kept session are routed
// before it connects.
TEST_P(GatewaySession, WhatCameWhileTheGatewayWasDownIsHandledOnlyInAKeptSession) {
    awayRounds(true);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, GatewaySession,
    testing::Values(SessionCase{"Mqtt311Kept", "3", true}, SessionCase{"Mqtt5Kept", "5", true},
                    SessionCase{"Mqtt311Clean", "3", false}, SessionCase{"Mqtt5Clean", "5", false}),
    [](const testing::TestParamInfo<SessionCase>& param) { return std::string(param.param.name); });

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
        EXPECT_EQ(occurrences(gw.stderrText(), "\n"), 1u) << gw.stderrText();
        EXPECT_NE(gw.stderrText().find("GATEWAY_PERSISTENT_SESSION=1"), std::string::npos);
        EXPECT_EQ(gw.stdoutText(), "");
    }
}

}  // namespace
