#include "broker_address.h"

#include <gtest/gtest.h>
#include <mqtt/exception.h>

#include <string>
#include <utility>
#include <vector>

namespace {

TEST(BrokerAddressList, SplitsAtCommasAndRefusesEmptyEntries) {
    using List = std::vector<std::string>;
    const std::pair<std::string, List> cases[] = {
        {"tcp://a:1883", {"tcp://a:1883"}},
        {"tcp://a:1883,ssl://b:8883", {"tcp://a:1883", "ssl://b:8883"}},
        {" tcp://a:1 ,\ttcp://b:2 , tcp://c:3", {"tcp://a:1", "tcp://b:2", "tcp://c:3"}},
        {"", {}},
        {" ", {}},
        {"tcp://a:1,", {}},
        {",tcp://a:1", {}},
        {"tcp://a:1,,tcp://b:2", {}},
        {"tcp://a:1, ,tcp://b:2", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(brokerAddressList(c.first), c.second) << c.first;
}

TEST(BrokerAddress, EachEntryOnItsOwnScheme) {
    struct Case {
        const char* setting;
        bool any_tls;
        bool mixed;
    };
    const Case cases[] = {
        {"tcp://a:1883", false, false},
        {"mqtt://a:1883", false, false},
        {"ssl://a:8883", true, false},
        {"mqtts://a:8883", true, false},
        {"ssl://a:8883,mqtts://b:8883", true, false},
        {"ssl://a:8883,tcp://b:1883", true, true},
        {"tcp://a:1883, mqtts://b:8883", true, true},
        {"sslx://a:1", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(brokerAddressUsesTls(c.setting), c.any_tls) << c.setting;
        EXPECT_EQ(brokerAddressMixesTls(c.setting), c.mixed) << c.setting;
    }
    EXPECT_TRUE(brokerEntryUsesTls("ssl://a:1"));
    EXPECT_FALSE(brokerEntryUsesTls("tcp://ssl://"));
}

// Every entry is checked by the library when the controller is made, not
// only the first one, which makes the client.
TEST(BrokerAddressList, AnEntryTheLibraryRefusesFailsConstruction) {
    for (const char* list : {"tcp://127.0.0.1:1883,xyz://b:1", "xyz://b:1,tcp://127.0.0.1:1883",
                             "tcp://127.0.0.1:1883,,tcp://127.0.0.1:1884", ""}) {
        EXPECT_THROW(checkedBrokerList(list, "ctl-list"), mqtt::exception) << list;
    }
    EXPECT_EQ(checkedBrokerList("tcp://127.0.0.1:1883, ssl://127.0.0.1:8883", "ctl-list").size(),
              2u);
}

}  // namespace

namespace {

TEST(BrokerAddress, HostOfAnEntry) {
    const std::pair<const char*, const char*> cases[] = {
        {"tcp://broker.local:1883", "broker.local"},
        {"ssl://10.0.0.5:8883", "10.0.0.5"},
        {"mqtts://[::1]:8883", "::1"},
        {"tcp://localhost", "localhost"},
        {"ws://host:80/mqtt", "host"},
    };
    for (const auto& [entry, host] : cases) EXPECT_EQ(brokerEntryHost(entry), host) << entry;
    EXPECT_FALSE(hostResolveProblem("127.0.0.1"));
    EXPECT_TRUE(hostResolveProblem("no-such-host.invalid"));
}

}  // namespace

namespace {

TEST(BrokerWalkOrder, FromTheLastGoodEntryAndPastTheUnansweredOnes) {
    using Order = std::vector<std::size_t>;
    struct Case {
        const char* what;
        std::size_t first;
        std::vector<bool> unanswered;
        bool leave_out;
        Order order;
    };
    const Case cases[] = {
        {"one entry", 0, {false}, true, {0}},
        {"from the last good one, round the list", 2, {false, false, false}, true, {2, 0, 1}},
        {"an unanswered entry left out", 1, {true, false, false}, true, {1, 2}},
        {"the last good one itself unanswered", 0, {true, false}, true, {1}},
        {"all unanswered: all tried", 1, {true, true}, true, {1, 0}},
        {"not left out when not asked", 1, {true, false, false}, false, {1, 2, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(brokerWalkOrder(c.first, c.unanswered, c.leave_out), c.order) << c.what;
}

}  // namespace
