/*
 * Feeds hand-made serial frames and ready positions to the position cache, then reads the slots
 * back to check values, times, log lines and stale counts. The cache and tag_id outlive a single
 * test, so what one test stores is still there for the next. The tests therefore compare snapshots
 * taken around a step, or first store what they rely on. Two of them also count on slot 0 never
 * having received a frame. The last two run a writer and a reader on separate threads to look for
 * mixed frames.
 */
#include "position_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using Steady = std::chrono::steady_clock;
using System = std::chrono::system_clock;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// A slot as the tests compare it: X, Y, and the frame's steady time in ns
// (-1: no frame yet) and its wall time in ms.
struct Slot {
    uint16_t x, y;
    int64_t steady_ns, wall_ms;
    bool operator==(const Slot& o) const {
        return x == o.x && y == o.y && steady_ns == o.steady_ns && wall_ms == o.wall_ms;
    }
};

FrameTime timeAt(int64_t steady_ns, int64_t wall_ms) {
    return FrameTime{Steady::time_point(nanoseconds(steady_ns)),
                     System::time_point(milliseconds(wall_ms))};
}

// A 19-byte function 3 reply carrying `tag` at offset 8, the 1 at offset 10,
// X at 13-14 and Y at 15-16; `size` cuts or pads it, `marker` replaces the 1.
Bytes frame(uint8_t tag, uint8_t x_hi, uint8_t x_lo, uint8_t y_hi, uint8_t y_lo,
            std::size_t size = 19, uint8_t marker = 1) {
    // The 14 counts the data bytes: 19 less address, function, count and two check bytes.
    // Coordinates go high byte first, so x_hi 0x01 with x_lo 0x2C is 300.
    Bytes f = {0x01,   0x03, 14, 0,    0,    0,    0,    0,    tag, 0,
               marker, 0,    0,  x_hi, x_lo, y_hi, y_lo, 0x12, 0x34};  // the check is not looked at
    // A size of 17 cuts just the two check bytes, 16 also the low byte of Y, and 40 appends 21
    // filler bytes.
    f.resize(size, 0xEE);
    return f;
}

class PositionCacheTest : public testing::Test {
  protected:
    // GoogleTest calls this once before the suite's first test. The check keeps a repeated run in
    // the same process from filling the ids a second time.
    static void SetUpTestSuite() {
        if (tag_id.empty()) fillTagIds();
    }
    // Runs the handler and returns what it logged.
    static std::string handle(const Bytes& f) {
        // GoogleTest allows one stdout capture at a time, so a test that holds a capture open
        // calls the handler directly instead of through here.
        CaptureStdout();
        onSerialMessageReceived(f);
        return GetCapturedStdout();
    }
    // One read of the slot.
    static Slot slot(long n) {
        // Position and time come from one returned value, not from two reads, so the concurrent
        // test can judge them as a pair. The result is dereferenced unchecked: n must lie within
        // 0..20.
        const CachedPosition c = *readCachedPosition(n);
        if (!c.captured) return Slot{c.x, c.y, -1, 0};
        return Slot{c.x, c.y, nanoseconds(c.captured->steady.time_since_epoch()).count(),
                    std::chrono::floor<milliseconds>(c.captured->wall.time_since_epoch()).count()};
    }
    // Reads slots 0 to 20 and checks on the way that both read functions agree. They are separate
    // reads, so no writer may run meanwhile: a frame stored between them would fail the
    // comparison.
    static std::vector<Slot> snapshot() {
        std::vector<Slot> all;
        for (long s = 0; s < 21; ++s) {
            all.push_back(slot(s));
            const PositionXY p = *readPosition(s);
            EXPECT_EQ(p.x, all.back().x) << "slot " << s;
            EXPECT_EQ(p.y, all.back().y) << "slot " << s;
        }
        return all;
    }
};

TEST_F(PositionCacheTest, FillTagIdsNumbersTheSlots) {
    ASSERT_EQ(tag_id.size(), 21u);
    for (int32_t i = 0; i < 21; ++i) EXPECT_EQ(tag_id[static_cast<std::size_t>(i)], i);
}

// The cases run in order on the same cache: the last one overwrites the 300 and 200 that the first
// left in slot 5. The byte pair 0x80 0x00 must come out as 32768, so coordinates are unsigned.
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
        const auto before = snapshot();
        // The handler stamps the frame itself here, so its exact time is unknown; clock readings
        // just before and after the call bound it.
        const int64_t steady_before = nanoseconds(Steady::now().time_since_epoch()).count();
        EXPECT_EQ(handle(c.frame), c.line) << c.name;
        const int64_t steady_after = nanoseconds(Steady::now().time_since_epoch()).count();
        auto after = snapshot();
        const Slot changed = after[static_cast<std::size_t>(c.slot)];
        EXPECT_EQ(changed.x, c.x) << c.name;
        EXPECT_EQ(changed.y, c.y) << c.name;
        EXPECT_GE(changed.steady_ns, steady_before) << c.name << ": stamped as it was handled";
        EXPECT_LE(changed.steady_ns, steady_after) << c.name << ": stamped as it was handled";
        // Putting the old slot back leaves any remaining difference to the other 20 slots.
        after[static_cast<std::size_t>(c.slot)] = before[static_cast<std::size_t>(c.slot)];
        EXPECT_EQ(after, before) << c.name << ": only the frame's slot changes";
    }
}

// The reader thread's caller may hand the steady time it read as the frame
// came: the slot keeps exactly that, and a frame that is no position frame
// leaves every slot as it was.
TEST_F(PositionCacheTest, FrameHandedWithItsArrivalKeepsThatTime) {
    // A fixed time far from a plain default; had the handler read the clock instead, the last
    // check would see another value.
    const auto arrived = Steady::time_point(std::chrono::hours(1000));
    CaptureStdout();
    onSerialMessageReceived(frame(4, 0x00, 0x05, 0x00, 0x06), arrived);
    const auto before = snapshot();
    // One byte too short for Y and one second later: neither the position nor the time of slot 4
    // may move, and the log keeps just the first frame's line.
    onSerialMessageReceived(frame(4, 0, 9, 0, 9, 16), arrived + std::chrono::seconds(1));
    EXPECT_EQ(GetCapturedStdout(), "串口数据更新 -> 标签ID: 4, X: 5, Y: 6\n");
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(slot(4).steady_ns, nanoseconds(arrived.time_since_epoch()).count());
}

// The 19-byte cases each break one condition, and their 9, 9 would show up in a snapshot if
// stored. Tag 0 is refused although slot 0 can be read.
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
    // -1 and 21 are the nearest numbers outside the valid range 0..20 on either side.
    for (long slot : {-1L, 21L, 1000L}) {
        EXPECT_FALSE(readPosition(slot)) << slot;
        EXPECT_FALSE(readCachedPosition(slot)) << slot;
    }
    EXPECT_TRUE(readPosition(0));
    EXPECT_TRUE(readPosition(20));
    EXPECT_FALSE(readCachedPosition(0)->captured) << "slot 0 is never written";
}

TEST_F(PositionCacheTest, StoreKeepsTheGivenTimeAndOnlyTagsOfTheSlots) {
    storePosition({9, 11, 12}, timeAt(5'000'000, 1'700'000'000'000));
    EXPECT_EQ(slot(9), (Slot{11, 12, 5'000'000, 1'700'000'000'000}));
    storePosition({9, 13, 14}, timeAt(6'000'000, 1'700'000'000'001));
    EXPECT_EQ(slot(9), (Slot{13, 14, 6'000'000, 1'700'000'000'001}))
        << "a later frame replaces all";
    const auto before = snapshot();
    // 0 and 21 border the accepted tags, and 255 is the largest value the type holds.
    for (const uint8_t tag : {uint8_t{0}, uint8_t{21}, uint8_t{255}})
        storePosition({tag, 1, 1}, timeAt(1, 1));
    EXPECT_EQ(snapshot(), before) << "tags outside 1..20 change nothing";
}

// A tag is stale when its age exceeds the limit, not when it equals it. With ages of 4000, 3000
// and 1500 ms, a limit of 3000 gives one stale tag, 1499 gives three and 4000 none.
TEST_F(PositionCacheTest, CountStaleTagsAmongAGivenSet) {
    constexpr int64_t kMs = 1'000'000;
    storePosition({1, 0, 0}, timeAt(0, 1));           // 4000 ms old at now
    storePosition({2, 0, 0}, timeAt(1000 * kMs, 1));  // 3000 ms: exactly the limit
    storePosition({3, 0, 0}, timeAt(2500 * kMs, 1));  // 1500 ms
    // The current time is handed in, so the ages are exact and the test needs no waiting.
    const auto now = Steady::time_point(milliseconds(4000));
    struct Case {
        const char* name;
        std::vector<long> slots;
        int64_t stale_after_ms;
        std::size_t stale;
    } cases[] = {
        {"none bound", {}, 3000, 0},
        {"old one", {1}, 3000, 1},
        {"at the limit and fresh", {2, 3}, 3000, 0},
        {"all three", {1, 2, 3}, 3000, 1},
        {"a tighter limit", {1, 2, 3}, 1499, 3},
        {"a looser limit", {1, 2, 3}, 4000, 0},
        {"each tag counted once", {1, 1, 1, 3, 3}, 3000, 1},
        {"never seen and outside the cache", {0, -1, 21, 1000}, 3000, 4},
        {"never seen is stale under any limit", {0, 3}, 1'000'000, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(countStaleTags(c.slots, now, milliseconds(c.stale_after_ms)), c.stale) << c.name;
    }
}

// The writer always stores X == Y; a reader that ever sees them differ has
// read the X of one frame with the Y of another.
TEST_F(PositionCacheTest, PairIsNeverTornUnderAConcurrentReader) {
    std::atomic<bool> done{false};
    std::atomic<long> torn{0};
    std::atomic<long> reads{0};
    // Before the first frame the slot holds an equal pair as well, so the reader may start ahead
    // of the writer.
    std::thread reader([&] {
        while (!done) {
            const PositionXY p = *readPosition(7);
            if (p.x != p.y) ++torn;
            ++reads;
        }
    });
    // Keeps the log lines of 20000 frames out of the test output; the captured text is thrown
    // away.
    CaptureStdout();
    for (int i = 0; i < 20000; ++i) {
        // The step changes both bytes from one frame to the next, so a mixed pair shows: after 0
        // comes 7919, which is 0x1EEF. The cast wraps at 65536, as when i is 9 and 71271 becomes
        // 5735.
        const auto v = static_cast<uint16_t>(i * 7919);
        onSerialMessageReceived(frame(7, static_cast<uint8_t>(v >> 8),
                                      static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>(v >> 8),
                                      static_cast<uint8_t>(v & 0xFF)));
    }
    done = true;
    reader.join();
    GetCapturedStdout();
    EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
    // Without a single read, a torn count of zero would prove nothing.
    EXPECT_GT(reads.load(), 0);
}

// The writer stores X == Y with times made from X; a reader that ever sees
// them disagree has read parts of two frames.
TEST_F(PositionCacheTest, PositionAndTimeAreNeverTornUnderAConcurrentWriter) {
    // Both times can be recomputed from X alone: 7919 gives 7919001 ns and 1007919 ms.
    const auto time_of = [](uint16_t v) {
        return timeAt(int64_t{v} * 1000 + 1, int64_t{v} + 1'000'000);
    };
    // The slot needs a matching time before reading starts; an unwritten one reads back as -1 and
    // 0 and would count as torn.
    storePosition({8, 0, 0}, time_of(0));
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 1; i <= 50000; ++i) {
            const auto v = static_cast<uint16_t>(i * 7919);
            storePosition({8, v, v}, time_of(v));
        }
        done = true;
    });
    long torn = 0;
    long reads = 0;
    while (!done) {
        const Slot s = slot(8);
        // Y is expected to equal X, so this one comparison covers position and both times.
        const Slot expected{s.x, s.x, int64_t{s.x} * 1000 + 1, int64_t{s.x} + 1'000'000};
        if (!(s == expected)) ++torn;
        ++reads;
    }
    writer.join();
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
}

}  // namespace
