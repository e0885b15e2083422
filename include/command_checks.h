// Checks of what remote senders put into bind commands and position requests.
// Small pure functions, so that every rule is tested from a table of cases.
//
// Threads: pure; safe anywhere.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace gateway {

// Reads a tag text the way the standard string-to-integer conversion does
// (leading white space, optional sign, decimal digits, anything after the
// digits ignored) and returns the tag number when it is a slot of the
// position cache (0 to 20). Returns nothing when there are no digits, the
// value leaves the signed 32-bit range, or it is outside 0 to 20.
std::optional<int> tagSlotFromText(const std::string& text);

// The most bytes of remote text a log line carries.
constexpr std::size_t kRemoteTextBytes = 200;
// The most bytes of a library message that quotes remote text (a JSON
// parse error gives what it read): its own words and about 200 bytes more.
constexpr std::size_t kRemoteMessageBytes = 400;

// A remote text made safe for one log line, so that a sender can neither
// forge log lines nor make them long: control characters (C0 as JSON
// escapes, "\n", "\u0001"; DEL and C1 as "\u007f" to "\u009f"), the line
// and paragraph separators U+2028 and U+2029 ("\u2028", "\u2029"), '"' and
// '\' escaped; each byte that is not well-formed UTF-8 as "\xff". Cut to
// kRemoteTextBytes, ending then with "…（共 N 字节）", N the text's length.
std::string printableText(const std::string& text);

// The same for a message of the JSON library or the MQTT library that quotes
// remote text: only control characters, U+2028, U+2029 and bytes that are
// not UTF-8 are escaped (quotes stay, so a usual message is unchanged); cut to
// kRemoteMessageBytes.
std::string printableMessage(const std::string& text);

// Why `text` cannot stand in a topic name after a one-level prefix such as
// "app2dev/" or "ser2dev/", as a short Chinese reason; nothing when it can.
// Refused: longer than 1,024 bytes; invalid UTF-8 (overlong forms, UTF-16
// surrogates and code points past U+10FFFF included); a control character
// (C0, DEL, C1); a Unicode non-character (U+FDD0 to U+FDEF, U+xFFFE and
// U+xFFFF of every plane); a wildcard '+' or '#', or '*' (a wildcard where
// a broker maps topics onto AMQP routing keys, as RabbitMQ does); more levels
// than leave the whole topic at most 200 levels. Brokers drop a client whose
// SUBSCRIBE holds such a topic, so the gateway must never send one. Byte positions in
// the reasons count from 1.
std::optional<std::string> topicTextProblem(const std::string& text);

// Why a request's Response Topic (a whole topic, not a level under a prefix)
// cannot be published to, as a short Chinese reason; nothing when it can.
// Refused: empty; starting with '$' (the brokers' own topics); a '*' (a
// wildcard where a broker maps topics onto AMQP routing keys); whatever
// topicTextProblem refuses, its level count taken as after a prefix.
std::optional<std::string> responseTopicProblem(const std::string& topic);

// True when a remote device identifier can form a device request topic
// ("app2dev/" + dev_id): topicTextProblem finds nothing.
bool isSafeDeviceId(const std::string& dev_id);

// The bind command's message type, read from "/head/message_type" with
// default 0: a number is cut to its integer part, a boolean counts as 0 or 1.
// A number outside the signed 32-bit range never equals a real message type
// and is returned as nothing. Raises the JSON library's errors where the
// library's own value lookup does (root not an object, type not a number).
std::optional<int32_t> bindMessageType(const nlohmann::json& message);

// True when the message is a position request: "head" is an object whose
// "message_type" is an integer number (not a floating one) equal to 3.
bool isPositionRequest(const nlohmann::json& message);

}  // namespace gateway
