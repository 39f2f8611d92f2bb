// rsyslog's side of the status seam (engine_figures.h): each destination's figures from its
// statistics (impstats: the last two whole reports, with what earlier instances under the same
// supervisor carried over) and its last failure from its own messages, as the forwarding
// instance writes them in the state directory.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <json/reader.h>

#include "engine_figures.h"
#include "engine_messages.h"
#include "names.h"
#include "service_internal.h"
#include "vexo/error_text.h"
#include "vexo/files.h"

namespace vexosyslog {
namespace {

// The counter sets of one report, by name. Both actions report their omfwd driver under the
// same name ("TCP-host-port"), so those are kept as a sum.
struct Report {
  std::map<std::string, Json::Value> sets;
  long long bytesSent = 0;
  // The omfwd drivers' "bytes.sent" by their name ("TCP-host-port"): one target's actions.
  std::map<std::string, long long> bytesByDriver;
};

// Where one destination's figures are in rsyslog's statistics and its messages.
struct DestinationFigures {
  DestinationNames names;                  // its ruleset, actions and queues
  std::vector<std::string> backupActions;  // its backups' forwarding actions, as they are tried
  std::string driver;  // its omfwd driver's statistics name ("TCP-host-port"); empty: every one
  std::string peer;    // "host:port", as rsyslog's messages name the server; empty: any
  bool rulesetOnDisk = false;  // beside other destinations its ruleset's queue is on disk
  bool relp = false;           // its actions are omrelp's, which report no bytes
  bool spoolAlone = false;     // its spool's action alone forwards (acknowledgedAlone)
  // When rsyslog first could not write to its ruleset's queue files and to its spool's, for
  // want of space (0: never, by its messages).
  long long rulesetNoSpace = 0, spoolNoSpace = 0;
};

// The action that sends the destination's records while its server takes them.
const std::string& sendingAction(const DestinationFigures& of) {
  return of.spoolAlone ? of.names.spool : of.names.action;
}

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

long long counter(const Json::Value& set, const char* name) {
  const Json::Value& value = set[name];
  return value.isIntegral() ? value.asInt64() : 0;
}

// Report `index` (0: the latest, 1: the one before) of `reports`; null when there are fewer.
const Report* reportAt(const std::vector<Report>& reports, size_t index) {
  return index < reports.size() ? &reports[reports.size() - 1 - index] : nullptr;
}

// The counter set `name` of `report`; null when it has none.
Json::Value setOf(const Report& report, const std::string& name) {
  auto found = report.sets.find(name);
  return found == report.sets.end() ? Json::Value() : found->second;
}

// The bytes that the omfwd driver `driver` ("TCP-host-port") sent, by `report`.
long long bytesSentBy(const Report& report, const std::string& driver) {
  auto sent = report.bytesByDriver.find(driver);
  return sent == report.bytesByDriver.end() ? 0 : sent->second;
}

// The whole reports in `text` (the last two, oldest first).
void parseReports(const std::string& text, std::vector<Report>* reports) {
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
          const long long sent =
              object["bytes.sent"].isIntegral() ? object["bytes.sent"].asInt64() : 0;
          current.bytesSent += sent;
          current.bytesByDriver[name] += sent;
        }
        if (object["origin"].asString() == "dynstats.bucket" && object["values"].isObject()) {
          // A dynamic counter set: its counters by their keys, as the other sets have them.
          Json::Value counters = object["values"];
          counters["origin"] = object["origin"];
          object = counters;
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
}

// Numbers that say how a queue stands, not what happened.
bool isGauge(const std::string& field) { return field == "size" || field == "maxqsize"; }

// `report` with the carried figures added: their counters to its own; a part it does not
// report yet (an instance just started) with the carried counters only, its queues empty.
void addCarried(const Report& carried, Report* report) {
  for (const auto& entry : carried.sets) {
    Json::Value& set = report->sets[entry.first];
    const bool reported = set.isObject();
    if (!reported) set = Json::Value(Json::objectValue);
    for (const std::string& field : entry.second.getMemberNames()) {
      const Json::Value& value = entry.second[field];
      if (!value.isIntegral()) {
        if (!set.isMember(field)) set[field] = value;
      } else if (isGauge(field)) {
        if (!reported) set[field] = 0;
      } else {
        set[field] = (set[field].isIntegral() ? set[field].asInt64() : 0) + value.asInt64();
      }
    }
  }
  for (const auto& bytes : carried.bytesByDriver) {
    report->bytesByDriver[bytes.first] += bytes.second;
    report->bytesSent += bytes.second;
  }
}

bool readReports(const ServiceConfig& config, std::vector<Report>* reports, std::string* error) {
  std::string text;
  if (!readFigures(statePath(config, kStatsPrevious), &text, error) ||
      !readFigures(statePath(config, kStatsLog), &text, error)) {
    return false;
  }
  parseReports(text, reports);
  return true;
}

void withCarried(const ServiceConfig& config, std::vector<Report>* reports) {
  std::string text, error;
  if (!readFigures(statePath(config, kCarriedStats), &text, &error)) return;
  std::vector<Report> carried;
  parseReports(text, &carried);
  if (carried.empty()) return;
  // Before the new instance's first report, the carried one stands for it: as the earlier
  // instances left their figures, queues included.
  if (reports->empty()) {
    reports->push_back(carried.back());
    return;
  }
  for (Report& report : *reports) addCarried(carried.back(), &report);
}

// Report `index` (0: the latest, 1: the one before) of the forwarding action's figures.
//
// What rsyslog's counters count (8.2302, measured with the server away and back): an
// action's "processed" counts the records handed to it, whether or not they reached the
// server, and "failed" counts failed attempts (one record can fail many times). Every record
// reaches the forwarding action; while it is suspended the record is handed to the spool as
// well, whose "processed" counts it at once, though it waits in the spool's queue. So the
// records the server took are the forwarding action's minus those still waiting in (or
// dropped from) the spool's queue; the omfwd drivers' "bytes.sent" is what really left.
DestinationFigures destinationFigures(const Destination& d) {
  DestinationFigures of;
  of.names = destinationNames(d.id);
  of.driver = driverName(d);
  of.peer = d.server + ":" + std::to_string(d.port);
  of.relp = d.acknowledged();
  return of;
}

Delivery backupDeliveryAt(const std::vector<Report>& reports, size_t index,
                          const std::string& action, const std::string& next,
                          const std::string& driver) {
  Delivery d;
  const Report* report = reportAt(reports, index);
  if (report == nullptr) return d;
  auto at = [report](const std::string& name) { return setOf(*report, name); };
  const Json::Value backup = at(action);
  if (!backup.isObject()) return d;
  d.known = true;
  // Handed every record that those before it did not take; what it did not take either
  // went on to the next one.
  d.forwarded = std::max(0LL, counter(backup, "processed") - counter(at(next), "processed"));
  d.failed = counter(backup, "failed");
  d.suspended = counter(backup, "suspended");
  d.resumed = counter(backup, "resumed");
  d.suspendedNow = d.suspended > d.resumed;
  d.bytesSent = bytesSentBy(*report, driver);
  d.bytesKnown = driver.rfind("RELP-", 0) != 0;
  return d;
}

// The figures of a destination whose spool's action alone forwards (RELP with no backup):
// every record waits in the spool's queue on disk until that action hands it to the server's
// session; "processed" counts each record once, when the session took it.
Delivery spoolAloneAt(const Report& report, const DestinationFigures& of) {
  Delivery d;
  auto at = [&report](const std::string& name) { return setOf(report, name); };
  const Json::Value spool = at(of.names.spool);
  if (!spool.isObject()) return d;
  d.known = true;
  d.bytesKnown = false;
  const Json::Value queue = at(of.names.ruleset), spoolQueue = at(of.names.spoolQueue);
  d.failed = counter(spool, "failed");
  d.suspended = counter(spool, "suspended");
  d.resumed = counter(spool, "resumed");
  d.queueMemory = of.rulesetOnDisk ? 0 : counter(queue, "size");
  d.queueDisk = counter(spoolQueue, "size") + (of.rulesetOnDisk ? counter(queue, "size") : 0);
  for (const Json::Value* q : {&queue, &spoolQueue}) {
    const long long dropped = counter(*q, "discarded.full") + counter(*q, "discarded.nf");
    d.discarded += dropped;
    (q == &spoolQueue ? d.spoolFull : d.queueFull) += dropped;
  }
  const Json::Value mainQueue = at(kMainQueueName);
  const long long mainDropped =
      counter(mainQueue, "discarded.full") + counter(mainQueue, "discarded.nf");
  d.discarded += mainDropped;
  d.queueFull += mainDropped;
  // What the session took, less what its queue still holds: a batch in hand stays in the
  // queue's count until it is done, and an action that refused the server's certificate
  // (omrelp then takes no more until the instance starts again) leaves its records there.
  d.forwarded = std::max(0LL, counter(spool, "processed") - counter(spoolQueue, "size"));
  // A queue whose file could not be written drops the record uncounted (8.2302): what went in
  // and is neither waiting in it, nor discarded, nor handed on is at most what that lost.
  const long long spoolDropped = d.spoolFull;
  if (of.spoolNoSpace > 0) {
    d.possiblyLost += std::max(0LL, counter(spoolQueue, "enqueued") - counter(spoolQueue, "size") -
                                        spoolDropped - d.forwarded);
  }
  if (of.rulesetNoSpace > 0 && of.rulesetOnDisk) {
    d.possiblyLost +=
        std::max(0LL, counter(queue, "enqueued") - counter(queue, "size") -
                          counter(queue, "discarded.full") - counter(queue, "discarded.nf") -
                          counter(spoolQueue, "enqueued"));
  }
  for (const long long since : {of.spoolNoSpace, of.rulesetOnDisk ? of.rulesetNoSpace : 0LL}) {
    if (since > 0 && (d.noSpaceSince == 0 || since < d.noSpaceSince)) d.noSpaceSince = since;
  }
  d.suspendedNow = d.suspended > d.resumed;
  return d;
}

Delivery deliveryAt(const std::vector<Report>& reports, size_t index,
                    const DestinationFigures& of) {
  Delivery d;
  const Report* report = reportAt(reports, index);
  if (report == nullptr) return d;
  if (of.spoolAlone) return spoolAloneAt(*report, of);
  auto at = [report](const std::string& name) { return setOf(*report, name); };
  // The forwarding action, and the spool action that takes the records while the server
  // does not (docs/forwarding.md, "The queues").
  const Json::Value action = at(of.names.action), spool = at(of.names.spool);
  if (!action.isObject()) return d;
  d.known = true;
  const Json::Value queue = at(of.names.ruleset);
  const Json::Value disk = at(of.names.ruleset + "[DA]");
  const Json::Value spoolQueue = at(of.names.spoolQueue);
  // The records its backups took (each was handed first to this destination's action).
  long long tookOver = 0;
  for (size_t i = 0; i < of.backupActions.size(); ++i) {
    const std::string next =
        i + 1 < of.backupActions.size() ? of.backupActions[i + 1] : of.names.spool;
    tookOver += std::max(
        0LL, counter(at(of.backupActions[i]), "processed") - counter(at(next), "processed"));
  }
  d.failed = counter(spool, "failed");
  d.suspended = counter(action, "suspended") + counter(spool, "suspended");
  d.resumed = counter(action, "resumed") + counter(spool, "resumed");
  d.queueMemory = of.rulesetOnDisk ? 0 : counter(queue, "size");
  d.queueDisk = counter(disk, "size") + counter(spoolQueue, "size") +
                (of.rulesetOnDisk ? counter(queue, "size") : 0);
  const Json::Value mainQueue = at(kMainQueueName);
  long long spoolDropped = 0;
  for (const Json::Value* q : {&queue, &disk, &spoolQueue, &mainQueue}) {
    const long long dropped = counter(*q, "discarded.full") + counter(*q, "discarded.nf");
    d.discarded += dropped;
    if (q == &spoolQueue) {
      spoolDropped = dropped;
      d.spoolFull = dropped;
    } else {
      d.queueFull += dropped;
    }
  }
  d.forwarded =
      std::max(0LL, counter(action, "processed") - tookOver - counter(spoolQueue, "size") -
                        spoolDropped - counter(spool, "failed"));
  // A queue whose file could not be written drops the record uncounted (8.2302): what went in
  // and is neither waiting in it, nor discarded, nor handed on is at most what that lost.
  if (of.spoolNoSpace > 0) {
    const long long unaccounted =
        std::max(0LL, counter(spoolQueue, "enqueued") - counter(spoolQueue, "size") - spoolDropped);
    d.possiblyLost += unaccounted;
    d.forwarded = std::max(0LL, d.forwarded - unaccounted);
  }
  if (of.rulesetNoSpace > 0 && of.rulesetOnDisk) {
    // Each record it hands on goes to the forwarding action (but those its filters stop).
    d.possiblyLost +=
        std::max(0LL, counter(queue, "enqueued") - counter(queue, "size") -
                          counter(queue, "discarded.full") - counter(queue, "discarded.nf") -
                          counter(action, "processed"));
  }
  const long long noSpace[] = {of.spoolNoSpace, of.rulesetOnDisk ? of.rulesetNoSpace : 0};
  for (const long long since : noSpace) {
    if (since > 0 && (d.noSpaceSince == 0 || since < d.noSpaceSince)) d.noSpaceSince = since;
  }
  d.bytesSent = of.driver.empty() ? report->bytesSent : bytesSentBy(*report, of.driver);
  d.bytesKnown = !of.relp;
  // Still suspended once nothing waits: the forwarding action tries the server again only
  // with the next record.
  d.suspendedNow =
      counter(spool, "suspended") > counter(spool, "resumed") ||
      (counter(action, "suspended") > counter(action, "resumed") &&
       counter(queue, "size") + counter(disk, "size") + counter(spoolQueue, "size") > 0);
  return d;
}

SpoolUse spoolUse(const ServiceConfig& config, const std::string& prefix) {
  SpoolUse use;
  use.limit = sizeBytes(config.queueMaxDiskSpace);
  DIR* entries = opendir(config.workDir.c_str());
  if (entries == nullptr) return use;
  use.known = true;
  const std::string start = prefix + ".";
  while (const dirent* e = readdir(entries)) {
    struct stat st;
    if (strncmp(e->d_name, start.c_str(), start.size()) == 0 &&
        fstatat(dirfd(entries), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      use.bytes += static_cast<long long>(st.st_size);
  }
  closedir(entries);
  return use;
}

// Its last failure, from the messages file.
Failure lastFailure(const ServiceConfig& config, const DestinationFigures& of) {
  std::string text, ignored;
  if (!readFigures(statePath(config, kEngineMessages), &text, &ignored)) return Failure();
  return lastFailureIn(
      text,
      {{of.names.action, of.names.spool}, {of.names.memoryFile, of.names.spoolFile}, of.peer});
}

// Whether the action `name` is suspended at the latest report (suspended more often than
// resumed).
bool suspendedNow(const std::vector<Report>& reports, const std::string& name) {
  if (reports.empty()) return false;
  auto found = reports.back().sets.find(name);
  if (found == reports.back().sets.end()) return false;
  return counter(found->second, "suspended") > counter(found->second, "resumed");
}

// The records of destination `id` that report `index` counts as cut to its largest record.
long long truncatedAt(const std::vector<Report>& reports, size_t index, int id) {
  const Report* report = reportAt(reports, index);
  return report == nullptr ? 0
                           : counter(setOf(*report, kTruncatedStats), std::to_string(id).c_str());
}

// When rsyslog's messages first said that a file of `of`'s queues could not be written.
void noteNoSpace(const ServiceConfig& config, DestinationFigures* of) {
  const std::string messages = vexo::readSmallFile(statePath(config, kEngineMessages));
  if (messages.find(kNoSpaceText) == std::string::npos) return;
  of->rulesetNoSpace = noSpaceSince(messages, config.workDir, of->names.memoryFile);
  of->spoolNoSpace = noSpaceSince(messages, config.workDir, of->names.spoolFile);
}

// Destination `d`'s figures as `all` (as run) has it: its own actions', a backup's within the
// chain of its primary.
DestinationDelivery deliveryOf(const Destination& d, const std::vector<Destination>& all,
                               const std::vector<Report>& reports, const ServiceConfig& config) {
  const Destination& top = primaryOf(d, all);
  std::vector<const Destination*> chain;
  backupChain(top.id, all, &chain);
  DestinationFigures of = destinationFigures(d);
  for (const Destination* b : chain) of.backupActions.push_back(destinationNames(b->id).action);
  of.rulesetOnDisk = primariesOf(all).size() > 1;
  of.spoolAlone = &top == &d && acknowledgedAlone(d, chain);
  noteNoSpace(config, &of);
  DestinationDelivery counted;
  if (&top != &d) {
    // The action tried after this one: the next backup, or the primary's spool.
    auto at = std::find(chain.begin(), chain.end(), &d);
    const std::string next = at != chain.end() && at + 1 != chain.end()
                                 ? destinationNames((*(at + 1))->id).action
                                 : destinationNames(top.id).spool;
    counted.latest = backupDeliveryAt(reports, 0, of.names.action, next, of.driver);
    counted.before = backupDeliveryAt(reports, 1, of.names.action, next, of.driver);
  } else {
    counted.latest = deliveryAt(reports, 0, of);
    counted.before = deliveryAt(reports, 1, of);
  }
  counted.latest.truncated = truncatedAt(reports, 0, d.id);
  counted.before.truncated = truncatedAt(reports, 1, d.id);
  counted.actionSuspended = suspendedNow(reports, sendingAction(of));
  counted.failure = lastFailure(config, of);
  return counted;
}

// Destination 1 as the headline counts it: alone, every figure of the instance; beside
// further destinations, its own actions'.
DestinationDelivery headlineOf(const std::vector<Destination>& all,
                               const std::vector<Report>& reports, const ServiceConfig& config) {
  const bool othersOn = std::any_of(all.begin(), all.end(), [](const Destination& d) {
    return d.id != kFirstDestination && d.enable;
  });
  const Destination* first = destinationById(all, kFirstDestination);
  DestinationFigures of;
  of.names = destinationNames(kFirstDestination);
  of.relp = first != nullptr && first->acknowledged();
  std::vector<const Destination*> chain;
  if (first != nullptr) backupChain(kFirstDestination, all, &chain);
  of.spoolAlone = first != nullptr && first->enable && acknowledgedAlone(*first, chain);
  if (othersOn && first != nullptr) {
    of = destinationFigures(*first);
    for (const Destination* b : chain) of.backupActions.push_back(destinationNames(b->id).action);
    of.rulesetOnDisk = primariesOf(all).size() > 1;
    of.spoolAlone = first->enable && acknowledgedAlone(*first, chain);
  }
  noteNoSpace(config, &of);
  DestinationDelivery counted;
  counted.latest = deliveryAt(reports, 0, of);
  counted.before = deliveryAt(reports, 1, of);
  counted.latest.truncated = truncatedAt(reports, 0, kFirstDestination);
  counted.before.truncated = truncatedAt(reports, 1, kFirstDestination);
  counted.actionSuspended = suspendedNow(reports, sendingAction(of));
  counted.failure = lastFailure(config, of);
  return counted;
}

}  // namespace

EngineFigures engineFigures(const std::vector<Destination>& all, const ServiceConfig& config) {
  EngineFigures figures;
  std::vector<Report> reports;
  figures.read = readReports(config, &reports, &figures.error);
  if (!figures.read) return figures;
  // What the running instance lost so far: every destination's queues in the latest report,
  // and the queues in front of them (without what earlier instances lost: the supervisor
  // keeps that).
  if (!reports.empty()) {
    for (const auto& set : reports.back().sets) {
      const QueueKind kind = queueKind(set.first);
      if (kind == QueueKind::Other) continue;
      long long dropped = 0;
      for (const char* field : {"discarded.full", "discarded.nf"}) {
        if (set.second[field].isIntegral()) dropped += set.second[field].asInt64();
      }
      (kind == QueueKind::Spool ? figures.spoolFull : figures.queueFull) += dropped;
    }
  }
  const std::string messages = vexo::readSmallFile(statePath(config, kEngineMessages));
  figures.rateLimited = rateLimitedIn(messages, &figures.rateLimitedSince);
  figures.journalSuppressed = journalSuppressedIn(messages, &figures.journalSuppressedSince);
  // The delivery figures go on across the instances of one supervisor.
  withCarried(config, &reports);
  figures.first = headlineOf(all, reports, config);
  for (const Destination& d : all) figures.destinations[d.id] = deliveryOf(d, all, reports, config);
  return figures;
}

SpoolUse engineSpoolUse(const ServiceConfig& config) {
  return spoolUse(config, destinationNames(kFirstDestination).spoolFile);
}

int engineQueueWaitSeconds() { return inputQueueLayout().timeoutEnqueueMs / 1000; }

}  // namespace vexosyslog
