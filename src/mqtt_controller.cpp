#include "mqtt_controller.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <string>
#include <utility>

#include "broker_socket.h"
#include "log_line.h"
#include "mqtt5_options.h"
#include "topic_filter.h"

namespace {

// Messages the library may hold in its queue before publish fails with
// "No more messages can be buffered" (its default is 100): all that the
// publish window can let go at once, so the library never refuses a message
// the window accepted.
constexpr int kMaxBufferedMessages =
    MqttController::kMaxMessagesInFlight + static_cast<int>(MqttController::kMaxWaitingMessages);
constexpr int kKeepAliveS = 60;
// Failed reconnection walks in a row that write no line (about 7 s of
// back-off: a broker restarting).
constexpr int kQuietFailedWalks = 3;
// How long a disconnect waits for the library's confirmation.
constexpr auto kDisconnectWait = std::chrono::seconds(10);

mqtt::create_options makeCreateOptions(MqttVersion version) {
    mqtt::create_options opts(version == MqttVersion::v5 ? MQTTVERSION_5 : MQTTVERSION_3_1_1);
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

}  // namespace

MqttController::MqttController(const std::string& broker_address, const std::string& client_id,
                               MqttVersion version)
    : broker_addresses_(checkedBrokerList(broker_address, client_id)),
      version_(version),
      subscriptions_(state_, dispatch_,
                     {[this](const SubscribeQueue::Packet& packet) {
                          client_.load()->subscribe(
                              mqtt::string_collection::create(packet.filters), packet.qos,
                              SubscriptionKeeper::contextOf(packet), subscribe_listener_,
                              std::vector<mqtt::subscribe_options>(), mqtt::properties());
                      },
                      [this](const std::string& topic) {
                          client_.load()->unsubscribe(topic, mqtt::properties());
                      },
                      [this](SubscribeQueue::Time at) { reconnector_.wakeAt(at); }}),
      reconnector_([this] { return reconnect(); }, [this] { return retrySubscriptions(); }) {
    // The library decides TLS per client, not per attempt: once a client has
    // tried an ssl:// entry it uses TLS for every later one. So plain and TLS
    // entries each get a client of their own, made with an entry of that kind.
    for (const std::string& entry : broker_addresses_) {
        auto& client = clients_[brokerEntryUsesTls(entry) ? 1 : 0];
        if (client) continue;
        client =
            std::make_unique<mqtt::async_client>(entry, client_id, makeCreateOptions(version),
                                                 static_cast<mqtt::iclient_persistence*>(nullptr));
        client->set_callback(callback_handler_);
    }
    client_ = clientFor(0);
    unanswered_.assign(broker_addresses_.size(), false);
}

mqtt::async_client* MqttController::clientFor(std::size_t entry) const {
    return clients_[brokerEntryUsesTls(broker_addresses_[entry]) ? 1 : 0].get();
}

MqttController::~MqttController() {
    disconnect();
    // The library holds plain pointers to the handler and the listener: no
    // event may start or still run once the members begin to go.
    events_.close();
    client_ = nullptr;
    for (auto& client : clients_) client.reset();
}

void MqttController::setTlsSettings(const MqttTlsSettings& tls) {
    tls_ = tls;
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

bool MqttController::connect(const std::string& username, const std::string& password,
                             bool automatic_reconnect) {
    if (isConnected()) return true;
    mqtt::connect_options options;
    if (will_) options.set_will(*will_);
    options.set_keep_alive_interval(kKeepAliveS);
    // MQTT 3.1.1: clean session on or off. (Under MQTT 5 a kept session is
    // clean start off, from useMqtt5, and a Session Expiry Interval, set on
    // each attempt by connectInOrder.)
    options.set_clean_session(clean_session_);
    // Pinned: the library's default falls back to 3.1 after a connection loss.
    options.set_mqtt_version(MQTTVERSION_3_1_1);
    if (version_ == MqttVersion::v5) useMqtt5(options);
    // Reconnection is the reconnector's, with jitter.
    options.set_automatic_reconnect(false);
    if (!username.empty()) {
        options.set_user_name(username);
        options.set_password(password);
    }
    {
        std::lock_guard<std::mutex> lock(connect_mutex_);
        options_ = options;
    }
    reconnector_.stopKeeping([] {});
    version_refused_ = false;
    writeLine(std::cout, "正在连接到 MQTT 代理...");
    const bool connected = connectInOrder(
        [](const mqtt::exception& e) {
            writeLine(std::cerr, std::string("错误：连接时发生异常 - ") + e.what());
        },
        connect_give_up_, false);
    if (!connected) return false;
    // A connection already lost again before this point is taken up now.
    if (automatic_reconnect) reconnector_.keepConnected();
    return true;
}

bool MqttController::reconnect() {
    std::string errors;
    const bool connected = connectInOrder(
        [&errors](const mqtt::exception& e) {
            errors += (errors.empty() ? "" : "; ") + std::string(e.what());
        },
        [this] { return !reconnector_.keeping(); }, failed_walks_ < kQuietFailedWalks);
    // A broker restart costs a walk or two: no news. A broker away for
    // longer is a fault, and each walk after that says why.
    failed_walks_ = connected ? 0 : failed_walks_ + 1;
    if (!connected && !errors.empty() && failed_walks_ > kQuietFailedWalks)
        writeLine(std::cerr, "错误：重新连接 MQTT 代理失败 - " + errors);
    return connected;
}

// One library connection attempt per broker, each with that broker alone as
// the library's server list and with exactly its own scheme's options, in
// the list's order from the one that worked last.
bool MqttController::connectInOrder(const std::function<void(const mqtt::exception&)>& failed,
                                    const std::function<bool()>& give_up,
                                    bool leave_out_unanswered) {
    const std::size_t count = broker_addresses_.size();
    mqtt::connect_options options;
    std::vector<std::size_t> order;
    {
        std::lock_guard<std::mutex> lock(connect_mutex_);
        options = options_;
        order = brokerWalkOrder(worked_last_, unanswered_, leave_out_unanswered);
    }
    for (const std::size_t index : order) {
        const std::string& address = broker_addresses_[index];
        mqtt::connect_options attempt = options;
        if (count > 1) {
            attempt.set_servers(mqtt::string_collection::create(std::vector<std::string>{address}));
            attempt.set_connect_timeout(connect_timeout_);
        }
        if (brokerEntryUsesTls(address)) attempt.set_ssl(makeSslOptions(tls_));
        if (version_ == MqttVersion::v5)
            attempt.set_properties(connectProperties(kMaxPacketBytes, !clean_session_));
        {
            std::lock_guard<std::mutex> lock(connect_mutex_);
            attempting_ = index;
        }
        // Not connected here: no other thread calls the library now.
        client_ = clientFor(index);
        const auto started = std::chrono::steady_clock::now();
        bool connected = false;
        try {
            const mqtt::token_ptr token = client_.load()->connect(attempt);
            while (!token->wait_for(std::chrono::milliseconds(100))) {
                if (give_up && give_up()) return false;
            }
            connected = true;
        } catch (const mqtt::exception& e) {
            if (refusedForVersion(e, version_)) version_refused_ = true;
            failed(e);
        }
        // An attempt that lasted the whole connect timeout got no answer.
        const bool answered =
            connected || std::chrono::steady_clock::now() - started < connect_timeout_ * 9 / 10;
        std::lock_guard<std::mutex> lock(connect_mutex_);
        unanswered_[index] = !answered;
        if (connected) {
            worked_last_ = index;
            return true;
        }
    }
    return false;
}

void MqttController::disconnect() {
    // No reconnection from here on; an attempt under way is cancelled by the
    // library's disconnect and waited for, so that it cannot connect after
    // this returns.
    reconnector_.stopKeeping([this] {
        try {
            client_.load()->disconnect()->wait_for(kDisconnectWait);
        } catch (const mqtt::exception&) {
            // Nothing was connected: the attempt gives up by itself.
        }
    });
    // What the window lets go now (the last status, the last reports) is
    // handed to the library before it disconnects, which sends it first;
    // what still waits for a place in flight is dropped.
    sendReadyMessages();
    const bool was_connected = isConnected();
    std::size_t dropped = 0;
    {
        std::unique_lock<std::mutex> lock(window_mutex_);
        window_drained_cv_.wait_for(lock, kDisconnectWait, [this] { return !sending_; });
        // Nothing is offered from here on: a message sent after this would
        // fail on the closed connection, or leave late on the next one.
        state_.lost();
        dropped = window_.connectionLost();
    }
    if (dropped > 0) {
        writeLine(std::cout, "断开连接前丢弃 " + std::to_string(dropped) + " 条尚未发送的消息");
    }
    // The packet awaiting its answer belongs to the session that ends now:
    // its failure is no error.
    subscriptions_.sessionEnded(false);
    if (!was_connected) return;
    try {
        writeLine(std::cout, "正在断开与 MQTT 代理的连接...");
        // A connection lost while the library disconnects can leave its
        // token unanswered for ever (seen with a broker killed during a
        // stop); the stop must go on all the same.
        if (client_.load()->disconnect()->wait_for(kDisconnectWait)) {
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

void MqttController::reconnectNow() {
    disconnect();
    reconnector_.attemptNow();
}

void MqttController::subscribe(const std::string& topic, int qos, MessageCallback callback) {
    subscribe(std::vector<std::string>{topic}, qos, std::move(callback));
}

void MqttController::subscribe(const std::vector<std::string>& topics, int qos,
                               MessageCallback callback) {
    subscriptions_.subscribe(topics, qos,
                             std::make_shared<const DispatchTable::Subscriber>(
                                 DispatchTable::Subscriber{std::move(callback), {}}));
}

void MqttController::subscribe(const std::vector<std::string>& topics, int qos,
                               AddressedMessageCallback callback) {
    subscriptions_.subscribe(topics, qos,
                             std::make_shared<const DispatchTable::Subscriber>(
                                 DispatchTable::Subscriber{{}, std::move(callback)}));
}

void MqttController::route(const std::vector<std::string>& filters, MessageCallback callback) {
    dispatch_.add(filters, std::make_shared<const DispatchTable::Subscriber>(
                               DispatchTable::Subscriber{std::move(callback), {}}));
}

void MqttController::route(const std::vector<std::string>& filters,
                           AddressedMessageCallback callback) {
    dispatch_.add(filters, std::make_shared<const DispatchTable::Subscriber>(
                               DispatchTable::Subscriber{{}, std::move(callback)}));
}

std::optional<SubscribeQueue::Time> MqttController::retrySubscriptions() {
    if (!events_.enter()) return std::nullopt;
    const std::optional<SubscribeQueue::Time> next = subscriptions_.retry();
    events_.leave();
    return next;
}

void MqttController::publish(const std::string& topic, const std::string& payload, int qos,
                             bool retained, const std::string& replace_key) {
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
    offerToWindow(std::move(msg), topic, replace_key);
}

void MqttController::publishReply(const ReplyAddress& to, const std::string& payload, int qos) {
    if (!isConnected()) {
        writeLine(std::cerr, "错误：未连接，无法发布消息到主题 \"" + to.topic + "\"");
        return;
    }
    mqtt::message_ptr msg;
    try {
        msg = mqtt::make_message(to.topic, payload);
        msg->set_qos(qos);
        if (!to.correlation_data.empty())
            msg->set_properties(
                mqtt::properties{{mqtt::property::CORRELATION_DATA, to.correlation_data}});
    } catch (const mqtt::exception& e) {
        writeLine(std::cerr, std::string("错误：发布消息时发生异常 - ") + e.what());
        return;
    }
    // Addressed to one requester: merged with no other report.
    offerToWindow(std::move(msg), to.topic, {});
}

void MqttController::offerToWindow(mqtt::message_ptr msg, const std::string& topic,
                                   const std::string& replace_key) {
    PublishWindow::Offer offer = PublishWindow::Offer::kRefuse;
    bool connected = false;
    {
        // Checked under the window's lock: a lost connection clears the
        // window under it after the state says so.
        std::lock_guard<std::mutex> lock(window_mutex_);
        connected = isConnected();
        if (connected) offer = window_.offer(std::move(msg), replace_key);
    }
    if (offer == PublishWindow::Offer::kSendNow) {
        sendReadyMessages();
    } else if (offer == PublishWindow::Offer::kRefuse && connected) {
        writeRemoteLine(LogPriority::error, "发布队列已满",
                        "错误：发布消息时发生异常 - 等待代理确认的消息已达上限 (" +
                            std::to_string(kMaxWaitingMessages) + " 条)");
    } else if (offer == PublishWindow::Offer::kRefuse) {
        writeLine(std::cerr, "错误：未连接，无法发布消息到主题 \"" + topic + "\"");
    }
}

void MqttController::sendReadyMessages() {
    std::unique_lock<std::mutex> lock(window_mutex_);
    // One thread hands on at a time: the library numbers a message when it
    // is handed on, so two threads handing on at once could reorder them.
    // Another thread handing on takes this one's messages too: it looks for
    // the next ready message under the same lock that ends its turn.
    if (sending_) return;
    sending_ = true;
    for (;;) {
        const mqtt::message_ptr msg = window_.takeNext();
        if (!msg) break;
        lock.unlock();
        bool refused = false;
        bool lost = false;
        try {
            client_.load()->publish(msg);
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

void MqttController::onConnected() {
    std::string server;
    {
        std::lock_guard<std::mutex> lock(connect_mutex_);
        server = broker_addresses_[attempting_];
        connected_at_ = std::chrono::steady_clock::now();
    }
    // Every connection is a new socket, found before anything is published
    // on it.
    if (setNoDelayToBroker(server.c_str()) <= 0) {
        writeLine(LogPriority::warning,
                  "警告：未找到与 MQTT 代理连接的套接字，无法设置 TCP_NODELAY");
    }
    writeLine(std::cout, "连接成功！");
    // Which entry of a list was reached; with one broker there is no news.
    if (broker_addresses_.size() > 1) writeLine(std::cout, "已连接到 MQTT 代理: " + server);
    {
        // A new session: whatever was in flight on the old one is either
        // sent again by the library or gone.
        std::lock_guard<std::mutex> lock(window_mutex_);
        window_.newSession();
    }
    const SubscriptionKeeper::Renewal renewal = subscriptions_.sessionOpened();
    state_.connected(server);
    subscriptions_.renew(renewal);
    if (on_connect_success_cb_) on_connect_success_cb_();
}

void MqttController::onConnectionLost(const std::string& cause) {
    writeLine(std::cerr, "错误：连接已丢失。原因: " + cause);
    std::size_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(window_mutex_);
        state_.lost();
        dropped = dropped_before_lost_event_ + window_.connectionLost();
        dropped_before_lost_event_ = 0;
    }
    window_drained_cv_.notify_all();
    if (dropped > 0) {
        writeLine(std::cerr,
                  "错误：连接已丢失，丢弃 " + std::to_string(dropped) + " 条等待发送的消息");
    }
    subscriptions_.sessionEnded(true);
    std::chrono::steady_clock::duration lived{};
    {
        std::lock_guard<std::mutex> lock(connect_mutex_);
        lived = std::chrono::steady_clock::now() - connected_at_;
    }
    // A second client with this client id makes the broker close the older
    // connection each time the other connects: both are thrown off soon
    // after every connection.
    if (const int in_a_row = reconnector_.connectionLost(lived)) {
        writeLine(LogPriority::warning,
                  "警告：与 MQTT 代理的连接已连续 " + std::to_string(in_a_row) + " 次在确认后 " +
                      std::to_string(Reconnector::kShortConnection.count()) +
                      " 秒内断开。客户端ID \"" + client_.load()->get_client_id() +
                      "\" 可能同时被另一个客户端使用（两个客户端互相挤下线），"
                      "或代理在连接后拒绝了订阅；继续按退避间隔重连");
    }
    if (on_connection_lost_cb_) on_connection_lost_cb_(cause);
}

void MqttController::dispatch(const mqtt::const_message_ptr& msg) {
    // The message outlives the dispatch: its topic and payload are passed on
    // without copies.
    const std::string& received_topic = msg->get_topic();
    const std::string& payload = msg->get_payload_str();
    if (payload.size() > kMaxPayloadBytes) {
        writeRemoteLine(LogPriority::error, "消息过大",
                        "错误：主题 \"" + received_topic + "\" 上的消息有 " +
                            std::to_string(payload.size()) + " 字节，超过上限 " +
                            std::to_string(kMaxPayloadBytes) + " 字节，未处理");
        return;
    }
    bool handled_before = false;
    const auto matching =
        dispatch_.match(received_topic, payload, msg->is_retained(), handled_before);
    if (handled_before) return;
    if (matching.empty()) {
        writeLine(std::cout, "收到消息，但未匹配任何已注册的回调: " + received_topic);
        return;
    }
    // Read once, and only for a filter that wants it.
    std::optional<std::optional<ReplyAddress>> reply;
    for (const auto& callback : matching) {
        // One failing callback must not end the process nor starve the other
        // callbacks of this message.
        try {
            if (callback->plain) {
                callback->plain(received_topic, payload);
            } else {
                if (!reply) reply = replyAddressOf(msg->get_properties());
                callback->addressed(received_topic, payload, *reply);
            }
        } catch (...) {
            writeLine(std::cerr, "错误：处理主题 \"" + received_topic +
                                     "\" 的消息时回调抛出异常: " + describeCurrentException());
        }
    }
}

void MqttController::runEvent(const char* failure_text, const std::function<void()>& body) {
    if (!events_.enter()) return;
    // An exception leaving an event ends the process on the library's
    // thread, so every event body is guarded here.
    try {
        body();
        // What the event made ready (a place freed by an acknowledgement, a
        // new session) leaves now, from this thread.
        sendReadyMessages();
    } catch (...) {
        writeLine(std::cerr, failure_text + describeCurrentException());
    }
    events_.leave();
}

void MqttController::SubscribeListener::on_success(const mqtt::token& token) {
    controller_.runEvent("错误：处理订阅确认时发生异常 - ", [this, &token] {
        controller_.subscriptions_.answered(SubscriptionKeeper::answerOf(token, true));
    });
}

void MqttController::SubscribeListener::on_failure(const mqtt::token& token) {
    controller_.runEvent("错误：处理订阅确认时发生异常 - ", [this, &token] {
        controller_.subscriptions_.answered(SubscriptionKeeper::answerOf(token, false));
    });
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

void MqttController::CallbackHandler::delivery_complete(mqtt::delivery_token_ptr /*token*/) {
    // Only QoS 1 and 2 messages are acknowledged: one place in flight is free.
    controller_.runEvent("错误：处理消息送达事件时发生异常 - ", [this] {
        std::lock_guard<std::mutex> lock(controller_.window_mutex_);
        controller_.window_.acknowledged();
    });
}
