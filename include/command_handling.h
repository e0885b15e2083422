// The bind command and the position request: what a remote device sends,
// checked, bound and answered with a report of its tag.
//
// Threads: the handlers run on the MQTT library's callback thread (one
// message at a time); subscribeRequests also on the main thread at start,
// for bindings restored from the state directory. The bindings are
// DeviceBindings' (its own lock); no lock is held across a publish.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "mqtt_used.h"
#include "settings.h"

class DeviceBindings;

// The settings checked at start (main thread), read by the handlers.
extern NumberSettings g_settings;
// The process's bindings: the device-tag table, the request limits and the
// state directory.
DeviceBindings& deviceBindings();

// The bind command handler and the position request handler.
// A message with a reply address (MQTT 5 Response Topic) is answered there
// alone; one whose response topic cannot be published to, nowhere.
void onCommandMessage(const std::weak_ptr<MqttTopicsHandler>& weak_handler,
                      const std::string& topic, const nlohmann::json& json,
                      const std::optional<ReplyAddress>& reply = std::nullopt);
void onPositionRequest(const std::string& sub_topic, const nlohmann::json& sub_json,
                       const std::optional<ReplyAddress>& reply = std::nullopt);
// Subscribes a device's request topic with the request handler.
void subscribeRequests(MqttTopicsHandler& handler, const std::string& request_topic);
