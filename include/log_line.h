// One log line, written whole: the text and its line end go out in a single
// write and are flushed at once, so lines of different threads never mix.
// The line is put together in a buffer of the calling thread that is kept
// for its next line, so a line costs no allocation once the buffer has grown.
//
// Threads: any; the standard streams lock each write.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

inline void writeLine(std::ostream& stream, std::string_view text) {
    thread_local std::string line;
    line.assign(text.data(), text.size());
    line.push_back('\n');
    stream.write(line.data(), static_cast<std::streamsize>(line.size()));
    stream.flush();
    // A rare long line (a dumped JSON document) does not stay resident.
    if (line.capacity() > 4096) std::string().swap(line);
}
