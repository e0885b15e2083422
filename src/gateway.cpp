#include "gateway.h"

#include <malloc.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>

#include "command_checks.h"
#include "command_handling.h"
#include "device_bindings.h"
#include "health_reporter.h"
#include "line_batch.h"
#include "log_line.h"
#include "metrics_file.h"
#include "position_cache.h"
#include "reload_policy.h"
#include "serial_link_supervisor.h"
#include "service_notifier.h"
#include "signal_watcher.h"
#include "status_report.h"
#include "tls_files.h"

const std::string g_base_topic_prefix = "ser2dev/";
const std::string publish_topic_prefix = "positioning/";
const std::string status_topic_prefix = "positioning-gateway/";

// ---- Process-wide objects -------------------------------------------------

std::string final_publish_topic;
std::string g_device_id;
positioningMapData g_positioning_data_t{0, 0, 0, 0, 0, 0};
std::unique_ptr<SerialPort> g_serial_port;
std::shared_ptr<MqttTopicsHandler> g_mqtt_handler;
std::shared_ptr<FileReader> g_file_read;
deviceTable g_device_tag_t;
std::string g_status_topic;
NumberSettings g_settings;

namespace {

// The frame lines wait here and go out together, once a batch is full or at
// the main loop's next round (a few tenths of a second): one system call a
// batch instead of one a burst of frames.
// Well under LineWriter::kMaxLineBytes, also with the journal's prefix on
// every line (a frame line is about 50 bytes).
constexpr std::size_t kFrameLinesBytes = 3000;
LineBatch g_frame_lines(LogPriority::debug, kFrameLinesBytes);
std::string g_frame_line;  // the reader thread's, reused for every frame

// The serial reader's frame handler: counts the frame (a wrong check is
// counted, and the frame decoded all the same), then caches it.
void onDeviceFrame(const std::vector<uint8_t>& frame) {
    g_health.frames.fetch_add(1, std::memory_order_relaxed);
    if (!frameCheckIsRight(frame.data(), frame.size()))
        g_health.frames_bad_check.fetch_add(1, std::memory_order_relaxed);
    const auto now = std::chrono::steady_clock::now();
    g_health.last_frame_ns.store(steadyNanoseconds(now), std::memory_order_relaxed);
    if (storeFrame(frame, now, g_frame_line)) g_frame_lines.add(g_frame_line);
}

// On an open port: the reader thread with the position-frame handler, then
// the continuous-output command. The
// result of the send is not examined. Startup and link recovery both start
// the device this way.
void startDeviceOutput(SerialPort& serial) {
    serial.startListening(onDeviceFrame);
    writeLine(std::cout, "串口监听线程已启动。");
    serial.send(cmd_continuous);
    writeLine(std::cout, "已发送连续读取指令到串口设备。");
}

// Carries out what the supervisor says, with one line per change of state.
void superviseLink(SerialLinkSupervisor& link, SerialPort& serial, const std::string& port,
                   std::chrono::steady_clock::time_point now) {
    switch (link.step(serial.listenerEnded(), now)) {
        case SerialLinkSupervisor::Action::kNone:
            return;
        case SerialLinkSupervisor::Action::kClose:
            writeLine(std::cerr, "错误：串口连接已断开: " + port + "，关闭串口并每" +
                                     std::to_string(SerialLinkSupervisor::kRetry.count()) +
                                     "秒重试打开");
            serial.close();
            return;
        case SerialLinkSupervisor::Action::kTryOpen: {
            // Only a path that exists and may be opened is tried, so that a
            // missing device costs no error line per try.
            struct stat st {};
            if (::stat(port.c_str(), &st) != 0 || !S_ISCHR(st.st_mode) ||
                ::access(port.c_str(), R_OK | W_OK) != 0)
                return;
            if (!serial.open(B115200)) return;
            startDeviceOutput(serial);
            writeLine(std::cout, "串口连接已恢复: " + port);
            link.opened();
            return;
        }
    }
}

// The stop, on the main thread only (the signal handler just records the
// signal). The lines, the stop frame and the status are the same for SIGINT
// and SIGTERM.
[[noreturn]] void shutDown(int signum, ServiceNotifier& notifier, HealthReporter* health,
                           gateway::MetricsFile* metrics) {
    notifier.stopping();
    g_frame_lines.write();
    writeLine(std::cout, "\n捕获到中断信号 (" + std::to_string(signum) + ")，正在优雅退出...");
    const std::shared_ptr<MqttTopicsHandler> handler = g_mqtt_handler;
    // From here on no message is handled and no connection event reported:
    // nothing a remote sender does adds lines or publications to the stop,
    // and nothing the library's threads deliver reaches objects that exit
    // tears down.
    if (handler) handler->closeEventGate();
    if (g_serial_port && g_serial_port->isOpen()) {
        writeLine(std::cout, "正在发送停止指令并关闭串口...");
        g_serial_port->send(cmd_stop_modbus);
        g_serial_port->close();
        g_frame_lines.write();  // those of the frames read before the close
    }
    if (handler && health) health->publishOffline(*handler, g_serial_port.get());
    // Also without a connection: a reconnection under way (after a loss or a
    // reload) is stopped, so nothing connects during the rest of the stop.
    if (handler) {
        if (handler->isConnected()) writeLine(std::cout, "正在断开MQTT连接...");
        handler->disconnect();
    }
    const auto now = std::chrono::steady_clock::now();
    deviceBindings().saveIfDue(now, true);
    if (metrics && health && handler)
        metrics->write(health->metricsValues(*handler, g_device_id, now));
    std::exit(signum);
}

// A reload (SIGHUP), on the main thread: the TLS files are read again and
// checked; when the policy has the reload reconnect and the files can be
// used, the client leaves the broker and walks the broker list again at once
// on its reconnector's thread (the library loads the files at each
// connection), keeping the bindings, the cache and the serial link. A file
// that cannot be used keeps the connection, with one line. The password comes
// from the environment: a reload cannot change it.
void reloadConnection(ReloadPolicy& policy, MqttTopicsHandler& handler) {
    const TlsFilesRead files = readTlsFiles(BROKER_TLS.files);
    if (policy.reconnects(files.content)) {
        if (!files.problem.empty()) {
            writeLine(std::cerr, "错误：重新加载失败，保持当前连接 - " + files.problem);
        } else {
            writeLine(std::cout, "收到重新加载信号，正在重新连接 MQTT 代理...");
            handler.reconnectNow();
        }
    }
    // The SIGHUPs that came while this ran are one request with it.
    const auto now = std::chrono::steady_clock::now();
    if (SignalWatcher::takeReload()) policy.requested(now);
    policy.finished(now, files.content);
}

// After the library's own reason: the address tried, then the failure line.
void reportConnectionFailure() {
    writeLine(std::cerr, "MQTT代理地址: " + BROKER_ADDRESS);
    writeLine(std::cerr, "MQTT连接失败");
}

}  // namespace

std::string file_open_read() {
    g_file_read->open();
    g_device_id = g_file_read->readAll();
    return g_device_id;
}

std::shared_ptr<MqttTopicsHandler> mqtt_init_and_connect() {
    std::shared_ptr<MqttTopicsHandler> handler;
    try {
        handler = std::make_shared<MqttTopicsHandler>(
            BROKER_ADDRESS, CLIENT_ID,
            g_settings.mqtt_version == 5 ? MqttVersion::v5 : MqttVersion::v3_1_1);
    } catch (const mqtt::exception& e) {
        // An address the library cannot use (an unknown scheme, "tcp//host")
        // fails like any other connection.
        writeLine(std::cerr, std::string("错误：连接时发生异常 - ") + e.what());
        reportConnectionFailure();
        return nullptr;
    }
    handler->setOnConnectionLostCallback([](const std::string& cause) {
        writeLine(std::cerr, std::string("严重错误: MQTT连接已丢失！原因: ") + cause);
    });
    handler->setOnConnectSuccessCallback(
        [] { g_health.connections.fetch_add(1, std::memory_order_relaxed); });
    handler->setConnectTimeout(std::chrono::seconds(g_settings.connect_timeout_s));
    handler->setCleanSession(!g_settings.persistent_session);
    if (!USERNAME.empty() && brokerAddressMixesTls(BROKER_ADDRESS)) {
        writeLine(LogPriority::warning,
                  "警告：代理地址列表中既有 TLS 地址也有明文地址，连接明文地址时用户名和密码"
                  "将以明文传输");
    }
    // A killed gateway or a pulled cable shows as offline at the broker.
    if (!g_status_topic.empty())
        handler->setWill(g_status_topic, R"({"state":"offline"})", 1, true);
    // A stop signal during the connection attempt ends the wait; the main
    // thread then runs the shutdown.
    handler->setConnectGiveUp([] { return SignalWatcher::received().has_value(); });
    if (!BROKER_TLS.error.empty()) {
        writeLine(std::cerr, "错误：TLS 设置无效 - " + BROKER_TLS.error);
        reportConnectionFailure();
        return nullptr;
    }
    handler->setTlsSettings(BROKER_TLS.files);
    const std::string command_topic = g_base_topic_prefix + g_device_id;
    final_publish_topic = publish_topic_prefix + g_device_id;
    std::weak_ptr<MqttTopicsHandler> weak_handler = handler;
    const auto on_command = [weak_handler](const std::string& topic, const nlohmann::json& json,
                                           const std::optional<ReplyAddress>& reply) {
        onCommandMessage(weak_handler, topic, json, reply);
    };
    // A kept session's broker sends what waited for the gateway (binds, and
    // requests of the restored devices) right after the CONNACK, before the
    // subscriptions below: their handlers must be there already.
    if (g_settings.persistent_session) {
        g_mqtt_handler = handler;
        handler->RouteBeforeConnect(command_topic, on_command);
        for (const auto& entry : g_device_tag_t.table)
            handler->RouteBeforeConnect(entry.device_id, onPositionRequest);
    }
    if (!handler->connect(USERNAME, PASSWORD, true)) {
        g_mqtt_handler.reset();
        if (SignalWatcher::received()) return nullptr;
        // A broker that does not speak the version: no retry helps.
        if (handler->versionRefused()) {
            writeLine(std::cerr,
                      g_settings.mqtt_version == 5
                          ? "错误：MQTT 代理不接受 MQTT 5 连接（拒绝了协议版本，或未应答就"
                            "关闭了连接；GATEWAY_MQTT_VERSION=5）；不支持 MQTT 5 的代理请用 "
                            "GATEWAY_MQTT_VERSION=3"
                          : "错误：MQTT 代理不支持 MQTT 3.1.1，拒绝了连接"
                            "（GATEWAY_MQTT_VERSION=3）");
        }
        // The library's reason for a name that does not resolve is only
        // "TCP/TLS connect failure": say what it is.
        for (const std::string& entry : brokerAddressList(BROKER_ADDRESS)) {
            const std::string host = brokerEntryHost(entry);
            if (const auto problem = hostResolveProblem(host))
                writeLine(std::cerr, "错误：代理主机名无法解析: " + host + "（" + *problem + "）");
        }
        reportConnectionFailure();
        return nullptr;
    }
    writeLine(std::cout, "MQTT连接成功。");
    // connect() can return before the connected event has set the client's
    // state, and a subscription asked for before that would be refused.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!handler->waitConnected(std::chrono::milliseconds(100))) {
        if (SignalWatcher::received()) {
            g_mqtt_handler.reset();
            return nullptr;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            g_mqtt_handler.reset();
            writeLine(std::cerr, "错误：等待连接确认超时");
            reportConnectionFailure();
            return nullptr;
        }
    }
    // Stored before the subscription, so the request handler always finds it.
    g_mqtt_handler = handler;
    // The bindings restored from the state directory are answered as if
    // their devices had bound again (without a bind report), before any new
    // bind can come in.
    std::vector<std::string> restored;
    for (const auto& entry : g_device_tag_t.table)
        if (std::find(restored.begin(), restored.end(), entry.device_id) == restored.end())
            restored.push_back(entry.device_id);
    for (const auto& topic : restored) subscribeRequests(*handler, topic);
    // The operator's own topic: whatever the broker does, it is never given up.
    handler->keepSubscribed(command_topic);
    handler->AddSubscription(command_topic, MqttTopicsHandler::AddressedJsonCallback(on_command));
    return handler;
}

void signalHandler(int signum) {
    SignalWatcher::notifyFromHandler(signum);
}

int gatewayMain(int argc, char** argv) {
    // Before anything opens a file: a descriptor 0-2 left closed by whoever
    // started the gateway would be taken by the next file opened, and the
    // lines meant for standard error would go there.
    openClosedStandardDescriptors();
    if (argc == 2 &&
        (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "--version") == 0)) {
        writeLine(std::cout, std::strcmp(argv[1], "--help") == 0
                                 ? usageText()
                                 : "positioning-gateway " GATEWAY_VERSION);
        return 0;
    }
    // Only a device path may follow: an option this gateway does not know
    // must not be opened as a serial device.
    if (argc > 1 && argv[1][0] == '-') {
        writeLine(std::cerr, std::string("错误：未知选项: ") + argv[1]);
        writeLine(std::cerr, usageText());
        return 1;
    }
    {
        const NumberSettingsOrError numbers = numberSettingsFrom();
        if (!numbers.error.empty()) {
            writeLine(std::cerr, "错误：" + numbers.error);
            return 1;
        }
        g_settings = numbers.settings;
    }
    // A kept session belongs to its client id: on the id every gateway
    // built from these sources starts with, two gateways would take each
    // other's session, and the queued binds with it.
    if (g_settings.persistent_session &&
        (CLIENT_ID.empty() || CLIENT_ID == GATEWAY_DEFAULT_CLIENT_ID)) {
        writeLine(
            std::cerr,
            "错误：GATEWAY_PERSISTENT_SESSION=1 需要本网关自己的客户端ID（GATEWAY_CLIENT_ID），"
            "不能使用默认客户端ID \"" GATEWAY_DEFAULT_CLIENT_ID "\"");
        return 1;
    }
    // Each thread that allocates would otherwise get a malloc arena of its
    // own, resident memory that a gateway of a few small threads does not
    // need; two arenas keep the lock contention of the busy threads low.
    mallopt(M_ARENA_MAX, 2);
    // On a plain broker address the gateway never shows an OpenSSL error, yet
    // the MQTT library's start-up would load all of OpenSSL's error texts:
    // about half a mebibyte of resident memory. They stay out then; with TLS
    // they are loaded as usual, for readable TLS error lines.
    if (!brokerAddressUsesTls(BROKER_ADDRESS)) {
        OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_SSL_STRINGS | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS,
                         nullptr);
    }
    SignalWatcher watcher;
    // SIGHUP is a reload; its default action would end the process, even
    // in the middle of a stop.
    for (const int signum : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction action {};
        action.sa_handler = signalHandler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(signum, &action, nullptr);
    }

    fillTagIds();

    g_file_read = std::make_shared<FileReader>(IDENTITY_DIR + "/Deviceld.txt");
    try {
        g_device_id = file_open_read();
    } catch (const std::exception& e) {
        const std::string& reason = g_file_read->openError();
        writeLine(
            std::cerr,
            std::string("错误：无法读取设备标识: ") + e.what() +
                (reason.empty() ? "" : "（" + IDENTITY_DIR + "/Deviceld.txt: " + reason + "）"));
        return 1;
    }

    // The identity names every topic of the gateway: one that cannot stand
    // in a topic would subscribe to other gateways' commands (a wildcard) or
    // get the connection dropped again and again. An empty one is allowed.
    g_device_id = withoutFinalLineEnd(g_device_id);
    // Every topic named by the identity is checked: the command and position
    // topics, and the gateway's own status topic unless the setting names
    // another.
    const std::string default_status_topic = status_topic_prefix + g_device_id + "/status";
    for (const std::string& topic : {g_base_topic_prefix + g_device_id,
                                     publish_topic_prefix + g_device_id, default_status_topic}) {
        if (topic == default_status_topic && STATUS_TOPIC_SETTING) continue;
        if (const auto problem = gateway::topicTextProblem(topic)) {
            writeLine(std::cerr, "错误：设备标识不能用作MQTT主题（" + IDENTITY_DIR +
                                     "/Deviceld.txt" + "）: " + *problem + ": " +
                                     gateway::printableText(g_device_id));
            return 1;
        }
    }
    g_status_topic = STATUS_TOPIC_SETTING.value_or(default_status_topic);
    if (!g_status_topic.empty()) {
        if (const auto problem = gateway::topicTextProblem(g_status_topic)) {
            writeLine(std::cerr, "错误：GATEWAY_STATUS_TOPIC 不能用作MQTT主题: " + *problem);
            return 1;
        }
    }

    // Bindings kept across restarts: restored before the broker is reached,
    // so that the restored devices' topics are subscribed with the rest.
    if (const auto directory = gateway::stateDirectoryFrom(std::getenv("GATEWAY_STATE_DIRECTORY"),
                                                           std::getenv("STATE_DIRECTORY"))) {
        g_health.bindings = deviceBindings().restoreFrom(*directory).size();
    }
    std::optional<gateway::MetricsFile> metrics;
    if (const char* path = std::getenv("GATEWAY_METRICS_FILE"); path != nullptr && *path != '\0')
        metrics.emplace(path);

    ServiceNotifier notifier;
    const bool connected = mqtt_init_and_connect() != nullptr;
    if (const auto signum = SignalWatcher::received())
        shutDown(*signum, notifier, nullptr, nullptr);
    if (!connected) return 1;

    std::string port = "/dev/ttyUSB0";
    if (argc > 1) port = argv[1];
    g_serial_port = std::make_unique<SerialPort>(port);
    if (!g_serial_port->open(B115200)) return 1;
    startDeviceOutput(*g_serial_port);
    notifier.ready();

    SerialLinkSupervisor link;
    HealthReporter health(notifier, g_status_topic, BROKER_ADDRESS, [](auto now) {
        return countStaleTags(deviceBindings().boundSlots(), now,
                              std::chrono::milliseconds(g_settings.stale_after_ms));
    });
    gateway::MetricsSchedule metrics_schedule;
    ReloadPolicy reload;
    for (;;) {
        if (const auto signum = watcher.wait(std::chrono::milliseconds(300)))
            shutDown(*signum, notifier, &health, metrics ? &*metrics : nullptr);
        g_frame_lines.write();
        const auto now = std::chrono::steady_clock::now();
        if (SignalWatcher::takeReload()) reload.requested(now);
        // A stop signal that came with the SIGHUP goes first.
        if (!SignalWatcher::received() && reload.start(now))
            reloadConnection(reload, *g_mqtt_handler);
        superviseLink(link, *g_serial_port, port, now);
        health.step(*g_mqtt_handler, *g_serial_port, now);
        deviceBindings().saveIfDue(now);
        if (metrics && metrics_schedule.due(now))
            metrics->write(health.metricsValues(*g_mqtt_handler, g_device_id, now));
    }
}
