// The forwarding service's status report: what is stored, what runs, what rsyslog counted,
// how the last command and the last test ended, and which certificates are installed.
#include "status.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <json/reader.h>

#include "destination_tls.h"
#include "host/vexosyslogsetting.h"
#include "run_record.h"
#include "service_internal.h"
#include "status_parts.h"
#include "test_outcome.h"
#include "vexo/error_text.h"
#include "vexo/files.h"
#include "vexo/state_file.h"

namespace vexosyslog {

// Seconds since the epoch as RFC 3339 UTC ("2026-12-23T23:49:09Z"), or null.
Json::Value timeValue(long long seconds) {
  // Zero or a negative count means no time is known and becomes null, which the text report prints
  // as "-". A count of 1 gives "1970-01-01T00:00:01Z".
  if (seconds <= 0) return Json::Value();
  time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  // The format below ends in a literal Z, so the broken-down time has to be UTC; local time here
  // would be labelled wrongly.
  gmtime_r(&t, &tm);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

Json::Value targetOf(const Destination& d) {
  Json::Value t(Json::objectValue);
  t["server"] = d.server;
  t["port"] = d.port;
  t["protocol"] = d.stream() ? "tcp" : "udp";
  t["ssl"] = d.tls();
  t["transport"] = transportName(d.transport);
  t["format"] = formatName(d.format);
  return t;
}

namespace {

// A missing key and an empty value give the same empty string. Callers that have to tell "nothing
// recorded" from a value use textOrNull or test the whole map for emptiness.
std::string valueOf(const vexo::KeyValues& values, const std::string& key) {
  auto found = values.find(key);
  return found == values.end() ? std::string() : found->second;
}

// An empty value counts as missing here, so the report carries null rather than "".
Json::Value textOrNull(const vexo::KeyValues& values, const std::string& key) {
  auto found = values.find(key);
  return found == values.end() || found->second.empty() ? Json::Value()
                                                        : Json::Value(found->second);
}

}  // namespace

std::string targetWords(const Json::Value& t) {
  if (!t.isObject()) return "";
  const std::string transport = t["transport"].isString() ? t["transport"].asString()
                                : t["ssl"].asBool()       ? "tls"
                                                          : t["protocol"].asString();
  return t["server"].asString() + " port " + std::to_string(t["port"].asInt()) + " (" + transport +
         ")";
}

namespace {

// What the report's parts are made of: the stored settings, the instance as its pid file and
// its supervisor tell, the record of what it runs and the engine's figures for it.
struct Facts {
  bool settingsRead = false;
  Destination first;
  std::vector<Destination> further;
  bool othersOn = false;
  pid_t pid = 0, supervisor = 0;
  vexo::KeyValues state;    // the supervisor's
  vexo::KeyValues command;  // the last command's outcome
  vexo::KeyValues removed;  // what removals of destinations dropped
  RunningTargets running;
  Json::Value runningFirst;  // destination 1's target as the instance runs it; null: not known
  EngineFigures figures;
};

Facts factsOf(const std::string& settingsFile, const ServiceConfig& config) {
  Facts f;
  VexoSyslogSetting setting;
  f.settingsRead = setting.SettingLoad(settingsFile) >= 0;
  f.first = firstDestination(setting);
  if (!f.settingsRead) f.first.enable = false;
  if (!config.destinationsFile.empty())
    loadDestinations(config.destinationsFile, &f.further, &f.first);
  f.othersOn = std::any_of(f.further.begin(), f.further.end(),
                           [](const Destination& d) { return d.enable; });
  f.pid = servicePid(config);
  f.supervisor = supervisorPid(config);
  f.state = vexo::readKeyValues(statePath(config, kSupervisorState));
  f.command = vexo::readKeyValues(statePath(config, kLastCommand));
  f.removed = vexo::readKeyValues(statePath(config, kRemovedDropped));
  // What the running instance forwards to: the record that the command that started it
  // wrote, while it is of that instance (nothing else tells: not known).
  RunRecord record;
  f.running.known = runningRecord(config, f.state, f.pid, &record);
  for (const Destination& d : record.destinations) {
    if (!f.running.known) break;
    if (d.id == kFirstDestination) {
      f.runningFirst = targetOf(d);
    } else {
      f.running.targets[d.id] = d;
    }
  }
  // The engine's figures for this instance: beside further destinations, destination 1's are
  // its own actions' and its failures those that name its actions or its server.
  if (f.pid != 0) {
    f.figures = engineFigures(destinationsAsRun(f.first, f.further, true, f.running), config);
  }
  return f;
}

// The instance, as its pid file, its supervisor and the record of what it runs tell.
Json::Value instanceJson(const Facts& f, const Json::Value& storedTarget) {
  const bool supervisorKnowsIt = f.pid != 0 && vexo::numberOf(f.state, "instance") == f.pid;
  Json::Value instance(Json::objectValue);
  instance["running"] = f.pid != 0;
  instance["pid"] = f.pid != 0 ? Json::Value(static_cast<int>(f.pid)) : Json::Value();
  instance["since"] =
      supervisorKnowsIt ? timeValue(vexo::numberOf(f.state, "since")) : Json::Value();
  // The identity that numbered records carry beside their numbers (a new one each start).
  instance["id"] = supervisorKnowsIt ? textOrNull(f.state, "instance_id") : Json::Value();
  instance["supervised"] = f.supervisor != 0;
  instance["supervisor_pid"] =
      f.supervisor != 0 ? Json::Value(static_cast<int>(f.supervisor)) : Json::Value();
  instance["restarts"] = static_cast<Json::Int64>(vexo::numberOf(f.state, "restarts"));
  instance["last_exit"] = textOrNull(f.state, "last_exit");
  instance["last_exit_time"] = timeValue(vexo::numberOf(f.state, "last_exit_time"));
  // Paused by a restart (the command stops the instance, the supervisor starts the next).
  instance["restarting"] = f.supervisor != 0 && vexo::numberOf(f.state, "pause") == 1;
  // A supervisor that ended unexpectedly is started again (by its watch; by systemd on the
  // device): how often, and when last.
  instance["supervisor_restarts"] =
      static_cast<Json::Int64>(vexo::numberOf(f.state, "supervisor_restarts"));
  instance["supervisor_restarted"] = timeValue(vexo::numberOf(f.state, "supervisor_restarted"));
  instance["target"] = f.pid != 0 ? f.runningFirst : Json::Value();
  // The stored target against the running instance's: what runs is what the file says.
  instance["target_matches"] =
      instance["target"].isNull() ? Json::Value() : Json::Value(instance["target"] == storedTarget);
  return instance;
}

Json::Value lastCommandJson(const vexo::KeyValues& command) {
  Json::Value lastCommand;
  if (!command.empty()) {
    lastCommand["command"] = textOrNull(command, "command");
    lastCommand["ok"] = vexo::numberOf(command, "ok") == 1;
    lastCommand["reason"] = valueOf(command, "reason");
    lastCommand["time"] = timeValue(vexo::numberOf(command, "time"));
  }
  return lastCommand;
}

Json::Value lastTestJson(const ServiceConfig& config) {
  const vexo::KeyValues test = vexo::readKeyValues(statePath(config, kLastTest));
  Json::Value lastTest;
  if (!test.empty()) {
    lastTest["ok"] = vexo::numberOf(test, "ok") == 1;
    lastTest["step"] = textOrNull(test, "step");
    lastTest["reason"] = valueOf(test, "reason");
    lastTest["time"] = timeValue(vexo::numberOf(test, "time"));
    lastTest["time_seconds"] = static_cast<Json::Int64>(vexo::numberOf(test, "time"));
    lastTest["target"] = textOrNull(test, "target");
  }
  return lastTest;
}

Json::Value certificatesJson(const ServiceConfig& config, const Facts& f) {
  Json::Value certificates(Json::objectValue);
  certificates["client_ca"] = certificate(config.caFile, true);
  // In full as well: its fingerprint is what a server that checks client certificates trusts.
  certificates["device_ca"] = certificate(config.deviceCA, true);
  certificates["client_cert"] = certificate(config.clientCert, false);
  // The destinations' own, those each one uses: {"id", "ca", "client_cert"}.
  Json::Value own(Json::arrayValue);
  std::vector<Destination> all = {f.first};
  all.insert(all.end(), f.further.begin(), f.further.end());
  for (const Destination& d : all) {
    if (d.tlsOptions.asAlways()) continue;
    const TlsConnection tls = tlsConnectionOf(d, config);
    Json::Value one(Json::objectValue);
    one["id"] = d.id;
    if (d.tlsOptions.ownCa && d.id != kFirstDestination) one["ca"] = certificate(tls.caFile, true);
    if (d.tlsOptions.ownClient) one["client_cert"] = certificate(tls.certFile, true);
    if (one.size() > 1) own.append(one);
  }
  if (!own.empty()) certificates["destinations"] = own;
  return certificates;
}

// What was lost, as the engine counted it: this supervisor's earlier instances (kept when
// each ended) and the running one; a warning for each kind.
Json::Value lossesJson(const Facts& f, Json::Value* warnings) {
  Json::Value losses(Json::objectValue);
  const long long spoolFull = vexo::numberOf(f.state, kLostSpoolFull) + f.figures.spoolFull;
  const long long queueFull = vexo::numberOf(f.state, kLostQueueFull) + f.figures.queueFull;
  const long long rateLimited = vexo::numberOf(f.state, kLostRateLimited) + f.figures.rateLimited;
  const long long rateLimitedSince = vexo::numberOf(f.state, kLostRateLimitedSince) > 0
                                         ? vexo::numberOf(f.state, kLostRateLimitedSince)
                                         : f.figures.rateLimitedSince;
  // Records journald's rate limit dropped before the journal, from which the device's
  // instance reads: lost before forwarding, as journald counted them.
  const long long suppressed =
      vexo::numberOf(f.state, kLostJournalSuppressed) + f.figures.journalSuppressed;
  const long long suppressedSince = vexo::numberOf(f.state, kLostJournalSuppressedSince) > 0
                                        ? vexo::numberOf(f.state, kLostJournalSuppressedSince)
                                        : f.figures.journalSuppressedSince;
  const Json::Value lossesSince = timeValue(vexo::numberOf(f.state, "started"));
  losses["since"] = lossesSince;
  // Records that waited for a destination removed with them (drop_waiting).
  const long long removedDropped = vexo::numberOf(f.removed, "records");
  losses["records"] = static_cast<Json::Int64>(spoolFull + queueFull + suppressed + removedDropped);
  losses["removed_dropped"] = static_cast<Json::Int64>(removedDropped);
  losses["removed_since"] = timeValue(vexo::numberOf(f.removed, "since"));
  losses["spool_full"] = static_cast<Json::Int64>(spoolFull);
  losses["queue_full"] = static_cast<Json::Int64>(queueFull);
  losses["journal_suppressed"] = static_cast<Json::Int64>(suppressed);
  losses["journal_suppressed_since"] = timeValue(suppressedSince);
  losses["rate_limited_messages"] = static_cast<Json::Int64>(rateLimited);
  losses["rate_limited_since"] = timeValue(rateLimitedSince);
  // A crash loses what the instance had accepted and not yet handed on nor saved: rsyslog
  // cannot say how many, so its bound is counted (at most this many at any one destination).
  const long long crashes = vexo::numberOf(f.state, kLostCrashes);
  const long long crashUpTo = vexo::numberOf(f.state, kLostCrashUpTo);
  losses["crashes"] = static_cast<Json::Int64>(crashes);
  losses["crash_lost_up_to"] = static_cast<Json::Int64>(crashUpTo);
  losses["crash_since"] = timeValue(vexo::numberOf(f.state, kLostCrashSince));
  // A full file system under the queues loses records that rsyslog does not count: their
  // bound, by destination, summed (destination 1's alone when it is the only one).
  long long noSpaceUpTo = 0, noSpaceSince = 0;
  auto noteNoSpace = [&](const Delivery& d) {
    noSpaceUpTo += d.possiblyLost;
    if (d.noSpaceSince > 0 && (noSpaceSince == 0 || d.noSpaceSince < noSpaceSince))
      noSpaceSince = d.noSpaceSince;
  };
  if (f.othersOn) {
    for (const auto& entry : f.figures.destinations) noteNoSpace(entry.second.latest);
  } else {
    noteNoSpace(f.figures.first.latest);
  }
  losses["no_space_lost_up_to"] = static_cast<Json::Int64>(noSpaceUpTo);
  losses["no_space_since"] = noSpaceSince > 0 ? timeValue(noSpaceSince) : Json::Value();
  const std::string since = lossesSince.isNull() ? "" : " since " + lossesSince.asString();
  if (noSpaceSince > 0) {
    warnings->append("the file system of the queues was full (No space left on device) since " +
                     timeValue(noSpaceSince).asString() + ": up to " + std::to_string(noSpaceUpTo) +
                     " records may have been lost, which the forwarding service cannot count");
  }
  if (spoolFull > 0) {
    warnings->append(std::to_string(spoolFull) + " records were discarded" + since +
                     " because the spool was full (the newest go, the oldest are kept)");
  }
  if (queueFull > 0) {
    warnings->append(std::to_string(queueFull) + " records were discarded" + since +
                     " because a memory queue stayed full for " +
                     std::to_string(engineQueueWaitSeconds()) + " s");
  }
  if (removedDropped > 0) {
    warnings->append(std::to_string(removedDropped) + " records were dropped since " +
                     losses["removed_since"].asString() +
                     " with the destinations removed while they waited for them");
  }
  if (crashes > 0) {
    warnings->append("up to " + std::to_string(crashUpTo) + " records may have been lost at " +
                     "each destination in " + std::to_string(crashes) +
                     (crashes == 1 ? " crash" : " crashes") + " of the forwarding service since " +
                     losses["crash_since"].asString() +
                     " (what it had accepted and not yet handed on or saved to disk)");
  }
  if (suppressed > 0) {
    warnings->append(std::to_string(suppressed) +
                     " records were dropped by journald's rate limit before the journal since " +
                     timeValue(suppressedSince).asString() +
                     ", so they were never forwarded (journald's RateLimitBurst and "
                     "RateLimitIntervalSec)");
  }
  if (rateLimited > 0) {
    warnings->append("the forwarding service's rate limiter dropped " +
                     std::to_string(rateLimited) + " of its own messages since " +
                     timeValue(rateLimitedSince).asString() +
                     " (no device record is rate-limited)");
  }

  return losses;
}

// Records that waited for one server when the server changed were handed to the new one. True
// only while the instance runs to that new server: once forwarding stopped or the server
// changed again, where those records went is no longer that.
Json::Value handedOverJson(const ServiceConfig& config, const Json::Value& instance,
                           Json::Value* warnings) {
  const vexo::KeyValues handed = vexo::readKeyValues(statePath(config, kHandedOver));
  Json::Value handedOver;
  const long long count = vexo::numberOf(handed, "records");
  if (count > 0 && instance["running"].asBool() &&
      targetWords(instance["target"]) == valueOf(handed, "to")) {
    handedOver["records"] = static_cast<Json::Int64>(vexo::numberOf(handed, "records"));
    handedOver["from"] = valueOf(handed, "from");
    handedOver["to"] = valueOf(handed, "to");
    handedOver["time"] = timeValue(vexo::numberOf(handed, "time"));
    warnings->append("about " + std::to_string(count) + (count == 1 ? " record" : " records") +
                     " that waited for " + valueOf(handed, "from") + " were handed on to " +
                     valueOf(handed, "to") + " at " + handedOver["time"].asString() +
                     ": the server changed before the earlier one took them");
  }
  return handedOver;
}

// The spool on disk against its bound, with a warning before it is full.
Json::Value spoolJson(const ServiceConfig& config, Json::Value* warnings) {
  const SpoolUse spool = engineSpoolUse(config);
  Json::Value spoolValue(Json::objectValue);
  spoolValue["bytes"] =
      spool.known ? Json::Value(static_cast<Json::Int64>(spool.bytes)) : Json::Value();
  spoolValue["limit_bytes"] =
      spool.limit > 0 ? Json::Value(static_cast<Json::Int64>(spool.limit)) : Json::Value();
  const long long percent = spool.known && spool.limit > 0 ? spool.bytes * 100 / spool.limit : -1;
  spoolValue["used_percent"] =
      percent >= 0 ? Json::Value(static_cast<Json::Int64>(percent)) : Json::Value();
  spoolValue["warn_percent"] = kSpoolWarnPercent;
  if (percent >= kSpoolWarnPercent) {
    warnings->append("the spool holds " + std::to_string(percent) + "% of its bound (" +
                     std::to_string(spool.bytes) + " of " + std::to_string(spool.limit) +
                     " bytes): once it is full the newest records are discarded");
  }
  return spoolValue;
}

// The state in one word, and why.
void stateOf(const Facts& f, const Json::Value& status, const std::string& settingsFile,
             const ServiceConfig& config, std::string* word, std::string* reason) {
  const Json::Value& instance = status["instance"];
  const Delivery& latest = f.figures.first.latest;
  const Delivery& before = f.figures.first.before;
  const Failure& failure = f.figures.first.failure;
  const long long queued = latest.queueMemory + latest.queueDisk;
  const bool lastFailed = !f.command.empty() && vexo::numberOf(f.command, "ok") != 1 &&
                          valueOf(f.command, "command") != "stop";
  const bool enable = f.settingsRead && f.first.enable;
  if (!f.settingsRead) {
    *word = f.pid != 0 ? "forwarding" : "failed";
    *reason = "the settings file " + settingsFile + " cannot be read";
  } else if (!enable) {
    *word = "off";
    if (f.pid != 0 && f.othersOn) {
      *reason = "switched off; the instance forwards to the further destinations";
    } else if (f.pid != 0) {
      *reason = "switched off, but an instance still runs (pid " + std::to_string(f.pid) + ")";
    }
  } else if (f.pid == 0) {
    *word = "failed";
    if (f.supervisor != 0 && vexo::numberOf(f.state, "restarts") > 0) {
      *reason = "the forwarding instance " + valueOf(f.state, "last_exit") +
                "; its supervisor starts it again";
    } else if (instance["restarting"].asBool()) {
      *reason =
          "a restart is under way: its supervisor holds the input socket and waits for the "
          "next instance";
    } else if (lastFailed) {
      *reason = valueOf(f.command, "reason");
    } else if (valueOf(f.command, "command") == "stop") {
      *reason = "stopped; the switch stays on, so the next boot starts it again";
    } else {
      *reason = "switched on, but no forwarding instance runs";
    }
  } else {
    auto add = [reason](const std::string& sentence) {
      *reason = reason->empty() ? sentence : *reason + "; " + sentence;
    };
    const bool stalled = latest.known && before.known && queued > 0 &&
                         before.queueMemory + before.queueDisk > 0 &&
                         latest.progress() == before.progress();
    if (!f.figures.read) {
      // Figures it cannot read say nothing about whether records leave.
      *word = "unknown";
      add("the forwarding service's delivery figures cannot be read (" + f.figures.error + ")");
    } else if (!latest.known) {
      *word = "starting";  // why: below, last
    } else if (stalled || latest.suspendedNow) {
      *word = "retrying";
      std::string sentence = "the server does not take records";
      if (failure.time != 0) {
        sentence += ": " + failure.reason + " (since " + timeValue(failure.since).asString() + ")";
      }
      add(sentence + "; " + std::to_string(queued) + " records wait");
    } else if (latest.progress() == 0) {
      // Nothing has gone out: a server that is not there has not even been tried.
      *word = "starting";
      add(queued > 0 ? std::to_string(queued) + " records wait; nothing delivered yet"
                     : std::string("nothing delivered yet"));
    } else {
      *word = "forwarding";
    }
    if (latest.noSpaceSince > 0) add(noSpaceSentence(latest));
    if (lastFailed) {
      // A restart that failed left the earlier instance running with its own settings.
      add("the stored settings did not start (" + valueOf(f.command, "reason") +
          "); records still go to " + targetWords(instance["target"]) +
          ", the target of the running instance");
    } else {
      if (instance["target_matches"] == false) {
        add("the running instance forwards to " + targetWords(instance["target"]) +
            ", not to the stored " + targetWords(status["target"]));
      }
      if (f.supervisor == 0) add("the instance runs without its supervisor");
    }
    if (f.figures.read && !latest.known) {
      // Just started (or its statistics are missing): nothing says yet whether records leave.
      add("no delivery figures from the forwarding service yet (it reports every " +
          std::to_string(config.statsIntervalSeconds) + " s)");
    }
  }
}

}  // namespace

Json::Value serviceStatus(const std::string& settingsFile, const ServiceConfig& config) {
  const Facts f = factsOf(settingsFile, config);
  Json::Value status(Json::objectValue);
  status["enable"] = f.settingsRead && f.first.enable;
  status["target"] = targetOf(f.first);
  status["instance"] = instanceJson(f, status["target"]);
  const std::string figuresError = f.figures.read ? std::string() : f.figures.error;
  const Delivery& latest = f.figures.first.latest;
  status["delivery"] = deliveryJson(latest, config, figuresError);
  status["delivery"]["forwarded_means"] = forwardedMeans(f.first);
  // Counted since its supervisor started: restarts under it carry the figures over.
  const Json::Value countedSince = timeValue(vexo::numberOf(f.state, "started"));
  status["delivery"]["since"] = latest.known ? countedSince : Json::Value();
  status["last_failure"] = failureJson(f.figures.first.failure);
  status["last_command"] = lastCommandJson(f.command);
  status["last_test"] = lastTestJson(config);
  status["certificates"] = certificatesJson(config, f);
  Json::Value warnings = certificateWarnings(status["certificates"]);
  status["losses"] = lossesJson(f, &warnings);
  status["handed_over"] = handedOverJson(config, status["instance"], &warnings);
  status["spool"] = spoolJson(config, &warnings);
  std::string word, reason;
  stateOf(f, status, settingsFile, config, &word, &reason);
  status["state"] = word;
  status["reason"] = reason;
  Json::Value destinations =
      destinationsStatus(f.first, f.further, f.pid != 0, f.running, f.figures, config, &warnings);
  if (!destinations.empty()) {
    destinations[0]["instance_target"] = status["instance"]["target"];
    destinations[0]["target_matches"] = status["instance"]["target_matches"];
  }
  for (Json::Value& d : destinations) {
    d["delivery"]["since"] = d["delivery"]["forwarded"].isNull() ? Json::Value() : countedSince;
  }
  status["destinations"] = destinations;
  status["warnings"] = warnings;
  return status;
}

}  // namespace vexosyslog
