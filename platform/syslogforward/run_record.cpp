// The record of what runs (run_record.h): one key=value state file, "run", each destination's
// target under keys of its own ("N.server", "N.port", "N.transport", "N.format").
#include "run_record.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "destination_tls.h"
#include "service_internal.h"
#include "vexo/files.h"

namespace vexosyslog {
namespace {

// Fingerprints a configuration, and stores, reads back and matches the description of the instance
// started with it. The fingerprint is kept as "config_hash", which runningRecord compares with the
// one in the supervisor's state. The writer lists the destination ids under "destinations", and
// the reader walks that list to find each one's keys, so both sides must use the same key names.
constexpr char kRunRecord[] = "run";

// FNV-1a, 64 bits: an identity, not a secret.
void mix(uint64_t* hash, const std::string& bytes) {
  // Unsigned, because a signed char above 0x7f would be sign-extended and flip the hash's upper
  // bits too.
  for (unsigned char c : bytes) {
    *hash ^= c;
    *hash *= 1099511628211ULL;
  }
}

std::string key(int id, const char* field) { return std::to_string(id) + "." + field; }

}  // namespace

std::string configurationHash(const std::string& text, const ServiceConfig& config) {
  uint64_t hash = 14695981039346656037ULL;
  mix(&hash, text);
  // The service's TLS files and every destination's own (an upload changes what runs).
  std::vector<std::string> files = {config.caFile, config.clientCert, config.clientKey};
  // Without a TLS directory only the service's three files count.
  for (int id = kFirstDestination; id <= kMaxDestination && !config.tlsDir.empty(); ++id) {
    for (TlsFile file : {TlsFile::Ca, TlsFile::ClientCert, TlsFile::ClientKey})
      files.push_back(ownTlsPath(config, id, file));
  }
  for (const std::string* path = files.data(); path != files.data() + files.size(); ++path) {
    // The length first, so that moving bytes from one file to the next is a change too.
    const std::string bytes = path->empty() ? std::string() : vexo::readSmallFile(*path);
    // Files "ab" and "c" feed in "2:ab1:c", but "a" and "bc" feed in "1:a2:bc"; without lengths
    // both would be "abc". An empty path still adds "0:".
    mix(&hash, std::to_string(bytes.size()) + ":");
    mix(&hash, bytes);
  }
  // Sixteen zero-padded digits and the terminating NUL.
  char hex[17];
  snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return hex;
}

bool writeRunRecord(const ServiceConfig& config, const RunRecord& record) {
  vexo::KeyValues values;
  values["config_hash"] = record.configHash;
  values["supervisor"] = std::to_string(record.supervisor);
  values["instance"] = std::to_string(record.instance);
  values["time"] = std::to_string(record.time);
  std::string ids;
  for (const Destination& d : record.destinations) {
    // Destinations 1 and 3 give "1 3", the form that readRunRecord splits at blanks.
    ids += (ids.empty() ? "" : " ") + std::to_string(d.id);
    values[key(d.id, "server")] = d.server;
    values[key(d.id, "port")] = std::to_string(d.port);
    values[key(d.id, "transport")] = transportName(d.transport);
    values[key(d.id, "format")] = formatName(d.format);
  }
  values["destinations"] = ids;
  return vexo::writeKeyValues(statePath(config, kRunRecord), values);
}

void removeRunRecord(const ServiceConfig& config) { unlink(statePath(config, kRunRecord).c_str()); }

bool readRunRecord(const ServiceConfig& config, RunRecord* record) {
  const vexo::KeyValues values = vexo::readKeyValues(statePath(config, kRunRecord));
  auto text = [&values](const std::string& name) {
    auto found = values.find(name);
    return found == values.end() ? std::string() : found->second;
  };
  // An empty list of destinations is accepted, a missing key is not.
  if (text("config_hash").empty() || values.count("destinations") == 0) return false;
  // Filled apart from the caller's record, which stays untouched when the read fails.
  RunRecord read;
  read.configHash = text("config_hash");
  read.supervisor = static_cast<pid_t>(vexo::numberOf(values, "supervisor"));
  read.instance = static_cast<pid_t>(vexo::numberOf(values, "instance"));
  read.time = vexo::numberOf(values, "time");
  const std::string ids = text("destinations");
  size_t start = 0;
  // For "1 3", the first pass takes id 1 and sets start to 2; the second finds no blank, takes id
  // 3 and sets start to 4, past the end.
  while (start < ids.size()) {
    size_t end = ids.find(' ', start);
    if (end == std::string::npos) end = ids.size();
    Destination d;
    d.id = atoi(ids.substr(start, end - start).c_str());
    start = end + 1;
    // Not stored: being listed means it was forwarding. Fields not read here keep their defaults.
    d.enable = true;
    d.server = text(key(d.id, "server"));
    d.port = static_cast<int>(vexo::numberOf(values, key(d.id, "port")));
    if (d.id < kFirstDestination || d.id > kMaxDestination ||
        !parseTransport(text(key(d.id, "transport")), &d.transport) ||
        !parseFormat(text(key(d.id, "format")), &d.format)) {
      return false;
    }
    read.destinations.push_back(d);
  }
  *record = read;
  return true;
}

bool runningRecord(const ServiceConfig& config, const vexo::KeyValues& supervisorState,
                   pid_t instance, RunRecord* record) {
  // From here on the caller's record is filled even if the result is false.
  if (instance == 0 || !readRunRecord(config, record)) return false;
  auto started = supervisorState.find("config_hash");
  // The hash decides here, not the recorded pid: if the record names 100 and the supervisor has
  // since restarted the instance as 120, the record still holds while the hashes agree.
  const bool supervised = vexo::numberOf(supervisorState, "instance") == instance;
  if (supervised) return started != supervisorState.end() && started->second == record->configHash;
  return record->instance == instance;
}

}  // namespace vexosyslog
