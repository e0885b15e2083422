// Captures what this process writes to std::cout and std::cerr, for tests of
// in-process modules whose log lines come from several threads.
#pragma once

#include <chrono>
#include <memory>
#include <streambuf>
#include <string>

namespace gwtest {

// While it lives, std::cout and std::cerr write into two thread-safe
// buffers instead of the terminal; the destructor puts the streams back.
// Create it before the threads that log start and destroy it after they
// ended. Non-copyable; one at a time.
class StreamCapture {
  public:
    StreamCapture();
    ~StreamCapture();
    StreamCapture(const StreamCapture&) = delete;
    StreamCapture& operator=(const StreamCapture&) = delete;

    std::string out() const;
    std::string err() const;
    // Number of times `text` occurs in the stream so far.
    size_t countOut(const std::string& text) const;
    size_t countErr(const std::string& text) const;
    // True as soon as the stream holds `text` at least `times` times.
    bool waitOut(const std::string& text, size_t times = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool waitErr(const std::string& text, size_t times = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    class Buffer;

  private:
    std::unique_ptr<Buffer> out_;
    std::unique_ptr<Buffer> err_;
    std::streambuf* old_out_;
    std::streambuf* old_err_;
};

}  // namespace gwtest
