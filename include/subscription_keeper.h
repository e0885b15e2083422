// The MQTT client's subscriptions kept at the broker: every filter asked for
// stays wanted (with its callback in the dispatch table) until unsubscribe,
// and every new session asks the broker again for all of them. The
// SubscribeQueue decides what goes in which packet and what a refusal or a
// dropped connection means for a filter; this module sends its packets on
// the current connection, one at a time, reads the broker's answers, writes
// the lines about them and asks for the retries.
//
// Subscribing while not connected keeps the filter for the next session
// (with one error line); unsubscribing while not connected forgets it. A
// filter the library refuses alone is no longer wanted and leaves the
// dispatch table too.
//
// What it needs of the connection comes in: the connection state (read
// only), the dispatch table, and a Link of three functions (send one
// SUBSCRIBE on the current client, send one UNSUBSCRIBE, have retry called at
// a time).
//
// Threads: any thread: subscribe, keepSubscribed, unsubscribe; the library's
// threads, inside the controller's events: sessionOpened, renew,
// sessionEnded, answered; disconnect's thread: sessionEnded; the
// reconnector's thread: retry. Lock order: queue_mutex_ alone (the connection
// state is read under it, lock-free); the Link's functions, the dispatch
// table and the lines are called without it.
#pragma once

#include <mqtt/token.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connection_state.h"
#include "dispatch_table.h"
#include "subscribe_queue.h"

class SubscriptionKeeper {
  public:
    using Time = SubscribeQueue::Time;

    // Filter bytes per SUBSCRIBE packet. Brokers limit packet sizes; a
    // renewal of many long filters in one packet got the client dropped at
    // every reconnection.
    static constexpr std::size_t kMaxSubscribeBytes = 64 * 1024;
    // Connections ended in a row before the answer to a filter's SUBSCRIBE,
    // after which the filter is given up for a while.
    static constexpr int kMaxSubscribeDrops = 3;

    // The connection's side: each function is called without a lock of the
    // keeper held.
    struct Link {
        // Sends one SUBSCRIBE packet on the current client, with
        // contextOf(packet) as the token's user context; the broker's answer
        // goes to answered(answerOf(token, ...)). Throws mqtt::exception when
        // the library does not take it.
        std::function<void(const SubscribeQueue::Packet&)> subscribe;
        // Sends one UNSUBSCRIBE; throws mqtt::exception.
        std::function<void(const std::string&)> unsubscribe;
        // retry() is to run at this time (the reconnector's thread).
        std::function<void(Time)> wake_at;
    };

    // What became of one SUBSCRIBE packet: the broker's answer, or the
    // library ending it without one.
    struct Answer {
        std::uint64_t seq = 0;
        std::vector<std::string> filters;
        bool success = false;
        std::vector<bool> granted;      // success: per filter
        bool connection_ended = false;  // no success: the connection went down
    };
    // The user context that names `packet` in its token, and the answer a
    // token carries.
    static void* contextOf(const SubscribeQueue::Packet& packet);
    static Answer answerOf(const mqtt::token& token, bool success);

    SubscriptionKeeper(const ConnectionState& state, DispatchTable& dispatch, Link link);

    // `subscriber` hears every message on `topics` from now on; the broker
    // is asked at once when connected, else at the next session.
    void subscribe(const std::vector<std::string>& topics, int qos,
                   std::shared_ptr<const DispatchTable::Subscriber> subscriber);
    // `topic` is one of the client's own filters: never given up.
    void keepSubscribed(const std::string& topic);
    void unsubscribe(const std::string& topic);

    // What a new session holds for the subscriptions.
    struct Renewal {
        std::vector<std::string> given_up;  // each gets a line
        std::optional<Time> retry;
    };
    // A new session, before the connection state says connected: every
    // wanted filter is queued again.
    Renewal sessionOpened();
    // Once the connection state says connected: the lines of the filters
    // given up, and the first packet.
    void renew(const Renewal& renewal);
    // The session ended; `lost`: by a lost connection (the packet awaiting
    // its answer is blamed), else by disconnect.
    void sessionEnded(bool lost);
    void answered(const Answer& answer);
    // Queues the retries now due and sends; returns when the next is due.
    std::optional<Time> retry();

  private:
    // Sends queued SUBSCRIBE packets while the queue has one to send.
    void sendPackets();

    const ConnectionState& state_;
    DispatchTable& dispatch_;
    const Link link_;

    SubscribeQueue queue_{kMaxSubscribeBytes, kMaxSubscribeDrops};
    std::mutex queue_mutex_;  // guards queue_
};
