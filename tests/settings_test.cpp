/*
 * Checks how integer settings are read from text, first one value against a default and a range,
 * then a whole group fetched by name through a lookup function. An unset value takes its default,
 * while text that is present but malformed or out of range is refused. The lookups are lambdas, so
 * the tests touch no real environment variable.
 */
#include "settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

TEST(NumberSetting, DecimalDigitsWithinTheRange) {
    struct Case {
        const char* text;
        std::optional<long long> value;
    };
    // Null means unset and gives the default 7, whereas an empty string is refused. Both ends of
    // the range count as inside: 300 passes, 301 does not. The twenty nines exceed a long long, so
    // overflow has to end in refusal too.
    const Case cases[] = {
        {nullptr, 7}, {"0", 0},   {"5", 5},     {"300", 300},
        {"301", {}},  {"", {}},   {"-1", {}},   {"+5", {}},
        {"5s", {}},   {" 5", {}}, {"0x10", {}}, {"99999999999999999999", {}},
        {"007", 7},
    };
    for (const auto& c : cases)
        EXPECT_EQ(numberSetting(c.text, 7, 0, 300), c.value) << (c.text ? c.text : "(unset)");
}

TEST(NumberSettings, DefaultsAndTheLineNamingAWrongOne) {
    std::map<std::string, std::string> env;
    // Holds env by reference, so assigning env changes what the next call reads. The returned
    // pointer belongs to the map and dies with that assignment.
    const auto lookup = [&env](const char* name) -> const char* {
        const auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    };
    auto got = numberSettingsFrom(lookup);
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.settings.connect_timeout_s, 5);
    EXPECT_FALSE(got.settings.report_time);
    EXPECT_EQ(got.settings.stale_after_ms, 3000);
    EXPECT_EQ(got.settings.request_rate, 0);
    EXPECT_EQ(got.settings.mqtt_version, 3);
    EXPECT_FALSE(got.settings.persistent_session);
    env = {{"GATEWAY_REPORT_TIME", "1"},
           {"GATEWAY_REQUEST_RATE", "20"},
           {"GATEWAY_PERSISTENT_SESSION", "1"}};
    got = numberSettingsFrom(lookup);
    EXPECT_TRUE(got.settings.report_time);
    EXPECT_EQ(got.settings.request_rate, 20);
    EXPECT_TRUE(got.settings.persistent_session);
    env = {{"GATEWAY_PERSISTENT_SESSION", "0"}};
    EXPECT_FALSE(numberSettingsFrom(lookup).settings.persistent_session);
    for (const char* name : {"GATEWAY_REPORT_TIME", "GATEWAY_PERSISTENT_SESSION"}) {
        env = {{name, "yes"}};
        EXPECT_EQ(numberSettingsFrom(lookup).error,
                  std::string("设置 ") + name + " 无效（应为 0 到 1 的整数）: yes");
    }
}

TEST(NumberSettings, MqttVersionIsThreeOrFive) {
    struct Case {
        const char* text;
        long long version;  // 0: refused
    };
    // 4 is the protocol level of 3.1.1, not a version of its own.
    const Case cases[] = {{nullptr, 3}, {"3", 3}, {"5", 5},   {"4", 0},
                          {"2", 0},     {"6", 0}, {"5.0", 0}, {"", 0}};
    for (const auto& c : cases) {
        const auto got = numberSettingsFrom([&c](const char* name) -> const char* {
            return std::string(name) == "GATEWAY_MQTT_VERSION" ? c.text : nullptr;
        });
        const std::string label = c.text ? c.text : "(unset)";
        if (c.version == 0) {
            // The message appends c.text, so a row with version 0 must have non-null text.
            EXPECT_EQ(got.error,
                      std::string("设置 GATEWAY_MQTT_VERSION 无效（应为 3 或 5）: ") + c.text)
                << label;
        } else {
            EXPECT_EQ(got.error, "") << label;
            EXPECT_EQ(got.settings.mqtt_version, c.version) << label;
        }
    }
}

}  // namespace
