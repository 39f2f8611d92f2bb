// The forwarding service's status report: what is stored, what runs, what rsyslog counted,
// how the last command and the last test ended, and which certificates are installed.
#include "status.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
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
#include "test_outcome.h"
#include "vexo/error_text.h"
#include "vexo/files.h"
#include "vexo/state_file.h"

namespace vexosyslog {
namespace {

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

std::string valueOf(const vexo::KeyValues& values, const std::string& key) {
  auto found = values.find(key);
  return found == values.end() ? std::string() : found->second;
}

Json::Value textOrNull(const vexo::KeyValues& values, const std::string& key) {
  auto found = values.find(key);
  return found == values.end() || found->second.empty() ? Json::Value() : Json::Value(found->second);
}

// ---- rsyslog's statistics --------------------------------------------------------------

// The counter sets of one report, by name. Both actions report their omfwd driver under the
// same name ("TCP-host-port"), so those are kept as a sum.
struct Report {
  std::map<std::string, Json::Value> sets;
  long long bytesSent = 0;
};

// The file's content; ENOENT is no error (nothing written yet). False with `error` set
// ("PATH: Permission denied") when it cannot be read.
bool readFigures(const std::string& path, std::string* text, std::string* error) {
  Fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENOENT) return true;
    *error = path + ": " + vexo::errnoText(errno);
    return false;
  }
  char buffer[4096];
  for (;;) {
    ssize_t n = read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = path + ": " + vexo::errnoText(errno);
      return false;
    }
    if (n == 0 || text->size() > 256 * 1024) return true;
    text->append(buffer, static_cast<size_t>(n));
  }
}

// The last two whole reports, oldest first. A report ends with rsyslog's main queue ("main
// Q"), the last set it writes; a report still being written is not one yet.
bool readReports(const ServiceConfig& config, std::vector<Report>* reports, std::string* error) {
  std::string text;
  if (!readFigures(statePath(config, kStatsPrevious), &text, error) ||
      !readFigures(statePath(config, kStatsLog), &text, error)) {
    return false;
  }
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Report current;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // a line still being written
    size_t brace = text.find('{', start);
    if (brace != std::string::npos && brace < end) {
      Json::Value object;
      std::string errors;
      if (reader->parse(text.data() + brace, text.data() + end, &object, &errors) &&
          object.isObject() && object["name"].isString()) {
        const std::string name = object["name"].asString();
        if (object["origin"].asString() == "omfwd") {
          current.bytesSent += object["bytes.sent"].isIntegral() ? object["bytes.sent"].asInt64() : 0;
        }
        current.sets[name] = object;
        if (name == "main Q") {
          reports->push_back(std::move(current));
          current = Report();
          if (reports->size() > 2) reports->erase(reports->begin());
        }
      }
    }
    start = end + 1;
  }
  return true;
}

long long counter(const Json::Value& set, const char* name) {
  const Json::Value& value = set[name];
  return value.isIntegral() ? value.asInt64() : 0;
}

// One report of the figures that the status shows.
struct Delivery {
  bool known = false;
  long long forwarded = 0, failed = 0, suspended = 0, resumed = 0;
  long long queueMemory = 0, queueDisk = 0, discarded = 0, bytesSent = 0;
  bool suspendedNow = false;
};

// Report `index` (0: the latest, 1: the one before) of the forwarding action's figures.
//
// What rsyslog's counters count (8.2302, measured with the server away and back): an
// action's "processed" counts the records handed to it, whether or not they reached the
// server, and "failed" counts failed attempts (one record can fail many times). Every record
// reaches the forwarding action; while it is suspended the record is handed to the spool as
// well, whose "processed" counts it at once, though it waits in the spool's queue. So the
// records the server took are the forwarding action's minus those still waiting in (or
// dropped from) the spool's queue; the omfwd drivers' "bytes.sent" is what really left.
Delivery deliveryAt(const std::vector<Report>& reports, size_t index) {
  Delivery d;
  if (reports.size() <= index) return d;
  const Report& report = reports[reports.size() - 1 - index];
  auto at = [&](const std::string& name) -> Json::Value {
    auto found = report.sets.find(name);
    return found == report.sets.end() ? Json::Value() : found->second;
  };
  // The forwarding action, and the spool action that takes the records while the server
  // does not (docs/forwarding.md, "The queues").
  const Json::Value action = at(kForwardActionName), spool = at(kSpoolActionName);
  if (!action.isObject()) return d;
  d.known = true;
  const Json::Value queue = at(kInputQueueName);
  const Json::Value disk = at(std::string(kInputQueueName) + "[DA]");
  const Json::Value spoolQueue = at(kSpoolQueueName);
  d.failed = counter(spool, "failed");
  d.suspended = counter(action, "suspended") + counter(spool, "suspended");
  d.resumed = counter(action, "resumed") + counter(spool, "resumed");
  d.queueMemory = counter(queue, "size");
  d.queueDisk = counter(disk, "size") + counter(spoolQueue, "size");
  long long spoolDropped = 0;
  for (const Json::Value* q : {&queue, &disk, &spoolQueue}) {
    const long long dropped = counter(*q, "discarded.full") + counter(*q, "discarded.nf");
    d.discarded += dropped;
    if (q == &spoolQueue) spoolDropped = dropped;
  }
  d.forwarded = std::max(0LL, counter(action, "processed") - counter(spoolQueue, "size") -
                                  spoolDropped - counter(spool, "failed"));
  d.bytesSent = report.bytesSent;
  // Still suspended once nothing waits: the forwarding action tries the server again only
  // with the next record.
  d.suspendedNow = counter(spool, "suspended") > counter(spool, "resumed") ||
                   (counter(action, "suspended") > counter(action, "resumed") &&
                    counter(queue, "size") + counter(disk, "size") + counter(spoolQueue, "size") > 0);
  return d;
}

// ---- rsyslog's own messages ------------------------------------------------------------

// The last failure that rsyslog reported about the connection to the server, and since
// when it has kept failing (no "resumed" in between).
struct Failure {
  std::string reason;
  long long time = 0, since = 0;
};

// A message of rsyslog's as the status quotes it: without its "[v8... try https://...]"
// tail, printable, bounded.
std::string messageText(const std::string& line) {
  std::string text = line.substr(0, line.rfind(" [v8."));
  text.erase(0, text.find_first_not_of(' '));
  std::string out;
  for (char c : text.substr(0, 300)) {
    const unsigned char u = static_cast<unsigned char>(c);
    out.push_back(u >= 0x20 && u < 0x7f ? c : '?');
  }
  return out;
}

// Which messages are failures of the way to the server, most telling first: a certificate
// that was refused says more than the failed handshake that follows it.
int failureRank(const std::string& message) {
  if (message.find("Certificate error") != std::string::npos ||
      message.find("not permitted to talk to peer") != std::string::npos) {
    return 4;  // which certificate, and why
  }
  if (message.find("certificate") != std::string::npos) return 3;
  if (message.find("TLS session terminated") != std::string::npos ||
      message.find("Handshake failed") != std::string::npos) {
    return 2;
  }
  if (message.find("cannot connect to") != std::string::npos ||
      message.find("Connection refused") != std::string::npos ||
      message.find("error sending") != std::string::npos) {
    return 1;
  }
  return 0;
}

// From the messages file: lines "SECONDS TAG: MESSAGE".
Failure lastFailure(const ServiceConfig& config) {
  Failure failure;
  std::string text, ignored;
  if (!readFigures(statePath(config, kEngineMessages), &text, &ignored)) return failure;
  size_t start = 0;
  int rank = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) break;
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    char* rest = nullptr;
    const long long when = strtoll(line.c_str(), &rest, 10);
    if (rest == line.c_str() || *rest != ' ') continue;
    const std::string message = line.substr(static_cast<size_t>(rest - line.c_str()) + 1);
    if (message.find("resumed (module") != std::string::npos) {
      failure = Failure();
      rank = 0;
      continue;
    }
    const int r = failureRank(message);
    if (r == 0) continue;
    if (failure.since == 0) failure.since = when;
    // Within one second the most telling message wins; a later second's failure is newer.
    if (when > failure.time || r >= rank) {
      failure.reason = messageText(message);
      rank = when > failure.time ? r : std::max(rank, r);
      failure.time = when;
    }
  }
  return failure;
}

// ---- certificates ----------------------------------------------------------------------

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

std::string nameText(const X509_NAME* name) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return "";
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return length > 0 ? std::string(data, static_cast<size_t>(length)) : "";
}

// One certificate: its subject, expiry (not_after; expires_in_days from now, and expired)
// and, in full, its issuer and SHA-256 fingerprint.
Json::Value describe(X509* cert, bool full) {
  Json::Value out(Json::objectValue);
  out["subject"] = nameText(X509_get_subject_name(cert));
  if (full) out["issuer"] = nameText(X509_get_issuer_name(cert));
  struct tm notAfter = {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &notAfter) == 1) {
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &notAfter);
    out["not_after"] = text;
  }
  int days = 0;
  int seconds = 0;
  if (ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(cert)) == 1) {
    out["expires_in_days"] = days;
    out["expired"] = days < 0 || (days == 0 && seconds <= 0);
  }
  if (full) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(cert, EVP_sha256(), digest, &length) == 1) {
      std::string hex;
      char byte[4];
      for (unsigned int i = 0; i < length; ++i) {
        snprintf(byte, sizeof byte, i == 0 ? "%02X" : ":%02X", digest[i]);
        hex += byte;
      }
      out["sha256"] = hex;
    }
  }
  return out;
}

// The certificates of a PEM file: the first one's fields, `count`, and, for a bundle of more
// than one (an uploaded CA file may hold the old and the new CA), every one of them in
// `bundle`; {"installed": false} when there is none.
Json::Value certificate(const std::string& path, bool full) {
  Json::Value out(Json::objectValue);
  out["installed"] = false;
  out["file"] = path;
  FILE* file = fopen(path.c_str(), "re");
  if (file == nullptr) return out;
  Json::Value bundle(Json::arrayValue);
  for (;;) {
    std::unique_ptr<X509, X509Free> cert(PEM_read_X509(file, nullptr, nullptr, nullptr));
    if (!cert) break;
    bundle.append(describe(cert.get(), full));
  }
  fclose(file);
  if (bundle.empty()) {
    out["error"] = "not a PEM certificate";
    return out;
  }
  out["installed"] = true;
  for (const std::string& key : bundle[0].getMemberNames()) out[key] = bundle[0][key];
  out["count"] = bundle.size();
  if (bundle.size() > 1) out["bundle"] = bundle;
  return out;
}

// A certificate that expires within this many days is a warning of the status.
constexpr int kExpiryWarningDays = 30;

// The warnings about the certificates: each one (of a bundle too) that has expired or
// expires within kExpiryWarningDays.
Json::Value certificateWarnings(const Json::Value& certificates) {
  const std::pair<const char*, const char*> names[] = {
      {"client_ca", "the client CA"}, {"device_ca", "the device CA"},
      {"client_cert", "the client certificate"}};
  Json::Value warnings(Json::arrayValue);
  for (const auto& [key, name] : names) {
    const Json::Value& cert = certificates[key];
    if (!cert["installed"].asBool()) continue;
    const Json::Value& all = cert.isMember("bundle") ? cert["bundle"] : Json::Value();
    const unsigned count = all.isArray() ? all.size() : 1;
    for (unsigned i = 0; i < count; ++i) {
      const Json::Value& one = all.isArray() ? all[i] : cert;
      if (!one["expires_in_days"].isInt()) continue;
      const int days = one["expires_in_days"].asInt();
      if (days >= kExpiryWarningDays) continue;
      std::string what = std::string(name) + " " + one["subject"].asString();
      what += one["expired"].asBool() ? " expired on " + one["not_after"].asString()
                       : " expires in " + std::to_string(days) + (days == 1 ? " day" : " days") +
                             ", on " + one["not_after"].asString();
      warnings.append(what);
    }
  }
  return warnings;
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

std::string targetWords(const Json::Value& t) {
  if (!t.isObject()) return "";
  return t["server"].asString() + " port " + std::to_string(t["port"].asInt()) + " (" +
         (t["ssl"].asBool() ? "tls" : t["protocol"].asString()) + ")";
}

}  // namespace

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
  const vexo::KeyValues running = vexo::readKeyValues(statePath(config, kInstanceTarget));
  instance["target"] = pid != 0 && !running.empty()
                           ? targetOf(valueOf(running, "server"), static_cast<int>(vexo::numberOf(running, "port")),
                                      valueOf(running, "protocol") == "tcp",
                                      vexo::numberOf(running, "ssl") == 1,
                                      valueOf(running, "format") == "ietf")
                           : Json::Value();
  status["instance"] = instance;

  // The stored target against the running instance's: what runs is what the file says.
  const bool targetMatches = instance["target"].isNull() || instance["target"] == status["target"];
  instance["target_matches"] = instance["target"].isNull() ? Json::Value() : Json::Value(targetMatches);
  status["instance"] = instance;

  // rsyslog's own figures for this instance, and the last failure it reported.
  std::vector<Report> reports;
  std::string figuresError;
  const bool figuresRead = pid == 0 || readReports(config, &reports, &figuresError);
  const Delivery latest = deliveryAt(reports, 0), before = deliveryAt(reports, 1);
  const Failure failure = pid != 0 ? lastFailure(config) : Failure();
  Json::Value delivery(Json::objectValue);
  auto figure = [&](long long value) {
    return latest.known ? Json::Value(static_cast<Json::Int64>(value)) : Json::Value();
  };
  delivery["forwarded"] = figure(latest.forwarded);
  delivery["waiting"] = figure(latest.queueMemory + latest.queueDisk);
  delivery["failed"] = figure(latest.failed);
  delivery["suspended"] = figure(latest.suspended);
  delivery["resumed"] = figure(latest.resumed);
  delivery["queue_memory"] = figure(latest.queueMemory);
  delivery["queue_disk"] = figure(latest.queueDisk);
  delivery["discarded"] = figure(latest.discarded);
  delivery["bytes_sent"] = figure(latest.bytesSent);
  delivery["interval_seconds"] = config.statsIntervalSeconds;
  delivery["error"] = figuresRead ? Json::Value() : Json::Value(figuresError);
  status["delivery"] = delivery;
  Json::Value lastFailureValue;
  if (failure.time != 0) {
    lastFailureValue["reason"] = failure.reason;
    lastFailureValue["time"] = timeValue(failure.time);
    lastFailureValue["since"] = timeValue(failure.since);
    lastFailureValue["since_seconds"] = static_cast<Json::Int64>(failure.since);
  }
  status["last_failure"] = lastFailureValue;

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
  status["warnings"] = certificateWarnings(certificates);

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
    if (pid != 0) reason = "switched off, but an instance still runs (pid " + std::to_string(pid) + ")";
  } else if (pid == 0) {
    word = "failed";
    if (supervisor != 0 && vexo::numberOf(state, "restarts") > 0) {
      reason = "the forwarding instance " + valueOf(state, "last_exit") +
               "; its supervisor starts it again";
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
  out += "target:       " + targetWords(s["target"]) + ", " + s["target"]["format"].asString() +
         "\n";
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
  out += "\n";
  const Json::Value& d = s["delivery"];
  out += "delivery:     forwarded " + number(d["forwarded"]) + ", waiting " + number(d["waiting"]) +
         ", failed " + number(d["failed"]) +
         ", suspended " + number(d["suspended"]) + ", resumed " + number(d["resumed"]) + "\n";
  out += "queue:        " + number(d["queue_memory"]) + " in memory, " + number(d["queue_disk"]) +
         " on disk, " + number(d["discarded"]) + " discarded\n";
  const Json::Value& f = s["last_failure"];
  if (!f.isNull()) {
    out += "last failure: " + f["reason"].asString() + " (since " + text(f["since"]) + ", last at " +
           text(f["time"]) + ")\n";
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
  const std::pair<const char*, const char*> rows[] = {
      {"client_ca", "client CA:    "}, {"device_ca", "device CA:    "}, {"client_cert", "client cert:  "}};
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
  for (const Json::Value& warning : s["warnings"]) out += "warning:      " + warning.asString() + "\n";
  return out;
}

}  // namespace vexosyslog
