// The status report's destinations: for each, what is stored (switch, target, whose backup),
// what the engine counted for its actions and queues, the last failure it reported about it, and
// its state in one word: "forwarding", "waiting" (records wait for its server), "standby" (a backup
// whose primary takes the records), "taking over" (a backup that takes them while its primary
// cannot), "off" or "unknown".
#include <algorithm>
#include <string>
#include <vector>

#include "service_internal.h"
#include "status_parts.h"

namespace vexosyslog {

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
  delivery["truncated"] = figure(d.truncated);
  // Once the file system of its queues was full: at most how many records that lost
  // uncounted (none of them in `forwarded`), since when.
  delivery["possibly_lost"] = figure(d.possiblyLost);
  delivery["no_space_since"] = d.noSpaceSince > 0 ? timeValue(d.noSpaceSince) : Json::Value();
  delivery["bytes_sent"] = d.bytesKnown ? figure(d.bytesSent) : Json::Value();
  delivery["interval_seconds"] = config.statsIntervalSeconds;
  delivery["error"] = figuresError.empty() ? Json::Value() : Json::Value(figuresError);
  return delivery;
}

std::string noSpaceSentence(const Delivery& d) {
  return "the file system of its queues was full: No space left on device (since " +
         timeValue(d.noSpaceSince).asString() + "); up to " + std::to_string(d.possiblyLost) +
         " records lost, which the forwarding service cannot count";
}

const char* forwardedMeans(const Destination& d) {
  // What the engine counts as forwarded: RELP's records the server acknowledged (those a
  // broken connection left unacknowledged are sent again), a stream's records written into
  // its connection (the kernel took them; a connection that breaks can still lose them), a
  // datagram's sent.
  if (d.acknowledged()) return "acknowledged";
  return d.stream() ? "handed to the connection" : "sent";
}

Json::Value failureJson(const Failure& failure) {
  if (failure.time == 0) return Json::Value();
  Json::Value f(Json::objectValue);
  f["reason"] = failure.reason;
  f["time"] = timeValue(failure.time);
  f["since"] = timeValue(failure.since);
  f["since_seconds"] = static_cast<Json::Int64>(failure.since);
  // The server's certificate, when the engine named it.
  Json::Value peer(Json::objectValue);
  if (!failure.peerSubject.empty()) peer["subject"] = failure.peerSubject;
  if (!failure.peerIssuer.empty()) peer["issuer"] = failure.peerIssuer;
  if (!failure.peerFingerprint.empty()) peer["fingerprint"] = failure.peerFingerprint;
  if (!peer.empty()) f["peer_certificate"] = peer;
  return f;
}

std::vector<Destination> destinationsAsRun(const Destination& first,
                                           const std::vector<Destination>& further, bool running,
                                           const RunningTargets& runningTargets) {
  std::vector<Destination> all = {first};
  for (const Destination& d : further) {
    if (d.id != kFirstDestination) all.push_back(d);
  }
  if (!running || !runningTargets.known) return all;
  for (Destination& d : all) {
    if (d.id == kFirstDestination) continue;
    auto found = runningTargets.targets.find(d.id);
    d.enable = found != runningTargets.targets.end();
    if (!d.enable) continue;
    d.server = found->second.server;
    d.port = found->second.port;
    d.transport = found->second.transport;
    d.format = found->second.format;
  }
  return all;
}

namespace {

// A further destination as it runs (`d`, from `all`) against as it is stored (`asStored`,
// from `stored`): the mismatch in words (empty: none), the instance's target for it and
// whether it matches (null: nothing to compare).
struct Comparison {
  std::string mismatch;
  Json::Value instanceTarget, targetMatches;
};

Comparison compare(const Destination& d, const Destination& asStored,
                   const std::vector<Destination>& stored) {
  Comparison c;
  const Json::Value storedTarget = targetOf(asStored);
  const bool storedOn = asStored.enable && primaryOf(asStored, stored).enable;
  if (d.enable) c.instanceTarget = targetOf(d);
  if (storedOn && !d.enable) {
    c.mismatch = "the running instance does not forward to it: the stored " +
                 targetWords(storedTarget) + " has not started";
  } else if (!storedOn && d.enable) {
    c.mismatch = std::string(asStored.enable ? "its primary is off" : "switched off") +
                 ", but the running instance still forwards to it at " +
                 targetWords(c.instanceTarget);
  } else if (storedOn && c.instanceTarget != storedTarget) {
    c.mismatch = "the running instance forwards to " + targetWords(c.instanceTarget) +
                 ", not to the stored " + targetWords(storedTarget);
  }
  if (storedOn || d.enable) c.targetMatches = c.mismatch.empty();
  return c;
}

// Whether the forwarding action of destination `id` does not take records now.
bool away(const EngineFigures& figures, int id) {
  auto found = figures.destinations.find(id);
  return found != figures.destinations.end() && found->second.actionSuspended;
}

// A destination's state in one word, and why (docs/forwarding.md, "The status").
void stateOf(const Destination& d, const std::vector<Destination>& all, bool running,
             const EngineFigures& figures, const DestinationDelivery& counted,
             const ServiceConfig& config, std::string* state, std::string* reason) {
  const Destination& top = primaryOf(d, all);
  const bool backup = &top != &d;
  std::vector<const Destination*> chain;
  backupChain(top.id, all, &chain);
  const Delivery& latest = counted.latest;
  const Delivery& before = counted.before;
  const long long queued = latest.queueMemory + latest.queueDisk;
  if (!d.enable) {
    *state = "off";
    *reason = "switched off";
  } else if (backup && !top.enable) {
    *state = "off";
    *reason = "its primary, destination " + std::to_string(top.id) + ", is off";
  } else if (!running) {
    *state = "unknown";
    *reason = "no forwarding instance runs";
  } else if (!figures.read) {
    *state = "unknown";
    *reason = "the forwarding service's delivery figures cannot be read (" + figures.error + ")";
  } else if (!latest.known) {
    *state = "unknown";
    *reason = "no delivery figures from the forwarding service yet (it reports every " +
              std::to_string(config.statsIntervalSeconds) + " s)";
  } else if (!backup) {
    const bool stalled = before.known && queued > 0 && before.queueMemory + before.queueDisk > 0 &&
                         latest.progress() == before.progress();
    const bool handedOn = counted.actionSuspended && !chain.empty();
    if (latest.suspendedNow || stalled || handedOn) {
      *state = "waiting";
      *reason = "the server does not take records";
      if (counted.failure.time != 0) *reason += ": " + counted.failure.reason;
      *reason += handedOn && queued == 0 ? "; its backup takes them"
                                         : "; " + std::to_string(queued) + " records wait";
    } else {
      *state = "forwarding";
    }
    if (latest.noSpaceSince > 0) {
      *reason =
          reason->empty() ? noSpaceSentence(latest) : *reason + "; " + noSpaceSentence(latest);
    }
  } else {
    // Taking over while every one before it in the chain (its primary first) cannot take
    // the records.
    bool othersAway = away(figures, top.id);
    for (const Destination* b : chain) {
      if (b == &d) break;
      othersAway = othersAway && away(figures, b->id);
    }
    if (!othersAway) {
      *state = "standby";
      *reason = "destination " + std::to_string(top.id) + " takes the records";
    } else if (latest.suspendedNow) {
      *state = "waiting";
      *reason = "neither destination " + std::to_string(top.id) +
                " nor this backup takes records; they wait in destination " +
                std::to_string(top.id) + "'s spool";
    } else {
      *state = "taking over";
      *reason = "destination " + std::to_string(top.id) + " does not take records";
    }
  }
}

}  // namespace

Json::Value destinationsStatus(const Destination& first, const std::vector<Destination>& further,
                               bool running, const RunningTargets& runningTargets,
                               const EngineFigures& figures, const ServiceConfig& config,
                               Json::Value* warnings) {
  const std::vector<Destination> stored = destinationsAsRun(first, further, false, runningTargets);
  // Their figures and states are of the destinations as the running instance has them.
  const bool compared = running && runningTargets.known;
  const std::vector<Destination> all = destinationsAsRun(first, further, running, runningTargets);
  const std::string figuresError = figures.read ? std::string() : figures.error;
  Json::Value list(Json::arrayValue);
  for (size_t index = 0; index < all.size(); ++index) {
    const Destination& d = all[index];
    const Destination& asStored = stored[index];
    auto found = figures.destinations.find(d.id);
    const DestinationDelivery counted =
        running && found != figures.destinations.end() ? found->second : DestinationDelivery();
    Comparison c;
    if (compared && d.id != kFirstDestination) {
      c = compare(d, asStored, stored);
      if (!c.mismatch.empty() && warnings != nullptr)
        warnings->append("destination " + std::to_string(d.id) + ": " + c.mismatch);
    }
    std::string state, reason;
    stateOf(d, all, running, figures, counted, config, &state, &reason);
    if (!d.enable && !c.mismatch.empty()) reason = c.mismatch;
    if (d.enable && !c.mismatch.empty())
      reason = reason.empty() ? c.mismatch : reason + "; " + c.mismatch;

    Json::Value one(Json::objectValue);
    one["id"] = d.id;
    one["primary"] = d.id == kFirstDestination;
    one["enable"] = asStored.enable;
    one["target"] = targetOf(asStored);
    one["instance_target"] = c.instanceTarget;
    one["target_matches"] = c.targetMatches;
    one["backup_of"] = asStored.backupOf != 0 ? Json::Value(asStored.backupOf) : Json::Value();
    one["state"] = state;
    one["reason"] = reason;
    one["delivery"] = deliveryJson(counted.latest, config, figuresError);
    one["delivery"]["forwarded_means"] = forwardedMeans(d);
    one["last_failure"] = failureJson(counted.failure);
    list.append(one);
  }
  return list;
}

}  // namespace vexosyslog
