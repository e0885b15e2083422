/*
 * Steps a SerialLinkSupervisor through tables of times and reader states, with no serial device or
 * real waiting. Each case starts with a new supervisor and feeds it its steps in order, since what
 * one step gives depends on those before it. The test plays the owner's part: it calls opened()
 * when a try is marked as found.
 */
#include "serial_link_supervisor.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Action = SerialLinkSupervisor::Action;

// One step at a time in seconds: whether the reader has ended, whether a
// try that the step asks for finds the device, and the action expected.
struct Step {
    double at;
    bool ended;
    Action action;
    bool found = false;
};

TEST(SerialLinkSupervisor, Table) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"a link that streams is left alone",
         {{0, false, Action::kNone}, {100, false, Action::kNone}}},
        {"an ended reader closes at once, then tries every 3 s until the device is back",
         {{0, false, Action::kNone},
          {1, true, Action::kClose},
          {2, true, Action::kNone},
          {3.9, true, Action::kNone},
          {4, true, Action::kTryOpen},
          {6.9, true, Action::kNone},
          {7, true, Action::kTryOpen, true},
          {8, false, Action::kNone},
          {20, true, Action::kClose},
          {23, true, Action::kTryOpen, true}}},
        {"a late step tries at once and counts the next try from then",
         {{0, true, Action::kClose},
          {50, true, Action::kTryOpen},
          {52, true, Action::kNone},
          {53, true, Action::kTryOpen}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SerialLinkSupervisor link;
        for (const Step& s : c.steps) {
            SCOPED_TRACE(s.at);
            // The clock counts in whole ticks, so seconds held in a double need an explicit cast,
            // which truncates.
            const auto at = SerialLinkSupervisor::Time{} +
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(s.at));
            EXPECT_EQ(link.step(s.ended, at), s.action);
            // A try that finds nothing is not reported, so after the one at 4 s the next is due at
            // 7 s.
            if (s.action == Action::kTryOpen && s.found) link.opened();
            // After a close, found is false and the link must be down; after a try, it is up just
            // when the device was found.
            EXPECT_EQ(link.up(), s.action == Action::kNone ? link.up() : s.found);
        }
    }
}

}  // namespace
