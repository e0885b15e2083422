// The position cache: the last X and Y that the positioning device reported
// for each tag (slots 1 to 20; slot 0 is never written) and when that frame
// arrived, and the handler that decodes position frames from the serial
// reader into it.
//
// Threads: the serial reader thread writes (onSerialMessageReceived); any
// thread reads a slot with readPosition or readCachedPosition. tag_id is
// filled on the main thread before the reader starts and only read
// afterwards. Lock: xy_local_mutex alone, held for copies only.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "frame_time.h"
#include "serial_port.h"

constexpr std::size_t kPositionSlots = 21;

// Slot n holds the last X (x_local) and Y (y_local) of tag n, all 0 at
// start, and when their frame arrived (captured_local; nothing until the
// first frame). Read them only through readPosition or readCachedPosition:
// xy_local_mutex makes the three of a slot one unit, so a reader never sees
// the X of one frame with the Y or the time of another.
extern std::array<uint16_t, kPositionSlots> x_local;
extern std::array<uint16_t, kPositionSlots> y_local;
extern std::array<std::optional<FrameTime>, kPositionSlots> captured_local;
extern std::mutex xy_local_mutex;

// The tag number of each slot (slot n holds n once filled); used in the log line.
extern std::vector<int32_t> tag_id;
// Appends 0, 1, ... 20 to tag_id.
void fillTagIds();

struct PositionXY {
    uint16_t x;
    uint16_t y;
};

// The pair of `slot`, read as one unit; nothing outside 0..20.
std::optional<PositionXY> readPosition(long slot);

// A slot as one unit: the pair and the arrival of the frame that set it.
struct CachedPosition {
    uint16_t x;
    uint16_t y;
    std::optional<FrameTime> captured;  // nothing: no frame for this tag yet
};

// The whole of `slot`, read as one unit; nothing outside 0..20.
std::optional<CachedPosition> readCachedPosition(long slot);

// How many of `slots` (tag numbers; each counted once however often it is
// given) are stale at `now`: never seen, outside 1..20 (the cache cannot hold
// them, so they are never seen), or with a last frame older than stale_after
// (frameAge's rule).
std::size_t countStaleTags(const std::vector<long>& slots,
                           std::chrono::steady_clock::time_point now,
                           std::chrono::milliseconds stale_after);

// A position frame's content: tag number (1..20) and its coordinates.
struct PositionUpdate {
    uint8_t tag;
    uint16_t x;
    uint16_t y;
};

// Decodes a position frame: at least 17 bytes, byte 10 equal to 1, byte 8 a tag
// number from 1 to 20, X in bytes 13-14 and Y in bytes 15-16 (high byte first).
// Anything else (the 8-byte write reply, exception replies, other tags) gives
// nothing. The CRC is not checked.
std::optional<PositionUpdate> decodePositionFrame(const std::vector<uint8_t>& frame);

// The position frame the device sends for `tag` at (x, y): a function 3
// reply with byte count 14 and its check, 19 bytes. The inverse of
// decodePositionFrame, for the simulator, benchmarks and tests.
std::vector<uint8_t> encodePositionFrame(uint8_t tag, uint16_t x, uint16_t y);

// Stores a decoded position frame's pair in its slot, with the frame's
// arrival; a tag outside 1..20 changes nothing.
void storePosition(const PositionUpdate& update, const FrameTime& arrived);

// The serial reader's handler: stores a decoded position frame in the
// cache, stamped with the clock read as it is handled (frameTimeNow), and
// logs "串口数据更新 -> 标签ID: <tag>, X: <x>, Y: <y>" on standard output (a
// debug line: the journal leaves it out by default).
void onSerialMessageReceived(const std::vector<uint8_t>& frame);
// The same for a caller that read the steady clock as the frame came: the
// frame is stamped with `arrived` (frameTimeAt), and the clock is not read again.
void onSerialMessageReceived(const std::vector<uint8_t>& frame,
                             std::chrono::steady_clock::time_point arrived);
// The same, except that the frame's line (without its line end) replaces what
// `line` held instead of being written, so that the caller can write the
// lines of many frames together; false, and `line` untouched, for a frame
// that is no position frame.
bool storeFrame(const std::vector<uint8_t>& frame, std::chrono::steady_clock::time_point arrived,
                std::string& line);
