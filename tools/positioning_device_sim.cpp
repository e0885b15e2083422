// positioning-device-sim: a stand-in for the positioning device on a serial
// line (Modbus RTU slave 1, 115200 8N1). It answers the output-control
// write (register 0x003B: 4 starts continuous output, 0 stops it) and, while
// output is on, reports the position of each simulated tag in every round.
//
// Positions are deterministic so tests can predict them: in round k (counted
// from 0 since output was switched on) tag n is at
//   X = (25 * n + 2 * k) % 500,  Y = (20 * n + 3 * k) % 500.
//
// One thread: a ppoll loop over the line descriptor that reads requests,
// writes queued output when it is due and the line takes it, and starts the
// next round on time. SIGINT and SIGTERM are only unblocked inside ppoll, so
// they end the loop cleanly.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "position_cache.h"
#include "serial_port.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr const char* kUsage =
    R"(Usage: positioning-device-sim (--device PATH | --pty [--link PATH]) [options]

Simulates the positioning device: Modbus RTU slave 1 on a serial line. A write
of 4 to register 0x003B (Write Multiple Registers) starts continuous output, a
write of 0 stops it; both are answered with the standard 8-byte reply. Requests
with a bad CRC or for another slave address are ignored.

While output is on, every round sends one position frame per tag (function 3
reply, byte count 14, 19 bytes with CRC: tag number at offset 8, 1 at offset 10,
X at offsets 13-14, Y at 15-16, high byte first). In round k (k = 0, 1, ...
since output was switched on) tag n reports
  X = (25*n + 2*k) % 500   Y = (20*n + 3*k) % 500

Line:
  --device PATH     open this serial device (set to raw 115200 8N1 if a terminal)
  --pty             create a pseudo-terminal and print "PTY <path>" on standard
                    output as soon as it is ready; the gateway opens <path>.
                    The pseudo-terminal stays usable when the gateway closes it
                    and reopens it later.
  --link PATH       with --pty: also make PATH a symbolic link to <path>
                    (replaces an existing link; removed at exit)
Options:
  --tags LIST       tags to report, 1 to 20, e.g. 1-20, 1,3,5 or 1-4,9 (default 1-20)
  --rate R          rounds per second, 0 < R <= 10000 (default 10); one frame
                    per tag per round, so --tags 1-20 --rate 30 is 600 frames/s
  --noise N         N noise bytes (0x20-0x7E, never a reply head) before each
                    round's frames, 0 to 4096 (default 0)
  --split           send every frame in three pieces with short pauses between
  --log-requests    print "RX <hex bytes>" for every valid request received and
                    "OUTPUT ON" / "OUTPUT OFF" when the output state changes
  --start-on        start with output on, without waiting for the command
  --help            show this text

Ends cleanly (status 0) on SIGINT or SIGTERM; status 2 for bad options, 1 when
the line cannot be set up.
)";

struct Options {
    std::string device;
    bool pty = false;
    std::string link;
    std::set<int> tags;
    double rate = 10.0;
    long noise = 0;
    bool split = false;
    bool log_requests = false;
    bool start_on = false;
};

volatile sig_atomic_t g_stop = 0;
void onStopSignal(int) {
    g_stop = 1;
}

std::optional<long> parseLong(const std::string& text, long low, long high) {
    if (text.empty() || text.size() > 12) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < low || value > high) return std::nullopt;
    return value;
}

std::optional<double> parseRate(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(value) || value <= 0 || value > 10000) {
        return std::nullopt;
    }
    return value;
}

// "1-20", "1,3,5", "1-4,9": tags 1 to 20.
std::optional<std::set<int>> parseTags(const std::string& text) {
    std::set<int> tags;
    std::istringstream items(text);
    std::string item;
    while (std::getline(items, item, ',')) {
        const std::size_t dash = item.find('-');
        const auto first = parseLong(item.substr(0, dash), 1, 20);
        const auto last =
            dash == std::string::npos ? first : parseLong(item.substr(dash + 1), 1, 20);
        if (!first || !last || *first > *last) return std::nullopt;
        for (long t = *first; t <= *last; ++t) tags.insert(static_cast<int>(t));
    }
    if (tags.empty() || text.back() == ',') return std::nullopt;
    return tags;
}

[[noreturn]] void usageError(const std::string& message) {
    std::fprintf(stderr, "positioning-device-sim: %s\nTry 'positioning-device-sim --help'.\n",
                 message.c_str());
    std::exit(2);
}

Options parseOptions(int argc, char** argv) {
    Options o;
    o.tags = *parseTags("1-20");
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) usageError(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (arg == "--device") {
            o.device = value();
            if (o.device.empty()) usageError("--device needs a path");
        } else if (arg == "--pty") {
            o.pty = true;
        } else if (arg == "--link") {
            o.link = value();
            if (o.link.empty()) usageError("--link needs a path");
        } else if (arg == "--tags") {
            const std::string text = value();
            const auto tags = parseTags(text);
            if (!tags) usageError("bad --tags '" + text + "' (tags 1 to 20, e.g. 1-20 or 1,3,5)");
            o.tags = *tags;
        } else if (arg == "--rate") {
            const std::string text = value();
            const auto rate = parseRate(text);
            if (!rate) usageError("bad --rate '" + text + "' (rounds per second, 0 < R <= 10000)");
            o.rate = *rate;
        } else if (arg == "--noise") {
            const std::string text = value();
            const auto noise = parseLong(text, 0, 4096);
            if (!noise) usageError("bad --noise '" + text + "' (bytes per round, 0 to 4096)");
            o.noise = *noise;
        } else if (arg == "--split") {
            o.split = true;
        } else if (arg == "--log-requests") {
            o.log_requests = true;
        } else if (arg == "--start-on") {
            o.start_on = true;
        } else {
            usageError("unknown option '" + arg + "'");
        }
    }
    if (o.pty == !o.device.empty()) usageError("give exactly one of --device PATH and --pty");
    if (!o.link.empty() && !o.pty) usageError("--link needs --pty");
    return o;
}

std::string hex(const Bytes& bytes) {
    std::string out;
    char piece[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(piece, sizeof piece, i ? " %02X" : "%02X", bytes[i]);
        out += piece;
    }
    return out;
}

void setRaw(int fd) {
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return;  // not a terminal: nothing to set
    ::cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    ::cfsetispeed(&t, B115200);
    ::cfsetospeed(&t, B115200);
    ::tcsetattr(fd, TCSANOW, &t);
}

class Simulator {
  public:
    Simulator(const Options& options, int fd) : o_(options), fd_(fd) {
        period_ = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(1.0 / o_.rate));
        if (o_.start_on) switchOutput(true);
    }

    // Runs until SIGINT/SIGTERM; `wait_mask` is the signal mask inside ppoll.
    void run(const sigset_t& wait_mask) {
        while (!g_stop) {
            const Clock::time_point now = Clock::now();
            if (output_on_ && now >= next_round_) startRound(now);
            if (!rx_.empty() && now - last_rx_ > std::chrono::milliseconds(50)) {
                rx_.clear();  // a silence ends a request: drop a torn one
            }

            const bool want_write = !queue_.empty() && queue_.front().due <= now;
            std::optional<Clock::time_point> wake;
            const auto consider = [&wake](Clock::time_point t) {
                if (!wake || t < *wake) wake = t;
            };
            if (output_on_) consider(next_round_);
            if (!queue_.empty() && !want_write) consider(queue_.front().due);
            if (!rx_.empty()) consider(last_rx_ + std::chrono::milliseconds(60));
            if (now < line_back_off_until_) consider(line_back_off_until_);

            timespec timeout{};
            timespec* timeout_ptr = nullptr;
            if (wake) {
                const auto left = std::max(Clock::duration::zero(), *wake - now);
                const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
                timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
                timeout.tv_nsec = static_cast<long>(ns % 1000000000);
                timeout_ptr = &timeout;
            }
            pollfd p{fd_, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0};
            const bool line_usable = now >= line_back_off_until_;
            const int ready = ::ppoll(&p, line_usable ? 1 : 0, timeout_ptr, &wait_mask);
            if (ready < 0) {
                if (errno == EINTR) continue;
                std::fprintf(stderr, "positioning-device-sim: poll failed: %s\n",
                             std::strerror(errno));
                return;
            }
            if (ready == 0 || !line_usable) continue;
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) readRequests();
            if (p.revents & POLLOUT) writeDue();
        }
    }

  private:
    struct Item {
        Clock::time_point due;
        Bytes bytes;
        std::size_t written = 0;
        // A later piece of the frame the item before it began.
        bool continues = false;
    };

    void readRequests() {
        uint8_t chunk[512];
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n > 0) {
            rx_.insert(rx_.end(), chunk, chunk + n);
            last_rx_ = Clock::now();
            parseRequests();
            return;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        // Nobody on the other side (device mode: the far end went away). Look
        // again in a while instead of polling a hung-up line in a loop.
        line_back_off_until_ = Clock::now() + std::chrono::milliseconds(200);
    }

    // Request lengths a slave needs: functions 3, 4, 6 are 8 bytes, 16 is
    // 9 + its byte count. Unknown heads and bad checks lose one byte.
    void parseRequests() {
        while (rx_.size() >= 2) {
            std::size_t length = 0;
            const uint8_t function = rx_[1];
            if (function == 3 || function == 4 || function == 6) {
                length = 8;
            } else if (function == 16) {
                if (rx_.size() < 7) return;
                length = 9 + static_cast<std::size_t>(rx_[6]);
            } else {
                rx_.erase(rx_.begin());
                continue;
            }
            if (rx_.size() < length) return;
            if (!frameCheckIsRight(rx_.data(), length)) {
                rx_.erase(rx_.begin());
                continue;
            }
            const Bytes request(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(length));
            rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(length));
            if (request[0] == 1) answer(request);
        }
    }

    void answer(const Bytes& request) {
        if (o_.log_requests) {
            std::printf("RX %s\n", hex(request).c_str());
            std::fflush(stdout);
        }
        const uint8_t function = request[1];
        if (function != 16)
            return queueNow(withFrameCheck({0x01, static_cast<uint8_t>(function | 0x80), 0x01}));
        const unsigned start = request[2] << 8 | request[3];
        const unsigned quantity = request[4] << 8 | request[5];
        if (start != 0x003B) return queueNow(withFrameCheck({0x01, 0x90, 0x02}));
        if (quantity != 1 || request[6] != 2) return queueNow(withFrameCheck({0x01, 0x90, 0x03}));
        const unsigned value = request[7] << 8 | request[8];
        if (value != 0 && value != 4) return queueNow(withFrameCheck({0x01, 0x90, 0x03}));
        switchOutput(value == 4);
        queueNow(withFrameCheck({0x01, 0x10, 0x00, 0x3B, 0x00, 0x01}));
    }

    void switchOutput(bool on) {
        if (on == output_on_) return;
        output_on_ = on;
        if (on) {
            round_ = 0;
            next_round_ = Clock::now();
        } else {
            // Frames not yet begun are not sent any more; one already begun
            // is finished first, as a device never breaks off its own frame.
            auto keep = queue_.begin();
            while (keep != queue_.end() && (keep->written > 0 || keep->continues)) ++keep;
            for (auto it = keep; it != queue_.end(); ++it)
                queued_bytes_ -= it->bytes.size() - it->written;
            queue_.erase(keep, queue_.end());
        }
        if (o_.log_requests) {
            std::puts(on ? "OUTPUT ON" : "OUTPUT OFF");
            std::fflush(stdout);
        }
    }

    void startRound(Clock::time_point now) {
        const uint64_t k = round_++;
        next_round_ += period_;
        if (now - next_round_ > std::chrono::seconds(1))
            next_round_ = now + period_;  // fell behind
        // Nobody reads the line (the gateway closed it): keep the backlog
        // bounded, and whole frames only.
        if (queued_bytes_ > 4096) return;

        Clock::time_point due = now;
        const auto pause = std::min<Clock::duration>(
            std::chrono::milliseconds(1), period_ / static_cast<long>(3 * o_.tags.size() + 1));
        if (o_.noise > 0) {
            Bytes noise(static_cast<std::size_t>(o_.noise));
            for (uint8_t& b : noise) {
                noise_state_ = noise_state_ * 1103515245u + 12345u;
                b = static_cast<uint8_t>(0x20 + (noise_state_ >> 16) % 95);
            }
            queue(due, std::move(noise));
        }
        for (const int n : o_.tags) {
            const auto x = static_cast<uint16_t>((25 * n + 2 * k) % 500);
            const auto y = static_cast<uint16_t>((20 * n + 3 * k) % 500);
            const Bytes frame = encodePositionFrame(static_cast<uint8_t>(n), x, y);
            if (!o_.split) {
                queue(due, frame);
                continue;
            }
            const std::size_t cut1 = 1 + (n + k) % 8;
            const std::size_t cut2 = cut1 + 1 + (3 * n + k) % 8;
            queue(due, Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(cut1)));
            queue(due += pause,
                  Bytes(frame.begin() + static_cast<std::ptrdiff_t>(cut1),
                        frame.begin() + static_cast<std::ptrdiff_t>(cut2)),
                  true);
            queue(due += pause,
                  Bytes(frame.begin() + static_cast<std::ptrdiff_t>(cut2), frame.end()), true);
            due += pause;
        }
        writeDue();
    }

    void queue(Clock::time_point due, Bytes bytes, bool continues = false) {
        queued_bytes_ += bytes.size();
        queue_.push_back(Item{due, std::move(bytes), 0, continues});
    }
    void queueNow(Bytes bytes) {
        queue(Clock::now(), std::move(bytes));
        writeDue();
    }

    // Writes due items in order until the line stops taking bytes.
    void writeDue() {
        const Clock::time_point now = Clock::now();
        while (!queue_.empty() && queue_.front().due <= now) {
            Item& item = queue_.front();
            const ssize_t n =
                ::write(fd_, item.bytes.data() + item.written, item.bytes.size() - item.written);
            if (n <= 0) return;  // full (EAGAIN) or gone: poll says when to go on
            item.written += static_cast<std::size_t>(n);
            queued_bytes_ -= static_cast<std::size_t>(n);
            if (item.written < item.bytes.size()) return;
            queue_.pop_front();
        }
    }

    const Options& o_;
    const int fd_;
    Clock::duration period_{};
    bool output_on_ = false;
    uint64_t round_ = 0;
    Clock::time_point next_round_{};
    std::deque<Item> queue_;
    std::size_t queued_bytes_ = 0;
    Bytes rx_;
    Clock::time_point last_rx_{};
    Clock::time_point line_back_off_until_{};
    uint32_t noise_state_ = 1;
};

}  // namespace

int main(int argc, char** argv) {
    const Options options = parseOptions(argc, argv);

    // SIGINT/SIGTERM are blocked except inside ppoll, so a stop request is
    // never lost between a check and the wait.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigset_t wait_mask;
    sigprocmask(SIG_BLOCK, &stop_signals, &wait_mask);
    sigdelset(&wait_mask, SIGINT);
    sigdelset(&wait_mask, SIGTERM);
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    int fd = -1;
    int held_slave = -1;  // keeps the pty alive while the gateway has it closed
    std::string slave_path;
    if (options.pty) {
        char name[128] = {};
        if (::openpty(&fd, &held_slave, name, nullptr, nullptr) != 0) {
            std::fprintf(stderr, "positioning-device-sim: cannot create a pseudo-terminal: %s\n",
                         std::strerror(errno));
            return 1;
        }
        slave_path = name;
        setRaw(held_slave);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(held_slave, F_SETFD, FD_CLOEXEC);
        if (!options.link.empty()) {
            struct stat st {};
            if (::lstat(options.link.c_str(), &st) == 0) {
                if (!S_ISLNK(st.st_mode)) {
                    std::fprintf(stderr, "positioning-device-sim: %s exists and is not a link\n",
                                 options.link.c_str());
                    return 1;
                }
                ::unlink(options.link.c_str());
            }
            if (::symlink(name, options.link.c_str()) != 0) {
                std::fprintf(stderr, "positioning-device-sim: cannot make link %s: %s\n",
                             options.link.c_str(), std::strerror(errno));
                return 1;
            }
        }
        std::printf("PTY %s\n", name);
        std::fflush(stdout);
    } else {
        fd = ::open(options.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            std::fprintf(stderr, "positioning-device-sim: cannot open %s: %s\n",
                         options.device.c_str(), std::strerror(errno));
            return 1;
        }
        setRaw(fd);
    }

    Simulator(options, fd).run(wait_mask);

    if (!options.link.empty()) {
        char target[256] = {};
        const ssize_t n = ::readlink(options.link.c_str(), target, sizeof target - 1);
        if (n > 0 && slave_path == target) ::unlink(options.link.c_str());
    }
    if (held_slave >= 0) ::close(held_slave);
    ::close(fd);
    return g_stop ? 0 : 1;
}
