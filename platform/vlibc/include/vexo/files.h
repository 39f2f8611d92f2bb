// Small file helpers of the platform: a path's directory, a directory with its parents, a
// small file read whole, the one atomic writer, the one walk that removes a directory's
// leftovers, a lock file, and a temporary file removed unless it was kept.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vexo/unique_fd.h"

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

// How writeFileAtomic makes its file durable and where it may put it (systemd's
// WRITE_STRING_FILE_SYNC, _ATOMIC's directory fsync, _MKDIR_0755).
enum WriteFlags : unsigned {
  kWriteSyncFile = 1U << 0,       // the bytes are on disk before the rename shows them
  kWriteSyncDirectory = 1U << 1,  // the rename itself is on disk on return
  kWriteMakeDirectory = 1U << 2,  // the directory and its parents are made (0755) first
  kWriteKeepOwner = 1U << 3,      // the file keeps the owner of the one it replaces (root only)
};

// The step of writeFileAtomic that failed.
enum class WriteStep {
  kNone,           // written
  kDirectory,      // the directory could not be made
  kTemporary,      // no temporary file beside the path
  kWrite,          // its mode, owner, bytes, fsync or close failed
  kRename,         // it could not replace the path
  kSyncDirectory,  // replaced, but the directory's fsync failed
};
struct WriteResult {
  WriteStep failed = WriteStep::kNone;
  int error = 0;  // errno of the failed step
  explicit operator bool() const { return failed == WriteStep::kNone; }
};

// The system calls of the writer: the C library's, or a test's that fail on cue.
struct FileCalls {
  int (*mkostemp)(char* pattern, int flags);
  int (*fchmod)(int fd, mode_t mode);
  int (*fchown)(int fd, uid_t uid, gid_t gid);
  ssize_t (*write)(int fd, const void* data, size_t size);
  int (*fsync)(int fd);
  int (*close)(int fd);
  int (*rename)(const char* from, const char* to);
};
const FileCalls& systemFileCalls();

// Writes `bytes` to `path` with exactly `mode` through a temporary "PATH.tmp.PID.XXXXXX"
// beside it that is renamed over it: a reader sees the old file or the new one whole; when
// the rename did not happen the old file is untouched and no temporary is left. errno is the
// failed step's error as well.
WriteResult writeFileAtomic(const std::string& path, std::string_view bytes, mode_t mode,
                            unsigned flags, const FileCalls& calls = systemFileCalls());

// Holds the lock file `path` (made 0600, with its directory) locked exclusively (flock)
// while it lives, so that whoever takes the same file runs alone: another process, or
// another thread of this one (each holder opens the file itself). held() is false when the
// file cannot be made or locked; the holder then goes on unlocked or refuses, as it must.
class FileLock {
 public:
  explicit FileLock(const std::string& path);
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return fd_.get() >= 0; }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;  // closing it releases the lock
};

// Whether `name` is a temporary file of writeFileAtomic whose writing process is gone.
bool isDeadWritersTemporary(const char* name);

// The one walk over a directory's leftovers: removes each entry (not "." or "..") for which
// `remove(dirFd, name)` says so, and answers the names removed. A directory that cannot be
// opened has none.
std::vector<std::string> removeEntries(
    const std::string& dir, const std::function<bool(int dirFd, const char* name)>& remove);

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
