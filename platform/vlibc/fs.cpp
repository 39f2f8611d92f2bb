// File-system helpers of the utility library: creating a directory with its parents.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "vlibc_internal.h"

namespace {

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates one level; an existing directory is fine. Only a directory made here gets the
// exact mode (not narrowed by the umask) and, when asked, the owner.
bool makeOne(const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) {
    if (errno == EEXIST && isDirectory(path)) return true;
    if (errno == EEXIST) errno = ENOTDIR;
    return false;
  }
  if (::chmod(path.c_str(), mode) != 0) return false;
  if ((uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) &&
      ::chown(path.c_str(), uid, gid) != 0) {
    return false;
  }
  return true;
}

}  // namespace

extern "C" int VEXOFSMkdirP(const char* path, int flags, int reserved, uid_t uid, gid_t gid,
                            mode_t mode) {
  if (path == nullptr || *path == '\0' || flags != 0 || reserved != 0 || (mode & ~07777) != 0) {
    VLIBC_ERR_SET(VLIBC_ERR_INVALID_ARG);
    return -1;
  }
  std::string full(path);
  while (full.size() > 1 && full.back() == '/') full.pop_back();
  if (isDirectory(full)) return 0;
  // Each prefix that ends before a slash, then the whole path.
  for (size_t pos = full.find('/', 1); pos != std::string::npos; pos = full.find('/', pos + 1)) {
    if (full[pos - 1] == '/') continue;  // "a//b"
    if (!makeOne(full.substr(0, pos), uid, gid, mode)) {
      VLIBC_ERR_SET(VLIBC_ERR_SYSTEM);
      return -1;
    }
  }
  if (!makeOne(full, uid, gid, mode)) {
    VLIBC_ERR_SET(VLIBC_ERR_SYSTEM);
    return -1;
  }
  return 0;
}
