// Debian's prometheus-node-exporter for tests: started with only its
// textfile collector on a free loopback port, scraped over plain HTTP.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "process.h"

namespace gwtest {

// A GET over loopback HTTP/1.0: the body of a 200 answer, or nothing when
// the request fails.
std::optional<std::string> httpGet(int port, const std::string& path);

// The value of the sample line that starts with `series` ("name{labels}"
// as node_exporter writes it), or nothing when there is none.
std::optional<std::string> sample(const std::string& scrape, const std::string& series);

// node_exporter reading the *.prom files of `directory`. Owning,
// non-copyable; the destructor stops it. Throws std::runtime_error when it
// does not start (a few ports are tried).
class NodeExporter {
  public:
    explicit NodeExporter(const std::string& directory);
    ~NodeExporter();
    NodeExporter(const NodeExporter&) = delete;
    NodeExporter& operator=(const NodeExporter&) = delete;

    // GET /metrics.
    std::optional<std::string> scrape() const { return httpGet(port_, "/metrics"); }
    std::string log() const { return process_->stderrText(); }

  private:
    int port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace gwtest
