// Starting the forwarding instance, under the command lock: its configuration rendered for
// the stored destinations, written beside the running one and checked; the running instance
// replaced (its supervisor paused and resumed with the socket held, or a new supervisor); the
// record of what runs written once the new one is up. What would start that already runs
// (the same configuration, started by its supervisor) is left alone.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "destination_tls.h"
#include "engine.h"
#include "run_record.h"
#include "service.h"
#include "service_internal.h"
#include "vexo/clock.h"
#include "vexo/error_text.h"
#include "vexo/files.h"
#include "vexo/processes.h"
#include "vexo/state_file.h"

namespace vexosyslog {

std::string oneLine(const std::string& output) {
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
  // The last line's end separates nothing.
  const std::string separator = " | ";
  if (out.size() >= separator.size() &&
      out.compare(out.size() - separator.size(), separator.size(), separator) == 0) {
    out.resize(out.size() - separator.size());
  }
  return out;
}

namespace {

// Logs a failure as "vexosyslog: TEXT" and keeps TEXT for the caller.
int failWith(std::string* why, const std::string& text) {
  syslog(LOG_ERR, "vexosyslog: %s", text.c_str());
  if (why != nullptr) *why = text;
  return -1;
}

// The further destinations of `config.destinationsFile` (none without one), and destination
// 1's wire options into `*first`; false when the file cannot be read.
bool loadFurther(const ServiceConfig& config, std::vector<Destination>* further,
                 Destination* first) {
  further->clear();
  return config.destinationsFile.empty() ||
         loadDestinations(config.destinationsFile, further, first) == 0;
}

// Renders the configuration for `all`, refuses TLS without a CA file, makes the instance's
// directories, writes the candidate beside the running configuration and has the engine
// check it. 0 with the text in `text`; otherwise logged, with `why` set.
int prepare(const std::vector<Destination>& all, const ServiceConfig& config,
            const std::string& candidate, std::string* text, std::string* why) {
  std::string reason;
  if (!renderForwardConfig(all, config, text, &reason)) {
    return failWith(why, "cannot start forwarding: " + reason);
  }
  // The checker does not notice a missing CA file; the TLS driver would fail on every send.
  for (const Destination& d : renderedDestinations(all)) {
    if (!d.enable || !d.tls()) continue;
    const TlsConnection tls = tlsConnectionOf(d, config);
    if (access(tls.caFile.c_str(), R_OK) != 0) {
      return failWith(why, "cannot start forwarding: TLS chosen but no CA file at " + tls.caFile);
    }
    // Nor a missing client certificate: the handshake would fail at a server that asks for it.
    for (const std::string* file : {&tls.certFile, &tls.keyFile}) {
      if (!file->empty() && access(file->c_str(), R_OK) != 0) {
        return failWith(why, "cannot start forwarding: destination " + std::to_string(d.id) +
                                 ": no client certificate file at " + *file);
      }
    }
  }
  if (!makeInstanceDirectories(config)) {
    return failWith(why, std::string("cannot start forwarding: cannot create its directories: ") +
                             vexo::errnoText(errno));
  }
  if (!vexo::writeFileAtomic(candidate, *text, 0644, vexo::kWriteSyncFile)) {
    return failWith(
        why, "cannot start forwarding: cannot write " + candidate + ": " + vexo::errnoText(errno));
  }
  std::string complaint;
  if (!engineCheck(candidate, config, &complaint)) {
    return failWith(why, std::string("cannot start forwarding: ") + engineName() +
                             " refused the configuration: " + complaint);
  }
  return 0;
}

// Whether the instance that runs is what would start: its supervisor runs it, unpaused, with
// the configuration of `hash`, and the file on disk is `text` (so that a crash restarts the
// same).
bool runsAlready(const std::string& text, const std::string& hash, const ServiceConfig& config) {
  const pid_t pid = servicePid(config);
  const pid_t supervisor = supervisorPid(config);
  const vexo::KeyValues state = vexo::readKeyValues(statePath(config, kSupervisorState));
  return pid != 0 && supervisor != 0 && vexo::numberOf(state, "instance") == pid &&
         vexo::numberOf(state, "pause") != 1 && vexo::numberOf(state, "hold") != 1 &&
         state.count("config_hash") != 0 && state.at("config_hash") == hash &&
         vexo::readSmallFile(config.confFile) == text;
}

// The records that wait for the running instance's first destination when `first` moves it
// elsewhere: the spool (one server's) hands them to the new server, and the status says so.
// 0 when the server stays (or nothing tells where it was).
long long waitingForMovedServer(const Destination& first, const ServiceConfig& config,
                                Destination* from) {
  if (!first.enable) return 0;
  RunRecord running;
  const vexo::KeyValues state = vexo::readKeyValues(statePath(config, kSupervisorState));
  if (!runningRecord(config, state, servicePid(config), &running)) return 0;
  const Destination* was = destinationById(running.destinations, kFirstDestination);
  if (was == nullptr || sameTarget(*was, first)) return 0;
  *from = *was;
  return engineWaitingForFirst(config);
}

// Ends the running instance so that the supervisor that holds the input socket starts the next
// one: it pauses, the instance stops (what waits in the socket stays there for the next one,
// so nothing is refused meanwhile). False when there is no such supervisor (`*supervisor` 0)
// or the instance did not stop (`*failed`).
bool pauseForReplace(const ServiceConfig& config, pid_t* supervisor, bool* failed) {
  *failed = false;
  *supervisor = supervisorPid(config);
  const vexo::KeyValues before = vexo::readKeyValues(statePath(config, kSupervisorState));
  pid_t paused = 0;
  if (*supervisor == 0 || vexo::numberOf(before, "socket_held") != 1 ||
      vexo::numberOf(before, "hold") == 1 || !pauseSupervisor(*supervisor, config, &paused)) {
    return false;
  }
  pid_t pid = servicePid(config);
  if (paused != 0 && paused != pid && vexo::isAlive(paused)) pid = paused;
  if (pid != 0 && !stopInstance(pid, config, false)) {
    *failed = true;
    return true;
  }
  // Reaped by the supervisor, which keeps what it counted as lost, before it is resumed.
  const long long deadline = vexo::monotonicMs() + config.holdWaitMs;
  while (pid != 0 &&
         vexo::numberOf(vexo::readKeyValues(statePath(config, kSupervisorState)), "reaped") !=
             pid &&
         vexo::isAlive(*supervisor) && vexo::monotonicMs() < deadline) {
    vexo::pauseMs(2);
  }
  return true;
}

// Waits for the instance that `supervisor` starts after `generation` instances and `restarts`
// deaths: its pid once it is up (its socket is there, its supervisor watches it), 0 when it
// ended first or did not come up in time; the supervisor's last state in `state`.
pid_t waitUp(const ServiceConfig& config, pid_t supervisor, long long generation,
             long long restarts, vexo::KeyValues* state) {
  const long long deadline = vexo::monotonicMs() + config.startWaitMs;
  for (;;) {
    const pid_t pid = servicePid(config);
    *state = vexo::readKeyValues(statePath(config, kSupervisorState));
    if (pid != 0 && isSocket(config.inputSocket) && vexo::numberOf(*state, "instance") == pid &&
        vexo::numberOf(*state, "generation") > generation)
      return pid;
    // An instance that ended before it came up will not come up by itself.
    if (!vexo::isAlive(supervisor) || vexo::numberOf(*state, "restarts") > restarts ||
        vexo::monotonicMs() >= deadline) {
      return 0;
    }
    vexo::pauseMs(2);
  }
}

}  // namespace

bool makeInstanceDirectories(const ServiceConfig& config) {
  return vexo::makeDirectories(vexo::directoryOf(config.confFile), 0755) &&
         vexo::makeDirectories(vexo::directoryOf(config.pidFile), 0755) &&
         vexo::makeDirectories(config.workDir, 0700) &&
         vexo::makeDirectories(vexo::directoryOf(config.inputSocket), 0755) &&
         vexo::makeDirectories(config.stateDir, 0755);
}

void recordWhatRuns(const std::vector<Destination>& all, const std::string& hash,
                    const ServiceConfig& config) {
  RunRecord record;
  record.configHash = hash;
  record.supervisor = supervisorPid(config);
  record.instance = servicePid(config);
  record.time = time(nullptr);
  record.destinations = forwardedDestinations(all);
  if (!writeRunRecord(config, record)) {
    syslog(LOG_ERR, "vexosyslog: cannot write the record of what runs in %s: %s",
           config.stateDir.c_str(), vexo::errnoText(errno).c_str());
  }
}

bool hasFurtherOn(const std::vector<Destination>& all) {
  return std::any_of(all.begin(), all.end(),
                     [](const Destination& d) { return d.id != kFirstDestination && d.enable; });
}

Destination firstOf(const std::vector<Destination>& all) {
  const Destination* first = destinationById(all, kFirstDestination);
  if (first != nullptr) return *first;
  Destination off;
  off.id = kFirstDestination;
  return off;
}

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

namespace {

// `first` and the further destinations of `config.destinationsFile`; false when that file
// cannot be read.
bool withFurther(const Destination& first, const ServiceConfig& config,
                 std::vector<Destination>* all) {
  std::vector<Destination> further;
  all->assign(1, first);
  if (!loadFurther(config, &further, &all->front())) return false;
  all->insert(all->end(), further.begin(), further.end());
  return true;
}

}  // namespace

bool destinationsWith(const VexoSyslogSetting::Impl& settings, const ServiceConfig& config,
                      std::vector<Destination>* all) {
  return withFurther(firstDestination(settings), config, all);
}

bool loadStoredDestinations(const std::string& settingsFile, const ServiceConfig& config,
                            std::vector<Destination>* all, std::string* why) {
  VexoSyslogSetting setting;
  if (setting.SettingLoad(settingsFile) < 0) {
    *why = "cannot read the settings file " + settingsFile;
    return false;
  }
  if (!withFurther(firstDestination(setting), config, all)) {
    *why = "cannot read the destinations file " + config.destinationsFile;
    return false;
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

int serviceStart(const std::vector<Destination>& all, const ServiceConfig& config, std::string* why,
                 Apply apply) {
  vexo::RemoveOnExit candidate;
  candidate.path = config.confFile + ".new";
  std::string text;
  if (prepare(all, config, candidate.path, &text, why) != 0) return -1;
  const std::string hash = configurationHash(text, config);
  // What runs already is left alone: its figures, its connections and what waits in it.
  if (apply == Apply::kIfChanged && runsAlready(text, hash, config)) {
    RunRecord record;
    const vexo::KeyValues state = vexo::readKeyValues(statePath(config, kSupervisorState));
    if (!runningRecord(config, state, servicePid(config), &record)) {
      recordWhatRuns(all, hash, config);
    }
    return 0;
  }
  const Destination first = firstOf(all);
  Destination from;
  const long long handedOver = waitingForMovedServer(first, config, &from);
  RunRecord running;
  const bool known = runningRecord(config, vexo::readKeyValues(statePath(config, kSupervisorState)),
                                   servicePid(config), &running);
  pid_t supervisor = 0;
  bool failed = false;
  const bool replace = pauseForReplace(config, &supervisor, &failed);
  if (failed || (!replace && serviceStop(config) != 0)) {
    if (failed) serviceStop(config);
    return failWith(why, "cannot start forwarding: the running instance did not stop");
  }
  // The ended instance's figures (carried by its supervisor) go on for the destinations that
  // the next one forwards to as it did.
  if (replace) {
    engineKeepFiguresOf(known ? running.destinations : std::vector<Destination>(),
                        forwardedDestinations(all), config);
  }
  if (rename(candidate.path.c_str(), config.confFile.c_str()) != 0) {
    if (replace) serviceStop(config);
    return failWith(why, "cannot start forwarding: cannot replace " + config.confFile + ": " +
                             vexo::errnoText(errno));
  }
  candidate.keep = true;
  const vexo::KeyValues pausedState = vexo::readKeyValues(statePath(config, kSupervisorState));
  const long long generation = replace ? vexo::numberOf(pausedState, "generation") : 0;
  const long long restarts = replace ? vexo::numberOf(pausedState, "restarts") : 0;
  if (replace) {
    kill(supervisor, SIGHUP);
  } else {
    // A socket left by a killed instance would look like the new one's.
    if (isSocket(config.inputSocket)) unlink(config.inputSocket.c_str());
    // Statistics, exits, hand-overs and the record of an earlier instance are not this one's.
    engineForget(config);
    removeRunRecord(config);
    unlink(statePath(config, kHandedOver).c_str());
    unlink(statePath(config, kRemovedDropped).c_str());
    unlink(statePath(config, kSupervisorState).c_str());
    std::string reason;
    supervisor = spawnSupervisor(config, commandLockFd(), &reason);
    if (supervisor == 0) return failWith(why, "forwarding instance did not come up: " + reason);
  }
  vexo::KeyValues state;
  const pid_t pid = waitUp(config, supervisor, generation, restarts, &state);
  if (pid != 0) {
    if (handedOver > 0) {
      vexo::writeKeyValues(statePath(config, kHandedOver),
                           {{"records", std::to_string(handedOver)},
                            {"from", targetWords(from)},
                            {"to", targetWords(first)},
                            {"time", std::to_string(time(nullptr))}});
    }
    recordWhatRuns(all, hash, config);
    return 0;
  }
  std::string ended = state.count("last_exit") != 0 ? state["last_exit"]
                      : vexo::isAlive(supervisor)
                          ? "not up within " + std::to_string(config.startWaitMs) + " ms"
                          : "its supervisor ended";
  std::string said = oneLine(vexo::readSmallFile(statePath(config, "instance.log")));
  serviceStop(config);
  return failWith(why, "forwarding instance did not come up (" + ended + ")" +
                           (said.empty() ? "" : ": " + said));
}

}  // namespace vexosyslog
