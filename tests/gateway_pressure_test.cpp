// The real gateway binary against what surrounds it in the field: a standard
// output nobody reads, the journal as its output, a flood of junk messages,
// and a request that comes right after a frame.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "broker.h"
#include "gateway_harness.h"
#include "mqtt_probe.h"
#include "position_cache.h"
#include "process.h"
#include "pty.h"
#include "wait_for.h"

using namespace harness;

namespace {

const std::string kId = "GWPRESS";
const std::string kCommandTopic = commandTopic(kId);
const std::string kReportTopic = reportTopic(kId);

// What the test's end of a socket pair or pipe receives, read on a thread of
// its own so that the writer is never held up by the test.
class Collector {
  public:
    explicit Collector(int fd) : fd_(fd), thread_([this] { run(); }) {}
    ~Collector() {
        stop_ = true;
        thread_.join();
    }
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;
    std::string text() const {
        std::lock_guard<std::mutex> lock(text_mutex_);
        return text_;
    }
    bool waitFor(const std::string& what, std::chrono::milliseconds timeout = 10s) const {
        return gwtest::waitFor([&] { return text().find(what) != std::string::npos; }, timeout);
    }

  private:
    void run() {
        char buf[65536];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) != 1) continue;
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) return;
            std::lock_guard<std::mutex> lock(text_mutex_);
            text_.append(buf, static_cast<std::size_t>(n));
        }
    }
    int fd_;
    std::atomic<bool> stop_{false};
    std::string text_;
    mutable std::mutex text_mutex_;  // guards text_
    std::thread thread_;
};

class GatewayPressure : public testing::Test {
  protected:
    void SetUp() override { probe_.subscribe(kReportTopic); }
    void TearDown() override {
        if (gw_) {
            EXPECT_FALSE(hasCrashReport(gw_->stderrText())) << gw_->stderrText();
        }
    }

    void start(const std::string& port, ChildProcess::Options options = {}) {
        gw_ = launchGateway(dir_, kId, broker_.uri(), port, "gw-press", std::move(options));
    }

    // Binds `dev` to `tag`, again every half second until the report comes
    // (the gateway's own lines may be out of the test's sight).
    void bind(const std::string& dev, int tag) {
        const std::size_t before = reports();
        ASSERT_TRUE(gwtest::waitFor(
            [&] {
                probe_.publish(kCommandTopic, bindPayload(dev, std::to_string(tag)));
                return probe_.waitForCount(kReportTopic, before + 1, 500ms);
            },
            20s))
            << gw_->stderrText();
        // The request topic's subscription follows the report.
        ASSERT_TRUE(gwtest::waitFor([&] { return request(dev, 200ms).has_value(); }, 10s));
    }

    std::optional<Position> request(const std::string& dev,
                                    std::chrono::milliseconds timeout = 5s) {
        const std::size_t before = reports();
        probe_.publish("app2dev/" + dev, kPositionRequest);
        if (!probe_.waitForCount(kReportTopic, before + 1, timeout)) return std::nullopt;
        return positionOf(probe_.messages()[before].payload);
    }

    std::size_t reports() const { return probe_.count(); }

    Broker broker_;
    TempDir dir_;
    MqttProbe probe_{broker_.uri()};
    std::unique_ptr<ChildProcess> gw_;
};

// The first three fields of /proc/loadavg.
std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

int bytesWaiting(int fd) {
    int n = 0;
    ::ioctl(fd, FIONREAD, &n);
    return n;
}

// Standard output is a pipe that nobody reads, as with a stalled log
// collector: the serial reader, the MQTT thread and the shutdown go on.
TEST_F(GatewayPressure, StandardOutputNobodyReads) {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    DeviceSimulator sim({"--tags", "1-20", "--rate", "20"});
    ChildProcess::Options options;
    options.stdout_fd = out[1];
    start(sim.ptyPath(), options);
    // 400 frame lines a second fill the pipe within seconds: it takes no
    // write any more (the lines of a read go in one write, so its pages fill
    // with a few such writes each, a little short of 64 KiB in all).
    ASSERT_TRUE(gwtest::waitFor(
        [&] {
            pollfd p{out[1], POLLOUT, 0};
            return ::poll(&p, 1, 0) == 0;
        },
        30s))
        << bytesWaiting(out[0]);
    bind("S1", 1);
    const std::optional<Position> first = request("S1");
    ASSERT_TRUE(first.has_value());
    // Fresh positions: the cache goes on following the device.
    ASSERT_TRUE(gwtest::waitFor(
        [&] {
            const std::optional<Position> now = request("S1", 2s);
            return now && now->x != first->x;
        },
        10s));

    const std::size_t stops = sim.count(kStopRx);
    gw_->signal(SIGINT);
    EXPECT_TRUE(gwtest::waitFor([&] { return sim.count(kStopRx) > stops; }, 1s))
        << "no stop frame within a second";
    const auto status = gw_->waitExit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, SIGINT);
    ::close(out[0]);
    ::close(out[1]);
}

// With the journal as standard output and error, every line starts with its
// priority: per-frame lines at debug, progress at info, warnings, errors.
TEST_F(GatewayPressure, JournalLinesStartWithTheirPriority) {
    int journal[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, journal), 0);
    struct stat st {};
    ASSERT_EQ(::fstat(journal[1], &st), 0);
    Collector lines(journal[0]);
    DeviceSimulator sim({"--tags", "1-2", "--rate", "5"});
    ChildProcess::Options options;
    options.stdout_fd = journal[1];
    options.stderr_fd = journal[1];
    options.env = {{"JOURNAL_STREAM", std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)}};
    start(sim.ptyPath(), options);
    ASSERT_TRUE(lines.waitFor("\n<7>" + kCacheLine + "2, X: ")) << lines.text();
    EXPECT_TRUE(lines.waitFor("<6>MQTT连接成功。\n")) << lines.text();
    bind("J1", 1);
    bind("J1", 1);  // the same request topic again
    EXPECT_TRUE(lines.waitFor("<4>警告：主题 \"app2dev/J1\" 的订阅已存在，将被覆盖。\n"))
        << lines.text();
    probe_.publish(kCommandTopic, "not json");
    EXPECT_TRUE(lines.waitFor("<3>在主题 \"" + kCommandTopic + "\" 上发生JSON解析错误: "))
        << lines.text();
    const std::string text = lines.text();
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1)
        EXPECT_TRUE(std::regex_search(text.substr(start, 3), std::regex("^<[3467]>")))
            << text.substr(start, end - start);
    ::close(journal[1]);
}

// 50,000 junk messages on the command and a request topic: past 20 a second
// the lines become one summary a second, which together account for every
// message, and the gateway still answers.
TEST_F(GatewayPressure, JunkFloodGivesBoundedLines) {
    DeviceSimulator sim({"--tags", "1-3", "--rate", "5"});
    start(sim.ptyPath());
    ASSERT_TRUE(gw_->waitForStdout(kCacheLine + "3, X: ")) << gw_->stderrText();
    bind("F1", 1);
    constexpr int kEach = 25000;
    const auto flood_start = std::chrono::steady_clock::now();
    probe_.publishBurst(kCommandTopic, "junk {", kEach);
    probe_.publishBurst("app2dev/F1", "junk [", kEach);
    // Still answered once the flood has been handled.
    ASSERT_TRUE(gwtest::waitFor([&] { return request("F1", 1s).has_value(); }, 60s))
        << gw_->stderrText().substr(0, 2000);
    const auto flood_seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::steady_clock::now() - flood_start)
                                   .count() +
                               1;
    gw_->signal(SIGINT);  // the exit writes the summary of the last second
    ASSERT_TRUE(gw_->waitExit(10s).has_value());

    const std::string err = gw_->stderrText();
    const std::size_t written = occurrences(err, "上发生JSON解析错误: ");
    std::size_t counted = 0;
    const std::regex summary("日志限流：过去1秒内另有 ([0-9]+) 行同类日志未写出: JSON解析错误\n");
    std::size_t summaries = 0;
    for (std::sregex_iterator it(err.begin(), err.end(), summary), end; it != end; ++it) {
        counted += std::stoul((*it)[1]);
        ++summaries;
    }
    RecordProperty("flood_lines_written", std::to_string(written));
    RecordProperty("flood_summaries", std::to_string(summaries));
    EXPECT_EQ(written + counted, 2u * kEach);
    EXPECT_LE(written, static_cast<std::size_t>(20 * (flood_seconds + 1)));
    EXPECT_LE(summaries, static_cast<std::size_t>(flood_seconds + 1));
    EXPECT_LT(err.size(), 200u * 1024) << "lines bounded in number and length";
}

// A request 20 ms after a frame's last byte is answered with that frame's
// position, every time.
TEST_F(GatewayPressure, RequestRightAfterAFrameGetsThatFrame) {
    gwtest::Pty line;
    keepFromChildren(line);
    start(line.slavePath());
    ASSERT_TRUE(gw_->waitForStdout("已发送连续读取指令到串口设备。")) << gw_->stderrText();
    ASSERT_TRUE(line.write(encodePositionFrame(4, 1, 1)));
    bind("R4", 4);
    for (uint16_t i = 1; i <= 30; ++i) {
        ASSERT_TRUE(line.write(encodePositionFrame(4, static_cast<uint16_t>(100 + i), i)));
        std::this_thread::sleep_for(20ms);  // the request comes 20 ms after the frame
        const std::optional<Position> p = request("R4");
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->x, 100 + i) << "frame " << i;
        EXPECT_EQ(p->y, i) << "frame " << i;
    }
}

}  // namespace

namespace {

long long msBetween(std::chrono::steady_clock::time_point from,
                    std::chrono::steady_clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::microseconds>(to - from).count() / 1000;
}

// The q-quantile of sorted figures.
long long quantile(const std::vector<long long>& sorted, double q) {
    if (sorted.empty()) return -1;
    return sorted[std::min(sorted.size() - 1,
                           static_cast<std::size_t>(static_cast<double>(sorted.size()) * q))];
}

// One device flooding its request topic (20,000 requests a second for 20 s,
// QoS 0) cannot starve another that asks five times a second (QoS 1): every
// one of the other's requests is answered (reports of one tag waiting for the
// broker are merged, so the flood holds one waiting report, not thousands),
// and the flood's lines stay limited. The calm device's latency is recorded
// and printed, not asserted (docs/benchmarks.md, "One device flooding"):
// from its publish to the moment its client's callback took the report
// (`calm_p99_ms`), with the part up to the broker's PUBACK beside it.
// GATEWAY_FLOOD_SECONDS shortens or lengthens the run.
TEST_F(GatewayPressure, OneDeviceFloodingDoesNotStarveAnother) {
    const char* seconds_text = std::getenv("GATEWAY_FLOOD_SECONDS");
    const std::chrono::seconds run{seconds_text ? std::atoi(seconds_text) : 20};
    DeviceSimulator sim({"--tags", "1-2", "--rate", "5"});
    start(sim.ptyPath());
    ASSERT_TRUE(gw_->waitForStdout(kCacheLine + "2, X: ")) << gw_->stderrText();
    bind("FLOOD", 1);
    bind("CALM", 2);
    std::atomic<bool> stop{false};
    std::atomic<long long> flood_sent{0};
    MqttProbe flooder(broker_.uri());
    const auto run_start = std::chrono::steady_clock::now();
    const std::size_t reports_before = reports();
    std::thread flood([&] {
        // 2,000 every 100 ms on a fixed schedule (a burst that takes longer
        // is followed by the next at once): 20,000 a second while the
        // flooder's client keeps up; the rate reached is printed.
        auto next = std::chrono::steady_clock::now();
        const auto end = next + run;
        while (!stop && std::chrono::steady_clock::now() < end) {
            flooder.publishBurst("app2dev/FLOOD", kPositionRequest, 2000);
            flood_sent += 2000;
            next += 100ms;
            std::this_thread::sleep_until(next);
        }
    });
    std::vector<long long> latencies_ms;  // publish to the report's arrival
    std::vector<long long> acked_ms;      // publish to the broker's PUBACK
    std::vector<long long> woke_ms;       // publish to the test seeing it
    int unanswered = 0;
    const auto calm_end = std::chrono::steady_clock::now() + run;
    while (std::chrono::steady_clock::now() < calm_end) {
        const std::size_t before = reports();
        const auto asked = std::chrono::steady_clock::now();
        probe_.publish("app2dev/CALM", kPositionRequest);
        const auto acked = std::chrono::steady_clock::now();
        // Looked through once each: the flood's reports arrive by thousands.
        std::size_t next = before;
        std::chrono::steady_clock::time_point answered_at{};
        const bool answered = probe_.waitFor(
            [&](const std::vector<gwtest::ProbeMessage>& all) {
                for (; next < all.size(); ++next) {
                    if (all[next].payload.find("\"id\":2,") == std::string::npos) continue;
                    const auto p = positionOf(all[next].payload);
                    if (p && p->tag == 2) {
                        answered_at = all[next].received;
                        return true;
                    }
                }
                return false;
            },
            30s);
        const auto woke = std::chrono::steady_clock::now();
        if (!answered) ++unanswered;
        latencies_ms.push_back(msBetween(asked, answered ? answered_at : woke));
        acked_ms.push_back(msBetween(asked, acked));
        woke_ms.push_back(msBetween(asked, woke));
        std::this_thread::sleep_for(200ms);
    }
    stop = true;
    flood.join();
    const double run_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - run_start).count();
    EXPECT_EQ(unanswered, 0);
    for (auto* v : {&latencies_ms, &acked_ms, &woke_ms}) std::sort(v->begin(), v->end());
    std::size_t flood_reports = 0;
    std::size_t all_reports = 0;
    {
        const std::vector<gwtest::ProbeMessage> all = probe_.messages();
        for (std::size_t i = reports_before; i < all.size(); ++i) {
            ++all_reports;
            if (all[i].payload.find("\"id\":1,") != std::string::npos) ++flood_reports;
        }
    }
    RecordProperty("calm_requests", std::to_string(latencies_ms.size()));
    RecordProperty("calm_p99_ms", std::to_string(quantile(latencies_ms, 0.99)));
    gw_->signal(SIGINT);
    ASSERT_TRUE(gw_->waitExit(30s).has_value());
    const std::size_t lines =
        occurrences(gw_->stdoutText(), "\n") + occurrences(gw_->stderrText(), "\n");
    const std::size_t frame_lines = occurrences(gw_->stdoutText(), kCacheLine);
    RecordProperty("flood_lines", std::to_string(lines - frame_lines));
    std::printf(
        "flood figures: %.1f s, load average %s; flood requests sent %lld (%.0f/s); reports "
        "received %zu, of the flood's tag %zu (%.0f/s); calm requests %zu, unanswered %d; calm "
        "to its report p50 %lld ms, p90 %lld ms, p99 %lld ms, max %lld ms; to the broker's "
        "PUBACK p50 %lld ms, p99 %lld ms; seen by the test p99 %lld ms; lines beside the "
        "frame lines %zu\n",
        run_s, loadAverage().c_str(), flood_sent.load(),
        static_cast<double>(flood_sent.load()) / run_s, all_reports, flood_reports,
        static_cast<double>(flood_reports) / run_s, latencies_ms.size(), unanswered,
        quantile(latencies_ms, 0.5), quantile(latencies_ms, 0.9), quantile(latencies_ms, 0.99),
        latencies_ms.back(), quantile(acked_ms, 0.5), quantile(acked_ms, 0.99),
        quantile(woke_ms, 0.99), lines - frame_lines);
    // A few hundred a second at most, beside the frame lines.
    EXPECT_LT(lines - frame_lines, 20000u) << gw_->stderrText().substr(0, 2000);
}

}  // namespace
