#include "broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "wait_for.h"

namespace gwtest {

namespace {

std::string mosquittoProgram() {
    if (::access("/usr/sbin/mosquitto", X_OK) == 0) return "/usr/sbin/mosquitto";
    return "mosquitto";  // looked up on PATH
}

}  // namespace

Broker::Broker() : config_path_(dir_.file("mosquitto.conf")) {
    writeConfig("");
    start();
}

Broker::Broker(const std::string& username, const std::string& password)
    : config_path_(dir_.file("mosquitto.conf")) {
    const std::string password_file = dir_.file("passwd");
    ChildProcess passwd("mosquitto_passwd", {"-c", "-b", password_file, username, password});
    const auto st = passwd.waitExit();
    if (!st || !st->exited || st->code != 0) {
        throw std::runtime_error("mosquitto_passwd failed: " + passwd.stderrText());
    }
    writeConfig(password_file);
    start();
}

Broker::Broker(const TlsListener& tls) : tls_(tls), config_path_(dir_.file("mosquitto.conf")) {
    writeConfig("");
    start();
}

Broker::Broker(const ExtraConfig& extra)
    : config_path_(dir_.file("mosquitto.conf")),
      extra_lines_(extra.lines),
      persistence_(extra.persistence) {
    writeConfig("");
    start();
}

Broker::~Broker() {
    stop();
}

std::string Broker::uri() const {
    return "tcp://127.0.0.1:" + std::to_string(port_);
}

std::string Broker::tlsUri(const std::string& scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(tls_port_);
}

std::string Broker::listenerLines() const {
    std::string lines = "listener " + std::to_string(port_) + " 127.0.0.1\n";
    if (tls_port_ == 0) return lines;
    // The options after a listener line belong to that listener.
    lines += "listener " + std::to_string(tls_port_) + " 127.0.0.1\ncafile " + tls_.ca_file +
             "\ncertfile " + tls_.cert_file + "\nkeyfile " + tls_.key_file + "\n";
    if (tls_.require_certificate) lines += "require_certificate true\n";
    return lines;
}

std::string Broker::log() const {
    return process_ ? process_->stderrText() : std::string();
}

void Broker::writeConfig(const std::string& password_file) {
    std::ofstream conf(config_path_);
    // The listener line is written by start(), which picks the port.
    // A slow subscriber (a sanitizer build) must not lose a burst: the
    // default queue holds only 1000 messages per client.
    conf << (persistence_ ? "persistence true\npersistence_location " + dir_.path() + "/\n"
                          : std::string("persistence false\n"))
         << "max_queued_messages 0\n"
         << "log_dest stderr\n"
         << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\nlog_type "
            "subscribe\n";
    // Run as root, mosquitto would switch to its own user, which cannot read
    // files in our private directory.
    if (::geteuid() == 0) conf << "user root\n";
    if (password_file.empty()) {
        conf << "allow_anonymous true\n";
    } else {
        conf << "allow_anonymous false\npassword_file " << password_file << "\n";
    }
}

void Broker::start() {
    const bool first = port_ == 0;
    // A port that was free a moment ago can be taken by a parallel test:
    // on the first start try a few ports; a restart keeps its port.
    for (int attempt = 0; attempt < (first ? 5 : 1); ++attempt) {
        if (first) {
            port_ = freeLoopbackPort();
            if (!tls_.cert_file.empty()) {
                do {
                    tls_port_ = freeLoopbackPort();
                } while (tls_port_ == port_);
            }
        }
        const std::string run_conf = dir_.file("run.conf");
        {
            std::ifstream base(config_path_);
            std::ofstream out(run_conf);
            // The extra lines last: bridge options belong to the connection
            // line before them.
            out << base.rdbuf() << listenerLines() << extra_lines_ << "\n";
        }
        process_ = std::make_unique<ChildProcess>(mosquittoProgram(),
                                                  std::vector<std::string>{"-c", run_conf});
        const bool up = waitFor(
            [&] {
                return !process_->running() || (acceptsLoopbackTcp(port_) &&
                                                (tls_port_ == 0 || acceptsLoopbackTcp(tls_port_)));
            },
            std::chrono::seconds(10));
        if (up && process_->running()) return;
        const std::string log_text = process_->stderrText();
        process_.reset();
        if (!first || attempt == 4) {
            throw std::runtime_error("mosquitto did not start on port " + std::to_string(port_) +
                                     (tls_port_ ? "/" + std::to_string(tls_port_) : "") + ": " +
                                     log_text);
        }
    }
}

void Broker::stop() {
    if (!process_) return;
    process_->signal(SIGCONT);  // a paused broker cannot act on SIGTERM
    process_->signal(SIGTERM);
    if (!process_->waitExit(std::chrono::seconds(5))) {
        process_->signal(SIGKILL);
        process_->waitExit(std::chrono::seconds(5));
    }
    process_.reset();
}

void Broker::kill() {
    if (!process_) return;
    process_->signal(SIGKILL);
    process_->waitExit(std::chrono::seconds(5));
    process_.reset();
}

void Broker::restart() {
    stop();
    start();
}

void Broker::pause() {
    if (!process_) return;
    process_->signal(SIGSTOP);
    // The signal is delivered asynchronously: until the process state says
    // stopped ('T'), the broker may still answer what reaches it.
    const std::string stat_path = "/proc/" + std::to_string(process_->pid()) + "/stat";
    waitFor(
        [&] {
            std::ifstream stat(stat_path);
            std::string text((std::istreambuf_iterator<char>(stat)),
                             std::istreambuf_iterator<char>());
            const std::size_t close = text.rfind(')');
            return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T';
        },
        std::chrono::seconds(5));
}

void Broker::reload() {
    if (process_) process_->signal(SIGHUP);
}

void Broker::resume() {
    if (process_) process_->signal(SIGCONT);
}

}  // namespace gwtest
