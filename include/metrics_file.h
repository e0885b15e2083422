// The gateway's counters for Prometheus, without an HTTP server of its own:
// written in the text exposition format to one file that node_exporter's
// textfile collector reads (Debian: /var/lib/prometheus/node-exporter/,
// files named *.prom). The file is replaced whole (temporary file and
// rename), so a scrape never sees a part of it.
//
// Threads: metricsText and prometheusLabelValue are pure. A MetricsFile and
// a MetricsSchedule belong to one thread (the gateway's main loop); neither
// has a lock. Lock order: none.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gateway {

// The values the file carries, taken from the status counters.
struct MetricsValues {
    std::string identity;        // the gateway's identity, the "identity" label
    std::uint64_t frames = 0;    // position frames received from the device
    std::uint64_t bindings = 0;  // entries in the device–tag table
    std::optional<std::chrono::milliseconds> last_frame_age;  // nothing before the first frame
    bool broker_connected = false;
    std::uint64_t reconnections = 0;     // broker connections after the first
    std::uint64_t requests_refused = 0;  // bind commands and requests refused by the checks
};

// A label value as the text format writes it between double quotes:
// backslash, double quote and line feed escaped as \\, \" and \n; all else
// as it is (the identity is checked to be UTF-8 without control characters
// at start, as every topic text is).
std::string prometheusLabelValue(std::string_view value);

// The file's text: every metric with its HELP and TYPE lines and one sample
// labelled with the identity, ending with a line end. The age of the last
// frame is in seconds with millisecond digits, +Inf before the first frame
// (so that an alert on a large age also fires for a device never heard).
std::string metricsText(const MetricsValues& values);

// Writes the text to one named file.
class MetricsFile {
  public:
    // `path`: GATEWAY_METRICS_FILE. Its directory must exist.
    explicit MetricsFile(std::string path) : path_(std::move(path)) {}

    const std::string& path() const { return path_; }

    // Replaces the file with metricsText(values). True when written. The
    // first failure after a success (or at the first write) gives one
    // warning line, later ones none until a write succeeds again, which
    // gives one info line: a file written every 15 s must not fill the log.
    bool write(const MetricsValues& values);

  private:
    std::string path_;
    bool failing_ = false;
};

// When to write: at the first round, then every kPeriod. The clean stop
// writes once more whatever the schedule says.
class MetricsSchedule {
  public:
    static constexpr std::chrono::seconds kPeriod{15};

    // True when the file is due at `now`; the caller then writes it.
    bool due(std::chrono::steady_clock::time_point now);

  private:
    std::optional<std::chrono::steady_clock::time_point> next_;
};

}  // namespace gateway
