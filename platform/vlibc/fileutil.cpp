// File and text helpers of the utility library: existence test, UTF-8 validation and
// removal of a UTF-8 byte-order mark.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "vexo/files.h"
#include "vexo/unique_fd.h"
#include "vexo/utf8.h"
#include "vlibc_internal.h"

namespace {

using Fd = vexo::UniqueFd;

ssize_t readFull(int fd, unsigned char* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::read(fd, buf + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

extern "C" int VLIBCFileExist(const char* path) {
  if (path == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_INVALID_ARG);
    return 0;
  }
  struct stat st;
  return ::stat(path, &st) == 0 ? 1 : 0;
}

extern "C" int VLIBCUnicodeIsUTF8(const char* text) {
  if (text == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_INVALID_ARG);
    return 0;
  }
  return vexo::IsUtf8(text, strlen(text)) ? 1 : 0;
}

// The rest of the file is written to a temporary file beside the real one (the real
// one's directory, links resolved) that then replaces it, so a failure at any point
// leaves the original untouched. The mode, and where permitted the owner, are kept.
extern "C" int VLIBCFileUTF8BomStrip(const char* path) {
  static const unsigned char kBom[3] = {0xEF, 0xBB, 0xBF};
  if (path == nullptr || *path == '\0') {
    VLIBC_ERR_SET(VLIBC_ERR_INVALID_ARG);
    return -1;
  }
  Fd in(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (in.get() < 0) {
    VLIBC_ERR_SET(VLIBC_ERR_SYSTEM);
    return -1;
  }
  struct stat st;
  if (::fstat(in.get(), &st) != 0) {
    VLIBC_ERR_SET(VLIBC_ERR_SYSTEM);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    VLIBC_ERR_SET(VLIBC_ERR_INVALID_ARG);
    return -1;
  }
  unsigned char head[3];
  ssize_t n = readFull(in.get(), head, sizeof(head));
  if (n < 0) {
    VLIBC_ERR_SET(VLIBC_ERR_SYSTEM);
    return -1;
  }
  if (n < 3 || memcmp(head, kBom, sizeof(kBom)) != 0) return 0;

  std::string rest;
  unsigned char buf[65536];
  for (;;) {
    ssize_t got = readFull(in.get(), buf, sizeof(buf));
    if (got < 0) {
      VLIBC_ERR_SET(VLIBC_ERR_SYSTEM);
      return -1;
    }
    if (got == 0) break;
    rest.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(got));
  }
  char resolved[PATH_MAX];
  if (::realpath(path, resolved) == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_SYSTEM);
    return -1;
  }
  if (!vexo::writeFileAtomic(resolved, rest, st.st_mode & 07777,
                             vexo::kWriteSyncFile | vexo::kWriteKeepOwner)) {
    VLIBC_ERR_SET(VLIBC_ERR_SYSTEM);
    return -1;
  }
  return 0;
}
