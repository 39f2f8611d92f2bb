// The status report's destinations: for each, what is stored (switch, target, whose backup),
// what rsyslog counted for its actions and queues, the last failure rsyslog reported about
// it, and its state in one word: "forwarding", "waiting" (records wait for its server),
// "standby" (a backup whose primary takes the records), "taking over" (a backup that takes
// them while its primary cannot), "off" or "unknown".
#include <algorithm>
#include <string>
#include <vector>

#include "service_internal.h"
#include "status_parts.h"

namespace vexosyslog {
namespace {

const Destination* byId(const std::vector<Destination>& all, int id) {
  for (const Destination& d : all) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

// The destination whose records `d` stands in for: the top of its chain of primaries (itself
// when it is no backup).
const Destination& topOf(const Destination& d, const std::vector<Destination>& all) {
  const Destination* at = &d;
  for (int steps = 0; at->backupOf != 0 && steps <= kMaxDestination; ++steps) {
    const Destination* up = byId(all, at->backupOf);
    if (up == nullptr || up == at) break;
    at = up;
  }
  return *at;
}

// Whether the action `name` is suspended at the latest report (suspended more often than
// resumed).
bool suspendedNow(const std::vector<Report>& reports, const std::string& name) {
  if (reports.empty()) return false;
  auto found = reports.back().sets.find(name);
  if (found == reports.back().sets.end()) return false;
  const Json::Value& set = found->second;
  auto counter = [&set](const char* key) { return set[key].isIntegral() ? set[key].asInt64() : 0; };
  return counter("suspended") > counter("resumed");
}

Json::Value deliveryJson(const Delivery& d, const ServiceConfig& config,
                         const std::string& figuresError) {
  Json::Value delivery(Json::objectValue);
  auto figure = [&](long long value) {
    return d.known ? Json::Value(static_cast<Json::Int64>(value)) : Json::Value();
  };
  delivery["forwarded"] = figure(d.forwarded);
  delivery["waiting"] = figure(d.queueMemory + d.queueDisk);
  delivery["failed"] = figure(d.failed);
  delivery["suspended"] = figure(d.suspended);
  delivery["resumed"] = figure(d.resumed);
  delivery["queue_memory"] = figure(d.queueMemory);
  delivery["queue_disk"] = figure(d.queueDisk);
  delivery["discarded"] = figure(d.discarded);
  delivery["bytes_sent"] = figure(d.bytesSent);
  delivery["interval_seconds"] = config.statsIntervalSeconds;
  delivery["error"] = figuresError.empty() ? Json::Value() : Json::Value(figuresError);
  return delivery;
}

Json::Value failureJson(const Failure& failure) {
  if (failure.time == 0) return Json::Value();
  Json::Value f(Json::objectValue);
  f["reason"] = failure.reason;
  f["time"] = timeValue(failure.time);
  f["since"] = timeValue(failure.since);
  f["since_seconds"] = static_cast<Json::Int64>(failure.since);
  return f;
}

}  // namespace

Json::Value destinationsStatus(const Destination& first, const std::vector<Destination>& further,
                               const std::vector<Report>& reports, bool running,
                               const std::string& figuresError, const ServiceConfig& config) {
  std::vector<Destination> all = {first};
  for (const Destination& d : further) {
    if (d.id != kFirstDestination) all.push_back(d);
  }
  Json::Value list(Json::arrayValue);
  for (const Destination& d : all) {
    const Destination& top = topOf(d, all);
    const bool backup = &top != &d;
    std::vector<const Destination*> chain;
    backupChain(top.id, all, &chain);
    DestinationFigures of = destinationFigures(d.id, d.server, d.port, d.tcp());
    for (const Destination* b : chain) of.backupActions.push_back(destinationNames(b->id).action);

    Delivery latest, before;
    if (running && figuresError.empty()) {
      if (backup) {
        // The action tried after this one: the next backup, or the primary's spool.
        auto at = std::find(chain.begin(), chain.end(), &d);
        const std::string next = at != chain.end() && at + 1 != chain.end()
                                     ? destinationNames((*(at + 1))->id).action
                                     : destinationNames(top.id).spool;
        latest = backupDeliveryAt(reports, 0, of.names.action, next, of.driver);
        before = backupDeliveryAt(reports, 1, of.names.action, next, of.driver);
      } else {
        latest = deliveryAt(reports, 0, of);
        before = deliveryAt(reports, 1, of);
      }
    }
    const Failure failure = running ? lastFailure(config, of) : Failure();
    const long long queued = latest.queueMemory + latest.queueDisk;

    std::string state, reason;
    if (!d.enable) {
      state = "off";
      reason = "switched off";
    } else if (backup && !top.enable) {
      state = "off";
      reason = "its primary, destination " + std::to_string(top.id) + ", is off";
    } else if (!running) {
      state = "unknown";
      reason = "no forwarding instance runs";
    } else if (!figuresError.empty()) {
      state = "unknown";
      reason = "rsyslog's delivery figures cannot be read (" + figuresError + ")";
    } else if (!latest.known) {
      state = "unknown";
      reason = "no delivery figures from rsyslog yet (it reports every " +
               std::to_string(config.statsIntervalSeconds) + " s)";
    } else if (!backup) {
      const bool stalled = before.known && queued > 0 &&
                           before.queueMemory + before.queueDisk > 0 &&
                           latest.bytesSent == before.bytesSent;
      const bool handedOn = suspendedNow(reports, of.names.action) && !chain.empty();
      if (latest.suspendedNow || stalled || handedOn) {
        state = "waiting";
        reason = "the server does not take records";
        if (failure.time != 0) reason += ": " + failure.reason;
        reason += handedOn && queued == 0 ? "; its backup takes them"
                                          : "; " + std::to_string(queued) + " records wait";
      } else {
        state = "forwarding";
      }
    } else {
      // Taking over while every one before it in the chain (its primary first) cannot take
      // the records.
      bool othersAway = suspendedNow(reports, destinationNames(top.id).action);
      for (const Destination* b : chain) {
        if (b == &d) break;
        othersAway = othersAway && suspendedNow(reports, destinationNames(b->id).action);
      }
      if (!othersAway) {
        state = "standby";
        reason = "destination " + std::to_string(top.id) + " takes the records";
      } else if (latest.suspendedNow) {
        state = "waiting";
        reason = "neither destination " + std::to_string(top.id) +
                 " nor this backup takes records; they wait in destination " +
                 std::to_string(top.id) + "'s spool";
      } else {
        state = "taking over";
        reason = "destination " + std::to_string(top.id) + " does not take records";
      }
    }

    Json::Value one(Json::objectValue);
    one["id"] = d.id;
    one["primary"] = d.id == kFirstDestination;
    one["enable"] = d.enable;
    one["target"] = targetOf(d.server, d.port, d.tcp(), d.tls(), d.ietf);
    one["backup_of"] = d.backupOf != 0 ? Json::Value(d.backupOf) : Json::Value();
    one["state"] = state;
    one["reason"] = reason;
    one["delivery"] = deliveryJson(latest, config, figuresError);
    one["last_failure"] = failureJson(failure);
    list.append(one);
  }
  return list;
}

}  // namespace vexosyslog
