// What MQTT 5 adds to a connection: the options and CONNECT properties it
// connects with, how a broker's refusal of the version shows, and a
// message's reply address (Response Topic and Correlation Data). Pure
// functions over the library's types, for any thread.
#pragma once

#include <mqtt/connect_options.h>
#include <mqtt/exception.h>
#include <mqtt/properties.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

enum class MqttVersion { v3_1_1, v5 };

// Where a message asks to be answered (MQTT 5): its Response Topic, as the
// sender wrote it (not checked), and its Correlation Data (may be empty).
struct ReplyAddress {
    std::string topic;
    std::string correlation_data;
};

// The 3.1.1 options made MQTT 5: the same clean-session choice as clean start.
void useMqtt5(mqtt::connect_options& options);
// The Session Expiry Interval of a kept session under MQTT 5: about 68
// years, never in practice (see mqtt5_options.cpp for why, and why not
// 0xFFFFFFFF).
constexpr uint32_t kKeptSessionExpiryS = 0x7FFFFFFF;
// The CONNECT's properties under MQTT 5: a Maximum Packet Size, and with
// `keep_session` (clean start off) a Session Expiry Interval of
// kKeptSessionExpiryS; without it none (0: the session ends with the
// connection).
mqtt::properties connectProperties(std::size_t max_packet_bytes, bool keep_session);
// True when the connect failed because the broker does not speak `version`.
bool refusedForVersion(const mqtt::exception& e, MqttVersion version);
// The message's reply address; nothing without a Response Topic.
std::optional<ReplyAddress> replyAddressOf(const mqtt::properties& props);
