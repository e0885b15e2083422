#include "position_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// A 19-byte function 3 reply carrying `tag` at offset 8, the 1 at offset 10,
// X at 13-14 and Y at 15-16; `size` cuts or pads it, `marker` replaces the 1.
Bytes frame(uint8_t tag, uint8_t x_hi, uint8_t x_lo, uint8_t y_hi, uint8_t y_lo,
            std::size_t size = 19, uint8_t marker = 1) {
    Bytes f = {0x01,   0x03, 14, 0,    0,    0,    0,    0,    tag, 0,
               marker, 0,    0,  x_hi, x_lo, y_hi, y_lo, 0x12, 0x34};  // the check is not looked at
    f.resize(size, 0xEE);
    return f;
}

class PositionCacheTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (tag_id.empty()) fillTagIds();
    }
    // Runs the handler and returns what it logged.
    static std::string handle(const Bytes& f) {
        CaptureStdout();
        onSerialMessageReceived(f);
        return GetCapturedStdout();
    }
    static std::vector<std::pair<uint16_t, uint16_t>> snapshot() {
        std::vector<std::pair<uint16_t, uint16_t>> all;
        for (long s = 0; s < 21; ++s) {
            const PositionXY p = *readPosition(s);
            all.emplace_back(p.x, p.y);
        }
        return all;
    }
};

TEST_F(PositionCacheTest, FillTagIdsNumbersTheSlots) {
    ASSERT_EQ(tag_id.size(), 21u);
    for (int32_t i = 0; i < 21; ++i) EXPECT_EQ(tag_id[static_cast<std::size_t>(i)], i);
}

TEST_F(PositionCacheTest, PositionFramesUpdateTheirSlotAndLog) {
    struct Case {
        const char* name;
        Bytes frame;
        long slot;
        uint16_t x, y;
        const char* line;
    } cases[] = {
        {"tag 5", frame(5, 0x01, 0x2C, 0x00, 0xC8), 5, 300, 200,
         "串口数据更新 -> 标签ID: 5, X: 300, Y: 200\n"},
        {"17 bytes are enough", frame(6, 0x00, 0x07, 0x00, 0x08, 17), 6, 7, 8,
         "串口数据更新 -> 标签ID: 6, X: 7, Y: 8\n"},
        {"tag 20, largest values", frame(20, 0xFF, 0xFF, 0xFF, 0xFF), 20, 65535, 65535,
         "串口数据更新 -> 标签ID: 20, X: 65535, Y: 65535\n"},
        {"tag 1, longer frame", frame(1, 0x80, 0x00, 0x00, 0x01, 40), 1, 32768, 1,
         "串口数据更新 -> 标签ID: 1, X: 32768, Y: 1\n"},
        {"later frame replaces both", frame(5, 0x00, 0x01, 0x00, 0x02), 5, 1, 2,
         "串口数据更新 -> 标签ID: 5, X: 1, Y: 2\n"},
    };
    for (const Case& c : cases) {
        auto expected = snapshot();
        expected[static_cast<std::size_t>(c.slot)] = {c.x, c.y};
        EXPECT_EQ(handle(c.frame), c.line) << c.name;
        EXPECT_EQ(snapshot(), expected) << c.name << ": only the frame's slot changes";
    }
}

TEST_F(PositionCacheTest, OtherFramesChangeNothingAndLogNothing) {
    struct Case {
        const char* name;
        Bytes frame;
    } cases[] = {
        {"16 bytes", frame(3, 0, 9, 0, 9, 16)},
        {"marker 0", frame(3, 0, 9, 0, 9, 19, 0)},
        {"marker 2", frame(3, 0, 9, 0, 9, 19, 2)},
        {"tag 0", frame(0, 0, 9, 0, 9)},
        {"tag 21", frame(21, 0, 9, 0, 9)},
        {"tag 255", frame(255, 0, 9, 0, 9)},
        {"write reply", {0x01, 0x10, 0x00, 0x3B, 0x00, 0x01, 0x31, 0xC6}},
        {"exception reply", {0x01, 0x83, 0x02, 0xC0, 0xF1}},
        {"empty", {}},
    };
    for (const Case& c : cases) {
        const auto before = snapshot();
        EXPECT_FALSE(decodePositionFrame(c.frame)) << c.name;
        EXPECT_EQ(handle(c.frame), "") << c.name;
        EXPECT_EQ(snapshot(), before) << c.name;
    }
}

TEST_F(PositionCacheTest, ReadPositionOutsideTheSlots) {
    for (long slot : {-1L, 21L, 1000L}) EXPECT_FALSE(readPosition(slot)) << slot;
    EXPECT_TRUE(readPosition(0));
    EXPECT_TRUE(readPosition(20));
}

// The writer always stores X == Y; a reader that ever sees them differ has
// read the X of one frame with the Y of another.
TEST_F(PositionCacheTest, PairIsNeverTornUnderAConcurrentReader) {
    std::atomic<bool> done{false};
    std::atomic<long> torn{0};
    std::atomic<long> reads{0};
    std::thread reader([&] {
        while (!done) {
            const PositionXY p = *readPosition(7);
            if (p.x != p.y) ++torn;
            ++reads;
        }
    });
    CaptureStdout();
    for (int i = 0; i < 20000; ++i) {
        const auto v = static_cast<uint16_t>(i * 7919);
        onSerialMessageReceived(frame(7, static_cast<uint8_t>(v >> 8),
                                      static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>(v >> 8),
                                      static_cast<uint8_t>(v & 0xFF)));
    }
    done = true;
    reader.join();
    GetCapturedStdout();
    EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
    EXPECT_GT(reads.load(), 0);
}

}  // namespace
