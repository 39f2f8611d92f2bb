// The forwarding service's commands: starting, stopping and restarting the private rsyslogd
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

// The checker's output for a log line: printable, one line, bounded.
std::string complaint(const std::string& output) {
  std::string out;
  for (char c : output) {
    if (out.size() >= 400) break;
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '\n') {
      if (!out.empty() && out.back() != ' ') out += " | ";
    } else {
      out.push_back(u >= 0x20 && u < 0x7f ? c : '?');
    }
  }
  return out;
}

bool writeConfig(const std::string& path, const std::string& text) {
  Fd file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (file.get() < 0) return false;
  if (!vexo::writeAll(file.get(), text)) return false;
  if (fsync(file.get()) != 0) return false;
  return close(file.release()) == 0;
}

// Logs a failure as "vexosyslog: TEXT" and keeps TEXT for the caller.
int failWith(std::string* why, const std::string& text) {
  syslog(LOG_ERR, "vexosyslog: %s", text.c_str());
  if (why != nullptr) *why = text;
  return -1;
}

// The further destinations of `config.destinationsFile` (none without one); false when the
// file cannot be read.
bool loadFurther(const ServiceConfig& config, std::vector<Destination>* further) {
  further->clear();
  return config.destinationsFile.empty() || loadDestinations(config.destinationsFile, further) == 0;
}

bool hasFurtherOn(const std::vector<Destination>& all) {
  return std::any_of(all.begin(), all.end(),
                     [](const Destination& d) { return d.id != kFirstDestination && d.enable; });
}

// Destination 1 of `all` (a default one, off, when it holds none).
Destination firstOf(const std::vector<Destination>& all) {
  const Destination* first = destinationById(all, kFirstDestination);
  if (first != nullptr) return *first;
  Destination off;
  off.id = kFirstDestination;
  return off;
}

// "127.0.0.1 port 5514 (tcp)" alone, or with the further destinations: "... and destination
// 2: 127.0.0.1 port 5515 (udp)". Only destinations that passed the form check are quoted.
std::string targetsText(const std::vector<Destination>& all) {
  if (!hasFurtherOn(all)) return targetWords(firstOf(all));
  std::string text;
  for (const Destination& d : renderedDestinations(all)) {
    if (!d.enable) continue;
    const std::string one = targetWords(d);
    if (d.id == kFirstDestination) {
      text = one;
    } else {
      text +=
          (text.empty() ? "destination " : " and destination ") + std::to_string(d.id) + ": " + one;
    }
  }
  return text;
}

void removeStatistics(const ServiceConfig& config) {
  unlink(statePath(config, kStatsLog).c_str());
  unlink(statePath(config, kStatsPrevious).c_str());
  unlink(statePath(config, kEngineMessages).c_str());
}

}  // namespace

namespace {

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
  unlink(statePath(config, kInstanceTarget).c_str());
  return 0;
}

namespace {

// The instance's configuration as rendered, headed by the first destination's target when it
// forwards: the supervisor keeps that line when it starts an instance with the file, so the
// status names the target an instance really uses, whatever a killed command left behind.
// Such fields in the words of log lines and outcomes ("127.0.0.1 port 5514 (tcp)").
std::string fieldsText(const std::string& fields) {
  char server[256], protocol[8], format[8];
  int port = 0, ssl = 0;
  if (sscanf(fields.c_str(), "%255s %d %7s %d %7s", server, &port, protocol, &ssl, format) != 5)
    return fields;
  return std::string(server) + " port " + std::to_string(port) + " (" +
         (ssl != 0 ? "tls" : protocol) + ")";
}

bool instanceConfig(const std::vector<Destination>& all, const ServiceConfig& config,
                    std::string* text, std::string* reason) {
  if (!renderForwardConfig(all, config, text, reason)) return false;
  const Destination first = firstOf(all);
  if (first.enable) *text = std::string(kTargetLine) + targetFields(first) + "\n" + *text;
  return true;
}

}  // namespace

bool destinationsWith(const VexoSyslogSetting::Impl& settings, const ServiceConfig& config,
                      std::vector<Destination>* all) {
  std::vector<Destination> further;
  if (!loadFurther(config, &further)) return false;
  all->assign(1, firstDestination(settings));
  for (const Destination& d : further) {
    if (d.id != kFirstDestination) all->push_back(d);
  }
  return true;
}

bool loadStoredDestinations(const std::string& settingsFile, const ServiceConfig& config,
                            std::vector<Destination>* all, std::string* why) {
  VexoSyslogSetting setting;
  if (setting.SettingLoad(settingsFile) < 0) {
    *why = "cannot read the settings file " + settingsFile;
    return false;
  }
  std::vector<Destination> further;
  if (!loadFurther(config, &further)) {
    *why = "cannot read the destinations file " + config.destinationsFile;
    return false;
  }
  all->assign(1, firstDestination(setting));
  for (const Destination& d : further) {
    if (d.id != kFirstDestination) all->push_back(d);
  }
  return true;
}

int serviceStart(const VexoSyslogSetting::Impl& settings, const ServiceConfig& config,
                 std::string* why) {
  std::vector<Destination> all;
  if (!destinationsWith(settings, config, &all)) {
    return failWith(why, "cannot start forwarding: cannot read the destinations file " +
                             config.destinationsFile);
  }
  return serviceStart(all, config, why);
}

int serviceStart(const std::vector<Destination>& all, const ServiceConfig& config,
                 std::string* why) {
  std::string text, reason;
  if (!instanceConfig(all, config, &text, &reason)) {
    return failWith(why, "cannot start forwarding: " + reason);
  }
  const Destination first = firstOf(all);
  // The checker does not notice a missing CA file; the TLS driver would fail on every send.
  for (const Destination& d : renderedDestinations(all)) {
    if (d.enable && d.tls() && access(config.caFile.c_str(), R_OK) != 0) {
      return failWith(why,
                      "cannot start forwarding: TLS chosen but no CA file at " + config.caFile);
    }
  }
  const std::string confDir = vexo::directoryOf(config.confFile);
  if (!vexo::makeDirectories(confDir, 0755) ||
      !vexo::makeDirectories(vexo::directoryOf(config.pidFile), 0755) ||
      !vexo::makeDirectories(config.workDir, 0700) ||
      !vexo::makeDirectories(vexo::directoryOf(config.inputSocket), 0755) ||
      !vexo::makeDirectories(config.stateDir, 0755)) {
    return failWith(why, std::string("cannot start forwarding: cannot create its directories: ") +
                             vexo::errnoText(errno));
  }
  vexo::RemoveOnExit candidate;
  candidate.path = config.confFile + ".new";
  if (!writeConfig(candidate.path, text)) {
    return failWith(why, "cannot start forwarding: cannot write " + candidate.path + ": " +
                             vexo::errnoText(errno));
  }
  std::string output;
  int checked = vexo::runProgram({config.rsyslogd, "-N1", "-f", candidate.path}, 30000, &output);
  if (checked != 0) {
    return failWith(
        why, "cannot start forwarding: rsyslogd refused the configuration: " + complaint(output));
  }
  // Records that wait for the running instance's server when the server changes: the spool
  // (one server's) hands them to the new one, and the status says so.
  const std::string runningTarget =
      vexo::readKeyValues(statePath(config, kSupervisorState))["target"];
  const long long handedOver =
      first.enable && !runningTarget.empty() && runningTarget != targetFields(first)
          ? waitingIn(vexo::readSmallFile(statePath(config, kStatsLog)))
          : 0;
  // A supervisor that holds the input socket keeps it across a restart: it pauses, the
  // running instance stops (what waits in the socket stays there for the next one, so
  // nothing is refused meanwhile), and it starts the new instance when told.
  pid_t supervisor = supervisorPid(config);
  const vexo::KeyValues before = vexo::readKeyValues(statePath(config, kSupervisorState));
  pid_t paused = 0;
  const bool replace = supervisor != 0 && vexo::numberOf(before, "socket_held") == 1 &&
                       vexo::numberOf(before, "hold") != 1 &&
                       pauseSupervisor(supervisor, config, &paused);
  if (replace) {
    pid_t pid = servicePid(config);
    if (paused != 0 && paused != pid && vexo::isAlive(paused)) pid = paused;
    if (pid != 0 && !stopInstance(pid, config, false)) {
      serviceStop(config);
      return failWith(why, "cannot start forwarding: the running instance did not stop");
    }
    // Reaped by the supervisor, which keeps what it counted as lost, before it is resumed.
    const long long deadline = vexo::monotonicMs() + config.holdWaitMs;
    while (pid != 0 &&
           vexo::numberOf(vexo::readKeyValues(statePath(config, kSupervisorState)), "reaped") !=
               pid &&
           vexo::isAlive(supervisor) && vexo::monotonicMs() < deadline) {
      vexo::pauseMs(2);
    }
  } else if (serviceStop(config) != 0) {
    return failWith(why, "cannot start forwarding: the running instance did not stop");
  }
  if (rename(candidate.path.c_str(), config.confFile.c_str()) != 0) {
    if (replace) serviceStop(config);
    return failWith(why, "cannot start forwarding: cannot replace " + config.confFile + ": " +
                             vexo::errnoText(errno));
  }
  candidate.keep = true;
  const vexo::KeyValues paused_state = vexo::readKeyValues(statePath(config, kSupervisorState));
  const long long generation = replace ? vexo::numberOf(paused_state, "generation") : 0;
  const long long restarts = replace ? vexo::numberOf(paused_state, "restarts") : 0;
  if (replace) {
    kill(supervisor, SIGHUP);
  } else {
    // A socket left by a killed instance would look like the new one's.
    if (isSocket(config.inputSocket)) unlink(config.inputSocket.c_str());
    // Statistics, exits and hand-overs of an earlier instance are not this one's.
    removeStatistics(config);
    unlink(statePath(config, kHandedOver).c_str());
    unlink(statePath(config, kSupervisorState).c_str());
    supervisor = spawnSupervisor(config, tCommandLock, &reason);
    if (supervisor == 0) return failWith(why, "forwarding instance did not come up: " + reason);
  }
  long long deadline = vexo::monotonicMs() + config.startWaitMs;
  pid_t pid = 0;
  vexo::KeyValues state;
  for (;;) {
    pid = servicePid(config);
    state = vexo::readKeyValues(statePath(config, kSupervisorState));
    // Up: its socket is there, and the supervisor watches it (a new one, for a restart).
    if (pid != 0 && isSocket(config.inputSocket) && vexo::numberOf(state, "instance") == pid &&
        vexo::numberOf(state, "generation") > generation)
      break;
    // An instance that ended before it came up will not come up by itself.
    if (!vexo::isAlive(supervisor) || vexo::numberOf(state, "restarts") > restarts ||
        vexo::monotonicMs() >= deadline) {
      pid = 0;
      break;
    }
    vexo::pauseMs(2);
  }
  if (pid != 0) {
    if (handedOver > 0) {
      vexo::writeKeyValues(statePath(config, kHandedOver),
                           {{"records", std::to_string(handedOver)},
                            {"from", fieldsText(runningTarget)},
                            {"to", targetWords(first)},
                            {"time", std::to_string(time(nullptr))}});
    }
    // The first destination's target, as the status compares it with the stored one.
    if (!first.enable && hasFurtherOn(all)) {
      unlink(statePath(config, kInstanceTarget).c_str());
      return 0;
    }
    vexo::writeKeyValues(statePath(config, kInstanceTarget),
                         {{"server", first.server},
                          {"port", std::to_string(first.port)},
                          {"protocol", first.stream() ? "tcp" : "udp"},
                          {"ssl", first.tls() ? "1" : "0"},
                          {"format", formatName(first.format)}});
    return 0;
  }
  std::string ended = state.count("last_exit") != 0 ? state["last_exit"]
                      : vexo::isAlive(supervisor)
                          ? "not up within " + std::to_string(config.startWaitMs) + " ms"
                          : "its supervisor ended";
  std::string said = complaint(vexo::readSmallFile(statePath(config, "instance.log")));
  serviceStop(config);
  return failWith(why, "forwarding instance did not come up (" + ended + ")" +
                           (said.empty() ? "" : ": " + said));
}

namespace {

// What killed commands and writers left: the candidate configuration, which exists only
// within a command under the command lock, and the temporary files of the state files whose
// writer process is gone.
void removeLeftovers(const ServiceConfig& config) {
  unlink((config.confFile + ".new").c_str());
  vexo::removeEntries(config.stateDir,
                      [](int, const char* name) { return vexo::isDeadWritersTemporary(name); });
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
                  const char* name, std::string* outcome) {
  std::string why;
  if (serviceStart(all, config, &why) != 0) {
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
      return startRecorded(all, config, commandName(command), nullptr);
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
  // What runs agrees with what is stored when its supervisor runs it, unpaused, with the
  // configuration the stored settings render to now.
  std::string text, reason;
  const bool rendered = instanceConfig(stored, config, &text, &reason);
  if (rendered && pid != 0 && supervisor != 0 && !paused &&
      vexo::readSmallFile(config.confFile) == text) {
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
