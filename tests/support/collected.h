// What a topic callback received, readable from the test thread, and the
// wait until the broker holds the filters a test asked for.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "mqtt_probe.h"
#include "wait_for.h"

namespace gwtest {

// Collects (topic, value) pairs: Value is the payload text for the MQTT
// controller's callbacks and a parsed JSON value for the JSON service's.
// callback() runs on the library's callback thread, the rest on the test's.
template <typename Value>
class Collected {
  public:
    using Item = std::pair<std::string, Value>;

    auto callback() {
        return [this](const std::string& topic, const Value& value) {
            std::lock_guard<std::mutex> lock(items_mutex_);
            items_.emplace_back(topic, value);
        };
    }
    std::size_t count() const {
        std::lock_guard<std::mutex> lock(items_mutex_);
        return items_.size();
    }
    std::size_t countTopic(const std::string& topic) const {
        std::lock_guard<std::mutex> lock(items_mutex_);
        std::size_t n = 0;
        for (const auto& item : items_) n += item.first == topic ? 1 : 0;
        return n;
    }
    std::vector<Item> all() const {
        std::lock_guard<std::mutex> lock(items_mutex_);
        return items_;
    }

  private:
    std::vector<Item> items_;
    mutable std::mutex items_mutex_;  // guards items_
};

// Subscriptions are not awaited by the client under test, and a message
// published before the broker holds a filter is gone. `subscribe_marker`
// subscribes `marker` last, with a callback of `marks`; the marker is then
// published until it arrives, and the broker holds every filter asked for
// before it (it takes a client's filters in order). False after `timeout`.
template <typename Value>
bool syncThrough(const Collected<Value>& marks, const std::function<void()>& subscribe_marker,
                 MqttProbe& probe, const std::string& marker, const std::string& payload,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const std::size_t before = marks.count();
    subscribe_marker();
    return waitFor(
        [&] {
            probe.publish(marker, payload);
            return waitFor([&] { return marks.count() > before; }, std::chrono::milliseconds(100));
        },
        timeout);
}

}  // namespace gwtest
