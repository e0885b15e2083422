// gw_rabbit_cluster: a private RabbitMQ cluster on loopback for the fleet
// rig, driven line by line over standard input and output (the rig runs it as
// a coprocess).
//
//   gw_rabbit_cluster [--nodes N] [--schedulers S] [--mirror]
//
// Once every node runs and has joined, it prints one line per node,
// "node I URI PID...", then "ready". Commands, one a line, each answered
// with one line:
//   "kill I"     SIGKILL to node I's virtual machine -> "killed I"
//   "pids I"     -> "pids I PID..." (empty while the node is down)
//   "bindings"   subscriptions held by the cluster (bindings to the MQTT
//                exchange, asked of a running node) -> "bindings COUNT"
// End of input, SIGTERM or SIGINT stops every node and the cluster's epmd,
// and the program exits: a rig that ends early leaves no node behind.
// Single-threaded.
#include <signal.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <sstream>
#include <string>

#include "rabbitmq.h"

namespace {

std::string pidList(const gwtest::RabbitCluster& cluster, int node) {
    std::string list;
    for (const pid_t pid : cluster.vmPids(node)) list += " " + std::to_string(pid);
    return list;
}

// Bindings from the MQTT plugin's exchange to a subscription queue: one per
// subscribed filter and client.
long mqttBindings(const gwtest::RabbitCluster& cluster) {
    for (int i = 0; i < cluster.size(); ++i) {
        if (!cluster.running(i)) continue;
        std::istringstream rows(cluster.ctl(
            i, {"list_bindings", "-q", "--no-table-headers", "source_name", "destination_name"}));
        // One binding a line, its columns separated by a tab; the default
        // exchange's bindings have an empty source.
        long count = 0;
        for (std::string row; std::getline(rows, row);) {
            const auto tab = row.find('\t');
            if (tab == std::string::npos) continue;
            if (row.compare(0, tab, "amq.topic") == 0 &&
                row.compare(tab + 1, 18, "mqtt-subscription-") == 0)
                ++count;
        }
        return count;
    }
    return -1;
}

volatile sig_atomic_t g_stop_asked = 0;

void onStopSignal(int) {
    g_stop_asked = 1;
}

int usage() {
    std::cerr << "usage: gw_rabbit_cluster [--nodes N] [--schedulers S] [--mirror]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int nodes = 3;
    int schedulers = 2;
    bool mirror = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--mirror") {
            mirror = true;
        } else if ((arg == "--nodes" || arg == "--schedulers") && i + 1 < argc) {
            char* end = nullptr;
            const long value = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || value < 1 || value > 64) return usage();
            (arg == "--nodes" ? nodes : schedulers) = static_cast<int>(value);
        } else {
            return usage();
        }
    }
    // Without SA_RESTART a read waiting for the next command fails on the
    // signal; one that came before is seen by the loop's check.
    struct sigaction stop {};
    stop.sa_handler = onStopSignal;
    sigemptyset(&stop.sa_mask);
    ::sigaction(SIGTERM, &stop, nullptr);
    ::sigaction(SIGINT, &stop, nullptr);
    try {
        gwtest::RabbitCluster cluster(nodes, mirror, schedulers);
        for (int i = 0; i < cluster.size(); ++i)
            std::cout << "node " << i << " " << cluster.uri(i) << pidList(cluster, i) << "\n";
        std::cout << "ready" << std::endl;
        for (std::string line; !g_stop_asked && std::getline(std::cin, line);) {
            std::istringstream words(line);
            std::string command;
            int node = -1;
            words >> command >> node;
            const bool named_node = node >= 0 && node < cluster.size();
            if (command == "kill" && named_node) {
                cluster.kill(node);
                std::cout << "killed " << node << std::endl;
            } else if (command == "pids" && named_node) {
                std::cout << "pids " << node << pidList(cluster, node) << std::endl;
            } else if (command == "bindings") {
                std::cout << "bindings " << mqttBindings(cluster) << std::endl;
            } else {
                std::cout << "unknown command: " << line << std::endl;
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "gw_rabbit_cluster: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
