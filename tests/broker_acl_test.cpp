// packaging/mosquitto-acl.example on a real mosquitto with a password file:
// each gateway and each device reads and writes only the topics its part
// of the protocol uses, and every write the ACL refuses is in the broker's
// log. mosquitto grants a subscription the ACL does not allow and then
// delivers nothing on it, silently; so the reads are checked by what
// arrives.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "broker.h"
#include "mqtt_probe.h"
#include "process.h"
#include "wait_for.h"

namespace {

using gwtest::MqttProbe;
using gwtest::ProbeMessage;

// Sees and may write everything: added to the example for the test only.
const std::string kObserver = "acl-test-observer";
const char* const kUsers[] = {"GW-0001", "GW-0002", "dev-0001", "dev-0002", "monitor"};

std::string passwordOf(const std::string& user) {
    return "pw-" + user;
}

void addPassword(const std::string& file, const std::string& user, bool create) {
    std::vector<std::string> args;
    if (create) args.push_back("-c");
    args.insert(args.end(), {"-b", file, user, passwordOf(user)});
    gwtest::ChildProcess passwd("mosquitto_passwd", args);
    const auto status = passwd.waitExit();
    if (!status || !status->exited || status->code != 0)
        throw std::runtime_error("mosquitto_passwd failed: " + passwd.stderrText());
}

bool holds(const std::vector<ProbeMessage>& messages, const std::string& topic,
           const std::string& payload) {
    for (const auto& m : messages)
        if (m.topic == topic && m.payload == payload) return true;
    return false;
}

// How often the broker log's "Denied PUBLISH" lines name each topic.
std::map<std::string, int> deniedTopics(const std::string& log) {
    std::map<std::string, int> topics;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("Denied PUBLISH from ") == std::string::npos) continue;
        const auto start = line.find(", '");
        const auto end = line.rfind("', ...");
        if (start != std::string::npos && end != std::string::npos && end > start + 3)
            ++topics[line.substr(start + 3, end - start - 3)];
    }
    return topics;
}

class BrokerAcl : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        files_ = std::make_unique<gwtest::TempDir>();
        const std::string passwords = files_->file("passwd");
        addPassword(passwords, kObserver, true);
        for (const char* user : kUsers) addPassword(passwords, user, false);
        const std::string acl = files_->file("acl");
        {
            std::ifstream example(std::string(GW_SOURCE_DIR) + "/packaging/mosquitto-acl.example");
            ASSERT_TRUE(example) << "packaging/mosquitto-acl.example";
            std::ofstream out(acl);
            out << example.rdbuf() << "\nuser " << kObserver << "\ntopic readwrite #\n";
        }
        // Denied publishes are logged at the debug level. mosquitto 2.0.11
        // with an unlimited queue (max_queued_messages 0, the test broker's
        // setting) drops a client right after it denies a QoS 1 publish, so
        // the queue gets the broker's default limit back.
        broker_ = std::make_unique<gwtest::Broker>(gwtest::ExtraConfig{
            "allow_anonymous false\npassword_file " + passwords + "\nacl_file " + acl +
            "\nlog_type debug\nmax_queued_messages 1000\n"});
    }
    static void TearDownTestSuite() {
        broker_.reset();
        files_.reset();
    }

    static std::unique_ptr<MqttProbe> connect(const std::string& user) {
        return std::make_unique<MqttProbe>(broker_->uri(), user, passwordOf(user));
    }

    static std::unique_ptr<gwtest::TempDir> files_;
    static std::unique_ptr<gwtest::Broker> broker_;
};

std::unique_ptr<gwtest::TempDir> BrokerAcl::files_;
std::unique_ptr<gwtest::Broker> BrokerAcl::broker_;

TEST_F(BrokerAcl, UnknownUsersAndWrongPasswordsAreRefused) {
    EXPECT_THROW(MqttProbe(broker_->uri()), mqtt::exception);
    EXPECT_THROW(MqttProbe(broker_->uri(), "GW-0001", "wrong"), mqtt::exception);
    EXPECT_THROW(MqttProbe(broker_->uri(), "GW-0009", passwordOf("GW-0009")), mqtt::exception);
}

// The observer publishes on `topic`, then on `sentinel` (a topic the reader
// may read): once the sentinel is there, the first message would be too.
TEST_F(BrokerAcl, EachClientReadsOnlyItsOwnTopics) {
    const struct {
        std::string reader;
        std::string topic;
        bool delivered;
        std::string sentinel;
    } cases[] = {
        {"GW-0001", "ser2dev/GW-0001", true, "ser2dev/GW-0001"},
        {"GW-0001", "app2dev/dev-0002", true, "ser2dev/GW-0001"},
        {"GW-0001", "app2dev/site-b/dev-7", true, "ser2dev/GW-0001"},
        {"GW-0001", "ser2dev/GW-0002", false, "ser2dev/GW-0001"},  // another gateway's binds
        {"GW-0001", "positioning/GW-0002", false, "ser2dev/GW-0001"},
        {"GW-0001", "positioning-gateway/GW-0002/status", false, "ser2dev/GW-0001"},
        {"dev-0001", "positioning/GW-0001", true, "positioning/GW-0001"},
        {"dev-0001", "positioning/GW-0002", true, "positioning/GW-0001"},
        {"dev-0001", "ser2dev/GW-0001", false, "positioning/GW-0001"},   // other devices' binds
        {"dev-0001", "app2dev/dev-0002", false, "positioning/GW-0001"},  // their requests
        {"dev-0001", "app2dev/dev-0001", false, "positioning/GW-0001"},
        {"monitor", "positioning-gateway/GW-0002/status", true,
         "positioning-gateway/GW-0001/status"},
        {"monitor", "positioning/GW-0001", false, "positioning-gateway/GW-0001/status"},
    };
    const auto observer = connect(kObserver);
    std::map<std::string, std::unique_ptr<MqttProbe>> readers;
    int n = 0;
    for (const auto& c : cases) {
        auto& reader = readers[c.reader];
        if (!reader) reader = connect(c.reader);
        // Subscribing is granted either way: the broker filters deliveries.
        reader->subscribe(c.topic);
        reader->subscribe(c.sentinel);
        const std::string payload = "read-" + std::to_string(++n);
        observer->publish(c.topic, payload);
        observer->publish(c.sentinel, payload + "-sentinel");
        ASSERT_TRUE(reader->waitFor([&](const std::vector<ProbeMessage>& messages) {
            return holds(messages, c.sentinel, payload + "-sentinel");
        })) << c.reader
            << " never got the sentinel on " << c.sentinel;
        EXPECT_EQ(holds(reader->messages(), c.topic, payload), c.delivered)
            << c.reader << " reading " << c.topic;
    }
}

// Each writer publishes on `topic`, then on `sentinel` (a topic it may
// write); the observer sees the sentinel, and the first message only where
// the ACL allows it. Each refused write is in the broker's log.
TEST_F(BrokerAcl, EachClientWritesOnlyItsOwnTopicsAndTheBrokerLogsEachDenial) {
    const struct {
        std::string writer;
        std::string topic;
        bool allowed;
        std::string sentinel;
    } cases[] = {
        {"GW-0001", "positioning/GW-0001", true, "positioning/GW-0001"},
        {"GW-0001", "positioning-gateway/GW-0001/status", true, "positioning/GW-0001"},
        {"GW-0001", "positioning/GW-0002", false, "positioning/GW-0001"},  // another's reports
        {"GW-0001", "positioning-gateway/GW-0002/status", false, "positioning/GW-0001"},
        {"GW-0001", "ser2dev/GW-0002", false, "positioning/GW-0001"},   // a forged bind
        {"GW-0001", "app2dev/dev-0001", false, "positioning/GW-0001"},  // a forged request
        {"GW-0001", "positioning/GW-0001/status", false, "positioning/GW-0001"},
        {"dev-0001", "ser2dev/GW-0001", true, "app2dev/dev-0001"},
        {"dev-0001", "ser2dev/GW-0002", true, "app2dev/dev-0001"},
        {"dev-0001", "app2dev/dev-0001", true, "app2dev/dev-0001"},
        {"dev-0001", "app2dev/dev-0002", false, "app2dev/dev-0001"},     // another's request
        {"dev-0001", "positioning/GW-0001", false, "app2dev/dev-0001"},  // a forged report
        {"dev-0001", "positioning-gateway/GW-0001/status", false, "app2dev/dev-0001"},
    };
    const auto observer = connect(kObserver);
    observer->subscribe("#");
    std::map<std::string, std::unique_ptr<MqttProbe>> writers;
    int n = 0;
    for (const auto& c : cases) {
        auto& writer = writers[c.writer];
        if (!writer) writer = connect(c.writer);
        const std::string payload = "write-" + std::to_string(++n);
        writer->publish(c.topic, payload);
        writer->publish(c.sentinel, payload + "-sentinel");
        ASSERT_TRUE(observer->waitFor([&](const std::vector<ProbeMessage>& messages) {
            return holds(messages, c.sentinel, payload + "-sentinel");
        })) << "no sentinel from "
            << c.writer << " on " << c.sentinel;
        EXPECT_EQ(holds(observer->messages(), c.topic, payload), c.allowed)
            << c.writer << " writing " << c.topic;
    }

    // mosquitto logs "Denied PUBLISH from <client id> (d0, q1, r0, m<n>,
    // '<topic>', ... (<n> bytes))" before it acknowledges the publish, so
    // the lines are all there by now.
    // A topic may be refused to one writer and allowed to another: each is
    // denied as often as the cases refuse it.
    std::map<std::string, int> expected;
    for (const auto& c : cases) expected[c.topic] += c.allowed ? 0 : 1;
    const std::map<std::string, int> denied = deniedTopics(broker_->log());
    for (const auto& [topic, count] : expected) {
        const auto found = denied.find(topic);
        EXPECT_EQ(found == denied.end() ? 0 : found->second, count) << topic << "\n"
                                                                    << broker_->log();
    }
}

}  // namespace
