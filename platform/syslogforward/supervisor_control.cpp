// Starting the forwarding instance's supervisor in a session of its own, asking it to hold
// (start no further instance) before a stop, and finding the one that watches this service.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "service.h"
#include "service_internal.h"
#include "vexo/clock.h"
#include "vexo/error_text.h"
#include "vexo/processes.h"
#include "vexo/state_file.h"
#include "vexo/unique_fd.h"

namespace vexosyslog {

using Fd = vexo::UniqueFd;

namespace {

// Where systemd runs the machine (its test for a booted systemd), the supervisor runs in the
// unit that systemd starts, stops and restarts, in its own control group: never as a child
// of the host that asked. The unit runs it with the device's paths, which are `config`'s.
pid_t startSupervisorUnit(const ServiceConfig& config, std::string* why) {
  std::string output;
  // A restart, not a start: the caller has stopped any supervisor of ours, and a unit that
  // systemd still counts as active (an earlier package's oneshot of the same name) would
  // make a start do nothing.
  if (vexo::runProgram({config.systemctl, "restart", config.systemdUnit}, 30000, &output) != 0) {
    *why = "systemctl restart " + config.systemdUnit + " failed: " + output.substr(0, 200);
    return 0;
  }
  output.clear();
  if (vexo::runProgram(
          {config.systemctl, "show", "--property=MainPID", "--value", config.systemdUnit}, 30000,
          &output) != 0) {
    *why = "systemctl show " + config.systemdUnit + " failed: " + output.substr(0, 200);
    return 0;
  }
  long pid = strtol(output.c_str(), nullptr, 10);
  if (pid <= 0) {
    *why = config.systemdUnit + " runs no supervisor";
    return 0;
  }
  return static_cast<pid_t>(pid);
}

}  // namespace

// Starts the supervisor in a session of its own, so that it outlives the process that
// started it and is never that process's child to reap. Only async-signal-safe calls
// between fork and exec: the caller may be a threaded host. The supervisor's pid, or 0
// with `why` set.
pid_t spawnSupervisor(const ServiceConfig& config, int commandLock, std::string* why) {
  if (!config.systemdUnit.empty() && access("/run/systemd/system", F_OK) == 0) {
    return startSupervisorUnit(config, why);
  }
  std::vector<std::string> args = supervisorCommandLine(config);
  if (commandLock >= 0) {
    args.emplace_back("--lock-fd");
    args.emplace_back("4");
  }
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Fd devNull(open("/dev/null", O_RDWR | O_CLOEXEC));
  int report[2];
  if (devNull.get() < 0 || pipe2(report, O_CLOEXEC) != 0) {
    *why = std::string("cannot start the supervisor: ") + vexo::errnoText(errno);
    return 0;
  }
  Fd reportRead(report[0]), reportWrite(report[1]);
  pid_t first = fork();
  if (first < 0) {
    *why = std::string("cannot start the supervisor: ") + vexo::errnoText(errno);
    return 0;
  }
  if (first == 0) {
    setsid();
    pid_t second = fork();
    if (second != 0) {
      if (second > 0) (void)!write(reportWrite.get(), &second, sizeof second);
      _exit(second < 0 ? 1 : 0);
    }
    dup2(devNull.get(), 0);
    dup2(devNull.get(), 1);
    dup2(devNull.get(), 2);
    dup2(reportWrite.get(), 3);
    fcntl(3, F_SETFD, FD_CLOEXEC);
    if (commandLock >= 0) dup2(commandLock, 4);
    closefrom(commandLock >= 0 ? 5 : 4);
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGUSR1}) signal(sig, SIG_DFL);
    execv(argv[0], argv.data());
    int error = errno;
    (void)!write(3, &error, sizeof error);
    _exit(127);
  }
  reportWrite.reset();
  int status = 0;
  while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  // The supervisor's pid, then (only when its exec failed) the exec's errno; the pipe ends
  // once it runs.
  pid_t supervisor = 0;
  int execError = 0;
  char buffer[sizeof supervisor + sizeof execError];
  size_t got = 0;
  ssize_t n;
  while (got < sizeof buffer &&
         ((n = read(reportRead.get(), buffer + got, sizeof buffer - got)) > 0 ||
          (n < 0 && errno == EINTR))) {
    if (n > 0) got += static_cast<size_t>(n);
  }
  if (got >= sizeof supervisor) memcpy(&supervisor, buffer, sizeof supervisor);
  if (got == sizeof buffer) memcpy(&execError, buffer + sizeof supervisor, sizeof execError);
  if (supervisor <= 0 || execError != 0) {
    *why = "cannot start the supervisor " + config.supervisor + ": " +
           vexo::errnoText(execError != 0 ? execError : ECHILD);
    return 0;
  }
  return supervisor;
}

namespace {

// Sends `sig` to the supervisor and waits until its state file says `key` is 1.
bool askSupervisor(pid_t supervisor, int sig, const char* key, const ServiceConfig& config,
                   pid_t* instance) {
  *instance = 0;
  kill(supervisor, sig);
  long long deadline = vexo::monotonicMs() + config.holdWaitMs;
  for (;;) {
    vexo::KeyValues state = vexo::readKeyValues(statePath(config, kSupervisorState));
    if (vexo::numberOf(state, "supervisor") == supervisor && vexo::numberOf(state, key) == 1) {
      *instance = static_cast<pid_t>(vexo::numberOf(state, "instance"));
      return true;
    }
    if (!vexo::isAlive(supervisor)) return true;
    if (vexo::monotonicMs() >= deadline) return false;
    vexo::pauseMs(2);
  }
}

}  // namespace

bool holdSupervisor(pid_t supervisor, const ServiceConfig& config, pid_t* instance) {
  return askSupervisor(supervisor, SIGUSR1, "hold", config, instance);
}

bool pauseSupervisor(pid_t supervisor, const ServiceConfig& config, pid_t* instance) {
  return askSupervisor(supervisor, SIGUSR2, "pause", config, instance);
}

pid_t supervisorPid(const ServiceConfig& config) {
  pid_t pid = static_cast<pid_t>(
      vexo::numberOf(vexo::readKeyValues(statePath(config, kSupervisorState)), "supervisor"));
  if (pid <= 0 || !vexo::isAlive(pid)) return 0;
  std::vector<std::string> args = vexo::commandLineOf(pid);
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == kPidFileOption && args[i + 1] == config.pidFile) return pid;
  }
  return 0;
}

}  // namespace vexosyslog
