// Generating the forwarding instance's rsyslog configuration from the settings. Nothing
// from the settings reaches the file unvalidated: the server must be a host name or an IP
// literal, the port a number, the filters are rendered from fixed words, and every string
// is escaped for rsyslog's quoting.
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "service.h"
#include "service_internal.h"

namespace vexosyslog {

namespace {

// The device applications whose records the facility filter selects, by program name.
const char* const kDeviceApplications[] = {
    "Fabric",   "Gateway",    "ParcelCourier", "WebDesk",      "DeskShareService",
    "Diskwire", "CardImport", "Vault",         "OffsiteVault", "RMC",
};

// The tag of rsyslog's own messages in the device's system log.
const char kOwnMessageTag[] = "vexosyslog-forward";

struct SeverityWord {
  const char* word;
  int severity;
};
// The eight severities and the aliases that syslog configurations accept for them.
const SeverityWord kSeverityWords[] = {
    {"emerg", 0}, {"alert", 1}, {"crit", 2},  {"err", 3},   {"warning", 4}, {"notice", 5},
    {"info", 6},  {"debug", 7}, {"panic", 0}, {"error", 3}, {"warn", 4},
};

bool hasControl(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// A string in rsyslog's double quotes; false for text with control characters.
bool quoted(const std::string& text, std::string* out) {
  if (hasControl(text)) return false;
  out->assign("\"");
  for (char c : text) {
    if (c == '\\' || c == '"') out->push_back('\\');
    out->push_back(c);
  }
  out->push_back('"');
  return true;
}

// A word of a filter for a log line: printable ASCII only, at most 32 bytes.
std::string printable(const std::string& text) {
  std::string out;
  for (char c : text.substr(0, 32)) {
    unsigned char u = static_cast<unsigned char>(c);
    out.push_back(u >= 0x20 && u < 0x7f ? c : '?');
  }
  return out;
}

std::string trimmed(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

std::string lowered(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The severities named by the filter, in ascending order, without repeats: words separated
// by commas, blanks (spaces, tabs) around a word and empty items ignored, case ignored.
// False with a reason naming the first word that is not a severity: a filter that cannot
// be honoured must not forward every severity instead.
bool severitiesOf(const std::string& filter, std::vector<int>* severities, std::string* reason) {
  severities->clear();
  size_t start = 0;
  while (start <= filter.size()) {
    size_t comma = filter.find(',', start);
    if (comma == std::string::npos) comma = filter.size();
    std::string word = trimmed(filter.substr(start, comma - start));
    start = comma + 1;
    if (word.empty()) continue;
    const SeverityWord* found = nullptr;
    for (const SeverityWord& w : kSeverityWords) {
      if (lowered(word) == w.word) found = &w;
    }
    if (found == nullptr) {
      *reason = "severity filter: unknown word \"" + printable(word) + "\"";
      return false;
    }
    if (std::find(severities->begin(), severities->end(), found->severity) == severities->end()) {
      severities->push_back(found->severity);
    }
  }
  std::sort(severities->begin(), severities->end());
  return true;
}

// rsyslog's own messages about this instance (start, connection failures, TLS warnings) are
// all that reaches the default ruleset: the device's records have a ruleset of their own.
// They go to the device's system log, never to the server. On 8.2302 omuxsock takes its
// socket from a legacy directive only, which ends at the first blank: paths with blanks are
// refused. Its small memory queue discards rather than wait, so a system log that is not
// there never holds anything up. No socket: they are dropped.
bool ownMessagesRule(const std::string& logSocket, std::string* out) {
  if (logSocket.empty()) {
    out->clear();
    return true;
  }
  if (std::any_of(logSocket.begin(), logSocket.end(), [](char c) {
        unsigned char u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f;
      })) {
    return false;
  }
  *out =
      "# rsyslog's own messages stay on the device: its system log, never the server.\n"
      "module(load=\"omuxsock\")\n"
      "template(name=\"vexoOwnMessage\" type=\"string\"\n"
      "  string=\"<%PRI%>%TIMESTAMP% " +
      std::string(kOwnMessageTag) +
      ":%msg:::sp-if-no-1st-sp%%msg:::drop-last-lf%\")\n"
      "$OMUxSockSocket " +
      logSocket +
      "\n"
      "$ActionQueueType LinkedList\n"
      "$ActionQueueSize 1000\n"
      "$ActionQueueTimeoutEnqueue 0\n"
      ":omuxsock:;vexoOwnMessage\n"
      "$ActionQueueType Direct\n"
      "$ActionQueueSize 1000\n"
      "$ActionQueueTimeoutEnqueue 2000\n";
  return true;
}

// The queue layout (docs/forwarding.md, "The queues"), measured on 8.2302:
// - The device's records enter the ruleset "vexoforward queue", whose small memory queue
//   (kInputMemory records) feeds the forwarding action. A crash (kill -9) loses what waits in
//   memory, so it is kept small: a few hundred records, as many as keep the throughput to a
//   live server (a larger one only holds more to lose). A full queue holds the input back
//   (the input socket fills and the senders wait) instead of discarding. It has no disk part:
//   8.2302 strands records in the disk part of a disk-assisted queue that spilled while its
//   server took records.
// - The forwarding action gives up on a record at once when the server does not take it
//   (resumeRetryCount 0) and is suspended; while it is, every record goes to the spool
//   action instead: the same target, behind a disk queue in the work directory that keeps
//   retrying until the server takes them. So while the server is away the records are on
//   disk, and a crash loses at most the memory queue, the batch in hand and the spool's
//   records since its last checkpoint (kSpoolCheckpoint).
// - A full spool (its disk space or its records) discards the newest records at once,
//   counted, so that the device's programs never wait on a spool that cannot take more.
constexpr int kInputMemory = 500;
constexpr int kInputBatch = 128;
constexpr int kSpoolCheckpoint = 100;
// The spool's bound is its disk space (queue.maxDiskSpace), and this many records.
constexpr int kSpoolRecords = 500000;
// How often the instance saves its place in the journal: a crash re-reads (duplicates) at
// most this many records.
constexpr int kJournalPersist = 10;

}  // namespace

QueueLayout inputQueueLayout() {
  QueueLayout q;
  q.records = kInputMemory;
  q.dequeueBatch = kInputBatch;
  return q;
}

QueueLayout spoolQueueLayout(const std::string& fileName, const ServiceConfig& config) {
  QueueLayout q;
  q.type = "Disk";
  q.fileName = fileName;
  q.records = kSpoolRecords;
  q.checkpointInterval = kSpoolCheckpoint;
  q.saveOnShutdown = true;
  q.timeoutEnqueueMs = 0;  // full: the newest records go, at once and counted
  q.maxDiskSpace = config.queueMaxDiskSpace;
  return q;
}

bool queueParameters(const QueueLayout& queue, const std::string& indent, std::string* out) {
  std::string fileName, maxDisk;
  if (!queue.fileName.empty() && !quoted(queue.fileName, &fileName)) return false;
  if (!queue.maxDiskSpace.empty() && !quoted(queue.maxDiskSpace, &maxDisk)) return false;
  auto number = [](int value) { return "\"" + std::to_string(value) + "\""; };
  std::string text =
      indent + "queue.type=\"" + queue.type + "\" queue.size=" + number(queue.records);
  if (queue.dequeueBatch > 0) text += " queue.dequeueBatchSize=" + number(queue.dequeueBatch);
  text += " queue.timeoutEnqueue=" + number(queue.timeoutEnqueueMs) + "\n";
  if (!fileName.empty()) {
    text += indent + "queue.filename=" + fileName + " queue.saveOnShutdown=\"" +
            (queue.saveOnShutdown ? "on" : "off") + "\"";
    if (queue.checkpointInterval > 0)
      text += " queue.checkpointInterval=" + number(queue.checkpointInterval);
    text += "\n";
  }
  if (!maxDisk.empty()) text += indent + "queue.maxDiskSpace=" + maxDisk + "\n";
  *out += text;
  return true;
}

bool renderForwardConfig(const VexoSyslogSetting::Impl& settings, const ServiceConfig& config,
                         std::string* text, std::string* reason) {
  ServerKind kind = classifyServer(settings.server, reason);
  if (kind == ServerKind::Invalid) return false;
  if (settings.port < 1 || settings.port > 65535) {
    *reason = "port outside 1 to 65535";
    return false;
  }
  std::vector<int> severities;
  if (!severitiesOf(settings.severity, &severities, reason)) return false;
  const bool tls = settings.ssl != 0;
  const bool tcp = settings.transMode == 0 || tls;  // TLS always runs over TCP
  const bool ietf = settings.format == 1;

  std::string server, workDir, socket, caFile, clientCert, clientKey;
  if (!quoted(settings.server, &server)) {
    *reason = "server holds a control character";
    return false;
  }
  if (!quoted(config.workDir, &workDir) || !quoted(config.inputSocket, &socket) ||
      !quoted(config.caFile, &caFile) || !quoted(config.clientCert, &clientCert) ||
      !quoted(config.clientKey, &clientKey)) {
    *reason = "a service path holds a control character";
    return false;
  }

  std::string ownMessages;
  if (!ownMessagesRule(config.logSocket, &ownMessages)) {
    *reason = "the system log socket path holds a blank or control character";
    return false;
  }

  std::string out =
      "# The syslog client's forwarding instance. Generated by libvexosyslog from the\n"
      "# settings file on every start: do not edit.\n";
  out += "global(workDirectory=" + workDir + " processInternalMessages=\"on\")\n";
  // The main queue holds rsyslog's own messages and, on the device, the journal's records on
  // their way to the device's ruleset: as small as the device's ruleset queue, for the same
  // reason (a crash loses what waits in memory).
  std::string mainQueue;
  queueParameters(inputQueueLayout(), "", &mainQueue);
  mainQueue.pop_back();
  out += "main_queue(" + mainQueue + ")\n";
  // rsyslog's own figures for the status report, in the state directory, where the status
  // reads them; never into the records.
  std::string statsFile;
  if (!quoted(statePath(config, kStatsLog), &statsFile)) {
    *reason = "a service path holds a control character";
    return false;
  }
  out += "module(load=\"impstats\" interval=\"" + std::to_string(config.statsIntervalSeconds) +
         "\" format=\"json\" resetCounters=\"off\" log.syslog=\"off\" log.file=" + statsFile +
         ")\n";
  out += "module(load=\"imuxsock\" SysSock.Use=\"off\")\n";
  out += "input(type=\"imuxsock\" Socket=" + socket +
         " CreatePath=\"on\" RateLimit.Interval=\"0\" ruleset=\"" + kInputQueueName + "\")\n";
  if (!config.journalState.empty()) {
    std::string journalState;
    if (!quoted(config.journalState, &journalState)) {
      *reason = "a service path holds a control character";
      return false;
    }
    // On the device the records come from the journal, with their program name, severity
    // and message as the program logged them. The place read so far is kept in the state
    // file (after every kJournalPersist records, and at a stop), so a restart or a crash
    // reads on from there: the records logged while no instance ran (at boot, during a
    // restart or an upgrade) wait in the journal. Without a state file (forwarding just
    // switched on) it starts at the journal's end. 8.2302's imjournal binds to no ruleset:
    // its records are handed to the device's ruleset from the default one, ahead of
    // rsyslog's own messages.
    out += "module(load=\"imjournal\" StateFile=" + journalState +
           " IgnorePreviousMessages=\"on\" PersistStateInterval=\"" +
           std::to_string(kJournalPersist) + "\" Ratelimit.Interval=\"0\")\n";
    out += "if $inputname == \"imjournal\" then {\n  call_indirect \"" +
           std::string(kInputQueueName) + "\";\n  stop\n}\n";
  }
  // rsyslog's own messages also go to the state directory, where the status finds the last
  // failure to reach the server that rsyslog reported (the supervisor keeps the file small).
  std::string messagesFile;
  if (!quoted(statePath(config, kEngineMessages), &messagesFile)) {
    *reason = "a service path holds a control character";
    return false;
  }
  out +=
      "template(name=\"vexoOwnLine\" type=\"string\"\n"
      "  string=\"%timegenerated:::date-unixtimestamp% %msg:::drop-last-lf%\\n\")\n";
  out += "action(type=\"omfile\" file=" + messagesFile + " template=\"vexoOwnLine\")\n";
  out += ownMessages;
  out += "module(load=\"mmrm1stspace\")\n";
  // rsyslog's traditional forwarding form, with exactly one blank between tag and text.
  out +=
      "template(name=\"vexoBsd\" type=\"string\"\n"
      "  string=\"<%PRI%>%TIMESTAMP% %HOSTNAME% %syslogtag:1:32% %msg%\")\n";
  out += "# The device's records.\n";
  std::string inputQueue, spoolQueue;
  if (!queueParameters(inputQueueLayout(), "  ", &inputQueue) ||
      !queueParameters(spoolQueueLayout("vexoforward", config), "  ", &spoolQueue)) {
    *reason = "a service path holds a control character";
    return false;
  }
  out += std::string("ruleset(name=\"") + kInputQueueName + "\"\n" + inputQueue;
  out += "  queue.timeoutWorkerThreadShutdown=\"-1\") {\n";

  // A record from a log socket carries the blank that separates its tag from its message
  // ("tag: text"), which rsyslog keeps at the start of MSG: it is not the program's. Without
  // it MSG is the program's text in either feed (the journal's message has no such blank),
  // and the BSD form puts the one separating blank back.
  out += "if $inputname == \"imuxsock\" then action(type=\"mmrm1stspace\" name=\"vexotagblank\")\n";
  if (!severities.empty()) {
    out += "# Severity filter: only the listed severities are forwarded.\n";
    out += "if not (";
    for (size_t i = 0; i < severities.size(); ++i) {
      if (i > 0) out += " or ";
      out += "$syslogseverity == " + std::to_string(severities[i]);
    }
    out += ") then stop\n";
  }

  std::vector<std::string> unselected;
  for (const char* application : kDeviceApplications) {
    if (std::find(settings.facilities.begin(), settings.facilities.end(), application) ==
        settings.facilities.end()) {
      unselected.push_back(application);
    }
  }
  // rsyslog's own messages, should the device's system logger relay them back here with
  // everything else, are not the device's records either.
  std::vector<std::string> dropped = unselected;
  dropped.push_back(kOwnMessageTag);
  // In the journal, rsyslogd's own output (the system logger's and this instance's standard
  // error) is logged as the program rsyslogd.
  if (!config.journalState.empty()) dropped.push_back("rsyslogd");
  out += "# Application filter: device applications that are not selected, and rsyslog's own\n";
  out += "# messages, relayed back by the system logger or read from the journal.\n";
  out += "if (";
  for (size_t i = 0; i < dropped.size(); ++i) {
    std::string name;
    quoted(dropped[i], &name);
    if (i > 0) out += " or ";
    out += "$programname == " + name;
  }
  out += ") then stop\n";

  // The target, its format and transport: the same for both actions.
  std::string target = " target=" + server + " port=\"" + std::to_string(settings.port) +
                       "\" protocol=\"" + (tcp ? "tcp" : "udp") + "\"\n";
  target +=
      std::string("  template=\"") + (ietf ? "RSYSLOG_SyslogRFC5424Format" : "vexoBsd") + "\"\n";
  if (tcp) {
    Framing framing = framingFor(tcp, tls, ietf);
    target += std::string("  TCP_Framing=\"") +
              (framing == Framing::OctetCounted ? "octet-counted" : "traditional") + "\"\n";
    target += "  ResendLastMSGOnReconnect=\"on\"\n";
  }
  if (tls) {
    target += "  StreamDriver=\"ossl\" StreamDriverMode=\"1\" StreamDriver.CAFile=" + caFile + "\n";
    if (peerCheckFor(kind) == PeerCheck::ChainAndName) {
      std::string peer;
      quoted(peerName(settings.server), &peer);
      target += "  StreamDriverAuthMode=\"x509/name\" StreamDriverPermittedPeers=" + peer + "\n";
    } else {
      target += "  StreamDriverAuthMode=\"x509/certvalid\"\n";
    }
    if (!config.clientCert.empty() && !config.clientKey.empty() &&
        access(config.clientCert.c_str(), R_OK) == 0 &&
        access(config.clientKey.c_str(), R_OK) == 0) {
      target +=
          "  StreamDriver.CertFile=" + clientCert + " StreamDriver.KeyFile=" + clientKey + "\n";
    }
  }
  const std::string resume =
      "action.resumeInterval=\"" + std::to_string(config.resumeIntervalSeconds) + "\"";
  out += std::string("action(type=\"omfwd\" name=\"") + kForwardActionName + "\"" + target;
  out += "  action.resumeRetryCount=\"0\" " + resume + ")\n";
  out += "# While the server does not take records: to disk, and to the server once it does.\n";
  out += std::string("action(type=\"omfwd\" name=\"") + kSpoolActionName +
         "\" action.execOnlyWhenPreviousIsSuspended=\"on\"" + target;
  out += spoolQueue;
  out += "  action.resumeRetryCount=\"-1\" " + resume + ")\n";
  out += "}\n";
  *text = out;
  return true;
}

}  // namespace vexosyslog
