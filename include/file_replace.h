// Replacing a small file whole, so that a reader (the gateway at its next
// start, a metrics collector) sees either the old content or the new, never
// a part: the new content goes to a temporary file in the same directory,
// which is then renamed over the old one.
//
// Threads: pure functions over the file system; any thread may call them, but
// two calls for the same path must not overlap (they share the temporary
// file).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gateway {

enum class Durability {
    // Rename only: readers never see a part, but after a power loss the
    // file may be the old one, or empty on some file systems. For content
    // written again soon anyway (metrics).
    renamed,
    // fsync of the temporary file before the rename and of the directory
    // after it: once the call returns, the new content survives a power loss.
    synced,
};

// The temporary file beside `path`: same directory, "." + name + ".tmp", so
// that it is hidden and never matches a reader's pattern such as "*.prom".
std::string temporaryPathFor(const std::string& path);

// Replaces the file at `path` with `content`. Nothing when done; otherwise
// the step that failed and the system's reason, e.g. "rename /d/.f.tmp ->
// /d/f: Is a directory", and the temporary file is removed. New files get
// mode 0644 (less the umask).
std::optional<std::string> replaceFile(const std::string& path, std::string_view content,
                                       Durability durability);

}  // namespace gateway
