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

#include "host/vexosyslogsetting.h"
#include "service_internal.h"
#include "status_parts.h"
#include "test_outcome.h"
#include "vexo/error_text.h"
#include "vexo/files.h"
#include "vexo/state_file.h"

namespace vexosyslog {

// Seconds since the epoch as RFC 3339 UTC ("2026-12-23T23:49:09Z"), or null.
Json::Value timeValue(long long seconds) {
  if (seconds <= 0) return Json::Value();
  time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  gmtime_r(&t, &tm);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

Json::Value targetOf(const std::string& server, int port, bool tcp, bool ssl, bool ietf) {
  Json::Value t(Json::objectValue);
  t["server"] = server;
  t["port"] = port;
  t["protocol"] = tcp ? "tcp" : "udp";
  t["ssl"] = ssl;
  t["format"] = ietf ? "ietf" : "bsd";
  return t;
}

namespace {

std::string valueOf(const vexo::KeyValues& values, const std::string& key) {
  auto found = values.find(key);
  return found == values.end() ? std::string() : found->second;
}

Json::Value textOrNull(const vexo::KeyValues& values, const std::string& key) {
  auto found = values.find(key);
  return found == values.end() || found->second.empty() ? Json::Value()
                                                        : Json::Value(found->second);
}

}  // namespace

std::string targetWords(const Json::Value& t) {
  if (!t.isObject()) return "";
  return t["server"].asString() + " port " + std::to_string(t["port"].asInt()) + " (" +
         (t["ssl"].asBool() ? "tls" : t["protocol"].asString()) + ")";
}

Json::Value targetOfFields(const std::string& fields) {
  char server[256], protocol[8], format[8];
  int port = 0, ssl = 0;
  if (sscanf(fields.c_str(), "%255s %d %7s %d %7s", server, &port, protocol, &ssl, format) != 5)
    return Json::Value();
  return targetOf(server, port, strcmp(protocol, "tcp") == 0, ssl == 1,
                  strcmp(format, "ietf") == 0);
}

Json::Value serviceStatus(const std::string& settingsFile, const ServiceConfig& config) {
  Json::Value status(Json::objectValue);
  VexoSyslogSetting setting;
  const bool settingsRead = setting.SettingLoad(settingsFile) >= 0;
  const bool enable = settingsRead && setting.ServiceGet() != 0;
  status["enable"] = enable;
  status["target"] = targetOf(setting.ServerGet(), setting.PortGet(),
                              setting.TransModeGet() == 0 || setting.SSLGet() != 0,
                              setting.SSLGet() != 0, setting.FormatGet() == 1);

  // The instance, as its pid file and its supervisor tell.
  const pid_t pid = servicePid(config);
  const pid_t supervisor = supervisorPid(config);
  const vexo::KeyValues state = vexo::readKeyValues(statePath(config, kSupervisorState));
  const bool supervisorKnowsIt = pid != 0 && vexo::numberOf(state, "instance") == pid;
  Json::Value instance(Json::objectValue);
  instance["running"] = pid != 0;
  instance["pid"] = pid != 0 ? Json::Value(static_cast<int>(pid)) : Json::Value();
  instance["since"] = supervisorKnowsIt ? timeValue(vexo::numberOf(state, "since")) : Json::Value();
  instance["supervised"] = supervisor != 0;
  instance["supervisor_pid"] =
      supervisor != 0 ? Json::Value(static_cast<int>(supervisor)) : Json::Value();
  instance["restarts"] = static_cast<Json::Int64>(vexo::numberOf(state, "restarts"));
  instance["last_exit"] = textOrNull(state, "last_exit");
  instance["last_exit_time"] = timeValue(vexo::numberOf(state, "last_exit_time"));
  // A supervisor that ended unexpectedly is started again (by its watch; by systemd on the
  // device): how often, and when last.
  // Paused by a restart (the command stops the instance, the supervisor starts the next).
  instance["restarting"] = supervisor != 0 && vexo::numberOf(state, "pause") == 1;
  instance["supervisor_restarts"] =
      static_cast<Json::Int64>(vexo::numberOf(state, "supervisor_restarts"));
  instance["supervisor_restarted"] = timeValue(vexo::numberOf(state, "supervisor_restarted"));
  // The target the running instance was started with: the supervisor kept it from the
  // configuration it gave that instance; for an instance it does not know (its supervisor
  // gone), what the command that started it wrote.
  Json::Value runningTarget;
  if (supervisorKnowsIt) {
    runningTarget = targetOfFields(valueOf(state, "target"));
  } else if (pid != 0 && supervisor == 0) {
    const vexo::KeyValues running = vexo::readKeyValues(statePath(config, kInstanceTarget));
    if (!running.empty()) {
      runningTarget =
          targetOf(valueOf(running, "server"), static_cast<int>(vexo::numberOf(running, "port")),
                   valueOf(running, "protocol") == "tcp", vexo::numberOf(running, "ssl") == 1,
                   valueOf(running, "format") == "ietf");
    }
  }
  instance["target"] = pid != 0 ? runningTarget : Json::Value();
  // The further destinations' targets, likewise from the lines of the instance's
  // configuration (a supervisor of an earlier version kept none of them: not known).
  RunningTargets runningFurther;
  runningFurther.known = supervisorKnowsIt && state.count(kRunningDestinations) != 0;
  if (runningFurther.known) {
    for (const auto& entry : state) {
      if (entry.first.compare(0, 7, "target_") != 0) continue;
      const Json::Value t = targetOfFields(entry.second);
      if (!t.isNull()) runningFurther.targets[atoi(entry.first.c_str() + 7)] = t;
    }
  }
  status["instance"] = instance;

  // The stored target against the running instance's: what runs is what the file says.
  const bool targetMatches = instance["target"].isNull() || instance["target"] == status["target"];
  instance["target_matches"] =
      instance["target"].isNull() ? Json::Value() : Json::Value(targetMatches);
  status["instance"] = instance;

  // rsyslog's own figures for this instance, and the last failure it reported.
  std::vector<Report> reports;
  std::string figuresError;
  const bool figuresRead = pid == 0 || readReports(config, &reports, &figuresError);
  // The further destinations: beside them, destination 1's figures are its own actions' and
  // its failures those that name its actions or its server.
  const Destination first = firstDestination(setting);
  std::vector<Destination> further;
  if (!config.destinationsFile.empty()) loadDestinations(config.destinationsFile, &further);
  const bool othersOn =
      std::any_of(further.begin(), further.end(), [](const Destination& d) { return d.enable; });
  DestinationFigures firstFigures;
  firstFigures.names = destinationNames(kFirstDestination);
  if (othersOn) {
    firstFigures = destinationFigures(kFirstDestination, first.server, first.port, first.stream());
    std::vector<Destination> all = further;
    all.push_back(first);
    std::vector<const Destination*> chain;
    backupChain(kFirstDestination, all, &chain);
    for (const Destination* b : chain)
      firstFigures.backupActions.push_back(destinationNames(b->id).action);
  }
  const Delivery latest = deliveryAt(reports, 0, firstFigures),
                 before = deliveryAt(reports, 1, firstFigures);
  const Failure failure = pid != 0 ? lastFailure(config, firstFigures) : Failure();
  status["delivery"] = deliveryJson(latest, config, figuresRead ? std::string() : figuresError);
  status["last_failure"] = failureJson(failure);

  const vexo::KeyValues command = vexo::readKeyValues(statePath(config, kLastCommand));
  Json::Value lastCommand;
  if (!command.empty()) {
    lastCommand["command"] = textOrNull(command, "command");
    lastCommand["ok"] = vexo::numberOf(command, "ok") == 1;
    lastCommand["reason"] = valueOf(command, "reason");
    lastCommand["time"] = timeValue(vexo::numberOf(command, "time"));
  }
  status["last_command"] = lastCommand;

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
  status["last_test"] = lastTest;

  Json::Value certificates(Json::objectValue);
  certificates["client_ca"] = certificate(config.caFile, true);
  // In full as well: its fingerprint is what a server that checks client certificates trusts.
  certificates["device_ca"] = certificate(config.deviceCA, true);
  certificates["client_cert"] = certificate(config.clientCert, false);
  status["certificates"] = certificates;
  Json::Value warnings = certificateWarnings(certificates);

  // What was lost, as rsyslog counted it: this supervisor's earlier instances (kept when
  // each ended) and the running one.
  long long currentSince = 0, suppressedCurrentSince = 0;
  const std::string engineMessages =
      pid != 0 ? vexo::readSmallFile(statePath(config, kEngineMessages)) : std::string();
  const long long rateLimitedNow = rateLimitedIn(engineMessages, &currentSince);
  const long long suppressedNow = journalSuppressedIn(engineMessages, &suppressedCurrentSince);
  Json::Value losses(Json::objectValue);
  // Every destination's queues in the latest report, and the queues in front of them.
  long long spoolNow = 0, queueNow = 0;
  if (!reports.empty()) {
    for (const auto& set : reports.back().sets) {
      const QueueKind kind = queueKind(set.first);
      if (kind == QueueKind::Other) continue;
      long long dropped = 0;
      for (const char* field : {"discarded.full", "discarded.nf"}) {
        if (set.second[field].isIntegral()) dropped += set.second[field].asInt64();
      }
      (kind == QueueKind::Spool ? spoolNow : queueNow) += dropped;
    }
  }
  const long long spoolFull = vexo::numberOf(state, kLostSpoolFull) + spoolNow;
  const long long queueFull = vexo::numberOf(state, kLostQueueFull) + queueNow;
  const long long rateLimited = vexo::numberOf(state, kLostRateLimited) + rateLimitedNow;
  const long long rateLimitedSince = vexo::numberOf(state, kLostRateLimitedSince) > 0
                                         ? vexo::numberOf(state, kLostRateLimitedSince)
                                         : currentSince;
  // Records journald's rate limit dropped before the journal, from which the device's
  // instance reads: lost before forwarding, as journald counted them.
  const long long suppressed = vexo::numberOf(state, kLostJournalSuppressed) + suppressedNow;
  const long long suppressedSince = vexo::numberOf(state, kLostJournalSuppressedSince) > 0
                                        ? vexo::numberOf(state, kLostJournalSuppressedSince)
                                        : suppressedCurrentSince;
  const Json::Value lossesSince = timeValue(vexo::numberOf(state, "started"));
  losses["since"] = lossesSince;
  losses["records"] = static_cast<Json::Int64>(spoolFull + queueFull + suppressed);
  losses["spool_full"] = static_cast<Json::Int64>(spoolFull);
  losses["queue_full"] = static_cast<Json::Int64>(queueFull);
  losses["journal_suppressed"] = static_cast<Json::Int64>(suppressed);
  losses["journal_suppressed_since"] = timeValue(suppressedSince);
  losses["rate_limited_messages"] = static_cast<Json::Int64>(rateLimited);
  losses["rate_limited_since"] = timeValue(rateLimitedSince);
  status["losses"] = losses;
  const std::string since = lossesSince.isNull() ? "" : " since " + lossesSince.asString();
  if (spoolFull > 0) {
    warnings.append(std::to_string(spoolFull) + " records were discarded" + since +
                    " because the spool was full (the newest go, the oldest are kept)");
  }
  if (queueFull > 0) {
    warnings.append(std::to_string(queueFull) + " records were discarded" + since +
                    " because a memory queue stayed full for " +
                    std::to_string(inputQueueLayout().timeoutEnqueueMs / 1000) + " s");
  }
  if (suppressed > 0) {
    warnings.append(std::to_string(suppressed) +
                    " records were dropped by journald's rate limit since " +
                    timeValue(suppressedSince).asString() +
                    " before the journal, so they were never forwarded (journald's RateLimitBurst "
                    "and RateLimitIntervalSec)");
  }
  if (rateLimited > 0) {
    warnings.append("rsyslog's rate limiter dropped " + std::to_string(rateLimited) +
                    " of its own messages since " + timeValue(rateLimitedSince).asString() +
                    " (no device record is rate-limited)");
  }

  // Records that waited for one server when the server changed went to the new one.
  const vexo::KeyValues handed = vexo::readKeyValues(statePath(config, kHandedOver));
  Json::Value handedOver;
  if (vexo::numberOf(handed, "records") > 0) {
    handedOver["records"] = static_cast<Json::Int64>(vexo::numberOf(handed, "records"));
    handedOver["from"] = valueOf(handed, "from");
    handedOver["to"] = valueOf(handed, "to");
    handedOver["time"] = timeValue(vexo::numberOf(handed, "time"));
    warnings.append("about " + std::to_string(vexo::numberOf(handed, "records")) +
                    " records that waited for " + valueOf(handed, "from") + " went to " +
                    valueOf(handed, "to") + " at " + handedOver["time"].asString() +
                    ": the server changed before the earlier one took them");
  }
  status["handed_over"] = handedOver;

  // The spool on disk against its bound, with a warning before it is full.
  const SpoolUse spool = spoolUse(config, destinationNames(1).spoolFile);
  Json::Value spoolValue(Json::objectValue);
  spoolValue["bytes"] =
      spool.known ? Json::Value(static_cast<Json::Int64>(spool.bytes)) : Json::Value();
  spoolValue["limit_bytes"] =
      spool.limit > 0 ? Json::Value(static_cast<Json::Int64>(spool.limit)) : Json::Value();
  const long long percent = spool.known && spool.limit > 0 ? spool.bytes * 100 / spool.limit : -1;
  spoolValue["used_percent"] =
      percent >= 0 ? Json::Value(static_cast<Json::Int64>(percent)) : Json::Value();
  spoolValue["warn_percent"] = kSpoolWarnPercent;
  status["spool"] = spoolValue;
  if (percent >= kSpoolWarnPercent) {
    warnings.append("the spool holds " + std::to_string(percent) + "% of its bound (" +
                    std::to_string(spool.bytes) + " of " + std::to_string(spool.limit) +
                    " bytes): once it is full the newest records are discarded");
  }
  status["warnings"] = warnings;

  // The state in one word, and why.
  const long long queued = latest.queueMemory + latest.queueDisk;
  const bool lastFailed = !command.empty() && vexo::numberOf(command, "ok") != 1 &&
                          valueOf(command, "command") != "stop";
  std::string word, reason;
  if (!settingsRead) {
    word = pid != 0 ? "forwarding" : "failed";
    reason = "the settings file " + settingsFile + " cannot be read";
  } else if (!enable) {
    word = "off";
    if (pid != 0 && othersOn) {
      reason = "switched off; the instance forwards to the further destinations";
    } else if (pid != 0) {
      reason = "switched off, but an instance still runs (pid " + std::to_string(pid) + ")";
    }
  } else if (pid == 0) {
    word = "failed";
    if (supervisor != 0 && vexo::numberOf(state, "restarts") > 0) {
      reason = "the forwarding instance " + valueOf(state, "last_exit") +
               "; its supervisor starts it again";
    } else if (instance["restarting"].asBool()) {
      reason =
          "a restart is under way: its supervisor holds the input socket and waits for the "
          "next instance";
    } else if (lastFailed) {
      reason = valueOf(command, "reason");
    } else if (valueOf(command, "command") == "stop") {
      reason = "stopped; the switch stays on, so the next boot starts it again";
    } else {
      reason = "switched on, but no forwarding instance runs";
    }
  } else {
    auto add = [&reason](const std::string& sentence) {
      reason = reason.empty() ? sentence : reason + "; " + sentence;
    };
    const bool stalled = latest.known && before.known && queued > 0 &&
                         before.queueMemory + before.queueDisk > 0 &&
                         latest.bytesSent == before.bytesSent;
    if (!figuresRead) {
      // Figures it cannot read say nothing about whether records leave.
      word = "unknown";
      add("rsyslog's delivery figures cannot be read (" + figuresError + ")");
    } else if (!latest.known) {
      word = "starting";  // why: below, last
    } else if (stalled || latest.suspendedNow) {
      word = "retrying";
      std::string sentence = "the server does not take records";
      if (failure.time != 0) {
        sentence += ": " + failure.reason + " (since " + timeValue(failure.since).asString() + ")";
      }
      add(sentence + "; " + std::to_string(queued) + " records wait");
    } else if (latest.bytesSent == 0) {
      // Nothing has gone out: a server that is not there has not even been tried.
      word = "starting";
      add(queued > 0 ? std::to_string(queued) + " records wait; nothing delivered yet"
                     : std::string("nothing delivered yet"));
    } else {
      word = "forwarding";
    }
    if (lastFailed) {
      // A restart that failed left the earlier instance running with its own settings.
      add("the stored settings did not start (" + valueOf(command, "reason") +
          "); records still go to " + targetWords(instance["target"]) +
          ", the target of the running instance");
    } else {
      if (!targetMatches) {
        add("the running instance forwards to " + targetWords(instance["target"]) +
            ", not to the stored " + targetWords(status["target"]));
      }
      if (supervisor == 0) add("the instance runs without its supervisor");
    }
    if (figuresRead && !latest.known) {
      // Just started (or its statistics are missing): nothing says yet whether records leave.
      add("no delivery figures from rsyslog yet (it reports every " +
          std::to_string(config.statsIntervalSeconds) + " s)");
    }
  }
  status["state"] = word;
  status["reason"] = reason;
  Json::Value destinations =
      destinationsStatus(first, further, reports, pid != 0, runningFurther,
                         figuresRead ? std::string() : figuresError, config, &warnings);
  if (!destinations.empty()) {
    destinations[0]["instance_target"] = instance["target"];
    destinations[0]["target_matches"] = instance["target_matches"];
  }
  status["destinations"] = destinations;
  status["warnings"] = warnings;
  return status;
}

std::string statusText(const Json::Value& s) {
  auto text = [](const Json::Value& v) {
    return v.isNull() ? std::string("-") : v.isString() ? v.asString() : v.toStyledString();
  };
  auto number = [](const Json::Value& v) {
    return v.isNull() ? std::string("-") : std::to_string(v.asInt64());
  };
  std::string out;
  out += "state:        " + s["state"].asString();
  if (!s["reason"].asString().empty()) out += " (" + s["reason"].asString() + ")";
  out += "\n";
  out += std::string("switch:       ") + (s["enable"].asBool() ? "on" : "off") + "\n";
  out +=
      "target:       " + targetWords(s["target"]) + ", " + s["target"]["format"].asString() + "\n";
  const Json::Value& i = s["instance"];
  if (i["running"].asBool()) {
    out += "instance:     pid " + number(i["pid"]) + " since " + text(i["since"]) + ", " +
           (i["supervised"].asBool() ? "supervised (pid " + number(i["supervisor_pid"]) + ")"
                                     : std::string("not supervised")) +
           "\n";
  } else {
    out += "instance:     not running\n";
  }
  out += "restarts:     " + number(i["restarts"]);
  if (!i["last_exit"].isNull()) {
    out += ", last exit: " + i["last_exit"].asString() + " at " + text(i["last_exit_time"]);
  }
  if (i["supervisor_restarts"].asInt64() > 0) {
    const long long n = i["supervisor_restarts"].asInt64();
    out += "; the supervisor ended unexpectedly and was started again " +
           (n == 1 ? std::string("once") : std::to_string(n) + " times") + ", last at " +
           text(i["supervisor_restarted"]);
  }
  out += "\n";
  const Json::Value& d = s["delivery"];
  out += "delivery:     forwarded " + number(d["forwarded"]) + ", waiting " + number(d["waiting"]) +
         ", failed " + number(d["failed"]) + ", suspended " + number(d["suspended"]) +
         ", resumed " + number(d["resumed"]) + "\n";
  out += "queue:        " + number(d["queue_memory"]) + " in memory, " + number(d["queue_disk"]) +
         " on disk, " + number(d["discarded"]) + " discarded\n";
  // Beside further destinations, a line each (destination 1's figures are the ones above).
  const Json::Value& destinations = s["destinations"];
  if (destinations.isArray() && destinations.size() > 1) {
    for (const Json::Value& d : destinations) {
      const Json::Value& dd = d["delivery"];
      out += "destination " + std::to_string(d["id"].asInt()) + ": " + d["state"].asString() +
             ", " + targetWords(d["target"]) + ", " + d["target"]["format"].asString();
      if (!d["backup_of"].isNull()) out += ", backup of " + std::to_string(d["backup_of"].asInt());
      out += ", forwarded " + number(dd["forwarded"]) + ", waiting " + number(dd["waiting"]);
      if (!d["reason"].asString().empty()) out += " (" + d["reason"].asString() + ")";
      out += "\n";
    }
  }
  const Json::Value& l = s["losses"];
  if (l.isObject()) {
    out += "losses:       " + number(l["records"]) + " records discarded (" +
           number(l["spool_full"]) + " spool full, " + number(l["queue_full"]) +
           " memory queue full, " + number(l["journal_suppressed"]) + " suppressed by journald), " +
           number(l["rate_limited_messages"]) + " of rsyslog's own messages rate-limited" +
           (l["since"].isNull() ? std::string() : ", since " + l["since"].asString()) + "\n";
  }
  const Json::Value& sp = s["spool"];
  if (sp.isObject() && !sp["bytes"].isNull()) {
    out += "spool:        " + number(sp["bytes"]) + " of " + number(sp["limit_bytes"]) + " bytes";
    if (!sp["used_percent"].isNull()) out += " (" + number(sp["used_percent"]) + "%)";
    out += "\n";
  }
  const Json::Value& f = s["last_failure"];
  if (!f.isNull()) {
    out += "last failure: " + f["reason"].asString() + " (since " + text(f["since"]) +
           ", last at " + text(f["time"]) + ")\n";
  }
  const Json::Value& c = s["last_command"];
  out += "last command: ";
  out += c.isNull() ? std::string("none")
                    : c["command"].asString() + (c["ok"].asBool() ? " succeeded" : " failed") +
                          " at " + text(c["time"]) +
                          (c["reason"].asString().empty() ? "" : ": " + c["reason"].asString());
  out += "\n";
  const Json::Value& t = s["last_test"];
  out += "last test:    ";
  out += t.isNull() ? std::string("none")
                    : std::string(t["ok"].asBool() ? "sent" : "not sent") + " to " +
                          text(t["target"]) + " at " + text(t["time"]) +
                          (t["ok"].asBool() ? "" : ": " + t["reason"].asString());
  out += "\n";
  const Json::Value& certs = s["certificates"];
  const std::pair<const char*, const char*> rows[] = {{"client_ca", "client CA:    "},
                                                      {"device_ca", "device CA:    "},
                                                      {"client_cert", "client cert:  "}};
  for (const auto& row : rows) {
    const Json::Value& cert = certs[row.first];
    out += row.second;
    if (!cert["installed"].asBool()) {
      out += "none\n";
      continue;
    }
    const Json::Value& bundle = cert["bundle"];
    const unsigned count = bundle.isArray() ? bundle.size() : 1;
    for (unsigned i = 0; i < count; ++i) {
      const Json::Value& one = bundle.isArray() ? bundle[i] : cert;
      // A bundle's further certificates, each on a line of its own under the first.
      if (i > 0) out += "              ";
      out += one["subject"].asString() + ", valid until " + text(one["not_after"]);
      if (one.isMember("issuer")) out += ", issued by " + one["issuer"].asString();
      if (one.isMember("sha256")) out += ", SHA-256 " + one["sha256"].asString();
      out += "\n";
    }
  }
  for (const Json::Value& warning : s["warnings"])
    out += "warning:      " + warning.asString() + "\n";
  return out;
}

}  // namespace vexosyslog
