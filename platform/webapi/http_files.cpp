// The HTTP host's own files: the token file, the private upload directory, the port file.
#include "http_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <openssl/rand.h>

#include "ca_leftovers.h"
#include "vexo/files.h"
#include "vexo/unique_fd.h"

namespace VEXO {
namespace http {

// RAND_bytes fills the first n bytes of raw, and each becomes two digits, high nibble first: 0xA7
// gives "a7", so LoadToken's 32 bytes make 64 digits. Failure shows only as an empty string, which
// the caller must check.
std::string RandomHex(size_t n) {
  unsigned char raw[64];
  if (n > sizeof raw || RAND_bytes(raw, static_cast<int>(n)) != 1) return std::string();
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kHex[raw[i] >> 4];
    out += kHex[raw[i] & 15];
  }
  return out;
}

// Creates the file if needed, then reads it back through the same checks as an existing one.
// `*token` is written only on success.
bool LoadToken(const std::string& path, std::string* token) {
  if (!vexo::makeDirectories(vexo::directoryOf(path), 0700)) {
    syslog(LOG_ERR, "cannot create the directory of the token file %s: %m", path.c_str());
    return false;
  }
  // O_EXCL lets one creator win; EEXIST is no error but leads on to reading the file that is
  // there.
  int created = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (created >= 0) {
    std::string fresh = RandomHex(32);
    bool ok = !fresh.empty() && vexo::writeAll(created, fresh + "\n");
    if (::close(created) != 0) ok = false;
    // A half-written file must go: the next start would meet EEXIST and read it as the token.
    if (!ok) {
      syslog(LOG_ERR, "cannot write the token file %s", path.c_str());
      ::unlink(path.c_str());
      return false;
    }
    syslog(LOG_INFO, "created the token file %s", path.c_str());
  } else if (errno != EEXIST) {
    syslog(LOG_ERR, "cannot create the token file %s: %m", path.c_str());
    return false;
  }
  vexo::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    syslog(LOG_ERR, "cannot read the token file %s: %m", path.c_str());
    return false;
  }
  // A token that others can read is no secret any more.
  struct stat st;
  // fstat looks at the open descriptor, so the file checked is the one read even if the path is
  // replaced meanwhile. Mode 0640 fails (0640 & 077 is 040), while 0400 passes.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
    syslog(LOG_ERR, "the token file %s must be a regular file of mode 0600", path.c_str());
    return false;
  }
  char buf[512];
  ssize_t n = ::read(fd.get(), buf, sizeof buf);
  fd.reset();
  std::string text(buf, n > 0 ? static_cast<size_t>(n) : 0);
  // Only the end is trimmed: "abc \r\n" becomes "abc", while "abc def" or a trailing tab is
  // refused below. A failed read leaves an empty text, refused too.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty() || text.find_first_of(" \t\r\n") != std::string::npos) {
    syslog(LOG_ERR, "the token file %s holds no usable token", path.c_str());
    return false;
  }
  *token = text;
  return true;
}

namespace {

constexpr const char* kRunPrefix = "run.";

// Holds an flock on a directory for its scope.
class DirectoryLock {
 public:
  // With LOCK_EX this blocks until the lock is free; with LOCK_NB added it gives up at once.
  // Failing to open or to lock both end as fd_ -1, which held() reports.
  DirectoryLock(const std::string& dir, int how)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {
    if (fd_ >= 0 && ::flock(fd_, how) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~DirectoryLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Whether `dir` holds a file other than `except`.
bool holdsOtherFiles(const std::string& dir, const std::string& except) {
  std::error_code ec;
  // A directory that cannot be opened gives an end iterator, so the answer is then false.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    // Paths are compared as text, so `except` must be spelled as `dir`, a slash and the name.
    if (entry.path().string() != except) return true;
  }
  return false;
}

}  // namespace

UploadDir::~UploadDir() {
  if (path_.empty()) return;
  // Under the parent's lock, so that no start of another host takes it for a dead one's.
  DirectoryLock parent(parent_, LOCK_EX);
  ::rmdir(path_.c_str());
  if (lockFd_ >= 0) ::close(lockFd_);
}

bool UploadDir::Create(const std::string& parent, const std::string& clientCaDir) {
  if (!vexo::makeDirectories(parent, 0700)) {
    syslog(LOG_ERR, "cannot create the upload directory %s: %m", parent.c_str());
    return false;
  }
  parent_ = parent;
  JoinCaWriters(clientCaDir);
  // This must come before the lock below: it locks the parent through a descriptor of its own, and
  // flock would make it wait forever for a lock this same process holds.
  RemoveLeftovers();
  // The parent's lock keeps another host's sweep away until this directory is locked.
  DirectoryLock lock(parent, LOCK_EX);
  std::string templ = parent + "/" + kRunPrefix + "XXXXXX";
  if (::mkdtemp(&templ[0]) == nullptr) {
    syslog(LOG_ERR, "cannot create a private directory in %s: %m", parent.c_str());
    return false;
  }
  path_ = templ;
  // The descriptor stays open for the object's life, as closing it frees the lock that marks this
  // host as alive. O_CLOEXEC keeps an exec'd child from holding it on.
  lockFd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (lockFd_ < 0 || ::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    syslog(LOG_ERR, "cannot lock the private directory %s: %m", path_.c_str());
    return false;
  }
  return true;
}

void UploadDir::RemoveLeftovers(const std::string& current) const {
  {
    // The inner scope frees the parent before the CA temporaries are dealt with.
    DirectoryLock lock(parent_, LOCK_EX);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(parent_, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.compare(0, strlen(kRunPrefix), kRunPrefix) != 0 || entry.path() == path_) continue;
      // is_directory follows links, so a link to a directory needs the second test.
      if (!entry.is_directory(ec) || entry.is_symlink(ec)) continue;
      // A live host holds its directory's lock; a dead one's is free.
      DirectoryLock owner(entry.path().string(), LOCK_EX | LOCK_NB);
      if (!owner.held()) continue;
      std::error_code removed;
      std::filesystem::remove_all(entry.path(), removed);
      if (removed) {
        syslog(LOG_WARNING, "cannot remove %s, left by a host that is gone: %s",
               entry.path().c_str(), removed.message().c_str());
      } else {
        syslog(LOG_NOTICE, "removed %s, left by a host that is gone", entry.path().c_str());
      }
    }
  }
  // During Create path_ is still empty, so the flag is false; later it tells whether another
  // upload's files are present.
  RemoveDeadCaTemporaries(!path_.empty() && holdsOtherFiles(path_, current));
}

// Port 8080 is written as "8080" and a newline. Failure is only returned, not logged here.
bool WritePortFile(const std::string& path, int port) {
  return static_cast<bool>(vexo::writeFileAtomic(path, std::to_string(port) + "\n", 0644, 0));
}

}  // namespace http
}  // namespace VEXO
