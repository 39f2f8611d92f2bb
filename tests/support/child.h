// Runs a program as a child process for a test: with a bounded wait, output captured in
// files, and stopped by its own pid.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "scratch_dir.h"

namespace vexotest {

class Child {
 public:
  // Starts `argv` with stdout and stderr going to files in `dir`.
  Child(const std::vector<std::string>& argv, const std::string& dir)
      : out_(dir + "/stdout"), err_(dir + "/stderr") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  bool Signal(int sig) const { return pid_ > 0 && !exited_ && kill(pid_, sig) == 0; }

  // Waits up to `seconds` (0: only looks) for the child to end; its exit code, or -1 (killed,
  // timed out).
  int Wait(int seconds) {
    if (pid_ <= 0) return -1;
    for (int i = 0; !exited_; ++i) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      if (i >= seconds * 100) break;
      struct timespec tick = {0, 10 * 1000 * 1000};
      nanosleep(&tick, nullptr);
    }
    return exited_ ? code_ : -1;
  }
  bool Exited() const { return exited_; }

  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }

 private:
  std::string out_;
  std::string err_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = -1;
};

// Runs a command to its end (at most `seconds`); its exit code.
inline int Run(const std::vector<std::string>& argv, const std::string& dir, std::string* out,
               std::string* err, int seconds = 30) {
  Child child(argv, dir);
  int code = child.Wait(seconds);
  if (out != nullptr) *out = child.Out();
  if (err != nullptr) *err = child.Err();
  return code;
}

// Runs a command to its end (at most `seconds`), its output discarded; its exit code.
inline int RunQuiet(const std::vector<std::string>& argv, int seconds = 30) {
  ScratchDir dir;
  return Run(argv, dir.path(), nullptr, nullptr, seconds);
}

// Polls for `path` to hold a line, at most `seconds`; its content.
inline std::string WaitForFile(const std::string& path, int seconds) {
  for (int i = 0; i < seconds * 100; ++i) {
    std::string text = ReadFile(path);
    if (!text.empty() && text.back() == '\n') return text;
    struct timespec tick = {0, 10 * 1000 * 1000};
    nanosleep(&tick, nullptr);
  }
  return std::string();
}

}  // namespace vexotest
