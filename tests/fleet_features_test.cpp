// The settings a fleet operator turns on, on the real binary: the report's
// capture time, age and staleness (GATEWAY_REPORT_TIME), the per-device
// request limit (GATEWAY_REQUEST_RATE), the bindings kept in a state
// directory across stops, kills and broken files, and the metrics file read
// by Debian's prometheus-node-exporter; and that none of them changes
// anything while unset. A private mosquitto, the device simulator or a
// pseudo-terminal of the test's own, MQTT probes for the remote devices.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "broker.h"
#include "gateway_harness.h"
#include "mqtt_probe.h"
#include "node_exporter.h"
#include "position_cache.h"
#include "process.h"
#include "pty.h"
#include "wait_for.h"

using namespace harness;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

const std::string kId = "GWFLEET";
const std::string kReports = "positioning/" + kId;
const std::string kCommands = "ser2dev/" + kId;
const std::string kStatus = "positioning-gateway/" + kId + "/status";

// A report as it is without the report-time setting: the six members only.
const std::regex kPlainReport(
    R"(\{"body":\{"id":(\d+),"resHeight":500,"resWidth":500,"resX":(\d+),"resY":(\d+),"resZ":0\},"head":\{"message_type":1\}\})");
// With it: the same six in the same order, then the three time members.
const std::regex kTimedReport(
    R"(\{"body":\{"id":(\d+),"resHeight":500,"resWidth":500,"resX":(\d+),"resY":(\d+),"resZ":0,"captured_ms":(\d+),"age_ms":(-?\d+),"stale":(true|false)\},"head":\{"message_type":1\}\})");

struct TimedReport {
    int tag = -1;
    long long captured_ms = 0, age_ms = 0;
    bool stale = false;
};
std::optional<TimedReport> timedReportOf(const std::string& payload) {
    std::smatch m;
    if (!std::regex_match(payload, m, kTimedReport)) return std::nullopt;
    return TimedReport{std::stoi(m[1]), std::stoll(m[4]), std::stoll(m[5]), m[6] == "true"};
}

long long unixMsNow() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The reports among `messages` from index `from` on, of tag `tag`.
std::vector<std::string> reportsOfTag(const std::vector<ProbeMessage>& messages, int tag,
                                      std::size_t from = 0) {
    std::vector<std::string> out;
    for (std::size_t i = from; i < messages.size(); ++i) {
        if (messages[i].topic != kReports) continue;
        const auto p = positionOf(messages[i].payload);
        if (p && p->tag == tag) out.push_back(messages[i].payload);
    }
    return out;
}

std::size_t reportCount(const std::vector<ProbeMessage>& messages, std::size_t from = 0) {
    std::size_t n = 0;
    for (std::size_t i = from; i < messages.size(); ++i) n += messages[i].topic == kReports;
    return n;
}

// The status messages received, parsed, oldest first.
std::vector<json> statuses(const MqttProbe& probe) {
    std::vector<json> out;
    for (const ProbeMessage& m : probe.messages())
        if (m.topic == kStatus) out.push_back(json::parse(m.payload, nullptr, false));
    return out;
}

// The clean stop's status, with its counters. mosquitto 2.0.11 may publish
// the last will ({"state":"offline"} alone) right after it: the gateway
// closes its socket before the broker's PUBACK of that status went out,
// and the broker takes the failed write for a lost connection.
std::optional<json> stopStatus(const MqttProbe& probe) {
    for (const json& s : statuses(probe))
        if (s.value("state", "") == "offline" && s.contains("requests_refused")) return s;
    return std::nullopt;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A process's standard error without the notice every stop ends with (the
// port object's own shutdown finds the port closed).
std::string errorsOf(ChildProcess& gw) {
    std::string text = gw.stderrText();
    const std::string notice = "Error: Port is not open. Cannot send data.\n";
    if (const auto at = text.rfind(notice); at != std::string::npos) text.erase(at, notice.size());
    return text;
}

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A bindings file read on its own terms, tag text -> dev_id; nothing when it
// is not a whole file of the format.
std::optional<std::map<std::string, std::string>> bindingsFile(const std::string& path) {
    const json file = json::parse(fileText(path), nullptr, false);
    if (!file.is_object() || file.value("version", 0) != 1 || !file.contains("bindings") ||
        !file["bindings"].is_array())
        return std::nullopt;
    std::map<std::string, std::string> table;
    for (const json& entry : file["bindings"]) {
        if (!entry.is_object() || !entry.contains("tag_id") || !entry.contains("dev_id"))
            return std::nullopt;
        table[entry["tag_id"].get<std::string>()] = entry["dev_id"].get<std::string>();
    }
    return table;
}

std::string bindingsFileText(const std::vector<std::pair<std::string, std::string>>& entries) {
    json bindings = json::array();
    for (const auto& [tag, dev] : entries) bindings.push_back({{"tag_id", tag}, {"dev_id", dev}});
    return json{{"version", 1}, {"bindings", bindings}}.dump() + "\n";
}

class FleetFeatures : public testing::Test {
  protected:
    void SetUp() override {
        // Only the cases that set them may have a state directory.
        ::unsetenv("STATE_DIRECTORY");
        ::unsetenv("GATEWAY_STATE_DIRECTORY");
        ::unsetenv("GATEWAY_METRICS_FILE");
    }

    // The gateway on `port` with `env`; returns once it sends the device
    // its continuous-output command and the broker holds its command topic.
    std::unique_ptr<ChildProcess> start(const std::string& port, const Env& env,
                                        const std::string& working_dir = "") {
        ChildProcess::Options options;
        options.env = env;
        options.working_dir = working_dir;
        auto gw = launchGateway(dir_, kId, broker_.uri(), port, "gw-fleet", options);
        EXPECT_TRUE(gw->waitForStdout("已发送连续读取指令到串口设备。", 30s))
            << gw->stdoutText() << gw->stderrText();
        EXPECT_TRUE(waitSubscribed(broker_, kCommands, ++subscribed_[kCommands])) << broker_.log();
        return gw;
    }

    // The broker holds the request topic of `dev` once more.
    bool requestsSubscribed(const std::string& dev) {
        const std::string topic = "app2dev/" + dev;
        return waitSubscribed(broker_, topic, ++subscribed_[topic]);
    }

    // Binds `dev` to `tag`: the bind's report arrives and the broker holds
    // the device's request topic. Returns the report.
    std::string bind(MqttProbe& probe, const std::string& dev, int tag) {
        const std::size_t before = reportsOfTag(probe.messages(), tag).size();
        probe.publish(kCommands, bindPayload(dev, std::to_string(tag)));
        EXPECT_TRUE(
            probe.waitFor([&](const auto& m) { return reportsOfTag(m, tag).size() > before; }, 20s))
            << dev << " -> " << tag;
        EXPECT_TRUE(requestsSubscribed(dev)) << dev;
        const auto all = reportsOfTag(probe.messages(), tag);
        return all.size() > before ? all[before] : std::string();
    }

    // The report a request of `dev` brings (the next report of `tag`).
    std::optional<std::string> ask(MqttProbe& probe, const std::string& dev, int tag,
                                   std::chrono::milliseconds timeout = 10s) {
        const std::size_t before = reportsOfTag(probe.messages(), tag).size();
        probe.publish("app2dev/" + dev, kPositionRequest);
        if (!probe.waitFor([&](const auto& m) { return reportsOfTag(m, tag).size() > before; },
                           timeout))
            return std::nullopt;
        return reportsOfTag(probe.messages(), tag)[before];
    }

    // SIGTERM and the clean stop's status 15.
    static void stop(ChildProcess& gw) {
        gw.signal(SIGTERM);
        const auto status = gw.waitExit(30s);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(status->exited);
        EXPECT_EQ(status->code, 15) << gw.stderrText();
    }

    Broker broker_;
    TempDir dir_;
    std::map<std::string, std::size_t> subscribed_;  // SUBSCRIBEs the broker logged, by filter
};

// ---- capture time, age and staleness ---------------------------------------

// Tag 3 streams, tag 7 is never seen; then the device goes quiet (the
// simulator stopped), the tag turns stale past the limit, and fresh again
// when the device goes on. The status counts the stale tags among those
// bound.
TEST_F(FleetFeatures, ReportTimeStatesCaptureAgeAndStaleness) {
    constexpr long long kStaleAfter = 2000;
    DeviceSimulator sim({"--tags", "3", "--rate", "20"});
    MqttProbe probe(broker_.uri());
    probe.subscribe(kReports);
    probe.subscribe(kStatus);
    auto gw = start(sim.ptyPath(), {{"GATEWAY_REPORT_TIME", "1"},
                                    {"GATEWAY_STALE_AFTER_MS", std::to_string(kStaleAfter)}});
    ASSERT_TRUE(gw->waitForStdout(kCacheLine + "3, X: "));

    const long long before_bind = unixMsNow();
    const std::string bound = bind(probe, "D3", 3);
    const long long after_bind = unixMsNow();
    const auto fresh = timedReportOf(bound);
    ASSERT_TRUE(fresh) << bound;
    // The board's clock is the test's: the frame came just before the bind.
    EXPECT_GE(fresh->captured_ms, before_bind - 2000) << bound;
    EXPECT_LE(fresh->captured_ms, after_bind) << bound;
    EXPECT_GE(fresh->age_ms, 0) << bound;
    EXPECT_LE(fresh->age_ms, kStaleAfter) << bound;
    EXPECT_FALSE(fresh->stale) << bound;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(bound, m, kTimedReport));
    EXPECT_TRUE(positionOf(bound));

    const std::string never = bind(probe, "D7", 7);
    EXPECT_TRUE(std::regex_match(never, m, kTimedReport)) << never;
    EXPECT_NE(never.find(R"("resZ":0,"captured_ms":0,"age_ms":-1,"stale":true})"),
              std::string::npos)
        << never;

    // The device stops sending: asked every 200 ms, tag 3 turns stale once
    // its last frame is older than the limit; its capture time stays.
    sim.process().signal(SIGSTOP);
    std::optional<TimedReport> stale;
    ASSERT_TRUE(gwtest::waitFor(
        [&] {
            const auto r = ask(probe, "D3", 3);
            const auto t = r ? timedReportOf(*r) : std::nullopt;
            if (!t) return false;
            // Whatever the moment, stale is the age over the limit.
            EXPECT_EQ(t->stale, t->age_ms > kStaleAfter) << *r;
            EXPECT_GE(t->captured_ms, fresh->captured_ms) << *r;
            if (t->stale) stale = t;
            std::this_thread::sleep_for(200ms);
            return t->stale;
        },
        20s));
    const auto later = ask(probe, "D3", 3);
    ASSERT_TRUE(later);
    const auto still = timedReportOf(*later);
    ASSERT_TRUE(still) << *later;
    EXPECT_TRUE(still->stale);
    EXPECT_EQ(still->captured_ms, stale->captured_ms) << "no frame came, the capture time stays";
    EXPECT_GE(still->age_ms, stale->age_ms);
    // Capture time plus age is about now.
    EXPECT_NEAR(static_cast<double>(still->captured_ms + still->age_ms),
                static_cast<double>(unixMsNow()), 2000.0);

    // Five seconds without a frame: the status goes out (serial silent)
    // with both bound tags stale.
    ASSERT_TRUE(gwtest::waitFor(
        [&] {
            for (const json& s : statuses(probe))
                if (s.value("serial", "") == "silent") return true;
            return false;
        },
        15s))
        << testing::PrintToString(probe.messages().size());
    for (const json& s : statuses(probe)) {
        if (s.value("serial", "") != "silent") continue;
        EXPECT_EQ(s["stale_tags"], 2) << s;
        EXPECT_EQ(s["bindings"], 2) << s;
    }

    // The device goes on: fresh again; at the clean stop only tag 7 is stale.
    sim.process().signal(SIGCONT);
    ASSERT_TRUE(gwtest::waitFor(
        [&] {
            const auto r = ask(probe, "D3", 3);
            const auto t = r ? timedReportOf(*r) : std::nullopt;
            return t && !t->stale && t->captured_ms > still->captured_ms;
        },
        15s));
    stop(*gw);
    ASSERT_TRUE(gwtest::waitFor([&] { return stopStatus(probe).has_value(); }));
    EXPECT_EQ((*stopStatus(probe))["stale_tags"], 1) << *stopStatus(probe);
    EXPECT_EQ(errorsOf(*gw), "");
}

// ---- the request limit ------------------------------------------------------

// One device asks 2,000 times a second for 5 s, 19 others once a second.
// All devices read the one position topic, and a waiting report of a tag is
// replaced by a newer one, so each device has a tag of its own and the
// reports are counted by tag.
TEST_F(FleetFeatures, AFloodingDeviceIsHeldToItsRateAndTheOthersAreAllAnswered) {
    constexpr int kRate = 20;
    constexpr int kFloodTag = 20;
    DeviceSimulator sim({"--tags", "1-20", "--rate", "10"});
    MqttProbe probe(broker_.uri());
    probe.subscribe(kReports);
    probe.subscribe(kStatus);
    auto gw = start(sim.ptyPath(), {{"GATEWAY_REQUEST_RATE", std::to_string(kRate)},
                                    {"GATEWAY_REPORT_TIME", "1"}});
    ASSERT_TRUE(gw->waitForStdout(kCacheLine + "20, X: "));
    for (int tag = 1; tag < kFloodTag; ++tag) bind(probe, "N" + std::to_string(tag), tag);
    bind(probe, "F", kFloodTag);
    ASSERT_TRUE(gwtest::waitFor([&] { return !statuses(probe).empty(); }));
    EXPECT_EQ(statuses(probe).front()["requests_refused"], 0);

    const std::size_t from = probe.messages().size();
    MqttProbe asker(broker_.uri());
    const long ticks_before = cpuTicks(gw->pid());
    const auto t0 = std::chrono::steady_clock::now();
    long flood_sent = 0;
    {
        RequestLoad flood(broker_.uri(), {"F"}, 2000);
        for (int round = 0; round < 5; ++round) {
            for (int tag = 1; tag < kFloodTag; ++tag)
                asker.publish("app2dev/N" + std::to_string(tag), kPositionRequest);
            std::this_thread::sleep_until(t0 + std::chrono::seconds(round + 1));
        }
        flood.stop();
        flood_sent = flood.sent();
    }  // disconnected: the broker has every request of the flood
    const long ticks = cpuTicks(gw->pid()) - ticks_before;
    const double flood_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The broker passes the gateway its messages in order: once the answer
    // to a request sent now is there, every request of the flood was handled.
    asker.publish("app2dev/N1", kPositionRequest);
    ASSERT_TRUE(
        probe.waitFor([&](const auto& m) { return reportsOfTag(m, 1, from).size() == 6; }, 60s))
        << reportsOfTag(probe.messages(), 1, from).size();
    const double handled_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    const auto messages = probe.messages();
    for (int tag = 1; tag < kFloodTag; ++tag) {
        const auto answers = reportsOfTag(messages, tag, from);
        EXPECT_EQ(answers.size(), tag == 1 ? 6u : 5u) << "device N" << tag;
        for (const std::string& a : answers) {
            const auto t = timedReportOf(a);
            ASSERT_TRUE(t) << a;
            EXPECT_FALSE(t->stale) << a;
        }
    }
    // Tokens accrue only while the gateway takes requests: at most the
    // burst plus the rate over the time from the flood's start until the
    // last of it was handled (5 s on an idle machine).
    const std::size_t flood_answers = reportsOfTag(messages, kFloodTag, from).size();
    const auto bound = static_cast<std::size_t>(2 * kRate + kRate * std::max(5.0, handled_seconds));
    EXPECT_LE(flood_answers, bound) << "sent " << flood_sent << " in " << flood_seconds << " s";
    EXPECT_GE(flood_answers, static_cast<std::size_t>(2 * kRate)) << "the burst is answered";
    RecordProperty("flood_sent", std::to_string(flood_sent));
    RecordProperty("flood_answers", std::to_string(flood_answers));
    RecordProperty("flood_answer_bound_at_5s", std::to_string(2 * kRate + 5 * kRate));
    RecordProperty("gateway_cpu_percent_during_flood",
                   std::to_string(100.0 * static_cast<double>(ticks) /
                                  static_cast<double>(::sysconf(_SC_CLK_TCK)) / flood_seconds));

    // The refusals: counted in the status, told at most once a second and
    // only of the flooding device.
    stop(*gw);
    ASSERT_TRUE(gwtest::waitFor([&] { return stopStatus(probe).has_value(); }));
    const long long refused = (*stopStatus(probe))["requests_refused"].get<long long>();
    EXPECT_LE(refused, flood_sent - static_cast<long long>(flood_answers));
    EXPECT_GE(refused, flood_sent - static_cast<long long>(bound));
    const std::regex line("警告：设备主题 \"app2dev/F\" 的请求超过每秒 20 次，已拒绝 (\\d+) 次");
    long long told = 0;
    std::size_t lines = 0;
    for (const std::string& l : linesOf(errorsOf(*gw))) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        told += std::stoll(m[1]);
        ++lines;
    }
    EXPECT_GE(lines, 3u);
    EXPECT_LE(lines, static_cast<std::size_t>(handled_seconds) + 2);
    EXPECT_GT(told, 0);
    EXPECT_LE(told, refused);
}

// ---- bindings kept across restarts -------------------------------------------

// Bound, stopped, started again: the restored devices are answered without
// binding again, and the start sends no report of its own. Both settings
// name the directory; STATE_DIRECTORY (what systemd sets) may list several,
// the first is used.
TEST_F(FleetFeatures, BindingsSurviveAStopAndAreAnsweredWithoutANewBind) {
    DeviceSimulator sim({"--tags", "1-20", "--rate", "10"});
    TempDir state;
    const struct {
        std::string variable;
        std::string value;
    } cases[] = {
        {"GATEWAY_STATE_DIRECTORY", state.path()},
        {"STATE_DIRECTORY", state.path() + ":" + state.file("second")},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable);
        fs::remove(state.file("bindings.json"));
        const std::string d = "R" + std::to_string(++round) + "-";
        const Env env = {{c.variable, c.value}};
        MqttProbe probe(broker_.uri());
        probe.subscribe(kReports);
        auto gw = start(sim.ptyPath(), env);
        bind(probe, d + "a", 1);
        bind(probe, d + "b", 2);
        bind(probe, d + "a", 5);  // a second tag for one device
        bind(probe, d + "c", 2);  // tag 2 moves from b to c: b holds nothing any more
        stop(*gw);
        const auto saved = bindingsFile(state.file("bindings.json"));
        ASSERT_TRUE(saved) << fileText(state.file("bindings.json"));
        EXPECT_EQ(*saved, (std::map<std::string, std::string>{
                              {"1", d + "a"}, {"2", d + "c"}, {"5", d + "a"}}));
        EXPECT_FALSE(fs::exists(state.file("second")));

        const std::size_t reports_before = reportCount(probe.messages());
        gw = start(sim.ptyPath(), env);
        ASSERT_TRUE(requestsSubscribed(d + "a"));
        ASSERT_TRUE(requestsSubscribed(d + "c"));
        // The first report after the start answers the first request.
        const auto a = ask(probe, d + "a", 1);
        ASSERT_TRUE(a) << gw->stdoutText() << gw->stderrText();
        EXPECT_EQ(reportCount(probe.messages()), reports_before + 1) << "a report at start";
        EXPECT_TRUE(ask(probe, d + "c", 2));
        // b lost its tag before the stop: asked, nothing comes.
        probe.publish("app2dev/" + d + "b", kPositionRequest);
        EXPECT_TRUE(ask(probe, d + "c", 2));
        EXPECT_EQ(reportCount(probe.messages()), reports_before + 3);
        EXPECT_EQ(occurrences(gw->stdoutText(), "app2dev/" + d + "b"), 0u) << gw->stdoutText();
        // New binds go on as before.
        bind(probe, d + "e", 9);
        EXPECT_TRUE(ask(probe, d + "e", 9));
        stop(*gw);
        EXPECT_EQ(errorsOf(*gw), "");
    }
}

// SIGKILL at random moments during a stream of binds, many times over:
// every start comes up, with at most one warning (naming the file), and
// finds a table that held at some moment of the stream: the one it
// started with, with the binds before some point applied.
TEST_F(FleetFeatures, KilledDuringABindStreamEveryStartRestoresAStateThatHeld) {
    DeviceSimulator sim({"--tags", "1-20", "--rate", "10"});
    TempDir state;
    const std::string file = state.file("bindings.json");
    const Env env = {{"GATEWAY_STATE_DIRECTORY", state.path()}};
    MqttProbe probe(broker_.uri());
    std::mt19937 random(20240611u);
    std::uniform_int_distribution<int> kill_after_ms(0, 1200);
    std::map<std::string, std::string> table;  // the file's table when a run starts
    int runs = 0, changed_runs = 0;
    long bind_index = 0;
    const auto budget = std::chrono::steady_clock::now() + 60s;
    for (; runs < 20 && (runs < 5 || std::chrono::steady_clock::now() < budget); ++runs) {
        SCOPED_TRACE("run " + std::to_string(runs));
        auto gw = start(sim.ptyPath(), env);
        // The previous run's file loads whole: no line at all.
        const auto crash = hasCrashReport(gw->stdoutText() + gw->stderrText());
        EXPECT_FALSE(crash);
        const auto warnings = linesOf(errorsOf(*gw));
        EXPECT_LE(warnings.size(), 1u) << gw->stderrText();
        for (const std::string& w : warnings) EXPECT_NE(w.find(file), std::string::npos) << w;

        std::vector<std::pair<std::string, std::string>> sent;  // tag, dev in order
        const auto kill_at =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kill_after_ms(random));
        do {
            ++bind_index;
            const std::string tag = std::to_string(1 + (bind_index * 7) % 20);
            const std::string dev = "K" + std::to_string(bind_index % 13);
            probe.publish(kCommands, bindPayload(dev, tag));
            sent.emplace_back(tag, dev);
            std::this_thread::sleep_for(2ms);
        } while (std::chrono::steady_clock::now() < kill_at);
        gw->signal(SIGKILL);
        ASSERT_TRUE(gw->waitExit(10s).has_value());

        std::map<std::string, std::string> found;
        if (fs::exists(file)) {
            const auto parsed = bindingsFile(file);
            ASSERT_TRUE(parsed) << "run " << runs << " left: " << fileText(file);
            found = *parsed;
        }
        // The table the file holds is the start's with the first k binds.
        std::map<std::string, std::string> state_k = table;
        bool held = state_k == found;
        for (std::size_t k = 0; k < sent.size() && !held; ++k) {
            state_k[sent[k].first] = sent[k].second;
            held = state_k == found;
        }
        ASSERT_TRUE(held) << "run " << runs << ": " << fileText(file);
        changed_runs += found != table;
        table = found;
    }
    // The last start: a restored device is answered without a bind.
    probe.subscribe(kReports);
    auto gw = start(sim.ptyPath(), env);
    ASSERT_FALSE(table.empty());
    const auto& [tag, dev] = *table.begin();
    EXPECT_TRUE(gwtest::waitFor(
        [&] {
            probe.publish("app2dev/" + dev, kPositionRequest);
            return probe.waitForCount(kReports, 1, 500ms);
        },
        10s));
    stop(*gw);
    RecordProperty("kill_runs", std::to_string(runs));
    RecordProperty("runs_that_changed_the_file", std::to_string(changed_runs));
    EXPECT_GT(changed_runs, 0);
}

// A file that cannot be restored whole gives one warning that names it,
// and the gateway runs with the entries it could take; its next save
// writes a whole file again.
TEST_F(FleetFeatures, ABrokenBindingsFileGivesOneWarningAndTheValidEntries) {
    DeviceSimulator sim({"--tags", "1-20", "--rate", "10"});
    TempDir state;
    const std::string file = state.file("bindings.json");
    const std::string whole = bindingsFileText({{"1", "T1"}, {"2", "T2"}});
    const struct {
        std::string name;
        std::string text;
        std::vector<std::pair<int, std::string>> restored;  // tag, device
    } cases[] = {
        {"truncated", whole.substr(0, whole.size() / 2), {}},
        {"not JSON", "tag 1 = T1\n", {}},
        {"empty", "", {}},
        {"another version", R"({"version":2,"bindings":[{"tag_id":"1","dev_id":"V1"}]})", {}},
        {"entries the checks refuse",
         bindingsFileText({{"1", "G1"}, {"99", "G99"}, {"2", "bad/#"}, {"3", "G3"}}),
         {{1, "G1"}, {3, "G3"}}},
    };
    MqttProbe probe(broker_.uri());
    probe.subscribe(kReports);
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
        auto gw = start(sim.ptyPath(), {{"GATEWAY_STATE_DIRECTORY", state.path()}});
        const auto lines = linesOf(errorsOf(*gw));
        ASSERT_EQ(lines.size(), 1u) << gw->stderrText();
        EXPECT_NE(lines[0].find("警告：绑定表文件 " + file + " "), std::string::npos) << lines[0];
        for (const auto& [tag, dev] : c.restored) {
            ASSERT_TRUE(requestsSubscribed(dev));
            EXPECT_TRUE(ask(probe, dev, tag)) << dev;
        }
        const std::string fresh = "B" + std::to_string(++round);
        bind(probe, fresh, 4);
        EXPECT_TRUE(ask(probe, fresh, 4));
        EXPECT_TRUE(gw->running());
        stop(*gw);
        EXPECT_EQ(linesOf(errorsOf(*gw)).size(), 1u) << gw->stderrText();
        const auto saved = bindingsFile(file);
        ASSERT_TRUE(saved) << fileText(file);
        std::map<std::string, std::string> expected{{"4", fresh}};
        for (const auto& [tag, dev] : c.restored) expected[std::to_string(tag)] = dev;
        EXPECT_EQ(*saved, expected);
    }
}

// The state path is a file where the directory should be (root ignores
// file modes, so a mode would not stop the test's gateway): a warning at
// start and one per failed save, answers all along; once the directory is
// back, the next save works without a word.
TEST_F(FleetFeatures, AStatePathThatCannotBeWrittenGivesWarningsNeverAStop) {
    DeviceSimulator sim({"--tags", "1-20", "--rate", "10"});
    TempDir parent;
    const std::string directory = parent.file("state");
    std::ofstream(directory) << "a file, not a directory\n";
    MqttProbe probe(broker_.uri());
    probe.subscribe(kReports);
    auto gw = start(sim.ptyPath(), {{"GATEWAY_STATE_DIRECTORY", directory}});
    const std::string file = directory + "/bindings.json";
    ASSERT_EQ(linesOf(errorsOf(*gw)).size(), 1u) << gw->stderrText();
    EXPECT_NE(gw->stderrText().find(file), std::string::npos) << gw->stderrText();

    bind(probe, "U1", 1);
    ASSERT_TRUE(gw->waitForStderr("警告：无法保存绑定表到 " + file + ": "));
    // A change is tried at once (a second after the last attempt).
    std::this_thread::sleep_for(1100ms);
    bind(probe, "U2", 2);
    ASSERT_TRUE(gwtest::waitFor([&] {
        return occurrences(gw->stderrText(), "警告：无法保存绑定表到 " + file) == 2;
    })) << gw->stderrText();
    EXPECT_TRUE(ask(probe, "U1", 1));
    EXPECT_TRUE(ask(probe, "U2", 2));
    EXPECT_TRUE(gw->running());

    fs::remove(directory);
    fs::create_directory(directory);
    std::this_thread::sleep_for(1100ms);
    bind(probe, "U3", 3);
    ASSERT_TRUE(gwtest::waitFor([&] { return fs::exists(file); })) << gw->stderrText();
    stop(*gw);
    EXPECT_EQ(occurrences(errorsOf(*gw), "\n"), 3u) << gw->stderrText();
    const auto saved = bindingsFile(file);
    ASSERT_TRUE(saved) << fileText(file);
    EXPECT_EQ(*saved, (std::map<std::string, std::string>{{"1", "U1"}, {"2", "U2"}, {"3", "U3"}}));
}

// ---- the metrics file through node_exporter -----------------------------------

std::string series(const std::string& name) {
    return "positioning_gateway_" + name + "{identity=\"" + kId + "\"}";
}

// Frames of the test's own on a pseudo-terminal, binds and a limited flood;
// node_exporter's scrape shows them, at the file's period and after a clean
// stop.
TEST_F(FleetFeatures, MetricsThroughNodeExporterFollowWhatTheGatewayDid) {
    constexpr int kRate = 5;
    gwtest::Pty line;
    keepFromChildren(line);
    TempDir textfiles;
    const std::string metrics = textfiles.file("positioning-gateway.prom");
    gwtest::NodeExporter exporter(textfiles.path());
    MqttProbe probe(broker_.uri());
    probe.subscribe(kReports);
    auto gw = start(line.slavePath(), {{"GATEWAY_METRICS_FILE", metrics},
                                       {"GATEWAY_REQUEST_RATE", std::to_string(kRate)}});
    // The first round writes the file: no frame yet, on the broker.
    std::optional<std::string> scrape;
    ASSERT_TRUE(gwtest::waitFor(
        [&] {
            scrape = exporter.scrape();
            return scrape && gwtest::sample(*scrape, series("frames_total"));
        },
        20s))
        << exporter.log();
    EXPECT_EQ(gwtest::sample(*scrape, "node_textfile_scrape_error"), "0") << *scrape;
    EXPECT_EQ(gwtest::sample(*scrape, series("frames_total")), "0");
    EXPECT_EQ(gwtest::sample(*scrape, series("bindings")), "0");
    EXPECT_EQ(gwtest::sample(*scrape, series("broker_connected")), "1");
    EXPECT_EQ(gwtest::sample(*scrape, series("last_frame_age_seconds")), "+Inf");

    // Three devices bound; one of them asks 60 times at once.
    long frames = 0;
    const auto frame = [&] {
        ASSERT_TRUE(line.write(encodePositionFrame(static_cast<uint8_t>(1 + frames % 3),
                                                   static_cast<uint16_t>(frames % 500), 7)));
        ++frames;
    };
    for (int i = 0; i < 30; ++i) frame();
    ASSERT_TRUE(gw->waitForStdout(kCacheLine + "3, X: "));
    for (int tag = 1; tag <= 3; ++tag) bind(probe, "M" + std::to_string(tag), tag);
    const std::size_t from = probe.messages().size();
    constexpr int kAsked = 60;
    for (int i = 0; i < kAsked; ++i) probe.publish("app2dev/M1", kPositionRequest);
    probe.publish("app2dev/M2", kPositionRequest);
    ASSERT_TRUE(probe.waitFor([&](const auto& m) { return !reportsOfTag(m, 2, from).empty(); }));
    const auto answered = static_cast<long>(reportsOfTag(probe.messages(), 1, from).size());

    // Frames go on, a few a second, until the next write of the file.
    ASSERT_TRUE(gwtest::waitFor(
        [&] {
            frame();
            std::this_thread::sleep_for(100ms);
            scrape = exporter.scrape();
            return scrape && gwtest::sample(*scrape, series("frames_total")) != "0";
        },
        30s));
    EXPECT_EQ(gwtest::sample(*scrape, "node_textfile_scrape_error"), "0") << *scrape;
    const long counted = std::stol(gwtest::sample(*scrape, series("frames_total")).value_or("0"));
    EXPECT_GE(counted, 30);
    EXPECT_LE(counted, frames);
    EXPECT_EQ(gwtest::sample(*scrape, series("bindings")), "3");
    EXPECT_EQ(gwtest::sample(*scrape, series("broker_connected")), "1");
    EXPECT_EQ(gwtest::sample(*scrape, series("reconnections_total")), "0");
    const long refused =
        std::stol(gwtest::sample(*scrape, series("requests_refused_total")).value_or("-1"));
    // The burst (twice the rate) and what the rate added meanwhile were
    // answered; every other request was refused.
    EXPECT_EQ(refused, kAsked - answered) << "answered " << answered;
    EXPECT_GE(refused, kAsked - 2 * kRate - 2 * kRate);
    const double age =
        std::stod(gwtest::sample(*scrape, series("last_frame_age_seconds")).value_or("1e9"));
    EXPECT_GE(age, 0.0);
    EXPECT_LT(age, 5.0);

    // A clean stop writes the file once more, with every frame counted.
    ASSERT_TRUE(gwtest::waitFor([&] {
        return occurrences(gw->stdoutText(), kCacheLine) == static_cast<std::size_t>(frames);
    })) << occurrences(gw->stdoutText(), kCacheLine)
        << " of " << frames;
    stop(*gw);
    scrape = exporter.scrape();
    ASSERT_TRUE(scrape);
    EXPECT_EQ(gwtest::sample(*scrape, "node_textfile_scrape_error"), "0") << *scrape;
    EXPECT_EQ(gwtest::sample(*scrape, series("frames_total")), std::to_string(frames));
    EXPECT_EQ(gwtest::sample(*scrape, series("bindings")), "3");
    EXPECT_EQ(gwtest::sample(*scrape, series("broker_connected")), "0");
    EXPECT_EQ(gw->stderrText().find("无法写入指标文件"), std::string::npos) << gw->stderrText();
}

// ---- unset: nothing changes ----------------------------------------------------

// Without the settings (a stale limit alone turns nothing on): the reports'
// bytes are the six members only, a fast-asking device is answered every
// time, and nothing is written anywhere (the working directory and the
// identity directory stay as they were).
TEST_F(FleetFeatures, WithoutTheSettingsNothingChanges) {
    DeviceSimulator sim({"--tags", "1-20", "--rate", "10"});
    TempDir work;
    const Env cases[] = {{}, {{"GATEWAY_REPORT_TIME", "0"}, {"GATEWAY_STALE_AFTER_MS", "1"}}};
    int round = 0;
    for (const Env& env : cases) {
        SCOPED_TRACE(env.empty() ? "no settings" : "report time 0");
        MqttProbe probe(broker_.uri());
        probe.subscribe(kReports);
        probe.subscribe(kStatus);
        auto gw = start(sim.ptyPath(), env, work.path());
        const std::string dev = "P" + std::to_string(++round);
        const std::string bound = bind(probe, dev, 6);
        EXPECT_TRUE(std::regex_match(bound, kPlainReport)) << bound;
        const std::size_t from = probe.messages().size();
        constexpr std::size_t kAsked = 300;
        for (std::size_t i = 0; i < kAsked; ++i) probe.publish("app2dev/" + dev, kPositionRequest);
        EXPECT_TRUE(probe.waitFor(
            [&](const auto& m) { return reportsOfTag(m, 6, from).size() == kAsked; }, 30s))
            << reportsOfTag(probe.messages(), 6, from).size();
        for (const std::string& r : reportsOfTag(probe.messages(), 6, from))
            ASSERT_TRUE(std::regex_match(r, kPlainReport)) << r;
        stop(*gw);
        ASSERT_TRUE(gwtest::waitFor([&] { return stopStatus(probe).has_value(); }));
        EXPECT_EQ((*stopStatus(probe))["requests_refused"], 0) << *stopStatus(probe);
        EXPECT_EQ(errorsOf(*gw), "");
        EXPECT_TRUE(fs::is_empty(work.path()));
        std::vector<std::string> identity_dir;
        for (const auto& e : fs::directory_iterator(dir_.path()))
            identity_dir.push_back(e.path().filename());
        EXPECT_EQ(identity_dir, std::vector<std::string>{"Deviceld.txt"});
        // The retained status of this round must not reach the next one.
        probe.publish(kStatus, "", 1, true);
    }
}

}  // namespace
