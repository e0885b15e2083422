#include "settings.h"

#include <cstdlib>

namespace {

std::string settingOr(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string(fallback);
}

std::optional<std::string> optionalSetting(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace

const std::string BROKER_ADDRESS =
    settingOr("GATEWAY_BROKER_ADDRESS", GATEWAY_DEFAULT_BROKER_ADDRESS);
const std::string CLIENT_ID = settingOr("GATEWAY_CLIENT_ID", GATEWAY_DEFAULT_CLIENT_ID);
const std::string USERNAME = settingOr("GATEWAY_USERNAME", GATEWAY_DEFAULT_USERNAME);
const std::string PASSWORD = settingOr("GATEWAY_PASSWORD", "");
const std::string IDENTITY_DIR = settingOr("GATEWAY_IDENTITY_DIR", GATEWAY_DEFAULT_IDENTITY_DIR);
const std::optional<std::string> STATUS_TOPIC_SETTING = optionalSetting("GATEWAY_STATUS_TOPIC");

BrokerTlsSettings tlsSettingsFromEnvironment(const std::string& broker_address,
                                             const EnvironmentLookup& lookup) {
    BrokerTlsSettings tls;
    if (!brokerAddressUsesTls(broker_address)) return tls;
    const auto setting = [&lookup](const char* name) {
        const char* value = lookup(name);
        return std::string(value ? value : "");
    };
    tls.files.ca_file = setting("GATEWAY_CA_FILE");
    tls.files.cert_file = setting("GATEWAY_CERT_FILE");
    tls.files.key_file = setting("GATEWAY_KEY_FILE");
    // The library would silently connect without a client certificate.
    if (!tls.files.key_file.empty() && tls.files.cert_file.empty()) {
        tls.error = "设置了 GATEWAY_KEY_FILE 但未设置 GATEWAY_CERT_FILE";
    }
    return tls;
}

const BrokerTlsSettings BROKER_TLS = tlsSettingsFromEnvironment(BROKER_ADDRESS);

std::string usageText() {
    return "Usage: positioning-gateway [SERIAL_DEVICE]   (default /dev/ttyUSB0)\n"
           "       positioning-gateway --help | --version\n"
           "\n"
           "Settings (environment):\n"
           "  GATEWAY_BROKER_ADDRESS  broker URI (default " GATEWAY_DEFAULT_BROKER_ADDRESS
           ")\n"
           "  GATEWAY_USERNAME, GATEWAY_PASSWORD  broker credentials (empty user name: none)\n"
           "  GATEWAY_CLIENT_ID       MQTT client id (default " GATEWAY_DEFAULT_CLIENT_ID
           ")\n"
           "  GATEWAY_IDENTITY_DIR    directory of Deviceld.txt "
           "(default " GATEWAY_DEFAULT_IDENTITY_DIR
           ")\n"
           "  GATEWAY_CA_FILE, GATEWAY_CERT_FILE, GATEWAY_KEY_FILE  TLS files for ssl:// and "
           "mqtts://\n"
           "\n"
           "SIGINT or SIGTERM stops the device's output, closes the port, leaves the broker\n"
           "and exits with the signal's number.";
}
