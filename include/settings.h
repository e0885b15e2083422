// The gateway's settings, read once from the environment at start, and the
// usage text that names them.
//
// Threads: constants once the process runs; any thread may read them.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "broker_address.h"

// Settings, fixed for the life of the process. Each has a build-time default
// and is overridden by the environment variable GATEWAY_<NAME>.
extern const std::string BROKER_ADDRESS;
extern const std::string CLIENT_ID;
extern const std::string USERNAME;
extern const std::string PASSWORD;
extern const std::string IDENTITY_DIR;

// The broker's TLS files for `broker_address`, from GATEWAY_CA_FILE,
// GATEWAY_CERT_FILE and GATEWAY_KEY_FILE as `lookup` returns them (null or
// empty: not set), and why they cannot be used (empty when they can). A plain
// broker address ignores the variables.
struct BrokerTlsSettings {
    MqttTlsSettings files;
    std::string error;
};
using EnvironmentLookup = std::function<const char*(const char*)>;
BrokerTlsSettings tlsSettingsFromEnvironment(const std::string& broker_address,
                                             const EnvironmentLookup& lookup = std::getenv);
extern const BrokerTlsSettings BROKER_TLS;
// Unset: the status goes to the gateway's own status topic; set but empty: off.
extern const std::optional<std::string> STATUS_TOPIC_SETTING;

// A whole number of a setting: `text` (null: unset, `fallback`) in decimal
// digits from `min` to `max`; nothing for any other text.
std::optional<long long> numberSetting(const char* text, long long fallback, long long min,
                                       long long max);

// The settings given as numbers, checked at start.
struct NumberSettings {
    // Seconds one connection attempt may take when the list has two or more
    // entries (GATEWAY_CONNECT_TIMEOUT); with one entry the library's own.
    long long connect_timeout_s = 5;
    // Reports carry the frame's capture time and age (GATEWAY_REPORT_TIME=1).
    bool report_time = false;
    // A tag is stale after this long without a frame (GATEWAY_STALE_AFTER_MS).
    long long stale_after_ms = 3000;
    // Requests a second per device, 0: no limit (GATEWAY_REQUEST_RATE).
    long long request_rate = 0;
    // The MQTT protocol version the gateway connects with: 3 (3.1.1) or 5
    // (GATEWAY_MQTT_VERSION).
    long long mqtt_version = 3;
    // The broker keeps the gateway's session while it is away
    // (GATEWAY_PERSISTENT_SESSION=1); needs a client id of its own.
    bool persistent_session = false;
};
// The settings from `lookup`, or the line that says which one is wrong.
struct NumberSettingsOrError {
    NumberSettings settings;
    std::string error;
};
NumberSettingsOrError numberSettingsFrom(const EnvironmentLookup& lookup = std::getenv);

// The text of --help.
std::string usageText();
