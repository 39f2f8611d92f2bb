// A private scratch directory for one test, under the build tree, removed with all its
// contents when the test ends (or, for what another user must reach, under the system's
// temporary directory); and small file helpers for tests.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>

namespace vexotest {

class ScratchDir {
 public:
  // Who must reach the directory: this test's own processes, or any user too (a test that
  // reads as another user, a daemon that drops its privileges).
  enum class Reach { Owner, AnyUser };

  explicit ScratchDir(Reach reach = Reach::Owner) {
    // The build tree lies in the checkout, which may be closed to others (a clone in /root,
    // or in a mkdtemp directory): what any user must reach lives outside it, under the
    // system's temporary directory, open to all (0755) but writable by the owner only.
    std::error_code ec;
    std::string base = reach == Reach::AnyUser ? std::filesystem::temp_directory_path(ec).string()
                                               : std::string(VEXO_TEST_BINARY_DIR) + "/scratch";
    if (ec) base = "/tmp";
    std::filesystem::create_directories(base, ec);
    std::string pattern = base + (reach == Reach::AnyUser ? "/vexotest.XXXXXX" : "/t.XXXXXX");
    if (mkdtemp(&pattern[0]) == nullptr) return;
    path_ = pattern;
    if (reach == Reach::AnyUser) chmod(path_.c_str(), 0755);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // A directory of that name inside, made with its parents.
  std::string MakeDir(const std::string& name) const {
    std::string dir = *this / name;
    std::filesystem::create_directories(dir);
    return dir;
  }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  chmod(path.c_str(), mode);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Moves a sandbox file or directory aside (to PATH.set-aside) for one test and puts it
// back afterwards, dropping whatever the test left in its place. What an earlier, killed
// test left aside is the original: it is put back first.
class SetAside {
 public:
  explicit SetAside(std::string path) : path_(std::move(path)), saved_(path_ + ".set-aside") {
    std::error_code ec;
    if (Exists(saved_)) {
      std::filesystem::remove_all(path_, ec);
      std::filesystem::rename(saved_, path_, ec);
    }
    had_ = Exists(path_) && rename(path_.c_str(), saved_.c_str()) == 0;
  }
  SetAside(const SetAside&) = delete;
  SetAside& operator=(const SetAside&) = delete;
  ~SetAside() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (had_) rename(saved_.c_str(), path_.c_str());
  }

 private:
  std::string path_;
  std::string saved_;
  bool had_ = false;
};

}  // namespace vexotest
