// Which wanted filters go in which SUBSCRIBE packet, and what becomes of a
// filter the broker refuses or drops the connection for.
//
// Every filter the client wants stays here until unwant, whatever became of
// its requests, and each new session (connected event; a clean session has
// forgotten them) queues all of them again. Packets leave one at a time,
// each after the broker answered the one before, with at most
// max_packet_bytes of filters, so that a connection that ends before an
// answer is blamed on the filters of exactly one packet. A blamed filter
// goes alone the next time, so that its packet mates are cleared by their
// own answer. A filter blamed max_drops times in a row and never granted
// before is given up for kGiveUpPause (one filter the broker drops the
// client for cannot keep the client off the broker), then asked for again;
// a filter marked own (the client's own topics, chosen by its operator) is
// never given up: it keeps going alone, with the reconnection back-off. A
// filter the broker refused (or never answered) is asked for again while
// connected, after a back-off from kFirstRetry doubling to kLastRetry, until
// granted or no longer wanted. Wanting a filter again (a device binding
// again) clears what was held against it.
//
// A drop is blamed only on a packet sent less than kBlameWindow before it: a
// broker that drops the client for a filter does so as soon as it reads the
// SUBSCRIBE. A drop with no packet awaiting its answer shows the drops have
// another cause (another client taking the client id over, a flaky link),
// and clears every count.
//
// A pure class over given times: no library, no thread, not thread-safe; its
// owner guards it with one mutex and calls the library outside it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

class SubscribeQueue {
  public:
    using Time = std::chrono::steady_clock::time_point;
    static constexpr std::chrono::minutes kGiveUpPause{10};
    static constexpr std::chrono::seconds kFirstRetry{1};
    static constexpr std::chrono::seconds kLastRetry{60};
    static constexpr std::chrono::seconds kBlameWindow{2};

    struct Packet {
        std::uint64_t seq = 0;
        std::vector<std::string> filters;
        std::vector<int> qos;
    };
    // What a new session found: the filters given up now (each deserves a line).
    struct Renewal {
        std::vector<std::string> given_up;
    };

    SubscribeQueue(std::size_t max_packet_bytes, int max_drops);

    // The client wants the broker to hold `filter`; queued at once when a
    // session is open.
    void want(const std::string& filter, int qos, Time now);
    // `filter` is one of the client's own: never given up.
    void markOwn(const std::string& filter) { own_.insert(filter); }
    void unwant(const std::string& filter);
    bool wanted(const std::string& filter) const { return filters_.count(filter) != 0; }

    // A new session: every wanted filter is queued again, after giving up
    // the ones blamed too often.
    Renewal sessionOpened(Time now);
    // The session ended at `now`. When the connection was lost (`blame`), the
    // packet awaiting its answer counts a drop against each of its filters.
    void sessionEnded(bool blame, Time now);

    // The next packet to send, taken off the queue and awaiting its answer
    // from now on; none while one awaits its answer or no session is open.
    std::optional<Packet> take(Time now);
    // The library did not take packet `seq`. `refused`: for what it holds
    // (else for want of a connection: the next session asks again). Refused,
    // a packet of several filters is tried again one filter a packet; a
    // filter refused alone is no longer wanted, and is returned.
    std::vector<std::string> notSent(std::uint64_t seq, bool refused);
    // The broker answered packet `seq`; `granted[i]` for its i-th filter. False
    // when `seq` is not the packet awaited (its session ended).
    bool answered(std::uint64_t seq, const std::vector<bool>& granted, Time now);
    // The library ended packet `seq` without an answer. `connection_ended`:
    // the connection went down (the session's end blames it). False when `seq`
    // is not the packet awaited.
    bool failed(std::uint64_t seq, bool connection_ended, Time now);
    // Queues the filters whose retry time has come; returns the next retry
    // time still ahead, if any.
    std::optional<Time> due(Time now);

  private:
    struct Filter {
        int qos = 0;
        bool granted = false;          // the broker granted it once: never given up
        bool alone = false;            // goes in a packet of its own
        bool queued = false;           // in queue_ or in the packet awaiting its answer
        bool again = false;            // wanted anew while its packet awaits the answer
        int drops = 0;                 // connections ended in a row before its answer
        int refusals = 0;              // refusals in a row, for the retry back-off
        std::optional<Time> retry_at;  // not asked for before this
    };

    void enqueue(const std::string& name, Filter& filter, Time now);
    void retryLater(Filter& filter, Time now);

    const std::size_t max_packet_bytes_;
    const int max_drops_;
    std::map<std::string, Filter> filters_;  // in name order: a renewal is repeatable
    std::unordered_set<std::string> own_;
    std::deque<std::string> queue_;
    Packet in_flight_;
    Time in_flight_sent_{};
    std::uint64_t last_seq_ = 0;
    bool open_ = false;
};
