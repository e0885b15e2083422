/*
 * Takes one ConnectionState from its initial state through connected to lost, with a second thread
 * reporting the connection while the test waits for it.
 */
#include "connection_state.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(ConnectionState, ConnectedLostAndTheWaitBetween) {
    ConnectionState state;
    EXPECT_FALSE(state.isConnected());
    EXPECT_EQ(state.server(), "");
    // Nothing has connected yet, so the wait runs out and returns false.
    EXPECT_FALSE(state.waitConnected(1ms));
    std::thread connector([&] { state.connected("tcp://b:1883"); });
    EXPECT_TRUE(state.waitConnected(30s));
    connector.join();
    EXPECT_EQ(state.server(), "tcp://b:1883");
    state.lost();
    EXPECT_FALSE(state.isConnected());
    EXPECT_EQ(state.server(), "");
}

}  // namespace
