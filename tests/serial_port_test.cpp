/*
 * Checks the serial code in three layers: the frame check, commands and length rules as plain
 * functions; the FrameAssembler fed by hand; and a SerialPort on a pseudo-terminal, where the test
 * holds the far end of the line. Bytes written there pass through the port's reader thread, are
 * cut into frames and reach a handler that records them under a mutex, so reader tests poll for
 * results. Messages on stdout and stderr are compared word for word, so changing a text in the
 * port means changing it here.
 */
#include "serial_port.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "position_cache.h"
#include "pty.h"
#include "wait_for.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Takes a braced list, so raw noise bytes can stand next to named frames in one call. The parts
// are joined in the order given.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ---- frame check and the two commands ----

TEST(Crc16, KnownValues) {
    // The nine digits are the customary check input for CRC algorithms, and 0x4B37 is the
    // published result for CRC-16/MODBUS.
    const std::string check = "123456789";
    struct Case {
        const char* name;
        Bytes bytes;
        uint16_t crc;
    } cases[] = {
        {"empty", {}, 0xFFFF},
        {"check string", Bytes(check.begin(), check.end()), 0x4B37},
        {"continuous", cmd_continuous, 0x18A3},
        {"stop", cmd_stop_modbus, 0xDBA2},
    };
    // For the empty case data() may be null, so crc16 must not read through it when the size is 0;
    // the result is then the start value 0xFFFF.
    for (const Case& c : cases) {
        EXPECT_EQ(SerialPort::crc16(c.bytes.data(), c.bytes.size()), c.crc) << c.name;
    }
}

TEST(Commands, AreWriteMultipleRegistersToOutputControl) {
    // The two commands differ in the last byte alone, 4 or 0. Neither holds its check bytes:
    // send() appends them, so adding them here would put them on the line twice.
    EXPECT_EQ(cmd_continuous, (Bytes{0x01, 0x10, 0x00, 0x3B, 0x00, 0x01, 0x02, 0x00, 0x04}));
    EXPECT_EQ(cmd_stop_modbus, (Bytes{0x01, 0x10, 0x00, 0x3B, 0x00, 0x01, 0x02, 0x00, 0x00}));
}

// ---- length rules and frame cutting, without a thread ----

TEST(ParseMessageLength, Table) {
    // The length is that of the whole frame, check bytes included. A read reply has 3 bytes of
    // head, the count in its third byte and 2 of check, so 14 gives 3 + 14 + 2 = 19 and the
    // largest count, 255, gives 260. A result of 0 has two meanings: too few bytes to tell yet, or
    // a function code without a rule.
    struct Case {
        Bytes buffer;
        std::size_t length;
    } cases[] = {
        {{}, 0},
        {{0x01}, 0},
        {{0x01, 0x03}, 0},
        {{0x01, 0x83}, 5},        // exception reply, known from 2 bytes
        {{0x01, 0x90, 0x02}, 5},  // exception to a write
        {{0x01, 0x03, 14}, 19},
        {{0x01, 0x03, 0}, 5},
        {{0x01, 0x04, 255}, 260},
        {{0x01, 0x06, 0x00}, 8},
        {{0x01, 0x10, 0x00}, 8},
        {{0x01, 0x05, 0x00}, 0},  // no rule for this function code
        {{0x01, 0x7F, 0x00}, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseMessageLength(c.buffer), c.length) << gwtest::hexBytes(c.buffer);
    }
}

// Drives the assembler directly on the test's own thread, so frames_ needs no lock and can be
// checked as soon as feed() returns.
class FrameAssemblerTest : public testing::Test {
  protected:
    void feed(const Bytes& bytes) {
        assembler_.feed(bytes.data(), bytes.size(),
                        [this](const Bytes& frame) { frames_.push_back(frame); });
    }
    FrameAssembler assembler_;
    std::vector<Bytes> frames_;
};

TEST_F(FrameAssemblerTest, FrameInPiecesIsDeliveredOnceWhenComplete) {
    const Bytes frame = encodePositionFrame(3, 100, 200);
    // Stops one byte short of the end, so that the last byte alone completes the frame.
    for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
        feed({frame[i]});
        ASSERT_TRUE(frames_.empty()) << "after byte " << i;
    }
    feed({frame.back()});
    ASSERT_EQ(frames_.size(), 1u);
    EXPECT_EQ(frames_[0], frame);
    EXPECT_EQ(assembler_.buffered(), 0u);
}

// feed() cuts by length and leaves judging the check to whoever receives the frame. That is why
// the last one, eight bytes long by the rule for 0x06, must come out despite its wrong check.
TEST_F(FrameAssemblerTest, SeveralFramesInOneReadInOrder) {
    const Bytes a = encodePositionFrame(1, 1, 2);
    const Bytes reply = withFrameCheck({0x01, 0x10, 0x00, 0x3B, 0x00, 0x01});
    const Bytes exception = withFrameCheck({0x01, 0x83, 0x02});
    const Bytes empty_read = withFrameCheck({0x01, 0x03, 0x00});
    const Bytes bad_crc = {0x01, 0x06, 0x00, 0x3B, 0x00, 0x04, 0x00, 0x00};
    feed(concat({a, reply, exception, empty_read, bad_crc}));
    ASSERT_EQ(frames_.size(), 5u);
    EXPECT_EQ(frames_[0], a);
    EXPECT_EQ(frames_[1], reply);
    EXPECT_EQ(frames_[2], exception);
    EXPECT_EQ(frames_[3], empty_read);
    EXPECT_EQ(frames_[4], bad_crc);  // delivered although its check is wrong
}

TEST_F(FrameAssemblerTest, ShortHeadsWaitInTheBuffer) {
    // An exception reply could be sized from two bytes, but a read reply needs its third, the byte
    // count. Until that comes the head must be kept, not dropped as noise.
    feed({0x01, 0x03});
    EXPECT_TRUE(frames_.empty());
    EXPECT_EQ(assembler_.buffered(), 2u);
    feed({0x00, 0xAA, 0xBB});  // byte count 0: a 5-byte frame
    ASSERT_EQ(frames_.size(), 1u);
    EXPECT_EQ(frames_[0], (Bytes{0x01, 0x03, 0x00, 0xAA, 0xBB}));
}

TEST_F(FrameAssemblerTest, NoiseBeforeFramesIsDroppedAndFramesFollow) {
    const Bytes a = encodePositionFrame(7, 300, 400);
    const Bytes b = encodePositionFrame(8, 301, 401);
    // The first run of noise contains 0x01 0x05, a familiar address with a function code that has
    // no length rule, so the cutter has to move past it. Seven bytes before a and two between a
    // and b make the nine dropped; bytes of delivered frames are not counted.
    feed(concat({{0x55, 0x00, 0x01, 0x05, 0x22, 0x41, 0x42}, a, {0x20, 0x21}, b}));
    ASSERT_EQ(frames_.size(), 2u);
    EXPECT_EQ(frames_[0], a);
    EXPECT_EQ(frames_[1], b);
    EXPECT_EQ(assembler_.droppedBytes(), 9u);
}

TEST_F(FrameAssemblerTest, LongNoiseKeepsTheBufferSmall) {
    Bytes noise(64 * 1024);
    // The values run from 0x20 to 0x79, so none of them is a function code that the table above
    // gives a length. Up to two bytes may stay behind, since they could be the start of a frame
    // whose third byte has not come.
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(0x20 + i % 90);
    feed(noise);
    EXPECT_LE(assembler_.buffered(), 2u);
    EXPECT_TRUE(frames_.empty());
    const Bytes a = encodePositionFrame(2, 5, 6);
    feed(a);
    ASSERT_EQ(frames_.size(), 1u);
    EXPECT_EQ(frames_[0], a);
}

// Noise whose head fits a length rule makes the cutter wait for a long frame;
// a reply behind it on a line that then goes quiet would never be cut. The
// flush after a quiet wait finds it.
TEST_F(FrameAssemblerTest, FlushAfterSilenceCutsFramesHiddenBehindANoiseHead) {
    const Bytes reply = withFrameCheck({0x01, 0x10, 0x00, 0x3B, 0x00, 0x01});
    feed(concat({{0x01, 0x03, 0x70, 0x7E}, reply}));  // claims 117 bytes
    EXPECT_TRUE(frames_.empty());
    // Twelve bytes are waiting, far fewer than the 117 claimed. The flush has to give up the false
    // head, drop its four bytes and still find the eight-byte reply behind them.
    assembler_.flushStale([this](const Bytes& frame) { frames_.push_back(frame); });
    ASSERT_EQ(frames_.size(), 1u);
    EXPECT_EQ(frames_[0], reply);
    EXPECT_EQ(assembler_.buffered(), 0u);
    EXPECT_EQ(assembler_.droppedBytes(), 4u);
}

// A position frame cut short (here for tag 16) leaves "00 10" and six more
// bytes in the buffer: a write reply by its length rule, but not by its
// check. The flush after a quiet wait delivers nothing from such remains.
TEST_F(FrameAssemblerTest, FlushAfterSilenceDeliversNothingFromAFrameCutShort) {
    const Bytes whole = encodePositionFrame(16, 100, 200);
    feed(Bytes(whole.begin(), whole.begin() + 17));
    // Unlike feed(), which hands on a frame with a wrong check, the flush needs the check to
    // match, because a length that fits by chance is likely in leftovers. All 17 bytes then count
    // as dropped.
    assembler_.flushStale([this](const Bytes& frame) { frames_.push_back(frame); });
    EXPECT_TRUE(frames_.empty()) << frames_.size() << " frames from 17 stale bytes";
    EXPECT_EQ(assembler_.buffered(), 0u);
    EXPECT_EQ(assembler_.droppedBytes(), 17u);
}

// ---- SerialPort on a pseudo-terminal ----

class SerialPortTest : public testing::Test {
  protected:
    gwtest::Pty pty_;
    // Must stay declared after pty_: members are built in order of declaration, and this one asks
    // pty_ for its path.
    std::string path_ = pty_.slavePath();
};

TEST_F(SerialPortTest, OpenSetsRawEightNOneWithoutTranslations) {
    // Turns on the very settings that open() has to clear, so the checks below cannot pass just
    // because the terminal started out raw. Settings belong to the terminal and not to a
    // descriptor, so they can be set and read back through the test's own slave descriptor.
    termios cooked{};
    ASSERT_EQ(tcgetattr(pty_.slaveFd(), &cooked), 0);
    cooked.c_iflag |= ICRNL | INLCR | IXON | IXOFF | ISTRIP;
    cooked.c_cflag |= PARENB | CSTOPB | CRTSCTS;
    cooked.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    cooked.c_oflag |= OPOST | ONLCR;
    ASSERT_EQ(tcsetattr(pty_.slaveFd(), TCSANOW, &cooked), 0);

    SerialPort port(path_);
    // GoogleTest allows one capture per stream at a time, so each must be ended by its GetCaptured
    // call before the next one on that stream begins.
    CaptureStdout();
    ASSERT_TRUE(port.open(B115200));
    EXPECT_EQ(GetCapturedStdout(), "Serial port " + path_ + " opened successfully.\n");
    EXPECT_TRUE(port.isOpen());

    termios t{};
    ASSERT_EQ(tcgetattr(pty_.slaveFd(), &t), 0);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | PARMRK), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHOE | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    // With VMIN and VTIME both 0 a read returns at once, even with no bytes, so waiting for input
    // has to be done outside read().
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B115200));
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));

    // A second open only warns and changes nothing.
    CaptureStderr();
    EXPECT_TRUE(port.open(B9600));
    EXPECT_EQ(GetCapturedStderr(), "Warning: Port " + path_ + " is already open.\n");
    ASSERT_EQ(tcgetattr(pty_.slaveFd(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
}

TEST_F(SerialPortTest, OpenOfMissingPathFails) {
    const std::string missing = "/dev/no-such-serial-device";
    SerialPort port(missing);
    CaptureStderr();
    EXPECT_FALSE(port.open(B115200));
    EXPECT_EQ(GetCapturedStderr(), "Error: Failed to open serial port " + missing + " - " +
                                       std::strerror(ENOENT) + "\n");
    EXPECT_FALSE(port.isOpen());
    // Closing a port that never opened must be silent; an owner may call close() without first
    // asking whether open() worked.
    CaptureStderr();
    port.close();
    EXPECT_EQ(GetCapturedStderr(), "");
}

TEST_F(SerialPortTest, SendPutsFrameAndLowByteFirstCheckOnTheLine) {
    SerialPort port(path_);
    CaptureStdout();
    ASSERT_TRUE(port.open(B115200));
    GetCapturedStdout();
    // The check goes out low byte first: 0x18A3 for the continuous command ends the line as A3 18.
    // An empty frame still sends its check, 0xFFFF. The line-control bytes are CR, LF, XON and
    // XOFF, which a terminal left in cooked mode could change or act on.
    struct Case {
        const char* name;
        Bytes frame;
        Bytes line;
    } cases[] = {
        {"continuous",
         cmd_continuous,
         {0x01, 0x10, 0x00, 0x3B, 0x00, 0x01, 0x02, 0x00, 0x04, 0xA3, 0x18}},
        {"stop",
         cmd_stop_modbus,
         {0x01, 0x10, 0x00, 0x3B, 0x00, 0x01, 0x02, 0x00, 0x00, 0xA2, 0xDB}},
        {"empty", {}, {0xFF, 0xFF}},
        {"line-control bytes", {0x0D, 0x0A, 0x11, 0x13}, withFrameCheck({0x0D, 0x0A, 0x11, 0x13})},
    };
    for (const Case& c : cases) {
        // send() must add the check to a copy of its own; if it grew the caller's frame, sending
        // the same command again would carry a second check.
        const Bytes before = c.frame;
        EXPECT_TRUE(port.send(c.frame)) << c.name;
        EXPECT_EQ(c.frame, before) << c.name;
        const Bytes got = pty_.read(c.line.size(), std::chrono::seconds(5));
        EXPECT_EQ(gwtest::hexBytes(got), gwtest::hexBytes(c.line)) << c.name;
    }
}

TEST_F(SerialPortTest, CloseSendAndReopen) {
    SerialPort port(path_);
    CaptureStderr();
    EXPECT_FALSE(port.send(cmd_continuous));
    EXPECT_EQ(GetCapturedStderr(), "Error: Port is not open. Cannot send data.\n");

    // One capture spans both opens and both closes, so the expected text also shows that the
    // second close printed nothing.
    CaptureStdout();
    ASSERT_TRUE(port.open(B115200));
    port.close();
    port.close();  // second close: nothing
    ASSERT_TRUE(port.open(B115200));
    EXPECT_EQ(GetCapturedStdout(), "Serial port " + path_ + " opened successfully.\n" +
                                       "Serial port " + path_ + " closed.\n" + "Serial port " +
                                       path_ + " opened successfully.\n");
    EXPECT_TRUE(port.send({}));
    // The failed send while closed put nothing on the line: the first bytes
    // are those of the send after reopening.
    EXPECT_EQ(pty_.read(2, std::chrono::seconds(5)), (Bytes{0xFF, 0xFF}));
}

TEST_F(SerialPortTest, DestructorSendsStopThenCloses) {
    {
        auto port = std::make_unique<SerialPort>(path_);
        CaptureStdout();
        ASSERT_TRUE(port->open(B115200));
        port->startListening(nullptr);
        CaptureStderr();
        // The reader is still running here, so destruction has to deal with the thread as well.
        // The stop command must go out before the port is closed, since send() on a closed port
        // just prints an error.
        port.reset();
        EXPECT_EQ(GetCapturedStderr(), "");
        EXPECT_EQ(GetCapturedStdout(), "Serial port " + path_ + " opened successfully.\n" +
                                           "Serial port " + path_ + " closed.\n");
    }
    // Nine command bytes and two of check make the 11 read here.
    EXPECT_EQ(pty_.read(11, std::chrono::seconds(5)), withFrameCheck(cmd_stop_modbus));
    {
        // Already closed (the gateway's normal exit): one error line, nothing sent.
        auto port = std::make_unique<SerialPort>(path_);
        CaptureStdout();
        CaptureStderr();
        // The destructor tries to send the stop command even though the port is not open, which
        // gives the one error line. The close that follows has nothing to do and prints nothing.
        port.reset();
        EXPECT_EQ(GetCapturedStderr(), "Error: Port is not open. Cannot send data.\n");
        EXPECT_EQ(GetCapturedStdout(), "");
    }
}

// ---- the reader thread ----

class ReaderTest : public SerialPortTest {
  protected:
    // Opens the port but starts no reader, so that each test picks its own handler and moment. The
    // message from open() is captured to keep it out of the test output.
    void SetUp() override {
        CaptureStdout();
        ASSERT_TRUE(port_.open(B115200));
        GetCapturedStdout();
    }
    // Closing here ends a reader that a test left running. It cannot wait for the destructor of
    // port_: frames_ and frames_mutex_ are declared later, so they are destroyed first, and the
    // handler would then use dead members.
    void TearDown() override {
        CaptureStdout();
        CaptureStderr();
        port_.close();
        GetCapturedStdout();
        GetCapturedStderr();
    }
    // The handler runs on the reader thread while the test thread looks at the same vector, hence
    // the lock. It captures this, so the fixture has to outlive the reader.
    SerialPort::MessageHandler recorder() {
        return [this](const Bytes& frame) {
            std::lock_guard<std::mutex> lock(frames_mutex_);
            frames_.push_back(frame);
        };
    }
    // Returns a copy made under the lock, so a test can compare frames while the reader goes on
    // adding more.
    std::vector<Bytes> frames() {
        std::lock_guard<std::mutex> lock(frames_mutex_);
        return frames_;
    }
    // Accepts more than n frames, because others may arrive between two polls; tests that need an
    // exact number check the size afterwards.
    bool waitForFrames(std::size_t n) {
        return gwtest::waitFor([&] { return frames().size() >= n; });
    }

    SerialPort port_{path_};
    std::mutex frames_mutex_;
    std::vector<Bytes> frames_;  // guarded by frames_mutex_
};

TEST_F(ReaderTest, StartRefusedWhenClosedOrAlreadyRunning) {
    SerialPort closed(path_);
    CaptureStderr();
    closed.startListening(recorder());
    EXPECT_EQ(GetCapturedStderr(), "Error: Cannot start listening, port is not open.\n");

    // The second start must only warn and leave the first reader in place.
    port_.startListening(recorder());
    CaptureStderr();
    port_.startListening(recorder());
    EXPECT_EQ(GetCapturedStderr(), "Warning: Listener is already running.\n");
}

TEST_F(ReaderTest, DeliversFramesFromPiecesAndNoiseUnaltered) {
    port_.startListening(recorder());
    // Bytes a cooked terminal would translate or swallow: CR, LF, XON, XOFF, 0xFF.
    const Bytes a = withFrameCheck({0x01, 0x03, 0x06, 0x0D, 0x0A, 0x11, 0x13, 0xFF, 0x7F});
    const Bytes b = encodePositionFrame(4, 0x0D0A, 0x1113);
    const Bytes reply = withFrameCheck({0x01, 0x10, 0x00, 0x3B, 0x00, 0x01});

    // The first four bytes include the byte count 6, so the frame is known to be 3 + 6 + 2 = 11
    // bytes long and the other seven are awaited. The reader may also receive both writes in one
    // read; the result has to be the same.
    ASSERT_TRUE(pty_.write(Bytes(a.begin(), a.begin() + 4)));
    ASSERT_TRUE(pty_.write(Bytes(a.begin() + 4, a.end())));
    ASSERT_TRUE(pty_.write(concat({{0x41, 0x42, 0x43}, b, reply})));
    ASSERT_TRUE(waitForFrames(3));
    const std::vector<Bytes> got = frames();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], a);
    EXPECT_EQ(got[1], b);
    EXPECT_EQ(got[2], reply);
}

TEST_F(ReaderTest, FramesAreCutAndDroppedWithoutHandler) {
    const Bytes a = encodePositionFrame(1, 2, 3);
    const Bytes b = encodePositionFrame(2, 3, 4);
    port_.startListening(nullptr);
    ASSERT_TRUE(pty_.write(a));
    port_.stopListening();
    // The same object starts again with a fresh buffer and a handler. Frame a
    // went to the empty handler unless the first reader stopped before it
    // came; either way nothing is delivered twice or torn.
    port_.startListening(recorder());
    ASSERT_TRUE(pty_.write(b));
    ASSERT_TRUE(waitForFrames(1));
    // The first recorded frame may be a, so the test goes on waiting until b is the last one.
    // Calling back() is valid only because waitForFrames(1) has already shown that the list is not
    // empty.
    ASSERT_TRUE(gwtest::waitFor([&] { return frames().back() == b; }));
    const std::vector<Bytes> got = frames();
    EXPECT_TRUE(got == std::vector<Bytes>{b} || got == (std::vector<Bytes>{a, b}));
}

TEST_F(ReaderTest, StopReturnsWithinAWaitInterval) {
    SerialPort never_started(path_);
    never_started.stopListening();  // returns at once

    port_.startListening(recorder());
    const auto start = std::chrono::steady_clock::now();
    port_.stopListening();
    // Five seconds is a generous bound for a loaded machine; the point is that an idle reader,
    // with no bytes coming in, still notices the request to stop.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // A stop that was asked for does not count as an ended listener; that state is for a reader
    // that gave up by itself, as when the device vanishes.
    EXPECT_FALSE(port_.listenerEnded());
}

// An empty handler is needed in place of SIG_IGN, because an ignored signal is discarded and would
// not interrupt the reader's wait.
void ignoreSignal(int) {}

TEST_F(ReaderTest, SignalDuringTheWaitIsNotAnError) {
    struct sigaction action {};
    action.sa_handler = ignoreSignal;  // no SA_RESTART: select returns EINTR
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    port_.startListening(recorder());
    // Only the reader thread may take the signal.
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigset_t old_mask;
    // The reader has to be started before this call: a new thread inherits the mask of its
    // creator, so a later start would leave no thread here meant to take the signal.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
    CaptureStderr();
    // Signals of this kind do not queue, so five calls may reach the reader as fewer
    // interruptions.
    for (int i = 0; i < 5; ++i) kill(getpid(), SIGUSR1);
    const Bytes a = encodePositionFrame(9, 9, 9);
    // A frame that still arrives after the signals shows that the reader went back to waiting.
    ASSERT_TRUE(pty_.write(a));
    ASSERT_TRUE(waitForFrames(1));
    EXPECT_FALSE(port_.listenerEnded());
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(frames().back(), a);

    port_.stopListening();
    // The mask is restored while the empty handler is still installed. A signal still pending is
    // delivered at this point, and the default action of SIGUSR1 would end the process.
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGUSR1, &previous, nullptr);
}

// Counts processor time of all threads in the process, so a busy reader shows up while sleeping
// threads add almost nothing.
double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST_F(ReaderTest, VanishedDeviceEndsTheReaderWithoutSpinning) {
    port_.startListening(recorder());
    // Receiving one frame first proves that the reader is up and working before the line is cut.
    ASSERT_TRUE(pty_.write(encodePositionFrame(1, 1, 1)));
    ASSERT_TRUE(waitForFrames(1));

    const double cpu_before = processCpuSeconds();
    CaptureStderr();
    pty_.closeMaster();  // the far end hangs up: the descriptor turns readable with no bytes
    // A reader that kept passing over the readable, empty descriptor would
    // never end and would burn a core meanwhile.
    EXPECT_TRUE(gwtest::waitFor([&] { return port_.listenerEnded(); }));
    // A spinning reader would use about a second of processor time for each second of waiting, so
    // 0.2 s separates it clearly from one that sleeps and then ends.
    EXPECT_LT(processCpuSeconds() - cpu_before, 0.2);
    EXPECT_EQ(GetCapturedStderr(), "Error: Serial port " + path_ +
                                       " reached end of line (device gone); the reader stops.\n");
    EXPECT_TRUE(port_.isOpen());  // the owner decides what to do with the port

    // The ended thread is still joinable until stopListening or close.
    CaptureStderr();
    // A reader that ended by itself still counts as running, so an owner must call stopListening()
    // or close() before starting another.
    port_.startListening(recorder());
    EXPECT_EQ(GetCapturedStderr(), "Warning: Listener is already running.\n");
}

}  // namespace
