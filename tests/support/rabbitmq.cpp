#include "rabbitmq.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "wait_for.h"

namespace gwtest {

namespace {

const char* const kServerScript = "/usr/lib/rabbitmq/bin/rabbitmq-server";
const char* const kCtlScript = "/usr/lib/rabbitmq/bin/rabbitmqctl";

// The children of `pid` (the server script's virtual machine).
std::vector<pid_t> childrenOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> children;
    for (pid_t child = 0; in >> child;) children.push_back(child);
    return children;
}

// Ports that were free a moment ago, all different.
std::vector<int> freePorts(int count) {
    std::vector<int> ports;
    while (static_cast<int>(ports.size()) < count) {
        const int port = freeLoopbackPort();
        bool seen = false;
        for (const int p : ports) seen = seen || p == port;
        if (!seen) ports.push_back(port);
    }
    return ports;
}

}  // namespace

bool rabbitmqInstalled() {
    return ::access(kServerScript, X_OK) == 0 && ::access(kCtlScript, X_OK) == 0;
}

RabbitCluster::RabbitCluster(int nodes, bool mirror_mqtt_queues, int schedulers)
    : schedulers_(schedulers) {
    std::ofstream(dir_.file("enabled_plugins")) << "[rabbitmq_mqtt].\n";
    // One cookie for the nodes and rabbitmqctl: the Erlang cookie file in the
    // HOME they all get.
    const std::string cookie = dir_.file(".erlang.cookie");
    std::ofstream(cookie) << "GWFLEETTEST" << ::getpid();
    ::chmod(cookie.c_str(), 0600);

    const std::vector<int> ports = freePorts(1 + 3 * nodes);
    epmd_port_ = ports[0];
    epmd_ = std::make_unique<ChildProcess>(
        "epmd",
        std::vector<std::string>{"-port", std::to_string(epmd_port_), "-address", "127.0.0.1"});
    if (!waitFor([&] { return acceptsLoopbackTcp(epmd_port_); }))
        throw std::runtime_error("epmd did not start: " + epmd_->stderrText());

    for (int i = 0; i < nodes; ++i) {
        Node node;
        node.name = "fleet" + std::to_string(i) + "-" + std::to_string(::getpid()) + "@localhost";
        node.amqp_port = ports[1 + 3 * i];
        node.dist_port = ports[2 + 3 * i];
        node.mqtt_port = ports[3 + 3 * i];
        node.dir = dir_.file("node" + std::to_string(i));
        ::mkdir(node.dir.c_str(), 0700);
        writeConfig(node);
        nodes_.push_back(std::move(node));
    }
    // The nodes boot side by side; the others then join the first.
    for (int i = 0; i < nodes; ++i) {
        nodes_[i].process =
            std::make_unique<ChildProcess>(kServerScript, std::vector<std::string>{},
                                           ChildProcess::Options{environment(nodes_[i]), ""});
    }
    for (int i = 0; i < nodes; ++i) start(i);
    for (int i = 1; i < nodes; ++i) {
        ctl(i, {"stop_app"});
        ctl(i, {"join_cluster", nodes_[0].name});
        ctl(i, {"start_app"});
    }
    for (int i = 1; i < nodes; ++i) {
        if (!waitFor([&] { return acceptsLoopbackTcp(nodes_[i].mqtt_port); },
                     std::chrono::seconds(60)))
            throw std::runtime_error("node " + nodes_[i].name + " did not rejoin: " + log(i));
    }
    if (mirror_mqtt_queues) {
        ctl(0, {"set_policy", "--apply-to", "queues", "mqtt-mirror", "^mqtt-subscription-",
                R"({"ha-mode":"all","ha-sync-mode":"automatic"})"});
    }
}

RabbitCluster::~RabbitCluster() {
    for (int i = size() - 1; i >= 0; --i) stop(i);
    if (epmd_) {
        epmd_->signal(SIGTERM);
        epmd_->waitExit(std::chrono::seconds(5));
    }
}

std::string RabbitCluster::uri(int i) const {
    return "tcp://127.0.0.1:" + std::to_string(nodes_.at(i).mqtt_port);
}

std::string RabbitCluster::uriList() const {
    std::string list;
    for (int i = 0; i < size(); ++i) list += (i ? "," : "") + uri(i);
    return list;
}

int RabbitCluster::nodeOf(const std::string& address) const {
    for (int i = 0; i < size(); ++i)
        if (uri(i) == address) return i;
    return -1;
}

void RabbitCluster::writeConfig(const Node& node) const {
    std::ofstream conf(node.dir + "/rabbitmq.conf");
    conf << "listeners.tcp.default = 127.0.0.1:" << node.amqp_port << "\n"
         << "mqtt.listeners.tcp.default = 127.0.0.1:" << node.mqtt_port << "\n"
         << "mqtt.allow_anonymous = true\n"
         << "loopback_users = none\n"
         // A test node's disk is whatever the machine has left.
         << "disk_free_limit.absolute = 1MB\n"
         << "log.console = true\nlog.console.level = info\nlog.file = false\n";
}

std::vector<std::pair<std::string, std::string>> RabbitCluster::environment(
    const Node& node) const {
    return {{"HOME", dir_.path()},
            {"ERL_EPMD_PORT", std::to_string(epmd_port_)},
            {"RABBITMQ_NODENAME", node.name},
            {"RABBITMQ_NODE_IP_ADDRESS", "127.0.0.1"},
            {"RABBITMQ_NODE_PORT", std::to_string(node.amqp_port)},
            {"RABBITMQ_DIST_PORT", std::to_string(node.dist_port)},
            {"RABBITMQ_CONFIG_FILE", node.dir + "/rabbitmq.conf"},
            {"RABBITMQ_ENABLED_PLUGINS_FILE", dir_.file("enabled_plugins")},
            {"RABBITMQ_MNESIA_BASE", node.dir + "/mnesia"},
            {"RABBITMQ_LOG_BASE", node.dir + "/log"},
            {"RABBITMQ_PID_FILE", node.dir + "/pid"},
            {"RABBITMQ_LOGS", "-"},
            // RabbitMQ's own virtual machine flags stay (RABBITMQ_SERVER_ERL_ARGS
            // empty, also against one in the caller's environment): among them
            // no busy waiting of the schedulers (+sbwt, +sbwtdcpu, +sbwtdio
            // none). Erlang's own default lets an idle scheduler spin; on a
            // machine whose cores are all busy the spinning takes the time
            // slices the booting node needs (its code loading hands every file
            // read to a dirty I/O scheduler and back): with stress-ng on all
            // cores a node took 95-132 s to start instead of 23-41 s
            // (docs/brokers.md). The schedulers are left unbound:
            // RabbitMQ's default binding (db) pins scheduler 1 and 2 of every
            // node to cores 0 and 1, all nodes of a cluster on the same two.
            {"RABBITMQ_SERVER_ERL_ARGS", ""},
            {"RABBITMQ_SCHEDULER_BIND_TYPE", "u"},
            // The epmd is ours; the distribution listens on loopback only.
            {"RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS",
             "+S " + std::to_string(schedulers_) + ":" + std::to_string(schedulers_) +
                 " -start_epmd false -kernel inet_dist_use_interface {127,0,0,1}"},
            // rabbitmqctl's virtual machine gets none of RabbitMQ's flags: one
            // scheduler, no busy waiting (a command took 19-22 s under the same
            // load with Erlang's defaults, 5 s with these).
            {"RABBITMQ_CTL_ERL_ARGS",
             "-start_epmd false +S 1:1 +sbwt none +sbwtdcpu none +sbwtdio none"}};
}

void RabbitCluster::start(int i) {
    Node& node = nodes_.at(i);
    if (!node.process || !node.process->running()) {
        node.process = std::make_unique<ChildProcess>(kServerScript, std::vector<std::string>{},
                                                      ChildProcess::Options{environment(node), ""});
    }
    if (!waitFor([&] { return !node.process->running() || acceptsLoopbackTcp(node.mqtt_port); },
                 std::chrono::seconds(90)) ||
        !node.process->running()) {
        throw std::runtime_error("RabbitMQ node " + node.name + " did not start: " + log(i));
    }
}

bool RabbitCluster::running(int i) const {
    const auto& process = nodes_.at(i).process;
    return process && process->running();
}

std::vector<pid_t> RabbitCluster::vmPids(int i) const {
    const auto& process = nodes_.at(i).process;
    if (!process || !process->running()) return {};
    return childrenOf(process->pid());
}

void RabbitCluster::kill(int i) {
    Node& node = nodes_.at(i);
    if (!node.process || !node.process->running()) return;
    for (const pid_t vm : vmPids(i)) ::kill(vm, SIGKILL);
    if (!node.process->waitExit(std::chrono::seconds(10))) {
        node.process->signal(SIGKILL);
        node.process->waitExit(std::chrono::seconds(5));
    }
}

void RabbitCluster::stop(int i) {
    Node& node = nodes_.at(i);
    if (!node.process || !node.process->running()) return;
    node.process->signal(SIGTERM);
    if (!node.process->waitExit(std::chrono::seconds(30))) kill(i);
}

std::string RabbitCluster::ctl(int i, const std::vector<std::string>& args) const {
    std::vector<std::string> all{"-n", nodes_.at(i).name};
    all.insert(all.end(), args.begin(), args.end());
    ChildProcess ctl(kCtlScript, all, ChildProcess::Options{environment(nodes_.at(i)), ""});
    const auto status = ctl.waitExit(std::chrono::seconds(60));
    if (!status || !status->exited || status->code != 0) {
        std::ostringstream what;
        what << "rabbitmqctl";
        for (const auto& a : all) what << " " << a;
        what << " failed: " << ctl.stdoutText() << ctl.stderrText();
        throw std::runtime_error(what.str());
    }
    return ctl.stdoutText();
}

std::string RabbitCluster::log(int i) const {
    const auto& process = nodes_.at(i).process;
    return process ? process->stdoutText() + process->stderrText() : std::string();
}

}  // namespace gwtest
