// Lines collected and written together in one call. A burst of position
// frames makes a line each; written one by one they were most of what a
// frame cost, written as a batch they cost one system call per batch.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "log_line.h"

// Threads: any thread may add and write. A batch is written under
// lines_mutex_, so lines leave in the order they were added, whichever
// thread writes them. Lock order: lines_mutex_, then the line writer's.
class LineBatch {
  public:
    // `batch_bytes` must stay under LineWriter::kMaxLineBytes with the
    // journal's prefix on every line.
    LineBatch(LogPriority priority, std::size_t batch_bytes);

    // Adds `line` (without its line end); once the batch holds `batch_bytes`
    // or more, writes it.
    void add(std::string_view line);
    // Writes what is waiting, if anything.
    void write();

  private:
    void writeLocked();

    const LogPriority priority_;
    const std::size_t batch_bytes_;
    std::mutex lines_mutex_;
    std::string lines_;  // lines waiting, '\n' between them; guarded by lines_mutex_
};
