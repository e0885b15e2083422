#include "event_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "wait_for.h"

namespace {

using namespace std::chrono_literals;

// close waits for the event still running, and once closed no event enters.
TEST(EventGate, CloseWaitsForRunningEventsAndAdmitsNoMore) {
    EventGate gate;
    ASSERT_TRUE(gate.enter());
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        gate.close();
        closed = true;
    });
    ASSERT_TRUE(gwtest::waitFor([&] { return gate.closed(); }, 30s));
    EXPECT_FALSE(gate.enter());
    EXPECT_FALSE(closed);
    gate.leave();
    closer.join();
    EXPECT_TRUE(closed);
    EXPECT_FALSE(gate.enter());
}

}  // namespace
