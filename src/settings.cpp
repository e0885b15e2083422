/*
 * Turns environment variables into the gateway's configuration. The text settings are constants
 * filled by getenv during static initialization. The TLS and number settings go through functions
 * that take a lookup, so their values can come from elsewhere, and that report bad input as an
 * error text in the result.
 */
#include "settings.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace {

// Only an unset variable takes the fallback; one set to an empty string stays empty.
std::string settingOr(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string(fallback);
}

// Unset and empty stay apart here: nullopt for the first, an empty string for the second.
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

// Without a TLS address the file variables are not looked up, so a wrong one is no error there.
// Only the combination of names is checked, not whether the files exist.
BrokerTlsSettings tlsSettingsFromEnvironment(const std::string& broker_address,
                                             const EnvironmentLookup& lookup) {
    BrokerTlsSettings tls;
    if (!brokerAddressUsesTls(broker_address)) return tls;
    // lookup may return null, from which a std::string must not be built.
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

// Must stay below BROKER_ADDRESS: constants of one source file are initialized in the order of
// their definitions.
const BrokerTlsSettings BROKER_TLS = tlsSettingsFromEnvironment(BROKER_ADDRESS);

// Null gives the fallback, without a range check; other text must be a whole number from min to
// max. For 1 to 300, "300" gives 300, while "301", "5s" and an empty text give nullopt.
std::optional<long long> numberSetting(const char* text, long long fallback, long long min,
                                       long long max) {
    if (text == nullptr) return fallback;
    const std::string_view digits(text);
    long long value = 0;
    const char* end = digits.data() + digits.size();
    // from_chars accepts a minus sign, so "-0" would otherwise pass as 0.
    if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
    const auto result = std::from_chars(digits.data(), end, value);
    if (result.ec != std::errc() || result.ptr != end || value < min || value > max)
        return std::nullopt;
    return value;
}

// Stops at the first bad entry, in table order. Entries before it are already stored and the two
// flags are not, so the settings are complete only when error is empty.
NumberSettingsOrError numberSettingsFrom(const EnvironmentLookup& lookup) {
    NumberSettingsOrError out;
    NumberSettings& s = out.settings;
    struct Entry {
        const char* name;
        long long min;
        long long max;
        long long* target;
        // What the line says is expected; empty: the range.
        const char* expected = "";
    };
    // The table writes through long long pointers, so the two bools pass through locals and are
    // copied back after the loop.
    long long report_time = s.report_time ? 1 : 0;
    long long persistent_session = s.persistent_session ? 1 : 0;
    const Entry entries[] = {
        {"GATEWAY_CONNECT_TIMEOUT", 1, 300, &s.connect_timeout_s},
        {"GATEWAY_REPORT_TIME", 0, 1, &report_time},
        {"GATEWAY_STALE_AFTER_MS", 0, 86'400'000, &s.stale_after_ms},
        {"GATEWAY_REQUEST_RATE", 0, 1'000'000, &s.request_rate},
        {"GATEWAY_MQTT_VERSION", 3, 5, &s.mqtt_version, "3 或 5"},
        {"GATEWAY_PERSISTENT_SESSION", 0, 1, &persistent_session},
    };
    for (const Entry& e : entries) {
        const char* text = lookup(e.name);
        // The target still holds its default here, which makes it the fallback for an unset
        // variable.
        auto value = numberSetting(text, *e.target, e.min, e.max);
        // Protocol level 4 is 3.1.1 on the wire, but the setting names
        // versions: a 4 is more likely a slip than a wish.
        if (e.target == &s.mqtt_version && value == 4) value.reset();
        // An unset variable yields its default, so text is not null below as long as the default
        // MQTT version is not 4.
        if (!value) {
            const std::string expected =
                *e.expected != '\0'
                    ? std::string(e.expected)
                    : std::to_string(e.min) + " 到 " + std::to_string(e.max) + " 的整数";
            out.error = std::string("设置 ") + e.name + " 无效（应为 " + expected + "）: " + text;
            return out;
        }
        *e.target = *value;
    }
    s.report_time = report_time == 1;
    s.persistent_session = persistent_session == 1;
    return out;
}

// The GATEWAY_DEFAULT_ macros are joined in as string literals and must stay literals. The numeric
// defaults are typed out, so a change to NumberSettings has to be repeated here.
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
           "  GATEWAY_CONNECT_TIMEOUT seconds per connection attempt with a broker list "
           "(default 5)\n"
           "  GATEWAY_REPORT_TIME=1   reports carry captured_ms, age_ms and stale\n"
           "  GATEWAY_STALE_AFTER_MS  a tag is stale after this long without a frame "
           "(default 3000)\n"
           "  GATEWAY_REQUEST_RATE    requests a second per device, 0 = no limit (default 0)\n"
           "  GATEWAY_MQTT_VERSION    3 (MQTT 3.1.1, default) or 5 (MQTT 5: replies to a\n"
           "                          request's response topic)\n"
           "  GATEWAY_PERSISTENT_SESSION=1  the broker keeps the session while the gateway is\n"
           "                          away (needs GATEWAY_CLIENT_ID of its own)\n"
           "  GATEWAY_STATE_DIRECTORY directory where the bindings are kept across restarts\n"
           "  GATEWAY_METRICS_FILE    file of metrics for node_exporter's textfile collector\n"
           "  GATEWAY_CA_FILE, GATEWAY_CERT_FILE, GATEWAY_KEY_FILE  TLS files for ssl:// and "
           "mqtts://\n"
           "\n"
           "SIGINT or SIGTERM stops the device's output, closes the port, leaves the broker\n"
           "and exits with the signal's number. SIGHUP reads the TLS files again and\n"
           "reconnects to the broker.";
}
