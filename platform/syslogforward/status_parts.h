// The parts of the status report that read a source of their own: rsyslog's statistics and
// its messages (status_figures.cpp), and the certificate files (status_certificates.cpp).
#pragma once

#include <stddef.h>

#include <map>
#include <string>
#include <vector>

#include <json/value.h>

#include "rsyslog/names.h"
#include "service.h"
#include "service_internal.h"

namespace vexosyslog {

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
};

// Destination `d`'s figures, for its target; `backupActions` left empty.
DestinationFigures destinationFigures(const Destination& d);

// One report of the figures that the status shows.
struct Delivery {
  bool known = false;
  long long forwarded = 0, failed = 0, suspended = 0, resumed = 0;
  long long queueMemory = 0, queueDisk = 0, discarded = 0, bytesSent = 0;
  bool suspendedNow = false;
  // Of `discarded`: by the full spool (the newest records), by a full memory queue.
  long long spoolFull = 0, queueFull = 0;
};

// The spool's files in the work directory, against its bound.
struct SpoolUse {
  bool known = false;  // false: the work directory cannot be read
  long long bytes = 0, limit = 0;
};

// The bytes of the spool's files (`prefix`.*) in the work directory, and its bound
// (`config.queueMaxDiskSpace` as rsyslog reads it: "256m" is 256,000,000 bytes, "256M"
// 268,435,456).
SpoolUse spoolUse(const ServiceConfig& config, const std::string& prefix);

// The last failure that rsyslog reported about the connection to the server, and since
// when it has kept failing (no "resumed" in between).
struct Failure {
  std::string reason;
  long long time = 0, since = 0;
};

// The last two whole reports of rsyslog's statistics, oldest first. A report ends with
// rsyslog's main queue ("main Q"), the last set it writes; a report still being written is
// not one yet. False with `error` set ("PATH: Permission denied") when they cannot be read;
// none written yet is no error.
bool readReports(const ServiceConfig& config, std::vector<Report>* reports, std::string* error);

// `reports` with the figures that earlier instances under the same supervisor carried over
// (carried_figures.h) added to each.
void withCarried(const ServiceConfig& config, std::vector<Report>* reports);

// Report `index` (0: the latest, 1: the one before) of the forwarding action's figures.
Delivery deliveryAt(const std::vector<Report>& reports, size_t index);
// The same for one destination (its backups' records are not its own).
Delivery deliveryAt(const std::vector<Report>& reports, size_t index, const DestinationFigures& of);
// Report `index` of a backup's figures: its forwarding action `action`, in a chain where
// `next` is the action tried when it cannot take a record; its driver `driver`. It has no
// queue of its own.
Delivery backupDeliveryAt(const std::vector<Report>& reports, size_t index,
                          const std::string& action, const std::string& next,
                          const std::string& driver);

// The last failure that rsyslog reported about the connection to the server, from the
// messages file (lines "SECONDS TAG: MESSAGE").
Failure lastFailure(const ServiceConfig& config);
// The same for one destination: the messages that name its actions or its server.
Failure lastFailure(const ServiceConfig& config, const DestinationFigures& of);

// Seconds since the epoch as RFC 3339 UTC ("2026-12-23T23:49:09Z"), or null.
Json::Value timeValue(long long seconds);
// A destination's target as the report shows it: server, port, protocol ("tcp" for TLS),
// ssl, format.
Json::Value targetOf(const Destination& d);

// A report's "delivery" from its figures `d` ("error": why they cannot be read, null when
// `figuresError` is empty), and its "last_failure" (null for none).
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

// The report's "destinations": each destination, 1 first (`first`) then `further`, with its
// target, the running instance's target for it, state, figures from `reports` and last
// failure (docs/forwarding.md, "The status"). `running`: an instance runs, forwarding to
// `runningTargets`; `figuresError`: why the figures cannot be read (empty: read). A further
// destination that the instance does not forward to as stored adds to `warnings`.
Json::Value destinationsStatus(const Destination& first, const std::vector<Destination>& further,
                               const std::vector<Report>& reports, bool running,
                               const RunningTargets& runningTargets,
                               const std::string& figuresError, const ServiceConfig& config,
                               Json::Value* warnings);

// The certificates of a PEM file: the first one's fields, `count`, and, for a bundle of more
// than one, every one of them in `bundle`; {"installed": false} when there is none. `full`
// adds each one's issuer and SHA-256 fingerprint.
Json::Value certificate(const std::string& path, bool full);

// The warnings about the certificates (of a bundle too) that have expired or expire soon.
Json::Value certificateWarnings(const Json::Value& certificates);

}  // namespace vexosyslog
