// The forwarding service's status report: what is stored, what runs, what rsyslog counted,
// how the last command and the last test ended, and which certificates are installed.
#include "status.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdio.h>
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

// The last two reports of each counter set, by name, oldest first.
using Counters = std::map<std::string, std::vector<Json::Value>>;

Counters readCounters(const ServiceConfig& config) {
  Counters counters;
  const std::string text = vexo::readSmallFile(statePath(config, kStatsPrevious)) +
                           vexo::readSmallFile(statePath(config, kStatsLog));
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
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
        std::vector<Json::Value>& history = counters[object["name"].asString()];
        history.push_back(object);
        if (history.size() > 2) history.erase(history.begin());
      }
    }
    start = end + 1;
  }
  return counters;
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
Delivery deliveryAt(const Counters& counters, size_t index) {
  auto at = [&](const std::string& name) -> Json::Value {
    auto found = counters.find(name);
    if (found == counters.end() || found->second.size() <= index) return Json::Value();
    return found->second[found->second.size() - 1 - index];
  };
  Delivery d;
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
  for (const Json::Value* q : {&queue, &disk, &spoolQueue}) {
    d.discarded += counter(*q, "discarded.full") + counter(*q, "discarded.nf");
  }
  // Sent by the forwarding action (what it did not send went to the spool), and by the spool.
  d.forwarded = std::max(0LL, counter(action, "processed") - counter(action, "failed")) +
                std::max(0LL, counter(spool, "processed") - counter(spool, "failed"));
  // Still suspended once nothing waits: the forwarding action tries the server again only
  // with the next record.
  d.suspendedNow = counter(spool, "suspended") > counter(spool, "resumed") ||
                   (counter(action, "suspended") > counter(action, "resumed") &&
                    counter(queue, "size") + counter(disk, "size") + counter(spoolQueue, "size") > 0);
  for (const auto& entry : counters) {
    const Json::Value& last = entry.second.size() > index
                                  ? entry.second[entry.second.size() - 1 - index]
                                  : Json::Value::nullSingleton();
    if (last.isObject() && last["origin"].asString() == "omfwd") {
      d.bytesSent += counter(last, "bytes.sent");
    }
  }
  return d;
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

// The first certificate of a PEM file: {"installed": false} when there is none.
Json::Value certificate(const std::string& path, bool full) {
  Json::Value out(Json::objectValue);
  out["installed"] = false;
  out["file"] = path;
  FILE* file = fopen(path.c_str(), "re");
  if (file == nullptr) return out;
  std::unique_ptr<X509, X509Free> cert(PEM_read_X509(file, nullptr, nullptr, nullptr));
  fclose(file);
  if (!cert) {
    out["error"] = "not a PEM certificate";
    return out;
  }
  out["installed"] = true;
  out["subject"] = nameText(X509_get_subject_name(cert.get()));
  if (full) out["issuer"] = nameText(X509_get_issuer_name(cert.get()));
  struct tm notAfter = {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &notAfter) == 1) {
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &notAfter);
    out["not_after"] = text;
  }
  if (full) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(cert.get(), EVP_sha256(), digest, &length) == 1) {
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

  // rsyslog's own figures for this instance.
  const Counters counters = pid != 0 ? readCounters(config) : Counters();
  const Delivery latest = deliveryAt(counters, 0), before = deliveryAt(counters, 1);
  Json::Value delivery(Json::objectValue);
  auto figure = [&](long long value) {
    return latest.known ? Json::Value(static_cast<Json::Int64>(value)) : Json::Value();
  };
  delivery["forwarded"] = figure(latest.forwarded);
  delivery["failed"] = figure(latest.failed);
  delivery["suspended"] = figure(latest.suspended);
  delivery["resumed"] = figure(latest.resumed);
  delivery["queue_memory"] = figure(latest.queueMemory);
  delivery["queue_disk"] = figure(latest.queueDisk);
  delivery["discarded"] = figure(latest.discarded);
  delivery["interval_seconds"] = config.statsIntervalSeconds;
  status["delivery"] = delivery;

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
    lastTest["target"] = textOrNull(test, "target");
  }
  status["last_test"] = lastTest;

  Json::Value certificates(Json::objectValue);
  certificates["client_ca"] = certificate(config.caFile, true);
  // In full as well: its fingerprint is what a server that checks client certificates trusts.
  certificates["device_ca"] = certificate(config.deviceCA, true);
  certificates["client_cert"] = certificate(config.clientCert, false);
  status["certificates"] = certificates;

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
    const bool stalled = latest.known && before.known && queued > 0 &&
                         before.queueMemory + before.queueDisk > 0 &&
                         latest.bytesSent == before.bytesSent;
    word = latest.known && (stalled || latest.suspendedNow) ? "retrying" : "forwarding";
    if (word == "retrying") {
      reason = "the server does not take records; " + std::to_string(queued) +
               " records wait in the queue";
    }
    if (lastFailed) {
      // A restart that failed left the earlier instance running with its own settings.
      std::string sentence = "the stored settings did not start (" + valueOf(command, "reason") +
                             "); records still go to " + targetWords(instance["target"]) +
                             ", the target of the running instance";
      reason = reason.empty() ? sentence : reason + "; " + sentence;
    } else if (supervisor == 0) {
      std::string sentence = "the instance runs without its supervisor";
      reason = reason.empty() ? sentence : reason + "; " + sentence;
    }
    if (!latest.known) {
      // Just started (or its statistics are missing): nothing says yet whether records leave.
      std::string sentence = "no delivery figures from rsyslog yet (it reports every " +
                             std::to_string(config.statsIntervalSeconds) + " s)";
      reason = reason.empty() ? sentence : reason + "; " + sentence;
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
  out += "delivery:     forwarded " + number(d["forwarded"]) + ", failed " + number(d["failed"]) +
         ", suspended " + number(d["suspended"]) + ", resumed " + number(d["resumed"]) + "\n";
  out += "queue:        " + number(d["queue_memory"]) + " in memory, " + number(d["queue_disk"]) +
         " on disk, " + number(d["discarded"]) + " discarded\n";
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
    out += cert["subject"].asString() + ", valid until " + text(cert["not_after"]);
    if (cert.isMember("issuer")) out += ", issued by " + cert["issuer"].asString();
    if (cert.isMember("sha256")) out += ", SHA-256 " + cert["sha256"].asString();
    out += "\n";
  }
  return out;
}

}  // namespace vexosyslog
