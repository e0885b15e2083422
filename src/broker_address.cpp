#include "broker_address.h"

#include <mqtt/async_client.h>
#include <netdb.h>
#include <sys/socket.h>

#include <iostream>
#include <string_view>

#include "log_line.h"

namespace {

bool hasPrefix(const std::string& text, const char* prefix) {
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

}  // namespace

std::vector<std::string> brokerAddressList(const std::string& text) {
    std::vector<std::string> entries;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t comma = text.find(',', begin);
        const std::size_t end = comma == std::string::npos ? text.size() : comma;
        std::size_t first = begin;
        std::size_t last = end;
        while (first < last && (text[first] == ' ' || text[first] == '\t')) ++first;
        while (last > first && (text[last - 1] == ' ' || text[last - 1] == '\t')) --last;
        if (first == last) return {};
        entries.push_back(text.substr(first, last - first));
        if (comma == std::string::npos) return entries;
        begin = comma + 1;
    }
}

bool brokerEntryUsesTls(const std::string& entry) {
    return hasPrefix(entry, "ssl://") || hasPrefix(entry, "mqtts://");
}

bool brokerAddressUsesTls(const std::string& broker_address) {
    for (const std::string& entry : brokerAddressList(broker_address))
        if (brokerEntryUsesTls(entry)) return true;
    return false;
}

bool brokerAddressMixesTls(const std::string& broker_address) {
    bool tls = false;
    bool plain = false;
    for (const std::string& entry : brokerAddressList(broker_address))
        (brokerEntryUsesTls(entry) ? tls : plain) = true;
    return tls && plain;
}

std::string brokerEntryHost(const std::string& entry) {
    std::string_view rest(entry);
    if (const auto scheme = rest.find("://"); scheme != std::string_view::npos)
        rest.remove_prefix(scheme + 3);
    if (const auto slash = rest.find('/'); slash != std::string_view::npos)
        rest = rest.substr(0, slash);
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        return std::string(rest.substr(1, close == std::string_view::npos ? rest.npos : close - 1));
    }
    return std::string(rest.substr(0, rest.rfind(':')));
}

std::optional<std::string> hostResolveProblem(const std::string& host) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc == 0) {
        ::freeaddrinfo(found);
        return std::nullopt;
    }
    return std::string(::gai_strerror(rc));
}

std::vector<std::string> checkedBrokerList(const std::string& broker_address,
                                           const std::string& client_id) {
    std::vector<std::string> entries = brokerAddressList(broker_address);
    if (entries.empty()) {
        throw mqtt::exception(MQTTASYNC_BAD_PROTOCOL,
                              "代理地址列表中有空项: \"" + broker_address + "\"");
    }
    for (const std::string& entry : entries) {
        mqtt::async_client check(entry, client_id, mqtt::create_options(MQTTVERSION_3_1_1),
                                 static_cast<mqtt::iclient_persistence*>(nullptr));
    }
    return entries;
}

mqtt::ssl_options makeSslOptions(const MqttTlsSettings& tls) {
    mqtt::ssl_options ssl;
    // An empty trust store makes the library load the system's default
    // certificate locations.
    ssl.set_trust_store(tls.ca_file);
    ssl.set_key_store(tls.cert_file);
    ssl.set_private_key(tls.key_file);
    ssl.set_enable_server_cert_auth(true);
    // Host name (or IP address) of the entry against the certificate's names.
    ssl.set_verify(true);
    // The library's own reason (OpenSSL's error queue) for a failed
    // handshake; the connection then fails with its usual error line.
    ssl.set_error_handler([](const std::string& message) {
        std::string_view text(message);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
        writeLine(std::cerr, "TLS 错误: " + std::string(text));
    });
    return ssl;
}

std::vector<std::size_t> brokerWalkOrder(std::size_t first, const std::vector<bool>& unanswered,
                                         bool leave_out_unanswered) {
    const std::size_t count = unanswered.size();
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t index = (first + i) % count;
        if (!leave_out_unanswered || !unanswered[index]) order.push_back(index);
    }
    if (order.empty() && leave_out_unanswered) return brokerWalkOrder(first, unanswered, false);
    return order;
}
