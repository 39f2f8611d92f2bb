// What the service makes of a set of stored destinations, whatever the engine: which of them
// take the device's records, which stand in for which, which ones an instance forwards to,
// and the severity filter's words.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <vector>

#include "destination_tls.h"
#include "service.h"
#include "service_internal.h"

namespace vexosyslog {
namespace {

struct SeverityWord {
  const char* word;
  int severity;
};
// The eight severities and the aliases that syslog configurations accept for them.
const SeverityWord kSeverityWords[] = {
    {"emerg", 0}, {"alert", 1}, {"crit", 2},  {"err", 3},   {"warning", 4}, {"notice", 5},
    {"info", 6},  {"debug", 7}, {"panic", 0}, {"error", 3}, {"warn", 4},
};

// A word of a filter for a log line: printable ASCII only, at most 32 bytes.
std::string printable(const std::string& text) {
  std::string out;
  for (char c : text.substr(0, 32)) {
    unsigned char u = static_cast<unsigned char>(c);
    out.push_back(u >= 0x20 && u < 0x7f ? c : '?');
  }
  return out;
}

std::string trimmed(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

std::string lowered(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool severitiesOf(const std::string& filter, std::vector<int>* severities, std::string* reason) {
  severities->clear();
  size_t start = 0;
  while (start <= filter.size()) {
    size_t comma = filter.find(',', start);
    if (comma == std::string::npos) comma = filter.size();
    std::string word = trimmed(filter.substr(start, comma - start));
    start = comma + 1;
    if (word.empty()) continue;
    const SeverityWord* found = nullptr;
    for (const SeverityWord& w : kSeverityWords) {
      if (lowered(word) == w.word) found = &w;
    }
    if (found == nullptr) {
      *reason = "severity filter: unknown word \"" + printable(word) + "\"";
      return false;
    }
    if (std::find(severities->begin(), severities->end(), found->severity) == severities->end()) {
      severities->push_back(found->severity);
    }
  }
  std::sort(severities->begin(), severities->end());
  return true;
}

namespace {

bool serverHolds(const Destination& d, std::string* why) {
  return classifyServer(d.server, why) != ServerKind::Invalid;
}

bool portHolds(const Destination& d, std::string* why) {
  if (d.port >= 1 && d.port <= 65535) return true;
  *why = "port outside 1 to 65535";
  return false;
}

bool severityHolds(const Destination& d, std::string* why) {
  std::vector<int> severities;
  return severitiesOf(d.severity, &severities, why);
}

// The fixed host name a record carries: a host name or an address, as a server is (so it
// holds nothing that the engine's templates would read as their own).
bool hostTextHolds(const Destination& d, std::string* why) {
  if (d.hostName != HostName::Fixed) return true;
  if (!d.hostText.empty() && classifyServer(d.hostText, why) != ServerKind::Invalid) return true;
  *why = "host_text: not a host name or an address";
  return false;
}

// The names its server's certificate may carry instead of the server field: host names, a
// first label "*" allowed, so that nothing else reaches the engine's list of them.
bool peersHold(const Destination& d, std::string* why) {
  const std::vector<std::string>& peers = d.tlsOptions.peers;
  if (peers.size() <= kMaxTlsPeers && std::all_of(peers.begin(), peers.end(), permittedPeerValid))
    return true;
  *why = "tls_peers: must be at most 16 host names, a first label \"*\" allowed";
  return false;
}

// The engine checks either names or fingerprints: never both at once.
bool fingerprintsHold(const Destination& d, std::string* why) {
  const std::vector<std::string>& pinned = d.tlsOptions.fingerprints;
  if (pinned.size() > kMaxTlsPeers ||
      !std::all_of(pinned.begin(), pinned.end(), fingerprintValid)) {
    *why = "tls_fingerprints: must be at most 16 SHA-256 fingerprints, SHA256:XX:...:XX";
    return false;
  }
  if (!pinned.empty() && !d.tlsOptions.peers.empty()) {
    *why = "tls_fingerprints: cannot be pinned beside tls_peers: the server is checked by one";
    return false;
  }
  // librelp (RELP over TLS) compares SHA-1 fingerprints only.
  if (!pinned.empty() && d.acknowledged()) {
    *why =
        "tls_fingerprints: cannot be pinned over relp-tls, which compares SHA-1 fingerprints "
        "only: use tls_peers or its own CA";
    return false;
  }
  return true;
}

// Record numbers go in RFC 5424 structured data, which a BSD record has no place for.
bool sequenceHolds(const Destination& d, std::string* why) {
  if (!d.sequence || d.ietf()) return true;
  *why = "sequence: needs the ietf format (a bsd record has no structured data)";
  return false;
}

// At least what every receiver takes; over UDP at most one datagram.
bool recordBytesHolds(const Destination& d, std::string* why) {
  const long long most = d.stream() ? kMaxStreamRecordBytes : kMaxDatagramRecordBytes;
  if (d.maxRecordBytes == 0 || (d.maxRecordBytes >= kMinRecordBytes && d.maxRecordBytes <= most))
    return true;
  *why = "max_record_bytes: must be null or " + std::to_string(kMinRecordBytes) + " to " +
         std::to_string(most) + " for " + transportName(d.transport);
  return false;
}

// Whether `address` (an IPv4 or IPv6 literal) is one of the addresses the device's
// interfaces hold now.
bool deviceHolds(const std::string& address) {
  in_addr v4{};
  in6_addr v6{};
  const bool isV4 = inet_pton(AF_INET, address.c_str(), &v4) == 1;
  if (!isV4 && inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return false;
  bool found = false;
  for (const ifaddrs* at = all; at != nullptr && !found; at = at->ifa_next) {
    if (at->ifa_addr == nullptr) continue;
    if (isV4 && at->ifa_addr->sa_family == AF_INET) {
      found = reinterpret_cast<const sockaddr_in*>(at->ifa_addr)->sin_addr.s_addr == v4.s_addr;
    } else if (!isV4 && at->ifa_addr->sa_family == AF_INET6) {
      found = memcmp(&reinterpret_cast<const sockaddr_in6*>(at->ifa_addr)->sin6_addr, &v6,
                     sizeof v6) == 0;
    }
  }
  freeifaddrs(all);
  return found;
}

// An address literal that the device holds now (judged again at every start, so an address
// gone since fails the start), for UDP: the engine binds no TCP connection to a source
// address.
bool sourceAddressHolds(const Destination& d, std::string* why) {
  if (d.sourceAddress.empty()) return true;
  if (classifyServer(d.sourceAddress, nullptr) != ServerKind::IPv4 &&
      classifyServer(d.sourceAddress, nullptr) != ServerKind::IPv6) {
    *why = "source_address: must be an IPv4 or IPv6 address of the device";
    return false;
  }
  if (d.stream()) {
    *why =
        "source_address: udp only (the forwarding service binds no tcp or tls connection to "
        "a source address)";
    return false;
  }
  if (!deviceHolds(d.sourceAddress)) {
    *why = "source_address: " + d.sourceAddress + " is not one of the device's addresses";
    return false;
  }
  return true;
}

const DestinationRule kDestinationRules[] = {
    /* field, holds, refusal */
    {"server", serverHolds, "is not a host name or an address"},
    {"port", portHolds, "must be 1 to 65535"},
    {"level_filter", severityHolds, nullptr},
    {"host_text", hostTextHolds, "must be a host name or an address when host_name is fixed"},
    {"tls_peers", peersHold, nullptr},
    {"tls_fingerprints", fingerprintsHold, nullptr},
    {"sequence", sequenceHolds, nullptr},
    {"max_record_bytes", recordBytesHolds, nullptr},
    {"source_address", sourceAddressHolds, nullptr},
};

}  // namespace

const DestinationRule* brokenRule(const Destination& d, std::string* why,
                                  bool (*judged)(const char* field, const void* context),
                                  const void* context) {
  for (const DestinationRule& rule : kDestinationRules) {
    if (judged != nullptr && !judged(rule.field, context)) continue;
    if (!rule.holds(d, why)) return &rule;
  }
  return nullptr;
}

const Destination& primaryOf(const Destination& d, const std::vector<Destination>& all) {
  const Destination* at = &d;
  for (int steps = 0; at->backupOf != 0 && steps <= kMaxDestination; ++steps) {
    const Destination* up = destinationById(all, at->backupOf);
    if (up == nullptr || up == at) break;
    at = up;
  }
  return *at;
}

void backupChain(int id, const std::vector<Destination>& all,
                 std::vector<const Destination*>* chain, int depth) {
  if (depth > kMaxDestination) return;  // a cycle, which the store refuses
  for (const Destination& d : all) {
    if (d.backupOf != id || d.id == id) continue;
    if (d.enable) chain->push_back(&d);
    backupChain(d.id, all, chain, depth + 1);
  }
}

std::vector<Destination> forwardedDestinations(const std::vector<Destination>& stored) {
  const std::vector<Destination> all = renderedDestinations(stored);
  std::vector<Destination> forwarded;
  for (const Destination* d : primariesOf(all)) {
    forwarded.push_back(*d);
    std::vector<const Destination*> backups;
    backupChain(d->id, all, &backups);
    for (const Destination* b : backups) forwarded.push_back(*b);
  }
  std::sort(forwarded.begin(), forwarded.end(),
            [](const Destination& a, const Destination& b) { return a.id < b.id; });
  return forwarded;
}

std::vector<Destination> renderedDestinations(const std::vector<Destination>& all) {
  std::vector<Destination> rendered = all;
  const bool othersOn = std::any_of(all.begin(), all.end(), [](const Destination& d) {
    return d.id != kFirstDestination && d.enable;
  });
  // Alone, the first destination is what the instance is started for, whatever its switch.
  for (Destination& d : rendered) {
    if (d.id == kFirstDestination) d.enable = d.enable || !othersOn;
  }
  return rendered;
}

std::vector<const Destination*> primariesOf(const std::vector<Destination>& all) {
  std::vector<const Destination*> primaries;
  for (const Destination& d : all) {
    // A backup of a destination that does not exist (which the store refuses) is none.
    const bool backup =
        d.backupOf != 0 && std::any_of(all.begin(), all.end(), [&](const Destination& p) {
          return p.id == d.backupOf && p.id != d.id;
        });
    if (d.enable && !backup) primaries.push_back(&d);
  }
  return primaries;
}

bool forwardsAny(const std::vector<Destination>& all) {
  const Destination* first = destinationById(all, kFirstDestination);
  return (first != nullptr && first->enable) || !primariesOf(all).empty();
}

}  // namespace vexosyslog
