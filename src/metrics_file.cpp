#include "metrics_file.h"

#include "file_replace.h"
#include "log_line.h"

namespace gateway {

namespace {

struct Metric {
    const char* name;
    const char* type;
    const char* help;
};

void append(std::string& out, const Metric& metric, const std::string& labels,
            const std::string& value) {
    out += std::string("# HELP ") + metric.name + " " + metric.help + "\n";
    out += std::string("# TYPE ") + metric.name + " " + metric.type + "\n";
    out += std::string(metric.name) + labels + " " + value + "\n";
}

// Milliseconds as seconds with three decimals, without floating point.
std::string secondsText(std::chrono::milliseconds age) {
    const long long ms = age.count() < 0 ? 0 : static_cast<long long>(age.count());
    std::string fraction = std::to_string(ms % 1000);
    fraction.insert(0, 3 - fraction.size(), '0');
    return std::to_string(ms / 1000) + "." + fraction;
}

}  // namespace

std::string prometheusLabelValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string metricsText(const MetricsValues& v) {
    const std::string labels = "{identity=\"" + prometheusLabelValue(v.identity) + "\"}";
    std::string out;
    append(out,
           {"positioning_gateway_frames_total", "counter",
            "Position frames received from the serial positioning device."},
           labels, std::to_string(v.frames));
    append(out,
           {"positioning_gateway_bindings", "gauge", "Entries in the device-tag binding table."},
           labels, std::to_string(v.bindings));
    append(out,
           {"positioning_gateway_last_frame_age_seconds", "gauge",
            "Seconds since the last position frame; +Inf before the first."},
           labels, v.last_frame_age ? secondsText(*v.last_frame_age) : "+Inf");
    append(out,
           {"positioning_gateway_broker_connected", "gauge",
            "1 while connected to the MQTT broker, else 0."},
           labels, v.broker_connected ? "1" : "0");
    append(out,
           {"positioning_gateway_reconnections_total", "counter",
            "Connections to the MQTT broker after the first."},
           labels, std::to_string(v.reconnections));
    append(out,
           {"positioning_gateway_requests_refused_total", "counter",
            "Bind commands and position requests refused by the input checks."},
           labels, std::to_string(v.requests_refused));
    return out;
}

bool MetricsFile::write(const MetricsValues& values) {
    const auto problem = replaceFile(path_, metricsText(values), Durability::renamed);
    if (problem) {
        if (!failing_)
            writeLine(LogPriority::warning, "警告：无法写入指标文件 " + path_ + ": " + *problem);
        failing_ = true;
        return false;
    }
    if (failing_) writeLine(LogPriority::info, "指标文件已恢复写入: " + path_);
    failing_ = false;
    return true;
}

bool MetricsSchedule::due(std::chrono::steady_clock::time_point now) {
    if (next_ && now < *next_) return false;
    // From the time it was due, so that a slow round does not shift the
    // period for good; after a long pause it starts afresh.
    next_ = next_ && now - *next_ < kPeriod ? *next_ + kPeriod : now + kPeriod;
    return true;
}

}  // namespace gateway
