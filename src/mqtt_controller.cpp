#include "mqtt_controller.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>

#include "broker_socket.h"
#include "log_line.h"

namespace {

// Messages the library may hold in its queue before publish fails with
// "No more messages can be buffered" (its default is 100): all that the
// publish window can let go at once, so the library never refuses a message
// the window accepted.
constexpr int kMaxBufferedMessages =
    MqttController::kMaxMessagesInFlight + static_cast<int>(MqttController::kMaxWaitingMessages);
// Back-off of reconnection (see reconnectDelay). A longer cap would leave
// the gateway away long after the broker is back.
constexpr auto kMinRetryInterval = std::chrono::milliseconds(1000);
constexpr auto kMaxRetryInterval = std::chrono::milliseconds(4000);
constexpr int kKeepAliveS = 60;
// A connection lost this soon after its confirmation counts as thrown off;
// this many of them in a row make the warning about the client id.
constexpr auto kShortConnection = std::chrono::seconds(10);
constexpr int kShortConnectionsToWarn = 3;
// How long a disconnect waits for the library's confirmation.
constexpr auto kDisconnectWait = std::chrono::seconds(10);
// The filter of the doorbell's UNSUBSCRIBE: never subscribed, so the
// broker's acknowledgement changes nothing.
const char* const kDoorbellFilter = "mqtt-controller/doorbell";
// Set while a library event's body runs on this thread.
thread_local bool t_in_library_event = false;

mqtt::create_options makeCreateOptions() {
    mqtt::create_options opts(MQTTVERSION_3_1_1);
    opts.set_max_buffered_messages(kMaxBufferedMessages);
    return opts;
}

std::string describeCurrentException() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "未知异常";
    }
}

bool hasPrefix(const std::string& text, const char* prefix) {
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

mqtt::ssl_options makeSslOptions(const MqttTlsSettings& tls) {
    mqtt::ssl_options ssl;
    // An empty trust store makes the library load the system's default
    // certificate locations.
    ssl.set_trust_store(tls.ca_file);
    ssl.set_key_store(tls.cert_file);
    ssl.set_private_key(tls.key_file);
    ssl.set_enable_server_cert_auth(true);
    // Host name (or IP address) of the broker address against the
    // certificate's names.
    ssl.set_verify(true);
    // The library's own reason (OpenSSL's error queue) for a failed
    // handshake; the connection then fails with its usual error line. Paths
    // and messages only: never key material.
    ssl.set_error_handler([](const std::string& message) {
        std::string_view text(message);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
        writeLine(std::cerr, "TLS 错误: " + std::string(text));
    });
    return ssl;
}

}  // namespace

bool brokerAddressUsesTls(const std::string& broker_address) {
    // The library takes both schemes (and decides TLS by them, per entry of
    // a list); other schemes, tcp:// and mqtt://, stay plain.
    for (const std::string& entry : brokerAddressList(broker_address)) {
        if (hasPrefix(entry, "ssl://") || hasPrefix(entry, "mqtts://")) return true;
    }
    return false;
}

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

std::chrono::milliseconds reconnectDelay(int attempt, double unit) {
    auto cap = kMinRetryInterval;
    for (int i = 0; i < attempt && cap < kMaxRetryInterval; ++i) cap *= 2;
    cap = std::min(cap, kMaxRetryInterval);
    const double share = 0.5 + 0.5 * std::clamp(unit, 0.0, 1.0);
    return std::chrono::milliseconds(
        static_cast<long long>(static_cast<double>(cap.count()) * share));
}

namespace {

// The list of a broker address setting, each entry checked by the library's
// own constructor (it refuses an address it cannot use): the first entry
// makes the controller's client, the others are only tried here.
std::vector<std::string> checkedBrokerList(const std::string& broker_address,
                                           const std::string& client_id) {
    std::vector<std::string> entries = brokerAddressList(broker_address);
    if (entries.empty()) {
        throw mqtt::exception(MQTTASYNC_BAD_PROTOCOL,
                              "代理地址列表中有空项: \"" + broker_address + "\"");
    }
    for (std::size_t i = 1; i < entries.size(); ++i) {
        mqtt::async_client check(entries[i], client_id, mqtt::create_options(MQTTVERSION_3_1_1),
                                 static_cast<mqtt::iclient_persistence*>(nullptr));
    }
    return entries;
}

}  // namespace

MqttController::MqttController(const std::string& broker_address, const std::string& client_id)
    : broker_address_(broker_address),
      broker_addresses_(checkedBrokerList(broker_address, client_id)),
      callback_handler_(*this),
      connect_listener_(*this),
      subscribe_listener_(*this),
      reconnect_random_(std::random_device{}()) {
    client_ = std::make_unique<mqtt::async_client>(
        broker_addresses_.front(), client_id, makeCreateOptions(),
        static_cast<mqtt::iclient_persistence*>(nullptr));
    client_->set_callback(callback_handler_);
    reconnect_thread_ = std::thread(&MqttController::reconnectLoop, this);
}

MqttController::~MqttController() {
    disconnect();
    {
        std::lock_guard<std::mutex> lock(reconnect_mutex_);
        stop_reconnect_ = true;
    }
    reconnect_cv_.notify_all();
    reconnect_thread_.join();
    // The library holds a plain pointer to callback_handler_: no event may
    // start or still run once the members begin to go, whatever the
    // connection is doing (an automatic reconnection may be under way).
    closeEventGate();
    client_.reset();
}

mqtt::connect_options MqttController::buildConnectOptions(const std::string& username,
                                                          const std::string& password,
                                                          bool automatic_reconnect) const {
    mqtt::connect_options conn_opts;
    if (brokerAddressUsesTls(broker_address_)) conn_opts.set_ssl(makeSslOptions(tls_));
    if (will_) conn_opts.set_will(*will_);
    conn_opts.set_keep_alive_interval(kKeepAliveS);
    conn_opts.set_clean_session(true);
    // Pinned: the library's default falls back to 3.1 after a connection loss.
    conn_opts.set_mqtt_version(MQTTVERSION_3_1_1);
    // Reconnection is the controller's own (reconnectLoop), with jitter.
    (void)automatic_reconnect;
    conn_opts.set_automatic_reconnect(false);
    if (!username.empty()) {
        conn_opts.set_user_name(username);
        conn_opts.set_password(password);
    }
    return conn_opts;
}

void MqttController::setTlsSettings(const MqttTlsSettings& tls) {
    tls_ = tls;
}

bool MqttController::connect(const std::string& username, const std::string& password,
                             bool automatic_reconnect) {
    if (isConnected()) return true;
    const mqtt::connect_options conn_opts =
        buildConnectOptions(username, password, automatic_reconnect);
    {
        std::lock_guard<std::mutex> lock(reconnect_mutex_);
        reconnect_options_ = conn_opts;
        keep_connected_ = false;
        reconnect_due_ = false;
        reconnect_attempt_ = 0;
    }
    writeLine(std::cout, "正在连接到 MQTT 代理...");
    const bool connected = connectInOrder(
        conn_opts,
        [](const mqtt::exception& e) {
            writeLine(std::cerr, std::string("错误：连接时发生异常 - ") + e.what());
        },
        connect_give_up_);
    if (!connected) {
        is_connected_ = false;
        return false;
    }
    if (automatic_reconnect) {
        std::lock_guard<std::mutex> lock(reconnect_mutex_);
        // A connection already lost again before this point has set
        // reconnect_due_: the thread takes it up now.
        keep_connected_ = true;
    }
    reconnect_cv_.notify_all();
    return true;
}

bool MqttController::attemptConnection() {
    mqtt::connect_options options;
    {
        std::lock_guard<std::mutex> lock(reconnect_mutex_);
        options = reconnect_options_;
    }
    std::string errors;
    const bool connected = connectInOrder(
        options,
        [&errors](const mqtt::exception& e) {
            errors += (errors.empty() ? "" : "; ") + std::string(e.what());
        },
        [this] {
            std::lock_guard<std::mutex> lock(reconnect_mutex_);
            return stop_reconnect_ || !keep_connected_;
        });
    if (!connected && !errors.empty())
        writeLine(std::cerr, "错误：重新连接 MQTT 代理失败 - " + errors);
    return connected;
}

// One library connection attempt per broker, in the list's order, each with
// that broker alone as the library's server list. Given the whole list, the
// library would choose as well, but after a reconnection it reports its
// first entry as the broker reached, whichever it was.
bool MqttController::connectInOrder(mqtt::connect_options options,
                                    const std::function<void(const mqtt::exception&)>& failed,
                                    const std::function<bool()>& give_up) {
    for (const std::string& address : broker_addresses_) {
        if (broker_addresses_.size() > 1) {
            options.set_servers(mqtt::string_collection::create(std::vector<std::string>{address}));
        }
        try {
            const mqtt::token_ptr token = client_->connect(options, nullptr, connect_listener_);
            while (!token->wait_for(std::chrono::milliseconds(100))) {
                if (give_up && give_up()) return false;
            }
            return true;
        } catch (const mqtt::exception& e) {
            failed(e);
        }
    }
    return false;
}

void MqttController::reconnectLoop() {
    std::unique_lock<std::mutex> lock(reconnect_mutex_);
    for (;;) {
        reconnect_cv_.wait(
            lock, [this] { return stop_reconnect_ || (keep_connected_ && reconnect_due_); });
        if (stop_reconnect_) return;
        const auto delay =
            reconnectDelay(reconnect_attempt_,
                           std::uniform_real_distribution<double>(0.0, 1.0)(reconnect_random_));
        // Woken early only to stop, or because disconnect ended the wish to
        // be connected.
        if (reconnect_cv_.wait_for(lock, delay,
                                   [this] { return stop_reconnect_ || !keep_connected_; })) {
            if (stop_reconnect_) return;
            continue;
        }
        // Taken before the attempt: a connection lost right after it
        // succeeded sets it again.
        reconnect_due_ = false;
        attempt_running_ = true;
        lock.unlock();
        const bool connected = attemptConnection();
        lock.lock();
        attempt_running_ = false;
        reconnect_cv_.notify_all();
        if (!connected) {
            ++reconnect_attempt_;
            reconnect_due_ = true;
        }
    }
}

void MqttController::disconnect() {
    {
        // No reconnection from here on; an attempt under way is cancelled by
        // the library's disconnect and waited for, so that it cannot connect
        // after this returns.
        std::unique_lock<std::mutex> lock(reconnect_mutex_);
        keep_connected_ = false;
        reconnect_due_ = false;
        if (attempt_running_) {
            lock.unlock();
            reconnect_cv_.notify_all();
            try {
                client_->disconnect()->wait_for(kDisconnectWait);
            } catch (const mqtt::exception&) {
                // Nothing was connected: the attempt ends either way (it
                // gives up by itself once keep_connected_ is false).
            }
            lock.lock();
            reconnect_cv_.wait(lock, [this] { return !attempt_running_; });
        }
    }
    reconnect_cv_.notify_all();
    std::size_t dropped = 0;
    {
        // What the window lets go now (the last status, the last reports)
        // is handed to the library before it disconnects, which sends it
        // first; what still waits for a place in flight is dropped, and
        // nothing is handed on after, when it would fail on the closed
        // connection. With the event gate closed this thread is the one
        // that publishes; else a library event hands them on, and the wait
        // ends with the connection too.
        if (eventGateClosed()) {
            sendReadyMessages();
        } else {
            ringDoorbell();
        }
        std::unique_lock<std::mutex> lock(window_mutex_);
        window_drained_cv_.wait_for(lock, kDisconnectWait, [this] {
            return !sending_ && (!window_.hasReady() || !is_connected_);
        });
        dropped = window_.connectionLost();
    }
    if (dropped > 0) {
        writeLine(std::cout, "断开连接前丢弃 " + std::to_string(dropped) + " 条尚未发送的消息");
    }
    // The packet awaiting its acknowledgement belongs to the session that
    // ends now: its failure is no error.
    endSubscribeSession(false);
    if (isConnected()) {
        try {
            writeLine(std::cout, "正在断开与 MQTT 代理的连接...");
            // A connection lost while the library disconnects can leave its
            // token unanswered for ever (seen with a broker killed during a
            // stop); the stop must go on all the same.
            if (client_->disconnect()->wait_for(kDisconnectWait)) {
                writeLine(std::cout, "已断开连接。");
            } else {
                writeLine(std::cerr, "错误：断开连接时发生异常 - 库在 " +
                                         std::to_string(kDisconnectWait.count()) +
                                         " 秒内未确认断开（连接已在断开时丢失）");
            }
        } catch (const mqtt::exception& e) {
            writeLine(std::cerr, std::string("错误：断开连接时发生异常 - ") + e.what());
        }
    }
    is_connected_ = false;
    endSubscribeSession(false);
}

bool MqttController::isConnected() const {
    return is_connected_.load();
}

std::string MqttController::connectedServer() const {
    std::lock_guard<std::mutex> lock(connected_server_mutex_);
    return connected_server_;
}

bool MqttController::waitConnected(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(connected_mutex_);
    return connected_cv_.wait_for(lock, timeout, [this] { return is_connected_.load(); });
}

void MqttController::setOnConnectSuccessCallback(ConnectionSuccessCallback cb) {
    on_connect_success_cb_ = std::move(cb);
}

void MqttController::setOnConnectionLostCallback(ConnectionLostCallback cb) {
    on_connection_lost_cb_ = std::move(cb);
}

void MqttController::setConnectGiveUp(std::function<bool()> give_up) {
    connect_give_up_ = std::move(give_up);
}

void MqttController::setWill(const std::string& topic, const std::string& payload, int qos,
                             bool retained) {
    will_ = std::make_unique<mqtt::will_options>(topic, payload, qos, retained);
}

void MqttController::subscribe(const std::string& topic, int qos, MessageCallback callback) {
    // The table changes under callbacks_mutex_, but the library is called
    // after it is released: the library's receive thread holds its own lock
    // while it delivers a message into dispatch, which takes callbacks_mutex_,
    // so calling the library with callbacks_mutex_ held deadlocks both.
    {
        std::lock_guard<std::mutex> lock(callbacks_mutex_);
        subscriptions_[topic] = Subscription{std::move(callback), qos};
    }
    // Kept in the table all the same: the next connected event asks for it.
    if (!isConnected()) {
        writeLine(std::cerr, "错误：未连接，无法订阅主题 \"" + topic + "\"");
        return;
    }
    writeLine(std::cout, "正在订阅主题: " + topic);
    {
        std::lock_guard<std::mutex> lock(subscribe_queue_mutex_);
        subscribe_queue_.emplace_back(topic, qos);
    }
    sendNextSubscribePacket();
}

void MqttController::subscribe(const std::vector<std::string>& topics, int qos,
                               MessageCallback callback) {
    std::vector<std::pair<std::string, int>> filters;
    {
        std::lock_guard<std::mutex> lock(callbacks_mutex_);
        for (const auto& topic : topics) {
            subscriptions_[topic] = Subscription{callback, qos};
            filters.emplace_back(topic, qos);
        }
    }
    if (!isConnected()) {
        writeLine(std::cerr, "未连接，无法订阅多个主题");
        return;
    }
    writeLine(std::cout, "正在批量订阅主题...");
    {
        std::lock_guard<std::mutex> lock(subscribe_queue_mutex_);
        subscribe_queue_.insert(subscribe_queue_.end(), filters.begin(), filters.end());
    }
    sendNextSubscribePacket();
}

void MqttController::unsubscribe(const std::string& topic) {
    {
        std::lock_guard<std::mutex> lock(callbacks_mutex_);
        subscriptions_.erase(topic);
        // What was handled on the topics of this filter goes with it, unless
        // another filter still takes those topics.
        for (auto it = retained_handled_.begin(); it != retained_handled_.end();) {
            bool still_wanted = false;
            for (const auto& entry : subscriptions_)
                still_wanted = still_wanted || topic_matches_sub(entry.first, it->first);
            it = still_wanted ? std::next(it) : retained_handled_.erase(it);
        }
    }
    forgetQueuedFilter(topic);
    // Without a connection the broker holds no subscription of this clean
    // session; leaving the table is all it takes.
    if (!isConnected()) {
        writeLine(std::cerr, "错误：未连接，无法取消订阅主题 \"" + topic + "\"");
        return;
    }
    try {
        writeLine(std::cout, "正在取消订阅主题: " + topic);
        client_->unsubscribe(topic, mqtt::properties());
    } catch (const mqtt::exception& e) {
        writeLine(std::cerr, std::string("取消订阅错误: ") + e.what());
    }
}

void MqttController::forgetQueuedFilter(const std::string& topic) {
    std::lock_guard<std::mutex> lock(subscribe_queue_mutex_);
    subscribe_drops_.erase(topic);
    for (auto it = subscribe_queue_.begin(); it != subscribe_queue_.end();)
        it = it->first == topic ? subscribe_queue_.erase(it) : std::next(it);
}

MqttController::SubscribePacket MqttController::takeSubscribePacket() {
    SubscribePacket packet;
    std::size_t bytes = 0;
    while (!subscribe_queue_.empty()) {
        const auto& [filter, qos] = subscribe_queue_.front();
        // A length field of two bytes and a QoS byte beside each filter.
        const std::size_t filter_bytes = filter.size() + 3;
        // Suspects go alone: filters with drops against them, filters of a
        // packet the library refused, a QoS the library refuses.
        const bool alone = subscribe_drops_.count(filter) != 0 || qos < 0 || qos > 2;
        if (!packet.filters.empty() && (alone || bytes + filter_bytes > kMaxSubscribeBytes)) break;
        packet.filters.push_back(filter);
        packet.qos.push_back(qos);
        bytes += filter_bytes;
        subscribe_queue_.pop_front();
        if (alone) break;
    }
    return packet;
}

void MqttController::sendNextSubscribePacket() {
    for (;;) {
        SubscribePacket packet;
        std::uint64_t seq = 0;
        {
            std::lock_guard<std::mutex> lock(subscribe_queue_mutex_);
            if (subscribe_in_flight_seq_ != 0 || subscribe_queue_.empty() || !isConnected()) return;
            packet = takeSubscribePacket();
            seq = subscribe_in_flight_seq_ = ++subscribe_last_seq_;
            subscribe_in_flight_ = packet;
        }
        try {
            // The sequence number rides in the token's user context.
            client_->subscribe(mqtt::string_collection::create(packet.filters), packet.qos,
                               reinterpret_cast<void*>(static_cast<std::uintptr_t>(seq)),
                               subscribe_listener_, std::vector<mqtt::subscribe_options>(),
                               mqtt::properties());
            return;
        } catch (const mqtt::exception& e) {
            writeLine(std::cerr,
                      std::string(packet.filters.size() == 1 ? "订阅错误: " : "批量订阅错误: ") +
                          e.what());
            // Refused for want of a connection, the filters stay for the next
            // connected event. Refused for what it holds, a packet of several
            // filters is tried again one filter a packet, and a filter refused
            // alone leaves the table: it would be refused at every connection.
            const bool refused = e.get_return_code() != MQTTASYNC_DISCONNECTED;
            {
                std::lock_guard<std::mutex> lock(subscribe_queue_mutex_);
                if (subscribe_in_flight_seq_ == seq) subscribe_in_flight_seq_ = 0;
                if (refused && packet.filters.size() > 1) {
                    for (std::size_t i = packet.filters.size(); i-- > 0;) {
                        subscribe_drops_.emplace(packet.filters[i], 0);
                        subscribe_queue_.emplace_front(packet.filters[i], packet.qos[i]);
                    }
                    continue;
                }
            }
            if (refused) {
                std::lock_guard<std::mutex> lock(callbacks_mutex_);
                subscriptions_.erase(packet.filters.front());
            }
        }
    }
}

bool MqttController::onSubscribeAnswered(std::uint64_t seq, int failure_code) {
    std::vector<std::string> answered;
    {
        std::lock_guard<std::mutex> lock(subscribe_queue_mutex_);
        if (seq != subscribe_in_flight_seq_) return false;
        // The library ends the requests of a connection that went down with
        // these codes, before the connection-lost event.
        if (failure_code == MQTTASYNC_OPERATION_INCOMPLETE ||
            failure_code == MQTTASYNC_DISCONNECTED)
            return true;
        subscribe_in_flight_seq_ = 0;
        // An answer clears the filters of earlier drops.
        for (const auto& filter : subscribe_in_flight_.filters) subscribe_drops_.erase(filter);
        if (failure_code == 0) answered = subscribe_in_flight_.filters;
    }
    if (!answered.empty()) {
        std::lock_guard<std::mutex> lock(callbacks_mutex_);
        for (const auto& filter : answered) {
            const auto it = subscriptions_.find(filter);
            if (it != subscriptions_.end()) it->second.confirmed = true;
        }
    }
    sendNextSubscribePacket();
    return true;
}

void MqttController::endSubscribeSession(bool blame) {
    std::lock_guard<std::mutex> lock(subscribe_queue_mutex_);
    if (blame && subscribe_in_flight_seq_ != 0) {
        for (const auto& filter : subscribe_in_flight_.filters) ++subscribe_drops_[filter];
    }
    subscribe_in_flight_seq_ = 0;
    subscribe_queue_.clear();
}

void MqttController::publish(const std::string& topic, const std::string& payload, int qos,
                             bool retained) {
    if (!isConnected()) {
        writeLine(std::cerr, "错误：未连接，无法发布消息到主题 \"" + topic + "\"");
        return;
    }
    mqtt::message_ptr msg;
    try {
        msg = mqtt::make_message(topic, payload);
        msg->set_qos(qos);
        msg->set_retained(retained);
    } catch (const mqtt::exception& e) {
        writeLine(std::cerr, std::string("错误：发布消息时发生异常 - ") + e.what());
        return;
    }
    PublishWindow::Offer offer;
    bool full = false;
    {
        std::lock_guard<std::mutex> lock(window_mutex_);
        offer = window_.offer(std::move(msg));
        full = window_.waiting() >= kMaxWaitingMessages;
    }
    if (offer == PublishWindow::Offer::kSendNow) {
        // Inside a library event the event's end hands it on; once the gate
        // is closed, disconnect does; any other thread asks the library's
        // thread for an event.
        if (!t_in_library_event && !eventGateClosed()) ringDoorbell();
    } else if (offer == PublishWindow::Offer::kRefuse && full) {
        writeLine(std::cerr, "错误：发布消息时发生异常 - 等待代理确认的消息已达上限 (" +
                                 std::to_string(kMaxWaitingMessages) + " 条)");
    } else if (offer == PublishWindow::Offer::kRefuse) {
        // The connection was lost after the check above.
        writeLine(std::cerr, "错误：未连接，无法发布消息到主题 \"" + topic + "\"");
    }
}

void MqttController::sendReadyMessages() {
    std::unique_lock<std::mutex> lock(window_mutex_);
    // One thread hands on at a time: should two of the library's threads end
    // an event at once, the second leaves its messages to the first, which
    // takes them in the order they were offered.
    if (sending_) return;
    sending_ = true;
    for (;;) {
        const mqtt::message_ptr msg = window_.takeNext();
        if (!msg) break;
        lock.unlock();
        bool refused = false;
        bool lost = false;
        try {
            client_->publish(msg);
        } catch (const mqtt::exception& e) {
            // The library has seen the connection end before its event came
            // here: this and the rest are dropped, and the event's line
            // counts them.
            lost = e.get_return_code() == MQTTASYNC_DISCONNECTED;
            if (!lost) writeLine(std::cerr, std::string("错误：发布消息时发生异常 - ") + e.what());
            refused = true;
        }
        lock.lock();
        if (lost) {
            dropped_before_lost_event_ += 1 + window_.connectionLost();
        } else if (refused && msg->get_qos() > 0) {
            // A refused message holds no place in flight.
            window_.acknowledged();
        }
    }
    sending_ = false;
    lock.unlock();
    window_drained_cv_.notify_all();
}

void MqttController::ringDoorbell() {
    if (doorbell_pending_.exchange(true)) return;
    try {
        client_->unsubscribe(kDoorbellFilter, nullptr, doorbell_listener_);
    } catch (const mqtt::exception&) {
        // Not connected: the next connected event hands the messages on,
        // or the lost connection drops them.
        doorbell_pending_ = false;
    }
}

void MqttController::DoorbellListener::on_success(const mqtt::token& /*token*/) {
    controller_.answerDoorbell();
}

void MqttController::DoorbellListener::on_failure(const mqtt::token& /*token*/) {
    controller_.answerDoorbell();
}

void MqttController::answerDoorbell() {
    // Cleared before the event's end hands the ready messages on: a message
    // offered meanwhile either is among them or rings again.
    doorbell_pending_ = false;
    runEvent("错误：处理发布请求时发生异常 - ", [] {});
}

void MqttController::onDeliveryComplete() {
    // A waiting message that became ready leaves at the event's end.
    std::lock_guard<std::mutex> lock(window_mutex_);
    window_.acknowledged();
}

bool MqttController::enterEvent() {
    std::lock_guard<std::mutex> lock(events_mutex_);
    if (events_closed_) return false;
    ++events_in_flight_;
    return true;
}

void MqttController::leaveEvent() {
    {
        std::lock_guard<std::mutex> lock(events_mutex_);
        --events_in_flight_;
    }
    events_cv_.notify_all();
}

bool MqttController::eventGateClosed() {
    std::lock_guard<std::mutex> lock(events_mutex_);
    return events_closed_;
}

void MqttController::closeEventGate() {
    std::unique_lock<std::mutex> lock(events_mutex_);
    events_closed_ = true;
    events_cv_.wait(lock, [this] { return events_in_flight_ == 0; });
}

void MqttController::onConnected() {
    sendAtOnce();
    writeLine(std::cout, "连接成功！");
    writeLine(std::cout, "已连接到 MQTT 代理: " + connectedServer());
    connected_at_ = std::chrono::steady_clock::now();
    doorbell_pending_ = false;
    {
        // A new session: whatever was in flight on the old one is either
        // sent again by the library or gone, and its acknowledgements are
        // not waited for. The window takes messages again before the flag
        // says connected, so that a publish right after waitConnected is
        // never refused as not connected.
        std::lock_guard<std::mutex> lock(window_mutex_);
        window_.newSession();
    }
    {
        std::lock_guard<std::mutex> lock(connected_mutex_);
        is_connected_ = true;
    }
    connected_cv_.notify_all();
    renewSubscriptions();
    if (on_connect_success_cb_) on_connect_success_cb_();
}

// Every connection is a new socket, found on its own connected event, before
// anything is published on it.
void MqttController::sendAtOnce() {
    if (setNoDelayToBroker(connectedServer().c_str()) <= 0) {
        writeLine(LogPriority::warning,
                  "警告：未找到与 MQTT 代理连接的套接字，无法设置 TCP_NODELAY");
    }
}

void MqttController::renewSubscriptions() {
    std::vector<std::string> blamed;
    {
        std::lock_guard<std::mutex> lock(subscribe_queue_mutex_);
        for (const auto& [filter, drops] : subscribe_drops_)
            if (drops >= kMaxSubscribeDrops) blamed.push_back(filter);
    }
    std::vector<std::string> given_up;
    std::vector<std::pair<std::string, int>> filters;
    {
        std::lock_guard<std::mutex> lock(callbacks_mutex_);
        // A filter the broker acknowledged before is not refused for what it
        // is: a broker that drops every subscription for a while (a
        // RabbitMQ cluster node whose subscription queues live on a dead
        // node) would otherwise lose it for good. It keeps going alone.
        for (const auto& filter : blamed) {
            const auto it = subscriptions_.find(filter);
            if (it != subscriptions_.end() && it->second.confirmed) continue;
            given_up.push_back(filter);
            subscriptions_.erase(filter);
        }
        for (const auto& entry : subscriptions_)
            filters.emplace_back(entry.first, entry.second.qos);
    }
    if (!given_up.empty()) {
        std::lock_guard<std::mutex> lock(subscribe_queue_mutex_);
        for (const auto& filter : given_up) subscribe_drops_.erase(filter);
    }
    for (const auto& filter : given_up) {
        writeLine(std::cerr, "错误：MQTT代理在订阅主题 \"" + filter + "\" 后连续" +
                                 std::to_string(kMaxSubscribeDrops) + "次断开连接，不再订阅该主题");
    }
    {
        std::lock_guard<std::mutex> lock(subscribe_queue_mutex_);
        // Whatever was queued is in the table and is queued again here. A
        // packet in flight was sent on this connection (a lost connection
        // ends it): its filters are not asked for twice.
        subscribe_queue_.clear();
        const auto& in_flight = subscribe_in_flight_.filters;
        for (auto& filter : filters) {
            if (subscribe_in_flight_seq_ != 0 &&
                std::find(in_flight.begin(), in_flight.end(), filter.first) != in_flight.end())
                continue;
            subscribe_queue_.push_back(std::move(filter));
        }
    }
    sendNextSubscribePacket();
}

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

}  // namespace

void MqttController::onConnectionLost(const std::string& cause) {
    writeLine(std::cerr, "错误：连接已丢失。原因: " + cause);
    is_connected_ = false;
    {
        std::lock_guard<std::mutex> lock(connected_server_mutex_);
        connected_server_.clear();
    }
    noteConnectionEnd(std::chrono::steady_clock::now());
    // The doorbell's answer, if it was still awaited, went with the
    // connection.
    doorbell_pending_ = false;
    std::size_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(window_mutex_);
        dropped = dropped_before_lost_event_ + window_.connectionLost();
        dropped_before_lost_event_ = 0;
    }
    window_drained_cv_.notify_all();
    if (dropped > 0) {
        writeLine(std::cerr,
                  "错误：连接已丢失，丢弃 " + std::to_string(dropped) + " 条等待发送的消息");
    }
    endSubscribeSession(true);
    if (on_connection_lost_cb_) on_connection_lost_cb_(cause);
}

// A second client with this client id makes the broker close the older
// connection each time the other connects, so both are thrown off soon after
// every confirmation. The back-off is kept growing through such a streak
// rather than starting again at each short-lived connection.
void MqttController::noteConnectionEnd(std::chrono::steady_clock::time_point now) {
    const bool short_lived = now - connected_at_ < kShortConnection;
    if (short_lived) {
        ++short_connections_;
    } else {
        short_connections_ = 0;
        short_connections_warned_ = false;
    }
    if (short_connections_ >= kShortConnectionsToWarn && !short_connections_warned_) {
        short_connections_warned_ = true;
        writeLine(LogPriority::warning,
                  "警告：与 MQTT 代理的连接已连续 " + std::to_string(short_connections_) +
                      " 次在确认后 " + std::to_string(kShortConnection.count()) +
                      " 秒内断开。客户端ID \"" + client_->get_client_id() +
                      "\" 可能同时被另一个客户端使用（两个客户端互相挤下线），"
                      "或代理在连接后拒绝了订阅；继续按退避间隔重连");
    }
    {
        std::lock_guard<std::mutex> lock(reconnect_mutex_);
        if (short_lived) {
            ++reconnect_attempt_;
        } else {
            reconnect_attempt_ = 0;
        }
        reconnect_due_ = true;
    }
    reconnect_cv_.notify_all();
}

void MqttController::dispatch(const mqtt::const_message_ptr& msg) {
    // The message outlives the dispatch: its topic and payload are passed on
    // without copies.
    const std::string& received_topic = msg->get_topic();
    const std::string& payload = msg->get_payload_str();
    if (payload.size() > kMaxPayloadBytes) {
        // One line per refused message, limited like every line that remote
        // senders cause.
        writeRemoteLine(LogPriority::error, "消息过大",
                        "错误：主题 \"" + received_topic + "\" 上的消息有 " +
                            std::to_string(payload.size()) + " 字节，超过上限 " +
                            std::to_string(kMaxPayloadBytes) + " 字节，未处理");
        return;
    }
    std::lock_guard<std::mutex> lock(callbacks_mutex_);
    if (msg->is_retained()) {
        // Sent again because the subscription was renewed: handled already.
        const auto handled = retained_handled_.find(received_topic);
        if (handled != retained_handled_.end() && handled->second == payload) return;
    }
    bool matched = false;
    for (const auto& entry : subscriptions_) {
        const MessageCallback& callback = entry.second.callback;
        if (!callback || !topic_matches_sub(entry.first, received_topic)) continue;
        if (!matched && msg->is_retained()) retained_handled_[received_topic] = payload;
        matched = true;
        // One failing callback must not end the process nor starve the
        // other callbacks of this message.
        try {
            callback(received_topic, payload);
        } catch (...) {
            writeLine(std::cerr, "错误：处理主题 \"" + received_topic +
                                     "\" 的消息时回调抛出异常: " + describeCurrentException());
        }
    }
    if (!matched) writeLine(std::cout, "收到消息，但未匹配任何已注册的回调: " + received_topic);
}

bool MqttController::topic_matches_sub(const std::string& sub, const std::string& topic) {
    auto sub_it = sub.begin();
    auto topic_it = topic.begin();
    while (sub_it != sub.end() && topic_it != topic.end()) {
        if (*sub_it == *topic_it) {
            ++sub_it;
            ++topic_it;
        } else if (*sub_it == '+') {
            ++sub_it;
            while (topic_it != topic.end() && *topic_it != '/') ++topic_it;
        } else if (*sub_it == '#') {
            return sub_it + 1 == sub.end();
        } else {
            return false;
        }
    }
    if (topic_it == topic.end() && sub_it != sub.end()) {
        std::string rest(sub_it, sub.end());
        // A topic whose last level is empty ("a/") faces a whole-level
        // wildcard: "a/+", "a/#" and "a/+/#" all match it, as the MQTT
        // standard has it.
        if (!topic.empty() && topic.back() == '/') {
            if (rest == "#") return true;
            if (rest.front() == '+') rest.erase(0, 1);
            if (rest.empty()) return true;
        }
        // "a/#" also matches the parent topic "a".
        return rest == "/#";
    }
    return sub_it == sub.end() && topic_it == topic.end();
}

MqttController::CallbackHandler::CallbackHandler(MqttController& controller)
    : controller_(controller) {}

MqttController::SubscribeListener::SubscribeListener(MqttController& controller)
    : controller_(controller) {}

namespace {

std::uint64_t packetSeqOf(const mqtt::token& token) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(token.get_user_context()));
}

}  // namespace

void MqttController::SubscribeListener::on_success(const mqtt::token& token) {
    controller_.runEvent("错误：处理订阅确认时发生异常 - ", [this, &token] {
        const mqtt::const_string_collection_ptr topics = token.get_topics();
        // A copy: the reason codes live in it.
        const mqtt::subscribe_response response = token.get_subscribe_response();
        const std::vector<mqtt::ReasonCode>& codes = response.get_reason_codes();
        std::vector<std::string> refused;
        for (std::size_t i = 0; topics && i < codes.size() && i < topics->size(); ++i) {
            if (codes[i] >= mqtt::ReasonCode::UNSPECIFIED_ERROR) refused.push_back((*topics)[i]);
        }
        if (!refused.empty())
            writeLine(std::cerr, "错误：代理拒绝了重新订阅: " + someFilters(refused));
        controller_.onSubscribeAnswered(packetSeqOf(token), 0);
    });
}

void MqttController::SubscribeListener::on_failure(const mqtt::token& token) {
    // A failure without a code of its own still ends the packet.
    const int code = token.get_return_code() != 0 ? token.get_return_code() : MQTTASYNC_FAILURE;
    controller_.runEvent("错误：处理订阅确认时发生异常 - ", [this, &token, code] {
        const mqtt::const_string_collection_ptr topics = token.get_topics();
        std::vector<std::string> filters;
        for (std::size_t i = 0; topics && i < topics->size(); ++i) filters.push_back((*topics)[i]);
        // A packet of a session already ended (by disconnect, or by the lost
        // connection, whose event wrote its own line) is no news.
        if (controller_.onSubscribeAnswered(packetSeqOf(token), code)) {
            writeLine(std::cerr, "错误：重新订阅未获代理确认（连接已断开或订阅被拒绝）: " +
                                     someFilters(filters));
        }
    });
}

void MqttController::runEvent(const char* failure_text, const std::function<void()>& body) {
    if (!enterEvent()) return;
    // An exception leaving an event ends the process on the library's
    // thread, so every event body is guarded here.
    t_in_library_event = true;
    try {
        body();
    } catch (...) {
        writeLine(std::cerr, failure_text + describeCurrentException());
    }
    t_in_library_event = false;
    // Whatever the event made ready (a report of a topic callback, a place
    // freed by an acknowledgement, a new session) leaves now, from this
    // thread, with no lock of ours held.
    try {
        sendReadyMessages();
    } catch (...) {
        writeLine(std::cerr, failure_text + describeCurrentException());
    }
    leaveEvent();
}

void MqttController::ConnectListener::on_success(const mqtt::token& tok) {
    controller_.runEvent("错误：处理连接成功事件时发生异常 - ", [this, &tok] {
        const std::string server = tok.get_connect_response().get_server_uri();
        std::lock_guard<std::mutex> lock(controller_.connected_server_mutex_);
        controller_.connected_server_ = server;
    });
}

void MqttController::ConnectListener::on_failure(const mqtt::token& /*tok*/) {
    // The waiting connect or attempt reports the failure.
}

void MqttController::CallbackHandler::connected(const std::string& /*cause*/) {
    controller_.runEvent("错误：处理连接成功事件时发生异常 - ",
                         [this] { controller_.onConnected(); });
}

void MqttController::CallbackHandler::connection_lost(const std::string& cause) {
    controller_.runEvent("错误：处理连接丢失事件时发生异常 - ",
                         [this, &cause] { controller_.onConnectionLost(cause); });
}

void MqttController::CallbackHandler::message_arrived(mqtt::const_message_ptr msg) {
    controller_.runEvent("错误：分发消息时发生异常 - ",
                         [this, &msg] { controller_.dispatch(msg); });
}

void MqttController::CallbackHandler::delivery_complete(mqtt::delivery_token_ptr token) {
    // QoS 0 messages hold no place in flight.
    const mqtt::const_message_ptr msg = token ? token->get_message() : nullptr;
    if (msg && msg->get_qos() == 0) return;
    controller_.runEvent("错误：处理消息送达事件时发生异常 - ",
                         [this] { controller_.onDeliveryComplete(); });
}
