#include "position_cache.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>

#include "log_line.h"

std::array<uint16_t, kPositionSlots> x_local{};
std::array<uint16_t, kPositionSlots> y_local{};
std::array<std::optional<FrameTime>, kPositionSlots> captured_local{};
std::mutex xy_local_mutex;
std::vector<int32_t> tag_id;

void fillTagIds() {
    for (int32_t i = 0; i < static_cast<int32_t>(kPositionSlots); ++i) tag_id.push_back(i);
}

std::optional<PositionXY> readPosition(long slot) {
    if (slot < 0 || slot >= static_cast<long>(kPositionSlots)) return std::nullopt;
    const auto n = static_cast<std::size_t>(slot);
    std::lock_guard<std::mutex> lock(xy_local_mutex);
    return PositionXY{x_local[n], y_local[n]};
}

std::optional<CachedPosition> readCachedPosition(long slot) {
    if (slot < 0 || slot >= static_cast<long>(kPositionSlots)) return std::nullopt;
    const auto n = static_cast<std::size_t>(slot);
    std::lock_guard<std::mutex> lock(xy_local_mutex);
    return CachedPosition{x_local[n], y_local[n], captured_local[n]};
}

std::size_t countStaleTags(const std::vector<long>& slots,
                           std::chrono::steady_clock::time_point now,
                           std::chrono::milliseconds stale_after) {
    std::vector<long> distinct = slots;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    std::size_t stale = 0;
    for (const long slot : distinct) {
        // Slot 0 is never written, so it counts as never seen like any other.
        const std::optional<CachedPosition> cached = readCachedPosition(slot);
        const std::optional<FrameTime> captured = cached ? cached->captured : std::nullopt;
        if (frameAge(captured, now, stale_after).stale) ++stale;
    }
    return stale;
}

void storePosition(const PositionUpdate& update, const FrameTime& arrived) {
    if (update.tag == 0 || update.tag >= kPositionSlots) return;
    std::lock_guard<std::mutex> lock(xy_local_mutex);
    x_local[update.tag] = update.x;
    y_local[update.tag] = update.y;
    captured_local[update.tag] = arrived;
}

std::optional<PositionUpdate> decodePositionFrame(const std::vector<uint8_t>& frame) {
    if (frame.size() < 17) return std::nullopt;
    if (frame[10] != 1) return std::nullopt;
    const uint8_t tag = frame[8];
    if (tag == 0 || tag >= kPositionSlots) return std::nullopt;
    const auto x = static_cast<uint16_t>(frame[13] << 8 | frame[14]);
    const auto y = static_cast<uint16_t>(frame[15] << 8 | frame[16]);
    return PositionUpdate{tag, x, y};
}

std::vector<uint8_t> encodePositionFrame(uint8_t tag, uint16_t x, uint16_t y) {
    return withFrameCheck({0x01, 0x03, 14, 0, 0, 0, 0, 0, tag, 0, 1, 0, 0,
                           static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(x & 0xFF),
                           static_cast<uint8_t>(y >> 8), static_cast<uint8_t>(y & 0xFF)});
}

namespace {

// Appends "串口数据更新 -> 标签ID: <tag>, X: <x>, Y: <y>", the line of a
// position frame, to `out`. Formatted in place: the line is made for every
// frame, and building it from temporary strings cost the reader about a tenth
// of its time.
void appendPositionLine(const PositionUpdate& update, std::string& out) {
    static constexpr std::string_view kHead = "串口数据更新 -> 标签ID: ";
    // tag_id is filled at start-up; the slot number stands in if it was not.
    const long shown = update.tag < tag_id.size() ? tag_id[update.tag] : update.tag;
    const auto number = [&out](auto value) {
        char digits[24];
        out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
    };
    out.append(kHead);
    number(shown);
    out.append(", X: ");
    number(update.x);
    out.append(", Y: ");
    number(update.y);
}

}  // namespace

// The clock is read only for a position frame, and before the cache's lock,
// which is held for the copy alone.
void onSerialMessageReceived(const std::vector<uint8_t>& frame) {
    const std::optional<PositionUpdate> update = decodePositionFrame(frame);
    if (!update) return;
    storePosition(*update, frameTimeNow());
    std::string line;
    appendPositionLine(*update, line);
    writeLine(LogPriority::debug, line);
}

void onSerialMessageReceived(const std::vector<uint8_t>& frame,
                             std::chrono::steady_clock::time_point arrived) {
    std::string line;
    if (storeFrame(frame, arrived, line)) writeLine(LogPriority::debug, line);
}

bool storeFrame(const std::vector<uint8_t>& frame, std::chrono::steady_clock::time_point arrived,
                std::string& line) {
    const std::optional<PositionUpdate> update = decodePositionFrame(frame);
    if (!update) return false;
    storePosition(*update, frameTimeAt(arrived));
    line.clear();
    appendPositionLine(*update, line);
    return true;
}
