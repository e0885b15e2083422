// The service manager's notifications never hold up the gateway: on a real
// unix datagram socket whose queue is full (nobody reads it) each send
// returns at once and is counted as dropped, and the real gateway started
// with NOTIFY_SOCKET naming such a socket reports, pings and stops on SIGTERM
// as usual.
#include "service_notifier.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "broker.h"
#include "gateway_harness.h"
#include "mqtt_probe.h"
#include "process.h"
#include "wait_for.h"

namespace {

using namespace std::chrono_literals;

sockaddr_un unixAddress(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return addr;
}

// A datagram socket bound to a path that the test reads only when it says
// so: fill() sends to it until its queue is full, as for a service manager
// that has stopped reading.
class StalledSocket {
  public:
    explicit StalledSocket(std::string path) : path_(std::move(path)) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_un addr = unixAddress(path_);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("cannot bind " + path_);
    }
    ~StalledSocket() { ::close(fd_); }
    StalledSocket(const StalledSocket&) = delete;
    StalledSocket& operator=(const StalledSocket&) = delete;

    const std::string& path() const { return path_; }

    // Sends filler datagrams without waiting until the queue takes no more;
    // returns how many it took.
    int fill() const {
        const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_un addr = unixAddress(path_);
        int taken = 0;
        while (::sendto(sender, "filler", 6, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&addr),
                        sizeof addr) == 6)
            ++taken;
        const int error = errno;
        ::close(sender);
        if (error != EAGAIN && error != EWOULDBLOCK)
            throw std::runtime_error(std::string("filling failed: ") + std::strerror(error));
        return taken;
    }

    // Every datagram queued now, oldest first.
    std::vector<std::string> drain() const {
        std::vector<std::string> out;
        char buffer[4096];
        for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0;)
            out.emplace_back(buffer, static_cast<std::size_t>(n));
        return out;
    }

  private:
    std::string path_;
    int fd_ = -1;
};

// NOTIFY_SOCKET set for one test, the earlier value back afterwards.
class NotifySocketSetting {
  public:
    explicit NotifySocketSetting(const std::string& path) {
        if (const char* old = std::getenv("NOTIFY_SOCKET")) old_ = old;
        ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
    }
    ~NotifySocketSetting() {
        if (old_.empty()) {
            ::unsetenv("NOTIFY_SOCKET");
        } else {
            ::setenv("NOTIFY_SOCKET", old_.c_str(), 1);
        }
    }
    NotifySocketSetting(const NotifySocketSetting&) = delete;
    NotifySocketSetting& operator=(const NotifySocketSetting&) = delete;

  private:
    std::string old_;
};

// Every kind of notification, many times over, into a full queue: the sends
// come back (a blocking send would wait until the test reads, which it does
// only after a generous deadline, to end the test), each one counted as
// dropped. Once the queue has room again the next status arrives and nothing
// more is counted.
TEST(ServiceNotifier, FullQueueDropsAndCountsWithoutWaiting) {
    gwtest::TempDir dir;
    StalledSocket socket(dir.file("notify"));
    ASSERT_GT(socket.fill(), 0);
    NotifySocketSetting setting(socket.path());
    ServiceNotifier notifier;

    constexpr int kStatuses = 100;
    auto sends = std::async(std::launch::async, [&notifier] {
        notifier.ready();
        for (int i = 0; i < kStatuses; ++i) notifier.status("status " + std::to_string(i));
        notifier.watchdog();
        notifier.stopping();
    });
    const bool returned = sends.wait_for(30s) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the sends waited for a reader";
    while (sends.wait_for(10ms) != std::future_status::ready) socket.drain();
    sends.get();
    if (!returned) return;
    EXPECT_EQ(notifier.droppedDatagrams(), kStatuses + 3u);

    const std::vector<std::string> queued = socket.drain();
    for (const std::string& datagram : queued) EXPECT_EQ(datagram, "filler");
    notifier.status("back");
    EXPECT_EQ(socket.drain(), std::vector<std::string>{"STATUS=back"});
    EXPECT_EQ(notifier.droppedDatagrams(), kStatuses + 3u);
}

// A NOTIFY_SOCKET naming a path where no socket is: every send is dropped and
// counted, none waits.
TEST(ServiceNotifier, NoSocketAtThePathCountsEachSend) {
    gwtest::TempDir dir;
    NotifySocketSetting setting(dir.file("nobody"));
    ServiceNotifier notifier;
    notifier.ready();
    notifier.status("x");
    EXPECT_EQ(notifier.droppedDatagrams(), 2u);
}

// The real gateway with NOTIFY_SOCKET naming a full socket nobody reads: it
// still publishes its online status once connected and reading, and SIGTERM
// stops it with its usual status 15. The wait for the exit is generous; the
// time it took is only printed.
TEST(ServiceNotifier, GatewayWithAStalledManagerStopsOnSigterm) {
    gwtest::Broker broker;
    gwtest::TempDir dir;
    StalledSocket socket(dir.file("notify"));
    ASSERT_GT(socket.fill(), 0);
    const std::string id = "GWNOTIFY";
    gwtest::MqttProbe probe(broker.uri());
    probe.subscribe("positioning-gateway/" + id + "/status");

    harness::DeviceSimulator sim({"--tags", "3", "--rate", "10"});
    gwtest::ChildProcess::Options options;
    options.env = {{"NOTIFY_SOCKET", socket.path()}, {"WATCHDOG_USEC", "2000000"}};
    auto gw = harness::launchGateway(dir, id, broker.uri(), sim.ptyPath(), "gw-notify", options);
    EXPECT_TRUE(probe.waitFor(
        [](const std::vector<gwtest::ProbeMessage>& messages) {
            for (const auto& m : messages) {
                const auto status = nlohmann::json::parse(m.payload, nullptr, false);
                if (status.is_object() && status.value("state", "") == "online") return true;
            }
            return false;
        },
        30s))
        << gw->stdoutText() << gw->stderrText();

    const auto signalled = std::chrono::steady_clock::now();
    gw->signal(SIGTERM);
    const auto status = gw->waitExit(60s);
    ASSERT_TRUE(status.has_value()) << "still running 60 s after SIGTERM";
    std::cout << "exit after SIGTERM: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - signalled)
                     .count()
              << " ms\n";
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 15) << gw->stderrText();
    EXPECT_TRUE(gwtest::waitFor([&] { return sim.count(harness::kStopRx) == 1; }));
    for (const std::string& datagram : socket.drain()) EXPECT_EQ(datagram, "filler");
}

}  // namespace
