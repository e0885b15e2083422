// The broker address setting: one broker URI or a comma-separated list of
// them, whether an entry is reached with TLS, and the library's TLS options
// for such an entry. Pure functions, for any thread.
#pragma once

#include <mqtt/ssl_options.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// How to secure a connection to an ssl:// or mqtts:// entry: the broker's
// certificate is checked against ca_file (empty: the system's trust store)
// and its host name against the entry; cert_file (with key_file, or holding
// the key itself) is the client's own certificate, sent when the broker asks
// for one.
struct MqttTlsSettings {
    std::string ca_file;
    std::string cert_file;
    std::string key_file;
};

// The entries of a broker address setting ("tcp://a:1883,ssl://b:8883"),
// each without the blanks around it, in their order. Empty when an entry is
// empty ("a,,b", "a,").
std::vector<std::string> brokerAddressList(const std::string& text);

// True when the entry has a scheme the library connects to with TLS
// (ssl://, mqtts://); tcp:// and mqtt:// stay plain.
bool brokerEntryUsesTls(const std::string& entry);

// True when any entry of the setting uses TLS.
bool brokerAddressUsesTls(const std::string& broker_address);

// True when the setting mixes plain and TLS entries: credentials then cross
// the plain ones in clear.
bool brokerAddressMixesTls(const std::string& broker_address);

// The host of an entry: what stands between the scheme and the port
// ("tcp://broker.local:1883" -> "broker.local", "ssl://[::1]:8883" -> "::1").
std::string brokerEntryHost(const std::string& entry);

// Why `host` does not resolve (the resolver's own words), or nothing when it
// resolves. Asks the system's resolver: for the reason of a failed start.
std::optional<std::string> hostResolveProblem(const std::string& host);

// The entries of the setting, each checked by the library's own client
// constructor (it refuses an address it cannot use). Throws mqtt::exception
// naming the setting when an entry is empty or refused.
std::vector<std::string> checkedBrokerList(const std::string& broker_address,
                                           const std::string& client_id);

// The entries one walk through the list tries, in order: each once, from
// `first` (the entry that worked last) on. An entry whose last attempt got no
// answer within the connect timeout (`unanswered`, one flag per entry) is
// left out when `leave_out_unanswered`, unless that leaves none: a walk
// after a broker's restart then goes round the entries that answer, which
// costs milliseconds each, and not into the one that costs a whole timeout.
std::vector<std::size_t> brokerWalkOrder(std::size_t first, const std::vector<bool>& unanswered,
                                         bool leave_out_unanswered);

// The library's TLS options for a TLS entry: the broker's certificate and
// host name verified, the client certificate if one is set, and the
// library's handshake errors written as lines (paths and messages, never key
// material).
mqtt::ssl_options makeSslOptions(const MqttTlsSettings& tls);
