/*
 * Runs a node_exporter process on a loopback port and reads its metrics with a minimal HTTP
 * client. The constructor starts the process and waits for its port, a scrape then fetches the
 * text through httpGet(), and sample() picks one value out of that text.
 */
#include "node_exporter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "process.h"
#include "wait_for.h"

namespace gwtest {

std::optional<std::string> httpGet(int port, const std::string& path) {
    const int fd = connectLoopback(port);
    if (fd < 0) return std::nullopt;
    // Limits each single send or receive to 10 s, so a silent server cannot hang the test.
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    std::string response;
    {
        // HTTP/1.0 without keep-alive lets the server mark the end of the body by closing, so the
        // loop below reads until recv() returns 0.
        const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
            char buffer[16384];
            for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
                response.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    const auto body = response.find("\r\n\r\n");
    // Both versions are accepted because a server may answer a 1.0 request with a 1.1 status line.
    if (response.compare(0, 12, "HTTP/1.0 200") != 0 &&
        response.compare(0, 12, "HTTP/1.1 200") != 0)
        return std::nullopt;
    if (body == std::string::npos) return std::nullopt;
    return response.substr(body + 4);
}

std::optional<std::string> sample(const std::string& scrape, const std::string& series) {
    std::istringstream lines(scrape);
    for (std::string line; std::getline(lines, line);) {
        // The space must follow directly: for "foo", the line "foo 3" gives "3" while "foo_total
        // 7" is passed over. The size check comes first so that the index is valid.
        if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
            line[series.size()] == ' ')
            return line.substr(series.size() + 1);
    }
    return std::nullopt;
}

NodeExporter::NodeExporter(const std::string& directory) {
    std::string log;
    for (int attempt = 0; attempt < 5; ++attempt) {
        // The port is released before the child binds it, so another process can take it; a child
        // that ends for this reason leads to a new attempt on another port.
        port_ = freeLoopbackPort();
        process_ = std::make_unique<ChildProcess>(
            "prometheus-node-exporter",
            std::vector<std::string>{"--web.listen-address=127.0.0.1:" + std::to_string(port_),
                                     "--collector.disable-defaults", "--collector.textfile",
                                     "--collector.textfile.directory=" + directory,
                                     "--web.disable-exporter-metrics"});
        // Stops early when the child has ended, instead of waiting the full 20 s for a port that
        // will not open.
        waitFor([&] { return !process_->running() || acceptsLoopbackTcp(port_); },
                std::chrono::seconds(20));
        if (process_->running()) return;
        // Copied now, since the next attempt replaces process_ and its output files go with it.
        log = process_->stderrText();
    }
    throw std::runtime_error("node_exporter did not start: " + log);
}

NodeExporter::~NodeExporter() {
    process_->signal(SIGTERM);
    // Reaping after SIGKILL is left to ChildProcess's destructor.
    if (!process_->waitExit(std::chrono::seconds(5))) process_->signal(SIGKILL);
}

}  // namespace gwtest
