// Which callbacks a message goes to: every filter with its subscriber, and
// per topic the payload of the last retained message handled there. A
// renewal makes the broker replay retained messages already handled: those
// are not handled again. A subscription a caller asks for (a device binding)
// is new: what the broker replays for it is handled.
//
// Threads: any; table_mutex_ alone, never held across a callback (match
// hands out shared subscribers that the caller runs unlocked).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "mqtt5_options.h"

class DispatchTable {
  public:
    using MessageCallback = std::function<void(const std::string&, const std::string&)>;
    // Topic, payload, and the reply address when the message has a Response
    // Topic (never under MQTT 3.1.1).
    using AddressedMessageCallback = std::function<void(const std::string&, const std::string&,
                                                        const std::optional<ReplyAddress>&)>;
    // A filter's callback: exactly one of the two is set (or none: such a
    // filter takes no message).
    struct Subscriber {
        MessageCallback plain;
        AddressedMessageCallback addressed;
    };

    void add(const std::vector<std::string>& filters, std::shared_ptr<const Subscriber> subscriber);
    void remove(const std::string& filter);
    // The subscribers of a message on `topic`; `handled_before` when it is a
    // retained replay of what was handled already (and nothing is returned).
    std::vector<std::shared_ptr<const Subscriber>> match(const std::string& topic,
                                                         const std::string& payload, bool retained,
                                                         bool& handled_before);

  private:
    std::unordered_map<std::string, std::shared_ptr<const Subscriber>> subscribers_;
    std::unordered_map<std::string, std::string> retained_handled_;
    std::mutex table_mutex_;  // guards subscribers_ and retained_handled_
};
