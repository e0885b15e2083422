// One MQTT client connection to one broker: connecting, connection state,
// subscriptions with one callback per topic filter, publishing, and the
// dispatch of every incoming message to each matching filter's callback.
#pragma once

#include <mqtt/async_client.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "nagle_switch.h"

// How to secure one broker connection. A broker address with the ssl:// or
// mqtts:// scheme connects with TLS: the broker's certificate is checked
// against ca_file (empty: the system's trust store) and its host name against
// the address; cert_file (with key_file, or holding the key itself) is the
// client's own certificate, sent when the broker asks for one.
struct MqttTlsSettings {
    bool enabled = false;
    std::string ca_file;
    std::string cert_file;
    std::string key_file;
    // Why these settings cannot be used; empty when they can.
    std::string error;
};

// The TLS settings for `broker_address` (one address or a list, see
// brokerAddressList), from the environment variables GATEWAY_CA_FILE,
// GATEWAY_CERT_FILE and GATEWAY_KEY_FILE as `lookup` returns them (null or
// empty: not set). Enabled when any address of the list is a TLS one; a list
// of plain addresses gets enabled == false and ignores the variables.
using EnvironmentLookup = std::function<const char*(const char*)>;
MqttTlsSettings tlsSettingsFromEnvironment(const std::string& broker_address,
                                           const EnvironmentLookup& lookup = std::getenv);

// The TCP port of a broker address ("tcp://host:1883", "ssl://[::1]:8883",
// "ws://host:8080/mqtt"): the number after the host; without one, the
// scheme's usual port (1883 plain, 8883 TLS, 80 ws://, 443 wss://). 0 when the
// port is not a number from 1 to 65535.
int brokerPortOf(const std::string& broker_address);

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

// Threads:
// - main / any application thread: construction, connect, disconnect,
//   waitConnected, subscribe, unsubscribe, publish, destruction. The two event
//   callback setters are called before connect.
// - MQTT library callback thread: the connected and connection-lost events and
//   message dispatch, and so every topic callback. A topic callback runs while
//   callbacks_mutex_ is held: it may call publish, but never subscribe or
//   unsubscribe of the same controller (hand those to another thread).
// - publish may be called from several threads at once; it is serialised.
//   QoS 1 and 2 messages not yet acknowledged by the broker are kept to
//   kMaxMessagesInFlight in the library; later ones wait in this controller
//   (up to kMaxWaitingMessages) and the controller's sender thread hands them
//   on, in order, as the broker's acknowledgements free places (the
//   delivery-complete event, on the library thread, only counts and wakes
//   it: the library runs the event holding its own lock, so calling the
//   library from there would deadlock with a publish on another thread).
//   Should an acknowledgement never come (a message the library gave up
//   on), the sender, finding no room for a while, counts again from the
//   library's own list of unacknowledged messages.
// - reconnection thread: after a lost connection (when connect was asked for
//   automatic reconnection) it waits reconnectDelay and connects again through
//   the broker list, until the connected event comes; the library's own
//   automatic reconnection (fixed intervals, the same for every gateway) is
//   not used.
// The controller must not be destroyed from inside one of its own callbacks.
class MqttController {
  public:
    using MessageCallback = std::function<void(const std::string&, const std::string&)>;
    using ConnectionSuccessCallback = std::function<void()>;
    using ConnectionLostCallback = std::function<void(const std::string&)>;

    // `broker_address` is one broker URI or a comma-separated list of them
    // (brokerAddressList): the library tries them in order at every
    // connection. Throws mqtt::exception when an entry cannot be used.
    MqttController(const std::string& broker_address, const std::string& client_id);
    ~MqttController();
    MqttController(const MqttController&) = delete;
    MqttController& operator=(const MqttController&) = delete;

    // Blocks until the broker accepted or refused the connection. True when
    // connected or already connected. A TLS address reads its settings from
    // the environment here (see tlsSettingsFromEnvironment); a broker
    // certificate that does not verify refuses the connection. The connection flag follows the
    // connected event, which may come after this returns: see waitConnected.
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

    // The library looks through all its unacknowledged messages for every
    // message it sends, so its cost per message grows with their number: an
    // overload of tens of thousands of answers made every later one slow for
    // as long again. A few hundred in flight keep the link busy on any broker.
    static constexpr int kMaxMessagesInFlight = 256;
    // Messages that may wait for a place in flight; a publish beyond it fails
    // with the usual publish error line, as the library's own buffer did.
    static constexpr std::size_t kMaxWaitingMessages = 20000;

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

    // Counts a library event in flight for the destructor; false once the
    // gate is closed, and the event must then do nothing.
    bool enterEvent();
    void leaveEvent();
    // Runs one event's body inside the gate, catching everything it throws.
    void runEvent(const char* failure_text, const std::function<void()>& body);

    void onConnected();
    // The broker connection's socket, for the Nagle switch: found on each
    // connected event (set to send at once), forgotten when the connection
    // ends. followMessageRate counts each incoming message and switches the
    // socket between sending at once and Nagle's algorithm (see NagleSwitch).
    void findBrokerSocket();
    void forgetBrokerSocket();
    void followMessageRate();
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
    void dispatch(const mqtt::const_message_ptr& msg);
    // A QoS 1 or 2 message was acknowledged: one place in flight is free.
    void onDeliveryComplete();
    // One message to the library, under publish_mutex_; a refusal is logged
    // and gives its place in flight back.
    void send(const mqtt::message_ptr& msg);
    // The sender thread: hands waiting messages to the library while there is
    // room in flight and the client is connected.
    void senderLoop();
    // Under flow_mutex_: the next waiting message may be sent now.
    bool waitingMessageMayGo() const;
    // The messages the library holds unacknowledged, by its own count.
    int libraryMessagesInFlight() const;
    // Asks the broker again for every registered filter, with its QoS, after a
    // reconnection (clean session: the broker forgot them). Tokens are not
    // waited for: this runs on the library's callback thread.
    void renewSubscriptions();
    mqtt::connect_options buildConnectOptions(const std::string& username,
                                              const std::string& password, bool automatic_reconnect,
                                              const MqttTlsSettings& tls) const;

    static bool topic_matches_sub(const std::string& sub, const std::string& topic);

    std::unique_ptr<mqtt::async_client> client_;
    // The broker address setting as given, and every entry of the broker list; set_servers gets
    // them when there are several.
    std::string broker_address_;
    std::vector<std::string> broker_addresses_;
    CallbackHandler callback_handler_;
    ConnectListener connect_listener_;
    std::atomic<bool> is_connected_{false};
    std::unordered_map<std::string, MessageCallback> topic_callbacks_;
    std::mutex callbacks_mutex_;  // guards topic_callbacks_ and topic_qos_
    ConnectionSuccessCallback on_connect_success_cb_;
    ConnectionLostCallback on_connection_lost_cb_;
    std::function<bool()> connect_give_up_;
    // Set by setWill before connect, read by connect.
    std::unique_ptr<mqtt::will_options> will_;

    // The QoS each registered filter was subscribed with, for the renewal.
    std::unordered_map<std::string, int> topic_qos_;
    // Set by the first connected event; later ones renew subscriptions.
    // Touched only on the library's callback thread.
    bool connected_before_ = false;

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

    // Serialises the library's publish: the library can lose messages
    // published from two threads at once.
    std::mutex publish_mutex_;

    // The broker connection's socket descriptors and the switch that picks
    // how they send; touched on the library's threads (connected and lost
    // events, dispatch) and by disconnect.
    std::vector<int> broker_sockets_;
    NagleSwitch nagle_switch_;
    std::mutex broker_sockets_mutex_;  // guards broker_sockets_ and nagle_switch_

    // Flow control of QoS 1 and 2 messages: how many the library holds
    // unacknowledged, the messages waiting for a place among them (oldest
    // first), whether the sender thread is handing some on, and its stop.
    std::mutex flow_mutex_;  // guards the four below; never held in a library call
    int messages_in_flight_ = 0;
    std::deque<mqtt::message_ptr> waiting_messages_;
    bool sender_busy_ = false;
    bool stop_sender_ = false;
    std::condition_variable flow_cv_;
    std::thread sender_thread_;

    // Test access to the private matcher.
    friend struct TopicMatcherAccess;
};
