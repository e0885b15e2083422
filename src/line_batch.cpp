#include "line_batch.h"

LineBatch::LineBatch(LogPriority priority, std::size_t batch_bytes)
    : priority_(priority), batch_bytes_(batch_bytes) {
    lines_.reserve(batch_bytes_ + 256);
}

void LineBatch::add(std::string_view line) {
    std::lock_guard<std::mutex> lock(lines_mutex_);
    if (!lines_.empty()) lines_.push_back('\n');
    lines_.append(line);
    if (lines_.size() >= batch_bytes_) writeLocked();
}

void LineBatch::write() {
    std::lock_guard<std::mutex> lock(lines_mutex_);
    writeLocked();
}

void LineBatch::writeLocked() {
    if (lines_.empty()) return;
    // Under the lock: a batch taken by one thread must not be overtaken by
    // the next one another thread takes.
    writeLine(priority_, lines_);
    lines_.clear();
}
