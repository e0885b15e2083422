// Private RabbitMQ nodes with the MQTT plugin for one test: a single node or
// a cluster on loopback, each node with its own configuration, node name,
// data directory and ports, all sharing one epmd of their own (its own port)
// and one cookie. The server script itself is started (the packaged wrapper
// would switch user); every process is stopped by its PID.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "process.h"

namespace gwtest {

// True when the RabbitMQ server is installed.
bool rabbitmqInstalled();

// Owning, non-copyable; the destructor stops every node and the epmd. Used
// from the test's own thread only. Throws std::runtime_error when a node does
// not come up or a cluster command fails.
class RabbitCluster {
  public:
    // `nodes` nodes, the second and later joined to the first. With
    // `mirror_mqtt_queues`, a policy mirrors the plugin's subscription queues
    // ("mqtt-subscription-*") to every node. `schedulers`: the Erlang
    // scheduler threads of each node (two while the rest of the suite shares
    // the machine; more for the fleet rig).
    explicit RabbitCluster(int nodes, bool mirror_mqtt_queues = false, int schedulers = 2);
    ~RabbitCluster();
    RabbitCluster(const RabbitCluster&) = delete;
    RabbitCluster& operator=(const RabbitCluster&) = delete;

    int size() const { return static_cast<int>(nodes_.size()); }
    // "tcp://127.0.0.1:PORT" of node i's MQTT listener.
    std::string uri(int i) const;
    // Every node's uri, comma-separated, in node order.
    std::string uriList() const;
    // The node whose MQTT listener `uri` names; -1 for none.
    int nodeOf(const std::string& uri) const;

    // SIGKILL to node i's virtual machine: the node is gone at once, as in a
    // crash; its clients see their connections drop.
    void kill(int i);
    // Orderly stop of node i (SIGTERM to its server script).
    void stop(int i);
    // Starts node i again on its ports and data directory (it rejoins the
    // cluster by itself) and waits until its MQTT listener accepts.
    void start(int i);
    bool running(int i) const;

    // rabbitmqctl against node i; its standard output. Throws when it fails.
    std::string ctl(int i, const std::vector<std::string>& args) const;
    // The node's log so far.
    std::string log(int i) const;
    // The process ids of node i's virtual machine (for its CPU and memory);
    // empty while it is not running.
    std::vector<pid_t> vmPids(int i) const;

  private:
    struct Node {
        std::string name;  // fleetN-PID@localhost
        int amqp_port = 0;
        int dist_port = 0;
        int mqtt_port = 0;
        std::string dir;
        std::unique_ptr<ChildProcess> process;
    };

    void writeConfig(const Node& node) const;
    std::vector<std::pair<std::string, std::string>> environment(const Node& node) const;

    TempDir dir_;
    int schedulers_ = 2;
    int epmd_port_ = 0;
    std::unique_ptr<ChildProcess> epmd_;
    std::vector<Node> nodes_;
};

}  // namespace gwtest
