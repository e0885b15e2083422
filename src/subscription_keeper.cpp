#include "subscription_keeper.h"

#include <iostream>
#include <utility>

#include "log_line.h"

namespace {

// "a", "b", "c" and how many more: a renewal may hold thousands of filters.
std::string someFilters(const std::vector<std::string>& filters) {
    constexpr std::size_t kNamed = 3;
    std::string text;
    for (std::size_t i = 0; i < filters.size() && i < kNamed; ++i)
        text += (i ? ", " : "") + filters[i];
    if (filters.size() > kNamed) text += " 等 " + std::to_string(filters.size()) + " 个";
    return text;
}

SubscriptionKeeper::Time now() {
    return std::chrono::steady_clock::now();
}

}  // namespace

SubscriptionKeeper::SubscriptionKeeper(const ConnectionState& state, DispatchTable& dispatch,
                                       Link link)
    : state_(state), dispatch_(dispatch), link_(std::move(link)) {}

// The sequence number rides in the token's user context.
void* SubscriptionKeeper::contextOf(const SubscribeQueue::Packet& packet) {
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(packet.seq));
}

SubscriptionKeeper::Answer SubscriptionKeeper::answerOf(const mqtt::token& token, bool success) {
    Answer answer;
    answer.seq =
        static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(token.get_user_context()));
    answer.success = success;
    const mqtt::const_string_collection_ptr topics = token.get_topics();
    for (std::size_t i = 0; topics && i < topics->size(); ++i)
        answer.filters.push_back((*topics)[i]);
    if (success) {
        // A copy: the reason codes live in it.
        const mqtt::subscribe_response response = token.get_subscribe_response();
        const std::vector<mqtt::ReasonCode>& codes = response.get_reason_codes();
        for (std::size_t i = 0; i < answer.filters.size(); ++i)
            answer.granted.push_back(i < codes.size() &&
                                     codes[i] < mqtt::ReasonCode::UNSPECIFIED_ERROR);
    } else {
        // The library ends the requests of a connection that went down with
        // these codes, before the connection-lost event.
        const int code = token.get_return_code();
        answer.connection_ended =
            code == MQTTASYNC_OPERATION_INCOMPLETE || code == MQTTASYNC_DISCONNECTED;
    }
    return answer;
}

void SubscriptionKeeper::subscribe(const std::vector<std::string>& topics, int qos,
                                   std::shared_ptr<const DispatchTable::Subscriber> subscriber) {
    const bool single = topics.size() == 1;
    dispatch_.add(topics, std::move(subscriber));
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        for (const auto& topic : topics) queue_.want(topic, qos, now());
    }
    // Wanted all the same: the next connected event asks for it.
    if (!state_.isConnected()) {
        writeLine(std::cerr, single ? "错误：未连接，无法订阅主题 \"" + topics.front() + "\""
                                    : std::string("未连接，无法订阅多个主题"));
        return;
    }
    writeLine(std::cout, single ? "正在订阅主题: " + topics.front() : "正在批量订阅主题...");
    sendPackets();
}

void SubscriptionKeeper::keepSubscribed(const std::string& topic) {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    queue_.markOwn(topic);
}

void SubscriptionKeeper::unsubscribe(const std::string& topic) {
    dispatch_.remove(topic);
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        queue_.unwant(topic);
    }
    // Without a connection the broker holds no subscription of a clean
    // session; leaving the table is all it takes. A kept session still holds
    // it at the broker: its messages then find no callback (one line each).
    if (!state_.isConnected()) {
        writeLine(std::cerr, "错误：未连接，无法取消订阅主题 \"" + topic + "\"");
        return;
    }
    try {
        writeLine(std::cout, "正在取消订阅主题: " + topic);
        link_.unsubscribe(topic);
    } catch (const mqtt::exception& e) {
        writeLine(std::cerr, std::string("取消订阅错误: ") + e.what());
    }
}

void SubscriptionKeeper::sendPackets() {
    for (;;) {
        std::optional<SubscribeQueue::Packet> packet;
        {
            std::lock_guard<std::mutex> lock(queue_mutex_);
            if (state_.isConnected()) packet = queue_.take(now());
        }
        if (!packet) return;
        try {
            link_.subscribe(*packet);
            return;
        } catch (const mqtt::exception& e) {
            writeLine(std::cerr,
                      std::string(packet->filters.size() == 1 ? "订阅错误: " : "批量订阅错误: ") +
                          e.what());
            // Refused for want of a connection, the filters wait for the next
            // connected event.
            const bool refused = e.get_return_code() != MQTTASYNC_DISCONNECTED;
            std::vector<std::string> removed;
            {
                std::lock_guard<std::mutex> lock(queue_mutex_);
                removed = queue_.notSent(packet->seq, refused);
            }
            for (const auto& filter : removed) dispatch_.remove(filter);
        }
    }
}

SubscriptionKeeper::Renewal SubscriptionKeeper::sessionOpened() {
    Renewal renewal;
    std::lock_guard<std::mutex> lock(queue_mutex_);
    renewal.given_up = queue_.sessionOpened(now()).given_up;
    renewal.retry = queue_.due(now());
    return renewal;
}

void SubscriptionKeeper::renew(const Renewal& renewal) {
    for (const auto& filter : renewal.given_up) {
        writeLine(std::cerr, "错误：MQTT代理在订阅主题 \"" + filter + "\" 后连续" +
                                 std::to_string(kMaxSubscribeDrops) +
                                 "次断开连接，暂停订阅该主题 " +
                                 std::to_string(SubscribeQueue::kGiveUpPause.count()) + " 分钟");
    }
    if (renewal.retry) link_.wake_at(*renewal.retry);
    sendPackets();
}

void SubscriptionKeeper::sessionEnded(bool lost) {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    queue_.sessionEnded(lost, now());
}

void SubscriptionKeeper::answered(const Answer& answer) {
    std::vector<std::string> refused;
    for (std::size_t i = 0; i < answer.granted.size() && i < answer.filters.size(); ++i)
        if (!answer.granted[i]) refused.push_back(answer.filters[i]);
    bool current = false;
    std::optional<Time> retry;
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        current = answer.success ? queue_.answered(answer.seq, answer.granted, now())
                                 : queue_.failed(answer.seq, answer.connection_ended, now());
        if (current && (!refused.empty() || (!answer.success && !answer.connection_ended)))
            retry = queue_.due(now());
    }
    // A packet of a session already ended (by disconnect, or by the lost
    // connection, whose event wrote its own line) is no news.
    if (!current) return;
    if (!refused.empty()) {
        writeRemoteLine(LogPriority::error, "订阅被拒绝",
                        "错误：代理拒绝了重新订阅: " + someFilters(refused));
    } else if (!answer.success) {
        writeRemoteLine(
            LogPriority::error, "订阅被拒绝",
            "错误：重新订阅未获代理确认（连接已断开或订阅被拒绝）: " + someFilters(answer.filters));
    }
    if (retry) link_.wake_at(*retry);
    sendPackets();
}

std::optional<SubscriptionKeeper::Time> SubscriptionKeeper::retry() {
    std::optional<Time> next;
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        next = queue_.due(now());
    }
    sendPackets();
    return next;
}
