// Processes for the platform's services (vexo/processes.h).
#include "vexo/processes.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vexo/clock.h"
#include "vexo/error_text.h"
#include "vexo/files.h"
#include "vexo/unique_fd.h"

namespace vexo {

using Fd = UniqueFd;

int runProgram(const std::vector<std::string>& args, int timeoutMs, std::string* output) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // These pointers borrow from `args`, and the vector is built before fork, so the child allocates
  // nothing.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // A memory file, not a pipe: a daemon that keeps the descriptor cannot hold us up.
  Fd capture(memfd_create("vexosyslog-run", MFD_CLOEXEC));
  Fd devNull(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (capture.get() < 0 || devNull.get() < 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    dup2(devNull.get(), 0);
    dup2(capture.get(), 1);
    dup2(capture.get(), 2);
    closefrom(3);
    // A blocked mask and ignored signals survive exec, so the program would inherit them from the
    // calling thread.
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    execv(argv[0], argv.data());
    // _exit skips the atexit handlers and stdio buffers copied from the parent, which exit would
    // run and flush a second time.
    _exit(127);
  }
  int status = 0;
  long long deadline = monotonicMs() + timeoutMs;
  pid_t ended;
  while ((ended = waitpid(pid, &status, WNOHANG)) == 0 && monotonicMs() < deadline) pauseMs(2);
  // Still 0 only once the deadline has passed. The second waitpid reaps the killed child, which
  // would otherwise stay a zombie; `output` is left untouched.
  if (ended == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  if (output != nullptr) {
    output->clear();
    char buffer[4096];
    ssize_t n;
    // The child wrote through the same open file description, so its offset stands at the end of
    // the output; pread starts from 0 regardless.
    off_t offset = 0;
    while ((n = pread(capture.get(), buffer, sizeof buffer, offset)) > 0 &&
           output->size() < 65536) {
      output->append(buffer, static_cast<size_t>(n));
      offset += n;
    }
  }
  if (ended < 0) return errno == ECHILD ? kStatusUnknown : -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string exitText(int status) {
  // Takes the raw status from waitpid, not runProgram's result: 256 reads as "exited with status
  // 1", 9 as killed by signal 9.
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    return "killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
           signalText(WTERMSIG(status)) + ")";
  }
  return "ended (status " + std::to_string(status) + ")";
}

// Alive: exists and is not a zombie waiting for a parent that does not reap it.
bool isAlive(pid_t pid) {
  // Signal 0 only probes. EPERM still proves that the process exists, and a pid of 0 or below
  // would address a process group.
  if (pid <= 0 || (kill(pid, 0) != 0 && errno != EPERM)) return false;
  std::string stat = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
  // The name in parentheses may itself hold spaces and ')', so fields are counted from the last
  // one: in "42 (a) b) S 17" the state is 2 bytes after it.
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

pid_t parentOf(pid_t pid) {
  std::string stat = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  // The parent's number follows the state and a space, 4 bytes after the ')'; atoi stops at the
  // next space.
  if (close == std::string::npos || close + 4 >= stat.size()) return 0;
  return static_cast<pid_t>(atoi(stat.c_str() + close + 4));
}

std::vector<std::string> commandLineOf(pid_t pid) {
  std::string cmdline = readSmallFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  // Each argument ends in a NUL, so an empty one is kept: "a\0\0b\0" gives "a", "" and "b".
  for (size_t start = 0; start < cmdline.size();) {
    size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    args.push_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

bool waitGone(pid_t pid, int ms) {
  long long deadline = monotonicMs() + ms;
  while (isAlive(pid)) {
    if (monotonicMs() >= deadline) return false;
    pauseMs(2);
  }
  return true;
}

}  // namespace vexo
