// Small file helpers of the platform (vexo/files.h).
#include "vexo/files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vexo/unique_fd.h"

namespace vexo {

using Fd = UniqueFd;

FileLock::FileLock(const std::string& path) {
  if (!makeDirectories(directoryOf(path), 0755)) return;
  fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd_.get() < 0) return;
  while (flock(fd_.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      // Dropping the descriptor makes held() false; a file left open but unlocked would pass for a
      // held lock.
      fd_.reset();
      return;
    }
  }
}

std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // For "/lock" the text before the slash is empty, which makeDirectories refuses, so the root is
  // named outright.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string readSmallFile(const std::string& path) {
  std::string out;
  Fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return out;
  char buffer[4096];
  ssize_t n;
  // The limit is tested before each append, so short reads can carry the result past 65536, to at
  // most 65535 + 4096 = 69631 bytes.
  while ((n = read(file.get(), buffer, sizeof buffer)) > 0 && out.size() < 65536) {
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace vexo
