#include "line_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "pty.h"
#include "wait_for.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Both ends of a pipe or socket pair, closed by the destructor.
struct Ends {
    int read = -1, write = -1;
    static Ends pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        return Ends{fds[0], fds[1]};
    }
    static Ends sockets() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair");
        return Ends{fds[0], fds[1]};
    }
    Ends(int r, int w) : read(r), write(w) {}
    Ends(Ends&& other) noexcept : read(other.read), write(other.write) {
        other.read = other.write = -1;
    }
    ~Ends() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
    // Everything the read end holds now.
    std::string drain() const {
        const int flags = ::fcntl(read, F_GETFL);
        ::fcntl(read, F_SETFL, flags | O_NONBLOCK);
        std::string all;
        char buf[65536];
        for (ssize_t n; (n = ::read(read, buf, sizeof buf)) > 0;)
            all.append(buf, static_cast<std::size_t>(n));
        ::fcntl(read, F_SETFL, flags);
        return all;
    }
    // JOURNAL_STREAM's form for the write end.
    std::string journalId() const {
        struct stat st {};
        ::fstat(write, &st);
        return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    }
};

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    EXPECT_EQ(start, text.size()) << "text ends inside a line";
    return lines;
}

// Two threads write into a pipe that nobody reads: they never wait, and once
// the pipe is read again the next line brings the count of the lines that did
// not fit. What did come out is whole lines, each thread's in its order.
TEST(LineWriterTest, FullPipeNeverBlocksAndCountsWhatItDropped) {
    Ends out = Ends::pipe();
    Ends err = Ends::pipe();
    LineWriter writer(out.write, err.write, nullptr);
    constexpr int kPerThread = 5000;  // 2 x 5000 lines of ~100 bytes: far beyond the pipe
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            const std::string pad(80, static_cast<char>('a' + t));
            for (int i = 0; i < kPerThread; ++i)
                writer.write(
                    LineWriter::Stream::out, LogPriority::info,
                    "thread " + std::to_string(t) + " line " + std::to_string(i) + " " + pad);
            ++finished;
        });
    }
    const bool ended = gwtest::waitFor([&] { return finished == 2; }, 20s);
    if (!ended) out.drain();  // let them end before the threads are joined
    for (auto& th : threads) th.join();
    ASSERT_TRUE(ended) << "a writer blocked on the full pipe";

    const std::vector<std::string> before = linesOf(out.drain());
    writer.write(LineWriter::Stream::out, LogPriority::info, "after");
    const std::vector<std::string> after = linesOf(out.drain());

    const std::regex line_form("thread ([01]) line ([0-9]+) [ab]{80}");
    int last[2] = {-1, -1};
    for (const std::string& line : before) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, line_form)) << line;
        const int t = std::stoi(m[1]);
        const int i = std::stoi(m[2]);
        EXPECT_GT(i, last[t]) << "order of thread " << t;
        last[t] = i;
    }
    ASSERT_EQ(after.size(), 2u);
    const std::size_t dropped = 2 * kPerThread - before.size();
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(after[0], "警告：日志输出受阻，" + std::to_string(dropped) + " 行日志未能写出");
    EXPECT_EQ(after[1], "after");
    EXPECT_EQ(err.drain(), "") << "standard error was never full";
}

// A text of several lines (the frame lines of one read go out together) is
// written in one piece or dropped in one piece, and then counts as its lines.
TEST(LineWriterTest, SeveralLinesInOneTextCountEachWhenDropped) {
    Ends out = Ends::pipe();
    Ends err = Ends::pipe();
    LineWriter writer(out.write, err.write, nullptr);
    writer.write(LineWriter::Stream::out, LogPriority::debug, "one\ntwo\nthree");
    EXPECT_EQ(out.drain(), "one\ntwo\nthree\n");

    ::fcntl(out.write, F_SETFL, ::fcntl(out.write, F_GETFL) | O_NONBLOCK);
    const std::string block(4096, 'x');
    while (::write(out.write, block.data(), block.size()) > 0) {
    }
    writer.write(LineWriter::Stream::out, LogPriority::debug, "four\nfive\nsix");
    out.drain();
    writer.write(LineWriter::Stream::out, LogPriority::info, "after");
    EXPECT_EQ(out.drain(), "警告：日志输出受阻，3 行日志未能写出\nafter\n");
}

// A terminal whose reader pauses (the master side here) takes lines until
// its buffer is full, the last one perhaps in part. Nothing waits for it;
// once it is read again, the rest of that line comes out before any other
// line on that terminal, from either stream.
TEST(LineWriterTest, PausedTerminalNeverBlocksAndGetsWholeLines) {
    gwtest::Pty pty;
    termios raw{};
    ::tcgetattr(pty.slaveFd(), &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(pty.slaveFd(), TCSANOW, &raw);
    LineWriter writer(pty.slaveFd(), pty.slaveFd(), nullptr);
    std::atomic<bool> finished{false};
    std::thread writing([&] {
        for (int i = 0; i < 400; ++i) {
            writer.write(LineWriter::Stream::out, LogPriority::info,
                         std::string(3000, static_cast<char>('a' + i % 26)));
            if (i % 10 == 0)
                writer.write(LineWriter::Stream::err, LogPriority::error,
                             "error " + std::to_string(i));
        }
        finished = true;
    });
    const bool ended = gwtest::waitFor([&] { return finished.load(); }, 20s);
    std::string seen;
    std::atomic<bool> reading{true};
    std::thread reader([&] {
        char buf[65536];
        ::fcntl(pty.masterFd(), F_SETFL, O_NONBLOCK);
        while (reading) {
            const ssize_t n = ::read(pty.masterFd(), buf, sizeof buf);
            if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
            if (n <= 0) std::this_thread::sleep_for(2ms);
        }
    });
    writing.join();
    ASSERT_TRUE(ended) << "a writer blocked on the paused terminal";
    EXPECT_TRUE(writer.flush(Clock::now() + 10s));
    writer.write(LineWriter::Stream::err, LogPriority::error, "last");
    EXPECT_TRUE(writer.flush(Clock::now() + 10s));
    std::this_thread::sleep_for(100ms);  // the reader takes the last bytes
    reading = false;
    reader.join();

    const std::vector<std::string> lines = linesOf(seen);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "last");
    const std::regex whole("error [0-9]+|警告：日志输出受阻，[0-9]+ 行日志未能写出|last");
    std::size_t long_lines = 0;
    for (const std::string& line : lines) {
        const bool same =
            line.size() == 3000 && line.find_first_not_of(line[0]) == std::string::npos;
        long_lines += same;
        EXPECT_TRUE(same || std::regex_match(line, whole))
            << "a mixed line of " << line.size() << " bytes: " << line.substr(0, 40);
    }
    EXPECT_LT(long_lines, 400u) << "the terminal's buffer should have filled";
}

TEST(LineWriterTest, JournalGetsPrioritiesAndOtherOutputsStayByteForByte) {
    struct Case {
        LineWriter::Stream stream;
        LogPriority priority;
        const char* text;
        const char* journal_line;
    } cases[] = {
        {LineWriter::Stream::out, LogPriority::debug, "串口数据更新 -> 标签ID: 1, X: 2, Y: 3",
         "<7>串口数据更新 -> 标签ID: 1, X: 2, Y: 3\n"},
        {LineWriter::Stream::out, LogPriority::info, "MQTT连接成功。", "<6>MQTT连接成功。\n"},
        {LineWriter::Stream::err, LogPriority::warning, "Warning: x", "<4>Warning: x\n"},
        {LineWriter::Stream::err, LogPriority::error, "MQTT连接失败", "<3>MQTT连接失败\n"},
        {LineWriter::Stream::out, LogPriority::info, "[收到系统状态] {\n  \"a\": 1\n}",
         "<6>[收到系统状态] {\n<6>  \"a\": 1\n<6>}\n"},
    };
    // Both streams on the journal socket, as a service manager sets them up.
    {
        Ends journal = Ends::sockets();
        const std::string id = journal.journalId();
        LineWriter writer(journal.write, journal.write, id.c_str());
        for (const Case& c : cases) {
            writer.write(c.stream, c.priority, c.text);
            EXPECT_EQ(journal.drain(), c.journal_line) << c.text;
        }
    }
    // The journal named for another file (stdout inherited from a shell
    // started by a service): a socket, a pipe, no prefix.
    {
        Ends socket = Ends::sockets();
        Ends pipe = Ends::pipe();
        Ends elsewhere = Ends::sockets();
        const std::string id = elsewhere.journalId();
        LineWriter writer(socket.write, pipe.write, id.c_str());
        EXPECT_FALSE(writer.journal(LineWriter::Stream::out));
        for (const Case& c : cases) {
            writer.write(c.stream, c.priority, c.text);
            const Ends& to = c.stream == LineWriter::Stream::out ? socket : pipe;
            EXPECT_EQ(to.drain(), std::string(c.text) + "\n") << c.text;
        }
    }
}

TEST(LineWriterTest, OverlongLineIsCutWithItsLength) {
    Ends out = Ends::pipe();
    LineWriter writer(out.write, out.write, nullptr);
    std::string text;
    while (text.size() < 10000) text += "标签";  // three-byte characters
    writer.write(LineWriter::Stream::out, LogPriority::info, text);
    const std::vector<std::string> lines = linesOf(out.drain());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_LE(lines[0].size() + 1, LineWriter::kMaxLineBytes);
    const std::string note = "…（共 " + std::to_string(text.size()) + " 字节）";
    ASSERT_GT(lines[0].size(), note.size());
    EXPECT_EQ(lines[0].substr(lines[0].size() - note.size()), note);
    const std::string kept = lines[0].substr(0, lines[0].size() - note.size());
    EXPECT_EQ(kept, text.substr(0, kept.size()));
    EXPECT_EQ(kept.size() % 3, 0u) << "cut inside a character";
}

TEST(LineWriterTest, ParseJournalStream) {
    using Id = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
    const struct {
        const char* text;
        Id id;
    } cases[] = {
        {"8:12345", Id({8, 12345})},
        {"0:0", Id({0, 0})},
        {"", std::nullopt},
        {"8", std::nullopt},
        {"8:", std::nullopt},
        {":5", std::nullopt},
        {"8:5x", std::nullopt},
        {"-1:5", std::nullopt},
        {"99999999999999999999:1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseJournalStream(c.text), c.id) << c.text;
}

}  // namespace
