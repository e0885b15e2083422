// Every log line of the gateway goes through this module.
//
// A line is written whole, with one system call, so lines of different
// threads never mix, and it is never waited for: when the reader of the
// output stops reading (a stalled log collector, a paused terminal), the line
// is counted instead of written, and the count goes out as a line of its own
// as soon as the output takes lines again. A thread's lines keep their order.
// So no thread of the gateway (the serial reader, the MQTT threads, the
// shutdown) ever blocks on its log. At exit, what is still held back (the
// count, the rest of a line a terminal or socket took only in part) gets a
// short bounded wait. The calling thread writes its line itself, under one
// lock: no writer thread, no queue and no wake-up per line (at 600 frame
// lines a second that matters), and a line's place is its call's.
//
// When standard output or error is the journal (JOURNAL_STREAM names that
// descriptor), each line starts with its syslog priority ("<6>"), so that the
// journal can keep errors and leave per-frame lines out; on a terminal, pipe
// or file the lines are written as they are.
//
// Threads: every function and every LineWriter / LineRateLimiter member may
// be called from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

// Syslog priorities of the lines.
enum class LogPriority { error = 3, warning = 4, info = 6, debug = 7 };

// std::cout: a progress line (info) on standard output; std::cerr: an error
// line on standard error. Another stream (or std::cout / std::cerr while a
// test has given them another buffer) gets the text, its line end and a flush.
void writeLine(std::ostream& stream, std::string_view text);

// debug and info lines go to standard output, warning and error lines to
// standard error.
void writeLine(LogPriority priority, std::string_view text);

// A line that a remote sender causes (a command received, a message refused
// or unparsable). Lines of one `kind` (the line's fixed head) are written as
// they are up to LineRateLimiter::kLinesPerWindow a second; past that they are
// counted, and one summary line a second gives the count. The summary is
// written with the next line of the gateway after the second ended, or at
// exit.
void writeRemoteLine(LogPriority priority, std::string_view kind, std::string_view text);

// Waits up to `bound` until every held-back count, summary and part of a line
// is written. True when nothing is held back any more. Runs by itself at exit.
bool flushLines(std::chrono::milliseconds bound);

// Counts lines of one kind per second. Pure bookkeeping over the times it is
// given, so that it is tested with made-up times.
class LineRateLimiter {
  public:
    static constexpr unsigned kLinesPerWindow = 20;
    static constexpr std::chrono::seconds kWindow{1};

    struct Summary {
        LogPriority priority;
        std::string text;
    };

    // True when a line of `kind` at `now` is to be written; false when it is
    // counted instead.
    bool admit(LogPriority priority, std::string_view kind,
               std::chrono::steady_clock::time_point now);
    // The summary lines of the kinds whose second has ended by `now` with
    // lines counted; each is given once.
    std::vector<Summary> due(std::chrono::steady_clock::time_point now);
    // Every summary still open, whether its second has ended or not (exit).
    std::vector<Summary> all();
    // True while some kind has lines counted and not yet summarised (a
    // cheap check for every line).
    bool holding() const { return holding_.load(std::memory_order_relaxed); }

  private:
    struct Kind {
        std::string head;
        LogPriority priority;
        std::chrono::steady_clock::time_point window_start;
        unsigned written;
        std::uint64_t held;
    };
    static Summary summaryOf(Kind& kind);

    std::mutex kinds_mutex_;
    std::vector<Kind> kinds_;           // guarded by kinds_mutex_; a handful of kinds
    std::vector<Summary> ready_;        // guarded by kinds_mutex_: ended seconds not yet given
    std::atomic<bool> holding_{false};  // written under kinds_mutex_
};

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
