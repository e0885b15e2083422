#include "position_cache.h"

#include <charconv>
#include <iostream>
#include <string>

std::array<uint16_t, kPositionSlots> x_local{};
std::array<uint16_t, kPositionSlots> y_local{};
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

std::optional<PositionUpdate> decodePositionFrame(const std::vector<uint8_t>& frame) {
    if (frame.size() < 17) return std::nullopt;
    if (frame[10] != 1) return std::nullopt;
    const uint8_t tag = frame[8];
    if (tag == 0 || tag >= kPositionSlots) return std::nullopt;
    const auto x = static_cast<uint16_t>(frame[13] << 8 | frame[14]);
    const auto y = static_cast<uint16_t>(frame[15] << 8 | frame[16]);
    return PositionUpdate{tag, x, y};
}

namespace {

// Lines of frames handled but not yet written; one per reader thread.
thread_local std::string pending_lines;

void appendNumber(std::string& out, long value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

}  // namespace

void queueSerialMessageLine(const std::vector<uint8_t>& frame) {
    const std::optional<PositionUpdate> update = decodePositionFrame(frame);
    if (!update) return;
    {
        std::lock_guard<std::mutex> lock(xy_local_mutex);
        x_local[update->tag] = update->x;
        y_local[update->tag] = update->y;
    }
    // tag_id is filled at start-up; the slot number stands in if it was not.
    const long shown = update->tag < tag_id.size() ? tag_id[update->tag] : update->tag;
    // Formatted in place: this runs for every frame of a 600 frames/s stream.
    pending_lines.append("串口数据更新 -> 标签ID: ");
    appendNumber(pending_lines, shown);
    pending_lines.append(", X: ");
    appendNumber(pending_lines, update->x);
    pending_lines.append(", Y: ");
    appendNumber(pending_lines, update->y);
    pending_lines.push_back('\n');
}

void flushSerialMessageLines() {
    if (pending_lines.empty()) return;
    std::cout.write(pending_lines.data(), static_cast<std::streamsize>(pending_lines.size()));
    std::cout.flush();
    pending_lines.clear();
}

void onSerialMessageReceived(const std::vector<uint8_t>& frame) {
    queueSerialMessageLine(frame);
    flushSerialMessageLines();
}
