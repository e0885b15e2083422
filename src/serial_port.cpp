#include "serial_port.h"

#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>

#include "log_line.h"

const std::vector<uint8_t> cmd_continuous = {0x01, 0x10, 0x00, 0x3B, 0x00, 0x01, 0x02, 0x00, 0x04};
const std::vector<uint8_t> cmd_stop_modbus = {0x01, 0x10, 0x00, 0x3B, 0x00, 0x01, 0x02, 0x00, 0x00};

std::size_t expectedFrameLength(const uint8_t* bytes, std::size_t count) {
    if (count >= 2 && (bytes[1] & 0x80) != 0) return 5;  // exception reply
    if (count < 3) return 0;
    switch (bytes[1]) {
        case 3:
        case 4:
            return static_cast<std::size_t>(bytes[2]) + 5;
        case 6:
        case 16:
            return 8;
        default:
            return 0;
    }
}

bool frameCheckIsRight(const uint8_t* frame, std::size_t length) {
    if (length < 3) return false;
    const uint16_t crc = SerialPort::crc16(frame, length - 2);
    return frame[length - 2] == (crc & 0xFF) && frame[length - 1] == (crc >> 8);
}

std::vector<uint8_t> withFrameCheck(std::vector<uint8_t> frame) {
    const uint16_t crc = SerialPort::crc16(frame.data(), frame.size());
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    return frame;
}

std::size_t parseMessageLength(const std::vector<uint8_t>& buffer) {
    return expectedFrameLength(buffer.data(), buffer.size());
}

FrameAssembler::FrameAssembler() {
    buffer_.reserve(kSliceBytes + kMaxFrameBytes);
    frame_.reserve(kMaxFrameBytes);
}

SerialPort::SerialPort(const std::string& port)
    : _stop_serial_modbus(cmd_stop_modbus),
      port_name_(port),
      fd_(-1),
      is_open_(false),
      stop_listener_(false) {}

SerialPort::~SerialPort() {
    send(_stop_serial_modbus);
    close();
}

bool SerialPort::open(speed_t speed) {
    if (is_open_) {
        writeLine(LogPriority::warning,
                  std::string("Warning: Port ") + port_name_ + " is already open.");
        return true;
    }
    fd_ = ::open(port_name_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) {
        const int err = errno;
        writeLine(std::cerr, std::string("Error: Failed to open serial port ") + port_name_ +
                                 " - " + std::strerror(err));
        fd_ = -1;
        return false;
    }
    // Blocking reads and writes from here on; VMIN/VTIME 0 keeps reads from waiting.
    (void)::fcntl(fd_, F_SETFL, 0);

    termios tty{};
    if (::tcgetattr(fd_, &tty) != 0) {
        const int err = errno;
        writeLine(std::cerr, std::string("Error: tcgetattr failed - ") + std::strerror(err));
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    (void)::cfsetispeed(&tty, speed);
    (void)::cfsetospeed(&tty, speed);

    tty.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CSIZE);
    tty.c_cflag |= CS8 | CLOCAL | CREAD;
    // No hardware flow control: the device has no handshake lines wired.
    tty.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    // No software flow control and no input translation, so that every byte
    // (0x0D, 0x11, 0x13, 0xFF ...) arrives as sent.
    tty.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | IGNBRK | BRKINT | PARMRK | ISTRIP |
                                          INLCR | IGNCR | ICRNL | INPCK | IMAXBEL);
    tty.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ISIG | ECHONL | IEXTEN);
    tty.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tty.c_cc[VMIN] = 0;
    tty.c_cc[VTIME] = 0;

    if (::tcsetattr(fd_, TCSANOW, &tty) != 0) {
        const int err = errno;
        writeLine(std::cerr, std::string("Error: tcsetattr failed - ") + std::strerror(err));
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    (void)::tcflush(fd_, TCIOFLUSH);

    is_open_ = true;
    writeLine(std::cout, std::string("Serial port ") + port_name_ + " opened successfully.");
    return true;
}

void SerialPort::close() {
    stopListening();
    if (is_open_) {
        is_open_ = false;
        ::close(fd_);
        fd_ = -1;
        writeLine(std::cout, std::string("Serial port ") + port_name_ + " closed.");
    }
}

bool SerialPort::send(const std::vector<uint8_t>& frame) {
    if (!is_open_) {
        // Every stop ends with this line (the port object's own shutdown finds
        // the port closed): expected, so only a notice in the journal.
        writeLine(LogPriority::notice, "Error: Port is not open. Cannot send data.");
        return false;
    }
    const std::vector<uint8_t> line = withFrameCheck(frame);

    const ssize_t written = ::write(fd_, line.data(), line.size());
    if (written < 0) {
        const int err = errno;
        writeLine(std::cerr,
                  std::string("Error: Failed to write to serial port - ") + std::strerror(err));
        return false;
    }
    if (static_cast<std::size_t>(written) < line.size()) {
        writeLine(LogPriority::warning, "Warning: Not all bytes were written to serial port.");
    }
    return true;
}

void SerialPort::startListening(MessageHandler handler) {
    if (!is_open_) {
        writeLine(std::cerr, "Error: Cannot start listening, port is not open.");
        return;
    }
    if (listener_thread_.joinable()) {
        writeLine(LogPriority::warning, "Warning: Listener is already running.");
        return;
    }
    message_handler_ = std::move(handler);
    stop_listener_ = false;
    listener_ended_ = false;
    listener_thread_ = std::thread(&SerialPort::listenerLoop, this);
}

void SerialPort::stopListening() {
    stop_listener_ = true;
    if (listener_thread_.joinable()) listener_thread_.join();
}

void SerialPort::listenerLoop() {
    FrameAssembler assembler;
    uint8_t chunk[kReadChunk];
    const auto deliver = [this](const std::vector<uint8_t>& frame) {
        if (message_handler_) message_handler_(frame);
    };

    while (!stop_listener_) {
        reader_rounds_.fetch_add(1, std::memory_order_relaxed);
        fd_set read_set;
        FD_ZERO(&read_set);
        FD_SET(fd_, &read_set);
        timeval timeout{1, 0};
        const int ready = ::select(fd_ + 1, &read_set, nullptr, nullptr, &timeout);
        if (ready < 0 && errno != EINTR) {
            if (!stop_listener_) writeLine(std::cerr, "Error: select() failed.");
            break;
        }
        if (ready == 0 && assembler.buffered() > 0) {
            // A whole wait without a byte: the partial frame is noise.
            assembler.flushStale(deliver);
        }
        if (ready <= 0 || !FD_ISSET(fd_, &read_set)) continue;
        // Frames go to the handler as soon as their last byte is read, so a
        // cached position is as fresh as the line allows. A read that fills
        // the chunk leaves more waiting: read again at once (a later read
        // may find nothing, which is no hang-up).
        ssize_t n = ::read(fd_, chunk, sizeof chunk);
        for (ssize_t more = n; more > 0;) {
            assembler.feed(chunk, static_cast<std::size_t>(more), deliver);
            more = more == static_cast<ssize_t>(sizeof chunk) && !stop_listener_
                       ? ::read(fd_, chunk, sizeof chunk)
                       : 0;
            if (more < 0) n = more;
        }
        if (n < 0) {
            if (!stop_listener_) writeLine(std::cerr, "Error: read() failed.");
            break;
        }
        if (n == 0) {
            // Readable but no bytes: the line hung up (adapter unplugged, the
            // far end of a pseudo-terminal closed). Every later wait would
            // return at once, so the reader ends here.
            if (!stop_listener_) {
                writeLine(std::cerr, std::string("Error: Serial port ") + port_name_ +
                                         " reached end of line (device gone); the reader stops.");
            }
            break;
        }
    }
    listener_ended_ = !stop_listener_;
}

uint16_t SerialPort::crc16(const uint8_t* data, std::size_t length) {
    uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            if (crc & 1U) {
                crc = static_cast<uint16_t>((crc >> 1) ^ 0xA001);
            } else {
                crc = static_cast<uint16_t>(crc >> 1);
            }
        }
    }
    return crc;
}
