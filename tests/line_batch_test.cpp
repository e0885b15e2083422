#include "line_batch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// What is written after each step: lines wait until the batch is full or
// someone writes it, and then leave together, in the order they came.
TEST(LineBatchTest, LinesLeaveWhenTheBatchIsFullOrWritten) {
    struct Step {
        const char* add;  // nullptr: write()
        const char* out;  // what the step writes
    };
    const std::vector<Step> steps = {
        {"first", ""},
        {"second", ""},
        {nullptr, "first\nsecond\n"},
        {nullptr, ""},                                       // nothing waiting, nothing written
        {"01234567890123456789", "01234567890123456789\n"},  // fills the 20 bytes by itself
        {"a", ""},
        {"bcdefghijklmnopq", ""},  // "a\nbcdefghijklmnopq" is 18 bytes
        {"r", "a\nbcdefghijklmnopq\nr\n"},
    };
    LineBatch batch(LogPriority::info, 20);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        CaptureStdout();
        if (steps[i].add != nullptr)
            batch.add(steps[i].add);
        else
            batch.write();
        EXPECT_EQ(GetCapturedStdout(), steps[i].out) << "step " << i;
    }
}

// The reader thread adds while the main thread writes: every line comes out
// once and in order, whichever thread took the batch.
TEST(LineBatchTest, TwoThreadsKeepTheOrder) {
    constexpr int kLines = 20000;
    LineBatch batch(LogPriority::info, 3000);
    std::string expected;
    for (int i = 0; i < kLines; ++i) expected += "line " + std::to_string(i) + "\n";

    CaptureStdout();
    std::atomic<bool> done{false};
    std::thread writer([&] {
        while (!done) batch.write();
    });
    for (int i = 0; i < kLines; ++i) batch.add("line " + std::to_string(i));
    done = true;
    writer.join();
    batch.write();
    EXPECT_TRUE(GetCapturedStdout() == expected);
}

}  // namespace
