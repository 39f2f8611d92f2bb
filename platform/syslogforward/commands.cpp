// The forwarding service's commands: starting, stopping and restarting the private engine
// instance (its own configuration, pid file, input socket and work directory) under its
// supervisor, one command at a time under the command lock, and the boot-time start.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "run_record.h"
#include "service.h"
#include "service_internal.h"
#include "vexo/clock.h"
#include "vexo/error_text.h"
#include "vexo/files.h"
#include "vexo/processes.h"
#include "vexo/state_file.h"

namespace vexosyslog {

namespace {

// The command lock's descriptor while this thread runs a command under it, else -1: a
// supervisor that the command starts holds it too until it has written its state.
thread_local int tCommandLock = -1;

// Kills the supervisor by its pid, and first its watch, which would start it again.
void killSupervisor(pid_t supervisor, const ServiceConfig& config) {
  const pid_t watch = static_cast<pid_t>(
      vexo::numberOf(vexo::readKeyValues(statePath(config, kSupervisorState)), "watch"));
  if (watch > 0 && vexo::isAlive(watch) && vexo::parentOf(watch) == supervisor) {
    kill(watch, SIGKILL);
    vexo::waitGone(watch, 5000);
  }
  kill(supervisor, SIGKILL);
  vexo::waitGone(supervisor, 5000);
}

}  // namespace

int commandLockFd() { return tCommandLock; }

int serviceStop(const ServiceConfig& config) {
  // The supervisor first, so that it does not start the instance again once it is stopped.
  pid_t supervisor = supervisorPid(config);
  pid_t held = 0;
  if (supervisor != 0 && !holdSupervisor(supervisor, config, &held)) {
    syslog(LOG_ERR,
           "vexosyslog: forwarding supervisor %d did not take the stop within %d ms; killing it",
           static_cast<int>(supervisor), config.holdWaitMs);
    killSupervisor(supervisor, config);
  }
  pid_t pid = servicePid(config);
  // The instance the supervisor has just started may not have written its pid file yet.
  if (held != 0 && held != pid && vexo::isAlive(held) && vexo::parentOf(held) == supervisor)
    pid = held;
  if (pid != 0 && !stopInstance(pid, config, true)) return -1;
  if (supervisor != 0 && !vexo::waitGone(supervisor, 5000)) killSupervisor(supervisor, config);
  unlink(config.pidFile.c_str());  // stale or absent: nothing is left to stop
  removeRunRecord(config);
  return 0;
}

namespace {

// What killed commands and writers left: the candidate configuration, which exists only
// within a command under the command lock, and the temporary files whose writer process is
// gone, of the state files and of the candidate itself.
void removeLeftovers(const ServiceConfig& config) {
  unlink((config.confFile + ".new").c_str());
  for (const std::string& dir : {config.stateDir, vexo::directoryOf(config.confFile)}) {
    vexo::removeEntries(dir,
                        [](int, const char* name) { return vexo::isDeadWritersTemporary(name); });
  }
}

// Holds the instance's lock file (beside its pid file) locked for one command, so that
// concurrent requests start and stop the instance one after the other: the candidate
// configuration, the pid file and the input socket are never shared between two commands.
class CommandLock {
 public:
  explicit CommandLock(const ServiceConfig& config) : path_(config.pidFile + ".lock") {
    if (!vexo::makeDirectories(vexo::directoryOf(path_), 0755)) return;
    fd_.reset(open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd_.get() < 0) return;
    while (flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) {
        fd_.reset();
        return;
      }
    }
    removeLeftovers(config);
    tCommandLock = fd_.get();
  }
  ~CommandLock() {
    if (fd_.get() >= 0) tCommandLock = -1;
  }
  CommandLock(const CommandLock&) = delete;
  CommandLock& operator=(const CommandLock&) = delete;
  bool held() const { return fd_.get() >= 0; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  Fd fd_;  // closing it releases the lock
};

// Keeps a command's outcome for the status report.
void recordCommand(const ServiceConfig& config, const char* command, bool ok,
                   const std::string& reason) {
  if (!vexo::makeDirectories(config.stateDir, 0755)) return;
  vexo::writeKeyValues(statePath(config, kLastCommand), {{"command", command},
                                                         {"ok", ok ? "1" : "0"},
                                                         {"reason", reason},
                                                         {"time", std::to_string(time(nullptr))}});
}

const char* commandName(SYSLOG_SERVICE_ENABLE_CMD command) {
  switch (command) {
    case SYSLOG_SERVICE_START:
      return "start";
    case SYSLOG_SERVICE_STOP:
      return "stop";
    case SYSLOG_SERVICE_RESTART:
      return "restart";
  }
  return "unknown";
}

// True when `lock` is held; otherwise the failure is logged and recorded as the outcome of
// `command`.
bool lockHeld(const CommandLock& lock, const ServiceConfig& config,
              SYSLOG_SERVICE_ENABLE_CMD command) {
  if (lock.held()) return true;
  std::string why =
      "cannot lock the forwarding service (" + lock.path() + "): " + vexo::errnoText(errno);
  syslog(LOG_ERR, "vexosyslog: %s", why.c_str());
  recordCommand(config, commandName(command), false, why);
  return false;
}

// Start or restart under the lock; the outcome recorded as `name`.
int startRecorded(const std::vector<Destination>& all, const ServiceConfig& config,
                  const char* name, std::string* outcome, Apply apply = Apply::kIfChanged) {
  std::string why;
  if (serviceStart(all, config, &why, apply) != 0) {
    recordCommand(config, name, false, why);
    if (outcome != nullptr) *outcome = why;
    return -1;
  }
  std::string done = "forwarding to " + targetsText(all);
  recordCommand(config, name, true, done);
  if (outcome != nullptr) *outcome = done;
  return 0;
}

}  // namespace

int serviceCommand(const VexoSyslogSetting::Impl& settings, SYSLOG_SERVICE_ENABLE_CMD command,
                   const ServiceConfig& config) {
  std::vector<Destination> all;
  if (!destinationsWith(settings, config, &all)) {
    std::string why = "cannot read the destinations file " + config.destinationsFile;
    syslog(LOG_ERR, "vexosyslog: %s", why.c_str());
    recordCommand(config, commandName(command), false, why);
    return -1;
  }
  return serviceCommand(all, command, config);
}

int serviceCommand(const std::vector<Destination>& all, SYSLOG_SERVICE_ENABLE_CMD command,
                   const ServiceConfig& config) {
  CommandLock lock(config);
  if (!lockHeld(lock, config, command)) return -1;
  switch (command) {
    case SYSLOG_SERVICE_START:
    case SYSLOG_SERVICE_RESTART:
      // The engine does not reload on SIGHUP: both replace any running instance.
      return startRecorded(all, config, commandName(command), nullptr, Apply::kAlways);
    case SYSLOG_SERVICE_STOP: {
      bool stopped = serviceStop(config) == 0;
      recordCommand(config, "stop", stopped,
                    stopped ? "stopped" : "the forwarding instance did not stop");
      return stopped ? 0 : -1;
    }
  }
  syslog(LOG_ERR, "vexosyslog: unknown forwarding service command %d", static_cast<int>(command));
  return -1;
}

int serviceApplyStored(SYSLOG_SERVICE_ENABLE_CMD command, const ServiceConfig& config) {
  CommandLock lock(config);
  if (!lockHeld(lock, config, command)) return -1;
  std::vector<Destination> stored;
  std::string why;
  if (!loadStoredDestinations(config.settingsFile, config, &stored, &why)) {
    syslog(LOG_ERR, "vexosyslog: %s", why.c_str());
    recordCommand(config, commandName(command), false, why);
    return -1;
  }
  const bool wantsOn = command != SYSLOG_SERVICE_STOP;
  // The instance runs while any destination takes records.
  if (forwardsAny(stored)) {
    // A stop that a later save switched on again starts the instance: its outcome is a start.
    return startRecorded(stored, config, wantsOn ? commandName(command) : "start", nullptr);
  }
  bool stopped = serviceStop(config) == 0;
  recordCommand(config, "stop", stopped,
                stopped ? "stopped" : "the forwarding instance did not stop");
  return stopped ? 0 : -1;
}

int serviceBoot(const std::string& settingsFile, const ServiceConfig& config,
                std::string* outcome) {
  // The file is read under the lock, as every command reads it: a "set" that saved before
  // the boot took the lock is what the boot applies.
  CommandLock lock(config);
  if (!lock.held()) {
    *outcome =
        "cannot lock the forwarding service (" + lock.path() + "): " + vexo::errnoText(errno);
    syslog(LOG_ERR, "vexosyslog: boot: forwarding not started: %s", outcome->c_str());
    recordCommand(config, "boot", false, *outcome);
    return -1;
  }
  std::vector<Destination> stored;
  if (!loadStoredDestinations(settingsFile, config, &stored, outcome)) {
    syslog(LOG_ERR, "vexosyslog: boot: forwarding not started: %s", outcome->c_str());
    recordCommand(config, "boot", false, *outcome);
    return -1;
  }
  if (!forwardsAny(stored)) {
    // Nothing may forward while the switch is off, whatever an earlier run left.
    if (serviceStop(config) != 0) {
      *outcome = "forwarding is off, but the running instance did not stop";
      syslog(LOG_ERR, "vexosyslog: boot: %s", outcome->c_str());
      recordCommand(config, "boot", false, *outcome);
      return -1;
    }
    *outcome = "forwarding is off";
    syslog(LOG_INFO, "vexosyslog: boot: forwarding is off");
    recordCommand(config, "boot", true, *outcome);
    return 0;
  }
  if (startRecorded(stored, config, "boot", outcome) != 0) {
    syslog(LOG_ERR, "vexosyslog: boot: forwarding not started: %s", outcome->c_str());
    return -1;
  }
  syslog(LOG_INFO, "vexosyslog: boot: %s", outcome->c_str());
  return 0;
}

int serviceReconcile(const ServiceConfig& config, std::string* outcome) {
  CommandLock lock(config);
  if (!lock.held()) {
    *outcome =
        "cannot lock the forwarding service (" + lock.path() + "): " + vexo::errnoText(errno);
    syslog(LOG_ERR, "vexosyslog: reconcile: %s", outcome->c_str());
    return -1;
  }
  std::vector<Destination> stored;
  std::string unread;
  if (!loadStoredDestinations(config.settingsFile, config, &stored, &unread)) {
    *outcome = "cannot read the stored settings (" + config.settingsFile + ", " +
               config.destinationsFile + ")";
    syslog(LOG_ERR, "vexosyslog: reconcile: %s", outcome->c_str());
    return -1;
  }
  const pid_t pid = servicePid(config);
  const pid_t supervisor = supervisorPid(config);
  const bool paused =
      vexo::numberOf(vexo::readKeyValues(statePath(config, kSupervisorState)), "pause") == 1;
  if (!forwardsAny(stored)) {
    if (pid == 0 && supervisor == 0) {
      *outcome = "forwarding is off, and nothing runs";
      return 0;
    }
    const bool stopped = serviceStop(config) == 0;
    *outcome = stopped ? "forwarding is off: the instance that still ran was stopped"
                       : "forwarding is off, but the running instance did not stop";
    syslog(stopped ? LOG_INFO : LOG_ERR, "vexosyslog: reconcile: %s", outcome->c_str());
    recordCommand(config, "reconcile", stopped, *outcome);
    return stopped ? 0 : -1;
  }
  // What runs agrees with what is stored when its supervisor started it, and runs it unpaused,
  // with the configuration the stored settings render to now.
  std::string text, reason;
  const bool rendered = renderForwardConfig(stored, config, &text, &reason);
  const vexo::KeyValues state = vexo::readKeyValues(statePath(config, kSupervisorState));
  const auto startedWith = state.find("config_hash");
  if (rendered && pid != 0 && supervisor != 0 && !paused &&
      vexo::readSmallFile(config.confFile) == text && startedWith != state.end() &&
      startedWith->second == configurationHash(text, config)) {
    // A command killed after it started the instance left no record of it: this is what runs.
    RunRecord record;
    if (!runningRecord(config, state, pid, &record))
      recordWhatRuns(stored, startedWith->second, config);
    *outcome = "the running instance forwards what is stored";
    return 0;
  }
  const std::string why = pid == 0 || supervisor == 0 || paused
                              ? "no supervised instance ran"
                              : "the running instance did not forward what is stored";
  std::string started;
  const int result = startRecorded(stored, config, "reconcile", &started);
  *outcome = why + "; " + (result == 0 ? "started: " : "not started: ") + started;
  syslog(result == 0 ? LOG_INFO : LOG_ERR, "vexosyslog: reconcile: %s", outcome->c_str());
  recordCommand(config, "reconcile", result == 0, *outcome);
  return result;
}

}  // namespace vexosyslog
