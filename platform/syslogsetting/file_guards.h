// Scope guards for the settings library's descriptors and temporary files.
#pragma once

#include <unistd.h>

#include <string>

namespace vexosyslog {

// Closes a descriptor at scope end.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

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

}  // namespace vexosyslog
