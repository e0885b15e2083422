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
// The writer is line_writer.h, the rate limit of remote senders' lines
// line_rate_limiter.h; this module puts them together for the process.
//
// Threads: every function may be called from any thread.
#pragma once

#include <chrono>
#include <ostream>
#include <string_view>

// Syslog priorities of the lines.
enum class LogPriority { error = 3, warning = 4, notice = 5, info = 6, debug = 7 };

// std::cout: a progress line (info) on standard output; std::cerr: an error
// line on standard error. Another stream (or std::cout / std::cerr while a
// test has given them another buffer) gets the text, its line end and a flush.
void writeLine(std::ostream& stream, std::string_view text);

// debug and info lines go to standard output, notice, warning and error
// lines to standard error.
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
