#include "command_checks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using gateway::bindMessageType;
using gateway::isPositionRequest;
using gateway::isSafeDeviceId;
using gateway::tagSlotFromText;
using nlohmann::json;

namespace {

TEST(CommandChecks, TagSlotFromText) {
    const struct {
        std::string text;
        std::optional<int> slot;
    } cases[] = {
        {"3", 3},
        {"0", 0},
        {"20", 20},
        {"03", 3},
        {"  7", 7},
        {"\t\n5", 5},
        {"+4", 4},
        {"-0", 0},
        {"12abc", 12},
        {"5 6", 5},
        {"21", std::nullopt},
        {"-1", std::nullopt},
        {"", std::nullopt},
        {"abc", std::nullopt},
        {" ", std::nullopt},
        {"+", std::nullopt},
        {"- 3", std::nullopt},
        {"x3", std::nullopt},
        {"2147483647", std::nullopt},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"000000000000000000000000001", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(tagSlotFromText(c.text), c.slot) << '"' << c.text << '"';
}

TEST(CommandChecks, SafeDeviceIds) {
    const struct {
        std::string id;
        bool safe;
    } cases[] = {
        {"D1", true},
        {"", true},
        {"dev/sub", true},
        {"设备-1", true},
        {"a b", true},
        {"+", false},
        {"a/+/b", false},
        {"#", false},
        {"x#", false},
        {std::string("a\0b", 3), false},
        {"line\n", false},
        {"tab\t", false},
        {"del\x7f", false},
        {"c1\xc2\x85", false},
        {"nbsp\xc2\xa0", true},
        {std::string(65527, 'a'), true},
        {std::string(65528, 'a'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(isSafeDeviceId(c.id), c.safe) << c.id.substr(0, 20);
}

TEST(CommandChecks, TopicControlCharacters) {
    EXPECT_FALSE(gateway::hasTopicControlCharacters("ABC123"));
    EXPECT_FALSE(gateway::hasTopicControlCharacters("网关 1"));
    EXPECT_TRUE(gateway::hasTopicControlCharacters("ABC123\n"));
    EXPECT_TRUE(gateway::hasTopicControlCharacters(std::string(1, '\0')));
    EXPECT_TRUE(gateway::hasTopicControlCharacters("\xc2\x9f"));
}

TEST(CommandChecks, PrintableText) {
    EXPECT_EQ(gateway::printableText("D1"), "D1");
    EXPECT_EQ(gateway::printableText("设备 1"), "设备 1");
    EXPECT_EQ(gateway::printableText("x\ny"), "x\\ny");
    EXPECT_EQ(gateway::printableText(std::string("a\0b", 3)), "a\\u0000b");
    EXPECT_EQ(gateway::printableText("q\""), "q\\\"");
}

TEST(CommandChecks, BindMessageType) {
    const struct {
        const char* payload;
        std::optional<int32_t> type;
    } cases[] = {
        {R"({"head":{"message_type":5000}})", 5000},
        {R"({"head":{"message_type":5000.0}})", 5000},
        {R"({"head":{"message_type":5000.9}})", 5000},
        {R"({"head":{"message_type":-3}})", -3},
        {R"({"head":{"message_type":true}})", 1},
        {R"({"head":{"message_type":false}})", 0},
        {R"({"head":{}})", 0},
        {R"({"head":5})", 0},
        {R"({})", 0},
        {R"({"head":{"message_type":4294972296}})", std::nullopt},
        {R"({"head":{"message_type":-4294962296}})", std::nullopt},
        {R"({"head":{"message_type":1e300}})", std::nullopt},
        {R"({"head":{"message_type":18446744073709551615}})", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bindMessageType(json::parse(c.payload)), c.type) << c.payload;
}

TEST(CommandChecks, BindMessageTypeRaisesTheLibrarysErrors) {
    for (const char* payload :
         {R"([1,2])", R"("text")", R"(5000)", R"({"head":{"message_type":"5000"}})",
          R"({"head":{"message_type":null}})", R"({"head":{"message_type":[1]}})",
          R"({"head":[1]})"}) {
        EXPECT_THROW(bindMessageType(json::parse(payload)), json::exception) << payload;
    }
}

TEST(CommandChecks, PositionRequests) {
    const struct {
        const char* payload;
        bool request;
    } cases[] = {
        {R"({"head":{"message_type":3}})", true},
        {R"({"head":{"message_type":3},"body":{"x":1}})", true},
        {R"({"head":{"message_type":3.0}})", false},
        {R"({"head":{"message_type":"3"}})", false},
        {R"({"head":{"message_type":4}})", false},
        {R"({"head":{"message_type":-3}})", false},
        {R"({"head":{"message_type":true}})", false},
        {R"({"head":{}})", false},
        {R"({"head":[3]})", false},
        {R"({"head":3})", false},
        {R"({"message_type":3})", false},
        {R"([{"head":{"message_type":3}}])", false},
        {R"(3)", false},
        {R"(null)", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isPositionRequest(json::parse(c.payload)), c.request) << c.payload;
}

}  // namespace
