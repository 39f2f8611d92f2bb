// The forwarding instance's supervisor: starts the engine's instance and starts it again when
// it dies (a crash, an OOM kill, kill -9), with a growing delay while it keeps dying. It holds
// the instance's input socket for as long as it runs and hands it to each instance (systemd's
// socket activation, LISTEN_FDS), so that records logged while one instance ends and the next
// starts wait in the socket instead of being refused. The instance runs in the foreground as
// its child and says when it is ready (sd_notify's READY=1 on the supervisor's notify
// socket). Its state file tells the status report the
// pids, the restarts and the last exit.
//
// Signals: SIGUSR1 asks it to start no further instance (a stop is under way; the stopping
// command ends the instance itself and then the supervisor ends); SIGUSR2 asks it to pause
// (a restart: the command ends the instance, and the supervisor keeps the socket and waits);
// SIGHUP ends a pause and starts an instance at once; SIGTERM or SIGINT make it stop the
// instance as a stop does, and end.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine.h"
#include "run_record.h"
#include "service.h"
#include "service_internal.h"
#include "vexo/clock.h"
#include "vexo/files.h"
#include "vexo/processes.h"
#include "vexo/state_file.h"

namespace vexosyslog {
namespace {

constexpr char kInstanceLog[] = "instance.log";
constexpr long kInstanceLogMax = 32 * 1024;
// How long past its stop bound a restart may take to resume a paused supervisor (the kill
// after the bound, the rename of the configuration).
constexpr long long kPauseGraceMs = 10000;
// The first descriptor that systemd's socket activation hands over.
constexpr int kListenFd = 3;

// A new instance's identity: 16 hex digits from the kernel's random source (the time and
// this process's id should it give none, which still differ from one instance to the next).
std::string newInstanceId() {
  unsigned char bytes[8] = {};
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    const unsigned long long mixed =
        static_cast<unsigned long long>(vexo::monotonicMs()) * 1000003ULL ^
        static_cast<unsigned long long>(getpid());
    memcpy(bytes, &mixed, sizeof bytes);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 15]);
  }
  return id;
}

// A datagram socket bound to `path` (a socket left there is replaced), or -1.
int boundDatagramSocket(const std::string& path, mode_t mode) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return -1;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  Fd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return -1;
  if (isSocket(path)) unlink(path.c_str());
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  chmod(path.c_str(), mode);
  return fd.release();
}

// The input socket that the instance `pid` reads (its first listening descriptor), when it is
// a datagram socket bound to `path`; -1 otherwise.
int socketOf(pid_t pid, const std::string& path) {
  // By system call: Debian 12's <sys/pidfd.h> declares its wrappers without C linkage.
  Fd process(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (process.get() < 0) return -1;
  Fd fd(static_cast<int>(syscall(SYS_pidfd_getfd, process.get(), kListenFd, 0)));
  if (fd.get() < 0) return -1;
  sockaddr_un addr{};
  socklen_t length = sizeof addr;
  int type = 0;
  socklen_t typeLength = sizeof type;
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &length) != 0 ||
      addr.sun_family != AF_UNIX ||
      getsockopt(fd.get(), SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_DGRAM ||
      strncmp(addr.sun_path, path.c_str(), sizeof addr.sun_path) != 0) {
    return -1;
  }
  fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  return fd.release();
}

struct Supervisor {
  ServiceConfig config;
  vexo::KeyValues state;
  pid_t launcher = 0;  // the instance, until it says it is ready
  pid_t instance = 0;
  long long instanceStartedMs = 0;
  long long nextStartMs = 0;
  int delayMs = 0;
  long long restarts = 0;
  long long generation = 0;  // instances started
  bool hold = false;
  bool paused = false;
  long long pausedSinceMs = 0;
  long long holdSinceMs = 0;
  Fd input;   // the input socket, held across instances (-1: each instance binds its own)
  Fd notify;  // where the instance says READY=1
  // The command lock it was started under (by a command or its watch), held until it runs.
  Fd commandLock;
  bool takingOver = false;        // started by the watch of a supervisor that ended
  pid_t watch = 0;                // the process that starts it again should it end unexpectedly
  std::vector<std::string> argv;  // its own command line, for the watch

  void save() {
    state["supervisor"] = std::to_string(getpid());
    state["instance"] = std::to_string(instance);
    state["restarts"] = std::to_string(restarts);
    state["generation"] = std::to_string(generation);
    state["hold"] = hold ? "1" : "0";
    state["pause"] = paused ? "1" : "0";
    state["socket_held"] = input.get() >= 0 ? "1" : "0";
    vexo::writeKeyValues(statePath(config, kSupervisorState), state);
  }

  // Starts an instance of the engine in the foreground with the service's configuration and
  // pid file, the held input socket as its first listening descriptor.
  bool spawn() {
    const std::vector<std::string> args = engineCommandLine(config);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Its figures and messages are for whoever reads the status.
    engineFilesReady(config);
    // A readiness left from an earlier instance is not this one's.
    char stale[64];
    while (notify.get() >= 0 && recv(notify.get(), stale, sizeof stale, MSG_DONTWAIT) >= 0) {
    }
    // What the instance says about itself, for a start that fails; bounded by the tick.
    Fd output(open(statePath(config, kInstanceLog).c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
    Fd devNull(open("/dev/null", O_RDONLY | O_CLOEXEC));
    // Its environment: the supervisor's, with the socket handed over and the notify socket.
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      if (strncmp(*e, "LISTEN_", 7) != 0 && strncmp(*e, "NOTIFY_SOCKET=", 14) != 0 &&
          strncmp(*e, kInstanceIdEnvironment, strlen(kInstanceIdEnvironment)) != 0)
        environment.emplace_back(*e);
    }
    const std::string instanceId = newInstanceId();
    environment.push_back(std::string(kInstanceIdEnvironment) + "=" + instanceId);
    if (notify.get() >= 0)
      environment.push_back("NOTIFY_SOCKET=" + statePath(config, kNotifySocket));
    size_t listenPid = environment.size();
    if (input.get() >= 0) {
      environment.emplace_back("LISTEN_FDS=1");
      listenPid = environment.size();
      environment.emplace_back("LISTEN_PID=" + std::string(10, ' '));  // the child's, below
    }
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (std::string& e : environment) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    const std::string startedWith = configurationHash(vexo::readSmallFile(config.confFile), config);
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      dup2(devNull.get(), 0);
      dup2(output.get() >= 0 ? output.get() : devNull.get(), 1);
      dup2(output.get() >= 0 ? output.get() : devNull.get(), 2);
      if (input.get() >= 0) {
        if (input.get() != kListenFd) dup2(input.get(), kListenFd);
        fcntl(kListenFd, F_SETFD, 0);
        closefrom(kListenFd + 1);
        // LISTEN_PID names the process that takes the socket: this one, once it execs.
        char* digits = envp[listenPid] + strlen("LISTEN_PID=");
        char text[16];
        int length = 0;
        for (unsigned long n = static_cast<unsigned long>(getpid()); n != 0 || length == 0;
             n /= 10) {
          text[length++] = static_cast<char>('0' + n % 10);
        }
        for (int i = 0; i < length; ++i) digits[i] = text[length - 1 - i];
        digits[length] = '\0';
      } else {
        closefrom(3);
      }
      sigset_t none;
      sigemptyset(&none);
      pthread_sigmask(SIG_SETMASK, &none, nullptr);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    launcher = pid;
    ++generation;
    // What this instance was started with, which the command's record of what runs names.
    state["config_hash"] = startedWith;
    state["instance_id"] = instanceId;
    instanceStartedMs = vexo::monotonicMs();
    save();
    return true;
  }

  // The instance is ready once it says so, or once its pid file names it.
  bool ready() {
    char message[256];
    ssize_t n;
    while (notify.get() >= 0 &&
           (n = recv(notify.get(), message, sizeof message - 1, MSG_DONTWAIT)) >= 0) {
      message[n] = '\0';
      if (strstr(message, "READY=1") != nullptr) return true;
    }
    const std::string text = vexo::readSmallFile(config.pidFile);
    return atoi(text.c_str()) == launcher;
  }

  void adopt() {
    instance = launcher;
    launcher = 0;
    state["since"] = std::to_string(time(nullptr));
    save();
  }

  // The instance ended on its own: note how, and when to start it again.
  void ended(int status) {
    const std::string how = vexo::exitText(status);
    const long long ranMs = vexo::monotonicMs() - instanceStartedMs;
    instance = 0;
    launcher = 0;
    ++restarts;
    delayMs = delayMs == 0 || ranMs >= config.stableMs
                  ? config.restartDelayMs
                  : std::min(delayMs * 2, config.restartDelayMaxMs);
    nextStartMs = vexo::monotonicMs() + delayMs;
    state["last_exit"] = how;
    state["last_exit_time"] = std::to_string(time(nullptr));
    state["restart_delay_ms"] = std::to_string(delayMs);
    syslog(LOG_ERR, "vexosyslog: forwarding instance %s; starting it again in %d ms", how.c_str(),
           delayMs);
    forget(0, WIFSIGNALED(status));
  }

  // An instance is gone: what it counted as lost is kept (`crashed`: a signal ended it, and
  // what it held is lost), and the next one writes its own pid file, statistics (and, when the
  // supervisor holds none, its own socket).
  void forget(pid_t reaped, bool crashed) {
    if (reaped != 0) state["reaped"] = std::to_string(reaped);
    // Its figures go on with the next instance's.
    EngineLosses lost;
    RunRecord ran;
    if (!readRunRecord(config, &ran)) ran.destinations.clear();
    if (!engineInstanceEnded(config, ran.destinations, crashed, &lost)) {
      syslog(LOG_ERR, "vexosyslog: supervisor: cannot keep the ended instance's figures in %s",
             config.stateDir.c_str());
    }
    keepLosses(lost);
    state["since"] = "";
    save();
    unlink(config.pidFile.c_str());
    if (input.get() < 0) unlink(config.inputSocket.c_str());
  }

  // Started by the watch of a supervisor that ended unexpectedly (a kill -9), under the
  // command lock: the earlier state is kept and counted, and the instance that supervisor
  // left is replaced by one of this supervisor's own, with the same input socket, so that
  // nothing is refused meanwhile (what waits in the socket stays for the new instance).
  void takeOver() {
    state = vexo::readKeyValues(statePath(config, kSupervisorState));
    restarts = vexo::numberOf(state, "restarts");
    generation = vexo::numberOf(state, "generation");
    state["supervisor_restarts"] = std::to_string(vexo::numberOf(state, "supervisor_restarts") + 1);
    state["supervisor_restarted"] = std::to_string(time(nullptr));
    const pid_t orphan = servicePid(config);
    if (orphan == 0) return;
    input.reset(socketOf(orphan, config.inputSocket));
    stopInstance(orphan, config, input.get() < 0);
    forget(0, false);
  }

  // A child that waits for this supervisor to end: if it ends without ending its watch (a
  // kill -9), the watch becomes a new supervisor with the same command line, under the
  // command lock, unless a stop was under way or another supervisor already runs.
  void startWatch() {
    std::vector<std::string> args = argv;
    args.emplace_back("--take-over");
    args.emplace_back("1");
    args.emplace_back("--lock-fd");
    args.emplace_back("3");
    std::vector<char*> watchArgv;
    watchArgv.reserve(args.size() + 1);
    for (std::string& a : args) watchArgv.push_back(&a[0]);
    watchArgv.push_back(nullptr);
    const std::string lockPath = config.pidFile + ".lock";
    const std::string statePathText = statePath(config, kSupervisorState);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) return;
    if (pid > 0) {
      watch = pid;
      state["watch"] = std::to_string(pid);
      save();
      return;
    }
    input.reset();
    notify.reset();
    prctl(PR_SET_PDEATHSIG, SIGHUP);
    sigset_t waited;
    sigemptyset(&waited);
    sigaddset(&waited, SIGHUP);
    sigaddset(&waited, SIGTERM);
    int sig = SIGHUP;
    if (getppid() == parent && sigwait(&waited, &sig) != 0) _exit(1);
    if (sig != SIGHUP) _exit(0);
    Fd lock(open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0) _exit(1);
    while (flock(lock.get(), LOCK_EX) != 0) {
      if (errno != EINTR) _exit(1);
    }
    const vexo::KeyValues last = vexo::readKeyValues(statePathText);
    if (vexo::numberOf(last, "hold") == 1 || vexo::numberOf(last, "supervisor") != parent ||
        supervisorPid(config) != 0) {
      _exit(0);
    }
    syslog(LOG_ERR, "vexosyslog: forwarding supervisor %d ended unexpectedly; starting it again",
           static_cast<int>(parent));
    if (dup2(lock.get(), 3) != 3) _exit(1);
    closefrom(4);
    execv(watchArgv[0], watchArgv.data());
    _exit(127);
  }

  void endWatch() {
    if (watch <= 0) return;
    kill(watch, SIGTERM);
    int status = 0;
    while (waitpid(watch, &status, 0) < 0 && errno == EINTR) {
    }
    watch = 0;
  }

  // Adds what an instance lost, by the engine's counts, to the totals of this supervisor's
  // earlier instances, before its files are removed or cut off.
  void keepLosses(const EngineLosses& lost) {
    auto add = [this](const char* key, long long value) {
      if (value > 0) state[key] = std::to_string(vexo::numberOf(state, key) + value);
    };
    add(kLostSpoolFull, lost.spoolFull);
    add(kLostQueueFull, lost.queueFull);
    add(kLostRateLimited, lost.rateLimited);
    if (lost.rateLimited > 0 && vexo::numberOf(state, kLostRateLimitedSince) <= 0)
      state[kLostRateLimitedSince] = std::to_string(lost.rateLimitedSince);
    if (lost.crashUpTo > 0) {
      add(kLostCrashes, 1);
      add(kLostCrashUpTo, lost.crashUpTo);
      if (vexo::numberOf(state, kLostCrashSince) <= 0)
        state[kLostCrashSince] = std::to_string(time(nullptr));
    }
    add(kLostJournalSuppressed, lost.journalSuppressed);
    if (lost.journalSuppressed > 0 && vexo::numberOf(state, kLostJournalSuppressedSince) <= 0)
      state[kLostJournalSuppressedSince] = std::to_string(lost.journalSuppressedSince);
  }

  // Keeps the instance's files small: its output here, the engine's own files there.
  void boundFiles() {
    const std::string log = statePath(config, kInstanceLog);
    struct stat st;
    // Best effort: a file that cannot be emptied is tried again at the next tick.
    if (stat(log.c_str(), &st) == 0 && st.st_size > kInstanceLogMax)
      (void)!truncate(log.c_str(), 0);
    EngineLosses cut;
    engineBoundFiles(config, &cut);
    if (cut.rateLimited > 0 || cut.journalSuppressed > 0) {
      keepLosses(cut);
      save();
    }
  }

  int run() {
    sigset_t handled;
    sigemptyset(&handled);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGHUP}) sigaddset(&handled, sig);
    pthread_sigmask(SIG_BLOCK, &handled, nullptr);
    vexo::makeDirectories(vexo::directoryOf(config.inputSocket), 0755);
    if (takingOver) takeOver();
    // Every program of the device may log to it, as to the system's log socket.
    if (input.get() < 0) input.reset(boundDatagramSocket(config.inputSocket, 0666));
    if (input.get() < 0) {
      syslog(LOG_ERR,
             "vexosyslog: supervisor: cannot hold the input socket %s; each instance binds its own",
             config.inputSocket.c_str());
    }
    notify.reset(boundDatagramSocket(statePath(config, kNotifySocket), 0600));
    if (!takingOver) state["started"] = std::to_string(time(nullptr));
    save();
    commandLock.reset();  // a command may run from here on: this supervisor is in place
    // Where systemd runs it (its unit has an invocation), systemd starts it again.
    if (getenv("INVOCATION_ID") == nullptr) startWatch();
    for (;;) {
      if (!hold && !paused && instance == 0 && launcher == 0 &&
          vexo::monotonicMs() >= nextStartMs && !spawn()) {
        nextStartMs = vexo::monotonicMs() + config.restartDelayMaxMs;
      }
      long long waitMs = 1000;
      if (launcher != 0) waitMs = 5;  // until it says it is ready
      if (instance == 0 && launcher == 0 && !hold && !paused)
        waitMs = std::max(1LL, std::min(waitMs, nextStartMs - vexo::monotonicMs()));
      struct timespec timeout = {static_cast<time_t>(waitMs / 1000),
                                 static_cast<long>(waitMs % 1000) * 1000000L};
      siginfo_t info;
      // Pending signals come lowest number first: a stop's SIGUSR1 (and a restart's SIGUSR2)
      // is always taken before the SIGCHLD of the instance that the command ends.
      int sig = sigtimedwait(&handled, &info, &timeout);
      if ((sig == SIGUSR1 || sig == SIGTERM || sig == SIGINT) && !hold)
        holdSinceMs = vexo::monotonicMs();
      if (sig == SIGUSR1) {
        hold = true;
        save();
      } else if (sig == SIGUSR2) {
        paused = true;
        pausedSinceMs = vexo::monotonicMs();
        save();
      } else if (sig == SIGHUP) {
        // A restart's new instance: at once, and with the backoff afresh.
        paused = false;
        delayMs = 0;
        nextStartMs = 0;
        save();
      } else if (sig == SIGTERM || sig == SIGINT) {
        hold = true;
        save();
        if (instance != 0 || launcher > 0)
          stopInstance(instance != 0 ? instance : launcher, config, true);
      }
      int status = 0;
      pid_t done;
      while ((done = waitpid(-1, &status, WNOHANG)) > 0) {
        if (done == watch) {
          // Its watch ended before it (killed): a supervisor without one would not be started
          // again after its own end, so another takes its place.
          watch = 0;
          syslog(LOG_ERR, "vexosyslog: supervisor: its watch %d %s; starting another",
                 static_cast<int>(done), vexo::exitText(status).c_str());
          if (!hold && getenv("INVOCATION_ID") == nullptr) startWatch();
          continue;
        }
        if (done != launcher && done != instance) continue;
        instance = 0;
        launcher = 0;
        if (hold || paused) {
          // Ended by a stop or a restart: nothing to start here (killed when it would not end
          // in time: what it held is lost as in a crash).
          forget(done, WIFSIGNALED(status));
        } else {
          ended(status);  // a crash, or it never came up
        }
      }
      // A restart whose command ended (a host killed in the middle of a "set") never resumes
      // it: after the longest such stop, it starts the instance from the file by itself.
      if (paused && instance == 0 && launcher == 0 &&
          vexo::monotonicMs() - pausedSinceMs > config.stopWaitMs + kPauseGraceMs) {
        syslog(LOG_ERR,
               "vexosyslog: supervisor: the restart that paused it did not resume it; starting the "
               "instance again");
        paused = false;
        nextStartMs = 0;
        save();
      }
      if (launcher > 0) {
        if (ready()) {
          adopt();
        } else if (vexo::monotonicMs() - instanceStartedMs > 10000) {
          // Running, but never ready: it is ended and tried again.
          kill(launcher, SIGKILL);
        }
      }
      if (hold && instance == 0 && launcher == 0) {
        endWatch();
        return 0;
      }
      boundFiles();
    }
  }
};

}  // namespace

int runSupervisor(int argc, char** argv) {
  Supervisor s;
  // Started under a command (or by its watch, which takes the earlier supervisor's place):
  // the command lock comes as an inherited descriptor, held until its state is written.
  if (argc >= 3 && strcmp(argv[argc - 2], "--lock-fd") == 0) {
    s.commandLock.reset(atoi(argv[argc - 1]));
    fcntl(s.commandLock.get(), F_SETFD, FD_CLOEXEC);
    argc -= 2;
  }
  if (argc >= 3 && strcmp(argv[argc - 2], "--take-over") == 0) {
    s.takingOver = true;
    argc -= 2;
  }
  s.argv.assign(argv, argv + argc);
  std::string unknown;
  if (!readSupervisorCommandLine(argc, argv, &s.config, &unknown)) {
    syslog(LOG_ERR, "vexosyslog: supervisor: unknown option %s", unknown.c_str());
    return 2;
  }
  openlog("vexo-syslog-supervisor", LOG_PID, LOG_DAEMON);
  return s.run();
}

}  // namespace vexosyslog
