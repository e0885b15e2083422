#include "line_rate_limiter.h"

bool LineRateLimiter::admit(LogPriority priority, std::string_view kind,
                            std::chrono::steady_clock::time_point now) {
    std::lock_guard<std::mutex> lock(kinds_mutex_);
    Kind* k = nullptr;
    for (Kind& candidate : kinds_)
        if (candidate.head == kind) k = &candidate;
    if (k == nullptr) {
        kinds_.push_back(Kind{std::string(kind), priority, now, 0, 0});
        k = &kinds_.back();
    }
    if (now - k->window_start >= kWindow) {
        if (k->held > 0) ready_.push_back(summaryOf(*k));
        k->window_start = now;
        k->written = 0;
    }
    const bool write = k->written < kLinesPerWindow;
    if (write) {
        ++k->written;
    } else {
        ++k->held;
    }
    holding_ = !ready_.empty() || k->held > 0 || holding_;
    return write;
}

std::vector<LineRateLimiter::Summary> LineRateLimiter::due(
    std::chrono::steady_clock::time_point now) {
    std::lock_guard<std::mutex> lock(kinds_mutex_);
    std::vector<Summary> out = std::move(ready_);
    ready_.clear();
    bool still = false;
    for (Kind& k : kinds_) {
        if (k.held > 0 && now - k.window_start >= kWindow) out.push_back(summaryOf(k));
        still = still || k.held > 0;
    }
    holding_ = still;
    return out;
}

std::vector<LineRateLimiter::Summary> LineRateLimiter::all() {
    std::lock_guard<std::mutex> lock(kinds_mutex_);
    std::vector<Summary> out = std::move(ready_);
    ready_.clear();
    for (Kind& k : kinds_)
        if (k.held > 0) out.push_back(summaryOf(k));
    holding_ = false;
    return out;
}

LineRateLimiter::Summary LineRateLimiter::summaryOf(Kind& kind) {
    Summary s{kind.priority, "日志限流：过去1秒内另有 " + std::to_string(kind.held) +
                                 " 行同类日志未写出: " + kind.head};
    kind.held = 0;
    return s;
}
