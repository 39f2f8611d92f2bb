// The status report's destinations: for each, what is stored (switch, target, whose backup),
// what rsyslog counted for its actions and queues, the last failure rsyslog reported about
// it, and its state in one word: "forwarding", "waiting" (records wait for its server),
// "standby" (a backup whose primary takes the records), "taking over" (a backup that takes
// them while its primary cannot), "off" or "unknown".
#include <algorithm>
#include <string>
#include <vector>

#include "rsyslog/names.h"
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

}  // namespace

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

Json::Value destinationsStatus(const Destination& first, const std::vector<Destination>& further,
                               const std::vector<Report>& reports, bool running,
                               const RunningTargets& runningTargets,
                               const std::string& figuresError, const ServiceConfig& config,
                               Json::Value* warnings) {
  std::vector<Destination> stored = {first};
  for (const Destination& d : further) {
    if (d.id != kFirstDestination) stored.push_back(d);
  }
  // The destinations as the running instance has them, when that is known: on where its
  // configuration forwards to them, with the targets it gave them (a stored change that did
  // not start, say, is not what runs). Their figures and states are of these.
  const bool compared = running && runningTargets.known;
  std::vector<Destination> all = stored;
  if (compared) {
    for (Destination& d : all) {
      if (d.id == kFirstDestination) continue;
      auto found = runningTargets.targets.find(d.id);
      d.enable = found != runningTargets.targets.end();
      if (!d.enable) continue;
      const Destination& t = found->second;
      d.server = t.server;
      d.port = t.port;
      d.transport = t.transport;
      d.format = t.format;
    }
  }
  Json::Value list(Json::arrayValue);
  for (size_t index = 0; index < all.size(); ++index) {
    const Destination& d = all[index];
    const Destination& asStored = stored[index];
    const Destination& top = topOf(d, all);
    const bool backup = &top != &d;
    std::vector<const Destination*> chain;
    backupChain(top.id, all, &chain);
    DestinationFigures of = destinationFigures(d);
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

    // What the instance forwards to against what is stored, for a further destination.
    const Json::Value storedTarget = targetOf(asStored);
    Json::Value instanceTarget, targetMatches;
    std::string mismatch;
    if (compared && d.id != kFirstDestination) {
      const Destination& storedTop = topOf(asStored, stored);
      const bool storedOn = asStored.enable && storedTop.enable;
      if (d.enable) instanceTarget = targetOf(d);
      if (storedOn && !d.enable) {
        mismatch = "the running instance does not forward to it: the stored " +
                   targetWords(storedTarget) + " has not started";
      } else if (!storedOn && d.enable) {
        mismatch = std::string(asStored.enable ? "its primary is off" : "switched off") +
                   ", but the running instance still forwards to it at " +
                   targetWords(instanceTarget);
      } else if (storedOn && instanceTarget != storedTarget) {
        mismatch = "the running instance forwards to " + targetWords(instanceTarget) +
                   ", not to the stored " + targetWords(storedTarget);
      }
      if (storedOn || d.enable) targetMatches = mismatch.empty();
      if (!mismatch.empty() && warnings != nullptr)
        warnings->append("destination " + std::to_string(d.id) + ": " + mismatch);
    }

    std::string state, reason;
    if (!d.enable) {
      state = "off";
      reason = mismatch.empty() ? "switched off" : mismatch;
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

    if (d.enable && !mismatch.empty())
      reason = reason.empty() ? mismatch : reason + "; " + mismatch;

    Json::Value one(Json::objectValue);
    one["id"] = d.id;
    one["primary"] = d.id == kFirstDestination;
    one["enable"] = asStored.enable;
    one["target"] = storedTarget;
    one["instance_target"] = instanceTarget;
    one["target_matches"] = targetMatches;
    one["backup_of"] = asStored.backupOf != 0 ? Json::Value(asStored.backupOf) : Json::Value();
    one["state"] = state;
    one["reason"] = reason;
    one["delivery"] = deliveryJson(latest, config, figuresError);
    one["last_failure"] = failureJson(failure);
    list.append(one);
  }
  return list;
}

}  // namespace vexosyslog
