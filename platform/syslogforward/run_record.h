// The one record of what runs: the command that starts an instance writes it, under the
// command lock, once the instance is up; the status and the next command read it. It names
// the configuration the instance was started with (its hash) and each destination the
// instance forwards to with the target it was given.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "destination.h"
#include "service.h"
#include "vexo/state_file.h"

namespace vexosyslog {

struct RunRecord {
  std::string configHash;  // configurationHash of what the instance was started with
  pid_t supervisor = 0;    // the supervisor that runs it
  pid_t instance = 0;      // the instance, when the command saw it up
  long long time = 0;      // when the command wrote it
  // The destinations it forwards to (each primary on and its backups on), id order, as
  // rendered: a change stored since is not among them.
  std::vector<Destination> destinations;
};

// The identity of a configuration: its text and the bytes of the files it reads at start (the
// client CA, the device's client certificate and key), so that a new CA with the same
// configuration text is a change. 16 hex digits.
std::string configurationHash(const std::string& text, const ServiceConfig& config);

// Writes the record atomically into the state directory. False: not written.
bool writeRunRecord(const ServiceConfig& config, const RunRecord& record);
// Removes it (nothing runs).
void removeRunRecord(const ServiceConfig& config);
// The record as written; false when there is none (or it is not whole).
bool readRunRecord(const ServiceConfig& config, RunRecord* record);
// The record when it is of the instance that runs now: its supervisor (as `supervisorState`
// tells) started the instance with the configuration the record names, or, for an instance
// without a supervisor, the record names that instance. False: nothing tells what runs.
bool runningRecord(const ServiceConfig& config, const vexo::KeyValues& supervisorState,
                   pid_t instance, RunRecord* record);

}  // namespace vexosyslog
