// The forwarding instance's supervisor: starts rsyslogd and starts it again when it dies (a
// crash, an OOM kill, kill -9), with a growing delay while it keeps dying. rsyslogd runs as
// it always does (it daemonises once initialised); the supervisor is its subreaper, so the
// daemon stays its child to wait for. Its state file tells the status report the pids, the
// restarts and the last exit.
//
// Signals: SIGUSR1 asks it to start no further instance (a stop is under way; the stopping
// command ends the instance itself and then the supervisor ends); SIGTERM or SIGINT make it
// stop the instance as a stop does, and end.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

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

struct Supervisor {
  ServiceConfig config;
  vexo::KeyValues state;
  pid_t launcher = 0;  // rsyslogd's first process, until it has daemonised
  pid_t instance = 0;
  long long instanceStartedMs = 0;
  long long nextStartMs = 0;
  int delayMs = 0;
  long long restarts = 0;
  bool hold = false;
  long long holdSinceMs = 0;

  void save() {
    state["supervisor"] = std::to_string(getpid());
    state["instance"] = std::to_string(instance);
    state["restarts"] = std::to_string(restarts);
    state["hold"] = hold ? "1" : "0";
    vexo::writeKeyValues(statePath(config, kSupervisorState), state);
  }

  // Starts rsyslogd with the service's configuration and pid file.
  bool spawn() {
    std::vector<std::string> args = {config.rsyslogd, "-f", config.confFile, "-i", config.pidFile};
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // rsyslog's figures and messages are for whoever reads the status: made readable here,
    // since rsyslog would create its statistics file 0600 (it keeps a file's mode).
    for (const char* name : {kStatsLog, kEngineMessages}) {
      Fd made(
          open(statePath(config, name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
      if (made.get() >= 0) fchmod(made.get(), 0644);
    }
    // What the instance says about itself, for a start that fails; bounded by the tick.
    Fd output(open(statePath(config, kInstanceLog).c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
    Fd devNull(open("/dev/null", O_RDONLY | O_CLOEXEC));
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      dup2(devNull.get(), 0);
      dup2(output.get() >= 0 ? output.get() : devNull.get(), 1);
      dup2(output.get() >= 0 ? output.get() : devNull.get(), 2);
      closefrom(3);
      sigset_t none;
      sigemptyset(&none);
      pthread_sigmask(SIG_SETMASK, &none, nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    launcher = pid;
    instanceStartedMs = vexo::monotonicMs();
    return true;
  }

  // The daemon that the launcher left: the pid its pid file names, once it is our child.
  bool adoptDaemon() {
    std::string text = vexo::readSmallFile(config.pidFile);
    pid_t pid = static_cast<pid_t>(atoi(text.c_str()));
    if (pid <= 0 || !vexo::isAlive(pid) || vexo::parentOf(pid) != getpid()) return false;
    instance = pid;
    state["since"] = std::to_string(time(nullptr));
    save();
    return true;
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
    state["since"] = "";
    save();
    syslog(LOG_ERR, "vexosyslog: forwarding instance %s; starting it again in %d ms", how.c_str(),
           delayMs);
    keepLosses(vexo::readSmallFile(statePath(config, kStatsLog)),
               vexo::readSmallFile(statePath(config, kEngineMessages)));
    save();
    // The next instance writes its own pid file, socket and statistics.
    unlink(config.pidFile.c_str());
    unlink(config.inputSocket.c_str());
    unlink(statePath(config, kStatsLog).c_str());
    unlink(statePath(config, kStatsPrevious).c_str());
    unlink(statePath(config, kEngineMessages).c_str());
  }

  // Adds what an instance's statistics and messages counted as lost to the totals of this
  // supervisor's earlier instances, before they are removed or cut off.
  void keepLosses(const std::string& stats, const std::string& messages) {
    long long spoolFull = 0, queueFull = 0, since = 0;
    discardedIn(stats, &spoolFull, &queueFull);
    const long long rateLimited = rateLimitedIn(messages, &since);
    auto add = [this](const char* key, long long value) {
      if (value > 0) state[key] = std::to_string(vexo::numberOf(state, key) + value);
    };
    add(kLostSpoolFull, spoolFull);
    add(kLostQueueFull, queueFull);
    add(kLostRateLimited, rateLimited);
    if (rateLimited > 0 && vexo::numberOf(state, kLostRateLimitedSince) <= 0)
      state[kLostRateLimitedSince] = std::to_string(since);
  }

  // Keeps rsyslog's statistics file small: the latest figures move to the previous file,
  // and rsyslog (which appends) goes on at the start of the emptied one.
  void boundFiles() {
    const std::string stats = statePath(config, kStatsLog);
    struct stat st;
    if (stat(stats.c_str(), &st) == 0 && st.st_size > kStatsLogMax) {
      std::string text = vexo::readSmallFile(stats);
      const std::string previous = statePath(config, kStatsPrevious);
      const std::string temporary = previous + ".tmp";
      Fd out(open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      if (out.get() >= 0 && vexo::writeAll(out.get(), text)) {
        out.reset();
        // Best effort, as below: a file that cannot be emptied is tried again next tick.
        if (rename(temporary.c_str(), previous.c_str()) == 0) (void)!truncate(stats.c_str(), 0);
      }
    }
    for (const char* name : {kInstanceLog, kEngineMessages}) {
      const std::string log = statePath(config, name);
      // Best effort: a file that cannot be emptied is tried again at the next tick.
      if (stat(log.c_str(), &st) == 0 && st.st_size > kInstanceLogMax) {
        // What rsyslog's messages counted as lost is kept before they are cut off.
        const std::string text = vexo::readSmallFile(log);
        if (truncate(log.c_str(), 0) == 0 && std::string(name) == kEngineMessages) {
          keepLosses("", text);
          save();
        }
      }
    }
  }

  int run() {
    sigset_t handled;
    sigemptyset(&handled);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGUSR1, SIGHUP}) sigaddset(&handled, sig);
    pthread_sigmask(SIG_BLOCK, &handled, nullptr);
    // The daemon that rsyslogd's first process leaves becomes this process's child.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    state["started"] = std::to_string(time(nullptr));
    save();
    for (;;) {
      if (!hold && instance == 0 && launcher == 0 && vexo::monotonicMs() >= nextStartMs &&
          !spawn()) {
        nextStartMs = vexo::monotonicMs() + config.restartDelayMaxMs;
      }
      long long waitMs = 1000;
      if (launcher != 0) waitMs = 10;  // until the daemon has written its pid file
      if (instance == 0 && launcher == 0 && !hold)
        waitMs = std::max(1LL, std::min(waitMs, nextStartMs - vexo::monotonicMs()));
      struct timespec timeout = {static_cast<time_t>(waitMs / 1000),
                                 static_cast<long>(waitMs % 1000) * 1000000L};
      siginfo_t info;
      // Pending signals come lowest number first: a stop's SIGUSR1 is always taken before
      // the SIGCHLD of the instance that the stop ends.
      int sig = sigtimedwait(&handled, &info, &timeout);
      if ((sig == SIGUSR1 || sig == SIGTERM || sig == SIGINT) && !hold)
        holdSinceMs = vexo::monotonicMs();
      if (sig == SIGUSR1) {
        hold = true;
        save();
      } else if (sig == SIGTERM || sig == SIGINT) {
        hold = true;
        save();
        if (instance != 0) stopInstance(instance, config);
      }
      int status = 0;
      pid_t done;
      while ((done = waitpid(-1, &status, WNOHANG)) > 0) {
        if (done == launcher) {
          // Status 0: initialised and daemonised. Anything else: it never came up.
          if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            launcher = -1;  // the daemon is to be adopted
          } else if (hold) {
            launcher = 0;
          } else {
            ended(status);
          }
        } else if (done == instance) {
          instance = 0;
          if (hold) {
            save();
          } else {
            ended(status);
          }
        }
      }
      // Under a stop too: the stopping command ends it by its pid file, and it is reaped here.
      if (launcher == -1 && adoptDaemon()) launcher = 0;
      // A daemon writes its pid file before its first process ends; a little grace for a
      // stop, more for a start.
      if (launcher == -1 && (vexo::monotonicMs() - instanceStartedMs > 10000 ||
                             (hold && vexo::monotonicMs() - holdSinceMs > 200))) {
        // Initialised, but no daemon of ours is named in the pid file: it did not come up.
        launcher = 0;
        if (!hold) {
          ended(W_EXITCODE(0, 0));
          state["last_exit"] = "daemonised, but no process of its own is in its pid file";
          save();
        }
      }
      if (hold && instance == 0 && launcher == 0) return 0;
      boundFiles();
    }
  }
};

}  // namespace

int runSupervisor(int argc, char** argv) {
  Supervisor s;
  std::string unknown;
  if (!readSupervisorCommandLine(argc, argv, &s.config, &unknown)) {
    syslog(LOG_ERR, "vexosyslog: supervisor: unknown option %s", unknown.c_str());
    return 2;
  }
  openlog("vexo-syslog-supervisor", LOG_PID, LOG_DAEMON);
  return s.run();
}

}  // namespace vexosyslog
