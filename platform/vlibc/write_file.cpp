// The one atomic writer of the platform and the one walk over a directory's leftovers
// (vexo/files.h): a temporary file beside the path, renamed over it, as durable as asked.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "vexo/files.h"
#include "vexo/unique_fd.h"

namespace vexo {

namespace {

constexpr const char kTemporaryMark[] = ".tmp.";

bool writeAllWith(ssize_t (*writeCall)(int, const void*, size_t), int fd, const void* data,
                  size_t size) {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = writeCall(fd, next, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;  // a write that takes nothing would loop for ever
      return false;
    }
    next += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

WriteResult failedAt(WriteStep step) {
  WriteResult result;
  result.failed = step;
  result.error = errno;
  return result;
}

// The temporary's mode, owner and bytes, on disk when asked, and closed.
bool fillTemporary(const FileCalls& calls, UniqueFd* file, const std::string& path,
                   std::string_view bytes, mode_t mode, unsigned flags) {
  struct stat old;
  // Only root may give the file back to its owner; anyone else's file is theirs already. The
  // owner goes first: giving it clears the set-user and set-group bits of the mode.
  if ((flags & kWriteKeepOwner) != 0 && ::stat(path.c_str(), &old) == 0 &&
      calls.fchown(file->get(), old.st_uid, old.st_gid) != 0 && errno != EPERM) {
    return false;
  }
  if (calls.fchmod(file->get(), mode) != 0) return false;
  if (!writeAllWith(calls.write, file->get(), bytes.data(), bytes.size())) return false;
  if ((flags & kWriteSyncFile) != 0 && calls.fsync(file->get()) != 0) return false;
  return calls.close(file->release()) == 0;
}

}  // namespace

const FileCalls& systemFileCalls() {
  static const FileCalls kCalls = {::mkostemp, ::fchmod, ::fchown, ::write,
                                   ::fsync,    ::close,  ::rename};
  return kCalls;
}

bool writeAll(int fd, const void* data, size_t size) {
  return writeAllWith(::write, fd, data, size);
}

WriteResult writeFileAtomic(const std::string& path, std::string_view bytes, mode_t mode,
                            unsigned flags, const FileCalls& calls) {
  const std::string dir = directoryOf(path);
  if ((flags & kWriteMakeDirectory) != 0 && !makeDirectories(dir, 0755)) {
    return failedAt(WriteStep::kDirectory);
  }
  RemoveOnExit temporary;
  // The writer's pid names its temporaries: one whose writer is gone can be told apart.
  std::string pattern = path + kTemporaryMark + std::to_string(getpid()) + ".XXXXXX";
  UniqueFd file(calls.mkostemp(&pattern[0], O_CLOEXEC));
  if (file.get() < 0) return failedAt(WriteStep::kTemporary);
  temporary.path = pattern;
  if (!fillTemporary(calls, &file, path, bytes, mode, flags)) {
    WriteResult result = failedAt(WriteStep::kWrite);
    file.reset();
    errno = result.error;
    return result;
  }
  if (calls.rename(temporary.path.c_str(), path.c_str()) != 0) {
    return failedAt(WriteStep::kRename);
  }
  temporary.keep = true;
  if ((flags & kWriteSyncDirectory) != 0) {
    UniqueFd directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0 || calls.fsync(directory.get()) != 0) {
      return failedAt(WriteStep::kSyncDirectory);
    }
  }
  return WriteResult();
}

bool isDeadWritersTemporary(const char* name) {
  const char* mark = strstr(name, kTemporaryMark);
  if (mark == nullptr) return false;
  const char* digits = mark + strlen(kTemporaryMark);
  if (*digits < '0' || *digits > '9') return false;
  char* end = nullptr;
  const long pid = strtol(digits, &end, 10);
  if ((*end != '\0' && *end != '.') || pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

std::vector<std::string> removeEntries(
    const std::string& dir, const std::function<bool(int dirFd, const char* name)>& remove) {
  std::vector<std::string> removed;
  std::unique_ptr<DIR, int (*)(DIR*)> entries(::opendir(dir.c_str()), ::closedir);
  if (!entries) return removed;
  const int dirFd = ::dirfd(entries.get());
  while (const dirent* e = ::readdir(entries.get())) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (remove(dirFd, e->d_name) && ::unlinkat(dirFd, e->d_name, 0) == 0) {
      removed.emplace_back(e->d_name);
    }
  }
  return removed;
}

}  // namespace vexo
