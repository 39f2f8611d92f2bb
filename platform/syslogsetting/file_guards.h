// Scope guards for the settings library's descriptors and temporary files.
#pragma once

#include <unistd.h>

#include <string>

#include "vexo/unique_fd.h"

namespace vexosyslog {

using Fd = vexo::UniqueFd;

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
