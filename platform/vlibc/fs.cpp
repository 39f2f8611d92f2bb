// Creating a directory with its parents: VEXOFSMkdirP for the module, vexo::makeDirectories
// for the platform, one walk for both.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "vexo/files.h"
#include "vlibc_internal.h"

namespace {

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates one level; an existing directory is fine. With `exact`, only a directory made
// here gets the exact mode (not narrowed by the umask) and, when asked, the owner.
bool makeOne(const std::string& path, mode_t mode, bool exact, uid_t uid, gid_t gid) {
  if (::mkdir(path.c_str(), mode) != 0) {
    if (errno == EEXIST && isDirectory(path)) return true;
    if (errno == EEXIST) errno = ENOTDIR;
    return false;
  }
  if (!exact) return true;
  if (::chmod(path.c_str(), mode) != 0) return false;
  if ((uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) &&
      ::chown(path.c_str(), uid, gid) != 0) {
    return false;
  }
  return true;
}

// Creates `path` and its missing parents: the parents with `parentMode`, `path` itself with
// `mode`.
bool makePath(std::string full, mode_t parentMode, mode_t mode, bool exact, uid_t uid, gid_t gid) {
  while (full.size() > 1 && full.back() == '/') full.pop_back();
  if (isDirectory(full)) return true;
  // Each prefix that ends before a slash, then the whole path.
  for (size_t pos = full.find('/', 1); pos != std::string::npos; pos = full.find('/', pos + 1)) {
    if (full[pos - 1] == '/') continue;  // "a//b"
    if (!makeOne(full.substr(0, pos), parentMode, exact, uid, gid)) return false;
  }
  return makeOne(full, mode, exact, uid, gid);
}

}  // namespace

extern "C" int VEXOFSMkdirP(const char* path, int flags, int reserved, uid_t uid, gid_t gid,
                            mode_t mode) {
  if (path == nullptr || *path == '\0' || flags != 0 || reserved != 0 || (mode & ~07777) != 0) {
    VLIBC_ERR_SET(VLIBC_ERR_INVALID_ARG);
    return -1;
  }
  if (!makePath(path, mode, mode, true, uid, gid)) {
    VLIBC_ERR_SET(VLIBC_ERR_SYSTEM);
    return -1;
  }
  return 0;
}

namespace vexo {

bool makeDirectories(const std::string& dir, mode_t mode) {
  return !dir.empty() &&
         makePath(dir, 0755, mode, false, static_cast<uid_t>(-1), static_cast<gid_t>(-1));
}

}  // namespace vexo
