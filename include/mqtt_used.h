// The JSON topic service: an MQTT client whose subscriptions are made on a
// worker thread of its own, whose callbacks receive payloads already parsed
// as JSON, and which publishes JSON values.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <queue>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "mqtt_controller.h"

// Threads:
// - AddSubscription, AddSubscriptions and RemoveSubscription run on the
//   caller's thread, any thread: the startup thread, and the MQTT callback
//   thread from inside JSON callbacks (with a kept session both at once, as
//   what waited for the gateway comes while it still restores its topics).
// - The worker thread runs every broker subscribe and unsubscribe, in the
//   order requested; this lets a JSON callback, which runs under the
//   controller's dispatch lock, change subscriptions.
// - PublishJson may be called from any thread, callbacks included.
// - JSON callbacks run on the MQTT callback thread.
// An AddressedJsonCallback hears a message's reply address under MQTT 5;
// under 3.1.1 it is registered as a plain callback and hears none.
// Destroy it from neither its worker nor one of its callbacks.
// Lock order: neither of its mutexes is held while the other is taken.
class MqttTopicsHandler : public MqttController {
  public:
    using JsonCallback = std::function<void(const std::string&, const nlohmann::json&)>;
    using SimpleJsonCallback = std::function<void(const nlohmann::json&)>;
    using AddressedJsonCallback = std::function<void(const std::string&, const nlohmann::json&,
                                                     const std::optional<ReplyAddress>&)>;

    MqttTopicsHandler(const std::string& broker_address, const std::string& client_id,
                      MqttVersion version = MqttVersion::v3_1_1);
    ~MqttTopicsHandler();
    MqttTopicsHandler(const MqttTopicsHandler&) = delete;
    MqttTopicsHandler& operator=(const MqttTopicsHandler&) = delete;
    MqttTopicsHandler(MqttTopicsHandler&&) = delete;
    MqttTopicsHandler& operator=(MqttTopicsHandler&&) = delete;

    void AddSubscription(const std::string& topic, JsonCallback callback);
    void AddSubscription(const std::string& topic, SimpleJsonCallback callback);
    void AddSubscription(const std::string& topic, AddressedJsonCallback callback);
    void AddSubscriptions(const std::vector<std::string>& topics,
                          SimpleJsonCallback common_callback);
    void RemoveSubscription(const std::string& topic);
    // Before the first connect of a kept session: messages on `topic` go to
    // `callback` as soon as the broker sends them (what waited for the client
    // comes right after the CONNACK); AddSubscription still subscribes.
    void RouteBeforeConnect(const std::string& topic, AddressedJsonCallback callback);
    void InitBaseSubscription();
    // Runs `task` on the worker thread after the subscription changes asked
    // for before it; a task that never runs tells that the worker is stuck.
    void RunOnWorker(std::function<void()> task);
    void PublishJson(const std::string& topic, const nlohmann::json& json_payload, int qos = 1,
                     bool retained = false);

  private:
    // The library's callbacks for the JSON ones: the payload parsed first.
    static MessageCallback parsing(JsonCallback callback);
    static AddressedMessageCallback parsing(AddressedJsonCallback callback);
    static JsonCallback withoutReply(AddressedJsonCallback callback);
    // Records the filter and queues its subscription on the worker.
    template <typename Callback>
    void addOnWorker(const std::string& topic, Callback wrapped_callback);
    void post_task(std::function<void()> task);
    void worker_thread_func();

    // The filters asked for and not removed; the callbacks live in the
    // controller's table.
    std::mutex active_subscriptions_mutex_;
    std::unordered_set<std::string>
        active_subscriptions_;  // guarded by active_subscriptions_mutex_
    const MqttVersion version_;
    std::queue<std::function<void()>> task_queue_;
    std::mutex queue_mutex_;  // guards task_queue_ and the destructor's change of stop_worker_
    std::condition_variable condition_;
    std::thread worker_thread_;
    std::atomic<bool> stop_worker_{false};
};
