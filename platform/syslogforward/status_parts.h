// The parts of the status report: its destinations (status_destinations.cpp), the engine's
// figures in the report's words, and the certificate files (status_certificates.cpp).
#pragma once

#include <stddef.h>

#include <map>
#include <string>
#include <vector>

#include <json/value.h>

#include "engine_figures.h"
#include "service.h"
#include "service_internal.h"

namespace vexosyslog {

// Seconds since the epoch as RFC 3339 UTC ("2026-12-23T23:49:09Z"), or null.
Json::Value timeValue(long long seconds);
// A destination's target as the report shows it: server, port, protocol ("tcp" for TLS),
// ssl, format.
Json::Value targetOf(const Destination& d);

// The reason's words for a destination whose queues' file system was full (its figures `d`).
std::string noSpaceSentence(const Delivery& d);
// A report's "delivery" from its figures `d` ("error": why they cannot be read, null when
// `figuresError` is empty), and its "last_failure" (null for none).
// What a destination's "forwarded" counts, in the status's words: "handed to the connection"
// (TCP, TLS) or "sent" (UDP); never "delivered", which only an acknowledging transport knows.
const char* forwardedMeans(const Destination& d);
Json::Value deliveryJson(const Delivery& d, const ServiceConfig& config,
                         const std::string& figuresError);
Json::Value failureJson(const Failure& failure);

// A target in words ("10.0.0.4 port 6514 (tls)"); empty for none.
std::string targetWords(const Json::Value& target);
// The further destinations the running instance forwards to, by id, with the targets its
// configuration gave them.
struct RunningTargets {
  bool known = false;  // false: nothing tells what the running instance was started with
  std::map<int, Destination> targets;
};

// The destinations as the running instance has them, when that is known (`running` and
// `runningTargets.known`): destination 1 as stored (`first`), each further one of `further`
// on where the instance forwards to it, with the target it gave it (a stored change that did
// not start, say, is not what runs); otherwise as stored.
std::vector<Destination> destinationsAsRun(const Destination& first,
                                           const std::vector<Destination>& further, bool running,
                                           const RunningTargets& runningTargets);

// The report's "destinations": each destination, 1 first (`first`) then `further`, with its
// target, the running instance's target for it, state, figures (`figures`, the engine's for
// destinationsAsRun) and last failure (docs/forwarding.md, "The status"). `running`: an
// instance runs, forwarding to `runningTargets`. A further destination that the instance does
// not forward to as stored adds to `warnings`.
Json::Value destinationsStatus(const Destination& first, const std::vector<Destination>& further,
                               bool running, const RunningTargets& runningTargets,
                               const EngineFigures& figures, const ServiceConfig& config,
                               Json::Value* warnings);

// The certificates of a PEM file: the first one's fields, `count`, and, for a bundle of more
// than one, every one of them in `bundle`; {"installed": false} when there is none. `full`
// adds each one's issuer and SHA-256 fingerprint.
Json::Value certificate(const std::string& path, bool full);

// The warnings about the certificates (of a bundle too) that have expired or expire soon.
Json::Value certificateWarnings(const Json::Value& certificates);

}  // namespace vexosyslog
