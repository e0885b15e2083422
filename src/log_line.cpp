#include "log_line.h"

#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "line_rate_limiter.h"
#include "line_writer.h"

namespace {

// The buffers std::cout and std::cerr write through at start. A test that
// gives a stream another buffer (to capture it) gets the lines there.
const std::streambuf* const kStdoutBuffer = std::cout.rdbuf();
const std::streambuf* const kStderrBuffer = std::cerr.rdbuf();

// How long the exit waits for an output that takes no lines.
constexpr std::chrono::milliseconds kExitFlush{300};

}  // namespace

namespace {

LineWriter& processWriter();
LineRateLimiter& processLimiter();

void flushAtExit() {
    for (const LineRateLimiter::Summary& s : processLimiter().all()) writeLine(s.priority, s.text);
    processWriter().flush(std::chrono::steady_clock::now() + kExitFlush);
}

// Never destroyed: threads of the MQTT library and static destructors may
// write lines while the process ends.
LineWriter& processWriter() {
    static LineWriter* const writer = [] {
        auto* w = new LineWriter(STDOUT_FILENO, STDERR_FILENO, std::getenv("JOURNAL_STREAM"));
        std::atexit(flushAtExit);
        return w;
    }();
    return *writer;
}

LineRateLimiter& processLimiter() {
    static LineRateLimiter* const limiter = new LineRateLimiter;
    return *limiter;
}

void writeDueSummaries() {
    LineRateLimiter& limiter = processLimiter();
    if (!limiter.holding()) return;
    for (const LineRateLimiter::Summary& s : limiter.due(std::chrono::steady_clock::now()))
        writeLine(s.priority, s.text);
}

void writeToStream(std::ostream& stream, std::string_view text) {
    std::string line(text);
    line.push_back('\n');
    stream.write(line.data(), static_cast<std::streamsize>(line.size()));
    stream.flush();
}

}  // namespace

// ---- The process's lines --------------------------------------------------------

void writeLine(LogPriority priority, std::string_view text) {
    const bool to_out = priority == LogPriority::info || priority == LogPriority::debug;
    std::ostream& stream = to_out ? std::cout : std::cerr;
    if (stream.rdbuf() != (to_out ? kStdoutBuffer : kStderrBuffer)) {
        writeToStream(stream, text);
        return;
    }
    writeDueSummaries();
    processWriter().write(to_out ? LineWriter::Stream::out : LineWriter::Stream::err, priority,
                          text);
}

void writeLine(std::ostream& stream, std::string_view text) {
    if (&stream == &std::cout) {
        writeLine(LogPriority::info, text);
    } else if (&stream == &std::cerr) {
        writeLine(LogPriority::error, text);
    } else {
        writeToStream(stream, text);
    }
}

void writeRemoteLine(LogPriority priority, std::string_view kind, std::string_view text) {
    if (processLimiter().admit(priority, kind, std::chrono::steady_clock::now()))
        writeLine(priority, text);
    else
        writeDueSummaries();
}

bool flushLines(std::chrono::milliseconds bound) {
    for (const LineRateLimiter::Summary& s : processLimiter().all()) writeLine(s.priority, s.text);
    return processWriter().flush(std::chrono::steady_clock::now() + bound);
}
