// What the fault, flood and link recovery tests of the real gateway binary
// share: the device simulator on a pseudo-terminal (optionally behind a
// symbolic link), starting the gateway against a private broker, and reading
// a process's memory, thread count and CPU time from /proc.
//
// Threads: the test's own thread, except RequestLoad, which publishes from
// a thread of its own and is controlled from the test's thread.
#pragma once

#include <fcntl.h>
#include <mqtt/async_client.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "broker.h"
#include "mqtt_probe.h"
#include "position_cache.h"
#include "process.h"
#include "pty.h"
#include "wait_for.h"

namespace harness {

using namespace std::chrono_literals;
using gwtest::Broker;
using gwtest::ChildProcess;
using gwtest::MqttProbe;
using gwtest::ProbeMessage;
using gwtest::TempDir;

// The topics of the gateway with identity `id`.
inline std::string commandTopic(const std::string& id) {
    return "ser2dev/" + id;
}
inline std::string reportTopic(const std::string& id) {
    return "positioning/" + id;
}
inline std::string statusTopic(const std::string& id) {
    return "positioning-gateway/" + id + "/status";
}

inline const std::string kGatewayProgram = std::string(GW_BINARY_DIR) + "/positioning-gateway";
inline const std::string kSimulatorProgram = std::string(GW_BINARY_DIR) + "/positioning-device-sim";
// The continuous-output and stop requests as the simulator logs them.
inline const std::string kContinuousRx = "RX 01 10 00 3B 00 01 02 00 04 A3 18";
inline const std::string kStopRx = "RX 01 10 00 3B 00 01 02 00 00 A2 DB";
inline const std::string kPositionRequest = R"({"head":{"message_type":3}})";

inline std::string bindPayload(const std::string& dev_id, const std::string& tag) {
    nlohmann::json j;
    j["head"]["message_type"] = 5000;
    j["body"]["dev_id"] = dev_id;
    j["body"]["tag_id"] = tag;
    return j.dump();
}

inline std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// Tag and coordinates of a position report; nothing for any other text.
struct Position {
    int tag = -1, x = -1, y = -1;
};
inline std::optional<Position> positionOf(const std::string& payload) {
    const nlohmann::json j = nlohmann::json::parse(payload, nullptr, false);
    try {
        const auto& body = j.at("body");
        if (j.at("head").at("message_type") != 1) return std::nullopt;
        return Position{body.at("id").get<int>(), body.at("resX").get<int>(),
                        body.at("resY").get<int>()};
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

// Waits until the broker holds `filter` (its log names each subscription it
// grants at QoS 1) for the `times`-th time. A gateway's own line about a
// subscription comes before the broker has it, and a message sent between
// the two is lost.
inline bool waitSubscribed(const gwtest::Broker& broker, const std::string& filter,
                           std::size_t times = 1) {
    // Long enough for a gateway started under the cross build's emulation.
    return gwtest::waitFor(
        [&] { return occurrences(broker.log(), " 1 " + filter + "\n") >= times; },
        std::chrono::seconds(30));
}

// The head of the line the gateway writes for every position frame it caches.
inline const std::string kCacheLine = "串口数据更新 -> 标签ID: ";

// A sanitizer's or the C++ runtime's report of a crash in `text`.
inline bool hasCrashReport(const std::string& text) {
    for (const char* mark : {"AddressSanitizer", "ThreadSanitizer", "LeakSanitizer",
                             "runtime error:", "terminate called", "Segmentation fault"})
        if (text.find(mark) != std::string::npos) return true;
    return false;
}

// gwtest::Pty's descriptors are inherited by the processes the test starts;
// a gateway holding a copy of the master would never see the line hang up.
inline void keepFromChildren(const gwtest::Pty& pty) {
    for (const int fd : {pty.masterFd(), pty.slaveFd()}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// positioning-device-sim --pty with the given options; the path it prints.
class DeviceSimulator {
  public:
    explicit DeviceSimulator(std::vector<std::string> args) {
        args.insert(args.begin(), {"--pty", "--log-requests"});
        process_ = std::make_unique<gwtest::ChildProcess>(kSimulatorProgram, args);
        const std::regex line("PTY (\\S+)\n");
        std::smatch m;
        std::string out;
        if (!gwtest::waitFor(
                [&] { return std::regex_search(out = process_->stdoutText(), m, line); }))
            throw std::runtime_error("simulator printed no PTY line: " + out +
                                     process_->stderrText());
        pty_path_ = m[1];
    }
    const std::string& ptyPath() const { return pty_path_; }
    gwtest::ChildProcess& process() { return *process_; }
    std::size_t count(const std::string& line) const {
        return occurrences(process_->stdoutText(), line);
    }

  private:
    std::unique_ptr<gwtest::ChildProcess> process_;
    std::string pty_path_;
};

// The gateway on `port` with the identity `identity` written into `dir`;
// `options` may give other standard descriptors and more environment.
inline std::unique_ptr<gwtest::ChildProcess> launchGateway(
    const gwtest::TempDir& dir, const std::string& identity, const std::string& broker_uri,
    const std::string& port, const std::string& client,
    gwtest::ChildProcess::Options options = {}) {
    std::ofstream(dir.file("Deviceld.txt"), std::ios::binary) << identity;
    // A small quarantine in the address sanitizer build, so that resident
    // memory shows growth of the gateway's own and not the sanitizer's.
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.env.insert(
        options.env.end(),
        {{"GATEWAY_BROKER_ADDRESS", broker_uri},
         {"GATEWAY_IDENTITY_DIR", dir.path()},
         {"GATEWAY_CLIENT_ID", client + "-" + std::to_string(::getpid())},
         {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=16"}});
    return std::make_unique<gwtest::ChildProcess>(kGatewayProgram, std::vector<std::string>{port},
                                                  options);
}

// Resident memory now and at its peak (kB) and the number of threads.
struct ProcMemory {
    long rss_kb = -1, hwm_kb = -1, threads = -1;
};
inline ProcMemory procMemory(pid_t pid) {
    ProcMemory m;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        if (!(fields >> key >> value)) continue;
        if (key == "VmRSS:") m.rss_kb = value;
        if (key == "VmHWM:") m.hwm_kb = value;
        if (key == "Threads:") m.threads = value;
    }
    return m;
}

// User plus system CPU time of the process so far, in clock ticks.
inline long cpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t after_name = stat.rfind(')');
    if (after_name == std::string::npos) return -1;
    std::istringstream fields(stat.substr(after_name + 2));
    std::string field;
    // Fields 3 to 13 come before utime (14) and stime (15).
    for (int i = 3; i <= 13; ++i) fields >> field;
    long utime = 0, stime = 0;
    fields >> utime >> stime;
    return utime + stime;
}

// Publishes position requests from `devices` in turn at about `per_second`,
// never waiting for the broker: during a broker outage the client buffers
// them and reconnects by itself. Counts what it handed to the library.
class RequestLoad {
  public:
    RequestLoad(const std::string& uri, std::vector<std::string> devices, int per_second)
        : devices_(std::move(devices)), per_second_(per_second) {
        mqtt::create_options create(MQTTVERSION_3_1_1);
        create.set_max_buffered_messages(100000);
        create.set_send_while_disconnected(true);
        client_ =
            std::make_unique<mqtt::async_client>(uri, "load-" + std::to_string(::getpid()), create,
                                                 static_cast<mqtt::iclient_persistence*>(nullptr));
        mqtt::connect_options options;
        options.set_clean_session(true);
        options.set_mqtt_version(MQTTVERSION_3_1_1);
        options.set_automatic_reconnect(1, 2);
        gwtest::awaitAnswer(client_->connect(options), "request load's connect");
        thread_ = std::thread([this] { run(); });
    }
    ~RequestLoad() {
        stop();
        try {
            if (client_->is_connected()) client_->disconnect()->wait_for(5s);
        } catch (const mqtt::exception&) {
        }
    }
    RequestLoad(const RequestLoad&) = delete;
    RequestLoad& operator=(const RequestLoad&) = delete;

    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    long sent() const { return sent_; }

  private:
    void run() {
        const auto period = std::chrono::microseconds(1000000 / per_second_);
        auto next = std::chrono::steady_clock::now();
        for (std::size_t i = 0; !stop_; ++i) {
            try {
                client_->publish("app2dev/" + devices_[i % devices_.size()], kPositionRequest, 1,
                                 false);
                ++sent_;
            } catch (const mqtt::exception&) {
                // Buffer full or no connection yet: the request was not sent.
            }
            next += period;
            std::this_thread::sleep_until(next);
        }
    }

    std::vector<std::string> devices_;
    int per_second_;
    std::unique_ptr<mqtt::async_client> client_;
    std::atomic<bool> stop_{false};
    std::atomic<long> sent_{0};
    std::thread thread_;
};

}  // namespace harness
