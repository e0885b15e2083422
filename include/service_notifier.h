// The service manager's readiness protocol: READY=1, STATUS= lines,
// STOPPING=1 and the watchdog's WATCHDOG=1, one datagram each to the socket
// the service manager names in NOTIFY_SOCKET.
// Without NOTIFY_SOCKET in the environment (a run from a terminal) every
// call does nothing.
// A datagram is never waited for: when the socket's queue is full (a busy
// service manager, or a socket nobody reads) or the socket is gone, it is
// dropped and counted, and the main thread goes on with its status, pings and
// stop. The next status replaces a dropped one.
//
// Threads: the main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

class ServiceNotifier {
  public:
    // Reads the watchdog's interval (WATCHDOG_USEC) once.
    ServiceNotifier();
    ServiceNotifier(const ServiceNotifier&) = delete;
    ServiceNotifier& operator=(const ServiceNotifier&) = delete;

    void ready();
    void status(const std::string& text);
    void stopping();
    void watchdog();

    // How often the watchdog wants a ping: half its timeout, so that one
    // late ping never ends the process. Nothing when no watchdog is set.
    std::optional<std::chrono::milliseconds> watchdogPingInterval() const { return ping_interval_; }

    // The datagrams dropped so far (the socket's queue full, or no socket
    // at NOTIFY_SOCKET's address).
    std::uint64_t droppedDatagrams() const { return dropped_; }

  private:
    void notify(const std::string& state);

    std::optional<std::chrono::milliseconds> ping_interval_;
    std::uint64_t dropped_ = 0;
};
