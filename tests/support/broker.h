// A private mosquitto broker for one test: its own free loopback port, a
// generated configuration in a temporary directory, persistence off unless
// asked for.
#pragma once

#include <memory>
#include <string>

#include "process.h"

namespace gwtest {

// A TLS listener beside the plain one: the broker's certificate and key, and
// the authority it checks client certificates against.
struct TlsListener {
    std::string ca_file;
    std::string cert_file;
    std::string key_file;
    // Clients without a certificate signed by ca_file are refused.
    bool require_certificate = false;
};

// Lines added to the broker's configuration (after its own), for example a
// bridge to another broker.
struct ExtraConfig {
    std::string lines;
    // Sessions and queued messages kept across restart() in the broker's
    // own directory (mosquitto saves them when it stops).
    bool persistence = false;
};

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
    // Anonymous clients allowed, on the plain listener (port(), uri()) and on
    // a TLS listener (tlsPort(), tlsUri()) of its own free port.
    explicit Broker(const TlsListener& tls);
    // Anonymous clients allowed, with `extra` in the configuration.
    explicit Broker(const ExtraConfig& extra);
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    int port() const { return port_; }
    // "tcp://127.0.0.1:PORT"
    std::string uri() const;
    // 0 without a TLS listener.
    int tlsPort() const { return tls_port_; }
    // "ssl://127.0.0.1:TLSPORT", or with the given scheme ("mqtts").
    std::string tlsUri(const std::string& scheme = "ssl") const;
    bool running() const { return process_ != nullptr; }

    // Ends the broker process (SIGTERM by its PID, SIGKILL after a deadline)
    // and reaps it. Clients see their connection drop.
    void stop();
    // Starts the broker again on the same port (stopping it first if it
    // runs) and waits until it accepts TCP connections.
    void restart();
    // SIGKILL, paused or not: the connections drop at once, and nothing more
    // is acknowledged. restart() starts it again.
    void kill();
    // SIGSTOP / SIGCONT: the broker keeps its socket but answers nothing.
    void pause();
    void resume();
    // SIGHUP: the broker reads its configuration and its TLS certificate
    // files again; the connections stay.
    void reload();

    // What the broker wrote on standard error so far (its log).
    std::string log() const;

  private:
    void writeConfig(const std::string& password_file);
    void start();

    // The listener lines start() appends to the configuration.
    std::string listenerLines() const;

    TempDir dir_;
    int port_ = 0;
    int tls_port_ = 0;
    TlsListener tls_;
    std::string config_path_;
    std::string extra_lines_;
    bool persistence_ = false;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace gwtest
