// One MQTT client connection: connecting through the broker list,
// disconnecting, the connection's state, the library's events, the dispatch
// of every incoming message to each matching filter's callback, and the
// publish/subscribe façade.
//
// Subscriptions are the SubscriptionKeeper's: what is wanted, the SUBSCRIBE
// packets and the broker's answers. Every connected event has it ask the
// broker again for all of them; this controller lends it the current client
// and hands it the library's answers inside the event gate.
//
// Incoming messages: a payload over kMaxPayloadBytes is refused with one
// error line before any callback sees it. Under MQTT 5 the CONNECT also
// announces kMaxPacketBytes, so the broker never sends a larger packet.
// A subscription a caller asks for (a device binding) is new: a retained
// message the broker replays for it is handled. A retained message the
// broker replays because of a renewal, with the payload handled last on its
// topic, is not handled again.
//
// Protocol: MQTT 3.1.1, or MQTT 5 when the constructor says so; the same
// topics, QoS, will and subscriptions either way. Under MQTT 5 a filter
// subscribed with an AddressedMessageCallback also hears each message's
// Response Topic and Correlation Data, and publishReply answers there.
//
// Publishing: publish offers the message to the PublishWindow. When the
// window lets it go now and no other thread is handing messages on, the
// calling thread hands on what is ready itself; so does the end of every
// library event (an acknowledgement frees a place) and disconnect. One
// thread hands on at a time, in the order the messages were offered; a
// report made by a topic callback leaves from the thread that received its
// request. Messages still waiting when the connection is lost are dropped,
// with one line giving their number.
//
// Threads:
// - any thread: connect, disconnect, reconnectNow, isConnected,
//   waitConnected, subscribe, unsubscribe, publish, publishReply,
//   versionRefused; setters before connect; destruction never from inside a
//   callback.
// - the library's threads: its events and every topic callback, which runs
//   without any lock of the controller held (it may subscribe or publish).
// - the reconnector's thread: reconnection attempts and subscription retries.
// Lock order: window_mutex_, then the connection state's own; no two other
// locks of ours are held together, nor any across the library or a callback.
#pragma once

#include <mqtt/async_client.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "broker_address.h"
#include "connection_state.h"
#include "dispatch_table.h"
#include "event_gate.h"
#include "mqtt5_options.h"
#include "publish_window.h"
#include "reconnector.h"
#include "subscribe_queue.h"
#include "subscription_keeper.h"

class MqttController {
  public:
    using MessageCallback = DispatchTable::MessageCallback;
    // Topic, payload, and the reply address when the message has a Response
    // Topic (never under MQTT 3.1.1).
    using AddressedMessageCallback = DispatchTable::AddressedMessageCallback;
    using ConnectionSuccessCallback = std::function<void()>;
    using ConnectionLostCallback = std::function<void(const std::string&)>;

    // `broker_address` is one broker URI or a comma-separated list of them
    // (brokerAddressList). Throws mqtt::exception when an entry cannot be used.
    MqttController(const std::string& broker_address, const std::string& client_id,
                   MqttVersion version = MqttVersion::v3_1_1);
    ~MqttController();
    MqttController(const MqttController&) = delete;
    MqttController& operator=(const MqttController&) = delete;

    // The certificates for the TLS entries; set before connect.
    void setTlsSettings(const MqttTlsSettings& tls);
    // Blocks until a broker of the list accepted the connection or all
    // refused it. True when connected or already connected. The connection
    // state follows the connected event, which may come after this returns:
    // see waitConnected.
    bool connect(const std::string& username, const std::string& password,
                 bool automatic_reconnect);
    void disconnect();
    // Ends the connection as disconnect does and has the reconnector walk
    // the broker list at once, then as after any loss: the subscriptions are
    // renewed by the connected event. The TLS files are read again by that
    // walk. Not from inside a callback.
    void reconnectNow();
    bool isConnected() const { return state_.isConnected(); }
    bool waitConnected(std::chrono::milliseconds timeout) { return state_.waitConnected(timeout); }
    // The entry of the broker list of the current connection; empty while
    // not connected.
    std::string connectedServer() const { return state_.server(); }
    // True when a broker refused the last connect for its protocol version,
    // or under MQTT 5 closed the connection without answering the CONNECT
    // (what a broker that does not speak MQTT 5 does).
    bool versionRefused() const { return version_refused_; }

    void setOnConnectSuccessCallback(ConnectionSuccessCallback cb);
    void setOnConnectionLostCallback(ConnectionLostCallback cb);
    // While connect waits for the broker, `give_up` is asked every 100 ms;
    // once it returns true, connect stops waiting and returns false without
    // a line (the process is ending). Set before connect.
    void setConnectGiveUp(std::function<bool()> give_up);
    // The message the broker publishes for this client when its connection
    // ends without a disconnect. Set before connect.
    void setWill(const std::string& topic, const std::string& payload, int qos, bool retained);
    // From now on no connection event and no message reaches this
    // controller's callbacks; waits for those still running. Called once the
    // process is ending, before it disconnects. Not from inside a callback.
    void closeEventGate() { events_.close(); }

    void subscribe(const std::string& topic, int qos, MessageCallback callback);
    void subscribe(const std::vector<std::string>& topics, int qos, MessageCallback callback);
    void subscribe(const std::vector<std::string>& topics, int qos,
                   AddressedMessageCallback callback);
    // Messages on `filters` go to `callback` from now on, without a
    // SUBSCRIBE: for a kept session, whose broker sends what waited for the
    // client right after the CONNACK, before the new process subscribes
    // again. A later subscribe of the same filter replaces the route.
    void route(const std::vector<std::string>& filters, MessageCallback callback);
    void route(const std::vector<std::string>& filters, AddressedMessageCallback callback);
    // `topic` is one of the client's own filters (chosen by its operator):
    // it is never given up, whatever the broker does after its SUBSCRIBE.
    void keepSubscribed(const std::string& topic) { subscriptions_.keepSubscribed(topic); }
    void unsubscribe(const std::string& topic) { subscriptions_.unsubscribe(topic); }
    // `replace_key` (may be empty): a message still waiting for a place in
    // flight with the same key is replaced by this newer one.
    void publish(const std::string& topic, const std::string& payload, int qos, bool retained,
                 const std::string& replace_key = {});
    // An answer to `to.topic` with its correlation data, not retained; it
    // replaces no other message and none replaces it.
    void publishReply(const ReplyAddress& to, const std::string& payload, int qos);
    // How long one connection attempt may take when the list has two or
    // more entries (an entry that accepts TCP and never answers would cost
    // the library's 30 s at every walk). Set before connect.
    void setConnectTimeout(std::chrono::seconds timeout) { connect_timeout_ = timeout; }
    // False: the broker keeps the session (its subscriptions, the QoS 1
    // messages for them) while the client is away. Set before connect.
    void setCleanSession(bool clean) { clean_session_ = clean; }

    // The publish window: a few hundred in flight keep the link busy on any
    // broker. A publish beyond the waiting messages fails with the usual
    // publish error line.
    static constexpr int kMaxMessagesInFlight = 256;
    static constexpr std::size_t kMaxWaitingMessages = 20000;
    // The largest payload handed to a callback. The gateway's messages are
    // a few hundred bytes; parsing a payload of megabytes costs tens of times
    // its size in memory.
    static constexpr std::size_t kMaxPayloadBytes = 64 * 1024;
    // The Maximum Packet Size announced under MQTT 5: the payload limit and
    // room for the fixed header, a topic and properties (a request topic of
    // at most 1 KiB, a response topic and correlation data).
    static constexpr std::uint32_t kMaxPacketBytes = kMaxPayloadBytes + 16 * 1024;

  private:
    // Receives the library's events; each enters the event gate first.
    class CallbackHandler : public virtual mqtt::callback {
      public:
        explicit CallbackHandler(MqttController& controller) : controller_(controller) {}

      private:
        void connected(const std::string& cause) override;
        void connection_lost(const std::string& cause) override;
        void message_arrived(mqtt::const_message_ptr msg) override;
        void delivery_complete(mqtt::delivery_token_ptr token) override;

        MqttController& controller_;
    };
    // The broker's answer to one SUBSCRIBE packet, named by the sequence
    // number in the token's user context.
    class SubscribeListener : public virtual mqtt::iaction_listener {
      public:
        explicit SubscribeListener(MqttController& controller) : controller_(controller) {}

      private:
        void on_success(const mqtt::token& token) override;
        void on_failure(const mqtt::token& token) override;

        MqttController& controller_;
    };

    // Runs one event's body inside the gate, catching everything it throws,
    // then hands on what the window lets go.
    void runEvent(const char* failure_text, const std::function<void()>& body);
    void onConnected();
    void onConnectionLost(const std::string& cause);
    void dispatch(const mqtt::const_message_ptr& msg);
    // Offers a message made by publish or publishReply (to `topic`) to the
    // window.
    void offerToWindow(mqtt::message_ptr msg, const std::string& topic,
                       const std::string& replace_key);

    // Connects to the first broker of the list that accepts, starting at the
    // one that worked last (brokerWalkOrder; entries that gave no answer last
    // time left out when `leave_out_unanswered`); `failed` hears of each that
    // did not. Gives up, returning false, when `give_up` (may be empty) says so.
    bool connectInOrder(const std::function<void(const mqtt::exception&)>& failed,
                        const std::function<bool()>& give_up, bool leave_out_unanswered);
    // One reconnection attempt (the reconnector's thread).
    bool reconnect();
    // Hands the messages the window lets go to the library, in order.
    void sendReadyMessages();
    // The subscription retries now due (the reconnector's thread).
    std::optional<SubscribeQueue::Time> retrySubscriptions();

    // The client for the entry at `entry` of the list: plain or TLS.
    mqtt::async_client* clientFor(std::size_t entry) const;

    const std::vector<std::string> broker_addresses_;
    const MqttVersion version_;
    std::atomic<bool> version_refused_{false};
    // One library client for the plain entries, one for the TLS ones (each
    // made only when the list has such entries), and the one in use: every
    // call to the library goes to it. Switched only while not connected.
    std::unique_ptr<mqtt::async_client> clients_[2];
    std::atomic<mqtt::async_client*> client_{nullptr};
    CallbackHandler callback_handler_{*this};
    SubscribeListener subscribe_listener_{*this};
    ConnectionState state_;
    EventGate events_;

    // Set before connect.
    ConnectionSuccessCallback on_connect_success_cb_;
    ConnectionLostCallback on_connection_lost_cb_;
    std::function<bool()> connect_give_up_;
    std::unique_ptr<mqtt::will_options> will_;
    MqttTlsSettings tls_;
    std::chrono::seconds connect_timeout_{5};
    bool clean_session_ = true;

    // The options of the last connect, the entry being tried, the entry
    // that worked last, the entries whose last attempt got no answer within
    // the connect timeout, and when the current connection was made.
    mqtt::connect_options options_;
    std::size_t attempting_ = 0;
    std::size_t worked_last_ = 0;
    std::vector<bool> unanswered_;
    std::chrono::steady_clock::time_point connected_at_{};
    std::mutex connect_mutex_;  // guards the five above
    // Reconnection walks failed in a row; the reconnector's thread only.
    int failed_walks_ = 0;

    // Which callbacks each message goes to (its own lock).
    DispatchTable dispatch_;

    // The wanted filters and their packets (its own lock).
    SubscriptionKeeper subscriptions_;

    // The publish window, whether a thread is handing its messages on, and
    // the messages dropped because the library had seen the connection end
    // before its event (the event's line counts them).
    PublishWindow window_{kMaxMessagesInFlight, kMaxWaitingMessages};
    bool sending_ = false;
    std::size_t dropped_before_lost_event_ = 0;
    std::mutex window_mutex_;  // guards the three above
    std::condition_variable window_drained_cv_;

    // Last: its thread runs reconnect and retrySubscriptions, so it goes
    // first at destruction.
    Reconnector reconnector_;
};
