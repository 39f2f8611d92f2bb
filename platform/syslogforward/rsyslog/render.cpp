// Generating the forwarding instance's rsyslog configuration from the settings. Nothing
// from the settings reaches the file unvalidated: the server must be a host name or an IP
// literal, the port a number, the filters are rendered from fixed words, and every string
// is escaped for rsyslog's quoting.
#include <algorithm>
#include <string>
#include <vector>

#include "engine_tls.h"
#include "names.h"
#include "record_template.h"
#include "service.h"
#include "service_internal.h"

namespace vexosyslog {

namespace {

// The tag of rsyslog's own messages in the device's system log.
const char kOwnMessageTag[] = "vexosyslog-forward";

bool hasControl(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

}  // namespace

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

namespace {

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

// How often the instance saves its place in the journal: a crash (kill -9) re-reads, and so
// sends twice, at most this many records, and loses none for it. Each save writes and renames
// the state file; at every 10 records that was 11 to 15 us of the 17 to 18 us that imjournal's
// thread spends on a record (docs/benchmarks.md, "The device's feed").
constexpr int kJournalPersist = 100;

}  // namespace

namespace {

// The records of several destinations first enter a queue of their own (the input's layout),
// whose worker only hands each record to every destination's queue.
constexpr char kEntryRulesetName[] = "vexoforward input";

// The output module of a destination's forwarding actions: omfwd for UDP, TCP and TLS,
// omrelp (Debian's rsyslog-relp) for RELP, whose server acknowledges every record.
const char* actionType(const Destination& d) { return d.acknowledged() ? "omrelp" : "omfwd"; }

// The action parameters that say where a destination's records go: its server, port,
// transport, framing and format, and for TLS its CA, peer check and client certificate.
bool renderTarget(const Destination& d, const ServiceConfig& config, bool engineRaised,
                  std::string* out, std::string* reason) {
  if (brokenRule(d, reason) != nullptr) return false;
  std::string server;
  if (!quoted(d.server, &server)) {
    *reason = "server holds a control character";
    return false;
  }
  if (d.acknowledged()) {
    // A RELP frame holds one record: no framing of its own.
    std::string target = " target=" + server + " port=\"" + std::to_string(d.port) + "\"\n";
    target += "  template=\"" + sentTemplateName(d, engineRaised) + "\"\n";
    if (d.tls()) {
      EngineTls tls;
      if (!engineTlsOf(d, config, &tls, reason)) return false;
      if (!relpTlsChecksPeer(tlsConnectionOf(d, config))) {
        *reason = kRelpTlsNeedsClientCert;
        return false;
      }
      target += relpTlsParameters(tls);
    }
    *out = target;
    return true;
  }
  const bool tcp = d.stream();  // TLS always runs over TCP
  std::string target = " target=" + server + " port=\"" + std::to_string(d.port) +
                       "\" protocol=\"" + (tcp ? "tcp" : "udp") + "\"\n";
  target += "  template=\"" + sentTemplateName(d, engineRaised) + "\"\n";
  // The rule table let only an address of the device's own through, and only for UDP.
  if (!d.sourceAddress.empty()) target += "  address=\"" + d.sourceAddress + "\"\n";
  if (tcp) {
    const Framing framing = framingFor(d.stream(), d.octetCounted());
    target += std::string("  TCP_Framing=\"") +
              (framing == Framing::OctetCounted ? "octet-counted" : "traditional") + "\"\n";
    target += "  ResendLastMSGOnReconnect=\"on\"\n";
    // A peer that vanished without a word (its link down, a firewall dropping) leaves an
    // idle connection open for ever: the kernel probes it after 20 s without traffic and
    // closes it after 4 unanswered probes 5 s apart, so that the next record's write fails
    // and spools (within 40 s of the last traffic; docs/forwarding.md).
    target += "  KeepAlive=\"on\" KeepAlive.Time=\"" + std::to_string(kKeepAliveTimeSeconds) +
              "\" KeepAlive.Interval=\"" + std::to_string(kKeepAliveIntervalSeconds) +
              "\" KeepAlive.Probes=\"" + std::to_string(kKeepAliveProbes) + "\"\n";
  }
  if (d.tls()) {
    EngineTls tls;
    if (!engineTlsOf(d, config, &tls, reason)) return false;
    target += streamDriverParameters(tls);
  }
  *out = target;
  return true;
}

// A destination's filters as two conditions: `severity` true for the records of a listed
// severity (empty: every severity passes), `dropped` true for the records it never forwards
// (device applications not selected, rsyslog's own messages).
struct Filters {
  std::string severity;
  std::string dropped;
};

bool filtersOf(const Destination& d, const ServiceConfig& config, Filters* filters,
               std::string* reason) {
  std::vector<int> severities;
  if (!severitiesOf(d.severity, &severities, reason)) return false;
  filters->severity.clear();
  for (size_t i = 0; i < severities.size(); ++i) {
    if (i > 0) filters->severity += " or ";
    filters->severity += "$syslogseverity == " + std::to_string(severities[i]);
  }
  std::vector<std::string> dropped;
  for (const Application& application : kApplications) {
    if (std::find(d.facilities.begin(), d.facilities.end(), application.facility) ==
        d.facilities.end()) {
      dropped.push_back(application.facility);
    }
  }
  // rsyslog's own messages, should the device's system logger relay them back here with
  // everything else, are not the device's records either.
  dropped.push_back(kOwnMessageTag);
  // In the journal, rsyslogd's own output (the system logger's and this instance's standard
  // error) is logged as the program rsyslogd.
  if (!config.journalState.empty()) dropped.push_back("rsyslogd");
  filters->dropped.clear();
  for (size_t i = 0; i < dropped.size(); ++i) {
    std::string name;
    quoted(dropped[i], &name);
    if (i > 0) filters->dropped += " or ";
    filters->dropped += "$programname == " + name;
  }
  return true;
}

// Whether the records of `d`'s ruleset are numbered: it or one of its backups sends numbers
// (the one count of the records its ruleset takes, whichever of them sends one).
bool numbers(const Destination& d, const std::vector<const Destination*>& backups) {
  return d.sequence || std::any_of(backups.begin(), backups.end(),
                                   [](const Destination* b) { return b->sequence; });
}

// Drops the blank that a record from a log socket carries between its tag and its message.
const char kTagBlankRule[] =
    "if $inputname == \"imuxsock\" then action(type=\"mmrm1stspace\" name=\"vexotagblank\")\n";

// One destination's ruleset: its memory queue, its filters, its forwarding action, the
// forwarding actions of its backups (each run only while every one before it cannot take
// the record, and only for the records its own filters pass), and its spool, which takes
// what none of them took. `entry`: the input's records come here directly.
bool renderDestination(const Destination& d, const std::vector<const Destination*>& backups,
                       const ServiceConfig& config, bool entry, bool engineRaised, std::string* out,
                       std::string* reason) {
  std::string target;
  if (!renderTarget(d, config, engineRaised, &target, reason)) return false;
  Filters filters;
  if (!filtersOf(d, config, &filters, reason)) return false;
  const DestinationNames names = destinationNames(d.id);
  // Alone, its queue is the input's; beside others, one on disk that never holds them up.
  QueueLayout memory =
      entry ? inputQueueLayout() : destinationQueueLayout(names.memoryFile, d, config);
  // omfwd sends a batch of records when the batch ends: a server that went away is noticed
  // only then, after the backups were passed by for each of its records, and the batch is
  // lost. One record a batch is sent (and its failure seen) before the next action runs.
  if (!backups.empty()) memory.dequeueBatch = 1;
  const QueueLayout spool = spoolQueueLayout(names.spoolFile, d, config);
  std::string memoryQueue, spoolQueue;
  if (!queueParameters(memory, "  ", &memoryQueue) || !queueParameters(spool, "  ", &spoolQueue)) {
    *reason = "a service path holds a control character";
    return false;
  }
  std::string text = d.id == kFirstDestination ? std::string("# The device's records.\n")
                                               : "# Destination " + std::to_string(d.id) + ".\n";
  text += "ruleset(name=\"" + names.ruleset + "\"\n" + memoryQueue;
  text += "  queue.timeoutWorkerThreadShutdown=\"-1\") {\n";
  if (entry) {
    // A record from a log socket carries the blank that separates its tag from its message
    // ("tag: text"), which rsyslog keeps at the start of MSG: it is not the program's.
    // Without it MSG is the program's text in either feed (the journal's message has no
    // such blank), and the BSD form puts the one separating blank back.
    text += kTagBlankRule;
  }
  if (!filters.severity.empty()) {
    text += "# Severity filter: only the listed severities are forwarded.\n";
    text += "if not (" + filters.severity + ") then stop\n";
  }
  text += "# Application filter: device applications that are not selected, and rsyslog's own\n";
  text += "# messages, relayed back by the system logger or read from the journal.\n";
  text += "if (" + filters.dropped + ") then stop\n";

  text += priorityStatement(d);
  for (const Destination* b : backups) text += priorityStatement(*b);
  // Alone, its records are numbered here, past its filters; beside others, as the input
  // hands them on (so that what is lost in its queue shows as a gap).
  if (entry && numbers(d, backups)) text += numberStatements(d.id, "");
  text += cutStatements(d, engineRaised);
  for (const Destination* b : backups) text += cutStatements(*b, engineRaised);

  const std::string resume =
      "action.resumeInterval=\"" + std::to_string(config.resumeIntervalSeconds) + "\"";
  if (acknowledgedAlone(d, backups)) {
    // RELP with no backup: every record goes to the spool, whose one session sends it and
    // keeps it until the server acknowledges it. A session that breaks is opened again and
    // sends what was not acknowledged (some of which the server may have taken: sent twice),
    // and the record in hand is tried again until it is taken. No record is handed from one
    // action to another at a break, so none falls between them.
    text += "# To disk, and from there to the server, which acknowledges each record.\n";
    text += std::string("action(type=\"omrelp\" name=\"") + names.spool + "\"" + target;
    text += spoolQueue;
    text += "  action.resumeRetryCount=\"-1\" " + resume + ")\n";
    text += "}\n";
    *out = text;
    return true;
  }
  text +=
      std::string("action(type=\"") + actionType(d) + "\" name=\"" + names.action + "\"" + target;
  text += "  action.resumeRetryCount=\"0\" " + resume + ")\n";
  for (const Destination* b : backups) {
    std::string backupTarget;
    Filters backupFilters;
    if (!renderTarget(*b, config, engineRaised, &backupTarget, reason) ||
        !filtersOf(*b, config, &backupFilters, reason)) {
      *reason = "destination " + std::to_string(b->id) + ": " + *reason;
      return false;
    }
    std::string condition = "not (" + backupFilters.dropped + ")";
    if (!backupFilters.severity.empty())
      condition = "(" + backupFilters.severity + ") and " + condition;
    text +=
        "# Destination " + std::to_string(b->id) + ", while those before it do not take records.\n";
    text += "if " + condition + " then action(type=\"" + actionType(*b) + "\" name=\"" +
            destinationNames(b->id).action + "\" action.execOnlyWhenPreviousIsSuspended=\"on\"" +
            backupTarget;
    text += "  action.resumeRetryCount=\"0\" " + resume + ")\n";
  }
  text += "# While the server does not take records: to disk, and to the server once it does.\n";
  text += std::string("action(type=\"") + actionType(d) + "\" name=\"" + names.spool +
          "\" action.execOnlyWhenPreviousIsSuspended=\"on\"" + target;
  text += spoolQueue;
  text += "  action.resumeRetryCount=\"-1\" " + resume + ")\n";
  text += "}\n";
  *out = text;
  return true;
}

}  // namespace

bool acknowledgedAlone(const Destination& d, const std::vector<const Destination*>& backups) {
  return d.acknowledged() && backups.empty();
}

std::string driverName(const Destination& d) {
  // omrelp reports no driver statistics: a name that no omfwd driver has (no bytes known).
  if (d.acknowledged()) return "RELP-" + d.server + "-" + std::to_string(d.port);
  return std::string(d.stream() ? "TCP-" : "UDP-") + d.server + "-" + std::to_string(d.port);
}

DestinationNames destinationNames(int id) {
  DestinationNames n;
  if (id == kFirstDestination) {
    n.ruleset = kInputQueueName;
    n.action = kForwardActionName;
    n.spool = kSpoolActionName;
    n.spoolQueue = kSpoolQueueName;
    n.memoryFile = "vexomain";
    n.spoolFile = "vexoforward";
    return n;
  }
  const std::string suffix = "-" + std::to_string(id);
  n.ruleset = std::string(kForwardActionName) + suffix + " queue";
  n.action = kForwardActionName + suffix;
  n.spool = kSpoolActionName + suffix;
  n.spoolQueue = n.spool + " queue";
  n.memoryFile = "vexomain" + suffix;
  n.spoolFile = "vexoforward" + suffix;
  return n;
}

bool renderForwardConfig(const VexoSyslogSetting::Impl& settings, const ServiceConfig& config,
                         std::string* text, std::string* reason) {
  return renderForwardConfig(std::vector<Destination>{firstDestination(settings)}, config, text,
                             reason);
}

namespace {

// The instance's globals and inputs: its work directory, its main queue, its statistics for
// the status, the input socket (handed to `entry`; on the device, where the journal is the
// feed, to a ruleset that drops what reaches it) and, on the device, the journal.
bool inputsPart(const ServiceConfig& config, const std::string& entry, long long recordBytes,
                std::string* text, std::string* reason) {
  std::string workDir, socket;
  if (!quoted(config.workDir, &workDir) || !quoted(config.inputSocket, &socket)) {
    *reason = "a service path holds a control character";
    return false;
  }
  std::string out;
  // A destination's largest record past the engine's own bound raises it (the input takes as
  // much of a record); the others keep theirs by a cut of their own.
  const std::string maxSize = recordBytes > kEngineRecordBytes
                                  ? " maxMessageSize=\"" + std::to_string(recordBytes) + "\""
                                  : std::string();
  out += "global(workDirectory=" + workDir + " processInternalMessages=\"on\"" + maxSize + ")\n";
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
  // On the device the journal is the feed and nothing is to write to the input socket; a
  // relay that release 1.0.0's documentation had the system logger write there (its copies
  // carry the host name where the program name belongs, past the application filter) is
  // read and dropped, so no record arrives twice.
  const std::string inputRuleset = config.journalState.empty() ? entry : kRelayCopiesRuleset;
  if (!config.journalState.empty()) {
    out += std::string("ruleset(name=\"") + kRelayCopiesRuleset + "\") {\n  stop\n}\n";
  }
  out += "input(type=\"imuxsock\" Socket=" + socket +
         " CreatePath=\"on\" RateLimit.Interval=\"0\" ruleset=\"" + inputRuleset + "\")\n";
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
    // switched on) it starts at the journal's end.
    out += "module(load=\"imjournal\" StateFile=" + journalState +
           " IgnorePreviousMessages=\"on\" PersistStateInterval=\"" +
           std::to_string(kJournalPersist) + "\" Ratelimit.Interval=\"0\")\n";
  }
  *text += out;
  return true;
}

// Where rsyslog's own messages go: the state directory's messages file and the device's
// system log; and the templates of the records. On the device the journal's records are
// handed to `entry` first.
bool ownMessagesPart(const ServiceConfig& config, const std::string& entry, std::string* text,
                     std::string* reason) {
  std::string ownMessages;
  if (!ownMessagesRule(config.logSocket, &ownMessages)) {
    *reason = "the system log socket path holds a blank or control character";
    return false;
  }
  std::string out;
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
  if (!config.journalState.empty()) {
    // 8.2302's imjournal binds to no ruleset: its records are handed to the device's ruleset
    // from the default one, ahead of rsyslog's own messages. journald's word that its rate
    // limit dropped records ("Suppressed N messages from UNIT") is also kept beside
    // rsyslog's messages, where the status counts it as lost before the instance.
    out += "if $inputname == \"imjournal\" then {\n";
    out += "  if $programname == \"systemd-journald\" and $msg startswith \"" +
           std::string(kJournalSuppressedText) +
           "\" then action(type=\"omfile\" file=" + messagesFile + " template=\"vexoOwnLine\")\n";
    // imjournal gives each record every journal field as JSON ($!), which no template or
    // filter reads; handing the record on copies it whole, so the fields go first (the main
    // queue's thread: 5-9 us a record instead of 17, docs/benchmarks.md).
    out += "  unset $!;\n";
    out += "  call_indirect \"" + entry + "\";\n  stop\n}\n";
  }
  out += "action(type=\"omfile\" file=" + messagesFile + " template=\"vexoOwnLine\")\n";
  out += ownMessages;
  out += "module(load=\"mmrm1stspace\")\n";
  // rsyslog's traditional forwarding form, with exactly one blank between tag and text.
  out +=
      "template(name=\"vexoBsd\" type=\"string\"\n"
      "  string=\"<%PRI%>%TIMESTAMP% %HOSTNAME% %syslogtag:1:32% %msg%\")\n";
  *text += out;
  return true;
}

// Several destinations: each has a queue of its own, so that one whose server is slow or
// away never holds up the others; this ruleset only hands every record to each.
std::string entryRuleset(const std::vector<const Destination*>& primaries,
                         const std::vector<Destination>& all, const ServiceConfig& config) {
  std::string out;
  out += "# The device's records, handed to every destination.\n";
  std::string entryQueue;
  queueParameters(inputQueueLayout(), "  ", &entryQueue);
  out += std::string("ruleset(name=\"") + kEntryRulesetName + "\"\n" + entryQueue;
  out += "  queue.timeoutWorkerThreadShutdown=\"-1\") {\n";
  out += kTagBlankRule;
  for (const Destination* d : primaries) {
    std::vector<const Destination*> backups;
    backupChain(d->id, all, &backups);
    Filters filters;
    std::string reason;
    if (numbers(*d, backups) && filtersOf(*d, config, &filters, &reason)) {
      // Numbered as handed on, past its filters (its ruleset applies them again).
      std::string condition = "not (" + filters.dropped + ")";
      if (!filters.severity.empty()) condition = "(" + filters.severity + ") and " + condition;
      out += numberStatements(d->id, condition);
    }
    out += "call_indirect \"" + destinationNames(d->id).ruleset + "\";\n";
  }
  out += "}\n";
  return out;
}

}  // namespace

bool renderForwardConfig(const std::vector<Destination>& stored, const ServiceConfig& config,
                         std::string* text, std::string* reason) {
  const std::vector<Destination> all = renderedDestinations(stored);
  const std::vector<const Destination*> primaries = primariesOf(all);
  if (primaries.empty()) {
    *reason = "no destination takes records: every one that is on is the backup of one that is off";
    return false;
  }
  // One destination that takes the input's records (with its backups): its ruleset takes
  // them itself, as the first destination's always has alone.
  const bool alone = primaries.size() == 1;
  const std::vector<Destination> forwarded = forwardedDestinations(stored);
  long long recordBytes = 0;
  for (const Destination& d : forwarded) recordBytes = std::max(recordBytes, d.maxRecordBytes);
  const bool engineRaised = recordBytes > kEngineRecordBytes;

  std::string rulesets;
  for (const Destination* d : primaries) {
    std::vector<const Destination*> backups;
    backupChain(d->id, all, &backups);
    std::string one;
    if (!renderDestination(*d, backups, config, alone, engineRaised, &one, reason)) {
      if (d->id != kFirstDestination)
        *reason = "destination " + std::to_string(d->id) + ": " + *reason;
      return false;
    }
    rulesets += one;
  }
  const std::string entry =
      alone ? destinationNames(primaries[0]->id).ruleset : std::string(kEntryRulesetName);

  std::string out =
      "# The syslog client's forwarding instance. Generated by libvexosyslog from the\n"
      "# settings file on every start: do not edit.\n";
  if (!inputsPart(config, entry, recordBytes, &out, reason) ||
      !ownMessagesPart(config, entry, &out, reason)) {
    return false;
  }
  if (std::any_of(forwarded.begin(), forwarded.end(),
                  [](const Destination& d) { return d.acknowledged(); })) {
    // librelp's OpenSSL back end, as the other transports' TLS (its default is GnuTLS).
    out += "module(load=\"omrelp\" tls.tlslib=\"openssl\")\n";
  }
  bool cut = false;
  for (const Destination& d : forwarded) {
    if (!d.recordAsAlways()) out += wireTemplate(d, primaryOf(d, all).id);
    if (recordBound(d, engineRaised) != 0) {
      out += cutTemplate(d);
      cut = true;
    }
  }
  // The records cut to their destination's largest record, counted by destination for the
  // status (never reset: the figures are the instance's since it started).
  if (cut) {
    out += std::string("dyn_stats(name=\"") + kTruncatedStats + "\" resettable=\"off\")\n";
  }
  if (!alone) out += entryRuleset(primaries, all, config);
  out += rulesets;
  *text = out;
  return true;
}

}  // namespace vexosyslog
