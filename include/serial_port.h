// The link to the positioning device: a serial device node in raw 8N1 mode,
// Modbus RTU request frames written with their CRC-16/MODBUS check, and a
// reader thread that cuts the device's byte stream into reply frames.
#pragma once

#include <termios.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// Expected length of the Modbus RTU reply at the front of `buffer`, or 0 when
// it cannot be known yet (fewer than 3 bytes) or the function code has no
// length rule. Exception replies (bit 7 of the function code) are 5 bytes,
// function 3/4 replies byte count + 5, function 6/16 replies 8.
std::size_t parseMessageLength(const std::vector<uint8_t>& buffer);

// The same rule over `count` bytes at `bytes`.
std::size_t expectedFrameLength(const uint8_t* bytes, std::size_t count);

// `frame` followed by its CRC-16/MODBUS check, low byte first: the frame as
// it goes on the line.
std::vector<uint8_t> withFrameCheck(std::vector<uint8_t> frame);

// True when the last two of `length` bytes (at least 3) are the CRC-16/MODBUS
// check of the bytes before them, low byte first.
bool frameCheckIsRight(const uint8_t* frame, std::size_t length);

// Reassembles reply frames from the pieces a serial read returns. Bytes are
// appended at the end; complete frames are cut from the front and handed to a
// handler as a read-only frame that is valid during the call only (one buffer
// is reused for every frame, so the steady path allocates nothing).
//
// Resynchronisation: when the head of the buffer has at least 3 bytes and its
// function code has no length rule (noise, a lost byte), bytes are dropped from
// the front until a head with a rule appears. Frames are not checked against
// their CRC. Input is taken in slices of kSliceBytes, and after each slice
// fewer than kMaxFrameBytes stay buffered, so the buffer never holds more than
// kSliceBytes + kMaxFrameBytes bytes.
//
// Not thread-safe: one thread (the serial reader, a benchmark, a fuzzer) owns
// an object.
class FrameAssembler {
  public:
    static constexpr std::size_t kMaxFrameBytes = 260;  // function 3/4 with 255 data bytes
    static constexpr std::size_t kSliceBytes = 1024;

    FrameAssembler();

    // Appends `count` bytes and calls `handler(frame)` for every frame they
    // complete, in stream order.
    template <typename Handler>
    void feed(const uint8_t* bytes, std::size_t count, Handler&& handler);

    // The line has been quiet for a whole wait: what is still buffered is not
    // a frame whose rest is on its way (a frame takes under 25 ms at 115200
    // bit/s) but noise whose first bytes happen to fit a length rule, and it
    // may hide real frames (a reply, the last thing on a quiet line). Drops
    // bytes from the front and cuts every frame found behind them whose check
    // is right, until the buffer is empty. Only checked frames: these bytes
    // are known to be suspect, and the remains of a frame cut short (the
    // device stopped or reset mid-frame) hold runs that fit a length rule,
    // such as a tag number 16 after a zero byte.
    template <typename Handler>
    void flushStale(Handler&& handler);

    // Number of bytes waiting for the rest of their frame.
    std::size_t buffered() const { return buffer_.size(); }
    // Total bytes dropped while resynchronising.
    std::size_t droppedBytes() const { return dropped_bytes_; }
    void clear() { buffer_.clear(); }

  private:
    // Cuts every complete frame from the front of buffer_.
    // With `checked`, a complete frame whose check is wrong is noise: its
    // first byte is dropped and the search goes on.
    template <typename Handler>
    void cut(Handler& handler, bool checked = false);

    std::vector<uint8_t> buffer_;  // bytes not yet cut into a frame
    std::vector<uint8_t> frame_;   // the frame handed to the handler, reused
    std::size_t dropped_bytes_ = 0;
};

// One serial device node. Threads: open, close, send, startListening and
// stopListening are called from one controlling thread at a time (main, or
// the interrupt path at shutdown); the reader thread started by
// startListening runs the handler, one frame at a time. isOpen and
// listenerEnded may be called from any thread. close must not be called from
// the handler (it joins the reader thread).
class SerialPort {
  public:
    using MessageHandler = std::function<void(const std::vector<uint8_t>&)>;
    // The most one read takes: a whole burst of frames the line delivered
    // at once (20 tags' frames are about 400 bytes) in one call.
    static constexpr std::size_t kReadChunk = 1024;

    explicit SerialPort(const std::string& port);
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Opens the device in raw 8N1 mode at `speed` (e.g. B115200): no flow
    // control, no input or output translation, reads return at once.
    bool open(speed_t speed);
    // Stops the reader thread, then closes the device.
    void close();
    bool isOpen() const { return is_open_; }
    // Writes `frame` with its CRC-16/MODBUS check appended (low byte first).
    bool send(const std::vector<uint8_t>& frame);

    // Starts the reader thread, which hands every cut frame to `handler` as
    // soon as its last byte has been read.
    void startListening(MessageHandler handler);
    // Asks the reader thread to end and joins it (returns within about one
    // second, the reader's wait interval).
    void stopListening();
    // True once the reader thread has left its loop by itself, after a wait
    // or read failure or because the device went away (end of line); false
    // while it runs, after a requested stop and before any start. The owner
    // polls this to notice a lost device.
    bool listenerEnded() const { return listener_ended_; }
    // Rounds of the reader's loop so far (each takes at most about a
    // second, the reader's wait): a count that stops growing while the
    // reader runs means the reader is stuck. Any thread.
    unsigned long readerRounds() const { return reader_rounds_; }

    // CRC-16/MODBUS: start 0xFFFF, reflected polynomial 0xA001, no final XOR.
    static uint16_t crc16(const uint8_t* data, std::size_t length);

  private:
    void listenerLoop();

    const std::vector<uint8_t> _stop_serial_modbus;
    std::string port_name_;
    int fd_;
    std::atomic<bool> is_open_;
    std::thread listener_thread_;
    std::atomic<bool> stop_listener_;
    std::atomic<bool> listener_ended_{false};
    std::atomic<unsigned long> reader_rounds_{0};
    MessageHandler message_handler_;
};

// The two requests the gateway sends to the device (slave 1, Write Multiple
// Registers to the output-control register 0x003B), without their check:
// value 4 starts continuous position output, value 0 stops it.
extern const std::vector<uint8_t> cmd_continuous;
extern const std::vector<uint8_t> cmd_stop_modbus;

template <typename Handler>
void FrameAssembler::feed(const uint8_t* bytes, std::size_t count, Handler&& handler) {
    while (count > 0) {
        const std::size_t slice = count < kSliceBytes ? count : kSliceBytes;
        buffer_.insert(buffer_.end(), bytes, bytes + slice);
        bytes += slice;
        count -= slice;
        cut(handler);
    }
}

template <typename Handler>
void FrameAssembler::flushStale(Handler&& handler) {
    while (!buffer_.empty()) {
        buffer_.erase(buffer_.begin());
        ++dropped_bytes_;
        cut(handler, true);
    }
}

template <typename Handler>
void FrameAssembler::cut(Handler& handler, bool checked) {
    const uint8_t* data = buffer_.data();
    const std::size_t size = buffer_.size();
    std::size_t head = 0;
    while (size - head >= 2) {
        const std::size_t length = expectedFrameLength(data + head, size - head);
        if (length == 0) {
            if (size - head < 3) break;  // length not known yet
            ++head;                      // no rule for this head: resynchronise
            ++dropped_bytes_;
            continue;
        }
        if (size - head < length) break;  // wait for the rest of the frame
        if (checked && !frameCheckIsRight(data + head, length)) {
            ++head;
            ++dropped_bytes_;
            continue;
        }
        frame_.assign(data + head, data + head + length);
        head += length;
        handler(static_cast<const std::vector<uint8_t>&>(frame_));
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head));
}
