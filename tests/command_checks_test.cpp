/*
 * Runs tables of inputs through the checks on command text and JSON, and through the two functions
 * that turn remote text into one printable log line. The rows share no state, so they can be added
 * or reordered freely. A failing row prints its input; topic texts pass through printableText
 * first, because many hold control characters or broken UTF-8. The JSON checks receive values that
 * are already parsed, so their rows are about shape and type, not syntax.
 */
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
    // Leading whitespace and a sign are accepted and reading stops at the first character that is
    // not a digit, so "12abc" gives 12 and "5 6" gives 5. The value must then lie in 0 to 20, and
    // text without digits gives no slot. Numbers too large for an int are refused, yet length
    // alone is no reason: 26 zeros and a 1 still give 1.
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

TEST(CommandChecks, TopicTextProblems) {
    // One "a" and 198 times "/a" make 199 levels. The prefix adds one, which reaches the limit of
    // 200 exactly; one more "/a" is the refused 201.
    const std::string levels_199 = [] {
        std::string text = "a";
        for (int i = 0; i < 198; ++i) text += "/a";
        return text;
    }();
    // Positions count bytes from 1, not characters: in "a/+/b" the plus is byte 3. For a
    // non-character or invalid UTF-8 the position is where the bad sequence begins. Empty text
    // passes here, though it is refused as a response topic.
    const struct {
        std::string text;
        std::optional<std::string> problem;
    } cases[] = {
        {"D1", std::nullopt},
        {"", std::nullopt},
        {"dev/sub", std::nullopt},
        {"/", std::nullopt},
        {"设备-1", std::nullopt},
        {"a b", std::nullopt},
        {"nbsp\xc2\xa0", std::nullopt},
        {"\xef\xbf\xbd", std::nullopt},              // U+FFFD, the last before the non-characters
        {"\xef\xb7\x8f\xef\xb7\xb0", std::nullopt},  // U+FDCF and U+FDF0 around them
        {"\xf4\x8f\xbf\xbd", std::nullopt},          // U+10FFFD
        {"\xf0\x9f\x98\x80", std::nullopt},          // an emoji, four bytes
        {std::string(1024, 'a'), std::nullopt},
        {levels_199, std::nullopt},
        {std::string(1025, 'a'), "长度为1025字节，超过1024字节"},
        {levels_199 + "/a", "加上前缀共201级，超过200级"},
        {"+", "第1字节是通配符 '+'"},
        {"a/+/b", "第3字节是通配符 '+'"},
        {"x#", "第2字节是通配符 '#'"},
        // RabbitMQ's routing-key wildcard, refused wherever it stands, as + and # are.
        {"*", "第1字节是通配符 '*'"},
        {"a/*/b", "第3字节是通配符 '*'"},
        {"dev*", "第4字节是通配符 '*'"},
        {std::string("a\0b", 3), "第2字节是控制字符 U+0000"},
        {"ABC123\n", "第7字节是控制字符 U+000A"},
        {"tab\t", "第4字节是控制字符 U+0009"},
        {"del\x7f", "第4字节是控制字符 U+007F"},
        {"c1\xc2\x85", "第3字节是控制字符 U+0085"},
        {"\xc2\x9f", "第1字节是控制字符 U+009F"},
        {"a\xef\xbf\xbf", "第2字节起是Unicode非字符 U+FFFF"},
        {"\xef\xbf\xbe", "第1字节起是Unicode非字符 U+FFFE"},
        {"\xef\xb7\x90", "第1字节起是Unicode非字符 U+FDD0"},
        {"\xef\xb7\xaf", "第1字节起是Unicode非字符 U+FDEF"},
        {"\xf0\x9f\xbf\xbf", "第1字节起是Unicode非字符 U+1FFFF"},
        {"\xf4\x8f\xbf\xbe", "第1字节起是Unicode非字符 U+10FFFE"},
        {"ab\xff", "第3字节起不是有效的UTF-8"},
        {"\x80", "第1字节起不是有效的UTF-8"},              // continuation without a lead
        {"\xe4\xbd", "第1字节起不是有效的UTF-8"},          // cut short
        {"\xe4x\xa0", "第1字节起不是有效的UTF-8"},         // broken by an ASCII byte
        {"\xc0\xaf", "第1字节起不是有效的UTF-8"},          // overlong '/'
        {"\xe0\x80\xaf", "第1字节起不是有效的UTF-8"},      // overlong '/', three bytes
        {"\xf0\x80\x80\xa3", "第1字节起不是有效的UTF-8"},  // overlong '#', four bytes
        {"\xed\xa0\x80", "第1字节起不是有效的UTF-8"},      // surrogate U+D800
        {"\xed\xbf\xbf", "第1字节起不是有效的UTF-8"},      // surrogate U+DFFF
        {"\xf4\x90\x80\x80", "第1字节起不是有效的UTF-8"},  // U+110000
        {"\xf8\x88\x80\x80\x80", "第1字节起不是有效的UTF-8"},
    };
    for (const auto& c : cases) {
        // Only the first 20 bytes are printed, which keeps a failure of the 1025-byte row
        // readable.
        EXPECT_EQ(gateway::topicTextProblem(c.text), c.problem)
            << gateway::printableText(c.text.substr(0, 20));
        // The yes-or-no check must agree with the problem text on every row.
        EXPECT_EQ(isSafeDeviceId(c.text), !c.problem);
    }
}

TEST(CommandChecks, ResponseTopicProblems) {
    // The limits on length, wildcards, control characters and UTF-8 match those for topic text,
    // but no prefix is involved, so an empty topic is refused. A '$' matters only as the first
    // byte: "a$b" passes.
    const struct {
        std::string topic;
        std::optional<std::string> problem;
    } cases[] = {
        {"reply/D1", std::nullopt},
        {"a", std::nullopt},
        {"/", std::nullopt},
        {"回复/设备", std::nullopt},
        {"a$b", std::nullopt},
        {std::string(1024, 'r'), std::nullopt},
        {"", "为空"},
        {"$SYS/x", "以 '$' 开头（代理保留的主题）"},
        {"$share/g/t", "以 '$' 开头（代理保留的主题）"},
        {"reply/+", "第7字节是通配符 '+'"},
        {"#", "第1字节是通配符 '#'"},
        {"reply/*", "第7字节是通配符 '*'"},
        {"a*", "第2字节是通配符 '*'"},
        {std::string(1025, 'r'), "长度为1025字节，超过1024字节"},
        {"r\n", "第2字节是控制字符 U+000A"},
        {"r\xff", "第2字节起不是有效的UTF-8"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gateway::responseTopicProblem(c.topic), c.problem)
            << gateway::printableText(c.topic.substr(0, 20));
}

TEST(CommandChecks, PrintableText) {
    // The note gives the size of the whole text in bytes, not the size of the part cut off.
    const std::string note10000 = "…（共 10000 字节）";
    const struct {
        std::string text, line;
    } cases[] = {
        {"D1", "D1"},
        {"设备 1", "设备 1"},
        {"x\ny\r\t", "x\\ny\\r\\t"},
        {std::string("a\0b\x1f", 4), "a\\u0000b\\u001f"},
        {"q\"\\", "q\\\"\\\\"},
        {"del\x7f", "del\\u007f"},
        {"c1\xc2\x80\xc2\x9f", "c1\\u0080\\u009f"},
        {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},
        // The line and paragraph separators break lines in log viewers; their
        // neighbours U+2027 and U+202A stand as they are.
        {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\u2028ps\\u2029"},
        {"\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"},
        {"bad\xff\xfe", "bad\\xff\\xfe"},
        {"cut\xe6\xa0", "cut\\xe6\\xa0"},
        {"surrogate\xed\xa0\x80", "surrogate\\xed\\xa0\\x80"},
        {"overlong\xc0\xaf", "overlong\\xc0\\xaf"},
        {std::string(200, 'a'), std::string(200, 'a')},
        {std::string(10000, 'a'), std::string(200, 'a') + note10000},
        // Cut between whole escapes and whole characters, never inside one.
        {std::string(10000, '\x01'),
         [] {
             std::string s;
             // An escape takes six bytes: 33 of them make 198, and a 34th would pass the limit of
             // 200.
             for (int i = 0; i < 33; ++i) s += "\\u0001";
             return s;
         }() +
             note10000},
        {[] {
             // The character takes three bytes, so the loop ends at 3334 of them, 10002 bytes, the
             // size named in the note.
             std::string s;
             while (s.size() < 10000) s += "标";
             return s;
         }(),
         [] {
             std::string s;
             // 66 characters of three bytes make 198; one more would make 201.
             for (int i = 0; i < 66; ++i) s += "标";
             return s;
         }() +
             "…（共 10002 字节）"},
    };
    for (const auto& c : cases) EXPECT_EQ(gateway::printableText(c.text), c.line) << c.line;
}

TEST(CommandChecks, PrintableMessageLeavesQuotesAndBoundsTheLength) {
    const std::string usual =
        "[json.exception.parse_error.101] parse error at line 1, column 9: syntax error while "
        "parsing object - unexpected end of input; expected '}'; last read: '\"X1\"'";
    // The quotes and the apostrophes come through unescaped, where printableText would put a
    // backslash before each double quote.
    EXPECT_EQ(gateway::printableMessage(usual), usual);
    EXPECT_EQ(gateway::printableMessage("a\nb\xff"), "a\\nb\\xff");
    EXPECT_EQ(gateway::printableMessage("'x\xe2\x80\xa8y\xe2\x80\xa9'"), "'x\\u2028y\\u2029'");
    // The lead-in is 12 bytes and the run 1048576, which gives the 1048588 expected in the note.
    const std::string read = "last read: '" + std::string(1 << 20, 'x');
    const std::string line = gateway::printableMessage(read);
    EXPECT_EQ(line.substr(0, 12), "last read: '");
    // The margin of 40 is for the appended note, which takes 27 bytes here.
    EXPECT_LE(line.size(), gateway::kRemoteMessageBytes + 40);
    EXPECT_NE(line.find("（共 1048588 字节）"), std::string::npos) << line;
}

TEST(CommandChecks, BindMessageType) {
    // Fractions are cut off, booleans count as 1 and 0, and a missing head or type reads as 0. A
    // number outside int32_t gives no value, because wrapping could turn it into a valid type:
    // 4294972296 is 2^32 + 5000 and would come out as 5000.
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

// These shapes throw where the table above returns 0 or no value, so a caller has to handle
// json::exception as well as an empty optional. The kind of head matters: the number 5 reads as
// type 0, but an array throws.
TEST(CommandChecks, BindMessageTypeRaisesTheLibrarysErrors) {
    for (const char* payload :
         {R"([1,2])", R"("text")", R"(5000)", R"({"head":{"message_type":"5000"}})",
          R"({"head":{"message_type":null}})", R"({"head":{"message_type":[1]}})",
          R"({"head":[1]})"}) {
        EXPECT_THROW(bindMessageType(json::parse(payload)), json::exception) << payload;
    }
}

TEST(CommandChecks, PositionRequests) {
    // Only the JSON integer 3 inside an object head counts; 3.0, "3" and true do not. Arrays, bare
    // numbers and null answer false without throwing, unlike bindMessageType.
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
