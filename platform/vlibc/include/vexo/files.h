// Small file helpers of the platform: a path's directory, a directory with its parents, a
// small file read whole, and a temporary file removed unless it was kept.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>

namespace vexo {

// The directory part of `path`: "." without a slash, "/" for a file in the root.
std::string directoryOf(const std::string& path);
// Creates `dir` (with `mode`) and its missing parents (0755); an existing directory is
// success. The umask applies.
bool makeDirectories(const std::string& dir, mode_t mode);
// The file's content, at most about 64 KiB; empty when it cannot be read.
std::string readSmallFile(const std::string& path);
// Writes all `size` bytes to `fd`, resuming after signals and short writes. False with errno
// set when a write fails.
bool writeAll(int fd, const void* data, size_t size);
inline bool writeAll(int fd, const std::string& data) {
  return writeAll(fd, data.data(), data.size());
}

// Removes a file at scope end unless it was kept (renamed into place).
struct RemoveOnExit {
  std::string path;
  bool keep = false;
  RemoveOnExit() = default;
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  ~RemoveOnExit() {
    if (!path.empty() && !keep) unlink(path.c_str());
  }
};

}  // namespace vexo
