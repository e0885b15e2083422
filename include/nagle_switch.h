// How the broker socket sends: each segment at once (TCP_NODELAY) while
// messages are few, gathered by Nagle's algorithm while they stream.
//
// For every QoS 1 message it receives, the MQTT library runs the message
// callback and then writes the PUBACK on its receive thread, while the answer
// the callback published is written later by its send thread, so the PUBACK
// normally leaves first. With Nagle's algorithm the answer then waits in the
// kernel until the broker acknowledges the PUBACK: milliseconds when messages
// are few. While messages stream, the next one carries that acknowledgement
// within the gap between two messages (at most half a millisecond at
// 2,000/s), and sending every segment at once only multiplies the segments
// this process and the broker handle.
//
// The MQTT library gives no access to its socket and never sets the option
// itself, so the socket is found among the process's descriptors.
#pragma once

#include <chrono>
#include <vector>

// The descriptors of this process's connected TCP sockets whose peer port is
// `peer_port`, found in /proc/self/fd.
std::vector<int> socketsConnectedToPort(int peer_port);

// Sets TCP_NODELAY to `no_delay` on each descriptor; returns on how many it
// was set (a descriptor that is no TCP socket any more is left alone).
// Switching it on sends what Nagle's algorithm holds at once.
int setNoDelay(const std::vector<int>& sockets, bool no_delay);

// Decides from the arrival times of incoming messages whether the socket
// should send at once. Messages are counted in windows of kWindow: reaching
// kBusyMessages in one window switches to Nagle's algorithm at once; a
// finished window with fewer than kQuietMessages switches back, and so does a
// gap of kGap between two messages (the stream has stopped, and the next
// answer would wait for a delayed acknowledgement).
//
// Threads: not thread-safe; its owner calls it from one thread at a time.
class NagleSwitch {
  public:
    using Clock = std::chrono::steady_clock;

    static constexpr Clock::duration kWindow = std::chrono::milliseconds(100);
    static constexpr int kBusyMessages = 200;   // 2,000 messages/s
    static constexpr int kQuietMessages = 100;  // 1,000 messages/s
    static constexpr Clock::duration kGap = std::chrono::milliseconds(20);

    // Counts one message arriving at `now`; true when the socket should now
    // send at once.
    bool onMessage(Clock::time_point now);
    // A new connection: send at once, nothing counted.
    void reset();
    bool noDelay() const { return no_delay_; }

  private:
    bool started_ = false;
    bool no_delay_ = true;
    Clock::time_point window_start_{};
    Clock::time_point last_message_{};
    int window_messages_ = 0;
};
