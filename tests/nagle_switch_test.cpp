#include "nagle_switch.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace {

using Clock = NagleSwitch::Clock;
using std::chrono::microseconds;

// A stretch of messages at a steady rate.
struct Phase {
    int count;
    microseconds interval;
};

struct Outcome {
    bool no_delay_at_end;
    // Messages counted over all phases when the switch last changed its
    // answer (0: it never changed from sending at once).
    int last_change_at;
};

Outcome run(NagleSwitch& nagle, const std::vector<Phase>& phases) {
    Clock::time_point now{};
    bool previous = true;
    Outcome outcome{true, 0};
    int n = 0;
    for (const Phase& phase : phases) {
        for (int i = 0; i < phase.count; ++i) {
            now += phase.interval;
            const bool no_delay = nagle.onMessage(now);
            ++n;
            if (no_delay != previous) outcome.last_change_at = n;
            previous = no_delay;
        }
    }
    outcome.no_delay_at_end = previous;
    return outcome;
}

TEST(NagleSwitch, FollowsTheMessageRateWithHysteresis) {
    struct Case {
        const char* name;
        std::vector<Phase> phases;
        Outcome expected;
    };
    const std::vector<Case> cases = {
        {"few messages send at once", {{400, microseconds(5000)}}, {true, 0}},
        {"1,500/s from the start stays at once", {{600, microseconds(667)}}, {true, 0}},
        // 200 messages within the first 100 ms window: Nagle at the 200th.
        {"3,000/s gathers from the 200th message", {{900, microseconds(333)}}, {false, 200}},
        {"down to 1,500/s keeps gathering",
         {{900, microseconds(333)}, {600, microseconds(667)}},
         {false, 200}},
        // The window begun by the first message at 500/s holds about 50
        // when it finishes: back to sending at once.
        {"down to 500/s sends at once again",
         {{900, microseconds(333)}, {200, microseconds(2000)}},
         {true, 951}},
        {"a 20 ms gap ends the stream at once",
         {{900, microseconds(333)}, {1, microseconds(20000)}},
         {true, 901}},
        {"a 19 ms gap does not",
         {{900, microseconds(333)}, {1, microseconds(19000)}},
         {false, 200}},
    };
    for (const Case& c : cases) {
        NagleSwitch nagle;
        const Outcome got = run(nagle, c.phases);
        EXPECT_EQ(got.no_delay_at_end, c.expected.no_delay_at_end) << c.name;
        EXPECT_EQ(got.last_change_at, c.expected.last_change_at) << c.name;
    }
}

TEST(NagleSwitch, ResetSendsAtOnceAndCountsAfresh) {
    NagleSwitch nagle;
    ASSERT_FALSE(run(nagle, {{300, microseconds(100)}}).no_delay_at_end);
    nagle.reset();
    EXPECT_TRUE(nagle.noDelay());
    // 199 more messages within one window are not yet a stream.
    EXPECT_TRUE(run(nagle, {{199, microseconds(100)}}).no_delay_at_end);
}

// The socket helpers on a real loopback connection: the connecting socket is
// found by its peer port (the accepted one's peer is an ephemeral port), the
// option is set both ways, and a descriptor that is no socket is skipped.
TEST(NagleSwitch, SocketHelpersFindAndSetTheConnectedSocket) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int port = ntohs(address.sin_port);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const int accepted = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);

    EXPECT_EQ(socketsConnectedToPort(port), std::vector<int>{client});
    auto noDelayOf = [](int fd) {
        int value = -1;
        socklen_t size = sizeof value;
        ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &size);
        return value != 0;
    };
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    EXPECT_EQ(setNoDelay({client, pipe_fds[0]}, true), 1);
    EXPECT_TRUE(noDelayOf(client));
    EXPECT_EQ(setNoDelay({client}, false), 1);
    EXPECT_FALSE(noDelayOf(client));
    for (const int fd : {pipe_fds[0], pipe_fds[1], accepted, client, listener}) ::close(fd);
}

}  // namespace
