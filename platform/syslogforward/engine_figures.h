// The engine seam's side for the status report (engine.h has the commands'): what the running
// instance counted for each destination and what it lost, as the service's own types. rsyslog
// implements it from its statistics and its messages (rsyslog/figures.cpp).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "destination.h"
#include "service.h"

namespace vexosyslog {

// One report of the figures that the status shows.
struct Delivery {
  bool known = false;
  long long forwarded = 0, failed = 0, suspended = 0, resumed = 0;
  long long queueMemory = 0, queueDisk = 0, discarded = 0, bytesSent = 0;
  bool suspendedNow = false;
  // Of `discarded`: by the full spool (the newest records), by a full memory queue.
  long long spoolFull = 0, queueFull = 0;
  // Records cut to the destination's largest record (sent, shorter).
  long long truncated = 0;
  // Once the file system of its queues was full (the engine could not write a record to a
  // queue's file: "No space left on device", since `noSpaceSince`): at most how many records
  // that lost. The engine counts no such record: the bound is what went into those queues and
  // is neither in them, nor discarded, nor handed on from them (for the spool, what it sent
  // is among it), and none of it counts as forwarded.
  long long possiblyLost = 0, noSpaceSince = 0;
  // Whether the engine counts the bytes that left (RELP's output reports none).
  bool bytesKnown = true;
  // What grows while records leave: the bytes sent, or else the records forwarded.
  long long progress() const { return bytesKnown ? bytesSent : forwarded; }
};

// The last failure that the engine reported about the connection to the server, and since
// when it has kept failing (no "resumed" in between).
struct Failure {
  std::string reason;
  long long time = 0, since = 0;
  // The server's certificate as the engine's messages of this failure named it (each empty
  // when none did): its subject and issuer, its fingerprint in the engine's form.
  std::string peerSubject, peerIssuer, peerFingerprint;
};

// One destination as the running instance forwards to it.
struct DestinationDelivery {
  Delivery latest, before;  // the latest report and the one before (known false: none)
  // Its own forwarding action does not take records now (its backups are tried instead).
  bool actionSuspended = false;
  Failure failure;  // the last failure that names it
};

// What the running instance counted.
struct EngineFigures {
  bool read = true;   // false: the figures cannot be read, `error` says why
  std::string error;  // "PATH: Permission denied"
  // Destination 1 as the report's headline counts it (alone: every figure of the instance).
  DestinationDelivery first;
  std::map<int, DestinationDelivery> destinations;  // by id
  // What the running instance lost so far: records discarded by the spools and the memory
  // queues, its own messages dropped by its rate limiter (and the time of the first), and the
  // records journald's rate limit dropped before the journal it reads (and the time of the
  // first).
  long long spoolFull = 0, queueFull = 0, rateLimited = 0, rateLimitedSince = 0;
  long long journalSuppressed = 0, journalSuppressedSince = 0;
};

// The figures of the instance that runs for `all` (destination 1 first, each further one as
// the instance forwards to it: on where it does, with the target it was given). Counted since
// its supervisor started: what earlier instances under it counted is carried over.
EngineFigures engineFigures(const std::vector<Destination>& all, const ServiceConfig& config);

// The spool of destination 1 on disk, against its bound.
struct SpoolUse {
  bool known = false;  // false: the work directory cannot be read
  long long bytes = 0, limit = 0;
};
SpoolUse engineSpoolUse(const ServiceConfig& config);

// How long a full memory queue holds its writer back before it discards a record.
int engineQueueWaitSeconds();

}  // namespace vexosyslog
