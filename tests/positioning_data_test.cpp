#include "positioning_data.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

struct ReportCase {
    positioningMapData data;
    const char* text;
};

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
    nlohmann::json j;
    j["body"] = widest;
    j["head"] = nlohmann::json{{"message_type", 1}};
    EXPECT_EQ(transfor_json(widest), j.dump());
}

TEST(PositionReport, RepeatableAndLeavesTheRecord) {
    const positioningMapData data{5, 500, 500, 1, 2, 0};
    const std::string first = transfor_json(data);
    EXPECT_EQ(transfor_json(data), first);
    EXPECT_EQ(data.id, 5);
    EXPECT_EQ(data.resX, 1);
}

TEST(PositionReport, RecordConvertsAsJsonMember) {
    nlohmann::json j = positioningMapData{1, 2, 3, 4, 5, 6};
    EXPECT_EQ(j.dump(), R"({"id":1,"resHeight":3,"resWidth":2,"resX":4,"resY":5,"resZ":6})");
}

}  // namespace
