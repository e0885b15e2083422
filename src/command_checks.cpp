#include "command_checks.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>

namespace gateway {

namespace {

constexpr int kLastSlot = 20;
// Far below the 65,535 bytes of an MQTT topic: a bind is a couple of
// hundred bytes, and every subscribed topic costs memory and dispatch time.
constexpr std::size_t kMaxTopicTextBytes = 1024;
// Brokers refuse topics of more than 200 levels; the prefix is one of them.
constexpr std::size_t kMaxTopicLevels = 200;

// The code points that the broker refuses in topics: C0 controls, DEL and
// the C1 controls.
bool isControlCodePoint(uint32_t cp) {
    return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
}

// Unicode non-characters: U+FDD0 to U+FDEF and the last two code points of
// every plane.
bool isNonCharacter(uint32_t cp) {
    return (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFEu) == 0xFFFEu;
}

// U+2028 LINE SEPARATOR and U+2029 PARAGRAPH SEPARATOR: no controls, but
// line ends to many readers of a log.
bool isLineSeparator(uint32_t cp) {
    return cp == 0x2028 || cp == 0x2029;
}

std::string codePointName(uint32_t cp) {
    char name[16];
    std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(cp));
    return name;
}

// Decodes the UTF-8 sequence starting at text[i] into cp and returns its
// length, or 0 when it is not well formed (a stray continuation byte, a cut
// sequence, an overlong form, a UTF-16 surrogate, past U+10FFFF).
std::size_t decodeUtf8(const std::string& text, std::size_t i, uint32_t& cp) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    uint32_t min = 0;
    if (lead < 0x80) {
        cp = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, min = 0x80, cp = lead & 0x1Fu;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, min = 0x800, cp = lead & 0x0Fu;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, min = 0x10000, cp = lead & 0x07u;
    } else {
        return 0;
    }
    if (text.size() - i < length) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const auto c = static_cast<unsigned char>(text[i + k]);
        if ((c & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (c & 0x3Fu);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return length;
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

namespace {

// The line form of a remote text: C0 controls as JSON escapes ("\n",
// "\u0001"), DEL and C1 controls as "\u007f" .. "\u009f", the line and
// paragraph separators U+2028 and U+2029 as "\u2028" and "\u2029" (log
// viewers and JSON-reading tools break lines there), each byte that is not
// well-formed UTF-8 as "\xff"; with `quotes`, '"' and '\\' escaped too.
// At most `bound` bytes; a longer text ends with its full length.
std::string escapeForLine(const std::string& text, bool quotes, std::size_t bound) {
    const auto hex = [](const char* form, unsigned value) {
        char escape[8];
        std::snprintf(escape, sizeof escape, form, value);
        return std::string(escape);
    };
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        std::size_t length = decodeUtf8(text, i, cp);
        std::string escape;  // empty: the bytes stand as they are (short: no allocation)
        if (length == 0) {
            escape = hex("\\x%02x", static_cast<unsigned char>(text[i]));
            length = 1;
        } else if (cp == '\n') {
            escape = "\\n";
        } else if (cp == '\r') {
            escape = "\\r";
        } else if (cp == '\t') {
            escape = "\\t";
        } else if (cp == '\b') {
            escape = "\\b";
        } else if (cp == '\f') {
            escape = "\\f";
        } else if (isControlCodePoint(cp) || isLineSeparator(cp)) {
            escape = hex("\\u%04x", cp);
        } else if (quotes && (cp == '"' || cp == '\\')) {
            escape = {'\\', static_cast<char>(cp)};
        }
        if (out.size() + (escape.empty() ? length : escape.size()) > bound)
            return out + "…（共 " + std::to_string(text.size()) + " 字节）";
        if (escape.empty()) {
            out.append(text, i, length);
        } else {
            out += escape;
        }
        i += length;
    }
    return out;
}

}  // namespace

std::string printableText(const std::string& text) {
    return escapeForLine(text, true, kRemoteTextBytes);
}

std::string printableMessage(const std::string& text) {
    return escapeForLine(text, false, kRemoteMessageBytes);
}

std::optional<std::string> topicTextProblem(const std::string& text) {
    if (text.size() > kMaxTopicTextBytes) {
        return "长度为" + std::to_string(text.size()) + "字节，超过" +
               std::to_string(kMaxTopicTextBytes) + "字节";
    }
    std::size_t levels = 2;  // the prefix's and the first of the text
    for (std::size_t i = 0; i < text.size();) {
        const std::string at = "第" + std::to_string(i + 1) + "字节";
        uint32_t cp = 0;
        const std::size_t length = decodeUtf8(text, i, cp);
        if (length == 0) return at + "起不是有效的UTF-8";
        if (isControlCodePoint(cp)) return at + "是控制字符 " + codePointName(cp);
        if (isNonCharacter(cp)) return at + "起是Unicode非字符 " + codePointName(cp);
        // '*' is no MQTT wildcard, but RabbitMQ's MQTT plugin maps topics
        // onto AMQP routing keys, where it matches any one level: a
        // subscription to "app2dev/*" there receives every device's requests.
        if (cp == '+' || cp == '#' || cp == '*')
            return at + "是通配符 '" + std::string(1, text[i]) + "'";
        if (cp == '/') ++levels;
        i += length;
    }
    if (levels > kMaxTopicLevels) {
        return "加上前缀共" + std::to_string(levels) + "级，超过" +
               std::to_string(kMaxTopicLevels) + "级";
    }
    return std::nullopt;
}

std::optional<std::string> responseTopicProblem(const std::string& topic) {
    if (topic.empty()) return std::string("为空");
    if (topic.front() == '$') return std::string("以 '$' 开头（代理保留的主题）");
    if (auto problem = topicTextProblem(topic)) return problem;
    const std::size_t star = topic.find('*');
    if (star != std::string::npos) return "第" + std::to_string(star + 1) + "字节是通配符 '*'";
    return std::nullopt;
}

bool isSafeDeviceId(const std::string& dev_id) {
    return !topicTextProblem(dev_id);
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
