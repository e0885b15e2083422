// A private mosquitto broker for one test: its own free loopback port, a
// generated configuration in a temporary directory, persistence off.
#pragma once

#include <memory>
#include <string>

#include "process.h"

namespace gwtest {

// Owning, non-copyable; the destructor stops the broker. Used from the test's
// own thread only.
class Broker {
  public:
    // Anonymous clients allowed. Starts the broker and waits until it
    // accepts TCP connections; throws std::runtime_error when it cannot.
    Broker();
    // Only the given user name and password are let in (password file made
    // with mosquitto_passwd -b); anonymous clients are refused.
    Broker(const std::string& username, const std::string& password);
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    int port() const { return port_; }
    // "tcp://127.0.0.1:PORT"
    std::string uri() const;
    bool running() const { return process_ != nullptr; }

    // Ends the broker process (SIGTERM by its PID, SIGKILL after a deadline)
    // and reaps it. Clients see their connection drop.
    void stop();
    // Starts the broker again on the same port (stopping it first if it
    // runs) and waits until it accepts TCP connections.
    void restart();
    // SIGSTOP / SIGCONT: the broker keeps its socket but answers nothing.
    void pause();
    void resume();

    // What the broker wrote on standard error so far (its log).
    std::string log() const;

  private:
    void writeConfig(const std::string& password_file);
    void start();

    TempDir dir_;
    int port_ = 0;
    std::string config_path_;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace gwtest
