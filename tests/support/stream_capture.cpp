#include "stream_capture.h"

#include <iostream>
#include <mutex>

#include "wait_for.h"

namespace gwtest {

// An unbuffered stream buffer that appends to a string under a mutex.
class StreamCapture::Buffer : public std::streambuf {
  public:
    std::string text() const {
        std::lock_guard<std::mutex> lock(text_mutex_);
        return text_;
    }

  protected:
    int_type overflow(int_type ch) override {
        if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
        std::lock_guard<std::mutex> lock(text_mutex_);
        text_.push_back(traits_type::to_char_type(ch));
        return ch;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::lock_guard<std::mutex> lock(text_mutex_);
        text_.append(s, static_cast<size_t>(n));
        return n;
    }

  private:
    std::string text_;
    mutable std::mutex text_mutex_;  // guards text_
};

namespace {

size_t countIn(const std::string& haystack, const std::string& needle) {
    size_t n = 0;
    for (size_t pos = haystack.find(needle); pos != std::string::npos;
         pos = haystack.find(needle, pos + needle.size())) {
        ++n;
    }
    return n;
}

}  // namespace

StreamCapture::StreamCapture()
    : out_(std::make_unique<Buffer>()),
      err_(std::make_unique<Buffer>()),
      old_out_(std::cout.rdbuf(out_.get())),
      old_err_(std::cerr.rdbuf(err_.get())) {}

StreamCapture::~StreamCapture() {
    std::cout.rdbuf(old_out_);
    std::cerr.rdbuf(old_err_);
}

std::string StreamCapture::out() const {
    return out_->text();
}
std::string StreamCapture::err() const {
    return err_->text();
}
size_t StreamCapture::countOut(const std::string& text) const {
    return countIn(out(), text);
}
size_t StreamCapture::countErr(const std::string& text) const {
    return countIn(err(), text);
}

bool StreamCapture::waitOut(const std::string& text, size_t times,
                            std::chrono::milliseconds timeout) const {
    return waitFor([&] { return countOut(text) >= times; }, timeout);
}

bool StreamCapture::waitErr(const std::string& text, size_t times,
                            std::chrono::milliseconds timeout) const {
    return waitFor([&] { return countErr(text) >= times; }, timeout);
}

}  // namespace gwtest
