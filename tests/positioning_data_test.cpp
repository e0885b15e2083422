/*
 * Checks the JSON text made from a position record, with and without the age of its frame, against
 * exact strings and against the nlohmann library. The plain report must match the library byte for
 * byte, including its alphabetical member order. The timed report keeps those six members first
 * and appends three more, so its order is checked with a parser that preserves it.
 */
#include "positioning_data.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

struct ReportCase {
    positioningMapData data;
    const char* text;
};

// The record lists width before height while the text has height first: {-1, 1, 2, ...} must give
// resHeight 2 and resWidth 1. Swapped fields would go unnoticed in the cases where both are 500 or
// 0.
TEST(PositionReport, ExactText) {
    const ReportCase cases[] = {
        {{3, 500, 500, 120, 340, 0},
         R"({"body":{"id":3,"resHeight":500,"resWidth":500,"resX":120,"resY":340,"resZ":0},"head":{"message_type":1}})"},
        {{0, 0, 0, 0, 0, 0},
         R"({"body":{"id":0,"resHeight":0,"resWidth":0,"resX":0,"resY":0,"resZ":0},"head":{"message_type":1}})"},
        {{-1, 1, 2, -12, 65535, -7},
         R"({"body":{"id":-1,"resHeight":2,"resWidth":1,"resX":-12,"resY":65535,"resZ":-7},"head":{"message_type":1}})"},
        {{INT32_MIN, INT32_MAX, 0, 0, 0, 0},
         R"({"body":{"id":-2147483648,"resHeight":0,"resWidth":2147483647,"resX":0,"resY":0,"resZ":0},"head":{"message_type":1}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(transfor_json(c.data), c.text);
    EXPECT_EQ(transfor_json(cases[0].data).size(), 105u);
}

// The report is written by hand: the longest one (every field at its widest)
// must still be what the JSON library makes of the record.
TEST(PositionReport, WidestRecordAsTheJsonLibraryWritesIt) {
    const positioningMapData widest{INT32_MIN, INT32_MIN, INT32_MIN,
                                    INT32_MIN, INT32_MIN, INT32_MIN};
    // This type sorts object keys, so body precedes head whatever the order of assignment, and
    // dump() writes no spaces.
    nlohmann::json j;
    j["body"] = widest;
    j["head"] = nlohmann::json{{"message_type", 1}};
    EXPECT_EQ(transfor_json(widest), j.dump());
}

// An age of -1 is written as a plain number, neither left out nor turned into null.
TEST(PositionReportWithTime, ExactText) {
    const positioningMapData data{3, 500, 500, 120, 340, 0};
    struct Case {
        FrameAge age;
        const char* text;
    } cases[] = {
        {{1'767'225'600'123, 42, false},
         R"({"body":{"id":3,"resHeight":500,"resWidth":500,"resX":120,"resY":340,"resZ":0,"captured_ms":1767225600123,"age_ms":42,"stale":false},"head":{"message_type":1}})"},
        {{1'767'225'600'123, 3001, true},
         R"({"body":{"id":3,"resHeight":500,"resWidth":500,"resX":120,"resY":340,"resZ":0,"captured_ms":1767225600123,"age_ms":3001,"stale":true},"head":{"message_type":1}})"},
        {{0, -1, true},
         R"({"body":{"id":3,"resHeight":500,"resWidth":500,"resX":120,"resY":340,"resZ":0,"captured_ms":0,"age_ms":-1,"stale":true},"head":{"message_type":1}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(transfor_json(data, c.age), c.text);
}

// The longest report with the time members: what any JSON reader makes of it,
// members in the order written, the six first and as in the plain report.
TEST(PositionReportWithTime, WidestRecordReadsBackInOrder) {
    const positioningMapData widest{INT32_MIN, INT32_MIN, INT32_MIN,
                                    INT32_MIN, INT32_MIN, INT32_MIN};
    const FrameAge age{INT64_MIN, INT64_MIN, true};
    const std::string text = transfor_json(widest, age);
    // ordered_json keeps members as they stand in the text; the ordinary json type would sort
    // age_ms to the front and hide a wrong order.
    const auto j = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& member : j["body"].items()) keys.push_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "resHeight", "resWidth", "resX", "resY", "resZ",
                                              "captured_ms", "age_ms", "stale"}));
    EXPECT_EQ(j["body"]["captured_ms"].get<int64_t>(), INT64_MIN);
    EXPECT_EQ(j["body"]["age_ms"].get<int64_t>(), INT64_MIN);
    EXPECT_EQ(j["body"]["stale"], true);
    const std::string plain = transfor_json(widest);
    // The body holds no nested object, so the first closing brace ends it, and the cut keeps
    // everything up to the value of resZ.
    const std::string six = plain.substr(0, plain.find('}'));
    EXPECT_EQ(text.substr(0, six.size() + 1), six + ",") << "the six as in the plain report";
    // The tail is 28 characters long and starts with the brace that closes the body.
    EXPECT_EQ(text.substr(text.size() - 28), R"(},"head":{"message_type":1}})");
}

// A second call must not be affected by anything the first one left behind.
TEST(PositionReport, RepeatableAndLeavesTheRecord) {
    const positioningMapData data{5, 500, 500, 1, 2, 0};
    const std::string first = transfor_json(data);
    EXPECT_EQ(transfor_json(data), first);
    EXPECT_EQ(data.id, 5);
    EXPECT_EQ(data.resX, 1);
}

// Covers the conversion that the widest-record test uses as its reference.
TEST(PositionReport, RecordConvertsAsJsonMember) {
    nlohmann::json j = positioningMapData{1, 2, 3, 4, 5, 6};
    EXPECT_EQ(j.dump(), R"({"id":1,"resHeight":3,"resWidth":2,"resX":4,"resY":5,"resZ":6})");
}

}  // namespace
