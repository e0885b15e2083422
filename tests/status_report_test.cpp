// The status message's pure parts: the serial state, the JSON text, the
// service manager's line, and when the status is sent again.
#include "status_report.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using gateway::SerialState;

TEST(SerialStateOf, OpenPortAndFrameAge) {
    struct Case {
        bool open;
        std::optional<std::chrono::milliseconds> age;
        SerialState expected;
    };
    const Case cases[] = {
        {true, 0ms, SerialState::streaming}, {true, 4999ms, SerialState::streaming},
        {true, 5000ms, SerialState::silent}, {true, std::nullopt, SerialState::silent},
        {false, 10ms, SerialState::down},    {false, std::nullopt, SerialState::down},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gateway::serialStateOf(c.open, c.age), c.expected)
            << c.open << " " << (c.age ? c.age->count() : -1);
    }
}

TEST(StatusJson, ExactTextWithAndWithoutAFrame) {
    gateway::StatusSnapshot s;
    s.serial = SerialState::streaming;
    s.frames = 1200;
    s.frames_bad_check = 3;
    s.reports = 7;
    s.bindings = 2;
    s.last_frame_age_ms = 42;
    s.version = "1.2.3";
    s.broker = "tcp://b:1883";
    EXPECT_EQ(gateway::statusJson(s),
              R"({"bindings":2,"broker":"tcp://b:1883","frames":1200,"frames_bad_check":3,)"
              R"("last_frame_age_ms":42,"reports":7,"serial":"streaming","state":"online",)"
              R"("version":"1.2.3"})");
    EXPECT_EQ(gateway::serviceStatusLine(s, true),
              "broker tcp://b:1883 connected; serial streaming, last frame 42 ms ago");

    s.online = false;
    s.serial = SerialState::down;
    s.last_frame_age_ms.reset();
    const std::string offline = gateway::statusJson(s);
    EXPECT_NE(offline.find(R"("last_frame_age_ms":null)"), std::string::npos) << offline;
    EXPECT_NE(offline.find(R"("serial":"down","state":"offline")"), std::string::npos) << offline;
    EXPECT_EQ(gateway::serviceStatusLine(s, false),
              "broker tcp://b:1883 not connected; serial down, no frame yet");
}

TEST(StatusSchedule, FirstTimeOnEveryChangeAndEveryPeriod) {
    gateway::StatusSchedule schedule;
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    struct Step {
        std::chrono::milliseconds at;
        bool connected;
        SerialState serial;
        bool due;
    };
    const Step steps[] = {
        {0ms, true, SerialState::silent, true},       // the first status
        {300ms, true, SerialState::silent, false},    // nothing changed
        {600ms, true, SerialState::streaming, true},  // serial changed
        {29000ms, true, SerialState::streaming, false},
        {30600ms, true, SerialState::streaming, true},   // the period
        {31000ms, false, SerialState::streaming, true},  // the broker went
        {31300ms, true, SerialState::streaming, true},   // and came back
        {40000ms, true, SerialState::down, true},
        {40300ms, true, SerialState::down, false},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(schedule.due(s.connected, s.serial, t0 + s.at), s.due) << s.at.count();
    }
}

}  // namespace
