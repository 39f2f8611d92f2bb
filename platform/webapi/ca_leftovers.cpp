// The temporaries of CA uploads whose writers are gone (ca_leftovers.h).
#include "ca_leftovers.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "vexo/files.h"
#include "vexo/root.h"

namespace VEXO {

namespace {

std::mutex gMutex;
std::string gCaDir;  // the client CA directory joined
int gLockFd = -1;    // open for the process's life: closing any descriptor of it drops the lock

// Whether a process other than this one holds a lock on the writers' file. (A process never
// conflicts with its own locks, so F_GETLK answers for the others only.)
bool otherWriters() {
  if (gLockFd < 0) return true;  // not a writer: whether others are cannot be told
  struct flock probe = {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  if (::fcntl(gLockFd, F_GETLK, &probe) != 0) return true;
  return probe.l_type != F_UNLCK;
}

// The module's temporaries of "ca.crt" (VEXO_CLIENT_CA_FILE's name).
std::string temporaryPrefix() {
  const std::string file = VEXO_CLIENT_CA_FILE;
  return file.substr(file.rfind('/') + 1) + ".tmp.";
}

}  // namespace

bool JoinCaWriters(const std::string& caDir) {
  std::lock_guard<std::mutex> lock(gMutex);
  if (gLockFd >= 0) return true;
  gCaDir = caDir;
  // Beside the directory, not in it: that one holds certificates and their hash links.
  const std::string path = caDir + ".writers";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    // Without the directory above it there is no client CA to write either.
    if (errno != ENOENT) syslog(LOG_WARNING, "cannot open %s: %m", path.c_str());
    return false;
  }
  struct flock shared = {};
  shared.l_type = F_RDLCK;
  shared.l_whence = SEEK_SET;
  if (::fcntl(fd, F_SETLK, &shared) != 0) {
    syslog(LOG_WARNING, "cannot lock %s: %m", path.c_str());
    ::close(fd);
    return false;
  }
  gLockFd = fd;
  return true;
}

size_t RemoveDeadCaTemporaries(bool ownBusy) {
  std::lock_guard<std::mutex> lock(gMutex);
  if (gCaDir.empty()) return 0;
  const std::string prefix = temporaryPrefix();
  const bool allDead = !ownBusy && !otherWriters();
  const time_t now = ::time(nullptr);
  const std::vector<std::string> removed =
      vexo::removeEntries(gCaDir, [&](int dirFd, const char* name) {
        if (strncmp(name, prefix.c_str(), prefix.size()) != 0) return false;
        struct stat st;
        if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return false;
        return allDead || now - st.st_mtime >= kCaTemporaryBoundSeconds;
      });
  for (const std::string& name : removed) {
    syslog(LOG_NOTICE, "removed %s/%s, left by a CA upload whose writer is gone", gCaDir.c_str(),
           name.c_str());
  }
  return removed.size();
}

}  // namespace VEXO
