// Fuzz target: the bind command handler and the position request handler
// fed arbitrary payloads, in the order a sender would send them.
//
// Input: records separated by NUL bytes. A record's first byte picks the
// handler (bit 0: 0 bind command, 1 position request) and, for a request,
// which bound device topic it comes from (the other bits); the rest is the
// payload, which reaches a handler only when it parses as JSON (the topic
// service reports the others before any handler runs).
//
// Commands run with an empty handler reference, as before startup ends;
// requests run with a process-wide handler that was never connected, so an
// answer goes all the way through the cache and the report text and ends in
// the client's "not connected" line. Checked for every record:
//  - nothing escapes the handlers;
//  - the output is one of the documented outcomes, one line each;
//  - the device table holds at most 20 bindings, each of a valid tag text
//    and a plain device topic, and changes only as the command said.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "command_checks.h"
#include "gateway.h"
#include "position_cache.h"

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& payload) {
    std::cerr << "command fuzz invariant broken: " << what << "\npayload: " << payload << std::endl;
    std::abort();
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

// The text ends in a line end and is one line whose start is one of `prefixes`.
bool oneLineOf(const std::string& text, const std::vector<std::string>& prefixes) {
    if (text.empty() || text.back() != '\n') return false;
    for (const auto& p : prefixes)
        if (startsWith(text, p)) return true;
    return false;
}

// std::cout and std::cerr into strings for the duration of one call.
class Capture {
  public:
    Capture() : old_out_(std::cout.rdbuf(out_.rdbuf())), old_err_(std::cerr.rdbuf(err_.rdbuf())) {}
    ~Capture() {
        std::cout.rdbuf(old_out_);
        std::cerr.rdbuf(old_err_);
    }
    std::string out() const { return out_.str(); }
    std::string err() const { return err_.str(); }

  private:
    std::ostringstream out_, err_;
    std::streambuf* old_out_;
    std::streambuf* old_err_;
};

const std::string kCommandTopic = "ser2dev/GW";
const std::string kReceipt = "收到来自指令主题 [" + kCommandTopic + "] 的消息。\n";
const std::vector<std::string> kCommandErrors = {
    "处理指令时JSON解析出错: ",
    "处理指令时出错: 设备ID不能用作订阅主题（",
    "处理指令时出错: 标签ID无效（应为0到20的整数）: ",
    "设备表已满，无法插入更多数据！",
};

// Lines that remote senders cause are limited per kind: past about 20 a
// second a line is counted instead of written, and a summary line of the
// count comes with a later line. At the fuzzer's rate most lines are counted,
// so a line may be missing; the summary lines are taken out before the
// checks.
std::string withoutSummaries(const std::string& text) {
    std::string kept;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(start, end - start);
        if (!startsWith(line, "日志限流：")) kept += line;
        start = end;
    }
    return kept;
}

void checkTable(const std::string& payload) {
    if (g_device_tag_t.table.size() > deviceTable::kMaxEntries)
        fail("device table over 20 entries", payload);
    for (const auto& e : g_device_tag_t.table) {
        if (!gateway::tagSlotFromText(e.tag_id))
            fail("bound tag text is no slot: " + e.tag_id, payload);
        if (!startsWith(e.device_id, "app2dev/") || !gateway::isSafeDeviceId(e.device_id.substr(8)))
            fail("bound device topic is not plain: " + e.device_id, payload);
    }
}

void runCommand(const nlohmann::json& json, const std::string& payload) {
    const auto before = g_device_tag_t.table;
    std::string out, err;
    {
        Capture capture;
        onCommandMessage(std::weak_ptr<MqttTopicsHandler>(), kCommandTopic, json);
        out = withoutSummaries(capture.out());
        err = withoutSummaries(capture.err());
    }
    if (!out.empty() && out != kReceipt)
        fail("command with another line than its receipt: " + out, payload);
    if (!err.empty() && !oneLineOf(err, kCommandErrors))
        fail("undocumented command outcome: " + err, payload);
    checkTable(payload);
    const auto& after = g_device_tag_t.table;
    const bool changed =
        after.size() != before.size() ||
        !std::equal(after.begin(), after.end(), before.begin(), [](const auto& a, const auto& b) {
            return a.tag_id == b.tag_id && a.device_id == b.device_id;
        });
    if (!changed) return;
    if (!err.empty()) fail("table changed by a refused command", payload);
    const auto& body = json.at("body");
    const std::string tag = body.at("tag_id").get<std::string>();
    const std::string topic = "app2dev/" + body.at("dev_id").get<std::string>();
    bool found = false;
    for (const auto& e : after) found = found || (e.tag_id == tag && e.device_id == topic);
    if (!found) fail("table changed, but not to the commanded binding", payload);
}

void runRequest(const std::string& topic, const nlohmann::json& json, const std::string& payload) {
    std::string out, err;
    {
        Capture capture;
        onPositionRequest(topic, json);
        out = withoutSummaries(capture.out());
        err = withoutSummaries(capture.err());
    }
    if (out.empty() && err.empty()) return;  // not a request, or from no bound device
    // The answer's line joins the per-kind limit: past 20 a second it is
    // counted instead of written, and only the publish attempt shows.
    if ((!out.empty() && out != "发送成功123\n") ||
        !oneLineOf(err, {"错误：未连接，无法发布消息到主题 "}))
        fail("undocumented request outcome: " + out + err, payload);
    if (!gateway::isPositionRequest(json)) fail("answered what is not a request", payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const bool ready = [] {
        fillTagIds();
        g_mqtt_handler = std::make_shared<MqttTopicsHandler>("tcp://127.0.0.1:1", "fuzz");
        return true;
    }();
    (void)ready;
    g_device_tag_t.table.clear();

    const std::string input(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    while (start < input.size()) {
        std::size_t end = input.find('\0', start);
        if (end == std::string::npos) end = input.size();
        const std::string record = input.substr(start, end - start);
        start = end + 1;
        if (record.empty()) continue;
        const auto selector = static_cast<unsigned char>(record[0]);
        const std::string payload = record.substr(1);
        const nlohmann::json json = nlohmann::json::parse(payload, nullptr, false);
        if (json.is_discarded()) continue;
        if ((selector & 1u) == 0) {
            runCommand(json, payload);
        } else {
            const auto& table = g_device_tag_t.table;
            const std::string topic =
                table.empty() ? "app2dev/unbound" : table[(selector >> 1) % table.size()].device_id;
            runRequest(topic, json, payload);
        }
    }
    return 0;
}
