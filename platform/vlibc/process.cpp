// Running programs: with argument vectors through fork and exec, waiting for them, and
// a pclose-compatible stream on a program whose every argument is quoted for the shell.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vexo/unique_fd.h"
#include "vexo/vlibc_argv.h"
#include "vlibc_internal.h"

extern char** environ;

namespace {

using Fd = vexo::UniqueFd;

// A close-on-exec duplicate at 3 or above, so that it survives the child's dup2 onto 0-2.
int highFd(int fd) {
  if (fd < 0) return -1;
  int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return high;
}

std::vector<const char*> argvOf(const char* path, const char* const* args) {
  std::vector<const char*> argv{path};
  for (const char* const* a = args; a != nullptr && *a != nullptr; ++a) argv.push_back(*a);
  argv.push_back(nullptr);
  return argv;
}

std::vector<const char*> collect(va_list ap) {
  std::vector<const char*> args;
  for (const char* a = va_arg(ap, const char*); a != nullptr; a = va_arg(ap, const char*)) {
    args.push_back(a);
  }
  args.push_back(nullptr);
  return args;
}

// Only async-signal-safe calls between fork and exec: the host may run other threads.
[[noreturn]] void child(const char* path, char* const* argv, int devNull, int errWrite) {
  struct sigaction dfl;
  memset(&dfl, 0, sizeof(dfl));
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  if (::dup2(devNull, 0) < 0 || ::dup2(devNull, 1) < 0 || ::dup2(devNull, 2) < 0) {
    int e = errno;
    (void)!::write(errWrite, &e, sizeof(e));
    ::_exit(127);
  }
  // Nothing of the parent's but the error pipe (close-on-exec) reaches the program.
  ::close(devNull);
  if (errWrite > 3) ::close_range(3, errWrite - 1, 0);
  ::close_range(errWrite + 1, ~0U, 0);
  ::execve(path, argv, environ);
  int e = errno;
  (void)!::write(errWrite, &e, sizeof(e));
  ::_exit(127);
}

// Runs the program with the standard streams on /dev/null and waits for it.
int runAndWait(const char* path, const std::vector<const char*>& argv) {
  Fd devNull(highFd(::open("/dev/null", O_RDWR | O_CLOEXEC)));
  if (devNull.get() < 0) {
    VLIBC_ERR_SET(VLIBC_ERR_SYSTEM);
    return -1;
  }
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    VLIBC_ERR_SET(VLIBC_ERR_SYSTEM);
    return -1;
  }
  Fd errRead(highFd(pipeFds[0]));
  Fd errWrite(highFd(pipeFds[1]));
  if (errRead.get() < 0 || errWrite.get() < 0) {
    VLIBC_ERR_SET(VLIBC_ERR_SYSTEM);
    return -1;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    VLIBC_ERR_SET(VLIBC_ERR_SPAWN);
    return -1;
  }
  if (pid == 0) child(path, const_cast<char* const*>(argv.data()), devNull.get(), errWrite.get());
  errWrite.reset();
  int execErrno = 0;
  ssize_t got;
  do {
    got = ::read(errRead.get(), &execErrno, sizeof(execErrno));
  } while (got < 0 && errno == EINTR);
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof(execErrno))) {
    errno = execErrno;
    VLIBC_ERR_SET(VLIBC_ERR_SPAWN);
    return -1;
  }
  if (waited < 0) {
    VLIBC_ERR_SET(VLIBC_ERR_SYSTEM);
    return -1;
  }
  if (WIFSIGNALED(status)) {
    VLIBC_ERR_SET(VLIBC_ERR_SIGNAL);
    return -1;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    VLIBC_ERR_SET(VLIBC_ERR_EXIT);
    return -1;
  }
  return 0;
}

// One shell word that stands for exactly `text`: in single quotes nothing is special,
// and a quote inside is closed, escaped and reopened.
void appendQuoted(std::string* line, const char* text) {
  line->push_back('\'');
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '\'') {
      line->append("'\\''");
    } else {
      line->push_back(*p);
    }
  }
  line->push_back('\'');
}

}  // namespace

extern "C" int VLIBCExecv(const char* path, int options, const char* const* args) {
  if (path == nullptr || *path == '\0' || options != VLIBC_EXEC_STANDARD) {
    VLIBC_ERR_SET(VLIBC_ERR_INVALID_ARG);
    return -1;
  }
  return runAndWait(path, argvOf(path, args));
}

extern "C" int VLIBCExecl(const char* path, int options, ...) {
  va_list ap;
  va_start(ap, options);
  std::vector<const char*> args = collect(ap);
  va_end(ap);
  return VLIBCExecv(path, options, args.data());
}

extern "C" int VLIBCExec(const char* path, const char* arg1, const char* arg2, const char* arg3,
                         const char* arg4) {
  const char* args[] = {arg1, arg2, arg3, arg4, nullptr};
  return VLIBCExecv(path, VLIBC_EXEC_STANDARD, args);
}

// glibc's pclose accepts only streams from popen, so the program goes through popen's
// shell, but as one quoted word per argument and under `exec`, so that no argument can
// change the command and pclose reports the program's own status.
extern "C" FILE* VLIBCPopenv(const char* path, const char* mode, const char* const* args) {
  if (path == nullptr || *path == '\0' || mode == nullptr ||
      (strcmp(mode, "r") != 0 && strcmp(mode, "w") != 0)) {
    VLIBC_ERR_SET(VLIBC_ERR_INVALID_ARG);
    return nullptr;
  }
  // The shell would start even without the program; refuse early so that the caller
  // learns that it did not start.
  if (::access(path, X_OK) != 0) {
    VLIBC_ERR_SET(VLIBC_ERR_SPAWN);
    return nullptr;
  }
  std::string line = "exec ";
  appendQuoted(&line, path);
  for (const char* const* a = args; a != nullptr && *a != nullptr; ++a) {
    line.push_back(' ');
    appendQuoted(&line, *a);
  }
  FILE* stream = ::popen(line.c_str(), mode[0] == 'r' ? "re" : "we");
  if (stream == nullptr) VLIBC_ERR_SET(VLIBC_ERR_SPAWN);
  return stream;
}

extern "C" FILE* VLIBCPopen(const char* path, const char* mode, ...) {
  va_list ap;
  va_start(ap, mode);
  std::vector<const char*> args = collect(ap);
  va_end(ap);
  return VLIBCPopenv(path, mode, args.data());
}
