// The metrics file: its text (label escaping, number forms), when it is
// written, a directory it cannot be written to, and Debian's
// prometheus-node-exporter reading it through its textfile collector while
// the file is replaced again and again.
#include "metrics_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "file_replace.h"
#include "node_exporter.h"
#include "process.h"
#include "wait_for.h"

namespace {

using gateway::MetricsValues;
using gwtest::NodeExporter;
using gwtest::sample;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;
using namespace std::chrono_literals;

TEST(PrometheusLabelValue, EscapesBackslashQuoteAndLineFeedOnly) {
    const struct {
        std::string value;
        std::string escaped;
    } cases[] = {
        {"ABC123", "ABC123"},
        {"", ""},
        {"a\\b", "a\\\\b"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"two\nlines", "two\\nlines"},
        {"\\n", "\\\\n"},  // a backslash and an n stay two characters
        {"tab\there", "tab\there"},
        {"设备-1 ü", "设备-1 ü"},
    };
    for (const auto& c : cases) EXPECT_EQ(gateway::prometheusLabelValue(c.value), c.escaped);
}

TEST(MetricsText, EveryMetricWithHelpTypeAndTheIdentityLabel) {
    MetricsValues v;
    v.identity = "gw\"1";
    v.frames = 18446744073709551615u;
    v.bindings = 3;
    v.last_frame_age = 1234ms;
    v.broker_connected = true;
    v.reconnections = 2;
    v.requests_refused = 5;
    EXPECT_EQ(gateway::metricsText(v),
              "# HELP positioning_gateway_frames_total Position frames received from the serial "
              "positioning device.\n"
              "# TYPE positioning_gateway_frames_total counter\n"
              "positioning_gateway_frames_total{identity=\"gw\\\"1\"} 18446744073709551615\n"
              "# HELP positioning_gateway_bindings Entries in the device-tag binding table.\n"
              "# TYPE positioning_gateway_bindings gauge\n"
              "positioning_gateway_bindings{identity=\"gw\\\"1\"} 3\n"
              "# HELP positioning_gateway_last_frame_age_seconds Seconds since the last position "
              "frame; +Inf before the first.\n"
              "# TYPE positioning_gateway_last_frame_age_seconds gauge\n"
              "positioning_gateway_last_frame_age_seconds{identity=\"gw\\\"1\"} 1.234\n"
              "# HELP positioning_gateway_broker_connected 1 while connected to the MQTT broker, "
              "else 0.\n"
              "# TYPE positioning_gateway_broker_connected gauge\n"
              "positioning_gateway_broker_connected{identity=\"gw\\\"1\"} 1\n"
              "# HELP positioning_gateway_reconnections_total Connections to the MQTT broker "
              "after the first.\n"
              "# TYPE positioning_gateway_reconnections_total counter\n"
              "positioning_gateway_reconnections_total{identity=\"gw\\\"1\"} 2\n"
              "# HELP positioning_gateway_requests_refused_total Bind commands and position "
              "requests refused by the input checks.\n"
              "# TYPE positioning_gateway_requests_refused_total counter\n"
              "positioning_gateway_requests_refused_total{identity=\"gw\\\"1\"} 5\n");
}

TEST(MetricsText, FrameAgeInSecondsAndTheBrokerAsZeroOrOne) {
    const struct {
        std::optional<std::chrono::milliseconds> age;
        std::string age_text;
    } cases[] = {
        {std::nullopt, "+Inf"},    {0ms, "0.000"},        {5ms, "0.005"},
        {999ms, "0.999"},          {120000ms, "120.000"}, {-3ms, "0.000"},  // a clock step
        {86400123ms, "86400.123"},
    };
    for (const auto& c : cases) {
        MetricsValues v;
        v.identity = "G";
        v.last_frame_age = c.age;
        const std::string text = gateway::metricsText(v);
        EXPECT_NE(text.find("positioning_gateway_last_frame_age_seconds{identity=\"G\"} " +
                            c.age_text + "\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("positioning_gateway_broker_connected{identity=\"G\"} 0\n"),
                  std::string::npos);
    }
}

TEST(MetricsSchedule, FirstRoundThenEveryFifteenSeconds) {
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    const struct {
        std::chrono::milliseconds at;
        bool due;
    } steps[] = {
        {0ms, true},
        {100ms, false},
        {14999ms, false},
        {15000ms, true},
        {15200ms, false},
        {30100ms, true},  // late by 100 ms: the period keeps its beat
        {44999ms, false},
        {45000ms, true},
        {200000ms, true},  // after a long pause it starts
                           // afresh
        {214999ms, false},
        {215000ms, true},
    };
    gateway::MetricsSchedule schedule;
    for (const auto& s : steps) EXPECT_EQ(schedule.due(t0 + s.at), s.due) << s.at.count() << " ms";
}

TEST(MetricsFile, WarnsOnceWhileWritesFailAndSaysWhenTheyWorkAgain) {
    gwtest::TempDir dir;
    const std::string directory = dir.file("textfile");
    gateway::MetricsFile file(directory + "/gateway.prom");
    MetricsValues v;
    v.identity = "G";
    const auto write = [&](std::string& out, std::string& err) {
        CaptureStdout();
        CaptureStderr();
        const bool written = file.write(v);
        out = GetCapturedStdout();
        err = GetCapturedStderr();
        return written;
    };
    std::string out, err;
    EXPECT_FALSE(write(out, err));
    EXPECT_EQ(out, "");
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("无法写入指标文件 " + file.path()), std::string::npos) << err;
    EXPECT_FALSE(write(out, err));
    EXPECT_EQ(out + err, "");

    std::filesystem::create_directory(directory);
    EXPECT_TRUE(write(out, err));
    EXPECT_EQ(err, "");
    EXPECT_EQ(out, "指标文件已恢复写入: " + file.path() + "\n");
    EXPECT_TRUE(write(out, err));
    EXPECT_EQ(out + err, "");
    EXPECT_FALSE(std::filesystem::exists(gateway::temporaryPathFor(file.path())));
}

// ---- against the real node_exporter -----------------------------------------

std::string series(const std::string& name, const std::string& escaped_identity) {
    return name + "{identity=\"" + escaped_identity + "\"}";
}

TEST(MetricsFileNodeExporter, ValuesComeThroughWithoutAParseError) {
    gwtest::TempDir dir;
    gateway::MetricsFile file(dir.file("positioning-gateway.prom"));
    MetricsValues v;
    v.identity = R"(gw "7"\x)";
    v.frames = 1200;
    v.bindings = 3;
    v.last_frame_age = 250ms;
    v.broker_connected = true;
    v.reconnections = 2;
    v.requests_refused = 4;
    ASSERT_TRUE(file.write(v));
    NodeExporter exporter(dir.path());

    auto scrape = exporter.scrape();
    ASSERT_TRUE(scrape) << exporter.log();
    const std::string id = R"(gw \"7\"\\x)";
    EXPECT_EQ(sample(*scrape, "node_textfile_scrape_error"), "0") << *scrape;
    EXPECT_EQ(sample(*scrape, series("positioning_gateway_frames_total", id)), "1200") << *scrape;
    EXPECT_EQ(sample(*scrape, series("positioning_gateway_bindings", id)), "3");
    EXPECT_EQ(sample(*scrape, series("positioning_gateway_last_frame_age_seconds", id)), "0.25");
    EXPECT_EQ(sample(*scrape, series("positioning_gateway_broker_connected", id)), "1");
    EXPECT_EQ(sample(*scrape, series("positioning_gateway_reconnections_total", id)), "2");
    EXPECT_EQ(sample(*scrape, series("positioning_gateway_requests_refused_total", id)), "4");
    EXPECT_NE(scrape->find("# TYPE positioning_gateway_frames_total counter"), std::string::npos);
    EXPECT_NE(scrape->find("# TYPE positioning_gateway_bindings gauge"), std::string::npos);

    // Before the first frame, and off the broker.
    v.last_frame_age.reset();
    v.broker_connected = false;
    ASSERT_TRUE(file.write(v));
    scrape = exporter.scrape();
    ASSERT_TRUE(scrape);
    EXPECT_EQ(sample(*scrape, "node_textfile_scrape_error"), "0") << *scrape;
    EXPECT_EQ(sample(*scrape, series("positioning_gateway_last_frame_age_seconds", id)), "+Inf");
    EXPECT_EQ(sample(*scrape, series("positioning_gateway_broker_connected", id)), "0");
}

// The file is replaced as fast as it can be while node_exporter reads it:
// every scrape finds the whole file, with counts that never go back.
TEST(MetricsFileNodeExporter, ScrapesDuringRewritesAlwaysSeeAWholeFile) {
    gwtest::TempDir dir;
    NodeExporter exporter(dir.path());
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> writes{0};
    // Stopped and joined however the test leaves (an ASSERT returns early).
    struct Joined {
        std::atomic<bool>& stop;
        std::thread thread;
        ~Joined() {
            stop.store(true);
            if (thread.joinable()) thread.join();
        }
    } writer{stop, std::thread([&] {
                 gateway::MetricsFile file(dir.file("positioning-gateway.prom"));
                 MetricsValues v;
                 v.identity = "G";
                 while (!stop.load()) {
                     v.frames = writes.load() + 1;
                     if (!file.write(v)) return;
                     writes.store(v.frames);
                 }
             })};
    ASSERT_TRUE(gwtest::waitFor([&] { return writes.load() > 0; }));
    std::uint64_t last_frames = 0;
    for (int i = 0; i < 100; ++i) {
        const auto scrape = exporter.scrape();
        ASSERT_TRUE(scrape) << exporter.log();
        ASSERT_EQ(sample(*scrape, "node_textfile_scrape_error"), "0") << *scrape;
        const auto frames = sample(*scrape, series("positioning_gateway_frames_total", "G"));
        ASSERT_TRUE(frames) << "scrape " << i << ":\n" << *scrape;
        ASSERT_TRUE(sample(*scrape, series("positioning_gateway_requests_refused_total", "G")))
            << "scrape " << i << " saw a part of the file:\n"
            << *scrape;
        const std::uint64_t value = std::stoull(*frames);
        ASSERT_GE(value, last_frames);
        last_frames = value;
    }
    EXPECT_GT(writes.load(), 0u);
}

}  // namespace
