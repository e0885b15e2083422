#include "line_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <thread>

namespace {

// True when a write to `fd` returns at once: a pipe with room for a whole
// line of up to kMaxLineBytes, a file.
bool takesWriteNow(int fd) {
    pollfd p{fd, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
}

std::string lengthNote(std::size_t full) {
    return "…（共 " + std::to_string(full) + " 字节）";
}

}  // namespace

ssize_t LineWriter::sendNow(const Output& o, iovec* parts, int count) {
    for (;;) {
        ssize_t n;
        if (o.socket) {
            msghdr message{};
            message.msg_iov = parts;
            message.msg_iovlen = static_cast<std::size_t>(count);
            n = ::sendmsg(o.fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        } else if (o.terminal_fd >= 0 && stillTheTerminal(o)) {
            n = ::writev(o.terminal_fd, parts, count);
        } else {
            // A terminal takes a write when it has room for one byte, and
            // then waits for room for the rest: only its own non-waiting
            // descriptor will do. A pipe takes a line of up to PIPE_BUF whole
            // once it has a free page; the check and the write are under
            // outputs_mutex_, so no line of ours comes in between.
            // A regular file always takes a write at once: no check needed
            // (one system call fewer for every frame line).
            if (!o.regular_file && !takesWriteNow(o.fd)) return -1;
            n = ::writev(o.fd, parts, count);
        }
        if (n >= 0 || errno != EINTR) return n;
    }
}

// A test may put another file on the descriptor (dup2); the terminal's own
// descriptor is used only while the descriptor still names that terminal.
bool LineWriter::stillTheTerminal(const Output& o) {
    struct stat st {};
    return ::fstat(o.fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == o.terminal;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> parseJournalStream(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
        std::uint64_t value = 0;
        const char* end = digits.data() + digits.size();
        if (digits.empty()) return std::nullopt;
        const auto result = std::from_chars(digits.data(), end, value);
        if (result.ec != std::errc() || result.ptr != end) return std::nullopt;
        return value;
    };
    const auto device = number(text.substr(0, colon));
    const auto inode = number(text.substr(colon + 1));
    if (!device || !inode) return std::nullopt;
    return std::make_pair(*device, *inode);
}

// ---- LineWriter ---------------------------------------------------------------

LineWriter::LineWriter(int out_fd, int err_fd, const char* journal_stream) {
    const auto journal_id = parseJournalStream(journal_stream != nullptr ? journal_stream : "");
    const int fds[2] = {out_fd, err_fd};
    for (std::size_t i = 0; i < 2; ++i) {
        struct stat st {};
        const bool known = ::fstat(fds[i], &st) == 0;
        Output& o = outputs_[i];
        o.fd = fds[i];
        o.socket = known && S_ISSOCK(st.st_mode);
        o.regular_file = known && S_ISREG(st.st_mode);
        o.device = known ? st.st_dev : 0;
        o.inode = known ? st.st_ino : 0;
        o.journal = known && journal_id && journal_id->first == st.st_dev &&
                    journal_id->second == st.st_ino;
        o.dropped = 0;
        o.terminal = known && S_ISCHR(st.st_mode) ? st.st_rdev : 0;
        o.terminal_fd = -1;
        if (known && ::isatty(fds[i]) == 1) {
            // A description of our own: O_NONBLOCK on the inherited one would
            // also reach the shell that shares the terminal.
            const std::string path = "/proc/self/fd/" + std::to_string(fds[i]);
            o.terminal_fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        }
    }
}

LineWriter::~LineWriter() {
    for (const Output& o : outputs_)
        if (o.terminal_fd >= 0) ::close(o.terminal_fd);
}

void LineWriter::write(Stream stream, LogPriority priority, std::string_view text) {
    std::lock_guard<std::mutex> lock(outputs_mutex_);
    Output& o = outputs_[index(stream)];
    // Several lines in one text (a burst of frame lines) count one each.
    if (!clearLocked(o) || sendLocked(o, priority, text) == Sent::none)
        o.dropped += 1 + static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
}

bool LineWriter::flush(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(outputs_mutex_);
            const bool out_clear = clearLocked(outputs_[0]);
            if (clearLocked(outputs_[1]) && out_clear) return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool LineWriter::clearLocked(Output& o) {
    // Two descriptors of one file (2>&1, one journal socket for both): the
    // rest of a line on one must come out before a line on the other.
    Output& other = &o == &outputs_[0] ? outputs_[1] : outputs_[0];
    const bool same_file = o.inode != 0 && o.device == other.device && o.inode == other.inode;
    if (same_file && !finishLocked(other)) return false;
    if (!finishLocked(o)) return false;
    if (o.dropped == 0) return true;
    const std::uint64_t dropped = o.dropped;
    const Sent sent =
        sendLocked(o, LogPriority::warning,
                   "警告：日志输出受阻，" + std::to_string(dropped) + " 行日志未能写出");
    if (sent == Sent::none) return false;
    o.dropped = 0;
    return sent == Sent::whole;
}

bool LineWriter::finishLocked(Output& o) {
    if (o.unfinished.empty()) return true;
    iovec part{o.unfinished.data(), o.unfinished.size()};
    const ssize_t n = sendNow(o, &part, 1);
    if (n > 0) o.unfinished.erase(0, static_cast<std::size_t>(n));
    return o.unfinished.empty();
}

LineWriter::Sent LineWriter::sendLocked(Output& o, LogPriority priority, std::string_view text) {
    char prefix[4] = {'<', static_cast<char>('0' + static_cast<int>(priority)), '>', '\0'};
    const std::size_t prefix_size = o.journal ? 3 : 0;
    std::string several;
    if (o.journal && text.find('\n') != std::string_view::npos) {
        // The journal ends an entry at each line end: every line of a text of
        // several lines (a pretty-printed message) carries the priority.
        for (const char c : text) {
            several.push_back(c);
            if (c == '\n') several.append(prefix, prefix_size);
        }
        text = several;
    }
    std::string cut;
    if (prefix_size + text.size() + 1 > kMaxLineBytes) {
        std::size_t keep = kMaxLineBytes - 64;
        // Not inside a UTF-8 sequence.
        while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
        cut.assign(text.substr(0, keep));
        cut += lengthNote(text.size());
        text = cut;
    }
    char line_end = '\n';
    iovec parts[3] = {
        {prefix, prefix_size}, {const_cast<char*>(text.data()), text.size()}, {&line_end, 1}};
    const std::size_t total = prefix_size + text.size() + 1;
    const ssize_t n = sendNow(o, parts, 3);
    if (n <= 0) return Sent::none;
    const auto taken = static_cast<std::size_t>(n);
    if (taken == total) return Sent::whole;
    std::string all(prefix, prefix_size);
    all.append(text);
    all.push_back(line_end);
    o.unfinished = all.substr(taken);
    return Sent::part;
}
