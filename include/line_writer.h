// The writer of the gateway's lines: each line whole, in one system call,
// never waited for (see log_line.h for what that means for a stalled reader).
//
// Threads: every member may be called from any thread; outputs_mutex_ alone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "log_line.h"

// The writer over two descriptors, standard output and standard error in the
// gateway (not owned; never closed). Every write returns at once: a socket
// with a non-waiting send, a terminal through a non-waiting descriptor of its
// own, a pipe or file after a check that it takes the line now. A line longer
// than kMaxLineBytes is cut there (a pipe takes a line up to that size in one
// piece), with its full length given.
class LineWriter {
  public:
    enum class Stream { out, err };
    static constexpr std::size_t kMaxLineBytes = 4000;

    // `journal_stream`: the value of JOURNAL_STREAM ("device:inode"), or null.
    LineWriter(int out_fd, int err_fd, const char* journal_stream);
    ~LineWriter();
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    void write(Stream stream, LogPriority priority, std::string_view text);
    // See flushLines; `deadline` instead of a bound.
    bool flush(std::chrono::steady_clock::time_point deadline);
    // True when lines to `stream` carry the priority prefix.
    bool journal(Stream stream) const { return outputs_[index(stream)].journal; }

  private:
    struct Output {
        int fd;
        bool socket;
        bool regular_file;
        bool journal;
        dev_t device;
        ino_t inode;
        std::string unfinished;  // the part of a line the output has not yet taken
        std::uint64_t dropped;   // lines not written since the output last took one
        dev_t terminal;          // the terminal device fd names, or 0
        int terminal_fd;         // owned non-waiting descriptor of that terminal, or -1
    };
    enum class Sent { whole, part, none };

    static std::size_t index(Stream stream) { return stream == Stream::out ? 0 : 1; }
    // Writes what `o` holds back (the rest of a line, then the count of
    // dropped lines), and the rest of a line of the other output if both are
    // the same file. True when `o` may take a new line.
    bool clearLocked(Output& o);
    bool finishLocked(Output& o);
    Sent sendLocked(Output& o, LogPriority priority, std::string_view text);
    static ssize_t sendNow(const Output& o, struct iovec* parts, int count);
    static bool stillTheTerminal(const Output& o);

    std::mutex outputs_mutex_;  // guards outputs_ (the held-back parts and counts)
    Output outputs_[2];
};

// "device:inode" as JOURNAL_STREAM gives them, both decimal; nothing for any
// other text.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parseJournalStream(std::string_view text);
