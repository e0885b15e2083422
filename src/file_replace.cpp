/*
 * Replaces a file in one step: the content goes to a temporary file beside the target, and rename
 * then puts it in place, so a reader finds the old content or the new, not a mixture. Failures
 * come back as text, success as nullopt. With Durability::synced the file is flushed before the
 * rename and its directory after it, so that the new name is on disk too.
 */
#include "file_replace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace gateway {

namespace {

// "what path: reason" for the errno of the failed call.
std::string failure(const std::string& what, int error) {
    return what + ": " + std::error_code(error, std::generic_category()).message();
}

std::string directoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // For "/a" the substr below would give an empty path instead of the root.
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::optional<std::string> writeAll(int fd, std::string_view content, const std::string& path) {
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return failure("write " + path, errno);
        }
        // write may take only part of the data: if it takes 4 of 10 bytes, the next round sends
        // the remaining 6.
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

std::optional<std::string> syncDirectory(const std::string& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failure("open " + directory, errno);
    std::optional<std::string> problem;
    if (::fsync(fd) != 0) problem = failure("fsync " + directory, errno);
    ::close(fd);
    return problem;
}

}  // namespace

// Stays in the target's directory because rename cannot cross file systems: "run/m.txt" gives
// "run/.m.txt.tmp". The name is fixed, so two writers of one path must not run at once.
std::string temporaryPathFor(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string prefix = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    return prefix + "." + name + ".tmp";
}

std::optional<std::string> replaceFile(const std::string& path, std::string_view content,
                                       Durability durability) {
    const std::string temporary = temporaryPathFor(path);
    // O_TRUNC: a temporary file left by a process killed mid-write is reused.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return failure("open " + temporary, errno);
    std::optional<std::string> problem = writeAll(fd, content, temporary);
    if (!problem && durability == Durability::synced && ::fsync(fd) != 0)
        problem = failure("fsync " + temporary, errno);
    // close reports a delayed write error on some file systems (NFS).
    if (::close(fd) != 0 && !problem) problem = failure("close " + temporary, errno);
    if (!problem && ::rename(temporary.c_str(), path.c_str()) != 0)
        problem = failure("rename " + temporary + " -> " + path, errno);
    if (problem) {
        ::unlink(temporary.c_str());
        return problem;
    }
    // A failure here is returned although the new content is already in place.
    if (durability == Durability::synced) return syncDirectory(directoryOf(path));
    return std::nullopt;
}

}  // namespace gateway
