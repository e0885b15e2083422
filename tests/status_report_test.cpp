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
              R"("last_frame_age_ms":42,"reports":7,"requests_refused":0,"serial":"streaming",)"
              R"("stale_tags":0,"state":"online",)"
              R"("version":"1.2.3"})");
    EXPECT_EQ(gateway::serviceStatusLine(s, true),
              "broker tcp://b:1883 connected; serial streaming, last frame 42 ms ago");

    s.online = false;
    s.serial = SerialState::down;
    s.last_frame_age_ms.reset();
    const std::string offline = gateway::statusJson(s);
    EXPECT_NE(offline.find(R"("last_frame_age_ms":null)"), std::string::npos) << offline;
    EXPECT_NE(offline.find(R"("serial":"down","stale_tags":0,"state":"offline")"),
              std::string::npos)
        << offline;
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

// Pings while both threads go on; none once one of them stands still for
// five seconds; again once it goes on. A closed port has no reader to watch.
TEST(ProgressWatchdog, PingsOnlyWhileBothThreadsMakeProgress) {
    gateway::ProgressWatchdog watchdog(1000ms);
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    struct Step {
        std::chrono::milliseconds at;
        unsigned long reader_rounds;
        bool port_open;
        bool worker_pending;
        bool ping;
        bool post_beat;
    };
    const Step steps[] = {
        {0ms, 1, true, false, true, true},       // first round: ping, first beat
        {300ms, 1, true, true, false, false},    // between pings
        {1000ms, 2, true, false, true, true},    // both went on
        {2000ms, 2, true, true, true, false},    // the reader waits on a quiet line: fine for now
        {6000ms, 2, true, false, false, true},   // reader stuck for 5 s: no ping
        {7000ms, 3, true, false, true, true},    // it goes on again
        {8000ms, 4, true, true, true, false},    // the beat of 7 s has not run yet
        {12500ms, 8, true, true, false, false},  // the worker is stuck since 7 s
        {13500ms, 9, true, false, true, true},   // it ran the beat
        {20000ms, 9, false, false, true, true},  // port closed: no reader to watch
    };
    for (const Step& s : steps) {
        const auto step = watchdog.step(s.reader_rounds, s.port_open, s.worker_pending, t0 + s.at);
        EXPECT_EQ(step.ping, s.ping) << s.at.count();
        EXPECT_EQ(step.post_worker_beat, s.post_beat) << s.at.count();
    }
}

}  // namespace
