// The one atomic writer (vexo::writeFileAtomic): what it leaves on disk when it works and
// when any of its steps fails, and the walk that removes a directory's leftovers.
#include <errno.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scratch_dir.h"
#include "vexo/files.h"

namespace {

using vexotest::ReadFile;
using vexotest::ScratchDir;
using vexotest::WriteFile;

// The names in `dir` other than `keep`: what a writer left behind.
std::vector<std::string> othersIn(const std::string& dir, const std::string& keep) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename() != keep) names.push_back(entry.path().filename().string());
  }
  return names;
}

mode_t modeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A seam that fails one step with one errno, or lets every write take few bytes at a time
// and be interrupted once, as a pipe-like file system or a signal would.
enum class Fail { kNothing, kTemporary, kMode, kWrite, kShortWrites, kSync, kClose, kRename };
Fail gFail = Fail::kNothing;
int gErrno = 0;
int gWrites = 0;

vexo::FileCalls injected() {
  vexo::FileCalls calls = vexo::systemFileCalls();
  calls.mkostemp = [](char* pattern, int flags) {
    if (gFail == Fail::kTemporary) return errno = gErrno, -1;
    return ::mkostemp(pattern, flags);
  };
  calls.fchmod = [](int fd, mode_t mode) {
    if (gFail == Fail::kMode) return errno = gErrno, -1;
    return ::fchmod(fd, mode);
  };
  calls.write = [](int fd, const void* data, size_t size) -> ssize_t {
    ++gWrites;
    if (gFail == Fail::kWrite && gWrites > 1) return errno = gErrno, -1;
    if (gFail == Fail::kShortWrites) {
      if (gWrites == 2) return errno = EINTR, -1;
      return ::write(fd, data, size < 3 ? size : 3);
    }
    return ::write(fd, data, size < 4 ? size : 4);
  };
  calls.fsync = [](int fd) {
    if (gFail == Fail::kSync) return errno = gErrno, -1;
    return ::fsync(fd);
  };
  calls.close = [](int fd) {
    const int closed = ::close(fd);  // closed either way, as close(2) does
    if (gFail == Fail::kClose) return errno = gErrno, -1;
    return closed;
  };
  calls.rename = [](const char* from, const char* to) {
    if (gFail == Fail::kRename) return errno = gErrno, -1;
    return ::rename(from, to);
  };
  return calls;
}

struct WriteCase {
  const char* label;
  Fail fail;
  unsigned flags;
  vexo::WriteStep failed;  // kNone: the new file is in place
  int error;
};
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.label; }

const WriteCase kWriteCases[] = {
    {"all steps work", Fail::kNothing, vexo::kWriteSyncFile | vexo::kWriteSyncDirectory,
     vexo::WriteStep::kNone, 0},
    {"short and interrupted writes", Fail::kShortWrites, 0, vexo::WriteStep::kNone, 0},
    {"no temporary", Fail::kTemporary, vexo::kWriteSyncFile, vexo::WriteStep::kTemporary, EACCES},
    {"mode refused", Fail::kMode, 0, vexo::WriteStep::kWrite, EPERM},
    {"disk full mid-write", Fail::kWrite, vexo::kWriteSyncFile, vexo::WriteStep::kWrite, ENOSPC},
    {"fsync fails", Fail::kSync, vexo::kWriteSyncFile, vexo::WriteStep::kWrite, EIO},
    // Not asked to sync: the same failing fsync is never reached.
    {"fsync fails unasked", Fail::kSync, 0, vexo::WriteStep::kNone, 0},
    {"close fails", Fail::kClose, 0, vexo::WriteStep::kWrite, EIO},
    {"rename fails", Fail::kRename, vexo::kWriteSyncFile, vexo::WriteStep::kRename, EXDEV},
    // The file is replaced; only its directory entry's durability is in doubt.
    {"directory fsync fails", Fail::kSync, vexo::kWriteSyncDirectory,
     vexo::WriteStep::kSyncDirectory, EIO},
};

class WriteFileAtomicTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteFileAtomicTest, LeavesOldOrNewFileAndNoTemporary) {
  const WriteCase& c = GetParam();
  ScratchDir dir;
  const std::string path = dir / "settings";
  const std::string before = "old=1\n";
  const std::string after = "new=" + std::string(100, 'x') + "\n";
  WriteFile(path, before, 0600);
  gFail = c.fail;
  gErrno = c.error;
  gWrites = 0;
  const vexo::WriteResult result = vexo::writeFileAtomic(path, after, 0640, c.flags, injected());
  const int error = errno;
  gFail = Fail::kNothing;
  EXPECT_EQ(result.failed, c.failed);
  EXPECT_EQ(static_cast<bool>(result), c.failed == vexo::WriteStep::kNone);
  EXPECT_EQ(result.error, c.error);
  if (c.failed != vexo::WriteStep::kNone) {
    EXPECT_EQ(error, c.error);
  }
  const bool replaced =
      c.failed == vexo::WriteStep::kNone || c.failed == vexo::WriteStep::kSyncDirectory;
  EXPECT_EQ(ReadFile(path), replaced ? after : before);
  EXPECT_EQ(modeOf(path), replaced ? 0640u : 0600u);
  EXPECT_TRUE(othersIn(dir.path(), "settings").empty());
}

INSTANTIATE_TEST_SUITE_P(Steps, WriteFileAtomicTest, ::testing::ValuesIn(kWriteCases),
                         [](const ::testing::TestParamInfo<WriteCase>& info) {
                           std::string name;
                           for (const char* p = info.param.label; *p; ++p) {
                             name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

// The mode asked for, whatever the umask; a file that was not there before is made.
TEST(WriteFileAtomic, GivesExactModeWhateverTheUmask) {
  ScratchDir dir;
  const mode_t old = umask(077);
  const bool key = static_cast<bool>(vexo::writeFileAtomic(dir / "key", "k", 0600, 0));
  const bool cert = static_cast<bool>(vexo::writeFileAtomic(dir / "cert", "c", 0644, 0));
  umask(old);
  ASSERT_TRUE(key);
  ASSERT_TRUE(cert);
  EXPECT_EQ(modeOf(dir / "key"), 0600u);
  EXPECT_EQ(modeOf(dir / "cert"), 0644u);
  EXPECT_EQ(ReadFile(dir / "cert"), "c");
}

// Without the directory the write fails at its temporary; with kWriteMakeDirectory the
// directory and its parents are made.
TEST(WriteFileAtomic, MakesTheDirectoryOnlyWhenAsked) {
  ScratchDir dir;
  const std::string path = dir / "a/b/file";
  const vexo::WriteResult refused = vexo::writeFileAtomic(path, "x", 0644, 0);
  EXPECT_EQ(refused.failed, vexo::WriteStep::kTemporary);
  EXPECT_EQ(refused.error, ENOENT);
  ASSERT_TRUE(vexo::writeFileAtomic(path, "x", 0644, vexo::kWriteMakeDirectory));
  EXPECT_EQ(ReadFile(path), "x");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b"));
  // A file where a directory must be: nothing made, nothing written.
  WriteFile(dir / "plain", "kept");
  const vexo::WriteResult blocked =
      vexo::writeFileAtomic(dir / "plain/sub/file", "x", 0644, vexo::kWriteMakeDirectory);
  EXPECT_EQ(blocked.failed, vexo::WriteStep::kDirectory);
  EXPECT_EQ(blocked.error, ENOTDIR);
  EXPECT_EQ(ReadFile(dir / "plain"), "kept");
}

// A file given to another owner keeps that owner when asked (root only), with exactly the
// mode asked for, and becomes the writer's otherwise.
TEST(WriteFileAtomic, KeepsTheOwnerWhenAsked) {
  if (geteuid() != 0) GTEST_SKIP() << "only root gives a file to another owner";
  ScratchDir dir;
  const std::string path = dir / "ca.crt";
  WriteFile(path, "old");
  ASSERT_EQ(chown(path.c_str(), 4321, 4322), 0);
  ASSERT_TRUE(vexo::writeFileAtomic(path, "kept", 0644, vexo::kWriteKeepOwner));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  // The mode is exactly the one asked for, set-id bits included (a change of owner clears
  // them, so the owner is given first).
  ASSERT_TRUE(vexo::writeFileAtomic(path, "tool", 06755, vexo::kWriteKeepOwner));
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 06755u);
  EXPECT_EQ(st.st_uid, 4321u);
  ASSERT_TRUE(vexo::writeFileAtomic(path, "mine", 0644, 0));
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, geteuid());
}

// The temporaries of a writer that is gone are told from a live one's and from other files;
// the walk removes exactly those.
TEST(DeadWritersTemporaries, OnlyThoseOfGoneWritersAreRemoved) {
  ScratchDir dir;
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  int status = 0;
  ASSERT_EQ(waitpid(gone, &status, 0), gone);
  const std::string dead = std::to_string(gone);
  const std::string live = std::to_string(getpid());
  const std::vector<std::string> names = {"state.tmp." + dead + ".Ab12Cd",
                                          "state.tmp." + dead,
                                          "state.tmp." + live + ".Xy34Zw",
                                          "state",
                                          "state.tmp.abc",
                                          "state.tmp." + dead + "x",
                                          "notes.tmp.",
                                          "metrics.prom.tmp.0.aaaaaa"};
  for (const std::string& name : names) WriteFile(dir / name, "x");
  std::vector<std::string> removed = vexo::removeEntries(
      dir.path(), [](int, const char* name) { return vexo::isDeadWritersTemporary(name); });
  std::sort(removed.begin(), removed.end());
  std::vector<std::string> expected = {"state.tmp." + dead, "state.tmp." + dead + ".Ab12Cd"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  for (const std::string& name : names) {
    const bool gone_one = std::find(expected.begin(), expected.end(), name) != expected.end();
    EXPECT_EQ(vexotest::Exists(dir / name), !gone_one) << name;
  }
}

}  // namespace
