// TLS to the broker: the gateway's settings read from the environment, the
// MQTT client against a mosquitto TLS listener with certificates made for the
// test, and the gateway binary over TLS.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "broker.h"
#include "certificates.h"
#include "gateway.h"
#include "mqtt_controller.h"
#include "mqtt_probe.h"
#include "process.h"
#include "stream_capture.h"
#include "wait_for.h"

namespace {

using gwtest::Broker;
using gwtest::ChildProcess;
using gwtest::MqttProbe;
using gwtest::TestCertificates;
using gwtest::TlsListener;
using namespace std::chrono_literals;

const std::string kPassword = "tls-test-secret";

TEST(TlsSettings, FromAddressAndEnvironment) {
    struct Case {
        std::string address;
        std::map<std::string, std::string> env;
        BrokerTlsSettings expected;
    };
    const std::map<std::string, std::string> all = {{"GATEWAY_CA_FILE", "/ca.pem"},
                                                    {"GATEWAY_CERT_FILE", "/c.pem"},
                                                    {"GATEWAY_KEY_FILE", "/c.key"}};
    const Case cases[] = {
        // Plain schemes ignore the variables.
        {"tcp://127.0.0.1:1883", all, {}},
        {"mqtt://broker:1883", all, {}},
        {"127.0.0.1:1883", all, {}},
        {"ws://broker:80", all, {}},
        {"xssl://broker:8883", all, {}},
        {"tcp://a:1883, mqtt://b:1883", all, {}},
        // In a broker list one TLS entry is enough.
        {"tcp://a:1883,ssl://b:8883", {}, {}},
        {"mqtts://a:8883, tcp://b:1883", all, {{"/ca.pem", "/c.pem", "/c.key"}, ""}},
        // Nothing set: the system's trust store, no client certificate.
        {"ssl://broker:8883", {}, {}},
        {"mqtts://broker:8883", {}, {}},
        {"ssl://broker:8883", all, {{"/ca.pem", "/c.pem", "/c.key"}, ""}},
        {"mqtts://broker:8883", {{"GATEWAY_CA_FILE", "/ca.pem"}}, {{"/ca.pem", "", ""}, ""}},
        // Certificate and key in one file.
        {"ssl://broker:8883", {{"GATEWAY_CERT_FILE", "/both.pem"}}, {{"", "/both.pem", ""}, ""}},
        // Empty counts as not set.
        {"ssl://broker:8883", {{"GATEWAY_CA_FILE", ""}, {"GATEWAY_CERT_FILE", ""}}, {}},
        {"ssl://broker:8883",
         {{"GATEWAY_KEY_FILE", "/c.key"}},
         {{"", "", "/c.key"}, "设置了 GATEWAY_KEY_FILE 但未设置 GATEWAY_CERT_FILE"}},
        {"ssl://broker:8883",
         {{"GATEWAY_CERT_FILE", ""}, {"GATEWAY_KEY_FILE", "/c.key"}},
         {{"", "", "/c.key"}, "设置了 GATEWAY_KEY_FILE 但未设置 GATEWAY_CERT_FILE"}},
    };
    for (const auto& c : cases) {
        const BrokerTlsSettings got =
            tlsSettingsFromEnvironment(c.address, [&c](const char* name) -> const char* {
                const auto it = c.env.find(name);
                return it == c.env.end() ? nullptr : it->second.c_str();
            });
        SCOPED_TRACE(c.address);
        EXPECT_EQ(got.files.ca_file, c.expected.files.ca_file);
        EXPECT_EQ(got.files.cert_file, c.expected.files.cert_file);
        EXPECT_EQ(got.files.key_file, c.expected.files.key_file);
        EXPECT_EQ(got.error, c.expected.error);
    }
}

// The client's TLS settings from variables as the gateway reads them.
MqttTlsSettings tlsFrom(const std::string& uri, const std::map<std::string, std::string>& env) {
    return tlsSettingsFromEnvironment(uri,
                                      [&env](const char* name) -> const char* {
                                          const auto it = env.find(name);
                                          return it == env.end() ? nullptr : it->second.c_str();
                                      })
        .files;
}

std::string clientId(const std::string& what) {
    return "tls-" + what + "-" + std::to_string(::getpid());
}

class MqttTls : public testing::Test {
  protected:
    TlsListener listener(bool require_certificate = false) const {
        return {certs_.caFile(), certs_.serverCertFile(), certs_.serverKeyFile(),
                require_certificate};
    }

    // Connects to `uri` and checks a message round trip on the connection:
    // the client receives what it published, and a plain subscriber sees it too.
    void expectRoundTrip(Broker& broker, const std::string& uri, const MqttTlsSettings& tls) {
        MqttProbe probe(broker.uri());
        probe.subscribe("tls/#");
        MqttController client(uri, clientId("ok"));
        client.setTlsSettings(tls);
        ASSERT_TRUE(client.connect("", "", false));
        ASSERT_TRUE(client.waitConnected(10s));
        std::atomic<int> received{0};
        client.subscribe("tls/echo", 1, [&](const std::string&, const std::string& payload) {
            if (payload == "over tls") ++received;
        });
        client.publish("tls/echo", "over tls", 1, false);
        EXPECT_TRUE(gwtest::waitFor([&] { return received.load() == 1; }));
        EXPECT_TRUE(probe.waitForCount("tls/echo", 1));
        client.disconnect();
    }

    TestCertificates certs_;
};

TEST_F(MqttTls, VerifiedConnectionsCarryMessages) {
    struct Case {
        const char* name;
        bool require_certificate;
        std::string scheme;  // "tcp": the broker's plain listener
        std::map<std::string, std::string> env;
    };
    const Case cases[] = {
        {"ssl with the authority", false, "ssl", {{"GATEWAY_CA_FILE", certs_.caFile()}}},
        {"mqtts with the authority", false, "mqtts", {{"GATEWAY_CA_FILE", certs_.caFile()}}},
        {"client certificate required and given",
         true,
         "ssl",
         {{"GATEWAY_CA_FILE", certs_.caFile()},
          {"GATEWAY_CERT_FILE", certs_.clientCertFile()},
          {"GATEWAY_KEY_FILE", certs_.clientKeyFile()}}},
        // A plain address ignores TLS settings that would fail.
        {"plain tcp unaffected", false, "tcp", {{"GATEWAY_CA_FILE", certs_.otherCaFile()}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Broker broker(listener(c.require_certificate));
        gwtest::StreamCapture capture;
        const std::string uri = c.scheme == "tcp" ? broker.uri() : broker.tlsUri(c.scheme);
        expectRoundTrip(broker, uri, tlsFrom(uri, c.env));
        EXPECT_EQ(capture.err(), "");
    }
}

TEST_F(MqttTls, UnverifiedConnectionsAreRefused) {
    struct Case {
        const char* name;
        bool wrong_host_certificate;
        bool require_certificate;
        std::map<std::string, std::string> env;
        std::string error;  // the controller's own line on standard error
    };
    const std::string refused = "错误：连接时发生异常 - ";
    const Case cases[] = {
        {"unrelated authority", false, false, {{"GATEWAY_CA_FILE", certs_.otherCaFile()}}, refused},
        // The test authority is in no system trust store.
        {"system trust store", false, false, {}, refused},
        {"certificate for another host",
         true,
         false,
         {{"GATEWAY_CA_FILE", certs_.caFile()}},
         refused},
        {"missing authority file",
         false,
         false,
         {{"GATEWAY_CA_FILE", certs_.caFile() + ".missing"}},
         refused},
        {"client certificate required, none given",
         false,
         true,
         {{"GATEWAY_CA_FILE", certs_.caFile()}},
         refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TlsListener tls = listener(c.require_certificate);
        if (c.wrong_host_certificate) {
            tls.cert_file = certs_.wrongHostCertFile();
            tls.key_file = certs_.wrongHostKeyFile();
        }
        Broker broker(tls);
        gwtest::StreamCapture capture;
        {
            MqttController client(broker.tlsUri(), clientId("refused"));
            client.setTlsSettings(tlsFrom(broker.tlsUri(), c.env));
            EXPECT_FALSE(client.connect("gateway", kPassword, false));
            EXPECT_FALSE(client.isConnected());
        }
        EXPECT_NE(capture.err().find(c.error), std::string::npos) << capture.err();
        for (const std::string& secret : {kPassword, std::string("PRIVATE KEY")}) {
            EXPECT_EQ(capture.out().find(secret), std::string::npos) << capture.out();
            EXPECT_EQ(capture.err().find(secret), std::string::npos) << capture.err();
        }
    }
}

// The gateway binary over TLS: a bind command from a plain client is answered
// by the gateway on its TLS connection; with an unrelated authority it stops
// at connecting.
TEST_F(MqttTls, GatewayAnswersABindOverTls) {
    Broker broker(listener());
    gwtest::TempDir dir;
    std::ofstream(dir.file("Deviceld.txt")) << "GW1";
    ChildProcess sim(std::string(GW_BINARY_DIR) + "/positioning-device-sim",
                     {"--pty", "--tags", "3", "--rate", "20"});
    std::smatch m;
    std::string sim_out;
    ASSERT_TRUE(gwtest::waitFor([&] {
        sim_out = sim.stdoutText();
        return std::regex_search(sim_out, m, std::regex("PTY (\\S+)\n"));
    })) << sim_out;
    const std::string pty = m[1];

    const auto startGateway = [&](const std::string& ca_file, const std::string& key_file = "") {
        ChildProcess::Options options;
        options.env = {{"GATEWAY_BROKER_ADDRESS", broker.tlsUri()},
                       {"GATEWAY_CA_FILE", ca_file},
                       {"GATEWAY_KEY_FILE", key_file},
                       {"GATEWAY_IDENTITY_DIR", dir.path()},
                       {"GATEWAY_CLIENT_ID", clientId("gateway")}};
        return std::make_unique<ChildProcess>(std::string(GW_BINARY_DIR) + "/positioning-gateway",
                                              std::vector<std::string>{pty}, options);
    };

    // Settings that cannot work stop the gateway before it serves anything.
    const std::pair<std::unique_ptr<ChildProcess>, std::string> refusals[] = {
        {startGateway(certs_.otherCaFile()), "错误：连接时发生异常 - "},
        {startGateway(certs_.caFile(), certs_.clientKeyFile()),
         "错误：TLS 设置无效 - 设置了 GATEWAY_KEY_FILE 但未设置 GATEWAY_CERT_FILE\n"},
    };
    for (const auto& [gw, line] : refusals) {
        const auto st = gw->waitExit(30s);
        ASSERT_TRUE(st.has_value()) << gw->stdoutText() << gw->stderrText();
        EXPECT_TRUE(st->exited && st->code != 0);
        EXPECT_NE(gw->stderrText().find(line), std::string::npos) << gw->stderrText();
        EXPECT_NE(gw->stderrText().find("MQTT连接失败"), std::string::npos) << gw->stderrText();
    }

    MqttProbe probe(broker.uri());
    probe.subscribe("positioning/GW1");
    auto gw = startGateway(certs_.caFile());
    ASSERT_TRUE(gw->waitForStdout("工作线程：正在执行订阅主题: ser2dev/GW1", 20s))
        << gw->stdoutText() << gw->stderrText();
    // The gateway's line comes before the broker holds the subscription; a
    // bind sent earlier would be lost. The broker's log says when it has it.
    ASSERT_TRUE(gwtest::waitFor([&] {
        return broker.log().find(" 1 ser2dev/GW1\n") != std::string::npos;
    })) << broker.log();
    ASSERT_TRUE(gw->waitForStdout("串口数据更新 -> 标签ID: 3, X: "));
    probe.publish("ser2dev/GW1",
                  R"({"head":{"message_type":5000},"body":{"dev_id":"D1","tag_id":"3"}})");
    ASSERT_TRUE(probe.waitForCount("positioning/GW1", 1)) << gw->stderrText();
    EXPECT_TRUE(std::regex_match(
        probe.messages().front().payload,
        std::regex(R"(\{"body":\{"id":3,"resHeight":500,.*"head":\{"message_type":1\}\})")))
        << probe.messages().front().payload;
    EXPECT_EQ(gw->stderrText(), "");
    gw->signal(SIGINT);
    EXPECT_TRUE(gw->waitExit(20s).has_value());
}

}  // namespace

namespace {

// Each attempt through a list uses exactly its own entry's scheme: a TLS
// entry tried first (here a port that refuses) leaves the plain entry after
// it plain, and the other way round.
TEST_F(MqttTls, EachEntryOfAListUsesItsOwnScheme) {
    Broker broker(listener());
    const std::string closed = std::to_string(gwtest::freeLoopbackPort());
    const MqttTlsSettings tls{certs_.caFile(), "", ""};
    for (const std::string& list : {"ssl://127.0.0.1:" + closed + "," + broker.uri(),
                                    "tcp://127.0.0.1:" + closed + "," + broker.tlsUri("ssl")}) {
        SCOPED_TRACE(list);
        gwtest::StreamCapture capture;
        MqttController client(list, clientId("list"));
        client.setTlsSettings(tls);
        ASSERT_TRUE(client.connect("", "", false)) << capture.err();
        ASSERT_TRUE(client.waitConnected(10s));
        client.disconnect();
    }
}

}  // namespace
