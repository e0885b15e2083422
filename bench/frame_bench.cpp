// Frame cutting plus position decoding on one core, against the line rate:
// 115200 bit/s at 8N1 is 11520 bytes/s, about 606 position frames of 19 bytes.
//
//   build/<dir>/frame_bench
//
// Counters: frames_per_s, x_line_rate (frames_per_s / 606) and
// allocs_per_frame (operator new calls inside the timed loop per frame: 0
// for cutting and decoding, 2 with the handler's log line, its text).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <new>
#include <vector>

#include "position_cache.h"
#include "serial_port.h"

namespace {
std::atomic<long> g_allocations{0};
}

// Counting replacements of the global allocation functions (malloc/free
// underneath, which GCC's pairing check cannot see through).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    ++g_allocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

constexpr double kLineFramesPerSecond = 115200.0 / 10.0 / 19.0;

// 50 rounds of 20 tags, as the device sends them, in one byte stream.
std::vector<uint8_t> deviceStream() {
    std::vector<uint8_t> stream;
    for (int k = 0; k < 50; ++k) {
        for (int n = 1; n <= 20; ++n) {
            const auto x = static_cast<uint16_t>((25 * n + 2 * k) % 500);
            const auto y = static_cast<uint16_t>((20 * n + 3 * k) % 500);
            const std::vector<uint8_t> f = encodePositionFrame(static_cast<uint8_t>(n), x, y);
            stream.insert(stream.end(), f.begin(), f.end());
        }
    }
    return stream;
}
constexpr long kFramesPerStream = 50 * 20;

// Feeds the stream in 256-byte reads, as the reader thread does.
template <typename Handler>
void runStream(benchmark::State& state, Handler handler) {
    const std::vector<uint8_t> stream = deviceStream();
    FrameAssembler assembler;
    for (int warm = 0; warm < 2; ++warm) {
        for (std::size_t at = 0; at < stream.size(); at += 256) {
            assembler.feed(stream.data() + at, std::min<std::size_t>(256, stream.size() - at),
                           handler);
        }
    }
    const long allocations_before = g_allocations;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (std::size_t at = 0; at < stream.size(); at += 256) {
            assembler.feed(stream.data() + at, std::min<std::size_t>(256, stream.size() - at),
                           handler);
        }
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    const long allocations = g_allocations - allocations_before;
    const double frames = static_cast<double>(state.iterations() * kFramesPerStream);
    state.SetItemsProcessed(static_cast<int64_t>(frames));
    state.counters["frames_per_s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    state.counters["x_line_rate"] = frames / elapsed.count() / kLineFramesPerSecond;
    state.counters["allocs_per_frame"] = static_cast<double>(allocations) / frames;
}

// Cutting and decoding only.
void BM_CutAndDecode(benchmark::State& state) {
    long sum = 0;
    runStream(state, [&sum](const std::vector<uint8_t>& frame) {
        if (const auto update = decodePositionFrame(frame)) sum += update->x + update->y;
    });
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_CutAndDecode);

// The gateway's whole handler: cutting, decoding, the cache update (the
// frame's time from one steady-clock read) under its lock and the log line
// through the line writer, with standard output on /dev/null (so the number
// holds the write call but leaves out the terminal or journal behind it).
void BM_CutDecodeStoreLog(benchmark::State& state) {
    if (tag_id.empty()) fillTagIds();
    std::cout.flush();
    const int saved = ::dup(STDOUT_FILENO);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null_fd, STDOUT_FILENO);
    runStream(state, [](const std::vector<uint8_t>& frame) { onSerialMessageReceived(frame); });
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(null_fd);
}
BENCHMARK(BM_CutDecodeStoreLog);

}  // namespace

BENCHMARK_MAIN();
