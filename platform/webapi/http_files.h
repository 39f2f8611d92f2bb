// The HTTP host's own files: the bearer token's file, the private upload directory of a
// run, the port file, and the random names they use.
#pragma once

#include <stddef.h>

#include <string>

namespace VEXO {
namespace http {

// `n` random bytes (at most 64) as 2n lower-case hex digits; empty when there is no
// randomness to be had.
std::string RandomHex(size_t n);

// Reads the token, creating the file with a fresh random token (0600, in a 0700 directory)
// when it is missing. False, with the reason logged, when there is no usable token.
bool LoadToken(const std::string& path, std::string* token);

// The private upload directory of one run (mkdtemp "run.XXXXXX" under the upload
// directory), removed at its end. It is locked (flock) while its host lives, so that the
// directories of hosts that died (SIGKILL, a crash) are told apart and removed.
class UploadDir {
 public:
  UploadDir() = default;
  UploadDir(const UploadDir&) = delete;
  UploadDir& operator=(const UploadDir&) = delete;
  ~UploadDir();
  // Creates `parent` (0700) as needed and a private directory in it, after removing what
  // dead hosts and uploads left (RemoveLeftovers; the CA temporaries in `clientCaDir`);
  // false, logged, when either cannot be made.
  bool Create(const std::string& parent, const std::string& clientCaDir);
  const std::string& path() const { return path_; }
  // Removes the run directories of hosts that are gone and the CA temporaries of uploads
  // whose writers are gone (ca_leftovers.h); at a new upload, those of this host's other
  // uploads (files in its directory besides `current`) are left alone.
  void RemoveLeftovers(const std::string& current = std::string()) const;

 private:
  std::string parent_;
  std::string path_;
  int lockFd_ = -1;
};

// Writes `port` to `path` (through a temporary file renamed into place).
bool WritePortFile(const std::string& path, int port);

}  // namespace http
}  // namespace VEXO
