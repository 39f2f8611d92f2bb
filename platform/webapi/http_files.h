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

// The private upload directory of one run (mkdtemp under the upload directory), removed
// at its end.
class UploadDir {
 public:
  UploadDir() = default;
  UploadDir(const UploadDir&) = delete;
  UploadDir& operator=(const UploadDir&) = delete;
  ~UploadDir();
  // Creates `parent` (0700) as needed and a private directory in it; false, logged, when
  // either cannot be made.
  bool Create(const std::string& parent);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes `port` to `path` (through a temporary file renamed into place).
bool WritePortFile(const std::string& path, int port);

}  // namespace http
}  // namespace VEXO
