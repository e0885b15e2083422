// One MQTT client connection to one broker: connecting, connection state,
// subscriptions with one callback per topic filter, publishing, and the
// dispatch of every incoming message to each matching filter's callback.
#pragma once

#include <mqtt/async_client.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "publish_window.h"

// How to secure one broker connection, used when the broker address has the
// ssl:// or mqtts:// scheme: the broker's certificate is checked against
// ca_file (empty: the system's trust store) and its host name against the
// address; cert_file (with key_file, or holding the key itself) is the
// client's own certificate, sent when the broker asks for one.
struct MqttTlsSettings {
    std::string ca_file;
    std::string cert_file;
    std::string key_file;
};

// True when the broker address setting (one address or a list, see
// brokerAddressList) has an address of a scheme the library connects to with
// TLS (ssl://, mqtts://).
bool brokerAddressUsesTls(const std::string& broker_address);

// The broker addresses of a broker address setting: one URI, or several
// separated by commas ("tcp://a:1883,tcp://b:1883"), each without the blanks
// around it, in their order. Empty when an entry is empty ("a,,b", "a,").
std::vector<std::string> brokerAddressList(const std::string& text);

// The wait before reconnection attempt `attempt` (0: the first after a
// connection was lost): a back-off that doubles from 1 s to at most 4 s, of
// which a random part is taken, from half to all of it. `unit` is the random
// draw, from 0 up to 1. The random part spreads the reconnections of many
// gateways that lost the same broker at the same moment; the cap keeps every
// one of them back within about 4 s of the broker's return.
std::chrono::milliseconds reconnectDelay(int attempt, double unit);

// Subscriptions: every filter asked for with subscribe stays in one table
// until unsubscribe removes it, whatever became of the request (not
// connected, refused by the library, connection ended before the broker's
// acknowledgement), and every connected event asks the broker again for all
// of them. SUBSCRIBE packets leave one at a time, each after the broker
// acknowledged the one before, and carry at most kMaxSubscribeBytes of
// filters, so that a connection that ends before an acknowledgement is
// blamed on the filters of exactly one packet. A filter blamed
// kMaxSubscribeDrops times in a row, and never acknowledged by the broker
// before, is dropped with an error line: one
// filter the broker refuses cannot keep the client off the broker for good.
// A blamed filter is sent alone the next time, so that its packet mates are
// cleared by their own acknowledgement.
//
// Incoming messages: a payload over kMaxPayloadBytes is refused with one
// error line before any callback sees it. A retained message (one the broker
// sends because of a new subscription) whose payload equals the last
// retained one handled on its topic is not handled again: a renewal does not
// replay what was handled already.
//
// Threads:
// - main / any application thread: construction, connect, disconnect,
//   waitConnected, subscribe, unsubscribe, publish, destruction. The two event
//   callback setters are called before connect.
// - MQTT library callback thread: the connected and connection-lost events and
//   message dispatch, and so every topic callback. A topic callback runs while
//   callbacks_mutex_ is held: it may call publish, but never subscribe or
//   unsubscribe of the same controller (hand those to another thread).
// - publish may be called from any thread, callbacks included. It offers the
//   message to the publish window (publish_window.h). The library's
//   receiving thread, the one that runs the message, acknowledgement and
//   connection events, is the one thread that calls the library's publish:
//   at the end of each of its events (runEvent) it hands on, in order, what
//   the window lets go, so a report made by a topic callback leaves from the
//   thread that received its request. A message offered on any other thread
//   rings the doorbell: an UNSUBSCRIBE of a filter never subscribed, whose
//   acknowledgement is an event of that thread. Once the event gate is
//   closed no event runs any more, and disconnect, on the stopping thread,
//   hands on what is left. Messages still waiting when the connection is
//   lost are dropped, with one line giving their number.
// - The broker's answers to SUBSCRIBE packets arrive on a library thread
//   (SubscribeListener), which sends the next packet from there.
// - reconnection thread: after a lost connection (when connect was asked for
//   automatic reconnection) it waits reconnectDelay and connects again through
//   the broker list, in order, until one accepts; the library's own
//   automatic reconnection (fixed intervals, the same for every gateway) is
//   not used.
// Lock order: the library's own locks, then callbacks_mutex_, then
// window_mutex_; no lock of ours is held across the library's publish.
// The controller must not be destroyed from inside one of its own callbacks.
class MqttController {
  public:
    using MessageCallback = std::function<void(const std::string&, const std::string&)>;
    using ConnectionSuccessCallback = std::function<void()>;
    using ConnectionLostCallback = std::function<void(const std::string&)>;

    // `broker_address` is one broker URI or a comma-separated list of them
    // (brokerAddressList), tried in order at every connection. Throws
    // mqtt::exception when an entry cannot be used.
    MqttController(const std::string& broker_address, const std::string& client_id);
    ~MqttController();
    MqttController(const MqttController&) = delete;
    MqttController& operator=(const MqttController&) = delete;

    // The certificates for a TLS broker address; set before connect. A
    // plain address ignores them.
    void setTlsSettings(const MqttTlsSettings& tls);
    // Blocks until the broker accepted or refused the connection. True when
    // connected or already connected. On a TLS address a broker certificate
    // that does not verify refuses the connection. The connection flag
    // follows the connected event, which may come after this returns: see
    // waitConnected.
    bool connect(const std::string& username, const std::string& password,
                 bool automatic_reconnect);
    void disconnect();
    bool isConnected() const;
    // Waits until the connected event has set the connection flag, or the
    // timeout passes; returns the flag.
    bool waitConnected(std::chrono::milliseconds timeout);
    // The URI of the broker of the current connection, as the library reports
    // it (with a list: the entry it connected to); empty while not connected.
    std::string connectedServer() const;

    void setOnConnectSuccessCallback(ConnectionSuccessCallback cb);
    void setOnConnectionLostCallback(ConnectionLostCallback cb);
    // While connect waits for the broker, `give_up` is asked every 100 ms;
    // once it returns true, connect stops waiting and returns false without
    // a line (the process is ending). Set before connect.
    void setConnectGiveUp(std::function<bool()> give_up);
    // The message the broker publishes for this client when its connection
    // ends without a disconnect (a killed process, a pulled cable). Set
    // before connect; it goes with every connection after that.
    void setWill(const std::string& topic, const std::string& payload, int qos, bool retained);
    // Closes the event gate: from now on no connection event and no message
    // reaches this controller's callbacks; waits for those still running.
    // Called once the process is ending, before it disconnects and exits,
    // so that the library's threads deliver into nothing that exit tears
    // down. Not from inside a callback.
    void closeEventGate();

    void subscribe(const std::string& topic, int qos, MessageCallback callback);
    void subscribe(const std::vector<std::string>& topics, int qos, MessageCallback callback);
    void unsubscribe(const std::string& topic);
    void publish(const std::string& topic, const std::string& payload, int qos, bool retained);

    // The publish window (see PublishWindow): a few hundred in flight keep
    // the link busy on any broker. A publish beyond the waiting messages
    // fails with the usual publish error line.
    static constexpr int kMaxMessagesInFlight = 256;
    static constexpr std::size_t kMaxWaitingMessages = 20000;
    // Filter bytes per SUBSCRIBE packet (each filter counts with its length
    // field and QoS byte). Brokers limit packet sizes; a renewal of many long
    // filters in one packet got the client dropped at every reconnection.
    static constexpr std::size_t kMaxSubscribeBytes = 64 * 1024;
    // Connections ended in a row before the acknowledgement of a filter's
    // SUBSCRIBE, after which the filter is dropped.
    static constexpr int kMaxSubscribeDrops = 3;
    // The largest payload handed to a callback. The gateway's messages are
    // a few hundred bytes; parsing a payload of megabytes costs tens of times
    // its size in memory.
    static constexpr std::size_t kMaxPayloadBytes = 64 * 1024;

  private:
    // Receives the library's events and hands them to the controller. Each
    // event first enters the controller's event gate; once the controller is
    // being destroyed, events are dropped without touching it.
    class CallbackHandler : public virtual mqtt::callback {
      public:
        explicit CallbackHandler(MqttController& controller);
        ~CallbackHandler() override = default;

      private:
        void connected(const std::string& cause) override;
        void connection_lost(const std::string& cause) override;
        void message_arrived(mqtt::const_message_ptr msg) override;
        void delivery_complete(mqtt::delivery_token_ptr token) override;

        MqttController& controller_;
    };

    // Told by the library, on its callback thread, which broker a connection
    // attempt reached; called before the connected event of that connection.
    class ConnectListener : public virtual mqtt::iaction_listener {
      public:
        explicit ConnectListener(MqttController& controller) : controller_(controller) {}

      private:
        void on_success(const mqtt::token& tok) override;
        void on_failure(const mqtt::token& tok) override;

        MqttController& controller_;
    };

    // The broker's answer to one SUBSCRIBE packet, on a library thread; the
    // packet is named by the sequence number in the token's user context.
    // Each filter the broker refused, or all of them when the connection
    // ended before its answer, gets an error line.
    class SubscribeListener : public virtual mqtt::iaction_listener {
      public:
        explicit SubscribeListener(MqttController& controller);

      private:
        void on_success(const mqtt::token& token) override;
        void on_failure(const mqtt::token& token) override;

        MqttController& controller_;
    };

    // The broker's answer to the doorbell, on the library's receiving thread.
    class DoorbellListener : public virtual mqtt::iaction_listener {
      public:
        explicit DoorbellListener(MqttController& controller) : controller_(controller) {}

      private:
        void on_success(const mqtt::token& token) override;
        void on_failure(const mqtt::token& token) override;

        MqttController& controller_;
    };

    // One SUBSCRIBE packet's filters with their QoS.
    struct SubscribePacket {
        std::vector<std::string> filters;
        std::vector<int> qos;
    };
    struct Subscription {
        MessageCallback callback;
        int qos = 0;
        // The broker acknowledged it once: it is never given up.
        bool confirmed = false;
    };

    // Counts a library event in flight for the destructor; false once the
    // gate is closed, and the event must then do nothing.
    bool enterEvent();
    void leaveEvent();
    // Runs one event's body inside the gate, catching everything it throws.
    void runEvent(const char* failure_text, const std::function<void()>& body);

    void onConnected();
    // Sets TCP_NODELAY on the new connection's socket (broker_socket.h).
    void sendAtOnce();
    void onConnectionLost(const std::string& cause);
    // Counts connections lost soon after their confirmation and warns once
    // per streak (a second client with the same id takes the connection
    // over); called from onConnectionLost.
    void noteConnectionEnd(std::chrono::steady_clock::time_point now);
    // The reconnection thread's loop.
    void reconnectLoop();
    // One connection attempt with the stored options; true when the broker
    // accepted it.
    bool attemptConnection();
    // Connects to the first broker of the list that accepts; `failed` hears
    // of each that did not. Gives up, returning false, when `give_up` (may
    // be empty) says so while an attempt is waited for.
    bool connectInOrder(mqtt::connect_options options,
                        const std::function<void(const mqtt::exception&)>& failed,
                        const std::function<bool()>& give_up);
    void dispatch(const mqtt::const_message_ptr& msg);
    // A QoS 1 or 2 message was acknowledged: one place in flight is free.
    void onDeliveryComplete();
    // Hands the messages the window lets go to the library, in order: at the
    // end of every library event, and on the stopping thread once the event
    // gate is closed.
    void sendReadyMessages();
    // Asks the library's receiving thread for an event (the doorbell's
    // UNSUBSCRIBE), unless one is asked for already.
    void ringDoorbell();
    // The doorbell's acknowledgement (or failure), on the library's thread.
    void answerDoorbell();
    bool eventGateClosed();
    // Asks the broker again for every filter of the table, with its QoS, at
    // each connected event (clean session: the broker forgot them), after
    // dropping the filters blamed for too many lost connections. Runs on the
    // library's callback thread and waits for nothing.
    void renewSubscriptions();
    // Under subscribe_queue_mutex_: takes the next packet off the queue, as
    // many filters as fit in kMaxSubscribeBytes; a filter with a drop against
    // it goes alone. Filters queued while a packet awaits its acknowledgement
    // leave together in the next one.
    SubscribePacket takeSubscribePacket();
    // Sends the next queued packet when none awaits its acknowledgement and
    // the client is connected. Any thread; takes no lock of ours across the
    // library call.
    void sendNextSubscribePacket();
    // The broker acknowledged packet `seq` (or the library ended it with
    // `failure_code`, 0 for none). False when the packet is not the one the
    // session awaits (its session ended, by disconnect or a lost connection).
    bool onSubscribeAnswered(std::uint64_t seq, int failure_code);
    // The session ended: the queue was for it. When the connection was lost
    // (`blame`), the packet awaiting its acknowledgement counts a drop against
    // each of its filters.
    void endSubscribeSession(bool blame);
    // Removes a filter from the queue and from the drop counts.
    void forgetQueuedFilter(const std::string& topic);
    mqtt::connect_options buildConnectOptions(const std::string& username,
                                              const std::string& password,
                                              bool automatic_reconnect) const;

    static bool topic_matches_sub(const std::string& sub, const std::string& topic);

    std::unique_ptr<mqtt::async_client> client_;
    // The broker address setting as given, and every entry of the broker list; set_servers gets
    // them when there are several.
    std::string broker_address_;
    std::vector<std::string> broker_addresses_;
    CallbackHandler callback_handler_;
    ConnectListener connect_listener_;
    std::atomic<bool> is_connected_{false};
    // Every filter the client wants, with its callback and QoS, and per
    // topic the payload of the last retained message handled there.
    std::unordered_map<std::string, Subscription> subscriptions_;
    std::unordered_map<std::string, std::string> retained_handled_;
    std::mutex callbacks_mutex_;  // guards subscriptions_ and retained_handled_
    ConnectionSuccessCallback on_connect_success_cb_;
    ConnectionLostCallback on_connection_lost_cb_;
    std::function<bool()> connect_give_up_;
    // Set by setWill before connect, read by connect.
    std::unique_ptr<mqtt::will_options> will_;

    // The filters still to send on this connection (with their QoS), the
    // packet sent and not yet acknowledged (by sequence number, 0: none), and
    // the suspects: drops counted against filters since their last
    // acknowledgement (0 for a filter of a packet the library refused). Never
    // held across a library call or together with callbacks_mutex_.
    std::deque<std::pair<std::string, int>> subscribe_queue_;
    SubscribePacket subscribe_in_flight_;
    std::uint64_t subscribe_in_flight_seq_ = 0;
    std::uint64_t subscribe_last_seq_ = 0;
    std::unordered_map<std::string, int> subscribe_drops_;
    std::mutex subscribe_queue_mutex_;  // guards the five above
    SubscribeListener subscribe_listener_;

    // Wakes waitConnected when the connected event sets is_connected_.
    std::mutex connected_mutex_;
    std::condition_variable connected_cv_;

    // The library keeps only a plain pointer to callback_handler_; the
    // destructor closes this gate and waits for running events before the
    // client and the handler go.
    std::mutex events_mutex_;  // guards events_closed_ and events_in_flight_
    std::condition_variable events_cv_;
    bool events_closed_ = false;
    int events_in_flight_ = 0;

    // The broker the current connection reached; set by the connect listener,
    // cleared when the connection ends.
    std::string connected_server_;
    mutable std::mutex connected_server_mutex_;  // guards connected_server_

    // Reconnection: the options of the last connect, whether the controller
    // should be connected (connect with automatic reconnection until
    // disconnect), a lost connection waiting for the thread, an attempt under
    // way, the back-off step, and the thread's stop.
    mqtt::connect_options reconnect_options_;
    bool keep_connected_ = false;
    bool reconnect_due_ = false;
    bool attempt_running_ = false;
    int reconnect_attempt_ = 0;
    bool stop_reconnect_ = false;
    std::minstd_rand reconnect_random_;
    std::mutex reconnect_mutex_;  // guards the seven above
    std::condition_variable reconnect_cv_;
    std::thread reconnect_thread_;
    // Connections lost within kShortConnection of their confirmation, in a
    // row, and whether this streak was warned about. Library callback thread
    // only.
    std::chrono::steady_clock::time_point connected_at_{};
    int short_connections_ = 0;
    bool short_connections_warned_ = false;

    // Set before connect, read by connect.
    MqttTlsSettings tls_;

    // The publish window, and whether a thread is handing its messages to
    // the library; disconnect waits on window_drained_cv_ until none is
    // ready and none is being handed on.
    PublishWindow window_{kMaxMessagesInFlight, kMaxWaitingMessages};
    bool sending_ = false;
    // Messages dropped because the library had already seen the connection
    // end; the connection-lost event reports them.
    std::size_t dropped_before_lost_event_ = 0;
    std::mutex window_mutex_;  // guards window_ and the two fields above
    std::condition_variable window_drained_cv_;
    // A doorbell UNSUBSCRIBE awaits its answer.
    std::atomic<bool> doorbell_pending_{false};
    DoorbellListener doorbell_listener_{*this};

    // Test access to the private matcher.
    friend struct TopicMatcherAccess;
};
