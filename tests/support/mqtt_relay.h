// A TCP relay between MQTT clients and a broker that can cut a connection at
// a chosen moment of the MQTT exchange: right after the broker's CONNACK, or
// in place of a SUBSCRIBE naming a given filter (never forwarded). The
// client and the broker are the real ones; the relay only stops carrying
// bytes and closes both sides, as a network that drops does.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace gwtest {

// Owning, non-copyable. Every public call is for the test's thread; the
// relay's own thread carries the bytes.
class MqttRelay {
  public:
    // Listens on a free loopback port and relays to 127.0.0.1:broker_port.
    explicit MqttRelay(int broker_port);
    ~MqttRelay();
    MqttRelay(const MqttRelay&) = delete;
    MqttRelay& operator=(const MqttRelay&) = delete;

    int port() const { return port_; }
    // "tcp://127.0.0.1:PORT"
    std::string uri() const;

    // The next `times` connections are closed right after their CONNACK has
    // been handed to the client.
    void cutAfterConnack(int times = 1);
    // The next SUBSCRIBE from a client whose bytes hold `filter` is dropped
    // and its connection closed.
    void cutAtSubscribe(const std::string& filter);
    // Closes every connection now.
    void cutAll();
    // While refusing, new connections are closed as soon as they come.
    void refuseConnections(bool refuse);
    // Connections relayed to the broker so far.
    int connections() const;
    // The next `times` SUBSCRIBE packets holding `filter` are answered by the
    // relay itself with every filter refused (return code 0x80), as a broker
    // answers filters it does not grant, and never reach the broker.
    void refuseFilter(const std::string& filter, int times);
    // Every filter the clients named in UNSUBSCRIBE packets, in order.
    std::vector<std::string> unsubscribed() const;

  private:
    struct Link {
        int client = -1;
        int broker = -1;
        std::string from_client;
        std::string from_broker;
        bool connack_seen = false;
    };

    void run();
    // Forwards the complete packets of `pending` to `to`; false when the
    // link is to be cut.
    bool relayPackets(Link& link, bool from_client);
    void closeLink(Link& link);
    void wake();

    int port_ = 0;
    int broker_port_ = 0;
    int listen_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};
    std::vector<Link> links_;  // only the relay thread touches it

    // What the test asked for; read by the relay thread.
    int cut_after_connack_ = 0;
    std::vector<std::string> cut_at_subscribe_;
    bool cut_all_ = false;
    bool refuse_ = false;
    bool stop_ = false;
    int connections_ = 0;
    std::vector<std::pair<std::string, int>> refuse_filters_;
    std::vector<std::string> unsubscribed_;
    mutable std::mutex settings_mutex_;  // guards the eight above

    std::thread thread_;
};

}  // namespace gwtest
