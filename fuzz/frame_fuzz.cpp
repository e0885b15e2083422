// Fuzz target: the frame cutter and the position decoder over an arbitrary
// byte stream delivered in arbitrary pieces.
//
// Input: byte 0 seeds the piece sizes (1 to 64 bytes, from a small linear
// congruential sequence); the rest is the stream. Checked for every input:
//  - every frame handed out has the length its head gives;
//  - cutting does not depend on how the stream is split: the frames equal
//    those of the whole stream fed at once;
//  - no byte is lost or made up: frame bytes + dropped + buffered = input;
//  - fewer than kMaxFrameBytes bytes stay buffered after each piece;
//  - the cache is written only for tags 1 to 20, with the frame's X and Y.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <streambuf>
#include <vector>

#include "position_cache.h"
#include "serial_port.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::cerr << "frame fuzz invariant broken: " << what << std::endl;
    std::abort();
}

// Swallows the cache's log line, one per decoded frame.
class NullBuffer : public std::streambuf {
  protected:
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

using Frames = std::vector<std::vector<uint8_t>>;

Frames cutWhole(const uint8_t* data, std::size_t size) {
    FrameAssembler assembler;
    Frames frames;
    assembler.feed(data, size, [&](const std::vector<uint8_t>& f) { frames.push_back(f); });
    return frames;
}

void checkDecoded(const std::vector<uint8_t>& frame) {
    const auto update = decodePositionFrame(frame);
    onSerialMessageReceived(frame);
    const auto slot0 = readPosition(0);
    if (!slot0 || slot0->x != 0 || slot0->y != 0) fail("slot 0 written");
    if (!update) return;
    if (update->tag < 1 || update->tag > 20) fail("tag outside 1..20 decoded");
    if (frame.size() < 17 || frame[10] != 1 || frame[8] != update->tag)
        fail("decoded a frame that is not one");
    const auto cached = readPosition(update->tag);
    if (!cached || cached->x != (frame[13] << 8 | frame[14]) ||
        cached->y != (frame[15] << 8 | frame[16]))
        fail("cache does not hold the frame's position");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // Never destroyed: std::cout is flushed at exit, after function statics go.
    static const bool quiet = (std::cout.rdbuf(new NullBuffer), true);
    (void)quiet;
    if (size == 0) return 0;
    uint32_t seed = data[0];
    const uint8_t* stream = data + 1;
    const std::size_t length = size - 1;

    FrameAssembler assembler;
    Frames frames;
    std::size_t frame_bytes = 0;
    const auto handler = [&](const std::vector<uint8_t>& frame) {
        const std::size_t expected = expectedFrameLength(frame.data(), frame.size());
        if (expected == 0 || expected != frame.size()) fail("frame length differs from its head");
        if (expected != parseMessageLength(frame)) fail("the two length rules disagree");
        frame_bytes += frame.size();
        frames.push_back(frame);
        checkDecoded(frame);
    };
    for (std::size_t at = 0; at < length;) {
        seed = seed * 1103515245u + 12345u;
        std::size_t piece = 1 + (seed >> 16) % 64;
        if (piece > length - at) piece = length - at;
        assembler.feed(stream + at, piece, handler);
        at += piece;
        if (assembler.buffered() >= FrameAssembler::kMaxFrameBytes) fail("buffer not bounded");
    }
    if (frame_bytes + assembler.droppedBytes() + assembler.buffered() != length)
        fail("bytes lost or made up");
    if (frames != cutWhole(stream, length)) fail("frames depend on how the stream was split");
    return 0;
}
