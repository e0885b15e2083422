/*
 * Turns JSON callbacks into the plain string callbacks that the MQTT controller takes, and moves
 * subscription changes onto one worker thread. Adding or removing a topic first updates the set of
 * active topics on the caller's thread, then queues the broker call, which the worker runs in
 * posting order. Routing before the connection and publishing skip the queue and run on the
 * caller's thread. The queue and the topic set have separate mutexes, and neither is held during a
 * broker call.
 */
#include "mqtt_used.h"

#include <exception>
#include <iostream>
#include <utility>

#include "command_checks.h"
#include "log_line.h"

namespace {

constexpr int kSubscriptionQos = 1;
const char* const kSystemStatusTopic = "ser/dev";

// Parses the payload and hands it to `call`; a payload that is no JSON (or a
// callback that meets JSON it cannot parse) gives one line.
template <typename Call>
void parseThen(const std::string& received_topic, const std::string& payload, const Call& call) {
    try {
        const nlohmann::json value = nlohmann::json::parse(payload);
        // Only parse errors are caught around this call, so any other exception from the callback,
        // such as a JSON type error, goes on to whoever delivered the message.
        call(value);
    } catch (const nlohmann::json::parse_error& e) {
        writeRemoteLine(LogPriority::error, "JSON解析错误",
                        "在主题 \"" + received_topic +
                            "\" 上发生JSON解析错误: " + gateway::printableMessage(e.what()));
    }
}

}  // namespace

MqttTopicsHandler::MqttTopicsHandler(const std::string& broker_address,
                                     const std::string& client_id, MqttVersion version)
    : MqttController(broker_address, client_id, version), version_(version) {
    // Started in the body, once the base and all members are built, because the worker uses the
    // queue, mutex and stop flag at once.
    worker_thread_ = std::thread(&MqttTopicsHandler::worker_thread_func, this);
}

MqttTopicsHandler::~MqttTopicsHandler() {
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        // Set under the queue mutex so that the change cannot fall between the worker's predicate
        // check and its sleep, where the notification would be lost.
        stop_worker_ = true;
    }
    condition_.notify_one();
    // Waits for a task already running; tasks still queued are dropped. The join must come before
    // the members are destroyed, since the worker still uses them.
    if (worker_thread_.joinable()) worker_thread_.join();
}

void MqttTopicsHandler::post_task(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        task_queue_.push(std::move(task));
    }
    condition_.notify_one();
}

void MqttTopicsHandler::worker_thread_func() {
    while (!stop_worker_) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(queue_mutex_);
            condition_.wait(lock, [this] { return !task_queue_.empty() || stop_worker_; });
            // Stopping wins over a queue that still holds tasks.
            if (stop_worker_) return;
            task = std::move(task_queue_.front());
            task_queue_.pop();
        }
        // Runs with the lock released, so a task may itself post another one and other threads can
        // queue work during a slow broker call.
        if (task) task();
    }
}

template <typename Callback>
void MqttTopicsHandler::addOnWorker(const std::string& topic, Callback wrapped_callback) {
    bool existed;
    {
        std::lock_guard<std::mutex> lock(active_subscriptions_mutex_);
        // insert() yields false when the topic is already there. The set records what was asked
        // for, not what the broker has confirmed: the topic counts as active before the worker
        // subscribes.
        existed = !active_subscriptions_.insert(topic).second;
    }
    if (existed) {
        writeLine(LogPriority::warning, "警告：主题 \"" + topic + "\" 的订阅已存在，将被覆盖。");
    }
    // Captures topic and callback by value, because the task outlives this call.
    post_task([this, topic, wrapped_callback] {
        writeLine(std::cout, "工作线程：正在执行订阅主题: " + topic);
        subscribe(std::vector<std::string>{topic}, kSubscriptionQos, wrapped_callback);
    });
}

MqttController::MessageCallback MqttTopicsHandler::parsing(JsonCallback callback) {
    return [callback](const std::string& received_topic, const std::string& payload) {
        parseThen(received_topic, payload,
                  [&](const nlohmann::json& value) { callback(received_topic, value); });
    };
}

MqttController::AddressedMessageCallback MqttTopicsHandler::parsing(
    AddressedJsonCallback callback) {
    return [callback](const std::string& received_topic, const std::string& payload,
                      const std::optional<ReplyAddress>& reply) {
        parseThen(received_topic, payload,
                  [&](const nlohmann::json& value) { callback(received_topic, value, reply); });
    };
}

MqttTopicsHandler::JsonCallback MqttTopicsHandler::withoutReply(AddressedJsonCallback callback) {
    return [callback](const std::string& received_topic, const nlohmann::json& value) {
        callback(received_topic, value, std::nullopt);
    };
}

void MqttTopicsHandler::AddSubscription(const std::string& topic, JsonCallback callback) {
    addOnWorker(topic, parsing(std::move(callback)));
}

void MqttTopicsHandler::AddSubscription(const std::string& topic, AddressedJsonCallback callback) {
    // Without MQTT 5 there is never a reply address to read.
    if (version_ != MqttVersion::v5) {
        // withoutReply() returns a JsonCallback, so this picks the other overload and does not
        // recurse.
        AddSubscription(topic, withoutReply(std::move(callback)));
        return;
    }
    addOnWorker(topic, parsing(std::move(callback)));
}

// Leaves the set of active topics alone, so RemoveSubscription() reports a topic that was only
// routed here as not subscribed.
void MqttTopicsHandler::RouteBeforeConnect(const std::string& topic,
                                           AddressedJsonCallback callback) {
    if (version_ != MqttVersion::v5)
        route({topic}, parsing(withoutReply(std::move(callback))));
    else
        route({topic}, parsing(std::move(callback)));
}

void MqttTopicsHandler::AddSubscription(const std::string& topic, SimpleJsonCallback callback) {
    JsonCallback full_callback = [callback](const std::string& /*topic*/,
                                            const nlohmann::json& value) { callback(value); };
    AddSubscription(topic, std::move(full_callback));
}

void MqttTopicsHandler::AddSubscriptions(const std::vector<std::string>& topics,
                                         SimpleJsonCallback common_callback) {
    for (const auto& topic : topics) AddSubscription(topic, common_callback);
}

void MqttTopicsHandler::RemoveSubscription(const std::string& topic) {
    bool removed;
    {
        std::lock_guard<std::mutex> lock(active_subscriptions_mutex_);
        // Erased before the worker unsubscribes, so a second removal stops at the check below. Add
        // followed by remove from one thread still reaches the broker in that order, as the queue
        // is first in, first out.
        removed = active_subscriptions_.erase(topic) != 0;
    }
    if (!removed) {
        writeLine(std::cerr, "无法移除订阅：主题 \"" + topic + "\" 未被订阅。");
        return;
    }
    post_task([this, topic] {
        unsubscribe(topic);
        writeLine(std::cout, "工作线程：已取消订阅主题: " + topic);
    });
}

void MqttTopicsHandler::InitBaseSubscription() {
    AddSubscription(kSystemStatusTopic, SimpleJsonCallback([](const nlohmann::json& value) {
                        try {
                            writeLine(std::cout, "[收到系统状态] " + value.dump(2));
                        } catch (const std::exception& e) {
                            writeLine(std::cerr, std::string("处理系统状态时出错: ") + e.what());
                        }
                    }));
}

void MqttTopicsHandler::RunOnWorker(std::function<void()> task) {
    post_task(std::move(task));
}

void MqttTopicsHandler::PublishJson(const std::string& topic, const nlohmann::json& json_payload,
                                    int qos, bool retained) {
    try {
        // dump() throws on strings that are not valid UTF-8; the catch turns that, like a standard
        // exception from publish(), into one error line.
        publish(topic, json_payload.dump(), qos, retained);
    } catch (const std::exception& e) {
        writeLine(std::cerr, "向主题 \"" + topic + "\" 发布 JSON 失败: " + e.what());
    }
}
