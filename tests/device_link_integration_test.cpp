// The device link end to end: the serial port, its reader thread and the
// position cache against the device simulator on a pseudo-terminal.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "position_cache.h"
#include "process.h"
#include "serial_port.h"
#include "wait_for.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// A Modbus write reply repeats the register address and count but not the value written, so the
// start and stop commands are answered with the same bytes.
const Bytes kWriteReply = {0x01, 0x10, 0x00, 0x3B, 0x00, 0x01, 0x70, 0x04};
constexpr int kTags = 5;

// Counts what the reader delivers and passes it on to the cache.
class FrameLog {
  public:
    // The handler captures this, so the log must outlive the port that calls it. Calls come from
    // the reader's thread while the test reads the counts, hence the mutex.
    SerialPort::MessageHandler handler() {
        return [this](const Bytes& frame) {
            // The cache gets the frame before it is counted, so a frame visible in frames() has
            // already been handed on.
            onSerialMessageReceived(frame);
            std::lock_guard<std::mutex> lock(mutex_);
            ++frames_;
            if (frame == kWriteReply) {
                ++replies_;
            } else if (frame.size() != 19 || !frameCheckIsRight(frame.data(), frame.size())) {
                // Neither the write reply nor a 19-byte frame with a right check: the stream was
                // cut in the wrong place.
                ++bad_;
            }
        };
    }
    long frames() {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }
    long replies() {
        std::lock_guard<std::mutex> lock(mutex_);
        return replies_;
    }
    long bad() {
        std::lock_guard<std::mutex> lock(mutex_);
        return bad_;
    }

  private:
    std::mutex mutex_;
    long frames_ = 0;   // guarded by mutex_
    long replies_ = 0;  // guarded by mutex_
    long bad_ = 0;      // guarded by mutex_
};

// True when the cache holds, for every tag, the position the simulator sends
// in some round k: X and Y of the same round, never a mix.
bool everyTagAtASimulatedPosition() {
    for (int n = 1; n <= kTags; ++n) {
        const PositionXY p = *readPosition(n);
        bool found = false;
        for (int k = 0; k < 20000 && !found; ++k) {
            // Both coordinates must fit the same k: for tag 1, k = 10 gives X 45 and Y 50. The
            // pairs repeat after 500 rounds, so the search covers all of them.
            found = p.x == (25 * n + 2 * k) % 500 && p.y == (20 * n + 3 * k) % 500;
        }
        if (!found) return false;
    }
    return true;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    // The search resumes one byte after each match, so overlapping matches would count too.
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

// One way to run the simulator: added arguments, and whether the port is opened through a symbolic
// link or by the terminal's own path.
struct SimCase {
    const char* name;
    std::vector<std::string> extra_args;
    bool use_link;
};

class DeviceLinkTest : public testing::TestWithParam<SimCase> {};

TEST_P(DeviceLinkTest, SimulatorDrivesPortReaderAndCache) {
    // tag_id outlives a single test, so the second case may find it already filled.
    if (tag_id.empty()) fillTagIds();
    gwtest::TempDir dir;
    std::vector<std::string> args = {"--pty", "--tags", "1-5", "--rate", "20", "--log-requests"};
    args.insert(args.end(), GetParam().extra_args.begin(), GetParam().extra_args.end());
    const std::string link = dir.file("ttyPOS");
    if (GetParam().use_link) args.insert(args.end(), {"--link", link});
    gwtest::ChildProcess sim(std::string(GW_BINARY_DIR) + "/positioning-device-sim", args);

    // Waiting for the line end keeps a half-written terminal path from being used below.
    ASSERT_TRUE(sim.waitForStdout("\n")) << sim.stderrText();
    const std::string first = sim.stdoutText().substr(0, sim.stdoutText().find('\n'));
    ASSERT_EQ(first.rfind("PTY /dev/", 0), 0u) << first;
    // Dropping the four characters of "PTY " leaves the device path.
    const std::string path = GetParam().use_link ? link : first.substr(4);

    FrameLog log;
    CaptureStdout();
    {
        // The inner block destroys the port before the captured output is collected, so whatever
        // its destructor prints is captured too.
        SerialPort port(path);
        ASSERT_TRUE(port.open(B115200));
        // The reader starts before the command is sent, so that the reply finds a listener.
        port.startListening(log.handler());
        ASSERT_TRUE(port.send(cmd_continuous));
        // The logged request shows that the command's bytes arrived whole and in order.
        ASSERT_TRUE(sim.waitForStdout("RX 01 10 00 3B 00 01 02 00 04 A3 18\nOUTPUT ON\n"));
        EXPECT_TRUE(gwtest::waitFor([&] { return log.replies() == 1; }));
        EXPECT_TRUE(gwtest::waitFor([&] { return log.frames() > 3 * kTags; }));
        EXPECT_TRUE(gwtest::waitFor(everyTagAtASimulatedPosition));

        ASSERT_TRUE(port.send(cmd_stop_modbus));
        ASSERT_TRUE(sim.waitForStdout("RX 01 10 00 3B 00 01 02 00 00 A2 DB\nOUTPUT OFF\n"));
        // The log is not reset between commands, so the stop reply is the second one.
        EXPECT_TRUE(gwtest::waitFor([&] { return log.replies() == 2; }));

        // The gateway side closes and comes back: the line still works.
        port.close();
        ASSERT_TRUE(port.open(B115200));
        port.startListening(log.handler());
        // Frames from the first session are still counted; only growth beyond this number shows
        // that the reopened port delivers.
        const long before = log.frames();
        ASSERT_TRUE(port.send(cmd_continuous));
        EXPECT_TRUE(
            gwtest::waitFor([&] { return occurrences(sim.stdoutText(), "OUTPUT ON") == 2; }));
        EXPECT_TRUE(gwtest::waitFor([&] { return log.frames() > before + 2 * kTags; }));
        port.close();  // the destructor's stop command then meets a closed port
    }
    const std::string gateway_out = GetCapturedStdout();
    EXPECT_EQ(log.bad(), 0) << "frames cut wrongly out of " << log.frames();
    EXPECT_NE(gateway_out.find("串口数据更新 -> 标签ID: 3, X: "), std::string::npos);

    sim.signal(SIGTERM);
    const auto status = sim.waitExit();
    ASSERT_TRUE(status);
    // The simulator must handle SIGTERM and exit with 0; being killed by the signal would leave
    // exited false.
    EXPECT_TRUE(status->exited && status->code == 0) << sim.stderrText();
    EXPECT_EQ(sim.stderrText(), "");
}

// The second case adds noise and split writes and goes through the link; the lambda makes the case
// name the test's suffix.
INSTANTIATE_TEST_SUITE_P(
    Lines, DeviceLinkTest,
    testing::Values(SimCase{"plain", {}, false},
                    SimCase{"noise_split_link", {"--noise", "7", "--split"}, true}),
    [](const testing::TestParamInfo<SimCase>& p) { return std::string(p.param.name); });

}  // namespace
