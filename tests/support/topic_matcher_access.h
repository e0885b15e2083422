// Test access to the MQTT controller's private topic-filter matcher, for the
// controller's tests and the topic fuzz target.
#pragma once

#include <string>

#include "mqtt_controller.h"

struct TopicMatcherAccess {
    static bool matches(const std::string& sub, const std::string& topic) {
        return MqttController::topic_matches_sub(sub, topic);
    }
};
