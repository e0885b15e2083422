// One log line, written whole: the text and its line end go out in a single
// write and are flushed at once, so lines of different threads never mix.
// The line is put together in a fixed buffer of the calling thread, so a
// usual line costs no allocation; a longer one gets a string of its own.
// The buffer has no destructor, so lines written while the process ends
// (static destructors after thread-local storage is gone) are safe too.
//
// Threads: any; the standard streams lock each write.
#pragma once

#include <cstring>
#include <ostream>
#include <string>
#include <string_view>

inline void writeLine(std::ostream& stream, std::string_view text) {
    thread_local char buffer[512];
    if (text.size() < sizeof buffer) {
        std::memcpy(buffer, text.data(), text.size());
        buffer[text.size()] = '\n';
        stream.write(buffer, static_cast<std::streamsize>(text.size() + 1));
    } else {
        std::string line(text);
        line.push_back('\n');
        stream.write(line.data(), static_cast<std::streamsize>(line.size()));
    }
    stream.flush();
}
