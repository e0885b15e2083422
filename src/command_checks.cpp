#include "command_checks.h"

#include <cctype>
#include <cmath>
#include <limits>

namespace gateway {

namespace {

constexpr int kLastSlot = 20;
// An MQTT topic is at most 65535 bytes; "app2dev/" takes 8 of them.
constexpr std::size_t kMaxDeviceIdBytes = 65535 - 8;

// The code points that the broker refuses in topics: C0 controls, DEL and
// the C1 controls.
bool isControlCodePoint(uint32_t cp) {
    return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
}

}  // namespace

std::optional<int> tagSlotFromText(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    // Only 0 to 20 are slots, so a value past 20 fails however the digits go
    // on (which also covers every value outside the 32-bit range).
    int value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > kLastSlot) return std::nullopt;
    }
    if (negative && value != 0) return std::nullopt;
    return value;
}

bool hasTopicControlCharacters(const std::string& text) {
    // Decodes just enough UTF-8 to see the code points of two-byte sequences
    // (the C1 controls); longer sequences hold no control characters.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (isControlCodePoint(c)) return true;
        } else if ((c & 0xE0) == 0xC0 && i + 1 < text.size()) {
            const uint32_t cp =
                ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
            if (isControlCodePoint(cp)) return true;
            ++i;
        }
    }
    return false;
}

std::string printableText(const std::string& text) {
    const std::string quoted =
        nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return quoted.substr(1, quoted.size() - 2);
}

bool isSafeDeviceId(const std::string& dev_id) {
    if (dev_id.size() > kMaxDeviceIdBytes) return false;
    if (dev_id.find_first_of("+#") != std::string::npos) return false;
    return !hasTopicControlCharacters(dev_id);
}

std::optional<int32_t> bindMessageType(const nlohmann::json& message) {
    static const nlohmann::json::json_pointer kMessageType("/head/message_type");
    // The library's own lookup decides what is an error (root not an object,
    // a pointer through an array) and what is the default.
    if (!message.is_object()) return message.value(kMessageType, 0);
    const nlohmann::json* type = nullptr;
    try {
        type = &message.at(kMessageType);
    } catch (const nlohmann::json::out_of_range&) {
        return 0;
    }
    switch (type->type()) {
        case nlohmann::json::value_t::number_integer: {
            const auto v = type->get<int64_t>();
            if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
                return std::nullopt;
            return static_cast<int32_t>(v);
        }
        case nlohmann::json::value_t::number_unsigned: {
            const auto v = type->get<uint64_t>();
            if (v > uint64_t{std::numeric_limits<int32_t>::max()}) return std::nullopt;
            return static_cast<int32_t>(v);
        }
        case nlohmann::json::value_t::number_float: {
            const double d = std::trunc(type->get<double>());
            // NaN fails both comparisons and is refused too.
            if (!(d >= std::numeric_limits<int32_t>::min() &&
                  d <= std::numeric_limits<int32_t>::max()))
                return std::nullopt;
            return static_cast<int32_t>(d);
        }
        default:
            // Booleans convert to 0 or 1; strings, null, arrays and objects
            // raise the library's type error, as its lookup would.
            return type->get<int32_t>();
    }
}

bool isPositionRequest(const nlohmann::json& message) {
    if (!message.is_object()) return false;
    const auto head = message.find("head");
    if (head == message.end() || !head->is_object()) return false;
    const auto type = head->find("message_type");
    if (type == head->end() || !type->is_number_integer()) return false;
    if (type->is_number_unsigned()) return type->get<uint64_t>() == 3;
    return type->get<int64_t>() == 3;
}

}  // namespace gateway
