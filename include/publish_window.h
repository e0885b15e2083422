// Which messages the MQTT client may hand to the library, and when.
//
// QoS 1 and 2 messages not yet acknowledged by the broker are kept to
// max_in_flight: the library looks through all its unacknowledged messages
// for every message it sends, so its cost per message grows with their
// number, and an overload of tens of thousands of reports made every later
// one slow for as long again. Messages beyond the window wait here, in the
// order offered, up to max_waiting; a QoS 0 message behind waiting ones waits
// too, so messages leave in the order they were offered. Waiting messages are
// dropped when the connection is lost: a position sent seconds late, after
// the reconnection, is a wrong position. A message offered with a key
// replaces a waiting one of the same key in its place: the newer report of a
// tag answers every device that reads its topic, so a flood of requests
// holds at most one waiting report per key, and nothing a device needs is
// lost.
//
// Threads: none of its own and not thread-safe; the owner guards it with one
// mutex and calls the library outside it.
#pragma once

#include <mqtt/message.h>

#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>

class PublishWindow {
  public:
    enum class Offer {
        kSendNow,  // it is ready: takeNext() returns it after those before it
        kWait,     // it waits for a place in flight
        kRefuse,   // max_waiting messages already wait
    };

    PublishWindow(int max_in_flight, std::size_t max_waiting);

    // `key`: empty, or what makes a newer message replace a waiting one.
    Offer offer(mqtt::message_ptr msg, const std::string& key = {});
    // The oldest message that may go to the library now, or null; a QoS 1 or
    // 2 one holds a place in flight from its offer or release on. Taken one
    // at a time, so that a connection lost meanwhile drops all the rest.
    mqtt::message_ptr takeNext();
    bool hasReady() const { return ready_ > 0; }
    // The broker acknowledged a QoS 1 or 2 message, or the library refused
    // one: its place is free. True when a waiting message became ready.
    bool acknowledged();
    // Drops every message not yet taken; returns how many. Whether the
    // client is connected is its owner's to know: it offers nothing while not.
    std::size_t connectionLost();
    // A new session: nothing of the old one is in flight any more, and
    // waiting messages may go. True when a message became ready.
    bool newSession();

    int inFlight() const { return in_flight_; }
    std::size_t waiting() const { return queue_.size() - ready_; }

  private:
    // Moves waiting messages to ready while there is room; true when any moved.
    bool release();

    const int max_in_flight_;
    const std::size_t max_waiting_;
    // Offered and not yet taken: the first ready_ may go, the rest wait.
    std::deque<mqtt::message_ptr> queue_;
    // The waiting messages with a key, by key (deque elements keep their
    // place while others are added or taken at the ends).
    std::unordered_map<std::string, mqtt::message_ptr*> waiting_by_key_;
    // The key of each waiting message, oldest first, "" for none.
    std::deque<std::string> waiting_keys_;
    std::size_t ready_ = 0;
    int in_flight_ = 0;
};
