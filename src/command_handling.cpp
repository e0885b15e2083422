#include "command_handling.h"

#include <chrono>
#include <iostream>
#include <optional>

#include "command_checks.h"
#include "device_bindings.h"
#include "frame_time.h"
#include "gateway.h"
#include "health_reporter.h"
#include "log_line.h"
#include "position_cache.h"

DeviceBindings& deviceBindings() {
    static DeviceBindings bindings(g_device_tag_t,
                                   static_cast<std::uint32_t>(g_settings.request_rate));
    return bindings;
}

namespace {

// Builds the report for a cache slot and publishes it on the position topic.
// A report of the tag still waiting for the broker is replaced by this newer
// one: every device of the tag reads the same topic. With `reply` the report
// goes to the requester's response topic alone, with its correlation data,
// and is merged with no other.
void publishPositionOf(int slot, MqttTopicsHandler& handler,
                       const std::optional<ReplyAddress>& reply = std::nullopt) {
    positioningMapData bind_tag_send_data_t{0, 0, 0, 0, 0, 0};
    const CachedPosition cached =
        readCachedPosition(slot).value_or(CachedPosition{0, 0, std::nullopt});
    bind_tag_send_data_t.id = slot;
    bind_tag_send_data_t.resWidth = 500;
    bind_tag_send_data_t.resHeight = 500;
    bind_tag_send_data_t.resX = cached.x;
    bind_tag_send_data_t.resY = cached.y;
    bind_tag_send_data_t.resZ = 0;
    g_positioning_data_t = bind_tag_send_data_t;
    const std::string payload =
        g_settings.report_time
            ? transfor_json(g_positioning_data_t,
                            frameAge(cached.captured, std::chrono::steady_clock::now(),
                                     std::chrono::milliseconds(g_settings.stale_after_ms)))
            : transfor_json(g_positioning_data_t);
    if (reply) {
        handler.publishReply(*reply, payload, 1);
    } else {
        handler.publish(final_publish_topic, payload, 1, false, "tag " + std::to_string(slot));
    }
    g_health.reports.fetch_add(1, std::memory_order_relaxed);
}

// False, with one line, when the message asks for its answer on a topic
// the gateway may not publish to: such a request is answered nowhere.
bool replyAddressUsable(const std::optional<ReplyAddress>& reply) {
    if (!reply) return true;
    const auto problem = gateway::responseTopicProblem(reply->topic);
    if (!problem) return true;
    writeRemoteLine(LogPriority::error, "响应主题无效",
                    "错误：响应主题不能用于发布（" + *problem +
                        "），请求未应答: " + gateway::printableText(reply->topic));
    return false;
}

}  // namespace

void onCommandMessage(const std::weak_ptr<MqttTopicsHandler>& weak_handler,
                      const std::string& topic, const nlohmann::json& json,
                      const std::optional<ReplyAddress>& reply) {
    // Lines that remote senders cause are limited per kind (writeRemoteLine),
    // so that a flood of commands cannot flood the log.
    writeRemoteLine(LogPriority::info, "收到来自指令主题",
                    std::string("收到来自指令主题 [") + topic + "] 的消息。");
    std::string dev_id;
    std::string tag_id_text;
    try {
        if (gateway::bindMessageType(json) != 5000) return;
        dev_id = json.at("body").at("dev_id").get<std::string>();
        tag_id_text = json.at("body").at("tag_id").get<std::string>();
    } catch (const nlohmann::json::exception& e) {
        writeRemoteLine(
            LogPriority::error, "处理指令时JSON解析出错",
            std::string("处理指令时JSON解析出错: ") + gateway::printableMessage(e.what()));
        return;
    }
    // A sender must not choose what the gateway subscribes: a wildcard or a
    // topic the broker refuses is turned away before anything is bound.
    if (const auto problem = gateway::topicTextProblem(dev_id)) {
        writeRemoteLine(LogPriority::error, "处理指令时出错: 设备ID不能用作订阅主题",
                        "处理指令时出错: 设备ID不能用作订阅主题（" + *problem +
                            "）: " + gateway::printableText(dev_id));
        return;
    }
    const std::optional<int> tag_id_num_int = gateway::tagSlotFromText(tag_id_text);
    if (!tag_id_num_int) {
        writeRemoteLine(LogPriority::error, "处理指令时出错: 标签ID无效",
                        std::string("处理指令时出错: 标签ID无效（应为0到20的整数）: ") +
                            gateway::printableText(tag_id_text));
        return;
    }
    // Nothing is bound for a command whose report could not be sent.
    if (!replyAddressUsable(reply)) return;
    const std::string data_topic = "app2dev/" + dev_id;
    const DeviceBindings::Bound bound = deviceBindings().bind(tag_id_text, data_topic);
    g_health.bindings = bound.size;

    // Publish through the service this handler holds, so that a command that
    // arrives before startup has stored g_mqtt_handler is answered too.
    std::shared_ptr<MqttTopicsHandler> shared_handler = weak_handler.lock();
    if (!shared_handler) return;
    publishPositionOf(*tag_id_num_int, *shared_handler, reply);
    // A device the full table refused could never be answered: its topic is
    // not subscribed, or every refused bind would add a subscription for good.
    if (!bound.bound) return;
    writeRemoteLine(LogPriority::info, "指令解析成功",
                    std::string("指令解析成功，准备动态订阅主题: ") + data_topic);
    subscribeRequests(*shared_handler, data_topic);
    // The device that held the tag keeps its request topic only while it is
    // bound to another tag; otherwise the topic and what it held go.
    if (bound.previous_unbound) shared_handler->RemoveSubscription(bound.previous_topic);
}

void subscribeRequests(MqttTopicsHandler& handler, const std::string& request_topic) {
    handler.AddSubscription(request_topic,
                            [](const std::string& sub_topic, const nlohmann::json& sub_json,
                               const std::optional<ReplyAddress>& reply) {
                                onPositionRequest(sub_topic, sub_json, reply);
                            });
}

void onPositionRequest(const std::string& sub_topic, const nlohmann::json& sub_json,
                       const std::optional<ReplyAddress>& reply) {
    if (!gateway::isPositionRequest(sub_json)) return;
    const std::string device_local_label_id = deviceBindings().tagOfRequest(sub_topic);
    if (device_local_label_id == "empty") return;
    if (!replyAddressUsable(reply)) return;
    std::uint64_t refused = 0;
    const bool answered =
        deviceBindings().admit(sub_topic, std::chrono::steady_clock::now(), refused);
    if (refused > 0) {
        writeRemoteLine(LogPriority::warning, "请求超过每设备限制",
                        "警告：设备主题 \"" + gateway::printableText(sub_topic) +
                            "\" 的请求超过每秒 " + std::to_string(g_settings.request_rate) +
                            " 次，已拒绝 " + std::to_string(refused) + " 次");
    }
    if (!answered) {
        g_health.requests_refused.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const std::optional<int> tag_id_num_int = gateway::tagSlotFromText(device_local_label_id);
    if (!tag_id_num_int) {
        // Only valid tags are ever bound; this guards the cache all the same.
        writeLine(std::cerr, std::string("处理请求时出错: 标签ID无效: ") + device_local_label_id);
        return;
    }
    std::shared_ptr<MqttTopicsHandler> handler = g_mqtt_handler;
    if (!handler) return;
    // Limited like every line a remote sender causes: a flood of requests
    // must not flood the log.
    writeRemoteLine(LogPriority::info, "发送成功123", "发送成功123");
    publishPositionOf(*tag_id_num_int, *handler, reply);
}
