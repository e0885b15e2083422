// One log line, written whole: the text and its line end go out in a single
// write and are flushed at once, so lines of different threads never mix.
//
// Threads: any; the standard streams lock each write.
#pragma once

#include <ostream>
#include <string>

inline void writeLine(std::ostream& stream, std::string line) {
    line.push_back('\n');
    stream.write(line.data(), static_cast<std::streamsize>(line.size()));
    stream.flush();
}
