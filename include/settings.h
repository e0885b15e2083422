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

// The text of --help.
std::string usageText();
